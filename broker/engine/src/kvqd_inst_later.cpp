// Stand-ins for the redirection of registrations (see kvqd_inst_later.h).
#include "kvqd_inst_later.h"

#include "kvqd_engine_later.h"
#include "kvqd_inst.h"

void inst_later_reset(void) { cmdu_mcmd_reset(); }

void reg_redirect(var_inst_t *chain, uintptr_t, uintptr_t) {
  if (chain) evgen_eval_vars(&chain->o);
}

// The class's instance is served on another node once a redirect answer named that node.
uint16_t inst_class_served_elsewhere(const rsrc_class_ctrl *cc) {
  const auto *ri = cc ? static_cast<const rsrc_inst_t *>(inst_class_instance(cc)) : nullptr;
  return ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node ? ri->redir_node : 65535;
}
