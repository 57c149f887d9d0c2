#include "engine/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <string>

#include "engine/run_state.h"

namespace {

// The run's hidden folder and, in it, one folder per slot, named by the slot's number.
struct Staging {
  std::shared_ptr<const platform::OpenFolder> level;  // the folder that holds the run's folder
  std::string name;                                   // the run's folder, in level
  std::shared_ptr<const platform::OpenFolder> folder;
  uint64_t mount = 0;
  bool refused = false;  // the run's folder could not be made: no staging in this run
  std::array<std::shared_ptr<const platform::OpenFolder>, kSlotTotal> slots;
};
Staging staging;  // the user-interface thread's

std::string RandomName() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 generator{std::random_device{}()};
  std::string name = ".vireon-staging-";
  for (int i = 0; i < 6; ++i) name += kLetters[generator() % (sizeof kLetters - 1)];
  return name;
}

// Makes the run's hidden folder in level: private, since what it holds is not finished yet.
bool MakeRunFolder(const std::shared_ptr<const platform::OpenFolder>& level) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = RandomName();
    if (mkdirat(level->fd(), name.c_str(), 0700) == 0) {
      auto folder = std::make_shared<const platform::OpenFolder>(level->fd(), name);
      if (!folder->is_open()) {
        unlinkat(level->fd(), name.c_str(), AT_REMOVEDIR);
        return false;
      }
      staging.level = level;
      staging.name = std::move(name);
      staging.folder = std::move(folder);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::shared_ptr<const platform::OpenFolder> StagingFolderFor(
    int n, const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount) {
  if (n < 1 || n > kSlotTotal || !level || mount == 0 || staging.refused) return nullptr;
  if (!staging.folder) {
    if (!MakeRunFolder(level)) {
      staging.refused = true;
      return nullptr;
    }
    staging.mount = mount;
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
