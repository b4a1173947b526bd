// The protocol value codec: native values <-> relocatable blocks, both byte orders, bounded.
#include "vn/pvalue.h"

#include <bit>
#include <cstring>

namespace vn::pval {
namespace {

constexpr size_t kMaxBlock = 64u * 1024u * 1024u;

void set(std::string *err, const char *what) {
  if (err) *err = what;
}

bool is_num(int32_t t) { return t >= VN_UNKNOWN && t <= VN_FLOAT64; }
bool known(int32_t t) { return t >= 0 && t < CU_DTC_TABLE_SIZE; }

// ---- encoding: one block in its own writer, offsets from its start ----

struct Enc {
  vn::Order o;
  std::string *err;
  const uint32_t *lens = nullptr;  // the top value's text lengths, when its caller knows them

  // The 8-byte cell of a number at x (zeroed already).
  void num_cell(uint8_t *x, int32_t t, const vn_value_t &v) {
    if (cu_dtc_props(t) & CU_DTC_64BIT) vn::store_u64(x, v.val_uint64, o);
    else if (cu_dtc_props(t) & CU_DTC_32BIT) vn::store_u32(x, v.val_uint32, o);
    // unknown / none carry nothing
  }

  // Appends the block of a non-null pointer value `p` of type t to w.
  bool block(vn::Writer &w, int32_t t, const void *p, unsigned depth) {
    if (depth > kMaxDepth) return set(err, "value nested too deeply"), false;
    switch (t) {
      case VN_CHAR_PTR: {
        const char *s = static_cast<const char *>(p);
        w.cstr(s);
        return true;
      }
      case VN_BINARY_PTR:
      case VN_SBS_PTR: {
        const vn_binary_t *b = static_cast<const vn_binary_t *>(p);
        if (b->length > kMaxBlock) return set(err, "binary value too long"), false;
        w.u32(b->length).bytes(b->data, b->length);
        return true;
      }
      case VN_RSRC_HANDLE_PTR: {
        const vn_resource_handle_t *h = static_cast<const vn_resource_handle_t *>(p);
        w.u16(vn_rh_half(h, 0)).u16(vn_rh_half(h, 1));
        for (uint32_t id : h->id) w.u32(id);
        return true;
      }
      case VN_SD_PTR: {
        const vn_structured_data_t *sd = static_cast<const vn_structured_data_t *>(p);
        if (sd->element_count > kMaxBlock / 16) return set(err, "too many elements"), false;
        if (flat_sd(w, sd, depth)) return true;
        for (uint32_t i = 0; i < sd->element_count; ++i)
          if (!known(sd->elements[i].data_type)) return set(err, "unknown element type"), false;
        size_t start = w.size();
        // The header and every element's {type, 0, cell} at once; pointer cells are set below.
        uint8_t *q = w.extend(8 + 16 * size_t(sd->element_count));
        vn::store_u32(q, sd->element_count, o);
        for (uint32_t i = 0; i < sd->element_count; ++i) {
          const auto &e = sd->elements[i];
          uint8_t *x = q + 8 + 16 * size_t(i);
          vn::store_u32(x, uint32_t(e.data_type), o);
          if (is_num(e.data_type)) num_cell(x + 8, e.data_type, e.value);
        }
        for (uint32_t i = 0; i < sd->element_count; ++i) {
          const auto &e = sd->elements[i];
          if (is_num(e.data_type) || !e.value.ptr_void) continue;
          if (!inner(w, start, start + 8 + 16 * size_t(i) + 8, e.data_type, e.value.ptr_void, depth))
            return false;
        }
        return true;
      }
      default: {  // arrays 13..22
        const vn_array_t *a = static_cast<const vn_array_t *>(p);
        int32_t et = cu_dtc_base_type(t);
        if (a->element_count > kMaxBlock / 8) return set(err, "too many elements"), false;
        size_t start = w.size();
        uint8_t *q = w.extend(8 + 8 * size_t(a->element_count));
        vn::store_u32(q, a->element_count, o);
        if (is_num(et))
          for (uint32_t i = 0; i < a->element_count; ++i) num_cell(q + 8 + 8 * size_t(i), et, a->elements[i]);
        if (!is_num(et)) {
          for (uint32_t i = 0; i < a->element_count; ++i) {
            if (!a->elements[i].ptr_void) continue;
            if (!inner(w, start, start + 8 + 8 * size_t(i), et, a->elements[i].ptr_void, depth))
              return false;
          }
        }
        return true;
      }
    }
  }

