// What the frame builds of the neighbouring classes: the node-id maps, the node and interface
// resources and their look-ups, the class shells.
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sec.h"
#include "vn/sec_hostkey.h"
#include "vn/sxm.h"

namespace domainrm {

// Reads the domain's node table into sorted maps, finds node resources, and sends
// blockage-protection requests for the daemon. A NodeIdMap is built by getNodeIdMap, kept in id
// order by the insert and remove functions, searched through findEntry and released by
// freeNodeIdMap. Table rows are read through Row, which frees their pointer values, so whatever
// outlives a row is copied first. The global class pointers below start as null, and code that
// uses them has to allow for that.
const char* const defdomainfile = "/var/vn/cfg/default_cluster";
PeerNodeRccp* pPeerNodeRccp = nullptr;
NetworkInterfaceRccp* pNetworkInterfaceRccp = nullptr;
CommunicationGroupRccp* pCommunicationGroupRccp = nullptr;
VORNParametersRccp* pVORNParametersRccp = nullptr;
TieBreakerRccp* pTieBreakerRccp = nullptr;

// Unlike fgets, it reads on to the end of a line that is too long and drops the rest, so the next
// call starts on a new line: with size 4, "abcdef" gives "abc". On null the buffer is left as it
// was.
char* fgets_trunc(char* buf, int size, std::FILE* f) {
  if (!buf || size <= 0 || !f) return nullptr;
  int n = 0, c = 0;
  // Tells the end of the file from a line of which nothing could be kept, as happens with size 1.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (n < size - 1) buf[n++] = char(c);
    if (c == '\n') break;
  }
  if (!any) return nullptr;
  buf[n] = '\0';
  return buf;
}

// ---- Classes of the table ------------------------------------------------------------------

DomainClassRccp::DomainClassRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                                 vorn_rmf3v::RMVerUpd* vu)
    : RMRccp(className, t, cp), cp_(cp), vu_(vu) {}

CommunicationGroupRccp::~CommunicationGroupRccp() {
  // The pointer is cleared only while it still names this object, so destroying an old object does
  // not hide a newer one.
  if (pCommunicationGroupRccp == this) pCommunicationGroupRccp = nullptr;
}
VORNParametersRccp::~VORNParametersRccp() {
  if (pVORNParametersRccp == this) pVORNParametersRccp = nullptr;
}
void VORNParametersRccp::SetThreadPriorities() {
  debugf(8, "SetThreadPriorities: no fixed priority");
  // Priority 0 puts the threads under SCHED_OTHER.
  SetPrioAllThreads(0);
}
TieBreakerRccp::~TieBreakerRccp() {
  if (pTieBreakerRccp == this) pTieBreakerRccp = nullptr;
}

}  // namespace domainrm

namespace domainrm {

// ---- Node-id maps ----------------------------------------------------------------------------

namespace {
size_t mapBytes(uint32_t entries) {
  // nodeList is declared with one entry, so the size is counted from its offset and not from
  // sizeof(NodeIdMap).
  return offsetof(NodeIdMap, nodeList) + size_t(entries) * sizeof(NodeIdMap::Entry);
}
// The index of the first entry with the id found by the binary search, or -1.
int findEntry(const NodeIdMap* map, uint64_t nodeId, bool quorumOnly) {
  if (!map) return -1;
  // Signed indexes let top become -1, which ends the search at once for an empty map.
  int bottom = 0, top = int(map->usedEntries) - 1;
  while (bottom <= top) {
    const int mid = (bottom + top) / 2;
    const NodeIdMap::Entry& e = map->nodeList[mid];
    // With quorumOnly, an entry that has the id but no quorum flag sends the search to the right,
    // where insNodeIdMapEntry puts later entries of the same id.
    if (e.nodeId == nodeId && (!quorumOnly || e.isQuorumNode)) return mid;
    if (e.nodeId > nodeId)
      top = mid - 1;
    else
      bottom = mid + 1;
  }
  return -1;
}

// One row's columns; pointer values freed with the row.
struct Row {
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  // Types start as VN_UNKNOWN, so a row that was never filled has nothing to free.
  explicit Row(size_t n) : types(n, VN_UNKNOWN), vals(n, vn_value_t{}) {}
  // A copy would free the same pointers a second time.
  Row(const Row&) = delete;
  ~Row() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
  }
  // Null unless the column has exactly this type and at least one element, so a caller may read
  // elements[0] after a null test.
  const vn_array_t* array(size_t i, vn_data_type_t t) const {
    const vn_array_t* a = types[i] == t ? vals[i].ptr_array : nullptr;
    return a && a->element_count ? a : nullptr;
  }
};
}  // namespace

