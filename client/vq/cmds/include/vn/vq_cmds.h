/* libvn_vq command calls: the response types the callers read, their constants, and the calls
 * that build, send and decode the broker's client commands. Every response handed out is one
 * block freed with vq_free_response_1. */
#ifndef VN_VQ_CMDS_H
#define VN_VQ_CMDS_H

#include <stdint.h>

#include "vn/cu_error.h"
#include "vn/cu_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VN_VQ_SESS_HNDL_T
#define VN_VQ_SESS_HNDL_T
typedef uint32_t vq_sess_hndl_t;
#endif
typedef uint32_t vq_reg_id_t;

/* Error block at the head of every response entry. Absent strings are NULL. */
typedef struct vq_errnum {
  uint32_t vq_errnum;    /* 0 = none */
  char *vq_ffdc_id;
  char *vq_error_msg;    /* the descriptor's text formatted with its arguments */
  cu_error_arg_t *vq_args;
  uint32_t vq_arg_count;
} vq_errnum_t;

typedef struct vq_attribute {
  char *vq_at_name;
  int32_t vq_at_id;
  vn_data_type_t vq_at_dtype;
  vn_value_t vq_at_value;
} vq_attribute_t;

typedef struct vq_error_attr {
  vq_errnum_t vq_error;
  char *vq_at_name;
} vq_error_attr_t;

/* ACLs: the bytes are an ACL buffer of its own format, carried as they are. */
typedef enum vq_acl_type {
  VQ_ACL_TYPE_RESOURCE = 0,
  VQ_ACL_TYPE_RESOURCE_INITIAL = 1,
  VQ_ACL_TYPE_RESOURCE_SHARED = 2,
  VQ_ACL_TYPE_CLASS = 3
} vq_acl_type_t;
#define VQ_ACL_USE_RESOURCE_SHARED 0x1u
typedef struct vq_acl {
  vq_acl_type_t vq_type;
  uint32_t vq_flags;
  void *vq_value;
  uint32_t vq_length;
} vq_acl_t;

typedef struct vq_enumerate_rsp {
  vq_errnum_t vq_error;
  char *vq_class_name;
  vn_resource_handle_t *vq_rsrc_handles;
  uint32_t vq_rsrc_handle_count;
} vq_enumerate_rsp_t;

typedef struct vq_query_rsp {
  vq_errnum_t vq_error;
  vn_resource_handle_t vq_rsrc_hndl;
  vq_attribute_t *vq_attrs;
  uint32_t vq_attr_count;
} vq_query_rsp_t;

typedef struct vq_class_query_rsp_3 {
  vq_errnum_t vq_error;
  char *vq_class_name;
  char *vq_peer_domain_name;
  vq_attribute_t *vq_attrs;
  uint32_t vq_attr_count;
} vq_class_query_rsp_3_t;

typedef struct vq_set_rsp {
  vq_errnum_t vq_error;
  vn_resource_handle_t vq_rsrc_hndl;
  vq_error_attr_t *vq_error_attrs;
  uint32_t vq_error_attr_count;
} vq_set_rsp_t;

typedef struct vq_class_set_rsp_3 {
  vq_errnum_t vq_error;
  char *vq_class_name;
  char *vq_peer_domain_name;
  vq_error_attr_t *vq_error_attrs;
  uint32_t vq_error_attr_count;
} vq_class_set_rsp_3_t;

typedef struct vq_define_rsrc_rsp {
  vq_errnum_t vq_error;
  char *vq_class_name;
  vn_resource_handle_t vq_rsrc_hndl;
} vq_define_rsrc_rsp_t;

typedef struct vq_rsrc_hndl_rsp {
  vq_errnum_t vq_error;
  vn_resource_handle_t vq_rsrc_hndl;
} vq_rsrc_hndl_rsp_t;

typedef struct vq_class_rsp {
  vq_errnum_t vq_error;
  char *vq_class_name;
} vq_class_rsp_t;

typedef struct vq_action_rsp {
  vq_errnum_t vq_error;
  vn_resource_handle_t vq_rsrc_hndl;
  vn_structured_data_t **vq_sd_list;
  uint32_t vq_sd_count;
} vq_action_rsp_t;

