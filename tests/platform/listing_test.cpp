/*
 * Tests FolderListing and GetFolderId against folders built in a TempTree. ListAll drains a
 * listing into a map keyed by name, fails the test on any name seen twice, and can record the
 * order in which names arrived. IdOf gives the device and inode pair that a listed entry's id is
 * compared with. The tests check which kinds of entry the listing drops, that links report their
 * target's kind, size, id and time, that the folder's own order is kept, that an unopenable path
 * lists nothing, and that sizes above 32 bits come through.
 */
#include "platform/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/temp_tree.h"

namespace platform {
namespace {

// The map sorts by name, so a caller that needs the listing's own sequence passes order, which is
// filled in the order Next returned the entries.
std::map<std::string, ListedEntry> ListAll(const std::string& folder,
                                           std::vector<std::string>* order = nullptr) {
  std::map<std::string, ListedEntry> found;
  FolderListing listing(folder);
  // One entry is reused across Next calls; each is copied into the map before the next call
  // overwrites it.
  ListedEntry entry;
  while (listing.Next(&entry)) {
    EXPECT_EQ(found.count(entry.name), 0u) << "listed twice: " << entry.name;
    found[entry.name] = entry;
    if (order) order->push_back(entry.name);
  }
  return found;
}

FolderId IdOf(const std::string& path) {
  struct stat st {};
  // The result of stat is not checked: for a missing path st stays zeroed and IdOf gives {0, 0}.
  stat(path.c_str(), &st);
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

TEST(FolderListing, AppliesTheFilterAndFollowsLinks) {
  TempTree tree;
  const std::string file = tree.WriteFile("list/file.txt", "12345");
  const std::string folder = tree.MakeFolder("list/folder");
  tree.WriteFile("list/folder/child", "not listed at this level");
  tree.WriteFile("list/.hidden", "x");
  tree.MakeFolder("list/.hidden-folder");
  // A fifo, a link to nothing, and names starting with '.' (including a hidden link to a regular
  // file) are all expected to be left out of the listing.
  ASSERT_EQ(mkfifo(tree.Path("list/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(tree.Path("list/nowhere").c_str(), tree.Path("list/dangling").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), tree.Path("list/file-link").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), tree.Path("list/folder-link").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), tree.Path("list/.hidden-link").c_str()), 0);
  // A nanosecond part of 250 lets the last checks confirm that last_write keeps sub-second
  // precision.
  tree.SetTime("list/file.txt", 1500000000, 250);

  // A socket is another kind of system entry; some sandboxes forbid binding one.
  bool have_socket = false;
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree.Path("list/socket");
  // sun_path must hold the path and its terminating NUL, so a temp path that is too long skips the
  // socket instead of truncating it.
  if (sock >= 0 && socket_path.size() < sizeof address.sun_path) {
    std::strcpy(address.sun_path, socket_path.c_str());
    have_socket = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  const auto found = ListAll(tree.Path("list"));
  if (sock >= 0) close(sock);
  // The lstat confirms that the socket entry really existed while the folder was listed, so its
  // absence from the names is the filter's doing.
  if (have_socket) {
    struct stat st;
    ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
  }

  std::vector<std::string> names;
  for (const auto& [name, entry] : found) names.push_back(name);
  // Map order is byte order, so "file-link" comes before "file.txt" because '-' (0x2d) sorts below
  // '.' (0x2e).
  EXPECT_EQ(names,
            (std::vector<std::string>{"file-link", "file.txt", "folder", "folder-link"}));

  // Links must report their target's kind, size, id and time, and folders report size 0.
  const struct {
    const char* name;
    bool is_folder;
    int64_t size;
    std::string target;
  } expected[] = {
      {"file.txt", false, 5, file},
      {"file-link", false, 5, file},
      {"folder", true, 0, folder},
      {"folder-link", true, 0, folder},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = found.find(e.name);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second.is_folder, e.is_folder);
    EXPECT_EQ(it->second.size, e.size);
    EXPECT_EQ(it->second.id, IdOf(e.target));
    // ModificationTime follows links, so for a link this is its target's time.
    const timespec target_time = ModificationTime(e.target);
    EXPECT_EQ(it->second.last_write.tv_sec, target_time.tv_sec);
    EXPECT_EQ(it->second.last_write.tv_nsec, target_time.tv_nsec);
  }
  EXPECT_EQ(found.at("file.txt").last_write.tv_sec, 1500000000);
  EXPECT_EQ(found.at("file.txt").last_write.tv_nsec, 250);
}

TEST(FolderListing, KeepsTheOrderOfTheFolder) {
  TempTree tree;
  for (const char* name : {"c", "a", "b", "d", "e"}) tree.WriteFile(std::string("x/") + name, "");
  std::vector<std::string> listed;
  // Both sequences come from readdir on the same folder, so the listing must neither sort nor
  // reorder; names starting with '.' are dropped from the raw list just as the listing drops them.
  ListAll(tree.Path("x"), &listed);
  std::vector<std::string> raw;
  if (DIR* dir = opendir(tree.Path("x").c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') raw.push_back(e->d_name);
    closedir(dir);
  }
  EXPECT_EQ(listed, raw);
  // Without this check the comparison would also pass if both lists were empty.
  EXPECT_EQ(listed.size(), 5u);
}

TEST(FolderListing, MissingOrNonFolderListsNothing) {
  TempTree tree;
  const std::string file = tree.WriteFile("file", "x");
  for (const std::string& path : {tree.Path("missing"), file, std::string()}) {
    SCOPED_TRACE(path);
    FolderListing listing(path);
    EXPECT_FALSE(listing.is_open());
    ListedEntry entry;
    EXPECT_FALSE(listing.Next(&entry));
  }
  FolderListing open_one(tree.root());
  EXPECT_TRUE(open_one.is_open());
}

TEST(FolderListing, SizesAreSixtyFourBit) {
  TempTree tree;
  const std::string path = tree.WriteFile("big/sparse", "");
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // 5 GiB is 5368709120, above 2^32 (4294967296), so a 32-bit size would wrap to 1073741824;
  // ftruncate makes the file sparse, with no data written.
  const int result = ftruncate(fd, int64_t{5} * 1024 * 1024 * 1024);
  close(fd);
  ASSERT_EQ(result, 0);
  const auto found = ListAll(tree.Path("big"));
  ASSERT_EQ(found.count("sparse"), 1u);
  EXPECT_EQ(found.at("sparse").size, int64_t{5368709120});
}

TEST(GetFolderId, IdentifiesFoldersOnly) {
  TempTree tree;
  const std::string folder = tree.MakeFolder("f");
  const std::string file = tree.WriteFile("file", "x");
  ASSERT_EQ(symlink(folder.c_str(), tree.Path("link").c_str()), 0);

  FolderId direct, through_link, other;
  ASSERT_TRUE(GetFolderId(folder, &direct));
  ASSERT_TRUE(GetFolderId(tree.Path("link"), &through_link));
  ASSERT_TRUE(GetFolderId(tree.root(), &other));
  EXPECT_EQ(direct, IdOf(folder));
  // A link to a folder yields the same id as the folder itself.
  EXPECT_EQ(direct, through_link);
  EXPECT_FALSE(direct == other);

  // Preset values show that a failed call leaves the output untouched.
  FolderId untouched{7, 9};
  EXPECT_FALSE(GetFolderId(file, &untouched));
  EXPECT_FALSE(GetFolderId(tree.Path("missing"), &untouched));
  EXPECT_EQ(untouched, (FolderId{7, 9}));
}

}  // namespace
}  // namespace platform
