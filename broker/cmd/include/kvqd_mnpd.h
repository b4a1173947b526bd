/* kvqd_mnpd: management-node peer domains as the command layer sees them — the domain blocks
 * and membership array that the domain-configuration layer fills, peer-domain bit maps, the
 * peer-domain tracking blocks of commands, preferred and alternate nodes and the per-class
 * preferred-node cache. On a node that manages no peer domain every table is empty and every
 * lookup answers "none". Main thread only. */
#ifndef KVQD_MNPD_H
#define KVQD_MNPD_H

#include <stdint.h>

#include "kvqd_rstree.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqputils_cmd.h"

struct cmd_trkng_blk;
struct log_conn_cb;

#define MNPD_EYE 0x4d4e5044u
#define PTB_EYE 0x50544230u
#define ICLUSTER_HASH_EYE 0x43494854u
#define ICLUSTER_HASH_BUCKETS 256u
#define PNC_EYE 0x50504e43u
#define NO_NODE 65535u

/* ---- management-node peer-domain blocks (made by the domain layer) ------------------------ */
typedef struct mn_pd_member {
  int32_t node;  /* management-domain node number; negative when the member is marked */
} mn_pd_member_t;

typedef struct mn_pd_blk {
  const char *name;             /* key of mn_pd_tree (first field: key kind 4) */
  uint32_t eye_catcher;
  uint16_t id;                  /* its index in idxctrl_mn_pd_blk */
  uint16_t node_count;          /* nodes of the domain known to this management node */
  uint16_t active_nodes;
  uint16_t dfl;                 /* the domain's daemon functional level */
  uint32_t vrmf;                /* the highest code level its members reported, 0 none */
  uint64_t internal_cluster_id; /* low word keys the cluster-ID hash table */
  struct mn_pd_blk *hash_next;
  struct mn_pd_blk *list_next;  /* mn_peer_domains list, ascending id order */
  uint32_t member_count;
  mn_pd_member_t *members;      /* list order */
} mn_pd_blk_t;

/* One entry per management-domain node number (mn_peer_entry_array). */
typedef struct mn_peer_entry {
  uint16_t member;   /* the node number (top bit 0x8000 a mark) when in a domain, else 0 */
  uint16_t flags;
  mn_pd_blk_t *pd;
} mn_peer_entry_t;

extern mn_peer_entry_t *mn_peer_entry_array;  /* null without a management-domain role */
extern uint32_t mn_peer_entry_count;          /* entries of that array */
extern mn_pd_blk_t *mn_peer_domains;          /* list head, in list order */
extern uint32_t mn_peer_domains_count;
extern uint32_t online_mn_in_peer_domains_count;
extern rsearch_tree_t mn_pd_tree;              /* domains by name */
extern uint64_t internal_cluster_id;          /* this daemon's own peer domain */

typedef struct icluster_ID_hash_table {
  uint32_t eye_catcher;
  uint32_t shift;
  uint32_t mask;
  mn_pd_blk_t *buckets[ICLUSTER_HASH_BUCKETS];
} icluster_ID_hash_table_t;
extern icluster_ID_hash_table_t *icluster_ID_hash_table;
void alloc_icluster_ID_hash_table(void);
uint32_t icluster_ID_hash(uint64_t id);

/* The tests' builder: a new domain block with its members, indexed, listed, named and hashed;
 * its members' membership entries set (a negative member is marked). Null, and nothing
 * changed, for an empty or known name, a member 0 or above 32767, a member given twice or
 * already in a domain. Removing undoes all of it; removing the last domain frees the
 * membership array and the cluster-ID hash table. */
mn_pd_blk_t *mnpd_build_domain(const char *name, uint64_t internal_cluster_id,
                               const int32_t *members, uint32_t member_count);

