// Becoming a daemon: who started us, leaving the parent, a session of our own, signals,
// descriptors, the controller interface and the single-instance lock.
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dae_internal.h"

dae_prof dae_prof__INTERNAL__;
int32_t dae_pid__INTERNAL__ = 0;

namespace {

const char kRevision[] = "1.9";

// The parent's record, read once per process.
dae_proc_t parent_rec;
bool parent_known = false;

void reap_children(int) {
  int saved = errno;
  while (true) {
    pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  errno = saved;
}

bool sxm_parent(const dae_proc_t& r) {
  return std::memcmp(r.comm, "sxmmstr", 8) == 0 && r.uid == 0 && r.ppid == 1 &&
         r.pgid == r.pid && r.sid == r.pid && r.tty == 0;
}

// Result 0 with the detected mode in *mode, or a dae_init result.
int verify_parent(int allowed, int* mode) {
  if (allowed < 1 || allowed > 7) {
    DAE_ERROR("DAE_EM_PINVALID");
    return DAE_E_PINVALID;
  }
  bool inetd = true;
  sockaddr_in first{};
  for (int fd = 0; fd < 3 && inetd; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;  // 16 bytes
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (errno == EBADF || errno == ENOTSOCK) {
        inetd = false;
        break;
      }
      DAE_ERRNO("getsockname", errno);
      return DAE_E_PARENT;
    }
    if (a.sin_family != AF_INET) {
      inetd = false;
    } else if (fd == 0) {
      first = a;
    } else if (a.sin_addr.s_addr != first.sin_addr.s_addr || a.sin_port != first.sin_port) {
      inetd = false;
    }
  }
  if (inetd) {
    *mode = DAE_MODE_INETD;
  } else {
    if (!parent_known) {
      pid_t pp = getppid();
      dae_proc_t r{};
      if (dae_getprocs(pp, &r) != 1) return DAE_E_PARENT;
      if (r.state < 3) {
        DAE_ERROR("DAE_EM_PPROCENTRYSTATE");
        return DAE_E_PARENT;
      }
      if (r.pid != pp) {
        DAE_ERROR("DAE_EM_PPROCENTRYPID");
        return DAE_E_PARENT;
      }
      parent_rec = r;
      parent_known = true;
    }
    *mode = sxm_parent(parent_rec) ? DAE_MODE_SXM : DAE_MODE_OTHER;
  }
  if (!(allowed & (1 << *mode))) {
    static const char* const ids[] = {"DAE_EM_PWRONG_SXM", "DAE_EM_PWRONG_INETD",
                                      "DAE_EM_PWRONG_OTHER"};
    DAE_ERROR(ids[*mode]);
    return DAE_E_PWRONG;
  }
  return DAE_OK;
}

int ignore(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) {
    DAE_ERRNO("sigaction", errno);
    return DAE_E_SIGACTION;
  }
  return DAE_OK;
}

// Mode 2: the process that called us exits; the child goes on once process 1 adopted it.
int migrate_daemon() {
  if (getppid() == 1) return DAE_OK;
  int p[2];
  if (pipe(p) != 0) {
    DAE_ERRNO("pipe", errno);
    return DAE_E_FORK;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(p[0]);
    close(p[1]);
    DAE_ERRNO("fork", e);
    return DAE_E_FORK;
  }
  if (pid > 0) {
    close(p[0]);
    // No exit handlers: they belong to the daemon that goes on in the child.
    _exit(0);
  }
  close(p[1]);
  char b;
  while (read(p[0], &b, 1) < 0 && errno == EINTR) {
  }
  close(p[0]);
  while (getppid() != 1) sleep(1);
  return DAE_OK;
}

bool has_ctty() {
  char name[L_ctermid];
  if (!ctermid(name) || !name[0]) return true;
  int fd = open(name, O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno != ENXIO;
}

int create_session() {
  setsid();
  pid_t me = getpid();
  pid_t sid = getsid(0);
  if (sid != me && getpgrp() != me) {
    DAE_ERROR("DAE_EM_SESSION");
    return DAE_E_SESSION;
  }
  if (has_ctty()) {
    char name[L_ctermid];
    if (ctermid(name) && name[0]) {
      int fd = open(name, O_RDWR | O_NOCTTY);
      if (fd >= 0) {
        ioctl(fd, TIOCNOTTY, 0);
        close(fd);
      }
    }
    if (has_ctty()) {
      DAE_ERROR("DAE_EM_SESSION");
      return DAE_E_SESSION;
    }
  }
  return DAE_OK;
}

int setup_nonterminal_signals(int mode) {
  const dae_prof& p = dae_prof__INTERNAL__;
  const dae_mode_rec& m = p.mode[mode];
  if (ignore(SIGPIPE) != DAE_OK) return DAE_E_SIGACTION;
  struct sigaction sa{};
  if (mode != DAE_MODE_SXM) {
    sa.sa_handler = p.term_handler ? p.term_handler : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = p.restart ? SA_RESTART : 0;
    if (sigaction(SIGTERM, &sa, nullptr) != 0) {
      DAE_ERRNO("sigaction", errno);
      return DAE_E_SIGACTION;
    }
  }
  if (m.flags & DAE_F_NOZOMBIES) {
    sa = {};
    sa.sa_handler = m.chld_handler ? m.chld_handler : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP | ((m.flags & DAE_F_CHLD_RESTART) ? SA_RESTART : 0);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
      DAE_ERRNO("sigaction", errno);
      return DAE_E_SIGACTION;
    }
  }
  return DAE_OK;
}

