// Sending to peers: the per-node queues of send-message blocks, the send pass of each loop turn,
// the library's settlement of every packet, the redrive timers, response packing, and the
// answers a client gets for a command its node cannot take.
#define KVQD_SRC "kvqd_pci_send"
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_blk.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_sched.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_domain.h"
#include "kvqd_mnpd.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "vn/bytes.h"

void (*pci_recovery_hook)(uint32_t domain, uint16_t node) = pci_recovery_due;

namespace {
int redirect_failed_block(send_msg_blk_t *s, int unconfigured);
int reg_no_node(send_msg_blk_t *s, bool report);
int reg_no_node_globalized(send_msg_blk_t *s, int unconfigured);
}  // namespace

namespace {

enum : int {
  kCntRetryReq = 8, kCntRetryRsp = 9,
  kCntToAll = 40, kCntToPeer = 41, kCntRespMsgs = 42,
};
enum : int { kMsg425 = 155, kMsg429 = 159, kMsg435 = 201, kMsg436 = 202 };
constexpr uint32_t kErrNodeGone = 0x40007u, kErrClass = 0x40017u, kErrNodeLevel = 0x4001Bu,
                   kErrDomainLevel = 0x4001Cu, kErrNodeLeft = 0x40011u, kErrSuspended = 0x40015u;
constexpr uint32_t kTokenBits[3] = {0, PRM_TOKEN_DD, PRM_TOKEN_MN};

// Unsettled blocks per (domain, node).
std::vector<uint32_t> unsettled[3];

uint32_t &unsettled_of(uint32_t domain, uint32_t node) {
  std::vector<uint32_t> &v = unsettled[domain < 3 ? domain : 0];
  if (node >= v.size()) v.resize(node + 1, 0);
  return v[node];
}

node_ID_info_t *entry_of(uint32_t domain, uint32_t node) { return node_entry(domain_entry(static_cast<int>(domain)), node); }

bool node_up(uint32_t domain, uint32_t node) {
  const node_ID_info_t *e = entry_of(domain, node);
  return e && (e->flags & PCI_NF_UP);
}

void lib_failed(const char *call, int rc, uint32_t token) {
  ++pci_state.lib_errors;
  KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, pci_prm.err ? *pci_prm.err : 0, call);
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: %s for token 0x%08x gave %d\n", call, token, rc);
}

// The level a command needs of its node is met (or none is named).
bool level_ok(const send_msg_blk_t *s) {
  const cmd_trkng_blk_t *c = s->ctb;
  if (!c || !c->func_level) return true;
  uint16_t have = 0;
  if (s->domain == 0 && (c->flags & RT_PEER_DOMAINS)) {
    have = peer_active_dfl();
  } else if (const node_ID_info_t *e = entry_of(s->domain, s->node)) {
    have = e->dfl;
  }
  return have >= c->func_level;
}

bool may_go(send_msg_blk_t *s) {
  if (!node_up(s->domain, s->node)) return false;
  if (s->flags & SMB_F_RESPONSES) return true;
  if (!level_ok(s)) {
    s->flags |= SMB_F_LEVEL_LOW;
    return false;
  }
  return true;
}

// The header fields a settlement reads of a packet of ours.
struct PktNo {
  uint16_t number = 0, count = 0;
  uint8_t addressing = 1;
};
PktNo packet_numbers(const xmit_cb_t *x) {
  PktNo p;
  if (!x || x->slots_used == 0 || x->slots[0].length < PEER_HDR_LEN) return p;
  vn::Reader r(static_cast<const uint8_t *>(x->slots[0].buf), x->slots[0].length, vn::host_order());
  r.peek_at(2, p.addressing);
  r.peek_at(20, p.number);
  r.peek_at(22, p.count);
  return p;
}

