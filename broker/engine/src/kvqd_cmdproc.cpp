// kvqd_cmdproc: local processing of routed blocks through the class and resource control
// points of their managers, handle fetches, validate handles and enumerate permissions.
#define KVQD_SRC "kvqd_cmdproc"
#include "kvqd_cmdproc.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_sami.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

// The genus of a block picks its branch in cmd_process_cmds. The direct, multi and
// enumerate-permission genera share the two control point paths, and kGenusEnumPerm is tested
// again further on where its access checks and replies differ.
constexpr uint8_t kGenusRegister = 1, kGenusQda = 2, kGenusQdef = 3, kGenusDirect = 4, kGenusMulti = 5,
                  kGenusSami = 6, kGenusUnsami = 7, kGenusUnreg = 8, kGenusValrh = 9, kGenusPunreg = 10,
                  kGenusQevent = 11, kGenusEnumPerm = 12;

// Elements parked for one class: rccp holds class-level commands until the class itself is bound
// or down, rcp holds resource commands until the binds of their resources are answered.
struct ClassQueues {
  rtg_list rccp, rcp;
};
std::unordered_map<uint16_t, ClassQueues> g_class;
// Keyed by manager ID, not by class: output is held for a whole manager, so commands of all its
// classes wait here together until cmd_send_stalled_to_RCP.
std::unordered_map<uint16_t, rtg_list> g_stalled;

cmd_trkng_blk_t *blk(void *e) { return static_cast<cmd_trkng_blk_t *>(static_cast<gen_q_elem_t *>(e)->item); }

void put32(uint8_t *p, uint32_t v) { vn::store_u32(p, v, vn::host_order()); }
// Message fields are written with memcpy because their offsets need not be aligned for the type.
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t get32(const uint8_t *p) { return vn::load_u32(p, vn::host_order()); }
// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16. Values within 7 of the 32-bit limit
// would wrap to 0.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

void trace2(int id, const cmd_trkng_blk_t *c, uint32_t v) {
  if (trc_on(TRC_CMDPROC, 1)) tr_record_values_32_1(KVQD_TRC_COMP, id, 2, c->index, v);
}

// Returns a reference into the class's runtime record, so flag changes through it are seen by
// every later caller. The runtime record must exist; a class without one stops at the assertion.
rsrc_handle_cb_t &class_handle(rsrc_class_ctrl *cc) {
  rsrc_class_rt_t *rt = class_rt(cc->rc.rc_class_id);
  KVQD_ASSERT(rt != nullptr, cc->rc.rc_class_id, 0);
  return rt->class_rh;
}

rsrc_class_ctrl *block_class(const cmd_trkng_blk_t *c) {
  rsrc_class_ctrl *cc = vqp_class(c->class_id);
  KVQD_ASSERT(cc != nullptr, c->index, c->class_id);
  return cc;
}

// Having no manager at all counts as gone, so both cases lead to the same "down" handling in the
// two cmd_send_pending functions.
bool rm_gone(const rsrc_mgr_ctrl *m) { return !m || (m->rm_flags & RMF_DISCONNECTED); }

// A class marked down with its manager comes back once the manager is connected again.
void class_up_if_back(rsrc_class_ctrl *cc) {
  rsrc_handle_cb_t &ch = class_handle(cc);
  rsrc_mgr_ctrl *m = cc->owner;
  if (!(ch.flags & RHCB_F_RM_DOWN) || !m || !(m->rm_flags & RMF_CONNECTED) || (m->rm_flags & RMF_DISCONNECTED))
    return;
  // Only the down mark is removed. class_unbind had already cleared the bound and requested marks,
  // so the next command finds the class unbound and starts a fresh bind.
  ch.flags &= ~RHCB_F_RM_DOWN;
  rsrc_class_rt_t *rt = class_rt(cc->rc.rc_class_id);
  void **recs = nullptr;
  uint32_t n = 0;
  rst_array(&rt->rh_tree, &recs, &n);
  // The records were marked down together with the class and have to come back with it; one left
  // behind would still be counted as unavailable in cmd_send_to_RCP.
  for (uint32_t i = 0; i < n; ++i) static_cast<rsrc_handle_cb_t *>(recs[i])->flags &= ~RHCB_F_RM_DOWN;
  std::free(recs);
}

// The first command decides the permission for the whole block. The modulo keeps any command code
// inside the table, and a block without commands needs no permission.
uint32_t required_perm(const cmd_trkng_blk_t *c) {
  return c->target_count ? cmd_vgf_funcs[c->targets[0].cmd_code % CMD_VGF_ROWS].perm : 0;
}

// Class level, bound or without manager: the access check, then the manager command.
void class_level_send(cmd_trkng_blk_t *c, rsrc_class_ctrl *cc) {
  // The callers have already dropped the queue element, so only the block is handled here. With
  // the manager down the access check is skipped and the command goes straight to
  // cmdu_complete_direct_cmd.
  rsrc_handle_cb_t &ch = class_handle(cc);
  if (!(ch.flags & RHCB_F_RM_DOWN)) {
    if (char letter = cmdu_access_check(c, &ch, 0)) {
      if (c->flags & CTB_F_INTERNALS) cmdu_no_access_irsp(c, letter);
      else cmdu_no_access_rsp(c, letter);
      return;
    }
  }
  cmdu_complete_direct_cmd(c, cc);
}

// False only for a client's block whose session is gone: there is nobody left to reply to. Blocks
// that did not come from a client count as having a requester even without a session.
bool requester(const cmd_trkng_blk_t *c) { return c->session || !(c->flags & CTB_F_CLIENT); }

// A block index can be reused, so the index alone does not identify a block. The eye catcher and
// the sequence number must match too; otherwise the result is null and the caller treats its
// answer as stale.
cmd_trkng_blk_t *fetch_block(uint32_t index, uint32_t seq) {
  auto *f = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, index));
  return f && f->eye_catcher == CTB_EYE && f->seq == seq ? f : nullptr;
}

