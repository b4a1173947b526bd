// kvqd_kvq: one connection per resource manager. Running managers are found by their lock
// files; a starting manager identifies itself on the manager server and the daemon then
// connects to the manager's own socket; managers are started and stopped with their commands
// as child processes whose output is logged.
#define KVQD_SRC "kvqd_kvq"
#include "kvqd_kvq.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_later.h"
#include "kvqd_rminfo.h"
#include "kvqd_sched.h"
#include "kvqd_session.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/root.h"
#include "vn/sxm.h"

namespace {

constexpr int kCntRejects = 7;
constexpr int kMaxFdAccepted = 254;
constexpr char kInstallDir[] = "/usr/sbin/vorn/";  // where the system's programs are installed
constexpr int kMsg205 = 38, kMsg210 = 43, kMsg211 = 44, kMsg212 = 45, kMsg213 = 46, kMsg234 = 240;

void syserr(const char *call, int err) { KVQD_LOG_ERR(KVQD_MSG_2610_202, call, err, strerror(err)); }

// A manager's name becomes part of paths: it must be one file name.
bool name_ok(const char *name) {
  return name && *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

std::string lock_path(const rsrc_mgr_ctrl *m) {
  return vn::root_path(std::string(KVQD_LCK_DIR "/RM") + m->rm.rm_name);
}
std::string socket_path(const rsrc_mgr_ctrl *m) {
  return vn::root_path(std::string(KVQD_SOC_DIR "/RM") + m->rm.rm_name + ".0");
}

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ---- identification connections ------------------------------------------------------------

struct IdentConn {
  int fd;
  uint32_t serial;
  uint32_t received;
  uint8_t buf[kvqw::kIdentMax];
};
std::vector<IdentConn *> g_idents;
uint32_t g_ident_serial;

IdentConn *find_ident(uint32_t serial) {
  for (IdentConn *c : g_idents)
    if (c->serial == serial) return c;
  return nullptr;
}

void close_ident(IdentConn *c) {
  free_read_select(c->fd);
  close(c->fd);
  for (size_t i = 0; i < g_idents.size(); ++i)
    if (g_idents[i] == c) {
      g_idents.erase(g_idents.begin() + static_cast<long>(i));
      break;
    }
  delete c;
}

void ident_deadline(uintptr_t serial) {
  IdentConn *c = find_ident(static_cast<uint32_t>(serial));
  if (!c) return;
  KVQD_LOG_ERR(kMsg211);
  close_ident(c);
}

void identified(const std::string &name) {
  int id = cdbi_get_rm_id(name.c_str());
  rsrc_mgr_ctrl *m = id >= 0 ? rm_by_id(static_cast<uint32_t>(id)) : nullptr;
  if (!m) {
    KVQD_LOG_ERR(kMsg212, 0);
    return;
  }
  if (m->rm.rm_classkey == 0) {
    if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: identification of %s ignored: class key 0\n", name.c_str());
    return;
  }
  rsrc_mgr_rt *rt = rm_rt(m);
  if (m->rm_socket != -1) {
    // Acted upon when the old connection ends; a manager announcing itself again and again
    // needs no more than a few of them remembered.
    if (rt->pending_idents < KVQ_IDENT_QUEUED_MAX) ++rt->pending_idents;
    return;
  }
  connect_to_rm(m);
}

void get_rmID(uintptr_t serial) {
  IdentConn *c = find_ident(static_cast<uint32_t>(serial));
  if (!c) return;
  for (;;) {
    uint32_t want;
    if (c->received < 8) {
      want = 8 - c->received;
    } else {
      uint32_t total = 0;
      vn::Reader(c->buf, c->received, kvqw::kOrder).peek_at(0, total);
      if (total > kvqw::kIdentMax || total < 8) {
        KVQD_LOG_ERR(kMsg212, static_cast<int>(total));
        close_ident(c);
        return;
      }
      want = total - c->received;
      if (want == 0) break;
    }
    ssize_t n = read(c->fd, c->buf + c->received, want);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      KVQD_LOG_ERR(kMsg211);
      close_ident(c);
      return;
    }
    c->received += static_cast<uint32_t>(n);
  }
  std::string name;
  uint32_t value = 0;
  uint16_t version = 0;
  int rc = kvqw::check_identification({c->buf, c->received}, &name, &value, &version);
  close_ident(c);
  if (rc != kvqw::kIdentOk) {
    KVQD_LOG_ERR(kMsg212, static_cast<int>(value));
    return;
  }
  if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: identification of %s, version %u\n", name.c_str(), version);
  identified(name);
}

void kvq_accept_Unix_conn(uintptr_t listen_fd) {
  int fd = accept4(static_cast<int>(listen_fd), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) syserr("accept", errno);
    return;
  }
  // Any local process may reach the server: beyond the descriptor limit, or with too many
  // identifications still incomplete, the connection is refused.
  if (fd > kMaxFdAccepted || g_idents.size() >= KVQ_IDENT_PENDING_MAX) {
    ++daemon_cntrs[kCntRejects];
    KVQD_LOG_ERR(KVQD_MSG_2610_203, "R(from)");
    close(fd);
    return;
  }
  auto *c = new IdentConn{};
  c->fd = fd;
  c->serial = ++g_ident_serial;
  g_idents.push_back(c);
  set_read_select(fd, c->serial, get_rmID);
  sched_action(ident_deadline, c->serial, KVQ_IDENT_DEADLINE);
  get_rmID(c->serial);
}

