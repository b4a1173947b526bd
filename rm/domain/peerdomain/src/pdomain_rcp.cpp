// The domain resource: its settings, the use-counted version-update object of the domain's
// shared tree and the configuration version, the node look-ups over the cached node-id map,
// the exit for a restart and the quorum state's templates.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_parallel.h"
#include "drm_prop.h"
#include "vn/cu_rsrc.h"
#include "vn/pd_nodeidmap.h"
#include "vn/pdomain_class.h"
#include "vn/root.h"
#include "vn/sxm.h"

namespace domainrm {

// Null until it is set elsewhere. The destructor puts it back to null when the object being
// destroyed is the domain the daemon serves.
PeerDomainRcp* pCurrentDomain = nullptr;

namespace {
// The map of the domain's tree, with names, read through the domain's version-update object.
NodeIdMapCache* nodeIdMapOf(PeerDomainRcp* d) {
  // The loader captures the bare domain pointer and takes its own use of the version-update
  // object, so a look-up works whether or not its caller holds one.
  return new NodeIdMapCache(*d, [d] {
    NodeIdMap* map = nullptr;
    vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
    try {
      PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 1);
    } catch (...) {
      // Without this the failed read would leave one use counted, and the tree mounted, until the
      // destructor's drain loop.
      d->releaseVerUpd();
      throw;
    }
    d->releaseVerUpd();
    return map;
  });
}

// 0 stands for "no class or no vuva yet".
uint64_t localNodeId(PeerDomainRccp* c) { return c && c->getVuva() ? c->getVuva()->getNodeId() : 0; }

// A null handle or a failed conversion gives an empty string, not an error.
std::string idOf(const vn_resource_handle_t* h) {
  char id[64] = {};
  return h && cu_rsrc_id_to_string_1(h, id, sizeof id) == 0 ? std::string(id) : std::string();
}
}  // namespace

// The nodes are counted in the domain's tree through a use of its version-update object taken
// for the count: the caller may hold none.
uint32_t remoteProp(Propagation* p) {
  const int min = internalCfg.propagationMinNodesRemoteProp;
  // A minimum of 0 switches remote propagation off before any node is counted.
  if (min == 0) return 0;
  try {
    // With a minimum of 8, a domain of 7 nodes gives 0 and one of 8 gives 1.
    return p->host().numNodesDefined() >= min ? 1 : 0;
  } catch (const std::exception&) {
    // Failing to count the nodes is no reason to fail the online request; it goes on as for a
    // small domain.
    return 0;
  }
}

// The id is derived from the handle here, and just the low byte of mixedVersions is kept: 0x102
// becomes 0x02. The propagation object is made in the body, once the other members listed are set,
// because it receives this.
PeerDomainRcp::PeerDomainRcp(const vn_resource_handle_t* h, const char* name, PeerDomainRccp* c, uint32_t tsPort,
                             uint32_t gsPort, uint32_t kvqPort, const char* activeVersion, uint32_t mixedVersions,
                             uint32_t quorumType, uint32_t variety)
    : RMRcp(h, c, variety),
      rccp_(c),
      name_(name ? name : ""),
      id_(idOf(h)),
      tsPort_(tsPort),
      gsPort_(gsPort),
      kvqPort_(kvqPort),
      activeVersion_(activeVersion ? activeVersion : ""),
      nodeIdMap_(nodeIdMapOf(this)),
      mixed_(mixedVersions & 0xff),
      quorumType_(quorumType) {
  propagation_ = new Propagation(this, localNodeId(c));
  startDefaultDomain(this);
}

// Takes the id as text instead of deriving it from the handle, and does not call
// startDefaultDomain. The ports and the quorum type are left to their declarations.
PeerDomainRcp::PeerDomainRcp(const vn_resource_handle_t* h, PeerDomainRccp* c, const char* name, const char* id,
                             const char* activeVersion)
    : RMRcp(h, c),
      rccp_(c),
      name_(name ? name : ""),
      id_(id ? id : ""),
      activeVersion_(activeVersion ? activeVersion : ""),
      nodeIdMap_(nodeIdMapOf(this)),
      propagation_(new Propagation(this, localNodeId(c))) {}

