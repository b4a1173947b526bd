// Node changes applied, committed and aborted through the domain's version-update object: the
// node-change list, the counters, the quorum-set lists, mixed levels, the class attributes'
// commit steps (the code-level migration, the tie breaker), and the broker's domain node table
// written from the list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "attr_values.h"
#include "domain_fixture.h"
#include "domainrm.h"
#include "fake_gs.h"
#include "response_double.h"
#include "vn/di.h"
#include "vn/peernode.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"

using namespace domainrm;
using vorn_rmf::rm_attribute_value;

namespace {

// The default comparison covers every field, so a test can check a whole sequence of requests with
// one EXPECT_EQ on vectors. The text is a string of its own, because the caller's buffer may be
// gone by the time the test looks.
struct Request {
  std::string subsys;
  int code, parm1;
  std::string text;
  bool operator==(const Request&) const = default;
};
// gtest finds this printer through the type's namespace and uses it when a comparison of requests
// fails.
std::ostream& operator<<(std::ostream& o, const Request& r) {
  return o << "{" << r.subsys << " " << r.code << " " << r.parm1 << " \"" << r.text << "\"}";
}

// The controller's requests as the subsystems would see them. kvqd's swap is done here as kvqd
// does it: the new file replaces the table when the answer is 0.
std::vector<Request> requests;
std::vector<int> kvqdAnswers;  // taken in order; 0 once empty
// Stands in for the request call through testSubsysRequest. A request is recorded before it is
// answered, so refused tries count too, and a null text is recorded as an empty one. Only kvqd
// takes an answer from the queue; another subsystem gets 0 and leaves the queue as it was.
int recordRequest(const char* subsys, int code, int parm1, const char* text) {
  requests.push_back({subsys, code, parm1, text ? text : ""});
  if (std::string(subsys) != "kvqd") return 0;
  int rc = 0;
  if (!kvqdAnswers.empty()) {
    rc = kvqdAnswers.front();
    kvqdAnswers.erase(kvqdAnswers.begin());
  }
  // This branch alone reads pCurrentDomain. A test that sets it to null must queue a nonzero
  // answer first, as the last part of BrokerTableFromTheList does, or the path would be built
  // through a null pointer.
  if (rc == 0) {
    const std::string base = vn::root_path(std::string("/var/vn/") + pCurrentDomain->getDomainId() +
                                           "/cfg/vnkvq.srcntbl");
    // rename puts the new file over the old table in one step and takes the ".n" file away, which
    // is why tests check that no ".n" is left. A refused request skips this and leaves the old
    // table readable.
    std::rename((base + ".n").c_str(), base.c_str());
  }
  return rc;
}

// A list of texts laid out as vn_array_t.
struct Names {
  // The block's elements point into these strings, so the object has to outlive every reader of
  // get(). A copy's block would still point at the strings of the object it was copied from.
  std::vector<std::string> texts;
  std::vector<uint8_t> block;
  explicit Names(std::vector<std::string> t) : texts(std::move(t)) {
    // Eight bytes hold the count and the reserved word, then each text takes one 8-byte element:
    // two texts make 24 bytes. An empty list still gives a valid block of 8 bytes with count 0.
    block.resize(8 + 8 * texts.size());
    auto* a = reinterpret_cast<vn_array_t*>(block.data());
    a->element_count = uint32_t(texts.size());
    a->reserved = 0;
    for (size_t i = 0; i < texts.size(); ++i) a->elements[i].ptr_char = texts[i].data();
  }
  const vn_array_t* get() const { return reinterpret_cast<const vn_array_t*>(block.data()); }
};

// Builds a node's handle from its id alone, so tests can make the same handle again for a removal
// or a lookup instead of keeping the first. For 0x7001 the high half id[0] is 0, and id[1] and
// id[3] are both 0x7001. The 3 in the header is the class number also passed to chgClass and
// chgResource.
vn_resource_handle_t handle(uint64_t nodeId) {
  vn_resource_handle_t h{};
  h.header = 3u | VN_RH_HAS_NODE_ID;
  h.id[0] = uint32_t(nodeId >> 32);
  h.id[1] = uint32_t(nodeId);
  h.id[3] = uint32_t(nodeId);
  return h;
}

using nodetest::text;
using nodetest::u32;

// The ids in list order. The null test is part of the loop condition, so no list gives an empty
// vector, just as an empty list does.
std::vector<uint64_t> ids(const chgNodeList* l) {
  std::vector<uint64_t> out;
  for (uint16_t i = 0; l && i < l->numNodes; ++i) out.push_back(l->nodeList[i].nodeId);
  return out;
}

// Drives the node class by hand through one update object. Changes are queued in vu_, apply()
// turns them into a stream, and commit() or abort() ends the round; a second apply() before that
// would lose the first stream. Most members are public because the lambdas in NodeChanges reach
// them through a Commit&, which protected access from the derived test class does not allow.
class Commit : public drmtest::DomainFixture {
 public:
  using DomainFixture::cp_;
  using DomainFixture::d_;

 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    p_ = new drmtest::FakeProvider(cp_->getGSController());
    p_->setPeerDomainRcp(d_);
    // The earlier provider is kept so that TearDown can put it back before it deletes the
    // replacement.
    old_ = cp_->replaceGroupProvider(p_);
    // The recorder's lists are globals and outlive a test, so each test empties them before its
    // first request.
    requests.clear();
    kvqdAnswers.clear();
    PeerNodeRccp::testSubsysRequest = recordRequest;
    pCurrentDomain = d_;
    // Three committed quorum nodes (ids 0x7001..0x7003, numbers 1..3) before the class loads.
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    // Ids 0x7001 to 0x7003 get the names n1 to n3, the numbers 1 to 3 and both flags set. The
    // counts in the tests (3 nodes, 3 quorum nodes) start from here.
    for (uint64_t i = 1; i <= 3; ++i) addNode(vu, 0x7000 + i, uint32_t(i), 1, 1);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
    // Obtained a second time and held until TearDown, since the class object and the tests work on
    // this update object. Each obtain has its own release: the first pair only brackets the
    // seeding.
    vu_ = d_->obtainVerUpd();
    // Built after the three nodes are committed, so the class starts with them already in its
    // table and its counters.
    pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
    c_ = pPeerNodeRccp;
  }
  // Undoes SetUp in reverse. The class goes while its update object is still held, and the
  // provider is swapped back before p_ is deleted, so that cp_ never refers to a deleted provider.
  void TearDown() override {
    PeerNodeRccp::testSubsysRequest = nullptr;
    delete pPeerNodeRccp;
    pPeerNodeRccp = nullptr;
    d_->releaseVerUpd();
    cp_->replaceGroupProvider(old_);
    delete p_;
    DomainFixture::TearDown();
  }

