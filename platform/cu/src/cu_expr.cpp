// Shared parts of the expression library: error records, type names, constant text, the
// quoting helper, same, props and free.
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "expr_impl.h"
#include "vn/cu_error.h"

// Provides the support code around compiled expressions: it records errors, renders constants as
// text, compares two expressions and releases them. Errors go through set_error, which leaves the
// record as the thread's current error and returns the code. The write functions append to a
// std::string, and dup_block copies a finished text into memory from the chosen allocator.
// Comparison walks two node arrays in step from their roots, following child indexes rather than
// pointers.
const char *const cu_mesgtbl_cu_expr_set[16] = {
    "",
    "2600-201 The function %1$s was called with an incorrect argument %2$d.\n",
    "2600-202 Memory could not be obtained for an expression.\n",
    "2600-203 The expression is not valid at position %1$d (%2$s): %3$s.\n",
    "2600-204 The name %1$s at position %2$d is not accepted (reason %3$d).\n",
    "2600-205 A division by zero occurred while an expression was evaluated.\n",
    "2600-206 The value of %1$s is not available.\n",
    "2600-207 The operator %1$s at position %2$d cannot be applied to %3$s and %4$s.\n",
    "2600-208 The index %1$d is outside the value of %2$s.\n",
    "2600-209 The regular expression %1$s cannot be compiled: %2$s.\n",
    "2600-210 The positional variable %1$s at position %2$d does not fit its parameter: %3$s.\n",
    "2600-211 The expression exceeds the limit of %1$d %2$s.\n",
    "2600-212 The constant %1$s at position %2$d cannot be used as a value of type %3$s.\n",
    "2600-213 An arithmetic overflow occurred while an expression was evaluated.\n",
    "2600-214 The callback %1$s returned %2$d.\n",
    "2600-215 The value of %1$s does not have the data type %2$s.\n",
};

namespace vn_expr {

// msg is both the catalogue message number and the index into the table above, so it must lie in 0
// to 15 and the arguments must match that entry: message 11 takes an int and then a string.
int set_error(int code, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  cu_vset_error_1(code, nullptr, CU_EXPR_MSG_CAT, CU_EXPR_MSG_SET, msg,
                  cu_mesgtbl_cu_expr_set[msg], ap);
  va_end(ap);
  return code;
}

int arg_error(const char *func, int argno) { return set_error(CU_EXPR_E_ARG, 1, func, argno); }
int nomem_error() { return set_error(CU_EXPR_E_NOMEM, 2); }

// The table is indexed by data type code, so its order is fixed: code 2 gives "int32" and 13 gives
// "int32_array". Codes outside 0 to 22 give "unknown".
const char *type_name(int32_t dt) {
  static const char *const names[] = {
      "unknown", "none", "int32", "uint32", "int64", "uint64", "float32", "float64",
      "char_ptr", "binary_ptr", "rsrc_handle_ptr", "sd_ptr", "sbs_ptr", "int32_array",
      "uint32_array", "int64_array", "uint64_array", "float32_array", "float64_array",
      "char_ptr_array", "binary_ptr_array", "rsrc_handle_ptr_array", "sd_ptr_array"};
  if (dt >= 0 && dt < 23) return names[dt];
  return "unknown";
}

// For K_ARR, dt is the element type, and adding 11 reaches the matching array name: int32 is 2,
// and 2 + 11 = 13 is "int32_array". An empty list has dt 0 and is therefore called "list".
const char *kind_name(Kind k, int32_t dt) {
  switch (k) {
    case K_BOOL: return "boolean";
    case K_SET: return "list";
    case K_ARR: return dt >= VN_INT32 && dt <= VN_SD_PTR ? type_name(dt + 11) : "list";
    case K_SDARR: return "sd_ptr_array";
    case K_SD: return "sd_ptr";
    default: return type_name(dt);
  }
}

bool is_int_dt(int32_t dt) { return dt >= VN_INT32 && dt <= VN_UINT64; }
bool is_float_dt(int32_t dt) { return dt == VN_FLOAT32 || dt == VN_FLOAT64; }

// Reads the member that matches the type, so that signed, unsigned and floating constants can be
// ordered on one scale. The uint64 18446744073709551615 stays positive instead of reading as -1.
long double const_num(const Const &c) {
  switch (c.dt) {
    case VN_UINT32: case VN_UINT64: return (long double)c.u;
    case VN_FLOAT32: case VN_FLOAT64: return (long double)c.f;
    default: return (long double)c.i;
  }
}

// Orders by unsigned bytes and, on a common prefix, by length: "ab" comes before "abc". Lengths
// are used instead of terminators, so zero bytes in binary data take part.
int bytes_cmp(const cu_expr *e, const Const &a, const Const &b) {
  uint32_t n = a.len < b.len ? a.len : b.len;
  int r = std::memcmp(e->str(a.off), e->str(b.off), n);
  if (r) return r;
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// Escapes the quote, the backslash, newline, tab and carriage return; other bytes pass through
// unchanged. The text a"b becomes "a\"b".
void write_quoted(std::string &out, const char *s, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c; break;
    }
  }
  out += '"';
}

