// The framework's common errors as the node class's requests answer them.
#ifndef VN_PN_ERRORS_H
#define VN_PN_ERRORS_H

#include "vn/cu_error.h"
#include "vn/rmf_errors.h"

namespace domainrm::pn {

// A common error naming an attribute.
inline cu_error_t* common(uint32_t code, const char* fn, const char* name) {
  cu_error_t* e = nullptr;
  vorn_rmf::RMPkgCommonError(code, fn, &e, name);
  return e;
}
// An attribute id the class does not have.
inline cu_error_t* badId(const char* fn, int32_t id) {
  cu_error_t* e = nullptr;
  vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADATTRID, fn, &e, id);
  return e;
}

}  // namespace domainrm::pn

#endif
