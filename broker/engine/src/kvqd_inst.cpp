// kvqd_inst: resource and variable instances, the monitoring state machine of variables, the
// caching of persistent attributes for expressions, and the reaction to a manager going down,
// coming back and shutting down. The commands themselves are made by the internal-command
// makers; this module decides when one is needed.
#define KVQD_SRC "kvqd_inst"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_err.h"
#include "kvqd_sami.h"
#include "kvqd_inst_later.h"
#include "kvqd_inst_var.h"
#include "kvqd_kvq.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

namespace {

// Indexes into daemon_cntrs. Each made/freed pair gives the live count by subtraction: 10 in [28]
// and 7 in [29] mean three resource instances still exist.
enum { kCntRiMade = 28, kCntRiFreed = 29, kCntViMade = 30, kCntViFreed = 31 };
// These bits live in the owning handle record, not in the instance, so an instance or variable
// created later for the same record picks up the state too.
constexpr uint16_t kOwnerStale = RHCB_F_RM_DOWN, kOwnerBeenUndef = RHCB_F_UNDEFINED;
constexpr uint16_t kOwnerUndef = RHCB_F_UNDEFINED | RHCB_F_BIND_FAILED;  // undefined or never defined
constexpr uint32_t kMcmdClass = 0x8, kMcmdRelease = 0x200000;

// Raised by the number of ids put into enable commands, lowered one at a time as enables complete,
// and set to zero for a class whose manager goes down.
std::vector<uint32_t> g_pending;  // outstanding enable commands by class id

// The reference points into a vector that a call with a higher class id may reallocate, so use it
// at once and don't keep it. With three entries, class id 7 grows the vector to eight, the new
// ones being zero.
uint32_t &pending_of(uint16_t class_id) {
  if (g_pending.size() <= class_id) g_pending.resize(class_id + 1u);
  return g_pending[class_id];
}

rsrc_class_ctrl *class_of(uint16_t id) {
  return rsrc_class_ctrl_ptrs && id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
}

// Nothing in the instance says that it belongs to the class itself; that follows from its owner
// being the handle record embedded in the class's runtime block.
bool class_level(const rsrc_inst_t *ri) { return ri->cc->rt && ri->owner == &ri->cc->rt->class_rh; }
char dyn_kind(const rsrc_inst_t *ri) { return class_level(ri) ? 'D' : 'd'; }
char per_kind(const rsrc_inst_t *ri) { return class_level(ri) ? 'P' : 'p'; }

const rsrc_pattr_t *pattr_defs(const rsrc_class_ctrl *cc, char kind) {
  return kind == 'P' ? cc->rc.u_rc_pattrsC : cc->rc.u_rc_pattrs;
}
const rsrc_dattr_t *dattr_defs(const rsrc_class_ctrl *cc, char kind) {
  return kind == 'D' ? cc->rc.u_rc_dattrsC : cc->rc.u_rc_dattrs;
}

// Ids outside the class's definitions share one slot just past them. With 10 persistent
// attributes, id 4 gives slot 4, while ids 10 and -1 both give slot 10.
uint32_t cpa_slot(const rsrc_inst_t *ri, int32_t id) {
  uint32_t n = inst_attr_count(ri->cc, per_kind(ri));
  return id >= 0 && uint32_t(id) < n ? uint32_t(id) : n;
}

// The cached array covers `slot`, grown zeroed.
void cover_cpa(rsrc_inst_t *ri, uint32_t slot) {
  // The array may move when it grows, so a reference to one of its elements doesn't survive this
  // call.
  if (slot < ri->cpa_slots) return;
  ri->cpa = static_cast<cached_pattr_t **>(kvqd_realloc_clear(ri->cpa, sizeof(void *) * (slot + 1),
                                                              sizeof(void *) * ri->cpa_slots));
  ri->cpa_slots = slot + 1;
}

// Slot 37 is bit 5 of word 1. Expressions that need the variable then count it as still waiting
// for a value.
void clear_present(var_inst_t *v) {
  uint32_t s = inst_slot(v->o.ri, v->attr_id);
  v->o.ri->ri_present[s / 32] &= ~(1u << (s % 32));
}

bool owner_stale(const rsrc_inst_t *ri) { return ri->owner->flags & kOwnerStale; }

// A copy of a value in the form values of its type arrive in from managers: the text with its
// terminator, a binary or byte string with its length word, a handle; empty for the rest.
void *proto_copy(vn_data_type_t t, vn_value_t v, uint32_t *len) {
  const void *src = nullptr;
  // A type that carries no content here, or a null binary, leaves the function as 8 zero bytes.
  // The caller always gets a heap block of its own.
  uint32_t n = 8;
  switch (t) {
    case VN_CHAR_PTR: {
      const char *s = v.ptr_char ? v.ptr_char : "";
      src = s;
      n = static_cast<uint32_t>(std::strlen(s)) + 1;
      break;
    }
    case VN_BINARY_PTR:
    case VN_SBS_PTR:
      if (v.ptr_binary) {
        src = v.ptr_binary;
        // The length field excludes its own four bytes, so a 5-byte binary takes 9 bytes.
        n = 4 + v.ptr_binary->length;
      }
      break;
    case VN_RSRC_HANDLE_PTR:
      src = v.ptr_rsrc_handle ? v.ptr_rsrc_handle : cu_ptr_invld_rsrc_hndl_1;
      n = sizeof(vn_resource_handle_t);
      break;
    default: break;
  }
  void *p = kvqd_malloc_clear(n);
  if (src) std::memcpy(p, src, n);
  *len = n;
  return p;
}

// The initial value of a cached attribute: an invalid handle, 8 zero bytes, or zero.
void cpa_initial(cached_pattr_t *cp, vn_data_type_t t) {
  // The block is 24 bytes and zeroed, so whatever lies beyond the copied handle is defined. For
  // types that aren't pointers nothing is done, as new_cpa has already cleared the record.
  if (t == VN_RSRC_HANDLE_PTR) {
    cp->value.ptr_void = kvqd_malloc_clear(24);
    std::memcpy(cp->value.ptr_void, cu_ptr_invld_rsrc_hndl_1, sizeof(vn_resource_handle_t));
    cp->len = 24;
  } else if (cu_dtc_is_ptr(t)) {
    cp->value.ptr_void = kvqd_malloc_clear(8);
    cp->len = 8;
  }
}

// The variable must have left all expressions and the `next` list first. With free_data set, both
// value blocks go with it, so `value` and `prev_value` must never share one block.
void free_var(var_inst_t *v, bool free_data) {
  KVQD_ASSERT(!v->o.has_predicates && !v->o.next, v, v->o.has_predicates);
  if (free_data && cu_dtc_is_ptr(v->type)) {
    std::free(v->o.value.ptr_void);
    std::free(v->o.prev_value.ptr_void);
  }
  v->eye_catcher = 0;
  std::free(v);
  ++daemon_cntrs[kCntViFreed];
}

cached_pattr_t *new_cpa(rsrc_inst_t *ri, int32_t id, char kind) {
  static bool sized = false;
  // The pool has to learn its element size before the first element is taken from it, hence the
  // one-time step.
  if (!sized) {
    kvqd_pool_set_size(POOL_CACHED_PATTR, sizeof(cached_pattr_t));
    sized = true;
  }
  auto *cp = static_cast<cached_pattr_t *>(alloc_element(POOL_CACHED_PATTR));
  std::memset(cp, 0, sizeof *cp);
  cp->attr_id = id;
  if (id >= 0 && uint32_t(id) < inst_attr_count(ri->cc, kind)) {
    cp->def = &pattr_defs(ri->cc, kind)[id];
    cpa_initial(cp, cp->def->ra_data_type);
  } else {
    // `def` stays null here, so code that reads it must test CPA_UNSUPPORTED or CPA_LOCAL_UNDEF
    // first. The record keeps the id that first asked for it, though other unknown ids may share
    // it later.
    cp->flags = CPA_UNSUPPORTED | CPA_LOCAL_UNDEF;
  }
  return cp;
}

// Removes a trailing "ActivePeerDomain" pseudo attribute.
uint32_t drop_sentinel(uint32_t n, const int32_t *ids) {
  // Testing `n` first keeps an empty list from being read at index -1. Only the last id is looked
  // at, so the pseudo attribute has to come last.
  return n && ids[n - 1] == INST_ATTR_ACTIVE_PD ? n - 1 : n;
}

void trace_var(const var_inst_t *v, uint32_t who, const char *what) {
  if (trc_on(TRC_INSTS, 1))
    trc_printf("inst: %s 0x%08x var %d of class %u flags 0x%04x\n", what, who, v->attr_id,
               v->o.ri->cc->rc.rc_class_id, v->o.flags);
}
constexpr uint32_t kWhoReg = 0x52656700, kWhoQry = 0x51727900, kWhoCompl = 0x78787800;
// Anything other than 'r' counts as a query; the start and stop requests below divide requesters
// the same way.
uint32_t who(char requester) { return requester == 'r' ? kWhoReg : kWhoQry; }

}  // namespace

