// Start-up frame of the daemon: its directories, the server socket, the sweeps of the
// client socket folder and the orderly shutdown.
//
// The folders are examined without following symbolic links, a mode is set on the opened
// folder, and the sweeps remove only sockets, by name within the opened client folder: a
// link planted in the world-writable tree never leads a root daemon elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas.h"
#include "vn/dae.h"
#include "vn/root.h"
#include "vn/tr.h"

// Prepares the daemon's folders and server socket, keeps the client socket folder tidy and takes
// the process down in order. cas__daemon_init does the environment part: it checks the folders,
// refuses to go on beside a live server, sweeps, registers with the controller unless bootstrap is
// set, and enters the run folder; cas__make_unix_server binds the socket. Shutdown involves two
// threads: cas__server_cleanup cancels the others and waits for cas__thread_cleanup to report
// their ends, then sets a flag that cas__exit_after_shutdown waits for before calling exit. Where
// both the queue and pool mutexes are held, the queue's is taken first.
cas_thread_s main_thread, disp_thread, rseeder_thread, keyfer_thread, sig_thread;
const char *progname = "vnguardd";
// Non-zero skips the controller registration and its exclusive lock in cas__daemon_init; the
// live-server check and the sweep still run.
int bootstrap;
// Stays at -1 while no server socket is open; a failed set-up closes the descriptor and puts -1
// back.
int udsocket = -1;
char udsfilename[4097];
int SXMsocket = -1;
// Time of the last sweep. The full sweep leaves it alone when the folder cannot be opened, while
// the residual sweep stamps it even then.
time_t sfilelastcleantime;

namespace {

std::string rp(const char *fixed) { return vn::root_path(fixed); }

// Removes what stands at `path` (a link or file itself, or an empty folder), never
// following a link.
void remove_entry(const std::string &path) {
  // Linux reports EISDIR when unlink meets a folder, and rmdir then takes it only if empty.
  // Failures are not returned: whatever is left meets the caller's mkdir as EEXIST, and chmod_dir
  // then refuses a link or a plain file.
  if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
}

// Whether `path` is a directory itself (not a link to one).
bool is_real_dir(const std::string &path, struct stat *st = nullptr) {
  struct stat s;
  if (lstat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return false;
  if (st) *st = s;
  return true;
}

bool exists_nofollow(const std::string &path) {
  struct stat s;
  return lstat(path.c_str(), &s) == 0;
}

// Sets the mode on the folder opened without following links.
int chmod_dir(const std::string &path, unsigned mode) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, mode) != 0) {
    // The code is saved first because close may overwrite errno.
    int e = errno;
    if (fd >= 0) close(fd);
    return cas__set_error(105, CAS_M_2649_017, path.c_str(), e);
  }
  close(fd);
  return 0;
}

void stop_thread(cas_thread_s *t, const char *label) {
  // Signal 0 only probes whether the thread exists. The state is tested first, so a thread whose
  // clean-up has run is not probed by its id, and the self test keeps the shutdown thread from
  // cancelling itself.
  if (t->state == CAS_C_TH_CANCELLED || pthread_kill(t->thread, 0) != 0 ||
      pthread_equal(t->thread, pthread_self())) {
    if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(360, 1, label);
    return;
  }
  if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(359, 1, label);
  // Cancelling is only a request: the thread ends later, at a cancellation point, which is why
  // cas__server_cleanup waits afterwards.
  int rc = pthread_cancel(t->thread);
  if (rc && cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_name_rc(361, label, rc);
}

void close_request_socket(cas_request_s *r, const char *label) {
  if (r->socket < 0) return;
  // shutdown wakes a thread blocked on this socket and tells the peer, which close alone does not
  // ensure. The -1 stored below makes a second call for the same request harmless.
  if (shutdown(r->socket, SHUT_RDWR) != 0 && cas__at(CAS_TR_ERRORS, 2, 4, 8))
    cas__tr_name_rc(362, label, errno);
  close(r->socket);
  r->socket = -1;
}

bool all_ended() {
  // Call with the pool mutex held, since cas__thread_cleanup changes the count and the states
  // under it. With total 5, ended must reach 5; the listener and the dispatcher are judged by
  // state because they are not counted, and the dispatcher only if one was started.
  return CAS_THPOOL.ended >= CAS_THPOOL.total && main_thread.state == CAS_C_TH_CANCELLED &&
         (disp_thread.state == CAS_C_TH_CANCELLED || CAS_RQUEUE.dispatchers == 0);
}

void unlock_queue(void *) { pthread_mutex_unlock(&CAS_RQUEUE.mutex); }

// Set when the shutdown is over; the main thread then ends the process.
pthread_mutex_t shutdown_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t shutdown_cond = PTHREAD_COND_INITIALIZER;
// The flag, not the signal, carries the news: it covers a wake-up without cause and a shutdown
// that finishes before the main thread starts to wait.
bool shutdown_over = false;

}  // namespace