// ---- connecting ----------------------------------------------------------------------------

void retry_connect_to_rm(uintptr_t arg) {
  auto *m = reinterpret_cast<rsrc_mgr_ctrl *>(arg);
  m->rm_flags &= ~RMF_RETRY;
  if (m->rm_flags & RMF_CONNECTING) connect_to_rm(m);
}

void schedule_retry(rsrc_mgr_ctrl *m, double delay) {
  if (m->rm_flags & RMF_RETRY) return;
  m->rm_flags |= RMF_RETRY;
  sched_action(retry_connect_to_rm, reinterpret_cast<uintptr_t>(m), delay);
}

void connect_failed(rsrc_mgr_ctrl *m) {
  if (m->rm_socket >= 0) {
    close(m->rm_socket);
    m->rm_socket = -1;
  }
  m->rm_flags &= ~RMF_CONNECTING;
  process_disconnect(m, 0);
}

// ---- start window and commands --------------------------------------------------------------

// The manager of this connection is connected but has not said it is ready: it is closed, so
// that its waiting commands are answered (not available) and a later start may succeed.
void check_rm_ready(uintptr_t id, uintptr_t serial) {
  rsrc_mgr_ctrl *m = rm_by_id(static_cast<uint32_t>(id));
  if (!m || !m->rt || m->rt->conn_serial != serial) return;
  if (!(m->rm_flags & RMF_CONNECTED) || (m->rm_flags & (RMF_READY | RMF_CLOSING | RMF_STOPPING))) return;
  KVQD_LOG_ERR(kMsg213, m->rm.rm_name, ETIMEDOUT, strerror(ETIMEDOUT));
  kvq_connect_clean(m, 0);
}

void close_start_window(uintptr_t arg, uintptr_t now);

int close_start_window_now(const void *, uintptr_t arg1, uintptr_t, uintptr_t sel) {
  if (arg1 != sel) return 1;
  close_start_window(arg1, 1);
  return 0;
}

void close_output(rsrc_mgr_ctrl *m) {
  if (m->rm_cmd_output < 0) return;
  free_read_select(m->rm_cmd_output);
  close(m->rm_cmd_output);
  m->rm_cmd_output = -1;
}

void close_start_window(uintptr_t arg, uintptr_t now) {
  auto *m = reinterpret_cast<rsrc_mgr_ctrl *>(arg);
  m->rm_flags &= ~RMF_START_WINDOW;
  if (!now && m->rt) m->rt->started = 0;  // the window ran out: a later start begins afresh
  close_output(m);
  m->rm_flags |= RMF_START_SPENT;
  if (!now && !(m->rm_flags & (RMF_CONNECTED | RMF_CONNECTING | RMF_DISCONNECTED)))
    process_disconnect(m, 0);
}

// One read of the start or stop command's output; false when nothing more is there now.
bool read_cmd_output(rsrc_mgr_ctrl *m) {
  char buf[4096];
  ssize_t n = read(m->rm_cmd_output, buf, sizeof buf - 1);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    close_output(m);
    return false;
  }
  buf[n] = 0;
  const bool stopping = m->rm_flags & RMF_STOPPING;
  KVQD_LOG_ERR(stopping ? kMsg234 : kMsg210, m->rm.rm_name, buf);
  if (!stopping && std::strstr(buf, sxm_strerror(SXM_EALREADY))) rm_rt(m)->flags2 |= RMF2_SAID_ACTIVE;
  return true;
}

