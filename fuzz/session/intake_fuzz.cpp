// Feeds random client byte streams into the broker's intake: framing, header and layout
// checks, byte-order conversion, signature blocks and the session-start dialogue. The first
// input byte picks remote (bit 0) and signing (bit 1); the rest is what the client sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_intake.h"
#include "kvqd_secthr.h"
#include "kvqd_session.h"
#include "kvqd_sock.h"
#include "kvqd_utils.h"

void install_signal_pipe(void);

namespace {

void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  init_handler_tables();
  install_signal_pipe();
  dsec_enable_security();
}

log_conn_cb_t *live_conn(uint32_t index, uint32_t unique) { return cci_find_conn(index, unique); }

void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void reply_step(int peer) {
  void *chain = response_queue.head;
  response_queue.head = response_queue.tail = nullptr;
  if (chain) cci_send_rsp(chain);
  drain(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  init_once();
  if (size < 1 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  log_conn_cb_t *lc = common_accept(sv[0], 'U');
  if (!lc) {
    close(sv[1]);
    return 0;
  }
  if (data[0] & 1) {
    lc->flags |= LCCB_F_REMOTE;
    ++remote_client_count;
  }
  if (data[0] & 2) {  // signature blocks before every message
    lc->flags |= LCCB_F_SIGNING;
    lc->sig_step = 0;
  }
  uint32_t index = lc->index, unique = lc->unique;
  const uint8_t *p = data + 1;
  size_t left = size - 1;
  for (int turn = 0; turn < 256 && live_conn(index, unique); ++turn) {
    if (left) {
      ssize_t w = write(sv[1], p, left);
      if (w > 0) {
        p += w;
        left -= static_cast<size_t>(w);
      }
    } else if (turn > 0) {
      shutdown(sv[1], SHUT_WR);  // the client is done: end of file
    }
    pollfd pf{sv[0], POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) cci_read_client_soc(reinterpret_cast<uintptr_t>(live_conn(index, unique)));
    lc = live_conn(index, unique);
    if (lc && (lc->flags & LCCB_F_SEC_PENDING)) {
      pollfd wf{dsec_wakeup_fd(), POLLIN, 0};
      poll(&wf, 1, 2000);
      dsec_get_response(0);
    }
    reply_step(sv[1]);
    if (!left && !live_conn(index, unique)) break;
  }
  if ((lc = live_conn(index, unique))) close_client_conn(lc);
  reply_step(sv[1]);
  close(sv[1]);
  if (client_pending_bytes != 0) __builtin_trap();  // a receive buffer left uncounted
  return 0;
}
