// Controller interface: how requests of the controller reach the daemon (signals, a System V
// message queue, or the socket the controller leaves on descriptor 0), and serving one
// request with the daemon's handlers.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "dae_internal.h"
#include "vn/sxm.h"

namespace {

// Connects a daemon to its controller: records the chosen request interface, sets it up, and
// serves one request per call. The dae_init_* setters fill the shared profile while it is still
// open; dae_SXM_init__INTERNAL__ then reads it and installs signal handlers, or attaches to the
// queue or socket. For the packet kinds this leaves the descriptor or queue id in sxm_fd and a
// buffer in req_buf, which dae_SXM_req depends on. That function reads one packet, obtains a reply
// handle, chooses a handler by action code and answers through reply.
const char kRevision[] = "1.6";

// Both limits include the 4 bytes in front of the packet, so one read takes at most 1996 bytes
// here and 156 with the plain limit.
constexpr int kBufOther = 2000;  // with an "other" handler (one more byte for the zero)
constexpr int kBufPlain = 160;

// Request buffer: the packet lies 4 bytes in. The queue delivers a long message type in
// front of the text; on this machine that is 8 bytes, so the queue gets its own layout.
char* req_buf = nullptr;
int req_len = 0;
struct QueueMsg {
  long mtype;
  char text[kBufOther + 1];
};
QueueMsg* queue_msg = nullptr;
int sxm_fd = -1;  // the socket or the queue id once set up

// Leaves term_handler alone: set_requests clears it separately, and dae_init_SXM_sig calls this
// after storing its own.
void clear_requests(dae_prof& p) {
  p.stop_normal = nullptr;
  p.stop_forced = nullptr;
  p.trace_on = nullptr;
  p.trace_off = nullptr;
  p.refresh = nullptr;
  p.long_status = nullptr;
  p.other = nullptr;
}

void set_requests(dae_prof& p, const dae_SXM_handlers_t* h) {
  if (!h) {
    clear_requests(p);
    p.term_handler = nullptr;
    return;
  }
  p.stop_normal = h->stop_normal;
  p.stop_forced = h->stop_forced;
  p.term_handler = h->term;
  p.trace_on = h->trace_on;
  p.trace_off = h->trace_off;
  p.refresh = h->refresh;
  p.long_status = h->long_status;
  p.other = h->other;
}

// Ends the process at once: the stop signal of a daemon without its own handler.
void exit_handler(int) { _exit(0); }

int install(int sig, dae_sig_handler_t h, const sigset_t& mask, int flags) {
  struct sigaction sa{};
  // A null handler selects the default action. Callers that want something else for null, as
  // setup_stop_signal does, must substitute it beforehand.
  sa.sa_handler = h ? h : SIG_DFL;
  sa.sa_mask = mask;
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, nullptr) != 0) {
    DAE_ERRNO("sigaction", errno);
    return -1;
  }
  return 0;
}

int install_term(const dae_prof& p) {
  sigset_t empty;
  sigemptyset(&empty);
  return install(SIGTERM, p.term_handler, empty, p.restart ? SA_RESTART : 0);
}

// One stop signal: the rules that keep the three handlers consistent.
int setup_stop_signal(const dae_prof& p, int sig, dae_sig_handler_t h, int other_sig,
                      dae_sig_handler_t other_h, const sigset_t& mask, int flags) {
  // Signal 0 means that this kind of stop is not used, so a handler given with it is a
  // contradiction and is refused.
  if (sig == 0) {
    if (h) {
      DAE_ERROR("DAE_EM_SXM_SIG");
      return -1;
    }
    return 0;
  }
  // SIGTERM is installed once, at the end of setup_signals, with the termination handler. A stop
  // signal that is also SIGTERM must therefore name the same handler, and nothing is installed
  // here.
  if (sig == SIGTERM) {
    if (h != p.term_handler) {
      DAE_ERROR("DAE_EM_SXM_SIG");
      return -1;
    }
    return 0;
  }
  // One signal can have just one handler; with two different ones the second installation would
  // silently replace the first.
  if (sig == other_sig && h != other_h) {
    DAE_ERROR("DAE_EM_SXM_SIG");
    return -1;
  }
  return install(sig, h ? h : exit_handler, mask, flags);
}

