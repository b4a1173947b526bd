// The host manager's domain logic as units: distribution files, metrics values, the
// process-watch table, the process poll and the device harvest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "distro.h"
#include "host_metrics.h"
#include "netdev.h"
#include "procpoll.h"
#include "watch.h"
#include "vn_test_root.h"

using namespace machrm;

namespace {

// Gives a test its own run root with an empty /etc. The member order matters: dir is initialised
// from root.path(), so root has to be declared first. The destructor can only record a failure,
// since a fatal assertion returns from its function and does not compile there.
struct RunRoot {
  vn_test::RunRoot root{"vn_host_"};
  std::string dir = root.path();
  RunRoot() { mkdir((dir + "/etc").c_str(), 0755); }
  ~RunRoot() {
    if (!root.remove()) ADD_FAILURE() << dir;
  }
  // The paths meet without a separator, so rel starts with a slash. The temporary stream closes at
  // the end of the statement, so the text is in the file before the next call reads it.
  void put(const std::string& rel, const std::string& text) { std::ofstream(dir + rel) << text; }
};

}  // namespace

// The rows fix how a version is cut out of a release line: the word after "release" counts only
// when it starts with a digit, so "x9" gives Unknown while "2a3" is kept whole. No file at all is
// not a failure either: the name is empty and the version Unknown.
TEST(Distro, FilesUnderTheRunRoot) {
  struct {
    std::map<std::string, std::string> files;
    const char* name;
    const char* version;
  } cases[] = {
      {{{"/etc/redhat-release", "Red Hat Enterprise Linux ES release 4 (Nahant)\n"}}, "RedHatEL-ES", "4"},
      {{{"/etc/redhat-release", "Red Hat Enterprise Linux AS and ES release 3\n"}}, "RedHatEL-AS", "3"},
      {{{"/etc/redhat-release", "Red Hat Linux release x9 beta\n"}}, "Red Hat", "Unknown"},
      {{{"/etc/redhat-release", "CentOS release 5.2 (Final)\n"}}, "CentOS", "5.2"},
      {{{"/etc/redhat-release", "Scientific Linux release 6.1\n"}}, "Scientific Linux", "6.1"},
      {{{"/etc/redhat-release", "Fedora Core release 2a3 (Tettnang)"}}, "Red Hat", "2a3"},
      {{{"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\nVERSION = 9\n"}}, "SuSE", "9"},
      {{{"/etc/SuSE-release", "SUSE LINUX 10.0\nCODENAME = x\n"}}, "SuSE", "Unknown"},
      {{{"/etc/SuSE-release", "SLES 10\n  VERSION=10.1 x\n"}}, "SLES", "10.1"},
      {{{"/etc/SuSE-release", "SLES\nVERSION = beta\nVERSION = 3\n"}}, "SLES", "Unknown"},  // the first decides
      {{{"/etc/debian_version", "12.5\n"}}, "Debian", "12.5"},
      {{{"/etc/debian_version", "bookworm/sid-and-more-words x\n"}}, "Debian", "bookworm"},  // 8 characters
      {{{"/etc/debian_version", ""}}, "Debian", ""},
      {{{"/etc/UnitedLinux-release", "UnitedLinux 1.0 (i586)\nVERSION = 1.0\n"}}, "UnitedLinux", "1.0"},
      {{{"/etc/UnitedLinux-release", "UnitedLinux\n"}}, "UnitedLinux", ""},
      {{{"/etc/turbolinux-release", "anything"}}, "turbolinux", "Unknown"},
      {{{"/etc/system.cnf", "x"}}, "Caldera", "Unknown"},
      {{}, "", "Unknown"},
      {{{"/etc/redhat-release", "Red Hat Linux release 9\n"}, {"/etc/SuSE-release", "SLES\nVERSION = 9\n"}},
       "Red Hat", "9"},  // table order
      {{{"/etc/redhat-release", std::string(300, 'a') + " 7\n"}}, "Red Hat", "Unknown"},  // past the first 127 bytes
  };
  for (auto& c : cases) {
    // A new root for each row keeps one row's files from deciding the next row's result.
    RunRoot root;
    for (auto& [p, t] : c.files) root.put(p, t);
    DistroInfo info;
    DistroFailure f = getDistroInfo(info);
    EXPECT_EQ(f.call, nullptr);
    EXPECT_EQ(info.name, c.name) << (c.files.empty() ? "" : c.files.begin()->second);
    EXPECT_EQ(info.version, c.version) << (c.files.empty() ? "" : c.files.begin()->second);
  }
}

