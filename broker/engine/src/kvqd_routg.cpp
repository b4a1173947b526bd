// kvqd_routg: routing of the tracking blocks on routing_queue to this node, other nodes or
// both. It only classifies, counts and queues.
#define KVQD_SRC "kvqd_routg"
#include "kvqd_routg.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"

namespace {

constexpr uint8_t kGenusRegister = 1, kGenusQueryDattrs = 2, kGenusQdef = 3, kGenusUnreg = 8;
constexpr uint16_t kAllClasses = 0x1FFF;
constexpr uint32_t kQdefNoDescCode = 24;


// Each queue element holds one reference on its block, given back by whoever takes the element
// off. A block routed both here and elsewhere gets two elements and two references.
gen_q_elem_t *new_elem(cmd_trkng_blk_t *c) {
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->spare = 0;
  e->item = c;
  ++c->refs;
  return e;
}

// Overwrites e->next, so a caller walking a chain must read the successor before pushing.
void queue_push(kvqd_queue_t &q, gen_q_elem_t *e) {
  e->next = nullptr;
  if (q.tail) static_cast<gen_q_elem_t *>(q.tail)->next = e;
  else q.head = e;
  q.tail = e;
}

// Entries from next up to used are still to be done: used 5 and next 5 means none. A missing list
// has no work.
bool has_work(const void *p) {
  auto *l = static_cast<const rsrc_handle_list_t *>(p);
  return l && l->used > l->next;
}

// Ranges include both ends, so 3 to 5 contains 5. A null list contains no node.
bool node_in(const node_list_t *l, uint32_t node) {
  for (uint32_t i = 0; l && i < l->count; ++i)
    if (node >= l->ranges[i].first && node <= l->ranges[i].last) return true;
  return false;
}

uint32_t scope_of(const cmd_trkng_blk_t *c) { return c->flags & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM); }

// Steps shared by both routing types: the handle lists decide, an unregister goes remote.
bool by_lists(const cmd_trkng_blk_t *c, uint32_t *r) {
  // Once a list exists it alone decides. If both are used up the result is 0 but still true, so
  // the caller does not go on to route by scope.
  if (c->hlist[0] || c->hlist[1]) {
    *r = (has_work(c->hlist[0]) ? RTG_LOCAL : 0) | (has_work(c->hlist[1]) ? RTG_REMOTE : 0);
    return true;
  }
  if (c->genus == kGenusUnreg) {
    *r = RTG_REMOTE;
    return true;
  }
  return false;
}

// One answer per command for a class-level command that is processed here.
void count_targets(cmd_trkng_blk_t *c, uint32_t r) {
  // Sets one expected answer per target: three targets give a block count of 3 and a count of 1 in
  // each. The class-level path of rmd_direct takes the same counts down. Blocks routed by their
  // handle lists return before this and keep their counts.
  if (!(r & RTG_LOCAL) || c->genus == kGenusRegister) return;
  c->outstanding = c->target_count;
  for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 1;
}

// The genus-3 list is the block's own: freed with it, before the command layer's parts.
void (*g_prev_release)(cmd_trkng_blk_t *) = nullptr;
bool g_release_installed = false;
void release_parts(cmd_trkng_blk_t *c) {
  // For other genera hlist[0] is not a qdef_list_t and is left to the previous release.
  if (c->genus == kGenusQdef && c->hlist[0]) {
    auto *q = static_cast<qdef_list_t *>(c->hlist[0]);
    KVQD_ASSERT(q->eye_catcher == QDL_EYE, c->index, q->eye_catcher);
    q->eye_catcher = 0;
    std::free(q);
    // Cleared so that the previous release, called next, does not find the freed list.
    c->hlist[0] = nullptr;
  }
  if (g_prev_release) g_prev_release(c);
}
// Puts release_parts in front of the current release function, once.
void install_release() {
  if (ctb_release_parts == release_parts) return;
  // Wrapped over by another release that still calls this one: wrapping again would loop.
  if (g_release_installed && ctb_release_parts && ctb_release_parts != g_prev_release) return;
  // Saved before it is replaced; the other way round release_parts would call itself without end.
  g_prev_release = ctb_release_parts;
  ctb_release_parts = release_parts;
  g_release_installed = true;
}

// The pass's records of blocks taken off the queue (67) and of where each went (68 to 70),
// gathered over the pass.
struct RouteTrace {
  trc_gather<uint64_t, 7> taken{TRC_ROUTG, 67};
  trc_gather<uint32_t, 1> here_undecided{TRC_ROUTG, 68}, here{TRC_ROUTG, 69}, elsewhere{TRC_ROUTG, 70};
  void block(const cmd_trkng_blk_t *c) {
    // Tested first so that an inactive trace costs no conversions per block.
    if (!taken.on()) return;
    taken.add(uint64_t(c->index), uint64_t(reinterpret_cast<uintptr_t>(c)), uint64_t(c->flags), uint64_t(c->genus),
              uint64_t(c->class_id), uint64_t(reinterpret_cast<uintptr_t>(c->hlist[0])),
              uint64_t(reinterpret_cast<uintptr_t>(c->hlist[1])));
  }
  void flush() {
    taken.flush();
    here_undecided.flush();
    here.flush();
    elsewhere.flush();
  }
};

}  // namespace

