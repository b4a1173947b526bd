// Helpers of the session benchmarks: the build folder they run from and whole reads and
// writes on blocking sockets.
#ifndef VN_BENCH_SESSION_IO_H
#define VN_BENCH_SESSION_IO_H

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench_io {

// The folder of the running program.
inline std::string exe_dir() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  b[n > 0 ? n : 0] = 0;
  std::string s = b;
  return s.substr(0, s.rfind('/'));
}

inline bool read_full(int fd, uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_full(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Stops kvqd under the controller master `master` of the run root, then the master itself
// (killed if it does not end); master becomes -1.
inline void stop_controlled_broker(const std::string &sxmctl, const std::string &root, pid_t &master) {
  if (master <= 0) return;
  auto quiet = [](const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  setenv("VN_ROOT", root.c_str(), 1);
  quiet(sxmctl + " stop kvqd");
  for (int i = 0; i < 100 && quiet(sxmctl + " status kvqd | grep -q ' active$'") == 0; ++i) usleep(20000);
  kill(master, SIGTERM);
  for (int i = 0; i < 100 && kill(master, 0) == 0; ++i) usleep(20000);
  if (kill(master, 0) == 0) kill(master, SIGKILL);
  master = -1;
}

}  // namespace bench_io

#endif
