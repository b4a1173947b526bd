// Values built and copied in one allocation: a sizing pass, then a copying pass into the
// block, every inner block 8-aligned.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vn/rmf_values.h"

namespace vorn_rmf {

namespace {
constexpr unsigned kMaxDepth = 16;
// 13 becomes 20 & ~7 = 16, while 16 stays 16.
size_t a8(size_t n) { return (n + 7) & ~size_t(7); }

// VN_SBS_PTR is refused because neither size_of nor copy_into has a case for it; it would fall
// into the array branch.
bool valid_type(int32_t t) { return t >= VN_UNKNOWN && t < CU_DTC_TABLE_SIZE && t != VN_SBS_PTR; }

// Adds up the bytes a value needs outside its own union. Scalars and null pointers need 0; a bad
// type or nesting deeper than kMaxDepth gives SIZE_MAX, which has to be tested before allocating.
// copy_into must advance by exactly these amounts, so a change to one case belongs in both.
size_t size_of(int32_t type, const vn_value_t& v, unsigned depth) {
  if (!valid_type(type) || depth > kMaxDepth) return SIZE_MAX;
  if (!cu_dtc_is_ptr(type) || !v.ptr_void) return 0;
  // Keeps a failure sticky: SIZE_MAX + 8 would otherwise wrap to 7.
  auto add = [](size_t a, size_t b) { return a == SIZE_MAX || b == SIZE_MAX ? SIZE_MAX : a + b; };
  switch (type) {
    case VN_CHAR_PTR: return a8(strlen(v.ptr_char) + 1);
    case VN_BINARY_PTR: return a8(sizeof(vn_binary_t) + v.ptr_binary->length);
    case VN_RSRC_HANDLE_PTR: return a8(sizeof(vn_resource_handle_t));
    case VN_SD_PTR: {
      const vn_structured_data_t* sd = v.ptr_sd;
      size_t n = a8(sizeof(vn_structured_data_t) + sd->element_count * sizeof(sd->elements[0]));
      for (uint32_t i = 0; i < sd->element_count; ++i)
        n = add(n, size_of(sd->elements[i].data_type, sd->elements[i].value, depth + 1));
      return n;
    }
    default: {  // arrays
      const vn_array_t* a = v.ptr_array;
      size_t n = a8(sizeof(vn_array_t) + a->element_count * sizeof(vn_value_t));
      int32_t et = cu_dtc_base_type(type);
      if (cu_dtc_is_ptr(et))
        for (uint32_t i = 0; i < a->element_count; ++i) n = add(n, size_of(et, a->elements[i], depth + 1));
      return n;
    }
  }
}

// Copies one value and moves room past what it used, by reference, so nested calls continue where
// the last one ended. It checks neither type nor depth: size_of has to have accepted the value
// first.
vn_value_t copy_into(int32_t type, const vn_value_t& v, uint8_t*& room) {
  if (!cu_dtc_is_ptr(type) || !v.ptr_void) return v;
  vn_value_t out{};
  out.ptr_void = room;
  switch (type) {
    case VN_CHAR_PTR: {
      size_t n = strlen(v.ptr_char) + 1;
      memcpy(room, v.ptr_char, n);
      room += a8(n);
      return out;
    }
    case VN_BINARY_PTR: {
      size_t n = sizeof(vn_binary_t) + v.ptr_binary->length;
      memcpy(room, v.ptr_binary, n);
      room += a8(n);
      return out;
    }
    case VN_RSRC_HANDLE_PTR:
      memcpy(room, v.ptr_rsrc_handle, sizeof(vn_resource_handle_t));
      room += a8(sizeof(vn_resource_handle_t));
      return out;
    case VN_SD_PTR: {
      const vn_structured_data_t* sd = v.ptr_sd;
      vn_structured_data_t* d = reinterpret_cast<vn_structured_data_t*>(room);
      d->element_count = sd->element_count;
      d->reserved = 0;
      // room leaves the whole element table behind before any element is copied; otherwise the
      // nested blocks would overwrite it.
      room += a8(sizeof(vn_structured_data_t) + sd->element_count * sizeof(sd->elements[0]));
      for (uint32_t i = 0; i < sd->element_count; ++i) {
        d->elements[i].data_type = sd->elements[i].data_type;
        d->elements[i].reserved = 0;
        d->elements[i].value = copy_into(sd->elements[i].data_type, sd->elements[i].value, room);
      }
      return out;
    }
    default: {
      const vn_array_t* a = v.ptr_array;
      vn_array_t* d = reinterpret_cast<vn_array_t*>(room);
      d->element_count = a->element_count;
      d->reserved = 0;
      room += a8(sizeof(vn_array_t) + a->element_count * sizeof(vn_value_t));
      int32_t et = cu_dtc_base_type(type);
      for (uint32_t i = 0; i < a->element_count; ++i) d->elements[i] = copy_into(et, a->elements[i], room);
      return out;
    }
  }
}

// Variadic arguments arrive promoted: float as double, small integers as int. A type that is
// neither pointer, float, 64-bit nor 32-bit still consumes one int, to keep the following
// arguments in step, and gives zero. ap is a reference so that the caller's position moves too.
vn_value_t arg_value(int32_t type, va_list& ap) {
  vn_value_t v{};
  uint32_t p = cu_dtc_props(type);
  if (p & CU_DTC_PTR) v.ptr_void = va_arg(ap, void*);
  else if (p & CU_DTC_FLOAT) {
    double d = va_arg(ap, double);
    if (p & CU_DTC_32BIT) v.val_float32 = float(d);
    else v.val_float64 = d;
  } else if (p & CU_DTC_64BIT) v.val_int64 = va_arg(ap, long long);
  else if (p & CU_DTC_32BIT) v.val_int32 = va_arg(ap, int);
  else (void)va_arg(ap, int);
  return v;
}
}  // namespace

size_t RMValueCopySize(int32_t type, const vn_value_t& v) { return size_of(type, v, 0); }

// room needs RMValueCopySize bytes, 8-aligned; it is taken by value, so the caller's pointer does
// not move.
vn_value_t RMValueCopyInto(int32_t type, const vn_value_t& v, uint8_t* room) {
  return copy_into(type, v, room);
}

// Takes n pairs of type and value. They are kept in items because the block can be allocated only
// once all of them have been sized. The result is one block for a single free; null means n too
// large, a refused value or no memory.
vn_structured_data_t* RMMakeSdImm(uint32_t n, ...) {
  if (n > (1u << 20)) return nullptr;
  struct Item {
    int32_t type;
    vn_value_t v;
  };
  // malloc(0) may return null, which would look like a failure, so n = 0 asks for one item.
  Item* items = static_cast<Item*>(malloc(sizeof(Item) * (n ? n : 1)));
  if (!items) return nullptr;
  va_list ap;
  va_start(ap, n);
  size_t total = a8(sizeof(vn_structured_data_t) + n * sizeof(vn_structured_data_element_t));
  bool ok = true;
  for (uint32_t i = 0; i < n; ++i) {
    items[i].type = va_arg(ap, int);
    // With an unknown type the width of the next argument is unknown too, so reading has to stop.
    if (!valid_type(items[i].type)) {
      ok = false;
      break;
    }
    items[i].v = arg_value(items[i].type, ap);
    size_t s = size_of(items[i].type, items[i].v, 1);
    if (s == SIZE_MAX) {
      ok = false;
      break;
    }
    total += s;
  }
  va_end(ap);
  uint8_t* block = ok ? static_cast<uint8_t*>(calloc(1, total)) : nullptr;
  if (block) {
    vn_structured_data_t* sd = reinterpret_cast<vn_structured_data_t*>(block);
    sd->element_count = n;
    // Nested blocks start right after the element table, at the offset total started from.
    uint8_t* room = block + a8(sizeof(vn_structured_data_t) + n * sizeof(vn_structured_data_element_t));
    for (uint32_t i = 0; i < n; ++i) {
      sd->elements[i].data_type = vn_data_type_t(items[i].type);
      sd->elements[i].value = copy_into(items[i].type, items[i].v, room);
    }
  }
  free(items);
  return reinterpret_cast<vn_structured_data_t*>(block);
}

// Works like RMMakeSdImm, but elemType is given once and the elements follow bare, without a type
// before each.
vn_array_t* RMMakeArrayImm(vn_data_type_t elemType, uint32_t n, ...) {
  if (elemType < VN_INT32 || elemType > VN_SD_PTR || n > (1u << 20)) return nullptr;
  vn_value_t* vals = static_cast<vn_value_t*>(malloc(sizeof(vn_value_t) * (n ? n : 1)));
  if (!vals) return nullptr;
  va_list ap;
  va_start(ap, n);
  size_t total = a8(sizeof(vn_array_t) + n * sizeof(vn_value_t));
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) {
    vals[i] = arg_value(elemType, ap);
    size_t s = size_of(elemType, vals[i], 1);
    if (s == SIZE_MAX) ok = false;
    else total += s;
  }
  va_end(ap);
  uint8_t* block = ok ? static_cast<uint8_t*>(calloc(1, total)) : nullptr;
  if (block) {
    vn_array_t* a = reinterpret_cast<vn_array_t*>(block);
    a->element_count = n;
    uint8_t* room = block + a8(sizeof(vn_array_t) + n * sizeof(vn_value_t));
    for (uint32_t i = 0; i < n; ++i) a->elements[i] = copy_into(elemType, vals[i], room);
  }
  free(vals);
  return reinterpret_cast<vn_array_t*>(block);
}

}  // namespace vorn_rmf