// ---- records ---------------------------------------------------------------------------------

uint32_t inst_attr_count(const rsrc_class_ctrl *cc, char kind) {
  // The capital kinds select the class's own attributes, the small ones those of its resources. An
  // unlisted kind is treated as 'p'.
  switch (kind) {
    case 'D': return cc->rc.rc_num_dattrsC;
    case 'd': return cc->rc.rc_num_dattrs;
    case 'P': return cc->rc.rc_num_pattrsC;
    default: return cc->rc.rc_num_pattrs;
  }
}

// With 5 dynamic attributes var_slots is 6, so id 3 gives slot 3, and ids 5, 900 and -1 all give
// slot 5. It relies on var_slots being at least 1, which inst_get_rsrc_inst ensures.
uint32_t inst_slot(const rsrc_inst_t *ri, int32_t attr_id) {
  uint32_t n = ri->var_slots - 1;  // the last slot is the shared one of unknown ids
  return attr_id >= 0 && uint32_t(attr_id) < n ? uint32_t(attr_id) : n;
}

// Built on the first call and shared by all variables of unknown ids, so it must be neither
// changed nor freed.
const rsrc_pattr_t *get_dummy_pattrp(void) {
  static rsrc_pattr_t d = [] {
    rsrc_pattr_t p{};
    p.ra_cb_ID = 0x43444239;
    p.u_ra_name = const_cast<char *>("locally_undefined_attribute");
    p.ra_attr_id = INST_ATTR_LOCAL_UNDEF;
    p.ra_data_type = VN_UNKNOWN;
    return p;
  }();
  return &d;
}

const rsrc_dattr_t *get_dummy_dattrp(void) {
  static rsrc_dattr_t d = [] {
    rsrc_dattr_t a{};
    a.ra_cb_ID = 0x43444261;
    a.u_ra_name = const_cast<char *>("locally_undefined_attribute");
    a.ra_attr_id = INST_ATTR_LOCAL_UNDEF;
    a.ra_data_type = VN_UNKNOWN;
    a.ra_var_type = 3;  // KVQ_QUANTUM: never in shared memory
    return a;
  }();
  return &d;
}

