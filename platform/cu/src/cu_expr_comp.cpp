// Compiler of the expression language: parser, name resolution, type checking and the
// conversion of constants into the types of the operands they meet.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "expr_impl.h"
#include "expr_lex.h"

namespace vn_expr {

namespace {

// Turns expression text into a flat array of nodes in a cu_expr. A recursive-descent parser reads
// one token ahead; each grammar level parses its operands and passes their node indexes to
// compare, arith, logic or unary, which check types and append the operator node, so children
// precede their parents. Constants keep their written type until a comparison or a list gives them
// another type to meet, and are then rewritten in place. Errors are recorded first and then thrown
// as Fail, which run turns into a return code. cu_comp_expr_1 owns the block and, on success,
// counts its properties.
constexpr int kOk = 0;

struct Fail {};  // unwinds the parser after the error has been recorded

// Used both to pick up a comparison and to recognise a second one after it, which gets its own
// message about chaining.
bool is_cmp(Tok t) {
  switch (t) {
    case T_EQ: case T_NE: case T_LT: case T_LE: case T_GT: case T_GE:
    case T_IN: case T_HAS: case T_MATCH: case T_NMATCH:
      return true;
    default:
      return false;
  }
}

// Called only after is_cmp has accepted t, so the default stands for T_NMATCH.
Op cmp_op(Tok t) {
  switch (t) {
    case T_EQ: return OP_EQ;
    case T_NE: return OP_NE;
    case T_LT: return OP_LT;
    case T_LE: return OP_LE;
    case T_GT: return OP_GT;
    case T_GE: return OP_GE;
    case T_IN: return OP_IN;
    case T_HAS: return OP_HAS;
    case T_MATCH: return OP_MATCH;
    default: return OP_NMATCH;
  }
}

const char *op_text(Op op) {
  switch (op) {
    case OP_NOT: return "!";
    case OP_NEG: return "-";
    case OP_POS: return "+";
    case OP_BNOT: return "~";
    case OP_MUL: return "*";
    case OP_DIV: return "/";
    case OP_MOD: return "%";
    case OP_ADD: return "+";
    case OP_SUB: return "-";
    case OP_SHL: return "<<";
    case OP_SHR: return ">>";
    case OP_BAND: return "&";
    case OP_BXOR: return "^";
    case OP_BOR: return "|";
    case OP_EQ: return "==";
    case OP_NE: return "!=";
    case OP_LT: return "<";
    case OP_LE: return "<=";
    case OP_GT: return ">";
    case OP_GE: return ">=";
    case OP_IN: return "|<";
    case OP_HAS: return ">|";
    case OP_MATCH: return "=~";
    case OP_NMATCH: return "!~";
    case OP_AND: return "&&";
    case OP_OR: return "||";
    case OP_FIELD: return ".";
    case OP_INDEX: return "[]";
    default: return "expression";
  }
}

// Accepts the type letters in one case only: "UI" and "ui" both give uint32, while "Ui" clears
// both flags and gives -1. Clearing bit 0x20 then folds the letters to upper case for the table.
int param_type(const char *p, uint32_t n) {
  std::string s(p, n);
  bool upper = true, lower = true;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') upper = false;
    else lower = false;
  }
  if (s.empty() || (!upper && !lower)) return -1;
  for (char &c : s) c = char(c & ~0x20);
  static const struct { const char *l; int dt; } map[] = {
      {"I", VN_INT32}, {"UI", VN_UINT32}, {"L", VN_INT64}, {"UL", VN_UINT64}, {"F", VN_FLOAT32},
      {"D", VN_FLOAT64}, {"S", VN_CHAR_PTR}, {"B", VN_BINARY_PTR}, {"RH", VN_RSRC_HANDLE_PTR}};
  for (auto &m : map)
    if (s == m.l) return m.dt;
  return -1;
}

// Kind of a scalar data type code (2..10).
Kind scalar_kind(int32_t dt) {
  if (dt >= VN_INT32 && dt <= VN_FLOAT64) return K_NUM;
  if (dt == VN_CHAR_PTR) return K_STR;
  if (dt == VN_BINARY_PTR) return K_BIN;
  if (dt == VN_RSRC_HANDLE_PTR) return K_HND;
  return K_SD;
}

// Element kind of a sequence-like node, and whether it is one.
struct ElemView {
  bool seq = false;
  bool set = false;    // holds ranges
  bool empty = false;  // the empty list: meets any element kind
  // For an empty list, ek and edt keep these defaults and describe nothing, so compare tests empty
  // before it compares element kinds.
  Kind ek = K_NUM;
  int32_t edt = 0;
};

// Serves one compilation: build it, call run once, then drop it. It keeps pointers to the text and
// the parameters, which must stay valid until run returns. On failure the cu_expr is left partly
// filled and is only fit to be destroyed.
class Parser {
 public:
  Parser(cu_expr *e, const char *text, uint32_t n, cu_expr_resolver_t res, void *ctx,
         const cu_expr_param_t *params, uint32_t nparams)
      : e_(e), text_(text), n_(n), res_(res), ctx_(ctx), params_(params), nparams_(nparams) {}

  int run() {
    try {
      advance();
      // Tested here so that an empty text gets its own message instead of the one for a missing
      // operand.
      if (tok_.t == T_END) syntax(tok_.pos, "the expression is empty");
      int32_t root = parse_or();
      if (tok_.t != T_END) {
        if (tok_.t == T_RP)
          syntax(tok_.pos, "characters follow the expression");
        else if (is_cmp(tok_.t))
          syntax(tok_.pos, "comparisons cannot be chained");
        else
          syntax(tok_.pos, "an operator is missing");
      }
      const Node &r = e_->nodes[root];
      // The whole expression must be usable as a condition, so a string, list or structured result
      // is refused. Position 0 makes type_error report the expression as a whole.
      if (!((r.kind == K_BOOL) || (r.kind == K_NUM))) type_error(OP_REF, 0, root, -1);
      // Can only be judged once the text has been read to its end, because parse_param takes the
      // parameters one by one as it meets them.
      if (next_param_ < nparams_) {
        set_error(CU_EXPR_E_PARAM, 10, "", 0, "more parameters than variables");
        fail(CU_EXPR_E_PARAM);
      }
      e_->root = root;
      return kOk;
    } catch (Fail &) {
      return code_;
    }
  }

 private:
  cu_expr *e_;
  const char *text_;
  uint32_t n_;
  cu_expr_resolver_t res_;
  void *ctx_;
  const cu_expr_param_t *params_;
  uint32_t nparams_;
  uint32_t next_param_ = 0;
  // Offset just after tok_, where the next token is read from.
  uint32_t at_ = 0;
  // Counts the constructs open at this moment, which bounds the parser's own recursion. depth_
  // instead holds the height of each finished node and bounds recursion over the tree.
  uint32_t nesting_ = 0;
  Token tok_;
  int code_ = 0;
  std::vector<uint32_t> depth_;

