// Parsers of values and lists, node files, the start-up check, selections of operands and
// structured data typed by the user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "vqcli.h"
#include "vn_test_root.h"

namespace {

// The outcome of one parse. For strings, binaries, arrays and structured data, v points to
// allocated memory that the calling test has to release, since nothing here frees it.
struct Parsed {
  int rc;
  vn_value_t v;
  size_t used;
  std::string err;
};
// Runs the parser on a cursor that starts at text. The parser moves the cursor past what it took,
// so the distance moved shows how much was read, and 0 means nothing was. Both stops and def may
// be left null.
Parsed parse(const char *text, int32_t type, const char *stops = nullptr, const vq_qdef_sd_rsp_t *def = nullptr) {
  Parsed p{};
  const char *cur = text;
  p.err = err_of([&] { p.rc = vqcli_string_to_value(&p.v, &cur, type, stops, def); });
  p.used = size_t(cur - text);
  return p;
}

// Text that is no number for its type is not an error: the return code stays 0, the value is 0 and
// the cursor does not move. 4294967296 is one more than a VN_UINT32 can hold, so it reads as
// nothing there but in full as a VN_INT64. A leading 0 means octal, so "010" gives 8.
TEST(Values, Numbers) {
  Fresh f;
  struct Case {
    const char *text;
    int32_t type;
    int64_t want;
    // Characters taken, blanks on both sides included: " 0x1f " counts 6.
    size_t used;
  } cases[] = {
      {" 0x1f ", VN_INT32, 31, 6},      {"abc", VN_INT32, 0, 0},          {"010", VN_UINT32, 8, 3},
      {"-5", VN_INT32, -5, 2},          {"4294967296", VN_UINT32, 0, 0},  // too wide: not read
      {"-1", VN_UINT32, 0, 0},          {"2147483648", VN_INT32, 0, 0},   {"4294967296", VN_INT64, 4294967296, 10},
      {"99999999999999999999", VN_UINT64, 0, 0},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.text, c.type);
    // The code is 0 even for "abc", so a caller can tell an unread number from a real 0 by the
    // cursor alone.
    EXPECT_EQ(p.rc, 0) << c.text;
    // Reads the union through the member that fits the type and widens it for one comparison. The
    // VN_UINT64 row goes through val_int64, which is enough because it expects 0.
    int64_t got = c.type == VN_INT32 ? p.v.val_int32 : c.type == VN_UINT32 ? int64_t(p.v.val_uint32) : p.v.val_int64;
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(p.used, c.used) << c.text;
  }
  Parsed d = parse(" 2.5e1 ", VN_FLOAT64);
  EXPECT_EQ(d.v.val_float64, 25.0);
  EXPECT_EQ(d.used, 7u);
}

TEST(Values, StringsBinariesHandles) {
  Fresh f;
  vqcli_set_phase(2);
  // A quoted string ends at its matching quote, so 4 characters are taken and cd is left for the
  // caller.
  Parsed s = parse("'ab'cd", VN_CHAR_PTR);
  EXPECT_STREQ(s.v.ptr_char, "ab");
  EXPECT_EQ(s.used, 4u);
  free(s.v.ptr_char);
  // An escaped quote does not end the string, and its backslash stays in the value: the result is
  // the four characters a, backslash, quote, b.
  s = parse("\"a\\\"b\" x", VN_CHAR_PTR);
  EXPECT_STREQ(s.v.ptr_char, "a\\\"b");
  free(s.v.ptr_char);
  // Without quotes the string runs up to a character from stops, here the comma.
  s = parse("ab,cd", VN_CHAR_PTR, ",");
  EXPECT_STREQ(s.v.ptr_char, "ab");
  free(s.v.ptr_char);
  // A quote that is never closed is an error, unlike a number that cannot be read.
  s = parse("\"open", VN_CHAR_PTR);
  EXPECT_EQ(s.rc, -1);
  EXPECT_NE(s.err.find("2612-039"), std::string::npos);

  // Two hex digits make a byte, in either case of letter: aB and c0 give length 2.
  Parsed b = parse("0xaBc0", VN_BINARY_PTR);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.v.ptr_binary->length, 2u);
  EXPECT_EQ(b.v.ptr_binary->data[0], 0xab);
  free(b.v.ptr_binary);
  // A bare 0x is a valid binary of length 0. It is still an allocated block, so it has to be freed
  // like the others.
  b = parse("0x", VN_BINARY_PTR);
  EXPECT_EQ(b.v.ptr_binary->length, 0u);
  free(b.v.ptr_binary);
  // The first has an odd number of digits, the second lacks the 0x prefix.
  for (const char *bad : {"0xabc", "12"}) {
    b = parse(bad, VN_BINARY_PTR);
    EXPECT_EQ(b.rc, -1);
    EXPECT_NE(b.err.find("2612-040"), std::string::npos);
  }

  vn_resource_handle_t rh;
  // A handle is six numbers: two of 16 bits, then four of 32 bits that fill id[0] to id[3]. The
  // sixth, 0x44, therefore lands in id[3], and half 0 is the first number.
  EXPECT_EQ(vqcli_parse_rh("0x4005 0x0001 0x11 0x22 0x33 0x44", &rh), 0);
  EXPECT_EQ(rh.id[3], 0x44u);
  EXPECT_EQ(vn_rh_half(&rh, 0), 0x4005);
  // One number too few, a first number above 16 bits, and a last number above 32 bits.
  for (const char *bad : {"1 2 3 4 5", "0x10000 0 0 0 0 0", "1 2 3 4 5 0x100000000"}) {
    std::string e = err_of([&] { EXPECT_EQ(vqcli_parse_rh(bad, &rh), -1); });
    EXPECT_NE(e.find("2612-004"), std::string::npos) << bad;
  }
}

