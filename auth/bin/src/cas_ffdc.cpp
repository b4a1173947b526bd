// First-failure log entries of the daemon. Each entry routine packs its fixed-width detail
// block and makes one call of the first-failure library; the new identifier goes into the
// process-wide `fid`, which a mutex guards, since any thread may report at any moment.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cas.h"
#include "vn/ffdc.h"
#include "vn/root.h"

// Turns failures and state changes of the daemon into log entries and keeps the identifier of the
// latest one for others to quote. A routine fills a febuf with the raw values, and log_entry
// formats the text, calls the library and stores the identifier under the write lock;
// cas__fid_copy reads it under the read lock. Two routines choose template and text from a table
// by a kind number, so table order is part of their contract. Those that describe an internal
// error take its details from the current error record and must run before that record is
// replaced. The array holds 42 characters and a null.
char fid[43];

namespace {

// Entries are rare, readers of `fid` (every recorded error) many.
pthread_rwlock_t fid_lock = PTHREAD_RWLOCK_INITIALIZER;

// Start, stop and the two trace entries are logged as state, the other entries as errors.
constexpr int kFfdcError = 1;
constexpr int kFfdcState = 2;

// The detail block: fixed-width fields, cut at 100 bytes.
struct febuf {
  // Starts as zeros, so a text shorter than its field is padded with zero bytes.
  unsigned char b[100] = {};
  // Bytes used so far, handed to the library as the block's length. Each method limits its step to
  // the room left, so it never passes 100.
  size_t pos = 0;
  // Moves on by the full width whatever the length of the text, which keeps later fields at fixed
  // offsets: "stat" in a field of 30 copies 4 bytes and advances 30. A text that fills its field
  // has no terminating null, and a null pointer gives an empty field.
  void text(const char *s, size_t width) {
    size_t n = s ? std::strlen(s) : 0;
    if (n > width) n = width;
    size_t room = sizeof b - pos;
    // A field that crosses the end of the block is cut to the room left; after that, further
    // fields take no space.
    size_t w = width < room ? width : room;
    std::memcpy(b + pos, s ? s : "", n < w ? n : w);
    pos += w;
  }
  // Stores four bytes in the byte order of the machine, cut like the texts when fewer remain.
  void num(int32_t v) {
    size_t room = sizeof b - pos;
    size_t w = room < 4 ? room : 4;
    std::memcpy(b + pos, &v, w);
    pos += w;
  }
  // Unlike text, this advances only by the bytes copied, so the field has no fixed width and
  // belongs last in the block.
  void raw(const void *p, size_t n) {
    size_t room = sizeof b - pos;
    if (n > room) n = room;
    std::memcpy(b + pos, p, n);
    pos += n;
  }
};

// One library call; the identifier lands in `out` (normally `fid`) under the lock.
void log_entry(char *out, const char *src, const char *ver, int line, int type, uint32_t templ,
               const febuf *d, const char *fmt, ...) __attribute__((format(printf, 8, 9)));
// The library is called without the lock, and only the copy of the identifier is guarded, so
// readers are not held up while an entry is written. A null `d` logs an entry without detail.
void log_entry(char *out, const char *src, const char *ver, int line, int type, uint32_t templ,
               const febuf *d, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // The message is cut at 1023 characters here, whatever the size of the caller's own buffer.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Zeroed first, so that `out` becomes an empty string if the call leaves the buffer untouched.
  char id[64] = {};
  // The finished text goes in as an argument of "%s", because a percent sign in a path must not be
  // read as a conversion.
  fc_log_error_1(id, nullptr, "vnguardd", "vorn.core.sec", src, ver, line, 0, type, templ,
                 d ? d->b : nullptr, d ? static_cast<int>(d->pos) : 0, nullptr, "%s", text);
  // Without a place for it the identifier is dropped, but the entry has been made.
  if (!out) return;
  pthread_rwlock_wrlock(&fid_lock);
  std::memcpy(out, id, 42);
  out[42] = '\0';
  pthread_rwlock_unlock(&fid_lock);
}

// The four trace settings of the environment, "NULL" when unset.
void trace_env(febuf &d, char v[4][256]) {
  // The three arrays run in parallel, so a setting added to one needs its value in the others.
  const char *names[4] = {"VN_TR_TRACE", "VN_TR_TRACELEVELS", "VN_TR_TRACEFILE", "VN_TR_SIZE"};
  // `keep` limits the copy for the message and `width` the field in the block: a trace file name
  // keeps up to 255 characters in the text but 40 in the block. The largest keep plus its null
  // fills a row of `v`, and the widths add up to 88 of the 100 bytes.
  const size_t keep[4] = {7, 63, 255, 15}, width[4] = {8, 30, 40, 10};
  for (int i = 0; i < 4; ++i) {
    const char *e = std::getenv(names[i]);
    std::snprintf(v[i], keep[i] + 1, "%s", e ? e : "NULL");
    d.text(v[i], width[i]);
  }
}

// The failing routine and code of the current error when it is one of the
// incorrect-parameter messages (2649-101, 2649-119).
void interror_info(char routine[31], int32_t &code, int32_t *value) {
  // The results are cleared first, so a caller gets an empty routine name and zeros when there is
  // no current error or it is another message.
  std::memset(routine, 0, 31);
  code = 0;
  if (value) *value = 0;
  cu_error_t *e = nullptr;
  if (cu_get_error_1(&e) != 0 || !e) return;
  // A message number means something only within its catalogue and set, so both are compared as
  // well.
  bool ours = e->cu_msg_cat && std::strcmp(e->cu_msg_cat, CAS_MSG_CAT) == 0 && e->cu_msg_set == CAS_MSG_SET &&
              (e->cu_msg_num == 26 || e->cu_msg_num == CAS_M_2649_119);
  // The type tags are checked before a value is read, since the tag says which member of the
  // argument holds it. The first argument is the routine's name and the second its code.
  if (ours && e->cu_arg_cnt >= 2 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
      e->cu_args[1].cu_arg_type == CU_ERROR_ARG_INT) {
    std::snprintf(routine, 31, "%s", e->cu_args[0].cu_arg_value.cu_arg_char_str ? e->cu_args[0].cu_arg_value.cu_arg_char_str : "");
    code = e->cu_args[1].cu_arg_value.cu_arg_int;
    // The third argument is optional; with only two, the value stays 0.
    if (value && e->cu_arg_cnt >= 3 && e->cu_args[2].cu_arg_type == CU_ERROR_ARG_INT)
      *value = e->cu_args[2].cu_arg_value.cu_arg_int;
  }
  // Released only now because the argument strings belong to the record; the routine name has been
  // copied out by then. The early return above holds no record to release.
  cu_rel_error_1(e);
}

}  // namespace

