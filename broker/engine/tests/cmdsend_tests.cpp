// Commands sent to other nodes: destinations, the peer command message, its packets and
// handle entries, the answers each destination owes, and the checks of blocks made from peer
// commands -- all read back through the peer layer's double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvqd_mnpd.h"
#include "kvqd_env.h"
#include "remote_kit.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/pmsg.h"

using namespace remote_kit;
using peerdbl::Sent;

namespace {

// Reads in this node's byte order, the order in which the tests expect an outgoing message to be
// written. The value starts at zero because peek_at fills it by reference and its own result is
// not looked at.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}
uint16_t u16_at(const std::vector<uint8_t> &b, size_t off) {
  uint16_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

// Where the parts of a peer command message lie, from its header's length words.
struct Parts {
  // Offsets from the start of the payload, not lengths, so a test adds a field's place within its
  // part directly.
  uint32_t locale = 0, identity = 0, codes = 0, body = 0;
};
// The parts lie back to back after a 32-byte header, so each start is the previous start plus the
// previous length. With length words 40, 24 and 8, the identity starts at 72, the codes at 96 and
// the body at 104. The fourth length word, at 28, is the body's own and is not needed to find a
// start.
Parts parts_of(const std::vector<uint8_t> &m) {
  Parts p;
  p.locale = 32;
  p.identity = p.locale + u32_at(m, 16);
  p.codes = p.identity + u32_at(m, 20);
  p.body = p.codes + u32_at(m, 24);
  return p;
}

// Adds to Remote a peer domain in which the class's map leads to nodes 1, 3 and 4. A sending test
// makes a block, aims it, passes it to send() and reads back what the double kept in peers.sent.
// That vector grows with further sends, so a test that indexes a later send from 0 clears it
// first.
class Send : public Remote {
 protected:
  void SetUp() override {
    Remote::SetUp();
    peers.peer_domain(4, 2);  // this is node 2 of four
  }
  // What a command message of `targets` commands carries in front of the command itself: the
  // header, the locale block and the codes (from the length words of one sent for the purpose).
  uint32_t message_head(uint32_t targets = 1) {
    // The body's offset is the size of what precedes it. The size check shows that nothing follows
    // the 64-byte command, so a test can reach a chosen payload size by asking for a command of
    // that size less this head.
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, targets);
    to_node(c, 3);
    send({c});
    EXPECT_EQ(peers.sent.size(), 1u);
    const uint32_t head = peers.sent.empty() ? 0 : parts_of(peers.sent[0].payload).body;
    EXPECT_EQ(peers.sent.empty() ? 0 : peers.sent[0].payload.size(), head + 64u);
    // The probe message must not stay behind, or the caller's own first message would not be at
    // index 0.
    peers.sent.clear();
    return head;
  }
};

// ---- destinations and answer accounting -----------------------------------------------------------

TEST_F(Send, DestinationsFromNodeTwoOfFour) {
  struct Case {
    const char *what;
    // Aims a finished block before it is sent. The lambdas capture nothing, so the fixture comes
    // in as an argument for those that need to_node.
    std::function<void(Remote &, cmd_trkng_blk_t *)> target;
    std::vector<uint16_t> nodes;
  };
  const std::vector<Case> cases = {
      {"the class's node-list map: every node but this one, ascending", [](Remote &, cmd_trkng_blk_t *) {},
       {1, 3, 4}},
      {"a node list skips this node",
       [](Remote &, cmd_trkng_blk_t *c) {
         // Ranges include both ends: {1, 2} and {4, 4} name nodes 1, 2 and 4, and dropping this
         // node leaves 1 and 4.
         node_list_t *l = alloc_node_list(2);
         l->ranges[0] = {1, 2};
         l->ranges[1] = {4, 4};
         c->select_data = l;
       },
       {1, 4}},
      {"a single node", [](Remote &r, cmd_trkng_blk_t *c) { r.to_node(c, 3); }, {3}},
      {"another single node", [](Remote &r, cmd_trkng_blk_t *c) { r.to_node(c, 4); }, {4}},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 3);
    k.target(*this, c);
    send({c});
    EXPECT_EQ(nodes_of(peers.sent), k.nodes) << k.what;
    // Each destination owes an answer for every command of the block.
    const uint32_t n = static_cast<uint32_t>(k.nodes.size());
    // The block counts answers over destinations and commands together, while a target counts
    // destinations only. For the class's map that is 3 nodes by 3 commands, so 9 on the block, 3
    // on each target and 3 awaited by each message; for the two-node list it is 6, 2 and 3.
    EXPECT_EQ(c->outstanding, 3 * n) << k.what;
    for (uint32_t t = 0; t < 3; ++t) EXPECT_EQ(c->targets[t].outstanding, n) << k.what;
    for (const Sent &s : peers.sent) EXPECT_EQ(s.awaited, 3u) << k.what;
    peers.send();
    for (size_t i = 0; i < peers.sent.size(); ++i) peers.answer(i);
    EXPECT_FALSE(live(c)) << k.what << ": the last answer lets the block go";
  }
}