// A block whose packets all went: freed, or kept while its command awaits answers, or failed.
void settled(send_msg_blk_t *s) {
  const uint32_t domain = s->domain, node = s->node;
  bool failed = false;
  if (!s->ctb || (s->flags & SMB_F_FREE_PENDING)) {
    s->flags &= ~SMB_F_FREE_PENDING;
    free_smb(s);
  } else if (s->given_up == 0) {
    cmd_trkng_blk_t *c = s->ctb;
    const uint8_t g = c->genus;
    if (g == 7 || g == CTB_GENUS_UNREG || g == 10) {
      if (c->outstanding) --c->outstanding;
      free_smb(s);
      if (!c->outstanding) free_ctb_check(c);
    }
  } else {
    failed = true;
    pci_no_node_error(s, static_cast<int>(pci_state.uncfg_node == node));
    vqp_complete_response_queue();
  }
  uint32_t &u = unsettled_of(domain, node);
  if (u) --u;
  if (failed && trc_on(TRC_PCI, 0))
    trc_printf("pci: failed block to node %u of domain %u settled, %u unsettled\n", node, domain, u);
  if (u == 0) {
    node_ID_info_t *e = entry_of(domain, node);
    if (e && (e->flags & PCI_NF_RECOVERY)) {
      e->flags &= static_cast<uint16_t>(~PCI_NF_RECOVERY);
      if (pci_recovery_hook) pci_recovery_hook(domain, static_cast<uint16_t>(node));
    }
  }
}

void fail_unsent(send_msg_blk_t *s, bool &failed) {
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: block %u to node %u of domain %u not sent\n", s->index, s->node, s->domain);
  if (s->flags & SMB_F_RESPONSES || !s->ctb) {
    s->given_up = static_cast<uint16_t>(s->packets - s->delivered);
    free_smb(s);
    return;
  }
  s->given_up = static_cast<uint16_t>(s->packets - s->delivered);
  failed = true;
  pci_no_node_error(s, 0);
}

bool send_block(send_msg_blk_t *s) {
  const uint32_t token = s->node | kTokenBits[s->domain < 3 ? s->domain : 0];
  for (xmit_cb_t *x = s->chain.head; x; x = x->next) {
    PrmPiece pieces[3];
    int n = 0;
    for (uint32_t k = 0; k < x->slots_used && n < 3; ++k)
      if (x->slots[k].length) pieces[n++] = {x->slots[k].buf, x->slots[k].length};
    if (trc_on(TRC_PCI, 1)) trc_printf("pci: packet of block %u to token 0x%08x, %d pieces\n", s->index, token, n);
    int rc = pci_prm.send ? pci_prm.send(token, pieces, n, x, 0) : -1;
    if (rc != 0) {
      // Only misuse fails the call; the packet is then accounted as failed so the block settles.
      lib_failed("PrmSendMsg", rc, token);
      ++s->given_up;
    }
  }
  ++unsettled_of(s->domain, s->node);
  if (s->delivered + s->given_up == s->packets) {
    settled(s);
    return true;
  }
  if ((s->flags & SMB_F_REG) && s->ctb && s->ctb->genus_blk) {
    auto *er = static_cast<event_reg_t *>(s->ctb->genus_blk);
    add_node_to_reg_nlm(&er->nodes, s->node, ER_F_TARGETS);
    if (((s->ctb->flags & RT_PEER_DOMAINS) && s->domain == 0) || s->mnpd_id >= 0) reg_update_erl_node_numbers(s);
  }
  return true;
}

void redrive_prm_msg(uintptr_t) {
  pci_state.msg_redrive_scheduled = false;
  if (pci_prm.retry) pci_prm.retry();
  if (!pci_state.msg_redrive_scheduled) sched_redrive(1);
}

void redrive_prm_hb(uintptr_t) {
  pci_state.hb_redrive_scheduled = false;
  if (pci_prm.hb_redrive) pci_prm.hb_redrive();
  if (!pci_state.hb_redrive_scheduled) sched_redrive(2);
}

// The error a command of this block gets for its node.
struct NodeError {
  int msg;
  uint32_t code;
  std::string name;
};
NodeError node_error_of(const send_msg_blk_t *s) {
  const char *node = get_node_name_from_number(s->domain, s->node);
  std::string node_name = node ? node : "";
  if (s->flags & SMB_F_CLASS_REJECTED) return {kMsg429, kErrClass, node_name};
  if (s->flags & SMB_F_LEVEL_LOW) {
    if (s->domain == 0 && s->ctb && (s->ctb->flags & RT_PEER_DOMAINS)) return {kMsg436, kErrDomainLevel, cluster_name};
    return {kMsg435, kErrNodeLevel, node_name};
  }
  return {kMsg425, kErrNodeGone, node_name};
}

