// The command library's value syntax, output quoting and error lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "srcli.h"

namespace {

// Captures what a call writes on a standard stream.
template <typename F>
std::string capture(FILE* stream, F&& fn) {
  // Text buffered before the call is flushed to the real stream first; otherwise it would land in
  // the capture file and be returned as output of fn.
  std::fflush(stream);
  int fd = fileno(stream);
  int saved = dup(fd);
  // A file takes output of any length before it is read back. With a pipe, fn would block once the
  // pipe was full, since reading starts after fn returns.
  char path[] = "/tmp/srcli_cap.XXXXXX";
  int tmp = mkstemp(path);
  dup2(tmp, fd);
  fn();
  // This flush has to come before the descriptor is restored, or text still in the stdio buffer
  // would go to the real stream and be missing from the result.
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string out;
  // tmp shares its file offset with the descriptor fn wrote through, so it stands at the end of
  // the output and must be rewound.
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  return out;
}

class Values : public ::testing::Test {
 protected:
  // The library keeps these settings between calls, so each test starts from the same ones. The
  // expected error lines depend on them: "op" and "::" give "ERROR::op::5::". A test may change
  // the delimiter, as the quoting test does, without affecting the next.
  void SetUp() override {
    srcli_set_progname("prog");
    srcli_set_phase(2);
    srcli_set_exitcode(0);
    srcli_set_operand("op");
    srcli_set_output_delimiter("::");
  }
  // The definition {a int32, b char_ptr}.
  sr_sd_def_t* int_and_string() {
    // The definition lives in the fixture's own storage and its names are string literals, so it
    // must not be passed to srcli_free_sd_defn.
    auto* def = reinterpret_cast<sr_sd_def_t*>(block_);
    def->count = 2;
    def->fields[0] = {VN_INT32, const_cast<char*>("a")};
    def->fields[1] = {VN_CHAR_PTR, const_cast<char*>("b")};
    return def;
  }
  // Room for the struct plus two fields; a third field needs a larger block. A plain byte array
  // has no alignment guarantee for the struct, hence the alignas.
  alignas(sr_sd_def_t) unsigned char block_[sizeof(sr_sd_def_t) + 2 * sizeof(sr_sd_field_t)];
};

TEST_F(Values, TypeAndQualifierNames) {
  // Names match in all lower or all upper case, not mixed: "ul" and "UL" give VN_UINT64, while
  // "Ul" gives 0, the result for an unknown name.
  struct Case {
    const char* text;
    int type;
  } cases[] = {{"int32", VN_INT32}, {"I", VN_INT32}, {"i", VN_INT32}, {"Int32", 0}, {"UL", VN_UINT64},
               {"ul", VN_UINT64}, {"Ul", 0},        {"rh", VN_RSRC_HANDLE_PTR}, {"sd_ptr_array", VN_SD_PTR_ARRAY},
               {"char_ptr", VN_CHAR_PTR}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(srcli_set_data_type(c.text), c.type) << c.text;
  EXPECT_EQ(srcli_set_qualifier("pk"), SR_PRIMARY_KEY);
  EXPECT_EQ(srcli_set_qualifier("ST"), SR_STANDARD);
  EXPECT_EQ(srcli_set_qualifier("Pk"), SR_UNKNOWN_QUALIFIER);
  EXPECT_EQ(capture(stdout, [] { srcli_print_datatype(0); }), "uknown");
  EXPECT_EQ(capture(stdout, [] { srcli_print_datatype(VN_UINT32_ARRAY); }), "uint32_array");
  EXPECT_EQ(capture(stdout, [] { srcli_print_qualifier(1); }), "system");
  EXPECT_EQ(capture(stdout, [] { srcli_print_qualifier(64); }), "");
}

TEST_F(Values, ParsingLeavesTheCursorWhereTheValueEnds) {
  // A number needs no digits to succeed: "abc" gives 0 with the cursor unmoved, so only the cursor
  // shows that nothing was read. Prefixes choose the base: "0x10" is 16 and "010" is 8. Blanks
  // after a closing quote are consumed, while blanks before an unquoted string belong to it.
  struct Case {
    int type;
    const char* text;
    int rc;
    const char* rest;     // what is left under the cursor
    std::string printed;  // format_column_value of the result
  } cases[] = {
      {VN_INT32, "12abc", 0, "abc", "12"},
      {VN_INT32, "abc", 0, "abc", "0"},
      {VN_INT32, "0x10", 0, "", "16"},
      {VN_UINT64, "010", 0, "", "8"},
      {VN_FLOAT32, "1.5", 0, "", "1.500000"},
      {VN_BINARY_PTR, "0x", 0, "", ""},
      {VN_BINARY_PTR, "0xA0ff rest", 0, " rest", "0xa0ff"},
      {VN_CHAR_PTR, "  lead", 0, "", "  lead"},
      {VN_CHAR_PTR, "'a\\'b'  x", 0, "x", "a\\'b"},
      {VN_INT32_ARRAY, "{1,2,}", 0, "", "{1,2}"},
      {VN_INT32_ARRAY, " {} ", 0, "", "{}"},
      {VN_CHAR_PTR_ARRAY, "{'a,b',c}", 0, "", "{\"a,b\",c}"},
      {VN_RSRC_HANDLE_PTR, " 1 2 3 4 5 6 tail", 0, "tail", "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006"},
      {VN_SD_PTR, "[5,abc] ", 0, "", "[5,abc]"},
      {VN_UNKNOWN, "zzz", 0, "zzz", ""},
  };
  sr_sd_def_t* def = int_and_string();
  for (const Case& c : cases) {
    const char* cur = c.text;
    // Zeroed so that printing and freeing below work on defined bits even if the parser stores
    // nothing.
    vn_value_t v{};
    int rc = srcli_string_to_value(&v, &cur, c.type, c.type == VN_SD_PTR ? ",]" : "", def);
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_STREQ(cur, c.rest) << c.text;
    EXPECT_EQ(capture(stdout, [&] { format_column_value(c.type, v); }), c.printed) << c.text;
    srcli_free_value(c.type, v);
  }
}

TEST_F(Values, MalformedValuesGiveTheirMessages) {
  // Near misses of each syntax: "0xabc" has an odd number of hex digits, "1 2 3 4 5" is one number
  // short of a handle's six, and 0x10000 is one above what 16 bits hold. A blank before "[" is
  // refused, although one before "{" is accepted.
  struct Case {
    int type;
    const char* text;
    const char* number;
  } cases[] = {
      {VN_BINARY_PTR, "0xabc", "2607-358"},
      {VN_BINARY_PTR, "abc", "2607-358"},
      {VN_INT32_ARRAY, "1,2", "2607-360"},
      {VN_INT32_ARRAY, "{1;2}", "2607-360"},
      {VN_SD_PTR, "[5 abc]", "2607-359"},
      {VN_SD_PTR, "[5,abc", "2607-359"},
      {VN_SD_PTR, " [5,abc]", "2607-359"},
      {VN_RSRC_HANDLE_PTR, "1 2 3 4 5", "2607-357"},
      {VN_RSRC_HANDLE_PTR, "0x10000 0 0 0 0 0", "2607-357"},
      {VN_RSRC_HANDLE_PTR, "-1 0 0 0 0 0", "2607-357"},
  };
  sr_sd_def_t* def = int_and_string();
  for (const Case& c : cases) {
    // Reset for each case, so that the 5 checked below comes from this case and not from an
    // earlier one.
    srcli_set_exitcode(0);
    const char* cur = c.text;
    vn_value_t v{};
    int rc = 0;
    std::string err = capture(stderr, [&] { rc = srcli_string_to_value(&v, &cur, c.type, ",]", def); });
    EXPECT_EQ(rc, -1) << c.text;
    EXPECT_EQ(srcli_get_exitcode(), 5) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // after the message number is left open.
    EXPECT_EQ(err.rfind("ERROR::op::5::::0::prog: " + std::string(c.number), 0), 0u) << err;
  }
  // An unclosed quote fails without a message.
  const char* cur = "'open";
  vn_value_t v{};
  EXPECT_EQ(capture(stderr, [&] { EXPECT_EQ(srcli_string_to_value(&v, &cur, VN_CHAR_PTR, "", nullptr), -1); }), "");
}

TEST_F(Values, OutputQuotingAndErrorLines) {
  // An inner newline is written as a backslash and an n, and a final one is dropped.
  EXPECT_EQ(capture(stdout, [] { srcli_output_string(stdout, "a\nb\n"); }), "a\\nb");
  srcli_push_output_type(SRCLI_OUT_ARRAY);
  // Inside an array a comma makes the string quoted, with a backslash put before each quote and
  // backslash in it. A "]" alone does not cause quoting.
  EXPECT_EQ(capture(stdout, [] { srcli_output_string(stdout, "x,\"y\\"); }), "\"x,\\\"y\\\\\"");
  EXPECT_EQ(capture(stdout, [] { srcli_output_string(stdout, "x]"); }), "x]");
  srcli_pop_output_type();
  srcli_pop_output_type();  // never below the base
  EXPECT_EQ(capture(stdout, [] { srcli_output_string(stdout, "x,y"); }), "x,y");
  srcli_set_output_delimiter("|");
  EXPECT_EQ(capture(stderr, [] { srcli_phase2_errmsg(7, "f", 13, "line1\nline2\n"); }), "ERROR|op|7|f|13|line1\\nline2\n");
  EXPECT_EQ(srcli_get_exitcode(), 7);
  // The error line's message is cut to its 4096-byte buffer.
  std::string long_name(5000, 'n');
  std::string line = capture(stderr, [&] { srcli_column_not_found(long_name.c_str()); });
  // The buffer's last byte holds the terminator, leaving 4095 characters of message. With the 14
  // characters before it and the newline after it, the line is 4110 long.
  EXPECT_EQ(line.size(), std::string("ERROR|op|5||0|").size() + 4095 + 1);
}

TEST_F(Values, StructuredDataDefinitions) {
  sr_sd_def_t* def = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(format_sd_defn("name::Host::type::char_ptr::name::Port::type::uint32", "::", &def, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(def->fields[0].name, "Host");
  EXPECT_EQ(def->fields[0].type, VN_CHAR_PTR);
  EXPECT_STREQ(def->fields[1].name, "Port");
  EXPECT_EQ(def->fields[1].type, VN_UINT32);
  srcli_free_sd_defn(def);
  // Each name must be followed by its type, in that order, and another keyword after a complete
  // pair is refused.
  for (const char* bad : {"name::a", "type::int32::name::a", "name::a::type::int32::bogus::x", ""}) {
    srcli_set_exitcode(0);
    capture(stderr, [&] { EXPECT_EQ(format_sd_defn(bad, "::", &def, &n), -1) << bad; });
    EXPECT_EQ(srcli_get_exitcode(), 5) << bad;
  }
  std::string copy;
  const char* end = nullptr;
  // A doubled delimiter ends the nested definition: copy receives what precedes "::::" and end
  // points just past it, into the operand itself.
  ASSERT_EQ(srcli_get_sd_defn("name::a::type::int32::::def::[7]", "::", copy, &end), 0);
  EXPECT_EQ(copy, "name::a::type::int32");
  EXPECT_STREQ(end, "def::[7]");
}

TEST_F(Values, ColumnDefinitions) {
  // Besides 0 and -1, the parser returns 1 for a table name alone and 2 when "name" follows the
  // table. A qualifier is an error when qual is false.
  struct Case {
    const char* operand;
    bool qual;
    int rc;
    size_t cols;
  } cases[] = {
      {"T::col::K::type::char_ptr::qual::pk::col::V::type::int32::def::5", true, 0, 2},
      {"T", true, 1, 0},
      {"T::name::V", true, 2, 0},
      {"T::type::int32::col::V", true, -1, 0},
      {"T::col::V::type::int32::qual::pk", false, -1, 1},
      {"T::col::V::def::5::type::int32", true, 0, 1},
      {"T::col::S::type::sd_ptr::sd_defn::name::a::type::int32::::def::[7]", true, 0, 1},
  };
  for (const Case& c : cases) {
    std::string table;
    std::vector<sr_column_t> cols;
    int rc = 0;
    capture(stderr, [&] { rc = srcli_parse_coldefs(c.operand, "::", c.qual, table, cols); });
    EXPECT_EQ(rc, c.rc) << c.operand;
    // The count is compared only after success, so cols in the failing cases has no effect.
    if (rc == 0) {
      EXPECT_EQ(cols.size(), c.cols) << c.operand;
    }
    // Runs after failures too, since columns parsed before the error may already be in the vector.
    srcli_free_columns(cols);
  }
  std::string table;
  std::vector<sr_column_t> cols;
  ASSERT_EQ(srcli_parse_coldefs("T::col::V::def::5::type::int32", "::", true, table, cols), 0);
  EXPECT_EQ(cols[0].default_value.val_int32, 0);  // "def" before "type" sets nothing
  srcli_free_columns(cols);
  // The "::::" closes the nested definition, so the "def" after it belongs to column S, and "[7]"
  // is read using the field a just defined.
  ASSERT_EQ(srcli_parse_coldefs("T::col::S::type::sd_ptr::sd_defn::name::a::type::int32::::def::[7]", "::", true, table, cols), 0);
  ASSERT_NE(cols[0].sd_def, nullptr);
  EXPECT_EQ(cols[0].default_value.ptr_sd->elements[0].value.val_int32, 7);
  // No "qual" was given, so the column gets the standard qualifier.
  EXPECT_EQ(cols[0].qualifier, SR_STANDARD);
  srcli_free_columns(cols);
}

}  // namespace
