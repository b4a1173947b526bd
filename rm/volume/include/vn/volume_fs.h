// The file-system manager's domain logic, free of the framework: superblock probes, the
// partition list and mount-table lines, device identity, the attribute probe of one partition,
// the space figures of a mount, the upkeep of "/etc/mtab" and the mount/unmount sequences with
// the operational states they announce. The class (fs_class.cpp) puts these on the framework.
//
// Everything read from a disk or a table is untrusted: superblocks go through the bounded
// reader, table lines are read whole, and a value that does not decode leaves its attribute
// empty.
#ifndef VN_VOLUME_FS_H
#define VN_VOLUME_FS_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace volume {

// Probe results.
constexpr int kProbeOk = 0;
constexpr int kCannotOpen = 294;
constexpr int kNotSupported = 295;

// Operational states (kvq_opstate_t).
constexpr int kOpUnknown = 0, kOpOnline = 1, kOpOffline = 2, kOpStuckOnline = 4, kOpPendingOnline = 5,
              kOpPendingOffline = 6;

// ---- Superblocks --------------------------------------------------------------------------

constexpr uint32_t kExtSuperOffset = 1024, kExtSuperSize = 1024;
constexpr uint32_t kReiserSuperOffset = 65536, kReiserSuperSize = 204;

struct SuperInfo {
  std::string type;    // "ext2", "ext3", "ext4", "reiserfs"
  std::string state;   // "clean", "not clean" or ""
  std::string errors;  // "continue", "remount-ro", "panic" or "" (ext only)
  uint32_t reserved = 0, mountCount = 0;
  int32_t maxMountCount = 0;
  bool ext = false;
};

// The ext2/3/4 superblock (the bytes at 1024): true when its magic is there. ext4 is told by
// the feature words at 96 (incompatible) and 100 (read-only compatible): a feature the ext3
// driver does not carry makes it "ext4"; else the journal bit at 92 makes it "ext3".
bool probe_ext_super(std::span<const uint8_t> sb, SuperInfo& out);
// The reiserfs superblock (the bytes at 65536): true when either magic is there.
bool probe_reiser_super(std::span<const uint8_t> sb, SuperInfo& out);

// ---- Text tables --------------------------------------------------------------------------

// One counted line of "/etc/fstab", "/etc/mtab" or "/proc/mounts".
struct MountLine {
  std::string dev, dir, type, opts;  // dev and dir with their octal escapes decoded
  int dump = 0, pass = 0;
};
// Six fields, a device not beginning with '#', and a supported type.
bool parse_mount_line(std::string_view line, MountLine& out);
// "\040" and the like as the kernel and getmntent write them; anything else stays.
std::string decode_octal(std::string_view s);
// Whole comma-separated options: "defaults,ro" has "ro" but not "rw" and not "default".
bool has_option(std::string_view opts, std::string_view opt);
bool supported_type(std::string_view type);

// A partition of "/proc/partitions": four fields and a name that ends in a digit (a
// partition or a loop device, not a whole disk). The name must be a plain device name.
bool parse_partition_line(std::string_view line, std::string& name);
// Every whole line of a text (a last line without a newline counts).
std::vector<std::string_view> text_lines(std::string_view text);
// The device names "<devDir><name>" of a partition list.
std::vector<std::string> partition_devices(std::string_view text, const std::string& devDir = "/dev/");

// Equal texts, or both stat-able with equal st_rdev.
bool same_device(const std::string& a, const std::string& b);

// ---- Where the tables are -------------------------------------------------------------------

struct Paths {
  std::string partitions = "/proc/partitions";
  std::string mounts = "/proc/mounts";
  std::string fstab, mtab;  // run-root forms of "/etc/fstab" and "/etc/mtab"
  std::string devDir = "/dev/";  // where the partitions' device nodes are
  // Probes image files as well as block devices (the seam where loop devices are refused).
  bool allowRegular = false;
  // Code-set conversion of texts read from the tables into UTF-8 (identity by default).
  std::function<std::string(const std::string&)> toUtf8;
  static Paths system();
};

// Reads a whole table; false when it cannot be opened (it is bounded at 16 MiB).
bool read_table(const std::string& path, std::string& out);

// ---- Probes ---------------------------------------------------------------------------------

// `isSupported`: kProbeOk when the device holds a recognised file system (its superblock in
// *sb when given, so the attribute probe need not read it again).
int is_supported(const Paths& p, const std::string& devSys, SuperInfo* sb = nullptr);

// A device name whose device number is looked up once, when first needed: `IS_SAME_DEVICE`
// without a stat per comparison.
struct DevId {
  std::string name;
  explicit DevId(std::string n = {}) : name(std::move(n)) {}
  bool same(const DevId& o) const { return name == o.name || sameNumber(o); }
  bool sameNumber(const DevId& o) const;