void drop_one(cmd_trkng_blk_t *c, uint32_t i) {
  if (i < c->target_count && c->targets[i].outstanding) --c->targets[i].outstanding;
  if (c->outstanding) --c->outstanding;
}

// One error response per command (and per listed handle) the block still owes.
void answer_with_error(send_msg_blk_t *s, const NodeError &ne) {
  cmd_trkng_blk_t *c = s->ctb;
  cmd_err_desc_t *ced = c->session ? vqp_make_ced(c->locale, ne.msg, "s", ne.name.c_str()) : nullptr;
  auto one = [&](uint32_t i, const vn_resource_handle_t *rh) {
    const ctb_target_t &t = c->targets[i];
    const vqp_gce_fn fn = t.cmd_code < CMD_VGF_ROWS ? cmd_vgf_funcs[t.cmd_code].class_error_reply : nullptr;
    const bool last = t.outstanding <= 1;
    if (fn && ced) {
      if (uint8_t *r = fn(c, i, 1, rh, ne.code, nullptr, ced, last ? 0 : 1, i); r && last) {
        uint32_t f;
        std::memcpy(&f, r + 12, 4);
        f |= RSP_F_FINAL;
        std::memcpy(r + 12, &f, 4);
      }
    }
    drop_one(c, i);
  };
  if (!s->hlist) {
    for (uint32_t i = 0; i < c->target_count; ++i)
      if (!smb_cmd_answered(s, i) && c->targets[i].outstanding) {
        smb_set_cmd_status(s, i, 1);
        one(i, nullptr);
      }
  } else {
    for (uint32_t k = 0; k < s->hlist->used; ++k) {
      rhcl_entry_t &e = s->hlist->entries[k];
      if (e.flags & 0x1u) continue;
      for (uint32_t i = e.first_cmd; i < c->target_count; ++i) {
        one(i, e.rhcb ? &static_cast<rsrc_handle_cb_t *>(e.rhcb)->rh : nullptr);
        if (c->flags2 & CTB_F2_SINGLE_NODE_GROUP) break;
      }
      e.flags |= 0x1u;
    }
  }
  std::free(ced);
  s->awaited = 0;
}

// Handle validation children carry this first-word bit beside the internal one.
constexpr uint32_t kFlagValrhChild = 0x4u;

// The handle entries (24 bytes each) a block carries to its node, or none.
const uint8_t *carried_entries(const send_msg_blk_t *s, uint32_t *count) {
  *count = 0;
  if (!(s->flags & SMB_F_HANDLES) || !s->u.harray) return nullptr;
  *count = s->u.harray->used;
  return s->u.harray->entries;
}

// The block of a command's tracking block is done with: the tracking block goes with all its
// blocks when nothing more is pending, else only this block.
int let_go(send_msg_blk_t *s) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!c->outstanding) {
    free_smbs(c);
    return free_ctb_check(c);
  }
  smb_unlink(s);
  free_smb(s);
  return 0;
}

// The registration's client hears about the node: a level error for the handles the block
// carried, else the class rejected or the node's own error.
void report_reg_node(send_msg_blk_t *s, uint32_t level_error, uint32_t node_error, int redirect_mode) {
  cmd_trkng_blk_t *c = s->ctb;
  if (s->flags & SMB_F_LEVEL_LOW) {
    uint32_t n = 0;
    const uint8_t *e = carried_entries(s, &n);
    reg_node_dfl_error(c, s->node, level_error, e, n);
  } else {
    reg_node_error(c, s->node, (s->flags & SMB_F_CLASS_REJECTED) ? kErrClass : node_error, redirect_mode);
  }
}

