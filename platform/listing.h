// Listing one folder, with links followed and the listing filter applied: hidden entries (a name
// beginning with '.'), system entries (neither a regular file nor a folder once links are
// followed: FIFOs, sockets, devices, dangling links), ".", ".." and empty names never come out.
// A listing is used by one thread at a time; different listings may run on different threads.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_set>

namespace platform {

// A folder's identity, to recognise the same folder reached by two paths.
struct FolderId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

struct ListedEntry {
  std::string name;
  bool is_folder = false;
  int64_t size = 0;          // bytes; 0 for a folder
  timespec last_write{};     // modification time
  FolderId id;               // device and inode (of the link's target for a link)
};

class FolderListing {
 public:
  // Opens the folder; a folder that cannot be opened lists nothing.
  explicit FolderListing(const std::string& folder);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // Whether the folder could be opened.
  bool is_open() const { return dir_ != nullptr; }

  // Fills entry with the next entry that passes the filter; false at the end or on an error.
  bool Next(ListedEntry* entry);

 private:
  DIR* dir_ = nullptr;
};

// Every name that the folder at (a descriptor, or AT_FDCWD) and path lists, "." and ".." aside,
// exactly as the file system keeps them; empty when it cannot be read. complete, when given,
// tells whether the whole listing was read.
std::unordered_set<std::string> ListedNames(int at, const std::string& path,
                                            bool* complete = nullptr);

// The identity of the folder at path (links followed); false when it is not a folder.
bool GetFolderId(const std::string& path, FolderId* id);

}  // namespace platform
