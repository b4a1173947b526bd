// Writes the domain seeds of the command-batch fuzz target into a folder (the corpus folder
// when run by hand): batches of class commands naming peer domains, defines and undefines
// through peer domains and commands by handle with node and cluster handles, in management-
// and peer-domain sessions, plus the existing seeds moved into those sessions.
//
//   kvqd_cmd_batch_seeds <corpus folder>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "batch_input.h"
#include "cmd_testkit.h"
#include "kvqd_vqpcmd.h"

using namespace cmdtest;
using namespace batchfuzz;

namespace {

constexpr uint16_t C_BATCHED = 9;
constexpr uint16_t C_REACH = 10;
// Together with kAlphaCid and kBetaCid these are the cluster IDs main puts into handles of class
// C_BATCHED.
constexpr uint64_t kOwnCid = 0x5555555500000050ull;
constexpr uint64_t kUnknownCid = 0x4444444400000040ull;

using Cmd = std::vector<uint8_t>;
// The row travels apart from the command because append_record drops the command's first 12 bytes,
// the code word among them. The target picks the command by row alone, so a wrong row turns
// well-formed bytes into another command's body.
struct Rec {
  uint8_t row;
  Cmd cmd;
};

// The command-table row of a code word's code.
uint8_t row_of(uint32_t code_word) { return static_cast<uint8_t>(code_word & CW_CODE_MASK); }

// The handle takes the five words at 32 to 51, so a caller's own fields start at 52 and must end
// below `fixed`. Both hooks run after the handle is written, `more` first. `more` takes a plain
// function or a lambda without captures; `extra` exists for lambdas that capture, as in
// reg_handle.
Rec by_handle(uint32_t cw, const vn_resource_handle_t &rh, uint32_t fixed = 96,
              void (*more)(CmdBuilder &) = nullptr,
              const std::function<void(CmdBuilder &)> &extra = {}) {
  CmdBuilder b(cw, 1, fixed);
  b.handle(32, 0).word(32, rh.header);
  for (int i = 0; i < 4; ++i) b.word(36 + 4 * i, rh.id[i]);
  if (more) more(b);
  if (extra) extra(b);
  return {row_of(cw), b.build()};
}

vn_resource_handle_t plain_handle(uint16_t class_id) { return {class_id, {0, 0, 0, 1}}; }
// A resource on a node of the peer domain (node ID 0x1_0000_0000 + number).
vn_resource_handle_t pd_node_handle(uint16_t class_id, uint32_t node) {
  // Only the first ID word is replaced, and it is the high half of the node ID: node 2 becomes
  // 0x100000002, the form the pd_selects seed uses in its select string.
  vn_resource_handle_t h = node_handle(class_id, node);
  h.id[0] = 1;
  return h;
}

// A target block at `at` naming the domains.
void target_block(CmdBuilder &b, uint32_t at, const std::vector<std::string> &names) {
  // The fields for the names sit 16 and 20 bytes into the block, so the block has to fit in the
  // fixed part the caller chose. In reg_class, `at` is 96, which puts them at 112 and 116, below
  // its 128.
  b.word(CMD_FLAGS, CMD_F_TARGET_BLOCK).word(CMD_TARGET_OFF, at).names(at + 16, at + 20, names);
}

Rec class_query(uint32_t cw, const char *cls, const std::vector<std::string> &names) {
  CmdBuilder b(cw, 1, 128);
  b.str(32, cls);
  // An empty list leaves out the block and its flag altogether, so the seeds cover both a command
  // without a target block and one that names domains.
  if (!names.empty()) target_block(b, 64, names);
  return {row_of(cw), b.build()};
}

Rec class_set(const char *cls, const std::vector<std::string> &names) {
  // One value entry starts at 56 and takes 24 bytes: name at 56, type at 64, the value 5 at 72 to
  // 79. The target block at 88 therefore lies clear of it; a second entry would reach 104 and run
  // into the block.
  CmdBuilder b(0x0400003cu, 1, 128);
  b.str(32, cls).word(52, 1);
  b.str(56, "Level").word(56 + 8, VN_UINT32).word64(56 + 16, 5);
  if (!names.empty()) target_block(b, 88, names);
  // 60 is 0x3c, the low byte of the code word above. The builders that return a literal row need
  // both changed together.
  return {60, b.build()};
}

Rec class_action(const char *cls, const char *action, const std::vector<std::string> &names,
                 const std::vector<std::string> &nodes = {}) {
  // Node names and domain names are separate lists: nodes have their own fields at 64 and 68,
  // while domains go through the target block at 80. Either may be empty, and then nothing is
  // written for it.
  CmdBuilder b(0x0400003du, 1, 128);
  b.str(32, cls).str(52, action);
  if (!nodes.empty()) b.names(64, 68, nodes);
  if (!names.empty()) target_block(b, 80, names);
  return {61, b.build()};
}

Rec get_acl(const char *cls, uint32_t usage, const std::vector<std::string> &names) {
  // Names go straight into the command here, not through a target block, and the field is written
  // for an empty list too. The seeds pass usage 1 with peer-domain names and 0 with a node name or
  // with no names.
  CmdBuilder b(0x04000041u, 1, 128);
  b.str(32, cls).word(56, 3).word(60, usage).names(64, 68, names);
  return {65, b.build()};
}

Rec set_acl(const char *cls, uint32_t usage, const std::vector<std::string> &names) {
  // The usage and name fields lie further on than in get_acl, at 76 and 80 instead of 60 and 64.
  // CMD_NO_OFFSET at 64 means that no data is attached for that field.
  CmdBuilder b(0x04000044u, 1, 128);
  b.str(32, cls).word(56, 3).word(64, CMD_NO_OFFSET).word(76, usage).names(80, 84, names);
  return {68, b.build()};
}

// A define with a "Name" value and an "ActivePeerDomain" value naming `apd` (none for null).
Rec define(const char *cls, const char *apd) {
  // Each value entry takes 24 bytes from 48 on, so the fixed part is 72 bytes with one value and
  // 96 with two, and the count at 44 must match.
  const uint32_t n = apd ? 2 : 1;
  CmdBuilder b(0x1a, 1, 48 + 24 * n);
  b.str(40, cls).word(44, n);
  // "Name" is sent without a string: CMD_NO_OFFSET and length 0. An offset of 0 would not do,
  // since that is the start of the data area, where the peer-domain name below goes.
  b.str(48, "Name").word(48 + 8, VN_CHAR_PTR).word(48 + 16, CMD_NO_OFFSET).word(48 + 20, 0);
  if (apd) {
    std::vector<uint8_t> area(apd, apd + std::strlen(apd) + 1);
    // The string keeps its terminating zero and is padded to a multiple of 8: "alpha" takes 6
    // bytes and becomes 8. The padded size is what the entry carries as its length.
    area.resize((area.size() + 7) & ~size_t{7});
    b.str(72, "ActivePeerDomain").word(72 + 8, VN_CHAR_PTR);
    b.word(72 + 16, 0).word(72 + 20, static_cast<uint32_t>(area.size()));
    b.data(area);
  }
  return {26, b.build()};
}

// A command by select string: class at 32, select at 36.
Rec by_select(uint32_t cw, const char *cls, const char *select, uint32_t word40 = 1) {
  CmdBuilder b(cw, 1, 64);
  b.str(32, cls).str(36, select);
  // The word at 40 depends on the command. A code word with CW_CLASS gets 0 there, whatever the
  // caller passed; otherwise only codes 0x9 and 0x3e take `word40`, and any other code ignores it.
  if (cw & CW_CLASS) b.word(40, 0);
  else if ((cw & CW_CODE_MASK) == 0x9 || (cw & CW_CODE_MASK) == 0x3e) b.word(40, word40);
  return {row_of(cw), b.build()};
}

Rec qdef(uint32_t code, const char *cls, uint32_t use, const std::vector<std::string> &names = {}) {
  // The class name is at 36 here, not at 32 as in the class commands above, and the name list is
  // written even when it is empty.
  CmdBuilder b(code, 1, 96);
  b.str(36, cls).word(40, use).names(48, 52, names);
  return {row_of(code), b.build()};
}

// A define of the file-system class whose node comes from its NodeIDs (an array of one ID).
Rec define_on_node(uint64_t id) {
  CmdBuilder b(0x1a, 1, 48 + 24);
  b.str(40, "IW.FileSystem").word(44, 1);
  // The length 16 must equal the size of the area below: an 8-byte head holding the count and one
  // 8-byte ID.
  b.str(48, "NodeIDs").word(48 + 8, VN_UINT64_ARRAY).word(48 + 16, 0).word(48 + 20, 16);
  std::vector<uint8_t> area(16, 0);
  area[0] = 1;
  // The ID is stored low byte first. For 0x200000003, byte 8 of the area becomes 3 and byte 12
  // becomes 2.
  for (int i = 0; i < 8; ++i) area[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  b.data(area);
  return {26, b.build()};
}

// Registrations (id 9): by select at 32/36 (3), by handle (4), of a class with a target block
// naming peer domains (56); the expression at 56.
Rec reg_select(const char *cls, const char *select, const char *expr) {
  // The fields at 52, 56 and 60 have the same places in all three registration builders; only the
  // way the resources are named differs.
  CmdBuilder b(0x48000003u, 1, 96);
  b.word(16, 9).str(32, cls).str(36, select).word(52, 0).str(56, expr).word(60, CMD_NO_OFFSET);
  return {3, b.build()};
}
Rec reg_handle(const vn_resource_handle_t &rh, const char *expr) {
  // The lambda captures `expr` and so cannot become a plain function pointer; it goes in as
  // `extra`, with null for `more`. Its fields start at 52, right behind the handle.
  return by_handle(0x40000004u, rh, 96, nullptr, [expr](CmdBuilder &b) {
    b.word(16, 9).word(52, 0).str(56, expr).word(60, CMD_NO_OFFSET);
  });
}
Rec reg_class(const char *cls, const char *expr, const std::vector<std::string> &names) {
  // The block sits at 96, past the expression fields, which is why this command is 128 bytes long
  // where reg_select has 96.
  CmdBuilder b(0x44000038u, 1, 128);
  b.word(16, 9).str(32, cls).word(52, 0).str(56, expr).word(60, CMD_NO_OFFSET);
  if (!names.empty()) target_block(b, 96, names);
  return {56, b.build()};
}

// A set by select whose NodeNameList value is an array of node names.
Rec set_node_names(const char *cls, const char *select, const std::vector<std::string> &nodes) {
  CmdBuilder b(0x8800001eu, 1, 56 + 24);
  b.str(32, cls).str(36, select).word(52, 1);
  // The area begins with an 8-byte count and one 8-byte slot per name; the strings follow. For
  // {"m2", "m8"} the head is 24 bytes, the strings start at 24 and 27, and the 30 bytes used are
  // padded to 32.
  std::vector<uint8_t> area(8 + 8 * nodes.size(), 0);
  area[0] = static_cast<uint8_t>(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The offset counts from the start of the area and must be taken before the string is
    // appended. Only its low byte is stored, so every string has to start below 256; the short
    // lists used here do.
    area[8 + 8 * i] = static_cast<uint8_t>(area.size());
    area.insert(area.end(), nodes[i].begin(), nodes[i].end());
    area.push_back(0);
  }
  area.resize((area.size() + 7) & ~size_t{7});
  b.str(56, "NodeNameList").word(56 + 8, VN_CHAR_PTR_ARRAY).word(56 + 16, 0);
  b.word(56 + 20, static_cast<uint32_t>(area.size()));
  b.data(area);
  return {30, b.build()};
}

Rec val_handles(const std::vector<vn_resource_handle_t> &hs) {
  // The handles are packed from 36 on without gaps, 20 bytes each: the header and four ID words.
  // The third handle starts at 76, and seven handles make a fixed part of 176 bytes.
  CmdBuilder b(0x19u, 1, 36 + 20 * static_cast<uint32_t>(hs.size()));
  b.word(32, static_cast<uint32_t>(hs.size()));
  for (size_t i = 0; i < hs.size(); ++i) {
    const uint32_t at = 36 + 20 * static_cast<uint32_t>(i);
    b.word(at, hs[i].header);
    for (int k = 0; k < 4; ++k) b.word(at + 4 + 4 * k, hs[i].id[k]);
  }
  return {25, b.build()};
}

// Every command kind by handle on one handle.
std::vector<Rec> every_by_handle(const vn_resource_handle_t &rh) {
  // Order counts at both ends. The dm_degraded seed takes element 0 alone, so 0x8000000c has to
  // stay first, and the undefine, 0x1b, comes last, behind the commands that use the same
  // resource.
  return {
      by_handle(0x8000000cu, rh),
      by_handle(0xdu, rh),
      by_handle(0x8000001fu, rh, 80,
                [](CmdBuilder &b) {
                  // The value entry fills 56 to 79, exactly up to the 80 bytes asked for.
                  b.word(52, 1).str(56, "Size").word(56 + 8, VN_UINT64).word64(56 + 16, 9);
                }),
      by_handle(0x80000033u, rh, 96, [](CmdBuilder &b) { b.str(52, "Check"); }),
      by_handle(0x80000035u, rh, 96, [](CmdBuilder &b) { b.names(64, 68, {"m3"}); }),
      by_handle(0x80000036u, rh),
      by_handle(0x80000028u, rh),
      by_handle(0x40u, rh),
      by_handle(0x43u, rh, 96, [](CmdBuilder &b) { b.word(64, CMD_NO_OFFSET); }),
      by_handle(0x1bu, rh),
  };
}

// Records keep the order of `recs`, and that order gives the commands their ids in the target, so
// moving a record changes the ids of those after it.
std::vector<uint8_t> input(uint8_t head, uint8_t flags, const std::vector<Rec> &recs) {
  std::vector<uint8_t> in{head, flags};
  for (const Rec &r : recs) append_record(in, r.row, r.cmd);
  return in;
}

// An existing file of the same name is replaced. The folder is not created: if it is missing, the
// open fails, the stream stays failed and the result is false.
bool write(const std::filesystem::path &dir, const std::string &name, const std::vector<uint8_t> &in) {
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
  return static_cast<bool>(f);
}

}  // namespace

// Writes the built seeds first, then the copies of the local ones. Returns 2 for a wrong argument
// count, 1 at the first failed write, leaving earlier files in place, and 0 otherwise.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Version 22 is stored as 6. With scope 2 shifted by 3 and world 1 shifted by 5, `dm` is 6 + 16
  // + 32 = 0x36; `pd` has scope 1 and is 0x2e. The degraded head adds 0x80 and is 0xb6.
  const uint8_t dm = head0(22, S_DM, W_TABLES), pd = head0(22, S_PD, W_TABLES);
  const uint8_t dm_degraded = head0(22, S_DM, W_TABLES, true);
  // These handles share the class and differ only in the cluster ID, so their undefines in
  // dm_undefines vary nothing else.
  const vn_resource_handle_t alpha = cluster_handle(C_BATCHED, kAlphaCid),
                             beta = cluster_handle(C_BATCHED, kBetaCid),
                             own = cluster_handle(C_BATCHED, kOwnCid),
                             unknown = cluster_handle(C_BATCHED, kUnknownCid);
  // `name` is used unchanged as the file name, so it must be unique and valid as one. All records
  // are built while the array is initialised, before the first file is written.
  struct Seed {
    const char *name;
    uint8_t head;
    uint8_t flags;  // byte 1: 1 ordered, 2 traced
    std::vector<Rec> recs;
  } seeds[] = {
      {"dm_class_queries", dm, 0,
       {class_query(0x0400003au, "IW.Batched", {"beta"}),
        class_query(0x0400003bu, "IW.Batched", {"alpha", "beta"}),
        class_query(0x0400003au, "IW.Global", {"gamma"}),
        class_query(0x0400003au, "IW.Quantum", {"alpha"}),
        class_query(0x0400003bu, "IW.Batched", {})}},
      {"dm_class_set_action", dm, 0,
       {class_set("IW.Batched", {"alpha"}), class_set("IW.Global", {"beta", "alpha"}),
        class_action("IW.Batched", "Scan", {"beta"}), class_action("IW.Batched", "Scan", {}),
        class_action("IW.FileSystem", "Scan", {}, {"m2", "m7"})}},
      {"dm_acls", dm, 0,
       {get_acl("IW.Batched", 1, {"beta"}), set_acl("IW.Batched", 1, {"beta", "alpha"}),
        get_acl("IW.Batched", 1, {"nowhere"}), get_acl("IW.FileSystem", 0, {"m3"}),
        set_acl("IW.Batched", 0, {})}},
      {"dm_defines", dm, 0,
       {define("IW.Batched", "beta"), define("IW.Batched", "alpha"), define("IW.Global", "alpha"),
        define("IW.Global", "gamma"), define("IW.Global", nullptr), define("IW.Reach", "beta")}},
      {"dm_undefines", dm, 0,
       {by_handle(0x1bu, alpha), by_handle(0x1bu, beta), by_handle(0x1bu, own),
        by_handle(0x1bu, unknown), by_handle(0x1bu, node_handle(C_BATCHED, 3)),
        by_handle(0x1bu, node_handle(C_REACH, 7)), by_handle(0x1bu, plain_handle(C_GLOBAL))}},
      {"dm_by_cluster_handle", dm, 0, every_by_handle(alpha)},
      {"dm_by_node_handle", dm, 0, every_by_handle(node_handle(C_BATCHED, 4))},
      {"dm_by_outside_node", dm, 0, every_by_handle(node_handle(C_FS, 7))},
      {"dm_val_handles", dm, 0,
       {val_handles({alpha, beta, own, unknown, node_handle(C_FS, 2), node_handle(C_FS, 9),
                     plain_handle(C_GLOBAL)})}},
      {"dm_ordered", dm, 1,
       {by_handle(0x8000000cu, beta), by_handle(0x8000001fu, beta, 80, [](CmdBuilder &b) {
          b.word(52, 1).str(56, "Size").word(56 + 8, VN_UINT64).word64(56 + 16, 9);
        })}},
      {"dm_degraded", dm_degraded, 0,
       {by_handle(0x8000000cu, beta), class_query(0x0400003au, "IW.Quantum", {}),
        define("IW.Batched", "beta"), every_by_handle(node_handle(C_FS, 4))[0]}},
      {"dm_selects", dm, 0,
       {by_select(0x9u, "IW.FileSystem", "NodeIDs |< {0x200000003, 0x200000005}"),
        by_select(0x9u, "IW.FileSystem", "NodeNameList |< {\"m2\", \"m7\"}"),
        by_select(0x9u, "IW.Reach", "Where == 3"),
        by_select(0x9u, "IW.Batched", "ActivePeerDomain == \"alpha\""),
        by_select(0x8800000au, "IW.Located", "Where |< {1, 2}"),
        by_select(0x8800001eu, "IW.FileSystem", "NodeNameList == \"m4\""),
        by_select(0x3eu, "IW.Global", "Name == \"x\"", 0x2)}},
      {"dm_class_nodes", dm, 0,
       {class_query(0x0400003au, "IW.FileSystem", {}), class_query(0x0400003bu, "IW.FileSystem", {}),
        class_query(0x0400003au, "IW.Quantum", {}), class_set("IW.Central", {}),
        define_on_node(0x200000003ull), define_on_node(0x200000009ull)}},
      {"dm_qdefs", dm, 0,
       {qdef(0x10, "IW.Batched", 0), qdef(0x11, "IW.FileSystem", 0), qdef(0x12, "IW.FileSystem", 1),
        qdef(0x14, "IW.FileSystem", 1), qdef(0x15, "IW.FileSystem", 1), qdef(0x16, "IW.Batched", 0)}},
      {"dm_registrations", dm, 0,
       {reg_select("IW.FileSystem", "NodeNameList |< {\"m3\"}", "Used > 1"),
        reg_handle(alpha, "Size > 1"), reg_handle(node_handle(C_FS, 6), "Used > 1"),
        reg_class("IW.Batched", "Load > 1", {"beta"}), reg_class("IW.Batched", "Load > 1", {}),
        set_node_names("IW.FileSystem", "Size > 1", {"m2", "m8"}),
        set_node_names("IW.FileSystem", "", {"m2", "nobody"})}},
      {"dm_traced", dm, 2,
       {by_select(0x9u, "IW.Varied", "C > 1"), by_select(0x8800000au, "IW.Varied", "A > 1 && C < 4"),
        by_select(0x9u, "IW.FileSystem", "NodeNameList |< {\"m2\"}"),
        class_query(0x0400003au, "IW.FileSystem", {}), by_handle(0x8000000cu, node_handle(C_BATCHED, 7)),
        by_handle(0x1bu, beta), define("IW.Batched", "alpha")}},
      {"local_varied", head0(22, S_LOCAL, W_NONE), 2,
       {by_select(0x9u, "IW.Varied", "C > 1"), by_select(0x8800001eu, "IW.Varied", "A > 1 && B > 1")}},
      {"pd_selects", pd, 0,
       {by_select(0x9u, "IW.FileSystem", "NodeIDs |< {0x100000002, 0x100000009}"),
        by_select(0x9u, "IW.FileSystem", "NodeNameList |< {\"n2\", \"nobody\"}"),
        by_select(0x8800000au, "IW.Reach", "Where |< {1, 4}"),
        class_query(0x0400003au, "IW.FileSystem", {}), define_on_node(0x100000004ull)}},
      {"pd_class_names", pd, 0,
       {class_query(0x0400003au, "IW.Batched", {"beta"}), get_acl("IW.Batched", 1, {"alpha"}),
        class_action("IW.FileSystem", "Scan", {}, {"n2", "n9"}), define("IW.Batched", "beta"),
        define("IW.FileSystem", nullptr)}},
      {"pd_by_node_handle", pd, 0, every_by_handle(pd_node_handle(C_FS, 2))},
      {"pd_by_unknown_node", pd, 0, every_by_handle(pd_node_handle(C_FS, 5))},
  };
  for (const Seed &s : seeds)
    if (!write(dir, s.name, input(s.head, s.flags, s.recs))) return 1;
  // The local seeds again in the domain sessions (first byte: version, scope and world).
  for (const char *name : {"acl", "acls", "control", "define", "enum", "ordered_query_set",
                           "register", "set_handles", "undefine_dups", "val_handles", "qdef"}) {
    // The local seeds are read from the same folder that is written to. One that is not there
    // reads as empty and is skipped below without a message, so an empty folder still gets the
    // built seeds.
    std::ifstream f(dir / name, std::ios::binary);
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Both head bytes must be present: byte 0 is overwritten next and byte 1 is kept.
    if (in.size() < 2) continue;
    // Only byte 0 changes. The ordered and trace flags in byte 1 and all records carry over, since
    // the record layout does not depend on scope or world. The version stored in the old head is
    // replaced by 22 as well.
    in[0] = dm;
    if (!write(dir, std::string("dm_") + name, in)) return 1;
    in[0] = pd;
    if (!write(dir, std::string("pd_") + name, in)) return 1;
  }
  return 0;
}
