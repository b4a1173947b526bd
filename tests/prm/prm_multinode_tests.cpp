// Peer messaging on the multi-node rig: real corosync per node, prmprobe clients joined to the
// SR group. The rig (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string rig_dir() { return vn_rig::dir(); }
bool rig_up() { return vn_rig::up(); }
vn_e2e::Cmd rig(const std::string& args) { return vn_rig::run(args); }

// One prmprobe in a node; its output goes to a file, its input is a pipe it reads until closed.
class Probe {
 public:
  Probe(int node, const std::vector<std::string>& args) {
    static int serial = 0;
    out_ = rig_dir() + "/prmprobe." + std::to_string(getpid()) + "." + std::to_string(++serial);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(o, 1);
      dup2(o, 2);
      std::string rigp = vn_e2e::source("scripts/rig"), probe = vn_e2e::bin("prmprobe"), d = rig_dir();
      std::string n = std::to_string(node);
      std::vector<const char*> av = {rigp.c_str(), "-d", d.c_str(), "exec", n.c_str(), probe.c_str()};
      for (auto& a : args) av.push_back(a.c_str());
      av.push_back(nullptr);
      execv(rigp.c_str(), const_cast<char* const*>(av.data()));
      _exit(127);
    }
    close(in[0]);
    to_ = in[1];
  }
  ~Probe() {
    stop();
    unlink(out_.c_str());
  }
  // Asks the probe to leave, then makes sure it is gone.
  void stop() {
    if (to_ >= 0) {
      close(to_);
      to_ = -1;
    }
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }
  // The exec chain (rig, nsenter, env) replaces itself, so the child is the probe.
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string output() const { return vn_e2e::slurp(out_); }
  // The first line matching `re` within `ms`, else "".
  std::string wait_for(const std::string& re, int ms) const {
    std::regex r(re);
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      std::string all = output();
      std::smatch m;
      if (std::regex_search(all, m, r)) return m.str(0);
      usleep(50000);
    } while (Clock::now() < until);
    return "";
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::string out_;
};

class PrmRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_up()) GTEST_SKIP() << "no rig (VN_RIG_DIR)";
  }
  void TearDown() override {
    if (rig_up()) rig("heal");
  }
};

// Every node streams to both others at once; each stream arrives whole, once and in order,
// and every packet sent is settled as delivered. The 4 KiB run fills corosync's queues.
TEST_F(PrmRig, ThreeSendersEachStreamOnceAndInOrder) {
  struct Case {
    int count, size;
  } cases[] = {{10000, 100}, {2000, 4072}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    std::vector<std::unique_ptr<Probe>> ps;
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::string> a = {"-t", "120"};
      for (int j = 1; j <= 3; ++j) {
        if (i == j) continue;
        a.insert(a.end(), {"-s", std::to_string(j) + ":" + std::to_string(c.count) + ":" + std::to_string(c.size),
                           "-e", std::to_string(j) + ":" + std::to_string(c.count)});
      }
      ps.push_back(std::make_unique<Probe>(i, a));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(ps[i]->wait_for("done", 150000), "") << ps[i]->output();
      std::string out = ps[i]->output();
      for (int j = 1; j <= 3; ++j) {
        if (j == i + 1) continue;
        std::string n = std::to_string(j), k = std::to_string(c.count);
        EXPECT_NE(out.find("sent " + n + " delivered " + k + " failed 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("recv " + n + " " + k + " ok\n"), std::string::npos) << out;
      }
      EXPECT_EQ(out.find(" bad"), out.find(" bad 0 ")) << out;
      EXPECT_NE(out.find(" unsettled 0\n"), std::string::npos) << out;
    }
    for (auto& p : ps) p->stop();
  }
}

// The destination goes mid-stream (its process killed, or its node cut off): every packet the
// sender handed in settles, delivered or failed, and the failures end in a give-up.
TEST_F(PrmRig, DestinationGoneMidStreamSettlesEveryPacket) {
  for (std::string how : {"kill", "cut"}) {
    SCOPED_TRACE(how);
    Probe dest(2, {"-e", "1:1000000", "-t", "60"});
    ASSERT_NE(dest.wait_for("ready", 20000), "") << dest.output();
    Probe src(1, {"-s", "2:30000:2000", "-g", "3", "-t", "90"});
    ASSERT_NE(dest.wait_for("recv 1 2000 ok", 30000), "") << dest.output() << src.output();
    if (how == "kill") dest.kill9();
    else ASSERT_EQ(rig("cut 2").code, 0);
    std::string line = src.wait_for("sent 2 delivered [0-9]+ failed [0-9]+", 60000);
    ASSERT_NE(line, "") << src.output();
    std::smatch m;
    std::regex r("delivered ([0-9]+) failed ([0-9]+)");
    ASSERT_TRUE(std::regex_search(line, m, r));
    int d = std::stoi(m[1]), f = std::stoi(m[2]);
    EXPECT_EQ(d + f, 30000) << line;
    EXPECT_GE(d, 2000) << line;
    EXPECT_GT(f, 0) << line;
    ASSERT_NE(src.wait_for("done", 20000), "") << src.output();
    EXPECT_NE(src.output().find(" unsettled 0\n"), std::string::npos) << src.output();
    src.stop();
    dest.kill9();
    if (how == "cut") {
      rig("heal");
      // The ring joins again before the next case.
      auto until = Clock::now() + std::chrono::seconds(30);
      std::regex three("Nodes:\\s+3\\b");
      while (Clock::now() < until && !std::regex_search(rig("exec 1 corosync-quorumtool -s").out, three))
        usleep(200000);
    }
  }
}

// A member that writes its own heads: a forged source, another version and a short head are
// counted bad and reach nobody as packets; the good one arrives.
TEST_F(PrmRig, ForeignHeadsAreCountedBad) {
  Probe dest(2, {"-e", "1:1", "-t", "30"});
  ASSERT_NE(dest.wait_for("ready", 20000), "") << dest.output();
  auto c = vn_e2e::sh(vn_rig::cmd("exec 1 " + vn_e2e::bin("prminject")));
  ASSERT_EQ(c.code, 0) << c.out;
  ASSERT_NE(dest.wait_for("done", 20000), "") << dest.output();
  std::string out = dest.output();
  EXPECT_NE(out.find("recv 1 1 ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" bad 3 "), std::string::npos) << out;
  size_t bad = 0;
  for (size_t at = 0; (at = out.find("badpacket 1\n", at)) != std::string::npos; ++at) ++bad;
  EXPECT_EQ(bad, 3u) << out;
}

}  // namespace
