// The class actions of ZRQ.PeerDomain over the framework's responses that are never sent: every
// action answered once (one completion, carrying its outcome) whatever its input; the refusals the
// dispatch makes itself; and StartNode's serving side: the requests it refuses before reading
// anything, its results 1 to 4, when it fetches the sender's configuration, the shared key, and
// the online sequence it hands the claimed state change to.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "answering_pinger.h"
#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_parallel.h"
#include "drm_serve_double.h"
#include "response_double.h"
#include "vn/bytes.h"
#include "vn/pd_actions.h"
#include "vn/pdomain_class.h"
#include "vn/pvalue.h"

using namespace domainrm;

namespace {

// Completions counted where the framework fills the answer, and what that answer carried: the
// framework drops whatever a handler adds after it, so an action that answers before its outcome
// (or twice) shows as a sent answer without that outcome.
struct Answered : drmtest::ResponseDouble<vorn_rmf3v::RMActionResponse, 5> {
  Answered(vorn_rmf3v::RMVuva* v, uint32_t actionId) : ResponseDouble(v, actionId) { collect_ = true; }
  void fillOpen(const vorn_rmf::wire::ErrorInfo* err) override {
    // The answer as it goes: the framework's fill sends what was added and empties it.
    if (++completions == 1) {
      sentErrors = liveErrors();
      sentRecords = liveRecords();
    }
    RMActionResponse::fillOpen(err);
  }
  std::vector<std::pair<uint32_t, uint32_t>> errors() const { return completions ? sentErrors : liveErrors(); }
  std::vector<std::vector<uint64_t>> records() const { return completions ? sentRecords : liveRecords(); }
  bool answeredOnce() const { return completions == 1; }
  std::vector<std::pair<uint32_t, uint32_t>> liveErrors() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& [k, e] : errors_) out.emplace_back(e.id, e.number);
    return out;
  }
  // The records' 32- and 64-bit numbers, each record one list.
  std::vector<std::vector<uint64_t>> liveRecords() const {
    std::vector<std::vector<uint64_t>> out;
    for (size_t i = 0; i < entries_.size(); ++i) {
      bool isError = false;
      for (const auto& [k, e] : errors_) isError = isError || k == i;
      if (isError) continue;
      uint8_t cell[8];
      vn::store_u32(cell, entries_[i].out_off, vorn_rmf::wire::kOrder);
      vn::store_u32(cell + 4, entries_[i].out_len, vorn_rmf::wire::kOrder);
      vn::pval::Arena a;
      vn_value_t v{};
      const std::vector<uint8_t>& area = area_.data();
      std::vector<uint64_t> rec;
      if (vn::pval::decode(area.data(), area_.size(), vorn_rmf::wire::kOrder, VN_SD_PTR, cell, a, v) && v.ptr_sd)
        for (uint32_t j = 0; j < v.ptr_sd->element_count; ++j) {
          const vn_structured_data_element_t& el = v.ptr_sd->elements[j];
          rec.push_back(el.data_type == VN_UINT64 ? el.value.val_uint64 : el.value.val_uint32);
        }
      out.push_back(rec);
    }
    return out;
  }
  int completions = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sentErrors;
  std::vector<std::vector<uint64_t>> sentRecords;
};

// A request built element by element. It keeps what each element is and lays the request out
// (texts, binaries, arrays and the handle with it) when first asked after a change, so copies
// stay whole.
class Sd {
 public:
  Sd() = default;
  Sd(const Sd& o) : specs_(o.specs_) {}
  Sd& operator=(const Sd& o) {
    specs_ = o.specs_;
    laid_ = false;
    return *this;
  }
  Sd& u32(uint32_t v) { return num(VN_UINT32, v); }
  Sd& u64(uint64_t v) { return num(VN_UINT64, v); }
  Sd& i32(int32_t v) { return num(VN_INT32, uint32_t(v)); }
  Sd& text(const char* s) { return add({VN_CHAR_PTR, 0, s == nullptr, s ? s : "", {}, {}, {}}); }
  Sd& handle(const vn_resource_handle_t& h) { return add({VN_RSRC_HANDLE_PTR, 0, false, "", {}, h, {}}); }
  Sd& binary(std::vector<uint8_t> bytes) { return add({VN_BINARY_PTR, 0, false, "", std::move(bytes), {}, {}}); }
  // An array of texts (null: a null pointer).
  Sd& texts(std::vector<std::string> items, bool null = false) {
    return add({VN_CHAR_PTR_ARRAY, 0, null, "", {}, {}, std::move(items)});
  }
  const vn_structured_data_t* sd() {
    if (!laid_) lay();
    return reinterpret_cast<const vn_structured_data_t*>(buf_.data());
  }

