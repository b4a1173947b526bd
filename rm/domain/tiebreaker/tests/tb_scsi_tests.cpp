// The SCSI back end on a fake target (scripted answers) and on the file-backed fake disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/root.h"
#include "vn/tb_scsi.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;
using namespace tbscsi;

namespace {

struct Answer {
  int ioErrno;  // SG_IO itself fails with this
  // masked is the SCSI status byte shifted right by one, so 0x0c stands for 0x18, RESERVATION
  // CONFLICT, and 1 for 0x02, CHECK CONDITION.
  int masked, key, asc, host, driver;
};
constexpr Answer kGood{0, 0, 0, 0, 0, 0};
constexpr Answer kConflict{0, 0x0c, 0, 0, 0, 0};
// Sense key 6 is UNIT ATTENTION. Code 0x29 reports a reset and is worth a retry; the 0x28 of
// kOtherUA has the same key but must not be retried, so the back end has to look at both bytes.
constexpr Answer kResetUA{0, 1, 6, 0x29, 0, 0};
constexpr Answer kOtherUA{0, 1, 6, 0x28, 0, 0};
constexpr Answer kHostError{0, 0, 0, 0, 7, 0};
constexpr Answer kDriverError{0, 0, 0, 0, 0, 8};
constexpr Answer kIoFails{EIO, 0, 0, 0, 0, 0};
constexpr Answer kBusy{0, 0x04, 0, 0, 0, 0};

// A target with scripted answers: each SG_IO takes the next one; the last one repeats.
class FakeTarget : public ScsiDevice {
 public:
  std::map<std::string, sg_scsi_id> nodes;
  std::map<std::string, int> openErrno;  // a node that fails to open
  // Never empty: sgIo() reads front() before it looks at the size, so a test that replaces the
  // script must leave at least one answer in it.
  std::deque<Answer> answers{kGood};
  std::deque<int> resets{0};
  std::vector<int> cmds, resetOps;
  std::vector<unsigned> pauses;
  std::map<int, std::string> open_;
  // Descriptors count up from 100 and are not reused, so a command on one already closed is caught
  // by the lookup in open_.
  int nextFd = 100, closes = 0;

  void addNode(int n, int host, int chan, int id, int lun) {
    sg_scsi_id a{};
    a.host_no = host;
    a.channel = chan;
    a.scsi_id = id;
    a.lun = lun;
    nodes[name(n)] = a;
  }
  // Goes through vn::root_path, as the tests' expected names do, so it gives the right name only
  // while the test's run root is in place.
  static std::string name(int n) { return vn::root_path("/dev/sg" + std::to_string(n)); }

  // An entry in openErrno wins over an existing node. A path in neither map fails with ENOENT,
  // which is the "status 2" in the 108 messages that Init expects.
  int open(const char* path, int) override {
    auto e = openErrno.find(path);
    if (e != openErrno.end() || !nodes.count(path)) {
      errno = e != openErrno.end() ? e->second : ENOENT;
      return -1;
    }
    open_[nextFd] = path;
    return nextFd++;
  }
  int close(int fd) override {
    ++closes;
    // The comma expression sets errno and yields -1, so closing a descriptor twice fails with
    // EBADF as the system call would.
    return open_.erase(fd) ? 0 : (errno = EBADF, -1);
  }
  // at() throws for a descriptor that is not open, so an address query after close() ends the test
  // instead of returning stale data.
  int getScsiId(int fd, sg_scsi_id* id) override {
    *id = nodes.at(open_.at(fd));
    return 0;
  }
  int sgIo(int fd, sg_io_hdr* h) override {
    EXPECT_TRUE(open_.count(fd));
    cmds.push_back(h->cmdp[0]);
    Answer a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (a.ioErrno) {
      errno = a.ioErrno;
      return -1;
    }
    // Both forms of the status are filled in, as the generic driver does: masked 0x0c gives status
    // 0x18.
    h->masked_status = uint8_t(a.masked);
    h->status = uint8_t(a.masked << 1);
    h->host_status = uint16_t(a.host);
    h->driver_status = uint16_t(a.driver);
    // Fixed-format sense data keeps the key in byte 2 and the additional code in byte 12. They are
    // written even for a good status, where both are 0.
    h->sbp[2] = uint8_t(a.key);
    h->sbp[12] = uint8_t(a.asc);
    return 0;
  }
  int reset(int, int op) override {
    resetOps.push_back(op);
    // Works like the SG_IO script: each reset takes the next errno, 0 meaning success, and the
    // last one repeats. The list must not be empty.
    int r = resets.front();
    if (resets.size() > 1) resets.pop_front();
    if (r) errno = r;
    return r ? -1 : 0;
  }
  // Records the wait instead of sleeping, so the tests can check the back end's timing without
  // spending it.
  void pause(unsigned ms) override { pauses.push_back(ms); }
};

class Scsi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is global to the back end; the previous one is kept so that TearDown() can put it
    // back before fake is destroyed.
    old_ = setDevice(&fake);
    // Node 0 opens but has another address, and nodes 1 and 2 do not exist. A search for 1/0/2/0
    // must get past both kinds to reach node 3.
    fake.addNode(0, 9, 9, 9, 9);
    fake.addNode(3, 1, 0, 2, 0);
    clear_scsi_track_area(&t);
    t.host_no = 1;
    t.channel = 0;
    t.scsi_id = 2;
    t.lun = 0;
  }
  void TearDown() override { setDevice(old_); }
  vn_test::RunRoot root{"tbscsi"};
  FakeTarget fake;
  ScsiDevice* old_ = nullptr;
  scsi_track t;
};

