// kvqd_utils (peer-domain views): alternate nodes after a failure, tracking-block lookups, the
// per-class preferred-node cache, differences of peer-domain tracking blocks, removing a node
// from a command's targets and the classes' node-list maps.
#define KVQD_SRC "kvqd_utils_mnpd"
#include "kvqd_utils_mnpd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_err.h"
#include "kvqd_utils.h"
#include "kvqd_vqputils_cmd.h"

// Handles the peer-domain side of command routing: which member stands in for a failed node, which
// domains a tracking block still waits for, and which node an MtypGlobal class prefers in a
// domain. The preferred-node cache is one allocation with a row per class and a column per domain
// id. Runtime data of the classes points into it, so rebuilding or freeing the cache must also
// correct those row pointers. Node removal and block differences work on the command's tracking
// block and node lists, and replace lists rather than edit them.
mnpd_preferred_node_cache_t *mnpd_pnc = nullptr;

namespace {

constexpr uint32_t kEveryClass = 8191;
constexpr uint32_t kPncStep = 16;

// The management-node peer domain a management-domain node belongs to: its membership word
// names the node (the top bit is a mark). Null for a node in none.
mn_pd_blk_t *pd_of_node(uint32_t node, bool *marked = nullptr) {
  // Node 0 is treated like a number past the end of the array: it belongs to no domain.
  if (!mn_peer_entry_array || node == 0 || node >= mn_peer_entry_count) return nullptr;
  const mn_peer_entry_t &e = mn_peer_entry_array[node];
  // The low 15 bits must repeat the node's own number. For node 5 the words 0x0005 and 0x8005 both
  // match, the second one as marked, while a word of 0 means no membership.
  if (!e.pd || (e.member & 0x7fffu) != node) return nullptr;
  if (marked) *marked = (e.member & 0x8000u) != 0;
  return e.pd;
}

bool up_in_DD(int32_t node) {
  const node_ID_info_t *e = node_entry(domain_entry(1), static_cast<uint32_t>(node));
  return e && (e->flags & NODE_F_UP);
}

bool is_global(const rsrc_class_ctrl *cc) { return cc && (cc->rc.rc_props & CP_MtypGlobal); }

// The loaded MtypGlobal classes in sorted class order: the cache's row order.
std::vector<rsrc_class_ctrl *> global_classes() {
  std::vector<rsrc_class_ctrl *> v;
  if (!sorted_rsrc_class_ctrl_ptrs) return v;
  for (uint32_t i = 0; i < CDB_number_classes; ++i)
    if (is_global(sorted_rsrc_class_ctrl_ptrs[i])) v.push_back(sorted_rsrc_class_ctrl_ptrs[i]);
  return v;
}

// The nodes array holds classes * per_class cells and the end is exclusive. A null cache or row
// gives false, so the first build can pass an old cache that does not exist yet.
bool row_in_cache(const mnpd_preferred_node_cache_t *c, const uint16_t *row) {
  return c && row && row >= c->nodes && row < c->nodes + c->classes * c->per_class;
}

void free_cache(mnpd_preferred_node_cache_t *c) {
  if (!c) return;
  c->eye_catcher = 0;
  std::free(c);
}

// A new cache of `per_class` columns: each MtypGlobal class keeps what its old row held, new
// rows and columns start at 0. Rows of classes that are no longer MtypGlobal are unhooked.
void rebuild_pnc(uint32_t per_class) {
  // The old block must live until the end: rows are copied out of it and row pointers are tested
  // against its bounds.
  mnpd_preferred_node_cache_t *old = mnpd_pnc;
  const std::vector<rsrc_class_ctrl *> globals = global_classes();
  const size_t cells = globals.size() * per_class;
  auto *c = static_cast<mnpd_preferred_node_cache_t *>(
      kvqd_malloc_clear(sizeof(mnpd_preferred_node_cache_t) + cells * sizeof(uint16_t)));
  c->eye_catcher = PNC_EYE;
  c->classes = static_cast<uint32_t>(globals.size());
  c->per_class = per_class;
  // Without this pass a class that lost the MtypGlobal property would keep a pointer into the
  // block freed below.
  for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; ++i) {
    rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[i] : nullptr;
    if (cc && cc->rt && !is_global(cc)) cc->rt->pnc_row = nullptr;
  }
  for (size_t k = 0; k < globals.size(); ++k) {
    rsrc_class_rt_t *rt = class_rt(globals[k]->rc.rc_class_id);
    if (!rt) continue;
    uint16_t *row = c->nodes + k * per_class;
    // A class new to the cache has no row in the old block and keeps the zeros of the fresh
    // allocation. If the widths differ, only the columns both have are copied.
    if (row_in_cache(old, rt->pnc_row))
      std::memcpy(row, rt->pnc_row, std::min(old->per_class, per_class) * sizeof(uint16_t));
    rt->pnc_row = row;
  }
  mnpd_pnc = c;
  free_cache(old);
}