 public:
  static void addNode(vorn_rmf3v::RMVerUpd* vu, uint64_t id, uint32_t number, uint32_t quorum, uint32_t preferred,
                      const char* level = "2.5.0.0", const vn_array_t* names = nullptr) {
    const vn_resource_handle_t h = handle(id);
    // The name is the low 12 bits of the id in decimal: 0x7002 becomes "n2" and 0x7010 becomes
    // "n16". The names argument replaces only the list of host names, not this node name.
    const std::string name = "n" + std::to_string(id & 0xfff);
    Names own({name});
    PeerNodeRccp::addNode(vu, name.c_str(), &h, id, int32_t(number), level, nullptr, names ? names : own.get(), quorum,
                          preferred);
  }
  // The queued changes as one stream, applied; committed or aborted by the caller.
  void apply() {
    // Cleared first so that the assertion can tell that a stream was made; with nothing queued the
    // pointer stays null. The assertion leaves only this function, not the test that called it.
    stream_ = nullptr;
    vu_->getUpdates(&stream_, &len_);
    ASSERT_NE(stream_, nullptr);
    vu_->applyUpdates(stream_, len_);
  }
  // Commits the same bytes that were applied, so it must follow apply() with no other round in
  // between.
  void commit() {
    vu_->commitUpdates(stream_, len_);
    done();
  }
  void abort() {
    vu_->abortUpdates();
    done();
  }
  // Ends a round. The stream is freed here, the null pointer tells NodeChanges that no round is
  // open, and clearUpdates empties the queue so that the next stream holds only later changes.
  void done() {
    std::free(stream_);
    stream_ = nullptr;
    vu_->clearUpdates();
  }
  // One full round for class attributes. If the apply throws, the commit is not reached and the
  // stream stays open, so tests that expect a rejection run the steps themselves.
  void classChange(std::vector<rm_attribute_value> v) {
    vu_->chgClass(3, v.data(), uint32_t(v.size()), nullptr);
    apply();
    commit();
  }
  std::string tablePath() const {
    return vn::root_path(std::string("/var/vn/") + d_->getDomainId() + "/cfg/vnkvq.srcntbl");
  }
  // The broker's table of nodes 0x7001... numbered 1 to n, each named "n<number>".
  void writeTable(uint16_t n) {
    // The file is written directly, without asking the broker, because a change by list edits a
    // table that already exists. Flags are not set here, so a 0x0100 seen later was put there by
    // the code under test.
    vn::di::Table t;
    t.type = vn::di::kPeerNodes;
    for (uint16_t i = 1; i <= n; ++i) {
      vn::di::OwnedEntry e;
      e.node_id = 0x7000u + i;
      e.node_number = i;
      e.names = {"n" + std::to_string(i)};
      t.add(e);
    }
    ASSERT_EQ(vn_root_mkdirs((std::string("/var/vn/") + d_->getDomainId() + "/cfg").c_str(), 0755), 0);
    ASSERT_EQ(vn::di::write_table_file(tablePath(), t), 0);
  }
  // The broker's current table: (number, id, names, flags) per entry.
  std::vector<std::tuple<uint16_t, uint64_t, std::vector<std::string>, uint16_t>> table() const {
    vn::di::Table t;
    vn::di::Failure f;
    // EXPECT and not ASSERT, since an assertion that returns cannot stand in a function with a
    // result.
    EXPECT_EQ(vn::di::read_table(tablePath(), vn::di::kPeerNodes, false, t, f), 0);
    std::vector<std::tuple<uint16_t, uint64_t, std::vector<std::string>, uint16_t>> out;
    for (const vn::di::Entry& e : t.entries) {
      // Names are copied into strings because the rows are used after the table read here has
      // gone.
      std::vector<std::string> names;
      for (vn::di::CStr n : e.names()) names.emplace_back(n.view());
      out.emplace_back(e.node_number, e.node_id, names, e.flags);
    }
    return out;
  }
  drmtest::FakeProvider* p_ = nullptr;
  DomainRMProvider* old_ = nullptr;
  PeerNodeRccp* c_ = nullptr;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  void* stream_ = nullptr;
  uint32_t len_ = 0;
};

