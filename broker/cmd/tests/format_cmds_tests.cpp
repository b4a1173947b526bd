// Formatting of queries, sets, definitions, actions, control, ACL and validate-handles
// commands: the blocks they make and the direct commands at the offsets managers read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqpval.h"

using namespace cmdtest;

namespace {

// Reads past the end give 0 instead of failing, so a check that expects 0 also passes on a segment
// that is too short. That is why the tests pair such checks with a segment count or a size. The
// same holds for the 8-byte and 2-byte readers below. Values are copied in host byte order, and
// memcpy keeps unaligned offsets legal.
uint32_t w(const std::vector<uint8_t> &b, uint32_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint64_t w64(const std::vector<uint8_t> &b, uint32_t off) {
  uint64_t v = 0;
  if (off + 8 <= b.size()) std::memcpy(&v, b.data() + off, 8);
  return v;
}
uint16_t h(const std::vector<uint8_t> &b, uint32_t off) {
  uint16_t v = 0;
  if (off + 2 <= b.size()) std::memcpy(&v, b.data() + off, 2);
  return v;
}
// A range that runs past the end gives an empty vector, never a shortened one, so comparing it
// with non-empty expected bytes fails cleanly.
std::vector<uint8_t> bytes(const std::vector<uint8_t> &b, uint32_t off, uint32_t n) {
  if (off + n > b.size()) return {};
  return {b.begin() + off, b.begin() + off + n};
}
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
// Joins the parts in order with no padding; callers that need 8-byte alignment pad each part
// themselves.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the block keeps beyond what the routing-queue view shows.
struct Kept {
  std::string select;      // the string in the command buffer's spare last slot
  uint32_t local_handles = 0;
  uint32_t remote_handles = 0;
  bool ptb = false;
  uint32_t ptb_entries = 0;
  bool ptb_owned = false;  // its owner is the block
  uint16_t func_level = 0;
};

// The two vectors describe the same blocks from two sides. kept is filled by walking the routing
// queue from its head, before the queue is drained into routed. Tests that look at index 0 of both
// rely on exactly one block having been routed.
struct Outcome {
  std::vector<Routed> routed;
  std::vector<Kept> kept;
};

class FormatCmds : public ::testing::Test {
 protected:
  // The class table is built from the virtual classes(), so a derived fixture changes the classes
  // by overriding that method and need not repeat this setup. Both node globals are saved here
  // because tests overwrite node_number_SR freely and count on TearDown to put it back.
  void SetUp() override {
    install_classes(classes());
    reset_recording();
    saved_id_ = node_ID;
    saved_sr_ = node_number_SR;
    node_ID = kNodeId;
  }
  void TearDown() override {
    node_ID = saved_id_;
    node_number_SR = saved_sr_;
    free_class_rts();
    clear_classes();
  }
  // Extends the kit's standard classes so that the cases below have something to hit; derived
  // fixtures call this one first and add to its result.
  virtual std::vector<ClassDef> classes() {
    auto defs = standard_classes();
    for (auto &d : defs)
      if (d.id == C_GLOBAL) {
        d.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Size", 2, VN_UINT32}};
        // Id 33 is chosen to lie beyond the 32 bits of the first bit-map word: it lands in word 1
        // as bit 33 - 32 = 1, which the dynamic query test checks.
        d.dattrs = {{"Load", 33, VN_UINT64}};
        d.props |= CP_CanBatchSetAttr;
      } else if (d.id == C_CENTRAL) {
        // Spread over the nodes, its class attributes kept centrally.
        d.props |= CP_MtypDivided;
        // The class-level set test writes Mode, so this attribute must be present for that command
        // to pass validation.
        d.pattrsC = {{"Mode", 1, VN_UINT32}};
      }
    return defs;
  }
  // Runs one message and takes what its blocks hold; the handle lists and peer-domain blocks
  // are released here, the rest by the kit.
  Outcome run(Session &s, const std::vector<std::vector<uint8_t>> &cmds, bool ordered = false) {
    // For messages expected to succeed: a reply counts as a failure here. Tests that expect a
    // refusal call vqp_process_client_cmds themselves. The queue is walked before
    // drain_routing_queue empties it, because the handle lists, the peer-domain block and the
    // spare slot can only be read while the tracking blocks are still there.
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds, ordered))), 0);
    EXPECT_TRUE(replies.empty()) << (replies.empty() ? "" : replies[0].text);
    Outcome r;
    for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next) {
      auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
      Kept k;
      k.func_level = c->func_level;
      if (xmit_cb_t *x = c->cmd_buf) {
        xcb_slot_t &last = x->slots[x->slot_count - 1];
        // The last slot holds a spare string only while the used slots stop short of it. With 3
        // slots and slots_used 2, index 2 is spare and is read; with slots_used 3 it is an
        // ordinary segment and is skipped. The stored length includes one trailing byte, which is
        // dropped, and a length of 0 gives an empty string instead of wrapping round.
        if (x->slot_count - 1 >= x->slots_used && last.buf)
          k.select.assign(static_cast<const char *>(last.buf), last.length ? last.length - 1 : 0);
      }
      for (int i = 0; i < 2; ++i) {
        // Index 0 is the local list and index 1 the remote one. The count is taken before the list
        // is freed, and the pointer is cleared so that releasing the block later does not meet a
        // freed list.
        auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[i]);
        if (!l) continue;
        (i ? k.remote_handles : k.local_handles) = l->used;
        free_rhcl(l);
        c->hlist[i] = nullptr;
      }
      if (c->ptb) {
        auto *p = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
        k.ptb = true;
        k.ptb_entries = p->count;
        // Ownership is compared before free_ptb, since the owner field is gone afterwards. As with
        // the handle lists, the block's pointer is cleared once its target is freed.
        k.ptb_owned = p->owner == c;
        free_ptb(static_cast<peer_domain_trkng_blk_t *>(c->ptb));
        c->ptb = nullptr;
      }
      r.kept.push_back(k);
    }
    r.routed = drain_routing_queue(&s.lc);
    return r;
  }
  // Runs a single command and returns a result whose index 0 can be read in both vectors. A wrong
  // block count is recorded as a failure but does not stop the test, so a stand-by entry with four
  // empty segments is put in; the readers then return 0 or nothing for it and the later checks
  // fail without indexing out of range.
  Outcome one(Session &s, const std::vector<uint8_t> &cmd) {
    Outcome r = run(s, {cmd});
    EXPECT_EQ(r.routed.size(), 1u);
    if (r.routed.empty()) {  // keeps the checks that follow from reading nothing
      r.routed.emplace_back();
      r.routed[0].segments.resize(4);
      r.kept.emplace_back();
    }
    return r;
  }
  // The upper half is 1 and the lower half 2, so a node id that is truncated or has its halves
  // swapped does not compare equal.
  static constexpr uint64_t kNodeId = 0x0000000100000002ull;
  uint64_t saved_id_ = 0;
  uint16_t saved_sr_ = 0;
};

