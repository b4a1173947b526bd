// kvqd_kvqmon: the managers' answers to the daemon's monitoring commands move instances on
// (kvqd_inst), apply the values they carry, send what the clients asked for meanwhile, and
// evaluate or redirect the registrations behind them. Also the values of the attribute
// notifications and ConfigChanged values the daemon makes itself.
#define KVQD_SRC "kvqd_kvqmon"
#include "kvqd_kvqmon.h"
#include "kvqd_sami.h"

#include "kvqd_kvqrsp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_inst_later.h"
#include "kvqd_kvq.h"
#include "kvqd_rmerr.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"

namespace {

using namespace kvqmsg;
constexpr uint16_t kRspLast = 0x1, kRspRedirect = 0x2;
constexpr uint32_t kMcmdClass = 0x8;
constexpr uint32_t kCtbRestartMatch = 0x400000;  // restarts a record's match-set monitoring
constexpr int kCntStateObserved = 37;
constexpr int kMsg220 = 184, kMsg221 = 185;
constexpr uint32_t kMaxIds = 4096;  // ids of one command copy taken for a redirect

// The error id of the block at `eoff` (0 for none); the body check found it readable.
uint32_t error_id_at(const Msg &msg, uint32_t eoff, kvq_rm_error *e) {
  if (eoff == kNone || kvq_read_rm_error(msg.r, eoff, e) != 0) return 0;
  return e->err.cu_error_id;
}

struct Answer {
  cmd_trkng_blk_t *ctb;
  rsrc_class_ctrl *cc;
  rsrc_inst_t *ri;
  bool resource;  // a resource control point's answer (kind 3)
  bool redirect;
  uint32_t pos;   // the handle-list position the answer names
};

// The command, class and instance an answer is for (no instance for match-set answers, which
// name the class); 0, or the result that refuses it. An answer to a command no longer tracked
// (201) is the caller's to ignore.
int val_tracked(rsrc_mgr_ctrl *m, const Msg &msg, Answer *a, bool instance) {
  uint16_t kind = u16_at(msg, 20);
  if (!instance && kind != 2) return 202;
  uint32_t w24 = u32_at(msg, 24), w28 = u32_at(msg, 28);
  uint32_t class_id;
  if (kind == 2) class_id = w24 & 0xFFFF;
  else if (kind == 3) class_id = w28 >> 16;
  else return 202;
  auto *ctb = static_cast<cmd_trkng_blk_t *>(ctb_sent_to_rm(m, u32_at(msg, 8)));
  if (!ctb) {
    if (trc_on(TRC_KVQCTRL, 1)) trc_printf("kvq: answer 0x%04x to no command (%u)\n", msg.code(), u32_at(msg, 8));
    return 201;
  }
  rsrc_class_ctrl *cc = rm_class(m, class_id);
  if (!cc || ctb->class_id != class_id) return 203;
  if (u32_at(msg, 16) >= ctb->target_count) return 204;
  rsrc_inst_t *ri = nullptr;
  if (instance && kind == 2) {
    ri = static_cast<rsrc_inst_t *>(inst_class_instance(cc));
  } else if (instance) {
    rsrc_handle_cb_t *b = rcp_at(static_cast<uint16_t>(class_id), w24 & 0xFFFFFF);
    if (!b) return 212;
    if ((b->token[0] & 0xFFFFFF) != (w24 & 0xFFFFFF) || (b->token[1] & 0xFFFF0000) != (w28 & 0xFFFF0000))
      return 213;
    if (!(b->flags & RHCB_F_PN_VALID)) ri = static_cast<rsrc_inst_t *>(b->u.inst);
  }
  if (instance && !ri) return 212;
  bool redirect = u16_at(msg, 6) & kRspRedirect;
  if (redirect) {
    if (cc->rc.rc_props & kMtypDivided) return 219;
    uint64_t node = 0;
    msg.r.peek_at(32, node);
    uint16_t n = get_node_num_from_ID(domain_entry(0), node);
    if (n == 65535 || n == node_number_SR) return 220;
    if (ri) {
      ri->redir_node = n;
      ri->ri_wait_flags |= RI_F_REDIRECTED;
    }
  }
  *a = {ctb, cc, ri, kind == 3, redirect, (w24 >> 24) | ((w28 & 0xFFFF) << 8)};
  return 0;
}

// The last answer for a target: the block expects one less and goes at none.
void last_answer(const Msg &msg, cmd_trkng_blk_t *ctb) {
  if ((u16_at(msg, 6) & kRspLast) && ctb->outstanding && --ctb->outstanding == 0) free_ctb_check(ctb);
}

// One entry of an answer: the attribute (variable) index, its error and, for starts, the
// slot, start flags and value.
struct Entry {
  uint32_t index, error;
  uint32_t eoff;  // of the error block, kNone for none
  uint32_t slot;
  uint16_t start_flags;
  uint32_t type, w1, w2;
};

// The entries of an answer: n of `size` bytes from `first`, the index at `index_at` and the
// error offset at `err_at`; for a redirect, the ids of the command copy, each redirected.
std::vector<Entry> entries(const Msg &msg, const Answer &a, uint32_t count_at, uint32_t first, uint32_t size,
                           uint32_t index_at, uint32_t err_at) {
  std::vector<Entry> out;
  if (a.redirect) {
    std::vector<int32_t> ids(kMaxIds);
    uint32_t n = cmdu_sent_attr_ids(a.ctb, a.resource ? a.pos : 0xFFFFFF, ids.data(), kMaxIds);
    for (uint32_t i = 0; i < n; ++i) {
      Entry x{};
      x.eoff = kNone;
      x.index = static_cast<uint32_t>(ids[i]);
      x.error = INST_ERR_REDIRECTED;
      out.push_back(x);
    }
    return out;
  }
  uint32_t n = u32_at(msg, count_at);
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = first + size * i;
    Entry &x = out[i];
    x.index = u32_at(msg, e + index_at);
    x.eoff = u32_at(msg, e + err_at);
    kvq_rm_error err;
    x.error = error_id_at(msg, x.eoff, &err);
    if (size == 32) {  // start monitoring
      x.slot = u32_at(msg, e);
      x.start_flags = u16_at(msg, e + 4);
      x.type = u32_at(msg, e + 12);
      x.w1 = u32_at(msg, e + 16);
      x.w2 = u32_at(msg, e + 20);
    } else if (size == 24) {  // enable: the value follows the index
      x.type = u32_at(msg, e + 4);
      x.w1 = u32_at(msg, e + 8);
      x.w2 = u32_at(msg, e + 12);
    }
  }
  return out;
}