PeerDomainRcp::~PeerDomainRcp() {
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 232, "~PeerDomainRcp %s", name_.c_str());
  if (propagation_) {
    // Propagation holds a pointer to this domain, so it is stopped before it is deleted, and both
    // happen while the domain's other members still exist.
    propagation_->stopPropagation();
    delete propagation_;
    propagation_ = nullptr;
  }
  // The cache goes first because its loader takes uses of the version-update object. The loop
  // after it then gives back whatever uses are still counted; the last one deletes the object.
  delete nodeIdMap_;
  while (getVerUpdUseCount() != 0) releaseVerUpd();
  // The domain the daemon serves: the daemon goes back to the node-local tree. Any other
  // domain leaves the tree and pCurrentDomain alone.
  DomainRMVuva* cp = rccp_ ? rccp_->getVuva() : nullptr;
  // The served domain is recognised by its name matching the cluster name, not by comparing with
  // pCurrentDomain.
  if (cp && name_ == cp->getClusterName()) {
    try {
      serveNodeLocalTree(cp);
    } catch (const std::exception& e) {
      // An exception leaving a destructor would end the process, so the failure is traced and the
      // rest of the clean-up still runs.
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 621, "~PeerDomainRcp: back to IW: %s", e.what());
    }
    cp->unschedTimeoutOp();
    if (pTrace) pTrace->recordString(DRD_INFO, 1, 620, "~PeerDomainRcp: left domain %s", name_.c_str());
    pCurrentDomain = nullptr;
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 233, "~PeerDomainRcp done");
}

uint32_t PeerDomainRcp::getVORNActiveVersionNum() const { return cvtVersionToNumeric(activeVersion_.c_str()); }

// ---- Version-update object -------------------------------------------------------------------

vorn_rmf3v::RMVerUpd* PeerDomainRcp::obtainVerUpd() {
  // Held across creation, mount and count, so two threads can't both find vu_ null and each build
  // an object.
  vorn_rmf3v::lockRcp g(this);
  bool made = false;
  if (!vu_) {
    vorn_rmf3v::RMVerUpd* vu = nullptr;
    try {
      // Built in a local pointer: vu_ is set once the active version is in place, so a throw in
      // between leaves the domain without a half-prepared object.
      vu = new vorn_rmf3v::RMVerUpd(kDomainObjects, 7, rccp_->getVuva(), id_.c_str());
      if (testHooks.step) testHooks.step("RMVerUpd");
      vu->setVORNActiveVersion(getVORNActiveVersionNum());
    } catch (...) {
      delete vu;
      throw;
    }
    vu_ = vu;
    made = true;
  }
  try {
    // Mounted once per use, not once per object; releaseVerUpd does the matching unmount.
    vu_->getTree()->mountTree();
  } catch (...) {
    // An object nobody uses is not kept.
    if (made) {
      delete vu_;
      vu_ = nullptr;
    }
    throw;
  }
  // Counted after the mount has succeeded, so a caller that got an exception has nothing to
  // release. The returned pointer is good until that caller's releaseVerUpd.
  ++vuUses_;
  return vu_;
}

void PeerDomainRcp::releaseVerUpd() {
  vorn_rmf3v::lockRcp g(this);
  // A surplus release does nothing; decrementing the unsigned count from 0 would wrap it round.
  if (vuUses_ == 0) return;
  try {
    vu_->getTree()->unmountTree();
  } catch (const std::exception& e) {
    // A failed unmount is just logged: the use is over either way, and the count must still drop
    // or the object would never be deleted.
    debugf(1, "releaseVerUpd %s: %s", name_.c_str(), e.what());
  }
  // With two users the first release takes the count from 2 to 1 and keeps the object; the second
  // reaches 0 and deletes it, and the next obtainVerUpd builds a new one.
  if (--vuUses_ == 0) {
    delete vu_;
    vu_ = nullptr;
  }
}

uint32_t PeerDomainRcp::getVerUpdUseCount() {
  vorn_rmf3v::lockRcp g(this);
  return vuUses_;
}

uint64_t PeerDomainRcp::getConfigVersion() {
  // The use is held just for this read and is given back on both the normal and the throwing path.
  vorn_rmf3v::RMVerUpd* vu = obtainVerUpd();
  uint64_t v = 0;
  try {
    v = vu->getCommittedVersion();
  } catch (...) {
    releaseVerUpd();
    throw;
  }
  releaseVerUpd();
  return v;
}

