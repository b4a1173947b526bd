// kvqd_utils (node part): node lookups, node-list maps, node-list differences, functional
// levels.
#define KVQD_SRC "kvqd_utils_node"
#include "kvqd_utils_node.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_domain.h"
#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_rstree.h"
#include "kvqd_utils.h"

// Holds the node tables and node sets the rest of the broker looks things up in. Domain tables map
// numbers to node entries, one hash table shared by the domains maps IDs to them, and names and
// groups are found per domain. Sets of nodes come in two forms: bit maps that grow and free
// themselves through a caller's slot, and ascending range lists that are built anew for each
// difference or removal. Callers must therefore reload a map pointer from its slot after a change,
// and free the lists they are given.
const char Unknown_Node_Name[] = "Unknown_Node_Name";
node_ID_hash_table_t *node_ID_hash_table = nullptr;

node_ID_info_t *node_entry(const cluster_domain_info_t *d, uint32_t node_number) {
  if (!d || !d->nodes_by_number || node_number >= d->node_count) return nullptr;
  // A table cell may hold an entry whose number is still 0; it is treated as empty, so callers see
  // only numbered nodes.
  node_ID_info_t *e = static_cast<node_ID_info_t **>(d->nodes_by_number)[node_number];
  return e && e->node_number ? e : nullptr;
}

cluster_domain_info_t *domain_entry(int mode) {
  return mode >= 0 && mode <= 2 ? &cluster_domain_info[mode] : nullptr;
}

uint32_t domain_node_count(const cluster_domain_info_t *d) {
  return d && d->nodes_by_number ? d->node_count : 0;
}

int domain_mode(const cluster_domain_info_t *d) {
  if (!d) return -1;
  return static_cast<int>(d->mode);
}

uint16_t domain_local_node_number(const cluster_domain_info_t *d) {
  // Other modes, and the -1 of a null domain, give 0, which node_entry callers here never use as a
  // real node number.
  switch (domain_mode(d)) {
    case 0: return node_number_SR;
    case 1: return node_number_DD;
  }
  return 0;
}

uint16_t peer_active_dfl() { return active_dfl; }

uint32_t domain_table_type(const cluster_domain_info_t *d) {
  if (!d || !d->config_table) return 0;
  // The type is the second 32-bit word of the table. Copying the bytes out avoids assumptions
  // about the alignment of config_table.
  uint32_t w[2];
  std::memcpy(w, d->config_table, sizeof w);
  return w[1];
}

// ---- node-ID hash table ----------------------------------------------------------------------

void alloc_node_ID_hash_table() {
  // Calling this again is harmless, which lets node_ID_hash_add call it each time.
  if (node_ID_hash_table) return;
  auto *t = static_cast<node_ID_hash_table_t *>(kvqd_malloc_clear(sizeof(node_ID_hash_table_t)));
  t->eye_catcher = NODE_ID_HASH_EYE;
  t->shift = 3;
  t->low_mask = 0x1ff8;
  t->high_mask = 0;
  node_ID_hash_table = t;
}

void free_node_ID_hash_table() {
  if (!node_ID_hash_table) return;
  node_ID_hash_table->eye_catcher = 0;
  std::free(node_ID_hash_table);
  node_ID_hash_table = nullptr;
}

// The high word takes no part, so different IDs can share a bucket and lookups must compare the
// full ID. ID 0x12345 keeps 0x340 after the mask and lands in bucket 0x68, or 104.
uint32_t node_ID_hash(uint64_t id) {
  // Bits 3 to 12 of the low word: the mask and shift of the table.
  return (static_cast<uint32_t>(id) & 0x1ff8u) >> 3;
}

void node_ID_hash_add(node_ID_info_t *e) {
  alloc_node_ID_hash_table();
  // The entry is linked in through its own hash_next, so it can be in the table only once; adding
  // it again would break the chain.
  node_ID_info_t **b = &node_ID_hash_table->buckets[node_ID_hash(e->node_id)];
  e->hash_next = *b;
  *b = e;
}

