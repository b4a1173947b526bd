// The behaviour of the unwritten engine parts (see kvqd_engine_later.h): no registration,
// instance, query record or other node exists, so nothing waits for them.
#include "kvqd_engine_later.h"

#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_ctb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

void cmdu_undefine_not(rsrc_class_ctrl *, const uint8_t *, uint32_t) {}


