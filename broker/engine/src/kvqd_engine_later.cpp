// The behaviour of the unwritten engine parts while nothing is routed to a manager (see
// kvqd_engine_later.h): nothing waits, nothing is bound or being bound, nothing is found; a
// tracking block is found only once a command of it was noted as sent.
#include "kvqd_engine_later.h"

#include <algorithm>
#include <vector>

#include "kvqd_ctb.h"
#include "kvqd_utils.h"

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl *) {}
void cmd_send_pending_to_RCCP(rsrc_class_ctrl *) {}
void cmd_send_pending_to_RCP(rsrc_class_ctrl *) {}
int rccp_bind_requested(const rsrc_class_ctrl *) { return 0; }
void rccp_set_bound(rsrc_class_ctrl *) {}
int rm_class_has_work(const rsrc_class_ctrl *) { return 0; }

namespace {
// Blocks whose commands went to a manager: its id, the block's index and sequence number.
struct Sent {
  uint16_t rm_id;
  uint32_t index, seq;
};
std::vector<Sent> g_sent;

cmd_trkng_blk_t *live(const Sent &s) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, s.index));
  return c && c->seq == s.seq ? c : nullptr;
}
void forget_gone() {
  g_sent.erase(std::remove_if(g_sent.begin(), g_sent.end(), [](const Sent &s) { return !live(s); }), g_sent.end());
}
}  // namespace

void ctb_note_sent_to_rm(const rsrc_mgr_ctrl *m, const cmd_trkng_blk_t *ctb) {
  forget_gone();
  for (const Sent &s : g_sent)
    if (s.rm_id == m->rm.rm_ID && s.index == ctb->index && s.seq == ctb->seq) return;
  g_sent.push_back({m->rm.rm_ID, ctb->index, ctb->seq});
}

// Failing the blocks is the command engine's; until it exists they are only forgotten.
void cmdu_rm_gone(rsrc_mgr_ctrl *m) {
  g_sent.erase(std::remove_if(g_sent.begin(), g_sent.end(), [m](const Sent &s) { return s.rm_id == m->rm.rm_ID; }),
               g_sent.end());
}

void *ctb_sent_to_rm(const rsrc_mgr_ctrl *m, uint32_t index) {
  for (const Sent &s : g_sent)
    if (s.rm_id == m->rm.rm_ID && s.index == index) return live(s);
  return nullptr;
}

int ctb_may_reach_rm(const rsrc_mgr_ctrl *m) {
  forget_gone();
  for (const Sent &s : g_sent)
    if (s.rm_id == m->rm.rm_ID) return 1;
  return 0;
}

void *rm_undefined_rh_block(const rsrc_class_ctrl *, const uint8_t *) { return nullptr; }

void cmdu_undefine_not(rsrc_class_ctrl *, const uint8_t *, uint32_t) {}

void inst_change_state(rsrc_mgr_ctrl *, int, int) {}
void inst_cleanup(rsrc_mgr_ctrl *) {}
void *inst_class_instance(const rsrc_class_ctrl *) { return nullptr; }

void inst_var_value_present(rvo_var *) {}
void evgen_eval_vars(rvo_var *) {}

void kvq_assert_config_changed(uint16_t, const vn_resource_handle_t *, char) {}

void sami_match_rsp(uint32_t, uint32_t, const uint8_t *, int, int) {}
