// Parsers of the /proc files behind the process information, kept apart so the fuzz target
// and the tests reach them. Every one is bounded by the length it is given.
#ifndef VN_CU_PROC_PARSE_H
#define VN_CU_PROC_PARSE_H

#include <cstddef>
#include <sys/types.h>

#include "vn/cu_sys.h"

namespace vn::cusys {

// Bytes read of /proc/<pid>/stat and of the head of /proc/<pid>/status.
constexpr size_t kProcStatMax = 4096;
constexpr size_t kProcStatusMax = 4096;

// "pid (comm) state ppid ... flags(9) ... starttime(22) ...": fills pi_pid, pi_comm (cut to
// CU_PROC_COMM_MAX - 1 bytes), pi_state, pi_flags and pi_start. The command name runs to the
// last ")" of the text, since it may itself hold ")" and blanks.
bool parse_proc_stat(const char *text, size_t len, cu_proc_info_t *info);

// The real and effective user ids of the "Uid:" line of /proc/<pid>/status.
bool parse_proc_status_uids(const char *text, size_t len, uid_t *real, uid_t *effective);

// Turns the bytes of /proc/<pid>/cmdline into the argument-buffer form (each argument
// NUL-terminated, then one more NUL) in out. Returns the bytes that form needs; writes only
// when it fits in size.
size_t format_proc_args(const char *raw, size_t len, char *out, size_t size);

}  // namespace vn::cusys

#endif
