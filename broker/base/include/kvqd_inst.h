/* Resource instances: per-resource (or per-class) monitoring state. The first fields are what
 * the scheduler's instance wait lists use; the rest belongs to the instance module
 * (kvqd_inst), whose variable instances are declared in kvqd_inst_var.h. */
#ifndef KVQD_INST_H
#define KVQD_INST_H

#include <stdint.h>

#include "vn/cu_types.h"

struct wwq;
struct rsrc_handle_cb;
struct rsrc_class_ctrl;
struct rsrc_pattr_t;
struct var_inst;

#define RSRC_INST_EYE 0x52534349u

/* ri_wait_flags */
#define RI_F_WAITING 0x1u     /* queries wait on this instance */
#define RI_F_IN_CHAIN 0x2u    /* member of a caching request chain being built */
#define RI_F_REDIRECTED 0x4u  /* served on another node: monitoring suspended here */

/* cached_pattr flags */
#define CPA_VALID 0x01u
#define CPA_WANTED 0x02u
#define CPA_STOP_WANTED 0x04u
#define CPA_ENABLE_OUT 0x08u
#define CPA_DISABLE_OUT 0x10u
#define CPA_UNSUPPORTED 0x20u
#define CPA_REDIRECTED 0x40u
#define CPA_LOCAL_UNDEF 0x80u

/* Attribute identifiers with a meaning of their own. */
#define INST_ATTR_LOCAL_UNDEF 0x7ffffffd
#define INST_ATTR_ACTIVE_PD 0x7ffffffe

/* A cached persistent attribute (element of pool kind 4). */
typedef struct cached_pattr {
  vn_value_t value;            /* pointer types: the data block, its length in len */
  uint32_t len;
  uint16_t flags;
  const struct rsrc_pattr_t *def;  /* null for a locally undefined identifier */
  int32_t attr_id;
  struct var_inst *var;        /* the variable expressions use, or null */
  uint32_t uses;
} cached_pattr_t;

typedef struct rsrc_inst {
  struct wwq *ri_wait_head;
  struct wwq *ri_wait_tail;
  uint16_t ri_wait_flags;      /* RI_F_* */
  uint16_t ri_present_bytes;   /* bytes of ri_present, a multiple of 4 */
  uint32_t *ri_present;        /* one bit per variable slot: a value is there (or never will be) */
  uint32_t eye_catcher;
  uint16_t redir_node;         /* node monitoring is redirected to, 0: none */
  struct rsrc_handle_cb *owner;
  struct rsrc_class_ctrl *cc;
  struct rsrc_inst *chain_next;  /* in a caching request chain */
  cached_pattr_t **cpa;        /* by slot (inst_slot) */
  uint32_t cpa_slots;
  struct var_inst **vars;      /* by slot; one allocation with ri_present */
  uint32_t var_slots;
} rsrc_inst_t;

#endif
