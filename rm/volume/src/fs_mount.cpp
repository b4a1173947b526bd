// Mounting, unmounting and the upkeep of "/etc/mtab".
#include <fcntl.h>
#include <libgen.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "vn/files.h"
#include "vn/volume_fs.h"

namespace volume {

namespace {

// The low 16 bits are zero, so a mount made with this as its flags asks for no option such as
// read-only.
constexpr unsigned long kMountMagic = 0xC0ED0000;

bool is_symlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "/etc/mtab" itself, opened and write-locked. A writer that replaced the file while we
// waited leaves us holding a lock on the old one: then take the new one. -1 and errno.
int lock_mtab(const std::string& path, int flags) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // O_NOFOLLOW makes the open fail with ELOOP if the path became a symlink after the caller's
    // own check.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK returns at once instead of waiting. EAGAIN or EACCES means another process holds the
    // lock, and the loop tries again every 20 ms until the five seconds are up.
    if (fcntl(fd, F_SETLK, &fl) == 0) {
      struct stat a, b;
      if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
        return fd;
    } else if (errno != EAGAIN && errno != EACCES) {
      // close() may overwrite errno, so the cause of the failure is saved across it.
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    close(fd);
    if (std::chrono::steady_clock::now() > until) {
      errno = EAGAIN;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The first blank-separated field of a line, decoded.
std::string device_field(std::string_view line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = line.find_first_of(" \t", b);
  // Splitting comes before decoding: a blank inside a device name is written as \040, and decoding
  // first would cut the name short there.
  return decode_octal(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

int probed_state(const Paths& p, const std::string& dev) {
  std::string dir;
  if (find_mount_dir(p, dev, dir) != 0) return kOpOffline;
  FsAttrs a;
  return find_stat(dir, a) == 0 ? kOpOnline : kOpUnknown;
}

}  // namespace

// Copies the first line for the device from the p.mounts table, so the device must already be
// mounted; otherwise the result is ESRCH. Returns 0 or a positive errno value.
int write_to_mtab(const Paths& p, const std::string& devSys) {
  if (is_symlink(p.mtab)) return ELOOP;
  std::string text, line;
  if (!read_table(p.mounts, text)) return ENOENT;
  for (std::string_view l : text_lines(text))
    if (device_field(l) == devSys) {
      line = std::string(l) + "\n";
      break;
    }
  if (line.empty()) return ESRCH;
  int fd = lock_mtab(p.mtab, O_RDWR | O_APPEND);
  if (fd < 0) return errno;
  int rc = vn::write_all(fd, line) == 0 && fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// Drops every line of the device, not just the first, and swaps in a rewritten file by rename. If
// no line matches, the file is left untouched and the result is 0.
int remove_from_mtab(const Paths& p, const std::string& devSys) {
  if (is_symlink(p.mtab)) return ELOOP;
  // Nothing is written through this descriptor, but F_WRLCK needs one that is open for writing.
  int fd = lock_mtab(p.mtab, O_RDWR);
  if (fd < 0) return errno;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) != 0 || !read_table(p.mtab, text)) {
    int e = errno ? errno : EIO;
    close(fd);
    return e;
  }
  std::string keep;
  keep.reserve(text.size());
  bool removed = false;
  for (std::string_view l : text_lines(text)) {
    if (device_field(l) == devSys) {
      removed = true;
      continue;
    }
    keep.append(l);
    keep.push_back('\n');
  }
  if (!removed) {
    close(fd);
    return 0;
  }
  // The temporary file sits beside the target because rename() can't cross file systems.
  std::string tmpl = p.mtab + ".XXXXXX";
  int t = mkostemp(tmpl.data(), O_CLOEXEC);
  if (t < 0) {
    int e = errno;
    close(fd);
    return e;
  }
  int rc = 0;
  // mkostemp creates the file with mode 0600, so the old permission bits are put back. The fsync
  // comes before the rename so that a crash can't leave the name on unwritten data.
  if (fchmod(t, st.st_mode & 07777) != 0 || vn::write_all(t, keep) != 0 || fsync(t) != 0) rc = errno ? errno : EIO;
  close(t);
  if (!rc && rename(tmpl.c_str(), p.mtab.c_str()) != 0) rc = errno;
  if (rc) {
    unlink(tmpl.c_str());
  } else {
    // dirname() may modify its argument, hence the copy. Syncing the directory makes the rename
    // itself durable, but a failure here doesn't change the result.
    std::string dir = p.mtab;
    int d = open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      fsync(d);
      close(d);
    }
  }
  close(fd);
  return rc;
}

// Sets id and msgNum only when it returns true. ENOTDIR and EROFS have a message for mounting
// only.
bool mount_error(int err, bool unmount, uint32_t& id, int& msgNum) {
  switch (err) {
    case ENOENT: id = 0x130, msgNum = 18; return true;
    case EBUSY: id = 0x131, msgNum = 19; return true;
    case ENOTDIR:
      if (unmount) return false;
      id = 0x132, msgNum = 20;
      return true;
    case EINVAL: id = 0x133, msgNum = 21; return true;
    case EROFS:
      if (unmount) return false;
      id = 0x134, msgNum = 22;
      return true;
  }
  return false;
}

MountCalls system_mount_calls(const Paths& p, const std::string& devSys) {
  MountCalls c;
  c.mount = [](const std::string& dev, const std::string& dir, const std::string& type) {
    return ::mount(dev.c_str(), dir.c_str(), type.c_str(), kMountMagic, nullptr) == 0 ? 0 : errno;
  };
  c.umount = [](const std::string& dir) { return ::umount(dir.c_str()) == 0 ? 0 : errno; };
  // Captured by value, so the callback stays valid after the arguments are gone.
  c.probedState = [p, devSys] { return probed_state(p, devSys); };
  return c;
}

int run_online(const Paths& p, const std::string& devSys, const std::string& dirSys, const std::string& type,
               const MountCalls& sys, const std::function<void(int)>& announce) {
  announce(kOpPendingOnline);
  std::string now;
  if (!dirSys.empty() && find_mount_dir(p, devSys, now) == 0 && now == dirSys) {
    // Already where it belongs: online without a second mount.
    announce(sys.probedState());
    return 0;
  }
  int rc = sys.mount(devSys, dirSys, type);
  if (rc == 0) {
    // Must follow the mount, which is what puts the line into p.mounts. Its result is dropped: the
    // device is mounted even if mtab couldn't be updated.
    write_to_mtab(p, devSys);
    announce(kOpOnline);
    return 0;
  }
  // Replaces the pending state with what the tables show, while the caller still gets the mount
  // error.
  announce(sys.probedState());
  return rc;
}

int run_offline(const Paths& p, const std::string& devSys, const std::string& dirSys, const MountCalls& sys,
                const std::function<void(int)>& announce) {
  announce(kOpPendingOffline);
  int rc = sys.umount(dirSys);
  if (rc == 0) {
    remove_from_mtab(p, devSys);
    announce(kOpOffline);
    return 0;
  }
  // A busy device is announced twice: first as stuck, then with its probed state below.
  if (rc == EBUSY) announce(kOpStuckOnline);
  int state = sys.probedState();
  // Not mounted at all: already offline, which is what was asked.
  if (state == kOpOffline && (rc == EINVAL || rc == ENOENT)) rc = 0;
  announce(state);
  return rc;
}

}  // namespace volume
