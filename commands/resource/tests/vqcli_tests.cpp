// Messages, error records, exit codes and value output of the command-line library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "vqcli.h"

namespace {

// The stored code is the highest one set so far: 5 then 1 leaves 5, and 6, 0, 3 leaves 6. An early
// serious failure is not hidden by a later mild one.
TEST(ExitCode, OnlyGrows) {
  Fresh f;
  for (auto order : {std::vector<int>{5, 1}, std::vector<int>{1, 5}, std::vector<int>{6, 0, 3}}) {
    // Starts each order from nothing; the 5 of the first would otherwise remain.
    vqcli_reset_state();
    int top = 0;
    for (int c : order) {
      EXPECT_EQ(vqcli_set_exitcode(c), c);  // returns its argument, stored or not
      top = std::max(top, c);
    }
    EXPECT_EQ(vqcli_get_exitcode(), top);
  }
}

TEST(Messages, TableAndFallbacks) {
  Fresh f;
  // Slot 0 is a filler, so a message number is also its index in the table.
  EXPECT_STREQ(cu_mesgtbl_vqcli[0], "Reserved: DO NOT USE!");
  EXPECT_NE(std::string(cu_mesgtbl_vqcli[61]).find("2612-380"), std::string::npos);
  // No catalogue installed under this root: the built-in text.
  setenv("VN_ROOT", "/nonexistent-vqcli-root", 1);
  // Without a catalogue the caller's own text comes back, and without that text a fixed sentence,
  // so the result can be printed in both cases.
  EXPECT_STREQ(vqcli_fetch_message(1, 5, cu_mesgtbl_vqcli[5]), cu_mesgtbl_vqcli[5]);
  EXPECT_STREQ(vqcli_fetch_message(1, 5, nullptr), "Missing message in catalog.\n");
  // A text naming an argument that was not given is refused, never read past the arguments.
  EXPECT_EQ(vqcli_format_message(1, 99, "%1$s and %3$s", {"a"}), "%1$s and %3$s");
  EXPECT_EQ(vqcli_lib_message(10, {"ZRQ.Foo"}), "kvqlist-api: 2612-010 Resource class ZRQ.Foo is not defined.\n");
  // Every usage entry must point at a table with the filler in slot 0, and its usage index must
  // hit a text that names the command. A shifted table would show here.
  for (const vqcli_usage_t *u = vqcli_usages; u < vqcli_usages + vqcli_usage_count; ++u) {
    EXPECT_STREQ(u->table[0], "Reserved: DO NOT USE!");
    EXPECT_NE(std::strstr(u->table[u->usage], u->command), nullptr) << u->command;
  }
  // The checks above are EXPECTs, which do not leave the test, so the variable is removed even
  // after a failure.
  unsetenv("VN_ROOT");
}

TEST(ErrorRecords, FormAndFields) {
  Fresh f;
  vqcli_set_phase(2);
  vqcli_set_operand("opx");
  // The six fields are the word ERROR, operand, exit code, function, number and text. The function
  // is empty and the number 0 because no call failed.
  EXPECT_EQ(err_of([] { vqcli_inv_attr_name("Foo"); }),
            "ERROR::opx::5::::0::kvqlist-api: 2612-018 Attribute name Foo is not a valid attribute name.\n");
  // Inner newlines stay on the line; the delimiter is used between all six fields.
  vqcli_set_output_delimiter(",");
  // The inner newline is written as a backslash and an n, while the last one ends the line, so a
  // record stays on one line.
  EXPECT_EQ(err_of([] { vqcli_error_record(1, "fn", 7, "one\ntwo\n"); }), "ERROR,opx,1,fn,7,one\\ntwo\n");
  // Phase 1: the plain message.
  vqcli_set_phase(1);
  EXPECT_EQ(err_of([] { vqcli_inv_attr_name("Foo"); }),
            "kvqlist-api: 2612-018 Attribute name Foo is not a valid attribute name.\n");
  // The code set by the attribute error is still 5 after the record with code 1.
  EXPECT_EQ(vqcli_get_exitcode(), 5);
}

// The text of a record is limited to 4095 bytes. Byte 4095 here is the first half of a two-byte
// character, so the cut moves back to 4094 instead of leaving half a character.
TEST(ErrorRecords, LongTextCutAtCharacter) {
  Fresh f;
  // Where a character ends depends on the locale, so a UTF-8 one is needed for the two bytes to
  // count as one.
  setlocale(LC_ALL, "C.UTF-8");
  vqcli_set_phase(2);
  std::string t(4094, 'a');
  t += "\xc3\xa9\xc3\xa9";  // a two-byte character across the 4095th byte
  std::string e = err_of([&] { vqcli_error_record(5, "", 0, t.c_str()); });
  // The text holds no delimiter of its own, so the last one in the record comes right before it.
  std::string text = e.substr(e.rfind("::") + 2);
  EXPECT_EQ(text, std::string(4094, 'a') + "\n");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  setlocale(LC_ALL, "C");
}

// A session that cannot be made exits with 1 in phase 1 but with 5 in phase 2, where it is also
// written as a record. The function name and number appear in phase 2 alone.
TEST(BrokerFailures, BothPhases) {
  Fresh f;
  // With no contact set, the message names the daemon's host as local_node.
  unsetenv("VN_CONTACT");
  struct Case {
    int phase, rc;
    const char *want;
    int exit;
  } cases[] = {
      {1, VQ_ENOSESSION,
       "kvqlist-api: 2612-022 A session could not be established with the KVQ daemon on \"local_node\".\n", 1},
      {2, VQ_ENOSESSION,
       "ERROR::::5::vq_x::2::kvqlist-api: 2612-022 A session could not be established with the KVQ daemon on "
       "\"local_node\".\n",
       5},
      {1, VQ_EAUTHFAIL, "kvqlist-api: 2612-024 Could not authenticate user.\n", 5},
      {2, VQ_ENOTAUTH,
       "ERROR::::5::vq_x::40::kvqlist-api: 2612-025 User not authorized to access the resource or resource class.\n",
       5},
  };
  for (const Case &c : cases) {
    vqcli_reset_state();
    vqcli_set_progname("kvqlist-api");
    vqcli_set_phase(c.phase);
    // The return is -1 for each failure, so a caller can pass it straight on.
    EXPECT_EQ(err_of([&] { EXPECT_EQ(doKVQError("vq_x", c.rc), -1); }), c.want);
    EXPECT_EQ(vqcli_get_exitcode(), c.exit);
  }
}

// Text sent by the broker is used as it is; an empty text falls back to the built-in message for
// the number. Numbers are printed in decimal: 0x30002 is 3 * 65536 + 2 = 196610.
TEST(ResponseErrors, TranslationAndSuppression) {
  Fresh f;
  struct Case {
    // Suppression removes the text but not always the exit code: 0x40001 still gives 6, while
    // 0x40008 gives 0 when suppressed and 6 when not.
    int phase, suppress;
    uint32_t num;
    const char *text, *want;
    int exit;
  } cases[] = {
      {2, 0, 0x30002, "", "ERROR::::5::f::196610::kvqlist-api: 2612-010 Resource class C is not defined.\n", 5},
      {2, 0, 0x30002, "broker says", "ERROR::::5::f::196610::broker says\n", 5},
      {1, 0, 0x30002, "", "kvqlist-api: 2612-010 Resource class C is not defined.\n", 5},
      {2, 1, 0x40001, "", "", 6},
      {2, 1, 0x40008, "", "", 0},
      {2, 0, 0x40008, "", "ERROR::::6::::0::kvqlist-api: 2612-023 No resources found.\n", 6},
      {1, 0, 0x70003, "", "kvqlist-api: 2612-025 User not authorized to access the resource or resource class.\n", 5},
      {2, 0, 0x3000b, "bad select", "ERROR::::1::f::196619::bad select\n", 1},
  };
  for (const Case &c : cases) {
    vqcli_reset_state();
    vqcli_set_progname("kvqlist-api");
    vqcli_set_phase(c.phase);
    vqcli_suppress_error_messages(c.suppress);
    vq_errnum_t e{};
    e.vq_errnum = c.num;
    e.vq_error_msg = const_cast<char *>(c.text);
    EXPECT_EQ(err_of([&] { doKVQRspError(&e, "f", "C"); }), c.want) << std::hex << c.num;
    EXPECT_EQ(vqcli_get_exitcode(), c.exit) << std::hex << c.num;
  }
}

// What a writer into held memory holds, in order.
std::string held(const std::function<void(VqcliBuf &)> &fn) {
  VqcliBuf b;
  fn(b);
  std::string out = written([&](FILE *o) { b.write_to(o); });
  // The size has to equal the bytes written out, also when the text is spread over several pieces.
  EXPECT_EQ(out.size(), b.size());
  return out;
}

// Wraps the pointer without a copy, so the text must outlive the value. A null pointer is allowed
// and is used below.
vn_value_t str(const char *s) {
  vn_value_t v;
  v.ptr_char = const_cast<char *>(s);
  return v;
}

// Context 0 is a plain value, 1 the inside of an array and 2 the inside of structured data. Quotes
// are added when a comma or the closing character of that context would be misread: } in an array,
// ] in structured data. With quoting switched on, quotes are always added, and inner quotes and
// backslashes are escaped.
TEST(Output, StringQuotingByContext) {
  Fresh f;
  struct Case {
    int ctx, quote;
    const char *in, *want;
  } cases[] = {
      {0, 0, "a,b", "a,b"},          {1, 0, "a,b", "\"a,b\""},     {2, 0, "a,b", "\"a,b\""},
      {1, 0, "a]b", "a]b"},          {2, 0, "a]b", "\"a]b\""},     {1, 0, "a}b", "\"a}b\""},
      {2, 0, "a}b", "a}b"},          {0, 0, "end\n", "end"},       {0, 0, "two\nwords", "two\\nwords"},
      {0, 1, "q\"b\\", "\"q\\\"b\\\\\""}, {0, 0, "q\"b\\", "q\"b\\"}, {0, 1, "", "\"\""},
      {0, 0, "", ""},                {0, 1, "plain", "\"plain\""}, {0, 1, "a\nb\n", "\"a\\nb\""},
  };
  for (const Case &c : cases) {
    vqcli_set_quotestrings(c.quote);
    // The context is a stack, so the push is matched by the pop at the end of the row; one left
    // over would change the quoting of later rows.
    if (c.ctx) vqcli_push_output_type(c.ctx);
    EXPECT_EQ(written([&](FILE *o) { vqcli_output_string(o, c.in); }), c.want) << c.in;
    // The file writer, the buffer writer and the attribute writer must give the same bytes, so a
    // change to one has to be made in all three.
    EXPECT_EQ(held([&](VqcliBuf &b) { vqcli_output_string(b, c.in); }), c.want) << c.in;
    vq_attribute_t at{const_cast<char *>("Name"), 0, VN_CHAR_PTR, str(c.in)};
    EXPECT_EQ(held([&](VqcliBuf &b) { b.value(at); }), c.want) << c.in;
    if (c.ctx) vqcli_pop_output_type();
  }
}

// The extreme integers are here because the smallest one has no positive counterpart in its own
// type. Null pointers print as an empty value of their kind, except that a null handle prints as
// quoted zeros while a handle of zeros has no quotes. The unknown type 99 prints nothing.
TEST(Output, ValuesByType) {
  Fresh f;
  vn_resource_handle_t zero{};
  vn_value_t v{};
  struct Case {
    int32_t type;
    vn_value_t v;
    const char *want;
  } cases[] = {
      {VN_INT32, [] { vn_value_t x{}; x.val_int32 = -3; return x; }(), "-3"},
      {VN_UINT64, [] { vn_value_t x{}; x.val_uint64 = 18446744073709551615ull; return x; }(), "18446744073709551615"},
      {VN_INT64, [] { vn_value_t x{}; x.val_int64 = INT64_MIN; return x; }(), "-9223372036854775808"},
      {VN_INT32, [] { vn_value_t x{}; x.val_int32 = INT32_MIN; return x; }(), "-2147483648"},
      {VN_UINT32, [] { vn_value_t x{}; x.val_uint32 = 4294967295u; return x; }(), "4294967295"},
      {VN_INT64, [] { vn_value_t x{}; x.val_int64 = 0; return x; }(), "0"},
      {VN_FLOAT32, [] { vn_value_t x{}; x.val_float32 = 1.5f; return x; }(), "1.5"},
      {VN_RSRC_HANDLE_PTR, v, "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\""},
      {VN_RSRC_HANDLE_PTR, [&] { vn_value_t x{}; x.ptr_rsrc_handle = &zero; return x; }(),
       "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000"},
      {VN_SD_PTR, v, "[]"},
      {VN_CHAR_PTR_ARRAY, v, "{}"},
      {VN_SBS_PTR, v, ""},
      {99, v, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(written([&](FILE *o) { vqcli_format_value(c.v, c.type, o); }), c.want);
    EXPECT_EQ(held([&](VqcliBuf &b) { vqcli_format_value(c.v, c.type, b); }), c.want);
    vq_attribute_t at{const_cast<char *>("Value"), 0, vn_data_type_t(c.type), c.v};
    EXPECT_EQ(held([&](VqcliBuf &b) { b.value(at); }), c.want);
  }
  // A null string prints nothing through the attribute writer.
  vq_attribute_t null_text{const_cast<char *>("Name"), 0, VN_CHAR_PTR, str(nullptr)};
  EXPECT_EQ(held([&](VqcliBuf &b) { b.value(null_text); }), "");
}

TEST(Output, NestedValuesAndNodeList) {
  Fresh f;
  // {["x,y", {"a}b", "c"}]} : the string in the array inside sd is judged by the array.
  alignas(8) unsigned char inner[sizeof(vn_array_t) + 2 * sizeof(vn_value_t)];
  // The elements follow the header in the same block, so the raw buffer has room for two of them
  // and is aligned for pointers.
  auto *arr = reinterpret_cast<vn_array_t *>(inner);
  arr->element_count = 2;
  arr->elements[0] = str("a}b");
  // Stays without quotes: the innermost context is the array, where ] means nothing, though the
  // array itself sits in structured data.
  arr->elements[1] = str("c]");
  alignas(8) unsigned char sdb[sizeof(vn_structured_data_t) + 2 * sizeof(vn_structured_data_element_t)];
  auto *sd = reinterpret_cast<vn_structured_data_t *>(sdb);
  sd->element_count = 2;
  sd->elements[0] = {VN_CHAR_PTR, 0, str("x,y")};
  sd->elements[1].data_type = VN_CHAR_PTR_ARRAY;
  sd->elements[1].value.ptr_array = arr;
  vn_value_t v;
  v.ptr_sd = sd;
  EXPECT_EQ(written([&](FILE *o) { vqcli_format_value(v, VN_SD_PTR, o); }), "[\"x,y\",{\"a}b\",c]}]");
  EXPECT_EQ(held([&](VqcliBuf &b) { vqcli_format_value(v, VN_SD_PTR, b); }), "[\"x,y\",{\"a}b\",c]}]");
  // Each context opened while writing must be closed again, or the next plain string would be
  // quoted as if it were nested.
  EXPECT_EQ(vqcli_output_depth(), 0);

  // Values nest deeper than four contexts without harm.
  std::vector<std::vector<unsigned char>> blocks(12);
  vn_value_t cur = str("deep,]");
  int32_t type = VN_CHAR_PTR;
  // Builds from the inside out: each block wraps the value made before it. blocks already has its
  // full length, so the pointers kept in cur stay valid.
  for (auto &b : blocks) {
    b.resize(sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t) + 8);
    auto *s = reinterpret_cast<vn_structured_data_t *>(b.data());
    s->element_count = 1;
    s->elements[0].data_type = vn_data_type_t(type);
    s->elements[0].value = cur;
    cur.ptr_sd = s;
    type = VN_SD_PTR;
  }
  // One pair of brackets for each of the 12 blocks. The string is quoted because it lies in
  // structured data and holds both a comma and ].
  EXPECT_EQ(written([&](FILE *o) { vqcli_format_value(cur, VN_SD_PTR, o); }),
            std::string(12, '[') + "\"deep,]\"" + std::string(12, ']'));
  EXPECT_EQ(held([&](VqcliBuf &b) { vqcli_format_value(cur, VN_SD_PTR, b); }),
            std::string(12, '[') + "\"deep,]\"" + std::string(12, ']'));
  EXPECT_EQ(vqcli_output_depth(), 0);

  alignas(8) unsigned char one[sizeof(vn_array_t) + 2 * sizeof(vn_value_t)];
  auto *a = reinterpret_cast<vn_array_t *>(one);
  // Both values are filled in, but the count decides how many are printed; the rows below set it
  // to 1 or 2.
  a->element_count = 1;
  a->elements[0].val_uint32 = 5;
  a->elements[1].val_uint32 = 6;
  vq_attribute_t at{const_cast<char *>("NodeList"), 0, VN_UINT32_ARRAY, {}};
  at.vq_at_value.ptr_array = a;
  // A NodeList of one element prints as the bare number. With two elements, or under another name,
  // the braces stay.
  struct Case {
    const char *name;
    uint32_t count;
    const char *want;
  } cases[] = {{"NodeList", 1, "5"}, {"NodeList", 2, "{5,6}"}, {"Other", 1, "{5}"}};
  for (const Case &c : cases) {
    at.vq_at_name = const_cast<char *>(c.name);
    a->element_count = c.count;
    EXPECT_EQ(written([&](FILE *o) { vqcli_format_attr_value(&at, o); }), c.want);
    EXPECT_EQ(held([&](VqcliBuf &b) { vqcli_format_attr_value(&at, b); }), c.want);
    EXPECT_EQ(held([&](VqcliBuf &b) { b.value(at); }), c.want);
  }
}

// Held output crosses its pieces in order: short fields, a field longer than a piece, and
// formatted text that does not fit what is left of a piece.
TEST(Output, HeldPiecesKeepEverythingInOrder) {
  std::string want;
  std::string got = held([&](VqcliBuf &b) {
    for (int i = 0; i < 20000; ++i) {
      // Lengths run from 0 to 22, so the fields meet the end of a piece at varying places and
      // empty writes are covered too.
      std::string field(size_t(i % 23), char('a' + i % 26));
      b.write(field.data(), field.size());
      want += field;
      if (i % 7 == 0) {
        b.put('\n');
        want += '\n';
      }
      if (i % 1000 == 0) {
        b.printf("%s-%d", std::string(300, 'p').c_str(), i);
        want += std::string(300, 'p') + "-" + std::to_string(i);
      }
      if (i == 9000) {
        // 100 KiB in a single write, which has to be split across pieces.
        std::string big(100 * 1024, 'B');
        b.write(big.data(), big.size());
        want += big;
      }
    }
  });
  // Makes sure the test really fills several pieces; with less output the comparison below would
  // prove little.
  ASSERT_GT(want.size(), size_t(3) * 64 * 1024);
  EXPECT_EQ(got, want);
  // A buffer that nothing was written to has size 0 and writes nothing.
  EXPECT_EQ(held([](VqcliBuf &) {}), "");
}

// Numbers outside the table, on either side, give VN_UNKNOWN and not a null pointer. In the other
// direction, parentheses must come as a pair, and an empty, unpaired or null name gives -1.
TEST(Output, TypeNames) {
  EXPECT_STREQ(vqcli_get_type_name(11), "VN_SD_PTR");
  EXPECT_STREQ(vqcli_get_type_name(-1), "VN_UNKNOWN");
  EXPECT_STREQ(vqcli_get_type_name(23), "VN_UNKNOWN");
  EXPECT_STREQ(vqcli_get_vartype_name(3), "quantum");
  EXPECT_EQ(vqcli_get_data_type("(VN_SD_PTR)"), 11);
  EXPECT_EQ(vqcli_get_data_type("VN_INT32"), 2);
  EXPECT_EQ(vqcli_get_data_type("(VN_SD_PTR"), -1);
  EXPECT_EQ(vqcli_get_data_type("()"), -1);
  EXPECT_EQ(vqcli_get_data_type(nullptr), -1);
  EXPECT_EQ(written([](FILE *o) { printProperties(0x2201, 3, o); }), "{\"has_IW_access\",\"mtype_subdivided\"}");
  // Both ends of a range are printed even when they are equal, so {1, 1} gives [1,1].
  vq_variety_t v[2] = {{1, 1}, {3, 5}};
  EXPECT_EQ(written([&](FILE *o) { printVarietyList(v, 2, o); }), "{[1,1],[3,5]}");
}

}  // namespace
