// vorn_base: commands with a cleaned environment and captured output, threads whose
// exceptions never escape, and the memory-mapped heap across a reopen and a damaged block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vn/vorn_base.h"
#include "vn_small_fs.h"
#include <sys/stat.h>

using namespace vorn_base;
namespace fs = std::filesystem;

namespace {

struct Capture : CCommand {
  explicit Capture(uint32_t buf) : CCommand(buf) {}
  std::string out, err;
  std::vector<int> pieces;
  int completed = -1;
  bool throw_nomem = false;
  void outputCapture(const char* o, int ol, const char* e, int el) override {
    if (throw_nomem) throw CNoMemory();
    if (ol > 0) out.append(o, size_t(ol)), pieces.push_back(ol);
    if (el > 0) err.append(e, size_t(el)), pieces.push_back(el);
  }
  void commandComplete(int st) override { completed = st; }
};

std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

TEST(CCommand, ShellLineAsUserWithEnvironmentCapturesBothStreams) {
  Capture c(4096);
  std::string user = me();  // "root" when the suite runs as root
  char e1[] = "GREETING=hello", e2[] = "LD_PRELOAD=/tmp/evil.so", e3[] = "IFS=x",
       e4[] = "BASH_ENV=/tmp/evil";
  char* env[] = {e1, e2, e3, e4, nullptr};
  int code = -1;
  c.runUserCommandWait("echo $GREETING; echo oops >&2; env; exit 3", env, user.c_str(), &code,
                       CCommand::kStdout | CCommand::kStderr);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(c.out.rfind("hello\n", 0), 0u) << c.out;
  EXPECT_EQ(c.err, "oops\n");
  EXPECT_EQ(c.out.find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(c.out.find("BASH_ENV"), std::string::npos);
  EXPECT_EQ(c.out.find("\nIFS=x"), std::string::npos);
  EXPECT_NE(c.out.find("PATH="), std::string::npos);  // a PATH is always there
  EXPECT_NE(c.completed, -1);
}

TEST(CCommand, ArgumentVectorIsNeverAShellLine) {
  Capture c(4096);
  char a0[] = "/bin/echo", a1[] = "a;b", a2[] = "$(id)", a3[] = "`x`";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  int code = -1;
  c.runUserCommandWait(nullptr, argv, nullptr, &code, CCommand::kArgVector | CCommand::kStdout);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(c.out, "a;b $(id) `x`\n");
}

TEST(CCommand, OutputComesInBoundedPiecesAndFlagsSelectStreams) {
  struct Case {
    uint32_t flags;
    bool want_out, want_err;
  } cases[] = {{CCommand::kStdout | CCommand::kStderr, true, true},
               {CCommand::kStderr, false, true},
               {CCommand::kStdout, true, false},
               {CCommand::kNoOutput | 3, false, false}};
  for (const Case& k : cases) {
    Capture c(16);
    int code = -1;
    c.runCommandWait("head -c 1000 /dev/zero | tr '\\0' a; head -c 300 /dev/zero | tr '\\0' b >&2",
                     nullptr, &code, k.flags);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(c.out.size(), k.want_out ? 1000u : 0u) << k.flags;
    EXPECT_EQ(c.err.size(), k.want_err ? 300u : 0u) << k.flags;
    for (int p : c.pieces) EXPECT_LE(p, 16);
  }
}

TEST(CCommand, FailuresThrowTheFailingCall) {
  Capture c(64);
  char a0[] = "/nonexistent/program";
  char* argv[] = {a0, nullptr};
  int code = 0;
  try {
    c.runCommandWait(nullptr, argv, &code, 3);
    FAIL() << "no exception";
  } catch (CException& e) {
    EXPECT_STREQ(e.what(), "execve");
    EXPECT_EQ(e.getErrorCode(), ENOENT);
  }
  EXPECT_THROW(c.runUserCommandWait("true", nullptr, "no-such-user-here", &code, 0), CException);
}

TEST(CCommand, NoMemoryFromCapturePassesAfterTheChildIsReaped) {
  Capture c(64);
  c.throw_nomem = true;
  int code = -1;
  EXPECT_THROW(c.runCommandWait("echo x; sleep 0.2; echo y", nullptr, &code, 3), CNoMemory);
  EXPECT_TRUE(WIFEXITED(c.getExitStatus()));  // reaped: its status is known
}

// What a child starts with, whatever the state of the process that runs it.
TEST(CCommand, ChildStartsCleanWhateverWeInherited) {
  setenv("VN_INHERITED_MARKER", "leak", 1);
  int keep = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  ASSERT_GE(keep, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  std::string user = me();
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  char p1[] = "PATH=/bin:/usr/bin", p2[] = "HOME=/fake", p3[] = "LD_PRELOAD=/x.so", p4[] = "A=1";
  char* env[] = {p1, p2, p3, p4, nullptr};
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> want, never;
    bool exact = false;  // want[0] is the whole output
  } cases[] = {
      {{"/usr/bin/env"},
       {"PATH=/bin:/usr/bin\n", "A=1\n", std::string("HOME=") + pw->pw_dir + "\n",
        "USER=" + user + "\n", std::string("SHELL=") + pw->pw_shell + "\n"},
       {"VN_INHERITED_MARKER", "HOME=/fake", "LD_PRELOAD"}},
      {{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
       {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n"},
       {}},
      {{"/bin/ls", "/proc/self/fd"}, {"0\n1\n2\n3\n"}, {}, true},  // 3: ls's own listing
      {{"/usr/bin/readlink", "/proc/self/fd/0"}, {"/dev/null\n"}, {}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> a = k.argv;
    std::vector<char*> argv;
    for (std::string& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    Capture c(4096);
    CCommand::Run r;
    r.argv = argv.data();
    r.env = env;
    r.user = user.c_str();
    r.flags = CCommand::kStdout | CCommand::kStderr;
    EXPECT_EQ(c.runCommand(r), 0) << k.argv[0] << c.err;
    if (k.exact) {
      EXPECT_EQ(c.out, k.want[0]);
    }
    for (const std::string& w : k.want) EXPECT_NE(c.out.find(w), std::string::npos) << w << c.out;
    for (const std::string& n : k.never) EXPECT_EQ(c.out.find(n), std::string::npos) << n;
  }
  // Its own process group: pid and process group id (fields 1 and 5 of its stat) agree.
  Capture g(4096);
  char c0[] = "/usr/bin/cut", c1[] = "-d ", c2[] = "-f1,5", c3[] = "/proc/self/stat";
  char* cut[] = {c0, c1, c2, c3, nullptr};
  int code = -1;
  g.runUserCommandWait(nullptr, cut, nullptr, &code, CCommand::kArgVector | CCommand::kStdout);
  std::string pid = g.out.substr(0, g.out.find(' '));
  EXPECT_EQ(g.out, pid + " " + pid + "\n");

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(keep);
  unsetenv("VN_INHERITED_MARKER");
}

TEST(CCommand, ExitCodesAreCodesNeverWaitStatuses) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255},
               {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& k : cases) {
    Capture c(64);
    CCommand::Run r;
    r.cmdLine = k.line;
    EXPECT_EQ(c.runCommand(r), k.code) << k.line;
    int code = -1;
    int st = c.runCommandWait(k.line, nullptr, &code, 0);
    EXPECT_EQ(code, k.code) << k.line;
    EXPECT_EQ(st, c.getExitStatus());  // the old entry still answers the wait status
  }
}

// Daemons reap every child they are told of (waitpid(-1) on SIGCHLD): the command's status
// must stay ours all the same.
TEST(CCommand, ExitCodeSurvivesAReaperOfAllChildren) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) {
      waitpid(-1, nullptr, WNOHANG);
      usleep(200);
    }
  });
  for (int i = 0; i < 20; ++i) {
    Capture c(64);
    CCommand::Run r;
    r.cmdLine = "exit 3";
    c.setTimeLimit(10000);
    EXPECT_EQ(c.runCommand(r), 3);
    EXPECT_FALSE(c.timedOut());
  }
  stop = true;
  reaper.join();
}

