// The requests of the ZRQ.PeerDomain class actions as their handlers take them. A request is
// any client's bytes: every element is taken by index and type code, and a pointer element
// that is null is no element of its type.
#include "vn/pd_actions.h"

namespace domainrm {

namespace {

class Elems {
 public:
  explicit Elems(const vn_structured_data_t* in) : in_(in) {}
  uint32_t count() const { return in_ ? in_->element_count : 0; }
  bool is(uint32_t i, vn_data_type_t t) const {
    if (i >= count() || in_->elements[i].data_type != t) return false;
    switch (t) {
      case VN_CHAR_PTR:
      case VN_RSRC_HANDLE_PTR:
      case VN_BINARY_PTR:
      case VN_UINT32_ARRAY:
      case VN_CHAR_PTR_ARRAY:
        return in_->elements[i].value.ptr_void != nullptr;
      default:
        return true;
    }
  }
  vn_data_type_t typeOf(uint32_t i) const { return i < count() ? in_->elements[i].data_type : VN_UNKNOWN; }
  uint32_t u32(uint32_t i) const { return in_->elements[i].value.val_uint32; }
  uint64_t u64(uint32_t i) const { return in_->elements[i].value.val_uint64; }
  const char* text(uint32_t i) const { return in_->elements[i].value.ptr_char; }
  const vn_resource_handle_t* handle(uint32_t i) const { return in_->elements[i].value.ptr_rsrc_handle; }
  const vn_binary_t* binary(uint32_t i) const { return in_->elements[i].value.ptr_binary; }
  const vn_array_t* array(uint32_t i) const { return in_->elements[i].value.ptr_array; }

 private:
  const vn_structured_data_t* in_;
};

}  // namespace

bool readStartNodeRequest(const vn_structured_data_t* in, StartNodeRequest& out) {
  const Elems e(in);
  if (e.count() < 5 || !e.is(0, VN_CHAR_PTR) || !e.is(1, VN_RSRC_HANDLE_PTR) || !e.is(2, VN_UINT64) ||
      !e.is(3, VN_UINT32) || !e.is(4, VN_UINT32))
    return false;
  const uint32_t n = e.u32(4);
  // Counted in 64 bits: n comes from the sender.
  const uint64_t plain = 5 + uint64_t(n), keyed = plain + 5;
  if (n == 0 || e.u32(3) >= n || (e.count() != plain && e.count() != keyed)) return false;
  StartNodeRequest r;
  r.domainName = e.text(0);
  r.rh = e.handle(1);
  r.version = e.u64(2);
  r.startIndex = e.u32(3);
  r.addrs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!e.is(5 + i, VN_CHAR_PTR)) return false;
    r.addrs.push_back(e.text(5 + i));
  }
  if (e.count() == keyed) {
    const uint32_t k = uint32_t(plain);
    if (!e.is(k, VN_BINARY_PTR) || !e.is(k + 1, VN_BINARY_PTR) || !e.is(k + 2, VN_UINT64) ||
        !e.is(k + 3, VN_UINT32) || !e.is(k + 4, VN_UINT32))
      return false;
    r.hasKey = true;
    r.encryptedKey = e.binary(k);
    r.signature = e.binary(k + 1);
    r.keyVersion = e.u64(k + 2);
    r.keyLastUpdate = e.u32(k + 3);
    r.senderNodeNumber = e.u32(k + 4);
  }
  out = std::move(r);
  return true;
}

bool readPropagateConfigEntry(const vn_structured_data_t* in, PropagateConfigEntry& out) {
  const Elems e(in);
  if (e.count() < 2 || !e.is(0, VN_UINT32) || !e.is(1, VN_CHAR_PTR)) return false;
  out.requestCode = e.u32(0);
  out.domainName = e.text(1);
  return true;
}

bool readGetConfigDeltasRequest(const vn_structured_data_t* in, GetConfigDeltasRequest& out) {
  const Elems e(in);
  if (e.count() < 3 || !e.is(0, VN_CHAR_PTR) || !e.is(1, VN_RSRC_HANDLE_PTR) || !e.is(2, VN_BINARY_PTR)) return false;
  if (e.count() > 3 && !e.is(3, VN_UINT32)) return false;
  out.domainName = e.text(0);
  out.rh = e.handle(1);
  out.versions = e.binary(2);
  out.sendAll = e.count() > 3 ? e.u32(3) : 0;
  return true;
}

