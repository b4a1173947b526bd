/* kvqd_cmdu_rh: the broker's shared record per resource handle (rsrc_handle_cb), kept in a
 * balanced tree per class, the run-time state the command layer keeps per class, and the
 * assignment of a command's handles to its local and remote handle lists. Main thread only. */
#ifndef KVQD_CMDU_RH_H
#define KVQD_CMDU_RH_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_rstree.h"
#include "kvqd_utils_node.h"
#include "vn/cdef.h"
#include "vn/cu_types.h"

/* Record flags. */
#define RHCB_F_BIND_REQ 0x1u
#define RHCB_F_BOUND 0x2u
#define RHCB_F_RM_DOWN 0x4u
#define RHCB_F_UNBIND_REQ 0x8u
#define RHCB_F_PN_VALID 0x1000u
#define RHCB_F_UNDEFINED 0x4000u
#define RHCB_F_BIND_FAILED 0x8000u

typedef struct rsrc_handle_cb {
  vn_resource_handle_t rh;  /* first: the tree's key (key kind 0) */
  uint32_t refs;            /* one resource may have more than 65,535 users */
  uint16_t flags;
  uint32_t token[2];
  union {
    void *inst;             /* resource instance (peer domain, unscoped) */
    uint16_t preferred;     /* remembered preferred node (RHCB_F_PN_VALID) */
  } u;
  void *acl;                /* freed with the record */
} rsrc_handle_cb_t;

/* Handle-list entry flags. */
#define RHCL_F_DONE 0x1u
#define RHCL_F_ANSWERING 0x2u
#define RHCL_F_ERROR 0x4u
#define RHCL_F_UNDEF_OK 0x8u
#define RHCL_F_ACCESS_OK 0x10u
#define RHCL_F_ACCESS_DENIED 0x20u
#define RHCL_F_SECOND_PASS 0x200u

/* Run-time state of a loaded class (rsrc_class_ctrl::rt), made on first use. */
struct rsrc_class_rt {
  rsearch_tree_t rh_tree;         /* rsrc_handle_cb records by handle */
  rsrc_handle_cb_t class_rh;      /* the class's own record: target of class-level commands */
  node_list_map_t *nlm[2];        /* node-list maps: [0] peer domain, [1] other modes */
  uint16_t *pnc_row;              /* the class's row of the preferred-node cache, or null */
  uint32_t flags;
};
typedef struct rsrc_class_rt rsrc_class_rt_t;

/* The class's run-time state (created on first use); null for an id without a loaded class. */
rsrc_class_rt_t *class_rt(uint32_t class_id);
/* Hands a reloaded class's run-time state (records, tree, maps) from its old control block to
 * its new one; the loader then moves rh_tree itself. */
void class_rt_move(rsrc_class_ctrl *to, rsrc_class_ctrl *from);
/* Frees a class's run-time state: the tree lets go of its records (those still named by
 * handle lists live on until the lists let go), the maps are freed. Installed as
 * cdef_free_class_rt, so a class the loader frees takes its state with it. */
void class_rt_free(rsrc_class_ctrl *cc);
/* Frees every class's run-time state and records (tests, reloads). */
void free_class_rts(void);

/* The record of a handle in its class's tree, or null. */
rsrc_handle_cb_t *rh_find(const vn_resource_handle_t *rh);
/* Drops one reference; frees the record when none is left (the tree holds one while it is in
 * the tree). Installed as the handle lists' rhcb_release. */
void rhcb_drop(void *rhcb);

/* The record of a handle in the class's tree, made from *spare (zeroed, the class's manager
 * state copied, the tree's reference) when the tree has none: *spare is then used up. */
rsrc_handle_cb_t *rh_find_or_insert(rsrc_class_rt_t *rt, const vn_resource_handle_t *rh,
                                    rsrc_handle_cb_t **spare);
/* A zeroed record from the pool; rhcb_free_spare returns an unused one (with its ACL). */
rsrc_handle_cb_t *rhcb_new(void);
void rhcb_free_spare(rsrc_handle_cb_t *r);

/* Places the block's handles in its local (hlist[0]) and remote (hlist[1]) lists and returns
 * how many were placed. */
uint32_t cmdu_assign_rsrc_hndls(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rhs,
                                uint32_t count);

#endif