const char *cas__thread_state_name(int state) {
  switch (state) {
    case CAS_C_TH_KILLED: return "KILLED";
    case CAS_C_TH_IDLE: return "IDLE";
    case CAS_C_TH_ACTIVE: return "ACTIVE";
    case CAS_C_TH_CANCELLED: return "CANCELLED";
  }
  return "[???]";
}

void cas__print_usage_message(void) { std::printf("%s  [-b] [-h]\n", progname); }

// An existing entry is accepted, and the mode is set in both cases. mkdir alone would not do:
// under umask 022 a request for 01777 yields 01755.
int cas__create_directory(const char *path, unsigned mode) {
  if (mkdir(path, mode) != 0) {
    int e = errno;
    if (e != EEXIST) return cas__set_error(105, CAS_M_2649_019, path, e);
  }
  return chmod_dir(path, mode);
}

int cas__check_socket_directories(void) {
  std::string client = rp(CAS_CLIENT_DIR), parent = rp(CAS_SOCK_PARENT), server = rp(CAS_SERVER_DIR);
  struct stat st;
  bool create_client = true;
  if (is_real_dir(client, &st)) {
    create_client = false;
    // The mask comes to 01777, so set-id bits are ignored: 03777 passes as it is, while 0777 lacks
    // the sticky bit and is set again. Without that bit users could delete each other's sockets.
    if ((st.st_mode & 07777 & ~06000) != 01777) {
      int rc = chmod_dir(client, 01777);
      if (rc) return rc;
    }
  } else if (exists_nofollow(client)) {
    remove_entry(client);
  }
  if (create_client) {
    // This upper folder must already exist; only the levels below it are created here.
    if (!is_real_dir(rp(CAS_SOC_DIR))) return cas__set_error(105, CAS_M_2649_020);
    if (!is_real_dir(parent)) {
      if (exists_nofollow(parent)) remove_entry(parent);
      int rc = cas__create_directory(parent.c_str(), 0755);
      if (rc) return rc;
    }
    int rc = cas__create_directory(client.c_str(), 01777);
    if (rc) return rc;
  }
  if (!is_real_dir(server)) {
    // An existing client folder skips the branch above, so the parent may not have been tested
    // yet.
    if (!is_real_dir(parent)) return cas__set_error(105, CAS_M_2649_020);
    if (exists_nofollow(server)) remove_entry(server);
    int rc = cas__create_directory(server.c_str(), 0755);
    if (rc) return rc;
  }
  return 0;
}

// Leaves the process in the run folder with mode 0750. A missing run folder is made, but its
// parent has to be there.
int cas__check_current_directory(void) {
  std::string run = rp(CAS_RUN_DIR);
  if (is_real_dir(run)) {
    int rc = chmod_dir(run, 0750);
    if (rc) return rc;
  } else {
    if (exists_nofollow(run)) remove_entry(run);
    if (!is_real_dir(rp(CAS_RUNPARENT_DIR))) return cas__set_error(105, CAS_M_2649_020);
    int rc = cas__create_directory(run.c_str(), 0750);
    if (rc) return rc;
  }
  if (chdir(run.c_str()) != 0) return cas__set_error(105, CAS_M_2649_023, errno);
  return 0;
}

int cas__server_is_live(void) {
  std::string path = rp(CAS_SERVER_DIR) + "/" + CAS_SERVER_SOCKET;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy below includes the terminating null, so a name as long as the array is already too
  // long. Such a path counts as not live, as does a failure to get a socket.
  if (path.size() >= sizeof a.sun_path) return 0;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  // A socket file left by a dead process refuses the connection and a missing one is not found;
  // both give 0.
  int live = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return live;
}