// Builds the list of classes a genus-3 block is to answer for, one expected answer per class, and
// always routes it here.
uint32_t route_qdef(cmd_trkng_blk_t *c) {
  const uint32_t scope = scope_of(c);
  const uint16_t self = scope == SCOPE_PD ? node_number_SR : scope == SCOPE_DM ? node_number_DD : 0;
  KVQD_ASSERT(!c->hlist[1], c->index, c->hlist[1]);
  KVQD_ASSERT(!c->hlist[0], c->index, c->hlist[0]);  // built once: a second pass has nothing to add
  uint32_t first = c->class_id, last = c->class_id;
  // The all-classes id becomes the range 0 to CDB_max_class_id; another id is a range of one.
  if (c->class_id == kAllClasses) {
    first = 0;
    last = CDB_max_class_id;
  }
  bool desc = true;
  const uint8_t *m = c->cmd_buf && c->cmd_buf->slots_used ? static_cast<const uint8_t *>(c->cmd_buf->slots[0].buf) : nullptr;
  if (c->target_count && c->targets[0].cmd_code == kQdefNoDescCode) desc = false;
  // Byte 12 exists only in a buffer of at least 13 bytes, hence the length test. Either this bit
  // or the target's command code turns desc off.
  if (m && c->cmd_buf->slots[0].length > 12 && (m[12] & 0x1)) desc = false;
  // The most entries the range can need: 0 to 9 gives 10. An inverted range or an end at 0xFFFF
  // gives 0, which skips the loop and ends in the failure below.
  const uint32_t cap = last >= first && last != 0xFFFF ? last - first + 1 : 0;
  auto *q = static_cast<qdef_list_t *>(kvqd_malloc_clear(sizeof(qdef_list_t) + sizeof(qdef_entry_t) * (cap ? cap : 1)));
  q->eye_catcher = QDL_EYE;
  for (uint32_t id = first; cap && id <= last; ++id) {
    rsrc_class_ctrl *cc = vqp_class(id);
    // Ids without a class are skipped, so count may end below cap.
    if (!cc) continue;
    qdef_entry_t &e = q->entries[q->count++];
    e.class_id = static_cast<uint16_t>(id);
    // A class without an owner gets node 0 and desc 2, but only while desc is on; otherwise the
    // entry names this node.
    if (desc && !cc->owner) {
      e.node = 0;
      e.desc = 2;
    } else {
      e.node = self;
      e.desc = desc ? 1 : 0;
    }
  }
  // An empty list would leave the block with no answer to wait for, so it is refused.
  if (q->count == 0) {
    std::free(q);
    KVQD_ASSERT_FAIL(c->index, c->class_id, "no class to query");
  }
  // Installed before the list is attached, so that a block carrying the list can also release it.
  install_release();
  c->hlist[0] = q;
  c->outstanding = q->count;
  // The block's answers are all charged to its first target.
  if (c->target_count) c->targets[0].outstanding = q->count;
  return RTG_LOCAL;
}

// Routes a node-subdivided block by the first thing that decides: handle lists or unregister,
// local scope, a single node, a node list, and last the class's node map.
uint32_t route_subdivided(cmd_trkng_blk_t *c) {
  uint32_t r = 0;
  if (by_lists(c, &r)) return r;
  const uint32_t scope = scope_of(c);
  if (scope == SCOPE_LOCAL) {
    r = RTG_LOCAL;
  } else {
    const bool pd = scope == SCOPE_PD;
    const uint16_t self = pd ? node_number_SR : node_number_DD;
    rsrc_class_rt_t *rt = class_rt(c->class_id);
    const node_list_map_t *map = rt ? rt->nlm[pd ? 0 : 1] : nullptr;
    KVQD_ASSERT(map != nullptr, c->index, c->class_id);
    // With this flag select_data holds a node number, not a pointer, so it must be tested before
    // the branch that reads a node list through it.
    if (c->flags & CTB_F_SINGLE_NODE) {
      r = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data)) != self ? RTG_REMOTE : RTG_LOCAL;
    } else if (c->select_data) {
      // A node list always sends the block out, and also keeps it here if the list contains this
      // node.
      r = RTG_REMOTE;
      if (node_in(static_cast<const node_list_t *>(c->select_data), self)) r |= RTG_LOCAL;
    } else {
      // Without a selection the map decides. With two entries including this node the result is
      // both; once CTB_F_LOCAL_DONE is set, the same map gives remote only.
      if (map->count > 1) r |= RTG_REMOTE;
      if (check_node_in_nlm(map, self)) {
        if (!(c->flags & CTB_F_LOCAL_DONE)) r |= RTG_LOCAL;
      } else {
        r |= RTG_REMOTE;
      }
    }
  }
  count_targets(c, r);
  return r;
}