// The n entries of 16 bytes from `first` and their error blocks lie inside the message.
int stop_body(const Msg &msg, uint32_t first) {
  uint32_t n = u32_at(msg, 40);
  if (uint64_t(first) + 16ull * n > msg.length) return KVQ_BODY_DOES_NOT_FIT;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t eoff = u32_at(msg, first + 16 * i + 8);
    kvq_rm_error e;
    if (eoff != kNone && kvq_read_rm_error(msg.r, eoff, &e) != 0) return KVQ_BODY_DOES_NOT_FIT;
  }
  return 0;
}

// Error ids an answer may carry: 0, "undefined" from a resource, and for starts and enables
// "not supported" and "redirected".
bool accepted(uint32_t error, bool resource, bool start) {
  return error == 0 || (resource && error == INST_ERR_UNDEFINED) ||
         (start && (error == INST_ERR_NOT_SUPPORTED || error == INST_ERR_REDIRECTED));
}

void collect(var_inst_t *v, rvo_var **chain) {
  if (v && v->o.has_predicates) {
    v->o.eval_next = *chain;
    *chain = &v->o;
  }
}

// Collected variables follow a moved resource or are evaluated where they are.
void redirect_or_eval(const Answer &a, rvo_var *chain) {
  if (!chain) return;
  if (a.redirect || (a.ri->ri_wait_flags & RI_F_REDIRECTED)) reg_redirect(var_of(chain), 0, 0);
  else evgen_eval_vars(chain);
}