void PeerDomainRcp::getConfigInfo(uint64_t* version, NetIfInfo** list) {
  *version = 0;
  *list = nullptr;
  // Version and list are read under one use of the object, so both come from the same tree. Both
  // outputs were cleared first, which lets the handler below free the list whatever step failed.
  vorn_rmf3v::RMVerUpd* vu = obtainVerUpd();
  try {
    *version = vu->getCommittedVersion();
    if (!pNetworkInterfaceRccp)
      throw vorn_rmf::RMOperError("PeerDomainRcp::getConfigInfo", __LINE__, __FILE__, "no interface class", ENOENT);
    pNetworkInterfaceRccp->getNetIfInfo(list, vu->getTree(), nullptr);
  } catch (...) {
    // After a throw the caller has no list to free. On success the list is the caller's to release
    // with freeNetIfInfo.
    NetworkInterfaceRccp::freeNetIfInfo(*list);
    *list = nullptr;
    releaseVerUpd();
    throw;
  }
  releaseVerUpd();
}

// ---- Node look-ups ---------------------------------------------------------------------------

std::optional<std::string> PeerDomainRcp::getNodeName(uint64_t nodeId) {
  // While the domain is online the node resources decide alone: an id they don't know gives no
  // name, without a second try in the cached map.
  if (opState_ == 1 && pPeerNodeRccp) {
    if (PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeId(nodeId)) return std::string(n->getNodeName());
    return std::nullopt;
  }
  return nodeIdMap_->lookupNodeName(nodeId);
}

int PeerDomainRcp::getNodeNumber(uint64_t nodeId, int searchAlso) {
  if (opState_ == 1 && pPeerNodeRccp) {
    PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeId(nodeId);
    const int number = n ? n->getNodeNumber() : -1;
    // Unlike getNodeName, a miss among the online node resources can go on to the cached map, if
    // searchAlso is non-zero. With 0 the caller gets -1.
    if (!searchAlso || number != -1) return number;
  }
  return nodeIdMap_->lookupNodeNumber(nodeId);
}

void PeerDomainRcp::invalidateNodeNameMap() { nodeIdMap_->invalidate(); }

int PeerDomainRcp::getCachedNodeNum() {
  // A negative result is not treated as cached, so a node whose number isn't known yet is looked
  // up again on the next call.
  if (nodeNum_ < 0) nodeNum_ = getNodeNumber(rccp_->getVuva()->getNodeId(), 1);
  return nodeNum_;
}

// ---- Bringing the domain online ---------------------------------------------------------------

cu_error_t* PeerDomainRcp::online(uint32_t criterion, uint32_t timeLimit, uint32_t fanout, int quorumType,
                                  bool* completed, StateChangeThread** reserve, bool* ran) {
  if (completed) *completed = false;
  if (ran) *ran = false;
  if (criterion > 2) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 24, 49, int(criterion));
  // Criteria 0, 1 and 2 become end criteria 1, 2 and 3. The last is the one that runs even when
  // the domain is already online, and it is refused while a propagation is active.
  const uint32_t endCrit = criterion + 1;
  Propagation* p = propagation_;
  if (endCrit == 3 && p->isActive()) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 13, 21);
  // A negative quorumType means the domain's own.
  const uint32_t qt = quorumType >= 0 ? uint32_t(quorumType) : quorumType_;
  // No limit given: quorum types 1 to 3 get 20, the others 120.
  if (timeLimit == 0) timeLimit = qt >= 1 && qt <= 3 ? 20 : 120;
  if (fanout != 0) {
    if (fanout < 16 || fanout > 2048) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 24, 123, 16, 2048);
    // Kept in the member, so it also serves later requests that name no fanout; 0 leaves the
    // present value.
    fanout_ = int(fanout);
  }
  if (opState_ == 1 && endCrit != 3) return nullptr;
  // ran stays false on this return, which is how the caller learns that no propagation was started
  // for it.
  if (p->updatePropagationParms(endCrit, timeLimit)) return nullptr;
  // Reserved before the propagation starts, so a state change already under way refuses the
  // request before any work is done.
  if (reserve && !(*reserve = rccp_->setStateChange())) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 13, 21);
  if (ran) *ran = true;
  p->startPropagation(endCrit, timeLimit, 0, remoteProp(p), 1, qt);
  p->waitCompletion();
  const uint32_t nerr = p->getNumErrors();
  if (completed) *completed = p->isPropagationComplete() != 0;
  if (!p->isPropagationComplete() || nerr != 0) {
    // Three outcomes: incomplete with errors gives 20 and message 46, incomplete without errors 20
    // and 131, complete with errors 0 and 47.
    cu_error_t* head = pkg_error(!p->isPropagationComplete() ? 20 : 0,
                                 !p->isPropagationComplete() ? (nerr ? 46 : 131) : 47, "PeerDomainRcp::online",
                                 __LINE__, __FILE__, nullptr);
    // The composite may come back null; head then stands alone. Otherwise head is released and
    // replaced, leaving one error to pass on.
    cu_error_t* all = nerr ? p->getCompositeError(head, head->cu_error_id) : nullptr;
    if (all) {
      cu_rel_error_1(head);
      head = all;
    }
    if (!p->isPropagationComplete()) {
      vorn_base::CErrorException x("PeerDomainRcp::online", __LINE__, __FILE__, head);
      cu_rel_error_1(head);
      throw x;
    }
    // The caller must release it.
    return head;  // complete, with errors: a warning for the caller
  }
  return nullptr;
}

