// Harvest, InitConfig and RemoveConfig on other nodes (HarvestInfo) and the public-key query
// (HarvestKey). Answers are another node's words: each value is taken through the bounded
// accessors below and checked against the bounds of drm_harvest.h before anything is kept.
#include "drm_harvest.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "domainrm.h"
#include "vn/bytes.h"
#include "vn/rmf_errors.h"
#include "vn/sec_hostkey.h"

namespace domainrm {

namespace {

constexpr uint32_t HB_ACTIVE = 0x1u, HB_UNUSABLE_IF = 0x08000000u, HB_CARRIED = 0x38000000u;
constexpr uint32_t kPeerDomainRequest = 3, kReharvestRequest = 19;
constexpr uint32_t kProtoError = 52;

// One structured datum of an answer, read element by element: an index past the count or an
// element of another type reads as absent.
class SdView {
 public:
  explicit SdView(const vn_structured_data_t* sd) : sd_(sd) {}
  uint32_t count() const { return sd_ ? sd_->element_count : 0; }
  vn_data_type_t type(uint32_t i) const { return i < count() ? sd_->elements[i].data_type : VN_UNKNOWN; }
  bool is(uint32_t i, vn_data_type_t t) const { return type(i) == t; }
  bool u32(uint32_t i, uint32_t& out) const {
    if (!is(i, VN_UINT32)) return false;
    out = sd_->elements[i].value.val_uint32;
    return true;
  }
  bool i32(uint32_t i, int32_t& out) const {
    if (!is(i, VN_INT32)) return false;
    out = sd_->elements[i].value.val_int32;
    return true;
  }
  bool u64(uint32_t i, uint64_t& out) const {
    if (!is(i, VN_UINT64)) return false;
    out = sd_->elements[i].value.val_uint64;
    return true;
  }
  // A null handle reads as the invalid one.
  bool handle(uint32_t i, vn_resource_handle_t& out) const {
    if (!is(i, VN_RSRC_HANDLE_PTR)) return false;
    const vn_resource_handle_t* h = sd_->elements[i].value.ptr_rsrc_handle;
    out = h ? *h : *cu_ptr_invld_rsrc_hndl_1;
    return true;
  }
  // A text of at most `max` bytes (a null one reads as empty); `tooLong` when it is longer.
  bool text(uint32_t i, size_t max, std::string& out, bool& tooLong) const {
    tooLong = false;
    if (!is(i, VN_CHAR_PTR)) return false;
    const char* p = sd_->elements[i].value.ptr_char;
    const size_t n = p ? strnlen(p, max + 1) : 0;
    if (n > max) {
      tooLong = true;
      return true;
    }
    out.assign(p ? p : "", n);
    return true;
  }
  // A binary's bytes, at most `max` of them (null reads as empty); `tooLong` beyond.
  bool binary(uint32_t i, size_t max, std::vector<uint8_t>& out, bool& tooLong) const {
    tooLong = false;
    if (!is(i, VN_BINARY_PTR)) return false;
    out.clear();
    const vn_binary_t* b = sd_->elements[i].value.ptr_binary;
    if (!b || b->length == 0) return true;
    if (b->length > max) {
      tooLong = true;
      return true;
    }
    vn::Reader r(b->data, b->length);
    out.resize(b->length);
    return r.bytes(out.data(), out.size());
  }
  // An array of unsigned 32, at most `max` codes.
  bool u32s(uint32_t i, size_t max, std::vector<uint32_t>& out, bool& tooLong) const {
    tooLong = false;
    if (!is(i, VN_UINT32_ARRAY)) return false;
    out.clear();
    const vn_array_t* a = sd_->elements[i].value.ptr_array;
    if (!a) return true;
    if (a->element_count > max) {
      tooLong = true;
      return true;
    }
    for (uint32_t k = 0; k < a->element_count; ++k) out.push_back(a->elements[k].val_uint32);
    return true;
  }