void get_start_stop_cmd_output(uintptr_t arg) { read_cmd_output(reinterpret_cast<rsrc_mgr_ctrl *>(arg)); }

// The program and at most 50 arguments, split at blanks and tabs, all within 4096 bytes.
std::vector<std::string> split_command(const char *cmd) {
  std::vector<std::string> words;
  size_t bytes = 0;
  for (const char *p = cmd; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char *s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    std::string w(s, static_cast<size_t>(p - s));
    if (words.empty() && w.size() > 255) w.resize(255);
    if (bytes + w.size() + 1 > 4096 || words.size() > 50) break;
    bytes += w.size() + 1;
    words.push_back(std::move(w));
  }
  return words;
}

// Runs the start or stop command. A pipe or fork failure fails this start or stop only.
int spawn_start_stop_cmd(rsrc_mgr_ctrl *m, int start) {
  const char *cmd = start ? m->rm.rm_start_cmd : m->rm.rm_stop_cmd;
  // Everything the child needs is made before the fork: it only switches descriptors and
  // runs the program (the daemon has a second thread).
  std::vector<std::string> words = split_command(cmd ? cmd : "");
  if (words.empty()) return 0;  // nothing to run: the start window runs out
  std::string prog = words[0];
  // Programs named where the system installs them are found under the run root.
  if (prog.rfind(kInstallDir, 0) == 0) prog = vn::root_path(prog);
  size_t slash = prog.rfind('/');
  words[0] = slash == std::string::npos ? prog : prog.substr(slash + 1);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string errfile = vn::root_path(std::string(KVQD_LOG_DIR "/default.RMgr.") + std::to_string(m->rm.rm_ID));

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    syserr("pipe", errno);
    return -1;
  }
  if (p[0] >= KVQD_MAX_FD || !set_nonblocking(p[0])) {
    ++daemon_cntrs[kCntRejects];
    KVQD_LOG_ERR(KVQD_MSG_2610_203, "R(cmd)");
    close(p[0]);
    close(p[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    syserr("fork", errno);
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    cat_close_cat();
    close(p[0]);
    if (p[1] != 1) dup2(p[1], 1);
    if (p[1] != 2) dup2(p[1], 2);
    close(0);
    kleenup(3, nullptr, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(prog.c_str(), argv.data());
    int err = errno;
    int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (fd >= 0 && fd != 2) {
      dup2(fd, 2);
      close(fd);
    }
    errno = err;
    log_load_error("execv", prog.c_str());
    _exit(127);
  }
  close(p[1]);
  m->rm_cmd_output = p[0];
  set_read_select(p[0], reinterpret_cast<uintptr_t>(m), get_start_stop_cmd_output);
  rsrc_mgr_rt *rt = rm_rt(m);
  if (start) {
    rt->start_pid = pid;
    // An earlier start's success stands while its manager is on its way (a start asked for
    // meanwhile is refused as already active, which changes nothing); it ends with the manager.
    rt->flags2 &= ~RMF2_SAID_ACTIVE;
  } else {
    rt->stop_pid = pid;
  }
  return 0;
}

// A manager that has just ended is, for a moment, still counted running by its controller (the
// process has closed its connection but is not yet reaped), and a start asked for then is
// refused as already active. Such a start is run again a little later, a bounded number of
// times, while its window is open: a manager that really is running keeps being refused and
// its commands fail as before once the tries are spent.
void start_again(uintptr_t id, uintptr_t serial) {
  rsrc_mgr_ctrl *m = rm_by_id(static_cast<uint32_t>(id));
  if (!m || !m->rt || m->rt->start_again_serial != serial) return;
  rsrc_mgr_rt *rt = m->rt;
  if ((kvqd_flags & KVQD_F_SHUTDOWN) || rt->start_pid || rt->started || !(m->rm_flags & RMF_START_WINDOW) ||
      (m->rm_flags & (RMF_CONNECTED | RMF_CONNECTING | RMF_STOPPING)))
    return;
  if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: start of %s again (%u)\n", m->rm.rm_name, rt->starts_again);
  close_output(m);
  if (spawn_start_stop_cmd(m, 1) != 0) {
    sched_execute_action_now(close_start_window, close_start_window_now, reinterpret_cast<uintptr_t>(m));
    process_disconnect(m, 0);
  }
}

// After a failed start command: true when it is to be run again (see start_again).
bool start_again_later(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  // The command has ended: all it said is in the pipe.
  while (m->rm_cmd_output >= 0 && read_cmd_output(m)) {
  }
  if (!(rt->flags2 & RMF2_ENDED) || !(rt->flags2 & RMF2_SAID_ACTIVE)) return false;
  if (rt->starts_again >= KVQ_START_AGAIN_MAX) {
    rt->flags2 &= ~RMF2_ENDED;  // it did not go away: running, as its controller says
    return false;
  }
  ++rt->starts_again;
  sched_action2(start_again, m->rm.rm_ID, ++rt->start_again_serial, KVQ_START_AGAIN_DELAY);
  return true;
}

// Run and log directories of a manager, owned by its user.
int make_rm_dir(const std::string &fixed, uid_t uid, gid_t gid) {
  std::string d = vn::root_path(fixed);
  if (access(d.c_str(), W_OK | X_OK) != 0 && mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_208, "mkdir", d.c_str(), e, strerror(e));
    return -1;
  }
  if (chown(d.c_str(), uid, gid) != 0) {
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_208, "chown", d.c_str(), e, strerror(e));
    return -1;
  }
  return 0;
}

