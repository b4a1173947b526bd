// The class's control of the topology, group and broker subsystems: over a scripted controller
// (its answers poll by poll, busy answers, the processes it would signal) and over a real
// controller master for a process that stays stopping and for the managers' group.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "vn/files.h"
#include "vn/pdomain_class.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";

// One status entry as the controller gives it: label, state and its status text.
struct Row {
  std::string label;
  int status;
  std::string text;
};

// A controller whose status answers come from `status(name, poll)` (poll counts the status
// queries of that name from 1); `busy*` are how many -9056 answers come first (-1: only those).
class Scripted {
 public:
  // The copy in saved_ is taken before any member of the table is replaced, and the destructor
  // puts it back. The lambdas capture this, so the object has to stay where it was built for as
  // long as the table is in use.
  Scripted() : saved_(controllerCalls()) {
    ControllerCalls& c = controllerCalls();
    c.stat = [this](const char* s, short* len, void* buf, int* cont) {
      calls.push_back(std::string("stat ") + s);
      *cont = SXM_END;
      // A busy answer returns before the poll counter moves, so it uses up no poll: with busyStat
      // 19 the 20th query is still poll 1 for status().
      if (busy(busyStat)) return int(SXM_EBUSY);
      const std::vector<Row> rows = status(s, ++polls[s]);
      // An empty row list stands for a name the controller does not know, which differs from a row
      // that reports an inactive subsystem.
      if (rows.empty()) return int(SXM_ENOSUBSYS);
      // The entries follow a header of SXM_HDR_LEN bytes, left zeroed here; the group test relies
      // on several entries being packed behind one header.
      std::string rec(SXM_HDR_LEN, '\0');
      for (const Row& r : rows) rec += vn::sxm::make_status_entry(SXM_OBJ_SUBSYS, int16_t(r.status), r.text, r.label);
      // On entry *len is the room in the caller's buffer, on return the bytes written. An answer
      // that does not fit is refused before anything is copied.
      if (rec.size() > size_t(*len)) return int(SXM_EBUFSIZE);
      std::memcpy(buf, rec.data(), rec.size());
      *len = short(rec.size());
      return 0;
    };
    c.stop = [this](const char* s, pid_t pid, int, short*, void*) {
      calls.push_back(std::string("stop ") + s + (pid ? " pid" : ""));
      // The attempt is already in calls but reaches stopped only once it gets past the busy check.
      // Twenty busy stops therefore give count("stop ") 20 and an empty stopped.
      if (busy(busyStop)) return int(SXM_EBUSY);
      stopped.push_back(s);
      // A refusal set in stopResult is returned after the name is recorded, so a refused stop
      // still counts as one in stopped.
      return stopResult;
    };
    c.start = [this](const char* s, const char* env, const char* args) {
      calls.push_back(std::string("start ") + s + (env ? std::string(" env ") + env : "") +
                      (args ? std::string(" args ") + args : ""));
      if (busy(busyStart)) return int(SXM_EBUSY);
      started.push_back(s);
      return startResult;
    };
    c.kill = [this](pid_t pid, int sig) {
      // The signal is only recorded. The scripted pids, such as 4242, may belong to an unrelated
      // process on the test machine, so nothing is sent.
      kills.push_back({pid, sig});
      return 0;
    };
    // Waits between polls take no time here, which lets a case run through 40 or 60 polls at once.
    c.pause = [](std::chrono::milliseconds) {};
  }
  ~Scripted() { controllerCalls() = saved_; }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 matches at the start only; the comparison adds 1 or 0.
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // Has to be set before the first query that is not answered busy, since calling an empty
  // std::function throws.
  std::function<std::vector<Row>(const std::string&, int)> status;
  // Counts run on across calls for as long as the object lives: a status query after a stop
  // continues the stop's numbering.
  std::map<std::string, int> polls;
  int busyStat = 0, busyStop = 0, busyStart = 0;
  int stopResult = 0, startResult = 4242;
  std::vector<std::string> calls, stopped, started;
  std::vector<std::pair<pid_t, int>> kills;

 private:
  // Takes one busy answer off the count: 0 means none is left, a positive value is decremented,
  // and a negative one is left alone and so never runs out.
  static bool busy(int& left) {
    if (left == 0) return false;
    if (left > 0) --left;
    return true;
  }
  ControllerCalls saved_;
};