  // code_ carries the result out to run, since Fail itself is empty. The error must have been
  // recorded before this call.
  [[noreturn]] void fail(int code) {
    code_ = code;
    throw Fail{};
  }

  // Quotes at most 32 bytes, so a long text cannot swell the message.
  std::string excerpt(uint32_t pos0) const {
    if (pos0 >= n_) return "end of text";
    return std::string(text_ + pos0, std::min<uint32_t>(32, n_ - pos0));
  }

  // Takes a 0-based offset and reports it 1-based, so an error on the first byte shows position 1.
  [[noreturn]] void syntax(uint32_t pos0, const char *why) {
    std::string ex = excerpt(pos0);
    set_error(CU_EXPR_E_SYNTAX, 3, int(pos0 + 1), ex.c_str(), why);
    fail(CU_EXPR_E_SYNTAX);
  }

  [[noreturn]] void limit(uint32_t lim, const char *what) {
    set_error(CU_EXPR_E_LIMIT, 11, int(lim), what);
    fail(CU_EXPR_E_LIMIT);
  }

  std::string type_text(int32_t idx) const {
    if (idx < 0) return "nothing";
    const Node &x = e_->nodes[idx];
    return kind_name(x.kind, x.dt);
  }

  // E_TYPE at the operator (or at position 1 for the whole expression).
  [[noreturn]] void type_error(Op op, uint32_t pos, int32_t l, int32_t r) {
    std::string a = type_text(l), b = r < 0 ? std::string("nothing") : type_text(r);
    // pos is already 1-based here, unlike in syntax(), which leaves 0 free to mean the whole
    // expression. Callers therefore pass p + 1.
    set_error(CU_EXPR_E_TYPE, 7, pos == 0 ? "expression" : op_text(op), int(pos == 0 ? 1 : pos),
              a.c_str(), b.c_str());
    fail(CU_EXPR_E_TYPE);
  }

  [[noreturn]] void const_error(const Node &c, int32_t dt) {
    uint32_t p = c.pos ? c.pos - 1 : 0;
    uint32_t len = 0;
    // The constant as written: the token at its position.
    uint32_t at = p;
    Token t;
    LexError le;
    if (next_token(text_, n_, &at, &t, &le)) len = t.len;
    // When no token can be read there, up to 32 bytes of text stand in for it. Start and length
    // are both clamped to the end of the text.
    if (len == 0) len = std::min<uint32_t>(32, n_ - std::min(p, n_));
    std::string w(text_ + std::min(p, n_), std::min(len, n_ - std::min(p, n_)));
    set_error(CU_EXPR_E_CONST, 12, w.c_str(), int(c.pos), type_name(dt));
    fail(CU_EXPR_E_CONST);
  }

  void advance() {
    LexError le;
    if (!next_token(text_, n_, &at_, &tok_, &le)) {
      if (le.code == CU_EXPR_E_SYNTAX) syntax(le.pos, le.reason);
      if (le.code == CU_EXPR_E_LIMIT) limit(CU_EXPR_MAX_NAME, "bytes in a name");
      // A number out of range.
      uint32_t at = le.pos;
      uint32_t end = at;
      // The lexer reports only where the number starts, so its spelling is taken as the run of
      // letters, digits and dots from there.
      while (end < n_ && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '.'))
        ++end;
      std::string w(text_ + at, end - at);
      set_error(CU_EXPR_E_CONST, 12, w.c_str(), int(at + 1), "uint64");
      fail(CU_EXPR_E_CONST);
    }
  }

  // Every recursive construct (sign or negation, parenthesis, index, list) passes through here
  // before it recurses, and calls leave() on success. A throw skips leave(), which does no harm
  // because the parse ends there.
  void enter(uint32_t pos0) {
    if (++nesting_ > CU_EXPR_MAX_NESTING) {
      (void)pos0;
      limit(CU_EXPR_MAX_NESTING, "nesting levels");
    }
  }
  void leave() { --nesting_; }

  // The only place that appends a node, which keeps depth_ in step with nodes. The height needs
  // its own limit because operator chains are parsed in a loop: 1+1+1 never raises nesting_, yet
  // its root has height 3. Growing the vector invalidates references to nodes, so callers finish
  // with theirs before calling.
  int32_t add(Node n) {
    uint32_t d = 1;
    auto dep = [&](int32_t k) { return k >= 0 ? depth_[size_t(k)] : 0u; };
    d += std::max(dep(n.a), dep(n.b));
    if (n.op == OP_LIST)
      for (int32_t k = 0; k < n.count; ++k) d = std::max(d, 1 + dep(e_->kids[size_t(n.first + k)]));
    if (d > CU_EXPR_MAX_DEPTH) limit(CU_EXPR_MAX_DEPTH, "nesting levels");
    e_->nodes.push_back(n);
    depth_.push_back(d);
    return int32_t(e_->nodes.size() - 1);
  }

  // Returns an offset because the pool may move when it grows. The terminator lets the bytes be
  // passed as a C string; it is not part of the length the callers store.
  uint32_t pool_add(const char *p, size_t len) {
    uint32_t off = uint32_t(e_->pool.size());
    e_->pool.insert(e_->pool.end(), p, p + len);
    e_->pool.push_back('\0');
    return off;
  }

  // Each constant node gets a Const entry of its own. convert_const depends on that when it
  // overwrites the entry without touching other nodes.
  int32_t add_const(const Const &c, uint32_t pos0, bool is_param) {
    e_->consts.push_back(c);
    Node n{};
    n.op = OP_CONST;
    n.kind = scalar_kind(c.dt);
    n.dt = c.dt;
    n.pos = pos0 + 1;
    n.cidx = int32_t(e_->consts.size() - 1);
    n.constant = 1;
    n.is_param = is_param;
    return add(n);
  }

  // ---- grammar ----

  // "||" over "&&" over comparisons, both left-associative.
  int32_t parse_or() { return logic_level(T_OROR, OP_OR, &Parser::parse_and); }
  int32_t parse_and() { return logic_level(T_ANDAND, OP_AND, &Parser::parse_compare); }

  // Looping rather than recursing on the right makes the operator left-associative: a || b || c
  // becomes (a || b) || c. next parses the operands at the next tighter level.
  int32_t logic_level(Tok t, Op op, int32_t (Parser::*next)()) {
    int32_t l = (this->*next)();
    while (tok_.t == t) {
      uint32_t p = tok_.pos;
      advance();
      int32_t r = (this->*next)();
      l = logic(op, l, r, p);
    }
    return l;
  }

