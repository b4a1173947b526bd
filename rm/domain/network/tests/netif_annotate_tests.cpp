// Annotation: the interface-data file's lines and who may have written the file, the
// InfiniBand ports of a verbs library built by the test, the multiplexer replies (through the
// read seam, over device files planted in the run root), the table's limits and the one pass
// at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

// Checks the annotation sources first as pure decoders over bytes in memory, then as whole passes
// over files planted in a temporary run root. The fixture swaps the process-wide seams for its own
// reply table and trace list, and puts them back afterwards. A pass takes the lock, fills the
// record table, annotates the named interfaces and ends by freeing the table, so the tests look at
// a copy taken before that. What was annotated, which records were held and how often a line was
// traced together show which source was read and when.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(IfDataLines, CommentsBlanksFieldsAndStars) {
  // Longer than the parser takes in one read, so this one line of text counts as two: 11 lines of
  // text give r.lines == 12, and the lines after it are numbered one higher.
  const std::string longWord(1500, 'x');
  const std::string text =
      "# interfaces of this node\n"          // 1
      "   \t  \n"                             // 2
      "\n"                                    // 3
      "eth1 * * 0 * 0 0 0\n"                  // 4
      "eth2 mlx4_0 /dev/x 32 02:00:5e 7 4294967297 2 # the switch port\n"  // 5
      "eth3 a b 1 c 2 3\n"                    // 6: seven fields
      "eth4 a b * c 2 3 4\n"                  // 7: a star in a number
      "\t  eth5 dev5 * -3 * 4294967295 18446744073709551615 1\n"  // 8
      "    # only a comment\n"                // 9
      + longWord + "\n"                       // 10 and 11: read as two lines
      "eth6 d p 1 h 1 1 1";                   // 12: no newline at the end
  const IfDataResult r = parseIfData(bytesOf(text));
  EXPECT_EQ(r.lines, 12);
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_STREQ(r.records[0].ifName, "eth1");
  EXPECT_STREQ(r.records[0].devName, "*");  // emptied when the record is added
  EXPECT_EQ(r.records[0].networkId64, 0u);
  const ExtIfInfo& e2 = r.records[1];
  EXPECT_STREQ(e2.devName, "mlx4_0");
  EXPECT_STREQ(e2.devPathName, "/dev/x");
  EXPECT_EQ(e2.devSubType, 32);
  EXPECT_STREQ(e2.hwAddr, "02:00:5e");
  EXPECT_EQ(e2.localId, 7u);
  // 4294967297 is 2^32 + 1; a parse through 32 bits would leave 1.
  EXPECT_EQ(e2.networkId64, 4294967297ull);
  EXPECT_EQ(e2.portId, 2u);
  EXPECT_STREQ(r.records[2].ifName, "eth5");
  EXPECT_EQ(r.records[2].devSubType, -3);
  // The largest 32-bit and 64-bit unsigned values must come through without being clamped or
  // turned negative.
  EXPECT_EQ(r.records[2].localId, 4294967295u);
  EXPECT_EQ(r.records[2].networkId64, 18446744073709551615ull);
  EXPECT_STREQ(r.records[3].ifName, "eth6");
  ASSERT_EQ(r.errors.size(), 4u);
  // The message quotes the line with its own newline and then adds one more, hence the two at the
  // end.
  EXPECT_EQ(r.errors[0], "Could not parse field portId in line 6:\neth3 a b 1 c 2 3\n\n");
  // A star stands for "no value" in the text fields only; in a number it is a parse error and the
  // record is dropped.
  EXPECT_EQ(r.errors[1], "Could not parse field devType in line 7:\neth4 a b * c 2 3 4\n\n");
  // Both parts of the long word get past the text fields, since a word too long for one runs on
  // into the next, and fail at the first number.
  EXPECT_NE(r.errors[2].find("field devType in line 10:"), std::string::npos);
  EXPECT_NE(r.errors[3].find("field devType in line 11:"), std::string::npos);
}