/* ---- memberships as managed nodes report them ------------------------------------------------ */
#define MN_PD_ONLINE 0x1u        /* the member is counted online */
#define MN_PD_OFFLINE 0x2u       /* the member is marked offline */
#define MN_PD_CHANGED 0x4u       /* an existing membership changed its offline state */
#define MN_PD_SELF 0x8u          /* the member is the reporting node itself */
#define MN_PEER_REPORTED 0x0001u /* entry flag: the node speaks for itself */
#define MN_PD_NAME_MAX 255u      /* longest peer-domain name a report may carry */
extern uint32_t mn_in_peer_domains_count; /* member entries over all blocks */
/* One member of the peer domain a managed node (`reporter`, its management-domain number)
 * reported. The name is `name_len` bytes, not NUL-terminated; a name that is empty, longer
 * than MN_PD_NAME_MAX or holds a NUL byte, a member that is no managed node, and a domain
 * that would need index 65535 record nothing (0). */
uint32_t dcfg_add_mn_in_pd(const char *name, uint32_t name_len, uint16_t reporter, int offline,
                           uint32_t member_id_hi, uint32_t member_id_lo, uint32_t cluster_id_hi,
                           uint32_t cluster_id_lo);
/* Takes the node out of its peer domain (or clears its reported mark when it is in none). The
 * entry, or null when there is no array or the removal freed it; *freed_key the cluster key of
 * a block that was freed, else 0. */
mn_peer_entry_t *dcfg_rm_mn_in_pd(uint16_t node, uint32_t *freed_key);
void delete_mn_from_pd(mn_peer_entry_t *e, uint32_t *freed_key);
/* A new array of `count` entries keeping flags and memberships; a member at or beyond
 * `count` is an internal error (the records of dropped nodes go first). */
void resize_mn_peer_entry_array(uint32_t count);
void dcfg_remove_mn_pd(mn_pd_blk_t *pd);
/* Frees every domain block and the membership array (tests, reloads). */
void dcfg_clear_mn_pds(void);
mn_pd_blk_t *mnpd_by_id(uint32_t id);

/* ---- peer-domain tracking blocks ----------------------------------------------------------- */
typedef struct ptb_entry {
  uint16_t pd_id;
  uint16_t preferred;   /* 65535 once sent there */
  uint16_t hops;
  uint16_t serving;     /* 0 before and after its serving node failed */
  uint16_t zero;
  uint16_t flags;       /* PTBE_F_* */
  uint16_t node_count;
} ptb_entry_t;
#define PTBE_F_DONE 0x1u
#define PTBE_F_REFRESH 0x4u
#define PTBE_F_HELD 0x8u
#define PTB_F_HAS_IW_ACCESS 0x1u

typedef struct peer_domain_trkng_blk {
  uint32_t eye_catcher;
  struct cmd_trkng_blk *owner;
  node_list_t *nodes;   /* managed nodes in no management-node peer domain, or null */
  uint16_t count;
  uint16_t flags;
  ptb_entry_t entries[];
} peer_domain_trkng_blk_t;

/* A block with room for `room` entries (none used); counts "ptb's created". */
peer_domain_trkng_blk_t *ptb_new(uint32_t room);
/* Frees the block and its node list; counts "ptb's freed". Null is ignored. */
void free_ptb(peer_domain_trkng_blk_t *ptb);
peer_domain_trkng_blk_t *alloc_ptb(uint32_t class_id, const vqp_bit_map_t *peer_map);
/* The tracking-block release hook (ctb_release_parts): frees the block's peer-domain tracking
 * block. */
void cmd_release_ctb_parts(struct cmd_trkng_blk *ctb);

/* ---- peer bit maps and conversions ---------------------------------------------------------- */
vqp_bit_map_t *make_peer_bit_map_from_names(const struct log_conn_cb *lc, int probe_mode,
                                            const char *const *names, uint32_t count,
                                            const char **failing);
vqp_bit_map_t *invert_peer_bit_map(const struct log_conn_cb *lc, vqp_bit_map_t *m);
/* Moves the member nodes of the node map to their domains' bits (marked members stay with
 * keep_marked); the node map keeps the other nodes (its count may reach 0; the caller frees
 * it). */