  // Takes at most one comparison, so a < b < c is refused, while (a < b) == (c < d) is fine
  // because each parenthesis is a primary.
  int32_t parse_compare() {
    int32_t l = parse_bitor();
    if (is_cmp(tok_.t)) {
      Op op = cmp_op(tok_.t);
      uint32_t p = tok_.pos;
      advance();
      int32_t r = parse_bitor();
      l = compare(op, l, r, p);
      if (is_cmp(tok_.t)) syntax(tok_.pos, "comparisons cannot be chained");
    }
    return l;
  }

  template <class Next>
  int32_t binary_level(Next next, std::initializer_list<std::pair<Tok, Op>> ops) {
    // Left-associative like logic_level, with several operators sharing a level: 10 - 4 - 3 is
    // built as (10 - 4) - 3, which is 3 and not 9.
    int32_t l = (this->*next)();
    for (;;) {
      Op op{};
      bool found = false;
      for (auto &o : ops)
        if (tok_.t == o.first) op = o.second, found = true;
      if (!found) return l;
      uint32_t p = tok_.pos;
      advance();
      int32_t r = (this->*next)();
      l = arith(op, l, r, p);
    }
  }

  // The bit operators bind tighter than comparisons, unlike in C: a & 4 == 4 means (a & 4) == 4.
  int32_t parse_bitor() { return binary_level(&Parser::parse_bitxor, {{T_BAR, OP_BOR}}); }
  int32_t parse_bitxor() { return binary_level(&Parser::parse_bitand, {{T_CARET, OP_BXOR}}); }
  int32_t parse_bitand() { return binary_level(&Parser::parse_shift, {{T_AMP, OP_BAND}}); }
  int32_t parse_shift() {
    return binary_level(&Parser::parse_sum, {{T_SHL, OP_SHL}, {T_SHR, OP_SHR}});
  }
  int32_t parse_sum() {
    return binary_level(&Parser::parse_product, {{T_PLUS, OP_ADD}, {T_MINUS, OP_SUB}});
  }
  int32_t parse_product() {
    return binary_level(&Parser::parse_unary,
                        {{T_STAR, OP_MUL}, {T_SLASH, OP_DIV}, {T_PCT, OP_MOD}});
  }

  int32_t parse_unary() {
    Op op;
    switch (tok_.t) {
      case T_NOT: op = OP_NOT; break;
      case T_TILDE: op = OP_BNOT; break;
      case T_MINUS: op = OP_NEG; break;
      case T_PLUS: op = OP_POS; break;
      default: return parse_primary();
    }
    uint32_t p = tok_.pos;
    enter(p);
    advance();
    int32_t r;
    // A sign directly before a number becomes part of the constant. Without this, -5 would be an
    // operator node, which is not constant and could not serve as the end of a range or be
    // converted to the other operand's type.
    if ((op == OP_NEG || op == OP_POS) && (tok_.t == T_INT || tok_.t == T_FLOAT)) {
      r = signed_literal(op == OP_NEG, p);
    } else {
      r = parse_unary();
      r = unary(op, r, p);
    }
    leave();
    return r;
  }

  // A number token, with the sign written before it at p folded in.
  int32_t signed_literal(bool neg, uint32_t p) {
    Const c;
    if (tok_.t == T_FLOAT) {
      c.dt = VN_FLOAT64;
      c.f = neg ? -tok_.fv : tok_.fv;
    } else if (!neg) {
      // A token flagged u64 keeps the unsigned type; other integers become int64.
      c.dt = tok_.u64 ? VN_UINT64 : VN_INT64;
      c.u = tok_.iv;
    } else {
      // The magnitude may be one more than INT64_MAX, because 9223372036854775808 with a minus
      // sign is exactly the smallest int64.
      if (tok_.iv > uint64_t(INT64_MAX) + 1) {
        std::string w(text_ + p, tok_.pos + tok_.len - p);
        set_error(CU_EXPR_E_CONST, 12, w.c_str(), int(p + 1), "int64");
        fail(CU_EXPR_E_CONST);
      }
      c.dt = VN_INT64;
      // Negated as unsigned, where wrapping is defined; negating the signed value would overflow
      // for the smallest int64.
      c.i = int64_t(0 - tok_.iv);
    }
    advance();
    return add_const(c, p, false);
  }

  int32_t parse_primary() {
    const uint32_t p = tok_.pos;
    switch (tok_.t) {
      case T_NAME: return parse_reference();
      case T_INT:
      case T_FLOAT:
        return signed_literal(false, p);
      case T_STR: {
        Const c;
        c.dt = VN_CHAR_PTR;
        c.off = pool_add(tok_.s.data(), tok_.s.size());
        c.len = uint32_t(tok_.s.size());
        advance();
        return add_const(c, p, false);
      }
      case T_PARAM: return parse_param();
      case T_LBR: return parse_list();
      case T_LP: {
        enter(p);
        advance();
        int32_t x = parse_or();
        if (tok_.t != T_RP) {
          if (tok_.t == T_END) syntax(tok_.pos, "a closing parenthesis is missing");
          if (is_cmp(tok_.t)) syntax(tok_.pos, "comparisons cannot be chained");
          syntax(tok_.pos, "a closing parenthesis is missing");
        }
        advance();
        leave();
        // Parentheses leave no node of their own, only this mark on the node they enclose.
        e_->nodes[x].paren = 1;
        return x;
      }
      default:
        syntax(p, "an operand is missing");
    }
  }

  // The letters after the first character of the token name the type, and the next unused
  // parameter must have exactly that type; no conversion happens here. Parameters are matched
  // purely by their order in the text.
  int32_t parse_param() {
    const uint32_t p = tok_.pos;
    std::string tokt(text_ + p, tok_.len);
    int dt = param_type(text_ + p + 1, tok_.len - 1);
    auto perr = [&](const char *why) {
      set_error(CU_EXPR_E_PARAM, 10, tokt.c_str(), int(p + 1), why);
      fail(CU_EXPR_E_PARAM);
    };
    if (dt < 0) perr("unknown type letters");
    if (next_param_ >= nparams_) perr("no parameter is given for it");
    const cu_expr_param_t &prm = params_[next_param_++];
    if (prm.data_type != dt) perr("the parameter has another data type");
    Const c;
    c.dt = dt;
    switch (dt) {
      case VN_INT32: c.i = prm.value.val_int32; break;
      case VN_UINT32: c.u = prm.value.val_uint32; break;
      case VN_INT64: c.i = prm.value.val_int64; break;
      case VN_UINT64: c.u = prm.value.val_uint64; break;
      case VN_FLOAT32: c.f = double(prm.value.val_float32); break;
      case VN_FLOAT64: c.f = prm.value.val_float64; break;
      case VN_CHAR_PTR: {
        const char *s = prm.value.ptr_char;
        // A null pointer inside a parameter is reported as a bad params argument, number 7 of
        // cu_comp_expr_1, not as an error in the text.
        if (!s) { arg_error("cu_comp_expr_1", 7); fail(CU_EXPR_E_ARG); }
        c.len = uint32_t(std::strlen(s));
        c.off = pool_add(s, c.len);
        break;
      }
      case VN_BINARY_PTR: {
        const vn_binary_t *b = prm.value.ptr_binary;
        if (!b) { arg_error("cu_comp_expr_1", 7); fail(CU_EXPR_E_ARG); }
        c.len = b->length;
        c.off = pool_add(reinterpret_cast<const char *>(b->data), b->length);
        break;
      }
      default: {
        const vn_resource_handle_t *h = prm.value.ptr_rsrc_handle;
        if (!h) { arg_error("cu_comp_expr_1", 7); fail(CU_EXPR_E_ARG); }
        // A handle takes 20 bytes: two 16-bit and four 32-bit numbers.
        c.len = 20;
        c.off = pool_add(reinterpret_cast<const char *>(h), 20);
        break;
      }
    }
    advance();
    return add_const(c, p, true);
  }