// One reserve or heartbeat against scripted answers.
struct ReserveCase {
  const char* name;
  std::vector<Answer> answers;
  bool heartbeat;
  int result;
  // Tells a lost reservation from a failed check: a conflict clears the flag, while a heartbeat
  // that merely could not ask leaves it at 1.
  int reservedAfter;  // the flag starts at 1 for heartbeats, 0 for reserves
  size_t sgIoCalls;
};

class ScsiReserve : public Scsi, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(ScsiReserve, Answers) {
  const ReserveCase& c = GetParam();
  fake.answers.assign(c.answers.begin(), c.answers.end());
  // sg_name is still empty here, so every case also covers the search for the node by its address.
  t.be_reserved = c.heartbeat ? 1 : 0;
  EXPECT_EQ(c.heartbeat ? scsi_reserve_hb(&t) : scsi_reserve(&t), c.result);
  EXPECT_EQ(t.be_reserved, c.reservedAfter);
  EXPECT_EQ(fake.cmds.size(), c.sgIoCalls);
  for (int cmd : fake.cmds) EXPECT_EQ(cmd, kReserve10);
  EXPECT_EQ(std::string(t.sg_name), FakeTarget::name(3));
  EXPECT_GE(t.sg_fd, 0);  // kept open for the heartbeats and the release
  // The heartbeat's tries are 50 ms apart; nothing else waits.
  std::vector<unsigned> waits(c.heartbeat ? c.sgIoCalls - 1 : 0, 50u);
  // n tries have n - 1 waits between them: the heartbeat that stays busy sends 6 commands and
  // pauses 5 times, and one that ends at the first answer does not pause at all.
  EXPECT_EQ(fake.pauses, waits);
}

// A plain reserve answers 0 when it got the disk, 1 on a conflict and 2 on an error; a heartbeat
// has only 0 and -1. Only the reset attention makes a reserve try again, up to 20 commands, and
// only an unexpected status does so for a heartbeat, up to 6.
INSTANTIATE_TEST_SUITE_P(
    Target, ScsiReserve,
    ::testing::Values(ReserveCase{"good", {kGood}, false, 0, 1, 1},
                      ReserveCase{"reservation_conflict", {kConflict}, false, 1, 0, 1},
                      ReserveCase{"unit_attention_then_good", {kResetUA, kGood}, false, 0, 1, 2},
                      ReserveCase{"twenty_unit_attentions", {kResetUA}, false, 2, 0, 20},
                      ReserveCase{"other_sense_not_retried", {kOtherUA, kGood}, false, 2, 0, 1},
                      ReserveCase{"host_status", {kHostError}, false, 2, 0, 1},
                      ReserveCase{"driver_status", {kDriverError}, false, 2, 0, 1},
                      ReserveCase{"sg_io_fails", {kIoFails}, false, 2, 0, 1},
                      ReserveCase{"unexpected_status", {kBusy}, false, 2, 0, 1},
                      ReserveCase{"heartbeat_good", {kGood}, true, 0, 1, 1},
                      ReserveCase{"heartbeat_conflict", {kConflict}, true, -1, 0, 1},
                      // A failed command is not retried and leaves the flag as it was.
                      ReserveCase{"heartbeat_sg_io_fails", {kIoFails}, true, -1, 1, 1},
                      ReserveCase{"heartbeat_host_status", {kHostError}, true, -1, 1, 1},
                      ReserveCase{"heartbeat_unexpected_status", {kBusy}, true, -1, 1, 6},
                      ReserveCase{"heartbeat_busy_then_good", {kBusy, kBusy, kGood}, true, 0, 1, 3}),
    [](const auto& i) { return std::string(i.param.name); });

