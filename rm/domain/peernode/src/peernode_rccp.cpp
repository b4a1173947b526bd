// The class control point of ZRQ.PeerNode: its tables, the node resources loaded from them, the
// cached class attributes, enumeration and validation; the node resource's state from the
// provider's node-state bits.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "domainrm.h"
#include "vn/drm_nodestate.h"
#include "vn/peernode.h"

namespace domainrm {

namespace {

constexpr const char* kSource = "PeerNode";

const vorn_rmf::RMClassDef* classDef() { return static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[2].data); }

// One row's values; pointer values are freed with the row.
struct Values {
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  explicit Values(size_t n) : types(n, VN_UNKNOWN), vals(n, vn_value_t{}) {}
  Values(const Values&) = delete;
  ~Values() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
  }
  uint32_t u32(size_t i, uint32_t dflt) const { return types[i] == VN_UINT32 ? vals[i].val_uint32 : dflt; }
  const char* str(size_t i) const { return types[i] == VN_CHAR_PTR ? vals[i].ptr_char : nullptr; }
  const vn_array_t* array(size_t i, vn_data_type_t t) const {
    const vn_array_t* a = types[i] == t ? vals[i].ptr_array : nullptr;
    return a && a->element_count ? a : nullptr;
  }
};

}  // namespace

bool storedVersionWantsNodeFile(const char* stored, const char* installed) {
  if (!stored || !installed || std::strcmp(stored, installed) == 0) return false;
  return cvtVersionToNumeric(stored) <= 0x020300ffu && cvtVersionToNumeric(installed) > 0x020300ffu;
}

vorn_rmf::RMBaseTable* PeerNodeRccp::makeClassTable(vorn_rmf::RMTree* tree) {
  const vorn_rmf::RMClassDef* d = classDef();
  return new vorn_rmf::RMCreateClassTable(tree, "/ZRQ/PeerNode/Class", d->pPersClassAttrs, d->persClassAttrCount,
                                          "Variety");
}

vorn_rmf::RMBaseTable* PeerNodeRccp::makeResourceTable(vorn_rmf::RMTree* tree) {
  const vorn_rmf::RMClassDef* d = classDef();
  return new vorn_rmf::RMCreateResourceTable(tree, "/ZRQ/PeerNode/Resources", d->pPersResAttrs, d->persResAttrCount,
                                             "ResourceHandle", nullptr, 0);
}

PeerNodeRccp::PeerNodeRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                           vorn_rmf3v::RMVerUpd* vu)
    : DomainClassRccp(className, t, cp, vu) {
  pPeerNodeRccp = this;
  if (pCurrentDomain) {
    try {
      load();
    } catch (const std::exception&) {
      setVerUpd(nullptr);
      unload();
      // The subscriptions that rely on the node class are switched off with it.
      if (pVuva) {
        try {
          if (DomainRMSubscriber* h = pVuva->getHostMembershipSubscriber()) h->disableSubscribe();
        } catch (const std::exception&) {
        }
        try {
          if (QuorumSubscriber* q = pVuva->getQuorumSubscriber()) q->disableSubscribe();
        } catch (const std::exception&) {
        }
      }
      pPeerNodeRccp = nullptr;
      throw;
    }
  }
  if (vu) setVerUpd(vu);
}

