// kvqd_rdi: becoming a daemon of the system resource controller, the controller's requests
// (stop, forced stop, refresh, long status and the daemon's own "other" requests), the
// self-destruct timer, keeping the previous run's core and trace files, and the reports.
#define KVQD_SRC "kvqd_rdi"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd_kvq.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_gsi.h"
#include "kvqd_peer.h"
#include "kvqd_rdi.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_pci.h"
#include "vn/dae.h"
#include "vn/root.h"

// Only the addresses of etext and end matter, not their contents: daemonize rounds the first up to
// a page as the start of the data, and d_long_status takes the second as its end.
extern "C" char etext;  // end of the program text (linker symbol)
extern "C" char end;    // end of the uninitialised data (linker symbol)

// Set once in daemonize. The uptime in d_long_status and daemon_incarnation are both derived from
// it.
struct timeval Daemon_start_time;
// Local broken-down form of Daemon_start_time, converted once at start and used for the "started
// on" line of the long status.
struct tm Dst;
uintptr_t daemon_data_start;
// The heap's first break. A position-independent build puts the heap at a random distance
// behind the program's data, so the data segment is the data and bss plus what the break grew.
static uintptr_t daemon_brk_start;
// The controller's request socket; -1 until dae_init_SXM_sock and dae_init have run in daemonize.
int sxm_sock = -1;

namespace {
// Stays open once the lock is held. A POSIX record lock goes away when the process closes any
// descriptor of the file, so neither this one nor a second one on the same path may be closed
// while the daemon runs.
int lock_fd = -1;

// Indexed by request code minus 256, so the order of the rows must match the case labels in
// d_other_req: code 262 gives row 6, kvqdomainstatus. Where text_required is set, a request
// without text is refused before the switch.
const struct {
  const char *name;
  bool text_required;
} request_info[9] = {
    {"kvqtrace", true},      {"kvqrefresh", true},      {"kvqtimes", true},
    {"kvqstartport", false}, {"kvqstopport", false},    {"dcfg_request", false},
    {"kvqdomainstatus", false}, {"kvqsetmsgpolicy", true}, {"kvqstop", true},
};

// Catalogue lines of the reports: a heading gets a blank line before it.
void inform_msg(bool heading, int num, ...) {
  // Text beyond 1023 bytes is cut. The arguments must fit the conversions in the catalogue text of
  // that number, which the compiler cannot check here.
  char buf[1024];
  va_list ap;
  va_start(ap, num);
  std::vsnprintf(buf, sizeof buf, cat_msg_text(num), ap);
  va_end(ap);
  dae_inform_printf(heading ? "\n%s\n" : "%s\n", buf);
}

// A peer record is known by socket -1; local and remote clients have an open socket and differ by
// LCCB_F_REMOTE.
enum SessionKind { SESSIONS_LOCAL, SESSIONS_REMOTE, SESSIONS_PEER };

// One status line per connection record of the kind, in index order.
void list_sessions(SessionKind kind) {
  if (!idxctrl_log_conn_cb) return;
  for (uint32_t i = 0; i < idxctrl_log_conn_cb->capacity; ++i) {
    // Index slots can be empty, so the scan covers the whole capacity and skips null entries.
    auto *lc = static_cast<const log_conn_cb_t *>(idx_lookup(idxctrl_log_conn_cb, i));
    if (!lc) continue;
    if (kind == SESSIONS_PEER) {
      if (lc->socket == -1) dae_inform_printf("  %6d         %4d\n", lc->index, lc->peer_node);
      continue;
    }
    // Both sides of the comparison are booleans: a record with the remote flag passes only for
    // SESSIONS_REMOTE, one without it only for SESSIONS_LOCAL. Negative sockets, peers included,
    // drop out first.
    if (lc->socket < 0 || ((lc->flags & LCCB_F_REMOTE) != 0) != (kind == SESSIONS_REMOTE)) continue;
    time_t started = static_cast<time_t>(lc->client_start[0]);
    struct tm tmv;
    // Stays an empty string if the start time cannot be converted, so the line is still printed.
    char when[64] = "";
    if (localtime_r(&started, &tmv)) std::strftime(when, sizeof when, "%A %D %T", &tmv);
    if (kind == SESSIONS_LOCAL) {
      dae_inform_printf("  %6d         %3d        %7d    %s\n", lc->index, lc->socket,
                        static_cast<int>(lc->client_pid), when);
    } else {
      char addr[INET_ADDRSTRLEN] = "";
      struct in_addr a;
      // Copied without a byte swap, as inet_ntop expects the address in network order.
      a.s_addr = lc->client_addr;
      inet_ntop(AF_INET, &a, addr, sizeof addr);
      dae_inform_printf("  %6d         %3d        %7d    %s    %s\n", lc->index, lc->socket,
                        static_cast<int>(lc->client_pid), when, addr);
    }
  }
}

// Returns only with the write lock held; each failure path calls kvqd_exit, with status 0 if the
// file cannot be opened and 1 if the lock stays taken. Record locks are not inherited over fork,
// so this has to run in the process that goes on as the daemon, after dae_init.
void take_daemon_lock() {
  std::string path = vn::root_path(KVQD_LOCK_FILE);
  lock_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    log_error_int_text(KVQD_2610_110_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno,
                       path.c_str());
    kvqd_exit(0);
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  // With l_start and l_len left at 0 from the memset, the lock covers the whole file however long
  // it grows.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (int tries = 1;; ++tries) {
    if (fcntl(lock_fd, F_SETLK, &fl) == 0) return;
    // Saved at once, because usleep and the trace call may change errno before it is reported.
    int err = errno;
    usleep(KVQD_LOCK_RETRY_MS * 1000);
    if (trc_on(TRC_INIT, 0)) trc_printf("init: retry daemon lock set (%d)\n", tries);
    // Tested after the sleep, so the daemon gives up after KVQD_LOCK_TRIES failed attempts and as
    // many waits of KVQD_LOCK_RETRY_MS.
    if (tries >= KVQD_LOCK_TRIES) {
      KVQD_SYSCALL_ERR("fcntl", err);
      kvqd_exit(1);
    }
  }
}
}  // namespace

