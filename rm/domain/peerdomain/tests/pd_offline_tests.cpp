// Taking the node offline without a broker: the offline request's table, the hand-over to the
// state-change thread, the offline sequence over a controller double and doubles of the
// framework's connection, its failure exit, the removal of a domain definition, and reset; and
// the default domain resumed or restarted when its resource is made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller_double.h"
#include "domain_fixture.h"
#include "domainrm_group.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "request_values.h"
#include "response_double.h"
#include "domainrm.h"
#include "vn/drm_pgmsg.h"
#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// The \x01 escape ends before the "v", which is no hex digit, so the name is the byte 1 followed
// by "vorn_rm". The call log of the controller double shows it as "group vorn_rm".
const char* const kGroup = "\x01vorn_rm";

// What the sequence asks of the framework and the process, recorded; the exit throws this.
struct Exited {
  // Not derived from std::exception, so a handler for std::exception on the way out of the
  // sequence does not take it for an ordinary failure.
  int code;
};
// Swaps the process-wide table of offline calls for recording ones while it lives. The lambdas
// hold this, so the object has to outlive every sequence run over it; a fresh one for each table
// row starts with an empty log.
class Framework {
 public:
  Framework() {
    // Copied before the overrides, because c below refers to the same global table.
    saved_ = offlineCalls();
    OfflineCalls& c = offlineCalls();
    c.rmapiTerm = [this](DomainRMVuva*) {
      calls.push_back("RMapiTerm");
      // 0 lets the sequence go on; the row with 3 expects the failure exit.
      return termResult;
    };
    c.rmapiInit = [this](DomainRMVuva*) { calls.push_back("RMapiInit"); };
    c.startCallbackThreads = [this](DomainRMVuva*) {
      // Recorded before the throw, so a start that fails still shows in the log.
      calls.push_back("start threads");
      if (threadsFail) throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, "pthread_create", EAGAIN);
    };
    c.command = [this](const char* program, const char* flag, const char* name) {
      // Logs only the program's base name: "/usr/sbin/vorn/bin/vntpvsctrl" with "-d" and "dom1"
      // becomes "vntpvsctrl -d dom1". The program has to be given as a path, since strrchr returns
      // null without a slash.
      calls.push_back(std::string(std::strrchr(program, '/') + 1) + " " + flag + " " + name);
      return commandResult;
    };
    // Exit must not return to the sequence, so it throws: the stack unwinds to the test, which
    // reads the code.
    c.exit = [](int code) { throw Exited{code}; };
  }
  // Runs on an unwinding Exited or a failed ASSERT too, so no later test calls lambdas of a dead
  // object.
  ~Framework() { offlineCalls() = saved_; }
  std::vector<std::string> calls;
  int termResult = 0;
  int commandResult = 0;
  bool threadsFail = false;

 private:
  OfflineCalls saved_;
};

// A provider whose proposals are recorded, not sent.
class Proposals : public DomainRMProvider {
 public:
  explicit Proposals(DomainRMController* c) : DomainRMProvider(kRmName, 0, c) {}
  int send_message_proposal(int request, int32_t len, const void*, int) override {
    requests.push_back(request);
    // Each proposal made in these tests carries no payload.
    EXPECT_EQ(len, 0);
    return result;
  }
  int joinGroup() override {
    // Joins and goodbyes share the vector with the proposals, so one comparison checks both which
    // were made and in what order.
    requests.push_back(-1);
    return joinResult;
  }
  int goodbyeGroup() override {
    requests.push_back(-2);
    return 0;
  }
  std::vector<int> requests;  // proposals; -1 a join, -2 a goodbye
  int result = 0;
  int joinResult = 0;
};

using Rsp = drmtest::ResponseDouble<vorn_rmf3v::RMSimpleResponse, 5>;