// The definition points into els and copies nothing, so the vector must outlive it and must not
// grow while it is in use.
vq_qdef_sd_rsp_t sd_def(std::vector<vq_sd_element_t> &els) {
  vq_qdef_sd_rsp_t d{};
  d.vq_elements = els.data();
  d.vq_element_count = uint32_t(els.size());
  return d;
}

TEST(Values, StructuredDataAndArrays) {
  Fresh f;
  vqcli_set_phase(2);
  // The definition gives the type by which the parser reads the value at that position; the last
  // field numbers the elements from 0.
  std::vector<vq_sd_element_t> three = {{nullptr, nullptr, nullptr, VN_INT32, 0},
                                         {nullptr, nullptr, nullptr, VN_CHAR_PTR, 1},
                                         {nullptr, nullptr, nullptr, VN_INT32_ARRAY, 2}};
  vq_qdef_sd_rsp_t d3 = sd_def(three);
  // Commas inside quotes or inside the braces of a nested array do not separate elements, so this
  // is three values and not five.
  Parsed p = parse("[1,\"a,b\",{2,3}] ", VN_SD_PTR, nullptr, &d3);
  ASSERT_EQ(p.rc, 0) << p.err;
  ASSERT_EQ(p.v.ptr_sd->element_count, 3u);
  EXPECT_STREQ(p.v.ptr_sd->elements[1].value.ptr_char, "a,b");
  EXPECT_EQ(p.v.ptr_sd->elements[2].value.ptr_array->element_count, 2u);
  // Releases the nested string and array along with the outer block, then sets the pointer to
  // null, which the next check relies on.
  free_indirect_data(&p.v, VN_SD_PTR);
  EXPECT_EQ(p.v.ptr_void, nullptr);

  // The same three values against a definition of two elements: the counts must match, so this
  // fails with 2612-361.
  std::vector<vq_sd_element_t> two(three.begin(), three.begin() + 2);
  vq_qdef_sd_rsp_t d2 = sd_def(two);
  p = parse("[1,\"a,b\",{2,3}]", VN_SD_PTR, nullptr, &d2);
  EXPECT_EQ(p.rc, -1);
  EXPECT_NE(p.err.find("2612-361"), std::string::npos);

  // A quoted "]" does not end the value: what the output writes reads back.
  std::vector<vq_sd_element_t> strs = {{nullptr, nullptr, nullptr, VN_CHAR_PTR, 0},
                                        {nullptr, nullptr, nullptr, VN_CHAR_PTR, 1}};
  vq_qdef_sd_rsp_t ds = sd_def(strs);
  p = parse("[\"x]\",y]", VN_SD_PTR, nullptr, &ds);
  ASSERT_EQ(p.rc, 0) << p.err;
  ASSERT_EQ(p.v.ptr_sd->element_count, 2u);
  EXPECT_STREQ(p.v.ptr_sd->elements[0].value.ptr_char, "x]");
  free_indirect_data(&p.v, VN_SD_PTR);

  // Empty brackets need no definition, as there is no element to give a type to. The result is an
  // allocated block with a count of 0, not a null pointer.
  p = parse("[]", VN_SD_PTR);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.v.ptr_sd->element_count, 0u);
  free_indirect_data(&p.v, VN_SD_PTR);
  EXPECT_EQ(parse("[1]", VN_SD_PTR).rc, -1);  // without a definition only [] is known

  p = parse("{}", VN_INT32_ARRAY);
  EXPECT_EQ(p.v.ptr_array->element_count, 0u);
  free_indirect_data(&p.v, VN_INT32_ARRAY);
  // An array whose closing brace is missing is refused, even though both of its elements could be
  // read.
  p = parse("{1,2", VN_INT32_ARRAY);
  EXPECT_EQ(p.rc, -1);
  EXPECT_NE(p.err.find("2612-362"), std::string::npos);
  // Builds {0,1,...,39,x,}. The comma before the closing brace starts one more, empty string, so
  // the count is 40 + 1 + 1 = 42 and element 41 is "".
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += std::to_string(i) + ",";
  many += "x,}";
  p = parse(many.c_str(), VN_CHAR_PTR_ARRAY);  // storage doubles past eight
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.v.ptr_array->element_count, 42u);
  EXPECT_STREQ(p.v.ptr_array->elements[41].ptr_char, "");
  free_indirect_data(&p.v, VN_CHAR_PTR_ARRAY);
}