TEST_F(Send, NoDestinationReleasesTheBlock) {
  // An ordered group member too: nothing of it is read once it is released.
  for (uint32_t flags2 : {0u, CTB_F2_SINGLE_NODE_GROUP}) {
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES);
    c->flags2 |= flags2;
    // With no message sent, no answer can come to bring the block's count down and free it, so the
    // send itself has to release it.
    node_list_t *l = alloc_node_list(1);
    l->ranges[0] = {2, 2};  // only this node
    c->select_data = l;
    send({c});
    EXPECT_TRUE(peers.sent.empty()) << flags2;
    EXPECT_FALSE(live(c)) << flags2;
  }
}

TEST_F(Send, FormattedOnceAndSharedByEveryDestination) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES);
  send({c});
  ASSERT_EQ(peers.sent.size(), 3u);
  auto *common = static_cast<common_smb_t *>(c->common_smb);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->uses, 4u) << "the block and its three messages";
  for (const Sent &s : peers.sent) EXPECT_EQ(s.payload, std::vector<uint8_t>(common->msg, common->msg + common->len));
  // The packets point into the one copy.
  EXPECT_EQ(peers.smb(0)->chain.head->slots[1].buf, common->msg);
  EXPECT_EQ(peers.smb(2)->chain.head->slots[1].buf, common->msg);
}

// ---- the peer command message ---------------------------------------------------------------------

TEST_F(Send, PeerCommandHeaderAndParts) {
  struct Case {
    const char *what;
    uint32_t flags, flags2;
    uint8_t genus;
    uint32_t targets;
    // The 16-bit word expected at offset 2. In these rows RT_NODES shows as 0x2000 and
    // RT_PEER_DOMAINS as 0x4000, and the block's 0x8 and 0x4 keep their values. The word is not a
    // plain copy of either flag word of the block.
    uint16_t peer_flags;
  };
  const std::vector<Case> cases = {
      {"subdivided, peer-domain scope", SCOPE_PD | RT_NODES, 0, CTB_GENUS_DIRECT, 2, 0x2000 | 0x400},
      {"globalized with the node attribute, internal", SCOPE_PD | RT_PEER_DOMAINS | 0x10000000u | 0x4u,
       CTB_F2_SINGLE_NODE_GROUP | 0x2u, CTB_GENUS_DIRECT, 1, 0x4000 | 0x4 | 0x100 | 0x400 | 0x10 | 0x2},
      {"class-level query of dynamic attributes", SCOPE_PD | RT_NODES | 0x8u, 0, CTB_GENUS_QDA, 1,
       0x2000 | 0x8 | 0x400},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c = block(k.flags, 64, k.targets, kOnline, k.genus);
    c->flags2 |= k.flags2;
    to_node(c, 3);
    // The first word is the record's size, 6 words of 4 bytes. The last four words differ from one
    // another, so a word that was dropped or moved would show.
    const uint32_t id[6] = {24, 1, 0x11, 0x22, 0x33, 0x44};
    c->identity = kvqd_malloc(sizeof id);
    std::memcpy(c->identity, id, sizeof id);
    send({c});
    ASSERT_EQ(peers.sent.size(), 1u) << k.what;
    const std::vector<uint8_t> &m = peers.sent[0].payload;
    EXPECT_EQ(u16_at(m, 0), cmdtest::C_FS) << k.what;
    EXPECT_EQ(u16_at(m, 2), k.peer_flags) << k.what;
    EXPECT_EQ(m[4], k.genus) << k.what;
    EXPECT_EQ(m[5], 22) << k.what;
    EXPECT_EQ(u16_at(m, 6), 32) << k.what;
    EXPECT_EQ(u32_at(m, 8), k.targets) << k.what;
    EXPECT_EQ(u32_at(m, 12), 4u) << k.what;
    // Lengths of the locale block, identity, code array and body, in the order in which the parts
    // follow the header. Together with the header's 32 bytes they must give the whole payload, so
    // nothing lies between or after the parts.
    const uint32_t l1 = u32_at(m, 16), l2 = u32_at(m, 20), l3 = u32_at(m, 24), l4 = u32_at(m, 28);
    // The protocol's locale block, which a peer of the other order converts word by word.
    EXPECT_EQ(l1 % 8, 0u) << k.what;
    // The fixed words of a locale block run up to the one at offset 32, so anything under 36 bytes
    // could not hold them.
    EXPECT_GE(l1, 36u) << k.what;
    {
      std::vector<uint8_t> loc(m.begin() + 32, m.begin() + 32 + l1);
      char *name = nullptr;
      ASSERT_EQ(vn_pmsg_get_locale_1(loc.data(), l1, 5, &name), 0) << k.what;
      EXPECT_STREQ(name, "C") << k.what;
      std::free(name);
    }
    EXPECT_EQ(l2, 24u) << k.what;
    // One or two 2-byte command codes both take 8 bytes, because the array is padded to keep the
    // body on an 8-byte boundary.
    EXPECT_EQ(l3, 8u) << k.what;
    EXPECT_EQ(m.size(), 32u + l1 + l2 + l3 + l4) << k.what;
    EXPECT_EQ(u32_at(m, 32 + l1 + 12), 0x22u) << k.what << ": kept outside management-domain scope";
    EXPECT_EQ(u16_at(m, 32 + l1 + l2), kOnline) << k.what << ": no peer code: the command's own";
    // A direct command's body opens with a word that carries the kind in its top byte and the
    // length in the low 24 bits: 64 bytes of kind 2 read 0x2000040. Other genera send the
    // formatted command without that word.
    if (k.genus == CTB_GENUS_DIRECT) {
      EXPECT_EQ(u32_at(m, 32 + l1 + l2 + l3), l4 + 0x2000000u) << k.what << ": length and message kind 2";
    } else {
      EXPECT_EQ(l4, 64u) << k.what;
      EXPECT_EQ(m[32 + l1 + l2 + l3 + 1], 7) << k.what << ": the formatted command itself";
    }
  }
}

