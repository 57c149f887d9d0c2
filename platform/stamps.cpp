#include "platform/stamps.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;

constexpr uint32_t Pack(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - kFirstYear) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

constexpr uint32_t kEarliestStamp = Pack(kFirstYear, 1, 1, 0, 0, 0);
constexpr uint32_t kLatestStamp = Pack(kLastYear, 12, 31, 23, 59, 58);

}  // namespace

bool DosStamp(const timespec& t, uint32_t* stamp) {
  const time_t seconds = t.tv_sec;
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  const int year = local.tm_year + 1900;
  if (year < kFirstYear || year > kLastYear) return false;
  // A leap second (tm_sec 60) would spill into the minute field; keep it in its own minute.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  *stamp = Pack(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second);
  return true;
}

uint32_t SourceStamp(const timespec& t) {
  uint32_t stamp = 0;
  if (DosStamp(t, &stamp)) return stamp;
  // Out of range: the side is told by the local year, since the range is one of local years.
  const time_t seconds = t.tv_sec;
  tm local{};
  if (localtime_r(&seconds, &local) != nullptr)
    return local.tm_year + 1900 < kFirstYear ? kEarliestStamp : kLatestStamp;
  // localtime_r fails only for times too far out to express as a year, at either end.
  return seconds < 0 ? kEarliestStamp : kLatestStamp;
}

namespace {

int32_t StampOf(int dir_fd, const char* path) {
  struct stat st;
  if (fstatat(dir_fd, path, &st, 0) != 0 || S_ISDIR(st.st_mode)) return -1;
  uint32_t stamp = 0;
  if (!DosStamp(st.st_mtim, &stamp)) return -1;
  return static_cast<int32_t>(stamp);
}

}  // namespace

DestinationFolder::DestinationFolder(const std::string& folder)
    : folder_(std::make_shared<const OpenFolder>(folder)) {}

int32_t DestinationFolder::Stamp(const std::string& name) const {
  return folder_->is_open() ? StampOf(folder_->fd(), name.c_str()) : -1;
}

}  // namespace platform