// A registration's block that its node cannot take: the registration's client hears about the
// node (when the registration spans nodes), the node leaves its maps, and the block counts as
// answered.
int reg_no_node(send_msg_blk_t *s, bool report) {
  cmd_trkng_blk_t *c = s->ctb;
  auto *er = static_cast<event_reg_t *>(c->genus_blk);
  if (er && er->eye_catcher == EVENT_REG_EYE && (c->flags & CTB_F_REGISTERED)) {
    if (report) report_reg_node(s, kErrNodeLevel, kErrNodeLeft, 0);
    remove_node_from_reg_nlm(&er->nodes, s->node, ER_F_TARGETS);
  }
  if (!(s->flags & SMB_F_ANSWERED)) {
    s->flags |= SMB_F_ANSWERED;
    if (c->outstanding) --c->outstanding;
  }
  return let_go(s);
}

// A globalized registration: the node is reported (a level error, a rejected class, or its
// resources suspended and moved on) and the block goes to another node of the domain where one
// can take it.
int reg_no_node_globalized(send_msg_blk_t *s, int unconfigured) {
  cmd_trkng_blk_t *c = s->ctb;
  auto *er = static_cast<event_reg_t *>(c->genus_blk);
  if (!er || er->eye_catcher != EVENT_REG_EYE || !(c->flags & CTB_F_REGISTERED)) {
    s->seq = 0;
    return reg_no_node(s, false);
  }
  bool report = true;
  if (s->domain == 1 && c->ptb) {
    const uint16_t pd = get_mnpd_id_from_node(s->node);
    report = pd != NO_NODE && get_ptb_info_from_mnpd_id(static_cast<peer_domain_trkng_blk_t *>(c->ptb), pd);
  }
  // Reported only: the redirect below moves what the node served.
  if (report) report_reg_node(s, kErrDomainLevel, kErrSuspended, 0);
  remove_node_from_reg_nlm(&er->nodes, s->node, ER_F_TARGETS);
  bool redirect = !(s->flags & SMB_F_LEVEL_LOW);
  if (redirect && s->domain == 1) {
    const uint16_t pd = get_mnpd_id_from_node(s->node);
    const mn_pd_blk_t *b = pd != NO_NODE ? mnpd_by_id(pd) : nullptr;
    redirect = b && b->active_nodes > 0;
  }
  if (redirect) return redirect_failed_block(s, unconfigured);
  s->seq = 0;
  return reg_no_node(s, false);
}

}  // namespace

// An internal enumerate fetching handles for another command: its answer from the node is the
// enumerate result "class not installed" or "node not in the cluster".
int pci_no_node_error_fetch_cmd(send_msg_blk_t *s) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!(s->flags & SMB_F_ANSWERED)) {
    s->flags |= SMB_F_ANSWERED;
    for (uint32_t i = 0; i < c->target_count; ++i) drop_one(c, i);
    s->awaited = 0;
    const char *name = get_node_name_from_number(s->domain, s->node);
    cmd_enumerate_rsp(c, nullptr, 0, (s->flags & SMB_F_CLASS_REJECTED) ? 4 : 5, name, nullptr, nullptr, nullptr, 0);
  }
  if (!c->outstanding) {
    const uint32_t oi = c->origin_index, os = c->origin_seq;
    free_smbs(c);
    const int freed = free_ctb_check(c);
    cmd_fetch_handles_complete(oi, os);
    return freed;
  }
  smb_unlink(s);
  free_smb(s);
  return 0;
}

