// Stand-ins for what the queries call in the internal commands and redirection until those
// modules land: a block is freed once nothing refers to it; a query for a resource served on
// another node reaches none (the node a redirect goes to: 65535).
#include "kvqd_query.h"

void cmdu_release(cmd_trkng_blk_t *ctb) { free_ctb_check(ctb); }

uint16_t cmdu_redirect_command(cmd_trkng_blk_t *, uint16_t, rsrc_handle_cb_t *, uint32_t, uint16_t, void *) {
  return 65535;
}
