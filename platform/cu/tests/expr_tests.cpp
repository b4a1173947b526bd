// The expression language against the design note's case table: literal forms the system
// builds, operators, compile and evaluation errors, positional values and the quoting helper.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "expr_fixture.h"

using namespace expr_test;

namespace {

// Owns one compiled form and frees it on leaving the scope. Copying is deleted because two owners
// would free the same form twice; after a failed compile the destructor passes null.
struct Compiled {
  cu_expr_t *e = nullptr;
  int rc = 0;
  Compiled() = default;
  Compiled(const Compiled &) = delete;
  ~Compiled() { cu_free_expr_1(e); }
};

// The position and message number of the thread's error (0 when it has none).
struct ErrInfo {
  int id = 0, msg = 0, pos = -1;
  std::string text;
};
// Reads the thread's error into plain values, so callers have nothing to release. It leaves the
// thread's error set, and a test may call it again for the same failure.
ErrInfo last_error() {
  ErrInfo r;
  cu_error_t *err = nullptr;
  if (cu_get_error_1(&err) != 0 || !err) return r;
  r.id = err->cu_error_id;
  r.msg = err->cu_msg_num;
  // The position is the first argument of message 3 and the second of 4, 7, 10 and 12.
  int k = r.msg == 3 ? 0 : (r.msg == 4 || r.msg == 7 || r.msg == 10 || r.msg == 12) ? 1 : -1;
  // An argument is read as a position only if it exists and is tagged as an integer; otherwise pos
  // stays -1.
  if (k >= 0 && uint32_t(k) < err->cu_arg_cnt && err->cu_args[k].cu_arg_type == CU_ERROR_ARG_INT)
    r.pos = err->cu_args[k].cu_arg_value.cu_arg_int;
  char *m = nullptr;
  // Both steps belong to the if: the text is copied before its buffer is released.
  if (cu_get_errmsg_1(err, &m) == 0 && m) r.text = m, cu_rel_errmsg_1(m);
  cu_rel_error_1(err);
  return r;
}

using Setup = std::function<void(Slots &)>;

// The text and expect pointers are borrowed, so a string built at run time must outlive the table.
// The setup runs after fill_r and overrides single slots. Without "@pos" the position is not
// checked.
struct Case {
  const char *text;
  const char *expect;  // "T", "F", "c<code>[@pos]" compile failure, "e<code>" exec failure
  Setup setup = nullptr;
  std::vector<cu_expr_param_t> params = {};
};

// With last = 4 the handle equals slots 5 and 17, with last = 5 slot 18. The block belongs to s,
// which must outlive the case that uses the parameter.
cu_expr_param_t handle_param(Slots &s, uint32_t last) {
  cu_expr_param_t p{};
  p.data_type = VN_RSRC_HANDLE_PTR;
  p.value.ptr_rsrc_handle = s.handle(0x0001, 0x4000, 1, 2, 3, last);
  return p;
}
cu_expr_param_t string_param(Slots &s, const char *v) {
  cu_expr_param_t p{};
  p.data_type = VN_CHAR_PTR;
  p.value.ptr_char = const_cast<char *>(s.text(v));
  return p;
}

// Identity names of schema R, fields included.
const char *r_name(void *, int32_t id, int32_t parent, int32_t) {
  // The reverse of the field answers in resolve_table. The parent's id is not looked at further,
  // since Ev and EvList have the same two fields.
  if (parent >= 0) return id == 0 ? "Sev" : id == 1 ? "Msg" : nullptr;
  for (const auto &e : schema_r())
    if (e.id == id) return e.name;
  return nullptr;
}

// Expanding and compiling again gives the same tree, constants included.
std::string round_trip(const cu_expr_t *e) {
  char *text = nullptr;
  // No positional values are handed to the compile below, so a $RH left in the expanded text would
  // fail there with code 10. The expansion therefore has to write bound values out as constants.
  int rc = cu_expand_expr_1(e, 8, &text, nullptr, 0, nullptr, r_name, nullptr, nullptr);
  if (rc != 0) return "expand failed " + std::to_string(rc);
  // Copied first, so that the buffer can be released before the early returns further down.
  std::string t = text;
  std::free(text);
  Compiled y;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  if (cu_comp_expr_1(t.c_str(), 8, resolve_table, tab, &y.e) != 0)
    return "expanded text does not compile: " + t + ": " + last_error().text;
  int same = 0;
  // Both the return code and the flag count: a failed comparison is reported as a difference too.
  if (cu_same_expr_1(e, y.e, CU_EXPR_SAME_EXACT, &same) != 0 || same != 1)
    return "expanded text differs: " + t;
  return "";
}

// Runs one case against schema R; returns "" or a description of the difference.
std::string run_case(const Case &c, Slots &s) {
  Compiled x;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  x.rc = cu_comp_expr_1(c.text, 8, resolve_table, tab, &x.e, nullptr,
                        c.params.empty() ? nullptr : c.params.data(), uint32_t(c.params.size()));
  std::string exp = c.expect;
  if (exp[0] == 'c') {
    // atoi stops at the '@', so "c10@19" gives code 10 here and position 19 below.
    int code = std::atoi(exp.c_str() + 1);
    auto at = exp.find('@');
    // The error is read at once, before another library call could replace it.
    ErrInfo ei = last_error();
    // A failed compile must also leave the output pointer null.
    if (x.rc != code || x.e)
      return "compile gave " + std::to_string(x.rc) + " (" + ei.text + "), expected " + exp;
    if (ei.id != code) return "error record " + std::to_string(ei.id);
    if (at != std::string::npos && ei.pos != std::atoi(exp.c_str() + at + 1))
      return "position " + std::to_string(ei.pos) + " (" + ei.text + "), expected " + exp;
    return "";
  }
  if (x.rc != 0) return "compile failed " + std::to_string(x.rc) + ": " + last_error().text;
  // Cases that compile go through the round trip before they run, including those expected to fail
  // in evaluation.
  if (std::string why = round_trip(x.e); !why.empty()) return why;
  // Fresh slots for each case, so that one setup cannot affect the next case. The order matters:
  // fill_r would overwrite what the setup stored.
  Slots local;
  fill_r(local);
  if (c.setup) c.setup(local);
  (void)s;
  // Neither 0 nor 1, so an evaluation that leaves the result unwritten fails the case whatever it
  // expects.
  int result = -1;
  int rc = cu_exec_expr_1(x.e, 8, local.data(), local.size(), &result);
  if (exp[0] == 'e') {
    int code = std::atoi(exp.c_str() + 1);
    // A failed evaluation must still set the result to 0, so a caller that looks only at the
    // result sees false.
    if (rc != code || result != 0) return "exec gave " + std::to_string(rc) + ", expected " + exp;
    if (last_error().id != code) return "error record differs";
    return "";
  }
  if (rc != 0) return "exec failed " + std::to_string(rc) + ": " + last_error().text;
  // Expectations other than "T" that reach this point count as false.
  int want = exp == "T" ? 1 : 0;
  if (result != want) return "result " + std::to_string(result) + ", expected " + exp;
  return "";
}

void run_table(const std::vector<Case> &cases) {
  Slots s;
  for (const auto &c : cases) {
    std::string why = run_case(c, s);
    // Comparing the description with "" prints it on failure, and EXPECT lets the remaining cases
    // run.
    EXPECT_EQ(why, "") << "expression: " << c.text;
  }
}

Setup variety(uint32_t v) { return [v](Slots &s) { s.u32(1, v); }; }
// The lambda keeps only the pointer; the string is copied into the slots when the setup runs, so v
// must live until then.
Setup name(const char *v) { return [v](Slots &s) { s.str(0, v); }; }

// Several rows fix conversions that are easy to lose. Quoted numbers match a numeric list, as in
// NodeList|<{'1','2'}. A bare value on the right of |< or == stands for a list of one.
// -81985529216486896 matches the unsigned 0xfedcba9876543210, because the two add up to 2^64 in
// magnitude. {1..3,5} takes 5 but not 4.
TEST(ExprLiteralForms, CompileAndMeanWhatTheirCallersNeed) {
  run_table({
      {"(NodeIDs |< {0x0123456789abcdef}) && (Name == 'sshd')", "T"},
      {"(NodeIDs |< {__NodeID}) && (Name == 'sshd')", "T"},
      {"(NodeList |< {1}) && (Name == 'sshd')", "T"},
      {"(Variety |< {1..3,5}) && (Name == 'sshd')", "T"},
      {"(Variety |< {1..3,5}) && (Name == 'sshd')", "F", variety(4)},
      {"(Variety |< {1..3,5}) && (Name == 'sshd')", "T", variety(5)},
      {"Variety |< {2,3}", "T"},
      {"Variety |< {4}", "F"},
      {"(NodeIDs |< {0x0123456789abcdef})", "T"},
      {"(Name=='sshd')&&(NodeList|<{1,2})", "T"},
      {"(Name=='sshd')&&(NodeNameList|<{'1','2'})", "F"},
      {"(Name=='sshd')&&(NodeList|<{'1','2'})", "T"},
      {"(PercentTotUsed > 90)&&(NodeNameList|<{'n1'})", "T"},
      {"NodeIDs|<{-81985529216486896}", "T",
       [](Slots &s) { s[2].ptr_array = s.num_array({0xfedcba9876543210ull}); }},
      {"NodeIDs=={0x123456789abcdef}", "T"},
      {"NodeIDs|<0x123456789abcdef", "T"},
      {"NodeIDs |< 0x123", "F"},
      {"NodeIDs==0x0123456789abcdef", "T"},
      {"NodeIDs==0x0123456789abcdef", "F", [](Slots &s) { s[2].ptr_array = s.num_array({}); }},
      {"NodeIDs |< {0x123456789abcdef}", "T"},
      {"ResourceHandle == \"0x0001 0x4000 0x00000001 0x00000002 0x00000003 0x00000004\"", "T"},
      {"ResourceHandle == \"0x1 0x4000 0x1 0x2 0x3 0x4\"", "T"},
      {"CommGroup == \"cg1\" && NodeIDs |< 0x123456789abcdef", "T"},
      {"Name==\"cg1\"", "F"},
      {"CommGroup==\"cg1\"", "T"},
      {"Name == \"REACTRM\"", "F"},
      {"Subsystem == \"REACTRM\" && TemplateId <= 51", "F"},
      {"Subsystem == \"PrivRM\" && TemplateId <= 2", "T"},
      {"Subsystem == 'PrivRM' && TemplateId == 2", "T"},
      {"Name=='sshd'&&NodeNameList|<{'n1','n2'}", "T"},
      {"NodeNameList |< {\"n1\",\"n2\"}&&(Name == 'sshd')", "T"},
      {"Time > 0x00060a24181e3fff", "T"},
      {"Time >= 0x00060a24181e4001", "F"},
      {"ActiveFlag == 1", "T"},
      {"NodeNameList|<{'n1'}", "T"},
      {"NodeList|<{1,2}", "T"},
  });
}

TEST(ExprLiteralForms, PositionalValuesBindInTextOrder) {
  // Owns the blocks behind the parameter values, so it must be declared before the table and
  // outlive it.
  Slots s;
  // A placeholder takes the next value, and the value's type must fit: $RH a handle, $S or $s a
  // string. $Rh, an absent value, a value of the wrong type and a value left over each give code
  // 10. The position is that of the dollar sign: 9 in "Name == $Q", 19 in "ResourceHandle == $RH".
  run_table({
      {"ResourceHandle == $RH", "T", nullptr, {handle_param(s, 4)}},
      {"ResourceHandle == $RH", "F", nullptr, {handle_param(s, 5)}},
      {"ConditionHandle==$RH && EventResponseHandle==$RH", "T", nullptr,
       {handle_param(s, 4), handle_param(s, 5)}},
      {"ConditionHandle==$RH && EventResponseHandle==$RH", "F", nullptr,
       {handle_param(s, 5), handle_param(s, 4)}},
      {"(ConditionHandle == $RH) && (ActiveFlag == 1)", "T", nullptr, {handle_param(s, 4)}},
      {"Name==$S", "T", nullptr, {string_param(s, "sshd")}},
      {"Name==$S", "F", nullptr, {string_param(s, "x")}},
      {"ResourceHandle != $RH", "T", nullptr, {handle_param(s, 5)}},
      {"Name == $Q", "c10@9", nullptr, {string_param(s, "x")}},
      {"ResourceHandle == $RH", "c10@19"},
      {"ResourceHandle == $RH", "c10@19", nullptr, {string_param(s, "x")}},
      {"Name==$S", "c10", nullptr, {string_param(s, "a"), string_param(s, "b")}},
      {"Name == $s", "T", nullptr, {string_param(s, "sshd")}},
      {"Name == $Rh", "c10@9", nullptr, {handle_param(s, 4)}},
  });
}

// Bit operators bind tighter than comparisons, unlike in C: Variety & 2 == 2 is (2 & 2) == 2,
// which is true, where C's grouping 2 & (2 == 2) would give 0. Integer division truncates toward
// zero, so -7 / 2 is -3 and -7 % 2 is -1.
TEST(ExprOperators, ComparisonsLogicAndArithmetic) {
  // For an unsigned value, == takes -1 as the pattern with every bit set, while > compares by
  // numeric value. That is why 0xFFFFFFFF satisfies both Variety == -1 and Variety > -1. A right
  // shift fills with zeros for the unsigned Count and keeps the sign of -16. Arithmetic that
  // leaves the range is code 13, not a wrapped result.
  run_table({
      {"PercentTotUsed > 90 && Name == 'x'", "F"},
      {"PercentTotUsed > 90 && Name == 'x'", "T", name("x")},
      {"!(Variety == 2)", "F"},
      {"Variety != 2", "F"},
      {"Variety < 3", "T"},
      {"Variety >= 3", "F"},
      {"Variety <= 2", "T"},
      {"Variety != 2 || Name == \"sshd\"", "T"},
      {"Name < \"t\"", "T"},
      {"Name >= \"sshd\"", "T"},
      {"Name > \"sshd\"", "F"},
      {"Ratio * 4 == 3", "T"},
      {"Ratio > 0.5", "T"},
      {"1e3 == 1000", "T"},
      {"Variety == 2.0", "T"},
      {"Variety == 2.5", "F"},
      {"Ratio32 == 0.1", "T"},
      {"PercentTotUsed % 10 == 5", "T"},
      {"(PercentTotUsed + 5) / 10 == 10", "T"},
      {"-7 / 2 == -3", "T"},
      {"-7 % 2 == -1", "T"},
      {"Variety & 2 == 2", "T"},
      {"Variety | 1 == 3", "T"},
      {"Variety ^ 3 == 1", "T"},
      {"~0 == -1", "T"},
      {"1 << 4 == 16", "T"},
      {"Count >> 60 == 15", "T"},
      {"-16 >> 2 == -4", "T"},
      {"Variety == 02", "T"},
      {"Variety == 0x2", "T"},
      {"Variety == -1", "T", variety(0xFFFFFFFFu)},
      {"Variety > -1", "T", variety(0xFFFFFFFFu)},
      {"Count == -1", "T"},
      {"Count == 18446744073709551615", "T"},
      {"Count > -1", "T"},
      {"Key == \"0x0a0b\"", "T"},
      {"PercentTotUsed && 1", "T"},
      {"PercentTotUsed", "T"},
      {"PercentTotUsed - 95", "F"},
      {"1 == 1", "T"},
      {"{1,2} |< {1..5}", "T"},
      {"Name == 'ss\\'hd'", "T", name("ss'hd")},
      {"-(-9223372036854775807 - 1) > 0", "e13"},
      {"-9223372036854775808 < 0", "T"},
      {"1.5e300 * 1e300 > 0", "e13"},
      {"Ratio - 0.75 == -0.0", "T"},
  });
}

// == on arrays compares in order, whereas |< and >| test containment in either direction, so an
// empty array is contained in {1}. =~ on an array holds as soon as one element matches: args is
// {"sshd","-D"} and "^-D$" fits only the second. EvList.Sev gathers the field from the events into
// {1,3}, and indexes start at 0.
TEST(ExprOperators, PatternsListsArraysAndFields) {
  run_table({
      {"Name =~ \"^ss\"", "T"},
      {"Name !~ \"d$\"", "F"},
      {"args =~ \"^-D$\"", "T"},
      {"Name =~ '^a\\.b$'", "T", name("a.b")},
      {"Name =~ '^a\\.b$'", "F", name("axb")},
      {"args == {\"sshd\",\"-D\"}", "T"},
      {"args == {\"-D\",\"sshd\"}", "F"},
      {"args >| {\"-D\"}", "T"},
      {"args |< {\"-D\"}", "F"},
      {"{\"-D\"} |< args", "T"},
      {"Empty |< {1}", "T"},
      {"Empty == {}", "T"},
      {"NodeIDs == {}", "F"},
      {"Variety |< {1,2,}", "T"},
      {"Ev.Msg == \"disk full\"", "T"},
      {"EvList[1].Sev == 3", "T"},
      {"EvList.Sev |< {1,3}", "T"},
      {"EvList.Msg == {\"a\",\"b\"}", "T"},
      {"args[0] == \"sshd\"", "T"},
      {"args[1 + 0] == \"-D\"", "T"},
      {"Name =~ Subsystem", "T", [](Slots &s) { s.str(9, "^s"); }},
      {"NodeIDs |< {__NodeID, 5}", "T"},
  });
}

// Patterns from clients cost time and memory within a bound: nested and stacked repetitions
// match, and a pattern over the bound is a compile error (9), also when it comes from a value.
TEST(ExprPatterns, CostIsBoundedAndResultsStayPosix) {
  static const std::string long_a(5000, 'a'), long_x(64 * 1024 + 1, 'x');
  std::string big = "(", many_counts;
  // Ten rounds of ten letters make 100 characters, which the {1000} below repeats into 100,000.
  for (int k = 0; k < 10; ++k) big += "abcdefghij";
  big += "){1000}";  // about 100,000 instructions: over the program's budget
  for (int k = 0; k < 101; ++k) many_counts += "a{1000}";  // RE2 would write out 101,000 copies
  // The cases borrow c_str() from these strings, so they have to stay alive and unchanged until
  // the last use.
  const std::string too_big = "Name =~ '" + big + "'";
  const std::string too_many = "Name =~ '" + many_counts + "'";
  const std::string too_long = "Name =~ '" + long_x + "'";
  // Escapes pass through two layers: "\\\\1" in C++ is \\1 in the expression and \1 in the
  // pattern. A constant pattern is refused at compile time ("c9"), but one read from Subsystem is
  // known only during evaluation, hence "e9". The 5,000-letter names would take very long in a
  // matcher that backtracks through nested repetitions.
  std::vector<Case> cases = {
      {"Name =~ \"d++++++++++++++++++++\"", "T"},
      {"Name =~ \"(a*)*b\"", "F", name(long_a.c_str())},
      {"Name =~ \"(a|aa)*$\"", "T", name(long_a.c_str())},
      {"Name =~ \"^(s+)+hd$\"", "T"},
      // Over the bound; the C library's regcomp took each of these.
      {too_big.c_str(), "c9"},
      {too_many.c_str(), "c9"},
      {too_long.c_str(), "c9"},
      {"Name =~ \"a{1000}{1000}\"", "c9"},
      {"Name =~ \"a{1001}\"", "c9"},
      {"Name =~ Subsystem", "e9", [](Slots &s) { s.str(9, "(x{1000}){1000}"); }},
      // POSIX extended syntax on the whole text: no line anchors, "." takes a newline.
      {"Name =~ \"^[[:alpha:]]+$\"", "T"},
      {"Name =~ \"^[[:alpha:]]+$\"", "F", name("ss1")},
      {"Name =~ \"^b\"", "F", name("a\nb")},
      {"Name =~ \"a$\"", "F", name("a\nb")},
      {"Name =~ \"a.b\"", "T", name("a\nb")},
      {"Name =~ \"^(ss|s)hd$\"", "T"},
      {"Name =~ \"s{2}h?d\"", "T"},
      {"args !~ \"^-D$\"", "F"},
      // Not extended syntax: refused rather than matched differently.
      {"Name =~ \"(s)\\\\1\"", "c9"},
      {"Name =~ \"\\\\w\"", "c9"},
  };
  run_table(cases);
  // The record names the pattern and the reason.
  Compiled x;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  // Compiled outside the table because run_case checks only the code and position, not the message
  // text.
  ASSERT_EQ(cu_comp_expr_1(too_big.c_str(), 8, resolve_table, tab, &x.e), CU_EXPR_E_PATTERN);
  EXPECT_EQ(last_error().text, "2600-209 The regular expression " + big +
                                   " cannot be compiled: pattern too large - compile failed.\n");
}

// Like regcomp, a pattern reads bytes in a single-byte locale and characters in UTF-8.
TEST(ExprPatterns, CharactersFollowTheLocalesCodeSet) {
  // One character in UTF-8 but two bytes, so the number of dots needed to match it shows how the
  // pattern reads its input.
  const char *e_acute = "\xc3\xa9";
  // A program starts in the "C" locale, where each byte is a character and ".." is needed.
  run_table({{"Name =~ \"^.$\"", "F", name(e_acute)}, {"Name =~ \"^..$\"", "T", name(e_acute)}});
  // A failed setlocale returns null and leaves the locale as it was, so skipping needs no restore.
  // The table below compiles its patterns afresh, under the new locale.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  run_table({{"Name =~ \"^.$\"", "T", name(e_acute)}, {"Name =~ \"^..$\"", "F", name(e_acute)}});
  // The locale belongs to the whole process. Without this step, later tests would run under UTF-8.
  std::setlocale(LC_CTYPE, "C");
}

// A missing value matters only if evaluation reaches it: Variety == 3 && Null == "x" is false
// because the left side decides, but with Variety == 2 the right side is read and gives code 6. ||
// works the same way. Division by zero is code 5 for floating point as well, and shift counts of
// -1 and 64 are code 13.
TEST(ExprEvaluation, NeverCrashesAndReturnsTheCallersCodes) {
  run_table({
      {"Variety == 3 && Null == \"x\"", "F"},
      {"Variety == 2 && Null == \"x\"", "e6"},
      {"Null == \"x\"", "e6"},
      {"PercentTotUsed / (Variety - 2) == 1", "e5"},
      {"Ratio / 0 > 1", "e5"},
      {"PercentTotUsed % (Variety - 2) == 1", "e5"},
      {"Ev.Sev == 2", "e7", [](Slots &s) { s[12].ptr_sd = s.event(2, "x", VN_INT32); }},
      {"EvList[2].Sev == 1", "e8"},
      {"args[-1] == \"x\"", "e8"},
      {"Count + 1 == 0", "e13"},
      {"1 << 64 == 0", "e13"},
      {"1 << -1 == 0", "e13"},
      {"Name =~ Subsystem", "e9", [](Slots &s) { s.str(9, "("); }},
      {"args >| {\"-D\"}", "e6", [](Slots &s) { s[14].ptr_array = nullptr; }},
      {"args >| {\"-D\"}", "e6", [](Slots &s) { s[14].ptr_array = s.str_array({"a", nullptr}); }},
      {"Ev.Msg == \"x\"", "e6", [](Slots &s) { s[12].ptr_sd = nullptr; }},
      {"EvList.Sev |< {1}", "e6", [](Slots &s) {
         // Header and one cell, left zeroed, so the list holds a single null event. This is
         // distinct from a null list.
         auto *a = reinterpret_cast<vn_array_t *>(s.block(16));
         a->element_count = 1;
         s[13].ptr_array = a;
       }},
      {"Name == 'x' || Null == 'y'", "e6"},
      {"Name == 'sshd' || Null == 'y'", "T"},
      {"-9223372036854775807 - 2 < 0", "e13"},
      {"Count * 2 > 0", "e13"},
  });
  // An id outside the slots given is a missing value.
  Compiled x;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  ASSERT_EQ(cu_comp_expr_1("ResourceHandle == \"0x1 0x4000 0x1 0x2 0x3 0x4\"", 8, resolve_table,
                           tab, &x.e),
            0);
  Slots s;
  fill_r(s);
  // Starts at neither 0 nor 1, to show that the failing call itself writes the 0.
  int result = 7;
  // Only slots 0 to 2 are offered, while ResourceHandle has id 5. The slots behind them do exist
  // in s, so this checks that the count is honoured.
  EXPECT_EQ(cu_exec_expr_1(x.e, 8, s.data(), 3, &result), CU_EXPR_E_NOVALUE);
  EXPECT_EQ(result, 0);
  // With no slots at all, the outcome is the same code and not a read through null.
  EXPECT_EQ(cu_exec_expr_1(x.e, 8, nullptr, 0, &result), CU_EXPR_E_NOVALUE);
}

// Positions count from 1. A text that ends too early is reported one past its end, so "Name =="
// with 7 characters gives 8. An unterminated string is reported at its opening quote, 9 in "Name
// == 'x", and the range {3..1} at its first bound, 13.
TEST(ExprCompileErrors, CodesAndPositions) {
  std::string big(CU_EXPR_MAX_TEXT + 1, ' ');
  // One level over the limit; 128 levels compile in LimitsAcceptWhatTheBrokerSends.
  std::string deep = std::string(129, '(') + "1" + std::string(129, ')');
  std::string nots = std::string(129, '!') + "1";
  std::string chain = "1";
  // A chain without brackets runs into a limit as well, although its text is short.
  for (int k = 0; k < 1100; ++k) chain += " + 1";
  chain += " == 2";
  std::string longname(CU_EXPR_MAX_NAME + 1, 'a');
  std::string biglist = "Variety |< {";
  // The <= adds one element more than CU_EXPR_MAX_LIST allows.
  for (uint32_t k = 0; k <= CU_EXPR_MAX_LIST; ++k) biglist += "1,";
  biglist += "}";
  // Some rows point into the strings built above, which must not change before run_table returns.
  std::vector<Case> cases = {
      {"", "c3@1"},
      {"   ", "c3@4"},
      {"Name ==", "c3@8"},
      {"Name == 'x", "c3@9"},
      {"(Name == 'x'", "c3@13"},
      {"Name == 'x' )", "c3@13"},
      {"Name = 'x'", "c3@6"},
      {"Variety == 1 == 2", "c3@14"},
      {"NodeIDs |< {1,,2}", "c3@15"},
      {"12abc == 1", "c3@1"},
      {"Variety == 08", "c3@12"},
      {"Variety == 1 Name", "c3@14"},
      {"Ev. == 1", "c3@5"},
      {"args[0", "c3@7"},
      {"Variety |< {1,2", "c3@16"},
      {"Name == 'x' #", "c3@13"},
      {"Foo == 1", "c4@1"},
      {"Name == 5", "c7"},
      {"Name + 1 == 2", "c7"},
      {"NodeIDs > 5", "c7"},
      {"Variety == {1..3}", "c7"},
      {"{1..3} |< Variety", "c7"},
      {"Ev == 1", "c7"},
      {"Name", "c7@1"},
      {"Name && 1", "c7"},
      {"Ratio % 2 == 0", "c7"},
      {"Ev.Bad == 1", "c4"},
      {"Name.Sev == 1", "c4@6"},
      {"Variety[0] == 1", "c7"},
      {"Variety == \"abc\"", "c12"},
      {"Variety == 0x100000000", "c12"},
      {"Key == \"0xabc\"", "c12"},
      {"ResourceHandle == \"0x1 0x2\"", "c12"},
      {"Variety |< {3..1}", "c12@13"},
      {"Variety == 99999999999999999999", "c12"},
      {"Variety == 0x10000000000000000", "c12"},
      {"Name =~ \"(\"", "c9"},
      {deep.c_str(), "c11"},
      {nots.c_str(), "c11"},
      {chain.c_str(), "c11"},
      {big.c_str(), "c11"},
      {longname.c_str(), "c11"},
      {biglist.c_str(), "c11"},
  };
  run_table(cases);
  // A non-null marker, not to be dereferenced: it shows that a refused call resets the output.
  cu_expr_t *e = reinterpret_cast<cu_expr_t *>(1);
  EXPECT_EQ(cu_comp_expr_1(nullptr, 8, resolve_table, nullptr, &e), CU_EXPR_E_ARG);
  EXPECT_EQ(e, nullptr);
  // These two calls pass a null resolver context, which works because "1 == 1" has no name and
  // resolve_table is not needed. The text is valid, so the refusal comes from the second argument.
  EXPECT_EQ(cu_comp_expr_1("1 == 1", 0x40, resolve_table, nullptr, &e), CU_EXPR_E_ARG);
  EXPECT_EQ(cu_comp_expr_1("1 == 1", 0x09, resolve_table, nullptr, &e), CU_EXPR_E_ARG);
  // A count of 1 with a null parameter array is an argument error, found although the text has no
  // placeholder.
  EXPECT_EQ(cu_comp_expr_1("1 == 1", 0, resolve_table, nullptr, &e, nullptr, nullptr, 1),
            CU_EXPR_E_ARG);
  // Without a resolver a name cannot be accepted, and this counts as a name error rather than an
  // argument error.
  EXPECT_EQ(cu_comp_expr_1("Name == 'x'", 0, nullptr, nullptr, &e), CU_EXPR_E_NAME);
}

TEST(ExprCompileErrors, LimitsAcceptWhatTheBrokerSends) {
  // A select string near the broker's 65,535-byte ceiling compiles.
  std::string t = "NodeNameList |< {";
  while (t.size() < 65000) t += "'node" + std::to_string(t.size()) + "',";
  t += "}";
  Compiled x;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  EXPECT_EQ(cu_comp_expr_1(t.c_str(), 1, resolve_table, tab, &x.e), 0) << last_error().text;
  // Exactly at the nesting limit that CodesAndPositions exceeds by one.
  std::string deep = std::string(128, '(') + "1" + std::string(128, ')');
  Compiled y;
  EXPECT_EQ(cu_comp_expr_1(deep.c_str(), 1, resolve_table, tab, &y.e), 0);
}

TEST(ExprErrors, RecordCarriesCatalogueAndText) {
  Compiled x;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  ASSERT_EQ(cu_comp_expr_1("Name == 'x", 8, resolve_table, tab, &x.e), CU_EXPR_E_SYNTAX);
  cu_error_t *err = nullptr;
  ASSERT_EQ(cu_get_error_1(&err), 0);
  EXPECT_STREQ(err->cu_msg_cat, "vn_cu.cat");
  EXPECT_EQ(err->cu_msg_set, 2);
  EXPECT_EQ(err->cu_msg_num, 3);
  // The arguments must have types that can be printed or copied by value, so a bare pointer among
  // them fails the test.
  for (uint32_t k = 0; k < err->cu_arg_cnt; ++k)
    EXPECT_NE(err->cu_args[k].cu_arg_type, CU_ERROR_ARG_VOID_PTR);
  // This releases the caller's record, not the thread's error: last_error still finds the same
  // failure on the next line.
  cu_rel_error_1(err);
  EXPECT_EQ(last_error().text,
            "2600-203 The expression is not valid at position 9 ('x): the string is not "
            "terminated.\n");
  Compiled y;
  ASSERT_EQ(cu_comp_expr_1("Foo == 1", 8, resolve_table, tab, &y.e), CU_EXPR_E_NAME);
  // The reason is the resolver's own return value, here the -1 that resolve_table gives for an
  // unknown name.
  EXPECT_EQ(last_error().text, "2600-204 The name Foo at position 1 is not accepted (reason -1).\n");
  Compiled z;
  // The compile succeeds since the schema knows the name; only evaluation finds that the slot
  // holds null.
  ASSERT_EQ(cu_comp_expr_1("Null == 'x'", 8, resolve_table, tab, &z.e), 0);
  Slots s;
  fill_r(s);
  int r;
  ASSERT_EQ(cu_exec_expr_1(z.e, 8, s.data(), s.size(), &r), CU_EXPR_E_NOVALUE);
  EXPECT_EQ(last_error().text, "2600-206 The value of Null is not available.\n");
}

// Resolver that remembers the names it was given.
struct Recorder {
  // names and parents grow together, one entry per resolver call. answer is what the resolver
  // returns: -1 refuses names, 0 accepts each as an int32 with id 0.
  std::vector<std::string> names;
  std::vector<int32_t> parents;
  int answer = -1;
};
int record_names(void *ctx, const char *name, uint32_t len, int32_t parent, cu_expr_name_t *ans) {
  auto *r = static_cast<Recorder *>(ctx);
  // The name must be terminated exactly at the given length, since the recorder copies it as a C
  // string.
  EXPECT_EQ(std::strlen(name), len);
  // Recorded before the answer is given, so a refused name can still be read after the compile
  // fails.
  r->names.push_back(name);
  r->parents.push_back(parent);
  if (r->answer != 0) return r->answer;
  *ans = {VN_INT32, 0};
  return 0;
}

TEST(ExprResolver, CalledInTextOrderWithTheSuffixAsWritten) {
  Recorder r;
  cu_expr_t *e = nullptr;
  // The event-response manager reads the first name out of a failing compile.
  EXPECT_EQ(cu_comp_expr_1("PercentTotUsed@P > 5", 3, record_names, &r, &e), CU_EXPR_E_NAME);
  EXPECT_EQ(e, nullptr);
  // Exactly one call: compiling stops at the first refused name.
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "PercentTotUsed@P");
  EXPECT_EQ(r.parents[0], -1);
  // Clears the failure just provoked, so that it does not carry over into the next steps.
  cu_set_no_error_1();
  Recorder all;
  all.answer = 0;
  ASSERT_EQ(cu_comp_expr_1("B@RP + A_1 > X@ && (x9 == 1)", 3, record_names, &all, &e), 0);
  // Suffixes such as @RP, and even a lone @, stay part of the name handed over.
  EXPECT_EQ(all.names, (std::vector<std::string>{"B@RP", "A_1", "X@", "x9"}));
  cu_free_expr_1(e);
  // A field the resolver accepts under a parent that is not structured.
  EXPECT_EQ(cu_comp_expr_1("A.B == 1", 3, record_names, &all, &e), CU_EXPR_E_TYPE);
  // 0 is the id that the recorder gave to A; a top-level name would have recorded -1.
  EXPECT_EQ(all.parents.back(), 0);
  // Must come before the next compile, or the id check after it would see this type error instead
  // of what success leaves.
  cu_set_no_error_1();
  ASSERT_EQ(cu_comp_expr_1("x9 == 1", 3, record_names, &all, &e), 0);
  cu_free_expr_1(e);
  // Success leaves the thread's error untouched.
  EXPECT_EQ(last_error().id, 0);
  // Fields name their parent's id.
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  // resolve_table accepts Msg only under 12 or 13, so success shows that the parent's id was
  // passed on through the index.
  ASSERT_EQ(cu_comp_expr_1("EvList[0].Msg == 'a'", 8, resolve_table, tab, &e), 0);
  cu_free_expr_1(e);
}

