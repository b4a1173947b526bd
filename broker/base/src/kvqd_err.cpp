// kvqd_err: error-log entries from the daemon's template table, assertions, catalogue
// messages on standard error (the default log) and the rotation of the default log.
#define KVQD_SRC "kvqd_err"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "vn/cu_msg.h"
#include "vn/root.h"

namespace {

// Reports daemon trouble two ways: as error-log entries described by the fc_errtbl_kvqd templates,
// and as text on standard error, which log_open_default points at the default log. The entry
// helpers pack values into a kvqd_detail_t in the order and widths of the template's fields and
// hand the bytes to log_error; assertions do the same and then end the process. Text writers share
// log_err_mutex. log_test_default replaces the default log once it reaches its size limit, and
// stderr_is_default remembers between calls which name the open file carries.
#define D(len, num, name, type) {len, KVQD_TEMPLATE_SET, num, name, type}
const fc_err_detail_t d_stopped[] = {D(4, 11, "Number of command that stopped the daemon", 1)};
const fc_err_detail_t d_logfile[] = {D(80, 16, "File name", 2)};
const fc_err_detail_t d_arg[] = {D(16, 30, "Incorrect command argument", 2)};
// record_assert packs exactly this layout, 4 + 4 + 80 = 88 bytes; change both together.
const fc_err_detail_t d_internal[] = {D(4, 34, "Error data 1", 0), D(4, 35, "Error data 2", 0),
                                      D(80, 36, "Error data 3", 2)};
const fc_err_detail_t d_uid[] = {
    D(4, 41, "The user ID under which the KVQ daemon was executed", 1)};
// Must match log_syscall_err, which packs a 4-byte number and a 16-byte name.
const fc_err_detail_t d_syscall[] = {D(4, 45, "System call error number", 1),
                                     D(16, 46, "System call name", 2)};
const fc_err_detail_t d_cdb_open[] = {D(100, 24, "Configuration Database", 2)};
const fc_err_detail_t d_cdb_err[] = {D(100, 24, "Configuration Database", 2)};
const fc_err_detail_t d_cdb_ver[] = {D(4, 25, "Error number", 1),
                                     D(80, 55, "Configuration Database version file name", 2)};
const fc_err_detail_t d_rmdef[] = {D(4, 25, "Error number", 1),
                                   D(4, 60, "System call error number", 1),
                                   D(4, 61, "Error line", 1), D(4, 62, "Error position", 1),
                                   D(80, 26, "Resource manager name", 2)};
const fc_err_detail_t d_deflog[] = {D(4, 25, "Error number", 1),
                                    D(80, 65, "Default log file name", 2)};
const fc_err_detail_t d_rundir[] = {D(4, 25, "Error number", 1),
                                    D(80, 68, "Run directory name", 2)};
const fc_err_detail_t d_lock[] = {D(4, 25, "Error number", 1), D(80, 71, "Lock file name", 2)};
const fc_err_detail_t d_rmstart[] = {D(4, 75, "Exit status of start command", 1),
                                     D(4, 76, "Signal number", 1),
                                     D(80, 26, "Resource manager name", 2)};
const fc_err_detail_t d_keyfile[] = {D(4, 25, "Error number", 1), D(80, 79, "Key file name", 2)};
const fc_err_detail_t d_dumpfile[] = {D(4, 25, "Error number", 1),
                                      D(80, 82, "Dump file name", 2)};
const fc_err_detail_t d_shm[] = {
    D(4, 86, "Shared memory ID", 1),
    D(80, 87, "Name of file containing copy of shared memory", 2)};
const fc_err_detail_t d_msgtrc[] = {D(4, 25, "Error number", 1),
                                    D(80, 90, "Message trace file name", 2)};
// Must match log_trace_err, which packs a 4-byte number and 80 bytes of text.
const fc_err_detail_t d_trace[] = {D(4, 94, "Trace error number", 1),
                                   D(80, 95, "Trace argument", 2)};
const fc_err_detail_t d_port[] = {D(8, 99, "Service name", 2), D(8, 100, "Protocol name", 2)};
const fc_err_detail_t d_rmstop[] = {D(4, 107, "Exit status of stop command", 1),
                                    D(4, 76, "Signal number", 1),
                                    D(80, 26, "Resource manager name", 2)};
#undef D

// The field count comes from sizeof, so details must be a real array; a pointer would give a wrong
// count.
#define T(label, num, desc, details) \
  {0, label, KVQD_TEMPLATE_SET, num, desc, (int32_t)(sizeof(details) / sizeof(details[0])), details}
#define T0(label, num, desc) {0, label, KVQD_TEMPLATE_SET, num, desc, 0, nullptr}

}  // namespace

