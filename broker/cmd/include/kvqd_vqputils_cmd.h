/* kvqd_vqputils (command part): command targets — node bit maps and node lists, the routing
 * kind of a class, the single target of a batched command and the functional-level test for
 * batches — and the checks of select strings, event expressions, attribute, action and
 * attribute-value lists against the loaded class definitions. Main thread only. */
#ifndef KVQD_VQPUTILS_CMD_H
#define KVQD_VQPUTILS_CMD_H

#include <stddef.h>
#include <stdint.h>

#include "kvqd_utils_node.h"
#include "kvqd_vqpcmd.h"
#include "kvqd_vqputils.h"
#include "vn/cdef.h"
#include "vn/cu_expr.h"

struct log_conn_cb;

/* Routing kinds. */
#define RT_NODES 0x2000u
#define RT_PEER_DOMAINS 0x4000u
/* Session scopes (top bits of the session's flag word). */
#define SCOPE_LOCAL 0x20000000u
#define SCOPE_PD 0x40000000u
#define SCOPE_DM 0x80000000u

/* Class properties. */
enum : uint32_t {
  CP_HasIWAccess = 0x1, CP_HasResources = 0x2, CP_CanControl = 0x4, CP_CanDefine = 0x8,
  CP_CanBatchDefine = 0x400, CP_CanBatchUndefine = 0x800, CP_CanBatchSetAttr = 0x1000,
  CP_MtypDivided = 0x2000, CP_MtypCentral = 0x4000, CP_MtypGlobal = 0x8000
};
#define PATTR_SELECT 0x10u
#define ATTR_ID_APD 0x7ffffffe
#define ATTR_ID_NNL 0x7fffffff
#define VAR_TYPE_QUANTUM 3u

/* The loaded class of an id, or null (ids beyond the table or unused). */
rsrc_class_ctrl *vqp_class(uint32_t class_id);
/* The session's domain entry, or null. */
cluster_domain_info_t *vqp_session_domain(const struct log_conn_cb *lc);
uint32_t vqp_session_scope(const struct log_conn_cb *lc);

/* ---- bit maps ------------------------------------------------------------------------------- */
typedef struct vqp_bit_map {
  uint32_t words;
  uint32_t highest;  /* highest index the map can hold */
  uint32_t count;    /* bits set */
  uint32_t bits[];
} vqp_bit_map_t;

vqp_bit_map_t *alloc_bit_map(uint32_t highest);
void set_bit_map(vqp_bit_map_t *m, uint32_t n);
int test_bit_map(const vqp_bit_map_t *m, uint32_t n);

/* Argument mode (names from a command): a name that matches nothing stops the walk, the map
 * is freed and *failing names it. Probe mode (probe_mode non-zero): unknown names are skipped.
 * Names are a node's name or the hexadecimal form of a configured node's ID (argument mode). */
vqp_bit_map_t *make_node_bit_map_from_names(const cluster_domain_info_t *d, int probe_mode,
                                            const char *const *names, uint32_t count,
                                            const char **failing);
vqp_bit_map_t *make_node_bit_map_from_IDs(const cluster_domain_info_t *d,
                                          const cu_expr_probe_t *probe);
vqp_bit_map_t *make_node_bit_map_from_node_numbers(const cluster_domain_info_t *d,
                                                   const cu_expr_probe_t *probe);
/* The complement over the domain's existing nodes (null when empty; the map is freed). */
vqp_bit_map_t *invert_node_bit_map(const cluster_domain_info_t *d, vqp_bit_map_t *m);
/* The map as a node list; the map is freed. A null map gives an empty list. */
node_list_t *make_node_list_from_bit_map(vqp_bit_map_t *m);
node_list_t *vqp_make_node_list_from_names(const cluster_domain_info_t *d,
                                           const char *const *names, uint32_t count,
                                           const char **failing);

/* ---- routing and batching -------------------------------------------------------------------- */
/* 0 and *routing, or 0x30049 with *ced (when ced is given). */
uint32_t vqp_get_routing_type(const struct log_conn_cb *lc, uint32_t class_id, uint32_t *routing,
                              cmd_err_desc_t **ced);
/* Fills the record's batch target (grouping byte 1, the handle remembered) when the command by
 * handle has a single target. */
void vqp_cmd_batch_via_rsrc_hndl(const struct log_conn_cb *lc, const vn_resource_handle_t *rh,
                                 const void *ptb, cmd_work_rec_t *rec);
int vqp_cmd_batch_dfl_ok(const struct log_conn_cb *lc, const cmd_work_rec_t *rec);
#define DFL_BATCH 13

