// What the frame builds of the neighbouring classes: the domain files, subsystem requests and
// status, the domain resource's exit, quorum state and packed version, the node-id maps, the
// node and interface resources and their look-ups, the class shells.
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

const char* const defdomainfile = "/var/vn/cfg/default_cluster";
PeerDomainRccp* pPeerDomainRccp = nullptr;
PeerDomainRcp* pCurrentDomain = nullptr;
PeerNodeRccp* pPeerNodeRccp = nullptr;
NetworkInterfaceRccp* pNetworkInterfaceRccp = nullptr;
CommunicationGroupRccp* pCommunicationGroupRccp = nullptr;
VORNParametersRccp* pVORNParametersRccp = nullptr;
TieBreakerRccp* pTieBreakerRccp = nullptr;

char* fgets_trunc(char* buf, int size, std::FILE* f) {
  if (!buf || size <= 0 || !f) return nullptr;
  int n = 0, c = 0;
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

int isInterfaceVirtual(const char* name) {
  static const char* const kVirtual[] = {"vlan", "bond", "br", "veth", "tun", "tap", "lo"};
  if (!name) return 0;
  for (const char* p : kVirtual) {
    size_t n = std::strlen(p);
    if (std::strncmp(name, p, n) == 0 && name[n] >= '0' && name[n] <= '9') return 1;
  }
  return 0;
}

namespace {
std::mutex reEvalM;
bool reEval = false;
}  // namespace
void requestReEvaluateNeworkInterfaceOpStates() {
  std::lock_guard<std::mutex> g(reEvalM);
  reEval = true;
}

void stopRcpProp(vorn_rmf3v::RMRcp*, void*) {}

// ---- Peer domain class ---------------------------------------------------------------------

PeerDomainRccp::PeerDomainRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp)
    : RMRccp(className, t, cp), cp_(cp) {
  pPeerDomainRccp = this;
  // No domain comes online yet: the class says so.
  if (pRMDaemon) pRMDaemon->setStatusString("Offline");
}

PeerDomainRccp::~PeerDomainRccp() {
  if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
}

void PeerDomainRccp::changeDomainFile(const char* path, const char* domainId) {
  std::string body = std::string(domainId && *domainId ? domainId : "IW") + "\n";
  if (int e = vn::write_file_atomic(vn::root_path(path), body, 0644))
    throw vorn_rmf::RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "write", e);
}

char* PeerDomainRccp::readDomainFile(const char* path) {
  std::string text;
  if (int e = vn::read_file(vn::root_path(path), text, 256))
    throw vorn_rmf::RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "open", e);
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = b == std::string::npos ? b : text.find_first_of(" \t\r\n", b);
  std::string w = b == std::string::npos ? "" : text.substr(b, e == std::string::npos ? e : e - b);
  return strdup(w.c_str());
}

void PeerDomainRccp::getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount) {
  *out = new ssStatus[n > 0 ? n : 1]();
  *outCount = 0;
  for (int i = 0; i < n; ++i) {
    ssStatus& s = (*out)[(*outCount)++];
    std::snprintf(s.name, sizeof s.name, "%s", names[i]);
    for (int tries = 0; tries < 3; ++tries) {
      char buf[SXM_STAT_RECORD_MAX];
      short len = sizeof buf;
      int cont = SXM_NEWREQUEST;
      if (do_sxmstat(nullptr, names[i], 0, &len, buf, &cont) != 0) continue;
      // Entries after the header: the subsystem's own (object type 17) carries its status.
      vn::Reader r(buf, size_t(len), vn::host_order());
      if (!r.skip(SXM_HDR_LEN)) continue;
      while (r.remaining() >= SXM_STAT_ENTRY_LEN) {
        vn::Reader e;
        r.sub(SXM_STAT_ENTRY_LEN, e);
        uint16_t type = 0, status = 0;
        e.u16(type);
        e.u16(status);
        if (type == SXM_OBJ_SUBSYS) {
          s.status = status;
          break;
        }
      }
      break;
    }
  }
}