int make_rm_dirs(rsrc_mgr_ctrl *m) {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (sz < 0) {
    log_syscall_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, "sysconf", errno);
    return -1;
  }
  std::vector<char> buf(static_cast<size_t>(sz) + 1024);
  struct passwd pw, *res = nullptr;
  const char *user = m->rm.rm_user_name ? m->rm.rm_user_name : "";
  int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) {
    int e = rc ? rc : ENOENT;
    KVQD_LOG_ERR(kMsg205, user, m->rm.rm_name, e, strerror(e));
    return -1;
  }
  std::vector<std::string> comps = {"IW"};
  if (std::strcmp(cluster_name, "IW") != 0 && (m->rm_flags & RMF_PER_CLUSTER) && name_ok(cluster_id))
    comps.push_back(cluster_id);
  for (const std::string &c : comps)
    for (const char *kind : {"run", "log"})
      if (make_rm_dir("/var/vn/" + c + "/" + kind + "/vq/" + m->rm.rm_name, pw.pw_uid, pw.pw_gid) != 0)
        return -1;
  return 0;
}

void wait_for_rm_stop(uintptr_t arg) {
  auto *m = reinterpret_cast<rsrc_mgr_ctrl *>(arg);
  m->rm_flags &= ~RMF_STOPPING;
  char junk[4];
  ssize_t n = read(m->rm_socket, junk, sizeof junk);
  (void)n;
  free_read_select(m->rm_socket);
  close(m->rm_socket);
  m->rm_socket = -1;
  close_output(m);
  rsrc_mgr_rt *rt = rm_rt(m);
  rt->flags2 |= RMF2_ENDED;
  rt->started = 0;  // a start's success (reaped after its manager connected) spoke of this one
  if (rt->flags2 & RMF2_START_AFTER_STOP) {
    rt->flags2 &= ~RMF2_START_AFTER_STOP;
    kvq_start_rm(m);
  }
  // A manager that announced itself while the old one was going away is connected now.
  if (rt->pending_idents && m->rm_socket < 0) {
    --rt->pending_idents;
    connect_to_rm(m);
  }
}

}  // namespace

// ---- control blocks -------------------------------------------------------------------------

rsrc_mgr_rt *rm_rt(rsrc_mgr_ctrl *m) {
  if (!m->rt) m->rt = new rsrc_mgr_rt{};
  return m->rt;
}

void kvq_free_rm_rt(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = m->rt;
  if (!rt) return;
  if (rt->seg) shm_del_shm_seg(rt->seg, 0);
  free_xcb_queue(&rt->sendq);
  std::free(rt->rbuf);
  std::free(rt->bind_list);
  delete rt;
  m->rt = nullptr;
}

rsrc_mgr_ctrl *rm_by_id(uint32_t id) {
  if (!rsrc_mgr_ctrl_ptrs || CDB_max_rm_id == 0xFFFF || id > CDB_max_rm_id || id >= num_rsrc_mgr_ctrl_ptrs)
    return nullptr;
  return rsrc_mgr_ctrl_ptrs[id];
}

uint32_t kvq_pending_ident_count(void) { return static_cast<uint32_t>(g_idents.size()); }

