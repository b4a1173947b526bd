// Local processing of event registrations, query events and unregisters: the first pass that
// records a registration and answers the client before any event, the local pass that ties it
// to this node's instances and starts monitoring, and the passes that query and end it.
#define KVQD_SRC "kvqd_cmdproc"
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd_engine_later.h"
#include "kvqd_err.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_intake.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "kvqd_mnpd.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_domain.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

constexpr uint32_t kMsgNoSuchReg = 88, kMsgNotHere = 156, kMsgNoSelection = 125;
constexpr uint32_t kErrNoSelection = 0x40009;
constexpr uint32_t kErrNotHere = 0x40014, kErrDomainLevel = 0x4001C;

cmd_trkng_blk_t *blk(void *e) { return static_cast<cmd_trkng_blk_t *>(static_cast<gen_q_elem_t *>(e)->item); }
void put32(uint8_t *p, uint32_t v) { vn::store_u32(p, v, vn::host_order()); }

struct cmd_view {
  uint8_t *p = nullptr;
  uint32_t len = 0;
  uint32_t u32(uint32_t off) const {
    uint32_t v = 0;
    if (p) vn::Reader(p, len, vn::host_order()).peek_at(off, v);
    return v;
  }
  void set(uint32_t off, uint32_t v) const {
    if (p && uint64_t(off) + 4 <= len) put32(p + off, v);
  }
};

cmd_view view(const cmd_trkng_blk_t *c) {
  cmd_view v;
  if (c->cmd_buf && c->cmd_buf->slots_used) {
    v.p = static_cast<uint8_t *>(c->cmd_buf->slots[0].buf);
    v.len = c->cmd_buf->slots[0].length;
  }
  return v;
}

bool is_client(const cmd_trkng_blk_t *c) { return c->session && c->session->socket >= 0; }

// A target that names no node: an empty node list, or a peer-domain tracking block with
// neither peer domains nor nodes.
bool empty_target(const cmd_trkng_blk_t *c) {
  // A session of local scope is served here whatever the node list holds (routing ignores it).
  if ((c->flags & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM)) == SCOPE_LOCAL) return false;
  if ((c->flags & RT_NODES) && !(c->flags & CTB_F_SINGLE_NODE) && c->select_data &&
      static_cast<const node_list_t *>(c->select_data)->count == 0)
    return true;
  if (auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(c->ptb))
    return ptb->count == 0 && (!ptb->nodes || ptb->nodes->count == 0);
  return false;
}

rsrc_class_ctrl *class_of(uint16_t id) {
  return rsrc_class_ctrl_ptrs && id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
}

// The daemon reply of a registration command: the common head, the registration id at 16.
uint8_t *reply(cmd_trkng_blk_t *c, uint32_t size, uint32_t reg_id, uint32_t err, const cmd_err_desc_t *ced,
               bool final, uint8_t **trailer = nullptr) {
  if (!c->session || !c->target_count) return nullptr;
  const ctb_target_t &t = c->targets[0];
  xcb_slot_t *s = vqprsp_d_common(c->session, c->class_id, cmd_vgf_funcs[t.cmd_code % CMD_VGF_ROWS].code_word,
                                  t.reply_id, 1, size, err, nullptr, ced, !final, 0, trailer);
  auto *r = static_cast<uint8_t *>(s->buf);
  put32(r + 16, reg_id);
  if (final) put32(r + 12, RSP_F_FINAL);
  return r;
}

void no_such_reg(cmd_trkng_blk_t *c, uint32_t size, uint32_t reg_id) {
  cmd_err_desc_t *ced = vqp_make_ced(c->locale, kMsgNoSuchReg, "");
  reply(c, size, reg_id, REG_ERR_BAD_REG_ID, ced, true);
  std::free(ced);
}

void unlink_from_session(cmd_trkng_blk_t *c) {
  if (c->next) {
    static_cast<cmd_trkng_blk_t *>(c->prev)->next = c->next;
    static_cast<cmd_trkng_blk_t *>(c->next)->prev = c->prev;
  }
  c->next = c->prev = nullptr;
  c->session = nullptr;
}

std::vector<int32_t> cached_ids(const cmd_trkng_blk_t *c) {
  cmd_view cv = view(c);
  uint32_t n = cv.u32(44);
  std::vector<int32_t> ids;
  if (uint64_t(48) + 4ull * n <= cv.len)
    for (uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<int32_t>(cv.u32(48 + 4 * i)));
  return ids;
}

