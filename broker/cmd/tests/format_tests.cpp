// Formatting of valid commands into their tracking blocks' command messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqpval.h"

using namespace cmdtest;

namespace {

// Copies four bytes out with memcpy, so the offset need not be aligned, and reads them in host
// byte order. Nothing checks the range: off + 4 must lie within the vector.
uint32_t w(const std::vector<uint8_t> &b, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint16_t h(const std::vector<uint8_t> &b, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

class Format : public ::testing::Test {
 protected:
  void SetUp() override {
    install_classes(standard_classes());
    reset_recording();
  }
  void TearDown() override { clear_classes(); }
  // Sends one command as a message of its own and takes the single block it must leave in the
  // routing queue. A reply at this stage means the command was refused, so its text is printed
  // with the failure. With an empty queue a default Routed comes back and the caller's own checks
  // still run.
  Routed one(Session &s, std::vector<uint8_t> cmd) {
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message({cmd}))), 0);
    EXPECT_TRUE(replies.empty()) << (replies.empty() ? "" : replies[0].text);
    auto r = drain_routing_queue(&s.lc);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Routed{} : r[0];
  }
};

TEST_F(Format, EnumerateIsADirectCommandWithOrWithoutASelectString) {
  Session s(22, LCCB_F_SCOPE_PD);
  CmdBuilder plain(0x9, 5);
  plain.str(32, "IW.FileSystem");
  Routed r = one(s, plain.build());
  EXPECT_EQ(r.genus, CTB_GENUS_DIRECT);
  ASSERT_EQ(r.segments.size(), 2u);  // group header and the one command
  EXPECT_EQ(w(r.segments[0], 20), 1u);  // commands in the group
  EXPECT_EQ(r.segments[1].size(), 8u);
  EXPECT_EQ(h(r.segments[1], 4), KVQ_CMD_ENUMERATE);
  // Without a select string that names nodes there is no node list: routing sends the block to
  // every node of the class.
  EXPECT_EQ(r.flags & (CTB_F_CLASS_LEVEL | CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS), 0x8u);
  // The empty range list and the zero single node together show that no target was chosen for this
  // block.
  EXPECT_TRUE(r.node_ranges.empty());
  EXPECT_EQ(r.single_node, 0u);

  CmdBuilder sel(0x9, 6);
  sel.str(32, "IW.FileSystem").str(36, "Size > 123");
  r = one(s, sel.build());
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[1].size(), 24u);  // 10 + 12 rounded up to 8
  EXPECT_EQ(w(r.segments[1], 0), 24u);
  EXPECT_EQ(h(r.segments[1], 4), KVQ_CMD_ENUMERATE_SELECT);
  // The select string starts at offset 8, just where the command without a select string ended.
  EXPECT_STREQ(reinterpret_cast<const char *>(r.segments[1].data() + 8), "Size > 123");
}

// Checks the register message offset by offset. The fixed part ends with an id count at 44, the
// ids follow from 48, and the two expressions come after the ids. The select strings travel in
// segments of their own.
TEST_F(Format, RegisterBySelectCarriesBothSelectStrings) {
  Session s(21, LCCB_F_SCOPE_PD);
  CmdBuilder b(0x48000003, 9, 96);
  b.str(32, "IW.FileSystem").str(36, "Size > 1").word(16, 0x77).word(52, 0xf2)
      .str(56, "Used > 5").str(60, "Used < 2").names(64, 68, {"Size", "Name"});
  Routed r = one(s, b.build());
  EXPECT_EQ(r.genus, CTB_GENUS_EVENT_REG);
  // Bit 0x8 of the mask must stay clear for this attribute; the class dynamic case further down
  // expects it set.
  EXPECT_EQ(r.flags & 0xa8u, 0xa0u);
  ASSERT_EQ(r.segments.size(), 3u);
  const auto &m = r.segments[0];
  uint32_t len = w(m, 0);
  EXPECT_EQ(len % 8, 0u);
  EXPECT_EQ(w(m, 4), 0x48000003u);
  EXPECT_EQ(w(m, 8), 9u);
  EXPECT_EQ(w(m, 12), 0x77u);
  // The command gave 0xf2, and 0xf2 & 0xf leaves 0x2.
  EXPECT_EQ(w(m, 24), 0x2u);  // protocol 21 keeps the low four bits
  EXPECT_EQ(m[28], 'd');
  EXPECT_EQ(w(m, 32), 10u);   // Used
  EXPECT_EQ(w(m, 44), 2u);
  // The command named Size (3) before Name (1), so finding 1 and then 3 shows that the ids were
  // sorted.
  EXPECT_EQ(w(m, 48), 1u);    // ids ascending
  EXPECT_EQ(w(m, 52), 3u);
  // Two ids of four bytes from offset 48 end at 56, where the first expression begins. It takes
  // eight characters and a NUL, which puts the second at 65.
  EXPECT_EQ(w(m, 36), 56u);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data() + 56), "Used > 5");
  EXPECT_EQ(w(m, 40), 56u + 9u);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data() + 65), "Used < 2");
  EXPECT_STREQ(reinterpret_cast<const char *>(r.segments[1].data()), "Size > 1");
  EXPECT_STREQ(reinterpret_cast<const char *>(r.segments[2].data()), "Size > 1");
}