typedef struct vq_class_action_rsp_2 {
  vq_errnum_t vq_error;
  char *vq_class_name;
  vn_structured_data_t **vq_sd_list;
  uint32_t vq_sd_count;
  char *vq_node_name;
} vq_class_action_rsp_2_t;

typedef struct vq_class_action_rsp_3 {
  vq_errnum_t vq_error;
  char *vq_class_name;
  vn_structured_data_t **vq_sd_list;
  uint32_t vq_sd_count;
  char *vq_node_name;
  char *vq_peer_domain_name;
} vq_class_action_rsp_3_t;

typedef struct vq_get_acl_rsp {
  vq_errnum_t vq_error;
  vn_resource_handle_t vq_rsrc_hndl;
  vq_acl_t vq_acl;
} vq_get_acl_rsp_t;

typedef struct vq_class_get_acl_rsp {
  vq_errnum_t vq_error;
  char *vq_class_name;
  char *vq_node_name;
  char *vq_peer_domain_name;
  vq_acl_t vq_acl;
} vq_class_get_acl_rsp_t;

typedef struct vq_class_set_acl_rsp {
  vq_errnum_t vq_error;
  char *vq_class_name;
  char *vq_node_name;
  char *vq_peer_domain_name;
} vq_class_set_acl_rsp_t;

typedef struct vq_reg_event_rsp {
  vq_errnum_t vq_error;
  vq_reg_id_t vq_reg_id;
} vq_reg_event_rsp_t;

typedef struct vq_query_event_rsp {
  vq_errnum_t vq_error;
  vq_reg_id_t vq_reg_id;
  uint32_t vq_status;
} vq_query_event_rsp_t;

typedef struct vq_timestamp {
  int64_t vq_sec;
  uint32_t vq_usec;
} vq_timestamp_t;

typedef struct vq_event_2 {
  vq_errnum_t vq_error;
  vq_reg_id_t vq_reg_id;
  uint32_t vq_event_flags;
  vq_timestamp_t vq_timestamp;
  vn_resource_handle_t vq_rsrc_hndl;
  char *vq_class_name;
  char *vq_node_name;
  char *vq_domain_name;
  vq_attribute_t *vq_attrs;
  uint32_t vq_attr_count;
} vq_event_2_t;

/* ---- definitions ---- */

#define VQ_QDEF_OPTS_NONE 0u
#define VQ_QDEF_OPTS_NODSCRP 1u

typedef struct vq_variety {
  int32_t vq_low;
  int32_t vq_high;
} vq_variety_t;

typedef struct vq_rsrc_mgr {
  char *vq_name;
  uint32_t vq_first_key;
  uint32_t vq_last_key;
} vq_rsrc_mgr_t;

typedef struct vq_qdef_rsrc_class_rsp {
  vq_errnum_t vq_error;
  uint32_t vq_properties;
  char *vq_class_name;
  uint32_t vq_class_id;
  char *vq_display_name;
  char *vq_description;
  char *vq_locator;
  uint32_t vq_class_pattr_count;
  uint32_t vq_class_dattr_count;
  uint32_t vq_pattr_count;
  uint32_t vq_dattr_count;
  uint32_t vq_action_count;
  uint32_t vq_class_action_count;
  uint32_t vq_error_count;
  vq_rsrc_mgr_t *vq_rsrc_mgrs;
  uint32_t vq_rsrc_mgr_count;
} vq_qdef_rsrc_class_rsp_t;

typedef struct vq_qdef_pattr_rsp {
  vq_errnum_t vq_error;
  uint32_t vq_properties;
  char *vq_program_name;
  char *vq_display_name;
  char *vq_group_name;
  char *vq_description;
  int32_t vq_attr_id;
  uint32_t vq_group_id;
  vn_data_type_t vq_data_type;
  vq_variety_t *vq_varieties;
  uint32_t vq_variety_count;
  vn_value_t vq_default_value;
} vq_qdef_pattr_rsp_t;

