// Client command batches: refusal of the whole message, error replies, ordered groups and the
// regrouping of like commands into tracking blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"

using namespace cmdtest;

namespace {

// Builds a 64-byte command whose handle starts at byte 32. Two calls with the same cls and id3
// name the same resource, which is how the regrouping test makes duplicates.
std::vector<uint8_t> undefine(uint16_t cls, uint32_t id3, uint32_t cmd_id = 7) {
  CmdBuilder b(0x1b, cmd_id, 64);
  b.handle(32, cls, id3);
  return b.build();
}
// The handle fills bytes 32 to 51, so the attribute count follows at 52, with the single
// attribute's name at 56, type at 64 and value at 72. Passing an attr that the class does not
// define makes the command well formed but invalid, so it is answered with an error instead of
// refusing the message.
std::vector<uint8_t> set_by_handle(uint16_t cls, uint32_t cmd_id, const char *attr = "Size") {
  CmdBuilder b(0x8000001f, cmd_id, 96);
  b.handle(32, cls).word(52, 1).str(56, attr).word(64, VN_UINT64).word64(72, 1);
  return b.build();
}
// The name alone decides the outcome: a defined class is routed, an unknown one gets
// VQP_E_NO_CLASS and an empty one VQP_E_CLASS_NAME.
std::vector<uint8_t> enumerate(const char *cls, uint32_t cmd_id = 7) {
  CmdBuilder b(0x9, cmd_id);
  b.str(32, cls);
  return b.build();
}
// A command with nothing set but its code word, for refusals that are decided before any field of
// the body matters.
std::vector<uint8_t> raw(uint32_t cw) { return CmdBuilder(cw).build(); }

// Gives each test the standard class table, empty recordings and a fixed node_ID, and puts the
// global state back afterwards. The table, the recordings and node_ID are globals shared with the
// code under test, so a test that changes the table affects only itself.
class Batch : public ::testing::Test {
 protected:
  uint64_t saved_id = 0;
  void SetUp() override {
    install_classes(standard_classes());
    reset_recording();
    saved_id = node_ID;
    node_ID = 0x0000000500000006ull;
  }
  void TearDown() override {
    // Checked here so that every test of the fixture also fails on a recorded overrun, whatever
    // else it looks at.
    EXPECT_EQ(overruns, 0);
    clear_classes();
    node_ID = saved_id;
  }
  // Frames the commands into one message and passes a heap copy to the broker. Nothing here frees
  // that buffer after the call. Returns 0 when the message was accepted, even if single commands
  // in it were answered with errors, and -1 when the whole message was refused.
  int process(Session &s, const std::vector<std::vector<uint8_t>> &cmds, bool ordered = false) {
    return vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds, ordered)));
  }
};

// A refusal is all or nothing: the result is -1, no reply is recorded and nothing is routed. The
// last case shows this best, since its first command is valid and would be routed if it came
// alone.
TEST_F(Batch, MessagesThatAreRefusedWhole) {
  struct Case {
    const char *what;
    uint32_t version;
    std::vector<std::vector<uint8_t>> cmds;
    bool ordered;
  } cases[] = {
      {"version 23", 23, {enumerate("IW.FileSystem")}, false},
      {"version 15", 15, {enumerate("IW.FileSystem")}, false},
      {"code 0", 22, {raw(0x0)}, false},
      {"code 69", 22, {raw(0x45)}, false},
      {"flag bits differ", 22, {raw(0x00000003)}, false},
      {"reply-only code", 22, {raw(0x20000006)}, false},
      {"session command", 22, {raw(0x1)}, false},
      {"code 56 in version 19", 19, {raw(0x44000038)}, false},
      {"code 5 in version 20", 20, {raw(0x44000005)}, false},
      {"query event in an ordered group", 22, {set_by_handle(C_FS, 1), raw(0x02000032)}, true},
      {"refused after a valid one", 22, {enumerate("IW.FileSystem"), raw(0x45)}, false},
  };
  // Each case needs its own session because the protocol version is given at construction. The
  // recordings are cleared too, so the empty checks speak for this case only.
  for (const auto &c : cases) {
    Session s(c.version);
    reset_recording();
    EXPECT_EQ(process(s, c.cmds, c.ordered), -1) << c.what;
    EXPECT_TRUE(replies.empty()) << c.what;
    EXPECT_EQ(completed, 0) << c.what;
    EXPECT_TRUE(drain_routing_queue(&s.lc).empty()) << c.what;
  }
}