// The KVQD_INFO and KVQD_2610 codes are used as indexes into this table, so the rows must stay in
// the order of those codes. A row inserted without its matching code would make later codes log
// the wrong template.
fc_err_tbl_t fc_errtbl_kvqd[KVQD_TEMPLATE_COUNT] = {
    T0("KVQD_INFO_0_ST", 1, "The daemon is started."),
    T("KVQD_INFO_1_ST", 5, "The daemon is stopped.", d_stopped),
    T("KVQD_INFO_2_ST", 12, "The default log file has been changed.", d_logfile),
    T("KVQD_2610_100_ER", 27, "Incorrect command argument detected.", d_arg),
    T("KVQD_2610_101_ER", 31, "Internal error.", d_internal),
    T("KVQD_2610_102_ER", 37, "Cannot execute with the current user ID.", d_uid),
    T("KVQD_2610_103_ER", 42, "Unexpected system call error.", d_syscall),
    T("KVQD_2610_104_ER", 47, "Cannot open the Configuration Database.", d_cdb_open),
    T("KVQD_2610_105_ER", 50, "Error in the Configuration Database.", d_cdb_err),
    T("KVQD_2610_106_ER", 53, "Cannot create Configuration Database version file.", d_cdb_ver),
    T("KVQD_2610_107_ER", 56, "Error in a Resource Manager definition file.", d_rmdef),
    T("KVQD_2610_108_ER", 63, "Cannot create default log file.", d_deflog),
    T("KVQD_2610_109_ER", 66, "Cannot create run directory.", d_rundir),
    T("KVQD_2610_110_ER", 69, "Cannot create lock file.", d_lock),
    T("KVQD_2610_111_ER", 72, "Cannot start resource manager.", d_rmstart),
    T("KVQD_2610_112_ER", 77, "Cannot create shared memory key file.", d_keyfile),
    T("KVQD_2610_113_ER", 80, "Cannot create shared memory dump file.", d_dumpfile),
    T("KVQD_2610_114_ER", 83, "Error in shared memory.", d_shm),
    T("KVQD_2610_115_ER", 88, "Cannot create message trace file.", d_msgtrc),
    T("KVQD_2610_116_ER", 91, "Trace error.", d_trace),
    T("KVQD_2610_117_ER", 96, "Cannot obtain service port number.", d_port),
    T0("KVQD_2610_118_ER", 101, "Not responding to Group Services."),
    T("KVQD_2610_119_ER", 104, "Cannot stop resource manager.", d_rmstop),
};
#undef T
#undef T0

// Sums the field widths: KVQD_2610_103_ER gives 4 + 16 = 20. Templates without details give 0, as
// does an index out of range.
int kvqd_template_detail_len(int index) {
  if (index < 0 || index >= KVQD_TEMPLATE_COUNT) return 0;
  int n = 0;
  for (int i = 0; i < fc_errtbl_kvqd[index].fc_detail_cnt; ++i)
    n += fc_errtbl_kvqd[index].fc_details[i].fc_detail_len;
  return n;
}

// Stored in the machine's own byte order, by memcpy because the offset in buf need not be aligned
// for an int. A value that does not fit is left out whole and len stays as it was.
void kvqd_detail_int(kvqd_detail_t *d, int32_t v) {
  if (d->len + 4 > (int)sizeof d->buf) return;
  std::memcpy(d->buf + d->len, &v, 4);
  d->len += 4;
}

