// Redirection: hop counts, redirect answers of peers (and the answers refused), scheduled
// redirects after node failures, run early when a node returns, and the answer when the hop
// count runs out -- played through the peer layer's double.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvqd_cmdproc.h"
#include "kvqd_mnpd.h"
#include "remote_kit.h"

using namespace remote_kit;
using cmdtest::replies;

namespace {

constexpr uint16_t kQueryBySelect = 10;  // a command by select string: its handles are fetched

// The node number is held in the select_data pointer value itself, not behind it. The result means
// something only for a command with one target node; when the field holds a node_list_t pointer,
// as in the subdivided test below, this would return the low 16 bits of an address.
uint16_t single(const cmd_trkng_blk_t *c) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data));
}

// ---- peer domain ----------------------------------------------------------------------------------

class RedirectPD : public Remote {
 protected:
  void SetUp() override {
    Remote::SetUp();
    peers.peer_domain(6, 2);  // this is node 2
  }
  // A globalized class-level command sent to node 3 with the given hop count.
  cmd_trkng_blk_t *class_cmd(uint16_t hops) {
    // The 0x8 flag is what sets this block's flag word apart from the one in rsrc_cmd. The hop
    // count of such a command is kept on the block, so it is set there before send.
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_PEER_DOMAINS | 0x8u, 64, 1, kEnumerate);
    to_node(c, 3);
    c->hops = hops;
    send({c});
    peers.send();
    return c;
  }
  // A globalized resource-level command whose one handle went to node 3 with the given hops.
  cmd_trkng_blk_t *rsrc_cmd(uint16_t hops, uint32_t targets = 1) {
    // One handle makes one entry, so the tests can address the resource as entry 0 of message 0.
    cmd_trkng_blk_t *c = block(SCOPE_PD | RT_PEER_DOMAINS, 64, targets);
    const vn_resource_handle_t rh = on_node(3, 1);
    cmdu_assign_rsrc_hndls(c, &rh, 1);
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    // Globalized handles are placed by the router's view of where they live: move it to node 3.
    if (l && l->used) {
      // The entry is copied by value before its list is freed, so its record pointer (rhcb)
      // survives the move to the new list.
      rhcl_entry_t e = l->entries[0];
      l->used = 0;
      auto *r = alloc_rhcl(1);
      r->owner = c;
      e.node = 3;
      r->entries[r->used++] = e;
      // Index 1 is the list of handles on other nodes and index 0 the list of local ones. The
      // freed local list must also be cleared from the block, or the block would keep a dangling
      // pointer.
      c->hlist[1] = r;
      free_rhcl(l);
      c->hlist[0] = nullptr;
    }
    // A resource's hop count sits on its list entry, not on the block. This line needs the handle
    // to be in hlist[1] by now, whether the assignment or the move above put it there.
    static_cast<rsrc_handle_list_t *>(c->hlist[1])->entries[0].hops = hops;
    // The counts are set by hand to one answer per target for the single handle: with targets = 2
    // the block awaits 2 and each target 1. The block's total must equal the sum over its targets.
    c->outstanding = targets;
    for (uint32_t t = 0; t < targets; ++t) c->targets[t].outstanding = 1;
    send({c});
    peers.send();
    return c;
  }
};

// Runs one class-level command per row through the redirect answer. A count that would drop to 0
// ends the travelling: 2 becomes 1 and still goes to node 4, while 1 becomes 0 and the command
// stays on node 2, this node.
TEST_F(RedirectPD, HopRulesOfAClassLevelCommand) {
  struct Case {
    uint16_t hops;
    uint16_t named;  // node the answer names (0: an id no table knows)
    uint16_t node;   // where the command goes now
    uint16_t left;   // its hop count then
  };
  const std::vector<Case> cases = {
      {5, 4, 4, 4},  // one hop less, to the node named
      {2, 4, 4, 1},
      {1, 4, 2, 0},  // hop 1 comes back here with 0
      {0, 4, 2, 0},
      {5, 0, 2, 0},  // an unknown node comes back here too
  };
  for (const Case &k : cases) {
    // Messages are addressed by their position in sent, so clearing it makes the new command's
    // message number 0 again.
    peers.sent.clear();
    cmd_trkng_blk_t *c = class_cmd(k.hops);
    ASSERT_EQ(peers.sent.size(), 1u);
    ASSERT_EQ(c->outstanding, 1u);
    // A row with named = 0 answers with a raw node id that matches no node, which is still
    // accepted (REDIR_OK) but brings the command home instead of forwarding it.
    const int rc = k.named ? peers.redirect(0, k.named) : peers.redirect_id(0, 0xDEAD0000BEEFull);
    EXPECT_EQ(rc, REDIR_OK);
    EXPECT_EQ(single(c), k.node) << k.hops;
    EXPECT_EQ(c->hops, k.left) << k.hops;
    EXPECT_EQ(c->outstanding, 0u) << "the answer from node 3 is no longer awaited";
    EXPECT_EQ(peers.smb(0), nullptr) << "the message is freed";
    std::vector<cmd_trkng_blk_t *> routed = take_routed();
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0], c);
    // A command that came back to node 2 is not sent to a peer, so just the first two rows go on
    // to a second message. There the block is passed to send again as it stands.
    if (k.node != 2) {
      send({c});
      ASSERT_EQ(peers.sent.size(), 2u);
      EXPECT_EQ(peers.sent[1].node, k.node) << "re-sent without being formatted again";
      EXPECT_EQ(c->outstanding, 1u);
    }
  }
}

