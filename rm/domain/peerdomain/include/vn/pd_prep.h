// Preparing the targets of nodes to be added: their names resolved, duplicates disabled, their
// public keys fetched and put into this node's trusted host list.
#ifndef VN_PD_PREP_H
#define VN_PD_PREP_H

#include <functional>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/sec_thl.h"

namespace domainrm {

class KVQTargetInfo;
class KVQTargetVector;

// PeerDomainRccp::prepTargets, which needs nothing of the class: each target's name and its
// resolved form become its host names (an unresolvable one is removed with 2632-043); a target
// with an address of an earlier one is disabled (2632-067); unless that left errors and
// continueOnError is 0, the enabled targets' public keys are fetched in parallel and put into
// this node's trusted host list under their names and addresses.
void prepareTargets(KVQTargetVector* targets, int continueOnError);
// The name and its resolved form: a numeric address with the name its reverse lookup gives
// (when it gives one), a host name with the numeric form of its first address. False when a
// host name does not resolve.
bool resolveTargetName(const char* name, std::vector<std::string>& out);
// The tokens of one target's key: its first host name, its host names that are addresses, and
// its addresses.
void addTargetTokens(const KVQTargetInfo* target, const vn_binary_t* key, sec_thlist_t* tokens);
// Tests only: called with the key fetch's vector before it runs (its seams).
extern std::function<void(KVQTargetVector&)> prepTargetsKeyVectorHook;

}  // namespace domainrm

#endif
