/*
 * Tests NameFolds. Fold must give two names the same key only when they differ by letter case,
 * including accented letters in UTF-8. Hold, TryHold and Release must act as a set of held keys,
 * in which TryHold fails only while the same key is held.
 */
#include "platform/name_folds.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(NameFolds, NamesADriveMayTakeForOneAnotherShareAKey) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"README.txt", "Readme.TXT", true},
      {"photo.jpg", "photo.jpg", true},
      {"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", true},  // Été, été
      {"a.txt", "b.txt", false},
      {"a.txt", "a.txt ", false},
      {"\xc3\x89.txt", "E.txt", false},
      {"[1].txt", "{1}.txt", false},  // only letters fold: '[' is not '{'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(NameFolds::Fold(c.a) == NameFolds::Fold(c.b), c.same);
  }
}

TEST(NameFolds, OnlyANameOfTheSameFoldWaits) {
  NameFolds folds;
  folds.Hold(NameFolds::Fold("Photo.JPG"));
  EXPECT_FALSE(folds.TryHold(NameFolds::Fold("photo.jpg")));
  EXPECT_FALSE(folds.TryHold(NameFolds::Fold("PHOTO.JPG")));
  // A successful TryHold holds the key itself, which is why "other.jpg" has to be released later
  // before it can be taken again.
  EXPECT_TRUE(folds.TryHold(NameFolds::Fold("other.jpg")));
  folds.Release(NameFolds::Fold("Photo.JPG"));
  // This hold of the "photo.jpg" fold stays in place, so the "PHOTO.jpg" attempt below is refused.
  EXPECT_TRUE(folds.TryHold(NameFolds::Fold("photo.jpg")));
  // A name held still blocks after another is let go.
  folds.Release(NameFolds::Fold("other.jpg"));
  EXPECT_FALSE(folds.TryHold(NameFolds::Fold("PHOTO.jpg")));
  EXPECT_TRUE(folds.TryHold(NameFolds::Fold("other.jpg")));
}

}  // namespace
}  // namespace platform
