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

void sendCatalogError(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, cu_error_t* e) {
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
}

// The actions whose handlers this build does not hold: the hook's, else a bad action. True
// when the hook answered (it completes or redirects itself).
bool byHook(PeerDomainRccp* c, vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  return peerDomainActionHook && peerDomainActionHook(c, rsp, actionId, in);
}

// "InformCritRsrc" up to the owners' table: the request checked, and on a node in no domain
// the owner is refused (result 1): there is no domain whose critical resources it could join.
// False: a current domain, whose table is the hook's.
bool informCritRsrcEntry(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  InformCritRsrcRequest req;
  if (!readInformCritRsrcRequest(in, req)) {
    sendCatalogError(rsp, actionId,
                     pkg_error(4, 62, "PeerDomainRccp::informCritRsrcAction", __LINE__, __FILE__, nullptr,
                               "InformCritRsrc"));
    return true;
  }
  if (pCurrentDomain) return false;
  struct {
    uint32_t count = 1, reserved = 0;
    vn_structured_data_element_t el[1]{};
  } rec;
  rec.el[0].data_type = VN_UINT32;
  rec.el[0].value.val_uint64 = 0;
  rec.el[0].value.val_uint32 = 1;
  rsp->actionResponse(actionId, reinterpret_cast<const vn_structured_data_t*>(&rec));
  return true;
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
    case PD_ACT_INIT_CONFIG:
      initConfigAction(actionId, in, rsp);
      rsp->complete();
      return;
    case PD_ACT_REMOVE_CONFIG:
      removeConfigAction(actionId, in, rsp);
      rsp->complete();
      return;
    case PD_ACT_START_NODE:
      startNodeAction(actionId, in, rsp);
      return;
    case PD_ACT_INFORM_CRIT_RSRC:
      if (informCritRsrcEntry(rsp, actionId, in)) {
        rsp->complete();
        return;
      }
      if (byHook(this, rsp, actionId, in)) return;
      break;
    case PD_ACT_COMPLETE_MIGRATION:
      if (!pCurrentDomain) {
        sendCatalogError(rsp, actionId,
                         pkg_error(6, 12, "PeerDomainRccp::invokeClassAction", __LINE__, __FILE__, nullptr));
        rsp->complete();
        return;
      }
      if (byHook(this, rsp, actionId, in)) return;
      break;
    case PD_ACT_INFORM_CONFIG_DELTAS:
      break;  // no handler anywhere: always a bad action
    default:
      if (actionId <= PD_ACT_SELECT_CSSK && byHook(this, rsp, actionId, in)) return;
      break;
  }
  badAction(rsp, actionId);
}

}  // namespace domainrm
