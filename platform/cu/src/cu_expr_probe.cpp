// Probe (which values of one attribute can make an expression true) and expand (the
// expression written back as canonical text, with names and values translated).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "expr_impl.h"

namespace vn_expr {

namespace {

// ---- probe ----

enum SetState { S_ALL, S_IN, S_OUT };

// Describes the values that may make an expression true: S_ALL sets no limit, S_IN admits the
// listed values, S_OUT admits all but the listed ones. When exact is false the set may be too
// wide, so it must not be complemented. The default state therefore means that nothing is known,
// whereas S_IN with empty lists means that no value fits.
struct PSet {
  SetState st = S_ALL;
  bool exact = false;
  std::vector<Interval> iv;       // numbers: sorted, overlapping ones merged
  std::vector<std::string> strs;  // strings: order of first appearance
};

// Walks the expression tree for one attribute. The strings flag decides whether strs or iv carries
// the values, and long double serves as the common number type for all numeric element types.
struct Prober {
  const cu_expr *e;
  int32_t id;
  int32_t edt;  // element type of the attribute
  bool strings;

  // Gives the neighbouring value of the element type, which lets closed intervals express strict
  // bounds. Above 5 an integer attribute starts at 6, a VN_FLOAT64 one at the next double.
  long double step_up(long double v) const {
    if (is_int_dt(edt)) return v + 1;
    if (edt == VN_FLOAT32) return (long double)std::nextafter(float(v), std::numeric_limits<float>::infinity());
    return (long double)std::nextafter(double(v), std::numeric_limits<double>::infinity());
  }
  long double step_down(long double v) const {
    if (is_int_dt(edt)) return v - 1;
    if (edt == VN_FLOAT32) return (long double)std::nextafter(float(v), -std::numeric_limits<float>::infinity());
    return (long double)std::nextafter(double(v), -std::numeric_limits<double>::infinity());
  }
  // The float limits are the largest finite magnitudes, so infinities lie outside each interval
  // that norm has clamped.
  long double tmin() const {
    switch (edt) {
      case VN_INT32: return INT32_MIN;
      case VN_UINT32: case VN_UINT64: return 0;
      case VN_INT64: return (long double)INT64_MIN;
      case VN_FLOAT32: return -(long double)FLT_MAX;
      default: return -(long double)DBL_MAX;
    }
  }
  long double tmax() const {
    switch (edt) {
      case VN_INT32: return INT32_MAX;
      case VN_UINT32: return UINT32_MAX;
      case VN_INT64: return (long double)INT64_MAX;
      case VN_UINT64: return (long double)UINT64_MAX;
      case VN_FLOAT32: return (long double)FLT_MAX;
      default: return (long double)DBL_MAX;
    }
  }

  // Clamps to the type and, for integers, rounds inward; false when nothing is left.
  bool norm(Interval &v) const {
    // For an integer attribute [1.5, 3.7] becomes [2, 3], and the single point 2.5 becomes [3, 2],
    // which is empty: no integer equals 2.5.
    if (is_int_dt(edt)) v.lo = std::ceil(v.lo), v.hi = std::floor(v.hi);
    v.lo = std::max(v.lo, tmin());
    v.hi = std::min(v.hi, tmax());
    return v.lo <= v.hi;
  }

  static void merge(std::vector<Interval> &iv) {
    std::sort(iv.begin(), iv.end(), [](const Interval &a, const Interval &b) { return a.lo < b.lo; });
    std::vector<Interval> out;
    for (auto &v : iv) {
      // The max matters when one interval lies inside another, as [2, 3] in [1, 10]. Neighbours
      // that merely adjoin, such as [1, 2] and [3, 4], stay separate.
      if (!out.empty() && v.lo <= out.back().hi) out.back().hi = std::max(out.back().hi, v.hi);
      else out.push_back(v);
    }
    iv.swap(out);
  }

