#include "engine/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "engine/run_state.h"
#include "platform/folders.h"

namespace {

// The run's hidden folder and, in it, one folder per slot, named by the slot's number.
struct Staging {
  std::shared_ptr<const platform::OpenFolder> level;  // the folder that holds the run's folder
  std::string name;                                   // the run's folder, in level
  std::shared_ptr<const platform::OpenFolder> folder;
  uint64_t mount = 0;
  std::array<std::shared_ptr<const platform::OpenFolder>, kSlotTotal> slots;
};
Staging staging;  // the user-interface thread's

// Makes the run's hidden folder in level: private, since what it holds is not finished yet.
bool MakeRunFolder(const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount) {
  std::string name = platform::MakePrivateFolder(level->fd(), ".vireon-staging-");
  if (name.empty()) return false;
  auto folder = std::make_shared<const platform::OpenFolder>(level->fd(), name);
  if (!folder->is_open()) {
    unlinkat(level->fd(), name.c_str(), AT_REMOVEDIR);
    return false;
  }
  staging.level = level;
  staging.name = std::move(name);
  staging.folder = std::move(folder);
  staging.mount = mount;
  return true;
}

}  // namespace

std::shared_ptr<const platform::OpenFolder> StagingFolderFor(
    int n, const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount) {
  if (n < 1 || n > kSlotTotal || !level || mount == 0) return nullptr;
  if (!staging.folder && !MakeRunFolder(level, mount)) {
    // Where the run's folder cannot be made, no copy of the run looks for one again.
    RunState.StagingRefused.store(true);
    return nullptr;
  }
  if (mount != staging.mount) return nullptr;
  std::shared_ptr<const platform::OpenFolder>& slot = staging.slots[n - 1];
  if (!slot) {
    const std::string name = std::to_string(n);
    if (mkdirat(staging.folder->fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    auto folder = std::make_shared<const platform::OpenFolder>(staging.folder->fd(), name);
    if (folder->is_open()) slot = std::move(folder);
  }
  return slot;
}

void RemoveStagingFolders() {
  if (staging.folder) {
    for (int n = 1; n <= kSlotTotal; ++n) {
      if (staging.slots[n - 1]) {
        unlinkat(staging.folder->fd(), std::to_string(n).c_str(), AT_REMOVEDIR);
      }
    }
    unlinkat(staging.level->fd(), staging.name.c_str(), AT_REMOVEDIR);
  }
  staging = Staging{};
}
