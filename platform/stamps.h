// Local MS-DOS time stamps: the packed 32-bit date-and-time (date in the upper half, time in the
// lower, two-second steps, years 1980 to 2107) of a file's modification time in local time.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/open_folder.h"

namespace platform {

// The stamp of t; false when t lies outside 1980 to 2107 or cannot be converted.
bool DosStamp(const timespec& t, uint32_t* stamp);

// The stamp of a source file's time: a time outside the range is clamped to the nearest stamp.
uint32_t SourceStamp(const timespec& t);

// One destination folder whose files' stamps are looked up by name: a lookup relative to the
// open folder walks one name instead of the whole path, and a folder that does not exist
// answers -1 for every name without asking the system at all. Used on one thread at a time.
class DestinationFolder {
 public:
  // Opens the folder (links followed); a missing folder, or one that is not a folder, is absent.
  explicit DestinationFolder(const std::string& folder);

  // Whether the folder existed when it was opened.
  bool exists() const { return folder_->is_open(); }

  // The stamp of the entry with this name in the folder as opened, links followed; -1 when it
  // is missing, is a folder, or has no stamp.
  int32_t Stamp(const std::string& name) const;

  // The folder as opened, to be shared with those who copy into it.
  const std::shared_ptr<const OpenFolder>& folder() const { return folder_; }

 private:
  std::shared_ptr<const OpenFolder> folder_;
};

}  // namespace platform
