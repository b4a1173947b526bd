// The private run root leaves nothing behind however its test ends, and gives VN_ROOT back.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vn_test_root.h"

namespace {

namespace fs = std::filesystem;

std::string env_root() {
  const char *r = std::getenv("VN_ROOT");
  return r ? r : "(unset)";
}

TEST(RunRoot, MadeNamedAndGoneWithTheEnvironmentBack) {
  struct Case {
    const char *before;  // VN_ROOT before the root, null: unset
    vn_test::RunRoot::Env env;
    vn_test::RunRoot::Place place;
  } cases[] = {{nullptr, vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kTmp},
               {"/somewhere/else", vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kTmp},
               {"/somewhere/else", vn_test::RunRoot::Env::kLeave, vn_test::RunRoot::Place::kTmp},
               {nullptr, vn_test::RunRoot::Env::kLeave, vn_test::RunRoot::Place::kTmp},
               {nullptr, vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kMemory}};
  const std::string memory = fs::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
  for (const Case &c : cases) {
    if (c.before) setenv("VN_ROOT", c.before, 1); else unsetenv("VN_ROOT");
    const std::string before = env_root();
    std::string made;
    {
      vn_test::RunRoot root;
      made = root.make("vn-root-test-", c.env, c.place);
      const std::string under = c.place == vn_test::RunRoot::Place::kTmp ? "/tmp/" : memory;
      ASSERT_EQ(made.rfind(under + "vn-root-test-", 0), 0u) << made;
      EXPECT_TRUE(fs::is_directory(made));
      EXPECT_EQ(env_root(), c.env == vn_test::RunRoot::Env::kSet ? made : before);
      EXPECT_EQ(root / "var/x", made + "/var/x");
      fs::create_directories(root / "var/vn/cfg");
      std::ofstream(root / "var/vn/cfg/file") << "x\n";
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(env_root(), before);
  }
  unsetenv("VN_ROOT");
}

// A second make replaces the first root; remove says whether the folder went.
TEST(RunRoot, MadeAgainAndRemoved) {
  vn_test::RunRoot root("vn-root-test-");
  const std::string first = root.path();
  root.make("vn-root-test-");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_NE(root.path(), first);
  EXPECT_EQ(env_root(), root.path());
  const std::string second = root.path();
  EXPECT_TRUE(root.remove());
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(env_root(), "(unset)");
  EXPECT_TRUE(root.remove());
}

// A process that exits past the destructor (a failed internal check) leaves no root; a forked
// child that exits or removes its copy leaves its parent's root in place.
TEST(RunRoot, ExitAndForkedChildren) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t c = fork();
  if (c == 0) {
    close(p[0]);
    static vn_test::RunRoot *root = new vn_test::RunRoot("vn-root-test-");  // never destroyed
    if (write(p[1], root->path().c_str(), root->path().size()) < 0) _exit(2);
    close(p[1]);
    std::exit(1);
  }
  close(p[1]);
  char buf[256] = {};
  ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
  close(p[0]);
  waitpid(c, nullptr, 0);
  EXPECT_FALSE(fs::exists(buf)) << buf;

  vn_test::RunRoot root("vn-root-test-");
  for (bool removes : {false, true}) {
    c = fork();
    if (c == 0) {
      if (removes && root.remove()) _exit(3);
      std::exit(0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << removes;
    EXPECT_TRUE(fs::is_directory(root.path())) << removes;
  }
}

// The master (restarted by the test itself), a process of the root's own and a manager's
// segment all go with the root.
TEST(RunRoot, MasterProcessesAndSegmentsGo) {
  std::string made;
  pid_t master = 0, other = 0;
  int seg = -1;
  {
    vn_test::RunRoot root("vn-root-test-");
    made = root.path();
    std::string out;
    ASSERT_TRUE(root.start_master(&out)) << out;
    const pid_t first = root.master();
    ASSERT_GT(first, 0);
    root.stop_master();
    EXPECT_FALSE(vn_e2e::alive(first));
    EXPECT_EQ(root.master(), 0);
    vn_e2e::Cmd r = vn_e2e::sh(vn_e2e::bin("sxmmstr") + " -t 10");
    ASSERT_EQ(r.code, 0) << r.out;
    master = root.master();
    EXPECT_GT(master, 0);
    EXPECT_NE(master, first);
    vn_e2e::Cmd s = vn_e2e::sh("sleep 600 >/dev/null 2>&1 & echo $!");
    other = std::atoi(s.out.c_str());
    ASSERT_GT(other, 0);
    seg = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(seg, 0);
    fs::create_directories(root / "var/vn/IW/lck/vq");
    std::ofstream(root / "var/vn/IW/lck/vq/RMVN.TestSHM") << seg << "\n";
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(vn_e2e::alive(master));
  EXPECT_FALSE(vn_e2e::alive(other));
  shmid_ds ds;
  EXPECT_NE(shmctl(seg, IPC_STAT, &ds), 0);
  if (vn_e2e::alive(other)) kill(other, SIGKILL);
}

}  // namespace
