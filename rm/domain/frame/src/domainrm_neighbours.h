// The classes of the peer-domain, peer-node, tie-breaker, network and parameter families as the
// frame calls them: every operation the frame and the families call of each other. What needs
// only the frame is built (domainrm_neighbours.cpp); the rest are the stand-ins at the end of
// this header, each replaced by its family's own definition without a change to a caller.
#ifndef VN_DOMAINRM_NEIGHBOURS_H
#define VN_DOMAINRM_NEIGHBOURS_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vn/rmf3v.h"
#include "vn/rmf_errors.h"

namespace domainrm {

class DomainRMVuva;
class Propagation;
class KVQTargetVector;

// The default-domain file: "IW" or the domain this node brings online at start.
extern const char* const defdomainfile;
// One whole line, at most size-1 characters of it kept (its newline when it fits); null at end.
char* fgets_trunc(char* buf, int size, std::FILE* f);
int isInterfaceVirtual(const char* name);
void requestReEvaluateNeworkInterfaceOpStates();

struct ssStatus {
  char name[30];
  uint16_t status;  // 1 active
  pid_t pid;
};

// ---- Group services (the controller, provider, subscribers and dispatch threads) ----------

enum { DOMRM_GS_NO_RESPONSIVENESS = 0, DOMRM_GS_CRIT_RESPONSIVENESS = 1, DOMRM_GS_NO_CRIT_RESPONSIVENESS = 2 };
enum { GP_VS_SOCK_CREATE_FAILED = 17, GP_VS_SOCK_INIT_FAILED = 18, GP_VS_CONNECT_FAILED = 19 };

class DomainRMController {
 public:
  explicit DomainRMController(DomainRMVuva* cp) : cp_(cp) {}
  virtual ~DomainRMController() = default;
  virtual int initialize();
  virtual int quit();
  virtual void setResponsiveness(int kind, int sensitivity, int period);
  DomainRMVuva* getVuva() const { return cp_; }

 private:
  DomainRMVuva* cp_;
};

class DomainRMProvider {
 public:
  DomainRMProvider(const char* groupName, int instance, DomainRMController* c)
      : name_(groupName ? groupName : ""), instance_(instance), c_(c) {}
  virtual ~DomainRMProvider() = default;
  const char* getGroupName() const { return name_.c_str(); }
  virtual bool isJoined();
  virtual int getGroupLeaderNodeNumber();
  virtual int getNumProviders();
  virtual int joinGroup();
  virtual int goodbyeGroup();
  virtual void setKVQConnectedState(int up);

 private:
  std::string name_;
  int instance_;
  DomainRMController* c_;
};

class DomainRMSubscriber {
 public:
  DomainRMSubscriber(const char* group, int flags, DomainRMController* c) : group_(group), flags_(flags), c_(c) {}
  virtual ~DomainRMSubscriber() = default;
  const char* getGroupName() const { return group_.c_str(); }
  int getFlags() const { return flags_; }

 private:
  std::string group_;
  int flags_;
  DomainRMController* c_;
};
class QuorumSubscriber : public DomainRMSubscriber {
 public:
  using DomainRMSubscriber::DomainRMSubscriber;
};
enum { GP_VS_SUBSCRIBE_DELTAS_ONLY = 6, GP_VS_SUBSCRIBE_ALL_MEMBERSHIP = 14, GP_VS_SUBSCRIBE_STATE_AND_MEMBERSHIP = 15,
       GP_VS_SUBSCRIBE_PERSISTENCE = 512 };

class DomainRMGroupThread {
 public:
  explicit DomainRMGroupThread(DomainRMController* c) : c_(c) {}
  virtual ~DomainRMGroupThread() = default;
  virtual void start(void* arg);
  virtual void join();

 private:
  DomainRMController* c_;
};

// ---- Peer domain (class ZRQ.PeerDomain) ---------------------------------------------------

class PeerDomainRccp;

class PeerDomainRcp : public vorn_rmf3v::RMRcp {
 public:
  PeerDomainRcp(const vn_resource_handle_t* h, PeerDomainRccp* c, const char* name, const char* id,
                const char* activeVersion);
  ~PeerDomainRcp() override;