bool gone(pid_t p) {  // ended: no such process, or only its zombie left
  for (int i = 0; i < 200; ++i) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    if (!std::getline(st, s)) return true;
    size_t close_paren = s.rfind(')');
    if (close_paren != std::string::npos && s.size() > close_paren + 2 && s[close_paren + 2] == 'Z')
      return true;
    usleep(10000);
  }
  return false;
}

TEST(CCommand, KillFromAnotherThreadEndsTheGroup) {
  // A run that is killed ends at once with its group; one killed before it starts ends as it
  // starts.
  Capture c(4096);
  c.setTimeLimit(0);
  CCommand::Run r;
  r.cmdLine = "sleep 30 & echo $!; wait";
  r.flags = CCommand::kStdout;
  auto t0 = std::chrono::steady_clock::now();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.killRun();
  });
  EXPECT_EQ(c.runCommand(r), 128 + SIGKILL);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(c.timedOut());
  pid_t bg = pid_t(atoi(c.out.c_str()));
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone(bg));

  Capture early(64);
  early.setTimeLimit(0);
  early.killRun();
  r.cmdLine = "sleep 30";
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(early.runCommand(r), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(CCommand, RunTimeAndOutputAreBounded) {
  // Past the limit the whole group goes, the background child too.
  Capture c(4096);
  c.setTimeLimit(300);
  CCommand::Run r;
  r.cmdLine = "sleep 30 & echo $!; wait";
  r.flags = CCommand::kStdout;
  EXPECT_EQ(c.runCommand(r), 128 + SIGKILL);
  EXPECT_TRUE(c.timedOut());
  pid_t bg = pid_t(atoi(c.out.c_str()));
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone(bg));

  // A command that closes its output and sleeps is stopped too.
  Capture q(64);
  q.setTimeLimit(300);
  r.cmdLine = "exec >&- 2>&-; sleep 30";
  EXPECT_EQ(q.runCommand(r), 128 + SIGKILL);

  // A leftover that keeps the pipes open does not hold the run once the command has ended.
  Capture l(4096);
  r.cmdLine = "sleep 30 & echo $!";
  EXPECT_EQ(l.runCommand(r), 0);
  EXPECT_FALSE(l.timedOut());
  pid_t left = pid_t(atoi(l.out.c_str()));
  ASSERT_GT(left, 0);
  kill(left, SIGKILL);

  struct Case {
    size_t limit;
    size_t want;
    bool truncated;
  } cases[] = {{1000, 1000, true}, {5000, 5000, false}, {100000, 5000, false}};
  for (const Case& k : cases) {
    Capture o(256);
    o.setOutputLimit(k.limit);
    r.cmdLine = "head -c 5000 /dev/zero | tr '\\0' a; head -c 5000 /dev/zero >&2";
    r.flags = CCommand::kStdout | CCommand::kStderr;
    EXPECT_EQ(o.runCommand(r), 0);
    EXPECT_EQ(o.out.size(), k.want) << k.limit;
    EXPECT_EQ(o.err.size(), k.want) << k.limit;
    EXPECT_EQ(o.outputTruncated(), k.truncated) << k.limit;
  }
}