TEST_F(Format, DaemonLevelCommands) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder unreg(0x10000008, 3);
  unreg.word(16, 0x55);
  Routed r = one(s, unreg.build());
  EXPECT_EQ(r.genus, CTB_GENUS_UNREG);
  // An unregister command names no class; 0x1fff is the class id its block is expected to carry.
  EXPECT_EQ(r.class_id, 0x1fff);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].size(), 24u);
  EXPECT_EQ(w(r.segments[0], 12), 0x55u);

  CmdBuilder qev(0x02000032, 4);
  qev.word(16, 0x66);
  r = one(s, qev.build());
  EXPECT_EQ(r.genus, CTB_GENUS_QEVENT);
  EXPECT_EQ(r.segments[0].size(), 32u);
  EXPECT_EQ(r.segments[0][20], 'd');

  CmdBuilder perm(0x3e, 5);
  perm.str(32, "IW.Varied").word(40, 0x3);
  r = one(s, perm.build());
  EXPECT_EQ(r.genus, CTB_GENUS_ENUM_PERM);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(w(r.segments[0], 12), 0x3u);
  EXPECT_EQ(r.segments[1], std::vector<uint8_t>{0});  // no select string: an empty one
}

// Attribute ids come out ascending, but action ids keep the client's order: Size, Name gives 1, 3,
// while Check, Mount gives 2, 1.
TEST_F(Format, QueryDefinitions) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder all(0x10, 1);
  Routed r = one(s, all.build());
  EXPECT_EQ(r.genus, CTB_GENUS_QDEF);
  EXPECT_EQ(r.class_id, 0x1fff);
  EXPECT_EQ(r.segments[0].size(), 40u);
  EXPECT_EQ(w(r.segments[0], 28), 0u);

  CmdBuilder attrs(0x11, 2);
  attrs.word(32, 0x5).str(36, "IW.FileSystem").word(40, 0).names(48, 52, {"Size", "Name"});
  r = one(s, attrs.build());
  // This reference points into r, so it may be used only until r is assigned again for the next
  // command.
  const auto &m = r.segments[0];
  EXPECT_EQ(w(m, 0), 40u);  // 32 + 8
  EXPECT_EQ(w(m, 12), 0x5u);
  EXPECT_EQ(m[20], 'p');
  EXPECT_EQ(w(m, 28), 2u);
  EXPECT_EQ(w(m, 32), 1u);
  EXPECT_EQ(w(m, 36), 3u);

  CmdBuilder acts(0x16, 3);
  acts.str(36, "IW.FileSystem").word(40, 0).names(48, 52, {"Check", "Mount"});
  r = one(s, acts.build());
  EXPECT_EQ(w(r.segments[0], 32), 2u);  // the given order
  EXPECT_EQ(w(r.segments[0], 36), 1u);
}

TEST_F(Format, RefreshIsADirectCommand) {
  Session s(22, LCCB_F_SCOPE_LOCAL);
  CmdBuilder b(0x1c, 1);
  b.str(32, "IW.FileSystem");
  Routed r = one(s, b.build());
  EXPECT_EQ(r.genus, CTB_GENUS_DIRECT);
  EXPECT_EQ(h(r.segments[1], 4), KVQ_CMD_REFRESH_CONFIG);
  EXPECT_EQ(r.flags & CTB_F_CLASS_LEVEL, CTB_F_CLASS_LEVEL);
}

}  // namespace

namespace {

// Makes a copy with kvqd_malloc because the formatter takes over the select strings and the
// expression is released later; a string literal could not be handed over like that.
char *heap_copy(const char *s) {
  size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(kvqd_malloc(n));
  std::memcpy(p, s, n);
  return p;
}

// No client command reaches a class dynamic attribute through a select string today, so the
// formatter is given such validated data directly.
TEST_F(Format, RegisterBySelectOnAClassDynamicAttributeIsClassLevel) {
  CmdBuilder b(0x48000003, 9);
  b.word(16, 5).word(52, 0xf3);
  std::vector<uint8_t> cmd = b.build();
  cmd_trkng_blk_t *ctb = alloc_ctb(1, cmd.data(), static_cast<uint32_t>(cmd.size()), nullptr,
                                   LCCB_F_SCOPE_PD, "C");
  ctb->version = 21;
  // Value initialisation leaves the fields not set below zero or null.
  vqpvd_register_t d{};
  d.class_id = C_FS;
  d.kind = 'D';
  d.exprs.attr_id = 12;
  d.exprs.expr = heap_copy("Total > 1");
  // Nine characters of the expression and its NUL.
  d.exprs.expr_len = 10;
  d.select = heap_copy("(Size > 1)");
  d.client_select = heap_copy("Size > 1");
  vqpfmt_register(cmd.data(), &d, ctb, 1);
  // The same mask gave 0xa0 for kind 'd'; kind 'D' adds bit 0x8.
  EXPECT_EQ(ctb->flags & 0xa8u, 0xa8u);
  ASSERT_NE(ctb->cmd_buf, nullptr);
  ASSERT_EQ(ctb->cmd_buf->slots_used, 3u);
  const auto *m = static_cast<const uint8_t *>(ctb->cmd_buf->slots[0].buf);
  EXPECT_EQ(w({m, m + 8 + 24}, 24), 0x3u);  // protocol 21: bits 0 to 3 only
  EXPECT_EQ(m[28], 'D');
  EXPECT_EQ(ctb->func_level, 0u);
  // The two strings differ here on purpose, which shows that segment 1 holds the select form and
  // segment 2 the client's own text.
  EXPECT_STREQ(static_cast<const char *>(ctb->cmd_buf->slots[1].buf), "(Size > 1)");
  EXPECT_STREQ(static_cast<const char *>(ctb->cmd_buf->slots[2].buf), "Size > 1");
  EXPECT_EQ(d.select, nullptr);  // taken over
  EXPECT_EQ(d.client_select, nullptr);
  // The expression was not handed over with the select strings, so it is released through d, while
  // the block releases what it took.
  vqp_free_reg_exprs(&d.exprs);
  free_block(ctb);
}

}  // namespace
