// Resource-handle questions answered from the handle's layout.
#include "vn/cu_rsrc.h"

int cu_get_resource_class_id_1(const vn_resource_handle_t *rh, uint32_t *class_id) {
  if (!rh || !class_id) return -1;
  *class_id = vn_rh_half(rh, 0) & VN_RH_CLASS_ID_MASK;
  return 0;
}

int cu_rsrc_is_fixed_1(const vn_resource_handle_t *rh) {
  return rh && (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID) ? 1 : 0;
}

int cu_rsrcs_are_same_1(const vn_resource_handle_t *a, const vn_resource_handle_t *b) {
  if (!a || !b) return 0;
  if ((vn_rh_half(a, 0) & VN_RH_CLASS_ID_MASK) != (vn_rh_half(b, 0) & VN_RH_CLASS_ID_MASK)) return 0;
  for (int i = 0; i < 4; ++i)
    if (a->id[i] != b->id[i]) return 0;
  return 1;
}

int cu_get_resource_node_id_1(const vn_resource_handle_t *rh, uint64_t *node_id) {
  if (!node_id || !cu_rsrc_is_fixed_1(rh)) return -1;
  *node_id = (uint64_t(rh->id[0]) << 32) | rh->id[1];
  return 0;
}
