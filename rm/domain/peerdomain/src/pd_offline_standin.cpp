// The offline sequence and the removal of a domain's local definition, which the state-change
// thread calls: stand-ins until they are built (each fails with "not built").
#include "domainrm.h"

namespace domainrm {

void PeerDomainRccp::doOffline(PeerDomainRcp*) { notBuilt("PeerDomainRccp::doOffline"); }

void PeerDomainRccp::doRemoveDomainDefinition(PeerDomainRcp*, KVQTargetVector*) {
  notBuilt("PeerDomainRccp::doRemoveDomainDefinition");
}

}  // namespace domainrm