// A reply to every command of the block from its class error reply routine.
void reply_targets(cmd_trkng_blk_t *c, uint32_t error, const char *ffdc, const cmd_err_desc_t *ced,
                   uint32_t replies, bool final, uint32_t flags_word = 0) {
  // Commands whose table row has no reply routine are skipped, and the routine may return null.
  // The flags word sits at offset 12 of the reply; a nonzero flags_word takes precedence over the
  // plain final flag.
  for (uint32_t t = 0; t < c->target_count; ++t) {
    vqp_gce_fn f = cmd_vgf_funcs[c->targets[t].cmd_code % CMD_VGF_ROWS].class_error_reply;
    if (!f) continue;
    uint8_t *r = f(c, t, replies, nullptr, error, ffdc, ced, !final, 0);
    if (r && (final || flags_word)) put32(r + 12, flags_word ? flags_word : RSP_F_FINAL);
  }
}

const char *node_name_of(const cmd_trkng_blk_t *c, const char *given) {
  if (given) return given;
  return c->session && c->session->node_name ? c->session->node_name : "Unknown_Node_Name";
}

}  // namespace

// Gives up the queue's reference and frees the element, but does not release the block. Callers
// that are done with the block call cmdu_release after this, and must have taken the block pointer
// out of the element before.
void cmd_drop_elem(void *e) {
  --blk(e)->refs;
  free_element(POOL_GENERIC_Q, e);
}

// ---- dispatch --------------------------------------------------------------------------------

void cmd_process_cmds(void *local) {
  for (auto *e = static_cast<gen_q_elem_t *>(local); e;) {
    // The handlers free the element or link it into another queue, so the successor is read first
    // and the link is cut before the element is handed over.
    gen_q_elem_t *next = e->next;
    e->next = nullptr;
    cmd_trkng_blk_t *c = blk(e);
    c->flags &= ~CTB_F_LOCAL_ONLY;
    // Read before the switch, because the handler clears the flag: a block comes through once to
    // prepare or fetch its handles and again, after routing, to be carried out.
    const bool first = c->flags & CTB_F_FIRST_PASS;
    switch (c->genus) {
      case kGenusRegister: first ? cmd_pre_register(e) : cmd_register_local(e); break;
      case kGenusQda: first ? cmd_fetch_handles(e) : cmd_query_d_local(e); break;
      case kGenusQdef: cmd_qdef(e); break;
      case kGenusDirect:
      case kGenusEnumPerm:
        // On the first pass the target resources are not known yet, so the handles are fetched. On
        // the second pass the command goes to the class control point or, with a handle list, to
        // the resource control point.
        if (first) cmd_fetch_handles(e);
        else if (c->flags & CTB_F_CLASS_LEVEL) cmd_send_to_RCCP(e);
        else cmd_send_to_RCP(e);
        break;
      case kGenusMulti:
        cmdu_clear_mcmd_slot(c);
        if (c->flags & CTB_F_CLASS_LEVEL) cmd_send_to_RCCP(e);
        else cmd_send_to_RCP(e);
        break;
      case kGenusSami: cmd_sami(e); break;
      case kGenusUnsami: cmd_unsami(e); break;
      case kGenusUnreg: cmd_unreg(e); break;
      case kGenusValrh: cmd_valrh(e); break;
      case kGenusPunreg: cmd_punreg(e); break;
      case kGenusQevent: first ? cmd_pre_qevent(e) : cmd_qevent(e); break;
      default:
        // A block of an unlisted genus is dropped and released, so it does not stay allocated.
        cmd_drop_elem(e);
        cmdu_release(c);
        break;
    }
    e = next;
  }
  vqp_complete_response_queue();
}

// ---- class control points -------------------------------------------------------------------

void cmd_send_to_RCCP(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  rsrc_class_ctrl *cc = block_class(c);
  // Must come before the flags are tested: otherwise a class whose manager has reconnected would
  // still be handled as down.
  class_up_if_back(cc);
  rsrc_handle_cb_t &ch = class_handle(cc);
  if (ch.flags & (RHCB_F_BOUND | RHCB_F_RM_DOWN)) {
    // A bound class can take the command now, and a down one can be answered now; in both cases
    // nothing has to wait, so the element is given up first.
    cmd_drop_elem(e);
    class_level_send(c, cc);
    return;
  }
  // The element has to be on the queue before the bind is started, since cmd_bind_to_RCCP empties
  // that queue within the call when the class has no manager or the manager cannot be started.
  g_class[cc->rc.rc_class_id].rccp.push(static_cast<gen_q_elem_t *>(e));
  trace2(144, c, cc->rc.rc_class_id);
  cmd_bind_to_RCCP(cc);
}

void cmd_bind_to_RCCP(rsrc_class_ctrl *cc) {
  rsrc_handle_cb_t &ch = class_handle(cc);
  // One bind request per class is enough: later commands only join the queue and are sent on when
  // the outstanding one is answered.
  if (ch.flags & RHCB_F_BIND_REQ) return;
  rsrc_mgr_ctrl *m = cc->owner;
  if (!m) {
    // No manager serves the class here: its commands are answered "not available" at once.
    if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 154, 1, cc->rc.rc_class_id);
    // With no owner, rm_gone holds, so this call first marks the class down and then completes
    // each waiting command; the second call does the same for commands waiting on resources.
    cmd_send_pending_to_RCCP(cc);
    cmd_send_pending_to_RCP(cc);
    return;
  }
  // Set before the manager is started or queued, so that another command for the class does not
  // ask for a second bind.
  ch.flags |= RHCB_F_BIND_REQ;
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 152, 1, cc->rc.rc_class_id);
  // A closing manager gets no new entry on its bind list, though the class stays marked as
  // requested.
  if (!(m->rm_flags & RMF_CLOSING)) kvq_add_to_bind_list(m, cc->rc.rc_class_id);
  if (m->rm_flags & RMF_READY) {
    // A manager already on the command queue must not be put there twice, and one whose output is
    // held is left off it.
    if (!(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD))) kvq_put_on_command_queue(m);
    return;
  }
  // A manager that cannot be started now and is already gone fails its waiting commands.
  if (kvq_start_rm(m) != 0 && (m->rm_flags & RMF_DISCONNECTED)) {
    cmd_send_pending_to_RCCP(cc);
    cmd_send_pending_to_RCP(cc);
  }
}