// The resource follows the same hop arithmetic as a class-level command, but the result shows in
// the handle lists: 5 hops give an entry for node 4 with 4 left in list 1, while 1 or 0 hops give
// a local entry with 0 left in list 0.
TEST_F(RedirectPD, HopRulesOfAResource) {
  struct Case {
    uint16_t hops;
    int list;       // the handle list the resource is appended to
    uint16_t node;
    uint16_t left;
  };
  const std::vector<Case> cases = {{5, 1, 4, 4}, {1, 0, 2, 0}, {0, 0, 2, 0}};
  for (const Case &k : cases) {
    peers.sent.clear();
    // Two targets share the one handle, so the block awaits 2 answers. The redirect moves the
    // resource without answering anybody, which is why the count must still be 2 afterwards.
    cmd_trkng_blk_t *c = rsrc_cmd(k.hops, 2);
    ASSERT_EQ(peers.sent.size(), 1u);
    EXPECT_EQ(peers.redirect(0, 4, 0), REDIR_OK);
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[k.list]);
    ASSERT_NE(l, nullptr) << k.hops;
    // The redirected resource is appended, so it is the last used entry of its list.
    const rhcl_entry_t &e = l->entries[l->used - 1];
    EXPECT_EQ(e.node, k.node) << k.hops;
    EXPECT_EQ(e.hops, k.left) << k.hops;
    EXPECT_EQ(static_cast<rsrc_handle_cb_t *>(e.rhcb)->rh.id[2], 1u);
    EXPECT_EQ(c->outstanding, 2u) << "the resource's answers are still to come";
    EXPECT_EQ(peers.smb(0), nullptr) << "nothing more awaited from node 3";
    // Takes the re-routed block off the queue so the next row starts with nothing routed.
    take_routed();
  }
}

// Each row plays one bad answer against a fresh command and expects a refusal that leaves message,
// block and counters as they were. The good answer played afterwards proves it, since it could not
// succeed had the refusal consumed anything.
TEST_F(RedirectPD, AnswersThatDoNotFitTheLiveBlocksAreRefused) {
  struct Case {
    const char *what;
    std::function<int(RedirectPD &)> play;
    int why;
  };
  const std::vector<Case> cases = {
      {"entry index outside the handle list", [](RedirectPD &t) { return t.peers.redirect(0, 4, 1); },
       REDIR_BAD_ENTRY},
      {"entry index far outside", [](RedirectPD &t) { return t.peers.redirect(0, 4, 0xFFFFFFFFu); },
       REDIR_BAD_ENTRY},
      {"no record for the entry",
       [](RedirectPD &t) {
         // The record pointer is blanked for this one call and then put back, because the same
         // message must still accept the real answer after the refusal.
         auto *s = t.peers.smb(0);
         void *keep = s->hlist->entries[0].rhcb;
         s->hlist->entries[0].rhcb = nullptr;
         const int rc = t.peers.redirect(0, 4, 0);
         s->hlist->entries[0].rhcb = keep;
         return rc;
       },
       REDIR_NO_RECORD},
      {"no send-message block", [](RedirectPD &) {
         const auto a = peerdbl::PeerDouble::redirect_answer(1);
         return cmdu_redirect_response(nullptr, a.data(), static_cast<uint32_t>(a.size()), 0, 0);
       },
       REDIR_NO_BLOCK},
      {"an answer without its trailer",
       [](RedirectPD &t) {
         // The 4 bytes at offset 52 say where the trailer starts. A length of 60 still covers that
         // field but cuts off the trailer it points to, so the offset must be checked against the
         // length passed in.
         auto a = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4));
         return cmdu_redirect_response(t.peers.smb(0), a.data(), 60, 0, 0);
       },
       REDIR_BAD_ANSWER},
      {"a trailer offset past the end",
       [](RedirectPD &t) {
         auto a = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4));
         // An offset this close to the top of 32 bits also catches a bounds check that wraps:
         // 0xFFFFFFF0 + 24 is 8 in 32-bit arithmetic, which would look like a position inside the
         // answer.
         const uint32_t off = 0xFFFFFFF0u;
         std::memcpy(a.data() + 52, &off, 4);
         return cmdu_redirect_response(t.peers.smb(0), a.data(), static_cast<uint32_t>(a.size()), 0, 0);
       },
       REDIR_BAD_ANSWER},
      {"an answer that is no redirect",
       [](RedirectPD &t) {
         // The redirect mark is bit 0x2, the bit the query test below looks for in a trailer. With
         // 0x1 the answer is well formed but does not carry it.
         auto a = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4), 0x1);
         return cmdu_redirect_response(t.peers.smb(0), a.data(), static_cast<uint32_t>(a.size()), 0, 0);
       },
       REDIR_BAD_ANSWER},
      {"a batch redirect for a command that is no batch",
       [](RedirectPD &t) {
         // The genus is changed on the live block and restored before returning, since the
         // follow-up answer in the loop uses the same block.
         t.peers.smb(0)->ctb->genus = CTB_GENUS_CLIENT;
         const int rc = t.peers.batch_redirect(0, 4);
         t.peers.smb(0)->ctb->genus = CTB_GENUS_DIRECT;
         return rc;
       },
       REDIR_NOT_BATCH},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmd_trkng_blk_t *c = rsrc_cmd(5);
    // The refusal counter runs on across rows and tests, so the check compares with its value just
    // before the call.
    const uint32_t before = redir_refusals;
    EXPECT_EQ(k.play(*this), k.why) << k.what;
    EXPECT_EQ(redir_refusals, before + 1) << k.what;
    EXPECT_NE(peers.smb(0), nullptr) << k.what << ": the message stays";
    EXPECT_EQ(c->outstanding, 1u) << k.what;
    // Sending moved the handle list from the block to the message, where smb(0)->hlist holds it.
    // Both lists of the block are therefore empty, and a refused redirect must not put an entry
    // back.
    EXPECT_EQ(c->hlist[0], nullptr) << k.what;
    EXPECT_EQ(c->hlist[1], nullptr) << k.what;
    EXPECT_TRUE(take_routed().empty()) << k.what;
    // The real answer still counts.
    EXPECT_EQ(peers.redirect(0, 4, 0), REDIR_OK) << k.what;
    // The first good answer used up the last entry awaited from node 3 and freed the message, so
    // repeating it finds no message block.
    EXPECT_EQ(peers.redirect(0, 4, 0), REDIR_NO_BLOCK) << k.what << ": the message went with its answer";
    take_routed();
  }
  // A class-level message answered twice: the second answer finds it gone.
  peers.sent.clear();
  cmd_trkng_blk_t *c = class_cmd(5);
  const std::vector<uint8_t> a = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4));
  // This pointer is good for the first answer only, because accepting it frees the message. The
  // second answer goes through the double, which looks the message up by position again.
  send_msg_blk_t *s = peers.smb(0);
  EXPECT_EQ(cmdu_redirect_response(s, a.data(), static_cast<uint32_t>(a.size()), 0, 0), REDIR_OK);
  EXPECT_EQ(peers.redirect(0, 4), REDIR_NO_BLOCK);
  // Still node 4, so the late second answer did not re-target the command a second time.
  EXPECT_EQ(single(c), 4);
}