// The header's locale block: the block's own, in this node's order whoever wrote it (a peer of
// the other order converts exactly those words), else one made of the block's locale name.
TEST_F(Send, TheHeadersLocaleBlockIsTheBlocksOwnInThisNodesOrder) {
  // Builds a locale block with the same name in each category, so whichever category is read back
  // gives that name. The size is asked for first because the build call writes into a buffer the
  // caller supplies.
  auto built = [](const char *name) {
    cu_locale_info_t li{};
    for (char *&c : li.li_category) c = const_cast<char *>(name);
    li.li_codeset = const_cast<char *>("");
    cu_locale_info_t *p = &li;
    int size = 0;
    EXPECT_EQ(vn_pmsg_size_protocol_locale_info_1(&p, &size), 0);
    std::vector<uint8_t> b(static_cast<size_t>(size));
    EXPECT_EQ(vn_pmsg_build_protocol_locale_info_1(&p, b.data(), size), 0);
    return b;
  };
  const std::vector<uint8_t> own = built("de_DE");
  std::vector<uint8_t> other = own;
  // Turns round the bytes of the words that are converted between byte orders. Offset 4 is not in
  // the list, so a block of the other order is not simply a swap of every word.
  for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32}) std::reverse(other.begin() + off, other.begin() + off + 4);
  struct Case {
    const char *what;
    std::vector<uint8_t> block;
    const char *locale, *want;
    bool own;  // the block's own travels, in this node's order
  };
  // The first two rows give the block a locale name, xx, that differs from the one inside its
  // locale block. Reading back de_DE therefore shows which source was used. The last row's 24
  // bytes are too few for the fixed words, and the name is used instead.
  const std::vector<Case> cases = {
      {"its own block", own, "xx", "de_DE", true},
      {"its own, written in the other order", other, "xx", "de_DE", true},
      {"none: made of its locale name", {}, "fr_FR.UTF-8", "fr_FR.UTF-8", false},
      {"not a locale block: made of its locale name", std::vector<uint8_t>(24, 0x18), "fr_FR", "fr_FR", false},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c =
        made(peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, kOnline, CTB_GENUS_DIRECT, k.block, k.locale));
    to_node(c, 3);
    send({c});
    ASSERT_EQ(peers.sent.size(), 1u) << k.what;
    const std::vector<uint8_t> &m = peers.sent[0].payload;
    const uint32_t l1 = u32_at(m, 16);
    ASSERT_GE(m.size(), 32u + l1) << k.what;
    std::vector<uint8_t> loc(m.begin() + 32, m.begin() + 32 + l1);
    // The magic word compares equal only when read in the order it was written in, so for the
    // second row this shows that the block was converted before it was sent.
    EXPECT_EQ(u32_at(loc, 0), VN_PMSG_LOCALE_MAGIC) << k.what << ": in this node's order";
    if (k.own) {
      // Only the block's own length is compared, since the part in the message is rounded up to a
      // multiple of 8 and may end in padding.
      EXPECT_EQ(std::vector<uint8_t>(loc.begin(), loc.begin() + static_cast<long>(own.size())), own) << k.what;
    }
    char *name = nullptr;
    ASSERT_EQ(vn_pmsg_get_locale_1(loc.data(), l1, 5, &name), 0) << k.what;
    EXPECT_STREQ(name, k.want) << k.what;
    std::free(name);
  }
}

