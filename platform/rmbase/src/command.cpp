// Commands run to their end with captured output. Everything the child needs (the user, the
// environment, the argument vector) is prepared before the child starts, so it only makes
// system calls; a failure in the child is left in the memory it shares with us until its exec.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vn/vorn_base.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// The kernel's record of a process behind a pidfd (its first published 64 bytes): with
// kPidfdInfoExit it holds the wait status of an ended process, even one already reaped.
struct PidfdInfo {
  uint64_t mask, cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoExit = 1u << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

namespace vorn_base {

namespace {

// Variables that change what the loader or a shell runs: never handed to a child.
bool unsafe_variable(const char* e) {
  static const char* const kNames[] = {"IFS", "ENV", "BASH_ENV", "CDPATH", "GLOBIGNORE",
                                       "SHELLOPTS", "BASHOPTS", "PS4", "PYTHONSTARTUP"};
  const char* eq = strchr(e, '=');
  if (!eq || eq == e) return true;
  size_t n = size_t(eq - e);
  if (n >= 3 && strncmp(e, "LD_", 3) == 0) return true;
  for (const char* k : kNames)
    if (strlen(k) == n && strncmp(e, k, n) == 0) return true;
  return false;
}

// Set from the user whatever the caller passes.
bool user_variable(const char* e) {
  for (const char* k : {"HOME=", "USER=", "LOGNAME=", "SHELL="})
    if (strncmp(e, k, strlen(k)) == 0) return true;
  return false;
}

struct ChildFailure {
  int stage;  // 1 setgroups/setgid, 2 setuid, 3 chdir, 4 exec, 5 dup2
  int err;
};

const char* stage_call(int stage, bool fexec) {
  switch (stage) {
    case 1: return "setgid";
    case 2: return "setuid";
    case 3: return "chdir";
    case 4: return fexec ? "fexecve" : "execve";
    default: return "dup2";
  }
}


void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) close(p[i]);
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The wait status of a child someone else reaped, -1 when the kernel cannot tell it.
int taken_status(int pidfd) {
  if (pidfd < 0) return -1;
  PidfdInfo info{};
  info.mask = kPidfdInfoExit;
  for (int i = 0; i < 100; ++i) {  // recorded as the reaper releases it
    if (ioctl(pidfd, kPidfdGetInfo, &info) != 0 && errno != ESRCH) return -1;
    if (info.mask & kPidfdInfoExit) return info.exit_code;
    usleep(1000);
    info.mask = kPidfdInfoExit;
  }
  return -1;
}

void wait_end(pid_t pid, int pidfd, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      pollfd p{pidfd, POLLIN, 0};
      while (pidfd >= 0 && poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      *status = taken_status(pidfd);
    }
    return;
  }
}

int exit_code(int status) {
  if (status == -1) return 255;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// What the child does between its start and its exec. It shares our memory until then (no
// copy of a large daemon's page tables) and runs on a stack of its own; it changes its ids
// with the raw calls, which act on it alone: the library's would try to reach every thread
// of the process it believes it is.
struct ChildPlan {
  int out, err, maxFd;
  bool switchUser;
  uid_t uid;
  gid_t gid;
  const std::vector<gid_t>* groups;
  bool homeDir;
  const char* home;
  int execFd;
  const char* path;
  char* const* argv;
  char* const* envp;
  // Written by the child, read once clone has returned (the child has then exec'd or ended).
  // Nothing else of the child's end is relied on: a sanitizer runtime in the child may end it
  // with a code of its own.
  ChildFailure failure;
};

// The child's end after a failed step (clone's wrapper exits with it).
int child_failed(ChildPlan& p, int stage) {
  p.failure = ChildFailure{stage, errno};
  return 127;
}

int child_main(void* arg) {
  ChildPlan& p = *static_cast<ChildPlan*>(arg);
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // KILL, STOP: refused, fine
  int nul = open("/dev/null", O_RDONLY);
  if (nul < 0 || dup2(nul, 0) < 0 || dup2(p.out, 1) < 0 || dup2(p.err, 2) < 0) return child_failed(p, 5);
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < p.maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (p.switchUser) {
    if (syscall(SYS_setgroups, p.groups->size(), p.groups->data()) != 0 || syscall(SYS_setgid, p.gid) != 0)
      return child_failed(p, 1);
    if (syscall(SYS_setuid, p.uid) != 0) return child_failed(p, 2);
  }
  if (p.homeDir && chdir(p.home) != 0) return child_failed(p, 3);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.execFd >= 0) {
    fexecve(p.execFd, p.argv, p.envp);
    // A "#!" script is read by its interpreter through /dev/fd/N: that one descriptor has to
    // stay open across the exec.
    if (errno == ENOENT) {
      fcntl(p.execFd, F_SETFD, 0);
      fexecve(p.execFd, p.argv, p.envp);
    }
  } else {
    execve(p.path, p.argv, p.envp);
  }
  return child_failed(p, 4);
}

}  // namespace