  // Both inputs sorted and merged: linear walks.
  static std::vector<Interval> inter(const std::vector<Interval> &a, const std::vector<Interval> &b) {
    std::vector<Interval> out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      Interval r{std::max(a[i].lo, b[j].lo), std::min(a[i].hi, b[j].hi)};
      if (r.lo <= r.hi) out.push_back(r);
      // The interval that ends first cannot meet anything further on, while the other one may
      // still overlap the next.
      if (a[i].hi < b[j].hi) ++i; else ++j;
    }
    return out;
  }
  static std::vector<Interval> uni(std::vector<Interval> a, const std::vector<Interval> &b) {
    a.insert(a.end(), b.begin(), b.end());
    merge(a);
    return a;
  }
  // Cuts the intervals of b out of those of a, both sorted and merged. For integers, [1, 10]
  // without [3, 4] and [7, 7] leaves [1, 2], [5, 6] and [8, 10]. The index j skips only what ends
  // before x, because an interval of b may reach into several intervals of a.
  std::vector<Interval> diff(const std::vector<Interval> &a, const std::vector<Interval> &b) const {
    std::vector<Interval> out;
    size_t j = 0;
    for (const Interval &x : a) {
      while (j < b.size() && b[j].hi < x.lo) ++j;
      Interval cur = x;
      bool alive = true;
      for (size_t k = j; k < b.size() && b[k].lo <= cur.hi; ++k) {
        if (cur.lo < b[k].lo) out.push_back({cur.lo, step_down(b[k].lo)});
        // This cut reaches the end of x, so nothing remains to be added after the loop.
        if (b[k].hi >= cur.hi) { alive = false; break; }
        cur.lo = step_up(b[k].hi);
      }
      if (alive && cur.lo <= cur.hi) out.push_back(cur);
    }
    return out;
  }
  using Strs = std::vector<std::string>;
  // The hash set is for lookups only. The results follow the order of the vectors, which keeps the
  // order of first appearance.
  static std::unordered_set<std::string> index(const Strs &v) { return {v.begin(), v.end()}; }
  static Strs sinter(const Strs &a, const Strs &b) {
    auto ib = index(b);
    Strs o;
    for (auto &s : a) if (ib.count(s)) o.push_back(s);
    return o;
  }
  static Strs suni(Strs a, const Strs &b) {
    auto ia = index(a);
    // The insert also records each new string, so a duplicate within b is added once.
    for (auto &s : b) if (ia.insert(s).second) a.push_back(s);
    return a;
  }
  static Strs sdiff(const Strs &a, const Strs &b) {
    auto ib = index(b);
    Strs o;
    for (auto &s : a) if (!ib.count(s)) o.push_back(s);
    return o;
  }

  // Combines the sets of two operands under AND or OR. The result is exact only if both inputs
  // are, even where one of them is S_ALL and drops out of an AND: a == 1 && b == 2 probed for a
  // yields 1, but not exactly, since b decides as well.
  PSet set_op(const PSet &x, const PSet &y, bool is_and) const {
    PSet r;
    r.exact = x.exact && y.exact;
    if (is_and) {
      if (x.st == S_ALL) { r = y; r.exact = x.exact && y.exact; return r; }
      if (y.st == S_ALL) { r = x; r.exact = x.exact && y.exact; return r; }
    } else if (x.st == S_ALL || y.st == S_ALL) {
      // An unlimited side of an OR lets every value through, whatever the other side says.
      r.st = S_ALL;
      return r;
    }
    const PSet *a = &x, *b = &y;
    if (a->st == S_OUT && b->st == S_IN) std::swap(a, b);  // IN first in mixed cases
    if (a->st == S_IN && b->st == S_IN) {
      r.st = S_IN;
      if (is_and) r.iv = inter(a->iv, b->iv), r.strs = sinter(a->strs, b->strs);
      else r.iv = uni(a->iv, b->iv), r.strs = suni(a->strs, b->strs);
    } else if (a->st == S_OUT && b->st == S_OUT) {
      // With two exclusions the list operations swap roles: x != 1 && x != 2 excludes the union
      // {1, 2}, while the same pair under OR excludes the intersection, which is empty.
      r.st = S_OUT;
      if (is_and) r.iv = uni(a->iv, b->iv), r.strs = suni(a->strs, b->strs);
      else r.iv = inter(a->iv, b->iv), r.strs = sinter(a->strs, b->strs);
    } else {  // a IN, b OUT
      if (is_and) {
        r.st = S_IN;
        r.iv = diff(a->iv, b->iv);
        r.strs = sdiff(a->strs, b->strs);
      } else {
        // A value fails only if b excludes it and a does not list it. Listing 1 or excluding {1,
        // 2} therefore excludes just 2.
        r.st = S_OUT;
        r.iv = diff(b->iv, a->iv);
        r.strs = sdiff(b->strs, a->strs);
      }
    }
    return r;
  }

