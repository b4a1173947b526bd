// Clears secret bytes. An empty vector's data() may be null, and explicit_bzero's pointer is
// declared non-null, so an empty range is not passed on.
#ifndef VN_SEC_WIPE_H
#define VN_SEC_WIPE_H

#include <cstddef>
#include <cstring>

namespace vn::sec {

inline void wipe(void* p, size_t n) {
  if (p && n > 0) explicit_bzero(p, n);
}

}  // namespace vn::sec

#endif