int setup_signals(const dae_prof& p) {
  if (p.normal_sig < 0 || p.normal_sig >= 31 || p.forced_sig < 0 || p.forced_sig >= 31) {
    DAE_ERROR("DAE_EM_SXM_SIG");
    return -1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  // Both stop signals are blocked while any of the installed handlers runs, so a forced stop
  // cannot interrupt a normal stop halfway.
  if (p.normal_sig) sigaddset(&mask, p.normal_sig);
  if (p.forced_sig) sigaddset(&mask, p.forced_sig);
  int flags = p.restart ? SA_RESTART : 0;
  if (setup_stop_signal(p, p.normal_sig, p.normal_sig_handler, p.forced_sig,
                        p.forced_sig_handler, mask, flags) != 0 ||
      setup_stop_signal(p, p.forced_sig, p.forced_sig_handler, p.normal_sig,
                        p.normal_sig_handler, mask, flags) != 0)
    return -1;
  return install(SIGTERM, p.term_handler, mask, flags);
}

bool alloc_request_buffer(const dae_prof& p, bool queue) {
  // Only the read limit depends on the handlers. The buffer has the full 2001 bytes either way and
  // is kept for later calls, so a repeated setup does not allocate again.
  req_len = p.other ? kBufOther : kBufPlain;
  if (!req_buf) req_buf = static_cast<char*>(std::calloc(1, kBufOther + 1));
  if (queue && !queue_msg) queue_msg = static_cast<QueueMsg*>(std::calloc(1, sizeof(QueueMsg)));
  if (!req_buf || (queue && !queue_msg)) {
    DAE_ERRNO("malloc", ENOMEM);
    return false;
  }
  return true;
}

int setup_queue(dae_prof& p) {
  // Passes when either the effective user or the effective group is 0; both must be non-zero to be
  // refused.
  if (geteuid() != 0 && getegid() != 0) {
    DAE_ERROR("DAE_EM_SXM_MSQ_PERM");
    return -1;
  }
  if (!alloc_request_buffer(p, true)) return -1;
  // Without IPC_CREAT this attaches to a queue that must already exist under the key.
  int id = msgget(p.msq_key, 0660);
  if (id < 0) {
    DAE_ERRNO("msgget", errno);
    return -1;
  }
  sxm_fd = id;
  return install_term(p);
}

int add_flag(int fd, int get, int set, int bit) {
  // Status flags and descriptor flags are separate sets, so a read command must be paired with its
  // own write command. A mixed pair would write one set's bits into the other.
  if ((get != F_GETFL || set != F_SETFL) && (get != F_GETFD || set != F_SETFD)) {
    DAE_ERROR("DAE_EM_FLAGSET");
    return -1;
  }
  // The current flags are read first and the new bit is added, because the set command replaces
  // the whole word.
  int v = fcntl(fd, get);
  if (v < 0 || fcntl(fd, set, v | bit) < 0) {
    DAE_ERRNO("fcntl", errno);
    return -1;
  }
  return 0;
}

int setup_socket(dae_prof& p) {
  if (geteuid() != 0 && getegid() != 0) {
    DAE_ERROR("DAE_EM_SXM_SOCK_PERM");
    return -1;
  }
  if (!alloc_request_buffer(p, false)) return -1;
  char addr[110];
  socklen_t alen = sizeof addr;
  // Fails when descriptor 0 is not a socket, which stops the setup before any descriptor is moved
  // or closed.
  if (getsockname(0, reinterpret_cast<sockaddr*>(addr), &alen) != 0) {
    DAE_ERRNO("getsockname", errno);
    return -1;
  }
  int target = 3;
  if (p.want_fd >= 0) {
    if (p.want_fd < 3) {
      DAE_ERROR("DAE_EM_SXM_SOCK_FD");
      return -1;
    }
    target = p.want_fd;
  }
  // F_DUPFD returns the lowest free descriptor from target up. If 5 is wanted but in use, the
  // result is 6 or higher, which the check below detects and closes again.
  int fd = fcntl(0, F_DUPFD, target);
  if (fd < 0) {
    DAE_ERRNO("fcntl", errno);
    return -1;
  }
  if (p.want_fd >= 0 && fd != p.want_fd) {
    close(fd);
    DAE_ERROR("DAE_EM_SXM_SOCK_DUP");
    return -1;
  }
  // The socket now lives on the new descriptor, so 0 is freed only after the duplicate is known to
  // be good.
  if (close(0) != 0) {
    DAE_ERRNO("close", errno);
    return -1;
  }
  // Close-on-exec is set on the duplicate because F_DUPFD does not carry that flag over; without
  // it, programs the daemon starts would inherit the controller's socket.
  if ((!p.block && add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK) != 0) ||
      add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC) != 0)
    return -1;
  sxm_fd = fd;
  return install_term(p);
}

