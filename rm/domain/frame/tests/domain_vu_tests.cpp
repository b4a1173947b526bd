// The daemon's domain object: a domain resource's version-update object over its seven
// objects, a change committed through it, the configuration version read back after the
// object went and was made again, and the class table's errors.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/rmf_tables.h"
#include "vn/sec_hostkey.h"
#include "vn/vqcfg.h"
#include "vn/root.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

using drmtest::applyAndCommit;

// Exercises the daemon's domain object and the classes around it in one process, over a run root
// that holds the class file and the domain files. The fixture builds the control point, the
// peer-domain class on it and one domain resource in that class; tests then queue and commit
// changes through the domain's version-update object, or swap in scripted controllers and
// providers to watch the control point react. Several tests set process-wide pointers such as
// pCurrentDomain and pVuva, and must clear them before the fixture destroys what they point to.
// The plain TEST cases need none of this and check helpers and class definitions alone.
class DomainObject : public ::testing::Test {
 protected:
  // The files are written before the objects that start from them are made.
  // ASSERT_NO_FATAL_FAILURE is needed because a failed ASSERT in writeClassFile() leaves only that
  // function. pVuva is not set here, and OneResourceHandle relies on that for its first check.
  void SetUp() override {
    ASSERT_FALSE(root_.make("domain_vu.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[1] = 2;
    h.id[2] = 0x80000001;
    d_ = new PeerDomainRcp(&h, cls_.get(), "dom1", kId, "2.5.0.0");
  }
  // The class was built on the control point's raw pointer, so it goes first. d_ is owned by the
  // class and must not be deleted here.
  void TearDown() override {
    cls_.reset();  // its resources with it
    cp_.reset();
  }
  static constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";
  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
  PeerDomainRcp* d_ = nullptr;
};

TEST_F(DomainObject, ACommittedChangeIsTheDomainsConfigurationVersion) {
  EXPECT_EQ(d_->getConfigVersion(), 0u);
  // Each obtainVerUpd() is a use that needs its releaseVerUpd(); the check after the release
  // depends on this being the last one.
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  EXPECT_EQ(vu->getObjectId(vorn_rmf::core::RM_VU_CLASS, "ZRQ.PeerNode"), 3u);
  EXPECT_EQ(vu->getObjectId(vorn_rmf::core::RM_VU_FILE, "/var/vn/%1$s/cfg/machine.lst"), 6u);
  const std::string src = root_ / "machine.new";
  ASSERT_EQ(vn::write_file_atomic(src, std::string("1 node1\n")), 0);
  // Object 6 is the machine list looked up above. The "%1$s" in its path stands for the domain's
  // id, as the path read back below shows.
  vu->replaceFile(6, src.c_str(), nullptr);
  vn_resource_handle_t node{};
  node.id[0] = 7;
  vorn_rmf::rm_attribute_value v{0, VN_CHAR_PTR, {}};  // Name
  v.rm_value.ptr_char = const_cast<char*>("node1");
  vu->addResource(3, &node, &v, 1, nullptr);
  // Two changes are queued, a file and a resource, but they are committed together, so the version
  // goes from 0 to 1 and not to 2.
  ASSERT_NO_FATAL_FAILURE(applyAndCommit(vu));
  d_->releaseVerUpd();

  // The object went with its last use; made again, it reads the committed state.
  EXPECT_EQ(d_->getConfigVersion(), 1u);
  std::string file;
  ASSERT_EQ(vn::read_file(root_ / ("var/vn/" + std::string(kId) + "/cfg/machine.lst"), file), 0);
  EXPECT_EQ(file, "1 node1\n");
  EXPECT_EQ(d_->getVORNActiveVersionNum(), 0x02050000u);
}

TEST_F(DomainObject, ScopedLockHoldsTheObjectForItsLife) {
  {
    // The lock object obtains the version-update object itself, so the inner block bounds both the
    // lock and the use.
    VULck<vorn_rmf3v::RMVerUpdRdLock> l(d_);
    ASSERT_NE(l.verUpd(), nullptr);
    EXPECT_EQ(l.verUpd()->getCommittedVersion(), 0u);
  }
  // A null domain is accepted: there is nothing to lock, and verUpd() tells the caller so with
  // null.
  VULck<vorn_rmf3v::RMVerUpdWrLock> none(nullptr);
  EXPECT_EQ(none.verUpd(), nullptr);
}

TEST_F(DomainObject, ClassTableErrors) {
  cu_error_t* err = nullptr;
  // An unknown class name yields null and an error object that the caller must release with
  // cu_rel_error_1.
  EXPECT_EQ(cp_->createRCCP("ZRQ.Nothing", &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->cu_error_id, 0x10007);
  EXPECT_EQ(err->cu_msg_num, 3);
  cu_rel_error_1(err);
  err = nullptr;
  // The hook is called with the class's name while the class is being made, so throwing here
  // imitates a failing initialization. It is reported under another error id than an unknown name.
  // The hook is global and has to be cleared before the same class is made again below.
  testHooks.step = [](const char* s) {
    if (std::strcmp(s, "ZRQ.TieBreaker") == 0) throw std::runtime_error("init");
  };
  EXPECT_EQ(cp_->createRCCP("ZRQ.TieBreaker", &err), nullptr);
  testHooks.step = nullptr;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->cu_error_id, 0x18001);
  EXPECT_EQ(err->cu_msg_num, 4);
  cu_rel_error_1(err);
  // USE_EXISTING_RCCP keeps the object; ALWAYS_REPLACE_RCCP makes a new one.
  auto* a = cp_->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr,
                                                 USE_EXISTING_RCCP);
  auto* b = cp_->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr,
                                                 USE_EXISTING_RCCP);
  EXPECT_EQ(a, b);
  // From here on a and b are not used any more, since the table now holds c in their place.
  auto* c = cp_->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr,
                                                 ALWAYS_REPLACE_RCCP);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(cp_->findRccpByName("ZRQ.TieBreaker"), c);
  // The pointer is taken by reference and set to null, so the caller is not left with a stale one;
  // the table entry goes too.
  cp_->deinstantiateRccp(c, "ZRQ.TieBreaker", cp_.get());
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cp_->findRccpByName("ZRQ.TieBreaker"), nullptr);
  // Group threads are looked up by index: 2 is still in range, while 3 and -1 give null instead of
  // reading outside the table.
  EXPECT_EQ(cp_->getGroupThread(3), nullptr);
  EXPECT_EQ(cp_->getGroupThread(-1), nullptr);
  EXPECT_NE(cp_->getGroupThread(2), nullptr);
}

