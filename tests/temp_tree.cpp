/*
 * Implements TempTree, a uniquely named folder under the system temp directory that the
 * constructor creates and the destructor removes with everything in it. The writers build files,
 * folders and timestamps under it, create any missing parent folders, and throw std::runtime_error
 * on failure. The readers take absolute paths and return zeroed, false or empty results instead of
 * throwing.
 */
#include "tests/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempTree::TempTree() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern's own buffer is passed
  // and then kept as the root.
  std::string pattern = (fs::temp_directory_path() / "vireon-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // Give back write and search rights that a test may have taken, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(root_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Each folder is chmodded when it is visited, before the iterator descends into it, so a
    // folder without search rights can still be entered; links are skipped because chmod would
    // follow them.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
  }
  // The iterator never visits the root itself.
  chmod(root_.c_str(), 0755);
  // Errors are swallowed so that the destructor never throws.
  fs::remove_all(root_, ignored);
}

std::string TempTree::Path(const std::string& relative) const { return root_ + "/" + relative; }

std::string TempTree::WriteFile(const std::string& relative, const std::string& content) {
  std::string path = Path(relative);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempTree::WriteSizedFile(const std::string& relative, int64_t size, unsigned seed) {
  std::string path = Path(relative);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  // Byte i of each 64 KiB block is (i*31 + seed*7) mod 256; for example, with seed 1 the first
  // three bytes are 7, 38 and 69.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  // A size of zero or less writes nothing and leaves an empty file; a size of 70000 writes one
  // full block and then 4464 bytes.
  for (int64_t left = size; left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempTree::MakeFolder(const std::string& relative) {
  std::string path = Path(relative);
  fs::create_directories(path);
  return path;
}

void TempTree::SetTime(const std::string& relative, time_t seconds, long nanoseconds) {
  // The access and modification times are set to the same value, and flags 0 make utimensat follow
  // a final link.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, Path(relative).c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set time of " + relative);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

timespec ModificationTime(const std::string& path) {
  struct stat st {};
  // A failed stat is ignored, which yields a zero timespec.
  stat(path.c_str(), &st);
  return st.st_mtim;
}

mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask 07777 keeps the permission bits along with setuid, setgid and sticky, and drops the
  // file type.
  return st.st_mode & 07777;
}

int CountHiddenEntries(const std::string& folder) {
  int count = 0;
  // A folder that cannot be opened counts as 0.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name[0] == '.') ++count;
    }
    closedir(dir);
  }
  return count;
}