void node_ID_hash_remove(node_ID_info_t *e) {
  if (!node_ID_hash_table) return;
  // The bucket is computed from node_id, so the ID must not change while the entry is in the
  // table. Walking the links instead of the entries lets the head and the middle of a chain be
  // unlinked the same way.
  for (node_ID_info_t **p = &node_ID_hash_table->buckets[node_ID_hash(e->node_id)]; *p;
       p = &(*p)->hash_next) {
    if (*p == e) {
      *p = e->hash_next;
      e->hash_next = nullptr;
      return;
    }
  }
}

node_ID_info_t *get_nodeID_info_from_ID(const cluster_domain_info_t *d, uint32_t id_low,
                                        uint32_t id_high) {
  if (!d || !d->config_table || !node_ID_hash_table) return nullptr;
  // The same ID may be present for more than one kind of table, so the type of this domain's table
  // must match too.
  uint32_t type = domain_table_type(d);
  uint64_t id = (static_cast<uint64_t>(id_high) << 32) | id_low;
  for (node_ID_info_t *e = node_ID_hash_table->buckets[node_ID_hash(id)]; e; e = e->hash_next)
    if (e->node_id == id && e->table_type == type) return e;
  return nullptr;
}

uint16_t get_node_num_from_ID(const cluster_domain_info_t *d, uint64_t id) {
  node_ID_info_t *e = get_nodeID_info_from_ID(d, static_cast<uint32_t>(id),
                                              static_cast<uint32_t>(id >> 32));
  // 65535 stands for an ID that is not found.
  return e ? e->node_number : 65535;
}

