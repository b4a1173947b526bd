// A small tmpfs of the test's own, in a private mount namespace of the test process: what a
// full disk does to a writer, without touching the machine's file systems. Needs root (CI
// runs as root); elsewhere ok() is false and the test skips. The mount goes with the object
// (and with the process: the namespace is its own).
#ifndef VN_SMALL_FS_H
#define VN_SMALL_FS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vn_test {

class SmallFs {
 public:
  explicit SmallFs(size_t kib) {
    char t[] = "/tmp/vn_smallfs.XXXXXX";
    if (!mkdtemp(t)) return;
    dir_ = t;
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    std::string opt = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, opt.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Free bytes as the file system reports them.
  uint64_t freeBytes() const {
    struct statvfs v;
    return statvfs(dir_.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
  }
  // Fills the file system with one file until at most `leave` bytes stay free.
  void fill(uint64_t leave = 0) {
    int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> page(4096, 'f');
    while (freeBytes() > leave) {
      if (write(fd, page.data(), page.size()) <= 0) break;
    }
    close(fd);
  }
  void unfill() { unlink(path("filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace vn_test

#endif