TEST_F(RedirectPD, BatchOfAClosedSessionDropsEveryRemainingAnswer) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 3);
  const vn_resource_handle_t rhs[] = {on_node(3, 1), on_node(3, 2)};
  cmdu_assign_rsrc_hndls(c, rhs, 2);
  // Three targets times two handles make six awaited answers, all of them carried by one message
  // to node 3.
  ASSERT_EQ(c->outstanding, 6u);
  send({c});
  peers.send();
  ASSERT_EQ(peers.sent.size(), 1u);
  // With no session there is nobody to reply to. The redirect is still accepted, but all six
  // answers are dropped at once: the block is released, nothing is routed and no reply is
  // produced.
  c->session = nullptr;  // the client went meanwhile
  EXPECT_EQ(peers.batch_redirect(0, 4), REDIR_OK);
  EXPECT_FALSE(live(c));
  EXPECT_TRUE(take_routed().empty());
  EXPECT_EQ(peers.sent.size(), 1u) << "nothing sent";
  EXPECT_TRUE(replies.empty());
}

// A batch redirect moves the pending entries together and gives them one common hop count. Here
// that is max(2, 6) - 1 = 5, so the entry that had 2 hops also leaves with 5. The node is 5 as
// well, but that comes from the redirect's argument.
TEST_F(RedirectPD, BatchRedirectTakesTheLargestHopCountOfItsPendingEntries) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES, 64, 2);
  const vn_resource_handle_t rhs[] = {on_node(3, 1), on_node(3, 2)};
  cmdu_assign_rsrc_hndls(c, rhs, 2);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  l->entries[0].hops = 2;
  l->entries[1].hops = 6;
  send({c});
  peers.send();
  EXPECT_EQ(peers.batch_redirect(0, 5), REDIR_OK);
  // The list is read from the block again: the one edited above went with the message, and the
  // redirect gives the block a list of its own.
  auto *r = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->used, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r->entries[i].node, 5);
    EXPECT_EQ(r->entries[i].hops, 5);
  }
  EXPECT_EQ(peers.smb(0), nullptr);
  // Two handles times two targets: moving them to another node answers none of them.
  EXPECT_EQ(c->outstanding, 4u);
  take_routed();
}

