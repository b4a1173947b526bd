// kvqd_evgn: event evaluation and notification. Each predicate of a variable is evaluated
// against the variable's value slots (value, previous, raw, previous raw) with its current
// expression; a true event expression sends an event and arms the rearm expression, a true
// rearm expression re-arms the event expression. Errors and states travel as events too.
#define KVQD_SRC "kvqd_evgn"
#include "kvqd_evgn.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_acl.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_inst_later.h"
#include "kvqd_domain.h"
#include "kvqd_trc.h"
#include "kvqd_sami.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqp_exprname.h"
#include "kvqd_vqputils.h"
#include "vn/bytes.h"
#include "vn/cu_expr.h"

// The time put into events. stamp() sets it for an evaluation run and evgen_expr_error_event sets
// it for its own event; evgen_err_event_notify just reads it, so the time must be set before that
// call.
struct timeval current_timestamp;

namespace {

// The time of an evaluation run is read once, when its first event is built: a run that sends
// nothing (the common case) pays no clock read.
bool g_stamp_due = true;
// evgen_eval raises the flag when a run begins, so the events of one run share one time and the
// next run reads the clock again.
void stamp() {
  if (!g_stamp_due) return;
  gettimeofday(&current_timestamp, nullptr);
  g_stamp_due = false;
}

enum { kCntEvaluated = 38, kCntEvents = 39 };
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCtbClassLevel = 0x8, kCtbGlobalized = 0x4000, kCtbMgmtDomain = 0x80000000u;
constexpr uint16_t kOwnerNotDefined = 0x8000;
constexpr int32_t kAttrActivePd = 0x7ffffffe, kAttrNodeNames = 0x7fffffff;
// The state bits a false evaluation still reports.
constexpr uint16_t kReportFalse = 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | PRED_F_FORCED;
// Dropped from the predicate once event_notify has taken its snapshot, so a pending report is
// given once.
constexpr uint16_t kClearedBySend = kReportFalse | PRED_F_ARRIVED_1 | PRED_F_ARRIVED_2;

// The evaluator reads the four value slots of a variable as one array.
static_assert(offsetof(rvo_var, prev_value) == offsetof(rvo_var, value) + 8 &&
              offsetof(rvo_var, raw) == offsetof(rvo_var, value) + 16 &&
              offsetof(rvo_var, prev_raw) == offsetof(rvo_var, value) + 24,
              "value slots are contiguous");

const cu_mem_funcs_t kMem = {kvqd_mem_funcs.mem_malloc, kvqd_mem_funcs.mem_free, kvqd_mem_funcs.mem_realloc};

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

uint32_t cmd_u32(const uint8_t *cmd, uint32_t len, uint32_t off) {
  uint32_t v = 0;
  vn::Reader(cmd, len, vn::host_order()).peek_at(off, v);
  return v;
}

const uint8_t *reg_cmd_of(const cmd_trkng_blk_t *ctb, uint32_t *len) {
  *len = 0;
  if (!ctb->cmd_buf || !ctb->cmd_buf->slots_used) return nullptr;
  *len = ctb->cmd_buf->slots[0].length;
  return static_cast<const uint8_t *>(ctb->cmd_buf->slots[0].buf);
}

// A predicate holds its registration's index, not a pointer, so the registration must stay in the
// table as long as its predicates are evaluated.
cmd_trkng_blk_t *reg_block(const pred_list_t *p) {
  auto *ctb = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, p->reg_index));
  KVQD_ASSERT(ctb, p->reg_index, p->flags);
  return ctb;
}

rsrc_handle_cb_t *owner_of(const var_inst_t *v) { return v->o.ri ? v->o.ri->owner : nullptr; }

const char *attr_name(const var_inst_t *v) {
  const char *n = v->o.attr ? v->o.attr->u_ra_name : v->pattr ? v->pattr->u_ra_name : nullptr;
  return n ? n : "";
}

bool is_quantum(const var_inst_t *v) {
  return (v->kind == 'd' || v->kind == 'D') && v->o.attr && v->o.attr->ra_var_type == 3;
}