// On Linux a directory can be opened for reading and fails only at the first read, which is why
// the failed call is fread and not the open.
TEST(Distro, UnreadableFileIsAFailure) {
  RunRoot root;
  mkdir((root.dir + "/etc/redhat-release").c_str(), 0755);  // exists, cannot be read as a file
  DistroInfo info;
  DistroFailure f = getDistroInfo(info);
  ASSERT_NE(f.call, nullptr);
  EXPECT_STREQ(f.call, "fread");
  root.put("/etc/SuSE-release", "");
  // The Red Hat entry comes before the SuSE one in the table, so the directory has to go first;
  // otherwise it would fail again and the empty SuSE file would never be reached.
  rmdir((root.dir + "/etc/redhat-release").c_str());
  f = getDistroInfo(info);  // an empty SuSE file has no first line
  ASSERT_NE(f.call, nullptr);
  EXPECT_STREQ(f.call, "fread");
}

TEST(HostMetrics, ProcessorShares) {
  CpuShares s;
  double sh[4];
  // With no earlier sample the deltas are the counts themselves: 700 of 1000 is 70 percent. The
  // shares do not come out in the order of the counts: the second count, 200, lands in sh[2].
  s.compute({700, 200, 50, 50}, sh);  // since the counters began
  EXPECT_DOUBLE_EQ(sh[0], 70);
  EXPECT_DOUBLE_EQ(sh[2], 20);
  EXPECT_DOUBLE_EQ(sh[3], 5);
  EXPECT_DOUBLE_EQ(sh[1], 5);
  // All deltas are 0, so there is no total to divide by; the whole 100 goes to the first share.
  s.compute({700, 200, 50, 50}, sh);  // the same instant: nothing moved
  EXPECT_EQ(sh[0], 100);
  EXPECT_EQ(sh[1] + sh[2] + sh[3], 0);
  // The deltas are 1, 0 (200 to 190 went back), 3 and 6, which total 10, so the first share is 1
  // of 10, or 10 percent.
  s.compute({701, 190, 53, 56}, sh);  // a counter that went back counts 0
  EXPECT_DOUBLE_EQ(sh[0] + sh[1] + sh[2] + sh[3], 100);
  EXPECT_DOUBLE_EQ(sh[0], 10);

  // One report of all four shares fetches the times once and the shares add up to 100.
  HostReportState st;
  st.shares = &s;
  uint64_t mon = ~0ull;
  // Id 7 is asked for twice and reported once, so five ids give four values. Every bit of mon is
  // set, so none is dropped as unmonitored.
  int32_t ids[] = {7, 8, 9, 10, 7};
  auto vals = hostReport(ids, 5, mon, st);
  ASSERT_EQ(vals.size(), 4u);
  double sum = 0;
  for (auto& v : vals) sum += v.val.val_float64;
  EXPECT_NEAR(sum, 100, 1e-9);
  // A second report right after reads the live counters again: on a busy machine they move
  // between the two reads, so only the sum is fixed (the same instant is shown above).
  auto again = hostReport(ids, 4, mon, st);
  ASSERT_EQ(again.size(), 4u);
  double sum2 = 0;
  for (auto& v : again) sum2 += v.val.val_float64;
  EXPECT_NEAR(sum2, 100, 1e-9);
}

