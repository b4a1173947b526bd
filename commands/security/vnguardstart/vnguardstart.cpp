// vnguardstart: makes sure the authentication daemon runs and accepts requests.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cas.h"
#include "vn/cu_error.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/vnhba_msg.h"
#include "vgs_reply.h"

// The status request may be told to come again (the master is busy) this many times, 0.1 s
// apart; then the command gives up as for any other failed status request.
#define VNGS_BUSY_REPEATS 50
// How long one probe attempt waits for the connection to complete, and with -a for the
// daemon's answer (the framing's own bound is 300 s a read; 61 attempts of that would hang).
#define VNGS_CONNECT_MS 2000
#define VNGS_ANSWER_SECONDS 5
#define VNGS_ATTEMPTS 61

extern char** environ;

namespace {

const char kSubsys[] = "vncas";
int verbose = 0;
uid_t real_uid, kept_euid;

// Progress is made the thread's error and printed from it, as the daemon's messages are.
void say(int row, ...) {
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(0, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, row, vnhba_msg_text(row), ap);
  va_end(ap);
  if (!verbose) return;
  cu_error_t* e = nullptr;
  char* text = nullptr;
  if (cu_get_error_1(&e) == 0 && cu_get_errmsg_1(e, &text) == 0) fputs(text, stdout);
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  fflush(stdout);
}

// The library's error of a failed framing call.
void say_library(const char* what, int rc) {
  if (!verbose) return;
  cu_error_t* e = nullptr;
  char* text = nullptr;
  std::string reason = what;
  if (cu_get_error_1(&e) == 0 && e->cu_error_id != 0 && cu_get_errmsg_1(e, &text) == 0) reason = text;
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  say(VNHBA_M_SXM_PROBE, kSubsys, reason.c_str(), rc);
}

bool as_kept() { return seteuid(kept_euid) == 0; }
bool as_real() { return seteuid(real_uid) == 0; }

void pause_ms(int ms) {
  struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Every VN_TR_ variable that holds a value is emptied, names collected first.
void empty_trace_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (strncmp(*e, "VN_TR_", 6) == 0 && eq && eq[1]) names.emplace_back(*e, size_t(eq - *e));
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    if (setenv(it->c_str(), "", 1) != 0) exit(41);
}

// With real and effective ids different the caller's settings that choose files, catalogues
// or key paths are not taken.
void drop_caller_settings() {
  std::vector<std::string> names = {"VN_ROOT", "VN_CAS_CONFIG", "NLSPATH", "LOCPATH"};
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (strncmp(*e, "VNSEC_", 6) == 0 && eq) names.emplace_back(*e, size_t(eq - *e));
  }
  for (const std::string& n : names) unsetenv(n.c_str());
}

enum State { RUNNING, FAILED, NO_ENTRY };

// The subsystem's state from the controller; starts it when it is inactive.
State subsystem() {
  bool waited = false;
  for (int round = 0; round < 2; ++round) {
    int cont = SXM_NEWREQUEST;
    int busy = 0;
    for (int more = 0; more < 100; ++more) {
      std::vector<unsigned char> buf(4096);
      short len = short(buf.size());
      if (!as_kept()) return FAILED;
      int rc = sxmstat("", kSubsys, 0, &len, buf.data(), &cont);
      if (!as_real()) return FAILED;
      if (rc == SXM_EBUSY && busy++ < VNGS_BUSY_REPEATS) {
        cont = SXM_NEWREQUEST;
        pause_ms(100);
        --more;
        continue;
      }
      if (rc != 0) {
        say(VNHBA_M_SXM_STATUS, kSubsys);
        return FAILED;
      }
      // The reply's length comes from the controller: whole entries within the buffer only.
      int state = 0;
      int found = vgs_subsys_state(buf.data(), len, buf.size(), &state);
      if (found == -2) {
        say(VNHBA_M_SXM_STATUS, kSubsys);
        return FAILED;
      }
      if (found < 0) {
        if (cont != 0 && cont != SXM_NEWREQUEST) continue;  // more entries to come
        say(VNHBA_M_SXM_NOENTRY, kSubsys);
        return NO_ENTRY;
      }
      if (state == 1) {
        say(VNHBA_M_SXM_ACTIVE, kSubsys);
        return RUNNING;
      }
      if (state == 6) {
        say(VNHBA_M_SXM_STARTING, kSubsys);
        return RUNNING;
      }
      if (state == 2 || state == 11) {
        say(VNHBA_M_SXM_INACTIVE, kSubsys);
        if (!as_kept()) return FAILED;
        int pid = sxmstrt("", kSubsys, "", "", 0, 0);
        if (!as_real()) return FAILED;
        if (pid >= 0) {
          say(VNHBA_M_SXM_STARTED, kSubsys, pid);
          return RUNNING;
        }
        if (pid == SXM_EALREADY) {
          say(VNHBA_M_SXM_RUNNING, kSubsys);
          return RUNNING;
        }
        say(VNHBA_M_SXM_NOSTART, kSubsys);
        return FAILED;
      }
      if ((state == 3 || state == 4 || state == 5) && !waited) {
        waited = true;  // in transition: once more, a moment later
        pause_ms(100);
        break;
      }
      say(VNHBA_M_SXM_BADSTATE, kSubsys, state);
      return FAILED;
    }
    if (!waited || round > 0) return FAILED;
  }
  return FAILED;
}