// Gives the caller a private copy, so a report from another thread cannot change the identifier
// while it is being used. `out` needs room for 43 characters and is empty until a first entry has
// been made.
void cas__fid_copy(char out[43]) {
  pthread_rwlock_rdlock(&fid_lock);
  std::memcpy(out, fid, 43);
  out[42] = '\0';
  pthread_rwlock_unlock(&fid_lock);
}

// The event says everything, so no detail block goes with it; the same holds for the stop entry
// below.
void feb_ERRID_CASD_UP_IN(char *f, const char *src, const char *ver, int line) {
  log_entry(f, src, ver, line, kFfdcState, 0x532F32BF, nullptr, "vnguardd Daemon Started");
}
void feb_ERRID_CASD_DN_IN(char *f, const char *src, const char *ver, int line) {
  log_entry(f, src, ver, line, kFfdcState, 0xCFFB2385, nullptr, "vnguardd Daemon Stopped");
}
// The trace entries: the four trace settings of the environment with a heading.
static void trace_entry(char *f, const char *src, const char *ver, int line, uint32_t templ, const char *heading) {
  febuf d;
  char v[4][256];
  // Fills both the block and the strings for the message, so the text can show longer values than
  // the block.
  trace_env(d, v);
  log_entry(f, src, ver, line, kFfdcState, templ, &d,
            "%s Trace Settings: VN_TR_TRACE=%s, VN_TR_TRACELEVELS=%s, VN_TR_TRACEFILE=%s,VN_TR_SIZE=%s", heading, v[0],
            v[1], v[2], v[3]);
}
void feb_ERRID_CASD_TRACE_ER(char *f, const char *src, const char *ver, int line) {
  trace_entry(f, src, ver, line, 0x79BA186E, "vnguardd Daemon was unable to start trace.");
}
void feb_ERRID_CASD_ENV_VAR_ER(char *f, const char *src, const char *ver, int line) {
  trace_entry(f, src, ver, line, 0xD05219CB, "vnguardd Daemon trace Environment Variable has incorrect value.");
}
// For callers that know the failing routine and code themselves. The block takes 30 + 4 + 30 = 64
// bytes, and null names become empty text because "%s" must not be given a null pointer.
void feb_ERRID_CASD_INT_ER_full(char *f, const char *src, const char *ver, int line,
                                const char *routine, int code, const char *caller) {
  febuf d;
  d.text(routine, 30);
  d.num(code);
  d.text(caller, 30);
  log_entry(f, src, ver, line, kFfdcError, 0x1492448D, &d,
            "vnguardd Daemon Internal Failure, Terminating: Failing routine %s, Failure code from "
            "routine %d, Caller of failing routine %s", routine ? routine : "", code, caller ? caller : "");
}
void feb_ERRID_CASD_INT_ER(char *f, const char *src, const char *ver, int line, const char *caller) {
  char routine[31];
  int32_t code;
  // Takes routine and code from the current error, so call this before that error is cleared or
  // replaced. If it is not an incorrect-parameter message, the entry is still made, with an empty
  // name and code 0.
  interror_info(routine, code, nullptr);
  feb_ERRID_CASD_INT_ER_full(f, src, ver, line, routine, code, caller);
}
void feb_ERRID_ARG_INT_ER(char *f, const char *src, const char *ver, int line, const char *caller) {
  char routine[31];
  int32_t pos, value;
  // Here the second argument of the error is used as the position of the parameter and the third
  // as its value. The value is stored signed in the block and shown as hexadecimal in the text, so
  // -1 appears as 0xffffffff.
  interror_info(routine, pos, &value);
  febuf d;
  d.text(routine, 30);
  d.num(pos);
  d.num(value);
  d.text(caller, 30);
  log_entry(f, src, ver, line, kFfdcError, 0x9989B3C6, &d,
            "vnguardd Daemon Internal Failure, Terminating: Failing routine %s, Positional paramter "
            "in error %d, Value 0x%x, Caller of failing routine %s", routine, pos, static_cast<unsigned>(value),
            caller ? caller : "");
}
// The three names go to "%s" unchanged and must not be null. At 30 bytes each they take 90 of the
// block, so a long folder name is cut there but stands in full in the text.
void feb_ERRID_CTS_ENV_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                          const char *sockdir, const char *workdir) {
  febuf d;
  d.text(routine, 30);
  d.text(sockdir, 30);
  d.text(workdir, 30);
  log_entry(f, src, ver, line, kFfdcError, 0x2655A6AB, &d,
            "vnguardd Initialization Failure, incorrect execution environment detected by routine "
            "%s - cannot find or create socket directory %s, or cannot change to working directory "
            "%s, or cannot submit to SXM control.", routine, sockdir, workdir);
}
void feb_ERRID_CTS_DCFG_ER(char *f, const char *src, const char *ver, int line) {
  const char *path = casd__get_cfg_fname();
  struct stat st;
  // A file that is not configured or that stat cannot reach is logged as "NULL", so a real name in
  // the entry means the file was there and its contents are the likelier trouble.
  if (!path || stat(path, &st) != 0) path = "NULL";
  febuf d;
  d.text(path, 60);
  log_entry(f, src, ver, line, kFfdcError, 0xC12A41C7, &d,
            "vnguardd Demon Initialization Failure, error in configuration file - file does not "
            "exist, cannot be accessed, or the contents of the file are incorrect. Verify that the "
            "file:%s exists and the contents are correct.", path);
}
void feb_ERRID_CTS_THRDI_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                            const char *type, const void *obj, size_t size) {
  febuf d;
  d.text(routine, 25);
  d.text(type, 25);
  // Puts the first bytes of the object itself into the block: of a 56-byte object, 44 are kept.
  // With the two 25-byte names this reaches 94, within the limit. A null object is left out.
  if (obj) d.raw(obj, size < 44 ? size : 44);
  log_entry(f, src, ver, line, kFfdcError, 0x816334E0, &d,
            "vnguardd Daemon Initialization Failure, thread initialization failure in %s - Contact "
            "the cluster software service provider and report this failure condition.", routine);
}
void feb_ERRID_CTS_THRD_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                           int rc, const char *caller) {
  febuf d;
  // The block holds routine, code and caller in that order, while the text names the caller first;
  // both names must be non-null for the text.
  d.text(routine, 30);
  d.num(rc);
  d.text(caller, 30);
  log_entry(f, src, ver, line, kFfdcError, 0x1397BFCD, &d,
            "vnguardd Daemon Initialization Failure, cannot create or detatch from thread in %s - "
            "%s return code %d. The daemon may be reaching a per-process or system thread limit. "
            "Reduce thread limits in the vnguardd configuration file. Consider reducing thread "
            "usage by other processes.", caller, routine, rc);
}
void feb_ERRID_CTS_QUE_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                          size_t bytes) {
  febuf d;
  d.text(routine, 30);
  // Block and text both carry only the low 32 bits of the size: 4096 appears as 0x1000, but a
  // request of 4 GiB plus 16 bytes would appear as 0x10.
  d.num(static_cast<int32_t>(bytes));
  log_entry(f, src, ver, line, kFfdcError, 0x3E408659, &d,
            "vnguardd Daemon Failure, unable to allocate 0x%x bytes of memory for internal queue in "
            "routine %s - retry this operation at a later time, identify processes using large "
            "amounts of memory and consider terminating them.", static_cast<unsigned>(bytes), routine);
}
void feb_ERRID_CTS_USVR_ER(char *f, const char *src, const char *ver, int line, const char *path) {
  febuf d;
  // The block keeps the first 60 characters of the path; the text has room for a longer one.
  d.text(path, 60);
  log_entry(f, src, ver, line, kFfdcError, 0xA10C52D4, &d,
            "vnguardd Daemon Initialization Failure, cannot set up Unix Domain Socket server. Check "
            "permissions on the directory for file %s, and verify that this file is not being "
            "removed explicitly by another system user.", path);
}