  // A top-level name is asked for with parent -1, a field with the id of the name it belongs to.
  // Without a resolver every name fails with reason -1. Returns the pool offset of the name, not
  // its id.
  int32_t resolve(const char *name, uint32_t len, int32_t parent, uint32_t p, cu_expr_name_t *ans) {
    std::string nm(name, len);
    *ans = cu_expr_name_t{0, -1};
    int rc = res_ ? res_(ctx_, nm.c_str(), len, parent, ans) : -1;
    if (rc != 0) {
      set_error(CU_EXPR_E_NAME, 4, nm.c_str(), int(p + 1), rc);
      fail(CU_EXPR_E_NAME);
    }
    return int32_t(pool_add(name, len));
  }

  int32_t parse_reference() {
    const uint32_t p = tok_.pos;
    cu_expr_name_t ans;
    Node n{};
    n.op = OP_REF;
    n.pos = p + 1;
    n.name = uint32_t(resolve(text_ + p, tok_.len, -1, p, &ans));
    n.id = ans.id;
    n.decl = ans.data_type;
    if (!set_decl_kind(n, ans.data_type, false)) {
      std::string nm(text_ + p, tok_.len);
      set_error(CU_EXPR_E_TYPE, 7, nm.c_str(), int(p + 1), type_name(ans.data_type), "expression");
      fail(CU_EXPR_E_TYPE);
    }
    // Kept because ans is overwritten by each field lookup. An index in between does not change
    // the parent: in a[0].b, b is looked up under the id of a.
    const int32_t top = ans.id;
    advance();
    int32_t x = add(n);
    for (;;) {
      if (tok_.t == T_DOT) {
        uint32_t dp = tok_.pos;
        advance();
        // A name containing '@' is not accepted after a dot.
        if (tok_.t != T_NAME || std::memchr(text_ + tok_.pos, '@', tok_.len))
          syntax(tok_.pos, "a field name is expected");
        // The resolver judges the parent first (the broker answers 2 for a parent that is
        // not structured).
        Node f{};
        f.op = OP_FIELD;
        f.pos = tok_.pos + 1;
        f.name = uint32_t(resolve(text_ + tok_.pos, tok_.len, top, tok_.pos, &ans));
        const Node &par = e_->nodes[x];
        if (par.kind != K_SD && par.kind != K_SDARR) type_error(OP_FIELD, dp + 1, x, -1);
        const bool over_array = par.kind == K_SDARR;
        f.id = ans.id;
        f.decl = ans.data_type;
        f.a = x;
        bool ok = set_decl_kind(f, ans.data_type, true);
        // For a structured array S whose field x is int32, S.x becomes an array of int32, one
        // value per element. A field that is itself an array is refused, since that would need an
        // array of arrays.
        if (ok && over_array) {
          // A field over the elements of a structured array: the list of its scalar values.
          if (f.kind == K_ARR) ok = false;
          else f.dt = f.decl, f.kind = K_ARR;
        }
        if (!ok || ans.id < 0) {
          std::string nm(text_ + tok_.pos, tok_.len);
          set_error(CU_EXPR_E_TYPE, 7, nm.c_str(), int(tok_.pos + 1), type_name(ans.data_type),
                    "expression");
          fail(CU_EXPR_E_TYPE);
        }
        advance();
        x = add(f);
      } else if (tok_.t == T_LB) {
        uint32_t bp = tok_.pos;
        enter(bp);
        advance();
        int32_t ix = parse_or();
        if (tok_.t != T_RB) syntax(tok_.pos, "a closing bracket is missing");
        advance();
        leave();
        const Node &par = e_->nodes[x];
        const Node &in = e_->nodes[ix];
        // Only arrays can be indexed, and only by an integer; the index may be any integer
        // expression, not just a constant.
        if ((par.kind != K_ARR && par.kind != K_SDARR) || in.kind != K_NUM || !is_int_dt(in.dt))
          type_error(OP_INDEX, bp + 1, x, ix);
        Node s{};
        s.op = OP_INDEX;
        s.pos = bp + 1;
        s.a = x;
        s.b = ix;
        // An element of a structured array is structured again, so a field may follow it. Any
        // other element takes the scalar type already held in dt.
        if (par.kind == K_SDARR) s.kind = K_SD, s.dt = VN_SD_PTR;
        else s.kind = scalar_kind(par.dt), s.dt = par.dt;
        x = add(s);
      } else {
        return x;
      }
    }
  }

  // Sets kind/dt from a declared type; false when the type is unusable.
  static bool set_decl_kind(Node &n, int32_t dt, bool field) {
    if (dt >= VN_INT32 && dt <= VN_RSRC_HANDLE_PTR) {
      n.kind = scalar_kind(dt);
      n.dt = dt;
      return true;
    }
    if (dt == VN_SD_PTR && !field) {
      n.kind = K_SD;
      n.dt = dt;
      return true;
    }
    if (dt >= VN_INT32_ARRAY && dt <= VN_RSRC_HANDLE_PTR_ARRAY) {
      n.kind = K_ARR;
      // Array nodes store the element type in dt and the fact of being an array in kind:
      // int32_array is 13, and 13 - 11 = 2 is int32.
      n.dt = dt - 11;
      return true;
    }
    if (dt == VN_SD_PTR_ARRAY && !field) {
      n.kind = K_SDARR;
      n.dt = dt;
      return true;
    }
    return false;
  }

