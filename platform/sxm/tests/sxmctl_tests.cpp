// sxmctl run with its output gone: the broker closes a start or stop command's pipe when the
// start window ends or the manager's socket closes, and the command's exit status is what it
// logs. A stop that worked ends with 0 and one refused with 1, never by SIGPIPE.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "vn_e2e.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

class SxmCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-sxmctl-");
    ASSERT_FALSE(root_.empty());
    std::string out;
    ASSERT_TRUE(run_root_.start_master(&out)) << out;
  }
  // sxmctl with standard output and error on a pipe whose reader has closed it; its wait status.
  static int without_reader(const std::vector<std::string> &args) {
    int p[2];
    if (pipe(p) != 0) return -1;
    close(p[0]);
    const std::string prog = bin("sxmctl");
    pid_t c = fork();
    if (c == 0) {
      signal(SIGPIPE, SIG_DFL);  // as the broker's children get it
      dup2(p[1], 1);
      dup2(p[1], 2);
      std::vector<char *> argv{const_cast<char *>("sxmctl")};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(p[1]);
    int st = 0;
    waitpid(c, &st, 0);
    return st;
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

TEST_F(SxmCtl, ExitStatusStandsWhenTheOutputIsGone) {
  ASSERT_EQ(sh(bin("sxmctl") + " add sleeper /bin/sleep -a 600 -c signal -n TERM -f KILL -r no").code, 0);
  ASSERT_EQ(sh(bin("sxmctl") + " start sleeper").code, 0);
  struct {
    const char *what;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"a stop that worked", {"stop", "sleeper"}, 0},
      {"a stop refused", {"stop", "nosuchsubsystem"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int st = without_reader(c.args);
    ASSERT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.code);
  }
}

}  // namespace