void feb_path_entry(feb_path_kind kind, char *f, const char *src, const char *ver, int line,
                    const char *path) {
  struct Row {
    uint32_t templ;
    const char *fmt;
  };
  // `kind` is used directly as the index, so the rows must stand in the order of feb_path_kind,
  // and a new kind needs its row at the same position. Each text has exactly one "%s", for the
  // path. Two neighbouring rows share a template number and differ only in their text.
  static const Row rows[] = {
      {0xFAE1DEE9, "vnguardd Daemon unable to create private key file %s - verify that directory exists and has correct permissions"},
      {0x7A717E8E, "vnguardd Daemon unable to create public key file %s - verify that directory exists and has correct permissions"},
      {0xDDF09299, "vnguardd Daemon unable to lock private key file %s - verify that file is not locked by system management applications, delete and recreate the file ONLY if the problem cannot be identified and cleared."},
      {0x2FF038FF, "vnguardd Daemon unable to lock public key file %s - verify that file is not locked by system management applications, delete and recreate the file ONLY if the problem cannot be identified and cleared."},
      {0xCCCBC792, "vnguardd Daemon cannot create privaate key file %s, no space in file system - remove obsolete files or extend the file system space"},
      {0x3ECB6DF4, "vnguardd Daemon cannot create public key file %s, no space in file system - remove obsolete files or extend the file system space"},
      {0x90C248EC, "vnguardd Daemon unable to create private key file %s because of directory access failure - verify existence and permissions on the directory"},
      {0x62C2E28A, "vnguardd Daemon unable to create public key file %s because of directory access failure - verify existence and permissions on the directory"},
      {0x579093BA, "vnguardd Daemon cannot access key file %s, file may be removed or access to file or directory restricted - verify that file exists, recreate file if necessary, verify permissions on the file and directory"},
      {0x579093BA, "vnguardd Daemon Configuration Failure, key file %s not present - recreate public and private key files for this system, verify that the file was not intentionally removed, monitor the file for removal attempts"},
      {0xB9331914, "vnguardd Initialization Failure, cannot created trusted host list file %s - verify that the directory exists and has correct permissions"},
      {0xCCE04164, "vnguardd Daemon cannot access trusted host list file %s, file may be removed or access to file or directory restricted - verify that file exists, recreate file if necessary, verify permissions on the file and directory"},
      {0xE1F010C4, "vnguardd Daemon cannot create trusted host list file %s, no space in file system - remove obsolete files or extend the file system space"},
      {0xBDF99FBA, "vnguardd Daemon unable to create trusted host list file %s because of directory access failure - verify existence and permissions on the directory"},
  };
  const Row &r = rows[kind];
  febuf d;
  d.text(path, 60);
  // Large enough for a long path in the chosen sentence; log_entry then cuts the result to its own
  // limit.
  char text[8192];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format comes from the table and not from a literal, which is what the warning switched off
  // here is about. The compiler therefore cannot check that a new row fits the single string
  // argument.
  std::snprintf(text, sizeof text, r.fmt, path ? path : "");
#pragma GCC diagnostic pop
  // Already formatted, so it is passed as data: used as a format, a path containing "%d" would
  // fetch an argument that does not exist.
  log_entry(f, src, ver, line, kFfdcError, r.templ, &d, "%s", text);
}