TEST(ExprQuote, AnyStringReadsBackUnchanged) {
  const struct { const char *in, *out; } rows[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"ruser == \"root\"", "\"ruser == \\\"root\\\"\""},
      {"\n", "\"\\n\""},
      {"it's", "\"it's\""},
      {"", "\"\""},
      {"\\.", "\"\\\\.\""},
  };
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  for (const auto &row : rows) {
    char *q = nullptr;
    ASSERT_EQ(cu_quote_expr_str_1(row.in, &q), 0);
    EXPECT_STREQ(q, row.out);
    // The quoted form brings its own double quotes, so it is appended as it is.
    std::string text = std::string("Name == ") + q;
    std::free(q);
    Compiled x;
    ASSERT_EQ(cu_comp_expr_1(text.c_str(), 8, resolve_table, tab, &x.e), 0) << text;
    Slots s;
    fill_r(s);
    // The slot holds the raw string and the expression its quoted form; they compare equal only if
    // reading the literal undoes the quoting exactly.
    s.str(0, row.in);
    int r = 0;
    ASSERT_EQ(cu_exec_expr_1(x.e, 8, s.data(), s.size(), &r), 0);
    EXPECT_EQ(r, 1) << text;
  }
  // Every byte value but NUL survives.
  std::string all;
  // NUL is left out because it would end the C string passed to the helper.
  for (int c = 1; c < 256; ++c) all += char(c);
  char *q = nullptr;
  ASSERT_EQ(cu_quote_expr_str_1(all.c_str(), &q), 0);
  std::string text = std::string("Name == ") + q;
  std::free(q);
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1(text.c_str(), 8, resolve_table, tab, &x.e), 0);
  Slots s;
  fill_r(s);
  s.str(0, all.c_str());
  int r = 0;
  ASSERT_EQ(cu_exec_expr_1(x.e, 8, s.data(), s.size(), &r), 0);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cu_quote_expr_str_1(nullptr, &q), CU_EXPR_E_ARG);
}

