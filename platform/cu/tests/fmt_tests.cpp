// The message formatter: conversions it prints like printf, and formats it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace {

cu_error_arg_t I(int v) { return {CU_ERROR_ARG_INT, {.cu_arg_int = v}}; }
cu_error_arg_t L(long v) { return {CU_ERROR_ARG_LONG, {.cu_arg_long = v}}; }
cu_error_arg_t LL(long long v) { return {CU_ERROR_ARG_LONG_LONG, {.cu_arg_long_long = v}}; }
cu_error_arg_t D(double v) { return {CU_ERROR_ARG_DOUBLE, {.cu_arg_double = v}}; }
cu_error_arg_t S(const char *v) { return {CU_ERROR_ARG_CHAR_STR, {.cu_arg_char_str = v}}; }
cu_error_arg_t P(void *v) { return {CU_ERROR_ARG_VOID_PTR, {.cu_arg_void_ptr = v}}; }
cu_error_arg_t R() { return {CU_ERROR_ARG_RESERVED, {.cu_arg_long_long = 0}}; }

struct FmtCase {
  const char *name;
  const char *fmt;
  std::vector<cu_error_arg_t> args;
  int rc;
  const char *want;  // text on success
};
void PrintTo(const FmtCase &c, std::ostream *os) { *os << c.name; }

class FmtTest : public ::testing::TestWithParam<FmtCase> {};

TEST_P(FmtTest, FormatsOrRefuses) {
  const FmtCase &c = GetParam();
  char *out = reinterpret_cast<char *>(0x1);  // must stay untouched on failure
  int rc = cu_fmt_args_1(c.fmt, c.args.data(), static_cast<uint32_t>(c.args.size()), &out);
  ASSERT_EQ(rc, c.rc) << c.fmt;
  if (rc == CU_FMT_OK) {
    EXPECT_STREQ(out, c.want);
    cu_rel_errmsg_1(out);
  } else {
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    // The failure is also the thread's error, in the formatter's own catalogue set.
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_get_error_1(&e), 0);
    EXPECT_EQ(e->cu_error_id, rc);
    EXPECT_STREQ(e->cu_msg_cat, "vn_cu.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    EXPECT_EQ(e->cu_msg_num, rc);
    cu_rel_error_1(e);
  }
}

