// The three handlers on any request payload, over a connection whose client end is bound to
// a socket file of this process's own user: the first byte chooses the operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../common/socket.h"
#include "hba.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = fuzzsock::listen_in("vn-hba-fuzz");
  if (!ready || size < 1 || size > (1 << 16)) return 0;
  fuzzsock::Connection conn;
  if (!conn.open()) return 0;
  cas_request_s req{};
  req.socket = conn.server;
  sec_buffer_s in{static_cast<int32_t>(size - 1), const_cast<uint8_t *>(data + 1)}, out{0, nullptr};
  switch (data[0] % 3) {
    case 0: hba_acquire_creds(&req, &in, &out); break;
    case 1: hba_authenticate(&req, &in, &out); break;
    default: hba_authenticate_acquire(&req, &in, &out); break;
  }
  // Every answer is a reply record.
  hba_reply_desc r;
  if (!out.value || hba_unmarshal_reply(&out, &r) != 0) std::abort();
  hba_release_reply(&r);
  hba__free_buffer(&out);
  cu_set_no_error_1();
  return 0;
}
