/* What redirection calls in local command processing that is not written yet: the answers of
 * a handle fetch. kvqd_remote_later.cpp holds the smallest sound behaviour; the module that
 * builds local processing replaces it behind these declarations. */
#ifndef KVQD_REMOTE_LATER_H
#define KVQD_REMOTE_LATER_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_vqputils.h"
#include "vn/cu_types.h"

/* An answer to the internal enumerate of a handle fetch (error kind 7: a node could not
 * serve it, named by node). */
void cmd_enumerate_rsp(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rhs, uint32_t count,
                       int error_kind, const char *node, const char *denied, const char *ffdc,
                       const cmd_err_desc_t *ced2, uint32_t code2);
/* Every node answered the fetch of the block of that index and sequence number. */
void cmd_fetch_handles_complete(uint32_t index, uint32_t seq);

#endif