// Room for every live domain id, in steps of the growth size.
uint32_t capacity_for_live_domains() {
  // The highest id decides, not the number of domains: highest id 16 needs 17 columns, which
  // rounds up to 32. Without domains the result is 0.
  uint32_t need = 0;
  for (const mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next)
    need = std::max<uint32_t>(need, pd->id + 1u);
  return (need + kPncStep - 1) / kPncStep * kPncStep;
}

// Tree visitor for reset_prf_node; arg points to the node number. The preferred node counts only
// while RHCB_F_PN_VALID is set, so the flag is tested before the value and both are cleared
// together.
int rpn_func(void *object, void *arg) {
  auto *h = static_cast<rsrc_handle_cb_t *>(object);
  const uint16_t node = *static_cast<const uint16_t *>(arg);
  if ((h->flags & RHCB_F_PN_VALID) && h->u.preferred == node) {
    h->u.inst = nullptr;
    h->flags = static_cast<uint16_t>(h->flags & ~RHCB_F_PN_VALID);
  }
  return 0;
}

node_list_map_t **class_slot(rsrc_class_rt_t *rt, int which) { return &rt->nlm[which ? 1 : 0]; }

// Entry indexes of a block in domain-id order (blocks made without a map are in list order).
std::vector<uint32_t> by_domain_id(const peer_domain_trkng_blk_t *p) {
  // Only indexes are sorted, so the block keeps its own entry order and callers can still change
  // the entries through them.
  std::vector<uint32_t> v;
  if (!p) return v;
  for (uint32_t i = 0; i < p->count; ++i) v.push_back(i);
  std::stable_sort(v.begin(), v.end(), [p](uint32_t a, uint32_t b) {
    return p->entries[a].pd_id < p->entries[b].pd_id;
  });
  return v;
}

// A result block without entries and without a node list is not returned.
peer_domain_trkng_blk_t *keep_if_used(peer_domain_trkng_blk_t *p) {
  if (p->count || p->nodes) return p;
  free_ptb(p);
  return nullptr;
}

}  // namespace

// ---- alternate nodes and tracking-block lookups ----------------------------------------------

uint16_t get_alt_node_in_mnpd(cmd_trkng_blk_t *ctb, uint16_t failed, ptb_entry_t **entry) {
  // Picks the first other member that is up, or the last other member if none is. With members 4,
  // 5 and 6, node 4 failed and 5 down, the answer is 6 whether 6 is up or not. A result equal to
  // the failed node means the domain has no other member.
  mn_pd_blk_t *pd = nullptr;
  if (entry && *entry) {
    pd = mnpd_by_id((*entry)->pd_id);
  } else if (mn_peer_entry_array && failed < mn_peer_entry_count &&
             mn_peer_entry_array[failed].member) {
    pd = mn_peer_entry_array[failed].pd;
  }
  KVQD_ASSERT(pd != nullptr, failed, entry && *entry ? (*entry)->pd_id : NO_NODE);
  uint16_t alt = failed;
  for (uint32_t i = 0; i < pd->member_count; ++i) {
    const int32_t n = pd->members[i].node;
    if (n < 0 || n == failed) continue;
    alt = static_cast<uint16_t>(n);
    if (up_in_DD(n)) break;
  }
  // An entry pointer that arrives null is filled in from the command's tracking block. NO_NODE
  // then means the command has no open entry for this domain.
  if (ctb && entry && !*entry) {
    auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
    *entry = ptb ? get_ptb_info_from_mnpd_id(ptb, pd->id) : nullptr;
    if (!*entry) return NO_NODE;
  }
  return alt;
}