void PeerNodeRccp::load() {
  itsQuorumType = pCurrentDomain->getQuorumType();
  // The domain's tables are those of its version-update object's tree when one was given.
  vorn_rmf::RMTree* tree = domainVerUpd() ? domainVerUpd()->getTree() : getVuva()->getTree();
  tree->mountTree();
  struct Unmount {
    vorn_rmf::RMTree* t;
    ~Unmount() { t->unmountTree(); }
  } unmount{tree};
  pItsClassTable = makeClassTable(tree);
  pItsTable = makeResourceTable(tree);
  setResourceTable(pItsTable);
  setResourceAttrDefs(classDef()->pPersResAttrs, classDef()->persResAttrCount);

  const char* cls[] = {"MaxNodeNumAllocated", "LastNodeNumAssigned", "CommittedVORNVersion", "ActiveVersionChanging",
                       "CritRsrcProtMethod",  "OpQuorumOverride",    "OpQuorumTieBreaker",   "QuorumType",
                       "QuorumGroupName",     "Fanout"};
  Values c(10);
  pItsClassTable->getValues(0, cls, 10, c.types.data(), c.vals.data());
  itsMaxNodeNumAllocated = c.u32(0, 0);
  itsLastNodeNumAssigned = c.u32(1, 0);
  itsActiveVersionChanging = uint8_t(c.u32(3, 0));
  itsCritRsrcProtMethod = uint8_t(c.u32(4, 1));
  itsOpQuorumOverride = uint8_t(c.u32(5, 0));
  pItsTieBreaker = c.str(6) ? c.str(6) : "";
  const uint32_t fanout = c.u32(9, 32);
  itsFanout = fanout ? fanout : 32;
  // The class attribute wins over the domain resource's quorum type.
  const uint32_t stored = c.u32(7, itsQuorumType);
  if (stored != itsQuorumType) {
    itsQuorumType = stored;
    debugf(1, "PeerNodeRccp: quorum type %u from the class", stored);
  }
  if (!c.str(2) || !*c.str(2))
    pItsCommittedVORNVersion = pCurrentDomain->getVORNActiveVersion();
  else
    pItsCommittedVORNVersion = c.str(2);
  itsCommittedVORNVersion = cvtVersionToNumeric(pItsCommittedVORNVersion.c_str());
  itsQuorumGroupName = c.str(8) ? c.str(8) : "";

  const uint32_t rows = pItsTable->getNumRows();
  const uint64_t self = getVuva()->getNodeId();
  const char* cols[] = {"ResourceHandle", "NodeList",           "NodeIDs",      "Name",           "Variety",
                        "VORNVersion",    "CritRsrcProtMethod", "IsQuorumNode", "IsPreferredGSGL"};
  for (uint32_t i = 0; i < rows; ++i) {
    Values r(9);
    pItsTable->getValues(i, cols, 9, r.types.data(), r.vals.data());
    if (r.types[0] != VN_RSRC_HANDLE_PTR || !r.vals[0].ptr_rsrc_handle) continue;
    const vn_array_t* numbers = r.array(1, VN_UINT32_ARRAY);
    const vn_array_t* ids = r.array(2, VN_UINT64_ARRAY);
    const uint32_t quorum = r.u32(7, 1), preferred = r.u32(8, 1);
    ++itsNumNodes;
    if (quorum == 1) ++itsNumQuorumNodes;
    if (preferred == 1) ++itsNumPreferredGSGL;
    const uint64_t id = ids ? ids->elements[0].val_uint64 : 0;
    new PeerNodeRcp(r.vals[0].ptr_rsrc_handle, this, numbers ? int32_t(numbers->elements[0].val_uint32) : 0, id,
                    r.str(3) ? r.str(3) : "", r.u32(6, 0), r.str(5), quorum, preferred, r.u32(4, 1));
    if (id == self) {
      const char* installed = cu_get_version_1();
      if (storedVersionWantsNodeFile(r.str(5), installed))
        debugf(0, "PeerNodeRccp: stored level %s, installed %s: the node-information file is due", r.str(5), installed);
      pItsLocalVORNVersion = r.str(5) ? r.str(5) : "";
    }
  }
  itsMonitoringFlags = 0;
  itsNotificationFlags = 0;
  if (PeerNodeRcp* me = findRcpByNodeId(self)) pItsLocalPublicKey = me->getAndCopyPublicKey();
  schedNodeInfoUpd(15, 0);
}

void PeerNodeRccp::unload() {
  setResourceTable(nullptr);
  delete pItsClassTable;
  delete pItsTable;
  pItsClassTable = pItsTable = nullptr;
  std::free(pItsLocalPublicKey);
  pItsLocalPublicKey = nullptr;
}

PeerNodeRccp::~PeerNodeRccp() {
  try {
    if (pPeerNodeRccp == this) pPeerNodeRccp = nullptr;
    setVerUpd(nullptr);
    unschedNodeInfoUpd();
    // A pending offer of the broker's table dies with the class: the broker's next connection
    // is given the whole table.
    vorn_rmf3v::RMScheduleHandle op = 0;
    {
      std::lock_guard<std::mutex> g(itsKVQRetryM);
      itsKVQClosing = true;
      op = itsKVQLastOp;
      itsKVQRetryOp = 0;
    }
    if (op && getVuva() && getVuva()->getScheduler()) getVuva()->getScheduler()->removeAndWait(op);
    freeNodeChgList();
    unload();
    if (pVuva)
      if (DomainRMSubscriber* h = pVuva->getHostMembershipSubscriber())
        if (h->shouldBeSubscribed()) h->disableSubscribe();
  } catch (...) {
    debugf(0, "catch in PeerNodeRccp destructor");
  }
}

std::vector<PeerNodeRcp*> PeerNodeRccp::nodes() {
  std::vector<PeerNodeRcp*> out;
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* n = dynamic_cast<PeerNodeRcp*>(r)) out.push_back(n);
  return out;
}

uint32_t PeerNodeRccp::getCommittedVORNVersionNum() {
  return itsCommittedVORNVersion ? itsCommittedVORNVersion : cvtVersionToNumeric(cu_get_version_1());
}