// Options by position: criterion, time limit, quorum type, fanout. Failures are gathered in one
// list, and the response is sent at the end, after the version-update use has been given back.
void PeerDomainRcp::online(vorn_rmf3v::RMSimpleResponse* rsp, const uint64_t*, uint32_t,
                           const vn_structured_data_t* opts) {
  auto isU32 = [&](uint32_t i) { return opts && i < opts->element_count && opts->elements[i].data_type == VN_UINT32; };
  auto u32 = [&](uint32_t i) { return opts->elements[i].value.val_uint32; };
  vorn_rmf::RMErrorList errors;
  StateChangeThread* reserved = nullptr;
  bool held = false;
  try {
    uint32_t criterion = 0, limit = 0, fanout = 0;
    int qt = -1;
    // Both must be present and of the right type; otherwise both stay 0, and a limit of 0 picks
    // the default by quorum type.
    if (opts && opts->element_count >= 2 && isU32(0) && isU32(1)) {
      criterion = u32(0);
      limit = u32(1);
    }
    if (opts && opts->element_count >= 3 && isU32(2) && u32(2) != quorumType_) {
      // Only Normal and Quick trade places; a Normal asked of another type keeps the domain's.
      const uint32_t want = u32(2);
      // Domain type 0 asked for 1 gives qt 1. Domain type 2 asked for 0 leaves qt at -1, so its
      // own type applies; asked for 1 it is refused.
      if (want <= 1 && quorumType_ <= 1)
        qt = int(want);
      else if (want != 0)
        DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 24, 116);
    }
    if (opts && opts->element_count >= 4) {
      if (!isU32(3)) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 24, 123, 16, 2048);
      fanout = u32(3);
    }
    if (criterion > 2) DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 24, 49, int(criterion));
    if (PeerDomainRcp* other = rccp_->findOnlineRcp(); other && other != this)
      DRDException("PeerDomainRcp::online", __LINE__, __FILE__, 13, 20, other->getName());
    const uint32_t startType = qt >= 0 ? uint32_t(qt) : quorumType_;
    const bool override = startType == 2 || startType == 3;
    // Held until just before the response, so vu_ can be used directly below and the tree stays
    // mounted during the propagation.
    obtainVerUpd();
    held = true;
    if (fanout == 0) {
      vn_value_t v{};
      try {
        PeerNodeRccp::getFanoutAttrVal(vu_->getTree(), &v);
      } catch (const std::exception& e) {
        debugf(1, "online %s: Fanout: %s", name_.c_str(), e.what());
      }
      // An unreadable or zero attribute gives 32. The local fanout stays 0, which makes
      // sendStartNode take the member.
      fanout_ = v.val_uint32 ? int(v.val_uint32) : 32;
    }
    bool completed = true, ran = false;
    if (opState_ != 1 || criterion == 2) {
      // A daemon build's hook stands in for the thread: nothing to reserve for it. A failed
      // propagation throws: the outer handler releases the reservation.
      cu_error_t* warn =
          online(criterion, limit, fanout, qt, &completed, onlineNodeHook.load() ? nullptr : &reserved, &ran);
      if (warn) {
        errors.addError(warn);
        cu_rel_error_1(warn);
      }
      getPropagation()->freePropagTable();
      // A running propagation took the new limits: nothing more of this request.
      if (!ran && opState_ != 1) completed = false;
    }
    if (!completed) {
      if (reserved) rccp_->clearStateChange();
      reserved = nullptr;
    } else {
      try {
        // The older rigs' hook brings each node online by its own start; their nodes take no
        // StartNode.
        if (!onlineNodeHook.load()) sendStartNode(override && criterion == 0, fanout, errors);
      } catch (const std::exception& e) {
        // A StartNode failure is reported but does not stop this node from going online below.
        cu_error_t* x = vorn_rmf::RMMapExceptionToError(e);
        cu_error_t* head = pkg_error(13, 48, "PeerDomainRcp::online", __LINE__, __FILE__, nullptr);
        errors.addError(head);
        if (x) errors.addError(x);
        cu_rel_error_1(head);
        if (x) cu_rel_error_1(x);
      }
      if (reserved || (ran && onlineNodeHook.load())) {
        StateChangeThread* t = reserved;
        // Cleared before the hand-over, so that an exception from onlineNode doesn't make the
        // outer handler clear the reservation as well.
        reserved = nullptr;
        // The domain may have come online in the meantime; the reservation is then simply dropped.
        if (opState_ == 1) {
          if (t) rccp_->clearStateChange();
        } else {
          onlineNode(t);
        }
      }
    }
  } catch (const std::exception& e) {
    if (cu_error_t* err = vorn_rmf::RMMapExceptionToError(e)) {
      errors.addError(err);
      cu_rel_error_1(err);
    }
    if (reserved) rccp_->clearStateChange();
  }
  invalidateNodeNameMap();
  // held is set after obtainVerUpd returns, so a request that failed earlier doesn't give back
  // another user's use.
  if (held) releaseVerUpd();
  const uint32_t n = errors.getNumErrors();
  if (n <= 1) {
    rsp->respond(n ? errors.getError(0) : nullptr);
    return;
  }
  // The first message heads the others.
  vorn_rmf::RMErrorList rest;
  // With three errors, error 0 is the head and errors 1 and 2 go into the composite.
  for (uint32_t i = 1; i < n; ++i) rest.addError(errors.getError(i));
  cu_error_t* all = rest.getCompositeError(errors.getError(0), errors.getError(0)->cu_error_id);
  rsp->respond(all ? all : errors.getError(0));
  if (all) cu_rel_error_1(all);
}