ptb_entry_t *get_ptb_info_from_mnpd_id(peer_domain_trkng_blk_t *ptb, uint16_t pd_id) {
  // Entries marked done are passed over, so a domain that was already answered looks absent to the
  // caller.
  if (!ptb) return nullptr;
  for (uint32_t i = 0; i < ptb->count; ++i)
    if (ptb->entries[i].pd_id == pd_id && !(ptb->entries[i].flags & PTBE_F_DONE))
      return &ptb->entries[i];
  return nullptr;
}

ptb_entry_t *get_ptb_info_from_node(peer_domain_trkng_blk_t *ptb, uint16_t node) {
  // Unlike the lookup by domain id, this one also finds entries marked done. A marked node gets no
  // entry when the block has PTB_F_HAS_IW_ACCESS.
  bool marked = false;
  const mn_pd_blk_t *pd = pd_of_node(node, &marked);
  if (!ptb || !pd) return nullptr;
  if (marked && (ptb->flags & PTB_F_HAS_IW_ACCESS)) return nullptr;
  for (uint32_t i = 0; i < ptb->count; ++i)
    if (ptb->entries[i].pd_id == pd->id) return &ptb->entries[i];
  return nullptr;
}

// ---- preferred-node cache ------------------------------------------------------------------------

uint16_t *mnpd_pnc_row(uint32_t class_id) {
  // Null means the class has no row in the current cache. The pointer is valid only until the next
  // rebuild, so it should not be kept.
  const rsrc_class_ctrl *cc = vqp_class(class_id);
  if (!mnpd_pnc || !is_global(cc) || !cc->rt) return nullptr;
  return row_in_cache(mnpd_pnc, cc->rt->pnc_row) ? cc->rt->pnc_row : nullptr;
}

void cmd_update_mnpd_pnc_with_new_pd(uint16_t pd_id) {
  if (global_classes().empty()) return;
  uint32_t cap = mnpd_pnc ? mnpd_pnc->per_class : 0;
  if (pd_id == NO_NODE) {
    // Reloaded definitions: same width, but never narrower than the live domains need.
    cap = std::max(cap, capacity_for_live_domains());
    if (cap) rebuild_pnc(cap);
    return;
  }
  // An id inside the current width needs no rebuild. Otherwise the width grows by whole steps:
  // from 16 columns, id 20 leads to 32.
  if (pd_id < cap) return;
  while (cap <= pd_id) cap += kPncStep;
  rebuild_pnc(cap);
}

void free_mnpd_pnc(void) {
  // Rows are unhooked before the free because row_in_cache reads the cache header to find its
  // bounds.
  for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; ++i) {
    rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[i] : nullptr;
    if (cc && cc->rt && row_in_cache(mnpd_pnc, cc->rt->pnc_row)) cc->rt->pnc_row = nullptr;
  }
  free_cache(mnpd_pnc);
  mnpd_pnc = nullptr;
}

void update_mnpd_pnc(uint32_t class_id, uint16_t pd_id, uint16_t node) {
  uint16_t *row = mnpd_pnc_row(class_id);
  // A domain id beyond the width is ignored; the cache has to be widened by
  // cmd_update_mnpd_pnc_with_new_pd first.
  if (row && pd_id < mnpd_pnc->per_class) row[pd_id] = node;
}

void reset_mnpd_pn(const mn_pd_blk_t *pd, int32_t node) {
  // Clears one domain's column through all rows, either wholly for node -1 or just where it names
  // the given node. With 16 columns, row 2 and domain 5 meet at cell 2 * 16 + 5 = 37.
  if (!mnpd_pnc || !pd || pd->id >= mnpd_pnc->per_class) return;
  for (uint32_t k = 0; k < mnpd_pnc->classes; ++k) {
    uint16_t &v = mnpd_pnc->nodes[k * mnpd_pnc->per_class + pd->id];
    if (node == -1 || v == node) v = 0;
  }
}