 private:
  struct Spec {
    vn_data_type_t t;
    uint64_t n;
    bool null;
    std::string s;
    std::vector<uint8_t> bytes;
    vn_resource_handle_t h;
    std::vector<std::string> items;
  };
  Sd& num(vn_data_type_t t, uint64_t v) { return add({t, v, false, "", {}, {}, {}}); }
  Sd& add(Spec sp) {
    specs_.push_back(std::move(sp));
    laid_ = false;
    return *this;
  }
  void lay() {
    store_.clear();
    buf_.assign(8 + 16 * specs_.size(), 0);
    auto* out = reinterpret_cast<vn_structured_data_t*>(buf_.data());
    out->element_count = uint32_t(specs_.size());
    for (size_t i = 0; i < specs_.size(); ++i) {
      Spec& sp = specs_[i];
      vn_structured_data_element_t& e = out->elements[i];
      e.data_type = sp.t;
      e.value.val_uint64 = sp.n;
      if (sp.null) {
        e.value.ptr_void = nullptr;
      } else if (sp.t == VN_CHAR_PTR) {
        e.value.ptr_char = sp.s.data();
      } else if (sp.t == VN_RSRC_HANDLE_PTR) {
        e.value.ptr_rsrc_handle = &sp.h;
      } else if (sp.t == VN_BINARY_PTR) {
        std::vector<uint8_t>& b = store_.emplace_back(8 + sp.bytes.size());
        auto* bin = reinterpret_cast<vn_binary_t*>(b.data());
        bin->length = uint32_t(sp.bytes.size());
        std::copy(sp.bytes.begin(), sp.bytes.end(), bin->data);
        e.value.ptr_binary = bin;
      } else if (sp.t == VN_CHAR_PTR_ARRAY) {
        std::vector<uint8_t>& b = store_.emplace_back(8 + 8 * sp.items.size());
        auto* a = reinterpret_cast<vn_array_t*>(b.data());
        a->element_count = uint32_t(sp.items.size());
        for (size_t k = 0; k < sp.items.size(); ++k) a->elements[k].ptr_char = sp.items[k].data();
        e.value.ptr_array = a;
      }
    }
    laid_ = true;
  }
  std::vector<Spec> specs_;
  std::deque<std::vector<uint8_t>> store_;
  std::vector<uint8_t> buf_;
  bool laid_ = false;
};

// The online sequence as StartNode hands it the node: what it was given, and whether the
// state change was still claimed then.
struct Handed {
  int calls = 0;
  PeerDomainRcp* d = nullptr;
  void* thread = nullptr;
  bool claimed = false;
};
Handed handed;
void recordOnline(PeerDomainRcp* d, void* thread) {
  ++handed.calls;
  handed.d = d;
  handed.thread = thread;
  handed.claimed = pPeerDomainRccp ? pPeerDomainRccp->isBeingStateChanged() : false;
}