int cas__make_unix_server(void) {
  udsocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (udsocket < 0) return cas__set_error(10, CAS_M_2649_006, "socket()", errno);
  std::snprintf(udsfilename, sizeof udsfilename, "%s/%s", rp(CAS_SERVER_DIR).c_str(), CAS_SERVER_SOCKET);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  int rc = 0;
  if (std::strlen(udsfilename) >= sizeof a.sun_path) {
    feb_ERRID_CTS_USVR_ER(FEB_ARGS, udsfilename);
    rc = cas__set_error(10, CAS_M_2649_006, "bind()", ENAMETOOLONG);
  } else {
    std::memcpy(a.sun_path, udsfilename, std::strlen(udsfilename) + 1);
    // Two bytes for the address family plus the name without its null: a 30-character path gives
    // 32.
    socklen_t alen = static_cast<socklen_t>(2 + std::strlen(udsfilename));
    int b = bind(udsocket, reinterpret_cast<sockaddr *>(&a), alen);
    if (b != 0 && errno == EADDRINUSE) {
      // A socket file of an earlier run is replaced; a daemon that still answers on it is not.
      if (cas__server_is_live()) {
        // The probe has overwritten errno; it is restored so that the failure branch below reports
        // the address as in use.
        errno = EADDRINUSE;
      } else {
        struct stat st;
        // Only a socket is removed. Anything else under this name stays, and the second bind fails
        // on it.
        if (lstat(udsfilename, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(udsfilename);
        b = bind(udsocket, reinterpret_cast<sockaddr *>(&a), alen);
      }
    }
    if (b != 0) {
      int e = errno;
      feb_ERRID_CTS_USVR_ER(FEB_ARGS, udsfilename);
      rc = cas__set_error(10, CAS_M_2649_006, "bind()", e);
    } else if (chmod(udsfilename, 0666) != 0) {
      int e = errno;
      feb_ERRID_CTS_USVR_ER(FEB_ARGS, udsfilename);
      rc = cas__set_error(105, CAS_M_2649_017, udsfilename, e);
    } else if (listen(udsocket, 128) != 0 || fcntl(udsocket, F_SETFL, O_NONBLOCK) != 0) {
      int e = errno;
      feb_ERRID_CTS_USVR_ER(FEB_ARGS, udsfilename);
      rc = cas__set_error(10, CAS_M_2649_006, "listen()", e);
    }
  }
  if (rc) {
    close(udsocket);
    udsocket = -1;
  }
  return rc;
}

void cas__clean_all_uds_files(void) {
  int dfd = open(rp(CAS_CLIENT_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // On success the directory stream owns dfd and closedir closes it; only the failure path closes
  // it separately.
  DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) close(dfd);
    if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_ints(83, 1, errno);
    return;
  }
  for (dirent *e; (e = readdir(d));) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
      unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
  sfilelastcleantime = time(nullptr);
}

// Removes sockets whose name carries the id of a process that no longer exists, so unlike the full
// sweep it spares clients still running.
void cas__clean_residual_uds_files(void) {
  std::string dir = rp(CAS_CLIENT_DIR);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) close(dfd);
    if (cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(588, 1, errno);
    sfilelastcleantime = time(nullptr);
    return;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart. The loop
  // step clears it again each round, also after continue, because calls in the body may set it.
  errno = 0;
  for (dirent *e; (e = readdir(d)); errno = 0) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    char path[4097];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), e->d_name);
    // Full paths over 127 characters are passed over: a folder of 20 characters, the slash and a
    // name of 107 make 128.
    if (n < 0 || n > 127) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_strings(590, 1, path);
      continue;
    }
    if (!S_ISSOCK(st.st_mode)) {
      if (cas__lvl(CAS_TR_ERRORS)) cas__tr_strings(591, 1, path);
      continue;
    }
    unsigned pid = 0;
    char dot = 0;
    // The id is hexadecimal and a dot must follow: "cas.1f4.x" gives 500, while "cas.1f4" converts
    // one item only and is skipped. Ids of zero or below are refused because kill would take them
    // as process groups.
    if (std::sscanf(e->d_name, "cas.%x%c", &pid, &dot) != 2 || dot != '.' ||
        static_cast<int>(pid) <= 0)
      continue;
    // EPERM means the process exists under another user, so its socket stays. If the id has been
    // reused by a new process, the socket waits for a later sweep.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    if (unlinkat(dfd, e->d_name, 0) != 0 && cas__lvl(CAS_TR_ERRORS)) cas__tr_strings(592, 1, path);
  }
  if (errno && cas__lvl(CAS_TR_ERRORS)) cas__tr_ints(589, 1, errno);
  closedir(d);
  sfilelastcleantime = time(nullptr);
}