// Three commands share one message and the second has already been answered. The redirect must
// shrink the batch to the first and third, or the second would be run and answered twice.
TEST_F(RedirectPD, AClassBatchRedirectSendsOnlyTheUnansweredCommands) {
  cmd_trkng_blk_t *b = group(3, SCOPE_PD | RT_PEER_DOMAINS | 0x8u);
  to_node(b, 3);
  b->hops = 5;
  send({b});
  peers.send();
  ASSERT_EQ(b->outstanding, 3u);
  send_msg_blk_t *s = peers.smb(0);
  ASSERT_NE(s, nullptr);
  // One status word holds the per-command answered marks of this three-command batch.
  ASSERT_EQ(s->status_words, 1u);
  // Node 3 answered the second command before it found the class served elsewhere.
  smb_set_cmd_status(s, 1, 1);
  // An answer is recorded in three places that must agree: the message's status mark, the target's
  // own count and the block's total, which goes from 3 to 2.
  b->targets[1].outstanding = 0;
  b->outstanding = 2;
  // A single command's redirect would re-send the batch with its answers counted twice.
  EXPECT_EQ(peers.redirect(0, 4), REDIR_NOT_BATCH);
  EXPECT_EQ(b->outstanding, 2u);
  EXPECT_TRUE(take_routed().empty());
  EXPECT_EQ(peers.batch_redirect(0, 4), REDIR_OK);
  EXPECT_EQ(peers.smb(0), nullptr);
  // The targets are closed up: the third command moves into slot 1, so the reply ids are now 100
  // and 102, and 101 is gone.
  EXPECT_EQ(b->target_count, 2);
  EXPECT_EQ(b->targets[0].reply_id, 100u);
  EXPECT_EQ(b->targets[1].reply_id, 102u);
  EXPECT_EQ(b->outstanding, 0u);
  EXPECT_EQ(single(b), 4);
  EXPECT_EQ(b->hops, 4);
  // The formatted message shared by the batch still described three commands, so it is dropped.
  // The send below formats a new one whose payload counts two.
  EXPECT_EQ(b->common_smb, nullptr) << "formatted again for what is left";
  ASSERT_EQ(take_routed().size(), 1u);
  send({b});
  ASSERT_EQ(peers.sent.size(), 2u);
  EXPECT_EQ(peers.sent[1].node, 4);
  EXPECT_EQ(b->outstanding, 2u);
  EXPECT_EQ(peers.sent[1].payload[8], 2) << "two commands";
}

// A failed send is not answered with an error. The message stays allocated with a redirect
// scheduled on it, and the command moves only when the delay has passed.
TEST_F(RedirectPD, AFailedMessageComesBackHereAfterTheRedirectDelay) {
  redir_delay_SR = 5;
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_PEER_DOMAINS | 0x8u, 64, 1, kEnumerate);
  to_node(c, 3);
  c->hops = 7;
  send({c});
  // Naming node 3 here makes the send to it fail.
  peers.send({3});
  double d[4];
  ASSERT_EQ(sched_queue_delays(d, 4), 1);
  EXPECT_EQ(d[0], 5.0);
  EXPECT_TRUE(peers.smb(0)->flags & SMB_F_REDIR_SCHED);
  // The counterpart in the management domain, further down, does run such a redirect early. Here
  // the message must still be there after the node returns.
  peers.node_back(3);  // a peer-domain node's return runs nothing early
  EXPECT_NE(peers.smb(0), nullptr);
  sched_process_work_queue();  // 5 seconds later
  EXPECT_EQ(peers.smb(0), nullptr);
  EXPECT_EQ(single(c), 2) << "re-targeted to this node";
  // Coming home after a failure costs no hop: the count is still 7, where a peer's redirect answer
  // would have taken one.
  EXPECT_EQ(c->hops, 7);
  EXPECT_EQ(c->outstanding, 0u);
  EXPECT_EQ(take_routed().size(), 1u);
}

// Unlike the globalized commands above, this one is meant for nodes 3 and 4 themselves, so another
// node cannot stand in. The loss of node 3 is reported at once instead of being scheduled for a
// redirect.
TEST_F(RedirectPD, ALostMessageOfASubdividedCommandAnswersItsTargets) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_NODES | 0x8u, 64, 2, kEnumerate);
  node_list_t *l = alloc_node_list(1);
  l->ranges[0] = {3, 4};
  c->select_data = l;
  send({c});
  // Two commands times two nodes. The loss of node 3 settles two of the four answers with errors,
  // and node 4 still owes the other two.
  ASSERT_EQ(c->outstanding, 4u);
  peers.send({3});
  EXPECT_EQ(peers.node_errors, 1u);
  // Completes the response being filled, so that the error replies reach the recorded list.
  vqp_complete_response(&session.lc);
  ASSERT_EQ(replies.size(), 2u) << "one for each command";
  for (const auto &r : replies) {
    EXPECT_EQ(r.error, 0x40007u);
    EXPECT_EQ(r.text, "[155] n3");
    EXPECT_FALSE(r.flag_word & RSP_F_FINAL) << "node 4 still answers";
  }
  EXPECT_EQ(c->outstanding, 2u);
  EXPECT_EQ(peers.smb(0), nullptr);
  // Message 1 is the one to node 4. Its answer settles the remaining two and lets the block go.
  peers.answer(1);
  EXPECT_FALSE(live(c));
}