// The final reply: return code, object code and name of the request, and a message.
void reply(void* handle, int rc, int objtype, const char* pkt, const char* msg) {
  char rec[SXM_REPLY_LEN] = {};
  int16_t v = static_cast<int16_t>(rc);
  std::memcpy(rec + SXM_RPY_RC, &v, 2);
  v = static_cast<int16_t>(objtype);
  std::memcpy(rec + SXM_RPY_OBJTYPE, &v, 2);
  // One byte less than the field is copied, so the zeroed record keeps the name terminated. The
  // message below is limited in the same way.
  std::memcpy(rec + SXM_RPY_OBJNAME, pkt + SXM_PKT_OBJNAME, SXM_NAME_LEN - 1);
  size_t ml = 0;
  if (msg) {
    ml = strnlen(msg, SXM_RPY_MSG_LEN - 1);
    std::memcpy(rec + SXM_RPY_MSG, msg, ml);
  }
  sxmsrpy(handle, rec, static_cast<int>(219 + ml), SXM_END);
}

int16_t field(const char* pkt, int off) {
  // Copied bytewise because a packet field need not be aligned for a 16-bit read.
  int16_t v;
  std::memcpy(&v, pkt + off, 2);
  return v;
}

// Runs a handler with the output streams open, then sends the final reply.
template <typename F>
void run_with_output(void* handle, const char* pkt, int objtype, bool with_status, F call) {
  dae_output_open__INTERNAL__(handle, with_status);
  call();
  // Closing yields the error text the handler wrote, or null. Any text turns the result into -1
  // and travels as the reply's message.
  const char* err = dae_output_close__INTERNAL__();
  reply(handle, err ? -1 : 0, objtype, pkt, err);
}

}  // namespace

extern "C" void dae_init_SXM_sig(int normal_sig, int forced_sig, const dae_sig_handler_t handlers[3],
                                 int restart) {
  if (!dae_profile_open()) return;
  dae_prof& p = dae_prof__INTERNAL__;
  p.kind = DAE_SXM_SIG;
  p.normal_sig = normal_sig;
  p.forced_sig = forced_sig;
  p.normal_sig_handler = handlers ? handlers[0] : nullptr;
  p.forced_sig_handler = handlers ? handlers[1] : nullptr;
  p.term_handler = handlers ? handlers[2] : nullptr;
  p.restart = restart;
  clear_requests(p);
  p.msq_key = 0;
  p.msq_type = 0;
  p.want_fd = 0;
  p.fd_var = nullptr;
}

extern "C" void dae_init_term_sig(dae_sig_handler_t handler, int restart) {
  // All three handlers are the same because both stop signals are SIGTERM, and setup_stop_signal
  // refuses SIGTERM with a handler other than the termination one.
  dae_sig_handler_t h[3] = {handler, handler, handler};
  dae_init_SXM_sig(SIGTERM, SIGTERM, h, restart);
}