// The soft limit warns the group with SIGTERM once; the time limit still ends one that stays.
TEST(CCommand, SoftLimitSendsTermBeforeTheKill) {
  struct Case {
    const char* cmd;
    unsigned soft, hard;
    int code;
    bool term, timedOut;
  } cases[] = {
      {"trap 'echo term; exit 7' TERM; sleep 30 & wait", 200, 5000, 7, true, false},
      {"trap '' TERM; sleep 30", 200, 600, 128 + SIGKILL, true, true},
      {"exit 3", 200, 5000, 3, false, false},
      {"trap 'exit 7' TERM; sleep 1", 0, 5000, 0, false, false},
  };
  for (const Case& k : cases) {
    Capture c(256);
    c.setSoftTimeLimit(k.soft);
    c.setTimeLimit(k.hard);
    CCommand::Run r;
    r.cmdLine = k.cmd;
    r.flags = CCommand::kStdout;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.runCommand(r), k.code) << k.cmd;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.termSent(), k.term) << k.cmd;
    EXPECT_EQ(c.timedOut(), k.timedOut) << k.cmd;
    if (k.code == 7) {
      EXPECT_EQ(c.out, "term\n");
      EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
    if (k.timedOut) {
      EXPECT_GE(took, std::chrono::milliseconds(k.hard));
    }
  }
}