// The order matters: the folders must exist before the live check and the lock that use them, and
// the live check must precede the sweep, which would otherwise delete sockets of a running
// daemon's clients.
int cas__daemon_init(void) {
  setlocale(LC_ALL, "");
  if (geteuid() != 0) {
    feb_ERRID_CTS_ENV_ER(FEB_ARGS, "cas__daemon_init", CAS_CLIENT_DIR, CAS_RUN_DIR);
    return cas__set_error(107, CAS_M_2649_002);
  }
  int rc = cas__check_socket_directories();
  if (rc) return rc;
  // A second daemon of this run root, in whatever mode it starts, must not sweep or take
  // over the first one's sockets.
  if (cas__server_is_live()) {
    feb_ERRID_CTS_USVR_ER(FEB_ARGS, (rp(CAS_SERVER_DIR) + "/" + CAS_SERVER_SOCKET).c_str());
    return cas__set_error(10, CAS_M_2649_006, "bind()", EADDRINUSE);
  }
  cas__clean_all_uds_files();
  if (!bootstrap) {
    // The controller's socket arrives as descriptor 0; requests are read here, not by the
    // library, so it gets no handlers.
    static const dae_SXM_handlers_t handlers{};
    dae_init_SXM_sock(&SXMsocket, &handlers, 1);
    dae_init_keep_files_open(DAE_M_SXM);
    // The lock is named by the server socket folder of this run root, which the check above
    // made: two run roots hold two locks and serve side by side.
    static std::string lock_path;
    lock_path = rp(CAS_SERVER_DIR);
    dae_init_exclusive(DAE_M_SXM, lock_path.c_str(), 102);
    const char *dbg = std::getenv("DAE_DEBUG");
    if (dbg && std::strcmp(dbg, "stop") == 0) dae_pause_for_debugger();
    int modes = DAE_M_SXM;
    dae_detail_t det;
    std::memset(&det, 0, sizeof det);
    int drc = dae_init(&modes, &det);
    // The library sets up signals of its own; the daemon's are blocked again at once.
    cas__block_daemon_signals();
    if (drc != DAE_OK) {
      feb_ERRID_CTS_ENV_ER(FEB_ARGS, "cas__daemon_init", CAS_CLIENT_DIR, CAS_RUN_DIR);
      // Ends both texts within their arrays before they are used as strings.
      det.file[sizeof det.file - 1] = det.revision[sizeof det.revision - 1] = '\0';
      return cas__set_error(106, CAS_M_2649_001, drc, det.file, det.revision, static_cast<int>(det.line));
    }
  }
  rc = cas__check_current_directory();
  if (rc) return rc;
  umask(022);
  return 0;
}

void cas__thread_cleanup(void *arg) {
  auto *t = static_cast<cas_thread_s *>(arg);
  if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(365, 1, cas__thread_state_name(t->state));
  pthread_mutex_lock(&CAS_THPOOL.mutex);
  // The listener and the dispatcher are left out because all_ended compares this count with the
  // pool total and tests those two by state.
  if (t != &main_thread && t != &disp_thread) ++CAS_THPOOL.ended;
  // A thread in state KILLED gives up its own descriptor here, so no list may still hold it. Other
  // descriptors stay allocated, and the shutdown can go on walking the lists through them.
  if (t->state == CAS_C_TH_KILLED) {
    std::memset(t, 0, sizeof *t);
    std::free(t);
  } else {
    t->state = CAS_C_TH_CANCELLED;
  }
  // Signalled under the mutex, so the waiting shutdown cannot miss it between its test and its
  // wait.
  pthread_cond_signal(&CAS_THPOOL.ended_cond);
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
}