// Four list parsers that share a delimiter but treat empty items differently: name lists skip
// them, pair lists give them a meaning, access lists refuse them.
TEST(Lists, NamesWildcardsPairsAccess) {
  Fresh f;
  // Empty items are dropped, so "a::::b::" counts 2. A leading * item sets wild and still counts
  // as an item. After * come nothing or certain letters, with a number allowed after p or b; "*x"
  // and "*p12z" fail.
  struct Case {
    const char *text;
    int rc, wild;
    uint32_t count;
  } names[] = {
      {"a::::b::", 0, 0, 2}, {"*p0x20::Name", 0, 1, 2}, {"*d", 0, 1, 1}, {"*", 0, 1, 1},
      {"*x", -1, 0, 0},      {"*p12z", -1, 0, 0},      {"", 0, 0, 0},   {"*b7", 0, 1, 1},
  };
  for (const Case &c : names) {
    // The outputs start without a value, so the parser has to set them on failing rows too: the
    // count and the wildcard mark are expected to be 0 there, and free(l) still runs.
    vqcli_list_t l;
    uint32_t n;
    int w;
    std::string e = err_of([&] { EXPECT_EQ(vqcli_parse_name_list(c.text, "::", &l, &n, &w), c.rc) << c.text; });
    EXPECT_EQ(n, c.count) << c.text;
    EXPECT_EQ(w, c.wild) << c.text;
    if (c.rc) {
      EXPECT_NE(e.find("2612-034"), std::string::npos);
    }
    free(l);
  }
  // The counts are of strings, not of pairs: "a::1" is 2. An empty item where a name should stand
  // ends the attributes and starts the options, as in "a::1::::o::v" with 2 and 2. An empty item
  // where a value should stand is an empty value, so "a::::b::2" gives 4 strings.
  struct Pair {
    const char *text;
    bool opts;
    int rc;
    uint32_t pairs, options;
    const char *msg;
  } pairs[] = {
      {"a::1::b::::", false, -1, 0, 0, "2612-035"}, {"a::1::::o::v", true, 0, 2, 2, nullptr},
      {"a::1::::o::v", false, -1, 0, 0, "2612-035"}, {"a::::b::2", false, 0, 4, 0, nullptr},
      {"a::1::b", false, -1, 0, 0, "2612-036"},      {"a::1::::o", true, -1, 0, 0, "2612-038"},
      {"a::1::::o::v::::x", true, -1, 0, 0, "2612-037"},
  };
  for (const Pair &c : pairs) {
    vqcli_list_t l = nullptr, o = nullptr;
    // Starting at 9 proves that the parser itself writes the 0 expected after a failure.
    uint32_t n = 9, on = 9;
    std::string e = err_of([&] {
      // Null option outputs mean that the command takes no options. The empty name that would
      // start them is then the error 2612-035.
      EXPECT_EQ(vqcli_parse_name_value_list(c.text, "::", &l, &n, c.opts ? &o : nullptr, c.opts ? &on : nullptr), c.rc)
          << c.text;
    });
    EXPECT_EQ(n, c.pairs) << c.text;
    if (c.opts) {
      EXPECT_EQ(on, c.options) << c.text;
    }
    if (c.msg) {
      EXPECT_NE(e.find(c.msg), std::string::npos) << c.text << e;
    }
    // Runs for failing rows as well, so a failed parse must leave both pointers either null or fit
    // for free.
    free(l);
    free(o);
  }
  vqcli_list_t acl;
  uint32_t n;
  // Identities and permissions alternate, so this list holds 4 strings. A permission of 0 is
  // accepted when it stands alone.
  EXPECT_EQ(vqcli_parse_access_list("joe@h::rw::x::0", "::", &acl, &n), 0);
  EXPECT_EQ(vqcli_check_acl_permissions(acl, n), 0);
  free(acl);
  // An empty identity, an empty permission and a permission that is missing altogether.
  for (const char *bad : {"::rw", "joe::", "joe"}) {
    std::string e = err_of([&] { EXPECT_EQ(vqcli_parse_access_list(bad, "::", &acl, &n), -1); });
    EXPECT_TRUE(e.find("2612-370") != std::string::npos || e.find("2612-371") != std::string::npos) << bad;
  }
  // "rw0" is bad because 0 cannot be joined with letters, "rk" because k is no permission letter.
  // "0" alone and "rq" are good.
  char *perms[] = {(char *)"a", (char *)"rw0", (char *)"b", (char *)"0", (char *)"c", (char *)"rq", (char *)"d",
                   (char *)"rk"};
  // The check goes on after the first bad permission, so one call must name both bad ones and
  // leave out the good "rq".
  std::string e = err_of([&] { EXPECT_EQ(vqcli_check_acl_permissions(perms, 8), -1); });
  EXPECT_NE(e.find("\"rw0\""), std::string::npos);
  EXPECT_NE(e.find("\"rk\""), std::string::npos);
  EXPECT_EQ(e.find("\"rq\""), std::string::npos);
}

