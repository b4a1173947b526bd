// The error helper of version two's routines (its rows are in the shared message table).
#include <cstdarg>
#include <cstring>

#include "vn/hba2_rec.h"
#include "vn/vnhba_msg.h"

extern "C" int hba2__set_error(int code, int row, ...) {
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(code, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, row, vnhba_msg_text(row), ap);
  va_end(ap);
  return code;
}

extern "C" const char *hba2__srcfilename(const char *path) {
  const char *p = path ? std::strstr(path, "src/") : nullptr;
  return p ? p : (path ? path : "");
}