// Stops what an ended registration alone used: monitoring, and the cached attributes.
void stop_unused(cmd_trkng_blk_t *reg, var_inst_t *stop, rsrc_inst_t *attrs, uint32_t nattrs) {
  if (stop) cmdu_start_stop_monitor(0, reg->class_id, 1, stop, reinterpret_cast<uintptr_t>(reg), reg->seq);
  if (!attrs) return;
  std::vector<int32_t> ids = cached_ids(reg);
  char kind = (reg->flags & CTB_F_CLASS_LEVEL) ? 'P' : 'p';
  inst_request_stop_pattr_caching(attrs, nattrs, kind, static_cast<uint32_t>(ids.size()), ids.data());
  for (rsrc_inst_t *ri = attrs, *n2; ri; ri = n2) {
    n2 = ri->chain_next;
    ri->chain_next = nullptr;
    ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
  }
}

// The variable instance of the registered attribute for one handle block (or the class's).
var_inst_t *var_for(uint16_t class_id, char kind, int32_t attr, rsrc_handle_cb_t *owner) {
  if (kind == 'd' || kind == 'D') return inst_find_var_inst(class_id, attr, kind, owner);
  return inst_find_cpa_var_inst(class_id, attr, kind, owner);
}

}  // namespace

// ---- registration ---------------------------------------------------------------------------

void cmd_pre_register(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  c->flags &= ~CTB_F_FIRST_PASS;
  cmd_view cv = view(c);
  cv.set(16, c->index);
  const uint32_t id = cv.u32(12);
  // Registrations of a session end with it.
  if (!cci_unreg_handler) cci_unreg_handler = reg_unreg_event_all;
  const bool client = is_client(c), class_level = c->flags & CTB_F_CLASS_LEVEL;
  // The select-and-monitor request carries its select string's length in 16 bits: a longer
  // string would reach the managers cut (or, at 64 KiB exactly, empty: every resource).
  const char *by_select = !class_level && cv.u32(4) == 0x48000003u ? sami_reg_select(c) : nullptr;
  const bool too_long = by_select && std::strlen(by_select) > kSamiSelectMax;
  bool record = !too_long && ((class_level && (c->flags & RT_NODES)) || client || !c->session ||
                              reg_check_for_prior_reg(c, cv.p, cv.len) != 0);
  int rc = REG_TABLE_OK;
  if (record && c->session) {
    rc = reg_register(c, cv.p, cv.len);
    if (rc == REG_TABLE_OK) {
      c->flags |= CTB_F_REGISTERED;
      if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 169, 2, id, c->index);
      rsrc_class_ctrl *cc = class_of(c->class_id);
      if (!class_level && cv.u32(4) == 0x48000003u) {
        // By select string: carried by select-and-monitor requests to the nodes of its target.
        if (const char *sel = sami_reg_select(c); sel && !empty_target(c)) {
          cmdu_make_sami_cmd(c, (cv.u32(24) & VQ_REG_OPTS_KEEP_REG) != 0, 0, 0, 0, sel);
          c->flags |= CTB_F_SAMI;
        }
      } else {
        if (!class_level && client) {
          // The one handle of the command, wherever it was placed; a handle the formatter could
          // not place (a client's node id without a preferred node) leaves the list empty.
          for (void *h : {c->hlist[0], c->hlist[1]}) {
            auto *hl = static_cast<rsrc_handle_list_t *>(h);
            if (!hl || hl->used - hl->next != 1) continue;
            auto *rhcb = static_cast<rsrc_handle_cb_t *>(hl->entries[hl->next].rhcb);
            reg_add_refresh_event_rsrc_list(c, &rhcb, 1, 0, 0);
            break;
          }
        }
        if (class_level && !client) c->flags |= CTB_F_LOCAL_ONLY;
        if (!client && (c->flags & RT_PEER_DOMAINS) && cc && inst_class_pending(cc))
          cmd_wait_for_class_caching(cc, c);
        else
          vqp_routing_queue_append(c);
      }
    }
  }
  // A refused id (out of the session's split words, or already held) and an expression that
  // does not compile here are command errors naming the id in the reply.
  if (too_long) {
    cmd_err_desc_t *ced = vqp_make_ced(c->locale, kMsgNoSelection, nullptr);
    reply(c, RSP_HEAD_LEN, id, kErrNoSelection, ced, true);
    std::free(ced);
    if (trc_on(TRC_CMDPROC, 0)) trc_printf("cmdproc: registration %u refused: select string too long\n", id);
  } else if (rc == REG_TABLE_OK) {
    reply(c, RSP_HEAD_LEN, id, 0, nullptr, true);
  } else {
    cmd_err_desc_t *ced = rc == REG_EXPR_FAILED ? nullptr : vqp_make_ced(c->locale, kMsgNoSuchReg, "");
    reply(c, RSP_HEAD_LEN, id, REG_ERR_BAD_REG_ID, ced, true);
    std::free(ced);
    if (trc_on(TRC_CMDPROC, 0)) trc_printf("cmdproc: registration %u refused (%d)\n", id, rc);
  }
  cmd_drop_elem(e);
  if (!(c->flags & CTB_F_REGISTERED)) {
    unlink_from_session(c);
    cmdu_release(c);
  }
}