// The variable's error state, first condition first; *extra gets the predicate bit the
// has-been-undefined case adds.
evgen_error_t var_error(const var_inst_t *v, uint16_t *extra) {
  *extra = 0;
  const rsrc_handle_cb_t *owner = owner_of(v);
  uint16_t f = v->o.flags;
  // First match wins, so a value both stale and without data is reported as stale. The
  // initializers give the error code, message number, expression error number, attribute name and
  // access letter.
  if (owner && (owner->flags & kOwnerNotDefined)) return {EVE_NOT_DEFINED, 117, 0, nullptr, 0};
  if (owner && (owner->flags & RHCB_F_UNDEFINED)) {
    *extra = 0x0008;
    return {EVE_UNDEFINED, 118, 0, nullptr, 0};
  }
  if (v->o.ri && (v->o.ri->ri_wait_flags & RI_F_REDIRECTED)) return {EVE_SUSPENDED, 157, 0, nullptr, 0};
  if (f & VI_SHM_DAMAGED) return {EVE_SHM_DAMAGED, 119, 0, nullptr, 0};
  if (f & VI_UNSUPPORTED) return {EVE_NOT_SUPPORTED, 196, 0, nullptr, 0};
  if (f & VI_STALE) return {EVE_STALE, 120, 0, nullptr, 0};
  if (f & VI_NO_VALUE) return {EVE_NOT_STARTED, 158, 0, nullptr, 0};
  if (f & VI_NO_DATA) return {EVE_NO_DATA, 183, 0, nullptr, 0};
  return {};
}

const char *domain_name() {
  const char *n = cluster_name[0] ? cluster_name : cluster_id;
  if (std::strcmp(n, "IW") == 0) n = pd_name_sub ? pd_name_sub : "";
  return n;
}

// One attribute entry of an event: its value cell is filled when the response is built.
struct Entry {
  const char *name;
  int32_t id;
  vn_data_type_t type;
  vn_value_t value;
  uint32_t len;  // pointer types: the block's length
  // While text is empty, value supplies the block; otherwise text does, and len must fit it,
  // terminator included for a string.
  std::string text;  // a value made here (the domain name)
};