// A lost connection to kvqd schedules "timeoutRMgrApiConn" only while a domain is current;
// back within 2 s it is removed, and one that stays away longer has it run.
TEST_F(DomainObject, LostConnectionSchedulesItsTimeOnlyWithADomain) {
  // pCurrentDomain is still null here, so the loss is noted without anything being scheduled.
  cp_->connectionChanged(0);
  EXPECT_FALSE(cp_->timeoutPending());
  pCurrentDomain = d_;
  cp_->connectionChanged(0);
  EXPECT_TRUE(cp_->timeoutPending());
  EXPECT_EQ(cp_->isKVQConnected(), 0);
  cp_->connectionChanged(1);
  EXPECT_FALSE(cp_->timeoutPending());
  EXPECT_EQ(cp_->isKVQConnected(), 1);
  cp_->connectionChanged(0);
  EXPECT_TRUE(cp_->timeoutPending());
  // Waits up to 6 s in steps of 0.1 s, ample for an operation due after 2 s, and leaves as soon as
  // it has run.
  for (int i = 0; i < 60 && cp_->timeoutPending(); ++i) usleep(100000);
  EXPECT_FALSE(cp_->timeoutPending());
  // The domain is deleted in TearDown(), so the global must not keep pointing at it.
  pCurrentDomain = nullptr;
}

