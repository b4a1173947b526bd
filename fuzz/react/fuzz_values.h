// Typed values made from fuzz bytes through the bounded reader: every type code, nested
// structured values and arrays, each bounded in count and depth.
#ifndef VN_FUZZ_REACT_VALUES_H
#define VN_FUZZ_REACT_VALUES_H

#include <cstring>
#include <string>

#include "vn/bytes.h"
#include "vn/react_core.h"

namespace fuzzv {

inline bool str(vn::Reader& r, react::Arena& a, char*& out) {
  uint8_t n;
  std::string s;
  if (!r.u8(n) || !r.str(std::min<size_t>(n, r.remaining()), s)) return false;
  out = a.str(s);
  return true;
}

// One value of `type`; false when the bytes run out.
inline bool value(vn::Reader& r, react::Arena& a, int32_t type, vn_value_t& v, int depth) {
  v = vn_value_t{};
  uint8_t n = 0;
  if (type >= VN_INT32 && type <= VN_FLOAT64) return r.bytes(&v, 8);
  switch (type) {
    case VN_CHAR_PTR: return str(r, a, v.ptr_char);
    case VN_BINARY_PTR: {
      if (!r.u8(n)) return false;
      n = uint8_t(std::min<size_t>(n, r.remaining()));
      auto* b = static_cast<vn_binary_t*>(a.alloc(4 + n));
      b->length = n;
      r.bytes(b->data, n);
      v.ptr_binary = b;
      return true;
    }
    case VN_RSRC_HANDLE_PTR: {
      auto* h = static_cast<vn_resource_handle_t*>(a.alloc(sizeof(vn_resource_handle_t)));
      v.ptr_rsrc_handle = h;
      return r.bytes(h, sizeof *h);
    }
    case VN_SD_PTR: {
      if (!r.u8(n)) return false;
      n = depth > 3 ? 0 : n % 16;
      vn_structured_data_t* sd = a.sd(n);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t t;
        if (!r.u8(t)) return false;
        sd->elements[i].data_type = vn_data_type_t(t % 25);
        if (!value(r, a, t % 25, sd->elements[i].value, depth + 1)) return false;
      }
      v.ptr_sd = sd;
      return true;
    }
    default:
      if (type >= VN_INT32_ARRAY && type <= VN_SD_PTR_ARRAY) {
        if (!r.u8(n)) return false;
        n = depth > 3 ? 0 : n % 16;
        vn_array_t* arr = a.array(n);
        int32_t et = cu_dtc_base_type(type);
        for (uint32_t i = 0; i < n; ++i)
          if (!value(r, a, et, arr->elements[i], depth + 1)) return false;
        v.ptr_array = arr;
        return true;
      }
      return true;  // unknown, none, sbs and codes past the table: no value
  }
}

}  // namespace fuzzv

#endif
