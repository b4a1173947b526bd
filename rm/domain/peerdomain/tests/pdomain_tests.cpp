// The peer-domain class and its domain resource without a broker: the counted version-update
// object, the node look-ups over the cached map (racing its invalidation too), the end of a
// domain resource, and the class's start-up with the controller replaced by a double.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_double.h"
#include "domain_fixture.h"
#include "response_double.h"
#include "domainrm.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"
#include "vn/rm_wire.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn_e2e.h"
#include "vn_test_root.h"
// The framework's own unit of a command: a test's responses are made on one that sends nothing.
#include "core_unit.h"

using namespace domainrm;

namespace {

// Exercises the peer-domain class and its resources inside one process, on a temporary root and
// with the service controller replaced by a double. The base fixture makes the DomainRMVuva
// object; a test then stores the files and rows it needs and only after that makes the class,
// because the class's constructor runs the start-up that reads them. Domains join the class as
// they are constructed, and node rows reach a domain's tree through its counted version-update
// object. The tests share process-wide variables such as pCurrentDomain, DomainRMDebug and the
// step hook, which have to be put back. The later fixture swaps in a class that counts events and
// reads each response back as plain items.
constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";

// Count, filler word, then elements: the form in which an array value is handed over by address,
// here with room for one element.
struct Array1 {
  uint32_t n, reserved;
  vn_value_t e[1];
};

// A node row committed into the domain's tree, as the peer-node class ids its columns.
void addNodeRow(PeerDomainRcp* d, uint32_t handleWord, const char* name, uint32_t number, uint64_t id) {
  // The ids are positions among the class's columns; 1 and 2 are left out, so the row has no
  // values for them.
  enum : int32_t { kName = 0, kNodeList = 3, kNodeIDs = 4 };
  vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
  Array1 numbers{1, 0, {}}, ids{1, 0, {}};
  numbers.e[0].val_uint32 = number;
  ids.e[0].val_uint64 = id;
  vorn_rmf::rm_attribute_value v[3] = {{kName, VN_CHAR_PTR, {}}, {kNodeList, VN_UINT32_ARRAY, {}},
                                       {kNodeIDs, VN_UINT64_ARRAY, {}}};
  // The value's pointer isn't const, hence the cast. The two array values point at the locals
  // above.
  v[0].rm_value.ptr_char = const_cast<char*>(name);
  v[1].rm_value.ptr_void = &numbers;
  v[2].rm_value.ptr_void = &ids;
  vn_resource_handle_t h{};
  // Only this word sets one node's handle apart from another's, so two rows need different values.
  h.id[3] = handleWord;
  vu->addResource(3, &h, v, 3, nullptr);
  void* buf = nullptr;
  uint32_t len = 0;
  // The queued updates come out as one buffer, and the same buffer is applied and then committed.
  // It is the caller's to free.
  vu->getUpdates(&buf, &len);
  vu->applyUpdates(buf, len);
  vu->commitUpdates(buf, len);
  std::free(buf);
  // The object may be shared with another holder of a use; without this the row would still be
  // queued for whoever commits next.
  vu->clearUpdates();
  // Gives back the use taken at the top, so adding rows leaves the count as it was.
  d->releaseVerUpd();
}

using pdtest::ControllerDouble;

class PeerDomainClass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdomain.").empty());
    // The helper's ASSERT returns only from the helper, so the failure has to be passed on here.
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    DomainRMDebug = 0;
  }
  void TearDown() override {
    // The class goes first, because it was given a pointer to the object in cp_.
    cls_.reset();
    cp_.reset();
    // The hook may hold references to locals of the finished test, so it must not stay for the
    // next one.
    testHooks.step = nullptr;
    pCurrentDomain = nullptr;
    DomainRMDebug = 0;
  }
  void write(const std::string& rel, const std::string& text) {
    // rel has no leading slash. A failure ends this helper alone; the calling test goes on.
    ASSERT_EQ(vn::write_file_atomic(root_ / rel, text), 0) << rel;
  }
  bool exists(const std::string& rel) { return access((root_ / rel).c_str(), F_OK) == 0; }
  // The new class is constructed before the old one in cls_ is destroyed, so a test that makes the
  // class again resets cls_ first.
  void makeClass() { cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get()); }
  // Rows of the class's resource table: name, handle word, and QuorumType when >= 0.
  void storeRows(const std::vector<std::tuple<const char*, uint32_t, int>>& rows) {
    vorn_rmf::RMTree* tree = cp_->getIWTree();
    tree->mountTree();
    {
      // The inner block ends the table object before the tree is unmounted.
      vorn_rmf::RMCreateResourceTable t(tree, kPdResourceTable, kPdPersResAttrs, 10, "ResourceHandle", nullptr, 1);
      for (const auto& [name, word, quorum] : rows) {
        vn_resource_handle_t h{};
        h.id[0] = 0x1a2b3c4d;
        // The handle is formed as in newDomain: the word stands in id[3], and again in id[2] with
        // the top bit set.
        h.id[2] = 0x80000000u | word;
        h.id[3] = word;
        // Names, types and values run in parallel and must keep the same order and length.
        std::vector<const char*> cols = {"Name", "ResourceHandle", "VORNActiveVersion", "TSPort"};
        std::vector<vn_data_type_t> types = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_UINT32};
        std::vector<vn_value_t> vals(4);
        vals[0].ptr_char = const_cast<char*>(name);
        vals[1].ptr_rsrc_handle = &h;
        vals[2].ptr_char = const_cast<char*>("2.5.0.0");
        // Clears the whole 64-bit value first, so the half that the 32-bit write doesn't touch is
        // defined.
        vals[3].val_uint64 = 0;
        // The port shows which row it came from: word 2 stores 20002, and the start-up test looks
        // for that number.
        vals[3].val_uint32 = 20000 + word;
        // A negative value leaves the column out of the row altogether, which differs from storing
        // 0.
        if (quorum >= 0) {
          cols.push_back("QuorumType");
          types.push_back(VN_UINT32);
          vn_value_t q;
          q.val_uint64 = 0;
          q.val_uint32 = uint32_t(quorum);
          vals.push_back(q);
        }
        t.addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
      }
    }
    tree->unmountTree();
  }
  PeerDomainRcp* newDomain(const char* name, uint32_t word) {
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[2] = 0x80000000u | word;
    h.id[3] = word;
    // The constructor enters the resource in cls_, where findRcpByName then finds it; tests don't
    // delete the pointer themselves.
    return new PeerDomainRcp(&h, name, cls_.get(), 12347, 12348, 657, "2.5.0.0", 0, 0, 1);
  }

  // Members are destroyed in reverse order, so the root outlives the two objects that work on
  // files under it.
  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
};

