// The debug trace file: a fixed-size ring of text entries behind a 36-byte control block,
// shared by every process of a first-failure environment under one lockf lock.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vn/fc_util.h"
#include "vn/files.h"

namespace {

// Appends trace entries to a file that is reused from its start once full. A caller settles the
// file name through fc_debug_setup, then each trace call builds its whole entry in memory, locks
// the file, and lets record_debug_info place it. The control block is the only state shared
// between processes: it holds the next write offset, the wrap count and the file size, and is read
// and rewritten under the lock.
const char kEndMark[] = "[END OF FINAL ENTRY]\n";      // 21 bytes
const char kRecycleMark[] = "[FILE RECYCLES HERE]\n";  // 21 bytes and a NUL

// Reads the number after `key` in the control block (at most five characters).
bool ctrl_field(const char *ctrl, const char *key, long *out) {
  const char *p = static_cast<const char *>(memmem(ctrl, FC_DEBUG_CTRL_LEN, key, 6));
  if (!p) return false;
  p += 6;
  // Near the end of the block fewer than five characters may remain, so the copy is cut to stay
  // inside it; num keeps its closing NUL either way.
  size_t room = static_cast<size_t>(ctrl + FC_DEBUG_CTRL_LEN - p);
  char num[6] = {0};
  std::memcpy(num, p, room < 5 ? room : 5);
  *out = std::strtol(num, nullptr, 10);
  return true;
}

// Splits the formatted text into tab-led lines of at most 72 characters.
std::string format_debug_info(const char *fmt, va_list ap) {
  char text[FC_DEBUG_TEXT_MAX + 1];
  // Text beyond 255 characters is dropped here.
  vsnprintf(text, sizeof text, fmt, ap);
  std::string out;
  size_t len = std::strlen(text), pos = 0;
  while (pos < len) {
    size_t piece = len - pos < 72 ? len - pos : 72;
    const char *nl = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
    // A newline right after 72 characters still counts as part of the line, so exactly 72
    // characters and a newline give one line and no empty second one.
    if (nl && static_cast<size_t>(nl - (text + pos)) <= piece) {
      size_t k = static_cast<size_t>(nl - (text + pos)) + 1;
      out += '\t';
      out.append(text + pos, k);
      pos += k;
    } else {
      out += '\t';
      out.append(text + pos, piece);
      out += '\n';
      pos += piece;
    }
  }
  return out;
}

// The caller must hold the file lock, since the offset read here decides where the entry goes and
// is written back at the end.
int record_debug_info(int fd, const std::string &entry) {
  char ctrl[FC_DEBUG_CTRL_LEN];
  if (pread(fd, ctrl, sizeof ctrl, 0) != FC_DEBUG_CTRL_LEN) return FFDC_FILE_CORRUPT;
  long next, wraps, fsize;
  if (!ctrl_field(ctrl, "FCTFO=", &next) || !ctrl_field(ctrl, "FCTFW=", &wraps) ||
      !ctrl_field(ctrl, "FCTFS=", &fsize))
    return FFDC_FILE_CORRUPT;
  if (next < FC_DEBUG_CTRL_LEN || fsize <= FC_DEBUG_CTRL_LEN || fsize > 99999)
    return FFDC_FILE_CORRUPT;
  long elen = static_cast<long>(entry.size());
  // With a size of 16384 and an entry of 200 bytes, recycling starts at offset 16161, as 16161 +
  // 200 + 23 = 16384.
  if (next + elen + 23 >= fsize) {
    // A failed write of the recycle marker alone goes unnoticed.
    long room = fsize - next;
    // The marker is cut to the room left so that the file does not grow.
    if (room > 0) vn::pwrite_all(fd, kRecycleMark, static_cast<size_t>(room < 22 ? room : 22), next);
    long zero = fsize - next - 23;
    // Blanks what older entries left behind the marker, from next + 22 on.
    if (zero > 0) {
      std::string z(static_cast<size_t>(zero), '\0');
      if (vn::pwrite_all(fd, z.data(), z.size(), next + 22) != 0) return FFDC_FILE_CORRUPT;
    }
    next = FC_DEBUG_CTRL_LEN;
    ++wraps;
  }
  // Checked again after a recycle: at offset 36 an entry of 1024 bytes needs a file of at least
  // 1081 bytes.
  if (next + elen + 21 > fsize) return FFDC_FILE_CORRUPT;
  if (vn::pwrite_all(fd, entry.data(), entry.size(), next) != 0) return FFDC_FILE_CORRUPT;
  next += elen;
  // The stored offset stays at the start of this mark, so the next entry overwrites it and only
  // the newest entry is followed by one.
  if (vn::pwrite_all(fd, kEndMark, 21, next) != 0) return FFDC_FILE_CORRUPT;
  // Before the first wrap no older entries lie ahead of the write position.
  if (wraps > 0) {
    // Clear what is left of an entry that the new one cut into, up to the next entry mark.
    off_t from = next + 21;
    char rest[1024];
    ssize_t r = pread(fd, rest, sizeof rest, from);
    if (r > 0) {
      for (ssize_t i = 0; i < r; ++i) {
        if (rest[i] == 0) break;
        // Byte 1 opens each entry. Entries are at most 1024 bytes, so the rest of a cut one fits
        // in this window.
        if (rest[i] == 1) {
          std::string z(static_cast<size_t>(i), '\0');
          if (i > 0 && vn::pwrite_all(fd, z.data(), z.size(), from) != 0) return FFDC_FILE_CORRUPT;
          break;
        }
      }
    }
  }
  char nctrl[64];
  int n = snprintf(nctrl, sizeof nctrl, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", static_cast<int>(next),
                   "FCTFW=", static_cast<int>(wraps), "FCTFS=", static_cast<int>(fsize));
  // Each field takes 6 + 5 + 1 = 12 characters, 36 for all three. A six-digit number would push
  // the block into the first entry, so it is refused.
  if (n != FC_DEBUG_CTRL_LEN) return FFDC_FILE_CORRUPT;
  // Written last, so a failure in an earlier step leaves the old offset in force.
  if (vn::pwrite_all(fd, nctrl, static_cast<size_t>(n), 0) != 0) return FFDC_FILE_CORRUPT;
  return FFDC_SUCCESS;
}

}  // namespace