  // True only for the attribute itself. Inside arithmetic, as in a + 1 < 5, it is not recognised
  // and the comparison yields no limit.
  bool bare(int32_t idx) const {
    const Node &n = e->nodes[idx];
    return n.op == OP_REF && n.id == id;
  }

  // Elements of constant K; false when K is not constant.
  bool values(int32_t idx, PSet &s, uint32_t &count, bool &wide) const {
    const Node &n = e->nodes[idx];
    if (!n.constant) return false;
    // Counts the entries as written, including duplicates and those dropped for their type or
    // range. {5, 5} gives a count of 2 but one interval after merging. The caller relies on this
    // to judge exactness.
    count = 0;
    wide = false;
    std::unordered_set<std::string> seen;
    auto add_const = [&](const Node &c) {
      const Const &k = e->consts[c.cidx];
      if (strings) {
        std::string v(e->str(k.off), k.len);
        if (k.dt == VN_CHAR_PTR && seen.insert(v).second) s.strs.push_back(v);
      } else if (k.dt <= VN_FLOAT64) {
        Interval v{const_num(k), const_num(k)};
        if (norm(v)) s.iv.push_back(v);
      }
    };
    if (n.op == OP_CONST) {
      add_const(n);
      count = 1;
    } else {
      for (int32_t k = 0; k < n.count; ++k) {
        const Node &x = e->nodes[e->kids[n.first + k]];
        ++count;
        if (x.op == OP_RANGE) {
          // A range counts as one entry although it may cover many values, so it is reported
          // separately. It adds nothing for a string attribute.
          wide = true;
          if (strings) continue;
          Interval v{const_num(e->consts[e->nodes[x.a].cidx]), const_num(e->consts[e->nodes[x.b].cidx])};
          if (norm(v)) s.iv.push_back(v);
        } else {
          add_const(x);
        }
      }
    }
    merge(s.iv);
    return true;
  }