TEST(Lists, NodeNames) {
  Fresh f;
  char **names;
  uint32_t n;
  // Blanks around a name go, quotes keep the blank inside "be ta", and the comma at the end adds
  // no fourth name.
  ASSERT_EQ(vqcli_parse_nodename_list("  alpha  ,\"be ta\",gamma,", &names, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(names[0], "alpha");
  EXPECT_STREQ(names[1], "be ta");
  vqcli_free_nodename_list(names, n);
  // An empty item between two commas is an error, although a single comma at the end is not.
  std::string e = err_of([&] { EXPECT_EQ(vqcli_parse_nodename_list("a,,b", &names, &n), -1); });
  EXPECT_NE(e.find("2612-362"), std::string::npos);
  // Quoted names may hold as many commas as they like; the room made counts commas.
  ASSERT_EQ(vqcli_parse_nodename_list("\"a,b,c\"", &names, &n), 0);
  EXPECT_EQ(n, 1u);
  vqcli_free_nodename_list(names, n);
}

// A directory for the files of one test. dir is set from root.path(), so root has to stay declared
// before it.
struct Root {
  vn_test::RunRoot root{"vqcli-root-"};
  std::string dir = root.path();
  // Writes body to dir + rel, replacing a file of that name, and returns the full path. rel must
  // begin with a slash, because the two are simply joined; missing parent directories are made
  // first.
  std::string put(const std::string &rel, const std::string &body) {
    std::string p = dir + rel;
    std::string mk = "mkdir -p $(dirname " + p + ")";
    if (system(mk.c_str())) {
    }
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << body;
    return p;
  }
};

// The reader takes the first word of each line and joins the words with commas. Comment lines and
// empty lines are skipped, but a line of blanks gives an empty name, hence ",alpha". The last line
// counts without a newline, and a name of 500 characters comes back whole.
TEST(NodeFiles, Reader) {
  Fresh f;
  Root r;
  vqcli_set_phase(2);
  struct Case {
    std::string body;
    int rc;
    const char *want, *msg;
    // 0 after a good read, 2 when the file holds no names. The missing file at the end of the test
    // gives 1.
    int file_error;
  } cases[] = {
      {"# c\n\nalpha  more words\nbeta\tx\ngamma", 0, "alpha,beta,gamma", nullptr, 0},
      {"  \nalpha\n", 0, ",alpha", nullptr, 0},
      {std::string(500, 'n') + "\nz\n", 0, nullptr, nullptr, 0},
      {"# only\n#comments\n", -1, nullptr, "2612-380", 2},
  };
  for (const Case &c : cases) {
    // The file error is kept inside the library between calls, so it is cleared before each row.
    vqcli_set_fileerror(0);
    std::string p = r.put("/nodes", c.body);
    // Null at the start, which keeps the free below harmless if a failed read stores nothing.
    char *names = nullptr;
    std::string e = err_of([&] { EXPECT_EQ(vqcli_read_nodelist_file(p.c_str(), &names), c.rc); });
    if (c.want) {
      EXPECT_STREQ(names, c.want);
    }
    // The row without want or msg is the long name, too long to write out in the table.
    if (!c.want && c.rc == 0) {
      EXPECT_EQ(std::string(names), std::string(500, 'n') + ",z");
    }
    if (c.msg) {
      EXPECT_NE(e.find(c.msg), std::string::npos);
    }
    EXPECT_EQ(vqcli_get_fileerror(), c.file_error);
    free(names);
  }
  char *names = nullptr;
  std::string e = err_of([&] { EXPECT_EQ(vqcli_read_nodelist_file((r.dir + "/missing").c_str(), &names), -1); });
  // The operand is empty, the exit code is 5, and the number after fopen is errno: 2 is ENOENT, no
  // such file.
  EXPECT_NE(e.find("ERROR::::5::fopen::2::"), std::string::npos) << e;
  EXPECT_NE(e.find("2612-378"), std::string::npos);
  EXPECT_EQ(vqcli_get_fileerror(), 1);
}

// Red Hat Enterprise Linux 3 passes, and 4 passes with Update 2 but not without an update. For
// SUSE 9, PATCHLEVEL = 4 turns the answer to 0 when it stands on the first line; on a second line
// it has no effect.
TEST(StartUp, DistributionTest) {
  Root r;
  struct Case {
    const char *file, *line;
    int want;
  } cases[] = {
      {"/etc/redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon Update 4)\n", 1},
      {"/etc/redhat-release", "Red Hat Enterprise Linux ES release 4 (Nahant Update 2)\n", 1},
      {"/etc/redhat-release", "Red Hat Enterprise Linux ES release 4 (Nahant)\n", 0},
      {"/etc/redhat-release", "Fedora release 3 (Heidelberg)\n", 0},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\nPATCHLEVEL = 4\n", 1},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 4\n", 0},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 2\n", 1},
  };
  for (const Case &c : cases) {
    // Clears the files of the row before. Otherwise a Red Hat release file would still be there
    // when the SUSE rows run.
    std::string rm = "rm -rf " + r.dir + "/etc";
    ASSERT_EQ(system(rm.c_str()), 0);
    r.put(c.file, c.line);
    EXPECT_EQ(isRHEL3_or_SLES9_or_RHEL4UP(), c.want) << c.line;
  }
  // With neither release file present the answer is 0.
  std::string rm = "rm -rf " + r.dir + "/etc";
  ASSERT_EQ(system(rm.c_str()), 0);
  EXPECT_EQ(isRHEL3_or_SLES9_or_RHEL4UP(), 0);
}

// The operand is class, name and node list. Each part given becomes one condition, and the two are
// put in parentheses and joined with && when both are there. A double quote inside a name is
// escaped with a backslash, so that text typed by the user stays inside its string.
TEST(Operands, SelectionsQuoteEveryName) {
  Fresh f;
  struct Case {
    const char *text;
    // Picks the attribute compared and whether the nodes are written as numbers or as quoted
    // strings.
    int mode;
    const char *want;
  } cases[] = {
      {"C::n::1,2", VQCLI_NODES_NAMES, "(Name==\"n\")&&(NodeNameList|<{\"1\",\"2\"})"},
      {"C::n::1,2", VQCLI_NODES_NUMBERS, "(Name==\"n\")&&(NodeList|<{1,2})"},
      {"C::n::1,2", VQCLI_NODES_NAMES_NODELIST, "(Name==\"n\")&&(NodeList|<{\"1\",\"2\"})"},
      // Numbers only when every item is an integer.
      {"C::::1,x')||(1==1", VQCLI_NODES_NUMBERS, "NodeNameList|<{\"1\",\"x')||(1==1\"}"},
      {"C::a'||'b\"::", VQCLI_NODES_NAMES, "Name==\"a'||'b\\\"\""},
      {"C::::", VQCLI_NODES_NAMES, ""},
      // The node-name parser: blanks around a name go, a quoted name keeps its blank.
      {"C::::alpha , \"be ta\"", VQCLI_NODES_NAMES, "NodeNameList|<{\"alpha\",\"be ta\"}"},
  };
  for (const Case &c : cases) {
    RsrcDesc *d = nullptr;
    ASSERT_EQ(parse_cnn(c.text, "::", 0, c.mode, &d), 0) << c.text;
    EXPECT_EQ(d->selection, c.want) << c.text;
    // The flag has to agree with the text: "C::::" names nothing, so the selection is empty and
    // the flag is off.
    EXPECT_EQ(d->has_selection, *c.want != 0);
    freeRsrcDesc(d);
  }
  RsrcDesc *d = nullptr;
  // The delimiter is free to choose. The operand kept for messages stops after the node list, and
  // what follows, here Name, is counted as a name.
  ASSERT_EQ(parse_cnn("C;n;a,b;Name", ";", 0, VQCLI_NODES_NAMES, &d), 0);
  EXPECT_EQ(d->class_name, "C");
  EXPECT_EQ(d->operand, "C;n;a,b");
  ASSERT_EQ(d->name_count, 1u);
  freeRsrcDesc(d);
  // The class may not be empty, and the message repeats the operand as typed.
  std::string e = err_of([&] { EXPECT_EQ(parse_cnn("::n", "::", 0, 0, &d), -1); });
  EXPECT_NE(e.find("2612-002 Not a recognized operand: ::n."), std::string::npos);
  // Here a class on its own is not enough; parse_cs refuses it as an unrecognized operand.
  e = err_of([&] { EXPECT_EQ(parse_cs("C", "::", 0, 0, &d), -1); });
  EXPECT_NE(e.find("2612-002"), std::string::npos);
  // The middle part is already a selection and is taken over unchanged. The third part stays out
  // of the stored operand.
  ASSERT_EQ(parse_cs("C::A==1::x", "::", 0, 0, &d), 0);
  EXPECT_EQ(d->selection, "A==1");
  EXPECT_EQ(d->operand, "C::A==1");
  freeRsrcDesc(d);
}

// Node lists of class operands go through the node-name parser: quoted names, no empty item,
// a node named twice kept once.
TEST(Operands, ClassNodeLists) {
  Fresh f;
  RsrcDesc *d = nullptr;
  ASSERT_EQ(parse_class_list("C::a, \"b c\",a", "::", VQCLI_CLIST_NODES, &d), 0);
  // The first mention of a node decides its place, so the second a adds nothing and the order is
  // kept.
  EXPECT_EQ(d->node_list, (std::vector<std::string>{"a", "b c"}));
  freeRsrcDesc(d);
  std::string e = err_of([&] { EXPECT_EQ(parse_class_list("C::a,,b", "::", VQCLI_CLIST_NODES, &d), -1); });
  EXPECT_NE(e.find("2612-362"), std::string::npos) << e;
}

// With 1 as the third argument, the last part of the operand is the path of a node file instead of
// a list. The names read from it are quoted as typed names are, so the single quote in n'1 is
// plain text.
TEST(Operands, NodeFileSelection) {
  Fresh f;
  Root r;
  std::string p = r.put("/nodes", "n'1\nn2\n");
  RsrcDesc *d = nullptr;
  ASSERT_EQ(parse_cs(("C::A>1::" + p).c_str(), "::", 1, 0, &d), 0);
  EXPECT_EQ(d->selection, "(A>1)&&(NodeNameList|<{\"n'1\",\"n2\"})");
  freeRsrcDesc(d);
  // The names in the file are not integers, so even the numbers mode compares NodeNameList.
  // node_text stays empty because no list was typed.
  ASSERT_EQ(parse_cnn(("C::x::" + p).c_str(), "::", 1, VQCLI_NODES_NUMBERS, &d), 0);
  EXPECT_EQ(d->selection, "(Name==\"x\")&&(NodeNameList|<{\"n'1\",\"n2\"})");
  EXPECT_EQ(d->node_text, "");
  freeRsrcDesc(d);
}

TEST(TypedStructuredData, ElementsInOrder) {
  Fresh f;
  vqcli_set_phase(2);
  // Types and values alternate, so 4 strings make 2 elements. The type may stand in parentheses or
  // not, blanks around a number are accepted, and a string needs no quotes to keep its blank.
  char *pairs[] = {(char *)"VN_INT32", (char *)" 7 ", (char *)"(VN_CHAR_PTR)", (char *)"a b"};
  vn_structured_data_t *sd = nullptr;
  ASSERT_EQ(vqcli_build_sd(0, "C", 4, "act", 1, pairs, 4, &sd), 0);
  ASSERT_EQ(sd->element_count, 2u);
  EXPECT_EQ(sd->elements[0].value.val_int32, 7);
  EXPECT_STREQ(sd->elements[1].value.ptr_char, "a b");
  vqcli_free_sd_value(sd);
  // A type name that is not known fails the whole build.
  char *bad[] = {(char *)"(VN_NOPE)", (char *)"1"};
  std::string e = err_of([&] { EXPECT_EQ(vqcli_build_sd(0, "C", 4, "act", 1, bad, 2, &sd), -1); });
  EXPECT_NE(e.find("2612-366"), std::string::npos);
}

}  // namespace

