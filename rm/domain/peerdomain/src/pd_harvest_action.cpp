// Class action "Harvest": who this node is (node id, a new peer-node handle, installed version,
// public host key, key types, security configuration) and its network interfaces, freshly
// harvested. The request comes from any client the broker admits: every element is checked by
// index and type before it is used.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "domainrm.h"
#include "vn/cu_sys.h"
#include "vn/mss.h"
#include "vn/pd_actions.h"
#include "vn/rmf_errors.h"
#include "vn/sec.h"
#include "vn/sec_cfg.h"
#include "vn/sec_hostkey.h"

namespace domainrm {

namespace {

constexpr const char* kFn = "PeerDomainRccp::harvestAction";
// What of an interface's heartbeat word other nodes learn: unusable, bond member, virtual.
constexpr uint32_t kHarvestHeartbeatMask = 0x38000000u;
constexpr uint32_t kReharvest = 0x10;

void sendCatalogError(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, cu_error_t* e) {
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
}

// Buffers the records point into; released once the records are added or the action failed.
struct HarvestBuffers {
  sec_buffer_desc token{0, nullptr}, cfg{0, nullptr};
  uint32_t* keyTypes = nullptr;
  vn_binary_t* key = nullptr;
  vn_binary_t* secCfg = nullptr;
  vn_array_t* types = nullptr;
  NetIfInfo* ifs = nullptr;
  ~HarvestBuffers() {
    sec_release_buffer(&token);
    sec_release_buffer(&cfg);
    std::free(keyTypes);
    std::free(key);
    std::free(secCfg);
    std::free(types);
    NetworkInterfaceRccp::freeNetIfInfo(ifs);
  }
};

vn_binary_t* binaryOf(const void* bytes, int32_t len) {
  const size_t n = len > 0 ? size_t(len) : 0;
  auto* b = static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + n));
  if (!b) throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "malloc", errno);
  b->length = uint32_t(n);
  if (n) std::memcpy(b->data, bytes, n);
  return b;
}

void setU32(vn_structured_data_element_t& e, uint32_t v) {
  e.data_type = VN_UINT32;
  e.value.val_uint64 = 0;
  e.value.val_uint32 = v;
}
void setU64(vn_structured_data_element_t& e, uint64_t v) {
  e.data_type = VN_UINT64;
  e.value.val_uint64 = v;
}
void setText(vn_structured_data_element_t& e, const char* s) {
  e.data_type = VN_CHAR_PTR;
  e.value.ptr_char = const_cast<char*>(s ? s : "");
}

// The framework's structured data of n elements on the stack.
template <uint32_t N>
struct Record {
  uint32_t count = N, reserved = 0;
  vn_structured_data_element_t el[N]{};
  const vn_structured_data_t* sd() const { return reinterpret_cast<const vn_structured_data_t*>(this); }
};
static_assert(offsetof(Record<8>, el) == offsetof(vn_structured_data_t, elements), "record layout");

// The tree "IW"'s interface rows, read with the table open (made when it is not there).
NetIfInfo* readLocalInterfaces(DomainRMVuva* cp) {
  vorn_rmf::RMTree* tree = cp->openClusterTree("IW");
  NetIfInfo* out = nullptr;
  bool mounted = false;
  vorn_rmf::RMBaseTable* table = nullptr;
  try {
    tree->mountTree();
    mounted = true;
    try {
      table = tree->openServerTable("/ZRQ/NetworkInterface/Resources", 2);
    } catch (const std::exception&) {
      table = NetworkInterfaceRccp::makeResourceTable(tree);
    }
    NetworkInterfaceRccp::getNetIfInfo(&out, tree, nullptr);
  } catch (...) {
    NetworkInterfaceRccp::freeNetIfInfo(out);
    if (table) tree->closeTable(table);
    if (mounted) tree->unmountTree();
    cp->closeClusterTree(tree);
    throw;
  }
  if (table) tree->closeTable(table);
  tree->unmountTree();
  cp->closeClusterTree(tree);
  return out;
}

}  // namespace

bool readHarvestRequest(const vn_structured_data_t* in, HarvestRequest& out) {
  static constexpr vn_data_type_t kTypes[6] = {VN_UINT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR,
                                               VN_UINT32, VN_UINT32,   VN_UINT32};
  if (!in || in->element_count < 6) return false;
  for (uint32_t i = 0; i < 6; ++i)
    if (in->elements[i].data_type != kTypes[i]) return false;
  if (!in->elements[1].value.ptr_char || !in->elements[2].value.ptr_rsrc_handle) return false;
  out.options = in->elements[0].value.val_uint32;
  out.domainName = in->elements[1].value.ptr_char;
  out.rh = in->elements[2].value.ptr_rsrc_handle;
  out.tsPort = in->elements[3].value.val_uint32;
  out.gsPort = in->elements[4].value.val_uint32;
  out.kvqPort = in->elements[5].value.val_uint32;
  return true;
}