  int32_t parse_list() {
    const uint32_t p = tok_.pos;
    enter(p);
    advance();
    std::vector<int32_t> elems;
    while (tok_.t != T_RBR) {
      if (tok_.t == T_END) syntax(tok_.pos, "a closing brace is missing");
      if (elems.size() >= CU_EXPR_MAX_LIST) limit(CU_EXPR_MAX_LIST, "list elements");
      const uint32_t ep = tok_.pos;
      // Elements are parsed below the comparison level, so a bare comparison cannot appear in a
      // list; a parenthesised one is boolean and is refused further down.
      int32_t lo = parse_bitor();
      if (tok_.t == T_DOTDOT) {
        advance();
        int32_t hi = parse_bitor();
        const Node &a = e_->nodes[lo];
        const Node &b = e_->nodes[hi];
        // Both ends must be plain numeric constants. {-5..5} works because the sign is folded into
        // the literal, while {1+1..5} fails because arithmetic is not folded.
        if (a.op != OP_CONST || b.op != OP_CONST || a.kind != K_NUM || b.kind != K_NUM)
          type_error(OP_RANGE, ep + 1, lo, hi);
        // A range with its ends reversed is an error, not an empty range; equal ends are allowed.
        if (const_num(e_->consts[a.cidx]) > const_num(e_->consts[b.cidx]))
          const_error(a, a.dt);
        Node r{};
        r.op = OP_RANGE;
        r.kind = K_NUM;
        r.dt = a.dt;
        r.pos = ep + 1;
        r.a = lo;
        r.b = hi;
        r.constant = 1;
        lo = add(r);
      } else {
        Kind k = e_->nodes[lo].kind;
        if (k == K_BOOL || k == K_SD || k == K_ARR || k == K_SET || k == K_SDARR)
          type_error(OP_LIST, ep + 1, lo, -1);
      }
      elems.push_back(lo);
      // A comma directly before the closing brace is accepted, so {1, 2,} has two elements; two
      // commas in a row are not.
      if (tok_.t == T_COMMA) {
        advance();
        if (tok_.t == T_COMMA) syntax(tok_.pos, "an operand is missing");
        continue;
      }
      if (tok_.t != T_RBR) {
        if (tok_.t == T_END) syntax(tok_.pos, "a closing brace is missing");
        syntax(tok_.pos, "a closing brace is missing");
      }
    }
    advance();
    leave();
    Node l{};
    l.op = OP_LIST;
    l.pos = p + 1;
    // The indexes are added only after all elements have been parsed, so they form one unbroken
    // run in kids, described by first and count.
    l.first = int32_t(e_->kids.size());
    l.count = int32_t(elems.size());
    e_->kids.insert(e_->kids.end(), elems.begin(), elems.end());
    bool constant = true, ranges = false;
    int32_t typed = -1;  // first element that is not constant
    for (int32_t k : elems) {
      const Node &x = e_->nodes[k];
      if (x.op == OP_RANGE) ranges = true;
      // Only literals, parameters, ranges and lists carry the constant mark. A computed element
      // such as 1 + 2 counts as not constant, like a name.
      if (!x.constant) {
        constant = false;
        if (typed < 0) typed = k;
      }
    }
    l.kind = ranges ? K_SET : K_ARR;
    l.constant = constant;
    if (typed >= 0) {
      // Elements that are names fix the element type; constants follow it.
      const Node &t = e_->nodes[typed];
      Kind tk = t.kind;
      // Kind and type are taken from the first non-constant element. Constants are converted to
      // that type, while other non-constant elements only need the same kind, so an int32 and a
      // float64 name may share a list.
      int32_t tdt = t.dt;
      for (int32_t k : elems) {
        Node &x = e_->nodes[k];
        if (x.op == OP_RANGE) {
          if (tk != K_NUM) type_error(OP_LIST, x.pos, typed, k);
        } else if (x.op == OP_CONST) {
          convert_const(k, tk, tdt, true, OP_LIST, x.pos, typed);
        } else if (x.kind != tk) {
          type_error(OP_LIST, x.pos, typed, k);
        }
      }
      l.dt = tdt;
    } else if (!elems.empty()) {
      l.dt = e_->nodes[elems[0]].dt;
    } else {
      l.dt = 0;
    }
    int32_t li = add(l);
    return li;
  }

  // ---- typing ----

  ElemView view(int32_t idx) const {
    const Node &n = e_->nodes[idx];
    ElemView v;
    if (n.op == OP_LIST) {
      v.seq = true;
      v.set = n.kind == K_SET;
      v.empty = n.count == 0;
      if (!v.empty) {
        // Element kind: the first element's (after any conversion).
        const Node &f = e_->nodes[e_->kids[n.first]];
        // A list is judged by its first element alone. compare can rely on this because
        // check_uniform has already refused lists of mixed kinds.
        v.ek = f.kind;
        v.edt = f.dt;
      }
      return v;
    }
    if (n.kind == K_ARR) {
      v.seq = true;
      v.ek = scalar_kind(n.dt);
      v.edt = n.dt;
      return v;
    }
    v.ek = n.kind;
    v.edt = n.dt;
    return v;
  }

