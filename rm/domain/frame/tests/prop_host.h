// A propagation's world of the tests' own: a domain (its nodes, interfaces, version, states), a
// ping that answers the addresses the test names, sessions whose answers the test gives (built
// as the client library hands them over, harvest_answer.h), and a clock that moves when the
// propagation sleeps.
#ifndef VN_DRM_PROP_HOST_H
#define VN_DRM_PROP_HOST_H

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drm_prop.h"
#include "harvest_answer.h"

namespace drmtest {

// A record of an answer, read back from structured data.
inline Record recordOf(const vn_structured_data_t* sd) {
  Record r;
  for (uint32_t i = 0; i < sd->element_count; ++i) {
    const auto& e = sd->elements[i];
    switch (e.data_type) {
      case VN_UINT32: r.push_back(U32(e.value.val_uint32)); break;
      case VN_UINT64: r.push_back(U64(e.value.val_uint64)); break;
      case VN_CHAR_PTR: r.push_back(Str(e.value.ptr_char ? e.value.ptr_char : "")); break;
      default: r.push_back(Null(e.data_type)); break;
    }
  }
  return r;
}

// What the answering side answered.
struct Sink : domainrm::PropAnswerSink {
  std::vector<Record> recs;
  std::vector<int> errors;  // message numbers
  bool completed = false;
  void add(const vn_structured_data_t* sd) override { recs.push_back(recordOf(sd)); }
  void error(const cu_error_t* e) override { errors.push_back(e ? e->cu_msg_num : -1); }
  void complete() override { completed = true; }
};

// A session's fate, chosen per request.
struct Reply {
  enum Kind { kAnswer, kFail, kBlock } kind = kAnswer;
  std::vector<Record> recs;
  uint32_t errnum = 0;  // kAnswer: the answer's error number; kFail: the request's
};

inline cu_error_t* startError(int rc) {
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, 0x18001, nullptr, "vn_rmf.cat", 1, 14, "2620-014 An internal error occurred: %2$s %1$d.\n", rc,
                 "vq_start_session");
  return e;
}

class FakeHost;

// A ping that answers at once every address the host calls reachable, and gives up on the rest
// after one request.
class FakePing : public domainrm::PingCollection {
 public:
  explicit FakePing(FakeHost& h) : h_(h) {}
  int initPing(int, long, long) override;
  domainrm::PingTarget* doPingReceive(const timeval*) override;
  int termPing() override { return 0; }

 private:
  FakeHost& h_;
};

class FakeHost : public domainrm::PropagationHost {
 public:
  struct Node {
    uint64_t id;
    bool quorum = true;
  };
  // ---- the domain ----
  std::string nm = "dom1", id = "ID1", def = "ID1", iw = "IW";
  uint32_t qt = 0;
  int state = 2, quorumState = 1;
  uint32_t level = 0x2050000;
  int fan = 32;
  uint64_t version = 5;
  std::vector<domainrm::PropIface> ifaces;
  std::map<uint64_t, bool> nodes;  // id -> quorum node
  std::set<uint64_t> peersOnline;
  uint32_t csskType = 0;
  // ---- the network ----
  std::set<std::string> reachable;
  std::map<std::string, std::string> replyFrom;  // address -> address the echo comes from
  bool pingFails = false;
  std::map<std::string, std::vector<int>> startCodes;  // session starts, one code each
  bool allowUnauth = true;
  std::function<Reply(const std::string& addr, uint32_t opts, const vn_structured_data_t* in)> answer;
  std::function<int(uint64_t id)> fetch;
  // ---- what happened ----
  std::mutex m;
  std::condition_variable cv;
  struct Sent {
    std::string addr;
    uint32_t opts;
    Record req;
  };
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, uint32_t>> opens;
  std::atomic<int> onlines{0}, fromPropag{0}, bailOuts{0}, removals{0}, selects{0};
  std::vector<uint64_t> fetchedFrom;
  std::atomic<uint64_t> clock{1700000000000000ULL};
  std::atomic<uint64_t> onlineAt{0};
  int blocked = 0;
  bool released = false;

