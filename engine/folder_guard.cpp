#include "engine/folder_guard.h"

#include <algorithm>
#include <utility>

FolderGuard::FolderGuard(const std::string& source_root, std::string dest_root)
    : dest_root_(std::move(dest_root)) {
  platform::FolderId root;
  if (platform::GetFolderId(source_root, &root)) path_.push_back(root);
}

bool FolderGuard::MayEnter(const platform::FolderId& id) {
  // No real folder has inode 0, so an unknown identity on the path matches nothing either.
  if (id == platform::FolderId{}) return true;
  if (std::find(path_.begin(), path_.end(), id) != path_.end()) return false;
  if (!dest_root_id_ && !dest_root_.empty()) {
    // The destination's top folder may only come to exist while the run goes on.
    platform::FolderId found;
    if (platform::GetFolderId(dest_root_, &found)) dest_root_id_ = found;
  }
  return !(dest_root_id_ && *dest_root_id_ == id);
}