// The scheduled entry outlives the command it was made for. When its time comes it must notice
// that the block is gone and route nothing.
TEST_F(RedirectPD, AScheduledRedirectWhoseBlockWentDoesNothing) {
  cmd_trkng_blk_t *c = block(SCOPE_PD | RT_PEER_DOMAINS | 0x8u, 64, 1, kEnumerate);
  to_node(c, 3);
  send({c});
  peers.send({3});
  cmdtest::free_block(c);
  peers.send();
  sched_process_work_queue();
  EXPECT_TRUE(take_routed().empty());
}

TEST_F(RedirectPD, EventRedirectsAreCheckedBeforeAnythingMoves) {
  // A registration whose resource on node 3 has a record (and, on a peer domain, an instance).
  cmd_trkng_blk_t *reg = block(SCOPE_PD | RT_PEER_DOMAINS, 64, 1, 3, CTB_GENUS_EVENT_REG);
  // The second handle is never assigned to a command, so no record exists for it. It serves the
  // row that expects REDIR_NO_RECORD.
  const vn_resource_handle_t rh = on_node(3, 1), other = on_node(3, 2);
  cmdu_assign_rsrc_hndls(reg, &rh, 1);
  rsrc_handle_cb_t *rec = rh_find(&rh);
  ASSERT_NE(rec, nullptr);
  // Only the address is used, as a non-null instance pointer for the record.
  int instance = 0;
  const auto to4 = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4));
  const auto unknown = peerdbl::PeerDouble::redirect_answer(0x7777777777ull);
  struct Case {
    const char *what;
    const std::vector<uint8_t> *answer;
    const vn_resource_handle_t *rh;
    bool has_instance;
    int32_t entry;
    int result;
  };
  // Each refused row spoils one input of the good call in the last row. An entry of -1 means that
  // no list entry is named. The good row comes last because it changes the registration's remote
  // list.
  const std::vector<Case> cases = {
      {"an unknown node", &unknown, &rh, true, -1, REDIR_NO_NODE},
      {"a resource without record", &to4, &other, true, -1, REDIR_NO_RECORD},
      {"no handle at all", &to4, nullptr, true, -1, REDIR_NO_RECORD},
      {"a record without its instance", &to4, &rh, false, -1, REDIR_NO_INSTANCE},
      {"an entry the registration does not have", &to4, &rh, true, 0, REDIR_BAD_ENTRY},
      {"the resource moved to node 4", &to4, &rh, true, -1, REDIR_OK},
  };
  for (const Case &k : cases) {
    // Set anew for each row, because the rows share one record and one of them needs it without an
    // instance.
    rec->u.inst = k.has_instance ? &instance : nullptr;
    const uint32_t refused = redir_refusals;
    EXPECT_EQ(cmdu_redirect_event(reg, k.answer->data(), static_cast<uint32_t>(k.answer->size()), k.rh, k.entry),
              k.result)
        << k.what;
    EXPECT_EQ(redir_refusals, refused + (k.result == REDIR_OK ? 0 : 1)) << k.what;
    auto *remote = static_cast<rsrc_handle_list_t *>(reg->hlist[1]);
    if (k.result != REDIR_OK) {
      EXPECT_TRUE(take_routed().empty()) << k.what;
      continue;
    }
    ASSERT_NE(remote, nullptr);
    const rhcl_entry_t &e = remote->entries[remote->used - 1];
    EXPECT_EQ(e.node, 4) << k.what;
    // An event redirect does not take over a count from the sender. It starts from 2 and takes
    // one, which leaves 1.
    EXPECT_EQ(e.hops, 1) << k.what << ": redirects named by peers start from 2";
    EXPECT_EQ(e.rhcb, rec) << k.what;
    EXPECT_EQ(take_routed().size(), 1u);
  }
  // The record can outlive this test, while instance is a local variable, so the pointer is
  // cleared before it would dangle.
  rec->u.inst = nullptr;
}

// The last argument of redirect asks for the sticky form, which is refused while the resource's
// record has no instance. The refusal keeps the message, so the same answer is accepted once the
// instance is set.
TEST_F(RedirectPD, AStickyRedirectNeedsTheResourcesInstance) {
  cmd_trkng_blk_t *c = rsrc_cmd(5);
  c->genus = CTB_GENUS_QDA;
  EXPECT_EQ(peers.redirect(0, 4, 0, 1), REDIR_NO_INSTANCE);
  EXPECT_NE(peers.smb(0), nullptr);
  int instance = 0;
  // The record is reached through the message, because sending took the handle list off the block.
  static_cast<rsrc_handle_cb_t *>(peers.smb(0)->hlist->entries[0].rhcb)->u.inst = &instance;
  EXPECT_EQ(peers.redirect(0, 4, 0, 1), REDIR_OK);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_NE(l, nullptr);
  // Clears the pointer to the local variable from the record, now found through the block's list
  // again.
  static_cast<rsrc_handle_cb_t *>(l->entries[0].rhcb)->u.inst = nullptr;
  take_routed();
}

