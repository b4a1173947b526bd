// kvqd_reg_erl: the resources a registration covers, in the order they came (for scans) and in
// a tree by handle block (for look-ups), with each one's refresh generation and pending state.
#define KVQD_SRC "kvqd_reg"
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_err.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_env.h"
#include "kvqd_evgn.h"
#include "kvqd_engine_later.h"
#include "kvqd_inst_later.h"
#include "kvqd_inst_var.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

// A record is in both the list and the tree or in neither, count is the number of records, and
// pending is the number whose state counted() accepts. Code that changes a state bit or unlinks a
// record has to keep these in step.
struct erl_t {
  // Keyed by the address of the handle block, not by the handle's value, so a look-up needs the
  // block that rh_find or rh_find_or_insert returns for that handle.
  std::map<const rsrc_handle_cb_t *, event_rsrc_cb_t *> tree;
  event_rsrc_cb_t *head = nullptr, *tail = nullptr;
  uint32_t count = 0, pending = 0;
  // Compared with each record's own gen: a lower one marks a resource that the latest refresh did
  // not report.
  uint8_t gen = 1;
};

// Null stands both for no registration and for one that has no list yet; callers treat the two
// alike, as an empty list.
erl_t *erl_of(const event_reg_t *er) { return er ? static_cast<erl_t *>(er->erl) : nullptr; }

event_reg_t *reg_of(cmd_trkng_blk_t *ctb) {
  auto *er = static_cast<event_reg_t *>(ctb->genus_blk);
  KVQD_ASSERT(er && er->eye_catcher == EVENT_REG_EYE, ctb, er);
  return er;
}

// The release routine is reached through a pointer that may be unset, in which case the reference
// is simply left.
void drop_ref(rsrc_handle_cb_t *rhcb) {
  if (rhcb_release) rhcb_release(rhcb);
}

// A resource in a pending state counts once, whichever of the bits it has.
bool counted(uint8_t state) { return state & (ERL_S_REFRESH_SENT | ERL_S_REG_SENT | ERL_S_REFRESH_PEND); }

// Out of the list and the tree; the record (with its handle reference) is the caller's.
void take_out(erl_t *l, event_rsrc_cb_t *r) {
  // Uses the state as it was while linked, so a caller must not clear the pending bits before this
  // call, or pending would stay one too high.
  if (counted(r->state)) --l->pending;
  (r->prev ? r->prev->next : l->head) = r->next;
  (r->next ? r->next->prev : l->tail) = r->prev;
  // Needs r->rhcb still valid, which is why callers drop the handle reference only afterwards.
  l->tree.erase(r->rhcb);
  --l->count;
  r->next = r->prev = nullptr;
}

// For a record nobody else will use: gives back the reference that reg_add_refresh_event_rsrc_list
// took for the list and frees the record.
void unlink_rsrc(erl_t *l, event_rsrc_cb_t *r) {
  take_out(l, r);
  drop_ref(r->rhcb);
  std::free(r);
}

// Removed records chained for one partial unregister, in the order they left.
struct chain_t {
  // Records are linked through the same next field that the resource list uses, so a record has to
  // go through take_out before add.
  event_rsrc_cb_t *head = nullptr, *tail = nullptr;
  uint32_t count = 0;
  void add(event_rsrc_cb_t *r) {
    r->next = nullptr;
    (tail ? tail->next : head) = r;
    tail = r;
    ++count;
  }
  void send(cmd_trkng_blk_t *ctb, uint32_t kind) {
    // An empty chain sends no command. The records go to the command with their handle references
    // still held; neither is released here.
    if (count) cmdu_make_punreg_cmd(ctb, head, count, kind);
    // The chain forgets the records once handed over, so it can be filled again, and a count
    // wanted later has to be read before send.
    head = tail = nullptr;
    count = 0;
  }
};

// reg_node_error and reg_node_dfl_error pair each of these codes with the message of the same
// ending below, e.g. 0x40015 with 157.
constexpr uint32_t kErrNodeLeft = 0x40011u, kErrSuspended = 0x40015u, kErrNotInstalled = 0x40017u,
                   kErrNodeLevel = 0x4001Bu, kErrDomainLevel = 0x4001Cu;
constexpr uint32_t kMsgSuspended = 157, kMsgNotInstalled = 159, kMsgNodeLeft = 160, kMsgNodeLevel = 201,
                   kMsgDomainLevel = 202;
// The last two go into an error event to tell which request was under way for the resource when
// the node failed; announce_once picks one or neither.
constexpr uint32_t kEvGone = 0xA0u, kEvWasRefreshing = 0x400u, kEvWasRegistering = 0x800u;
constexpr uint16_t kCpHasIWAccess = 0x1u;
constexpr uint16_t kRegByHandlesRow = 4;  // register by resource handles

// 0 peer domain, 1 management domain, -1 unscoped.
int scope_dom(const cmd_trkng_blk_t *ctb) {
  // The peer domain is tested first, so it wins for a block with both scope flags. Callers use the
  // result as a domain index and must handle -1 before that.
  return (ctb->flags & SCOPE_PD) ? 0 : (ctb->flags & SCOPE_DM) ? 1 : -1;
}
// Gives 0 for an unscoped block.
uint16_t self_node(int dom) { return dom == 0 ? node_number_SR : dom == 1 ? node_number_DD : 0; }
bool globalized(const cmd_trkng_blk_t *ctb) { return ctb->flags & RT_PEER_DOMAINS; }
bool md_globalized(const cmd_trkng_blk_t *ctb) { return globalized(ctb) && (ctb->flags & SCOPE_DM); }
bool pd_globalized(const cmd_trkng_blk_t *ctb) { return globalized(ctb) && (ctb->flags & SCOPE_PD); }

// The two words are the halves of one 64-bit id, high half first: 0x1 and 0x2 give 0x100000002. A
// result of 0 means that the handle names no node.
uint64_t rh_node_id(const vn_resource_handle_t &rh) {
  if (!(vn_rh_half(&rh, 0) & VN_RH_HAS_NODE_ID)) return 0;
  return (uint64_t(rh.id[0]) << 32) | rh.id[1];
}
// The node of an id in the block's scope; 65535 for none or unknown.
uint16_t node_of_id(const cmd_trkng_blk_t *ctb, uint64_t id) {
  // An id of 0 and an unscoped block are settled before the domain table is touched, since -1 is
  // no index into it.
  const int dom = scope_dom(ctb);
  if (!id || dom < 0) return NO_NODE;
  return get_node_num_from_ID(domain_entry(dom), id);
}
// An unknown node gives 0, the value rh_node_id gives for a handle without a node, so callers test
// the id for 0 before comparing the two.
uint64_t id_of_node(int dom, uint16_t node) {
  const node_ID_info_t *e = dom >= 0 ? node_entry(domain_entry(dom), node) : nullptr;
  return e ? e->node_id : 0;
}

// RHCB_F_PN_VALID tells how the block's u is used: with it u holds a preferred node, without it an
// instance pointer. Reading u.inst without this test could turn a node number into a pointer.
rsrc_inst_t *inst_of(const rsrc_handle_cb_t *rhcb) {
  return rhcb && !(rhcb->flags & RHCB_F_PN_VALID) ? static_cast<rsrc_inst_t *>(rhcb->u.inst) : nullptr;
}

// The entry holds a reference of its own, apart from the resource list's, so the handle block
// outlives a resource that leaves the registration while its entry still waits.
void append_entry(cmd_trkng_blk_t *ctb, int which, const rhcl_entry_t &e) {
  rhcl_append(ctb, which, e);
  ++static_cast<rsrc_handle_cb_t *>(e.rhcb)->refs;
}

// A resource new to a registration from a match set: its serving node by the block's routing,
// and its entry in the local (this node, or a peer-domain node not yet known) or remote list.
void route_new(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *rhcb, uint16_t entry_flag, uint16_t pn, uint16_t hops) {
  // The node comes from one of three sources: the id in the handle when not globalized, the
  // caller's pn for the management domain, or the instance's redirection for the peer domain.
  const int dom = scope_dom(ctb);
  uint16_t node;
  if (!globalized(ctb)) {
    node = node_of_id(ctb, rh_node_id(rhcb->rh));
  } else if (dom == 1) {
    node = pn;
    if (node != self_node(1)) {
      // A preferred node recorded earlier wins over the one just computed. As the handle block is
      // shared, later registrations of the resource then go to the same node.
      if ((rhcb->flags & RHCB_F_PN_VALID) && rhcb->u.preferred) node = rhcb->u.preferred;
      else rhcb->u.preferred = node;
      // From here on inst_of returns null for this block, because u now holds a node number.
      rhcb->flags |= RHCB_F_PN_VALID;
    }
  } else {
    // No node means local unless the instance was redirected, and the caller's hops are replaced
    // by the count to the peer domain's serving node.
    node = NO_NODE;
    hops = hop_count_SR;
    if (rsrc_inst_t *ri = inst_of(rhcb); ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node)
      node = ri->redir_node;
  }
  // List 0 is the local one, 1 the remote one. On node 5, a resource placed on node 5 or on none
  // goes to 0 and one placed on node 7 goes to 1.
  const int which = node == NO_NODE || node == self_node(dom) ? 0 : 1;
  append_entry(ctb, which, {rhcb, 0, entry_flag, node, hops});
}

