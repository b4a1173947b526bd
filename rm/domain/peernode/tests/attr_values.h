// Attribute values of the node class's tests: a number and a text for an attribute id.
#ifndef VN_PEERNODE_TEST_ATTR_VALUES_H
#define VN_PEERNODE_TEST_ATTR_VALUES_H

#include "vn/rmf3v.h"

namespace nodetest {

inline vorn_rmf::rm_attribute_value u32(int32_t id, uint32_t x) {
  vorn_rmf::rm_attribute_value v{id, VN_UINT32, {}};
  v.rm_value.val_uint64 = 0;
  v.rm_value.val_uint32 = x;
  return v;
}
inline vorn_rmf::rm_attribute_value text(int32_t id, const char* t) {
  vorn_rmf::rm_attribute_value v{id, VN_CHAR_PTR, {}};
  v.rm_value.ptr_char = const_cast<char*>(t);
  return v;
}

}  // namespace nodetest

#endif
