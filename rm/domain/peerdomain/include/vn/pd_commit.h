// Creating a domain, once its members are settled: the whole configuration queued in the new
// domain's first version-update object, committed here when this node is a member, sent to the
// other members with InitConfig, the domain resource made and the request answered. Whatever
// fails before the answer is undone on every node that got something; nothing after the answer
// reaches that roll-back.
#ifndef VN_PD_COMMIT_H
#define VN_PD_COMMIT_H

#include <cstdint>
#include <functional>

#include "vn/cu_types.h"
#include "vn/rmf3v.h"

namespace domainrm {

class KVQTargetVector;
class PeerDomainRccp;
struct CreateRequest;
struct SettledMembers;

// The quorum group a new domain of quorum type 3 gets when the request names none.
constexpr const char* kDefaultQuorumGroupName = "QuorumMembership";

// Commits the settled members `s` of the checked request `req` for `pd` and answers `rsp`
// exactly once (the handle and the problems continue-on-error let pass, or the error alone).
// Never throws.
void commitNewDomain(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& s,
                     vorn_rmf3v::RMDefineResourceResponse* rsp);

// Tests only: the steps that reach the node's files and the other nodes, in place of the
// class's, and a point to fail at. An unset one runs the class's own.
struct CommitSteps {
  std::function<void(int includeLocal, const char* name, const vn_resource_handle_t* rh, uint32_t nodeNumber,
                     uint32_t activeVersion, vorn_rmf3v::RMVerUpd** out)>
      setupLocal;
  std::function<void(int includeLocal, const char* name, const vn_resource_handle_t* rh)> cleanupLocal;
  std::function<void(KVQTargetVector* targets, const vn_binary_t* cfg, uint32_t len)> initConfig;
  std::function<void(KVQTargetVector* targets)> removeConfig;
  // Called with "local commit" after this node committed, "row" before the class's row is
  // added and "answered" after the answer; a throw there is a failure at that point.
  std::function<void(const char* step)> at;
};
extern CommitSteps commitSteps;

}  // namespace domainrm

#endif
