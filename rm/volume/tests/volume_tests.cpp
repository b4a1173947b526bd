// The file-system manager's domain logic: superblocks, table lines, space figures, the mount
// table file and the mount sequences. Image files stand in for partitions here (the probes'
// image seam); the end-to-end test runs the same probes on loop devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vn/volume_fs.h"
#include "vn_test_root.h"

using namespace volume;
namespace fs = std::filesystem;

namespace {

// Builds a 1024-byte ext superblock by hand, so the probe can be tested without a formatting tool.
// Offsets count from the start of the superblock, not of the partition. The defaults for state and
// errors are the pair the probe reports as "clean" and "continue".
std::vector<uint8_t> ext_super(uint16_t magic, uint32_t compat, uint32_t incompat, uint32_t rocompat, uint16_t state = 1,
                               uint16_t errors = 1) {
  std::vector<uint8_t> b(1024, 0);
  // Multi-byte fields are stored low byte first whatever the host's byte order: the magic 0xEF53
  // puts 0x53 at offset 56 and 0xEF at 57.
  auto put16 = [&](size_t o, uint16_t v) { b[o] = v & 0xFF, b[o + 1] = v >> 8; };
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xFF;
  };
  // The reserved blocks, the mount count and the mount limit below are fixed here, and the ext
  // test expects exactly these numbers back. Change them in both places.
  put32(8, 1234);
  put16(52, 7);
  put16(54, 0xFFFF);  // -1: no check by count
  put16(56, magic);
  put16(58, state);
  put16(60, errors);
  // The three feature words decide between ext2, ext3 and ext4. In the cases below, going from
  // 0x38 to 0x3C in this word adds bit 0x4, the journal, and turns ext2 into ext3.
  put32(92, compat);
  put32(96, incompat);
  put32(100, rocompat);
  return b;
}

// Takes its buffer by value, so the caller's block stays whole. Cut to 90 bytes, an ext superblock
// still holds its magic at 56 but ends before the feature words at 92, so the probe has to refuse
// it for its length.
std::vector<uint8_t> shortened(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

// Builds a reiserfs superblock with the state at offset 50 and the magic at 52. mlen is given
// explicitly because the magic's terminating zero belongs to the match: "ReIsErFs" passes 9, not
// 8. A strlen would drop that byte.
std::vector<uint8_t> reiser_super(const char* magic, size_t mlen, uint16_t state) {
  std::vector<uint8_t> b(204, 0);
  b[50] = state & 0xFF;
  b[51] = state >> 8;
  std::memcpy(b.data() + 52, magic, mlen);
  return b;
}

// Runs hand-made superblocks through probe_ext_super. One extents or metadata_csum bit is enough
// for ext4, with or without a journal. Unknown state or error codes (9 and 7) don't fail the
// probe; they come back as empty texts.
TEST(VolumeSuper, ExtTypesStateAndErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sb;
    bool ok;
    const char* type;
    const char* state;
    const char* errors;
  } cases[] = {
      {"ext2", ext_super(0xEF53, 0x38, 0x2, 0x3), true, "ext2", "clean", "continue"},
      {"early ext2 magic", ext_super(0xEF51, 0, 0, 0, 0, 2), true, "ext2", "not clean", "remount-ro"},
      {"ext3: journal", ext_super(0xEF53, 0x3C, 0x2, 0x3, 1, 3), true, "ext3", "clean", "panic"},
      {"ext4: extents", ext_super(0xEF53, 0x3C, 0x2 | 0x40 | 0x200, 0x3), true, "ext4", "clean", "continue"},
      {"ext4: metadata_csum alone", ext_super(0xEF53, 0x3C, 0x2, 0x3 | 0x400), true, "ext4", "clean", "continue"},
      {"ext4 without journal", ext_super(0xEF53, 0x38, 0x40, 0x3), true, "ext4", "clean", "continue"},
      {"bad state and errors", ext_super(0xEF53, 0, 0, 0, 9, 7), true, "ext2", "", ""},
      {"no magic", ext_super(0x1234, 0, 0, 0), false, "", "", ""},
      {"short", shortened(ext_super(0xEF53, 0, 0, 0), 90), false, "", "", ""},
  };
  for (const Case& c : cases) {
    SuperInfo s;
    ASSERT_EQ(probe_ext_super(c.sb, s), c.ok) << c.what;
    // What a refused probe leaves in s is not part of the contract tested here, so the fields are
    // compared for accepted blocks only.
    if (!c.ok) continue;
    EXPECT_EQ(s.type, c.type) << c.what;
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.errors, c.errors) << c.what;
    EXPECT_EQ(s.reserved, 1234u);
    EXPECT_EQ(s.mountCount, 7u);
    // The stored 0xFFFF must be read as a signed 16-bit number. Read as unsigned it would be
    // 65535, a real limit instead of "no check by count".
    EXPECT_EQ(s.maxMountCount, -1);
  }
}