void PeerDomainRccp::harvestAction(uint32_t actionId, const vn_structured_data_t* in,
                                   vorn_rmf3v::RMActionResponse* rsp) {
  if (in && in->element_count > 2)
    debugf(1, "harvestAction domain %s harvestInclSw 0x%x",
           in->elements[1].data_type == VN_CHAR_PTR && in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char
                                                                                      : "(none)",
           in->elements[0].data_type == VN_UINT32 ? in->elements[0].value.val_uint32 & 0xf : 0u);
  HarvestRequest req;
  if (!readHarvestRequest(in, req))
    return sendCatalogError(rsp, actionId, pkg_error(4, 10, kFn, __LINE__, __FILE__, nullptr));
  const bool reharvest = (req.options & kReharvest) != 0;

  try {
    if (checkForForeignDomainDefn())
      return sendCatalogError(rsp, actionId, pkg_error(7, 79, kFn, __LINE__, __FILE__, nullptr));
    const bool exists = findRcpByName(req.domainName) != nullptr;
    if (!reharvest) {
      if (exists)
        return sendCatalogError(rsp, actionId, pkg_error(1, 6, kFn, __LINE__, __FILE__, nullptr, req.domainName));
      cu_error_t* portErr = nullptr;
      checkPortInUse(req.tsPort, req.gsPort, req.kvqPort, &portErr);
      if (portErr) return sendCatalogError(rsp, actionId, portErr);
    }

    HarvestBuffers buf;
    Record<8> host;
    setU32(host.el[0], 2);
    setU64(host.el[1], cp_->getNodeId());
    vn_resource_handle_t handle = *cu_ptr_invld_rsrc_hndl_1;
    if (!reharvest) {
      uint16_t classId = 0;
      if (int rc = cp_->getResourceClassId("ZRQ.PeerNode", &classId); rc != 0)
        throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "getResourceClassId", rc);
      cp_->makeResourceHandles(classId, cp_->getNodeNumber(), 0, 1, &handle);
    }
    host.el[2].data_type = VN_RSRC_HANDLE_PTR;
    host.el[2].value.ptr_rsrc_handle = &handle;
    setText(host.el[3], cu_get_version_1());
    if (int rc = sec_get_localhost_token(2, &buf.token); rc != 0)
      throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "sec_get_localhost_token", rc);
    buf.key = binaryOf(buf.token.value, buf.token.length);
    sec_release_buffer(&buf.token);
    host.el[4].data_type = VN_BINARY_PTR;
    host.el[4].value.ptr_binary = buf.key;
    setU32(host.el[5], exists ? 1 : 0);
    int32_t nTypes = 0;
    if (int rc = mss__get_key_types(nullptr, &nTypes, &buf.keyTypes); rc != 0)
      throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "sec_get_key_types", rc);
    const uint32_t n = nTypes > 0 ? uint32_t(nTypes) : 0;
    buf.types = static_cast<vn_array_t*>(std::calloc(1, sizeof(vn_array_t) + n * sizeof(vn_value_t)));
    if (!buf.types) throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "malloc", errno);
    buf.types->element_count = n;
    for (uint32_t i = 0; i < n; ++i) buf.types->elements[i].val_uint32 = buf.keyTypes[i];
    host.el[6].data_type = VN_UINT32_ARRAY;
    host.el[6].value.ptr_array = buf.types;
    if (int rc = sec_get_cfg(&buf.cfg); rc != 0)
      throw vorn_rmf::RMOperError(kFn, __LINE__, __FILE__, "sec_get_cfg", rc);
    buf.secCfg = binaryOf(buf.cfg.value, buf.cfg.length);
    host.el[7].data_type = VN_BINARY_PTR;
    host.el[7].value.ptr_binary = buf.secCfg;
    rsp->actionResponse(actionId, host.sd());

    // A fresh harvest of the interfaces, with the periodic one held off meanwhile.
    NetworkInterfaceRccp* ni = pNetworkInterfaceRccp;
    if (cp_->getClusterName() == "IW")
      ni = cp_->instantiateRccp<NetworkInterfaceRccp>("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp_, nullptr,
                                                      USE_EXISTING_RCCP);
    if (ni) {
      const int scheduled = ni->removeHarvestOperation();
      try {
        ni->doHarvest(1);
      } catch (...) {
        if (scheduled) ni->addHarvestOperation();
        throw;
      }
      if (scheduled) ni->addHarvestOperation();
    }

    buf.ifs = readLocalInterfaces(cp_);
    Record<17> r;
    for (const NetIfInfo* i = buf.ifs; i; i = i->pNext) {
      if (i->pName.compare(0, 2, "lo") == 0) continue;
      setU32(r.el[0], 1);
      setText(r.el[1], i->pName.c_str());
      setText(r.el[2], i->pIpAddr.c_str());
      setText(r.el[3], i->pSubnetMask.c_str());
      setU64(r.el[4], i->nodeId);
      r.el[5].data_type = VN_RSRC_HANDLE_PTR;
      r.el[5].value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&i->rh);
      setU32(r.el[6], i->variety);
      setText(r.el[7], i->pDstAddr.c_str());
      setText(r.el[8], i->pDeviceName.c_str());
      setU32(r.el[9], i->heartbeatActive & kHarvestHeartbeatMask);
      setU32(r.el[10], i->adapterType);
      r.el[11].data_type = VN_INT32;
      r.el[11].value.val_uint64 = 0;
      r.el[11].value.val_int32 = i->adapterLID;
      setU32(r.el[12], i->adapterNetworkID);
      setU64(r.el[13], i->adapterNetworkID64);
      setU32(r.el[14], i->adapterPortID);
      setText(r.el[15], i->pHardwareAddress.c_str());
      setText(r.el[16], i->pDevicePathName.c_str());
      rsp->actionResponse(actionId, r.sd());
    }
  } catch (const std::exception& e) {
    sendCatalogError(rsp, actionId, vorn_rmf::RMMapExceptionToError(e));
  }
}

}  // namespace domainrm
