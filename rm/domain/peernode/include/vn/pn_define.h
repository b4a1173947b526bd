// Adding nodes: what a define request of ZRQ.PeerNode asks for once its attributes and options
// are checked, and the seam of its remote steps.
#ifndef VN_PN_DEFINE_H
#define VN_PN_DEFINE_H

#include <cstdint>
#include <functional>

#include "vn/cu_error.h"
#include "vn/cu_types.h"

namespace vorn_rmf {
struct rm_attribute_value;
}

namespace domainrm {

class KVQTargetVector;

// The request as checked; the arrays point into the caller's options.
struct DefineRequest {
  const char* name = nullptr;         // the first new node
  uint32_t nodeNumber = 0;            // NodeList's one element, 0 without it
  uint32_t isQuorumNode = 1;          // of the first node
  uint32_t isPreferredGSGL = 1;
  const vn_array_t* names = nullptr;  // further nodes (option 0), null for none
  const vn_array_t* numbers = nullptr;         // one per further node, null when absent or empty
  const vn_array_t* quorumFlags = nullptr;     // one per further node, null when absent or empty
  const vn_array_t* preferredFlags = nullptr;  // the same
  uint32_t continueOnError = 0;
  uint32_t numFurther() const { return names ? names->element_count : 0u; }
};

// Whether the request names CritRsrcProtMethod (which decides a mixed-level domain's routing).
bool defineNamesCritRsrcProtMethod(const vorn_rmf::rm_attribute_value* v, uint32_t n);
// The attribute values in request order, then Name's presence: null, or the first error (the
// caller releases it).
cu_error_t* checkDefineAttributes(const vorn_rmf::rm_attribute_value* v, uint32_t n, DefineRequest* out);
// The options (none, or no element, leaves the further nodes empty): null, or the error.
cu_error_t* checkDefineOptions(const vn_structured_data_t* opts, DefineRequest* out);

// Tests only: the steps that reach the new nodes, in place of the domain class's. An unset one
// runs the class's own.
struct AddNodeRemoteSteps {
  std::function<void(KVQTargetVector* targets, int continueOnError)> prep;
  std::function<void(KVQTargetVector* targets)> harvest;
  std::function<void(KVQTargetVector* targets, const vn_binary_t* cfg, uint32_t len)> initConfig;
  std::function<void(KVQTargetVector* targets)> removeConfig;
};
extern AddNodeRemoteSteps addNodeRemoteSteps;

}  // namespace domainrm

#endif