// Clears the preference held in the resource handles; the cache cells are the business of
// reset_mnpd_pn.
void reset_prf_node(uint16_t node) {
  for (rsrc_class_ctrl *cc : global_classes())
    if (cc->rt) rst_visit(&cc->rt->rh_tree, rpn_func, &node);
}

// ---- differences and removal ------------------------------------------------------------------------

void get_diff_ptbs(peer_domain_trkng_blk_t *a, peer_domain_trkng_blk_t *b,
                   peer_domain_trkng_blk_t **r1, peer_domain_trkng_blk_t **r2, int want_r2,
                   int always_resend) {
  // Merges both blocks in domain-id order. With domains 1 and 3 in a, and 3 and 4 in b, r1 gets 1
  // and r2 gets 4, while the shared 3 enters r2 only if it has to be sent again.
  const uint32_t na = a ? a->count : 0, nb = b ? b->count : 0;
  peer_domain_trkng_blk_t *o1 = ptb_new(na);
  peer_domain_trkng_blk_t *o2 = ptb_new(na + nb);
  o1->flags = a ? a->flags : 0;
  o2->flags = b ? b->flags : 0;
  // This comes before the merge because a non-null o1->nodes is one of the reasons to resend a
  // shared domain.
  get_diff_node_lists(a ? a->nodes : nullptr, b ? b->nodes : nullptr, &o1->nodes,
                      want_r2 ? &o2->nodes : nullptr);
  const std::vector<uint32_t> ia = by_domain_id(a), ib = by_domain_id(b);
  size_t i = 0, j = 0;
  while (i < ia.size() || j < ib.size()) {
    ptb_entry_t *ea = i < ia.size() ? &a->entries[ia[i]] : nullptr;
    ptb_entry_t *eb = j < ib.size() ? &b->entries[ib[j]] : nullptr;
    if (ea && (!eb || ea->pd_id < eb->pd_id)) {
      // A domain that was already answered is left out of the result.
      if (!(ea->flags & PTBE_F_DONE)) o1->entries[o1->count++] = *ea;
      ++i;
    } else if (eb && (!ea || eb->pd_id < ea->pd_id)) {
      if (want_r2) o2->entries[o2->count++] = *eb;
      ++j;
    } else {
      if (want_r2 && ea->serving &&
          (always_resend || ea->node_count != eb->node_count || o1->nodes)) {
        // The copy is taken so that b's own entry keeps its preferred node, while the resent one
        // names a's serving node in both fields.
        ptb_entry_t e = *eb;
        e.preferred = ea->serving;
        e.serving = ea->serving;
        o2->entries[o2->count++] = e;
      }
      // Input b is changed as well: it takes over a's serving node, even when r2 is not wanted.
      eb->serving = ea->serving;
      ++i;
      ++j;
    }
  }
  *r1 = keep_if_used(o1);
  o2 = keep_if_used(o2);
  if (r2) *r2 = o2;
  else if (o2) free_ptb(o2);
}