// ---- The version-update object -----------------------------------------------------------

TEST_F(PeerDomainClass, VersionUpdateObjectIsMadeOnceAndCounted) {
  makeClass();
  PeerDomainRcp* d = newDomain("dom1", 1);
  // made counts attempts to create the object, failed ones included; fail is how many of the next
  // attempts shall throw.
  int made = 0, fail = 0;
  testHooks.step = [&](const char* s) {
    if (std::strcmp(s, "RMVerUpd") != 0) return;
    ++made;
    // With fail at 1 the test passes once and leaves 0, so exactly one creation fails.
    if (fail > 0 && fail--) throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, "RMVerUpd", ENOMEM);
  };
  // The steps build on each other. Two obtains share creation 1 and two releases drop it, with a
  // third release keeping the count at 0. The failed creation is number 2 and leaves no use, the
  // next obtain makes number 3, and a read during that use makes none. After its release a failing
  // read is number 4 and the last read number 5, both ending with 0 uses.
  struct Step {
    const char* what;
    int op;  // 1 obtain, -1 release, 2 getConfigVersion, 3 getConfigInfo
    int failNext;
    bool throws;
    uint32_t usesAfter;
    int madeAfter;
  } steps[] = {
      {"first obtain makes it", 1, 0, false, 1, 1},
      {"second obtain shares it", 1, 0, false, 2, 1},
      {"first release keeps it", -1, 0, false, 1, 1},
      {"last release deletes it", -1, 0, false, 0, 1},
      {"release without a use", -1, 0, false, 0, 1},
      {"a failed creation keeps nothing", 1, 1, true, 0, 2},
      {"the next obtain makes it again", 1, 0, false, 1, 3},
      {"a read takes and gives back a use", 2, 0, false, 1, 3},
      {"release", -1, 0, false, 0, 3},
      {"a failed read of the interfaces holds no use", 3, 0, true, 0, 4},
      {"a failed read's object is made again", 2, 0, false, 0, 5},
  };
  vorn_rmf3v::RMVerUpd* first = nullptr;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fail = s.failNext;
    bool threw = false;
    try {
      if (s.op == 1) {
        vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
        if (!first) first = vu;
        // Addresses are compared only while both uses are held; once the object is deleted a new
        // one may lie anywhere.
        if (s.usesAfter == 2) {
          EXPECT_EQ(vu, first);
        }
      } else if (s.op == -1) {
        d->releaseVerUpd();
      } else if (s.op == 2) {
        EXPECT_EQ(d->getConfigVersion(), 0u);
      } else {
        uint64_t version = 7;
        // Starts as a value that isn't null, so the check in the handler proves that the failing
        // call clears it.
        NetIfInfo* list = reinterpret_cast<NetIfInfo*>(1);
        try {
          d->getConfigInfo(&version, &list);
        } catch (...) {
          EXPECT_EQ(list, nullptr);
          // Passed on to the outer handler, which records that the step threw.
          throw;
        }
      }
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(threw, s.throws);
    EXPECT_EQ(d->getVerUpdUseCount(), s.usesAfter);
    EXPECT_EQ(made, s.madeAfter);
  }
}

