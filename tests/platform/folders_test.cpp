/*
 * Tests the folder helpers against real paths inside a fresh TempTree that each test builds for
 * itself, so no state is shared between tests. The helpers covered are FolderExists, MakeFolders,
 * ListedUnderItsOwnName and MakePrivateFolder.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "tests/temp_tree.h"

namespace platform {
namespace {

TEST(FolderExists, AnswersForEachKindOfPath) {
  TempTree tree;
  const std::string folder = tree.MakeFolder("folder");
  const std::string file = tree.WriteFile("file", "x");
  // The links are made before the case table so that the table can name each one by its path.
  ASSERT_EQ(symlink(folder.c_str(), tree.Path("folder-link").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), tree.Path("file-link").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("missing").c_str(), tree.Path("dangling").c_str()), 0);
  // loop-a and loop-b point at each other, so resolving either one fails with ELOOP.
  ASSERT_EQ(symlink(tree.Path("loop-b").c_str(), tree.Path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("loop-a").c_str(), tree.Path("loop-b").c_str()), 0);

  // Each row carries a label for SCOPED_TRACE, so a failure names the kind of path that broke.
  const struct {
    const char* what;
    std::string path;
    bool exists;
  } cases[] = {
      {"folder", folder, true},
      {"folder with final '/'", folder + "/", true},
      {"folder with repeated '/'", tree.root() + "//folder", true},
      {"file", file, false},
      {"file with final '/'", file + "/", false},
      {"missing", tree.Path("missing"), false},
      {"under a file (ENOTDIR)", file + "/below", false},
      {"empty", "", false},
      {"name longer than PATH_MAX", tree.root() + "/" + std::string(PATH_MAX + 10, 'n'), false},
      {"link to a folder", tree.Path("folder-link"), true},
      {"link to a file", tree.Path("file-link"), false},
      {"dangling link", tree.Path("dangling"), false},
      // A loop is an error other than "not there": the path may still be meant as a folder,
      // and the caller should meet the real error when it uses it.
      {"link loop (ELOOP)", tree.Path("loop-a"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FolderExists(c.path), c.exists);
  }
}

TEST(MakeFolders, CreatesEveryMissingLevel) {
  TempTree tree;
  tree.MakeFolder("one");
  // deepest is the tidied form of path. For example, root + "//g///h//i" is checked at g/h/i, so
  // MakeFolders must treat repeated and final slashes as one separator.
  const struct {
    const char* what;
    std::string path;
    std::string deepest;
  } cases[] = {
      {"four levels", tree.Path("a/b/c/d"), tree.Path("a/b/c/d")},
      {"final '/'", tree.Path("e/f/"), tree.Path("e/f")},
      {"repeated '/'", tree.root() + "//g///h//i", tree.Path("g/h/i")},
      {"below an existing level", tree.Path("one/two/three"), tree.Path("one/two/three")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // True: this call made the folder itself.
    EXPECT_TRUE(MakeFolders(c.path));
    EXPECT_TRUE(IsFolder(c.deepest));
    // A second call on the same path makes nothing and so returns false.
    EXPECT_FALSE(MakeFolders(c.path));
  }
  // The middle levels were made too, not only the deepest one.
  EXPECT_TRUE(IsFolder(tree.Path("a/b/c")));
  EXPECT_TRUE(IsFolder(tree.Path("g/h")));
}

TEST(MakeFolders, FollowsARelativePath) {
  TempTree tree;
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // Moving into the tree makes the relative path resolve under its root.
  ASSERT_EQ(chdir(tree.root().c_str()), 0);
  // The return value is not checked here; only the folders left on disk are.
  MakeFolders("rel/one/two");
  // The old working folder is restored before any check can stop the test, and the ASSERT on the
  // result comes last so that the IsFolder check still runs.
  const int back = chdir(saved);
  EXPECT_TRUE(IsFolder(tree.Path("rel/one/two")));
  ASSERT_EQ(back, 0);
}

TEST(MakeFolders, LeavesExistingContentAndFilesAlone) {
  TempTree tree;
  tree.WriteFile("keep/inside.txt", "kept");
  const std::string file = tree.WriteFile("plain", "file");
  // An existing folder gives false, with or without a final slash, and its content stays as it
  // was.
  EXPECT_FALSE(MakeFolders(tree.Path("keep")));
  EXPECT_FALSE(MakeFolders(tree.Path("keep/")));
  EXPECT_EQ(ReadWholeFile(tree.Path("keep/inside.txt")), "kept");

  // A path below a plain file fails without creating anything, and the file keeps its bytes.
  EXPECT_FALSE(MakeFolders(file + "/below/deeper"));
  EXPECT_EQ(ReadWholeFile(file), "file");
  EXPECT_FALSE(PathExists(file + "/below"));
  EXPECT_FALSE(MakeFolders(""));
}

// On a drive that tells case apart a name finds only its own folder, even where a folder of the
// other spelling is there too. (Drives that ignore case are the drive suite's.)
TEST(ListedUnderItsOwnName, AFolderFoundByItsNameOnADriveThatKeepsCase) {
  TempTree tree;
  tree.MakeFolder("Photos");
  // The two folders in twins differ only in case, so each name must find only its own folder. The
  // name 2024 has no letters at all.
  tree.MakeFolder("twins/Photos");
  tree.MakeFolder("twins/pHOTOS");
  tree.MakeFolder("2024");
  EXPECT_TRUE(ListedUnderItsOwnName(tree.Path("Photos")));
  EXPECT_TRUE(ListedUnderItsOwnName(tree.Path("Photos/")));
  EXPECT_TRUE(ListedUnderItsOwnName(tree.Path("twins/Photos")));
  EXPECT_TRUE(ListedUnderItsOwnName(tree.Path("twins/pHOTOS")));
  EXPECT_TRUE(ListedUnderItsOwnName(tree.Path("2024")));
}

TEST(MakePrivateFolder, MakesANewFolderForItsOwnerAlone) {
  TempTree tree;
  // The folder is opened as a handle only, so MakePrivateFolder can create new folders relative to
  // it.
  const int at = open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  const std::string first = MakePrivateFolder(at, ".run-");
  const std::string second = MakePrivateFolder(at, ".run-");
  close(at);
  // 11 is the 5 characters of ".run-" plus 6 added ones.
  ASSERT_EQ(first.size(), 11u);
  // rfind with a start of 0 tests whether first begins with the prefix.
  EXPECT_EQ(first.rfind(".run-", 0), 0u);
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_TRUE(IsFolder(tree.Path(name))) << name;
    // 0700 gives the owner read, write and search rights, and no rights to anyone else.
    EXPECT_EQ(PermissionBits(tree.Path(name)), 0700u) << name;
  }
  // Nowhere to make it: no name.
  EXPECT_EQ(MakePrivateFolder(-1, ".run-"), "");
}

}  // namespace
}  // namespace platform
