// The broker services the loader calls, with stand-alone defaults.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cdef_internal.h"
#include "vn/cu_msg.h"
#include "vn/tr.h"

namespace vn::cdef {
namespace {

// Routes messages, assertions and traces to callbacks in this shared table, and falls back to
// stderr or the trace library where one is null. The log_ functions pack their arguments and emit
// chooses between the callback and local formatting. cdef_set_services replaces the whole table at
// once.
cdef_services g_svc{};

// The numbers in %1$s bind by position, so the argument order in each log_ function must match its
// text here.
const char* default_text(int msgno) {
  switch (msgno) {
    case MSG_SYSCALL: return "2610-202 The system call %1$s returned the error (%2$d) %3$s \n";
    case MSG_OPENDIR:
      return "2610-208 The %1$s system call is unsuccessful when operating on the %2$s "
             "directory, the error is (%3$d) %4$s\n";
    case MSG_INTERNAL: return "2610-218 Internal error. Error data %1$d %2$d %3$s.\n";
    case MSG_FILEOP:
      return "2610-222 The %1$s system call is unsuccessful when operating on the %2$s file, "
             "the error is (%3$d) %4$s\n";
  }
  return "Bad message id for message set kvqd_set";
}

void emit(int msgno, const cu_error_arg_t* args, uint32_t n, const char* file, int line) {
  const char* text = default_text(msgno);
  // The callback gets the unformatted text and arguments; formatting is then its job.
  if (svc().log_err) {
    svc().log_err(msgno, text, args, n, file, line);
    return;
  }
  char* out = nullptr;
  if (cu_fmt_args_1(text, args, n, &out) == CU_FMT_OK) {
    fprintf(stderr, "%s/%05d  %s", file, line, out);
    // cu_fmt_args_1 hands over the buffer, so it is freed here.
    free(out);
  }
}

cu_error_arg_t arg_int(long long v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = static_cast<int32_t>(v);
  return a;
}
cu_error_arg_t arg_str(const char* s) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a.cu_arg_value.cu_arg_char_str = s;
  return a;
}

}  // namespace

const cdef_services& svc() { return g_svc; }

void log_internal(int d1, long long d2, const char* path, const char* file, int line) {
  cu_error_arg_t a[] = {arg_int(d1), arg_int(d2), arg_str(path ? path : "")};
  emit(MSG_INTERNAL, a, 3, file, line);
}
void log_syscall(const char* call, int err, const char* file, int line) {
  // strerror may reuse its buffer, so the text is used before another call can replace it.
  cu_error_arg_t a[] = {arg_str(call), arg_int(err), arg_str(strerror(err))};
  emit(MSG_SYSCALL, a, 3, file, line);
}
void log_dir(const char* call, const char* dir, int err, const char* file, int line) {
  cu_error_arg_t a[] = {arg_str(call), arg_str(dir), arg_int(err), arg_str(strerror(err))};
  emit(MSG_OPENDIR, a, 4, file, line);
}
void log_fileop(const char* call, const char* path, int err, const char* file, int line) {
  cu_error_arg_t a[] = {arg_str(call), arg_str(path), arg_int(err), arg_str(strerror(err))};
  emit(MSG_FILEOP, a, 4, file, line);
}

void cdef_assert(const char* file, int line, uint32_t d1, uint32_t d2, uint32_t d3) {
  if (svc().log_assert) svc().log_assert(file, line, d1, d2, d3);
  fprintf(stderr, "%s/%05d  internal assertion %u %u %u\n", file, line, d1, d2, d3);
  // Aborts even when the log_assert callback returns, so code after a failed assertion can rely on
  // its condition.
  abort();
}

bool trace_on(int level) {
  // Without a trace_level callback tracing is off, even if a trace callback is set.
  if (svc().trace_level) return svc().trace_level() >= level;
  return false;
}

void trace(int level, const char* fmt, ...) {
  if (!trace_on(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 characters plus the terminator.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (svc().trace)
    svc().trace(level, buf);
  else
    tr_record_printf_1("_VQD", "%s", buf);
}

}  // namespace vn::cdef

void cdef_set_services(const cdef_services& s) { vn::cdef::g_svc = s; }
