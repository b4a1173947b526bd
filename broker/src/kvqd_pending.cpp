// Entry points of modules not written yet that the daemon core calls.
#include "kvqd_later.h"
#include "kvqd_sched.h"

// The query module replaces this where it is linked.
__attribute__((weak)) void query_wait_for_insts(rsrc_inst_t *, void *, int, uintptr_t) {}
