// Both handlers on any request payload, over a connection whose client end is bound to a
// socket file of this process's own user: the first byte chooses the operation. The service
// map names this process's user, so a block's target can pass; every answer must be a reply.
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../common/socket.h"
#include "hba2_service.h"
#include "vn/hba2_replay.h"
#include "vn/hba2_svcmap.h"

namespace {
bool setup() {
  const passwd *pw = getpwuid(geteuid());
  std::string map = "SERVICE:svc:" + std::string(pw ? pw->pw_name : "root") + "\nSERVICE:self\n";
  return hba2__svcmap_parse(map.c_str()) == 0 && fuzzsock::listen_in("vn-hba2-fuzz");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > (1 << 16)) return 0;
  fuzzsock::Connection conn;
  if (!conn.open()) return 0;
  cas_request_s req{};
  req.socket = conn.server;
  sec_buffer_s in{static_cast<int32_t>(size - 1), const_cast<uint8_t *>(data + 1)}, out{0, nullptr};
  if (data[0] & 1) hba2_authent_creds(&req, &in, &out);
  else hba2_acquire_creds(&req, &in, &out);
  // Every answer is a reply record, and a failed one carries no key and no block.
  hba2_reply_desc r;
  if (!out.value || hba2_unmarshal_reply(&out, &r) != 0) std::abort();
  if (r.status && (r.skey.value || r.ccdb.value)) std::abort();
  hba2_release_reply(&r);
  hba__free_buffer(&out);
  cu_set_no_error_1();
  return 0;
}