// The tests compare only these flags; others that a block carries are masked out and do not affect
// the result. A flag that matters to a new case has to be added here first, or the check cannot
// see it.
constexpr uint32_t kDirectFlags = CTB_F_CLASS_LEVEL | CTB_F_SINGLE_NODE | CTB_F_LOCAL_ONLY |
                                  CTB_F_FIRST_PASS | CTB_F_NODE_ATTR;

// ---- queries ---------------------------------------------------------------------------------

TEST_F(FormatCmds, QueryPersistentAttributesIsA4013PerCommand) {
  struct Case {
    const char *what;
    uint32_t version, scope, code_word;
    bool by_handle;
    // The ids column is in ascending order, not in the order of the names: asking for Size and
    // then Name still yields 1, 3.
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
    uint32_t flags;        // of kDirectFlags
    uint32_t single_node;  // 0: none
    bool select;
  };
  const std::vector<Case> cases = {
      {"by select", 22, LCCB_F_SCOPE_LOCAL, 0x8800000a, false, {"Size", "Name"}, {1, 3}, 0xa0, 0, true},
      {"by handle", 22, LCCB_F_SCOPE_LOCAL, 0x8000000c, true, {"Size"}, {3}, 0, 0, false},
      {"NodeNameList asks for the node attribute", 22, LCCB_F_SCOPE_LOCAL, 0x8000000c, true,
       {"NodeNameList"}, {2}, CTB_F_NODE_ATTR, 0, false},
      {"class query in a peer-domain session goes to this node", 22, LCCB_F_SCOPE_PD, 0x0400003a,
       false, {"Version"}, {1}, 0x18, 4, false},
      {"class query in a local session", 19, LCCB_F_SCOPE_LOCAL, 0x0400000e, false, {"Version"},
       {1}, 0x8, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The peer-domain class query has no node of its own to name, so its expected single_node of 4
    // comes from this global. It must be set before the command is processed.
    node_number_SR = 4;
    Session s(c.version, c.scope);
    CmdBuilder b(c.code_word, 11);
    if (c.by_handle) b.handle(32, C_FS, 9);
    else b.str(32, "IW.FileSystem");
    if (c.select) b.str(36, "Size > 1");
    b.names(56, 60, c.names);
    Outcome r = one(s, b.build());
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.genus, CTB_GENUS_DIRECT);
    EXPECT_EQ(o.class_id, C_FS);
    EXPECT_EQ(o.flags & kDirectFlags, c.flags);
    EXPECT_EQ(o.single_node, c.single_node);
    EXPECT_EQ(r.kept[0].local_handles, c.by_handle ? 1u : 0u);
    EXPECT_EQ(r.kept[0].select.empty(), !c.select) << r.kept[0].select;
    ASSERT_EQ(o.segments.size(), 2u);  // group header and the command: the select stays behind
    const auto &m = o.segments[1];
    EXPECT_EQ(w(m, 0), m.size());
    EXPECT_EQ(m.size() % 8, 0u);
    EXPECT_EQ(h(m, 4), KVQ_CMD_GET_ATTRS);
    EXPECT_EQ(w(m, 8), c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(w(m, 12 + 4 * i), c.ids[i]);
    // The command is a 12-byte head plus one word per id, rounded up to 8. Two ids take 12 + 8 =
    // 20 bytes and give 24, while one id takes 16 and needs no padding.
    EXPECT_EQ(m.size(), (12 + 4 * c.ids.size() + 7) / 8 * 8);
  }
}

TEST_F(FormatCmds, QueryDynamicAttributesIsADaemonLevelCommandWithABitMap) {
  // The peer-domain case expects this number as its single node.
  node_number_SR = 6;
  struct Case {
    const char *what;
    uint32_t scope, code_word;
    bool by_handle, select;
    std::vector<std::string> names;
    char kind;
    std::vector<uint32_t> ids;
    uint32_t map0;  // first bit-map word
    uint32_t flags, single_node;
  };
  const std::vector<Case> cases = {
      {"by select", LCCB_F_SCOPE_LOCAL, 0x0800000b, false, true, {"Stat", "Used"}, 'd', {10, 13},
       (1u << 10) | (1u << 13), 0xa0, 0},
      {"by handle", LCCB_F_SCOPE_LOCAL, 0xd, true, false, {"Used"}, 'd', {10}, 1u << 10, 0, 0},
      {"class attributes in a peer-domain session", LCCB_F_SCOPE_PD, 0x0400003b, false, false,
       {"Total"}, 'D', {12}, 1u << 12, 0x18, 6},
      {"an id past the first map word", LCCB_F_SCOPE_LOCAL, 0xd, true, false, {"Load"}, 'd', {33},
       0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, c.scope);
    CmdBuilder b(c.code_word, 12);
    const bool global = c.names[0] == "Load";
    if (c.by_handle) b.handle(32, global ? C_GLOBAL : C_FS, 3);
    else b.str(32, "IW.FileSystem");
    if (c.select) b.str(36, "Size > 2");
    b.names(56, 60, c.names);
    Outcome r = one(s, b.build());
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.genus, CTB_GENUS_QDA);
    EXPECT_EQ(o.flags & kDirectFlags, c.flags);
    EXPECT_EQ(o.single_node, c.single_node);
    EXPECT_EQ(r.kept[0].local_handles, c.by_handle ? 1u : 0u);
    ASSERT_EQ(o.segments.size(), c.select ? 2u : 1u);
    // Here the command is segment 0, with no group header before it as direct commands have. A
    // select, when given, travels as a second segment instead of staying in the spare slot.
    const auto &m = o.segments[0];
    const uint32_t n = static_cast<uint32_t>(c.ids.size());
    EXPECT_EQ(w(m, 0), m.size());
    const uint32_t map_words = global ? 2 : 1;  // one bit per id the class has
    // The layout is a 24-byte head, the ids, then the bit map, rounded up to 8. Stat and Used give
    // 24 + 8 + 4 = 36 and so 40; Load gives 24 + 4 + 8 = 36 and also 40, since its map needs two
    // words.
    EXPECT_EQ(m.size(), (24 + 4 * n + 4 * map_words + 7) / 8 * 8);
    EXPECT_EQ(w(m, 4), c.code_word);
    EXPECT_EQ(w(m, 8), 12u);
    EXPECT_EQ(m[12], c.kind);
    // This word is the offset of the bit map, which moves with the number of ids: 28 for one id
    // and 32 for two. A reader has to follow it and cannot assume a fixed place.
    EXPECT_EQ(w(m, 16), 24 + 4 * n);
    EXPECT_EQ(w(m, 20), n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(w(m, 24 + 4 * i), c.ids[i]);
    // The map repeats the ids as bits, so ids 10 and 13 give 0x2400. For Load the first word is 0,
    // because its bit is in the second.
    EXPECT_EQ(w(m, 24 + 4 * n), c.map0);
    if (global) {
      EXPECT_EQ(w(m, 24 + 4 * n + 4), 1u << 1);
    }
    if (c.select) {
      EXPECT_NE(std::string(reinterpret_cast<const char *>(o.segments[1].data())).find("Size > 2"),
                std::string::npos);
    }
  }
}

// ---- sets -------------------------------------------------------------------------------------

// A set of Size (number) and Name (a string in the data area).
CmdBuilder set_cmd(uint32_t code_word, uint32_t id, uint16_t class_id, uint32_t handle_id) {
  CmdBuilder b(code_word, id);
  if (code_word == 0x8000001fu) b.handle(32, class_id, handle_id);
  else b.str(32, class_id == C_GLOBAL ? "IW.Global" : "IW.FileSystem");
  b.word(52, 2);
  b.str(56, "Size").word(56 + 8, class_id == C_GLOBAL ? VN_UINT32 : VN_UINT64).word64(56 + 16, 77);
  // Name's value is a pair of words, offset 0 in the data area and length 3, which covers "ab" and
  // its terminator. The area is padded to 8 bytes.
  b.str(80, "Name").word(80 + 8, VN_CHAR_PTR).word(80 + 16, 0).word(80 + 20, 3);
  b.data({'a', 'b', 0, 0, 0, 0, 0, 0});
  return b;
}

TEST_F(FormatCmds, SetAttributesCopiesEntriesAndTheDataArea) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b = set_cmd(0x8000001f, 21, C_FS, 5);
  const std::vector<uint8_t> cmd = b.build();
  Outcome r = one(s, cmd);
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.genus, CTB_GENUS_DIRECT);
  EXPECT_EQ(o.flags & kDirectFlags, 0u);
  EXPECT_EQ(r.kept[0].local_handles, 1u);
  ASSERT_EQ(o.segments.size(), 2u);
  const auto &m = o.segments[1];
  EXPECT_EQ(h(m, 4), KVQ_CMD_SET_ATTRS);
  // The direct command starts with a 24-byte head and packs each 24-byte client entry into 16
  // bytes: id, type and eight value bytes. Two entries end at 56, the 8 data bytes follow, and the
  // total is 64. Entries keep the client's order, so id 3 comes before id 1, unlike the ids of a
  // query.
  EXPECT_EQ(w(m, 8), 24u + 32u);  // data after the two entries
  EXPECT_EQ(w(m, 12), 8u);
  EXPECT_EQ(w(m, 16), 2u);
  EXPECT_EQ(w(m, 24), 3u);  // Size
  EXPECT_EQ(w(m, 28), static_cast<uint32_t>(VN_UINT64));
  EXPECT_EQ(w64(m, 32), 77u);
  EXPECT_EQ(w(m, 40), 1u);  // Name: the client's value words as they came
  EXPECT_EQ(w(m, 44), static_cast<uint32_t>(VN_CHAR_PTR));
  // The offset inside the value is not adjusted for the new layout. It stays relative to the data
  // area, whose place the word at 8 gives.
  EXPECT_EQ(bytes(m, 48, 8), bytes(cmd, 80 + 16, 8));
  EXPECT_EQ(bytes(m, 56, 8), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.size(), 64u);
}