class ClassActions : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    pPeerDomainRccp = cls_.get();
    handed = Handed{};
    onlineNodeHook.store(recordOnline);
    double_ = std::make_unique<drmtest::DrmServeDouble>("dom1", *d_->getResourceHandle(), nullptr);
    setClassActionTransport(double_->transport());
    startNodeSyncVectorHook = [this](KVQTargetVector& v) {
      v.setPingerFactory([] { return std::unique_ptr<TargetPinger>(new drmtest::Answering); });
      v.setSessionOpener([](const char*, uint32_t) -> std::unique_ptr<RMACSessionV1> { return nullptr; });
      for (int i = 0; i < v.getNumTargets(); ++i)
        for (int k = 0; v.getTargetByIndex(i)->getIpAddr(k); ++k) fetchAddrs.push_back(v.getTargetByIndex(i)->getIpAddr(k));
    };
  }
  void TearDown() override {
    startNodeSyncVectorHook = nullptr;
    startNodeKeyCalls = StartNodeKeyCalls{};
    peerDomainActionHook = nullptr;
    onlineNodeHook.store(nullptr);
    setClassActionTransport(nullptr);
    double_.reset();
    if (cls_->isBeingStateChanged()) cls_->clearStateChange();
    pPeerDomainRccp = nullptr;
    DomainFixture::TearDown();
  }
  std::unique_ptr<Answered> dispatch(uint32_t actionId, const vn_structured_data_t* in) {
    auto r = std::make_unique<Answered>(cp_.get(), actionId);
    cls_->invokeClassAction(r.get(), actionId, in);
    return r;
  }
  // A StartNode request for d_: version, start index, the addresses.
  Sd start(uint64_t version, uint32_t startIndex, std::vector<const char*> addrs) {
    Sd s;
    s.text("dom1").handle(*d_->getResourceHandle()).u64(version).u32(startIndex).u32(uint32_t(addrs.size()));
    for (const char* a : addrs) s.text(a);
    return s;
  }
  std::unique_ptr<drmtest::DrmServeDouble> double_;
  std::vector<std::string> fetchAddrs;
};

// ---- Every action answered once ----------------------------------------------------------

TEST_F(ClassActions, EveryActionIsAnsweredOnce) {
  enum HookKind { kNone, kServes, kDeclines };
  Sd empty;
  Sd bad;
  bad.i32(-1).i32(-1).i32(-1).i32(-1).i32(-1).i32(-1);
  for (uint32_t id = 0; id <= 17; ++id)
    for (HookKind hook : {kNone, kServes, kDeclines})
      for (bool inDomain : {false, true})
        for (const vn_structured_data_t* in : {static_cast<const vn_structured_data_t*>(nullptr), empty.sd(), bad.sd()}) {
          SCOPED_TRACE("action " + std::to_string(id) + " hook " + std::to_string(int(hook)) +
                       (inDomain ? " in a domain" : " in none") + (in ? "" : " no input"));
          pCurrentDomain = inDomain ? d_ : nullptr;
          if (hook == kNone)
            peerDomainActionHook = nullptr;
          else
            peerDomainActionHook = [serves = hook == kServes](PeerDomainRccp*, vorn_rmf3v::RMActionResponse* rsp,
                                                              uint32_t, const vn_structured_data_t*) {
              if (serves) rsp->complete();
              return serves;
            };
          auto r = dispatch(id == 17 ? 0xffffffffu : id, in);
          EXPECT_TRUE(r->answeredOnce()) << r->completions << " completions";
          // None of these inputs is a request, and no hook serves: the answer is one error.
          if (hook != kServes) {
            EXPECT_EQ(r->errors().size(), 1u);
          }
          EXPECT_EQ(handed.calls, 0);
          EXPECT_FALSE(cls_->isBeingStateChanged());
        }
}