// The once-per-resource announcement of a node error: the event's flag for the state the
// resource was in, and the resource then pending a refresh. False when it already was.
bool announce_once(erl_t *l, event_rsrc_cb_t *r, uint32_t *flag) {
  // Tested before anything changes: a second error for the same outage finds the bit set and
  // neither reports nor counts the resource again.
  if (r->state & ERL_S_REFRESH_PEND) return false;
  *flag = (r->state & ERL_S_REFRESH_SENT) ? kEvWasRefreshing : (r->state & ERL_S_REG_SENT) ? kEvWasRegistering : 0;
  // Only a resource that was in no pending state adds to the count; one going from refresh-sent to
  // refresh-pending was counted already.
  if (!counted(r->state)) ++l->pending;
  // Bits other than the two sent ones survive, among them ERL_S_HELD_BACK.
  r->state = static_cast<uint8_t>((r->state & ~(ERL_S_REFRESH_SENT | ERL_S_REG_SENT)) | ERL_S_REFRESH_PEND);
  return true;
}

// The result is never null, so it can go straight into an event or message.
const char *node_name(int dom, uint16_t node) {
  const char *n = dom >= 0 ? get_node_name_from_number(dom, node) : nullptr;
  return n ? n : Unknown_Node_Name;
}

// Every registered block of every session (client or peer) that `want` selects.
template <typename F>
void each_registration(F want) {
  // Walks the connection table by index, so empty slots are expected, and a null table visits
  // nothing.
  const idx_table_t *t = idxctrl_log_conn_cb;
  for (uint32_t i = 0; t && i < t->capacity; ++i) {
    auto *lc = static_cast<log_conn_cb_t *>(idx_lookup(t, i));
    if (!lc) continue;
    // The list is circular with its head inside the connection block. The cast pointer only serves
    // to recognise the end and must not be read as a tracking block.
    auto *head = reinterpret_cast<cmd_trkng_blk_t *>(&lc->reg_list);
    if (!lc->reg_list.next) continue;
    for (auto *c = static_cast<cmd_trkng_blk_t *>(lc->reg_list.next), *n = c; c && c != head; c = n) {
      // The successor is read before `want` runs, so the callback may unlink the block it is
      // given, though not the one after it.
      n = static_cast<cmd_trkng_blk_t *>(c->next);
      if ((c->flags & CTB_F_REGISTERED) && c->genus_blk) want(c);
    }
  }
}


}  // namespace

// Kind 3 is a registration, 2 and 4 are refreshes, and 0 only fills the list without routing
// anything. Returns how many resources were new; one already listed just gets the current
// generation and is not sent again. Null handle blocks are skipped.
uint32_t reg_add_refresh_event_rsrc_list(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *const *rhcbs, uint32_t count,
                                         int kind, uint32_t options, uint64_t node_id) {
  event_reg_t *er = reg_of(ctb);
  erl_t *l = erl_of(er);
  // The list is made on first use, so a registration that covers no resources has none and the
  // readers below give their defaults.
  if (!l) er->erl = l = new erl_t;
  if (kind == 4 && (options & 0x1)) {
    // A new refresh generation; after 255 the count starts again at 2 with every resource at 1.
    if (l->gen == 255) {
      // Records are stamped 1 so that they still count as older than generation 2. Going on to 0
      // instead would make every old record look newer than the list.
      l->gen = 2;
      for (event_rsrc_cb_t *r = l->head; r; r = r->next) r->gen = 1;
    } else {
      ++l->gen;
    }
  }
  // Kinds other than 2, 3 and 4 get state 0, so their records do not count as pending.
  const uint8_t state = kind == 3 ? ERL_S_REG_SENT : (kind == 2 || kind == 4) ? ERL_S_REFRESH_SENT : 0;
  const uint16_t entry_flag = kind == 3 ? 0x80 : (kind == 2 || kind == 4) ? 0x40 : 0;
  const bool md_global = (ctb->flags & RT_PEER_DOMAINS) && (ctb->flags & SCOPE_DM);
  uint32_t added = 0, routed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rsrc_handle_cb_t *rhcb = rhcbs[i];
    if (!rhcb) continue;
    uint16_t pn = NO_NODE, hops = 0;
    if (kind != 0 && md_global) {
      pn = get_preferred_node_in_pd(&rhcb->rh, 0, NO_NODE, &hops, nullptr);
      // The skip comes before the tree is touched: a new resource is not listed, and one already
      // listed keeps its old generation, so the sweep at the end may take it out.
      if (pn == NO_NODE) continue;  // no node of its domain can serve it
    }
    // One look-up serves both as search and as insertion. The null value stands only until the new
    // record is linked below; nothing may read the tree in between.
    auto [it, fresh] = l->tree.emplace(rhcb, nullptr);
    if (!fresh) {
      // Stamping is what saves a resource from the sweep below; its state and its place in the
      // list stay as they are.
      it->second->gen = l->gen;
      continue;
    }
    auto *r = static_cast<event_rsrc_cb_t *>(kvqd_malloc_clear(sizeof(event_rsrc_cb_t)));
    r->rhcb = rhcb;
    r->gen = l->gen;
    r->state = state;
    // The list's own reference, given back by unlink_rsrc or passed on with a chained record.
    ++rhcb->refs;
    r->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = r;
    l->tail = r;
    it->second = r;
    ++l->count;
    ++added;
    if (kind == 0) continue;
    if (counted(state)) ++l->pending;
    route_new(ctb, rhcb, entry_flag, pn, hops);
    ++routed;
  }
  // The block is queued once after the loop however many entries were added, and not at all if it
  // already waits in the routing queue.
  if (routed && !(ctb->flags & CTB_F_ROUTING_QUEUED)) vqp_routing_queue_append(ctb);
  // The sweep has to follow the loop, which stamps what is still there. If the generation went
  // from 3 to 4, resources in this answer now have 4, and those of the answering node still at 3
  // are taken out.
  if (kind == 4 && (options & 0x2)) {
    const uint16_t node = node_of_id(ctb, node_id);
    // Only a management-domain globalized block may name a managed domain; reg_delete_from_erl
    // asserts this.
    const uint16_t pd = md_global && node != NO_NODE ? get_mnpd_id_from_node(node) : NO_NODE;
    reg_delete_from_erl(ctb, 4, 1, pd, node_id);
  }
  return added;
}

// Turns handles into shared handle blocks and passes them on with the same kinds, options and
// result as the list form above.
uint32_t reg_add_refresh_event_rsrc_handles(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rhs, uint32_t count,
                                            int kind, uint32_t options, uint64_t node_id) {
  rsrc_class_rt_t *rt = vqp_class(ctb->class_id) ? class_rt(ctb->class_id) : nullptr;
  // An empty set is not refused: with kind 4 it can still start a new generation and sweep out
  // what the node no longer has.
  if (!rt || (!rhs && count)) return 0;
  std::vector<rsrc_handle_cb_t *> recs;
  recs.reserve(count);
  rsrc_handle_cb_t *spare = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    // A block that the look-up did not use up serves the next handle, so a new one is made only
    // when needed and at most one is left to free at the end.
    if (!spare) spare = rhcb_new();
    recs.push_back(rh_find_or_insert(rt, &rhs[i], &spare));
  }
  if (spare) rhcb_free_spare(spare);
  return reg_add_refresh_event_rsrc_list(ctb, recs.data(), count, kind, options, node_id);
}

// Handle blocks that are not in the list are passed over, and a repeated one is found only the
// first time. Returns how many left; those go out in one partial unregister, in the order of the
// array.
uint32_t reg_remove_from_event_rsrc_list(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *const *rhcbs, uint32_t count,
                                         int punreg_kind) {
  KVQD_ASSERT(count != 0, ctb, 0);
  erl_t *l = erl_of(reg_of(ctb));
  if (!l || !l->count) return 0;
  chain_t gone;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = l->tree.find(rhcbs[i]);
    if (it == l->tree.end()) continue;
    event_rsrc_cb_t *r = it->second;
    take_out(l, r);
    gone.add(r);
  }
  // Read before send, which resets the chain's count to 0.
  const uint32_t removed = gone.count;
  gone.send(ctb, static_cast<uint32_t>(punreg_kind));
  return removed;
}

// Null both for a registration without a list and for a resource it does not cover. The record
// stays the list's own.
event_rsrc_cb_t *reg_erl_find(const event_reg_t *er, const rsrc_handle_cb_t *rhcb) {
  const erl_t *l = erl_of(er);
  if (!l) return nullptr;
  auto it = l->tree.find(rhcb);
  return it == l->tree.end() ? nullptr : it->second;
}

