// Interface records: the interface table read into NetIfInfo lists, records made and freed,
// marked records queued as versioned changes, and the small helpers about interfaces that the
// class, the harvest and the resources share.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn/root.h"

namespace domainrm {

namespace {

// The columns in the order the reader and the writer use; the first 11 always, then 3 of
// epoch 1 and 4 of epoch 2.
const char* const kColumns[] = {"Name",          "ResourceHandle", "NodeIDs",     "IPAddress",   "SubnetMask",
                                "Subnet",        "CommGroup",      "HeartbeatActive", "Variety", "DstAddress",
                                "DeviceName",    "DeviceSubType",  "LogicalID",   "NetworkID",   "NetworkID64",
                                "PortID",        "HardwareAddress", "DevicePathName"};
constexpr uint32_t kBaseColumns = 11, kEpoch1Columns = 3, kEpoch2Columns = 4;

// Attribute ids of the interface rows (the class's attribute table).
enum AttrId : int32_t {
  A_ResourceHandle = 0,
  A_Name = 1,
  A_Variety = 2,
  A_NodeIDs = 3,
  A_DeviceName = 4,
  A_IPAddress = 5,
  A_SubnetMask = 6,
  A_Subnet = 7,
  A_CommGroup = 8,
  A_HeartbeatActive = 9,
  A_DstAddress = 11,
  A_DeviceSubType = 12,
  A_LogicalID = 13,
  A_NetworkID = 14,
  A_NetworkID64 = 15,
  A_PortID = 16,
  A_HardwareAddress = 17,
  A_DevicePathName = 18,
};

// One row's values; pointer values are the row's to free.
struct RowValues {
  vn_data_type_t types[18];
  vn_value_t vals[18];
  uint32_t n;
  explicit RowValues(uint32_t cols) : n(cols) {
    for (uint32_t i = 0; i < 18; ++i) {
      types[i] = VN_UNKNOWN;
      vals[i].val_uint64 = 0;
    }
  }
  RowValues(const RowValues&) = delete;
  ~RowValues() {
    for (uint32_t i = 0; i < n; ++i)
      if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
  }
  std::string text(uint32_t i) const {
    return types[i] == VN_CHAR_PTR && vals[i].ptr_char ? std::string(vals[i].ptr_char) : std::string();
  }
  uint32_t u32(uint32_t i, uint32_t dflt) const {
    return types[i] == VN_UINT32 || types[i] == VN_INT32 ? vals[i].val_uint32 : dflt;
  }
  uint64_t u64(uint32_t i) const { return types[i] == VN_UINT64 || types[i] == VN_INT64 ? vals[i].val_uint64 : 0; }
};

uint32_t columnsAvailable() {
  uint32_t n = kBaseColumns;
  if (netifEpochAvailable(1)) {
    n += kEpoch1Columns;
    if (netifEpochAvailable(2)) n += kEpoch2Columns;
  }
  return n;
}

NetIfInfo* recordOfRow(const RowValues& r) {
  auto* n = new NetIfInfo;
  n->pName = r.text(0);
  if (r.types[1] == VN_RSRC_HANDLE_PTR && r.vals[1].ptr_rsrc_handle) n->rh = *r.vals[1].ptr_rsrc_handle;
  if (r.types[2] == VN_UINT64_ARRAY && r.vals[2].ptr_array && r.vals[2].ptr_array->element_count > 0)
    n->nodeId = r.vals[2].ptr_array->elements[0].val_uint64;
  n->pIpAddr = r.text(3);
  n->pSubnetMask = r.text(4);
  n->pSubnetId = r.text(5);
  n->pCommGroup = r.text(6);
  n->heartbeatActive = r.u32(7, 0);
  n->variety = r.u32(8, 0);
  n->pDstAddr = r.text(9);
  n->pDeviceName = r.text(10);
  n->adapterType = 0;
  n->adapterLID = -1;
  if (r.n > kBaseColumns) {
    n->adapterType = r.u32(11, 0);
    n->adapterLID = int32_t(r.u32(12, uint32_t(-1)));
    n->adapterNetworkID = r.u32(13, 0);
  }
  if (r.n > kBaseColumns + kEpoch1Columns) {
    n->adapterNetworkID64 = r.u64(14);
    n->adapterPortID = r.u32(15, 0);
    n->pHardwareAddress = r.text(16);
    n->pDevicePathName = r.text(17);
  }
  return n;
}

std::mutex& reEvalMutex() {
  static std::mutex m;
  return m;
}
int reEvalFlag = 0;

pthread_once_t harvestLockOnce = PTHREAD_ONCE_INIT;

}  // namespace

pthread_mutex_t NetworkInterfaceRccp::itsHarvestScheduleLock;

// ---- Records ---------------------------------------------------------------------------------

char* NetworkInterfaceRccp::lclStrDup(const char* s, const char* fn) {
  if (!s) return nullptr;
  char* c = strdup(s);
  if (!c) throw vorn_rmf::RMOperError(fn ? fn : "lclStrDup", __LINE__, __FILE__, "strdup", ENOMEM);
  return c;
}

NetIfInfo* NetworkInterfaceRccp::allocNetIfInfo(const char* name, uint32_t flags, const vn_resource_handle_t* rh,
                                                uint64_t nodeId, uint32_t variety, const char* addr, const char* mask,
                                                const char* subnetId, const char* dstAddr, const char* deviceName,
                                                const char* commGroup, uint32_t heartbeat, uint32_t adapterType,
                                                uint32_t adapterLID, uint32_t adapterNetworkID,
                                                uint64_t adapterNetworkID64, uint32_t adapterPortID,
                                                const char* hardwareAddress, const char* devicePathName) {
  // The record's texts are its own copies; a null text reads as the empty one.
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
    n->if_UpRun = 0;
    n->adapterType = adapterType;
    n->adapterLID = int32_t(adapterLID);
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

void NetworkInterfaceRccp::freeNetIfInfo(NetIfInfo* list) {
  while (list) {
    NetIfInfo* n = list->pNext;
    delete list;
    list = n;
  }
}

void NetworkInterfaceRccp::getNetIfInfo(NetIfInfo** out, vorn_rmf::RMTree* tree, const char* select) {
  static const char* const fn = "NetworkInterfaceRccp::getNetIfInfo";
  *out = nullptr;
  const uint32_t ncols = columnsAvailable();
  vorn_rmf::RMBaseTable* table = nullptr;
  vorn_rmf::RMBaseTable* opened = nullptr;
  vorn_rmf::RMBaseTable* selected = nullptr;
  NetIfInfo* head = nullptr;
  NetIfInfo** tail = &head;
  try {
    // The live class's own table when it serves this tree; otherwise the tree's table.
    NetworkInterfaceRccp* c = pNetworkInterfaceRccp;
    if (c && c->getResourceTable()) {
      vorn_rmf3v::RMVerUpd* vu = c->domainVerUpd();
      vorn_rmf::RMTree* own = vu ? vu->getTree() : (c->getVuva() ? c->getVuva()->getTree() : nullptr);
      if (own == tree) table = c->getResourceTable();
    }
    if (!table) {
      if (!tree) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "openServerTable", EINVAL);
      opened = tree->openServerTable("/ZRQ/NetworkInterface/Resources", 1);
      table = opened;
    }
    if (select) {
      selected = table->select(select, nullptr, 0, kColumns, ncols);
      table = selected;
    }
    const uint32_t rows = table->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      RowValues r(ncols);
      table->getValues(i, kColumns, ncols, r.types, r.vals);
      NetIfInfo* n = nullptr;
      try {
        n = recordOfRow(r);
      } catch (const std::bad_alloc&) {
        throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
      }
      *tail = n;
      tail = &n->pNext;
    }
  } catch (...) {
    if (selected && tree) tree->closeTable(selected);
    if (opened) tree->closeTable(opened);
    freeNetIfInfo(head);
    *out = nullptr;
    throw;
  }
  if (selected && tree) tree->closeTable(selected);
  if (opened) tree->closeTable(opened);
  *out = head;
}

