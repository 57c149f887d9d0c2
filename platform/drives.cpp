#include "platform/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace platform {
namespace {

// Everything up to the last '/'.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A whole small file (sysfs attributes, mountinfo); empty when it cannot be read.
std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The first line of a sysfs attribute, without its line end.
std::string ReadAttribute(const std::string& path) {
  std::string text = ReadFile(path);
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Whether the device path (below the sysfs root) passes through a bus that reaches outside the
// machine. Only names that mean that bus and nothing else count:
//  - USB: "usbN", the root hub every USB device hangs below (".../0000:00:14.0/usb2/2-1/...");
//  - FireWire: "fwN" and "fwN.M", the nodes and units of the firewire stack (".../fw1/fw1.0/
//    host6/..."), and anything of the older stack, which said "ieee1394" or "fw-hostN";
//  - Thunderbolt: its bus folder "thunderbolt", or a domain "domainN" directly followed by one
//    of its routers "N-...". Disks in Thunderbolt enclosures are PCIe devices tunnelled through
//    the domain and show up below a PCI port instead; the port's "removable" attribute is what
//    gives those away (see DeviceFolderIsExternal).
// The MMC bus says nothing either way: an SD card and a soldered eMMC hang on it alike (see
// IsSdCard).
bool PassesExternalBus(std::string_view device_path) {
  const std::vector<std::string_view> parts = Split(device_path, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.starts_with("usb") && AllDigits(part.substr(3))) return true;
    if (part.size() > 2 && part.starts_with("fw") &&
        ((part[2] >= '0' && part[2] <= '9') || part.starts_with("fw-host"))) {
      return true;
    }
    if (part.find("ieee1394") != std::string_view::npos) return true;
    if (part == "thunderbolt") return true;
    if (part.starts_with("domain") && AllDigits(part.substr(6)) && i + 1 < parts.size()) {
      const std::string router_prefix = std::string(part.substr(6)) + "-";
      if (parts[i + 1].starts_with(router_prefix)) return true;
    }
  }
  return false;
}

// Whether disk (a folder of a disk named "mmcblkN") is on an SD card rather than a soldered
// eMMC: its device/ is the card, whose type is "SD", or "MMC" for an eMMC ("SDIO" cards carry no
// disk). The old MultiMediaCards, which fit SD slots, say "MMC" too and pass for soldered. A
// card that does not say is left to the removable attributes.
bool IsSdCard(const std::string& disk) {
  const size_t slash = disk.rfind('/');
  return slash != std::string::npos && disk.compare(slash + 1, 6, "mmcblk") == 0 &&
         ReadAttribute(disk + "/device/type") == "SD";
}

// How many steps a stack of volumes may take down to its drives. A loop file on LVM on LUKS on
// a RAID is four; more is a loop that only a broken sysfs shows, or a loop device whose file
// lies on itself.
constexpr int kMaxStackDepth = 8;

bool DeviceIsExternal(dev_t device, const DriveRoots& roots, const std::string& resolved_path,
                      int depth);
bool DeviceFolderIsExternal(const std::string& root, const std::string& device,
                            const DriveRoots& roots, int depth);

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Loop, device-mapper (LUKS, LVM), md, zram, nbd: whatever backs them, they are not themselves a
// drive, but their data lives on the drives they are made of. A volume lists its members in
// slaves/, each a link to the member's folder (a disk, a partition, another volume); it is
// external when any member is, since unplugging that one takes the volume with it. A loop device
// gives the path of its backing file, which is on the drive of the file's own device.
bool VirtualDeviceIsExternal(const std::string& root, const std::string& device,
                             const DriveRoots& roots, int depth) {
  if (depth >= kMaxStackDepth) return false;
  if (const std::unique_ptr<DIR, DirCloser> members(opendir((device + "/slaves").c_str()));
      members != nullptr) {
    while (const dirent* entry = readdir(members.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string member = ResolvedPath(device + "/slaves/" + name);
      if (DeviceFolderIsExternal(root, member, roots, depth + 1)) return true;
    }
  }
  // The path as the kernel resolved it when the loop was set up, and a line end. A file since
  // deleted is marked " (deleted)", and one outside this process's root does not begin with
  // '/'; either way no file found by that path is the one behind the loop.
  std::string backing_file = ReadFile(device + "/loop/backing_file");
  if (!backing_file.empty() && backing_file.back() == '\n') backing_file.pop_back();
  struct stat st;
  if (backing_file.empty() || backing_file[0] != '/' || backing_file.ends_with(" (deleted)") ||
      stat(backing_file.c_str(), &st) != 0) {
    return false;
  }
  // The file's own path, resolved, finds its mount where no mount carries its device number.
  return DeviceIsExternal(st.st_dev, roots, ResolvedPath(backing_file), depth + 1);
}

// The decision for a block device by its sysfs folder (links resolved), which must lie below
// root, the resolved sysfs root.
bool DeviceFolderIsExternal(const std::string& root, const std::string& device,
                            const DriveRoots& roots, int depth) {
  // The markers are looked for below the root only: the root's own path says nothing.
  if (device.size() <= root.size() + 1 || device.compare(0, root.size(), root) != 0 ||
      device[root.size()] != '/') {
    return false;
  }
  // A partition's folder lies inside its disk's, and only the disk says whether it is removable.
  const std::string disk =
      access((device + "/partition").c_str(), F_OK) == 0 ? Parent(device) : device;
  const std::string_view below_root = std::string_view(disk).substr(root.size());
  if (below_root.starts_with("/devices/virtual/")) {
    return VirtualDeviceIsExternal(root, disk, roots, depth);
  }
  if (ReadAttribute(disk + "/removable") == "1") return true;
  if (IsSdCard(disk)) return true;
  if (PassesExternalBus(below_root)) return true;
  // Since Linux 5.16 a device that the firmware or its hub knows to be pluggable says so in its
  // own "removable" attribute ("removable", "fixed" or "unknown"): USB devices by their hub port,
  // PCI devices below a port that faces outside, which is where Thunderbolt and USB4 put a
  // tunnelled NVMe disk. Any such device on the way to the disk makes the disk external.
  const std::string top = root + "/devices";
  for (std::string at = Parent(disk); at.size() > top.size(); at = Parent(at)) {
    if (ReadAttribute(at + "/removable") == "removable") return true;
  }
  return false;
}

// The decision for a block device by its numbers: /sys/dev/block/MAJ:MIN links to its folder.
bool BlockDeviceIsExternal(unsigned major_number, unsigned minor_number, const DriveRoots& roots,
                           int depth) {
  const std::string root = ResolvedPath(roots.sysfs);
  if (root.empty() || root == "/") return false;
  const std::string device = ResolvedPath(root + "/dev/block/" + std::to_string(major_number) +
                                          ":" + std::to_string(minor_number));
  return DeviceFolderIsExternal(root, device, roots, depth);
}

// mountinfo writes space, tab, newline and backslash in its fields as '\' and three octal digits.
std::string Unescape(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' &&
          digits[1] <= '7' && digits[2] >= '0' && digits[2] <= '7') {
        text.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                         (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

struct Mount {
  dev_t device = 0;
  std::string mount_point;
  std::string source;
};

// One line of mountinfo: "36 35 98:0 /root /mount/point options [optional fields...] - fstype
// source super-options". The optional fields end at a field that is "-" alone.
bool ParseMountLine(std::string_view line, Mount* mount) {
  const std::vector<std::string_view> fields = Split(line, ' ');
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return false;
  const std::string_view numbers = fields[2];
  const size_t colon = numbers.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const char* end = numbers.data() + numbers.size();
  const auto major_read = std::from_chars(numbers.data(), numbers.data() + colon, major_number);
  const auto minor_read = std::from_chars(numbers.data() + colon + 1, end, minor_number);
  if (major_read.ec != std::errc() || major_read.ptr != numbers.data() + colon ||
      minor_read.ec != std::errc() || minor_read.ptr != end) {
    return false;
  }
  mount->device = makedev(major_number, minor_number);
  mount->mount_point = Unescape(fields[4]);
  mount->source = Unescape(fields[separator + 2]);
  return true;
}

// Whether folder is mount_point or lies below it.
bool IsWithin(const std::string& folder, const std::string& mount_point) {
  if (mount_point.empty() || folder.compare(0, mount_point.size(), mount_point) != 0) return false;
  return folder.size() == mount_point.size() || mount_point.back() == '/' ||
         folder[mount_point.size()] == '/';
}

// The source of the mount that carries device, or else of the mount that folder lies in; empty
// when there is none.
std::string MountSource(dev_t device, const std::string& mountinfo, const std::string& folder) {
  const std::string text = ReadFile(mountinfo);
  std::vector<Mount> mounts;
  for (const std::string_view line : Split(text, '\n')) {
    Mount mount;
    if (!ParseMountLine(line, &mount)) continue;
    if (mount.device == device) return mount.source;
    mounts.push_back(std::move(mount));
  }
  // The deepest mount point that holds the folder; of two on the same point, the later is the
  // one on top, the one that is seen.
  const Mount* found = nullptr;
  for (const Mount& mount : mounts) {
    if (IsWithin(folder, mount.mount_point) &&
        (found == nullptr || mount.mount_point.size() >= found->mount_point.size())) {
      found = &mount;
    }
  }
  return found != nullptr ? found->source : std::string();
}

// depth is how many steps down a stack of volumes the device was reached (see
// VirtualDeviceIsExternal).
bool DeviceIsExternal(dev_t device, const DriveRoots& roots, const std::string& resolved_path,
                      int depth) {
  if (major(device) != 0) return BlockDeviceIsExternal(major(device), minor(device), roots, depth);
  // No block device of its own: the drive, if any, is the block device the mount was made
  // from. Anything else for a source (a share "server:/path", "tmpfs", an image file, a
  // missing node) is no drive; so is fusefat's, which gives "fusefat" as its source.
  const std::string source = MountSource(device, roots.mountinfo, resolved_path);
  struct stat st;
  if (source.empty() || source[0] != '/' || stat(source.c_str(), &st) != 0 ||
      !S_ISBLK(st.st_mode)) {
    return false;
  }
  return BlockDeviceIsExternal(major(st.st_rdev), minor(st.st_rdev), roots, depth);
}

}  // namespace

bool IsExternalDevice(dev_t device, const DriveRoots& roots,
                      const std::string& resolved_folder) noexcept {
  try {
    return DeviceIsExternal(device, roots, resolved_folder, 0);
  } catch (...) {
    // Only running out of memory gets here; an unknown drive is an internal one.
    return false;
  }
}

bool IsExternalDrive(const std::string& folder) noexcept {
  try {
    struct stat st;
    if (folder.empty() || stat(folder.c_str(), &st) != 0) return false;
    return IsExternalDevice(st.st_dev, DriveRoots{}, ResolvedPath(folder));
  } catch (...) {
    return false;
  }
}

bool IsRemoteFolder(int fd) noexcept {
  // Magic numbers of file systems whose requests leave the kernel, as statfs(2) lists them.
  static constexpr uint32_t kRemote[] = {
      0x65735546,  // FUSE, fuseblk
      0x00006969,  // NFS
      0x0000517B,  // SMB (the old client)
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x5346414F,  // AFS (OpenAFS)
      0x6B414653,  // AFS (kAFS)
      0x73757245,  // Coda
  };
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  // f_type is a signed word; the magic numbers are 32 bits wide.
  const auto type = static_cast<uint32_t>(fs.f_type);
  for (const uint32_t remote : kRemote) {
    if (type == remote) return true;
  }
  return false;
}

uint64_t MountOf(int fd) noexcept {
  // The unique identity (Linux 6.8 on) is never given to another mount; the older one is
  // reused only after its mount is gone.
#ifndef STATX_MNT_ID_UNIQUE
  constexpr unsigned kMountIdUnique = 0x4000;
#else
  constexpr unsigned kMountIdUnique = STATX_MNT_ID_UNIQUE;
#endif
  struct statx sx {};
  for (const unsigned mask : {kMountIdUnique, static_cast<unsigned>(STATX_MNT_ID)}) {
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, mask, &sx) == 0 &&
        (sx.stx_mask & mask) != 0)
      return sx.stx_mnt_id;
  }
  return 0;
}

}  // namespace platform