// Both magics must match including their final zero, so "ReIsErFsX" is refused though its first
// eight letters fit. State 5 is unknown and gives an empty text, and a block of 55 bytes ends
// inside the magic.
TEST(VolumeSuper, Reiserfs) {
  struct Case {
    std::vector<uint8_t> sb;
    bool ok;
    const char* state;
  } cases[] = {
      {reiser_super("ReIsErFs\0", 9, 1), true, "clean"},
      {reiser_super("ReIsEr2Fs\0", 10, 2), true, "not clean"},
      {reiser_super("ReIsEr2Fs\0", 10, 5), true, ""},
      {reiser_super("ReIsErFsX", 9, 1), false, ""},   // no terminating zero
      {reiser_super("ReIsEr3Fs\0", 10, 1), false, ""},
      {std::vector<uint8_t>(55, 0), false, ""},
  };
  for (const Case& c : cases) {
    SuperInfo s;
    ASSERT_EQ(probe_reiser_super(c.sb, s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.type, "reiserfs");
      EXPECT_EQ(s.state, c.state);
    }
  }
}

// A line counts as an entry only with six fields, numeric last ones and a supported type: five
// fields, an "x" as the last field, xfs and proc are all refused. Leading blanks and tabs between
// fields are accepted.
TEST(VolumeTables, MountLines) {
  // The directory comes to 305 characters, so a parser with a 256-byte field buffer would cut it
  // and fail the comparison.
  std::string longDir = "/mnt/" + std::string(300, 'd');
  struct Case {
    std::string line;
    bool ok;
    const char* dev;
    std::string dir;
    const char* opts;
  } cases[] = {
      {"/dev/loop1 /mnt/a ext4 rw,relatime 0 0", true, "/dev/loop1", "/mnt/a", "rw,relatime"},
      {"  /dev/sda1\t/ ext3 defaults 1 2", true, "/dev/sda1", "/", "defaults"},
      {"/dev/loop2 /mnt/with\\040space reiserfs ro 0 0", true, "/dev/loop2", "/mnt/with space", "ro"},
      {"/dev/loop3 " + longDir + " ext2 rw 0 0", true, "/dev/loop3", longDir, "rw"},
      {"#/dev/sda1 / ext3 defaults 1 2", false, "", "", ""},
      {"/dev/sda1 / ext3 defaults 1", false, "", "", ""},
      {"/dev/sda1 / ext3 defaults 1 x", false, "", "", ""},
      {"/dev/sda1 / xfs defaults 0 0", false, "", "", ""},
      {"proc /proc proc rw 0 0", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    MountLine l;
    ASSERT_EQ(parse_mount_line(c.line, l), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(l.dev, c.dev);
    EXPECT_EQ(l.dir, c.dir);
    EXPECT_EQ(l.opts, c.opts);
  }
  // A long line is one line: its tail is not read as another entry.
  std::string text = "/dev/loop3 " + longDir + " ext2 rw 0 0 /dev/loop9 /x ext2 rw 0 0\n/dev/loop4 /y ext3 rw 0 0";
  // The first line carries twelve fields, the second has no newline at its end. Two lines must
  // come out, and parsing the first must yield loop3, not the loop9 of its tail.
  auto lines = text_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  MountLine l;
  EXPECT_TRUE(parse_mount_line(lines[0], l));
  EXPECT_EQ(l.dev, "/dev/loop3");
  // An escape needs three octal digits: \011 becomes a tab and \134 a backslash, while the lone \0
  // at the end stays as written.
  EXPECT_EQ(decode_octal("a\\011b\\134c\\0"), "a\tb\\c\\0");
}

// Options match as whole items between commas. A substring search would find "dev" in "nodev",
// "suid" in "nosuid" and "ro" in "errors=remount-ro", and so report the opposite of the real
// setting.
TEST(VolumeTables, WholeOptions) {
  struct Case {
    const char* opts;
    const char* opt;
    bool has;
  } cases[] = {
      {"defaults,ro", "ro", true},  {"defaults,ro", "rw", false}, {"defaults,ro", "default", false},
      {"rw,nodev", "dev", false},   {"rw,nodev", "nodev", true},  {"errors=remount-ro", "ro", false},
      {"nosuid", "suid", false},    {"", "rw", false},            {"rw", "rw", true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_option(c.opts, c.opt), c.has) << c.opts << " / " << c.opt;
}

// The two header lines and the whole disk hda are passed over, hda1 and the nvme partition are
// kept. Names with a slash are dropped, since "/dev/" plus "../../etc/x1" would lead out of the
// device directory. A block count that isn't a number, or has 200 digits and fits no integer type,
// drops its line too.
TEST(VolumeTables, PartitionList) {
  std::string text =
      "major minor  #blocks  name\n\n"
      "   3        0   1000 hda\n"
      "   3        1    500 hda1\n"
      "   3        2    500 hda2\n"
      "   7       10   8192 loop10\n"
      "   7        1   8192 ../../etc/x1\n"
      "   7        2   8192 /abs2\n"
      " 259        3   8192 nvme0n1p3\n"
      "   8        1   x500 sdb1\n"
      "   8        1 " + std::string(200, '9') + " sdc1\n";
  std::vector<std::string> want = {"/dev/hda1", "/dev/hda2", "/dev/loop10", "/dev/nvme0n1p3"};
  EXPECT_EQ(partition_devices(text), want);
}

// The lists overlap from p10 to p449. added holds indexes into parts, removed holds indexes into
// rows, and rowOf maps a part's index to its row.
TEST(VolumeTables, CompareHasNoCut) {
  std::vector<std::string> parts, rows;
  for (int i = 0; i < 450; ++i) parts.push_back("/dev/p" + std::to_string(i));
  for (int i = 10; i < 460; ++i) rows.push_back("/dev/p" + std::to_string(i));
  auto eq = [](const std::string& a, const std::string& b) { return a == b; };
  CompareResult r = compare_lists(parts, rows, eq);
  ASSERT_EQ(r.added.size(), 10u);  // p0..p9: rows past the 400th are matched too
  EXPECT_EQ(r.added.front(), 0u);
  ASSERT_EQ(r.removed.size(), 10u);  // p450..p459
  EXPECT_EQ(rows[r.removed.front()], "/dev/p450");
  // p449 is part 449 but row 439, because rows starts at p10.
  EXPECT_EQ(r.rowOf[449], 439);
}

// Used percent is measured against used plus available, not against the total: 1000 blocks with
// 250 free are 750 used, and 750 / (750 + 200) is 78.9, reported as 79. Zero totals give 0 instead
// of a division by zero, and free counts above the total give 0 used instead of wrapping round. In
// the "huge" case the size in bytes would be 2^64, which overflows 64 bits, so KiB must be reached
// without forming that product.
TEST(VolumeSpace, Figures) {
  struct Case {
    const char* what;
    SpaceStat s;
    uint64_t size;
    int32_t used, inode;
  } cases[] = {
      {"1000 blocks, 250 free, 200 available", {4096, 1000, 250, 200, 100, 21}, 4000, 79, 79},
      {"no inodes", {4096, 1000, 250, 200, 0, 0}, 4000, 79, 0},
      {"512-byte blocks", {512, 1000, 1000, 1000, 10, 10}, 500, 0, 0},
      {"nothing used nor available", {1024, 0, 0, 0, 10, 5}, 0, 0, 50},
      {"full", {1024, 10, 0, 0, 10, 0}, 10, 100, 100},
      {"free above total", {1024, 10, 20, 20, 10, 20}, 10, 0, 0},
      {"huge", {65536, 1ull << 48, 0, 0, 1, 0}, 1ull << 54, 100, 100},
  };
  for (const Case& c : cases) {
    SpaceFigures f = space_figures(c.s);
    EXPECT_EQ(f.sizeKiB, c.size) << c.what;
    EXPECT_EQ(f.pctUsed, c.used) << c.what;
    EXPECT_EQ(f.pctInode, c.inode) << c.what;
    EXPECT_EQ(f.blockSize, c.s.bsize) << c.what;
  }
}

// A private folder with the tables.
class Dir : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the tables one test writes are not seen by
  // the next. No table exists until a test puts it there.
  void SetUp() override {
    dir_ = folder_.make("volume_tests.", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir_.empty());
    p_.fstab = dir_ + "/fstab";
    p_.mtab = dir_ + "/mtab";
    p_.mounts = dir_ + "/mounts";
    p_.partitions = dir_ + "/partitions";
    // Lets the probes accept regular files as partitions; without it the image tests would get
    // kNotSupported.
    p_.allowRegular = true;
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is written out before the next call reads it.
  void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string get(const std::string& path) {
    std::string s;
    read_table(path, s);
    return s;
  }
  vn_test::RunRoot folder_;
  std::string dir_;
  Paths p_;
};

// loop1 is a prefix of loop10, so this fails if devices are compared by prefix. Both loop1 lines
// must go, while the comment and the loop10 line stay in their order.
TEST_F(Dir, MtabRemovesOnlyItsDeviceAndKeepsTheFileMode) {
  const std::string lines =
      "/dev/loop1 /mnt/a ext4 rw 0 0\n# kept\n/dev/loop10 /mnt/b ext4 rw 0 0\n/dev/loop1 /mnt/c ext4 ro 0 0\n";
  put(p_.mtab, lines);
  chmod(p_.mtab.c_str(), 0640);
  struct stat before, after;
  stat(p_.mtab.c_str(), &before);
  ASSERT_EQ(remove_from_mtab(p_, "/dev/loop1"), 0);
  EXPECT_EQ(get(p_.mtab), "# kept\n/dev/loop10 /mnt/b ext4 rw 0 0\n");
  stat(p_.mtab.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by a rename, not rewritten in place
  // No temporary file with "mtab." in its name may be left in the folder after the rename.
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename().string().find("mtab."), std::string::npos);

  // The new entry is copied from the kernel's table with its \040 still escaped; decoded, the
  // blank would split the directory into two fields. A device that table doesn't list, such as
  // loop7, gives ESRCH.
  put(p_.mounts, "/dev/loop10 /mnt/b ext4 rw 0 0\n/dev/loop1 /mnt/x\\040y ext4 rw,relatime 0 0\n");
  ASSERT_EQ(write_to_mtab(p_, "/dev/loop1"), 0);
  EXPECT_EQ(get(p_.mtab), "# kept\n/dev/loop10 /mnt/b ext4 rw 0 0\n/dev/loop1 /mnt/x\\040y ext4 rw,relatime 0 0\n");
  EXPECT_EQ(write_to_mtab(p_, "/dev/loop7"), ESRCH);
}

// Another writer holds "/etc/mtab" itself locked and replaces it before letting go: the removal
// waits for that lock (a lock on a file of its own would not), then edits the new file.
TEST_F(Dir, MtabRemovalWaitsForTheWritersLockAndEditsTheNewFile) {
  put(p_.mtab, "/dev/loop1 /mnt/a ext4 rw 0 0\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The rival writer has to be another process: fcntl record locks belong to a process, and one
  // held by the test itself would never make it wait.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(p_.mtab.c_str(), O_RDWR);
    // Start and length stay zero, which with SEEK_SET locks the whole file, however long it grows.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    std::string next = p_.mtab + ".other";
    FILE* f = fopen(next.c_str(), "w");
    // The loop2 line exists only in the replacement. An editor that kept working on the file it
    // opened before the wait would lose it.
    fputs("/dev/loop1 /mnt/a ext4 rw 0 0\n/dev/loop2 /mnt/b ext4 rw 0 0\n", f);
    fclose(f);
    // The rename comes before the exit, so the new file is already in place when the lock is
    // released.
    rename(next.c_str(), p_.mtab.c_str());
    _exit(0);  // the lock goes with the process
  }
  char c;
  // Blocks until the child reports that it holds the lock. Without this the removal could run
  // first and the test would prove nothing.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(remove_from_mtab(p_, "/dev/loop1"), 0);
  // The child holds the lock for 300 ms after its byte; the 50 ms of slack cover the time until
  // the clock is started here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(p_.mtab), "/dev/loop2 /mnt/b ext4 rw 0 0\n");
  close(ready[0]);
  close(ready[1]);
}

// Where mtab is a link to the kernel's table, a rename would replace the link by a plain file that
// then goes stale. Both edits must therefore refuse with ELOOP and touch neither link nor target.
TEST_F(Dir, SymlinkedMtabStaysASymlink) {
  const std::string kernel = "/dev/loop1 /mnt/a ext4 rw 0 0\n";
  put(p_.mounts, kernel);
  ASSERT_EQ(symlink(p_.mounts.c_str(), p_.mtab.c_str()), 0);
  EXPECT_EQ(remove_from_mtab(p_, "/dev/loop1"), ELOOP);
  EXPECT_EQ(write_to_mtab(p_, "/dev/loop1"), ELOOP);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(p_.mtab.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get(p_.mounts), kernel);
}

// Drives the online and offline sequences with fake system calls, so nothing is really mounted.
// announce records the states in order: 5 opens an online, 6 an offline, and the last one is what
// the probe finds afterwards, not what the call's result suggests. A busy mount with the probe
// online thus ends in 1 though EBUSY is returned. A busy unmount passes through 4 first, and
// unmounting what is not mounted counts as success.
TEST_F(Dir, MountSequences) {
  std::vector<int> seen;
  auto announce = [&](int s) { seen.push_back(s); };
  int mountRc = 0, umountRc = 0, probed = kOpOnline;
  MountCalls sys;
  // The fakes capture by reference, so setting mountRc, umountRc and probed in the loop changes
  // their answers without rebuilding sys.
  sys.mount = [&](const std::string&, const std::string&, const std::string&) { return mountRc; };
  sys.umount = [&](const std::string&) { return umountRc; };
  sys.probedState = [&] { return probed; };
  put(p_.mounts, "");
  struct Case {
    const char* what;
    bool online;
    int rc, probed, want;
    std::vector<int> states;
  } cases[] = {
      {"online", true, 0, kOpOnline, 0, {5, 1}},
      {"online refused", true, EINVAL, kOpOffline, EINVAL, {5, 2}},
      {"online busy elsewhere", true, EBUSY, kOpOnline, EBUSY, {5, 1}},
      {"offline", false, 0, kOpOffline, 0, {6, 2}},
      {"offline busy", false, EBUSY, kOpOnline, EBUSY, {6, 4, 1}},
      {"offline of what is not mounted", false, EINVAL, kOpOffline, 0, {6, 2}},
  };
  for (const Case& c : cases) {
    seen.clear();
    mountRc = umountRc = c.rc;
    probed = c.probed;
    int rc = c.online ? run_online(p_, "/dev/loop1", "/mnt/a", "ext4", sys, announce)
                      : run_offline(p_, "/dev/loop1", "/mnt/a", sys, announce);
    EXPECT_EQ(rc, c.want) << c.what;
    EXPECT_EQ(seen, c.states) << c.what;
  }
  // Already mounted where it belongs: no second mount.
  put(p_.mounts, "/dev/loop1 " + dir_ + " ext4 rw 0 0\n");
  seen.clear();
  // The fake mount would now fail, so a result of 0 shows that run_online found the entry in the
  // mounts table and relied on it. The states are announced all the same.
  mountRc = EBUSY;
  probed = kOpOnline;
  EXPECT_EQ(run_online(p_, "/dev/loop1", dir_, "ext4", sys, announce), 0);
  EXPECT_EQ(seen, (std::vector<int>{5, 1}));

  struct Err {
    int e;
    bool unmount, has;
    uint32_t id;
    int msg;
  } errs[] = {{ENOENT, false, true, 0x130, 18}, {EBUSY, true, true, 0x131, 19}, {ENOTDIR, false, true, 0x132, 20},
              {EINVAL, true, true, 0x133, 21},  {EROFS, false, true, 0x134, 22}, {EROFS, true, false, 0, 0},
              {EPERM, false, false, 0, 0}};
  // The same errno can differ by direction: EROFS has a message for a mount but none for an
  // unmount. Where there is none, id and msg are not checked.
  for (const Err& e : errs) {
    uint32_t id = 0;
    int msg = 0;
    ASSERT_EQ(mount_error(e.e, e.unmount, id, msg), e.has) << e.e;
    if (e.has) {
      EXPECT_EQ(id, e.id);
      EXPECT_EQ(msg, e.msg);
    }
  }
}

bool have(const char* tool) {
  std::string c = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(c.c_str()) == 0;
}

// Returns the command's standard output. A command that cannot be started gives an empty string
// and the exit status is dropped, so callers see a failure only as missing text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// dumpe2fs -h's "Name:   value" lines.
std::map<std::string, std::string> dumpe2fs(const std::string& img) {
  std::map<std::string, std::string> m;
  // dumpe2fs prints its version banner on standard error, which is discarded here.
  std::istringstream in(run("dumpe2fs -h " + img + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first colon, so a value may contain colons itself. "Mount count:   0" becomes
    // key "Mount count" with value "0"; a line without a colon is skipped.
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    size_t v = line.find_first_not_of(' ', c + 1);
    m[line.substr(0, c)] = v == std::string::npos ? "" : line.substr(v);
  }
  return m;
}

// Compares the probes with what e2fsprogs itself reports for real file systems, then checks how
// the two tables are merged into the attributes.
TEST_F(Dir, ImagesAsPartitions) {
  if (!have("mke2fs") || !have("mkswap") || !have("dumpe2fs")) GTEST_SKIP() << "mke2fs, mkswap or dumpe2fs missing";
  for (const char* t : {"ext2", "ext3", "ext4"}) {
    std::string img = dir_ + "/" + t + ".img";
    ASSERT_EQ(system(("truncate -s 8M " + img + " && mke2fs -q -F -t " + t + " " + img).c_str()), 0);
    ASSERT_EQ(is_supported(p_, img), kProbeOk) << t;
    FsAttrs a;
    ASSERT_EQ(find_attrs(p_, img, img, a), kProbeOk) << t;
    auto d = dumpe2fs(img);
    EXPECT_EQ(a.type, t);
    EXPECT_EQ(a.state, d["Filesystem state"]) << t;
    // dumpe2fs writes this value with a capital, the probe in lower case, so it is mapped before
    // comparing.
    EXPECT_EQ(a.errors, d["Errors behavior"] == "Continue" ? "continue" : d["Errors behavior"]) << t;
    EXPECT_EQ(std::to_string(a.reserved), d["Reserved block count"]) << t;
    EXPECT_EQ(std::to_string(a.mountCount), d["Mount count"]) << t;
    EXPECT_EQ(std::to_string(a.maxMountCount), d["Maximum mount count"]) << t;
    EXPECT_TRUE(a.mountPoint.empty() && a.mountDir.empty() && !a.mounted) << t;  // in no table
    EXPECT_EQ(a.dump, 0);
    EXPECT_EQ(a.pass, 0);
  }
  std::string swap = dir_ + "/swap.img";
  ASSERT_EQ(system(("truncate -s 8M " + swap + " && mkswap " + swap + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(is_supported(p_, swap), kNotSupported);
  // Without the seam an image file is no partition.
  Paths strict = p_;
  strict.allowRegular = false;
  // The same image was accepted above with the seam on, so the refusal can come only from
  // allowRegular.
  EXPECT_EQ(is_supported(strict, dir_ + "/ext4.img"), kNotSupported);

  // In the file-system table with "defaults", mounted read-only: the mount's "ro" wins.
  std::string img = dir_ + "/ext4.img", mnt = dir_ + "/mnt";
  fs::create_directory(mnt);
  // The two tables name different directories on purpose: mountPoint must come from this one
  // ("/data") and mountDir from the mounts table.
  put(p_.fstab, "# table\n" + img + " /data ext4 defaults 1 2\n");
  put(p_.mounts, img + " " + mnt + " ext4 ro,nosuid,relatime 0 0\n");
  FsAttrs a;
  ASSERT_EQ(find_attrs(p_, img, img, a), kProbeOk);
  EXPECT_EQ(a.mountPoint, "/data");
  EXPECT_EQ(a.mountDir, mnt);
  EXPECT_EQ(a.dump, 1);
  EXPECT_EQ(a.pass, 2);
  EXPECT_EQ(a.perms, "ro");
  EXPECT_EQ(a.noSuid, "nosuid");
  // Neither table names nodev, so the positive form is reported rather than an empty text.
  EXPECT_EQ(a.noDev, "dev");
  EXPECT_EQ(a.opState, kOpOnline);  // the statistics of the (stand-in) directory
  put(p_.mounts, img + " " + mnt + " ext4 rw,relatime 0 0\n");
  // The struct from the previous call is reused, so this also checks that the old "ro" and
  // "nosuid" are overwritten.
  ASSERT_EQ(find_attrs(p_, img, img, a), kProbeOk);
  EXPECT_EQ(a.perms, "rw");
  EXPECT_EQ(a.noSuid, "suid");
}

TEST_F(Dir, ReiserfsImage) {
  std::string img = dir_ + "/reiser.img";
  std::vector<uint8_t> sb = reiser_super("ReIsEr2Fs\0", 10, 1);
  {
    std::ofstream f(img, std::ios::binary);
    // Seeking past the start leaves a gap that reads as zeros, so no ext magic is found and the
    // reiserfs probe has to recognise the image.
    f.seekp(kReiserSuperOffset);
    f.write(reinterpret_cast<const char*>(sb.data()), std::streamsize(sb.size()));
    // One byte at offset 1048575 makes the image exactly 1 MiB long. The inner block closes the
    // stream, so the file is complete before it is probed.
    f.seekp((1 << 20) - 1);
    f.put(0);
  }
  FsAttrs a;
  ASSERT_EQ(is_supported(p_, img), kProbeOk);
  ASSERT_EQ(find_attrs(p_, img, img, a), kProbeOk);
  EXPECT_EQ(a.type, "reiserfs");
  EXPECT_EQ(a.state, "clean");
  EXPECT_FALSE(a.ext);
  // Too short for either superblock: not supported, nothing read past the end.
  std::string tiny = dir_ + "/tiny.img";
  put(tiny, "x");
  EXPECT_EQ(is_supported(p_, tiny), kNotSupported);
  EXPECT_EQ(find_attrs(p_, tiny, tiny, a), kNotSupported);
}

}  // namespace