void cmd_register_local_cmplt(cmd_trkng_blk_t *c) {
  cmd_view cv = view(c);
  const char kind = static_cast<char>(cv.u32(28) & 0xFF);
  const auto attr = static_cast<int32_t>(cv.u32(32));
  const bool by_select = cv.u32(4) == 0x48000003u;
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 171, 1, c->index);
  uint16_t initial = 0;
  if ((c->flags & CTB_F_CLASS_LEVEL) && (c->flags & 0x8000)) {
    initial = 3;
    c->flags &= ~0x8000u;
  }
  var_inst_t *chain = nullptr, **tail = &chain;
  uint32_t count = 0;
  std::vector<rsrc_handle_cb_t *> undefined;
  auto add = [&](var_inst_t *v, uint16_t mark) {
    if (!v) return;
    v->pending_mark = static_cast<uint8_t>(mark);
    v->req_next = nullptr;
    *tail = v;
    tail = &v->req_next;
    ++count;
  };
  if (c->flags & CTB_F_CLASS_LEVEL) {
    rsrc_class_ctrl *cc = class_of(c->class_id);
    rsrc_class_rt_t *rt = cc ? class_rt(c->class_id) : nullptr;
    auto *ri = rt ? static_cast<rsrc_inst_t *>(rt->class_rh.u.inst) : nullptr;
    if (ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node)
      cmdu_redirect_reg_cmd(c, ri->redir_node, nullptr);  // the class is served on another node
    else if (rt)
      add(var_for(c->class_id, kind, attr, &rt->class_rh), initial);
    c->flags |= CTB_F_LOCAL_DONE;
  } else if (auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0])) {
    for (uint32_t i = l->completed; i < l->next && i < l->used; ++i) {
      rhcl_entry_t &en = l->entries[i];
      if (en.flags & RHCL_F_DONE) continue;
      auto *rhcb = static_cast<rsrc_handle_cb_t *>(en.rhcb);
      if (!rhcb) continue;
      auto *ri = !(rhcb->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(rhcb->u.inst) : nullptr;
      if (ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node) {
        cmdu_redirect_reg_cmd(c, ri->redir_node, rhcb);  // served on another node
        continue;
      }
      const bool gone = rhcb->flags & RHCB_F_UNDEFINED;
      // Every undefined resource met is taken out afterwards, however many there are.
      if (gone) undefined.push_back(rhcb);
      if (gone && by_select) continue;
      uint16_t mark = (en.flags & 0x40) ? 1 : (en.flags & 0x80) ? 2 : (en.flags & 0x100) ? 3 : initial;
      add(var_for(c->class_id, kind, attr, rhcb), mark);
    }
    l->completed = l->next;
  }
  uint32_t nstart = 0;
  var_inst_t *start = count ? reg_assgn_insts(c, cv.p, cv.len, by_select, chain, count, &nstart) : nullptr;
  if (start) cmdu_start_stop_monitor(1, c->class_id, nstart, start, reinterpret_cast<uintptr_t>(c), c->seq);
  // The registering node's list drops the undefined ones; a peer's broker is told.
  if (!undefined.empty() && is_client(c))
    reg_remove_from_event_rsrc_list(c, undefined.data(), static_cast<uint32_t>(undefined.size()), 0);
  else if (!undefined.empty())
    cmdu_send_rh_to_unlink_from_erl(c, undefined.data(), static_cast<uint32_t>(undefined.size()));
}