// StartNode to every other node of the domain (only those whose node resource is not online
// while the domain is); the targets' errors follow 2632-048.
void PeerDomainRcp::sendStartNode(bool quorumMarker, uint32_t fanout, vorn_rmf::RMErrorList& errors) {
  // The version and the interfaces from the same tree, read here: an offline node has no
  // interface class, yet sends StartNode.
  uint64_t version = 0;
  NetIfInfo* list = nullptr;
  {
    // The lock covers just the two reads; it is gone before the parallel operation, which works
    // from the copied version and list.
    VULck<vorn_rmf3v::RMVerUpdRdLock> g(this);
    version = g.verUpd()->getCommittedVersion();
    NetworkInterfaceRccp::getNetIfInfo(&list, g.verUpd()->getTree(), nullptr);
  }
  struct Free {
    NetIfInfo* l;
    // Frees the list on the early return and on exceptions as well as at the end.
    ~Free() { NetworkInterfaceRccp::freeNetIfInfo(l); }
  } freeList{list};
  // The marker replaces the version: 0x8000000000000001 when the quorum state is 0, otherwise
  // 0x8000000000000002.
  if (quorumMarker) version = (0x80000000ull << 32) | (opQuorumState_ == 0 ? 1u : 2u);
  const uint64_t self = localNodeId(rccp_);
  std::vector<std::string> mine;
  // At most 11 of this node's own addresses are sent along.
  for (NetIfInfo* f = list; f && mine.size() < 11; f = f->pNext)
    if (f->nodeId == self && !f->pIpAddr.empty()) mine.push_back(f->pIpAddr);
  KVQTargetVector targets;
  for (NetIfInfo* f = list; f; f = f->pNext) {
    if (f->nodeId == self || (f->heartbeatActive & 0x10000000u) || f->pIpAddr.empty()) continue;
    // One target per node: for a node with two interfaces the first creates the target, and the
    // second just adds its address.
    KVQTargetInfo* t = targets.getTargetByNodeId(f->nodeId);
    if (!t) {
      if (opState_ == 1 && pPeerNodeRccp)
        if (PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeId(f->nodeId); n && n->getOpState() == 1) continue;
      const std::optional<std::string> nodeName = getNodeName(f->nodeId);
      if (!nodeName) {
        if (pTrace) pTrace->recordString(DRD_INFO, 1, 264, "online: node 0x%llx has no name", (unsigned long long)f->nodeId);
        continue;
      }
      t = new StartNodeOp(nodeName->c_str(), f->nodeId, nullptr, 0, this, 0, nullptr);
      targets.addTarget(t);
    }
    // A colon is found in IPv6 addresses and not in IPv4 ones; it selects flag 2.
    t->addIpAddr(f->pIpAddr.c_str(), f->pIpAddr.find(':') != std::string::npos ? 2 : 0);
  }
  if (targets.getNumTargets() == 0) return;
  // Five fixed elements, then the addresses. Element 4 carries their number: two addresses make
  // seven elements.
  std::vector<vn_structured_data_element_t> el(5 + mine.size());
  el[0].data_type = VN_CHAR_PTR;
  el[0].value.ptr_char = const_cast<char*>(name_.c_str());
  el[1].data_type = VN_RSRC_HANDLE_PTR;
  el[1].value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
  el[2].data_type = VN_UINT64;
  el[2].value.val_uint64 = version;
  el[3].data_type = VN_UINT32;
  el[3].value.val_uint32 = 0;
  el[4].data_type = VN_UINT32;
  el[4].value.val_uint32 = uint32_t(mine.size());
  for (size_t k = 0; k < mine.size(); ++k) {
    el[5 + k].data_type = VN_CHAR_PTR;
    // The elements point into name_ and mine, so neither may change before doParallelOperation
    // returns.
    el[5 + k].value.ptr_char = mine[k].data();
  }
  // Header and elements must lie in one contiguous block, as the elements array follows the count
  // inside the structure.
  std::vector<uint8_t> block(sizeof(vn_structured_data_t) + el.size() * sizeof(vn_structured_data_element_t));
  static_assert(alignof(vn_structured_data_t) <= alignof(std::max_align_t));
  auto* req = reinterpret_cast<vn_structured_data_t*>(block.data());
  req->element_count = uint32_t(el.size());
  std::memcpy(req->elements, el.data(), el.size() * sizeof(vn_structured_data_element_t));
  targets.setFanout(fanout ? fanout : unsigned(fanout_));
  targets.doParallelOperation(req, "StartNodeOp");
  if (targets.getNumErrors() != 0) {
    cu_error_t* head = pkg_error(13, 48, "PeerDomainRcp::online", __LINE__, __FILE__, nullptr);
    errors.addError(head);
    cu_rel_error_1(head);
    targets.moveErrors(errors);
  }
}