// What the dispatch and the entries answer without a handler behind them.
TEST_F(ClassActions, RefusalsBeforeAnyHandler) {
  Sd crit;
  crit.text("owner").u32(1);
  Sd critEmptyOwner, critState3, propagateOther, propagateNoDomain;
  critEmptyOwner.text("").u32(1);
  critState3.text("owner").u32(3);
  propagateOther.u32(2).text("dom1");
  propagateNoDomain.u32(1).text("nodom");
  using Errors = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* what;
    uint32_t action;
    const vn_structured_data_t* in;
    bool inDomain;
    Errors errors;
    std::vector<std::vector<uint64_t>> records;
  } rows[] = {
      {"InformConfigDeltas", PD_ACT_INFORM_CONFIG_DELTAS, crit.sd(), true, {{0x1000e, 8}}, {}},
      {"an id past the table", 16, nullptr, true, {{0x1000e, 8}}, {}},
      {"CompleteMigration in no domain", PD_ACT_COMPLETE_MIGRATION, nullptr, false, {{6, 12}}, {}},
      {"CompleteMigration in a domain, no handler", PD_ACT_COMPLETE_MIGRATION, nullptr, true, {{0x1000e, 8}}, {}},
      {"InformCritRsrc in no domain: refused", PD_ACT_INFORM_CRIT_RSRC, crit.sd(), false, {}, {{1}}},
      {"InformCritRsrc with an empty owner", PD_ACT_INFORM_CRIT_RSRC, critEmptyOwner.sd(), false, {{4, 62}}, {}},
      {"InformCritRsrc with state 3", PD_ACT_INFORM_CRIT_RSRC, critState3.sd(), true, {{4, 62}}, {}},
      {"InformCritRsrc without input", PD_ACT_INFORM_CRIT_RSRC, nullptr, false, {{4, 62}}, {}},
      {"PropagateConfig with request code 2", PD_ACT_PROPAGATE_CONFIG, propagateOther.sd(), true, {{4, 22}}, {}},
      {"PropagateConfig for a domain not here", PD_ACT_PROPAGATE_CONFIG, propagateNoDomain.sd(), true, {{6, 23}}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    pCurrentDomain = r.inDomain ? d_ : nullptr;
    auto a = dispatch(r.action, r.in);
    EXPECT_TRUE(a->answeredOnce());
    EXPECT_EQ(a->errors(), r.errors);
    EXPECT_EQ(a->records(), r.records);
  }
}

