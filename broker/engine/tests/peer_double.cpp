// The peer layer's double (see peer_double.h).
#include "peer_double.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_reg.h"
#include "vn/bytes.h"

namespace peerdbl {

// Set by the constructor and cleared by the destructor. The two pci functions below test it, so
// they also work while no double exists.
PeerDouble *current = nullptr;

namespace {

constexpr uint32_t kErrNodeGone = 0x40007u;
constexpr int kMsg2610_425 = 155;

// Copies everything a test may ask about later, because the block itself can be freed by the time
// the test looks.
Sent record(send_msg_blk_t *s) {
  Sent r;
  r.node = s->node;
  r.domain = s->domain;
  r.flags = s->flags;
  r.mnpd = s->mnpd_id;
  r.smb_index = s->index;
  r.smb_seq = s->seq;
  r.ctb_index = s->ctb ? s->ctb->index : 0xFFFFFFFFu;
  r.awaited = s->awaited;
  for (xmit_cb_t *x = s->chain.head; x; x = x->next) {
    Packet p;
    for (uint32_t k = 0; k < x->slots_used; ++k) {
      const auto *b = static_cast<const uint8_t *>(x->slots[k].buf);
      if (b) p.bytes.insert(p.bytes.end(), b, b + x->slots[k].length);
    }
    vn::Reader rd(p.bytes, vn::host_order());
    uint8_t skip;
    // The reads are chained, so the first one that fails leaves the remaining fields at their
    // defaults. Kind is byte 3, seq is at 4, index at 16, the payload length at 24 and the handle
    // offset at 28.
    rd.u8(skip) && rd.u8(skip) && rd.u8(skip) && rd.u8(p.kind) && rd.u32(p.seq) && rd.skip(8) && rd.u32(p.index) &&
        rd.u16(p.number) && rd.u16(p.packets) && rd.u32(p.payload) && rd.u16(p.hoff) && rd.u16(p.hcount) &&
        rd.u16(p.refresh);
    r.payload.insert(r.payload.end(), p.bytes.begin() + PEER_HDR_LEN,
                     p.bytes.begin() + PEER_HDR_LEN + std::min<size_t>(p.payload, p.bytes.size() - PEER_HDR_LEN));
    for (uint32_t h = 0; h < p.hcount; ++h) {
      HandleEntry e{};
      vn::Reader er(p.bytes, vn::host_order());
      // Handle entries are found from the packet's start: entry 2 lies at hoff + 2 *
      // PEER_HENTRY_LEN. An entry cut short by the packet's end stops the loop and is not
      // recorded.
      if (!er.seek(p.hoff + h * PEER_HENTRY_LEN) || !er.bytes(&e.rh, sizeof e.rh) || !er.u16(e.target) ||
          !er.u16(e.state))
        break;
      r.handles.push_back(e);
    }
    // The packet is moved away last, since the payload and handle steps above still read its
    // bytes.
    r.packets.push_back(std::move(p));
  }
  return r;
}

// Neither count goes below zero. An index past the targets still lowers the block's total.
void drop_one(cmd_trkng_blk_t *c, uint32_t i) {
  if (i < c->target_count && c->targets[i].outstanding) --c->targets[i].outstanding;
  if (c->outstanding) --c->outstanding;
}

// Every answer the message still owes is taken off its block; `each` sees the command and the
// handle it was for (null for a class-level message).
template <typename F>
void settle(send_msg_blk_t *s, F each) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!c) return;
  // Without a handle list, one call is made for each target that is unanswered and still owed
  // something. With a list, the calls go by handle and command.
  if (!s->hlist) {
    for (uint32_t i = 0; i < c->target_count; ++i)
      if (!smb_cmd_answered(s, i) && c->targets[i].outstanding) each(c, i, nullptr);
  } else {
    for (uint32_t k = 0; k < s->hlist->used; ++k) {
      rhcl_entry_t &e = s->hlist->entries[k];
      if (e.flags & 0x1u) continue;
      // A handle is owed an answer by its first command and those after it: with three targets and
      // first_cmd 1, targets 1 and 2 are visited. In a single-node group just target 1 is.
      for (uint32_t i = e.first_cmd; i < c->target_count; ++i) {
        each(c, i, e.rhcb ? &static_cast<rsrc_handle_cb_t *>(e.rhcb)->rh : nullptr);
        if (c->flags2 & CTB_F2_SINGLE_NODE_GROUP) break;
      }
      // The mark keeps a second settling of the same message from counting this handle again.
      e.flags |= 0x1u;
    }
  }
  s->awaited = 0;
}

// As the peer layer does once a registration reached its node: the node has it, and for a
// globalized one (or a managed peer domain's node) serves what went there.
void delivered(send_msg_blk_t *s) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!(s->flags & SMB_F_REG) || !c || !c->genus_blk) return;
  auto *er = static_cast<event_reg_t *>(c->genus_blk);
  add_node_to_reg_nlm(&er->nodes, s->node, ER_F_TARGETS);
  if (((c->flags & RT_PEER_DOMAINS) && s->domain == 0) || s->mnpd_id >= 0) reg_update_erl_node_numbers(s);
}