TEST_F(Send, ManagementDomainScopeDropsTheFourthIdentityWord) {
  // Replaces the fixture's peer domain for this test: here this is node 1 of a management domain
  // of four, and the message must be marked for domain 1.
  peers.management_domain(4, 1);
  cmd_trkng_blk_t *c = block(SCOPE_DM | RT_NODES);
  to_node(c, 3);
  const uint32_t id[6] = {24, 1, 0x11, 0x22, 0x33, 0x44};
  c->identity = kvqd_malloc(sizeof id);
  std::memcpy(c->identity, id, sizeof id);
  send({c});
  ASSERT_EQ(peers.sent.size(), 1u);
  EXPECT_EQ(peers.sent[0].domain, 1);
  const std::vector<uint8_t> &m = peers.sent[0].payload;
  const uint32_t id_at = parts_of(m).identity;
  // The fourth word, at offset 12, is zeroed in place: the part keeps its 24 bytes and the words
  // on either side keep their values. In peer-domain scope the same word travels unchanged.
  EXPECT_EQ(u32_at(m, 20), 24u);
  EXPECT_EQ(u32_at(m, id_at + 8), 0x11u);
  EXPECT_EQ(u32_at(m, id_at + 12), 0u);
  EXPECT_EQ(u32_at(m, id_at + 16), 0x33u);
}

TEST_F(Send, RegistrationsNameTheRegisteringBlock) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 1, 3, CTB_GENUS_EVENT_REG);
  to_node(c, 4);
  // Slot 1 of the command buffer holds the formatted command. Its words at 12 and 16 get different
  // values, so the check on the sent message can tell that the word at 12 was replaced by the
  // block index from 16 and not left alone.
  auto *body = static_cast<uint8_t *>(c->cmd_buf->slots[1].buf);
  const uint32_t reg_id = 0xAAAA, index = 0x77;
  std::memcpy(body + 12, &reg_id, 4);
  std::memcpy(body + 16, &index, 4);
  send({c});
  ASSERT_EQ(peers.sent.size(), 1u);
  const std::vector<uint8_t> &m = peers.sent[0].payload;
  EXPECT_EQ(u32_at(m, parts_of(m).body + 12), index);
  EXPECT_EQ(c->outstanding, 1u) << "one answer a destination";
  EXPECT_TRUE(peers.sent[0].flags & SMB_F_REG);
}

// ---- packets ---------------------------------------------------------------------------------------

TEST_F(Send, PayloadCutIntoPacketsOfAtMost4024Bytes) {
  struct Case {
    uint32_t payload;
    std::vector<uint32_t> pieces;
  };
  // payload = header, locale block and code array, then the command
  const uint32_t head = message_head();
  // 10000 bytes split into 4024 + 4024 + 1952. A payload of exactly 4024 must not bring an empty
  // second packet, and 4032, one 8-byte step more, needs a second packet for its last 8 bytes.
  const std::vector<Case> cases = {
      {10000, {4024, 4024, 1952}}, {4024, {4024}}, {4032, {4024, 8}}, {head + 64, {head + 64}}};
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, k.payload - head);
    to_node(c, 3);
    send({c});
    ASSERT_EQ(peers.sent.size(), 1u) << k.payload;
    const Sent &s = peers.sent[0];
    std::vector<uint32_t> pieces;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      const peerdbl::Packet &p = s.packets[i];
      pieces.push_back(p.payload);
      EXPECT_EQ(p.kind, 1) << k.payload;
      // Packets are numbered from 1, and each one repeats the total count and the message's
      // sequence and index, so a packet can be matched to its message by itself.
      EXPECT_EQ(p.number, i + 1) << k.payload;
      EXPECT_EQ(p.packets, s.packets.size()) << k.payload;
      EXPECT_EQ(p.seq, s.smb_seq) << k.payload;
      EXPECT_EQ(p.index, s.smb_index) << k.payload;
      EXPECT_EQ(p.hcount, 0) << k.payload;
      EXPECT_EQ(p.bytes.size(), PEER_HDR_LEN + p.payload) << k.payload;
      EXPECT_EQ(p.bytes[0], 1);
      EXPECT_EQ(p.bytes[1], 2);
      EXPECT_EQ(p.bytes[2], 1);
    }
    EXPECT_EQ(pieces, k.pieces) << k.payload;
    auto *common = static_cast<common_smb_t *>(c->common_smb);
    // The pieces joined in order must give back the shared message, which shows that no byte was
    // lost or repeated at a cut.
    EXPECT_EQ(s.payload, std::vector<uint8_t>(common->msg, common->msg + common->len)) << k.payload;
  }
}

