// Whether a destination folder lives on an external drive: a USB stick, an SD card, a disk on
// USB, FireWire or Thunderbolt, or any disk the kernel calls removable. Copies onto such drives
// are flushed before a file takes its name, since they are unplugged without warning; the run
// asks once, at its start. Reads sysfs and mountinfo only; prints and throws nothing. Safe on
// any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// Where the answers are read from; tests point these at a fake tree.
struct DriveRoots {
  std::string sysfs = "/sys";
  std::string mountinfo = "/proc/self/mountinfo";
};

// Whether folder's file system lives on an external drive. A device-mapper volume (LUKS, LVM) or
// md RAID is external when any drive it is made of is; a loop device, when the file behind it
// lies on an external drive. False whenever that cannot be told: a missing folder, no sysfs, an
// unreadable mountinfo, a network, memory or overlay file system, a virtual device that stands
// on no drive (zram, nbd), a loop device whose file is deleted.
bool IsExternalDrive(const std::string& folder) noexcept;

// The same decision for a folder whose stat() gave device (st_dev), read under roots.
// A block device (major not 0) is looked up in sysfs directly; so are FUSE drivers mounted as
// fuseblk (exfat-fuse, ntfs-3g run as root), which report their block device. Any other device
// belongs to a file system that numbers itself (btrfs, FUSE drivers run without root, NFS,
// tmpfs): its mount is found in mountinfo, and when the mount's source is a block device node
// the decision is that device's. resolved_folder, when not empty, is the folder's absolute path
// with links resolved; it finds the mount when no mount carries device itself, as on btrfs,
// whose subvolumes (the top one included) have device numbers that mountinfo does not show.
bool IsExternalDevice(dev_t device, const DriveRoots& roots,
                      const std::string& resolved_folder = {}) noexcept;

// Whether the folder held open as fd lives on a file system whose every request is a round trip
// to another machine or process: a network share (NFS, SMB, 9P, Ceph, AFS) or a FUSE file
// system (sshfs, exfat-fuse, ntfs-3g). There a folder is cheaper listed once than asked name by
// name, and its lock, held by the kernel across a create's or a rename's round trips, is what
// copies into it wait for. On FUSE the question itself is one request.
bool IsRemoteFolder(int fd) noexcept;

// The mount that the folder held open as fd was reached through, as a number the kernel gives no
// other mount while this one exists; 0 when the kernel cannot tell. A rename works only within
// one mount.
uint64_t MountOf(int fd) noexcept;

}  // namespace platform