cmd_trkng_blk_t *class_mcmd(const Answer &a) {
  cmd_trkng_blk_t *mcmd = cmdu_make_common_mcmd(a.cc->rc.rc_class_id);
  if (!a.resource) mcmd->flags |= kMcmdClass;
  return mcmd;
}

void present(var_inst_t *v) {
  v->o.flags &= static_cast<uint16_t>(~VI_NO_VALUE);
  inst_set_present(v);
}

// The daemon's record of a manager that left the variable unmonitored: its name for the log.
void log_start_error(rsrc_mgr_ctrl *m, const Msg &msg, const Answer &a, const var_inst_t *v, const Entry &x) {
  const char *attr = v->o.attr && v->o.attr->u_ra_name ? v->o.attr->u_ra_name : "";
  const char *cls = a.cc->rc.u_rc_name ? a.cc->rc.u_rc_name : "";
  KVQD_LOG_ERR(a.resource ? kMsg220 : kMsg221, x.error, attr, cls, m->rm.rm_name ? m->rm.rm_name : "");
  kvq_rm_error e;
  if (x.eoff != kNone && kvq_read_rm_error(msg.r, x.eoff, &e) == 0) log_rm_error(e);
}

int refused(int rc) { return rc == 201 ? 0 : rc; }  // a command no longer tracked: ignored

}  // namespace

// ---- values ----------------------------------------------------------------------------------

void update_attr_value(var_inst_t *v, const kvq_value_ref &val) {
  bool ptr = cu_dtc_is_ptr(v->type);
  if (ptr) std::free(v->o.prev_value.ptr_void);
  v->o.prev_value = v->o.value;
  v->prev_len = v->len;
  vn_value_t nv{};
  if (ptr) {
    v->len = 0;
    if (val.w1 != kNone) {
      // The body check placed the block inside the data area.
      nv.ptr_void = kvqd_malloc_clear(val.w2 ? val.w2 : 1);
      vn::Reader r = val.msg->r;
      if (r.seek(uint64_t(val.area) + val.w1)) r.bytes(static_cast<uint8_t *>(nv.ptr_void), val.w2);
      v->len = val.w2;
    }
  } else if (val.type == VN_NONE) {
    nv.val_uint64 = 1;
  } else if (val.type == VN_INT64 || val.type == VN_UINT64 || val.type == VN_FLOAT64) {
    // The two words as the manager (on this host) stored the 8-byte value.
    uint32_t words[2] = {val.w1, val.w2};
    std::memcpy(&nv, words, 8);
  } else {
    nv.val_uint32 = val.w1;
  }
  v->o.value = nv;
}

int do_dattr_obsv(var_inst_t *v, const kvq_value_ref &val, rvo_var **chain) {
  if (val.type != static_cast<uint32_t>(v->type)) return 105;
  uint16_t &f = v->o.flags;
  if (!(f & (VI_STARTED_R | VI_STARTED_Q))) {
    if (trc_on(TRC_INSTS, 1)) trc_printf("inst: value for unmonitored variable %d\n", v->attr_id);
    return 0;
  }
  if (f & VI_NO_DATA) {
    f &= static_cast<uint16_t>(~VI_NO_DATA);
    if (vi_is_shm(v)) return rvo_add_shm_var(&v->o) == 0 ? 0 : KVQ_BODY_DOES_NOT_FIT;
  }
  update_attr_value(v, val);
  ++daemon_cntrs[kCntStateObserved];
  if (f & VI_NO_VALUE) {
    present(v);
    if (v->o.ri->ri_wait_flags & RI_F_WAITING) sched_wakeup_ri(v->o.ri, 0);
  }
  collect(v, chain);
  return 0;
}