class Subsystems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdsubsys.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    // A node in its default domain: the class's start-up leaves the subsystems alone.
    ASSERT_EQ(vn::write_file_atomic(root_ / "var/vn/cfg/default_cluster", std::string(kId) + "\n"), 0);
    ASSERT_EQ(vn::write_file_atomic(root_ / "var/vn/cfg/current_cluster", "IW\n"), 0);
    // Built after the files above are in place, and before the class, which is given a pointer to
    // it; TearDown releases the two in the opposite order.
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
  }
  void TearDown() override {
    cls_.reset();
    cp_.reset();
    pCurrentDomain = nullptr;
    // The companion test installs lambdas that refer to its local variables, so they must not
    // outlive that test.
    companionState() = {};
    unsetenv("VUZO_START");
  }
  PeerDomainRcp* domain(const char* name, const char* version = "2.5.0.0") {
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[2] = 0x80000001u;
    h.id[3] = 1;
    return new PeerDomainRcp(&h, name, cls_.get(), 12347, 12348, 657, version, 0, 0, 1);
  }
  // The controller call an error names and its code; "" when none was thrown.
  template <class F>
  static std::string failure(F f) {
    // Only RMOperError is turned into text, for example "sxmstop -9099". Any other exception
    // passes through and fails the test.
    try {
      f();
    } catch (const vorn_rmf::RMOperError& e) {
      return std::string(e.getFailingCall()) + " " + std::to_string(e.getErrorCode());
    }
    return "";
  }

  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
};

// A subsystem in `status` for `polls` polls, then inactive.
std::function<std::vector<Row>(const std::string&, int)> for_polls(int status, const std::string& text, int polls) {
  // Captured by value, because the returned function outlives the arguments. With polls 0 the
  // first answer is already inactive; with 40, polls 1 to 40 give the status and poll 41 is the
  // first inactive one.
  return [=](const std::string& name, int poll) {
    return std::vector<Row>{poll <= polls ? Row{name, status, text} : Row{name, SXM_ST_INOPERATIVE, "-"}};
  };
}