// The redirect is found on this node while the query runs, not in a peer's answer. Scope, route
// flags and the session's socket decide the outcome: an error, a redirect answer for a peer to act
// on (socket -1), or a move to node 4 without any reply.
TEST_F(RedirectPD, AQueryFoundServedElsewhere) {
  struct Case {
    const char *what;
    uint32_t flags;
    int32_t socket;
    uint32_t error;      // of the reply, or none when re-targeted
    bool redirect_mark;
  };
  // A marker for the table, distinct from the two real outcomes in it: 0x40014, and 0 for a reply
  // without error.
  constexpr uint32_t kNoReply = 1;
  const std::vector<Case> cases = {
      {"not globalized: 2610-426", SCOPE_PD | RT_NODES, 3, 0x40014, false},
      {"a client of management-domain scope: 2610-426", SCOPE_DM | RT_PEER_DOMAINS, 3, 0x40014, false},
      {"a peer's query: a redirect answer naming the node", SCOPE_PD | RT_PEER_DOMAINS, -1, 0, true},
      {"a client in the peer domain: re-targeted", SCOPE_PD | RT_PEER_DOMAINS, 3, kNoReply, false},
  };
  for (const Case &k : cases) {
    // Each row gets its own session, since the socket differs from row to row. The block is
    // attached to it by hand below.
    cmdtest::Session s(22, LCCB_F_SCOPE_PD);
    s.lc.socket = k.socket;
    s.lc.node_name = "here";
    cmdtest::reset_recording();
    cmd_trkng_blk_t *c = block(k.flags, 64, 1, 11, CTB_GENUS_QDA);
    c->session = &s.lc;
    c->targets[0].reply_id = 5;
    const vn_resource_handle_t rh = on_node(3, 1);
    cmdu_assign_rsrc_hndls(c, &rh, 1);
    rsrc_handle_cb_t *rec = rh_find(&rh);
    ASSERT_NE(rec, nullptr);
    c->outstanding = c->targets[0].outstanding = 1;
    cmdu_redirect_query_d_cmd(c, 4, rec, 0, 1);
    if (k.error == kNoReply) {
      EXPECT_EQ(c->outstanding, 1u) << k.what << ": its answer comes from node 4";
      auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
      ASSERT_NE(l, nullptr) << k.what;
      EXPECT_EQ(l->entries[l->used - 1].node, 4) << k.what;
      // The count is raised to at least 2 before one is taken, so 2 - 1 = 1 is left and the query
      // can still travel to node 4.
      EXPECT_EQ(l->entries[l->used - 1].hops, 1) << k.what << ": at least two hops, one taken";
      EXPECT_EQ(take_routed().size(), 1u) << k.what;
      EXPECT_EQ(s.lc.reply_cur, nullptr) << k.what << ": nothing answered";
    } else {
      ASSERT_NE(s.lc.reply_cur, nullptr) << k.what;
      const xcb_slot_t &slot = s.lc.reply_cur->slots[s.lc.reply_cur->slots_used - 1];
      // The record is copied out before the response is completed, so the checks on its bytes do
      // not depend on the reply buffer still being there.
      std::vector<uint8_t> rec_bytes(static_cast<uint8_t *>(slot.buf), static_cast<uint8_t *>(slot.buf) + slot.length);
      vqp_complete_response(&s.lc);
      ASSERT_EQ(replies.size(), 1u) << k.what;
      EXPECT_EQ(replies[0].error, k.error) << k.what;
      EXPECT_TRUE(replies[0].flag_word & RSP_F_FINAL) << k.what;
      EXPECT_EQ(c->outstanding, 0u) << k.what;
      if (k.error) {
        EXPECT_EQ(replies[0].text, "[156] here") << k.what;
      }
      if (k.redirect_mark) {
        uint32_t t;
        std::memcpy(&t, rec_bytes.data() + 52, 4);
        // The trailer is read up to byte 24: the marks at offset 12 and the 8-byte node id at
        // offset 16. The length is checked first, so a bad offset ends the test instead of reading
        // past the copy.
        ASSERT_LE(t + 24, rec_bytes.size());
        uint16_t marks;
        uint64_t id;
        std::memcpy(&marks, rec_bytes.data() + t + 12, 2);
        std::memcpy(&id, rec_bytes.data() + t + 16, 8);
        EXPECT_TRUE(marks & 0x2) << k.what;
        EXPECT_EQ(id, peerdbl::PeerDouble::node_id(0, 4)) << k.what;
        EXPECT_EQ(replies[0].batch_index, 5u) << k.what;
      }
    }
    // The row's session is destroyed at the end of this pass, so the block is given the fixture's
    // session back before its pointer would dangle.
    c->session = &session.lc;
    cmdtest::reset_recording();
  }
}

// ---- management domain ----------------------------------------------------------------------------