// ---- Node look-ups -------------------------------------------------------------------------

TEST_F(PeerDomainClass, NodeLookUpsOnlineAndFromTheTree) {
  makeClass();
  PeerDomainRcp* d = newDomain("dom1", 1);
  addNodeRow(d, 1, "n1", 1, 0x1000000aull);
  // Found only through the tree, which lets the cases tell the two sources apart.
  addNodeRow(d, 9, "n9", 9, 0x9000000aull);  // in the tree, no node resource
  PeerNodeRccp nodes("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  vn_resource_handle_t h{};
  h.id[3] = 1;
  // Enters the node in the local class object, as only the resources are asked while the domain is
  // online.
  new PeerNodeRcp(&h, &nodes, 1, 0x1000000aull, "n1", 1, "2.5.0.0", 1, 1, 1);
  // The global points at a local object here, so it is cleared again at the end of the test.
  pPeerNodeRccp = &nodes;
  // The third case separates the two look-ups: with the extra search getNodeNumber finds 9 in the
  // tree, while getNodeName has no such argument and finds nothing online.
  const struct {
    const char* what;
    int opState;
    uint64_t id;
    int searchAlso;
    int number;
    const char* name;
  } cases[] = {
      {"online, a node resource", 1, 0x1000000aull, 0, 1, "n1"},
      {"online, unknown to the resources", 1, 0x9000000aull, 0, -1, nullptr},
      {"online, unknown, searched in the tree too", 1, 0x9000000aull, 1, 9, nullptr},
      {"online, unknown anywhere", 1, 0x5ull, 1, -1, nullptr},
      {"offline: the tree", 2, 0x9000000aull, 0, 9, "n9"},
      {"offline: unknown", 2, 0x5ull, 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d->setOpState(c.opState);
    EXPECT_EQ(d->getNodeNumber(c.id, c.searchAlso), c.number);
    std::optional<std::string> name = d->getNodeName(c.id);
    EXPECT_EQ(name.has_value(), c.name != nullptr);
    // The value is read only where there is one; its absence was already reported by the check
    // above.
    if (c.name && name) {
      EXPECT_EQ(*name, c.name);
    }
  }
  // Offline the map is cached: a node added to the tree is seen only once it is invalidated.
  d->setOpState(2);
  addNodeRow(d, 7, "n7", 7, 0x7000000aull);
  // The offline cases above have loaded the cached map, so the new row isn't in it yet.
  EXPECT_FALSE(d->getNodeName(0x7000000aull).has_value());
  d->invalidateNodeNameMap();
  EXPECT_EQ(d->getNodeName(0x7000000aull).value_or(""), "n7");
  // Each look-up that needed the tree has given its use back.
  EXPECT_EQ(d->getVerUpdUseCount(), 0u);
  pPeerNodeRccp = nullptr;
}

// Look-ups while another thread drops the map over and over: every name read is whole.
TEST_F(PeerDomainClass, LookUpsRacingInvalidation) {
  makeClass();
  PeerDomainRcp* d = newDomain("dom1", 1);
  // The ids are 0x100000000 times the number, so their low 32 bits are all zero; a look-up that
  // cut ids to 32 bits would confuse every node.
  for (uint32_t i = 1; i <= 20; ++i)
    addNodeRow(d, i, ("node" + std::to_string(i)).c_str(), i, 0x100000000ull * i);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // k is 0 in the first round and then runs from 1 to 20 over and over. Round 0 asks for an id
      // that no node has, and its answer isn't judged.
      for (uint32_t k = 0; !stop; k = k % 20 + 1) {
        std::optional<std::string> n = d->getNodeName(0x100000000ull * k);
        // Counted in an atomic and checked once at the end, after the threads are gone.
        if (k && (!n || *n != "node" + std::to_string(k))) ++wrong;
        if (k && d->getNodeNumber(0x100000000ull * k, 0) != int(k)) ++wrong;
      }
    });
  for (int i = 0; i < 300; ++i) d->invalidateNodeNameMap();
  // The readers use locals of this function by reference, so they are stopped and joined before it
  // returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

// The end of a domain resource: another domain's leaves the daemon's tree and the current
// domain alone; the one the daemon serves (its name is the cluster's) takes the daemon back
// to the node-local tree.
TEST_F(PeerDomainClass, DeletingADomainResource) {
  makeClass();
  PeerDomainRcp* current = newDomain("dom1", 1);
  PeerDomainRcp* other = newDomain("dom2", 2);
  pCurrentDomain = current;
  vorn_rmf::RMTree* mine = cp_->openClusterTree(kId);
  // The daemon now works on a tree of its own choice, which shows whether a deletion switches it
  // away.
  cp_->setTree(mine);
  // The domain is deleted while a use of its version-update object is still out.
  other->obtainVerUpd();
  other->deleteRcp();
  EXPECT_EQ(pCurrentDomain, current);
  EXPECT_EQ(cp_->vorn_rmf3v::RMVuva::getTree(), mine);
  EXPECT_EQ(cls_->findRcpByName("dom2"), nullptr);

  // Named like the daemon's cluster, which is what makes it the domain being served.
  PeerDomainRcp* served = newDomain(cp_->getClusterName().c_str(), 3);
  pCurrentDomain = served;
  served->deleteRcp();
  EXPECT_EQ(pCurrentDomain, nullptr);
  EXPECT_NE(cp_->vorn_rmf3v::RMVuva::getTree(), mine);
}

// findRcpByName compares bytes; findOnlineRcp takes any state but offline and failed offline.
TEST_F(PeerDomainClass, DomainsByNameAndTheOneNotOffline) {
  makeClass();
  PeerDomainRcp* d = newDomain("Dom", 1);
  // The look-up minds case, and a null name finds nothing instead of failing.
  EXPECT_EQ(cls_->findRcpByName("Dom"), d);
  EXPECT_EQ(cls_->findRcpByName("dom"), nullptr);
  EXPECT_EQ(cls_->findRcpByName(nullptr), nullptr);
  const struct {
    int state;
    bool found;
  } cases[] = {{2, false}, {3, false}, {1, true}, {5, true}, {6, true}, {0, true}};
  for (const auto& c : cases) {
    d->setOpState(c.state);
    EXPECT_EQ(cls_->findOnlineRcp(), c.found ? d : nullptr) << c.state;
  }
}

// ---- Start-up of the class -----------------------------------------------------------------

TEST_F(PeerDomainClass, StartUpRows) {
  // The three services in state 1 are the ones that start-up stops; kvqd, in state 2, is the one
  // it starts.
  const std::map<std::string, int> running = {
      {"vngpvsglsm", 1}, {"vngpvs", 1}, {"vntpvs", 1}, {"kvqd", 2}};
  const std::vector<std::string> inNoDomain = {"stop vngpvsglsm", "stop vngpvs", "stop vntpvs", "start kvqd"};
  // What lies on disk before the class is made (rows, default and current cluster file), how often
  // a stop fails, and what start-up must then have done.
  struct Row {
    const char* what;
    std::vector<std::tuple<const char*, uint32_t, int>> rows;
    // The default cluster file's content. Where it names a domain, start-up makes no controller
    // call at all.
    const char* def;
    const char* cur;
    // Five failures still succeed: the calls list "stop vngpvs" six times, the sixth going
    // through. With six failures the sixth attempt is the last, and the constructor throws.
    int stopFailures;
    bool fails;
    std::vector<std::string> calls;
    // Whether the autostart file is there afterwards; it goes in the cases that have no stored
    // domain.
    bool autostart;
  } table[] = {
      {"no stored domain, in no domain", {}, "IW", "IW", 0, false, inNoDomain, false},
      {"three stored domains, one without QuorumType",
       {{"d1", 1, 1}, {"d2", 2, -1}, {"d3", 3, 3}}, "IW", "IW", 0, false, inNoDomain, true},
      {"default file naming a domain", {{"d1", 1, 1}}, kId, "IW", 0, false, {}, true},
      {"a stop failing 5 times", {}, "IW", "IW", 5, false,
       {"stop vngpvsglsm", "stop vngpvs", "stop vngpvs", "stop vngpvs", "stop vngpvs", "stop vngpvs", "stop vngpvs",
        "stop vntpvs", "start kvqd"},
       false},
      {"a stop failing 6 times", {}, "IW", "IW", 6, true, {}, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    cls_.reset();
    cp_.reset();
    // gtest has run SetUp once already; running it again gives each row a new root, so files of
    // the row before can't be read.
    SetUp();
    write("var/vn/cfg/default_cluster", std::string(r.def) + "\n");
    write("var/vn/cfg/current_cluster", std::string(r.cur) + "\n");
    // Put there in advance, so that the rows can show its removal as well as its being kept.
    write("var/vn/cfg/DomainRM.autostart", "old\n");
    storeRows(r.rows);
    // Has to exist before the class is made, as the constructor already calls the controller.
    ControllerDouble ctl(running);
    // The "vngpvsglsm" stop swallows its failures: the failing stops are those of "vngpvs".
    ctl.failStops["vngpvs"] = r.stopFailures;
    if (r.fails) {
      EXPECT_THROW(makeClass(), vorn_rmf::RMOperError);
      // A constructor that throws must not leave the global pointing at an object that never came
      // to be.
      EXPECT_EQ(pPeerDomainRccp, nullptr);
      size_t stops = 0;
      for (const auto& c : ctl.calls) stops += c == "stop vngpvs";
      EXPECT_EQ(stops, 6u);
      continue;
    }
    makeClass();
    EXPECT_EQ(pPeerDomainRccp, cls_.get());
    EXPECT_EQ(ctl.calls, r.calls);
    EXPECT_EQ(exists("var/vn/cfg/DomainRM.autostart"), r.autostart);
    EXPECT_EQ(cls_->rcps().size(), r.rows.size());
    for (const auto& [name, word, quorum] : r.rows) {
      PeerDomainRcp* d = cls_->findRcpByName(name);
      ASSERT_NE(d, nullptr) << name;
      // A row without the column reads as quorum type 0.
      EXPECT_EQ(d->getQuorumType(), uint32_t(quorum < 0 ? 0 : quorum)) << name;
      EXPECT_EQ(d->getTSPort(), 20000 + word) << name;
      // The stored rows have no column for this port, so the number doesn't come from them.
      EXPECT_EQ(d->getGSPort(), 12348u) << name;
      EXPECT_EQ(std::strlen(d->getDomainId()), 22u) << name;
    }
  }
}

// Left online in a domain: the state-change thread takes the node offline (its run marks the
// node for start and releases the state change).
TEST_F(PeerDomainClass, StartUpLeftOnlineRunsTheStateChange) {
  write("var/vn/cfg/default_cluster", "IW\n");
  // The default is the node's own configuration while the current file still names a domain: the
  // state of a node that went down online.
  write("var/vn/cfg/current_cluster", std::string(kId) + "\n");
  ControllerDouble ctl({{"vngpvsglsm", 1}, {"\x01vorn_rm", 1}, {"vngpvs", 1}, {"vntpvs", 1}, {"kvqd", 2}});
  // The offline sequence's framework calls recorded; an end of the process would end the test.
  const OfflineCalls saved = offlineCalls();
  std::atomic<int> exited{-1};
  offlineCalls().rmapiTerm = [](DomainRMVuva*) { return 0; };
  offlineCalls().rmapiInit = offlineCalls().startCallbackThreads = [](DomainRMVuva*) {};
  offlineCalls().exit = [&](int code) {
    // Notes the code, then throws so that the sequence doesn't run on past the point where the
    // process would have ended.
    exited = code;
    throw std::runtime_error("ended");
  };
  makeClass();
  EXPECT_TRUE(cls_->isBeingStateChanged());
  // The change begun by the constructor is still claimed, so a second claim gets null.
  EXPECT_EQ(cls_->setStateChange(), nullptr);
  EXPECT_TRUE(vn_e2e::eventually([&] { return !cls_->isBeingStateChanged(); }, 20000));
  // Put back only after the state change is over, since its thread calls these functions, and
  // before the locals they refer to are gone.
  offlineCalls() = saved;
  EXPECT_EQ(exited.load(), -1);
  EXPECT_EQ(vn_e2e::slurp(root_ / "var/vn/cfg/current_cluster"), std::string(cls_->getIWDomainId()) + "\n");
  EXPECT_EQ(ctl.status("vntpvs"), SXM_ST_INOPERATIVE);
  EXPECT_EQ(ctl.status("kvqd"), SXM_ST_ACTIVE) << "the broker restarted on the node's own configuration";
  EXPECT_TRUE(exists("var/vn/cfg/DomainRM.autostart"));
  // Now the claim succeeds and hands out the thread object, which still shows the target of its
  // run: state 2 and no domain. The claim has to be cleared again below.
  StateChangeThread* t = cls_->setStateChange();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getTargetState(), 2);
  EXPECT_EQ(t->getTargetRcp(), nullptr);
  cls_->clearStateChange();
}

// With "/var/vn/cfg/DEBUG" the stale definitions stay: a listed domain without a resource keeps
// its entry and its folder; without it both go.
TEST_F(PeerDomainClass, StartUpCleansStaleDefinitionsUnlessDebug) {
  const std::string stale = "7LqX2hV0c9Kd3mNpQr8sTu";
  // Runs with debug first: the definitions survive that round, and the second round then has to
  // remove them.
  for (int debug : {1, 0}) {
    SCOPED_TRACE(debug);
    cls_.reset();
    write("var/vn/cfg/clusters", "IW IW\n" + stale + " gone\n");
    ASSERT_EQ(vn_root_mkdirs(("/var/vn/" + stale + "/cfg").c_str(), 0755), 0);
    // Set before the class is made, because the clean-up happens in its constructor.
    DomainRMDebug = debug;
    makeClass();
    EXPECT_EQ(exists("var/vn/" + stale), debug == 1);
    EXPECT_EQ(vn_e2e::slurp(root_ / "var/vn/cfg/clusters").find(stale) != std::string::npos, debug == 1);
  }
}

TEST(PeerDomainValues, AvailableQuorumTypesIsOneBlock) {
  vn_array_t* a = BuildAvailQuorumTypeList();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->element_count, 4u);
  // The place in this list is the number stored with the name: Normal 0, Quick 1, Override 2,
  // TRELS 3.
  const char* names[] = {"Normal", "Quick", "Override", "TRELS"};
  for (uint32_t i = 0; i < 4; ++i) {
    const vn_structured_data_t* sd = a->elements[i].ptr_sd;
    ASSERT_EQ(sd->element_count, 2u);
    EXPECT_EQ(sd->elements[0].data_type, VN_CHAR_PTR);
    EXPECT_STREQ(sd->elements[0].value.ptr_char, names[i]);
    EXPECT_EQ(sd->elements[1].data_type, VN_UINT32);
    EXPECT_EQ(sd->elements[1].value.val_uint32, i);
    // Each entry must lie within 200 bytes of the array's start, so that the single free at the
    // end releases all of it.
    EXPECT_GE(reinterpret_cast<const char*>(sd), reinterpret_cast<const char*>(a));
    EXPECT_LT(reinterpret_cast<const char*>(sd), reinterpret_cast<const char*>(a) + 200);
  }
  std::free(a);
}

