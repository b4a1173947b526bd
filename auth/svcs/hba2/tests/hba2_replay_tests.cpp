// Replay protection: the window, the lists, and the ring log across restarts, damage and
// small file systems. Each test has its own run root.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hba2_test_util.h"
#include "vn/hba2_replay.h"
#include "vn_test_root.h"

namespace {

// Runs the replay check against a real log file in a temporary root, with the settings and the
// failure reports replaced by hooks. The hooks read and write the globals here, so a test can
// change the time-to-live or the smallest log size while it runs. The usual path is set-up, a few
// calls to check, then a look at the log's header or a restart that must find the same pairs
// again. Each logged pair takes 16 bytes after a 24-byte header, which is where the sizes in the
// tests come from. The last test needs a mount namespace and does its work in a child process.
int g_ttl = 300, g_filemin = 4096;
std::vector<int> g_feb;

// Gives each test an empty root with the log's folder in place and puts the globals back to their
// defaults. Set-up of the replay protection is left to the tests, because several change g_filemin
// first.
class Hba2Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("hba2rpl.");
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/var/vn/IW/run/vncas");
    g_ttl = 300;
    g_filemin = 4096;
    g_feb.clear();
    hba2__ttl_hook = [] { return g_ttl; };
    hba2__filemin_hook = [] { return g_filemin; };
    hba2__feb_hook = [](int kind, const char *, int, int) { g_feb.push_back(kind); };
  }
  void TearDown() override {
    // The replay state is global to the process, so it is dropped before the next test uses
    // another root.
    hba2__replay_reset();
  }
  std::string log() const { return root_ + HBA2_C_RPL_PATH; }
  // Offers a credential with only owner, time and nonce filled in and returns the verdict: 0
  // accepted, 33 outside the window, 13 seen before.
  static int check(int64_t time, uint64_t nonce) {
    hba2_cred_desc c{};
    char owner[] = "alice";
    c.owner = {6, owner};
    c.time = time;
    c.nonce = nonce;
    return hba2__verify_creds_replay(&c);
  }
  // Stands in for a daemon restart: the state in memory goes, and what set-up then knows comes
  // from the log. Set g_ttl and g_filemin before the call to have them apply to the load.
  void restart() {
    hba2__replay_reset();
    ASSERT_EQ(hba2__replay_protection_init(), 0);
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

int64_t now() { return int64_t(::time(nullptr)); }

// The window includes both its ends: 300 seconds either way passes and 301 does not. A replay is
// the same time together with the same nonce, so nonce 7 is accepted again at t - 1. The offsets
// of 2^32 seconds would become 0 if the difference were cut to 32 bits, and would then pass.
TEST_F(Hba2Replay, WindowAndReplays) {
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  int64_t t = now();
  struct Case {
    const char *what;
    int64_t time;
    uint64_t nonce;
    int rc;
    const char *msg;
  } cases[] = {
      {"300 s ago", t - 300, 1, 0, ""},
      {"300 s ahead", t + 300, 2, 0, ""},
      {"301 s ago", t - 301, 3, 33, "Time skew value in seconds: 301"},
      {"301 s ahead", t + 301, 4, 33, "2649-153"},
      {"far past: no wrap into the window", t - (int64_t(1) << 32), 5, 33, "2649-153"},
      {"far future: no wrap into the window", t + (int64_t(1) << 32), 6, 33, "2649-153"},
      {"a new pair", t, 7, 0, ""},
      {"the same pair again", t, 7, 13, "2649-154"},
      {"the same nonce, another time", t - 1, 7, 0, ""},
      {"the same time, another nonce", t, 8, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.time, c.nonce), c.rc);
    if (c.rc) {
      EXPECT_NE(hba2_error_text().find(c.msg), std::string::npos) << hba2_error_text();
    }
  }
  // Five of the ten cases are accepted, and only those are logged: 80 bytes.
  EXPECT_EQ(hba2__replay_header()->used, 5u * 16);
  // A refused credential records nothing: a repeat of a skewed one is refused the same way.
  EXPECT_EQ(check(t - 301, 3), 33);
}

TEST_F(Hba2Replay, TimeToLiveZeroChecksNothing) {
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  g_ttl = 0;
  // Time 1 is decades outside any window, and the second call is an exact repeat; both pass and
  // neither is logged.
  EXPECT_EQ(check(1, 1), 0);
  EXPECT_EQ(check(1, 1), 0);
  EXPECT_EQ(hba2__replay_header()->used, 0u);
}

