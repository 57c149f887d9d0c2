#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/listing.h"
#include "platform/path_parts.h"

namespace platform {

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    // Only these say for certain that nothing is there; any other failure (no search right, a
    // link loop) leaves a folder possible, and the caller should then meet the real error.
    return !(error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  struct stat link_st;
  if (lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    // A link to a folder we cannot enter is of no use as a folder.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

std::string ResolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  free(resolved);
  return result;
}

bool MakeFolders(const std::string& path) {
  // A walk makes folders from the top down, so most often only the last level is missing: it is
  // asked for first, and the parents only while one of them is missing too. Every level asked
  // for costs a round trip on a share. A failing mkdir (it exists, or a file is in the way) is
  // left for the final use of the path to report.
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != ENOENT) return false;
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return false;
  const size_t slash = path.find_last_of('/', last);
  if (slash == std::string::npos) return false;
  const size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return false;  // the parent is the root
  MakeFolders(path.substr(0, parent_end + 1));
  return mkdir(path.c_str(), 0777) == 0;
}

bool ListedUnderItsOwnName(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return true;
  const std::string trimmed = path.substr(0, last + 1);
  const std::string name = NamePart(trimmed);
  const std::string turned = TurnedCase(name);
  if (turned == name) return true;
  std::string parent = FolderPart(trimmed);
  if (parent.empty()) parent = ".";
  // Where the other spelling finds nothing, the drive keeps case apart, and the name found the
  // folder it names. Where it finds something, that is this folder again or a twin of another
  // case; the inode cannot tell which, since FUSE drivers of FAT and exFAT number each spelling
  // of a name apart, so the listing decides.
  struct stat st;
  if (stat(JoinPath(parent, turned).c_str(), &st) != 0) return true;
  bool complete = false;
  const std::unordered_set<std::string> names = ListedNames(AT_FDCWD, parent, &complete);
  return !complete || names.count(name) != 0;
}

std::string MakePrivateFolder(int at, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + RandomNameSuffix();
    if (mkdirat(at, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) break;
  }
  return {};
}

int FlushFileSystem(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = syncfs(fd) == 0 ? 0 : errno;
  close(fd);
  return result;
}

}  // namespace platform
