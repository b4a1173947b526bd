// Class action "Harvest": who this node is and the network interfaces it has.
#include "domainrm.h"
#include "vn/rmf_errors.h"

namespace domainrm {

void PeerDomainRccp::harvestAction(uint32_t actionId, const vn_structured_data_t*, vorn_rmf3v::RMActionResponse* rsp) {
  cu_error_t* e = nullptr;
  vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADACTION, "PeerDomainRccp::harvestAction", &e, int(actionId));
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
}

}  // namespace domainrm