TEST_F(Hba2Replay, NewLogAndRestart) {
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  // 4096 entries of 16 bytes plus the header: 65536 + 24.
  EXPECT_EQ(std::filesystem::file_size(log()), 65560u);
  struct stat st;
  ASSERT_EQ(stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto *h = hba2__replay_header();
  EXPECT_EQ(h->magic, HBA2_C_RPL_MAGIC);
  EXPECT_EQ(h->capacity, 65536u);
  int64_t t = now();
  g_ttl = 999;
  ASSERT_EQ(check(t - 900, 1), 0);  // older than the next start's time-to-live
  ASSERT_EQ(check(t, 2), 0);
  g_ttl = 300;
  restart();
  int loaded = 0;
  for (int i = 0; i < hba2__noof_replay_arrays; ++i) loaded += hba2__replay_arrays[i].count;
  // Loading drops the pair that is 900 seconds old, since the time-to-live is now 300; only the
  // pair at t returns to the lists.
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(check(t, 2), 13);
  // The old pair still takes its 16 bytes in the log although it was not loaded, and the refused
  // repeat added nothing.
  EXPECT_EQ(hba2__replay_header()->used, 32u);
}

TEST_F(Hba2Replay, RingWrapsOverEntriesOlderThanTheTimeToLive) {
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  int64_t t = now();
  g_ttl = 999;
  // 4096 pairs fill the ring exactly, so the write offset is back at 0 while the used size stays
  // at the full capacity.
  for (uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(check(t - 900, i + 1), 0);
  const auto *h = hba2__replay_header();
  EXPECT_EQ(h->write_offset, 0u);
  EXPECT_EQ(h->used, 65536u);
  g_ttl = 300;  // the logged pairs are now older than the time-to-live
  ASSERT_EQ(check(t, 9999), 0);
  h = hba2__replay_header();
  EXPECT_EQ(h->capacity, 65536u);
  EXPECT_EQ(h->used, 65536u);
  EXPECT_EQ(h->write_offset, 16u);
  int64_t first;
  // The new pair replaced the oldest one, in the first slot after the header; an entry begins with
  // its time.
  std::memcpy(&first, reinterpret_cast<const unsigned char *>(h) + 24, 8);
  EXPECT_EQ(first, t);
}

TEST_F(Hba2Replay, RingGrowsRatherThanOverwriteYoungEntries) {
  g_filemin = 16;
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  int64_t t = now();
  // Sixteen pairs fill the 256-byte ring. The seventeenth finds the oldest still inside the
  // time-to-live, so the capacity doubles to 512 and 17 * 16 = 272 bytes are in use.
  for (uint64_t i = 0; i < 17; ++i) ASSERT_EQ(check(t, i + 1), 0);
  const auto *h = hba2__replay_header();
  EXPECT_EQ(h->capacity, 512u);
  EXPECT_EQ(h->used, 17u * 16);
  EXPECT_EQ(std::filesystem::file_size(log()), 24u + 512);
  // Every pair survives a restart, the first one too.
  restart();
  EXPECT_EQ(check(t, 1), 13);
  EXPECT_EQ(check(t, 17), 13);
  // Up to its cap: then the oldest entry is overwritten.
  for (uint64_t i = 17; i < 16 * 16 + 5; ++i) ASSERT_EQ(check(t, i + 1), 0);
  EXPECT_EQ(hba2__replay_header()->capacity, 16u * 16 * HBA2_C_RPL_GROWTH_CAP);
}

TEST_F(Hba2Replay, SettingGrowsAnExistingLogKeepingItsEntries) {
  g_filemin = 16;
  ASSERT_EQ(hba2__replay_protection_init(), 0);
  int64_t t = now();
  ASSERT_EQ(check(t, 1), 0);
  g_filemin = 64;
  restart();
  EXPECT_EQ(hba2__replay_header()->capacity, 64u * 16);
  EXPECT_EQ(check(t, 1), 13);
  std::ifstream f(log(), std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(b.size(), 24u + 64 * 16);
  // The old ring ended at 256, so this is the first byte that the growth to 1024 added.
  EXPECT_EQ(b[24 + 256], 0xff);  // the added area is filler blocks
  g_filemin = 16;
  restart();
  EXPECT_EQ(hba2__replay_header()->capacity, 64u * 16);  // lowering leaves it
}

// Every case damages one property of a good log holding one pair. Set-up must report it, remove
// the file and start a new log of full size. The test must run as root, because one case changes
// the file's owner.
TEST_F(Hba2Replay, UnusableLogsAreReplaced) {
  struct Case {
    const char *what;
    void (*spoil)(const std::string &path);
  } cases[] = {
      {"size is not capacity + 24", [](const std::string &p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"group or others can write", [](const std::string &p) { chmod(p.c_str(), 0666); }},
      {"not owned by root", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }},
      {"shorter than a header", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); }},
      {"used size beyond the capacity",
       [](const std::string &p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Still a multiple of 16, so only the check against the capacity can refuse it. The used
         // size is at byte 20 of the header, the write offset at byte 16.
         uint32_t v = 65536 + 16;
         f.seekp(20);
         f.write(reinterpret_cast<char *>(&v), 4);
       }},
      {"used size not a multiple of 16",
       [](const std::string &p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         uint32_t v = 20;
         f.seekp(20);
         f.write(reinterpret_cast<char *>(&v), 4);
       }},
      {"write offset at the capacity",
       [](const std::string &p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // A multiple of 16 again; the last valid offset is 65536 - 16 = 65520.
         uint32_t v = 65536;
         f.seekp(16);
         f.write(reinterpret_cast<char *>(&v), 4);
       }},
      {"write offset not a multiple of 16",
       [](const std::string &p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         uint32_t v = 8;
         f.seekp(16);
         f.write(reinterpret_cast<char *>(&v), 4);
       }},
  };
  int64_t t = now();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    hba2__replay_reset();
    std::filesystem::remove_all(log());
    ASSERT_EQ(hba2__replay_protection_init(), 0);
    ASSERT_EQ(check(t, 1), 0);
    // The log is let go before it is spoiled, so that the next set-up meets the damage when it
    // opens the file.
    hba2__replay_reset();
    c.spoil(log());
    g_feb.clear();
    ASSERT_EQ(hba2__replay_protection_init(), 0);
    EXPECT_NE(std::find(g_feb.begin(), g_feb.end(), int(HBA2_FEB_FILE)), g_feb.end());
    EXPECT_NE(std::find(g_feb.begin(), g_feb.end(), int(HBA2_FEB_UNLINK)), g_feb.end());
    EXPECT_EQ(std::filesystem::file_size(log()), 65560u);
    EXPECT_EQ(hba2__replay_header()->used, 0u);
    EXPECT_EQ(check(t, 1), 0);  // the pair was lost with the log
  }
  // A log that cannot be removed (a directory in its place) ends the set-up after one retry.
  hba2__replay_reset();
  std::filesystem::remove_all(log());
  // A folder with something in it can be removed neither by unlink nor by rmdir.
  std::filesystem::create_directories(log() + "/x");
  g_feb.clear();
  EXPECT_EQ(hba2__replay_protection_init(), 105);
  EXPECT_EQ(std::count(g_feb.begin(), g_feb.end(), int(HBA2_FEB_UNLINK)), 2);
}

