// Evaluator of compiled expressions. Reads borrowed value slots; allocates nothing except
// when a pattern comes from a value. Every data-dependent failure is a code, never a crash.
#include <algorithm>
#include <cmath>

#include "expr_impl.h"

namespace vn_expr {

namespace {

// Selects how seq_at fetches an element. S_NONE marks a value that stands as its own single
// element.
enum Src : uint8_t { S_NONE, S_ARRAY, S_SDFIELD, S_LIST };
enum NumT : uint8_t { N_I, N_U, N_F };

// A value under evaluation. Numbers and booleans sit in the union; other kinds borrow memory
// through p, so a Val must not outlive the slots, constants or pattern text it points into.
// Setters fill just the members their kind needs, so callers pass a freshly constructed Val rather
// than reusing one with a stale src or node.
struct Val {
  Kind k = K_BOOL;
  NumT nt = N_I;
  Src src = S_NONE;
  bool rel = false;
  union {
    int64_t i;
    uint64_t u;
    double f;
  };
  const unsigned char *p = nullptr;
  // Bytes for strings, binaries and handles; elements for arrays, lists and structured arrays.
  uint32_t n = 0;
  int32_t et = 0;     // element type of arrays; field type of S_SDFIELD
  int32_t node = -1;  // S_LIST: the list node; S_SDFIELD: the field node
  // Zeroing the whole 8-byte union gives truth a defined value to read whichever member is set
  // later.
  Val() : i(0) {}
};

// Settings of one execution, passed by const reference through the recursion. Nothing here is
// owned.
struct Ctx {
  const cu_expr *e;
  const unsigned char *slots;
  uint32_t count;
  bool rel;       // nested pointers are offsets
  bool map_form;
  bool base_off;
  // Start of the block that top-level offsets count from; read when base_off is set.
  const unsigned char *base;
  const cu_expr_slot_map_t *map;
};

constexpr int E_DIV = CU_EXPR_E_DIVZERO, E_NOV = CU_EXPR_E_NOVALUE, E_TYP = CU_EXPR_E_TYPE,
              E_RNG = CU_EXPR_E_RANGE, E_ARI = CU_EXPR_E_ARITH;

// The top-level name of a reference chain, for messages.
const char *ref_name(const cu_expr *e, int32_t idx) {
  while (idx >= 0 && e->nodes[idx].op != OP_REF) idx = e->nodes[idx].a;
  // A chain that ends without a reference leaves idx negative, hence the neutral word.
  return idx >= 0 ? e->str(e->nodes[idx].name) : "expression";
}

// Returns the code from set_error, so a caller can report and leave in one statement.
int missing(const Ctx &c, int32_t idx) { return set_error(E_NOV, 6, ref_name(c.e, idx)); }

// Copying through memcpy allows any alignment and avoids aliasing problems, which matters because
// cells and packed blocks are read as several types.
template <class T>
T rd(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Widens each number to 64 bits or double, so later code has three number forms to handle instead
// of six. Types not listed are read as double, so callers must pass a numeric type.
void num_from_cell(int32_t dt, const unsigned char *cell, Val &v) {
  v.k = K_NUM;
  switch (dt) {
    case VN_INT32: v.nt = N_I; v.i = rd<int32_t>(cell); break;
    case VN_UINT32: v.nt = N_U; v.u = rd<uint32_t>(cell); break;
    case VN_INT64: v.nt = N_I; v.i = rd<int64_t>(cell); break;
    case VN_UINT64: v.nt = N_U; v.u = rd<uint64_t>(cell); break;
    case VN_FLOAT32: v.nt = N_F; v.f = double(rd<float>(cell)); break;
    default: v.nt = N_F; v.f = rd<double>(cell); break;
  }
}

// Builds a value of pointer type dt from its data pointer. False when the data is missing.
bool from_ptr(int32_t dt, const unsigned char *ptr, bool rel, Val &v) {
  if (!ptr) return false;
  v.rel = rel;
  switch (dt) {
    case VN_CHAR_PTR:
      v.k = K_STR;
      v.p = ptr;
      // The length is measured here, so the data must end in a NUL.
      v.n = uint32_t(std::strlen(reinterpret_cast<const char *>(ptr)));
      return true;
    case VN_BINARY_PTR:
      v.k = K_BIN;
      // A binary starts with a 4-byte length, and its bytes follow directly.
      v.n = rd<uint32_t>(ptr);
      v.p = ptr + 4;
      return true;
    case VN_RSRC_HANDLE_PTR:
      v.k = K_HND;
      v.p = ptr;
      // Handles have a fixed size and carry no length prefix.
      v.n = 20;
      return true;
    case VN_SD_PTR:
      v.k = K_SD;
      v.p = ptr;
      v.n = rd<uint32_t>(ptr);
      return true;
    case VN_SD_PTR_ARRAY:
      v.k = K_SDARR;
      v.p = ptr;
      v.n = rd<uint32_t>(ptr);
      return true;
    default:  // arrays 13..21
      v.k = K_ARR;
      v.src = S_ARRAY;
      // Maps an array type to its element type: 13 gives 2 and 21 gives 10. seq_at hands the
      // result to from_cell.
      v.et = dt - 11;
      v.p = ptr;
      v.n = rd<uint32_t>(ptr);
      return true;
  }
}

// A pointer kept in an 8-byte cell: native, or a u32 offset from blk.
const unsigned char *cell_ptr(const unsigned char *cell, bool rel, const unsigned char *blk) {
  if (rel) {
    // Offset 0 stands for a null pointer, so data can't begin at blk itself. An offset of 40 gives
    // blk + 40.
    uint32_t off = rd<uint32_t>(cell);
    return off ? blk + off : nullptr;
  }
  return rd<const unsigned char *>(cell);
}

// Reads a value of type dt from a cell that belongs to block blk.
bool from_cell(int32_t dt, const unsigned char *cell, bool rel, const unsigned char *blk, Val &v) {
  // Numbers lie in the cell itself and can't be missing; the other types go through a pointer,
  // which may be null.
  if (dt <= VN_FLOAT64) {
    num_from_cell(dt, cell, v);
    return true;
  }
  return from_ptr(dt, cell_ptr(cell, rel, blk), rel, v);
}

int load_value(const Ctx &c, int32_t idx, const Node &n, Val &v);

int load_ref(const Ctx &c, int32_t idx, const Node &n, Val &v) {
  int rc = load_value(c, idx, n, v);
  // Recorded after loading so that seq_at can name this reference when an element turns out to be
  // missing.
  v.node = idx;
  return rc;
}

// Finds the cell of a reference. In the plain form the id indexes the slots directly; in the map
// form it indexes the map, whose entry names a slot or supplies a constant.
int load_value(const Ctx &c, int32_t idx, const Node &n, Val &v) {
  const int32_t dt = n.decl;
  const bool ptr = dt > VN_FLOAT64;
  const unsigned char *cell;
  if (!c.map_form) {
    if (n.id < 0 || uint32_t(n.id) >= c.count) return missing(c, idx);
    cell = c.slots + size_t(n.id) * 8;
    if (!ptr) return num_from_cell(dt, cell, v), 0;
    // The top-level pointer is native even when c.rel is set; that flag affects the pointers
    // inside the block it leads to.
    if (!from_ptr(dt, rd<const unsigned char *>(cell), c.rel, v)) return missing(c, idx);
    return 0;
  }
  if (n.id < 0) return missing(c, idx);
  // The map comes without a length, so the caller must supply an entry for every id the expression
  // refers to.
  const cu_expr_slot_map_t &m = c.map[n.id];
  // Slot -1 takes the value from the entry. For a number, constant points to the number; for other
  // types it points to the data block itself, with no pointer cell in between.
  if (m.slot == -1) {
    if (!m.constant) return missing(c, idx);
    const unsigned char *k = static_cast<const unsigned char *>(m.constant);
    if (!ptr) return num_from_cell(dt, k, v), 0;
    from_ptr(dt, k, c.rel, v);
    return 0;
  }
  // Negative slots other than -1 count as missing, as do slots past the end.
  if (m.slot < 0 || uint32_t(m.slot) >= c.count) return missing(c, idx);
  cell = c.slots + size_t(m.slot) * 8;
  if (!ptr) return num_from_cell(dt, cell, v), 0;
  // With base offsets the cell holds a 32-bit offset from c.base, and 0 again means missing.
  const unsigned char *p = c.base_off ? cell_ptr(cell, true, c.base) : rd<const unsigned char *>(cell);
  if (!from_ptr(dt, p, c.rel, v)) return missing(c, idx);
  return 0;
}

void from_const(const cu_expr *e, const Const &k, Val &v) {
  switch (k.dt) {
    case VN_INT32: case VN_INT64: v.k = K_NUM; v.nt = N_I; v.i = k.i; break;
    case VN_UINT32: case VN_UINT64: v.k = K_NUM; v.nt = N_U; v.u = k.u; break;
    case VN_FLOAT32: case VN_FLOAT64: v.k = K_NUM; v.nt = N_F; v.f = k.f; break;
    default:
      v.k = k.dt == VN_CHAR_PTR ? K_STR : k.dt == VN_BINARY_PTR ? K_BIN : K_HND;
      // The bytes stay in the expression's own storage, and the stored length spares a strlen.
      v.p = reinterpret_cast<const unsigned char *>(e->str(k.off));
      v.n = k.len;
      break;
  }
}

// Field `f` (declared type dt) of the structured value at sd.
int sd_field(const Ctx &c, int32_t idx, const unsigned char *sd, bool rel, int32_t f, int32_t dt,
             Val &v) {
  // The block holds a field count, then 16-byte entries from byte 8, each with its type first and
  // its value 8 bytes in. Field 2 starts at 8 + 2 * 16 = 40 and its value at 48.
  uint32_t cnt = rd<uint32_t>(sd);
  if (f < 0 || uint32_t(f) >= cnt)
    return set_error(E_RNG, 8, int(f), c.e->str(c.e->nodes[idx].name));
  const unsigned char *el = sd + 8 + size_t(f) * 16;
  // The stored type must equal the declared one exactly; no numeric conversion is tried.
  if (rd<int32_t>(el) != dt)
    return set_error(E_TYP, 15, c.e->str(c.e->nodes[idx].name), type_name(dt));
  // Relative pointers inside the entry count from sd, the start of this structured value.
  if (!from_cell(dt, el + 8, rel, sd, v)) return missing(c, idx);
  v.node = idx;
  return 0;
}

// Declared early because seq_at evaluates list elements through ev, while ev calls seq_at for
// indexing.
int ev(const Ctx &c, int32_t idx, Val &v);

// Element i of a sequence (i < v.n).
int seq_at(const Ctx &c, const Val &s, uint32_t i, Val &v) {
  switch (s.src) {
    case S_ARRAY:
      // Elements take 8 bytes each after an 8-byte header, even when the element type is narrower.
      // Element 3 is at byte 32.
      if (!from_cell(s.et, s.p + 8 + size_t(i) * 8, s.rel, s.p, v)) return missing(c, s.node);
      return 0;
    case S_SDFIELD: {
      // Each element points to a structured value; the field is then read from it, so its range
      // and type are checked element by element.
      const unsigned char *sd = cell_ptr(s.p + 8 + size_t(i) * 8, s.rel, s.p);
      if (!sd) return missing(c, s.node);
      const Node &f = c.e->nodes[s.node];
      return sd_field(c, s.node, sd, s.rel, f.id, f.decl, v);
    }
    case S_LIST: {
      const Node &l = c.e->nodes[s.node];
      // List elements are evaluated on request, so an element nobody asks for can't cause an
      // error.
      return ev(c, c.e->kids[l.first + int32_t(i)], v);
    }
    default:
      v = s;
      return 0;
  }
}

// A scalar counts as one element. This must not return v.n for it, since for a string that is a
// byte count.
uint32_t seq_len(const Val &v) { return v.k == K_ARR ? v.n : 1; }

long double ld(const Val &v) {
  return v.nt == N_F ? (long double)v.f : v.nt == N_U ? (long double)v.u : (long double)v.i;
}

// -1, 0, 1, or 2 for unordered or unequal.
int scmp(const Val &a, const Val &b) {
  if (a.k == K_NUM) {
    // A float on either side moves the comparison to long double, which on x86-64 Linux holds
    // every 64-bit integer exactly. NaN is unordered.
    if (a.nt == N_F || b.nt == N_F) {
      long double x = ld(a), y = ld(b);
      if (std::isnan(x) || std::isnan(y)) return 2;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.nt == b.nt) {
      if (a.nt == N_I) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
    }
    if (a.nt == N_I) {
      // Signs are settled before the cast; otherwise -1 would turn into the largest unsigned value
      // and compare greater than 5.
      if (a.i < 0) return -1;
      uint64_t x = uint64_t(a.i);
      return x < b.u ? -1 : x > b.u ? 1 : 0;
    }
    if (b.i < 0) return 1;
    uint64_t y = uint64_t(b.i);
    return a.u < y ? -1 : a.u > y ? 1 : 0;
  }
  if (a.k == K_BOOL) return a.i == b.i ? 0 : 2;
  if (a.k == K_STR) {
    uint32_t m = std::min(a.n, b.n);
    int r = std::memcmp(a.p, b.p, m);
    if (r) return r < 0 ? -1 : 1;
    // With an equal common prefix the shorter string sorts first: "ab" comes before "abc".
    return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
  }
  // Binaries and handles have equality but no order, so a difference gives 2.
  return a.n == b.n && std::memcmp(a.p, b.p, a.n) == 0 ? 0 : 2;
}

// Sets in when the scalar x occurs in y. It stops at the first match, so later elements are not
// evaluated and can't raise errors.
int member(const Ctx &c, const Val &x, const Val &y, bool &in) {
  in = false;
  if (y.src == S_LIST) {
    const Node &l = c.e->nodes[y.node];
    if (l.lookup >= 0) {
      const ListLookup &lk = c.e->lists[l.lookup];
      if (lk.ek == K_NUM) {
        if (x.k != K_NUM) return 0;
        long double v = ld(x);
        if (std::isnan(v)) return 0;
        const Interval *b = c.e->ivals.data() + lk.ivals, *e = b + lk.nivals;
        // The intervals must be sorted and disjoint. The search finds the first one starting above
        // v, leaving its predecessor as the sole candidate. With [1,3] and [5,9], 4 lands after
        // [1,3] and fails 4 <= 3; 0 has no predecessor.
        const Interval *it = std::upper_bound(b, e, v, [](long double a, const Interval &iv) { return a < iv.lo; });
        in = it != b && v <= (it - 1)->hi;
        return 0;
      }
      // Binary search over constant indexes, which must be sorted in the order scmp defines.
      const int32_t *b = c.e->sorted.data() + lk.strs, *e = b + lk.nstrs;
      while (b < e) {
        const int32_t *mid = b + (e - b) / 2;
        Val k;
        from_const(c.e, c.e->consts[*mid], k);
        int r = scmp(k, x);
        if (r == 0) return in = true, 0;
        if (r < 0) b = mid + 1; else e = mid;
      }
      return 0;
    }
    for (int32_t k = 0; k < l.count; ++k) {
      int32_t el = c.e->kids[l.first + k];
      const Node &en = c.e->nodes[el];
      if (en.op == OP_RANGE) {
        if (x.k != K_NUM) continue;
        long double v = ld(x);
        // Both ends are inclusive, and NaN fails both tests.
        if (v >= const_num(c.e->consts[c.e->nodes[en.a].cidx]) &&
            v <= const_num(c.e->consts[c.e->nodes[en.b].cidx]))
          return in = true, 0;
        continue;
      }
      Val w;
      if (int rc = ev(c, el, w)) return rc;
      if (scmp(x, w) == 0) return in = true, 0;
    }
    return 0;
  }
  // Here y is an array, a field across a structured array, or a scalar treated as one element.
  uint32_t n = seq_len(y);
  for (uint32_t i = 0; i < n; ++i) {
    Val w;
    if (int rc = seq_at(c, y, i, w)) return rc;
    if (scmp(x, w) == 0) return in = true, 0;
  }
  return 0;
}

// Every element of x lies in y.
int contained(const Ctx &c, const Val &x, const Val &y, bool &r) {
  // An empty x counts as contained.
  r = true;
  uint32_t n = seq_len(x);
  for (uint32_t i = 0; i < n; ++i) {
    Val w;
    if (int rc = seq_at(c, x, i, w)) return rc;
    bool in;
    if (int rc = member(c, w, y, in)) return rc;
    if (!in) return r = false, 0;
  }
  return 0;
}

int seq_equal(const Ctx &c, const Val &a, const Val &b, bool &r) {
  // If just one side is an array, the scalar acts as a one-element sequence, so [7] equals 7. Two
  // empty arrays are equal.
  if (a.k != K_ARR && b.k != K_ARR) return r = scmp(a, b) == 0, 0;
  uint32_t n = seq_len(a);
  r = false;
  if (n != seq_len(b)) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    Val x, y;
    if (int rc = seq_at(c, a, i, x)) return rc;
    if (int rc = seq_at(c, b, i, y)) return rc;
    // Testing against 0 makes unordered pairs unequal too, so an array holding NaN doesn't equal
    // itself.
    if (scmp(x, y) != 0) return 0;
  }
  r = true;
  return 0;
}

// Succeeds if any element of l matches. An empty l gives no match, which makes the negated
// operator true.
int match(const Ctx &c, const Node &n, const Val &l, const Val &r, bool &res) {
  res = false;
  Regex *local = nullptr;
  const Regex *rx;
  // A precompiled pattern belongs to the expression; otherwise one is built from the value r for
  // this call and stays owned by local.
  if (n.rx >= 0) {
    rx = c.e->rx[n.rx];
  } else {
    if (int rc = regex_new(Mem{}, reinterpret_cast<const char *>(r.p), &local)) return rc;
    rx = local;
  }
  int out = 0;
  uint32_t cnt = seq_len(l);
  for (uint32_t i = 0; i < cnt && !res; ++i) {
    Val w;
    // Errors leave by break rather than return, so that the local pattern is still freed below.
    if ((out = seq_at(c, l, i, w))) break;
    if ((out = regex_find(rx, reinterpret_cast<const char *>(w.p), res))) break;
  }
  regex_free(Mem{}, local);
  return out;
}

bool truth(const Val &v) {
  // Floats need their own test: -0.0 is zero but has a nonzero bit pattern. NaN counts as true.
  if (v.k == K_NUM && v.nt == N_F) return v.f != 0;
  return v.u != 0;
}

// Narrows a 128-bit result and reports one that doesn't fit. 9223372036854775807 + 1 fails as
// signed but passes for VN_UINT64.
int set_num(int32_t dt, __int128 r, Val &v) {
  v.k = K_NUM;
  if (dt == VN_UINT64) {
    if (r < 0 || r > __int128(UINT64_MAX)) return set_error(E_ARI, 13);
    v.nt = N_U;
    v.u = uint64_t(r);
    return 0;
  }
  if (r < __int128(INT64_MIN) || r > __int128(INT64_MAX)) return set_error(E_ARI, 13);
  v.nt = N_I;
  v.i = int64_t(r);
  return 0;
}

// Keeps the bit pattern without a range check, so all ones reads as -1 when signed.
int set_bits(int32_t dt, uint64_t bits, Val &v) {
  v.k = K_NUM;
  if (dt == VN_UINT64) v.nt = N_U, v.u = bits;
  else v.nt = N_I, v.i = int64_t(bits);
  return 0;
}

// Meant for integers; a float's bits would be taken as an integer.
__int128 wide(const Val &v) { return v.nt == N_U ? __int128(v.u) : __int128(v.i); }

int arith(const Node &n, const Val &a, const Val &b, Val &v) {
  if (n.dt == VN_FLOAT64) {
    // Operands are rounded to double before the operation, so integers beyond 2^53 may lose low
    // digits.
    double x = double(ld(a)), y = double(ld(b)), r;
    switch (n.op) {
      case OP_ADD: r = x + y; break;
      case OP_SUB: r = x - y; break;
      case OP_MUL: r = x * y; break;
      default:
        // This also catches -0.0.
        if (y == 0) return set_error(E_DIV, 5);
        r = x / y;
        break;
    }
    // Turns overflow and NaN, including NaN operands, into an error.
    if (!std::isfinite(r)) return set_error(E_ARI, 13);
    v.k = K_NUM;
    v.nt = N_F;
    v.f = r;
    return 0;
  }
  __int128 x = wide(a), y = wide(b), r;
  // The low 64 bits in two's complement, which the bitwise operators and shifts work on.
  const uint64_t bx = uint64_t(x), by = uint64_t(y);
  switch (n.op) {
    case OP_ADD: return set_num(n.dt, x + y, v);
    case OP_SUB: return set_num(n.dt, x - y, v);
    case OP_MUL:
      // Sums of 64-bit values always fit in 128 bits, but a product of two large unsigned values
      // can exceed the signed 128-bit range.
      if (__builtin_mul_overflow(x, y, &r)) return set_error(E_ARI, 13);
      return set_num(n.dt, r, v);
    case OP_DIV:
      if (y == 0) return set_error(E_DIV, 5);
      // Truncates toward zero: -7 / 2 is -3, and -7 % 2 is -1. INT64_MIN / -1 is computed safely
      // in 128 bits and then rejected by set_num when the result is signed.
      return set_num(n.dt, x / y, v);
    case OP_MOD:
      if (y == 0) return set_error(E_DIV, 5);
      return set_num(n.dt, x % y, v);
    case OP_BAND: return set_bits(n.dt, bx & by, v);
    case OP_BOR: return set_bits(n.dt, bx | by, v);
    case OP_BXOR: return set_bits(n.dt, bx ^ by, v);
    case OP_SHL:
      // Shifting a 64-bit value by 64 or more is undefined in C++, so the count is checked first.
      // Bits shifted out at the top are dropped without an error.
      if (y < 0 || y > 63) return set_error(E_ARI, 13);
      return set_bits(n.dt, bx << unsigned(y), v);
    default:  // OP_SHR
      if (y < 0 || y > 63) return set_error(E_ARI, 13);
      if (n.dt == VN_UINT64) return set_bits(n.dt, bx >> unsigned(y), v);
      // Signed values shift in copies of the sign bit, so -8 >> 1 is -4; the unsigned case above
      // shifts in zeros.
      return set_bits(n.dt, uint64_t(int64_t(bx) >> unsigned(y)), v);
  }
}

// Turns an scmp result into a truth value. The unordered result 2 satisfies OP_NE alone.
bool apply_cmp(Op op, int k) {
  switch (op) {
    case OP_EQ: return k == 0;
    case OP_NE: return k != 0;
    case OP_LT: return k == -1;
    case OP_LE: return k == -1 || k == 0;
    case OP_GT: return k == 1;
    default: return k == 1 || k == 0;
  }
}

// A scalar slot against a scalar constant, without building the general values.
int fast_compare(const Ctx &c, const Node &n, Val &v) {
  const Node &L = c.e->nodes[n.a];
  if (L.id < 0 || uint32_t(L.id) >= c.count) return missing(c, n.a);
  const unsigned char *cell = c.slots + size_t(L.id) * 8;
  const Const &k = c.e->consts[c.e->nodes[n.b].cidx];
  int cmp = 0;
  if (L.kind == K_STR) {
    const unsigned char *p = rd<const unsigned char *>(cell);
    if (!p) return missing(c, n.a);
    // Constants hold no NUL, so the value's terminator ends the walk.
    const unsigned char *q = reinterpret_cast<const unsigned char *>(c.e->str(k.off));
    uint32_t i = 0;
    for (; i < k.len; ++i)
      if (p[i] != q[i]) break;
    // A value "ab" against "abc" stops at i = 2, where NUL is below 'c', giving -1. Bytes compare
    // unsigned, as memcmp does in scmp.
    if (i < k.len) cmp = p[i] < q[i] ? -1 : 1;
    else cmp = p[i] ? 1 : 0;
  } else {
    Val a, b;
    num_from_cell(L.decl, cell, a);
    from_const(c.e, k, b);
    cmp = scmp(a, b);
  }
  v.k = K_BOOL;
  v.i = apply_cmp(n.op, cmp);
  return 0;
}

// Evaluates node idx into v, which should be fresh, and returns 0 or an error code. v is
// meaningful just when the result is 0.
int ev(const Ctx &c, int32_t idx, Val &v) {
  const Node &n = c.e->nodes[idx];
  switch (n.op) {
    case OP_REF:
      return load_ref(c, idx, n, v);
    case OP_CONST:
      from_const(c.e, c.e->consts[n.cidx], v);
      return 0;
    // Records the node without evaluating elements; member and seq_at do that later.
    case OP_LIST:
      v.k = K_ARR;
      v.src = S_LIST;
      v.node = idx;
      v.n = uint32_t(n.count);
      return 0;
    case OP_FIELD: {
      Val s;
      if (int rc = ev(c, n.a, s)) return rc;
      // A single structured value yields its field at once. For an array, the result is a lazy
      // sequence that keeps this node, from which seq_at takes the field's id and type.
      if (s.k == K_SD) return sd_field(c, idx, s.p, s.rel, n.id, n.decl, v);
      v.k = K_ARR;  // the field over every element of a structured array
      v.src = S_SDFIELD;
      v.p = s.p;
      v.n = s.n;
      v.rel = s.rel;
      v.et = n.decl;
      v.node = idx;
      return 0;
    }
    case OP_INDEX: {
      Val s, ix;
      if (int rc = ev(c, n.a, s)) return rc;
      if (int rc = ev(c, n.b, ix)) return rc;
      // The sign is checked first, so ix.u is then valid for both integer forms. Comparing all 64
      // bits before the cast to uint32_t stops a huge index from wrapping into range.
      if ((ix.nt == N_I && ix.i < 0) || ix.u >= s.n)
        return set_error(E_RNG, 8, int(ix.nt == N_I ? ix.i : int64_t(ix.u)), ref_name(c.e, idx));
      if (s.k == K_SDARR) {
        const unsigned char *sd = cell_ptr(s.p + 8 + size_t(ix.u) * 8, s.rel, s.p);
        if (!from_ptr(VN_SD_PTR, sd, s.rel, v)) return missing(c, idx);
        return 0;
      }
      if (s.src == S_ARRAY && !s.p) return missing(c, idx);
      Val t = s;
      // seq_at names the sequence's node when an element is missing, so an unset one gets this
      // index node.
      if (t.node < 0) t.node = idx;
      return seq_at(c, t, uint32_t(ix.u), v);
    }
    case OP_NOT: {
      Val a;
      if (int rc = ev(c, n.a, a)) return rc;
      v.k = K_BOOL;
      v.i = !truth(a);
      return 0;
    }
    case OP_NEG: {
      Val a;
      if (int rc = ev(c, n.a, a)) return rc;
      if (a.nt == N_F) {
        v.k = K_NUM, v.nt = N_F, v.f = -a.f;
        return 0;
      }
      // The result is signed whatever the operand: unsigned 5 becomes -5, while negating INT64_MIN
      // is reported as out of range.
      return set_num(VN_INT64, -wide(a), v);
    }
    case OP_POS:
      return ev(c, n.a, v);
    case OP_BNOT: {
      Val a;
      if (int rc = ev(c, n.a, a)) return rc;
      return set_bits(n.dt, ~uint64_t(wide(a)), v);
    }
    case OP_AND:
    case OP_OR: {
      Val a;
      if (int rc = ev(c, n.a, a)) return rc;
      bool t = truth(a);
      v.k = K_BOOL;
      // The left side decides when it is false for AND or true for OR. The right side is then
      // skipped, so a missing value there raises no error.
      if (t == (n.op == OP_OR)) {
        v.i = t;
        return 0;
      }
      Val b;
      if (int rc = ev(c, n.b, b)) return rc;
      v.k = K_BOOL;
      v.i = truth(b);
      return 0;
    }
    case OP_MUL: case OP_DIV: case OP_MOD: case OP_ADD: case OP_SUB: case OP_SHL: case OP_SHR:
    case OP_BAND: case OP_BXOR: case OP_BOR: {
      Val a, b;
      // The left operand goes first, so its error is the one reported if both would fail.
      if (int rc = ev(c, n.a, a)) return rc;
      if (int rc = ev(c, n.b, b)) return rc;
      return arith(n, a, b, v);
    }
    default: {
      // The map form must take the general path, where load_value resolves ids through the map.
      if (n.fast && !c.map_form) return fast_compare(c, n, v);
      Val a, b;
      if (int rc = ev(c, n.a, a)) return rc;
      if (int rc = ev(c, n.b, b)) return rc;
      bool r = false;
      int rc = 0;
      switch (n.op) {
        case OP_EQ: rc = seq_equal(c, a, b, r); break;
        // On an error r is flipped too, but the check of rc below discards it.
        case OP_NE: rc = seq_equal(c, a, b, r); r = !r; break;
        case OP_LT: r = scmp(a, b) == -1; break;
        // Testing -1 and 0 explicitly keeps the unordered 2 out, so with NaN both <= and > are
        // false.
        case OP_LE: { int k = scmp(a, b); r = k == -1 || k == 0; break; }
        case OP_GT: r = scmp(a, b) == 1; break;
        case OP_GE: { int k = scmp(a, b); r = k == 1 || k == 0; break; }
        case OP_IN: rc = contained(c, a, b, r); break;
        // The operands are swapped: every element of b must occur in a.
        case OP_HAS: rc = contained(c, b, a, r); break;
        case OP_MATCH: rc = match(c, n, a, b, r); break;
        default: rc = match(c, n, a, b, r); r = !r; break;
      }
      if (rc) return rc;
      v.k = K_BOOL;
      v.i = r;
      return 0;
    }
  }
}

// Writes the result on success alone; the entry points have already set it to 0 for the failure
// case.
int run(const Ctx &c, int *result) {
  Val v;
  int rc = ev(c, c.e->root, v);
  if (rc) return rc;
  *result = truth(v) ? 1 : 0;
  return 0;
}

}  // namespace

}  // namespace vn_expr

