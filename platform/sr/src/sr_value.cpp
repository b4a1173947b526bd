/*
 * Moves column values between three forms: pointer structures handed in by callers, copies that
 * sit in one malloc block, and the bytes stored in a table file. Copying runs in two passes, one
 * that adds up the size and one that fills the block, and both must round and recurse alike.
 * Decoding first builds a tree of separate blocks, because sizes are known only once the bytes are
 * checked, then flattens nested values with the same two passes. Keys for the index reuse the
 * encoders in host order. The only state kept between calls is a pair of per-thread key buffers.
 */
#include "sr_value.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vn::sr {

namespace {

// Nesting of structured data and arrays inside a value; deeper file data is refused.
constexpr int kMaxDepth = 8;

// Rounds up to a multiple of 8 (9 gives 16, 16 stays 16), so whatever is placed next in a block
// starts aligned for 8-byte elements.
size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// True when the value sits in the union itself and owns no memory. Types 0 and 1 count too,
// although they are no column types; their slot is written as zeros.
bool is_fixed(int32_t t) { return t >= 0 && t <= 7; }

// Bytes of the flat block for a value (0 for fixed types).
size_t measure(int32_t t, const vn_value_t& v) {
  if (is_fixed(t)) return 0;
  switch (t) {
    case VN_CHAR_PTR:
      return round8((v.ptr_char ? std::strlen(v.ptr_char) : 0) + 1);
    case VN_BINARY_PTR:
    case VN_SBS_PTR:
      return round8(4 + (v.ptr_binary ? v.ptr_binary->length : 0));
    case VN_RSRC_HANDLE_PTR:
      return round8(sizeof(vn_resource_handle_t));
    case VN_SD_PTR: {
      const vn_structured_data_t* sd = v.ptr_sd;
      uint32_t n = sd ? sd->element_count : 0;
      // An 8-byte header and 16 bytes per element, then what the elements point to. For an int32
      // and the string "abc": 8 + 32 + round8(4) = 48.
      size_t total = 8 + 16 * size_t{n};
      for (uint32_t i = 0; i < n; ++i) total += measure(sd->elements[i].data_type, sd->elements[i].value);
      return round8(total);
    }
    default:
      break;
  }
  if (cu_dtc_is_array(t)) {
    const vn_array_t* a = v.ptr_array;
    uint32_t n = a ? a->element_count : 0;
    int32_t bt = cu_dtc_base_type(t);
    size_t total = 8 + 8 * size_t{n};
    for (uint32_t i = 0; i < n; ++i) total += measure(bt, a->elements[i]);
    return round8(total);
  }
  // Zero for an unknown type makes copy_value hand back a null pointer instead of allocating.
  return 0;
}

// Writes the value at blk + cur (cur advanced) and returns the pointer value.
vn_value_t place(int32_t t, const vn_value_t& v, uint8_t* blk, size_t& cur) {
  if (is_fixed(t)) return v;
  vn_value_t out{};
  uint8_t* p = blk + cur;
  switch (t) {
    case VN_CHAR_PTR: {
      size_t n = v.ptr_char ? std::strlen(v.ptr_char) : 0;
      if (n) std::memcpy(p, v.ptr_char, n);
      p[n] = 0;
      cur += round8(n + 1);
      out.ptr_char = reinterpret_cast<char*>(p);
      return out;
    }
    case VN_BINARY_PTR:
    case VN_SBS_PTR: {
      uint32_t n = v.ptr_binary ? v.ptr_binary->length : 0;
      std::memcpy(p, &n, 4);
      if (n) std::memcpy(p + 4, v.ptr_binary->data, n);
      cur += round8(4 + size_t{n});
      out.ptr_void = p;
      return out;
    }
    case VN_RSRC_HANDLE_PTR: {
      vn_resource_handle_t h{};
      if (v.ptr_rsrc_handle) h = *v.ptr_rsrc_handle;
      std::memcpy(p, &h, sizeof h);
      cur += round8(sizeof h);
      out.ptr_void = p;
      return out;
    }
    case VN_SD_PTR: {
      const vn_structured_data_t* sd = v.ptr_sd;
      uint32_t n = sd ? sd->element_count : 0;
      auto* dst = reinterpret_cast<vn_structured_data_t*>(p);
      dst->element_count = n;
      dst->reserved = 0;
      // Steps over the header and the whole element array before any element is placed, so nested
      // data lands behind the array and not on top of it.
      cur += 8 + 16 * size_t{n};
      for (uint32_t i = 0; i < n; ++i) {
        dst->elements[i].data_type = sd->elements[i].data_type;
        dst->elements[i].reserved = 0;
        dst->elements[i].value = place(sd->elements[i].data_type, sd->elements[i].value, blk, cur);
      }
      out.ptr_sd = dst;
      return out;
    }
    default:
      break;
  }
  if (cu_dtc_is_array(t)) {
    const vn_array_t* a = v.ptr_array;
    uint32_t n = a ? a->element_count : 0;
    int32_t bt = cu_dtc_base_type(t);
    auto* dst = reinterpret_cast<vn_array_t*>(p);
    dst->element_count = n;
    dst->reserved = 0;
    cur += 8 + 8 * size_t{n};
    for (uint32_t i = 0; i < n; ++i) dst->elements[i] = place(bt, a->elements[i], blk, cur);
    out.ptr_array = dst;
    return out;
  }
  return out;
}

// Values decoded from a file are first built as a tree of separate blocks, then flattened.
void free_tree(int32_t t, vn_value_t& v) {
  if (is_fixed(t) || !v.ptr_void) return;
  if (t == VN_SD_PTR) {
    for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
      free_tree(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
  } else if (cu_dtc_is_array(t)) {
    int32_t bt = cu_dtc_base_type(t);
    for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) free_tree(bt, v.ptr_array->elements[i]);
  }
  std::free(v.ptr_void);
  v.ptr_void = nullptr;
}

// One element of an sd or array: fixed types in 8 bytes, others as a u32 length and the bytes.
void encode_elem(int32_t t, const vn_value_t& v, Writer& w) {
  if (is_fixed(t)) {
    encode_fixed(t, v, w);
    return;
  }
  // The length is known only after the value is written, so a zero holds its place and is patched.
  // A handle begun at offset 12 ends at 36, giving 36 - 12 - 4 = 20.
  size_t at = w.size();
  w.u32(0);
  encode_value(t, v, w);
  w.put_u32_at(at, static_cast<uint32_t>(w.size() - at - 4));
}

bool decode_tree(int32_t t, Reader r, vn_value_t& out, int depth, bool& nomem);

bool decode_elem(int32_t t, Reader& r, vn_value_t& out, int depth, bool& nomem) {
  if (is_fixed(t)) {
    if (r.remaining() < 8) return false;
    out = decode_fixed(t, r);
    return true;
  }
  if (!valid_column_type(t) && t != VN_SBS_PTR) return false;
  // The element gets a reader over its own bytes alone, so a malformed one cannot run into its
  // neighbour, while r moves on to the next element.
  Reader sub;
  if (!r.u32_prefixed(sub)) return false;
  return decode_tree(t, sub, out, depth + 1, nomem);
}

// Takes the reader by value and must use up all of it. On failure nothing stays allocated and out
// is null, so a caller need not clean up the element that failed.
bool decode_tree(int32_t t, Reader r, vn_value_t& out, int depth, bool& nomem) {
  out.ptr_void = nullptr;
  // The outermost value has depth 0, so values at depth 8 still pass and those at 9 are refused.
  // Leaves inside a container count as a level, fixed elements do not.
  if (depth > kMaxDepth) return false;
  switch (t) {
    case VN_CHAR_PTR: {
      size_t n = r.remaining();
      const uint8_t* p = r.current();
      if (n && p[n - 1] == 0) --n;  // the terminating zero is optional
      // Strings are measured with strlen later, so an inner zero would silently cut them. Only one
      // final zero is dropped: "a\0" reads as "a", while "a\0\0" is refused.
      if (std::memchr(p, 0, n)) return false;
      char* s = static_cast<char*>(std::malloc(n + 1));
      if (!s) return nomem = true, false;
      std::memcpy(s, p, n);
      s[n] = 0;
      out.ptr_char = s;
      return true;
    }
    case VN_BINARY_PTR:
    case VN_SBS_PTR: {
      size_t n = r.remaining();
      if (n > UINT32_MAX) return false;
      auto* b = static_cast<vn_binary_t*>(std::malloc(4 + n));
      if (!b) return nomem = true, false;
      b->length = static_cast<uint32_t>(n);
      r.bytes(b->data, n);
      out.ptr_binary = b;
      return true;
    }
    case VN_RSRC_HANDLE_PTR: {
      if (r.remaining() != 20) return false;
      auto* h = static_cast<vn_resource_handle_t*>(std::malloc(sizeof(vn_resource_handle_t)));
      if (!h) return nomem = true, false;
      r.u32(h->header);
      for (auto& w : h->id) r.u32(w);
      out.ptr_rsrc_handle = h;
      return true;
    }
    case VN_SD_PTR: {
      uint32_t n;
      // Checking the count before the allocation keeps a forged one from asking for huge memory:
      // with 20 bytes left, n may be 2 at most.
      if (!r.u32(n) || n > r.remaining() / 8) return false;  // every element takes 8 bytes or more
      auto* sd = static_cast<vn_structured_data_t*>(std::calloc(1, 8 + 16 * size_t{n}));
      if (!sd) return nomem = true, false;
      out.ptr_sd = sd;
      for (uint32_t i = 0; i < n; ++i) {
        int32_t et;
        if (!r.i32(et) || !(is_fixed(et) || valid_column_type(et)) ||
            !decode_elem(et, r, sd->elements[i].value, depth, nomem)) {
          free_tree(t, out);
          return false;
        }
        sd->elements[i].data_type = static_cast<vn_data_type_t>(et);
        // Raised only once the element is complete, so free_tree after a failure visits just the
        // finished ones. calloc started the count at 0.
        sd->element_count = i + 1;
      }
      // Leftover bytes mean that the count and the length disagree, so the value is refused as
      // malformed.
      if (!r.empty()) {
        free_tree(t, out);
        return false;
      }
      return true;
    }
    default:
      break;
  }
  if (cu_dtc_is_array(t)) {
    int32_t bt = cu_dtc_base_type(t);
    uint32_t n;
    // The smallest element is an empty one with just its length word. Fixed elements need 8 bytes,
    // which decode_elem checks itself.
    if (!r.u32(n) || n > r.remaining() / 4) return false;  // every element takes 4 bytes or more
    auto* a = static_cast<vn_array_t*>(std::calloc(1, 8 + 8 * size_t{n}));
    if (!a) return nomem = true, false;
    out.ptr_array = a;
    for (uint32_t i = 0; i < n; ++i) {
      if (!decode_elem(bt, r, a->elements[i], depth, nomem)) {
        free_tree(t, out);
        return false;
      }
      a->element_count = i + 1;
    }
    if (!r.empty()) {
      free_tree(t, out);
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool valid_column_type(int32_t type) {
  return (type >= VN_INT32 && type <= VN_SD_PTR) || (type >= VN_INT32_ARRAY && type <= VN_SD_PTR_ARRAY);
}

bool copy_value(int32_t type, const vn_value_t& v, vn_value_t& out) {
  if (is_fixed(type)) {
    out = v;
    return true;
  }
  size_t n = measure(type, v);
  if (n == 0) {
    out.ptr_void = nullptr;
    return true;
  }
  uint8_t* blk = static_cast<uint8_t*>(std::malloc(n));
  if (!blk) return false;
  size_t cur = 0;
  // The root is placed at offset 0, so its pointer is also the block's address, which is what
  // free_value relies on.
  out = place(type, v, blk, cur);
  return true;
}

void free_value(int32_t type, vn_value_t& v) {
  if (!is_fixed(type)) {
    // One free releases nested data as well, since it lies in the same block. Clearing the pointer
    // makes a repeated call do nothing.
    std::free(v.ptr_void);
    v.ptr_void = nullptr;
  }
}

void encode_fixed(int32_t type, const vn_value_t& v, Writer& w) {
  switch (type) {
    case VN_INT32:
    case VN_UINT32:
    case VN_FLOAT32:
      // The value word comes first in either byte order, so this is not the number widened to 64
      // bits. The zero word keeps stray union bytes out of files and keys.
      w.u32(v.val_uint32).u32(0);
      break;
    case VN_INT64:
    case VN_UINT64:
    case VN_FLOAT64:
      w.u64(v.val_uint64);
      break;
    default:
      w.u64(0);
  }
}

// A short reader is not reported here, so the caller must first make sure that 8 bytes remain, as
// decode_elem does.
vn_value_t decode_fixed(int32_t type, Reader& r) {
  vn_value_t v{};
  switch (type) {
    case VN_INT32:
    case VN_UINT32:
    case VN_FLOAT32:
      r.u32(v.val_uint32);
      r.skip(4);
      break;
    case VN_INT64:
    case VN_UINT64:
    case VN_FLOAT64:
      r.u64(v.val_uint64);
      break;
    default:
      r.skip(8);
  }
  return v;
}

void encode_value(int32_t type, const vn_value_t& v, Writer& w) {
  switch (type) {
    case VN_CHAR_PTR:
      w.cstr(v.ptr_char ? v.ptr_char : "");
      return;
    case VN_BINARY_PTR:
    case VN_SBS_PTR:
      // A null pointer writes no bytes and reads back as a block of length 0, so the difference
      // between null and empty is lost in the file.
      if (v.ptr_binary) w.bytes(v.ptr_binary->data, v.ptr_binary->length);
      return;
    case VN_RSRC_HANDLE_PTR: {
      vn_resource_handle_t h{};
      if (v.ptr_rsrc_handle) h = *v.ptr_rsrc_handle;
      w.u32(h.header);
      for (uint32_t x : h.id) w.u32(x);
      return;
    }
    case VN_SD_PTR: {
      const vn_structured_data_t* sd = v.ptr_sd;
      uint32_t n = sd ? sd->element_count : 0;
      w.u32(n);
      for (uint32_t i = 0; i < n; ++i) {
        // Elements of structured data carry their own type, unlike array elements, whose type
        // follows from the column. An int32 and a handle take 4 + (4 + 8) + (4 + 4 + 20) = 44
        // bytes.
        w.i32(sd->elements[i].data_type);
        encode_elem(sd->elements[i].data_type, sd->elements[i].value, w);
      }
      return;
    }
    default:
      break;
  }
  if (cu_dtc_is_array(type)) {
    const vn_array_t* a = v.ptr_array;
    uint32_t n = a ? a->element_count : 0;
    int32_t bt = cu_dtc_base_type(type);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i) encode_elem(bt, a->elements[i], w);
  }
}

bool decode_value(int32_t type, Reader r, vn_value_t& out, bool& nomem) {
  nomem = false;
  vn_value_t tree{};
  if (!decode_tree(type, r, tree, 0, nomem)) return false;
  if (type == VN_SD_PTR || cu_dtc_is_array(type)) {
    bool ok = copy_value(type, tree, out);
    // The tree is released whether or not the copy succeeded; out shares no memory with it.
    free_tree(type, tree);
    if (!ok) nomem = true;
    return ok;
  }
  out = tree;  // leaf types are one block already
  return true;
}

std::string_view key_view(int32_t type, const vn_value_t& v) {
  if (type == VN_CHAR_PTR) {
    const char* p = v.ptr_char ? v.ptr_char : "";
    // Points straight at the caller's string, so this view lasts only as long as that string does.
    // Counting the NUL makes "a" a key of 2 bytes and the empty string one of 1.
    return std::string_view(p, std::strlen(p) + 1);  // with its NUL
  }
  if (type == VN_RSRC_HANDLE_PTR) {
    // The five words in host order, as the writer below would put them: a listing looks up a
    // handle for every row it reads.
    thread_local char b[20];
    // A null handle is indexed as the all-zero one, matching what encode_value writes for it.
    vn_resource_handle_t h{};
    if (v.ptr_rsrc_handle) h = *v.ptr_rsrc_handle;
    std::memcpy(b, &h.header, 4);
    std::memcpy(b + 4, h.id, 16);
    return std::string_view(b, sizeof b);
  }
  // Host order, whatever the order of the file, lets a decoded value and a caller's value give the
  // same bytes. A second call overwrites the first view, so two of them cannot be compared side by
  // side.
  thread_local Writer w(host_order());
  w.clear();
  if (is_fixed(type))
    encode_fixed(type, v, w);
  else
    encode_value(type, v, w);
  return std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size());
}

}  // namespace vn::sr