CCommand::CCommand(uint32_t bufSize) : CRunnable(0, 0, 1, 0), bufSize_(bufSize ? bufSize : 4096) {}
CCommand::~CCommand() { stopThread(); }

void CCommand::outputCapture(const char*, int, const char*, int) {}
void CCommand::commandComplete(int) {}
void CCommand::commandError(std::exception&) {}

int CCommand::runCommandWait(const char* cmdLine, char* const* argv, int* exitCode,
                             uint32_t flags) {
  Run r;
  r.cmdLine = cmdLine;
  r.argv = argv;
  r.flags = flags;
  int code = runCommand(r);
  if (exitCode) *exitCode = code;
  return status_;
}

int CCommand::runUserCommandWait(const char* cmdLine, char* const* envOrArgv, const char* user,
                                 int* exitCode, uint32_t flags) {
  Run r;
  r.cmdLine = cmdLine;
  (flags & kArgVector ? r.argv : r.env) = envOrArgv;
  r.user = user;
  r.flags = flags;
  int code = runCommand(r);
  if (exitCode) *exitCode = code;
  return status_;
}

void CCommand::killRun() {
  std::lock_guard<std::mutex> g(runM_);
  killed_ = true;
  if (runPid_ > 0) kill(-runPid_, SIGKILL);
}