// Evaluates one predicate of a variable whose error state is verr.
int eval_pred(var_inst_t *v, pred_list_t *p, evgen_error_t verr, uint16_t extra, int force) {
  // Works in a fixed order: permission, then redirection or force, then the error state, and the
  // expressions only if there is no error. Returns the number of events sent.
  cmd_trkng_blk_t *ctb = reg_block(p);
  uint16_t version = ctb->session ? ctb->session->version : 22;
  evgen_error_t err = verr;
  // Clients of versions other than 16 get no undefined error: the predicate is evaluated normally,
  // and the extra bit 0x0008 reports the state in the event's flags.
  if (err.code == EVE_UNDEFINED && version != 16) err = {};
  bool denied = false;
  // A grant holds only for the ACLs it was checked under: after a refresh it is checked again,
  // so a permission taken away while events flow is one denial event, then silence.
  if ((p->flags & PRED_F_PERM_OK) && p->acl_gen != acl_generation()) p->flags &= ~PRED_F_PERM_OK;
  // Neither bit set means the permission is yet to be checked. A denial stays: a new ACL
  // generation clears just PRED_F_PERM_OK, so a denied predicate is not checked again here.
  if (!(p->flags & (PRED_F_PERM_OK | PRED_F_PERM_DENIED))) {
    rsrc_handle_cb_t *owner = owner_of(v);
    // The check gives 0 for allowed, or a letter that goes into the denial message. A variable
    // without an owner counts as allowed.
    if (char letter = owner ? cmdu_access_check(ctb, owner, 0) : 0) {
      // The resource leaves the registration (its predicate with it); a peer's broker is told.
      if (!(ctb->flags & kCtbClassLevel) && ctb->session && ctb->genus_blk) {
        if (ctb->session->socket >= 0) reg_remove_from_event_rsrc_list(ctb, &owner, 1, 0);
        else cmdu_send_rh_to_unlink_from_erl(ctb, &owner, 1);
      }
      p->flags |= PRED_F_PERM_DENIED;
      err = {EVE_DENIED, 0, 0, nullptr, letter};
      denied = true;
    } else {
      p->flags |= PRED_F_PERM_OK;
      p->acl_gen = acl_generation();
    }
  } else if (!(p->flags & PRED_F_PERM_OK)) {
    return 0;  // denied and reported, or ended
  }
  uint16_t saved = 0;
  bool redirected = v->o.ri && (v->o.ri->ri_wait_flags & RI_F_REDIRECTED);
  if (!denied && redirected) {
    err = {EVE_SUSPENDED, 157, 0, nullptr, 0};
  } else if (force) {
    // A forced evaluation must not use up the pending bits in 0x1806. They are set aside here, so
    // they do not show in the forced event, and put back at the end, where PRED_F_FORCED goes
    // away.
    saved = p->flags & 0x1806;
    p->flags = static_cast<uint16_t>((p->flags & ~0x1806) | PRED_F_FORCED);
  }
  p->flags |= extra;
  int sent = 0;
  if (err.code) {
    bool immed = p->flags & PRED_F_IMMED;
    // Both bits go before event_notify reads the flags, so the error event shows neither. Stale or
    // damaged data sets PRED_F_ERROR_SENT afterwards, which lets the first event after the error
    // carry EVF_ERROR; missing data puts the immediate request back for the evaluation that finds
    // a value.
    p->flags &= static_cast<uint16_t>(~(PRED_F_IMMED | PRED_F_ERROR_SENT));
    p->state = PRED_EXPR_EVENT;
    sent += event_notify(v, p, 1, &err);
    if (v->o.flags & (VI_STALE | VI_SHM_DAMAGED)) p->flags |= PRED_F_ERROR_SENT;
    else if ((v->o.flags & VI_NO_DATA) && immed) p->flags |= PRED_F_IMMED;
  } else {
    int rc = 0, result = 0;
    if (p->expr) {
      int tries = 1;
      if (p->flags & PRED_F_ARM_UNKNOWN) {
        // Once evaluated the arm state is known: the alternation takes over from here.
        p->flags &= static_cast<uint16_t>(~PRED_F_ARM_UNKNOWN);
        p->state = PRED_EXPR_EVENT;
        // With the arm state unknown, a false event expression is followed by the rearm expression
        // in the same run. If that one is true, the switch below returns to the event expression
        // in an unforced run; if both are false, the rearm expression stays current.
        tries = 2;
      }
      const auto *slots = reinterpret_cast<const vn_value_t *>(&v->o.value);
      for (;;) {
        const void *e = p->state == PRED_EXPR_REARM && p->rearm ? p->rearm : p->expr;
        ++daemon_cntrs[kCntEvaluated];
        rc = cu_exec_expr_1(static_cast<const cu_expr_t *>(e), CU_EXPR_RELOC, slots, 4, &result, &kMem);
        if (rc || result || --tries == 0 || !p->rearm) break;
        p->state = PRED_EXPR_REARM;
      }
    } else {
      result = v->o.value.val_uint64 != 0;
    }
    if (rc) {
      evgen_error_t e{EVE_EXPR, 121, evgen_expr_error_number(rc), attr_name(v), 0};
      sent += event_notify(v, p, 1, &e);
    } else if (result) {
      sent += event_notify(v, p, 1, nullptr);
      // The switch happens even if event_notify stayed silent, as it does for an unreported rearm.
      // A forced run skips it.
      if (p->rearm && !force) p->state = p->state == PRED_EXPR_EVENT ? PRED_EXPR_REARM : PRED_EXPR_EVENT;
    } else if (p->flags & kReportFalse) {
      sent += event_notify(v, p, 0, nullptr);
    }
  }
  p->flags = static_cast<uint16_t>((p->flags & ~PRED_F_FORCED) | saved);
  return sent;
}

