// Helpers shared by the utility sources.
#ifndef VN_FC_INTERNAL_H
#define VN_FC_INTERNAL_H

#include "vn/fc_util.h"

// Returns `code` after a debug entry naming it, when debugging is active.
#define FC_RETURN(code, fmt, ...)                                                              \
  do {                                                                                         \
    int fc_rc_ = (code);                                                                       \
    if (debug_active == 1)                                                                     \
      fc_debug(debug_file, __func__, fmt "Returning %s(%d) to caller\n", ##__VA_ARGS__,        \
               fc_code_name(fc_rc_), fc_rc_);                                                  \
    return fc_rc_;                                                                             \
  } while (0)

// Like FC_RETURN, it uses the names debug_active and debug_file from the calling function, so a
// function without them cannot use either macro. The arguments are evaluated only when
// debug_active is 1 and must not have side effects the caller needs. The do/while form makes the
// call one statement, also under an if without braces.
#define FC_DBG(fmt, ...)                                                                       \
  do {                                                                                         \
    if (debug_active == 1) fc_debug(debug_file, __func__, fmt, ##__VA_ARGS__);                 \
  } while (0)

#endif
