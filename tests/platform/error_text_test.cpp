/*
 * Checks that ErrorText gives the C library's strerror text for several errno codes, that
 * different codes give different text, and that an unknown code still gives some text.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

namespace platform {
namespace {

TEST(ErrorText, MatchesTheSystemText) {
  // Pins the message locale, so strerror gives the same text whatever language the environment
  // sets.
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C"), nullptr);
  for (const int code : {ENOENT, EACCES, EISDIR, ECANCELED, ENOSPC}) {
    SCOPED_TRACE(code);
    const std::string text = ErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, std::strerror(code));
  }
  EXPECT_NE(ErrorText(ENOENT), ErrorText(EACCES));
}

TEST(ErrorText, GivesTextForAnUnknownCode) {
  EXPECT_FALSE(ErrorText(987654).empty());
}

}  // namespace
}  // namespace platform