void feb_ERRID_KEYF_STAT_ER(char *f, const char *src, const char *ver, int line, const char *path,
                            const char *routine, int code) {
  febuf d;
  d.text(path, 60);
  // The routine name goes only into the block; the text shows the path and the code. The three
  // fields take 60 + 30 + 4 = 94 bytes.
  d.text(routine, 30);
  d.num(code);
  log_entry(f, src, ver, line, kFfdcError, 0xF413F2AA, &d,
            "vnguardd Daemon failure, unexpected failure in stat() of file %s (error code %d) - The "
            "operating system may need additional memory resources", path, code);
}
void feb_ERRID_THL_KEY_ER(char *f, const char *src, const char *ver, int line, const char *thl,
                          const char *pubkey) {
  febuf d;
  // The two names fill the block exactly, 60 + 40 = 100, so a field added after them would be
  // dropped without notice.
  d.text(thl, 60);
  d.text(pubkey, 40);
  log_entry(f, src, ver, line, kFfdcError, 0x514CF318, &d,
            "vnguardd Daemon check of the Trusted Host List %s to ensure that the public key for "
            "the host name matches the public key in the HBA_PUBKEYFILE %s failed. ", thl, pubkey);
}
void feb_ERRID_THL_MEM_ER(char *f, const char *src, const char *ver, int line) {
  log_entry(f, src, ver, line, kFfdcError, 0x56A8DBC4, nullptr,
            "vnguardd Daemon Failure, cannot create trusted host list cache - memory allocation failure.");
}
void feb_ERRID_HID_MEM_ERR(char *f, const char *src, const char *ver, int line, const char *routine) {
  febuf d;
  // This field is 60 bytes wide, where other entries give a routine name 30 or less; whoever
  // decodes the block has to go by the template.
  d.text(routine, 60);
  log_entry(f, src, ver, line, kFfdcError, 0xE7878D86, &d,
            "vnguardd Daemon Failure, Unable to create a host identifier in routine %s - memory may "
            "not be available, retry request at a later time, identify processes using large "
            "amounts of memory and consider terminating them", routine);
}
void feb_ERRID_I18N_MEM_ERR(char *f, const char *src, const char *ver, int line, const char *routine) {
  febuf d;
  // One field of 30 bytes; the name also goes into the text and must not be null.
  d.text(routine, 30);
  log_entry(f, src, ver, line, kFfdcError, 0x533FE735, &d,
            "vnguardd Daemon Failure, unable to construct internationalization control information "
            "in routine %s - memory may be temporarily unavailable, or the process may be using a "
            "locale that does not support internationalization.", routine);
}