  // A structured value of numbers and texts only (what most answers carry) laid out in one
  // step: sized first, then written in place. The bytes are those of the general path below,
  // which takes every other value and every error. False: not such a value, nothing written.
  // `pad` zero bytes go first (the block's alignment, written in the same step).
  bool flat_sd(vn::Writer &w, const vn_structured_data_t *sd, unsigned depth, size_t pad = 0) {
    constexpr uint32_t kFlatMax = 64;
    const uint32_t n = sd->element_count;
    if (n > kFlatMax || depth + 1 > kMaxDepth) return false;
    // The lengths a caller passed hold for its own value only, not for values inside it.
    const uint32_t *given = depth == 0 ? lens : nullptr;
    uint32_t len[kFlatMax], at[kFlatMax];
    size_t end = 8 + 16 * size_t(n);  // from the block's start, which is 8-aligned
    for (uint32_t i = 0; i < n; ++i) {
      const auto &e = sd->elements[i];
      const uint32_t t = uint32_t(e.data_type);
      if (t <= VN_FLOAT64) continue;
      if (!e.value.ptr_void) {
        if (t >= CU_DTC_TABLE_SIZE) return false;
        continue;
      }
      if (t != VN_CHAR_PTR) return false;
      const size_t k = given ? given[i] : std::strlen(e.value.ptr_char);
      end = (end + 7) & ~size_t(7);
      if (k >= kMaxBlock || end + k >= kMaxBlock) return false;
      len[i] = uint32_t(k);
      at[i] = uint32_t(end);
      end += k + 1;
    }
    if (end > kMaxBlock) return false;
    uint8_t *q = w.extend(pad + end) + pad;  // zeroed: the padding, the ends and the unused cells
    if (o == vn::host_order()) fill_flat<false>(q, sd, len, at);
    else fill_flat<true>(q, sd, len, at);
    return true;
  }

  template <bool Swap>
  static void put32(uint8_t *p, uint32_t v) {
    if constexpr (Swap) v = vn::bswap32(v);
    std::memcpy(p, &v, 4);
  }
  template <bool Swap>
  static void put64(uint8_t *p, uint64_t v) {
    if constexpr (Swap) v = vn::bswap64(v);
    std::memcpy(p, &v, 8);
  }
  template <bool Swap>
  static void fill_flat(uint8_t *q, const vn_structured_data_t *sd, const uint32_t *len, const uint32_t *at) {
    const uint32_t n = sd->element_count;
    put32<Swap>(q, n);
    for (uint32_t i = 0; i < n; ++i) {
      const auto &e = sd->elements[i];
      const uint32_t t = uint32_t(e.data_type);
      uint8_t *x = q + 8 + 16 * size_t(i);
      put32<Swap>(x, t);
      if (t <= VN_FLOAT64) {
        const uint32_t props = cu_dtc_table_1[t];
        if (props & CU_DTC_64BIT) put64<Swap>(x + 8, e.value.val_uint64);
        else if (props & CU_DTC_32BIT) put32<Swap>(x + 8, e.value.val_uint32);
      } else if (e.value.ptr_void) {
        vn::copy_short(q + at[i], e.value.ptr_char, len[i]);
        put32<Swap>(x + 8, at[i]);
      }
    }
  }

  // A block nested in the block that starts at `start`; its offset goes into the cell at `cell`.
  bool inner(vn::Writer &w, size_t start, size_t cell, int32_t t, const void *p, unsigned depth) {
    if (t == VN_CHAR_PTR) {
      // The padding, the text and its end in one step: values carry many short texts.
      if (depth + 1 > kMaxDepth) return set(err, "value nested too deeply"), false;
      const char *s = static_cast<const char *>(p);
      size_t n = std::strlen(s), pad = (8 - w.size() % 8) % 8;
      size_t off = w.size() + pad - start;
      uint8_t *q = w.extend(pad + n + 1);  // zeroed: the padding and the end
      std::memcpy(q + pad, s, n);
      if (w.size() - start > kMaxBlock) return set(err, "value too large"), false;
      w.put_u32_at(cell, uint32_t(off));
      return true;
    }
    w.align(8);
    size_t off = w.size() - start;
    if (!block(w, t, p, depth + 1)) return false;
    if (w.size() - start > kMaxBlock) return set(err, "value too large"), false;
    w.put_u32_at(cell, uint32_t(off));
    return true;
  }
};

// ---- decoding: bounded, into native form ----

// The first NUL of p[0, n), or null (vn::find_byte: `before` bytes ahead of p are in the same block).
[[gnu::always_inline]] inline const uint8_t *find_nul(const uint8_t *p, size_t n, size_t before = 0) {
  return vn::find_byte(p, n, 0, before);
}

// Whether a[0, n) and b[0, n) hold the same bytes; short runs by fixed moves.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
  if (n > 16 && n <= 32) {
    uint64_t x[4], y[4];
    std::memcpy(x, a, 16), std::memcpy(y, b, 16);
    std::memcpy(x + 2, a + n - 16, 16), std::memcpy(y + 2, b + n - 16, 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  if (n >= 8 && n <= 16) {
    uint64_t x0, x1, y0, y1;
    std::memcpy(&x0, a, 8), std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8), std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, x1, y0, y1;
    std::memcpy(&x0, a, 4), std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4), std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return std::memcmp(a, b, n) == 0;
}

// A 32- or 64-bit field, its bytes reversed when Swap.
template <bool Swap, class T>
T ld(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Swap && sizeof v == 4) v = vn::bswap32(v);
  if constexpr (Swap && sizeof v == 8) v = vn::bswap64(v);
  return v;
}

struct Dec {
  vn::Order o;
  Alloc &a;
  std::string *err;
  size_t budget;