// Connects within a bounded wait: 0 connected, 1 refused or failed, 41 no socket.
int connect_daemon(int* out) {
  *out = -1;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return 41;
  std::string path = vn::root_path("/var/vn/IW/soc/vncas/server") + "/.vncassrv";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(s);
    return 41;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      close(s);
      return 1;
    }
    // In progress is not yet connected: wait for it, a bounded time.
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t n = sizeof err;
    if (poll(&p, 1, VNGS_CONNECT_MS) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) {
      close(s);
      return 1;
    }
  }
  // The framing waits with poll; the descriptor itself may block again.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  *out = s;
  return 0;
}

int attempt(bool answer) {
  int s;
  int rc = connect_daemon(&s);
  if (rc) return rc;
  cas_xdata_s req{};
  req.magic = CAS_C_XDATA_MAGIC;
  req.version = 1;
  sec_buffer_s out{0, nullptr}, in{0, nullptr};
  rc = cas__marshal_xdata(&req, &out);
  if (rc == 0) rc = cas__send_data(s, &out);
  if (rc) {
    say_library("cas__send_data", rc);
    rc = 41;
  } else if (answer) {
    int r = _cas__receive_data(s, VNGS_ANSWER_SECONDS, &in);
    if (r == 0) {
      rc = vgs_answer(&in, &r);
      if (r) say_library("cas__unmarshal_xdata", r);
    } else {
      say_library("cas__receive_data", r);
      rc = 41;
    }
  }
  cas__release_buffer(&out);
  cas__release_buffer(&in);
  close(s);
  return rc;
}

int probe(bool answer) {
  int rc = 41, wait_ms = 0;
  for (int i = 0; i < VNGS_ATTEMPTS; ++i) {
    rc = attempt(answer);
    if (rc == 0) break;
    if (rc == 1 && i + 1 < VNGS_ATTEMPTS) {
      wait_ms = wait_ms < 500 ? wait_ms + 100 : 500;
      pause_ms(wait_ms);
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  real_uid = getuid();
  kept_euid = geteuid();
  if (real_uid != kept_euid || getgid() != getegid()) drop_caller_settings();
  if (!as_real()) return 41;
  int all = 0, c;
  opterr = 0;
  while ((c = getopt(argc, argv, "af:l:s:tv")) != -1) {
    if (c == 'a') ++all;
    if (c == 'v') ++verbose;
  }
  empty_trace_variables();
  State st = subsystem();
  if (st == NO_ENTRY || st == FAILED) return 41;
  int rc = probe(all > 0);
  if (rc) say(VNHBA_M_SXM_NOREQUESTS, kSubsys);
  else say(all ? VNHBA_M_SXM_READY_PROCESS : VNHBA_M_SXM_READY_RECEIVE, kSubsys);
  return rc;
}