// Mode 0 sets the refresh pending, 1 clears the state and 2 only reads it. The result is -1 when
// there is nothing to look at, 0 when nothing is pending and otherwise the pending bits.
int reg_set_refresh_state(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *rhcb, int mode, event_rsrc_cb_t **out) {
  if (ctb->flags & CTB_F_CLASS_LEVEL) {
    // A class registration's refresh state is its own (peer domain; a management-domain one
    // keeps it in its peer-domain entries).
    event_reg_t *er = reg_of(ctb);
    // For a class registration rhcb is not used and out is left unset; a management-domain one
    // gets -1.
    if (!er || !(ctb->flags & SCOPE_PD)) return -1;
    if (mode == 0) er->nodes.flags |= ER_F_REFRESH;
    else if (mode == 1) er->nodes.flags &= static_cast<uint16_t>(~(ER_F_REFRESH | ER_F_HELD));
    return er->nodes.flags & ER_F_REFRESH;
  }
  erl_t *l = erl_of(reg_of(ctb));
  auto it = l ? l->tree.find(rhcb) : decltype(l->tree)::iterator{};
  // The null list is tested first: without a list `it` is a default iterator, which must not be
  // compared.
  if (!l || it == l->tree.end()) return -1;
  event_rsrc_cb_t *r = it->second;
  if (out) *out = r;
  const bool was = counted(r->state);
  // Replaces a sent state by a pending one but leaves a hold-back in place.
  if (mode == 0) r->state = static_cast<uint8_t>((r->state & ~(ERL_S_REFRESH_SENT | ERL_S_REG_SENT)) | ERL_S_REFRESH_PEND);
  else if (mode == 1) r->state = 0;  // also ends a hold-back
  if (mode != 2) {
    // pending moves only when the resource crosses between counted and not counted. Mode 0 on a
    // refresh-sent resource leaves it alone; mode 1 on the same resource takes one off.
    const bool now = counted(r->state);
    if (was && !now) --l->pending;
    if (!was && now) ++l->pending;
  }
  return r->state & (ERL_S_REFRESH_SENT | ERL_S_REG_SENT | ERL_S_REFRESH_PEND);
}

uint32_t reg_erl_count(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->count : 0; }
uint32_t reg_erl_pending(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->pending : 0; }
// Without a list this gives 1, the generation a new list starts with.
uint8_t reg_erl_generation(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->gen : 1; }
event_rsrc_cb_t *reg_erl_first(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->head : nullptr; }

// Gives back every handle reference and tells no other node; callers that need an unregister sent
// have to do that through the removal routines.
void reg_free_erl(event_reg_t *er) {
  erl_t *l = erl_of(er);
  if (!l) return;
  while (l->head) unlink_rsrc(l, l->head);
  delete l;
  // Lets a later add make a new list, and makes a second call do nothing.
  er->erl = nullptr;
}

// ---- node parts ---------------------------------------------------------------------------------

uint32_t reg_delete_from_erl(cmd_trkng_blk_t *ctb, int reason, uint32_t punreg_kind, uint16_t pd_id,
                             uint64_t node_id) {
  // The reason picks the resources: 4 those left behind by a refresh, 5 and 9 those of a node or
  // managed domain that left the target, 6 those of a node that is gone. Reasons 6 and 9 may also
  // raise error events.
  event_reg_t *er = reg_of(ctb);
  erl_t *l = erl_of(er);
  if (!l || !l->count) return 0;
  const bool mdg = md_globalized(ctb), pdg = pd_globalized(ctb);
  KVQD_ASSERT(pd_id == NO_NODE || mdg, ctb->index, pd_id);
  const int dom = scope_dom(ctb);
  const uint16_t node = node_of_id(ctb, node_id);
  // Set only for the two reasons that report, and for 9 it is also what lets the event out below.
  const char *name = (reason == 6 || reason == 9) && node_id ? node_name(dom, node) : nullptr;
  // When the node is this one, removed records are chained for an unregister even where they would
  // otherwise just be freed.
  const bool own = node_id && dom >= 0 && node == self_node(dom);
  // A gone node's managed peer domain, when it was that domain's only node.
  const mn_pd_blk_t *lone = nullptr;
  if (reason == 6 && mdg && node != NO_NODE) {
    const mn_pd_blk_t *pd = mnpd_by_id(get_mnpd_id_from_node(node));
    // A resource without a node id can be served by any node of its domain, so it is lost only
    // when the domain's last node goes.
    if (pd && pd->node_count == 1) lone = pd;
  }
  chain_t gone;
  uint32_t removed = 0;
  for (event_rsrc_cb_t *r = l->head, *next; r; r = next) {
    // Read first because take_out clears the record's links.
    next = r->next;
    const uint64_t hid = rh_node_id(r->rhcb->rh);
    // Reason 9 selects and unregisters as 5 does; the difference is the event it sends for each
    // resource.
    int effective = reason == 9 ? 5 : reason;
    bool sel = false;
    // Only older generations are stale. With the list at 4, a record at 3 goes on to the selection
    // and one at 4 stays.
    if (reason == 4 && r->gen >= l->gen) continue;
    if (reason == 4 || reason == 5 || reason == 9) {
      // Outside the management-domain globalized case, a handle without a node id belongs to the
      // part as well. With such a block the node id must match exactly, or the named domain must
      // have a node for the resource.
      if (!mdg) sel = !hid || hid == node_id;
      else if (pd_id == NO_NODE) sel = hid && hid == node_id;
      else sel = get_preferred_node_in_pd(&r->rhcb->rh, 0, pd_id, nullptr, nullptr) != NO_NODE;
      if (reason == 4) effective = 4;
    } else if (reason == 6) {
      if (hid && hid == node_id) {
        sel = true;
        // Treated as a plain removal: the record goes into the partial unregister and no event is
        // raised here.
        if (pdg) effective = 5;
      } else if (!hid && lone) {
        // PNP_OPT_DOMAIN has the look-up return the resource's managed domain, which is compared
        // with the one that lost its only node.
        mn_pd_blk_t *pd = nullptr;
        get_preferred_node_in_pd(&r->rhcb->rh, PNP_OPT_DOMAIN, NO_NODE, nullptr, &pd);
        sel = pd == lone;
      }
      // A record with a serving node has a registration there, so it is chained for the unregister
      // instead of being reported and freed here.
      if (sel && mdg && r->node) effective = 5;
    }
    if (!sel) continue;
    take_out(l, r);
    ++removed;
    const bool chained = effective == 4 || effective == 5 || own;
    // The event needs the handle, so it is sent before the record and its reference are given up.
    if (effective == 6 || effective == 9 || (reason == 9 && name)) {
      evgen_err_event_notify(ctb, &r->rhcb->rh, 0, 0, nullptr, nullptr, kEvGone, name, 0);
    }
    if (chained) {
      gone.add(r);
    } else {
      // take_out already ran, so only the reference and the memory are left to release;
      // unlink_rsrc would unlink a second time.
      drop_ref(r->rhcb);
      std::free(r);
    }
  }
  gone.send(ctb, punreg_kind);
  return removed;
}

// Applies the loss of a node to the registrations of one domain. Mode 0 takes all of them, other
// modes only the globalized ones, and mode 2 narrows that to classes with the kCpHasIWAccess
// property and stops after the resource lists.
void reg_remove_node_rh_from_event_rsrc_list(int domain_kind, uint16_t node, uint64_t node_id, int mode) {
  gettimeofday(&current_timestamp, nullptr);
  const int dom = domain_kind == 0 ? 0 : domain_kind == 1 ? 1 : -1;
  each_registration([&](cmd_trkng_blk_t *c) {
    const int cdom = scope_dom(c);
    if (cdom != dom) return;
    if (mode != 0 && !globalized(c)) return;
    if (mode == 2) {
      rsrc_class_ctrl *cc = vqp_class(c->class_id);
      if (!cc || !(cc->rc.rc_props & kCpHasIWAccess)) return;
    }
    auto *er = static_cast<event_reg_t *>(c->genus_blk);
    if (!(c->flags & CTB_F_CLASS_LEVEL)) {
      const uint32_t kind = dom == 1 && node == node_number_DD ? 4 : 3;
      reg_delete_from_erl(c, 6, kind, NO_NODE, node_id);
    } else if (!md_globalized(c)) {
      // Class registrations have no resource list; of these only management-domain globalized ones
      // go on to have their node lists trimmed.
      return;
    }
    if (mode == 2) return;
    remove_node_from_reg_nlm(&er->nodes, node, ER_F_TARGETS);
    // The block's own node target loses the node too; a block without node list targets
    // every node.
    int was = 1;
    if (c->flags & CTB_F_SINGLE_NODE) {
      // With CTB_F_SINGLE_NODE, select_data is the node number itself, not a pointer, so it is
      // compared and must not be freed.
      was = reinterpret_cast<uintptr_t>(c->select_data) == node;
    } else if (c->select_data && (c->flags & RT_NODES)) {
      // The result is a separate list, so the old one is freed and replaced even when the node was
      // not in it.
      node_list_t *nl = node_list_without(static_cast<node_list_t *>(c->select_data), node, &was);
      std::free(c->select_data);
      c->select_data = nl;
    }
    // This node left: the match set its managers monitor for the registration is not wanted.
    if (!(c->flags & CTB_F_CLASS_LEVEL) && node == self_node(dom) && (c->flags & CTB_F_SAMI) && was)
      cmdu_make_sami_cmd(c, 0, -1, 0, 0, nullptr);
  });
}