TEST(IfDataLines, LongWordsStopAtTheirFields) {
  // A word longer than its field runs on into the next field, as the scanner reads it.
  const std::string name(40, 'n');
  const IfDataResult r = parseIfData(bytesOf(name + " p 1 h 1 1 1\n"));
  ASSERT_EQ(r.records.size(), 1u);
  // Of the 40 letters 31 go to ifName, leaving room for the terminator, and the other 9 become
  // devName. That is why seven words on the line are enough for eight fields.
  EXPECT_EQ(std::string(r.records[0].ifName), name.substr(0, 31));
  EXPECT_EQ(std::string(r.records[0].devName), name.substr(31));
}

// A multiplexer reply as the device writes it: kind, count, a word, then 36-byte entries.
struct KmuxReply {
  // 12 bytes of header and four entries of 36 make 156, the full size whatever the count says.
  uint8_t b[156] = {};
  // Copies in the machine's own byte order; memcpy avoids any demand on the alignment of b + off.
  void u32(size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }
  KmuxReply(uint32_t kind, uint32_t count) {
    u32(0, kind);
    u32(4, count);
    u32(8, 0xdeadbeef);
    // All four entries are filled even for a smaller count, so a decoder that ignored the count
    // would return visible extra records.
    for (uint32_t i = 0; i < 4; ++i) {
      const size_t e = 12 + 36 * i;
      std::snprintf(reinterpret_cast<char*>(b + e), 16, "sn%u", i);
      u32(e + 16, 0x1000 + i);  // network id
      u32(e + 20, i + 1);       // port id
      u32(e + 24, 0xffffffff);
      const uint8_t mac[6] = {0x02, 0x00, 0x0a, 0x0b, 0x0c, uint8_t(i)};
      std::memcpy(b + e + 28, mac, 6);
    }
  }
};

TEST(KmuxReplies, EntriesUpToFour) {
  const struct {
    uint32_t kind, count;
    int32_t subType;
    size_t records;
  } cases[] = {{1, 2, 9315, 2}, {0, 4, 9314, 4}, {1, 9, 9315, 4}, {7, 1, 0, 1}, {0, 0, 9314, 0}};
  for (const auto& c : cases) {
    KmuxReply r(c.kind, c.count);
    std::vector<ExtIfInfo> out;
    ASSERT_TRUE(decodeKmuxReply(r.b, "/dev/hpce0", out));
    ASSERT_EQ(out.size(), c.records) << c.count;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(std::string(out[i].ifName), "sn" + std::to_string(i));
      EXPECT_STREQ(out[i].devPathName, "/dev/hpce0");
      EXPECT_STREQ(out[i].devName, "");
      EXPECT_EQ(out[i].devSubType, c.subType);
      EXPECT_EQ(out[i].networkId64, 0x1000u + i);
      EXPECT_EQ(out[i].portId, i + 1);
      EXPECT_EQ(out[i].localId, 0u);
      // The address is written as hex digits without separators: entry 3 gives 02000a0b0c03.
      EXPECT_EQ(std::string(out[i].hwAddr), "02000a0b0c0" + std::to_string(i));
    }
  }
  // A name that fills its 16 bytes is cut there; a short reply is refused.
  KmuxReply full(0, 1);
  // Leaves no terminator in the name field. The network id follows directly, so a decoder that
  // looked for a terminator would read on into it.
  std::memset(full.b + 12, 'z', 16);
  std::vector<ExtIfInfo> out;
  ASSERT_TRUE(decodeKmuxReply(full.b, "/dev/kmux", out));
  EXPECT_EQ(std::string(out[0].ifName), std::string(16, 'z'));
  out.clear();
  // One byte short of the 156; the refusal must also leave the output list untouched.
  EXPECT_FALSE(decodeKmuxReply(std::span<const uint8_t>(full.b, 155), "/dev/kmux", out));
  EXPECT_TRUE(out.empty());
}

// ---- Passes in a run root ------------------------------------------------------------------