using namespace vn_expr;

// Plain form: values are indexed directly by reference id, and top-level pointers are native.
// CU_EXPR_RELOC makes the nested ones offsets.
int cu_exec_expr_1(const cu_expr_t *expr, uint32_t flags, const vn_value_t *values,
                   uint32_t value_count, int *result, const cu_mem_funcs_t *) {
  // Cleared before any check, so every failure with a non-null result leaves 0 there.
  if (result) *result = 0;
  if (!expr) return arg_error("cu_exec_expr_1", 1);
  if (bad_mode(flags))
    return arg_error("cu_exec_expr_1", 2);
  if (!values && value_count > 0) return arg_error("cu_exec_expr_1", 3);
  if (!result) return arg_error("cu_exec_expr_1", 5);
  Ctx c{expr, reinterpret_cast<const unsigned char *>(values), values ? value_count : 0,
        (flags & CU_EXPR_RELOC) != 0, false, false, nullptr, nullptr};
  return run(c, result);
}

// Map form: references reach their slots through map, and the CU_EXPR_SLOT_MAP flag is required.
int cu_exec_expr_1(const cu_expr_t *expr, uint32_t flags, const void *slots, uint32_t slot_count,
                   int *result, const void *base, const cu_expr_slot_map_t *map) {
  if (result) *result = 0;
  if (!expr) return arg_error("cu_exec_expr_1", 1);
  if (bad_mode(flags, CU_EXPR_BASE_OFFSETS | CU_EXPR_SLOT_MAP) || !(flags & CU_EXPR_SLOT_MAP))
    return arg_error("cu_exec_expr_1", 2);
  if (!slots && slot_count > 0) return arg_error("cu_exec_expr_1", 3);
  if (!result) return arg_error("cu_exec_expr_1", 5);
  const bool base_off = (flags & CU_EXPR_BASE_OFFSETS) != 0;
  // base is needed just when top-level cells hold offsets; otherwise it may be null.
  if (base_off && !base) return arg_error("cu_exec_expr_1", 6);
  if (!map) return arg_error("cu_exec_expr_1", 7);
  // Base offsets imply relative nested pointers even without CU_EXPR_RELOC. Top-level offsets
  // count from base, nested ones from the start of their own block.
  Ctx c{expr, static_cast<const unsigned char *>(slots), slots ? slot_count : 0,
        base_off || (flags & CU_EXPR_RELOC) != 0, true, base_off,
        static_cast<const unsigned char *>(base), map};
  return run(c, result);
}