class RedirectDM : public Remote {
 protected:
  mn_pd_blk_t *alpha = nullptr, *beta = nullptr;
  void SetUp() override {
    Remote::SetUp();
    // Domain alpha gets nodes 2 and 3 and beta just node 4. Nodes 5 and 6, used by tests below,
    // belong to neither.
    peers.management_domain(8, 1);
    const int32_t a[] = {2, 3}, b[] = {4};
    alpha = mnpd_build_domain("alpha", cmdtest::kAlphaCid, a, 2);
    beta = mnpd_build_domain("beta", cmdtest::kBetaCid, b, 1);
    ASSERT_TRUE(alpha && beta);
  }
  // A client's class-level globalized command for the domain, first sent to `node`.
  // With `fetching`, it is the enumerate of that block's handle fetch.
  cmd_trkng_blk_t *dm_cmd(const mn_pd_blk_t *pd, uint16_t node, uint16_t hops = 3,
                          const cmd_trkng_blk_t *fetching = nullptr) {
    cmd_trkng_blk_t *c = block(SCOPE_DM | RT_PEER_DOMAINS | 0x8u, 64, 1, kEnumerate);
    if (fetching) {
      c->flags |= CTB_F_ENUM_FETCH;
      // The fetching command is referred to by index and sequence number, not by pointer.
      c->origin_index = fetching->index;
      c->origin_seq = fetching->seq;
    }
    c->session->flags = LCCB_F_SCOPE_DM;
    c->class_id = cmdtest::C_GLOBAL;
    // The tracking block carries, per domain, the preferred node and the hop count. It is linked
    // both ways, from the command and back through owner.
    peer_domain_trkng_blk_t *ptb = ptb_new(1);
    ptb->count = 1;
    ptb->entries[0] = {pd->id, node, hops, 0, 0, 0, static_cast<uint16_t>(pd->member_count)};
    ptb->owner = c;
    c->ptb = ptb;
    // Unlike class_cmd, this stops before peers.send(), so the test can choose whether the message
    // goes through or its node fails.
    send({c});
    return c;
  }
};

// The command still has 3 hops, but a node outside the managed domains gives no place to send it.
// The redirect is accepted and handled as if the hops had run out, so the client gets the error as
// its final reply.
TEST_F(RedirectDM, ANodeOutsideEveryManagedPeerDomainExhaustsTheHops) {
  cmd_trkng_blk_t *c = dm_cmd(alpha, 2);
  peers.send();
  ASSERT_EQ(peers.sent.size(), 1u);
  EXPECT_EQ(peers.redirect(0, 5), REDIR_OK);  // managed node 5 is in no managed peer domain
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40014u);
  EXPECT_EQ(replies[0].text, "[156] m2") << "the node the message went to";
  EXPECT_TRUE(replies[0].flag_word & RSP_F_FINAL);
  EXPECT_EQ(peers.smb(0), nullptr);
  EXPECT_FALSE(live(c)) << "nothing more is awaited";
  EXPECT_TRUE(take_routed().empty());
}

// The enumerate of a handle fetch whose hops run out answers the fetching command, which
// then completes; the enumerate lets go.
TEST_F(RedirectDM, AFetchWhoseEnumerateRunsOutOfHopsCompletes) {
  // The fetching command is never sent here. It waits for the enumerate, which finds it through
  // the index and sequence number stored by dm_cmd.
  cmd_trkng_blk_t *f = block(SCOPE_DM | RT_PEER_DOMAINS, 64, 1, kQueryBySelect);
  f->flags |= CTB_F_HFETCH;
  cmd_trkng_blk_t *e = dm_cmd(alpha, 2, 3, f);
  peers.send();
  ASSERT_EQ(peers.sent.size(), 1u);
  EXPECT_EQ(peers.redirect(0, 5), REDIR_OK);
  // The error of the enumerate comes first and is not final. The fetching command then closes with
  // a final reply of its own.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error, 0x40014u);
  EXPECT_EQ(replies[0].text, "[156] m2");
  EXPECT_FALSE(replies[0].flag_word & RSP_F_FINAL);
  EXPECT_EQ(replies[1].error, 0x40009u) << "no node answered the fetch";
  EXPECT_TRUE(replies[1].flag_word & RSP_F_FINAL);
  EXPECT_FALSE(live(f)) << "the fetching command completed";
  EXPECT_FALSE(live(e)) << "the enumerate let go";
  EXPECT_EQ(peers.smb(0), nullptr);
}

TEST_F(RedirectDM, AMemberNodeBecomesTheDomainsPreferredNode) {
  cmd_trkng_blk_t *c = dm_cmd(alpha, 2);
  peers.send();
  EXPECT_EQ(peers.redirect(0, 3), REDIR_OK);
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
  EXPECT_EQ(ptb->entries[0].preferred, 3);
  // One hop taken from the 3 that dm_cmd sets by default.
  EXPECT_EQ(ptb->entries[0].hops, 2);
  EXPECT_EQ(get_mnpd_pn(c->class_id, alpha), 3) << "remembered for the class";
  EXPECT_EQ(take_routed().size(), 1u);
  send({c});
  ASSERT_EQ(peers.sent.size(), 2u);
  EXPECT_EQ(peers.sent[1].node, 3);
  EXPECT_TRUE(replies.empty());
}