// Without a usable node the reserve answers 1, the same as for a conflict, and a flag left at 1
// from before is cleared.
TEST_F(Scsi, ReserveWithoutTheNodeOrOpen) {
  t.scsi_id = 5;  // no node has it
  t.be_reserved = 1;
  EXPECT_EQ(scsi_reserve(&t), 1);
  EXPECT_EQ(t.be_reserved, 0);
  EXPECT_STREQ(t.sg_name, "");  // the next reserve searches again
  t.scsi_id = 2;
  fake.openErrno[FakeTarget::name(3)] = EACCES;
  // With the name already filled in, the failure comes from opening a known node and not from the
  // search.
  std::snprintf(t.sg_name, sizeof t.sg_name, "%s", FakeTarget::name(3).c_str());
  t.be_reserved = 1;
  EXPECT_EQ(scsi_reserve(&t), 1);
  EXPECT_EQ(t.be_reserved, 0);
  EXPECT_TRUE(fake.cmds.empty());
}

// Release and break of a node that went away, or that fails to open for another reason.
TEST_F(Scsi, ReleaseAndBreakOfAVanishedNode) {
  struct Row {
    int openErrno, result;
  };
  // The three errnos that mean the node is gone count as success, since there is nothing left to
  // release. Any other errno is returned as it is, for example 13 for EACCES. The flag is cleared
  // either way.
  for (Row r : {Row{ENOENT, 0}, Row{ENXIO, 0}, Row{ENODEV, 0}, Row{EACCES, EACCES}, Row{EIO, EIO}}) {
    std::snprintf(t.sg_name, sizeof t.sg_name, "%s", FakeTarget::name(3).c_str());
    fake.openErrno[t.sg_name] = r.openErrno;
    t.be_reserved = 1;
    EXPECT_EQ(scsi_release(&t), r.result) << r.openErrno;
    EXPECT_EQ(t.be_reserved, 0);
    t.be_reserved = 1;
    EXPECT_EQ(scsi_break(&t), r.result) << r.openErrno;
    EXPECT_EQ(t.be_reserved, 0);
  }
  // The open failed each time, so neither a command nor a reset may have been sent.
  EXPECT_TRUE(fake.cmds.empty());
  EXPECT_TRUE(fake.resetOps.empty());
  EXPECT_EQ(scsi_release(nullptr), 0);
  EXPECT_EQ(scsi_break(nullptr), 0);
}

TEST_F(Scsi, Release) {
  std::snprintf(t.sg_name, sizeof t.sg_name, "%s", FakeTarget::name(3).c_str());
  t.be_reserved = 1;
  fake.answers = {kConflict};  // whatever the status, the command went through
  EXPECT_EQ(scsi_release(&t), 0);
  EXPECT_EQ(t.be_reserved, 0);
  EXPECT_EQ(t.sg_fd, -1);
  EXPECT_EQ(fake.cmds, std::vector<int>{kRelease10});
  t.be_reserved = 1;
  fake.answers = {kIoFails};
  // Here SG_IO itself fails, unlike the conflict above, so the caller gets -1; the descriptor is
  // closed all the same.
  EXPECT_EQ(scsi_release(&t), -1);
  EXPECT_EQ(t.sg_fd, -1);
}

