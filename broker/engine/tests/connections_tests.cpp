// Finding managers by their locks, the connection retry schedule, starting (the start window,
// the command's words), a start asked for during a stop, and a start the controller refuses
// because the manager that just ended is not yet reaped.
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
  // The start command: refused as the controller refuses an active subsystem while the file
  // "active" exists, refused for `other` when that is set, started otherwise; each run adds a
  // line to "runs".
  void controller_start(rsrc_mgr_ctrl *m, const std::string &other = "") {
    std::string script = root_ + "/start.sh";
    std::ofstream(script) << "#!/bin/sh\necho run >> " << root_ << "/runs\n"
                          << (other.empty() ? "" : "echo \"sxmctl: RM0: " + other + "\"; exit 1\n")
                          << "if [ -e " << root_ << "/active ]; then\n"
                          << "  echo 'sxmctl: RM0: the subsystem is already active (-9029)'; exit 1\nfi\n"
                          << "echo 'sxmctl: started RM0 (pid 1)'\n";
    chmod(script.c_str(), 0755);
    m->rm_strings[1] = script;
    m->rm.rm_start_cmd = m->rm_strings[1].data();
    m->rm.rm_start_time = 30;
  }
  // The scheduler's timer keeps what it was set to, as if no time passed: the actions
  // scheduled keep their places (the kit's timer says that none is left).
  static void freeze_clock() {
    static long left_s, left_us;
    sched_timer = {[](long s, long us) {
                     left_s = s;
                     left_us = us;
                     return 0;
                   },
                   [](long *s, long *us) {
                     *s = left_s;
                     *us = left_us;
                     return 0;
                   }};
  }
  void set_active(bool on) {
    std::string f = root_ + "/active";
    if (on) std::ofstream(f) << "";
    else unlink(f.c_str());
  }
  size_t runs() {
    std::string r = slurp(root_ + "/runs");
    return static_cast<size_t>(std::count(r.begin(), r.end(), '\n'));
  }
  // The manager is stopped as an idle one is, a start is asked for meanwhile, and its socket
  // closes: the start runs then, and the test reaps it.
  void stop_and_start(rsrc_mgr_ctrl *m) {
    int peer = connect(m);
    kvq_rm_shutdown(m);
    ASSERT_TRUE(m->rm_flags & RMF_STOPPING);
    kvq_start_rm(m);
    close(peer);
    peers_.clear();
    soc_call_tbl[m->rm_socket].handler(soc_call_tbl[m->rm_socket].arg);
    ASSERT_NE(m->rt->start_pid, 0);
    ASSERT_TRUE(start_reaped(m));
  }
  // Runs the starts scheduled again (the first actions due: the window has 30 s) until the
  // manager is started or its commands have failed.
  void run_starts_again(rsrc_mgr_ctrl *m) {
    for (int i = 0; i <= KVQ_START_AGAIN_MAX && !m->rt->started && (m->rm_flags & RMF_START_WINDOW) &&
                    !(m->rm_flags & RMF_DISCONNECTED);
         ++i) {
      ASSERT_EQ(delays().at(0), KVQ_START_AGAIN_DELAY);
      sched_process_work_queue();
      ASSERT_TRUE(start_reaped(m));
    }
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

TEST_F(Connections, AStartRefusedAsAlreadyActiveRightAfterTheStopRunsAgainUntilTheManagerIsGone) {
  make_managers(1);
  freeze_clock();
  rsrc_mgr_ctrl *m = rms_[0];
  controller_start(m);
  set_active(true);  // ended, but its controller has not reaped it yet
  stop_and_start(m);
  EXPECT_TRUE(m->rm_flags & RMF_START_WINDOW) << "its commands keep waiting";
  EXPECT_FALSE(m->rm_flags & RMF_DISCONNECTED);
  ASSERT_FALSE(delays().empty());
  EXPECT_EQ(delays()[0], KVQ_START_AGAIN_DELAY) << "tried again shortly";
  sched_process_work_queue();
  ASSERT_TRUE(start_reaped(m));
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(delays()[0], KVQ_START_AGAIN_DELAY) << "refused again: tried again";
  set_active(false);  // reaped: the controller starts it now
  run_starts_again(m);
  EXPECT_EQ(runs(), 3u);
  EXPECT_TRUE(m->rt->started);
  EXPECT_TRUE(m->rm_flags & RMF_START_WINDOW);
  EXPECT_FALSE(m->rm_flags & RMF_DISCONNECTED);
}

// A start asked for after the first one succeeded, while its manager is on its way (not yet
// connected), is refused as already active: its commands keep waiting for that manager.
TEST_F(Connections, AStartRefusedWhileTheFirstStartsManagerIsOnItsWayChangesNothing) {
  make_managers(1);
  freeze_clock();
  rsrc_mgr_ctrl *m = rms_[0];
  controller_start(m);
  ASSERT_EQ(kvq_start_rm(m), 0);
  ASSERT_TRUE(start_reaped(m));
  ASSERT_TRUE(m->rt->started);
  while (m->rm_cmd_output >= 0) soc_call_tbl[m->rm_cmd_output].handler(soc_call_tbl[m->rm_cmd_output].arg);
  set_active(true);  // the first start's manager runs and has not connected yet
  ASSERT_EQ(kvq_start_rm(m), 0);
  ASSERT_NE(m->rt->start_pid, 0);
  ASSERT_TRUE(start_reaped(m));
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(m->rm_flags & RMF_START_WINDOW);
  EXPECT_FALSE(m->rm_flags & RMF_DISCONNECTED) << "the waiting commands keep waiting";
}

// Starts that fail at once, as any failed start does.
TEST_F(Connections, OtherFailedStartsFailTheirCommandsAtOnce) {
  struct Case {
    const char *what;
    bool ended;          // the manager's connection closed just before
    const char *other;   // the controller's answer when not "already active"
    bool stays_active;   // the controller keeps the manager active
    size_t runs;
  } cases[] = {
      {"active, but no manager of ours ended", false, "", true, 1},
      {"refused for another reason after an end", true, "the subsystem's program could not be started", false, 1},
      {"still active when the tries are spent", true, "", true, 1 + KVQ_START_AGAIN_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    make_managers(1);
    freeze_clock();
    rsrc_mgr_ctrl *m = rms_[0];
    controller_start(m, c.other);
    set_active(c.stays_active);
    if (c.ended) {
      stop_and_start(m);
    } else {
      ASSERT_EQ(kvq_start_rm(m), 0);
      ASSERT_TRUE(start_reaped(m));
    }
    run_starts_again(m);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_FALSE(m->rm_flags & RMF_START_WINDOW);
    EXPECT_TRUE(m->rm_flags & RMF_DISCONNECTED) << "the waiting commands failed";
  }
}

}  // namespace
