// Finding managers by their locks, the connection retry schedule, starting (the start window,
// the command's words) and a start asked for during a stop.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "engine_kit.h"
#include "kvqd_rminfo.h"
#include "kvqd_sched.h"

namespace {

using engine_kit::Engine;
using engine_kit::slurp;

std::vector<double> delays() {
  double d[64];
  int n = sched_queue_delays(d, 64);
  return std::vector<double>(d, d + n);
}

class Connections : public Engine {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    Engine::TearDown();
  }
  std::string lock(const std::string &name) { return root_ + KVQD_LCK_DIR + "/RM" + name; }
  // Another process holds the manager's lock, as a running manager does.
  void hold_lock(const std::string &name) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    holder_ = fork();
    if (holder_ == 0) {
      int fd = open(lock(name).c_str(), O_RDWR | O_CREAT, 0644);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_len = 4;
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      char c = 1;
      if (write(p[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    close(p[1]);
  }
  // Reaps until the manager's start command has ended.
  bool start_reaped(rsrc_mgr_ctrl *m) {
    for (int i = 0; i < 500 && m->rt->start_pid; ++i) {
      usleep(10000);
      kvq_bury_them();
    }
    return m->rt->start_pid == 0;
  }
  pid_t holder_ = 0;
};

TEST_F(Connections, LockStates) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  EXPECT_EQ(check_rm_lock(m), 0) << "no lock file";
  std::ofstream(lock("RM0")) << "";
  EXPECT_EQ(check_rm_lock(m), 0) << "a lock file nobody holds";
  hold_lock("RM0");
  EXPECT_EQ(check_rm_lock(m), 1);
}

TEST_F(Connections, RetriesTwoSecondsApartFiveTimesThenAMinute) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  hold_lock("RM0");  // running, but its socket is missing
  kvq_check_locks(-1, 0);
  ASSERT_TRUE(m->rm_flags & RMF_CONNECTING);
  std::vector<double> gaps;
  for (int i = 0; i < 7; ++i) {
    std::vector<double> d = delays();
    ASSERT_EQ(d.size(), 1u);
    gaps.push_back(d[0]);
    sched_process_work_queue();  // the retry
  }
  EXPECT_EQ(gaps, (std::vector<double>{2, 2, 2, 2, 60, 60, 60}));
  EXPECT_EQ(m->rt->connect_attempts, 8u);
  // The manager gives up its lock: the next retry ends the attempts.
  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
  holder_ = 0;
  sched_process_work_queue();
  EXPECT_FALSE(m->rm_flags & (RMF_CONNECTING | RMF_RETRY));
  EXPECT_TRUE(m->rm_flags & RMF_DISCONNECTED);
  EXPECT_TRUE(delays().empty());
}

TEST_F(Connections, ClassKeyZeroIsNeverConnected) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  m->rm.rm_classkey = 0;
  hold_lock("RM0");
  kvq_check_locks(-1, 0);
  EXPECT_FALSE(m->rm_flags & RMF_CONNECTING);
  EXPECT_TRUE(delays().empty());
}

TEST_F(Connections, NotRunningLosesItsSegmentAndIsStartedWithFiftyArguments) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  std::ofstream(lock("RM0")) << "";  // not locked: not running
  ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  std::string script = root_ + "/args.sh";
  std::ofstream(script) << "#!/bin/sh\necho $# > " << root_ << "/count\necho started\n";
  chmod(script.c_str(), 0755);
  std::string cmd = script;
  for (int i = 1; i <= 60; ++i) cmd += " a" + std::to_string(i);
  m->rm_strings[1] = cmd;
  m->rm.rm_start_cmd = m->rm_strings[1].data();
  m->rm.rm_props = RM_PROP_AUTOSTART;
  m->rm.rm_start_time = 30;
  kvq_check_locks(-1, 0);
  EXPECT_EQ(m->rt->seg, nullptr) << "the recorded segment is deleted";
  EXPECT_FALSE(std::ifstream(root_ + KVQD_LCK_DIR + "/RMRM0SHM").good()) << "and its key file";
  EXPECT_TRUE(m->rm_flags & RMF_START_WINDOW);
  ASSERT_NE(m->rt->start_pid, 0);
  ASSERT_TRUE(start_reaped(m));
  EXPECT_EQ(slurp(root_ + "/count"), "50\n");
  EXPECT_EQ(kvq_start_rm(m), 0) << "output pipe still open: nothing more";
}

TEST_F(Connections, AStartAskedForDuringAStopRunsWhenTheManagerHasGone) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  m->rm_strings[1] = "/bin/true";
  m->rm.rm_start_cmd = m->rm_strings[1].data();
  int peer = connect(m);
  kvq_rm_shutdown(m);
  ASSERT_TRUE(m->rm_flags & RMF_STOPPING);
  EXPECT_EQ(kvq_start_rm(m), 0);
  EXPECT_EQ(m->rt->start_pid, 0) << "not during the stop";
  close(peer);
  peers_.clear();
  soc_call_tbl[m->rm_socket].handler(soc_call_tbl[m->rm_socket].arg);
  EXPECT_NE(m->rt->start_pid, 0) << "started once its socket closed";
  EXPECT_TRUE(start_reaped(m));
}

TEST_F(Connections, AnIdentificationDuringAStopIsActedUponWhenTheOldManagerHasGone) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  int peer = connect(m);
  kvq_rm_shutdown(m);
  ASSERT_TRUE(m->rm_flags & RMF_STOPPING);
  rm_rt(m)->pending_idents = 1;  // the new instance identified while the socket was kept
  hold_lock("RM0");
  close(peer);
  peers_.clear();
  soc_call_tbl[m->rm_socket].handler(soc_call_tbl[m->rm_socket].arg);
  EXPECT_EQ(m->rt->pending_idents, 0u);
  EXPECT_TRUE(m->rm_flags & RMF_CONNECTING) << "connecting to the new instance";
}

}  // namespace
