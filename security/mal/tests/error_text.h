// The thread's current error as its printed text ("" when there is none), for tests of the
// security libraries.
#ifndef VN_SEC_TESTS_ERROR_TEXT_H
#define VN_SEC_TESTS_ERROR_TEXT_H

#include <cstdlib>
#include <string>

#include "vn/cu_error.h"

inline std::string error_text() {
  cu_error_t *e = nullptr;
  char *m = nullptr;
  std::string s;
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id && cu_get_errmsg_1(e, &m) == 0) s = m;
  std::free(m);
  cu_rel_error_1(e);
  return s;
}

#endif
