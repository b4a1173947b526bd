// What the peer-node class's commits hand the domain resource: the active code level, the
// quorum type and group name, the group leader's node id, and the re-evaluations they start.
#include "domainrm.h"

namespace domainrm {

uint64_t PeerDomainRcp::getGroupLeader() { return groupLeaderId_.load(); }
void PeerDomainRcp::setVORNActiveVersion(const char*) {}
void PeerDomainRcp::setQuorumType(uint32_t type) { quorumType_ = type; }
void PeerDomainRcp::setQuorumGroupName(const char* name) { quorumGroupName_ = name ? name : ""; }
void PeerDomainRcp::unschedReEvalOpQuorumState() {}
void PeerDomainRcp::updateOpQuorumState() {}
void PeerDomainRcp::updateCritRsrcProtection() {}

}  // namespace domainrm
