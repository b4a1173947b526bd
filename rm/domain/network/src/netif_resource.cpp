// The interface resource of ZRQ.NetworkInterface: its row's attributes, notification and
// monitoring, OpState and ConfigChanged, where its operations run; and the class's
// re-evaluation of this node's operational states.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn/netif_class.h"

namespace domainrm {

namespace {
using vorn_rmf::rm_attribute_value;

const vorn_rmf::RMPersAttrDefs& resAttr(int32_t id) { return netifClassDef()->pPersResAttrs[id]; }
bool validId(int32_t id) { return id >= 0 && id <= NI_RES_ATTR_MAX; }
bool validDynId(int32_t id) { return id >= 0 && id <= NI_DYN_RES_MAX; }
// The node that owns an interface: a handle made with its node's identifier carries it in its
// first two words.
uint64_t ownerOf(const vn_resource_handle_t* h) { return (uint64_t(h->id[0]) << 32) | h->id[1]; }

void freeValues(const vn_data_type_t* types, vn_value_t* vals, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (cu_dtc_is_ptr(types[i])) {
      std::free(vals[i].ptr_void);
      vals[i].ptr_void = nullptr;
    }
}

cu_error_t* common(uint32_t code, const char* fn, int32_t id) {
  cu_error_t* e = nullptr;
  if (code == vorn_rmf::RM_EBADATTRID)
    vorn_rmf::RMPkgCommonError(code, fn, &e, id);
  else
    vorn_rmf::RMPkgCommonError(code, fn, &e, resAttr(id).pName);
  return e;
}
}  // namespace

NetworkInterfaceRcp::NetworkInterfaceRcp(const vn_resource_handle_t* h, const char* name, NetworkInterfaceRccp* c,
                                         const char* ipAddr, uint32_t variety)
    : RMRcp(h, c, variety),
      itsOpState(pCurrentDomain ? KVQ_OPSTATE_OFFLINE : KVQ_OPSTATE_ONLINE),
      pItsName(name ? name : ""),
      pItsIpAddress(ipAddr ? ipAddr : "") {}

NetworkInterfaceRcp::~NetworkInterfaceRcp() = default;

// The error of an id a request names: invalid, or not of this resource's variety.
static cu_error_t* idError(NetworkInterfaceRcp* r, const char* fn, int32_t id) {
  if (!validId(id)) return common(vorn_rmf::RM_EBADATTRID, fn, id);
  if (!vorn_rmf::RMVarietyHas(resAttr(id).varieties, r->getResourceVariety()))
    return common(vorn_rmf::RM_ENOTSUPPORTED, fn, id);
  return nullptr;
}

void NetworkInterfaceRcp::getAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                             uint32_t n) {
  static const char* fn = "NetworkInterfaceRcp::getAttributeValues";
  VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
  VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
  uint32_t taken = 0;  // one bit an id: each column read once
  std::vector<int32_t> cols;
  std::vector<bool> ok(n, false);
  for (uint32_t i = 0; i < n; ++i) {
    if (cu_error_t* e = idError(this, fn, ids[i])) {
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    ok[i] = true;
    if (taken & (1u << ids[i])) continue;
    taken |= 1u << ids[i];
    cols.push_back(ids[i]);
  }
  if (!cols.empty()) {
    std::vector<const char*> names;
    for (int32_t id : cols) names.push_back(resAttr(id).pName);
    std::vector<vn_data_type_t> types(cols.size(), VN_UNKNOWN);
    std::vector<vn_value_t> vals(cols.size(), vn_value_t{});
    try {
      getRccp()->getTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, names.data(),
                                            uint32_t(names.size()), types.data(), vals.data());
      for (uint32_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        size_t k = 0;
        while (cols[k] != ids[i]) ++k;
        rm_attribute_value v{ids[i], types[k], vals[k]};
        if (ids[i] == NI_HEARTBEAT && types[k] == VN_UINT32) v.rm_value.val_uint32 &= 0xffff;
        rsp->addValues(&v, 1);
      }
    } catch (const std::exception& ex) {
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      for (int32_t id : cols) rsp->addError(id, err);
      cu_rel_error_1(err);
    }
    freeValues(types.data(), vals.data(), vals.size());
  }
  rsp->complete();
}

void NetworkInterfaceRcp::enablePersResourceAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                                              const int32_t* ids, uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    if (cu_error_t* e = idError(this, "enablePersResourceAttrsNotification", ids[i])) {
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    if (!testNotificationFlag(ids[i])) {
      setNotificationFlag(ids[i]);
      list.push_back(ids[i]);
    }
  }
  if (!list.empty()) {
    try {
      reportPersAttributeValues(list.data(), uint32_t(list.size()), rsp);
    } catch (const std::exception& e) {
      debugf(1, "enablePersResourceAttrsNotification: %s", e.what());
    }
  }
  rsp->complete();
}

void NetworkInterfaceRcp::disablePersResourceAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp,
                                                               const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = idError(this, "disablePersResourceAttrsNotification", ids[i]);
    if (!e) clearNotificationFlag(ids[i]);
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

void NetworkInterfaceRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n,
                                                    vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint32_t taken = 0;
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id) || (taken & (1u << id)) || !testNotificationFlag(id)) continue;
    taken |= 1u << id;
    list.push_back(id);
  }
  if (list.empty()) return;
  std::vector<rm_attribute_value> values;
  std::vector<const char*> names;
  std::vector<int32_t> read;
  for (int32_t id : list) {
    if (id == NI_RH) continue;
    names.push_back(resAttr(id).pName);
    read.push_back(id);
  }
  std::vector<vn_data_type_t> types(read.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(read.size(), vn_value_t{});
  if (!read.empty())
    getRccp()->getTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, names.data(),
                                          uint32_t(names.size()), types.data(), vals.data());
  for (int32_t id : list) {
    if (id == NI_RH) {
      rm_attribute_value v{id, VN_RSRC_HANDLE_PTR, {}};
      v.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
      values.push_back(v);
      continue;
    }
    size_t k = 0;
    while (read[k] != id) ++k;
    values.push_back({id, types[k], vals[k]});
  }
  try {
    if (rsp)
      rsp->addValues(values.data(), uint32_t(values.size()));
    else
      notifyPersistentResourceAttrsModified(values.data(), uint32_t(values.size()));
  } catch (...) {
    freeValues(types.data(), vals.data(), vals.size());
    throw;
  }
  freeValues(types.data(), vals.data(), vals.size());
}

// OpState and ConfigChanged are states: the monitor samples neither.
void NetworkInterfaceRcp::startMonitoringResourceAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                                       const vorn_rmf::rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = m[i].rm_attribute_id;
    if (!validDynId(id)) {
      cu_error_t* e = nullptr;
      vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADATTRID, "startMonitoringResourceAttrs", &e, id);
      rsp->addError(id, e);
      if (e) cu_rel_error_1(e);
      continue;
    }
    setMonitoringFlag(id);
    list.push_back(id);
  }
  if (!list.empty()) reportDynAttributeValues(list.data(), uint32_t(list.size()), rsp);
  rsp->complete();
}

void NetworkInterfaceRcp::stopMonitoringResourceAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                                      uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (!validDynId(ids[i]))
      vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADATTRID, "stopMonitoringResourceAttrs", &e, ids[i]);
    else
      clearMonitoringFlag(ids[i]);
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

void NetworkInterfaceRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                                   vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint8_t taken = 0;
  std::vector<rm_attribute_value> values;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validDynId(id) || (taken & (1u << id)) || !testMonitoringFlag(id)) continue;
    taken |= uint8_t(1u << id);
    rm_attribute_value v{id, VN_UINT32, {}};
    v.rm_value.val_uint64 = 0;
    v.rm_value.val_uint32 = id == NI_DYN_OPSTATE ? uint32_t(itsOpState.load()) : itsConfigChangedState.load();
    values.push_back(v);
  }
  if (values.empty()) return;
  if (rsp)
    rsp->addValues(values.data(), uint32_t(values.size()));
  else
    notifyDynamicResourceAttrsModified(values.data(), uint32_t(values.size()));
}

uint64_t NetworkInterfaceRcp::getTargetNodeId(int op) {
  using namespace vorn_rmf::core;
  const uint64_t local = getRccp()->getVuva()->getNodeId();
  if (op == RM_RESOPS_SET_ATTRIBUTE_VALUES || op == RM_RESOPS_INVOKE_ACTION || op == RM_RESOPS_SET_ACL) {
    DomainRMProvider* p = getRccp()->getVuva()->getGroupProvider();
    if (!p || !pPeerNodeRccp || !pCurrentDomain) return 0;
    const int leader = p->getGroupLeaderNodeNumber();
    PeerNodeRcp* node = leader > 0 ? pPeerNodeRccp->findRcpByNodeNumber(leader) : nullptr;
    return node && node->getNodeId() != local ? node->getNodeId() : 0;
  }
  if (op == RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION || op == RM_RESOPS_START_MONITORING) {
    if (!pPeerNodeRccp || !pCurrentDomain) return 0;
    if (compareVORNVersions(pCurrentDomain->getVORNActiveVersionNum(), 0x0203000A, 0) < 0) return 0;
    const uint64_t owner = ownerOf(getResourceHandle());
    if (owner == local) return 0;
    PeerNodeRcp* node = pPeerNodeRccp->findRcpByNodeId(owner);
    return node && node->getOpState() == 1 ? owner : 0;
  }
  return 0;
}

void NetworkInterfaceRcp::chgResourceCommitted(const rm_attribute_value* v, uint32_t n,
                                               const vn_structured_data_t*) {
  const std::string cached = getIpAddress();
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id != NI_IPADDRESS || v[i].rm_data_type != VN_CHAR_PTR || !v[i].rm_value.ptr_char) continue;
    if (cached == v[i].rm_value.ptr_char) continue;
    debugf(8, "NetworkInterfaceRcp::chgResourceCommitted From=%s IPAddr=%s", cached.c_str(), v[i].rm_value.ptr_char);
    setIpAddress(v[i].rm_value.ptr_char);
    return;
  }
}