TEST_F(FormatCmds, SetOfNodeNameListSendsTheConvertedNodeIdsBehindTheDataArea) {
  char here[] = "here";
  // The name table is pointed at a buffer on this test's stack, so the old pointer must go back
  // before the test ends. It is restored right after the run, ahead of the checks.
  char *saved = local_node_names[0];
  local_node_names[0] = here;
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x8000001f, 24);
  b.handle(32, C_FS, 5).word(52, 1);
  b.str(56, "NodeNameList").word(56 + 8, VN_CHAR_PTR_ARRAY).word(56 + 16, 0).word(56 + 20, 24);
  // The client's array is a count of 1 in eight bytes, then offset 16 and a zero word, then the
  // name "here" at that offset, padded to 24 bytes in all.
  const std::vector<uint8_t> area = {1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                                     'h', 'e', 'r', 'e', 0, 0, 0, 0};
  b.data(area);
  Outcome r = one(s, b.build());
  local_node_names[0] = saved;
  const auto &m = r.routed[0].segments[1];
  // One entry puts the data at 24 + 16 = 40. The client's 24 bytes are copied unchanged and the
  // converted array of 16 bytes is appended, so the length is 40. The entry now refers to offset
  // 24 within the data, which is byte 64 of the command: the count is there, the id follows at 72
  // and the command ends at 80.
  EXPECT_EQ(w(m, 8), 40u);
  EXPECT_EQ(w(m, 12), 24u + 16u);
  EXPECT_EQ(w(m, 24), 2u);  // NodeIDs
  EXPECT_EQ(w(m, 28), static_cast<uint32_t>(VN_UINT64_ARRAY));
  EXPECT_EQ(w(m, 32), 24u);  // from the start of the data
  EXPECT_EQ(w(m, 36), 16u);
  EXPECT_EQ(bytes(m, 40, 24), area);
  EXPECT_EQ(w(m, 64), 1u);
  EXPECT_EQ(w64(m, 72), kNodeId);
  EXPECT_EQ(m.size(), 80u);
}