TEST(CCommand, CheckedDescriptorIsWhatRuns) {
  fs::path dir = fs::temp_directory_path() / ("vn_cmd_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "tool", other = dir / "other";
  {
    std::ofstream(script) << "#!/bin/sh\necho checked \"$1\"\n";
    std::ofstream(other) << "#!/bin/sh\necho swapped\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::permissions(other, fs::perms::owner_all);
  int fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(other, script);  // the path now names another file

  Capture c(4096);
  std::string a0 = script.string();
  char a1[] = "x;y";
  char* argv[] = {a0.data(), a1, nullptr};
  CCommand::Run r;
  r.argv = argv;
  r.execFd = fd;
  r.flags = CCommand::kStdout;
  EXPECT_EQ(c.runCommand(r), 0);
  EXPECT_EQ(c.out, "checked x;y\n");
  close(fd);

  int bin = open("/bin/echo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bin, 0);
  Capture b(4096);
  char e0[] = "echo", e1[] = "bin";
  char* eargv[] = {e0, e1, nullptr};
  r.argv = eargv;
  r.execFd = bin;
  EXPECT_EQ(b.runCommand(r), 0);
  EXPECT_EQ(b.out, "bin\n");
  close(bin);
  fs::remove_all(dir);
}

// The ids change in the child alone: the parent stays root, the child is the user with the
// user's groups, none of ours.
TEST(CCommand, RunsAsTheNamedUserWithItsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  uid_t nobody = pw->pw_uid;
  Capture c(4096);
  char a0[] = "/usr/bin/id";
  char* argv[] = {a0, nullptr};
  CCommand::Run r;
  r.argv = argv;
  r.user = "nobody";
  r.flags = CCommand::kStdout;
  EXPECT_EQ(c.runCommand(r), 0);
  std::string want = "uid=" + std::to_string(nobody) + "(";
  EXPECT_EQ(c.out.rfind(want, 0), 0u) << c.out;
  EXPECT_EQ(c.out.find("(root)"), std::string::npos) << c.out;
  EXPECT_EQ(geteuid(), 0u);
}

TEST(CCommand, UnknownUserRunsNothing) {
  fs::path marker = fs::temp_directory_path() / ("vn_cmd_marker_" + std::to_string(getpid()));
  std::string line = "touch " + marker.string();
  Capture c(64);
  CCommand::Run r;
  r.cmdLine = line.c_str();
  r.user = "no-such-user-here";
  EXPECT_THROW(c.runCommand(r), CException);
  EXPECT_FALSE(fs::exists(marker));
}

// ---- threads ----

struct Thrower : CRunnable {
  std::atomic<int> handled{0};
  int run(void*) override { throw CException("boom", 7); }
  void handleException(std::exception& e) override {
    if (std::string(e.what()) == "boom") handled = 1;
  }
  ~Thrower() override { stopThread(); }
};

struct Sleeper : CRunnable {
  std::atomic<bool> started{false};
  int run(void* arg) override {
    started = true;
    if (arg) return 42;
    for (;;) sleep(1);  // a cancellation point
  }
  ~Sleeper() override { stopThread(); }
};

TEST(CRunnable, ExceptionsStopAtTheBoundaryAndDestructionEndsTheThread) {
  Thrower t;
  t.start();
  t.join();
  EXPECT_EQ(t.handled.load(), 1);

  Sleeper r;
  int one = 1;
  r.start(&one);
  EXPECT_EQ(r.join(), 42);
  {
    Sleeper s;
    s.start(nullptr);
    while (!s.started) usleep(1000);
    EXPECT_TRUE(s.isRunning());
  }  // cancelled and joined, or this test hangs
}

// ---- heap ----

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vn_memmap_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "heap").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(HeapTest, BlocksAndOffsetsSurviveAReopen) {
  std::vector<uint32_t> offs;
  {
    CMemMap m(path_.c_str(), 20, 0, nullptr);
    memcpy(m.getHeader(), "AUD2", 4);
    for (int i = 0; i < 50; ++i) {
      char* p = static_cast<char*>(m.alloc(100 + i, 1));
      ASSERT_NE(p, nullptr);
      snprintf(p, 100, "record %d", i);
      offs.push_back(m.offset(p));
    }
    // A block bigger than the file makes it grow only when allowed.
    EXPECT_EQ(m.alloc(1 << 20, 0), nullptr);
    void* big = m.alloc(1 << 20, 1);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(m.getBlkSize(big), (1u << 20) + m.getBlkHdrSize());
    m.free(big);
    m.free(m.getPtr(offs[10]));
    offs[10] = 0;
    EXPECT_EQ(m.getBlockCount(), 49u);
    EXPECT_EQ(m.isCorrupted(), 0);
    EXPECT_EQ(m.compress(1 << 19), 1);
    EXPECT_EQ(m.sync(), 0);
  }
  CMemMap m(path_.c_str(), 20, 0, nullptr);
  EXPECT_EQ(memcmp(m.getHeader(), "AUD2", 4), 0);
  EXPECT_EQ(m.getBlockCount(), 49u);
  EXPECT_EQ(m.isCorrupted(), 0);
  for (int i = 0; i < 50; ++i) {
    if (!offs[i]) continue;
    EXPECT_EQ(std::string(static_cast<char*>(m.getPtr(offs[i]))), "record " + std::to_string(i));
  }
  EXPECT_GT(m.getFreeSize(), 1u << 20);
  EXPECT_LE(m.getFreeSize(), m.getTotalSize());
}

TEST_F(HeapTest, DamageIsFoundAndABadFileIsRefused) {
  uint32_t off;
  {
    CMemMap m(path_.c_str(), 20, 0, nullptr);
    void* a = m.alloc(64, 1);
    m.alloc(64, 1);
    off = m.offset(a) - m.getBlkHdrSize();
  }
  struct Damage {
    uint32_t at;
    uint32_t value;
  } damages[] = {{0, 0x12345},      // size not a multiple of 16
                 {0, 0xFFFFFFF0},   // size past the file
                 {8, 0},            // block magic
                 {4, 7}};           // flags
  for (const Damage& d : damages) {
    fs::path copy = dir_ / "damaged";
    fs::copy_file(path_, copy, fs::copy_options::overwrite_existing);
    {
      int fd = open(copy.c_str(), O_RDWR);
      ASSERT_EQ(pwrite(fd, &d.value, 4, off + d.at), 4);
      close(fd);
    }
    CMemMap m(copy.c_str(), 20, 0, nullptr);
    EXPECT_NE(m.isCorrupted(), 0) << d.at << " " << d.value;
    // Allocation and freeing on the damaged heap stay inside the mapping.
    m.free(m.getPtr(off + m.getBlkHdrSize()));
    m.alloc(32, 0);
  }
  EXPECT_THROW(CMemMap(path_.c_str(), 24, 0, nullptr), CException);  // another user header
  std::ofstream(dir_ / "junk") << "not a heap at all, but long enough to hold a header of 64 bytes!!";
  EXPECT_THROW(CMemMap((dir_ / "junk").c_str(), 20, 0, nullptr), CException);
}

TEST_F(HeapTest, BlockWalkSeesAllocatedBlocksAndStepsOverADamagedHead) {
  CMemMap m(path_.c_str(), 20, 0, nullptr);
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(m.alloc(40 + 16 * i, 1));
  m.free(blocks[2]);
  auto walk = [&] {
    std::vector<void*> seen;
    for (void* b = m.nextBlock(nullptr); b; b = m.nextBlock(b)) seen.push_back(b);
    return seen;
  };
  EXPECT_EQ(walk(), (std::vector<void*>{blocks[0], blocks[1], blocks[3], blocks[4]}));
  // A damaged head hides its own block only.
  uint8_t* head = static_cast<uint8_t*>(blocks[1]) - m.getBlkHdrSize();
  memset(head, 0xEE, m.getBlkHdrSize());
  EXPECT_EQ(walk(), (std::vector<void*>{blocks[0], blocks[3], blocks[4]}));
}

// On a file system with a few free blocks: every mapped byte is backed (no SIGBUS on a store),
// a growth that cannot be backed fails with the disk's error, and the heap goes on as it was.
TEST(HeapOnASmallDisk, GrowthFailsCleanlyAndNothingWrittenIsLost) {
  vn_test::SmallFs disk(1024);
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  std::string path = disk.path("heap");
  std::vector<std::pair<uint32_t, std::string>> written;
  {
    CMemMap m(path.c_str(), 20, 0, nullptr);
    auto put = [&](uint32_t n, int grow) {
      char* p = static_cast<char*>(m.alloc(n, grow));
      if (!p) return false;
      std::string text = "block " + std::to_string(written.size());
      memset(p, 'x', n);
      memcpy(p, text.c_str(), text.size() + 1);
      written.emplace_back(m.offset(p), text);
      return true;
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(4000, 1));
    disk.fill(8192);
    uint32_t total = m.getTotalSize();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(total)) << "every mapped byte has its block";
    // Room inside the heap is used first; then a growth needs blocks the disk no longer has.
    while (put(4000, 0)) {
    }
    EXPECT_FALSE(put(200000, 1));
    EXPECT_EQ(m.lastGrowError(), ENOSPC);
    EXPECT_EQ(m.getTotalSize(), total);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(total)) << "a failed growth leaves the file's size";
    EXPECT_EQ(m.isCorrupted(), 0);
    // The mapping stays usable: free and allocate again, and every byte written is there.
    m.free(m.getPtr(written.back().first));
    written.pop_back();
    EXPECT_TRUE(put(4000, 0));
    for (const auto& [off, text] : written) EXPECT_EQ(std::string(static_cast<char*>(m.getPtr(off))), text);
    // Once there is room again the heap grows.
    disk.unfill();
    EXPECT_TRUE(put(200000, 1));
    EXPECT_EQ(m.lastGrowError(), 0);
  }
  CMemMap m(path.c_str(), 20, 0, nullptr);
  EXPECT_EQ(m.isCorrupted(), 0);
  EXPECT_EQ(m.getBlockCount(), written.size());
  for (const auto& [off, text] : written) EXPECT_EQ(std::string(static_cast<char*>(m.getPtr(off))), text);
}

