// The class-action dispatch of ZRQ.PeerDomain: which handler serves an action and who
// completes its response.
#include "vn/pd_actions.h"

#include "vn/rmf_errors.h"

namespace domainrm {

PeerDomainActionHook peerDomainActionHook;

namespace {

void badAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId) {
  cu_error_t* e = nullptr;
  vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADACTION, "PeerDomainRccp::invokeClassAction", &e, int(actionId));
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
  rsp->complete();
}

}  // namespace

void PeerDomainRccp::invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                                       const vn_structured_data_t* in) {
  switch (actionId) {
    case PD_ACT_PROPAGATE_CONFIG:
      // Completes (or leaves to the propagation) on its own.
      propagationAction(actionId, in, rsp);
      return;
    case PD_ACT_HARVEST:
      harvestAction(actionId, in, rsp);
      rsp->complete();
      return;
    case PD_ACT_INFORM_CONFIG_DELTAS:
      break;  // no handler anywhere: always a bad action
    default:
      if (actionId <= PD_ACT_SELECT_CSSK && peerDomainActionHook && peerDomainActionHook(this, rsp, actionId, in))
        return;
      break;
  }
  badAction(rsp, actionId);
}

}  // namespace domainrm