// The controller's answers as the domain class reads them: an active subsystem's status is 1,
// one the controller does not know 0; a request to a subsystem that serves none comes back as
// the reply's status.
TEST_F(DomainObject, SubsystemStatusAndRequests) {
  std::string out;
  ASSERT_TRUE(root_.start_master(&out)) << out;
  vn_e2e::Cmd r = vn_e2e::sh("VN_ROOT=" + root_.path() + " " + vn_e2e::bin("sxmctl") +
                             " add sleeper /bin/sleep -a 60 -c signal -r no && VN_ROOT=" + root_.path() + " " +
                             vn_e2e::bin("sxmctl") + " start sleeper");
  ASSERT_EQ(r.code, 0) << r.out;
  const char* names[] = {"sleeper", "nosuch"};
  ssStatus* st = nullptr;
  int n = 0;
  // The answers come back in the order of the names asked for, in an array the caller frees with
  // delete[].
  cls_->getSubsystemStatus(names, 2, &st, &n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(st[0].name, "sleeper");
  EXPECT_EQ(st[0].status, 1);
  EXPECT_EQ(st[1].status, 0);
  delete[] st;
  int result = 0;
  cls_->sendReqSubsystem("nosuch", 556, "-g 1000 -e 1000 -h 100", &result);
  EXPECT_NE(result, 0);
  // Blockage protection goes to "vntpvs" (not defined here: the controller's failure), and
  // without a domain class to nobody (100).
  EXPECT_NE(activateTPVSBlockageProtection(1, 10, 1, d_), 0);
  // The null domain alone does not give 100: that code is kept for a missing domain class, which
  // the lines below bring about by clearing the global.
  EXPECT_NE(activateTPVSBlockageProtection(1, 10, 0, nullptr), 100);
  EXPECT_NE(deactivateTPVSBlockageProtection(nullptr), 0);
  PeerDomainRccp* global = pPeerDomainRccp;
  pPeerDomainRccp = nullptr;
  EXPECT_EQ(activateTPVSBlockageProtection(1, 10, 1, nullptr), 100);
  EXPECT_EQ(deactivateTPVSBlockageProtection(nullptr), 100);
  // Put back before the fixture goes on, so that teardown finds the global as the class left it.
  pPeerDomainRccp = global;
  root_.stop_master();
}

// connectGS: a code other than the three connection failures ends at once; a connection
// failure while both group and topology services run is tried again every 0.5 s.
class ScriptedController : public DomainRMController {
 public:
  ScriptedController(DomainRMVuva* cp, std::vector<int> codes) : DomainRMController(cp), codes_(std::move(codes)) {}
  // Takes one code from the script per call and returns 0 once the script is used up. A retry too
  // many would therefore look like success, and the call count is what reveals it.
  int initialize() override {
    ++calls;
    int c = codes_.empty() ? 0 : codes_.front();
    if (!codes_.empty()) codes_.erase(codes_.begin());
    return c;
  }
  int calls = 0;

 private:
  std::vector<int> codes_;
};

TEST_F(DomainObject, ConnectGSRetriesOnlyConnectionFailures) {
  std::string out;
  ASSERT_TRUE(root_.start_master(&out)) << out;
  const std::string ctl = "VN_ROOT=" + root_.path() + " " + vn_e2e::bin("sxmctl");
  vn_e2e::Cmd r = vn_e2e::sh(ctl + " add vngpvs /bin/sleep -a 60 -c signal -n TERM -f KILL -r no && " + ctl +
                             " add vntpvs /bin/sleep -a 60 -c signal -r no && " + ctl + " start vngpvs && " + ctl +
                             " start vntpvs");
  ASSERT_EQ(r.code, 0) << r.out;
  auto* once = new ScriptedController(cp_.get(), {1});
  // The control point takes over the new controller and hands back the previous one for the caller
  // to delete. The test keeps its own pointer merely to read calls.
  delete cp_->replaceGSController(once);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cp_->connectGS(0), 1);
  // The limit lies below one 0.5 s pause, so a single retry would already break it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(once->calls, 1);

  auto* retried = new ScriptedController(cp_.get(), {GP_VS_CONNECT_FAILED, GP_VS_SOCK_INIT_FAILED, 0});
  delete cp_->replaceGSController(retried);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cp_->connectGS(10000000), 0);
  // Two failures mean two pauses of 0.5 s before the third call succeeds, hence at least 1000 ms
  // and three calls.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(retried->calls, 3);

  // With the subsystems down it gives up with the failure.
  r = vn_e2e::sh(ctl + " stop vngpvs");
  ASSERT_EQ(r.code, 0) << r.out;
  // The subsystem may still be going down when the stop command returns, so its status is polled
  // until it no longer reads active.
  vn_e2e::eventually([&] { return vn_e2e::sh(ctl + " status vngpvs").out.find("active") == std::string::npos; });
  // The script ends in 0, so a controller called a third time would report success. Getting the
  // connection failure back shows that the attempts ended before that.
  auto* down = new ScriptedController(cp_.get(), {GP_VS_CONNECT_FAILED, GP_VS_CONNECT_FAILED, 0});
  delete cp_->replaceGSController(down);
  EXPECT_EQ(cp_->connectGS(1000000), GP_VS_CONNECT_FAILED);
  root_.stop_master();
}

// A group leader whose kvqd stayed away leaves its group and joins again (another node leads
// then); any other member tells its provider that the connection is down.
class RecordingProvider : public DomainRMProvider {
 public:
  // The leader number is fixed for the provider's life. Whether it equals this node's own number
  // decides which branch of the timeout the test sees.
  RecordingProvider(int leader) : DomainRMProvider(kRmName, 0, nullptr), leader_(leader) {}
  bool isJoined() override { return joined_; }
  int getGroupLeaderNodeNumber() override { return leader_; }
  // Leaving and joining flip joined_, so isJoined() answers consistently if it is asked between
  // the two calls.
  int goodbyeGroup() override {
    calls.push_back("goodbye");
    joined_ = false;
    return 0;
  }
  int joinGroup() override {
    calls.push_back("join");
    joined_ = true;
    return 0;
  }
  void setKVQConnectedState(int up) override { calls.push_back("connected " + std::to_string(up)); }
  // Kept in call order, because a leader has to leave the group before it joins again.
  std::vector<std::string> calls;

 private:
  bool joined_ = true;
  int leader_;
};

TEST_F(DomainObject, TimeoutOfTheConnectionAsLeaderAndAsMember) {
  pCurrentDomain = d_;
  for (bool leader : {true, false}) {
    // The node's own number makes it the leader; the next number makes it an ordinary member.
    auto* p = new RecordingProvider(leader ? cp_->getNodeNumber() : cp_->getNodeNumber() + 1);
    // The provider handed back is the one replaced, so the second round deletes the first round's
    // recorder, and the last one stays with the control point.
    delete cp_->replaceGroupProvider(p);
    cp_->connectionChanged(0);
    cp_->connectionChanged(1);  // back within 2 s: nothing but the connection state
    EXPECT_EQ(p->calls, std::vector<std::string>{"connected 1"}) << leader;
    p->calls.clear();
    // Scheduled with no delay, so the timeout's work runs without the 2 s wait of a real loss.
    cp_->schedTimeoutOp(0);
    for (int i = 0; i < 50 && cp_->timeoutPending(); ++i) usleep(20000);
    // Leaves time for the provider calls in case the operation stops being pending before it has
    // finished them.
    usleep(50000);
    if (leader)
      EXPECT_EQ(p->calls, (std::vector<std::string>{"goodbye", "join"}));
    else
      EXPECT_EQ(p->calls, std::vector<std::string>{"connected 0"});
  }
  pCurrentDomain = nullptr;
}