// The order matters: the controller's handlers are registered before dae_init, the run directory
// exists before chdir, and the lock comes before the start time and incarnation are taken.
// Failures of the directory or lock steps end in kvqd_exit.
void daemonize(void) {
  uintptr_t end = reinterpret_cast<uintptr_t>(&etext);
  uintptr_t page = static_cast<uintptr_t>(kvqd_pagesize > 0 ? kvqd_pagesize : 4096);
  // Rounds up to the next page boundary: with 4096-byte pages 0x401234 becomes 0x402000, and an
  // address already on a boundary stays. The mask works only because page sizes are powers of two.
  daemon_data_start = (end + page - 1) & ~(page - 1);
  daemon_brk_start = reinterpret_cast<uintptr_t>(sbrk(0));

  // Static, so the table outlives this call whatever the library keeps of the pointer. The slots
  // are positional, and the null ones are requests for which this daemon gives no handler.
  static const dae_SXM_handlers_t handlers = {d_stop_normal, d_stop_forced, nullptr, nullptr,
                                              nullptr,       d_refresh,     d_long_status,
                                              d_other_req};
  sxm_sock = -1;
  dae_init_SXM_sock(&sxm_sock, &handlers, 1);
  dae_init_lowps(DAE_M_SXM, nullptr, 1);
  dae_init_keep_files_open(DAE_M_SXM);
  int modes = DAE_M_SXM;
  dae_detail_t det;
  std::memset(&det, 0, sizeof det);
  int rc = dae_init(&modes, &det);
  // Set after dae_init so that this mask is the one in force from here on: files the daemon
  // creates lose write permission for group and others.
  umask(022);
  if (rc != DAE_OK) {
    // The last byte of each text field is forced to zero, so a field filled to its end can still
    // be read as a string.
    det.file[sizeof det.file - 1] = det.revision[sizeof det.revision - 1] = '\0';
    det.error[sizeof det.error - 1] = '\0';
    log_assert(det.file, static_cast<int>(det.line), det.revision, 0, 0, det.error);
  }

  std::string run = vn::root_path(KVQD_RUN_DIR);
  // The directory is made only if it is missing or not usable. EEXIST is let through here, and the
  // chdir below then decides whether the directory can be entered.
  if (access(run.c_str(), W_OK | X_OK) != 0 && vn_root_mkdirs(KVQD_RUN_DIR, 0750) != 0 &&
      errno != EEXIST) {
    std::string cut = run.substr(0, 79);
    log_error_int_text(KVQD_2610_109_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno,
                       cut.c_str());
    kvqd_exit(0);
  }
  // From here on relative names, and a core file written to the working directory, land in the
  // directory that rename_core_trace_files searches.
  if (chdir(run.c_str()) != 0) {
    KVQD_SYSCALL_ERR("chdir", errno);
    kvqd_exit(1);
  }
  set_read_select(sxm_sock, static_cast<uintptr_t>(sxm_sock), d_read_sxm_soc);
  take_daemon_lock();

  gettimeofday(&Daemon_start_time, nullptr);
  time_t secs = Daemon_start_time.tv_sec;
  localtime_r(&secs, &Dst);
  if (trc_on(TRC_RDI, 0))
    trc_printf("rdi: Daemonized!! %02d/%02d/%02d,SXM_sock=%d\n", Dst.tm_mon + 1, Dst.tm_mday,
               Dst.tm_year % 100, sxm_sock);
  // The seconds fill the bits from 16 up, so a start in a later second always gives a larger
  // number. The low bits take tv_usec shifted right by 16: 500000 gives 7.
  daemon_incarnation = (static_cast<uint64_t>(Daemon_start_time.tv_sec) << 16) |
                       ((static_cast<uint64_t>(Daemon_start_time.tv_usec) >> 16) & 0xffff);
}