// An owner holds at most one instance, and the link is set here; inst_free_rsrc_inst clears it
// again once the instance is really gone.
rsrc_inst_t *inst_get_rsrc_inst(uint16_t class_id, char kind, rsrc_handle_cb_t *owner) {
  rsrc_class_ctrl *cc = class_of(class_id);
  KVQD_ASSERT(cc && owner && !owner->u.inst, class_id, owner);
  // One slot per attribute of the level and one shared by every id beyond them; the pointer
  // array and the value-present map are one allocation, pointers first.
  uint32_t slots = inst_attr_count(cc, kind == 'D' ? 'D' : 'd') + 1;
  // One bit per slot, rounded up to whole 32-bit words: 33 slots need 2 words, 8 bytes. As the map
  // lies behind the pointers in the same block, freeing `vars` frees both.
  uint32_t map = (slots + 31) / 32 * 4;
  auto *ri = static_cast<rsrc_inst_t *>(kvqd_malloc_clear(sizeof(rsrc_inst_t)));
  ri->vars = static_cast<var_inst_t **>(kvqd_malloc_clear(sizeof(void *) * slots + map));
  ri->var_slots = slots;
  ri->ri_present = reinterpret_cast<uint32_t *>(ri->vars + slots);
  ri->ri_present_bytes = static_cast<uint16_t>(map);
  ri->eye_catcher = RSRC_INST_EYE;
  ri->owner = owner;
  ri->cc = cc;
  owner->u.inst = ri;
  ++daemon_cntrs[kCntRiMade];
  return ri;
}

// Besides a value that arrived, the bit also marks a variable for which none is coming (unknown
// id, stale, undefined), so that nobody goes on waiting for it.
void inst_set_present(var_inst_t *v) {
  uint32_t s = inst_slot(v->o.ri, v->attr_id);
  v->o.ri->ri_present[s / 32] |= 1u << (s % 32);
}

// Finds the variable or creates it, along with the instance if the owner has none yet. Persistent
// kinds take the other path, which creates no instance and needs the attribute to be cached
// already.
var_inst_t *inst_find_var_inst(uint16_t class_id, int32_t attr_id, char kind, rsrc_handle_cb_t *owner) {
  if (kind == 'p' || kind == 'P') return inst_find_cpa_var_inst(class_id, attr_id, kind, owner);
  auto *ri = static_cast<rsrc_inst_t *>(owner->u.inst);
  if (!ri) ri = inst_get_rsrc_inst(class_id, kind, owner);
  uint32_t slot = inst_slot(ri, attr_id);
  if (ri->vars[slot]) return ri->vars[slot];
  auto *v = static_cast<var_inst_t *>(kvqd_malloc_clear(sizeof(var_inst_t)));
  v->eye_catcher = VAR_INST_EYE;
  v->kind = kind;
  v->o.ri = ri;
  v->o.rm = ri->cc->owner;
  bool dummy = slot == ri->var_slots - 1;
  const rsrc_dattr_t *def = dummy ? get_dummy_dattrp() : &dattr_defs(ri->cc, kind)[slot];
  v->o.attr = def;
  // The id comes from the definition, not from the argument, so every unknown id ends in the same
  // variable carrying INST_ATTR_LOCAL_UNDEF.
  v->attr_id = def->ra_attr_id;
  v->type = def->ra_data_type;
  // The definition's initial value belongs to the class data. A pointer value is therefore copied,
  // which lets free_var release it with the variable.
  if (cu_dtc_is_ptr(v->type)) v->o.value.ptr_void = proto_copy(v->type, def->ra_init_value, &v->len);
  else v->o.value = def->ra_init_value;
  // A manager that is down takes precedence over an undefined resource, as the stale mark is
  // lifted when the manager returns. VI_NO_VALUE is set only when no other state already explains
  // the missing value.
  uint16_t f = owner_stale(ri) ? VI_STALE : (owner->flags & kOwnerUndef) ? VI_UNDEFINED : 0;
  if (dummy) f |= VI_UNSUPPORTED;
  v->o.flags = f ? f : VI_NO_VALUE;
  ri->vars[slot] = v;
  if (dummy) inst_set_present(v);  // it never gets a value
  ++daemon_cntrs[kCntViMade];
  return v;
}

cached_pattr_t *inst_cached_pattr(const rsrc_inst_t *ri, int32_t attr_id) {
  uint32_t s = cpa_slot(ri, attr_id);
  // The array grows only as far as some request needed, so a valid id may lie beyond its end; that
  // reads as not cached.
  return s < ri->cpa_slots ? ri->cpa[s] : nullptr;
}

// Both assertions demand an order: inst_request_pattr_caching must have created the cached
// attribute before a variable can be attached to it.
var_inst_t *inst_find_cpa_var_inst(uint16_t, int32_t attr_id, char kind, rsrc_handle_cb_t *owner) {
  auto *ri = static_cast<rsrc_inst_t *>(owner->u.inst);
  KVQD_ASSERT(ri, owner, attr_id);
  cached_pattr_t *cp = inst_cached_pattr(ri, attr_id);
  KVQD_ASSERT(cp, ri, attr_id);
  if (cp->var) return cp->var;
  auto *v = static_cast<var_inst_t *>(kvqd_malloc_clear(sizeof(var_inst_t)));
  v->eye_catcher = VAR_INST_EYE;
  v->kind = kind;
  v->o.ri = ri;
  v->o.rm = ri->cc->owner;
  uint16_t f = owner_stale(ri) ? VI_STALE : (owner->flags & kOwnerUndef) ? VI_UNDEFINED : 0;
  if (cp->flags & CPA_UNSUPPORTED) {
    v->pattr = get_dummy_pattrp();
    f |= VI_UNSUPPORTED;
  } else {
    v->pattr = cp->def;
  }
  v->attr_id = v->pattr->ra_attr_id;
  v->type = v->pattr->ra_data_type;
  if (!(cp->flags & CPA_UNSUPPORTED)) {
    // The variable takes over the cached value (pointer data stay shared with the cached
    // attribute); its previous value starts as a new attribute's would.
    v->o.value = cp->value;
    v->len = cp->len;
    if (cu_dtc_is_ptr(v->type)) {
      cached_pattr_t first{};
      cpa_initial(&first, v->type);
      // The previous value gets a block of its own, since free_var frees `value` and `prev_value`
      // separately.
      v->o.prev_value = first.value;
      v->prev_len = first.len;
    }
  }
  v->o.flags = f;
  cp->var = v;
  ++daemon_cntrs[kCntViMade];
  return v;
}