void PeerDomainRccp::sendReqSubsystem(const char* subsys, int code, const char* args, int* result) {
  *result = 0;
  std::string text = args ? std::string(args).substr(0, 1961) : "";
  std::vector<uint8_t> req(SXM_REQ_LEN + text.size() + 1, 0);
  vn::Writer w(vn::host_order());
  w.u16(SXM_OBJ_SUBSYS).u16(uint16_t(code)).u16(0).u16(0);
  char name[SXM_NAME_LEN] = {};
  std::snprintf(name, sizeof name, "%s", subsys);
  w.bytes(name, sizeof name);
  w.str(text).zeros(1);
  char reply[SXM_REPLY_LEN];
  short rlen = sizeof reply;
  int cont = SXM_NEWREQUEST;
  sxm_rqhandle_t h{-1, 0};
  int rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  while (rc == 0 && cont) {
    rlen = sizeof reply;
    rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  }
  if (rc != 0) *result = int(int16_t(rc));
}

void PeerDomainRccp::refreshSubsystems(int count, ...) {
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    const char* n = va_arg(ap, const char*);
    int result = 0;
    sendReqSubsystem(n, SXM_ACT_REFRESH, nullptr, &result);
    if (result) {
      va_end(ap);
      throw vorn_rmf::RMOperError("refreshSubsystems", __LINE__, __FILE__, n, result);
    }
  }
  va_end(ap);
}

void PeerDomainRccp::clearStateChange() {
  std::lock_guard<std::mutex> g(stateM_);
  stateChange_ = false;
}
bool PeerDomainRccp::isBeingStateChanged() {
  std::lock_guard<std::mutex> g(stateM_);
  return stateChange_;
}
void* PeerDomainRccp::setStateChange() { notBuilt("setStateChange"); }
void PeerDomainRccp::stopAnyPropagations() {
  for (vorn_rmf3v::RMRcp* r : rcps()) stopRcpProp(r, nullptr);
}

// ---- Domain resource -----------------------------------------------------------------------

PeerDomainRcp::PeerDomainRcp(const vn_resource_handle_t* h, PeerDomainRccp* c, const char* name, const char* id,
                             const char* activeVersion)
    : RMRcp(h, c), rccp_(c), name_(name ? name : ""), id_(id ? id : ""), activeVersion_(activeVersion ? activeVersion : "") {}

PeerDomainRcp::~PeerDomainRcp() {
  if (pCurrentDomain == this) pCurrentDomain = nullptr;
  delete vu_;
}

uint32_t PeerDomainRcp::getVORNActiveVersionNum() const { return cvtVersionToNumeric(activeVersion_.c_str()); }

vorn_rmf3v::RMVerUpd* PeerDomainRcp::obtainVerUpd() {
  std::lock_guard<std::mutex> g(m_);
  if (!vu_) vu_ = makeDomainVerUpd(rccp_->getVuva(), id_.c_str(), getVORNActiveVersionNum());
  ++vuUses_;
  return vu_;
}

void PeerDomainRcp::releaseVerUpd() {
  std::lock_guard<std::mutex> g(m_);
  if (vuUses_ > 0 && --vuUses_ == 0) {
    delete vu_;
    vu_ = nullptr;
  }
}

uint64_t PeerDomainRcp::getConfigVersion() {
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
  *list = nullptr;
  *version = getConfigVersion();
}

void PeerDomainRcp::exitAndRestart(int code, int tmpl, int errType, const char* file, int line, const char* version,
                                   const void* detail, int detailLen, int stopGS) {
  (void)errType;
  unlink(vn::root_path("/var/vn/cfg/DomainRM-online.autostart").c_str());
  if (stopGS) {
    char reply[SXM_REPLY_LEN];
    short len = sizeof reply;
    do_sxmstop(nullptr, "vngpvsglsm", 0, SXM_STOP_NORMAL, &len, reply, 0);
    len = sizeof reply;
    do_sxmstop(nullptr, "vngpvs", 0, SXM_STOP_NORMAL, &len, reply, 0);
  }
  if (tmpl != -1) log_error(tmpl, file, line, version, LOG_KIND_ERROR, detail, detailLen, nullptr);
  fflush(nullptr);
  _exit(code);
}

void PeerDomainRcp::onlineFailedBailOut() { bailOutAfterFailedOnline(); }

void PeerDomainRcp::setOpQuorumState(int state) {
  if (state == opQuorumState_) return;
  opQuorumState_ = state;
  const int tmpl = state == 0 ? DOMAINRM_HASQUORUM_ST : state == 1 ? DOMAINRM_PENDINGQUORUM_ER : DOMAINRM_NOQUORUM_ER;
  log_error(tmpl, __FILE__, __LINE__, "1.1", state == 0 ? LOG_KIND_STATUS : LOG_KIND_ERROR, nullptr, 0, nullptr);
}

