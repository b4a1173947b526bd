// The expression library as its callers use it: the broker's select strings (expand, probe)
// and event expressions, the Program manager's match-set shapes and filters, the audit log's
// 7-argument scans, and the relocatable value forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expr_fixture.h"

using namespace expr_test;

namespace {

// Drives the expression library with the resolvers, flags and value layouts of its different
// callers. A resolver turns names into types and ids while cu_comp_expr_1 compiles; the result is
// then expanded, probed, compared or executed against values built by hand. The ids link the
// steps: they select the value slot, the name to write back or the reference to probe. This holder
// frees the expression at scope exit, also when a failed assertion leaves the test early.
struct Compiled {
  cu_expr_t *e = nullptr;
  ~Compiled() { cu_free_expr_1(e); }
};

// Gives the text of the thread's current error, or an empty string when there is none. It has to
// run before another library call records a different error. The record and its message are
// separate blocks, and both are released here.
std::string err_text() {
  cu_error_t *err = nullptr;
  std::string r;
  if (cu_get_error_1(&err) == 0 && err) {
    char *m = nullptr;
    if (cu_get_errmsg_1(err, &m) == 0 && m) r = m, cu_rel_errmsg_1(m);
    cu_rel_error_1(err);
  }
  return r;
}

// ---- schema B: the broker's select strings ----

constexpr int32_t kNodeNameList = 0x7fffffff, kActivePeerDomain = 0x7ffffffe;

// The table is static because b_ctx hands out its address as the resolver context. The two pseudo
// attributes have ids at the top of the int32 range, well away from the small ids of the real
// ones.
const std::vector<SchemaEntry> &schema_b() {
  static const std::vector<SchemaEntry> s = {
      {"Name", VN_CHAR_PTR, 0},       {"Variety", VN_UINT32, 2},
      {"NodeList", VN_UINT32_ARRAY, 3}, {"NodeIDs", VN_UINT64_ARRAY, 4},
      {"NodeNumber", VN_UINT32, 5},   {"NodeNameList", VN_CHAR_PTR_ARRAY, kNodeNameList},
      {"ActivePeerDomain", VN_CHAR_PTR, kActivePeerDomain}};
  return s;
}
void *b_ctx() { return const_cast<std::vector<SchemaEntry> *>(&schema_b()); }

// Supplies the name to write for an id. The pseudo ids are tested before the table, since the
// table would give back the names as they were typed. Null means an unknown id, which makes the
// expansion fail.
const char *b_name(void *, int32_t id, int32_t, int32_t) {
  if (id == kNodeNameList) return "NodeIDs";
  if (id == kActivePeerDomain) return "__ActivePeerDomain";
  for (const auto &e : schema_b())
    if (e.id == id) return e.name;
  return nullptr;
}

// n1 -> its node id, group g1 -> {1, 2}; nothing known -> {all ones}.
int b_xlate(void *, int32_t, int32_t count, int32_t type, const vn_value_t *value, int32_t *new_type,
            vn_value_t *new_value) {
  std::vector<const char *> in;
  // A negative count marks a single string held directly in the value; otherwise the value points
  // to an array of count strings.
  if (count < 0) {
    EXPECT_EQ(type, VN_CHAR_PTR);
    in.push_back(value->ptr_char);
  } else {
    EXPECT_EQ(type, VN_CHAR_PTR_ARRAY);
    EXPECT_EQ(value->ptr_array->element_count, uint32_t(count));
    for (int32_t k = 0; k < count; ++k) in.push_back(value->ptr_array->elements[k].ptr_char);
  }
  std::vector<uint64_t> ids;
  for (const char *s : in) {
    if (std::strcmp(s, "n1") == 0) ids.push_back(0x0123456789abcdefull);
    if (std::strcmp(s, "g1") == 0) ids.push_back(1), ids.push_back(2);
  }
  // Names that are not known add nothing. Only when none is known does the all-ones id go in, so
  // the rewritten list is not empty.
  if (ids.empty()) ids.push_back(~0ull);
  // The block is 8 bytes of count and reserved field plus 8 per id, so group g1 with two ids takes
  // 24. It comes back through b_free.
  auto *a = static_cast<vn_array_t *>(std::malloc(8 + 8 * ids.size()));
  a->element_count = uint32_t(ids.size());
  a->reserved = 0;
  for (size_t k = 0; k < ids.size(); ++k) a->elements[k].val_uint64 = ids[k];
  *new_type = VN_UINT64_ARRAY;
  new_value->ptr_array = a;
  return 0;
}
int freed = 0;
// Counts the releases, so that a test can tell a leaked or doubly freed translation from a correct
// one.
void b_free(void *, int32_t, vn_value_t *v) {
  ++freed;
  std::free(v->ptr_array);
}

// Compiles the text and writes it back with marked names replaced. xlate_count says how many
// leading marks also have their constants translated: with 1, NodeNameList values go through
// b_xlate, while ActivePeerDomain would only be renamed.
std::string expand_b(const char *text, uint32_t xlate_count) {
  Compiled x;
  EXPECT_EQ(cu_comp_expr_1(text, 1, resolve_table, b_ctx(), &x.e), 0) << text << err_text();
  if (!x.e) return "";
  const int32_t marks[2] = {kNodeNameList, kActivePeerDomain};
  char *out = nullptr;
  int rc = cu_expand_expr_1(x.e, 1, &out, marks, xlate_count, nullptr, b_name, b_xlate, b_free);
  EXPECT_EQ(rc, 0) << err_text();
  std::string r = out ? out : "";
  std::free(out);
  return r;
}

TEST(ExprExpand, BrokerRewritesPseudoAttributes) {
  // The expected texts also fix the canonical form: double quotes, single spaces around binary
  // operators, and parentheses kept where they were written. Translation flattens its results, so
  // {"n1","g1"} becomes three ids, one from n1 and two from g1. A pattern after =~ stays as it is.
  const struct { const char *in; uint32_t n; const char *out; } rows[] = {
      {"NodeNameList |< {\"n1\"} && Name == 'x'", 1,
       "NodeIDs |< {0x0123456789abcdef} && Name == \"x\""},
      {"NodeNameList|<{\"nobody\"}", 1, "NodeIDs |< {0xffffffffffffffff}"},
      {"NodeNameList == \"g1\"", 1, "NodeIDs == {0x0000000000000001,0x0000000000000002}"},
      {"ActivePeerDomain == 'dom1' || Variety |< {1..3,5}", 0,
       "__ActivePeerDomain == \"dom1\" || Variety |< {1..3,5}"},
      {"!(NodeNameList |< {\"n1\"}) && (Name == \"a\" || Name == \"b\")", 1,
       "!(NodeIDs |< {0x0123456789abcdef}) && (Name == \"a\" || Name == \"b\")"},
      {"NodeNameList =~ \"n\"", 1, "NodeIDs =~ \"n\""},
      {"{\"n1\",\"g1\"} |< NodeNameList", 1,
       "{0x0123456789abcdef,0x0000000000000001,0x0000000000000002} |< NodeIDs"},
      {"-(1) == -1 && ! ~Variety && (1 + 2) * 3 == 9 - (4 - 4) && 1 - (2 - 3) == 2", 0,
       "-(1) == -1 && ! ~Variety && (1 + 2) * 3 == 9 - (4 - 4) && 1 - (2 - 3) == 2"},
      {"(Variety == 1) == (Name == 'x') || !(Variety < 2)", 0,
       "(Variety == 1) == (Name == \"x\") || !(Variety < 2)"},
  };
  for (const auto &r : rows) {
    freed = 0;
    EXPECT_EQ(expand_b(r.in, r.n), r.out) << r.in;
    // One translation, and so one release, is expected where ids appear in the output and n is not
    // 0. The =~ row has n of 1 but no ids, so it expects 0.
    EXPECT_EQ(freed, std::strstr(r.out, "0x") && r.n ? 1 : 0) << r.in;
  }
}

TEST(ExprSelect, BrokerNamesTakeNoModifier) {
  Compiled x;
  EXPECT_EQ(cu_comp_expr_1("Name@P == 'x'", 1, resolve_table, b_ctx(), &x.e), CU_EXPR_E_NAME);
  // The message has to quote the name together with its modifier, and positions count from 1.
  EXPECT_NE(err_text().find("Name@P at position 1"), std::string::npos);
}

TEST(ExprExpand, CallbackFailuresAreErrorsNotCrashes) {
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("NodeNameList |< {'n1'} && Name == 'a'", 1, resolve_table, b_ctx(), &x.e), 0);
  const int32_t marks[1] = {kNodeNameList};
  // Starts as a non-null junk pointer, so the null check after the call proves that a failed
  // expansion clears it.
  char *out = reinterpret_cast<char *>(1);
  auto no_name = [](void *, int32_t, int32_t, int32_t) -> const char * { return nullptr; };
  EXPECT_EQ(cu_expand_expr_1(x.e, 1, &out, marks, 1, nullptr, no_name, b_xlate, b_free),
            CU_EXPR_E_CALLBACK);
  EXPECT_EQ(out, nullptr);
  // A nonzero return is a refusal. No array is handed over here, so there is nothing for b_free to
  // release.
  auto refuse = [](void *, int32_t, int32_t, int32_t, const vn_value_t *, int32_t *, vn_value_t *) {
    return 3;
  };
  EXPECT_EQ(cu_expand_expr_1(x.e, 1, &out, marks, 1, nullptr, b_name, refuse, b_free),
            CU_EXPR_E_CALLBACK);
  EXPECT_EQ(out, nullptr);
  // A mark count of 1 without a mark array is a bad argument, not a callback failure.
  EXPECT_EQ(cu_expand_expr_1(x.e, 1, &out, nullptr, 1, nullptr, b_name, b_xlate, b_free),
            CU_EXPR_E_ARG);
}

