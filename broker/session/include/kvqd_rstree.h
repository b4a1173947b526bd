/* kvqd_rstree: the balanced search tree (a treap: binary search tree by key, min-heap by a
 * random priority drawn per node). Stores pointers to the callers' objects, never copies. */
#ifndef KVQD_RSTREE_H
#define KVQD_RSTREE_H

#include <stdint.h>

typedef struct rsearch_node {
  uint32_t priority;
  void *object;
  struct rsearch_node *left;
  struct rsearch_node *right;
} rsearch_node_t;

/* Key kinds. */
enum {
  RST_KEY_RH = 0,       /* object starts with a vn_resource_handle_t */
  RST_KEY_RH_PTR = 1,   /* object's first field points to a vn_resource_handle_t */
  RST_KEY_NAME = 2,     /* object's first field points to a name (pool kind 7) */
  RST_KEY_NG_NAME = 3,  /* object's second field points to a name */
  RST_KEY_MNPD_NAME = 4 /* object's first field points to the peer-domain name */
};

typedef struct rsearch_tree {
  rsearch_node_t *root;
  uint32_t count;
  uint32_t seed;
  uint32_t key_kind;
  /* Handle-keyed trees that grow large also keep a hash of their objects beside the tree, so a
   * lookup costs a probe or two instead of a walk through the levels. Owned by the tree. */
  struct rst_index *index;
} rsearch_tree_t;

typedef int (*rst_visit_fn)(void *object, void *arg);

void rst_init(rsearch_tree_t *tree, uint32_t key_kind);
int rst_insert(rsearch_tree_t *tree, void **object);
int rst_find(rsearch_tree_t *tree, void **object);
int rst_delete(rsearch_tree_t *tree, void **object);
int rst_visit_delete(rsearch_tree_t *tree, rst_visit_fn fn, void *arg);
void rst_visit(rsearch_tree_t *tree, rst_visit_fn fn, void *arg);
int rst_visit_rc(rsearch_tree_t *tree, rst_visit_fn fn, void *arg);
void rst_array(rsearch_tree_t *tree, void ***array, uint32_t *count);
void rst_clean(rsearch_tree_t *tree);
/* Trace dump of the whole tree (category rstree at level 4 or more). Returns 0, or 1 when
 * levels below 24 were not printed. */
int rst_print(rsearch_tree_t *tree);
/* Handle order of key kinds 0 and 1 (negative, 0, positive). */
int rst_cmp_handles(const void *a, const void *b);

#endif
