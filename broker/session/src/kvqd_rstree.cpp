// kvqd_rstree: treap of caller objects; nodes come from element pool kind 1.
#define KVQD_SRC "kvqd_rstree"
#include "kvqd_rstree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/cu_types.h"

// Open addressing by the handle's hash, linear probing, no tombstones (a removal shifts the
// run after it back). Holds the same objects as the tree; the tree stays the order.
struct rst_index {
  struct Slot {
    uint32_t hash;
    void *obj;  // nullptr: free
  };
  Slot *slots;
  uint32_t mask;  // capacity - 1, capacity a power of two
  uint32_t used;
};

namespace {

constexpr int kPrintDepth = 24;
// A handle-keyed tree gets its index once it holds this many objects: below it, a walk of a few
// levels is as quick.
constexpr uint32_t kIndexFrom = 64;

const void *key_of(uint32_t kind, const void *obj) {
  switch (kind) {
    case RST_KEY_RH: return obj;
    case RST_KEY_RH_PTR:
    case RST_KEY_NAME:
    case RST_KEY_MNPD_NAME: return *static_cast<void *const *>(obj);
    case RST_KEY_NG_NAME: return static_cast<void *const *>(obj)[1];
    default: return nullptr;
  }
}

int cmp(const rsearch_tree_t *t, const void *a, const void *b) {
  const void *ka = key_of(t->key_kind, a), *kb = key_of(t->key_kind, b);
  if (t->key_kind <= RST_KEY_RH_PTR) return rst_cmp_handles(ka, kb);
  return std::strcmp(static_cast<const char *>(ka), static_cast<const char *>(kb));
}

bool handle_keyed(const rsearch_tree_t *t) { return t->key_kind <= RST_KEY_RH_PTR; }

// Agrees with rst_cmp_handles: what it ignores (the second header half of handles that are not
// node handles) is not hashed either.
uint32_t handle_hash(const void *k) {
  vn_resource_handle_t h;
  std::memcpy(&h, k, sizeof h);
  uint16_t hh[2];
  std::memcpy(hh, &h.header, 4);
  uint64_t x = hh[0];
  if ((hh[0] & 0x6000) == 0x4000) x |= static_cast<uint64_t>(hh[1]) << 16;
  for (int i = 0; i < 4; ++i) x = (x ^ h.id[i]) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x >> 32);
}

void index_put(rst_index *ix, uint32_t hash, void *obj) {
  uint32_t i = hash & ix->mask;
  while (ix->slots[i].obj) i = (i + 1) & ix->mask;
  ix->slots[i] = {hash, obj};
  ++ix->used;
}

void index_free(rsearch_tree_t *t) {
  if (!t->index) return;
  std::free(t->index->slots);
  std::free(t->index);
  t->index = nullptr;
}

// Room for `want` objects at most half full.
void index_resize(rsearch_tree_t *t, uint32_t want) {
  uint32_t cap = 128;
  while (cap < 2 * want) cap *= 2;
  auto *ix = static_cast<rst_index *>(kvqd_malloc_clear(sizeof(rst_index)));
  ix->slots = static_cast<rst_index::Slot *>(kvqd_malloc_clear(sizeof(rst_index::Slot) * cap));
  ix->mask = cap - 1;
  if (rst_index *old = t->index) {
    for (uint32_t i = 0; i <= old->mask; ++i)
      if (old->slots[i].obj) index_put(ix, old->slots[i].hash, old->slots[i].obj);
    index_free(t);
  }
  t->index = ix;
}

void index_fill(rsearch_tree_t *t, rsearch_node_t *n) {
  if (!n) return;
  index_fill(t, n->left);
  index_put(t->index, handle_hash(key_of(t->key_kind, n->object)), n->object);
  index_fill(t, n->right);
}

void *index_find(const rsearch_tree_t *t, const void *obj) {
  const rst_index *ix = t->index;
  const void *k = key_of(t->key_kind, obj);
  const uint32_t hash = handle_hash(k);
  for (uint32_t i = hash & ix->mask; ix->slots[i].obj; i = (i + 1) & ix->mask)
    if (ix->slots[i].hash == hash && rst_cmp_handles(k, key_of(t->key_kind, ix->slots[i].obj)) == 0)
      return ix->slots[i].obj;
  return nullptr;
}

void index_add(rsearch_tree_t *t, void *obj) {
  if (!t->index) {
    if (!handle_keyed(t) || t->count < kIndexFrom) return;
    index_resize(t, t->count);
    index_fill(t, t->root);
    return;
  }
  if (2 * (t->index->used + 1) > t->index->mask + 1) index_resize(t, t->index->used + 1);
  index_put(t->index, handle_hash(key_of(t->key_kind, obj)), obj);
}