TEST_F(FormatCmds, SetBySelectKeepsTheSelectStringForTheHandleFetch) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b = set_cmd(0x8800001e, 22, C_FS, 0);
  b.str(36, "Size > 5");
  Outcome r = one(s, b.build());
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.flags & kDirectFlags, 0xa0u);
  // The test searches for the text instead of comparing the whole string, so the kept string may
  // hold more than the client's select. The handle list is still empty at this point, as no handle
  // has been named.
  EXPECT_NE(r.kept[0].select.find("Size > 5"), std::string::npos);
  EXPECT_EQ(r.kept[0].local_handles, 0u);
  ASSERT_EQ(o.segments.size(), 2u);
  EXPECT_EQ(h(o.segments[1], 4), KVQ_CMD_SET_ATTRS);
}

TEST_F(FormatCmds, ClassSetInAPeerDomainSessionGoesToThisNode) {
  node_number_SR = 3;
  Session s(19, LCCB_F_SCOPE_PD);
  CmdBuilder b(0x04000020, 23);
  b.str(32, "IW.Central").word(52, 1).str(56, "Mode").word(56 + 8, VN_UINT32).word64(56 + 16, 4);
  Outcome r = one(s, b.build());
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.flags & kDirectFlags, CTB_F_CLASS_LEVEL | CTB_F_SINGLE_NODE);
  EXPECT_EQ(o.single_node, 3u);
  // With no data area the offset word holds 0xffffffff, not 0 and not the end of the entries. The
  // value 4 fits in the entry itself.
  EXPECT_EQ(w(o.segments[1], 8), 0xffffffffu);  // no data
  EXPECT_EQ(w(o.segments[1], 16), 1u);
}

TEST_F(FormatCmds, LikeSetsByHandleTravelAsOneGroupOneDirectCommandEach) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  std::vector<std::vector<uint8_t>> cmds;
  // The commands differ only in command id and handle, which lets them share one block. Segment 0
  // is the group header and segments 1 to 4 are the commands.
  for (uint32_t i = 0; i < 4; ++i) cmds.push_back(set_cmd(0x8000001f, 100 + i, C_FS, 1 + i).build());
  Outcome r = run(s, cmds);
  ASSERT_EQ(r.routed.size(), 1u);
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.genus, CTB_GENUS_DIRECT);
  EXPECT_EQ(o.targets, 4u);
  EXPECT_EQ(o.flags2 & CTB_F2_SINGLE_NODE_GROUP, CTB_F2_SINGLE_NODE_GROUP);
  ASSERT_EQ(o.segments.size(), 5u);
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(h(o.segments[i], 4), KVQ_CMD_SET_ATTRS);
  EXPECT_EQ(r.kept[0].local_handles, 4u);
}

TEST_F(FormatCmds, OrderedGroupMixesQueriesAndSetsInOneBlock) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder q(0x8000000c, 1);
  q.handle(32, C_FS, 1).names(56, 60, {"Size"});
  // The second names a handle of a class nobody loaded: it is not checked, and goes to the
  // first command's class instead of ending the daemon.
  CmdBuilder other = set_cmd(0x8000001f, 2, C_FS, 2);
  other.handle(32, 99, 2);
  Outcome r = run(s, {q.build(), set_cmd(0x8000001f, 3, C_FS, 3).build(), other.build()}, true);
  ASSERT_EQ(r.routed.size(), 1u);
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.targets, 3u);
  ASSERT_EQ(o.segments.size(), 4u);
  EXPECT_EQ(h(o.segments[1], 4), KVQ_CMD_GET_ATTRS);
  EXPECT_EQ(h(o.segments[2], 4), KVQ_CMD_SET_ATTRS);
  EXPECT_EQ(h(o.segments[3], 4), KVQ_CMD_SET_ATTRS);
  EXPECT_EQ(r.kept[0].local_handles, 3u);
  // The codes follow the order of the message, not the command ids, which run 1, 3, 2. Each is the
  // low part of its code word: 0x8000000c gives 12 and 0x8000001f gives 31. The handle of the
  // class that is not loaded counts among the three local handles.
  EXPECT_EQ(o.codes, (std::vector<uint16_t>{12, 31, 31}));
}

// ---- define and undefine --------------------------------------------------------------------------

TEST_F(FormatCmds, DefineOnASubdividedClassGoesToTheLocatorsNode) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x1a, 31);
  b.word64(32, 0x55).str(40, "IW.FileSystem").word(44, 2);
  b.str(48, "NodeIDs").word(48 + 8, VN_UINT64_ARRAY).word(48 + 16, 0).word(48 + 20, 16);
  b.str(72, "Name").word(72 + 8, VN_CHAR_PTR).word(72 + 16, 16).word(72 + 20, 2);
  // The area holds two values back to back: a node id array of 16 bytes (count 1, then the id) and
  // "x" at offset 16 with length 2. The id in that array is this node's own, and it decides the
  // target, node number 1.
  const std::vector<uint8_t> area = cat({{1, 0, 0, 0, 0, 0, 0, 0}, le64(kNodeId), {'x', 0, 0, 0, 0, 0, 0, 0}});
  b.data(area);
  const std::vector<uint8_t> cmd = b.build();
  Outcome r = one(s, cmd);
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.genus, CTB_GENUS_DIRECT);
  EXPECT_EQ(o.flags & kDirectFlags, CTB_F_CLASS_LEVEL | CTB_F_SINGLE_NODE);
  EXPECT_EQ(o.single_node, 1u);
  const auto &m = o.segments[1];
  EXPECT_EQ(h(m, 4), KVQ_CMD_DEFINE);
  // A define has a 40-byte head, so two 16-byte entries put the data at 72, and 24 bytes of data
  // end the command at 96. The word at 16 and the eight bytes at 24 are one typed value, the
  // latter taken from offset 32 of the client's command.
  EXPECT_EQ(w(m, 8), 72u);
  EXPECT_EQ(w(m, 12), 24u);
  EXPECT_EQ(w(m, 16), 11u);
  EXPECT_EQ(w64(m, 24), 0x55u);
  EXPECT_EQ(w(m, 32), 2u);
  EXPECT_EQ(w(m, 40), 2u);
  EXPECT_EQ(w(m, 44), static_cast<uint32_t>(VN_UINT64_ARRAY));
  EXPECT_EQ(bytes(m, 48, 8), bytes(cmd, 48 + 16, 8));
  EXPECT_EQ(w(m, 56), 1u);
  EXPECT_EQ(bytes(m, 72, 24), area);
  EXPECT_EQ(m.size(), 96u);
}