// Queues the registration's resources that belong to a node, so that they are sent there; returns
// how many. The records' states are not changed.
uint32_t reg_scan_event_rsrc_list_for_send(int domain, cmd_trkng_blk_t *ctb, uint16_t node, int flag) {
  event_reg_t *er = reg_of(ctb);
  erl_t *l = erl_of(er);
  if (!l || !l->count) return 0;
  uint16_t pd_id = NO_NODE;
  if (domain == 1 && md_globalized(ctb)) {
    pd_id = get_mnpd_id_from_node(node);
    // For a node of a managed domain work is done only when the caller sets the flag, which
    // cmdu_reg_to_new_nodes does for a domain's first node. Any other node counts only if the
    // block lists nodes.
    if (pd_id != NO_NODE && !flag) return 0;
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
    if (pd_id == NO_NODE && (!ptb || !ptb->nodes)) return 0;
  }
  const uint64_t id = id_of_node(domain, node);
  uint32_t added = 0;
  for (event_rsrc_cb_t *r = l->head; r; r = r->next) {
    uint16_t to = NO_NODE, hops = 0;
    if (pd_id != NO_NODE) {
      // The node chosen for a resource may be another of the same domain than the one that was
      // passed in.
      to = get_preferred_node_in_pd(&r->rhcb->rh, 0, pd_id, &hops, nullptr);
    } else if (id && rh_node_id(r->rhcb->rh) == id) {
      to = node;
    }
    if (to == NO_NODE) continue;
    // A resource waiting for a refresh is marked, so that the entry asks for one along with the
    // registration.
    const uint16_t f = (r->state & ERL_S_REFRESH_PEND) ? 0x100 : 0;
    append_entry(ctb, 1, {r->rhcb, 0, f, to, hops});
    ++added;
  }
  if (added && !(ctb->flags & CTB_F_ROUTING_QUEUED)) vqp_routing_queue_append(ctb);
  return added;
}

namespace {

// The resources of a registration that a failed node served are redirected to `alt`.
uint16_t alternate(cmd_trkng_blk_t *ctb, uint16_t failed, ptb_entry_t **entry, bool *none) {
  *none = false;
  // In the peer domain the alternative is the current serving node; the caller's entry pointer is
  // left as it was and none stays false.
  if (ctb->flags & SCOPE_PD) return node_number_SR;
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
  if (!ptb) {
    *none = true;
    return NO_NODE;
  }
  const uint16_t alt = get_alt_node_in_mnpd(ctb, failed, entry);
  *none = alt == NO_NODE;
  return alt;
}

// Returns 1 or 0 so that callers can add up the events sent.
uint32_t event(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rh, uint32_t error, uint32_t msg, const char *name,
               uint32_t flags) {
  return evgen_err_event_notify(ctb, rh, error, msg, nullptr, name, flags, nullptr, 0) ? 1 : 0;
}

}  // namespace

// Reports a node's failure to one registration and returns the number of events sent. A suspended
// node loses what it was serving, found by the recorded serving node; the other two errors go by
// the node id in the handles. Redirect mode 0 only reports, the others also move the work.
uint32_t reg_node_error(cmd_trkng_blk_t *ctb, uint16_t node, uint32_t error, int redirect_mode) {
  const int dom = scope_dom(ctb);
  if (dom < 0 || !ctb->genus_blk) return 0;
  event_reg_t *er = reg_of(ctb);
  // When redirecting, a registration that does not have the node among its targets is passed over.
  if (redirect_mode && !check_node_in_reg_nlm(&er->nodes, node, ER_F_TARGETS)) return 0;
  uint32_t msg;
  switch (error) {
    case kErrNodeLeft: msg = kMsgNodeLeft; break;
    case kErrSuspended: msg = kMsgSuspended; break;
    case kErrNotInstalled: msg = kMsgNotInstalled; break;
    default: KVQD_ASSERT(false, error, ctb->index); return 0;
  }
  gettimeofday(&current_timestamp, nullptr);
  const char *name = node_name(dom, node);
  const uint64_t id = id_of_node(dom, node);
  uint32_t sent = 0;
  rsrc_class_rt_t *rt = vqp_class(ctb->class_id) ? class_rt(ctb->class_id) : nullptr;
  if (!(ctb->flags & CTB_F_CLASS_LEVEL)) {
    erl_t *l = erl_of(er);
    if (!l) return 0;
    if (error == kErrSuspended) {
      ptb_entry_t *e = nullptr;
      bool none = false;
      const uint16_t alt = redirect_mode ? alternate(ctb, node, &e, &none) : NO_NODE;
      if (redirect_mode && none) {
        KVQD_ASSERT(ctb->ptb != nullptr, ctb->index, node);
        // Leaves before any record changes, so resources without an alternative keep their serving
        // node and no event is sent.
        return 0;
      }
      for (event_rsrc_cb_t *r = l->head, *next; r; r = next) {
        next = r->next;
        // Compares the serving node that reg_update_erl_node_numbers recorded, not the node in the
        // handle.
        if (r->node != node) continue;
        uint32_t flag = 0;
        if (announce_once(l, r, &flag)) sent += event(ctb, &r->rhcb->rh, error, msg, name, flag);
        // Cleared whether or not an event went out. A repeated call no longer finds the resource,
        // and reg_node_dfl_error takes 0 to mean that nobody serves it.
        r->node = 0;
        if (!redirect_mode) continue;
        // Mode 2 leaves a resource where it is if the alternative is the failed node itself or if
        // the handle is tied to that node.
        if (redirect_mode == 2 && (alt == node || (id && rh_node_id(r->rhcb->rh) == id))) continue;
        // The handle block is fetched before the redirect, and r is not read after it; together
        // with the saved next pointer this lets the command change the list.
        rsrc_handle_cb_t *rec = r->rhcb;
        if (cmdu_redirect_command(ctb, alt, rec, 0, 2, nullptr) != NO_NODE && dom == 0)
          if (rsrc_inst_t *ri = inst_of(rec)) inst_reset_redir_state(ri);
      }
    } else {
      for (event_rsrc_cb_t *r = l->head; r; r = r->next) {
        if (!id || rh_node_id(r->rhcb->rh) != id) continue;
        uint32_t flag = 0;
        // A class that is not installed is reported on every call and leaves the state alone; a
        // node that left is reported once and sets the refresh pending.
        if (error == kErrNotInstalled) sent += event(ctb, &r->rhcb->rh, error, msg, name, 0);
        else if (announce_once(l, r, &flag)) sent += event(ctb, &r->rhcb->rh, error, msg, name, flag);
      }
    }
    return sent;
  }
  const vn_resource_handle_t *crh = rt ? &rt->class_rh.rh : nullptr;
  if (error == kErrSuspended) {
    ptb_entry_t *e = nullptr;
    uint16_t alt = NO_NODE;
    bool redirect = false;
    if (dom == 1) {
      bool none = false;
      alt = alternate(ctb, node, &e, &none);
      if (none) return 0;
      redirect = redirect_mode && !(redirect_mode == 2 && alt == node);
      // Only a domain entry that the failed node was serving is affected. If another node serves
      // it by now, neither an event nor a redirect follows.
      if (e && e->serving == node) {
        e->serving = 0;
        // The refresh flag makes the event a one-time matter until the refresh is done; the
        // redirect below does not depend on it.
        if (!(e->flags & PTBE_F_REFRESH)) {
          e->flags |= PTBE_F_REFRESH;
          sent += event(ctb, crh, error, msg, name, 0);
        }
      } else {
        redirect = false;
      }
    } else if (er->serving == node) {
      er->serving = 0;
      if (!(er->nodes.flags & ER_F_REFRESH)) {
        er->nodes.flags |= ER_F_REFRESH;
        sent += event(ctb, crh, error, msg, name, 0);
      }
      alt = node_number_SR;
      redirect = redirect_mode != 0;
    }
    if (redirect && alt != NO_NODE) {
      // A null handle block stands for the class as a whole; e names the managed domain's entry,
      // or is null in the peer domain.
      cmdu_redirect_command(ctb, alt, nullptr, 0, 2, e);
      if (dom == 0)
        if (rsrc_class_ctrl *cc = vqp_class(ctb->class_id))
          if (auto *ri = static_cast<rsrc_inst_t *>(inst_class_instance(cc))) inst_reset_redir_state(ri);
    }
  } else if (error == kErrNodeLeft) {
    // The event depends on the node being newly entered in the list, so a node that is already
    // marked as left is not reported again.
    if (add_node_to_reg_nlm(&er->nodes, node, ER_F_LEFT)) sent += event(ctb, crh, error, msg, name, 0);
  } else {
    sent += event(ctb, crh, error, msg, name, 0);
  }
  return sent;
}