 private:
  const vn_structured_data_t* sd_;
};

[[noreturn]] void refuse(const char* function, int line, const char* what) {
  throw vorn_rmf::RMOperError(function, line, __FILE__, what, EPROTO);
}

vn_binary_t* newBinary(const std::vector<uint8_t>& bytes, const char* function) {
  auto* b = static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + bytes.size()));
  if (!b) throw vorn_rmf::RMOperError(function, __LINE__, __FILE__, "malloc", ENOMEM);
  b->length = uint32_t(bytes.size());
  if (!bytes.empty()) std::memcpy(b->data, bytes.data(), bytes.size());
  return b;
}

// The error an answer carried, mapped to this daemon's catalogue, raised.
[[noreturn]] void raiseMapped(const char* function, int line, uint32_t errNum, const cu_error_t* err) {
  cu_error_t* m = err ? DRDMapRspToError(err) : nullptr;
  if (!m) throw vorn_rmf::RMOperError(function, line, __FILE__, "answer error", int(errNum));
  std::unique_ptr<cu_error_t, void (*)(cu_error_t*)> keep(m, cu_rel_error_1);
  DRDException(function, line, __FILE__, m);
}

// A failed submit raises the request's own error (a copy); error 52 is traced first.
void checkRequest(const RMACRequestBaseV1& req, const char* function, int line) {
  if (!req.isFailed()) return;
  if (req.getErrorNumber() == int(kProtoError) && pTrace)
    pTrace->recordString(DRD_ERRORS, 1, 142, "%s: malformed answer", function);
  if (!req.getError()) throw vorn_rmf::RMOperError(function, line, __FILE__, "submitRequest", req.getErrorNumber());
  DRDException(function, line, __FILE__, req.getError());
}

// The pattern's last step: whatever went wrong becomes this target's error, state 5.
template <class Fn>
void asTargetError(KVQTargetInfo& t, vorn_rmf::RMErrorList* errors, Fn&& fn) {
  cu_error_t* e = nullptr;
  try {
    fn();
    return;
  } catch (const std::exception& x) {
    e = vorn_rmf::RMMapExceptionToError(x);
  } catch (...) {
    e = vorn_rmf::RMMapUnknownExceptionToError();
  }
  if (errors && e) errors->addError(t.getName(), e);
  cu_rel_error_1(e);
  t.setState(TGT_FAILED);
}

// An interface record of an answer, checked.
struct IfRecord {
  std::string name, addr, mask, dst, device, hwAddr, path;
  uint64_t nodeId = 0;
  vn_resource_handle_t rh{};
  uint32_t variety = 0, flags = 0, adapterType = 0, networkId = 0, portId = 0;
  int32_t lid = -1;
  uint64_t networkId64 = 0;
};

