#include "platform/stamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/listing.h"
#include "platform/path_parts.h"

namespace platform {
namespace {

// The year that packs as 0, as in MS-DOS stamps; earlier years pack as negative values.
constexpr int kBaseYear = 1980;

constexpr int64_t Pack(int64_t year, int month, int day, int hour, int minute, int second) {
  // The year is multiplied rather than shifted: a shift of a negative value is not a date order.
  return (year - kBaseYear) * (int64_t{1} << 25) + (int64_t{month} << 21) + (int64_t{day} << 16) +
         (int64_t{hour} << 11) + (int64_t{minute} << 5) + second / 2;
}

// What a source time without a stamp is taken as; both lie above kNoStamp.
constexpr int64_t kEarliestStamp = kNoStamp + 1;
constexpr int64_t kLatestStamp = INT64_MAX;

}  // namespace

bool FileStamp(const timespec& t, int64_t* stamp) {
  const time_t seconds = t.tv_sec;
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  // A leap second (tm_sec 60) would spill into the minute field; keep it in its own minute.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  *stamp = Pack(int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, second);
  return true;
}

int64_t SourceStamp(const timespec& t) {
  int64_t stamp = 0;
  if (FileStamp(t, &stamp)) return stamp;
  // localtime_r fails only for times too far out to express as a year, at either end.
  return t.tv_sec < 0 ? kEarliestStamp : kLatestStamp;
}


DestinationFolder::DestinationFolder(const std::string& folder)
    : folder_(std::make_shared<const OpenFolder>(folder)) {}

bool DestinationFolder::ReadListing() {
  if (!folder_->is_open()) return false;
  if (names_) return listed_first_;
  bool complete = false;
  auto names =
      std::make_unique<std::unordered_set<std::string>>(ListedNames(folder_->fd(), ".", &complete));
  if (!complete) return false;
  names_ = std::move(names);
  listed_first_ = true;
  return true;
}

std::vector<std::string> DestinationFolder::ListedStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  if (!listed_first_) return found;
  for (const std::string& name : *names_) {
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
  }
  return found;
}

Counterpart DestinationFolder::Find(const std::string& name) {
  Counterpart found;
  if (!folder_->is_open()) return found;
  if (listed_first_ && names_->count(name) == 0) return found;
  struct stat st;
  if (fstatat(folder_->fd(), name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) return found;
  if (!listed_first_ && !ListedAsAsked(name)) return found;
  found.present = true;
  int64_t stamp = 0;
  if (FileStamp(st.st_mtim, &stamp)) found.stamp = stamp;
  return found;
}

bool DestinationFolder::ListedAsAsked(const std::string& name) {
  if (case_ == Case::kUnknown) {
    // One look per folder tells whether its file system may ignore case: where the same name
    // with its letters' case turned finds nothing, it does not. Where it finds something, that
    // is this file again or a twin of another case; the inode cannot tell which, since FUSE
    // drivers of FAT and exFAT number each spelling of a name apart, so the listing decides.
    const std::string turned = TurnedCase(name);
    if (turned != name) {
      struct stat other;
      case_ = fstatat(folder_->fd(), turned.c_str(), &other, 0) == 0 ? Case::kIgnored
                                                                      : Case::kSensitive;
    }
  }
  if (case_ == Case::kSensitive) return true;
  // Case is ignored here, or could not be told from a name without letters: only the listing
  // says under which name the file really is.
  if (!names_) {
    names_ = std::make_unique<std::unordered_set<std::string>>(ListedNames(folder_->fd(), "."));
  }
  return names_->count(name) != 0;
}

}  // namespace platform