// Adds a fixed-width field whatever the text length, so that the next field lands at its template
// offset. For a width of 16, "mkdir" becomes 5 characters and 11 zero bytes; longer text is cut to
// 15 and still terminated. Null text gives a field of zeros, and a width of 0 or less adds
// nothing.
void kvqd_detail_text(kvqd_detail_t *d, const char *text, int field_len) {
  if (field_len <= 0 || d->len + field_len > (int)sizeof d->buf) return;
  std::memset(d->buf + d->len, 0, field_len);
  if (text) std::strncpy(reinterpret_cast<char *>(d->buf + d->len), text, field_len - 1);
  d->len += field_len;
}

// The common end of the entry helpers. An index outside the table is ignored silently; detail must
// already be laid out as the template describes.
void log_error(int index, const char *src, int line, const char *ver, int kind,
               const void *detail, int detail_len, int extra) {
  if (index < 0 || index >= KVQD_TEMPLATE_COUNT) return;
  char text[946];
  // Leaves a valid empty string should the formatter write nothing.
  text[0] = '\0';
  fc_err_tbl_t *t = &fc_errtbl_kvqd[index];
  fc_mk_syslog_msg_1(t, detail, detail_len, text, sizeof text, daemon_catd);
  fc_eid_t fid;
  // Failures of the first-failure layer are not checked: there is nowhere left to report.
  fc_log_error_1(fid, nullptr, "KVQdaemon", "VORN", src, ver, line, 0, kind, t->fc_templ_id,
                 detail, detail_len, nullptr, "%s", text);
  (void)extra;
}

// Gives the text the template's entire detail length, so it suits templates with a single text
// field: for KVQD_INFO_2_ST that is 80 bytes, 79 characters at most. With a template that has no
// details nothing is packed.
void log_error_text(int index, const char *src, int line, int kind, const char *text) {
  kvqd_detail_t d{};
  kvqd_detail_text(&d, text, kvqd_template_detail_len(index));
  log_error(index, src, line, KVQD_SRC_VERSION, kind, d.buf, d.len, 0);
}

// Suits templates made of one 4-byte number followed by one text. For KVQD_2610_108_ER the total
// is 84, which leaves 80 for the text. KVQD_2610_107_ER, with four numbers before its text, needs
// its details packed field by field.
void log_error_int_text(int index, const char *src, int line, int kind, int32_t v,
                        const char *text) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, v);
  kvqd_detail_text(&d, text, kvqd_template_detail_len(index) - 4);
  log_error(index, src, line, KVQD_SRC_VERSION, kind, d.buf, d.len, 0);
}

void log_syscall_err(const char *src, int line, const char *ver, const char *call, int err) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, err);
  kvqd_detail_text(&d, call, 16);  // the first 15 characters of the name
  log_error(KVQD_2610_103_ER, src, line, ver, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
}

void log_trace_err(const char *src, int line, const char *ver, int trc_err, const char *arg) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, trc_err);
  kvqd_detail_text(&d, arg, 80);
  log_error(KVQD_2610_116_ER, src, line, ver, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
}