namespace {


// Asks for the persistent attributes the registration's events carry, for the class or for
// each unprocessed resource; returns the number of values still awaited.
int request_caching(cmd_trkng_blk_t *c, const std::vector<int32_t> &ids) {
  rsrc_class_rt_t *rt = class_of(c->class_id) ? class_rt(c->class_id) : nullptr;
  // Found or made: an earlier registration or query may have made the instance already.
  auto instance = [c](char kind, rsrc_handle_cb_t *owner) {
    auto *ri = !(owner->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(owner->u.inst) : nullptr;
    return ri ? ri : inst_get_rsrc_inst(c->class_id, kind, owner);
  };
  if (c->flags & CTB_F_CLASS_LEVEL) {
    rsrc_inst_t *ri = rt ? instance('D', &rt->class_rh) : nullptr;
    if (ri && !is_client(c)) inst_reset_redir_state(ri);  // the peer expects this node to serve it
    if (!ri || (ri->ri_wait_flags & RI_F_REDIRECTED)) return 0;
    ri->chain_next = nullptr;
    return inst_request_pattr_caching(ri, 1, 'P', static_cast<uint32_t>(ids.size()), ids.data());
  }
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!l) return 0;
  rsrc_inst_t *chain = nullptr;
  uint32_t count = 0;
  for (uint32_t i = l->next; i < l->used; ++i) {
    rhcl_entry_t &en = l->entries[i];
    auto *rhcb = static_cast<rsrc_handle_cb_t *>(en.rhcb);
    if (!rhcb || (en.flags & RHCL_F_DONE)) continue;
    rsrc_inst_t *ri = instance('d', rhcb);
    if (ri && !is_client(c)) inst_reset_redir_state(ri);
    if (!ri || (ri->ri_wait_flags & RI_F_REDIRECTED)) {
      if (ri && ri->redir_node) cmdu_redirect_reg_cmd(c, ri->redir_node, rhcb);  // served on another node
      en.flags |= RHCL_F_DONE;
      continue;
    }
    if (ri->ri_wait_flags & RI_F_IN_CHAIN) continue;
    ri->ri_wait_flags |= RI_F_IN_CHAIN;
    ri->chain_next = chain;
    chain = ri;
    ++count;
  }
  l->next = l->used;
  return chain ? inst_request_pattr_caching(chain, count, 'p', static_cast<uint32_t>(ids.size()), ids.data()) : 0;
}

// The class's cached values arrived (or its manager went): the waiting block completes, or,
// unregistered meanwhile, withdraws what it asked for.
void pending_pac_done(void *object, int index, intptr_t) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, static_cast<uint32_t>(index)));
  if (!c || c->eye_catcher != CTB_EYE || !(c->flags & CTB_F_PATTR_WAIT)) return;
  cmd_send_pending_pac(static_cast<rsrc_class_ctrl *>(object), c);
}

}  // namespace

void cmd_send_pending_pac(rsrc_class_ctrl *cc, cmd_trkng_blk_t *c) {
  c->flags &= ~CTB_F_PATTR_WAIT;
  if (trc_on(TRC_CMDPROC, 2)) tr_record_values_32_1(KVQD_TRC_COMP, 172, 1, c->index);
  if ((c->flags & CTB_F_REGISTERED) && c->genus_blk) {
    cmd_register_local_cmplt(c);
  } else {
    std::vector<int32_t> ids = cached_ids(c);
    rsrc_inst_t *chain = nullptr;
    uint32_t count = 0;
    rsrc_class_rt_t *rt = class_of(c->class_id) ? class_rt(c->class_id) : nullptr;
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    if (c->flags & CTB_F_CLASS_LEVEL) {
      if (rt && (chain = static_cast<rsrc_inst_t *>(rt->class_rh.u.inst))) chain->chain_next = nullptr, count = 1;
    } else if (l) {
      for (uint32_t i = l->completed; i < l->next && i < l->used; ++i) {
        auto *rhcb = static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb);
        if (!rhcb || (l->entries[i].flags & RHCL_F_DONE)) continue;
        auto *ri = static_cast<rsrc_inst_t *>(rhcb->u.inst);
        KVQD_ASSERT(ri, c->index, i);
        if (ri->ri_wait_flags & RI_F_IN_CHAIN) continue;
        ri->ri_wait_flags |= RI_F_IN_CHAIN;
        ri->chain_next = chain;
        chain = ri;
        ++count;
      }
      l->completed = l->next;
    }
    if (chain) {
      inst_request_stop_pattr_caching(chain, count, (c->flags & CTB_F_CLASS_LEVEL) ? 'P' : 'p',
                                      static_cast<uint32_t>(ids.size()), ids.data());
      for (rsrc_inst_t *ri = chain, *n; ri; ri = n) {
        n = ri->chain_next;
        ri->chain_next = nullptr;
        ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
      }
    }
  }
  cmdu_release(c);
  // Peer registrations waiting on the class go on now.
  cmd_move_pending_to_routing(cc);
}