void let_go(send_msg_blk_t *s) {
  // The command block is fetched first because the message is gone after free_smb, and the command
  // may be freed only once nothing is outstanding on it.
  cmd_trkng_blk_t *c = s->ctb;
  smb_unlink(s);
  free_smb(s);
  if (c && !c->outstanding) free_ctb_check(c);
}

}  // namespace

PeerDouble::PeerDouble() {
  init_cluster_domain_info();
  current = this;
}

PeerDouble::~PeerDouble() {
  free_pma_table(0);
  free_pma_table(1);
  cmdtest::clear_domain_state();
  node_number_SR = 0;
  node_number_DD = 0;
  hop_count_SR = 0;
  current = nullptr;
}

void PeerDouble::peer_domain(uint16_t count, uint16_t self) {
  names_.clear();
  // All names are stored before any c_str() is taken below: growing the vector moves the strings
  // and would leave the node table with dangling pointers. Slot 0 is filled too, so that a node
  // number is its own index.
  for (uint16_t n = 0; n <= count; ++n) names_.push_back(std::string("n").append(std::to_string(n)));
  std::vector<node_ID_info_t> entries;
  for (uint16_t n = 1; n <= count; ++n)
    entries.push_back({node_id(0, n), nullptr, NT_SR_CLUSTER_NODE, n, NODE_F_UP, 16, names_[n].c_str()});
  // Node numbers start at 1, so the table needs one slot more than there are nodes: three nodes
  // give a size and a hop count of 4.
  domains_[0].install(0, NT_SR_CLUSTER_NODE, count + 1u, std::move(entries));
  node_number_SR = self;
  hop_count_SR = static_cast<uint16_t>(count + 1);
  for (uint16_t n = 1; n <= count; ++n) add_node_to_class_nlm(0, KVQ_NO_CLASS_ID, n);
}

void PeerDouble::management_domain(uint16_t count, uint16_t self) {
  cmdtest::install_managed_domain(domains_[1], count);
  dm_names_.clear();
  for (uint16_t n = 0; n <= count; ++n) dm_names_.push_back(std::string("m").append(std::to_string(n)));
  for (node_ID_info_t &e : domains_[1].nodes) e.name = dm_names_.at(e.node_number).c_str();
  node_number_DD = self;
  if (self) kvqd_flags |= 0x2000u;
}

send_msg_blk_t *PeerDouble::smb(size_t i) const {
  // The lookup goes by the recorded index and sequence, not by a kept pointer, so a message that
  // has since been freed can come back as null.
  return i < sent.size() ? smb_find(sent[i].smb_index, sent[i].smb_seq) : nullptr;
}

void PeerDouble::send(const std::set<uint16_t> &down) {
  // Lost messages are collected first and handled after both domains' anchors are emptied, because
  // the error path unlinks and frees messages, which must not happen while their lists are being
  // walked.
  std::vector<send_msg_blk_t *> lost;
  for (uint32_t dom = 0; dom < 2; ++dom) {
    cluster_domain_info_t *d = &cluster_domain_info[dom];
    for (auto *a = static_cast<peer_msg_anchor_t *>(d->pma_head), *next = a; a; a = next) {
      next = a->next;
      for (send_msg_blk_t *s = a->head, *sn; s; s = sn) {
        // The successor is read now because the message may be freed at the end of this pass.
        sn = s->anchor_next;
        s->anchor_next = nullptr;
        s->anchor = nullptr;
        if (down.count(s->node)) {
          s->given_up = s->packets;
          // A message already waiting to be freed is released below, so it must not also be put on
          // the lost list.
          if (!(s->flags & SMB_F_FREE_PENDING)) lost.push_back(s);
        } else {
          s->delivered = s->packets;
          delivered(s);
        }
        if (s->flags & SMB_F_FREE_PENDING) free_smb(s);
      }
      free_pma(a);
    }
    d->pma_head = d->pma_tail = nullptr;
  }
  for (send_msg_blk_t *s : lost) {
    if (s->ctb && (s->ctb->flags & RT_PEER_DOMAINS)) {
      s->flags |= SMB_F_REDIR_SCHED;
      // The action gets index and sequence keys instead of pointers, since either block may be
      // gone when the delay ends.
      sched_action2(cmdu_scheduled_redirect, redirect_key(s->ctb->index, s->ctb->seq), redirect_key(s->index, s->seq),
                    redir_delay_SR);
    } else {
      pci_no_node_error_subdivided(s);
    }
  }
}

void PeerDouble::answer(size_t i) {
  send_msg_blk_t *s = smb(i);
  if (!s) return;
  settle(s, [](cmd_trkng_blk_t *c, uint32_t k, const vn_resource_handle_t *) { drop_one(c, k); });
  s->flags |= SMB_F_ANSWERED;
  let_go(s);
}