void cmd_send_pending_to_RCCP(rsrc_class_ctrl *cc) {
  // Marking the class down here also clears its bound and requested flags, which makes the
  // assertion below hold even if the bind was never answered.
  if (rm_gone(cc->owner)) cmd_class_rm_down(cc);
  rsrc_handle_cb_t &ch = class_handle(cc);
  KVQD_ASSERT(ch.flags & (RHCB_F_BOUND | RHCB_F_RM_DOWN), cc->rc.rc_class_id, ch.flags);
  auto it = g_class.find(cc->rc.rc_class_id);
  if (it == g_class.end()) return;
  // The successor is read before cmd_drop_elem frees the element.
  for (gen_q_elem_t *e = it->second.rccp.take(), *next; e; e = next) {
    next = e->next;
    cmd_trkng_blk_t *c = blk(e);
    trace2(145, c, cc->rc.rc_class_id);
    cmd_drop_elem(e);
    class_level_send(c, cc);
  }
}

// Unlike class_handle this accepts a class without a runtime record and reports 0 for it.
int rccp_bind_requested(const rsrc_class_ctrl *cc) {
  return cc->rt && (cc->rt->class_rh.flags & RHCB_F_BIND_REQ) ? 1 : 0;
}

// Bound replaces both the requested and the down mark, and the other flags are kept. Nothing is
// sent from here: the waiting commands move on through the cmd_send_pending functions, which look
// at this flag.
void rccp_set_bound(rsrc_class_ctrl *cc) {
  rsrc_handle_cb_t &ch = class_handle(cc);
  ch.flags = static_cast<uint16_t>((ch.flags & ~(RHCB_F_BIND_REQ | RHCB_F_RM_DOWN)) | RHCB_F_BOUND);
}

namespace {
// The class handle and every record of the class lose their binding and get `state`.
void class_unbind(rsrc_class_ctrl *cc, uint16_t state) {
  constexpr uint16_t kBinding = RHCB_F_BIND_REQ | RHCB_F_BOUND | RHCB_F_RM_DOWN;
  // The three binding marks are replaced as a group, so a class is never left both bound and down.
  // Marks outside the group, such as undefined or bind failed, survive.
  rsrc_handle_cb_t &ch = class_handle(cc);
  ch.flags = static_cast<uint16_t>((ch.flags & ~kBinding) | state);
  // The manager's tokens belong to its connection: the table lets go of its records.
  rcp_clear_class(cc->rc.rc_class_id);
  rsrc_class_rt_t *rt = class_rt(cc->rc.rc_class_id);
  void **recs = nullptr;
  uint32_t n = 0;
  rst_array(&rt->rh_tree, &recs, &n);
  for (uint32_t i = 0; i < n; ++i) {
    // Every record gets the same state as its class. The assertion in cmd_send_to_RCP that a list
    // does not mix down resources with ones still to be bound rests on this.
    auto *r = static_cast<rsrc_handle_cb_t *>(recs[i]);
    r->flags = static_cast<uint16_t>((r->flags & ~kBinding) | state);
  }
  std::free(recs);
}
}  // namespace

// While the down mark stands, commands are completed at once instead of waiting for a bind.
void cmd_class_rm_down(rsrc_class_ctrl *cc) { class_unbind(cc, RHCB_F_RM_DOWN); }

// No mark is left, so the next command for the class requests a new bind.
void cmd_class_unbound(rsrc_class_ctrl *cc) { class_unbind(cc, 0); }

// ---- resource control points ------------------------------------------------------------------