// ---- Class operations ----------------------------------------------------------------------

// What a response answered: attribute id, error id or 0, value type.
struct Item {
  uint32_t id, error, type;
  // Lets whole vectors of items be compared, so order and count are checked along with the
  // content.
  bool operator==(const Item&) const = default;
};
// A response of the framework over a command that is never sent, read back as its items.
template <class R>
struct Answer : drmtest::ResponseDouble<R, 5> {
  using drmtest::ResponseDouble<R, 5>::ResponseDouble;
  std::vector<Item> items() {
    std::vector<Item> out;
    // Keeps the order in which the answers were given. An item without an error gets 0. The this->
    // is needed because rsp_ belongs to a base that depends on R.
    for (const auto& it : this->rsp_.items) out.push_back({it.index, it.error ? it.error->id : 0u, it.type});
    return out;
  }
};
using Values = Answer<vorn_rmf3v::RMAttributeValueResponse>;
using Ids = Answer<vorn_rmf3v::RMAttributeIdResponse>;

// The class with every ConfigChanged event it sends to the broker counted.
class CountingClass : public PeerDomainRccp {
 public:
  using PeerDomainRccp::PeerDomainRccp;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override {
    // With a response the values answer a request; without one they go out as an event. Only the
    // latter counts, and only while bit 4 (1 << 2, the ConfigChanged id) is set in the monitoring
    // flags.
    if (!rsp)
      for (uint32_t i = 0; i < n; ++i)
        if (ids[i] == PD_DYN_CONFIG_CHANGED && (monitoringFlags() & 4)) ++events;
    // The base still does its work, so counting doesn't alter what the class does.
    PeerDomainRccp::reportDynAttributeValues(ids, n, rsp);
  }
  std::atomic<int> events{0};
};

