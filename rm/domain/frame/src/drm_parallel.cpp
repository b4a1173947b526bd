// One operation on many nodes: targets, the vector that runs them, its workers.
#include "drm_parallel.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "domainrm_neighbours.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/drm_ping.h"
#include "vn/sec.h"
#include "vn/vq.h"

namespace domainrm {

namespace {

std::atomic<uint64_t> fallbacks{0};

void trace(int cat, const char* fmt, const char* a, const char* b = "") {
  if (pTrace) pTrace->recordString(cat, 1, 0x1400, fmt, a, b);
}

// The return code of a failed session start: the error record's arguments are (code,
// "vq_start_session"). False for any other error.
bool startFailure(const vorn_base::CErrorException& e, int& rc) {
  const cu_error_t* r = e.getError();
  if (!r || r->cu_arg_cnt < 2 || !r->cu_args) return false;
  const cu_error_arg_t& call = r->cu_args[1];
  const cu_error_arg_t& code = r->cu_args[0];
  if (call.cu_arg_type != CU_ERROR_ARG_CHAR_STR || !call.cu_arg_value.cu_arg_char_str ||
      std::strcmp(call.cu_arg_value.cu_arg_char_str, "vq_start_session") != 0 || code.cu_arg_type != CU_ERROR_ARG_INT)
    return false;
  rc = code.cu_arg_value.cu_arg_int;
  return true;
}

}  // namespace

uint64_t unauthFallbackCount() { return fallbacks.load(); }

bool sessionStartFailure(const vorn_base::CErrorException& e, int& rc) { return startFailure(e, rc); }

bool securityAllowsUnauthenticated() {
  sec_buffer_desc m{};
  if (sec_get_client_methods(nullptr, &m) != 0) return false;
  vn::Reader r(m.value, m.value ? size_t(m.length) : 0);
  uint8_t type = 0, ver = 0;
  bool none = false;
  if (r.u8(type) && r.u8(ver) && type == SEC_LIST_TYPE) {
    uint32_t code;
    while (r.u32(code))
      if (code == SEC_MECH_NONE) none = true;
  }
  sec_release_buffer(&m);
  return none;
}

// ---- KVQTargetInfo -------------------------------------------------------------------------

KVQTargetInfo::KVQTargetInfo(const char* name, uint64_t nodeId, const char* const* addrs, int count)
    : pItsTgtName(name ? name : ""), itsNodeId(nodeId) {
  for (int i = 0; i < count && addrs; ++i) addIpAddr(addrs[i], IPADDR_ORDINARY);
}

KVQTargetInfo::~KVQTargetInfo() = default;

void KVQTargetInfo::doOperation(RMACSessionV1*, vorn_rmf::RMErrorList*, void*) {}

void KVQTargetInfo::lookupDNSname(const char* text, std::string& out) {
  if (!text) text = "";
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1) {
    out = text;
    return;
  }
  struct hostent* h = nullptr;
  if (cu_gethostbyname_1(text, &h) != CU_HOST_OK || !h || !h->h_addr_list || !h->h_addr_list[0] ||
      (h->h_addrtype != AF_INET && h->h_addrtype != AF_INET6))
    DRDException("KVQTargetInfo::lookupDNSname", __LINE__, __FILE__, 23, 43, text);
  char s[INET6_ADDRSTRLEN];
  if (!inet_ntop(h->h_addrtype, h->h_addr_list[0], s, sizeof s))
    DRDException("KVQTargetInfo::lookupDNSname", __LINE__, __FILE__, 23, 43, text);
  out = s;
}

void KVQTargetInfo::addIpAddr(const char* addr, int type) {
  if (type != IPADDR_ORDINARY && type != IPADDR_FIRST && type != IPADDR_LAST) return;
  std::string a;
  lookupDNSname(addr, a);
  if (itsNumIpAddrs == itsMaxIpAddrs) {
    uint16_t cap = itsMaxIpAddrs ? uint16_t(itsMaxIpAddrs * 2) : 4;
    pItsTgtIpAddrs.reserve(cap);
    itsMaxIpAddrs = cap;
  }
  size_t at = type == IPADDR_FIRST ? 0 : type == IPADDR_ORDINARY ? itsLastIpIndex : pItsTgtIpAddrs.size();
  pItsTgtIpAddrs.insert(pItsTgtIpAddrs.begin() + std::ptrdiff_t(at), std::move(a));
  if (type != IPADDR_LAST) ++itsLastIpIndex;
  itsNumIpAddrs = uint16_t(pItsTgtIpAddrs.size());
}