  // Returns a set that covers each value of the attribute for which this subtree can be true,
  // working bottom-up. Whatever it cannot analyse becomes the default set, so the answer errs on
  // the wide side.
  PSet probe(int32_t idx) const {
    const Node &n = e->nodes[idx];
    PSet r;
    switch (n.op) {
      case OP_NOT: {
        PSet x = probe(n.a);
        // Complementing a set that is too wide would lose valid values. For !(a == 1 && b == 2)
        // the inner set for a is 1, yet a = 1 still satisfies the whole when b is 3.
        if (!x.exact) return PSet{};
        if (x.st == S_ALL) { r.st = S_IN; r.exact = true; return r; }
        x.st = x.st == S_IN ? S_OUT : S_IN;
        return x;
      }
      case OP_AND: return set_op(probe(n.a), probe(n.b), true);
      case OP_OR: return set_op(probe(n.a), probe(n.b), false);
      case OP_EQ: case OP_NE: case OP_LT: case OP_LE: case OP_GT: case OP_GE: case OP_IN: case OP_HAS:
        break;
      default:
        return r;
    }
    Op op = n.op;
    int32_t k;
    if (bare(n.a)) {
      k = n.b;
    } else if (bare(n.b)) {
      k = n.a;
      // Mirrors the operator so that the code below can treat the attribute as the left side: 5 <
      // a becomes a > 5. OP_EQ and OP_NE are symmetric and stay.
      switch (op) {
        case OP_LT: op = OP_GT; break;
        case OP_LE: op = OP_GE; break;
        case OP_GT: op = OP_LT; break;
        case OP_GE: op = OP_LE; break;
        case OP_IN: op = OP_HAS; break;
        case OP_HAS: op = OP_IN; break;
        default: break;
      }
    } else {
      return r;
    }
    PSet v;
    uint32_t count = 0;
    bool wide = false;
    // The other side depends on something that is not constant, such as another attribute, so no
    // values can be listed.
    if (!values(k, v, count, wide)) return r;
    switch (op) {
      // With several entries on the constant side the listed values remain a bound but no longer
      // settle the comparison, hence not exact.
      case OP_EQ: v.st = S_IN; v.exact = count == 1; return v;
      case OP_IN: v.st = S_IN; v.exact = true; return v;
      case OP_HAS: v.st = S_IN; v.exact = count == 1 && !wide; return v;
      case OP_NE:
        // Excluding each entry of a longer list could discard values that still satisfy the
        // inequality, so the answer falls back to no limit.
        if (count != 1) return r;
        v.st = S_OUT;
        v.exact = true;
        return v;
      default: break;
    }
    // Ordering against one numeric constant.
    if (strings || e->nodes[k].op != OP_CONST) return r;
    const Const &c = e->consts[e->nodes[k].cidx];
    if (c.dt > VN_FLOAT64) return r;
    long double x = const_num(c);
    // Starts from the full range of the type and moves one end.
    Interval iv{tmin(), tmax()};
    const bool integer = is_int_dt(edt);
    switch (op) {
      // Integer bounds are rounded before the step so that fractions work: a < 2.5 gives ceil 3
      // minus 1 = 2, and a < 3 gives 2 as well. For a > 2.5 the floor 2 plus 1 gives 3. The
      // non-strict cases leave the rounding to norm.
      case OP_LT: iv.hi = integer ? std::ceil(x) - 1 : step_down(x); break;
      case OP_LE: iv.hi = x; break;
      case OP_GT: iv.lo = integer ? std::floor(x) + 1 : step_up(x); break;
      default: iv.lo = x; break;
    }
    PSet o;
    o.st = S_IN;
    o.exact = true;
    // An empty range leaves an empty S_IN, as for an unsigned attribute below 0, and that says no
    // value can match.
    if (norm(iv)) o.iv.push_back(iv);
    return o;
  }
};

}  // namespace

// ---- expand ----

