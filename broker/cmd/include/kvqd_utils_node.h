/* kvqd_utils (node part): the daemon-side views over the domains' node tables that the command
 * layer queries — node entries by number, ID and name, node-list maps, differences of node
 * lists and the daemon functional level of a release level.
 *
 * The node tables themselves are loaded by the domain-configuration layer into
 * cluster_domain_info (kvqd_peer.h): `nodes_by_number` is an array of node_ID_info_t pointers
 * indexed by node number, `node_count` entries long (null where a number is unused). While that
 * layer is the single-node stand-in there is no table, and every lookup takes the paths of a
 * daemon without a domain. Main thread only. */
#ifndef KVQD_UTILS_NODE_H
#define KVQD_UTILS_NODE_H

#include <stddef.h>
#include <stdint.h>

/* The domain entries are declared by the peer layer (kvqd_peer.h); that header cannot share a
 * translation unit with the class-definition header, so the command modules see the entry only
 * through the calls below. */
typedef struct cluster_domain_info cluster_domain_info_t;
typedef struct log_conn_cb log_conn_cb_t;
/* The entry of a cluster mode (0 peer domain, 1 management domain, 2 management-node peer
 * domains). */
cluster_domain_info_t *domain_entry(int mode);
/* One more than the highest node number of the domain's table (0 without a table). */
uint32_t domain_node_count(const cluster_domain_info_t *d);

/* Node configuration table types (second word of the table). */
enum {
  NT_MANAGED_NODE = 1, NT_NODE_GROUP_NAME = 2, NT_MCP = 3, NT_SR_CLUSTER_NODE = 4
};

#define NODE_F_UP 0x0001u

typedef struct node_ID_info {
  uint64_t node_id;
  struct node_ID_info *hash_next;
  uint32_t table_type;
  uint16_t node_number;  /* 0: unused entry */
  uint16_t flags;
  uint16_t dfl;          /* daemon functional level */
  const char *name;      /* the node's (first) name, null when it has none */
} node_ID_info_t;

/* The node-table entry of a number in a domain, or null. */
node_ID_info_t *node_entry(const cluster_domain_info_t *d, uint32_t node_number);
/* The domain's mode (0 to 2), -1 for null. */
int domain_mode(const cluster_domain_info_t *d);
/* This daemon's node number in the domain (0 when it has none). */
uint16_t domain_local_node_number(const cluster_domain_info_t *d);
/* The active daemon functional level of the peer domain. */
uint16_t peer_active_dfl(void);
/* The table type of a domain's configuration table (0 without one). */
uint32_t domain_table_type(const cluster_domain_info_t *d);

/* ---- node-ID hash table ------------------------------------------------------------------ */
#define NODE_ID_HASH_EYE 0x4e494854u
#define NODE_ID_HASH_BUCKETS 1024u
typedef struct node_ID_hash_table {
  uint32_t eye_catcher;
  uint32_t shift;
  uint32_t low_mask;
  uint32_t high_mask;
  node_ID_info_t *buckets[NODE_ID_HASH_BUCKETS];
} node_ID_hash_table_t;
extern node_ID_hash_table_t *node_ID_hash_table;
void alloc_node_ID_hash_table(void);
uint32_t node_ID_hash(uint64_t id);
/* Chains an entry into its bucket (the domain layer calls it for every entry it loads). */
void node_ID_hash_add(node_ID_info_t *e);
void node_ID_hash_remove(node_ID_info_t *e);
/* Test and reload support: empties and frees the table. */
void free_node_ID_hash_table(void);

node_ID_info_t *get_nodeID_info_from_ID(const cluster_domain_info_t *d, uint32_t id_low,
                                        uint32_t id_high);
uint16_t get_node_num_from_ID(const cluster_domain_info_t *d, uint64_t id);
/* The entry of a node name (first name) in a domain, or null. */
node_ID_info_t *get_node_info_from_name(const cluster_domain_info_t *d, const char *name);

/* ---- node groups --------------------------------------------------------------------------- */
/* A named group of a domain's nodes, kept in the domain's node-group tree (cluster_domain_info
 * name2_tree, key kind 3: the name is the second field). One allocation holding the numbers
 * and the name; the tree's clean-up clears the first word and frees it. */