void kvq_make_Unix_server(void) {
  kvq_charge_rm_hook = kvq_charge_rm;
  make_Unix_server(KVQD_RMSRV, kvq_accept_Unix_conn, 0660);
}

// ---- locks ----------------------------------------------------------------------------------

int check_rm_lock(rsrc_mgr_ctrl *m) {
  if (!name_ok(m->rm.rm_name)) return 0;
  std::string path = lock_path(m);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) syserr("open", errno);
    return 0;
  }
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 4;
  int rc = fcntl(fd, F_GETLK, &fl);
  int err = errno;
  close(fd);
  if (rc != 0) {
    syserr("fcntl", err);
    return -1;
  }
  return fl.l_type != F_UNLCK ? 1 : 0;
}

void kvq_check_locks(int rm_id, int apply_conditions) {
  if (CDB_max_rm_id == 0xFFFF) return;
  uint32_t first = rm_id < 0 ? 0 : static_cast<uint32_t>(rm_id);
  uint32_t last = rm_id < 0 ? CDB_max_rm_id : static_cast<uint32_t>(rm_id);
  for (uint32_t id = first; id <= last; ++id) {
    rsrc_mgr_ctrl *m = rm_by_id(id);
    if (!m) continue;
    if (m->rm.rm_classkey == 0) {
      if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: %s has class key 0\n", m->rm.rm_name);
      continue;
    }
    if (apply_conditions) {
      const char *cond = m->rm.rm_condition_name;
      struct stat st;
      if (!cond || !*cond || stat(cond, &st) != 0) continue;
      if ((m->rm.rm_props & RM_PROP_ONLINE_COND) && !(kvqd_flags & KVQD_F_PD_ONLINE)) continue;
      m->rm.rm_props |= RM_PROP_AUTOSTART;
      m->rm_flags &= ~RMF_START_SPENT;
    }
    if (check_rm_lock(m) == 1) {
      connect_to_rm(m);
      continue;
    }
    rsrc_mgr_rt *rt = rm_rt(m);
    if (rt->seg) {
      shm_del_shm_seg(rt->seg, 0);
      rt->seg = nullptr;
    }
    if (m->rm.rm_props & RM_PROP_AUTOSTART) kvq_start_rm(m);
  }
}

// ---- connecting -----------------------------------------------------------------------------

void connect_to_rm(rsrc_mgr_ctrl *m) {
  if (m->rm_flags & RMF_CONNECTED) return;
  rsrc_mgr_rt *rt = rm_rt(m);
  if (!(m->rm_flags & RMF_CONNECTING)) {
    m->rm_flags |= RMF_CONNECTING;
    rt->connect_attempts = 0;
  } else if (check_rm_lock(m) != 1) {
    connect_failed(m);
    return;
  }
  if (m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD)) {
    schedule_retry(m, 0.5);
    return;
  }
  ++rt->connect_attempts;
  if (m->rm_socket < 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      syserr("socket", errno);
      connect_failed(m);
      return;
    }
    if (fd > kMaxFdAccepted) {
      ++daemon_cntrs[kCntRejects];
      KVQD_LOG_ERR(KVQD_MSG_2610_203, "R(to)");
      close(fd);
      schedule_retry(m, rt->connect_attempts < 5 ? 2.0 : 60.0);
      return;
    }
    m->rm_socket = fd;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = socket_path(m);
  int err = 0;
  if (!name_ok(m->rm.rm_name) || path.size() >= sizeof sa.sun_path) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a manager whose listen queue is full must not hold the daemon.
    if (connect(m->rm_socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) err = errno;
  }
  if (err == 0) {
    m->rm_flags &= ~RMF_CONNECTING;
    m->rm_flags |= RMF_CONNECTED | RMF_START_SPENT;
    rt->started = 0;
    rt->flags2 &= ~RMF2_ENDED;
    rt->starts_again = 0;
    // A manager gets its start time to say it is ready (ask for its segment); one that never
    // does would hold the commands waiting for it without end.
    sched_action2(check_rm_ready, m->rm.rm_ID, ++rt->conn_serial, m->rm.rm_start_time > 0 ? m->rm.rm_start_time : 30);
    set_read_select(m->rm_socket, reinterpret_cast<uintptr_t>(m), kvq_read_resmon_soc);
    queue_client_ID_to_rm(m);
    if (m->rm.rm_props & RM_PROP_REQ_CLCFG)
      kvq_queue_error_to_rm(m, 2, 0x1000 | (kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN)));
    if (m->rm_flags & RMF_DISCONNECTED) {
      m->rm_flags &= ~RMF_DISCONNECTED;
      inst_change_state(m, INST_AVAILABLE, 0);
    }
    if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: connected to %s on %d\n", m->rm.rm_name, m->rm_socket);
    return;
  }
  if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) {
    // The socket of a refused attempt cannot be used again.
    close(m->rm_socket);
    m->rm_socket = -1;
    schedule_retry(m, rt->connect_attempts < 5 ? 2.0 : 60.0);
    return;
  }
  KVQD_LOG_ERR(kMsg213, m->rm.rm_name, err, strerror(err));
  connect_failed(m);
}