// ---- probe ----

struct Probe {
  // Stays true when the library gives no hint for the id. Otherwise polarity 0 means the id must
  // match one of the values, and 1 means it must match none of them.
  bool null = true;
  int32_t polarity = -1, type = -1;
  uint32_t count = 0;
  std::vector<std::string> strs;
  std::vector<uint64_t> words;
};

// Compiles the text, asks what it demands of one id and copies the answer into plain vectors, so
// the result block can be freed before returning.
Probe probe(const char *text, int32_t id, cu_expr_resolver_t res = resolve_table, void *ctx = b_ctx(),
            uint32_t flags = 1) {
  Probe p;
  Compiled x;
  EXPECT_EQ(cu_comp_expr_1(text, flags, res, ctx, &x.e), 0) << text << err_text();
  if (!x.e) return p;
  cu_expr_probe_t *r = nullptr;
  EXPECT_EQ(cu_probe_expr_1(x.e, flags, id, &r), 0);
  if (!r) return p;
  p.null = false;
  p.polarity = r->ep_polarity;
  p.type = r->ep_data_type;
  p.count = r->ep_value_count;
  // The values begin 16 bytes into the block, and string offsets count from this point, not from
  // the start of the block.
  const unsigned char *area = reinterpret_cast<const unsigned char *>(r) + 16;
  for (uint32_t k = 0; k < p.count; ++k) {
    if (p.type == VN_CHAR_PTR_ARRAY) {
      uint32_t off;
      std::memcpy(&off, area + 4 * k, 4);
      p.strs.push_back(reinterpret_cast<const char *>(area + off));
    } else {
      // Numbers are 8-byte words even when the type is VN_UINT32_ARRAY. They come as pairs of
      // closed range ends and the count covers both ends, so {5,6} has a count of 4.
      uint64_t w;
      std::memcpy(&w, area + 8 * k, 8);
      p.words.push_back(w);
    }
  }
  std::free(r);
  return p;
}

