// Select strings, event expressions, attribute, action and attribute-value lists checked
// against the class table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "kvqd_vqputils_cmd.h"

using namespace cmdtest;

namespace {

// The fixture swaps the daemon's global node names, node ID and node number for fixed values, so
// rewritten strings can be compared literally. The class table is global too, so it is installed
// before each test and cleared after it.
class Select : public ::testing::Test {
 protected:
  Session s{22, LCCB_F_SCOPE_PD};
  // local_node_names[0] points into this array while a test runs. TearDown has to put the old
  // pointer back before the fixture, and the array with it, is destroyed.
  char name0[8] = "host";
  char *saved[2] = {};
  uint64_t saved_id = 0;
  void SetUp() override {
    install_classes(standard_classes());
    saved[0] = local_node_names[0];
    saved[1] = local_node_names[1];
    local_node_names[0] = name0;
    local_node_names[1] = nullptr;
    saved_id = node_ID;
    node_ID = 0x1234567800000042ull;
    // Not saved like node_ID: TearDown sets it to 0, whatever it was before.
    node_number_SR = 1;
  }
  void TearDown() override {
    clear_classes();
    local_node_names[0] = saved[0];
    local_node_names[1] = saved[1];
    node_ID = saved_id;
    node_number_SR = 0;
  }
  // text holds one of two things, chosen by err. On failure it is the descriptor's text, such as
  // "[139] A > 1 && B > 1"; on success it is the rewritten select string, or "(none)" when the
  // validator returned no string.
  struct Result {
    uint32_t err;
    std::string text;  // rewritten string or descriptor text
    uint32_t node_ranges = 0;
  };
  // Runs one validation and copies all that the tests look at into a Result. The string, the
  // descriptor and the node selection belong to this function afterwards, so they are freed only
  // once the copies exist.
  Result select(uint16_t cls, const char *text, uint32_t routing = RT_NODES) {
    vqp_target_t t{cls, routing};
    char *rw = nullptr;
    vqp_node_sel_t sel{};
    cmd_err_desc_t *ced = nullptr;
    uint32_t e = vqp_validate_select(&s.lc, text, &t, 0, &rw, &sel, &ced);
    // The range count is taken here because vqp_free_node_sel() below releases the list it is read
    // from.
    Result r{e, e ? ced_text(ced) : (rw ? rw : "(none)"), sel.nodes ? sel.nodes->count : 0};
    std::free(rw);
    std::free(ced);
    vqp_free_node_sel(&sel);
    return r;
  }
};

TEST_F(Select, TextsAndRewrites) {
  // The variety rows fit together: C alone gives {1..3,5}, A together with C leaves only {1}, and
  // A together with B shares nothing. An empty intersection is an error rather than a restriction
  // that matches no resource, and its message quotes the select text as given.
  struct Case {
    uint16_t cls;
    const char *text;
    uint32_t scope;
    uint32_t err;
    const char *want;
  } cases[] = {
      // No domain, no pseudo-attribute, no locator rewrite outside local scope: unchanged.
      {C_FS, "Name == \"a\"", LCCB_F_SCOPE_PD, 0, "Name == \"a\""},
      {C_FS, nullptr, LCCB_F_SCOPE_PD, 0, "(none)"},
      // Local scope: the node restriction on the locator (node IDs).
      {C_FS, "Size > 5", LCCB_F_SCOPE_LOCAL, 0,
       "(NodeIDs |< {0x1234567800000042}) && (Size > 5)"},
      {C_FS, nullptr, LCCB_F_SCOPE_LOCAL, 0, "(NodeIDs |< {0x1234567800000042})"},
      // NodeNameList becomes a comparison of NodeIDs with node IDs; a name nobody has gives
      // the ID that matches no node.
      {C_FS, "NodeNameList |< {\"nobody\"}", LCCB_F_SCOPE_PD, 0,
       "NodeIDs |< {0xffffffffffffffff}"},
      {C_FS, "NodeNameList == \"host\"", LCCB_F_SCOPE_PD, 0, "NodeIDs == {0x1234567800000042}"},
      {C_FS, "ActivePeerDomain == \"pd1\"", LCCB_F_SCOPE_PD, 0, "__ActivePeerDomain == \"pd1\""},
      // Varieties: a restriction over the varieties the attributes share.
      {C_PLAIN, "C > 1", LCCB_F_SCOPE_PD, 0, "(Variety |< {1..3,5}) && (C > 1)"},
      {C_PLAIN, "A > 1 && C < 4", LCCB_F_SCOPE_PD, 0, "(Variety |< {1}) && (A > 1 && C < 4)"},
      {C_PLAIN, "A > 1 && B > 1", LCCB_F_SCOPE_PD, VQP_E_NO_VARIETY, "[139] A > 1 && B > 1"},
  };
  for (const auto &c : cases) {
    // Replaces the whole flag word, so a scope bit from the previous row cannot linger in the
    // shared session.
    s.lc.flags = c.scope;
    Result r = select(c.cls, c.text);
    EXPECT_EQ(r.err, c.err) << (c.text ? c.text : "null");
    EXPECT_EQ(r.text, c.want) << (c.text ? c.text : "null");
  }
}

TEST_F(Select, NamesTheCallbackRefuses) {
  // Compilation failures come back as the library's code plus 0x60000.
  for (const char *text : {"Nope == 1", "Hidden == 1", "Name.Field == 1", "Opts.Nope == 1",
                           "Name == "}) {
    Result r = select(C_FS, text);
    // Both bounds are exclusive. A result of exactly 0x60000 would mean a library code of 0, and
    // one at 0x70000 or above would not come from this offset.
    EXPECT_GT(r.err, 0x60000u) << text;
    EXPECT_LT(r.err, 0x70000u) << text;
  }
  // The counterpart of "Opts.Nope" above: the dotted form itself is accepted for Opts, so the
  // refusal there is due to the field name.
  EXPECT_EQ(select(C_FS, "Opts.Mode == 1").err, 0u);
}

// Bit n of the mask stands for variety n+1. 0x17 has bits 0, 1, 2 and 4 set, which gives 1..3 and
// 5. A run of three or more is written with "..", while a run of two stays a list: 0x6 gives
// {2,3}, not {2..3}. The text ends in " && " so that the caller's expression can follow directly.
TEST(VarietyText, Runs) {
  char buf[128];
  struct {
    uint64_t mask;
    const char *want;
  } cases[] = {{0x17, "(Variety |< {1..3,5}) && "},
               {0x6, "(Variety |< {2,3}) && "},
               {0x8, "(Variety |< {4}) && "},
               {0x1f, "(Variety |< {1..5}) && "}};
  for (auto c : cases) {
    vqp_variety_text(c.mask, 5, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST_F(Select, AttributeLists) {
  // ids is compared only when err is 0 and msg only when it is not. cls comes last with a default,
  // so that just the C_DIVIDED row has to name a class.
  struct Case {
    char kind;
    uint32_t cw;
    std::vector<const char *> names;
    uint32_t err;
    std::vector<int32_t> ids;
    const char *msg;
    uint16_t cls = C_FS;
  } cases[] = {
      {'p', 0x9, {"Name", "Size"}, 0, {1, 3}, ""},
      {'p', 0x9, {"Name", ""}, VQP_E_ATTR_NAME, {}, "[85] 1"},
      {'p', 0x9, {"Name", nullptr}, VQP_E_ATTR_NAME, {}, "[85] 1"},
      {'p', 0x9, {"Nope"}, VQP_E_ATTR_UNKNOWN, {}, "[86] 0 Nope"},
      {'p', 0x9, {"Size", "Size"}, VQP_E_DUP_ATTR, {}, "[80] Size"},
      {'q', 0xb, {"Used", "Rate"}, VQP_E_QUANTUM_QUERY, {}, "[99] Rate"},
      {'d', 0x12, {"Used", "Rate"}, 0, {10, 11}, ""},
      {'P', 0x9, {"Version"}, 0, {1}, ""},
      {'p', 0x14, {"Opts"}, 0, {4}, ""},
      // The persistent query maps NodeNameList to NodeIDs, and checks duplicates by the
      // pseudo attribute.
      {'p', 0x8000000c, {"NodeNameList", "NodeIDs"}, 0, {2, 2}, ""},
      {'p', 0x8000000c, {"NodeNameList", "NodeNameList"}, VQP_E_DUP_ATTR, {}, "[80] NodeNameList"},
      {'p', 0x40000004, {"NodeNameList", "NodeIDs"}, VQP_E_DUP_ATTR, {}, "[80] NodeIDs"},
      // Empty lists: all of the kind, with the daemon-supplied ones where they apply.
      {'p', 0x9, {}, 0, {1, 2, 3, 4, 5, 6}, ""},
      {'p', 0x8000000c, {}, 0, {1, 2, 3, 4, 5, 6, 2, 0x7ffffffe}, ""},
      {'p', 0x11, {}, 0, {1, 2, 3, 4, 5, 6, 0x7fffffff, 0x7ffffffe}, ""},
      {'q', 0xb, {}, 0, {10, 13}, ""},
      {'q', 0xb, {}, VQP_E_NO_DYN_LEFT, {}, "[100] IW.Quantum", C_DIVIDED},
  };
  // The empty rows follow from the named ones. Rate (ID 11) is refused by name under 'q', so the
  // empty 'q' list leaves it out and returns {10, 13}. For C_DIVIDED nothing remains after that
  // filter, and this is reported as an error instead of an empty list.
  for (const auto &c : cases) {
    vqp_id_list_t out{};
    cmd_err_desc_t *ced = nullptr;
    // An empty vector's data() may be null, so the count of 0 alone has to tell the validator that
    // the list is empty.
    uint32_t e = vqp_validate_attrs(&s.lc, c.cw, c.kind, c.cls, static_cast<uint32_t>(c.names.size()),
                                    c.names.data(), &out, &ced, 0);
    EXPECT_EQ(e, c.err) << c.kind << " " << c.names.size();
    if (e) {
      EXPECT_EQ(ced_text(ced), c.msg);
    } else {
      EXPECT_EQ(std::vector<int32_t>(out.ids, out.ids + out.count), c.ids) << c.kind;
    }
    std::free(ced);
    vqp_free_id_list(&out);
  }
  // Structured-data only: other types are refused, the empty list is filtered.
  vqp_id_list_t out{};
  cmd_err_desc_t *ced = nullptr;
  const char *n[] = {"Name"};
  EXPECT_EQ(vqp_validate_attrs(&s.lc, 0x14, 'p', C_FS, 1, n, &out, &ced, 1), VQP_E_NOT_SD);
  std::free(ced);
  // The descriptor just freed must not stay in ced, because the next call is expected to succeed
  // and may leave the pointer as it is.
  ced = nullptr;
  EXPECT_EQ(vqp_validate_attrs(&s.lc, 0x14, 'd', C_FS, 0, nullptr, &out, &ced, 1), 0u);
  // Of the 'd' attributes only ID 13 passes the structured-data filter. Used and Rate, IDs 10 and
  // 11 in the table above, are dropped without an error because nobody named them.
  EXPECT_EQ(std::vector<int32_t>(out.ids, out.ids + out.count), std::vector<int32_t>{13});
  vqp_free_id_list(&out);
}

TEST_F(Select, ActionLists) {
  // Upper and lower case kinds search different action sets: Scan is unknown to 'i' but is ID 3
  // for 'I'. With sd set, a named action that lacks structured data is an error, while an empty
  // list just omits it, so 'i' gives {1} and leaves out Check.
  struct Case {
    char kind;
    std::vector<const char *> names;
    int sd;
    uint32_t err;
    std::vector<int32_t> ids;
  } cases[] = {
      {'i', {"Mount", "Check"}, 0, 0, {1, 2}},
      {'i', {"Scan"}, 0, VQP_E_ACTION_UNKNOWN, {}},
      {'I', {"Scan"}, 0, 0, {3}},
      {'i', {""}, 0, VQP_E_ACTION_NAME, {}},
      {'i', {"Check"}, 1, VQP_E_ACTION_NO_SDIN, {}},
      {'R', {"Scan"}, 1, 0, {3}},
      {'r', {"Mount"}, 1, VQP_E_ACTION_NO_SDRSP, {}},
      {'i', {}, 1, 0, {1}},
      {'r', {}, 0, 0, {1, 2}},
  };
  for (const auto &c : cases) {
    vqp_id_list_t out{};
    cmd_err_desc_t *ced = nullptr;
    EXPECT_EQ(vqp_validate_actions("C", c.kind, C_FS, static_cast<uint32_t>(c.names.size()),
                                   c.names.data(), &out, &ced, c.sd),
              c.err);
    // Compared for failing rows as well. A refused list has to leave the count at 0, so that no
    // partly filled result reaches the caller.
    EXPECT_EQ(std::vector<int32_t>(out.ids, out.ids + out.count), c.ids);
    std::free(ced);
    vqp_free_id_list(&out);
  }
}

// One attribute-value entry of a set command (entries at 56).
std::vector<uint8_t> av_cmd(std::vector<std::tuple<std::string, uint32_t, uint64_t>> entries,
                            const std::vector<uint8_t> &data = {}) {
  // The fixed part covers all entries, 24 bytes each, so names and data are appended behind them.
  // Two entries make it 56 + 48 = 104 bytes.
  CmdBuilder b(0x8000001f, 7, 56 + 24 * static_cast<uint32_t>(entries.size()));
  b.word(52, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    // Within an entry the name offset is at 0, the data type at 8 and the value at 16. Entry 1
    // starts at 80, which puts its value at 96.
    uint32_t e = 56 + 24 * static_cast<uint32_t>(i);
    b.str(e, std::get<0>(entries[i]));
    b.word(e + 8, std::get<1>(entries[i]));
    // A zero block value with a data area given is the whole area: offset 0 from its start.
    if (std::get<2>(entries[i]) == 0 && !data.empty() && cu_dtc_is_ptr(static_cast<int32_t>(std::get<1>(entries[i]))))
      b.word(e + 16, 0).word(e + 20, static_cast<uint32_t>(data.size()));
    else
      b.word64(e + 16, std::get<2>(entries[i]));
  }
  // Without data the command keeps CMD_NO_OFFSET as its data offset. The last NodeNameList row
  // relies on this to present an array type that has no data area behind it.
  if (!data.empty()) b.data(data);
  return b.build();
}

// A relocatable string array: count, 0, cells of offsets, then the strings.
std::vector<uint8_t> string_array(const std::vector<std::string> &v) {
  // Header and cells are laid out first, so the strings can be appended while the cells are filled
  // in. For {"host", "elsewhere"} the head takes 24 bytes, the strings start at 24 and 29, and the
  // array is 39 bytes long.
  std::vector<uint8_t> b(8 + 8 * v.size(), 0);
  uint32_t n = static_cast<uint32_t>(v.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 0; i < v.size(); ++i) {
    // Has to be taken before the string is appended. The offset counts from the start of the
    // array, not from the start of the command.
    uint32_t off = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 8 + 8 * i, &off, 4);
    b.insert(b.end(), v[i].begin(), v[i].end());
    b.push_back(0);
  }
  return b;
}

TEST_F(Select, AttributeValueLists) {
  // The order of the checks shows in the rows: a second Size with the wrong type reports the type
  // error at index 1, not the duplicate. Only when the types agree is the duplicate reported.
  struct Case {
    std::vector<std::tuple<std::string, uint32_t, uint64_t>> entries;
    std::vector<uint8_t> data;
    uint32_t err;
    const char *msg;
  } cases[] = {
      {{{"Size", VN_UINT64, 5}, {"Name", VN_CHAR_PTR, 0}}, {'x', 0}, 0, ""},
      {{{"", VN_UINT64, 5}}, {}, VQP_E_ATTR_NAME, "[85] 0"},
      {{{"Nope", VN_UINT64, 5}}, {}, VQP_E_ATTR_UNKNOWN, "[86] 0 Nope"},
      {{{"Size", VN_UINT64, 5}, {"Size", VN_INT32, 5}}, {}, VQP_E_ATTR_TYPE, "[95] Size 1"},
      {{{"Size", VN_UINT64, 5}, {"Size", VN_UINT64, 5}}, {}, VQP_E_DUP_ATTR, "[80] Size"},
      {{{"NodeNameList", VN_CHAR_PTR_ARRAY, 0}}, string_array({"host"}), 0, ""},
      {{{"NodeNameList", VN_CHAR_PTR_ARRAY, 0}}, string_array({"host", "elsewhere"}),
       VQP_E_NODE_NAME, "[144] elsewhere"},
      {{{"NodeNameList", VN_CHAR_PTR_ARRAY, 0}, {"NodeNameList", VN_CHAR_PTR_ARRAY, 0}},
       string_array({"host"}), VQP_E_DUP_ATTR, "[80] NodeNameList"},
      // An array that claims more cells than the data area holds.
      {{{"NodeNameList", VN_CHAR_PTR_ARRAY, 0}}, {9, 0, 0, 0, 0, 0, 0, 0}, VQP_E_MALFORMED, "[105]"},
      {{{"NodeNameList", VN_CHAR_PTR_ARRAY, 0}}, {}, VQP_E_MALFORMED, "[105]"},
  };
  for (const auto &c : cases) {
    auto cmd = av_cmd(c.entries, c.data);
    vqp_av_result_t out{};
    cmd_err_desc_t *ced = nullptr;
    uint32_t e = vqp_validate_attrs_vals(&s.lc, cmd.data(), 'p', C_FS,
                                         static_cast<uint32_t>(c.entries.size()), 56, &out, &ced);
    EXPECT_EQ(e, c.err) << std::get<0>(c.entries[0]);
    // Checked for successful rows too: ced_text() gives "" for a null descriptor, so a success
    // that left a message behind would fail here.
    EXPECT_EQ(ced_text(ced), c.msg);
    if (!e && std::get<0>(c.entries[0]) == "NodeNameList") {
      // ASSERT rather than EXPECT, because the copy below reads through this pointer.
      ASSERT_NE(out.nid_value, nullptr);
      uint64_t id;
      // The ID array has an 8-byte head, so the first node ID is at offset 8. "host" is the
      // fixture's local node name, and therefore it resolves to node_ID.
      std::memcpy(&id, static_cast<uint8_t *>(out.nid_value) + 8, 8);
      EXPECT_EQ(id, node_ID);
      EXPECT_EQ(out.ids.ids[0], 2);  // NodeIDs
    }
    std::free(ced);
    vqp_free_av_result(&out);
  }
  // A count beyond the command is refused before any entry is read.
  auto cmd = av_cmd({{"Size", VN_UINT64, 5}});
  vqp_av_result_t out{};
  cmd_err_desc_t *ced = nullptr;
  // The command holds one entry: 80 fixed bytes and "Size" with its terminator, padded to 88. A
  // million entries would need 24,000,000 bytes, so the count has to be tested against the
  // command's length first.
  EXPECT_EQ(vqp_validate_attrs_vals(&s.lc, cmd.data(), 'p', C_FS, 1000000, 56, &out, &ced),
            VQP_E_MALFORMED);
  std::free(ced);
}

// Registration commands carry the expressions at 56 and 60.
struct ExprResult {
  uint32_t err;
  std::string msg;
  // Goes in as the target kind and comes back replaced: 'c' becomes 'd' or 'p' by the kind of the
  // attribute found, and 'C' becomes 'D' for Total.
  char kind;
  int32_t attr;
};
ExprResult exprs(uint16_t cls, char target, const char *expr, const char *rearm) {
  CmdBuilder b(0x40000004, 1, 72);
  // Null and "" take different paths: null leaves the field at CMD_NO_OFFSET, while "" is a real
  // offset to an empty string. For the rearm expression the results differ, since null is accepted
  // and "" gives VQP_E_NO_REARM.
  if (expr) b.str(56, expr); else b.word(56, CMD_NO_OFFSET);
  if (rearm) b.str(60, rearm); else b.word(60, CMD_NO_OFFSET);
  auto cmd = b.build();
  vqp_reg_exprs_t r{};
  r.class_id = cls;
  r.kind = target;
  cmd_err_desc_t *ced = nullptr;
  uint32_t e = vqp_validate_exprs("C", cmd.data(), 56, 60, &r, &ced);
  ExprResult out{e, ced_text(ced), r.kind, r.attr_id};
  // On success the strings handed back must equal the ones put into the command. The check has to
  // come before vqp_free_reg_exprs().
  if (!e) {
    EXPECT_STREQ(r.expr, expr);
    if (rearm) {
      EXPECT_STREQ(r.rearm, rearm);
    }
  }
  vqp_free_reg_exprs(&r);
  std::free(ced);
  return out;
}

TEST_F(Select, EventExpressions) {
  // kind matters only in rows that succeed. Rate may stand alone as an expression, but is refused
  // once it is compared or repeated as the rearm expression.
  struct Case {
    uint16_t cls;
    char target;
    const char *expr, *rearm;
    uint32_t err;
    char kind;
  } cases[] = {
      {C_FS, 'c', "Used > 5", "Used < 2", 0, 'd'},
      {C_FS, 'c', "Used@P > Used", nullptr, 0, 'd'},
      {C_FS, 'c', "Size == 1", nullptr, 0, 'p'},
      {C_FS, 'C', "Total > 5", nullptr, 0, 'D'},
      {C_FS, 'c', nullptr, nullptr, VQP_E_NO_EXPR, 0},
      {C_FS, 'c', "", nullptr, VQP_E_NO_EXPR, 0},
      {C_FS, 'c', "1 == 1", nullptr, VQP_E_EXPR_NO_ATTR, 0},
      {C_FS, 'c', "NodeIDs |< {1}", nullptr, VQP_E_EXPR_PSEUDO, 0},
      {C_FS, 'c', "Owner == Owner", nullptr, VQP_E_EXPR_RH, 0},
      {C_FS, 'c', "Rate", nullptr, 0, 'd'},
      {C_FS, 'c', "Rate > 1", nullptr, VQP_E_QUANTUM_EXPR, 0},
      {C_FS, 'c', "Rate", "Rate", VQP_E_QUANTUM_REARM, 0},
      {C_FS, 'c', "Used > 5", "", VQP_E_NO_REARM, 0},
      {C_FS, 'c', "Used > 5", "Size > 1", VQP_E_REARM_ATTR, 0},
      {C_FS, 'c', "Used > 5", "2 > 1", VQP_E_EXPR_NO_ATTR, 0},
  };
  // A rearm expression must use the same attribute as the main one. "Size > 1" after "Used > 5" is
  // refused for that reason, whereas "2 > 1" fails earlier for naming no attribute at all.
  for (const auto &c : cases) {
    ExprResult r = exprs(c.cls, c.target, c.expr, c.rearm);
    EXPECT_EQ(r.err, c.err) << (c.expr ? c.expr : "null");
    if (!c.err) {
      EXPECT_EQ(r.kind, c.kind) << c.expr;
    }
  }
  // The two attributes are named, not the two whole expressions.
  EXPECT_EQ(exprs(C_FS, 'c', "Used@P > 5 && Used < 9", "Size > 1").msg,
            "[193] Used Size");
  // Names the callback refuses make the compilation fail: code + 0x50000.
  for (const char *bad : {"Used@ > 1", "Used@X > 1", "Used@PP > 1", "Used@PRP > 1", "Nope > 1",
                          "Used > Size"}) {
    ExprResult r = exprs(C_FS, 'c', bad, nullptr);
    // The window excludes 0x50000 itself, so the library has to report a code other than 0. It
    // also keeps these failures apart from select strings, whose codes start above 0x60000.
    EXPECT_GT(r.err, 0x50000u) << bad;
    EXPECT_LT(r.err, 0x60000u) << bad;
  }
}

}  // namespace