// ---- start and stop -------------------------------------------------------------------------

int kvq_start_rm(rsrc_mgr_ctrl *m) {
  if (kvqd_flags & KVQD_F_SHUTDOWN) {
    if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: No RM start for %s; daemon shutdown is pending\n", m->rm.rm_name);
    return 0;
  }
  rsrc_mgr_rt *rt = rm_rt(m);
  if (m->rm_flags & RMF_STOPPING) {
    rt->flags2 |= RMF2_START_AFTER_STOP;
    return 0;
  }
  if ((m->rm_flags & RMF_CONNECTED) || m->rm_cmd_output >= 0 || rt->start_pid) return 0;
  if (m->rm_flags & RMF_START_WINDOW) {
    sched_execute_action_now(close_start_window, close_start_window_now, reinterpret_cast<uintptr_t>(m));
    m->rm_flags &= ~RMF_START_SPENT;
  }
  m->rm_flags |= RMF_START_WINDOW;
  sched_action2(close_start_window, reinterpret_cast<uintptr_t>(m), 0, m->rm.rm_start_time);
  if (m->rm_flags & RMF_START_SPENT) return -1;
  if ((m->rm.rm_props & RM_PROP_MKDIRS) && (!name_ok(m->rm.rm_name) || make_rm_dirs(m) != 0)) return -1;
  ++rt->start_again_serial;  // this start replaces one still scheduled
  rt->starts_again = 0;
  return spawn_start_stop_cmd(m, 1);
}

int check_rm_busy(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  if ((m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD)) || rt->bind_list) return 1;
  if (rsrc_class_ctrl *head = m->rm_class_list) {
    rsrc_class_ctrl *cc = head;
    do {
      if (!(cc->rc.rc_props & 0x2000) || rm_class_has_work(cc)) return 1;
      cc = cc->next;
    } while (cc && cc != head);
  }
  return ctb_may_reach_rm(m);
}

void kvq_rm_shutdown(rsrc_mgr_ctrl *m) {
  if (check_rm_busy(m)) {
    if (trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: %s is busy, not stopped\n", m->rm.rm_name);
    return;
  }
  m->rm_flags |= RMF_STOPPING;
  inst_cleanup(m);
  // No disconnect marks the classes: left bound, their next commands would wait on a socket
  // that is going away instead of binding again and starting the manager.
  if (rsrc_class_ctrl *head = m->rm_class_list) {
    rsrc_class_ctrl *cc = head;
    do {
      cmd_class_unbound(cc);
      cc = cc->next;
    } while (cc && cc != head);
  }
  if (m->rm_socket >= 0) kvq_connect_clean(m, 1);
  spawn_start_stop_cmd(m, 0);
  if (m->rm_socket < 0) m->rm_flags &= ~RMF_STOPPING;  // no connection to wait for
}

void kvq_bury_them(void) {
  for (;;) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return;
      log_syscall_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, "wait3", errno);
      kvqd_exit(1);
    }
    bool known = false;
    for (uint32_t id = 0; CDB_max_rm_id != 0xFFFF && id <= CDB_max_rm_id; ++id) {
      rsrc_mgr_ctrl *m = rm_by_id(id);
      if (!m || !m->rt) continue;
      bool start = m->rt->start_pid == pid, stop = m->rt->stop_pid == pid;
      if (!start && !stop) continue;
      known = true;
      if (start) m->rt->start_pid = 0;
      else m->rt->stop_pid = 0;
      if (start && st == 0) m->rt->started = 1;
      if (st != 0) {
        kvqd_detail_t d{};
        kvqd_detail_int(&d, WIFEXITED(st) ? WEXITSTATUS(st) : 0);
        kvqd_detail_int(&d, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        kvqd_detail_text(&d, m->rm.rm_name, 80);
        log_error(start ? KVQD_2610_111_ER : KVQD_2610_119_ER, KVQD_SRC, __LINE__,
                  KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
        // A start that failed brings no manager: its waiting commands are answered now, not
        // when the start window runs out. One after a start that succeeded (the manager is on
        // its way: the controller says it is active) changes nothing.
        if (start && !m->rt->started && (m->rm_flags & RMF_START_WINDOW) &&
            !(m->rm_flags & (RMF_CONNECTED | RMF_CONNECTING)) && !start_again_later(m)) {
          sched_execute_action_now(close_start_window, close_start_window_now, reinterpret_cast<uintptr_t>(m));
          process_disconnect(m, 0);
        }
      }
      break;
    }
    if (!known && trc_on(TRC_KVQCTRL, 0)) trc_printf("kvq: child %d ended (0x%x)\n", static_cast<int>(pid), st);
  }
}