class PeerDomainClassOps : public PeerDomainClass {
 protected:
  void SetUp() override {
    PeerDomainClass::SetUp();
    // Made during SetUp, so these tests begin with a finished class that had no stored domains.
    cls_ = std::make_unique<CountingClass>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    // The same object as cls_, seen as its real type; cls_ remains the owner.
    c_ = static_cast<CountingClass*>(cls_.get());
  }
  std::vector<Item> get(std::vector<int32_t> ids) {
    Values r(cp_.get(), uint16_t(0x4013), ids);
    c_->getClassAttributeValues(&r, ids.data(), uint32_t(ids.size()));
    EXPECT_TRUE(r.isCompleted());
    return r.items();
  }
  std::vector<Item> set(const std::vector<vorn_rmf::rm_attribute_value>& v) {
    std::vector<int32_t> ids;
    // The response is opened for the ids in the order of the values, repeated ones included.
    for (const auto& x : v) ids.push_back(x.rm_attribute_id);
    Ids r(cp_.get(), uint16_t(0x4014), ids);
    c_->setClassAttributeValues(&r, v.data(), uint32_t(v.size()));
    EXPECT_TRUE(r.isCompleted());
    return r.items();
  }
  std::string stored() {
    const char* col = "OnlineDomain";
    vn_data_type_t type = VN_UNKNOWN;
    vn_value_t v{};
    c_->getClassTable()->getValues(0, &col, 1, &type, &v);
    std::string s = type == VN_CHAR_PTR && v.ptr_char ? v.ptr_char : "(none)";
    // The text is the caller's to free, but the pointer means something only when the type says
    // text.
    if (type == VN_CHAR_PTR) std::free(v.ptr_char);
    return s;
  }
  static vorn_rmf::rm_attribute_value text(int32_t id, const char* t) {
    vorn_rmf::rm_attribute_value v{id, VN_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char*>(t);
    return v;
  }
  static vorn_rmf::rm_attribute_value number(int32_t id, uint32_t n) {
    vorn_rmf::rm_attribute_value v{id, VN_UINT32, {}};
    v.rm_value.val_uint64 = 0;
    v.rm_value.val_uint32 = n;
    return v;
  }
  CountingClass* c_ = nullptr;
};

// An id asked twice gets its value once, and the repeat is refused with 0x18004; an unknown id
// gets 0x10006. The order of answers is compared too: in the last case the three refusals come
// before the value of id 0. The id -1 comes back as an unsigned number.
TEST_F(PeerDomainClassOps, GetClassAttributes) {
  const struct {
    std::vector<int32_t> ids;
    std::vector<Item> want;
  } cases[] = {
      {{2, 2}, {{2, 0, VN_SD_PTR_ARRAY}, {2, 0x18004, 0}}},
      {{1}, {{1, 0, VN_CHAR_PTR}}},
      {{0, 7, 0, -1}, {{7, 0x10006, 0}, {0, 0x18004, 0}, {uint32_t(-1), 0x10006, 0}, {0, 0, VN_UINT32}}},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.ids), c.want) << c.ids.size();
}