// Counting table: every block goes back, and exec takes none on its common path.
struct Counter {
  // Plain counters without locking, for use from one thread. live is the number of blocks not yet
  // returned, total the number ever taken.
  static inline long live = 0, total = 0;
  static void *m(size_t n) { ++live, ++total; return std::malloc(n); }
  static void f(void *p) { if (p) --live; std::free(p); }
  // Resizing an existing block changes neither counter; only a null pointer counts as a new block.
  static void *r(void *p, size_t n) { if (!p) ++live, ++total; return std::realloc(p, n); }
};
const cu_mem_funcs_t kCounting = {Counter::m, Counter::f, Counter::r};

TEST(ExprMemory, TableOwnsEveryBlockAndExecTakesNone) {
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  Counter::live = Counter::total = 0;
  cu_expr_t *e = nullptr;
  // Each clause is true for the values of fill_r, so && has to evaluate them all: comparison,
  // pattern, string list, and a field gathered over a list. A false clause would cut the run short
  // and leave the rest unmeasured.
  ASSERT_EQ(cu_comp_expr_1("PercentTotUsed > 90 && Name =~ '^s' && NodeNameList |< {'n1','n2'} "
                           "&& EvList.Sev |< {1..3}",
                           8, resolve_table, tab, &e, &kCounting),
            0);
  // Shows that the compile really used the table; otherwise the zero checks below would pass
  // without proving anything.
  EXPECT_GT(Counter::live, 0);
  Slots s;
  fill_r(s);
  long before = Counter::total;
  int r = 0;
  // The same table is passed again, so that a block requested during evaluation would raise total.
  for (int k = 0; k < 100; ++k) ASSERT_EQ(cu_exec_expr_1(e, 8, s.data(), s.size(), &r, &kCounting), 0);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Counter::total, before);
  // The free call gets no table, so the compiled form itself has to remember the one it was built
  // with.
  cu_free_expr_1(e);
  EXPECT_EQ(Counter::live, 0);
  // A failed compile gives everything back too.
  ASSERT_EQ(cu_comp_expr_1("Name =~ '^s' && Variety == 'x'", 8, resolve_table, tab, &e, &kCounting),
            CU_EXPR_E_CONST);
  EXPECT_EQ(Counter::live, 0);
}