// The operational quorum state writes its template when it changes, and only then.
TEST_F(DomainObject, QuorumStateTemplates) {
  // Counts a label's occurrences in the error log by text search, starting one character past the
  // last hit. An absent label gives 0.
  auto entries = [&](const char* label) {
    std::string log = vn_e2e::slurp(root_ / "var/adm/ffdc/errlog");
    size_t n = 0;
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) ++n;
    return n;
  };
  d_->setOpQuorumState(0);
  d_->setOpQuorumState(0);
  d_->setOpQuorumState(1);
  EXPECT_EQ(d_->getOpQuorumState(), 1);
  EXPECT_GE(entries("DOMAINRM_HASQUORUM_ST"), 1u);
  // The count is saved rather than assumed to be 1, so the check below tests just that repeating
  // state 1 adds nothing.
  const size_t has = entries("DOMAINRM_HASQUORUM_ST");
  d_->setOpQuorumState(1);
  EXPECT_EQ(entries("DOMAINRM_HASQUORUM_ST"), has);
  EXPECT_GE(entries("DOMAINRM_PENDINGQUORUM_ER"), 1u);
}


// The node-id map: sorted by node id (upper words first), an id already there goes after the
// entries it has, a full map refuses; look-ups and removal by binary search.
TEST_F(DomainObject, NodeIdMapKeepsItsOrder) {
  vorn_rmf::RMTree* tree = cp_->openClusterTree("maps");
  NodeIdMap* map = nullptr;
  // The second argument is the room for extra entries and the last asks for names. This tree has
  // no node table, so 0 extra leaves no map at all, while 5 gives an empty map of five.
  PeerNodeRccp::getNodeIdMap(tree, 0, &map, 1);
  EXPECT_EQ(map, nullptr);  // no table, no room
  PeerNodeRccp::getNodeIdMap(tree, 5, &map, 1);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->maxEntries, 5u);
  EXPECT_EQ(map->usedEntries, 0u);
  const struct {
    uint64_t id;
    uint32_t number, quorum;
    const char* name;
  } adds[] = {{0x100000000ull, 1, 1, "n1"}, {5, 2, 0, "n2"}, {0x200000001ull, 3, 1, nullptr}, {5, 4, 1, "n4"},
              {0xffffffff, 5, 0, "n5"}};
  for (const auto& a : adds) EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, a.id, a.number, a.quorum, a.name), 0);
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 9, 9, 0, "full"), -1);
  ASSERT_EQ(map->usedEntries, 5u);
  // By id the order is 5, 5, 0xffffffff, 0x100000000, 0x200000001. Node 2 was added before node 4
  // under id 5 and stays ahead of it. Comparing the lower words alone would put node 1 first, as
  // its lower word is 0.
  const uint32_t order[] = {2, 4, 5, 1, 3};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(map->nodeList[i].nodeNumber, order[i]) << i;
  // Preset to a value no entry has, so the checks show that the look-up really wrote the flag,
  // also when it is 0.
  uint32_t q = 7;
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0x100000000ull, &q), 1);
  EXPECT_EQ(q, 1u);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0xffffffff, &q), 5);
  EXPECT_EQ(q, 0u);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 6, nullptr), -1);
  // Node 5 is there but is no quorum node, which this look-up treats like an unknown id.
  EXPECT_EQ(PeerNodeRccp::lookupQuorumNodeNumber(map, 0xffffffff), -1);
  // Id 5 belongs to nodes 2 and 4, and only node 4 has the quorum flag, so the look-up must not
  // settle for the first match.
  EXPECT_EQ(PeerNodeRccp::lookupQuorumNodeNumber(map, 5), 4);
  EXPECT_STREQ(PeerNodeRccp::lookupNodeName(map, 0xffffffff), "n5");
  EXPECT_EQ(PeerNodeRccp::lookupNodeName(map, 0x200000001ull), nullptr);
  PeerNodeRccp::rmNodeIdMapEntry(map, 6);
  EXPECT_EQ(map->usedEntries, 5u);
  // Removing the entry at index 2 closes the gap: node 1 moves from index 3 to 2, and the binary
  // search still finds node 3 behind it.
  PeerNodeRccp::rmNodeIdMapEntry(map, 0xffffffff);
  ASSERT_EQ(map->usedEntries, 4u);
  EXPECT_EQ(map->nodeList[2].nodeNumber, 1u);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0x200000001ull, nullptr), 3);
  PeerNodeRccp::freeNodeIdMap(map);
  PeerNodeRccp::freeNodeIdMap(nullptr);
  cp_->closeClusterTree(tree);
}