// The edge cases of applying and committing node changes, one row each on a fresh class.
TEST_F(Commit, NodeChanges) {
  // Each row gets the fixture itself and does its own rounds. The runner below sets up the class
  // before a row and takes back afterwards what the row committed.
  struct Case {
    const char* what;
    std::function<void(Commit&)> run;
  };
  const Case cases[] = {
      {"a quorum node without a number is listed but joins no quorum set",
       [](Commit& t) {
         // The quorum sets hold node numbers, so a node numbered 0 has nothing to enter there even
         // though both of its flags are 1. The list goes by node id and takes it all the same.
         addNode(t.vu_, 0x7010, 0, 1, 1);
         t.apply();
         ASSERT_NE(t.c_->getNodeChgList(), nullptr);
         EXPECT_EQ(t.c_->getNodeChgList()->numAdds, 1u);
         EXPECT_EQ(t.c_->getNodeChgList()->nodeList[0].nodeNumber, 0u);
         EXPECT_TRUE(t.c_->getNewNodesAddedToQuorumSet().empty());
         EXPECT_EQ(t.c_->getNumPreferredNodesChanges(), 0u);
         EXPECT_EQ(t.c_->getNumNodes(), 3u) << "counters move at the commit";
         t.abort();
       }},
      {"a numbered quorum and preferred node joins the quorum set and counts a preferred change",
       [](Commit& t) {
         addNode(t.vu_, 0x7010, 7, 1, 1);
         t.apply();
         EXPECT_EQ(t.c_->getNewNodesAddedToQuorumSet(), std::vector<uint32_t>{7});
         EXPECT_EQ(t.c_->getNumPreferredNodesChanges(), 1u);
         const chgNodeList::Entry& e = t.c_->getNodeChgList()->nodeList[0];
         EXPECT_EQ(e.op, DI_TABLE_ADD);
         EXPECT_EQ(e.nodeId, 0x7010u);
         ASSERT_EQ(e.numNames, 1u);
         // The id 0x7010 has 0x010 in its low 12 bits, which is 16 in decimal.
         EXPECT_STREQ(e.pNames[0], "n16");
         t.commit();
         EXPECT_EQ(t.c_->getNumNodes(), 4u);
         EXPECT_EQ(t.c_->getNumQuorumNodes(), 4u);
       }},
      {"at 2.5.0.0 a node that is neither quorum nor preferred counts only as a node",
       [](Commit& t) {
         // The counters are read before the change and compared afterwards, so the row tests the
         // difference and not a fixed total.
         const uint32_t q = t.c_->getNumQuorumNodes(), p = t.c_->getNumPreferredGSGL();
         addNode(t.vu_, 0x7010, 7, 0, 0);
         t.apply();
         t.commit();
         EXPECT_EQ(t.c_->getNumNodes(), 4u);
         EXPECT_EQ(t.c_->getNumQuorumNodes(), q);
         EXPECT_EQ(t.c_->getNumPreferredGSGL(), p);
       }},
      {"at 2.4.x every node counts as quorum and preferred",
       [](Commit& t) {
         t.d_->setVORNActiveVersion("2.4.2.0");
         const uint32_t q = t.c_->getNumQuorumNodes(), p = t.c_->getNumPreferredGSGL();
         addNode(t.vu_, 0x7010, 7, 0, 0, "2.4.2.0");
         t.apply();
         t.commit();
         EXPECT_EQ(t.c_->getNumQuorumNodes(), q + 1);
         EXPECT_EQ(t.c_->getNumPreferredGSGL(), p + 1);
       }},
      {"a node of the active level leaves the mark as it was, one of another level sets it",
       [](Commit& t) {
         // The mark belongs to the domain, which the rows share, so it is set to 0 here rather
         // than taken as an earlier row left it.
         t.d_->setMixedVersions(0);
         addNode(t.vu_, 0x7010, 7, 1, 1, "2.5.0.0");
         t.apply();
         t.commit();
         EXPECT_EQ(t.d_->getMixedVersions(), 0u);
         const vn_resource_handle_t h = handle(0x7010);
         PeerNodeRccp::removeNode(t.vu_, &h);
         addNode(t.vu_, 0x7010, 7, 1, 1, "2.4.0.0");
         t.apply();
         t.commit();
         EXPECT_EQ(t.d_->getMixedVersions(), 1u);
       }},
      {"a removed quorum node joins the removed set and leaves the counters at the commit",
       [](Commit& t) {
         const vn_resource_handle_t h = handle(0x7002);
         const uint32_t q = t.c_->getNumQuorumNodes();
         PeerNodeRccp::removeNode(t.vu_, &h);
         t.apply();
         EXPECT_EQ(t.c_->getNodesRemovedFromQuorumSet(), std::vector<uint32_t>{2});
         ASSERT_NE(t.c_->getNodeChgList(), nullptr);
         EXPECT_EQ(t.c_->getNodeChgList()->numDels, 1u);
         EXPECT_EQ(t.c_->getNodeChgList()->nodeList[0].nodeId, 0x7002u);
         // A deletion entry carries the id but the number 0, while the removed set holds the
         // number 2. Code that reads the list must find deleted nodes by id.
         EXPECT_EQ(t.c_->getNodeChgList()->nodeList[0].nodeNumber, 0u);
         t.commit();
         EXPECT_EQ(t.c_->getNumNodes(), 2u);
         EXPECT_EQ(t.c_->getNumQuorumNodes(), q - 1);
       }},
      {"a removed node whose resource is already gone: the counters recounted from the table",
       [](Commit& t) {
         const vn_resource_handle_t h = handle(0x7002);
         PeerNodeRccp::removeNode(t.vu_, &h);
         t.apply();
         // 40 is a value the table cannot give. Subtracting one at the commit would leave 39, so
         // the 2 expected below shows that the remaining nodes were counted afresh.
         t.c_->setNumQuorumNodes(40);
         t.c_->setNumPreferredGSGL(40);
         // Deleted between apply and commit, so the commit no longer finds the resource whose
         // flags would tell it what to subtract.
         t.c_->findRcpByHandle(&h)->deleteRcp();
         t.commit();
         EXPECT_EQ(t.c_->getNumQuorumNodes(), 2u);
         EXPECT_EQ(t.c_->getNumPreferredGSGL(), 2u);
       }},
      {"a node-name change of a node is a modification entry",
       [](Commit& t) {
         const vn_resource_handle_t h = handle(0x7001);
         Names names({"a.example", "b.example"});
         rm_attribute_value v{8, VN_CHAR_PTR_ARRAY, {}};
         v.rm_value.ptr_array = const_cast<vn_array_t*>(names.get());
         t.vu_->chgResource(3, &h, &v, 1, nullptr);
         t.apply();
         ASSERT_NE(t.c_->getNodeChgList(), nullptr);
         const chgNodeList::Entry& e = t.c_->getNodeChgList()->nodeList[0];
         EXPECT_EQ(e.op, DI_TABLE_MODIFY);
         EXPECT_EQ(e.nodeNumber, 1u);
         ASSERT_EQ(e.numNames, 2u);
         EXPECT_STREQ(e.pNames[1], "b.example");
         EXPECT_EQ(t.c_->getNodeChgList()->numMods, 1u);
         t.abort();
       }},
      {"quorum flag and preferred flag changes of a node: the flag on a modification without names",
       [](Commit& t) {
         const vn_resource_handle_t h = handle(0x7003);
         // Attribute 10 is the quorum flag and 11 the preferred flag. Clearing both puts number 3
         // in the removed set, counts one preferred change and makes one modification. Its name
         // count of 0 means that the names are not touched, as the MODIFY step of
         // BrokerTableFromTheList shows for node 0x7001.
         const rm_attribute_value v[2] = {u32(10, 0), u32(11, 0)};
         t.vu_->chgResource(3, &h, v, 2, nullptr);
         t.apply();
         EXPECT_EQ(t.c_->getNodesRemovedFromQuorumSet(), std::vector<uint32_t>{3});
         EXPECT_EQ(t.c_->getNumPreferredNodesChanges(), 1u);
         ASSERT_NE(t.c_->getNodeChgList(), nullptr);
         const chgNodeList::Entry& e = t.c_->getNodeChgList()->nodeList[0];
         EXPECT_EQ(e.op, DI_TABLE_MODIFY);
         EXPECT_EQ(e.numNames, 0u);
         EXPECT_EQ(e.isPreferredGSGL, 0u);
         t.abort();
       }},
      {"names and the preferred flag of one node: one modification",
       [](Commit& t) {
         const vn_resource_handle_t h = handle(0x7001);
         Names names({"c.example"});
         // Both attributes concern one node, so the second has to find the entry made for the
         // first and complete it. Two entries would make numMods 2.
         rm_attribute_value v[2] = {{8, VN_CHAR_PTR_ARRAY, {}}, u32(11, 0)};
         v[0].rm_value.ptr_array = const_cast<vn_array_t*>(names.get());
         t.vu_->chgResource(3, &h, v, 2, nullptr);
         t.apply();
         ASSERT_NE(t.c_->getNodeChgList(), nullptr);
         EXPECT_EQ(t.c_->getNodeChgList()->numMods, 1u);
         EXPECT_EQ(t.c_->getNodeChgList()->nodeList[0].numNames, 1u);
         EXPECT_EQ(t.c_->getNodeChgList()->nodeList[0].isPreferredGSGL, 0u);
         t.abort();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from the three committed nodes.
    delete pPeerNodeRccp;
    // Deleted and built again while the fixture stays, so the list, the sets and the counters of
    // one row do not reach the next.
    pPeerNodeRccp = nullptr;
    d_->releaseVerUpd();
    vu_ = d_->obtainVerUpd();
    d_->setVORNActiveVersion("2.5.0.0");
    pPeerNodeRccp = c_ = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
    c.run(*this);
    // A row stopped by a failed assertion leaves its stream open. It is aborted here so that the
    // cleanup starts with an empty queue.
    if (stream_) abort();
    // Undo a committed add or removal: the next row sees three nodes again.
    const vn_resource_handle_t extra = handle(0x7010), second = handle(0x7002);
    if (c_->findRcpByHandle(&extra)) PeerNodeRccp::removeNode(vu_, &extra);
    if (!c_->findRcpByHandle(&second)) addNode(vu_, 0x7002, 2, 1, 1);
    // Used as a probe: the buffer stays null when the row left nothing to undo, and then no round
    // is run.
    void* buf = nullptr;
    uint32_t len = 0;
    vu_->getUpdates(&buf, &len);
    const bool queued = buf != nullptr;
    std::free(buf);
    if (queued) drmtest::applyAndCommit(vu_);
    c_->freeNodeChgList();
  }
}

TEST_F(Commit, ChangeListGrowth) {
  // The room starts at 8 and doubles when the list is full: 8 entries still fit, the ninth makes
  // it 16, the seventeenth 32, and 4094 entries end at 4096.
  struct Case {
    uint32_t entries;
    uint16_t room;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {17, 32}, {4094, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    // Adds and deletions take turns, beginning with an add, so 9 entries are 5 adds and 4
    // deletions and the two counters together must give the total. The last id shows that the
    // order survives the growth.
    for (uint32_t i = 0; i < c.entries; ++i)
      c_->addNodeToChgList(i % 2 ? DI_TABLE_DELETE : DI_TABLE_ADD, 0x100 + i, i, nullptr);
    const chgNodeList* l = c_->getNodeChgList();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->maxNodes, c.room);
    EXPECT_EQ(l->numNodes, c.entries);
    EXPECT_EQ(l->numAdds + l->numDels, c.entries);
    EXPECT_EQ(ids(l).back(), 0x100u + c.entries - 1);
    c_->freeNodeChgList();
    EXPECT_EQ(c_->getNodeChgList(), nullptr);
  }
  // One past what a full domain can change: refused, the list as it was.
  for (uint32_t i = 0; i < chgNodeList::kMaxEntries; ++i) c_->addNodeToChgList(DI_TABLE_ADD, i, 1, nullptr);
  EXPECT_THROW(c_->addNodeToChgList(DI_TABLE_ADD, 1, 1, nullptr), vorn_rmf::RMOperError);
  // The refusal has to come before anything is written: both the entry count and the add counter
  // stay at the limit.
  EXPECT_EQ(c_->getNodeChgList()->numNodes, chgNodeList::kMaxEntries);
  EXPECT_EQ(c_->getNodeChgList()->numAdds, chgNodeList::kMaxEntries);
  c_->freeNodeChgList();

  // Names: an empty array is no names; texts are copied into one block.
  Names none({});
  // The second text is empty but still a name, so the entry must count two. Only an array without
  // elements counts as no names.
  Names two({"x", ""});
  c_->addNodeToChgList(DI_TABLE_MODIFY, 1, 1, none.get());
  c_->addNodeToChgList(DI_TABLE_MODIFY, 2, 2, two.get());
  const chgNodeList* l = c_->getNodeChgList();
  EXPECT_EQ(l->nodeList[0].numNames, 0u);
  EXPECT_EQ(l->nodeList[0].pNames, nullptr);
  ASSERT_EQ(l->nodeList[1].numNames, 2u);
  // Changes the caller's text after the call. The entry still reads "x", so it does not point into
  // the caller's array.
  two.texts[0][0] = 'y';
  EXPECT_STREQ(l->nodeList[1].pNames[0], "x");
  EXPECT_STREQ(l->nodeList[1].pNames[1], "");
  EXPECT_EQ(l->numMods, 2u);
  c_->freeNodeChgList();
}

// A peer's stream with more node records than a full domain can change fails to apply and
// leaves nothing applied.
TEST_F(Commit, StreamOfTooManyNodeRecordsFailsItsApply) {
  // One record more than the list takes. The ids begin at 0x10000, clear of the three committed
  // nodes.
  const uint32_t n = chgNodeList::kMaxEntries + 1;
  for (uint32_t i = 0; i < n; ++i) {
    const vn_resource_handle_t h = handle(0x10000 + i);
    rm_attribute_value v{4, VN_UINT64_ARRAY, {}};
    // A one-element array laid out by hand as count, reserved word and one value, because the id
    // attribute is an array of 64-bit numbers and not a plain one.
    struct {
      uint32_t count = 1, reserved = 0;
      vn_value_t e[1] = {};
    } id;
    id.e[0].val_uint64 = 0x10000 + i;
    v.rm_value.ptr_void = &id;
    vu_->addResource(3, &h, &v, 1, nullptr);
  }
  vu_->getUpdates(&stream_, &len_);
  ASSERT_NE(stream_, nullptr);
  EXPECT_THROW(vu_->applyUpdates(stream_, len_), std::exception);
  EXPECT_EQ(vu_->getAppliedVersion(), vu_->getCommittedVersion());
  ASSERT_NE(c_->getNodeChgList(), nullptr);
  // The list filled up to its limit before the refusal and stays so after the failed apply. The
  // test therefore frees it and ends the round with done(), as there is nothing applied to abort.
  EXPECT_EQ(c_->getNodeChgList()->numNodes, chgNodeList::kMaxEntries);
  c_->freeNodeChgList();
  done();
  EXPECT_EQ(c_->getNumNodes(), 3u);
}

// The committed class attributes and what their commit starts.
TEST_F(Commit, ClassChanges) {
  // The rows run on one class object and build on each other, so their order matters. While a
  // change is under way the active version stays as it was; when attribute 4 goes from 1 to 0 the
  // committed version becomes the active one. A row with only u32(4, 0) thus ends the change to
  // the version that the row before it committed.
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    std::vector<Request> sent;  // to vngpvs
    const char* active;         // the domain's active version afterwards
    int changing;               // ActiveVersionChanging afterwards
  };
  const Case cases[] = {
      {"the version change starts", {text(3, "2.5.0.1"), u32(4, 1)}, {}, "2.5.0.0", 1},
      {"1 again changes nothing", {u32(4, 1)}, {}, "2.5.0.0", 1},
      {"the change ends at 2.3.0.9: no request to group services",
       {text(3, "2.3.0.9"), u32(4, 0)},
       {},
       "2.3.0.9",
       0},
      {"it starts again", {text(3, "2.5.0.1"), u32(4, 1)}, {}, "2.3.0.9", 1},
      {"it ends at 2.5.0.1: group services are told",
       {u32(4, 0)},
       {{"vngpvs", 783, 0, "complete 2.5.0.1"}},
       "2.5.0.1",
       0},
      {"the longest level fits the request", {text(3, "255.255.255.255"), u32(4, 1)}, {}, "2.5.0.1", 1},
      {"and is sent whole", {u32(4, 0)}, {{"vngpvs", 783, 0, "complete 255.255.255.255"}}, "255.255.255.255", 0},
      {"7 from 0 counts as 1", {u32(4, 7)}, {}, "255.255.255.255", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each row, so that sent lists only what this row's commit caused.
    requests.clear();
    classChange(c.values);
    EXPECT_EQ(requests, c.sent);
    EXPECT_STREQ(d_->getVORNActiveVersion(), c.active);
    EXPECT_EQ(c_->isActiveVersionChanging(), c.changing);
  }

  // Several attributes in one change. The first two differ (40 and 39), so a mix-up of the two
  // would show. Quorum type, group name and fanout must reach the domain object as well as the
  // class, which is why they are read from both or from the domain.
  classChange({u32(1, 40), u32(2, 39), u32(8, 1), text(9, "grp"), u32(10, 64), u32(6, 3), u32(5, 1)});
  EXPECT_EQ(c_->getMaxNodeNumAllocated(), 40u);
  EXPECT_EQ(c_->getLastNodeNumAssigned(), 39u);
  EXPECT_EQ(c_->getQuorumType(), 1u);
  EXPECT_EQ(d_->getQuorumType(), 1u);
  EXPECT_STREQ(d_->getQuorumGroupName(), "grp");
  EXPECT_EQ(c_->getFanout(), 64u);
  EXPECT_EQ(d_->getFanout(), 64);
  EXPECT_EQ(c_->getCritRsrcProtMethod(), 3u);
  EXPECT_EQ(c_->getOpQuorumOverride(), 1u);
}

TEST_F(Commit, TieBreakerNames) {
  classChange({text(7, "Operator")});
  EXPECT_STREQ(c_->getOpQuorumTieBreaker(), "Operator");
  // The same name again keeps it.
  classChange({text(7, "Operator")});
  EXPECT_STREQ(c_->getOpQuorumTieBreaker(), "Operator");
  classChange({text(7, "Fail")});
  EXPECT_STREQ(c_->getOpQuorumTieBreaker(), "Fail");
  // An aborted change leaves the committed one.
  const rm_attribute_value v = text(7, "Other");
  // Applied but not committed: the class must still answer with "Fail", so the new name may not
  // replace the old one for good before the commit.
  vu_->chgClass(3, &v, 1, nullptr);
  apply();
  abort();
  EXPECT_STREQ(c_->getOpQuorumTieBreaker(), "Fail");
}

// A committed version from a peer's stream that is no four-field level rejects the update:
// nothing is committed.
TEST_F(Commit, CommittedVersionThatIsNoLevelRejectsTheUpdate) {
  // The texts each break the form in some way: too few or too many fields, a trailing space, a
  // letter, a field above 255, an empty field, four digits in a field, and a text far longer than
  // the longest level of 15 characters.
  const std::string longest(40, '1');
  const char* bad[] = {"", "2.5", "2.5.0", "2.5.0.0.1", "2.5.0.0 ", "2.5.0.x", "256.0.0.0", "2..0.0", "1111.0.0.0",
                       longest.c_str()};
  const uint64_t before = vu_->getCommittedVersion();
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // The fanout 99 is valid and travels with the bad version. That it does not arrive shows that
    // the update is refused as a whole.
    const rm_attribute_value v[2] = {text(3, b), u32(10, 99)};
    vu_->chgClass(3, v, 2, nullptr);
    vu_->getUpdates(&stream_, &len_);
    EXPECT_THROW(vu_->applyUpdates(stream_, len_), std::exception);
    // After a failed apply the commit of the same stream has to throw too, and the committed
    // version must not move.
    EXPECT_THROW(vu_->commitUpdates(stream_, len_), std::exception);
    done();
    EXPECT_EQ(vu_->getCommittedVersion(), before);
    EXPECT_NE(c_->getFanout(), 99u);
  }
  // A text attribute without a text: the null pointer must be refused at the apply like a badly
  // formed level.
  const rm_attribute_value null{3, VN_CHAR_PTR, {}};
  vu_->chgClass(3, &null, 1, nullptr);
  vu_->getUpdates(&stream_, &len_);
  EXPECT_THROW(vu_->applyUpdates(stream_, len_), std::exception);
  done();
  // Four fields, each between 0 and 255, so this is a level. It also shows that the class still
  // takes updates after all the refusals.
  classChange({text(3, "0.0.0.0")});
  EXPECT_STREQ(c_->getCommittedVORNVersion(), "0.0.0.0");
}

TEST_F(Commit, NodeInformationRecorded) {
  const vn_resource_handle_t h = handle(0x7001);
  // The result counts the pieces recorded: name, level and key give one each. A null or empty name
  // gives none, so the last row gives 3 and the first two give 0.
  struct Case {
    const char* name;
    const char* level;
    bool key;
    int recorded;
  } cases[] = {
      {"", nullptr, false, 0}, {nullptr, nullptr, false, 0}, {"n1x", nullptr, false, 1},
      {"", "2.5.0.2", false, 1}, {"", nullptr, true, 1},     {"n1y", "2.5.0.3", true, 3},
  };
  // Four bytes of length, low byte first, then the key: a binary value of 4 bytes.
  uint8_t keyBytes[8] = {4, 0, 0, 0, 'k', 'e', 'y', '!'};
  const auto* key = reinterpret_cast<const vn_binary_t*>(keyBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(PeerNodeRccp::accumulateNodeInfoChange(vu_, &h, c.name, c.level, c.key ? key : nullptr), c.recorded);
    void* buf = nullptr;
    uint32_t len = 0;
    vu_->getUpdates(&buf, &len);
    // When nothing is recorded, nothing may be queued either, or an update without content would
    // follow. Looking here does not use up the queue: apply() below fetches the same changes
    // again.
    EXPECT_EQ(buf != nullptr, c.recorded > 0);
    std::free(buf);
    if (c.recorded) {
      apply();
      commit();
    }
  }
  PeerNodeRcp* r = c_->findRcpByNodeId(0x7001);
  ASSERT_NE(r, nullptr);
  // The caller gets a copy and frees it. A node without a key gives null, as 0x7002 does below.
  vn_binary_t* got = r->getAndCopyPublicKey();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got->data), 4), "key!");
  std::free(got);
  EXPECT_EQ(c_->findRcpByNodeId(0x7002)->getAndCopyPublicKey(), nullptr) << "no key recorded";
}

