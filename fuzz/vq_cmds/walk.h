// Walks every pointer of a decoded response, so that one pointing outside its block shows up
// under the sanitizers. Shared by the reply and event fuzz targets.
#ifndef VQ_FUZZ_WALK_H
#define VQ_FUZZ_WALK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vn/pvalue.h"
#include "vn/vq_wire.h"

namespace vq_fuzz {

// Volatile, and fed by the reads below, so the compiler cannot drop them as unused.
inline volatile size_t sink;

inline void touch(const char *s) {
  // The length is found by reading up to the terminator, so a string without one inside its block
  // runs over the end.
  if (s) sink = sink + std::strlen(s);
}

inline void touch_value(int32_t t, const vn_value_t &v, int depth = 0) {
  // Types that are not pointers have nothing to follow. The depth limit bounds the recursion
  // through nested structured data and arrays.
  if (!cu_dtc_is_ptr(t) || !v.ptr_void || depth > 20) return;
  switch (t) {
    case VN_CHAR_PTR: touch(v.ptr_char); return;
    case VN_BINARY_PTR:
    case VN_SBS_PTR:
      for (uint32_t i = 0; i < v.ptr_binary->length; ++i) sink = sink + v.ptr_binary->data[i];
      return;
    case VN_RSRC_HANDLE_PTR: sink = sink + v.ptr_rsrc_handle->id[3]; return;
    case VN_SD_PTR:
      for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
        touch_value(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value, depth + 1);
      return;
    default:
      // Pointer types not named above are taken as arrays, whose elements are walked by the base
      // type.
      for (uint32_t i = 0; i < v.ptr_array->element_count; ++i)
        touch_value(cu_dtc_base_type(t), v.ptr_array->elements[i], depth + 1);
  }
}

inline void touch_err(const vq_errnum_t &e) {
  touch(e.vq_ffdc_id);
  touch(e.vq_error_msg);
  for (uint32_t i = 0; i < e.vq_arg_count; ++i)
    if (e.vq_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR) touch(e.vq_args[i].cu_arg_value.cu_arg_char_str);
}

inline void touch_attrs(const vq_attribute_t *a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    touch(a[i].vq_at_name);
    touch_value(a[i].vq_at_dtype, a[i].vq_at_value);
  }
}

inline void touch_sds(vn_structured_data_t **l, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Wrapping each entry as a value reuses the null check and the element walk of touch_value, so
    // a null entry is passed over.
    vn_value_t v;
    v.ptr_sd = l[i];
    touch_value(VN_SD_PTR, v);
  }
}

}  // namespace vq_fuzz

#endif
