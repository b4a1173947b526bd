// What the unit tests of the daemon share.
#ifndef VN_CAS_TEST_UTIL_H
#define VN_CAS_TEST_UTIL_H

#include "cas.h"

// The message number of the thread's current error, -1 when there is none.
inline int last_msg_num() {
  cu_error_t *e = nullptr;
  cu_get_error_1(&e);
  int n = e ? e->cu_msg_num : -1;
  cu_rel_error_1(e);
  return n;
}

#endif