const FmtCase kCases[] = {
    {"plain", "no conversions 100%%", {}, CU_FMT_OK, "no conversions 100%"},
    {"positional", "%2$s before %1$s", {S("a"), S("b")}, CU_FMT_OK, "b before a"},
    {"positional_repeat", "%1$d %1$d %2$s", {I(7), S("x")}, CU_FMT_OK, "7 7 x"},
    {"sequential", "%s is %d", {S("n"), I(3)}, CU_FMT_OK, "n is 3"},
    {"llx", "%1$llx", {LL(0x1234abcdef0LL)}, CU_FMT_OK, "1234abcdef0"},
    {"ld_of_int", "%1$ld", {I(-5)}, CU_FMT_OK, "-5"},
    {"d_of_long_long_narrows", "%1$d", {LL(0x100000001LL)}, CU_FMT_OK, "1"},
    {"u_of_negative_int", "%1$u", {I(-1)}, CU_FMT_OK, "4294967295"},
    {"hhx", "%1$hhx", {I(0x1ff)}, CU_FMT_OK, "ff"},
    {"lu_of_long", "%1$lu", {L(42)}, CU_FMT_OK, "42"},
    {"flags_width", "[%1$-5d][%2$05d][%3$+d][%4$#x]", {I(1), I(2), I(3), I(255)}, CU_FMT_OK,
     "[1    ][00002][+3][0xff]"},
    {"precision_string", "[%1$.3s][%1$5.2s]", {S("abcdef")}, CU_FMT_OK, "[abc][   ab]"},
    {"star_width_sequential", "[%*d]", {I(4), I(9)}, CU_FMT_OK, "[   9]"},
    {"star_width_positional", "%1$-*2$.*2$s|", {S("abcdefgh"), I(4)}, CU_FMT_OK, "abcd|"},
    {"negative_star_width_left_aligns", "[%*d]", {I(-3), I(1)}, CU_FMT_OK, "[1  ]"},
    {"undefined_flags_dropped", "[%1$#05s][%2$#.3c][%3$'.2p]", {S("ab"), I('z'), P(nullptr)},
     CU_FMT_OK, "[   ab][z][(nil)]"},
    {"double", "%1$.2f %2$g", {D(3.14159), D(0.5)}, CU_FMT_OK, "3.14 0.5"},
    {"char", "%1$c%2$c", {I('o'), I('k')}, CU_FMT_OK, "ok"},
    {"null_string", "%1$s", {S(nullptr)}, CU_FMT_OK, "(null)"},
    {"pointer", "%1$p", {P(nullptr)}, CU_FMT_OK, "(nil)"},
    {"unused_extra_args", "%1$s", {S("a"), I(2), R()}, CU_FMT_OK, "a"},
    {"gap_in_numbers_is_fine", "%3$s", {R(), R(), S("c")}, CU_FMT_OK, "c"},
    {"bare_conversions_of_wide_values", "%1$i %2$u %2$lu %3$d", {LL(-7), LL(-1), LL(INT_MIN)}, CU_FMT_OK,
     "-7 4294967295 18446744073709551615 -2147483648"},
    {"percent_runs", "%%%%x%%", {}, CU_FMT_OK, "%%x%"},
    {"percents_between_conversions", "%s%%%d %%%u%%", {S("a"), I(5), I(-1)}, CU_FMT_OK, "a%5 %4294967295%"},

    {"percent_n", "abc%n", {I(0)}, CU_FMT_E_PERCENT_N, nullptr},
    {"percent_n_positional", "%1$n", {I(0)}, CU_FMT_E_PERCENT_N, nullptr},
    {"percent_lln", "%lln", {LL(0)}, CU_FMT_E_PERCENT_N, nullptr},
    {"string_for_int", "%1$s", {I(5)}, CU_FMT_E_TYPE, nullptr},
    {"int_for_string", "%1$d", {S("x")}, CU_FMT_E_TYPE, nullptr},
    {"double_for_int", "%1$f", {I(1)}, CU_FMT_E_TYPE, nullptr},
    {"int_for_pointer", "%1$p", {I(1)}, CU_FMT_E_TYPE, nullptr},
    {"reserved_arg", "%1$d", {R()}, CU_FMT_E_TYPE, nullptr},
    {"string_as_width", "%*d", {S("x"), I(1)}, CU_FMT_E_TYPE, nullptr},
    {"index_past_args", "%3$s", {S("a"), S("b")}, CU_FMT_E_INDEX, nullptr},
    {"index_zero", "%0$s", {S("a")}, CU_FMT_E_INDEX, nullptr},
    {"index_huge", "%99999999999$s", {S("a")}, CU_FMT_E_INDEX, nullptr},
    {"sequential_past_args", "%s %s", {S("a")}, CU_FMT_E_INDEX, nullptr},
    {"no_args", "%d", {}, CU_FMT_E_INDEX, nullptr},
    {"star_past_args", "%1$*2$d", {I(1)}, CU_FMT_E_INDEX, nullptr},
    {"mixed_seq_then_pos", "%s %2$s", {S("a"), S("b")}, CU_FMT_E_MIXED, nullptr},
    {"mixed_pos_then_seq", "%1$s %s", {S("a"), S("b")}, CU_FMT_E_MIXED, nullptr},
    {"mixed_star", "%1$*d", {I(1), I(2)}, CU_FMT_E_MIXED, nullptr},
    {"trailing_percent", "abc%", {}, CU_FMT_E_SPEC, nullptr},
    {"unknown_letter", "%1$y", {I(1)}, CU_FMT_E_SPEC, nullptr},
    {"glibc_m", "%m", {}, CU_FMT_E_SPEC, nullptr},
    {"long_double", "%1$Lf", {D(1)}, CU_FMT_E_SPEC, nullptr},
    {"wide_string", "%1$ls", {S("a")}, CU_FMT_E_SPEC, nullptr},
    {"huge_width", "%1$99999d", {I(1)}, CU_FMT_E_WIDTH, nullptr},
    {"huge_precision", "%1$.99999f", {D(1)}, CU_FMT_E_WIDTH, nullptr},
    {"huge_star_width", "%*d", {I(INT_MAX), I(1)}, CU_FMT_E_WIDTH, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, FmtTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fmt, NullArgumentsAreRefused) {
  char *out = nullptr;
  EXPECT_EQ(cu_fmt_args_1(nullptr, nullptr, 0, &out), CU_FMT_E_ARG);
  EXPECT_EQ(cu_fmt_args_1("x", nullptr, 0, nullptr), CU_FMT_E_ARG);
  EXPECT_EQ(cu_fmt_args_1("%s", nullptr, 1, &out), CU_FMT_E_ARG);
}

TEST(Fmt, OutputIsBounded) {
  // Many wide conversions cannot build a text of unbounded size.
  std::string fmt;
  for (int i = 0; i < 400; ++i) fmt += "%1$4000d";
  cu_error_arg_t a = I(1);
  char *out = nullptr;
  EXPECT_EQ(cu_fmt_args_1(fmt.c_str(), &a, 1, &out), CU_FMT_E_NOMEM);
}

TEST(Fmt, LongConversionsArriveWhole) {
  cu_error_arg_t a[2] = {S("a"), I(5)};
  char *out = nullptr;
  ASSERT_EQ(cu_fmt_args_1("%1$300s|%2$-299d|", a, 2, &out), CU_FMT_OK);
  EXPECT_EQ(std::string(out), std::string(299, ' ') + "a|5" + std::string(298, ' ') + "|");
  cu_rel_errmsg_1(out);
}

// A text longer than the formatter keeps between calls is parsed for each call, between calls
// with texts it does keep.
TEST(Fmt, TextsTooLongToKeepFormatEachTime) {
  const std::string lit(5000, 'x');
  const std::string longFmt = lit + "%s%%%d", shortFmt = "%2$d+%1$s";
  cu_error_arg_t a[2] = {S("a"), I(5)};
  for (int round = 0; round < 3; ++round)
    for (const std::string *f : {&longFmt, &longFmt, &shortFmt}) {
      char *out = nullptr;
      ASSERT_EQ(cu_fmt_args_1(f->c_str(), a, 2, &out), CU_FMT_OK);
      EXPECT_EQ(std::string(out), f == &shortFmt ? std::string("5+a") : lit + "a%5");
      cu_rel_errmsg_1(out);
    }
}

// The same buffer holding another text later (as a catalogue's or a record's buffer does) is
// formatted as what it holds now, also after a text that failed.
TEST(Fmt, ATextIsFormattedAsItReadsNow) {
  char buf[32];
  cu_error_arg_t a[2] = {S("x"), I(4)};
  const char *texts[] = {"%1$s-%2$d", "%2$d+%1$s", "%1$n", "%2$d+%1$s", "%1$s-%2$d"};
  const char *want[] = {"x-4", "4+x", nullptr, "4+x", "x-4"};
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
      std::snprintf(buf, sizeof buf, "%s", texts[i]);
      char *out = nullptr;
      int rc = cu_fmt_args_1(buf, a, 2, &out);
      if (!want[i]) {
        EXPECT_EQ(rc, CU_FMT_E_PERCENT_N);
        continue;
      }
      ASSERT_EQ(rc, CU_FMT_OK) << texts[i];
      EXPECT_STREQ(out, want[i]);
      cu_rel_errmsg_1(out);
    }
}

