/*
 * Moves whole buffers to and from files with raw system calls, and returns 0 or an errno value
 * rather than setting errno for the caller. The writers share one retry loop, put_all, and both
 * read_file forms share read_whole. Replacing a file goes through a temporary file and a rename,
 * while exclusive creation writes in place and removes its own file on failure. A failed read
 * leaves the output empty.
 */
#include "vn/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <string>
#include <unistd.h>

namespace vn {

namespace {
// Both writers: `put(p, n, done)` writes from p, `done` bytes into the whole.
template <class Put>
int put_all(const void* data, size_t n, Put put) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = put(p + done, n - done, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a put that keeps accepting nothing would loop forever. With n == 0 the loop
    // never runs, so even a bad descriptor yields 0.
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Reads the whole of `path` into `out`, a vector of bytes or a string. It reads straight into
// `out`: the daemons' worker threads run on 64 KiB stacks, which a read buffer would overflow.
template <class Out>
int read_whole(const std::string& path, Out& out, size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  constexpr size_t kChunk = 65536;
  size_t have = 0;
  for (;;) {
    // One byte past the limit is asked for, so a file longer than it is seen.
    size_t want = limit - have >= kChunk ? kChunk : limit - have + 1;
    // Growing by the amount requested keeps the read inside `out`. With limit 3 the first request
    // is 4 bytes: a 4-byte file gives have = 4 and EFBIG, a 3-byte file reaches end of file and
    // passes.
    out.resize(have + want);
    ssize_t r = ::read(fd, out.data() + have, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      out.clear();
      return e;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
    if (have > limit) {
      ::close(fd);
      out.clear();
      return EFBIG;
    }
  }
  // Drops the tail that was sized for the last request but never filled.
  out.resize(have);
  ::close(fd);
  return 0;
}

// The directory whose entry a rename changes: "/a/f" gives "/a", "/f" gives "/", and a bare "f"
// gives ".".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

int write_all(int fd, const void* p, size_t n) {
  return put_all(p, n, [fd](const char* at, size_t len, size_t) { return ::write(fd, at, len); });
}

int pwrite_all(int fd, const void* p, size_t n, off_t offset) {
  return put_all(p, n, [fd, offset](const char* at, size_t len, size_t done) {
    // pwrite leaves the descriptor's position alone, so each retry must add `done` itself.
    return ::pwrite(fd, at, len, offset + static_cast<off_t>(done));
  });
}

int write_file_atomic(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  // Placed beside the target, since rename cannot cross file systems.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int rc = write_all(fd, data.data(), data.size());
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return rc;
  }
  // Syncing the directory makes the rename itself durable. The new file is already in place, so a
  // failure here does not change the result.
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Allocates blocks for the range so that later writes there need no new space. The fallback both
// reads and writes, so `fd` must then be open for both.
int reserve_file(int fd, off_t offset, off_t length) {
  if (offset < 0 || length < 0) return EINVAL;
  if (length == 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  const off_t old_size = st.st_size;
  int rc = ::posix_fallocate(fd, offset, length);
  if (rc == EOPNOTSUPP || rc == EINVAL) {
    // Written block by block; bytes already in the file are written back unchanged.
    constexpr size_t kBlock = 4096;
    uint8_t buf[kBlock];
    rc = 0;
    for (off_t at = offset; rc == 0 && at < offset + length;) {
      // Stops at the next block boundary or the end of the range. For offset 5000 and length 5000
      // the steps are 3192 bytes, up to 8192, then 1808, up to 10000.
      size_t n = static_cast<size_t>(std::min<off_t>(off_t(kBlock) - at % off_t(kBlock), offset + length - at));
      ssize_t got = ::pread(fd, buf, n, at);
      if (got < 0) {
        if (errno == EINTR) continue;
        rc = errno;
        break;
      }
      // Whatever pread could not supply lies past the end of the file and is written as zeros.
      for (size_t i = static_cast<size_t>(got); i < n; ++i) buf[i] = 0;
      size_t done = 0;
      while (rc == 0 && done < n) {
        ssize_t w = ::pwrite(fd, buf + done, n - done, at + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) rc = w < 0 ? errno : ENOSPC;  // a write of nothing is a full disk
        else done += static_cast<size_t>(w);
      }
      at += off_t(n);
    }
  }
  // A partly done reservation may have grown the file, so its former size is restored.
  if (rc != 0 && ::fstat(fd, &st) == 0 && st.st_size > old_size) {
    int e = ::ftruncate(fd, old_size);  // shrinking needs no block
    (void)e;
  }
  return rc;
}

int write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
  return write_file_atomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode);
}

int read_file(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  return read_whole(path, out, limit);
}

int read_regular_file(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int rc = 0;
  // Checking the open descriptor, not the path, ensures that the file tested is the one read.
  if (::fstat(fd, &st) != 0) rc = errno;
  else if (!S_ISREG(st.st_mode)) rc = EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > limit) rc = EFBIG;
  if (rc == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        rc = errno;
        break;
      }
      if (r == 0) break;  // shrank while read
      got += static_cast<size_t>(r);
    }
    out.resize(got);
  }
  ::close(fd);
  if (rc != 0) out.clear();
  return rc;
}

int create_file_exclusive(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                          const char** step) {
  const char* s = "open";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  int rc = fd < 0 ? errno : 0;
  if (rc == 0) {
    rc = write_all(fd, data.data(), data.size());
    if (rc != 0) s = "write";
    if (rc == 0 && ::fdatasync(fd) != 0) {
      rc = errno;
      s = "fdatasync";
    }
    if (::close(fd) != 0 && rc == 0) {
      rc = errno;
      s = "write";
    }
    // Reached only if this call created the file, so one that already existed is never removed.
    if (rc != 0) ::unlink(path.c_str());
  }
  // Set on success too, where it still says "open"; it has meaning only with a nonzero result.
  if (step) *step = s;
  return rc;
}

int read_file(const std::string& path, std::string& out, size_t limit) { return read_whole(path, out, limit); }

}  // namespace vn