class Annotate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("netifann.").empty());
    // Drops state kept from an earlier test, so that the first pass of each test does the set-up
    // again.
    annotateResetForTest();
    annotateSeams().verbsSoname.clear();  // nothing but the planted library
    annotateSeams().ifDataOwner = 0;
    // Captures the fixture, so TearDown has to replace it before the fixture is destroyed.
    annotateSeams().kmuxIoctl = [this](int fd, unsigned long req, void* reply) { return kmux(fd, req, reply); };
    debugSink = &trace_;
  }
  // The sink and the ioctl seam are process-wide and point into this fixture; left in place they
  // would dangle once the test object is gone.
  void TearDown() override {
    debugSink = nullptr;
    annotateResetForTest();
    annotateSeams().kmuxIoctl = [](int fd, unsigned long req, void* reply) { return ioctl(fd, req, reply); };
    annotateSeams().verbsSoname = "libibverbs.so.1";
  }
  // Stands in for the device's ioctl. It finds out which planted file fd refers to through
  // /proc/self/fd, cuts off the run root and looks up the rest, such as /dev/hpce0, in replies_. A
  // device without a reply fails with -1.
  int kmux(int fd, unsigned long req, void* reply) {
    EXPECT_EQ(req, kKmuxReadRequest);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const std::string path = fs::read_symlink(link).string();
    // The kernel reports a path with its links resolved, so root_.path() must be in that form too
    // for the cut to fall in the right place.
    const std::string dev = path.substr(root_.path().size());
    auto it = replies_.find(dev);
    if (it == replies_.end()) return -1;
    std::memcpy(reply, it->second.b, sizeof it->second.b);
    return 0;
  }
  // Takes the path as the code under test knows it, beginning with a slash, which is dropped
  // before joining it to the run root. The chmod comes after the write so that the umask has no
  // say in the final mode.
  void plant(const std::string& fixed, const std::string& text, mode_t mode = 0644) {
    const std::string p = root_ / fixed.substr(1);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  void plantVerbs(const std::string& fixed) {
    const std::string p = root_ / fixed.substr(1);
    fs::create_directories(fs::path(p).parent_path());
    fs::copy_file(NETIF_FAKE_VERBS, p, fs::copy_options::overwrite_existing);
  }
  // One pass over the named interfaces: what each got, and whether a source annotated it.
  struct Annotated {
    NetIfList rec;
    int rc;
  };
  // Holds the lock from annotateInit to annotateTerm, as the record table is shared by the
  // process. An empty list of names still runs a full pass, which is enough to fill records_.
  std::map<std::string, Annotated> pass(const std::vector<std::string>& names) {
    std::map<std::string, Annotated> out;
    std::lock_guard<std::mutex> g(annotatePassMutex());
    annotateInit(1);
    for (const std::string& n : names) {
      NetIfList r;
      r.pName = n;
      const int rc = annotateInterface(&r);
      out[n] = {r, rc};
    }
    // Must come before annotateTerm, which frees the records.
    records_ = annotateRecordsForTest();
    annotateTerm(1);
    return out;
  }
  // Counts trace entries that contain the text; an entry with several matches counts once.
  int traced(const std::string& part) const {
    int n = 0;
    for (const std::string& t : trace_)
      if (t.find(part) != std::string::npos) ++n;
    return n;
  }
  vn_test::RunRoot root_;
  Notes trace_;
  std::map<std::string, KmuxReply> replies_;
  std::vector<ExtIfInfo> records_;
};

