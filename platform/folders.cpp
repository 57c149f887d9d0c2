#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void MakeFolders(const std::string& path) {
  // A walk makes folders from the top down, so most often only the last level is missing: it is
  // asked for first, and the parents only while one of them is missing too. Every level asked
  // for costs a round trip on a share. A failing mkdir (it exists, or a file is in the way) is
  // left for the final use of the path to report.
  if (path.empty() || mkdir(path.c_str(), 0777) == 0 || errno != ENOENT) return;
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return;
  const size_t slash = path.find_last_of('/', last);
  if (slash == std::string::npos) return;
  const size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return;  // the parent is the root
  MakeFolders(path.substr(0, parent_end + 1));
  mkdir(path.c_str(), 0777);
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
