// The handle fetch while local processing is not written: no fetch is ever started, so an
// enumerate answer has nothing to add to, and a completed fetch only lets its block go.
#include "kvqd_remote_later.h"

#include "kvqd_smb.h"

void cmd_enumerate_rsp(cmd_trkng_blk_t *, const vn_resource_handle_t *, uint32_t, int, const char *,
                       const char *, const char *, const cmd_err_desc_t *, uint32_t) {}

void cmd_fetch_handles_complete(uint32_t index, uint32_t seq) {
  cmd_trkng_blk_t *c = ctb_find(index, seq);
  if (!c) return;
  c->flags &= ~CTB_F_HFETCH;
  free_ctb_check(c);
}
