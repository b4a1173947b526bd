// kvqd_reg: the registration table of a session and the predicates of registrations. A
// client's split words choose the two indices of a registration id; the table keeps only the
// slots in use, so its memory follows the registrations held whatever indices the words give.
#define KVQD_SRC "kvqd_reg"
#include "kvqd_reg.h"
#include "kvqd_sami.h"

#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unordered_map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"
#include "vn/cu_expr.h"

namespace {

// Indices into daemon_cntrs. The assigned and unassigned counts go up by one per predicate linked
// or unlinked, not per registration.
enum { kCntRegistered = 32, kCntUnregistered = 33, kCntInstsAssigned = 34, kCntInstsUnassigned = 35 };
constexpr uint32_t kCtbClassLevel = 0x8, kCtbClassRefresh = 0x8000, kCtbClassWait = 0x8;  // the last in flags2
// Both halves of a registration id must stay below this, so that each fits in 16 bits of the
// packed key and two different pairs cannot give the same key.
constexpr uint32_t kIndexLimit = 65536;

struct reg_table {
  // The value is an index for idx_lookup, not a pointer; reg_get_reg_ctb asserts that it still
  // resolves, so a slot has to go before its block does.
  std::unordered_map<uint32_t, uint32_t> slots;  // (first << 16 | second) -> tracking-block index
};

// Null until the session's first successful split in reg_table_put, so callers test for it.
reg_table *table_of(const log_conn_cb_t *lc) { return static_cast<reg_table *>(lc->reg_table); }

// Packs the two indices into one key: first 3 and second 5 give 0x00030005. On a bad id the key is
// left unset and must not be read.
bool split(const log_conn_cb_t *lc, uint32_t id, uint32_t *key) {
  uint32_t first, second;
  if (reg_split_id(lc, id, &first, &second)) return false;
  *key = (first << 16) | second;
  return true;
}

// Appends entry e to the end of a variable's circular list of predicates.
void link_pred(var_inst_t *v, pred_list_t *e) {
  // The list has no separate tail pointer: head->prev is the last entry, so appending takes
  // constant time. A lone entry points to itself both ways, which unlink_pred relies on to
  // recognise it.
  pred_list_t *head = v->preds;
  if (!head) {
    e->next = e->prev = e;
    v->preds = e;
  } else {
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
  }
  // Counts the entries in the list, so each link needs exactly one unlink.
  ++v->o.has_predicates;
}

// Takes an entry out of its variable's list and wipes it. The cleared vi is what marks the slot as
// free for reg_assgn_insts and makes the array walks skip it, so a caller that still needs the
// variable must read vi beforehand. The caller also lowers preds_used.
void unlink_pred(pred_list_t *e) {
  var_inst_t *v = e->vi;
  if (e->next == e) {
    v->preds = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (v->preds == e) v->preds = e->next;
  }
  --v->o.has_predicates;
  std::memset(e, 0, sizeof *e);
}

// Room for `more` entries; when the array moves, every entry in use is linked in again where
// it now lives (its neighbours may be in this array or in another registration's).
void grow_preds(event_reg_t *er, uint32_t more) {
  // The array may have holes, so the test counts used entries, not the highest slot. With 3 used,
  // 5 allocated and 4 more wanted, 7 exceeds 5 and the new size is 7; the 3 keep their positions
  // and exactly 4 slots are free.
  if (er->preds_used + more <= er->preds_alloc) return;
  uint32_t n = er->preds_used + more;
  auto *fresh = static_cast<pred_list_t *>(kvqd_malloc_clear(sizeof(pred_list_t) * n));
  pred_list_t *old = er->preds;
  uintptr_t lo = reinterpret_cast<uintptr_t>(old), hi = lo + sizeof(pred_list_t) * er->preds_alloc;
  // Translates a pointer into the old array to the same position in the new one and returns other
  // pointers unchanged. Applying it to an already translated pointer is therefore harmless, which
  // the loop below needs when a neighbour was patched earlier.
  auto moved = [&](pred_list_t *p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo && a < hi ? fresh + (a - lo) / sizeof(pred_list_t) : p;
  };
  if (old) std::memcpy(fresh, old, sizeof(pred_list_t) * er->preds_alloc);
  for (uint32_t i = 0; i < er->preds_alloc; ++i) {
    pred_list_t *e = &fresh[i];
    if (!e->vi) continue;
    e->next = moved(e->next);
    e->prev = moved(e->prev);
    // Neighbours in another registration's array still point at the old address and are corrected
    // here. For neighbours in this array it writes the new address early, and their own turn
    // leaves it alone.
    e->next->prev = e;
    e->prev->next = e;
    // The variable's list head may also have been an entry of the old array.
    e->vi->preds = moved(e->vi->preds);
  }
  // The old block is held until now so that the new one cannot overlap its address range, which
  // would confuse the translation.
  std::free(old);
  er->preds = fresh;
  er->preds_alloc = n;
}

// Reads a host-order word of the command. The result starts at 0, so a word that peek_at does not
// fill reads as 0.
uint32_t cmd_u32(const uint8_t *cmd, uint32_t len, uint32_t off) {
  uint32_t v = 0;
  vn::Reader(cmd, len, vn::host_order()).peek_at(off, v);
  return v;
}

// The register command a block was formatted with, or null.
const uint8_t *reg_cmd(const cmd_trkng_blk_t *ctb, uint32_t *len) {
  *len = 0;
  // Without a formatted command the length stays 0 and callers fall back to their defaults.
  if (!ctb->cmd_buf || !ctb->cmd_buf->slots_used) return nullptr;
  *len = ctb->cmd_buf->slots[0].length;
  return static_cast<const uint8_t *>(ctb->cmd_buf->slots[0].buf);
}

// The persistent attributes a registration caches for its expressions: count at 44, ids from 48.
std::vector<int32_t> cached_ids(const cmd_trkng_blk_t *ctb) {
  uint32_t len;
  const uint8_t *cmd = reg_cmd(ctb, &len);
  std::vector<int32_t> ids;
  if (!cmd) return ids;
  uint32_t n = cmd_u32(cmd, len, 44);
  // The size is computed in 64 bits: a count of 0x40000000 would make 4 * n wrap to 0 in 32 bits
  // and pass. A count of 3 needs 60 bytes. A list that does not fit counts as no ids at all, not
  // as a shortened one.
  if (uint64_t(48) + 4ull * n > len) return ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<int32_t>(cmd_u32(cmd, len, 48 + 4 * i)));
  return ids;
}

