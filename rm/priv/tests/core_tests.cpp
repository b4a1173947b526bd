// The pieces of a root command run: the checksum over the command and filter files, the
// screening and splitting of the argument text, and the runner's capture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checksum.h"
#include "clparams.h"
#include "cmdexec.h"
#include "vn/sec_crc32.h"

using namespace privrm;
namespace fs = std::filesystem;

namespace {

uint32_t crc_of(const std::string& bytes) {
  sec_buffer_desc b{int32_t(bytes.size()), const_cast<char*>(bytes.data())};
  uint32_t c = 0;
  sec_crc32(&b, &c);
  return c;
}

struct Files : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vn_privrm_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

int fails_with_7(const sec_buffer_desc*, uint32_t* c) {
  *c = 99;
  return 7;
}

TEST_F(Files, ChecksumCoversBothFilesAndAZeroByteEach) {
  std::string abc = file("abc", "abc"), de = file("de", "de"), de0 = file("de0", std::string("d\0", 2)),
              empty = file("empty", "");
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = (dir / "missing").string();
  struct Case {
    const char* f1;
    const char* f2;
    int rc;
    uint32_t crc;
  } cases[] = {
      {abc.c_str(), nullptr, 0, crc_of(std::string("abc\0", 4))},
      {abc.c_str(), de.c_str(), 0, crc_of(std::string("abcde\0\0", 7))},
      {abc.c_str(), de0.c_str(), 0, crc_of(std::string("abcd\0\0\0", 7))},
      {nullptr, abc.c_str(), 0, crc_of(std::string("abc\0", 4))},
      {abc.c_str(), "", 0, crc_of(std::string("abc\0", 4))},          // empty: absent
      {abc.c_str(), "\x01\x02", 0, crc_of(std::string("abc\0", 4))},  // nothing printable
      {abc.c_str(), empty.c_str(), 0, crc_of(std::string("abc\0", 4))},
      {abc.c_str(), "   ", -1, 0},  // spaces are printable: a path that does not open
      {abc.c_str(), missing.c_str(), -1, 0},
      {empty.c_str(), nullptr, -1, 0},
      {nullptr, nullptr, -1, 0},
      {fifo.c_str(), nullptr, -1, 0},           // never blocks on the open
      {dir.c_str(), nullptr, -1, 0},            // not a regular file
  };
  for (const Case& k : cases) {
    uint32_t crc = 12345;
    EXPECT_EQ(calcSecCRC32(k.f1, k.f2, &crc), k.rc) << (k.f1 ? k.f1 : "-") << " " << (k.f2 ? k.f2 : "-");
    EXPECT_EQ(crc, k.crc) << (k.f1 ? k.f1 : "-") << " " << (k.f2 ? k.f2 : "-");
  }
  EXPECT_NE(crc_of(std::string("abcde\0\0", 7)), crc_of(std::string("abcd\0\0\0", 7)));
  uint32_t again = 0;
  EXPECT_EQ(calcSecCRC32(abc.c_str(), de.c_str(), &again), 0);
  EXPECT_EQ(again, cases[1].crc);  // the same files, the same value

  ChecksumOptions failing;
  failing.crc = fails_with_7;
  uint32_t crc = 1;
  EXPECT_EQ(calcSecCRC32(abc.c_str(), nullptr, &crc, failing), 7);
  EXPECT_EQ(crc, 0u);
}

TEST_F(Files, ChecksumKeepsTheDescriptorOfWhatItRead) {
  std::string cmd = file("cmd", "original"), other = file("other", "swapped");
  uint32_t crc = 0;
  FileFd fd1, fd2;
  ASSERT_EQ(calcSecCRC32(cmd.c_str(), nullptr, &crc, {}, &fd1, &fd2), 0);
  ASSERT_GE(fd1.get(), 0);
  EXPECT_EQ(fd2.get(), -1);
  fs::rename(other, cmd);
  char buf[16] = {};
  EXPECT_EQ(pread(fd1.get(), buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "original");
  EXPECT_EQ(fcntl(fd1.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Another process holds a write lock: three refused attempts, a pause after each, then -1.
// The pause is short here (it is 5 s in the daemon); the lock is held longer than all three.
TEST_F(Files, ChecksumGivesUpOnAFileWriteLockedElsewhere) {
  std::string cmd = file("locked", "abc");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = open(cmd.c_str(), O_RDWR);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    sleep(20);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  ChecksumOptions quick;
  quick.lockPauseMs = 100;
  uint32_t crc = 5;
  auto t0 = std::chrono::steady_clock::now();
  int rc = calcSecCRC32(cmd.c_str(), nullptr, &crc, quick);
  auto waited = std::chrono::steady_clock::now() - t0;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(crc, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(300));  // three pauses, the last one too

  // Released: the same call succeeds.
  EXPECT_EQ(calcSecCRC32(cmd.c_str(), nullptr, &crc, quick), 0);
  EXPECT_EQ(crc, crc_of(std::string("abc\0", 4)));
}

TEST(ClParams, ScreeningRefusesShellCharactersAndEveryControlByte) {
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {{"", false},          {"-a -l", false},     {"/tmp/x.y_z-1,2=3@4%+:#!", false},
               {"a;b", true},        {"$(id)", true},      {"a|b", true},
               {"x\nid", true},      {"x\rid", true},      {"a\tb", true},
               {"\x7f", true},       {std::string("a\0b", 3), true},
               {"caf\xc3\xa9", false}};
  for (const Case& k : cases) EXPECT_EQ(hasRefusedChar(k.text), k.refused) << k.text;
  for (char c : std::string("&;`'\\|*?~<>^()[]{}$\"")) {
    size_t pos = 99;
    EXPECT_TRUE(hasRefusedChar(std::string("ab") + c, &pos)) << c;
    EXPECT_EQ(pos, 2u);
  }
  for (int c = 1; c < 0x20; ++c) EXPECT_TRUE(hasRefusedChar(std::string(1, char(c)))) << c;
}

TEST(ClParams, SplitAtBlanksAndTheHistoryLine) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {{"", {}, "/usr/bin/uptime"},
               {"-a -l", {"-a", "-l"}, "/usr/bin/uptime -a -l"},
               {"  -a   -l  ", {"-a", "-l"}, "/usr/bin/uptime   -a   -l  "},
               {"one", {"one"}, "/usr/bin/uptime one"}};
  for (const Case& k : cases) {
    EXPECT_EQ(splitArgs(k.text), k.args) << k.text;
    EXPECT_EQ(commandLine("/usr/bin/uptime", k.text), k.line);
  }
  EXPECT_EQ(commandLine("/usr/bin/uptime", nullptr), "/usr/bin/uptime");
}

TEST(CmdExecRun, CapturesBothStreamsAndAnswersTheExitCode) {
  if (geteuid() != 0) GTEST_SKIP() << "root commands need root";
  struct Case {
    const char* script;
    int status;
    size_t out, err;
  } cases[] = {{"exit 0", 0, 0, 0},
               {"echo hi; exit 3", 3, 3, 0},
               {"head -c 300 /dev/zero | tr '\\0' e >&2", 0, 0, 300},
               {"head -c 70000 /dev/zero | tr '\\0' o; echo x >&2; kill -TERM $$", 128 + SIGTERM, 70000, 2},
               {"head -c 3000000 /dev/zero | tr '\\0' o", 0, CmdExec::kOutputLimit, 0}};
  for (const Case& k : cases) {
    CmdExec x;
    char a0[] = "/bin/sh", a1[] = "-c";
    std::string s = k.script;
    char* argv[] = {a0, a1, s.data(), nullptr};
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(x.Execute(argv, 3, &out, &err), k.status) << k.script;
    EXPECT_EQ(out ? strlen(out) : 0, k.out) << k.script;
    EXPECT_EQ(err ? strlen(err) : 0, k.err) << k.script;
    free(out);
    free(err);
  }
  // Nothing of our environment reaches it: only PATH and the user's entries.
  setenv("LD_PRELOAD", "/nonexistent/evil.so", 1);
  setenv("VN_CONTROLLER_MARK", "1", 1);
  CmdExec x;
  char e0[] = "/usr/bin/env";
  char* argv[] = {e0, nullptr};
  char* out = nullptr;
  EXPECT_EQ(x.Execute(argv, 1, &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  std::string env = out;
  free(out);
  unsetenv("LD_PRELOAD");
  unsetenv("VN_CONTROLLER_MARK");
  EXPECT_EQ(env.find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(env.find("VN_CONTROLLER_MARK"), std::string::npos);
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  EXPECT_NE(env.find("USER=root\n"), std::string::npos);

  char n0[] = "/nonexistent/tool";
  char* none[] = {n0, nullptr};
  EXPECT_EQ(x.Execute(none, 3, nullptr, nullptr), CmdExec::kRunFailed);
}

}  // namespace
