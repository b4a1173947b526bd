// Creating a domain, after the request is checked: every named node resolved, trusted and asked
// to describe itself, then the answers examined and the members settled (node numbers, code
// level, mixed levels, whether this node is one, the shared security) and the new domain's
// handle made. Nothing is written anywhere here; the caller commits what is settled.
#ifndef VN_PD_SETTLE_H
#define VN_PD_SETTLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drm_parallel.h"
#include "vn/cu_types.h"

namespace domainrm {

class HarvestInfo;
class PeerDomainRccp;
struct CreateRequest;

// What the members are. The vector owns the targets; with continue-on-error it also keeps the
// per-node problems that did not stop the creation (the caller reports them as a warning).
struct SettledMembers {
  KVQTargetVector targets;
  std::vector<HarvestInfo*> members;  // the members in request order (the local one included)
  int localIncluded = 0;
  HarvestInfo* localTarget = nullptr;  // disabled in the vector: later remote steps skip it
  uint32_t localNodeNumber = 0;
  std::string version;      // the lowest installed level of the members
  uint32_t versionNum = 0;  // the same, packed
  uint32_t mixedVersions = 0;
  uint32_t maxNodeNumber = 0;  // of every target the request named
  vn_resource_handle_t rh{};   // the new domain's
  // The mechanisms every member from 2.4.7.0 offers (a configuration blob; empty when fewer than
  // two contributed) and how many contributed.
  std::vector<uint8_t> commonSecCfg;
  uint32_t numSecCfgs = 0;
};

// Settles the members of the checked request `req` for `pd` (the class control point; its
// daemon's node id and number), inside the define call's locks. Throws on a failure of the
// whole request: DRDException with 2632-044 (the per-node problems combined in the client's
// locale; the list is emptied), 2632-117, 2632-138, 2632-010 (a member without an IPv4
// address), the error of the quorum-flag check, or RMOperError.
void settleMembers(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& out);

// The settled table for the trace: one line a member, then one of the domain's values.
std::vector<std::string> settledTable(const SettledMembers& s);

// Tests only: the steps that reach the nodes, in place of the class's. An unset one runs the
// class's own.
struct SettleSteps {
  std::function<void(KVQTargetVector* targets, int continueOnError)> prep;
  std::function<void(KVQTargetVector* targets)> harvest;
};
extern SettleSteps settleSteps;

}  // namespace domainrm

#endif