// Opens the table, allocates room for its rows plus `extra`, and inserts row by row, which sorts
// the entries. *out is set only at the very end, so it stays null when this throws.
void PeerNodeRccp::getNodeIdMap(vorn_rmf::RMTree* tree, uint32_t extra, NodeIdMap** out, int withNames) {
  *out = nullptr;
  vorn_rmf::RMBaseTable* t = nullptr;
  uint32_t rows = 0;
  try {
    t = tree->openServerTable("/ZRQ/PeerNode/Resources", 1);
    rows = t->getNumRows();
  } catch (...) {
    // No node table yet: a map of the extra room alone.
    if (t) tree->closeTable(t);
    t = nullptr;
    rows = 0;
  }
  // Added in 64 bits so that the sum cannot wrap: 0xffffffff rows and 1 extra give 0x100000000,
  // which is refused.
  const uint64_t size = uint64_t(rows) + extra;
  if (size == 0 || size > UINT32_MAX) {
    if (t) tree->closeTable(t);
    if (size == 0) return;
    throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  // Zeroed memory makes usedEntries 0, the state the first insert needs.
  auto* map = static_cast<NodeIdMap*>(std::calloc(1, mapBytes(uint32_t(size))));
  if (!map) {
    if (t) tree->closeTable(t);
    throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  map->maxEntries = uint32_t(size);
  const char* cols[] = {"NodeList", "NodeIDs", "IsQuorumNode", "Name"};
  // Name is the last column, so leaving it out only takes a smaller count. r.types[3] does not
  // exist then, hence the withNames test before it is read.
  const uint32_t ncols = withNames ? 4 : 3;
  try {
    for (uint32_t i = 0; i < rows; ++i) {
      Row r(ncols);
      t->getValues(i, cols, ncols, r.types.data(), r.vals.data());
      const vn_array_t* numbers = r.array(0, VN_UINT32_ARRAY);
      const vn_array_t* ids = r.array(1, VN_UINT64_ARRAY);
      // A row without a number or an id gets no entry; its room in the map stays free.
      if (!numbers || !ids) continue;
      const char* name = withNames && r.types[3] == VN_CHAR_PTR ? r.vals[3].ptr_char : nullptr;
      const uint32_t quorum = r.types[2] == VN_UINT32 ? r.vals[2].val_uint32 : 0;
      // The map keeps its own copy of the name, as the row frees its own at the end of the pass.
      // Every row has room, so a failure here means that the name could not be copied.
      if (insNodeIdMapEntry(map, ids->elements[0].val_uint64, numbers->elements[0].val_uint32, quorum, name) != 0)
        throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "insNodeIdMapEntry", ENOMEM);
    }
  } catch (...) {
    // A failing close is only traced, so that the map is still freed and the first exception is
    // the one passed on. t is not null here: without a table rows is 0 and the loop reads nothing.
    try {
      tree->closeTable(t);
    } catch (const std::exception& e) {
      debugf(1, "getNodeIdMap: closing the node table: %s", e.what());
    }
    freeNodeIdMap(map);
    throw;
  }
  if (t) tree->closeTable(t);
  *out = map;
}

void PeerNodeRccp::freeNodeIdMap(NodeIdMap* map) {
  if (!map) return;
  // Names exist only in the used entries. Pointers obtained from lookupNodeName become invalid
  // here.
  for (uint32_t i = 0; i < map->usedEntries; ++i) std::free(map->nodeList[i].pName);
  std::free(map);
}

int PeerNodeRccp::insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, uint32_t nodeNumber, uint32_t isQuorumNode,
                                    const char* name) {
  if (!map || map->usedEntries >= map->maxEntries) return -1;
  char* copy = nullptr;
  // The name is copied before anything moves, so a failure leaves the map unchanged.
  if (name && !(copy = strdup(name))) return -1;
  // An id already present: the new entry goes after the ones there.
  int bottom = 0, top = int(map->usedEntries) - 1;
  // Finds the last entry whose id is not above the new one. For ids 10, 20, 20, 30 and a new 20
  // the search ends with top 2, so the entry goes to index 3; an id below all others ends with top
  // -1 and goes to index 0.
  while (bottom <= top) {
    const int mid = (bottom + top) / 2;
    if (map->nodeList[mid].nodeId > nodeId)
      top = mid - 1;
    else
      bottom = mid + 1;
  }
  const uint32_t at = uint32_t(top + 1);
  // The two ranges overlap, hence memmove. The capacity test above guarantees the slot that the
  // last entry moves into.
  std::memmove(&map->nodeList[at + 1], &map->nodeList[at], (map->usedEntries - at) * sizeof(NodeIdMap::Entry));
  map->nodeList[at] = NodeIdMap::Entry{nodeId, nodeNumber, copy, isQuorumNode};
  ++map->usedEntries;
  return 0;
}