TEST_F(Scsi, BreakWhileTheDriverIsBusy) {
  std::snprintf(t.sg_name, sizeof t.sg_name, "%s", FakeTarget::name(3).c_str());
  t.be_reserved = 1;
  fake.resets = {EBUSY, EBUSY, 0};
  EXPECT_EQ(scsi_break(&t), 0);
  EXPECT_EQ(t.be_reserved, 0);
  // The bus is reset once only. After EBUSY the later calls use SG_SCSI_RESET_NOTHING, which just
  // asks whether the driver is ready again, so waiting does not disturb the bus a second time.
  EXPECT_EQ(fake.resetOps, (std::vector<int>{SG_SCSI_RESET_BUS, SG_SCSI_RESET_NOTHING, SG_SCSI_RESET_NOTHING}));
  EXPECT_EQ(fake.pauses, (std::vector<unsigned>{800, 800}));
  EXPECT_GE(t.sg_fd, 0);
  fake.resetOps.clear();
  fake.resets = {EBUSY};
  t.be_reserved = 1;
  EXPECT_EQ(scsi_break(&t), -1);
  // With a driver that stays busy the break gives up after 4 calls. The flag stays at 1, as the
  // reservation was not broken.
  EXPECT_EQ(fake.resetOps.size(), 4u);
  EXPECT_EQ(t.be_reserved, 1);
  fake.resets = {EIO};
  EXPECT_EQ(scsi_break(&t), -1);
}

// The text expected when the two information strings give no usable address. A null string appears
// in it as an empty pair of parentheses.
std::string msg106(const std::string& di, const std::string& ni) {
  return "2632-106 The fields DeviceInfo(" + di + ") or NodeInfo(" + ni +
         ") of ZRQ.TieBreaker are not configured correctly.\n";
}

