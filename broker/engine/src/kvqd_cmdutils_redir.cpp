// kvqd_cmdutils (redirection): re-targeting by hop count, redirect answers of peers, scheduled
// redirects after node failures and the answer when the hop count runs out.
#define KVQD_SRC "kvqd_cmdutils_redir"
#include "kvqd_cmdutils_redir.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_domain.h"
#include "kvqd_cmdproc.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_var.h"
#include "kvqd_reg.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

uint32_t redir_refusals = 0;

namespace {

constexpr uint32_t kFlagInternalA = 0x2u, kFlagInternalB = 0x4u, kFlagClassLevel = 0x8u,
                   kFlagFetchPending = 0x100u, kFlagFetchEnum = 0x10000u;
constexpr uint16_t kTrailerMarkRedirect = 0x2u, kTrailerMarkBatch = 0x4u;
constexpr uint32_t kErrNotAvailable = 0x40014u;
constexpr uint32_t kFlagClassRefresh = 0x8000u;
constexpr int kMsg2610_426 = 156;

int refuse(int why, const send_msg_blk_t *smb, uint32_t v) {
  ++redir_refusals;
  if (trc_on(TRC_PCI, 0))
    trc_printf("redirect: answer refused (%d), smb %p, value %u\n", why, static_cast<const void *>(smb), v);
  return why;
}

bool is_class_level(const send_msg_blk_t *smb) { return smb->hlist == nullptr; }

// The send-message block and its live tracking block, or null.
cmd_trkng_blk_t *owner_of(send_msg_blk_t *smb) {
  if (!smb || smb->eye_catcher != SMB_EYE || !smb->ctb) return nullptr;
  cmd_trkng_blk_t *c = smb->ctb;
  return c->eye_catcher == CTB_EYE ? c : nullptr;
}

// The tracking-block entry the message was sent for (management domain), or null.
ptb_entry_t *entry_of(cmd_trkng_blk_t *ctb, const send_msg_blk_t *smb) {
  if (smb->domain != 1 || !(smb->flags & SMB_F_PTB)) return nullptr;
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
  return ptb && smb->u.ptb_index < ptb->count ? &ptb->entries[smb->u.ptb_index] : nullptr;
}

rsrc_handle_cb_t *class_record(const cmd_trkng_blk_t *ctb) {
  if (!vqp_class(ctb->class_id)) return nullptr;
  rsrc_class_rt_t *rt = class_rt(ctb->class_id);
  return rt ? &rt->class_rh : nullptr;
}

// The resource instance a peer-domain record stands for (the class's for class level).
void *instance_of(const cmd_trkng_blk_t *ctb, const rsrc_handle_cb_t *rec) {
  if (!rec) {
    rsrc_class_ctrl *cc = vqp_class(ctb->class_id);
    return cc ? inst_class_instance(cc) : nullptr;
  }
  return rec->u.inst;
}

// The 64-bit node id of a redirect answer: its peer trailer must lie inside it and carry
// one of the marks wanted.
bool answer_node_id(const uint8_t *answer, uint32_t len, uint16_t marks, uint64_t &id) {
  if (!answer) return false;
  vn::Reader r(answer, len, vn::host_order());
  uint32_t trailer = 0;
  uint16_t m = 0;
  if (!r.peek_at(52, trailer) || trailer == 0xFFFFFFFFu || trailer < 56 ||
      static_cast<uint64_t>(trailer) + RSP_TRAILER_LEN > len)
    return false;
  if (!r.peek_at(trailer + 12, m) || !(m & marks)) return false;
  return r.peek_at(trailer + 16, id);
}

// The node of an id in the message's domain; 65535 unknown.
uint16_t node_from_id(const send_msg_blk_t *smb, uint64_t id) {
  return get_node_num_from_ID(domain_entry(smb->domain), id);
}

// A management-domain node in no managed peer domain cannot serve a globalized command.
bool dm_member(uint16_t node) { return node != NO_NODE && get_mnpd_id_from_node(node) != NO_NODE; }

void append_entry(cmd_trkng_blk_t *ctb, int which, const rhcl_entry_t &e) { rhcl_append(ctb, which, e); }

// The message lets go: off its block's list, freed once every packet is accounted for.
void drop_message(send_msg_blk_t *smb) {
  smb_unlink(smb);
  free_smb(smb);
}

// The block lets go when it expects nothing more; the enumerate of a handle fetch then
// completes the fetch of the command it serves.
void release_if_idle(cmd_trkng_blk_t *ctb) {
  if (ctb->outstanding) return;
  const bool fetch = ctb->flags & kFlagFetchEnum;
  const uint32_t oi = ctb->origin_index, os = ctb->origin_seq;
  free_ctb_check(ctb);
  if (fetch) cmd_fetch_handles_complete(oi, os);
}

// The reply's flag word says it is the command's last.
void mark_final(uint8_t *reply) {
  uint32_t f;
  std::memcpy(&f, reply + 12, 4);
  f |= RSP_F_FINAL;
  std::memcpy(reply + 12, &f, 4);
}

void drop_one(cmd_trkng_blk_t *ctb, uint32_t cmd) {
  if (cmd < ctb->target_count && ctb->targets[cmd].outstanding) --ctb->targets[cmd].outstanding;
  if (ctb->outstanding) --ctb->outstanding;
}

// Answers still awaited from the message for an entry whose commands start at `first`.
uint32_t entry_answers(const cmd_trkng_blk_t *ctb, uint16_t first) {
  if (ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP) return 1;
  return first < ctb->target_count ? ctb->target_count - first : 0;
}
void lower_awaited(send_msg_blk_t *smb, uint32_t n) { smb->awaited -= std::min(smb->awaited, n); }

// A class batch whose answered commands can leave it: a client's group sent direct to one
// node whose command buffer is not waiting on a manager, each command expecting at most one
// answer.
bool compactable(const cmd_trkng_blk_t *ctb) {
  if (ctb->genus != CTB_GENUS_DIRECT || !(ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP) ||
      (ctb->flags & (kFlagInternalA | kFlagInternalB | CTB_F_CMD_QUEUED)) || ctb->func_level != 0 ||
      !ctb->cmd_buf || ctb->cmd_buf->slots_used < ctb->target_count + 1u || !ctb->outstanding)
    return false;
  for (uint32_t i = 0; i < ctb->target_count; ++i)
    if (ctb->targets[i].outstanding > 1) return false;
  return true;
}

// The class batch whose message went to one node: the answered commands leave it and every
// remaining one has its single expected answer dropped.
void drop_class_batch(cmd_trkng_blk_t *ctb, const send_msg_blk_t *smb) {
  if (ctb->target_count > 1 && ctb->outstanding < ctb->target_count && compactable(ctb))
    vqp_compact_class_cmd_batch(ctb, smb->status_words ? smb->status : nullptr);
  for (uint32_t i = 0; i < ctb->target_count; ++i) {
    KVQD_ASSERT(ctb->targets[i].outstanding <= 1, i, ctb->targets[i].outstanding);
    ctb->targets[i].outstanding = 0;
  }
  ctb->outstanding = 0;
}

}  // namespace