void PeerDomainRcp::setMixedVersions(uint32_t f) { mixed_ = f; }

int PeerDomainRcp::getCachedNodeNum() {
  if (nodeNum_ < 0) nodeNum_ = getNodeNumber(rccp_->getVuva()->getNodeId(), 1);
  return nodeNum_;
}

// ---- Classes of the table ------------------------------------------------------------------

DomainClassRccp::DomainClassRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                                 vorn_rmf3v::RMVerUpd* vu)
    : RMRccp(className, t, cp), cp_(cp), vu_(vu) {}

NetworkInterfaceRccp::~NetworkInterfaceRccp() {
  if (pNetworkInterfaceRccp == this) pNetworkInterfaceRccp = nullptr;
}
void NetworkInterfaceRccp::freeNetIfInfo(NetIfInfo* list) {
  while (list) {
    NetIfInfo* n = list->pNext;
    delete list;
    list = n;
  }
}
CommunicationGroupRccp::~CommunicationGroupRccp() {
  if (pCommunicationGroupRccp == this) pCommunicationGroupRccp = nullptr;
}
VORNParametersRccp::~VORNParametersRccp() {
  if (pVORNParametersRccp == this) pVORNParametersRccp = nullptr;
}
void VORNParametersRccp::SetThreadPriorities() {
  debugf(8, "SetThreadPriorities: no fixed priority");
  SetPrioAllThreads(0);
}
TieBreakerRccp::~TieBreakerRccp() {
  if (pTieBreakerRccp == this) pTieBreakerRccp = nullptr;
}

}  // namespace domainrm

namespace domainrm {

// ---- Peer domain class action ---------------------------------------------------------------

PeerDomainRcp* PeerDomainRccp::findDomainByName(const char* name) {
  if (!name) return nullptr;
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* d = dynamic_cast<PeerDomainRcp*>(r); d && std::strcmp(d->getName(), name) == 0) return d;
  return nullptr;
}

void PeerDomainRccp::propagationAction(uint32_t actionId, const vn_structured_data_t* in,
                                       vorn_rmf3v::RMActionResponse* rsp) {
  auto refuse = [&](uint32_t code, int msgId) {
    cu_error_t* e = pkg_error(code, msgId, "PeerDomainRccp::propagationAction", __LINE__, __FILE__, nullptr);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    rsp->complete();
  };
  if (!in || in->element_count < 2 || in->elements[0].data_type != VN_UINT32 ||
      in->elements[1].data_type != VN_CHAR_PTR)
    return refuse(4, 22);
  PeerDomainRcp* d = findDomainByName(in->elements[1].value.ptr_char);
  if (!d) return refuse(6, 23);
  if (in->elements[0].value.val_uint32 == 1) processPropagationMessage(d->getPropagation(), in, rsp);
}

// ---- Node-id maps ----------------------------------------------------------------------------

