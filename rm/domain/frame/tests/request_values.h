// Attribute values and options of a request laid out as the framework hands them to a class:
// each value, array or structured data in a block that lives as long as its Values.
#ifndef VN_DRM_REQUEST_VALUES_H
#define VN_DRM_REQUEST_VALUES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vn/cu_types.h"
#include "vn/rmf3v.h"

namespace drmtest {

using vorn_rmf::rm_attribute_value;

// One value of an attribute or an options element, with the memory it points to.
struct El {
  vn_data_type_t t = VN_UINT32;
  uint32_t u = 0;
  std::string s;
  std::vector<uint32_t> arr;
  std::vector<std::string> strs;
  bool null = false;  // a pointer type's null value
};
inline El U(uint32_t v) {
  El e;
  e.u = v;
  return e;
}
inline El S(std::string s) {
  El e;
  e.t = VN_CHAR_PTR;
  e.s = std::move(s);
  return e;
}
inline El Nums(std::vector<uint32_t> a) {
  El e;
  e.t = VN_UINT32_ARRAY;
  e.arr = std::move(a);
  return e;
}
inline El Names(std::vector<std::string> s) {
  El e;
  e.t = VN_CHAR_PTR_ARRAY;
  e.strs = std::move(s);
  return e;
}

// A signed value, and a pointer type's null value.
inline El I(int32_t v) {
  El e;
  e.t = VN_INT32;
  e.u = uint32_t(v);
  return e;
}
inline El NullOf(vn_data_type_t t) {
  El e;
  e.t = t;
  e.null = true;
  return e;
}

// Values laid out as the framework hands them over; the blocks live as long as this.
class Values {
 public:
  vn_value_t value(const El& e) {
    vn_value_t v{};
    if (e.null) return v;
    switch (e.t) {
      case VN_CHAR_PTR:
        v.ptr_char = keep(e.s);
        break;
      case VN_UINT32_ARRAY: {
        auto* a = array(e.arr.size());
        for (size_t i = 0; i < e.arr.size(); ++i) a->elements[i].val_uint32 = e.arr[i];
        v.ptr_array = a;
        break;
      }
      case VN_CHAR_PTR_ARRAY: {
        auto* a = array(e.strs.size());
        for (size_t i = 0; i < e.strs.size(); ++i) a->elements[i].ptr_char = keep(e.strs[i]);
        v.ptr_array = a;
        break;
      }
      default:
        v.val_uint32 = e.u;
        break;
    }
    return v;
  }
  const vn_structured_data_t* sd(const std::vector<El>& els) {
    auto& b = blocks_.emplace_back(sizeof(vn_structured_data_t) + els.size() * sizeof(vn_structured_data_element_t));
    auto* d = reinterpret_cast<vn_structured_data_t*>(b.data());
    d->element_count = uint32_t(els.size());
    for (size_t i = 0; i < els.size(); ++i) {
      d->elements[i].data_type = els[i].t;
      d->elements[i].value = value(els[i]);
    }
    return d;
  }
  std::vector<rm_attribute_value> attrs(const std::vector<std::pair<int32_t, El>>& a) {
    std::vector<rm_attribute_value> out;
    for (const auto& [id, e] : a) out.push_back({id, e.t, value(e)});
    return out;
  }

 private:
  char* keep(const std::string& s) {
    auto& b = blocks_.emplace_back(s.begin(), s.end());
    b.push_back(0);
    return reinterpret_cast<char*>(b.data());
  }
  vn_array_t* array(size_t n) {
    auto& b = blocks_.emplace_back(sizeof(vn_array_t) + n * sizeof(vn_value_t));
    auto* a = reinterpret_cast<vn_array_t*>(b.data());
    a->element_count = uint32_t(n);
    return a;
  }
  std::vector<std::vector<uint8_t>> blocks_;
};

}  // namespace drmtest

#endif