  // The domain's version-update object over its seven objects, made at the first use and
  // counted; releaseVerUpd drops one use and the object with the last.
  vorn_rmf3v::RMVerUpd* obtainVerUpd();
  void releaseVerUpd();
  uint64_t getConfigVersion();
  void getConfigInfo(uint64_t* version, struct NetIfInfo** list);
  [[noreturn]] void exitAndRestart(int code, int tmpl, int errType, const char* file, int line, const char* version,
                                   const void* detail, int detailLen, int stopGS);
  void setOpQuorumState(int state);
  int getOpQuorumState() const { return opQuorumState_; }
  const char* getVORNActiveVersion() const { return activeVersion_.c_str(); }
  uint32_t getVORNActiveVersionNum() const;
  const char* getName() const { return name_.c_str(); }
  const char* getDomainId() const { return id_.c_str(); }
  PeerDomainRccp* getRccp() const { return rccp_; }
  int getFanout() const { return fanout_; }
  void setFanout(int f) { fanout_ = f; }
  uint32_t getMixedVersions() const { return mixed_; }
  void setMixedVersions(uint32_t f);
  uint32_t getQuorumType() const { return quorumType_; }
  int getOpState() const { return opState_; }
  int getCachedNodeNum();

  // Stand-ins (below).
  int configCoordinationAction(const char* domainName, int proposer, int request, const char* nodeName);
  int getNodeNumber(uint64_t nodeId, int flag);
  const char* getNodeName(uint64_t nodeId);
  uint64_t getGroupLeader();
  uint32_t getTSPort();
  uint32_t getGSPort();
  uint32_t getKVQPort();
  const char* getQuorumGroupName();
  void haltOS();
  int hasCritRsrc();
  void newGroupLeader(int nodeNumber);
  Propagation* getPropagation();
  void offlineNode(int remove, void* nodes, void* thread);
  void online();
  void onlineFailedBailOut();
  void OnlineFromPropag();
  void onlineNode(void* thread);
  void prepNewVORNVerLcl(uint32_t packed);
  int quorumCoordinationAction(const char* domainName, int type, int status, void* added, void* removed, void* newNodes,
                               const char* nodeName);
  uint32_t getCachedCSSKType();
  void selectCSSK(Propagation* p);
  int handleCSSKUpdatePhases(int phase, const void* data, uint32_t len);
  int handleCSSKEnablePhases(int phase, const void* data, uint32_t len);
  int handleCSSKDisablePhases(int phase);

 private:
  PeerDomainRccp* rccp_;
  std::string name_, id_, activeVersion_;
  std::mutex m_;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  int vuUses_ = 0;
  int opQuorumState_ = 2;
  int opState_ = 2;
  int fanout_ = 32;
  uint32_t mixed_ = 0;
  uint32_t quorumType_ = 0;
  int nodeNum_ = -1;
};

class PeerDomainRccp : public vorn_rmf3v::RMRccp {
 public:
  PeerDomainRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp);
  ~PeerDomainRccp() override;

  DomainRMVuva* getVuva() const { return cp_; }
  // The domain file (current or default) becomes one line: the id, or "IW" for none.
  void changeDomainFile(const char* path, const char* domainId);
  // The first word of a domain file (256 bytes at most); RMOperError when it does not open.
  char* readDomainFile(const char* path);
  const char* getIWDomainId() const { return "IW"; }
  // The status of each subsystem through the controller (three tries each); *out is new[].
  void getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount);
  // Request `code` with the argument text to a subsystem; *result 0, or the reply's status.
  void sendReqSubsystem(const char* subsys, int code, const char* args, int* result);
  void refreshSubsystems(int count, ...);
  void clearStateChange();
  bool isBeingStateChanged();
  void stopAnyPropagations();

  // Stand-ins (below).
  int negotiateMerge(uint32_t otherNodeNumber, uint32_t otherAddr);
  void prepTargets(KVQTargetVector* targets, int continueOnError);
  void harvestRemoteNodes(int op, const char* domainName, const vn_resource_handle_t* rh, int ts, int gs, int kvq,
                          KVQTargetVector* targets);
  void removeConfigRemoteNodes(const char* domainName, const vn_resource_handle_t* rh, KVQTargetVector* targets);
  void* setStateChange();

 private:
  DomainRMVuva* cp_;
  std::mutex stateM_;
  bool stateChange_ = false;
};

