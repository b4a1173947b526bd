// kvqd_cmdu_rh: the shared record per resource handle, the per-class run-time state that holds
// the records' tree, and the placing of a command's handles in its local and remote lists.
#define KVQD_SRC "kvqd_cmdu_rh"
#include "kvqd_cmdu_rh.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"

namespace {

// Commands of this genus take two paths of cmdu_assign_rsrc_hndls: they keep a preferred node
// already remembered in a record, and they count one outstanding answer per handle and target.
constexpr uint8_t kGenusQueryDattrs = 2;

rsrc_handle_cb_t *new_rhcb() {
  kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, sizeof(rsrc_handle_cb_t));
  auto *r = static_cast<rsrc_handle_cb_t *>(alloc_element(POOL_RSRC_HANDLE_CB));
  std::memset(r, 0, sizeof *r);
  return r;
}

// The ACL buffer belongs to the record and goes with it. Callers come here only for a record whose
// reference count reached zero or for a spare that never entered a tree.
void free_rhcb(rsrc_handle_cb_t *r) {
  std::free(r->acl);
  r->acl = nullptr;
  free_element(POOL_RSRC_HANDLE_CB, r);
}

uint32_t rh_class_id(const vn_resource_handle_t *rh) {
  return vn_rh_half(rh, 0) & VN_RH_CLASS_ID_MASK;
}

// The class's own record lives inside its run-time state and is never returned to the pool.
bool is_class_record(const rsrc_handle_cb_t *r) {
  // The test compares addresses, not handles. Once class_rt_free has cleared cc->rt it answers no,
  // so a record that outlives its class is still returned to the pool by its last rhcb_drop.
  rsrc_class_ctrl *cc = vqp_class(rh_class_id(&r->rh));
  return cc && cc->rt && r == &cc->rt->class_rh;
}

// Room for `by` more entries; the caller's entry pointers into the list become stale.
void grow_rhcl(rsrc_handle_list_t *l, uint32_t by) {
  l->entries = static_cast<rhcl_entry_t *>(kvqd_realloc_clear(
      l->entries, sizeof(rhcl_entry_t) * (l->capacity + by), sizeof(rhcl_entry_t) * l->capacity));
  l->capacity += by;
}

}  // namespace

// Run-time state is made on first use, so null means the class id itself is unknown. Readers that
// must not create state, such as rh_find, look at cc->rt instead.
rsrc_class_rt_t *class_rt(uint32_t class_id) {
  rsrc_class_ctrl *cc = vqp_class(class_id);
  if (!cc) return nullptr;
  if (!cc->rt) {
    auto *rt = static_cast<rsrc_class_rt_t *>(kvqd_malloc_clear(sizeof(rsrc_class_rt_t)));
    rst_init(&rt->rh_tree, RST_KEY_RH);
    rt->class_rh.rh = cc->class_rh;
    rt->class_rh.refs = 1;  // held by the class for as long as it is loaded
    cc->rt = rt;
    cc->rh_tree = &rt->rh_tree;
    // The release hooks are set together with the first state, so the layers below can release
    // records and state even where vqp_install_hooks has not run.
    rhcb_release = rhcb_drop;
    cdef_free_class_rt = class_rt_free;
  }
  return cc->rt;
}

void class_rt_move(rsrc_class_ctrl *to, rsrc_class_ctrl *from) {
  if (!to || !from || to == from || !from->rt) return;
  // The target must have no state yet, because the assignment below would lose its tree and
  // records.
  KVQD_ASSERT(!to->rt, to, to->rt);
  to->rt = from->rt;
  from->rt = nullptr;
  // The state keeps its address in a move, so list entries that name its records stay valid. Only
  // the class handle and the tree pointer must follow the new control block.
  to->rt->class_rh.rh = to->class_rh;
  to->rh_tree = &to->rt->rh_tree;
}