TEST(ExprProbe, RoutingHintsForTheBroker) {
  using S = std::vector<std::string>;
  using W = std::vector<uint64_t>;
  Probe p = probe("NodeNameList |< {\"n1\",\"n2\"}", kNodeNameList);
  EXPECT_FALSE(p.null);
  EXPECT_EQ(p.polarity, 0);
  EXPECT_EQ(p.type, VN_CHAR_PTR_ARRAY);
  EXPECT_EQ(p.strs, (S{"n1", "n2"}));
  // Negating the list test and writing != both turn the hint into an exclusion with the same
  // values.
  for (const char *t : {"!(NodeNameList |< {\"n1\"})", "NodeNameList != {\"n1\"}"}) {
    p = probe(t, kNodeNameList);
    EXPECT_EQ(p.polarity, 1) << t;
    EXPECT_EQ(p.strs, (S{"n1"})) << t;
  }
  p = probe("Name == \"x\" && NodeNameList |< {\"n1\"}", kNodeNameList);
  EXPECT_EQ(p.polarity, 0);
  EXPECT_EQ(p.strs, (S{"n1"}));
  // The other side of || can be true for any node, so nothing can be said about NodeNameList.
  // Under && the hint above survives, because both sides must hold.
  EXPECT_TRUE(probe("Name == \"x\" || NodeNameList |< {\"n1\"}", kNodeNameList).null);
  // Two demands joined by && intersect: {a,b} and {b,c} leave b.
  p = probe("NodeNameList |< {\"a\",\"b\"} && NodeNameList |< {\"b\",\"c\"}", kNodeNameList);
  EXPECT_EQ(p.strs, (S{"b"}));
  // Negation turns the && into an || of two negated tests, and the Name side again leaves the node
  // open.
  EXPECT_TRUE(probe("!(Name == \"x\" && NodeNameList |< {\"n1\"})", kNodeNameList).null);
  p = probe("NodeIDs |< {5,6}", 4);
  EXPECT_EQ(p.type, VN_UINT64_ARRAY);
  EXPECT_EQ(p.words, (W{5, 5, 6, 6}));
  // A negative constant wraps to the unsigned 64-bit id with the same bits: 2^64 -
  // 81985529216486896 is 0xfedcba9876543210.
  p = probe("NodeIDs|<{-81985529216486896}", 4);
  EXPECT_EQ(p.words, (W{0xfedcba9876543210ull, 0xfedcba9876543210ull}));
  p = probe("NodeList |< {1..3,7}", 3);
  EXPECT_EQ(p.type, VN_UINT32_ARRAY);
  EXPECT_EQ(p.words, (W{1, 3, 7, 7}));
  // An open comparison is closed with the limits of the declared type, so "> 0" on a uint32
  // becomes 1 to 4294967295.
  p = probe("NodeNumber > 0", 5);
  EXPECT_EQ(p.type, VN_UINT32_ARRAY);
  EXPECT_EQ(p.words, (W{1, 4294967295u}));
  p = probe("ActivePeerDomain == 'dom1'", kActivePeerDomain);
  EXPECT_EQ(p.type, VN_CHAR_PTR_ARRAY);
  EXPECT_EQ(p.strs, (S{"dom1"}));
  EXPECT_TRUE(probe("Name =~ \"^n\"", kNodeNameList).null);
  EXPECT_TRUE(probe("Variety == 1", kNodeNameList).null);
  // The set algebra: IN minus OUT, OUT of a union, an empty IN, a flipped comparison.
  p = probe("NodeList |< {1..10} && !(NodeList |< {4..5})", 3);
  EXPECT_EQ(p.words, (W{1, 3, 6, 10}));
  // Excluding 1 and excluding 3 merge into one exclusion of both values.
  p = probe("!(NodeList |< {1}) && !(NodeList |< {3})", 3);
  EXPECT_EQ(p.polarity, 1);
  EXPECT_EQ(p.words, (W{1, 1, 3, 3}));
  // Contradicting demands give a result with no values, meaning that no node can match. That
  // differs from a null result, which means the expression gives no hint.
  p = probe("NodeList |< {1} && NodeList |< {2}", 3);
  EXPECT_FALSE(p.null);
  EXPECT_EQ(p.polarity, 0);
  EXPECT_EQ(p.count, 0u);
  // With its operands swapped the first test means NodeNumber < 5, so at most 4. The bound 2.5
  // rounds up to 3, which leaves the range 3 to 4.
  p = probe("5 > NodeNumber && NodeNumber >= 2.5", 5);
  EXPECT_EQ(p.words, (W{3, 4}));
  // Everything but 1, or 1 itself, covers all values, so no restriction remains to report.
  EXPECT_TRUE(probe("!(NodeList |< {1}) || NodeList |< {1}", 3).null);
}