namespace {

// A higher number binds tighter. write() compares the levels of parent and child to decide on
// parentheses, and level 11 stands for operands that never need them.
int prec(Op op) {
  switch (op) {
    case OP_OR: return 1;
    case OP_AND: return 2;
    case OP_EQ: case OP_NE: case OP_LT: case OP_LE: case OP_GT: case OP_GE:
    case OP_IN: case OP_HAS: case OP_MATCH: case OP_NMATCH: return 3;
    case OP_BOR: return 4;
    case OP_BXOR: return 5;
    case OP_BAND: return 6;
    case OP_SHL: case OP_SHR: return 7;
    case OP_ADD: case OP_SUB: return 8;
    case OP_MUL: case OP_DIV: case OP_MOD: return 9;
    case OP_NOT: case OP_NEG: case OP_POS: case OP_BNOT: return 10;
    default: return 11;
  }
}

// Meant for binary operators only, since anything not listed comes out as the remainder sign.
const char *bin_text(Op op) {
  switch (op) {
    case OP_OR: return " || ";
    case OP_AND: return " && ";
    case OP_EQ: return " == ";
    case OP_NE: return " != ";
    case OP_LT: return " < ";
    case OP_LE: return " <= ";
    case OP_GT: return " > ";
    case OP_GE: return " >= ";
    case OP_IN: return " |< ";
    case OP_HAS: return " >| ";
    case OP_MATCH: return " =~ ";
    case OP_NMATCH: return " !~ ";
    case OP_BOR: return " | ";
    case OP_BXOR: return " ^ ";
    case OP_BAND: return " & ";
    case OP_SHL: return " << ";
    case OP_SHR: return " >> ";
    case OP_ADD: return " + ";
    case OP_SUB: return " - ";
    case OP_MUL: return " * ";
    case OP_DIV: return " / ";
    default: return " % ";
  }
}

// Writes the tree back as text through the caller's callbacks. The methods append to out and
// return 0 or an error code, and after an error out may hold a partial result that must be
// dropped. The id list is borrowed, not copied.
struct Expander {
  const cu_expr *e;
  const int32_t *ids;
  uint32_t nids;
  void *ctx;
  cu_expr_map_name_t map;
  cu_expr_xlate_t xlate;
  cu_expr_free_value_t freev;
  const Mem *mem;

  int name(std::string &out, int32_t id, int32_t parent, int32_t type) const {
    // The returned text is copied into out and not freed here. A null answer ends the whole
    // expansion with an error.
    const char *s = map ? map(ctx, id, parent, type) : nullptr;
    if (!s) return set_error(CU_EXPR_E_CALLBACK, 14, "map_id_to_name", 0);
    out += s;
    return 0;
  }

  int top_id(int32_t idx) const {
    while (e->nodes[idx].op != OP_REF) idx = e->nodes[idx].a;
    return e->nodes[idx].id;
  }

  int child(std::string &out, int32_t idx, bool paren) const {
    if (paren) out += '(';
    if (int rc = write(out, idx)) return rc;
    if (paren) out += ')';
    return 0;
  }

  bool xlate_id(int32_t id) const {
    for (uint32_t k = 0; k < nids; ++k)
      if (ids[k] == id) return true;
    return false;
  }

  // A string constant, or a non-empty list of string constants without ranges.
  bool string_constant(int32_t idx) const {
    const Node &n = e->nodes[idx];
    if (n.op == OP_CONST) return e->consts[n.cidx].dt == VN_CHAR_PTR;
    if (n.op != OP_LIST || n.count == 0) return false;
    for (int32_t k = 0; k < n.count; ++k) {
      const Node &x = e->nodes[e->kids[n.first + k]];
      if (x.op != OP_CONST || e->consts[x.cidx].dt != VN_CHAR_PTR) return false;
    }
    return true;
  }

  // Appends the value as text and returns 1 for a null pointer or a type it cannot write. Text
  // already appended stays in out, so callers should pass a scratch string.
  static int write_value(std::string &out, int32_t type, const vn_value_t &v) {
    auto cellw = [&](int32_t dt, const void *cell) -> int {
      if (dt <= VN_FLOAT64) {
        write_number(out, dt, cell);
        return 0;
      }
      // For types past the numbers the cell holds a pointer, and memcpy fetches it without any
      // assumption about the cell's type. A VN_BINARY_PTR block starts with a 4-byte length,
      // followed by the bytes.
      const unsigned char *p;
      std::memcpy(&p, cell, sizeof p);
      if (!p) return 1;
      if (dt == VN_CHAR_PTR)
        write_quoted(out, reinterpret_cast<const char *>(p), std::strlen(reinterpret_cast<const char *>(p)));
      else if (dt == VN_BINARY_PTR)
        write_bytes_hex(out, p + 4, *reinterpret_cast<const uint32_t *>(p));
      else
        write_handle(out, p);
      return 0;
    };
    if (type >= VN_INT32 && type <= VN_RSRC_HANDLE_PTR) return cellw(type, &v);
    if (type >= VN_INT32_ARRAY && type <= VN_RSRC_HANDLE_PTR_ARRAY) {
      const vn_array_t *a = v.ptr_array;
      if (!a) return 1;
      out += '{';
      for (uint32_t i = 0; i < a->element_count; ++i) {
        if (i) out += ',';
        // Array type codes lie 11 above those of their elements, so subtracting 11 gives the type
        // of each cell. An array without elements is written as {}.
        if (cellw(type - 11, &a->elements[i])) return 1;
      }
      out += '}';
      return 0;
    }
    return 1;
  }

