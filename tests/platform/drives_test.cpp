#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/temp_tree.h"

namespace platform {
namespace {

// A fake sysfs in a temporary tree, laid out as /sys is: a disk is a folder below devices/ at
// the path the kernel gives it, with its removable attribute; a partition is a folder inside its
// disk with a partition file and no removable attribute; dev/block/MAJ:MIN is a relative link to
// the folder, as "../../devices/...".
class FakeSysfs {
 public:
  FakeSysfs(TempTree* tree, std::string relative) : tree_(tree), relative_(std::move(relative)) {
    tree_->MakeFolder(relative_ + "/dev/block");
  }

  std::string root() const { return tree_->Path(relative_); }

  // path is below devices/ and ends in the disk's name.
  void AddDisk(const std::string& path, unsigned major_number, unsigned minor_number,
               const std::string& removable) {
    AddDiskFolder(path, removable);
    Link(path, major_number, minor_number);
  }

  // A disk without a dev/block link: one reached only as a volume's member, through slaves/.
  void AddDiskFolder(const std::string& path, const std::string& removable) {
    tree_->WriteFile(relative_ + "/devices/" + path + "/removable", removable + "\n");
  }

  // The block devices at members (paths below devices/) make up the device-mapper or md volume
  // at path: its slaves/NAME links to each member's folder, relatively, as the kernel links it.
  void AddMembers(const std::string& path, const std::vector<std::string>& members) {
    tree_->MakeFolder(relative_ + "/devices/" + path + "/slaves");
    std::string up = "../";  // from slaves/ up to devices/
    for (const char c : path) {
      if (c == '/') up += "../";
    }
    for (const std::string& member : members) {
      const std::string link = tree_->Path(relative_ + "/devices/" + path + "/slaves/" +
                                           member.substr(member.rfind('/') + 1));
      ASSERT_EQ(symlink(("../" + up + member).c_str(), link.c_str()), 0) << link;
    }
  }

  // A loop device's loop/backing_file, as the kernel writes it: the path and a line end.
  void SetBackingFile(const std::string& loop_path, const std::string& text) {
    tree_->WriteFile(relative_ + "/devices/" + loop_path + "/loop/backing_file", text);
  }

  // The type of the card an mmcblk disk is on ("SD", "MMC"): the disk's device/ links to the
  // card's folder, two levels up (".../mmc0/mmc0:59b4/block/mmcblk0").
  void SetCardType(const std::string& disk_path, const std::string& type) {
    const std::string card = disk_path.substr(0, disk_path.rfind("/block/"));
    tree_->WriteFile(relative_ + "/devices/" + card + "/type", type + "\n");
    const std::string link = tree_->Path(relative_ + "/devices/" + disk_path + "/device");
    ASSERT_EQ(symlink("../..", link.c_str()), 0) << link;
  }

  void AddPartition(const std::string& disk_path, const std::string& name, unsigned major_number,
                    unsigned minor_number) {
    tree_->WriteFile(relative_ + "/devices/" + disk_path + "/" + name + "/partition", "1\n");
    Link(disk_path + "/" + name, major_number, minor_number);
  }

  // The device-level "removable" attribute ("removable", "fixed", "unknown") of a USB or PCI
  // device on the way to a disk.
  void SetDeviceRemovable(const std::string& path, const std::string& value) {
    tree_->WriteFile(relative_ + "/devices/" + path + "/removable", value + "\n");
  }

 private:
  void Link(const std::string& path, unsigned major_number, unsigned minor_number) {
    const std::string link = tree_->Path(relative_ + "/dev/block/" + std::to_string(major_number) +
                                         ":" + std::to_string(minor_number));
    ASSERT_EQ(symlink(("../../devices/" + path).c_str(), link.c_str()), 0) << link;
  }