namespace {

// Without a mechanism, a name with @ is a user (type 4) and one without is a host (type 8), both
// under unix. The prefix host: means unix as well, while none: gives a user even without @. NODEID
// is replaced by the node id in hex. An unknown mechanism leaves type 0 and empty strings.
TEST(AclEdits, Identities) {
  Fresh f;
  Root r;
  uint64_t node = 0;
  // The NODEID rows need a real id to compare with, so the test is skipped when none can be read.
  if (vqcli_get_hex_node_id(&node) != 0) GTEST_SKIP() << "no node id under the run root";
  char hex[24];
  // 0x and 16 digits padded with zeros, the form expected in place of NODEID. That is 18
  // characters and a terminator, which fits in 24.
  snprintf(hex, sizeof hex, "0x%16.16llx", (unsigned long long)node);
  struct Case {
    const char *in;
    int rc, type;
    std::string mech, id;
  } cases[] = {
      {"UNAUTHENT", 0, 1, "", ""},
      {"*", 0, 8, "unix", "*"},
      {"host1", 0, 8, "unix", "host1"},
      {"joe@host1", 0, 4, "unix", "joe@host1"},
      {"host:joe@h", 0, 4, "unix", "joe@h"},
      {"host:h2", 0, 8, "unix", "h2"},
      {"none:mapped", 0, 4, "none", "mapped"},
      {"joe@NODEID", 0, 4, "unix", std::string("joe@") + hex},
      {"NODEID", 0, 8, "unix", hex},
      {"krb5:joe", -1, 0, "", ""},
  };
  vqcli_set_phase(2);
  for (const Case &c : cases) {
    vqcli_acl_id_t id;
    std::string e = err_of([&] { EXPECT_EQ(vqcli_acl_identity(c.in, &id), c.rc) << c.in; });
    EXPECT_EQ(id.type, c.type) << c.in;
    EXPECT_EQ(id.mechanism, c.mech) << c.in;
    EXPECT_EQ(id.identity, c.id) << c.in;
    if (c.rc) {
      EXPECT_NE(e.find("2612-369"), std::string::npos);
    }
  }
}

// Each of the ten letters of "qlevdcsoax" is one bit, from q = 0x001 to x = 0x200. r stands for
// the first four (0x00F) and w for the next four (0x0F0), so rw is 0x0FF. a and x belong to
// neither and must be given by themselves.
TEST(AclEdits, PermissionStrings) {
  Fresh f;
  struct Case {
    const char *text;
    size_t len;  // letters taken from the text
    int rc;
    uint32_t bits;
  } cases[] = {
      {"q", 1, 0, 0x001},          {"rw", 2, 0, 0x0FF},   {"qlevdcsoax", 10, 0, 0x3FF},
      {"r", 1, 0, 0x00F},          {"w", 1, 0, 0x0F0},    {"", 0, 0, 0},
      {"ax::more", 2, 0, 0x300},   // only the letters between the two positions
      {"R", 1, 36, 0},             {"rZ", 2, 36, 0x00F},  {"q-", 2, 36, 0x001},
  };
  vqcli_set_phase(2);
  for (const Case &c : cases) {
    // The exit code only grows, so without the reset a row that expects 0 could see the 1 of an
    // earlier row.
    vqcli_reset_state();
    // A value no row expects, so the empty text must really store 0.
    uint32_t bits = 0xdead;
    std::string e = err_of([&] { EXPECT_EQ(vqcli_permstr_to_bitmap(c.text, c.text + c.len, &bits), c.rc) << c.text; });
    if (c.rc == 0) {
      EXPECT_EQ(bits, c.bits) << c.text;
      EXPECT_EQ(e, "") << c.text;
      EXPECT_EQ(vqcli_get_exitcode(), 0);
    } else {
      EXPECT_NE(e.find("::sec_translate_perms::"), std::string::npos) << e;
      EXPECT_NE(e.find("2612-373"), std::string::npos) << e;
      EXPECT_EQ(vqcli_get_exitcode(), 1);
    }
  }
  // A mask reads back as single letters, in the broker's order.
  char letters[40];
  // All ten bits are set, and they come back as ten single letters, never as r or w.
  ASSERT_EQ(sec_translate_bitmask(0x3FF, &vq_acl_permission_set, letters), 0);
  EXPECT_STREQ(letters, "qlevdcsoax");
}

// The entries of an ACL, decoded by the ACL library, as "type mech id perm" in ACL order.
std::vector<std::string> entries_of(const sec_acl_buffer_desc &acl) {
  sec_acle_list_desc list{0, nullptr};
  EXPECT_EQ(sec_list_acl(&acl, &list), 0);
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.count; ++i) {
    const sec_acle_desc *e = list.acles[i];
    char perm[16];
    // With # a zero is printed as plain 0, without 0x. The unauthenticated entry therefore reads
    // "1  - 0", with two blanks around its empty mechanism.
    snprintf(perm, sizeof perm, "%#x", e->perm);
    out.push_back(std::to_string(e->type) + " " + e->mech + " " + (e->id ? e->id : "-") + " " + perm);
  }
  // The entries belong to the list, so it is released after their text has been copied into out.
  sec_release_aclelist(&list);
  // Sorting puts the result in string order whatever order the ACL has, so the expected lists in
  // AddAndRemove must be written in string order too.
  std::sort(out.begin(), out.end());
  return out;
}