// ---- re-targeting ---------------------------------------------------------------------------------

uint16_t cmdu_redirect_command(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec,
                               uint16_t first_cmd, uint16_t hops, ptb_entry_t *entry) {
  const bool pd = ctb->flags & SCOPE_PD;
  if (hops <= 1) {
    hops = 0;
    if (pd) node = node_number_SR;
  } else {
    --hops;
  }
  const bool reg = ctb->genus == CTB_GENUS_EVENT_REG && ctb->genus_blk;
  if (!(ctb->flags & kFlagClassLevel) && rec && rec != class_record(ctb)) {
    uint16_t flags = 0;
    if (reg) {
      // The resource goes with the state it had; one the registration let go stays behind.
      event_rsrc_cb_t *r = nullptr;
      const int st = reg_set_refresh_state(ctb, rec, 2, &r);
      if (st < 0) return NO_NODE;
      flags = (st & ERL_S_REFRESH_SENT) ? 0x40 : (st & ERL_S_REG_SENT) ? 0x80 : (st & ERL_S_REFRESH_PEND) ? 0x100 : 0;
      r->node = 0;
    }
    ++rec->refs;
    const int which = pd && node == node_number_SR ? 0 : 1;
    append_entry(ctb, which, {rec, first_cmd, flags, node, hops});
  } else if (!entry) {
    if (!(ctb->flags & CTB_F_SINGLE_NODE)) std::free(ctb->select_data);  // a node list it owned
    ctb->flags |= CTB_F_SINGLE_NODE;
    ctb->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(node));
    ctb->hops = hops;
    if (reg && pd && node == node_number_SR &&
        (static_cast<event_reg_t *>(ctb->genus_blk)->nodes.flags & ER_F_REFRESH))
      ctb->flags |= kFlagClassRefresh;
  } else {
    entry->preferred = node;
    entry->hops = hops;
  }
  if (!(ctb->flags & CTB_F_ROUTING_QUEUED)) vqp_routing_queue_append(ctb);
  if (trc_on(TRC_ROUTG, 0))
    trc_printf("redirect: ctb %u to node %u, hops %u\n", ctb->index, node, hops);
  return node;
}