void class_rt_free(rsrc_class_ctrl *cc) {
  if (!cc || !cc->rt) return;
  rsrc_class_rt_t *rt = cc->rt;
  void **recs = nullptr;
  uint32_t n = 0;
  // The records are copied out before the tree is emptied, and dropped only afterwards, so the
  // tree never names a record that rhcb_drop has already freed.
  rst_array(&rt->rh_tree, &recs, &n);
  rst_clean(&rt->rh_tree);
  // Records still named by handle lists live on until those lists let go of them.
  for (uint32_t k = 0; k < n; ++k) rhcb_drop(recs[k]);
  std::free(recs);
  for (node_list_map_t *&m : rt->nlm) {
    std::free(m);
    m = nullptr;
  }
  std::free(rt->class_rh.acl);
  std::free(rt);
  // Cleared only after the drops above, since rhcb_drop looks up cc->rt to recognise the class's
  // own record.
  cc->rt = nullptr;
  cc->rh_tree = nullptr;
}

void free_class_rts(void) {
  for (uint32_t i = 0; rsrc_class_ctrl_ptrs && i < num_rsrc_class_ctrl_ptrs; ++i)
    class_rt_free(rsrc_class_ctrl_ptrs[i]);
}

// Looks only, without making state or taking a reference. A caller that keeps the record must
// raise refs itself, as cmdu_assign_rsrc_hndls does.
rsrc_handle_cb_t *rh_find(const vn_resource_handle_t *rh) {
  rsrc_class_ctrl *cc = vqp_class(rh_class_id(rh));
  if (!cc || !cc->rt) return nullptr;
  // The pointer carries the key in and the found record out; the handle behind it is not written,
  // which is why the const may be cast away.
  void *obj = const_cast<vn_resource_handle_t *>(rh);
  return rst_find(&cc->rt->rh_tree, &obj) ? static_cast<rsrc_handle_cb_t *>(obj) : nullptr;
}

// Gives back one reference, held by the tree, a handle list entry or the class. The count must be
// above zero on entry, and the last holder frees the record.
void rhcb_drop(void *p) {
  auto *r = static_cast<rsrc_handle_cb_t *>(p);
  KVQD_ASSERT(r && r->refs > 0, r, r ? r->refs : 0);
  if (--r->refs == 0 && !is_class_record(r)) free_rhcb(r);
}

// One tree operation serves as both search and insert. The spare becomes the new record if the
// handle is unknown; otherwise it stays with the caller for the next handle, and the caller frees
// it at the end. The returned record carries no reference for the caller.
rsrc_handle_cb_t *rh_find_or_insert(rsrc_class_rt_t *rt, const vn_resource_handle_t *rh,
                                    rsrc_handle_cb_t **spare) {
  if (!*spare) *spare = new_rhcb();
  rsrc_handle_cb_t *s = *spare;
  // Filled in anew on each call, because a spare left over from a known handle still holds that
  // handle.
  s->rh = *rh;
  s->flags = rt->class_rh.flags & RHCB_F_RM_DOWN;
  s->refs = 1;  // the tree's
  void *obj = s;
  if (rst_insert(&rt->rh_tree, &obj)) {
    *spare = nullptr;
    return s;
  }
  return static_cast<rsrc_handle_cb_t *>(obj);
}

rsrc_handle_cb_t *rhcb_new(void) { return new_rhcb(); }
void rhcb_free_spare(rsrc_handle_cb_t *r) {
  if (r) free_rhcb(r);
}