// The persistent attributes an event carries, in the register command's order. A client that
// asked for "NodeNameList" gets the class's node ids as node names under that name.
void cached_entries(const cmd_trkng_blk_t *ctb, const var_inst_t *v, const uint8_t *cmd, uint32_t len,
                    std::vector<Entry> &out, uint32_t *flags) {
  uint32_t n = cmd_u32(cmd, len, 44);
  // The sum is taken in 64 bits because 4 times 0x40000000 wraps to 0 in 32. A count that does not
  // fit the command yields no entries.
  if (uint64_t(48) + 4ull * n > len || !v->o.ri) return;
  bool persistent = v->kind == 'p' || v->kind == 'P';
  for (uint32_t i = 0; i < n; ++i) {
    auto id = static_cast<int32_t>(cmd_u32(cmd, len, 48 + 4 * i));
    if (persistent && id == v->attr_id) continue;
    if (id == kAttrActivePd) {
      Entry e{"ActivePeerDomain", id, VN_CHAR_PTR, {}, 0, domain_name()};
      e.len = static_cast<uint32_t>(e.text.size() + 1);
      out.push_back(std::move(e));
      continue;
    }
    cached_pattr_t *cp = inst_cached_pattr(v->o.ri, id);
    // An attribute that cannot be given is left out, and the event's flags say so instead.
    if (!cp || !cp->def || (cp->flags & (CPA_UNSUPPORTED | CPA_LOCAL_UNDEF))) {
      *flags |= EVF_ATTR_UNSUPPORTED;
      continue;
    }
    const rsrc_class_ctrl *cc = v->o.ri->cc;
    if ((ctb->flags & CTB_F_NODE_ATTR) && cc && id == cc->node_ids_attr_id && cp->def->ra_data_type == VN_UINT64_ARRAY &&
        cp->value.ptr_void && cp->len >= 8) {
      uint32_t count = 0;
      std::memcpy(&count, cp->value.ptr_void, 4);
      // The block is a count, then 8-byte ids from offset 8: 3 ids need 32 bytes. A count too
      // large for the block falls through, and the ids are sent untranslated.
      if (8 + 8ull * count <= cp->len) {
        void *names = nullptr;
        // The names are copied into text by size, so zeros inside the block survive, and the
        // returned buffer can be freed at once.
        const uint32_t size = xlate_node_ID_to_NNL(ctb, cp->value.ptr_void, &names);
        Entry e{cc->node_name_list.u_ra_name ? cc->node_name_list.u_ra_name : "NodeNameList", kAttrNodeNames,
                VN_CHAR_PTR_ARRAY, {}, size, std::string(static_cast<const char *>(names), size)};
        std::free(names);
        out.push_back(std::move(e));
        continue;
      }
    }
    // The value still points into the cache, so it must stay valid until event_notify copies it
    // into the reply.
    out.push_back({cp->def->u_ra_name ? cp->def->u_ra_name : "", id, cp->def->ra_data_type, cp->value, cp->len, {}});
  }
}

uint32_t event_flags(uint16_t pf, int result) {
  uint32_t ev = 0;
  if (!result) ev |= EVF_FALSE;
  if (pf & PRED_F_IMMED) ev |= EVF_IMMED;
  if (pf & PRED_F_ERROR_SENT) ev |= EVF_ERROR;
  switch (pf & PRED_F_STATE_MASK) {
    case 0x10: ev |= 0x0a0; break;
    case 0x08: ev |= 0x060; break;
    case 0x20: ev |= 0x120; break;
    default:
      // Arrival is told if no state above matched and exactly one of the two bits is set; with
      // both set neither is reported.
      if ((pf & (PRED_F_ARRIVED_1 | PRED_F_ARRIVED_2)) == PRED_F_ARRIVED_1) ev |= 0x400;
      else if ((pf & (PRED_F_ARRIVED_1 | PRED_F_ARRIVED_2)) == PRED_F_ARRIVED_2) ev |= 0x800;
  }
  if (pf & PRED_F_FORCED) ev |= EVF_FORCED;
  return ev;
}

uint32_t reply_code(uint16_t version, bool cls, bool node_element) {
  if (version == 16) return cls ? 0x20000007u : 0x20000006u;
  return node_element ? 0x20000039u : cls ? 0x20000031u : 0x20000030u;
}

}  // namespace

int32_t evgen_expr_error_number(int code) {
  switch (code) {
    case 5: return 1;
    case 6: return 2;
    case 7: return 3;
    case 8: return 4;
    case 13: return 5;
    // Adding 100 keeps other codes apart from the numbers 1 to 5: 9 becomes 109.
    default: return code + 100;
  }
}