// Three copies of one good message are each broken in a single framing field, so each refusal can
// only come from that field.
TEST_F(Batch, FramingThatDoesNotFitIsRefused) {
  Session s;
  auto m = make_message({enumerate("IW.FileSystem")});
  auto bad_count = m;
  uint32_t n = 1000;
  // The command count is at byte 24 of the message; 1000 is far more than the one command present.
  std::memcpy(bad_count.data() + 24, &n, 4);
  auto bad_len = m;
  uint32_t off;
  // The first command's offset is at byte 28, and a command begins with its own length, so this
  // overwrites that length with one that runs past the end of the message.
  std::memcpy(&off, m.data() + 28, 4);
  uint32_t len = 100000;
  std::memcpy(bad_len.data() + off, &len, 4);
  auto bad_off = m;
  // Offset 1 points back into the message's own header instead of at a command.
  uint32_t o = 1;
  std::memcpy(bad_off.data() + 28, &o, 4);
  for (auto *msg : {&bad_count, &bad_len, &bad_off}) {
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(*msg)), -1);
    EXPECT_TRUE(replies.empty());
  }
}

TEST_F(Batch, InvalidCommandsAreAnsweredAndValidOnesRouted) {
  Session s;
  // One batch mixes both outcomes: commands 1 and 3 are answered at once and command 2 goes on to
  // routing. The call still returns 0.
  ASSERT_EQ(process(s, {enumerate("IW.Nope", 1), enumerate("IW.FileSystem", 2),
                        enumerate("", 3)}),
            0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error, VQP_E_NO_CLASS);
  EXPECT_EQ(replies[0].text, "[51] IW.Nope");
  EXPECT_EQ(replies[0].cmd_id, 1u);
  EXPECT_EQ(replies[0].slots, 2u);  // replies in this message: the invalid commands
  EXPECT_EQ(replies[0].rsp_size, 0x68u);
  EXPECT_EQ(replies[0].flag_word, 1u);
  EXPECT_EQ(replies[1].error, VQP_E_CLASS_NAME);
  // Two replies but one completion, as both travel in the same reply message.
  EXPECT_EQ(completed, 1);
  auto routed = drain_routing_queue(&s.lc);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].ids, std::vector<uint32_t>{2});
  EXPECT_EQ(routed[0].codes, std::vector<uint16_t>{9});
  EXPECT_EQ(routed[0].class_id, C_FS);
  // The mask limits the check to these four bits, so other flags on the block do not matter.
  EXPECT_EQ(routed[0].flags & (CTB_F_CLIENT | RT_NODES | CTB_F_ROUTING_QUEUED | LCCB_F_SCOPE_LOCAL),
            CTB_F_CLIENT | RT_NODES | CTB_F_ROUTING_QUEUED | LCCB_F_SCOPE_LOCAL);
  // A peer's replies name the command's place in the batch (in their trailer).
  Session peer;
  // A negative socket is what makes the session a peer's. The valid command in the middle keeps
  // its place, so the replies carry indexes 0 and 2, not 0 and 1.
  peer.lc.socket = -1;
  reset_recording();
  ASSERT_EQ(process(peer, {enumerate("IW.Nope", 1), enumerate("IW.FileSystem", 2), enumerate("", 3)}), 0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].batch_index, 0u);
  EXPECT_EQ(replies[1].batch_index, 2u);
  EXPECT_EQ(replies[1].rsp_size, replies[0].rsp_size);
}

