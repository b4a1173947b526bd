// Run root: every fixed path of the system ("/var/vn/...", "/usr/sbin/vorn/...", "/etc/...")
// goes through these helpers, which put the value of VN_ROOT in front when it is set. Unset,
// the paths are exactly the fixed ones. Tests and the demo set VN_ROOT to a private folder.
#ifndef VN_ROOT_H
#define VN_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

/* The current prefix ("" when VN_ROOT is unset or empty). Read from the environment on
 * every call, so a test may change it between cases. */
const char *vn_root_prefix(void);

/* Writes the run-root form of the absolute path `fixed` into buf. Returns buf, or NULL when
 * it does not fit (buf then holds an empty string). */
char *vn_root_path(const char *fixed, char *buf, size_t len);

/* Creates the run-root form of the directory `fixed` and its parents with `mode`
 * (as mkdir -p). Returns 0 or -1 with errno set. */
int vn_root_mkdirs(const char *fixed, unsigned int mode);

#ifdef __cplusplus
}

namespace vn {
// The run-root form of an absolute fixed path.
std::string root_path(std::string_view fixed);
}  // namespace vn
#endif

#endif