TEST_F(PeerDomainClassOps, SetClassAttributes) {
  // The rows run on one class, so the stored text carries over: "c" is still there after the two
  // refused sets. A value refused for its type doesn't use up its id, and the text that follows is
  // written; after an accepted value the same id is a duplicate.
  const struct {
    const char* what;
    std::vector<vorn_rmf::rm_attribute_value> values;
    std::vector<Item> want;
    const char* stored;
  } cases[] = {
      {"Variety is read-only, the next value is written", {number(0, 2), text(1, "a")}, {{0, 0x10005, 0}, {1, 0, 0}}, "a"},
      {"OnlineDomain as uint32, then as text", {number(1, 5), text(1, "b")}, {{1, 0x10014, 0}, {1, 0, 0}}, "b"},
      {"the same id twice", {text(1, "c"), text(1, "d")}, {{1, 0x18004, 0}, {1, 0, 0}}, "c"},
      {"AvailableQuorumTypes is read-only", {text(2, "x")}, {{2, 0x10005, 0}}, "c"},
      {"an id above 2", {number(9, 1)}, {{9, 0x10006, 0}}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set(c.values), c.want);
    EXPECT_EQ(stored(), c.stored);
  }
  // The live value is the current domain's, not the stored one.
  PeerDomainRcp* d = newDomain("live", 4);
  pCurrentDomain = d;
  // Reads the attribute with a current domain set; the answer still is one text value without
  // error.
  EXPECT_EQ(get({1}), (std::vector<Item>{{1, 0, VN_CHAR_PTR}}));
  pCurrentDomain = nullptr;
}