// In a mount namespace of its own, a small tmpfs under the log's folder.
int run_on_tmpfs(const std::string &dir, const char *size, bool fill_it) {
  // The mount and the replay state stay in the child, which reports by exit status: 0 for a good
  // smaller log, 2 for a wrong one, 77 when the mount is not possible, 105 when set-up returned
  // that, 1 for other set-up errors. _exit leaves out the parent's clean-up handlers.
  pid_t pid = fork();
  if (pid == 0) {
    // Without MS_PRIVATE the tmpfs could spread to the parent's namespace and cover the real
    // folder there.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    std::string opts = std::string("size=") + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) _exit(77);
    if (fill_it) {
      std::ofstream f(dir + "/filler", std::ios::binary);
      std::string block(4096, 'x');
      // Writes up to 256 KiB but stops as soon as the file system is full.
      for (int i = 0; i < 64 && f.good(); ++i) f << block;
    }
    int rc = hba2__replay_protection_init();
    if (rc) _exit(rc == 105 ? 105 : 1);
    const auto *h = hba2__replay_header();
    bool ok = h && h->capacity < 65536 && h->capacity >= 16 && h->capacity % 16 == 0 &&
              std::filesystem::file_size(dir + "/vnguardd.rpl") == 24u + h->capacity;
    _exit(ok ? 0 : 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Hba2Replay, SmallFileSystemGivesASmallerLog) {
  std::string dir = root_ + "/var/vn/IW/run/vncas";
  int rc = run_on_tmpfs(dir, "32k", false);
  if (rc == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(rc, 0);
  // Each run mounts its own tmpfs, so nothing is left over from the first one. With the space
  // filled beforehand, not even a small log fits.
  EXPECT_EQ(run_on_tmpfs(dir, "8k", true), 105);
}

}  // namespace