// ---- redirect answers ---------------------------------------------------------------------------

int cmdu_redirect_response(send_msg_blk_t *smb, const uint8_t *answer, uint32_t len,
                           uint32_t entry_index, int sticky) {
  cmd_trkng_blk_t *ctb = owner_of(smb);
  if (!ctb) return refuse(REDIR_NO_BLOCK, smb, 0);
  uint64_t id = 0;
  if (!answer_node_id(answer, len, kTrailerMarkRedirect, id)) return refuse(REDIR_BAD_ANSWER, smb, len);
  if (smb->flags & SMB_F_REDIRECTED) return refuse(REDIR_ANSWERED, smb, smb->flags);
  ptb_entry_t *e = entry_of(ctb, smb);
  if (smb->domain == 1 && (smb->flags & SMB_F_PTB) && !e) return refuse(REDIR_BAD_ENTRY, smb, smb->u.ptb_index);

  const bool class_level = is_class_level(smb);
  rhcl_entry_t *he = nullptr;
  rsrc_handle_cb_t *rec;
  uint16_t hops, first = 0;
  if (class_level) {
    // A class batch answers for all its commands at once: only as a batch redirect.
    if (ctb->target_count > 1) return refuse(REDIR_NOT_BATCH, smb, ctb->target_count);
    rec = class_record(ctb);
    hops = e ? e->hops : ctb->hops;
  } else {
    if (entry_index >= smb->hlist->used) return refuse(REDIR_BAD_ENTRY, smb, entry_index);
    he = &smb->hlist->entries[entry_index];
    if (he->flags & RHCL_F_DONE) return refuse(REDIR_BAD_ENTRY, smb, entry_index);
    rec = static_cast<rsrc_handle_cb_t *>(he->rhcb);
    hops = he->hops;
    first = he->first_cmd;
  }
  if (!rec) return refuse(REDIR_NO_RECORD, smb, entry_index);
  if (sticky && smb->domain == 0 && !instance_of(ctb, class_level ? nullptr : rec))
    return refuse(REDIR_NO_INSTANCE, smb, entry_index);

  uint16_t node = node_from_id(smb, id);
  if (node == NO_NODE || (smb->domain == 1 && !dm_member(node))) hops = 0;
  if (smb->domain == 1 && hops == 0) {
    cmdu_DD_hop_count_exhausted(ctb, smb, class_level ? nullptr : rec, first);
    if (class_level) smb->flags |= SMB_F_REDIRECTED;
    else he->flags |= RHCL_F_DONE;
    if (class_level || !smb->awaited) drop_message(smb);
    release_if_idle(ctb);
    vqp_complete_response_queue();
    return REDIR_OK;
  }
  if (smb->domain == 1 && !sticky) {
    const uint16_t pd_id = e ? e->pd_id : get_mnpd_id_from_node(node);
    update_mnpd_pnc(ctb->class_id, pd_id, node);
  }
  node = cmdu_redirect_command(ctb, node, class_level ? nullptr : rec, first, hops, e);
  if (sticky && smb->domain == 1 && (rec->flags & RHCB_F_PN_VALID)) rec->u.preferred = node;

  if (class_level) {
    drop_one(ctb, 0);
    smb->flags |= SMB_F_REDIRECTED;
    drop_message(smb);
  } else {
    he->flags |= RHCL_F_DONE;
    lower_awaited(smb, entry_answers(ctb, first));
    if (!smb->awaited) drop_message(smb);
  }
  return REDIR_OK;
}