TEST(ExprProbe, LargeListsStayFast) {
  // Two select strings' worth of names and numbers: the set algebra is not quadratic.
  std::string names, nums;
  // Only even numbers are used, 0 to 39998, so neighbours cannot merge and 20000 separate ranges
  // remain. Each list text ends in a comma, which the language accepts before a closing brace.
  for (int k = 0; k < 20000; ++k) {
    names += "'n" + std::to_string(k) + "',";
    nums += std::to_string(2 * k) + ",";
  }
  // Excludes the same names plus one, so nothing is left. No time is measured: comparing each name
  // with each other would take about 400 million steps and show as a slow run.
  std::string t = "NodeNameList |< {" + names + "} && !(NodeNameList |< {" + names + "'x'})";
  Probe p = probe(t.c_str(), kNodeNameList);
  EXPECT_FALSE(p.null);
  EXPECT_EQ(p.count, 0u);
  t = "NodeList |< {" + nums + "} && !(NodeList |< {" + nums + "1})";
  p = probe(t.c_str(), 3);
  EXPECT_EQ(p.count, 0u);
  t = "NodeList |< {" + nums + "} || NodeNameList |< {" + names + "}";
  p = probe(t.c_str(), 3);
  EXPECT_TRUE(p.null);
  t = "NodeNameList |< {" + names + "} || NodeNameList |< {" + names + "}";
  p = probe(t.c_str(), kNodeNameList);
  // The union of two equal lists holds each name once, hence 20000 and not 40000.
  EXPECT_EQ(p.count, 20000u);
}

// ---- the Program manager ----

struct Mask {
  // Bit n is set once the name with id n has been resolved. The bits are not cleared, so each
  // compilation needs a fresh Mask.
  uint32_t bits = 0;
};
// validate2: the match-set names, each at most once, never indexed.
int validate2(void *ctx, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) {
  static const SchemaEntry names[] = {{"ProgramName", VN_CHAR_PTR, 4},
                                      {"Filter", VN_CHAR_PTR, 5},
                                      {"Variety", VN_UINT32, 2},
                                      {"NodeIDs", VN_UINT64_ARRAY, 3}};
  auto *m = static_cast<Mask *>(ctx);
  if (parent != -1) return -1;
  for (const auto &n : names)
    if (std::strcmp(n.name, name) == 0) {
      // A name seen before is refused, which ends the compilation with CU_EXPR_E_NAME.
      if (m->bits & (1u << n.id)) return -1;
      m->bits |= 1u << n.id;
      *ans = {n.type, n.id};
      return 0;
    }
  return -1;
}