// Handles a node or domain whose level is too low for the registration: the affected resources are
// reported and held back until redrive finds the level raised. Returns the number of events sent.
uint32_t reg_node_dfl_error(cmd_trkng_blk_t *ctb, uint16_t node, uint32_t error, const uint8_t *entries,
                            uint32_t count) {
  const int dom = scope_dom(ctb);
  if (dom < 0 || !ctb->genus_blk) return 0;
  event_reg_t *er = reg_of(ctb);
  const bool mdg = md_globalized(ctb), pdg = pd_globalized(ctb);
  const uint16_t pd_id = mdg ? get_mnpd_id_from_node(node) : NO_NODE;
  const char *arg;
  uint32_t msg;
  if (error == kErrNodeLevel) {
    msg = kMsgNodeLevel;
    arg = node_name(dom, node);
  } else {
    KVQD_ASSERT(error == kErrDomainLevel && (pdg || (mdg && pd_id != NO_NODE)), error, ctb->index);
    msg = kMsgDomainLevel;
    const mn_pd_blk_t *pd = pdg ? nullptr : mnpd_by_id(pd_id);
    // The peer domain is named by cluster_name and a managed domain by its own name; the argument
    // falls back to an empty string and is not null.
    arg = pdg ? cluster_name : pd && pd->name ? pd->name : "";
  }
  gettimeofday(&current_timestamp, nullptr);
  uint32_t sent = 0;
  if (!(ctb->flags & CTB_F_CLASS_LEVEL)) {
    erl_t *l = erl_of(er);
    // The length is widened before the multiplication, so a large count cannot wrap at 32 bits.
    vn::Reader rd(entries, static_cast<size_t>(count) * PEER_HENTRY_LEN, vn::host_order());
    for (uint32_t i = 0; l && i < count; ++i) {
      vn_resource_handle_t rh{};
      // Each entry is PEER_HENTRY_LEN bytes, of which only the leading handle is used; the seek
      // steps over the rest. Data that runs out ends the loop with what was handled so far.
      if (!rd.seek(static_cast<size_t>(i) * PEER_HENTRY_LEN) || !rd.bytes(&rh, sizeof rh)) break;
      // Only looks the handle up: one that is unknown here gets no new handle block and is
      // reported straight from the message.
      rsrc_handle_cb_t *rec = rh_find(&rh);
      event_rsrc_cb_t *r = rec ? reg_erl_find(er, rec) : nullptr;
      if (!r) {
        // A serving node's registration keeps no list: the node that holds it is told.
        sent += evgen_err_event_notify(ctb, &rh, error, msg, nullptr, arg, 0, nullptr, 0) ? 1 : 0;
        continue;
      }
      if (globalized(ctb) && r->node != 0) continue;  // served elsewhere meanwhile
      // The hold-back bit makes this a single report per resource, until redrive or
      // reg_set_refresh_state clears it.
      if (r->state & ERL_S_HELD_BACK) continue;
      uint32_t flag = (r->state & ERL_S_REFRESH_SENT) ? kEvWasRefreshing : (r->state & ERL_S_REG_SENT) ? kEvWasRegistering : 0;
      // Unlike announce_once, this also reports a resource that was already pending a refresh, so
      // the count may only rise for one that was not pending at all.
      if (!counted(r->state)) ++l->pending;
      r->state = static_cast<uint8_t>((r->state & ~(ERL_S_REFRESH_SENT | ERL_S_REG_SENT)) | ERL_S_REFRESH_PEND |
                                      ERL_S_HELD_BACK);
      sent += evgen_err_event_notify(ctb, &rh, error, msg, nullptr, arg, flag, nullptr, 0) ? 1 : 0;
    }
    return sent;
  }
  rsrc_class_rt_t *rt = vqp_class(ctb->class_id) ? class_rt(ctb->class_id) : nullptr;
  const vn_resource_handle_t *crh = rt ? &rt->class_rh.rh : nullptr;
  if (pdg) {
    KVQD_ASSERT(er->serving == 0, ctb->index, er->serving);
    if (!(er->nodes.flags & ER_F_HELD)) {
      // Both flags are set together because the later redrive asserts that a held class
      // registration is also waiting for a refresh.
      er->nodes.flags |= ER_F_REFRESH | ER_F_HELD;
      sent += event(ctb, crh, error, msg, arg, 0);
    }
  } else if (mdg && pd_id != NO_NODE) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
    ptb_entry_t *e = ptb ? get_ptb_info_from_mnpd_id(ptb, pd_id) : nullptr;
    KVQD_ASSERT(e != nullptr, ctb->index, pd_id);
    if (!(e->flags & PTBE_F_HELD)) {
      // The same pair of flags, kept per managed domain, so one domain can be held while the
      // others go on.
      e->flags |= PTBE_F_REFRESH | PTBE_F_HELD;
      sent += event(ctb, crh, error, msg, arg, 0);
    }
  } else if (add_node_to_reg_nlm(&er->nodes, node, ER_F_DFL)) {
    // The node is entered as left too. reg_node_error makes its node-left event depend on that
    // same mark.
    add_node_to_reg_nlm(&er->nodes, node, ER_F_LEFT);
    sent += event(ctb, crh, error, msg, arg, 0);
  }
  return sent;
}

// Records which node a register message went to, once the node is known. reg_node_error later
// finds the resources, domain entries or class registrations of a failed node by these values.
void reg_update_erl_node_numbers(const send_msg_blk_t *smb) {
  cmd_trkng_blk_t *ctb = smb ? smb->ctb : nullptr;
  if (!ctb || ctb->genus != CTB_GENUS_EVENT_REG || !ctb->genus_blk) return;
  event_reg_t *er = reg_of(ctb);
  if (!(ctb->flags & CTB_F_CLASS_LEVEL)) {
    for (uint32_t i = 0; smb->hlist && i < smb->hlist->used; ++i) {
      event_rsrc_cb_t *r = reg_erl_find(er, static_cast<rsrc_handle_cb_t *>(smb->hlist->entries[i].rhcb));
      // A resource may leave the list (a match answer) while its registration is on the way.
      if (r) r->node = smb->node;
      else if (trc_on(TRC_CMDPROC, 1)) trc_printf("reg: registration %u: sent resource %u left\n", ctb->index, i);
    }
    return;
  }
  if (smb->domain == 1) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
    // The index comes with the message and refers to the block's current entries, so it is checked
    // before use.
    KVQD_ASSERT(ptb && (smb->flags & SMB_F_PTB) && smb->u.ptb_index < ptb->count, ctb->index, smb->flags);
    ptb->entries[smb->u.ptb_index].serving = smb->node;
  } else {
    er->serving = smb->node;
  }
}

// ---- moved resources ----------------------------------------------------------------------------

void reg_redirect(var_inst_t *chain, uintptr_t key1, uintptr_t key2) {
  if (!chain) return;
  rsrc_inst_t *ri = chain->o.ri;
  // The chain is copied first because the next loop clears eval_next in each variable, which would
  // cut off a walk along the chain itself.
  std::vector<var_inst_t *> vars;
  for (rvo_var *o = &chain->o, *n; o; o = n) {
    n = o->eval_next;
    KVQD_ASSERT(o->ri == ri, o->ri, ri);
    vars.push_back(var_of(o));
  }
  // The instance's chain is emptied before any evaluation runs, so the evaluations do not meet the
  // variables being worked through.
  if (ri) ri->chain_next = nullptr;
  for (var_inst_t *v : vars) {
    v->o.eval_next = nullptr;
    evgen_eval(&v->o, -1, 0);
  }
  var_inst_t *stop = nullptr;
  uint32_t nstop = 0;
  uint16_t class_id = KVQ_NO_CLASS_ID;
  for (var_inst_t *v : vars) {
    for (pred_list_t *p = v->preds; p;) {
      if (p->flags & PRED_F_ENDED) {
        // The predicate list is circular: reaching its head again ends the walk. Predicates that
        // have ended are stepped over.
        p = p->next == v->preds ? nullptr : p->next;
        continue;
      }
      auto *reg = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, p->reg_index));
      KVQD_ASSERT(reg && reg->eye_catcher == CTB_EYE && reg->genus_blk, p->reg_index, p->flags);
      class_id = reg->class_id;
      event_reg_t *er = reg_of(reg);
      // Ends this predicate and adds what is no longer monitored to stop, so that one request at
      // the end covers all variables.
      reg_end_pred(er, p, &stop, &nstop);
      if (ri && !reg_cached_pattr_ids(reg).empty() && !(ri->ri_wait_flags & RI_F_IN_CHAIN)) {
        std::vector<int32_t> ids = reg_cached_pattr_ids(reg);
        // While this is set the instance is not asked again to stop caching for another
        // registration. It is cleared after the loop.
        ri->ri_wait_flags |= RI_F_IN_CHAIN;
        ri->chain_next = nullptr;
        inst_request_stop_pattr_caching(ri, 1, (reg->flags & CTB_F_CLASS_LEVEL) ? 'P' : 'p',
                                        static_cast<uint32_t>(ids.size()), ids.data());
      }
      if (reg->session && reg->session->socket >= 0 && pd_globalized(reg) && ri && ri->redir_node) {
        // Null asks for the whole class to be redirected; otherwise just the resource that owns
        // the instance is.
        rsrc_handle_cb_t *rec = (reg->flags & CTB_F_CLASS_LEVEL) ? nullptr : ri->owner;
        cmdu_redirect_command(reg, ri->redir_node, rec, 0, 2, nullptr);
      }
      p = v->preds;  // the list lost the entry: start again from its head
    }
  }
  if (ri) ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
  // One monitor stop for everything collected. The class of the last registration seen serves for
  // all, since the chain's variables share one instance.
  if (stop) cmdu_start_stop_monitor(0, class_id, 1, stop, key1, static_cast<uint32_t>(key2));
}