  void *get(size_t n) {
    n = (n + 7) & ~size_t(7);
    if (n > budget) return set(err, "value expands too far"), nullptr;
    budget -= n;
    void *p = a.get(n);
    if (!p) set(err, "out of memory");
    return p;
  }

  uint32_t u32(const uint8_t *p) { return vn::load_u32(p, o); }

  bool num(int32_t t, const uint8_t *cell, vn_value_t &out) {
    out.val_uint64 = 0;
    if (cu_dtc_props(t) & CU_DTC_64BIT) out.val_uint64 = vn::load_u64(cell, o);
    else if (cu_dtc_props(t) & CU_DTC_32BIT) out.val_uint32 = u32(cell);
    return true;
  }

  // The block of type t at blk[0, len).
  bool block(int32_t t, const uint8_t *blk, size_t len, unsigned depth, vn_value_t &out) {
    if (depth > kMaxDepth) return set(err, "value nested too deeply"), false;
    switch (t) {
      case VN_CHAR_PTR: {
        const uint8_t *z = find_nul(blk, len);
        if (!z) return set(err, "string without its end"), false;
        size_t n = size_t(static_cast<const uint8_t *>(z) - blk) + 1;
        char *s = static_cast<char *>(get(n));
        if (!s) return false;
        std::memcpy(s, blk, n);
        out.ptr_char = s;
        return true;
      }
      case VN_BINARY_PTR:
      case VN_SBS_PTR: {
        if (len < 4) return set(err, "binary value cut short"), false;
        uint32_t n = u32(blk);
        if (n > len - 4) return set(err, "binary length beyond its block"), false;
        auto *b = static_cast<vn_binary_t *>(get(4 + size_t(n)));
        if (!b) return false;
        b->length = n;
        if (n) std::memcpy(b->data, blk + 4, n);
        out.ptr_binary = b;
        return true;
      }
      case VN_RSRC_HANDLE_PTR: {
        if (len < 20) return set(err, "resource handle cut short"), false;
        auto *h = static_cast<vn_resource_handle_t *>(get(sizeof(vn_resource_handle_t)));
        if (!h) return false;
        uint16_t h0 = vn::load_u16(blk, o), h1 = vn::load_u16(blk + 2, o);
        std::memcpy(reinterpret_cast<uint8_t *>(&h->header), &h0, 2);
        std::memcpy(reinterpret_cast<uint8_t *>(&h->header) + 2, &h1, 2);
        for (int i = 0; i < 4; ++i) h->id[i] = u32(blk + 4 + 4 * i);
        out.ptr_rsrc_handle = h;
        return true;
      }
      case VN_SD_PTR: {
        if (len < 8) return set(err, "structured data cut short"), false;
        uint32_t n = u32(blk);
        if (n > (len - 8) / 16) return set(err, "structured data count beyond its block"), false;
        if (flat_sd(blk, len, n, depth, out)) return true;
        auto *sd = static_cast<vn_structured_data_t *>(get(8 + 16 * size_t(n)));
        if (!sd) return false;
        sd->element_count = n;
        sd->reserved = 0;
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t *el = blk + 8 + 16 * size_t(i);
          uint32_t et = u32(el);
          if (!known(int32_t(et))) return set(err, "unknown element type"), false;
          auto &e = sd->elements[i];
          e.data_type = vn_data_type_t(et);
          e.reserved = 0;
          if (!cell_value(int32_t(et), el + 8, blk, len, depth, e.value)) return false;
        }
        out.ptr_sd = sd;
        return true;
      }
      default: {
        if (!cu_dtc_is_array(t)) return set(err, "unknown value type"), false;
        if (len < 8) return set(err, "array cut short"), false;
        uint32_t n = u32(blk);
        if (n > (len - 8) / 8) return set(err, "array count beyond its block"), false;
        auto *arr = static_cast<vn_array_t *>(get(8 + 8 * size_t(n)));
        if (!arr) return false;
        arr->element_count = n;
        arr->reserved = 0;
        int32_t et = cu_dtc_base_type(t);
        for (uint32_t i = 0; i < n; ++i)
          if (!cell_value(et, blk + 8 + 8 * size_t(i), blk, len, depth, arr->elements[i])) return false;
        out.ptr_array = arr;
        return true;
      }
    }
  }