namespace {
// The queue and socket kinds: requests come with packets, not signals.
void set_packet_kind(int kind, int* fd, int32_t key, int32_t mtype, int want_fd,
                     const dae_SXM_handlers_t* handlers, int restart) {
  if (!dae_profile_open()) return;
  dae_prof& p = dae_prof__INTERNAL__;
  p.kind = kind;
  p.normal_sig = p.forced_sig = 0;
  p.normal_sig_handler = p.forced_sig_handler = nullptr;
  set_requests(p, handlers);
  p.restart = restart;
  p.msq_key = key;
  p.msq_type = mtype;
  p.fd_var = fd;
  p.want_fd = want_fd;
}
}  // namespace

extern "C" void dae_init_SXM_msq(int* fd, int32_t key, int32_t mtype,
                                 const dae_SXM_handlers_t* handlers, int restart) {
  set_packet_kind(DAE_SXM_MSQ, fd, key, mtype, 0, handlers, restart);
}

extern "C" void dae_init_SXM_sock(int* fd, const dae_SXM_handlers_t* handlers, int restart) {
  // The wanted descriptor is read from *fd now, at the time of the setter call; setup later uses
  // the same variable for its result. A null pointer counts as "no preference", like a negative
  // value.
  set_packet_kind(DAE_SXM_SOCK, fd, 0, 0, fd ? *fd : -1, handlers, restart);
}

extern "C" void dae_init_SXM_sock_block(void) {
  if (!dae_profile_open()) return;
  dae_prof__INTERNAL__.block = 1;
}

int dae_SXM_init__INTERNAL__(void) {
  dae_prof& p = dae_prof__INTERNAL__;
  sxm_fd = -1;
  // The caller's variable stops showing the wanted number before setup begins, so it reads -1 if
  // setup fails before a descriptor or queue is obtained.
  if (p.fd_var) *p.fd_var = -1;
  int rc;
  switch (p.kind) {
    // Signals bring no packets, so this kind returns without preparing the output streams.
    case DAE_SXM_SIG: return setup_signals(p) == 0 ? 0 : DAE_E_SXM;
    case DAE_SXM_MSQ: rc = setup_queue(p); break;
    case DAE_SXM_SOCK: rc = setup_socket(p); break;
    default: DAE_ERROR("DAE_EM_SXM_COMM"); return DAE_E_SXM;
  }
  if (rc == 0) rc = dae_SXMout_init__INTERNAL__(p.long_status != nullptr);
  if (p.fd_var) *p.fd_var = sxm_fd;
  return rc == 0 ? 0 : DAE_E_SXM;
}

