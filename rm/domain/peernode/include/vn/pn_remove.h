// Removing nodes: the seam of the step that reaches the removed nodes.
#ifndef VN_PN_REMOVE_H
#define VN_PN_REMOVE_H

#include <functional>

namespace domainrm {

class KVQTargetVector;

// Tests only: RemoveConfig on the removed nodes in place of the domain class's (unset: the
// class's own).
struct RemoveNodeRemoteSteps {
  std::function<void(KVQTargetVector* targets)> removeConfig;
};
extern RemoveNodeRemoteSteps removeNodeRemoteSteps;

}  // namespace domainrm

#endif
