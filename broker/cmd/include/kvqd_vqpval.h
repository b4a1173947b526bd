/* kvqd_vqpval: validation of client commands. One validation and one release routine per
 * command family; the client command table names them per code. A validation routine returns
 * 0 and its validated data through `out`, or an error code and an error descriptor through
 * `out`. Main thread only. */
#ifndef KVQD_VQPVAL_H
#define KVQD_VQPVAL_H

#include <stdint.h>

#include "kvqd_vqputils_cmd.h"

struct log_conn_cb;

typedef uint32_t (*vqp_val_fn)(struct log_conn_cb *lc, const uint8_t *cmd, void **out,
                               cmd_work_rec_t *rec);
typedef void (*vqp_rel_fn)(void *data);

/* Around the validation of one batch's commands: class names are looked up once a batch, and
 * a class-not-defined descriptor is laid out in room(arg, size), which the batch keeps (null:
 * in memory of its own). */
void vqpval_batch_begin(vqp_ced_room_fn room, void *arg);
void vqpval_batch_end(void);
/* The class id of a name, looked up once a batch (`memo`: the batch remembers the name), and
 * the refusal of a name that is not defined, laid out in the batch's room when there is one. */
uint32_t vqpval_class_id(const char *name, size_t len, int *memo);
cmd_err_desc_t *vqpval_class_missing(const struct log_conn_cb *lc, const char *name, size_t len, int memo);

/* ---- validated data -------------------------------------------------------------------------- */
typedef struct vqpvd_enumerate {
  vqp_node_sel_t targets;
  uint16_t class_id;
  char *select;
  uint32_t perm_mask;  /* enumerate permitted */
} vqpvd_enumerate_t;

typedef struct vqpvd_register {
  vqp_node_sel_t targets;
  uint16_t class_id;
  char *select;
  char *client_select;
  char kind;
  int nnl_requested;
  vqp_reg_exprs_t exprs;
  vqp_id_list_t attrs;
} vqpvd_register_t;

typedef struct vqpvd_query_attrs {
  vqp_node_sel_t targets;
  uint16_t class_id;
  char *select;
  char kind;
  int nnl_requested;
  uint32_t class_attr_count;
  vqp_id_list_t attrs;
} vqpvd_query_attrs_t;

typedef struct vqpvd_qdef {
  uint16_t class_id;
  char kind;
  vqp_id_list_t ids;
} vqpvd_qdef_t;

typedef struct vqpvd_online {
  uint32_t count;
  uint64_t *nodes;
} vqpvd_online_t;

typedef struct vqpvd_define {
  uint16_t class_id;
  vqp_av_result_t values;
  uint64_t target;
  uint32_t node;      /* subdivided class: the node the locator value names (has_node) */
  int has_node;
  struct peer_domain_trkng_blk *ptb;  /* management domain: the named peer domain (taken) */
} vqpvd_define_t;

typedef struct vqpvd_set_attrs {
  vqp_node_sel_t targets;
  uint16_t class_id;
  char *select;
  char kind;
  vqp_av_result_t values;
} vqpvd_set_attrs_t;

typedef struct vqpvd_class {
  uint16_t class_id;
} vqpvd_class_t;

typedef struct vqpvd_undefine {
  uint16_t class_id;
  struct peer_domain_trkng_blk *ptb;  /* management domain: the handle's peer domain (taken) */
} vqpvd_undefine_t;

typedef struct vqpvd_action {
  vqp_node_sel_t targets;
  node_list_t *nodes;
  uint16_t class_id;
  int32_t action_id;
} vqpvd_action_t;

typedef struct vqpvd_acl {
  vqp_node_sel_t targets;
  node_list_t *nodes;
  uint16_t class_id;
  char *select;
  uint32_t acl_type;
} vqpvd_acl_t;

/* ---- validation routines ---------------------------------------------------------------------- */
#define VQPVAL_DECL(name) uint32_t vqpval_##name(struct log_conn_cb *lc, const uint8_t *cmd, void **out, \
                                           cmd_work_rec_t *rec)
VQPVAL_DECL(enumerate);
VQPVAL_DECL(enumerate_perm);
VQPVAL_DECL(register);
VQPVAL_DECL(unreg);
VQPVAL_DECL(qevent);
VQPVAL_DECL(query_attrs);
VQPVAL_DECL(qdef_class);
VQPVAL_DECL(qdef_pattr);
VQPVAL_DECL(qdef_dattr);
VQPVAL_DECL(qdef_sd);
VQPVAL_DECL(qdef_vv);
VQPVAL_DECL(qdef_action);
VQPVAL_DECL(val_rsrc_handles);
VQPVAL_DECL(define_rsrc);
VQPVAL_DECL(undefine_rsrc);
VQPVAL_DECL(refresh_cfg);
VQPVAL_DECL(set_attrs);
VQPVAL_DECL(invoke_action_0);
VQPVAL_DECL(invoke_action);
VQPVAL_DECL(online_0);
VQPVAL_DECL(online);
VQPVAL_DECL(offline);
VQPVAL_DECL(reset);
VQPVAL_DECL(get_acl);
VQPVAL_DECL(set_acl);
#undef VQPVAL_DECL

/* ---- release routines ------------------------------------------------------------------------- */
void vqpfvd_enumerate(void *d);
void vqpfvd_register(void *d);
void vqpfvd_query_attrs(void *d);
void vqpfvd_qdef(void *d);
void vqpfvd_define_rsrc(void *d);
void vqpfvd_undefine_rsrc(void *d);
void vqpfvd_refresh_cfg(void *d);
void vqpfvd_set_attrs(void *d);
void vqpfvd_invoke_action(void *d);
void vqpfvd_online(void *d);
void vqpfvd_get_acl(void *d);
void vqpfvd_set_acl(void *d);
/* Families without validated data: they must receive none. */
void vqpfvd_unreg(void *d);
void vqpfvd_qevent(void *d);
void vqpfvd_val_rsrc_handles(void *d);
void vqpfvd_offline(void *d);
void vqpfvd_reset(void *d);

/* 0, or 0x30046 (message 145) in a management-domain session when no node serves the class. */
uint32_t check_for_nodes_in_cluster(const struct log_conn_cb *lc, uint32_t class_id,
                                    cmd_err_desc_t **ced);

/* The handle check of commands by handle: 0, 0x3002c (message 93), 0x30046 (message 145) or
 * 0x30049 (message 151, the class name) for a handle the session's domain does not serve. The
 * class id (the first word's low 13 bits) is stored in every case; a descriptor is made only
 * when ced is given. */
uint32_t check_resource_handle(const vn_resource_handle_t *rh, uint32_t *class_id,
                               cmd_err_desc_t **ced, const struct log_conn_cb *lc);

#endif
