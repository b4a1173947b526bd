// Helpers of the session benchmarks: the build folder they run from and whole reads and
// writes on blocking sockets.
#ifndef VN_BENCH_SESSION_IO_H
#define VN_BENCH_SESSION_IO_H

#include <cstdint>
#include <string>
#include <unistd.h>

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

}  // namespace bench_io

#endif
