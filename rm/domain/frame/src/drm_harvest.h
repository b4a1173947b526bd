// Harvesting other nodes before they join a domain: the class action "Harvest" of
// ZRQ.PeerDomain on each node through the parallel-operation engine, one HarvestInfo target a
// node; the same targets then place the domain definition ("InitConfig") or remove it
// ("RemoveConfig") and carry what was harvested to the caller. HarvestKey reads a node's public
// host key from its ZRQ.HostPublic resource.
//
// Everything a node answers is checked before it is kept: an answer that breaks a bound below,
// or a text that is not a plain word (a blank, a control character or a line end would forge
// fields of corosync.conf, the node file or the trusted host list), is refused whole as that
// target's error, and a refused Harvest disables the target like an error answer does.
#ifndef VN_DRM_HARVEST_H
#define VN_DRM_HARVEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "drm_parallel.h"
#include "vn/cu_types.h"
#include "vn/rmac.h"

namespace domainrm {

// Bounds of a Harvest answer (per node) and of a key answer.
constexpr size_t kHarvestMaxInterfaces = 256;  // interface records kept per node
constexpr size_t kHarvestMaxName = 64;         // interface and device names
constexpr size_t kHarvestMaxAddr = 45;         // numeric IPv4 or IPv6 texts (addresses, masks)
constexpr size_t kHarvestMaxHwAddr = 64;       // hardware address text
constexpr size_t kHarvestMaxPath = 1024;       // device path name
constexpr size_t kHarvestMaxVersion = 32;      // code version text
constexpr size_t kHarvestMaxCSSKTypes = 64;    // shared-key type codes
constexpr size_t kHarvestMaxSecCfg = 4096;     // security configuration bytes

// The operations a HarvestInfo run does (HarvestInfoParms::op).
enum : uint32_t { HARVEST_OP_HARVEST = 0, HARVEST_OP_INITCONFIG = 1, HARVEST_OP_REMOVECONFIG = 2, HARVEST_OP_REHARVEST = 3 };

// The operation data of a HarvestInfo run: the caller's, read by every worker.
struct HarvestInfoParms {
  uint32_t op = HARVEST_OP_HARVEST;
  const char* pDomainName = nullptr;
  const vn_resource_handle_t* pRH = nullptr;
  union {
    struct {
      uint32_t tsPort, gsPort, kvqPort;
    } harvest;
    struct {
      uint32_t tsPort, gsPort, kvqPort;
      const char* pVORNVersion;
      uint32_t mixedVersions;
      const vn_binary_t* pConfigData;
      uint32_t lenConfigData;
      uint32_t forceReplace;
      uint32_t quorumType;
    } initConfig;
    struct {
      uint32_t rsvd;
    } removeConfig;
    struct {
      uint32_t rharvest;
    } reharvest;
  } u{};
};

class HarvestInfo : public RMACClassActionCallbackV1, public KVQTargetInfo {
 public:
  // No address yet: the caller adds them with addIpAddr.
  explicit HarvestInfo(const char* nodeName);
  ~HarvestInfo() override;

  // opData: a HarvestInfoParms. An op outside 0 to 3 is this target's error.
  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  int hasBeenHarvested() const { return itsHarvested; }
  int hasBeenSeeded() const { return itsSeeded; }
  void hasBeenSeeded(uint32_t v) { itsSeeded = v; }
  uint32_t getNodeNumber() const { return itsNodeNumber; }
  void setNodeNumber(uint32_t n) { itsNodeNumber = n; }
  const vn_resource_handle_t* getResourceHandle() const { return &itsResourceHandle; }
  void setResourceHandle(const vn_resource_handle_t* h);
  uint32_t getDomainExist() const { return itsDomainExist; }
  void setDomainExist(uint32_t v) { itsDomainExist = v; }
  // Length word and bytes, a host public-key token; null until an answer held one.
  const vn_binary_t* getPublicKey() const { return pItsPublicKey; }
  // Null when the answer named none.
  const char* getVORNVersion() const { return pItsVORNVersion.empty() ? nullptr : pItsVORNVersion.c_str(); }
  const std::vector<std::string>& getNodeNames() const { return pItsNodeNames; }
  // The non-null names of the array, in order.
  void setNodeNames(const char* const* names, int count);
  // The shared-key type codes the node supports (4 bytes a code in the answer).
  const std::vector<uint32_t>& getCSSKTypes() const { return CSSKTypes; }
  // The node's security configuration, opaque bytes (empty when none).
  const std::vector<uint8_t>& getSecCfgInfo() const { return secCfgInfo; }
  uint32_t getIsQuorumNode() const { return isQuorumNode; }
  void setIsQuorumNode(uint32_t v) { isQuorumNode = v; }
  uint32_t getIsPreferredGSGL() const { return isPreferredGSGL; }
  void setIsPreferredGSGL(uint32_t v) { isPreferredGSGL = v; }
  const char* getHostName() const { return getName(); }

