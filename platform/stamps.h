// Time stamps: a file's modification time in local time, packed as the MS-DOS date-and-time is
// (year, month, day, hour, minute, two-second step, from the high bits down), but in 64 bits with
// a signed year field, so that a file of 1970 or of 1601 has a stamp like one of 2026. For the
// years 1980 to 2107 a stamp is the MS-DOS stamp itself. Safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/open_folder.h"

namespace platform {

// Stamps compare as the dates they stand for; kNoStamp, "no file", lies below every one of them.
constexpr int64_t kNoStamp = INT64_MIN;

// The stamp of t; false when t cannot be given as a local date (a year beyond what the C library
// can express).
bool FileStamp(const timespec& t, int64_t* stamp);

// The stamp of a source file's time; a time that has none is taken as the earliest or the latest
// stamp, by its side of the epoch.
int64_t SourceStamp(const timespec& t);

// What a destination folder holds under one name.
struct Counterpart {
  // A file is there under exactly this name (not a folder; not a file of a name that the file
  // system only takes to be the same).
  bool present = false;
  // Its stamp, or kNoStamp when it is not present or its time has no stamp.
  int64_t stamp = kNoStamp;
};

// One destination folder whose files are looked up by name: a lookup relative to the open folder
// walks one name instead of the whole path, and a folder that does not exist answers "missing"
// for every name without asking the system at all. On a folder whose file system ignores case,
// a name counts only where the folder lists it exactly as asked. Used on one thread at a time.
class DestinationFolder {
 public:
  // Opens the folder (links followed); a missing folder, or one that is not a folder, is absent.
  explicit DestinationFolder(const std::string& folder);

  // Whether the folder existed when it was opened.
  bool exists() const { return folder_->is_open(); }

  // What the folder as opened holds under this name, links followed.
  Counterpart Find(const std::string& name);

  // Reads the folder's listing now, for every Find that follows: a name it lacks is missing
  // without asking, and a name it has is the file's own. Worth it on a share, whose listings
  // carry each entry's attributes and leave them with the kernel, so that the lookups which
  // follow cost no round trip; on a local disk a lookup is cheaper than a listing. A folder
  // that cannot be listed is asked name by name, as if this had not been called. Returns
  // whether the listing was read.
  bool ReadListing();

  // Whether the listing holds name exactly; false before ReadListing.
  bool Lists(const std::string& name) const { return listed_first_ && names_->count(name) != 0; }

  // The names of the listing that begin with prefix; none before ReadListing.
  std::vector<std::string> ListedStartingWith(const std::string& prefix) const;

  // The folder as opened, to be shared with those who copy into it.
  const std::shared_ptr<const OpenFolder>& folder() const { return folder_; }

 private:
  // kIgnored: the folder may ignore case, and names are checked against its listing.
  enum class Case { kUnknown, kSensitive, kIgnored };

  // Whether the file just found under name is listed under that very name.
  bool ListedAsAsked(const std::string& name);

  std::shared_ptr<const OpenFolder> folder_;
  Case case_ = Case::kUnknown;
  // The folder's names as listed, read once, at the first lookup that needs them.
  std::unique_ptr<std::unordered_set<std::string>> names_;
  // names_ was read before the first lookup, and answers for every name.
  bool listed_first_ = false;
};

}  // namespace platform