// Refusals whose descriptors the batch's validation lays out in the batch's own blocks (a
// class not defined: long names each once, a short one now and then, then one name many times
// in a row) among ones copied there (no class name), more than one block holds: every reply
// carries its own name, and nothing but zeros behind its descriptor, on a client's and on a
// peer's session.
TEST_F(Batch, ManyRefusalsEachKeepTheirOwnDescriptor) {
  std::vector<std::vector<uint8_t>> cmds;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 160; ++i) {
    // The order of these tests matters. For i = 3 both 3 % 7 == 3 and 3 % 3 == 0 hold, and the
    // empty name wins; i = 6 gives the short name; i = 1 gives a 158-character name ending in "1"
    // that occurs once. From 120 on, the same name comes 40 times in a row.
    if (i >= 120) names.push_back("IW.Again");
    else if (i % 7 == 3) names.push_back("");
    else if (i % 3 == 0) names.push_back("IW.Nope");
    else names.push_back("IW.Nope" + std::string(150, 'x') + std::to_string(i));
    cmds.push_back(enumerate(names.back().c_str(), i + 1));
  }
  for (int socket : {3, -1}) {
    Session s;
    s.lc.socket = socket;
    reset_recording();
    ASSERT_EQ(process(s, cmds), 0) << socket;
    // Between the descriptor's body (as made on its own) and the record's end or its trailer.
    for (const xmit_cb_t *x = s.lc.replies.head; x; x = x->next)
      for (uint32_t k = 2; k < x->slots_used; ++k) {
        const auto *rec = static_cast<const uint8_t *>(x->slots[k].buf);
        uint32_t i;
        std::memcpy(&i, rec + 8, 4);
        --i;  // the command's identifier: its place + 1
        ASSERT_LT(i, names.size());
        // Builds the same descriptor separately, only to learn how long its body should be:
        // message 73 for an empty name, 51 with the name inserted otherwise.
        cmd_err_desc_t *ced = names[i].empty() ? vqp_make_ced(s.lc.locale, 73, "")
                                               : vqp_make_ced_str(s.lc.locale, 51, names[i].data(), names[i].size());
        // The record's fixed part is 0x68 (104) bytes and the body follows it. What remains up to
        // the end of the record, or up to the trailer for a peer, is padding.
        const uint32_t from = 0x68 + ced->body_len, to = x->slots[k].length - (socket < 0 ? RSP_TRAILER_LEN : 0);
        std::free(ced);
        ASSERT_LE(from, to) << i;
        // The zero count equals the length of the range only if every padding byte is zero. An
        // empty range passes as 0 == 0.
        EXPECT_EQ(std::count(rec + from, rec + to, 0), to - from) << socket << " " << i;
      }
    // Must stop the test on a mismatch, since the loop below indexes replies by command number.
    ASSERT_EQ(replies.size(), cmds.size()) << socket;
    for (uint32_t i = 0; i < cmds.size(); ++i) {
      EXPECT_EQ(replies[i].cmd_id, i + 1) << socket;
      if (names[i].empty())
        EXPECT_EQ(replies[i].error, VQP_E_CLASS_NAME) << socket << " " << i;
      else
        EXPECT_EQ(replies[i].text, "[51] " + names[i]) << socket << " " << i;
    }
  }
}

// A batch that names classes again and again gets each name's own answer, and the next batch
// sees the class table as it is then.
TEST_F(Batch, ClassNamesRepeatedInABatchAndClassesGoneBeforeTheNext) {
  Session s;
  // Repeats a bad and a good name alternately, then adds one that merely extends a defined name:
  // IW.FileSystemX must not match IW.FileSystem by prefix.
  ASSERT_EQ(process(s, {enumerate("IW.Nope", 1), enumerate("IW.FileSystem", 2), enumerate("IW.Nope", 3),
                        enumerate("IW.FileSystem", 4), enumerate("IW.FileSystemX", 5)}),
            0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].cmd_id, 1u);
  EXPECT_EQ(replies[1].cmd_id, 3u);
  EXPECT_EQ(replies[2].cmd_id, 5u);
  EXPECT_EQ(replies[2].text, "[51] IW.FileSystemX");
  auto routed = drain_routing_queue(&s.lc);
  // The two enumerations of the same class stay in separate blocks.
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].class_id, C_FS);
  EXPECT_EQ(routed[1].class_id, C_FS);
  // Empties the table while the session lives on. The same name that was routed above must now
  // fail, so no lookup result may outlive its batch. TearDown's own call then finds nothing left
  // to clear.
  clear_classes();
  reset_recording();
  ASSERT_EQ(process(s, {enumerate("IW.FileSystem", 6)}), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, VQP_E_NO_CLASS);
  EXPECT_EQ(replies[0].text, "[51] IW.FileSystem");
  EXPECT_TRUE(drain_routing_queue(&s.lc).empty());
}

