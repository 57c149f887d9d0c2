#include "engine/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/run_state.h"
#include "platform/folders.h"

namespace {

// A folder of another machine's run, or on a drive that keeps no locks, is taken as left over
// once nothing in it has changed for this long: no copy keeps a file open that long without
// writing to it.
constexpr time_t kAbandonedAfterS = 24 * 60 * 60;

// The run's hidden folder and, in it, one folder per slot, named by the slot's number.
struct Staging {
  std::shared_ptr<const platform::OpenFolder> level;  // the folder that holds the run's folder
  std::string name;                                   // the run's folder, in level
  std::shared_ptr<const platform::OpenFolder> folder;
  int lock = -1;  // the run's folder opened for its lock, held while the run lives
  uint64_t mount = 0;
  std::array<std::shared_ptr<const platform::OpenFolder>, kSlotTotal> slots;
};
Staging staging;  // the user-interface thread's

// Eight hex digits that tell this machine from others sharing a drive: from its machine
// identity, or its host name where it has none.
std::string MachineTag() {
  static const std::string tag = [] {
    std::string identity;
    if (FILE* file = std::fopen("/etc/machine-id", "re")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, file) != nullptr) identity = line;
      std::fclose(file);
    }
    if (identity.empty()) {
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      identity = host;
    }
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : identity) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return std::string(text);
  }();
  return tag;
}

// Whether an attempt to lock says the drive keeps no locks, rather than that the lock is taken.
bool NoLocksHere(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Makes the run's hidden folder in level: private, since what it holds is not finished yet, and
// locked for the run's life.
bool MakeRunFolder(const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount) {
  std::string name =
      platform::MakePrivateFolder(level->fd(), std::string(kStagingPrefix) + MachineTag() + "-");
  if (name.empty()) return false;
  auto folder = std::make_shared<const platform::OpenFolder>(level->fd(), name);
  const int lock = openat(level->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder->is_open() || lock < 0) {
    if (lock >= 0) close(lock);
    unlinkat(level->fd(), name.c_str(), AT_REMOVEDIR);
    return false;
  }
  // Where the drive keeps no locks, the folder goes unlocked and is known by its age alone.
  (void)flock(lock, LOCK_EX | LOCK_NB);
  staging.level = level;
  staging.name = std::move(name);
  staging.folder = std::move(folder);
  staging.lock = lock;
  staging.mount = mount;
  return true;
}

// Whether the name is one of a slot's folders: "1" to "12".
bool IsSlotName(std::string_view name) {
  if (name.empty() || name.size() > 2 || name[0] == '0') return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(std::string(name));
  return n >= 1 && n <= kSlotTotal;
}

// Whether the name is one of a copy's temporaries: ".NAME.vireon-XXXXXX".
bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kTail = ".vireon-";
  return name.size() > 1 + kTail.size() + 6 && name[0] == '.' &&
         name.substr(name.size() - 6 - kTail.size(), kTail.size()) == kTail;
}

// The names in the folder held open as at, with their times of change.
std::vector<std::pair<std::string, time_t>> Entries(int at) {
  std::vector<std::pair<std::string, time_t>> entries;
  // A descriptor of its own: a duplicate would share at's place in the listing.
  const int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return entries;
  }
  while (const dirent* found = readdir(dir)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const time_t changed =
        fstatat(dirfd(dir), found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mtime : 0;
    entries.emplace_back(std::string(name), changed);
  }
  closedir(dir);
  return entries;
}

// The latest change to the run's folder opened as fd, to its slots' folders and to what they
// hold.
time_t LastChange(int fd) {
  struct stat st;
  time_t latest = fstat(fd, &st) == 0 ? st.st_mtime : 0;
  for (const auto& [slot, changed] : Entries(fd)) {
    latest = std::max(latest, changed);
    if (!IsSlotName(slot)) continue;
    const int slot_fd = openat(fd, slot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (slot_fd < 0) continue;
    for (const auto& [name, file_changed] : Entries(slot_fd)) {
      latest = std::max(latest, file_changed);
    }
    close(slot_fd);
  }
  return latest;
}

// Removes from the run's folder opened as fd what runs make there; anything else stays, and so
// does the folder that holds it.
void RemoveRunsNames(int fd) {
  for (const auto& [slot, changed] : Entries(fd)) {
    if (!IsSlotName(slot)) continue;
    const int slot_fd = openat(fd, slot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (slot_fd < 0) continue;
    for (const auto& [name, file_changed] : Entries(slot_fd)) {
      if (IsTemporaryName(name)) unlinkat(slot_fd, name.c_str(), 0);
    }
    close(slot_fd);
    unlinkat(fd, slot.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::shared_ptr<const platform::OpenFolder> StagingFolderFor(
    int n, const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount,
    std::atomic<bool>& refused) {
  if (n < 1 || n > kSlotTotal || !level || mount == 0) return nullptr;
  if (!staging.folder && !MakeRunFolder(level, mount)) {
    refused.store(true);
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

void SweepStagingFolder(const std::shared_ptr<const platform::OpenFolder>& level,
                        const std::string& name) {
  if (!level || name.rfind(kStagingPrefix, 0) != 0) return;
  if (staging.folder && name == staging.name && level == staging.level) return;
  const int fd = openat(level->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  bool locked = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    locked = true;
  } else if (!NoLocksHere(errno)) {
    // A live run holds it.
    close(fd);
    return;
  }
  const bool this_machines =
      name.compare(sizeof kStagingPrefix - 1, 9, MachineTag() + "-") == 0;
  const bool left_over =
      (locked && this_machines) || time(nullptr) - LastChange(fd) > kAbandonedAfterS;
  if (left_over) {
    RemoveRunsNames(fd);
    unlinkat(level->fd(), name.c_str(), AT_REMOVEDIR);
  }
  close(fd);  // and with it the lock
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
  if (staging.lock >= 0) close(staging.lock);
  staging = Staging{};
}