// ---- resources undefined by their manager -----------------------------------------------------

void cmdu_undefine_not(rsrc_class_ctrl *cc, const uint8_t *handles, uint32_t count) {
  // Takes the resources a manager has undefined out of the registrations that named them by
  // handle.
  if (!cc || !handles || !count) return;
  const uint16_t class_id = cc->rc.rc_class_id;
  std::vector<rsrc_handle_cb_t *> recs;
  vn::Reader rd(handles, static_cast<size_t>(count) * sizeof(vn_resource_handle_t), vn::host_order());
  for (uint32_t i = 0; i < count; ++i) {
    vn_resource_handle_t rh{};
    if (!rd.bytes(&rh, sizeof rh)) break;
    // Handles of another class are ignored, as only registrations of this class are searched
    // below.
    if ((vn_rh_half(&rh, 0) & VN_RH_CLASS_ID_MASK) != class_id) continue;  // one class only
    if (rsrc_handle_cb_t *r = rh_find(&rh)) recs.push_back(r);
  }
  // More than a shortcut: reg_remove_from_event_rsrc_list asserts that its count is not 0.
  if (recs.empty()) return;
  each_registration([&](cmd_trkng_blk_t *c) {
    const auto *er = static_cast<const event_reg_t *>(c->genus_blk);
    // Only registrations made by handle and with predicates in use are touched. This return leaves
    // the callback, and the walk goes on.
    if (c->class_id != class_id || !c->target_count || c->targets[0].cmd_code != kRegByHandlesRow || !er->preds_used)
      return;
    if (c->session && c->session->socket >= 0) {
      reg_remove_from_event_rsrc_list(c, recs.data(), static_cast<uint32_t>(recs.size()), 0);
    } else {
      // The registering node learns it from this node's match answer.
      cmdu_send_rh_to_unlink_from_erl(c, recs.data(), static_cast<uint32_t>(recs.size()));
    }
  });
}

// ---- re-driving registrations ---------------------------------------------------------------------

namespace {

// Every registered block of the client sessions of a domain (0 peer domain, 1 management).
template <typename F>
void each_client_registration(int dom, F want) {
  const uint32_t scope = dom == 0 ? LCCB_F_SCOPE_PD : LCCB_F_SCOPE_DM;
  // A session with an open socket is a client's; the others, such as peers' registrations, are
  // left out.
  each_registration([&](cmd_trkng_blk_t *c) {
    if (c->session && c->session->socket >= 0 && (c->session->flags & scope)) want(c);
  });
}

void queue(cmd_trkng_blk_t *c) {
  if (!(c->flags & CTB_F_ROUTING_QUEUED)) vqp_routing_queue_append(c);
}

}  // namespace

namespace {

// The client registrations of the domain held back for a level in (old, new]: a class-level
// one is released by `cls` (false: not held), a resource-level one sends each held-back
// resource where `where` places it (false: not now); those with anything to send are queued.
template <typename C, typename W>
uint32_t redrive(int dom, uint16_t old_level, uint16_t new_level, C cls, W where) {
  // Returns how many registrations were queued, not how many resources.
  uint32_t redriven = 0;
  each_client_registration(dom, [&](cmd_trkng_blk_t *c) {
    const bool global = dom == 0 ? pd_globalized(c) : md_globalized(c);
    // The range leaves out the old level and includes the new one: going from 2 to 4 releases
    // registrations that need 3 or 4, while one that needs 5 stays held.
    if (!global || c->func_level <= old_level || c->func_level > new_level) return;
    if (c->flags & CTB_F_CLASS_LEVEL) {
      if (!cls(c)) return;
    } else {
      erl_t *l = erl_of(reg_of(c));
      uint32_t added = 0;
      for (event_rsrc_cb_t *r = l ? l->head : nullptr; r; r = r->next) {
        if (!(r->state & ERL_S_HELD_BACK)) continue;
        KVQD_ASSERT(r->state & ERL_S_REFRESH_PEND, c->index, r->state);
        // Starts as a remote entry that asks for a refresh, with no node; `where` fills in the
        // node and may switch the list.
        rhcl_entry_t e{r->rhcb, 0, 0x100, NO_NODE, 0};
        int which = 1;
        // A refused resource keeps its hold-back bit, so a later level change tries it again.
        if (!where(r, e, which)) continue;
        append_entry(c, which, e);
        // Only the hold-back ends. The refresh stays pending, so the list's pending count needs no
        // change.
        r->state &= static_cast<uint8_t>(~ERL_S_HELD_BACK);
        ++added;
      }
      if (!added) return;
    }
    queue(c);
    ++redriven;
  });
  return redriven;
}

}  // namespace

uint32_t cmdu_redrive_SR_global_regs(uint16_t old_level, uint16_t new_level) {
  auto cls = [](cmd_trkng_blk_t *c) {
    event_reg_t *er = reg_of(c);
    if (!(er->nodes.flags & ER_F_HELD)) return false;
    KVQD_ASSERT(er->nodes.flags & ER_F_REFRESH, c->index, er->nodes.flags);
    const uint16_t elsewhere = inst_class_served_elsewhere(vqp_class(c->class_id));
    // Has to come before the flag is set: without CTB_F_SINGLE_NODE select_data is an allocated
    // list, with it a plain number that must not be freed.
    if (!(c->flags & CTB_F_SINGLE_NODE)) std::free(c->select_data);
    c->flags |= CTB_F_SINGLE_NODE;
    // The node number is stored in the pointer itself: the node that serves the class if it is
    // served elsewhere, else the current serving node.
    c->select_data = reinterpret_cast<void *>(uintptr_t{elsewhere != NO_NODE ? elsewhere : node_number_SR});
    if (elsewhere == NO_NODE) c->flags |= 0x8000u;  // the class's refresh, here
    // ER_F_REFRESH stays set, as the refresh itself is still to come.
    er->nodes.flags &= static_cast<uint16_t>(~ER_F_HELD);
    return true;
  };
  auto where = [](event_rsrc_cb_t *r, rhcl_entry_t &e, int &which) {
    rsrc_inst_t *ri = inst_of(r->rhcb);
    const bool away = ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node;
    // A redirected instance is sent to the node it moved to; everything else goes into the local
    // list without a node.
    which = away ? 1 : 0;
    e.node = away ? ri->redir_node : NO_NODE;
    e.hops = hop_count_SR;
    return true;
  };
  return redrive(0, old_level, new_level, cls, where);
}

uint32_t cmdu_redrive_DD_global_regs(uint16_t pd_id, uint16_t old_level, uint16_t new_level) {
  mn_pd_blk_t *pd = mnpd_by_id(pd_id);
  if (!pd) return 0;
  auto cls = [&](cmd_trkng_blk_t *c) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
    ptb_entry_t *e = ptb ? get_ptb_info_from_mnpd_id(ptb, pd_id) : nullptr;
    if (!e || !(e->flags & PTBE_F_HELD)) return false;
    e->preferred = get_mnpd_pn(c->class_id, pd);
    e->flags &= static_cast<uint16_t>(~PTBE_F_HELD);
    return true;
  };
  auto where = [&](event_rsrc_cb_t *r, rhcl_entry_t &e, int &) {
    uint16_t node = get_preferred_node_in_pd(&r->rhcb->rh, 0, pd_id, &e.hops, nullptr);
    // The resource does not belong to this domain or has no node there; it stays held for its own
    // domain's change.
    if (node == NO_NODE) return false;
    // Looked at only after the test above has shown that the domain can serve the resource; a node
    // recorded earlier then wins.
    if ((r->rhcb->flags & RHCB_F_PN_VALID) && r->rhcb->u.preferred) node = r->rhcb->u.preferred;
    e.node = node;
    return node != node_number_DD;  // this node serves none of a managed domain's
  };
  return redrive(1, old_level, new_level, cls, where);
}