void PeerNodeRccp::rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, false);
  if (at < 0) return;
  std::free(map->nodeList[at].pName);
  // Closes the gap to keep the order. The last slot keeps an old pName, but it lies beyond
  // usedEntries once the count drops, so it is not freed twice.
  std::memmove(&map->nodeList[at], &map->nodeList[at + 1], (map->usedEntries - uint32_t(at) - 1) * sizeof(NodeIdMap::Entry));
  --map->usedEntries;
}

int PeerNodeRccp::lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId, uint32_t* isQuorumNode) {
  const int at = findEntry(map, nodeId, false);
  // For an unknown id *isQuorumNode is left as it was.
  if (at < 0) return -1;
  if (isQuorumNode) *isQuorumNode = map->nodeList[at].isQuorumNode;
  return int(map->nodeList[at].nodeNumber);
}

// Gives -1 both for an unknown id and for a node without the quorum flag.
int PeerNodeRccp::lookupQuorumNodeNumber(const NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, true);
  return at < 0 ? -1 : int(map->nodeList[at].nodeNumber);
}

// The text belongs to the map. Null can mean an unknown id, but also a map built without names.
const char* PeerNodeRccp::lookupNodeName(const NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, false);
  return at < 0 ? nullptr : map->nodeList[at].pName;
}

// Builds and drops a whole map for one look-up, so it suits single questions. An unreadable tree
// gives -1, as an unknown node does; a null map from an empty table is accepted by both calls
// below.
int PeerNodeRccp::lookupNodeNumberFromTree(uint64_t nodeId, vorn_rmf3v::RMVerUpd* vu) {
  NodeIdMap* map = nullptr;
  try {
    getNodeIdMap(vu->getTree(), 0, &map, 0);
  } catch (const std::exception& e) {
    debugf(1, "lookupNodeNumberFromTree: %s", e.what());
    return -1;
  }
  const int n = lookupNodeNumber(map, nodeId, nullptr);
  freeNodeIdMap(map);
  return n;
}

namespace {
template <class R, class P>
R* findRcp(vorn_rmf3v::RMRccp* c, P match) {
  // The class hands out base pointers, so resources of another type are passed over. The first
  // match in the class's order wins, and null means none.
  for (vorn_rmf3v::RMRcp* r : c->rcps())
    if (auto* x = dynamic_cast<R*>(r); x && match(*x)) return x;
  return nullptr;
}
}  // namespace

vn_binary_t* PeerNodeRccp::getLocalLatestPublicKeyIfChanged(const vn_binary_t* kept) {
  sec_buffer_desc token{0, nullptr};
  if (sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &token) != 0 || token.length < 0) {
    // The token is released on each way out, also after a failed read; it starts empty for that
    // reason.
    sec_release_buffer(&token);
    return nullptr;
  }
  const uint32_t len = uint32_t(token.length);
  vn_binary_t* copy = nullptr;
  // The lengths are compared first, so memcmp only reads bytes that both keys have.
  if (!kept || kept->length != len || std::memcmp(kept->data, token.value, len) != 0) {
    // One block holds the length and the bytes, so the caller releases it with a single free().
    copy = static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + len));
    if (copy) {
      copy->length = len;
      if (len) std::memcpy(copy->data, token.value, len);
    }
  }
  sec_release_buffer(&token);
  return copy;
}

PeerNodeRcp* PeerNodeRccp::findRcpByNodeNumber(int32_t n) {
  return findRcp<PeerNodeRcp>(this, [&](const PeerNodeRcp& r) { return r.getNodeNumber() == n; });
}
PeerNodeRcp* PeerNodeRccp::findRcpByNodeId(uint64_t id) {
  return findRcp<PeerNodeRcp>(this, [&](const PeerNodeRcp& r) { return r.getNodeId() == id; });
}
PeerNodeRcp* PeerNodeRccp::findRcpByName(const char* name) {
  if (!name) return nullptr;
  return findRcp<PeerNodeRcp>(this, [&](const PeerNodeRcp& r) { return std::strcmp(r.getNodeName(), name) == 0; });
}

PeerNodeRcp::PeerNodeRcp(const vn_resource_handle_t* h, PeerNodeRccp* c, int32_t nodeNumber, uint64_t nodeId,
                         const char* name, uint32_t critRsrcProtMethod, const char* codeLevel, uint32_t isQuorumNode,
                         uint32_t isPreferredGSGL, uint32_t variety)
    : RMRcp(h, c, variety),
      nodeNumber_(nodeNumber),
      nodeId_(nodeId),
      name_(name ? name : ""),
      critRsrcProtMethod_(critRsrcProtMethod),
      version_(codeLevel ? cvtVersionToNumeric(codeLevel) : 0),
      isQuorumNode_(isQuorumNode),
      isPreferredGSGL_(isPreferredGSGL) {}