TEST_F(FormatCmds, DefineLeavesOutActivePeerDomainButKeepsItsRoom) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x1a, 32);
  b.str(40, "IW.Global").word(44, 3);
  b.str(48, "ActivePeerDomain").word(48 + 8, VN_CHAR_PTR).word(48 + 16, 0).word(48 + 20, 3);
  b.str(72, "Name").word(72 + 8, VN_CHAR_PTR).word(72 + 16, 8).word(72 + 20, 2);
  b.str(96, "Size").word(96 + 8, VN_UINT32).word64(96 + 16, 9);
  b.data({'p', 'd', 0, 0, 0, 0, 0, 0, 'n', 0, 0, 0, 0, 0, 0, 0});
  Outcome r = one(s, b.build());
  const auto &m = r.routed[0].segments[1];
  EXPECT_EQ(w(m, 32), 2u);          // entries written
  // Room is reserved for the three entries the client sent, 40 + 3 * 16 = 88, though only two are
  // written. They are packed to the front, at 40 and 56, so the gap lies between the last entry
  // and the data. Readers must use the entry count and the data offset, and not derive one from
  // the other.
  EXPECT_EQ(w(m, 8), 40u + 48u);    // room for three
  EXPECT_EQ(w(m, 40), 1u);          // Name
  EXPECT_EQ(w(m, 56), 2u);          // Size
  EXPECT_EQ(w64(m, 64), 9u);
  // The data area is copied whole, including the string of the entry left out. Name's offset of 8
  // would be wrong if those bytes were removed.
  EXPECT_EQ(bytes(m, 88, 2), (std::vector<uint8_t>{'p', 'd'}));
}