  void node(uint64_t nid, std::vector<std::string> addrs, bool quorum = true, std::vector<uint32_t> hb = {}) {
    nodes[nid] = quorum;
    for (size_t i = 0; i < addrs.size(); ++i) ifaces.push_back({nid, addrs[i], i < hb.size() ? hb[i] : 1u});
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }

  // ---- PropagationHost ----
  const char* name() override { return nm.c_str(); }
  std::string domainId() override { return id; }
  uint32_t quorumType() override { return qt; }
  int opState() override { return state; }
  int opQuorumState() override { return quorumState; }
  uint32_t activeVersionNum() override { return level; }
  int fanout() override { return fan; }
  void configInfo(uint64_t* v, std::vector<domainrm::PropIface>& out) override {
    *v = version;
    out = ifaces;
  }
  bool lookupNode(uint64_t nid, bool* quorum) override {
    auto it = nodes.find(nid);
    if (it == nodes.end()) return false;
    *quorum = it->second;
    return true;
  }
  int numNodesDefined() override { return int(nodes.size()); }
  uint32_t numQuorumNodes() override {
    uint32_t n = 0;
    for (auto& [k, q] : nodes) n += q ? 1 : 0;
    return n;
  }
  bool peerNodeOnline(uint64_t nid) override { return peersOnline.count(nid) != 0; }
  std::string defaultDomain() override { return def; }
  std::string iwDomainId() override { return iw; }
  void onlineFromPropag() override { ++fromPropag; }
  void onlineNode() override {
    onlineAt = clock.load();
    ++onlines;
  }
  void onlineFailedBailOut() override { ++bailOuts; }
  void removeDomainDefinition() override { ++removals; }
  uint32_t cachedCSSKType() override { return csskType; }
  void selectCSSK(domainrm::Propagation*) override { ++selects; }
  int fetchConfig(uint64_t nid, const std::vector<std::string>&, uint32_t, unsigned,
                  vorn_rmf::RMErrorList& errs) override {
    {
      std::lock_guard<std::mutex> g(m);
      fetchedFrom.push_back(nid);
    }
    int r = fetch ? fetch(nid) : 1;
    if (r != 1) {
      cu_error_t* e = domainrm::pkg_error(15, 24, "fetch", __LINE__, __FILE__, nullptr, "x", "fetch failed");
      errs.addError("fetch", e);
      cu_rel_error_1(e);
    }
    return r;
  }
  uint64_t nowUsecs() override { return clock.load(); }
  // The clock moves with the propagation's pauses (a little real time too, so that the
  // exchanges' threads keep up with it).
  void sleepUsecs(long us) override {
    clock += uint64_t(us);
    usleep(useconds_t(us / 10 > 0 ? us / 10 : 1));
  }
  std::unique_ptr<domainrm::PingCollection> makePing() override { return std::make_unique<FakePing>(*this); }
  std::unique_ptr<domainrm::PropSession> openSession(const char* addr, uint32_t opts) override;
  bool unauthAllowed() override { return allowUnauth; }
};