TEST(Fmt, ErrorNamesThePosition) {
  cu_error_arg_t a = S("x");
  char *out = nullptr;
  ASSERT_EQ(cu_fmt_args_1("abc %1$s %1$d", &a, 1, &out), CU_FMT_E_TYPE);
  cu_error_t *e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  char *msg = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
  EXPECT_STREQ(msg,
               "2600-107 The conversion at position 10 of the message text does "
               "not match the type of its argument.\n");
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);
}

vn_structured_data_element_t el(vn_data_type_t t, vn_value_t v) {
  vn_structured_data_element_t e{};
  e.data_type = t;
  e.value = v;
  return e;
}

TEST(FmtMsg, StructuredDataInserts) {
  vn_value_t s{}, i{}, u{}, big{}, f{}, b{};
  char name[] = "disk";
  s.ptr_char = name;
  i.val_int32 = -3;
  u.val_uint32 = 4000000000u;
  big.val_uint64 = 0xffffffffffffffffULL;
  f.val_float64 = 2.5;
  std::vector<vn_structured_data_element_t> ins = {el(VN_CHAR_PTR, s), el(VN_INT32, i),
                                                   el(VN_UINT32, u), el(VN_UINT64, big),
                                                   el(VN_FLOAT64, f)};
  // A binary value suits no conversion; a missing insert is refused.
  std::vector<vn_structured_data_element_t> bin = {el(VN_BINARY_PTR, b)};
  struct Case {
    const char *fmt;
    const std::vector<vn_structured_data_element_t> *ins;
    uint32_t count;
    int rc;
    const char *text;
  } cases[] = {
      {"%1$s %2$d %3$u %4$llu %5$.1f", &ins, 5, CU_FMT_OK, "disk -3 4000000000 18446744073709551615 2.5"},
      {"%1$s", &bin, 1, CU_FMT_E_TYPE, nullptr},
      {"%1$p", &bin, 1, CU_FMT_E_TYPE, nullptr},
      {"%2$s", &ins, 1, CU_FMT_E_INDEX, nullptr},
  };
  for (const Case &c : cases) {
    // The malloc form and the thread-buffer form give the same text and the same failure.
    char *out = nullptr;
    EXPECT_EQ(cu_fmt_msg_1(c.fmt, c.ins->data(), c.count, &out), c.rc) << c.fmt;
    if (c.text) {
      EXPECT_STREQ(out, c.text) << c.fmt;
    }
    if (c.rc == CU_FMT_OK) cu_rel_errmsg_1(out);
    std::string_view view = "untouched";
    EXPECT_EQ(vn::cu::format_msg(c.fmt, c.ins->data(), c.count, view), c.rc) << c.fmt;
    EXPECT_EQ(view, c.text ? std::string_view(c.text) : std::string_view("untouched")) << c.fmt;
  }
}