extern "C" {

// Gives 1 for an existing file, 2 for a name that does not exist yet, 3 when FFDCDEBUG is unset,
// and a negative code otherwise. The buffer needs FC_PATH_MAX + 1 bytes, as a name of 4096
// characters is accepted.
int fc_is_debug_file_set(char *trace_filename) {
  if (!trace_filename) return FFDC_INV_PARAM1;
  const char *name = std::getenv("FFDCDEBUG");
  if (!name) return 3;
  if (std::strlen(name) > FC_PATH_MAX) return FFDC_NAME_TOO_LONG;
  struct stat st;
  if (stat(name, &st) == 0 || errno == EOVERFLOW) {
    if (errno != EOVERFLOW && S_ISDIR(st.st_mode)) return FFDC_IS_DIR;
    std::strcpy(trace_filename, name);
    return 1;
  }
  switch (errno) {
    case ENOENT: std::strcpy(trace_filename, name); return 2;
    case ENAMETOOLONG: return FFDC_NAME_TOO_LONG;
    case EACCES: return FFDC_DIR_ACCESS;
    case ENOTDIR: return FFDC_DIR_MISSING;
    case ELOOP: return FFDC_LINK_LOOP;
    case ESTALE: return FFDC_STALE_FILE;
    default: return FFDC_FAILURE;
  }
}

int fc_create_debug_file(const char *debug_file) {
  long actual = 0;
  // The size obtained is not passed on; writers take it from the control block.
  return fc_allocate_file(0, nullptr, debug_file, FC_DEBUG_FILE_SIZE, FC_DEBUG_FILE_MIN, &actual);
}

int fc_debug_setup(char *trace_filename) {
  int rc = fc_is_debug_file_set(trace_filename);
  if (rc == 1) return 1;
  // A missing file is created on the spot; a failure there, like any other result, just means that
  // tracing is off.
  if (rc == 2 && fc_create_debug_file(trace_filename) == FFDC_SUCCESS) return 1;
  return 0;
}

int fc_vdebug(const char *trace_filename, const char *interface_name, const char *debug_info_fmt,
              va_list ap) {
  if (!trace_filename) return FFDC_INV_PARAM1;
  if (!interface_name) return FFDC_INV_PARAM2;
  if (!debug_info_fmt) return FFDC_INV_PARAM3;
  time_t now = time(nullptr);
  char when[64];
  if (!ctime_r(&now, when)) std::strcpy(when, "unknown time\n");
  char head[FC_DEBUG_ENTRY_MAX];
  // ctime_r's text ends in a newline already, so none follows it in the format.
  int hn = snprintf(head, sizeof head, "%s%s\t%s%s\n\t%s%d %s%d\n", "\001", when, "FFDC Routine: ",
                    interface_name, "Called by PID ", static_cast<int>(getpid()), "Thread ",
                    static_cast<int>(syscall(SYS_gettid)));
  std::string entry(head, hn < 0 ? 0 : static_cast<size_t>(hn) < sizeof head ? hn : sizeof head - 1);
  entry += format_debug_info(debug_info_fmt, ap);
  if (entry.size() > FC_DEBUG_ENTRY_MAX) entry.resize(FC_DEBUG_ENTRY_MAX);

  int fd;
  // Opened without O_CREAT: a file removed since set-up is reported as missing, not made anew
  // without a control block.
  do fd = open(trace_filename, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case ENOENT: return FFDC_FILE_MISSING;
      case EACCES: return FFDC_FILE_ACCESS;
      case ENOTDIR: return FFDC_DIR_MISSING;
      case ENFILE:
      case EMFILE: return FFDC_NO_RESOURCE;
      case EROFS: return FFDC_NOT_WRITABLE;
      case ELOOP: return FFDC_LINK_LOOP;
      default: return FFDC_FAILURE;
    }
  }
  // lockf counts from the current position, and length 0 reaches to the end and beyond, so the
  // seek to 0 is what covers the whole file. F_LOCK waits for other holders.
  if (lseek(fd, 0, SEEK_SET) != 0 || lockf(fd, F_LOCK, 0) != 0) {
    close(fd);
    return FFDC_LOCK;
  }
  int rc = record_debug_info(fd, entry);
  // The unlock also starts at the current position and must cover the same range.
  lseek(fd, 0, SEEK_SET);
  if (lockf(fd, F_ULOCK, 0) != 0) {
    close(fd);
    return FFDC_UNLOCK;
  }
  close(fd);
  if (rc == FFDC_FILE_CORRUPT || rc == FFDC_SUCCESS) return rc;
  return FFDC_FAILURE;
}

int fc_debug(const char *trace_filename, const char *interface_name, const char *debug_info_fmt,
             ...) {
  va_list ap;
  va_start(ap, debug_info_fmt);
  int rc = fc_vdebug(trace_filename, interface_name, debug_info_fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
