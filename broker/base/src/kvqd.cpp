// kvqd: start-up, options, exit, and the single select loop with its handler tables and
// signal pipe.
//
// Signals never run daemon logic: the handlers set a flag and, for the first signal of a
// wait, write one word into the signal pipe, which the loop watches like any descriptor.
// The three loop signals are blocked everywhere except around the wait.
#define KVQD_SRC "kvqd"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_peer.h"
#include "kvqd_rdi.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/cu_sys.h"
#include "vn/dae.h"
#include "vn/ffdc.h"
#include "vn/pmsg.h"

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
uint32_t loop_count;
volatile sig_atomic_t caught_alrm;
uint32_t signal_count;
uint32_t signal_caught_count;
namespace {
volatile sig_atomic_t caught_term;
volatile sig_atomic_t caught_chld;
}  // namespace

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

void init_locale_info(void) {
  cu_locale_info_t *li = nullptr;
  KVQD_ASSERT(cu_get_locale_info_1(&li) == 0 && li, 0, 0);
  cu_locale_info_t *before = li;
  int size = 0;
  int rc = vn_pmsg_size_protocol_locale_info_1(&li, &size);
  KVQD_ASSERT(rc == 0 && li == before && size >= 36, rc, size);
  daemon_locale_info = static_cast<unsigned char *>(kvqd_malloc(static_cast<size_t>(size)));
  rc = vn_pmsg_build_protocol_locale_info_1(&li, daemon_locale_info, size);
  KVQD_ASSERT(rc == 0 && li == before, rc, size);
  daemon_locale_info_len = size;
  cu_rel_locale_info_1(li);
}

void open_comm_interfaces(void) {
  cci_prune_client_sock_files(1);
  cci_make_Unix_server();
  if (kvqd_flags & KVQD_F_REMOTE) cci_make_Internet_server(0);
  kvq_make_Unix_server();
  kvqd_flags |= KVQD_F_COMM_OPEN;
  shm_reclaim_shm_segs();
  kvq_check_locks(-1, 0);
}

void sa_responsiveness_cb(uintptr_t) {
  ++daemon_cntrs[CNT_GS_RESP_CB];
  get_utilization_stats();
  log_test_default();
  shm_chk_shm_segs();
  sched_action(sa_responsiveness_cb, 0, 120);
}

// ---- options -----------------------------------------------------------------------------

namespace {
int32_t clamp(long v, long lo, long hi) {
  return static_cast<int32_t>(v <= lo - 1 ? lo : v > hi ? hi : v);
}

void bad_option(const char *what) {
  log_error_text(KVQD_2610_100_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, what);
}
}  // namespace

void kvqd_parse_options(int argc, char **argv) {
  opterr = 0;
  optind = 0;  // glibc: a full re-initialisation, so the parser may run again
  int c;
  while ((c = getopt(argc, argv, ":R:T:a:d:mMnNrs:t:u:v:w:x")) != -1) {
    switch (c) {
      case 'R': {
        double d = std::strtod(optarg, nullptr);
        redir_delay_SR = d > 0.0 ? d : 1.0;
        break;
      }
      case 'T': peer_group_name = optarg; break;
      case 'a': acl_set_class_list(optarg); break;
      case 'd':
        if (set_initial_trace_level(optarg) < 0) bad_option(optarg);
        break;
      case 'm': kvqd_flags |= KVQD_F_MSG_REQUIRED; break;
      case 'M': kvqd_flags |= KVQD_F_MSG_DISABLED; break;
      case 'n': kvqd_flags |= KVQD_F_DMSG_REQUIRED; break;
      case 'N': kvqd_flags |= KVQD_F_DMSG_DISABLED; break;
      case 'r': kvqd_flags |= KVQD_F_REMOTE; break;
      case 's': shm_alloc_size = static_cast<int32_t>(std::strtol(optarg, nullptr, 10)); break;
      case 't': client_msg_timeout = clamp(std::strtol(optarg, nullptr, 10), 10, 86400); break;
      case 'u': client_start_timeout = clamp(std::strtol(optarg, nullptr, 10), 60, 86400); break;
      case 'v': client_cmd_timeout = clamp(std::strtol(optarg, nullptr, 10), 10, 86400); break;
      case 'w': {
        long v = std::strtol(optarg, nullptr, 10);
        if (v >= 0 && v <= 149) first_cmd_threshold = static_cast<int32_t>(v);
        break;
      }
      case 'x': first_cmd_authent_user = 1; break;
      case ':': {
        char opt[2] = {static_cast<char>(optopt), 0};
        bad_option(opt);
        break;
      }
      default: {
        char opt[2] = {static_cast<char>(c == '?' ? optopt : c), 0};
        bad_option(opt);
        break;
      }
    }
  }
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

void set_read_select(int fd, uintptr_t arg, kvqd_handler_t handler) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD, fd, KVQD_MAX_FD);
  FD_SET(fd, &read_select_mask);
  if (fd > highest_fd) highest_fd = fd;
  soc_call_tbl[fd] = {arg, handler};
}