#define NODE_GROUP_EYE 0x4e475250u
typedef struct node_group {
  uint32_t eye_catcher;
  const char *name;
  uint32_t count;
  uint16_t nodes[];  /* node numbers of the domain; 0 for a member no node bears */
} node_group_t;
/* A new group record (not yet in a tree). */
node_group_t *make_node_group(const char *name, const uint16_t *nodes, uint32_t count);
/* Puts the group into the domain's tree (made on first use). 0 when a group of that name is
 * there already (the record is then freed). */
int add_node_group(cluster_domain_info_t *d, node_group_t *g);
/* The group of a name in the domain, or null. */
const node_group_t *get_node_group(const cluster_domain_info_t *d, const char *name);
/* Frees the domain's groups and tree. */
void clear_node_groups(cluster_domain_info_t *d);

/* After the node tables of a domain changed: the sessions of that domain in the connection
 * index, clients and peers, take the local node name (mode 0 every session, mode 1 client
 * sessions), or in mode 2 each peer session the name of its own node number. */
void update_local_node_names(cluster_domain_info_t *d, const char *name);
/* The same rule for one session of the domain of `mode` (a new peer session takes its first
 * name through it). */
void update_session_node_name(log_conn_cb_t *lc, int mode, const char *name);

extern const char Unknown_Node_Name[];
const char *get_node_name_from_number(int mode, uint32_t node_number);
/* 0 when the name is the local node's name or its second name. */
int cmp_local_node_name(const char *name);
/* The names of a node-ID array value ({count, 0, count IDs}) as a string-array value for the
 * client: {count, 0, count {offset, length}, names}, offsets from the value's start, lengths
 * with the terminating zero, the size a multiple of 8. *names gets the kvqd_malloc'ed value;
 * the result is its size. The domain is the command's session domain, the peer domain for a
 * command to management-node peer domains while this node is in one. */
struct cmd_trkng_blk;
uint32_t xlate_node_ID_to_NNL(const struct cmd_trkng_blk *ctb, const void *ids, void **names);

/* ---- node-list maps ------------------------------------------------------------------------ */
/* A growable bit map in one pointer-sized slot: word count, bits set, then the words. */
typedef struct node_list_map {
  uint32_t words;
  uint32_t count;
  uint32_t bits[];
} node_list_map_t;
/* 1 when the node was newly added. */
int add_node_to_nlm(node_list_map_t **slot, uint32_t node);
void remove_node_from_nlm(node_list_map_t **slot, uint32_t node);
int check_node_in_nlm(const node_list_map_t *map, uint32_t node);

/* A registration's node slot: either one node number kept in place (its flag bit set in
 * `flags`) or a map. `kind` is 0x1, 0x2 or 0x10 and names both the slot and its flag. */
typedef struct nlm_reg_slots {
  uintptr_t slot[3];
  uint16_t flags;
} nlm_reg_slots_t;
int add_node_to_reg_nlm(nlm_reg_slots_t *reg, uint32_t node, uint32_t kind);
void remove_node_from_reg_nlm(nlm_reg_slots_t *reg, uint32_t node, uint32_t kind);
int check_node_in_reg_nlm(const nlm_reg_slots_t *reg, uint32_t node, uint32_t kind);
void free_reg_nlms(nlm_reg_slots_t *reg);

/* ---- node lists ------------------------------------------------------------------------------ */
/* A count and that many ascending ranges of node numbers. */
typedef struct node_range {
  uint16_t first;
  uint16_t last;
} node_range_t;
typedef struct node_list {
  uint32_t count;
  node_range_t ranges[];
} node_list_t;
node_list_t *alloc_node_list(uint32_t count);
size_t node_list_size(uint32_t count);
/* Results are null when they hold no range; b_minus_a only when wanted (non-null). */
void get_diff_node_lists(const node_list_t *a, const node_list_t *b, node_list_t **a_minus_b,
                         node_list_t **b_minus_a);
/* A new list without `node`; *removed tells whether it was there (else the copy is equal). */
node_list_t *node_list_without(const node_list_t *list, uint32_t node, int *removed);

/* ---- functional levels ------------------------------------------------------------------------ */
typedef struct vrmf_dfl {
  uint32_t vrmf;
  uint16_t dfl;
} vrmf_dfl_t;
#define VRMF_TO_DFL_ROWS 12
extern const vrmf_dfl_t vrmf_to_dfl_map[VRMF_TO_DFL_ROWS];
uint16_t vrmf_to_dfl(uint32_t vrmf);

#endif