// ---- monitoring ------------------------------------------------------------------------------

int inst_request_monitor_var(var_inst_t *v, char requester) {
  KVQD_ASSERT(!(v->o.ri->ri_wait_flags & RI_F_REDIRECTED), v, v->o.ri);
  uint16_t &f = v->o.flags;
  trace_var(v, who(requester), "start");
  // No start would succeed in these states. A stale variable that has predicates is started again
  // by mark_var_insts_fresh when the manager is back.
  if (f & (VI_UNSUPPORTED | VI_UNDEFINED | VI_STALE)) return 0;
  uint16_t started = requester == 'r' ? VI_STARTED_R : VI_STARTED_Q;
  uint16_t pend = requester == 'r' ? VI_PEND_R : VI_PEND_Q;
  if (f & (VI_STARTED_R | VI_STARTED_Q)) {
    f |= started;
    return 0;
  }
  if (f & (VI_PEND_R | VI_PEND_Q)) {
    f |= pend;
    return 1;
  }
  // Dropping VI_STOP_PEND withdraws a stop that hasn't been sent. If the stop is already out, the
  // pending bit makes inst_complete_stop_monitor_var return 1, and the start follows then.
  f = static_cast<uint16_t>((f | pend) & ~VI_STOP_PEND);
  return (f & (VI_START_OUT | VI_STOP_OUT)) ? 1 : 2;
}

// Both requesters may have been waiting for the same start, so each pending bit moves on its own.
void inst_change_pend_to_started(var_inst_t *v) {
  uint16_t &f = v->o.flags;
  if (f & VI_PEND_R) f = static_cast<uint16_t>((f & ~VI_PEND_R) | VI_STARTED_R);
  if (f & VI_PEND_Q) f = static_cast<uint16_t>((f & ~VI_PEND_Q) | VI_STARTED_Q);
  KVQD_ASSERT(f & (VI_STARTED_R | VI_STARTED_Q), v, f);
}

// Returns 1 when the variable was given up while its start was out and a stop is now due. For
// example, a registration starts (2), stops before the answer (1), and this call then returns 1
// without marking anything as started.
int inst_complete_monitor_var(var_inst_t *v, uint32_t shm_offset, uint32_t error_id, uint16_t data_code) {
  uint16_t &f = v->o.flags;
  trace_var(v, kWhoCompl, "started");
  // An error that comes with a nonzero data code still counts as a successful start.
  if (error_id == 0 || data_code != 0) {
    f &= static_cast<uint16_t>(~VI_START_OUT);
    if (f & VI_STOP_PEND) return 1;
    if (data_code & 0x2) f |= VI_NO_DATA;
    if (vi_is_shm(v)) {
      v->o.offset = shm_offset;
      // Without data there is nothing to observe at the offset, so the variable isn't registered.
      // The stop paths test VI_NO_DATA in the same way, to remove only what was added.
      if (!(f & VI_NO_DATA)) KVQD_ASSERT(rvo_add_shm_var(&v->o) == 0, v, shm_offset);
    }
    inst_change_pend_to_started(v);
    return 0;
  }
  // After a failure no monitoring state may remain; exactly one flag records the reason. For an
  // undefined resource the owner is marked as well, so variables created later start out
  // undefined.
  f &= static_cast<uint16_t>(~VI_MONITOR_BITS);
  switch (error_id) {
    case INST_ERR_NOT_SUPPORTED: f |= VI_UNSUPPORTED; break;
    case INST_ERR_UNDEFINED:
      f |= VI_UNDEFINED;
      v->o.ri->owner->flags |= kOwnerBeenUndef;
      break;
    case INST_ERR_REDIRECTED: f |= VI_REDIRECTED; break;
    default: KVQD_ASSERT_FAIL(v, error_id, "inst_complete_monitor_var");
  }
  return 0;
}

// Takes away one requester's interest and returns 0, 1 or 2 like inst_request_monitor_var, with 2
// meaning that a stop must be sent. As long as the other requester holds a bit, monitoring goes
// on.
int inst_request_stop_monitor_var(var_inst_t *v, char requester) {
  uint16_t &f = v->o.flags;
  trace_var(v, who(requester), "stop");
  if (f & (VI_REDIRECTED | VI_UNSUPPORTED | VI_STALE)) return 0;
  uint16_t mask = requester == 'r' ? (VI_STARTED_R | VI_PEND_R) : (VI_STARTED_Q | VI_PEND_Q);
  uint16_t started = requester == 'r' ? VI_STARTED_R : VI_STARTED_Q;
  // Remembered before the bits are cleared, because the steps below depend on whether this
  // requester had a running monitor, only a pending one, or none.
  uint16_t had = f & mask;
  f &= static_cast<uint16_t>(~mask);
  if (f & (VI_STARTED_R | VI_STARTED_Q | VI_PEND_R | VI_PEND_Q)) return 0;
  if ((had & started) && vi_is_shm(v)) {
    v->o.offset = 0;
    if (!(f & VI_NO_DATA)) rvo_del_shm_var(&v->o);
  }
  // Without monitoring the last value would grow old unnoticed, so it is given up and the next
  // user waits for a new one. An undefined variable keeps its present bit, as no value will come.
  if (!(f & VI_UNDEFINED)) {
    f = static_cast<uint16_t>((f & ~VI_NO_DATA) | VI_NO_VALUE);
    clear_present(v);
  }
  if ((f & VI_UNDEFINED) && !had) return 0;
  f |= VI_STOP_PEND;
  return (f & (VI_START_OUT | VI_STOP_OUT)) ? 1 : 2;
}