void PeerDomainRcp::OnlineFromPropag() {
  char* def = rccp_->readDomainFile(defdomainfile);
  // This node follows a propagation when the default domain is the IW domain or this very domain;
  // a missing file or another domain's id leaves it as it is.
  const bool ours = def && (std::strcmp(def, rccp_->getIWDomainId()) == 0 || id_ == def);
  std::free(def);
  if (ours) onlineNode(nullptr);
}

// ---- Ends and states -------------------------------------------------------------------------

void PeerDomainRcp::exitAndRestart(int code, int tmpl, int errType, const char* file, int line, const char* version,
                                   const void* detail, int detailLen, int stopGS) {
  (void)errType;
  unlink(vn::root_path("/var/vn/cfg/DomainRM-online.autostart").c_str());
  if (stopGS) {
    char reply[SXM_REPLY_LEN];
    short len = sizeof reply;
    do_sxmstop(nullptr, "vngpvsglsm", 0, SXM_STOP_NORMAL, &len, reply, 0);
    // The length is passed by address and may have been changed by the first call, so it is set to
    // the full buffer again.
    len = sizeof reply;
    do_sxmstop(nullptr, "vngpvs", 0, SXM_STOP_NORMAL, &len, reply, 0);
  }
  // A template of -1 means exit without a log entry.
  if (tmpl != -1) log_error(tmpl, file, line, version, LOG_KIND_ERROR, detail, detailLen, nullptr);
  // _exit runs no exit handlers and flushes no stdio buffers, so buffered output would be lost
  // without this.
  fflush(nullptr);
  _exit(code);
}

void PeerDomainRcp::onlineFailedBailOut() { bailOutAfterFailedOnline(); }

void PeerDomainRcp::setOpQuorumState(int state) {
  // Repeating the present state logs nothing; an entry marks a change.
  if (state == opQuorumState_) return;
  opQuorumState_ = state;
  // 0 is logged as having quorum, 1 as pending, and any other value as no quorum.
  const int tmpl = state == 0 ? DOMAINRM_HASQUORUM_ST : state == 1 ? DOMAINRM_PENDINGQUORUM_ER : DOMAINRM_NOQUORUM_ER;
  log_error(tmpl, __FILE__, __LINE__, "1.1", state == 0 ? LOG_KIND_STATUS : LOG_KIND_ERROR, nullptr, 0, nullptr);
}

void PeerDomainRcp::setMixedVersions(uint32_t f) { mixed_ = f; }

}  // namespace domainrm
