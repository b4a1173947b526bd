// A define request of ZRQ.PeerNode as a client sends it through the broker: byte 0 the count of
// attribute values, each an id (u8, less 4: ids below 0 too) and a value; then byte 1 more, the
// count of options elements (none: no options), each a value. A value is its type (u8; 0x80
// set: a null pointer) and, by type, u32, u16-prefixed text, u16 count of u32 codes, or u16
// count of u16-prefixed texts; any other type carries no value (a pointer type reads as null).
// Then byte 2 picks the domain's active level. Whatever the checks pass must be a request the
// rest can take without another look: one name, numbers and flags one per further node.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/bytes.h"
#include "vn/pn_define.h"

using namespace domainrm;

namespace {

// The blocks the values point into.
struct Store {
  std::vector<std::vector<uint8_t>> blocks;
  void* keep(size_t n) { return blocks.emplace_back(n ? n : 1, 0).data(); }
  char* text(const std::string& s) {
    auto* p = static_cast<char*>(keep(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  vn_array_t* array(size_t n) {
    auto* a = static_cast<vn_array_t*>(keep(sizeof(vn_array_t) + n * sizeof(vn_value_t)));
    a->element_count = uint32_t(n);
    return a;
  }
};

bool value(vn::Reader& in, Store& st, vn_data_type_t* type, vn_value_t* out) {
  uint8_t t = 0;
  if (!in.u8(t)) return false;
  *type = vn_data_type_t(t & 0x7f);
  *out = vn_value_t{};
  if (t & 0x80) return true;
  uint32_t w = 0;
  uint16_t k = 0;
  std::string s;
  switch (*type) {
    case VN_UINT32:
    case VN_INT32:
      if (!in.u32(w)) return false;
      out->val_uint32 = w;
      return true;
    case VN_CHAR_PTR:
      if (!in.u16(k) || !in.str(k, s)) return false;
      out->ptr_char = st.text(s);
      return true;
    case VN_UINT32_ARRAY: {
      if (!in.u16(k) || k > in.remaining() / 4) return false;
      vn_array_t* a = st.array(k);
      for (uint16_t i = 0; i < k; ++i) {
        if (!in.u32(w)) return false;
        a->elements[i].val_uint32 = w;
      }
      out->ptr_array = a;
      return true;
    }
    case VN_CHAR_PTR_ARRAY: {
      if (!in.u16(k) || k > in.remaining() / 2) return false;
      vn_array_t* a = st.array(k);
      for (uint16_t i = 0; i < k; ++i) {
        uint16_t len = 0;
        if (!in.u16(len) || !in.str(len, s)) return false;
        a->elements[i].ptr_char = st.text(s);
      }
      out->ptr_array = a;
      return true;
    }
    default:
      return true;  // no value: a pointer type stays null
  }
}

// Every further-node array one element per name, numbers in range and distinct.
void check(const DefineRequest& r) {
  if (!r.name || !*r.name || r.nodeNumber > 2047 || r.continueOnError > 1) __builtin_trap();
  const uint32_t n = r.numFurther();
  for (uint32_t i = 0; i < n; ++i)
    if (!r.names->elements[i].ptr_char || !*r.names->elements[i].ptr_char) __builtin_trap();
  for (const vn_array_t* a : {r.numbers, r.quorumFlags, r.preferredFlags})
    if (a && a->element_count != n) __builtin_trap();
  if (r.numbers) {
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t k = r.numbers->elements[i].val_uint32;
      if (k > 2047 || !seen.insert(k).second || (r.nodeNumber && k == r.nodeNumber)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader in(data, size);
  Store st;
  uint8_t n = 0;
  if (!in.u8(n) || n > 32) return 0;
  std::vector<vorn_rmf::rm_attribute_value> attrs(n);
  for (auto& a : attrs) {
    uint8_t id = 0;
    if (!in.u8(id) || !value(in, st, &a.rm_data_type, &a.rm_value)) return 0;
    a.rm_attribute_id = int32_t(id) - 4;
  }
  uint8_t m = 0;
  const vn_structured_data_t* opts = nullptr;
  if (in.u8(m) && m > 0) {
    if (m > 16) return 0;
    auto* sd = static_cast<vn_structured_data_t*>(
        st.keep(sizeof(vn_structured_data_t) + m * sizeof(vn_structured_data_element_t)));
    sd->element_count = m;
    for (uint8_t i = 0; i < m; ++i)
      if (!value(in, st, &sd->elements[i].data_type, &sd->elements[i].value)) return 0;
    opts = sd;
  }
  uint8_t lvl = 0;
  in.u8(lvl);
  static const uint32_t levels[] = {0x02050000u, 0x02040900u, 0x0203000au, 0};

  DefineRequest r;
  cu_error_t* e = checkDefineAttributes(attrs.data(), n, &r);
  if (!e) e = checkDefineOptions(opts, &r);
  if (!e)
    e = PeerNodeRccp::quorumAndPreferredGSGLNodesSupported(levels[lvl & 3], r.isQuorumNode, r.isPreferredGSGL,
                                                           r.quorumFlags, r.preferredFlags);
  if (!e) check(r);
  if (e) cu_rel_error_1(e);
  (void)defineNamesCritRsrcProtMethod(attrs.data(), n);
  return 0;
}