// Built from a node table: rows in any order come out sorted, a row without node number or id
// is left out, names only when asked for, room for the extra entries.
TEST_F(DomainObject, NodeIdMapOfATreesNodeTable) {
  vorn_rmf::RMTree* tree = cp_->openClusterTree("nodes");
  const vorn_rmf::RMPersAttrDefs cols[] = {{"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                           {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
                                           {"NodeList", VN_UINT32_ARRAY, nullptr, nullptr, 0, 0, {}},
                                           {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0, {}},
                                           {"IsQuorumNode", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
  {
    tree->mountTree();
    vorn_rmf::RMCreateResourceTable t(tree, "/ZRQ/PeerNode/Resources", cols, 5);
    const struct {
      const char* name;
      std::vector<uint32_t> numbers;
      uint64_t id;
      uint32_t quorum;
    } rows[] = {{"c", {3}, 0x300000000ull, 1}, {"a", {1}, 0x1ffffffffull, 0}, {"none", {}, 2, 1}, {"b", {2}, 7, 1}};
    uint32_t k = 0;
    for (const auto& r : rows) {
      // Lays an array value out by hand: the count, a reserved word, then the elements. The row
      // "none" passes a count of 0 and so has no node number.
      struct {
        uint32_t n, reserved;
        vn_value_t e[1];
      } nums{uint32_t(r.numbers.size()), 0, {}}, ids{1, 0, {}};
      if (!r.numbers.empty()) nums.e[0].val_uint32 = r.numbers[0];
      ids.e[0].val_uint64 = r.id;
      vn_resource_handle_t h{};
      h.id[3] = ++k;
      const char* names[] = {"Name", "ResourceHandle", "NodeList", "NodeIDs", "IsQuorumNode"};
      const vn_data_type_t types[] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32_ARRAY, VN_UINT64_ARRAY, VN_UINT32};
      vn_value_t v[5];
      v[0].ptr_char = const_cast<char*>(r.name);
      v[1].ptr_rsrc_handle = &h;
      v[2].ptr_void = &nums;
      v[3].ptr_void = &ids;
      // The value is a union: clearing all 64 bits first keeps the upper half defined when just
      // the 32-bit member is set.
      v[4].val_uint64 = 0;
      v[4].val_uint32 = r.quorum;
      t.addRow(names, v, types, 5);
    }
    tree->unmountTree();
  }
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(tree, 2, &map, 1);
  ASSERT_NE(map, nullptr);
  // Room is counted from the table's rows, not from the entries used: four rows plus 2 extra make
  // 6, though the row "none" leaves three entries.
  EXPECT_EQ(map->maxEntries, 6u);
  ASSERT_EQ(map->usedEntries, 3u);
  // The ids are 7, 0x1ffffffff and 0x300000000, so the upper words put "a" before "c", although
  // the lower word of "c" is 0.
  const char* names[] = {"b", "a", "c"};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(map->nodeList[i].pName, names[i]) << i;
  EXPECT_EQ(map->nodeList[0].isQuorumNode, 1u);
  EXPECT_EQ(map->nodeList[1].nodeNumber, 1u);
  PeerNodeRccp::freeNodeIdMap(map);
  PeerNodeRccp::getNodeIdMap(tree, 0, &map, 0);
  ASSERT_NE(map, nullptr);
  // Without names the entry for "c" is still in its place; its name pointer is null.
  EXPECT_EQ(map->nodeList[2].pName, nullptr);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0x300000000ull, nullptr), 3);
  PeerNodeRccp::freeNodeIdMap(map);
  cp_->closeClusterTree(tree);
}

