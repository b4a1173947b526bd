// A kvqd stand-in for the session tests: the daemon's select loop with only the client
// session modules opened. SIGUSR1 writes "<run root>/harness.status" (counters, sessions).
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd_intake.h"
#include "kvqd_loop.h"
#include "kvqd_session.h"
#include "kvqd_utils.h"
#include "vn/files.h"
#include "vn/root.h"

// Brings up the daemon's client session side in a fixed order, then turns its loop forever. A
// status request passes from signal context to the loop through a nonblocking pipe: the signal
// handler writes one byte, the loop finds the read end ready and calls the registered writer,
// which builds the report from the counters and the connection index.
void install_signal_pipe(void);

namespace {
int status_pipe[2];
volatile sig_atomic_t want_status;

void on_usr1(int) {
  want_status = 1;
  char c = 1;
  // write may be called from a signal handler. On a full pipe it fails instead of blocking, and
  // the bytes already queued still wake the loop.
  ssize_t n = write(status_pipe[1], &c, 1);
  (void)n;
}

void write_status(uintptr_t) {
  char buf[64];
  // Several signals may have left bytes; emptying the pipe folds them into one report and keeps
  // select from firing again for old ones.
  while (read(status_pipe[0], buf, sizeof buf) > 0) {
  }
  std::string s = "clients " + std::to_string(client_count) + "\nremote " + std::to_string(remote_client_count) + "\n";
  for (int i = 0; i < KVQD_NUM_CNTRS; ++i) s += "cntr " + std::to_string(i) + " " + std::to_string(daemon_cntrs[i]) + "\n";
  if (idxctrl_log_conn_cb)
    for (uint32_t i = 0; i < idxctrl_log_conn_cb->capacity; ++i) {
      auto *lc = static_cast<log_conn_cb_t *>(idx_lookup(idxctrl_log_conn_cb, i));
      if (!lc) continue;
      s += "session " + std::to_string(lc->index) + " state " + std::to_string(lc->state) + " version " +
           std::to_string(lc->version) + " pid " + std::to_string(lc->client_pid) + " name " +
           (lc->client_name ? lc->client_name : "-") + " locale " + (lc->locale ? lc->locale : "-") +
           " identity " + (cci_identity_text(lc) ? cci_identity_text(lc) : "-") + "\n";
    }
  s += "end\n";
  vn::write_file_atomic(vn::root_path("/harness.status"), s);
}
}  // namespace

int main(int argc, char **argv) {
  init_handler_tables();
  install_signal_pipe();
  kvqd_parse_options(argc, argv);
  vn_root_mkdirs("/var/vn/IW/soc/vq", 0755);
  vn_root_mkdirs("/var/tmp", 01777);
  // The pipe and its select entry come before the sigaction call, because the handler writes to
  // status_pipe[1] from its first run.
  if (pipe2(status_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  set_read_select(status_pipe[0], 0, write_status);
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  dsec_enable_security();
  cci_prune_client_sock_files(1);
  cci_make_Unix_server();
  // Tests pass the TCP port here instead of a "kvq" service entry.
  if (const char *port = std::getenv("VN_TEST_KVQ_PORT")) {
    daemon_port_number = htons(static_cast<uint16_t>(std::atoi(port)));
    kvqd_flags |= KVQD_F_REMOTE;
    cci_make_Internet_server(0);
  }
  std::fprintf(stderr, "harness ready\n");
  for (;;) ctrl_loop_turn();
}