  // Comparison with a translated constant side; 1 when not applicable.
  int translated(std::string &out, const Node &n, bool &done) const {
    // Tells write() whether the comparison has been written. A return of 0 with done still false
    // means that the node takes the ordinary path.
    done = false;
    if (!xlate || !ids || nids == 0) return 0;
    // The range test depends on the comparison operators from OP_EQ to OP_HAS being adjacent in
    // Op.
    if (n.op < OP_EQ || n.op > OP_HAS) return 0;
    int32_t ref = -1, k = -1;
    bool ref_left = false;
    const Node &a = e->nodes[n.a], &b = e->nodes[n.b];
    if (a.op == OP_REF && xlate_id(a.id) && string_constant(n.b)) ref = n.a, k = n.b, ref_left = true;
    else if (b.op == OP_REF && xlate_id(b.id) && string_constant(n.a)) ref = n.b, k = n.a;
    if (ref < 0) return 0;
    const Node &kn = e->nodes[k];
    vn_value_t in{};
    std::vector<unsigned char> arr;
    int32_t count = -1, type = VN_CHAR_PTR;
    if (kn.op == OP_CONST) {
      // Points straight into the expression's own text, so the callback must not modify it. The
      // cast is needed because the union member is not const.
      in.ptr_char = const_cast<char *>(e->str(e->consts[kn.cidx].off));
    } else {
      count = kn.count;
      type = VN_CHAR_PTR_ARRAY;
      // Lays out an array by hand: the count in the first 4 bytes, then one 8-byte pointer per
      // string from offset 8. Two strings take 8 + 16 = 24 bytes. The buffer lives in this
      // function's scope because the callback reads it through in.
      arr.assign(8 + 8 * size_t(kn.count), 0);
      uint32_t cnt = uint32_t(kn.count);
      std::memcpy(arr.data(), &cnt, 4);
      for (int32_t i = 0; i < kn.count; ++i) {
        const char *s = e->str(e->consts[e->nodes[e->kids[kn.first + i]].cidx].off);
        std::memcpy(arr.data() + 8 + 8 * size_t(i), &s, sizeof s);
      }
      in.ptr_void = arr.data();
    }
    int32_t nt = 0;
    vn_value_t nv{};
    // A single string is passed with count -1 and a list with its length, so the callback can tell
    // the two apart.
    int rc = xlate(ctx, e->nodes[ref].id, count, type, &in, &nt, &nv);
    if (rc != 0) return set_error(CU_EXPR_E_CALLBACK, 14, "translate_value", rc);
    std::string val;
    // The value becomes text before it is released, and the result is checked only afterwards, so
    // the callback's value is released even when it cannot be written.
    int bad = write_value(val, nt, nv);
    if (freev) freev(ctx, nt, &nv);
    if (bad) return set_error(CU_EXPR_E_CALLBACK, 14, "translate_value", -1);
    // Built apart from out so that both sides can be joined in their original order once neither
    // can fail any more.
    std::string refs;
    if (int r2 = write(refs, ref)) return r2;
    out += ref_left ? refs : val;
    out += bin_text(n.op);
    out += ref_left ? val : refs;
    done = true;
    return 0;
  }