TEST_F(Commit, VersionCompatibility) {
  classChange({text(3, "2.4.2.0")});
  struct Case {
    const char* level;
    int compat;
  } cases[] = {{"2.4.2.0", 1}, {"2.5.0.0", 1}, {"2.4.1.9", 0}, {"1.0.0.0", 0}};
  for (const Case& c : cases) EXPECT_EQ(c_->isVersionCompat(cvtVersionToNumeric(c.level)), c.compat) << c.level;
}

// The broker's table: adds and modifications before the commit, deletions after it; an add
// without a number stays in the list but not in the table; bad host names are left out.
TEST_F(Commit, BrokerTableFromTheList) {
  ASSERT_NO_FATAL_FAILURE(writeTable(3));

  // Of these six names only "n4" and "n4.example" may reach the table. The others hold a space, a
  // tab, a delete character and a newline.
  Names n4({"n4", "bad name", "tab\there", "del\x7f", "line\n", "n4.example"});
  Names n2({"n2.example"});
  c_->addNodeToChgList(DI_TABLE_ADD, 0x7004, 4, n4.get());
  c_->addNodeToChgList(DI_TABLE_ADD, 0x7005, 0, nullptr);
  c_->addNodeToChgList(DI_TABLE_MODIFY, 0x7002, 2, n2.get());
  c_->addNodeToChgList(DI_TABLE_DELETE, 0x7003, 0, nullptr);
  // No entry exists yet for 0x7001, so this makes the fifth one. It has no names, and the MODIFY
  // step below must keep "n1" and only add the flag 0x0100.
  c_->markPreferredInChgList(0x7001, 1, 1);
  using Row = std::tuple<uint16_t, uint64_t, std::vector<std::string>, uint16_t>;
  const Request swap{"kvqd", 0x105, 3, "n"};
  // The steps work on one table file in turn, and each handles only the entries of its own kind.
  // An answer of 4 ends the swap at once with an error and the old table; 2 is tried again, so {2,
  // 2} and then the default 0 make three requests.
  struct Step {
    di_table_op_t op;
    std::vector<int> answers;
    bool fails;
    size_t sent;
    std::vector<Row> after;
  } steps[] = {
      {DI_TABLE_NOOP, {}, false, 0, {{1, 0x7001, {"n1"}, 0}, {2, 0x7002, {"n2"}, 0}, {3, 0x7003, {"n3"}, 0}}},
      {DI_TABLE_ADD,
       {4},
       true,
       1,
       {{1, 0x7001, {"n1"}, 0}, {2, 0x7002, {"n2"}, 0}, {3, 0x7003, {"n3"}, 0}}},
      {DI_TABLE_ADD,
       {2, 2},
       false,
       3,
       {{1, 0x7001, {"n1"}, 0}, {2, 0x7002, {"n2"}, 0}, {3, 0x7003, {"n3"}, 0}, {4, 0x7004, {"n4", "n4.example"}, 0}}},
      {DI_TABLE_MODIFY,
       {},
       false,
       1,
       {{1, 0x7001, {"n1"}, 0x0100},
        {2, 0x7002, {"n2.example"}, 0},
        {3, 0x7003, {"n3"}, 0},
        {4, 0x7004, {"n4", "n4.example"}, 0}}},
      {DI_TABLE_DELETE,
       {},
       false,
       1,
       {{1, 0x7001, {"n1"}, 0x0100}, {2, 0x7002, {"n2.example"}, 0}, {4, 0x7004, {"n4", "n4.example"}, 0}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.op));
    requests.clear();
    kvqdAnswers = s.answers;
    if (s.fails)
      EXPECT_THROW(c_->chgKVQDomainDefn(s.op), vorn_rmf::RMOperError);
    else
      EXPECT_NO_THROW(c_->chgKVQDomainDefn(s.op));
    EXPECT_EQ(requests, std::vector<Request>(s.sent, swap));
    EXPECT_EQ(table(), s.after);
  }
  EXPECT_EQ(c_->getNodeChgList()->numNodes, 5u) << "the add without a number stays listed";
  c_->freeNodeChgList();
  requests.clear();
  c_->chgKVQDomainDefn(DI_TABLE_ADD);
  EXPECT_TRUE(requests.empty()) << "no list, no request";

  // The whole table from the tree: numbered nodes with their names; preferred ones marked.
  addNode(vu_, 0x7006, 6, 1, 1);
  // Without a number this node gets no row, so the whole table has the nodes 1, 2, 3 and 6. Node
  // 0x7004 is gone as well: it was only ever in the list, never in the tree.
  addNode(vu_, 0x7007, 0, 1, 0);
  apply();
  commit();
  c_->freeNodeChgList();
  c_->setKVQDomainDefn(vu_->getTree());
  const std::vector<Row> whole = table();
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole.back(), (Row{6, 0x7006, {"n6"}, 0x0100}));

  // The node's local tree (the daemon's tree until an online replaces it) holds no node rows:
  // the broker is offered nothing and keeps its table.
  requests.clear();
  ASSERT_NE(cp_->getTree(), vu_->getTree());
  EXPECT_NO_THROW(c_->setKVQDomainDefn(cp_->getTree()));
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(table(), whole);
  EXPECT_NE(access((tablePath() + ".n").c_str(), F_OK), 0) << "no table written beside";

  // A node taking its first configuration is in no domain yet: the tree names the domain. No
  // broker runs there: the table is put in place for its start.
  ASSERT_EQ(std::remove(tablePath().c_str()), 0);
  pCurrentDomain = nullptr;
  for (int noBroker : {SXM_ENOMASTER, SXM_ENOTACTIVE}) {
    // A nonzero answer also keeps recordRequest away from pCurrentDomain, which is null here. The
    // recorder therefore moves no file, and the class has to do it.
    kvqdAnswers = {noBroker};
    c_->setKVQDomainDefn(vu_->getTree());
    EXPECT_EQ(table(), whole);
    EXPECT_NE(access((tablePath() + ".n").c_str(), F_OK), 0);
  }
  pCurrentDomain = d_;
}