int do_pattr_update(rsrc_inst_t *ri, uint32_t index, const kvq_value_ref &val, rvo_var **chain) {
  bool cls = ri->cc->rt && ri->owner == &ri->cc->rt->class_rh;
  uint32_t n = inst_attr_count(ri->cc, cls ? 'P' : 'p');
  if (index >= n) return 0;  // not an attribute here: not cached
  const rsrc_pattr_t *def = &(cls ? ri->cc->rc.u_rc_pattrsC : ri->cc->rc.u_rc_pattrs)[index];
  if (val.type != static_cast<uint32_t>(def->ra_data_type)) return 105;
  cached_pattr_t *cp = inst_cached_pattr(ri, static_cast<int32_t>(index));
  if (!cp || (cp->flags & CPA_LOCAL_UNDEF)) {
    if (trc_on(TRC_INSTS, 1)) trc_printf("inst: value for attribute %u not cached\n", index);
    return 0;
  }
  if (var_inst_t *v = cp->var) {
    update_attr_value(v, val);
    cp->value = v->o.value;  // shares the variable's copy
    cp->len = v->len;
    collect(v, chain);
    return 0;
  }
  // Without a variable the cached attribute owns its data; a scratch variable converts.
  var_inst_t tmp{};
  tmp.type = def->ra_data_type;
  tmp.o.value = cp->value;
  tmp.len = cp->len;
  update_attr_value(&tmp, val);
  if (cu_dtc_is_ptr(tmp.type)) std::free(tmp.o.prev_value.ptr_void);
  cp->value = tmp.o.value;
  cp->len = tmp.len;
  return 0;
}

int kvqnot_apply_values(rsrc_inst_t *ri, const Msg &msg, uint32_t first, uint32_t n, uint32_t area,
                        int persistent) {
  rvo_var *chain = nullptr;
  int rc = 0;
  for (uint32_t i = 0; i < n && rc == 0; ++i) {
    uint32_t e = first + 16 * i;
    uint32_t index = u32_at(msg, e);
    kvq_value_ref val{&msg, area, u32_at(msg, e + 4), u32_at(msg, e + 8), u32_at(msg, e + 12)};
    if (persistent) {
      rc = do_pattr_update(ri, index, val, &chain);
      continue;
    }
    var_inst_t *v = index < ri->var_slots - 1 ? ri->vars[index] : nullptr;
    if (v) rc = do_dattr_obsv(v, val, &chain);
    else if (trc_on(TRC_INSTS, 1)) trc_printf("inst: value for variable %u not monitored\n", index);
  }
  if (chain) evgen_eval_vars(chain);  // what was applied before a failing entry stays applied
  return rc;
}

void kvqnot_rsrc_undefined(rsrc_class_ctrl *cc, rsrc_handle_cb_t *rhcb) {
  if (!rhcb || (rhcb->flags & RHCB_F_PN_VALID) || !rhcb->u.inst) return;
  inst_mark_var_insts(static_cast<rsrc_inst_t *>(rhcb->u.inst), 0, 0, 'd');
  if (!inst_class_pending(cc)) sched_wakeup(cc, -1, 0);
}

void kvqnot_rsrc_moved_to(rsrc_handle_cb_t *rhcb, uint16_t node) {
  if (!rhcb || rhcb->flags >= RHCB_F_UNDEFINED || (rhcb->flags & RHCB_F_PN_VALID) || !rhcb->u.inst) {
    if (trc_on(TRC_INSTS, 1)) trc_printf("inst: moved resource without instance\n");
    return;
  }
  auto *ri = static_cast<rsrc_inst_t *>(rhcb->u.inst);
  ri->ri_wait_flags |= RI_F_REDIRECTED;
  ri->redir_node = node;
  rvo_var *chain = nullptr;
  for (uint32_t s = 0; s < ri->cpa_slots; ++s)
    if (ri->cpa[s]) collect(ri->cpa[s]->var, &chain);
  for (uint32_t s = 0; s < ri->var_slots; ++s) collect(ri->vars[s], &chain);
  if (chain) reg_redirect(var_of(chain), 0, 0);
}

