// Stand-ins for the redirection of registrations (see kvqd_inst_later.h).
#include "kvqd_inst_later.h"

#include "kvqd_engine_later.h"

void inst_later_reset(void) { cmdu_mcmd_reset(); }

void cmd_wait_for_class_caching(rsrc_class_ctrl *, cmd_trkng_blk_t *ctb) { ctb->flags2 |= 0x8; }