// Appending into a line gives the text, the code and the thread's error of format_msg, for the
// plain conversions it takes itself and for the ones it leaves to the general formatter; on a
// failure the line is as it was.
TEST(FmtMsg, IntoLineAsThreadBuffer) {
  vn_value_t s{}, neg{}, u{}, big{}, f{}, nul{}, wide{};
  char name[] = "user7";
  s.ptr_char = name;
  neg.val_int32 = -300;
  u.val_uint32 = 4000000000u;
  big.val_int64 = -5000000000LL;
  f.val_float64 = 2.5;
  std::string huge(CU_FMT_MAX_OUTPUT + 1, 'x');
  wide.ptr_char = huge.data();
  std::vector<vn_structured_data_element_t> ins = {el(VN_CHAR_PTR, s), el(VN_INT32, neg), el(VN_UINT32, u),
                                                   el(VN_INT64, big), el(VN_FLOAT64, f), el(VN_CHAR_PTR, nul),
                                                   el(VN_BINARY_PTR, nul), el(VN_CHAR_PTR, wide)};
  struct Case {
    const char *fmt;
    uint32_t count;
  } cases[] = {
      {"%s ended with %d", 2},                      // plain, sequential
      {"%3$u: %1$s %2$i %4$d %2$u", 4},             // plain, numbered, reused, 64-bit narrowed
      {"%4$lld %4$lu %2$hhd %2$hu", 4},             // plain with length modifiers
      {"at %6$s end", 6},                           // a null text
      {"%1$s", 0},                                  // no inserts
      {"%9$s", 8},                                  // an insert not given
      {"%2$s", 2},                                  // a number for a text
      {"%5$d", 5},                                  // a float for an integer
      {"%1$d", 1},                                  // a text for an integer
      {"%7$u", 7},                                  // a binary value
      {"%8$s", 8},                                  // longer than a text may be
      {"100%% of %1$s", 1},                         // "%%": the general formatter
      {"[%1$-8s] %5$.1f %2$5d", 5},                 // flags, widths, a float
      {"%1$s %z", 1},                               // a bad conversion
      {"plain text", 0},
  };
  for (const Case &c : cases) {
    std::string_view view;
    int want = vn::cu::format_msg(c.fmt, ins.data(), c.count, view);
    std::string wantText(view);
    std::string wantErr = want ? cu_current_errmsg() : "";
    cu_set_error_1(1, nullptr, "none.cat", 1, 1, "unrelated\n");
    std::string line = "head ";
    EXPECT_EQ(vn::cu::format_msg_into(c.fmt, ins.data(), c.count, line), want) << c.fmt;
    EXPECT_EQ(line, want ? "head " : "head " + wantText) << c.fmt;
    if (want) {
      EXPECT_EQ(cu_current_errmsg(), wantErr) << c.fmt;
    }
    // The same through a memo: once finding the format, then by the memo alone.
    vn::cu::FormatMemo memo;
    for (int round = 0; round < 2; ++round) {
      cu_set_error_1(1, nullptr, "none.cat", 1, 1, "unrelated\n");
      std::string again = "head ";
      EXPECT_EQ(vn::cu::format_msg_into(c.fmt, ins.data(), c.count, again, memo), want) << c.fmt << round;
      EXPECT_EQ(again, want ? "head " : "head " + wantText) << c.fmt << round;
      if (want) {
        EXPECT_EQ(cu_current_errmsg(), wantErr) << c.fmt << round;
      }
    }
    // Written straight into a line: a format of plain conversions held by the memo, as the
    // memo's call makes it, and only into room enough for all of it.
    const bool plain = c.fmt[0] != '[' && !std::strstr(c.fmt, "%%") && want == CU_FMT_OK;
    std::string room(wantText.size() + 4, '#');
    size_t n = 99;
    EXPECT_EQ(vn::cu::format_plain_to(c.fmt, ins.data(), c.count, memo, room.data(), room.size(), n), plain) << c.fmt;
    if (!plain) continue;
    EXPECT_EQ(std::string(room.data(), n), wantText) << c.fmt;
    {
      // With the inserts' text lengths as their decoder measured them (0: not known), the same.
      std::vector<uint32_t> lens;
      for (const auto &e : ins)
        lens.push_back(e.data_type == VN_CHAR_PTR && e.value.ptr_char ? uint32_t(std::strlen(e.value.ptr_char) + 1) : 0);
      std::string line(room.size(), '#');
      size_t k = 99;
      EXPECT_TRUE(vn::cu::format_plain_to(c.fmt, ins.data(), c.count, memo, line.data(), line.size(), k, lens.data()));
      EXPECT_EQ(std::string(line.data(), k), wantText) << c.fmt;
    }
    EXPECT_TRUE(vn::cu::format_plain_to(c.fmt, ins.data(), c.count, memo, room.data(), n, n)) << c.fmt;
    if (n) {
      EXPECT_FALSE(vn::cu::format_plain_to(c.fmt, ins.data(), c.count, memo, room.data(), n - 1, n)) << c.fmt;
    }
    // The memo of another format pointer, or none.
    std::string copy = c.fmt;
    EXPECT_FALSE(vn::cu::format_plain_to(copy.c_str(), ins.data(), c.count, memo, room.data(), room.size(), n));
    EXPECT_FALSE(vn::cu::format_plain_to(c.fmt, ins.data(), c.count, {}, room.data(), room.size(), n));
  }
  {
    // A text above the formatter's limit is not written however much room there is.
    vn::cu::FormatMemo memo;
    std::string line;
    EXPECT_NE(vn::cu::format_msg_into("%8$s", ins.data(), 8, line, memo), CU_FMT_OK);
    std::string room(CU_FMT_MAX_OUTPUT + 16, '#');
    size_t n = 0;
    EXPECT_FALSE(vn::cu::format_plain_to("%8$s", ins.data(), 8, memo, room.data(), room.size(), n));
  }
  std::string line;
  vn::cu::FormatMemo memo;
  EXPECT_EQ(vn::cu::format_msg_into("%1$s", nullptr, 1, line, memo), CU_FMT_E_ARG);
  EXPECT_EQ(vn::cu::format_msg_into(nullptr, ins.data(), 1, line, memo), CU_FMT_E_ARG);
  EXPECT_EQ(vn::cu::format_msg_into("%1$s", nullptr, 1, line), CU_FMT_E_ARG);
  EXPECT_EQ(vn::cu::format_msg_into(nullptr, ins.data(), 1, line), CU_FMT_E_ARG);
  EXPECT_EQ(line, "");
}