  TempTree* tree_;
  std::string relative_;
};

// Device paths as the kernel lays them out.
const char kUsbDisk[] =
    "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
const char kSataDisk[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const char kRemovableSataDisk[] =
    "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdc";
const char kNvmePort[] = "pci0000:00/0000:00:1d.0/0000:3d:00.0";
const char kNvmeDisk[] = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
const char kSdCard[] =
    "pci0000:00/0000:00:1c.0/0000:02:00.0/rtsx_pci_sdmmc.0/mmc_host/mmc0/mmc0:59b4/block/mmcblk0";
const char kEmmc[] = "platform/80c0000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1";
// mmc disks whose card does not say its type.
const char kUntypedMmc[] = "platform/80d0000.mmc/mmc_host/mmc2/mmc2:0001/block/mmcblk2";
const char kUntypedRemovableMmc[] = "platform/80e0000.mmc/mmc_host/mmc3/mmc3:0001/block/mmcblk3";
const char kFirewireDisk[] =
    "pci0000:00/0000:00:1e.0/0000:05:00.0/fw1/fw1.0/host6/target6:0:0/6:0:0:0/block/sdd";
// A Thunderbolt enclosure's NVMe disk: a PCIe device tunnelled below an outward-facing port.
const char kEnclosureBridge[] = "pci0000:00/0000:00:07.0/0000:03:00.0";
const char kEnclosureNvme[] =
    "pci0000:00/0000:00:07.0/0000:03:00.0/0000:04:01.0/0000:05:00.0/nvme/nvme1/nvme1n1";
const char kThunderboltDomainDisk[] = "pci0000:00/0000:00:0d.2/domain0/0-0/0-1/0-1.1/block/sde";
const char kLoop[] = "virtual/block/loop0";
const char kDeviceMapper[] = "virtual/block/dm-0";
const char kNetworkBlock[] = "virtual/block/nbd0";
const char kVirtioDisk[] = "pci0000:00/0000:00:02.0/virtio1/block/vda";
const char kXenDisk[] = "vbd-51712/block/xvda";

// mountinfo's escapes for the characters that would break its fields.
std::string Escape(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case ' ': escaped += "\\040"; break;
      case '\t': escaped += "\\011"; break;
      case '\n': escaped += "\\012"; break;
      case '\\': escaped += "\\134"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A fake machine: the disks above in a fake sysfs, block device nodes for some of their
// partitions in a folder with a space in its name, and a mountinfo that mounts them. Its
// numbered mounts (major 0) are those whose device mountinfo does show: FUSE drivers run without
// root ("fuse", the device as the source), shares, tmpfs, overlay; and btrfs, whose folders have
// other numbers and are found by their path.
class ExternalDriveTest : public testing::Test {
 protected:
  void SetUp() override {
    sysfs_.AddDisk(kUsbDisk, 8, 16, "0");  // many USB disks do not call themselves removable
    sysfs_.AddPartition(kUsbDisk, "sdb1", 8, 17);
    sysfs_.AddDisk(kSataDisk, 8, 0, "0");
    sysfs_.AddPartition(kSataDisk, "sda1", 8, 1);
    sysfs_.AddDisk(kRemovableSataDisk, 8, 32, "1");
    sysfs_.AddPartition(kRemovableSataDisk, "sdc1", 8, 33);
    sysfs_.AddDisk(kNvmeDisk, 259, 0, "0");
    sysfs_.AddPartition(kNvmeDisk, "nvme0n1p1", 259, 1);
    sysfs_.SetDeviceRemovable(kNvmePort, "fixed");
    sysfs_.AddDisk(kSdCard, 179, 0, "0");
    sysfs_.AddPartition(kSdCard, "mmcblk0p1", 179, 1);
    sysfs_.SetCardType(kSdCard, "SD");
    sysfs_.AddDisk(kEmmc, 179, 8, "0");
    sysfs_.AddPartition(kEmmc, "mmcblk1p1", 179, 9);
    sysfs_.SetCardType(kEmmc, "MMC");
    sysfs_.AddDisk(kUntypedMmc, 179, 16, "0");
    sysfs_.AddDisk(kUntypedRemovableMmc, 179, 24, "1");
    sysfs_.AddDisk(kFirewireDisk, 8, 48, "0");
    sysfs_.AddDisk(kEnclosureNvme, 259, 2, "0");
    sysfs_.SetDeviceRemovable(kEnclosureBridge, "removable");
    sysfs_.AddDisk(kThunderboltDomainDisk, 8, 64, "0");
    sysfs_.AddDisk(kLoop, 7, 0, "0");
    sysfs_.AddDisk(kDeviceMapper, 253, 0, "0");
    sysfs_.AddDisk(kNetworkBlock, 43, 0, "1");
    sysfs_.AddDisk(kVirtioDisk, 254, 0, "0");
    sysfs_.AddDisk(kXenDisk, 202, 0, "0");

    tree_.MakeFolder("dev nodes");
    usb_node_ = MakeNode("dev nodes/sdb1", 8, 17);
    sata_node_ = MakeNode("dev nodes/sda1", 8, 1);
    root_node_ = MakeNode("dev nodes/vda", 254, 0);
    // A character device that happens to carry the USB partition's numbers is no disk.
    char_node_ = MakeNode("dev nodes/char", 8, 17, S_IFCHR);
    image_ = tree_.WriteFile("disk.img", "not a device");

    const std::string usb = Escape(usb_node_);
    tree_.WriteFile(
        "mountinfo",
        "22 1 254:0 / / rw,relatime shared:1 - ext4 " + Escape(root_node_) + " rw\n"
        "40 22 0:45 / /media/USB\\040STICK rw,nosuid,nodev shared:200 - fuse " + usb +
            " rw,user_id=1000,group_id=1000\n"
        "41 22 0:46 / /mnt/share rw,relatime - nfs4 server:/export rw,vers=4.2\n"
        "42 22 0:47 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw,size=100k\n"
        "43 22 0:48 / /media/stick\\040btrfs rw,relatime - btrfs " + usb + " rw,subvol=/\n"
        "44 22 0:49 / /srv/merged rw - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
        "45 22 0:50 / /mnt/home rw,nosuid shared:3 master:1 - fuse.sshfs me@host:/home rw\n"
        "46 22 0:51 / /mnt/internal rw - fuse " + Escape(sata_node_) + " rw\n"
        "47 22 0:52 / /mnt/gone rw - fuse " + Escape(tree_.Path("dev nodes/none")) + " rw\n"
        "48 22 0:53 / /mnt/image rw - fuse.fuse2fs " + Escape(image_) + " rw\n"
        "49 22 0:54 / /media/stacked rw - tmpfs tmpfs rw\n"
        "50 49 0:55 / /media/stacked rw - btrfs " + usb + " rw,subvol=/\n"
        "53 22 0:58 / /mnt/odd rw - fuse " + Escape(char_node_) + " rw\n"
        "52 22 0:57 / /media/fat rw,nosuid,nodev - fuse.fusefat fusefat rw,user_id=0\n"
        "not a mount line\n"
        "51 22 0:56 / /mnt/short rw\n");
    roots_ = DriveRoots{sysfs_.root(), tree_.Path("mountinfo")};
  }

  // A device node, a block device unless told; needs the right to make device nodes (root,
  // outside a user namespace).
  std::string MakeNode(const std::string& relative, unsigned major_number, unsigned minor_number,
                       mode_t kind = S_IFBLK) {
    const std::string path = tree_.Path(relative);
    if (mknod(path.c_str(), kind | 0600, makedev(major_number, minor_number)) != 0) {
      no_nodes_ = std::string("cannot make a block device node: ") + std::strerror(errno);
    }
    return path;
  }

  TempTree tree_;
  FakeSysfs sysfs_{&tree_, "sys"};
  std::string usb_node_, sata_node_, root_node_, char_node_, image_;
  std::string no_nodes_;  // why the device nodes could not be made; empty when they were
  DriveRoots roots_;
};

TEST_F(ExternalDriveTest, TellsBlockDevicesByTheirSysfsFolder) {
  const struct {
    const char* what;
    unsigned major_number, minor_number;
    bool external;
  } cases[] = {
      {"USB partition", 8, 17, true},
      {"USB whole disk", 8, 16, true},
      {"SATA disk", 8, 0, false},
      {"SATA partition", 8, 1, false},
      {"NVMe disk on a fixed PCI port", 259, 0, false},
      {"NVMe partition", 259, 1, false},
      {"SD card disk below mmc_host", 179, 0, true},
      {"SD card partition", 179, 1, true},
      // The partition has no removable attribute of its own; its disk's counts.
      {"disk with removable=1 on a plain PCI path", 8, 32, true},
      {"partition of that disk", 8, 33, true},
      {"FireWire disk", 8, 48, true},
      {"NVMe below a PCI bridge that says removable", 259, 2, true},
      {"disk below a Thunderbolt domain's router", 8, 64, true},
      {"loop device", 7, 0, false},
      {"device-mapper device", 253, 0, false},
      {"virtual device that calls itself removable", 43, 0, false},
      {"virtio disk", 254, 0, false},
      {"Xen disk", 202, 0, false},
      {"number sysfs does not know", 8, 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(c.major_number, c.minor_number), roots_), c.external);
  }
}

// An SD card reader's disk and a soldered eMMC's are both mmcblk disks below an mmc_host; only
// the card's type tells the card, which is pulled out, from the chip.
TEST_F(ExternalDriveTest, TellsSdCardsFromSolderedEmmc) {
  const struct {
    const char* what;
    unsigned minor_number;  // major 179: mmc
    bool external;
  } cases[] = {
      {"SD card", 0, true},
      {"SD card partition", 1, true},
      {"eMMC", 8, false},
      {"eMMC partition", 9, false},
      {"card type unreadable, disk not removable", 16, false},
      {"card type unreadable, disk removable", 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(179, c.minor_number), roots_), c.external);
  }
}

// A volume (LUKS, LVM, md RAID) is on whatever its members are on; it is external when any of
// them is, since unplugging that one takes the volume with it.
TEST_F(ExternalDriveTest, FollowsAVolumeToItsMembers) {
  const std::string usb_partition = std::string(kUsbDisk) + "/sdb1";
  const std::string sata_partition = std::string(kSataDisk) + "/sda1";
  const std::string nvme_partition = std::string(kNvmeDisk) + "/nvme0n1p1";
  const auto add_volume = [this](const std::string& path, unsigned major_number,
                                 unsigned minor_number, const std::vector<std::string>& members) {
    sysfs_.AddDisk(path, major_number, minor_number, "0");
    sysfs_.AddMembers(path, members);
  };
  add_volume("virtual/block/dm-1", 253, 1, {usb_partition});
  add_volume("virtual/block/dm-2", 253, 2, {sata_partition});
  add_volume("virtual/block/md0", 9, 0, {sata_partition, usb_partition});
  sysfs_.AddPartition("virtual/block/md0", "md0p1", 259, 8);
  add_volume("virtual/block/md1", 9, 1, {sata_partition, nvme_partition});
  add_volume("virtual/block/dm-3", 253, 3, {"virtual/block/dm-1"});
  add_volume("virtual/block/dm-4", 253, 4, {"virtual/block/md0/md0p1"});
  add_volume("virtual/block/dm-5", 253, 5, {"virtual/block/md1"});
  add_volume("virtual/block/dm-6", 253, 6, {"virtual/block/dm-7"});
  add_volume("virtual/block/dm-7", 253, 7, {"virtual/block/dm-6"});
  // A member whose link leaves the sysfs root, to a folder that would pass for removable.
  tree_.WriteFile("elsewhere/usb1/1-1/block/sdz/removable", "1\n");
  add_volume("virtual/block/dm-8", 253, 8, {});
  ASSERT_EQ(symlink(tree_.Path("elsewhere/usb1/1-1/block/sdz").c_str(),
                    tree_.Path("sys/devices/virtual/block/dm-8/slaves/sdz").c_str()),
            0);
  // slaves/ lists its members in the order its file system gives, which no test chooses: of two
  // RAIDs whose members carry the same names, one has its USB member listed after the other.
  const std::string usb_block =
      "pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host8/target8:0:0/8:0:0:0/block/";
  const std::string sata_block = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/";
  for (const std::string& block : {usb_block, sata_block}) {
    sysfs_.AddDiskFolder(block + "sdx", "0");
    sysfs_.AddDiskFolder(block + "sdy", "0");
  }
  add_volume("virtual/block/md2", 9, 2, {usb_block + "sdx", sata_block + "sdy"});
  add_volume("virtual/block/md3", 9, 3, {sata_block + "sdx", usb_block + "sdy"});
  const struct {
    const char* what;
    unsigned major_number, minor_number;
    bool external;
  } cases[] = {
      {"LUKS on a USB partition", 253, 1, true},
      {"LUKS on a SATA partition", 253, 2, false},
      {"RAID over a SATA and a USB partition", 9, 0, true},
      {"partition of that RAID", 259, 8, true},
      {"RAID over SATA and NVMe", 9, 1, false},
      {"RAID over a USB disk sdx and a SATA disk sdy", 9, 2, true},
      {"RAID over a SATA disk sdx and a USB disk sdy", 9, 3, true},
      {"LVM on LUKS on USB", 253, 3, true},
      {"LVM on a partition of the RAID with a USB member", 253, 4, true},
      {"LVM on the internal RAID", 253, 5, false},
      {"volumes that name each other as members", 253, 6, false},
      {"member outside the sysfs root", 253, 8, false},
      {"volume with no members", 253, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(c.major_number, c.minor_number), roots_), c.external);
  }
}

// A loop device is on the drive that holds its backing file. The file is a real one, so the
// drive is this machine's: each case gets a sysfs of its own that puts the file's device number
// (st_dev) where the case wants it.
TEST_F(ExternalDriveTest, FollowsALoopDeviceToItsBackingFile) {
  const std::string image = tree_.WriteFile("drive.img", "x");
  // Another file, which carries the name that the kernel gives a deleted backing file.
  tree_.WriteFile("drive.img (deleted)", "x");
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  if (major(st.st_dev) == 0) GTEST_SKIP() << "the temporary folder is on no block device";
  const char kLuks[] = "virtual/block/dm-5";
  const struct {
    const char* what;
    const char* file_disk;    // where the backing file's device is, below devices/
    std::string backing_file;  // the loop's loop/backing_file; none when empty
    bool external;
  } cases[] = {
      {"file on a USB disk", kUsbDisk, image + "\n", true},
      {"file on a SATA disk", kSataDisk, image + "\n", false},
      {"file on LUKS on a USB disk", kLuks, image + "\n", true},
      // The kernel's mark for a backing file that is gone: a file found by that name is another.
      {"file deleted", kUsbDisk, image + " (deleted)\n", false},
      {"loop with no file", kUsbDisk, "", false},
      {"file on the loop itself", kLoop, image + "\n", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs sysfs(&tree_, "loop-sys" + std::to_string(index++));
    sysfs.AddDisk(kLoop, 7, 0, "0");
    sysfs.AddPartition(kLoop, "loop0p1", 7, 1);
    sysfs.AddDiskFolder(kUsbDisk, "0");
    sysfs.AddMembers(kLuks, {kUsbDisk});
    sysfs.AddDisk(c.file_disk, major(st.st_dev), minor(st.st_dev), "0");
    if (!c.backing_file.empty()) sysfs.SetBackingFile(kLoop, c.backing_file);
    const DriveRoots roots{sysfs.root(), tree_.Path("none")};
    EXPECT_EQ(IsExternalDevice(makedev(7, 0), roots), c.external);
    EXPECT_EQ(IsExternalDevice(makedev(7, 1), roots), c.external) << "partition of the loop";
  }

  // A backing file on a file system that numbers itself is looked up in mountinfo, by its path
  // when no mount carries its number (btrfs). /proc stands in for such a file system here: the
  // fake mountinfo mounts it from the USB partition under a number of its own.
  if (!no_nodes_.empty()) GTEST_SKIP() << no_nodes_;
  const std::string proc_file = "/proc/version";
  ASSERT_EQ(stat(proc_file.c_str(), &st), 0);
  ASSERT_EQ(major(st.st_dev), 0u);
  tree_.WriteFile("proc-mountinfo",
                  "1 0 0:1048575 / /proc rw - btrfs " + Escape(usb_node_) + " rw,subvol=/\n");
  sysfs_.SetBackingFile(kLoop, proc_file + "\n");
  EXPECT_TRUE(IsExternalDevice(makedev(7, 0), DriveRoots{sysfs_.root(),
                                                         tree_.Path("proc-mountinfo")}));
}

TEST_F(ExternalDriveTest, FollowsTheMountOfABlockDeviceNode) {
  if (!no_nodes_.empty()) GTEST_SKIP() << no_nodes_;
  const struct {
    const char* what;
    unsigned minor_number;  // major 0: no block device of its own
    std::string folder;
    bool external;
  } cases[] = {
      {"FUSE drive of a USB partition", 45, "", true},
      {"FUSE drive of a SATA partition", 51, "", false},
      {"source that is a character device", 58, "", false},
      {"the device's own mount wins over the folder's path", 46, "/media/USB STICK/x", false},
      {"btrfs subvolume below the mount of a USB partition", 99, "/media/stick btrfs/sub/in",
       true},
      {"the mount point itself", 99, "/media/stick btrfs", true},
      {"a name that only begins like the mount point", 99, "/media/stick btrfs2/x", false},
      {"of two mounts on one point, the later is seen", 99, "/media/stacked/x", true},
      {"a folder that is not absolute", 99, "media/stick btrfs/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(0, c.minor_number), roots_, c.folder), c.external);
  }
}

TEST_F(ExternalDriveTest, NoDriveBehindOtherMountSources) {
  const struct {
    const char* what;
    unsigned minor_number;
  } cases[] = {
      {"NFS share", 46},
      {"tmpfs", 47},
      {"overlay", 49},
      {"sshfs", 50},
      {"source node that does not exist", 52},
      {"image file as the source", 53},
      {"fusefat, which names no device", 57},
      {"line without the separator", 56},
      {"device in no mount", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsExternalDevice(makedev(0, c.minor_number), roots_));
  }
}

TEST_F(ExternalDriveTest, AnswersFalseWhenSysfsOrMountinfoCannotBeRead) {
  tree_.WriteFile("empty-mountinfo", "");
  tree_.MakeFolder("empty-sys");
  ASSERT_EQ(symlink("sys", tree_.Path("sys-link").c_str()), 0);
  const struct {
    const char* what;
    std::string sysfs, mountinfo;
    unsigned major_number, minor_number;
    bool needs_nodes;
    bool external;
  } cases[] = {
      {"USB partition: mountinfo is not needed", sysfs_.root(), tree_.Path("none"), 8, 17, false,
       true},
      {"USB partition, sysfs reached through a link", tree_.Path("sys-link"), "", 8, 17, false,
       true},
      {"USB partition, sysfs given with a final '/'", sysfs_.root() + "/", "", 8, 17, false, true},
      {"USB partition, no sysfs", tree_.Path("no-sys"), roots_.mountinfo, 8, 17, false, false},
      {"USB partition, sysfs without dev/block", tree_.Path("empty-sys"), "", 8, 17, false, false},
      {"USB partition, sysfs is a file", tree_.Path("mountinfo"), "", 8, 17, false, false},
      {"FUSE on USB: both readable", sysfs_.root(), roots_.mountinfo, 0, 45, true, true},
      {"FUSE on USB, no sysfs", tree_.Path("no-sys"), roots_.mountinfo, 0, 45, true, false},
      {"FUSE on USB, no mountinfo", sysfs_.root(), tree_.Path("none"), 0, 45, true, false},
      {"FUSE on USB, empty mountinfo", sysfs_.root(), tree_.Path("empty-mountinfo"), 0, 45, true,
       false},
  };
  for (const auto& c : cases) {
    if (c.needs_nodes && !no_nodes_.empty()) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(c.major_number, c.minor_number),
                               DriveRoots{c.sysfs, c.mountinfo}),
              c.external);
  }
}

// Only what lies below the sysfs root tells the bus: a root that itself sits in folders named
// like buses must not make every disk external.
TEST(ExternalDrive, ReadsBusNamesBelowTheSysfsRootOnly) {
  TempTree tree;
  FakeSysfs sysfs(&tree, "usb1/mmc_host/fw1/thunderbolt/sys");
  sysfs.AddDisk(kSataDisk, 8, 0, "0");
  sysfs.AddDisk(kLoop, 7, 0, "0");
  sysfs.AddDisk(kUsbDisk, 8, 16, "0");
  const DriveRoots roots{sysfs.root(), tree.Path("none")};
  const struct {
    const char* what;
    unsigned major_number, minor_number;
    bool external;
  } cases[] = {
      {"SATA disk", 8, 0, false},
      {"loop device", 7, 0, false},
      {"USB disk", 8, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsExternalDevice(makedev(c.major_number, c.minor_number), roots), c.external);
  }
}

// The test machines keep their temporary folders on a fixed disk (a virtio disk), so nothing
// here is on an external drive.
TEST(ExternalDrive, RealFoldersOnThisMachineAreInternal) {
  TempTree tree;
  const std::string file = tree.WriteFile("file", "x");
  const struct {
    const char* what;
    std::string folder;
  } cases[] = {
      {"temporary folder", tree.root()},
      {"file in it", file},
      {"root", "/"},
      {"proc", "/proc"},
      {"sysfs", "/sys"},
      {"missing folder", tree.Path("missing")},
      {"empty name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsExternalDrive(c.folder));
  }
  // The same folder is external once sysfs says its disk hangs on USB: the answer above came
  // from the disk, not from a lookup that failed.
  struct stat st;
  ASSERT_EQ(stat(tree.root().c_str(), &st), 0);
  if (major(st.st_dev) == 0) GTEST_SKIP() << "the temporary folder is on no block device";
  FakeSysfs sysfs(&tree, "sys");
  sysfs.AddDisk(kUsbDisk, major(st.st_dev), minor(st.st_dev), "0");
  EXPECT_TRUE(IsExternalDevice(st.st_dev, DriveRoots{sysfs.root(), "/proc/self/mountinfo"},
                               tree.root()));
}

// Runs a shell command; its output, when wanted, is read up to its end.
int Shell(const std::string& command, std::string* output = nullptr) {
  if (output == nullptr) return std::system((command + " >/dev/null 2>&1").c_str());
  output->clear();
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
  const int status = pclose(pipe);
  while (!output->empty() && output->back() == '\n') output->pop_back();
  return status;
}

// Real drives on loop devices, mounted by the test: the real sysfs calls them internal, and a
// fake sysfs that puts the loop device on USB calls them external, reached through the real
// /proc/self/mountinfo where the folder has no block device of its own.
struct RealDrive {
  const char* name;
  const char* make;   // makes the file system on the image, given as $IMAGE
  const char* mount;  // mounts $DEVICE on $FOLDER
  const char* below;  // made inside the mount ($FOLDER), the folder asked about
  bool block_device;  // whether the folder's st_dev is the loop device itself
};

class ExternalDriveOnLoop : public testing::TestWithParam<RealDrive> {
 protected:
  void TearDown() override {
    if (mounted_) Shell("umount -l '" + tree_.Path("mnt") + "'");
    // A device still busy after the lazy unmount is let go when its last user closes it.
    if (!device_.empty()) Shell("losetup -d " + device_);
  }

  TempTree tree_;
  std::string device_;
  bool mounted_ = false;
};

TEST_P(ExternalDriveOnLoop, IsInternalUnlessSysfsPutsItsLoopOnUsb) {
  const RealDrive& d = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string image = tree_.WriteFile("drive.img", "");
  ASSERT_EQ(truncate(image.c_str(), 160 << 20), 0);
  const std::string folder = tree_.MakeFolder("mnt");
  const std::string env = "IMAGE='" + image + "'; FOLDER='" + folder + "'; ";
  if (Shell(env + d.make) != 0) GTEST_SKIP() << "cannot make the file system: " << d.make;
  if (Shell("losetup -f --show '" + image + "'", &device_) != 0 || device_.rfind("/dev/", 0) != 0) {
    device_.clear();
    GTEST_SKIP() << "no loop device for the image";
  }
  // Marked first: a mount that worked before a later step of the command failed is undone too.
  mounted_ = true;
  if (Shell(env + "DEVICE=" + device_ + "; " + d.mount) != 0) {
    GTEST_SKIP() << "cannot mount " << d.name << " here: " << d.mount;
  }
  const std::string asked = folder + "/" + d.below;
  ASSERT_EQ(Shell(env + "mkdir -p \"$FOLDER\"/" + d.below), 0);

  struct stat node;
  struct stat st;
  ASSERT_EQ(stat(device_.c_str(), &node), 0);
  ASSERT_EQ(stat(asked.c_str(), &st), 0);
  // The case is about the way to the device: straight, or through mountinfo.
  ASSERT_EQ(st.st_dev == node.st_rdev, d.block_device);
  if (!d.block_device) {
    ASSERT_EQ(major(st.st_dev), 0u);
  }

  EXPECT_FALSE(IsExternalDrive(asked));

  FakeSysfs sysfs(&tree_, "sys");
  sysfs.AddDisk(kUsbDisk, major(node.st_rdev), minor(node.st_rdev), "0");
  char* resolved = realpath(asked.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string resolved_folder = resolved;
  free(resolved);
  const DriveRoots roots{sysfs.root(), "/proc/self/mountinfo"};
  EXPECT_TRUE(IsExternalDevice(st.st_dev, roots, resolved_folder));
}

INSTANTIATE_TEST_SUITE_P(
    Drives, ExternalDriveOnLoop,
    testing::Values(
        RealDrive{"ext4", "mkfs.ext4 -q -F \"$IMAGE\"", "mount \"$DEVICE\" \"$FOLDER\"", "folder",
                  true},
        // A subvolume gets a device number of its own that no mount carries: found by its path.
        RealDrive{"btrfs subvolume", "mkfs.btrfs -q -f \"$IMAGE\"",
                  "mount \"$DEVICE\" \"$FOLDER\" && btrfs subvolume create \"$FOLDER\"/sub",
                  "sub/folder", false},
        // Even the top subvolume's number is not the one mountinfo shows.
        RealDrive{"btrfs", "mkfs.btrfs -q -f \"$IMAGE\"", "mount \"$DEVICE\" \"$FOLDER\"",
                  "folder", false},
        // fuseblk: a FUSE driver given a block device by root reports that device.
        RealDrive{"exFAT through FUSE", "mkfs.exfat \"$IMAGE\"",
                  "mount.exfat-fuse \"$DEVICE\" \"$FOLDER\"", "folder", true}),
    [](const testing::TestParamInfo<RealDrive>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

}  // namespace
}  // namespace platform