// The handle travels inside the command and not in a handle list, which is why the local count is
// 0. In the local session the node stays 0xffff; in the peer-domain session a handle without a
// node falls back to node_number_SR.
TEST_F(FormatCmds, UndefineCarriesTheHandleAndItsNode) {
  struct Case {
    const char *what;
    uint32_t scope;
    uint32_t single_node;
  };
  node_number_SR = 8;
  for (const Case &c : std::vector<Case>{{"local session", LCCB_F_SCOPE_LOCAL, 0xffff},
                                         {"peer-domain session, handle without node", LCCB_F_SCOPE_PD, 8}}) {
    SCOPED_TRACE(c.what);
    Session s(22, c.scope);
    CmdBuilder b(0x1b, 41);
    b.handle(32, C_FS, 77).word64(56, 0x66).data({1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<uint8_t> cmd = b.build();
    Outcome r = one(s, cmd);
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.flags & kDirectFlags, CTB_F_CLASS_LEVEL | CTB_F_SINGLE_NODE);
    EXPECT_EQ(o.single_node, c.single_node);
    EXPECT_EQ(r.kept[0].local_handles, 0u);
    const auto &m = o.segments[1];
    EXPECT_EQ(h(m, 4), KVQ_CMD_UNDEFINE);
    // The head ends with a count of 1 at 32 and the 20-byte handle at 36, so the data starts at
    // 56.
    EXPECT_EQ(w(m, 8), 56u);
    EXPECT_EQ(w(m, 12), 8u);
    EXPECT_EQ(w(m, 16), 11u);
    EXPECT_EQ(w64(m, 24), 0x66u);
    EXPECT_EQ(w(m, 32), 1u);
    EXPECT_EQ(bytes(m, 36, 20), bytes(cmd, 32, 20));
    EXPECT_EQ(bytes(m, 56, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// ---- actions and control ----------------------------------------------------------------------------

class FormatActions : public FormatCmds {
 protected:
  std::vector<ClassDef> classes() override {
    auto defs = FormatCmds::classes();
    for (auto &d : defs)
      if (d.id == C_FS) d.actionsC = {{"Scan", 0}, {"Own1", 1}, {"Own2", 2}};
    return defs;
  }
  void SetUp() override {
    // The base setup must run first: it installs the classes, and the count set afterwards is a
    // field of the installed class.
    FormatCmds::SetUp();
    // Scan comes from the class's file; the daemon defines the two after it.
    vqp_class(C_FS)->num_file_actionsC = 1;
  }
};

TEST_F(FormatActions, ClassActionIdsOfTheDaemonsOwnActions) {
  // Actions from the class's file keep their id, while those beyond num_file_actionsC are numbered
  // downwards from 0x7ffffffe. With a count of 1, index 0 is sent as 0, index 1 as 0x7ffffffe and
  // index 2 as 0x7ffffffd, so the two ranges do not collide.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"Scan", 0}, {"Own1", 0x7ffffffe}, {"Own2", 0x7ffffffd}};
  for (const auto &[name, sent] : cases) {
    SCOPED_TRACE(name);
    Session s(22, LCCB_F_SCOPE_LOCAL);
    CmdBuilder b(0x0400003d, 51);
    b.str(32, "IW.FileSystem").str(52, name).word64(56, 0x12);
    Outcome r = one(s, b.build());
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.flags & kDirectFlags, CTB_F_CLASS_LEVEL);
    EXPECT_EQ(r.kept[0].local_handles, 0u);
    const auto &m = o.segments[1];
    EXPECT_EQ(h(m, 4), KVQ_CMD_INVOKE_ACTION);
    EXPECT_EQ(w(m, 8), 0xffffffffu);
    EXPECT_EQ(w(m, 16), sent);
    EXPECT_EQ(w(m, 24), 11u);
    EXPECT_EQ(w64(m, 32), 0x12u);
    EXPECT_EQ(m.size(), 40u);
  }
}

TEST_F(FormatActions, ResourceActionAndControlCommandsCarryTheirValues) {
  // Each row gives the layout of one direct command, because the same client fields land at
  // different offsets. The typed value is a type word at value_at and its eight bytes at value_at
  // + 8: invoke action has them at 24 and 32, reset at 16 and 24. The data follows the fixed part
  // at once.
  struct Case {
    const char *what;
    uint32_t version, code_word;
    uint16_t code;
    uint32_t fixed;              // where the data goes
    uint32_t value_at;           // the typed value
    std::vector<std::pair<uint32_t, uint32_t>> words;  // further words of the direct command
  };
  const std::vector<Case> cases = {
      {"invoke action", 22, 0x80000033, KVQ_CMD_INVOKE_ACTION, 40, 24, {{16, 2}}},
      {"online without node names", 22, 0x80000035, KVQ_CMD_ONLINE, 48, 16, {{32, 0}}},
      {"online of protocol 16 names its node", 16, 0x80000026, KVQ_CMD_ONLINE, 48, 16, {{32, 1}}},
      {"offline", 22, 0x80000036, KVQ_CMD_OFFLINE, 40, 24, {{16, 0x3}}},
      {"reset", 22, 0x80000028, KVQ_CMD_RESET, 32, 16, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.version, LCCB_F_SCOPE_LOCAL);
    CmdBuilder b(c.code_word, 61);
    b.handle(32, C_FS, 4).word64(56, 0x77).data({9, 9, 9, 9, 9, 9, 9, 9});
    // Offset 52 means different things per command: an action name for invoke action, a plain
    // option word for offline. It is left alone for the others.
    if (c.code == KVQ_CMD_INVOKE_ACTION) b.str(52, "Check");
    if (c.code == KVQ_CMD_OFFLINE) b.word(52, 3);
    Outcome r = one(s, b.build());
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.genus, CTB_GENUS_DIRECT);
    EXPECT_EQ(o.class_id, C_FS);
    EXPECT_EQ(r.kept[0].local_handles, 1u);
    // Only the action command asks for the extra slot; the check also makes sure that the flag is
    // absent on online, offline and reset.
    EXPECT_EQ(o.flags2 & CTB_F2_EXTRA_SLOT, c.code == KVQ_CMD_INVOKE_ACTION ? CTB_F2_EXTRA_SLOT : 0u);
    ASSERT_EQ(o.segments.size(), 2u);
    const auto &m = o.segments[1];
    EXPECT_EQ(h(m, 4), c.code);
    EXPECT_EQ(w(m, 8), c.fixed);
    EXPECT_EQ(w(m, 12), 8u);
    EXPECT_EQ(w(m, c.value_at), 11u);
    EXPECT_EQ(w64(m, c.value_at + 8), 0x77u);
    for (auto [off, v] : c.words) EXPECT_EQ(w(m, off), v) << off;
    EXPECT_EQ(bytes(m, c.fixed, 8), (std::vector<uint8_t>(8, 9)));
    EXPECT_EQ(m.size(), c.fixed + 8);
  }
}

// ---- ACLs --------------------------------------------------------------------------------------------

TEST_F(FormatCmds, GetAclByClassSelectAndHandle) {
  struct Case {
    const char *what;
    uint32_t code_word, type;
    uint32_t flags;
    uint32_t handles;
    bool select;
  };
  const std::vector<Case> cases = {
      {"class", 0x04000041, 2, CTB_F_CLASS_LEVEL, 0, false},
      {"select", 0x0800003f, 0, 0xa0, 0, true},
      {"handle", 0x40, 0, 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_LOCAL);
    CmdBuilder b(c.code_word, 71);
    if (c.code_word == 0x40) b.handle(32, C_FS, 6);
    else b.str(32, "IW.FileSystem");
    if (c.select) b.str(36, "Size > 9");
    b.word(56, c.type);
    Outcome r = one(s, b.build());
    const Routed &o = r.routed[0];
    EXPECT_EQ(o.flags & kDirectFlags, c.flags);
    EXPECT_EQ(o.flags2 & CTBFLAG2_DAEMON_DIRECT, CTBFLAG2_DAEMON_DIRECT);
    EXPECT_EQ(r.kept[0].func_level, 12u);
    EXPECT_EQ(r.kept[0].local_handles, c.handles);
    EXPECT_EQ(r.kept[0].select.find("Size > 9") != std::string::npos, c.select);
    ASSERT_EQ(o.segments.size(), 2u);
    const auto &m = o.segments[1];
    EXPECT_EQ(m.size(), 16u);
    EXPECT_EQ(h(m, 4), KVQ_CMD_GET_ACL);
    // The client gives the type as a full word, but the direct command carries it in 16 bits. The
    // half-word after it must be 0, and the command has the same 16 bytes in all three cases.
    EXPECT_EQ(h(m, 8), c.type);
    EXPECT_EQ(h(m, 10), 0u);
  }
}

TEST_F(FormatCmds, SetAclSendsTheGivenTheEmptyOrNoAcl) {
  // The first word is 4 although 16 bytes are given. The expected length is therefore the one in
  // the client's command at 68, not one worked out from the ACL's own first word.
  const std::vector<uint8_t> acl = {4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint32_t empty_len;
  std::memcpy(&empty_len, acl_empty_acl, 4);
  // The built-in empty ACL starts with a length word that does not count itself, hence the 4 added
  // to empty_len.
  const std::vector<uint8_t> empty(acl_empty_acl, acl_empty_acl + 4 + empty_len);
  struct Case {
    const char *what;
    uint32_t flags;
    bool given;
    std::vector<uint8_t> sent;
  };
  const std::vector<Case> cases = {
      {"given", 0, true, acl}, {"shared", 1, false, {}}, {"none", 0, false, empty}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_LOCAL);
    CmdBuilder b(0x43, 81);
    b.handle(32, C_FS, 6).word(56, 0).word(60, c.flags);
    // An ACL that is not given is marked by offset 0xffffffff together with length 0.
    if (c.given) b.data(acl).data_ref(64).word(68, 16);
    else b.word(64, 0xffffffff).word(68, 0);
    Outcome r = one(s, b.build());
    const auto &m = r.routed[0].segments[1];
    EXPECT_EQ(h(m, 4), KVQ_CMD_SET_ACL);
    EXPECT_EQ(w(m, 12), c.sent.size());
    EXPECT_EQ(bytes(m, 16, static_cast<uint32_t>(c.sent.size())), c.sent);
    EXPECT_EQ(m.size(), (16 + c.sent.size() + 7) / 8 * 8);
  }
}

// ---- validate handles ----------------------------------------------------------------------------------

TEST_F(FormatCmds, ValidateHandlesGroupsByNodeAndClass) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x19, 91);
  // Writes a 20-byte handle word by word, so that a case can choose the class word with or without
  // the node flag and set both halves of the node id. Handle i starts at 36 + 20 * i.
  auto put_handle = [&](uint32_t i, uint32_t h0, uint32_t a, uint32_t c, uint32_t d) {
    const uint32_t at = 36 + 20 * i;
    b.word(at, h0).word(at + 4, a).word(at + 8, c).word(at + 12, 0).word(at + 16, d);
  };
  const uint32_t with_node = VN_RH_HAS_NODE_ID | C_FS;
  put_handle(0, with_node, static_cast<uint32_t>(kNodeId >> 32), static_cast<uint32_t>(kNodeId), 1);
  put_handle(1, C_GLOBAL, 0, 0, 2);
  put_handle(2, 99, 0, 0, 3);  // no such class
  put_handle(3, with_node, static_cast<uint32_t>(kNodeId >> 32), static_cast<uint32_t>(kNodeId), 4);
  b.word(32, 4);
  const std::vector<uint8_t> cmd = b.build();
  Outcome r = one(s, cmd);
  const Routed &o = r.routed[0];
  EXPECT_EQ(o.genus, CTB_GENUS_VALRH);
  EXPECT_EQ(o.class_id, 0x1fff);
  EXPECT_EQ(o.flags & CTB_F_LOCAL_ONLY, CTB_F_LOCAL_ONLY);
  ASSERT_EQ(o.segments.size(), 4u);  // message, bad handles, two groups
  const auto &m = o.segments[0];
  EXPECT_EQ(w(m, 0), VALRH_MSG_GROUPS + 2 * VALRH_GROUP_LEN);
  EXPECT_EQ(w(m, 4), 0x19u);
  EXPECT_EQ(w(m, 8), 91u);
  EXPECT_EQ(w(m, 12), 1u);
  EXPECT_EQ(w(m, 24), 2u);
  // The invalid handle is returned as the client sent it, in a segment of its own. It is the third
  // in the list, at 36 + 2 * 20.
  EXPECT_EQ(o.segments[1], bytes(cmd, 36 + 40, 20));
  const uint32_t g0 = VALRH_MSG_GROUPS, g1 = VALRH_MSG_GROUPS + VALRH_GROUP_LEN;
  EXPECT_EQ(h(m, g0), 0u);
  EXPECT_EQ(h(m, g0 + 2), C_FS);
  EXPECT_EQ(w(m, g0 + 8), 56u);  // 12 + 40 rounded up
  EXPECT_EQ(h(m, g1 + 2), C_GLOBAL);
  EXPECT_EQ(w(m, g1 + 8), 32u);
  const auto &c0 = o.segments[2];
  EXPECT_EQ(w(c0, 0), 56u);
  EXPECT_EQ(h(c0, 4), KVQ_CMD_VALIDATE_HANDLES);
  EXPECT_EQ(w(c0, 8), 2u);
  // Handles 0 and 3 share node and class, so they end up in one command although others stand
  // between them, and they keep their relative order. The second sits at 12 + 20 = 32.
  EXPECT_EQ(bytes(c0, 12, 20), bytes(cmd, 36, 20));
  EXPECT_EQ(bytes(c0, 32, 20), bytes(cmd, 36 + 60, 20));
  EXPECT_EQ(bytes(o.segments[3], 12, 20), bytes(cmd, 36 + 20, 20));
  // The references point at those segments.
  uint64_t ref;
  std::memcpy(&ref, m.data() + 16, 8);
  EXPECT_NE(ref, 0u);
}

TEST_F(FormatCmds, ValidateHandlesWhoseListDoesNotFitIsMalformed) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x19, 92, 56);
  // A thousand handles would need 36 + 20 * 1000 = 20036 bytes. The following command names one
  // handle, which ends at 36 + 20 = 56, just filling the size it was built with, so it also covers
  // the largest list that fits.
  b.word(32, 1000).handle(36, C_GLOBAL, 1);
  CmdBuilder next(0x19, 93, 56);
  next.word(32, 1).handle(36, C_GLOBAL, 1);
  // The call returns 0 even though a command is refused. The error reaches the client only as the
  // reply to that command, identified by its command id.
  ASSERT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message({b.build(), next.build()}))), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, VQP_E_MALFORMED);
  EXPECT_EQ(replies[0].cmd_id, 92u);
  // The rest of the batch goes on.
  auto routed = drain_routing_queue(&s.lc);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].ids, std::vector<uint32_t>{93});
}