class FakeSession : public domainrm::PropSession {
 public:
  FakeSession(FakeHost& h, std::string addr, uint32_t opts) : h_(h), addr_(std::move(addr)), opts_(opts) {}
  void endSession() override {
    std::lock_guard<std::mutex> g(h_.m);
    ended_ = true;
    h_.cv.notify_all();
  }
  int submitRequest(RMACRequestBaseV1* req, RMACCallbackBaseV1* cb) override {
    auto* r = static_cast<RMACInvokeClassActionRequestV1*>(req);
    Reply rep;
    {
      std::lock_guard<std::mutex> g(h_.m);
      h_.sent.push_back({addr_, opts_, recordOf(r->input())});
    }
    if (h_.answer) rep = h_.answer(addr_, opts_, r->input());
    if (rep.kind == Reply::kBlock) {
      std::unique_lock<std::mutex> g(h_.m);
      ++h_.blocked;
      h_.cv.notify_all();
      h_.cv.wait(g, [&] { return ended_ || h_.released; });
      rep.kind = Reply::kFail;
      rep.errnum = 3;
    }
    if (rep.kind == Reply::kFail) {
      cu_error_t* e = domainrm::pkg_error(15, 24, "submit", __LINE__, __FILE__, nullptr, addr_.c_str(), "failed");
      req->fail(int(rep.errnum), e);
      return 1;
    }
    Answer a(rep.recs, rep.errnum, "refused");
    vq_class_action_rsp_2_t raw = a.raw();
    RMACClassActionResponseV1 rsp(&raw);
    cb->handleCallback(&rsp);
    return 0;
  }

 private:
  FakeHost& h_;
  std::string addr_;
  uint32_t opts_;
  bool ended_ = false;
};

inline std::unique_ptr<domainrm::PropSession> FakeHost::openSession(const char* addr, uint32_t opts) {
  int rc = 0;
  {
    std::lock_guard<std::mutex> g(m);
    opens.push_back({addr, opts});
    auto& v = startCodes[addr];
    if (!v.empty()) {
      rc = v.front();
      v.erase(v.begin());
    }
  }
  if (rc) {
    cu_error_t* e = startError(rc);
    RMACOperErrorV1 x("test", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    throw x;
  }
  return std::make_unique<FakeSession>(*this, addr, opts);
}

inline int FakePing::initPing(int, long, long) {
  if (h_.pingFails) return -1;
  sockfd = 3;
  return 3;
}

inline domainrm::PingTarget* FakePing::doPingReceive(const timeval*) {
  lastTargetSent = nullptr;
  for (int i = 0; i < _numTargets; ++i) {
    domainrm::PingTarget* t = pTargets[size_t(i)].get();
    if (t->state != domainrm::PING_NOT_STARTED) continue;
    lastTargetSent = t;
    t->state = domainrm::PING_SENT;
    if (h_.reachable.count(t->pAddr)) {
      t->state = domainrm::PING_REACHABLE;
      auto f = h_.replyFrom.find(t->pAddr);
      std::snprintf(t->response.RespAddr, sizeof t->response.RespAddr, "%s",
                    f == h_.replyFrom.end() ? t->pAddr : f->second.c_str());
      return t;
    }
    t->state = domainrm::PING_UNREACHABLE;
    return nullptr;
  }
  _pingComplete = 1;
  return nullptr;
}

// The answer of a node: its summary and node reports.
inline Record summaryRec(uint64_t id, uint64_t version, uint32_t quorumNodes = 0) {
  Record r{U32(1), U64(id), U64(version)};
  if (quorumNodes) r.push_back(U32(quorumNodes));
  return r;
}
inline Record reportRec(uint64_t id, uint64_t version, uint32_t flags, std::vector<std::string> addrs) {
  Record r{U32(2), U64(id), U64(version), U32(flags), U32(uint32_t(addrs.size()))};
  for (auto& a : addrs) r.push_back(Str(a));
  return r;
}

// A request as the asker sends it.
inline Record request(uint32_t start, uint64_t version, uint32_t op = 0, uint32_t prop = 0, uint32_t limit = 20,
                      uint32_t endCrit = 1, uint32_t qt = 0, std::string origin = "10.0.0.9") {
  return {U32(1), Str("dom1"), U32(start), U64(version), U32(op), U32(prop), U32(limit), U32(endCrit), U32(qt),
          Str(origin)};
}

// A structured datum of a record, the answer's memory holding it.
struct Sd {
  explicit Sd(const Record& r) : a({r}) {
    vq_class_action_rsp_2_t raw = a.raw();
    sd = raw.vq_sd_list[0];
  }
  Answer a;
  vn_structured_data_t* sd = nullptr;
};

}  // namespace drmtest

#endif
