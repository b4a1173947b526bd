// Fuzz target for the expression library: random text compiled against schema R, then
// evaluated on random bindings, probed, expanded and compiled again. The first bytes of the
// input choose the bindings; the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../platform/cu/tests/expr_fixture.h"

using namespace expr_test;

namespace {

// Reads the input byte by byte and gives 0 once it has run out, so a short input still binds every
// value and does so the same way each time.
struct Bytes {
  const uint8_t *p;
  size_t n;
  uint8_t take() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

const char *const kStrings[] = {"", "sshd", "x", "n1", "a.b", "(", "^s", "0x0a0b", "-D", "1"};
// The modulo must equal the number of strings above.
const char *pick(Bytes &b) { return kStrings[b.take() % 10]; }

// Random values of schema R's types; pointer types are sometimes missing.
void bind(Slots &s, Bytes &b) {
  fill_r(s);
  // Bit 0 turns random values on; bit 1 keeps the 32-bit signed ones small instead of spreading
  // them over the whole range.
  uint8_t mask = b.take();
  if (!(mask & 1)) return;  // half of the inputs use the plain values
  for (const auto &e : schema_r()) {
    uint8_t k = b.take();
    // True for one byte value in eight. The pointer types use it and the plain numbers ignore it.
    const bool null = (k & 7) == 0;
    switch (e.type) {
      // The large factor reaches the edge without overflow: -128 * 0x1000000 is exactly the
      // smallest 32-bit value.
      case VN_INT32: s.i32(e.id, int32_t(int8_t(k)) * ((mask & 2) ? 1 : 0x1000000)); break;
      // Bytes from 0x80 up count down from the maximum, so both ends of the range get used: 5
      // stays 5, while 0x80 gives 0xffffff7f.
      case VN_UINT32: s.u32(e.id, k & 0x80 ? 0xffffffffu - k : k); break;
      case VN_INT64: s.i64(e.id, k & 0x80 ? INT64_MIN + k : int64_t(k) - 64); break;
      case VN_UINT64: s.u64(e.id, k & 0x80 ? UINT64_MAX - k : k); break;
      case VN_FLOAT32: s.f32(e.id, float(int8_t(k)) / 8); break;
      case VN_FLOAT64: s.f64(e.id, k == 0x7f ? 1e308 : double(int8_t(k)) / 4); break;
      case VN_CHAR_PTR: s.str(e.id, null ? nullptr : pick(b)); break;
      case VN_BINARY_PTR: s[e.id].ptr_binary = null ? nullptr : s.binary(pick(b)); break;
      case VN_RSRC_HANDLE_PTR:
        s[e.id].ptr_rsrc_handle = null ? nullptr : s.handle(1, 0x4000, 1, 2, 3, k % 6);
        break;
      case VN_SD_PTR:
        s[e.id].ptr_sd = null ? nullptr : s.event(k % 4, pick(b), k & 0x40 ? VN_INT32 : VN_UINT32);
        break;
      case VN_SD_PTR_ARRAY: {
        uint32_t n = k % 4;
        // An 8-byte head and 8 bytes for each element, so three elements take 32 bytes. A byte of
        // 4 gives an array with no elements, and a byte of 8 a null pointer.
        auto *a = reinterpret_cast<vn_array_t *>(s.block(8 + 8 * n));
        a->element_count = n;
        for (uint32_t i = 0; i < n; ++i)
          a->elements[i].ptr_sd = (b.take() & 7) ? s.event(i, pick(b)) : nullptr;
        s[e.id].ptr_array = null ? nullptr : a;
        break;
      }
      case VN_CHAR_PTR_ARRAY: {
        uint32_t n = k % 4;
        std::vector<const char *> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back((b.take() & 7) ? pick(b) : nullptr);
        s[e.id].ptr_array = null ? nullptr : s.str_array(v);
        break;
      }
      default: {  // numeric arrays
        uint32_t n = k % 4;
        std::vector<uint64_t> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(b.take());
        s[e.id].ptr_array = null ? nullptr : s.num_array(v);
        break;
      }
    }
  }
}

// Gives the expander the names to write for field ids. They must be names that resolve_table
// knows, or the expanded text would not compile again. A parent of 0 or more means a nested field.
const char *r_name(void *, int32_t id, int32_t parent, int32_t) {
  if (parent >= 0) return id == 0 ? "Sev" : "Msg";
  for (const auto &e : schema_r())
    if (e.id == id) return e.name;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  Bytes head{data, 8};
  // Overlaps both the head and the text: the same first bytes choose parameters and values, and up
  // to 56 bytes of the text take part in the values as well.
  Bytes vals{data, size > 64 ? 64 : size};
  std::string text(reinterpret_cast<const char *>(data) + 8, size - 8);
  text = text.c_str();  // the library reads NUL-terminated text
  Slots s;
  bind(s, vals);
  // Positional values of several types, so "$..." texts bind sometimes.
  cu_expr_param_t params[3]{};
  const uint8_t pk = head.take();
  params[0].data_type = VN_CHAR_PTR;
  params[0].value.ptr_char = const_cast<char *>(s.text(pick(head)));
  params[1].data_type = VN_RSRC_HANDLE_PTR;
  params[1].value.ptr_rsrc_handle = s.handle(1, 0x4000, 1, 2, 3, 4);
  params[2].data_type = (pk & 1) ? VN_INT64 : VN_UINT32;
  params[2].value.val_int64 = int64_t(int8_t(pk));
  // Between none and all three of the parameters are passed, so a text may refer to one that is
  // not there.
  const uint32_t nparams = pk % 4;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  cu_expr_t *e = nullptr;
  int rc = cu_comp_expr_1(text.c_str(), 8, resolve_table, tab, &e, nullptr, params, nparams);
  if (rc != 0) {
    // A failed compile must leave the output pointer null, as nothing would free it.
    if (e) std::abort();
    return 0;
  }
  // Neither 0 nor 1, so a result the library forgot to write is noticed: a failure must set it to
  // 0 and a success to 0 or 1.
  int r = -1;
  rc = cu_exec_expr_1(e, 8, s.data(), s.size(), &r);
  if (rc != 0 && r != 0) std::abort();
  if (rc == 0 && r != 0 && r != 1) std::abort();
  cu_expr_probe_t *p = nullptr;
  for (int32_t id : {0, 2, 3, 4, 10}) {
    if (cu_probe_expr_1(e, 8, id, &p) != 0) std::abort();
    // Each probe is a separate allocation that the caller frees.
    std::free(p);
  }
  cu_expr_props_t props;
  cu_get_expr_props_1(e, &props);
  // Expand, compile again: the same tree with the same constants, and the same result.
  char *t = nullptr;
  if (cu_expand_expr_1(e, 8, &t, nullptr, 0, nullptr, r_name, nullptr, nullptr) != 0) std::abort();
  cu_expr_t *e2 = nullptr;
  // No parameters are given this time, so the expanded text must already carry their values as
  // constants.
  if (cu_comp_expr_1(t, 8, resolve_table, tab, &e2) != 0) std::abort();
  int same = 0;
  if (cu_same_expr_1(e, e2, CU_EXPR_SAME_EXACT, &same) != 0 || same != 1) std::abort();
  int r2 = -1;
  int rc2 = cu_exec_expr_1(e2, 8, s.data(), s.size(), &r2);
  // The bindings are unchanged, so even a failed evaluation must fail again with the same code.
  if (rc2 != rc || r2 != r) std::abort();
  std::free(t);
  cu_free_expr_1(e2);
  cu_free_expr_1(e);
  return 0;
}
