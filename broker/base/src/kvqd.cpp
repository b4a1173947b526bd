// kvqd: the flag word, start values, exit, the select loop's handler tables, its work queues
// and the signal pipe. The loop itself and start-up are broker/src's (kvqd_loop.cpp).
//
// Signals never run daemon logic: the handlers set a flag and, for the first signal of a
// wait, write one word into the signal pipe, which the loop watches like any descriptor.
// The three loop signals are blocked everywhere except around the wait.
#define KVQD_SRC "kvqd"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"

uint32_t kvqd_flags;

double redir_delay_SR = 1.0;
const char *peer_group_name = "kvq_peers";
int32_t shm_alloc_size;
int32_t client_msg_timeout = 10;
int32_t client_start_timeout = 300;
int32_t client_cmd_timeout = 10;
int32_t first_cmd_threshold = 150;
int32_t first_cmd_authent_user;

int32_t core_signals_set;
const int siglist[] = {SIGABRT, SIGFPE, SIGBUS, SIGSEGV, 0};
sigset_t signal_mask;
int dsig_pfds[2] = {-1, -1};
unsigned char *daemon_locale_info;
int daemon_locale_info_len;

soc_call_entry_t soc_call_tbl[KVQD_MAX_FD];
soc_call_entry_t wsoc_call_tbl[KVQD_MAX_FD];
fd_set read_select_mask;
fd_set write_select_mask;
int32_t highest_fd;
int32_t num_wfds;
int read_select_epoll = -1;
fd_set read_select_polled;
fd_set read_select_readied;
int32_t num_readied;
uint32_t loop_count;
volatile sig_atomic_t caught_alrm;
uint32_t signal_count;
uint32_t signal_caught_count;
volatile sig_atomic_t caught_term;
volatile sig_atomic_t caught_chld;

kvqd_queue_t routing_queue;
kvqd_queue_t delayed_routing_queue;
kvqd_queue_t response_queue;
kvqd_queue_t command_queue;

// ---- exit and process state -----------------------------------------------------------------

void kvqd_exit(int status) {
  if (status == 0 || !core_signals_set) std::exit(status);
  std::abort();
}

void kleenup(int first_fd, const int *ignore, const int *keep) {
  for (int fd = first_fd; fd <= 265; ++fd) close(fd);
  auto listed = [](const int *list, int sig) {
    for (; list && *list; ++list)
      if (*list == sig) return true;
    return false;
  };
  for (int sig = 1; sig <= 63; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGTRAP) continue;
    if (listed(keep, sig)) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = listed(ignore, sig) ? SIG_IGN : SIG_DFL;
    sigaction(sig, &sa, nullptr);  // numbers the system reserves simply fail
  }
}

void set_core_signals(void) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  for (const int *s = siglist; *s; ++s) sigaddset(&sa.sa_mask, *s);
  sa.sa_handler = SIG_DFL;
  for (const int *s = siglist; *s; ++s) sigaction(*s, &sa, nullptr);
  core_signals_set = 1;
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  for (int r = 0; r <= 10; ++r) setrlimit(static_cast<__rlimit_resource>(r), &unlimited);
}

// ---- select loop -------------------------------------------------------------------------

void null_func(uintptr_t arg) {
  trc_printf("main: null_func(0x%08x)\n", static_cast<unsigned>(arg));
}

void init_handler_tables(void) {
  for (int fd = 0; fd < KVQD_MAX_FD; ++fd) {
    soc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
    wsoc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
  }
}

namespace {
// Forks so far, and the count when each descriptor joined the read set: a child made in
// between may hold the descriptor's file, and with it its registration, after our close.
uint32_t fork_count;
uint32_t forks_at_set[KVQD_MAX_FD];
void count_fork() { ++fork_count; }
const int fork_counter_installed = pthread_atfork(count_fork, nullptr, nullptr);

// The handler table's entry goes; the highest number in use is found again.
void forget_read_handler(int fd) {
  FD_CLR(fd, &read_select_mask);
  if (FD_ISSET(fd, &read_select_readied)) {
    FD_CLR(fd, &read_select_readied);
    --num_readied;
  }
  soc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
  if (fd == highest_fd) {
    for (int i = fd - 1; i >= 0; --i)
      if (soc_call_tbl[i].handler != null_func) {
        highest_fd = i;
        break;
      }
  }
}
}  // namespace

void set_read_select(int fd, uintptr_t arg, kvqd_handler_t handler) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD, fd, KVQD_MAX_FD);
  (void)fork_counter_installed;
  FD_SET(fd, &read_select_mask);
  if (fd > highest_fd) highest_fd = fd;
  soc_call_tbl[fd] = {arg, handler};
  forks_at_set[fd] = fork_count;
  // Registered by the next wait (epoll_in_line), after this turn's replies went out: a
  // connection that lives for one exchange does not make its client wait for that.
}

