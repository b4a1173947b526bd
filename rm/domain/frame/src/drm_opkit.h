// What the class-action operations of drm_deltas.h share: reading an answer's elements by index
// and type, raising an answer's or a failed request's error, and turning whatever an operation
// raised into its target's error.
#ifndef VN_DRM_OPKIT_H
#define VN_DRM_OPKIT_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "drm_deltas.h"
#include "vn/bytes.h"
#include "vn/cu_types.h"
#include "vn/rmac.h"

namespace domainrm::opkit {

// One structured datum of an answer: an index past the count or an element of another type
// reads as absent.
class Elements {
 public:
  explicit Elements(const vn_structured_data_t* sd) : sd_(sd) {}
  uint32_t count() const { return sd_ ? sd_->element_count : 0; }
  bool is(uint32_t i, vn_data_type_t t) const { return i < count() && sd_->elements[i].data_type == t; }
  bool u32(uint32_t i, uint32_t& out) const {
    if (!is(i, VN_UINT32)) return false;
    out = sd_->elements[i].value.val_uint32;
    return true;
  }
  bool u64(uint32_t i, uint64_t& out) const {
    if (!is(i, VN_UINT64)) return false;
    out = sd_->elements[i].value.val_uint64;
    return true;
  }
  bool handle(uint32_t i, vn_resource_handle_t& out) const;
  // A binary's bytes copied through a bounded reader (a null binary reads as empty).
  bool binary(uint32_t i, std::vector<uint8_t>& out) const;

 private:
  const vn_structured_data_t* sd_;
};

// The action's submit on the session, or on the transport a test set.
int submitAction(RMACSessionV1* session, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb);
// A failed submit raises the request's own error.
void checkRequest(const RMACRequestBaseV1& req, const char* function, int line);
// The answer's error mapped to this daemon's catalogue, raised.
[[noreturn]] void raiseAnswer(const char* function, int line, uint32_t errNum, const cu_error_t* err);
// The answer record of a class-action response; RMOperError when it is not one.
struct ActionAnswer {
  uint32_t errNum = 0;
  const cu_error_t* err = nullptr;
  vn_structured_data_t** sds = nullptr;
  uint32_t count = 0;
  const vn_structured_data_t* first() const { return sds && count ? sds[0] : nullptr; }
};
ActionAnswer readAnswer(RMACResponseBaseV1* rsp, const char* function);

// The operation pattern's last step: what fn raised becomes the target's error under its name
// in `errors`, state 5. True when fn returned.
bool asTargetError(KVQTargetInfo& t, vorn_rmf::RMErrorList* errors, const std::function<void()>& fn);

}  // namespace domainrm::opkit

#endif