// Returns 1 when someone asked for the variable again while the stop was out, so the caller has to
// start it anew. Any error is taken to mean that the resource is no longer defined.
int inst_complete_stop_monitor_var(var_inst_t *v, uint32_t error_id) {
  uint16_t &f = v->o.flags;
  trace_var(v, kWhoCompl, "stopped");
  if (error_id == 0) {
    f &= static_cast<uint16_t>(~VI_STOP_OUT);
    if (f & (VI_PEND_R | VI_PEND_Q)) return 1;
    f &= static_cast<uint16_t>(~VI_STOP_PEND);
    return 0;
  }
  f = static_cast<uint16_t>((f & ~VI_MONITOR_BITS) | VI_UNDEFINED);
  v->o.ri->owner->flags |= kOwnerBeenUndef;
  return 0;
}

// ---- caching of persistent attributes ----------------------------------------------------------

uint32_t inst_class_pending(const rsrc_class_ctrl *cc) {
  // Reads without growing the vector; a class that never had an enable outstanding simply has
  // none.
  return cc->rc.rc_class_id < g_pending.size() ? g_pending[cc->rc.rc_class_id] : 0;
}

void inst_add_pending(const rsrc_class_ctrl *cc, int32_t delta) {
  // A negative delta works through unsigned wraparound: 5 plus the converted -2 gives 3. Nothing
  // here stops the count from passing below zero.
  pending_of(cc->rc.rc_class_id) += static_cast<uint32_t>(delta);
}

// Adds one use per id and instance and returns how many of these attributes are still awaited.
// Take two instances and ids 1 and 4, with id 1 already valid in the first: the result is 3, and
// the commands ask for id 4 and for ids 1 and 4.
int inst_request_pattr_caching(rsrc_inst_t *chain, uint32_t count, char kind, uint32_t nids,
                               const int32_t *ids) {
  nids = drop_sentinel(nids, ids);
  if (!nids) {
    for (rsrc_inst_t *ri = chain; ri; ri = ri->chain_next) ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
    return 0;
  }
  int waited = 0;
  cmd_trkng_blk_t *mcmd = nullptr;
  std::vector<int32_t> enable;
  for (rsrc_inst_t *ri = chain; ri; ri = ri->chain_next) {
    KVQD_ASSERT(!(ri->ri_wait_flags & RI_F_REDIRECTED), ri, 0);
    ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
    cover_cpa(ri, cpa_slot(ri, ids[nids - 1]));
    enable.clear();
    bool defined = !(ri->owner->flags & kOwnerUndef);
    for (uint32_t i = 0; i < nids; ++i) {
      uint32_t s = cpa_slot(ri, ids[i]);
      cover_cpa(ri, s);  // an unknown id below the last one still needs the shared slot
      cached_pattr_t *&cp = ri->cpa[s];
      if (!cp) cp = new_cpa(ri, ids[i], kind);
      // Counted even if the attribute is unsupported or the manager is down, because
      // inst_request_stop_pattr_caching takes one use back per id without asking about the state.
      ++cp->uses;
      if (!owner_stale(ri) && defined && !(cp->flags & (CPA_VALID | CPA_UNSUPPORTED))) {
        ++waited;
        // An attribute someone else already wants is awaited too, but not requested twice. If a
        // command is still out, only the wish is recorded and the completion reports that an
        // enable is due.
        if (!(cp->flags & CPA_WANTED)) {
          cp->flags = static_cast<uint16_t>((cp->flags | CPA_WANTED) & ~CPA_STOP_WANTED);
          if (!(cp->flags & (CPA_ENABLE_OUT | CPA_DISABLE_OUT))) enable.push_back(ids[i]);
        }
      }
    }
    if (enable.empty()) continue;
    // The command block is made on first need and then shared by the whole chain, so a chain whose
    // attributes are all valid costs no command.
    if (!mcmd) {
      mcmd = cmdu_make_common_mcmd(ri->cc->rc.rc_class_id);
      if (kind == 'P') mcmd->flags |= kMcmdClass;
    }
    cmdu_enable_disable_pattr_notify(1, count, mcmd, ri, enable.data(), static_cast<uint32_t>(enable.size()));
    pending_of(ri->cc->rc.rc_class_id) += static_cast<uint32_t>(enable.size());
  }
  return waited;
}

// The counterpart of inst_request_pattr_caching: it must be called with the same instances and
// ids, as the assertion requires a use to give back. Only the last use of an attribute has any
// effect.
void inst_request_stop_pattr_caching(rsrc_inst_t *chain, uint32_t count, char kind, uint32_t nids,
                                     const int32_t *ids) {
  nids = drop_sentinel(nids, ids);
  if (!nids) return;
  cmd_trkng_blk_t *mcmd = nullptr;
  std::vector<int32_t> disable;
  for (rsrc_inst_t *ri = chain; ri; ri = ri->chain_next) {
    disable.clear();
    for (uint32_t i = 0; i < nids; ++i) {
      uint32_t s = cpa_slot(ri, ids[i]);
      KVQD_ASSERT(s < ri->cpa_slots && ri->cpa[s] && ri->cpa[s]->uses > 0, ri, ids[i]);
      cached_pattr_t *cp = ri->cpa[s];
      if (--cp->uses) continue;
      bool defined = !(ri->owner->flags & kOwnerUndef);
      if (!owner_stale(ri) && !(cp->flags & (CPA_UNSUPPORTED | CPA_REDIRECTED)) &&
          (defined || (cp->flags & (CPA_VALID | CPA_WANTED)))) {
        // Clearing CPA_VALID at once makes a new request wait for a fresh value rather than use
        // one about to go. The record itself lives on until inst_complete_stop_pattr_caching frees
        // it.
        cp->flags = static_cast<uint16_t>((cp->flags | CPA_STOP_WANTED) & ~(CPA_VALID | CPA_WANTED));
        if (!(cp->flags & (CPA_ENABLE_OUT | CPA_DISABLE_OUT))) disable.push_back(ids[i]);
      } else if (cp->flags & CPA_LOCAL_UNDEF) {
        inst_free_cached_pattr(cp);
        ri->cpa[s] = nullptr;
      }
    }
    if (disable.empty()) continue;
    if (!mcmd) {
      mcmd = cmdu_make_common_mcmd(ri->cc->rc.rc_class_id);
      if (kind == 'P') mcmd->flags |= kMcmdClass;
    }
    cmdu_enable_disable_pattr_notify(0, count, mcmd, ri, disable.data(), static_cast<uint32_t>(disable.size()));
  }
}

