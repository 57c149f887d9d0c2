/*
 * Folders are opened with O_PATH, so the descriptor only anchors *at lookups. An empty name gives
 * -1 without a call, and only a valid descriptor is closed.
 */
#include "platform/open_folder.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

OpenFolder::OpenFolder(const std::string& path)
    : fd_(path.empty() ? -1 : open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

OpenFolder::OpenFolder(int at, const std::string& name)
    : fd_(name.empty() ? -1 : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
