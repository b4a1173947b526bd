// The behaviour of the unwritten engine parts while nothing is routed to a manager (see
// kvqd_engine_later.h): nothing waits, nothing is bound or being bound, nothing is found.
#include "kvqd_engine_later.h"

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl *) {}
void cmd_send_pending_to_RCCP(rsrc_class_ctrl *) {}
void cmd_send_pending_to_RCP(rsrc_class_ctrl *) {}
int rccp_bind_requested(const rsrc_class_ctrl *) { return 0; }
void rccp_set_bound(rsrc_class_ctrl *) {}
int rm_class_has_work(const rsrc_class_ctrl *) { return 0; }

void cmdu_rm_gone(rsrc_mgr_ctrl *) {}
void *ctb_sent_to_rm(const rsrc_mgr_ctrl *, uint32_t) { return nullptr; }
int ctb_may_reach_rm(const rsrc_mgr_ctrl *) { return 0; }

void *rm_undefined_rh_block(const rsrc_class_ctrl *, const uint8_t *) { return nullptr; }

void cmdu_undefine_not(rsrc_class_ctrl *, const uint8_t *, uint32_t) {}

void inst_change_state(rsrc_mgr_ctrl *, int, int) {}
void inst_cleanup(rsrc_mgr_ctrl *) {}
void *inst_class_instance(const rsrc_class_ctrl *) { return nullptr; }

void inst_var_value_present(rvo_var *) {}
void evgen_eval_vars(rvo_var *) {}

void kvq_assert_config_changed(uint16_t, const vn_resource_handle_t *, char) {}

void sami_match_rsp(uint32_t, uint32_t, const uint8_t *, int, int) {}