// The NUL-terminated text at `off` inside the command, or null.
const char *cmd_text(const uint8_t *cmd, uint32_t len, uint32_t off) {
  // The terminator must lie within the command, otherwise later string reads would run past its
  // end.
  if (off >= len || !std::memchr(cmd + off, 0, len - off)) return nullptr;
  return reinterpret_cast<const char *>(cmd + off);
}

const cu_mem_funcs_t kMem = {kvqd_mem_funcs.mem_malloc, kvqd_mem_funcs.mem_free, kvqd_mem_funcs.mem_realloc};

}  // namespace

// Shifts, then masks. With masks 0xFFFF and shifts 16 and 0, id 0x00020007 gives 2 and 7. If the
// masks leave some id bits out, ids differing only in those bits share a slot, and the second is
// refused as in use.
int reg_split_id(const log_conn_cb_t *lc, uint32_t reg_id, uint32_t *first, uint32_t *second) {
  uint32_t mask1 = lc->sess_values[0], shift1 = lc->sess_values[1];
  uint32_t mask2 = lc->sess_values[2], shift2 = lc->sess_values[3];
  // Shifting a 32-bit value by 32 or more is undefined in C++. The outputs are not written in this
  // case.
  if (shift1 >= 32 || shift2 >= 32) return REG_TABLE_BAD_ID;  // a shift the words cannot mean
  *first = (reg_id >> shift1) & mask1;
  *second = (reg_id >> shift2) & mask2;
  // A mask wider than 16 bits can yield an index of 65536 or more, which would not fit in the
  // packed key.
  return *first < kIndexLimit && *second < kIndexLimit ? REG_TABLE_OK : REG_TABLE_BAD_ID;
}

// Binds a registration id to a tracking block's index. The table is created on first use, and only
// once the id has split properly.
int reg_table_put(log_conn_cb_t *lc, uint32_t reg_id, uint32_t ctb_index) {
  uint32_t key;
  if (!split(lc, reg_id, &key)) return REG_TABLE_BAD_ID;
  reg_table *t = table_of(lc);
  if (!t) lc->reg_table = t = new reg_table;
  // emplace leaves an existing entry untouched, so a duplicate id cannot displace the registration
  // already there.
  if (!t->slots.emplace(key, ctb_index).second) return REG_TABLE_IN_USE;
  lc->reg_count = static_cast<uint32_t>(t->slots.size());
  return REG_TABLE_OK;
}

