// A small daemon built on the daemon-support library, for the controller's end-to-end tests.
//   -k socket|msgq|signal  how requests arrive (default socket)
//   -m MASK                allowed start modes (default 1: the controller only)
//   -x PATH -j BYTE        run exclusively (lock named by PATH and BYTE) in the allowed modes
//   -q KEY -t TYPE         message queue key and type
//   -o FILE                append "rc=<n> mode=<bits> error=<id> ..." after dae_init, and
//                          "stopped=<normal|forced>" at a stop
//   -L N                   N extra status lines in the long status
//   -w FD                  wanted descriptor of the controller socket
//   -B                     hold descriptor 7 before dae_init;  -K keep descriptors open
//   -C                     close descriptor 0 before dae_init
// Requests: 300 one 150-character informational line; 301 error text; 302 echo the text;
// 303 two 100-character lines; 304 lines of 60 and 70 characters; 305 waits 1.5 s, then
// one line; others are not its own.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "vn/dae.h"

namespace {

volatile sig_atomic_t stop_kind = 0;  // 1 normal, 2 forced
int served = 0;
int extra_lines = 0;
std::string report_path;

void report(const std::string& line) {
  if (report_path.empty()) return;
  int fd = open(report_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) < 0) {
  }
  close(fd);
}

void stop_normal() { stop_kind = 1; }
void stop_forced() { stop_kind = 2; }
void sig_normal(int) { stop_kind = 1; }
void sig_forced(int) { stop_kind = 2; }

void long_status() {
  ++served;
  dae_status_short();
  dae_status_printf("\n");
  dae_margin_printf(20, "Requests served:");
  dae_status_printf("%d\n", served);
  dae_margin_printf(20, "Load:");
  dae_status_printf("100%% of nothing\n");
  for (int i = 0; i < extra_lines; ++i) {
    dae_margin_printf(20, "Line:");
    dae_status_printf("%d\n", i + 1);
  }
  dae_margin_puts(0, "");
  dae_status_flush();
  char* name = dae_subsysname();
  dae_inform_printf("subsystem %s\n", name ? name : "(unknown)");
  std::free(name);
}

void trace_on(int long_trace) { dae_inform_printf("trace on%s\n", long_trace ? " (long)" : ""); }
void trace_off() { dae_inform_printf("trace off\n"); }
void refresh() {
  ++served;
  dae_inform_printf("refreshed\n");
}

int other(int code, int p1, int p2, char* text, int len) {
  ++served;
  switch (code) {
    case 300: dae_inform_printf("%s\n", std::string(150, 'x').c_str()); return 0;
    case 301: dae_error_printf("request 301 failed with %d\n", p1); return 0;
    case 302:
      dae_inform_printf("text=%s len=%d p1=%d p2=%d\n", text ? text : "(null)", len, p1, p2);
      return 0;
    case 303:
      dae_inform_printf("%s\n", std::string(100, 'a').c_str());
      dae_inform_printf("%s\n", std::string(100, 'b').c_str());
      return 0;
    case 304:
      dae_inform_printf("%s\n", std::string(60, 'c').c_str());
      dae_inform_printf("%s\n", std::string(70, 'd').c_str());
      return 0;
    case 305:
      usleep(1500000);
      dae_inform_printf("slept\n");
      return 0;
    default: return 1;
  }
}

long num(const char* s) { return std::strtol(s, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* d = std::getenv("DAE_DEBUG"); d && std::strcmp(d, "stop") == 0)
    dae_pause_for_debugger();
  std::string kind = "socket";
  int mask = DAE_M_SXM;
  const char* excl = nullptr;
  int proj = 0;
  long key = 0, mtype = 1;
  int fd = -1;
  bool keep = false;
  int opt;
  while ((opt = getopt(argc, argv, "k:m:x:j:q:t:o:L:w:BKC")) != -1) {
    switch (opt) {
      case 'k': kind = optarg; break;
      case 'm': mask = static_cast<int>(num(optarg)); break;
      case 'x': excl = optarg; break;
      case 'j': proj = static_cast<int>(num(optarg)); break;
      case 'q': key = num(optarg); break;
      case 't': mtype = num(optarg); break;
      case 'o': report_path = optarg; break;
      case 'L': extra_lines = static_cast<int>(num(optarg)); break;
      case 'w': fd = static_cast<int>(num(optarg)); break;
      case 'B': dup2(2, 7); break;
      case 'K': keep = true; break;
      case 'C': close(0); break;
      default: return 2;
    }
  }
  dae_SXM_handlers_t h{};
  h.stop_normal = stop_normal;
  h.stop_forced = stop_forced;
  h.trace_on = trace_on;
  h.trace_off = trace_off;
  h.refresh = refresh;
  h.long_status = long_status;
  h.other = other;
  if (kind == "msgq") {
    dae_init_SXM_msq(&fd, static_cast<int32_t>(key), static_cast<int32_t>(mtype), &h, 1);
  } else if (kind == "signal") {
    dae_sig_handler_t sh[3] = {sig_normal, sig_forced, nullptr};
    dae_init_SXM_sig(SIGUSR1, SIGUSR2, sh, 1);
  } else {
    dae_init_SXM_sock(&fd, &h, 1);
  }
  if (excl) dae_init_exclusive(mask, excl, proj);
  dae_init_prevent_zombies(mask, 1);
  if (keep) dae_init_keep_files_open(mask);
  int modes = mask;
  dae_detail_t det;
  int rc = dae_init(&modes, &det);
  report("rc=" + std::to_string(rc) + " mode=" + std::to_string(modes) +
         " error=" + (rc ? det.error : "-") + " function=" + det.function +
         " fd=" + std::to_string(fd) + " cluster=" +
         (std::getenv("VN_CLUSTER_NAME") ? std::getenv("VN_CLUSTER_NAME") : "-"));
  if (rc != 0) {
    std::printf("dae_init: %d %s (%s line %u)\n", rc, det.error, det.file, det.line);
    return rc;
  }
  while (!stop_kind) {
    if (fd >= 0 && kind == "socket") {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) dae_SXM_req();
    } else {
      if (fd >= 0) dae_SXM_req();  // queues cannot be polled
      usleep(20000);
    }
  }
  report(std::string("stopped=") + (stop_kind == 1 ? "normal" : "forced"));
  return 0;
}