void free_read_select(int fd) {
  KVQD_ASSERT(fd >= 0 && fd < KVQD_MAX_FD && FD_ISSET(fd, &read_select_mask), fd, 0);
  FD_CLR(fd, &read_select_mask);
  soc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
  if (fd == highest_fd) {
    for (int i = fd - 1; i >= 0; --i)
      if (soc_call_tbl[i].handler != null_func) {
        highest_fd = i;
        break;
      }
  }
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

namespace {
void sigmask_or_exit(int how) {
  int rc = pthread_sigmask(how, &signal_mask, nullptr);
  if (rc != 0) {
    KVQD_SYSCALL_ERR("pthread_sigmask", rc);
    kvqd_exit(1);
  }
}

[[noreturn]] void stopped(int detail) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, detail);
  log_error(KVQD_INFO_1_ST, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_INFO, d.buf,
            d.len, 0);
  kvqd_exit(0);
}

// Hands a queue's whole chain over and empties it.
void *take_chain(kvqd_queue_t &q) {
  void *chain = q.head;
  q.head = q.tail = nullptr;
  return chain;
}
}  // namespace

void ctrl_loop_turn(void) {
  ++loop_count;
  if (trc_on(TRC_INIT, 3)) tr_record_values_32_1(KVQD_TRC_COMP, 0, 1, loop_count);
  fd_set rset = read_select_mask, wset;
  fd_set *wp = nullptr;
  if (num_wfds > 0) {
    wset = write_select_mask;
    wp = &wset;
  }
  int limit = highest_fd + 1;
  int ready = 0;
  sigmask_or_exit(SIG_UNBLOCK);
  if (!(kvqd_flags & KVQD_F_NO_WAIT)) {
    for (;;) {
      fd_set r = rset, w;
      if (wp) w = *wp;
      ready = select(limit, &r, wp ? &w : nullptr, nullptr, nullptr);
      if (ready >= 0) {
        rset = r;
        if (wp) *wp = w;
        break;
      }
      if (errno != EINTR) {
        KVQD_SYSCALL_ERR("select", errno);
        kvqd_exit(1);
      }
    }
  }
  kvqd_flags &= ~KVQD_F_NO_WAIT;
  sigmask_or_exit(SIG_BLOCK);

  if (caught_term) stopped(3);
  if (caught_chld) {
    caught_chld = 0;
    kvq_bury_them();
  }
  if (caught_alrm) {
    caught_alrm = 0;
    sched_process_work_queue();
  }
  if (wp) {
    for (int fd = 0; fd <= highest_fd && ready > 0; ++fd) {
      if (!FD_ISSET(fd, wp)) continue;
      if (trc_on(TRC_INIT, 3)) tr_record_values_32_1(KVQD_TRC_COMP, 1, 1, fd);
      wsoc_call_tbl[fd].handler(wsoc_call_tbl[fd].arg);
      --ready;
    }
  }
  for (int fd = 0; fd < limit && ready > 0; ++fd) {
    if (!FD_ISSET(fd, &rset)) continue;
    if (trc_on(TRC_INIT, 3)) tr_record_values_32_1(KVQD_TRC_COMP, 2, 1, fd);
    soc_call_tbl[fd].handler(soc_call_tbl[fd].arg);
    --ready;
  }
  if (kvqd_flags & KVQD_F_QRY_AWAKE) {
    sched_process_qry_awake_queue();
    vqp_complete_response_queue();
  }
  if (kvqd_flags & KVQD_F_AWAKE) {
    sched_process_awake_queue();
    vqp_complete_response_queue();
  }
  if (kvqd_flags & KVQD_F_IMMED_OBSV) {
    kvqd_flags &= ~KVQD_F_IMMED_OBSV;
    rvo_immediate();
    if (kvqd_flags & KVQD_F_QRY_AWAKE) {
      sched_process_qry_awake_queue();
      vqp_complete_response_queue();
    }
  }
  while (routing_queue.head) {
    if (trc_on(TRC_ROUTG, 0)) tr_record_id_1(KVQD_TRC_COMP, 4);
    rtg_route_cmds(take_chain(routing_queue));
  }
  pci_send_to_node();
  // Replies and manager commands: the client and manager modules walk their own links.
  if (response_queue.head) cci_send_rsp(take_chain(response_queue));
  pci_send_to_node();
  if (command_queue.head) kvq_process_command_queue();
  if (delayed_routing_queue.head) {
    rtg_delayed_to_routing_queue();
    kvqd_flags |= KVQD_F_NO_WAIT;
  }
  if (kvqd_flags & (KVQD_F_STOP | KVQD_F_FORCED_STOP)) stopped((kvqd_flags & KVQD_F_STOP) ? 1 : 2);
}