  // The value decoded before this one in a list, for flat_sd: its elements and its texts'
  // lengths (with the NUL; 0 where an element holds no text). Records of a listing mostly
  // repeat some of their texts.
  static constexpr uint32_t kFlatMax = SdPrev::kMax;
  using Prev = SdPrev;

  // A structured value of numbers and texts only, with n elements that fit its block, taken
  // in one allocation: the elements are read and the texts measured first, then the value and
  // its texts written together. What it holds is what the general path makes of the same block;
  // any other value, and any fault or limit, is left to that path (false: nothing taken). With
  // `prev`, a text equal to the same element's text of the value before shares that value's
  // copy.
  bool flat_sd(const uint8_t *blk, size_t len, uint32_t n, unsigned depth, vn_value_t &out, Prev *prev = nullptr) {
    if (n > kFlatMax || depth + 1 > kMaxDepth) return false;
    return o == vn::host_order() ? flat_sd_in<false>(blk, len, n, out, prev)
                                 : flat_sd_in<true>(blk, len, n, out, prev);
  }

  // What flat_sd reads of a value: its elements into els[0, n) (a text points where it lies in
  // blk, or at the value before's text that it equals), the texts' lengths into lens, the
  // elements whose texts are not the value before's (texts[0, nt)) and the bytes the value
  // takes. False: not such a value, or a fault.
  struct Flat {
    uint32_t *lens = nullptr;  // with the NUL; 0: no text
    uint8_t texts[kFlatMax];
    uint32_t nt = 0;
    size_t total = 0;
  };
  template <bool Swap>
  [[gnu::always_inline]] inline bool flat_read(const uint8_t *blk, size_t len, uint32_t n,
                                               vn_structured_data_element_t *els, Flat &f, const Prev *prev) {
    // Elements the value before had a text at (its lengths hold 0 elsewhere).
    const uint32_t pn = prev && prev->els ? prev->n : 0;
    uint32_t *const lens = f.lens;
    size_t total = 8 + 16 * size_t(n);  // a multiple of 8
    uint32_t nt = 0;
    const uint8_t *el = blk + 8;
    for (uint32_t i = 0; i < n; ++i, el += 16) {
      const uint32_t et = ld<Swap, uint32_t>(el);
      auto &e = els[i];
      e.data_type = vn_data_type_t(et);
      e.reserved = 0;
      lens[i] = 0;
      if (et <= VN_FLOAT64) {
        const uint32_t props = cu_dtc_table_1[et];
        if constexpr (!Swap && std::endian::native == std::endian::little) {
          // A 32-bit number is the cell's first four bytes, the low half here.
          const uint64_t mask = (props & CU_DTC_64BIT) ? ~uint64_t(0) : (props & CU_DTC_32BIT) ? 0xFFFFFFFFu : 0;
          e.value.val_uint64 = ld<false, uint64_t>(el + 8) & mask;
        } else {
          e.value.val_uint64 = 0;
          if (props & CU_DTC_64BIT) e.value.val_uint64 = ld<Swap, uint64_t>(el + 8);
          else if (props & CU_DTC_32BIT) e.value.val_uint32 = ld<Swap, uint32_t>(el + 8);
        }
        continue;
      }
      e.value.ptr_void = nullptr;
      if (et >= CU_DTC_TABLE_SIZE) return false;
      const uint32_t off = ld<Swap, uint32_t>(el + 8);
      if (off == 0) continue;  // missing element
      if (et != VN_CHAR_PTR || off >= len) return false;
      if (!text_at(blk, len, off, i, i < pn ? prev->lens[i] : 0, i < pn ? prev->els[i].value.ptr_char : nullptr, e, f,
                   nt, total))
        return false;
    }
    f.nt = nt;
    f.total = total;
    return total <= budget;
  }

  // Element i's text at blk[off], off inside the block: the value before's text `was` (k bytes
  // with its NUL, 0: none) when its bytes are here, for it needs no measuring then; else the text
  // measured, kept among f's texts and counted in total. False: no NUL before the block's end.
  [[gnu::always_inline]] static inline bool text_at(const uint8_t *blk, size_t len, uint32_t off, uint32_t i,
                                                    uint32_t k, char *was, vn_structured_data_element_t &e, Flat &f,
                                                    uint32_t &nt, size_t &total) {
    const uint8_t *at = blk + off;
    if (k && k <= len - off && same_bytes(reinterpret_cast<const uint8_t *>(was), at, k)) {
      f.lens[i] = k;
      e.value.ptr_char = was;
      return true;
    }
    const uint8_t *z = find_nul(at, len - off, off);
    if (!z) return false;
    const size_t m = size_t(z - at) + 1;
    f.lens[i] = uint32_t(m);
    e.value.ptr_char = const_cast<char *>(reinterpret_cast<const char *>(at));
    f.texts[nt++] = uint8_t(i);
    total += (m + 7) & ~size_t(7);
    return true;
  }

