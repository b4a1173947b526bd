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

// PeerDomainRccp::prepTargets, which needs nothing of the class: each target's name resolved into
// its host names (an unresolvable one is removed with 2632-043) and one key query a target to
// the name's first address; duplicates are disabled in both vectors (2632-067). Unless that
// left errors and continueOnError is 0, the keys are fetched in parallel over sessions of their
// own that offer mechanism "none" alone (no other session of the process changes), and each
// key goes into this node's trusted host list under the target's first host name, its host
// names that are addresses and the query's address.
void prepareTargets(KVQTargetVector* targets, int continueOnError);
// PeerDomainRccp::checkDuplicateTargets: an enabled target with an address an earlier enabled
// target has is disabled with 2632-067 naming the address; 1 when one was.
int checkDuplicates(KVQTargetVector* targets);
// A host name: its official name, then the name when it differs; an address literal: the name
// its reverse look-up gives (when it gives one) then the literal. *firstAddr: the numeric form
// of the name's first address. False when a host name does not resolve.
bool resolveTargetName(const char* name, std::vector<std::string>& out, std::string* firstAddr = nullptr);
// The tokens of one target's key: its first host name, its host names that are addresses, and
// the addresses of its key query.
void addTargetTokens(const KVQTargetInfo* target, const KVQTargetInfo* keyTarget, const vn_binary_t* key,
                     sec_thlist_t* tokens);
// Tests only: called with the key fetch's vector before it runs (its seams).
extern std::function<void(KVQTargetVector&)> prepTargetsKeyVectorHook;

}  // namespace domainrm

#endif