void cmd_send_to_RCP(void *ev) {
  auto *e = static_cast<gen_q_elem_t *>(ev);
  cmd_trkng_blk_t *c = blk(e);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  KVQD_ASSERT(l != nullptr, c->index, c->flags);
  rsrc_class_ctrl *cc = block_class(c);
  class_up_if_back(cc);
  // Internal blocks skip access checks, so their entries are marked as permitted even before the
  // resource is bound.
  const bool checks = !(c->flags & CTB_F_INTERNAL);
  uint32_t errors = 0, unavail = 0, need = 0, pending = 0;
  const uint32_t perm = required_perm(c);
  // The command, its identity and the permission are the same for every resource of this pass,
  // and most resources carry the same ACL: a granted check holds for the next resource with an
  // equal ACL. Denials are checked each time (they may log), and so is all while ACL checks trace
  // their verdicts (level 2 and up).
  const bool reuse = !trc_on(TRC_SEC, 1);
  bool granted = false;
  const void *granted_acl = nullptr;
  // An ACL begins with a 4-byte length that does not count itself. With lengths 40 and 40 the 40
  // bytes after the prefix are compared; with 40 and 48 the answer is no without reading further.
  // Two null ACLs are equal, one null is not.
  auto same_acl = [](const void *a, const void *b) {
    if (a == b) return true;
    if (!a || !b) return false;
    uint32_t la, lb;
    std::memcpy(&la, a, 4);
    std::memcpy(&lb, b, 4);
    return la == lb && std::memcmp(static_cast<const uint8_t *>(a) + 4, static_cast<const uint8_t *>(b) + 4, la) == 0;
  };
  // Returns 0 for granted, otherwise the letter that describes the denial. Only the pointer of the
  // granted ACL is kept, so the remembered grant is valid for this pass and no longer.
  auto access = [&](const rsrc_handle_cb_t *h) -> char {
    if (granted && same_acl(granted_acl, h->acl)) return 0;
    char letter = cmdu_access_check(c, h, perm);
    if (!letter && reuse) {
      granted = true;
      granted_acl = h->acl;
    }
    return letter;
  };
  for (uint32_t i = l->next; i < l->used; ++i) {
    rhcl_entry_t &en = l->entries[i];
    auto *h = static_cast<rsrc_handle_cb_t *>(en.rhcb);
    // The verdict is stored in the entry, so a block that returns after waiting for binds does not
    // check, or log, the same resource twice.
    if (!(en.flags & (RHCL_F_ACCESS_OK | RHCL_F_ACCESS_DENIED))) {
      // An unbound resource is left undecided until it is bound. Enumerate-permission entries are
      // let through here because cmd_enum_perm checks them against the mask in the request rather
      // than against the command's own permission.
      if (checks && (h->flags & RHCB_F_BOUND) && c->genus != kGenusEnumPerm) {
        // The low five bits of the letter are kept in the top bits of the 16-bit flags for the
        // later error reply: 'l' is 0x6C, its low five bits are 0x0C, and shifted by 11 that is
        // 0x6000.
        if (char letter = access(h))
          en.flags = static_cast<uint16_t>(en.flags | RHCL_F_ACCESS_DENIED | ((letter & 0x1F) << 11));
        else
          en.flags |= RHCL_F_ACCESS_OK;
      } else if (!checks || (h->flags & RHCB_F_BOUND)) {
        en.flags |= RHCL_F_ACCESS_OK;
      }  // else: checked on a later pass, once bound
    }
    // The order matters: a denied entry counts as an error whatever its bind state, and a down
    // resource is never asked to bind. An undefined resource is an error unless its entry allows
    // it, in which case it passes on uncounted.
    if (en.flags & RHCL_F_ACCESS_DENIED) ++errors;
    else if (h->flags & RHCB_F_RM_DOWN) ++unavail;
    else if (!(h->flags & (RHCB_F_BIND_REQ | RHCB_F_BOUND | RHCB_F_UNDEFINED | RHCB_F_BIND_FAILED))) ++need;
    else if (h->flags & RHCB_F_BIND_REQ) ++pending;
    else if ((h->flags & (RHCB_F_UNDEFINED | RHCB_F_BIND_FAILED)) && !(en.flags & RHCL_F_UNDEF_OK)) {
      en.flags |= RHCL_F_ERROR;
      ++errors;
    }
  }
  if (errors) {
    if (c->flags & CTB_F_INTERNAL) cmdu_proc_rh_errors(c);
    else cmdu_return_rh_errors(c);
    // When no entry is left to work on, the list is marked as used up and the block ends here.
    // With a partial failure the remaining entries go on below.
    if (errors == l->used - l->next) {
      l->completed = l->next = l->used;
      cmd_drop_elem(e);
      cmdu_release(c);
      return;
    }
  }
  KVQD_ASSERT(!(unavail && (need || pending)), c->index, unavail);
  // Comes before the waiting test so that resources newly added to a block that already waits
  // still get their bind request.
  if (need) cmd_bind_to_RCP(c, need);
  // Another element of this block is already parked and will bring it back with all its entries,
  // so this one is surplus.
  if (c->flags & (CTB_F_WAIT_RCP | CTB_F_WAIT_STALL)) {
    trace2(146, c, c->flags);
    cmd_drop_elem(e);
    return;
  }
  if (need || pending) {
    // Resources just asked for and those asked for by other blocks are awaited alike;
    // cmd_send_pending_to_RCP runs the block through this function again.
    g_class[cc->rc.rc_class_id].rcp.push(e);
    c->flags |= CTB_F_WAIT_RCP;
    trace2(147, c, cc->rc.rc_class_id);
    return;
  }
  // Nothing to wait for and the command is not queued yet, so it can be carried out now. The
  // remaining branches deal with a block whose command is already queued and which has got further
  // resources.
  if (!(c->flags & CTB_F_CMD_QUEUED)) {
    cmd_drop_elem(e);
    if (c->genus == kGenusEnumPerm) cmd_enum_perm(c);
    else cmdu_complete_direct_cmd(c, cc);
    return;
  }
  rsrc_mgr_ctrl *m = cc->owner;
  if (m && (m->rm_flags & RMF_OUT_HELD)) {
    g_stalled[m->rm.rm_ID].push(e);
    c->flags |= CTB_F_WAIT_STALL;
    trace2(150, c, m->rm.rm_ID);
  } else if (!(c->flags2 & CTB_F2_DELAYED)) {
    // Appended at the tail to keep arrival order. The delayed flag keeps a block from being on
    // this queue more than once; a second element is simply dropped.
    e->next = nullptr;
    if (delayed_routing_queue.tail) static_cast<gen_q_elem_t *>(delayed_routing_queue.tail)->next = e;
    else delayed_routing_queue.head = e;
    delayed_routing_queue.tail = e;
    c->flags2 |= CTB_F2_DELAYED;
    trace2(416, c, 0);
  } else {
    trace2(415, c, 0);
    cmd_drop_elem(e);
  }
}

