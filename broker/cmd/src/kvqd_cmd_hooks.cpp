// The command layer's entry points into the daemon core and the class-definition loader.
#include "kvqd_cmdu_rh.h"
#include "kvqd_intake.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils_mnpd.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpacl.h"

// The rooms below the command layer (the session layer, the base's domain hooks, the
// class-definition library) reach it only through these pointers, set here at start-up.
void vqp_install_hooks(void) {
  cci_batch_handler = vqp_process_client_cmds;
  cci_close_handler = vqp_ignore_rsps;
  rhcb_release = rhcb_drop;
  ctb_release_parts = cmd_release_ctb_parts;
  assign_nodes_to_nlms_hook = cmd_assign_nodes_to_nlms;
  update_mnpd_pnc_with_new_pd_hook = cmd_update_mnpd_pnc_with_new_pd;
  move_class_runtime_hook = class_rt_move;
  cdef_free_class_rt = class_rt_free;
  vqp_acl_install();
}