void cmd_register_local_dfl_error(cmd_trkng_blk_t *c) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (c->flags & CTB_F_CLASS_LEVEL) {
    reg_node_dfl_error(c, node_number_SR, kErrDomainLevel, nullptr, 0);
  } else if (l && l->next < l->used) {
    std::vector<uint8_t> entries(static_cast<size_t>(l->used - l->next) * 24, 0);
    uint32_t n = 0;
    for (uint32_t i = l->next; i < l->used; ++i)
      if (auto *rhcb = static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb))
        std::memcpy(entries.data() + 24 * n++, &rhcb->rh, sizeof rhcb->rh);
    reg_node_dfl_error(c, node_number_SR, kErrDomainLevel, entries.data(), n);
  }
  if (l) {
    free_rhcl(l);
    c->hlist[0] = nullptr;
  }
}

void cmd_register_local(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 170, 1, c->index);
  if (!(c->flags & CTB_F_REGISTERED) || !c->genus_blk) {
    cmdu_release(c);
    return;
  }
  if ((c->flags & RT_PEER_DOMAINS) && (c->flags & SCOPE_PD) && active_dfl < c->func_level) {
    cmd_register_local_dfl_error(c);
    cmdu_release(c);
    return;
  }
  if (c->flags & CTB_F_PATTR_WAIT) return;  // the wait's end completes what came meanwhile
  std::vector<int32_t> ids = cached_ids(c);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!ids.empty() && request_caching(c, ids) > 0) {
    if (trc_on(TRC_CMDPROC, 2)) tr_record_values_32_1(KVQD_TRC_COMP, 148, 1, c->index);
    c->flags |= CTB_F_PATTR_WAIT;
    sched_wait(pending_pac_done, class_of(c->class_id), static_cast<int>(c->index));
    return;
  }
  if (l) l->next = l->used;
  cmd_register_local_cmplt(c);
  cmdu_release(c);
}

// ---- unregister -----------------------------------------------------------------------------

void cmd_unreg(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  const uint32_t id = view(c).u32(12);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 173, 1, id);
  var_inst_t *stop = nullptr;
  rsrc_inst_t *attrs = nullptr;
  uint32_t nstop = 0, nattrs = 0;
  cmd_trkng_blk_t *reg = c->session ? reg_unreg_event(c->session, id, &stop, &nstop, &attrs, &nattrs) : nullptr;
  if (reg) {
    reg->flags &= ~CTB_F_REGISTERED;
    stop_unused(reg, stop, attrs, nattrs);
    cmdu_make_runreg_cmd(reg);  // the nodes it was sent to let it go too
    if (reg->flags & CTB_F_SAMI) cmdu_make_sami_cmd(reg, 0, 0, 0, 0, nullptr);
    reg_free_event_reg(reg);
    unlink_from_session(reg);
    cmdu_release(reg);
  }
  if (is_client(c)) {
    if (reg) reply(c, RSP_HEAD_LEN, id, 0, nullptr, true);
    else no_such_reg(c, RSP_HEAD_LEN, id);
  }
  cmdu_release(c);
}

void cmd_punreg(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 174, 1, c->index);
  var_inst_t *stop = nullptr;
  rsrc_inst_t *attrs = nullptr;
  uint32_t nstop = 0, nattrs = 0;
  if (cmd_trkng_blk_t *reg = reg_punreg_event(c, &stop, &nstop, &attrs, &nattrs))
    stop_unused(reg, stop, attrs, nattrs);
  if (c->outstanding) --c->outstanding;
  cmdu_release(c);
}

// ---- query event ----------------------------------------------------------------------------

namespace {
constexpr uint32_t kQeventReply = 64;
}