typedef struct vq_qdef_dattr_rsp {
  vq_errnum_t vq_error;
  uint32_t vq_properties;
  char *vq_program_name;
  char *vq_display_name;
  char *vq_group_name;
  char *vq_description;
  int32_t vq_attr_id;
  uint32_t vq_group_id;
  vn_data_type_t vq_data_type;
  uint32_t vq_variable_type;
  vq_variety_t *vq_varieties;
  uint32_t vq_variety_count;
  vn_value_t vq_init_value;
  vn_value_t vq_min_value;
  vn_value_t vq_max_value;
  char *vq_expression;
  char *vq_expression_description;
  char *vq_rearm_expression;
  char *vq_rearm_description;
  char *vq_gxr_name;
} vq_qdef_dattr_rsp_t;

typedef enum vq_sd_usage {
  VQ_SD_USAGE_CLASS_PATTR = 0,
  VQ_SD_USAGE_PATTR = 1,
  VQ_SD_USAGE_CLASS_DATTR = 2,
  VQ_SD_USAGE_DATTR = 3,
  VQ_SD_USAGE_ACTION_INPUT = 4,
  VQ_SD_USAGE_ACTION_RSP = 5,
  VQ_SD_USAGE_CLASS_ACTION_INPUT = 6,
  VQ_SD_USAGE_CLASS_ACTION_RSP = 7,
  VQ_SD_USAGE_ERROR_INPUT = 8,
  VQ_SD_USAGE_DEFINE = 9,
  VQ_SD_USAGE_UNDEFINE = 10,
  VQ_SD_USAGE_ONLINE = 11,
  VQ_SD_USAGE_OFFLINE = 12,
  VQ_SD_USAGE_RESET = 13
} vq_sd_usage_t;

typedef struct vq_sd_element {
  char *vq_element_name;
  char *vq_display_name;
  char *vq_description;
  vn_data_type_t vq_element_data_type;
  uint32_t vq_element_index;
} vq_sd_element_t;

typedef struct vq_qdef_sd_rsp {
  vq_errnum_t vq_error;
  int32_t vq_id;
  char *vq_program_name;
  vq_sd_usage_t vq_usage;
  vq_sd_element_t *vq_elements;
  uint32_t vq_element_count;
} vq_qdef_sd_rsp_t;

typedef enum vq_vv_usage {
  VQ_VV_USAGE_CLASS_PATTR = 0,
  VQ_VV_USAGE_PATTR = 1,
  VQ_VV_USAGE_CLASS_DATTR = 2,
  VQ_VV_USAGE_DATTR = 3,
  VQ_VV_USAGE_ACTION_INPUT = 4,
  VQ_VV_USAGE_CLASS_ACTION_INPUT = 5,
  VQ_VV_USAGE_ERROR_INPUT = 6,
  VQ_VV_USAGE_DEFINE = 7,
  VQ_VV_USAGE_UNDEFINE = 8,
  VQ_VV_USAGE_ONLINE = 9,
  VQ_VV_USAGE_OFFLINE = 10,
  VQ_VV_USAGE_RESET = 11
} vq_vv_usage_t;

typedef struct vq_valid_value {
  vn_value_t vq_low_value;
  vn_value_t vq_high_value;
  char *vq_description;
  uint32_t vq_field_index;
  vn_data_type_t vq_data_type;
} vq_valid_value_t;

typedef struct vq_qdef_valid_vals_rsp {
  vq_errnum_t vq_error;
  int32_t vq_id;
  vq_vv_usage_t vq_usage;
  vn_data_type_t vq_data_type;
  vq_valid_value_t *vq_values;
  uint32_t vq_value_count;
} vq_qdef_valid_vals_rsp_t;

typedef struct vq_action {
  uint32_t vq_properties;
  char *vq_action_name;
  char *vq_display_name;
  char *vq_description;
  char *vq_confirm_prompt;
  int32_t vq_action_id;
  vq_variety_t *vq_varieties;
  uint32_t vq_variety_count;
  uint32_t vq_timeout;
  uint32_t vq_permissions;
} vq_action_t;

typedef struct vq_qdef_actions_rsp {
  vq_errnum_t vq_error;
  uint32_t vq_class_id;
  vq_action_t *vq_actions;
  uint32_t vq_action_count;
} vq_qdef_actions_rsp_t;