// On success the caller owns *out, allocated through kMem, and it must be freed the same way. A
// non-zero return means there is no usable expression.
int reg_comp_expr(uint16_t class_id, char kind, int32_t attr, const char *text, cu_expr **out) {
  *out = nullptr;
  vqp_expr_ctx c;
  c.class_id = class_id;
  c.resources = kind == 'p' || kind == 'd';
  if (int rc = cu_comp_expr_1(text, 3, vqp_validate_name_cb, &c, out, &kMem)) return rc;
  if (c.kind != kind || c.attr != attr) {
    // A text naming another attribute than the registered one evaluates nothing here.
    cu_free_expr_1(*out, &kMem);
    *out = nullptr;
    return CU_EXPR_E_NAME;
  }
  return 0;
}

// A negative reg_index evaluates the predicates of all registrations, otherwise those of that one
// registration. The variables come linked by eval_next, and the return value counts the events
// sent.
int evgen_eval(rvo_var *chain, int64_t reg_index, int force) {
  g_stamp_due = true;
  int sent = 0;
  for (rvo_var *o = chain; o; o = o->eval_next) {
    var_inst_t *v = var_of(o);
    uint16_t extra;
    evgen_error_t verr = var_error(v, &extra);
    if (pred_list_t *head = v->preds) {
      // The list is walked by count: a predicate may not leave it while it is evaluated.
      pred_list_t *p = head;
      for (uint32_t i = 0, n = o->has_predicates; i < n; ++i, p = p->next)
        if (reg_index < 0 || p->reg_index == uint64_t(reg_index)) sent += eval_pred(v, p, verr, extra, force);
    }
    if (is_quantum(v)) {
      // Cleared after the predicate loop, because the predicates evaluated in it must all see the
      // same value.
      o->value = vn_value_t{};  // a quantum fires once per reported value
      o->raw = 0;
    }
  }
  if (sent) vqp_complete_response_queue();
  return sent;
}

void evgen_eval_vars(rvo_var *chain) { evgen_eval(chain, -1, 0); }