extern PeerDomainRccp* pPeerDomainRccp;
extern PeerDomainRcp* pCurrentDomain;
void stopRcpProp(vorn_rmf3v::RMRcp* r, void* arg);

// ---- Classes made by instantiateRccp ---------------------------------------------------------

// The frame's form of a class control point the table creates with a version-update object.
class DomainClassRccp : public vorn_rmf3v::RMRccp {
 public:
  DomainClassRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp, vorn_rmf3v::RMVerUpd* vu);
  DomainRMVuva* getVuva() const { return cp_; }
  vorn_rmf3v::RMVerUpd* domainVerUpd() const { return vu_; }

 private:
  DomainRMVuva* cp_;
  vorn_rmf3v::RMVerUpd* vu_;
};

class PeerNodeRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~PeerNodeRccp() override;
  // Stand-ins (below).
  void setKVQDomainDefn(vorn_rmf::RMTree* tree);
  int isVersionCompat(uint32_t packed);
  void retryPubKeyDetectionIfNecessary();
  void schedNodeInfoUpd(int seconds, int micro);
  void unschedNodeInfoUpd();
  int getNumNodes_Offline(vorn_rmf::RMTree* tree);
  int lookupNodeNumberFromTree(uint64_t nodeId, vorn_rmf3v::RMVerUpd* vu);
};
class NetworkInterfaceRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~NetworkInterfaceRccp() override;
  // Stand-ins (below).
  void reconstructNetworkInterfaceRcps();
  void eraseUpdatesForNode(uint64_t nodeId);
  static void freeNetIfInfo(struct NetIfInfo* list);
};
class CommunicationGroupRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~CommunicationGroupRccp() override;
  // No communication groups yet: both 0.
  void GetMaxSensitivityAndPeriod(int* sensitivity, int* period);
};
class VORNParametersRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~VORNParametersRccp() override;
  static void forkChildGetPinDflts() {}
  static void forkChildRestorePinLims() {}
  void SetThreadPriorities();
  uint32_t getCSSKType() { return 0; }
  uint32_t getCSSKLastUpdate() { return 0; }
  const char* cvtCSSKTypeToStr(uint32_t type);
  void unschedAndDoUpdateCSSK();
};
class TieBreakerRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~TieBreakerRccp() override;
  vorn_rmf3v::RMRcp* findRcpByName(const char* name);
};

extern PeerNodeRccp* pPeerNodeRccp;
extern NetworkInterfaceRccp* pNetworkInterfaceRccp;
extern CommunicationGroupRccp* pCommunicationGroupRccp;
extern VORNParametersRccp* pVORNParametersRccp;
extern TieBreakerRccp* pTieBreakerRccp;

// ---- Stand-ins ---------------------------------------------------------------------------
// Each fails with "not built" (RMOperError, ENOSYS) or answers the value of a node in no domain.

[[noreturn]] inline void notBuilt(const char* what) {
  throw vorn_rmf::RMOperError(what, __LINE__, __FILE__, "not built", ENOSYS);
}

inline int DomainRMController::initialize() { return GP_VS_CONNECT_FAILED; }
inline int DomainRMController::quit() { return 0; }
inline void DomainRMController::setResponsiveness(int, int, int) {}
inline bool DomainRMProvider::isJoined() { return false; }
inline int DomainRMProvider::getGroupLeaderNodeNumber() { return 0; }
inline int DomainRMProvider::getNumProviders() { return 0; }
inline int DomainRMProvider::joinGroup() { return GP_VS_CONNECT_FAILED; }
inline int DomainRMProvider::goodbyeGroup() { return GP_VS_CONNECT_FAILED; }
inline void DomainRMProvider::setKVQConnectedState(int) {}
inline void DomainRMGroupThread::start(void*) {}
inline void DomainRMGroupThread::join() {}