// ---- answers ---------------------------------------------------------------------------------

int kvqrsp_enable_pattr_not(rsrc_mgr_ctrl *m, Msg &msg) {
  Answer a;
  if (int rc = val_tracked(m, msg, &a, true)) return refused(rc);
  std::vector<Entry> list = entries(msg, a, 48, 56, 24, 0, 16);
  if (list.empty() && !a.redirect) return 207;
  bool moved = a.ri->ri_wait_flags & RI_F_REDIRECTED;
  uint32_t area = u32_at(msg, 40);
  std::vector<int32_t> disable;
  rvo_var *chain = nullptr;
  int rc = 0;
  for (const Entry &x : list) {
    cached_pattr_t *cp = inst_cached_pattr(a.ri, static_cast<int32_t>(x.index));
    // An answer for an attribute not being enabled here is not ours to take.
    if (!accepted(x.error, a.resource, true) || !cp || !(cp->flags & CPA_ENABLE_OUT)) {
      rc = 218;
      break;
    }
    if (inst_complete_pattr_caching(a.ri, cp, x.error) == 1) {
      disable.push_back(static_cast<int32_t>(x.index));
    } else if (x.error == 0 && !moved) {
      if ((rc = do_pattr_update(a.ri, x.index, {&msg, area, x.type, x.w1, x.w2}, &chain))) break;
    } else if (x.error == INST_ERR_NOT_SUPPORTED || x.error == INST_ERR_REDIRECTED || moved) {
      collect(cp->var, &chain);
    }
  }
  if (!disable.empty())
    cmdu_enable_disable_pattr_notify(0, 1, class_mcmd(a), a.ri, disable.data(), static_cast<uint32_t>(disable.size()));
  redirect_or_eval(a, chain);
  if (!inst_class_pending(a.cc)) sched_wakeup(a.cc, -1, 0);
  if (rc == 0) last_answer(msg, a.ctb);
  return rc;
}

int kvqrsp_disable_pattr_not(rsrc_mgr_ctrl *m, Msg &msg) {
  if (int rc = stop_body(msg, 48)) return rc;
  Answer a;
  if (int rc = val_tracked(m, msg, &a, true)) return refused(rc);
  std::vector<Entry> list = entries(msg, a, 40, 48, 16, 0, 8);
  if (list.empty()) return 207;
  std::vector<int32_t> enable;
  int rc = 0;
  for (const Entry &x : list) {
    cached_pattr_t *cp = inst_cached_pattr(a.ri, static_cast<int32_t>(x.index));
    if (!accepted(x.error, a.resource, false) || !cp || !(cp->flags & CPA_DISABLE_OUT)) {
      rc = 218;
      break;
    }
    if (inst_complete_stop_pattr_caching(a.ri, cp, x.error) == 1) enable.push_back(static_cast<int32_t>(x.index));
  }
  if (!enable.empty()) {
    uint32_t n = static_cast<uint32_t>(enable.size());
    cmdu_enable_disable_pattr_notify(1, 1, class_mcmd(a), a.ri, enable.data(), n);
    inst_add_pending(a.cc, static_cast<int32_t>(n));  // the class waits for these as for any enable
  }
  if (rc == 0) last_answer(msg, a.ctb);
  return rc;
}

