/*
 * Tests FolderPart, NamePart and JoinPath on paths treated as byte strings, including bytes that
 * are not valid UTF-8.
 */
#include "platform/path_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct SplitCase {
  std::string path;
  std::string folder;
  std::string name;
};

TEST(PathParts, SplitsFolderAndName) {
  // A name with no slash gives an empty folder, a single leading slash stays as the folder "/",
  // and a trailing slash gives an empty name.
  const SplitCase cases[] = {
      {"/data/src/", "/data/src", ""},
      {"/data/src", "/data", "src"},
      {"/src", "/", "src"},
      {"/", "/", ""},
      {"src", "", "src"},
      {"/data//", "/data//", ""},
      {"//x", "//", "x"},
      {"data/src", "data", "src"},
      {"", "", ""},
      {"/data/a\xff\xfe.bin", "/data", "a\xff\xfe.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(FolderPart(c.path), c.folder);
    EXPECT_EQ(NamePart(c.path), c.name);
  }
}

// JoinPath adds a slash only when the folder does not already end in one, so "/" and "/x/" take no
// second slash.
TEST(PathParts, JoinsWithOneSlash) {
  const struct {
    std::string folder, name, joined;
  } cases[] = {
      {"/", "a", "/a"},
      {"/x", "a", "/x/a"},
      {"/x/", "a", "/x/a"},
      {"x/y", "b c", "x/y/b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    EXPECT_EQ(JoinPath(c.folder, c.name), c.joined);
  }
}

TEST(PathParts, JoinUndoesSplitForAFile) {
  // For a path that names a file, splitting and then joining must give back exactly the original
  // text.
  for (const std::string path : {"/data/src/file.txt", "/file.txt", "rel/file.txt"})
    EXPECT_EQ(JoinPath(FolderPart(path), NamePart(path)), path) << path;
}

}  // namespace
}  // namespace platform