  // flat_read of a value of the shape of the value before (prev): each element's type word is
  // checked against the shape's, so the type's dispatch is left out. It checks and refuses what
  // flat_read does; false for that, or for anything the shape does not hold (a missing text):
  // flat_read then reads the value whole.
  template <bool Swap>
  [[gnu::always_inline]] inline bool shaped_read(const SdShape &s, const uint8_t *blk, size_t len,
                                                 vn_structured_data_element_t *els, Flat &f, const Prev &prev) {
    uint32_t *const lens = f.lens;
    const uint32_t nums = s.nums, texts = s.texts;
    for (uint32_t j = 0; j < nums; ++j) {
      const uint32_t i = s.num[j];
      const uint8_t *el = blk + 8 + 16 * size_t(i);
      const uint32_t w = ld<false, uint32_t>(el);
      if (w != s.numType[j]) return false;
      auto &e = els[i];
      e.data_type = vn_data_type_t(Swap ? __builtin_bswap32(w) : w);
      e.reserved = 0;
      lens[i] = 0;
      if constexpr (!Swap && std::endian::native == std::endian::little) {
        e.value.val_uint64 = ld<false, uint64_t>(el + 8) & s.numMask[j];
      } else {
        e.value.val_uint64 = 0;
        if (s.numMask[j] == ~uint64_t(0)) e.value.val_uint64 = ld<Swap, uint64_t>(el + 8);
        else if (s.numMask[j]) e.value.val_uint32 = ld<Swap, uint32_t>(el + 8);
      }
    }
    constexpr uint32_t kText = Swap ? __builtin_bswap32(uint32_t(VN_CHAR_PTR)) : uint32_t(VN_CHAR_PTR);
    size_t total = 8 + 16 * size_t(s.n);
    uint32_t nt = 0;
    for (uint32_t j = 0; j < texts; ++j) {
      const uint32_t i = s.text[j];
      const uint8_t *el = blk + 8 + 16 * size_t(i);
      const uint32_t off = ld<Swap, uint32_t>(el + 8);
      // A missing text (offset 0) is not of the shape.
      if (ld<false, uint32_t>(el) != kText || off == 0 || off >= len) return false;
      auto &e = els[i];
      e.data_type = VN_CHAR_PTR;
      e.reserved = 0;
      if (!text_at(blk, len, off, i, prev.lens[i], prev.els[i].value.ptr_char, e, f, nt, total)) return false;
    }
    f.nt = nt;
    f.total = total;
    return total <= budget;
  }

  // The shape of a value flat_read took (its block blk), or none when it has a missing text.
  static void keep_shape(SdShape &s, const uint8_t *blk, const vn_structured_data_element_t *els, uint32_t n) {
    s.of = nullptr;
    s.n = n;
    s.nums = s.texts = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t t = uint32_t(els[i].data_type);
      if (t <= VN_FLOAT64) {
        const uint32_t props = cu_dtc_table_1[t];
        s.num[s.nums] = uint8_t(i);
        s.numType[s.nums] = ld<false, uint32_t>(blk + 8 + 16 * size_t(i));
        s.numMask[s.nums++] = (props & CU_DTC_64BIT) ? ~uint64_t(0) : (props & CU_DTC_32BIT) ? 0xFFFFFFFFu : 0;
      } else if (els[i].value.ptr_char) {
        s.text[s.texts++] = uint8_t(i);
      } else {
        return;
      }
    }
    s.of = els;
  }

  // Where flat_read puts the lengths: beside the value before's, which it reads.
  static uint32_t *lens_for(Prev *prev, uint32_t *own) {
    return prev ? prev->lenBuf[prev->lens == prev->lenBuf[0] ? 1 : 0] : own;
  }
  static void keep_prev(Prev *prev, const vn_structured_data_element_t *els, uint32_t n, const Flat &f) {
    if (!prev) return;
    prev->els = els;
    prev->n = n;
    prev->lens = f.lens;
  }

  template <bool Swap>
  bool flat_sd_in(const uint8_t *blk, size_t len, uint32_t n, vn_value_t &out, Prev *prev) {
    vn_structured_data_element_t els[kFlatMax];
    uint32_t own[kFlatMax];
    Flat f;
    f.lens = lens_for(prev, own);
    if (!flat_read<Swap>(blk, len, n, els, f, prev)) return false;
    auto *base = static_cast<uint8_t *>(a.get(f.total));
    if (!base) return false;  // the general path tells why
    budget -= f.total;
    auto *sd = reinterpret_cast<vn_structured_data_t *>(base);
    sd->element_count = n;
    sd->reserved = 0;
    std::memcpy(sd->elements, els, sizeof(vn_structured_data_element_t) * n);
    size_t at = 8 + 16 * size_t(n);
    for (uint32_t j = 0; j < f.nt; ++j) {
      const uint32_t i = f.texts[j];
      char *s = reinterpret_cast<char *>(base + at);
      vn::copy_short(s, els[i].value.ptr_char, f.lens[i]);
      sd->elements[i].value.ptr_char = s;
      at += (size_t(f.lens[i]) + 7) & ~size_t(7);
    }
    keep_prev(prev, sd->elements, n, f);
    out.ptr_sd = sd;
    return true;
  }

  // flat_sd's reading of a value with its texts left where they lie: els[i] of a text points
  // into blk, at a text whose NUL lies inside blk. `taken`: what flat_sd would take for it.
  // With `shape`, a value of the shape of the value before is read by shaped_read.
  template <bool Swap>
  bool flat_view_in(const uint8_t *blk, size_t len, uint32_t n, vn_structured_data_element_t *els, size_t &taken,
                    Prev *prev, SdShape *shape = nullptr) {
    uint32_t own[kFlatMax];
    Flat f;
    f.lens = lens_for(prev, own);
    const bool shaped = shape && prev && shape->of && shape->of == prev->els && shape->n == n &&
                        shaped_read<Swap>(*shape, blk, len, els, f, *prev);
    if (!shaped) {
      if (!flat_read<Swap>(blk, len, n, els, f, prev)) return false;
      if (shape) keep_shape(*shape, blk, els, n);
    } else {
      shape->of = els;
    }
    keep_prev(prev, els, n, f);
    taken = f.total;
    return true;
  }

  // A cell inside block blk[0, len): numbers in place, pointers as offsets from blk.
  bool cell_value(int32_t t, const uint8_t *cell, const uint8_t *blk, size_t len, unsigned depth,
                  vn_value_t &out) {
    if (is_num(t)) return num(t, cell, out);
    out.ptr_void = nullptr;
    uint32_t off = u32(cell);
    if (off == 0) return true;  // missing element
    if (off >= len) return set(err, "inner offset beyond its block"), false;
    return block(t, blk + off, len - off, depth + 1, out);
  }
};

}  // namespace