int kvqrsp_start_monitor(rsrc_mgr_ctrl *m, Msg &msg) {
  Answer a;
  if (int rc = val_tracked(m, msg, &a, true)) return refused(rc);
  std::vector<Entry> list = entries(msg, a, 48, 56, 32, 8, 24);
  if (list.empty() && !a.redirect) return 207;
  bool moved = a.ri->ri_wait_flags & RI_F_REDIRECTED;
  uint32_t area = u32_at(msg, 40);
  uint64_t seg_size = m->rt ? m->rt->seg_size : 0;
  var_inst_t *stop = nullptr, **tail = &stop;
  uint32_t nstop = 0;
  rvo_var *chain = nullptr;
  int rc = 0;
  for (const Entry &x : list) {
    var_inst_t *v = x.index < a.ri->var_slots - 1 ? a.ri->vars[x.index] : nullptr;
    if (!v || !(v->o.flags & VI_START_OUT)) {  // no start of ours is outstanding for it
      rc = 218;
      break;
    }
    bool ok = accepted(x.error, a.resource, true) || x.start_flags;
    if (!ok) {
      // The manager's failure leaves the variable unmonitored before the connection ends.
      log_start_error(m, msg, a, v, x);
      v->o.flags &= static_cast<uint16_t>(~VI_MONITOR_BITS);
      rc = 218;
      break;
    }
    bool started = x.error == 0 || x.start_flags;
    bool with_data = started && !(x.start_flags & 0x2);
    // A value in shared memory must lie where the segment can hold it.
    if (with_data && vi_is_shm(v) && !(v->o.flags & VI_STOP_PEND) && !rvo_offset_ok(v->type, x.slot, seg_size)) {
      rc = KVQ_BODY_DOES_NOT_FIT;
      break;
    }
    if (inst_complete_monitor_var(v, x.slot, x.error, x.start_flags) == 1) {
      v->req_next = nullptr;
      *tail = v;
      tail = &v->req_next;
      ++nstop;
      continue;
    }
    if (with_data && !moved) {
      uint32_t vt = v->o.attr ? v->o.attr->ra_var_type : 3;
      if (vt == 3) {  // a Quantum has no value of its own: evaluated as it stands
        present(v);
        collect(v, &chain);
      } else if (vt == 2 || !vi_is_shm(v)) {
        // A counter or quantity outside shared memory gets its values as a state does.
        if ((rc = do_dattr_obsv(v, {&msg, area, x.type, x.w1, x.w2}, &chain))) break;
      }
      continue;
    }
    present(v);
    sched_wakeup_ri(a.ri, 0);
    collect(v, &chain);
  }
  if (stop) cmdu_start_stop_monitor(0, a.cc->rc.rc_class_id, nstop, stop, 0, 0);
  redirect_or_eval(a, chain);
  if (rc == 0) last_answer(msg, a.ctb);
  return rc;
}

int kvqrsp_stop_monitor(rsrc_mgr_ctrl *m, Msg &msg) {
  if (int rc = stop_body(msg, 48)) return rc;
  Answer a;
  if (int rc = val_tracked(m, msg, &a, true)) return refused(rc);
  std::vector<Entry> list = entries(msg, a, 40, 48, 16, 0, 8);
  if (list.empty()) return 207;
  var_inst_t *start = nullptr, **tail = &start;
  uint32_t nstart = 0;
  int rc = 0;
  for (const Entry &x : list) {
    var_inst_t *v = x.index < a.ri->var_slots - 1 ? a.ri->vars[x.index] : nullptr;
    if (!accepted(x.error, a.resource, false) || !v || !(v->o.flags & VI_STOP_OUT)) {
      rc = 218;
      break;
    }
    if (inst_complete_stop_monitor_var(v, x.error) == 1) {
      v->req_next = nullptr;
      *tail = v;
      tail = &v->req_next;
      ++nstart;
    }
  }
  if (start) cmdu_start_stop_monitor(1, a.cc->rc.rc_class_id, nstart, start, 0, 0);
  if (rc == 0) last_answer(msg, a.ctb);
  return rc;
}

