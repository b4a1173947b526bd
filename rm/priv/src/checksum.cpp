#include "checksum.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "vn/sec_crc32.h"

namespace privrm {

FileFd& FileFd::operator=(FileFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileFd::~FileFd() {
  if (fd_ >= 0) close(fd_);
}

bool isBlank(const char* s) {
  if (!s) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p >= 0x20 && *p <= 0x7e) return false;
  return true;
}

int openRegularFile(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Reads of a regular file never block; a cleared flag keeps a later exec unsurprised.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

namespace {

void trace(const ChecksumOptions& opt, const char* fmt, ...) {
  if (!opt.trace) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  opt.trace(buf);
}

// 1: read (contents may be empty), 0: contributes nothing, -1: failure.
int read_locked(const char* path, const ChecksumOptions& opt, std::vector<char>& out,
                FileFd& keep) {
  FileFd fd(openRegularFile(path));
  if (fd.get() < 0) {
    trace(opt, "Cannot open file %s, errno=%d", path, errno);
    return -1;
  }
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_pid = getpid();
  int attempt = 0;
  for (;;) {
    if (fcntl(fd.get(), F_SETLK, &lk) == 0) break;
    if (errno != EACCES && errno != EAGAIN) {
      trace(opt, "Cannot lock file %s, errno=%d ", path, errno);
      return -1;
    }
    int e = errno;
    usleep(opt.lockPauseMs * 1000u);
    if (++attempt >= opt.lockAttempts) {
      trace(opt, "Cannot lock file %s, errno=%d even after multiple attempts ", path, e);
      return -1;
    }
  }
  struct flock un = lk;
  un.l_type = F_UNLCK;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size == 0) {
    trace(opt, "%s is an empty file", path);
    fcntl(fd.get(), F_SETLK, &un);
    return 0;
  }
  if (st.st_size >= (off_t(1) << 32) - 4) {  // sizes are 32-bit values
    fcntl(fd.get(), F_SETLK, &un);
    return -1;
  }
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(fd.get(), out.data() + got, out.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  fcntl(fd.get(), F_SETLK, &un);
  if (got != out.size()) {
    trace(opt, "file  %s not read in completely into buffer", path);
    return -1;
  }
  keep = std::move(fd);
  return 1;
}

}  // namespace

int calcSecCRC32(const char* file1, const char* file2, uint32_t* checksum,
                 const ChecksumOptions& opt, FileFd* fd1, FileFd* fd2) {
  *checksum = 0;
  const char* paths[2] = {file1, file2};
  std::vector<char> contents[2];
  FileFd fds[2];
  int contributing = 0;
  for (int i = 0; i < 2; ++i) {
    if (isBlank(paths[i])) {
      trace(opt, i == 0 ? "file1 arg is NULL or is blank" : "file2 arg is NULL or is blank");
      continue;
    }
    int r;
    try {
      r = read_locked(paths[i], opt, contents[i], fds[i]);
    } catch (const std::bad_alloc&) {
      trace(opt, "malloc error");
      return -1;
    }
    if (r < 0) return -1;
    if (r > 0) ++contributing;
  }
  if (contributing == 0) {
    trace(opt,
          "One of the files was empty or was in error or both filenames passed in were NULL, "
          "aborting check sum calc");
    return -1;
  }
  std::vector<char> all;
  try {
    all.reserve(contents[0].size() + contents[1].size() + 2);
  } catch (const std::bad_alloc&) {
    trace(opt, "malloc error - ptotalBuffer");
    return -1;
  }
  for (auto& c : contents) all.insert(all.end(), c.begin(), c.end());
  all.insert(all.end(), size_t(contributing), '\0');
  sec_buffer_desc b{int32_t(all.size()), all.data()};
  uint32_t crc = 0;
  int rc = (opt.crc ? opt.crc : sec_crc32)(&b, &crc);
  if (rc != 0) {
    trace(opt, "sec_crc32(): CRC failed (rc = %d).", rc);
    return rc;
  }
  trace(opt, "CRC is %u.\n", crc);
  *checksum = crc;
  if (fd1) *fd1 = std::move(fds[0]);
  if (fd2) *fd2 = std::move(fds[1]);
  return 0;
}

}  // namespace privrm