// Each mask is the sum of the bits of the names in its text: ProgramName 0x10, Filter 0x20,
// NodeIDs 0x8 and Variety 0x4. The third row is therefore 0x18. The constants only hold a place,
// but the parentheses count, since they decide how the && operators group.
const struct { uint32_t mask; const char *text; } kPatterns[] = {
    {0x10, "ProgramName == \" \""},
    {0x30, "ProgramName == \" \" && Filter == \" \""},
    {0x18, "(NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x38, "(NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x14, "(Variety |< {1}) && (ProgramName == \" \")"},
    {0x34, "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x1c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x3c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
};

// Returns 1 when the selection has the shape of the pattern with this mask, 0 when it differs, and
// -1 when one side did not compile or no pattern has the mask.
int same_as_pattern(const char *sel, uint32_t mask, uint32_t flags = 0) {
  Mask ms, mp;
  Compiled s, p;
  EXPECT_EQ(cu_comp_expr_1(sel, 8, validate2, &ms, &s.e), 0) << sel << err_text();
  for (const auto &pat : kPatterns)
    if (pat.mask == mask) {
      EXPECT_EQ(cu_comp_expr_1(pat.text, 8, validate2, &mp, &p.e), 0);
    }
  if (!s.e || !p.e) return -1;
  int same = -1;
  EXPECT_EQ(cu_same_expr_1(s.e, p.e, flags, &same), 0);
  return same;
}

TEST(ExprProgram, MatchSetShapes) {
  for (const auto &pat : kPatterns) {
    Mask m;
    Compiled x;
    EXPECT_EQ(cu_comp_expr_1(pat.text, 8, validate2, &m, &x.e), 0) << pat.text << err_text();
    EXPECT_EQ(m.bits, pat.mask) << pat.text;
  }
  // With flags 0 only the shape is compared, so 'sshd' matches the blank in the pattern.
  EXPECT_EQ(same_as_pattern("(NodeIDs |< {0x0000000000000001}) && (ProgramName == \"sshd\")", 0x18), 1);
  EXPECT_EQ(same_as_pattern("(NodeIDs |< {0x1}) && (ProgramName == 'sshd' && Filter == 'x')", 0x38), 1);
  // Without the inner parentheses && groups from the left, giving (NodeIDs && ProgramName) &&
  // Filter, while the pattern has NodeIDs && (ProgramName && Filter).
  EXPECT_EQ(same_as_pattern("(NodeIDs |< {0x1}) && ProgramName == 'sshd' && Filter == 'x'", 0x38), 0);
  EXPECT_EQ(same_as_pattern("ProgramName != \"sshd\"", 0x10), 0);
  // Swapped operands count as another shape, although the meaning is the same.
  EXPECT_EQ(same_as_pattern("\"sshd\" == ProgramName", 0x10), 0);
  // A bare number is not the same shape as a list of one number.
  EXPECT_EQ(same_as_pattern("NodeIDs |< 0x1 && ProgramName == \"x\"", 0x18), 0);
  EXPECT_EQ(same_as_pattern("(Variety |< {1..3,5}) && (ProgramName == \"x\")", 0x14), 1);
  // A repeated name is refused by the resolver.
  Mask m;
  Compiled x;
  EXPECT_EQ(cu_comp_expr_1("ProgramName == 'a' || ProgramName == 'b'", 8, validate2, &m, &x.e),
            CU_EXPR_E_NAME);
}

TEST(ExprProgram, SameExactComparesConstants) {
  Mask a, b, c;
  Compiled x, y, z;
  ASSERT_EQ(cu_comp_expr_1("ProgramName == \"a\"", 8, validate2, &a, &x.e), 0);
  ASSERT_EQ(cu_comp_expr_1("ProgramName == 'a'", 8, validate2, &b, &y.e), 0);
  ASSERT_EQ(cu_comp_expr_1("ProgramName == \"b\"", 8, validate2, &c, &z.e), 0);
  int same = -1;
  // The two texts differ only in their quote characters, which are not part of the constant.
  ASSERT_EQ(cu_same_expr_1(x.e, y.e, CU_EXPR_SAME_EXACT, &same), 0);
  EXPECT_EQ(same, 1);
  ASSERT_EQ(cu_same_expr_1(x.e, z.e, CU_EXPR_SAME_EXACT, &same), 0);
  EXPECT_EQ(same, 0);
  ASSERT_EQ(cu_same_expr_1(x.e, z.e, 0, &same), 0);
  EXPECT_EQ(same, 1);
  // A flag bit that the comparison does not know is refused, not ignored.
  EXPECT_EQ(cu_same_expr_1(x.e, z.e, 0x40, &same), CU_EXPR_E_ARG);
}

TEST(ExprProgram, ProbeReadsTheProgramNameAndFilter) {
  Mask m1, m2, m3;
  // One layer of escapes belongs to C++ and the next to the expression language. The probe returns
  // the decoded text, ruser == "root", which is an expression in its own right.
  Probe p = probe("ProgramName == \"sshd\" && Filter == \"ruser == \\\"root\\\"\"", 5, validate2, &m1, 8);
  EXPECT_EQ(p.polarity, 0);
  EXPECT_EQ(p.type, VN_CHAR_PTR_ARRAY);
  EXPECT_EQ(p.strs, (std::vector<std::string>{"ruser == \"root\""}));
  p = probe("ProgramName == \"sshd\" && Filter == \"ruser == \\\"root\\\"\"", 4, validate2, &m2, 8);
  EXPECT_EQ(p.strs, (std::vector<std::string>{"sshd"}));
  // An empty string is a value like any other: the hint holds one string of length 0.
  p = probe("ProgramName == \"\"", 4, validate2, &m3, 8);
  EXPECT_EQ(p.strs, (std::vector<std::string>{""}));
}

// validate: the filter's fields.
int validate_filter(void *, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) {
  // The ids are the slot numbers that FilterOverProcessValues fills. No state is kept, so the
  // context may be null and a name may occur more than once.
  static const SchemaEntry names[] = {{"ruser", VN_CHAR_PTR, 0},
                                      {"user", VN_CHAR_PTR, 1},
                                      {"args", VN_CHAR_PTR_ARRAY, 2},
                                      {"exec", VN_INT32, 3}};
  if (parent != -1) return -1;
  for (const auto &n : names)
    if (std::strcmp(n.name, name) == 0) return *ans = {n.type, n.id}, 0;
  return -1;
}

TEST(ExprProgram, FilterOverProcessValues) {
  Slots s(4);
  s.str(0, "root");
  s.str(1, "bin");
  s[2].ptr_array = s.str_array({"sshd", "-D"});
  s.i32(3, 1);
  for (const char *t : {"ruser == \"root\" && exec == 1", "args >| {\"-D\"}", "user =~ \"^b\""}) {
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(t, 8, validate_filter, nullptr, &x.e), 0) << t;
    int r = 0;
    EXPECT_EQ(cu_exec_expr_1(x.e, 8, s.data(), 4, &r), 0) << t;
    EXPECT_EQ(r, 1) << t;
  }
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("args >| {\"-D\"}", 8, validate_filter, nullptr, &x.e), 0);
  s[2].ptr_array = nullptr;  // the arguments could not be read
  int r = 1;
  // A null array is a missing value and not an empty list, so the test fails with an error. The
  // result goes from 1 to 0, so a caller that looks only at it sees no match.
  EXPECT_EQ(cu_exec_expr_1(x.e, 8, s.data(), 4, &r), CU_EXPR_E_NOVALUE);
  EXPECT_EQ(r, 0);
  Compiled y;
  EXPECT_EQ(cu_comp_expr_1("foo == 1", 8, validate_filter, nullptr, &y.e), CU_EXPR_E_NAME);
  EXPECT_NE(err_text().find("position 1"), std::string::npos);
}