NetIfQueue verUpdQueue(vorn_rmf3v::RMVerUpd* vu) {
  NetIfQueue q;
  q.add = [vu](const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n) {
    vu->addResource(1, h, v, n, nullptr);
  };
  q.chg = [vu](const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n) {
    vu->chgResource(1, h, v, n, nullptr);
  };
  q.del = [vu](const vn_resource_handle_t* h) { vu->delResource(1, h, nullptr); };
  q.newHandle = [](uint16_t classId, vn_resource_handle_t* h) {
    makeOneResourceHandle(classId, nullptr, pVuva ? pVuva->getNodeNumber() : 0, 0, h);
  };
  q.epoch = [](int e) { return netifEpochAvailable(e); };
  return q;
}

int NetworkInterfaceRccp::updateNetIfInfo(NetIfInfo* list, vorn_rmf3v::RMVerUpd* vu, uint16_t classId) {
  return domainrm::updateNetIfInfo(list, verUpdQueue(vu), classId);
}

int updateNetIfInfo(NetIfInfo* list, const NetIfQueue& q, uint16_t classId) {
  int count = 0;
  const bool epoch1 = q.epoch(1) != 0;
  const bool epoch2 = epoch1 && q.epoch(2) != 0;
  // One element of the node ids, reused for every record.
  alignas(vn_array_t) unsigned char nodesBlock[sizeof(vn_array_t) + sizeof(vn_value_t)] = {};
  auto* nodes = reinterpret_cast<vn_array_t*>(nodesBlock);
  nodes->element_count = 1;
  for (NetIfInfo* r = list; r; r = r->pNext) {
    const uint32_t mark = r->flags & 7;
    if (mark == NETIF_DELETED) {
      q.del(&r->rh);
      ++count;
      continue;
    }
    if (mark != NETIF_NEW && mark != NETIF_CHANGED && mark != (NETIF_NEW | NETIF_CHANGED)) continue;
    nodes->elements[0].val_uint64 = r->nodeId;
    vorn_rmf::rm_attribute_value v[20];
    uint32_t n = 0;
    auto str = [&](int32_t id, const std::string& s) {
      v[n].rm_attribute_id = id;
      v[n].rm_data_type = VN_CHAR_PTR;
      v[n].rm_value.ptr_char = const_cast<char*>(s.c_str());
      ++n;
    };
    auto u32 = [&](int32_t id, vn_data_type_t t, uint32_t x) {
      v[n].rm_attribute_id = id;
      v[n].rm_data_type = t;
      v[n].rm_value.val_uint64 = 0;
      v[n].rm_value.val_uint32 = x;
      ++n;
    };
    static const std::string kEmpty;
    str(A_Name, r->pName);
    v[n].rm_attribute_id = A_NodeIDs;
    v[n].rm_data_type = VN_UINT64_ARRAY;
    v[n].rm_value.ptr_array = nodes;
    ++n;
    str(A_IPAddress, r->pIpAddr);
    str(A_SubnetMask, r->pSubnetMask);
    str(A_Subnet, r->pSubnetId);
    str(A_CommGroup, r->pCommGroup);
    u32(A_HeartbeatActive, VN_UINT32, r->heartbeatActive);
    u32(A_Variety, VN_UINT32, r->variety);
    str(A_DstAddress, r->variety == 2 ? r->pDstAddr : kEmpty);
    str(A_DeviceName, r->pDeviceName);
    if (epoch1) {
      u32(A_DeviceSubType, VN_UINT32, r->adapterType);
      u32(A_LogicalID, VN_INT32, uint32_t(r->adapterLID));
      u32(A_NetworkID, VN_UINT32, r->adapterNetworkID);
    }
    if (epoch2) {
      v[n].rm_attribute_id = A_NetworkID64;
      v[n].rm_data_type = VN_UINT64;
      v[n].rm_value.val_uint64 = r->adapterNetworkID64;
      ++n;
      u32(A_PortID, VN_UINT32, r->adapterPortID);
      str(A_HardwareAddress, r->pHardwareAddress);
      str(A_DevicePathName, r->pDevicePathName);
    }
    if (r->flags & NETIF_NEW) {
      if (r->rh.id[0] == 0) q.newHandle(classId, &r->rh);
      v[n].rm_attribute_id = A_ResourceHandle;
      v[n].rm_data_type = VN_RSRC_HANDLE_PTR;
      v[n].rm_value.ptr_rsrc_handle = &r->rh;
      ++n;
      q.add(&r->rh, v, n);
    } else {
      q.chg(&r->rh, v, n);
    }
    ++count;
  }
  return count;
}