void skip_remaining_batch_cmds(send_msg_blk_t *smb) {
  cmd_trkng_blk_t *ctb = owner_of(smb);
  if (!ctb) return;
  if (is_class_level(smb)) {
    for (uint32_t i = 0; i < ctb->target_count; ++i)
      if (!smb_cmd_answered(smb, i)) drop_one(ctb, i);
    smb->flags |= SMB_F_REDIRECTED;
  } else {
    const bool per_command = ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP;
    for (uint32_t k = 0; k < smb->hlist->used; ++k) {
      rhcl_entry_t &he = smb->hlist->entries[k];
      if (he.flags & RHCL_F_DONE) continue;
      for (uint32_t i = he.first_cmd; i < ctb->target_count; ++i) {
        drop_one(ctb, i);
        if (per_command) break;
      }
      he.flags |= RHCL_F_DONE;
    }
    smb->awaited = 0;
  }
  drop_message(smb);
  release_if_idle(ctb);
}

int cmdu_batch_redirect_response(send_msg_blk_t *smb, const uint8_t *answer, uint32_t len) {
  cmd_trkng_blk_t *ctb = owner_of(smb);
  if (!ctb) return refuse(REDIR_NO_BLOCK, smb, 0);
  if (ctb->genus != CTB_GENUS_DIRECT || (ctb->flags & (kFlagInternalA | kFlagInternalB)))
    return refuse(REDIR_NOT_BATCH, smb, ctb->genus);
  uint64_t id = 0;
  if (!answer_node_id(answer, len, kTrailerMarkRedirect | kTrailerMarkBatch, id))
    return refuse(REDIR_BAD_ANSWER, smb, len);
  if (smb->flags & SMB_F_REDIRECTED) return refuse(REDIR_ANSWERED, smb, smb->flags);
  if (!ctb->session) {
    skip_remaining_batch_cmds(smb);
    return REDIR_OK;
  }
  ptb_entry_t *e = entry_of(ctb, smb);
  const bool class_level = is_class_level(smb);
  rsrc_handle_cb_t *crec = class_level ? class_record(ctb) : nullptr;
  if (class_level && !crec) return refuse(REDIR_NO_RECORD, smb, ctb->class_id);
  if (class_level && ctb->target_count > 1 && !compactable(ctb)) return refuse(REDIR_NOT_BATCH, smb, ctb->flags2);
  if (class_level && !ctb->outstanding) return refuse(REDIR_ANSWERED, smb, ctb->index);
  uint16_t hops = 0;
  if (class_level) {
    hops = e ? e->hops : ctb->hops;
  } else {
    for (uint32_t k = 0; k < smb->hlist->used; ++k) {
      const rhcl_entry_t &he = smb->hlist->entries[k];
      if (!(he.flags & RHCL_F_DONE) && he.first_cmd < ctb->target_count) {
        if (!he.rhcb) return refuse(REDIR_NO_RECORD, smb, k);
        hops = std::max(hops, he.hops);
      }
    }
  }
  uint16_t node = node_from_id(smb, id);
  if (node == NO_NODE || (smb->domain == 1 && !dm_member(node))) hops = 0;

  const bool exhausted = smb->domain == 1 && hops == 0;
  if (smb->domain == 1 && !exhausted) {
    const uint16_t pd_id = e ? e->pd_id : get_mnpd_id_from_node(node);
    update_mnpd_pnc(ctb->class_id, pd_id, node);
  }
  if (class_level) {
    if (exhausted) {
      cmdu_DD_hop_count_exhausted(ctb, smb, nullptr, 0);
    } else {
      cmdu_redirect_command(ctb, node, nullptr, 0, hops, e);
      drop_class_batch(ctb, smb);
    }
    smb->flags |= SMB_F_REDIRECTED;
    drop_message(smb);
  } else {
    for (uint32_t k = 0; k < smb->hlist->used; ++k) {
      rhcl_entry_t &he = smb->hlist->entries[k];
      if ((he.flags & RHCL_F_DONE) || he.first_cmd >= ctb->target_count) continue;
      if (exhausted) {
        cmdu_DD_hop_count_exhausted(ctb, smb, static_cast<rsrc_handle_cb_t *>(he.rhcb), he.first_cmd);
      } else {
        cmdu_redirect_command(ctb, node, static_cast<rsrc_handle_cb_t *>(he.rhcb), he.first_cmd, hops, e);
        lower_awaited(smb, entry_answers(ctb, he.first_cmd));
      }
      he.flags |= RHCL_F_DONE;
    }
    if (!smb->awaited || (ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP)) drop_message(smb);
  }
  if (exhausted) {
    release_if_idle(ctb);
    vqp_complete_response_queue();
  }
  return REDIR_OK;
}