// False when the record is not an interface record (it is skipped); a bad text refuses it.
bool readInterface(const SdView& v, IfRecord& r) {
  static const char* const fn = "HarvestInfo::handleCallback";
  if (v.count() < 10) return false;
  static const vn_data_type_t kTypes[] = {VN_CHAR_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT64, VN_RSRC_HANDLE_PTR,
                                          VN_UINT32,   VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT32};
  for (uint32_t i = 0; i < 9; ++i)
    if (!v.is(i + 1, kTypes[i])) return false;
  bool tooLong = false;
  auto text = [&](uint32_t i, size_t max, std::string& out, const char* what) {
    v.text(i, max, out, tooLong);
    if (tooLong) refuse(fn, __LINE__, what);
  };
  text(1, kHarvestMaxName, r.name, "interface name too long");
  text(2, kHarvestMaxAddr, r.addr, "interface address too long");
  text(3, kHarvestMaxAddr, r.mask, "subnet mask too long");
  v.u64(4, r.nodeId);
  v.handle(5, r.rh);
  v.u32(6, r.variety);
  text(7, kHarvestMaxAddr, r.dst, "destination address too long");
  text(8, kHarvestMaxName, r.device, "device name too long");
  v.u32(9, r.flags);
  if (v.count() >= 13 && v.is(10, VN_UINT32) && v.is(11, VN_INT32) && v.is(12, VN_UINT32)) {
    v.u32(10, r.adapterType);
    v.i32(11, r.lid);
    v.u32(12, r.networkId);
  }
  if (v.count() >= 17 && v.is(13, VN_UINT64) && v.is(14, VN_UINT32) && v.is(15, VN_CHAR_PTR) &&
      v.is(16, VN_CHAR_PTR)) {
    v.u64(13, r.networkId64);
    v.u32(14, r.portId);
    text(15, kHarvestMaxHwAddr, r.hwAddr, "hardware address too long");
    text(16, kHarvestMaxPath, r.path, "device path name too long");
  }
  if (!harvestWordAcceptable(r.name.c_str(), kHarvestMaxName)) refuse(fn, __LINE__, "interface name");
  if (!harvestAddrAcceptable(r.addr.c_str())) refuse(fn, __LINE__, "interface address");
  if (!r.mask.empty() && !harvestAddrAcceptable(r.mask.c_str())) refuse(fn, __LINE__, "subnet mask");
  if (!r.dst.empty() && !harvestAddrAcceptable(r.dst.c_str())) refuse(fn, __LINE__, "destination address");
  if (!r.device.empty() && !harvestWordAcceptable(r.device.c_str(), kHarvestMaxName)) refuse(fn, __LINE__, "device name");
  if (!r.hwAddr.empty() && !harvestWordAcceptable(r.hwAddr.c_str(), kHarvestMaxHwAddr))
    refuse(fn, __LINE__, "hardware address");
  if (!r.path.empty() && !harvestWordAcceptable(r.path.c_str(), kHarvestMaxPath)) refuse(fn, __LINE__, "device path name");
  return true;
}

// The host record of an answer, checked; each value only when its element is there.
struct HostRecord {
  bool hasId = false, hasVersion = false, hasKey = false, hasExist = false, hasTypes = false, hasSecCfg = false;
  uint64_t nodeId = 0;
  vn_resource_handle_t rh{};
  std::string version;
  std::vector<uint8_t> key, secCfg;
  uint32_t exist = 0;
  std::vector<uint32_t> types;
};

void readHost(const SdView& v, HostRecord& r) {
  static const char* const fn = "HarvestInfo::handleCallback";
  bool tooLong = false;
  if (v.count() >= 3 && v.is(1, VN_UINT64) && v.is(2, VN_RSRC_HANDLE_PTR)) {
    v.u64(1, r.nodeId);
    v.handle(2, r.rh);
    r.hasId = true;
  }
  if (v.count() >= 4 && v.text(3, kHarvestMaxVersion, r.version, tooLong)) {
    if (tooLong) refuse(fn, __LINE__, "code version too long");
    r.hasVersion = !r.version.empty();
    if (r.hasVersion && !harvestWordAcceptable(r.version.c_str(), kHarvestMaxVersion)) refuse(fn, __LINE__, "code version");
  }
  if (v.count() >= 5 && v.binary(4, SEC_HOSTKEY_MAX, r.key, tooLong)) {
    if (tooLong) refuse(fn, __LINE__, "public key too long");
    r.hasKey = !r.key.empty();
    if (r.hasKey && !harvestKeyAcceptable(r.key.data(), r.key.size())) refuse(fn, __LINE__, "public key");
  }
  if (v.count() >= 6) r.hasExist = v.u32(5, r.exist);
  if (v.count() >= 7 && v.u32s(6, kHarvestMaxCSSKTypes, r.types, tooLong)) {
    if (tooLong) refuse(fn, __LINE__, "shared-key types");
    r.hasTypes = true;
  }
  if (v.count() >= 8 && v.binary(7, kHarvestMaxSecCfg, r.secCfg, tooLong)) {
    if (tooLong) refuse(fn, __LINE__, "security configuration too long");
    r.hasSecCfg = true;
  }
}

}  // namespace

// ---- checks -----------------------------------------------------------------------------------