// ConfigChanged: answered 1 when monitoring starts, one event per set that wrote while it is
// monitored, none for a set that wrote nothing or after the monitoring stopped.
TEST_F(PeerDomainClassOps, ConfigChangedWhileMonitored) {
  set({text(1, "a")});
  EXPECT_EQ(c_->events, 0);
  // Id 5 isn't an attribute and is refused, but the other entry of the same request is still
  // monitored.
  vorn_rmf::rm_monitoring_data m[2] = {{PD_DYN_CONFIG_CHANGED, 0}, {5, 0}};
  Values started(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{2, 5});
  c_->startMonitoringClassAttrs(&started, m, 2);
  EXPECT_EQ(started.items(), (std::vector<Item>{{5, 0x10006, 0}, {2, 0, VN_NONE}}));
  set({text(1, "b")});
  set({number(0, 1)});  // refused: nothing written
  set({text(1, "c")});
  // The sets of "b" and "c" count; "a" came before monitoring began and the refused number wrote
  // nothing.
  EXPECT_EQ(c_->events, 2);
  int32_t two = 2;
  Ids stopped(cp_.get(), uint16_t(0x4014), std::vector<int32_t>{2});
  c_->stopMonitoringClassAttrs(&stopped, &two, 1);
  EXPECT_EQ(stopped.items(), (std::vector<Item>{{2, 0, 0}}));
  set({text(1, "d")});
  EXPECT_EQ(c_->events, 2);
}