// 0x4023: an error offset at 40, h handles of 20 bytes from 52. The outcome goes to the
// select-and-monitor record that made the command.
int kvqrsp_start_monitor_match(rsrc_mgr_ctrl *m, Msg &msg) {
  uint32_t h = u32_at(msg, 48);
  if (uint64_t(52) + 20ull * h > msg.length) return KVQ_BODY_DOES_NOT_FIT;
  uint32_t eoff = u32_at(msg, 40);
  kvq_rm_error e;
  if (eoff != kNone && kvq_read_rm_error(msg.r, eoff, &e) != 0) return KVQ_BODY_DOES_NOT_FIT;
  Answer a;
  if (int rc = val_tracked(m, msg, &a, false)) return refused(rc);
  std::vector<uint8_t> handles;
  if (!a.redirect) {
    if (eoff != kNone && h) return 214;  // an error block comes without handles, whatever its id
    for (uint32_t i = 0; i < h; ++i)
      if (handle_class(msg, 52 + 20 * i) != a.cc->rc.rc_class_id) return 216;
    // Handles naming nodes no longer in the peer domain are dropped.
    vn::Reader r = msg.r;
    uint8_t one[20];
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < h; ++i) {
      if (!r.seek(52 + 20ull * i) || !r.bytes(one, sizeof one)) return KVQ_BODY_DOES_NOT_FIT;
      if (stale_global_handle(a.cc, one)) ++dropped;
      else handles.insert(handles.end(), one, one + sizeof one);
    }
    if (dropped) log_stale_handles(a.cc, dropped);
    h -= dropped;
  } else {
    h = 0;
  }
  int code = (a.ctb->flags & kCtbRestartMatch) ? 4 : 1;
  // The outcome: a redirect names the node that serves the class now, an error block fails the
  // match set's monitoring here.
  int kind = a.redirect ? SAMI_ERR_NOT_HERE : eoff != kNone ? SAMI_ERR_ENUM : SAMI_OK;
  uint64_t node = 0;
  if (a.redirect) msg.r.peek_at(32, node);
  sami_match_rsp(a.ctb->origin_index, a.ctb->origin_seq, h ? handles.data() : nullptr, static_cast<int>(h), code,
                 kind, nullptr, nullptr, static_cast<uint32_t>(node), static_cast<uint32_t>(node >> 32));
  last_answer(msg, a.ctb);
  return 0;
}

// 0x4024: an error offset at 40.
int kvqrsp_stop_monitor_match(rsrc_mgr_ctrl *m, Msg &msg) {
  if (msg.length < 44) return KVQ_BODY_DOES_NOT_FIT;
  uint32_t eoff = u32_at(msg, 40);
  kvq_rm_error e;
  if (eoff != kNone && kvq_read_rm_error(msg.r, eoff, &e) != 0) return KVQ_BODY_DOES_NOT_FIT;
  Answer a;
  if (int rc = val_tracked(m, msg, &a, false)) return refused(rc);
  uint32_t err = eoff == kNone ? 0 : e.err.cu_error_id;
  if (err != 0 && err != INST_ERR_UNDEFINED) return 218;
  last_answer(msg, a.ctb);
  return 0;
}

// ---- ConfigChanged ---------------------------------------------------------------------------

void kvq_assert_config_changed(uint16_t class_id, const vn_resource_handle_t *rh, char kind) {
  rsrc_handle_cb_t *b = nullptr;
  if (kind == 'D') {
    rsrc_class_rt_t *rt = class_rt(class_id);
    b = rt ? &rt->class_rh : nullptr;
  } else {
    b = rh ? rh_find(rh) : nullptr;
  }
  // A record holding a preferred node has no instance to tell.
  if (!b || (b->flags & RHCB_F_PN_VALID) || !b->u.inst) return;
  const rsrc_dattr_t *d = cdbi_get_dattr_p(class_id, "ConfigChanged", kind);
  if (!d || d->ra_data_type != (kind == 'D' ? VN_NONE : VN_UINT32)) return;
  auto *ri = static_cast<rsrc_inst_t *>(b->u.inst);
  var_inst_t *v = ri->vars[inst_slot(ri, d->ra_attr_id)];
  if (!v) return;
  rvo_var *chain = nullptr;
  kvq_value_ref val{nullptr, kNone, static_cast<uint32_t>(d->ra_data_type), 2 /* KVQ_CONFIG_CHG_ACLS */, 0};
  if (do_dattr_obsv(v, val, &chain) == 0 && chain) evgen_eval_vars(chain);
}