// The same table change against a broker of the domain under the run root's controller: the
// swap it accepts replaces its table, a table without this node is refused and changes nothing.
TEST_F(Commit, BrokerSwapsTheTable) {
  const std::string id = d_->getDomainId();
  std::string out;
  ASSERT_TRUE(vn_test::install_broker(root_, {"VN.TestTypes"}, "DEFAULT\n UNAUTHENT * rw\n", &out)) << out;
  const std::string cfg = root_.path() + "/var/vn/cfg/";
  ASSERT_NO_FATAL_FAILURE(writeTable(2));
  // Makes the broker's own node 0x7001, which is the one whose deletion is refused at the end.
  std::ofstream(cfg + "vn_node_id") << "0x0000000000007001\n";
  std::ofstream(cfg + "current_cluster") << id << "\n";
  std::ofstream(cfg + "clusters") << "Iwdomain00000000000000 IW\n" << id << " dom1\n";
  std::ofstream(root_.path() + "/var/vn/" + id + "/cfg/nodedef.cfg") << "1 -------- -------- " << id << " dom1 1\n";
  ASSERT_TRUE(root_.start_master(&out)) << out;
  ASSERT_EQ(vn_test::add_kvqd(root_).code, 0);
  pid_t pid = 0;
  // The start does not wait until the broker serves, so the test polls before it sends anything.
  vn_test::start(root_, "kvqd", &pid);
  ASSERT_TRUE(vn_e2e::eventually([&] { return vn_test::serves(root_); }))
      << vn_e2e::slurp(root_.path() + "/var/adm/ffdc/errlog") << vn_e2e::slurp(root_.path() + "/var/vn/sxm/sxmmstr.log");
  ASSERT_NE(vn_test::ctl(root_, "status -l kvqd").out.find("Peer domain node count"), std::string::npos)
      << "the broker runs in the domain";

  // From here on requests go to the running broker and not to the recorder.
  PeerNodeRccp::testSubsysRequest = nullptr;
  Names n4({"n4", "bad name"});
  c_->addNodeToChgList(DI_TABLE_ADD, 0x7004, 4, n4.get());
  c_->addNodeToChgList(DI_TABLE_DELETE, 0x7001, 0, nullptr);
  // Only the add is carried out. The deletion of 0x7001 stays in the list until the call with
  // DI_TABLE_DELETE, so all three nodes are in the table now.
  EXPECT_NO_THROW(c_->chgKVQDomainDefn(DI_TABLE_ADD));
  using Row = std::tuple<uint16_t, uint64_t, std::vector<std::string>, uint16_t>;
  const std::vector<Row> taken = {{1, 0x7001, {"n1"}, 0}, {2, 0x7002, {"n2"}, 0}, {4, 0x7004, {"n4"}, 0}};
  EXPECT_EQ(table(), taken);
  EXPECT_NE(access((tablePath() + ".n").c_str(), F_OK), 0) << "the broker took the new file";
  // Without this node the broker keeps its table.
  EXPECT_THROW(c_->chgKVQDomainDefn(DI_TABLE_DELETE), vorn_rmf::RMOperError);
  EXPECT_EQ(table(), taken);
  c_->freeNodeChgList();
  root_.stop_master();
}

