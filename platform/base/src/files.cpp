#include "vn/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vn {

namespace {
int write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

int write_file_atomic(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int rc = write_all(fd, data.data(), data.size());
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return rc;
  }
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
  return write_file_atomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode);
}

int read_file(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > limit) {
      ::close(fd);
      return EFBIG;
    }
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return 0;
}

int read_file(const std::string& path, std::string& out, size_t limit) {
  std::vector<uint8_t> v;
  int rc = read_file(path, v, limit);
  out.assign(v.begin(), v.end());
  return rc;
}

}  // namespace vn