  // Writes one node and, through recursion, all below it. The first error code is passed straight
  // up.
  int write(std::string &out, int32_t idx) const {
    const Node &n = e->nodes[idx];
    switch (n.op) {
      case OP_REF: return name(out, n.id, -1, n.decl);
      case OP_FIELD:
        if (int rc = write(out, n.a)) return rc;
        out += '.';
        // The parent handed to the callback is the attribute at the head of the chain, not the
        // field directly before this one.
        return name(out, n.id, top_id(n.a), n.decl);
      case OP_INDEX:
        if (int rc = write(out, n.a)) return rc;
        out += '[';
        if (int rc = write(out, n.b)) return rc;
        out += ']';
        return 0;
      case OP_CONST:
        write_const(out, e, e->consts[n.cidx]);
        return 0;
      case OP_RANGE:
        write_const(out, e, e->consts[e->nodes[n.a].cidx]);
        out += "..";
        write_const(out, e, e->consts[e->nodes[n.b].cidx]);
        return 0;
      case OP_LIST:
        out += '{';
        for (int32_t k = 0; k < n.count; ++k) {
          if (k) out += ',';
          if (int rc = write(out, e->kids[n.first + k])) return rc;
        }
        out += '}';
        return 0;
      case OP_NOT: case OP_NEG: case OP_POS: case OP_BNOT: {
        const Node &c = e->nodes[n.a];
        out += n.op == OP_NOT ? "!" : n.op == OP_NEG ? "-" : n.op == OP_POS ? "+" : "~";
        // Binary operands are wrapped, as in -(a + b). A constant under a sign operator is wrapped
        // too, giving -(5), which keeps the operator apart from the constant's own text.
        bool paren = prec(c.op) < 10 || ((n.op == OP_NEG || n.op == OP_POS) && c.op == OP_CONST);
        // Without the blank, !~a would be read by next_token as T_NMATCH instead of two separate
        // operators.
        if (!paren && n.op == OP_NOT && c.op == OP_BNOT) out += ' ';
        return child(out, n.a, paren);
      }
      default: {
        bool done;
        if (int rc = translated(out, n, done)) return rc;
        if (done) return 0;
        const int p = prec(n.op);
        const int pl = prec(e->nodes[n.a].op), pr = prec(e->nodes[n.b].op);
        // Operators group to the left, so a - b - c needs no parentheses on the left, while a - (b
        // - c) must keep them on the right. Comparisons are wrapped on either side, as in (a == b)
        // == c.
        if (int rc = child(out, n.a, pl < p || (p == 3 && pl == 3))) return rc;
        out += bin_text(n.op);
        return child(out, n.b, pr <= p);
      }
    }
  }
};

}  // namespace

}  // namespace vn_expr

using namespace vn_expr;

