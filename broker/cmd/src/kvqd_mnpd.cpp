// kvqd_mnpd: the management node's peer-domain blocks and membership array, peer bit maps and
// their conversions, peer-domain tracking blocks and the preferred node of a handle or class.
#define KVQD_SRC "kvqd_mnpd"
#include "kvqd_mnpd.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_ctb.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

// Keeps peer domains and the nodes that belong to them, and picks the node that serves a handle or
// class in a domain. A domain block is reachable through the id-ordered list, the name tree, the
// cluster-ID hash and the index table, and must enter and leave all four together. Membership is
// held twice, as a signed number in the block and as a marked word in the array indexed by node
// number. Blocks come from mnpd_build_domain or from node reports through dcfg_add_mn_in_pd;
// tracking blocks and bit maps are then derived from them.
mn_peer_entry_t *mn_peer_entry_array = nullptr;
// Number of array slots, not of members: slot 0 is unused, so a highest node number of 9 needs 10
// slots.
uint32_t mn_peer_entry_count = 0;
mn_pd_blk_t *mn_peer_domains = nullptr;
uint32_t mn_peer_domains_count = 0;
// Counts the unmarked members over all domains, while mn_in_peer_domains_count also includes the
// offline ones. alloc_ptb sizes its node list from this figure.
uint32_t online_mn_in_peer_domains_count = 0;
uint32_t mn_in_peer_domains_count = 0;
rsearch_tree_t mn_pd_tree = {nullptr, 0, MNPD_EYE, RST_KEY_MNPD_NAME, nullptr};
icluster_ID_hash_table_t *icluster_ID_hash_table = nullptr;