// The returning node decides the outcome. Alpha has a second member, so node 3 takes over when
// node 2 returns. Beta has just node 4, so its alternate is the failed node itself, and the
// command ends with an error instead of going round. Node 6 belongs to neither domain and triggers
// nothing.
TEST_F(RedirectDM, ARedirectRunsEarlyWhenTheFailedNodeReturns) {
  redir_delay_SR = 5;
  struct Case {
    const char *what;
    bool beta_domain;     // beta has the failed node as its only member
    uint16_t back;        // the node that returns
    bool answered;        // 2610-426 (the alternate is the failed node itself)
    uint16_t resent_to;   // 0: not re-sent
  };
  const std::vector<Case> cases = {
      {"the only member came back: its own alternate, hop count 0", true, 4, true, 0},
      {"another node of the domain takes over at once", false, 2, false, 3},
      {"another node's return runs nothing", false, 6, false, 0},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmdtest::reset_recording();
    const mn_pd_blk_t *pd = k.beta_domain ? beta : alpha;
    const uint16_t first = k.beta_domain ? 4 : 2;
    cmd_trkng_blk_t *c = dm_cmd(pd, first);
    peers.send({first});
    double d[4];
    ASSERT_EQ(sched_queue_delays(d, 4), 1) << k.what;
    EXPECT_EQ(d[0], 5.0) << k.what;
    peers.node_back(k.back);
    if (k.answered) {
      ASSERT_EQ(replies.size(), 1u) << k.what;
      EXPECT_EQ(replies[0].error, 0x40014u) << k.what;
      EXPECT_EQ(replies[0].text, "[156] m4") << k.what;
      EXPECT_FALSE(live(c)) << k.what;
    } else if (k.resent_to) {
      EXPECT_TRUE(replies.empty()) << k.what;
      auto *ptb = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
      EXPECT_EQ(ptb->entries[0].preferred, k.resent_to) << k.what;
      ASSERT_EQ(take_routed().size(), 1u) << k.what;
      send({c});
      ASSERT_EQ(peers.sent.size(), 2u) << k.what;
      EXPECT_EQ(peers.sent[1].node, k.resent_to) << k.what;
    } else {
      EXPECT_NE(peers.smb(0), nullptr) << k.what << ": still waiting for its time";
      EXPECT_TRUE(take_routed().empty()) << k.what;
    }
    // The entry ran (or was disabled); the queue empties on its due time.
    sched_process_work_queue();
    // A redirect that ran early leaves its entry in the queue until the due time, so the queue is
    // checked for emptiness after that time. In the third row the redirect itself runs here.
    EXPECT_EQ(sched_queue_delays(d, 4), 0) << k.what;
    take_routed();
    peers.send();
  }
}

// An early run and a timed run choose differently for a resource: when node 2 is back, the
// resource is still there and no other node is tried, whereas after the delay node 2 counts as
// gone and node 3 takes over.
TEST_F(RedirectDM, AResourceOnTheFailedNodeIsNotMovedWhenTheNodeReturns) {
  redir_delay_SR = 5;
  struct Case {
    const char *what;
    bool early;
    bool answered;  // else re-targeted to node 3
  };
  const std::vector<Case> cases = {
      {"node 2 returns: the resource it carries stays there, hop count 0: 2610-426", true, true},
      {"the delay passes: node 3 of the same domain takes it", false, false},
  };
  for (const Case &k : cases) {
    peers.sent.clear();
    cmdtest::reset_recording();
    // Assigned with RT_NODES first, so that the handle is listed for node 2 itself in hlist[1].
    // The route flag is switched afterwards, once the entry is in place.
    cmd_trkng_blk_t *c = block(SCOPE_DM | RT_NODES, 64, 1);
    c->session->flags = LCCB_F_SCOPE_DM;
    const vn_resource_handle_t rh = on_node(2, 1, 1);
    ASSERT_EQ(cmdu_assign_rsrc_hndls(c, &rh, 1), 1u);
    ASSERT_NE(c->hlist[1], nullptr);
    static_cast<rsrc_handle_list_t *>(c->hlist[1])->entries[0].hops = 4;
    c->flags = (c->flags & ~RT_NODES) | RT_PEER_DOMAINS;  // a globalized resource, sent to node 2
    peer_domain_trkng_blk_t *ptb = ptb_new(1);
    ptb->count = 1;
    // No preferred node is given, because the handle's own entry already says where the message
    // goes.
    ptb->entries[0] = {alpha->id, NO_NODE, 4, 0, 0, 0, 2};
    ptb->owner = c;
    c->ptb = ptb;
    send({c});
    peers.send({2});
    ASSERT_EQ(c->outstanding, 1u) << k.what;
    if (k.early) peers.node_back(2);
    else sched_process_work_queue();
    if (k.answered) {
      ASSERT_EQ(replies.size(), 1u) << k.what << ": completed on the response queue";
      EXPECT_EQ(replies[0].error, 0x40014u) << k.what;
      EXPECT_EQ(replies[0].text, "[156] m2") << k.what;
      EXPECT_FALSE(live(c)) << k.what;
    } else {
      auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
      ASSERT_NE(l, nullptr) << k.what;
      EXPECT_EQ(l->entries[0].node, 3) << k.what;
      // The timed move takes a hop here, 4 - 1 = 3, unlike the peer-domain command above that came
      // home with its count unchanged.
      EXPECT_EQ(l->entries[0].hops, 3) << k.what;
      EXPECT_EQ(c->outstanding, 1u) << k.what;
      EXPECT_EQ(take_routed().size(), 1u) << k.what;
    }
    // Runs what is still queued for its due time, so that no entry of this row is left to act on
    // the next one.
    sched_process_work_queue();
    take_routed();
    peers.send();
  }
}

}  // namespace