// Called when the controller's socket is readable. The library reads the request and calls back
// into the handlers registered in daemonize; the argument is not needed.
void d_read_sxm_soc(uintptr_t) { dae_SXM_req(); }

// Both stop handlers only set a flag and return, so nothing is torn down inside the controller's
// callback.
void d_stop_normal(void) { kvqd_flags |= KVQD_F_STOP; }
void d_stop_forced(void) { kvqd_flags |= KVQD_F_FORCED_STOP; }

// A failed ACL refresh is reported but does not end the refresh: the lock check, socket file
// pruning and node steps below run either way.
void d_refresh(void) {
  if (acl_refresh(0) != 0) {
    dae_error_printf("ACL refresh did not succeed. Previous ACLs remain in effect.\n");
    dae_error_printf("Refer to %s for specific error information.\n",
                     vn::root_path(KVQD_DEFAULT_LOG).c_str());
  }
  kvq_check_locks(-1, 1);
  cci_prune_client_sock_files(0);
  pci_unsuspend_nodes();
  cmdu_clean_remote_rh(1);
}

// Turns the request text into a delay of 10 to 120 seconds: "5" gives 10, "45" gives 45, "300"
// gives 120 and "abc" gives 10. Digits followed by other text count up to the first non-digit, and
// an overflowing number is held by strtol at its limit, then clamped.
int kvqd_stop_delay(const char *text) {
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text) v = 10;  // no number
  return v < 10 ? 10 : v > 120 ? 120 : static_cast<int>(v);
}

// Scheduled by request 264; the argument is the delay in seconds, passed on as data of the
// assertion record.
void d_self_destruct(uintptr_t seconds) {
  log_assert_no_core(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, seconds, 0, "self-destruct");
}