inline int PeerDomainRcp::configCoordinationAction(const char*, int, int, const char*) { notBuilt("configCoordinationAction"); }
inline int PeerDomainRcp::getNodeNumber(uint64_t, int) { return -1; }
inline const char* PeerDomainRcp::getNodeName(uint64_t) { return nullptr; }
inline uint64_t PeerDomainRcp::getGroupLeader() { return 0; }
inline uint32_t PeerDomainRcp::getTSPort() { return 0; }
inline uint32_t PeerDomainRcp::getGSPort() { return 0; }
inline uint32_t PeerDomainRcp::getKVQPort() { return 0; }
inline const char* PeerDomainRcp::getQuorumGroupName() { return ""; }
inline void PeerDomainRcp::haltOS() { notBuilt("haltOS"); }
inline int PeerDomainRcp::hasCritRsrc() { return 0; }
inline void PeerDomainRcp::newGroupLeader(int) {}
inline Propagation* PeerDomainRcp::getPropagation() { return nullptr; }
inline void PeerDomainRcp::offlineNode(int, void*, void*) { notBuilt("offlineNode"); }
inline void PeerDomainRcp::online() { notBuilt("online"); }
inline void PeerDomainRcp::onlineFailedBailOut() { notBuilt("onlineFailedBailOut"); }
inline void PeerDomainRcp::OnlineFromPropag() { notBuilt("OnlineFromPropag"); }
inline void PeerDomainRcp::onlineNode(void*) { notBuilt("onlineNode"); }
inline void PeerDomainRcp::prepNewVORNVerLcl(uint32_t) {}
inline int PeerDomainRcp::quorumCoordinationAction(const char*, int, int, void*, void*, void*, const char*) { return 1; }
inline uint32_t PeerDomainRcp::getCachedCSSKType() { return 0; }
inline void PeerDomainRcp::selectCSSK(Propagation*) { notBuilt("selectCSSK"); }
inline int PeerDomainRcp::handleCSSKUpdatePhases(int, const void*, uint32_t) { return -2; }
inline int PeerDomainRcp::handleCSSKEnablePhases(int, const void*, uint32_t) { return -2; }
inline int PeerDomainRcp::handleCSSKDisablePhases(int) { return -2; }
inline int PeerDomainRccp::negotiateMerge(uint32_t, uint32_t) { return 0; }
inline void PeerDomainRccp::prepTargets(KVQTargetVector*, int) { notBuilt("prepTargets"); }
inline void PeerDomainRccp::harvestRemoteNodes(int, const char*, const vn_resource_handle_t*, int, int, int,
                                               KVQTargetVector*) {
  notBuilt("harvestRemoteNodes");
}
inline void PeerDomainRccp::removeConfigRemoteNodes(const char*, const vn_resource_handle_t*, KVQTargetVector*) {
  notBuilt("removeConfigRemoteNodes");
}
inline void PeerNodeRccp::setKVQDomainDefn(vorn_rmf::RMTree*) {}
inline int PeerNodeRccp::isVersionCompat(uint32_t) { return 1; }
inline void PeerNodeRccp::retryPubKeyDetectionIfNecessary() {}
inline void PeerNodeRccp::schedNodeInfoUpd(int, int) {}
inline void PeerNodeRccp::unschedNodeInfoUpd() {}
inline int PeerNodeRccp::getNumNodes_Offline(vorn_rmf::RMTree*) { return 0; }
inline int PeerNodeRccp::lookupNodeNumberFromTree(uint64_t, vorn_rmf3v::RMVerUpd*) { return -1; }
inline void NetworkInterfaceRccp::reconstructNetworkInterfaceRcps() {}
inline void NetworkInterfaceRccp::eraseUpdatesForNode(uint64_t) {}
inline const char* VORNParametersRccp::cvtCSSKTypeToStr(uint32_t t) { return t == 0 ? "CSSKTYPE_None" : nullptr; }
inline void VORNParametersRccp::unschedAndDoUpdateCSSK() {}
inline void CommunicationGroupRccp::GetMaxSensitivityAndPeriod(int* s, int* p) {
  *s = 0;
  *p = 0;
}
inline vorn_rmf3v::RMRcp* TieBreakerRccp::findRcpByName(const char*) { return nullptr; }

}  // namespace domainrm

#endif
