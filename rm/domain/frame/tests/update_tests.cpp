// The configuration-update and shared-key protocols on one node: as the proposer of a
// one-member group (the double runs the protocol's phases on its waits, as gsd does for its only
// member) and as another member fed the proposer's segments; the key phases over real key files
// with vntpvs's key switch answered here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "fake_gs.h"
#include "vn/drm_pgmsg.h"
#include "vn/files.h"
#include "vn/pd_cssk.h"
#include "vn/root.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_knet.h"

using namespace domainrm;
using drmtest::Note;
using drmtest::providerU32;

namespace {

constexpr uint32_t kAes256 = 0x00030204;

// A node class whose apply callback puts every quorum node added into the quorum-set lists, as
// the node class does while a change stream is applied.
class QuorumNodeClass : public PeerNodeRccp {
 public:
  using PeerNodeRccp::PeerNodeRccp;
  void newResourceApplied(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t*) override {
    uint32_t number = 0, quorum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (v[i].rm_attribute_id == 3 && v[i].rm_value.ptr_void)
        number = static_cast<const vn_array_t*>(v[i].rm_value.ptr_void)->elements[0].val_uint32;
      if (v[i].rm_attribute_id == 10) quorum = v[i].rm_value.val_uint32;
    }
    if (!quorum) return;
    getNodesAddedToQuorumSet().push_back(number);
    getNewNodesAddedToQuorumSet().push_back(number);
  }
};

// This node as a member of the daemon's group: the double of the client side, the neighbours'
// answers recorded or refused here, and (as proposer) a one-member group run on its waits.
class Member : public drmtest::FakeProvider {
 public:
  using FakeProvider::FakeProvider;

  std::vector<std::pair<int, int>> coordinations;  // type, status
  int coordinationResult = 1;
  bool failCommit = false;
  std::vector<uint32_t> kvqOps;
  std::vector<std::string> refreshed;
  std::vector<std::tuple<int, int, uint32_t>> keyPhases;  // request, phase, data length
  int keyResult[4] = {0, 0, 0, 0};
  bool realKeys = false;
  uint32_t maxMessage = GP_VS_MAX_PROVIDER_MESSAGE_LENGTH;
  std::vector<int> restartStopGS;
  int phases = 0;  // phases the one-member group ran

 protected:
  int updCoordinateQuorumSet(PeerDomainRcp*, int type, int status) override {
    coordinations.emplace_back(type, status);
    return type == 1 ? coordinationResult : 1;
  }
  void updCommit(vorn_rmf::core::RMVerUpd* vu, const uint8_t* data, uint32_t len) override {
    if (failCommit) throw vorn_rmf::RMOperError("commitUpdates", __LINE__, __FILE__, "injected", EIO);
    DomainRMProvider::updCommit(vu, data, len);
  }
  void updKVQTable(uint32_t op) override { kvqOps.push_back(op); }
  void updRefreshSubsystem(const char* name) override { refreshed.emplace_back(name); }
  int updKeyPhase(int request, int phase, const uint8_t* data, uint32_t len) override {
    keyPhases.emplace_back(request, phase, data ? len : 0);
    if (realKeys) return DomainRMProvider::updKeyPhase(request, phase, data, len);
    return keyResult[phase];
  }
  uint32_t gsMaxMessageLength() const override { return maxMessage; }
  void restartDaemon(int tmpl, int errType, const void* detail, int len, int stopGS) override {
    restartStopGS.push_back(stopGS);
    FakeProvider::restartDaemon(tmpl, errType, detail, len, stopGS);
  }

