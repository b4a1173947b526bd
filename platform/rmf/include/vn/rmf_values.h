// vorn_rmf value records and helpers: attribute values as the framework hands them to
// managers, and structured data or arrays built in one allocation.
#ifndef VN_RMF_VALUES_H
#define VN_RMF_VALUES_H

#include <cstddef>
#include <cstdint>

#include "vn/cu_types.h"

namespace vorn_rmf {

struct rm_attribute_value {
  int32_t rm_attribute_id;
  vn_data_type_t rm_data_type;
  vn_value_t rm_value;
};

struct rm_monitoring_data {
  int32_t rm_attribute_id;
  int32_t rm_reporting_interval;
};

enum rm_object_type { RM_OBJECT_BASIC = 0 };
enum rm_async_error_level {
  RM_ASYNC_ERROR_WARNING = 0,
  RM_ASYNC_ERROR_SEVERE = 1,
  RM_ASYNC_INFORMATION = 2
};
enum { RM_KVQ_DISCONNECTED = 0, RM_KVQ_CONNECTED = 1, RM_KVQ_RECOVERY_COMPLETE = 2 };
typedef uint32_t rm_offline_opts;
constexpr int RM_LOCALE_CATEGORY = 0;

// `n` pairs (data type, value) as one malloc block: 32-bit types are passed as int, 64-bit
// ones as long long, floats as double, pointer types as a pointer (null stays null) and are
// deep-copied into the block. VN_NONE and VN_UNKNOWN take a value argument too (ignored).
// Release with free(); pointers a caller later stores into elements stay the caller's.
// Null when memory runs out or a type is not valid (VN_SBS_PTR included).
vn_structured_data_t* RMMakeSdImm(uint32_t n, ...);
// An array of `n` elements of `elemType` (2 to 11) as one block, the values passed as for
// RMMakeSdImm. Null on a bad type or no memory.
vn_array_t* RMMakeArrayImm(vn_data_type_t elemType, uint32_t n, ...);

// Deep copies of one value: the bytes a copy needs (0 for types held in the slot), and the
// copy itself into `room` (8-aligned, at least that many bytes). Nesting deeper than 16 or an
// invalid type: size() returns SIZE_MAX.
size_t RMValueCopySize(int32_t type, const vn_value_t& v);
vn_value_t RMValueCopyInto(int32_t type, const vn_value_t& v, uint8_t* room);

}  // namespace vorn_rmf

#endif