// Builds one bind command for the unbound resources of the list. The count is at offset 8 and the
// entries start at offset 12, each a 20-byte handle and a 4-byte reference. For count 3 the buffer
// is 24 * 3 + 16 = 88 bytes.
void cmd_bind_to_RCP(cmd_trkng_blk_t *c, uint32_t count) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  rsrc_class_ctrl *cc = block_class(c);
  uint8_t *m = nullptr;
  cmd_trkng_blk_t *b = cmdu_make_own_cmd(c->class_id, 0x400B, 24 * count + 16, &m);
  uint32_t n = 0;
  for (uint32_t i = l->next; i < l->used && n < count; ++i) {
    auto *h = static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb);
    // The same test that counted the entry in cmd_send_to_RCP. Because the requested mark is set
    // inside this loop, a second entry naming the same record is skipped here.
    if (h->flags & (RHCB_F_BIND_REQ | RHCB_F_BOUND | RHCB_F_UNDEFINED | RHCB_F_BIND_FAILED)) continue;
    uint8_t *p = m + 12 + 24 * n;
    std::memcpy(p, &h->rh, 20);
    put32(p + 20, cc->owner ? rcp_issue_ref(cc->owner, h) : 0);
    h->flags |= RHCB_F_BIND_REQ;
    if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 153, 2, c->index, i);
    ++n;
  }
  // Entries of one list may name the same record (a re-targeted batch): it is bound once.
  KVQD_ASSERT(n > 0 && n <= count, n, count);
  put32(m + 8, n);
  // If 3 entries named only 2 records, the length drops from 88 to 64. The message's own length
  // and the slot length must both be corrected, and before the packet header is built.
  put32(m, 24 * n + 16);  // a record named twice is bound once
  b->cmd_buf->slots[1].length = 24 * n + 16;
  vqp_make_cmd_grp_pkt_hdr(b);
}

void cmd_send_pending_to_RCP(rsrc_class_ctrl *cc) {
  if (rm_gone(cc->owner)) cmd_class_rm_down(cc);
  rsrc_handle_cb_t &ch = class_handle(cc);
  // A resource bind is sent only once the class is bound; an answer that arrives otherwise
  // (the class went down meanwhile) hands nothing on.
  if (!(ch.flags & (RHCB_F_BOUND | RHCB_F_RM_DOWN))) return;
  auto it = g_class.find(cc->rc.rc_class_id);
  if (it == g_class.end()) return;
  for (gen_q_elem_t *e = it->second.rcp.take(), *next; e; e = next) {
    next = e->next;
    cmd_trkng_blk_t *c = blk(e);
    // Has to be cleared before the call: with the flag still set, cmd_send_to_RCP would take the
    // element for a surplus one and drop it, and the block would wait for good.
    c->flags &= ~CTB_F_WAIT_RCP;
    trace2(149, c, cc->rc.rc_class_id);
    // If some of the block's binds are still unanswered it goes back to the same queue, which is
    // why the list was taken off first and the successor saved.
    cmd_send_to_RCP(e);
  }
}

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl *m) {
  auto it = g_stalled.find(m->rm.rm_ID);
  if (it == g_stalled.end()) return;
  for (gen_q_elem_t *e = it->second.take(), *next; e; e = next) {
    next = e->next;
    cmd_trkng_blk_t *c = blk(e);
    // Cleared first for the same reason as the bind wait flag. If the manager's output is held
    // again, the block is parked anew.
    c->flags &= ~CTB_F_WAIT_STALL;
    trace2(151, c, m->rm.rm_ID);
    cmd_send_to_RCP(e);
  }
}

// Nonzero while the class still needs its manager: an unanswered bind, commands parked at either
// control point, a monitored match set, or a nonzero cmdu_ng_rh_count.
int rm_class_has_work(const rsrc_class_ctrl *cc) {
  if (rccp_bind_requested(cc) || cmd_pending_rccp(cc) || cmd_pending_rcp(cc)) return 1;
  // A match set monitored for a registration keeps the class's manager running.
  if (sami_class_records(cc->rc.rc_class_id, nullptr, 0)) return 1;
  return cmdu_ng_rh_count(cc) ? 1 : 0;
}

uint32_t cmd_pending_rccp(const rsrc_class_ctrl *cc) {
  // Uses find rather than the index operator, so that asking about a class does not create an
  // empty entry for it.
  auto it = g_class.find(cc->rc.rc_class_id);
  return it == g_class.end() ? 0 : it->second.rccp.size();
}
uint32_t cmd_pending_rcp(const rsrc_class_ctrl *cc) {
  auto it = g_class.find(cc->rc.rc_class_id);
  return it == g_class.end() ? 0 : it->second.rcp.size();
}

void cmdproc_reset(void) {
  g_class.clear();
  g_stalled.clear();
}

// ---- handle fetch -------------------------------------------------------------------------------

