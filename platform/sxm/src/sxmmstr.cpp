// sxmmstr: the controller master. A small single-threaded daemon that keeps the subsystem
// table of its run root, starts subsystems (socket kind: a datagram socket on descriptor 0),
// restarts them by policy, forwards requests to them and relays their replies to the asking
// client. Usage: sxmmstr [-t reply-timeout-seconds]
//
// It detaches so that its subsystems find the parent that the daemon-support library checks
// for: named "sxmmstr", run by root, adopted by process 1, leader of its own session.
//
// Subsystems outlive a master that dies without ending (kill -9): every process it starts is
// recorded with its start time and program, and the next master adopts those that still run.
// An adopted process is not its child: its end is seen through a pidfd (or by polling), its
// exit status is unknown, and a socket-kind one has lost its request channel, so it is
// stopped by signal.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/ffdc.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"

namespace {

using namespace vn::sxm;

constexpr int kRestartWindow = 120;  // seconds
constexpr int kRestartsPerWindow = 2;
constexpr int kShutdownGrace = 5;    // seconds from SIGTERM to SIGKILL when the master ends
constexpr size_t kMaxClients = 64;
constexpr int kClientIdle = 10;      // seconds
constexpr int kAdoptedPoll = 1;      // seconds between checks of an adopted process without pidfd

struct Sub {
  Def def;
  int state = SXM_ST_INOPERATIVE;
  pid_t pid = 0;
  int sockfd = -1;           // master's end of the request socket
  int msqid = -1;
  bool queue_created = false;
  bool stopping = false;     // asked to stop: its end is no failure
  bool norestart = false;    // this run only
  time_t kill_at = 0;        // SIGKILL deadline, 0 none
  std::vector<time_t> restarts;
  std::string run_env, run_args;
  uint64_t start_ticks = 0;  // identity of the running process, as recorded
  std::string exe;
  bool adopted = false;      // started by an earlier master: not a child of this one
  int pidfd = -1;            // adopted: readable when the process ends; -1 when unavailable
};

struct Client {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  bool asked = false;     // one request per connection
  bool answered = false;
  time_t since = 0;       // accepted or answered at
};

struct Pending {
  int client = -1;  // fd, -1 once the client is gone
  std::string sub;
  pid_t pid = 0;
  time_t deadline = 0;
  bool stop = false;
};

std::vector<Sub> subs;
std::map<int, Client> clients;
std::map<uint32_t, Pending> pending;
uint32_t next_id = 0;
int listen_fd = -1, reply_fd = -1, sig_r = -1, sig_w = -1;
std::string reply_path, ctl_path;
uid_t root_owner = 0;
int reply_timeout = 30;
bool shutting_down = false;
time_t shutdown_kill_at = 0;

void mlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void mlog(const char* fmt, ...) {
  FILE* f = std::fopen(vn::root_path(kLog).c_str(), "ae");
  if (!f) return;
  char when[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(f, "%s [%d] ", when, static_cast<int>(getpid()));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

// A failure an administrator must see: the master's log and an error-log entry.
void log_error(const std::string& text, int line) {
  mlog("%s", text.c_str());
  fc_eid_t fid = "";
  fc_log_error_1(fid, nullptr, "sxmmstr", "vorn", __FILE__, "1.1", line, 0, FFDC_ERROR, 0,
                 nullptr, 0, nullptr, "%s", text.c_str());
}

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (write(sig_w, &b, 1) < 0) {
  }
  errno = saved;
}

Sub* find_sub(const std::string& name) {
  for (auto& s : subs)
    if (s.def.name == name) return &s;
  return nullptr;
}
Sub* find_pid(pid_t pid) {
  if (pid <= 0) return nullptr;
  for (auto& s : subs)
    if (s.pid == pid) return &s;
  return nullptr;
}

// A name made of the byte 0x01 and a group name addresses the members of that group.
bool is_group(const std::string& name) { return !name.empty() && name[0] == '\x01'; }
std::vector<Sub*> members_of(const std::string& group) {
  std::vector<Sub*> out;
  for (auto& s : subs)
    if (!s.def.group.empty() && s.def.group == group) out.push_back(&s);
  return out;
}

// The identity of a live process: its start time and program. False when it is gone (or a
// zombie) or cannot be read.
bool read_identity(pid_t pid, uint64_t& start, std::string& exe) {
  cu_proc_info_t pi;
  if (cu_get_proc_info_1(pid, &pi) != 1 || pi.pi_state == 'Z') return false;
  char buf[4097];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return false;
  start = pi.pi_start;
  exe.assign(buf, static_cast<size_t>(n));
  // A program file replaced while it runs (an upgrade) still names the same process.
  static const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return true;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Through the pidfd when there is one, so that a signal never reaches a later process that
// got the same pid.
void send_signal(const Sub& s, int sig) {
#ifdef SYS_pidfd_send_signal
  if (s.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, s.pidfd, sig, nullptr, 0);
    return;
  }
#endif
  kill(s.pid, sig);
}

// A table of running subsystems that could not be written (a full disk): written again once
// a second until it is, so a following master still adopts what this one started.
bool running_unsaved = false;
constexpr int kSaveRetry = 1;

// Records the running subsystems for a master that may follow this one.
void save_running() {
  std::vector<Running> procs;
  for (const auto& s : subs) {
    if (s.pid <= 0 || s.exe.empty()) continue;
    procs.push_back({s.def.name, s.pid, s.start_ticks, s.exe, s.run_env, s.run_args, s.norestart,
                     s.queue_created});
  }
  int e = vn::write_file_atomic(vn::root_path(kRunFile), format_running(procs), 0644);
  if (e && !running_unsaved) mlog("cannot write the table of running subsystems: %s", std::strerror(e));
  running_unsaved = e != 0;
}

int save_table() {
  std::vector<Def> defs;
  for (const auto& s : subs) defs.push_back(s.def);
  int e = vn::write_file_atomic(vn::root_path(kTable), format_table(defs), 0644);
  if (e) mlog("cannot write the subsystem table: %s", std::strerror(e));
  return e;
}

void send_answer(int fd, const Answer& a) {
  auto it = clients.find(fd);
  if (it == clients.end()) return;
  auto b = encode_answer(a);
  if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
    mlog("answer to client pid %d lost: %s", static_cast<int>(it->second.pid), std::strerror(errno));
  if (a.cont == SXM_END) {
    it->second.answered = true;
    it->second.since = time(nullptr);
  }
}

// A final answer that carries a reply record with the code and a message.
void answer_code(int fd, int rc, const std::string& name, const std::string& msg = "",
                 int value = 0) {
  Answer a;
  a.result = rc;
  a.value = value;
  a.payload = make_reply_record(static_cast<int16_t>(rc < -32768 ? -1 : rc), SXM_OBJ_SUBSYS, name,
                                msg.empty() && rc ? sxm_strerror(rc) : msg);
  send_answer(fd, a);
}

std::string status_entry(const Sub& s) {
  return make_status_entry(SXM_OBJ_SUBSYS, static_cast<int16_t>(s.state),
                           status_text(s.def.group, s.pid, s.state), s.def.name);
}

void do_status(const Client& c, const Frame& f) {
  std::vector<const Sub*> sel;
  const bool group = is_group(f.name);
  if (group) {
    for (const Sub* s : members_of(f.name.substr(1))) sel.push_back(s);
  } else if (!f.name.empty()) {
    if (const Sub* s = find_sub(f.name)) sel.push_back(s);
  } else if (f.pid > 0) {
    if (const Sub* s = find_pid(f.pid)) sel.push_back(s);
  } else {
    for (const auto& s : subs) sel.push_back(&s);
  }
  if (sel.empty() && (group || !f.name.empty() || f.pid > 0)) {
    answer_code(c.fd, SXM_ENOSUBSYS, f.name);
    return;
  }
  Answer a;
  a.payload.assign(SXM_HDR_LEN, '\0');
  a.payload += make_status_entry(0, 0, "Group PID Status", "Subsystem");
  for (const Sub* s : sel) a.payload += status_entry(*s);
  send_answer(c.fd, a);
}

// Sets up the request channel and runs the program. "" on success, else why not.
std::string start_process(Sub& s) {
  const Def& d = s.def;
  std::vector<std::string> args, envs;
  split_words(s.run_args.empty() ? d.args : s.run_args, args);
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"};
  const char* root = std::getenv("VN_ROOT");
  if (root && *root) env.push_back(std::string("VN_ROOT=") + root);
  // A sanitizer build's settings reach the daemons, so that their reports land beside ours.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  auto add_env = [&](const std::string& list) {
    std::vector<std::string> items;
    split_words(list, items);
    for (auto& it : items) {
      if (it.find('=') == std::string::npos || it[0] == '=') continue;
      std::string key = it.substr(0, it.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
                env.end());
      env.push_back(it);
    }
  };
  add_env(d.env);
  add_env(s.run_env);

  uid_t uid = 0;
  gid_t gid = 0;
  std::string uname = "root";
  if (!d.user.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    bool numeric = d.user.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      uid = static_cast<uid_t>(std::strtoul(d.user.c_str(), nullptr, 10));
      gid = uid;
      if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) {
        gid = pw.pw_gid;
        uname = pw.pw_name;
      } else {
        uname.clear();
      }
    } else {
      if (getpwnam_r(d.user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res)
        return "unknown user " + d.user;
      uid = pw.pw_uid;
      gid = pw.pw_gid;
      uname = pw.pw_name;
    }
  }