void close_files(int mode) {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0) max = 2000;
  unsigned first = mode == DAE_MODE_OTHER ? 0 : 3;
  // One call instead of a loop: the limit may be a billion descriptors.
  if (max > static_cast<long>(first) &&
      close_range(first, static_cast<unsigned>(max - 1), 0) == 0)
    return;
  for (long fd = first; fd < max; ++fd) close(static_cast<int>(fd));
}

int null_files() {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) continue;
    if (errno != EBADF) {
      DAE_ERRNO("fstat64", errno);
      return DAE_E_NULLFD;
    }
    int n = open("/dev/null", O_RDWR);
    if (n < 0) {
      DAE_ERRNO("open", errno);
      return DAE_E_NULLFD;
    }
    if (n != fd) {
      close(n);
      DAE_ERROR("DAE_EM_DEVNULLFD");
      return DAE_E_NULLFD;
    }
  }
  return DAE_OK;
}

int init_steps(int* modes) {
  dae_prof& p = dae_prof__INTERNAL__;
  p.modes = *modes;
  *modes = 0;
  int mode;
  int rc = verify_parent(p.modes, &mode);
  if (rc != DAE_OK) return rc;
  *modes = 1 << mode;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
    if ((rc = ignore(sig)) != DAE_OK) return rc;
  if (mode == DAE_MODE_OTHER && (rc = migrate_daemon()) != DAE_OK) return rc;
  const dae_mode_rec& m = p.mode[mode];
  if ((rc = dae_set_psalloc__INTERNAL__(m)) != DAE_OK) return rc;
  if ((rc = create_session()) != DAE_OK) return rc;
  if ((rc = setup_nonterminal_signals(mode)) != DAE_OK) return rc;
  if (!(m.flags & DAE_F_KEEPOPEN)) close_files(mode);
  if ((rc = null_files()) != DAE_OK) return rc;
  if (chdir("/") != 0) {
    DAE_ERRNO("chdir", errno);
    return DAE_E_CHDIR;
  }
  umask(0);
  if (mode == DAE_MODE_SXM && (rc = dae_SXM_init__INTERNAL__()) != DAE_OK) return rc;
  if ((rc = null_files()) != DAE_OK) return rc;
  if (m.flags & DAE_F_EXCLUSIVE) {
    // The lock must be released by this process only, so the pid is known before.
    dae_pid__INTERNAL__ = getpid();
    rc = dae_exclusive__INTERNAL__(m.excl_path, m.excl_project);
    if (rc != DAE_OK) return rc;
  }
  return DAE_OK;
}

}  // namespace

extern "C" void dae_init_prevent_zombies(int modes, int restart) {
  if (!dae_profile_open()) return;
  dae_for_modes(modes, [&](dae_mode_rec& m) {
    m.flags |= DAE_F_NOZOMBIES;
    m.chld_handler = reap_children;
    if (restart) m.flags |= DAE_F_CHLD_RESTART;
    else m.flags &= static_cast<uint8_t>(~DAE_F_CHLD_RESTART);
  });
}

extern "C" void dae_init_exclusive(int modes, const char* path, int project) {
  if (!dae_profile_open()) return;
  dae_for_modes(modes, [&](dae_mode_rec& m) {
    m.flags |= DAE_F_EXCLUSIVE;
    m.excl_path = path;
    m.excl_project = static_cast<uint8_t>(project);
  });
}

extern "C" void dae_init_keep_files_open(int modes) {
  if (!dae_profile_open()) return;
  dae_for_modes(modes, [](dae_mode_rec& m) { m.flags |= DAE_F_KEEPOPEN; });
}

extern "C" int dae_init(int* modes, dae_detail_t* detail) {
  int saved = errno;
  dae_prof& p = dae_prof__INTERNAL__;
  if (p.fd_var) *p.fd_var = -1;
  dae_detail_init__INTERNAL__(detail, "dae_init");
  if (dae_pid__INTERNAL__ != 0) {
    DAE_ERROR("DAE_EM_NOTAGAIN");
    errno = saved;
    return DAE_E_NOTAGAIN;
  }
  int dummy = 0;
  int rc = init_steps(modes ? modes : &dummy);
  dae_pid__INTERNAL__ = rc == DAE_OK ? getpid() : -1;
  errno = saved;
  return rc;
}

extern "C" int dae_process_is_the_daemon(void) {
  return dae_pid__INTERNAL__ > 0 && getpid() == dae_pid__INTERNAL__;
}

extern "C" int dae_pause_for_debugger(void) {
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGCONT, &sa, &old) != 0) return -1;
  pause();
  return sigaction(SIGCONT, &old, nullptr);
}