  // Converts constant node idx to the element type (tk, tdt). wrap: equality semantics.
  void convert_const(int32_t idx, Kind tk, int32_t tdt, bool wrap, Op op, uint32_t opos, int32_t other) {
    Node &n = e_->nodes[idx];
    if (n.op == OP_LIST) {
      // Each constant element is converted by itself. Ranges keep their written ends and only have
      // to face a numeric type.
      for (int32_t k = 0; k < n.count; ++k) {
        int32_t el = e_->kids[n.first + k];
        Node &x = e_->nodes[el];
        if (x.op == OP_RANGE) {
          if (tk != K_NUM) type_error(op, opos, el, other);
          continue;
        }
        if (x.op == OP_CONST) convert_const(el, tk, tdt, true, op, opos, other);
      }
      Node &m = e_->nodes[idx];
      m.dt = tdt;
      return;
    }
    if (n.op != OP_CONST) return;
    Const c = e_->consts[n.cidx];
    Kind ck = scalar_kind(c.dt);
    const Node snap = n;
    if (tk == K_NUM) {
      if (ck == K_STR) {
        // The whole string, without surrounding blanks, must be one numeric literal.
        const char *s = e_->str(c.off);
        uint32_t b = 0, end = c.len;
        auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
        while (b < end && blank(s[b])) ++b;
        while (end > b && blank(s[end - 1])) --end;
        bool neg = false;
        // One sign is taken off here because read_number is given the position after it. The
        // string " -42 " is trimmed, gives neg and 42, and ends up as int64 -42.
        if (b < end && (s[b] == '-' || s[b] == '+')) neg = s[b] == '-', ++b;
        Token t;
        int code = 0;
        uint32_t used = read_number(s, end, b, &t, &code);
        // Refuses a string with no number, with a number out of range, or with anything left after
        // it, such as "42x".
        if (used == 0 || code || b + used != end) const_error(snap, tdt);
        Const v;
        if (t.t == T_FLOAT) {
          v.dt = VN_FLOAT64;
          v.f = neg ? -t.fv : t.fv;
        } else if (neg) {
          if (t.iv > uint64_t(INT64_MAX) + 1) const_error(snap, tdt);
          v.dt = VN_INT64;
          v.i = int64_t(0 - t.iv);
        } else {
          v.dt = t.u64 ? VN_UINT64 : VN_INT64;
          v.u = t.iv;
        }
        c = v;
        ck = K_NUM;
      }
      if (ck != K_NUM) type_error(op, opos, idx, other);
      // A floating constant that meets an integer type matches neither branch and stays floating,
      // so n == 2.5 is not cut down to 2.
      if (is_int_dt(tdt) && is_int_dt(c.dt)) {
        // Only equality and membership reinterpret the bits. For an ordering the constant keeps
        // its value: with an int32 n, n < 4294967295 must not turn into n < -1.
        if (wrap) {
          const int w = (tdt == VN_INT32 || tdt == VN_UINT32) ? 32 : 64;
          // 128 bits hold the limits of both signed and unsigned types. For a 32-bit type the
          // accepted span is -2147483648 to 4294967295: against int32, 4294967295 becomes -1, and
          // against uint32, -1 becomes 4294967295. 4294967296 is an error.
          __int128 v = (c.dt == VN_UINT64) ? __int128(c.u) : __int128(c.i);
          __int128 lo = -(__int128(1) << (w - 1));
          __int128 hi = (__int128(1) << w) - 1;
          if (v < lo || v > hi) const_error(snap, tdt);
          uint64_t bits = uint64_t(v);
          Const r;
          r.dt = tdt;
          switch (tdt) {
            case VN_INT32: r.i = int32_t(uint32_t(bits)); break;
            case VN_UINT32: r.u = uint32_t(bits); break;
            case VN_INT64: r.i = int64_t(bits); break;
            default: r.u = bits; break;
          }
          c = r;
        }
      } else if (is_float_dt(tdt)) {
        long double v = const_num(c);
        Const r;
        r.dt = tdt;
        if (tdt == VN_FLOAT32) {
          // Rounding to float first makes 0.1 equal to a float32 operand that holds 0.1, which a
          // double 0.1 would not be. A value too large for float, such as 1e39, becomes infinite
          // and is refused.
          float f = float(v);
          if (!std::isfinite(f)) const_error(snap, tdt);
          r.f = double(f);
        } else {
          r.f = double(v);
        }
        c = r;
      }
    } else if (tk == K_STR) {
      if (ck != K_STR) type_error(op, opos, idx, other);
    } else if (tk == K_BIN) {
      if (ck == K_STR) {
        const char *s = e_->str(c.off);
        // Needs the 0x prefix and an even number of digits: "0x0aff" gives the two bytes 0a and
        // ff, "0x" alone gives an empty value, and "0xabc" is refused.
        if (c.len < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || (c.len - 2) % 2)
          const_error(snap, tdt);
        std::string bytes;
        for (uint32_t k = 2; k < c.len; k += 2) {
          int h = hexd(s[k]), l = hexd(s[k + 1]);
          if (h < 0 || l < 0) const_error(snap, tdt);
          bytes += char(h * 16 + l);
        }
        c.dt = VN_BINARY_PTR;
        c.off = pool_add(bytes.data(), bytes.size());
        c.len = uint32_t(bytes.size());
      } else if (ck != K_BIN) {
        type_error(op, opos, idx, other);
      }
    } else if (tk == K_HND) {
      if (ck == K_STR) {
        unsigned char h[20];
        if (!parse_handle(e_->str(c.off), c.len, h)) const_error(snap, tdt);
        c.dt = VN_RSRC_HANDLE_PTR;
        c.off = pool_add(reinterpret_cast<const char *>(h), 20);
        c.len = 20;
      } else if (ck != K_HND) {
        type_error(op, opos, idx, other);
      }
    } else {
      type_error(op, opos, idx, other);
    }
    // Stored only after the checks have passed. The node's type and kind follow, so that view and
    // the later kind checks see the converted constant.
    e_->consts[n.cidx] = c;
    Node &m = e_->nodes[idx];
    m.dt = c.dt;
    m.kind = scalar_kind(c.dt);
  }