// Members are destroyed in reverse order, so the controller double and the run root outlive the
// control point and the class.
class Offline : public ::testing::Test {
 protected:
  // The class file and the two cluster files are in place before the control point and the class
  // are built. "IW" in both files means that no peer domain is default or current.
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdoffline.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    write("var/vn/cfg/default_cluster", "IW\n");
    write("var/vn/cfg/current_cluster", "IW\n");
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    DomainRMDebug = 0;
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    // Drops whatever the constructions above logged, so that tests can compare the whole call
    // list.
    ctl_.calls.clear();
  }
  // The class goes before the control point it was given a pointer to. The globals are cleared
  // because they may still point to a resource of this test or to a lambda over its locals.
  void TearDown() override {
    cls_.reset();
    cp_.reset();
    pCurrentDomain = nullptr;
    testHooks.step = nullptr;
    DomainRMDebug = 0;
  }
  // A failed ASSERT here returns from this helper only; the test itself goes on with the failure
  // noted.
  void write(const std::string& rel, const std::string& text) {
    ASSERT_EQ(vn::write_file_atomic(root_ / rel, text), 0) << rel;
  }
  std::string read(const std::string& rel) { return vn_e2e::slurp(root_ / rel); }
  bool exists(const std::string& rel) { return access((root_ / rel).c_str(), F_OK) == 0; }
  // Counts the log entries whose whole label matches: the newline in the search text keeps a
  // longer label with the same beginning out. The log grows over the rows of a test, so callers
  // compare the count with one taken before.
  size_t logged(const char* label) {
    const std::string log = read("var/adm/ffdc/errlog"), entry = std::string("LABEL:          ") + label + "\n";
    size_t n = 0;
    for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
    return n;
  }
  // The word makes handles distinct: 1 gives id[2] 0x80000001 and id[3] 1. Tests that make "dom1"
  // anew in each row delete it before the next row, as name and handle would be the same.
  PeerDomainRcp* newDomain(const char* name, uint32_t word) {
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[2] = 0x80000000u | word;
    h.id[3] = word;
    return new PeerDomainRcp(&h, name, cls_.get(), 12347, 12348, 657, "2.5.0.0", 0, 0, 1);
  }
  // The node-local domain's id as the cluster files hold it, with its newline.
  std::string iw() const { return std::string(cls_->getIWDomainId()) + "\n"; }

  vn_test::RunRoot root_;
  pdtest::ControllerDouble ctl_{{{"vngpvsglsm", 1}, {kGroup, 1}, {"kvqd", 1}, {"vngpvs", 1}, {"vntpvs", 1}}};
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
};

// ---- The request -------------------------------------------------------------------------