// A client's error replies lie one behind the other in a block of their reply message that
// the first record of the block owns; a new message (another source) starts a block of its
// own. A peer session's records, handed on one by one, and those of a message freed as it
// completes (close after) each own their buffer.
TEST_F(Batch, ErrorRepliesShareABlockOfTheirMessageOnlyOnAClientSocket) {
  rsrc_mgr_ctrl rm{};
  rm.rm.rm_ID = 7;
  // The class points at a local variable from here on, so the pointer is reset before the test
  // returns.
  rsrc_class_ctrl_ptrs[C_FS]->owner = &rm;  // the bad set's replies come from manager 7
  // Commands 1 and 2 share a source, command 3 is answered in the name of manager 7, and 4 and 5
  // return to the first source. Each change of source starts a new message, which gives 2, 1 and 2
  // records.
  const std::vector<std::vector<uint8_t>> cmds = {enumerate("IW.Nope", 1), enumerate("IW.Nope", 2),
                                                  set_by_handle(C_FS, 3, "Nope"), enumerate("IW.Nope", 4),
                                                  enumerate("IW.Nope", 5)};
  struct Case {
    const char *what;
    int socket;
    uint32_t flags;
    std::vector<uint32_t> messages;  // records per reply message
    bool carved;
  } cases[] = {{"client", 3, 0, {2, 1, 2}, true},
               {"peer", -1, 0, {2, 1, 2}, false},
               {"close after", 3, LCCB_F_CLOSE_AFTER, {}, false}};
  std::vector<std::vector<uint8_t>> client_bytes;
  for (const Case &c : cases) {
    Session s;
    s.lc.socket = c.socket;
    s.lc.flags |= c.flags;
    reset_recording();
    ASSERT_EQ(process(s, cmds), 0) << c.what;
    std::vector<uint32_t> messages;
    std::vector<std::vector<uint8_t>> bytes;
    // With close after, the messages are already gone when the call returns, so the list is empty
    // and this loop checks no record.
    for (const xmit_cb_t *x = s.lc.replies.head; x; x = x->next) {
      messages.push_back(x->slots_used - 2);
      const auto *block = static_cast<const uint8_t *>(x->slots[2].buf);
      uint32_t at = 0;
      for (uint32_t i = 2; i < x->slots_used; ++i) {
        const xcb_slot_t &sl = x->slots[i];
        bytes.emplace_back(static_cast<const uint8_t *>(sl.buf), static_cast<const uint8_t *>(sl.buf) + sl.length);
        if (c.carved) {
          EXPECT_EQ(sl.buf, block + at) << c.what << " record " << i;
          // The first record's capacity spans the whole block, which is the message's total less
          // slot 1. The later ones have capacity 0 because they only point into that block, and
          // freeing them separately would free its inside.
          EXPECT_EQ(sl.capacity, i == 2 ? x->total_length - x->slots[1].length : 0u) << c.what;
          at += sl.length;
        } else {
          EXPECT_EQ(sl.capacity, sl.length) << c.what << " record " << i;
        }
      }
    }
    EXPECT_EQ(messages, c.messages) << c.what;
    // The client case must come before the peer case in the table, because its bytes are the
    // reference the peer's are compared with.
    if (c.socket >= 0 && !c.flags) client_bytes = bytes;
    if (c.socket < 0) {
      ASSERT_EQ(bytes.size(), client_bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) {  // the same records, with a peer's trailer
        ASSERT_EQ(bytes[i].size(), client_bytes[i].size() + RSP_TRAILER_LEN) << i;
        // Compares bytes 16 to 51, and the next check byte 56 to the end of the client's record.
        // Bytes 0 to 15 and 52 to 55 are left out of the comparison.
        EXPECT_EQ(std::memcmp(bytes[i].data() + 16, client_bytes[i].data() + 16, 36), 0) << i;
        EXPECT_EQ(std::memcmp(bytes[i].data() + 56, client_bytes[i].data() + 56, client_bytes[i].size() - 56), 0)
            << i;
      }
    }
  }
  rsrc_class_ctrl_ptrs[C_FS]->owner = nullptr;
}

// One bad member sinks the group: the first command is valid by itself, yet it is answered with
// VQP_E_GROUP_OTHER and not routed. Only the second reply names the real error.
TEST_F(Batch, OrderedGroupWithAnInvalidSecondCommand) {
  Session s;
  ASSERT_EQ(process(s, {set_by_handle(C_FS, 1), set_by_handle(C_FS, 2, "Nope")}, true), 0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error, VQP_E_GROUP_OTHER);
  EXPECT_EQ(replies[0].text, "[50]");
  EXPECT_EQ(replies[0].slots, 2u);
  EXPECT_EQ(replies[1].error, VQP_E_ATTR_UNKNOWN);
  EXPECT_EQ(replies[1].flag_word, 1u);
  EXPECT_TRUE(drain_routing_queue(&s.lc).empty());
}

