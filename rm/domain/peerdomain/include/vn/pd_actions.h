// The class actions of ZRQ.PeerDomain: their ids (the row of the class-action table) and the
// seam through which a build serves the actions this daemon has no handler for yet.
#ifndef VN_PD_ACTIONS_H
#define VN_PD_ACTIONS_H

#include <cstdint>
#include <functional>

#include "domainrm.h"

namespace domainrm {

enum PdActionId : uint32_t {
  PD_ACT_PROPAGATE_CONFIG = 0,
  PD_ACT_GET_CONFIG_DELTAS = 1,
  PD_ACT_INFORM_CONFIG_DELTAS = 2,
  PD_ACT_HARVEST = 3,
  PD_ACT_INIT_CONFIG = 4,
  PD_ACT_REMOVE_CONFIG = 5,
  PD_ACT_START_NODE = 6,
  PD_ACT_TEST_NET_CONNECTIVITY = 7,
  PD_ACT_INFORM_CRIT_RSRC = 8,
  PD_ACT_COMPLETE_MIGRATION = 9,
  PD_ACT_RESOLVE_OP_QUORUM_TIE = 10,
  PD_ACT_GET_DOMAIN_STATE = 11,
  PD_ACT_SYNC_CONFIG = 12,
  PD_ACT_SET_QUORUM_STATE = 13,
  PD_ACT_UPDATE_KEY = 14,
  PD_ACT_SELECT_CSSK = 15,
};

// Serves a class action the dispatch has no handler for. It returns false to leave the
// action alone (the dispatch then answers the framework's bad-action error); when it returns
// true it has answered and completed the response (or redirected it) itself. Set once before
// the daemon serves requests; unset, every such action is a bad action.
using PeerDomainActionHook = std::function<bool(PeerDomainRccp* rccp, vorn_rmf3v::RMActionResponse* rsp,
                                                uint32_t actionId, const vn_structured_data_t* in)>;
extern PeerDomainActionHook peerDomainActionHook;

// A Harvest request as it may be served: six elements of types 3, 8, 10, 3, 3, 3 and no null
// text or handle. The pointers point into the request.
struct HarvestRequest {
  uint32_t options = 0;  // 0x10: a re-harvest of a member
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
  uint32_t tsPort = 0, gsPort = 0, kvqPort = 0;
};
bool readHarvestRequest(const vn_structured_data_t* in, HarvestRequest& out);

}  // namespace domainrm

#endif
