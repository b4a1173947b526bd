// Validation of each client command family: a table of cases per validator, from the error
// table of the command layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "kvqd_vqp.h"
#include "vn/pmsg_cmds.h"

using namespace cmdtest;

namespace {

// One row of a validator table. The command is a function and not a byte vector, so its bytes are
// built while the row runs, after SetUp has installed the classes and node id. Scope and version
// come last with defaults, so that most rows can leave them out.
struct Case {
  const char *what;
  std::function<std::vector<uint8_t>()> cmd;
  uint32_t err;
  const char *msg;  // prefix of the descriptor text ("" when valid)
  uint32_t scope = LCCB_F_SCOPE_LOCAL;
  uint32_t version = 22;
};

// SetUp overwrites process-wide state (class table, node_ID, the first two local node names) and
// TearDown puts back the saved values and clears the classes. A test that changes more globals
// must restore them itself, or its outcome leaks into later tests.
class Validate : public ::testing::Test {
 protected:
  // A member rather than a local of SetUp, because local_node_names keeps a pointer to it for the
  // whole test. The pointer must be taken out again before the fixture is destroyed, which
  // TearDown does.
  char host[8] = "host";
  char *saved[2] = {};
  uint64_t saved_id = 0;
  void SetUp() override {
    install_classes(standard_classes());
    saved_id = node_ID;
    // The two 32-bit halves differ, so a value whose words were exchanged would not compare equal
    // to it.
    node_ID = 0x0000000500000006ull;
    saved[0] = local_node_names[0];
    saved[1] = local_node_names[1];
    local_node_names[0] = host;
    local_node_names[1] = nullptr;
  }
  void TearDown() override {
    clear_classes();
    node_ID = saved_id;
    local_node_names[0] = saved[0];
    local_node_names[1] = saved[1];
  }
  // Runs the command's own validator and release routine from the table.
  void run(const std::vector<Case> &cases, cmd_work_rec_t base = fresh()) {
    // Each case starts from its own copy of the base record and its own session, so what one
    // validator writes to the record cannot influence the next case.
    for (const Case &c : cases) {
      std::vector<uint8_t> cmd = c.cmd();
      uint32_t cw;
      std::memcpy(&cw, cmd.data() + 4, 4);
      // The low 24 bits of the code word select the row and the high byte carries flags:
      // 0x8800001e gives row 0x1e, which is 30. The index is not checked here, so a case must use
      // a code below CMD_VGF_ROWS.
      const cmd_vgf_entry_t &row = cmd_vgf_funcs[cw & 0xffffff];
      // An ASSERT, because the call below would go through a null pointer. It returns from run, so
      // the remaining cases of the table are not executed.
      ASSERT_NE(row.validate, nullptr) << c.what;
      Session s(c.version, c.scope);
      cmd_work_rec_t rec = base;
      rec.code_word = cw;
      void *out = nullptr;
      uint32_t e = row.validate(&s.lc, cmd.data(), &out, &rec);
      EXPECT_EQ(e, c.err) << c.what;
      // The return code decides what out points to and who frees it. On an error it is a
      // descriptor released with free; on 0 it is the validator's own result, which only the
      // release routine of the same row may take.
      if (e) {
        std::string t = ced_text(static_cast<cmd_err_desc_t *>(out));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "[51]" accepts "[51] IW.Nope" but not a text with "[51]" further on.
        EXPECT_EQ(t.rfind(c.msg, 0), 0u) << c.what << ": " << t;
        std::free(out);
      } else {
        row.release(out);
      }
    }
  }
  // The record of a command that stands alone: no class chosen yet, and a grouping of 0xff that
  // stays in place when a validator finds no node to group by.
  static cmd_work_rec_t fresh() {
    cmd_work_rec_t r{};
    r.grouping = 0xff;
    r.group_size = 1;
    r.class_id = KVQ_NO_CLASS_ID;
    return r;
  }
};

// Builders of the layouts.
std::vector<uint8_t> enumerate(const char *cls, const char *sel = nullptr, uint32_t code = 0x9,
                               uint32_t perm = 0x1) {
  CmdBuilder b(code);
  // A null class skips the cell while an empty one writes a string, so the cases "no class" and
  // "empty class" send different commands that must end in the same error.
  if (cls) b.str(32, cls);
  if (sel) b.str(36, sel);
  b.word(40, perm);
  return b.build();
}
// The flags in the code word decide the form of the target at offset 32: a class name for class
// and select commands, otherwise a handle. For a handle the text is the class number, so "3" makes
// a handle of class 3 and "77" one of a class that is not installed.
std::vector<uint8_t> query(uint32_t cw, const char *cls, std::vector<std::string> names = {}) {
  CmdBuilder b(cw);
  if (cw & (CW_CLASS | CW_SELECT)) {
    if (cls) b.str(32, cls);
  } else {
    b.handle(32, static_cast<uint16_t>(cls ? std::atoi(cls) : 0));
  }
  b.names(56, 60, names);
  return b.build();
}
// What sel means depends on the code. For 0x11 and 0x12 it chooses between resource attributes (0)
// and class attributes (1); for 0x14 and 0x15 it is the use number that the validator checks.
std::vector<uint8_t> qdef(uint32_t code, const char *cls, uint32_t sel, std::vector<std::string> n = {}) {
  CmdBuilder b(code);
  if (cls) b.str(36, cls);
  b.word(40, sel);
  b.names(48, 52, n);
  return b.build();
}
// Entries of 24 bytes start at offset 56, with the name at +0, the type at +8 and the value at
// +16. The value count is passed apart from the entries so that a case can claim more values than
// it sends, such as 99 with one entry.
std::vector<uint8_t> set_cmd(uint32_t cw, const char *target, uint32_t nvals,
                             std::vector<std::tuple<std::string, uint32_t, uint64_t>> e = {}) {
  CmdBuilder b(cw, 7, 56 + 24 * static_cast<uint32_t>(e.size()) + 8);
  if (cw & (CW_CLASS | CW_SELECT)) b.str(32, target);
  else b.handle(32, static_cast<uint16_t>(std::atoi(target)));
  b.word(52, nvals);
  for (size_t i = 0; i < e.size(); ++i) {
    uint32_t o = 56 + 24 * static_cast<uint32_t>(i);
    b.str(o, std::get<0>(e[i]));
    b.word(o + 8, std::get<1>(e[i]));
    b.word64(o + 16, std::get<2>(e[i]));
  }
  return b.build();
}
// An extra_off of 0 means no extra word. That loses nothing, since offset 0 holds the command's
// length and is never a parameter.
std::vector<uint8_t> handle_cmd(uint32_t cw, uint16_t cls, uint32_t extra_off = 0, uint32_t extra = 0) {
  CmdBuilder b(cw);
  b.handle(32, cls);
  if (extra_off) b.word(extra_off, extra);
  return b.build();
}

TEST_F(Validate, Enumerate) {
  run({
      {"valid", [] { return enumerate("IW.FileSystem"); }, 0, ""},
      {"with select", [] { return enumerate("IW.FileSystem", "Size > 1"); }, 0, ""},
      {"no class", [] { return enumerate(nullptr); }, VQP_E_CLASS_NAME, "[73]"},
      {"empty class", [] { return enumerate(""); }, VQP_E_CLASS_NAME, "[73]"},
      {"unknown class", [] { return enumerate("IW.Nope"); }, VQP_E_NO_CLASS, "[51] IW.Nope"},
      {"routing", [] { return enumerate("IW.Central"); }, VQP_E_DM_SCOPE, "[151] IW.Central"},
      {"bad select", [] { return enumerate("IW.FileSystem", "Nope > 1"); }, 0x60004, ""},
      {"no nodes in DM scope", [] { return enumerate("IW.FileSystem"); }, VQP_E_NO_NODES, "[145]",
       LCCB_F_SCOPE_DM},
      {"class offset outside", [] {
         // The command is built well formed and then its name offset is overwritten with 4096, far
         // beyond its end. The validator has to refuse the offset before it reads through it.
         auto c = enumerate("x");
         uint32_t off = 4096;
         std::memcpy(c.data() + 32, &off, 4);
         return c;
       }, VQP_E_MALFORMED, "[105]"},
      {"unterminated class name", [] {
         // The last two bytes become 'x' and the name offset points at the first of them. The
         // offset itself lies inside the command, so only a search for the terminator that stops
         // at the command's end can find the error.
         auto c = enumerate("IW.FileSystem");
         c.back() = 'x';
         c[c.size() - 2] = 'x';
         uint32_t off = static_cast<uint32_t>(c.size() - 2);
         std::memcpy(c.data() + 32, &off, 4);
         return c;
       }, VQP_E_MALFORMED, "[105]"},
      {"permitted: no permission bits", [] { return enumerate("IW.FileSystem", nullptr, 0x3e, 0x400); },
       VQP_E_PERM_MASK, "[204] 1024"},
      {"permitted", [] { return enumerate("IW.FileSystem", nullptr, 0x3e, 0x2); }, 0, ""},
  });
}

TEST_F(Validate, QueryAttributes) {
  run({
      {"persistent by select", [] { return query(0x8800000a, "IW.FileSystem", {"Name"}); }, 0, ""},
      {"persistent by handle", [] { return query(0x8000000c, "3"); }, 0, ""},
      {"bad handle class", [] { return query(0x8000000c, "77"); }, VQP_E_HANDLE, "[93]"},
      {"class attrs none", [] { return query(0x0400000e, "IW.Empty"); }, VQP_E_NO_CPATTRS,
       "[91] IW.Empty"},
      {"class attrs named on class without", [] { return query(0x0400000e, "IW.Empty", {"X"}); },
       VQP_E_ATTR_UNKNOWN, "[86] 0 X"},
      {"class dynamic none", [] { return query(0x0400000f, "IW.Empty"); }, VQP_E_NO_CDATTRS, "[92]"},
      {"dynamic none", [] { return query(0x0800000b, "IW.Empty"); }, VQP_E_NO_DATTRS, "[90]"},
      {"dynamic quantum", [] { return query(0x0800000b, "IW.FileSystem", {"Rate"}); },
       VQP_E_QUANTUM_QUERY, "[99] Rate"},
      {"dynamic all quantum", [] { return query(0x0800000b, "IW.Quantum"); }, VQP_E_NO_DYN_LEFT,
       "[100] IW.Quantum"},
      {"resources on a class without", [] {
         // IW.Empty is refused above for class attributes and for dynamic attributes, but a
         // persistent query by select accepts it.
         CmdBuilder b(0x8800000a);
         b.str(32, "IW.Empty");
         return b.build();
       }, 0, ""},
      {"count beyond command", [] {
         // With 4-byte name cells this count needs 0x40000000 * 4 = 0x100000000 bytes, which is 0
         // in 32 bits. A size check done in 32-bit arithmetic would let it through, so the case
         // guards against such a wrap.
         auto c = query(0x8800000a, "IW.FileSystem");
         uint32_t n = 0x40000000;
         std::memcpy(c.data() + 56, &n, 4);
         return c;
       }, VQP_E_MALFORMED, "[105]"},
      {"class query in v22 via peer-domain code", [] { return query(0x0400003a, "IW.FileSystem"); },
       0, ""},
      {"peer-domain names outside DM scope", [] {
         // Laid out by hand because query() has no target block. The flag goes in the word at 12
         // and the block's offset, 64, in the word at 28; inside the block the count is at 64 + 16
         // = 80 and the first name cell at 84. The session is local, hence the error.
         CmdBuilder b(0x0400003a, 7, 128);
         b.str(32, "IW.Global");
         b.word(12, CMD_F_TARGET_BLOCK).word(28, 64).word(64 + 16, 1).str(64 + 20, "pd1");
         return b.build();
       }, VQP_E_NEED_DM, "[191]"},
  });
}

// The rows for 0x14 keep two failures apart: a use number that is not accepted at all ([104]) and
// an accepted one for which the class has nothing ([106]). Use 8 is refused although 9 and 10 are
// known, so the accepted numbers are not one unbroken range.
TEST_F(Validate, QueryDefinitions) {
  run({
      {"class: all", [] { return qdef(0x10, nullptr, 0); }, 0, ""},
      {"class: unknown", [] { return qdef(0x10, "IW.Nope", 0); }, VQP_E_NO_CLASS, "[51]"},
      {"pattr", [] { return qdef(0x11, "IW.FileSystem", 0); }, 0, ""},
      {"pattr no class", [] { return qdef(0x11, nullptr, 0); }, VQP_E_CLASS_NAME, "[73]"},
      {"class pattr none", [] { return qdef(0x11, "IW.Empty", 1); }, VQP_E_NO_CPATTRS, "[91]"},
      {"dattr none", [] { return qdef(0x12, "IW.Empty", 0); }, VQP_E_NO_DATTRS, "[90]"},
      {"class dattr none", [] { return qdef(0x12, "IW.Empty", 1); }, VQP_E_NO_CDATTRS, "[92]"},
      {"pattr none", [] { return qdef(0x11, "IW.Empty", 0); }, VQP_E_NO_PATTRS, "[89]"},
      {"sd use 8", [] { return qdef(0x14, "IW.FileSystem", 8); }, VQP_E_SD_USE, "[104]"},
      {"sd use 14", [] { return qdef(0x14, "IW.FileSystem", 14); }, VQP_E_SD_USE, "[104]"},
      {"sd use 9 with a name", [] { return qdef(0x14, "IW.FileSystem", 9, {"x"}); }, VQP_E_NAME_COUNT,
       "[105]"},
      {"sd use 9 (define input)", [] { return qdef(0x14, "IW.FileSystem", 9); }, 0, ""},
      {"sd use 10 absent", [] { return qdef(0x14, "IW.FileSystem", 10); }, VQP_E_NO_SD, "[106]"},
      {"sd use 1", [] { return qdef(0x14, "IW.FileSystem", 1); }, 0, ""},
      {"sd use 1 named non-sd", [] { return qdef(0x14, "IW.FileSystem", 1, {"Name"}); }, VQP_E_NOT_SD,
       "[107]"},
      {"sd use 0 none", [] { return qdef(0x14, "IW.FileSystem", 0); }, VQP_E_NO_SD, "[106]"},
      {"sd use 4 action inputs", [] { return qdef(0x14, "IW.FileSystem", 4); }, 0, ""},
      {"sd use 6 none", [] { return qdef(0x14, "IW.FileSystem", 6); }, VQP_E_NO_SD, "[106]"},
      {"vv use 6", [] { return qdef(0x15, "IW.FileSystem", 6); }, VQP_E_VV_USE, "[112]"},
      {"vv use 12", [] { return qdef(0x15, "IW.FileSystem", 12); }, VQP_E_VV_USE, "[112]"},
      {"vv use 1", [] { return qdef(0x15, "IW.FileSystem", 1); }, 0, ""},
      {"vv use 2 none", [] { return qdef(0x15, "IW.Empty", 2); }, VQP_E_NO_VV, "[113] IW.Empty"},
      {"actions", [] { return qdef(0x16, "IW.FileSystem", 0); }, 0, ""},
      {"action unknown", [] { return qdef(0x16, "IW.FileSystem", 1, {"Mount"}); }, VQP_E_ACTION_UNKNOWN,
       "[109]"},
  });
}

// Setting class attributes depends on the class: IW.Global accepts it, while IW.FileSystem, a
// divided class, is refused with [102]. In the last row 99 entries would need 99 * 24 = 2376 bytes
// after offset 56, so the count must be checked before the entries are walked.
TEST_F(Validate, SetAttributes) {
  run({
      {"by handle", [] { return set_cmd(0x8000001f, "3", 1, {{"Size", VN_UINT64, 1}}); }, 0, ""},
      {"no values", [] { return set_cmd(0x8000001f, "3", 0); }, VQP_E_NO_VALUES, "[101] IW.FileSystem"},
      {"class attrs none", [] { return set_cmd(0x04000020, "IW.Empty", 1); }, VQP_E_NO_CPATTRS, "[91]",
       LCCB_F_SCOPE_LOCAL, 19},
      {"resource attrs none", [] { return set_cmd(0x8800001e, "IW.Empty", 1); }, VQP_E_NO_PATTRS, "[89]"},
      {"divided class attrs", [] { return set_cmd(0x04000020, "IW.FileSystem", 1, {{"Version", VN_UINT32, 1}}); },
       VQP_E_DIVIDED_SET, "[102] IW.FileSystem", LCCB_F_SCOPE_LOCAL, 19},
      {"global class attrs", [] { return set_cmd(0x04000020, "IW.Global", 1, {{"Level", VN_UINT32, 1}}); },
       0, "", LCCB_F_SCOPE_LOCAL, 19},
      {"wrong type", [] { return set_cmd(0x8000001f, "3", 1, {{"Size", VN_CHAR_PTR, 1}}); },
       VQP_E_ATTR_TYPE, "[95] Size 0"},
      {"count beyond command", [] { return set_cmd(0x8000001f, "3", 99, {{"Size", VN_UINT64, 1}}); },
       VQP_E_MALFORMED, "[105]"},
  });
}

// A set by handle has one known node, so it is grouped by node (1) with target_node filled in from
// the handle. A set by select names no single node and gets grouping 2.
TEST_F(Validate, SetByHandleGroupsByNodeOnAClassThatBatches) {
  auto cmd = set_cmd(0x8000001f, "3", 1, {{"Size", VN_UINT64, 1}});
  Session s(22, LCCB_F_SCOPE_LOCAL);
  cmd_work_rec_t rec = fresh();
  void *out = nullptr;
  ASSERT_EQ(vqpval_set_attrs(&s.lc, cmd.data(), &out, &rec), 0u);
  EXPECT_EQ(rec.grouping, 1);
  EXPECT_EQ(rec.target_node, node_ID);
  vqpfvd_set_attrs(out);
  auto sel = set_cmd(0x8800001e, "IW.FileSystem", 1, {{"Size", VN_UINT64, 1}});
  // The first call left grouping 1 and a target node in the record; without a reset the second
  // check could see leftovers. The first result was already released, so out may be reused.
  rec = fresh();
  ASSERT_EQ(vqpval_set_attrs(&s.lc, sel.data(), &out, &rec), 0u);
  EXPECT_EQ(rec.grouping, 2);
  vqpfvd_set_attrs(out);
}

TEST_F(Validate, PresetClassSkipsTheTargetInAnOrderedGroup) {
  // A later command of an ordered group names a handle of another (unknown) class: not checked.
  auto cmd = set_cmd(0x8000001f, "77", 1, {{"Size", VN_UINT64, 1}});
  Session s(22, LCCB_F_SCOPE_LOCAL);
  cmd_work_rec_t rec = fresh();
  // This record differs from fresh() in carrying a class. With KVQ_NO_CLASS_ID the validator would
  // have to resolve class 77 from the handle and fail; here Size is looked up in C_FS instead, and
  // the result reports C_FS.
  rec.grouping = 0;
  rec.group_size = 0;
  rec.class_id = C_FS;
  void *out = nullptr;
  ASSERT_EQ(vqpval_set_attrs(&s.lc, cmd.data(), &out, &rec), 0u);
  EXPECT_EQ(static_cast<vqpvd_set_attrs_t *>(out)->class_id, C_FS);
  vqpfvd_set_attrs(out);
}

TEST_F(Validate, Register) {
  // Flag 1 asks for a check only. A good expression then ends in VQP_E_CHECK_ONLY and not in 0, so
  // the caller receives a descriptor to free and no validated result.
  auto reg = [](uint32_t cw, const char *expr, uint32_t flags = 0, std::vector<std::string> attrs = {}) {
    CmdBuilder b(cw, 7, 96);
    if (cw == 0x40000004) b.handle(32, C_FS);
    else b.str(32, "IW.FileSystem");
    b.word(52, flags).str(56, expr).word(60, CMD_NO_OFFSET).names(64, 68, attrs);
    return b.build();
  };
  run({
      {"by handle", [&] { return reg(0x40000004, "Used > 1"); }, 0, ""},
      {"by select", [&] { return reg(0x48000003, "Size > 1", 0, {"Name"}); }, 0, ""},
      {"class", [&] { return reg(0x44000005, "Total > 1"); }, 0, "", LCCB_F_SCOPE_LOCAL, 19},
      {"check only", [&] { return reg(0x40000004, "Used > 1", 1); }, VQP_E_CHECK_ONLY, "[87]"},
      {"bad attr", [&] { return reg(0x40000004, "Used > 1", 0, {"Nope"}); }, VQP_E_ATTR_UNKNOWN, "[86]"},
      {"no expression", [&] { return reg(0x40000004, ""); }, VQP_E_NO_EXPR, "[82]"},
  });
}

// The same command with only Size passes in a local session but fails with [94] in peer domain
// scope, because there the locator NodeIDs must be among the values.
TEST_F(Validate, DefineUndefineRefresh) {
  auto define = [](const char *cls, std::vector<std::tuple<std::string, uint32_t, uint64_t>> e) {
    CmdBuilder b(0x1a, 7, 48 + 24 * static_cast<uint32_t>(e.size()) + 8);
    b.str(40, cls).word(44, static_cast<uint32_t>(e.size()));
    for (size_t i = 0; i < e.size(); ++i) {
      uint32_t o = 48 + 24 * static_cast<uint32_t>(i);
      // A number fills the whole 8-byte value cell. For a string the cell is an offset followed by
      // a length, so on a little-endian host the 64-bit value 64 reads as offset 64 with length 0,
      // and CMD_NO_OFFSET as a null value.
      b.str(o, std::get<0>(e[i])).word(o + 8, std::get<1>(e[i])).word64(o + 16, std::get<2>(e[i]));
    }
    return b.build();
  };
  run({
      {"define, a missing string value", [&] { return define("IW.FileSystem", {{"Name", VN_CHAR_PTR, CMD_NO_OFFSET}}); }, 0, ""},
      {"define, string value outside the data area", [&] { return define("IW.FileSystem", {{"Name", VN_CHAR_PTR, 64}}); },
       VQP_E_MALFORMED, "[105]"},
      {"define local", [&] { return define("IW.FileSystem", {{"Size", VN_UINT64, 3}}); }, 0, ""},
      {"define peer domain, no locator", [&] { return define("IW.FileSystem", {{"Size", VN_UINT64, 3}}); },
       VQP_E_NO_LOCATOR, "[94] NodeIDs IW.FileSystem", LCCB_F_SCOPE_PD},
      {"define unknown class", [&] { return define("IW.Nope", {}); }, VQP_E_NO_CLASS, "[51]"},
      {"define class without CanDefine", [&] { return define("IW.Empty", {}); }, VQP_E_NOT_SUPPORTED, "[79] IW.Empty"},
      {"define global in DM scope v19", [&] { return define("IW.Global", {}); }, VQP_E_DM_SCOPE, "[151]",
       LCCB_F_SCOPE_DM, 19},
      {"undefine", [] { return handle_cmd(0x1b, C_FS); }, 0, ""},
      {"undefine bad handle", [] { return handle_cmd(0x1b, 99); }, VQP_E_HANDLE, "[93]"},
      {"undefine without CanDefine", [] { return handle_cmd(0x1b, C_NOATTR); }, VQP_E_NOT_SUPPORTED, "[79]"},
      {"refresh", [] {
         CmdBuilder b(0x1c);
         b.str(32, "IW.FileSystem");
         return b.build();
       }, 0, ""},
      {"refresh no class", [] { return CmdBuilder(0x1c).build(); }, VQP_E_CLASS_NAME, "[73]"},
  });
}

// Where a value's block may lie: its cell holds the block's offset from the data area's start
// and its length, offset 0xffffffff for a null value. A client of the other order sends the
// same command, which converts to the same bytes.
TEST_F(Validate, ValuePlacementsInTheDataArea) {
  struct Entry {
    const char *name;
    uint32_t type, off, len;
  };
  using Area = std::function<std::vector<uint8_t>(bool swap)>;
  // An empty function, so build() adds no data area at all. Offset 0 is then refused, although it
  // is a valid place for the first value once an area exists.
  const Area none;
  // Characters have no byte order, so the swap argument is ignored and both orders get the same
  // area.
  auto text = [](std::vector<uint8_t> b) { return Area([b](bool) { return b; }); };
  // The locator array {count 1, 0, this node's id}, `pad` bytes into the area.
  auto ids = [](uint32_t pad) {
    // The area is handed over as raw bytes, so its integers are swapped here. With pad 8 the count
    // lies at 8 and the id at 16, which matches an entry of offset 8 and length 16. With pad 0 and
    // a length of 8 the block holds the count alone, while a count of 1 needs 8 + 8 = 16 bytes.
    return Area([pad](bool swap) {
      std::vector<uint8_t> b(pad + 16, 0);
      uint32_t n = swap ? __builtin_bswap32(1u) : 1u;
      uint64_t id = swap ? __builtin_bswap64(node_ID) : node_ID;
      std::memcpy(b.data() + pad, &n, 4);
      std::memcpy(b.data() + pad + 8, &id, 8);
      return b;
    });
  };
  struct Placement {
    const char *what;
    const char *cls;
    std::vector<Entry> entries;
    Area area;
    uint32_t err;
  };
  // Both ends of a block are tried against an 8-byte area: offset 8 starts just past it, and
  // length 16 from offset 0 runs over it. In the unterminated case the block is only "xy"; the
  // zero at index 3 lies inside the area but outside the block, so it must not count.
  const std::vector<Placement> cases = {
      {"first value at the area's start", "IW.Global", {{"Name", VN_CHAR_PTR, 0, 2}},
       text({'x', 0, 0, 0, 0, 0, 0, 0}), 0},
      {"two string values", "IW.Global",
       {{"ActivePeerDomain", VN_CHAR_PTR, 0, 3}, {"Name", VN_CHAR_PTR, 8, 2}},
       text({'p', 'd', 0, 0, 0, 0, 0, 0, 'n', 0, 0, 0, 0, 0, 0, 0}), 0},
      {"null value", "IW.Global", {{"Name", VN_CHAR_PTR, CMD_NO_OFFSET, 0}}, none, 0},
      {"value past the area's end", "IW.Global", {{"Name", VN_CHAR_PTR, 8, 2}},
       text({'x', 0, 0, 0, 0, 0, 0, 0}), VQP_E_MALFORMED},
      {"block longer than the area", "IW.Global", {{"Name", VN_CHAR_PTR, 0, 16}},
       text({'x', 0, 0, 0, 0, 0, 0, 0}), VQP_E_MALFORMED},
      {"offset 0 without a data area", "IW.Global", {{"Name", VN_CHAR_PTR, 0, 2}}, none,
       VQP_E_MALFORMED},
      {"string that does not end inside its block", "IW.Global", {{"Name", VN_CHAR_PTR, 0, 2}},
       text({'x', 'y', 'z', 0, 0, 0, 0, 0}), VQP_E_MALFORMED},
      {"locator array behind another block", "IW.FileSystem", {{"NodeIDs", VN_UINT64_ARRAY, 8, 16}},
       ids(8), 0},
      {"locator array with more cells than its block", "IW.FileSystem",
       {{"NodeIDs", VN_UINT64_ARRAY, 0, 8}}, ids(0), VQP_E_MALFORMED},
  };
  auto build = [](const Placement &p, bool swap) {
    CmdBuilder b(0x1a, 7, 48 + 24 * static_cast<uint32_t>(p.entries.size()) + 8);
    if (swap) b.other_order();
    b.str(40, p.cls).word(44, static_cast<uint32_t>(p.entries.size()));
    for (size_t i = 0; i < p.entries.size(); ++i) {
      const Entry &e = p.entries[i];
      uint32_t o = 48 + 24 * static_cast<uint32_t>(i);
      b.str(o, e.name).word(o + 8, e.type).word(o + 16, e.off).word(o + 20, e.len);
    }
    if (p.area) b.data(p.area(swap));
    return b.build();
  };
  // The lambdas keep references to build and to the elements of cases, so both must outlive the
  // call to run, and cases must not be resized in between.
  std::vector<Case> run_cases;
  for (const Placement &p : cases)
    run_cases.push_back({p.what, [&build, &p] { return build(p, false); }, p.err,
                         p.err ? "[105]" : ""});
  run(run_cases);
  for (const Placement &p : cases) {
    std::vector<uint8_t> native = build(p, false), foreign = build(p, true);
    // The length is still in the other order: 88 (0x58) would read as 0x58000000. It is swapped
    // and stored before the call because the converter is given a native length, and the
    // comparison below holds only if the converter leaves this first word alone.
    uint32_t len = __builtin_bswap32(cmd_get_len(foreign.data()));
    std::memcpy(foreign.data(), &len, 4);
    int rc = vn_pmsg_batch_command_converter(0x1a)(foreign.data(), len);
    // A valid command has to convert. A malformed one may be refused by the converter or pass
    // through it; if it passes, the bytes must equal the native form, which the validator has
    // already refused above.
    if (!p.err) {
      EXPECT_EQ(rc, 0) << p.what;
    }
    if (rc == 0) {
      EXPECT_EQ(foreign, native) << p.what;
    }
  }
}

TEST_F(Validate, DefineInALocalSessionTargetsTheLocalNode) {
  // One entry at offset 48 puts the type at 48 + 8 = 56 and the value at 48 + 16 = 64. NodeIDs is
  // left out on purpose: the target of 1 must come from the local session and not from the
  // command.
  CmdBuilder b(0x1a, 7, 80);
  b.str(40, "IW.FileSystem").word(44, 1).str(48, "Size").word(56, VN_UINT64).word64(64, 3);
  auto cmd = b.build();
  Session s(22, LCCB_F_SCOPE_LOCAL);
  cmd_work_rec_t rec = fresh();
  void *out = nullptr;
  ASSERT_EQ(vqpval_define_rsrc(&s.lc, cmd.data(), &out, &rec), 0u);
  EXPECT_EQ(static_cast<vqpvd_define_t *>(out)->target, 1u);
  EXPECT_EQ(rec.grouping, 1);
  vqpfvd_define_rsrc(out);
}

TEST_F(Validate, ADefineTargetsOnlyTheNodeANumericLocatorNames) {
  // A subdivided class located by a number, and one located by a string: the string's cell is
  // its offset in the data area, never a node number.
  ClassDef by_number("IW.ByNumber", 40, CP_HasResources | CP_CanDefine | CP_CanBatchDefine | CP_MtypDivided);
  // The locator is given as an attribute number, here that of Node, and of Host in the second
  // class. Only the type of that attribute differs in a way that matters to the test.
  by_number.locator = 1;
  by_number.pattrs = {{"Node", 1, VN_UINT32}, {"Name", 2, VN_CHAR_PTR}};
  ClassDef by_name("IW.ByName", 41, CP_HasResources | CP_CanDefine | CP_CanBatchDefine | CP_MtypDivided);
  by_name.locator = 1;
  by_name.pattrs = {{"Host", 1, VN_CHAR_PTR}};
  install_classes({by_number, by_name});
  struct Row {
    const char *cls, *attr;
    uint32_t type, value_off;
    uint64_t target;
  };
  // The string row uses offset 8 because a validator that took the cell for a number would report
  // node 8. The expected target is 0, meaning that no node was derived.
  for (const Row &r : std::vector<Row>{{"IW.ByNumber", "Node", VN_UINT32, 3, 3},
                                       {"IW.ByName", "Host", VN_CHAR_PTR, 8, 0}}) {
    CmdBuilder b(0x1a, 7, 80);
    // The word at 68 is the string's length and is written for the number as well. For Node only
    // the 32-bit 3 at 64 may be read; a 64-bit read would take in the 2 and give another node.
    b.str(40, r.cls).word(44, 1).str(48, r.attr).word(56, r.type).word(64, r.value_off).word(68, 2);
    b.data({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'x', 0, 0, 0, 0, 0, 0, 0});
    auto cmd = b.build();
    Session s(22, LCCB_F_SCOPE_LOCAL);
    cmd_work_rec_t rec = fresh();
    void *out = nullptr;
    ASSERT_EQ(vqpval_define_rsrc(&s.lc, cmd.data(), &out, &rec), 0u) << r.cls;
    EXPECT_EQ(static_cast<vqpvd_define_t *>(out)->target, r.target) << r.cls;
    // Without a target the validator must leave grouping as fresh() set it, so the command is not
    // grouped by a node that nobody named.
    EXPECT_EQ(rec.grouping, r.target ? 1 : 0xff) << r.cls;
    vqpfvd_define_rsrc(out);
  }
}

// A class action may name at most the local node, once: {"host"} passes, but {"host", "host"} is
// refused although both names are local. Naming a node at all needs a divided class, which
// IW.Global is not.
TEST_F(Validate, ActionsAndControl) {
  auto action = [](uint32_t cw, const char *target, const char *name, std::vector<std::string> nodes = {}) {
    CmdBuilder b(cw, 7, 96);
    if (cw & CW_CLASS) b.str(32, target);
    else b.handle(32, static_cast<uint16_t>(std::atoi(target)));
    b.str(52, name).names(64, 68, nodes);
    return b.build();
  };
  run({
      {"resource action", [&] { return action(0x80000033, "3", "Mount"); }, 0, ""},
      {"resource action unknown", [&] { return action(0x80000033, "3", "Scan"); }, VQP_E_ACTION_UNKNOWN, "[109]"},
      {"class action", [&] { return action(0x04000034, "IW.FileSystem", "Scan"); }, 0, "", LCCB_F_SCOPE_LOCAL, 19},
      {"class action on the local node", [&] { return action(0x04000034, "IW.FileSystem", "Scan", {"host"}); }, 0, "",
       LCCB_F_SCOPE_LOCAL, 19},
      {"class action on another node", [&] { return action(0x04000034, "IW.FileSystem", "Scan", {"far"}); },
       VQP_E_NODE_NAME, "[146] far", LCCB_F_SCOPE_LOCAL, 19},
      {"class action on two nodes", [&] { return action(0x04000034, "IW.FileSystem", "Scan", {"host", "host"}); },
       VQP_E_NODE_NAME, "[146] host", LCCB_F_SCOPE_LOCAL, 19},
      {"class action needs MtypDivided", [&] { return action(0x04000034, "IW.Global", "Scan", {"host"}); },
       VQP_E_NOT_DIVIDED, "[147]", LCCB_F_SCOPE_LOCAL, 19},
      {"v1 action", [&] { return action(0x80000021, "3", "Check"); }, 0, "", LCCB_F_SCOPE_LOCAL, 16},
      {"online", [] { return handle_cmd(0x80000035, C_FS); }, 0, ""},
      {"online, node elsewhere", [] {
         // Built by hand because handle_cmd has no node list; the count goes at 64 and the name
         // cells start at 68.
         CmdBuilder b(0x80000035, 7, 96);
         b.handle(32, C_FS).names(64, 68, {"far"});
         return b.build();
       }, VQP_E_NODE_NAME, "[144] far"},
      {"online, class without CanControl", [] { return handle_cmd(0x80000035, C_NOATTR); }, VQP_E_NOT_SUPPORTED, "[79]"},
      {"online v1", [] { return handle_cmd(0x80000026, C_FS, 52, 1); }, 0, "", LCCB_F_SCOPE_LOCAL, 16},
      {"offline", [] { return handle_cmd(0x80000036, C_FS); }, 0, ""},
      {"reset bad handle", [] { return handle_cmd(0x80000028, 0); }, VQP_E_HANDLE, "[93]"},
      {"short command", [] {
         // The length word is cut to 40 together with the bytes, so the two agree. The refusal
         // must therefore come from the command being too short for its layout and not from a
         // mismatch.
         auto c = handle_cmd(0x80000036, C_FS);
         c.resize(40);
         uint32_t len = 40;
         std::memcpy(c.data(), &len, 4);
         return c;
       }, VQP_E_MALFORMED, "[105]"},
  });
}

// Types are refused on two levels: a number that is not known at all (4 or 5) gives [207], and a
// known one that does not fit the target gives [206]. Type 0 is right for a handle but wrong for a
// class.
TEST_F(Validate, Acls) {
  auto acl = [](uint32_t cw, const char *target, uint32_t type, uint32_t usage = 0,
                std::vector<std::string> names = {}) {
    CmdBuilder b(cw, 7, 96);
    if (cw & (CW_CLASS | CW_SELECT)) b.str(32, target);
    else b.handle(32, static_cast<uint16_t>(std::atoi(target)));
    b.word(56, type);
    // Only the class form has a usage word and a name list, so the arguments usage and names have
    // no effect with other codes.
    if (cw == 0x04000041) b.word(60, usage).names(64, 68, names);
    return b.build();
  };
  auto sacl = [](uint32_t cw, uint32_t type, uint32_t flags, uint32_t off, uint32_t len) {
    CmdBuilder b(cw, 7, 112);
    if (cw & CW_CLASS) b.str(32, "IW.FileSystem");
    else b.handle(32, C_FS);
    // The command's fixed part is 112 bytes, so offset 40 with length 16 lies inside it, while 100
    // + 4096 = 4196 is far outside. With the shared flag set, a length of 0 is accepted even
    // though an offset is given.
    b.word(56, type).word(60, flags).word(64, off).word(68, len);
    return b.build();
  };
  run({
      {"get by handle", [&] { return acl(0x40, "3", 0); }, 0, ""},
      {"get by handle type 2", [&] { return acl(0x40, "3", 2); }, VQP_E_ACL_TYPE_TARGET, "[206] 2"},
      {"get class type 0", [&] { return acl(0x04000041, "IW.FileSystem", 0); }, VQP_E_ACL_TYPE_TARGET, "[206] 0"},
      {"get type 4", [&] { return acl(0x40, "3", 4); }, VQP_E_ACL_TYPE, "[207] 4"},
      {"get class type 4", [&] { return acl(0x04000041, "IW.FileSystem", 4); }, VQP_E_ACL_TYPE, "[207] 4"},
      {"get unsupported class", [&] { return acl(0x04000041, "IW.Quantum", 3); }, VQP_E_NOT_SUPPORTED, "[79]"},
      {"get class usage 2", [&] { return acl(0x04000041, "IW.FileSystem", 3, 2); }, VQP_E_LIST_USAGE, "[205] 2"},
      {"get class peer domains outside DM", [&] { return acl(0x04000041, "IW.FileSystem", 3, 1, {"pd"}); },
       VQP_E_NEED_DM, "[191]"},
      {"get class local node", [&] { return acl(0x04000041, "IW.FileSystem", 3, 0, {"host"}); }, 0, ""},
      {"get class other node", [&] { return acl(0x04000041, "IW.FileSystem", 3, 0, {"far"}); },
       VQP_E_NODE_NAME, "[144] far"},
      {"set shared flag, type 1, length 0", [&] { return sacl(0x43, 0, 1, 40, 0); }, 0, ""},
      {"set shared flag with ACL", [&] { return sacl(0x43, 0, 1, 40, 16); }, VQP_E_SHARED_ACL, "[209]"},
      {"set shared flag type 2", [&] { return sacl(0x04000044, 2, 1, CMD_NO_OFFSET, 0); }, VQP_E_SHARED_TYPE, "[208]"},
      {"set ACL outside the command", [&] { return sacl(0x43, 0, 0, 100, 4096); }, VQP_E_ACL, "[210]"},
      {"set type 5", [&] { return sacl(0x43, 5, 0, CMD_NO_OFFSET, 0); }, VQP_E_ACL_TYPE, "[207] 5"},
  });
}

// The loop starts at 1 because row 0 is a filler with code word 0xffffffff. Since run() indexes
// the table by code, a row in the wrong place would send commands to another validator.
TEST(CommandTable, RowsAgreeWithTheirCodes) {
  for (uint32_t code = 1; code < CMD_VGF_ROWS; ++code) {
    const cmd_vgf_entry_t &r = cmd_vgf_funcs[code];
    EXPECT_EQ(r.code_word & CW_CODE_MASK, code);
    EXPECT_EQ(r.rsp_size % 8, 0u) << code;
    // Accepted rows have both routines; the others take no protocol.
    EXPECT_EQ(r.versions != 0, r.validate != nullptr) << code;
    EXPECT_EQ(r.validate != nullptr, r.release != nullptr) << code;
    // Only rows that may be grouped carry the group flag; never a class, definition or
    // registration command.
    if (r.versions && (r.code_word & CW_GROUPABLE)) {
      EXPECT_EQ(r.code_word & (CW_CLASS | CW_EVENT_REG), 0u) << code;
    }
  }
  EXPECT_EQ(cmd_vgf_funcs[0].code_word, 0xffffffffu);
  // The code sent to a peer depends on the peer's version: row 5 becomes 56 for version 20 but
  // stays 5 for version 19.
  EXPECT_EQ(vqp_peer_code(cmd_vgf_funcs[5].peer_cmd, 20, 5), 56);
  EXPECT_EQ(vqp_peer_code(cmd_vgf_funcs[5].peer_cmd, 19, 5), 5);
  EXPECT_EQ(vqp_peer_code(cmd_vgf_funcs[49].peer_rsp, 22, 49), 57);
  // This field packs an option flag together with a code, here 52. Row 56 holds plain 5, the way
  // back from the mapping of 5 to 56 checked above.
  EXPECT_EQ(cmd_vgf_funcs[61].peer_code_opts, CMD_VGF_OPT_SEGMENT | 52u);
  EXPECT_EQ(cmd_vgf_funcs[56].peer_code_opts, 5u);
}

}  // namespace