/* Offline options, registration options. */
typedef uint32_t vq_offline_opts_t;
#define VQ_OFFLINE_OPTS_FAILED 1u
#define VQ_REG_OPTS_CHECK_ONLY 0x1u
#define VQ_REG_OPTS_IMMED_EVAL 0x2u
#define VQ_REG_OPTS_REARM_EVENT 0x4u
#define VQ_REG_OPTS_KEEP_REG 0x8u
#define VQ_REG_OPTS_NO_TOGGLE 0x10u

/* ---- the command calls (mode bp: a response array; bc: a callback per entry) ---- */

typedef void vq_rsp_cb_t(vq_sess_hndl_t s, void *response, void *arg);
typedef const char *const *vq_names_t;

int vq_qdef_resource_class_bp_1(vq_sess_hndl_t s, vq_qdef_rsrc_class_rsp_t **r, uint32_t *n,
                                uint32_t options, const char *cls);
int vq_qdef_p_attribute_bp_1(vq_sess_hndl_t s, vq_qdef_pattr_rsp_t **r, uint32_t *n, uint32_t options,
                             const char *cls, uint32_t class_attrs, vq_names_t names, uint32_t count);
int vq_qdef_d_attribute_bp_1(vq_sess_hndl_t s, vq_qdef_dattr_rsp_t **r, uint32_t *n, uint32_t options,
                             const char *cls, uint32_t class_attrs, vq_names_t names, uint32_t count);
int vq_qdef_sd_bp_1(vq_sess_hndl_t s, vq_qdef_sd_rsp_t **r, uint32_t *n, uint32_t options,
                    const char *cls, vq_sd_usage_t usage, vq_names_t names, uint32_t count);
int vq_qdef_valid_values_bp_1(vq_sess_hndl_t s, vq_qdef_valid_vals_rsp_t **r, uint32_t *n,
                              uint32_t options, const char *cls, vq_vv_usage_t usage,
                              vq_names_t names, uint32_t count);
int vq_qdef_actions_bp_1(vq_sess_hndl_t s, vq_qdef_actions_rsp_t **r, uint32_t *n, uint32_t options,
                         const char *cls, uint32_t class_actions, vq_names_t names, uint32_t count);

int vq_enumerate_resources_bp_1(vq_sess_hndl_t s, vq_enumerate_rsp_t **r, uint32_t *n,
                                const char *cls, const char *select);
int vq_enumerate_permitted_rsrcs_bp_4(vq_sess_hndl_t s, vq_enumerate_rsp_t **r, uint32_t *n,
                                      const char *cls, const char *select, uint32_t perms);
int vq_query_p_select_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_names_t names, uint32_t count);
int vq_query_d_select_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_names_t names, uint32_t count);
/* As vq_query_p_select_bp_1 (dynamic: nonzero) and vq_query_d_select_bp_1, with each entry also
 * handed to `each` as soon as it is decoded, while the later records are still on their way: the
 * entry is only valid during that call (the response still gets it). */
typedef void vq_query_entry_fn_t(void *arg, const vq_query_rsp_t *entry);
int vq_query_select_each_bp(vq_sess_hndl_t s, int dynamic, vq_query_rsp_t **r, uint32_t *n,
                            const char *cls, const char *select, vq_names_t names, uint32_t count,
                            vq_query_entry_fn_t *each, void *arg);
/* The class definitions, and the persistent and dynamic attribute definitions of class `cls`
 * (of its class attributes when `class_attrs` is 1), asked in one message and answered as
 * vq_qdef_resource_class_bp_1 (no class named) and vq_qdef_p_attribute_bp_1 and
 * vq_qdef_d_attribute_bp_1 (no names) would answer them: one wait instead of three. On a failure
 * nothing is handed out. */
int vq_qdef_class_attrs_bp(vq_sess_hndl_t s, uint32_t options, const char *cls, uint32_t class_attrs,
                           vq_qdef_rsrc_class_rsp_t **c, uint32_t *cn, vq_qdef_pattr_rsp_t **p, uint32_t *pn,
                           vq_qdef_dattr_rsp_t **d, uint32_t *dn);
