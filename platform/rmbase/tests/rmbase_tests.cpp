// vorn_base: commands with a cleaned environment and captured output, threads whose
// exceptions never escape, and the memory-mapped heap across a reopen and a damaged block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vn/vorn_base.h"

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