void ctrl_loop(void) {
  for (;;) ctrl_loop_turn();
}

// ---- start-up ----------------------------------------------------------------------------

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

void kvqd_start(int argc, char **argv) {
  const char *dbg = getenv("DAE_DEBUG");
  if (dbg && std::strcmp(dbg, "stop") == 0) dae_pause_for_debugger();
  kleenup(3, nullptr, nullptr);
  int port_err = 0;
  int port_rc = pci_reserve_port(&port_err);
  umask(022);
  int ffdc_rc = fc_init_1(FC_ENV_NO_STACK);
  putenv(const_cast<char *>("LC__FASTMSG=false"));
  cu_prepare_locale_1();
  setlocale(LC_ALL, "");
  cat_open_cat();
  log_error(KVQD_INFO_0_ST, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_INFO, nullptr, 0, 0);
  init_locale_info();
  peer_group_name = "kvq_peers";
  kvqd_parse_options(argc, argv);

  mk_vq_dirs();
  log_open_default();
  rename_core_trace_files();
  env_set(ffdc_rc);
  init_misc();

  if (getuid() != 0) {
    kvqd_detail_t d{};
    kvqd_detail_int(&d, static_cast<int32_t>(getuid()));
    log_error(KVQD_2610_102_ER, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf,
              d.len, 0);
    kvqd_exit(1);
  }
  if (geteuid() != 0 && seteuid(0) != 0) syscall_fatal("seteuid", errno);

  init_handler_tables();
  switch (port_rc) {
    case 0:
      set_read_select(pci_reserved_udp_soc, static_cast<uintptr_t>(pci_reserved_udp_soc), pci_data_sink);
      break;
    case 1: KVQD_LOG_ERR(KVQD_MSG_2610_218, 0, 0, "kvq"); break;
    case 2: KVQD_LOG_ERR(KVQD_MSG_2610_202, "socket", port_err, strerror(port_err)); break;
    case 3: KVQD_LOG_ERR(KVQD_MSG_2610_223, "kvq", "udp"); break;
    default: KVQD_LOG_ERR(KVQD_MSG_2610_202, "bind", port_err, strerror(port_err)); break;
  }

  daemonize();
  set_core_signals();

  install_signal_pipe();

  dsec_enable_security();
  if (kvqd_flags & KVQD_F_SR) dcfg_init_sr_domain();
  if (kvqd_flags & KVQD_F_DD) dcfg_init_dd_domain();
  if (kvqd_flags & KVQD_F_MN) dcfg_init_mn_domain();
  kvqd_cdef_services();
  load_cdefs(0);
  if (kvqd_flags & KVQD_F_SR) {
    gsi_init_pgs();
  } else {
    get_utilization_stats();
    sched_action(sa_responsiveness_cb, 0, 120);
  }
  if (kvqd_flags & (KVQD_F_DD | KVQD_F_MN)) pci_init_prm_DM();
  open_comm_interfaces();
  ctrl_loop();
}