extern "C" void dae_SXM_req(void) {
  // The caller's errno is put back on every path that returns, so serving a request does not
  // disturb code that is still looking at it.
  int saved = errno;
  dae_detail_init__INTERNAL__(nullptr, "dae_SXM_req");
  const dae_prof& p = dae_prof__INTERNAL__;
  // Without a request buffer the packet setup has not run, as with the signal kind, and there is
  // nothing to read.
  if (!dae_process_is_the_daemon() || !req_buf) {
    errno = saved;
    return;
  }
  char* pkt = req_buf + 4;
  ssize_t n = 0;
  int fd = sxm_fd;
  if (p.kind == DAE_SXM_SOCK && fd >= 0) {
    char from[110];
    socklen_t flen = sizeof from;
    // MSG_DONTWAIT returns at once even if the socket was left blocking, so a call without a
    // waiting request ends at the length check below.
    n = recvfrom(fd, pkt, static_cast<size_t>(req_len - 4), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(from), &flen);
  } else if (p.kind == DAE_SXM_MSQ && fd >= 0 && queue_msg) {
    n = msgrcv(fd, queue_msg, static_cast<size_t>(req_len - 4), p.msq_type, IPC_NOWAIT | MSG_NOERROR);
    // The queue text moves to the place where a socket packet would lie, so everything below
    // handles both kinds alike.
    if (n > 0) std::memcpy(pkt, queue_msg->text, static_cast<size_t>(n));
  }
  if (n < SXM_PACKET_MIN) {
    errno = saved;
    return;
  }
  void* handle = sxmrrqs(pkt);
  if (!handle) {
    // Not made by the controller master: nobody to answer, and nothing to obey.
    errno = saved;
    return;
  }
  char* text = nullptr;
  int text_len = 0;
  if (n > SXM_PACKET_MIN) {
    text = pkt + SXM_PKT_TEXT;
    text_len = static_cast<int>(n - SXM_PKT_TEXT);
    // Ends the text for handlers that treat it as a string. At most 1996 bytes are read, so this
    // writes at index 2000 of the 2001-byte buffer at the latest.
    pkt[n] = '\0';
  }
  int obj = field(pkt, SXM_PKT_OBJTYPE);
  int code = field(pkt, SXM_PKT_ACTION);
  int p1 = field(pkt, SXM_PKT_PARM1);
  int p2 = field(pkt, SXM_PKT_PARM2);
  const bool self = obj == SXM_OBJ_SUBSYS;

  if (code == SXM_ACT_START) {
    reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
  } else if (code == SXM_ACT_STOP) {
    if (!self) {
      reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
    } else if (p1 != 0 && p1 != 1) {
      reply(handle, SXM_EBADREQ, obj, pkt, nullptr);
    } else {
      // Answered before the handler runs, since a stop handler may end the process and the
      // controller would then get no reply.
      reply(handle, 0, SXM_OBJ_SUBSYS, pkt, nullptr);
      void (*h)(void) = p1 == 0 ? p.stop_normal : p.stop_forced;
      if (!h) exit(0);
      h();
    }
  } else if (code == SXM_ACT_STATUS) {
    if (self && p1 == 1 && p.long_status)
      run_with_output(handle, pkt, obj, true, [&] { p.long_status(); });
    else
      reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
  } else if (code == SXM_ACT_TRACE) {
    if (!self) {
      reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
    } else if (p2 != 0 && p2 != 1) {
      reply(handle, SXM_EBADREQ, SXM_OBJ_SUBSYS, pkt, nullptr);
    } else if ((p2 == 1 && !p.trace_on) || (p2 == 0 && !p.trace_off)) {
      // Parameter 2 selects on or off and parameter 1 the long form: 1 and 1 call trace_on(1). A
      // daemon may provide just one of the two handlers; the missing direction is reported as
      // unsupported.
      reply(handle, SXM_ENOTSUPP, SXM_OBJ_SUBSYS, pkt, nullptr);
    } else if (p2 == 1) {
      run_with_output(handle, pkt, obj, false, [&] { p.trace_on(p1 == 1 ? 1 : 0); });
    } else {
      run_with_output(handle, pkt, obj, false, [&] { p.trace_off(); });
    }
  } else if (code == SXM_ACT_REFRESH) {
    if (self && p.refresh)
      run_with_output(handle, pkt, obj, false, [&] { p.refresh(); });
    else
      reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
  } else if (code > 255) {
    if (self && p.other) {
      dae_output_open__INTERNAL__(handle, 0);
      int r = p.other(code, p1, p2, text, text_len);
      // The streams are closed before the result is judged, because the error text collected here
      // helps decide which reply is sent.
      const char* err = dae_output_close__INTERNAL__();
      // A handler that refuses its request's text says why and returns SXM_EBADREQ; any other
      // non-zero return is a request it does not serve.
      if (r == SXM_EBADREQ && err)
        reply(handle, SXM_EBADREQ, obj, pkt, err);
      else if (r != 0)
        reply(handle, SXM_ENOTSUPP, obj, pkt, nullptr);
      else
        reply(handle, err ? -1 : 0, obj, pkt, err);
    } else {
      reply(handle, SXM_ENOTSUPP, SXM_OBJ_SUBSYS, pkt, nullptr);
    }
  } else {
    reply(handle, SXM_EBADREQ, obj, pkt, nullptr);
  }
  errno = saved;
}