// A validation of handles made for another command: that command answers each handle the
// validation carried with the node's error.
int pci_no_node_error_valrh_cmd(send_msg_blk_t *s) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!(s->flags & SMB_F_ANSWERED)) {
    s->flags |= SMB_F_ANSWERED;
    cmd_trkng_blk_t *parent = ctb_find(c->origin_index, c->origin_seq);
    if (!parent || parent == c) {
      // Its command went meanwhile: nothing to answer.
      if (trc_on(TRC_PCI, 0)) trc_printf("pci: validation %u without its command %u\n", c->index, c->origin_index);
    } else if (!parent->session) {
      if (parent->outstanding && --parent->outstanding == 0) free_ctb_check(parent);
    } else {
      const NodeError ne = (s->flags & SMB_F_CLASS_REJECTED)
                               ? NodeError{kMsg429, kErrClass, get_node_name_from_number(s->domain, s->node)}
                               : NodeError{kMsg425, kErrNodeGone, get_node_name_from_number(s->domain, s->node)};
      cmd_err_desc_t *ced = vqp_make_ced(parent->locale, ne.msg, "s", ne.name.c_str());
      const uint16_t row = parent->target_count ? parent->targets[0].cmd_code : 0;
      const vqp_gce_fn fn = row < CMD_VGF_ROWS ? cmd_vgf_funcs[row].class_error_reply : nullptr;
      // The handles are those of the validate command the block carries (count at 8, from 12).
      const xmit_cb_t *x = c->cmd_buf;
      const xcb_slot_t *cmd = x && x->slots_used > 1 ? &x->slots[1] : nullptr;
      vn::Reader r(cmd ? cmd->buf : nullptr, cmd && cmd->buf ? cmd->length : 0, vn::host_order());
      uint32_t n = 0;
      r.peek_at(8, n);
      uint8_t *last = nullptr;
      r.seek(12);
      for (uint32_t i = 0; fn && i < n; ++i) {
        vn_resource_handle_t rh{};
        if (!r.bytes(&rh, sizeof rh)) break;
        last = fn(parent, 0, n, &rh, ne.code, nullptr, ced, 1, 0);
      }
      std::free(ced);
      if (parent->outstanding && --parent->outstanding == 0) {
        if (last) {
          uint32_t f;
          std::memcpy(&f, last + 12, 4);
          f |= RSP_F_FINAL;
          std::memcpy(last + 12, &f, 4);
        }
        free_ctb_check(parent);
      }
    }
    if (c->outstanding) --c->outstanding;
    for (uint32_t i = 0; i < c->target_count; ++i)
      if (c->targets[i].outstanding) --c->targets[i].outstanding;
    s->awaited = 0;
  }
  return let_go(s);
}

uint32_t pci_unsettled(uint32_t domain, uint32_t node) { return unsettled_of(domain, node); }

// ---- queues and the send pass ----------------------------------------------------------------

void pci_enqueue_smb(send_msg_blk_t *s) {
  KVQD_ASSERT(s && s->eye_catcher == SMB_EYE, s, 0);
  peer_msg_anchor_t *a = get_pma(s->domain, s->node);
  s->anchor = a;
  s->anchor_next = nullptr;
  if (a->tail) a->tail->anchor_next = s;
  else a->head = s;
  a->tail = s;
}

void pci_send_to_node(void) {
  bool sent = false, failed = false;
  for (uint32_t dom = 0; dom < 3; ++dom) {
    cluster_domain_info_t *d = &cluster_domain_info[dom];
    auto *a = static_cast<peer_msg_anchor_t *>(d->pma_head);
    d->pma_head = d->pma_tail = nullptr;
    for (peer_msg_anchor_t *next; a; a = next) {
      next = a->next;
      send_msg_blk_t *s = a->head;
      a->head = a->tail = nullptr;
      for (send_msg_blk_t *sn; s; s = sn) {
        sn = s->anchor_next;
        s->anchor_next = nullptr;
        s->anchor = nullptr;
        if (may_go(s)) sent |= send_block(s);
        else fail_unsent(s, failed);
      }
      free_pma(a);
    }
  }
  if (failed) vqp_complete_response_queue();
  if (sent && !pci_state.msg_redrive_scheduled) sched_redrive(1);
}

// ---- settlement -------------------------------------------------------------------------------

