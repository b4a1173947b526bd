// A response of the framework over a command that is never sent, for the class tests: the
// class's answers stay in the response, where a test reads them back.
#ifndef VN_DRM_RESPONSE_DOUBLE_H
#define VN_DRM_RESPONSE_DOUBLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core_unit.h"
#include "vn/cu_error.h"

namespace drmtest {

// R: the framework's response class; classId: the class the answers claim to come from.
template <class R, uint32_t classId>
struct ResponseDouble : R {
  template <class... A>
  explicit ResponseDouble(vorn_rmf3v::RMVuva* v, A&&... a) : R(v, unit(), 0, target(), std::forward<A>(a)...) {}
  static std::shared_ptr<vorn_rmf::core::Unit> unit() {
    auto u = std::make_shared<vorn_rmf::core::Unit>();
    u->internal = true;
    return u;
  }
  static vorn_rmf::wire::Target target() {
    vorn_rmf::wire::Target t;
    t.kind = vorn_rmf::wire::kCpClass;
    t.id0 = classId;
    return t;
  }
  const vorn_rmf::wire::Response& raw() const { return this->rsp_; }
};

// An error record's message ("2632-014 The value ..."), empty for none.
inline std::string errorText(const cu_error_t* e) {
  if (!e) return "";
  char* m = nullptr;
  if (cu_get_errmsg_1(e, &m) != 0 || !m) return "?";
  std::string s = m;
  cu_rel_errmsg_1(m);
  return s;
}

}  // namespace drmtest

#endif