int inst_complete_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *cp, uint32_t error_id) {
  uint32_t &pending = pending_of(ri->cc->rc.rc_class_id);
  // The count may already be zero, since a manager going down resets it; without the test it would
  // wrap to a huge number.
  if (pending) --pending;
  if (error_id == 0) {
    cp->flags &= static_cast<uint16_t>(~CPA_ENABLE_OUT);
    // The last user left while the enable was out, so the caller must now send the disable.
    // CPA_STOP_WANTED stays set for that.
    if (cp->flags & CPA_STOP_WANTED) return 1;
    cp->flags = CPA_VALID;
    return 0;
  }
  cp->flags = 0;
  switch (error_id) {
    case INST_ERR_NOT_SUPPORTED:
      cp->flags = CPA_UNSUPPORTED;
      if (cp->var) cp->var->o.flags |= VI_UNSUPPORTED;
      break;
    case INST_ERR_UNDEFINED:
      // The flags stay 0 rather than recording the failure in the attribute; it is the owner's
      // undefined bit that keeps later requests from waiting for it.
      if (cp->var) cp->var->o.flags |= VI_UNDEFINED;
      ri->owner->flags |= kOwnerBeenUndef;
      break;
    case INST_ERR_REDIRECTED: cp->flags = CPA_REDIRECTED; break;
    default: KVQD_ASSERT_FAIL(cp, error_id, "inst_complete_pattr_caching");
  }
  return 0;
}

// Returns 1 if the attribute is wanted again and must be enabled anew. On 0 the record has been
// freed, and the caller must not touch `cp` any more.
int inst_complete_stop_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *cp, uint32_t error_id) {
  if (error_id == 0) {
    cp->flags &= static_cast<uint16_t>(~CPA_DISABLE_OUT);
    if (cp->flags & CPA_WANTED) return 1;
    cp->flags &= static_cast<uint16_t>(~CPA_STOP_WANTED);
  } else {
    cp->flags = 0;
    ri->owner->flags |= kOwnerBeenUndef;
  }
  // The slot must be worked out before the record is freed, since the id is read from it.
  uint32_t s = cpa_slot(ri, cp->attr_id);
  inst_free_cached_pattr(cp);
  if (s < ri->cpa_slots) ri->cpa[s] = nullptr;
  return 0;
}

void inst_free_cached_pattr(cached_pattr_t *cp) {
  KVQD_ASSERT(cp->uses == 0 && !(cp->flags & ~(CPA_UNSUPPORTED | CPA_REDIRECTED | CPA_LOCAL_UNDEF)), cp,
              cp->flags);
  bool local = cp->flags & CPA_LOCAL_UNDEF;
  // A variable shares its pointer value with the cached attribute, so the block is freed either
  // with the variable or here, never by both.
  if (cp->var) free_var(cp->var, !local);
  else if (!local && cp->def && cu_dtc_is_ptr(cp->def->ra_data_type)) std::free(cp->value.ptr_void);
  free_element(POOL_CACHED_PATTR, cp);
}

// Frees whatever is idle and the instance itself only if nothing had to stay. A caller can tell by
// owner->u.inst, which is null only after a complete release.
void inst_free_rsrc_inst(rsrc_inst_t *ri) {
  bool left = false;
  for (uint32_t s = 0; s < ri->cpa_slots; ++s) {
    cached_pattr_t *cp = ri->cpa[s];
    if (!cp) continue;
    // The same conditions that inst_free_cached_pattr and free_var assert, tested beforehand so
    // that an attribute in use is kept instead of ending in an assertion.
    if (cp->uses == 0 && !(cp->flags & ~(CPA_UNSUPPORTED | CPA_REDIRECTED | CPA_LOCAL_UNDEF)) &&
        !(cp->var && cp->var->o.has_predicates)) {
      inst_free_cached_pattr(cp);
      ri->cpa[s] = nullptr;
    } else {
      left = true;
    }
  }
  for (uint32_t s = 0; s < ri->var_slots; ++s) {
    var_inst_t *v = ri->vars[s];
    if (!v) continue;
    if (!(v->o.flags & VI_MONITOR_BITS) && !v->o.has_predicates) {
      free_var(v, true);
      ri->vars[s] = nullptr;
    } else {
      left = true;
    }
  }
  if (left) return;
  ri->owner->u.inst = nullptr;
  std::free(ri->cpa);
  std::free(ri->vars);
  ri->eye_catcher = 0;
  std::free(ri);
  ++daemon_cntrs[kCntRiFreed];
}

void inst_reset_redir_state(rsrc_inst_t *ri) {
  ri->redir_node = 0;
  if (!(ri->ri_wait_flags & RI_F_REDIRECTED)) return;
  ri->ri_wait_flags &= ~RI_F_REDIRECTED;
  for (uint32_t s = 0; s < ri->cpa_slots; ++s)
    if (ri->cpa[s]) ri->cpa[s]->flags &= static_cast<uint16_t>(~CPA_REDIRECTED);
  // The count leaves out the shared last slot: an unknown id stays unsupported and keeps its
  // present bit wherever the resource moves.
  uint32_t n = inst_attr_count(ri->cc, dyn_kind(ri));
  for (uint32_t s = 0; s < n && s < ri->var_slots; ++s)
    if (var_inst_t *v = ri->vars[s]) {
      v->o.flags = static_cast<uint16_t>((v->o.flags & ~VI_REDIRECTED) | VI_NO_VALUE);
      clear_present(v);
    }
}

// ---- the manager goes down, comes back, shuts down ------------------------------------------

