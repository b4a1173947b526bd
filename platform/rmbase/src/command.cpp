// Commands run to their end with captured output. Everything the child needs (the user, the
// environment, the argument vector) is prepared before fork, so the child only calls
// async-signal-safe functions; a failure in the child comes back through a close-on-exec pipe.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vn/vorn_base.h"

extern char** environ;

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

struct ChildFailure {
  int stage;  // 1 setgroups/setgid, 2 setuid, 3 chdir, 4 exec, 5 dup2
  int err;
};

const char* stage_call(int stage) {
  switch (stage) {
    case 1: return "setgid";
    case 2: return "setuid";
    case 3: return "chdir";
    case 4: return "execve";
    default: return "dup2";
  }
}

[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t w = write(fd, &f, sizeof f);
  (void)w;
  _exit(127);
}

void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) close(p[i]);
}

}  // namespace

CCommand::CCommand(uint32_t bufSize) : CRunnable(0, 0, 1, 0), bufSize_(bufSize ? bufSize : 4096) {}
CCommand::~CCommand() { stopThread(); }

void CCommand::outputCapture(const char*, int, const char*, int) {}
void CCommand::commandComplete(int) {}
void CCommand::commandError(std::exception&) {}

int CCommand::runCommandWait(const char* cmdLine, char* const* argv, int* exitCode,
                             uint32_t flags) {
  return execute(cmdLine, argv, nullptr, nullptr, exitCode, flags);
}

int CCommand::runUserCommandWait(const char* cmdLine, char* const* envOrArgv, const char* user,
                                 int* exitCode, uint32_t flags) {
  if (flags & kArgVector) return execute(cmdLine, envOrArgv, nullptr, user, exitCode, flags);
  return execute(cmdLine, nullptr, envOrArgv, user, exitCode, flags);
}

int CCommand::execute(const char* cmdLine, char* const* argv, char* const* env, const char* user,
                      int* exitCode, uint32_t flags) {
  if ((!argv || !argv[0]) && !cmdLine) throw CException("execve", EINVAL);

  // The user, looked up before fork.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home, uname;
  if (user && *user) {
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || !res) throw CException("getpwnam", rc ? rc : ENOENT);
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    home = pw.pw_dir ? pw.pw_dir : "/";
    uname = pw.pw_name;
    switch_user = uid != geteuid() || gid != getegid();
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

  // The environment, cleaned.
  std::vector<std::string> envs;
  bool has_path = false;
  for (char* const* e = env ? env : environ; e && *e; ++e) {
    if (unsafe_variable(*e)) continue;
    if (strncmp(*e, "PATH=", 5) == 0) has_path = true;
    envs.emplace_back(*e);
  }
  if (!has_path) envs.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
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

  int out[2] = {-1, -1}, err[2] = {-1, -1}, fail[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(fail, O_CLOEXEC) != 0) {
    int e = errno;
    close_pair(out);
    close_pair(err);
    close_pair(fail);
    throw CException("pipe", e);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_pair(out);
    close_pair(err);
    close_pair(fail);
    throw CException("fork", e);
  }
  if (pid == 0) {
    int nul = open("/dev/null", O_RDONLY);
    if (nul < 0 || dup2(nul, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
      child_fail(fail[1], 5);
    if (switch_user) {
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0) child_fail(fail[1], 1);
      if (setuid(uid) != 0) child_fail(fail[1], 2);
    }
    if ((flags & kHomeDir) && !home.empty() && chdir(home.c_str()) != 0) child_fail(fail[1], 3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, args.data(), envp.data());
    child_fail(fail[1], 4);
  }
  close(out[1]);
  close(err[1]);
  close(fail[1]);

  ChildFailure f{};
  ssize_t got;
  do got = read(fail[0], &f, sizeof f);
  while (got < 0 && errno == EINTR);
  close(fail[0]);

  // Both pipes are read to their end so the child never blocks on a full pipe.
  std::vector<char> buf(bufSize_);
  std::exception_ptr pending;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      uint32_t want = i == 0 ? kStdout : kStderr;
      if (pending || (flags & kNoOutput) || !(flags & want)) continue;
      try {
        if (i == 0)
          outputCapture(buf.data(), int(n), nullptr, 0);
        else
          outputCapture(nullptr, 0, buf.data(), int(n));
      } catch (...) {
        pending = std::current_exception();
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  if (got == sizeof f) throw CException(stage_call(f.stage), f.err);
  if (pending) std::rethrow_exception(pending);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  if (exitCode) *exitCode = code;
  commandComplete(status);
  return status;
}

}  // namespace vorn_base
