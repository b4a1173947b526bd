// Recording the thread's error for the system helpers (catalogue vn_cu.cat, set 2).
#ifndef VN_CU_TYPES_ERR_H
#define VN_CU_TYPES_ERR_H

#include "vn/cu_sys.h"

namespace vn::cusys {

// Each returns the error id, so callers can `return fail_...` where that fits.
int fail_arg(const char *routine);
int fail_nomem(const char *routine);
int fail_system(const char *routine, const char *call, int err);
int fail_badfile(const char *routine, const char *path);
int fail_host(const char *routine, const char *name, const char *why);
int fail_iconv(const char *routine, const char *codeset, int result);

}  // namespace vn::cusys

#endif