bool harvestWordAcceptable(const char* text, size_t max) {
  if (!text) return false;
  const size_t n = strnlen(text, max + 1);
  if (n == 0 || n > max) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool harvestAddrAcceptable(const char* text) {
  if (!harvestWordAcceptable(text, kHarvestMaxAddr)) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

bool harvestKeyAcceptable(const uint8_t* bytes, size_t len) {
  if (!bytes || len < SEC_HOSTKEY_HEADER || len > SEC_HOSTKEY_MAX) return false;
  int kind = 0, version = 0, method = 0;
  return sec_parse_host_token_header(bytes, len, &kind, &version, &method) == 0 && kind == SEC_HOSTKEY_PUBLIC;
}

// ---- HarvestInfo ------------------------------------------------------------------------------

HarvestInfo::HarvestInfo(const char* nodeName)
    : KVQTargetInfo(nodeName, 0, nullptr, 0), itsResourceHandle(*cu_ptr_invld_rsrc_hndl_1) {}

HarvestInfo::~HarvestInfo() {
  std::free(pItsPublicKey);
  for (NetIfInfo* n : pItsNetworkInterfaceInfo) delete n;
}

void HarvestInfo::setResourceHandle(const vn_resource_handle_t* h) {
  itsResourceHandle = h ? *h : *cu_ptr_invld_rsrc_hndl_1;
}

void HarvestInfo::setNodeNames(const char* const* names, int count) {
  std::vector<std::string> kept;
  for (int i = 0; names && i < count; ++i)
    if (names[i]) kept.emplace_back(names[i]);
  if (!kept.empty()) pItsNodeNames = std::move(kept);
}

NetIfInfo* HarvestInfo::getNetIfInfo(int index) const {
  if (index < 0 || index >= getNumNetworkInterfaces()) return nullptr;
  return pItsNetworkInterfaceInfo[size_t(index)];
}

NetIfInfo* HarvestInfo::getAndForgetNetIfInfo(int index) {
  NetIfInfo* n = getNetIfInfo(index);
  if (n) pItsNetworkInterfaceInfo[size_t(index)] = nullptr;
  return n;
}

void HarvestInfo::addNetworkInterface(NetIfInfo* ni) {
  if (!ni) return;
  try {
    if (pItsNetworkInterfaceInfo.size() == pItsNetworkInterfaceInfo.capacity())
      pItsNetworkInterfaceInfo.reserve(pItsNetworkInterfaceInfo.empty() ? 8 : 2 * pItsNetworkInterfaceInfo.size());
    if (ni->heartbeatActive & HB_PREFERRED)
      pItsNetworkInterfaceInfo.insert(pItsNetworkInterfaceInfo.begin(), ni);
    else
      pItsNetworkInterfaceInfo.push_back(ni);
  } catch (const std::bad_alloc&) {
    throw vorn_rmf::RMOperError("HarvestInfo::addNetworkInterface", __LINE__, __FILE__, "realloc", ENOMEM);
  }
}

void HarvestInfo::addNetworkInterface(const char* name, uint32_t variety, const char* ipAddr, const char* mask,
                                      uint64_t nodeId, const vn_resource_handle_t* rh, const char* dstAddr,
                                      const char* deviceName, uint32_t flags, uint32_t adapterType, int32_t adapterLID,
                                      uint32_t adapterNetworkID, uint64_t adapterNetworkID64, uint32_t adapterPortID,
                                      const char* hardwareAddress, const char* devicePathName) {
  try {
    if (pItsNetworkInterfaceInfo.size() == pItsNetworkInterfaceInfo.capacity())
      pItsNetworkInterfaceInfo.reserve(pItsNetworkInterfaceInfo.empty() ? 8 : 2 * pItsNetworkInterfaceInfo.size());
  } catch (const std::bad_alloc&) {
    throw vorn_rmf::RMOperError("HarvestInfo::addNetworkInterface", __LINE__, __FILE__, "malloc", ENOMEM);
  }
  std::string subnet;
  if (computeSubnetId(ipAddr, mask, subnet) != 0) subnet.clear();
  uint32_t hb = HB_ACTIVE;
  const char* first = getIpAddr(0);
  if (first && ipAddr && std::strcmp(first, ipAddr) == 0 && !(flags & HB_EXCLUDED)) hb |= HB_PREFERRED;
  hb |= flags & HB_CARRIED;
  if (hb & HB_CARRIED) hb &= ~HB_ACTIVE;
  NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
      name, 1, rh, nodeId, variety, ipAddr, mask, subnet.c_str(), dstAddr, deviceName, nullptr, hb, adapterType,
      uint32_t(adapterLID), adapterNetworkID, adapterNetworkID64, adapterPortID, hardwareAddress, devicePathName);
  pItsNetworkInterfaceInfo.push_back(n);  // room reserved above
}

int HarvestInfo::compare(const HarvestInfo& other) const {
  if (getNodeId() != other.getNodeId()) {
    for (const NetIfInfo* o : other.pItsNetworkInterfaceInfo) {
      if (!o) continue;
      if (o->heartbeatActive & HB_UNUSABLE_IF) {
        if (pTrace) pTrace->recordString(DRD_DEBUG, 1, 143, "found i/f %s unusable", o->pName.c_str());
        continue;
      }
      for (size_t i = 0; i < pItsNetworkInterfaceInfo.size(); ++i) {
        const NetIfInfo* m = pItsNetworkInterfaceInfo[i];
        if (m && !(m->heartbeatActive & HB_UNUSABLE_IF) && m->pIpAddr == o->pIpAddr) return 100 + int(i);
      }
    }
    return 0;
  }
  if (getNumNetworkInterfaces() != other.getNumNetworkInterfaces()) return -1;
  for (const NetIfInfo* o : other.pItsNetworkInterfaceInfo) {
    if (!o) continue;
    bool found = false;
    for (const NetIfInfo* m : pItsNetworkInterfaceInfo)
      if (m && m->pIpAddr == o->pIpAddr) found = true;
    if (!found) return -1;
  }
  return 1;
}

void HarvestInfo::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) {
  pItsErrorList = errors;
  setActionErrorCode(0);
  asTargetError(*this, errors, [&] {
    static const char* const fn = "HarvestInfo::doOperation";
    const auto* p = static_cast<const HarvestInfoParms*>(opData);
    if (!p) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "operation data", EINVAL);
    const char* name = p->pDomainName ? p->pDomainName : "";
    auto* rh = const_cast<vn_resource_handle_t*>(p->pRH ? p->pRH : cu_ptr_invld_rsrc_hndl_1);
    std::unique_ptr<RMACInvokeClassActionRequestV1> req;
    switch (p->op) {
      case HARVEST_OP_HARVEST:
      case HARVEST_OP_REHARVEST: {
        const bool first = p->op == HARVEST_OP_HARVEST;
        req = std::make_unique<RMACInvokeClassActionRequestV1>(
            kPeerDomainClass, "Harvest", nullptr, 0, 6, VN_UINT32, first ? kPeerDomainRequest : kReharvestRequest,
            VN_CHAR_PTR, name, VN_RSRC_HANDLE_PTR, rh, VN_UINT32, first ? p->u.harvest.tsPort : 0u, VN_UINT32,
            first ? p->u.harvest.gsPort : 0u, VN_UINT32, first ? p->u.harvest.kvqPort : 0u);
        break;
      }
      case HARVEST_OP_INITCONFIG: {
        const auto& c = p->u.initConfig;
        const char* version = c.pVORNVersion ? c.pVORNVersion : "";
        const uint32_t packed = cvtVersionToNumeric(version);
        const uint32_t n = packed > 0x020303FFu ? 12 : packed > 0x020302FFu ? 11 : 9;
        auto* cfg = const_cast<vn_binary_t*>(c.pConfigData ? c.pConfigData : cu_ptr_empty_binary_1);
        req = std::make_unique<RMACInvokeClassActionRequestV1>(
            kPeerDomainClass, "InitConfig", nullptr, 0, n, VN_CHAR_PTR, name, VN_RSRC_HANDLE_PTR, rh, VN_UINT32,
            itsNodeNumber, VN_CHAR_PTR, version, VN_UINT32, c.mixedVersions, VN_UINT32, c.tsPort, VN_UINT32, c.gsPort,
            VN_UINT32, c.kvqPort, VN_BINARY_PTR, cfg, VN_UINT32, c.lenConfigData, VN_UINT32, c.forceReplace, VN_UINT32,
            c.quorumType);
        break;
      }
      case HARVEST_OP_REMOVECONFIG:
        req = std::make_unique<RMACInvokeClassActionRequestV1>(kPeerDomainClass, "RemoveConfig", nullptr, 0, 2,
                                                               VN_CHAR_PTR, name, VN_RSRC_HANDLE_PTR, rh);
        break;
      default:
        throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "operation", EINVAL);
    }
    if (!session) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "session", EINVAL);
    pItsAction = req.get();
    struct Clear {
      RMACInvokeClassActionRequestV1*& a;
      ~Clear() { a = nullptr; }
    } clear{pItsAction};
    session->submitRequest(req.get(), this);
    checkRequest(*req, fn, __LINE__);
  });
}