// Builds one event from the predicate's state and returns 1, or returns 0 when the event is
// suppressed. A null err means a plain result, and result 0 marks a false evaluation.
int event_notify(var_inst_t *v, pred_list_t *p, int result, const evgen_error_t *err) {
  uint32_t ev = 0;
  if (p->state == PRED_EXPR_REARM) {
    // This return leaves the predicate's flags as they are, so bits waiting to be reported survive
    // a silent rearm. Errors and forced events go through.
    if (!err && !(p->flags & (PRED_F_REARM | PRED_F_FORCED))) return 0;
    ev |= EVF_REARM;
  }
  // The tests below need the bits as they were, so they are copied before the clearing. The bits
  // count as reported even when a later return drops the event.
  uint16_t pf = p->flags;
  ev |= event_flags(pf, result);
  p->flags &= static_cast<uint16_t>(~kClearedBySend);
  if ((pf & PRED_F_STATE_MASK) == 0x08 && (pf & 0x240) == PRED_F_SELECT) return 0;
  cmd_trkng_blk_t *ctb = reg_block(p);
  log_conn_cb_t *lc = ctb->session;
  if (!lc) return 0;  // the session went: nothing can be delivered
  uint32_t clen;
  const uint8_t *cmd = reg_cmd_of(ctb, &clen);
  KVQD_ASSERT(cmd && char(cmd_u32(cmd, clen, 28) & 0xFF) == v->kind, ctb->index, v->kind);
  const uint16_t version = lc->version;
  const bool cls = ctb->flags & kCtbClassLevel;
  const char *locale = ctb->locale ? ctb->locale : lc->locale;
  const char *node = lc->node_name ? lc->node_name : "";

  uint32_t code = err ? err->code : 0;
  cmd_err_desc_t *ced = nullptr;
  if (code == EVE_NOT_DEFINED || code == EVE_UNDEFINED) {
    if ((pf & 0x240) == PRED_F_SELECT) return 0;
  }
  // A client's resource already waiting for its refresh was told of the suspension.
  if (code == EVE_SUSPENDED && (ctb->flags & kCtbGlobalized) && !(ctb->flags & kCtbMgmtDomain) && lc->socket >= 0) {
    const int st = reg_set_refresh_state(ctb, owner_of(v), 2, nullptr);
    if (st > 0 && (st & ERL_S_REFRESH_PEND)) return 0;
  }
  if (code == EVE_SUSPENDED &&
      (!(ctb->flags & kCtbGlobalized) || ((ctb->flags & kCtbMgmtDomain) && lc->socket >= 0))) {
    // A registration that is not globalized, or a client's in the management domain, is told the
    // resource is not available instead of suspended.
    code = EVE_NOT_AVAILABLE;
    ced = vqp_make_ced(locale, 156, "s", node);
  } else if (code == EVE_DENIED) {
    uint32_t unused = 0;
    rsrc_handle_cb_t *owner = owner_of(v);
    ced = make_eaccess_ced(ctb, err->letter, cls || !owner ? nullptr : &owner->rh, &unused);
  } else if (code) {
    ced = err->number ? vqp_make_ced(locale, static_cast<int>(err->msg), "is", err->number, err->attr_name)
                      : vqp_make_ced(locale, static_cast<int>(err->msg), "");
  }

  // Entries: the registered attribute, then the cached persistent attributes asked for.
  std::vector<Entry> entries;
  bool no_value = code == EVE_DENIED || (v->o.flags & (VI_UNSUPPORTED | VI_NO_DATA));
  // The registered attribute always comes first; with no value to give, it keeps its name and id
  // but has type VN_NONE.
  entries.push_back({attr_name(v), v->attr_id, no_value ? VN_NONE : v->type, no_value ? vn_value_t{} : v->o.value,
                     v->len, {}});
  if (code != EVE_DENIED) cached_entries(ctb, v, cmd, clen, entries, &ev);
  // Version 16 gets the flags without bits 6 to 11: 0x0a0, 0x060 and 0x120 all become 0x020.
  if (version == 16) ev &= ~0xFC0u;

  const bool node_element = cls && version >= 20;
  const uint32_t n = static_cast<uint32_t>(entries.size());
  // Layout: 104 fixed bytes, 24 per entry, 16 for a node element, the data blocks, then the
  // strings. Two entries and a node element put the data at 104 + 48 + 16 = 168.
  const uint32_t elem_at = 104 + 24 * n;
  const uint32_t data_at = elem_at + (node_element ? 16 : 0);
  uint32_t data_len = 0;
  for (const Entry &e : entries) {
    const void *blk = e.text.empty() ? e.value.ptr_void : e.text.c_str();
    // Must count the same blocks, rounded the same way, as the copying loop further down, or the
    // strings would land on the data.
    if (cu_dtc_is_ptr(e.type) && blk) data_len += round8(e.len);
  }
  const char *cname = v->o.ri && v->o.ri->cc && v->o.ri->cc->rc.u_rc_name ? v->o.ri->cc->rc.u_rc_name : "";
  std::vector<std::pair<uint32_t *, const char *>> strs;
  uint32_t cname_at = 0, node_at = 0, dom_at = 0;
  // Sized in full before its addresses go into strs; growing it later would leave those pointers
  // dangling.
  std::vector<uint32_t> name_at(n);
  strs.push_back({&cname_at, cname});
  if (version != 16) strs.push_back({&node_at, node});
  if (node_element) strs.push_back({&dom_at, domain_name()});
  for (uint32_t i = 0; i < n; ++i) strs.push_back({&name_at[i], entries[i].name});
  uint32_t at = data_at + data_len;
  for (auto &s : strs) {
    *s.first = at;
    at += static_cast<uint32_t>(std::strlen(s.second)) + 1;
  }
  const uint32_t fixed = round8(at);
  uint8_t *trailer = nullptr;
  uint32_t id = cmd_u32(cmd, clen, 12);
  // Past the last suppressing return, so the clock is read just for an event that is really built.
  stamp();
  xcb_slot_t *slot = vqprsp_d_common(lc, ctb->class_id, reply_code(version, cls, node_element), id, 1, fixed, code,
                                     nullptr, ced, 0, 0, &trailer);
  std::free(ced);
  auto *r = static_cast<uint8_t *>(slot->buf);
  put32(r + 12, node_element ? 0x8u : 0u);
  put32(r + 16, id);
  put32(r + 20, data_len ? data_at : kNone);
  put32(r + 24, data_len);
  if (node_element) put32(r + 28, elem_at);
  put32(r + 56, ev);
  rsrc_handle_cb_t *owner = owner_of(v);
  if (owner) std::memcpy(r + 60, &owner->rh, 20);
  put32(r + 80, cname_at);
  put32(r + 84, node_at);
  int64_t sec = current_timestamp.tv_sec;
  std::memcpy(r + 88, &sec, 8);
  put32(r + 96, static_cast<uint32_t>(current_timestamp.tv_usec));
  put32(r + 100, n);
  uint32_t data = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Entry &e = entries[i];
    // A pointer entry stores an offset from data_at and its length instead of a value: blocks of 5
    // and 12 bytes sit at 0 and 8 and take 24 in all.
    uint8_t *x = r + 104 + 24 * i;
    put32(x, name_at[i]);
    put32(x + 4, static_cast<uint32_t>(e.id));
    put32(x + 8, static_cast<uint32_t>(e.type));
    if (!cu_dtc_is_ptr(e.type)) {
      std::memcpy(x + 16, &e.value, 8);
      continue;
    }
    const void *blk = e.text.empty() ? e.value.ptr_void : e.text.c_str();
    if (!blk) {
      put32(x + 16, kNone);
      continue;
    }
    std::memcpy(r + data_at + data, blk, e.len);
    put32(x + 16, data);
    put32(x + 20, e.len);
    data += round8(e.len);
  }
  if (node_element) {
    put32(r + elem_at, kNone);
    put32(r + elem_at + 8, dom_at);
  }
  for (auto &s : strs) std::memcpy(r + *s.first, s.second, std::strlen(s.second) + 1);
  if (trailer) {
    put32(trailer + 4, cmd_u32(cmd, clen, 20));
    if (code == EVE_SUSPENDED) {
      uint16_t marks;
      std::memcpy(&marks, trailer + 12, 2);
      marks |= 0x2;
      std::memcpy(trailer + 12, &marks, 2);
      uint64_t to = 0;
      if (v->o.ri && v->o.ri->redir_node) {
        const node_ID_info_t *ni = node_entry(&cluster_domain_info[0], v->o.ri->redir_node);
        if (ni) to = ni->node_id;
      }
      std::memcpy(trailer + 16, &to, 8);
    }
  } else if ((ctb->flags & kCtbGlobalized) && code != EVE_SUSPENDED) {
    // The resource's first event ends the refresh it was waiting for.
    const auto *er = static_cast<const event_reg_t *>(ctb->genus_blk);
    if (er && (cls ? (er->nodes.flags & ER_F_REFRESH) : reg_erl_pending(er)))
      reg_set_refresh_state(ctb, owner, 1, nullptr);
  }
  ++daemon_cntrs[kCntEvents];
  p->flags |= PRED_F_EVENT_SENT;
  if (trc_on(TRC_EVGN, 1)) trc_printf("evgn: event 0x%x for %u, error 0x%x\n", ev, id, code);
  return 1;
}