namespace {
void record_assert(const char *src, int line, const char *ver, uintptr_t v1, uintptr_t v2,
                   const char *text) {
  trc_flush_gathered();  // the records of the work under way come before the end
  // The two data words are 32-bit fields of the template: widened values keep their low half.
  kvqd_detail_t d{};
  // On a 64-bit build 0x100000002 is recorded as 2.
  kvqd_detail_int(&d, static_cast<int32_t>(v1));
  kvqd_detail_int(&d, static_cast<int32_t>(v2));
  kvqd_detail_text(&d, (text && *text) ? text : "no data", 80);
  log_error(KVQD_2610_101_ER, src, line, ver, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
}
}  // namespace

// The entry is written before kvqd_exit, so the reason for the stop is on record.
void log_assert(const char *src, int line, const char *ver, uintptr_t v1, uintptr_t v2,
                const char *text) {
  record_assert(src, line, ver, v1, v2, text);
  kvqd_exit(1);
}

// Writes the same record as log_assert; the difference is the value handed to kvqd_exit, 0 instead
// of 1.
void log_assert_no_core(const char *src, int line, const char *ver, uintptr_t v1, uintptr_t v2,
                        const char *text) {
  record_assert(src, line, ver, v1, v2, text);
  kvqd_exit(0);
}

namespace {
// One message behind the header "%s(%ld) %s/%05d/%s  "; body writes the message text.
template <typename Body>
void write_log_msg(int dest, const char *src, int line, const char *ver, Body body) {
  // The time is taken before waiting for the mutex, so it tells when the message was raised, and
  // neighbouring messages can appear slightly out of time order.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char when[256];
  struct tm tmv;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tmv);
  // When strftime returns 0 the buffer contents are unspecified, so the time is printed as empty.
  if (std::strftime(when, sizeof when, "%c", &tmv) == 0) when[0] = '\0';
  // Held from the header to the end of the body so that messages do not mix. A body must therefore
  // not call log_err or log_err_text, which take the same mutex.
  if (pthread_mutex_lock(&log_err_mutex) != 0) kvqd_exit(3);
  // Destination 1 is the file "kvqd_log" in the working directory; anything else is stderr.
  FILE *out = dest == KVQD_LOGFILE ? std::fopen("kvqd_log", "a") : stderr;
  // If "kvqd_log" cannot be opened the message is dropped, but the mutex is still released below.
  if (out) {
    std::fprintf(out, "%s(%ld) %s/%05d/%s  ", when, static_cast<long>(tv.tv_usec), src, line,
                 ver);
    body(out);
    // stderr has to stay open for later messages and is flushed; the log file was opened for this
    // one message, and fclose flushes it.
    if (out == stderr) std::fflush(out);
    else std::fclose(out);
  }
  pthread_mutex_unlock(&log_err_mutex);
}
}  // namespace

void log_err(int dest, const char *src, int line, const char *ver, int msgnum, ...) {
  va_list ap;
  va_start(ap, msgnum);
  // The lambda uses ap by reference, which works because write_log_msg runs the body before
  // returning and at most once; a va_list cannot be read a second time without va_copy.
  write_log_msg(dest, src, line, ver, [&](FILE *out) { std::vfprintf(out, cat_msg_text(msgnum), ap); });
  va_end(ap);
}

void log_err_args(int dest, const char *src, int line, const char *ver, int msgnum,
                  const char *default_text, const cu_error_arg_t *args, uint32_t nargs) {
  // A catalogue text whose conversions do not fit the arguments falls back to the built-in one.
  char *text = nullptr;
  // Formatting happens before the mutex is taken, so the lock covers little more than the output.
  if (cu_fmt_args_1(cat_msg_text(msgnum), args, nargs, &text) != CU_FMT_OK) {
    // Reset after each failure, so that the test in the lambda and the free below see either a
    // finished text or null.
    text = nullptr;
    if (!default_text || cu_fmt_args_1(default_text, args, nargs, &text) != CU_FMT_OK) text = nullptr;
  }
  write_log_msg(dest, src, line, ver, [&](FILE *out) {
    // If neither text could be formatted, the raw catalogue text is printed with its conversions
    // unexpanded. fputs is used so that a percent sign is not taken as a format.
    std::fputs(text ? text : cat_msg_text(msgnum), out);
  });
  std::free(text);
}

// Writes the text as it stands, without the time and source header. Taking the mutex keeps it from
// landing between the header and body of another message.
void log_err_text(const char *text) {
  if (!text) return;
  if (pthread_mutex_lock(&log_err_mutex) != 0) kvqd_exit(3);
  std::fputs(text, stderr);
  std::fflush(stderr);
  pthread_mutex_unlock(&log_err_mutex);
}

void log_load_error(const char *call, const char *object) {
  // Saved first, because the calls that follow may change errno.
  int err = errno;
  log_err(KVQD_STDERR, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_MSG_2610_209, call, err,
          strerror(err), object, "");
}

// 1 while the file on descriptor 2 is expected under the default log's own name, 0 when a rotation
// stopped after renaming it to ".last". log_test_default relies on it to resume.
int stderr_is_default = 1;