TEST_F(Annotate, FileValuesGoIntoTheInterface) {
  plant("/tmp/ifData.txt",
        "eth1 * * 0 * 0 0 0\n"
        "eth2 mlx4_0 /dev/x 32 02:00:5e 7 4294967297 2\n");
  auto a = pass({"eth1", "eth2", "eth9"});
  EXPECT_EQ(a["eth1"].rc, 1);  // annotated, with nothing to take over
  EXPECT_EQ(a["eth1"].rec.pDeviceName, "");
  EXPECT_EQ(a["eth1"].rec.pHardwareAddress, "");
  EXPECT_EQ(a["eth1"].rec.adapterType, 0u);
  const NetIfList& e2 = a["eth2"].rec;
  EXPECT_EQ(a["eth2"].rc, 1);
  EXPECT_EQ(e2.pDeviceName, "mlx4_0");
  EXPECT_EQ(e2.pDevicePathName, "/dev/x");
  EXPECT_EQ(e2.pHardwareAddress, "02:00:5e");
  EXPECT_EQ(e2.adapterType, 32u);
  EXPECT_EQ(isHPCIF(e2.adapterType), 1);
  EXPECT_EQ(e2.adapterLID, 7);
  EXPECT_EQ(e2.adapterNetworkID64, 4294967297ull);
  // The 32-bit id keeps the low half of the 64-bit one: 4294967297 becomes 1.
  EXPECT_EQ(e2.adapterNetworkID, 1u);
  EXPECT_EQ(e2.adapterPortID, 2u);
  EXPECT_EQ(a["eth9"].rc, 0);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_STREQ(records_[0].devName, "");  // "*" stored empty
}

TEST_F(Annotate, OnlyARootFileThatOnlyRootMayWriteIsRead) {
  // The cases need files owned by uid 0 and a chown to another owner, which an ordinary user
  // cannot arrange.
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  const std::string line = "eth2 mlx4_0 /dev/x 32 02:00:5e 7 1 2\n";
  const std::string file = root_ / "tmp/ifData.txt";
  const struct {
    const char* what;
    std::function<void()> make;
    bool read;
  } cases[] = {
      {"root, 0644", [&] { plant("/tmp/ifData.txt", line); }, true},
      {"root, 0600", [&] { plant("/tmp/ifData.txt", line, 0600); }, true},
      {"another owner",
       [&] {
         plant("/tmp/ifData.txt", line);
         ASSERT_EQ(chown(file.c_str(), 1, 1), 0);
       },
       false},
      {"group may write", [&] { plant("/tmp/ifData.txt", line, 0664); }, false},
      {"others may write", [&] { plant("/tmp/ifData.txt", line, 0646); }, false},
      {"a link to a good file",
       [&] {
         // The target alone would pass the checks on owner and mode, so the refusal can only come
         // from the link.
         plant("/tmp/real.txt", line);
         fs::create_symlink(root_ / "tmp/real.txt", file);
       },
       false},
      {"a fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, false},
      {"a folder", [&] { fs::create_directories(file); }, false},
  };
  for (const auto& c : cases) {
    // A leftover link, fifo or folder of the last case would get in the way: the next plant would
    // write through the link, block on the fifo or fail on the folder.
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    c.make();
    // Makes each case start with a set-up pass, which the count of three lines below relies on:
    // set-up, a and b.
    annotateResetForTest();
    trace_.clear();
    auto a = pass({"eth2"});
    auto b = pass({"eth2"});
    EXPECT_EQ(a["eth2"].rc, c.read ? 1 : 0) << c.what;
    EXPECT_EQ(a["eth2"].rec.pDeviceName, c.read ? "mlx4_0" : "") << c.what;
    // One line a pass (the set-up pass reads the file too).
    EXPECT_EQ(traced("ifData.txt ignored"), c.read ? 0 : 3) << c.what;
  }
  // No file at all: nothing and no line.
  fs::remove_all(root_ / "tmp");
  // The trace is cleared so that lines of the last case are not counted here.
  trace_.clear();
  EXPECT_EQ(pass({"eth2"})["eth2"].rc, 0);
  EXPECT_EQ(traced("ignored"), 0);
}

TEST_F(Annotate, VerbsPortsAfterTheFilesRecords) {
  plantVerbs("/usr/lib/libibverbs.so");
  // Gives the file a name that the library's first port will also get, to show which of the two
  // records wins.
  plant("/tmp/ifData.txt", "ib0 fromfile * 0 * 0 0 0\n");
  auto a = pass({"ib0", "ib1", "ib2", "ib3", "ib4"});
  ASSERT_EQ(records_.size(), 5u);
  EXPECT_STREQ(records_[0].devName, "fromfile");
  EXPECT_EQ(a["ib0"].rec.pDeviceName, "fromfile");  // the file's record comes first
  EXPECT_EQ(a["ib0"].rec.adapterType, 0u);
  EXPECT_EQ(a["ib4"].rc, 0);
  // Two devices of two ports: ib0 to ib3 in list order.
  for (int i = 0; i < 4; ++i) {
    const ExtIfInfo& r = records_[size_t(i) + 1];
    // i = 3 is the second device's second port: dev 1, port 2.
    const int dev = i / 2, port = i % 2 + 1;
    EXPECT_EQ(std::string(r.ifName), "ib" + std::to_string(i));
    EXPECT_EQ(std::string(r.devName), dev ? "fkdev_b" : "fkdev_a");
    EXPECT_STREQ(r.devPathName, "");
    EXPECT_EQ(r.devSubType, 32);
    // The LID sits in the low 16 bits and the LMC above it: i = 3 gives 0x112 | 2 << 16 = 0x20112.
    EXPECT_EQ(r.localId, uint32_t(0x100 + 16 * dev + port) | uint32_t(port) << 16);
    EXPECT_EQ(r.portId, uint32_t(port));
    char gid[33];
    // All 16 GID bytes in hex; i = 3 gives fe80000000000012020000fffe000102, 32 digits and the
    // terminator.
    std::snprintf(gid, sizeof gid, "fe800000000000%02x020000fffe00%02x%02x", dev << 4 | port, dev, port);
    EXPECT_STREQ(r.hwAddr, gid) << i;
    const uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, uint8_t(dev << 4 | port)};
    uint64_t id;
    // The network id is the GID's first eight bytes as they lie in memory, without a byte swap, so
    // the expected number is built by the same copy.
    std::memcpy(&id, prefix, 8);
    EXPECT_EQ(r.networkId64, id);
  }
  const NetIfList& ib3 = a["ib3"].rec;
  EXPECT_EQ(a["ib3"].rc, 1);
  EXPECT_EQ(ib3.pDeviceName, "fkdev_b");
  EXPECT_EQ(ib3.adapterType, 32u);
  EXPECT_EQ(ib3.adapterPortID, 2u);
  // Freed at the end of the pass, made again by the next: the numbers start at 0 again.
  pass({});
  ASSERT_EQ(records_.size(), 5u);
  EXPECT_STREQ(records_[1].ifName, "ib0");
}