vqp_bit_map_t *convert_nbm_to_pbm(const cluster_domain_info_t *d, vqp_bit_map_t *node_map,
                                  int keep_marked);
vqp_bit_map_t *convert_pbm_to_nbm(const cluster_domain_info_t *d, vqp_bit_map_t *peer_map);
peer_domain_trkng_blk_t *vqp_make_ptb_from_names(const struct log_conn_cb *lc, uint32_t class_id,
                                                 const char *const *names, uint32_t count,
                                                 const char **failing);
peer_domain_trkng_blk_t *vqp_make_ptb_from_rh(const vn_resource_handle_t *rh);

/* ---- preferred and alternate nodes ------------------------------------------------------------ */
#define PNP_OPT_SELF_NONE 0x1u  /* a node outside any domain answers 65535 */
#define PNP_OPT_DOMAIN 0x2u     /* answer 0 with the domain instead of its preferred node */
uint16_t get_preferred_node_in_pd(const vn_resource_handle_t *rh, uint32_t options,
                                  uint32_t pd_filter, uint16_t *hops, mn_pd_blk_t **pd);
uint16_t get_mnpd_pn(uint32_t class_id, const mn_pd_blk_t *pd);
uint16_t get_alt_node_in_mnpd(struct cmd_trkng_blk *ctb, uint16_t failed, ptb_entry_t **entry);
ptb_entry_t *get_ptb_info_from_node(peer_domain_trkng_blk_t *ptb, uint16_t node);
ptb_entry_t *get_ptb_info_from_mnpd_id(peer_domain_trkng_blk_t *ptb, uint16_t pd_id);
uint16_t get_mnpd_id_from_node(uint16_t node);
/* A cluster handle (fourth id word negative) carries its domain's internal cluster ID in its
 * first two id words (high, low); other handles give null. */
mn_pd_blk_t *get_mnpd_from_rh(const vn_resource_handle_t *rh);
uint16_t get_pd_hop_count(uint16_t pd_id);

/* ---- preferred-node cache ---------------------------------------------------------------------- */
typedef struct mnpd_preferred_node_cache {
  uint32_t eye_catcher;
  uint32_t classes;     /* MtypGlobal classes */
  uint32_t per_class;   /* capacity in domain ids */
  uint16_t nodes[];     /* classes x per_class, in sorted class order */
} mnpd_preferred_node_cache_t;
extern mnpd_preferred_node_cache_t *mnpd_pnc;
/* The class's row of the cache (null for a class that is not MtypGlobal or before the cache). */
uint16_t *mnpd_pnc_row(uint32_t class_id);
void update_mnpd_pnc_with_new_pd(uint16_t pd_id);
void update_mnpd_pnc(uint32_t class_id, uint16_t pd_id, uint16_t node);
void reset_mnpd_pn(const mn_pd_blk_t *pd, int32_t node);

/* ---- differences and removal ------------------------------------------------------------------- */
void get_diff_ptbs(peer_domain_trkng_blk_t *a, peer_domain_trkng_blk_t *b,
                   peer_domain_trkng_blk_t **r1, peer_domain_trkng_blk_t **r2, int want_r2,
                   int always_resend);
/* 1 removed, 0 not there, -1 no target set. */
int remove_node_from_node_list(struct cmd_trkng_blk *ctb, uint16_t node);

/* ---- class node-list maps ------------------------------------------------------------------------ */
/* which: 0 the peer-domain map, otherwise the other modes' map; class id 8191 for every class. */
void add_node_to_class_nlm(int which, uint32_t class_id, uint32_t node);
void remove_node_from_class_nlm(int which, uint32_t class_id, uint32_t node);
/* The serving node of a subdivided class in the management domain. */
uint16_t find_first_node_in_map_DD(uint32_t class_id);
/* Clears the remembered preferred node of MtypGlobal classes' handle records naming the node. */
void reset_prf_node(uint16_t node);

#endif