  // ---- the one-member group ----
  int gsSendMessage(const gp_vs_proposal_info_t& info) override {
    FakeProvider::gsSendMessage(info);
    next_ = sent.back();
    withMessage_ = true;
    running_ = true;
    return 0;
  }
  int gsWait(const struct timespec* deadline, uint32_t* ntype, uint32_t* summary) override {
    if (deadline && deadline->tv_sec == 0) return vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED;
    if (!running_) return vorn_gscl_V1::GS_WAITFOR_NOT_A_MEMBER;
    Note n(GP_VS_PROVIDER_MESSAGE, getProviderID());
    if (withMessage_) n.withMessage(next_);
    ++phases;
    const size_t before = votes.size();
    nPhaseCb(n.get());
    *summary = 0;
    const drmtest::Vote v = votes.size() > before ? votes.back() : drmtest::Vote{GP_VS_VOTE_REJECT, {}, {}};
    if (v.value == GP_VS_VOTE_CONTINUE) {
      withMessage_ = !v.message.empty();
      next_ = v.message;
      *ntype = GP_VS_N_PHASE_NOTIFICATION;
      return vorn_gscl_V1::GS_WAITFOR_RECEIVED;
    }
    running_ = false;
    Note end(GP_VS_PROVIDER_MESSAGE, getProviderID());
    if (v.value == GP_VS_VOTE_APPROVE) {
      approvedCb(end.get());
      *ntype = GP_VS_APPROVED_NOTIFICATION;
    } else {
      end.withReason(v.message);
      rejectedCb(end.get());
      *ntype = GP_VS_REJECTED_NOTIFICATION;
      *summary = GP_VS_EXPLICIT_REJECT;
    }
    return vorn_gscl_V1::GS_WAITFOR_RECEIVED;
  }

 private:
  std::vector<uint8_t> next_;
  bool withMessage_ = false;
  bool running_ = false;
};