void *Arena::get(size_t n) {
  chunks_.emplace_back((n + 7) / 8 + 1, 0);
  return chunks_.back().data();
}

namespace {
// The cell of the block written to area from `start` on (after padding from `before`); a block
// the cell cannot say is taken out again.
bool place_block(vn::Writer &area, size_t before, size_t start, uint8_t cell[8], std::string *err) {
  const size_t len = area.size() - start;
  if (len > kMaxBlock || start > kMaxBlock - len) {
    area.truncate(before);
    return set(err, "value too large"), false;
  }
  vn::store_u32(cell, uint32_t(start), area.order());
  vn::store_u32(cell + 4, uint32_t(len), area.order());
  return true;
}

bool encode_with(vn::Writer &area, int32_t type, const vn_value_t &v, uint8_t cell[8], std::string *err,
                 const uint32_t *lens) {
  if (!known(type)) return set(err, "unknown value type"), false;
  const vn::Order o = area.order();
  if (is_num(type)) {
    if (cu_dtc_props(type) & CU_DTC_64BIT) {
      vn::store_u64(cell, v.val_uint64, o);
    } else {
      vn::store_u32(cell, (cu_dtc_props(type) & CU_DTC_32BIT) ? v.val_uint32 : 0, o);
      vn::store_u32(cell + 4, 0, o);
    }
    return true;
  }
  if (!v.ptr_void) {
    vn::store_u32(cell, kNoOffset, o);
    vn::store_u32(cell + 4, 0, o);
    return true;
  }
  // The block goes straight into the area: its inner offsets count from its own start, and it
  // starts 8-aligned as a block of its own would.
  const size_t before = area.size();
  area.align(8);
  const size_t start = area.size();
  if (!Enc{o, err, lens}.block(area, type, v.ptr_void, 0)) {
    area.truncate(before);
    return false;
  }
  return place_block(area, before, start, cell, err);
}
}  // namespace

bool encode(vn::Writer &area, int32_t type, const vn_value_t &v, uint8_t cell[8], std::string *err) {
  if (type == VN_SD_PTR) return encode_sd(area, v.ptr_sd, nullptr, cell, err);
  return encode_with(area, type, v, cell, err, nullptr);
}

bool encode_sd(vn::Writer &area, const vn_structured_data_t *sd, const uint32_t *lens, uint8_t cell[8],
               std::string *err) {
  // A value of numbers and texts (nearly every answer) goes in with its alignment in one step;
  // any other, or a null one, takes the general path.
  if (sd && sd->element_count <= kMaxBlock / 16) {
    const vn::Order o = area.order();
    const size_t before = area.size(), start = (before + 7) & ~size_t(7);
    if (Enc{o, err, lens}.flat_sd(area, sd, 0, start - before)) return place_block(area, before, start, cell, err);
  }
  vn_value_t v{};
  v.ptr_sd = const_cast<vn_structured_data_t *>(sd);
  return encode_with(area, VN_SD_PTR, v, cell, err, lens);
}

