/* kvqd_routg: command routing (the part the queries read: a genus-3 block's list). */
#ifndef KVQD_ROUTG_H
#define KVQD_ROUTG_H

#include <stdint.h>

#include "kvqd_ctb.h"

/* The query-definition list of a genus-3 block (its first handle list). */
#define QDL_EYE 0x51444C30u
typedef struct qdef_entry {
  uint16_t class_id;
  uint16_t node;
  uint16_t desc;  /* 0 none wanted, 1 wanted, 2 wanted but not available here */
} qdef_entry_t;
typedef struct qdef_list {
  uint32_t eye_catcher;
  uint32_t count;
  uint32_t next;
  qdef_entry_t entries[];
} qdef_list_t;

#endif