const char* KVQTargetInfo::getIpAddr(int index) const {
  return index >= 0 && index < int(itsNumIpAddrs) ? pItsTgtIpAddrs[size_t(index)].c_str() : nullptr;
}

const char* KVQTargetInfo::getCurIpAddr() const { return getIpAddr(itsIpIndex); }

void KVQTargetInfo::nextIpIndex() {
  if (itsIpIndex >= itsNumIpAddrs) return;
  if (++itsIpIndex < itsNumIpAddrs) return;
  ++itsRetryCnt;
  if ((itsNumIpAddrs >= 2 && itsRetryCnt <= 1) || (itsNumIpAddrs == 1 && itsRetryCnt <= 3)) itsIpIndex = 0;
}

void KVQTargetInfo::resetIpIndex() {
  itsIpIndex = 0;
  itsRetryCnt = 0;
}

int KVQTargetInfo::setCurIpAddr(const char* addr) {
  if (!addr) return 0;
  for (uint16_t i = 0; i < itsNumIpAddrs; ++i)
    if (pItsTgtIpAddrs[i] == addr) {
      itsIpIndex = i;
      return 1;
    }
  return 0;
}

int KVQTargetInfo::matchIpAddr(const char* addr) const {
  if (!addr) return 0;
  for (const std::string& a : pItsTgtIpAddrs)
    if (a == addr) return 1;
  return 0;
}

void KVQTargetInfo::init() {
  itsTgtState.store(isEnabled() ? TGT_NOT_PINGED : TGT_DONE);
  itsIpIndex = 0;
  itsPingTime = {};
  itsThreadIndex = -1;
}

void KVQTargetInfo::checkIfTargetLocal(const NetIfList* list) {
  itsLocal = 0;
  for (const NetIfList* n = list; n; n = n->pNext)
    if (matchIpAddr(n->ipaddr.c_str())) {
      itsLocal = 1;
      return;
    }
}

// ---- ParSessThdSerializer, ParallelSessionThread ------------------------------------------

void ParSessThdSerializer::thdInUse() {
  std::lock_guard<std::mutex> g(itsMut);
  ++itsNumActiveThds;
}
void ParSessThdSerializer::thdDone() {
  {
    std::lock_guard<std::mutex> g(itsMut);
    --itsNumActiveThds;
    ++itsDone;
  }
  itsDoneCv.notify_one();
}
void ParSessThdSerializer::thdReset() {
  std::lock_guard<std::mutex> g(itsMut);
  --itsNumActiveThds;
}
void ParSessThdSerializer::waitIdle(long us) {
  std::unique_lock<std::mutex> g(itsMut);
  itsDoneCv.wait_for(g, std::chrono::microseconds(us), [this] { return itsDone != itsDoneSeen; });
  itsDoneSeen = itsDone;
}
int ParSessThdSerializer::numActive() {
  std::lock_guard<std::mutex> g(itsMut);
  return itsNumActiveThds;
}

ParallelSessionThread::ParallelSessionThread() : vorn_base::CRunnable(65536, 0, 1, 0) {}

ParallelSessionThread::~ParallelSessionThread() { stopThread(); }

void ParallelSessionThread::setParms(KVQTargetInfo* target, ParSessThdSerializer* serializer, void* opData,
                                     KVQTargetVector* vector) {
  pItsTarget = target;
  pItsSerializer = serializer;
  pItsOpData = opData;
  pItsVector = vector;
}

void ParallelSessionThread::thdInUse() {
  itsState.store(ParThdInUse);
  pItsSerializer->thdInUse();
}
void ParallelSessionThread::thdFree() {
  itsState.store(ParThdFree);
  pItsSerializer->thdReset();
}
void ParallelSessionThread::thdDone() {
  // The count drops first: the caller may reuse the slot as soon as it reads ParThdDone.
  pItsSerializer->thdDone();
  itsState.store(ParThdDone);
}

void ParallelSessionThread::cleanup(vorn_rmf::RMErrorList& to) {
  if (itsState.load() != ParThdDone) return;
  join();
  itsErrors.moveErrors(to);
  itsErrors.emptyList();
  itsState.store(ParThdFree);
}