void HarvestInfo::raiseAnswerError(uint32_t errNum, const cu_error_t* err) {
  setActionErrorCode(errNum);
  raiseMapped("HarvestInfo::handleCallback", __LINE__, errNum, err);
}

void HarvestInfo::handleHarvest(uint32_t errNum, const cu_error_t* err, vn_structured_data_t** sds, uint32_t nSds) {
  if (errNum != 0) {
    disable();
    itsHarvested = 0;
    raiseAnswerError(errNum, err);
  }
  HostRecord host;
  bool hasHost = false;
  std::vector<IfRecord> ifs;
  try {
    for (uint32_t i = 0; sds && i < nSds; ++i) {
      SdView v(sds[i]);
      uint32_t kind = 0;
      if (v.count() == 0 || !v.u32(0, kind)) continue;
      if (kind == 2) {
        HostRecord h;
        readHost(v, h);
        host = std::move(h);
        hasHost = true;
      } else if (kind == 1) {
        IfRecord r;
        if (!readInterface(v, r)) continue;
        if (ifs.size() >= kHarvestMaxInterfaces)
          refuse("HarvestInfo::handleCallback", __LINE__, "too many interface records");
        ifs.push_back(std::move(r));
      }
    }
  } catch (...) {
    // Nothing of a refused answer is kept, and later runs leave the node out.
    disable();
    itsHarvested = 0;
    throw;
  }
  if (hasHost) {
    if (host.hasId) {
      setNodeId(host.nodeId);
      itsResourceHandle = host.rh;
    }
    if (host.hasVersion) pItsVORNVersion = host.version;
    if (host.hasKey) {
      vn_binary_t* k = newBinary(host.key, "HarvestInfo::handleCallback");
      std::free(pItsPublicKey);
      pItsPublicKey = k;
    }
    if (host.hasExist) itsDomainExist = host.exist;
    if (host.hasTypes) CSSKTypes = host.types;
    if (host.hasSecCfg) secCfgInfo = host.secCfg;
  }
  for (IfRecord& r : ifs) {
    if (isInterfaceVirtual(r.name.c_str())) {
      r.flags &= ~HB_ACTIVE;
      r.flags |= HB_LAST;
    }
    addNetworkInterface(r.name.c_str(), r.variety, r.addr.c_str(), r.mask.c_str(), r.nodeId, &r.rh, r.dst.c_str(),
                        r.device.c_str(), r.flags, r.adapterType, r.lid, r.networkId, r.networkId64, r.portId,
                        r.hwAddr.c_str(), r.path.c_str());
  }
  itsHarvested = 1;
}