// A removal's table drops a node whose blocks the broker is still recovering: the broker
// refuses it (2) past the tries of one swap. The commit goes on; the whole table from the
// committed tree is offered again until the broker takes it, each refusal traced.
TEST_F(Commit, RemovalSwapRefusedUntilTheRecoveryEnds) {
  ASSERT_NO_FATAL_FAILURE(writeTable(3));
  // Without a wait between offers the test need not sit out the usual interval. The setting is
  // shared by the process, so the saved value goes back at the end.
  const int saved = PeerNodeRccp::kvqRetrySeconds.exchange(0);
  Notes seen;
  debugSink = &seen;
  const vn_resource_handle_t h3 = handle(0x7003);
  PeerNodeRccp::removeNode(vu_, &h3);
  apply();
  commit();
  // One swap's tries (51 refusals), the first offer's as many, then the broker takes it.
  kvqdAnswers.assign(2 * 51, 2);
  requests.clear();
  EXPECT_NO_THROW(c_->chgKVQDomainDefn(DI_TABLE_DELETE));
  ASSERT_EQ(c_->getKVQDomainDefnRefusals(), 1u);
  // Taken: no offer pending and the refusals counted down (both under the retry's lock).
  EXPECT_TRUE(vn_e2e::eventually(
      [&] { return !c_->isKVQDomainDefnRetryPending() && c_->getKVQDomainDefnRefusals() == 0; }, 60000));
  // The recorder's lists have no lock and the offers go on after the call returned, so they are
  // read only when no offer is pending.
  EXPECT_EQ(requests.size(), 2u * 51 + 1);
  // The whole table from the tree: the preferred nodes marked.
  using Row = std::tuple<uint16_t, uint64_t, std::vector<std::string>, uint16_t>;
  // The file was written with flags 0. The 0x0100 on both rows shows that this is the table built
  // from the tree and not the old one with a row taken out.
  EXPECT_EQ(table(), (std::vector<Row>{{1, 0x7001, {"n1"}, 0x0100}, {2, 0x7002, {"n2"}, 0x0100}}));
  // The sink points at a local object, so it is taken away before the notes are read and before
  // the test ends.
  debugSink = nullptr;
  int traced = 0;
  for (const std::string& n : seen) traced += n.find("keeps a removed node until its recovery ends") != std::string::npos;
  EXPECT_EQ(traced, 2) << "each refused offer traced";
  c_->freeNodeChgList();
  PeerNodeRccp::kvqRetrySeconds = saved;
}

// Class requests come on several callback threads: the bits change as one step each.
TEST_F(Commit, MonitoringBitsFromManyThreads) {
  // Three threads each switch one attribute on and off. If the flags were read and written back in
  // two steps, one thread could undo the change another made in between.
  std::vector<std::thread> threads;
  for (int32_t id = 0; id <= 2; ++id)
    threads.emplace_back([this, id] {
      const vorn_rmf::rm_monitoring_data m{id, 0};
      for (int k = 0; k < 300; ++k) {
        drmtest::ResponseDouble<vorn_rmf3v::RMAttributeValueResponse, 3> on(cp_.get(), uint16_t(0x4017),
                                                                           std::vector<int32_t>{id});
        c_->startMonitoringClassAttrs(&on, &m, 1);
        // The last round leaves the attribute on, so bits 0, 1 and 2 must all be set at the end: 1
        // + 2 + 4 = 0x7.
        if (k == 299) break;
        drmtest::ResponseDouble<vorn_rmf3v::RMAttributeIdResponse, 3> off(cp_.get(), uint16_t(0x4018),
                                                                          std::vector<int32_t>{id});
        c_->stopMonitoringClassAttrs(&off, &id, 1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(c_->monitoringFlags(), 0x7u);
}

}  // namespace