// ---- Shared helpers over the classes ---------------------------------------------------------

namespace {
int tpvsRequest(PeerDomainRcp* d, int code, const char* args) {
  // The global class is used only when no domain is given. The result starts as 0 and is filled in
  // by sendReqSubsystem; 100 means that there was no class to send through.
  PeerDomainRccp* c = d ? d->getRccp() : pPeerDomainRccp;
  if (!c) return 100;
  int result = 0;
  c->sendReqSubsystem("vntpvs", code, args, &result);
  return result;
}
}  // namespace

int activateTPVSBlockageProtection(int haltMethod, int respTimeSec, int deadManSwitch, PeerDomainRcp* d) {
  // blockageProtectionArgs takes the time before the method, the reverse of this function's order.
  // It caps its own copy of the time, so the trace below shows the value as requested.
  const std::string args = blockageProtectionArgs(respTimeSec, haltMethod, deadManSwitch);
  if (pTrace)
    pTrace->recordString(DRD_SUMMARY, 0, 51, "activateTPVSBlockageProtection dms=%d method=%d resp=%d", deadManSwitch,
                         deadManSwitch ? haltMethod : 100, respTimeSec);
  return tpvsRequest(d, 556, args.c_str());
}

int deactivateTPVSBlockageProtection(PeerDomainRcp* d) { return tpvsRequest(d, 557, ""); }

void makeOneResourceHandle(uint16_t classId, const uint32_t* rsrcId, int nodeNumber, int fixed,
                           vn_resource_handle_t* out) {
  // The id is looked at only when `fixed` is 0 and must then have at least three words.
  if (fixed == 0 && rsrcId && (rsrcId[2] & 0x80000000u))
    makeDomainWideHandle(classId, rsrcId[0], out);
  else if (pVuva)
    pVuva->makeResourceHandles(classId, nodeNumber, fixed, 1, out);
  else
    throw vorn_rmf::RMOperError("makeOneResourceHandle", __LINE__, __FILE__, "no control point", EINVAL);
}

int evalMixedVersions(const char* active, PeerDomainRcp* d) {
  if (!active || !*active || !d) return 0;
  std::vector<std::string> versions;
  // Each obtainVerUpd needs its releaseVerUpd, so the normal way out and the handler below both
  // call it, after closing the table that was opened in its tree.
  vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
  vorn_rmf::RMTree* tree = nullptr;
  vorn_rmf::RMBaseTable* t = nullptr;
  try {
    tree = vu->getTree();
    try {
      t = tree->openServerTable("/ZRQ/PeerNode/Resources", 1);
    } catch (const vorn_rmf::RMNoTable&) {
      t = nullptr;  // no nodes recorded
    }
    const char* col = "VORNVersion";
    const uint32_t rows = t ? t->getNumRows() : 0;
    for (uint32_t i = 0; i < rows; ++i) {
      Row r(1);
      t->getValues(i, &col, 1, r.types.data(), r.vals.data());
      // A node without a recorded level still adds an entry, an empty string. The texts are
      // copies, so they can be compared after the tree has been released.
      versions.emplace_back(r.types[0] == VN_CHAR_PTR && r.vals[0].ptr_char ? r.vals[0].ptr_char : "");
    }
  } catch (...) {
    if (t) tree->closeTable(t);
    d->releaseVerUpd();
    throw;
  }
  if (t) tree->closeTable(t);
  d->releaseVerUpd();
  return evalMixedVersions(active, versions);
}

void updMixedVersions(PeerDomainRcp* d) {
  // d is used before evalMixedVersions tests it, so it must not be null here. The flag is set only
  // when it differs, and repeated calls leave an unchanged domain alone.
  const uint32_t mixed = uint32_t(evalMixedVersions(d->getVORNActiveVersion(), d));
  if (mixed != d->getMixedVersions()) d->setMixedVersions(mixed);
}

int isCorvaneCodeActivated() {
  std::function<uint32_t()> committed;
  // The function stays empty when there is no current domain or no node class. The lambda captures
  // nothing and reads pPeerNodeRccp when it is called, not here.
  if (pCurrentDomain && pPeerNodeRccp) committed = [] { return pPeerNodeRccp->getCommittedVORNVersionNum(); };
  return areNewNetworkInterfaceAttributesAvailable(1, 0, committed);
}

}  // namespace domainrm
