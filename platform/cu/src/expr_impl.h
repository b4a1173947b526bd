// Private to the expression library: the compiled form and the helpers its parts share.
#ifndef VN_CU_EXPR_IMPL_H
#define VN_CU_EXPR_IMPL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vn/cu_expr.h"

namespace vn_expr {

// Allocator routed through the caller's memory table (or malloc/free).
struct Mem {
  cu_mem_funcs_t t{};
  bool has = false;
  void *alloc(size_t n) const {
    if (n == 0) n = 1;
    return has ? t.mf_malloc(n) : std::malloc(n);
  }
  void release(void *p) const {
    if (!p) return;
    if (has) t.mf_free(p); else std::free(p);
  }
};

template <class T>
struct MemAlloc {
  using value_type = T;
  const Mem *m = nullptr;
  MemAlloc() = default;
  explicit MemAlloc(const Mem *mm) : m(mm) {}
  template <class U>
  MemAlloc(const MemAlloc<U> &o) : m(o.m) {}
  T *allocate(size_t n) {
    void *p = m ? m->alloc(n * sizeof(T)) : std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) {
    if (m) m->release(p); else std::free(p);
  }
  template <class U>
  bool operator==(const MemAlloc<U> &o) const { return m == o.m; }
};
template <class T>
using Vec = std::vector<T, MemAlloc<T>>;

enum Op : uint8_t {
  OP_REF, OP_FIELD, OP_INDEX, OP_CONST, OP_LIST, OP_RANGE,
  OP_NOT, OP_NEG, OP_POS, OP_BNOT,
  OP_MUL, OP_DIV, OP_MOD, OP_ADD, OP_SUB, OP_SHL, OP_SHR, OP_BAND, OP_BXOR, OP_BOR,
  OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE, OP_IN, OP_HAS, OP_MATCH, OP_NMATCH,
  OP_AND, OP_OR
};

// Static kinds of a node.
enum Kind : uint8_t { K_NUM, K_STR, K_BIN, K_HND, K_BOOL, K_SD, K_ARR, K_SET, K_SDARR };

// Scalar constant. Numbers keep their data type (2..7); pointer data lives in the pool.
struct Const {
  int32_t dt = VN_INT64;
  union {
    int64_t i;
    uint64_t u;
    double f;
  };
  uint32_t off = 0, len = 0;  // pool bytes for strings, binaries and handles
  Const() : i(0) {}
};

struct Node {
  Op op;
  Kind kind;
  uint8_t paren = 0;   // written in parentheses (no meaning; kept for error positions only)
  uint8_t is_param = 0;
  int32_t dt = 0;      // K_NUM: number type; K_ARR/K_SET: element type; others: their code
  int32_t a = -1, b = -1;
  uint32_t pos = 0;    // 1-based position of the token
  int32_t id = -1;     // OP_REF: the answered id; OP_FIELD: the field id
  int32_t decl = 0;    // OP_REF/OP_FIELD: the declared data type
  uint32_t name = 0;   // pool offset of the name as written (OP_REF, OP_FIELD)
  int32_t cidx = -1;   // OP_CONST: index into consts
  int32_t first = 0, count = 0;  // OP_LIST: elements are kids[first .. first+count)
  int32_t lookup = -1; // OP_LIST: index into lists when every element is constant
  int32_t rx = -1;     // OP_MATCH/OP_NMATCH: compiled constant pattern
  uint8_t constant = 0;  // a constant scalar or a list of constants
  uint8_t fast = 0;      // a scalar name compared with a scalar constant
};

// Precomputed search structure of a constant list.
struct ListLookup {
  Kind ek;         // element kind
  int32_t ivals = 0, nivals = 0;  // numbers: sorted, merged closed intervals (long double)
  int32_t strs = 0, nstrs = 0;    // strings/binaries/handles: indices into sorted (by bytes)
};

struct Interval {
  long double lo, hi;
};

struct Regex;  // a compiled pattern of "=~" / "!~" (cu_expr_regex.cpp)

}  // namespace vn_expr

struct cu_expr {
  vn_expr::Mem mem;
  vn_expr::Vec<vn_expr::Node> nodes;
  vn_expr::Vec<vn_expr::Const> consts;
  vn_expr::Vec<char> pool;
  vn_expr::Vec<int32_t> kids;
  vn_expr::Vec<vn_expr::ListLookup> lists;
  vn_expr::Vec<vn_expr::Interval> ivals;
  vn_expr::Vec<int32_t> sorted;  // const indices, ordered by bytes
  vn_expr::Vec<vn_expr::Regex *> rx;
  int32_t root = -1;
  cu_expr_props_t props{};
  explicit cu_expr(const vn_expr::Mem &m)
      : mem(m), nodes(vn_expr::MemAlloc<vn_expr::Node>(&mem)),
        consts(vn_expr::MemAlloc<vn_expr::Const>(&mem)), pool(vn_expr::MemAlloc<char>(&mem)),
        kids(vn_expr::MemAlloc<int32_t>(&mem)), lists(vn_expr::MemAlloc<vn_expr::ListLookup>(&mem)),
        ivals(vn_expr::MemAlloc<vn_expr::Interval>(&mem)), sorted(vn_expr::MemAlloc<int32_t>(&mem)),
        rx(vn_expr::MemAlloc<vn_expr::Regex *>(&mem)) {}
  ~cu_expr();
  const char *str(uint32_t off) const { return pool.data() + off; }
};

namespace vn_expr {

// True when flags hold bits outside the mode bits (and `extra`), or both value forms.
inline bool bad_mode(uint32_t flags, uint32_t extra = 0) {
  const uint32_t known = CU_EXPR_RELOC | CU_EXPR_MODIFIERS | CU_EXPR_NATIVE | extra;
  return (flags & ~known) != 0 || ((flags & CU_EXPR_RELOC) && (flags & CU_EXPR_NATIVE));
}

inline Mem mem_of(const cu_mem_funcs_t *t) {
  Mem m;
  if (t) m.t = *t, m.has = true;
  return m;
}

// Records the thread's error for code `code` (message number msg) and returns code.
int set_error(int code, int msg, ...);
// Same, for the messages without arguments and for E_ARG.
int arg_error(const char *func, int argno);
int nomem_error();

// Type names of the registry text forms ("int32" ... "sd_ptr_array").
const char *type_name(int32_t dt);
const char *kind_name(Kind k, int32_t dt);

bool is_int_dt(int32_t dt);
bool is_float_dt(int32_t dt);

// Numbers as exact long doubles (every int64, uint64 and double is representable).
long double const_num(const Const &c);

// Writes a constant as canonical text (appending to out).
void write_const(std::string &out, const cu_expr *e, const Const &c);
void write_number(std::string &out, int32_t dt, const void *cell);
void write_quoted(std::string &out, const char *s, size_t n);
void write_bytes_hex(std::string &out, const unsigned char *p, size_t n);
void write_handle(std::string &out, const unsigned char *p);

// Byte-order comparison of two constants' pool data (strings, binaries, handles).
int bytes_cmp(const cu_expr *e, const Const &a, const Const &b);

// Patterns (POSIX extended syntax, found anywhere in the text) with bounded cost. regex_new
// compiles into a block of m; on failure *out stays null and the thread's error is E_PATTERN
// (message 9) or E_NOMEM, whose code it returns.
int regex_new(const Mem &m, const char *pat, Regex **out);
void regex_free(const Mem &m, Regex *r);
int regex_find(const Regex *r, const char *text, bool &found);

// Copies a std::string into one block from the table (or malloc); null on failure.
char *dup_block(const Mem &m, const std::string &s);

}  // namespace vn_expr

#endif