int HarvestInfo::handleCallback(RMACResponseBaseV1* rsp) {
  asTargetError(*this, pItsErrorList, [&] {
    static const char* const fn = "HarvestInfo::handleCallback";
    auto* r = dynamic_cast<RMACClassActionResponseV1*>(rsp);
    auto* req = dynamic_cast<RMACInvokeClassActionRequestV1*>(getRequest());
    if (!r || !req) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "class action response", EINVAL);
    uint32_t errNum = 0, n = 0;
    const cu_error_t* err = nullptr;
    vn_structured_data_t** sds = nullptr;
    r->getClassAction(&errNum, &err, nullptr, &sds, &n, nullptr);
    const std::string action = req->getActionName();
    if (action == "Harvest") {
      handleHarvest(errNum, err, sds, n);
    } else if (action == "InitConfig") {
      if (errNum != 0) {
        disable();
        itsSeeded = 0;
        raiseAnswerError(errNum, err);
      }
      itsSeeded = 1;
    } else if (action == "RemoveConfig") {
      if (errNum != 0) raiseAnswerError(errNum, err);
      itsSeeded = 0;
    } else {
      throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "action name", EINVAL);
    }
    setState(TGT_DONE);
  });
  return 0;
}

// ---- HarvestKey -------------------------------------------------------------------------------