TEST_F(Offline, RequestTable) {
  PeerDomainRcp* d = newDomain("dom1", 1);
  auto* p = new Proposals(cp_->getGSController());
  // The replaced provider comes back to the caller, who deletes it. The test keeps p only to look
  // at it and does not delete it.
  delete cp_->replaceGroupProvider(p);
  using drmtest::U;
  struct Row {
    const char* what;
    // As the rows name them: 1 online, 2 offline, 5 pending online, 6 pending offline.
    int state;
    // Only a single number 1 makes the request a forced one; {1, 0}, {2} and the text "1" all give
    // the plain request.
    std::vector<drmtest::El> opts;
    bool noOpts;
    int proposalResult;
    std::vector<int> proposed;
    int wantMsg;  // catalogue number of the answer's error, 0 none
  } rows[] = {
      {"online, {1}: forced", 1, {U(1)}, false, 0, {StopDomainRequest_Force}, 0},
      {"online, {1, 0}", 1, {U(1), U(0)}, false, 0, {StopDomainRequest}, 0},
      {"online, {2}", 1, {U(2)}, false, 0, {StopDomainRequest}, 0},
      {"online, {\"1\"}: not a number", 1, {drmtest::S("1")}, false, 0, {StopDomainRequest}, 0},
      {"online, no options", 1, {}, true, 0, {StopDomainRequest}, 0},
      {"online, the proposal refused", 1, {}, true, 5, {StopDomainRequest}, -1},
      {"pending online, no propagation: the sequence runs", 5, {}, true, 0, {}, 21},
      {"offline: nothing", 2, {U(1)}, false, 0, {}, 0},
      {"pending offline: nothing", 6, {}, true, 0, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // One provider serves all rows, so its record and result are set anew for each.
    p->requests.clear();
    p->result = r.proposalResult;
    d->setOpState(r.state);
    // Holds the storage behind the request's elements, so it has to live until offline has
    // returned.
    drmtest::Values vals;
    Rsp rsp(cp_.get(), uint16_t(0x4009));
    d->offline(&rsp, vorn_rmf::rm_offline_opts{}, r.noOpts ? nullptr : vals.sd(r.opts));
    EXPECT_TRUE(rsp.isCompleted());
    EXPECT_EQ(p->requests, r.proposed);
    const auto& e = rsp.raw().error;
    // -1 asks only that there is some error; any other value is compared with the message number,
    // where 0 stands for no error.
    if (r.wantMsg == -1)
      EXPECT_TRUE(e.has_value());
    else
      EXPECT_EQ(e ? int(e->number) : 0, r.wantMsg);
    EXPECT_EQ(d->getOpState(), r.state) << "the request itself changes no state";
  }
}

TEST_F(Offline, ResetAnswersAndReportsOffline) {
  PeerDomainRcp* d = newDomain("dom1", 1);
  d->setOpState(1);
  Rsp rsp(cp_.get(), uint16_t(0x400a));
  d->reset(&rsp, nullptr);
  EXPECT_TRUE(rsp.isCompleted());
  EXPECT_FALSE(rsp.raw().error.has_value());
  // Only the reported state moves, from 1 to 2; the controller double saw no stop.
  EXPECT_EQ(d->getOpState(), 2);
  EXPECT_TRUE(ctl_.calls.empty()) << "reset stops nothing";
}

// ---- The hand-over -----------------------------------------------------------------------

TEST_F(Offline, HandOverToTheStateChangeThread) {
  PeerDomainRcp* d = newDomain("dom1", 1);
  const std::string id = std::string(d->getDomainId()) + "\n";
  Framework fw;
  struct Row {
    const char* what;
    bool busy;        // another state change holds the reservation
    bool failStep;    // the hand-over fails before the thread starts
    bool remove;
  } rows[] = {
      {"reserved here, offline only", false, false, false},
      {"reserved here, with removal", false, false, true},
      {"a state change under way: 2632-021", true, false, false},
      {"the hand-over fails: reservation released", false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write("var/vn/cfg/default_cluster", id);
    d->setOpState(1);
    // In the busy row the test itself takes the reservation, so offlineNode finds it gone and
    // throws.
    StateChangeThread* held = r.busy ? cls_->setStateChange() : nullptr;
    // Throws only at the step named "offlineNode" and only in the failing row; other steps pass.
    // The lambda refers to r, so it is cleared before the row ends.
    testHooks.step = [&](const char* s) {
      if (r.failStep && std::strcmp(s, "offlineNode") == 0)
        throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, "step", EIO);
    };
    // The thread is looked at, not run.
    StateChangeThread* started = nullptr;
    // Catches the thread object in place of starting it, so its target, state and remove list can
    // be read with nothing running beside the test.
    onlineSeams().startThread = [&](StateChangeThread* t) { started = t; };
    bool threw = false;
    {
      // The caller's targets live on its stack: the thread must hold its own.
      KVQTargetVector v(1);
      auto* t = new HarvestInfo("node9");
      v.addTarget(t);
      // Added after the target went into v; the check of getIpAddr below expects the address in
      // the thread's own list too.
      t->addIpAddr("127.0.0.9", IPADDR_ORDINARY);
      try {
        d->offlineNode(r.remove ? 1 : 0, &v, nullptr);
      } catch (const std::exception& e) {
        threw = true;
        if (r.busy) {
          EXPECT_NE(std::string(e.what()).find("2632-021"), std::string::npos) << e.what();
        }
      }
    }
    testHooks.step = nullptr;
    onlineSeams().startThread = nullptr;
    // Both refusals reach the caller as an exception, whether the reservation was taken or the
    // step failed.
    EXPECT_EQ(threw, r.busy || r.failStep);
    if (r.busy) {
      // The reservation is asked for before anything is written, so a refused caller leaves both
      // the file and the state alone.
      EXPECT_EQ(read("var/vn/cfg/default_cluster"), id) << "nothing changed";
      EXPECT_EQ(d->getOpState(), 1);
      // This reservation is the test's own, so the test gives it back.
      cls_->clearStateChange();
      continue;
    }
    // Holds for the failing hand-over too: the file is already rewritten when the step throws, and
    // it is not put back.
    EXPECT_EQ(read("var/vn/cfg/default_cluster"), iw()) << "a restart stays offline";
    if (r.failStep) {
      EXPECT_EQ(started, nullptr);
      EXPECT_FALSE(cls_->isBeingStateChanged()) << "the reservation released";
      continue;
    }
    StateChangeThread* t = started;
    ASSERT_NE(t, nullptr);
    // The caught thread never ran, so nothing has released the reservation yet.
    EXPECT_TRUE(cls_->isBeingStateChanged()) << "the thread's until it ends";
    EXPECT_EQ(d->getOpState(), 6);
    EXPECT_EQ(t->getTargetState(), 2);
    EXPECT_EQ(t->getTargetRcp(), d);
    EXPECT_EQ(t->getRemoveDomain(), r.remove ? 1u : 0u);
    if (r.remove) {
      ASSERT_NE(t->getRemoveList(), nullptr);
      ASSERT_EQ(t->getRemoveList()->getNumTargets(), 1);
      EXPECT_STREQ(t->getRemoveList()->getTargetByIndex(0)->getName(), "node9");
      EXPECT_STREQ(t->getRemoveList()->getTargetByIndex(0)->getIpAddr(0), "127.0.0.9");
    } else {
      // The targets were passed in this row as well; without removal they are not taken over.
      EXPECT_EQ(t->getRemoveList(), nullptr);
    }
    // The test does what the end of the thread would: it detaches d and frees the reservation,
    // without which the next row could not reserve.
    t->setTarget(2, nullptr);
    cls_->clearStateChange();
    (void)held;
  }
}

// ---- The sequence ------------------------------------------------------------------------

const std::vector<std::string> kStops = {"stop vngpvsglsm", "stop group vorn_rm", "stop kvqd"};

TEST_F(Offline, SequenceWithAndWithoutADomain) {
  struct Row {
    const char* what;
    bool domain;
    // Result of each control program; 1 in the second row stops after vntpvsctrl, so vngpvsctrl is
    // missing from its list.
    int commandResult;
    std::vector<std::string> commands;
  } rows[] = {
      {"with a domain", true, 0, {"vntpvsctrl -d dom1", "vngpvsctrl -d dom1"}},
      {"with a domain, vntpvsctrl failing: no vngpvsctrl, still offline", true, 1, {"vntpvsctrl -d dom1"}},
      {"start-up, no domain: no domain step", false, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Null is the start-up case, in which doOffline has no resource to update.
    PeerDomainRcp* d = r.domain ? newDomain("dom1", 1) : nullptr;
    if (d) {
      write("var/vn/cfg/current_cluster", std::string(d->getDomainId()) + "\n");
      d->setOpState(1);
      // Raises the use count, so the 0 expected at the end shows that the sequence gave this use
      // back.
      d->obtainVerUpd();  // the use the online keeps
      // A non-zero node number, so that its clearing can be seen.
      d->getCSSKVer()->nodenum = 3;
      pCurrentDomain = d;
    }
    write("var/vn/cfg/DomainRM-online.autostart", "x\n");
    // The row before left subsystems stopped, and the expected list needs them running again.
    ctl_.setAllActive();
    Framework fw;
    fw.commandResult = r.commandResult;
    const size_t before = logged("DOMAINRM_OFFLINE_ST");
    cls_->doOffline(d);
    // The same in all three rows, as neither a missing domain nor a failed control program changes
    // the subsystem steps. kvqd is stopped and then started again, before vngpvs and vntpvs are
    // stopped.
    EXPECT_EQ(ctl_.calls, (std::vector<std::string>{"stop vngpvsglsm", "stop group vorn_rm", "stop kvqd", "start kvqd",
                                                     "stop vngpvs", "stop vntpvs"}));
    // The domain commands lie between the end of the broker connection and its new start. With
    // vntpvsctrl failing the log is: start threads, RMapiTerm, vntpvsctrl -d dom1, RMapiInit,
    // start threads.
    std::vector<std::string> want = {"start threads", "RMapiTerm"};
    want.insert(want.end(), r.commands.begin(), r.commands.end());
    want.insert(want.end(), {"RMapiInit", "start threads"});
    EXPECT_EQ(fw.calls, want);
    EXPECT_EQ(read("var/vn/cfg/current_cluster"), iw());
    EXPECT_FALSE(exists("var/vn/cfg/DomainRM-online.autostart"));
    EXPECT_EQ(pCurrentDomain, nullptr);
    EXPECT_EQ(logged("DOMAINRM_OFFLINE_ST"), before + 1);
    EXPECT_EQ(std::getenv("VN_CLUSTER_NAME"), nullptr) << "the daemon's own environment stays as it was";
    if (d) {
      EXPECT_EQ(d->getOpState(), 2);
      EXPECT_EQ(d->getVerUpdUseCount(), 0u) << "the online's use given back";
      EXPECT_EQ(d->getCSSKVer()->nodenum, 0u);
      delete d;
    }
  }
}

// The two control programs get the domain's name in their own environment (and the run root),
// never through the daemon's.
TEST_F(Offline, ControlProgramsGetTheNameInTheirEnvironment) {
  const std::string bin = root_ / "usr/sbin/vorn/bin";
  ASSERT_EQ(vn_root_mkdirs("/usr/sbin/vorn/bin", 0755), 0);
  const std::string out = root_ / "ran";
  for (const char* prog : {"vntpvsctrl", "vngpvsctrl"}) {
    const std::string p = bin + "/" + prog;
    write(std::string("usr/sbin/vorn/bin/") + prog,
          "#!/bin/sh\necho \"" + std::string(prog) + " $1 $VN_CLUSTER_NAME\" >> \"$VN_ROOT/ran\"\n");
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  // The blank in the name shows that it arrives as one value, not split into words.
  EXPECT_EQ(offlineCalls().command("/usr/sbin/vorn/bin/vntpvsctrl", "-d", "my dom"), 0);
  EXPECT_EQ(offlineCalls().command("/usr/sbin/vorn/bin/vngpvsctrl", "-d", "my dom"), 0);
  EXPECT_EQ(vn_e2e::slurp(out), "vntpvsctrl -d my dom\nvngpvsctrl -d my dom\n");
  // A program that does not exist gives a non-zero result, not an exception.
  EXPECT_NE(offlineCalls().command("/usr/sbin/vorn/bin/missing", "-d", "x"), 0);
  EXPECT_EQ(std::getenv("VN_CLUSTER_NAME"), nullptr);
}

// A retried step gets six attempts in a row; the sixth failure, a failed end of the broker
// connection and callback threads that cannot start each end the process with 0 after
// DOMAINRM_OFFLINEFAILED_ER, the current-domain file naming the node-local domain.
TEST_F(Offline, RetriesAndTheFailureExit) {
  struct Row {
    const char* what;
    // With 5 failures the sixth attempt succeeds and the sequence goes on; with 6 no attempt is
    // left. Both show six stops in the log.
    int kvqdStopFailures;
    int termResult;
    bool threadsFail;
    bool exits;
    size_t kvqdStops;
  } rows[] = {
      {"kvqd stop failing 5 times: goes on", 5, 0, false, false, 6},
      {"kvqd stop failing 6 times: ends", 6, 0, false, true, 6},
      {"RMapiTerm failing: ends", 0, 3, false, true, 1},
      {"callback threads that cannot start: ends", 0, 0, true, true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PeerDomainRcp* d = newDomain("dom1", 1);
    write("var/vn/cfg/current_cluster", std::string(d->getDomainId()) + "\n");
    d->setOpState(1);
    ctl_.setAllActive();
    ctl_.failStops["kvqd"] = r.kvqdStopFailures;
    Framework fw;
    fw.termResult = r.termResult;
    fw.threadsFail = r.threadsFail;
    const size_t failed = logged("DOMAINRM_OFFLINEFAILED_ER"), done = logged("DOMAINRM_OFFLINE_ST");
    // Stays -1 when doOffline returns normally, which tells that apart from an exit with 0.
    int code = -1;
    try {
      cls_->doOffline(d);
    } catch (const Exited& e) {
      code = e.code;
    }
    size_t kvqdStops = 0;
    for (const std::string& c : ctl_.calls) kvqdStops += c == "stop kvqd";
    EXPECT_EQ(kvqdStops, r.kvqdStops);
    EXPECT_EQ(code, r.exits ? 0 : -1);
    // Each run logs exactly one of the two labels: the failure entry on an exit, the offline entry
    // otherwise.
    EXPECT_EQ(logged("DOMAINRM_OFFLINEFAILED_ER"), failed + (r.exits ? 1 : 0));
    EXPECT_EQ(logged("DOMAINRM_OFFLINE_ST"), done + (r.exits ? 0 : 1));
    EXPECT_EQ(read("var/vn/cfg/current_cluster"), iw());
    // An exit leaves the resource pending offline (6), since the sequence did not reach the step
    // that reports 2.
    EXPECT_EQ(d->getOpState(), r.exits ? 6 : 2);
    delete d;
  }
}

// ---- Removing the definition -------------------------------------------------------------

TEST_F(Offline, RemovingDefinitionsTheLastTakesTheMarker) {
  // Two stored domains: the class makes their resources at its start.
  cls_.reset();
  vorn_rmf::RMTree* tree = cp_->getIWTree();
  tree->mountTree();
  {
    // Written while no class object exists, so the class built below finds the rows at its start.
    // The block ends the table object's life before the tree is unmounted.
    vorn_rmf::RMCreateResourceTable t(tree, kPdResourceTable, kPdPersResAttrs, 10, "ResourceHandle", nullptr, 1);
    for (uint32_t word : {1u, 2u}) {
      vn_resource_handle_t h{};
      h.id[0] = 0x1a2b3c4d;
      h.id[2] = 0x80000000u | word;
      h.id[3] = word;
      std::string name = "dom" + std::to_string(word);
      // Name and handle are the only columns given a value, out of the ten the table is created
      // with.
      const char* cols[] = {"Name", "ResourceHandle"};
      vn_data_type_t types[] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR};
      vn_value_t vals[2];
      vals[0].ptr_char = name.data();
      vals[1].ptr_rsrc_handle = &h;
      t.addRow(cols, vals, types, 2);
    }
  }
  tree->unmountTree();
  cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
  ASSERT_EQ(cls_->rcps().size(), 2u);
  ASSERT_TRUE(exists("var/vn/cfg/DomainRM.autostart"));
  for (const char* name : {"dom1", "dom2"}) {
    SCOPED_TRACE(name);
    PeerDomainRcp* d = cls_->findRcpByName(name);
    ASSERT_NE(d, nullptr);
    // Copied, because d is no longer to be used once its definition is removed.
    const std::string id = d->getDomainId();
    ASSERT_EQ(vn_root_mkdirs(("/var/vn/" + id + "/cfg").c_str(), 0755), 0);
    cls_->doRemoveDomainDefinition(d, nullptr);
    EXPECT_EQ(cls_->findRcpByName(name), nullptr);
    EXPECT_FALSE(exists("var/vn/" + id)) << "the local set-up removed";
    vorn_rmf::RMTableMetadata* md = nullptr;
    cls_->getTable()->getMetadata(&md);
    const uint32_t rows = md->numRows;
    // Metadata that was got has to be released, so the row count is copied out first.
    cls_->getTable()->releaseMetadata(md);
    // After dom1 one row is left and the marker stays; after dom2 the table is empty and the
    // marker goes.
    const bool last = std::strcmp(name, "dom2") == 0;
    EXPECT_EQ(rows, last ? 0u : 1u);
    EXPECT_EQ(exists("var/vn/cfg/DomainRM.autostart"), !last);
  }
}

// ---- The default domain at start-up ------------------------------------------------------

TEST_F(Offline, StartUpOfTheDefaultDomain) {
  auto* p = new Proposals(cp_->getGSController());
  delete cp_->replaceGroupProvider(p);
  // A process-wide switch, turned on again after the last row for the tests that follow.
  startUpPropagation = false;  // no propagation here: its pings are another suite's
  // What a restart asks of the controller when both are active. A subsystem that is already down
  // is not stopped, so the row with vntpvs inactive lists only vngpvs.
  const std::vector<std::string> restart = {"stop vngpvs", "stop vntpvs"};
  struct Row {
    const char* what;
    bool isDefault;
    bool isCurrent;
    bool tpvsActive;
    // 17 makes the connection fail, and that row expects no join to be tried.
    int gsResult;
    int joinResult;
    std::vector<std::string> calls;
    std::vector<int> provider;
    int opState;
    uint32_t uses;  // of the version-update object, held afterwards
  } rows[] = {
      {"not the default domain: nothing", false, false, true, 0, 0, {}, {}, 2, 0},
      {"default, current names IW: restart", true, false, true, 0, 0, restart, {}, 5, 0},
      {"left online, vntpvs not active: restart", true, true, false, 0, 0,
       {"stop vngpvs"}, {}, 5, 0},
      {"left online, group services refuse: restart", true, true, true, 17, 0, restart, {}, 5, 0},
      {"left online, the join fails: goodbye-less restart", true, true, true, 0, 3, restart, {-1}, 5, 0},
      {"left online, the broker stopped: started for the domain, then the join fails", true, true, true, 0, 3,
       {"stop group vorn_rm", "start kvqd", "stop vngpvs", "stop vntpvs"}, {-1}, 5, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string id = "0nNYfZmI7CSHkdbxHqF9nN";  // the handle below as text
    write("var/vn/cfg/default_cluster", r.isDefault ? id + "\n" : "IW\n");
    // The resumption rows need both files to name this domain; default alone leads to the restart.
    write("var/vn/cfg/current_cluster", r.isCurrent ? id + "\n" : "IW\n");
    ctl_.setAllActive();
    ctl_.set("vngpvsglsm", SXM_ST_INOPERATIVE);  // a resumption starts it
    if (!r.tpvsActive) ctl_.set("vntpvs", SXM_ST_INOPERATIVE);
    // Chosen by the text of the row's name: a renamed row has to keep "broker stopped" or kvqd
    // stays active.
    if (std::strstr(r.what, "broker stopped")) ctl_.set("kvqd", SXM_ST_INOPERATIVE);
    p->requests.clear();
    p->joinResult = r.joinResult;
    // Set before the resource is made, because its construction runs the start-up decision and may
    // connect at once.
    onlineSeams().connectGS = [&] { return r.gsResult; };
    PeerDomainRcp* d = newDomain("dom1", 1);
    onlineSeams().connectGS = nullptr;
    // Ties the id text written to the files to the handle newDomain builds; if they differed, the
    // domain would not count as default.
    ASSERT_EQ(d->getDomainId(), id) << "the row's handle";
    EXPECT_EQ(ctl_.calls, r.calls);
    EXPECT_EQ(p->requests, r.provider);
    EXPECT_EQ(d->getOpState(), r.opState);
    EXPECT_EQ(d->getVerUpdUseCount(), r.uses);
    // No row here gets as far as online (1), so null is expected in each.
    EXPECT_EQ(pCurrentDomain, r.opState == 1 ? d : nullptr);
    pCurrentDomain = nullptr;
    delete d;
  }
  startUpPropagation = true;
}

}  // namespace