int remove_node_from_node_list(cmd_trkng_blk_t *ctb, uint16_t node) {
  // Returns 1 if the node was taken out, 0 if there was nothing to take out for it, and -1 if
  // there is no list to search. With CTB_F_SINGLE_NODE, select_data is the node number itself and
  // not a pointer, so flag and value must change together.
  if (ctb->flags & CTB_F_SINGLE_NODE) {
    if (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(ctb->select_data)) != node) return 0;
    ctb->flags &= ~CTB_F_SINGLE_NODE;
    ctb->select_data = alloc_node_list(0);
    return 1;
  }
  // Commands routed to nodes keep their node list as select data.
  auto *own = (ctb->flags & RT_NODES) ? static_cast<node_list_t *>(ctb->select_data) : nullptr;
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
  const node_list_t *list = own;
  if (!own) {
    if (!ptb) return -1;
    if (const mn_pd_blk_t *pd = pd_of_node(node)) {
      ptb_entry_t *e = get_ptb_info_from_mnpd_id(ptb, pd->id);
      // The domain is answered only when this node was all of it.
      if (!e || e->node_count != 1) return 0;
      // The entry stays in the block and is only marked, so a second call for the same node finds
      // no open entry and returns 0.
      e->flags |= PTBE_F_DONE;
      return 1;
    }
    list = ptb->nodes;
  }
  if (!list) return -1;
  int removed = 0;
  node_list_t *rest = node_list_without(list, node, &removed);
  if (!removed) {
    std::free(rest);
    return 0;
  }
  if (!own) {
    std::free(ptb->nodes);
    // An empty remainder is stored as null here, whereas select data keeps an empty list.
    ptb->nodes = rest->count ? rest : nullptr;
    if (!rest->count) std::free(rest);
    return 1;
  }
  std::free(own);
  // One remaining node goes back to the inline form: 4-5 without 4 leaves 5-5, so select_data
  // becomes the number 5 and the list is freed.
  if (rest->count == 1 && rest->ranges[0].first == rest->ranges[0].last) {
    ctb->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(rest->ranges[0].first));
    ctb->flags |= CTB_F_SINGLE_NODE;
    std::free(rest);
  } else {
    ctb->select_data = rest;
  }
  return 1;
}

// ---- class node-list maps ----------------------------------------------------------------------------

void add_node_to_class_nlm(int which, uint32_t class_id, uint32_t node) {
  // The index into the class pointer array doubles as the class id, which is why the loop can pass
  // it to class_rt.
  if (class_id == kEveryClass) {
    for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; ++i)
      if (rsrc_class_ctrl_ptrs[i])
        if (rsrc_class_rt_t *rt = class_rt(i)) add_node_to_nlm(class_slot(rt, which), node);
    return;
  }
  KVQD_ASSERT(vqp_class(class_id) != nullptr, class_id, node);
  rsrc_class_rt_t *rt = class_rt(class_id);
  KVQD_ASSERT(rt != nullptr, class_id, node);
  add_node_to_nlm(class_slot(rt, which), node);
}

void remove_node_from_class_nlm(int which, uint32_t class_id, uint32_t node) {
  if (class_id == kEveryClass) {
    for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; ++i) {
      rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[i];
      // A class without runtime data has no maps, so there is nothing to remove.
      if (cc && cc->rt) remove_node_from_nlm(class_slot(cc->rt, which), node);
    }
    return;
  }
  rsrc_class_ctrl *cc = vqp_class(class_id);
  KVQD_ASSERT(cc != nullptr, class_id, node);
  if (cc->rt) remove_node_from_nlm(class_slot(cc->rt, which), node);
}

void cmd_assign_nodes_to_nlms(cluster_domain_info_t *d, uint16_t class_id) {
  if (!(kvqd_flags & KVQD_F_CDEFS_LOADED) || !d) return;
  // Mode 0 uses map slot 0 and the other modes share slot 1, the one find_first_node_in_map_DD
  // reads.
  const int which = domain_mode(d) == 0 ? 0 : 1;
  const uint32_t size = domain_node_count(d);
  for (uint32_t n = 1; n < size; ++n)
    if (node_entry(d, n)) add_node_to_class_nlm(which, class_id, n);
}

uint16_t find_first_node_in_map_DD(uint32_t class_id) {
  const rsrc_class_ctrl *cc = vqp_class(class_id);
  const node_list_map_t *m = cc && cc->rt ? cc->rt->nlm[1] : nullptr;
  // A class that no managed node has: no serving node (a client can name such a class).
  if (!m || !m->count) return NO_NODE;
  const cluster_domain_info_t *dd = domain_entry(1);
  // Remembers the highest known node as a fallback. For a map of 2, 5 and 9 the answer is 5 if
  // that is the first one up, and 9 if all are down.
  uint16_t last = NO_NODE;
  for (uint32_t n = 1; n < m->words * 32u && n <= 0xffffu; ++n) {
    if (!check_node_in_nlm(m, n)) continue;
    const node_ID_info_t *e = node_entry(dd, n);
    if (!e) continue;
    if (e->flags & NODE_F_UP) return static_cast<uint16_t>(n);
    last = static_cast<uint16_t>(n);
  }
  return last;
}