vorn_rmf3v::RMRcp* PeerNodeRccp::createRCP(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v,
                                           uint32_t n) {
  const char* name = "";
  const char* version = nullptr;
  uint32_t variety = 1, crit = 0, quorum = 1, preferred = 1;
  int32_t number = 0;
  uint64_t id = 0;
  for (uint32_t i = 0; v && i < n; ++i) {
    const vn_value_t& x = v[i].rm_value;
    const vn_data_type_t t = v[i].rm_data_type;
    switch (v[i].rm_attribute_id) {
      case 0:
        if (t == VN_CHAR_PTR && x.ptr_char) name = x.ptr_char;
        break;
      case 2:
        if (t == VN_UINT32) variety = x.val_uint32;
        break;
      case 3:
        if (t == VN_UINT32_ARRAY && x.ptr_array && x.ptr_array->element_count)
          number = int32_t(x.ptr_array->elements[0].val_uint32);
        break;
      case 4:
        if (t == VN_UINT64_ARRAY && x.ptr_array && x.ptr_array->element_count) id = x.ptr_array->elements[0].val_uint64;
        break;
      case 5:
        if (t == VN_CHAR_PTR) version = x.ptr_char;
        break;
      case 9:
        if (t == VN_UINT32) crit = x.val_uint32;
        break;
      case 10:
        if (t == VN_UINT32) quorum = x.val_uint32;
        break;
      case 11:
        if (t == VN_UINT32) preferred = x.val_uint32;
        break;
      default:
        break;
    }
  }
  return new PeerNodeRcp(h, this, number, id, name, crit, version, quorum, preferred, variety);
}

namespace {
// The two read locks of the current domain's version-update object, in that order.
struct ReadLocks {
  std::optional<VULck<vorn_rmf3v::RMVerUpdRdLock>> rd;
  std::optional<VULck<vorn_rmf3v::RMVerUpdRdLockForVU>> vu;
  ReadLocks() {
    if (!pCurrentDomain) return;
    rd.emplace(pCurrentDomain);
    vu.emplace(pCurrentDomain);
  }
  ~ReadLocks() {
    vu.reset();
    rd.reset();
  }
};
}  // namespace

void PeerNodeRccp::enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) { enumerateSelectResources(rsp, nullptr); }

void PeerNodeRccp::enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) {
  if (!pCurrentDomain || !pItsTable) {
    rsp->complete();
    return;
  }
  {
    ReadLocks locks;
    try {
      std::vector<vn_resource_handle_t> handles;
      pItsTable->selectHandles(select && *select ? select : nullptr, handles);
      rsp->addHandles(std::move(handles));
    } catch (const std::exception& e) {
      if (cu_error_t* err = vorn_rmf::RMMapExceptionToError(e)) {
        rsp->addError(err);
        cu_rel_error_1(err);
      }
    }
  }
  rsp->complete();
}

void PeerNodeRccp::validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp,
                                           const vn_resource_handle_t* h, uint32_t n) {
  {
    ReadLocks locks;
    for (uint32_t i = 0; h && i < n; ++i) {
      cu_error_t* err = nullptr;
      if (!pCurrentDomain)
        err = pkg_error(6, 12, "PeerNodeRccp::validateResourceHandles", __LINE__, kSource, nullptr);
      else if (!findRcpByHandle(&h[i]))
        vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENORSRC, "PeerNodeRccp::validateResourceHandles", &err);
      rsp->addResult(&h[i], err);
      if (err) cu_rel_error_1(err);
    }
  }
  rsp->complete();
}

// ---- The node resource's state --------------------------------------------------------------------

void PeerNodeRcp::setCritRsrcState(int active) {
  const int v = active ? 1 : 0;
  if (v == critRsrcActive_) return;
  critRsrcActive_ = v;
  vorn_rmf::rm_attribute_value a{2, VN_UINT32, {}};  // CritRsrcActive
  a.rm_value.val_uint32 = uint32_t(v);
  notifyDynamicResourceAttrsModified(&a, 1);
}

void PeerNodeRcp::updateOpState() {
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  const int online = p && p->testMembership(nodeNumber_) && p->testKVQConnected(nodeNumber_) ? 1 : 2;
  if (online == opState_) return;
  debugf(1, "PeerNodeRcp::updateOpState %s: %d -> %d", name_.c_str(), opState_, online);
  opState_ = online;
  vorn_rmf::rm_attribute_value a{0, VN_UINT32, {}};  // OpState
  a.rm_value.val_uint32 = uint32_t(online);
  notifyDynamicResourceAttrsModified(&a, 1);
}

void PeerNodeRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) {
  std::vector<vorn_rmf::rm_attribute_value> out;
  std::vector<int32_t> rest;
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if ((id == 0 || id == 2) && testMonitoringFlag(id)) {
      vorn_rmf::rm_attribute_value a{id, VN_UINT32, {}};
      a.rm_value.val_uint32 = uint32_t(id == 0 ? opState_ : critRsrcActive_);
      out.push_back(a);
    } else if (id != 0 && id != 2) {
      rest.push_back(id);
    }
  }
  if (!out.empty()) {
    if (rsp)
      rsp->addValues(out.data(), uint32_t(out.size()));
    else
      notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
  }
  if (!rest.empty()) RMRcp::reportDynAttributeValues(rest.data(), uint32_t(rest.size()), rsp);
}

}  // namespace domainrm