void cas__server_cleanup(void) {
  // A second SIGTERM while the daemon ends takes the default action at once.
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

  feb_ERRID_CASD_DN_IN(FEB_ARGS);
  pthread_mutex_lock(&CAS_RQUEUE.mutex);
  // Releases the queue mutex if this thread is ended between push and pop; the pop with 1 runs the
  // same handler on the normal path.
  pthread_cleanup_push(unlock_queue, nullptr);
  stop_thread(&main_thread, "listener");
  if (rseeder_thread.state == CAS_C_TH_ACTIVE) stop_thread(&rseeder_thread, "PRNG seeder");
  if (keyfer_thread.state == CAS_C_TH_ACTIVE) stop_thread(&keyfer_thread, "keyfer");

  pthread_mutex_lock(&CAS_THPOOL.mutex);
  // Counting restarts before the workers are cancelled, so that their ends are measured against
  // the total.
  CAS_THPOOL.ended = 0;
  int n = CAS_THPOOL.idle;
  for (cas_thread_s *t = CAS_THPOOL.idle_list; t && n-- > 0; t = t->next) stop_thread(t, "idle worker");
  // With total 5 and idle 2, at most three active workers are stopped; the walk ends at the count
  // or the list end, whichever comes first.
  n = CAS_THPOOL.total - CAS_THPOOL.idle;
  for (cas_thread_s *t = CAS_THPOOL.active_list; t && n-- > 0; t = t->next) stop_thread(t, "active worker");
  // Must be released before the wait, since each cancelled thread needs this mutex in its
  // clean-up.
  pthread_mutex_unlock(&CAS_THPOOL.mutex);

  for (cas_request_s *r = CAS_RQUEUE.active_list; r; r = r->next) close_request_socket(r, "pending request");
  for (int k = 0; k < CAS_RQUEUE.waiting && CAS_RQUEUE.slots; ++k) {
    close_request_socket(&CAS_RQUEUE.slots[CAS_RQUEUE.head], "active request");
    // Wraps round the ring: with size 8, slot 7 is followed by slot 0.
    CAS_RQUEUE.head = (CAS_RQUEUE.head + 1) % CAS_RQUEUE.size;
  }
  if (CAS_RQUEUE.dispatchers) stop_thread(&disp_thread, "dispatcher");
  cas__clean_all_uds_files();
  pthread_cleanup_pop(1);
  if (cas__at(CAS_TR_INFO, 4, 8)) tr_record_id_1(CAS_TR_COMP, 363);

  pthread_mutex_lock(&CAS_THPOOL.mutex);
  bool done = all_ended();
  // Ten turns of 50 ms each, about half a second in all, and no wait if all have ended already.
  for (int turn = 0; turn < 10 && !done; ++turn) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    timespec dl{tv.tv_sec, (tv.tv_usec + 50000) * 1000L};
    // Carries into the seconds: 980000 µs plus 50000 gives 1030000000 ns, which becomes one second
    // more and 30000000 ns. pthread_cond_timedwait rejects a nanosecond part of a full second.
    if (dl.tv_nsec >= 1000000000L) dl.tv_sec += 1, dl.tv_nsec -= 1000000000L;
    int w = 0;
    while (!(done = all_ended()) && w != ETIMEDOUT) w = pthread_cond_timedwait(&CAS_THPOOL.ended_cond, &CAS_THPOOL.mutex, &dl);
  }
  if (!done) {
    auto kill_one = [](cas_thread_s *t, const char *label) {
      if (t->state == CAS_C_TH_CANCELLED) return;
      if (cas__at(CAS_TR_INFO, 4, 8)) cas__tr_strings(364, 1, label);
      pthread_kill(t->thread, SIGKILL);
    };
    for (cas_thread_s *t = CAS_THPOOL.idle_list; t; t = t->next) kill_one(t, "idle worker");
    for (cas_thread_s *t = CAS_THPOOL.active_list; t; t = t->next) kill_one(t, "active worker");
    kill_one(&main_thread, "listener");
    if (CAS_RQUEUE.dispatchers) kill_one(&disp_thread, "dispatcher");
  }
  pthread_mutex_unlock(&CAS_THPOOL.mutex);
  cas__trace_exit();
  // Every serving thread has ended. The main thread, whose clean-up has run, ends the process
  // with status 0; this thread ends here.
  pthread_mutex_lock(&shutdown_mutex);
  shutdown_over = true;
  pthread_cond_signal(&shutdown_cond);
  pthread_mutex_unlock(&shutdown_mutex);
  pthread_exit(nullptr);
}

void cas__exit_after_shutdown(void) {
  // The shutdown cancels the listener, and pthread_cond_wait is a cancellation point: with
  // cancelling enabled, the thread could end here and never reach exit.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_mutex_lock(&shutdown_mutex);
  while (!shutdown_over) pthread_cond_wait(&shutdown_cond, &shutdown_mutex);
  pthread_mutex_unlock(&shutdown_mutex);
  exit(0);
}