TEST_F(Annotate, VerbsThroughTheLoadersName) {
  // Nothing is planted in the run root here, so the four records can only come through this name.
  annotateSeams().verbsSoname = NETIF_FAKE_VERBS;
  pass({});
  EXPECT_EQ(records_.size(), 4u);
}

TEST_F(Annotate, NoVerbsLibraryLeavesTheOtherSources) {
  plant("/tmp/ifData.txt", "eth2 mlx4_0 * 0 * 0 0 0\n");
  plant("/dev/kmux", "");
  replies_.emplace("/dev/kmux", KmuxReply(1, 2));
  auto a = pass({"eth2", "sn0", "sn1"});
  auto b = pass({"eth2"});
  EXPECT_EQ(a["eth2"].rec.pDeviceName, "mlx4_0");
  EXPECT_EQ(a["sn1"].rec.adapterType, 9315u);
  EXPECT_EQ(a["sn1"].rec.pDevicePathName, "/dev/kmux");
  // The failed load in the first pass must not stop later passes from using the file.
  EXPECT_EQ(b["eth2"].rc, 1);
  EXPECT_EQ(traced("dlerror:  "), 1);  // the set-up pass only
}

TEST_F(Annotate, MultiplexerDevicesInOrder) {
  plant("/dev/kmux", "");
  plant("/dev/hpce0", "");
  plant("/dev/hpce1", "");
  plant("/dev/hpce3", "");  // after the first gap: never opened
  replies_.emplace("/dev/kmux", KmuxReply(1, 2));
  replies_.emplace("/dev/hpce0", KmuxReply(0, 9));
  // This reply exists so that opening hpce3 by mistake would show up as a seventh record.
  replies_.emplace("/dev/hpce3", KmuxReply(0, 1));
  pass({});
  ASSERT_EQ(records_.size(), 6u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records_[i].devSubType, 9315);
    EXPECT_STREQ(records_[i].devPathName, "/dev/kmux");
  }
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(records_[i].devSubType, 9314);
    EXPECT_STREQ(records_[i].devPathName, "/dev/hpce0");
  }
  // Of the nine announced entries only the four in the reply are taken, which with the two of
  // /dev/kmux makes six records.
  EXPECT_EQ(traced("/dev/hpce0 announces 9 entries, 4 read"), 1);
  // The device file exists but has no reply, so its ioctl fails; that costs one trace line and
  // adds no record.
  EXPECT_EQ(traced("ioctl() for /dev/hpce1 failed."), 1);
}