TEST_F(Subsystems, StopWaitsKillsOnlyAReportedPidAndEndsOnBusyAnswers) {
  struct Case {
    const char* what;
    std::function<std::vector<Row>(const std::string&, int)> status;
    int busyStat, busyStop, stopResult;
    std::string error;  // the controller call and code of the failure, "" none
    size_t stops;
    std::vector<std::pair<pid_t, int>> kills;
  };
  // One kill for each poll from the 35th to the 40th, 40 - 35 + 1 = 6; the 41st finds the
  // subsystem inactive and ends the wait.
  const std::vector<std::pair<pid_t, int>> sixKills(6, {4242, SIGKILL});
  const Case cases[] = {
      {"already inactive: one query, no stop", for_polls(SXM_ST_INOPERATIVE, "-", 0), 0, 0, 0, "", 0, {}},
      {"not defined: nothing to stop", [](const std::string&, int) { return std::vector<Row>{}; }, 0, 0, 0, "", 0, {}},
      {"active: stopped once, then inactive", for_polls(SXM_ST_ACTIVE, "- 4242 active", 1), 0, 0, 0, "", 1, {}},
      {"an accepted refusal of the stop", for_polls(SXM_ST_ACTIVE, "- 4242 active", 1), 0, 0, SXM_ESTOPPING, "", 1, {}},
      {"another refusal of the stop", for_polls(SXM_ST_ACTIVE, "- 4242 active", 1), 0, 0, -9099, "sxmstop -9099", 1, {}},
      // Entered at the first poll, counted from the second: the 35th to the 40th kill it.
      {"stopping for 40 polls: killed by its pid from the 35th", for_polls(SXM_ST_STOPPING, "- 4242 stopping", 40), 0, 0,
       0, "", 0, sixKills},
      {"the pid as third word", for_polls(SXM_ST_STOPPING, "vorn_rm 4242 stopping", 40), 0, 0, 0, "", 0, sixKills},
      {"stopping without a pid: never signalled", for_polls(SXM_ST_STOPPING, "- stopping", 60), 0, 0, 0, "", 0, {}},
      {"stopping with pid 0: never signalled", for_polls(SXM_ST_STOPPING, "- 0 stopping", 60), 0, 0, 0, "", 0, {}},
      {"busy status answers, then the status", for_polls(SXM_ST_INOPERATIVE, "-", 0), 19, 0, 0, "", 0, {}},
      {"busy status answers only: the error", for_polls(SXM_ST_INOPERATIVE, "-", 0), -1, 0, 0, "sxmstat -9056", 0, {}},
      {"busy stop answers only: the error", for_polls(SXM_ST_ACTIVE, "- 4242 active", 1), 0, -1, 0, "sxmstop -9056", 0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh controller for each case starts the poll counts and records from nothing.
    Scripted ctl;
    ctl.status = c.status;
    ctl.busyStat = c.busyStat;
    ctl.busyStop = c.busyStop;
    ctl.stopResult = c.stopResult;
    EXPECT_EQ(failure([&] { cls_->stopSubsystems(1, "vngpvs"); }), c.error);
    EXPECT_EQ(ctl.stopped.size(), c.stops);
    EXPECT_EQ(ctl.kills, c.kills);
    // Busy answers are asked again a bounded number of times.
    EXPECT_LE(ctl.count("stat "), size_t(100));
    // A stop answered busy is tried 20 times in all before the error is thrown. The case with 19
    // busy status answers sits just inside the same limit: its 20th query succeeds.
    if (c.busyStop < 0) {
      EXPECT_EQ(ctl.count("stop "), 20u);
    }
    if (c.busyStat < 0) {
      EXPECT_EQ(ctl.count("stat "), 20u);
    }
  }
}

TEST_F(Subsystems, AGroupIsItsMembersWithoutThisDaemon) {
  Scripted ctl;
  ctl.status = [](const std::string& name, int poll) {
    if (name != "\x01vorn_rm") return std::vector<Row>{};
    // The two other members turn inactive from the second poll of the group, while ZRQ.DomainRM
    // stays active throughout. The stop can only end if that member is left out of the wait as
    // well as out of the stops.
    const int st = poll == 1 ? SXM_ST_ACTIVE : SXM_ST_INOPERATIVE;
    return std::vector<Row>{{"ZRQ.MachRM", st, "vorn_rm 11 x"},
                            {"ZRQ.DomainRM", SXM_ST_ACTIVE, "vorn_rm 12 active"},
                            {"  ZRQ.GaugeRM", st, "vorn_rm 13 x"}};
  };
  cls_->stopSubsystems(1, "\x01vorn_rm");
  // The third label was given with leading blanks, and the stop has to name it without them.
  EXPECT_EQ(ctl.stopped, (std::vector<std::string>{"ZRQ.MachRM", "ZRQ.GaugeRM"}));
  ssStatus* st = nullptr;
  int n = 0;
  const char* names[] = {"\x01vorn_rm", "nosuch"};
  cls_->getSubsystemStatus(names, 2, &st, &n);
  // Two members of the group, without this daemon, plus the unknown name, which keeps an entry of
  // its own with status 0 instead of being dropped.
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(st[0].name, "ZRQ.MachRM");
  EXPECT_EQ(st[0].status, SXM_ST_INOPERATIVE);
  EXPECT_STREQ(st[1].name, "ZRQ.GaugeRM");
  EXPECT_STREQ(st[2].name, "nosuch");
  EXPECT_EQ(st[2].status, 0);
  // The array is allocated by getSubsystemStatus and released by the caller.
  delete[] st;
}

TEST_F(Subsystems, StartPassesTheDomainAndEndsOnFailingStarts) {
  PeerDomainRcp* d = domain("dom \"one\"");
  const std::string id = d->getDomainId();
  struct Case {
    const char* what;
    const char* name;
    std::function<std::vector<Row>(const std::string&, int)> status;
    int busyStart, startResult;
    std::string error;
    std::vector<std::string> starts;
  };
  // The value is enclosed in quotes and the quotes inside it are escaped, so dom "one" is passed
  // as "dom \"one\"".
  const std::string envs = " env VN_CLUSTER_NAME=\"dom \\\"one\\\"\"";
  // activeAfter(1) is inactive at the first poll and active from the second, so a single start is
  // enough. activeAfter(1000) stays inactive for longer than any case here polls.
  auto activeAfter = [](int polls) {
    return [polls](const std::string& name, int poll) {
      return std::vector<Row>{{name, poll <= polls ? SXM_ST_INOPERATIVE : SXM_ST_ACTIVE, "-"}};
    };
  };
  const Case cases[] = {
      {"topology: machine list, empty -M, the domain's name", "vntpvs", activeAfter(1), 0, 1, "",
       {"start vntpvs" + envs + " args -m /var/vn/" + id + "/cfg/machine.lst -M \"\""}},
      {"group services: the domain's name", "vngpvs", activeAfter(1), 0, 1, "", {"start vngpvs" + envs}},
      {"the broker: neither", "kvqd", activeAfter(1), 0, 1, "", {"start kvqd"}},
      {"failed (11) is started too", "kvqd",
       [](const std::string& n, int poll) { return std::vector<Row>{{n, poll == 1 ? SXM_ST_FAILED : 1, "-"}}; }, 0, 1,
       "", {"start kvqd"}},
      {"starting is waited on", "kvqd",
       [](const std::string& n, int poll) { return std::vector<Row>{{n, poll < 4 ? SXM_ST_STARTING : 1, "-"}}; }, 0, 1,
       "", {}},
      {"inactive again after each of 3 starts", "kvqd", activeAfter(1000), 0, 1, "sxmstrt -9023",
       {"start kvqd", "start kvqd", "start kvqd"}},
      {"a refused start", "kvqd", activeAfter(1000), 0, SXM_ESTART, "sxmstrt -9023", {"start kvqd"}},
      {"busy start answers only", "kvqd", activeAfter(1000), -1, 1, "sxmstrt -9056",
       std::vector<std::string>(20, "start kvqd")},
      {"not defined", "kvqd", [](const std::string&, int) { return std::vector<Row>{}; }, 0, 1, "sxmstat -9011", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted ctl;
    ctl.status = c.status;
    ctl.busyStart = c.busyStart;
    ctl.startResult = c.startResult;
    EXPECT_EQ(failure([&] { cls_->startSubsystems(d, 1, c.name); }), c.error);
    std::vector<std::string> starts;
    // Read from calls, not started, because calls also holds the attempts answered busy and the
    // environment and arguments of each start.
    for (const std::string& s : ctl.calls)
      if (s.rfind("start ", 0) == 0) starts.push_back(s);
    EXPECT_EQ(starts, c.starts);
  }
}

TEST_F(Subsystems, CompanionStartsFromLevel2450WhenAskedFor) {
  int state = HarvestHPCShouldStartVUZO;
  // The companion state is read and written through these two functions, so the test can set it
  // before a start and see what the class makes of it.
  companionState() = {[&] { return state; }, [&](int s) { state = s; }};
  struct Case {
    const char* what;
    const char* version;
    int harvest;
    bool vuzoStart;
    bool started;
  } cases[] = {
      {"interfaces ask for it", "2.5.0.0", HarvestHPCShouldStartVUZO, false, true},
      {"the environment asks for it", "2.4.5.0", HarvestHPCFoundIF, true, true},
      {"nobody asks", "2.5.0.0", HarvestHPCFoundIF, false, false},
      {"below 2.4.5.0 never", "2.4.4.9", HarvestHPCShouldStartVUZO, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerDomainRcp* d = domain("dom", c.version);
    // The current domain is set before the start and stays set through the stop; it is cleared at
    // the end of each round.
    pCurrentDomain = d;
    state = c.harvest;
    if (c.vuzoStart) setenv("VUZO_START", "1", 1);
    else unsetenv("VUZO_START");
    Scripted ctl;
    bool running = false;
    ctl.status = [&](const std::string& n, int) { return std::vector<Row>{{n, running ? 1 : 2, "-"}}; };
    ctl.startResult = 1;
    // Replaces the start that ctl has just installed, so it must come after ctl is built; ctl's
    // destructor removes it too. Setting running makes the next status query answer 1 instead of
    // 2.
    controllerCalls().start = [&](const char*, const char*, const char*) { return running = true, 1; };
    cls_->startGPVSGLSMSubsys(d);
    EXPECT_EQ(running, c.started);
    if (c.started) {
      EXPECT_EQ(state, HarvestHPCHaveStartedVUZO);
    }
    ctl.status = [&](const std::string& n, int) { return std::vector<Row>{{n, 2, "-"}}; };
    cls_->stopGPVSGLSMSubsys();
    if (c.started) {
      // The stop leaves the request standing, whoever made it: in the second row the state goes
      // from HarvestHPCFoundIF to HarvestHPCHaveStartedVUZO and then to HarvestHPCShouldStartVUZO.
      EXPECT_EQ(state, HarvestHPCShouldStartVUZO);
    }
    pCurrentDomain = nullptr;
  }
  // Its failures stay inside.
  Scripted ctl;
  ctl.status = [](const std::string&, int) { return std::vector<Row>{}; };
  // Together with the default version this makes the start go ahead and meet the undefined
  // subsystem, instead of returning because nobody asked.
  setenv("VUZO_START", "1", 1);
  pCurrentDomain = domain("dom");
  EXPECT_NO_THROW(cls_->startGPVSGLSMSubsys(pCurrentDomain));
  ctl.busyStat = -1;
  EXPECT_NO_THROW(cls_->stopGPVSGLSMSubsys());
}

// Over the real controller: a process that does not end on its stop (held by SIGSTOP) is killed
// by the pid the controller reports after 34 polls; the domain's name reaches a started group
// daemon's environment; a group stops as its members.
TEST_F(Subsystems, RealControllerKillsAStuckProcessAndStopsAGroup) {
  std::string out;
  ASSERT_TRUE(root_.start_master(&out)) << out;
  auto ctl = [&](const std::string& args) { return vn_test::ctl(root_, args); };
  for (const char* def : {"add stuck /bin/sleep -a 600 -c signal -n TERM -r no",
                          "add rm_a /bin/sleep -a 600 -c signal -n TERM -G vorn_rm -r no",
                          "add rm_b /bin/sleep -a 600 -c signal -n TERM -G vorn_rm -r no"})
    ASSERT_EQ(ctl(def).code, 0) << def;
  pid_t stuck = 0;
  ASSERT_EQ(vn_test::start(root_, "stuck", &stuck).code, 0);
  ASSERT_GT(stuck, 0);
  // A stopped process keeps SIGTERM pending and does not act on it; SIGKILL ends it even so.
  ASSERT_EQ(kill(stuck, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  cls_->stopSubsystems(1, "stuck");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Between 34 polls lie 33 pauses of 0.3 s, 9.9 s in all. No Scripted is in force here, so the
  // pauses are real.
  EXPECT_GE(took, 33 * 0.3) << "killed before its 34 polls";
  // Signal 0 only tests whether the pid exists. A killed process keeps its pid until its parent
  // has reaped it, hence the repeated check.
  EXPECT_TRUE(vn_e2e::eventually([&] { return kill(stuck, 0) != 0; }));

  // The domain's name reaches the started process's environment whole.
  ASSERT_EQ(ctl("add vngpvs /bin/sleep -a 600 -c signal -n TERM -r no").code, 0);
  cls_->startSubsystems(domain("dom \"one\""), 1, "vngpvs");
  ssStatus* gs = nullptr;
  int k = 0;
  const char* gsName[] = {"vngpvs"};
  cls_->getSubsystemStatus(gsName, 1, &gs, &k);
  ASSERT_EQ(k, 1);
  ASSERT_EQ(gs[0].status, SXM_ST_ACTIVE);
  ASSERT_GT(gs[0].pid, 0);
  std::string env = vn_e2e::slurp("/proc/" + std::to_string(gs[0].pid) + "/environ");
  delete[] gs;
  // Entries in environ are separated by NUL bytes, and matching both neighbours proves the value
  // is whole. The length is explicit because the text starts with a NUL: 1 + 16 for the name and
  // equals sign + 9 for the value + 1 = 27. The escaping used for the start must be gone by now.
  EXPECT_NE(env.find(std::string("\0VN_CLUSTER_NAME=dom \"one\"\0", 27)), std::string::npos);
  cls_->stopSubsystems(1, "vngpvs");

  vn_e2e::Cmd g = ctl("start -g vorn_rm");
  ASSERT_EQ(g.code, 0) << g.out;
  cls_->stopSubsystems(1, "\x01vorn_rm");
  ssStatus* st = nullptr;
  int n = 0;
  const char* names[] = {"\x01vorn_rm"};
  cls_->getSubsystemStatus(names, 1, &st, &n);
  // Stopped members are still reported, so rm_a and rm_b both appear, now inactive.
  ASSERT_EQ(n, 2);
  EXPECT_EQ(st[0].status, SXM_ST_INOPERATIVE);
  EXPECT_EQ(st[1].status, SXM_ST_INOPERATIVE);
  delete[] st;
}

}  // namespace
