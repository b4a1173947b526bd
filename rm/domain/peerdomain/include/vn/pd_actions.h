// The class actions of ZRQ.PeerDomain: their ids (the row of the class-action table) and the
// seam through which a build serves the actions this daemon has no handler for yet.
#ifndef VN_PD_ACTIONS_H
#define VN_PD_ACTIONS_H

#include <cstdint>
#include <functional>
#include <vector>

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

// The readers of the other requests, each as its handler takes it: false for anything that is
// not such a request (the handler's input error). Pointers point into the request; a text or
// handle element whose pointer is null is no element of its type.

// "StartNode": name, handle, the sender's version (or a marker), the start index, n and the n
// addresses, then nothing or the five elements of the shared key. The index is taken mod n
// and the addresses are read by it, so n = 0, a start not below n, fewer than 5 + n elements,
// an address that is not a text, or a key block of other than five elements (or types) is no
// request.
struct StartNodeRequest {
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
  uint64_t version = 0;
  uint32_t startIndex = 0;
  std::vector<const char*> addrs;
  bool hasKey = false;
  const vn_binary_t* encryptedKey = nullptr;
  const vn_binary_t* signature = nullptr;
  uint64_t keyVersion = 0;
  uint32_t keyLastUpdate = 0;
  uint32_t senderNodeNumber = 0;
};
bool readStartNodeRequest(const vn_structured_data_t* in, StartNodeRequest& out);

// "PropagateConfig" as its entry reads it: the request code and the domain name (the rest is
// the propagation's).
struct PropagateConfigEntry {
  uint32_t requestCode = 0;
  const char* domainName = nullptr;
};
bool readPropagateConfigEntry(const vn_structured_data_t* in, PropagateConfigEntry& out);

// "GetConfigDeltas": name, handle, the requester's versions and an optional send-all flag.
struct GetConfigDeltasRequest {
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
  const vn_binary_t* versions = nullptr;
  uint32_t sendAll = 0;
};
bool readGetConfigDeltasRequest(const vn_structured_data_t* in, GetConfigDeltasRequest& out);

// "TestNetConnectivity": two or more arrays of address texts.
bool readTestNetConnectivityRequest(const vn_structured_data_t* in, std::vector<const vn_array_t*>& out);

// "InformCritRsrc": an owner's name (not empty) and its state 0 to 2.
struct InformCritRsrcRequest {
  const char* owner = nullptr;
  uint32_t state = 0;
};
bool readInformCritRsrcRequest(const vn_structured_data_t* in, InformCritRsrcRequest& out);

// "CompleteMigration": every element optional, each present one of its type.
struct CompleteMigrationRequest {
  uint32_t options = 0, migrateAll = 0, timeOut = 0;
  const char* newActVer = nullptr;
  const char* origin = nullptr;
  uint32_t present = 0;  // elements given
};
bool readCompleteMigrationRequest(const vn_structured_data_t* in, CompleteMigrationRequest& out);

// "ResolveOpQuorumTie": the ownership, 0 or 1. "SetQuorumState": the state to impose, 0 to 2.
bool readResolveOpQuorumTieRequest(const vn_structured_data_t* in, uint32_t& ownership);
bool readSetQuorumStateRequest(const vn_structured_data_t* in, uint32_t& state);

// "SyncConfig": name (null or empty: the current domain), handle, the target names (at least
// one), continue-if-error and force.
struct SyncConfigRequest {
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
  const vn_array_t* targets = nullptr;
  uint32_t continueIfError = 0, force = 0;
};
bool readSyncConfigRequest(const vn_structured_data_t* in, SyncConfigRequest& out);

// "SelectCSSK": four elements, or eight with the key.
struct SelectCSSKRequest {
  uint32_t requestType = 0;
  const vn_resource_handle_t* rh = nullptr;
  const char* originAddr = nullptr;
  uint32_t originNodeNumber = 0;
  bool hasKey = false;
  const vn_binary_t* encryptedKey = nullptr;
  const vn_binary_t* signature = nullptr;
  uint64_t keyVersion = 0;
  const vn_binary_t* nodeMap = nullptr;
};
bool readSelectCSSKRequest(const vn_structured_data_t* in, SelectCSSKRequest& out);

// ---- What StartNode calls on its way ----
// Run on the configuration fetch's target vector before it runs (tests set its pinger and
// session opener); unset, the vector's own.
extern std::function<void(KVQTargetVector&)> startNodeSyncVectorHook;
// The shared key of a StartNode: taken over from a request's key block (verified, decrypted,
// installed with its version and last-update time, under the domain's key lock); the domain's
// key type; a key selection begun. The key take-over has no body in this build: unset, a
// request with a key block fails; the other two default to the domain's own calls.
struct StartNodeKeyCalls {
  std::function<void(PeerDomainRcp* d, const StartNodeRequest& req)> takeOver;
  std::function<uint32_t(PeerDomainRcp* d)> cachedType;
  std::function<void(PeerDomainRcp* d, Propagation* p)> select;
};
extern StartNodeKeyCalls startNodeKeyCalls;

}  // namespace domainrm

#endif