// The readers of the actions whose handlers come later: what each takes as a request.
TEST_F(ClassActions, RequestReaders) {
  const vn_resource_handle_t h = *d_->getResourceHandle();
  using Reader = bool (*)(const vn_structured_data_t*);
  const Reader deltas = [](const vn_structured_data_t* in) {
    GetConfigDeltasRequest r;
    return readGetConfigDeltasRequest(in, r);
  };
  const Reader net = [](const vn_structured_data_t* in) {
    std::vector<const vn_array_t*> r;
    return readTestNetConnectivityRequest(in, r);
  };
  const Reader migrate = [](const vn_structured_data_t* in) {
    CompleteMigrationRequest r;
    return readCompleteMigrationRequest(in, r);
  };
  const Reader tie = [](const vn_structured_data_t* in) {
    uint32_t v = 0;
    return readResolveOpQuorumTieRequest(in, v);
  };
  const Reader quorum = [](const vn_structured_data_t* in) {
    uint32_t v = 0;
    return readSetQuorumStateRequest(in, v);
  };
  const Reader sync = [](const vn_structured_data_t* in) {
    SyncConfigRequest r;
    return readSyncConfigRequest(in, r);
  };
  const Reader select = [](const vn_structured_data_t* in) {
    SelectCSSKRequest r;
    return readSelectCSSKRequest(in, r);
  };
  const Reader propagate = [](const vn_structured_data_t* in) {
    PropagateConfigEntry r;
    return readPropagateConfigEntry(in, r);
  };
  struct Row {
    const char* what;
    Reader read;
    Sd in;
    bool accepted;
  };
  std::vector<Row> rows;
  rows.push_back({"GetConfigDeltas of three", deltas, Sd().text("dom1").handle(h).binary({1}), true});
  rows.push_back({"GetConfigDeltas with send-all", deltas, Sd().text("dom1").handle(h).binary({}).u32(1), true});
  rows.push_back({"GetConfigDeltas send-all 64-bit", deltas, Sd().text("dom1").handle(h).binary({1}).u64(1), false});
  rows.push_back({"GetConfigDeltas of two", deltas, Sd().text("dom1").handle(h), false});
  rows.push_back({"TestNetConnectivity of two arrays", net, Sd().texts({"10.0.0.1"}).texts({}), true});
  rows.push_back({"TestNetConnectivity of one", net, Sd().texts({"10.0.0.1"}), false});
  rows.push_back({"TestNetConnectivity a null array", net, Sd().texts({"10.0.0.1"}).texts({}, true), false});
  rows.push_back({"TestNetConnectivity a text", net, Sd().texts({"10.0.0.1"}).text("10.0.0.2"), false});
  rows.push_back({"CompleteMigration of none", migrate, Sd(), true});
  rows.push_back({"CompleteMigration of three", migrate, Sd().u32(0).u32(1).text("2.5.0.0"), true});
  rows.push_back({"CompleteMigration version a number", migrate, Sd().u32(0).u32(1).u32(0x02050000), false});
  rows.push_back({"CompleteMigration origin null", migrate, Sd().u32(0).u32(1).text("2.5.0.0").u32(5).text(nullptr),
                  false});
  rows.push_back({"ResolveOpQuorumTie 1", tie, Sd().u32(1), true});
  rows.push_back({"ResolveOpQuorumTie 2", tie, Sd().u32(2), false});
  rows.push_back({"ResolveOpQuorumTie signed", tie, Sd().i32(1), false});
  rows.push_back({"SetQuorumState 2", quorum, Sd().u32(2), true});
  rows.push_back({"SetQuorumState 3", quorum, Sd().u32(3), false});
  rows.push_back({"SyncConfig of the current domain", sync, Sd().text("").handle(h).texts({"n1"}).u32(0).u32(0), true});
  rows.push_back({"SyncConfig a null name", sync, Sd().text(nullptr).handle(h).texts({"n1"}).u32(0).u32(0), true});
  rows.push_back({"SyncConfig no targets", sync, Sd().text("dom1").handle(h).texts({}).u32(0).u32(0), false});
  rows.push_back({"SyncConfig of four", sync, Sd().text("dom1").handle(h).texts({"n1"}).u32(0), false});
  rows.push_back({"SelectCSSK of four", select, Sd().u32(1).handle(h).text("10.0.0.1").u32(1), true});
  rows.push_back({"SelectCSSK of eight", select,
                  Sd().u32(2).handle(h).text("10.0.0.1").u32(1).binary({1}).binary({2}).u64(3).binary({4}), true});
  rows.push_back({"SelectCSSK of five", select, Sd().u32(1).handle(h).text("10.0.0.1").u32(1).binary({1}), false});
  rows.push_back({"SelectCSSK key version 32-bit", select,
                  Sd().u32(2).handle(h).text("10.0.0.1").u32(1).binary({1}).binary({2}).u32(3).binary({4}), false});
  rows.push_back({"PropagateConfig's entry", propagate, Sd().u32(7).text("dom1"), true});
  rows.push_back({"PropagateConfig's entry a null name", propagate, Sd().u32(1).text(nullptr), false});
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.read(r.in.sd()), r.accepted);
    EXPECT_FALSE(r.read(nullptr) && r.read != migrate);
  }
}

// ---- StartNode -----------------------------------------------------------------------------

