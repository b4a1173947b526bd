// The local harvest: the timed "Harvest" operation, one run of it over the node-local "IW"
// interface table (and, outside a domain, the class's resources), and its schedule.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn/netif_class.h"

namespace domainrm {

HarvestSeams& harvestSeams() {
  static HarvestSeams s;
  return s;
}

uint32_t harvestMarks(const char* name, uint32_t kernelFlags) {
  uint32_t m = 0;
  if (kernelFlags & 0x800) m |= HB_FLAGS_BOND_SLAVE | HB_FLAGS_VIRTUAL;
  if (name && std::strcmp(name, "sl0") == 0 && runningOnAnPXC()) m |= HB_FLAGS_UNUSABLE;
  if (isInterfaceVirtual(name)) m |= HB_FLAGS_VIRTUAL;
  return m;
}

uint32_t replaceHarvestMarks(uint32_t word, uint32_t marks) {
  uint32_t w = (word & ~HB_FLAGS_HARVEST_MASK) | (marks & HB_FLAGS_HARVEST_MASK);
  if (w & HB_FLAGS_BOND_SLAVE) w &= ~1u;
  return w;
}

namespace {
using vorn_rmf::rm_attribute_value;

PeerDomainRcp* lastDomain = nullptr;
uint32_t lastCommittedVersion = 0;

void now(struct timespec* ts) {
  if (harvestSeams().now)
    harvestSeams().now(ts);
  else
    getCurrentTime(ts);
}

// Columns of one row write: names, types and values, the texts kept alive with it.
struct Columns {
  std::vector<const char*> names;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  std::vector<int32_t> ids;
  std::deque<std::string> texts;
  struct OneU64 {
    uint32_t count = 1, reserved = 0;
    vn_value_t e[1];
  } nodeIds;
  void add(int32_t id, vn_data_type_t t, vn_value_t v) {
    ids.push_back(id);
    names.push_back(netifClassDef()->pPersResAttrs[id].pName);
    types.push_back(t);
    vals.push_back(v);
  }
  void str(int32_t id, const std::string& s) {
    texts.push_back(s);
    vn_value_t v{};
    v.ptr_char = const_cast<char*>(texts.back().c_str());
    add(id, VN_CHAR_PTR, v);
  }
  void u32(int32_t id, uint32_t x) {
    vn_value_t v{};
    v.val_uint32 = x;
    add(id, VN_UINT32, v);
  }
  void i32(int32_t id, int32_t x) {
    vn_value_t v{};
    v.val_int32 = x;
    add(id, VN_INT32, v);
  }
  void u64(int32_t id, uint64_t x) {
    vn_value_t v{};
    v.val_uint64 = x;
    add(id, VN_UINT64, v);
  }
  void node(uint64_t id) {
    nodeIds.e[0].val_uint64 = id;
    vn_value_t v{};
    v.ptr_void = &nodeIds;
    add(NI_NODEIDS, VN_UINT64_ARRAY, v);
  }
  void handle(const vn_resource_handle_t* h) {
    vn_value_t v{};
    v.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
    add(NI_RH, VN_RSRC_HANDLE_PTR, v);
  }
  uint32_t size() const { return uint32_t(names.size()); }
};

std::string subnetOf(const std::string& addr, const std::string& mask, const char* name) {
  if (addr.empty() || mask.empty()) return "";
  char out[46] = "";
  if (NetworkInterfaceRccp::computeSubnetId(addr.c_str(), mask.c_str(), out) != 0) {
    debugf(1, "harvest: no subnet of %s %s/%s", name, addr.c_str(), mask.c_str());
    return "";
  }
  return out;
}

void writeRow(vorn_rmf::RMBaseTable* t, const NetIfInfo* l, const Columns& c) {
  if (c.size())
    t->setValuesByKey(&l->rh, VN_RSRC_HANDLE_PTR, c.names.data(), c.types.data(), c.vals.data(), c.size());
}

// Pairs each enumerated interface with this node's record of the same name and address, else
// with the first record of the name that nothing else took: an interface with two addresses
// keeps one row for each.
std::vector<NetIfInfo*> matchRecords(const NetIfList* ifs, NetIfInfo* local, uint64_t nodeId) {
  std::vector<const NetIfList*> es;
  for (const NetIfList* e = ifs; e; e = e->pNext) es.push_back(e);
  std::vector<NetIfInfo*> match(es.size(), nullptr);
  std::vector<NetIfInfo*> taken;
  auto free = [&](NetIfInfo* l) { return std::find(taken.begin(), taken.end(), l) == taken.end(); };
  for (size_t i = 0; i < es.size(); ++i)
    for (NetIfInfo* l = local; l; l = l->pNext)
      if (l->nodeId == nodeId && l->pName == es[i]->pName && l->pIpAddr == es[i]->ipaddr && free(l)) {
        match[i] = l;
        taken.push_back(l);
        break;
      }
  for (size_t i = 0; i < es.size(); ++i) {
    if (match[i]) continue;
    for (NetIfInfo* l = local; l; l = l->pNext)
      if (l->nodeId == nodeId && l->pName == es[i]->pName && free(l)) {
        match[i] = l;
        taken.push_back(l);
        break;
      }
  }
  return match;
}
}  // namespace

// ---- Schedule ------------------------------------------------------------------------------

void NetworkInterfaceRccp::addHarvestOperation() {
  removeHarvestOperation();
  struct timespec due;
  now(&due);
  if (HarvestInterval == 0)
    debugf(1, "HarvestInterval 0: the next harvest is due in %u seconds", kHarvestIntervalDefault);
  due.tv_sec += harvestScheduleInterval();
  debugf(8, "addHarvestOperation: due %lld", (long long)due.tv_sec);
  if (harvestSeams().schedule)
    pItsHarvestOp = harvestSeams().schedule("Harvest", &NetworkInterfaceRccp::stubDoHarvest, this, &due);
  else if (vorn_rmf3v::RMSchedule* s = getVuva()->getScheduler())
    pItsHarvestOp = s->addOperation("Harvest", &NetworkInterfaceRccp::stubDoHarvest, this, &due);
}

int NetworkInterfaceRccp::removeHarvestOperation() {
  if (!pItsHarvestOp) return 0;
  if (harvestSeams().unschedule)
    harvestSeams().unschedule(pItsHarvestOp);
  else if (vorn_rmf3v::RMSchedule* s = getVuva()->getScheduler())
    s->removeOperation(pItsHarvestOp);
  pItsHarvestOp = 0;
  return 1;
}

void NetworkInterfaceRccp::stubDoHarvest(void*) {
  AutoMutexLock g(harvestScheduleLock());
  NetworkInterfaceRccp* c = pNetworkInterfaceRccp;
  if (!c && pVuva && pVuva->getClusterName() == "IW")
    c = dynamic_cast<NetworkInterfaceRccp*>(pVuva->findRccpByName(kNetIfClassName));
  if (!c) return;
  c->incHarvestCount();
  c->removeHarvestOperation();
  try {
    // No harvest while the domain's state changes: the next one is due an interval later.
    if (!pPeerDomainRccp || !pPeerDomainRccp->isBeingStateChanged()) c->doHarvest(0);
  } catch (...) {
  }
  c->addHarvestOperation();
}

// ---- One harvest -----------------------------------------------------------------------------

void NetworkInterfaceRccp::doHarvest(int forced) {
  AutoMutexLock g(&itsHarvestExecutionLock);
  debugf(8, "into harvest");
  DomainRMVuva* cp = getVuva();
  const bool iw = cp->getClusterName() == "IW";
  if (!iw) {
    DomainRMProvider* p = cp->getGroupProvider();
    PeerDomainRcp* d = pCurrentDomain;
    if (!d || !pNetworkInterfaceRccp || !p || d->getOpState() != 1 || !pPeerNodeRccp ||
        pPeerNodeRccp->isActiveVersionChanging()) {
      debugf(8, "harvest leaving on big check, pCD: 0x%08lx pNIRccp: 0x%08lx provider: 0x%08lx pPNRccp: 0x%08lx opSt: %d",
             (unsigned long)(uintptr_t)d, (unsigned long)(uintptr_t)pNetworkInterfaceRccp,
             (unsigned long)(uintptr_t)p, (unsigned long)(uintptr_t)pPeerNodeRccp, d ? d->getOpState() : -1);
      return;
    }
    const int nodes = int(pPeerNodeRccp->getNumNodes());
    const int limit = nodes >= 128 ? 10 : nodes * 10 / 128;
    if (itsHarvestCount > limit) {
      if (!forced && !haveQuorum(p, 0, 0, 0)) {
        debugf(8, "harvest leaving on quorum");
        return;
      }
    } else if (!forced && p->getNumProviders() < nodes) {
      debugf(8, "harvest leaving on membercount/exclusioncount");
      return;
    }
    itsHarvestCount = 11;
  }
  bool giveUp = true;  // vanished addresses are given up from the sixth harvest on
  if (itsHarvestCountForDeletions <= 4) {
    ++itsHarvestCountForDeletions;
    giveUp = false;
  }

  NetIfList* ifs = nullptr;
  cu_error_t* err = nullptr;
  if (harvestSeams().enumerate)
    harvestSeams().enumerate(&ifs, &err);
  else
    getNetIfList(&ifs, &err);
  if (err) {
    debugf(8, "harvest leaving getNetIfList error");
    cu_rel_error_1(err);
    freeNetIfList(ifs);
    return;
  }

  bool reEvaluate = false, mayStore = true;
  if (!forced && queryAndClearForceReEvalOpStates()) {
    reEvaluate = true;
  } else {
    if (lastDomain != pCurrentDomain) {
      lastDomain = pCurrentDomain;
      lastCommittedVersion = 0;
    }
    const uint32_t version = lastDomain && pPeerNodeRccp ? pPeerNodeRccp->getCommittedVORNVersionNum() : 0;
    if (version != lastCommittedVersion) {
      lastCommittedVersion = version;
      reEvaluate = true;
      mayStore = false;
    }
  }
  if (!forced && !reEvaluate && cmpNetIfList(ifs, pItsLocalIFs) == 0) {
    debugf(8, "harvest leaving on raw list match");
    freeNetIfList(ifs);
    return;
  }

  vorn_rmf::RMTree* tree = nullptr;
  vorn_rmf::RMBaseTable* table = nullptr;
  bool mounted = false;
  NetIfInfo* local = nullptr;
  bool failed = false;
  try {
    tree = cp->openClusterTree("IW");
    tree->mountTree();
    mounted = true;
    try {
      table = tree->openServerTable(kNetIfResourceTable, 2);
    } catch (const vorn_rmf::RMNoTable&) {
      table = makeResourceTable(tree);
    }
    getNetIfInfo(&local, tree, nullptr);
    const uint64_t nodeId = cp->getNodeId();
    const bool epoch1 = netifEpochAvailable(1) != 0, epoch2 = netifEpochAvailable(2) != 0;
    bool added = false, removed = false;

    // The local pass.
    std::vector<NetIfInfo*> match = matchRecords(ifs, local, nodeId);
    size_t at = 0;
    for (NetIfList* e = ifs; e; e = e->pNext, ++at) {
      NetIfInfo* l = match[at];
      NetworkInterfaceRcp* rcp = nullptr;
      const uint32_t marks = harvestMarks(e->pName.c_str(), e->flags);
      if (l) {
        if (iw) rcp = dynamic_cast<NetworkInterfaceRcp*>(findRcpByHandle(&l->rh));
        Columns c, notes;
        bool addrChanged = false, maskChanged = false;
        if (l->pIpAddr != e->ipaddr) {
          l->pIpAddr = e->ipaddr;
          c.str(NI_IPADDRESS, l->pIpAddr);
          addrChanged = true;
        }
        if (l->pSubnetMask != e->netmask) {
          l->pSubnetMask = e->netmask;
          c.str(NI_SUBNETMASK, l->pSubnetMask);
          maskChanged = true;
        }
        if (l->pDeviceName != e->pDeviceName) {
          l->pDeviceName = e->pDeviceName;
          c.str(NI_DEVICENAME, l->pDeviceName);
        }
        if (!l->pCommGroup.empty()) {
          l->pCommGroup.clear();
          c.str(NI_COMMGROUP, "");
        }
        if ((l->heartbeatActive & HB_FLAGS_HARVEST_MASK) != marks) {
          l->heartbeatActive = replaceHarvestMarks(l->heartbeatActive, marks);
          c.u32(NI_HEARTBEAT, l->heartbeatActive);
        }
        if (l->variety != e->variety) {
          l->variety = e->variety;
          c.u32(NI_VARIETY, l->variety);
        }
        if (e->variety == 2 && l->pDstAddr != e->dstaddr) {
          l->pDstAddr = e->dstaddr;
          c.str(NI_DSTADDRESS, l->pDstAddr);
        }
        if (addrChanged || maskChanged) {
          l->pSubnetId = subnetOf(l->pIpAddr, l->pSubnetMask, l->pName.c_str());
          c.str(NI_SUBNET, l->pSubnetId);
        }
        bool subTypeWritten = false;
        if (epoch2) {
          if (l->adapterType != e->adapterType) {
            l->adapterType = e->adapterType;
            c.u32(NI_DEVICESUBTYPE, l->adapterType);
            subTypeWritten = true;
          }
          if (l->adapterNetworkID64 != e->adapterNetworkID64) {
            l->adapterNetworkID64 = e->adapterNetworkID64;
            c.u64(NI_NETWORKID64, l->adapterNetworkID64);
          }
          if (l->adapterPortID != e->adapterPortID) {
            l->adapterPortID = e->adapterPortID;
            c.u32(NI_PORTID, l->adapterPortID);
          }
          if (l->pHardwareAddress != e->pHardwareAddress) {
            l->pHardwareAddress = e->pHardwareAddress;
            c.str(NI_HWADDRESS, l->pHardwareAddress);
          }
          if (l->pDevicePathName != e->pDevicePathName) {
            l->pDevicePathName = e->pDevicePathName;
            c.str(NI_DEVICEPATH, l->pDevicePathName);
          }
        }
        if (epoch1 && e->adapterLID != -1) {
          if (!subTypeWritten && l->adapterType != e->adapterType) {
            l->adapterType = e->adapterType;
            c.u32(NI_DEVICESUBTYPE, l->adapterType);
          }
          if (l->adapterLID != e->adapterLID) {
            l->adapterLID = e->adapterLID;
            c.i32(NI_LOGICALID, l->adapterLID);
          }
          if (l->adapterNetworkID != e->adapterNetworkID) {
            l->adapterNetworkID = e->adapterNetworkID;
            c.u32(NI_NETWORKID, l->adapterNetworkID);
          }
        }
        if (c.size()) {
          debugf(8, "harvest: %s %s changed (%u columns)", l->pName.c_str(), l->pIpAddr.c_str(), c.size());
          writeRow(table, l, c);
          if (rcp) {
            if (addrChanged) rcp->setIpAddress(l->pIpAddr.c_str());
            std::vector<rm_attribute_value> list;
            for (uint32_t k = 0; k < c.size(); ++k) {
              if (c.ids[k] == NI_HEARTBEAT) continue;  // never notified
              if (rcp->testNotificationFlag(c.ids[k])) list.push_back({c.ids[k], c.types[k], c.vals[k]});
            }
            if (!list.empty()) rcp->notifyPersistentResourceAttrsModified(list.data(), uint32_t(list.size()));
            rcp->setConfigChanged(1);
          }
        }
        l->flags = NETIF_CHANGED;
      } else if (e->pName.compare(0, 2, "lo") == 0) {
        continue;
      } else {
        vn_resource_handle_t h{};
        makeResourceHandles(int(uint32_t(nodeId)), 1, 1, &h);
        const std::string subnet = subnetOf(e->ipaddr, e->netmask, e->pName.c_str());
        l = allocNetIfInfo(e->pName.c_str(), NETIF_NEW, &h, nodeId, e->variety, e->ipaddr.c_str(),
                           e->netmask.c_str(), subnet.c_str(), e->dstaddr.c_str(), e->pDeviceName.c_str(), nullptr,
                           replaceHarvestMarks(0, marks), e->adapterType, uint32_t(e->adapterLID),
                           e->adapterNetworkID, e->adapterNetworkID64, e->adapterPortID,
                           e->pHardwareAddress.c_str(), e->pDevicePathName.c_str());
        l->pNext = local;
        local = l;
        Columns c;
        c.handle(&l->rh);
        c.str(NI_NAME, l->pName);
        c.u32(NI_VARIETY, l->variety);
        c.node(nodeId);
        c.str(NI_DEVICENAME, l->pDeviceName);
        c.str(NI_IPADDRESS, l->pIpAddr);
        c.str(NI_SUBNETMASK, l->pSubnetMask);
        c.str(NI_SUBNET, l->pSubnetId);
        c.str(NI_COMMGROUP, l->pCommGroup);
        c.u32(NI_HEARTBEAT, l->heartbeatActive);
        c.str(NI_DSTADDRESS, l->pDstAddr);
        if (epoch1) {
          c.u32(NI_DEVICESUBTYPE, l->adapterType);
          c.i32(NI_LOGICALID, l->adapterLID);
          c.u32(NI_NETWORKID, l->adapterNetworkID);
        }
        if (epoch2) {
          c.u64(NI_NETWORKID64, l->adapterNetworkID64);
          c.u32(NI_PORTID, l->adapterPortID);
          c.str(NI_HWADDRESS, l->pHardwareAddress);
          c.str(NI_DEVICEPATH, l->pDevicePathName);
        }
        if (iw) rcp = new NetworkInterfaceRcp(&l->rh, l->pName.c_str(), this, l->pIpAddr.c_str(), l->variety);
        try {
          table->addRow(c.names.data(), c.vals.data(), c.types.data(), c.size());
        } catch (...) {
          if (rcp) rcp->deleteRcp();
          throw;
        }
        debugf(8, "harvest: new %s %s", l->pName.c_str(), l->pIpAddr.c_str());
        added = true;
      }
      l->if_UpRun = (e->flags & 0x41) == 0x41 && !isInvalidIPAddress(e->ipaddr.c_str()) ? 1 : 0;
      if (rcp) rcp->setOpState(l->if_UpRun ? KVQ_OPSTATE_ONLINE : KVQ_OPSTATE_OFFLINE);
      if (itsHaveHPCIF == HarvestHPCNoIF && isHPCIF(l->adapterType)) {
        itsHaveHPCIF = HarvestHPCFoundIF;
        debugf(1, "harvest: high-performance interface %s", l->pName.c_str());
      }
    }

    // Records nothing enumerated.
    for (NetIfInfo** link = &local; *link;) {
      NetIfInfo* l = *link;
      if (l->flags != 0) {
        link = &l->pNext;
        continue;
      }
      NetworkInterfaceRcp* rcp = iw ? dynamic_cast<NetworkInterfaceRcp*>(findRcpByHandle(&l->rh)) : nullptr;
      const bool inDeviceList = harvestSeams().inDeviceList ? harvestSeams().inDeviceList(l->pName.c_str()) != 0
                                                            : isInterfaceInDeviceList(l->pName.c_str()) != 0;
      if (l->nodeId == nodeId && inDeviceList) {
        // The interface is there without an IPv4 address: its row stays.
        if (!(l->heartbeatActive & HB_FLAGS_UNUSABLE) && isInvalidIPAddress(l->pIpAddr.c_str())) {
          l->heartbeatActive |= HB_FLAGS_UNUSABLE;
          l->flags = NETIF_CHANGED;
          if (chkdbglevel(8)) debugf(8, "doHarvest %s marked HB_FLAGS_UNUSABLE: %d", l->pName.c_str(), int(l->heartbeatActive));
          Columns c;
          c.u32(NI_HEARTBEAT, l->heartbeatActive);
          writeRow(table, l, c);
        }
        if (rcp) rcp->setOpState(KVQ_OPSTATE_OFFLINE);
        if (!giveUp) {
          requestReEvaluateNeworkInterfaceOpStates();
        } else if (!(l->heartbeatActive & HB_FLAGS_UNUSABLE)) {
          debugf(1, "harvest: %s lost its address", l->pName.c_str());
          l->pIpAddr = "0.0.0.0";
          l->heartbeatActive |= HB_FLAGS_UNUSABLE;
          l->flags = NETIF_CHANGED;
          Columns c;
          c.str(NI_IPADDRESS, l->pIpAddr);
          c.u32(NI_HEARTBEAT, l->heartbeatActive);
          if (rcp) {
            rcp->setIpAddress(l->pIpAddr.c_str());
            if (rcp->testNotificationFlag(NI_IPADDRESS)) {
              rm_attribute_value v{NI_IPADDRESS, VN_CHAR_PTR, c.vals[0]};
              rcp->notifyPersistentResourceAttrsModified(&v, 1);
            }
            rcp->setConfigChanged(1);
          }
          writeRow(table, l, c);
        }
        link = &l->pNext;
        continue;
      }
      if (l->nodeId != nodeId)
        debugf(1, "harvest: %s %s of node 0x%llx goes", l->pName.c_str(), l->pIpAddr.c_str(),
               (unsigned long long)l->nodeId);
      cu_expr_param_t p{};
      p.data_type = VN_RSRC_HANDLE_PTR;
      p.value.ptr_rsrc_handle = &l->rh;
      table->deleteRows("ResourceHandle == $RH", &p, 1);
      if (rcp) {
        rcp->deleteRcp();
        if (isBoundTo()) notifyResourcesUndefined(&l->rh, 1);
      }
      removed = true;
      *link = l->pNext;
      l->pNext = nullptr;
      freeNetIfInfo(l);
    }

    if (iw && removed && (itsMonitoringFlags.load() & (1u << NI_DYN_RESOURCE_UNDEFINED))) {
      const int32_t id = NI_DYN_RESOURCE_UNDEFINED;
      reportDynAttributeValues(&id, 1, nullptr);
    }
    if (iw && added && (itsMonitoringFlags.load() & (1u << NI_DYN_RESOURCE_DEFINED))) {
      const int32_t id = NI_DYN_RESOURCE_DEFINED;
      reportDynAttributeValues(&id, 1, nullptr);
    }
  } catch (const std::exception& e) {
    debugf(1, "doHarvest: %s", e.what());
    cu_error_t* mapped = vorn_rmf::RMMapExceptionToError(e);
    if (mapped) cu_rel_error_1(mapped);
    failed = true;
  }
  try {
    if (table) tree->closeTable(table);
    if (mounted) tree->unmountTree();
    if (tree) cp->closeClusterTree(tree);
  } catch (const std::exception& e) {
    debugf(1, "doHarvest: closing the table: %s", e.what());
  }
  freeNetIfInfo(local);

  if (itsHaveHPCIF == HarvestHPCFoundIF) {
    debugf(1, "harvest: the leader state manager is to start");
    itsHaveHPCIF = HarvestHPCShouldStartVUZO;
  } else {
    debugf(8, "harvest not marking vuzo for start, IWMode: %d haveHPCIF: %d", iw ? 1 : 0, int(itsHaveHPCIF));
  }
  if (!forced && !failed && mayStore) {
    freeNetIfList(pItsLocalIFs);
    pItsLocalIFs = ifs;
  } else {
    freeNetIfList(ifs);
  }
}

}  // namespace domainrm
