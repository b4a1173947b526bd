// The daemon's domain object: a domain resource's version-update object over its seven
// objects, a change committed through it, the configuration version read back after the
// object went and was made again, and the class table's errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

class DomainObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("domain_vu.").empty());
    vorn_rmf::wire::Cdb cdb;
    const struct {
      uint16_t id;
      const char* name;
    } classes[] = {{1, "ZRQ.NetworkInterface"}, {2, "ZRQ.VORNParameters"}, {3, "ZRQ.PeerNode"},
                   {4, "ZRQ.CommunicationGroup"}, {5, "ZRQ.PeerDomain"},   {8, "ZRQ.TieBreaker"}};
    for (const auto& c : classes) cdb.classes.push_back({c.id, c.name, 0, 0, 0});
    cdb.max_class_id = 8;
    ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
    ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), vorn_rmf::wire::build_cdb(cdb)), 0);
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[1] = 2;
    h.id[2] = 0x80000001;
    d_ = new PeerDomainRcp(&h, cls_.get(), "dom1", kId, "2.5.0.0");
  }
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
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  EXPECT_EQ(vu->getObjectId(vorn_rmf::core::RM_VU_CLASS, "ZRQ.PeerNode"), 3u);
  EXPECT_EQ(vu->getObjectId(vorn_rmf::core::RM_VU_FILE, "/var/vn/%1$s/cfg/machine.lst"), 6u);
  const std::string src = root_ / "machine.new";
  ASSERT_EQ(vn::write_file_atomic(src, std::string("1 node1\n")), 0);
  vu->replaceFile(6, src.c_str(), nullptr);
  vn_resource_handle_t node{};
  node.id[0] = 7;
  vorn_rmf::rm_attribute_value v{2, VN_CHAR_PTR, {}};
  v.rm_value.ptr_char = const_cast<char*>("node1");
  vu->addResource(3, &node, &v, 1, nullptr);
  void* buf = nullptr;
  uint32_t len = 0;
  vu->getUpdates(&buf, &len);
  ASSERT_NE(buf, nullptr);
  vu->applyUpdates(buf, len);
  vu->commitUpdates(buf, len);
  std::free(buf);
  vu->clearUpdates();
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
    VULck<vorn_rmf3v::RMVerUpdRdLock> l(d_);
    ASSERT_NE(l.verUpd(), nullptr);
    EXPECT_EQ(l.verUpd()->getCommittedVersion(), 0u);
  }
  VULck<vorn_rmf3v::RMVerUpdWrLock> none(nullptr);
  EXPECT_EQ(none.verUpd(), nullptr);
}

TEST_F(DomainObject, ClassTableErrors) {
  cu_error_t* err = nullptr;
  EXPECT_EQ(cp_->createRCCP("ZRQ.Nothing", &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->cu_error_id, 0x10007);
  EXPECT_EQ(err->cu_msg_num, 3);
  cu_rel_error_1(err);
  err = nullptr;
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
  auto* c = cp_->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr,
                                                 ALWAYS_REPLACE_RCCP);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(cp_->findRccpByName("ZRQ.TieBreaker"), c);
  cp_->deinstantiateRccp(c, "ZRQ.TieBreaker", cp_.get());
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cp_->findRccpByName("ZRQ.TieBreaker"), nullptr);
  EXPECT_EQ(cp_->getGroupThread(3), nullptr);
  EXPECT_EQ(cp_->getGroupThread(-1), nullptr);
  EXPECT_NE(cp_->getGroupThread(2), nullptr);
}