void SdRun::start(const vn_structured_data_t *sd, const uint32_t *lens, uint64_t run, uint32_t fixed) {
  run_ = 0;
  const uint32_t n = sd->element_count;
  // The numbers' cells are written whole from the value's eight bytes.
  if (!run || !lens || n > kMax || fixed > n || std::endian::native != std::endian::little) return;
  numCount_ = textCount_ = 0;
  size_t end = 8 + 16 * size_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    const auto &e = sd->elements[i];
    const uint32_t t = uint32_t(e.data_type);
    if (t <= VN_FLOAT64) {
      const uint32_t props = cu_dtc_table_1[t];
      nums_[numCount_++] = {i, (props & CU_DTC_64BIT) ? ~0ull : (props & CU_DTC_32BIT) ? 0xFFFFFFFFull : 0};
      continue;
    }
    if (t != VN_CHAR_PTR) return;
    if (i >= fixed) {
      texts_[textCount_++] = i;
      continue;
    }
    if (e.value.ptr_void) end = ((end + 7) & ~size_t(7)) + size_t(lens[i]) + 1;
    if (end > kMaxBlock / 4) return;
  }
  // The head: every type, and the kept texts with their cells.
  head_.assign(end, 0);
  uint8_t *q = head_.data();
  vn::store_u32(q, n, vn::host_order());
  end = 8 + 16 * size_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    const auto &e = sd->elements[i];
    vn::store_u32(q + 8 + 16 * size_t(i), uint32_t(e.data_type), vn::host_order());
    if (i >= fixed || e.data_type != VN_CHAR_PTR || !e.value.ptr_void) continue;
    end = (end + 7) & ~size_t(7);
    std::memcpy(q + end, e.value.ptr_void, lens[i]);
    vn::store_u32(q + 16 + 16 * size_t(i), uint32_t(end), vn::host_order());
    end += size_t(lens[i]) + 1;
  }
  n_ = n, fixed_ = fixed, run_ = run;
}

namespace {
// A run's head, the same few hundred bytes every value: whole 32-byte moves (the last one
// overlapping the one before) rather than a library call that first picks its way.
inline void copy_head(uint8_t *to, const uint8_t *from, size_t n) {
  if (n < 32) return void(std::memcpy(to, from, n));
  size_t k = 0;
  for (; n - k > 32; k += 32) std::memcpy(to + k, from + k, 32);
  std::memcpy(to + n - 32, from + n - 32, 32);
}
}  // namespace

bool SdRun::encode(vn::Writer &area, const vn_structured_data_t *sd, const uint32_t *lens, uint64_t run,
                   uint32_t fixed, uint8_t cell[8], std::string *err) {
  if (run && run == run_ && sd && lens && fixed == fixed_ && sd->element_count == n_ &&
      area.order() == vn::host_order()) {
    const vn_structured_data_element_t *el = sd->elements;
    const uint32_t nums = numCount_, texts = textCount_;
    // Where each later text goes.
    uint32_t at[kMax];
    size_t end = head_.size();
    bool same = true;
    for (uint32_t j = 0; j < texts; ++j) {
      const uint32_t t = texts_[j];
      if (!el[t].value.ptr_void) continue;
      end = (end + 7) & ~size_t(7);
      at[j] = uint32_t(end);
      end += size_t(lens[t]) + 1;
      same &= end <= kMaxBlock / 2;
    }
    if (same) {
      const size_t before = area.size(), start = (before + 7) & ~size_t(7);
      uint8_t *q = area.extend(start - before + end) + (start - before);  // zeroed: padding and ends
      copy_head(q, head_.data(), head_.size());
      for (const Num *x = nums_, *e = nums_ + nums; x != e; ++x) {
        const uint64_t v = el[x->i].value.val_uint64 & x->mask;
        std::memcpy(q + 16 + 16 * size_t(x->i), &v, 8);
      }
      for (uint32_t j = 0; j < texts; ++j) {
        const uint32_t t = texts_[j];
        if (!el[t].value.ptr_void) continue;
        vn::copy_short(q + at[j], el[t].value.ptr_char, lens[t]);
        vn::store_u32(q + 16 + 16 * size_t(t), at[j], vn::host_order());
      }
      // What place_block does, here without a call: the block is no longer than kMaxBlock / 2.
      if (start <= kMaxBlock - end) {
        vn::store_u32(cell, uint32_t(start), vn::host_order());
        vn::store_u32(cell + 4, uint32_t(end), vn::host_order());
        return true;
      }
      return place_block(area, before, start, cell, err);
    }
  }
  run_ = 0;
  if (!encode_sd(area, sd, lens, cell, err)) return false;
  if (sd && area.order() == vn::host_order()) start(sd, lens, run, fixed);
  return true;
}