void index_remove(rsearch_tree_t *t, void *obj) {
  rst_index *ix = t->index;
  if (!ix) return;
  uint32_t i = handle_hash(key_of(t->key_kind, obj)) & ix->mask;
  while (ix->slots[i].obj && ix->slots[i].obj != obj) i = (i + 1) & ix->mask;
  if (!ix->slots[i].obj) return;
  // Backward shift: each later entry of the run moves into the hole unless its home lies
  // between the hole and itself.
  for (uint32_t j = (i + 1) & ix->mask;; j = (j + 1) & ix->mask) {
    if (!ix->slots[j].obj) break;
    uint32_t home = ix->slots[j].hash & ix->mask;
    if (((j - home) & ix->mask) >= ((j - i) & ix->mask)) {
      ix->slots[i] = ix->slots[j];
      i = j;
    }
  }
  ix->slots[i] = {0, nullptr};
  --ix->used;
}

void trace_step(rsearch_tree_t *t, const char *step) {
  if (!trc_on(TRC_RSTREE, 3)) return;
  trc_printf("---- %s (%d).\n", step, static_cast<int>(t->key_kind));
  int rc = rst_print(t);
  if (rc) trc_printf("**** rst_print() returned %d.\n", rc);
  trc_printf("\n");
}

rsearch_node_t *rotate_right(rsearch_node_t *n) {
  rsearch_node_t *l = n->left;
  n->left = l->right;
  l->right = n;
  return l;
}
rsearch_node_t *rotate_left(rsearch_node_t *n) {
  rsearch_node_t *r = n->right;
  n->right = r->left;
  r->left = n;
  return r;
}

// Returns 1 inserted, 0 duplicate (*obj = stored). `rotating` tells the caller whether the
// heap order may still be broken above.
int insert(rsearch_tree_t *t, rsearch_node_t **link, void **obj, bool &rotating) {
  rsearch_node_t *n = *link;
  if (!n) {
    n = static_cast<rsearch_node_t *>(alloc_element(POOL_RSEARCH_NODE));
    n->priority = static_cast<uint32_t>(rand_r(&t->seed));
    n->object = *obj;
    n->left = n->right = nullptr;
    *link = n;
    ++t->count;
    rotating = true;
    trace_step(t, "post-insert");
    return 1;
  }
  int c = cmp(t, *obj, n->object);
  if (c == 0) {
    *obj = n->object;
    return 0;
  }
  rsearch_node_t **child = c < 0 ? &n->left : &n->right;
  int rc = insert(t, child, obj, rotating);
  if (rc && rotating) {
    if (n->priority > (*child)->priority) {
      if (c < 0) {
        *link = rotate_right(n);
        trace_step(t, "post-insert right rotation");
      } else {
        *link = rotate_left(n);
        trace_step(t, "post-insert left rotation");
      }
    } else {
      rotating = false;
    }
  }
  return rc;
}

// Removes node *link (found), rotating it down until it has at most one child.
void remove_node(rsearch_tree_t *t, rsearch_node_t **link, const char *prefix) {
  char step[48];
  for (;;) {
    rsearch_node_t *n = *link;
    if (n->left && n->right) {
      if (n->left->priority < n->right->priority) {
        *link = rotate_right(n);
        link = &(*link)->right;
        std::snprintf(step, sizeof step, "pre-%s right rotation", prefix);
      } else {
        *link = rotate_left(n);
        link = &(*link)->left;
        std::snprintf(step, sizeof step, "pre-%s left rotation", prefix);
      }
      trace_step(t, step);
      continue;
    }
    const char *how = n->right ? "left rotation" : n->left ? "right rotation" : nullptr;
    *link = n->left ? n->left : n->right;
    index_remove(t, n->object);
    free_element(POOL_RSEARCH_NODE, n);
    if (--t->count == 0) index_free(t);
    if (how) std::snprintf(step, sizeof step, "post-%s %s", prefix, how);
    else std::snprintf(step, sizeof step, "post-%s", prefix);
    trace_step(t, step);
    return;
  }
}

int visit_delete(rsearch_tree_t *t, rsearch_node_t **link, rst_visit_fn fn, void *arg) {
  rsearch_node_t *n = *link;
  if (!n) return 0;
  int removed = visit_delete(t, &n->left, fn, arg);
  removed += visit_delete(t, &n->right, fn, arg);
  if (fn(n->object, arg)) {
    remove_node(t, link, "vdelete");
    ++removed;
  }
  return removed;
}

void visit(rsearch_node_t *n, rst_visit_fn fn, void *arg) {
  if (!n) return;
  visit(n->left, fn, arg);
  fn(n->object, arg);
  visit(n->right, fn, arg);
}

int visit_rc(rsearch_node_t *n, rst_visit_fn fn, void *arg) {
  if (!n) return 0;
  int rc = visit_rc(n->left, fn, arg);
  if (rc) return rc;
  rc = fn(n->object, arg);
  if (rc) return rc;
  return visit_rc(n->right, fn, arg);
}

void fill(rsearch_node_t *n, void **a, uint32_t &i) {
  if (!n) return;
  fill(n->left, a, i);
  a[i++] = n->object;
  fill(n->right, a, i);
}