int cmdu_redirect_event(cmd_trkng_blk_t *reg, const uint8_t *answer, uint32_t len,
                        const vn_resource_handle_t *rh, int32_t entry_index) {
  if (!reg || reg->eye_catcher != CTB_EYE || reg->genus != CTB_GENUS_EVENT_REG) return refuse(REDIR_NO_BLOCK, nullptr, 0);
  const int dom = reg->flags & SCOPE_PD ? 0 : reg->flags & SCOPE_DM ? 1 : -1;
  if (dom < 0) return refuse(REDIR_NO_BLOCK, nullptr, reg->flags);
  uint64_t id = 0;
  if (!answer_node_id(answer, len, kTrailerMarkRedirect, id)) return refuse(REDIR_BAD_ANSWER, nullptr, len);
  const uint16_t node = get_node_num_from_ID(domain_entry(dom), id);
  if (node == NO_NODE) return refuse(REDIR_NO_NODE, nullptr, static_cast<uint32_t>(id));
  ptb_entry_t *e = nullptr;
  if (entry_index >= 0) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(reg->ptb);
    if (!ptb || static_cast<uint32_t>(entry_index) >= ptb->count) return refuse(REDIR_BAD_ENTRY, nullptr, entry_index);
    e = &ptb->entries[entry_index];
  }
  const bool class_level = reg->flags & kFlagClassLevel;
  rsrc_handle_cb_t *rec = nullptr;
  if (class_level) {
    if (!class_record(reg)) return refuse(REDIR_NO_RECORD, nullptr, reg->class_id);
    if (dom == 1 && !e) return refuse(REDIR_BAD_ENTRY, nullptr, 0xFFFFFFFFu);
  } else {
    rec = rh ? rh_find(rh) : nullptr;
    if (!rec) return refuse(REDIR_NO_RECORD, nullptr, reg->class_id);
  }
  if (dom == 0 && !instance_of(reg, rec)) return refuse(REDIR_NO_INSTANCE, nullptr, reg->class_id);

  const uint16_t to = cmdu_redirect_command(reg, node, rec, 0, 2, e);
  if (to == NO_NODE || dom != 1) return REDIR_OK;  // the instance module keeps peer-domain redirects
  if (rec && (rec->flags & RHCB_F_PN_VALID)) {
    rec->u.preferred = to;
  } else {
    const uint16_t pd_id = e ? e->pd_id : get_mnpd_id_from_node(to);
    if (pd_id != NO_NODE) update_mnpd_pnc(reg->class_id, pd_id, to);
  }
  return REDIR_OK;
}

namespace {
// One reply of the block's first command from its class error reply routine, the final one
// when the command expects no more.
uint8_t *reply_first(cmd_trkng_blk_t *ctb, const rsrc_handle_cb_t *rec, uint32_t error, const cmd_err_desc_t *ced) {
  ctb_target_t &t = ctb->targets[0];
  const vqp_gce_fn fn = t.cmd_code < CMD_VGF_ROWS ? cmd_vgf_funcs[t.cmd_code].class_error_reply : nullptr;
  if (!fn) return nullptr;
  const bool final_reply = t.outstanding == 0;
  uint8_t *r = fn(ctb, 0, 1, rec ? &rec->rh : nullptr, error, nullptr, ced, final_reply ? 0 : 1, t.reply_id);
  if (r && final_reply) mark_final(r);
  return r;
}
}  // namespace

