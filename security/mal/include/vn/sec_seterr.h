/* Failures of the security libraries: the thread's error set to a message of the security
 * message set ("vnseclib.cat", set 1), with its default text and arguments. */
#ifndef VN_SEC_SETERR_H
#define VN_SEC_SETERR_H

#include "vn/cu_error.h"
#include "vn/vnseclib_msg.h"

/* Returns `code`. */
#define vnsec_set_error(code, row, ...) \
  cu_set_error_1((code), NULL, VNSEC_MSG_CAT, VNSEC_MSG_SET, (row), vnsec_msg_text(row) __VA_OPT__(,) __VA_ARGS__)

#endif
