// Class action "StartNode", the serving side: whether this node can join the domain the sender
// brings online, its configuration brought up to the sender's, the shared key taken over (or a
// selection begun), the answer, and then the node's online sequence on this thread.
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_parallel.h"
#include "drm_prop.h"
#include "vn/pd_actions.h"
#include "vn/rmf_errors.h"

namespace domainrm {

std::function<void(KVQTargetVector&)> startNodeSyncVectorHook;
StartNodeKeyCalls startNodeKeyCalls;

namespace {

constexpr const char* kFn = "PeerDomainRccp::startNodeAction";

// The result record: result code, this node's id.
void sendResult(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, uint32_t code, uint64_t nodeId) {
  struct {
    uint32_t count = 2, reserved = 0;
    vn_structured_data_element_t el[2]{};
  } rec;
  static_assert(offsetof(decltype(rec), el) == offsetof(vn_structured_data_t, elements), "record layout");
  rec.el[0].data_type = VN_UINT32;
  rec.el[0].value.val_uint64 = 0;
  rec.el[0].value.val_uint32 = code;
  rec.el[1].data_type = VN_UINT64;
  rec.el[1].value.val_uint64 = nodeId;
  rsp->actionResponse(actionId, reinterpret_cast<const vn_structured_data_t*>(&rec));
}

// The sender's configuration fetched and committed: one target named by the address at the
// start index, the sender's addresses from there on, wrapping around.
void syncWithSender(PeerDomainRcp* d, const StartNodeRequest& req, vorn_rmf3v::RMActionResponse* rsp) {
  const uint32_t n = uint32_t(req.addrs.size());
  const bool fetchAll = req.version == kStartNodeForceResync;
  KVQTargetVector v;
  auto* op = new UpdateConfigOp(req.addrs[req.startIndex], 0, d, fetchAll ? 1 : 0);
  v.addTarget(op);
  for (uint32_t i = 0; i < n; ++i) op->addIpAddr(req.addrs[(req.startIndex + i) % n], IPADDR_ORDINARY);
  v.setFanout(unsigned(d->getFanout() > 0 ? d->getFanout() : 1));
  if (startNodeSyncVectorHook) startNodeSyncVectorHook(v);
  v.doParallelOperation(nullptr, "UpdateConfigOp");
  if (op->getResult() == UPDCFG_COMMITTED) return;
  if (v.getNumErrors() > 0) {
    // The requester sees 2632-027 only; what each target met goes to the trace.
    const char* locale = nullptr;
    rsp->getClientLocale(0, 5, &locale);
    cu_error_t* header = pkg_error(13, 27, kFn, __LINE__, __FILE__, nullptr, d->getName());
    cu_error_t* all = v.getCompositeError(header, 13, 0, locale);
    char* text = nullptr;
    if (all && cu_get_errmsg_1(all, &text) == 0 && text) {
      if (pTrace)
        pTrace->recordString(DRD_ERRORS, 1, 0x1601, "startNodeAction %s: configuration fetch failed: %s", d->getName(),
                             text);
      cu_rel_errmsg_1(text);
    }
    if (all) cu_rel_error_1(all);
    cu_rel_error_1(header);
  }
  DRDException(kFn, __LINE__, __FILE__, 20, 27, d->getName());
}

void takeOverKey(PeerDomainRcp* d, const StartNodeRequest& req) {
  if (!startNodeKeyCalls.takeOver) notBuilt("verifyAndDecryptCSSK");
  startNodeKeyCalls.takeOver(d, req);
}

// A keyed domain whose request carried no key, on a node that holds none: a selection.
void selectKeyIfNone(PeerDomainRcp* d) {
  const uint32_t type = startNodeKeyCalls.cachedType ? startNodeKeyCalls.cachedType(d) : d->getCachedCSSKType();
  const PeerDomainRcp::CSSKVer* ver = d->getCSSKVer();
  if (type == 0 || ver->nodenum != 0 || ver->iterator != 0) return;
  Propagation* p = d->getPropagation();
  if (p) {
    std::lock_guard<std::recursive_mutex> g(p->mutex());
    if (!p->getPropagTable()) p->initPropagTable(uint32_t(std::time(nullptr)));
  }
  if (startNodeKeyCalls.select)
    startNodeKeyCalls.select(d, p);
  else
    d->selectCSSK(p);
}

}  // namespace

void PeerDomainRccp::startNodeAction(uint32_t actionId, const vn_structured_data_t* in,
                                     vorn_rmf3v::RMActionResponse* rsp) {
  StartNodeRequest req;
  if (!readStartNodeRequest(in, req)) {
    cu_error_t* e = pkg_error(4, 22, kFn, __LINE__, __FILE__, nullptr);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    rsp->complete();
    return;
  }
  auto* d = dynamic_cast<PeerDomainRcp*>(findRcpByHandle(req.rh));
  uint32_t result = STARTNODE_ONLINE_STARTED;
  StateChangeThread* thread = nullptr;
  bool claimed = false;
  cu_error_t* err = nullptr;
  try {
    if (!d) {
      result = STARTNODE_NOT_DEFINED;
    } else if (!(thread = setStateChange())) {
      result = STARTNODE_IN_PROGRESS;
    } else {
      claimed = true;
      if (PeerDomainRcp* online = findOnlineRcp()) {
        result = online == d ? STARTNODE_ALREADY_ONLINE : STARTNODE_OTHER_DOMAIN;
        claimed = false;
        clearStateChange();
      }
    }
    if (result == STARTNODE_ONLINE_STARTED) {
      const uint64_t local = d->getConfigVersion();
      if (pTrace)
        pTrace->recordString(DRD_INFO, 1, 0x1600, "startNodeAction %s: sender's version 0x%llx, ours 0x%llx, from %s",
                             d->getName(), (unsigned long long)req.version, (unsigned long long)local,
                             req.addrs[req.startIndex]);
      if (req.version != kStartNodeNoFetch && req.version != local) syncWithSender(d, req, rsp);
      if (req.hasKey)
        takeOverKey(d, req);
      else
        selectKeyIfNone(d);
    }
  } catch (const std::exception& e) {
    err = vorn_rmf::RMMapExceptionToError(e);
  } catch (...) {
    err = vorn_rmf::RMMapUnknownExceptionToError();
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 0x1600, "startNodeAction: result %u%s", result, err ? ", error" : "");
  if (err) {
    if (claimed) clearStateChange();
    claimed = false;
    rsp->sendError(actionId, err);
    cu_rel_error_1(err);
  } else {
    sendResult(rsp, actionId, result, cp_ ? cp_->getNodeId() : 0);
  }
  rsp->complete();
  if (!claimed) return;
  try {
    d->onlineNode(thread);
  } catch (const std::exception& e) {
    // The sequence reports its own failures; one that cannot begin has released the state
    // change already (releasing it here could free another request's).
    if (pTrace)
      pTrace->recordString(DRD_ERRORS, 1, 0x1601, "startNodeAction %s: online sequence: %s", d->getName(), e.what());
  }
}

}  // namespace domainrm