// ---- ending a connection --------------------------------------------------------------------

void kvq_connect_clean(rsrc_mgr_ctrl *m, int for_stop) {
  if (m->rm_socket < 0) return;
  rsrc_mgr_rt *rt = rm_rt(m);
  // Suspension belongs to one connection: the next one starts reading.
  m->rm_flags &= ~(RMF_CONNECTED | RMF_READY | RMF_CLOSING | RMF_CLOSE_PENDING | RMF_SUSPENDED);
  int damaged = 0;
  if (rt->seg) {
    damaged = (rt->seg->flags & SHM_DAMAGED) != 0;
    shm_del_shm_seg(rt->seg, 1);
    rt->seg = nullptr;
  }
  std::free(rt->rbuf);
  rt->rbuf = nullptr;
  rt->rsize = rt->rrecv = 0;
  if (!for_stop) process_disconnect(m, damaged);
  int fd = m->rm_socket;
  if (FD_ISSET(fd, &write_select_mask)) {
    FD_CLR(fd, &write_select_mask);
    wsoc_call_tbl[fd] = {static_cast<uintptr_t>(fd), null_func};
    --num_wfds;
  }
  m->rm_flags &= ~RMF_OUT_HELD;
  if (FD_ISSET(fd, &read_select_mask)) free_read_select(fd);
  if (!for_stop) {
    close(fd);
    m->rm_socket = -1;
    rt->flags2 |= RMF2_ENDED;
    rt->started = 0;
    if (rt->pending_idents) {
      --rt->pending_idents;
      connect_to_rm(m);
    }
    return;
  }
  set_read_select(fd, reinterpret_cast<uintptr_t>(m), wait_for_rm_stop);
  if (m->rm_flags & RMF_START_WINDOW)
    sched_execute_action_now(close_start_window, close_start_window_now, reinterpret_cast<uintptr_t>(m));
  m->rm_flags &= ~(RMF_START_SPENT | RMF_DISCONNECTED);
}

void process_disconnect(rsrc_mgr_ctrl *m, int damaged) {
  if (m->rm_flags & RMF_DISCONNECTED) return;
  m->rm_flags |= RMF_DISCONNECTED;
  rsrc_mgr_rt *rt = rm_rt(m);
  for (xmit_cb_t *x = rt->sendq.head, *next; x; x = next) {
    next = x->next;
    x->next = nullptr;
    if (!(x->flags & XCB_F_KEEP)) free_xcb(x);
  }
  rt->sendq.head = rt->sendq.tail = nullptr;
  rt->last_framed = nullptr;
  inst_change_state(m, INST_UNAVAILABLE, damaged);
  cmdu_rm_gone(m);
  cmd_send_stalled_to_RCP(m);
  if (rsrc_class_ctrl *head = m->rm_class_list) {
    rsrc_class_ctrl *cc = head;
    do {
      cmd_send_pending_to_RCCP(cc);
      cmd_send_pending_to_RCP(cc);
      cc = cc->next;
    } while (cc && cc != head);
  }
  std::free(rt->bind_list);
  rt->bind_list = nullptr;
  rt->bind_count = rt->bind_capacity = 0;
  vqp_complete_response_queue();
}

void kvq_close_immediate(rsrc_mgr_ctrl *m) {
  if (!(m->rm_flags & RMF_CONNECTED) || (m->rm_flags & RMF_CLOSING)) return;
  m->rm_flags |= RMF_CLOSE_PENDING;
  kvq_put_on_command_queue(m);
}