// The mode picks the side effect: below 0 a miss is silent, 0 is a plain lookup whose miss may be
// traced, and above 0 the slot is removed as well. The block itself is not freed in any mode;
// after a removal the caller must dispose of it.
cmd_trkng_blk_t *reg_get_reg_ctb(log_conn_cb_t *lc, uint32_t reg_id, int mode) {
  reg_table *t = table_of(lc);
  uint32_t key;
  bool known = t && split(lc, reg_id, &key);
  auto it = known ? t->slots.find(key) : std::unordered_map<uint32_t, uint32_t>::iterator{};
  if (!known || it == t->slots.end()) {
    if (mode >= 0 && trc_on(TRC_EVGN, 1)) trc_printf("reg: no registration %u\n", reg_id);
    return nullptr;
  }
  auto *ctb = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, it->second));
  KVQD_ASSERT(ctb, reg_id, it->second);
  if (mode > 0) {
    t->slots.erase(it);
    lc->reg_count = static_cast<uint32_t>(t->slots.size());
  }
  return ctb;
}

// Drops the slots but not the blocks they name. Calling it again, or with no table, does nothing
// harmful, because the pointer is cleared and deleting null is allowed.
void reg_table_free(log_conn_cb_t *lc) {
  delete table_of(lc);
  lc->reg_table = nullptr;
  lc->reg_count = 0;
}

uint32_t reg_table_slots(const log_conn_cb_t *lc) {
  const reg_table *t = table_of(lc);
  return t ? static_cast<uint32_t>(t->slots.size()) : 0;
}

// Claims the table slot first, so a bad or duplicate id is refused before any expression is
// compiled, then compiles the expressions and attaches the event registration. A failed compile
// gives the slot back. An attribute that cannot be evaluated here still registers, with null
// expressions.
int reg_register(cmd_trkng_blk_t *ctb, const uint8_t *cmd, uint32_t cmd_len) {
  log_conn_cb_t *lc = ctb->session;
  KVQD_ASSERT(lc, ctb, 0);
  uint32_t id = cmd_u32(cmd, cmd_len, 12);
  if (int rc = reg_table_put(lc, id, ctb->index)) return rc;
  char kind = static_cast<char>(cmd_u32(cmd, cmd_len, 28) & 0xFF);
  auto attr = static_cast<int32_t>(cmd_u32(cmd, cmd_len, 32));
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs && ctb->class_id < num_rsrc_class_ctrl_ptrs
                            ? rsrc_class_ctrl_ptrs[ctb->class_id] : nullptr;
  // An attribute this node's definition lacks (a peer's) and a Quantum are not evaluated here;
  // the two built-in resource attributes are.
  bool builtin = kind == 'p' && (attr == 0x7FFFFFFF || attr == INST_ATTR_ACTIVE_PD);
  // The sign test comes before the unsigned comparison, and a true result is what allows the
  // attribute to index the class's definitions in the Quantum test.
  bool known = cc && attr >= 0 && (builtin || uint32_t(attr) < inst_attr_count(cc, kind));
  bool quantum = known && (kind == 'd' || kind == 'D') &&
                 (kind == 'D' ? cc->rc.u_rc_dattrsC : cc->rc.u_rc_dattrs)[attr].ra_var_type == 3;
  cu_expr *expr = nullptr, *rearm = nullptr;
  int rc = 0;
  bool compile_failed = false;
  if (known && !quantum) {
    const char *text = cmd_text(cmd, cmd_len, cmd_u32(cmd, cmd_len, 36));
    uint32_t roff = cmd_u32(cmd, cmd_len, 40);
    // An offset of 0xFFFFFFFF means there is no rearm expression, which is valid; any other offset
    // without terminated text inside the command is an argument error.
    const char *rtext = roff == 0xFFFFFFFF ? nullptr : cmd_text(cmd, cmd_len, roff);
    if (!text || (roff != 0xFFFFFFFF && !rtext)) rc = CU_EXPR_E_ARG;
    if (!rc) rc = reg_comp_expr(ctb->class_id, kind, attr, text, &expr);
    if (!rc && rtext) rc = reg_comp_expr(ctb->class_id, kind, attr, rtext, &rearm);
    // Separates a real compile failure from a malformed offset: it is true only when every text
    // given was readable, so the error came from reg_comp_expr. Only then can an expression error
    // event be raised.
    compile_failed = rc && text && (roff == 0xFFFFFFFF || rtext);
  }
  if (rc) {
    // The main expression may have compiled before the rearm expression failed, and no event
    // registration owns it yet.
    if (expr) cu_free_expr_1(expr, &kMem);
    reg_get_reg_ctb(lc, id, 1);  // nothing is kept
    if (trc_on(TRC_EVGN, 0)) trc_printf("reg: %u expression does not compile (%d)\n", id, rc);
    // A peer's text may name what this node's definition lacks: its client hears of it.
    if (compile_failed && lc->socket < 0) evgen_expr_error_event(ctb, rc, known ? reg_attr_name(cc, kind, attr) : "");
    return REG_EXPR_FAILED;
  }
  reg_new_event_reg(ctb, expr, rearm);
  return REG_TABLE_OK;
}