// ---- the audit log's 7-argument scans ----

int audit_fields(void *, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) {
  static const SchemaEntry names[] = {{"Time", VN_INT64, 0},          {"Subsystem", VN_CHAR_PTR, 1},
                                      {"SequenceNumber", VN_INT64, 2}, {"Category", VN_UINT32, 3},
                                      {"TemplateId", VN_UINT32, 4},    {"Cmd", VN_CHAR_PTR, 5}};
  if (parent != -1) return -1;
  for (const auto &n : names)
    if (std::strcmp(n.name, name) == 0) return *ans = {n.type, n.id}, 0;
  return -1;
}

TEST(ExprAudit, SlotMapWithBaseOffsets) {
  std::vector<unsigned char> rec(256, 0);
  auto put = [&](size_t off, const void *p, size_t n) { std::memcpy(rec.data() + off, p, n); };
  // The slots start at byte 20, so a 64-bit value need not lie on an 8-byte boundary. A slot is 8
  // bytes wide, which puts Cmd, id 5, at byte 20 + 40.
  const size_t slots = 20;
  int64_t time = 1700000000000000, seq = 7;
  uint32_t cat = 0, tmpl = 2, cmd_off = 200;
  put(slots + 0, &time, 8);
  put(slots + 16, &seq, 8);
  put(slots + 24, &cat, 4);
  put(slots + 32, &tmpl, 4);
  // The cell holds the string's offset from the start of the record, the base pointer of the call,
  // and not from the slots.
  put(slots + 40, &cmd_off, 4);
  put(200, "ls", 3);
  static const char subsystem[] = "PrivRM";
  // Indexed by field id: the first member is the slot to read, and -1 takes the constant beside it
  // instead. Slot 1 of the record is left unused this way, since Subsystem is the same for the
  // whole scan.
  const cu_expr_slot_map_t map[6] = {{0, nullptr}, {-1, subsystem}, {2, nullptr},
                                     {3, nullptr}, {4, nullptr},    {5, nullptr}};
  const struct { const char *t; int want; } rows[] = {
      {"Subsystem == 'PrivRM' && TemplateId == 2", 1},
      {"Category != 0", 0},
      {"SequenceNumber >= 7 && SequenceNumber <= 7", 1},
      {"Cmd == \"ls\"", 1},
      {"Time > 0x00060a24181e3fff", 1},
  };
  for (const auto &row : rows) {
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(row.t, 0, audit_fields, nullptr, &x.e), 0) << row.t;
    int r = -1;
    // Flags 48 go with the form that takes a base and a map. The last row passes by exactly one,
    // as 0x00060a24181e3fff is 1699999999999999.
    EXPECT_EQ(cu_exec_expr_1(x.e, 48, rec.data() + slots, 256, &r, rec.data(), map), 0) << row.t;
    EXPECT_EQ(r, row.want) << row.t;
  }
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("Cmd == 'ls'", 0, audit_fields, nullptr, &x.e), 0);
  int r;
  // A slot past the count, an offset of 0, a null constant: missing values.
  EXPECT_EQ(cu_exec_expr_1(x.e, 48, rec.data() + slots, 5, &r, rec.data(), map), CU_EXPR_E_NOVALUE);
  uint32_t zero = 0;
  std::vector<unsigned char> rec0 = rec;
  // Offset 0 would point at the record's own first bytes, so it is free to mean that there is no
  // string.
  std::memcpy(rec0.data() + slots + 40, &zero, 4);
  EXPECT_EQ(cu_exec_expr_1(x.e, 48, rec0.data() + slots, 256, &r, rec0.data(), map), CU_EXPR_E_NOVALUE);
  Compiled y;
  ASSERT_EQ(cu_comp_expr_1("Subsystem == 'x'", 0, audit_fields, nullptr, &y.e), 0);
  const cu_expr_slot_map_t nomap[6] = {{0, nullptr}, {-1, nullptr}};
  EXPECT_EQ(cu_exec_expr_1(y.e, 48, rec.data() + slots, 256, &r, rec.data(), nomap), CU_EXPR_E_NOVALUE);
  // The form's flags are checked.
  EXPECT_EQ(cu_exec_expr_1(x.e, 16, rec.data() + slots, 256, &r, rec.data(), map), CU_EXPR_E_ARG);
  EXPECT_EQ(cu_exec_expr_1(x.e, 48, rec.data() + slots, 256, &r, nullptr, map), CU_EXPR_E_ARG);
  EXPECT_EQ(cu_exec_expr_1(x.e, 0x60, rec.data() + slots, 256, &r, rec.data(), map), CU_EXPR_E_ARG);
}