// Sorts the handles into hlist[0] for this node and hlist[1] for others, taking one record
// reference per entry. The result is the number placed, which is below count when a
// management-domain handle has no preferred node.
uint32_t cmdu_assign_rsrc_hndls(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rhs,
                                uint32_t count) {
  const uint8_t genus = ctb->genus;
  const bool sticky = genus == CTB_GENUS_EVENT_REG || genus == kGenusQueryDattrs ||
                      genus == CTB_GENUS_QEVENT;
  const bool globalized = ctb->flags & RT_PEER_DOMAINS;
  // Without a scope flag the mode stays -1, dom is null and self is 0. SCOPE_PD wins when both
  // flags are set.
  int mode = -1;
  if (ctb->flags & SCOPE_PD)
    mode = 0;
  else if (ctb->flags & SCOPE_DM)
    mode = 1;
  const cluster_domain_info_t *dom = mode >= 0 ? domain_entry(mode) : nullptr;
  const uint16_t self = mode == 0 ? node_number_SR : mode == 1 ? node_number_DD : 0;
  const bool per_command = ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP;

  rsrc_handle_cb_t *spare = nullptr;
  // Each list is made or enlarged at most once per call, by the full count, so it has room however
  // the handles split. A list with 5 of 5 entries used and 4 new handles gets a capacity of 9.
  bool grown[2] = {false, false};
  uint32_t assigned = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const vn_resource_handle_t *rh = &rhs[i];
    uint16_t node = NO_NODE, hops = 0;
    if (!globalized) {
      if (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID)
        node = get_node_num_from_ID(dom, (static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1]);
    } else if (mode == 1) {
      node = get_preferred_node_in_pd(rh, 0, NO_NODE, &hops, nullptr);
      if (node == NO_NODE) continue;  // the caller answers for a domain without a preferred node
    }

    rsrc_class_rt_t *rt = class_rt(rh_class_id(rh));
    // Callers must have checked the class id beforehand; an unknown class stops here instead of
    // being skipped.
    KVQD_ASSERT(rt != nullptr, rh_class_id(rh), i);
    rsrc_handle_cb_t *rec = rh_find_or_insert(rt, rh, &spare);

    if (globalized && mode == 1) {
      if (node != self) {
        rec->flags |= RHCB_F_PN_VALID;
        // A preferred node remembered from earlier (nonzero) replaces the one just found, so that
        // later commands on the handle keep going to the same node.
        if (sticky && rec->u.preferred != 0) node = rec->u.preferred;
      }
    } else if (globalized && mode == 0) {
      hops = hop_count_SR;
    }

    // A handle without a node number is served locally, just like one that names this node.
    const int which = node == NO_NODE || node == self ? 0 : 1;
    auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[which]);
    if (!l) {
      l = alloc_rhcl(count);
      l->owner = ctb;
      ctb->hlist[which] = l;
      grown[which] = true;
    } else if (!grown[which]) {
      grow_rhcl(l, count);
      grown[which] = true;
    }
    KVQD_ASSERT(l->used < l->capacity, l->used, l->capacity);

    uint16_t first = 0;
    if (per_command) {
      auto *other = static_cast<rsrc_handle_list_t *>(ctb->hlist[1 - which]);
      // In this mode each handle has a target of its own, numbered across both lists: with 2 local
      // and 1 remote entries the next handle takes target 3. The assertion therefore requires that
      // nothing else on the command is outstanding.
      const uint32_t pos = l->used + (other ? other->used : 0);
      KVQD_ASSERT(pos == ctb->outstanding && pos < ctb->target_count, pos, ctb->outstanding);
      KVQD_ASSERT(ctb->targets[pos].outstanding == 0, pos, ctb->targets[pos].outstanding);
      first = static_cast<uint16_t>(pos);
      ctb->targets[pos].outstanding = 1;
      ++ctb->outstanding;
    }
    l->entries[l->used++] = {rec, first, 0, node, hops};
    ++rec->refs;
    ++assigned;
  }
  // A spare remains when the last handles were already known to the tree.
  if (spare) free_rhcb(spare);

  if (!per_command && assigned &&
      (genus == CTB_GENUS_DIRECT || genus == kGenusQueryDattrs || genus == CTB_GENUS_QEVENT ||
       genus == CTB_GENUS_ENUM_PERM)) {
    // Each target owes an answer for each handle: 3 handles and 4 targets add 12 to the command
    // and 3 to each target.
    ctb->outstanding += assigned * ctb->target_count;
    for (uint32_t t = 0; t < ctb->target_count; ++t) ctb->targets[t].outstanding += assigned;
  }
  return assigned;
}
