// Class actions of ZRQ.PeerDomain on one other node each, run as targets of a KVQTargetVector:
// StartNodeOp brings a node's daemon into the domain (StartNode, with InitConfig and RemoveConfig
// as it needs them), UpdateConfigOp fetches and commits the configuration changes a node that is
// ahead holds (GetConfigDeltas), TestConnectivityOp asks a node whether it reaches addresses
// (TestNetConnectivity), GetDomainStateOp asks a node of another partition for its domain's state
// (GetDomainState).
//
// Answers are another node's words: every element is taken by index and type, a count past the
// answer's reads as absent, and the change stream of GetConfigDeltas is committed only after the
// version-update object validated it whole. A bad answer is that target's error.
#ifndef VN_DRM_DELTAS_H
#define VN_DRM_DELTAS_H

#include <cstdint>
#include <functional>

#include "drm_parallel.h"
#include "vn/cu_types.h"
#include "vn/rmac.h"
#include "vn/rmf3v.h"
#include "vn/sec_types.h"

namespace domainrm {

class PeerDomainRcp;

// A resource's operational state as the broker reports it (1 online, 2 offline, 4 stuck online,
// 5 pending online).
using kvq_opstate_t = uint32_t;

// Markers of StartNode input element 2 in place of the caller's configuration version.
constexpr uint64_t kStartNodeForceResync = 0x8000000000000001ull;
constexpr uint64_t kStartNodeNoFetch = 0x8000000000000002ull;

// StartNode result codes.
enum : uint32_t {
  STARTNODE_ONLINE_STARTED = 0,   // the domain is being brought online there
  STARTNODE_IN_PROGRESS = 1,      // a state change of the domain is already running there
  STARTNODE_OTHER_DOMAIN = 2,     // the node is online in another domain
  STARTNODE_ALREADY_ONLINE = 3,   // already online in this domain
  STARTNODE_NOT_DEFINED = 4,      // the domain is not defined there
};

// UpdateConfigOp results.
enum : uint32_t { UPDCFG_COMMITTED = 1, UPDCFG_RUNNING_OR_APPLY_FAILED = 2, UPDCFG_NOT_ANSWERED = 3 };

// How the operations submit their class action on the worker's session. Unset: the session's
// submitRequest. Tests (and the rig's kit) set it to answer without a broker; a set one may be
// handed a null session.
using ClassActionTransport =
    std::function<int(RMACSessionV1* session, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb)>;
void setClassActionTransport(ClassActionTransport t);

class StartNodeOp : public RMACClassActionCallbackV1, public KVQTargetInfo {
 public:
  // privKey: this node's private host key when the shared key goes with the request (not
  // owned), else null.
  StartNodeOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count, PeerDomainRcp* domain,
              uint8_t updConfigNeeded, sec_key_t privKey);
  ~StartNodeOp() override;

  // opData: the StartNode input (vn_structured_data_t), elements 0 to 4 and the addresses.
  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  uint32_t getResultCode() const { return itsResultCode; }
  uint64_t getResultNodeId() const { return itsResultNodeId; }

 private:
  uint32_t itsResultCode = 0;
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;
  PeerDomainRcp* pItsDomainRcp;
  uint32_t itsNodeNumber = 0;
  uint8_t itsUpdConfigNeeded;
  uint64_t itsResultNodeId = 0;
  sec_key_t lclPrivKey;
};

class UpdateConfigOp : public RMACClassActionCallbackV1, public KVQTargetInfo {
 public:
  // No address: the caller adds them (addIpAddr).
  UpdateConfigOp(const char* nodeName, uint64_t nodeId, PeerDomainRcp* domain, uint32_t forceResync);
  ~UpdateConfigOp() override;

  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  uint32_t getResult() const { return itsResultCode; }

 private:
  uint32_t itsResultCode = UPDCFG_NOT_ANSWERED;
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;
  PeerDomainRcp* pItsRcp;
  vorn_rmf3v::RMVerUpd* pItsVerUpd = nullptr;
  uint32_t force_resync;
};

class TestConnectivityOp : public RMACClassActionCallbackV1, public KVQTargetInfo {
 public:
  // Input element 0 is `from`, elements 1 to n the arrays of `to` (all arrays of strings; the
  // arrays stay the caller's and must outlive the operation).
  TestConnectivityOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count, vn_array_t* from,
                     vn_array_t* const* to, uint32_t n);
  ~TestConnectivityOp() override;

  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  uint32_t getConnectivityStatus() const { return itsConnectivityStatus; }

 private:
  uint32_t itsConnectivityStatus = 0;
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;
  vn_structured_data_t* pItsPingInfo = nullptr;  // owned (malloc)
};

class GetDomainStateOp : public RMACClassActionCallbackV1, public KVQTargetInfo {
 public:
  GetDomainStateOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count);
  ~GetDomainStateOp() override;

  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  uint32_t getResultCode() const { return itsResultCode; }
  uint32_t isValid() const { return itsValid; }
  kvq_opstate_t getOpState() const { return itsOpState; }
  uint32_t getOpQuorumState() const { return itsOpQuorumState; }
  uint64_t getConfigVersion() const { return itsConfigVersion; }
  const vn_resource_handle_t* getRH() const { return &itsRH; }
  uint32_t getNodeCount() const { return itsNodeCount; }
  uint32_t getCritRsrcState() const { return itsCritRsrcState; }
  uint32_t getMinNodeNumber() const { return itsMinNodeNumber; }
  // The answering node's id (the target's own is KVQTargetInfo::getNodeId).
  uint64_t getNodeId() const { return itsNodeId; }

 private:
  uint32_t itsResultCode = 0;
  uint32_t itsValid = 0;
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;
  kvq_opstate_t itsOpState = kvq_opstate_t(2);
  uint32_t itsOpQuorumState = 0;
  uint32_t itsCritRsrcState = 0;
  uint32_t itsNodeCount = 0;
  uint64_t itsConfigVersion = 0;
  uint32_t itsMinNodeNumber = 0;
  vn_resource_handle_t itsRH{};
  uint64_t itsNodeId = 0;
};

}  // namespace domainrm

#endif