void pci_send_callback(uint32_t token, void *tag, int status, int reason, int n) {
  auto *x = static_cast<xmit_cb_t *>(tag);
  auto *s = static_cast<send_msg_blk_t *>(x->owner);
  KVQD_ASSERT(s && s->eye_catcher == SMB_EYE, s, token);
  const bool rsp = s->flags & SMB_F_RESPONSES;
  const PktNo p = packet_numbers(x);
  const int msg_cnt = rsp ? kCntRespMsgs : (p.addressing == 2 ? kCntToAll : kCntToPeer);
  const int retry_cnt = rsp ? kCntRetryRsp : kCntRetryReq;
  if (status == PRM_STATUS_DELIVERED) {
    if (p.number == p.count) ++daemon_cntrs[msg_cnt];
    if (n == 0) ++s->delivered;
  } else if (reason == PRM_RSN_FINAL) {
    if (n < 2) ++s->given_up;
  } else if (node_up(s->domain, s->node)) {
    int rc = pci_prm.try_again ? pci_prm.try_again(token, tag, status, reason, n) : -1;
    if (rc == 0) {
      ++daemon_cntrs[retry_cnt];
      return;
    }
    lib_failed("PrmTryAgain", rc, token);
    if (n < 2) ++s->given_up;
  } else {
    int rc = pci_prm.give_up ? pci_prm.give_up(token, tag, status, reason, n, 1) : -1;
    if (rc != 0) lib_failed("PrmGiveUp", rc, token);
    if (n < 2) ++s->given_up;
  }
  if (s->delivered + s->given_up == s->packets) settled(s);
}

// ---- redrive timers ---------------------------------------------------------------------------

double pci_redrive_delay(long sec, long usec) {
  if (sec == -1) return -1;
  double delay = static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
  if (delay == 0) delay = 0.1;
  return delay;
}

void sched_redrive(int kind) {
  KVQD_ASSERT(kind == 1 || kind == 2, kind, 0);
  struct timeval tv = {-1, 0};
  if (kind == 1) {
    if (!pci_prm.next_time || pci_prm.next_time(&tv) != 0) return;
  } else {
    if (pci_state.drc_node_count == 0 || !pci_prm.hb_next_time || pci_prm.hb_next_time(&tv) != 0) return;
  }
  double delay = pci_redrive_delay(tv.tv_sec, tv.tv_usec);
  if (delay <= 0) return;
  if (kind == 1) {
    sched_action(redrive_prm_msg, 0, delay);
    pci_state.msg_redrive_scheduled = true;
  } else {
    sched_action(redrive_prm_hb, 0, delay);
    pci_state.hb_redrive_scheduled = true;
  }
}

// ---- no-node errors ---------------------------------------------------------------------------

int pci_no_node_error(send_msg_blk_t *s, int unconfigured) {
  if (s->seq == 0 || (s->flags & SMB_F_REDIR_SCHED)) return 0;
  // From here on a late answer of the node matches nothing (the scheduled redirect finds the
  // block by its index and this 0).
  s->seq = 0;
  cmd_trkng_blk_t *c = s->ctb;
  const bool redirectable = c && (c->flags & RT_PEER_DOMAINS) && !(s->flags & SMB_F_LEVEL_LOW);
  if (redirectable && (c->genus == CTB_GENUS_QDA || c->genus == CTB_GENUS_DIRECT || c->genus == CTB_GENUS_QEVENT))
    return pci_no_node_error_globalized(s, unconfigured);
  // A globalized registration in peer-domain scope, or to a node of a managed peer domain.
  if (c && c->genus == CTB_GENUS_EVENT_REG && (c->flags & RT_PEER_DOMAINS) &&
      (s->domain == 0 || (s->mnpd_id >= 0 && c->ptb)))
    return reg_no_node_globalized(s, unconfigured);
  s->seq = 0;
  return pci_no_node_error_subdivided(s);
}

int pci_no_node_error_globalized(send_msg_blk_t *s, int unconfigured) {
  cmd_trkng_blk_t *c = s->ctb;
  if (!c) return pci_no_node_error_subdivided(s);
  return redirect_failed_block(s, unconfigured);
}

namespace {
int redirect_failed_block(send_msg_blk_t *s, int unconfigured) {
  cmd_trkng_blk_t *c = s->ctb;
  // Another node of the domain can serve it: the engine's redirect takes it from here.
  const uintptr_t ck = redirect_key(c->index, c->seq), sk = redirect_key(s->index, s->seq);
  s->flags |= SMB_F_REDIR_SCHED;
  if (unconfigured) {
    s->flags |= SMB_F_REDIR_EARLY;
    cmdu_scheduled_redirect(ck, sk);
  } else {
    sched_action2(cmdu_scheduled_redirect, ck, sk, redir_delay_SR);
  }
  return 0;
}
}  // namespace