bool readTestNetConnectivityRequest(const vn_structured_data_t* in, std::vector<const vn_array_t*>& out) {
  const Elems e(in);
  if (e.count() < 2) return false;
  std::vector<const vn_array_t*> arrays;
  for (uint32_t i = 0; i < e.count(); ++i) {
    if (!e.is(i, VN_CHAR_PTR_ARRAY)) return false;
    arrays.push_back(e.array(i));
  }
  out = std::move(arrays);
  return true;
}

bool readInformCritRsrcRequest(const vn_structured_data_t* in, InformCritRsrcRequest& out) {
  const Elems e(in);
  if (e.count() < 2 || !e.is(0, VN_CHAR_PTR) || e.text(0)[0] == '\0' || !e.is(1, VN_UINT32) || e.u32(1) > 2)
    return false;
  out.owner = e.text(0);
  out.state = e.u32(1);
  return true;
}

bool readCompleteMigrationRequest(const vn_structured_data_t* in, CompleteMigrationRequest& out) {
  static const vn_data_type_t kTypes[] = {VN_UINT32, VN_UINT32, VN_CHAR_PTR, VN_UINT32, VN_CHAR_PTR};
  const Elems e(in);
  CompleteMigrationRequest r;
  const uint32_t n = e.count() < 5 ? e.count() : 5;
  for (uint32_t i = 0; i < n; ++i)
    if (!e.is(i, kTypes[i])) return false;
  r.present = n;
  if (n > 0) r.options = e.u32(0);
  if (n > 1) r.migrateAll = e.u32(1);
  if (n > 2) r.newActVer = e.text(2);
  if (n > 3) r.timeOut = e.u32(3);
  if (n > 4) r.origin = e.text(4);
  out = r;
  return true;
}

bool readResolveOpQuorumTieRequest(const vn_structured_data_t* in, uint32_t& ownership) {
  const Elems e(in);
  if (!e.is(0, VN_UINT32) || e.u32(0) > 1) return false;
  ownership = e.u32(0);
  return true;
}

bool readSetQuorumStateRequest(const vn_structured_data_t* in, uint32_t& state) {
  const Elems e(in);
  if (!e.is(0, VN_UINT32) || e.u32(0) > 2) return false;
  state = e.u32(0);
  return true;
}

bool readSyncConfigRequest(const vn_structured_data_t* in, SyncConfigRequest& out) {
  const Elems e(in);
  if (e.count() < 5 || e.typeOf(0) != VN_CHAR_PTR || !e.is(1, VN_RSRC_HANDLE_PTR) ||
      !e.is(2, VN_CHAR_PTR_ARRAY) || e.array(2)->element_count == 0 || !e.is(3, VN_UINT32) || !e.is(4, VN_UINT32))
    return false;
  out.domainName = e.text(0);  // null or empty: the current domain
  out.rh = e.handle(1);
  out.targets = e.array(2);
  out.continueIfError = e.u32(3);
  out.force = e.u32(4);
  return true;
}

bool readSelectCSSKRequest(const vn_structured_data_t* in, SelectCSSKRequest& out) {
  const Elems e(in);
  if ((e.count() != 4 && e.count() != 8) || !e.is(0, VN_UINT32) || !e.is(1, VN_RSRC_HANDLE_PTR) ||
      !e.is(2, VN_CHAR_PTR) || !e.is(3, VN_UINT32))
    return false;
  SelectCSSKRequest r;
  r.requestType = e.u32(0);
  r.rh = e.handle(1);
  r.originAddr = e.text(2);
  r.originNodeNumber = e.u32(3);
  if (e.count() == 8) {
    if (!e.is(4, VN_BINARY_PTR) || !e.is(5, VN_BINARY_PTR) || !e.is(6, VN_UINT64) || !e.is(7, VN_BINARY_PTR))
      return false;
    r.hasKey = true;
    r.encryptedKey = e.binary(4);
    r.signature = e.binary(5);
    r.keyVersion = e.u64(6);
    r.nodeMap = e.binary(7);
  }
  out = r;
  return true;
}

}  // namespace domainrm