  static int hexd(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  // Six numbers in strtoul base-0 syntax separated by blanks.
  static bool parse_handle(const char *s, uint32_t n, unsigned char *out) {
    uint64_t v[6];
    uint32_t i = 0;
    for (int k = 0; k < 6; ++k) {
      uint32_t b = i;
      while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (k > 0 && i == b) return false;
      if (i >= n || s[i] < '0' || s[i] > '9') return false;
      unsigned base = 10;
      // A leading 0 means octal, so 010 is 8. The digit 9 in 09 ends the number early, and the
      // missing blank then fails the handle.
      if (s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
      else if (s[i] == '0') base = 8;
      uint32_t d0 = i;
      uint64_t x = 0;
      for (; i < n; ++i) {
        int d = hexd(s[i]);
        if (d < 0 || unsigned(d) >= base) break;
        x = x * base + unsigned(d);
        // Checked after every digit, so x never exceeds 32 bits before the next multiplication and
        // cannot overflow its 64 bits.
        if (x > 0xffffffffull) return false;
      }
      if (i == d0 && base == 16) return false;
      v[k] = x;
    }
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Nothing but blanks may follow the sixth number, and the first two must fit in 16 bits
    // because they are stored that way.
    if (i != n || v[0] > 0xffff || v[1] > 0xffff) return false;
    uint16_t h0 = uint16_t(v[0]), h1 = uint16_t(v[1]);
    std::memcpy(out, &h0, 2);
    std::memcpy(out + 2, &h1, 2);
    for (int k = 0; k < 4; ++k) {
      uint32_t w = uint32_t(v[2 + k]);
      std::memcpy(out + 4 + 4 * k, &w, 4);
    }
    return true;
  }

  bool constant_side(int32_t idx) const { return e_->nodes[idx].constant != 0; }

  // Works in a fixed order: constants are converted, lists are checked for one kind, kinds are
  // compared, and only then are the lookup tables built. Pattern matching leaves early because it
  // converts nothing.
  int32_t compare(Op op, int32_t l, int32_t r, uint32_t p) {
    Node n = op_node(op, K_BOOL, 0, p, l, r);
    if (op == OP_MATCH || op == OP_NMATCH) {
      const Node &L = e_->nodes[l];
      const Node &R = e_->nodes[r];
      bool lok = L.kind == K_STR || (L.kind == K_ARR && L.dt == VN_CHAR_PTR && L.op != OP_LIST) ||
                 (L.op == OP_LIST && L.kind == K_ARR && (L.count == 0 || view(l).ek == K_STR));
      if (!lok || R.kind != K_STR) type_error(op, p + 1, l, r);
      // A constant pattern is compiled once here, and a bad one fails the compilation. Any other
      // string operand is accepted without a compiled pattern in n.rx.
      if (R.op == OP_CONST) {
        const Const &c = e_->consts[R.cidx];
        Regex *rx = nullptr;
        if (int rc = regex_new(e_->mem, e_->str(c.off), &rx)) fail(rc);
        try {
          // Until the push succeeds nothing else owns rx, so it is freed here if the vector cannot
          // grow. Afterwards the destructor of the expression frees it.
          e_->rx.push_back(rx);
        } catch (...) {
          regex_free(e_->mem, rx);
          throw;
        }
        n.rx = int32_t(e_->rx.size() - 1);
      }
      return add(n);
    }
    const bool lc = constant_side(l), rc = constant_side(r);
    // A constant side meets the type of the other side.
    const bool wrap = op == OP_EQ || op == OP_NE || op == OP_IN || op == OP_HAS;
    // With an int32 n, n == "42" turns the string into int32 42. When both sides are constant
    // neither is converted, so 42 == "42" fails the kind check below.
    if (lc && !rc) {
      ElemView t = view(r);
      if (!t.empty) convert_const(l, t.ek, t.edt, wrap, op, p + 1, r);
    } else if (rc && !lc) {
      ElemView t = view(l);
      if (!t.empty) convert_const(r, t.ek, t.edt, wrap, op, p + 1, l);
    }
    // Constant lists that met nothing typed must be uniform.
    check_uniform(l, op, p);
    check_uniform(r, op, p);
    ElemView a = view(l), b = view(r);
    const Node &L = e_->nodes[l];
    const Node &R = e_->nodes[r];
    if (L.kind == K_SD || L.kind == K_SDARR || R.kind == K_SD || R.kind == K_SDARR)
      type_error(op, p + 1, l, r);
    // An empty list has no element kind and so fits either side.
    if (!a.empty && !b.empty && a.ek != b.ek) type_error(op, p + 1, l, r);
    switch (op) {
      case OP_EQ:
      case OP_NE:
        // Equality takes arrays and lists but not ranges. A boolean can be compared only with
        // another boolean, not with a sequence.
        if (a.set || b.set) type_error(op, p + 1, l, r);
        if ((a.ek == K_BOOL || b.ek == K_BOOL) && (a.seq || b.seq)) type_error(op, p + 1, l, r);
        break;
      case OP_LT: case OP_LE: case OP_GT: case OP_GE:
        if (a.seq || b.seq || (a.ek != K_NUM && a.ek != K_STR)) type_error(op, p + 1, l, r);
        break;
      case OP_IN:
        // The left side may be one value or a sequence, but must not contain ranges; those belong
        // on the side that is searched. OP_HAS applies the same rule with the sides swapped.
        if (a.set || a.ek == K_BOOL || b.ek == K_BOOL) type_error(op, p + 1, l, r);
        break;
      default:  // OP_HAS
        if (b.set || a.ek == K_BOOL || b.ek == K_BOOL) type_error(op, p + 1, l, r);
        break;
    }
    // Must come after the conversions, since the table is built from the converted values. Lists
    // with a non-constant element get no table.
    if (R.op == OP_LIST && R.constant) build_lookup(r);
    if (L.op == OP_LIST && L.constant) build_lookup(l);
    // Marks the plain shape of a number or string name on the left and a constant of the same kind
    // on the right. The range test on op relies on the six operators from OP_EQ to OP_GE being
    // consecutive.
    if (op >= OP_EQ && op <= OP_GE && L.op == OP_REF && (L.kind == K_NUM || L.kind == K_STR) &&
        R.op == OP_CONST && R.kind == L.kind)
      n.fast = 1;
    return add(n);
  }

  // Covers constant lists that no typed operand converted: {1, "a"} is refused here because its
  // second element differs in kind from the first. Ranges count as numbers.
  void check_uniform(int32_t idx, Op op, uint32_t p) {
    const Node &n = e_->nodes[idx];
    if (n.op != OP_LIST || n.count == 0) return;
    Kind k0 = K_BOOL;
    bool first = true;
    for (int32_t k = 0; k < n.count; ++k) {
      const Node &x = e_->nodes[e_->kids[n.first + k]];
      Kind xk = x.op == OP_RANGE ? K_NUM : x.kind;
      if (first) k0 = xk, first = false;
      else if (xk != k0) type_error(op, p + 1, idx, -1);
    }
  }

  // Numbers become sorted, disjoint intervals, with a single value as an interval of equal ends;
  // other kinds become constant indexes sorted by their bytes. Both go into arrays shared by all
  // lists, and the lookup entry keeps the start and count.
  void build_lookup(int32_t idx) {
    Node &n = e_->nodes[idx];
    if (n.lookup >= 0 || n.count == 0) return;
    ListLookup lk;
    const Node &f = e_->nodes[e_->kids[n.first]];
    lk.ek = f.op == OP_RANGE ? K_NUM : f.kind;
    if (lk.ek == K_NUM) {
      std::vector<Interval> iv;
      for (int32_t k = 0; k < n.count; ++k) {
        const Node &x = e_->nodes[e_->kids[n.first + k]];
        if (x.op == OP_RANGE)
          iv.push_back({const_num(e_->consts[e_->nodes[x.a].cidx]),
                        const_num(e_->consts[e_->nodes[x.b].cidx])});
        else
          iv.push_back({const_num(e_->consts[x.cidx]), const_num(e_->consts[x.cidx])});
      }
      std::sort(iv.begin(), iv.end(), [](const Interval &a, const Interval &b) { return a.lo < b.lo; });
      std::vector<Interval> merged;
      for (auto &v : iv) {
        // Merges only intervals that overlap or touch: {5, 1..3, 2..8} sorts to 1..3, 2..8, 5..5
        // and ends as 1..8. 1..3 and 4..6 stay apart, because a floating value such as 3.5 lies
        // between them.
        if (!merged.empty() && v.lo <= merged.back().hi) merged.back().hi = std::max(merged.back().hi, v.hi);
        else merged.push_back(v);
      }
      lk.ivals = int32_t(e_->ivals.size());
      lk.nivals = int32_t(merged.size());
      e_->ivals.insert(e_->ivals.end(), merged.begin(), merged.end());
    } else {
      std::vector<int32_t> cs;
      for (int32_t k = 0; k < n.count; ++k) cs.push_back(e_->nodes[e_->kids[n.first + k]].cidx);
      cu_expr *e = e_;
      // Uses bytes_cmp, so a search of this table has to compare in the same order.
      std::sort(cs.begin(), cs.end(), [e](int32_t a, int32_t b) {
        return bytes_cmp(e, e->consts[a], e->consts[b]) < 0;
      });
      lk.strs = int32_t(e_->sorted.size());
      lk.nstrs = int32_t(cs.size());
      e_->sorted.insert(e_->sorted.end(), cs.begin(), cs.end());
    }
    e_->lists.push_back(lk);
    e_->nodes[idx].lookup = int32_t(e_->lists.size() - 1);
  }

  static bool condition(const Node &x) { return x.kind == K_BOOL || x.kind == K_NUM; }

  // An operator node at 0-based position p.
  static Node op_node(Op op, Kind k, int32_t dt, uint32_t p, int32_t a, int32_t b) {
    Node n{};
    n.op = op;
    n.kind = k;
    n.dt = dt;
    n.pos = p + 1;
    n.a = a;
    n.b = b;
    return n;
  }

  int32_t logic(Op op, int32_t l, int32_t r, uint32_t p) {
    if (!condition(e_->nodes[l]) || !condition(e_->nodes[r])) type_error(op, p + 1, l, r);
    return add(op_node(op, K_BOOL, 0, p, l, r));
  }

  // Negation widens integers to int64 and floats to float64. Complement keeps uint64 and otherwise
  // gives int64, and a unary plus leaves the type unchanged.
  int32_t unary(Op op, int32_t x, uint32_t p) {
    const Node &v = e_->nodes[x];
    Node n = op_node(op, K_BOOL, 0, p, x, -1);
    if (op == OP_NOT) {
      if (!condition(v)) type_error(op, p + 1, x, -1);
      n.kind = K_BOOL;
    } else {
      if (v.kind != K_NUM) type_error(op, p + 1, x, -1);
      n.kind = K_NUM;
      if (op == OP_POS) n.dt = v.dt;
      else if (op == OP_NEG) n.dt = is_float_dt(v.dt) ? VN_FLOAT64 : VN_INT64;
      else {
        if (!is_int_dt(v.dt)) type_error(op, p + 1, x, -1);
        n.dt = v.dt == VN_UINT64 ? VN_UINT64 : VN_INT64;
      }
    }
    return add(n);
  }

  int32_t arith(Op op, int32_t l, int32_t r, uint32_t p) {
    const Node &L = e_->nodes[l];
    const Node &R = e_->nodes[r];
    if (L.kind != K_NUM || R.kind != K_NUM) type_error(op, p + 1, l, r);
    // One floating operand makes the whole operation float64, and then only + - * / are allowed.
    const bool fl = is_float_dt(L.dt) || is_float_dt(R.dt);
    if (fl && op != OP_ADD && op != OP_SUB && op != OP_MUL && op != OP_DIV)
      type_error(op, p + 1, l, r);
    // Integer results are always 64 bits wide: int32 + uint32 gives int64, and a uint64 on either
    // side gives uint64.
    const int32_t dt = fl ? VN_FLOAT64 : (L.dt == VN_UINT64 || R.dt == VN_UINT64) ? VN_UINT64 : VN_INT64;
    return add(op_node(op, K_NUM, dt, p, l, r));
  }
};

}  // namespace

}  // namespace vn_expr