namespace {
size_t mapBytes(uint32_t entries) {
  return offsetof(NodeIdMap, nodeList) + size_t(entries) * sizeof(NodeIdMap::Entry);
}
// The index of the first entry with the id found by the binary search, or -1.
int findEntry(const NodeIdMap* map, uint64_t nodeId, bool quorumOnly) {
  if (!map) return -1;
  int bottom = 0, top = int(map->usedEntries) - 1;
  while (bottom <= top) {
    const int mid = (bottom + top) / 2;
    const NodeIdMap::Entry& e = map->nodeList[mid];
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
  explicit Row(size_t n) : types(n, VN_UNKNOWN), vals(n, vn_value_t{}) {}
  Row(const Row&) = delete;
  ~Row() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
  }
  const vn_array_t* array(size_t i, vn_data_type_t t) const {
    const vn_array_t* a = types[i] == t ? vals[i].ptr_array : nullptr;
    return a && a->element_count ? a : nullptr;
  }
};
}  // namespace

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
  const uint64_t size = uint64_t(rows) + extra;
  if (size == 0 || size > UINT32_MAX) {
    if (t) tree->closeTable(t);
    if (size == 0) return;
    throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  auto* map = static_cast<NodeIdMap*>(std::calloc(1, mapBytes(uint32_t(size))));
  if (!map) {
    if (t) tree->closeTable(t);
    throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  map->maxEntries = uint32_t(size);
  const char* cols[] = {"NodeList", "NodeIDs", "IsQuorumNode", "Name"};
  const uint32_t ncols = withNames ? 4 : 3;
  try {
    for (uint32_t i = 0; i < rows; ++i) {
      Row r(ncols);
      t->getValues(i, cols, ncols, r.types.data(), r.vals.data());
      const vn_array_t* numbers = r.array(0, VN_UINT32_ARRAY);
      const vn_array_t* ids = r.array(1, VN_UINT64_ARRAY);
      if (!numbers || !ids) continue;
      const char* name = withNames && r.types[3] == VN_CHAR_PTR ? r.vals[3].ptr_char : nullptr;
      const uint32_t quorum = r.types[2] == VN_UINT32 ? r.vals[2].val_uint32 : 0;
      if (insNodeIdMapEntry(map, ids->elements[0].val_uint64, numbers->elements[0].val_uint32, quorum, name) != 0)
        throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "insNodeIdMapEntry", ENOMEM);
    }
  } catch (...) {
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
  for (uint32_t i = 0; i < map->usedEntries; ++i) std::free(map->nodeList[i].pName);
  std::free(map);
}

int PeerNodeRccp::insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, uint32_t nodeNumber, uint32_t isQuorumNode,
                                    const char* name) {
  if (!map || map->usedEntries >= map->maxEntries) return -1;
  char* copy = nullptr;
  if (name && !(copy = strdup(name))) return -1;
  // An id already present: the new entry goes after the ones there.
  int bottom = 0, top = int(map->usedEntries) - 1;
  while (bottom <= top) {
    const int mid = (bottom + top) / 2;
    if (map->nodeList[mid].nodeId > nodeId)
      top = mid - 1;
    else
      bottom = mid + 1;
  }
  const uint32_t at = uint32_t(top + 1);
  std::memmove(&map->nodeList[at + 1], &map->nodeList[at], (map->usedEntries - at) * sizeof(NodeIdMap::Entry));
  map->nodeList[at] = NodeIdMap::Entry{nodeId, nodeNumber, copy, isQuorumNode};
  ++map->usedEntries;
  return 0;
}

void PeerNodeRccp::rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, false);
  if (at < 0) return;
  std::free(map->nodeList[at].pName);
  std::memmove(&map->nodeList[at], &map->nodeList[at + 1], (map->usedEntries - uint32_t(at) - 1) * sizeof(NodeIdMap::Entry));
  --map->usedEntries;
}

int PeerNodeRccp::lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId, uint32_t* isQuorumNode) {
  const int at = findEntry(map, nodeId, false);
  if (at < 0) return -1;
  if (isQuorumNode) *isQuorumNode = map->nodeList[at].isQuorumNode;
  return int(map->nodeList[at].nodeNumber);
}

int PeerNodeRccp::lookupQuorumNodeNumber(const NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, true);
  return at < 0 ? -1 : int(map->nodeList[at].nodeNumber);
}

const char* PeerNodeRccp::lookupNodeName(const NodeIdMap* map, uint64_t nodeId) {
  const int at = findEntry(map, nodeId, false);
  return at < 0 ? nullptr : map->nodeList[at].pName;
}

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
  for (vorn_rmf3v::RMRcp* r : c->rcps())
    if (auto* x = dynamic_cast<R*>(r); x && match(*x)) return x;
  return nullptr;
}
}  // namespace

