#include "platform/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform {

FolderListing::FolderListing(const std::string& folder) : dir_(opendir(folder.c_str())) {
  if (dir_ == nullptr) error_ = errno;
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) closedir(dir_);
}

namespace {

// What the listing itself says of an entry, for one that cannot be looked at.
enum class ListedType { kFolder, kFile, kSystem };

ListedType TypeFromListing(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return ListedType::kFolder;
    case DT_REG:
    case DT_LNK:
    case DT_UNKNOWN:
      return ListedType::kFile;
    default:
      return ListedType::kSystem;  // FIFO, socket, device
  }
}

// A link that leads nowhere (to nothing, through a file, or round in a loop), or an entry removed
// since it was listed: nothing to copy, as a dangling link is nothing.
bool LeadsNowhere(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

bool FolderListing::Next(ListedEntry* entry) {
  if (dir_ == nullptr) return false;
  const int dir_fd = dirfd(dir_);
  for (;;) {
    errno = 0;
    const dirent* found = readdir(dir_);
    if (found == nullptr) {
      error_ = errno;
      return false;
    }
    error_ = 0;
    const char* name = found->d_name;
    // Hidden names are dropped before the stat: they are never shown, and a stat on them could
    // block on a slow mount for nothing. This also drops "." and "..".
    if (name[0] == '\0' || name[0] == '.') continue;
    struct stat st;
    // Follow links: a link stands for what it points to, and a dangling one for nothing.
    if (fstatat(dir_fd, name, &st, 0) != 0) {
      const int error = errno;
      if (LeadsNowhere(error)) continue;
      const ListedType type = TypeFromListing(found->d_type);
      if (type == ListedType::kSystem) continue;
      *entry = ListedEntry{};
      entry->name = name;
      entry->is_folder = type == ListedType::kFolder;
      entry->error = error;
      return true;
    }
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;  // FIFO, socket, device
    entry->name = name;
    entry->is_folder = is_folder;
    entry->size = is_folder ? 0 : static_cast<int64_t>(st.st_size);
    entry->last_write = st.st_mtim;
    entry->id = FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    entry->error = 0;
    return true;
  }
}

bool FolderGone(int error) { return error == ENOENT || error == ENOTDIR; }

std::unordered_set<std::string> ListedNames(int at, const std::string& path, bool* complete) {
  std::unordered_set<std::string> names;
  if (complete != nullptr) *complete = false;
  const int fd = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* found = readdir(dir);
    if (found == nullptr) break;
    const std::string_view name = found->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  if (complete != nullptr) *complete = errno == 0;
  closedir(dir);
  return names;
}

bool GetFolderId(const std::string& path, FolderId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *id = FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

}  // namespace platform