int vq_query_p_handle_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, vn_resource_handle_t h,
                           vq_names_t names, uint32_t count);
int vq_query_d_handle_bp_1(vq_sess_hndl_t s, vq_query_rsp_t **r, vn_resource_handle_t h,
                           vq_names_t names, uint32_t count);
int vq_class_query_p_bp_3(vq_sess_hndl_t s, vq_class_query_rsp_3_t **r, uint32_t *n, const char *cls,
                          vq_names_t domains, uint32_t domain_count, vq_names_t names, uint32_t count);
int vq_class_query_d_bp_3(vq_sess_hndl_t s, vq_class_query_rsp_3_t **r, uint32_t *n, const char *cls,
                          vq_names_t domains, uint32_t domain_count, vq_names_t names, uint32_t count);
int vq_define_resource_bp_1(vq_sess_hndl_t s, vq_define_rsrc_rsp_t **r, const char *cls,
                            vq_attribute_t *attrs, uint32_t count, vn_structured_data_t *args);
int vq_undefine_resource_bp_1(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h,
                              vn_structured_data_t *args);
int vq_set_handle_bp_1(vq_sess_hndl_t s, vq_set_rsp_t **r, vn_resource_handle_t h,
                       vq_attribute_t *attrs, uint32_t count);
int vq_class_set_bp_3(vq_sess_hndl_t s, vq_class_set_rsp_3_t **r, uint32_t *n, const char *cls,
                      vq_names_t domains, uint32_t domain_count, vq_attribute_t *attrs, uint32_t count);
int vq_refresh_config_bp_1(vq_sess_hndl_t s, vq_class_rsp_t **r, uint32_t *n, const char *cls);

int vq_invoke_action_bc_1(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h,
                          const char *action, vn_structured_data_t *input);
int vq_invoke_action_bp_1(vq_sess_hndl_t s, vq_action_rsp_t **r, uint32_t *n, vn_resource_handle_t h,
                          const char *action, vn_structured_data_t *input);
/* list_usage 0: `names` are node names; 1: peer-domain names. */
int vq_invoke_class_action_bc_3(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, const char *cls,
                                const char *action, vq_names_t names, uint32_t count,
                                uint32_t list_usage, vn_structured_data_t *input);
int vq_invoke_class_action_bc_2(vq_sess_hndl_t s, vq_rsp_cb_t *cb, void *arg, const char *cls,
                                const char *action, vq_names_t nodes, uint32_t count,
                                vn_structured_data_t *input);
int vq_invoke_class_action_bp_2(vq_sess_hndl_t s, vq_class_action_rsp_2_t **r, uint32_t *n,
                                const char *cls, const char *action, vq_names_t nodes,
                                uint32_t count, vn_structured_data_t *input);
int vq_online_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h, vq_names_t nodes,
                   uint32_t count, vn_structured_data_t *args);
int vq_offline_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vq_offline_opts_t options,
                    vn_resource_handle_t h, vn_structured_data_t *args);
int vq_reset_bp_2(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h,
                  vn_structured_data_t *args);

int vq_get_acl_handle_bp_4(vq_sess_hndl_t s, vq_get_acl_rsp_t **r, vn_resource_handle_t h);
int vq_get_acl_select_bp_4(vq_sess_hndl_t s, vq_get_acl_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select);
/* pd_flag 1: `names` are peer-domain names, 0: node names. */
int vq_class_get_acl_bp_4(vq_sess_hndl_t s, vq_class_get_acl_rsp_t **r, uint32_t *n, const char *cls,
                          vq_names_t names, uint32_t count, uint32_t pd_flag, vq_acl_type_t type);
int vq_set_acl_handle_bp_4(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, vn_resource_handle_t h,
                           vq_acl_t acl);
int vq_set_acl_select_bp_4(vq_sess_hndl_t s, vq_rsrc_hndl_rsp_t **r, uint32_t *n, const char *cls,
                           const char *select, vq_acl_t acl);