vn_binary_t* PeerNodeRccp::getLocalLatestPublicKeyIfChanged(const vn_binary_t* kept) {
  sec_buffer_desc token{0, nullptr};
  if (sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &token) != 0 || token.length < 0) {
    sec_release_buffer(&token);
    return nullptr;
  }
  const uint32_t len = uint32_t(token.length);
  vn_binary_t* copy = nullptr;
  if (!kept || kept->length != len || std::memcmp(kept->data, token.value, len) != 0) {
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

// ---- Network interfaces ----------------------------------------------------------------------

NetIfInfo* NetworkInterfaceRccp::allocNetIfInfo(const char* name, uint32_t flags, const vn_resource_handle_t* rh,
                                                uint64_t nodeId, uint32_t variety, const char* addr, const char* mask,
                                                const char* subnetId, const char* dstAddr, const char* deviceName,
                                                const char* commGroup, uint32_t heartbeat, uint32_t adapterType,
                                                uint32_t adapterLID, uint32_t adapterNetworkID,
                                                uint64_t adapterNetworkID64, uint32_t adapterPortID,
                                                const char* hardwareAddress, const char* devicePathName) {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  NetIfInfo* n = nullptr;
  try {
    n = new NetIfInfo;
    n->pName = text(name);
    n->flags = flags;
    if (rh) n->rh = *rh;
    n->nodeId = nodeId;
    n->variety = variety;
    n->pIpAddr = text(addr);
    n->pSubnetMask = text(mask);
    n->pSubnetId = text(subnetId);
    if (variety == 2)
      n->pDstAddr = text(dstAddr);
    else
      n->pHardwareAddress = text(hardwareAddress);
    n->pDeviceName = text(deviceName);
    n->pCommGroup = text(commGroup);
    n->heartbeatActive = heartbeat;
    n->adapterType = adapterType;
    n->adapterLID = adapterLID;
    n->adapterNetworkID = adapterNetworkID;
    n->adapterNetworkID64 = adapterNetworkID64;
    n->adapterPortID = adapterPortID;
    n->pDevicePathName = text(devicePathName);
  } catch (const std::bad_alloc&) {
    delete n;
    throw vorn_rmf::RMOperError("NetworkInterfaceRccp::allocNetIfInfo", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  return n;
}

int NetworkInterfaceRccp::computeSubnetId(const char* addr, const char* mask, char* subnet) {
  std::string s;
  const int rc = domainrm::computeSubnetId(addr, mask, s);
  std::snprintf(subnet, 46, "%s", s.c_str());
  return rc;
}

NetworkInterfaceRcp* NetworkInterfaceRccp::findRcpByIpAddr(const char* addr) {
  if (!addr) return nullptr;
  return findRcp<NetworkInterfaceRcp>(this,
                                      [&](const NetworkInterfaceRcp& r) { return std::strcmp(r.getIpAddr(), addr) == 0; });
}

void NetworkInterfaceRccp::freeNetIfList(NetIfList* list) {
  while (list) {
    NetIfList* n = list->pNext;
    delete list;
    list = n;
  }
}

NetworkInterfaceRcp::NetworkInterfaceRcp(const vn_resource_handle_t* h, NetworkInterfaceRccp* c, const char* ipAddr,
                                         uint32_t variety)
    : RMRcp(h, c, variety), ipAddr_(ipAddr ? ipAddr : "") {}

void NetworkInterfaceRcp::setOpState(int state) {
  if (state == opState_) return;
  debugf(1, "NetworkInterfaceRcp::setOpState %s: %d -> %d", ipAddr_.c_str(), opState_, state);
  opState_ = state;
  vorn_rmf::rm_attribute_value v{0, VN_UINT32, {}};  // OpState
  v.rm_value.val_uint32 = uint32_t(state);
  notifyDynamicResourceAttrsModified(&v, 1);
}

// ---- Shared helpers over the classes ---------------------------------------------------------

namespace {
int tpvsRequest(PeerDomainRcp* d, int code, const char* args) {
  PeerDomainRccp* c = d ? d->getRccp() : pPeerDomainRccp;
  if (!c) return 100;
  int result = 0;
  c->sendReqSubsystem("vntpvs", code, args, &result);
  return result;
}
}  // namespace

int activateTPVSBlockageProtection(int haltMethod, int respTimeSec, int deadManSwitch, PeerDomainRcp* d) {
  const std::string args = blockageProtectionArgs(respTimeSec, haltMethod, deadManSwitch);
  if (pTrace)
    pTrace->recordString(DRD_SUMMARY, 0, 51, "activateTPVSBlockageProtection dms=%d method=%d resp=%d", deadManSwitch,
                         deadManSwitch ? haltMethod : 100, respTimeSec);
  return tpvsRequest(d, 556, args.c_str());
}

int deactivateTPVSBlockageProtection(PeerDomainRcp* d) { return tpvsRequest(d, 557, ""); }

void makeOneResourceHandle(uint16_t classId, const uint32_t* rsrcId, int nodeNumber, int fixed,
                           vn_resource_handle_t* out) {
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
  const uint32_t mixed = uint32_t(evalMixedVersions(d->getVORNActiveVersion(), d));
  if (mixed != d->getMixedVersions()) d->setMixedVersions(mixed);
}

int isCorvaneCodeActivated() {
  std::function<uint32_t()> committed;
  if (pCurrentDomain && pPeerNodeRccp) committed = [] { return pPeerNodeRccp->getCommittedVORNVersionNum(); };
  return areNewNetworkInterfaceAttributesAvailable(1, 0, committed);
}

}  // namespace domainrm
