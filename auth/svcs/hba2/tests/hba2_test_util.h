// Helpers of the version-two tests: the thread's error as (code, text).
#pragma once
#include <cstdlib>
#include <string>

#include "vn/cu_error.h"

inline std::string hba2_error_text(int *code = nullptr) {
  cu_error_t *e = nullptr;
  cu_get_error_1(&e);
  std::string out;
  if (e) {
    if (code) *code = e->cu_error_id;
    char *m = nullptr;
    if (cu_get_errmsg_1(e, &m) == 0 && m) {
      out = m;
      cu_rel_errmsg_1(m);
    }
    cu_rel_error_1(e);
  }
  return out;
}