// Routes a block over domains. In the peer domain scope it goes either here or elsewhere; in the
// management domain scope it always goes out and may run here as well.
uint32_t route_globalized(cmd_trkng_blk_t *c) {
  uint32_t r = 0;
  if (by_lists(c, &r)) return r;
  const uint32_t scope = scope_of(c);
  if (scope == SCOPE_PD) {
    uint16_t elsewhere = NO_NODE;
    if (c->flags & CTB_F_SINGLE_NODE) {
      r = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data)) == node_number_SR ? RTG_LOCAL : RTG_REMOTE;
    } else if ((c->genus == kGenusRegister || c->genus == kGenusQueryDattrs) &&
               (elsewhere = inst_class_served_elsewhere(vqp_class(c->class_id))) != NO_NODE) {
      // The node number and the flag are set together, so a later pass over the block takes the
      // single-node branch above and goes to the same node.
      c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(elsewhere));
      c->flags |= CTB_F_SINGLE_NODE;
      r = RTG_REMOTE;
    } else {
      r = RTG_LOCAL;
    }
  } else if (scope == SCOPE_DM) {
    auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(c->ptb);
    KVQD_ASSERT(ptb != nullptr, c->index, c->flags);
    r = RTG_REMOTE;
    // node_number_DD is compared only once the flag says that it is set.
    if (ptb->nodes && (kvqd_flags & KVQD_F_DD_NODENUM) && node_in(ptb->nodes, node_number_DD)) r |= RTG_LOCAL;
  } else {
    KVQD_ASSERT_FAIL(c->index, c->flags, "globalized block without a domain scope");
  }
  count_targets(c, r);
  return r;
}

// Takes over a chain already detached from the queue, sorts its blocks into a local and a remote
// list, and hands the lists on at the end.
void rtg_route_cmds(void *chain) {
  rtg_list local, remote;
  RouteTrace trace;
  for (auto *e = static_cast<gen_q_elem_t *>(chain); e;) {
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    gen_q_elem_t *next = e->next;
    // Gives back the element's reference without a free check: the block is still needed below,
    // and new elements take references of their own.
    --c->refs;
    free_element(POOL_GENERIC_Q, e);
    e = next;
    // Cleared before routing, so that rtg_queue accepts the block again from now on.
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    trace.block(c);
    // A block marked for release is not routed; free_ctb_check has to succeed on it here.
    if (c->flags & CTB_F_RELEASE) {
      KVQD_ASSERT(free_ctb_check(c), c->index, c->outstanding);
      continue;
    }
    if (c->flags & CTB_F_LOCAL_ONLY) {
      trace.here_undecided.add(c->index);
      local.push(new_elem(c));
      continue;
    }
    uint32_t r;
    if (c->genus == kGenusQdef) r = route_qdef(c);
    else if (c->flags & RT_NODES) r = route_subdivided(c);
    else if (c->flags & RT_PEER_DOMAINS) r = route_globalized(c);
    else KVQD_ASSERT_FAIL(c->index, c->flags, "block without routing type");
    // An ordered block may go here or elsewhere, but not to both.
    KVQD_ASSERT(!((c->flags2 & CTB_F2_ORDERED) && r == (RTG_LOCAL | RTG_REMOTE)), c->index, c->flags2);
    if (r & RTG_LOCAL) {
      trace.here.add(c->index);
      local.push(new_elem(c));
    }
    if (r & RTG_REMOTE) {
      trace.elsewhere.add(c->index);
      remote.push(new_elem(c));
    }
    // A result of 0 keeps the block only through its other references.
    if (!r && c->refs == 0) free_ctb_check(c);
  }
  trace.flush();
  // Both lists are handed on after the walk, so commands run from here cannot disturb it. A block
  // on both lists is still held by its local element while it is being sent.
  if (remote.head) cmd_send_cmds(remote.head);
  if (local.head) cmd_process_cmds(local.head);
}

void rtg_delayed_to_routing_queue(void) {
  auto *e = static_cast<gen_q_elem_t *>(delayed_routing_queue.head);
  // The queue is emptied before the walk, so a block delayed again later starts a new chain.
  delayed_routing_queue.head = delayed_routing_queue.tail = nullptr;
  while (e) {
    gen_q_elem_t *next = e->next;
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    c->flags2 &= ~CTB_F2_DELAYED;
    // Already waiting for routing: the second element is dropped with its reference. Otherwise the
    // element moves over and its reference with it.
    if (c->flags & CTB_F_ROUTING_QUEUED) {
      --c->refs;
      free_element(POOL_GENERIC_Q, e);
    } else {
      queue_push(routing_queue, e);
      c->flags |= CTB_F_ROUTING_QUEUED;
    }
    e = next;
  }
}

void rtg_queue(cmd_trkng_blk_t *c) {
  if (c->flags & CTB_F_ROUTING_QUEUED) return;
  queue_push(routing_queue, new_elem(c));
  c->flags |= CTB_F_ROUTING_QUEUED;
}

// The delayed mark is separate from the queued one, so a block may wait on both queues;
// rtg_delayed_to_routing_queue removes the double.
void rtg_delay(cmd_trkng_blk_t *c) {
  if (c->flags2 & CTB_F2_DELAYED) return;
  queue_push(delayed_routing_queue, new_elem(c));
  c->flags2 |= CTB_F2_DELAYED;
}