// ---- the broker's event expressions (schema E) ----

int schema_e(void *, const char *name, uint32_t, int32_t, cu_expr_name_t *ans) {
  // The modifier is part of the name the resolver gets. X@PR and X@RP share id 3, so the order of
  // the letters does not matter.
  static const struct { const char *n; int v; } table[] = {
      {"X", 0}, {"X@P", 1}, {"X@R", 2}, {"X@PR", 3}, {"X@RP", 3}};
  for (const auto &t : table)
    if (std::strcmp(t.n, name) == 0) return *ans = {VN_INT32, t.v}, 0;
  // The codes tell different reasons for refusal apart, yet the compilation reports each of them
  // as CU_EXPR_E_NAME.
  if (std::strcmp(name, "X@") == 0) return 2;
  if (std::strcmp(name, "X@PP") == 0) return 3;
  if (std::strcmp(name, "X@PRP") == 0) return 4;
  if (std::strcmp(name, "Y") == 0) return 5;
  return 1;
}

TEST(ExprEvents, ModifiersReadTheirSlots) {
  Slots s(4);
  s.i32(0, 95), s.i32(1, 80), s.i32(2, 1000), s.i32(3, 900);
  // X is 95 and X@P is 80, so X@P - 80 is 0 and the division fails. In the last row 95 * (2^31 -
  // 1)^2 is about 4.4e20, beyond the int64 limit of about 9.2e18. Both failures leave the result
  // at 0.
  const struct { const char *t; int rc, want; } rows[] = {
      {"X > 90", 0, 1},
      {"X@P > 90", 0, 0},
      {"X > 90 && X@P <= 90", 0, 1},
      {"X@R - X@PR == 100", 0, 1},
      {"X@RP == 900", 0, 1},
      {"X / (X@P - 80) > 1", CU_EXPR_E_DIVZERO, 0},
      {"X * 2147483647 * 2147483647 * 4 > 0", CU_EXPR_E_ARITH, 0},
  };
  for (const auto &row : rows) {
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(row.t, 3, schema_e, nullptr, &x.e), 0) << row.t;
    int r = -1;
    EXPECT_EQ(cu_exec_expr_1(x.e, 1, s.data(), 4, &r), row.rc) << row.t;
    EXPECT_EQ(r, row.want) << row.t;
  }
  for (const char *t : {"X@PP > 1", "X@ > 1", "Y > 1", "X@Q > 1", "X@PRP > 1"}) {
    Compiled x;
    EXPECT_EQ(cu_comp_expr_1(t, 3, schema_e, nullptr, &x.e), CU_EXPR_E_NAME) << t;
  }
}

TEST(ExprEvents, PropertiesTellABareName) {
  // A bare name shows as one reference and no operators, with or without parentheses or a
  // modifier. The minus of -1 belongs to the constant and is not counted as an operator, and a
  // whole list counts as one constant.
  const struct { const char *t; uint32_t refs, ops, consts; } rows[] = {
      {"X", 1, 0, 0},      {"X@P", 1, 0, 0},   {"(X)", 1, 0, 0},
      {"X == 1", 1, 1, 1}, {"!X", 1, 1, 0},    {"X > 1 && X@P <= 1", 2, 3, 2},
      {"-1 < X", 1, 1, 1}, {"X |< {1..3,5}", 1, 1, 1},
  };
  for (const auto &row : rows) {
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(row.t, 3, schema_e, nullptr, &x.e), 0) << row.t;
    cu_expr_props_t p{};
    ASSERT_EQ(cu_get_expr_props_1(x.e, &p), 0);
    EXPECT_EQ(p.ep_refs, row.refs) << row.t;
    EXPECT_EQ(p.ep_operators, row.ops) << row.t;
    EXPECT_EQ(p.ep_constants, row.consts) << row.t;
  }
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("X > 1 && X@P <= 1 || X@PR == X", 3, schema_e, nullptr, &x.e), 0);
  cu_expr_props_t p{};
  ASSERT_EQ(cu_get_expr_props_1(x.e, &p), 0);
  // X occurs twice but counts once, so the ids are 0, 1 and 3, and the mask is 1 + 2 + 8 = 0xb.
  EXPECT_EQ(p.ep_ids, 3u);
  EXPECT_EQ(p.ep_id_mask, 0xbu);
  EXPECT_EQ(cu_get_expr_props_1(nullptr, &p), CU_EXPR_E_ARG);
}