// Sends an event that belongs to no variable, such as an error of the whole registration. A ced
// passed in wins over msg and stays the caller's to free.
int evgen_err_event_notify(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rh, uint32_t code, uint32_t msg,
                           const cmd_err_desc_t *ced, const char *arg, uint32_t flags, const char *node_name,
                           uint16_t node_number) {
  log_conn_cb_t *lc = ctb->session;
  if (!lc) return 0;
  const uint16_t version = lc->version;
  if (version == 16) {
    flags &= ~0xFC0u;
    // With its extra flags removed, a version 16 event that has no error, flag or node would say
    // nothing, so it is dropped.
    if (!code && !flags && !node_number) return 0;
  }
  ++daemon_cntrs[kCntEvents];
  cmd_err_desc_t *made = nullptr;
  if (!ced && code) {
    const char *locale = ctb->locale ? ctb->locale : lc->locale;
    made = arg ? vqp_make_ced(locale, static_cast<int>(msg), "s", arg) : vqp_make_ced(locale, static_cast<int>(msg), "");
    ced = made;
  }
  const bool cls = ctb->flags & kCtbClassLevel;
  uint32_t clen;
  const uint8_t *cmd = reg_cmd_of(ctb, &clen);
  const uint32_t id = cmd ? cmd_u32(cmd, clen, 12) : 0;
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs && ctb->class_id < num_rsrc_class_ctrl_ptrs
                            ? rsrc_class_ctrl_ptrs[ctb->class_id] : nullptr;
  const char *cname = cc && cc->rc.u_rc_name ? cc->rc.u_rc_name : "";
  const char *node = node_name ? node_name : lc->node_name ? lc->node_name : "";
  // The class name starts at 128 and the node name follows its zero: a name of 8 characters puts
  // the node at 137. Version 16 ends before the node name.
  const uint32_t cname_at = 128, node_at = cname_at + static_cast<uint32_t>(std::strlen(cname)) + 1;
  const uint32_t end = version == 16 ? node_at : node_at + static_cast<uint32_t>(std::strlen(node)) + 1;
  uint8_t *trailer = nullptr;
  xcb_slot_t *slot = vqprsp_d_common(lc, ctb->class_id, reply_code(version, cls, false), id, 1, round8(end), code,
                                     nullptr, ced, 0, 0, &trailer);
  std::free(made);
  auto *r = static_cast<uint8_t *>(slot->buf);
  put32(r + 16, id);
  put32(r + 56, flags);
  if (rh) std::memcpy(r + 60, rh, 20);
  put32(r + 80, cname_at);
  int64_t sec = current_timestamp.tv_sec;
  std::memcpy(r + 88, &sec, 8);
  put32(r + 96, static_cast<uint32_t>(current_timestamp.tv_usec));
  std::memcpy(r + cname_at, cname, std::strlen(cname) + 1);
  if (version != 16) {
    put32(r + 84, node_at);
    std::memcpy(r + node_at, node, std::strlen(node) + 1);
  }
  if (trailer) {
    put32(trailer + 4, cmd ? cmd_u32(cmd, clen, 20) : 0);
    // The mark and node id are written as event_notify does for a suspension; a node missing from
    // the table gives id 0.
    if (node_number) {
      uint16_t marks;
      std::memcpy(&marks, trailer + 12, 2);
      marks |= 0x2;
      std::memcpy(trailer + 12, &marks, 2);
      const node_ID_info_t *ni = node_entry(&cluster_domain_info[0], node_number);
      uint64_t to = ni ? ni->node_id : 0;
      std::memcpy(trailer + 16, &to, 8);
    }
  }
  return 1;
}