TEST_F(Send, HandlesFillTheLastCommandPacketThenPacketsOf167) {
  struct Case {
    uint32_t handles;
    std::vector<uint16_t> per_packet;
  };
  // The command's payload leaves room for `room` entries behind it in its packet.
  const uint32_t payload = message_head(2) + 64;
  // An entry takes 24 bytes and is not split between packets, so the division rounds down. A
  // payload of 200 bytes would leave 3824, room for 159 entries. A packet with handles alone holds
  // 4024 / 24, rounded down to 167.
  const uint16_t room = static_cast<uint16_t>((4024 - payload) / 24);
  // The rows sit on both sides of the limits. With room + 237 handles, the command's packet is
  // filled, the next takes 167 and the last takes the remaining 70; exactly room handles must not
  // open another packet, and one more must.
  const std::vector<Case> cases = {{room + 37u, {room, 37}},
                                   {room + 237u, {room, 167, 70}},
                                   {room, {room}},
                                   {room + 1u, {room, 1}},
                                   {1, {1}}};
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 2);
    std::vector<vn_resource_handle_t> rhs;
    // The running number ends up in id[2] of the handle, which lets the check below prove that
    // list order survives the packet boundaries.
    for (uint32_t i = 0; i < k.handles; ++i) rhs.push_back(on_node(3, i));
    ASSERT_EQ(cmdu_assign_rsrc_hndls(c, rhs.data(), k.handles), k.handles);
    ASSERT_NE(c->hlist[1], nullptr);
    send({c});
    ASSERT_EQ(peers.sent.size(), 1u) << k.handles;
    const Sent &s = peers.sent[0];
    EXPECT_EQ(s.node, 3);
    EXPECT_TRUE(s.flags & SMB_F_HANDLES);
    std::vector<uint16_t> counts;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      const peerdbl::Packet &p = s.packets[i];
      counts.push_back(p.hcount);
      // Entries start right behind the 48-byte header and whatever payload the packet carries.
      // Only the first packet has payload, so in later ones they start at 48.
      EXPECT_EQ(p.hoff, i == 0 ? 48 + payload : 48) << k.handles;
      EXPECT_EQ(p.payload, i == 0 ? payload : 0u) << k.handles;
      EXPECT_EQ(p.hoff % 8, 0) << k.handles;
      EXPECT_LE(p.payload + p.hcount * 24u, 4024u) << k.handles;
    }
    EXPECT_EQ(counts, k.per_packet) << k.handles;
    ASSERT_EQ(s.handles.size(), k.handles);
    for (uint32_t i = 0; i < k.handles; ++i) {
      EXPECT_EQ(s.handles[i].rh.id[2], i) << "list order";
      EXPECT_EQ(s.handles[i].target, 0);
    }
    EXPECT_EQ(s.awaited, 2 * k.handles) << "each handle answers for both commands";
    EXPECT_EQ(c->hlist[1], nullptr) << "the remote list went to the message";
  }
}

TEST_F(Send, HandlesGoToTheirNodesInAnchorOrderWithTheirOwnRefreshMark) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 1, 3, CTB_GENUS_EVENT_REG);
  // The nodes alternate, so the list has to be split: node 4 gets entries 0 and 2, node 1 gets
  // entries 1 and 3. Entry 2 thus becomes the second handle of the first message, and entry 1 the
  // first handle of the second.
  const vn_resource_handle_t rhs[] = {on_node(4, 1), on_node(1, 2), on_node(4, 3), on_node(1, 4)};
  ASSERT_EQ(cmdu_assign_rsrc_hndls(c, rhs, 4), 4u);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  l->entries[2].flags |= 0x100;  // node 4's second resource waits for a refresh
  l->entries[1].flags |= 0x80;   // node 1's first is to be registered
  send({c});
  ASSERT_EQ(nodes_of(peers.sent), (std::vector<uint16_t>{4, 1})) << "anchors in first-use order";
  EXPECT_EQ(peers.sent[0].packets[0].refresh, 1) << "node 4 has a handle waiting for a refresh";
  EXPECT_EQ(peers.sent[1].packets[0].refresh, 0) << "node 1 has none, though the list's last entry of "
                                                     "node 4 said so";
  ASSERT_EQ(peers.sent[0].handles.size(), 2u);
  // The entry flags are translated for the peer: 0x100 arrives as state 0x4 and 0x80 as state 0x2.
  EXPECT_EQ(peers.sent[0].handles[1].state, 0x4);
  EXPECT_EQ(peers.sent[1].handles[0].state, 0x2);
  EXPECT_EQ(c->outstanding, 2u) << "a registration owes one answer a destination";
}

// ---- management-domain tracking blocks --------------------------------------------------------------

