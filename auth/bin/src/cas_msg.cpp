// Errors of the daemon, recorded with the texts of its message set ("vnhba.cat", set 1).
#include <cstdarg>
#include <cstring>

#include "cas.h"
#include "vn/cu_error.h"

int32_t cas__set_error(int32_t code, int num, ...) {
  const char *text = vnhba_msg_text(num);
  char f[43];
  cas__fid_copy(f);
  va_list ap;
  va_start(ap, num);
  cu_vset_error_1(code, f[0] ? f : nullptr, CAS_MSG_CAT, CAS_MSG_SET, num, text ? text : "", ap);
  va_end(ap);
  return code;
}

int32_t cas__nomem(const char *file, int line) {
  return cas__set_error(6, CAS_M_2649_003, srcfilename(file), line);
}

const char *srcfilename(const char *path) {
  if (!path) return "";
  const char *p = std::strstr(path, "src");
  return p ? p : path;
}

std::string cas__error_text() {
  cu_error_t *e = nullptr;
  char *msg = nullptr;
  std::string out;
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id && cu_get_errmsg_1(e, &msg) == 0 && msg) out = msg;
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);
  return out;
}