TEST_F(Annotate, RecordsBeyondTheTableAreDroppedWithOneLineAPass) {
  std::string text;
  // Names f0 to f129: the 128 slots end at f127, and f128 and f129 are the two dropped.
  for (int i = 0; i < 130; ++i) text += "f" + std::to_string(i) + " * * 0 * 0 0 0\n";
  plant("/tmp/ifData.txt", text);
  auto a = pass({"f127", "f128"});
  EXPECT_EQ(records_.size(), 128u);
  EXPECT_EQ(a["f127"].rc, 1);
  EXPECT_EQ(a["f128"].rc, 0);
  EXPECT_EQ(traced("interface-data file: 2 records beyond the 128 slots dropped"), 2);  // set-up and pass

  // 33 multiplexers of 4 entries: the source keeps 128 of them.
  fs::remove(root_ / "tmp/ifData.txt");
  trace_.clear();
  // 33 replies of 4 entries make 132 records, 4 more than the slots. The data file is removed
  // first so that its records do not take slots as well.
  for (int n = 0; n < 33; ++n) {
    plant("/dev/hpce" + std::to_string(n), "");
    replies_.emplace("/dev/hpce" + std::to_string(n), KmuxReply(0, 4));
  }
  pass({});
  EXPECT_EQ(records_.size(), 128u);
  // Once only, as the set-up pass was done before the trace was cleared.
  EXPECT_EQ(traced("multiplexer: 4 records beyond the 128 slots dropped"), 1);
  pass({});
  EXPECT_EQ(records_.size(), 128u);  // all freed by the term, taken again
  EXPECT_EQ(traced("multiplexer: 4 records"), 2);
}

TEST_F(Annotate, OnePassAtATime) {
  // An enumeration waits while another pass holds the lock.
  std::atomic<bool> asked{false};
  netifIoctl = [&](int, unsigned long, void*) {
    asked = true;
    errno = EPERM;  // nothing of the machine's own interfaces is read
    return -1;
  };
  // Taken before the thread starts, so the enumeration cannot get in first.
  std::unique_lock<std::mutex> held(annotatePassMutex());
  std::thread t([] {
    NetIfList* l = nullptr;
    cu_error_t* e = nullptr;
    NetworkInterfaceRccp::getNetIfList(&l, &e);
    NetworkInterfaceRccp::freeNetIfList(l);
    if (e) cu_rel_error_1(e);
  });
  // Gives the thread time to reach the lock. A thread that starts late cannot make the next check
  // fail; only an ioctl made in spite of the lock can.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(asked.load());
  // Has to come before the join, or the thread would wait for the lock and this one for the
  // thread.
  held.unlock();
  t.join();
  EXPECT_TRUE(asked.load());
  // The replacement refers to the local variable asked, so the real call goes back in before the
  // function returns, and only after the thread has ended.
  netifIoctl = [](int fd, unsigned long req, void* arg) { return ioctl(fd, req, arg); };
}

}  // namespace
