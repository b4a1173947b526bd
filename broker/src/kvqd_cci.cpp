// kvqd_cci: client connections. The Unix-domain client server exists from start-up; until
// sessions are served here each connection is accepted and closed at once, so a client is
// told plainly and no connection waits for an answer that never comes.
#define KVQD_SRC "kvqd_cci"
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/root.h"

int32_t remote_client_count;

namespace {
void cci_accept_Unix_conn(uintptr_t listen_fd) {
  kvqd_accept_and_close(static_cast<int>(listen_fd), &daemon_cntrs[6]);
}
}  // namespace

void cci_prune_client_sock_files(uintptr_t reschedule) {
  if (reschedule) sched_action(cci_prune_client_sock_files, 1, 3600);
}

void cci_make_Unix_server(void) {
  make_Unix_server(KVQD_CLSRV, cci_accept_Unix_conn, 0666);
  if (trc_on(TRC_CCI, 0))
    trc_printf("cci: Established client server socket in Unix domain (%s)\n",
               vn::root_path(KVQD_CLSRV).c_str());
}

void cci_make_Internet_server(int) {}
void cci_rm_Internet_server(void) { kvqd_flags &= ~KVQD_F_REMOTE; }
void cci_send_rsp(void *) {}