int CCommand::runCommand(const Run& r) {
  const char* cmdLine = r.cmdLine;
  char* const* argv = r.argv;
  uint32_t flags = r.flags;
  const bool fexec = r.execFd >= 0;
  if ((!argv || !argv[0]) && (!cmdLine || fexec)) throw CException("execve", EINVAL);
  timedOut_ = truncated_ = termSent_ = false;

  // The user, looked up before fork; without one, whoever we are (for HOME and the rest).
  std::vector<char> pwbuf(16384);
  struct passwd pw, *res = nullptr;
  int rc = (r.user && *r.user) ? getpwnam_r(r.user, &pw, pwbuf.data(), pwbuf.size(), &res)
                               : getpwuid_r(geteuid(), &pw, pwbuf.data(), pwbuf.size(), &res);
  if ((r.user && *r.user) && (rc != 0 || !res)) throw CException("getpwnam", rc ? rc : ENOENT);
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home = "/", uname, shell = "/bin/sh";
  if (res) {
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    if (pw.pw_dir && *pw.pw_dir) home = pw.pw_dir;
    if (pw.pw_shell && *pw.pw_shell) shell = pw.pw_shell;
    uname = pw.pw_name;
    switch_user = (r.user && *r.user) && (uid != geteuid() || gid != getegid());
  }
  // The supplementary groups too: initgroups allocates, which a child of a threaded process
  // must not do.
  std::vector<gid_t> groups(64);
  if (switch_user) {
    int ng = int(groups.size());
    if (getgrouplist(uname.c_str(), gid, groups.data(), &ng) < 0) {
      groups.resize(size_t(ng));
      getgrouplist(uname.c_str(), gid, groups.data(), &ng);
    }
    groups.resize(size_t(ng));
  }

  // The environment: the caller's entries, cleaned, and the user's.
  std::vector<std::string> envs;
  bool has_path = false;
  for (char* const* e = r.env; e && *e; ++e) {
    if (unsafe_variable(*e) || user_variable(*e)) continue;
    if (strncmp(*e, "PATH=", 5) == 0) has_path = true;
    envs.emplace_back(*e);
  }
  if (!has_path) envs.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  envs.push_back("HOME=" + home);
  if (!uname.empty()) {
    envs.push_back("USER=" + uname);
    envs.push_back("LOGNAME=" + uname);
  }
  envs.push_back("SHELL=" + shell);
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<char*> args;
  const char* path;
  static char sh[] = "/bin/sh", dash_c[] = "-c";
  std::string line = cmdLine ? cmdLine : "";
  if (argv && argv[0]) {
    path = argv[0];
    for (char* const* a = argv; *a; ++a) args.push_back(*a);
  } else {
    path = sh;
    args = {sh, dash_c, line.data()};
  }
  args.push_back(nullptr);

  // Without close_range, every descriptor up to the limit is marked close-on-exec by hand.
  struct rlimit nofile {};
  getrlimit(RLIMIT_NOFILE, &nofile);
  int max_fd = nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > 65536 ? 65536
                                                                           : int(nofile.rlim_cur);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_pair(out);
    close_pair(err);
    throw CException("pipe", e);
  }
  // No handler of ours may run in the child before its dispositions are reset.
  // Nor a cancellation of this thread: the child shares its thread record until the exec.
  sigset_t all, old;
  sigfillset(&all);
  int cancelState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  ChildPlan plan{out[1], err[1], max_fd, switch_user, uid, gid, &groups, (flags & kHomeDir) != 0,
                 home.c_str(), r.execFd, path, args.data(), envp.data(), {}};
  std::vector<char> stack(size_t(64) << 10);
  // The pidfd comes with the child: a daemon that reaps every child it is told of
  // (waitpid(-1) on SIGCHLD) may take it before we can, and the pidfd still has its status.
  int pidfd = -1;
  pid_t pid = clone(child_main, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                    &plan, &pidfd);
  int start_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_setcancelstate(cancelState, nullptr);
  if (pid < 0) {
    close_pair(out);
    close_pair(err);
    throw CException("clone", start_errno);
  }
  setpgid(pid, pid);  // both sides, so a kill of the group never misses
  {
    std::lock_guard<std::mutex> g(runM_);
    runPid_ = pid;
    if (killed_) kill(-pid, SIGKILL);
  }
  int64_t deadline = timeLimitMs_ ? now_ms() + timeLimitMs_ : 0;
  int64_t softDeadline = softLimitMs_ ? now_ms() + softLimitMs_ : 0;
  close(out[1]);
  close(err[1]);

  const ChildFailure f = plan.failure;

  // Both pipes are read until the command ends, so it never blocks on a full pipe. Once it
  // has ended what is in the pipes is taken without waiting: a leftover holding them open
  // does not hold us.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::vector<char> buf(bufSize_);
  std::exception_ptr pending;
  size_t taken[2] = {0, 0};
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  int status = 0;
  bool reaped = false;
  // Reads at most `cap` bytes of stream i: one piece while the command runs (the deadline is
  // looked at between pieces), what the pipe holds once it has ended.
  auto drain = [&](int i, size_t cap) {
    for (size_t seen = 0; seen < cap;) {
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        return;
      }
      seen += size_t(n);
      uint32_t want = i == 0 ? kStdout : kStderr;
      if (pending || (flags & kNoOutput) || !(flags & want)) continue;
      size_t room = outputLimit_ > taken[i] ? outputLimit_ - taken[i] : 0;
      if (size_t(n) > room) {
        truncated_ = true;
        n = ssize_t(room);
      }
      if (n == 0) continue;
      taken[i] += size_t(n);
      try {
        if (i == 0)
          outputCapture(buf.data(), int(n), nullptr, 0);
        else
          outputCapture(nullptr, 0, buf.data(), int(n));
      } catch (...) {
        pending = std::current_exception();
      }
    }
  };
  while (!reaped) {
    if (pidfd < 0 || (fds[2].revents & POLLIN)) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) {
        if (w < 0) status = taken_status(pidfd);
        reaped = true;
        break;
      }
    }
    int timeout = -1;
    if (pidfd < 0) timeout = 20;
    if (deadline) {
      int64_t left = deadline - now_ms();
      if (left <= 0) {
        kill(-pid, SIGKILL);
        timedOut_ = true;
        wait_end(pid, pidfd, &status);
        reaped = true;
        break;
      }
      if (timeout < 0 || left < timeout) timeout = int(left);
    }
    if (softDeadline && !termSent_) {
      int64_t left = softDeadline - now_ms();
      if (left <= 0) {
        kill(-pid, SIGTERM);
        termSent_ = true;
        continue;
      }
      if (timeout < 0 || left < timeout) timeout = int(left);
    }
    // With both pipes closed only the end is left to wait for.
    if (fds[0].fd < 0 && fds[1].fd < 0 && pidfd < 0 && !deadline && (!softDeadline || termSent_)) {
      wait_end(pid, pidfd, &status);
      reaped = true;
      break;
    }
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      if (pidfd < 0) fds[2].revents = 0;
      continue;
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) drain(i, 1);
  }
  if (!reaped) {  // poll itself failed: end the command rather than leave it unreaped
    kill(-pid, SIGKILL);
    wait_end(pid, pidfd, &status);
  }
  {
    std::lock_guard<std::mutex> g(runM_);
    runPid_ = 0;
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) drain(i, size_t(1) << 20);  // more than a pipe holds
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);
  if (pidfd >= 0) close(pidfd);

  status_ = status;
  if (f.stage != 0) throw CException(stage_call(f.stage, fexec), f.err);
  if (pending) std::rethrow_exception(pending);
  commandComplete(status);
  return exit_code(status);
}

}  // namespace vorn_base