namespace {

constexpr uint16_t kRegBySelectRow = 3;  // the command-table row of a register by select string

bool in_list(const node_list_t *l, uint16_t node) {
  int was = 0;
  // Only the answer is wanted: the shortened copy is freed at once and the list itself is
  // untouched.
  std::free(node_list_without(l, node, &was));
  return was != 0;
}

// Whether a node that joined is part of a select-string registration's target; *pd_id gets the
// managed peer domain the request names (0 none).
bool extends_to(cmd_trkng_blk_t *c, uint16_t node, int first_node, int *pd_id) {
  *pd_id = 0;
  // The command code of the first target tells how the registration was made; other kinds have no
  // match set to extend.
  if (c->target_count < 1 || c->targets[0].cmd_code != kRegBySelectRow) return false;
  if (md_globalized(c)) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
    const uint16_t pd = get_mnpd_id_from_node(node);
    if (pd != NO_NODE) {
      // Only the first node of a managed domain matters, and only if the registration has an entry
      // for that domain. Later nodes add nothing, since the domain is already covered.
      ptb_entry_t *e = ptb && first_node ? get_ptb_info_from_mnpd_id(ptb, pd) : nullptr;
      if (!e) return false;
      e->serving = node;  // where the start goes
      *pd_id = pd;
      return true;
    }
    return ptb && ptb->nodes && in_list(ptb->nodes, node);
  }
  if (c->flags & CTB_F_SINGLE_NODE) return reinterpret_cast<uintptr_t>(c->select_data) == node;
  if ((c->flags & RT_NODES) && c->select_data) return in_list(static_cast<const node_list_t *>(c->select_data), node);
  return true;  // the whole domain
}

}  // namespace

// Extends the domain's client registrations to a node that has joined and returns how many had
// something to send. A globalized peer-domain registration is left out, as it does not go out node
// by node.
uint32_t cmdu_reg_to_new_nodes(int domain_kind, uint16_t node, int first_node) {
  const int dom = domain_kind == 0 ? 0 : 1;
  if (node == 0 || node == NO_NODE) return 0;
  uint32_t sent = 0;
  each_client_registration(dom, [&](cmd_trkng_blk_t *c) {
    if (pd_globalized(c)) return;
    if (c->flags & CTB_F_CLASS_LEVEL) {
      if (md_globalized(c)) {
        auto *ptb = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
        const uint16_t pd_id = get_mnpd_id_from_node(node);
        if (pd_id != NO_NODE) {
          ptb_entry_t *e = ptb && first_node ? get_ptb_info_from_mnpd_id(ptb, pd_id) : nullptr;
          if (!e) return;
          // Makes the joining node the one that the queued registration goes to for this managed
          // domain.
          e->preferred = node;
        } else if (!ptb || !ptb->nodes) {
          return;
        }
      }
      queue(c);
      ++sent;
      return;
    }
    // The resources the node serves, and a select string's match set there.
    bool went = reg_scan_event_rsrc_list_for_send(dom, c, node, first_node) != 0;
    int pd_id = 0;
    if (const char *sel = sami_reg_select(c); sel && extends_to(c, node, first_node, &pd_id)) {
      // pd_id is 0 unless extends_to found a managed domain, in which case that call has also set
      // the entry's serving node.
      cmdu_make_sami_cmd(c, sami_keeps_registration(c), node, pd_id, 1, sel);
      c->flags |= CTB_F_SAMI;
      went = true;
    }
    // A registration counts once even if both its listed resources and its select string went out.
    if (went) ++sent;
  });
  return sent;
}

namespace {

constexpr int kMsgInternal = 137;  // 2610-218, error data

// The client's select string a register command by select string kept (its command buffer's
// third slot), or null.
const char *client_select(const cmd_trkng_blk_t *c) {
  // The terminator has to lie within the slot's length, otherwise the bytes cannot be used as a
  // string and null is returned.
  const xmit_cb_t *x = c->cmd_buf;
  if (!x || x->slots_used < 3 || !x->slots[2].buf || !x->slots[2].length) return nullptr;
  const auto *s = static_cast<const char *>(x->slots[2].buf);
  return std::memchr(s, 0, x->slots[2].length) ? s : nullptr;
}

// The client's select string of a registration by select string expanded again for `routing`:
// the new rewritten string (never null) and node selection, or false (logged, nothing kept)
// when it no longer expands or the registration is not one by a kept select string.
bool expand_again(cmd_trkng_blk_t *c, uint32_t routing, char **rewritten, vqp_node_sel_t *sel) {
  *rewritten = nullptr;
  *sel = {};
  // Expects a registration by select string that still has both its strings; on true the caller
  // owns the new string and the node selection.
  if (c->target_count < 1 || c->targets[0].cmd_code != kRegBySelectRow || !sami_reg_select(c)) return false;
  const char *client = client_select(c);
  if (!client) return false;
  vqp_target_t t{c->class_id, routing};
  cmd_err_desc_t *ced = nullptr;
  const uint32_t err = vqp_validate_select(c->session, client, &t, 1, rewritten, sel, &ced);
  std::free(ced);
  // Both results are released and the string pointer cleared, so a caller that gets false has
  // nothing to free.
  if (err) {
    KVQD_LOG_ERR(kMsgInternal, static_cast<int>(err), static_cast<int>(c->class_id), "redo select");
    vqp_free_node_sel(sel);
    std::free(*rewritten);
    *rewritten = nullptr;
    return false;
  }
  // An expansion with no text becomes an empty string of one zero byte, so callers can compare and
  // measure it without a null test.
  if (!*rewritten) *rewritten = static_cast<char *>(kvqd_malloc_clear(1));
  // Nodes that came since can lengthen the string past what a select-and-monitor request
  // carries: the registration keeps the string it has.
  if (std::strlen(*rewritten) > kSamiSelectMax) {
    KVQD_LOG_ERR(kMsgInternal, 0, static_cast<int>(c->class_id), "redo select: too long");
    vqp_free_node_sel(sel);
    std::free(*rewritten);
    *rewritten = nullptr;
    return false;
  }
  return true;
}

// The rewritten select string (second slot) takes `rewritten` over.
void replace_rewritten(cmd_trkng_blk_t *c, char *rewritten) {
  xcb_slot_t &s = c->cmd_buf->slots[1];
  // A capacity of 0 marks a buffer that is not the slot's to free.
  if (s.capacity) std::free(s.buf);
  s.buf = rewritten;
  // Both include the terminator: "abc" gives 4.
  s.capacity = s.length = static_cast<uint32_t>(std::strlen(rewritten)) + 1;
}

// The block's node target as a list (a single node as a list of one); null when it has none.
node_list_t *target_list(const cmd_trkng_blk_t *c) {
  // What is returned is a copy that the caller must free; the block's own target stays as it is.
  if (!(c->flags & RT_NODES)) return nullptr;
  if (c->flags & CTB_F_SINGLE_NODE) {
    node_list_t *l = alloc_node_list(1);
    l->count = 1;
    const auto n = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data));
    l->ranges[0] = {n, n};
    return l;
  }
  if (!c->select_data) return nullptr;
  const auto *from = static_cast<const node_list_t *>(c->select_data);
  node_list_t *l = alloc_node_list(from->count);
  std::memcpy(l, from, node_list_size(from->count));
  return l;
}

// Takes over `l`, which the caller must not use afterwards. A list that is one node, such as
// {5,5}, is stored as the number 5 and freed; {5,6} stays a list, and null leaves no target.
void set_target_list(cmd_trkng_blk_t *c, node_list_t *l) {
  // The old flag says whether select_data is a list or a number, so it is tested before being
  // cleared.
  if (!(c->flags & CTB_F_SINGLE_NODE)) std::free(c->select_data);
  c->flags &= ~CTB_F_SINGLE_NODE;
  if (l && l->count == 1 && l->ranges[0].first == l->ranges[0].last) {
    c->flags |= CTB_F_SINGLE_NODE;
    c->select_data = reinterpret_cast<void *>(uintptr_t{l->ranges[0].first});
    std::free(l);
    return;
  }
  c->select_data = l;
}

template <typename F>
void each_node(const node_list_t *l, F f) {
  // A null list yields nothing. {3,5} gives 3, 4 and 5, while a range stops at 0 or at NO_NODE,
  // neither of which is a real node. The wider counter cannot wrap at 65535.
  for (uint32_t i = 0; l && i < l->count; ++i)
    for (uint32_t n = l->ranges[i].first; n <= l->ranges[i].last && n != 0 && n != NO_NODE; ++n)
      f(static_cast<uint16_t>(n));
}

// A subdivided registration's target follows the new node list: the resources of removed
// nodes leave, and (change not positive) the removed nodes get a stop and the added a start.
void follow_node_list(int dom, cmd_trkng_blk_t *c, node_list_t *now, const char *rewritten, int change) {
  // Worked out before the block changes, with a single node turned into a list of one so that the
  // two can be compared.
  node_list_t *old = target_list(c);
  node_list_t *gone = nullptr, *added = nullptr;
  get_diff_node_lists(old, now, &gone, &added);
  std::free(old);
  const int keep = sami_keeps_registration(c);
  each_node(gone, [&](uint16_t n) {
    // With a positive change the removals also raise an event for each resource (reason 9);
    // otherwise they only go into the unregister.
    reg_delete_from_erl(c, change > 0 ? 9 : 5, 2, NO_NODE, id_of_node(dom, n));
    if (change <= 0) cmdu_make_sami_cmd(c, 0, n, 0, 0, nullptr);
  });
  if (change <= 0 && added && added->count) {
    each_node(added, [&](uint16_t n) { cmdu_make_sami_cmd(c, keep, n, 0, 1, rewritten); });
    c->flags |= CTB_F_SAMI;
  }
  std::free(gone);
  std::free(added);
  // Settled before set_target_list takes the list over, because that call may free it.
  const bool empty = !now || !now->count;
  set_target_list(c, now);
  // Without target nodes no match set is monitored for the registration any more.
  if (empty) c->flags &= ~CTB_F_SAMI;
}

}  // namespace