void clean(rsearch_tree_t *t, rsearch_node_t *n) {
  if (!n) return;
  clean(t, n->left);
  clean(t, n->right);
  if (t->key_kind == RST_KEY_NAME) {
    free_element(POOL_NODE_NAME, n->object);
  } else if (t->key_kind == RST_KEY_NG_NAME) {
    *static_cast<uint32_t *>(n->object) = 0;
    std::free(n->object);
  }
  free_element(POOL_RSEARCH_NODE, n);
}

int print(const rsearch_tree_t *t, const rsearch_node_t *n, int depth, const char *label) {
  if (!n) return 0;
  if (depth > kPrintDepth) return 1;
  int rc = print(t, n->right, depth + 1, "right");
  char tabs[kPrintDepth + 1];
  std::memset(tabs, '\t', static_cast<size_t>(depth));
  tabs[depth] = 0;
  const void *k = key_of(t->key_kind, n->object);
  const unsigned dl = static_cast<unsigned>(depth), ll = static_cast<unsigned>(std::strlen(label) + 1);
  const unsigned pl = sizeof n->priority;
  if (t->key_kind <= RST_KEY_RH_PTR) {
    tr_record_data_1(KVQD_TRC_COMP, 381, 5, &depth, pl, tabs, dl, label, ll, &n->priority, pl, k,
                     static_cast<unsigned>(sizeof(vn_resource_handle_t)));
  } else {
    const char *name = t->key_kind <= RST_KEY_MNPD_NAME ? static_cast<const char *>(k) : "NULL";
    tr_record_data_1(KVQD_TRC_COMP, 382, 5, &depth, pl, tabs, dl, label, ll, &n->priority, pl, name,
                     static_cast<unsigned>(std::strlen(name) + 1));
  }
  rc |= print(t, n->left, depth + 1, "left");
  return rc;
}

}  // namespace

int rst_cmp_handles(const void *a, const void *b) {
  vn_resource_handle_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  uint16_t xh[2], yh[2];
  std::memcpy(xh, &x.header, 4);
  std::memcpy(yh, &y.header, 4);
  if (xh[0] != yh[0]) return xh[0] < yh[0] ? -1 : 1;
  if ((xh[0] & 0x6000) == 0x4000 && xh[1] != yh[1]) return xh[1] < yh[1] ? -1 : 1;
  for (int i = 0; i < 4; ++i)
    if (x.id[i] != y.id[i]) return x.id[i] < y.id[i] ? -1 : 1;
  return 0;
}

void rst_init(rsearch_tree_t *tree, uint32_t key_kind) {
  kvqd_pool_set_size(POOL_RSEARCH_NODE, sizeof(rsearch_node_t));
  tree->root = nullptr;
  tree->count = 0;
  tree->seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
  tree->key_kind = key_kind;
  tree->index = nullptr;
}

int rst_insert(rsearch_tree_t *tree, void **object) {
  if (tree->index) {
    if (void *found = index_find(tree, *object)) {
      *object = found;
      return 0;
    }
  }
  trace_step(tree, "pre-insert");
  bool rotating = false;
  void *obj = *object;
  int rc = insert(tree, &tree->root, object, rotating);
  if (rc) index_add(tree, obj);
  return rc;
}

int rst_find(rsearch_tree_t *tree, void **object) {
  if (tree->index) {
    void *found = index_find(tree, *object);
    if (found) *object = found;
    return found != nullptr;
  }
  for (rsearch_node_t *n = tree->root; n;) {
    int c = cmp(tree, *object, n->object);
    if (c == 0) {
      *object = n->object;
      return 1;
    }
    n = c < 0 ? n->left : n->right;
  }
  return 0;
}

int rst_delete(rsearch_tree_t *tree, void **object) {
  rsearch_node_t **link = &tree->root;
  while (*link) {
    int c = cmp(tree, *object, (*link)->object);
    if (c == 0) break;
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  if (!*link) return 0;
  trace_step(tree, "pre-delete");
  *object = (*link)->object;
  remove_node(tree, link, "delete");
  return 1;
}

int rst_visit_delete(rsearch_tree_t *tree, rst_visit_fn fn, void *arg) {
  trace_step(tree, "pre-vdelete");
  return visit_delete(tree, &tree->root, fn, arg);
}

void rst_visit(rsearch_tree_t *tree, rst_visit_fn fn, void *arg) { visit(tree->root, fn, arg); }

int rst_visit_rc(rsearch_tree_t *tree, rst_visit_fn fn, void *arg) {
  return visit_rc(tree->root, fn, arg);
}

void rst_array(rsearch_tree_t *tree, void ***array, uint32_t *count) {
  *count = tree->count;
  if (tree->count == 0) {
    *array = nullptr;
    return;
  }
  *array = static_cast<void **>(kvqd_malloc(sizeof(void *) * tree->count));
  uint32_t i = 0;
  fill(tree->root, *array, i);
}

void rst_clean(rsearch_tree_t *tree) {
  index_free(tree);
  clean(tree, tree->root);
  tree->root = nullptr;
  tree->count = 0;
}

int rst_print(rsearch_tree_t *tree) {
  int rc = print(tree, tree->root, 1, "root");
  if (rc) trc_printf("**** Not all levels printed; there are more than %d levels.\n", kPrintDepth);
  return rc;
}