void cmd_fetch_handles(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  // Cleared at once, so the block takes the other branch in cmd_process_cmds when it is dispatched
  // again with its handles.
  c->flags &= ~CTB_F_FIRST_PASS;
  const auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(c->ptb);
  // A node list names nodes of a domain; a session of this node alone has none to name, and
  // its empty list restricts nothing.
  const bool none_subdivided = (c->flags & RT_NODES) && (c->flags & (SCOPE_PD | SCOPE_DM)) &&
                               !(c->flags & CTB_F_SINGLE_NODE) && c->select_data &&
                               static_cast<const node_list_t *>(c->select_data)->count == 0;
  // Peer domains are addressed, but the tracking block lists none and has no nodes either, so
  // there is nobody to ask.
  const bool none_globalized = (c->flags & RT_PEER_DOMAINS) && (c->flags & SCOPE_DM) && ptb && ptb->count == 0 &&
                               (!ptb->nodes || ptb->nodes->count == 0);
  if (!none_subdivided && !none_globalized && (c->flags & CTB_F_CLASS_LEVEL)) {
    // An enumerate is its own fetch: it goes to its class when there is a node to ask, with
    // the answer per command that routing gives a class-level command processed here. A first
    // pass comes here unrouted (CTB_F_LOCAL_ONLY comes with CTB_F_FIRST_PASS): nothing was
    // counted or sent elsewhere for it, so the counts are set, not added to.
    c->outstanding = c->target_count;
    for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 1;
    cmd_send_to_RCCP(e);
    return;
  }
  cmd_drop_elem(e);
  if (none_subdivided || none_globalized) {
    // Marked as answered although nothing was sent, so that completion reports "nothing found"
    // (0x40008) and not "no answer" (0x40009).
    c->flags |= CTB_F_FETCH_ANSWERED | CTB_F_HFETCH;
    cmd_fetch_handles_complete(c->index, c->seq);
    return;
  }
  xmit_cb_t *x = c->cmd_buf;
  KVQD_ASSERT(x && x->slot_count >= 2, c->index, x ? x->slot_count : 0);
  // The last slot carries the selection string. It is taken out of the block here, since it
  // belongs to the fetch and not to the command that is later sent to the resources.
  xcb_slot_t &last = x->slots[x->slot_count - 1];
  KVQD_ASSERT(last.buf != nullptr, c->index, x->slot_count);
  char *sel = static_cast<char *>(last.buf);
  // A nonzero capacity means the slot owned the buffer; it is freed at the end of this function,
  // after the string has been copied.
  const bool owned = last.capacity != 0;
  last = {0, nullptr, 0};
  if (x->slots_used == x->slot_count) --x->slots_used;
  const uint32_t slen = static_cast<uint32_t>(strnlen(sel, 0xFFFFFF));
  // An 8-byte header, the string with its terminator, and padding: a 10-character string gives
  // round8(23) = 24 bytes. Without a string the header alone is sent.
  const uint32_t len = slen ? round8(slen + 13) : 8;
  xcb_slot_t *s = nullptr;
  cmd_trkng_blk_t *b = cmdu_make_common_cmd(c->class_id, c, c->identity, len, &s);
  b->flags |= (c->flags & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM | RT_NODES | RT_PEER_DOMAINS)) | CTB_F_CLASS_LEVEL |
              CTB_F_ENUM_FETCH;
  // The answer finds its way back through this pair; cmd_enumerate_rsp checks both, in case the
  // fetching block has gone by then.
  b->origin_index = c->index;
  b->origin_seq = c->seq;
  if ((c->flags & RT_NODES) && (c->flags & CTB_F_SINGLE_NODE)) {
    // For a single node the field holds the node number itself and not a pointer, so both blocks
    // can keep it.
    b->select_data = c->select_data;
    b->flags |= CTB_F_SINGLE_NODE;
  } else if ((c->flags & RT_NODES) && c->select_data) {
    b->select_data = c->select_data;
    // The node list moves to the fetch command. Clearing the pointer here leaves one owner; the
    // peer domain block below is moved the same way and also gets its owner field updated.
    c->select_data = nullptr;
  } else if ((c->flags & RT_PEER_DOMAINS) && (c->flags & SCOPE_DM)) {
    b->ptb = c->ptb;
    c->ptb = nullptr;
    if (b->ptb) static_cast<peer_domain_trkng_blk_t *>(b->ptb)->owner = b;
  }
  b->targets[0].cmd_code = CMD_CODE_ENUMERATE;
  auto *m = static_cast<uint8_t *>(s->buf);
  std::memset(m, 0, len);
  put32(m, len);
  put16(m + 4, slen ? KVQ_CMD_ENUMERATE_SELECT : KVQ_CMD_ENUMERATE);
  if (slen) std::memcpy(m + 8, sel, slen + 1);
  s->length = len;
  vqp_make_cmd_grp_pkt_hdr(b);
  // Stays set while handles may still arrive. The block is kept until cmd_fetch_handles_complete
  // clears the flag and releases it.
  c->flags |= CTB_F_HFETCH;
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 179, 2, c->index, b->index);
  if (owned) std::free(sel);
}

void cmd_enumerate_rsp(cmd_trkng_blk_t *b, const vn_resource_handle_t *rhs, uint32_t count, int kind,
                       const char *node_name, const char *denied, const char *ffdc, const cmd_err_desc_t *ced2,
                       uint32_t error2) {
  cmd_trkng_blk_t *f = fetch_block(b->origin_index, b->origin_seq);
  if (!f) {
    // The fetching block went, or its index was taken by another: a stale answer.
    if (trc_on(TRC_CMDPROC, 0)) trc_printf("cmdproc: stale enumerate answer of block %u for %u\n", b->index, b->origin_index);
    return;
  }
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 180, 3, f->index, count, static_cast<uint32_t>(kind));
  // Odd kinds are errors. One good answer, even with no handles in it, is enough for completion to
  // tell "nothing found" from "nobody answered".
  if (!(kind & 1)) f->flags |= CTB_F_FETCH_ANSWERED;
  if (kind == 0) {
    // Newly assigned handles send the block to routing right away, without waiting for answers
    // from other nodes.
    if (count && requester(f) && cmdu_assign_rsrc_hndls(f, rhs, count)) {
      f->flags |= CTB_F_FETCH_FOUND;
      rtg_queue(f);
    }
    return;
  }
  if (!requester(f)) return;
  const char *loc = f->locale;
  cmd_err_desc_t *ced = nullptr;
  uint32_t error = 0;
  switch (kind) {
    case 1: ced = vqp_make_ced(loc, 129, nullptr); error = 0x4000D; break;
    case 2: ced = vqp_make_ced(loc, 130, nullptr); error = 0x4000E; break;
    // Without a letter from the caller the denial is reported with 'l'. The error code is passed
    // by address, so make_eaccess_ced can replace the preset value.
    case 3: error = 0x40010; ced = make_eaccess_ced(f, denied && *denied ? *denied : 'l', nullptr, &error); break;
    case 4: ced = vqp_make_ced(loc, 159, "s", node_name_of(f, node_name)); error = 0x40017; break;
    case 5: ced = vqp_make_ced(loc, 161, "s", node_name_of(f, node_name)); error = 0x40018; break;
    case 7: ced = vqp_make_ced(loc, 156, "s", node_name_of(f, node_name)); error = 0x40014; break;
    case 9:
      error = 0x40010;
      ced = denied ? make_eaccess_l_ced(f, denied, node_name_of(f, node_name)) : vqp_make_ced(loc, 135, nullptr);
      break;
    default: KVQD_ASSERT_FAIL(f->index, kind, "enumerate error kind");
  }
  // With a second error, each command gets two replies and both announce a count of 2. Neither is
  // final, because the fetch may still bring answers; the final reply comes at or after
  // completion.
  const uint32_t replies = ced2 ? 2 : 1;
  reply_targets(f, error, ffdc, ced, replies, false);
  if (ced2) reply_targets(f, error2, nullptr, ced2, replies, false);
  std::free(ced);
}