// Takes over both expressions, which may be null; reg_free_event_reg releases them. The predicates
// only borrow these pointers.
event_reg_t *reg_new_event_reg(cmd_trkng_blk_t *ctb, void *expr, void *rearm) {
  auto *er = static_cast<event_reg_t *>(kvqd_malloc_clear(sizeof(event_reg_t)));
  er->eye_catcher = EVENT_REG_EYE;
  er->expr = expr;
  er->rearm = rearm;
  ctb->genus_blk = er;
  ++daemon_cntrs[kCntRegistered];
  return er;
}

void reg_free_event_reg(cmd_trkng_blk_t *ctb) {
  auto *er = static_cast<event_reg_t *>(ctb->genus_blk);
  if (!er) return;
  // The predicates must be unlinked first, since variables' lists would otherwise point into the
  // array freed below.
  KVQD_ASSERT(er->eye_catcher == EVENT_REG_EYE && er->preds_used == 0, er, er->preds_used);
  if (er->expr) cu_free_expr_1(static_cast<cu_expr_t *>(er->expr), &kMem);
  if (er->rearm) cu_free_expr_1(static_cast<cu_expr_t *>(er->rearm), &kMem);
  reg_free_erl(er);
  free_reg_nlms(&er->nodes);
  std::free(er->preds);
  er->eye_catcher = 0;
  std::free(er);
  ctb->genus_blk = nullptr;
}

// Gives each of the first count variables on the chain a predicate of this registration. Variables
// whose monitoring has to be started come back as a new chain with their number in nstart; others
// that have a value are evaluated at once. The incoming chain is consumed, because its req_next
// links are reused for the result.
var_inst_t *reg_assgn_insts(cmd_trkng_blk_t *reg, const uint8_t *cmd, uint32_t cmd_len, int by_select,
                            var_inst_t *chain, uint32_t count, uint32_t *nstart) {
  auto *er = static_cast<event_reg_t *>(reg->genus_blk);
  KVQD_ASSERT(er && er->eye_catcher == EVENT_REG_EYE, reg, er);
  uint32_t options = cmd_u32(cmd, cmd_len, 24);
  uint32_t kind = cmd_u32(cmd, cmd_len, 28) & 0xFF;
  bool dynamic = kind == 'd' || kind == 'D';
  uint16_t base = 0;
  if (options & VQ_REG_OPTS_REARM_EVENT) base |= PRED_F_REARM;
  if (options & VQ_REG_OPTS_IMMED_EVAL) base |= PRED_F_IMMED;
  if (options & 0x10) base |= 0x2001;
  if (by_select) base |= PRED_F_SELECT;
  // All growth happens before the loop, so the entries do not move while they are being linked and
  // a free slot exists for every variable taken.
  grow_preds(er, count);
  var_inst_t *start = nullptr, **tail = &start;
  rvo_var *eval = nullptr;
  *nstart = 0;
  uint32_t next_free = 0, taken = 0;
  for (var_inst_t *v = chain, *after; v && taken < count; v = after, ++taken) {
    // The link is saved first because req_next may be overwritten when the variable joins the
    // start chain.
    after = v->req_next;
    while (next_free < er->preds_alloc && er->preds[next_free].vi) ++next_free;
    KVQD_ASSERT(next_free < er->preds_alloc, er->preds_alloc, er->preds_used);
    pred_list_t *e = &er->preds[next_free];
    e->vi = v;
    e->expr = er->expr;
    e->rearm = er->rearm;
    e->state = 0;
    e->reg_index = reg->index;
    uint16_t f = base;
    // The mark becomes flags of this predicate alone and is cleared below, so the next
    // registration to take the variable does not inherit it. Mark 3 also cancels the immediate
    // evaluation that the options asked for.
    switch (v->pending_mark) {
      case 1: f |= PRED_F_ARRIVED_1; break;
      case 2: f |= PRED_F_ARRIVED_2; break;
      case 3: f = static_cast<uint16_t>((f | PRED_F_REFRESH) & ~PRED_F_IMMED); break;
      default: break;
    }
    v->pending_mark = 0;
    e->flags = f;
    link_pred(v, e);
    ++er->preds_used;
    ++daemon_cntrs[kCntInstsAssigned];
    // A resource served elsewhere now is monitored there: evaluated here as it stands.
    bool moved = v->o.ri && (v->o.ri->ri_wait_flags & RI_F_REDIRECTED);
    // The order of the tests matters: inst_request_monitor_var is called only for dynamic
    // attributes of resources not redirected elsewhere. An answer of 2 puts the variable on the
    // start chain; any other leaves it to the value test below.
    if (dynamic && !moved && inst_request_monitor_var(v, 'r') == 2) {
      v->req_next = nullptr;
      *tail = v;
      tail = &v->req_next;
      ++*nstart;
    } else if ((v->o.flags & 0x80F) != VI_NO_VALUE) {
      // Pushed at the front, so variables are evaluated in the reverse of chain order.
      v->o.eval_next = eval;
      eval = &v->o;
    }
  }
  KVQD_ASSERT(er->preds_used <= er->preds_alloc, er->preds_used, er->preds_alloc);
  // Runs after the loop, when every predicate is linked and preds_used is final.
  if (eval) evgen_eval(eval, reg->index, 0);  // a first event may fire at once
  return start;
}