// The permission Z removes an identity and other letters add it. An edit that fails is reported
// and the rest still run: a failure followed by a good edit returns 0, and the exit code alone
// keeps the trace. A failed removal as the last edit returns 18. Removal ignores case, as
// none:ROOT takes out none:root.
TEST(AclEdits, AddAndRemove) {
  Fresh f;
  Root r;
  uint64_t node = 0;
  if (vqcli_get_hex_node_id(&node) != 0) GTEST_SKIP() << "no node id under the run root";
  char hex[24];
  snprintf(hex, sizeof hex, "0x%16.16llx", (unsigned long long)node);
  const std::string joe = std::string("joe@") + hex;
  struct Case {
    const char *name;
    std::vector<const char *> start, edits;  // start: pairs that make the ACL first; none: empty buffer
    int rc;
    std::vector<std::string> entries;
    const char *err;  // message expected on standard error, "" for none
    int exit;
  } cases[] = {
      {"each identity form",
       {},
       {"joe@NODEID", "rw", "NODEID", "q", "UNAUTHENT", "0", "*", "a", "none:root", "x", "host:h2", "l",
        "bob@h1", "qd"},
       0,
       {"1  - 0", "4 none root 0x200", "4 unix bob@h1 0x11", "4 unix " + joe + " 0xff", "8 unix * 0x100",
        std::string("8 unix ") + hex + " 0x1", "8 unix h2 0x2"},
       "",
       0},
      {"unknown mechanism skipped, the rest applied",
       {},
       {"krb5:joe", "r", "h1", "s"},
       0,
       {"8 unix h1 0x40"},
       "2612-369",
       5},
      {"bad letters make no entry",
       {},
       {"h1", "rQ", "h2", "o"},
       0,
       {"8 unix h2 0x80"},
       "::sec_translate_perms::",
       1},
      {"remove users, groups of a host, NODEID and the unauthenticated entry",
       {"joe@NODEID", "rw", "NODEID", "q", "UNAUTHENT", "0", "h1", "s", "none:root", "x"},
       {"joe@NODEID", "Z", "NODEID", "Z", "UNAUTHENT", "Z", "none:ROOT", "Z"},
       0,
       {"8 unix h1 0x40"},
       "",
       0},
      {"remove an identity that is not there",
       {"h1", "s"},
       {"ghost@h1", "Z", "h2", "w"},
       0,
       {"8 unix h1 0x40", "8 unix h2 0xf0"},
       "2612-377 The identity \"ghost@h1\" was not found",
       5},
      {"the last removal missing gives 18",
       {"h1", "s"},
       {"h1", "Z", "h1", "Z"},
       18,
       {},
       "::sec_del_acle_from_acl::",
       5},
      {"remove from an empty buffer", {}, {"joe@h1", "Z"}, 18, {}, "2612-377", 5},
      {"an odd string is no pair", {}, {"h1", "q", "h2"}, 0, {"8 unix h1 0x1"}, "", 0},
  };
  vqcli_set_phase(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vqcli_reset_state();
    sec_acl_buffer_desc acl{0, nullptr};
    if (!c.start.empty()) {
      // The starting ACL is made by the same function, so its entries are stored just as the
      // removals will look for them.
      ASSERT_EQ(vqcli_add_remove_access_for_acl((char *const *)c.start.data(), uint32_t(c.start.size()), &acl), 0);
    }
    // No row expects -2, so a result that was never assigned would show.
    int rc = -2;
    std::string e =
        err_of([&] { rc = vqcli_add_remove_access_for_acl((char *const *)c.edits.data(), uint32_t(c.edits.size()), &acl); });
    EXPECT_EQ(rc, c.rc);
    if (*c.err) {
      EXPECT_NE(e.find(c.err), std::string::npos) << e;
    } else {
      EXPECT_EQ(e, "");
    }
    EXPECT_EQ(vqcli_get_exitcode(), c.exit);
    // An empty buffer cannot be decoded as an ACL, so for length 0 the row must expect no entries
    // at all.
    if (acl.length) EXPECT_EQ(entries_of(acl), c.entries);
    else EXPECT_TRUE(c.entries.empty());
    free(acl.value);
  }
}