int vq_class_set_acl_bp_4(vq_sess_hndl_t s, vq_class_set_acl_rsp_t **r, uint32_t *n, const char *cls,
                          vq_names_t names, uint32_t count, uint32_t pd_flag, vq_acl_t acl);

/* ---- event registrations: events go to `cb` on the thread in vq_dispatch_1 ---- */

typedef void vq_event_cb_t(vq_sess_hndl_t s, vq_event_2_t *event, void *arg);

/* The response's vq_reg_id names the registration (0x30026 = a check-only one passed; no
 * events come then, nor after any other error). */
int vq_reg_event_select_bp_2(vq_sess_hndl_t s, vq_reg_event_rsp_t **r, uint32_t options, const char *cls,
                             const char *select, vq_names_t attrs, uint32_t count, const char *expr,
                             const char *rearm, vq_event_cb_t *cb, void *arg);
/* No event of the id is delivered once it returned. */
int vq_unreg_event_bp_1(vq_sess_hndl_t s, vq_reg_event_rsp_t **r, vq_reg_id_t id);
/* The response: the first error, and the sum of the statuses of every record. */
int vq_query_event_bp_2(vq_sess_hndl_t s, vq_query_event_rsp_t **r, vq_reg_id_t id);

/* ---- command groups ----
 * Commands are added (ac: `cb` gets each response as a block of its own; ap: the slot gets the
 * first response, NULL when none came) and sent as one message. The wait form runs the
 * callbacks on the sender's thread and returns after the last; the other queues them for
 * vq_dispatch_1, followed by the group's `cb(s, code, arg)` with code 0, or VQ_ESENTINTRPT
 * when the session was lost first. Sending consumes the group, whatever the outcome. */

typedef uint32_t vq_cmdgrp_hndl_t;
typedef void vq_cmdgrp_cb_t(vq_sess_hndl_t s, int code, void *arg);
#define VQ_CMDGRP_OPTS_NONE 0u
#define VQ_CMDGRP_OPTS_ORDERED 1u /* all or nothing; only commands that may be ordered */

int vq_start_cmd_grp_1(vq_sess_hndl_t s, uint32_t options, vq_cmdgrp_hndl_t *g);
int vq_send_cmd_grp_wait_1(vq_cmdgrp_hndl_t g);
int vq_send_cmd_grp_1(vq_cmdgrp_hndl_t g, vq_cmdgrp_cb_t *cb, uint32_t options, void *arg);
/* Discards an unsent group; VQ_EBADGRP (and no harm) for one sent or cancelled. */
int vq_cancel_cmd_grp_1(vq_cmdgrp_hndl_t g);

/* `options` is reserved and must be 0. */
int vq_define_resource_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls,
                            vq_attribute_t *attrs, uint32_t count, vn_structured_data_t *args,
                            uint32_t options);
int vq_undefine_resource_ap_1(vq_cmdgrp_hndl_t g, vq_rsrc_hndl_rsp_t **slot, vn_resource_handle_t h,
                              vn_structured_data_t *args);
int vq_set_handle_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h,
                       vq_attribute_t *attrs, uint32_t count);
/* One response per resource; 0x40008 when none matched. */
int vq_set_select_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *select,
                       vq_attribute_t *attrs, uint32_t count);
int vq_invoke_action_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h,
                          const char *action, vn_structured_data_t *input);
int vq_get_acl_select_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *select);
int vq_class_get_acl_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, vq_names_t names,
                          uint32_t count, uint32_t pd_flag, vq_acl_type_t type);
int vq_set_acl_handle_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h, vq_acl_t acl);
int vq_class_set_acl_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, vq_names_t names,
                          uint32_t count, uint32_t pd_flag, vq_acl_t acl);

/* The broker's permission letters for ACL translation (the ACL library's sec_perm_set_desc):
 * q l e v d c s o a x one bit each, r all of q l e v, w all of d c s o. */
struct sec_perm_set_s;
extern const struct sec_perm_set_s vq_acl_permission_set;

/* Frees a response block by the address of its first entry. 0 for NULL and for a block;
 * non-zero (and nothing freed) for any other pointer. */
int vq_free_response_1(void *response);

#ifdef __cplusplus
}
#endif
#endif
