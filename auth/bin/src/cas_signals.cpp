// Signals: every signal the daemon acts on is blocked in all its threads and taken by one
// signal thread with sigwait, so their handling runs in thread context (it locks, traces,
// starts threads and records first-failure entries). SIGTERM acts as SIGUSR1 (the orderly
// end) and SIGHUP as SIGUSR2 (a trusted-host-list cache refresh); SIGINT, SIGPIPE and
// SIGCONT are taken and change nothing; SIGSEGV and SIGTRAP keep their default action.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "cas.h"
#include "vn/tr.h"

namespace {

const int kTaken[] = {SIGINT, SIGPIPE, SIGCONT, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP};

sigset_t taken_set() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kTaken) sigaddset(&s, sig);
  return s;
}

}  // namespace

void cas__block_daemon_signals(void) {
  sigset_t s = taken_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// The daemon-support start-up ignores some of these signals and may have handlers for
// others; each gets its default action back (they stay blocked, so sigwait takes them), and
// SIGSEGV and SIGTRAP end the process as their default action does.
int cas__setup_sys_signals(void) {
  cas__tr_entry("cas__setup_sys_signals");
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  const int defaults[] = {SIGHUP, SIGSEGV, SIGTRAP, SIGTERM};
  for (int sig : defaults) {
    if (sigemptyset(&sa.sa_mask) != 0 || sigaction(sig, &sa, nullptr) != 0) {
      int e = errno;
      feb_ERRID_CASD_INT_ER_full(FEB_ARGS, "sigaction", e, "cas__setup_sys_signals");
      cas__set_error(103, CAS_M_2649_014, "sigaction", e);
      cas__tr_exit("cas__setup_sys_signals", 103);
      return 103;
    }
  }
  cas__tr_exit("cas__setup_sys_signals", 0);
  return 0;
}

int cas__setup_usr_signals(void) {
  cas__tr_entry("cas__setup_usr_signals");
  if (!bootstrap) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kTaken)
      if (sig != SIGTERM && sig != SIGHUP) sigaction(sig, &sa, nullptr);
  }
  cas__block_daemon_signals();
  int rc = pthread_create(&sig_thread.thread, nullptr, cas__usr_sig_handler_routine, nullptr);
  const char *call = "pthread_create";
  if (rc == 0 && (rc = pthread_detach(sig_thread.thread)) != 0) {
    call = "pthread_detach";
    // It holds nothing yet; it must not keep running.
    pthread_cancel(sig_thread.thread);
    sig_thread.state = CAS_C_TH_KILLED;
  }
  if (rc) {
    if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_name_rc(82, call, rc);
    feb_ERRID_CTS_THRD_ER(FEB_ARGS, call, rc, "cas__setup_usr_signals");
    cas__set_error(103, CAS_M_2649_014, call, rc);
    cas__tr_exit("cas__setup_usr_signals", 103);
    return 103;
  }
  sig_thread.state = CAS_C_TH_ACTIVE;
  cas__tr_exit("cas__setup_usr_signals", 0);
  return 0;
}

void cas__usr_sig_handler(int sig) {
  cas__tr_entry("cas__usr_sig_handler");
  if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_name_rc(107, "cas__usr_sig_handler", sig);
  switch (sig) {
    case SIGTERM:
    case SIGUSR1:
      if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_name_rc(108, "cas__usr_sig_handler", sig);
      cas__server_cleanup();
      break;
    case SIGHUP:
    case SIGUSR2:
      if (cas__at(CAS_TR_INFO, 1, 4, 8)) cas__tr_name_rc(108, "cas__usr_sig_handler", sig);
      if (cas__refresh_handler(sig) != 0) cu_set_no_error_1();
      break;
    case SIGINT:
    case SIGPIPE:
    case SIGCONT:
      break;
    default:
      if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_ints(81, 1, sig);
  }
  cas__tr_exit("cas__usr_sig_handler", 0);
}

void *cas__usr_sig_handler_routine(void *) {
  sigset_t s = taken_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) continue;
    cas__usr_sig_handler(sig);
  }
  return nullptr;
}