// Notification: a second enable of the same id reports no value; two clients enabling
// different bits at the same moment keep both.
TEST_F(PeerDomainClassOps, NotificationBitsOfTwoClients) {
  int32_t one = 1;
  Values first(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{1});
  c_->enablePersClassAttrsNotification(&first, &one, 1);
  EXPECT_EQ(first.items(), (std::vector<Item>{{1, 0, VN_CHAR_PTR}}));
  Values again(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{1});
  c_->enablePersClassAttrsNotification(&again, &one, 1);
  for (const Item& i : again.items()) EXPECT_EQ(i.type, 0u) << "a value for " << i.id;
  // Repeated because a lost update depends on how the two threads happen to meet; each round first
  // clears all three bits.
  for (int round = 0; round < 200; ++round) {
    int32_t all[3] = {0, 1, 2};
    Ids off(cp_.get(), uint16_t(0x4014), std::vector<int32_t>{0, 1, 2});
    c_->disablePersClassAttrsNotification(&off, all, 3);
    std::atomic<int> ready{0};
    auto enable = [&](int32_t id) {
      Values r(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{id});
      ++ready;
      // Both threads wait here until the other has arrived, with their responses already made, so
      // the two calls start as close together as possible.
      while (ready < 2) {
      }
      c_->enablePersClassAttrsNotification(&r, &id, 1);
    };
    std::thread a(enable, 0), b(enable, 2);
    // Joined before the ASSERT, which may return: destroying a thread that is still joinable would
    // end the process.
    a.join();
    b.join();
    // 0x5 is bit 0 and bit 2 together; had one thread overwritten the other's change, 0x1 or 0x4
    // would be left.
    ASSERT_EQ(c_->notificationFlags(), 0x5) << round;
  }
}

// Monitoring a domain resource's state answers at once with its values: OpState as the
// domain holds it (an offline domain 2), ConfigChanged 0, OpQuorumState the domain's own
// only where the node is online in it, else no quorum (2). An id asked twice is one value.
TEST_F(PeerDomainClassOps, MonitoringTheDomainsStateReportsIt) {
  const struct {
    const char* what;
    int opState;
    bool current;
    int quorum;
    // Indexed by attribute id. In the last row the domain holds quorum 0, but it isn't the current
    // domain, so 2 is expected for id 2.
    uint32_t expected[3];
  } rows[] = {
      {"a new domain, offline", 2, false, 1, {2, 0, 2}},
      {"online: its own quorum", 1, true, 0, {1, 0, 0}},
      {"online elsewhere: no quorum", 1, false, 0, {1, 0, 2}},
  };
  // Gives each row a domain with its own name and handle: d10, d11, d12.
  uint32_t word = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PeerDomainRcp* d = newDomain(("d" + std::to_string(word)).c_str(), word);
    ++word;
    d->setOpState(r.opState);
    d->setOpQuorumState(r.quorum);
    pCurrentDomain = r.current ? d : nullptr;
    vorn_rmf::rm_monitoring_data m[4] = {{0, 0}, {1, 0}, {2, 0}, {0, 0}};
    Values started(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{0, 1, 2, 0});
    d->startMonitoringResourceAttrs(&started, m, 4);
    ASSERT_TRUE(started.isCompleted());
    // Collects every value per id, so an id answered twice shows as two entries and fails the
    // comparison below.
    std::map<uint32_t, std::vector<uint32_t>> got;
    for (const auto& it : started.raw().items) {
      EXPECT_FALSE(it.error) << it.index;
      uint32_t v = 0;
      // Copies four bytes out of the raw cell, as all three values are 32 bits wide.
      std::memcpy(&v, it.cell, sizeof v);
      got[it.index].push_back(v);
    }
    for (uint32_t id = 0; id < 3; ++id) EXPECT_EQ(got[id], std::vector<uint32_t>{r.expected[id]}) << "id " << id;
    pCurrentDomain = nullptr;
  }
}

TEST_F(PeerDomainClassOps, HandlesOfTheClass) {
  PeerDomainRcp* d = newDomain("dom1", 1);
  vn_resource_handle_t unknown{};
  // No domain has this handle word, so the second handle must be refused.
  unknown.id[3] = 99;
  const vn_resource_handle_t hs[2] = {*d->getResourceHandle(), unknown};
  Answer<vorn_rmf3v::RMValidateResourceHandlesResponse> r(cp_.get(), std::vector<vn_resource_handle_t>(hs, hs + 2));
  c_->validateResourceHandles(&r, hs, 2);
  auto items = r.items();
  ASSERT_EQ(items.size(), 2u);
  // Answers follow the order of the handles: the known one without an error, the other with
  // 0x10008, and one refusal doesn't spoil the rest.
  EXPECT_EQ(items[0].error, 0u);
  EXPECT_EQ(items[1].error, 0x10008u);
}

}  // namespace