const char *reg_attr_name(const rsrc_class_ctrl *cc, char kind, int32_t attr) {
  if (!cc || attr < 0) return "";
  const char *n = nullptr;
  auto i = static_cast<uint32_t>(attr);
  // Each kind has its own table and count, so the index is checked against the one it will read.
  // Failing that, the name is empty, not null.
  switch (kind) {
    case 'd': n = i < cc->rc.rc_num_dattrs ? cc->rc.u_rc_dattrs[i].u_ra_name : nullptr; break;
    case 'D': n = i < cc->rc.rc_num_dattrsC ? cc->rc.u_rc_dattrsC[i].u_ra_name : nullptr; break;
    case 'p': n = i < cc->rc.rc_num_pattrs ? cc->rc.u_rc_pattrs[i].u_ra_name : nullptr; break;
    case 'P': n = i < cc->rc.rc_num_pattrsC ? cc->rc.u_rc_pattrsC[i].u_ra_name : nullptr; break;
    default: break;
  }
  return n ? n : "";
}

int evgen_expr_error_event(cmd_trkng_blk_t *ctb, int code, const char *attr_name) {
  if (!ctb->session) return 0;
  // No evaluation run is behind this event, so the clock is read directly.
  gettimeofday(&current_timestamp, nullptr);
  const char *locale = ctb->locale ? ctb->locale : ctb->session->locale;
  // Made here because this message takes a number and a name, a form evgen_err_event_notify does
  // not build.
  cmd_err_desc_t *ced = vqp_make_ced(locale, 121, "is", evgen_expr_error_number(code), attr_name ? attr_name : "");
  rsrc_class_rt_t *rt = class_rt(ctb->class_id);
  int sent = evgen_err_event_notify(ctb, rt ? &rt->class_rh.rh : nullptr, EVE_EXPR, 121, ced, nullptr, 0, nullptr, 0);
  std::free(ced);
  return sent;
}
