// The topology change of an update: the committed interfaces and communication groups with the
// pending changes merged in, every heartbeated interface placed in a group of its subnet (a new
// "CG<n>" where none fits), a split into unconnected networks refused, the changes queued and
// the topology daemon's files written from the result.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/cu_rsrc.h"
#include "vn/pd_topology.h"

namespace domainrm {

namespace {

const char* const kSource = "pd_topology.cpp";
constexpr uint32_t kWorkMark = 0x80000000u;
constexpr uint32_t IF_NEW = 0x1, IF_DELETED = 0x2, IF_CHANGED = 0x4, IF_OWN_GROUP = 0x8;
constexpr uint32_t kHbUnusable = 0x08000000, kHbVirtual = 0x20000000;
constexpr uint16_t kNetIfClass = 1, kCGClass = 4;
constexpr uint32_t kCGObject = 4;

// "CG" and only digits, however many: such a group is dropped once empty, whether or not its
// number can be counted on.
bool isGeneratedName(const std::string& n) {
  return n.size() >= 2 && n[0] == 'C' && n[1] == 'G' &&
         std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameHandle(const vn_resource_handle_t& a, const vn_resource_handle_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool active(const NetIfInfo* i) { return i->heartbeatActive & HB_ACTIVE; }
bool excluded(const NetIfInfo* i) { return i->heartbeatActive & HB_FLAGS_EXCLUDED; }
bool unusableAddr(const NetIfInfo* i) { return i->pIpAddr.empty() || i->pIpAddr == "0.0.0.0"; }

void freeIfs(NetIfInfo* l) {
  while (l) {
    NetIfInfo* n = l->pNext;
    delete l;
    l = n;
  }
}

std::vector<NetIfInfo*> toVector(NetIfInfo* l) {
  std::vector<NetIfInfo*> v;
  for (; l; l = l->pNext) v.push_back(l);
  return v;
}
NetIfInfo* relink(const std::vector<NetIfInfo*>& v) {
  NetIfInfo* head = nullptr;
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    (*it)->pNext = head;
    head = *it;
  }
  return head;
}
NetIfInfo* sortIfs(NetIfInfo* l) {
  std::vector<NetIfInfo*> v = toVector(l);
  std::stable_sort(v.begin(), v.end(),
                   [](const NetIfInfo* a, const NetIfInfo* b) { return cmpNetIfInfoForHB(*a, *b) < 0; });
  return relink(v);
}

CGInfo* findGroup(CGInfo* groups, const std::string& name) {
  for (CGInfo* g = groups; g; g = g->pNext)
    if (g->pName == name) return g;
  return nullptr;
}
void addMember(CGInfo* groups, NetIfInfo* i) {
  if (i->pCommGroup.empty()) return;
  if (CGInfo* g = findGroup(groups, i->pCommGroup))
    if (std::find(g->members.begin(), g->members.end(), i) == g->members.end()) g->members.push_back(i);
}
void dropMember(CGInfo* groups, NetIfInfo* i) {
  for (CGInfo* g = groups; g; g = g->pNext) std::erase(g->members, i);
}

// 1: the interface fits the group; 0: the group has no members; -1: it may not join.
int matchNetIfToCGList(const CGInfo* g, const NetIfInfo* i) {
  if (g->members.empty()) return 0;
  if (i->variety == 2) {
    if (g->members.size() != 1) return -1;
    const NetIfInfo* m = g->members[0];
    return m->variety == 2 && m->nodeId != i->nodeId && m->pDstAddr == i->pIpAddr && m->pIpAddr == i->pDstAddr ? 1
                                                                                                                : -1;
  }
  bool subnet = false;
  for (const NetIfInfo* m : g->members) {
    if (m->nodeId == i->nodeId) return -1;
    if (m->variety != 2 && !i->pSubnetId.empty() && m->pSubnetId == i->pSubnetId) subnet = true;
  }
  return subnet ? 1 : -1;
}

// Later non-delete records of one interface replace earlier ones; a delete drops later records
// of its handle.
NetIfInfo* filterChanges(NetIfInfo* list) {
  std::vector<NetIfInfo*> v = toVector(list);
  std::vector<bool> gone(v.size(), false);
  for (size_t r = 0; r < v.size(); ++r) {
    if (gone[r]) continue;
    if (v[r]->flags & IF_DELETED) {
      for (size_t d = r + 1; d < v.size(); ++d)
        if (!gone[d] && sameHandle(v[d]->rh, v[r]->rh)) gone[d] = true;
      continue;
    }
    size_t cur = r;
    for (size_t d = r + 1; d < v.size(); ++d) {
      if (gone[d] || (v[d]->flags & IF_DELETED)) continue;
      if (v[d]->nodeId == v[cur]->nodeId && v[d]->pName == v[cur]->pName) {
        gone[cur] = true;
        cur = d;
      }
    }
  }
  std::vector<NetIfInfo*> keep;
  for (size_t k = 0; k < v.size(); ++k) {
    if (gone[k])
      delete v[k];
    else
      keep.push_back(v[k]);
  }
  return sortIfs(relink(keep));
}

void swapAddresses(NetIfInfo* x, NetIfInfo* i) {
  std::swap(x->pIpAddr, i->pIpAddr);
  std::swap(x->pSubnetMask, i->pSubnetMask);
  std::swap(x->pSubnetId, i->pSubnetId);
  std::swap(x->pDstAddr, i->pDstAddr);
  std::swap(x->pDeviceName, i->pDeviceName);
  std::swap(x->pHardwareAddress, i->pHardwareAddress);
  std::swap(x->pDevicePathName, i->pDevicePathName);
  i->variety = x->variety;
  i->heartbeatActive = x->heartbeatActive;
  i->adapterType = x->adapterType;
  i->adapterLID = x->adapterLID;
  i->adapterNetworkID = x->adapterNetworkID;
  i->adapterNetworkID64 = x->adapterNetworkID64;
  i->adapterPortID = x->adapterPortID;
}

// Groups with members must all reach one another through nodes they share.
bool partitioned(const CGInfo* groups) {
  std::vector<const CGInfo*> used;
  for (const CGInfo* g = groups; g; g = g->pNext)
    if (!(g->flags & CG_DELETED) && !g->members.empty()) used.push_back(g);
  if (used.size() < 2) return false;
  auto nodes = [](const CGInfo* g) {
    std::set<uint64_t> s;
    for (const NetIfInfo* m : g->members) s.insert(m->nodeId);
    return s;
  };
  std::vector<std::set<uint64_t>> ns;
  for (const CGInfo* g : used) ns.push_back(nodes(g));
  std::vector<bool> reached(used.size(), false);
  std::vector<size_t> todo = {0};
  reached[0] = true;
  while (!todo.empty()) {
    const size_t a = todo.back();
    todo.pop_back();
    for (size_t b = 0; b < used.size(); ++b) {
      if (reached[b]) continue;
      if (std::any_of(ns[a].begin(), ns[a].end(), [&](uint64_t n) { return ns[b].count(n) != 0; })) {
        reached[b] = true;
        todo.push_back(b);
      }
    }
  }
  return std::find(reached.begin(), reached.end(), false) != reached.end();
}

int queueGroups(CGInfo* groups, vorn_rmf3v::RMVerUpd* vu, int nodeNumber) {
  int count = 0;
  for (CGInfo* g = groups; g; g = g->pNext) {
    const uint32_t mark = g->flags & 7;
    if (mark == CG_DELETED) {
      if (vu) vu->delResource(kCGObject, &g->rh, nullptr);
      ++count;
      continue;
    }
    if (mark != CG_NEW && mark != CG_CHANGED && mark != (CG_NEW | CG_CHANGED)) continue;
    ++count;
    if (!vu) continue;
    vorn_rmf::rm_attribute_value v[10];
    uint32_t n = 0;
    auto str = [&](int32_t id, const std::string& s) {
      v[n].rm_attribute_id = id;
      v[n].rm_data_type = VN_CHAR_PTR;
      v[n].rm_value.ptr_char = const_cast<char*>(s.c_str());
      ++n;
    };
    auto u32 = [&](int32_t id, uint32_t x) {
      v[n].rm_attribute_id = id;
      v[n].rm_data_type = VN_UINT32;
      v[n].rm_value.val_uint64 = 0;
      v[n].rm_value.val_uint32 = x;
      ++n;
    };
    // Attribute ids of the group rows: Name 0, ResourceHandle 1, Variety 2, then the values.
    str(0, g->pName);
    u32(3, g->sensitivity);
    u32(4, g->period);
    u32(5, g->useBroadcast);
    u32(6, g->useSourceRouting);
    str(7, g->pNIMPath);
    str(8, g->pNIMParameters);
    u32(9, g->priority);
    if (g->flags & CG_NEW) {
      if (g->rh.id[0] == 0) makeOneResourceHandle(kCGClass, nullptr, nodeNumber, 0, &g->rh);
      v[n].rm_attribute_id = 1;
      v[n].rm_data_type = VN_RSRC_HANDLE_PTR;
      v[n].rm_value.ptr_rsrc_handle = &g->rh;
      ++n;
      vu->addResource(kCGObject, &g->rh, v, n, nullptr);
    } else {
      vu->chgResource(kCGObject, &g->rh, v, n, nullptr);
    }
  }
  return count;
}

struct TraceInOut {
  TraceInOut() {
    if (pTrace) pTrace->recordString(DRD_INFO, 1, 220, "updateTopologyConfig enter");
  }
  ~TraceInOut() {
    if (pTrace) pTrace->recordString(DRD_INFO, 1, 221, "updateTopologyConfig leave");
  }
};

}  // namespace

void freeCGInfo(CGInfo* list) {
  while (list) {
    CGInfo* n = list->pNext;
    delete list;
    list = n;
  }
}

TopologyMerge::~TopologyMerge() {
  freeCGInfo(groups);
  freeIfs(ifs);
}

int mergeTopology(TopologyMerge& m, NetIfInfo* changedIfs, CGInfo* changedGroups, int combineAllGroups,
                  vorn_rmf3v::RMVerUpd* vu) {
  (void)combineAllGroups;  // combining groups is not part of this merge
  struct OwnChanges {
    NetIfInfo* ifs;
    CGInfo* groups;
    ~OwnChanges() {
      freeIfs(ifs);
      freeCGInfo(groups);
    }
  } chg{changedIfs, changedGroups};

  // Names that would not stay one word in the daemon's files are refused where they enter.
  for (NetIfInfo* x = chg.ifs; x; x = x->pNext)
    if (!isTopologyWord(x->pName) || (!x->pCommGroup.empty() && !isTopologyWord(x->pCommGroup)))
      DRDException("mergeTopology", __LINE__, kSource, 4, 10);
  for (CGInfo* g = chg.groups; g; g = g->pNext)
    if (!isTopologyWord(g->pName)) DRDException("mergeTopology", __LINE__, kSource, 4, 10);

  // A record without its subnet (a harvest of an older level) gets it from address and mask.
  for (NetIfInfo* x = chg.ifs; x; x = x->pNext)
    if (x->pSubnetId.empty() && !x->pIpAddr.empty() && !x->pSubnetMask.empty()) {
      char subnet[46] = {};
      if (NetworkInterfaceRccp::computeSubnetId(x->pIpAddr.c_str(), x->pSubnetMask.c_str(), subnet) == 0)
        x->pSubnetId = subnet;
    }
  if (chg.ifs) chg.ifs = filterChanges(chg.ifs);
  m.ifs = sortIfs(m.ifs);

  // Match the changes to the known interfaces.
  for (NetIfInfo* i = m.ifs; i; i = i->pNext) {
    bool matched = false;
    for (NetIfInfo** px = &chg.ifs; *px;) {
      NetIfInfo* x = *px;
      if ((x->flags & kWorkMark) || x->nodeId != i->nodeId || x->pName != i->pName) {
        px = &x->pNext;
        continue;
      }
      matched = true;
      const bool same = sameHandle(x->rh, i->rh);
      if (x->flags & IF_DELETED) {
        if (same) i->flags |= IF_DELETED;
      } else if (same) {
        i->flags |= IF_CHANGED;
        if (x->flags & IF_OWN_GROUP) {
          std::swap(x->pCommGroup, i->pCommGroup);
          i->flags |= IF_OWN_GROUP;
        } else if ((i->pSubnetMask != x->pSubnetMask || i->pSubnetId != x->pSubnetId) && !i->pCommGroup.empty()) {
          i->pCommGroup.clear();
        }
        swapAddresses(x, i);
      } else {
        // Re-created: the old resource goes, the record comes as a new one.
        i->flags = IF_DELETED;
        const bool keep = (x->heartbeatActive & HB_ACTIVE) && !(x->flags & IF_OWN_GROUP) &&
                          x->pIpAddr == i->pIpAddr && x->pSubnetMask == i->pSubnetMask &&
                          x->pSubnetId == i->pSubnetId;
        if (!(x->flags & IF_OWN_GROUP)) x->pCommGroup = keep ? i->pCommGroup : std::string();
        x->flags |= IF_NEW | kWorkMark;
      }
      if (same) {
        *px = x->pNext;
        delete x;
      } else {
        px = &x->pNext;
      }
    }
    if (i->flags & IF_DELETED) continue;
    if (!active(i)) {
      if (CGInfo* g = findGroup(m.groups, i->pCommGroup)) g->flags |= CG_KEPT;
    } else if (!matched || (i->flags & IF_OWN_GROUP)) {
      addMember(m.groups, i);
    }
  }

  // New interfaces.
  while (chg.ifs) {
    NetIfInfo* x = chg.ifs;
    chg.ifs = x->pNext;
    if ((x->flags & IF_DELETED) && !(x->flags & IF_NEW)) {
      delete x;
      continue;
    }
    x->flags &= ~kWorkMark;
    x->flags |= IF_NEW;
    x->pNext = m.ifs;
    m.ifs = x;
    if (active(x)) addMember(m.groups, x);
  }

  // Usability and re-validation.
  for (NetIfInfo* i = m.ifs; i; i = i->pNext) {
    if (i->flags & IF_DELETED) continue;
    if ((i->heartbeatActive & kHbUnusable) || unusableAddr(i)) {
      i->heartbeatActive |= HB_FLAGS_INVALID;
      i->flags |= kWorkMark;
      continue;
    }
    if ((i->flags & IF_CHANGED) && !(i->flags & IF_OWN_GROUP) && active(i) && !excluded(i) &&
        !i->pCommGroup.empty()) {
      CGInfo* g = findGroup(m.groups, i->pCommGroup);
      if (!g) {
        i->pCommGroup.clear();
      } else {
        std::erase(g->members, i);
        if (!g->members.empty() && matchNetIfToCGList(g, i) != 1)
          i->pCommGroup.clear();
        else
          g->members.push_back(i);
      }
    }
  }

  // Duplicate addresses: every interface whose address another also has is invalid.
  std::vector<NetIfInfo*> all = toVector(m.ifs);
  for (size_t a = 0; a < all.size(); ++a) {
    NetIfInfo* i = all[a];
    if ((i->flags & IF_DELETED) || excluded(i)) continue;
    if (i->flags & kWorkMark) {
      i->flags &= ~kWorkMark;
      continue;
    }
    bool dup = false;
    for (size_t b = a + 1; b < all.size(); ++b) {
      NetIfInfo* j = all[b];
      if ((j->flags & IF_DELETED) || excluded(j) || j->pIpAddr != i->pIpAddr) continue;
      dup = true;
      if (!(j->heartbeatActive & HB_FLAGS_INVALID)) {
        j->heartbeatActive |= HB_FLAGS_INVALID;
        if ((j->flags & 7) == 0) j->flags |= IF_CHANGED;
      }
      j->flags |= kWorkMark;
    }
    if (dup) {
      if (!(i->heartbeatActive & HB_FLAGS_INVALID)) {
        i->heartbeatActive |= HB_FLAGS_INVALID;
        if ((i->flags & 7) == 0) i->flags |= IF_CHANGED;
      }
    } else if (i->heartbeatActive & HB_FLAGS_INVALID) {
      if ((i->flags & 7) == 0) i->flags |= IF_CHANGED;
      i->heartbeatActive &= ~HB_FLAGS_INVALID;
    }
  }
  for (NetIfInfo* i = m.ifs; i; i = i->pNext) i->flags &= ~kWorkMark;

  // Group assignment: never two interfaces of one node in one group.
  m.ifs = sortIfs(m.ifs);
  CGInfo* searchStart = m.groups;
  while (true) {
    NetIfInfo* firstLeft = nullptr;
    bool assigned = false;
    std::vector<NetIfInfo*> order = toVector(m.ifs);
    std::vector<NetIfInfo*> front, rest;
    for (NetIfInfo* i : order) {
      if ((i->heartbeatActive & HB_FLAGS_INVALID) && !i->pCommGroup.empty()) {
        dropMember(m.groups, i);
        i->pCommGroup.clear();
        i->flags |= IF_CHANGED;
      }
      const bool candidate = !(i->flags & IF_DELETED) && active(i) && i->pCommGroup.empty() &&
                             !(i->heartbeatActive & (kHbVirtual | HB_FLAGS_EXCLUDED | HB_FLAGS_INVALID)) &&
                             !i->pIpAddr.empty();
      if (!candidate) {
        rest.push_back(i);
        continue;
      }
      CGInfo* fit = nullptr;
      for (CGInfo* g = searchStart; g; g = g->pNext)
        if (!(g->flags & CG_DELETED) && matchNetIfToCGList(g, i) == 1) {
          fit = g;
          break;
        }
      if (fit) {
        i->pCommGroup = fit->pName;
        if ((i->flags & 7) == 0) i->flags |= IF_CHANGED;
        fit->members.push_back(i);
        assigned = true;
        rest.push_back(i);
      } else {
        front.insert(front.begin(), i);
        if (!firstLeft) firstLeft = i;
      }
    }
    front.insert(front.end(), rest.begin(), rest.end());
    m.ifs = relink(front);
    if (firstLeft) {
      long top = 0;
      CGInfo** tail = &m.groups;
      for (CGInfo* g = m.groups; g; g = g->pNext) {
        top = std::max(top, generatedGroupNumber(g->pName));
        tail = &g->pNext;
      }
      if (top >= 0x7fffffffL) throw vorn_rmf::RMOperError("mergeTopology", __LINE__, kSource, "CG number", ERANGE);
      auto* g = new CGInfo;
      g->pName = "CG" + std::to_string(top + 1);
      g->flags = CG_NEW;
      *tail = g;
      searchStart = g;
      firstLeft->pCommGroup = g->pName;
      if ((firstLeft->flags & 7) == 0) firstLeft->flags |= IF_CHANGED;
      g->members.push_back(firstLeft);
      assigned = true;
    }
    if (!assigned) break;
  }

  if (partitioned(m.groups)) DRDException("mergeTopology", __LINE__, kSource, 26, 57);

  // Group changes.
  for (CGInfo* g = m.groups; g; g = g->pNext) {
    for (CGInfo** pc = &chg.groups; *pc; pc = &(*pc)->pNext) {
      CGInfo* c = *pc;
      if (c->pName != g->pName) continue;
      *pc = c->pNext;
      if ((c->flags & 7) == CG_DELETED) {
        g->flags = CG_DELETED;
      } else {
        g->flags |= CG_CHANGED;
        g->sensitivity = c->sensitivity;
        g->period = c->period;
        g->useBroadcast = c->useBroadcast;
        g->useSourceRouting = c->useSourceRouting;
        g->priority = c->priority;
        std::swap(g->pNIMPath, c->pNIMPath);
        std::swap(g->pNIMParameters, c->pNIMParameters);
      }
      delete c;
      break;
    }
  }
  {
    CGInfo** tail = &m.groups;
    while (*tail) tail = &(*tail)->pNext;
    *tail = chg.groups;
    chg.groups = nullptr;
  }

  // Empty generated groups go.
  for (CGInfo** pg = &m.groups; *pg;) {
    CGInfo* g = *pg;
    if (!(g->flags & (CG_KEPT | CG_DELETED)) && g->members.empty() && isGeneratedName(g->pName)) {
      if (g->flags & CG_NEW) {
        *pg = g->pNext;
        delete g;
        continue;
      }
      g->flags = CG_DELETED;
    }
    pg = &g->pNext;
  }

  int count = 0;
  if (vu) count += NetworkInterfaceRccp::updateNetIfInfo(m.ifs, vu, kNetIfClass);
  else
    for (NetIfInfo* i = m.ifs; i; i = i->pNext) count += (i->flags & 7) && (i->flags & 7) != 3 && (i->flags & 7) < 6;
  const int nodeNumber = pVuva ? int(pVuva->getNodeNumber()) : 0;
  count += queueGroups(m.groups, vu, nodeNumber);
  return count;
}

CGInfo* readCGInfo(vorn_rmf::RMTree* tree) {
  static const char* const cols[] = {"Name",         "ResourceHandle",   "Sensitivity",   "Period", "UseBroadcast",
                                     "UseSourceRouting", "NIMPathName", "NIMParameters", "Priority"};
  constexpr uint32_t n = 9;
  CGInfo* head = nullptr;
  CGInfo** tail = &head;
  vorn_rmf::RMBaseTable* t = nullptr;
  try {
    t = tree->openServerTable("/ZRQ/CommunicationGroup/Resources", 1);
    const uint32_t rows = t->getNumRows();
    for (uint32_t r = 0; r < rows; ++r) {
      vn_data_type_t types[n] = {};
      vn_value_t vals[n] = {};
      t->getValues(r, cols, n, types, vals);
      auto* g = new CGInfo;
      auto text = [&](uint32_t k) {
        return types[k] == VN_CHAR_PTR && vals[k].ptr_char ? std::string(vals[k].ptr_char) : std::string();
      };
      auto u32 = [&](uint32_t k, uint32_t d) { return types[k] == VN_UINT32 ? vals[k].val_uint32 : d; };
      g->pName = text(0);
      if (types[1] == VN_RSRC_HANDLE_PTR && vals[1].ptr_rsrc_handle) g->rh = *vals[1].ptr_rsrc_handle;
      g->sensitivity = u32(2, 4);
      g->period = u32(3, 1);
      g->useBroadcast = u32(4, 1);
      g->useSourceRouting = u32(5, 1);
      g->pNIMPath = text(6);
      g->pNIMParameters = text(7);
      g->priority = u32(8, 1);
      for (uint32_t k = 0; k < n; ++k)
        if (cu_dtc_is_ptr(types[k])) std::free(vals[k].ptr_void);
      *tail = g;
      tail = &g->pNext;
    }
  } catch (...) {
    if (t) tree->closeTable(t);
    freeCGInfo(head);
    throw;
  }
  tree->closeTable(t);
  return head;
}

TopologyParams readTopologyParams(vorn_rmf::RMTree* tree) {
  TopologyParams p;
  static const char* const cols[] = {"TSFixedPriority", "TSPinnedRegions", "TSLogSize"};
  vorn_rmf::RMBaseTable* t = nullptr;
  try {
    t = tree->openServerTable("/ZRQ/VORNParameters/Class", 1);
    vn_data_type_t types[3] = {};
    vn_value_t vals[3] = {};
    t->getValues(0, cols, 3, types, vals);
    if (types[0] == VN_INT32) p.tsFixedPriority = vals[0].val_int32;
    if (types[1] == VN_UINT32) p.tsPinnedRegions = vals[1].val_uint32;
    if (types[2] == VN_INT32) p.tsLogSize = vals[2].val_int32;
    for (int k = 0; k < 3; ++k)
      if (cu_dtc_is_ptr(types[k])) std::free(vals[k].ptr_void);
  } catch (const std::exception& e) {
    debugf(1, "readTopologyParams: %s (defaults)", e.what());
  }
  if (t) tree->closeTable(t);
  return p;
}

void PeerDomainRccp::updateTopologyConfig(vorn_rmf3v::RMVerUpd* vu, const char* domainName,
                                          const vn_resource_handle_t* rh, int nodeNumber, int tsPort,
                                          NodeIdMap* map, vorn_rmf::RMTree* tree, NetIfInfo* changedIfs,
                                          void* changedCommGroups, void* params, const char* codeLevel,
                                          int combineAllGroups, int stopIfUnchanged) {
  if (UpdateTopologyConfigHook h = updateTopologyConfigHook.load()) {
    h(this, vu, domainName, rh, nodeNumber, tsPort, map, tree, changedIfs, changedCommGroups, params, codeLevel,
      combineAllGroups, stopIfUnchanged);
    return;
  }
  static const char* const fn = "PeerDomainRccp::updateTopologyConfig";
  TraceInOut traced;
  CGInfo* chgGroups = static_cast<CGInfo*>(changedCommGroups);
  TopologyMerge m;
  try {
    if (!tree) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "tree", EINVAL);
    NetworkInterfaceRccp::getNetIfInfo(&m.ifs, tree, nullptr);
    m.groups = readCGInfo(tree);
  } catch (...) {
    freeIfs(changedIfs);
    freeCGInfo(chgGroups);
    throw;
  }
  const TopologyParams p = params ? *static_cast<const TopologyParams*>(params) : readTopologyParams(tree);
  std::string version = codeLevel ? codeLevel : "";
  if (!codeLevel && domainName)
    if (PeerDomainRcp* d = findRcpByName(domainName)) version = d->getVORNActiveVersion();
  if (!version.empty() && !isVersionText(version.c_str())) {
    freeIfs(changedIfs);
    freeCGInfo(chgGroups);
    DRDException(fn, __LINE__, kSource, 4, 10);
  }
  const int changes = mergeTopology(m, changedIfs, chgGroups, combineAllGroups, vu);
  if (changes == 0 && stopIfUnchanged) {
    debugf(0, "updateTopology::Nothing is updated.. No need to perform a protocol");
    return;
  }
  char id[64] = {};
  if (!rh || cu_rsrc_id_to_string_1(rh, id, sizeof id) != 0)
    throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "cu_rsrc_id_to_string_1", EINVAL);
  writeTopologyFiles(vu, domainName, id, nodeNumber, tsPort, p, &m.groups, map, version.empty() ? nullptr : version.c_str());
}

}  // namespace domainrm
