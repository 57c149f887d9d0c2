// Which folders a walk of the source tree may enter. Links are followed, so a link back to a
// folder on the current path would recurse until the path limit; and a destination inside the
// source would have each run copy its own copies into themselves. One guard per walk; used on
// the walking thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/listing.h"

class FolderGuard {
 public:
  // source_root: the folder the walk starts in; dest_root: the destination's top folder, which
  // may not exist yet.
  FolderGuard(const std::string& source_root, std::string dest_root);

  // Whether the folder with this identity may be entered: it is neither on the current path nor
  // the destination's top folder. An unknown identity (a folder that could not be looked at) may
  // always be entered: its own listing then fails, or shows what it holds.
  bool MayEnter(const platform::FolderId& id);

  // Brackets the walk of a folder that MayEnter allowed.
  void Enter(const platform::FolderId& id) { path_.push_back(id); }
  void Leave() { path_.pop_back(); }

 private:
  std::vector<platform::FolderId> path_;
  std::string dest_root_;
  std::optional<platform::FolderId> dest_root_id_;
};