// A memo outlives the parsed format it names: after the thread has parsed enough other
// formats to reuse that entry, or for a format too long to keep, the memo's pointer is
// formatted again from its text.
TEST(FmtMsg, MemoNeverNamesAnotherFormat) {
  vn_value_t s{}, n{};
  s.ptr_char = const_cast<char *>("user7");
  n.val_int32 = 42;
  std::vector<vn_structured_data_element_t> ins = {el(VN_CHAR_PTR, s), el(VN_INT32, n)};
  char fmt[] = "%s ended with %d";
  std::string longFmt = "%s " + std::string(5000, 'y') + " %d";
  std::string longText = "user7 " + std::string(5000, 'y') + " 42";
  for (const char *f : {static_cast<const char *>(fmt), longFmt.c_str()}) {
    const std::string want = f == fmt ? "user7 ended with 42" : longText;
    vn::cu::FormatMemo memo;
    for (int round = 0; round < 3; ++round) {
      std::string line;
      ASSERT_EQ(vn::cu::format_msg_into(f, ins.data(), 2, line, memo), CU_FMT_OK);
      EXPECT_EQ(line, want) << round;
      // Other formats on the thread, enough to take every kept entry again.
      for (int k = 0; k < 12; ++k) {
        std::string other = "%s other " + std::to_string(round * 100 + k);
        std::string out;
        ASSERT_EQ(vn::cu::format_msg_into(other.c_str(), ins.data(), 2, out), CU_FMT_OK);
        EXPECT_EQ(out, "user7 other " + std::to_string(round * 100 + k));
      }
    }
  }
}

// %t shows a 64-bit microseconds value as local time (the audit templates' event time); "t"
// before an integer conversion stays the length modifier.
TEST(FmtMsg, TimeConversion) {
  setenv("TZ", "UTC", 1);
  tzset();
  vn_value_t t{}, n{};
  t.val_int64 = 1798415536859192LL;
  n.val_int64 = 7;
  std::vector<vn_structured_data_element_t> ins = {el(VN_INT64, t), el(VN_INT64, n)};
  char *out = nullptr;
  ASSERT_EQ(cu_fmt_msg_1("at %1$t, %2$td.", ins.data(), 2, &out), CU_FMT_OK);
  EXPECT_STREQ(out, "at 12/27/26 23:52:16 859192, 7.");
  cu_rel_errmsg_1(out);
  vn_value_t s{};
  s.ptr_char = const_cast<char *>("x");
  std::vector<vn_structured_data_element_t> str = {el(VN_CHAR_PTR, s)};
  EXPECT_EQ(cu_fmt_msg_1("%1$t", str.data(), 1, &out), CU_FMT_E_TYPE);
}

}  // namespace