 private:
  void examine() const;
  mutable bool examined_ = false, blk_ = false;
  mutable uint64_t rdev_ = 0;
};

// The three tables as one harvest reads them: each once, lines parsed, devices examined once.
// A line naming the device itself is taken before one that reaches it under another name.
struct Tables {
  struct Entry {
    MountLine line;
    DevId dev;  // the device field (for "/proc/mounts" converted to UTF-8)
  };
  std::vector<Entry> fstab, mtab, mounts;
  bool haveMounts = false;
  static Tables read(const Paths& p);
};

// The attribute data record of one partition.
struct FsAttrs {
  std::string mountPoint, mountDir, dev, type, perms, state, errors, noDev, noSuid;
  int32_t dump = 0, pass = 0;
  uint32_t reserved = 0, mountCount = 0;
  int32_t maxMountCount = 0;
  bool ext = false, mounted = false;
  uint64_t sizeKiB = 0;
  uint32_t blockSize = 0;
  int32_t opState = kOpOffline, pctUsed = 0, pctInode = 0;
};

// `findLinuxAttrs` without its value list: kProbeOk, kCannotOpen or kNotSupported. With a
// superblock from `is_supported` the device is not read again.
int find_attrs(const Paths& p, const Tables& t, const std::string& devUtf8, const std::string& devSys, FsAttrs& out,
               const SuperInfo* sb = nullptr);
int find_attrs(const Paths& p, const std::string& devUtf8, const std::string& devSys, FsAttrs& out);

// Space figures from the kernel's statistics of a mount.
struct SpaceStat {
  uint64_t bsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
};
struct SpaceFigures {
  uint64_t sizeKiB = 0;
  uint32_t blockSize = 0;
  int32_t pctUsed = 0, pctInode = 0;
};
// Size = blocks x block size / 1024; the percentages are rounded up; a file system with no
// blocks in use nor available is 0 percent used, one without inodes 0 percent of inodes.
SpaceFigures space_figures(const SpaceStat& s);
// `findLinuxStat`: 0 and the figures with state 1, or -1 (statistics unreadable: state 0).
int find_stat(const std::string& dirSys, FsAttrs& out);

// `findMtDir`: 0 and the directory, 1 when not mounted, kCannotOpen without "/proc/mounts".
int find_mount_dir(const Paths& p, const std::string& dev, std::string& dir);

// ---- "/etc/mtab" ------------------------------------------------------------------------------

// A symlinked "/etc/mtab" (to the kernel's table) is left alone by both. Otherwise the file is
// locked itself (the lock is taken again if the file was replaced meanwhile); an addition is
// appended, a removal writes the copy under a unique name, fsyncs it and renames it over.
// Return 0 or an errno value; ELOOP means "a symlink, left alone".
int write_to_mtab(const Paths& p, const std::string& devSys);
int remove_from_mtab(const Paths& p, const std::string& devSys);

// ---- Comparing partitions with registry rows --------------------------------------------------

struct CompareResult {
  std::vector<size_t> added;    // partitions with no row, in list order
  std::vector<size_t> removed;  // rows with no partition
  std::vector<int> rowOf;       // per partition: the matching row, or -1
};
CompareResult compare_lists(const std::vector<std::string>& partitions, const std::vector<std::string>& rowDevs,
                            const std::function<bool(const std::string&, const std::string&)>& same = same_device);
CompareResult compare_lists(const std::vector<DevId>& partitions, const std::vector<DevId>& rowDevs);

// ---- Mount and unmount ------------------------------------------------------------------------

// An errno of mount or unmount as the manager's error: identifier (0x130..0x134) and message
// number (18..22), or false for numbers without one.
bool mount_error(int err, bool unmount, uint32_t& id, int& msgNum);

struct MountCalls {
  std::function<int(const std::string& dev, const std::string& dir, const std::string& type)> mount;  // 0 or errno
  std::function<int(const std::string& dir)> umount;                                                   // 0 or errno
  std::function<int()> probedState;  // the state a refresh would report now
};
// `online`: announces 5, mounts, then 1, or the probed state on failure. A device already
// mounted on its mount point is online without a second mount. Returns 0 or the errno.
int run_online(const Paths& p, const std::string& devSys, const std::string& dirSys, const std::string& type,
               const MountCalls& sys, const std::function<void(int)>& announce);
// `offline` and `reset`: 6, unmount, then 2; busy: 4 and then the probed state.
int run_offline(const Paths& p, const std::string& devSys, const std::string& dirSys, const MountCalls& sys,
                const std::function<void(int)>& announce);
// The calls of this system (mount with 0xC0ED0000 and no data, umount).
MountCalls system_mount_calls(const Paths& p, const std::string& devSys);

}  // namespace volume

#endif