void cmd_fetch_handles_complete(uint32_t index, uint32_t seq) {
  cmd_trkng_blk_t *f = fetch_block(index, seq);
  if (!f) {
    if (trc_on(TRC_CMDPROC, 0)) trc_printf("cmdproc: fetch %u completed after its block went\n", index);
    return;
  }
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 181, 2, f->index, f->flags);
  f->flags &= ~CTB_F_HFETCH;
  if (f->flags & CTB_F_FETCH_FOUND) {
    for (uint32_t t = 0; t < f->target_count; ++t) {
      // A command with responses still outstanding gets its end from those; only commands that
      // have none left need a closing reply here.
      if (f->targets[t].outstanding) continue;
      vqp_gce_fn fn = cmd_vgf_funcs[f->targets[t].cmd_code % CMD_VGF_ROWS].class_error_reply;
      uint8_t *r = fn ? fn(f, t, 1, nullptr, 0, nullptr, nullptr, 0, 0) : nullptr;
      if (r) put32(r + 12, 0x3);
    }
  } else if (requester(f)) {
    // No handles were found. No usable answer gives 0x40009, an answer without handles gives
    // 0x40008, and for enumerate permissions an empty result is no error, so its final reply
    // carries code 0.
    if (!(f->flags & CTB_F_FETCH_ANSWERED)) {
      cmd_err_desc_t *ced = vqp_make_ced(f->locale, 125, nullptr);
      reply_targets(f, 0x40009, nullptr, ced, 1, true);
      std::free(ced);
    } else if (f->genus != kGenusEnumPerm) {
      cmd_err_desc_t *ced = vqp_make_ced(f->locale, 124, nullptr);
      reply_targets(f, 0x40008, nullptr, ced, 1, true);
      std::free(ced);
    } else {
      reply_targets(f, 0, nullptr, nullptr, 1, true);
    }
  }
  cmdu_release(f);
}

// ---- validate handles ---------------------------------------------------------------------------

void cmd_valrh(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 184, 1, c->index);
  xmit_cb_t *x = c->cmd_buf;
  KVQD_ASSERT(x && x->slots_used && x->slots[0].length >= 32, c->index, 0);
  const auto *m = static_cast<const uint8_t *>(x->slots[0].buf);
  // The request holds handles already found to be bad and groups of handles to be validated
  // elsewhere. At least one of the two must be present, and the first slot must be long enough for
  // all groups.
  const uint32_t bad = get32(m + 12), groups = get32(m + 24);
  KVQD_ASSERT(bad || groups, c->index, 0);
  KVQD_ASSERT(x->slots[0].length >= VALRH_MSG_GROUPS + VALRH_GROUP_LEN * groups, c->index, groups);
  if (bad) {
    uint64_t ref;
    std::memcpy(&ref, m + 16, 8);
    // The message carries an address within this process, so the handle array must stay allocated
    // until this block has been processed.
    const auto *rhs = reinterpret_cast<const vn_resource_handle_t *>(static_cast<uintptr_t>(ref));
    cmd_err_desc_t *ced = vqp_make_ced(c->locale, 93, nullptr);
    vqp_gce_fn fn = cmd_vgf_funcs[c->targets[0].cmd_code % CMD_VGF_ROWS].class_error_reply;
    for (uint32_t i = 0; i < bad; ++i) {
      uint8_t *r = fn ? fn(c, 0, bad, &rhs[i], 0x3002C, nullptr, ced, 1, 0) : nullptr;
      // Only the last bad handle can end the request, and only without groups: with 3 bad handles
      // and no group, the reply for index 2 is final. With groups, their answers are still to
      // come.
      if (r && !groups && i + 1 == bad) put32(r + 12, RSP_F_FINAL);
    }
    std::free(ced);
  }
  for (uint32_t j = 0; j < groups; ++j) {
    // Group layout: node at 0, class at 2, routing flags at 4, message length at 8, message
    // address at 16. Each group becomes a command of its own.
    const uint8_t *g = m + VALRH_MSG_GROUPS + VALRH_GROUP_LEN * j;
    uint16_t node, class_id;
    std::memcpy(&node, g, 2);
    std::memcpy(&class_id, g + 2, 2);
    const uint32_t routing = get32(g + 4), len = get32(g + 8);
    uint64_t ref;
    std::memcpy(&ref, g + 16, 8);
    xcb_slot_t *s = nullptr;
    cmd_trkng_blk_t *b = cmdu_make_common_cmd(class_id, c, c->identity, len, &s);
    b->flags |= 0x4u | CTB_F_CLASS_LEVEL | (routing & (RT_NODES | RT_PEER_DOMAINS));
    if (routing & RT_NODES) {
      uint32_t scope = c->flags & (SCOPE_PD | SCOPE_DM);
      // Node 0 means no particular node: in peer domain scope node_number_SR is taken, in
      // management domain scope node_number_DD, otherwise 0 remains.
      uint16_t n = node ? node : scope == SCOPE_PD ? node_number_SR : scope == SCOPE_DM ? node_number_DD : 0;
      b->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
      b->flags |= CTB_F_SINGLE_NODE;
    } else if ((routing & RT_PEER_DOMAINS) && (c->flags & SCOPE_DM)) {
      node_list_t *l = alloc_node_list(1);
      l->count = 1;
      // A range holding just one member: node 5 becomes {5, 5}.
      l->ranges[0] = {node, node};
      peer_domain_trkng_blk_t *p = ptb_new(0);
      p->owner = b;
      p->nodes = l;
      b->ptb = p;
    }
    std::memcpy(s->buf, reinterpret_cast<const void *>(static_cast<uintptr_t>(ref)), len);
    s->length = len;
    b->origin_index = c->index;
    b->origin_seq = c->seq;
    b->targets[0].cmd_code = CMD_CODE_VALRH;
    vqp_make_cmd_grp_pkt_hdr(b);
    // Counted per group before cmdu_release below, since the request still has this command's
    // answer to wait for.
    ++c->outstanding;
  }
  cmdu_release(c);
}