bool read_select_register(int fd) {
  // The number may be a new descriptor's: its old registration went with the old close.
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  if (epoll_ctl(read_select_epoll, EPOLL_CTL_ADD, fd, &e) != 0 &&
      (errno != EEXIST || epoll_ctl(read_select_epoll, EPOLL_CTL_MOD, fd, &e) != 0))
    return false;
  FD_SET(fd, &read_select_polled);
  return true;
}

void read_select_ready(int fd) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD && FD_ISSET(fd, &read_select_mask), fd, 0);
  if (FD_ISSET(fd, &read_select_readied)) return;
  FD_SET(fd, &read_select_readied);
  ++num_readied;
}

void free_read_select(int fd) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD && FD_ISSET(fd, &read_select_mask), fd, 0);
  if (read_select_epoll >= 0 && FD_ISSET(fd, &read_select_polled)) {
    // Before its close: a copy held elsewhere would keep a registration alive otherwise.
    epoll_ctl(read_select_epoll, EPOLL_CTL_DEL, fd, nullptr);
    FD_CLR(fd, &read_select_polled);
  }
  forget_read_handler(fd);
}

void close_read_select(int fd) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD && FD_ISSET(fd, &read_select_mask), fd, 0);
  if (FD_ISSET(fd, &read_select_polled)) {
    // The close ends the registration with the file, unless a child forked since holds it.
    if (read_select_epoll >= 0 && forks_at_set[fd] != fork_count)
      epoll_ctl(read_select_epoll, EPOLL_CTL_DEL, fd, nullptr);
    FD_CLR(fd, &read_select_polled);
  }
  forget_read_handler(fd);
  close(fd);
}

namespace {
void note_signal(volatile sig_atomic_t *flag) {
  int saved = errno;
  *flag = 1;
  ++signal_count;
  if (++signal_caught_count == 1) {
    uint32_t word = signal_count;
    ssize_t n = write(dsig_pfds[1], &word, sizeof word);
    if (n != static_cast<ssize_t>(sizeof word))
      log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, static_cast<uintptr_t>(n),
                 static_cast<uintptr_t>(errno), "write");
  }
  errno = saved;
}
}  // namespace

void catch_alrm(int) { note_signal(&caught_alrm); }
void catch_term(int) { note_signal(&caught_term); }
void catch_chld(int) { note_signal(&caught_chld); }

void dsig_read(uintptr_t) {
  if (--signal_caught_count > 0) return;  // still readable: called again next turn
  unsigned char buf[256];
  for (;;) {
    ssize_t n = read(dsig_pfds[0], buf, sizeof buf);
    if (n > 0) {
      if (trc_on(TRC_INIT, 3)) trc_printf("main: signal pipe %d words\n", static_cast<int>(n / 4));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, static_cast<uintptr_t>(n),
               static_cast<uintptr_t>(n < 0 ? errno : 0), "read");
  }
}

void sigmask_or_exit(int how) {
  int rc = pthread_sigmask(how, &signal_mask, nullptr);
  if (rc != 0) {
    KVQD_SYSCALL_ERR("pthread_sigmask", rc);
    kvqd_exit(1);
  }
}

namespace {
void syscall_fatal(const char *call, int err) {
  KVQD_SYSCALL_ERR(call, err);
  kvqd_exit(1);
}

void install(int sig, void (*fn)(int), int extra_flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sa.sa_mask = signal_mask;
  sa.sa_flags = SA_RESTART | extra_flags;
  if (sigaction(sig, &sa, nullptr) != 0) syscall_fatal("sigaction", errno);
}
}  // namespace

void install_signal_pipe(void) {
  if (pipe2(dsig_pfds, O_CLOEXEC) != 0) syscall_fatal("pipe", errno);
  KVQD_ASSERT(dsig_pfds[0] < KVQD_MAX_FD, dsig_pfds[0], KVQD_MAX_FD);
  int fl = fcntl(dsig_pfds[0], F_GETFL);
  if (fl < 0 || fcntl(dsig_pfds[0], F_SETFL, fl | O_NONBLOCK) != 0) syscall_fatal("fcntl", errno);
  set_read_select(dsig_pfds[0], 0, dsig_read);

  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, nullptr) != 0) syscall_fatal("sigaction", errno);
  sigemptyset(&signal_mask);
  sigaddset(&signal_mask, SIGALRM);
  sigaddset(&signal_mask, SIGTERM);
  sigaddset(&signal_mask, SIGCHLD);
  install(SIGALRM, catch_alrm, 0);
  install(SIGTERM, catch_term, 0);
  install(SIGCHLD, catch_chld, SA_NOCLDSTOP);
  sigmask_or_exit(SIG_SETMASK);
}