TEST(ExprConcurrency, OneCompiledFormManyThreads) {
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  Compiled x;
  ASSERT_EQ(cu_comp_expr_1("Name =~ '^s.h' && NodeNameList |< {'n1','n2'} && Variety |< {1..3}", 8,
                           resolve_table, tab, &x.e),
            0);
  // Worker threads only count deviations here; the expectation is checked on the main thread after
  // the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Slots and result belong to the thread, so the compiled form is the only library object in
      // common.
      Slots s;
      fill_r(s);
      // "xshd" does not match '^s.h', so odd threads expect 0 and even ones 1. Mixed results would
      // expose state that leaks between evaluations.
      if (t % 2) s.str(0, "xshd");
      for (int k = 0; k < 20000; ++k) {
        int r = -1;
        if (cu_exec_expr_1(x.e, 8, s.data(), s.size(), &r) != 0 || r != (t % 2 ? 0 : 1)) ++wrong;
      }
    });
  // Joining comes before wrong is read and before x is freed, since the threads use both.
  for (auto &t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A table whose malloc fails after a number of blocks: every failure is E_NOMEM and nothing leaks.
struct Failing {
  static inline long left = 0, live = 0;
  static void *m(size_t n) {
    // left is the number of blocks still granted: with 2, two calls succeed and the third fails.
    // It keeps falling below zero, so later calls fail as well.
    if (left-- <= 0) return nullptr;
    ++live;
    return std::malloc(n);
  }
  static void f(void *p) { if (p) --live; std::free(p); }
  // Growing an existing block uses none of the budget; only new blocks can be refused.
  static void *r(void *p, size_t n) { return p ? std::realloc(p, n) : m(n); }
};
const cu_mem_funcs_t kFailing = {Failing::m, Failing::f, Failing::r};

TEST(ExprMemory, AllocationFailuresAreReportedAndLeaveNothing) {
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  const char *text = "Name =~ '^s' && NodeNameList |< {'n1','n2'} && Variety |< {1..3,5} && "
                     "ResourceHandle == \"0x1 0x4000 0x1 0x2 0x3 0x4\"";
  bool done = false;
  // Each round grants one block more than the last, so the failure moves through the allocations
  // of the compile one at a time until the compile succeeds. The 1000 only stops an endless loop.
  for (long n = 0; n < 1000 && !done; ++n) {
    Failing::left = n;
    Failing::live = 0;
    cu_expr_t *e = nullptr;
    int rc = cu_comp_expr_1(text, 8, resolve_table, tab, &e, &kFailing);
    if (rc == 0) {
      done = true;
      // Enough for a full expansion, to show first that it works with this table.
      Failing::left = 1000000;
      char *t = nullptr;
      ASSERT_EQ(cu_expand_expr_1(e, 8, &t, nullptr, 0, nullptr, r_name, nullptr, nullptr, &kFailing), 0);
      // The text came from the table, so it goes back through the table, which keeps live correct.
      kFailing.mf_free(t);
      // From here the very first request fails, in the expansion and then in the probe.
      Failing::left = 0;
      EXPECT_EQ(cu_expand_expr_1(e, 8, &t, nullptr, 0, nullptr, r_name, nullptr, nullptr, &kFailing),
                CU_EXPR_E_NOMEM);
      cu_expr_probe_t *p = nullptr;
      EXPECT_EQ(cu_probe_expr_1(e, 8, 4, &p, &kFailing), CU_EXPR_E_NOMEM);
      cu_free_expr_1(e);
    } else {
      EXPECT_EQ(rc, CU_EXPR_E_NOMEM) << n;
      EXPECT_EQ(e, nullptr);
    }
    // Checked after failed rounds and after the successful one, where it also covers the expanded
    // text and the two refused calls.
    EXPECT_EQ(Failing::live, 0) << n;
  }
  // The loop must have ended through a successful compile and not by reaching its bound.
  EXPECT_TRUE(done);
}

}  // namespace
