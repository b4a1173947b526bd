// Keeping the previous run's core file and trace file, and the "other" requests that need no
// controller connection to check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_rdi.h"
#include "test_root.h"

namespace {

std::string run_dir() { return KvqdRootEnv::root() + "/var/vn/IW/run/vq"; }
std::string trace() { return KvqdRootEnv::root() + "/var/vn/IW/log/vq/trace"; }
bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A file with its modification time `age` seconds in the past.
void make(const std::string &p, int age) {
  std::ofstream(p) << p;
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age;
  tv[1] = tv[0];
  utimes(p.c_str(), tv);
}

class CoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("rm -rf '" + run_dir() + "' && mkdir -p '" + run_dir() + "' '" +
                           KvqdRootEnv::root() + "/var/vn/IW/log/vq'")
                              .c_str()),
              0);
    make(trace(), 0);
  }
};

TEST_F(CoreFiles, OnlyTheNewestSurvivesAsCoreLast) {
  struct {
    int last_age, a_age, b_age;
    const char *survivor;  // its content
    bool trace_renamed;
  } cases[] = {{30, 20, 10, "core.b", true}, {5, 20, 10, "core.last", false}, {30, 10, 20, "core.a", true}};
  for (const auto &c : cases) {
    SetUp();
    make(run_dir() + "/core.last", c.last_age);
    make(run_dir() + "/core.a", c.a_age);
    make(run_dir() + "/core.b", c.b_age);
    make(run_dir() + "/other", 0);
    rename_core_trace_files();
    EXPECT_TRUE(exists(run_dir() + "/core.last")) << c.survivor;
    EXPECT_FALSE(exists(run_dir() + "/core.a")) << c.survivor;
    EXPECT_FALSE(exists(run_dir() + "/core.b")) << c.survivor;
    EXPECT_TRUE(exists(run_dir() + "/other"));
    std::ifstream f(run_dir() + "/core.last");
    std::string content;
    std::getline(f, content);
    EXPECT_EQ(content, run_dir() + "/" + c.survivor);
    EXPECT_EQ(exists(trace() + ".last"), c.trace_renamed) << c.survivor;
    EXPECT_EQ(exists(trace()), !c.trace_renamed);
    std::remove((trace() + ".last").c_str());
  }
}

TEST_F(CoreFiles, NoRunDirectoryIsSilent) {
  ASSERT_EQ(std::system(("rm -rf '" + run_dir() + "'").c_str()), 0);
  testing::internal::CaptureStderr();
  rename_core_trace_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(exists(trace()));
}

TEST(OtherRequests, CodesOutsideTheTableAreNotTheDaemons) {
  EXPECT_EQ(d_other_req(255, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(d_other_req(265, 0, 0, nullptr, 0), 1);
}

TEST(OtherRequests, MessagePolicyByFirstLetter) {
  struct {
    const char *text;
    uint32_t bits;
  } cases[] = {{"Required", KVQD_F_MSG_REQUIRED}, {"Disabled", KVQD_F_MSG_DISABLED},
               {"Enabled", 0},                    {"R", KVQD_F_MSG_REQUIRED},
               {"xyz", KVQD_F_MSG_REQUIRED},      {"D", KVQD_F_MSG_DISABLED},
               {"e", KVQD_F_MSG_DISABLED}};  // only E, R and D count; others keep the policy
  for (const auto &c : cases) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(d_other_req(263, 0, 0, buf, static_cast<int>(strlen(buf))), 0);
    EXPECT_EQ(kvqd_flags & KVQD_F_MSG_POLICY, c.bits) << c.text;
  }
  kvqd_flags = 0;
}

// In a child: the "kvqstop" request with `text`; exits with the seconds the timer was armed
// for (rounded up), or 200 when shutdown-pending was not set.
void stop_request(const char *text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", text);
  d_other_req(264, 0, 0, buf, static_cast<int>(strlen(buf)));
  if (!(kvqd_flags & KVQD_F_SHUTDOWN)) _exit(200);
  struct itimerval it;
  getitimer(ITIMER_REAL, &it);
  _exit(static_cast<int>(it.it_value.tv_sec + (it.it_value.tv_usec ? 1 : 0)));
}

TEST(OtherRequests, StopArmsTheSelfDestructAndStartsNoManager) {
  EXPECT_EXIT(stop_request("5"), ::testing::ExitedWithCode(10), "");
  EXPECT_EXIT(stop_request("500"), ::testing::ExitedWithCode(120), "");
  EXPECT_EXIT(stop_request("soon"), ::testing::ExitedWithCode(10), "");
  EXPECT_EXIT(d_self_destruct(10), ::testing::ExitedWithCode(0), "");
}

TEST(LoadError, NamesTheCallAndObject) {
  testing::internal::CaptureStderr();
  errno = ENOENT;
  log_load_error("execve", "/usr/bin/nothing");
  std::string s = testing::internal::GetCapturedStderr();
  EXPECT_NE(s.find("2610-209 The execve system call is unsuccessful with error\n\t\t2 - "), std::string::npos) << s;
  EXPECT_NE(s.find("when loading /usr/bin/nothing\n\tAdditional error information:\n\n"), std::string::npos) << s;
}

}  // namespace