// ---- relocatable values (the broker's protocol form) ----

TEST(ExprRelocatable, OffsetsInsideArraysAndStructuredData) {
  // String array {"a", "bc"}: cells hold offsets from the start of the array block.
  std::vector<unsigned char> arr(64, 0);
  // The count takes the first 8 bytes and the two cells 8 bytes each, so the text starts at 8 + 16
  // = 24. "a" and its terminator take two bytes, which puts "bc" at 26.
  uint32_t cnt = 2, o1 = 24, o2 = 26;
  std::memcpy(arr.data(), &cnt, 4);
  std::memcpy(arr.data() + 8, &o1, 4);
  std::memcpy(arr.data() + 16, &o2, 4);
  std::memcpy(arr.data() + 24, "a\0bc", 5);
  // Structured data {uint32 7, string "hi"} with the string at an offset in the sd block.
  std::vector<unsigned char> sd(64, 0);
  // After the 8-byte head each field takes 16 bytes, its type first and its value 8 bytes later.
  // Two fields end at byte 40, where the string begins.
  uint32_t two = 2, t_u32 = VN_UINT32, t_str = VN_CHAR_PTR, seven = 7, soff = 40;
  std::memcpy(sd.data(), &two, 4);
  std::memcpy(sd.data() + 8, &t_u32, 4);
  std::memcpy(sd.data() + 16, &seven, 4);
  std::memcpy(sd.data() + 24, &t_str, 4);
  std::memcpy(sd.data() + 32, &soff, 4);
  std::memcpy(sd.data() + 40, "hi", 3);
  Slots s(2);
  s[0].ptr_void = arr.data();
  s[1].ptr_void = sd.data();
  // Names at the top level get slot numbers as ids. With parent 1, the id of D, the same resolver
  // answers for fields, whose ids are their positions inside the structured data.
  auto res = [](void *, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) -> int {
    if (parent == 1) return std::strcmp(name, "N") == 0 ? (*ans = {VN_UINT32, 0}, 0)
                         : std::strcmp(name, "S") == 0 ? (*ans = {VN_CHAR_PTR, 1}, 0) : 3;
    if (std::strcmp(name, "L") == 0) return *ans = {VN_CHAR_PTR_ARRAY, 0}, 0;
    if (std::strcmp(name, "D") == 0) return *ans = {VN_SD_PTR, 1}, 0;
    return 1;
  };
  for (const char *t : {"L == {'a','bc'}", "D.N == 7 && D.S == 'hi'", "L[1] =~ '^b'"}) {
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(t, 1, res, nullptr, &x.e), 0) << t;
    int r = 0;
    EXPECT_EQ(cu_exec_expr_1(x.e, 1, s.data(), 2, &r), 0) << t << err_text();
    EXPECT_EQ(r, 1) << t;
  }
  // Structured array: cells hold offsets from the array block; each element relocatable in itself.
  std::vector<unsigned char> sda(8 + 8 + 64, 0);
  uint32_t one = 1, at = 16;
  std::memcpy(sda.data(), &one, 4);
  std::memcpy(sda.data() + 8, &at, 4);
  // The 48 bytes include the string, which ends at byte 43. Its offset of 40 needs no change,
  // because it counts from the start of the element and not of the array.
  std::memcpy(sda.data() + 16, sd.data(), 48);
  Slots t(3);
  t[0] = s[0], t[1] = s[1];
  t[2].ptr_void = sda.data();
  auto res2 = [](void *, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) -> int {
    if (parent == 2) return std::strcmp(name, "S") == 0 ? (*ans = {VN_CHAR_PTR, 1}, 0) : 3;
    return std::strcmp(name, "A") == 0 ? (*ans = {VN_SD_PTR_ARRAY, 2}, 0) : 1;
  };
  // A[0].S is a single string, while A.S without an index gathers S from the elements and compares
  // as a list.
  for (const char *q : {"A[0].S == 'hi'", "A.S == {'hi'}"}) {
    Compiled y;
    ASSERT_EQ(cu_comp_expr_1(q, 1, res2, nullptr, &y.e), 0) << q;
    int r = 0;
    EXPECT_EQ(cu_exec_expr_1(y.e, 1, t.data(), 3, &r), 0) << q << err_text();
    EXPECT_EQ(r, 1) << q;
  }
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("L == {'a','bc'}", 1, res, nullptr, &x.e), 0);
  uint32_t zero = 0;
  // Clears the offset of the second string. One missing element is enough to leave the whole
  // comparison without a value.
  std::memcpy(arr.data() + 16, &zero, 4);
  int r = 1;
  EXPECT_EQ(cu_exec_expr_1(x.e, 1, s.data(), 2, &r), CU_EXPR_E_NOVALUE);
  // 9 joins 1, values by offset, with 8, values by pointer. A call can use only one of the two
  // forms.
  EXPECT_EQ(cu_exec_expr_1(x.e, 9, s.data(), 2, &r), CU_EXPR_E_ARG);
}

}  // namespace