// ---- enumerate permissions ------------------------------------------------------------------------

void cmd_enum_perm(cmd_trkng_blk_t *c) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  KVQD_ASSERT(l != nullptr, c->index, 0);
  const uint32_t first = l->next, n = l->used - l->next;
  // The whole list is answered by one reply, so its entries are used up at once; first and n keep
  // the range for the loops below.
  l->completed = l->next = l->used;
  // Subtracts at most what is there: with 2 outstanding and 3 entries the result is 0 and not an
  // unsigned wrap.
  c->outstanding -= n < c->outstanding ? n : c->outstanding;
  c->targets[0].outstanding -= n < c->targets[0].outstanding ? n : c->targets[0].outstanding;
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 406, 2, c->index, n);
  if (!requester(c) || !c->session || n == 0) {
    cmdu_release(c);
    return;
  }
  rsrc_class_ctrl *cc = block_class(c);
  const auto *m = c->cmd_buf && c->cmd_buf->slots_used ? static_cast<const uint8_t *>(c->cmd_buf->slots[0].buf) : nullptr;
  // A message shorter than 16 bytes does not contain the mask at offset 12, so the mask is then 0.
  const uint32_t mask = m && c->cmd_buf->slots[0].length >= 16 ? get32(m + 12) : 0;
  cmd_err_desc_t *ced = nullptr;
  uint32_t error = 0, granted = 0;
  // The first entry speaks for all, because class_unbind marks every record of the class together.
  if (static_cast<rsrc_handle_cb_t *>(l->entries[first].rhcb)->flags & RHCB_F_RM_DOWN) {
    const char *name = cc->owner ? cc->owner->rm.rm_name : "";
    error = 0x4000B;
    ced = (c->flags & (SCOPE_PD | SCOPE_DM)) ? vqp_make_ced(c->locale, 153, "ss", name, node_name_of(c, nullptr))
                                             : vqp_make_ced(c->locale, 133, "s", name);
  } else {
    for (uint32_t i = first; i < l->used; ++i) {
      rhcl_entry_t &en = l->entries[i];
      if (en.first_cmd >= c->target_count) continue;
      if (cmdu_access_check(c, static_cast<rsrc_handle_cb_t *>(en.rhcb), mask)) {
        en.flags |= RHCL_F_ACCESS_DENIED;
      } else {
        en.flags |= RHCL_F_ACCESS_OK;
        ++granted;
      }
    }
  }
  const char *name = cc->rc.u_rc_name ? cc->rc.u_rc_name : "";
  // The class name follows the handles, which start at offset 84: for 3 handles it starts at 144.
  // With none granted, the space of one handle is still kept, so it starts at 104.
  const uint32_t name_at = granted ? 84 + 20 * granted : 104;
  const uint32_t size = round8(name_at + static_cast<uint32_t>(std::strlen(name)) + 1);
  const ctb_target_t &t = c->targets[0];
  // While the fetch runs or responses are outstanding, more replies can follow, so this one is not
  // final.
  const bool final = t.outstanding == 0 && !(c->flags & CTB_F_HFETCH);
  xcb_slot_t *s = vqprsp_d_common(c->session, c->class_id, cmd_vgf_funcs[t.cmd_code % CMD_VGF_ROWS].code_word,
                                  t.reply_id, 1, size, error, nullptr, ced, !final, 0, nullptr);
  auto *r = static_cast<uint8_t *>(s->buf);
  std::memcpy(r + 56, &cc->class_rh, 20);
  put32(r + 76, name_at);
  put32(r + 80, granted);
  uint32_t k = 0;
  for (uint32_t i = first; i < l->used && granted; ++i)
    if (l->entries[i].flags & RHCL_F_ACCESS_OK)
      std::memcpy(r + 84 + 20 * k++, &static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb)->rh, 20);
  std::memcpy(r + name_at, name, std::strlen(name) + 1);
  if (final) put32(r + 12, RSP_F_FINAL);
  // ced is null when no error was built, and free accepts that.
  std::free(ced);
  cmdu_release(c);
}

// ---- local queries ------------------------------------------------------------------------------

void cmd_query_d_local(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 182, 1, c->index);
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  // Only a class-level query may come without a handle list.
  KVQD_ASSERT(l || (c->flags & CTB_F_CLASS_LEVEL), c->index, c->flags);
  query_d_local(c);
  cmdu_release(c);
}

void cmd_qdef(void *e) {
  cmd_trkng_blk_t *c = blk(e);
  cmd_drop_elem(e);
  if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 183, 1, c->index);
  // For this genus the first list slot holds a definition query list and not resource handles; the
  // eye catcher confirms it before the list is used.
  auto *q = static_cast<qdef_list_t *>(c->hlist[0]);
  KVQD_ASSERT(q && q->eye_catcher == QDL_EYE, c->index, 0);
  // The first command selects the query for the whole block. A block without commands, or with
  // another code, runs no query and goes straight to release.
  switch (c->target_count ? c->targets[0].cmd_code : 0) {
    case 16: query_qdef_rsrc_class(c); break;
    case 17: query_qdef_pattr(c); break;
    case 18: query_qdef_dattr(c); break;
    case 20: query_qdef_sd(c); break;
    case 21: query_qdef_vv(c); break;
    case 22: query_qdef_action(c); break;
    default: break;
  }
  cmdu_release(c);
}