int inst_mark_var_insts(rsrc_inst_t *ri, int damaged, int down, char) {
  uint16_t mark = down ? VI_STALE : VI_UNDEFINED;
  // Mode 0 is a manager that went down, 2 an undefined resource still bound, and 1 an undefined
  // one that isn't bound.
  int mode = down ? 0 : (ri->owner->flags & RHCB_F_BOUND) ? 2 : 1;
  int given_up = 0;
  rvo_var *chain = nullptr;
  // Has to run before the mark is set, because the mark itself would make the variable look as if
  // it had been unusable before. Only a variable that changes state gives its expressions a reason
  // to be evaluated.
  auto push = [&chain](var_inst_t *v) {
    if (v->o.has_predicates && !(v->o.flags & (VI_UNSUPPORTED | VI_UNDEFINED | VI_STALE))) {
      v->o.eval_next = chain;
      chain = &v->o;
    }
  };
  for (uint32_t s = 0; s < ri->cpa_slots; ++s) {
    cached_pattr_t *cp = ri->cpa[s];
    if (!cp) continue;
    // In mode 2 the completion of the disable is still expected, so its flag stays and only the
    // wish to enable again is dropped. Otherwise the command flags are cleared.
    if (mode == 2 && (cp->flags & CPA_DISABLE_OUT)) {
      cp->flags &= static_cast<uint16_t>(~CPA_WANTED);
    } else {
      if ((cp->flags & CPA_ENABLE_OUT) && mode == 1) {
        uint32_t &pending = pending_of(ri->cc->rc.rc_class_id);
        if (pending) --pending;
        ++given_up;
      }
      cp->flags &= CPA_UNSUPPORTED | CPA_LOCAL_UNDEF;
    }
    if (var_inst_t *v = cp->var; v && !(v->o.flags & VI_STALE)) {
      push(v);
      v->o.flags |= mark;
    }
  }
  for (uint32_t s = 0; s < ri->var_slots; ++s) {
    var_inst_t *v = ri->vars[s];
    if (!v || (v->o.flags & VI_STALE)) continue;
    uint16_t &f = v->o.flags;
    f &= static_cast<uint16_t>(~VI_NO_VALUE);
    if (mode == 2 && (f & VI_STOP_OUT)) {
      f &= static_cast<uint16_t>(~(VI_PEND_R | VI_PEND_Q));
    } else {
      // The shared memory entry must be removed while VI_NO_DATA and the started bits still tell
      // whether it was added; they are cleared just below.
      if (vi_is_shm(v) && (f & (VI_STARTED_R | VI_STARTED_Q))) {
        v->o.offset = 0;
        if (!(f & VI_NO_DATA)) rvo_del_shm_var(&v->o);
        if (damaged) f |= VI_SHM_DAMAGED;
      }
      f &= static_cast<uint16_t>(~(VI_MONITOR_BITS | VI_NO_DATA));
    }
    inst_set_present(v);
    push(v);
    f |= mark;
  }
  // Waiters are released and expressions evaluated only after the loops, so an expression using
  // several variables of this resource sees all of them in their new state.
  sched_wakeup_ri(ri, 0);
  if (chain) evgen_eval_vars(chain);
  return given_up;
}

void mark_var_insts_fresh(cmd_trkng_blk_t *mcmd, uint32_t nhandles, rsrc_inst_t *ri, char kind) {
  std::vector<int32_t> ids;
  for (uint32_t s = 0; s < ri->cpa_slots; ++s) {
    cached_pattr_t *cp = ri->cpa[s];
    if (!cp) continue;
    // Nobody uses it any more, so it isn't requested again. Command flags from before the outage
    // are dropped first, as inst_free_cached_pattr would assert on them.
    if (cp->uses == 0) {
      cp->flags &= CPA_UNSUPPORTED | CPA_REDIRECTED | CPA_LOCAL_UNDEF;
      inst_free_cached_pattr(cp);
      ri->cpa[s] = nullptr;
      continue;
    }
    if (cp->flags & CPA_LOCAL_UNDEF) continue;
    // The assignment also forgets an earlier unsupported answer, so the returned manager is asked
    // afresh for each attribute in use.
    cp->flags = CPA_WANTED;
    if (cp->var) cp->var->o.flags &= static_cast<uint16_t>(~(VI_UNDEFINED | VI_STALE));
    ids.push_back(cp->attr_id);
  }
  if (!ids.empty()) {
    if (kind == 'D') mcmd->flags |= kMcmdClass;
    cmdu_enable_disable_pattr_notify(1, nhandles, mcmd, ri, ids.data(), static_cast<uint32_t>(ids.size()));
    pending_of(ri->cc->rc.rc_class_id) += static_cast<uint32_t>(ids.size());
  }
  // `tail` points to the link to be filled next, so the list keeps slot order and a single start
  // command covers all the variables of the instance.
  var_inst_t *start = nullptr, **tail = &start;
  uint32_t n = 0;
  for (uint32_t s = 0; s < ri->var_slots; ++s) {
    var_inst_t *v = ri->vars[s];
    if (!v) continue;
    uint16_t &f = v->o.flags;
    if (v->attr_id == INST_ATTR_LOCAL_UNDEF) {
      f &= static_cast<uint16_t>(~(VI_STALE | VI_SHM_DAMAGED));
      continue;
    }
    f = static_cast<uint16_t>((f & ~(VI_UNDEFINED | VI_SHM_DAMAGED | VI_STALE)) | VI_NO_VALUE);
    clear_present(v);
    if (!v->o.has_predicates) continue;  // queries are not restarted
    // inst_mark_var_insts has to have cleared all monitoring bits earlier; a leftover bit would
    // mix an old command with the new start.
    KVQD_ASSERT(!(f & VI_MONITOR_BITS), v, f);
    f |= VI_PEND_R;
    v->req_next = nullptr;
    *tail = v;
    tail = &v->req_next;
    ++n;
  }
  if (start) cmdu_start_stop_monitor(1, ri->cc->rc.rc_class_id, n, start, 0, 0);
}