TEST_F(Send, PeerDomainEntriesAreSentOnceAndThenTheNodeList) {
  peers.management_domain(8, 1);
  const int32_t a[] = {2, 3}, b[] = {4, 5};
  mn_pd_blk_t *alpha = mnpd_build_domain("alpha", cmdtest::kAlphaCid, a, 2);
  mn_pd_blk_t *beta = mnpd_build_domain("beta", cmdtest::kBetaCid, b, 2);
  ASSERT_TRUE(alpha && beta);
  cmd_trkng_blk_t *c = block(SCOPE_DM | RT_PEER_DOMAINS, 64, 1, kEnumerate, CTB_GENUS_CLIENT);
  peer_domain_trkng_blk_t *ptb = ptb_new(2);
  ptb->count = 2;
  // A preferred node still set means that the entry has yet to be sent. Sending moves that node to
  // serving and leaves NO_NODE in preferred, the state in which the second entry starts.
  ptb->entries[0] = {alpha->id, 3, 3, 0, 0, 0, 2};
  ptb->entries[1] = {beta->id, NO_NODE, 3, 0, 0, 0, 2};  // already sent there
  ptb->nodes = alloc_node_list(1);
  ptb->nodes->ranges[0] = {1, 7};  // this node (1) is skipped
  ptb->owner = c;
  c->ptb = ptb;
  send({c});
  // The first 3 comes from alpha's entry, and 2 to 7 from the node list less this node. Node 3 is
  // thus reached twice, and the seven messages make the seven answers owed.
  std::vector<uint16_t> expect = {3, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(nodes_of(peers.sent), expect);
  EXPECT_TRUE(peers.sent[0].flags & SMB_F_PTB);
  EXPECT_EQ(peers.smb(0)->u.ptb_index, 0u);
  EXPECT_EQ(peers.sent[0].mnpd, static_cast<int16_t>(alpha->id));
  EXPECT_EQ(peers.sent[6].mnpd, -1) << "node 7 is in no managed peer domain";
  EXPECT_EQ(ptb->entries[0].preferred, NO_NODE);
  EXPECT_EQ(ptb->entries[0].serving, 3);
  EXPECT_EQ(ptb->nodes, nullptr) << "a command does not keep its node list";
  EXPECT_EQ(c->outstanding, 7u);
  peers.sent.clear();
  // Lets the same block be handed over again. By now both entries hold NO_NODE and the node list
  // is gone, so no destination is left, while the seven answers still owed keep the block in
  // place.
  c->flags &= ~CTB_F_ROUTING_QUEUED;
  send({c});
  EXPECT_TRUE(peers.sent.empty()) << "nothing is sent twice";
}

// ---- blocks from peer commands ----------------------------------------------------------------------

TEST_F(Send, BlocksFromPeerCommandsAreCheckedBeforeTheyAreQueued) {
  struct Case {
    const char *what;
    // Changes a sound block, a direct command with one target for the class's nodes, so that the
    // named rule is the one it breaks. Rows expecting PEER_BLK_OK only pick its destination or
    // leave it as it is.
    std::function<void(Remote &, cmd_trkng_blk_t *)> spoil;
    uint32_t rule;
  };
  const std::vector<Case> cases = {
      {"a sound block to one node", [](Remote &r, cmd_trkng_blk_t *c) { r.to_node(c, 3); }, PEER_BLK_OK},
      {"a sound block to the class's nodes", [](Remote &, cmd_trkng_blk_t *) {}, PEER_BLK_OK},
      {"genus 13", [](Remote &, cmd_trkng_blk_t *c) { c->genus = 13; }, PEER_BLK_GENUS},
      {"a class that is not loaded", [](Remote &, cmd_trkng_blk_t *c) { c->class_id = 300; }, PEER_BLK_CLASS},
      {"no routing type", [](Remote &, cmd_trkng_blk_t *c) { c->flags &= ~RT_NODES; }, PEER_BLK_ROUTING},
      {"two scopes", [](Remote &, cmd_trkng_blk_t *c) { c->flags |= SCOPE_DM; }, PEER_BLK_SCOPE},
      {"no scope", [](Remote &, cmd_trkng_blk_t *c) { c->flags &= ~SCOPE_PD; }, PEER_BLK_SCOPE},
      {"a single command of genus 2 with two targets",
       [](Remote &, cmd_trkng_blk_t *c) {
         c->genus = 2;
         c->target_count = 2;
       },
       PEER_BLK_TARGETS},
      {"a command code beyond the table", [](Remote &, cmd_trkng_blk_t *c) { c->targets[0].cmd_code = 500; },
       PEER_BLK_TARGETS},
      {"a body that is no multiple of 8", [](Remote &, cmd_trkng_blk_t *c) { c->cmd_buf->slots[1].length = 60; },
       PEER_BLK_BODY},
      {"no formatted command", [](Remote &, cmd_trkng_blk_t *c) {
         // The pointer is cleared along with the free, so the check finds no command and nothing
         // later follows a freed buffer.
         free_xcb(c->cmd_buf);
         c->cmd_buf = nullptr;
       },
       PEER_BLK_BODY},
      {"node 0", [](Remote &r, cmd_trkng_blk_t *c) { r.to_node(c, 0); }, PEER_BLK_NODE},
      {"a node beyond the table", [](Remote &r, cmd_trkng_blk_t *c) { r.to_node(c, 9); }, PEER_BLK_NODE},
      {"a node list beyond the table",
       [](Remote &, cmd_trkng_blk_t *c) {
         node_list_t *l = alloc_node_list(1);
         l->ranges[0] = {3, 9};
         c->select_data = l;
       },
       PEER_BLK_NODE_LIST},
      {"a reversed range",
       [](Remote &, cmd_trkng_blk_t *c) {
         node_list_t *l = alloc_node_list(1);
         l->ranges[0] = {4, 3};
         c->select_data = l;
       },
       PEER_BLK_NODE_LIST},
      {"an ordered group member for every node",
       [](Remote &, cmd_trkng_blk_t *c) { c->flags2 |= CTB_F2_SINGLE_NODE_GROUP; }, PEER_BLK_GROUP},
      {"a globalized management-domain command without tracking block",
       [](Remote &, cmd_trkng_blk_t *c) { c->flags = (c->flags & ~(SCOPE_PD | RT_NODES)) | SCOPE_DM | RT_PEER_DOMAINS; },
       PEER_BLK_PTB},
      {"an unregister without node map",
       [](Remote &, cmd_trkng_blk_t *c) { c->genus = CTB_GENUS_UNREG; }, PEER_BLK_MAP},
      {"a remote handle on node 65535",
       [](Remote &, cmd_trkng_blk_t *c) {
         // A proper handle on node 3 is assigned first and its entry altered afterwards, so the
         // list is otherwise well formed and the node alone is at fault.
         const vn_resource_handle_t rh = on_node(3, 1);
         cmdu_assign_rsrc_hndls(c, &rh, 1);
         static_cast<rsrc_handle_list_t *>(c->hlist[1])->entries[0].node = NO_NODE;
       },
       PEER_BLK_HANDLES},
      {"a remote handle for a command beyond the count",
       [](Remote &, cmd_trkng_blk_t *c) {
         const vn_resource_handle_t rh = on_node(3, 1);
         cmdu_assign_rsrc_hndls(c, &rh, 1);
         // The block has one command, so 0 is the only index an entry may start from.
         static_cast<rsrc_handle_list_t *>(c->hlist[1])->entries[0].first_cmd = 1;
       },
       PEER_BLK_HANDLES},
      {"release requested by the sender", [](Remote &, cmd_trkng_blk_t *c) { c->flags |= 0x200000u; },
       PEER_BLK_ROUTING},
      {"an ordered group member with handles here and on node 3",
       [](Remote &, cmd_trkng_blk_t *c) {
         // The group flag is off during the second assignment and set again afterwards. The member
         // then holds a handle for this node, 2, in one list and a handle for node 3 in the other,
         // a mix that the check must refuse.
         c->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
         const vn_resource_handle_t rhs[] = {on_node(2, 1), on_node(3, 2)};
         c->target_count = 1;
         cmdu_assign_rsrc_hndls(c, rhs, 1);
         c->flags2 &= ~CTB_F2_SINGLE_NODE_GROUP;
         cmdu_assign_rsrc_hndls(c, rhs + 1, 1);
         c->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
       },
       PEER_BLK_GROUP},
      {"a class without its node map",
       [](Remote &r, cmd_trkng_blk_t *c) {
         r.to_node(c, 3);
         // Takes the class's node map out by exchanging it with the empty saved_map. The block
         // names a single node, and it is still refused without the map.
         std::swap(class_rt(c->class_id)->nlm[0], r.saved_map);
       },
       PEER_BLK_MAP},
      {"a query of definitions with remote handles",
       [](Remote &, cmd_trkng_blk_t *c) {
         c->genus = CTB_GENUS_QDEF;
         // The list has no entries: for this genus, having a remote list at all is enough to be
         // refused.
         c->hlist[1] = alloc_rhcl(0);
       },
       PEER_BLK_HANDLES},
  };
  for (const Case &k : cases) {
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 1, kOnline, CTB_GENUS_DIRECT);
    k.spoil(*this, c);
    EXPECT_EQ(cmd_check_peer_block(c), k.rule) << k.what;
    if (k.rule == PEER_BLK_OK) {
      send({c});
      EXPECT_FALSE(peers.sent.empty()) << k.what;
    }
    // Classes are shared by the rows, so the map goes back before the next block is made. The same
    // exchange leaves saved_map empty again, and the condition then skips rows that did not take
    // the map.
    if (saved_map) std::swap(class_rt(c->class_id)->nlm[0], saved_map);
    if (c->genus == CTB_GENUS_QDEF) {
      free_rhcl(static_cast<rsrc_handle_list_t *>(c->hlist[1]));
      c->hlist[1] = nullptr;
    }
    // Some rows changed the count and genus without changing what the block really holds. Both go
    // back to the values it was made with, so later handling of the block does not look for a
    // second target.
    c->target_count = 1;
    c->genus = CTB_GENUS_DIRECT;
  }
}

}  // namespace