namespace {

// A predicate's variable leaves it: on the stop list when no one else uses its monitoring, its
// resource instance on the attribute list once.
void collect_unlinked(var_inst_t *v, var_inst_t ***tail, uint32_t *nstop, rsrc_inst_t **attrs, uint32_t *nattrs) {
  bool dynamic = v->kind == 'd' || v->kind == 'D';
  // Relies on the caller having unlinked the predicate already; with another predicate left, the
  // list is not empty and no stop is requested. Only an answer of 2 puts the variable on the stop
  // list.
  if (!v->preds && dynamic && inst_request_stop_monitor_var(v, 'r') == 2) {
    v->req_next = nullptr;
    **tail = v;
    *tail = &v->req_next;
    ++*nstop;
  }
  rsrc_inst_t *ri = v->o.ri;
  // The flag keeps an instance from being chained twice when several of its variables leave.
  // Whoever consumes the list must clear it, as reg_unreg_event_all does, or the instance would be
  // passed over next time.
  if (attrs && ri && !(ri->ri_wait_flags & RI_F_IN_CHAIN)) {
    ri->ri_wait_flags |= RI_F_IN_CHAIN;
    ri->chain_next = *attrs;
    *attrs = ri;
    ++*nattrs;
  }
}

}  // namespace

// Unlinks all predicates of a registration and frees the array. The stop and attribute lists are
// added to, not replaced, so one pair can gather several registrations; the counts must start in
// step with the lists.
void unlink_preds(event_reg_t *er, var_inst_t **stop, uint32_t *nstop, rsrc_inst_t **attrs, uint32_t *nattrs) {
  var_inst_t **tail = stop;
  while (*tail) tail = &(*tail)->req_next;
  // Walks the allocated slots rather than the used count, because ended predicates leave holes.
  for (uint32_t i = 0; i < er->preds_alloc; ++i) {
    pred_list_t *e = &er->preds[i];
    var_inst_t *v = e->vi;
    if (!v) continue;
    unlink_pred(e);
    --er->preds_used;
    ++daemon_cntrs[kCntInstsUnassigned];
    collect_unlinked(v, &tail, nstop, attrs, nattrs);
  }
  std::free(er->preds);
  er->preds = nullptr;
  er->preds_alloc = er->preds_used = 0;
}

std::vector<int32_t> reg_cached_pattr_ids(const cmd_trkng_blk_t *ctb) { return cached_ids(ctb); }

// Ends a single predicate. If it was the last one, the array holding p is freed, so p must not be
// used afterwards. Attribute caching is left alone, as no attribute list is passed.
void reg_end_pred(event_reg_t *er, pred_list_t *p, var_inst_t **stop, uint32_t *nstop) {
  var_inst_t *v = p->vi;
  if (!v) return;
  var_inst_t **tail = stop;
  while (*tail) tail = &(*tail)->req_next;
  unlink_pred(p);
  --er->preds_used;
  ++daemon_cntrs[kCntInstsUnassigned];
  collect_unlinked(v, &tail, nstop, nullptr, nullptr);
  if (!er->preds_used) {
    std::free(er->preds);
    er->preds = nullptr;
    er->preds_alloc = 0;
  }
}