void cmdu_redirect_query_d_cmd(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec,
                               uint16_t first, uint16_t hops) {
  drop_one(ctb, 0);
  log_conn_cb_t *lc = ctb->session;
  const bool resource_level = rec && rec != class_record(ctb);
  const node_ID_info_t *to = node_entry(domain_entry(0), node);
  const bool client = lc && lc->socket >= 0;
  if (!(ctb->flags & RT_PEER_DOMAINS) || ((ctb->flags & SCOPE_DM) && client) || (!client && !to)) {
    const char *name = lc && lc->node_name ? lc->node_name : Unknown_Node_Name;
    cmd_err_desc_t *ced = vqp_make_ced(ctb->locale, kMsg2610_426, "s", name);
    reply_first(ctb, resource_level ? rec : nullptr, kErrNotAvailable, ced);
    std::free(ced);
  } else if (!client) {
    // A peer's query: the peer follows the redirect itself.
    if (uint8_t *r = reply_first(ctb, resource_level ? rec : nullptr, 0, nullptr)) {
      uint32_t trailer;
      std::memcpy(&trailer, r + 52, 4);
      uint16_t marks;
      std::memcpy(&marks, r + trailer + 12, 2);
      marks = static_cast<uint16_t>(marks | kTrailerMarkRedirect);
      std::memcpy(r + trailer + 12, &marks, 2);
      std::memcpy(r + trailer + 16, &to->node_id, 8);
    }
  } else {
    cmdu_redirect_command(ctb, node, resource_level ? rec : nullptr, first, std::max<uint16_t>(hops, 2), nullptr);
    if (resource_level) {
      ++ctb->outstanding;
      ++ctb->targets[0].outstanding;
    }
  }
}

void cmdu_redirect_reg_cmd(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec) {
  log_conn_cb_t *lc = ctb->session;
  const bool client = lc && lc->socket >= 0;
  const bool resource_level = rec && rec != class_record(ctb);
  rsrc_handle_cb_t *crec = class_record(ctb);
  const vn_resource_handle_t *rh = resource_level ? &rec->rh : crec ? &crec->rh : nullptr;
  gettimeofday(&current_timestamp, nullptr);
  if (!(ctb->flags & RT_PEER_DOMAINS) || ((ctb->flags & SCOPE_DM) && client)) {
    const char *name = lc && lc->node_name ? lc->node_name : Unknown_Node_Name;
    cmd_err_desc_t *ced = vqp_make_ced(ctb->locale, kMsg2610_426, "s", name);
    evgen_err_event_notify(ctb, rh, kErrNotAvailable, 0, ced, nullptr, 0, nullptr, node);
    std::free(ced);
  } else if (!client) {
    // A peer's registration: the peer follows the resource itself.
    evgen_err_event_notify(ctb, rh, 0, 0, nullptr, nullptr, 0, nullptr, node);
  } else {
    cmdu_redirect_command(ctb, node, resource_level ? rec : nullptr, 0, 2, nullptr);
  }
}

// ---- hop count exhausted --------------------------------------------------------------------------