int NetworkInterfaceRccp::computeSubnetId(const char* addr, const char* mask, char* subnet) {
  subnet[0] = '\0';
  if (!addr || !mask) return addr && std::strchr(addr, ':') ? -2 : -1;
  if (std::strchr(addr, ':')) {
    unsigned char a[16], m[16];
    if (inet_pton(AF_INET6, addr, a) != 1) return -2;
    if (inet_pton(AF_INET6, mask, m) != 1) return -1;
    for (int i = 0; i < 16; ++i) a[i] &= m[i];
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, a, text, sizeof text)) return -2;
    std::snprintf(subnet, 46, "%s", text);
    return 0;
  }
  in_addr a{}, m{};
  if (inet_aton(addr, &a) == 0 || inet_aton(mask, &m) == 0) return -1;
  in_addr s{};
  s.s_addr = a.s_addr & m.s_addr;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &s, text, sizeof text)) return -1;
  std::snprintf(subnet, 46, "%s", text);
  return 0;
}

// ---- Helpers ---------------------------------------------------------------------------------

void initialize_HarvestScheduleLock() { InitRecursiveMutex(&NetworkInterfaceRccp::itsHarvestScheduleLock); }

pthread_mutex_t* harvestScheduleLock() {
  pthread_once(&harvestLockOnce, initialize_HarvestScheduleLock);
  return &NetworkInterfaceRccp::itsHarvestScheduleLock;
}

void deleteNetworkInterfaceRccp(NetworkInterfaceRccp*& p) {
  if (pVuva) pVuva->deinstantiateRccp<NetworkInterfaceRccp>(p, "ZRQ.NetworkInterface", pVuva);
}