// A validate-handles command that names no handle is malformed: the engine's work is the
// handles' groups, and one with neither groups nor invalid handles has nothing to answer with.
TEST_F(FormatCmds, ValidateHandlesWithoutAHandleIsMalformed) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x19, 93);
  b.word(32, 0);
  ASSERT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message({b.build()}))), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, VQP_E_MALFORMED);
  EXPECT_TRUE(drain_routing_queue(&s.lc).empty());
}

// ---- peer domains ------------------------------------------------------------------------------------

// A management domain of eight managed nodes that have every class (the class maps filled as the
// class loader fills them); IW.Global routes by peer domain there.
class FormatPeerDomains : public FormatCmds {
 protected:
  uint32_t table[2] = {0, NT_MANAGED_NODE};
  std::vector<node_ID_info_t> nodes;
  // Indexed by node number, so slot 0 and slot 9 stay null and the domain's node_count is 10 for
  // eight nodes. The class query test uses slot 9 as a node that is no longer in the table.
  node_ID_info_t *by_number[10] = {};
  void SetUp() override {
    FormatCmds::SetUp();
    init_cluster_domain_info();
    update_mnpd_pnc_with_new_pd_hook = cmd_update_mnpd_pnc_with_new_pd;
    // The lookup table and the id hash keep pointers into this vector. Room is reserved and all
    // nodes are added before any address is taken, since a reallocation would leave those pointers
    // dangling.
    nodes.reserve(8);
    for (uint16_t n = 1; n <= 8; ++n)
      nodes.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n, NODE_F_UP, 16, nullptr});
    for (auto &n : nodes) {
      by_number[n.node_number] = &n;
      node_ID_hash_add(&n);
    }
    cluster_domain_info_t *d = domain_entry(1);
    d->config_table = table;
    d->nodes_by_number = by_number;
    d->node_count = 10;
    for (uint16_t n = 1; n <= 8; ++n) add_node_to_class_nlm(1, KVQ_NO_CLASS_ID, n);
  }
  void TearDown() override {
    // The domain entry and the id hash point into this fixture's own members, so they are emptied
    // here, before the fixture is destroyed. The base teardown goes last because it removes the
    // classes that SetUp installed first.
    dcfg_clear_mn_pds();
    free_mnpd_pnc();
    update_mnpd_pnc_with_new_pd_hook = nullptr;
    free_node_ID_hash_table();
    init_cluster_domain_info();
    FormatCmds::TearDown();
  }
};