// Returns 0 with *out null when the expression sets no usable limit: the attribute does not occur,
// its type cannot be probed, or any value may match.
int cu_probe_expr_1(const cu_expr_t *expr, uint32_t flags, int32_t id, cu_expr_probe_t **out,
                    const cu_mem_funcs_t *mem) {
  if (out) *out = nullptr;
  if (!expr) return arg_error("cu_probe_expr_1", 1);
  if (bad_mode(flags))
    return arg_error("cu_probe_expr_1", 2);
  if (!out) return arg_error("cu_probe_expr_1", 4);
  Mem m = mem_of(mem);
  int32_t decl = -1;
  for (const Node &n : expr->nodes)
    if (n.op == OP_REF && n.id == id) {
      decl = n.decl;
      break;
    }
  if (decl < 0) return 0;
  // An array attribute is probed by its elements, whose type code is 11 lower.
  int32_t edt = decl >= VN_INT32_ARRAY && decl <= VN_SD_PTR_ARRAY ? decl - 11 : decl;
  if (!(edt >= VN_INT32 && edt <= VN_CHAR_PTR)) return 0;
  try {
    Prober p{expr, id, edt, edt == VN_CHAR_PTR};
    PSet s = p.probe(expr->root);
    if (s.st == S_ALL) return 0;
    const size_t nvals = p.strings ? s.strs.size() : s.iv.size() * 2;
    // Excluding nothing is the same as no limit. An S_IN set without values still produces a
    // block, with count 0, to report that no value can match.
    if (s.st == S_OUT && nvals == 0) return 0;
    // The block starts with a 16-byte header: 1 for exclusion or 0 for inclusion at offset 0, the
    // array type at 4, the number of values at 8, and zeros in the rest.
    std::string blk(16, '\0');
    const int32_t pol = s.st == S_OUT ? 1 : 0;
    const int32_t dt = edt + 11;
    const uint32_t cnt = uint32_t(nvals);
    std::memcpy(&blk[0], &pol, 4);
    std::memcpy(&blk[4], &dt, 4);
    std::memcpy(&blk[8], &cnt, 4);
    if (p.strings) {
      // A table of 4-byte offsets comes first, then the NUL-terminated strings. Offsets count from
      // the start of this area, not of the block: for ab and c the table takes 8 bytes, the
      // offsets are 8 and 11, and the area is 13 bytes long.
      std::string area(4 * nvals, '\0');
      for (size_t k = 0; k < nvals; ++k) {
        uint32_t off = uint32_t(area.size());
        std::memcpy(&area[4 * k], &off, 4);
        area += s.strs[k];
        area += '\0';
      }
      blk += area;
    } else {
      for (const Interval &v : s.iv) {
        // Each interval becomes two 8-byte cells, low bound then high bound, widened to double,
        // uint64_t or int64_t. A single value 5 is stored as 5, 5 and adds 2 to the count.
        for (long double x : {v.lo, v.hi}) {
          unsigned char w[8];
          if (is_float_dt(edt)) {
            double d = double(x);
            std::memcpy(w, &d, 8);
          } else if (edt == VN_UINT32 || edt == VN_UINT64) {
            uint64_t u = uint64_t(x);
            std::memcpy(w, &u, 8);
          } else {
            int64_t i = int64_t(x);
            std::memcpy(w, &i, 8);
          }
          blk.append(reinterpret_cast<const char *>(w), 8);
        }
      }
    }
    // Header and data go into one block from the caller's allocator, so a single release frees
    // everything.
    void *o = m.alloc(blk.size());
    if (!o) return nomem_error();
    std::memcpy(o, blk.data(), blk.size());
    *out = static_cast<cu_expr_probe_t *>(o);
    return 0;
  } catch (std::bad_alloc &) {
    return nomem_error();
  }
}

// The numbers passed to arg_error are parameter positions counted from 1. The name callback is
// required, whereas without a translator the constants are written as they are.
int cu_expand_expr_1(const cu_expr_t *expr, uint32_t flags, char **out_text,
                     const int32_t *xlate_ids, uint32_t xlate_count, void *ctx,
                     cu_expr_map_name_t map_id_to_name, cu_expr_xlate_t translate_value,
                     cu_expr_free_value_t free_value, const cu_mem_funcs_t *mem) {
  if (out_text) *out_text = nullptr;
  if (!expr) return arg_error("cu_expand_expr_1", 1);
  if (bad_mode(flags))
    return arg_error("cu_expand_expr_1", 2);
  if (!out_text) return arg_error("cu_expand_expr_1", 3);
  // A null id list is accepted as long as the count is 0.
  if (xlate_count > 0 && !xlate_ids) return arg_error("cu_expand_expr_1", 4);
  if (!map_id_to_name) return arg_error("cu_expand_expr_1", 7);
  Mem m = mem_of(mem);
  try {
    Expander x{expr, xlate_ids, xlate_count, ctx, map_id_to_name, translate_value, free_value, &m};
    std::string text;
    // The text grows in a local string, so *out_text stays null if a callback fails halfway.
    if (int rc = x.write(text, expr->root)) return rc;
    *out_text = dup_block(m, text);
    return *out_text ? 0 : nomem_error();
  } catch (std::bad_alloc &) {
    return nomem_error();
  }
}