namespace {

// ---- the records ------------------------------------------------------------------------------------

constexpr int kSmbCreated = 20, kSmbFreed = 21;

TEST_F(Send, ASendMessageBlockWaitsForItsLastPacket) {
  const uint32_t created = daemon_cntrs[kSmbCreated], freed = daemon_cntrs[kSmbFreed];
  send_msg_blk_t *s = alloc_smb(0);
  EXPECT_EQ(daemon_cntrs[kSmbCreated], created + 1);
  // One packet delivered and one given up account for two of three, so the free is put off: the
  // block is marked and stays findable for the last packet. With delivered at 2 the sum reaches 3
  // and the next free_smb releases it.
  s->packets = 3;
  s->delivered = 1;
  s->given_up = 1;
  free_smb(s);
  EXPECT_TRUE(s->flags & SMB_F_FREE_PENDING);
  EXPECT_EQ(smb_find(s->index, s->seq), s) << "still indexed";
  EXPECT_EQ(daemon_cntrs[kSmbFreed], freed);
  // Copied first because the record is gone after the second free_smb, and the lookup still needs
  // both values.
  const uint32_t index = s->index, seq = s->seq;
  s->delivered = 2;
  free_smb(s);
  EXPECT_EQ(smb_find(index, seq), nullptr);
  EXPECT_EQ(daemon_cntrs[kSmbFreed], freed + 1);
}

TEST_F(Send, PerCommandStatusOfAClassLevelGroup) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES | 0x8u, 64, 10, kEnumerate);
  c->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
  to_node(c, 3);
  send({c});
  send_msg_blk_t *s = peers.smb(0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->status_words, 2u) << "ten commands, eight to a word";
  // A command has two bits, the lower for complete and the upper for part answered; the last
  // argument selects which. Command 9 lies in word 9 / 8 = 1 at bit 2 * (9 % 8) = 2, so part
  // answered gives 0x2 << 2. Command 1 has the same place in word 0.
  smb_set_cmd_status(s, 9, 0);
  smb_set_cmd_status(s, 1, 1);
  EXPECT_EQ(s->status[0], 0x1u << 2);
  EXPECT_EQ(s->status[1], 0x2u << 2) << "command 9: word 1, bits 2 and 3, part answered";
  EXPECT_TRUE(smb_cmd_answered(s, 1));
  EXPECT_FALSE(smb_cmd_answered(s, 9));
  smb_set_cmd_status(s, 9, 1);
  EXPECT_EQ(s->status[1], 0x1u << 2) << "complete clears the part bit";
  // Command 99 would fall in word 12 of a block that has two, so it must be reported as unanswered
  // without reading beyond the array.
  EXPECT_FALSE(smb_cmd_answered(s, 99));
}

