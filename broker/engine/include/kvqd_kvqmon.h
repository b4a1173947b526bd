/* kvqd_kvqmon: the managers' answers to monitoring and persistent-attribute notification
 * commands (0x401E, 0x401F, 0x4020, 0x4021) and match-set monitoring (0x4023, 0x4024), and the values that notifications and answers
 * apply to instances. Handlers read their message only through its bounded reader; the
 * caller has checked the body's counts, offsets and values (kvqd_kvqproc). Main thread only. */
#ifndef KVQD_KVQMON_H
#define KVQD_KVQMON_H

#include <stdint.h>

#include "kvqd_inst_var.h"
#include "kvqd_wire.h"
#include "vn/cdef.h"

int kvqrsp_enable_pattr_not(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_disable_pattr_not(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_start_monitor(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_stop_monitor(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_start_monitor_match(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_stop_monitor_match(rsrc_mgr_ctrl *m, kvqw::Msg &msg);

/* A value {type, first word, second word} of a message whose data area starts at `area`. */
struct kvq_value_ref {
  const kvqw::Msg *msg;
  uint32_t area;
  uint32_t type, w1, w2;
};

/* The variable takes a new value: the current one becomes the previous one. */
void update_attr_value(var_inst_t *v, const kvq_value_ref &val);
/* A dynamic value for a variable (105 for a type other than its definition's, 5 for a
 * shared-memory offset the segment cannot hold); a variable with predicates goes on *chain. */
int do_dattr_obsv(var_inst_t *v, const kvq_value_ref &val, rvo_var **chain);
/* A persistent value for the attribute `index` of an instance's level. */
int do_pattr_update(rsrc_inst_t *ri, uint32_t index, const kvq_value_ref &val, rvo_var **chain);
/* The value entries of a 0x2004 (persistent) or 0x2005 notification for an instance: n
 * entries of 16 bytes from `first`, data area at `area`; stops at the first error. */
int kvqnot_apply_values(rsrc_inst_t *ri, const kvqw::Msg &msg, uint32_t first, uint32_t n, uint32_t area,
                        int persistent);
/* The instance work after a manager undefined a resource (0x2003) or moved it (0x200A). */
void kvqnot_rsrc_undefined(rsrc_class_ctrl *cc, struct rsrc_handle_cb *rhcb);
void kvqnot_rsrc_moved_to(struct rsrc_handle_cb *rhcb, uint16_t node);

#endif
