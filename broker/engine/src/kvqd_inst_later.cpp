// Stand-ins for the internal commands and the redirection of registrations (see
// kvqd_inst_later.h): blocks are made and counted, marks are set as the real makers set them,
// nothing reaches a manager.
#include "kvqd_inst_later.h"

#include <algorithm>
#include <vector>

#include "kvqd_engine_later.h"

namespace {
std::vector<cmd_trkng_blk_t *> g_made;
constexpr uint32_t kRelease = 0x200000;
}  // namespace

cmd_trkng_blk_t *cmdu_make_common_mcmd(uint16_t class_id) {
  std::erase_if(g_made, [](cmd_trkng_blk_t *c) {
    if (!(c->flags & kRelease)) return false;
    c->outstanding = 0;
    free_ctb_check(c);
    return true;
  });
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, 0x2, "C");
  c->genus = 5;
  c->class_id = class_id;
  g_made.push_back(c);
  return c;
}

void inst_later_reset(void) {
  for (cmd_trkng_blk_t *c : g_made) {
    c->outstanding = 0;
    free_ctb_check(c);
  }
  g_made.clear();
}

void cmdu_start_stop_monitor(int start, uint16_t, uint32_t, var_inst_t *chain, uintptr_t, uintptr_t) {
  for (var_inst_t *v = chain; v; v = v->req_next) v->o.flags |= start ? VI_START_OUT : VI_STOP_OUT;
}

void cmdu_enable_disable_pattr_notify(int enable, uint32_t, cmd_trkng_blk_t *mcmd, rsrc_inst_t *ri,
                                      const int32_t *ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (cached_pattr_t *cp = inst_cached_pattr(ri, ids[i])) cp->flags |= enable ? CPA_ENABLE_OUT : CPA_DISABLE_OUT;
  if (mcmd) ++mcmd->outstanding;
}

void reg_redirect(var_inst_t *chain, uintptr_t, uintptr_t) {
  if (chain) evgen_eval_vars(&chain->o);
}

uint32_t cmdu_sent_attr_ids(const cmd_trkng_blk_t *, uint32_t, int32_t *, uint32_t) { return 0; }

void cmd_wait_for_class_caching(rsrc_class_ctrl *, cmd_trkng_blk_t *ctb) { ctb->flags2 |= 0x8; }