int pci_no_node_error_subdivided(send_msg_blk_t *s) {
  s->seq = 0;
  cmd_trkng_blk_t *c = s->ctb;
  if (!c) {
    free_smb(s);
    return 0;
  }
  switch (c->genus) {
    case CTB_GENUS_EVENT_REG: return reg_no_node(s, true);
    case CTB_GENUS_QDA:
    case CTB_GENUS_DIRECT:
    case CTB_GENUS_QEVENT:
      if ((c->flags & CTB_F_INTERNAL) && (c->flags & CTB_F_ENUM_FETCH)) return pci_no_node_error_fetch_cmd(s);
      if ((c->flags & CTB_F_INTERNAL) && (c->flags & kFlagValrhChild)) return pci_no_node_error_valrh_cmd(s);
      break;
    case 6:
    case 7:
    case CTB_GENUS_UNREG:
    case 10: {
      if (!(s->flags & SMB_F_ANSWERED)) {
        s->flags |= SMB_F_ANSWERED;
        if (c->genus == 6) sami_send_error(c, s->node);
        // The resources the node was to stop watching are gone from the client's view.
        if (c->genus == 10 && s->hlist)
          reg_proxy_punreg(c, s->hlist->entries, s->hlist->used, get_node_name_from_number(s->domain, s->node));
        if (c->outstanding) --c->outstanding;
      }
      smb_unlink(s);
      free_smb(s);
      return c->outstanding ? 0 : free_ctb_check(c);
    }
    default: break;
  }
  if (!(s->flags & SMB_F_ANSWERED)) {
    s->flags |= SMB_F_ANSWERED;
    answer_with_error(s, node_error_of(s));
  }
  smb_unlink(s);
  free_smb(s);
  if (!c->outstanding) return free_ctb_check(c);
  return 0;
}

// ---- response packing -------------------------------------------------------------------------

send_msg_blk_t *pci_pack_responses(uint16_t node, uint16_t domain, const uint8_t *const *records,
                                   const uint32_t *lengths, uint32_t count) {
  send_msg_blk_t *s = alloc_smb(0);
  s->flags = SMB_F_RESPONSES;
  s->node = node;
  s->domain = domain;
  constexpr uint32_t kPacket = PEER_PKT_MAX;  // header included
  xmit_cb_t *x = nullptr;
  uint8_t *buf = nullptr;
  uint32_t used = 0;
  auto start = [&]() {
    x = alloc_xcb(&s->chain, 1, static_cast<int>(kPacket), 0);
    x->kind = XCB_TOPEER;
    x->owner = s;
    x->slots_used = 1;
    buf = static_cast<uint8_t *>(x->slots[0].buf);
    used = PEER_HDR_LEN;
    ++s->packets;
  };
  auto close = [&]() {
    if (!x) return;
    x->slots[0].length = used;
    x->total_length = used;
  };
  start();
  for (uint32_t r = 0; r < count; ++r) {
    if (kPacket - used < 8) {
      close();
      start();
    }
    vn::Writer w(vn::host_order());
    w.u32(lengths[r]).u32(0);
    std::memcpy(buf + used, w.data().data(), 8);
    used += 8;
    uint32_t done = 0;
    while (done < lengths[r]) {
      if (used == kPacket) {
        close();
        start();
      }
      const uint32_t take = std::min(lengths[r] - done, kPacket - used);
      std::memcpy(buf + used, records[r] + done, take);
      used += take;
      done += take;
    }
  }
  close();
  uint16_t k = 0;
  for (xmit_cb_t *p = s->chain.head; p; p = p->next) {
    ++k;
    put_peer_msg_hdr(static_cast<uint8_t *>(p->slots[0].buf), 2, s->seq, s->index, k, s->packets,
                     p->slots[0].length - PEER_HDR_LEN, 0, 0, 0);
  }
  KVQD_ASSERT(k == s->packets, k, s->packets);
  pci_enqueue_smb(s);
  return s;
}

void pci_send_reset(void) {
  for (std::vector<uint32_t> &v : unsettled) v.clear();
}