namespace {

// Writes uint64 as fixed-width hexadecimal while the other integer types are written in decimal:
// 255 becomes 0x00000000000000ff.
void write_u64(std::string &out, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
  out += buf;
}
void write_i64(std::string &out, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  out += buf;
}
// 17 significant digits are enough to get the same double back. A result that looks like an
// integer gets ".0", so 3 is written as 3.0, while 1e+20 already contains an "e" and stays.
void write_f64(std::string &out, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  out += buf;
  if (!std::strpbrk(buf, ".e")) out += ".0";
}
}  // namespace

// Writes two digits per byte, high half first: the bytes 0a ff become "0x0aff" in quotes, the form
// the compiler accepts for a string that meets a binary operand.
void write_bytes_hex(std::string &out, const unsigned char *p, size_t n) {
  static const char hx[] = "0123456789abcdef";
  out += "\"0x";
  for (size_t i = 0; i < n; ++i) {
    out += hx[p[i] >> 4];
    out += hx[p[i] & 15];
  }
  out += '"';
}
// Copies the fields out because p may be unaligned inside the pool. The 20 bytes are two 16-bit
// and four 32-bit numbers in host order, the layout that parse_handle in the compiler fills.
void write_handle(std::string &out, const unsigned char *p) {
  uint16_t h0, h1;
  uint32_t w[4];
  std::memcpy(&h0, p, 2);
  std::memcpy(&h1, p + 2, 2);
  std::memcpy(w, p + 4, 16);
  char buf[80];
  std::snprintf(buf, sizeof buf, "\"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"", h0, h1, w[0],
                w[1], w[2], w[3]);
  out += buf;
}

// The default case reads 8 bytes as a double, so dt must be a numeric type. A uint32 always fits
// int64 and can use the signed writer.
void write_number(std::string &out, int32_t dt, const void *cell) {
  switch (dt) {
    case VN_INT32: { int32_t v; std::memcpy(&v, cell, 4); write_i64(out, v); break; }
    case VN_UINT32: { uint32_t v; std::memcpy(&v, cell, 4); write_i64(out, v); break; }
    case VN_INT64: { int64_t v; std::memcpy(&v, cell, 8); write_i64(out, v); break; }
    case VN_UINT64: { uint64_t v; std::memcpy(&v, cell, 8); write_u64(out, v); break; }
    case VN_FLOAT32: { float v; std::memcpy(&v, cell, 4); write_f64(out, double(v)); break; }
    default: { double v; std::memcpy(&v, cell, 8); write_f64(out, v); break; }
  }
}

// e must be the expression that owns c, because c.off is an offset into that expression's pool.
void write_const(std::string &out, const cu_expr *e, const Const &c) {
  switch (c.dt) {
    case VN_UINT64: write_u64(out, c.u); break;
    case VN_UINT32: write_i64(out, int64_t(c.u)); break;
    case VN_INT32: case VN_INT64: write_i64(out, c.i); break;
    case VN_FLOAT32: case VN_FLOAT64: write_f64(out, c.f); break;
    case VN_CHAR_PTR: write_quoted(out, e->str(c.off), c.len); break;
    case VN_BINARY_PTR:
      write_bytes_hex(out, reinterpret_cast<const unsigned char *>(e->str(c.off)), c.len);
      break;
    default: write_handle(out, reinterpret_cast<const unsigned char *>(e->str(c.off))); break;
  }
}

