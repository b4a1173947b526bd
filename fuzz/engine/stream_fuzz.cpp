// Received manager streams: any bytes walked as a stream and every message dispatched to its
// handler, against a loaded manager that serves a class. Whatever a handler queues for the
// manager is dropped after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_kvq.h"
#include "vn/cdef.h"

namespace {
rsrc_mgr_ctrl *setup() {
  setenv("VN_ROOT", "/tmp/vn-engine-fuzz", 1);  // nothing may reach the real paths
  // A divided class and one of another style.
  return engine_tables::make({"VN.FuzzRM"}, {{32, 0x2000, 0}, {33, 0x8000, 0}})[0];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rsrc_mgr_ctrl *m = setup();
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
  return 0;
}