HarvestKey::HarvestKey(const char* hostName, uint32_t index) : KVQTargetInfo(hostName, 0, nullptr, 0), itsIndex(index) {}

HarvestKey::~HarvestKey() { std::free(pItsPubKey); }

void HarvestKey::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void*) {
  pItsErrorList = errors;
  setActionErrorCode(0);
  asTargetError(*this, errors, [&] {
    static const char* const attrs[] = {"PublicKeyBinary"};
    if (!session) throw vorn_rmf::RMOperError("HarvestKey::doOperation", __LINE__, __FILE__, "session", EINVAL);
    RMACQueryPersistentResAttrsRequestV1 req("ZRQ.HostPublic", attrs, 1);
    session->submitRequest(&req, this);
    checkRequest(req, "HarvestKey::doOperation", __LINE__);
  });
}

int HarvestKey::handleCallback(RMACResponseBaseV1* rsp) {
  asTargetError(*this, pItsErrorList, [&] {
    static const char* const fn = "HarvestKey::handleCallback";
    auto* r = dynamic_cast<RMACQueryResourcesResponseV1*>(rsp);
    if (!r) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "query response", EINVAL);
    if (r->getErrorNumber() != 0) {
      setActionErrorCode(r->getErrorNumber());
      raiseMapped(fn, __LINE__, r->getErrorNumber(), r->getError());
    }
    const vorn_rmf::rm_attribute_value* attrs = nullptr;
    uint32_t n = 0;
    const std::vector<std::string>* names = getPersistentAttributes();
    if (r->getResourceQuery(0, nullptr, nullptr, &attrs, &n) == 0 && attrs && n >= 1 && names && !names->empty() &&
        (*names)[0] == "PublicKeyBinary" && attrs[0].rm_data_type == VN_BINARY_PTR) {
      const vn_binary_t* b = attrs[0].rm_value.ptr_binary;
      if (b && b->length > 0) {
        if (b->length > SEC_HOSTKEY_MAX) refuse(fn, __LINE__, "public key too long");
        std::vector<uint8_t> key(b->length);
        vn::Reader rd(b->data, b->length);
        if (!rd.bytes(key.data(), key.size()) || !harvestKeyAcceptable(key.data(), key.size()))
          refuse(fn, __LINE__, "public key");
        vn_binary_t* k = newBinary(key, fn);
        std::free(pItsPubKey);
        pItsPubKey = k;
      }
    }
    setState(TGT_DONE);
  });
  return 0;
}

void useKeyFetchSessions(KVQTargetVector& v) {
  v.setSessionOpener([](const char* contact, uint32_t options) {
    const uint32_t o = (options & ~VQ_SESSION_OPTS_IP_AUTHENTICATION) | VQ_SESSION_OPTS_MECH_NONE;
    return std::make_unique<RMACSessionV1>(RMAC_TRACE_LEVEL_FYI, contact, 0, o, internalCfg.rmacSessStartTimeout,
                                           internalCfg.rmacSessActTimeout);
  });
}

void fetchHostKeys(KVQTargetVector& v) {
  useKeyFetchSessions(v);
  v.doParallelOperation(nullptr, "getKeyTargets");
}

}  // namespace domainrm