/* ---- select strings ---------------------------------------------------------------------------- */
typedef struct vqp_target {
  uint16_t class_id;
  uint32_t routing;
} vqp_target_t;

/* Node selection of a validated select string: the node list of routing kind 0x2000 (an
 * empty list when the string does not restrict nodes); for a command that names peer domains,
 * the peer-domain tracking block of those domains (taken by the formatter, else freed). */
struct peer_domain_trkng_blk;
typedef struct vqp_node_sel {
  node_list_t *nodes;
  struct peer_domain_trkng_blk *ptb;
} vqp_node_sel_t;
void vqp_free_node_sel(vqp_node_sel_t *sel);

uint32_t vqp_validate_select(const struct log_conn_cb *lc, const char *select, const vqp_target_t *t,
                             int reg_by_select, char **rewritten, vqp_node_sel_t *sel,
                             cmd_err_desc_t **ced);
/* A select string from a peer's command for a class of this node: compiled with the callbacks
 * a client's gets, and naming none of the pseudo attributes its sender resolves. 0, or the
 * error with a descriptor in `locale` (free with std::free). */
uint32_t vqp_check_peer_select(uint16_t class_id, const char *select, const char *locale,
                               cmd_err_desc_t **ced);
/* The command's target (handle, class name or class name and select string). */
uint32_t vqp_val_cmd_target(const uint8_t *cmd, const struct log_conn_cb *lc, vqp_target_t *t,
                            char **rewritten, const char **select, vqp_node_sel_t *sel,
                            cmd_err_desc_t **ced);
/* Variety restriction text "(Variety |< {1..3,5}) && " of a mask over 1..count (tests). */
void vqp_variety_text(uint64_t mask, uint32_t count, char *buf, size_t size);

/* ---- attribute and action lists ------------------------------------------------------------------ */
typedef struct vqp_id_list {
  uint32_t count;
  int32_t *ids;      /* kvqd_malloc'ed, null when count is 0 */
  int nnl_mapped;    /* "NodeNameList" was mapped to "NodeIDs" */
} vqp_id_list_t;
void vqp_free_id_list(vqp_id_list_t *l);

/* kind: p P d D q Q. names: count entries (null = absent). */
uint32_t vqp_validate_attrs(const struct log_conn_cb *lc, uint32_t code_word, char kind,
                            uint32_t class_id, uint32_t count, const char *const *names,
                            vqp_id_list_t *out, cmd_err_desc_t **ced, int sd_only);
/* kind: i r I R (class actions upper case; i/I inputs, r/R responses). */
uint32_t vqp_validate_actions(const char *locale, char kind, uint32_t class_id, uint32_t count,
                              const char *const *names, vqp_id_list_t *out, cmd_err_desc_t **ced,
                              int sd_only);

/* Attribute-value entries of define and set commands (kind p or P). The command's entries are
 * at `entries_off`. A "NodeNameList" entry is resolved to the class's "NodeIDs": the converted
 * node-ID array (a VN_UINT64_ARRAY value: count, then the IDs) comes back in *nid_value. */
typedef struct vqp_av_result {
  vqp_id_list_t ids;
  void *nid_value;
  uint32_t nid_size;
  uint32_t nid_entry;  /* index of the converted entry */
} vqp_av_result_t;
void vqp_free_av_result(vqp_av_result_t *r);
uint32_t vqp_validate_attrs_vals(const struct log_conn_cb *lc, const uint8_t *cmd, char kind,
                                 uint32_t class_id, uint32_t count, uint32_t entries_off,
                                 vqp_av_result_t *out, cmd_err_desc_t **ced);

/* ---- event expressions --------------------------------------------------------------------------- */
typedef struct vqp_reg_exprs {
  uint16_t class_id;
  char kind;            /* in: 'c' resources, else classes; out: the attribute's kind letter */
  int32_t attr_id;
  char *expr;           /* copies, kvqd_malloc'ed */
  uint32_t expr_len;
  char *rearm;
  uint32_t rearm_len;
} vqp_reg_exprs_t;
void vqp_free_reg_exprs(vqp_reg_exprs_t *r);
uint32_t vqp_validate_exprs(const char *locale, const uint8_t *cmd, uint32_t expr_field,
                            uint32_t rearm_field, vqp_reg_exprs_t *reg, cmd_err_desc_t **ced);

/* The descriptor of a malformed command (message 105). */
cmd_err_desc_t *vqp_malformed_ced(const char *locale);

#endif