void cmd_pre_qevent(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  c->flags &= ~CTB_F_FIRST_PASS;
  cmd_view cv = view(c);
  const uint32_t id = cv.u32(12);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 383, 1, id);
  cmd_trkng_blk_t *reg = c->session ? reg_get_reg_ctb(c->session, id, 0) : nullptr;
  if (reg) {
    cmd_view rv = view(reg);
    cv.set(16, reg->index);
    if (cv.p && cv.len >= 28) {
      cv.p[20] = static_cast<uint8_t>(rv.u32(28) & 0xFF);
      cv.set(24, rv.u32(32));
    }
    c->class_id = reg->class_id;
    c->flags |= reg->flags & (RT_NODES | RT_PEER_DOMAINS | CTB_F_CLASS_LEVEL);
    if (reg_qevent_assign_rhs(c, reg)) {
      cmd_drop_elem(e);
      vqp_routing_queue_append(c);
      return;
    }
    reply(c, kQeventReply, id, 0, nullptr, true);
  } else {
    no_such_reg(c, kQeventReply, id);
  }
  cmd_drop_elem(e);
  c->outstanding = 0;
  for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
  cmdu_release(c);
}

void cmd_qevent(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  cmd_view cv = view(c);
  const uint32_t id = cv.u32(12);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 384, 1, id);
  cmd_trkng_blk_t *reg = nullptr;
  if (is_client(c)) {
    reg = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, cv.u32(16)));
    if (reg && (reg->eye_catcher != CTB_EYE || !reg->genus_blk || reg->session != c->session)) reg = nullptr;
  } else if (c->session) {
    reg = reg_get_reg_ctb(c->session, id, 0);
  }
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!reg) {
    no_such_reg(c, kQeventReply, id);
    if (l) l->completed = l->next = l->used;
    c->outstanding = 0;
    for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
    cmdu_release(c);
    return;
  }
  const char kind = static_cast<char>(cv.p && cv.len > 20 ? cv.p[20] : 'd');
  const auto attr = static_cast<int32_t>(cv.u32(24));
  const uint32_t from = l ? l->next : 0, to = l ? l->used : 0;
  KVQD_ASSERT(!c->target_count || to - from <= c->targets[0].outstanding, to - from, c->index);
  KVQD_ASSERT(to - from <= c->outstanding, to - from, c->outstanding);
  for (uint32_t i = from; i < to; ++i) {
    auto *rhcb = static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb);
    auto *ri = rhcb && !(rhcb->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(rhcb->u.inst) : nullptr;
    ctb_target_t &t = c->targets[0];
    if (t.outstanding) --t.outstanding;
    if (c->outstanding) --c->outstanding;
    const bool final = t.outstanding == 0;
    if (ri && (ri->ri_wait_flags & RI_F_REDIRECTED)) {
      // Served on another node now. A peer's broker asking for a globalized registration is
      // given that node and redirects; a client has no trailer to carry it: it is told the
      // resource is not available here, as in the case not globalized.
      const node_ID_info_t *serving = node_entry(&cluster_domain_info[0], ri->redir_node);
      uint8_t *trailer = nullptr;
      if (!is_client(c) && (reg->flags & RT_PEER_DOMAINS) && serving &&
          reply(c, kQeventReply, id, 0, nullptr, final, &trailer) && trailer) {
        std::memcpy(trailer + 16, &serving->node_id, 8);
        uint16_t marks;
        std::memcpy(&marks, trailer + 12, 2);
        marks |= 0x2;
        std::memcpy(trailer + 12, &marks, 2);
        continue;
      }
      const char *node = c->session && c->session->node_name ? c->session->node_name : "Unknown_Node_Name";
      cmd_err_desc_t *ced = vqp_make_ced(c->locale, kMsgNotHere, "s", node);
      reply(c, kQeventReply, id, kErrNotHere, ced, final);
      std::free(ced);
      continue;
    }
    var_inst_t *v = rhcb ? var_for(reg->class_id, kind, attr, rhcb) : nullptr;
    // Evaluated in query mode for this registration alone: its events, then their count.
    int sent = 0;
    if (v) {
      v->o.eval_next = nullptr;
      sent = evgen_eval(&v->o, static_cast<int64_t>(reg->index), 1);
    }
    if (uint8_t *r = reply(c, kQeventReply, id, 0, nullptr, final)) put32(r + 56, static_cast<uint32_t>(sent));
  }
  if (l) l->completed = l->next = to;
  cmdu_release(c);
}