// A heap file that cannot be backed at all is refused with the disk's error, not mapped.
TEST(HeapOnASmallDisk, ANewHeapThatCannotBeBackedIsNotMapped) {
  vn_test::SmallFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  disk.fill(0);
  try {
    CMemMap m(disk.path("heap").c_str(), 20, 0, nullptr);
    FAIL() << "mapped on a full disk";
  } catch (const CException& e) {
    EXPECT_STREQ(e.what(), "posix_fallocate");
    EXPECT_EQ(e.getErrorCode(), ENOSPC);
  }
}

// A kill during a growth leaves the file longer than the heap: the next open cuts it back.
// A heap whose own header is damaged is refused, and read as it is by a salvage open.
TEST_F(HeapTest, AnUnfinishedGrowthIsCutBackAndADamagedHeaderIsSalvaged) {
  std::vector<uint32_t> offs;
  uint32_t total;
  {
    CMemMap m(path_.c_str(), 20, 0, nullptr);
    for (int i = 0; i < 8; ++i) {
      char* p = static_cast<char*>(m.alloc(100, 1));
      snprintf(p, 100, "b%d", i);
      offs.push_back(m.offset(p));
    }
    total = m.getTotalSize();
  }
  ASSERT_EQ(truncate(path_.c_str(), off_t(total) + 3 * 65536), 0);
  {
    CMemMap m(path_.c_str(), 20, 0, nullptr);
    EXPECT_EQ(m.getTotalSize(), total);
    EXPECT_EQ(m.isCorrupted(), 0);
    EXPECT_EQ(fs::file_size(path_), total);
  }
  uint8_t junk[32];
  memset(junk, 0x5A, sizeof junk);
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(fd, junk, sizeof junk, 0), ssize_t(sizeof junk));
  close(fd);
  try {
    CMemMap m(path_.c_str(), 20, 0, nullptr);
    FAIL() << "a damaged header was taken";
  } catch (const CException& e) {
    EXPECT_STREQ(e.what(), CMemMap::kHeaderCall);
  }
  CMemMap s(CMemMap::Salvage{}, path_.c_str(), 20);
  std::vector<uint32_t> seen;
  for (void* b = s.nextBlock(nullptr); b; b = s.nextBlock(b)) seen.push_back(s.offset(b));
  EXPECT_EQ(seen, offs);
  EXPECT_EQ(std::string(static_cast<char*>(s.getPtr(offs[3]))), "b3");
  EXPECT_EQ(s.alloc(10, 1), nullptr);
  std::ofstream(dir_ / "short") << "VNMM";  // cut to a few bytes: nothing to read, no header
  CMemMap tiny(CMemMap::Salvage{}, (dir_ / "short").c_str(), 20);
  EXPECT_EQ(tiny.getHeader(), nullptr);
  EXPECT_EQ(tiny.nextBlock(nullptr), nullptr);
}

TEST(Exceptions, ErrorExceptionCarriesItsRecord) {
  CErrorException e("Cls", "fn", 12, "f.cpp", nullptr, -1, 0, 1, 0x18001, nullptr, "none.cat", 1,
                    14, "2620-014 An internal error occurred: %1$s %2$d.\n", "open", 2);
  EXPECT_EQ(e.getErrorCode(), 0x18001);
  EXPECT_STREQ(e.what(), "2620-014 An internal error occurred: open 2.\n");
  CErrorException copy(e);
  EXPECT_NE(copy.getError(), e.getError());
  EXPECT_EQ(copy.getError()->cu_error_id, 0x18001);
  CErrorException wrapped("g", 1, "g.cpp", e.getError());
  EXPECT_STREQ(wrapped.what(), e.what());
  EXPECT_EQ(CNoMemory().getErrorCode(), ENOMEM);
}

}  // namespace