TEST_F(Batch, OrderedGroupWithAnInvalidFirstCommand) {
  Session s;
  // The later commands are not validated: a malformed one still gets 0x30036.
  auto broken = set_by_handle(C_FS, 3);
  uint32_t n = 0x7fffffff;
  // Overwrites the attribute count with a value that cannot fit the command.
  std::memcpy(broken.data() + 52, &n, 4);
  // The first command fails on its handle's class 99, so the two behind it get VQP_E_GROUP_PREV.
  // The code differs from the one a valid command gets when a later member fails.
  ASSERT_EQ(process(s, {set_by_handle(99, 1), set_by_handle(C_FS, 2), broken}, true), 0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].error, VQP_E_HANDLE);
  EXPECT_EQ(replies[1].error, VQP_E_GROUP_PREV);
  EXPECT_EQ(replies[1].text, "[103]");
  EXPECT_EQ(replies[2].error, VQP_E_GROUP_PREV);
  EXPECT_TRUE(drain_routing_queue(&s.lc).empty());
}

TEST_F(Batch, ValidOrderedGroupTravelsAsOneBlock) {
  Session s;
  // The second command names another class's handle: the group keeps the first one's class.
  ASSERT_EQ(process(s, {set_by_handle(C_FS, 1), set_by_handle(C_PLAIN, 2)}, true), 0);
  EXPECT_TRUE(replies.empty());
  auto routed = drain_routing_queue(&s.lc);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].targets, 2u);
  EXPECT_EQ(routed[0].class_id, C_FS);
  EXPECT_EQ(routed[0].ids, (std::vector<uint32_t>{1, 2}));
}

TEST_F(Batch, LikeCommandsForOneNodeShareABlockAndDuplicatesGetTheirOwn) {
  Session s;
  // Handles 5, 6 and 5 regroup into one block of two and one block of one, since a block may hold
  // a handle only once.
  ASSERT_EQ(process(s, {undefine(C_FS, 5, 1), undefine(C_FS, 6, 2), undefine(C_FS, 5, 3)}), 0);
  EXPECT_TRUE(replies.empty());
  auto routed = drain_routing_queue(&s.lc);
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].targets, 2u);
  EXPECT_EQ(routed[0].flags2 & (CTB_F2_SINGLE_NODE_GROUP | CTB_F2_EXTRA_SLOT),
            CTB_F2_SINGLE_NODE_GROUP | CTB_F2_EXTRA_SLOT);
  EXPECT_EQ(routed[1].targets, 1u);
  // Which of commands 1 and 3 ends up alone is left open, so the identifiers of both blocks are
  // merged and sorted before they are compared.
  std::vector<uint32_t> all = routed[0].ids;
  all.push_back(routed[1].ids[0]);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint32_t>{1, 2, 3}));
  // Commands 1 and 3 name the same handle: they never share a block.
  auto shared = routed[0].ids;
  bool both = std::count(shared.begin(), shared.end(), 1u) && std::count(shared.begin(), shared.end(), 3u);
  EXPECT_FALSE(both);
}

TEST_F(Batch, RegistrationsGoOnTheRegistrationList) {
  Session s;
  CmdBuilder b(0x40000004, 9, 96);
  b.handle(32, C_FS).str(56, "Used > 1").word(60, CMD_NO_OFFSET);
  ASSERT_EQ(process(s, {b.build(), enumerate("IW.FileSystem", 10)}), 0);
  // The lists are circular: an empty one has a head whose next is the head itself, so inequality
  // means that something was queued.
  EXPECT_NE(s.lc.reg_list.next, &s.lc.reg_list);
  EXPECT_NE(s.lc.cmd_list.next, &s.lc.cmd_list);
  EXPECT_EQ(drain_routing_queue(&s.lc).size(), 2u);
}

TEST_F(Batch, DetachingAClosedSessionsCommands) {
  Session s;
  ASSERT_EQ(process(s, {enumerate("IW.FileSystem", 1), enumerate("IW.FileSystem", 2)}), 0);
  std::vector<cmd_trkng_blk_t *> blocks;
  // Collects the blocks by walking the queue without removing anything, because the session's list
  // will no longer lead to them after the detach.
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next)
    blocks.push_back(static_cast<cmd_trkng_blk_t *>(e->item));
  ASSERT_EQ(blocks.size(), 2u);
  vqp_ignore_rsps(&s.lc);
  EXPECT_EQ(s.lc.cmd_list.next, &s.lc.cmd_list);
  for (auto *c : blocks) EXPECT_EQ(c->session, nullptr);
  // The blocks must leave the routing queue before they are freed, or the queue would keep
  // pointers to freed memory. With no session attached any more, the test frees them itself.
  drain_routing_queue(&s.lc);
  for (auto *c : blocks) free_block(c);
}