// Expands the select strings of the domain's client registrations again after its nodes changed.
// The sign of change decides how much follows: a positive one updates string and target without
// starting or stopping monitoring, the others do that as well. Returns how many were redone.
uint32_t cmdu_redo_reg_select(int domain, int change) {
  const int dom = domain == 0 ? 0 : 1;
  uint32_t redone = 0;
  each_client_registration(dom, [&](cmd_trkng_blk_t *c) {
    // Management-domain globalized registrations follow their peer-domain blocks.
    if (md_globalized(c) && c->ptb) {
      if (change < 0) redone += static_cast<uint32_t>(redo_reg_ptb(domain, c, 1));
      return;
    }
    char *rewritten = nullptr;
    vqp_node_sel_t sel{};
    // An explicit node target takes precedence over the peer-domain routing.
    const uint32_t routing = c->flags & RT_NODES ? RT_NODES : c->flags & RT_PEER_DOMAINS;
    if (!expand_again(c, routing, &rewritten, &sel)) return;
    if (sel.ptb) {
      free_ptb(sel.ptb);
      sel.ptb = nullptr;
    }
    // Compared while the block still holds the old string; replace_rewritten below puts the new
    // one in its place.
    const bool same = std::strcmp(rewritten, sami_reg_select(c)) == 0;
    // Same nodes and same string mean that nothing has to be sent, and the new copies are dropped.
    if (sel.nodes && change <= 0 && same) {
      vqp_free_node_sel(&sel);
      std::free(rewritten);
      return;
    }
    // A node selection is of use only to a registration that was routed by nodes. The next test
    // relies on sel.nodes being null after this.
    if (sel.nodes && !(c->flags & RT_NODES)) vqp_free_node_sel(&sel);
    const bool node_target = (c->flags & RT_NODES) && ((c->flags & CTB_F_SINGLE_NODE) || c->select_data);
    if (!sel.nodes) {
      if (node_target) {
        KVQD_LOG_ERR(kMsgInternal, 0, static_cast<int>(c->class_id), "redo select");
        std::free(rewritten);
        // The expansion and the block disagree on whether there is a node target; the registration
        // keeps its old string and is not counted.
        return;
      }
      replace_rewritten(c, rewritten);
      ++redone;
      if (change > 0) return;
      rsrc_class_rt_t *rt = vqp_class(c->class_id) ? class_rt(c->class_id) : nullptr;
      // Without any node in the class's management-domain list there is nobody to send a start to,
      // so the monitoring flag goes.
      if (dom == 1 && (!rt || !rt->nlm[1] || !rt->nlm[1]->count)) {
        c->flags &= ~CTB_F_SAMI;
        return;
      }
      // After a peer-domain redirect the request's node is the registration's single target.
      const int to = pd_globalized(c) && (c->flags & CTB_F_SINGLE_NODE)
                         ? static_cast<int>(reinterpret_cast<uintptr_t>(c->select_data))
                         : 0;
      cmdu_make_sami_cmd(c, sami_keeps_registration(c), to, 0, 1, sami_reg_select(c));
      c->flags |= CTB_F_SAMI;
      return;
    }
    if (!node_target) {
      KVQD_LOG_ERR(kMsgInternal, 0, static_cast<int>(c->class_id), "redo select");
      vqp_free_node_sel(&sel);
      std::free(rewritten);
      return;
    }
    replace_rewritten(c, rewritten);
    ++redone;
    node_list_t *now = sel.nodes;
    // The list belongs to follow_node_list from here, which hands it on to the block; clearing the
    // field keeps it from being freed with the selection.
    sel.nodes = nullptr;
    // Passes the string as the block now holds it, since replace_rewritten has taken ownership of
    // it.
    follow_node_list(dom, c, now, sami_reg_select(c), change);
  });
  return redone;
}

namespace {

// The select-and-monitor start or stop of a management-domain registration for a part of its
// peer-domain block only.
void sami_for_part(cmd_trkng_blk_t *c, peer_domain_trkng_blk_t *part, const char *select) {
  // A null select string means stop, any other one start.
  if (!select) {
    // A domain that is gone from the tables: its node is stopped as the node it is now.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < part->count; ++i) {
      const ptb_entry_t &e = part->entries[i];
      if (mnpd_by_id(e.pd_id)) {
        // Closes up the array in place: of entries A, B and C where B's domain is gone, A and C
        // remain and the count becomes 2. B's node gets its own stop instead.
        part->entries[kept++] = e;
      } else if (e.serving && e.serving != NO_NODE) {
        const uint16_t pd = get_mnpd_id_from_node(e.serving);
        cmdu_make_sami_cmd(c, 0, e.serving, pd == NO_NODE ? 0 : pd, 0, nullptr);
      }
    }
    part->count = kept;
    // Every entry was stopped one by one and no nodes are listed, so there is nothing left for the
    // common request.
    if (!kept && !part->nodes) return;
  }
  void *own = c->ptb;
  // The command reads its destinations from the block's ptb, so the part stands in for it during
  // the call. The block's own must be put back, as redo_reg_ptb frees the part.
  c->ptb = part;
  cmdu_make_sami_cmd(c, select ? sami_keeps_registration(c) : 0, 0, 0, select ? 1 : 0, select);
  c->ptb = own;
}

}  // namespace

// Replaces a registration's peer-domain block by a newly expanded one and deals with the
// difference. Mode 1 stops what went and starts what came, -1 only starts new managed domains, and
// 0 does neither. Returns 1 when redone, else 0, so callers can add it up.
int redo_reg_ptb(int domain, cmd_trkng_blk_t *c, int mode) {
  char *rewritten = nullptr;
  vqp_node_sel_t sel{};
  if (!expand_again(c, RT_PEER_DOMAINS, &rewritten, &sel)) return 0;
  // Has to precede replace_rewritten, after which the block holds the new string.
  const bool changed = std::strcmp(rewritten, sami_reg_select(c)) != 0;
  replace_rewritten(c, rewritten);
  // An expansion without a peer-domain block gives an empty one, so the difference then takes out
  // everything the old block had.
  peer_domain_trkng_blk_t *now = sel.ptb ? sel.ptb : alloc_ptb(c->class_id, nullptr);
  // The block is kept beyond the selection, so it is detached before the selection is freed.
  sel.ptb = nullptr;
  vqp_free_node_sel(&sel);
  auto *old = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
  peer_domain_trkng_blk_t *gone = nullptr, *added = nullptr;
  get_diff_ptbs(old, now, &gone, &added, mode != 0, changed);
  free_ptb(old);
  now->owner = c;
  c->ptb = now;
  const int dom = domain == 0 ? 0 : 1;
  // Reason 9 tells the client about each resource that leaves; mode 1 removes them without events.
  const int reason = mode < 1 ? 9 : 5;
  if (gone) {
    // A managed domain is named by its id with no node id, a single node by its node id with no
    // domain.
    for (uint32_t i = 0; i < gone->count; ++i) reg_delete_from_erl(c, reason, 2, gone->entries[i].pd_id, 0);
    each_node(gone->nodes, [&](uint16_t n) { reg_delete_from_erl(c, reason, 2, NO_NODE, id_of_node(dom, n)); });
    if (mode == 1) sami_for_part(c, gone, nullptr);
  }
  if (added && (mode == 1 || mode == -1)) {
    if (mode == -1) {
      // Mode -1 is about managed domains only, so nodes listed singly get no start.
      std::free(added->nodes);
      added->nodes = nullptr;
    }
    sami_for_part(c, added, sami_reg_select(c));
    c->flags |= CTB_F_SAMI;
    // The nodes the start went to serve the new block's entries.
    for (uint32_t i = 0; i < added->count; ++i) {
      ptb_entry_t *e = get_ptb_info_from_mnpd_id(now, added->entries[i].pd_id);
      KVQD_ASSERT(e != nullptr, c->index, added->entries[i].pd_id);
      // The start worked on the entries of `added`, which is freed below, so the serving nodes are
      // copied to the matching entries of the new block.
      if (e) e->serving = added->entries[i].serving;
    }
  }
  free_ptb(gone);
  free_ptb(added);
  // With neither domains nor nodes left, nothing is monitored for the registration.
  if (!now->count && !now->nodes) c->flags &= ~CTB_F_SAMI;
  return 1;
}

uint32_t cmdu_redo_reg_ptb(int domain, int flag) {
  uint32_t redone = 0;
  each_client_registration(domain == 0 ? 0 : 1, [&](cmd_trkng_blk_t *c) {
    if (!md_globalized(c) || !c->ptb) return;
    // A zero flag only brings the blocks up to date; any other value also starts monitoring in the
    // managed domains that were added.
    redone += static_cast<uint32_t>(redo_reg_ptb(domain, c, flag == 0 ? 0 : -1));
  });
  return redone;
}