int mapInterfaceType(int t) {
  switch (t) {
    case 1:
    case 6:
    case 32:
    case 772:
    case 774:
    case 780:
    case 800:
      return t;
    case 256:
    case 257:
    case 258:
    case 259:
    case 512:
      return 256;
    default:
      return 0;
  }
}

int get_hw_addr(const char* name, int, unsigned char* out, uint32_t* type, int sock) {
  int s = sock;
  if (s == -1) {
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      std::perror("socket");
      return -1;
    }
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name ? name : "");
  int rc = 0;
  if (netifIoctl(s, SIOCGIFHWADDR, &ifr) == 0) {
    if (type) *type = uint32_t(mapInterfaceType(ifr.ifr_hwaddr.sa_family));
    std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
    rc = 6;
  }
  if (sock == -1) close(s);
  return rc;
}

char* getHardwareAddress(const char* name, uint32_t* type, int sock) {
  unsigned char hw[6];
  const int n = get_hw_addr(name, int(sizeof hw), hw, type, sock);
  if (n < 0) return strdup("");
  if (n == 0) return nullptr;
  char text[97] = "";
  size_t len = 0;
  for (int i = 0; i < n && len < 96; ++i)
    len += size_t(std::snprintf(text + len, sizeof text - len, i ? ":%2.2x" : "%2.2x", hw[i]));
  return strdup(text);
}

int isInterfaceVirtual(const char* name) {
  static const char* const kPrefixes[] = {"dummy"};
  if (!name) return 0;
  for (const char* p : kPrefixes) {
    const size_t n = std::strlen(p);
    if (std::strncmp(name, p, n) == 0 && name[n] >= '0' && name[n] <= '9') return 1;
  }
  return 0;
}

int isInvalidIPAddress(const char* addr) { return addr && std::strcmp(addr, "0.0.0.0") == 0 ? 1 : 0; }

int isInvalidForHeartbeat(const NetIfInfo* rec) { return rec ? isInvalidIPAddress(rec->pIpAddr.c_str()) : 0; }

void requestReEvaluateNeworkInterfaceOpStates() {
  std::lock_guard<std::mutex> g(reEvalMutex());
  reEvalFlag = 1;
}

int queryAndClearForceReEvalOpStates() {
  std::lock_guard<std::mutex> g(reEvalMutex());
  const int f = reEvalFlag;
  reEvalFlag = 0;
  return f;
}

int isInterfaceInDeviceList(const char* name) {
  if (!name) return 0;
  // The kernel's own list (of the caller's network namespace), never under the run root.
  std::FILE* f = std::fopen("/proc/net/dev", "r");
  if (!f) return 0;
  char pattern[64];
  std::snprintf(pattern, sizeof pattern, "%s:", name);
  const size_t plen = std::strlen(pattern);
  char line[256];
  int found = 0;
  for (int i = 0; i < 2 && fgets_trunc(line, sizeof line, f); ++i) {
  }
  while (!found && fgets_trunc(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, pattern, plen) == 0) found = 1;
  }
  std::fclose(f);
  return found;
}

namespace {
std::mutex pxcM;
int pxcCached = -1;
}  // namespace

int runningOnAnPXC() {
  std::lock_guard<std::mutex> g(pxcM);
  if (pxcCached != -1) return pxcCached;
  if (access(vn::root_path("/opt/pxs/bin/lspxs").c_str(), F_OK) == 0) {
    pxcCached = 1;
    return 1;
  }
  if (errno == ENOENT) pxcCached = 0;
  return 0;
}

void runningOnAnPXCResetForTest() {
  std::lock_guard<std::mutex> g(pxcM);
  pxcCached = -1;
}

int isHPCIF(uint32_t adapterType) {
  static const uint32_t kTypes[] = {32, 9314, 9315, 9696, 9697, 9698, 9699};
  for (int i = int(sizeof kTypes / sizeof kTypes[0]) - 1; i >= 0; --i)
    if (kTypes[i] == adapterType) return 1;
  return 0;
}

void filterOutAttrByEpoch(NetIfInfo* rec, int epoch) {
  if (!rec || epoch != 2) return;
  rec->adapterNetworkID64 = 0;
  rec->adapterPortID = 0;
  rec->pHardwareAddress.clear();
  rec->pHardwareAddress.shrink_to_fit();
  rec->pDevicePathName.clear();
  rec->pDevicePathName.shrink_to_fit();
}

int netifEpochAvailable(int epoch, uint32_t packed) {
  std::function<uint32_t()> committed;
  if (pCurrentDomain && pPeerNodeRccp) committed = [] { return pPeerNodeRccp->getCommittedVORNVersionNum(); };
  return areNewNetworkInterfaceAttributesAvailable(epoch, packed, committed);
}

}  // namespace domainrm