// Returns 1 when the id is new to the session. Otherwise it moves the new block's handles to the
// earlier registration, sees to its routing and returns 0; the new block is not freed here.
int reg_check_for_prior_reg(cmd_trkng_blk_t *ctb, const uint8_t *cmd, uint32_t cmd_len) {
  cmd_trkng_blk_t *prior = ctb->session ? reg_get_reg_ctb(ctb->session, cmd_u32(cmd, cmd_len, 12), 0) : nullptr;
  if (!prior) return 1;
  auto *from = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  if (from && from->used) {
    auto *to = static_cast<rsrc_handle_list_t *>(prior->hlist[0]);
    if (!to) {
      to = alloc_rhcl(from->used);
      to->owner = prior;
      prior->hlist[0] = to;
    }
    // With 3 used of a capacity of 4 and 2 arriving, 5 exceeds 4 and the list grows to exactly 5,
    // the added room cleared.
    if (to->used + from->used > to->capacity) {
      uint32_t cap = to->used + from->used;
      to->entries = static_cast<rhcl_entry_t *>(
          kvqd_realloc_clear(to->entries, sizeof(rhcl_entry_t) * cap, sizeof(rhcl_entry_t) * to->capacity));
      to->capacity = cap;
    }
    // The entries' handle references move with them.
    std::memcpy(to->entries + to->used, from->entries, sizeof(rhcl_entry_t) * from->used);
    to->used += from->used;
    // No references were added for the copies, so the source must be emptied; otherwise both lists
    // would account for the same reference.
    std::memset(from->entries, 0, sizeof(rhcl_entry_t) * from->used);
    from->used = from->next = from->completed = 0;
  } else {
    prior->flags |= CTB_F_LOCAL_ONLY | (ctb->flags & kCtbClassRefresh);
  }
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs && prior->class_id < num_rsrc_class_ctrl_ptrs
                            ? rsrc_class_ctrl_ptrs[prior->class_id] : nullptr;
  if ((prior->flags & RT_PEER_DOMAINS) && cc && inst_class_pending(cc)) {
    // A block already waiting for the class is neither made to wait again nor queued for routing.
    if (!(prior->flags2 & kCtbClassWait)) cmd_wait_for_class_caching(cc, prior);
  } else if (!(prior->flags & CTB_F_ROUTING_QUEUED)) {
    // A peer repeating itself before the first copy was routed adds its handles to that one.
    vqp_routing_queue_append(prior);
  }
  return 0;
}

cmd_trkng_blk_t *reg_unreg_event(log_conn_cb_t *lc, uint32_t reg_id, var_inst_t **stop, uint32_t *nstop,
                                 rsrc_inst_t **attrs, uint32_t *nattrs) {
  // Removes the slot but returns the block with its event registration still attached, so freeing
  // that and the block is left to the caller. The attribute list is filled only if the
  // registration cached persistent attributes.
  cmd_trkng_blk_t *ctb = reg_get_reg_ctb(lc, reg_id, 1);
  if (!ctb) return nullptr;
  if (auto *er = static_cast<event_reg_t *>(ctb->genus_blk))
    unlink_preds(er, stop, nstop, cached_ids(ctb).empty() ? nullptr : attrs, nattrs);
  ++daemon_cntrs[kCntUnregistered];
  return ctb;
}

