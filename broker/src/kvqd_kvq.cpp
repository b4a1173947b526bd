// kvqd_kvq: resource-manager connections. The manager server exists from start-up; until
// managers are served here an identification connection is accepted and closed.
#define KVQD_SRC "kvqd_kvq"
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_utils.h"

namespace {
void kvq_accept_Unix_conn(uintptr_t listen_fd) {
  kvqd_accept_and_close(static_cast<int>(listen_fd), &daemon_cntrs[7]);
}
}  // namespace

void kvq_make_Unix_server(void) { make_Unix_server(KVQD_RMSRV, kvq_accept_Unix_conn, 0660); }
void kvq_check_locks(int, int) {}

void kvq_bury_them(void) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void kvq_send_cmd(void *, int) {}
void kvq_connect_clean(void *, int) {}
void kvq_rm_shutdown(void *) {}