TEST_F(Send, AnchorsAreMadeOnFirstUseInTheirDomainsOrder) {
  // Node 3 is asked for before node 1, so the list runs in order of first use and not of node
  // number. Asking again returns the same anchor, which is what keeps a node from being listed
  // twice.
  peer_msg_anchor_t *a3 = get_pma(0, 3), *a1 = get_pma(0, 1);
  EXPECT_EQ(get_pma(0, 3), a3);
  EXPECT_EQ(pma_first(0), a3);
  EXPECT_EQ(a3->next, a1);
  EXPECT_EQ(a1->node, 1);
  EXPECT_EQ(a1->domain, 0);
  // Frees the domain's anchors and clears its pointer, so a3 and a1 must not be used after this.
  free_pma_table(0);
  EXPECT_EQ(pma_first(0), nullptr);
  EXPECT_EQ(cluster_domain_info[0].peer_msg_anchors, nullptr);
}

TEST_F(Send, PacketOfAResponseToAPeer) {
  send_msg_blk_t *s = nullptr;
  // The null pointer makes the first call create the message block and hand it back through s; the
  // second call finds it there and adds a packet. Total lengths include the 48-byte header: 48 +
  // 40 = 88 here and 48 + 16 = 64 for the second.
  xmit_cb_t *x = make_common_peer_rsp(&s, 4, 0, 40, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags, SMB_F_RESPONSES);
  EXPECT_EQ(s->node, 4);
  EXPECT_EQ(make_common_peer_rsp(&s, 4, 0, 16, 3)->total_length, 64u) << "a second packet, same block";
  EXPECT_EQ(s->packets, 2);
  EXPECT_EQ(x->total_length, 88u);
  EXPECT_EQ(x->kind, XCB_TOPEER);
  const auto *h = static_cast<const uint8_t *>(x->slots[0].buf);
  std::vector<uint8_t> hdr(h, h + 48);
  EXPECT_EQ(hdr[0], 1);
  EXPECT_EQ(hdr[1], 2);
  EXPECT_EQ(hdr[2], 1);
  EXPECT_EQ(hdr[3], 3);
  EXPECT_EQ(u32_at(hdr, 4), s->seq);
  uint64_t inc;
  std::memcpy(&inc, h + 8, 8);
  EXPECT_EQ(inc, daemon_incarnation);
  EXPECT_EQ(u32_at(hdr, 16), s->index);
  EXPECT_EQ(u16_at(hdr, 20), 1);
  EXPECT_EQ(u16_at(hdr, 22), 1);
  EXPECT_EQ(u32_at(hdr, 24), 40u);
  EXPECT_EQ(u32_at(hdr, 28), 0u);
  EXPECT_EQ(u16_at(hdr, 32), 0);
  // Accounts for both packets, so free_smb releases the block at once instead of leaving it marked
  // and waiting.
  s->delivered = 2;
  free_smb(s);
}

}  // namespace