// Reads through memcpy, so the offset need not be aligned. There is no bounds check: off + 4 must
// lie within the buffer.
uint32_t word_at(const std::vector<uint8_t> &b, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(Batch, ErrorRepliesCarryTheirFamilysFields) {
  Session s;
  // The five commands come from different families, each refused for its own reason, and each
  // gives its reply fields the others lack. The word 0x4242 at byte 16 must come back at the same
  // place.
  CmdBuilder reg(0x40000004, 1, 96);
  reg.handle(32, 99).word(16, 0x4242);
  CmdBuilder sd(0x14, 2);
  sd.str(36, "IW.FileSystem").word(40, 8);
  CmdBuilder off(0x80000036, 3);
  off.handle(32, C_NOATTR, 0x77);
  ASSERT_EQ(process(s, {reg.build(), sd.build(), off.build(), enumerate("IW.Nope", 4),
                        set_by_handle(99, 5)}),
            0);
  ASSERT_EQ(replies.size(), 5u);
  for (const auto &r : replies) {
    ASSERT_EQ(r.bytes.size(), r.rsp_size);
    // Nothing of the buffer's old content survives in the body.
    for (uint32_t o = 56; o < r.rsp_size; ++o) ASSERT_NE(r.bytes[o], 0xAB) << r.code_word << " " << o;
  }
  EXPECT_EQ(word_at(replies[0].bytes, 16), 0x4242u);
  EXPECT_EQ(word_at(replies[1].bytes, 64), 8u);  // the structured-data use
  EXPECT_EQ(word_at(replies[1].bytes, 60), 0xffffffffu);
  EXPECT_EQ(word_at(replies[2].bytes, 56), C_NOATTR);  // the command's own handle
  // The handle starts at 56 with a 4-byte header, so id[3] is at 56 + 4 + 3 * 4 = 72.
  EXPECT_EQ(word_at(replies[2].bytes, 72), 0x77u);
  // An enumeration names no resource, so the 20 handle bytes from 56 to 75 hold the invalid handle
  // and the next field starts at 76.
  EXPECT_EQ(std::memcmp(replies[3].bytes.data() + 56, &invalid_resource_handle, 20), 0);
  EXPECT_EQ(word_at(replies[3].bytes, 76), 0xffffffffu);
  EXPECT_EQ(word_at(replies[4].bytes, 108), 0xffffffffu);
}

TEST(CompareCommands, SortOrder) {
  // Fills just the fields the comparison reads. They are listed in order of weight: grouping, code
  // word, class, node, presence of a handle, then the handle itself.
  auto rec = [](uint8_t g, uint32_t cw, uint16_t cls, uint64_t node, int h, uint32_t id3) {
    cmd_work_rec_t r{};
    r.grouping = g;
    r.code_word = cw;
    r.class_id = cls;
    r.target_node = node;
    r.has_handle = static_cast<uint8_t>(h);
    r.handle.header = cls;
    r.handle.id[3] = id3;
    return r;
  };
  struct Case {
    cmd_work_rec_t a, b;
    int sign;
  } cases[] = {
      {rec(0, 9, 1, 0, 0, 0), rec(1, 9, 1, 0, 0, 0), -1},
      {rec(2, 9, 1, 0, 0, 0), rec(2, 8, 9, 0, 0, 0), 0},  // only group 1 compares further
      {rec(1, 8, 1, 0, 0, 0), rec(1, 9, 1, 0, 0, 0), -1},
      {rec(1, 9, 2, 0, 0, 0), rec(1, 9, 1, 0, 0, 0), 1},
      {rec(1, 9, 1, 5, 0, 0), rec(1, 9, 1, 6, 0, 0), -1},
      {rec(1, 9, 1, 5, 0, 0), rec(1, 9, 1, 5, 1, 0), -1},
      {rec(1, 9, 1, 5, 1, 2), rec(1, 9, 1, 5, 1, 1), 1},
      {rec(1, 9, 1, 5, 1, 1), rec(1, 9, 1, 5, 1, 1), 0},
  };
  for (auto &c : cases) {
    cmd_work_rec_t *pa = &c.a, *pb = &c.b;
    // The comparator takes pointers to record pointers, as qsort passes them for an array of
    // pointers.
    int r = vqp_compare_client_commands(&pa, &pb);
    // Reduces the result to -1, 0 or 1, as only its sign is part of the contract.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

}  // namespace