void cmdu_DD_hop_count_exhausted(cmd_trkng_blk_t *ctb, send_msg_blk_t *smb, rsrc_handle_cb_t *rec,
                                 uint16_t first_cmd) {
  if (ctb->genus == CTB_GENUS_EVENT_REG) return;
  const char *name = get_node_name_from_number(1, smb->node);
  if (ctb->flags & kFlagFetchEnum) {
    cmd_enumerate_rsp(ctb, nullptr, 0, 7, name, nullptr, nullptr, nullptr, 0);
    drop_one(ctb, 0);
    lower_awaited(smb, 1);
    return;
  }
  if (ctb->flags & kFlagInternalB) {
    // Acting for another block: its answers go there, found by the origin it was made for.
    cmd_trkng_blk_t *other = ctb_find(ctb->origin_index, ctb->origin_seq);
    if (!other && trc_on(TRC_PCI, 0)) trc_printf("redirect: block %u acts for a block that went\n", ctb->index);
    drop_one(ctb, 0);
    lower_awaited(smb, 1);
    return;
  }
  cmd_err_desc_t *ced = vqp_make_ced(ctb->locale, kMsg2610_426, "s", name);
  const bool class_batch = !rec && ctb->target_count > 1 && smb->status_words;
  uint32_t last = ctb->target_count;
  if ((ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP) && rec) last = std::min<uint32_t>(last, first_cmd + 1u);
  for (uint32_t i = first_cmd; i < last; ++i) {
    if (class_batch && smb_cmd_answered(smb, i)) continue;
    ctb_target_t &t = ctb->targets[i];
    const vqp_gce_fn fn = t.cmd_code < CMD_VGF_ROWS ? cmd_vgf_funcs[t.cmd_code].class_error_reply : nullptr;
    const bool final_reply = t.outstanding <= 1 && !(ctb->flags & kFlagFetchPending);
    if (fn) {
      uint8_t *r = fn(ctb, i, 1, rec ? &rec->rh : nullptr, kErrNotAvailable, nullptr, ced, final_reply ? 0 : 1, i);
      if (r && final_reply) mark_final(r);
    }
    drop_one(ctb, i);
    lower_awaited(smb, 1);
  }
  std::free(ced);
}

// ---- scheduled redirects --------------------------------------------------------------------------

namespace {

bool resolve(uintptr_t ctb_key, uintptr_t smb_key, cmd_trkng_blk_t *&ctb, send_msg_blk_t *&smb) {
  ctb = ctb_find(static_cast<uint32_t>(ctb_key >> 32), static_cast<uint32_t>(ctb_key));
  smb = smb_find(static_cast<uint32_t>(smb_key >> 32), static_cast<uint32_t>(smb_key));
  return ctb && smb && smb->ctb == ctb;
}

// The client block behind the failed message (the block itself, or the one it acts for).
cmd_trkng_blk_t *client_block(cmd_trkng_blk_t *ctb) {
  if (!(ctb->flags & (kFlagInternalA | kFlagInternalB))) return ctb;
  if (!(ctb->flags & (kFlagFetchEnum | kFlagInternalB))) return nullptr;
  return ctb->flags & kFlagFetchEnum ? ctb : ctb_find(ctb->origin_index, ctb->origin_seq);
}

}  // namespace