TEST(AclEdits, DamagedAclIsAnError) {
  Fresh f;
  sec_acl_buffer_desc good{0, nullptr};
  char *make[] = {(char *)"h1", (char *)"rw", (char *)"joe@h2", (char *)"q"};
  ASSERT_EQ(vqcli_add_remove_access_for_acl(make, 4, &good), 0);
  // The ACL is binary and may hold zero bytes, so the copy needs the explicit length. The cases
  // below are cut from this valid ACL, which ties each failure to the one damage made.
  std::string whole((const char *)good.value, size_t(good.length));
  free(good.value);
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"not an ACL", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)},
      {"wrong version", std::string("\x85\x07", 2) + whole.substr(2)},
      {"cut short", whole.substr(0, whole.size() - 3)},
      {"header only, count says more", whole.substr(0, 5)},
      {"one byte", whole.substr(0, 1)},
  };
  vqcli_set_phase(2);
  for (const Case &c : cases) {
    // s takes the path that adds an entry and Z the path that removes one. Both have to refuse the
    // damaged bytes.
    for (const char *perm : {"s", "Z"}) {
      SCOPED_TRACE(std::string(c.name) + " " + perm);
      vqcli_reset_state();
      // Exactly as long as the damaged bytes, and from malloc, because the buffer is released with
      // free.
      sec_acl_buffer_desc acl{int32_t(c.bytes.size()), malloc(c.bytes.size())};
      memcpy(acl.value, c.bytes.data(), c.bytes.size());
      char *edit[] = {(char *)"joe@h2", (char *)perm};
      int rc = 0;
      std::string e = err_of([&] { rc = vqcli_add_remove_access_for_acl(edit, 2, &acl); });
      EXPECT_NE(rc, 0);
      EXPECT_NE(e.find("2612-373"), std::string::npos) << e;
      // The remove path names a different function here than for an identity that is not there,
      // which AddAndRemove sees as sec_del_acle_from_acl.
      EXPECT_NE(e.find(*perm == 'Z' ? "::sec_sec_del_acle_from_acl::" : "::sec_add_acle_to_acl::"),
                std::string::npos)
          << e;
      EXPECT_EQ(vqcli_get_exitcode(), 1);
      free(acl.value);
    }
  }
}

}  // namespace
