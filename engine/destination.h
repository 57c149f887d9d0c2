// The destination as a run meets it: the drives it lies on and the folders it copies into. What
// a destination is (a share? does it ignore case? what has it refused?) is decided here and
// nowhere else; each copy gets it as its CopyOptions.
//
// A drive (DestinationDrive) is one mount, asked once per run, when the walk first meets it:
// whether it is a share, and whether it may be pulled out (decided by Start for the whole run).
// It keeps what the drive refused (a rename that does not replace, a hard link, a rename out of
// a staging folder) for the rest of the run, so that no copy asks again.
//
// A level (DestinationLevel) is one destination folder, for as long as the walk is in the source
// folder that matches it. Its states:
//
//   kNotLookedAt    Nothing asked yet. The first file's lookup moves it to kMissing, kExists,
//                   kListed or kOtherSpelling; so does Prepare, when the level's first file goes
//                   to a copy without a lookup.
//   kMissing        The folder was not there at the first look: every name is missing without
//                   asking. Prepare makes it: kExists; kOtherSpelling where the name turns out
//                   to be held by another spelling's folder; or kMissing still, where it cannot
//                   be made, and the copy reports why.
//   kExists         The folder is there; its names are looked up one by one.
//   kListed         The folder is there, on a share, and one listing answers for all its names.
//   kOtherSpelling  The drive ignores case and the parent lists the folder only under another
//                   spelling (the source has Photos/ and PHOTOS/), or a level above is such a
//                   folder. Nothing in it is compared with or replaces a file: its files are
//                   given to copies that hold with "File exists", and no folder is made in it.
//
// Who owns what: the level owns its listing and stamps, its case probe, the folder held open for
// the workers, and asks for its copies' staging folders; the drive owns its refusals, which the
// copies onto it share through CopyOptions while they run, and, on a drive that may be pulled
// out, the batch in which its small copies wait for one flush before they take their names
// (engine/name_batch.h). Levels and drives belong to the walk (the user-interface thread); only
// the refusals and the batch are used by copies, on their own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/name_batch.h"
#include "platform/copy_file.h"
#include "platform/open_folder.h"
#include "platform/stamps.h"

struct DestinationDrive {
  uint64_t mount = 0;  // the kernel's number for the mount; 0 when it cannot tell
  bool remote = false;
  platform::DriveRefusals refusals;
  std::unique_ptr<NameBatch> batch;  // made for the drive's first copy that waits in one
};

// Forgets the drives of the run before; called as a walk begins, when no copy of that run is
// left.
void ForgetDestinationDrives();

// Has every drive's batch flush and name what waits in it now. User-interface thread.
void FinishDestinationBatches();

// Whether no copy waits in a batch of any drive, or is being flushed. User-interface thread.
bool DestinationBatchesIdle();

class DestinationLevel {
 public:
  enum class State { kNotLookedAt, kMissing, kExists, kListed, kOtherSpelling };

  // The level of folder, a folder of the destination below parent's; parent null for the
  // destination folder the user named, which is taken as named, whatever its spelling.
  DestinationLevel(const std::string& folder, const DestinationLevel* parent);

  const std::string& folder() const { return folder_; }
  State state() const { return state_; }

  // What the folder holds under exactly this name.
  platform::Counterpart Find(const std::string& name);

  // Makes sure the folder exists before a file goes into it, where it may.
  void Prepare();

  // The folder held open for the copies into it; null while it cannot be opened.
  std::shared_ptr<const platform::OpenFolder> Open();

  // Lets go of the folder held open, as the walk goes down into a subfolder: held for every
  // level down a deep tree, they would add up to more descriptors than a process may have. The
  // level opens it again if it has more files.
  void LetGo() { open_.reset(); }

  // The options for a copy by slot n into this folder of a file of size bytes, found under
  // exactly its name (present) or not. A copy onto a share makes its temporary in a staging
  // folder of the slot's, which *staging then holds open for it; null otherwise. A copy that
  // shows no bar, onto a drive that may be pulled out, waits in the drive's batch, which *batch
  // then names; null otherwise. Where the folder cannot be opened, or is another spelling's, what
  // its drive is cannot be asked, and the copy is flushed before it takes its name as onto a
  // share.
  platform::CopyOptions OptionsFor(int n, bool present, int64_t size,
                                   std::shared_ptr<const platform::OpenFolder>* staging,
                                   NameBatch** batch);

 private:
  // Looks at the folder, at the level's first file.
  void LookAt();
  // Whether the folder, which exists, is listed under exactly its name: where the parent's
  // listing shows it so, without asking; else by the drive's answer.
  bool ListedUnderItsOwnName();
  // Whether this level's listing holds name exactly; nullopt where the level keeps no listing
  // (not looked at yet, not on a share, or it cannot be read).
  std::optional<bool> Lists(const std::string& name) const;
  // The drive the folder held open as fd lies on; asked once per level.
  DestinationDrive& Drive(int fd);

  const std::string& folder_;
  const DestinationLevel* const parent_;  // null: the destination folder the user named
  State state_;
  std::optional<platform::DestinationFolder> stamps_;
  std::shared_ptr<const platform::OpenFolder> open_;
  DestinationDrive* drive_ = nullptr;
};

// Whether the destination file's folder, or a folder above it below the run's destination
// folder, is listed only under another spelling. Asked on a worker's thread when the user
// answers ReTry to a copy held for that reason.
bool InFolderOfAnotherSpelling(const std::string& dest_file);