// The classes' look-ups over their resources.
TEST_F(DomainObject, NodesAndInterfacesAreFoundByTheirKeys) {
  // The class lives on the stack while its resources are made with new, each registering with the
  // class it is given; that is how the look-ups find them.
  PeerNodeRccp nodes("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  vn_resource_handle_t h{};
  h.id[3] = 1;
  auto* n1 = new PeerNodeRcp(&h, &nodes, 1, 0x1000000aull, "node1", 1, "2.5.0.0", 1, 0, 1);
  h.id[3] = 2;
  auto* n2 = new PeerNodeRcp(&h, &nodes, 2, 0x2000000bull, "node2", 1, nullptr, 0, 1, 1);
  EXPECT_EQ(nodes.findRcpByNodeNumber(2), n2);
  EXPECT_EQ(nodes.findRcpByNodeNumber(3), nullptr);
  EXPECT_EQ(nodes.findRcpByNodeId(0x1000000aull), n1);
  EXPECT_EQ(nodes.findRcpByName("node2"), n2);
  EXPECT_EQ(nodes.findRcpByName(nullptr), nullptr);
  EXPECT_EQ(n1->getVORNVersionNum(), 0x02050000u);
  // A node made without a level gets version 0 instead of failing.
  EXPECT_EQ(n2->getVORNVersionNum(), 0u);
  EXPECT_EQ(n1->getOpState(), 2);

  NetworkInterfaceRccp ifs("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  h.id[3] = 3;
  auto* i1 = new NetworkInterfaceRcp(&h, &ifs, "10.0.0.1", 1);
  EXPECT_EQ(ifs.findRcpByIpAddr("10.0.0.1"), i1);
  EXPECT_EQ(ifs.findRcpByIpAddr("10.0.0.2"), nullptr);
  i1->setOpState(1);
  EXPECT_EQ(i1->getOpState(), 1);
}

TEST(NetworkRecords, FieldsOfTheVarietyAndSubnets) {
  vn_resource_handle_t h{};
  h.id[0] = 9;
  // Both rounds pass the same arguments. Variety 2 keeps the destination address and drops the
  // hardware address, variety 1 does the reverse.
  for (uint32_t variety : {1u, 2u}) {
    NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo("eth0", 2, &h, 0x11, variety, "10.0.0.1", "255.0.0.0",
                                                        "10.0.0.0", "10.0.0.9", "dev", "CG1", 0x80000001, 1, 2, 3, 4,
                                                        5, "aa:bb", "/pci/0");
    EXPECT_EQ(n->pDstAddr, variety == 2 ? "10.0.0.9" : "");
    EXPECT_EQ(n->pHardwareAddress, variety == 2 ? "" : "aa:bb");
    EXPECT_EQ(n->rh.id[0], 9u);
    EXPECT_EQ(n->heartbeatActive, 0x80000001u);
    EXPECT_EQ(n->adapterNetworkID64, 4u);
    EXPECT_EQ(n->pDevicePathName, "/pci/0");
    NetworkInterfaceRccp::freeNetIfInfo(n);
  }
  // Null strings are stored as empty ones, so readers of a record need no null check on its name.
  NetIfInfo* bare = NetworkInterfaceRccp::allocNetIfInfo(nullptr, 0, nullptr, 0, 1, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
  EXPECT_EQ(bare->pName, "");
  NetworkInterfaceRccp::freeNetIfInfo(bare);
  NetworkInterfaceRccp::freeNetIfList(nullptr);

  // The subnet is address AND mask, byte by byte: 130 is 128 + 2, so the mask byte 128 leaves 128.
  // A malformed or null address, a malformed mask or a mask of the other address family gives -1.
  const struct {
    const char *addr, *mask;
    int rc;
    const char* subnet;
  } cases[] = {
      {"10.1.2.3", "255.255.0.0", 0, "10.1.0.0"},
      {"192.168.7.130", "255.255.255.128", 0, "192.168.7.128"},
      {"fe80::1:2", "ffff:ffff::", 0, "fe80::"},
      {"2001:db8::7", "ffff:ffff:ffff:ffff::", 0, "2001:db8::"},
      {"10.1.2.x", "255.0.0.0", -1, ""},
      {"10.1.2.3", "255.0.0.x", -1, ""},
      {"fe80::1", "255.255.0.0", -1, ""},
      {nullptr, "255.0.0.0", -1, ""},
  };
  for (const auto& c : cases) {
    // 46 bytes hold the longest IPv6 text with its terminator. The "x" shows that a failure also
    // writes the buffer, leaving it empty.
    char out[46] = "x";
    EXPECT_EQ(NetworkInterfaceRccp::computeSubnetId(c.addr, c.mask, out), c.rc) << (c.addr ? c.addr : "null");
    EXPECT_STREQ(out, c.subnet);
  }
}

TEST(SharedHelpers, EmptyValuesOfEachType) {
  const struct {
    vn_data_type_t type;
    const void* empty;
  } cases[] = {{VN_CHAR_PTR, cu_ptr_empty_char_1},       {VN_BINARY_PTR, cu_ptr_empty_binary_1},
               {VN_RSRC_HANDLE_PTR, cu_ptr_invld_rsrc_hndl_1}, {VN_SD_PTR, cu_ptr_empty_sd_1},
               {VN_SBS_PTR, cu_ptr_empty_sbs_1},         {VN_INT32_ARRAY, cu_ptr_empty_array_1},
               {VN_SD_PTR_ARRAY, cu_ptr_empty_array_1},  {VN_CHAR_PTR_ARRAY, cu_ptr_empty_array_1}};
  for (const auto& c : cases) {
    vn_value_t v;
    // All bits are set beforehand, so a value the function left alone, or cleared only in its
    // lower half, would be noticed.
    v.val_uint64 = ~0ull;
    initialize_empty_vn_value(c.type, &v);
    // Compared by address: the value must point at the shared empty object and not at a copy, and
    // the three array types here share a single one.
    EXPECT_EQ(v.ptr_void, c.empty) << c.type;
  }
  for (vn_data_type_t t : {VN_UINT32, VN_INT64, VN_FLOAT64, VN_UNKNOWN, vn_data_type_t(40)}) {
    vn_value_t v;
    v.val_uint64 = ~0ull;
    initialize_empty_vn_value(t, &v);
    EXPECT_EQ(v.val_uint64, 0u) << t;
  }
}

// Every thread of the process gets the priority, not only the caller and the main thread.
TEST(SharedHelpers, PriorityReachesEveryThread) {
  std::atomic<bool> stop{false};
  std::atomic<int> tid{0};
  std::thread other([&] {
    // Publishes the kernel's thread id, which sched_getscheduler takes; the main thread spins
    // until it is no longer 0.
    tid = int(gettid());
    while (!stop) usleep(1000);
  });
  while (!tid) usleep(1000);
  sched_param sp{};
  sp.sched_priority = 1;
  // Tries whether this process may use real-time scheduling at all; without the right to, the
  // checks below could not pass.
  if (sched_setscheduler(0, SCHED_RR, &sp) != 0) {
    // The thread must be stopped and joined before the skip returns, because destroying a joinable
    // std::thread ends the process.
    stop = true;
    other.join();
    GTEST_SKIP() << "no real-time scheduling here";
  }
  sp.sched_priority = 0;
  // Undoes the trial, so that finding SCHED_RR on the main thread afterwards is the work of
  // SetPrioAllThreads.
  sched_setscheduler(0, SCHED_OTHER, &sp);
  SetPrioAllThreads(1);
  EXPECT_EQ(sched_getscheduler(tid), SCHED_RR);
  EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
  SetPrioAllThreads(0);
  EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  stop = true;
  other.join();
}

// A handle of the framework for a node's resource or a plain id; a domain identifier's words
// (third word's top bit) ask for a domain-wide one, which the common utilities cannot make yet.
TEST_F(DomainObject, OneResourceHandle) {
  vn_resource_handle_t h{};
  EXPECT_THROW(makeOneResourceHandle(3, nullptr, 1, 0, &h), vorn_rmf::RMOperError);  // no control point
  pVuva = cp_.get();
  const uint32_t plain[4] = {1, 2, 3, 4};
  // Has the top bit of the third word set, which is what sets it apart from the plain words above.
  const uint32_t domainWide[4] = {0x1a2b3c4d, 2, 0x80000001, 0};
  for (int fixed : {0, 1}) {
    h = vn_resource_handle_t{};
    makeOneResourceHandle(3, plain, 1, fixed, &h);
    uint32_t cls = 0;
    EXPECT_EQ(cu_get_resource_class_id_1(&h, &cls), 0);
    EXPECT_EQ(cls, 3u);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&h), fixed);
  }
  h = vn_resource_handle_t{};
  makeOneResourceHandle(3, domainWide, 1, 1, &h);  // fixed: the framework's
  EXPECT_EQ(cu_rsrc_is_fixed_1(&h), 1);
  // The same words without the fixed flag are refused with an exception, so a caller must be ready
  // for it.
  EXPECT_THROW(makeOneResourceHandle(3, domainWide, 1, 0, &h), vorn_rmf::RMOperError);
  // The control point is destroyed in TearDown(), so the global is cleared first.
  pVuva = nullptr;
}

// This host's public key comes back only when it is new to the caller: none kept, another
// length or other bytes; no key file, nothing.
TEST_F(DomainObject, LocalPublicKeyOnlyWhenChanged) {
  // No key file has been written yet, so there is nothing to return even for a caller that keeps
  // no key.
  EXPECT_EQ(PeerNodeRccp::getLocalLatestPublicKeyIfChanged(nullptr), nullptr);
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
  ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
  ASSERT_EQ(sec__write_hostid_file(vn::root_path("/var/vn/cfg/vn_has.pkf").c_str(), pub.value, size_t(pub.length), 0444),
            0);
  vn_binary_t* got = PeerNodeRccp::getLocalLatestPublicKeyIfChanged(nullptr);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->length, uint32_t(pub.length));
  EXPECT_EQ(std::memcmp(got->data, pub.value, got->length), 0);
  EXPECT_EQ(PeerNodeRccp::getLocalLatestPublicKeyIfChanged(got), nullptr);
  // The length stays the same and one bit of the last byte differs, so the bytes must really be
  // compared.
  got->data[got->length - 1] ^= 1;
  vn_binary_t* other = PeerNodeRccp::getLocalLatestPublicKeyIfChanged(got);
  EXPECT_NE(other, nullptr);
  std::free(other);
  // Shortening the copy also cuts off the flipped byte. What is left is a true prefix of the
  // file's key, and the length alone makes it count as changed.
  got->length -= 1;
  other = PeerNodeRccp::getLocalLatestPublicKeyIfChanged(got);
  EXPECT_NE(other, nullptr);
  std::free(other);
  // The returned keys are plain malloc blocks that the caller frees, while the two tokens have
  // their own release function.
  std::free(got);
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
}