bool decode(const uint8_t *area, size_t area_len, vn::Order o, int32_t type, const uint8_t cell[8],
            Alloc &a, vn_value_t &out, std::string *err) {
  out.val_uint64 = 0;
  if (!known(type)) return set(err, "unknown value type"), false;
  // Decoded forms are never much larger than their blocks: bounding the expansion stops
  // blocks that share inner blocks from multiplying.
  Dec d{o, a, err, 2 * area_len + 1024};
  if (is_num(type)) return d.num(type, cell, out);
  uint32_t off = vn::load_u32(cell, o), len = vn::load_u32(cell + 4, o);
  if (off == kNoOffset) {
    out.ptr_void = nullptr;
    return true;
  }
  if (!area || off > area_len || len > area_len - off)
    return set(err, "value beyond the data area"), false;
  return d.block(type, area + off, len, 0, out);
}

bool decode_sd_list(const uint8_t *area, size_t area_len, vn::Order o, const uint8_t *cells, uint32_t k, Alloc &a,
                    vn_structured_data_t **out, std::string *err) {
  Dec::Prev prev;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *cell = cells + 8 * size_t(i);
    // The values lie one after another in the area: the one a few ahead is asked for now, so
    // that its bytes are here when it is decoded.
    if (i + 4 < k)
      if (uint32_t ahead = vn::load_u32(cell + 32, o); area && ahead < area_len) __builtin_prefetch(area + ahead);
    Dec d{o, a, err, 2 * area_len + 1024};
    uint32_t off = vn::load_u32(cell, o), len = vn::load_u32(cell + 4, o);
    out[i] = nullptr;
    if (off == kNoOffset) continue;
    if (!area || off > area_len || len > area_len - off) return set(err, "value beyond the data area"), false;
    const uint8_t *blk = area + off;
    // What block() does for a structured value, with the value before at hand.
    if (len >= 8) {
      uint32_t n = d.u32(blk);
      if (n <= (len - 8) / 16) {
        vn_value_t v;
        if (d.flat_sd(blk, len, n, 0, v, &prev)) {
          out[i] = v.ptr_sd;
          continue;
        }
      }
    }
    vn_value_t v;
    if (!d.block(VN_SD_PTR, blk, len, 0, v)) return false;
    out[i] = v.ptr_sd;
  }
  return true;
}

namespace {
// A view allocates nothing.
struct NoAlloc : Alloc {
  void *get(size_t) override { return nullptr; }
};
}  // namespace

SdListView::Step SdListView::next(const vn_structured_data_element_t *&els, uint32_t &n, size_t &taken) {
  if (i_ >= k_) return Step::end;
  const uint8_t *cell = cells_ + 8 * size_t(i_);
  if (i_ + 4 < k_)
    if (uint32_t ahead = vn::load_u32(cell + 32, o_); area_ && ahead < len_) __builtin_prefetch(area_ + ahead);
  ++i_;
  els = nullptr;
  n = 0;
  taken = 0;
  const uint32_t off = vn::load_u32(cell, o_), len = vn::load_u32(cell + 4, o_);
  if (off == kNoOffset) return Step::null;
  if (!area_ || off > len_ || len > len_ - off || len < 8) return Step::other;
  const uint8_t *blk = area_ + off;
  const uint32_t count = vn::load_u32(blk, o_);
  if (count > (len - 8) / 16 || count > SdPrev::kMax) return Step::other;
  // The value before stays in the other buffer: a text equal to its text points where that lies.
  vn_structured_data_element_t *to = buf_[prev_.els == buf_[0] ? 1 : 0];
  NoAlloc none;
  Dec d{o_, none, nullptr, 2 * len_ + 1024};
  const bool ok = o_ == vn::host_order() ? d.flat_view_in<false>(blk, len, count, to, taken, &prev_, &shape_)
                                         : d.flat_view_in<true>(blk, len, count, to, taken, &prev_, &shape_);
  if (!ok) return Step::other;
  els = to;
  n = count;
  return Step::value;
}

bool to_host_block(const uint8_t *area, size_t area_len, vn::Order o, int32_t type,
                   const uint8_t cell[8], std::vector<uint8_t> &block, std::string *err) {
  block.clear();
  if (!known(type) || is_num(type)) return set(err, "not a pointer type"), false;
  Arena a;
  vn_value_t v;
  if (!decode(area, area_len, o, type, cell, a, v, err)) return false;
  if (!v.ptr_void) return true;
  vn::Writer w(vn::host_order());
  if (!Enc{vn::host_order(), err}.block(w, type, v.ptr_void, 0)) return false;
  block = w.take();
  return true;
}

}  // namespace vn::pval