// Returns 1 only for a code outside 256 to 264. A known request returns 0 even when it fails, and
// the failure reaches the requester as text through dae_error_printf.
int d_other_req(int code, int p1, int p2, char *text, int len) {
  if (trc_on(TRC_RDI, 0))
    trc_printf("rdi: SXM \"other\" req=%d,p1=%d,p2=%d,p3len=%d,p3=%s\n", code, p1, p2, len,
               text ? text : "no arg");
  if (code < 256 || code > 264) return 1;
  const char *name = request_info[code - 256].name;
  // An empty text counts as none, whether the pointer is null, the length is not positive or the
  // first byte is zero.
  bool has_text = text && len > 0 && text[0];
  if (request_info[code - 256].text_required && !has_text) {
    dae_error_printf("%s: the -a flag must be specified with this command\n", name);
    return 0;
  }
  // The text is the request's own bytes: take exactly len of them.
  std::string arg = has_text ? std::string(text, strnlen(text, static_cast<size_t>(len))) : "";
  switch (code) {
    case 256: {
      // Takes the comma-separated terms from left to right. With "A,B,C" and B invalid, A has
      // already been applied and C is not tried.
      size_t start = 0;
      for (;;) {
        size_t comma = arg.find(',', start);
        std::string term = arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (trc_set_level(term.c_str()) != 0) {
          dae_error_printf("%s: the \"%s\" trace flag is invalid\n", name, term.c_str());
          break;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      break;
    }
    case 257: {
      // The manager name is cut to 127 bytes before the lookup. A name that leads to no control
      // block is passed over without a message.
      std::string rm = arg.substr(0, 127);
      int id = cdbi_get_rm_id(rm.c_str());
      // The table may be longer than the ids in use; 0xFFFF as highest id means none.
      if (id >= 0 && CDB_max_rm_id != 0xFFFF && id <= static_cast<int>(CDB_max_rm_id) &&
          static_cast<uint32_t>(id) < num_rsrc_mgr_ctrl_ptrs && rsrc_mgr_ctrl_ptrs[id])
        kvq_rm_shutdown(rsrc_mgr_ctrl_ptrs[id]);
      break;
    }
    case 258:
      // 'b' takes the statistics and then sets the frozen flag; 'e' clears the flag first, takes
      // them again and prints. Other letters do nothing.
      if (arg[0] == 'b') {
        get_utilization_stats();
        kvqd_flags |= KVQD_F_UTIL_FROZEN;
      } else if (arg[0] == 'e') {
        kvqd_flags &= ~KVQD_F_UTIL_FROZEN;
        get_utilization_stats();
        print_util_stats();
      }
      break;
    case 259:
      // A repeated request is a no-op. The flag is set before the port lookup and tested again
      // after it, so the server is made only if the flag still stands.
      if (kvqd_flags & KVQD_F_REMOTE) break;
      kvqd_flags |= KVQD_F_REMOTE;
      get_daemon_port_number();
      if (kvqd_flags & KVQD_F_REMOTE) cci_make_Internet_server(0);
      break;
    case 260: cci_rm_Internet_server(); break;
    case 261: {
      int rc = dcfg_request(p1, p2, has_text ? arg.c_str() : nullptr);
      // The requester gets the bare result number, with no text and no newline; success prints
      // nothing.
      if (rc != 0) dae_error_printf("%d", rc);
      break;
    }
    case 262: d_other_req_domain_status(has_text ? arg.c_str() : nullptr); break;
    case 263: {
      uint32_t old = kvqd_flags & KVQD_F_MSG_POLICY;
      // The policy bits are cleared first so that at most one setting stands. 'E' leaves them
      // clear, and an unknown letter puts the old bits back.
      kvqd_flags &= ~KVQD_F_MSG_POLICY;
      switch (arg[0]) {
        case 'E': break;
        case 'R': kvqd_flags |= KVQD_F_MSG_REQUIRED; break;
        case 'D': kvqd_flags |= KVQD_F_MSG_DISABLED; break;
        default:
          dae_error_printf("%s: the \"%s\" message policy is invalid\n", name, arg.c_str());
          kvqd_flags |= old;
      }
      if (trc_on(TRC_RDI, 0))
        trc_printf("Msg authentication policy: prev=0x%08x  new=0x%08x\n", old,
                   kvqd_flags & KVQD_F_MSG_POLICY);
      break;
    }
    case 264: {
      int secs = kvqd_stop_delay(arg.c_str());
      kvqd_flags |= KVQD_F_SHUTDOWN;
      // The delay is given twice: as the argument d_self_destruct will log, and as the time to
      // wait. This handler returns at once.
      sched_action(d_self_destruct, static_cast<uintptr_t>(secs), secs);
      if (trc_on(TRC_RDI, 0))
        trc_printf("rdi: Daemon shutdown pending; self-destruct in %d seconds\n", secs);
      break;
    }
  }
  return 0;
}

// Keeps only the newest file whose name starts with "core" and names it core.last. If core is
// newer than an older core.last, the old one is deleted, core is renamed and the trace file moves
// to its ".last" name along with it.
void rename_core_trace_files(void) {
  std::string dir = vn::root_path(KVQD_RUN_DIR);
  DIR *d = opendir(dir.c_str());
  if (!d) {
    if (errno != ENOENT)
      KVQD_LOG_ERR(KVQD_MSG_2610_208, "opendir", dir.c_str(), errno, strerror(errno));
    return;
  }
  std::string kept;
  struct timespec kept_time = {0, 0};
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent *e = readdir(d);
    if (!e) {
      if (errno) KVQD_LOG_ERR(KVQD_MSG_2610_208, "readdir", dir.c_str(), errno, strerror(errno));
      break;
    }
    if (std::strncmp(e->d_name, "core", 4) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // One file that cannot be examined ends the whole job before any rename, as its age against
    // the others is unknown.
    if (stat(path.c_str(), &st) != 0) {
      int err = errno;
      KVQD_LOG_ERR(KVQD_MSG_2610_202, "stat", err, strerror(err));
      closedir(d);
      return;
    }
    // Seconds are compared first, nanoseconds only if the seconds are equal. On an exact tie the
    // file read first stays.
    bool newer = kept.empty() || st.st_mtim.tv_sec > kept_time.tv_sec ||
                 (st.st_mtim.tv_sec == kept_time.tv_sec && st.st_mtim.tv_nsec > kept_time.tv_nsec);
    if (newer) {
      if (!kept.empty()) unlink((dir + "/" + kept).c_str());
      kept = e->d_name;
      kept_time = st.st_mtim;
    } else {
      unlink(path.c_str());
    }
  }
  // If the newest is already core.last there is no new core, so the trace kept with it is not
  // overwritten.
  if (!kept.empty() && kept != "core.last") {
    rename((dir + "/" + kept).c_str(), (dir + "/core.last").c_str());
    std::string trace = vn::root_path(KVQD_TRACE_FILE);
    rename(trace.c_str(), (trace + ".last").c_str());
  }
  closedir(d);
}

// ---- reports ------------------------------------------------------------------------------

void print_util_stats(void) {
  // Falls back to 100 ticks a second when the clock rate is not known, which also avoids a
  // division by zero.
  double tck = kvqd_clk_tck > 0 ? static_cast<double>(kvqd_clk_tck) : 100.0;
  struct {
    int heading, usr, sys, time;
  } blocks[2] = {{27, CNT_INTVL_USR, CNT_INTVL_SYS, CNT_INTVL_TIME},
                 {31, CNT_TOTAL_USR, CNT_TOTAL_SYS, CNT_TOTAL_TIME}};
  for (const auto &b : blocks) {
    inform_msg(true, b.heading);
    double usr = daemon_cntrs[b.usr] / tck, sys = daemon_cntrs[b.sys] / tck;
    double elapsed = daemon_cntrs[b.time] / tck;
    // Printed as messages 28, 29 and 30: user, system and their sum, each in seconds and as a
    // share of elapsed time. At 100 ticks a second, counts of 150, 50 and 1000 give 1.5, 0.5 and
    // 2.0 seconds, or 15, 5 and 20 percent.
    double vals[3] = {usr, sys, usr + sys};
    for (int i = 0; i < 3; ++i)
      inform_msg(false, 28 + i, vals[i], elapsed > 0 ? 100.0 * vals[i] / elapsed : 0.0);
  }
}

void d_other_req_domain_status(const char *option) {
  (void)option;  // the address listings come with the management domains' node lines
  static const struct {
    uint32_t bit;
    int heading;
    int domain;
  } kinds[3] = {{KVQD_F_SR, 163, 0}, {KVQD_F_DD, 164, 1}, {KVQD_F_MN, 165, 2}};
  for (const auto &k : kinds) {
    if (!(kvqd_flags & k.bit)) continue;
    inform_msg(true, k.heading);
    // Peer-domain entries carry their name; the management domains' address listings are
    // not written yet.
    if (k.domain != 0) continue;
    const cluster_domain_info_t *d = &cluster_domain_info[0];
    // The loop has no count of its own; the null from dcfg_entry_at ends it.
    for (size_t i = 0;; ++i) {
      const node_ID_info_t *e = dcfg_entry_at(0, i);
      if (!e) break;
      if (e->node_number == 0) continue;
      const bool self = e->node_number == node_number_SR;
      char first = 'S', second = 'S';
      if (!self) {
        // The first match wins, so the order of the tests matters: 0x1 hides all later bits, and
        // without 0x100 the bits 0x200 and 0x400 are not looked at. Flags 0x300 give 'X', 0x100
        // alone 'U' and 0 'O'.
        first = (e->flags & 0x1) ? 'I' : (e->flags & 0x40) ? 'i' : !(e->flags & 0x100) ? 'O'
                : (e->flags & 0x200) ? 'X' : (e->flags & 0x400) ? 'Z' : 'U';
        // The node number is checked against node_count before it is used as an index; a number
        // beyond it shows as 'A'.
        const bool slot = d->slots && e->node_number < d->node_count && d->slots[e->node_number];
        second = slot ? 'R' : 'A';
        // Bit 0x10 turns the letter to lower case: 'R' becomes 'r' and 'A' becomes 'a'.
        if (e->flags & 0x10) second = static_cast<char>(second + ('a' - 'A'));
      }
      dae_inform_printf("  %c %c  0x%016llx  %04d  %s%s\n", first, second,
                        static_cast<unsigned long long>(e->node_id), e->node_number, e->name ? e->name : "", "");
    }
  }
}

namespace {
// One line per manager with a control block: name, class key, id, "<<" while its stop command
// runs, its connection, its segment (-1: none) and the bytes of responses held for it.
void list_resource_managers() {
  // The highest id may be 0xFFFF for "none", so the table length is the bound that protects the
  // lookup. The 32-bit counter can pass 0xFFFF, where a 16-bit one would wrap.
  for (uint32_t id = 0; id <= CDB_max_rm_id && id < num_rsrc_mgr_ctrl_ptrs; ++id) {
    const rsrc_mgr_ctrl *m = rsrc_mgr_ctrl_ptrs ? rsrc_mgr_ctrl_ptrs[id] : nullptr;
    if (!m) continue;
    const rsrc_mgr_rt *rt = m->rt;
    const char mark = rt && rt->stop_pid ? '<' : ' ';
    dae_inform_printf("%-22s    %4d       %3d %c%c     %3d       %6d   %10d\n", m->rm.rm_name ? m->rm.rm_name : "",
                      m->rm.rm_classkey, m->rm.rm_ID, mark, mark, m->rm_socket, rt && rt->seg ? rt->seg->seg_id : -1,
                      static_cast<int>(rt ? rt->charge : 0));
  }
}
}  // namespace

// Writes the whole report in one pass from the daemon's live tables and flags. Sections for the
// peer and management domains appear only while their flags are set.
void d_long_status(void) {
  if (trc_on(TRC_RDI, 0)) trc_printf("SXM requested long status\n");
  dae_status_short();
  dae_status_printf("\n");
  dae_margin_printf(0, "%s", "");
  dae_status_flush();

  inform_msg(false, KVQD_MSG_TRACE_FLAGS);
  tr_comp_info_t *info = nullptr;
  uint32_t ncomp = 0;
  if (tr_get_current_trace_levels_1(&info, &ncomp) == 0) {
    for (uint32_t c = 0; c < ncomp; ++c) {
      dae_inform_printf("%s\n", info[c].component_id);
      // This component's level is read from PRMtracelevel instead of from its category entry.
      bool prm = std::strcmp(info[c].component_id, "_PRM") == 0;
      std::string line;
      for (uint32_t i = 0; i < info[c].category_count; ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%12s = %-3d", info[c].categories[i].category_name,
                      prm ? PRMtracelevel : static_cast<int>(info[c].categories[i].level));
        line += item;
        // Four items to a line; the remainder is printed after the loop. Six categories make a
        // line of four and one of two.
        if (i % 4 == 3) {
          dae_inform_printf("%s\n", line.c_str());
          line.clear();
        }
      }
      if (!line.empty()) dae_inform_printf("%s\n", line.c_str());
    }
    // The component list was handed out by the call above and must be released, but only if that
    // call succeeded.
    tr_release_comp_info_1(info, ncomp);
  }
  dae_inform_printf("\n%s\n\t%s\n", cat_msg_text(KVQD_MSG_CDB_VERSION), CDB_version);
  if (acl_file_refused()) {
    dae_inform_printf("\nACL refresh did not succeed. Previous ACLs remain in effect.\n");
    dae_inform_printf("Refer to %s for specific error information.\n", vn::root_path(KVQD_DEFAULT_LOG).c_str());
  }

  char fmt[256], when[256];
  cat_get_infomsg(fmt, sizeof fmt, KVQD_MSG_STARTED_ON);
  // The catalogue text itself is the strftime format. A return of 0 leaves the buffer undefined,
  // so it is emptied before printing.
  if (std::strftime(when, sizeof when, fmt, &Dst) == 0) when[0] = '\0';
  dae_inform_printf("\n%s\n", when);
  struct timeval now;
  gettimeofday(&now, nullptr);
  long s = static_cast<long>(now.tv_sec - Daemon_start_time.tv_sec);
  // The wall clock may have been set back since the start; the uptime then shows as zero.
  if (s < 0) s = 0;
  // Splits the seconds into days, hours, minutes and seconds: 93784 gives 1, 2, 3 and 4.
  inform_msg(false, KVQD_MSG_RUNNING, static_cast<int>(s / 86400), static_cast<int>((s % 86400) / 3600),
             static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
  inform_msg(false, (kvqd_flags & KVQD_F_MSG_REQUIRED)   ? 216
                    : (kvqd_flags & KVQD_F_MSG_DISABLED) ? 217
                                                         : 218);
  if (kvqd_flags & (KVQD_F_DD | KVQD_F_MN))
    inform_msg(false, (kvqd_flags & KVQD_F_DMSG_REQUIRED)   ? 219
                      : (kvqd_flags & KVQD_F_DMSG_DISABLED) ? 220
                                                            : 221);
  inform_msg(false, 222, client_msg_timeout);
  inform_msg(false, 223, client_start_timeout);
  // A threshold of 0 leaves out the threshold, the command timeout and the user setting together.
  if (first_cmd_threshold != 0) {
    inform_msg(false, 224, first_cmd_threshold);
    inform_msg(false, 225, client_cmd_timeout);
    inform_msg(false, first_cmd_authent_user ? 226 : 227);
  }
  if (kvqd_flags & KVQD_F_SR) {
    inform_msg(false, (kvqd_flags & KVQD_F_GS_INIT) ? 166 : 167);
    inform_msg(false, (kvqd_flags & KVQD_F_PD_ONLINE) ? 168 : 169);
    inform_msg(false, 170, static_cast<int>(cluster_domain_info[0].nodes_up));
  }
  if (kvqd_flags & KVQD_F_DD) {
    inform_msg(false, 171);
    if (kvqd_flags & KVQD_F_MN) inform_msg(false, 172);
    // With KVQD_F_MN also set the count is raised by one, so 3 nodes up are shown as 4.
    inform_msg(false, 173,
               static_cast<int>(cluster_domain_info[1].nodes_up + ((kvqd_flags & KVQD_F_MN) ? 1 : 0)));
  }
  if (kvqd_flags & KVQD_F_MN) {
    inform_msg(false, 174);
    inform_msg(false, 175, static_cast<int>(cluster_domain_info[2].nodes_up));
  }
  inform_msg(false, (kvqd_flags & KVQD_F_COMM_OPEN) ? 176 : 177);
  if (kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN)) dae_inform_printf("%s", pci_status_text().c_str());
  if (kvqd_flags & KVQD_F_SR) {
    char hold[6], cdbv[33];
    gsi_group_state_texts(hold, cdbv);
    inform_msg(true, KVQD_MSG_GROUP_STATE, cur_group_state[0], cur_group_state[1],
               cur_group_state[2], cur_group_state[3], hold, cdbv);
  }
  inform_msg(true, 15);
  inform_msg(false, 16);
  list_sessions(SESSIONS_LOCAL);
  // The section also appears when remote access is off but remote clients are still counted. With
  // access on and no clients, just the headings are printed.
  if ((kvqd_flags & KVQD_F_REMOTE) || remote_client_count) {
    inform_msg(true, 17);
    inform_msg(false, 16);
    if (remote_client_count) list_sessions(SESSIONS_REMOTE);
  }
  if (kvqd_flags & KVQD_F_SR) {
    inform_msg(true, 18);
    inform_msg(false, 19);
    list_sessions(SESSIONS_PEER);
  }
  inform_msg(true, 20);
  inform_msg(false, 231);
  list_resource_managers();
  inform_msg(true, 24, highest_fd);
  inform_msg(true, 26);
  // Prints the counters two to a line; the bound keeps i + 1 inside the array. With an odd number
  // the last one is left for the line below: 7 counters give three pairs and a single.
  for (int i = 0; i + 1 < KVQD_NUM_CNTRS; i += 2)
    dae_inform_printf("    %-16s = %10d  %-16s = %10d\n", dcounts_labels[i],
                      static_cast<int>(daemon_cntrs[i]), dcounts_labels[i + 1],
                      static_cast<int>(daemon_cntrs[i + 1]));
  if (KVQD_NUM_CNTRS % 2)
    dae_inform_printf("    %-16s = %10d\n", dcounts_labels[KVQD_NUM_CNTRS - 1],
                      static_cast<int>(daemon_cntrs[KVQD_NUM_CNTRS - 1]));
  print_util_stats();
  uintptr_t brk_now = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t data_end = reinterpret_cast<uintptr_t>(&::end);
  // Adds the static data to what the break has grown since daemonize. Data from 0x402000 to
  // 0x405900 is 14592 bytes; with a growth of 135168 the sum is 149760, rounded up to 147 KB.
  // Memory the allocator maps outside the break is not counted.
  uintptr_t bytes = data_end > daemon_data_start ? data_end - daemon_data_start : 0;
  if (brk_now > daemon_brk_start) bytes += brk_now - daemon_brk_start;
  long kb = static_cast<long>((bytes + 1023) / 1024);
  inform_msg(true, 32, static_cast<int>(kb));
}
