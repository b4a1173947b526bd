// Helpers shared by the end-to-end tests: built programs, shell commands, files, processes.
#ifndef VN_TESTS_E2E_H
#define VN_TESTS_E2E_H

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vn_e2e {

// A program of the build (VN_BIN_DIR) or a file of the source tree (VN_SOURCE_DIR).
inline std::string bin(const char *name) {
  const char *d = std::getenv("VN_BIN_DIR");
  return std::string(d ? d : ".") + "/" + name;
}
inline std::string source(const std::string &rel) {
  const char *d = std::getenv("VN_SOURCE_DIR");
  return std::string(d ? d : ".") + "/" + rel;
}

struct Cmd {
  int code;  // exit status, -1 when the shell did not exit normally
  std::string out;  // standard output and standard error together
};

inline Cmd sh(const std::string &cmd) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

// Polls `f` every 20 ms until it holds or `ms` have passed, by the clock (a loaded machine
// stretches sleeps and slow probes alike); the last probe starts once the bound has passed.
template <typename F>
bool eventually(F f, int ms = 10000) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const clock::time_point before = clock::now();
    if (f()) return true;
    if (before >= end) return false;
    const clock::time_point now = clock::now();
    if (now < end) std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

// The live processes (this one aside) whose environment holds VN_ROOT=<root>: what a test
// started under that run root, whatever became of the process tree.
inline std::vector<pid_t> pids_of_root(const std::string &root) {
  const std::string want = "VN_ROOT=" + root;
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  for (dirent *e; d && (e = readdir(d));) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0 || p == getpid()) continue;
    std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (env.compare(at, end == std::string::npos ? std::string::npos : end - at, want) == 0) {
        if (alive(p)) out.push_back(p);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (d) closedir(d);
  return out;
}

// Ends them: SIGTERM, then SIGKILL for what is left, waiting up to 5 s after each.
inline void end_processes_of_root(const std::string &root) {
  for (int sig : {SIGTERM, SIGKILL}) {
    std::vector<pid_t> left = pids_of_root(root);
    for (pid_t p : left) kill(p, sig);
    if (!left.empty()) eventually([&] { return pids_of_root(root).empty(); }, 5000);
  }
}

// The authentication daemon's single-instance lock is a semaphore keyed to its socket folder:
// one that had to be killed leaves it, so it goes with the run root (call it once the daemon
// has ended, before the root is removed).
inline void remove_daemon_lock(const std::string &root) {
  key_t key = ftok((root + "/var/vn/IW/soc/vncas/server").c_str(), 102);
  int sem = key == -1 ? -1 : semget(key, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

// A broker that ends while its manager is connected keeps the manager's segment for its next
// start; a test's run root goes, so its segments go too: each key file "RM<name>SHM" of the run
// root names one.
inline void remove_rm_segments(const std::string &root) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(root + "/var/vn/IW/lck/vq", ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 6 || name.compare(0, 2, "RM") != 0 || name.compare(name.size() - 3, 3, "SHM") != 0) continue;
    int seg = -1;
    if (std::sscanf(slurp(e.path().string()).c_str(), "%d", &seg) == 1 && seg >= 0) shmctl(seg, IPC_RMID, nullptr);
  }
  remove_daemon_lock(root);
}

// The run root that goes, with the segments its key files name, should the process exit before
// its owner removed it (a failed internal check ends a test program by exit()); "" forgets it.
// A forked child (a death test) leaves its parent's root alone.
inline void remove_at_exit(const std::string &root) {
  static char dir[256];
  static pid_t owner;
  static const bool registered = std::atexit([] {
    if (!dir[0] || owner != getpid()) return;
    remove_rm_segments(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)registered;
  std::snprintf(dir, sizeof dir, "%s", root.c_str());
  owner = getpid();
}

}  // namespace vn_e2e

#endif
