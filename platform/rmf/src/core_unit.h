// One command message taken from the broker, with the connection it came on.
#ifndef VN_RMF_CORE_UNIT_H
#define VN_RMF_CORE_UNIT_H

#include <functional>

#include "vn/rm_wire.h"
#include "vn/rmf_values.h"

namespace vorn_rmf {
class RMBaseTable;
}

namespace vorn_rmf::core {
using vorn_rmf::rm_attribute_value;
struct Unit {
  wire::CommandMsg msg;
  uint64_t epoch = 0;
  bool internal = false;  // made by the framework itself: its answers are dropped
};

class RMRccp;
class RMRcp;
class RMDefineResourceResponse;
class RMUndefineResourcesResponse;
class RMAttributeValueResponse;
class RMAttributeIdResponse;
// The table-driven defaults of classes built from a definition; false for other classes.
bool table_define(RMRccp* c, RMDefineResourceResponse* rsp, const vn_structured_data_t* o, const rm_attribute_value* v,
                  uint32_t n);
bool table_undefine(RMRccp* c, RMUndefineResourcesResponse* rsp, const vn_structured_data_t* o,
                    const vn_resource_handle_t* h, uint32_t n);
bool table_get_class(RMRccp* c, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
bool table_set_class(RMRccp* c, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n);
// The handle of every row of `t` that `select` matches, in table order. Throws as the table does.
void each_selected(vorn_rmf::RMBaseTable* t, const char* select, const std::function<void(const vn_resource_handle_t*)>& f);
bool table_get(RMRcp* r, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
bool table_set(RMRcp* r, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n);
// A redirect answer (flags 0x2 or, for a whole batch, 0x4, with 0x1): the answered command's
// header, the node, no body.
inline wire::Response redirect_answer(uint16_t code, uint32_t tracking, uint32_t target, uint16_t kind, uint32_t id0,
                                      uint32_t id1, uint16_t how, uint64_t node) {
  wire::Response r;
  r.code = code;
  r.tracking = tracking;
  r.target = target;
  r.cp_kind = kind;
  r.id0 = id0;
  r.id1 = id1;
  r.flags = wire::kRspLast | how;
  r.node = node;
  r.area_none = true;
  return r;
}
}  // namespace vorn_rmf::core

#endif