void reg_unreg_event_all(log_conn_cb_t *lc) {
  // The session's list is circular and its head is embedded in the session. Viewed as a block, the
  // head serves only as the end marker, and only its links may be touched.
  auto *head = reinterpret_cast<cmd_trkng_blk_t *>(&lc->reg_list);
  for (auto *ctb = static_cast<cmd_trkng_blk_t *>(lc->reg_list.next), *next = ctb; ctb != head; ctb = next) {
    // Read before the work, since the block is unlinked and may be freed at the end of the pass.
    next = static_cast<cmd_trkng_blk_t *>(ctb->next);
    var_inst_t *stop = nullptr;
    rsrc_inst_t *attrs = nullptr;
    uint32_t nstop = 0, nattrs = 0;
    // Taken as a copy, because the ids decide whether attributes are collected and are passed on
    // again afterwards.
    std::vector<int32_t> ids = cached_ids(ctb);
    if (auto *er = static_cast<event_reg_t *>(ctb->genus_blk))
      unlink_preds(er, &stop, &nstop, ids.empty() ? nullptr : &attrs, &nattrs);
    if (stop)
      cmdu_start_stop_monitor(0, ctb->class_id, 1, stop, reinterpret_cast<uintptr_t>(ctb), ctb->seq);
    if (attrs) {
      char kind = (ctb->flags & kCtbClassLevel) ? 'P' : 'p';
      inst_request_stop_pattr_caching(attrs, nattrs, kind, static_cast<uint32_t>(ids.size()), ids.data());
      // Dissolves the chain only after the stop request has been given it, and clears the flag so
      // that later registrations can chain these instances again.
      for (rsrc_inst_t *ri = attrs, *n; ri; ri = n) {
        n = ri->chain_next;
        ri->chain_next = nullptr;
        ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
      }
    }
    // The nodes it was sent to let it go too, and its match sets are no longer monitored.
    cmdu_make_runreg_cmd(ctb);
    if (ctb->flags & CTB_F_SAMI) cmdu_make_sami_cmd(ctb, 0, 0, 0, 0, nullptr);
    ++daemon_cntrs[kCntUnregistered];
    ctb->flags &= ~CTB_F_REGISTERED;
    static_cast<cmd_trkng_blk_t *>(ctb->prev)->next = ctb->next;
    static_cast<cmd_trkng_blk_t *>(ctb->next)->prev = ctb->prev;
    ctb->next = ctb->prev = nullptr;
    ctb->session = nullptr;
    // Its assertion holds because unlink_preds has already emptied the predicates above.
    reg_free_event_reg(ctb);
    free_ctb_check(ctb);
  }
  // The slots are dropped together here rather than one by one in the loop.
  reg_table_free(lc);
}

// Gives a query its own copy of a registration's handle list and returns the number of handles. It
// returns 0 and changes nothing if the registration has no handles, or the query already has a
// list or has no targets.
uint32_t reg_qevent_assign_rhs(cmd_trkng_blk_t *q, cmd_trkng_blk_t *reg) {
  auto *from = static_cast<rsrc_handle_list_t *>(reg->hlist[0]);
  if (!from || !from->used || q->hlist[0] || !q->target_count) return 0;
  auto *to = alloc_rhcl(from->used);
  to->owner = q;
  for (uint32_t i = 0; i < from->used; ++i) {
    auto *rhcb = static_cast<rsrc_handle_cb_t *>(from->entries[i].rhcb);
    if (!rhcb) continue;
    // Both lists now hold the block, so the copy takes its own reference.
    ++rhcb->refs;
    to->entries[to->used++] = {rhcb, 0, 0, from->entries[i].node, from->entries[i].hops};
  }
  q->hlist[0] = to;
  // Uses the copied count, as empty entries are skipped: four entries with one empty leave 3
  // outstanding.
  q->targets[0].outstanding = to->used;
  q->outstanding = to->used;
  return to->used;
}

// Flags that reg_punreg_event sets on a predicate before its closing event. Kind 4 yields 0, which
// suppresses that event.
uint16_t reg_punreg_flags(uint32_t kind) {
  switch (kind) {
    case 1:
    case 3: return 0x11;
    case 2: return 0x21;
    case 5: return 0x9;
    case 4: return 0;
    default: return 0x1;
  }
}

namespace {
// The registration a partial-unregister block names, with the block's kind; null when it went
// (a daemon's own block also names its sequence number).
cmd_trkng_blk_t *punreg_target(cmd_trkng_blk_t *punreg, uint32_t *kind) {
  uint32_t len;
  const uint8_t *cmd = reg_cmd(punreg, &len);
  if (!cmd) return nullptr;
  uint32_t seq = cmd_u32(cmd, len, 8), id = cmd_u32(cmd, len, 12);
  *kind = cmd_u32(cmd, len, 16);
  cmd_trkng_blk_t *reg;
  // The id has two meanings: for a session's block it is a registration id, for a daemon's own
  // block a tracking-block index. An index may since name another block, so the sequence number
  // must match as well.
  if (punreg->session) {
    reg = reg_get_reg_ctb(punreg->session, id, 0);
  } else {
    reg = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, id));
    if (reg && reg->seq != seq) reg = nullptr;  // the registration went meanwhile
  }
  const auto *er = reg ? static_cast<const event_reg_t *>(reg->genus_blk) : nullptr;
  return er && er->eye_catcher == EVENT_REG_EYE ? reg : nullptr;
}

// The event flags that tell a client a proxy unregister's resources are gone (0: none).
uint32_t proxy_flags(uint32_t kind) {
  switch (kind) {
    case 2: return 0x120;
    case 1:
    case 3: return 0xA0;
    case 5: return 0x60;
    default: return 0;
  }
}
}  // namespace