char *dup_block(const Mem &m, const std::string &s) {
  char *p = static_cast<char *>(m.alloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

namespace {

// Without exact, two constants match when both are numbers or both have the same other type,
// whatever their values. With exact, the type code must agree too, so int64 5 and uint64 5 differ.
bool same_const(const cu_expr *a, const Const &x, const cu_expr *b, const Const &y, bool exact) {
  const int kx = x.dt <= VN_FLOAT64 ? 0 : x.dt, ky = y.dt <= VN_FLOAT64 ? 0 : y.dt;
  if (kx != ky) return false;
  if (!exact) return true;
  if (x.dt != y.dt) return false;
  if (kx == 0) return x.u == y.u;
  return x.len == y.len && std::memcmp(a->str(x.off), b->str(y.off), x.len) == 0;
}

// A missing operand is a negative index and matches only another missing one. References are
// compared by resolved id, not by spelling, and without exact any two lists match regardless of
// their elements.
bool same_node(const cu_expr *a, int32_t i, const cu_expr *b, int32_t j, bool exact) {
  if (i < 0 || j < 0) return i == j;
  const Node &x = a->nodes[i];
  const Node &y = b->nodes[j];
  if (x.op != y.op) return false;
  switch (x.op) {
    case OP_REF: return x.id == y.id;
    case OP_FIELD: return x.id == y.id && same_node(a, x.a, b, y.a, exact);
    case OP_CONST: return same_const(a, a->consts[x.cidx], b, b->consts[y.cidx], exact);
    case OP_LIST:
      if (!exact) return true;
      if (x.count != y.count) return false;
      for (int32_t k = 0; k < x.count; ++k)
        if (!same_node(a, a->kids[x.first + k], b, b->kids[y.first + k], exact)) return false;
      return true;
    default:
      return same_node(a, x.a, b, y.a, exact) && same_node(a, x.b, b, y.b, exact);
  }
}

}  // namespace

}  // namespace vn_expr

using namespace vn_expr;

// The regular expressions have their own allocations and are freed here, while the mem member they
// are released through is still alive.
cu_expr::~cu_expr() {
  for (Regex *r : rx) regex_free(mem, r);
}

int cu_free_expr_1(cu_expr_t *expr, const cu_mem_funcs_t *mem) {
  if (!expr) return 0;
  // The recorded table releases the blocks; a different one given here is a caller's slip.
  assert(!mem || !expr->mem.has || mem->mf_free == expr->mem.t.mf_free);
  (void)mem;
  // The allocator is copied out first, because expr->mem ends with the destructor and is still
  // needed to release the block. The object was built by placement new, so destruction and release
  // are separate steps.
  Mem m = expr->mem;
  expr->~cu_expr();
  m.release(expr);
  return 0;
}

int cu_get_expr_props_1(const cu_expr_t *expr, cu_expr_props_t *props) {
  if (!expr) return arg_error("cu_get_expr_props_1", 1);
  if (!props) return arg_error("cu_get_expr_props_1", 2);
  *props = expr->props;
  return 0;
}

// *same is set to 0 before the checks, so a caller that ignores the return code reads "different"
// after a failure.
int cu_same_expr_1(const cu_expr_t *a, const cu_expr_t *b, uint32_t flags, int *same) {
  if (same) *same = 0;
  if (!a) return arg_error("cu_same_expr_1", 1);
  if (!b) return arg_error("cu_same_expr_1", 2);
  if (bad_mode(flags, CU_EXPR_SAME_EXACT))
    return arg_error("cu_same_expr_1", 3);
  if (!same) return arg_error("cu_same_expr_1", 4);
  *same = same_node(a, a->root, b, b->root, (flags & CU_EXPR_SAME_EXACT) != 0) ? 1 : 0;
  return 0;
}

int cu_quote_expr_str_1(const char *s, char **out, const cu_mem_funcs_t *mem) {
  if (out) *out = nullptr;
  if (!s) return arg_error("cu_quote_expr_str_1", 1);
  if (!out) return arg_error("cu_quote_expr_str_1", 2);
  Mem m = mem_of(mem);
  std::string t;
  try {
    write_quoted(t, s, std::strlen(s));
  } catch (std::bad_alloc &) {
    return nomem_error();
  }
  *out = dup_block(m, t);
  return *out ? 0 : nomem_error();
}