// A domain whose tree records no nodes runs no mixed levels; no active level is never mixed.
TEST_F(DomainObject, MixedVersionsOfADomainWithoutNodes) {
  EXPECT_EQ(evalMixedVersions("2.5.0.0", d_), 0);
  EXPECT_EQ(evalMixedVersions(nullptr, d_), 0);
  // Set to 1 first, so that the 0 read afterwards shows the update clearing it.
  d_->setMixedVersions(1);
  updMixedVersions(d_);
  EXPECT_EQ(d_->getMixedVersions(), 0u);
}

// Nodes added through the domain's own version-update object, as the peer-node class ids them:
// the node-id map and the mixed-level check read those committed rows back by column name.
TEST_F(DomainObject, NodeRowsOfTheDomainClassFeedTheMapAndTheMixedLevels) {
  // The attribute ids here are positions in the peer-node class's resource table; the reading side
  // goes by column name, so a wrong id would put a value under another name.
  enum : int32_t { kName = 0, kNodeList = 3, kNodeIDs = 4, kVORNVersion = 5, kIsQuorumNode = 10 };
  struct Array {
    uint32_t n, reserved;
    vn_value_t e[1];
  };
  const struct {
    const char* name;
    uint32_t number;
    uint64_t id;
    const char* level;
    uint32_t quorum;
  } nodes[] = {{"n2", 2, 0x2000000bull, "2.4.5.0", 0}, {"n1", 1, 0x1000000aull, "2.5.0.0", 1}};
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  uint32_t k = 0;
  for (const auto& n : nodes) {
    Array numbers{1, 0, {}}, ids{1, 0, {}};
    numbers.e[0].val_uint32 = n.number;
    ids.e[0].val_uint64 = n.id;
    vorn_rmf::rm_attribute_value v[5] = {{kName, VN_CHAR_PTR, {}},
                                         {kNodeList, VN_UINT32_ARRAY, {}},
                                         {kNodeIDs, VN_UINT64_ARRAY, {}},
                                         {kVORNVersion, VN_CHAR_PTR, {}},
                                         {kIsQuorumNode, VN_UINT32, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>(n.name);
    v[1].rm_value.ptr_void = &numbers;
    v[2].rm_value.ptr_void = &ids;
    v[3].rm_value.ptr_char = const_cast<char*>(n.level);
    v[4].rm_value.val_uint64 = 0;
    v[4].rm_value.val_uint32 = n.quorum;
    vn_resource_handle_t h{};
    // Gives each row a handle of its own, 1 and then 2.
    h.id[3] = ++k;
    vu->addResource(3, &h, v, 5, nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(applyAndCommit(vu));

  NodeIdMap* map = nullptr;
  // The tree belongs to the version-update object, so the map is built before the use of that
  // object is released.
  PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 1);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->usedEntries, 2u);
  EXPECT_STREQ(map->nodeList[0].pName, "n1");
  EXPECT_EQ(map->nodeList[0].nodeNumber, 1u);
  EXPECT_EQ(map->nodeList[0].isQuorumNode, 1u);
  uint32_t q = 7;
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0x2000000bull, &q), 2);
  EXPECT_EQ(q, 0u);
  PeerNodeRccp::freeNodeIdMap(map);
  d_->releaseVerUpd();

  EXPECT_EQ(evalMixedVersions("2.5.0.0", d_), 1);
  d_->setMixedVersions(0);
  updMixedVersions(d_);
  EXPECT_EQ(d_->getMixedVersions(), 1u);
}