using namespace vn_expr;

int cu_comp_expr_1(const char *text, uint32_t flags, cu_expr_resolver_t resolver, void *ctx,
                   cu_expr_t **out, const cu_mem_funcs_t *mem, const cu_expr_param_t *params,
                   uint32_t param_count) {
  // Cleared before the checks, so every failure leaves *out null.
  if (out) *out = nullptr;
  if (!text) return arg_error("cu_comp_expr_1", 1);
  if (bad_mode(flags))
    return arg_error("cu_comp_expr_1", 2);
  if (!out) return arg_error("cu_comp_expr_1", 5);
  if (mem && (!mem->mf_malloc || !mem->mf_free)) return arg_error("cu_comp_expr_1", 6);
  if (param_count > 0 && !params) return arg_error("cu_comp_expr_1", 7);
  size_t n = std::strlen(text);
  // Checked before the length is narrowed to uint32_t for the parser.
  if (n > CU_EXPR_MAX_TEXT) {
    set_error(CU_EXPR_E_LIMIT, 11, int(CU_EXPR_MAX_TEXT), "bytes");
    return CU_EXPR_E_LIMIT;
  }
  Mem m = mem_of(mem);
  void *block = m.alloc(sizeof(cu_expr));
  if (!block) return nomem_error();
  cu_expr *e = new (block) cu_expr(m);
  int rc;
  // run handles only Fail, so running out of memory while a vector or string grows is caught here
  // and becomes an ordinary error code.
  try {
    Parser p(e, text, uint32_t(n), resolver, ctx, params, param_count);
    rc = p.run();
  } catch (std::bad_alloc &) {
    rc = nomem_error();
  }
  if (rc == 0) {
    // Properties, counted once here.
    cu_expr_props_t &pr = e->props;
    pr = cu_expr_props_t{};
    std::unordered_set<int32_t> ids;
    for (const Node &x : e->nodes) {
      switch (x.op) {
        case OP_REF:
          ++pr.ep_refs;
          ids.insert(x.id);
          // The mask has room for ids 0 to 31; larger ones are counted in ep_refs and ep_ids but
          // set no bit. Three uses of id 3 give ep_refs 3, ep_ids 1 and mask 8.
          if (x.id >= 0 && x.id < 32) pr.ep_id_mask |= 1u << x.id;
          break;
        case OP_CONST:
          if (x.is_param) ++pr.ep_params;
          break;
        case OP_FIELD: case OP_INDEX: case OP_RANGE:
          break;
        default:
          // Relies on the operator codes being placed from OP_NOT upwards.
          if (x.op >= OP_NOT) ++pr.ep_operators;
          break;
      }
    }
    // Constants: literals and parameters outside lists, and each list literal once.
    std::vector<char> inside(e->nodes.size(), 0);
    for (size_t i = 0; i < e->nodes.size(); ++i) {
      const Node &x = e->nodes[i];
      if (x.op == OP_LIST)
        for (int32_t k = 0; k < x.count; ++k) {
          int32_t el = e->kids[x.first + k];
          inside[el] = 1;
          // The ends of a range are nodes of their own and must be marked too. Otherwise {1, 2..4}
          // would count as three constants instead of one.
          if (e->nodes[el].op == OP_RANGE) inside[e->nodes[el].a] = inside[e->nodes[el].b] = 1;
        }
    }
    for (size_t i = 0; i < e->nodes.size(); ++i) {
      const Node &x = e->nodes[i];
      if ((x.op == OP_CONST && !inside[i]) || x.op == OP_LIST) ++pr.ep_constants;
    }
    pr.ep_ids = uint32_t(ids.size());
    *out = e;
    return 0;
  }
  // The destructor also frees the patterns compiled before the failure, so it has to run before
  // the block is released.
  e->~cu_expr();
  m.release(block);
  return rc;
}
