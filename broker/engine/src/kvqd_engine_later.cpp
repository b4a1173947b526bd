// The behaviour of the unwritten engine parts while nothing is routed to a manager (see
// kvqd_engine_later.h): nothing waits, nothing is bound or being bound, nothing is found; a
// tracking block is found only once a command of it was noted as sent.
#include "kvqd_engine_later.h"

#include <unordered_map>

#include "kvqd_ctb.h"
#include "kvqd_utils.h"

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl *) {}
void cmd_send_pending_to_RCCP(rsrc_class_ctrl *) {}
void cmd_send_pending_to_RCP(rsrc_class_ctrl *) {}
int rccp_bind_requested(const rsrc_class_ctrl *) { return 0; }
void rccp_set_bound(rsrc_class_ctrl *) {}
int rm_class_has_work(const rsrc_class_ctrl *) { return 0; }

namespace {
// Blocks whose commands went to a manager, by manager id and block index: the block's
// sequence number, so that an index taken by a later block does not resolve.
std::unordered_map<uint64_t, uint32_t> g_sent;

uint64_t sent_key(const rsrc_mgr_ctrl *m, uint32_t index) { return (uint64_t(m->rm.rm_ID) << 32) | index; }

cmd_trkng_blk_t *live(uint32_t index, uint32_t seq) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, index));
  return c && c->seq == seq ? c : nullptr;
}
}  // namespace

void ctb_note_sent_to_rm(const rsrc_mgr_ctrl *m, const cmd_trkng_blk_t *ctb) {
  g_sent[sent_key(m, ctb->index)] = ctb->seq;
}

// Failing the blocks is the command engine's; until it exists they are only forgotten.
void cmdu_rm_gone(rsrc_mgr_ctrl *m) {
  std::erase_if(g_sent, [m](const auto &e) { return (e.first >> 32) == m->rm.rm_ID; });
}

void *ctb_sent_to_rm(const rsrc_mgr_ctrl *m, uint32_t index) {
  auto it = g_sent.find(sent_key(m, index));
  if (it == g_sent.end()) return nullptr;
  cmd_trkng_blk_t *c = live(index, it->second);
  if (!c) g_sent.erase(it);  // the block went meanwhile
  return c;
}

int ctb_may_reach_rm(const rsrc_mgr_ctrl *m) {
  std::erase_if(g_sent, [](const auto &e) { return !live(static_cast<uint32_t>(e.first), e.second); });
  for (const auto &e : g_sent)
    if ((e.first >> 32) == m->rm.rm_ID) return 1;
  return 0;
}

void *rm_undefined_rh_block(const rsrc_class_ctrl *, const uint8_t *) { return nullptr; }

void cmdu_undefine_not(rsrc_class_ctrl *, const uint8_t *, uint32_t) {}


void evgen_eval_vars(rvo_var *) {}

void sami_match_rsp(uint32_t, uint32_t, const uint8_t *, int, int) {}