namespace {
std::string default_log_path() { return vn::root_path(KVQD_DEFAULT_LOG); }

// Puts fd onto descriptor `want` (the lowest free one from want up, which must be want).
void move_onto(int fd, int want) {
  if (fd == want) return;  // the open itself took the free descriptor
  // The target must be free before F_DUPFD can return it. EBADF means it was not open, which
  // serves equally well.
  if (close(want) != 0 && errno != EBADF) {
    KVQD_SYSCALL_ERR("close", errno);
    kvqd_exit(1);
  }
  int nfd = fcntl(fd, F_DUPFD, want);
  if (nfd < 0) {
    KVQD_SYSCALL_ERR("fcntl", errno);
    kvqd_exit(1);
  }
  // F_DUPFD returns the lowest free descriptor from want up. If another open takes want after the
  // close, the result might be 5 instead of 2, and the daemon stops here rather than run with its
  // log on the wrong descriptor.
  KVQD_ASSERT(nfd == want, nfd, want);
  // The duplicate shares the open file, so O_APPEND stays in force after this close.
  close(fd);
}
}  // namespace

void log_open_default(void) {
  std::string path = default_log_path();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The default log is what failed to open, so the failure goes to the error log with errno and
    // the path.
    log_error_int_text(KVQD_2610_108_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno,
                       path.c_str());
    kvqd_exit(0);
  }
  // Text still buffered belongs to the file descriptor 2 refers to now, so it must go out before
  // the switch.
  std::fflush(stderr);
  move_onto(fd, 2);  // a duplicate does not keep close-on-exec: programs started inherit it
  stderr_is_default = 1;
}

// Rotation keeps two files: the full log becomes ".last", replacing the previous one, and a ".new"
// file takes the default name. Descriptor 2 stays on the old file until both renames succeed, so
// messages raised meanwhile are still written there.
void log_test_default(void) {
  struct stat cur;
  if (fstat(2, &cur) != 0) {
    KVQD_SYSCALL_ERR("fstat64", errno);
    kvqd_exit(1);
  }
  // A file exactly at the limit is already rotated.
  if (cur.st_size < KVQD_DEFAULT_LOG_LIMIT) return;
  std::string path = default_log_path();
  std::string last = path + ".last";
  // After a rotation that stopped between its two renames, the open file is found under ".last".
  std::string now = stderr_is_default ? path : last;
  struct stat named;
  if (stat(now.c_str(), &named) != 0) {
    KVQD_SYSCALL_ERR("stat64", errno);
    kvqd_exit(1);
  }
  // Device and inode must match, which proves that the name still belongs to the file open on
  // descriptor 2. If the log was replaced from outside, the daemon stops instead of renaming a
  // file it is not writing to.
  KVQD_ASSERT(named.st_dev == cur.st_dev && named.st_ino == cur.st_ino, named.st_ino,
              cur.st_ino);
  // Created under a temporary name so that the current log is not moved until a replacement
  // exists. O_TRUNC discards what an earlier attempt may have left.
  std::string fresh = path + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOCTTY | O_CLOEXEC,
                0644);
  if (fd < 0) {
    log_error_int_text(KVQD_2610_108_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno,
                       fresh.c_str());
    kvqd_exit(0);
  }
  if (stderr_is_default) {
    if (rename(path.c_str(), last.c_str()) != 0) {
      KVQD_SYSCALL_ERR("rename", errno);
      close(fd);
      // Descriptor 2 still writes to the old log, which remains over the limit, so the next call
      // tries again.
      return;
    }
    // Recorded as soon as the first rename is done: if the second one fails, the next call skips
    // the first, whose source name no longer exists, and goes on from there.
    stderr_is_default = 0;
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    KVQD_SYSCALL_ERR("rename", errno);
    close(fd);
    return;
  }
  std::fflush(stderr);
  move_onto(fd, 2);
  stderr_is_default = 1;
  // Logged after the switch, so the entry reports a change that has really happened.
  log_error_text(KVQD_INFO_2_ST, KVQD_SRC, __LINE__, KVQD_LOG_KIND_INFO, path.c_str());
}