// Concurrent reports keep the counters whole: the deltas of all reports add up to the
// counters' movement.
TEST(HostMetrics, SharesUnderConcurrentReports) {
  CpuShares s;
  std::vector<std::thread> t;
  std::atomic<int> bad{0};
  // The threads share s but each has its own sh. Samples may arrive out of order: {20,5,5,5}
  // followed by {19,4,4,4} moves every counter back, which must still give 100, 0, 0, 0. k is
  // captured by value because the loop changes it while the threads run.
  for (int k = 0; k < 4; ++k)
    t.emplace_back([&, k] {
      double sh[4];
      for (int64_t i = 1; i <= 20000; ++i) {
        s.compute({i * 4 + k, i, i, i}, sh);
        if (sh[0] < 0 || sh[0] > 100 || std::abs(sh[0] + sh[1] + sh[2] + sh[3] - 100) > 1e-6) ++bad;
      }
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(HostMetrics, ReportRules) {
  uint32_t cc = 1;
  HostReportState st;
  st.configChanged = &cc;
  CpuShares sh;
  st.shares = &sh;
  // Bit n of the mask stands for attribute id n.
  uint64_t mon = (1ull << 0) | (1ull << 52) | (1ull << 1) | (1ull << 49) | (1ull << 51);
  struct {
    // The expected scopes are 1 plus twice the low two bits of the mode: mode 2 gives 1 + 4 = 5,
    // and 0xf gives 1 + 6 = 7 because its higher bits are ignored.
    uint32_t mode, scopes;
  } modes[] = {{0, 1}, {1, 3}, {2, 5}, {3, 7}, {0xf, 7}};
  for (auto& m : modes) {
    st.brokerMode = m.mode;
    int32_t id = kActiveMgtScopesId;
    auto v = hostReport(&id, 1, mon, st);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].val.val_uint32, m.scopes);
  }
  int32_t ids[] = {0, 0, 1, 3, 49, 51, 60, -1};  // 1: not on variety 2; 3: not monitored
  auto v = hostReport(ids, 8, mon, st);
  // Of the eight ids, the second 0 is a duplicate, and 1, 3, 60 and -1 are dropped without an
  // error. What is left, 0, 49 and 51, keeps the order of the request.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].id, 0);
  EXPECT_EQ(v[0].val.val_uint32, 1u);
  EXPECT_EQ(cc, 0u);  // reported, then reset
  EXPECT_EQ(v[1].id, 49);
  EXPECT_EQ(v[1].arr.size(), 3u);
  EXPECT_EQ(v[2].id, 51);
  EXPECT_GT(v[2].val.val_int64, 0);
  EXPECT_FALSE(hostDynDefined(kProcRunQueueId, 2));
  EXPECT_TRUE(hostDynDefined(kProcRunQueueId, 1));
  EXPECT_TRUE(hostDynDefined(kLoadAverageId, 2));
}

// ---- process-watch table ----------------------------------------------------------------

namespace {
// Starts a real child for the table to watch; the caller has to kill it and wait for it. If exec
// fails, _exit ends the child at once, so it never goes on to run the parent's tests or flush its
// copied buffers.
pid_t spawn_sleeper() {
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/sleep", "sleep", "30", (char*)nullptr);
    _exit(127);
  }
  return p;
}
}  // namespace

