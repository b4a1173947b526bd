// Interface version 3 of the framework: the core under the names version-3 managers use.
// One implementation serves both versions; nothing here differs from vn/rmf2v.h but the name.
#ifndef VN_RMF3V_H
#define VN_RMF3V_H

#include "vn/rmf_core.h"
#include "vn/rmf_daemon.h"

namespace vorn_rmf3v {
using vorn_rmf::core::RMActionResponse;
using vorn_rmf::core::RMAttributeIdResponse;
using vorn_rmf::core::RMAttributeValueResponse;
using vorn_rmf::core::RMBatchSetAttributeValuesData;
using vorn_rmf::core::RMCallback;
using vorn_rmf::core::RMControlPoint;
using vorn_rmf::core::RMDaemon;
using vorn_rmf::core::RMDefineResourceResponse;
using vorn_rmf::core::RMEnumResourcesResponse;
using vorn_rmf::core::RMMonitor;
using vorn_rmf::core::RMRccp;
using vorn_rmf::core::RMRcp;
using vorn_rmf::core::RMResponse;
using vorn_rmf::core::RMRunnable;
using vorn_rmf::core::RMSchedule;
using vorn_rmf::core::RMScheduleHandle;
using vorn_rmf::core::RMSetAttributeValuesRequest;
using vorn_rmf::core::RMSimpleResponse;
using vorn_rmf::core::RMUndefineResourcesResponse;
using vorn_rmf::core::RMValidateResourceHandlesResponse;
using vorn_rmf::core::RMVerUpd;
using vorn_rmf::core::RMVerUpdRdLock;
using vorn_rmf::core::RMVerUpdRdLockForVU;
using vorn_rmf::core::RMVerUpdWrLock;
using vorn_rmf::core::RMVuObject;
using vorn_rmf::core::RMVuva;

// Scoped holds of a control point's lock (re-entrant for its holder): a class's, a resource's.
template <class C>
class RMScopedLock {
 public:
  explicit RMScopedLock(C* c) : c_(c) { c_->lock(); }
  ~RMScopedLock() { c_->unlock(); }
  RMScopedLock(const RMScopedLock&) = delete;
  RMScopedLock& operator=(const RMScopedLock&) = delete;

 private:
  C* c_;
};
using lockRccp = RMScopedLock<RMRccp>;
using lockRcp = RMScopedLock<RMRcp>;
}  // namespace vorn_rmf3v

#endif