TEST_F(Scsi, Init) {
  void* h = nullptr;
  // No node with that address: 108 names the last node tried.
  EXPECT_EQ(scsi_init(&h, "HOST=1 CHAN=0 ID=4 LUN=0", nullptr, nullptr), -1);
  EXPECT_EQ(cu_current_errmsg(), "2632-108 Tie-Breaker device scsi_sg(" + FakeTarget::name(127) +
                                     ") is not found or unable to access (status 2).\n");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(scsi_init(&h, "HOST=1 CHAN=0 ID=4", "LUN=0, HOST", nullptr), -1);
  // "LUN=x" has no digits, so the LUN stays unset and the address is incomplete: message 106,
  // before any node is searched for.
  EXPECT_EQ(scsi_init(&h, "HOST=1 CHAN=0 ID=4", nullptr, "LUN=x"), -1);
  EXPECT_EQ(cu_current_errmsg(), msg106("HOST=1 CHAN=0 ID=4", "LUN=x"));
  EXPECT_EQ(scsi_init(&h, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(cu_current_errmsg(), msg106("", ""));
  // A WWN alone: usable for validate, but without the RDAC driver init has no address.
  EXPECT_EQ(scsi_validate("WWN=600a0b80001", nullptr, nullptr), 0);
  EXPECT_EQ(scsi_init(&h, "WWN=600a0b80001", nullptr, nullptr), -1);
  EXPECT_EQ(cu_current_errmsg(), msg106("WWN=600a0b80001", ""));
  // A WWN longer than the field is refused, not cut.
  std::string wwn64 = "WWN=" + std::string(64, 'a');
  // The limit is 63 characters, as the calls below show: 64 are refused even beside a complete
  // address, 63 are accepted.
  EXPECT_EQ(scsi_validate(wwn64.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(cu_current_errmsg(), msg106(wwn64, ""));
  EXPECT_EQ(scsi_validate(("HOST=1 CHAN=0 ID=2 LUN=0 " + wwn64).c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(scsi_validate(("HOST=1 CHAN=0 ID=2 LUN=0 WWN=" + std::string(63, 'a')).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(scsi_validate("HOST=1 CHAN=0 ID=2", nullptr, nullptr), -1);
  EXPECT_EQ(scsi_validate(nullptr, nullptr, "HOST=1 CHAN=0 ID=2 LUN=0"), 0);

  // Found: an old reservation of this node is released once, the node is closed again.
  EXPECT_EQ(scsi_init(&h, "HOST=1 CHAN=0 ID=3", nullptr, "ID=2 LUN=0"), 0);
  ASSERT_NE(h, nullptr);
  auto* s = static_cast<scsi_track*>(h);
  EXPECT_EQ(std::string(s->sg_name), FakeTarget::name(3));
  EXPECT_EQ(s->sg_fd, -1);
  // An exact comparison, so it also shows that none of the failed calls above sent a command.
  EXPECT_EQ(fake.cmds, std::vector<int>{kRelease10});
  // Leaves the reservation held, which the move to another node further down depends on.
  EXPECT_EQ(scsi_reserve(h), 0);
  // The same address with another WWN changes nothing.
  fake.cmds.clear();
  EXPECT_EQ(scsi_chg(h, "HOST=1 CHAN=0 ID=2 LUN=0 WWN=other", nullptr, nullptr), 0);
  EXPECT_TRUE(fake.cmds.empty());
  EXPECT_STREQ(s->rdac_wwn, "");
  EXPECT_EQ(scsi_chg(h, "HOST=1 CHAN=0 ID=7 LUN=0", nullptr, nullptr), -1);  // no such node
  EXPECT_EQ(cu_current_errmsg(), "2632-108 Tie-Breaker device sg is not found or unable to access (status 2).\n");
  // A change that fails must leave the handle on its old node, so that the reservation held there
  // can still be released.
  EXPECT_EQ(std::string(s->sg_name), FakeTarget::name(3));
  // To another node while reserved: released there, reserved on the new one.
  fake.addNode(5, 1, 0, 7, 1);
  EXPECT_EQ(scsi_chg(h, "HOST=1 CHAN=0 ID=7 LUN=1", nullptr, nullptr), 0);
  EXPECT_EQ(std::string(s->sg_name), FakeTarget::name(5));
  // The order matters: the old node is released before the new one is reserved.
  EXPECT_EQ(fake.cmds, (std::vector<int>{kRelease10, kReserve10}));
  EXPECT_EQ(s->be_reserved, 1);
  fake.cmds.clear();
  EXPECT_EQ(scsi_term(h), 0);
  EXPECT_EQ(fake.cmds, std::vector<int>{kRelease10});
  // Every descriptor opened since the start of the test, by failed calls too, has been closed
  // again.
  EXPECT_TRUE(fake.open_.empty());
  EXPECT_EQ(scsi_term(nullptr), 0);
}

// The RDAC tables: the WWN line, then the address line.
TEST(Rdac, Tables) {
  struct Row {
    const char* name;
    std::string text;
    int rc;
  };
  const std::string wwnLine = "Lun WWN:600a0b800011\n";
  const std::string addr = "Virtual Scsi Address: host_no:2 channel:0 target:1 Lun:3\n";
  // The address counts only after the matching WWN line, though other lines may stand between
  // them. WWNs are compared with case, and a host number such as 99999999999, too large for an
  // int, makes the entry unusable.
  for (const Row& r : {Row{"found", "Other:1\n" + wwnLine + "x\n" + addr, 0},
                       Row{"not_found", "Lun WWN:600a0b800012\n" + addr, 2},
                       Row{"address_before_the_wwn", addr + wwnLine, 2},
                       Row{"case_counts", "Lun WWN:600A0B800011\n" + addr, 2},
                       Row{"spacing_as_scanf_reads_it", "Lun   WWN: 600a0b800011\nVirtual Scsi Address: host_no: 2 channel:0 target:1 Lun:3", 0},
                       Row{"address_incomplete", wwnLine + "Virtual Scsi Address: host_no:2 channel:0 target:1\n", 2},
                       Row{"number_too_large", wwnLine + "Virtual Scsi Address: host_no:99999999999 channel:0 target:1 Lun:3\n", 2}}) {
    int h = -1, c = -1, t = -1, l = -1;
    EXPECT_EQ(read_rdac_table(r.text, "600a0b800011", &h, &c, &t, &l), r.rc) << r.name;
    if (r.rc == 0) {
      EXPECT_EQ((std::vector<int>{h, c, t, l}), (std::vector<int>{2, 0, 1, 3})) << r.name;
    } else {
      // Still the starting -1, even in address_incomplete, where host_no:2 was readable: the
      // outputs are set only when all four numbers are there.
      EXPECT_EQ(h, -1) << r.name;
    }
  }
}

TEST_F(Scsi, InitByWwnThroughTheRdacFiles) {
  void* h = nullptr;
  int a = 0;
  // Only the return code matters here, so one variable serves for all four outputs.
  EXPECT_EQ(obtain_scsi_id_from_rdac_wwn("600a0b800011", &a, &a, &a, &a), 1);  // no driver
  fs::create_directories(root / "proc/mpp/array1");
  std::ofstream(root / "proc/mpp/array1/virtualLun0") << "Lun WWN:600a0b800099\n";
  // The WWN is in the second file, so the search must go on after a table without it. The address
  // found, 1/0/2/0, is that of node 3.
  std::ofstream(root / "proc/mpp/array1/virtualLun1")
      << "Lun WWN:600a0b800011\nVirtual Scsi Address: host_no:1 channel:0 target:2 Lun:0\n";
  EXPECT_EQ(scsi_init(&h, "WWN=600a0b800077", nullptr, nullptr), -1);  // not in the tables
  EXPECT_EQ(scsi_init(&h, "WWN=600a0b800011", nullptr, nullptr), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(static_cast<scsi_track*>(h)->sg_name), FakeTarget::name(3));
  EXPECT_STREQ(static_cast<scsi_track*>(h)->rdac_wwn, "600a0b800011");
  EXPECT_EQ(scsi_term(h), 0);
}

// The request as the generic driver reads it (x86_64 layout), pointers aside.
TEST(ScsiRequest, Bytes) {
  static_assert(sizeof(sg_io_hdr) == 88);
  static_assert(offsetof(sg_io_hdr, cmdp) == 24 && offsetof(sg_io_hdr, sbp) == 32 && offsetof(sg_io_hdr, timeout) == 40);
  // Left uninitialized on purpose, like cdb: the byte comparisons below hold only if
  // build_scsi_request() sets every byte itself.
  sg_io_hdr io;
  uint8_t cdb[10], sense[32];
  std::memset(sense, 0xee, sizeof sense);
  build_scsi_request(&io, cdb, sense, kReserve10);
  EXPECT_EQ(io.cmdp, cdb);
  EXPECT_EQ(io.sbp, sense);
  // The pointers differ from run to run, so they are checked first and then nulled for the
  // comparison.
  io.cmdp = io.sbp = nullptr;
  uint8_t want[88] = {};
  // Interface id 'S', transfer direction -1 (no data), a command of 10 bytes and room for 32 sense
  // bytes.
  const uint8_t head[] = {'S', 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 10, 32};
  std::memcpy(want, head, sizeof head);
  // Little-endian 0x0000ea60, which is 60000 ms.
  const uint8_t timeout[] = {0x60, 0xea, 0, 0};
  std::memcpy(want + 40, timeout, sizeof timeout);
  EXPECT_EQ(std::memcmp(&io, want, sizeof want), 0);
  const uint8_t cdbWant[10] = {0x56};
  EXPECT_EQ(std::memcmp(cdb, cdbWant, 10), 0);
  for (uint8_t b : sense) EXPECT_EQ(b, 0);
}

// The file-backed disk in one process: two initiators.
TEST(FakeDisk, TwoInitiators) {
  vn_test::RunRoot root("tbdisk");
  fs::create_directories(root / "dev");
  ASSERT_EQ(FakeDiskDevice::create(root / "disk", 1, 0, 2, 0), 0);
  fs::create_symlink(root / "disk", root / "dev/sg4");
  FakeDiskDevice a("node-a"), b("node-b");
  ScsiDevice* old = setDevice(&a);
  void *ha = nullptr, *hb = nullptr;
  ASSERT_EQ(scsi_init(&ha, "HOST=1 CHAN=0 ID=2 LUN=0", nullptr, nullptr), 0);
  // The device is global, not part of the handle, so it must be switched before each call to the
  // initiator whose handle is used.
  setDevice(&b);
  ASSERT_EQ(scsi_init(&hb, "HOST=1 CHAN=0 ID=2 LUN=0", nullptr, nullptr), 0);
  setDevice(&a);
  EXPECT_EQ(scsi_reserve(ha), 0);
  EXPECT_EQ(scsi_reserve_hb(ha), 0);
  setDevice(&b);
  EXPECT_EQ(scsi_reserve(hb), 1);
  EXPECT_EQ(scsi_release(hb), 0);  // not the holder's: changes nothing
  std::string holder;
  EXPECT_EQ(FakeDiskDevice::holder(root / "disk", holder), 0);
  EXPECT_EQ(holder, "node-a");
  // A break only clears the reservation; node-b still has to reserve the disk, and node-a learns
  // of the loss from its next heartbeat.
  EXPECT_EQ(scsi_break(hb), 0);
  EXPECT_EQ(scsi_reserve(hb), 0);
  setDevice(&a);
  EXPECT_EQ(scsi_reserve_hb(ha), -1);
  EXPECT_EQ(scsi_term(ha), 0);
  setDevice(&b);
  EXPECT_EQ(scsi_term(hb), 0);
  EXPECT_EQ(FakeDiskDevice::holder(root / "disk", holder), 0);
  EXPECT_EQ(holder, "");
  // a and b are locals, so the global pointer must not outlive them.
  setDevice(old);
}

}  // namespace