  int sv[2] = {-1, -1};
  if (d.comm == Comm::socket) {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
      return std::string("socketpair: ") + std::strerror(errno);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  } else if (d.comm == Comm::msgq && s.msqid < 0) {
    int id = msgget(d.msgkey, IPC_CREAT | IPC_EXCL | 0660);
    if (id >= 0) {
      s.queue_created = true;
    } else if (errno == EEXIST) {
      id = msgget(d.msgkey, 0660);
    }
    if (id < 0) return std::string("msgget: ") + std::strerror(errno);
    s.msqid = id;
  }
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) != 0) {
    if (sv[0] >= 0) close(sv[0]), close(sv[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(d.path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(ep[0]), close(ep[1]);
    if (sv[0] >= 0) close(sv[0]), close(sv[1]);
    return std::string("fork: ") + std::strerror(e);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    dup2(sv[1] >= 0 ? sv[1] : null, 0);
    dup2(null, 1);
    dup2(null, 2);
    int keep = ep[1];
    if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    int err = 0;
    if (uid != 0 || gid != 0) {
      if ((!uname.empty() ? initgroups(uname.c_str(), gid) : setgroups(0, nullptr)) != 0 ||
          setgid(gid) != 0 || setuid(uid) != 0)
        err = errno ? errno : EPERM;
    }
    if (!err && chdir("/") != 0) err = errno;
    if (!err) {
      execve(d.path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    if (write(keep, &err, sizeof err) < 0) {
    }
    _exit(127);
  }
  close(ep[1]);
  if (sv[1] >= 0) close(sv[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(ep[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(ep[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (sv[0] >= 0) close(sv[0]);
    waitpid(pid, nullptr, 0);
    return "cannot run " + d.path + ": " + std::strerror(err);
  }
  s.pid = pid;
  s.sockfd = sv[0];
  s.state = SXM_ST_ACTIVE;
  s.stopping = false;
  s.kill_at = 0;
  s.adopted = false;
  // After the exec: the program is the subsystem's own. One that ended already is not recorded.
  if (!read_identity(pid, s.start_ticks, s.exe)) s.exe.clear();
  save_running();
  mlog("started %s (pid %d)", d.name.c_str(), static_cast<int>(pid));
  return "";
}

// "" when it runs, else why not (logged).
std::string start_sub(Sub& s, const Frame& f) {
  s.run_env = f.env;
  s.run_args = f.args;
  s.norestart = f.kind == SXM_RESTART_NEVER;
  s.restarts.clear();
  std::string why = start_process(s);
  if (!why.empty()) {
    s.state = SXM_ST_INOPERATIVE;
    log_error("start of subsystem " + s.def.name + " failed: " + why, __LINE__);
  }
  return why;
}

// A group's start starts each member that does not run, with the environment given; the
// answer is the first failure, or success with the number started.
void do_start_group(const Client& c, const Frame& f) {
  const std::string group = f.name.substr(1);
  std::vector<Sub*> members = members_of(group);
  if (members.empty()) return answer_code(c.fd, SXM_ENOSUBSYS, group);
  if (!f.args.empty()) return answer_code(c.fd, SXM_EBADREQ, group, "a group's start takes no arguments");
  int started = 0, rc = SXM_OK;
  std::string why;
  for (Sub* s : members) {
    if (s->pid > 0) continue;
    std::string w = start_sub(*s, f);
    if (w.empty()) {
      ++started;
    } else if (rc == SXM_OK) {
      rc = SXM_ESTART;
      why = s->def.name + ": " + w;
    }
  }
  mlog("group %s: %d started", group.c_str(), started);
  answer_code(c.fd, rc, group, why, started);
}

void do_start(const Client& c, const Frame& f) {
  std::vector<std::string> w;
  if (!split_words(f.env, w) || !split_words(f.args, w))
    return answer_code(c.fd, SXM_EBADREQ, f.name, "malformed start arguments or environment");
  if (is_group(f.name)) return do_start_group(c, f);
  Sub* s = find_sub(f.name);
  if (!s) return answer_code(c.fd, SXM_ENOSUBSYS, f.name);
  if (s->pid > 0) return answer_code(c.fd, SXM_EALREADY, f.name);
  std::string why = start_sub(*s, f);
  if (!why.empty()) return answer_code(c.fd, SXM_ESTART, f.name, why);
  answer_code(c.fd, SXM_OK, f.name, "", s->pid);
}

// Sends a subsystem request to the subsystem's channel and waits for its replies, which go to
// the client `client` (-1: to nobody).
int forward(int client, Sub& s, const SubsysRequest& q, bool is_stop) {
  if (s.pid <= 0) return SXM_ENOTACTIVE;
  if (s.def.comm == Comm::signal) return SXM_ENOTSUPP;
  uint32_t id = ++next_id;
  if (id == 0) id = ++next_id;
  Header h{id, static_cast<uint32_t>(getpid()), reply_path};
  std::string pkt(SXM_HDR_LEN, '\0');
  encode_header(h, reinterpret_cast<uint8_t*>(pkt.data()));
  SubsysRequest body = q;
  body.text.clear();
  pkt += encode_subsys_request(body);
  pkt += q.text;  // without its zero: the daemon library adds one
  if (s.def.comm == Comm::socket) {
    if (send(s.sockfd, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
      return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) ? SXM_EBUSY : SXM_ECOMM;
  } else {
    std::vector<char> m(sizeof(long) + pkt.size());
    long type = s.def.mtype;
    std::memcpy(m.data(), &type, sizeof type);
    std::memcpy(m.data() + sizeof(long), pkt.data(), pkt.size());
    if (msgsnd(s.msqid, m.data(), pkt.size(), IPC_NOWAIT) != 0)
      return errno == EAGAIN ? SXM_EBUSY : SXM_ECOMM;
  }
  Pending p;
  p.client = client;
  p.sub = s.def.name;
  p.pid = s.pid;
  p.deadline = time(nullptr) + reply_timeout;
  p.stop = is_stop;
  pending[id] = p;
  return SXM_OK;
}

void mark_stopping(Sub& s, bool forced) {
  s.stopping = true;
  s.state = SXM_ST_STOPPING;
  if (forced && s.kill_at == 0) s.kill_at = time(nullptr) + s.def.wait;
}

// Stops one running subsystem. 0 when done (signalled), 1 when the stop request went to the
// subsystem and its reply goes to `client` (-1: to nobody), else a negative code.
int stop_sub(Sub& s, int kind, int client, std::string& why) {
  if (s.adopted && s.def.comm == Comm::socket) {
    // Its request channel ended with the master that started it: SIGTERM, and for a forced
    // stop or a cancel SIGKILL after the wait time.
    send_signal(s, SIGTERM);
    mark_stopping(s, kind != SXM_STOP_NORMAL);
    return 0;
  }
  if (kind == SXM_STOP_CANCEL || s.def.comm == Comm::signal) {
    int sig = SIGTERM;
    if (kind == SXM_STOP_NORMAL) sig = s.def.normal_sig;
    if (kind == SXM_STOP_FORCED) sig = s.def.forced_sig ? s.def.forced_sig : SIGKILL;
    if (sig == 0) {
      why = "no normal-stop signal defined";
      return SXM_ENOTSUPP;
    }
    send_signal(s, sig);
    mark_stopping(s, kind != SXM_STOP_NORMAL && sig != SIGKILL);
    return 0;
  }
  SubsysRequest q;
  q.action = SXM_ACT_STOP;
  q.parm1 = static_cast<int16_t>(kind);
  q.name = s.def.name;
  int rc = forward(client, s, q, true);
  if (rc != SXM_OK) return rc;
  mark_stopping(s, kind == SXM_STOP_FORCED);
  return 1;
}

const char* stop_word(int kind) { return kind == 0 ? "normal" : kind == 1 ? "forced" : "cancel"; }

// A group's stop stops each running member; their replies go to nobody, the status shows them
// stopping. The answer is the first failure, or success with the number asked.
void do_stop_group(const Client& c, const Frame& f) {
  const std::string group = f.name.substr(1);
  std::vector<Sub*> members = members_of(group);
  if (members.empty()) return answer_code(c.fd, SXM_ENOSUBSYS, group);
  mlog("stop %s of group %s asked by pid %d", stop_word(f.kind), group.c_str(), static_cast<int>(c.pid));
  int asked = 0, rc = SXM_OK;
  std::string why;
  for (Sub* s : members) {
    if (s->pid <= 0) continue;
    std::string w;
    int r = stop_sub(*s, f.kind, -1, w);
    if (r >= 0) {
      ++asked;
    } else if (rc == SXM_OK) {
      rc = r;
      why = s->def.name + ": " + (w.empty() ? sxm_strerror(r) : w);
    }
  }
  if (rc == SXM_OK && asked == 0) rc = SXM_ENOTACTIVE;
  answer_code(c.fd, rc, group, why, asked);
}

void do_stop(const Client& c, const Frame& f) {
  if (f.kind < SXM_STOP_NORMAL || f.kind > SXM_STOP_CANCEL) return answer_code(c.fd, SXM_EBADREQ, f.name);
  if (is_group(f.name)) return do_stop_group(c, f);
  Sub* s = f.name.empty() ? find_pid(f.pid) : find_sub(f.name);
  if (!s) return answer_code(c.fd, SXM_ENOSUBSYS, f.name);
  if (s->pid <= 0) return answer_code(c.fd, SXM_ENOTACTIVE, s->def.name);
  mlog("stop %s of %s asked by pid %d", stop_word(f.kind), s->def.name.c_str(), static_cast<int>(c.pid));
  std::string why;
  int rc = stop_sub(*s, f.kind, c.fd, why);
  if (rc < 0) return answer_code(c.fd, rc, s->def.name, why);
  if (rc == 0) answer_code(c.fd, SXM_OK, s->def.name);
}

void do_request(const Client& c, const Frame& f) {
  std::string err;
  auto q = decode_subsys_request({reinterpret_cast<const uint8_t*>(f.body.data()), f.body.size()}, err);
  if (!q) return answer_code(c.fd, SXM_EBADMSG, f.name, err);
  Sub* s = f.name.empty() ? find_pid(f.pid) : find_sub(f.name);
  if (!s) return answer_code(c.fd, SXM_ENOSUBSYS, f.name);
  if (s->adopted && s->def.comm == Comm::socket)
    return answer_code(c.fd, SXM_ENOTSUPP, s->def.name,
                       "request channel lost with the master that started it; stop and start "
                       "the subsystem for a new one");
  bool is_stop = q->action == SXM_ACT_STOP && q->objtype == SXM_OBJ_SUBSYS &&
                 (q->parm1 == SXM_STOP_NORMAL || q->parm1 == SXM_STOP_FORCED);
  int rc = forward(c.fd, *s, *q, is_stop);
  if (rc != SXM_OK) return answer_code(c.fd, rc, s->def.name);
  if (is_stop) mark_stopping(*s, q->parm1 == SXM_STOP_FORCED);
}

void do_add(const Client& c, const Frame& f) {
  std::string err;
  auto d = parse_def(f.body, err);
  if (!d) return answer_code(c.fd, SXM_EBADDEF, f.name, err);
  if (find_sub(d->name)) return answer_code(c.fd, SXM_EEXIST, d->name);
  if (subs.size() >= kMaxSubsystems) return answer_code(c.fd, SXM_EBADDEF, d->name, "subsystem table full");
  Sub s;
  s.def = *d;
  subs.push_back(s);
  if (save_table() != 0) {
    subs.pop_back();
    return answer_code(c.fd, SXM_ECOMM, d->name, "cannot write the subsystem table");
  }
  mlog("defined %s", d->name.c_str());
  answer_code(c.fd, SXM_OK, d->name);
}

void remove_queue(Sub& s) {
  if (s.msqid >= 0 && s.queue_created) msgctl(s.msqid, IPC_RMID, nullptr);
  s.msqid = -1;
  s.queue_created = false;
}

void do_remove(const Client& c, const Frame& f) {
  Sub* s = find_sub(f.name);
  if (!s) return answer_code(c.fd, SXM_ENOSUBSYS, f.name);
  if (s->pid > 0) return answer_code(c.fd, SXM_EACTIVE, f.name);
  Sub old = *s;
  remove_queue(*s);
  subs.erase(subs.begin() + (s - subs.data()));
  if (save_table() != 0) {
    subs.push_back(old);
    return answer_code(c.fd, SXM_ECOMM, f.name, "cannot write the subsystem table");
  }
  mlog("removed %s", f.name.c_str());
  answer_code(c.fd, SXM_OK, f.name);
}

void handle_frame(Client& c, std::span<const uint8_t> b) {
  std::string err;
  auto f = decode_frame(b, err);
  if (!f) return answer_code(c.fd, SXM_EBADMSG, "", err);
  bool own_status = f->name.empty() && f->pid == c.pid && find_pid(c.pid) != nullptr;
  if (!peer_allowed(c.uid, root_owner, f->op, own_status)) {
    mlog("refused request %d from uid %u pid %d", static_cast<int>(f->op),
         static_cast<unsigned>(c.uid), static_cast<int>(c.pid));
    return answer_code(c.fd, SXM_EPERM, f->name);
  }
  if (shutting_down) return answer_code(c.fd, SXM_ENOMASTER, f->name, "sxmmstr is ending");
  switch (f->op) {
    case Op::status: return do_status(c, *f);
    case Op::start: return do_start(c, *f);
    case Op::stop: return do_stop(c, *f);
    case Op::request: return do_request(c, *f);
    case Op::add: return do_add(c, *f);
    case Op::remove: return do_remove(c, *f);
  }
}

void close_client(int fd) {
  for (auto& [id, p] : pending)
    if (p.client == fd) p.client = -1;
  clients.erase(fd);
  close(fd);
}

void finish_pending(uint32_t id, const Answer& a) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  if (it->second.client >= 0) send_answer(it->second.client, a);
  pending.erase(it);
}

void handle_reply() {
  for (int round = 0; round < 256; ++round) {
    std::vector<uint8_t> buf(kReplyDgramMax + 1);
    char cbuf[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(reply_fd, &mh, MSG_DONTWAIT);
    if (n < 0) return;
    ucred cr{};
    bool have = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS) {
        std::memcpy(&cr, CMSG_DATA(cm), sizeof cr);
        have = true;
      }
    auto d = decode_reply({buf.data(), static_cast<size_t>(n)});
    if (!d) {
      mlog("malformed reply datagram dropped");
      continue;
    }
    auto it = pending.find(d->request_id);
    if (it == pending.end()) continue;
    // Only the subsystem that was asked may answer.
    if (!have || cr.pid != it->second.pid) {
      mlog("reply to request %u from pid %d dropped: not %s", d->request_id,
           have ? static_cast<int>(cr.pid) : -1, it->second.sub.c_str());
      continue;
    }
    Answer a;
    a.cont = d->cont;
    a.payload = d->record;
    if (d->cont != SXM_END) {
      if (it->second.client >= 0) send_answer(it->second.client, a);
      it->second.deadline = time(nullptr) + reply_timeout;
      continue;
    }
    if (it->second.stop) {
      Sub* s = find_sub(it->second.sub);
      if (s && s->pid == it->second.pid && read_reply_record(d->record).rc != 0) {
        s->stopping = false;
        s->kill_at = 0;
        s->state = SXM_ST_ACTIVE;
      }
    }
    finish_pending(d->request_id, a);
  }
}

// What follows the end of a subsystem's process, however it was seen.
void sub_ended(Sub* s, pid_t pid) {
  if (s->sockfd >= 0) close(s->sockfd);
  if (s->pidfd >= 0) close(s->pidfd);
  s->sockfd = s->pidfd = -1;
  s->pid = 0;
  s->kill_at = 0;
  s->adopted = false;
  s->exe.clear();
  save_running();
  // Requests in flight: a stop is done by the end; anything else failed.
  std::vector<uint32_t> ids;
  for (auto& [id, p] : pending)
    if (p.pid == pid) ids.push_back(id);
  for (uint32_t id : ids) {
    bool stop = pending[id].stop;
    Answer a;
    a.result = stop ? SXM_OK : SXM_EEXITED;
    a.payload = make_reply_record(stop ? 0 : -1, SXM_OBJ_SUBSYS, s->def.name,
                                  stop ? "" : sxm_strerror(SXM_EEXITED));
    finish_pending(id, a);
  }
  if (s->stopping || shutting_down || !s->def.restart || s->norestart) {
    s->state = SXM_ST_INOPERATIVE;
    s->stopping = false;
    return;
  }
  time_t now = time(nullptr);
  std::erase_if(s->restarts, [&](time_t t) { return now - t >= kRestartWindow; });
  if (static_cast<int>(s->restarts.size()) >= kRestartsPerWindow) {
    s->state = SXM_ST_FAILED;
    log_error("subsystem " + s->def.name + " ended " + std::to_string(kRestartsPerWindow + 1) +
                  " times within " + std::to_string(kRestartWindow) + " seconds; not restarted",
              __LINE__);
    return;
  }
  s->restarts.push_back(now);
  std::string why = start_process(*s);
  if (!why.empty()) {
    s->state = SXM_ST_FAILED;
    log_error("restart of subsystem " + s->def.name + " failed: " + why, __LINE__);
  }
}

void reap() {
  // A subsystem that answered and then ended at once may have its reply still queued: take it
  // first, so its own answer wins over the one made up for an ended subsystem.
  handle_reply();
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    Sub* s = find_pid(pid);
    if (!s) continue;
    if (WIFEXITED(status))
      mlog("%s (pid %d) ended with exit code %d", s->def.name.c_str(), static_cast<int>(pid),
           WEXITSTATUS(status));
    else
      mlog("%s (pid %d) ended by signal %d", s->def.name.c_str(), static_cast<int>(pid),
           WTERMSIG(status));
    sub_ended(s, pid);
  }
}

// An adopted process has ended when its pidfd says so or, without one, when its pid no longer
// names the process that was adopted.
bool adopted_gone(const Sub& s) {
  if (s.pidfd >= 0) {
    pollfd p{s.pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  uint64_t start;
  std::string exe;
  return !read_identity(s.pid, start, exe) || start != s.start_ticks || exe != s.exe;
}

void check_adopted() {
  handle_reply();
  for (auto& s : subs)
    if (s.adopted && s.pid > 0 && adopted_gone(s)) {
      mlog("%s (pid %d) ended; its exit status is unknown (not a child of this master)",
           s.def.name.c_str(), static_cast<int>(s.pid));
      sub_ended(&s, s.pid);
    }
}

void timers() {
  time_t now = time(nullptr);
  std::vector<uint32_t> late;
  for (auto& [id, p] : pending)
    if (now >= p.deadline) late.push_back(id);
  for (uint32_t id : late) {
    Answer a;
    a.result = SXM_ETIMEOUT;
    a.payload = make_reply_record(-1, SXM_OBJ_SUBSYS, pending[id].sub, sxm_strerror(SXM_ETIMEOUT));
    mlog("request %u to %s timed out", id, pending[id].sub.c_str());
    finish_pending(id, a);
  }
  for (auto& s : subs)
    if (s.pid > 0 && s.kill_at && now >= s.kill_at) {
      mlog("killing %s (pid %d)", s.def.name.c_str(), static_cast<int>(s.pid));
      send_signal(s, SIGKILL);
      s.kill_at = 0;
    }
  // Connections that never ask, or linger after their answer, give their slot back.
  std::vector<int> idle;
  for (auto& [fd, c] : clients) {
    bool waiting = false;
    for (auto& [id, p] : pending) waiting = waiting || p.client == fd;
    if (!waiting && now - c.since > kClientIdle) idle.push_back(fd);
  }
  for (int fd : idle) close_client(fd);
  if (shutting_down && shutdown_kill_at && now >= shutdown_kill_at) {
    for (auto& s : subs)
      if (s.pid > 0) send_signal(s, SIGKILL);
    shutdown_kill_at = 0;
  }
}

void begin_shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  mlog("ending");
  for (auto& s : subs)
    if (s.pid > 0) {
      send_signal(s, SIGTERM);
      s.stopping = true;
      s.state = SXM_ST_STOPPING;
    }
  shutdown_kill_at = time(nullptr) + kShutdownGrace;
}

bool any_running() {
  for (const auto& s : subs)
    if (s.pid > 0) return true;
  return false;
}

int bind_socket(const std::string& path, int type, std::string& err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    err = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  unlink(path.c_str());  // we hold the master lock, so a file there is a stale one
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_SEQPACKET && listen(fd, 32) != 0)) {
    err = "bind " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Access is decided by the peer's credentials, not by the file's mode.
  chmod(path.c_str(), 0666);
  return fd;
}

// Takes over the subsystems that an earlier master started and that still run: the recorded
// pid must still name a process with the recorded start time and program.
void adopt() {
  std::string text, err;
  int e = vn::read_file(vn::root_path(kRunFile), text, 1 << 20);
  if (e == ENOENT) return;
  std::vector<Running> procs;
  if (e || !parse_running(text, procs, err)) {
    log_error(vn::root_path(kRunFile) + ": " + (e ? std::strerror(e) : err) +
                  "; no subsystem adopted", __LINE__);
    procs.clear();
  }
  for (const Running& r : procs) {
    Sub* s = find_sub(r.name);
    if (!s) {
      mlog("%s (pid %d) not adopted: no longer defined", r.name.c_str(), r.pid);
      continue;
    }
    // The pidfd first: checked after it is open, it cannot name a later process.
    int pidfd = open_pidfd(r.pid);
    uint64_t start;
    std::string exe;
    if (!read_identity(r.pid, start, exe) || start != r.start || exe != r.exe) {
      if (pidfd >= 0) close(pidfd);
      mlog("%s (pid %d) not adopted: that process has ended", r.name.c_str(), r.pid);
      continue;
    }
    s->pid = r.pid;
    s->pidfd = pidfd;
    s->adopted = true;
    s->state = SXM_ST_ACTIVE;
    s->start_ticks = start;
    s->exe = exe;
    s->run_env = r.run_env;
    s->run_args = r.run_args;
    s->norestart = r.norestart;
    if (s->def.comm == Comm::msgq) {
      s->msqid = msgget(s->def.msgkey, 0);
      s->queue_created = s->msqid >= 0 && r.queue_made;
    }
    mlog("adopted %s (pid %d)%s", r.name.c_str(), r.pid, pidfd < 0 ? ", watched by polling" : "");
  }
  save_running();
}

// Everything before the loop; "" or the reason the master cannot run.
std::string setup() {
  std::string text, err;
  int e = vn::read_file(vn::root_path(kTable), text, 4 << 20);
  if (e && e != ENOENT) return "cannot read " + vn::root_path(kTable) + ": " + std::strerror(e);
  std::vector<Def> defs;
  if (!parse_table(text, defs, err)) return vn::root_path(kTable) + ": " + err;
  for (auto& d : defs) {
    Sub s;
    s.def = d;
    subs.push_back(s);
  }
  adopt();
  const char* prefix = vn_root_prefix();
  struct stat st;
  if (stat(*prefix ? prefix : "/", &st) != 0) return std::string("cannot examine the run root: ") + std::strerror(errno);
  root_owner = st.st_uid;

  ctl_path = vn::root_path(kCtlSocket);
  reply_path = vn::root_path(kReplySocket);
  if (reply_path.size() > kReplyPathMax) return "run root too long for the reply socket path";
  listen_fd = bind_socket(ctl_path, SOCK_SEQPACKET, err);
  if (listen_fd < 0) return err;
  reply_fd = bind_socket(reply_path, SOCK_DGRAM, err);
  if (reply_fd < 0) return err;
  int on = 1;
  setsockopt(reply_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

  int sp[2];
  if (pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + std::strerror(errno);
  sig_r = sp[0];
  sig_w = sp[1];
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  return "";
}

void loop() {
  while (true) {
    if (shutting_down && !any_running()) return;
    std::vector<pollfd> fds = {{sig_r, POLLIN, 0}, {listen_fd, POLLIN, 0}, {reply_fd, POLLIN, 0}};
    for (auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    const size_t client_end = fds.size();
    bool poll_adopted = false;
    for (auto& s : subs) {
      if (s.adopted && s.pidfd >= 0) fds.push_back({s.pidfd, POLLIN, 0});
      poll_adopted = poll_adopted || (s.adopted && s.pidfd < 0);
    }
    time_t now = time(nullptr), next = now + (clients.empty() ? 60 : kClientIdle);
    if (poll_adopted) next = std::min(next, now + kAdoptedPoll);
    for (auto& [id, p] : pending) next = std::min(next, p.deadline);
    for (auto& s : subs)
      if (s.kill_at) next = std::min(next, s.kill_at);
    if (shutdown_kill_at) next = std::min(next, shutdown_kill_at);
    if (running_unsaved) next = std::min(next, now + kSaveRetry);
    int timeout = next > now ? static_cast<int>(next - now) * 1000 : 0;
    int n = poll(fds.data(), fds.size(), timeout);
    if (running_unsaved) save_running();
    if (n < 0 && errno != EINTR) {
      mlog("poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents) {
      unsigned char b[64];
      ssize_t k;
      while ((k = read(sig_r, b, sizeof b)) > 0)
        for (ssize_t i = 0; i < k; ++i)
          if (b[i] == SIGTERM || b[i] == SIGINT) begin_shutdown();
      reap();
    }
    if (fds[1].revents & POLLIN) {
      int cfd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) {
        ucred cr{};
        socklen_t len = sizeof cr;
        if (clients.size() >= kMaxClients ||
            getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
          close(cfd);
        } else {
          timeval tv{2, 0};
          setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          Client c;
          c.fd = cfd;
          c.uid = cr.uid;
          c.pid = cr.pid;
          c.since = time(nullptr);
          clients[cfd] = c;
        }
      }
    }
    if (fds[2].revents & POLLIN) handle_reply();
    bool adopted_event = poll_adopted;
    for (size_t i = client_end; i < fds.size(); ++i) adopted_event = adopted_event || fds[i].revents;
    for (size_t i = 3; i < client_end; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      auto it = clients.find(fd);
      if (it == clients.end()) continue;
      std::vector<uint8_t> buf(kFrameMax + 1);
      ssize_t k = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (k <= 0 || it->second.asked) {
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close_client(fd);
        continue;
      }
      it->second.asked = true;
      handle_frame(it->second, {buf.data(), static_cast<size_t>(k)});
    }
    if (adopted_event) check_adopted();
    // A client whose request is answered is done; it closes its end.
    timers();
  }
}

void cleanup() {
  if (any_running()) {
    save_running();  // the loop failed: they are left to the next master, queues and all
  } else {
    unlink(vn::root_path(kRunFile).c_str());
    for (auto& s : subs) remove_queue(s);
  }
  unlink(ctl_path.c_str());
  unlink(reply_path.c_str());
  unlink(vn::root_path(kPidFile).c_str());
  mlog("ended");
}

}  // namespace

int main(int argc, char** argv) {
  int opt;
  while ((opt = getopt(argc, argv, "t:")) != -1) {
    if (opt == 't') {
      char* end;
      long v = std::strtol(optarg, &end, 10);
      if (*end || v < 1 || v > 3600) {
        std::fprintf(stderr, "sxmmstr: -t needs a number of seconds from 1 to 3600\n");
        return 2;
      }
      reply_timeout = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "usage: sxmmstr [-t reply-timeout-seconds]\n");
      return 2;
    }
  }
  if (getuid() != 0 || geteuid() != 0) {
    std::fprintf(stderr, "sxmmstr: must be run by root\n");
    return 1;
  }
  if (vn_root_mkdirs(kDir, 0755) != 0) {
    std::fprintf(stderr, "sxmmstr: cannot create %s: %s\n", vn::root_path(kDir).c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::string pidfile = vn::root_path(kPidFile);
  int lock = open(pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    if (lock >= 0 && read(lock, buf, sizeof buf - 1) > 0)
      std::fprintf(stderr, "sxmmstr: already running (pid %ld)\n", std::strtol(buf, nullptr, 10));
    else
      std::fprintf(stderr, "sxmmstr: cannot lock %s: %s\n", pidfile.c_str(), std::strerror(errno));
    return 1;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("sxmmstr: pipe");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("sxmmstr: fork");
    return 1;
  }
  if (pid > 0) {
    // Wait until the daemon listens (or says why it cannot), so that callers may use it.
    close(ready[1]);
    char msg[512] = {};
    ssize_t n = read(ready[0], msg, sizeof msg - 1);
    if (n == 1 && msg[0] == '\0') return 0;
    std::fprintf(stderr, "sxmmstr: %s\n", n > 0 ? msg : "the daemon ended during start-up");
    return 1;
  }
  close(ready[0]);
  setsid();
  umask(022);
  if (chdir("/") != 0) {
  }
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    if (null > 2) close(null);
  }
  std::string why = setup();
  if (!why.empty()) {
    if (write(ready[1], why.c_str(), why.size()) < 0) {
    }
    return 1;
  }
  std::string me = std::to_string(getpid()) + "\n";
  errno = 0;
  if (ftruncate(lock, 0) != 0 || pwrite(lock, me.data(), me.size(), 0) != ssize_t(me.size())) {
    // Without its pid in the lock file the master cannot be found: it does not start.
    std::string err = std::string("cannot write the master's pid file: ") + std::strerror(errno ? errno : ENOSPC);
    if (write(ready[1], err.c_str(), err.size()) < 0) {
    }
    return 1;
  }
  mlog("started; run root \"%s\"", vn_root_prefix());
  dup2(0, 2);
  char ok = '\0';
  if (write(ready[1], &ok, 1) < 0) {
  }
  close(ready[1]);
  loop();
  cleanup();
  return 0;
}
