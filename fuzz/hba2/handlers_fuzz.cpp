// Both handlers on any request payload, over a connection whose client end is bound to a
// socket file of this process's own user (a socketpair has no file, so the client check would
// refuse every request before it is read): the first byte chooses the operation. The service
// map names this process's user, so a block's target can pass; every answer must be a reply.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hba2_service.h"
#include "vn/hba2_replay.h"
#include "vn/hba2_svcmap.h"

namespace {
std::string dir;
int listener = -1;

bool setup() {
  char t[] = "/tmp/vn-hba2-fuzz-XXXXXX";
  if (!mkdtemp(t)) return false;
  dir = t;
  std::atexit([] {
    std::remove((dir + "/s").c_str());
    std::remove((dir + "/c").c_str());
    std::remove(dir.c_str());
  });
  const passwd *pw = getpwuid(geteuid());
  std::string map = "SERVICE:svc:" + std::string(pw ? pw->pw_name : "root") + "\nSERVICE:self\n";
  if (hba2__svcmap_parse(map.c_str()) != 0) return false;
  listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/s", dir.c_str());
  return bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener, 4) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > (1 << 16)) return 0;
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un me{}, srv{};
  me.sun_family = srv.sun_family = AF_UNIX;
  std::snprintf(me.sun_path, sizeof me.sun_path, "%s/c", dir.c_str());
  std::snprintf(srv.sun_path, sizeof srv.sun_path, "%s/s", dir.c_str());
  unlink(me.sun_path);
  if (bind(c, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
      connect(c, reinterpret_cast<sockaddr *>(&srv), sizeof srv) != 0) {
    close(c);
    return 0;
  }
  int s = accept(listener, nullptr, nullptr);
  cas_request_s req{};
  req.socket = s;
  sec_buffer_s in{static_cast<int32_t>(size - 1), const_cast<uint8_t *>(data + 1)}, out{0, nullptr};
  if (data[0] & 1) hba2_authent_creds(&req, &in, &out);
  else hba2_acquire_creds(&req, &in, &out);
  // Every answer is a reply record, and a failed one carries no key and no block.
  hba2_reply_desc r;
  if (!out.value || hba2_unmarshal_reply(&out, &r) != 0) std::abort();
  if (r.status && (r.skey.value || r.ccdb.value)) std::abort();
  hba2_release_reply(&r);
  hba__free_buffer(&out);
  close(s);
  close(c);
  unlink(me.sun_path);
  cu_set_no_error_1();
  return 0;
}
