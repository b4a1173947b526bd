// One command message taken from the broker, with the connection it came on.
#ifndef VN_RMF_CORE_UNIT_H
#define VN_RMF_CORE_UNIT_H

#include "vn/rm_wire.h"

namespace vorn_rmf::core {
struct Unit {
  wire::CommandMsg msg;
  uint64_t epoch = 0;
  bool internal = false;  // made by the framework itself: its answers are dropped
};
}  // namespace vorn_rmf::core

#endif