class Update : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    m_ = std::make_unique<Member>(cp_->getGSController());
    m_->setPeerDomainRcp(d_);
  }
  void TearDown() override {
    csskKeySwitchHook = nullptr;
    GPVSRefreshNeeded = 0;
    m_.reset();
    DomainFixture::TearDown();
  }
  // Quorum nodes 1..n (this node is 1), the first `up` of them members; this node's own join
  // approved, so that its proposals are its own.
  void domainOf(int n, int up) {
    vu_ = d_->obtainVerUpd();
    for (int i = 1; i <= n; ++i)
      drmtest::addNode(vu_, ++rows_, ("n" + std::to_string(i)).c_str(), uint32_t(i), 0x7000 + uint64_t(i), 1);
    drmtest::applyAndCommit(vu_);
    pCurrentDomain = d_;
    pPeerNodeRccp = new QuorumNodeClass("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
    m_->me = {0, 1};
    m_->members = {{0, 1}};
    Note j(GP_VS_JOIN, providerU32(1));
    j.withProviders({{0, 1}}, {{0, 1}});
    m_->approvedCb(j.get());
    for (int i = 2; i <= up; ++i) m_->setMembership(i);
    m_->votes.clear();
  }
  // Changes queued in the domain's object, as a class queues them before it proposes.
  void queueFile(size_t bytes) {
    const std::string p = vn::root_path("/tmp.machine.lst");
    std::string text(bytes, 'm');
    for (size_t i = 0; i < bytes; i += 61) text[i] = '\n';
    ASSERT_EQ(vn::write_file_atomic(p, text), 0);
    vu_->replaceFile(6, p.c_str(), nullptr);
    fileText_ = text;
  }
  void queueNode(uint32_t number, uint32_t quorum) {
    drmtest::addNode(vu_, ++rows_, ("n" + std::to_string(number)).c_str(), number, 0x7000 + uint64_t(number), quorum);
  }
  void queueInterface(const char* addr) {
    vorn_rmf::rm_attribute_value v[2] = {{1, VN_CHAR_PTR, {}}, {5, VN_CHAR_PTR, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>("eth9");
    v[1].rm_value.ptr_char = const_cast<char*>(addr);
    vn_resource_handle_t h{};
    h.id[3] = 0x500 + ++rows_;
    vu_->addResource(1, &h, v, 2, nullptr);
  }
  // The queued changes as the stream a proposer sends, the queue emptied.
  std::vector<uint8_t> takeStream() {
    void* buf = nullptr;
    uint32_t len = 0;
    vu_->getUpdates(&buf, &len);
    std::vector<uint8_t> stream(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    std::free(buf);
    vu_->clearUpdates();
    return stream;
  }
  uint32_t queuedLength() {
    void* b = nullptr;
    uint32_t len = 0;
    vu_->getUpdates(&b, &len);
    std::free(b);
    return len;
  }
  // The proposal as a class makes it: "" when it completed, else the error's text.
  std::string propose(int request, int force = 0) {
    std::string why;
    try {
      m_->send_message_proposal(request, 0, nullptr, force);
    } catch (const vorn_base::CErrorException& e) {
      why = drmtest::FakeProvider::errorText(e.getError());
    } catch (const std::exception& e) {
      why = e.what();
    }
    vu_->clearUpdates();
    return why;
  }
  bool nodeFileWritten() {
    struct stat st;
    return ::stat(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str(), &st) == 0;
  }
  std::vector<uint32_t> voteValues() const {
    std::vector<uint32_t> out;
    for (const auto& v : m_->votes) out.push_back(v.value);
    return out;
  }

  std::unique_ptr<Member> m_;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  uint32_t rows_ = 0;
  std::string fileText_;
};

constexpr uint32_t C = GP_VS_VOTE_CONTINUE, A = GP_VS_VOTE_APPROVE, R = GP_VS_VOTE_REJECT;

// The proposer's protocols: how many phases each takes, its votes, what is committed, what the
// neighbours are asked, and the error the proposer's caller gets.
TEST_F(Update, ProposerRunsTheProtocolToItsEnd) {
  const struct {
    const char* what;
    int members;  // of 3 quorum nodes
    int request;
    int force;
    int change;  // 0 a file of `bytes`, 1 a quorum node, 2 an interface row
    size_t bytes;
    bool capacityOneShort;  // the first segment holds all but one byte
    int coordination;       // quorum coordination's answer to the proposal
    int phases;
    std::string error;  // "" completed
    bool committed;
    std::vector<std::pair<int, int>> coordinations;
  } cases[] = {
      {"one byte past the first segment", 3, UpdateConfigRequest_WithTopology, 0, 0, 3000, true, 1, 3, "", true, {}},
      {"100 KiB: a phase per 1984 bytes after the first segment", 3, UpdateConfigRequest_WithTopology, 0, 0, 100 * 1024,
       false, 1, -1, "", true, {}},
      {"no quorum", 1, UpdateConfigRequest_NoTopology, 0, 0, 100, false, 1, 1, "2632-072", false, {}},
      {"no quorum, forced: applied and approved with the applied version", 1, UpdateConfigRequest_NoTopology, 1, 0,
       100, false, 1, 1, "", true, {}},
      {"quorum-set change taken and completed", 3, UpdateConfigRequest_WithTopology, 0, 1, 0, false, 1, 2, "", true,
       {{1, 1}, {2, 0}}},
      {"quorum-set change refused: rejected, reported as 2632-111", 3, UpdateConfigRequest_WithTopology, 0, 1, 0, false,
       0, 1, "2632-111", false, {{1, 1}, {2, 1}}},
      {"quorum-set change refused, forced: committed, completion not told", 3, UpdateConfigRequest_WithTopology, 1, 1,
       0, false, 0, 2, "", true, {{1, 1}}},
      {"quorum-set change without quorum after it", 2, UpdateConfigRequest_NoTopology, 0, 1, 0, false, 1, 1, "2632-072",
       false, {{2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    domainOf(3, c.members);
    if (c.change == 0) queueFile(c.bytes);
    if (c.change == 1) queueNode(4, 1);
    const uint32_t len = queuedLength();
    if (c.capacityOneShort) m_->maxMessage = len - 1 + kFirstSegmentReserve;
    // Group services asked to reread its configuration: the next topology approval refreshes it.
    GPVSRefreshNeeded = 1;
    m_->coordinationResult = c.coordination;
    const uint64_t before = d_->getConfigVersion();
    const std::string why = propose(c.request, c.force);
    // -1: the first segment, then 1984 bytes a phase, then the commit phase.
    const uint32_t cap = firstSegmentCapacity(m_->maxMessage);
    const int phases = c.phases >= 0 ? c.phases : 2 + int((len - cap + kGroupMsgDataLen - 1) / kGroupMsgDataLen);
    if (c.phases < 0) {
      EXPECT_GE(phases, 45);
    }
    EXPECT_EQ(why.substr(0, 8), c.error) << why;
    if (c.error == "2632-111") {
      EXPECT_EQ(why.find("2632-", 8), std::string::npos) << why;  // no node's reason
    }
    EXPECT_EQ(m_->phases, phases);
    EXPECT_EQ(d_->getConfigVersion(), before + (c.committed ? 1 : 0));
    EXPECT_EQ(m_->heldVerUpd(), nullptr);
    EXPECT_EQ(m_->topologyCommitPending(), 0);
    EXPECT_EQ(m_->coordinations, c.coordinations);
    EXPECT_TRUE(m_->restarts.empty());
    if (c.change == 0 && c.committed) {
      std::string text;
      vn::read_file(vn::root_path(std::string("/var/vn/") + kId + "/cfg/machine.lst"), text);
      EXPECT_EQ(text, fileText_);
    }
    // Every segment but the last is continued with the next one; a topology update then has
    // its commit phase, voting the committed version.
    const std::vector<uint32_t> v = voteValues();
    ASSERT_EQ(int(v.size()), phases);
    for (int i = 0; i + 1 < phases; ++i) EXPECT_EQ(v[size_t(i)], C) << i;
    if (c.error.empty()) {
      EXPECT_EQ(m_->votes.back().state, drmtest::stateValue(before + 1));
      const bool topology = c.request != UpdateConfigRequest_NoTopology;
      const std::vector<std::string> refreshed =
          topology ? std::vector<std::string>{"vntpvs", "vngpvs"} : std::vector<std::string>{};
      EXPECT_EQ(m_->refreshed, refreshed);
      EXPECT_EQ(GPVSRefreshNeeded.load(), topology ? 0 : 1);
      const std::vector<uint32_t> ops = topology ? std::vector<uint32_t>{DI_TABLE_ADD, DI_TABLE_MODIFY, DI_TABLE_DELETE}
                                                 : std::vector<uint32_t>{DI_TABLE_MODIFY};
      EXPECT_EQ(m_->kvqOps, ops);
    }
  }
}

// Another member of the same protocols: it approves the segments before the last, applies at
// the last, commits a topology update in the phase after it.
TEST_F(Update, MemberApprovesSegmentsAndCommitsInTheExtraPhase) {
  domainOf(3, 3);
  queueFile(3000);
  const std::vector<uint8_t> stream = takeStream();
  std::vector<uint8_t> first, second;
  const uint32_t len = uint32_t(stream.size());
  ASSERT_TRUE(buildFirstSegment(UpdateConfigRequest_WithTopology, stream, 0, len - 1, first));
  GroupMsgSegment seg;
  ASSERT_TRUE(readGroupMsgSegment(first.data(), first.size(), seg, nullptr));
  ASSERT_TRUE(buildNextSegment(seg.hdr, stream, second));
  const uint64_t before = d_->getConfigVersion();
  auto phase = [&](const std::vector<uint8_t>* msg) {
    Note n(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    if (msg) n.withMessage(*msg);
    m_->nPhaseCb(n.get());
  };
  phase(&first);
  EXPECT_EQ(voteValues(), (std::vector<uint32_t>{A}));
  EXPECT_EQ(m_->heldVerUpd(), nullptr);
  phase(&second);
  EXPECT_EQ(voteValues(), (std::vector<uint32_t>{A, C}));
  EXPECT_NE(m_->heldVerUpd(), nullptr);
  EXPECT_EQ(m_->topologyCommitPending(), 1);
  phase(nullptr);
  EXPECT_EQ(voteValues(), (std::vector<uint32_t>{A, C, A}));
  EXPECT_EQ(m_->votes.back().state, drmtest::stateValue(before + 1));
  EXPECT_EQ(d_->getConfigVersion(), before + 1);
  EXPECT_EQ(m_->heldVerUpd(), nullptr);
  EXPECT_TRUE(m_->votes[1].message.empty());  // only the proposer sends the rest
}

// A topology update rejected by another node after this one applied it: aborted, nothing left
// to commit, so the next shared-key protocol's second phase is the key's.
TEST_F(Update, RejectionAfterApplyLeavesNoPendingCommit) {
  domainOf(3, 3);
  queueNode(4, 0);
  const std::vector<uint8_t> stream = takeStream();
  const uint64_t before = d_->getConfigVersion();
  Note n(GP_VS_PROVIDER_MESSAGE, providerU32(2));
  n.withMessage(drmtest::segment(UpdateConfigRequest_WithTopology, stream));
  m_->nPhaseCb(n.get());
  ASSERT_EQ(voteValues(), (std::vector<uint32_t>{C}));
  ASSERT_EQ(m_->topologyCommitPending(), 1);
  GPVSRefreshNeeded = 1;
  Note r(GP_VS_PROVIDER_MESSAGE, providerU32(2));
  m_->rejectedCb(r.get());
  EXPECT_EQ(GPVSRefreshNeeded.load(), 0);
  EXPECT_EQ(m_->heldVerUpd(), nullptr);
  EXPECT_EQ(m_->topologyCommitPending(), 0);
  EXPECT_EQ(d_->getConfigVersion(), before);
  EXPECT_EQ(m_->coordinations, (std::vector<std::pair<int, int>>{{2, 1}}));
  EXPECT_EQ(m_->takeError(), nullptr);  // a member keeps no error

  Note key(GP_VS_PROVIDER_MESSAGE, providerU32(2));
  key.withMessage(drmtest::segment(UpdateCSSKRequest, {1, 2, 3}));
  m_->nPhaseCb(key.get());
  Note second(GP_VS_PROVIDER_MESSAGE, providerU32(2));
  m_->nPhaseCb(second.get());
  EXPECT_EQ(m_->keyPhases, (std::vector<std::tuple<int, int, uint32_t>>{{UpdateCSSKRequest, 1, 3},
                                                                         {UpdateCSSKRequest, 2, 0}}));
  EXPECT_EQ(voteValues(), (std::vector<uint32_t>{C, C, A}));
  EXPECT_EQ(d_->getConfigVersion(), before);
}

// The security node-information file follows the node table in both commit paths and the
// interface table only in the topology path; a failed commit ends the daemon (template 9).
TEST_F(Update, CommitsRewriteTheNodeFileOrEndTheDaemon) {
  const struct {
    const char* what;
    int request;
    bool node;  // a node row, else an interface row
    bool failCommit;
    bool nodeFile;
    int stopGS;  // -1 no restart
  } cases[] = {
      {"interfaces only, no topology", UpdateConfigRequest_NoTopology, false, false, false, -1},
      {"interfaces only, topology", UpdateConfigRequest_WithTopology, false, false, true, -1},
      {"a node, no topology", UpdateConfigRequest_NoTopology, true, false, true, -1},
      {"a node, topology", UpdateConfigRequest_WithTopology, true, false, true, -1},
      {"commit fails, no topology: group services left running", UpdateConfigRequest_NoTopology, true, true, false, 0},
      {"commit fails, topology: group services stopped", UpdateConfigRequest_WithTopology, true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    domainOf(3, 3);
    ::unlink(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str());
    if (c.node)
      queueNode(5, 0);
    else
      queueInterface("10.9.9.9");
    m_->failCommit = c.failCommit;
    propose(c.request);
    EXPECT_EQ(nodeFileWritten(), c.nodeFile);
    if (c.stopGS < 0) {
      EXPECT_TRUE(m_->restarts.empty());
    } else {
      EXPECT_EQ(m_->restarts, std::vector<int>{DOMAINRM_EXIT_COMMIT_ER});
      EXPECT_EQ(m_->restartStopGS, std::vector<int>{c.stopGS});
    }
  }
}

// The shared-key votes: continue after phase 1, approve after phase 2, 2632-160 with the
// handler's result otherwise; phase 3 at approval, phase 0 at rejection; a phase without a
// message and without any message state (this node joined meanwhile) is approved.
TEST_F(Update, SharedKeyPhasesVote) {
  domainOf(3, 3);
  const struct {
    const char* what;
    int request;
    int phase1, phase2;
    std::vector<uint32_t> votes;
    std::string reason;
    int lastPhase;  // 3 approved, 0 rejected
  } cases[] = {
      {"update", UpdateCSSKRequest, 0, 0, {C, A}, "", 3},
      {"enable", EnableCSSKRequest, 0, 0, {C, A}, "", 3},
      {"disable", DisableCSSKRequest, 0, 0, {C, A}, "", 3},
      {"phase 1 refused by vntpvs", UpdateCSSKRequest, -1, 0, {R}, "2632-160 Error code -1 ", 0},
      {"phase 2 fails", EnableCSSKRequest, 0, -2, {C, R}, "2632-160 Error code -2 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_->votes.clear();
    m_->keyPhases.clear();
    m_->keyResult[1] = c.phase1;
    m_->keyResult[2] = c.phase2;
    Note first(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    first.withMessage(drmtest::segment(c.request, {9, 9}));
    m_->nPhaseCb(first.get());
    if (m_->lastVote() == C) {
      Note second(GP_VS_PROVIDER_MESSAGE, providerU32(2));
      m_->nPhaseCb(second.get());
    }
    EXPECT_EQ(voteValues(), c.votes);
    EXPECT_EQ(m_->lastReason().substr(0, c.reason.size()), c.reason);
    Note end(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    if (c.lastPhase == 3)
      m_->approvedCb(end.get());
    else
      m_->rejectedCb(end.get());
    ASSERT_FALSE(m_->keyPhases.empty());
    EXPECT_EQ(std::get<1>(m_->keyPhases.back()), c.lastPhase);
    EXPECT_EQ(m_->keyPhases.front(), std::make_tuple(c.request, 1, 2u));
  }
  // A node that joined during the protocol: no segment of it arrived here.
  m_ = std::make_unique<Member>(cp_->getGSController());
  m_->setPeerDomainRcp(d_);
  Note bare(GP_VS_PROVIDER_MESSAGE, providerU32(2));
  m_->nPhaseCb(bare.get());
  EXPECT_EQ(voteValues(), (std::vector<uint32_t>{A}));
  EXPECT_TRUE(m_->keyPhases.empty());
}

// ---- The key files ----------------------------------------------------------------------------

struct TypedKey {
  sec_key_desc k{};
  explicit TypedKey(int32_t version = 1) {
    EXPECT_EQ(sec_generate_sym_key2(kAes256, &k), 0);
    k.version = version;
  }
  ~TypedKey() { sec_release_typed_key(&k); }
  std::vector<uint8_t> marshalled() const {
    sec_buffer_desc b{0, nullptr};
    EXPECT_EQ(sec_marshal_typed_key(&k, &b), 0);
    std::vector<uint8_t> out(static_cast<uint8_t*>(b.value), static_cast<uint8_t*>(b.value) + b.length);
    std::free(b.value);
    return out;
  }
};

class KeyFiles : public Update {
 protected:
  void SetUp() override {
    Update::SetUp();
    live_ = vn::root_path(std::string("/var/vn/") + kId + "/cfg/vn_cssk.kf");
    ASSERT_EQ(vn_root_mkdirs((std::string("/var/vn/") + kId + "/cfg").c_str(), 0755), 0);
    switches_ = &switchTexts;
    switchTexts.clear();
    refuse.clear();
    csskKeySwitchHook = [](PeerDomainRcp*, const char* args) {
      switchTexts.emplace_back(args);
      return refuse == args ? 5 : 0;
    };
  }
  // The live key file holding `key` with its knet copy, as the key-file writer leaves it.
  void install(const TypedKey& key, uint32_t nodenum, uint32_t iterator) {
    ASSERT_EQ(sec_write_typed_key(live_.c_str(), &key.k), 0);
    std::vector<uint8_t> m = key.marshalled();
    sec_knet_src_desc src{{int32_t(m.size()), m.data()}, uint64_t(nodenum) << 32 | iterator};
    ASSERT_EQ(sec_write_knet_keys(live_.c_str(), kId, &src, 1), 0);
    d_->getCSSKVer()->nodenum = nodenum;
    d_->getCSSKVer()->iterator = iterator;
  }
  std::string knetOf(const TypedKey& key, uint32_t nodenum, uint32_t iterator, int32_t version) {
    TypedKey copy;
    std::memcpy(copy.k.value, key.k.value, size_t(key.k.length));
    copy.k.version = version;
    std::vector<uint8_t> m = copy.marshalled();
    sec_buffer_desc b{int32_t(m.size()), m.data()};
    uint8_t out[SEC_KNET_KEY_LEN];
    EXPECT_EQ(sec_derive_knet_key(&b, kId, uint64_t(nodenum) << 32 | iterator, out), 0);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
  std::string liveKnet() {
    std::string s;
    vn::read_file(live_ + ".knet", s);
    return s;
  }
  bool liveKeyIs(const TypedKey& key) {
    sec_key_desc k{};
    if (sec_read_typed_key(live_.c_str(), -1, &k) != 0) return false;
    const bool same = k.length == key.k.length && std::memcmp(k.value, key.k.value, size_t(k.length)) == 0;
    sec_release_typed_key(&k);
    return same;
  }
  bool staged() {
    for (const char* ext : {".old", ".p1p2", ".new"})
      if (::access((live_ + ext).c_str(), F_OK) == 0) return true;
    return false;
  }

  static inline std::vector<std::string> switchTexts;
  static inline std::string refuse;
  std::vector<std::string>* switches_ = nullptr;
  std::string live_;
};

// Each protocol through the real key phases: the 559 texts of each phase, the live key and its
// knet copy afterwards, the domain's key version, nothing staged left.
TEST_F(KeyFiles, UpdateEnableDisableAndTheirRejections) {
  const struct {
    const char* what;
    int request;
    bool keyBefore;
    const char* refused;  // the 559 text vntpvs refuses
    std::vector<std::string> texts;
    int after;  // 0 no key, 1 the old key, 2 the new key
  } cases[] = {
      {"update", UpdateCSSKRequest, true, "", {"1 3", "2 3", "1 1"}, 2},
      {"update refused at phase 1: the old key back", UpdateCSSKRequest, true, "1 3", {"1 3", "1 1"}, 1},
      {"update refused at phase 2", UpdateCSSKRequest, true, "2 3", {"1 3", "2 3", "1 1"}, 1},
      {"enable", EnableCSSKRequest, false, "", {"0 3", "1 3", "1 1"}, 2},
      {"enable refused at phase 2: no key again", EnableCSSKRequest, false, "1 3", {"0 3", "1 3", "0 0"}, 0},
      {"enable while a key is held: refused, the key kept", EnableCSSKRequest, true, "", {}, 1},
      {"disable", DisableCSSKRequest, true, "", {"1 3", "0 3", "0 0"}, 0},
      {"disable refused at phase 2: the key back", DisableCSSKRequest, true, "0 3", {"1 3", "0 3", "1 1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    domainOf(3, 3);
    m_->realKeys = true;
    TypedKey old(4), next(9);
    if (c.keyBefore) install(old, 1, 7);
    refuse = c.refused;
    Note first(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    const std::vector<uint8_t> data = buildCSSKData(2, 8, next.marshalled());
    first.withMessage(drmtest::segment(c.request, c.request == DisableCSSKRequest ? std::vector<uint8_t>{} : data));
    m_->nPhaseCb(first.get());
    if (m_->lastVote() == C) {
      Note second(GP_VS_PROVIDER_MESSAGE, providerU32(2));
      m_->nPhaseCb(second.get());
    }
    const bool approved = m_->lastVote() == A;
    Note end(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    if (approved)
      m_->approvedCb(end.get());
    else
      m_->rejectedCb(end.get());
    EXPECT_EQ(switchTexts, c.texts);
    if (std::string(c.refused) == "1 3" && c.request == UpdateCSSKRequest) {
      EXPECT_EQ(m_->votes.front().value, R);
    }
    EXPECT_FALSE(staged());
    switch (c.after) {
      case 0:
        EXPECT_NE(::access(live_.c_str(), F_OK), 0);
        EXPECT_NE(::access((live_ + ".knet").c_str(), F_OK), 0);
        break;
      case 1:
        EXPECT_TRUE(liveKeyIs(old));
        EXPECT_EQ(liveKnet(), knetOf(old, 1, 7, 4));
        EXPECT_EQ(d_->getCSSKVer()->iterator, 7u);
        break;
      default:
        EXPECT_TRUE(liveKeyIs(next));
        EXPECT_EQ(liveKnet(), knetOf(next, 2, 8, 9));
        EXPECT_EQ(d_->getCSSKVer()->nodenum, 2u);
        EXPECT_EQ(d_->getCSSKVer()->iterator, 8u);
        break;
    }
  }
}

// The proposal's key data as the handlers read it: what does not hold a version and a typed
// key is refused before any file changes.
TEST_F(KeyFiles, KeyDataIsCheckedBeforeAnyFileChanges) {
  domainOf(3, 3);
  m_->realKeys = true;
  TypedKey old(4), next(9);
  install(old, 1, 7);
  std::vector<uint8_t> good = buildCSSKData(2, 8, next.marshalled());
  std::vector<uint8_t> badType = good;
  badType[8 + 3] ^= 0x40;  // another key type
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"a version only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"a key cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"a byte after the key", longer},
      {"an unknown key type", badType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    switchTexts.clear();
    m_->votes.clear();
    Note first(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    first.withMessage(drmtest::segment(UpdateCSSKRequest, c.data));
    m_->nPhaseCb(first.get());
    EXPECT_EQ(m_->lastVote(), R);
    EXPECT_TRUE(switchTexts.empty());
    EXPECT_TRUE(liveKeyIs(old));
    EXPECT_EQ(liveKnet(), knetOf(old, 1, 7, 4));
    CSSKData parsed;
    if (c.data.size() < 20) {
      EXPECT_FALSE(parseCSSKData(c.data, parsed));
    }
  }
}

}  // namespace