TEST(WatchTable, Rules) {
  const SXM_ke_if* w = loadSXMke();
  ASSERT_EQ(w->rmassume(10, 12), 0);
  ASSERT_EQ(w->rmassume(10, 12), 0);  // keeps the first table
  // The table grows by 20 slots at a time: the 21 pids entered next need a second block, and the
  // last of them sits at index 20, counted from 0.
  EXPECT_EQ(LSXM_numslots(), 20);
  for (pid_t p = 4000000; p < 4000021; ++p) ASSERT_EQ(w->watchproc(0, p), 0);  // unreadable: entered
  EXPECT_EQ(LSXM_numslots(), 40);
  EXPECT_EQ(LSXM_slot_of(4000020), 20);
  EXPECT_EQ(w->forgetproc(0, 123456789), -1);
  // Emptying the table lets the later LSXM_checkproc counts depend only on the one process each
  // step enters.
  for (pid_t p = 4000000; p < 4000021; ++p) ASSERT_EQ(w->forgetproc(0, p), 0);

  // A zombie is refused with ESRCH and the table is unchanged.
  pid_t z = fork();
  if (z == 0) _exit(0);
  // Gives the child time to exit. Nobody has waited for it yet, so it stays a zombie until the
  // waitpid below.
  usleep(200000);
  errno = 0;
  EXPECT_EQ(w->watchproc(0, z), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(LSXM_slot_of(z), -1);
  waitpid(z, nullptr, 0);

  // A watched process that ends is found once and reaped once.
  pid_t s = spawn_sleeper();
  ASSERT_EQ(w->watchproc(0, s), 0);
  EXPECT_EQ(LSXM_checkproc(), 0);
  kill(s, SIGKILL);
  // The wait removes the zombie, so the check that follows meets a pid that is entirely gone.
  waitpid(s, nullptr, 0);
  EXPECT_EQ(LSXM_checkproc(), 1);
  EXPECT_EQ(w->reapaproc(0), s);
  EXPECT_EQ(w->reapaproc(0), 0);

  // A watched pid that another process took (another start time) counts as ended.
  pid_t r = spawn_sleeper();
  ASSERT_EQ(w->watchproc(0, r), 0);
  EXPECT_EQ(LSXM_checkproc(), 0);
  // Alters the start time recorded for r while the real process keeps running, which looks the
  // same to the check as a reused pid. The sleeper is therefore still alive after it is reaped
  // from the table and has to be killed here.
  LSXM_set_start(r, 1);
  EXPECT_EQ(LSXM_checkproc(), 1);
  EXPECT_EQ(w->reapaproc(0), r);
  kill(r, SIGKILL);
  waitpid(r, nullptr, 0);
  EXPECT_EQ(w->rmabdicate(0), 0);
  EXPECT_EQ(LSXM_numslots(), 0);
}

// ---- the process poll over a fake process table ----------------------------------------

namespace {

// Keeps each report as a value. takeValue also clears what was pending, so every entry in reports
// holds only the changes since the one before. Without a filter, the program name alone decides.
struct FakeProg : PidProgram {
  explicit FakeProg(const char* name, const char* filter = nullptr) {
    programName = name;
    int rc;
    EXPECT_TRUE(setFilter(filter, rc)) << rc;
  }
  std::vector<ProcessesValue> reports;
  void reportProcesses() override { reports.push_back(takeValue()); }
};

// Stands in for the kernel's process table. Tests edit table between polls to play out starts,
// exits and execs. The source's functions hold a pointer to this object, so it must outlive the
// poll; the tests declare it first for that reason.
struct FakeProcs {
  std::vector<cu_proc_info_t> table;
  std::map<pid_t, std::vector<std::string>> args;
  std::map<pid_t, std::string> exe;
  int argCalls = 0;
  void add(pid_t pid, const char* comm, uint64_t start = 1, char state = 'S', uint32_t flags = 0, uid_t uid = 0) {
    cu_proc_info_t e{};
    e.pi_pid = pid;
    e.pi_uid = e.pi_suid = uid;
    e.pi_start = start;
    e.pi_state = state;
    e.pi_flags = flags;
    // The entry was zeroed and the copy stops one byte short of the field, so a longer name is cut
    // and still ends in a NUL.
    strncpy(e.pi_comm, comm, sizeof e.pi_comm - 1);
    table.push_back(e);
  }
  ProcSource source() {
    ProcSource s;
    s.procs = [this](std::vector<cu_proc_info_t>& out) {
      out = table;
      return 0;
    };
    // Hands out each argument with its NUL, then one more NUL as the end: "a" and "-D" take 6
    // bytes. A buffer that is too small gets EFAULT, and the caller may try again with a larger
    // one. Those failed tries count in argCalls too.
    s.args = [this](pid_t pid, char* buf, size_t size) {
      ++argCalls;
      std::string all;
      for (auto& a : args[pid]) all += a + '\0';
      all += '\0';
      if (all.size() > size) return errno = EFAULT, -1;
      memcpy(buf, all.data(), all.size());
      return 0;
    };
    s.exeBase = [this](pid_t pid) { return exe.count(pid) ? exe[pid] : std::string(); };
    s.userName = [](uid_t uid, std::string& n) {
      n = uid == 0 ? "root" : "user" + std::to_string(uid);
      return true;
    };
    return s;
  }
};

}  // namespace

TEST(ProcPoll, StartsEndsAndReuse) {
  FakeProcs f;
  ProcPoll poll(f.source());
  FakeProg sleep("sleep");
  poll.addProgHash(&sleep);
  EXPECT_EQ(poll.checkNewProcs(), 0);
  EXPECT_EQ(sleep.takeValue().curCount, 0);  // monitored, nothing running

  f.add(100, "sleep");
  f.add(101, "bash");
  EXPECT_EQ(poll.checkNewProcs(), 1);
  poll.sendChanges();
  ASSERT_EQ(sleep.reports.size(), 1u);
  EXPECT_EQ(sleep.reports[0].curCount, 1);
  EXPECT_EQ(sleep.reports[0].prevCount, 0);
  EXPECT_EQ(sleep.reports[0].change, std::vector<int64_t>{100});
  EXPECT_EQ(poll.find(101), nullptr);  // no monitored program of its name

  // A zombie or an exiting process is neither added nor removed.
  f.table[0].pi_state = 'Z';
  f.add(102, "sleep", 1, 'Z');
  // The state alone would let this one in; it is the flag that marks it as exiting.
  f.add(103, "sleep", 1, 'R', 0x4);
  EXPECT_EQ(poll.checkNewProcs(), 0);
  EXPECT_EQ(sleep.currentPids(), std::vector<int64_t>{100});

  // The pid reused by a new process of the same name: a removal, then an addition.
  f.table[0].pi_state = 'S';
  f.table[0].pi_start = 2;
  EXPECT_EQ(poll.checkNewProcs(), 2);
  poll.sendChanges();
  // Two reports for one poll: the addition that follows the removal is a change of direction, so
  // the removal is reported by itself first.
  ASSERT_EQ(sleep.reports.size(), 3u);
  EXPECT_EQ(sleep.reports[1].curCount, 0);
  EXPECT_EQ(sleep.reports[1].prevCount, 1);
  EXPECT_EQ(sleep.reports[2].curCount, 1);
  EXPECT_EQ(sleep.reports[2].prevCount, 0);
  poll.endProgram(&sleep);
  EXPECT_EQ(poll.find(100), nullptr);
  EXPECT_TRUE(poll.empty());
}

TEST(ProcPoll, ExecMovesBetweenPrograms) {
  FakeProcs f;
  ProcPoll poll(f.source());
  // "alps" shares its first byte with "alpha", so a lookup that went by the first byte alone would
  // mix the two up. The pid and start time stay the same throughout; only the name shows that an
  // exec took place.
  FakeProg a("alpha"), b("beta"), a2("alps");
  for (auto* p : {&a, &b, &a2}) poll.addProgHash(p);
  f.add(200, "alpha");
  poll.checkNewProcs();
  EXPECT_EQ(a.currentPids(), std::vector<int64_t>{200});
  strcpy(f.table[0].pi_comm, "beta");  // exec to another monitored name
  poll.checkNewProcs();
  EXPECT_TRUE(a.currentPids().empty());
  EXPECT_EQ(b.currentPids(), std::vector<int64_t>{200});
  strcpy(f.table[0].pi_comm, "bzz");  // a name nobody monitors: the record goes
  poll.checkNewProcs();
  EXPECT_TRUE(b.currentPids().empty());
  EXPECT_EQ(poll.find(200), nullptr);
  strcpy(f.table[0].pi_comm, "alps");  // same first byte as before its first name
  poll.checkNewProcs();
  EXPECT_EQ(a2.currentPids(), std::vector<int64_t>{200});
  strcpy(f.table[0].pi_comm, "alpha");
  poll.checkNewProcs();
  EXPECT_TRUE(a2.currentPids().empty());
  EXPECT_EQ(a.currentPids(), std::vector<int64_t>{200});
}

TEST(ProcPoll, Filters) {
  FakeProcs f;
  ProcPoll poll(f.source());
  // Three programs watch the same name, and only their filters tell them apart. Pid 300 is root's
  // and has "-D" among its arguments; 301 belongs to another user and carries the flag that "exec
  // == 0" matches.
  FakeProg root("sshd", "ruser == \"root\""), args("sshd", "args >| {\"-D\"}"), noexec("sshd", "exec == 0");
  for (auto* p : {&root, &args, &noexec}) poll.addProgHash(p);
  f.add(300, "sshd", 1, 'S', 0, 0);
  f.add(301, "sshd", 1, 'S', 0x40, 1000);
  f.args[300] = {"/usr/sbin/sshd", "-D"};
  f.args[301] = {"sshd: user"};
  poll.checkNewProcs();
  EXPECT_EQ(root.currentPids(), std::vector<int64_t>{300});
  EXPECT_EQ(args.currentPids(), std::vector<int64_t>{300});
  EXPECT_EQ(noexec.currentPids(), std::vector<int64_t>{301});
  poll.checkNewProcs();
  EXPECT_EQ(f.argCalls, 2);  // once per process, cached afterwards

  FakeProg bad("x");
  int rc;
  EXPECT_FALSE(bad.setFilter("owner == \"root\"", rc));  // an unknown field fails the definition
  EXPECT_NE(rc, 0);
}

TEST(ProcPoll, ArgumentsAreBounded) {
  FakeProcs f;
  ProcPoll poll(f.source());
  FakeProg p("big", "args >| {\"x\"}");
  poll.addProgHash(&p);
  f.add(400, "big");
  // The two closing NULs push the data past kMaxArgBytes, so no permitted buffer can hold it.
  f.args[400] = {std::string(kMaxArgBytes, 'x')};  // more than the bound: no argument array
  poll.checkNewProcs();
  EXPECT_TRUE(p.currentPids().empty());
  // The thirteenth call would ask for 1 KiB doubled 12 times, or 4 MiB.
  EXPECT_LE(f.argCalls, 13);  // 1 KiB doubled up to the bound, not beyond
  const ProcData* d = poll.find(400);
  ASSERT_NE(d, nullptr);
  // The process keeps its record although its arguments are unknown; it just does not match a
  // filter on them.
  EXPECT_FALSE(d->argsKnown);
}

TEST(ProcPoll, LongProgramNames) {
  FakeProcs f;
  ProcPoll poll(f.source());
  FakeProg p("averyverylongprogramname");
  poll.addProgHash(&p);
  f.add(500, "averyverylongpr");  // the kernel's 15 bytes, confirmed by the executable
  f.exe[500] = "averyverylongprogramname";
  f.add(501, "averyverylongpr");  // the same 15 bytes, another executable
  f.exe[501] = "averyverylongprefix";
  poll.checkNewProcs();
  EXPECT_EQ(p.currentPids(), std::vector<int64_t>{500});
}

TEST(ProcPoll, PidListRules) {
  FakeProg p("x");
  EXPECT_EQ(p.addPid(5), 1);
  EXPECT_EQ(p.addPid(3), 1);
  EXPECT_EQ(p.addPid(5), 0);
  ASSERT_TRUE(p.reports.empty());
  // Pid 9 is not in the list, so nothing is removed, yet the attempt alone sends the pending
  // additions, sorted by pid.
  EXPECT_EQ(p.removePid(9), 0);  // a change of direction reports the additions first
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0].change, (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(p.reports[0].prevCount, 0);
  EXPECT_EQ(p.removePid(3), 1);
  EXPECT_EQ(p.reports.size(), 1u);
  ProcessesValue v = p.takeValue();
  EXPECT_EQ(v.curCount, 1);
  EXPECT_EQ(v.prevCount, 2);
  EXPECT_EQ(v.change, std::vector<int64_t>{3});
  v = p.takeValue();
  // With nothing changed since the last take, the previous count reads 0, not the 1 pid still in
  // the list.
  EXPECT_EQ(v.prevCount, 0);
  EXPECT_TRUE(v.change.empty());
}

// ---- devices ---------------------------------------------------------------------------

TEST(NetDev, PrefixRule) {
  // The name has to start with the prefix, and may equal it. Containing it is not enough, as
  // "veth0" shows.
  struct {
    const char* prefix;
    const char* name;
    bool in;
  } cases[] = {{"eth", "eth7", true}, {"eth", "lo", false}, {"tr", "tr", true}, {"tr", "t", false},
               {"eth", "enp0s3", false}, {"atm", "atm0", true}, {"fi", "eth7", false}, {"eth", "veth0", false}};
  for (auto& c : cases) EXPECT_EQ(deviceInClass(c.prefix, c.name), c.in) << c.prefix << " " << c.name;
}

namespace {
// The id stands for the resource: a device that keeps its id across harvests kept its resource,
// while one created again gets a new id.
struct FakeDev {
  std::string name;
  uint8_t mark = 0;
  uint64_t stat = 0;
  int id;
};
struct FakeClass {
  // The devices are held by pointer so that their addresses stay the same when the vector grows or
  // closes a gap; the harvest works with raw pointers to them.
  std::vector<std::unique_ptr<FakeDev>> devs;
  std::vector<std::vector<std::string>> batches;
  int next = 1;
  HarvestOps<FakeDev> ops() {
    HarvestOps<FakeDev> o;
    o.find = [this](const std::string& n) -> FakeDev* {
      for (auto& d : devs)
        if (d->name == n) return d.get();
      return nullptr;
    };
    o.create = [this](const std::string& n) {
      devs.push_back(std::make_unique<FakeDev>(FakeDev{n, 0, 0, next++}));
      return devs.back().get();
    };
    // The return type is spelled out because a lambda would otherwise return a copy, and a mark
    // set by the harvest would be lost.
    o.mark = [](FakeDev* d) -> uint8_t& { return d->mark; };
    o.setStat = [](FakeDev* d, uint64_t s) { d->stat = s; };
    o.all = [this] {
      // A separate list of pointers, so destroy can erase from devs while the harvest walks it.
      std::vector<FakeDev*> v;
      for (auto& d : devs) v.push_back(d.get());
      return v;
    };
    o.removeRow = [](FakeDev*) { return true; };
    o.bound = [](FakeDev*) { return true; };
    o.handle = [](FakeDev* d) { return std::to_string(d->id); };
    o.undefined = [this](const std::vector<std::string>& b) { batches.push_back(b); };
    o.destroy = [this](FakeDev* d) {
      for (auto it = devs.begin(); it != devs.end(); ++it)
        if (it->get() == d) {
          devs.erase(it);
          // Has to leave at once: the erase has freed d and invalidated the iterator.
          return;
        }
    };
    return o;
  }
};
}  // namespace

TEST(NetDev, HarvestBatchesAndReturns) {
  FakeClass c;
  auto ops = c.ops();
  std::vector<NetDevEntry> all;
  // The second value is i + 1, so eth3 carries 4, the value it is given again when it is the only
  // one left.
  for (int i = 0; i < 17; ++i) all.push_back({"eth" + std::to_string(i), uint64_t(i + 1)});
  all.push_back({"lo", 99});
  HarvestResult r = harvest<FakeDev>("eth", all, ops);
  EXPECT_EQ(r.created, 17);
  EXPECT_EQ(c.devs.size(), 17u);
  int eth3 = c.devs[3]->id;
  r = harvest<FakeDev>("eth", {{"eth3", 4}}, ops);  // 16 gone at once
  // Exactly 16 removals fill one batch, and no empty batch follows it.
  EXPECT_EQ(r.removed, 16);
  ASSERT_EQ(c.batches.size(), 1u);
  EXPECT_EQ(c.batches[0].size(), 16u);
  EXPECT_EQ(c.devs[0]->id, eth3);  // still there: keeps its resource
  all.push_back({"eth17", 18});
  // Brings the class to 18 devices: eth3, which stayed, and 17 created anew. "lo" is again left
  // out.
  harvest<FakeDev>("eth", all, ops);
  c.batches.clear();
  r = harvest<FakeDev>("eth", {}, ops);  // 18 gone: batches of 16 and 2
  EXPECT_EQ(r.removed, 18);
  ASSERT_EQ(c.batches.size(), 2u);
  EXPECT_EQ(c.batches[0].size(), 16u);
  EXPECT_EQ(c.batches[1].size(), 2u);
}