void cmdu_scheduled_redirect(uintptr_t ctb_key, uintptr_t smb_key) {
  cmd_trkng_blk_t *ctb;
  send_msg_blk_t *smb;
  if (!resolve(ctb_key, smb_key, ctb, smb)) {
    if (trc_on(TRC_PCI, 0)) trc_printf("redirect: scheduled redirect for blocks that went\n");
    return;
  }
  const uint8_t genus = ctb->genus;
  switch (genus) {
    case CTB_GENUS_EVENT_REG:
      // A registration that ended meanwhile is told as any failed message.
      if (!(ctb->flags & CTB_F_REGISTERED) || !ctb->genus_blk) {
        pci_no_node_error_subdivided(smb);
        return;
      }
      break;
    case CTB_GENUS_QDA:
    case CTB_GENUS_DIRECT:
    case CTB_GENUS_QEVENT: {
      const bool internal = ctb->flags & (kFlagInternalA | kFlagInternalB);
      if (internal && (smb->flags & SMB_F_ANSWERED)) return;
      cmd_trkng_blk_t *client = client_block(ctb);
      if (!client || !client->session) {
        pci_no_node_error_subdivided(smb);
        return;
      }
      break;
    }
    case CTB_GENUS_QDEF:
      break;
    default:
      return;
  }
  const bool early = smb->flags & SMB_F_REDIR_EARLY;
  const uint16_t failed = smb->node;
  const int dom = smb->domain;
  ptb_entry_t *e = entry_of(ctb, smb);
  uint16_t alt = node_number_SR, inc = 1;
  bool no_alt = false;
  const bool reg = genus == CTB_GENUS_EVENT_REG;
  if (dom == 1) {
    inc = reg ? 1 : 0;
    // Only a member of a managed peer domain (one still known) has alternates; without one
    // the hops run out.
    const bool has_domain = e ? mnpd_by_id(e->pd_id) != nullptr : dm_member(failed);
    alt = has_domain ? get_alt_node_in_mnpd(ctb, failed, &e) : NO_NODE;
    no_alt = alt == NO_NODE;
  }
  bool answered = false;
  if (is_class_level(smb)) {
    if (reg && early && alt == failed) {
      // The node is back and serves it again: nothing to move.
    } else if (!(smb->flags & (SMB_F_ANSWERED | SMB_F_REDIRECTED))) {
      if (early && alt == failed && e) e->hops = 0;
      if (!no_alt && (!e || e->hops != 0 || reg)) {
        const uint16_t hops = e ? static_cast<uint16_t>(e->hops + inc) : static_cast<uint16_t>(ctb->hops + 1);
        cmdu_redirect_command(ctb, alt, nullptr, 0, hops, e);
        if (dom == 0 && (reg || genus == CTB_GENUS_QDA)) {
          rsrc_class_ctrl *cc = vqp_class(ctb->class_id);
          if (auto *ri = cc ? static_cast<rsrc_inst_t *>(inst_class_instance(cc)) : nullptr) inst_reset_redir_state(ri);
        }
        if (reg) {
          // a registration expects nothing from the message any more
        } else if (ctb->target_count > 1 && smb->status_words) {
          drop_class_batch(ctb, smb);
        } else {
          for (uint32_t i = 0; i < ctb->target_count; ++i) drop_one(ctb, i);  // one answer each from it
        }
      } else {
        cmdu_DD_hop_count_exhausted(ctb, smb, nullptr, 0);
        answered = true;
      }
    }
  } else {
    for (uint32_t k = 0; k < smb->hlist->used; ++k) {
      rhcl_entry_t &he = smb->hlist->entries[k];
      if ((he.flags & RHCL_F_DONE) || he.first_cmd >= ctb->target_count || !he.rhcb) continue;
      auto *rec = static_cast<rsrc_handle_cb_t *>(he.rhcb);
      uint16_t hops = he.hops;
      const bool on_failed =
          (vn_rh_half(&rec->rh, 0) & VN_RH_HAS_NODE_ID) &&
          get_node_num_from_ID(domain_entry(dom), (uint64_t(rec->rh.id[0]) << 32) | rec->rh.id[1]) == failed;
      const bool stay = early && (alt == failed || on_failed);
      if (reg) {
        // A registration's resource is moved unless its node is back; without an alternate
        // there is nowhere to move it.
        if (!stay && !no_alt &&
            cmdu_redirect_command(ctb, alt, rec, he.first_cmd, static_cast<uint16_t>(hops + inc), e) != NO_NODE &&
            dom == 0) {
          // A resource never looked at here has no instance to reset.
          if (auto *ri = static_cast<rsrc_inst_t *>(instance_of(ctb, rec))) inst_reset_redir_state(ri);
        }
        he.flags |= RHCL_F_DONE;
        continue;
      }
      if (stay) hops = 0;
      if (dom == 1 && (hops == 0 || no_alt)) {
        cmdu_DD_hop_count_exhausted(ctb, smb, rec, he.first_cmd);
        answered = true;
      } else {
        cmdu_redirect_command(ctb, alt, rec, he.first_cmd, static_cast<uint16_t>(hops + inc), e);
        if (dom == 0 && genus == CTB_GENUS_QDA)
          if (auto *ri = static_cast<rsrc_inst_t *>(instance_of(ctb, rec))) inst_reset_redir_state(ri);
      }
      he.flags |= RHCL_F_DONE;
    }
  }
  if (reg && ctb->outstanding) --ctb->outstanding;  // the message's own answer
  drop_message(smb);
  release_if_idle(ctb);
  if (answered) vqp_complete_response_queue();
}

int cmdu_check_sched_redirect(const void *, uintptr_t ctb_key, uintptr_t smb_key, uintptr_t node) {
  cmd_trkng_blk_t *ctb;
  send_msg_blk_t *smb;
  if (!resolve(ctb_key, smb_key, ctb, smb)) return 0;  // its blocks went: nothing left to run
  if (smb->domain != 1 || smb->node != node) return 1;
  smb->flags |= SMB_F_REDIR_EARLY;
  cmdu_scheduled_redirect(ctb_key, smb_key);
  return 0;
}
