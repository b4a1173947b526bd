// One "PropagateConfig" exchange with another node's kvqd, and the callback that merges its
// answer into the propagation table.
#include <cxxabi.h>

#include <cinttypes>
#include <cstring>

#include "domainrm.h"
#include "drm_prop.h"

namespace domainrm {

namespace {
void copyAddr(char (&to)[kPropMaxAddrLen + 1], const char* from) {
  std::strncpy(to, from, kPropMaxAddrLen);
  to[kPropMaxAddrLen] = 0;
}
}  // namespace

RemotePropagationThread::RemotePropagationThread() : CRunnable(65536, 0, 1, 1) {}

RemotePropagationThread::~RemotePropagationThread() { stopThread(); }

int RemotePropagationThread::setParms(Propagation* p, PropagTableEntry* e) {
  pItsPropag = p;
  pItsEntry = e;
  {
    std::lock_guard<std::mutex> g(itsMutex);
    itsFlags = 0;
  }
  PropagTableEntry* own = p->getItsEntry();
  const char* o = own ? own->addrAt(0) : nullptr;
  copyAddr(originAddr, o ? o : "<unspecified>");
  const char* t = e->addrAt(e->ipIndex);
  if (!t) return 1;
  copyAddr(targetAddr, t);
  return 0;
}

void RemotePropagationThread::setCancel() {
  std::lock_guard<std::mutex> g(itsMutex);
  itsFlags |= 1;
  if (pItsSession) pItsSession->endSession();
}

int RemotePropagationThread::run(void*) {
  Propagation* p = pItsPropag;
  PropagTableEntry* e = pItsEntry;
  PropagationHost& h = p->host();
  auto cancelled = [&] {
    std::lock_guard<std::mutex> g(itsMutex);
    return (itsFlags & 1) != 0;
  };
  if (cancelled()) return 0;
  const uint32_t qt = p->getStartQuorumType();
  const bool normal = qt == 0;
  auto addErr = [&](const cu_error_t* err) {
    if (!cancelled() && normal) p->addError(h.name(), e->nodeId, err);
  };
  uint32_t opts = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION;
  // Without IP authentication only where this node's security configuration allows a session
  // without it; then the session asks for mechanism "none" alone.
  auto fallBack = [&](const char* why) {
    if (!(opts & VQ_SESSION_OPTS_IP_AUTHENTICATION) || !h.unauthAllowed()) return false;
    opts = (opts & ~uint32_t(VQ_SESSION_OPTS_IP_AUTHENTICATION)) | VQ_SESSION_OPTS_MECH_NONE;
    if (pTrace)
      pTrace->recordString(DRD_ERRORS, 1, 0x1520, "PropagateConfig to %s: IP authentication failed (%s): again without",
                           targetAddr, why);
    return true;
  };
  int tries = 10;
  std::unique_ptr<PropSession> s;
  std::unique_ptr<RMACInvokeClassActionRequestV1> req;
  std::unique_ptr<PropagateInfo> cb;
  // The session leaves the cancel's reach before it goes.
  auto close = [&] {
    {
      std::lock_guard<std::mutex> g(itsMutex);
      pItsSession = nullptr;
    }
    cb.reset();
    req.reset();
    s.reset();
  };
  try {
    for (;;) {
      if (pTrace) pTrace->recordString(DRD_INFO, 1, 0x1521, "PropagateConfig: session to %s options 0x%x", targetAddr, opts);
      try {
        s = h.openSession(targetAddr, opts);
      } catch (const RMACOperErrorV1& x) {
        int rc = 0;
        if (!sessionStartFailure(x, rc)) throw;
        if (rc == VQ_ENOSESSION && --tries > 0) {
          h.sleepUsecs(20000);
          continue;
        }
        if ((rc == VQ_EAUTHFAIL || rc == VQ_ESECMETHOD) && fallBack(rc == VQ_EAUTHFAIL ? "39" : "51")) continue;
        if (rc == VQ_EPROTO && pTrace)
          pTrace->recordString(DRD_ERRORS, 1, 0x1522, "PropagateConfig: session to %s: 52", targetAddr);
        if (rc == VQ_ENOSESSION) {
          e->retryTime = h.nowUsecs() + 500000;
          e->state = PROP_RETRY;
          return 0;
        }
        throw;
      }
      {
        std::lock_guard<std::mutex> g(itsMutex);
        pItsSession = s.get();
        if (itsFlags & 1) s->endSession();
      }
      req = std::make_unique<RMACInvokeClassActionRequestV1>(
          "ZRQ.PeerDomain", "PropagateConfig", nullptr, 0, 10, VN_UINT32, 1u, VN_CHAR_PTR, h.name(), VN_UINT32,
          p->getStartTime(), VN_UINT64, (unsigned long long)p->getLatestVersion(), VN_UINT32, p->getOperation(),
          VN_UINT32, p->shouldPropagate(), VN_UINT32, p->getTimeLimit(), VN_UINT32, p->getEndCriteria(), VN_UINT32,
          p->getStartQuorumType(), VN_CHAR_PTR, originAddr);
      cb = std::make_unique<PropagateInfo>(p, e, targetAddr, opts);
      cb->setRequest(req.get());
      s->submitRequest(req.get(), cb.get());
      bool again = false;
      if (req->isFailed()) {
        const int en = req->getErrorNumber();
        if (en == 3 || en == 4 || en == 10 || en == 11 || en == 19) {
          e->state = PROP_RETRY;
        } else if (en == int(kIpAuthFailedError) && fallBack("0x40010")) {
          again = true;
        } else {
          if (en == 52 && pTrace) pTrace->recordString(DRD_ERRORS, 1, 0x1523, "PropagateConfig to %s: 52", targetAddr);
          if (const cu_error_t* re = req->getError()) addErr(re);
          e->state = PROP_EXCHANGED;
        }
      } else if (cb->ip_auth_failed && fallBack("0x40010")) {
        again = true;
      } else if (cb->ip_auth_failed) {
        // Not allowed without IP authentication here: that node's error.
        cu_error_t* err = pkg_error(15, 24, "RemotePropagationThread::run", __LINE__, __FILE__, nullptr, targetAddr,
                                    "IP authentication failed");
        addErr(err);
        cu_rel_error_1(err);
        e->state = PROP_EXCHANGED;
      }
      close();
      if (!again || tries <= 0 || cancelled()) break;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (cu_error_t* err = currentExceptionRecord()) {
      addErr(err);
      cu_rel_error_1(err);
    }
    e->state = PROP_EXCHANGED;
    close();
  }
  if (e->state == PROP_EXCHANGING) e->state = PROP_EXCHANGED;
  return 0;
}

// ---- The answer ------------------------------------------------------------------------------

PropagateInfo::PropagateInfo(Propagation* p, PropagTableEntry* e, const char* addr, uint32_t opts)
    : options(opts), pItsPropag(p), pItsEntry(e), targetAddr(addr) {}

int PropagateInfo::handleCallback(RMACResponseBaseV1* base) {
  auto* rsp = dynamic_cast<RMACClassActionResponseV1*>(base);
  Propagation* p = pItsPropag;
  PropagationHost& h = p->host();
  auto badFormat = [&] {
    cu_error_t* err = pkg_error(15, 25, "PropagateInfo::handleCallback", __LINE__, __FILE__, nullptr, targetAddr);
    p->addError(h.name(), pItsEntry->nodeId, err);
    cu_rel_error_1(err);
  };
  if (!rsp) {
    badFormat();
    pItsEntry->state = PROP_EXCHANGED;
    return 0;
  }
  uint32_t errNum = 0, n = 0;
  const cu_error_t* err = nullptr;
  const char* cls = nullptr;
  const char* node = nullptr;
  vn_structured_data_t** sds = nullptr;
  rsp->getClassAction(&errNum, &err, &cls, &sds, &n, &node);
  if (pTrace)
    pTrace->recordString(DRD_INFO, 1, 0x1530, "PropagateConfig answer from %s: error 0x%x", targetAddr, errNum);
  if (errNum == 0) {
    std::unique_lock<std::recursive_mutex> g(p->mutex(), std::defer_lock);
    try {
      int updateAddrs = 0;
      const bool v25 = atLeast2500(h);
      for (uint32_t i = 0; i < n && sds; ++i) {
        const vn_structured_data_t* sd = sds[i];
        if (!sd || sd->element_count < 1 || sd->elements[0].data_type != VN_UINT32) continue;
        const vn_structured_data_element_t* el = sd->elements;
        const uint32_t code = el[0].value.val_uint32;
        if (code != 1 && code != 2) continue;
        if (!g.owns_lock()) g.lock();
        if (code == 1) {
          if (sd->element_count < 3 || el[1].data_type != VN_UINT64 || el[2].data_type != VN_UINT64) {
            badFormat();
            continue;
          }
          const uint64_t v = el[2].value.val_uint64;
          if (v > p->getLatestVersion() && p->getEndCriteria() != 3) {
            p->setLatestVersion(v);
            updateAddrs = 1;
            p->resetPropagTable();
            if (v25 && sd->element_count > 3 && el[3].data_type == VN_UINT32)
              p->setNumQuorumNodes(el[3].value.val_uint32);
          } else {
            updateAddrs = 0;
          }
          continue;
        }
        // A node report: count, types and address lengths checked before anything is taken.
        bool ok = sd->element_count >= 5 && el[1].data_type == VN_UINT64 && el[2].data_type == VN_UINT64 &&
                  el[3].data_type == VN_UINT32 && el[4].data_type == VN_UINT32 &&
                  el[4].value.val_uint32 <= kPropMaxAddrs && sd->element_count == el[4].value.val_uint32 + 5;
        for (uint32_t k = 5; ok && k < sd->element_count; ++k)
          ok = el[k].data_type == VN_CHAR_PTR && el[k].value.ptr_char && el[k].value.ptr_char[0] &&
               std::strlen(el[k].value.ptr_char) <= kPropMaxAddrLen;
        if (!ok) {
          badFormat();
          continue;
        }
        p->updateNodeConfig(el[1].value.val_uint64, el[2].value.val_uint64, el[3].value.val_uint32, updateAddrs,
                            el[4].value.val_uint32, el + 5);
      }
      if (g.owns_lock()) g.unlock();
    } catch (const std::exception& x) {
      if (g.owns_lock()) g.unlock();
      cu_error_t* e = vorn_rmf::RMMapExceptionToError(x);
      p->addError(h.name(), pItsEntry->nodeId, e);
      cu_rel_error_1(e);
    }
    pItsEntry->state = PROP_EXCHANGED;
  } else if (errNum == 0x4000A) {
    pItsEntry->state = PROP_RETRY;
  } else if (errNum == 6) {
    {
      std::lock_guard<std::recursive_mutex> g(p->mutex());
      pItsEntry->configVersion = kPropEmptyVersion;
    }
    pItsEntry->state = PROP_EXCHANGED;
  } else if (errNum == kIpAuthFailedError && (options & VQ_SESSION_OPTS_IP_AUTHENTICATION)) {
    ip_auth_failed = 1;
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 0x1531, "PropagateConfig to %s: IP authentication failed", targetAddr);
  } else {
    char* msg = nullptr;
    if (err) cu_get_errmsg_1(err, &msg);
    cu_error_t* e =
        pkg_error(15, 24, "PropagateInfo::handleCallback", __LINE__, __FILE__, nullptr, targetAddr, msg ? msg : "");
    if (msg) cu_rel_errmsg_1(msg);
    p->addError(h.name(), pItsEntry->nodeId, e);
    cu_rel_error_1(e);
    pItsEntry->state = PROP_EXCHANGED;
  }
  return 0;
}

}  // namespace domainrm