node_ID_info_t *get_node_info_from_name(const cluster_domain_info_t *d, const char *name) {
  if (!d || !name) return nullptr;
  for (uint32_t n = 1; n < d->node_count; ++n) {
    node_ID_info_t *e = node_entry(d, n);
    if (e && e->name && std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

// ---- node groups ------------------------------------------------------------------------------

node_group_t *make_node_group(const char *name, const uint16_t *nodes, uint32_t count) {
  // Header, node numbers and name share one allocation, so a single free releases the group. With
  // three nodes the name starts 3 * 2 bytes after the header. The name must not be null; nodes may
  // be null only when count is 0.
  const size_t head = sizeof(node_group_t) + count * sizeof(uint16_t);
  const size_t len = std::strlen(name) + 1;
  auto *g = static_cast<node_group_t *>(kvqd_malloc_clear(head + len));
  g->eye_catcher = NODE_GROUP_EYE;
  g->count = count;
  if (count) std::memcpy(g->nodes, nodes, count * sizeof(uint16_t));
  char *copy = reinterpret_cast<char *>(g) + head;
  std::memcpy(copy, name, len);
  g->name = copy;
  return g;
}

int add_node_group(cluster_domain_info_t *d, node_group_t *g) {
  // Takes over the group in both cases. On a result of 0 the tree refused it and it has been
  // freed, so the caller must not touch it again.
  auto *t = static_cast<rsearch_tree_t *>(d->name2_tree);
  if (!t) {
    t = static_cast<rsearch_tree_t *>(kvqd_malloc_clear(sizeof(rsearch_tree_t)));
    rst_init(t, RST_KEY_NG_NAME);
    d->name2_tree = t;
  }
  void *o = g;
  if (rst_insert(t, &o)) return 1;
  g->eye_catcher = 0;
  std::free(g);
  return 0;
}

const node_group_t *get_node_group(const cluster_domain_info_t *d, const char *name) {
  if (!d || !d->name2_tree || !name) return nullptr;
  // A temporary group with just the name filled in serves as the search key; on success the search
  // replaces o with the stored group.
  node_group_t key{};
  key.name = name;
  void *o = &key;
  if (!rst_find(static_cast<rsearch_tree_t *>(d->name2_tree), &o)) return nullptr;
  return static_cast<const node_group_t *>(o);
}

void clear_node_groups(cluster_domain_info_t *d) {
  auto *t = static_cast<rsearch_tree_t *>(d->name2_tree);
  if (!t) return;
  rst_clean(t);
  std::free(t);
  // Clearing the pointer lets add_node_group start a new tree later.
  d->name2_tree = nullptr;
}

// ---- names -------------------------------------------------------------------------------------

void update_session_node_name(log_conn_cb_t *lc, int mode, const char *name) {
  // A negative socket marks a peer session. In mode 1 a peer session keeps its name, and in mode 2
  // only peer sessions are renamed, after the peer's node and not after the name passed in.
  const bool peer = lc->socket < 0;
  if (mode == 0 || (mode == 1 && !peer))
    lc->node_name = name;
  else if (mode == 2 && peer)
    lc->node_name = get_node_name_from_number(2, lc->peer_node);
}

void update_local_node_names(cluster_domain_info_t *d, const char *name) {
  const idx_table_t *t = idxctrl_log_conn_cb;
  if (!d || !t) return;
  const int mode = domain_mode(d);
  for (uint32_t i = 0; i < t->capacity; ++i) {
    auto *lc = static_cast<log_conn_cb_t *>(idx_lookup(t, i));
    if (lc && lc->domain_info == d) update_session_node_name(lc, mode, name);
  }
}

uint32_t xlate_node_ID_to_NNL(const cmd_trkng_blk_t *ctb, const void *ids, void **names) {
  // The input has a count at offset 0 and 8-byte IDs from offset 8. The first pass finds the names
  // and adds up their lengths, the second fills one buffer that is handed to the caller through
  // names; the return value is its size.
  uint32_t count = 0;
  if (ids) std::memcpy(&count, ids, 4);
  const uint8_t *cells = static_cast<const uint8_t *>(ids) + 8;
  const log_conn_cb_t *lc = ctb ? ctb->session : nullptr;
  const cluster_domain_info_t *d =
      lc ? static_cast<const cluster_domain_info_t *>(lc->domain_info) : nullptr;
  if (ctb && (ctb->flags & 0x80004000u) == 0x80004000u && (kvqd_flags & KVQD_F_SR))
    d = &cluster_domain_info[0];
  const uint32_t type = domain_table_type(d);
  const char *local = local_node_names[0] ? local_node_names[0] : Unknown_Node_Name;
  std::vector<const char *> found(count);
  size_t text = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t id;
    std::memcpy(&id, cells + 8u * i, 8);
    const char *n = Unknown_Node_Name;
    if (!d || !d->config_table) {
      // Without a configuration table only this node's own ID can be given a name.
      if (id == node_ID) n = local;
    } else if (type == NT_MCP) {
      if (id == node_ID) {
        // For this table type the own ID is looked up by the session's peer node number, and other
        // IDs stay unknown.
        node_ID_info_t *e = node_entry(d, lc ? lc->peer_node : 0);
        if (e && e->name) n = e->name;
      }
    } else {
      node_ID_info_t *e = get_nodeID_info_from_ID(d, static_cast<uint32_t>(id),
                                                  static_cast<uint32_t>(id >> 32));
      if (e && e->name) n = e->name;
    }
    found[i] = n;
    text += std::strlen(n) + 1;
  }
  const size_t head = 8 + 8 * static_cast<size_t>(count);
  // The total is rounded up to a multiple of 8. For names of 2 and 3 characters the head is 24 and
  // the text 3 + 4 = 7 bytes, so 31 becomes 32.
  const size_t size = (head + text + 7) & ~static_cast<size_t>(7);
  auto *v = static_cast<uint8_t *>(kvqd_malloc_clear(size));
  std::memcpy(v, &count, 4);
  size_t at = head;
  for (uint32_t i = 0; i < count; ++i) {
    // Each cell holds the name's offset from the start of the buffer and its length with the
    // terminating null. In the example above the cells are 24, 3 and 27, 4.
    const uint32_t off = static_cast<uint32_t>(at);
    const uint32_t len = static_cast<uint32_t>(std::strlen(found[i]) + 1);
    std::memcpy(v + 8 + 8u * i, &off, 4);
    std::memcpy(v + 12 + 8u * i, &len, 4);
    std::memcpy(v + at, found[i], len);
    at += len;
  }
  *names = v;
  return static_cast<uint32_t>(size);
}

const char *get_node_name_from_number(int mode, uint32_t node_number) {
  // Callers never get null: a bad mode, another table type or a nameless node gives
  // Unknown_Node_Name.
  if (mode < 0 || mode > 2) return Unknown_Node_Name;
  const cluster_domain_info_t *d = &cluster_domain_info[mode];
  uint32_t type = domain_table_type(d);
  if (type != NT_MANAGED_NODE && type != NT_MCP && type != NT_SR_CLUSTER_NODE)
    return Unknown_Node_Name;
  node_ID_info_t *e = node_entry(d, node_number);
  return e && e->name ? e->name : Unknown_Node_Name;
}

// Follows strcmp in that 0 means a match; a null name matches nothing.
int cmp_local_node_name(const char *name) {
  if (!name) return 1;
  for (const char *n : local_node_names)
    if (n && std::strcmp(n, name) == 0) return 0;
  return 1;
}

// ---- node-list maps --------------------------------------------------------------------------

int add_node_to_nlm(node_list_map_t **slot, uint32_t node) {
  // Returns 1 if the node is new to the map and 0 if it was there. Node 70 needs 70 / 32 + 1 = 3
  // words and is bit 6 of word 2.
  node_list_map_t *m = *slot;
  uint32_t need = node / 32 + 1;
  if (!m || m->words < need) {
    uint32_t old = m ? m->words : 0;
    size_t size = sizeof(node_list_map_t) + need * sizeof(uint32_t);
    m = static_cast<node_list_map_t *>(
        m ? kvqd_realloc(m, size) : kvqd_malloc_clear(size));
    // Memory gained by a realloc has undefined contents, so the added words are cleared; the words
    // already in use are left alone.
    std::memset(m->bits + old, 0, (need - old) * sizeof(uint32_t));
    if (!old) m->count = 0;
    m->words = need;
    *slot = m;
  }
  uint32_t bit = 1u << (node % 32);
  if (m->bits[node / 32] & bit) return 0;
  m->bits[node / 32] |= bit;
  m->count++;
  return 1;
}

void remove_node_from_nlm(node_list_map_t **slot, uint32_t node) {
  node_list_map_t *m = *slot;
  if (!m || node / 32 >= m->words) return;
  uint32_t bit = 1u << (node % 32);
  if (!(m->bits[node / 32] & bit)) return;
  m->bits[node / 32] &= ~bit;
  // A map is freed with its last node, so a map left in a slot has at least one. The word count
  // does not shrink before that.
  if (--m->count == 0) {
    std::free(m);
    *slot = nullptr;
  }
}

int check_node_in_nlm(const node_list_map_t *m, uint32_t node) {
  if (!m || node / 32 >= m->words) return 0;
  return (m->bits[node / 32] >> (node % 32)) & 1u;
}

namespace {
int reg_slot_index(const nlm_reg_slots_t *reg, uint32_t kind) {
  KVQD_ASSERT(reg != nullptr, kind, 0);
  switch (kind) {
    case 0x1: return 0;
    case 0x2: return 1;
    case 0x10: return 2;
  }
  KVQD_ASSERT_FAIL(kind, 0, "bad registration node-map kind");
}
}  // namespace

int add_node_to_reg_nlm(nlm_reg_slots_t *reg, uint32_t node, uint32_t kind) {
  int i = reg_slot_index(reg, kind);
  // A slot has three states: 0 is empty, a value with its kind flag set is a single node number,
  // and a value without the flag is a map pointer. Node 0 cannot be stored, as it would look like
  // an empty slot.
  uintptr_t &s = reg->slot[i];
  if (!s) {
    s = node;
    reg->flags |= static_cast<uint16_t>(kind);
    return 1;
  }
  if (reg->flags & kind) {
    if (s == node) return 0;
    // The second node turns the inline number into a map: slot 5 plus node 9 becomes a map of 5
    // and 9. The flag is cleared so that the slot is read as a pointer from then on.
    node_list_map_t *m = nullptr;
    add_node_to_nlm(&m, static_cast<uint32_t>(s));
    add_node_to_nlm(&m, node);
    reg->flags &= static_cast<uint16_t>(~kind);
    s = reinterpret_cast<uintptr_t>(m);
    return 1;
  }
  auto *m = reinterpret_cast<node_list_map_t *>(s);
  int added = add_node_to_nlm(&m, node);
  // Growing the map may have moved it, so the slot is written back.
  s = reinterpret_cast<uintptr_t>(m);
  return added;
}

void remove_node_from_reg_nlm(nlm_reg_slots_t *reg, uint32_t node, uint32_t kind) {
  int i = reg_slot_index(reg, kind);
  uintptr_t &s = reg->slot[i];
  if (!s) return;
  if (reg->flags & kind) {
    if (s == node) {
      s = 0;
      reg->flags &= static_cast<uint16_t>(~kind);
    }
    return;
  }
  auto *m = reinterpret_cast<node_list_map_t *>(s);
  remove_node_from_nlm(&m, node);
  // The pointer is null if the last node went, which makes the slot empty again. A map left with
  // one node stays a map and does not return to the inline form.
  s = reinterpret_cast<uintptr_t>(m);
}

int check_node_in_reg_nlm(const nlm_reg_slots_t *reg, uint32_t node, uint32_t kind) {
  int i = reg_slot_index(reg, kind);
  uintptr_t s = reg->slot[i];
  if (!s) return 0;
  if (reg->flags & kind) return s == node;
  return check_node_in_nlm(reinterpret_cast<const node_list_map_t *>(s), node);
}

void free_reg_nlms(nlm_reg_slots_t *reg) {
  static const uint32_t kinds[3] = {0x1, 0x2, 0x10};
  for (int i = 0; i < 3; ++i) {
    // Only map pointers may be freed, so the flags are read here and cleared after the loop.
    if (reg->slot[i] && !(reg->flags & kinds[i]))
      std::free(reinterpret_cast<void *>(reg->slot[i]));
    reg->slot[i] = 0;
  }
  // 0x13 is 0x1, 0x2 and 0x10 together; other flag bits are kept.
  reg->flags &= static_cast<uint16_t>(~0x13u);
}

// ---- node lists --------------------------------------------------------------------------------

size_t node_list_size(uint32_t count) { return sizeof(node_list_t) + count * sizeof(node_range_t); }

node_list_t *alloc_node_list(uint32_t count) {
  auto *l = static_cast<node_list_t *>(kvqd_malloc_clear(node_list_size(count)));
  // The count is set to the requested number and no capacity is recorded. Code that fills a list
  // step by step resets the count to 0 and must have asked for enough ranges.
  l->count = count;
  return l;
}

namespace {
// Appends [first, last] to a list under construction, merging with an adjacent last range.
void push_range(node_list_t *l, uint32_t first, uint32_t last) {
  // Ranges must arrive in ascending order. After 3-5, adding 6-8 gives 3-8.
  if (l->count && l->ranges[l->count - 1].last + 1u == first) {
    l->ranges[l->count - 1].last = static_cast<uint16_t>(last);
    return;
  }
  l->ranges[l->count].first = static_cast<uint16_t>(first);
  l->ranges[l->count].last = static_cast<uint16_t>(last);
  l->count++;
}

// The ranges of a not in b (both ascending, non-overlapping).
node_list_t *subtract(const node_list_t *a, const node_list_t *b) {
  // Each range of b can split at most one range of a in two.
  node_list_t *r = alloc_node_list(a->count + b->count);
  // For a = 1-10 and b = 3-4, 8-12 the loop emits 1-2, moves lo to 5, emits 5-7, moves lo to 13
  // and stops, as that is past 10.
  r->count = 0;
  uint32_t j = 0;
  for (uint32_t i = 0; i < a->count; ++i) {
    // The bounds are kept in 32 bits so that stepping past 65535 does not wrap to 0.
    uint32_t lo = a->ranges[i].first, hi = a->ranges[i].last;
    while (j < b->count && b->ranges[j].last < lo) ++j;
    // A separate index is used because a range of b that reaches past hi may also cover part of
    // the next range of a.
    uint32_t k = j;
    while (lo <= hi && k < b->count && b->ranges[k].first <= hi) {
      if (b->ranges[k].first > lo) push_range(r, lo, b->ranges[k].first - 1u);
      lo = b->ranges[k].last + 1u;
      ++k;
    }
    if (lo <= hi) push_range(r, lo, hi);
  }
  // An empty difference is returned as null, never as an empty list.
  if (!r->count) {
    std::free(r);
    return nullptr;
  }
  return r;
}

bool same_list(const node_list_t *a, const node_list_t *b) {
  // Only a shortcut: the same nodes cut into different ranges compare unequal here, and the
  // subtraction then finds no difference.
  if (a->count != b->count) return false;
  return std::memcmp(a->ranges, b->ranges, a->count * sizeof(node_range_t)) == 0;
}
}  // namespace

void get_diff_node_lists(const node_list_t *a, const node_list_t *b, node_list_t **a_minus_b,
                         node_list_t **b_minus_a) {
  static const node_list_t empty = {0};
  if (!a) a = &empty;
  if (!b) b = &empty;
  *a_minus_b = nullptr;
  if (b_minus_a) *b_minus_a = nullptr;
  if (same_list(a, b)) return;
  *a_minus_b = subtract(a, b);
  if (b_minus_a) *b_minus_a = subtract(b, a);
}

node_list_t *node_list_without(const node_list_t *list, uint32_t node, int *removed) {
  // Taking a node from the middle splits its range, hence one spare place: 3-7 without 5 becomes
  // 3-4 and 6-7. The result is a new list even if nothing was removed, and it may have no ranges,
  // so the caller must free or store it.
  node_list_t *r = alloc_node_list(list->count + 1);
  r->count = 0;
  *removed = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    uint32_t lo = list->ranges[i].first, hi = list->ranges[i].last;
    if (node < lo || node > hi) {
      r->ranges[r->count++] = list->ranges[i];
      continue;
    }
    *removed = 1;
    if (lo < node) r->ranges[r->count++] = {static_cast<uint16_t>(lo), static_cast<uint16_t>(node - 1)};
    if (node < hi) r->ranges[r->count++] = {static_cast<uint16_t>(node + 1), static_cast<uint16_t>(hi)};
  }
  return r;
}

// ---- functional levels --------------------------------------------------------------------------

const vrmf_dfl_t vrmf_to_dfl_map[VRMF_TO_DFL_ROWS] = {
    {0x02040700, 16}, {0x02040600, 14}, {0x02040500, 13}, {0x02040200, 12},
    {0x02040000, 11}, {0x02030b00, 16}, {0x02030a00, 14}, {0x02030900, 13},
    {0x02030600, 12}, {0x02030305, 11}, {0x02030300, 10}, {0, 3},
};

uint16_t vrmf_to_dfl(uint32_t vrmf) {
  // The first row not above the given value wins, so the rows must stay in descending order.
  // 0x02040300 passes the rows down to 0x02040200 and gives 12. The closing row of 0 matches what
  // is left and gives 3.
  for (const vrmf_dfl_t &row : vrmf_to_dfl_map)
    if (row.vrmf <= vrmf) return row.dfl;
  return vrmf_to_dfl_map[VRMF_TO_DFL_ROWS - 1].dfl;
}