int ParallelSessionThread::run(void*) {
  KVQTargetInfo* t = pItsTarget;
  uint32_t opts = VQ_SESSION_OPTS_LOCAL_SCOPE;
  std::string addr;
  const char* contact = nullptr;
  if (!t->isLocal()) {
    const char* a = t->getCurIpAddr();
    addr = a ? a : "";
    contact = addr.c_str();
    opts |= VQ_SESSION_OPTS_IP_AUTHENTICATION;
  }
  // Whoever makes IP authentication fail must not get an unauthenticated session where the
  // security configuration does not allow one; where it does, the retry is that session
  // ("none" alone: the configured list would try the failed mechanism again).
  auto fallBack = [&](const char* why) {
    if (!(opts & VQ_SESSION_OPTS_IP_AUTHENTICATION) || !pItsVector->unauthAllowed()) return false;
    opts = (opts & ~VQ_SESSION_OPTS_IP_AUTHENTICATION) | VQ_SESSION_OPTS_MECH_NONE;
    fallbacks.fetch_add(1);
    if (pTrace)
      pTrace->recordString(DRD_ERRORS, 1, 0x1401, "IP authentication to %s (%s) failed (%s): retried without it",
                           t->getName(), addr.c_str(), why);
    return true;
  };
  int tries = 10;
  std::unique_ptr<RMACSessionV1> s;
  try {
    for (;;) {
      try {
        s = pItsVector->openSession(contact, opts);
      } catch (const RMACOperErrorV1& e) {
        int rc = 0;
        if (!startFailure(e, rc)) throw;
        if (rc == VQ_ENOSESSION && --tries > 0) {
          usleep(100000);
          continue;
        }
        if ((rc == VQ_EAUTHFAIL || rc == VQ_ESECMETHOD) && fallBack(rc == VQ_EAUTHFAIL ? "39" : "51")) continue;
        if (rc == VQ_EPROTO) trace(DRD_ERRORS, "session start to %s (%s) failed with 52", t->getName(), addr.c_str());
        throw;
      }
      itsErrors.emptyList();
      t->doOperation(s.get(), &itsErrors, pItsOpData);
      s.reset();
      if (t->getActionErrorCode() == kIpAuthFailedError && fallBack("0x40010")) {
        t->setState(TGT_WORKING);
        t->enable();
        itsErrors.emptyList();
        continue;
      }
      if (t->getState() == TGT_FAILED) t->setState(TGT_ERROR);
      break;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    cu_error_t* e = nullptr;
    try {
      throw;
    } catch (const std::exception& x) {
      e = vorn_rmf::RMMapExceptionToError(x);
    } catch (...) {
      e = vorn_rmf::RMMapUnknownExceptionToError();
    }
    if (e) {
      itsErrors.addError(t->getName(), e);
      cu_rel_error_1(e);
    }
    s.reset();
    t->setState(TGT_ERROR);
  }
  thdDone();
  return 0;
}

// ---- KVQTargetVector -----------------------------------------------------------------------

KVQTargetVector::KVQTargetVector(int initialNumber) {
  if (initialNumber > 0) {
    pItsTargets = new KVQTargetInfo*[size_t(initialNumber)]();
    itsMaxTargets = initialNumber;
  }
}

KVQTargetVector::~KVQTargetVector() {
  for (int i = 0; i < itsNumTargets; ++i) delete pItsTargets[i];
  delete[] pItsTargets;
}

void KVQTargetVector::addTarget(KVQTargetInfo* target) {
  if (itsNumTargets == itsMaxTargets) {
    int cap = itsMaxTargets ? itsMaxTargets * 2 : 8;
    auto* a = new KVQTargetInfo*[size_t(cap)]();
    std::copy(pItsTargets, pItsTargets + itsNumTargets, a);
    delete[] pItsTargets;
    pItsTargets = a;
    itsMaxTargets = cap;
  }
  pItsTargets[itsNumTargets++] = target;
}

void KVQTargetVector::removeTargetByIndex(int index) {
  if (index < 0 || index >= itsNumTargets) return;
  KVQTargetInfo* t = pItsTargets[index];
  std::copy(pItsTargets + index + 1, pItsTargets + itsNumTargets, pItsTargets + index);
  pItsTargets[--itsNumTargets] = nullptr;
  delete t;
}

void KVQTargetVector::removeTargetByNodeId(uint64_t nodeId) {
  for (int i = 0; i < itsNumTargets; ++i)
    if (pItsTargets[i]->getNodeId() == nodeId) {
      removeTargetByIndex(i);
      return;
    }
}

KVQTargetInfo* KVQTargetVector::getTargetByIndex(int index) const {
  return index >= 0 && index < itsNumTargets ? pItsTargets[index] : nullptr;
}

KVQTargetInfo* KVQTargetVector::getTargetByNodeId(uint64_t nodeId) const {
  for (int i = 0; i < itsNumTargets; ++i)
    if (pItsTargets[i]->getNodeId() == nodeId) return pItsTargets[i];
  return nullptr;
}

std::unique_ptr<RMACSessionV1> KVQTargetVector::openSession(const char* contact, uint32_t options) const {
  if (openSession_) return openSession_(contact, options);
  return std::make_unique<RMACSessionV1>(RMAC_TRACE_LEVEL_FYI, contact, 0, options, internalCfg.rmacSessStartTimeout,
                                         internalCfg.rmacSessActTimeout);
}

bool KVQTargetVector::unauthAllowed() const { return unauthAllowed_ ? unauthAllowed_() : securityAllowsUnauthenticated(); }

namespace {
// Every address of every target over one raw socket.
class IcmpPinger : public TargetPinger {
 public:
  bool isRegistered(const char* addr) override { return pc_.findTarget(addr) != nullptr; }
  void add(const char* addr, KVQTargetInfo* target) override { pc_.addTarget(addr, target, 0); }
  int numRegistered() override { return pc_.getNumTargets(); }
  int start() override { return pc_.initPing(0, 0, 0); }
  bool complete() override { return pc_.IsPingComplete() != 0; }
  KVQTargetInfo* step(KVQTargetInfo** sent, std::string& from) override {
    PingTarget* got = pc_.doPingReceive(nullptr);
    PingTarget* s = pc_.getLastTargetSent();
    *sent = s ? static_cast<KVQTargetInfo*>(s->handle) : nullptr;
    if (!got) return nullptr;
    // The answer names its sender within the record's bounds.
    from.assign(got->response.RespAddr, strnlen(got->response.RespAddr, sizeof got->response.RespAddr));
    return static_cast<KVQTargetInfo*>(got->handle);
  }
  void stop() override { pc_.termPing(); }

 private:
  PingCollection pc_;
};
}  // namespace

std::unique_ptr<TargetPinger> makeIcmpPinger() { return std::make_unique<IcmpPinger>(); }

void KVQTargetVector::collect(std::vector<std::unique_ptr<ParallelSessionThread>>& slots, int index,
                              int& numCollected) {
  KVQTargetInfo* t = pItsTargets[index];
  int ti = t->getThreadIndex();
  if (ti >= 0 && size_t(ti) < slots.size() && slots[size_t(ti)]) slots[size_t(ti)]->cleanup(*this);
  t->setState(TGT_COLLECTED);
  int to = itsNumTargets - numCollected - 1;
  std::swap(pItsTargets[index], pItsTargets[to]);
  ++numCollected;
}

void KVQTargetVector::doParallelOperation(void* opData, const char* label) {
  if (itsFanout == 0) itsFanout = 1;
  std::vector<std::unique_ptr<ParallelSessionThread>> slots(itsFanout);
  std::unique_ptr<TargetPinger> ping;
  ParSessThdSerializer ser;
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 0x1402, "doParallelOperation %s", label ? label : "");
  pItsOpData = opData;
  try {
    for (int i = 0; i < itsNumTargets; ++i) pItsTargets[i]->init();
    NetIfList* ifs = nullptr;
    cu_error_t* ifErr = nullptr;
    if (listNetIfs_)
      listNetIfs_(&ifs, &ifErr);
    else
      NetworkInterfaceRccp::getNetIfList(&ifs, &ifErr);
    for (int i = 0; i < itsNumTargets; ++i) pItsTargets[i]->checkIfTargetLocal(ifs);
    NetworkInterfaceRccp::freeNetIfList(ifs);
    if (ifErr) cu_rel_error_1(ifErr);
    for (int i = 0; i < itsNumTargets; ++i) pItsTargets[i]->resetIpIndex();

    ping = makePinger_ ? makePinger_() : makeIcmpPinger();
    std::unordered_set<KVQTargetInfo*> registered;
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < itsNumTargets; ++i) {
        KVQTargetInfo* t = pItsTargets[i];
        const char* a = t->getCurIpAddr();
        if (!t->isEnabled() || !a || ping->isRegistered(a)) continue;
        ping->add(a, t);
        registered.insert(t);
        t->nextIpIndex();
        more = true;
      }
    }
    // A target with no address of its own would never be collected: it is not reachable.
    bool anyEnabled = false;
    for (int i = 0; i < itsNumTargets; ++i) {
      KVQTargetInfo* t = pItsTargets[i];
      if (!t->isEnabled()) continue;
      anyEnabled = true;
      if (registered.count(t)) continue;
      cu_error_t* e = pkg_error(20, 40, "KVQTargetVector::doParallelOperation", __LINE__, __FILE__, nullptr, t->getName());
      if (e) {
        addError(t->getName(), e);
        cu_rel_error_1(e);
      }
      t->setState(TGT_ERROR);
    }
    if (anyEnabled) {
      bool pingDone = registered.empty();
      if (!pingDone && ping->start() < 0)
        throw vorn_rmf::RMOperError("KVQTargetVector::doParallelOperation", __LINE__, __FILE__, "initPing", -1);
      int collected = 0, idle = 0, visit = 0;
      while (collected < itsNumTargets) {
        KVQTargetInfo* t = nullptr;
        int index = -1;
        if (!pingDone && ping->complete()) pingDone = true;
        if (!pingDone) {
          idle = 0;
          KVQTargetInfo* sent = nullptr;
          std::string from;
          t = ping->step(&sent, from);
          if (sent && sent->getState() == TGT_NOT_PINGED) sent->setState(TGT_PINGED);
          if (!t) continue;
          if (t->getState() == TGT_PINGED && t->setCurIpAddr(from.c_str())) t->setState(TGT_REACHABLE);
          for (int i = 0; i < itsNumTargets; ++i)
            if (pItsTargets[i] == t) index = i;
          if (index < 0) continue;
        } else {
          if (idle > itsNumTargets) {
            ser.waitIdle(10000);
            idle = 0;
          }
          ++idle;
          visit = (visit + 1) % itsNumTargets;
          index = visit;
          t = pItsTargets[index];
          // Pinging is over: an enabled target none of whose addresses answered (or was ever
          // sent to) is not reachable.
          uint8_t st = t->getState();
          if (st == TGT_PINGED || st == TGT_NOT_PINGED) {
            cu_error_t* e =
                pkg_error(20, 40, "KVQTargetVector::doParallelOperation", __LINE__, __FILE__, nullptr, t->getName());
            if (e) {
              addError(t->getName(), e);
              cu_rel_error_1(e);
            }
            t->setState(TGT_ERROR);
          }
        }
        switch (t->getState()) {
          case TGT_REACHABLE: {
            if (unsigned(ser.numActive()) >= itsFanout) {
              if (pingDone) ser.waitIdle(10000);
              break;
            }
            size_t i = 0;
            while (i < slots.size() && slots[i] && slots[i]->getState() == ParThdInUse) ++i;
            if (i == slots.size()) break;
            if (!slots[i])
              slots[i] = std::make_unique<ParallelSessionThread>();
            else
              slots[i]->cleanup(*this);
            ParallelSessionThread* w = slots[i].get();
            t->setThreadIndex(int(i));
            w->setParms(t, &ser, pItsOpData, this);
            t->setState(TGT_WORKING);
            w->thdInUse();
            idle = 0;
            try {
              w->start(this);
            } catch (const std::exception&) {
              trace(DRD_INFO, "doParallelOperation got exception from thread start for %s, continue and retry later%s",
                    t->getName());
              t->setState(TGT_REACHABLE);
              w->thdFree();
            }
            break;
          }
          case TGT_DONE:
          case TGT_ERROR:
            if (t->getThreadIndex() >= 0) idle = 0;
            collect(slots, index, collected);
            break;
          default:
            break;
        }
      }
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The targets keep the states they reached; the caller reads each target's results.
  }
  if (ping) ping->stop();
  for (auto& w : slots) {
    if (!w) continue;
    if (w->getState() != ParThdFree) {
      w->join();
      w->getErrors().moveErrors(*this);
      w->getErrors().emptyList();
    }
    w.reset();
  }
  pItsOpData = nullptr;
}

}  // namespace domainrm