// Tells the client, one notification per non-empty handle, that resources of its registration are
// gone, and returns how many were sent. Kinds without event flags, a registration that went, or
// one without a session report nothing.
uint32_t reg_proxy_punreg(cmd_trkng_blk_t *punreg, const rhcl_entry_t *entries, uint32_t count,
                          const char *node_name) {
  uint32_t kind = 0;
  cmd_trkng_blk_t *reg = punreg_target(punreg, &kind);
  const uint32_t flags = proxy_flags(kind);
  if (!reg || !flags || !reg->session) {
    if (trc_on(TRC_EVGN, 1)) trc_printf("reg: proxy unregister %u (kind %u) not reported\n", punreg->index, kind);
    return 0;
  }
  gettimeofday(&current_timestamp, nullptr);
  uint32_t sent = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto *rhcb = static_cast<const rsrc_handle_cb_t *>(entries[i].rhcb);
    if (!rhcb) continue;
    sent += evgen_err_event_notify(reg, &rhcb->rh, 0, 0, nullptr, nullptr, flags, node_name, 0) ? 1 : 0;
  }
  return sent;
}

// Ends this registration's predicates for the handles the block lists and leaves the registration
// in place, even when none remain. Variables to stop and instances to uncache are added to the
// caller's lists. It returns the registration, or null when it went.
cmd_trkng_blk_t *reg_punreg_event(cmd_trkng_blk_t *punreg, var_inst_t **stop, uint32_t *nstop,
                                  rsrc_inst_t **attrs, uint32_t *nattrs) {
  uint32_t kind = 0;
  cmd_trkng_blk_t *reg = punreg_target(punreg, &kind);
  if (!reg) return nullptr;
  auto *er = static_cast<event_reg_t *>(reg->genus_blk);
  uint32_t rlen;
  const uint8_t *rcmd = reg_cmd(reg, &rlen);
  char akind = rcmd ? static_cast<char>(cmd_u32(rcmd, rlen, 28) & 0xFF) : 'd';
  auto attr = static_cast<int32_t>(rcmd ? cmd_u32(rcmd, rlen, 32) : 0);
  bool caches = !cached_ids(reg).empty();
  uint16_t announce = reg_punreg_flags(kind);
  var_inst_t **tail = stop;
  while (*tail) tail = &(*tail)->req_next;
  auto *hl = static_cast<rsrc_handle_list_t *>(punreg->hlist[0]);
  for (uint32_t i = 0; hl && i < hl->used; ++i) {
    auto *rhcb = static_cast<rsrc_handle_cb_t *>(hl->entries[i].rhcb);
    // The union is read as an instance only when the flag is clear; otherwise the handle is
    // treated as having no instance here.
    auto *ri = rhcb && !(rhcb->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(rhcb->u.inst) : nullptr;
    var_inst_t *v = nullptr;
    if (ri && (akind == 'd' || akind == 'D')) {
      v = ri->vars[inst_slot(ri, attr)];
    } else if (ri) {
      cached_pattr_t *cp = inst_cached_pattr(ri, attr);
      v = cp ? cp->var : nullptr;
    }
    pred_list_t *e = nullptr;
    if (pred_list_t *h = v ? v->preds : nullptr) {
      // The list is circular and shared with other registrations, so the walk stops at the first
      // entry carrying this registration's index or on coming back to the head.
      pred_list_t *p = h;
      do {
        if (p->reg_index == reg->index) e = p;
        p = p->next;
      } while (!e && p != h);
    }
    if (!e) {
      // The registration no longer covers it here: the client hears it is gone.
      if (announce && kind) reg_proxy_punreg(punreg, &hl->entries[i], 1, nullptr);
      continue;
    }
    if (announce && !(v->o.flags & VI_UNDEFINED) && !(e->flags & PRED_F_ENDED)) {
      e->flags |= announce;
      // Cuts the variable off from any earlier evaluation chain, so that this one alone is
      // evaluated. It must happen before the unlink, while the predicate still carries the flags
      // just set.
      v->o.eval_next = nullptr;
      evgen_eval(&v->o, reg->index, 0);  // the closing event
    }
    unlink_pred(e);
    --er->preds_used;
    ++daemon_cntrs[kCntInstsUnassigned];
    collect_unlinked(v, &tail, nstop, caches ? attrs : nullptr, nattrs);
  }
  if (!er->preds_used) {
    std::free(er->preds);
    er->preds = nullptr;
    er->preds_alloc = 0;
  }
  return reg;
}