namespace {

template <typename F>
void each_class(rsrc_mgr_ctrl *m, F &&f) {
  rsrc_class_ctrl *head = m->rm_class_list;
  if (!head) return;
  rsrc_class_ctrl *cc = head;
  do {
    f(cc);
    cc = cc->next;
  } while (cc && cc != head);
}

// The class's handle records that hold an instance field (not a remembered preferred node).
std::vector<rsrc_handle_cb_t *> class_records(rsrc_class_ctrl *cc) {
  std::vector<rsrc_handle_cb_t *> out;
  if (!cc->rt) return out;
  void **recs = nullptr;
  uint32_t n = 0;
  rst_array(&cc->rt->rh_tree, &recs, &n);
  KVQD_ASSERT(n == cc->rt->rh_tree.count, n, cc->rt->rh_tree.count);
  for (uint32_t i = 0; i < n; ++i) {
    auto *r = static_cast<rsrc_handle_cb_t *>(recs[i]);
    if (!(r->flags & RHCB_F_PN_VALID)) out.push_back(r);
  }
  std::free(recs);
  return out;
}

rsrc_inst_t *inst_of(rsrc_handle_cb_t *r) { return static_cast<rsrc_inst_t *>(r->u.inst); }

}  // namespace

// Going down marks instances and clears bindings; coming back requests attributes and monitors
// again, class instance first, then the resources.
void inst_change_state(rsrc_mgr_ctrl *m, int state, int damaged) {
  each_class(m, [&](rsrc_class_ctrl *cc) {
    if (!cc->rt) return;
    uint16_t id = cc->rc.rc_class_id;
    if (state == INST_UNAVAILABLE) {
      rsrc_handle_cb_t *crh = &cc->rt->class_rh;
      if (rsrc_inst_t *ri = inst_of(crh)) inst_mark_var_insts(ri, damaged, 1, 'D');
      crh->flags = static_cast<uint16_t>((crh->flags & ~(RHCB_F_BIND_REQ | RHCB_F_BOUND)) | RHCB_F_RM_DOWN);
      for (rsrc_handle_cb_t *r : class_records(cc)) {
        if (rsrc_inst_t *ri = inst_of(r)) inst_mark_var_insts(ri, damaged, 1, 'd');
        r->flags &= static_cast<uint16_t>(~(RHCB_F_BIND_REQ | RHCB_F_BOUND));
        // A record already undefined isn't marked as down, so its undefined state remains the one
        // that counts.
        if (!(r->flags & kOwnerUndef)) r->flags |= RHCB_F_RM_DOWN;
      }
      // Answers to these enables can't be waited for any longer, so the count is dropped and
      // whoever waited on the class is woken.
      if (pending_of(id)) {
        pending_of(id) = 0;
        sched_wakeup(cc, -1, 0);
      }
      return;
    }
    // The recovery mark is set before the first request and taken back only after the last, so it
    // spans all the requests made for the class in between.
    cmdu_class_recovery(id, 1);
    cmd_trkng_blk_t *mcmd = cmdu_make_common_mcmd(id);
    rsrc_handle_cb_t *crh = &cc->rt->class_rh;
    crh->flags &= static_cast<uint16_t>(~RHCB_F_RM_DOWN);
    if (rsrc_inst_t *ri = inst_of(crh)) {
      mark_var_insts_fresh(mcmd, 1, ri, 'D');
      // A block that already carries the class instance's commands may also carry the class flag,
      // which must not apply to the resources; they get a new block.
      if (mcmd->outstanding) mcmd = cmdu_make_common_mcmd(id);
    }
    std::vector<rsrc_handle_cb_t *> recs = class_records(cc);
    for (rsrc_handle_cb_t *r : recs) {
      r->flags &= static_cast<uint16_t>(~RHCB_F_RM_DOWN);
      // The down mark is lifted from every record, but an undefined resource has nothing to
      // request and stays as it is.
      if (rsrc_inst_t *ri = inst_of(r); ri && !(r->flags & kOwnerUndef))
        mark_var_insts_fresh(mcmd, static_cast<uint32_t>(recs.size()), ri, 'd');
    }
    if (!mcmd->outstanding) {
      mcmd->flags |= kMcmdRelease;
      cmdu_recovery_uncount(mcmd);  // an empty block counts toward no recovery
    }
    sami_re_enable_notification(id);
    cmdu_class_recovery(id, 0);
  });
}

// An instance still in use at shutdown means the busy test missed its user; it is kept (and
// traced) rather than ending the daemon on a manager's idle notification.
void inst_cleanup(rsrc_mgr_ctrl *m) {
  auto release = [](rsrc_handle_cb_t *r) {
    rsrc_inst_t *ri = inst_of(r);
    if (!ri) return;
    inst_free_rsrc_inst(ri);
    // `ri` may be read here only because u.inst is still set, which shows that the instance wasn't
    // freed.
    if (r->u.inst && trc_on(TRC_INSTS, 0)) trc_printf("inst: instance of class %u still in use\n", ri->cc->rc.rc_class_id);
  };
  each_class(m, [&](rsrc_class_ctrl *cc) {
    if (!cc->rt) return;
    release(&cc->rt->class_rh);
    for (rsrc_handle_cb_t *r : class_records(cc)) release(r);
  });
}

void *inst_class_instance(const rsrc_class_ctrl *cc) { return cc->rt ? cc->rt->class_rh.u.inst : nullptr; }

void inst_var_value_present(rvo_var *o) {
  if (!o->ri) return;  // observed without an instance
  var_inst_t *v = var_of(o);
  // The bit is set before the wakeup so that a woken waiter finds the value present.
  inst_set_present(v);
  if (v->o.ri->ri_wait_flags & RI_F_WAITING) sched_wakeup_ri(v->o.ri, 0);
}