  int getNumNetworkInterfaces() const { return int(pItsNetworkInterfaceInfo.size()); }
  // Null past the end or for a record already handed over.
  NetIfInfo* getNetIfInfo(int index) const;
  // The same, and the caller owns the record from now on.
  NetIfInfo* getAndForgetNetIfInfo(int index);
  // One record from its values (heartbeat word and subnet computed here).
  void addNetworkInterface(const char* name, uint32_t variety, const char* ipAddr, const char* mask, uint64_t nodeId,
                           const vn_resource_handle_t* rh, const char* dstAddr, const char* deviceName, uint32_t flags,
                           uint32_t adapterType, int32_t adapterLID, uint32_t adapterNetworkID,
                           uint64_t adapterNetworkID64, uint32_t adapterPortID, const char* hardwareAddress,
                           const char* devicePathName);
  // Takes over a record: a preferred one (bit 31) to the front, any other to the end.
  void addNetworkInterface(NetIfInfo* ni);

  // Same node id: 1 when both hold the same number of interfaces and every address of
  // `other` is one of ours, else -1. Different node ids: 100 + the index of our first usable
  // interface whose address a usable interface of `other` has, else 0.
  int compare(const HarvestInfo& other) const;

 private:
  void handleHarvest(uint32_t errNum, const cu_error_t* err, vn_structured_data_t** sds, uint32_t nSds);
  [[noreturn]] void raiseAnswerError(uint32_t errNum, const cu_error_t* err);

 protected:
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;  // of the running operation

 private:
  RMACInvokeClassActionRequestV1* pItsAction = nullptr;  // only while doOperation runs
  uint32_t itsSeeded = 0;
  uint32_t itsHarvested = 0;
  uint32_t itsNodeNumber = 0;
  vn_resource_handle_t itsResourceHandle;
  vn_binary_t* pItsPublicKey = nullptr;  // malloc'ed
  uint32_t itsDomainExist = 1;
  std::vector<std::string> pItsNodeNames;
  std::string pItsVORNVersion;
  std::vector<NetIfInfo*> pItsNetworkInterfaceInfo;  // owned; null once handed over
  std::vector<uint32_t> CSSKTypes;
  std::vector<uint8_t> secCfgInfo;
  uint32_t isQuorumNode = 1;
  uint32_t isPreferredGSGL = 1;
};

class HarvestKey : public RMACQueryResourcesCallbackV1, public KVQTargetInfo {
 public:
  HarvestKey(const char* hostName, uint32_t index);
  ~HarvestKey() override;

  void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData) override;
  int handleCallback(RMACResponseBaseV1* rsp) override;

  uint32_t getIndex() const { return itsIndex; }
  // Length word and bytes of the node's public host-key token; null when it had none.
  const vn_binary_t* getPubKey() const { return pItsPubKey; }

 private:

 protected:
  vorn_rmf::RMErrorList* pItsErrorList = nullptr;  // of the running operation

 private:
  uint32_t itsIndex;
  vn_binary_t* pItsPubKey = nullptr;  // malloc'ed
};

// The vector's sessions for key fetches: each offers mechanism "none" alone (this node is not yet
// trusted there; the node's ZRQ.HostPublic grants unauthenticated reads), without IP
// authentication; no other session of the process changes. Then the fetch of every enabled
// HarvestKey target ("getKeyTargets").
void useKeyFetchSessions(KVQTargetVector& v);
void fetchHostKeys(KVQTargetVector& v);

// The checks a harvested key passes: a public host token whose header the security library
// reads, at most SEC_HOSTKEY_MAX bytes.
bool harvestKeyAcceptable(const uint8_t* bytes, size_t len);
// A text that may stand as one field: 1 to `max` bytes, none a blank, control character or DEL.
bool harvestWordAcceptable(const char* text, size_t max);
// A numeric IPv4 or IPv6 text of at most 45 characters.
bool harvestAddrAcceptable(const char* text);

}  // namespace domainrm

#endif
