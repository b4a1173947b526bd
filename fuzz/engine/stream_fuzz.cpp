// Received manager streams: any bytes walked as a stream and every message dispatched to its
// handler, against a loaded manager that serves a class. A tracking block at index 5 (the index
// the shared fixtures name) is noted as sent to the manager, with a client session and a
// resource control point at slot 5 in its handle list, so that answers reach their reply
// records. Whatever a handler queues for the manager or the session is dropped after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/files.h"
#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_kvq.h"
#include "kvqd_utils.h"
#include "vn/cdef.h"
#include "vn/pmsg.h"

namespace {
log_conn_cb g_session;
rsrc_handle_cb_t g_record;

rsrc_mgr_ctrl *setup() {
  fuzzfiles::make_private_root("vn-engine-fuzz");  // nothing may reach the real paths; gone at exit
  // A divided class and one of another style.
  rsrc_mgr_ctrl *m = engine_tables::make({"VN.FuzzRM"}, {{32, 0x2000, 0}, {33, 0x8000, 0}})[0];
  static char name[] = "VN.FuzzClass";
  rsrc_class_ctrl_ptrs[32]->rc.u_rc_name = name;
  g_session.eye_catcher = LCCB_EYE;
  g_session.socket = 99;  // never written: the replies are dropped
  g_session.version = 22;
  g_session.reply_order = vn_pmsg_host_order_code();
  g_session.cmd_list.next = g_session.cmd_list.prev = &g_session.cmd_list;
  g_record.rh = {32, {1, 2, 3, 4}};
  g_record.refs = 1000;
  g_record.token[0] = 5;
  g_record.token[1] = 32u << 16;
  rcp_store(32, 5, &g_record);
  return m;
}
}  // namespace

// The live block at index 5 for class 32: made again when an input's answers released it.
static void note_live_block(rsrc_mgr_ctrl *m) {
  if (ctb_sent_to_rm(m, 5)) return;
  std::vector<cmd_trkng_blk_t *> spare;
  cmd_trkng_blk_t *ctb;
  while ((ctb = alloc_ctb(2, nullptr, 0, nullptr, 0, "C"))->index != 5) {
    spare.push_back(ctb);
    if (spare.size() > 16) abort();  // the index table hands out its lowest free slot
  }
  for (cmd_trkng_blk_t *c : spare) free_ctb_check(c);
  ctb->class_id = 32;
  ctb->session = &g_session;
  ctb->outstanding = 4;
  ctb->targets[0] = {0, 28, 1, 2};
  ctb->targets[1] = {0, 38, 2, 2};
  rsrc_handle_list_t *l = alloc_rhcl(1);
  l->owner = ctb;
  l->used = 1;
  l->entries[0] = {&g_record, 0, 0, 65535, 2};
  ctb->hlist[0] = l;
  ctb_note_sent_to_rm(m, ctb);
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rsrc_mgr_ctrl *m = setup();
  note_live_block(m);
  uint32_t failed = 0;
  int rc = kvqw::walk_stream(
      {data, size},
      [](kvqw::Msg &msg) {
        if (msg.r.size() != msg.length) abort();
        return msg.kind == kvqw::kNotify ? kvq_process_notify(m, msg) : kvq_process_response(m, msg);
      },
      &failed);
  (void)rc;
  rsrc_mgr_rt *rt = rm_rt(m);
  free_xcb_queue(&rt->sendq);
  rt->last_framed = nullptr;
  command_queue.head = command_queue.tail = nullptr;
  m->rm_flags = 0;
  rt->seg_size = 0;
  if (g_session.reply_cur) free_xcb(g_session.reply_cur);
  g_session.reply_cur = nullptr;
  free_xcb_queue(&g_session.replies);
  response_queue.head = response_queue.tail = nullptr;
  g_record.refs = 1000;
  return 0;
}