// The answer is 80 bytes: word 32 holds the error 0x40014 and word 52 the offset 56 of the
// redirect part. In that part the marks are at +12 (byte 68) and the node id at +16 (byte 72).
std::vector<uint8_t> PeerDouble::redirect_answer(uint64_t id, uint16_t marks) {
  vn::Writer w(vn::host_order());
  w.u32(0).u32(0).u32(0).u32(1).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0).u32(0).u32(0x40014u);
  w.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0).u32(56);
  w.u32(0).u32(0).u32(0).u16(marks).u16(0).u64(id);
  return w.take();
}

int PeerDouble::redirect_id(size_t i, uint64_t id, uint32_t entry, int sticky) {
  const std::vector<uint8_t> a = redirect_answer(id);
  return cmdu_redirect_response(smb(i), a.data(), static_cast<uint32_t>(a.size()), entry, sticky);
}

int PeerDouble::redirect(size_t i, uint16_t node, uint32_t entry, int sticky) {
  return redirect_id(i, node_id(sent.at(i).domain, node), entry, sticky);
}

int PeerDouble::batch_redirect(size_t i, uint16_t node) {
  // A batch redirect carries mark 0x4 in place of the default 0x2.
  const std::vector<uint8_t> a = redirect_answer(node_id(sent.at(i).domain, node), 0x4);
  return cmdu_batch_redirect_response(smb(i), a.data(), static_cast<uint32_t>(a.size()));
}

void PeerDouble::fail(size_t i, bool immediate) {
  send_msg_blk_t *s = smb(i);
  if (!s || !s->ctb) return;
  // A command that is not globalized cannot be redirected, so it gets the node error at once. That
  // call frees the message, hence the return.
  if (!(s->ctb->flags & RT_PEER_DOMAINS)) {
    pci_no_node_error_subdivided(s);
    return;
  }
  const uintptr_t ck = redirect_key(s->ctb->index, s->ctb->seq), sk = redirect_key(s->index, s->seq);
  if (immediate) {
    s->flags |= SMB_F_REDIR_SCHED | SMB_F_REDIR_EARLY;
    cmdu_scheduled_redirect(ck, sk);
  } else {
    s->flags |= SMB_F_REDIR_SCHED;
    sched_action2(cmdu_scheduled_redirect, ck, sk, redir_delay_SR);
  }
}

void PeerDouble::node_back(uint16_t node) {
  // The check function picks, by node number, which of the scheduled redirects run now instead of
  // after their delay.
  sched_execute_action_now(cmdu_scheduled_redirect, cmdu_check_sched_redirect, node);
}

}  // namespace peerdbl

// ---- the peer layer's calls, in place of the single-node stand-in's ----------------------------

void pci_enqueue_smb(send_msg_blk *s) {
  peer_msg_anchor_t *a = get_pma(s->domain, s->node);
  s->anchor = a;
  s->anchor_next = nullptr;
  if (a->tail) a->tail->anchor_next = s;
  else a->head = s;
  a->tail = s;
  // The record is taken at queueing time, before delivery, answers or errors change the message.
  if (peerdbl::current) peerdbl::current->sent.push_back(peerdbl::record(s));
}

int pci_no_node_error_subdivided(send_msg_blk *s) {
  if (peerdbl::current) ++peerdbl::current->node_errors;
  cmd_trkng_blk_t *c = s->ctb;
  if (!c) {
    free_smb(s);
    return 0;
  }
  const char *name = get_node_name_from_number(s->domain, s->node);
  // One error description serves all the replies of this message, so it is freed after settle has
  // finished.
  cmd_err_desc_t *ced = vqp_make_ced(c->locale, peerdbl::kMsg2610_425, "s", name);
  peerdbl::settle(s, [&](cmd_trkng_blk_t *b, uint32_t i, const vn_resource_handle_t *rh) {
    const ctb_target_t &t = b->targets[i];
    const vqp_gce_fn fn = t.cmd_code < CMD_VGF_ROWS ? cmd_vgf_funcs[t.cmd_code].class_error_reply : nullptr;
    // Read before drop_one lowers the count. A target still owed three answers goes 3, 2, 1, and
    // just the third reply is built as the last and gets the final flag.
    const bool last = t.outstanding <= 1;
    if (fn) {
      if (uint8_t *r = fn(b, i, 1, rh, peerdbl::kErrNodeGone, nullptr, ced, last ? 0 : 1, i); r && last) {
        uint32_t f;
        // The flag word is copied out and back because the reply is a byte buffer with no promised
        // alignment.
        std::memcpy(&f, r + 12, 4);
        f |= RSP_F_FINAL;
        std::memcpy(r + 12, &f, 4);
      }
    }
    // The count drops even for a command code without a reply function; otherwise the block would
    // wait for an answer that cannot come.
    peerdbl::drop_one(b, i);
  });
  std::free(ced);
  s->flags |= SMB_F_ANSWERED;
  smb_unlink(s);
  free_smb(s);
  if (!c->outstanding) return free_ctb_check(c);
  return 0;
}
