// One process's record from /proc/<pid>/stat and /proc/<pid>/status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dae_internal.h"

namespace {

const char kRevision[] = "1.2";

// Reads at most 511 bytes of a /proc file into buf (zero-terminated). -1 on failure, with
// the failing call recorded.
int read_small(const char* path, char (&buf)[512]) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DAE_ERRNO("open", errno);
    return -1;
  }
  size_t got = 0;
  while (got < 511) {
    ssize_t n = read(fd, buf + got, 511 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      while (close(fd) != 0 && errno == EINTR) {
      }
      DAE_ERRNO("read", e);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  while (close(fd) != 0 && errno == EINTR) {
  }
  return static_cast<int>(got);
}

int state_code(char c) {
  switch (c) {
    case 'D':
    case 'R':
    case 'S': return 4;
    case 'T': return 3;
    case 'Z': return 2;
    default: return 0;
  }
}

}  // namespace

// The fields of a /proc/<pid>/stat text (NUL-terminated); all but the user id.
int dae_parse_stat__INTERNAL__(const char* buf, dae_proc_t* rec) {
  // The command name may hold ')' itself: the last one ends it.
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) {
    DAE_ERRNO("strrchr", EINVAL);
    return -1;
  }
  std::memset(rec->comm, 0, sizeof rec->comm);
  long id = 0;
  {
    char head[512];
    size_t n = static_cast<size_t>(close_paren - buf);
    if (n >= sizeof head) {
      DAE_ERRNO("sscanf", EINVAL);
      return -1;
    }
    std::memcpy(head, buf, n);
    head[n] = '\0';
    char name[16] = {};
    if (std::sscanf(head, "%ld (%15c", &id, name) < 2) {
      DAE_ERRNO("sscanf", EINVAL);
      return -1;
    }
    std::memcpy(rec->comm, name, sizeof name - 1);
  }
  char st = 0;
  long ppid = 0, pgid = 0, sid = 0, tty = 0;
  unsigned long flags = 0;
  if (close_paren[1] == '\0' ||
      std::sscanf(close_paren + 2, "%c %ld %ld %ld %ld %*d %lu", &st, &ppid, &pgid, &sid, &tty,
                  &flags) < 6) {
    DAE_ERRNO("sscanf", EINVAL);
    return -1;
  }
  rec->pid = static_cast<int32_t>(id);
  rec->ppid = static_cast<int32_t>(ppid);
  rec->sid = static_cast<int32_t>(sid);
  rec->pgid = static_cast<int32_t>(pgid);
  rec->state = state_code(st);
  rec->flags = static_cast<uint32_t>(flags);
  rec->tty = static_cast<int32_t>(tty);
  return 1;
}

// The real user id of a /proc/<pid>/status text (NUL-terminated).
int dae_parse_status__INTERNAL__(const char* buf, int32_t* uid) {
  const char* uid_line = std::strstr(buf, "\nUid:");
  if (!uid_line) {
    DAE_ERRNO("strstr", EINVAL);
    return -1;
  }
  long v = 0;
  if (std::sscanf(uid_line, "\nUid:\t%ld", &v) < 1) {
    DAE_ERRNO("sscanf", EINVAL);
    return -1;
  }
  *uid = static_cast<int32_t>(v);
  return 1;
}

extern "C" int dae_getprocs(pid_t pid, dae_proc_t* rec) {
  if (!rec) return -1;
  char path[64], buf[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_small(path, buf) < 0) return -1;
  dae_proc_t got = *rec;
  if (dae_parse_stat__INTERNAL__(buf, &got) < 0) return -1;
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  if (read_small(path, buf) < 0) return -1;
  if (dae_parse_status__INTERNAL__(buf, &got.uid) < 0) return -1;
  *rec = got;
  return 1;
}
