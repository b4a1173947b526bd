// kvqd's start-up, its options and the single select loop over the handler tables of the
// daemon's base (broker/base/src/kvqd.cpp).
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
#include <csignal>
#include <getopt.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_acl.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_loop.h"
#include "kvqd_peer.h"
#include "kvqd_rdi.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/cu_sys.h"
#include "vn/dae.h"
#include "vn/ffdc.h"
#include "vn/pmsg.h"

// ---- start-up steps ---------------------------------------------------------------------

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

namespace {
[[noreturn]] void stopped(int detail) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, detail);
  log_error(KVQD_INFO_1_ST, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_INFO, d.buf,
            d.len, 0);
  kvqd_exit(0);
}

// The thread's signal mask without the loop signals, read once: the loop runs with them
// blocked (set at start-up) and nothing changes the mask of the main thread after that.
const sigset_t &wait_mask() {
  static const sigset_t m = [] {
    sigset_t s;
    sigemptyset(&s);
    if (pthread_sigmask(SIG_BLOCK, nullptr, &s) != 0) sigemptyset(&s);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&signal_mask, sig) == 1) sigdelset(&s, sig);
    return s;
  }();
  return m;
}

// The wait of a turn without writers is an epoll wait on the read set (registered here as it
// changes, taken out by free_read_select / close_read_select): a select costs a visit to every
// descriptor each turn.
epoll_event ready_events[KVQD_MAX_FD];
bool epoll_made = false;

// A child of fork shares the instance: it must not change the parent's registrations.
void no_epoll_in_child() { read_select_epoll = -1; }

constexpr size_t kSetBytes = (KVQD_MAX_FD + 7) / 8;

// True when the read set is registered as it stands (made on the first turn; descriptors
// new to the set, and a set changed by hand, are brought in line here); false: this turn
// selects.
bool epoll_in_line() {
  if (!epoll_made) {
    epoll_made = true;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    FD_ZERO(&read_select_polled);
    read_select_epoll = ep;
    pthread_atfork(nullptr, nullptr, no_epoll_in_child);
  }
  if (read_select_epoll < 0) return false;
  if (std::memcmp(&read_select_mask, &read_select_polled, kSetBytes) == 0) return true;
  bool ok = true;
  for (int fd = 0; fd < KVQD_MAX_FD; ++fd) {
    bool want = FD_ISSET(fd, &read_select_mask), have = FD_ISSET(fd, &read_select_polled);
    if (want == have) continue;
    if (!want) {
      epoll_ctl(read_select_epoll, EPOLL_CTL_DEL, fd, nullptr);
      FD_CLR(fd, &read_select_polled);
      continue;
    }
    if (!read_select_register(fd)) ok = false;  // e.g. a plain file: select serves it
  }
  return ok;
}

// Waits for the read set (no writers), the loop signals let through; the count of ready
// descriptors, set in rset, or -1 with errno.
int epoll_wait_ready(fd_set &rset, const sigset_t &open, bool poll_only) {
  int n = epoll_pwait(read_select_epoll, ready_events, KVQD_MAX_FD, poll_only ? 0 : -1, &open);
  if (n < 0) return -1;
  FD_ZERO(&rset);
  int ready = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ready_events[i].data.fd;
    if (fd < 0 || fd >= KVQD_MAX_FD || !FD_ISSET(fd, &read_select_mask) || FD_ISSET(fd, &rset)) continue;
    FD_SET(fd, &rset);
    ++ready;
  }
  return ready;
}

// Adds the descriptors named by read_select_ready to the ready ones; the count added.
int take_readied(fd_set &rset) {
  int added = 0;
  for (int fd = 0; fd < KVQD_MAX_FD && num_readied > 0; ++fd) {
    if (!FD_ISSET(fd, &read_select_readied)) continue;
    FD_CLR(fd, &read_select_readied);
    --num_readied;
    if (!FD_ISSET(fd, &read_select_mask) || FD_ISSET(fd, &rset)) continue;
    FD_SET(fd, &rset);
    ++added;
  }
  return added;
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
  if (!(kvqd_flags & KVQD_F_NO_WAIT)) {
    // The loop signals are let through for the wait alone, in the same call.
    const sigset_t &open = wait_mask();
    const bool by_epoll = !wp && epoll_in_line();
    // Input already in hand: the others are only looked at.
    const bool poll_only = num_readied > 0;
    static const timespec zero{0, 0};
    for (;;) {
      fd_set r = rset, w;
      if (wp) w = *wp;
      ready = by_epoll ? epoll_wait_ready(r, open, poll_only)
                       : pselect(limit, &r, wp ? &w : nullptr, nullptr, poll_only ? &zero : nullptr, &open);
      if (ready >= 0) {
        rset = r;
        if (wp) *wp = w;
        break;
      }
      if (errno != EINTR) {
        KVQD_SYSCALL_ERR("select", errno);
        kvqd_exit(1);
      }
      // The wait takes one signal; any other that came with it is taken now, in this wait.
      sigmask_or_exit(SIG_UNBLOCK);
      sigmask_or_exit(SIG_BLOCK);
    }
  } else {
    // No wait: signals that came meanwhile are still taken before the turn goes on.
    sigmask_or_exit(SIG_UNBLOCK);
    sigmask_or_exit(SIG_BLOCK);
    FD_ZERO(&rset);
    if (wp) FD_ZERO(wp);
  }
  kvqd_flags &= ~KVQD_F_NO_WAIT;
  if (num_readied > 0) ready += take_readied(rset);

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
    // A manager starts on the commands this input made while the other ready input is read.
    if (ready > 0 && command_queue.head) kvq_process_command_queue();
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
  if (routing_queue.head) {
    acl_reads_begin();
    while (routing_queue.head) {
      if (trc_on(TRC_ROUTG, 0)) tr_record_id_1(KVQD_TRC_COMP, 4);
      rtg_route_cmds(take_chain(routing_queue));
    }
    acl_reads_end();
  }
  pci_send_to_node();
  // Manager commands, then replies (the client and manager modules walk their own links): a
  // manager works on its command while the replies go out. Commands the replies made go in
  // this turn too.
  if (command_queue.head) kvq_process_command_queue();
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

void kvqd_start(int argc, char **argv) {
  const char *dbg = getenv("DAE_DEBUG");
  if (dbg && std::strcmp(dbg, "stop") == 0) dae_pause_for_debugger();
  kvqd_mem_settings();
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
  kvqd_acl_services();
  acl_mk_empty_acl();
  init_misc();

  if (getuid() != 0) {
    kvqd_detail_t d{};
    kvqd_detail_int(&d, static_cast<int32_t>(getuid()));
    log_error(KVQD_2610_102_ER, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf,
              d.len, 0);
    kvqd_exit(1);
  }
  if (geteuid() != 0 && seteuid(0) != 0) {
    KVQD_SYSCALL_ERR("seteuid", errno);
    kvqd_exit(1);
  }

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
