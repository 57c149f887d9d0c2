// A folder held open, so that names in it are found without walking the folder's whole path
// again for each, and in this very folder even if its path comes to name another one later.
// Safe to share between threads once opened.
#pragma once

#include <string>

namespace platform {

class OpenFolder {
 public:
  // Opens the folder, links followed; a missing folder, or one that is not a folder, stays shut.
  explicit OpenFolder(const std::string& path);
  // The folder name in the folder held open as at.
  OpenFolder(int at, const std::string& name);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // A descriptor for the *at calls, good only for finding names: it cannot read the folder.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