// Requests refused with 2632-022 before anything is read: no state change, no fetch, no online.
TEST_F(ClassActions, StartNodeRefusesWhatIsNoRequest) {
  const vn_resource_handle_t h = *d_->getResourceHandle();
  auto base = [&](uint32_t startIndex, uint32_t n) {
    Sd s;
    s.text("dom1").handle(h).u64(kStartNodeNoFetch).u32(startIndex).u32(n);
    return s;
  };
  auto key = [](Sd s, int elements, bool wrongType) {
    s.binary({1, 2}).binary({3});
    if (elements > 2) wrongType ? s.u32(1) : s.u64(1);
    if (elements > 3) s.u32(7);
    if (elements > 4) s.u32(2);
    if (elements > 5) s.u32(9);
    return s;
  };
  std::vector<std::pair<const char*, Sd>> rows;
  rows.emplace_back("four elements", Sd().text("dom1").handle(h).u64(0).u32(0));
  rows.emplace_back("version 32-bit", Sd().text("dom1").handle(h).u32(0).u32(0).u32(1).text("10.0.0.1"));
  rows.emplace_back("a null name", Sd().text(nullptr).handle(h).u64(0).u32(0).u32(1).text("10.0.0.1"));
  rows.emplace_back("n = 0", base(0, 0));
  rows.emplace_back("fewer than 5 + n", base(0, 3).text("10.0.0.1").text("10.0.0.2"));
  rows.emplace_back("start index n", base(2, 2).text("10.0.0.1").text("10.0.0.2"));
  rows.emplace_back("start index past n", base(9, 1).text("10.0.0.1"));
  rows.emplace_back("n past the element count", base(0, 0xffffffffu).text("10.0.0.1"));
  rows.emplace_back("an address a number", base(0, 2).text("10.0.0.1").u32(0x0a000002));
  rows.emplace_back("an address null", base(0, 1).text(nullptr));
  rows.emplace_back("a key block of four", key(base(0, 1).text("10.0.0.1"), 4, false));
  rows.emplace_back("a key block of six", key(base(0, 1).text("10.0.0.1"), 6, false));
  rows.emplace_back("a key block of a wrong type", key(base(0, 1).text("10.0.0.1"), 5, true));
  for (auto& [what, sd] : rows) {
    SCOPED_TRACE(what);
    StartNodeRequest parsed;
    EXPECT_FALSE(readStartNodeRequest(sd.sd(), parsed));
    auto a = dispatch(PD_ACT_START_NODE, sd.sd());
    EXPECT_TRUE(a->answeredOnce());
    EXPECT_EQ(a->errors(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 22}}));
    EXPECT_TRUE(a->records().empty());
    EXPECT_FALSE(cls_->isBeingStateChanged());
    EXPECT_EQ(handed.calls, 0);
  }
  EXPECT_TRUE(double_->calls().empty());
  auto none = dispatch(PD_ACT_START_NODE, nullptr);
  EXPECT_EQ(none->errors(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 22}}));
}

