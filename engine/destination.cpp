#include "engine/destination.h"

#include <unistd.h>

#include <cerrno>
#include <deque>

#include "engine/run_state.h"
#include "engine/staging.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/path_parts.h"

namespace {

// How often, a millisecond apart, a level looks for the folder it has just asked for before it
// lets the copy find out (and report) that it is missing.
constexpr int kFolderWaitLooks = 10;

// The drives of the run. A deque, so that a drive keeps its place while copies point at its
// refusals and the walk meets more drives.
std::deque<DestinationDrive> drives;

void WaitForFolder(const std::string& folder) {
  for (int look = 0; look < kFolderWaitLooks && !platform::FolderExists(folder); ++look) {
    usleep(1000);
  }
}

}  // namespace

void ForgetDestinationDrives() { drives.clear(); }

void FinishDestinationBatches() {
  for (DestinationDrive& drive : drives) {
    if (drive.batch) drive.batch->Finish();
  }
}

bool DestinationBatchesIdle() {
  for (DestinationDrive& drive : drives) {
    if (drive.batch && !drive.batch->Idle()) return false;
  }
  return true;
}

DestinationLevel::DestinationLevel(const std::string& folder, const DestinationLevel* parent)
    : folder_(folder),
      parent_(parent),
      state_(parent != nullptr && parent->state() == State::kOtherSpelling
                 ? State::kOtherSpelling
                 : State::kNotLookedAt) {}

DestinationDrive& DestinationLevel::Drive(int fd) {
  if (drive_ != nullptr) return *drive_;
  const uint64_t mount = platform::MountOf(fd);
  for (DestinationDrive& known : drives) {
    if (mount != 0 && known.mount == mount) return *(drive_ = &known);
  }
  // On FUSE the question is one round trip; it is asked once per mount, not per folder.
  DestinationDrive& drive = drives.emplace_back();
  drive.mount = mount;
  drive.remote = platform::IsRemoteFolder(fd);
  return *(drive_ = &drive);
}

void DestinationLevel::LookAt() {
  // Opened at the first file, so that a chain of levels holding only folders keeps no
  // descriptor open for each level.
  stamps_.emplace(folder_);
  if (!stamps_->exists()) {
    state_ = State::kMissing;
    return;
  }
  if (!ListedUnderItsOwnName()) {
    state_ = State::kOtherSpelling;
    return;
  }
  state_ = State::kExists;
  if (!Drive(stamps_->folder()->fd()).remote) return;
  // On a share one listing answers for the whole level; it also shows what staging folders of
  // runs that were killed lie here.
  if (!stamps_->ReadListing()) return;
  state_ = State::kListed;
  for (const std::string& name : stamps_->ListedStartingWith(kStagingPrefix)) {
    SweepStagingFolder(stamps_->folder(), name);
  }
}

bool DestinationLevel::ListedUnderItsOwnName() {
  if (parent_ == nullptr) return true;
  // On a share a parent that has files has been listed, and its one listing answers for all its
  // folders; a lookup of another spelling would cost a round trip per folder. A parent is not
  // looked at for its folders' sake: a chain of levels that hold only folders keeps no
  // descriptor open for each level.
  const std::optional<bool> listed = parent_->Lists(platform::NamePart(folder_));
  if (listed && *listed) return true;
  return platform::ListedUnderItsOwnName(folder_);
}

std::optional<bool> DestinationLevel::Lists(const std::string& name) const {
  if (state_ != State::kListed) return std::nullopt;
  return stamps_->Lists(name);
}

platform::Counterpart DestinationLevel::Find(const std::string& name) {
  if (state_ == State::kNotLookedAt) LookAt();
  if (state_ != State::kExists && state_ != State::kListed) return {};
  return stamps_->Find(name);
}

void DestinationLevel::Prepare() {
  if (state_ == State::kExists || state_ == State::kListed ||
      state_ == State::kOtherSpelling) {
    return;
  }
  // Where the level's first lookup found the folder missing, it is not asked for again (on a
  // share, a round trip); should it have come meanwhile, making it changes nothing.
  if (state_ == State::kMissing || !platform::FolderExists(folder_)) {
    if (platform::MakeFolders(folder_)) {
      state_ = State::kExists;
      return;
    }
    WaitForFolder(folder_);
  }
  // Here the folder was there already, or came meanwhile, or a folder of another spelling
  // holds its name.
  if (!platform::FolderExists(folder_)) {
    state_ = State::kMissing;
  } else if (!ListedUnderItsOwnName()) {
    state_ = State::kOtherSpelling;
  } else {
    state_ = State::kExists;
  }
}

std::shared_ptr<const platform::OpenFolder> DestinationLevel::Open() {
  if (open_) return open_;
  if (stamps_ && stamps_->exists()) {
    open_ = stamps_->folder();
  } else {
    auto opened = std::make_shared<const platform::OpenFolder>(folder_);
    if (opened->is_open()) open_ = std::move(opened);
  }
  return open_;
}

platform::CopyOptions DestinationLevel::OptionsFor(
    int n, bool present, int64_t size, std::shared_ptr<const platform::OpenFolder>* staging,
    NameBatch** batch) {
  staging->reset();
  *batch = nullptr;
  platform::CopyOptions options;
  options.dest_present = present;
  options.write_through = RunState.ExternalDestination;
  // A folder of another spelling is not opened: the copy is refused, and should a ReTry find
  // the reason gone, it copies by path, flushed before it takes its name as onto a share.
  const std::shared_ptr<const platform::OpenFolder> opened =
      state_ == State::kOtherSpelling ? nullptr : Open();
  if (!opened) {
    options.flush_before_name = true;
    return options;
  }
  DestinationDrive& drive = Drive(opened->fd());
  options.refusals = &drive.refusals;
  options.flush_before_name = drive.remote;
  if (drive.remote && !drive.refusals.staging.load(std::memory_order_relaxed)) {
    *staging = StagingFolderFor(n, opened, drive.mount, drive.refusals.staging);
  }
  if (*staging) options.staging_folder = (*staging)->fd();
  // A file that shows a bar is written through, so that its bar follows the drive; the many
  // small ones would each pay a flush of the drive's cache, so they share one.
  if (options.write_through && size <= kBarThreshold) {
    if (!drive.batch) drive.batch = std::make_unique<NameBatch>();
    *batch = drive.batch.get();
  }
  return options;
}

bool InFolderOfAnotherSpelling(const std::string& dest_file) {
  const std::string& root = RunState.ScanDestination;
  std::string folder = platform::FolderPart(dest_file);
  // Each folder from the file's up to, not including, the one the user named.
  while (folder.size() > root.size() && folder.compare(0, root.size(), root) == 0) {
    if (platform::FolderExists(folder) && !platform::ListedUnderItsOwnName(folder)) return true;
    folder = platform::FolderPart(folder);
  }
  return false;
}