TEST_F(FormatPeerDomains, RefreshReachesEveryPeerDomainOfTheClass) {
  const int32_t a[] = {2, 3}, b[] = {4, 5};
  ASSERT_NE(mnpd_build_domain("alpha", 0x1111, a, 2), nullptr);
  ASSERT_NE(mnpd_build_domain("beta", 0x2222, b, 2), nullptr);
  Session s(22, LCCB_F_SCOPE_DM);
  s.lc.domain_info = domain_entry(1);
  CmdBuilder r(0x1c, 1);
  r.str(32, "IW.Global");
  Outcome o = one(s, r.build());
  EXPECT_EQ(o.routed[0].flags & RT_PEER_DOMAINS, RT_PEER_DOMAINS);
  EXPECT_TRUE(o.kept[0].ptb);
  EXPECT_TRUE(o.kept[0].ptb_owned);
  // One entry per peer domain, not per node: alpha and beta give 2, and the managed nodes outside
  // both add none.
  EXPECT_EQ(o.kept[0].ptb_entries, 2u);
}

// Without a peer domain no managed node is online in one, so validation refuses a class reached
// only through peer domains; an empty tracking block the formatter gets is answered here.
TEST_F(FormatPeerDomains, EnumerateWithNoPeerDomainIsAnsweredHere) {
  Session s(22, LCCB_F_SCOPE_DM);
  s.lc.domain_info = domain_entry(1);
  CmdBuilder e(0x9, 2);
  e.str(32, "IW.Global");
  const std::vector<uint8_t> cmd = e.build();
  ASSERT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message({cmd}))), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, VQP_E_NO_NODES);
  EXPECT_EQ(replies[0].text, "[145]");
  EXPECT_TRUE(drain_routing_queue(&s.lc).empty());

  // The second half calls the formatter directly, because validation has already refused this
  // command above. The validated data is made by hand: zeroed by calloc, then given a class and a
  // tracking block with room for no peer domain.
  auto *d = static_cast<vqpvd_enumerate_t *>(std::calloc(1, sizeof(vqpvd_enumerate_t)));
  d->class_id = C_GLOBAL;
  d->targets.ptb = ptb_new(0);
  cmd_trkng_blk_t *b = alloc_ctb(1, cmd.data(), static_cast<uint32_t>(cmd.size()), nullptr,
                                 SCOPE_DM, nullptr);
  b->flags |= RT_PEER_DOMAINS;
  b->session = &s.lc;
  vqpfmt_enumerate(cmd.data(), d, b, 1);
  EXPECT_EQ(b->flags & kDirectFlags, 0xa8u);
  // After the call the tracking block is reached through the command block. The validated data and
  // the command block are then released separately.
  ASSERT_NE(b->ptb, nullptr);
  EXPECT_EQ(static_cast<peer_domain_trkng_blk_t *>(b->ptb)->count, 0u);
  vqpfvd_enumerate(d);
  free_block(b);
}

TEST_F(FormatPeerDomains, ClassQueryGoesToThisNodeOrTheClasssFirstServingNode) {
  // The base fixture restores only node_number_SR, so this global is saved and put back by the
  // test itself.
  const uint16_t saved = node_number_DD;
  struct Case {
    const char *what;
    uint16_t local;
    uint32_t served_by;  // the one node of the class's map
    uint32_t single_node;  // 0: none
  };
  // A nonzero local number wins even though the class is served by node 5. With 0 the serving node
  // is used, and if that is 9, which has no entry in the node table, the command stays class level
  // with no single node and without the flag for it.
  for (const Case &c : std::vector<Case>{{"this node's number", 3, 5, 3},
                                         {"this node has no number", 0, 5, 5},
                                         {"the serving node left the node table", 0, 9, 0}}) {
    SCOPED_TRACE(c.what);
    node_number_DD = c.local;
    // Clears whatever the previous case left, node 9 included, so that the class's map holds just
    // the one node added next.
    for (uint16_t n = 1; n <= 9; ++n) remove_node_from_class_nlm(1, C_FS, n);
    add_node_to_class_nlm(1, C_FS, c.served_by);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain_entry(1);
    CmdBuilder q(0x0400003a, 3);
    q.str(32, "IW.FileSystem").names(56, 60, {"Version"});
    Outcome o = one(s, q.build());
    EXPECT_EQ(o.routed[0].flags & kDirectFlags,
              CTB_F_CLASS_LEVEL | (c.single_node ? CTB_F_SINGLE_NODE : 0u));
    EXPECT_EQ(o.routed[0].single_node, c.single_node);
    EXPECT_TRUE(o.routed[0].node_ranges.empty());
  }
  node_number_DD = saved;
}

TEST_F(FormatPeerDomains, QueryByHandleOfAResourceInNoPeerDomain) {
  const int32_t a[] = {2, 3};
  ASSERT_NE(mnpd_build_domain("alpha", 0x1111, a, 2), nullptr);
  Session s(22, LCCB_F_SCOPE_DM);
  s.lc.domain_info = domain_entry(1);
  // A resource of managed node 7, which is in no peer domain.
  CmdBuilder q(0x8000000c, 4);
  // The later words overwrite parts of the handle just written: the class word gains the node
  // flag, and 2 and 7 are the halves of 0x200000007, the id the fixture gave node 7.
  q.handle(32, C_GLOBAL, 1).word(32, C_GLOBAL | VN_RH_HAS_NODE_ID).word(36, 2).word(40, 7);
  q.names(56, 60, {"Name"});
  // Its handle is not placed, and the daemon goes on.
  Outcome o = one(s, q.build());
  // The handle is in neither list, yet the block is still routed with its command formatted.
  EXPECT_EQ(o.kept[0].local_handles + o.kept[0].remote_handles, 0u);
  EXPECT_EQ(h(o.routed[0].segments[1], 4), KVQ_CMD_GET_ATTRS);
}

// ---- register by handle ------------------------------------------------------------------------------------

TEST_F(FormatCmds, RegisterByHandleStoresItsHandle) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x40000004, 5);
  b.handle(32, C_FS, 2).word(16, 9).str(56, "Used > 1").word(60, 0xffffffff);
  Outcome r = one(s, b.build());
  EXPECT_EQ(r.routed[0].genus, CTB_GENUS_EVENT_REG);
  EXPECT_EQ(r.kept[0].local_handles, 1u);
  // Only one segment is expected, unlike a direct command, which has a group header as well. The
  // handle is found in the local list.
  EXPECT_EQ(r.routed[0].segments.size(), 1u);
}

}  // namespace
