// Listing one folder, with links followed and the listing filter applied: hidden entries (a name
// beginning with '.'), system entries (neither a regular file nor a folder once links are
// followed: FIFOs, sockets, devices, dangling links), ".", ".." and empty names never come out.
// An entry that is listed but cannot be looked at (no search right on the folder, a failing disk,
// a share that dropped its handle) does come out, with the error, so that nothing is left out
// unseen. A listing is used by one thread at a time; different listings may run on different
// threads.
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
  // 0, or the error of looking at the entry: then is_folder is what the listing itself says of
  // it (a file when it says nothing), and size, time and id are unknown (0).
  int error = 0;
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
  // After an error, asking again reads on from where the listing stopped.
  bool Next(ListedEntry* entry);

  // Why the folder could not be opened, or why the last Next failed; 0 at the listing's end.
  int error() const { return error_; }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// Whether a folder that failed to open with this error is simply not there (any more), as
// opposed to there and unreadable.
bool FolderGone(int error);

// Every name that the folder at (a descriptor, or AT_FDCWD) and path lists, "." and ".." aside,
// exactly as the file system keeps them; empty when it cannot be read. complete, when given,
// tells whether the whole listing was read.
std::unordered_set<std::string> ListedNames(int at, const std::string& path,
                                            bool* complete = nullptr);

// The identity of the folder at path (links followed); false when it is not a folder.
bool GetFolderId(const std::string& path, FolderId* id);

}  // namespace platform
