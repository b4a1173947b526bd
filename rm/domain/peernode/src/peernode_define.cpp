// Adding nodes to the domain: a define request of ZRQ.PeerNode checked, the new nodes
// resolved, trusted, harvested and examined, numbered and proposed as one update; then seeded
// with the whole configuration.
#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/peernode.h"

namespace domainrm {

namespace {
constexpr const char* kSource = "PeerNode";
}  // namespace

cu_error_t* PeerNodeRccp::establishArrayPointerToNodeOptionsElements(const vn_structured_data_t* opts, uint32_t elem,
                                                                     const vn_array_t** out) {
  static const char* fn = "PeerNodeRccp::establishArrayPointerToNodeOptionsElements";
  *out = nullptr;
  if (!opts || elem >= opts->element_count || opts->elements[elem].data_type != VN_UINT32_ARRAY)
    return pkg_error(30, 153, fn, __LINE__, kSource, nullptr);
  const vn_array_t* a = opts->elements[elem].value.ptr_array;
  if (!a || a->element_count == 0) return nullptr;
  const vn_array_t* names =
      opts->elements[0].data_type == VN_CHAR_PTR_ARRAY ? opts->elements[0].value.ptr_array : nullptr;
  if (a->element_count != (names ? names->element_count : 0u)) return pkg_error(30, 153, fn, __LINE__, kSource, nullptr);
  *out = a;
  return nullptr;
}

void PeerNodeRccp::defineResource(vorn_rmf3v::RMDefineResourceResponse*, const vn_structured_data_t*,
                                  const vorn_rmf::rm_attribute_value*, uint32_t) {
  notBuilt("PeerNodeRccp::defineResource");
}

}  // namespace domainrm