void feb_rplyinit_entry(int kind, char *f, const char *src, const char *ver, int line, const char *path,
                        int err, int count) {
  // In the order of the replay protection's kinds; `args` says what the text names.
  enum { P, PE, PCE, NE, NONE };
  // `args` has to agree with the conversions in `fmt`, because it decides which values the switch
  // below passes.
  struct Row {
    uint32_t templ;
    int args;
    const char *fmt;
  };
  // The caller's number is the index, so a row inserted in the middle would shift the texts of all
  // later kinds.
  static const Row rows[] = {
      {0x09E31781, NE, "vnguardd Daemon unable to initialize any of the mutexes used for the replay protection mechanism (error code from %s() is %d) - verify that the system has sufficient pthread resources available."},
      {0x65C0A77E, PE, "vnguardd Daemon unable to check replay log file %s (errno from stat(): %d) - verify that the directory path exists and has correct permissions"},
      {0xAE30249C, P, "vnguardd Daemon unable to create the replay log file %s because there is not sufficient space in the file system - create space in the file system by removing unnecessary files"},
      {0xBDC67160, PE, "vnguardd Daemon unable to create replay log file %s (errno from stat(): %d) - verify that the directory path exists and has correct permissions"},
      {0xB0DF6543, PE, "vnguardd Daemon cannot change the ownership of the replay log file %s to root (errno from chown(): %d) - verify the following: that the directory path exists and has correct permissions; that the daemon is running as root; that the file system where the file resides is not read-only"},
      {0x7DC721CD, PE, "vnguardd Daemon cannot change the permission of the replay log file %s to read and write by owner only (errno from chmod(): %d) - verify the following: that the directory path exists and has correct permissions; that the daemon is running as root; that the file system where the file resides is not read-only"},
      {0x3C0D58BC, PE, "vnguardd Daemon cannot open the replay log file %s for readng and writing (errno from open(): %d) - verify the following: that the directory path exists and has correct permissions; that the daemon is running as root; that the file system where the file resides is not read-only"},
      {0x017E766D, PE, "vnguardd Daemon cannot determine the size of the file system where the replay log file %s resides (errno from fstatfs(): %d) - verify that the directory path exists and has correct permissions"},
      {0x1A1E769A, PCE, "vnguardd Daemon cannot write to the replay log file %s (errno from write() of %d bytes: %d) - verify the following that the directory path exists and has correct permissions; and that the daemon is running as root"},
      {0x9813EA73, PE, "vnguardd Daemon cannot memory map the replay log file %s (errno from mmap(): %d) - verify that the directory path exists and has correct permissions"},
      {0xAAEC386F, NONE, "vnguardd Daemon cannot use the existing replay log file - verify that the replay log file is a regular file; that it is owned by root; and that its file system permission allows read/write by root"},
      {0xD7F8BC2E, PE, "vnguardd Daemon cannot read the replay log file %s (errno from read(): %d) - verify that the directory path exists and has correct permissions"},
      {0x0A8A8D65, NONE, "vnguardd Daemon cannot use the existing replay log file - vnguardd will delete the exiting file and create a new one"},
  };
  // A number outside the 13 rows, such as -1 or 13, makes no entry and leaves the identifier in
  // `f` as it was.
  if (kind < 0 || kind >= int(sizeof rows / sizeof rows[0])) return;
  const Row &r = rows[kind];
  febuf d;
  char text[2048];
  // Lets a caller pass no path: the field and the text then show an empty name.
  const char *p = path ? path : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  switch (r.args) {
    // This kind concerns no file, so `path` is ignored and the name of the failing call stands in
    // its place, in the block as well.
    case NE:
      d.text("pthread_mutex_init", 60);
      d.num(err);
      std::snprintf(text, sizeof text, r.fmt, "pthread_mutex_init", err);
      break;
    case P:
      d.text(p, 60);
      std::snprintf(text, sizeof text, r.fmt, p);
      break;
    case PE:
      d.text(p, 60);
      d.num(err);
      std::snprintf(text, sizeof text, r.fmt, p, err);
      break;
    // The only form with two numbers. The byte count comes before the error code in both block and
    // text; swapping them would still compile, as both are int.
    case PCE:
      d.text(p, 60);
      d.num(count);
      d.num(err);
      std::snprintf(text, sizeof text, r.fmt, p, count, err);
      break;
    // These texts name no file, but the path is still kept in the block, the one place in the
    // entry where it can be found. Copying through "%s" keeps the sentence from being read as a
    // format.
    default:
      d.text(p, 60);
      std::snprintf(text, sizeof text, "%s", r.fmt);
  }
#pragma GCC diagnostic pop
  // Every form ends in the same call; as in feb_path_entry, the finished text is handed over as
  // data and may be cut there.
  log_entry(f, src, ver, line, kFfdcError, r.templ, &d, "%s", text);
}