namespace {

constexpr int kCntMnpdCreated = 24, kCntMnpdFreed = 25, kCntPtbCreated = 26, kCntPtbFreed = 27;
// One value stands for no node, no domain and no index, so none of these may be given out as a
// real number.
constexpr uint16_t kNone = 65535;
// Set in a membership word for an offline member, which limits member node numbers to those below
// 0x8000. Node 7 is stored as 0x0007 when online and as 0x8007 when offline.
constexpr uint16_t kMark = 0x8000;
// Must stay equal to kMark: dcfg_add_mn_in_pd ORs one and the same mark into the membership word
// and the flags.
constexpr uint16_t kEntryOffline = 0x8000;
constexpr uint16_t kNoLocator = 65535;
// A node list with this much unused room is shrunk to fit.
constexpr uint32_t kShrinkRoom = 17;

cluster_domain_info_t *mgmt_domain() { return domain_entry(1); }

// The node number of a member entry (negative while marked).
uint32_t member_node(int32_t m) { return static_cast<uint32_t>(m < 0 ? -static_cast<int64_t>(m) : m); }

mn_peer_entry_t *peer_entry(uint32_t node) {
  return mn_peer_entry_array && node < mn_peer_entry_count ? &mn_peer_entry_array[node] : nullptr;
}

// The node is an unmarked member of a domain (its membership word equals its number).
bool plain_member(uint32_t node) {
  // A marked word has its top bit set and so cannot equal the node number; an offline member
  // therefore counts as not plain.
  const mn_peer_entry_t *e = peer_entry(node);
  return e && e->pd && node && e->member == node;
}

uint16_t hop_count_of(const mn_pd_blk_t *pd) {
  // One more than the node count, held at 65535 so that the 16-bit result cannot wrap: 3 nodes
  // give 4, and 65534 or more give 65535.
  return pd->node_count >= 65534 ? kNone : static_cast<uint16_t>(pd->node_count + 1);
}

bool node_up(uint32_t node) {
  const node_ID_info_t *e = node_entry(mgmt_domain(), node);
  return e && (e->flags & NODE_F_UP);
}

// Takes the map over: an empty one is freed, so callers must go on with the returned pointer only.
vqp_bit_map_t *null_if_empty(vqp_bit_map_t *m) {
  if (m && m->count == 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}

// A peer map sized by the index table of the domain blocks; none without that table.
vqp_bit_map_t *alloc_peer_map() {
  if (!idxctrl_mn_pd_blk || !idxctrl_mn_pd_blk->capacity) return nullptr;
  // The argument is the highest number the map must hold, not its size: a table of capacity 32
  // needs ids 0 to 31.
  return alloc_bit_map(idxctrl_mn_pd_blk->capacity - 1);
}

void clear_bit(vqp_bit_map_t *m, uint32_t n) {
  uint32_t bit = 1u << (n % 32);
  // The count drops only if the bit was set, so clearing twice does no harm. Number 37 is bit 5 of
  // word 1.
  if (m->bits[n / 32] & bit) {
    m->bits[n / 32] &= ~bit;
    m->count--;
  }
}

mn_pd_blk_t *find_by_name(const char *name) {
  const char *key = name;
  void *obj = &key;  // the key object's first field points at the name
  return rst_find(&mn_pd_tree, &obj) ? static_cast<mn_pd_blk_t *>(obj) : nullptr;
}

// Only the low 32 bits of the id take part, in the bucket choice as in the comparison. New blocks
// go to the end of a chain, so of two blocks with the same low half the one added first is found.
mn_pd_blk_t *find_by_cluster_id(uint64_t id) {
  if (!icluster_ID_hash_table) return nullptr;
  uint32_t low = static_cast<uint32_t>(id);
  for (mn_pd_blk_t *pd = icluster_ID_hash_table->buckets[icluster_ID_hash(id)]; pd;
       pd = pd->hash_next)
    if (static_cast<uint32_t>(pd->internal_cluster_id) == low) return pd;
  return nullptr;
}

// Unlinks by address rather than by id, because another block in the chain may have the same low
// half.
void hash_remove(mn_pd_blk_t *pd) {
  if (!icluster_ID_hash_table) return;
  for (mn_pd_blk_t **p = &icluster_ID_hash_table->buckets[icluster_ID_hash(pd->internal_cluster_id)];
       *p; p = &(*p)->hash_next)
    if (*p == pd) {
      *p = pd->hash_next;
      pd->hash_next = nullptr;
      return;
    }
}

// The membership array covers every number of the management domain's table (and at least
// the members given); growing keeps the memberships.
void size_peer_entries(uint32_t need) {
  uint32_t size = domain_node_count(mgmt_domain());
  if (size < need) size = need;
  // The array never shrinks here, so entries already in use keep their place.
  if (mn_peer_entry_array && size <= mn_peer_entry_count) return;
  size_t old = mn_peer_entry_array ? mn_peer_entry_count * sizeof(mn_peer_entry_t) : 0;
  mn_peer_entry_array = static_cast<mn_peer_entry_t *>(
      kvqd_realloc_clear(mn_peer_entry_array, size * sizeof(mn_peer_entry_t), old));
  mn_peer_entry_count = size;
}

// The entry is a snapshot of the domain for one class. Its preferred node is 65535 when the domain
// has no unmarked member.
void fill_entry(ptb_entry_t *e, uint32_t class_id, const mn_pd_blk_t *pd) {
  *e = ptb_entry_t{};
  e->pd_id = pd->id;
  e->preferred = get_mnpd_pn(class_id, pd);
  e->hops = hop_count_of(pd);
  e->node_count = pd->node_count;
}

// Ranges of the managed nodes that are no unmarked member of a domain, room for `room` ranges.
node_list_t *plain_node_list(uint32_t room) {
  const cluster_domain_info_t *d = mgmt_domain();
  // Managed nodes 1, 2, 3 and 5, with 4 a plain member, give the ranges 1-3 and 5-5. Offline
  // members are listed too, since only unmarked ones are left out. Null means no node qualified.
  uint32_t size = domain_node_count(d);
  node_list_t *l = alloc_node_list(room);
  l->count = 0;
  bool open = false;
  for (uint32_t n = 1; n < size; ++n) {
    if (!node_entry(d, n) || plain_member(n)) {
      open = false;
      continue;
    }
    if (open) {
      l->ranges[l->count - 1].last = static_cast<uint16_t>(n);
      continue;
    }
    // The caller's room is an upper bound on the qualifying nodes, and a range holds at least one
    // node, so the ranges must fit.
    KVQD_ASSERT(l->count < room, l->count, room);
    l->ranges[l->count++] = {static_cast<uint16_t>(n), static_cast<uint16_t>(n)};
    open = true;
  }
  if (l->count == 0) {
    std::free(l);
    return nullptr;
  }
  if (room - l->count >= kShrinkRoom)
    l = static_cast<node_list_t *>(kvqd_realloc(l, node_list_size(l->count)));
  return l;
}

}  // namespace

// ---- cluster-ID hash table --------------------------------------------------------------------

void alloc_icluster_ID_hash_table(void) {
  if (icluster_ID_hash_table) return;
  auto *t = static_cast<icluster_ID_hash_table_t *>(
      kvqd_malloc_clear(sizeof(icluster_ID_hash_table_t)));
  t->eye_catcher = ICLUSTER_HASH_EYE;
  // icluster_ID_hash uses the same shift and mask as literals, so the two places must change
  // together.
  t->shift = 3;
  t->mask = 0x7f8;
  icluster_ID_hash_table = t;
}

// Bits 3 to 10 of the low word choose one of 256 buckets. Id 0x1238 masks to 0x238 and lands in
// bucket 71.
uint32_t icluster_ID_hash(uint64_t id) { return (static_cast<uint32_t>(id) & 0x7f8u) >> 3; }

// ---- domain blocks -------------------------------------------------------------------------------

mn_pd_blk_t *mnpd_build_domain(const char *name, uint64_t cluster_id, const int32_t *members,
                               uint32_t member_count) {
  // All input is checked before anything is allocated or linked, so a null return leaves the
  // tables as they were. A domain without members is accepted.
  if (!name || !*name || (member_count && !members) || member_count > 65535) return nullptr;
  if (find_by_name(name)) return nullptr;
  uint32_t need = 0;
  for (uint32_t i = 0; i < member_count; ++i) {
    int32_t m = members[i];
    uint32_t node = member_node(m);
    // Members are management-domain node numbers that belong to no other domain, each once.
    if (node == 0 || node >= kMark) return nullptr;
    const mn_peer_entry_t *e = peer_entry(node);
    if (e && e->pd) return nullptr;
    // The sign is ignored when looking for duplicates: 5 and -5 name the same node.
    for (uint32_t j = 0; j < i; ++j)
      if (members[j] == m || members[j] == -m) return nullptr;
    if (node + 1 > need) need = node + 1;
  }
  size_t name_len = std::strlen(name) + 1;
  // The name lies directly behind the block in one allocation, so freeing the block frees the name
  // as well.
  auto *pd = static_cast<mn_pd_blk_t *>(kvqd_malloc_clear(sizeof(mn_pd_blk_t) + name_len));
  char *copy = reinterpret_cast<char *>(pd + 1);
  std::memcpy(copy, name, name_len);
  pd->name = copy;
  pd->eye_catcher = MNPD_EYE;
  pd->internal_cluster_id = cluster_id;
  pd->node_count = static_cast<uint16_t>(member_count);
  pd->member_count = member_count;
  if (member_count) {
    pd->members = static_cast<mn_pd_member_t *>(kvqd_malloc(member_count * sizeof(mn_pd_member_t)));
    for (uint32_t i = 0; i < member_count; ++i) pd->members[i].node = members[i];
  }
  pd->id = save_ptr_get_index(&idxctrl_mn_pd_blk, pd);

  // The array must cover the highest member before the loop below indexes it; this can move the
  // array, so entry pointers taken earlier become stale.
  size_peer_entries(need);
  for (uint32_t i = 0; i < member_count; ++i) {
    int32_t m = members[i];
    uint32_t node = member_node(m);
    mn_peer_entry_t &e = mn_peer_entry_array[node];
    // Sign, membership word and flag are set from the same input here and must keep agreeing:
    // member -7 gives 0x8007 and the offline flag.
    e.member = static_cast<uint16_t>(node | (m < 0 ? kMark : 0));
    e.flags = static_cast<uint16_t>((e.flags & ~kEntryOffline) | (m < 0 ? kEntryOffline : 0));
    e.pd = pd;
    ++mn_in_peer_domains_count;
    if (m > 0) {
      ++pd->active_nodes;
      ++online_mn_in_peer_domains_count;
    }
  }

  // The list stays in ascending id order, the order peer maps and merges walk.
  mn_pd_blk_t **link = &mn_peer_domains;
  while (*link && (*link)->id < pd->id) link = &(*link)->list_next;
  pd->list_next = *link;
  *link = pd;
  ++mn_peer_domains_count;

  // An empty tree is set up again before use, which also covers the very first domain.
  if (mn_pd_tree.count == 0) rst_init(&mn_pd_tree, RST_KEY_MNPD_NAME);
  void *obj = pd;
  rst_insert(&mn_pd_tree, &obj);

  alloc_icluster_ID_hash_table();
  mn_pd_blk_t **bucket = &icluster_ID_hash_table->buckets[icluster_ID_hash(cluster_id)];
  while (*bucket) bucket = &(*bucket)->hash_next;
  *bucket = pd;

  update_mnpd_pnc_with_new_pd(pd->id);
  ++daemon_cntrs[kCntMnpdCreated];
  return pd;
}

// Undoes mnpd_build_domain for a whole domain. Preferred nodes are reset first, while the block
// can still be found by id, and the memory is released only after the array, list, tree, hash and
// index table have let go of it.
void dcfg_remove_mn_pd(mn_pd_blk_t *pd) {
  if (!pd) return;
  KVQD_ASSERT(pd->eye_catcher == MNPD_EYE && mnpd_by_id(pd->id) == pd, pd, pd->eye_catcher);
  // No class keeps a node of the domain as its preferred node, no handle remembers one.
  reset_mnpd_pn(pd, -1);
  for (uint32_t i = 0; i < pd->member_count; ++i) {
    int32_t m = pd->members[i].node;
    uint32_t node = member_node(m);
    reset_prf_node(static_cast<uint16_t>(node));
    mn_peer_entry_t *e = peer_entry(node);
    // Only an entry that still names this block is cleared. Its other flags, such as
    // MN_PEER_REPORTED, remain.
    if (e && e->pd == pd) {
      e->member = 0;
      e->flags &= static_cast<uint16_t>(~kEntryOffline);
      e->pd = nullptr;
      if (mn_in_peer_domains_count) --mn_in_peer_domains_count;
    }
    if (m > 0 && online_mn_in_peer_domains_count) --online_mn_in_peer_domains_count;
  }
  for (mn_pd_blk_t **link = &mn_peer_domains; *link; link = &(*link)->list_next)
    if (*link == pd) {
      *link = pd->list_next;
      break;
    }
  --mn_peer_domains_count;
  void *obj = pd;
  // The tree compares by the name stored inside the block, so this must come before the block is
  // freed.
  int found = rst_delete(&mn_pd_tree, &obj);
  KVQD_ASSERT(found && obj == pd, found, pd);
  hash_remove(pd);
  remove_ptr_for_index(&idxctrl_mn_pd_blk, pd->id);
  // Cleared before the free, as mnpd_by_id and the assertions take a block for valid only with its
  // eye catcher.
  pd->eye_catcher = 0;
  std::free(pd->members);
  std::free(pd);
  ++daemon_cntrs[kCntMnpdFreed];
  if (mn_peer_domains_count == 0) {
    // The array and the hash exist only while some domain does.
    std::free(mn_peer_entry_array);
    mn_peer_entry_array = nullptr;
    mn_peer_entry_count = 0;
    online_mn_in_peer_domains_count = 0;
    mn_in_peer_domains_count = 0;
    if (icluster_ID_hash_table) icluster_ID_hash_table->eye_catcher = 0;
    std::free(icluster_ID_hash_table);
    icluster_ID_hash_table = nullptr;
  }
}

// The frees after the loop matter when no domain exists: a refused first report can leave a
// membership array with no domain to remove it.
void dcfg_clear_mn_pds(void) {
  while (mn_peer_domains) dcfg_remove_mn_pd(mn_peer_domains);
  std::free(mn_peer_entry_array);
  mn_peer_entry_array = nullptr;
  mn_peer_entry_count = 0;
  online_mn_in_peer_domains_count = 0;
  mn_in_peer_domains_count = 0;
  std::free(icluster_ID_hash_table);
  icluster_ID_hash_table = nullptr;
}

// ---- memberships as managed nodes report them ---------------------------------------------------

namespace {

// The upper half of the cluster id, which delete_mn_from_pd hands back when a domain disappears;
// hash and lookup use the lower half.
uint32_t cluster_key(const mn_pd_blk_t *pd) { return static_cast<uint32_t>(pd->internal_cluster_id >> 32); }

bool same_name(const mn_pd_blk_t *pd, const char *name, uint32_t len) {
  // The given name need not end in a NUL. Comparing lengths first keeps memcmp inside both
  // strings.
  return std::strlen(pd->name) == len && std::memcmp(pd->name, name, len) == 0;
}

void append_member(mn_pd_blk_t *pd, uint32_t node, bool offline) {
  // The member array may move, so pointers into it do not survive this call.
  pd->members = static_cast<mn_pd_member_t *>(
      kvqd_realloc(pd->members, (pd->member_count + 1) * sizeof(mn_pd_member_t)));
  pd->members[pd->member_count++].node = offline ? -static_cast<int32_t>(node) : static_cast<int32_t>(node);
  pd->node_count = static_cast<uint16_t>(pd->member_count);
}

// Changes only the block's copy of the state; the caller flips the membership word and the flag in
// the array.
void set_member_sign(mn_pd_blk_t *pd, uint32_t node, bool offline) {
  for (uint32_t i = 0; i < pd->member_count; ++i)
    if (member_node(pd->members[i].node) == node)
      pd->members[i].node = offline ? -static_cast<int32_t>(node) : static_cast<int32_t>(node);
}

// A block named by the report, found or made; null when no index is left for a new one.
mn_pd_blk_t *block_for(const char *name, uint32_t len, uint64_t cluster_id) {
  // The new block is built before the search because find_by_name needs a terminated string. The
  // cleared extra byte supplies the NUL, and the draft is freed if the name is already known.
  auto *pd = static_cast<mn_pd_blk_t *>(kvqd_malloc_clear(sizeof(mn_pd_blk_t) + len + 1));
  char *copy = reinterpret_cast<char *>(pd + 1);
  std::memcpy(copy, name, len);
  pd->name = copy;
  pd->eye_catcher = MNPD_EYE;
  pd->internal_cluster_id = cluster_id;
  if (mn_pd_tree.count == 0) rst_init(&mn_pd_tree, RST_KEY_MNPD_NAME);
  if (mn_pd_blk_t *known = find_by_name(copy)) {
    std::free(pd);
    return known;
  }
  // Index 65535 means "none" to every reader: refuse the domain rather than end the daemon.
  if (idxctrl_mn_pd_blk && idxctrl_mn_pd_blk->in_use >= kNone) {
    std::free(pd);
    return nullptr;
  }
  pd->id = save_ptr_get_index(&idxctrl_mn_pd_blk, pd);
  // The table may still hand out the reserved index although it has room, in which case the slot
  // is given back and the domain refused.
  if (pd->id == kNone) {
    remove_ptr_for_index(&idxctrl_mn_pd_blk, pd->id);
    std::free(pd);
    return nullptr;
  }
  // From here on the block is visible although it has no members yet; dcfg_add_mn_in_pd appends
  // the first one.
  void *obj = pd;
  rst_insert(&mn_pd_tree, &obj);
  mn_pd_blk_t **link = &mn_peer_domains;
  while (*link && (*link)->id < pd->id) link = &(*link)->list_next;
  pd->list_next = *link;
  *link = pd;
  ++mn_peer_domains_count;
  alloc_icluster_ID_hash_table();
  mn_pd_blk_t **bucket = &icluster_ID_hash_table->buckets[icluster_ID_hash(cluster_id)];
  while (*bucket) bucket = &(*bucket)->hash_next;
  *bucket = pd;
  update_mnpd_pnc_with_new_pd(pd->id);
  ++daemon_cntrs[kCntMnpdCreated];
  return pd;
}

}  // namespace

// Applies one report that a node belongs to a domain. The result is 0 if the report is refused or
// changes nothing, otherwise flags for online or offline, a changed state of an existing member,
// and a node reporting on itself.
uint32_t dcfg_add_mn_in_pd(const char *name, uint32_t name_len, uint16_t reporter, int offline,
                           uint32_t member_id_hi, uint32_t member_id_lo, uint32_t cluster_id_hi,
                           uint32_t cluster_id_lo) {
  // The name comes from a peer's answer: bounded, and one without NUL bytes so that the tree's
  // comparison and ours agree with length and bytes.
  if (!name || name_len == 0 || name_len > MN_PD_NAME_MAX || std::memchr(name, 0, name_len))
    return 0;
  const cluster_domain_info_t *d = mgmt_domain();
  const uint64_t member_id = (static_cast<uint64_t>(member_id_hi) << 32) | member_id_lo;
  const uint64_t cluster_id = (static_cast<uint64_t>(cluster_id_hi) << 32) | cluster_id_lo;
  const uint16_t node = get_node_num_from_ID(d, member_id);
  // The number must be a managed node and must leave the mark bit free.
  if (node == kNone || node == 0 || node >= kMark || !node_entry(d, node)) return 0;
  // A node's word about itself outranks that of others: only it can move the node, change its
  // state or make it an online member.
  const bool self = node == reporter;
  if (!mn_peer_entry_array) {
    KVQD_ASSERT(mn_peer_domains == nullptr, mn_peer_domains_count, 0);
    uint32_t size = domain_node_count(d);
    mn_peer_entry_array = static_cast<mn_peer_entry_t *>(kvqd_malloc_clear(size * sizeof(mn_peer_entry_t)));
    mn_peer_entry_count = size;
    for (uint32_t n = 1; n < size; ++n) {
      const node_ID_info_t *ne = node_entry(d, n);
      // These nodes are expected to speak for themselves, so what others report about them is
      // ignored below until dcfg_rm_mn_in_pd clears the flag.
      if (ne && n != reporter && (ne->flags & 0x1)) mn_peer_entry_array[n].flags |= MN_PEER_REPORTED;
    }
    rst_init(&mn_pd_tree, RST_KEY_MNPD_NAME);
  } else if (node >= mn_peer_entry_count) {
    resize_mn_peer_entry_array(domain_node_count(d));
  }
  mn_peer_entry_t *e = peer_entry(node);
  if (!e) return 0;
  // Another node's report can only make a silent node an offline member.
  const uint16_t mark = (offline || !self) ? kMark : 0;
  uint32_t rc = 0;
  mn_pd_blk_t *pd = nullptr;
  if (!e->pd) {
    if (!self && (e->flags & MN_PEER_REPORTED)) return 0;
  } else {
    if (!self) return 0;
    if (same_name(e->pd, name, name_len)) {
      // An unchanged state ends here. This is why the counters further down can treat the online
      // result as a new online member.
      if ((e->member & kMark) == mark) return 0;
      // Word, flag and signed number are three copies of one state and are flipped together.
      e->member ^= kMark;
      e->flags ^= kEntryOffline;
      set_member_sign(e->pd, node, (e->member & kMark) != 0);
      rc |= MN_PD_CHANGED;
      pd = e->pd;
    }
  }
  if (!pd) {
    // The target block is settled before the old membership goes: a refused domain leaves the
    // node as it was.
    pd = block_for(name, name_len, cluster_id);
    if (!pd) return 0;
    if (e->pd) {
      uint32_t key = 0;
      // The new block has a different name from the old one, so this cannot free it even if the
      // old domain loses its last member. As the new block is already counted, the hash table
      // survives too.
      delete_mn_from_pd(e, &key);
    }
    append_member(pd, node, mark != 0);
    ++mn_in_peer_domains_count;
    e->pd = pd;
    e->member = static_cast<uint16_t>(node | mark);
    e->flags = static_cast<uint16_t>((e->flags & ~kEntryOffline) | mark);
  }
  const bool is_offline = (e->member & kMark) != 0;
  rc |= is_offline ? MN_PD_OFFLINE : MN_PD_ONLINE;
  // Only a member that was online before has counts to give back. One that joins as offline was
  // never counted as active.
  if ((rc & MN_PD_CHANGED) && is_offline) {
    reset_mnpd_pn(pd, node);
    reset_prf_node(node);
    if (online_mn_in_peer_domains_count) --online_mn_in_peer_domains_count;
    if (pd->active_nodes) --pd->active_nodes;
  } else if (rc & MN_PD_ONLINE) {
    ++online_mn_in_peer_domains_count;
    ++pd->active_nodes;
  }
  if (self) rc |= MN_PD_SELF;
  if (trc_on(TRC_DCFG, 1))
    trc_printf("dcfg: mn in pd members=%u active=%u index=%u rc=0x%x node=%u id=0x%016llx cid=0x%016llx name=%s\n",
               pd->member_count, pd->active_nodes, pd->id, rc, node,
               static_cast<unsigned long long>(member_id), static_cast<unsigned long long>(cluster_id), pd->name);
  return rc;
}

// Takes one node out of its domain and frees the domain with its last member. In that case
// freed_key receives the upper half of the cluster id, otherwise 0. An entry without a domain is
// left alone.
void delete_mn_from_pd(mn_peer_entry_t *e, uint32_t *freed_key) {
  if (freed_key) *freed_key = 0;
  mn_pd_blk_t *pd = e ? e->pd : nullptr;
  if (!pd) return;
  // The mark is stripped because the block and the resets work with the plain node number.
  const uint32_t node = e->member & 0x7fffu;
  reset_mnpd_pn(pd, static_cast<int32_t>(node));
  reset_prf_node(static_cast<uint16_t>(node));
  if (!(e->member & kMark)) {
    if (online_mn_in_peer_domains_count) --online_mn_in_peer_domains_count;
    if (pd->active_nodes) --pd->active_nodes;
  }
  for (uint32_t i = 0; i < pd->member_count; ++i)
    if (member_node(pd->members[i].node) == node) {
      // Closing the gap keeps the remaining members in order, which is the order get_mnpd_pn
      // searches.
      std::memmove(&pd->members[i], &pd->members[i + 1], (pd->member_count - i - 1) * sizeof(mn_pd_member_t));
      --pd->member_count;
      break;
    }
  pd->node_count = static_cast<uint16_t>(pd->member_count);
  *e = mn_peer_entry_t{};
  if (mn_in_peer_domains_count) --mn_in_peer_domains_count;
  if (pd->member_count) return;
  // Read now, since the block is gone by the time the caller sees the key.
  if (freed_key) *freed_key = cluster_key(pd);
  for (mn_pd_blk_t **link = &mn_peer_domains; *link; link = &(*link)->list_next)
    if (*link == pd) {
      *link = pd->list_next;
      break;
    }
  --mn_peer_domains_count;
  void *obj = pd;
  int found = rst_delete(&mn_pd_tree, &obj);
  KVQD_ASSERT(found && obj == pd, found, pd);
  remove_ptr_for_index(&idxctrl_mn_pd_blk, pd->id);
  KVQD_ASSERT(find_by_cluster_id(pd->internal_cluster_id) != nullptr, pd->id, 0);
  hash_remove(pd);
  pd->eye_catcher = 0;
  std::free(pd->members);
  std::free(pd);
  ++daemon_cntrs[kCntMnpdFreed];
  // Only the hash is released here. The membership array stays because the caller's entry points
  // into it; dcfg_rm_mn_in_pd frees it afterwards.
  if (mn_peer_domains_count == 0) {
    KVQD_ASSERT(mn_pd_tree.count == 0 && mn_in_peer_domains_count == 0, mn_pd_tree.count,
                mn_in_peer_domains_count);
    if (icluster_ID_hash_table) icluster_ID_hash_table->eye_catcher = 0;
    std::free(icluster_ID_hash_table);
    icluster_ID_hash_table = nullptr;
  }
}

// The result is null for an unknown node and also when the last domain went and took the array
// with it. Callers must use the returned entry instead of one obtained earlier.
mn_peer_entry_t *dcfg_rm_mn_in_pd(uint16_t node, uint32_t *freed_key) {
  if (freed_key) *freed_key = 0;
  mn_peer_entry_t *e = peer_entry(node);
  if (!e) return nullptr;
  if (e->pd) {
    delete_mn_from_pd(e, freed_key);
    if (mn_peer_domains_count == 0) {
      std::free(mn_peer_entry_array);
      mn_peer_entry_array = nullptr;
      mn_peer_entry_count = 0;
      online_mn_in_peer_domains_count = 0;
      return nullptr;
    }
  } else {
    // Without the flag, another node's report can again enter this node as an offline member.
    e->flags &= static_cast<uint16_t>(~MN_PEER_REPORTED);
  }
  return e;
}

void resize_mn_peer_entry_array(uint32_t count) {
  // At least one slot is allocated, even for a count of 0.
  auto *fresh = static_cast<mn_peer_entry_t *>(kvqd_malloc_clear((count ? count : 1) * sizeof(mn_peer_entry_t)));
  // Member lists are rebuilt in place from the old array. Each list gets back as many members as
  // it had, so its memory suffices, but they now stand in ascending node order.
  for (mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next) pd->member_count = 0;
  for (uint32_t n = 1; n < mn_peer_entry_count; ++n) {
    const mn_peer_entry_t &o = mn_peer_entry_array[n];
    // Shrinking may drop only nodes that belong to no domain.
    if (o.pd) KVQD_ASSERT(n < count, n, count);
    if (n >= count) continue;
    fresh[n].flags = o.flags;
    if (!o.pd) continue;
    fresh[n] = o;
    o.pd->members[o.pd->member_count++].node =
        (o.member & kMark) ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
  }
  std::free(mn_peer_entry_array);
  mn_peer_entry_array = fresh;
  mn_peer_entry_count = count;
}

mn_pd_blk_t *mnpd_by_id(uint32_t id) {
  auto *pd = static_cast<mn_pd_blk_t *>(idx_lookup(idxctrl_mn_pd_blk, id));
  // The eye catcher is checked as well, so a table slot that does not hold a live block reads as
  // no domain.
  return pd && pd->eye_catcher == MNPD_EYE ? pd : nullptr;
}

// ---- peer-domain tracking blocks -------------------------------------------------------------------

peer_domain_trkng_blk_t *ptb_new(uint32_t room) {
  // The entries share the block's allocation and start cleared. The count stays 0 until the caller
  // has filled them.
  auto *p = static_cast<peer_domain_trkng_blk_t *>(
      kvqd_malloc_clear(sizeof(peer_domain_trkng_blk_t) + room * sizeof(ptb_entry_t)));
  p->eye_catcher = PTB_EYE;
  ++daemon_cntrs[kCntPtbCreated];
  return p;
}

void free_ptb(peer_domain_trkng_blk_t *ptb) {
  if (!ptb) return;
  KVQD_ASSERT(ptb->eye_catcher == PTB_EYE, ptb, ptb->eye_catcher);
  std::free(ptb->nodes);
  ptb->eye_catcher = 0;
  std::free(ptb);
  ++daemon_cntrs[kCntPtbFreed];
}

// Makes one entry per domain in the map, or per known domain when the map is null, in ascending id
// order either way. The map stays with the caller.
peer_domain_trkng_blk_t *alloc_ptb(uint32_t class_id, const vqp_bit_map_t *peer_map) {
  uint32_t count = peer_map ? peer_map->count : mn_peer_domains_count;
  peer_domain_trkng_blk_t *ptb = ptb_new(count);
  uint32_t n = 0;
  if (peer_map) {
    for (uint32_t id = 0; id <= peer_map->highest && n < count; ++id) {
      if (!test_bit_map(peer_map, id)) continue;
      mn_pd_blk_t *pd = mnpd_by_id(id);
      // Each bit must belong to a live block, so a domain must not be removed between making the
      // map and using it here.
      KVQD_ASSERT(pd != nullptr, id, class_id);
      fill_entry(&ptb->entries[n++], class_id, pd);
    }
  } else {
    for (mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next) {
      KVQD_ASSERT(n < count, n, count);
      fill_entry(&ptb->entries[n++], class_id, pd);
    }
  }
  KVQD_ASSERT(n == count, n, count);
  ptb->count = static_cast<uint16_t>(n);

  rsrc_class_ctrl *cc = vqp_class(class_id);
  if (cc && (cc->rc.rc_props & CP_HasIWAccess)) ptb->flags |= PTB_F_HAS_IW_ACCESS;
  // Nodes outside the domains are added only when all domains are meant and the class has both a
  // locator and CP_HasIWAccess.
  if (!peer_map && cc && cc->rc.rc_locator != kNoLocator && (ptb->flags & PTB_F_HAS_IW_ACCESS)) {
    // Room for the worst case, one range per node. A table of 10 numbers with 4 online members
    // gives 10 - 4 - 1 = 5, the 1 being number 0. Offline members are not subtracted, as
    // plain_node_list includes them.
    int64_t plain = static_cast<int64_t>(domain_node_count(mgmt_domain())) -
                    static_cast<int64_t>(online_mn_in_peer_domains_count) - 1;
    if (plain >= 1) ptb->nodes = plain_node_list(static_cast<uint32_t>(plain));
  }
  return ptb;
}

void cmd_release_ctb_parts(cmd_trkng_blk *ctb) {
  if (!ctb) return;
  free_ptb(static_cast<peer_domain_trkng_blk_t *>(ctb->ptb));
  // Cleared so that a second release of the same command finds nothing to free.
  ctb->ptb = nullptr;
}

// ---- peer bit maps ------------------------------------------------------------------------------

vqp_bit_map_t *make_peer_bit_map_from_names(const log_conn_cb *, int probe_mode,
                                            const char *const *names, uint32_t count,
                                            const char **failing) {
  if (failing) *failing = nullptr;
  vqp_bit_map_t *m = alloc_peer_map();
  if (!m) {
    // Without an index table no domain exists, so the first name is already unknown.
    if (!probe_mode && count && failing) *failing = names[0];
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char *name = names[i] ? names[i] : "";
    if (mn_pd_blk_t *pd = find_by_name(name)) {
      set_bit_map(m, pd->id);
      continue;
    }
    // In probe mode unknown names are passed over. Otherwise the first one ends the call, and
    // failing points at the caller's own string, not at a copy.
    if (!probe_mode) {
      if (failing) *failing = name;
      std::free(m);
      return nullptr;
    }
  }
  return null_if_empty(m);
}

vqp_bit_map_t *invert_peer_bit_map(const log_conn_cb *, vqp_bit_map_t *m) {
  // A null map stands for the empty set, so its inverse is every known domain. The map is changed
  // in place or freed, and only the result may be used afterwards.
  if (!m) m = alloc_peer_map();
  if (!m) return nullptr;
  for (uint32_t w = 0; w < m->words; ++w) m->bits[w] = ~m->bits[w];
  m->count = 0;
  // Flipping whole words also sets bits beyond the highest id and bits of ids without a domain.
  // They are removed here while the count is built anew: with ids 0 to 3 live, {1} becomes {0, 2,
  // 3}.
  for (uint32_t id = 0; id < m->words * 32; ++id) {
    uint32_t bit = 1u << (id % 32);
    if (!(m->bits[id / 32] & bit)) continue;
    if (id > m->highest || !mnpd_by_id(id))
      m->bits[id / 32] &= ~bit;
    else
      m->count++;
  }
  return null_if_empty(m);
}

// Membership is kept per management-domain node number; the domain names the node map's
// numbering only.
vqp_bit_map_t *convert_nbm_to_pbm(const cluster_domain_info_t *, vqp_bit_map_t *node_map,
                                  int keep_marked) {
  vqp_bit_map_t *pbm = alloc_peer_map();
  if (!pbm || !node_map) {
    std::free(pbm);
    return nullptr;
  }
  // Nodes move from one map to the other: each member found sets its domain's bit and leaves
  // node_map. What remains there belongs to no domain or, with keep_marked, is an offline member.
  for (uint32_t n = 1; n <= node_map->highest && node_map->count; ++n) {
    if (!test_bit_map(node_map, n)) continue;
    const mn_peer_entry_t *e = peer_entry(n);
    if (!e || !e->pd || (e->member & 0x7fffu) != n) continue;
    if (keep_marked && (e->member & kMark)) continue;
    set_bit_map(pbm, e->pd->id);
    clear_bit(node_map, n);
  }
  return null_if_empty(pbm);
}

// Takes over peer_map and frees it, also when the result is null. Only online members reach the
// node map.
vqp_bit_map_t *convert_pbm_to_nbm(const cluster_domain_info_t *d, vqp_bit_map_t *peer_map) {
  if (!peer_map) return nullptr;
  uint32_t size = domain_node_count(d);
  vqp_bit_map_t *m = size ? alloc_bit_map(size - 1) : nullptr;
  for (uint32_t id = 0; m && id <= peer_map->highest; ++id) {
    if (!test_bit_map(peer_map, id)) continue;
    const mn_pd_blk_t *pd = mnpd_by_id(id);
    if (!pd) continue;
    for (uint32_t i = 0; i < pd->member_count; ++i) {
      int32_t node = pd->members[i].node;
      // Offline members are negative, and numbers beyond the given domain's table have no bit in
      // the map.
      if (node > 0 && static_cast<uint32_t>(node) <= m->highest)
        set_bit_map(m, static_cast<uint32_t>(node));
    }
  }
  std::free(peer_map);
  return null_if_empty(m);
}

// Null with failing set reports an unknown name; an empty name list also gives null but leaves
// failing null.
peer_domain_trkng_blk_t *vqp_make_ptb_from_names(const log_conn_cb *lc, uint32_t class_id,
                                                 const char *const *names, uint32_t count,
                                                 const char **failing) {
  vqp_bit_map_t *m = make_peer_bit_map_from_names(lc, 0, names, count, failing);
  if (!m) return nullptr;
  peer_domain_trkng_blk_t *ptb = alloc_ptb(class_id, m);
  std::free(m);
  return ptb;
}

// Tracks the single place that serves a handle: a domain entry, or a one-node list for a node
// outside the domains. Null means no node serves it.
peer_domain_trkng_blk_t *vqp_make_ptb_from_rh(const vn_resource_handle_t *rh) {
  uint16_t hops = 0;
  mn_pd_blk_t *pd = nullptr;
  uint16_t node = get_preferred_node_in_pd(rh, 0, kNone, &hops, &pd);
  if (node == kNone) return nullptr;
  peer_domain_trkng_blk_t *ptb = ptb_new(1);
  // A node without a domain comes back only for a class with CP_HasIWAccess, which is then reached
  // on that node directly.
  if (pd) {
    ptb->entries[0].pd_id = pd->id;
    ptb->entries[0].preferred = node;
    ptb->entries[0].hops = hops;
    ptb->entries[0].node_count = pd->node_count;
    ptb->count = 1;
  } else {
    ptb->nodes = alloc_node_list(1);
    ptb->nodes->count = 1;
    ptb->nodes->ranges[0] = {node, node};
  }
  return ptb;
}

// ---- preferred nodes -------------------------------------------------------------------------------

uint16_t get_mnpd_pn(uint32_t class_id, const mn_pd_blk_t *pd) {
  KVQD_ASSERT(pd && idxctrl_mn_pd_blk && mnpd_by_id(pd->id) == pd, pd, class_id);
  // A class without a row (not MtypGlobal, or no cache yet) has no cached node.
  const uint16_t *row = mnpd_pnc_row(class_id);
  // A cached 0 means nothing is remembered. Ids beyond the row's width are treated the same way,
  // since a domain may be newer than the cache.
  uint16_t cached = row && pd->id < mnpd_pnc->per_class ? row[pd->id] : 0;
  if (cached && node_up(cached)) return cached;
  uint16_t answer = kNone;
  uint32_t examined = 0;
  // The first unmarked member that is up wins. With members 4, -5 and 6 the answer is 4 if it is
  // up, otherwise 6, even if 6 is down too: the last candidate is kept when none is up. Without
  // unmarked members it is 65535.
  for (uint32_t i = 0; i < pd->member_count; ++i) {
    int32_t m = pd->members[i].node;
    if (m < 0) continue;
    ++examined;
    answer = static_cast<uint16_t>(m);
    if (node_up(answer)) break;
  }
  if (trc_on(TRC_CMDPROC, 1))
    tr_record_values_64_1(KVQD_TRC_COMP, 385, 5, static_cast<uint64_t>(answer),
                          static_cast<uint64_t>(class_id), static_cast<uint64_t>(pd->id),
                          static_cast<uint64_t>(examined), static_cast<uint64_t>(pd->node_count));
  return answer;
}

uint16_t get_preferred_node_in_pd(const vn_resource_handle_t *rh, uint32_t options,
                                  uint32_t pd_filter, uint16_t *hops, mn_pd_blk_t **pd_out) {
  // The domain output is cleared at once, but hops is written only when a domain is found, so
  // callers set it beforehand.
  if (pd_out) *pd_out = nullptr;
  if (!rh) return kNone;
  uint32_t class_id = vn_rh_half(rh, 0) & VN_RH_CLASS_ID_MASK;
  rsrc_class_ctrl *cc = vqp_class(class_id);
  bool iw_access = cc && (cc->rc.rc_props & CP_HasIWAccess);
  mn_pd_blk_t *pd = nullptr;
  if (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID) {
    uint64_t id = (static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1];
    uint16_t node = get_node_num_from_ID(mgmt_domain(), id);
    if (node == kNone) return kNone;
    const mn_peer_entry_t *e = peer_entry(node);
    if (!iw_access) {
      // Without CP_HasIWAccess the node must belong to a domain. An offline member will do, since
      // the domain may answer through another node.
      if (!e || !e->member || !e->pd) return kNone;
      pd = e->pd;
    } else if (plain_member(node)) {
      pd = e->pd;
    } else {
      // The node serves the handle itself. This return comes before the domain filter, which
      // therefore does not apply to such nodes.
      return (options & PNP_OPT_SELF_NONE) ? kNone : node;
    }
  } else if (static_cast<int32_t>(rh->id[3]) < 0) {
    // With no node id and the top bit of the last word set, the first two words are read as a
    // cluster id.
    pd = find_by_cluster_id((static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1]);
  }
  if (!pd) return kNone;
  if (pd_filter != kNone && pd_filter != pd->id) return kNone;
  if (hops) *hops = hop_count_of(pd);
  if (pd_out) *pd_out = pd;
  // With PNP_OPT_DOMAIN the caller wants only the domain and hop count. The 0 then says that a
  // domain was found, as opposed to 65535.
  return (options & PNP_OPT_DOMAIN) ? 0 : get_mnpd_pn(class_id, pd);
}

// Answers only for handles that carry a cluster id. One with a node id gives null even if that
// node is a member of a domain.
mn_pd_blk_t *get_mnpd_from_rh(const vn_resource_handle_t *rh) {
  if (!rh || (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID) || static_cast<int32_t>(rh->id[3]) >= 0)
    return nullptr;
  return find_by_cluster_id((static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1]);
}

// Accepts offline members as well, because the mark is stripped before the comparison;
// plain_member rejects them.
uint16_t get_mnpd_id_from_node(uint16_t node) {
  const mn_peer_entry_t *e = peer_entry(node);
  if (!e || !e->pd || !node || (e->member & 0x7fffu) != node) return kNone;
  return e->pd->id;
}

// The id must name a live domain. Callers holding the 65535 of get_mnpd_id_from_node have to test
// for it first.
uint16_t get_pd_hop_count(uint16_t pd_id) {
  const mn_pd_blk_t *pd = mnpd_by_id(pd_id);
  KVQD_ASSERT(pd != nullptr, pd_id, 0);
  return hop_count_of(pd);
}
