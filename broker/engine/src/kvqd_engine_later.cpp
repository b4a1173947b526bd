// The behaviour of the unwritten engine parts (see kvqd_engine_later.h): no registration,
// instance, query record or other node exists, so nothing waits for them.
#include "kvqd_engine_later.h"

#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_ctb.h"
#include "kvqd_inst.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

// The node a class instance was found served on (a moved-resource answer), else 65535.
uint16_t inst_class_served_elsewhere(const rsrc_class_ctrl *cc) {
  const auto *ri = cc ? static_cast<const rsrc_inst_t *>(inst_class_instance(cc)) : nullptr;
  return ri && (ri->ri_wait_flags & RI_F_REDIRECTED) && ri->redir_node ? ri->redir_node : 65535;
}