// Results 1 to 4 leave the node as it was: nothing fetched, no state change left, no online.
TEST_F(ClassActions, StartNodeRefusalsThatAreResults) {
  vn_resource_handle_t otherHandle{};
  otherHandle.id[0] = 0x5555;
  otherHandle.id[2] = 0x80000001;
  const uint64_t nodeId = cp_->getNodeId();
  enum Setup { kBusy, kOtherOnline, kThisOnline, kUnknownHandle };
  const struct {
    const char* what;
    Setup setup;
    uint32_t result;
  } rows[] = {
      {"a state change in progress", kBusy, 1},
      {"online in another domain", kOtherOnline, 2},
      {"already online in this domain", kThisOnline, 3},
      {"the domain not defined here", kUnknownHandle, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PeerDomainRcp* other = nullptr;
    Sd req = start(0x1234, 0, {"10.0.0.1"});
    Sd unknown;
    unknown.text("dom9").handle(otherHandle).u64(0x1234).u32(0).u32(1).text("10.0.0.1");
    switch (r.setup) {
      case kBusy: ASSERT_NE(cls_->setStateChange(), nullptr); break;
      case kOtherOnline:
        other = new PeerDomainRcp(&otherHandle, cls_.get(), "dom2", "1nNYfZmI7CSzi0B7K2Zits", "2.5.0.0");
        other->setOpState(1);
        break;
      case kThisOnline: d_->setOpState(1); break;
      case kUnknownHandle: break;
    }
    auto a = dispatch(PD_ACT_START_NODE, r.setup == kUnknownHandle ? unknown.sd() : req.sd());
    EXPECT_TRUE(a->answeredOnce());
    EXPECT_TRUE(a->errors().empty());
    EXPECT_EQ(a->records(), (std::vector<std::vector<uint64_t>>{{r.result, nodeId}}));
    EXPECT_EQ(cls_->isBeingStateChanged(), r.setup == kBusy);  // only the other claimant's
    EXPECT_EQ(handed.calls, 0);
    if (r.setup == kBusy) cls_->clearStateChange();
    d_->setOpState(2);
    delete other;
  }
  EXPECT_TRUE(double_->calls().empty());
}

// Accepted: when the sender's configuration is fetched (and how), the addresses tried from the
// start index on, and the online sequence handed the claimed state change after the answer.
TEST_F(ClassActions, StartNodeAcceptedFetchesWhenBehind) {
  const uint64_t local = d_->getConfigVersion();
  const struct {
    const char* what;
    uint64_t version;
    uint32_t startIndex;
    bool fetched;
    uint32_t force;
  } rows[] = {
      {"the local version", local, 0, false, 0},
      {"do not synchronise", kStartNodeNoFetch, 1, false, 0},
      {"another version", local + 5, 1, true, 0},
      {"fetch everything", kStartNodeForceResync, 2, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    handed = Handed{};
    fetchAddrs.clear();
    const size_t before = double_->calls().size();
    Sd req = start(r.version, r.startIndex, {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto a = dispatch(PD_ACT_START_NODE, req.sd());
    EXPECT_TRUE(a->answeredOnce());
    EXPECT_TRUE(a->errors().empty()) << a->errors().size();
    EXPECT_EQ(a->records(), (std::vector<std::vector<uint64_t>>{{0, cp_->getNodeId()}}));
    const std::vector<std::string> calls = double_->calls();
    EXPECT_EQ(calls.size() - before, r.fetched ? 1u : 0u);
    if (r.fetched) {
      EXPECT_EQ(calls.back(), "GetConfigDeltas");
      EXPECT_EQ(double_->lastForce(), r.force);
      std::vector<std::string> wrapped;
      for (uint32_t i = 0; i < 3; ++i) wrapped.push_back("10.0.0." + std::to_string(1 + (r.startIndex + i) % 3));
      EXPECT_EQ(fetchAddrs, wrapped);
    }
    EXPECT_EQ(handed.calls, 1);
    EXPECT_EQ(handed.d, d_);
    EXPECT_NE(handed.thread, nullptr);
    EXPECT_TRUE(handed.claimed);  // the sequence's; released at its end
    EXPECT_FALSE(cls_->isBeingStateChanged());
  }
}

// A fetch that fails: 2632-027 (code 20), the state change released, the node stays offline.
// An online sequence that cannot begin leaves the state change free too.
TEST_F(ClassActions, StartNodeFailuresReleaseTheStateChange) {
  double_->failAction("GetConfigDeltas", 4, "2632-010 Input to a class action is not valid.");
  Sd req = start(d_->getConfigVersion() + 1, 0, {"10.0.0.1"});
  auto a = dispatch(PD_ACT_START_NODE, req.sd());
  EXPECT_TRUE(a->answeredOnce());
  EXPECT_EQ(a->errors(), (std::vector<std::pair<uint32_t, uint32_t>>{{20, 27}}));
  EXPECT_TRUE(a->records().empty());
  EXPECT_FALSE(cls_->isBeingStateChanged());
  EXPECT_EQ(handed.calls, 0);

  // The sequence's thread does not start: onlineNode throws, and nothing stays claimed.
  onlineNodeHook.store(nullptr);
  onlineSeams().startThread = [](StateChangeThread*) {
    throw vorn_rmf::RMOperError("start", __LINE__, __FILE__, "pthread_create", EAGAIN);
  };
  Sd same = start(kStartNodeNoFetch, 0, {"10.0.0.1"});
  auto b = dispatch(PD_ACT_START_NODE, same.sd());
  EXPECT_TRUE(b->answeredOnce());
  EXPECT_EQ(b->records(), (std::vector<std::vector<uint64_t>>{{0, cp_->getNodeId()}}));
  EXPECT_FALSE(cls_->isBeingStateChanged());
  EXPECT_EQ(d_->getOpState(), 2);
  onlineSeams().startThread = nullptr;
}

// The shared key: a key block is taken over (its elements as sent); without one a keyed domain
// whose node holds no key begins a selection; a take-over that fails keeps the node offline.
TEST_F(ClassActions, StartNodeSharedKey) {
  const struct {
    const char* what;
    bool keyBlock;
    uint32_t keyType;
    uint32_t heldIterator;  // the node's key version (0: none)
    bool takeOverFails;
    bool tookOver, selected, online;
    std::vector<std::pair<uint32_t, uint32_t>> errors;
  } rows[] = {
      {"a key block", true, 0x30204, 0, false, true, false, true, {}},
      {"a key block the take-over refuses", true, 0x30204, 0, true, true, false, false, {{27, 0}}},
      {"none on a keyed domain without a key", false, 0x30204, 0, false, false, true, true, {}},
      {"none on a keyed domain with a key", false, 0x30204, 3, false, false, false, true, {}},
      {"none on a domain without a key type", false, 0, 0, false, false, false, true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    handed = Handed{};
    bool tookOver = false, selected = false;
    StartNodeRequest seen;
    startNodeKeyCalls.takeOver = [&](PeerDomainRcp* d, const StartNodeRequest& q) {
      EXPECT_EQ(d, d_);
      tookOver = true;
      seen = q;
      if (r.takeOverFails) throw vorn_rmf::RMOperError("verify", __LINE__, __FILE__, "sec_verify_message", 27);
    };
    startNodeKeyCalls.cachedType = [&](PeerDomainRcp*) { return r.keyType; };
    startNodeKeyCalls.select = [&](PeerDomainRcp* d, Propagation*) {
      EXPECT_EQ(d, d_);
      selected = true;
    };
    d_->getCSSKVer()->iterator = r.heldIterator;
    Sd req = start(kStartNodeNoFetch, 1, {"10.0.0.1", "10.0.0.2"});
    if (r.keyBlock) req.binary({0xe1, 0xe2}).binary({0x51}).u64(0x200000005ull).u32(1700000000).u32(2);
    auto a = dispatch(PD_ACT_START_NODE, req.sd());
    EXPECT_TRUE(a->answeredOnce());
    EXPECT_EQ(tookOver, r.tookOver);
    EXPECT_EQ(selected, r.selected);
    EXPECT_EQ(handed.calls, r.online ? 1 : 0);
    if (r.errors.empty()) {
      EXPECT_EQ(a->records(), (std::vector<std::vector<uint64_t>>{{0, cp_->getNodeId()}}));
    } else {
      ASSERT_EQ(a->errors().size(), 1u);
      EXPECT_FALSE(cls_->isBeingStateChanged());
    }
    if (r.tookOver && !r.takeOverFails) {
      EXPECT_TRUE(seen.hasKey);
      EXPECT_EQ(seen.encryptedKey->length, 2u);
      EXPECT_EQ(seen.signature->length, 1u);
      EXPECT_EQ(seen.keyVersion, 0x200000005ull);
      EXPECT_EQ(seen.keyLastUpdate, 1700000000u);
      EXPECT_EQ(seen.senderNodeNumber, 2u);
      EXPECT_STREQ(seen.addrs[seen.startIndex], "10.0.0.2");
    }
    if (cls_->isBeingStateChanged()) cls_->clearStateChange();
  }
  // Unset, a key block cannot be taken over: the request fails and the node stays offline.
  startNodeKeyCalls = StartNodeKeyCalls{};
  handed = Handed{};
  Sd req = start(kStartNodeNoFetch, 0, {"10.0.0.1"});
  req.binary({1}).binary({2}).u64(1).u32(0).u32(1);
  auto a = dispatch(PD_ACT_START_NODE, req.sd());
  EXPECT_TRUE(a->answeredOnce());
  EXPECT_EQ(a->errors().size(), 1u);
  EXPECT_EQ(handed.calls, 0);
  EXPECT_FALSE(cls_->isBeingStateChanged());
}

}  // namespace