// Each class of the domain's version-update object is defined for the broker by its class
// source: the same names, ids and types, or the broker's rows are not the daemon's.
TEST(DomainClassDefs, SourcesAgreeWithTheVersionedTables) {
  // Without the variable the class sources are looked for below the working directory.
  const char* src = getenv("VN_SOURCE_DIR");
  for (const vorn_rmf3v::RMVuObject& o : kDomainObjects) {
    // The data pointer is read as a class definition below, so objects of other types, such as
    // files, have to be passed over before the cast.
    if (o.type != vorn_rmf::core::RM_VU_CLASS) continue;
    const auto* d = static_cast<const vorn_rmf::RMClassDef*>(o.data);
    SCOPED_TRACE(d->pClassName);
    std::string text;
    ASSERT_EQ(vn::read_file(std::string(src ? src : ".") + "/classdefs/" + d->pClassName + ".cdefsrc", text), 0);
    vqcfg::Options opt;
    vqcfg::Source s = vqcfg::parse(text, opt);
    ASSERT_EQ(s.classes.size(), 1u);
    const vqcfg::Class& c = s.classes[0];
    // Pairs the source's attributes with the daemon's table twice, once for the class's own
    // attributes and once for those of its resources.
    const struct {
      const std::vector<vqcfg::Pattr>& attrs;
      const vorn_rmf::RMPersAttrDefs* defs;
      uint32_t count;
    } tables[] = {{c.pattrsC, d->pPersClassAttrs, d->persClassAttrCount},
                  {c.pattrs, d->pPersResAttrs, d->persResAttrCount}};
    for (const auto& t : tables) {
      // A class without resources keeps only the key column its empty table needs.
      if (&t.attrs == &c.pattrs && t.attrs.empty() && t.count == 1) continue;
      EXPECT_EQ(t.attrs.size(), t.count);
      for (const vqcfg::Pattr& a : t.attrs) {
        // An attribute's id is its index in the daemon's table, so this has to be an ASSERT: going
        // on would read past the table's end.
        ASSERT_LT(a.id, t.count) << a.name;
        EXPECT_EQ(a.name, t.defs[a.id].pName) << a.id;
        EXPECT_EQ(a.type, t.defs[a.id].dataType) << a.name;
      }
    }
  }
}

// The default-domain file: one line, "IW" for none; read back as its first word.
TEST_F(DomainObject, DomainFilesOfTheClass) {
  cls_->changeDomainFile(defdomainfile, kId);
  // The word comes back in a block the caller frees with free().
  char* w = cls_->readDomainFile(defdomainfile);
  EXPECT_STREQ(w, kId);
  free(w);
  cls_->changeDomainFile(defdomainfile, "");
  EXPECT_EQ(vn_e2e::slurp(root_ / "var/vn/cfg/default_cluster"), "IW\n");
  unlink((root_ / "var/vn/cfg/default_cluster").c_str());
  // A missing file is an error here and does not read as "IW".
  EXPECT_THROW(cls_->readDomainFile(defdomainfile), vorn_rmf::RMOperError);
}

}  // namespace