// A lost connection to kvqd schedules "timeoutRMgrApiConn" only while a domain is current;
// back within 2 s it is removed, and one that stays away longer has it run.
TEST_F(DomainObject, LostConnectionSchedulesItsTimeOnlyWithADomain) {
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
  for (int i = 0; i < 60 && cp_->timeoutPending(); ++i) usleep(100000);
  EXPECT_FALSE(cp_->timeoutPending());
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
  cls_->getSubsystemStatus(names, 2, &st, &n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(st[0].name, "sleeper");
  EXPECT_EQ(st[0].status, 1);
  EXPECT_EQ(st[1].status, 0);
  delete[] st;
  int result = 0;
  cls_->sendReqSubsystem("nosuch", 556, "-g 1000 -e 1000 -h 100", &result);
  EXPECT_NE(result, 0);
  root_.stop_master();
}

// connectGS: a code other than the three connection failures ends at once; a connection
// failure while both group and topology services run is tried again every 0.5 s.
class ScriptedController : public DomainRMController {
 public:
  ScriptedController(DomainRMVuva* cp, std::vector<int> codes) : DomainRMController(cp), codes_(std::move(codes)) {}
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
  delete cp_->replaceGSController(once);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cp_->connectGS(0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(once->calls, 1);

  auto* retried = new ScriptedController(cp_.get(), {GP_VS_CONNECT_FAILED, GP_VS_SOCK_INIT_FAILED, 0});
  delete cp_->replaceGSController(retried);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cp_->connectGS(10000000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(retried->calls, 3);

  // With the subsystems down it gives up with the failure.
  r = vn_e2e::sh(ctl + " stop vngpvs");
  ASSERT_EQ(r.code, 0) << r.out;
  vn_e2e::eventually([&] { return vn_e2e::sh(ctl + " status vngpvs").out.find("active") == std::string::npos; });
  auto* down = new ScriptedController(cp_.get(), {GP_VS_CONNECT_FAILED, GP_VS_CONNECT_FAILED, 0});
  delete cp_->replaceGSController(down);
  EXPECT_EQ(cp_->connectGS(1000000), GP_VS_CONNECT_FAILED);
  root_.stop_master();
}

// A group leader whose kvqd stayed away leaves its group and joins again (another node leads
// then); any other member tells its provider that the connection is down.
class RecordingProvider : public DomainRMProvider {
 public:
  RecordingProvider(int leader) : DomainRMProvider(kRmName, 0, nullptr), leader_(leader) {}
  bool isJoined() override { return joined_; }
  int getGroupLeaderNodeNumber() override { return leader_; }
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
  std::vector<std::string> calls;

 private:
  bool joined_ = true;
  int leader_;
};

TEST_F(DomainObject, TimeoutOfTheConnectionAsLeaderAndAsMember) {
  pCurrentDomain = d_;
  for (bool leader : {true, false}) {
    auto* p = new RecordingProvider(leader ? cp_->getNodeNumber() : cp_->getNodeNumber() + 1);
    delete cp_->replaceGroupProvider(p);
    cp_->connectionChanged(0);
    cp_->connectionChanged(1);  // back within 2 s: nothing but the connection state
    EXPECT_EQ(p->calls, std::vector<std::string>{"connected 1"}) << leader;
    p->calls.clear();
    cp_->schedTimeoutOp(0);
    for (int i = 0; i < 50 && cp_->timeoutPending(); ++i) usleep(20000);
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
  const size_t has = entries("DOMAINRM_HASQUORUM_ST");
  d_->setOpQuorumState(1);
  EXPECT_EQ(entries("DOMAINRM_HASQUORUM_ST"), has);
  EXPECT_GE(entries("DOMAINRM_PENDINGQUORUM_ER"), 1u);
}

// The default-domain file: one line, "IW" for none; read back as its first word.
TEST_F(DomainObject, DomainFilesOfTheClass) {
  cls_->changeDomainFile(defdomainfile, kId);
  char* w = cls_->readDomainFile(defdomainfile);
  EXPECT_STREQ(w, kId);
  free(w);
  cls_->changeDomainFile(defdomainfile, "");
  EXPECT_EQ(vn_e2e::slurp(root_ / "var/vn/cfg/default_cluster"), "IW\n");
  unlink((root_ / "var/vn/cfg/default_cluster").c_str());
  EXPECT_THROW(cls_->readDomainFile(defdomainfile), vorn_rmf::RMOperError);
}

}  // namespace
