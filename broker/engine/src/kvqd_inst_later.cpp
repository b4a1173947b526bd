// Stand-ins for the redirection of registrations (see kvqd_inst_later.h).
#include "kvqd_inst_later.h"

#include "kvqd_engine_later.h"

void inst_later_reset(void) { cmdu_mcmd_reset(); }