void NetworkInterfaceRcp::setOpState(int state) {
  const int old = itsOpState.exchange(state);
  if (old == state) return;
  if (pTrace)
    pTrace->recordString(DRD_INFO, 1, 260, "NetworkInterfaceRcp::setOpState %s: %d -> %d", getIpAddress().c_str(), old,
                         state);
  const int32_t id = NI_DYN_OPSTATE;
  reportDynAttributeValues(&id, 1, nullptr);
}

void NetworkInterfaceRcp::setConfigChanged(uint32_t v) {
  itsConfigChangedState = v;
  if (testMonitoringFlag(NI_DYN_RES_CONFIG_CHANGED)) {
    const int32_t id = NI_DYN_RES_CONFIG_CHANGED;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  itsConfigChangedState = 0;
}

void NetworkInterfaceRcp::setIpAddress(const char* addr) {
  std::lock_guard<std::mutex> g(addrM_);
  if (pItsIpAddress == (addr ? addr : "")) return;
  pItsIpAddress = addr ? addr : "";
}

std::string NetworkInterfaceRcp::getIpAddress() const {
  std::lock_guard<std::mutex> g(addrM_);
  return pItsIpAddress;
}

// Monitoring follows the interface's owner; the framework here moves nothing between nodes, so
// a resource of another node keeps its monitoring where it is and says so.
void NetworkInterfaceRcp::moveMonitoring() {
  const uint64_t owner = ownerOf(getResourceHandle());
  if (!isBoundTo() || owner == getRccp()->getVuva()->getNodeId()) return;
  if (testMonitoringFlag(NI_DYN_OPSTATE) || testMonitoringFlag(NI_DYN_RES_CONFIG_CHANGED))
    debugf(8, "moveMonitoring %s: to node 0x%llx", getDeviceName(), (unsigned long long)owner);
}

// ---- The class's operations over its resources -----------------------------------------------

void NetworkInterfaceRccp::moveAllMonitoringForNode(uint64_t nodeId) {
  for (vorn_rmf3v::RMRcp* r : rcps()) {
    auto* ni = dynamic_cast<NetworkInterfaceRcp*>(r);
    if (ni && ownerOf(r->getResourceHandle()) == nodeId) ni->moveMonitoring();
  }
}

NetworkInterfaceRcp* NetworkInterfaceRccp::findRcpByIpAddr(const char* addr) {
  if (!addr) return nullptr;
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* ni = dynamic_cast<NetworkInterfaceRcp*>(r); ni && ni->getIpAddress() == addr) return ni;
  return nullptr;
}

NetworkInterfaceRcp* NetworkInterfaceRccp::findRcpByName(const char* name) {
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* ni = dynamic_cast<NetworkInterfaceRcp*>(r); ni && ni->isDeviceName(name)) return ni;
  return nullptr;
}

void NetworkInterfaceRccp::reEvaluateOpStates(NetIfInfo* list) {
  DomainRMSubscriber* sub = getVuva()->getAdapterMembershipSubscriber();
  if (!sub) return;
  NetIfList* own = nullptr;
  const NetIfList* ifs = pItsLocalIFs;
  if (!ifs) {
    // Outside the harvest's lock: the enumeration's annotation keeps its own one-at-a-time lock.
    cu_error_t* err = nullptr;
    if (harvestSeams().enumerate)
      harvestSeams().enumerate(&own, &err);
    else
      getNetIfList(&own, &err);
    if (err) {
      cu_rel_error_1(err);
      freeNetIfList(own);
      own = nullptr;
    }
    ifs = own;
  }
  NetIfInfo* read = nullptr;
  {
    // Each membership look-up holds the subscriber's list mutex (it keeps it to itself).
    try {
      if (!list) {
        char select[64];
        std::snprintf(select, sizeof select, "NodeIDs |< 0x%llx", (unsigned long long)getVuva()->getNodeId());
        getNetIfInfo(&read, pItsTree, select);
        list = read;
      }
      for (NetIfInfo* rec = list; rec; rec = rec->pNext) {
        auto* r = dynamic_cast<NetworkInterfaceRcp*>(findRcpByHandle(&rec->rh));
        if (!r) continue;
        if (rec->heartbeatActive & 1) {
          r->setOpState(sub->IsIPAddrInMembership(rec->pIpAddr.c_str()) ? KVQ_OPSTATE_ONLINE : KVQ_OPSTATE_OFFLINE);
        } else if (ifs) {
          const NetIfList* e = ifs;
          while (e && !r->isDeviceName(e->pName.c_str())) e = e->pNext;
          const bool up = e && (e->flags & 0x41) == 0x41 && !isInvalidIPAddress(e->ipaddr.c_str());
          r->setOpState(up ? KVQ_OPSTATE_ONLINE : KVQ_OPSTATE_OFFLINE);
        }
      }
    } catch (const std::exception& e) {
      debugf(1, "reEvaluateOpStates: %s", e.what());
    }
  }
  freeNetIfInfo(read);
  freeNetIfList(own);
}

}  // namespace domainrm
