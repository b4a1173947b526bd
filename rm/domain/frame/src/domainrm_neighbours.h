// The classes of the peer-domain, peer-node, tie-breaker, network and parameter families as the
// frame calls them: every operation the frame and the families call of each other. What needs
// only the frame is built (domainrm_neighbours.cpp); the rest are the stand-ins at the end of
// this header, each replaced by its family's own definition without a change to a caller.
#ifndef VN_DOMAINRM_NEIGHBOURS_H
#define VN_DOMAINRM_NEIGHBOURS_H

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/rmf3v.h"
#include "vn/rmf_errors.h"

namespace domainrm {

class DomainRMVuva;
class Propagation;
class KVQTargetVector;
class PeerNodeRcp;
class NetworkInterfaceRcp;
class TieBreakerRcp;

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

}  // namespace domainrm
#include "domainrm_group.h"
namespace domainrm {

// ---- Peer domain (class ZRQ.PeerDomain) ---------------------------------------------------
// Defined in rm/domain/peerdomain (the class control point, the domain resource, its
// version-update object); what the later sequences add is still a stand-in below.

class PeerDomainRccp;
class StateChangeThread;
class NodeIdMapCache;
struct NodeIdMap;

class PeerDomainRcp : public vorn_rmf3v::RMRcp {
 public:
  // A domain the node is defined in, from its row: name, ports, active level, mixed-levels
  // flag, quorum type, variety; the identifier is the handle's.
  PeerDomainRcp(const vn_resource_handle_t* h, const char* name, PeerDomainRccp* c, uint32_t tsPort, uint32_t gsPort,
                uint32_t kvqPort, const char* activeVersion, uint32_t mixedVersions, uint32_t quorumType,
                uint32_t variety);
  // The same with the identifier given and the rest at its defaults.
  PeerDomainRcp(const vn_resource_handle_t* h, PeerDomainRccp* c, const char* name, const char* id,
                const char* activeVersion);
  ~PeerDomainRcp() override;
  // OpState, ConfigChanged and OpQuorumState of the monitored ids; without one the broker
  // never has an OpState to show.
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;

  // The domain's version-update object over its seven objects, made at the first use and
  // counted (its tree mounted once a use); releaseVerUpd drops one use and the object with the
  // last. Both under the resource's lock.
  vorn_rmf3v::RMVerUpd* obtainVerUpd();
  void releaseVerUpd();
  uint32_t getVerUpdUseCount();
  uint64_t getConfigVersion();
  // The committed version and the domain's interfaces read from the same tree; the list is
  // the caller's (NetworkInterfaceRccp::freeNetIfInfo), null after a failure.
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
  // The later sequences (online, offline) and tests set it.
  void setOpState(int s) { opState_ = s; }
  uint32_t getTSPort() const { return tsPort_; }
  uint32_t getGSPort() const { return gsPort_; }
  uint32_t getKVQPort() const { return kvqPort_; }
  const char* getQuorumGroupName() const { return quorumGroupName_.empty() ? nullptr : quorumGroupName_.c_str(); }
  Propagation* getPropagation() const { return propagation_; }
  // The version of the domain's shared key: both words 0 while no key is held.
  struct CSSKVer {
    uint32_t nodenum = 0;
    uint32_t iterator = 0;
  };
  CSSKVer* getCSSKVer() { return &csskVer_; }
  int getCachedNodeNum();
  // After a failed online: an exit for a restart (status 0) unless this is the sixth quick
  // exit in a row, which ends the daemon for good (the controller does not start it again).
  [[noreturn]] void onlineFailedBailOut();

  // A node of the domain by id: online from the node resources, otherwise (or, with
  // searchAlso, when the node resources do not know it) from the map of the domain's tree,
  // built, read and dropped under the resource's lock. The name is a copy; none when unknown.
  std::optional<std::string> getNodeName(uint64_t nodeId);
  int getNodeNumber(uint64_t nodeId, int searchAlso);
  void invalidateNodeNameMap();

  // ---- What the peer-node class's commits hand the domain (pd_attrs.cpp) ----
  // The node id of the provider group's leader (its node number through the node class),
  // remembered with the number it was found for; 0 while none is known.
  uint64_t getGroupLeader();
  // A copy and its packed form; the version-update object told, MixedVersions re-evaluated and
  // both written to the domain's row. Null only re-evaluates MixedVersions.
  void setVORNActiveVersion(const char* version);
  // Kept and written to the domain's row.
  void setQuorumType(uint32_t type);
  // A copy (null: none).
  void setQuorumGroupName(const char* name);
  void unschedReEvalOpQuorumState();
  void updateOpQuorumState();
  void updateCritRsrcProtection();
  void writeRow(const char* const* cols, const vn_data_type_t* types, const vn_value_t* vals, uint32_t n);
  // ---- end of the peer-node class's commits ----

  // Stand-ins (below).
  int configCoordinationAction(const char* domainName, int proposer, int request, const char* nodeName);
  void haltOS();
  int hasCritRsrc();
  void newGroupLeader(int nodeNumber);
  // Hands this node's offline to the state-change thread (thread: a StateChangeThread already
  // reserved, else reserved here; none free: 2632-021). With remove, the domain's definition is
  // dropped afterwards and `nodes` (a KVQTargetVector, may be null) are told to remove theirs;
  // the thread works on its own copy of them. The default-domain file names "IW" from here on.
  // A failure releases the reservation and is thrown.
  void offlineNode(int remove, void* nodes, void* thread);
  using vorn_rmf3v::RMRcp::online;  // the framework's online request stays callable beside it
  // Online criterion 0-2, time limit (0: the quorum type's), fan-out (0: the domain's), quorum
  // type (-1: the domain's): finds the latest configuration first. Throws when it cannot be
  // found; a record (the caller's) when it was found despite errors, else null.
  // *completed: a propagation ran and found it. With `reserve`, the state change is reserved
  // into it before the propagation starts (none free: 13, 2632-021); *ran tells whether a
  // propagation ran at all (a running one only takes the new limits).
  cu_error_t* online(uint32_t criterion, uint32_t timeLimit, uint32_t fanout, int quorumType,
                     bool* completed = nullptr, StateChangeThread** reserve = nullptr, bool* ran = nullptr);
  // The framework's online request: options (criterion, time limit, quorum type, fan-out), the
  // propagation, then this node handed to the online sequence; answered once.
  void online(vorn_rmf3v::RMSimpleResponse* rsp, const uint64_t* nodeIds, uint32_t n,
              const vn_structured_data_t* opts) override;
  void OnlineFromPropag();
  // StartNode to the domain's other nodes (pdomain_rcp.cpp): the committed version, or with
  // quorumMarker the Override marker; errors after 2632-048 into `errors`.
  void sendStartNode(bool quorumMarker, uint32_t fanout, vorn_rmf::RMErrorList& errors);
  // The framework's offline request (peerdomain/src/pd_offline.cpp): online, the stop is
  // proposed to the daemons' group (forced for options {1}); pending online, the propagation
  // stops (none running: 2632-021); otherwise nothing. Answered once.
  void offline(vorn_rmf3v::RMSimpleResponse* rsp, vorn_rmf::rm_offline_opts flags,
               const vn_structured_data_t* opts) override;
  // Answers, then reports the domain pending offline and offline; stops nothing.
  void reset(vorn_rmf3v::RMSimpleResponse* rsp, const vn_structured_data_t* opts) override;
  // The local online handed to the state-change thread (a StateChangeThread reserved by the
  // caller, or null to reserve one here: none free throws 14, 2632-021). The domain goes
  // pending online and the default-domain file names it; a failure undoes both and releases
  // the reservation. A daemon build's onlineNodeHook, when set, takes every call instead.
  void onlineNode(void* thread);
  // The daemon's status once online: the domain and its shared-key state.
  void setOnlineStatusWithSecurity();
  void prepNewVORNVerLcl(uint32_t packed);
  int quorumCoordinationAction(const char* domainName, int type, int status, void* added, void* removed, void* newNodes,
                               const char* nodeName);
  uint32_t getCachedCSSKType();
  void selectCSSK(Propagation* p);
  // The shared-key phases (pd_cssk.cpp): 1 and 2 of the n-phase steps, 3 at approval, 0 at
  // rejection; 0 done, -1 vntpvs refused, -2 (enable, disable) another failure; the update's
  // file errors are thrown.
  int handleCSSKUpdatePhases(int phase, const void* data, uint32_t len);
  int handleCSSKEnablePhases(int phase, const void* data, uint32_t len);
  int handleCSSKDisablePhases(int phase);
  // The shared key encrypted for the target and signed: out[0] the encrypted key, out[1] the
  // signature, in one allocation the caller frees. signingKey: a sec_key_desc; pubKey: the
  // target's public host token (sec_buffer_desc), null to read it from the trusted host list.
  void encryptCSSKForTgt(const char* targetAddr, const void* signingKey, vn_binary_t*** out, const void* pubKey);

 private:
  PeerDomainRccp* rccp_;
  int opState_ = 2;
  int opQuorumState_ = 1;
  std::string name_, id_;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  uint32_t vuUses_ = 0;
  uint32_t tsPort_ = 12347, gsPort_ = 12348, kvqPort_ = 657;
  std::string activeVersion_;
  NodeIdMapCache* nodeIdMap_;  // the map of the domain's tree while not online
  Propagation* propagation_ = nullptr;
  uint32_t mixed_ = 0;
  uint32_t quorumType_ = 0;
  std::string quorumGroupName_;
  int fanout_ = 32;
  int nodeNum_ = -1;
  CSSKVer csskVer_;
  std::mutex leaderM_;
  uint64_t groupLeaderId_ = 0;  // remembered once found, with the number it was found for
  int groupLeaderNum_ = -1;
};

class PeerDomainRccp : public vorn_rmf3v::RMRccp {
 public:
  // The class at the daemon's start: its two tables, a resource for every stored domain, the
  // domain definitions brought into line and, when the node is in no domain, the service
  // subsystems stopped and the broker's started. What fails leaves the constructor.
  PeerDomainRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp);
  ~PeerDomainRccp() override;

  DomainRMVuva* getVuva() const { return cp_; }
  const char* getIWDomainId() const { return itsIWDomainId; }
  vorn_rmf::RMBaseTable* getClassTable() override { return pItsClassTable; }
  vorn_rmf::RMBaseTable* getTable() const { return pItsTable; }
  vorn_rmf3v::RMMonitor* getMonitor() const { return pItsMonitor; }

  void enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) override;
  void getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  // The class's monitoring and notification bits (ids 0 to 2), each changed as one atomic step.
  uint8_t monitoringFlags() const { return itsMonitoringFlags.load(); }
  uint8_t notificationFlags() const { return itsNotificationFlags.load(); }

  // Look-ups over the class's domain resources.
  PeerDomainRcp* findRcpByName(const char* name);
  PeerDomainRcp* findOnlineRcp();
  PeerDomainRcp* findDomainByName(const char* name) { return findRcpByName(name); }
  // Whether a code level (packed) knows the cluster shared secret keys: from 2.4.7.0.
  static bool VORNVerSupportsCSSK(uint32_t packedVersion);
  void stopAnyPropagations();

  // The one state change at a time: the thread reserved (null while one is), given back.
  StateChangeThread* setStateChange();
  void clearStateChange();
  bool isBeingStateChanged();
  // 1 with the class lock kept (no state change can be reserved until resumeStateChange);
  // 0 without waiting when the lock is busy or a state change is in progress.
  int suspendStateChange();
  void resumeStateChange();
  // ---- State changes (peerdomain/src/pd_statechange.cpp, pd_online.cpp, pd_offline.cpp) ----
  // The online sequence: only in the state-change thread; never returns a failure (a failure
  // ends the daemon through the domain's onlineFailedBailOut).
  void doOnline(PeerDomainRcp* d, int thisNodeOnly);
  // The offline sequence: every service of the domain stopped, the broker restarted on the
  // node's own configuration, the daemon back on the node-local tree; d null (start-up) only
  // what no domain needs. A failure writes DOMAINRM_OFFLINEFAILED_ER and ends the process with
  // 0 (it restarts offline). Then, with a removal, the domain's local set-up, row and resource
  // go and the listed nodes (may be null) are asked to remove theirs.
  void doOffline(PeerDomainRcp* d);
  void doRemoveDomainDefinition(PeerDomainRcp* d, KVQTargetVector* remoteList);
  // ---- end of state changes ----

  // The controller's subsystems (names as the controller knows them; "\001group" for the
  // members of a group). The status of each name (three tries; status 0 for one the controller
  // does not answer for), every member of a group; *out is new[].
  void getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount);
  // Until every one is inactive (stopped; an unknown one is) or active (started); RMOperError
  // with the controller's result naming "sxmstat", "sxmstop" or "sxmstrt": also after 20 busy
  // answers in a row (-9056), for a subsystem still inactive after 3 starts (-9023) and for
  // one the controller does not know (start, -9011).
  void stopSubsystems(int count, ...);
  void startSubsystems(PeerDomainRcp* d, int count, ...);
  // "vngpvsglsm" when asked for (interfaces or VUZO_START) from code level 2.4.5.0; never throw.
  void startGPVSGLSMSubsys(PeerDomainRcp* d);
  void stopGPVSGLSMSubsys();
  // Request `code` with the argument text to a subsystem; *result 0, or the reply's status.
  void sendReqSubsystem(const char* subsys, int code, const char* args, int* result);
  void refreshSubsystems(int count, ...);

  // Domain definition files and markers (defined with them, in this room).
  void changeDomainFile(const char* path, const char* domainId);
  char* readDomainFile(const char* path);
  void findIWDomainId(char (&IWDomainId)[64]);
  void resyncDomainDefn();
  void cleanupDomainDefn(const char* domainId);
  void rebuildKVQcdb(const char* domainId);
  void enableAutoStart();
  void disableAutoStart();
  void enableOnlineAutoStart();
  void disableOnlineAutoStart();

  // Stand-ins (below).
  int negotiateMerge(uint32_t otherNodeNumber, uint32_t otherAddr);
  void prepTargets(KVQTargetVector* targets, int continueOnError);
  int checkDuplicateTargets(KVQTargetVector* targets, int continueOnError);
  void harvestRemoteNodes(int op, const char* domainName, const vn_resource_handle_t* rh, int ts, int gs, int kvq,
                          KVQTargetVector* targets);
  void removeConfigRemoteNodes(const char* domainName, const vn_resource_handle_t* rh, KVQTargetVector* targets);
  void initConfigRemoteNodes(const char* domainName, const vn_resource_handle_t* rh, const char* activeVersion,
                             uint32_t mixedVersions, int ts, int gs, int kvq, const void* cfg, uint32_t cfgLen,
                             KVQTargetVector* targets, int replace, uint32_t quorumType);
  void updateTopologyConfig(vorn_rmf3v::RMVerUpd* vu, const char* domainName, const vn_resource_handle_t* rh,
                            int nodeNumber, int tsPort, struct NodeIdMap* map, vorn_rmf::RMTree* tree,
                            NetIfInfo* changedIfs, void* changedCommGroups, void* params, const char* codeLevel,
                            int combineAllGroups, int stopIfUnchanged);
  // ---- Creating a domain (pd_create.cpp, pd_ports.cpp) ----
  // A define request of the class makes a new domain from the named nodes: checked here, the
  // nodes harvested and settled, then committed. One answer, under the class lock and the
  // define mutex (which keeps an incoming InitConfig out meanwhile).
  void defineResource(vorn_rmf3v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                      const vorn_rmf::rm_attribute_value* v, uint32_t n) override;
  // A given port: kept in *port when 1024 to 65000, else *err (8, 2632-014) naming the
  // attribute and *port unchanged.
  static void validatePort(uint32_t* port, uint32_t value, const char* attrName, cu_error_t** err);
  // *err cleared, then the first of the three ports the services database registers for udp
  // under a name other than its own ("vntpvs", "vngpvs", "kvq"): (5, 2632-011).
  static void checkPortInUse(uint32_t tsPort, uint32_t gsPort, uint32_t kvqPort, cu_error_t** err);
  // Quorum types 0 to 3.
  static int IsQuorumTypeAvailable(uint32_t type);
  // ---- end of creating a domain ----
  // Class action "PropagateConfig": (u32 kind, domain name, ...); kind 1 hands the message to
  // the domain's propagation.
  void propagationAction(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  // The class-action dispatch (peerdomain/src/pd_actions.cpp) and class action "Harvest"
  // (pd_harvest_action.cpp): adds the records or sends one error; the dispatch completes.
  void invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void harvestAction(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  // Class action "StartNode" (pd_startnode_action.cpp): answers and completes, then runs the
  // online sequence when it accepted.
  void startNodeAction(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  // 1 when the domain list names a cluster that is not a peer domain.
  int checkForForeignDomainDefn();
  // ---- A domain's file space here and the actions that place or remove it (pd_setup.cpp,
  // pd_initconfig.cpp; vn/pd_setup.h) ----
  void setupDomainLocal(int includeLocalNode, const char* domainName, const vn_resource_handle_t* rh,
                        uint32_t localNodeNumber, uint32_t activeVersion, vorn_rmf3v::RMVerUpd** vuOut);
  void cleanupDomainLocal(int includeLocalNode, const char* domainName, const vn_resource_handle_t* rh) noexcept;
  void initConfigAction(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  void removeConfigAction(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  // ---- end of the file space ----

 private:
  DomainRMVuva* cp_;
  vorn_rmf::RMBaseTable* pItsClassTable = nullptr;
  vorn_rmf::RMBaseTable* pItsTable = nullptr;
  vorn_rmf3v::RMMonitor* pItsMonitor = nullptr;
  std::atomic<uint32_t> itsStateChangeInProcess{0};  // read without the lock too
  StateChangeThread* pItsStateChangeThread = nullptr;
  std::atomic<uint8_t> itsMonitoringFlags{0};
  std::atomic<uint8_t> itsNotificationFlags{0};
  char itsIWDomainId[64] = {};
  pthread_mutex_t itsMutexForRemoveConfigAction;
  pthread_mutex_t itsMutexForUndefineResource;
  pthread_mutex_t itsMutexForDefineResource;
};

extern PeerDomainRccp* pPeerDomainRccp;
extern PeerDomainRcp* pCurrentDomain;
// ---- Shared-key phases (peerdomain/src/pd_cssk.cpp) ----
// Tests only: answers the key switch's request 559 ("S A") in place of vntpvs (0 done).
extern int (*csskKeySwitchHook)(PeerDomainRcp* d, const char* args);
// ---- end of shared-key phases ----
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

// The node table of one registry tree sorted by node id: one block, header and entries; the
// names (when asked for) belong to the map.
struct NodeIdMap {
  struct Entry {
    uint64_t nodeId;
    uint32_t nodeNumber;
    char* pName;
    uint32_t isQuorumNode;
  };
  uint32_t usedEntries;
  uint32_t maxEntries;
  Entry nodeList[1];  // maxEntries of them
};

// ---- Node lists (the peer-node room) ----
// The nodes of a registry tree's node table with the attributes asked for: one allocation,
// the header and room for maxEntries entries (the rows read); the caller frees it with
// PeerNodeRccp::freeNodeList. Fields that were not asked for, or are empty, are 0 or null.
struct NodeList {
  // What to read (whatToGet); NodeIDs is read whatever the mask.
  static constexpr uint32_t kName = 0x01, kNodeNumber = 0x02, kPublicKey = 0x04, kVornVersion = 0x08,
                            kNetIfs = 0x10, kNodeNames = 0x20, kHandle = 0x40;
  struct NodeInfo {
    uint64_t nodeId;         // first of NodeIDs, 0 when the array is empty
    uint32_t nodeNumber;     // first of NodeList
    char* pName;             // Name (malloc'ed)
    vn_binary_t* pKey;       // PublicKey (one malloc block)
    char* pVornVersion;      // VORNVersion (malloc'ed)
    NetIfInfo* pNetIfList;   // the node's interfaces, the reverse of the table order
    vn_array_t* pNodeNames;  // NodeNames (one malloc block)
    vn_resource_handle_t rh; // ResourceHandle, read only when asked for
  };
  uint32_t numEntries;
  uint32_t maxEntries;
  NodeInfo nodes[1];  // maxEntries of them
};
// ---- end of node lists ----

// ---- Committing node changes (the peer-node room) ----
// What one entry asks of the broker's domain node table.
enum di_table_op_t : uint32_t {
  DI_TABLE_NOOP = 0,
  DI_TABLE_SET = 1,
  DI_TABLE_ADD = 2,
  DI_TABLE_DELETE = 4,
  DI_TABLE_MODIFY = 8,
  DI_TABLE_DUMP = 16,
};
// The node changes of the update being applied, for the broker's table: one realloc'ed block,
// the header and room for maxNodes entries. An entry's names are one malloc block, the pointer
// array followed by the texts (null when there are none).
struct chgNodeList {
  struct Entry {
    uint32_t nodeNumber;  // 0 for deletes (and adds without a number)
    uint64_t nodeId;
    uint32_t numNames;
    char** pNames;
    di_table_op_t op;
    // The table entry's preferred-leader mark (group services read it): adds always carry
    // it, modifications when the flag changed (else kPreferredUnchanged).
    uint32_t isPreferredGSGL;
  };
  static constexpr uint32_t kPreferredUnchanged = 0xffffffffu;
  // Entries one update may carry: every node of a full domain removed and as many added.
  static constexpr uint16_t kMaxEntries = 4094;
  uint16_t maxNodes;
  uint16_t numNodes;
  uint16_t numAdds;
  uint16_t numDels;
  uint16_t numMods;
  Entry nodeList[1];  // maxNodes of them
};
// ---- end of committing node changes ----

// The class control point of ZRQ.PeerNode (the peer-node room): its two tables in the domain's
// tree, one node resource per row, the class attributes the daemon reads all the time.
class PeerNodeRccp : public DomainClassRccp {
 public:
  PeerNodeRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp, vorn_rmf3v::RMVerUpd* vu);
  ~PeerNodeRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return pItsClassTable; }
  vorn_rmf::RMBaseTable* getTable() const { return pItsTable; }
  void* getMonitor() const { return nullptr; }
  static vorn_rmf::RMBaseTable* makeClassTable(vorn_rmf::RMTree* tree);
  static vorn_rmf::RMBaseTable* makeResourceTable(vorn_rmf::RMTree* tree);

  vorn_rmf3v::RMRcp* createRCP(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;

  // The cached class attributes and counters.
  uint32_t getNumNodes() const { return itsNumNodes; }
  uint32_t getNumQuorumNodes() const { return itsNumQuorumNodes; }
  void setNumQuorumNodes(uint32_t n) { itsNumQuorumNodes = n; }
  uint32_t getNumPreferredGSGL() const { return itsNumPreferredGSGL; }
  void setNumPreferredGSGL(uint32_t n) { itsNumPreferredGSGL = n; }
  uint32_t getNumPreferredNodesChanges() const { return itsNumPreferredNodesChanges; }
  void resetNumPreferredNodesChanges() { itsNumPreferredNodesChanges = 0; }
  void incrementNumPreferredNodesChanges() { ++itsNumPreferredNodesChanges; }
  uint32_t getMaxNodeNumAllocated() const { return itsMaxNodeNumAllocated; }
  uint32_t getLastNodeNumAssigned() const { return itsLastNodeNumAssigned; }
  uint32_t getQuorumType() const { return itsQuorumType; }
  uint32_t getFanout() const { return itsFanout; }
  int isActiveVersionChanging() const { return itsActiveVersionChanging; }
  const char* getCommittedVORNVersion() const { return pItsCommittedVORNVersion.c_str(); }
  // The class's committed code level (packed).
  uint32_t getCommittedVORNVersionNum();
  uint8_t getOpQuorumOverride() const { return itsOpQuorumOverride; }
  const char* getOpQuorumTieBreaker() const { return pItsTieBreaker.c_str(); }
  uint8_t getCritRsrcProtMethod() const { return itsCritRsrcProtMethod; }
  std::vector<uint32_t>& getNodesAddedToQuorumSet() { return nodesAddedToQuorumSet; }
  std::vector<uint32_t>& getNodesRemovedFromQuorumSet() { return nodesRemovedFromQuorumSet; }
  std::vector<uint32_t>& getNewNodesAddedToQuorumSet() { return newNodesAddedToQuorumSet; }
  const char* getLocalVORNVersion() const { return pItsLocalVORNVersion.c_str(); }
  const vn_binary_t* getLocalPublicKey() const { return pItsLocalPublicKey; }
  // The class's QuorumGroupName as loaded (the quorum subscriber's group while the domain
  // resource holds none).
  const char* getQuorumGroupName() const { return itsQuorumGroupName.c_str(); }
  // Every node resource of the class.
  std::vector<PeerNodeRcp*> nodes();

  // The map of the tree's "/ZRQ/PeerNode/Resources" with room for `extra` more entries; *out is
  // null when that is no room at all. A table that does not open counts as empty.
  static void getNodeIdMap(vorn_rmf::RMTree* tree, uint32_t extra, NodeIdMap** out, int withNames);
  static void freeNodeIdMap(NodeIdMap* map);
  // 0, or -1 when the map is full or the name cannot be copied (the map unchanged).
  static int insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, uint32_t nodeNumber, uint32_t isQuorumNode,
                               const char* name);
  static void rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId);
  static int lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId, uint32_t* isQuorumNode);
  static int lookupQuorumNodeNumber(const NodeIdMap* map, uint64_t nodeId);
  static const char* lookupNodeName(const NodeIdMap* map, uint64_t nodeId);
  int lookupNodeNumberFromTree(uint64_t nodeId, vorn_rmf3v::RMVerUpd* vu);
  PeerNodeRcp* findRcpByNodeNumber(int32_t nodeNumber);
  PeerNodeRcp* findRcpByNodeId(uint64_t nodeId);
  PeerNodeRcp* findRcpByName(const char* name);

  // This host's public key (length word and bytes, malloc'ed) when none was kept or it differs
  // from the kept one; null when equal or when it cannot be read or copied.
  static vn_binary_t* getLocalLatestPublicKeyIfChanged(const vn_binary_t* kept);

  // ---- Node lists of a registry tree (peernode_lists.cpp) ----
  // "NodeIDs=={0x...}" into buf (30 bytes with the 0).
  static void buildNodeIdSelectString(char* buf, uint64_t nodeId);
  // The nodes of the tree matching the selection (all without one); never null, failures are
  // exceptions after everything read is released.
  static NodeList* getNodeList(uint32_t whatToGet, vorn_rmf::RMTree* tree, const char* select);
  // The one node with that id.
  static NodeList* getNodeList(uint32_t whatToGet, vorn_rmf::RMTree* tree, uint64_t nodeId);
  static void freeNodeList(NodeList*& list);
  // The first entry with the id, -1 when none (or no list).
  static int findNodeListIndexByNodeId(const NodeList* list, uint64_t nodeId);
  // A target (HarvestInfo, seeded) with its addresses for every matching node whose number is
  // no excluded provider's; *out stays null on a failure.
  static void getNodeInfo(KVQTargetVector** out, vorn_rmf::RMTree* tree, const char* select,
                          const gp_vs_provider_t* excluded, int numExcluded);
  // ---- end of node lists ----

  // ---- Node numbers and node records (peernode_numbers.cpp) ----
  // A free number for every target without one, the requested ones checked (1 to 2047, free,
  // not taken by an earlier target); the new counters recorded. DRDException 2632-073.
  void assignNewNodeNumbers(vorn_rmf3v::RMVerUpd* vu, KVQTargetVector* targets);
  static void updNodeNumberInfo(vorn_rmf3v::RMVerUpd* vu, uint32_t maxAllocated, uint32_t lastAssigned);
  static void addNode(vorn_rmf3v::RMVerUpd* vu, const char* hostName, const vn_resource_handle_t* rh, uint64_t nodeId,
                      int32_t nodeNumber, const char* codeLevel, const vn_binary_t* publicKey,
                      const vn_array_t* hostNames, uint32_t isQuorumNode, uint32_t isPreferredGSGL);
  static void removeNode(vorn_rmf3v::RMVerUpd* vu, const vn_resource_handle_t* rh);
  static void proposeQuorumType(vorn_rmf3v::RMVerUpd* vu, uint32_t type);
  static void proposeQuorumGroupName(vorn_rmf3v::RMVerUpd* vu, const char* name);
  // Null when the code level allows the flags; else an error record the caller frees.
  static cu_error_t* quorumAndPreferredGSGLNodesSupported(uint32_t codeLevel, uint32_t isQuorumNode,
                                                          uint32_t isPreferredGSGL, const vn_array_t* quorumFlags,
                                                          const vn_array_t* preferredFlags);
  // The code levels named by 2632-155 and 2632-156.
  static const char* const kQuorumFlagsLevelText;
  // ---- end of node numbers ----

  // ---- Class attributes (peernode_attrs.cpp) ----
  // A set is checked here, recorded as one class change and proposed to the group; every node
  // takes it at the commit. The notification and monitoring bits change from the framework's
  // callback threads at once: each change is one atomic step.
  void setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  static void updFanout(vorn_rmf3v::RMVerUpd* vu, uint32_t fanout);
  uint16_t notificationFlags() const { return itsNotificationFlags.load(); }
  uint8_t monitoringFlags() const { return itsMonitoringFlags.load(); }
  // ---- end of class attributes ----

  // ---- Adding nodes (peernode_define.cpp) ----
  // A define request adds the named nodes to the domain: on the group leader only (others
  // redirect), checked, harvested, numbered and proposed as one update; the new nodes then
  // get the whole configuration. The reply carries the first new node's handle.
  void defineResource(vorn_rmf3v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                      const vorn_rmf::rm_attribute_value* v, uint32_t n) override;
  // The uint32 array of options element `elem` (*out null when absent or empty), its count
  // that of element 0's names. Null, or the error (30, 2632-153) for the caller to release.
  static cu_error_t* establishArrayPointerToNodeOptionsElements(const vn_structured_data_t* opts, uint32_t elem,
                                                                const vn_array_t** out);
  // 0 for a null array (nothing given), 1 for an empty one or one of zeros only.
  static int missingAtLeastOneEnabledNode(const vn_array_t* flags);
  // ---- end of adding nodes ----

  // ---- Committing node changes (peernode_commit.cpp) ----
  // The framework's callbacks while a version update is applied, committed or aborted. Counters
  // and cached class attributes change only at the commit.
  void newResourceApplied(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t* opts) override;
  void newResourceCommitted(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                            const vn_structured_data_t* opts) override;
  void newResourceAborted(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t* opts) override;
  void delResourceApplied(const vn_resource_handle_t* h, const vn_structured_data_t* opts) override;
  void delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t* opts) override;
  void delResourceAborted(const vn_resource_handle_t* h, const vn_structured_data_t* opts) override;
  void chgClassApplied(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;
  void chgClassCommitted(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;
  void chgClassAborted(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;
  // One entry appended (names copied; an empty array is no names). RMOperError ("realloc",
  // "malloc") when there is no room, also past chgNodeList::kMaxEntries.
  void addNodeToChgList(di_table_op_t op, uint64_t nodeId, uint32_t nodeNumber, const vn_array_t* hostNames);
  void freeNodeChgList();
  const chgNodeList* getNodeChgList() const { return pItsChgNodeList; }
  // A node's new preferred-leader flag on its modification entry (one is added, without
  // names, when the update has none for it).
  void markPreferredInChgList(uint64_t nodeId, uint32_t nodeNumber, uint32_t isPreferredGSGL);
  // The entries of one operation written to the broker's domain node table and the broker asked
  // to swap it in; nothing when the list holds none. Failures throw.
  void chgKVQDomainDefn(di_table_op_t op);
  // Name (when not empty), code level and key as one resource change of object 3; the count
  // recorded, 0 for none.
  static int accumulateNodeInfoChange(vorn_rmf3v::RMVerUpd* vu, const vn_resource_handle_t* h, const char* name,
                                      const char* codeLevel, const vn_binary_t* publicKey);
  // Tests: the controller's requests (subsystem, code, first parameter, text) go here instead;
  // the result is what the subsystem answered (0 done).
  static int (*testSubsysRequest)(const char* subsys, int code, int parm1, const char* text);
  // ---- end of committing node changes ----

  // ---- Class attributes, the rest (peernode_attrs.cpp) ----
  void getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  uint64_t getTargetNodeId(int classOp) override;
  void refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) override;
  // Fanout of the tree's peer-node class into *value (uint32); left as it was on a failure.
  static void getFanoutAttrVal(vorn_rmf::RMTree* tree, vn_value_t* value);
  // ---- end of class attributes, the rest ----

  // The broker's table rewritten from the tree's node resources and swapped in; may throw.
  void setKVQDomainDefn(vorn_rmf::RMTree* tree);
  // A removal the broker refused while a removed node's recovery waits: the whole table from
  // the committed tree is offered again until the broker takes it (traced, never dropped).
  void retryKVQDomainDefn();
  bool isKVQDomainDefnRetryPending() const;
  uint32_t getKVQDomainDefnRefusals() const;
  // The wait before the table is offered again (5 s; tests shorten it).
  static std::atomic<int> kvqRetrySeconds;

  // ---- Removing nodes (peernode_remove.cpp) ----
  // An undefine request of node resources and the class action DelMultipleNodes both end in
  // undefineResourcesCommon: on the group leader only (others redirect), offline nodes only,
  // RemoveConfig on the removed nodes, then one proposal to the group.
  void undefineResources(vorn_rmf3v::RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  virtual void DelMultipleNodes(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  // The node resources an action's element 0 names (*out new[], the caller's); *err set on the
  // first name refused, then *out is null.
  virtual void BatchedActionGetNodeRcps(uint32_t actionId, const vn_structured_data_t* in, int onlineOnly,
                                        int offlineOnly, cu_error_t** err, uint32_t* count, PeerNodeRcp*** out);
  virtual void undefineResourcesCommon(int isFromUndefine, vorn_rmf3v::RMUndefineResourcesResponse* undefRsp,
                                       vorn_rmf3v::RMActionResponse* actionRsp, uint32_t forceOptionParameter,
                                       uint32_t actionId, const vn_resource_handle_t* h, uint32_t n);
  // Each record of the node's list to the head of *head, marked for deletion (flags 2).
  static void addNetIfRemovalList(NetIfInfo* list, NetIfInfo** head);
  // Drops the node-information update queued for the node, if any.
  void eraseNodeUpdate(uint64_t nodeId);
  // ---- end of removing nodes ----
  // At least the committed level, or equivalent to it.
  int isVersionCompat(uint32_t packed);
  // Stand-ins (below).
  void retryPubKeyDetectionIfNecessary();
  void schedNodeInfoUpd(int seconds, int micro);
  void unschedNodeInfoUpd();
  int getNumNodes_Offline(vorn_rmf::RMTree* tree);

 private:
  void load();
  void unload();
  void scheduleKVQRetry();
  void setKVQDomainDefn(vorn_rmf::RMTree* tree, bool asRetry);
  vorn_rmf::RMBaseTable* pItsClassTable = nullptr;
  vorn_rmf::RMBaseTable* pItsTable = nullptr;
  uint32_t itsNumNodes = 0;
  uint32_t itsNumQuorumNodes = 0;
  uint32_t itsNumPreferredGSGL = 0;
  uint32_t itsNumPreferredNodesChanges = 0;
  std::vector<uint32_t> nodesAddedToQuorumSet;
  std::vector<uint32_t> nodesRemovedFromQuorumSet;
  std::vector<uint32_t> newNodesAddedToQuorumSet;
  uint32_t itsMaxNodeNumAllocated = 0;
  uint32_t itsLastNodeNumAssigned = 0;
  vorn_rmf3v::RMScheduleHandle pItsUpdVersionOp = 0;
  std::string pItsCommittedVORNVersion;
  uint32_t itsCommittedVORNVersion = 0;
  std::string pItsTieBreaker;
  uint8_t itsActiveVersionChanging = 0;
  uint8_t itsCritRsrcProtMethod = 0;
  uint8_t itsOpQuorumOverride = 0;
  int32_t isPubKeyAlreadySentToGL = 0;
  std::atomic<uint8_t> itsMonitoringFlags{0};
  std::atomic<uint16_t> itsNotificationFlags{0};
  uint32_t itsQuorumType = 0;
  uint32_t itsFanout = 32;
  std::string pItsLocalVORNVersion;
  vn_binary_t* pItsLocalPublicKey = nullptr;
  std::string itsQuorumGroupName;
  chgNodeList* pItsChgNodeList = nullptr;  // committing node changes
  std::mutex itsKVQTableM;                 // one rewrite of the broker's table at a time
  mutable std::mutex itsKVQRetryM;  // the pending offer: its handle, count and the class's end
  vorn_rmf3v::RMScheduleHandle itsKVQRetryOp = 0;  // pending
  vorn_rmf3v::RMScheduleHandle itsKVQLastOp = 0;   // the last scheduled, pending or running
  uint32_t itsKVQRetries = 0;
  bool itsKVQClosing = false;
};

// A node of the domain (class ZRQ.PeerNode).
class PeerNodeRcp : public vorn_rmf3v::RMRcp {
 public:
  PeerNodeRcp(const vn_resource_handle_t* h, PeerNodeRccp* c, int32_t nodeNumber, uint64_t nodeId, const char* name,
              uint32_t critRsrcProtMethod, const char* codeLevel, uint32_t isQuorumNode, uint32_t isPreferredGSGL,
              uint32_t variety);
  uint64_t getNodeId() const { return nodeId_; }
  const char* getNodeName() const { return name_.c_str(); }
  int getOpState() const { return opState_; }  // 1 online, 2 offline
  uint32_t getIsQuorumNode() const { return isQuorumNode_; }
  uint32_t getIsPreferredGSGL() const { return isPreferredGSGL_; }
  int32_t getNodeNumber() const { return nodeNumber_; }
  uint32_t getCritRsrcProtMethod() const { return critRsrcProtMethod_; }
  uint32_t getVORNVersionNum() const { return version_; }
  int getCritRsrcActive() const { return critRsrcActive_; }

  // Quorum-set, name and preferred-leader changes of the node noted for the update's end.
  void chgResourceApplied(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;
  // The node's quorum and preferred flags as committed, and the class's counts with them.
  void chgResourceCommitted(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;
  // The node's PublicKey from the current tree (the caller frees it); null when none.
  vn_binary_t* getAndCopyPublicKey();
  // OpState and CritRsrcActive follow the provider's node-state bits of the node; both are
  // answered when the broker starts monitoring them.
  void setCritRsrcState(int active);
  void updateOpState();
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;

 private:
  int32_t nodeNumber_;
  uint64_t nodeId_;
  std::string name_;
  uint32_t critRsrcProtMethod_;
  uint32_t version_;
  uint32_t isQuorumNode_;
  uint32_t isPreferredGSGL_;
  int opState_ = 2;
  int critRsrcActive_ = 0;
};
// ---- Network interfaces (class ZRQ.NetworkInterface) -----------------------------------------
// Defined in rm/domain/network: the class control point with its tables, the periodic local
// harvest and the interface resources.

enum HarvestHPCIFstate {
  HarvestHPCNoIF = 0,
  HarvestHPCFoundIF = 1,
  HarvestHPCShouldStartVUZO = 2,
  HarvestHPCHaveStartedVUZO = 3
};
// The harvest period in seconds, loaded from the class table (default 60).
extern uint32_t HarvestInterval;

class NetworkInterfaceRccp : public DomainClassRccp {
 public:
  // Outside a domain (no version-update object) the class serves the node's "IW" tree; with one
  // it is the domain's class, published in pNetworkInterfaceRccp. The constructor harvests once
  // and schedules the periodic harvest.
  NetworkInterfaceRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp, vorn_rmf3v::RMVerUpd* vu);
  ~NetworkInterfaceRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return pItsClassTable; }
  vorn_rmf::RMBaseTable* getTable() const { return pItsTable; }
  vorn_rmf3v::RMMonitor* getMonitor() const { return pItsMonitor; }
  static vorn_rmf::RMBaseTable* makeResourceTable(vorn_rmf::RMTree* tree);
  static vorn_rmf::RMBaseTable* makeClassTable(vorn_rmf::RMTree* tree);

  vorn_rmf3v::RMRcp* createRCP(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void reconstructNetworkInterfaceRcps();
  void enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) override;
  void getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  uint64_t getTargetNodeId(int classOp) override;
  void newResourceCommitted(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                            const vn_structured_data_t* opts) override;
  void delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t* opts) override;
  void chgClassCommitted(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;

  // Operational states of this node's interfaces (none: read from the resource table).
  void reEvaluateOpStates(NetIfInfo* list);
  void moveAllMonitoringForNode(uint64_t nodeId);

  // The harvest: the timed operation "Harvest", one run, and the look-ups of its resources.
  static void stubDoHarvest(void* arg);
  void addHarvestOperation();
  int removeHarvestOperation();
  void doHarvest(int forced);
  void incHarvestCount() { ++itsHarvestCount; }
  int getHarvestCount() const { return itsHarvestCount; }
  NetworkInterfaceRcp* findRcpByName(const char* name);
  const NetIfList* getLocalIFs() const { return pItsLocalIFs; }
  static int shouldStartVUZO() { return itsHaveHPCIF == HarvestHPCShouldStartVUZO; }
  static void setStartedVUZO() { itsHaveHPCIF = HarvestHPCHaveStartedVUZO; }
  static void resetStartedVUZO() { itsHaveHPCIF = HarvestHPCShouldStartVUZO; }

  // A record with copies of the texts: variety 2 keeps the destination address and no hardware
  // address, any other variety the other way round.
  static NetIfInfo* allocNetIfInfo(const char* name, uint32_t flags, const vn_resource_handle_t* rh, uint64_t nodeId,
                                   uint32_t variety, const char* addr, const char* mask, const char* subnetId,
                                   const char* dstAddr, const char* deviceName, const char* commGroup,
                                   uint32_t heartbeat, uint32_t adapterType, uint32_t adapterLID,
                                   uint32_t adapterNetworkID, uint64_t adapterNetworkID64, uint32_t adapterPortID,
                                   const char* hardwareAddress, const char* devicePathName);
  static void freeNetIfInfo(struct NetIfInfo* list);
  static int computeSubnetId(const char* addr, const char* mask, char* subnet /* 46 bytes */);
  NetworkInterfaceRcp* findRcpByIpAddr(const char* addr);
  static void freeNetIfList(NetIfList* list);
  // Records and enumeration (rm/domain/network, vn/netif.h).
  // The tree's interface rows in table order (null for none); a selection narrows them.
  static void getNetIfInfo(NetIfInfo** out, vorn_rmf::RMTree* tree, const char* select);
  // Queues the marked records' changes (object 1); the count queued.
  static int updateNetIfInfo(NetIfInfo* list, vorn_rmf3v::RMVerUpd* vu, uint16_t classId);
  // A malloc'ed copy or null; RMOperError naming `fn` and "strdup" when none can be made.
  static char* lclStrDup(const char* s, const char* fn);
  // This node's usable interfaces; a failure is *err (the list then empty).
  static void getNetIfList(NetIfList** out, cu_error_t** err);
  // 0 when both lists name the same interfaces (name and address), 1 otherwise.
  static int cmpNetIfList(const NetIfList* a, const NetIfList* b);
  static void freeNetIfBlock(NetIfList* rec);
  static char* getZQBNetworkDeviceName(const char* name);
  static pthread_mutex_t itsHarvestScheduleLock;
  // Stand-ins (below).
  void eraseUpdatesForNode(uint64_t nodeId);

  static uint32_t itsHarvestCountForDeletions;
  static std::atomic<int> itsHaveHPCIF;  // HarvestHPCIFstate

 private:
  void fetchHarvestInterval();
  void pruneForeignRows(vorn_rmf3v::RMVerUpd* vu);
  void loadRcps();
  void release();

  vorn_rmf::RMBaseTable* pItsClassTable = nullptr;
  vorn_rmf::RMBaseTable* pItsTable = nullptr;
  vorn_rmf3v::RMMonitor* pItsMonitor = nullptr;
  vorn_rmf3v::RMScheduleHandle pItsHarvestOp = 0;
  NetIfList* pItsLocalIFs = nullptr;
  int itsHarvestCount = 0;
  pthread_mutex_t itsHarvestExecutionLock;
  vorn_rmf::RMTree* pItsTree = nullptr;  // the control point's tree, or the domain's
  std::atomic<uint8_t> itsNotificationFlags{0};  // class attributes 0 and 1
  std::atomic<uint8_t> itsMonitoringFlags{0};    // dynamic class attributes 0 to 2
};

// An interface of a node (class ZRQ.NetworkInterface).
class NetworkInterfaceRcp : public vorn_rmf3v::RMRcp {
 public:
  NetworkInterfaceRcp(const vn_resource_handle_t* h, const char* name, NetworkInterfaceRccp* c, const char* ipAddr,
                      uint32_t variety);
  // The same without a name.
  NetworkInterfaceRcp(const vn_resource_handle_t* h, NetworkInterfaceRccp* c, const char* ipAddr, uint32_t variety)
      : NetworkInterfaceRcp(h, "", c, ipAddr, variety) {}
  ~NetworkInterfaceRcp() override;

  void getAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void enablePersResourceAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) override;
  void disablePersResourceAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                            uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                    uint32_t n) override;
  void stopMonitoringResourceAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  uint64_t getTargetNodeId(int resourceOp) override;
  void chgResourceCommitted(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) override;

  // A change is traced and reported (dynamic attribute OpState).
  void setOpState(int state);
  int getOpState() const { return itsOpState.load(); }
  // A pulse of ConfigChanged with the value v, reported when monitored.
  void setConfigChanged(uint32_t v);
  uint32_t getConfigChanged() const { return itsConfigChangedState; }
  void setIpAddress(const char* addr);
  std::string getIpAddress() const;
  const char* getIpAddr() const { return pItsIpAddress.c_str(); }  // only while no harvest runs
  bool isDeviceName(const char* name) const { return name && pItsName == name; }
  const char* getDeviceName() const { return pItsName.c_str(); }
  void moveMonitoring();
  NetworkInterfaceRccp* getRccp() const { return static_cast<NetworkInterfaceRccp*>(RMRcp::getRccp()); }

 private:
  std::atomic<uint32_t> itsConfigChangedState{0};
  std::atomic<int> itsOpState{2};
  std::string pItsName;
  std::string pItsIpAddress;
  mutable std::mutex addrM_;  // the address is replaced by the harvest while look-ups read it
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
  // ---- The shared-key type (0 none; 0x10202 DES, 0x20203 3DES, 0x30204 AES-256) ----
  uint32_t getCSSKType() const { return itsCSSKType.load(); }
  void setCSSKType(uint32_t type) { itsCSSKType.store(type); }
  // The type's name, null for a code not in the table.
  static const char* cvtCSSKTypeToStr(uint32_t type);
  // True for a type name of the table (exact), its code in *type.
  static bool isValidCSSKTypeStr(const char* name, uint32_t* type);
  // ---- end of the shared-key type ----
  uint32_t getCSSKLastUpdate() { return 0; }
  void unschedAndDoUpdateCSSK();

 private:
  std::atomic<uint32_t> itsCSSKType{0};
};
class TieBreakerRccp : public DomainClassRccp {
 public:
  using DomainClassRccp::DomainClassRccp;
  ~TieBreakerRccp() override;
  vorn_rmf3v::RMRcp* findRcpByName(const char* name);
};
// A tie breaker (class ZRQ.TieBreaker).
class TieBreakerRcp : public vorn_rmf3v::RMRcp {
 public:
  using RMRcp::RMRcp;
  // Stand-ins (below).
  void activate();
  void deactivate();
};

// ---- Helpers over the classes ----------------------------------------------------------------

// Topology services' blockage protection on (request 556) and off (557) through the given
// domain's class, else the global one: the subsystem's result, 100 without a domain class.
int activateTPVSBlockageProtection(int haltMethod, int respTimeSec, int deadManSwitch, PeerDomainRcp* d);
int deactivateTPVSBlockageProtection(PeerDomainRcp* d);
// One new handle of the class: a domain-wide one from the resource id's first word when not
// fixed and the id's third word has its top bit set, else the framework's.
void makeOneResourceHandle(uint16_t classId, const uint32_t* rsrcId, int nodeNumber, int fixed,
                           vn_resource_handle_t* out);
// Whether a node of the domain's tree records a code level other than the active one.
int evalMixedVersions(const char* activeVersion, PeerDomainRcp* d);
void updMixedVersions(PeerDomainRcp* d);
// The switch-adapter interface attributes (epoch 1) at the current level.
int isCorvaneCodeActivated();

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

inline int PeerDomainRcp::configCoordinationAction(const char*, int, int, const char*) { notBuilt("configCoordinationAction"); }
inline void PeerDomainRcp::haltOS() { notBuilt("haltOS"); }
inline int PeerDomainRcp::hasCritRsrc() { return 0; }
inline void PeerDomainRcp::newGroupLeader(int) {}
// ---- Bringing this node online after a propagation ----
// A daemon build may set this hook (the older rigs' daemon does): onlineNode hands every call
// to it in place of the state-change thread.
using OnlineNodeHook = void (*)(PeerDomainRcp* d, void* thread);
inline std::atomic<OnlineNodeHook> onlineNodeHook{nullptr};
// Whether a domain resource made at start-up for the default domain starts its propagation. A
// build whose nodes' brokers take no sessions from other nodes turns it off and brings the
// domain online by its own share: such a propagation can only fail, and end the daemon.
inline std::atomic<bool> startUpPropagation{true};
// Whether that domain is resumed or restarted by the daemon itself (topology and group services
// stopped first on a restart). A build whose services another starts turns it off and keeps
// only the propagation.
inline std::atomic<bool> startUpResumption{true};
// Whether a daemon left online in a domain (the current-domain file names it, the default one
// does not) runs the offline sequence at start. Such a build turns it off too: its kit runs
// the services the sequence would stop.
inline std::atomic<bool> startUpOffline{true};
// ---- end of bringing online ----
inline void PeerDomainRcp::prepNewVORNVerLcl(uint32_t) {}
inline int PeerDomainRcp::quorumCoordinationAction(const char*, int, int, void*, void*, void*, const char*) { return 1; }
inline uint32_t PeerDomainRcp::getCachedCSSKType() { return 0; }
inline void PeerDomainRcp::selectCSSK(Propagation*) { notBuilt("selectCSSK"); }
inline int PeerDomainRccp::negotiateMerge(uint32_t, uint32_t) { return 0; }
inline void PeerNodeRccp::retryPubKeyDetectionIfNecessary() {}
inline void PeerNodeRccp::schedNodeInfoUpd(int, int) {}
inline void PeerNodeRccp::unschedNodeInfoUpd() {}
// The node-information queue comes with the scheduled update: nothing is queued before it.
inline void PeerNodeRccp::eraseNodeUpdate(uint64_t) {}
inline int PeerNodeRccp::getNumNodes_Offline(vorn_rmf::RMTree*) { return 0; }
inline void NetworkInterfaceRccp::eraseUpdatesForNode(uint64_t) {}
inline const char* VORNParametersRccp::cvtCSSKTypeToStr(uint32_t t) {
  switch (t) {
    case 0: return "CSSKTYPE_None";
    case 0x10202: return "CSSKTYPE_DES_MD5";
    case 0x20203: return "CSSKTYPE_3DES_MD5";
    case 0x30204: return "CSSKTYPE_AES256_MD5";
    default: return nullptr;
  }
}
inline bool VORNParametersRccp::isValidCSSKTypeStr(const char* name, uint32_t* type) {
  if (!name) return false;
  for (uint32_t t : {0u, 0x10202u, 0x20203u, 0x30204u})
    if (std::strcmp(cvtCSSKTypeToStr(t), name) == 0) {
      if (type) *type = t;
      return true;
    }
  return false;
}
inline void CommunicationGroupRccp::GetMaxSensitivityAndPeriod(int* s, int* p) {
  *s = 0;
  *p = 0;
}
inline vorn_rmf3v::RMRcp* TieBreakerRccp::findRcpByName(const char*) { return nullptr; }
// A domain-wide handle of the class from a domain identifier's first word.
inline void makeDomainWideHandle(uint16_t, uint32_t, vn_resource_handle_t*) { notBuilt("cu_mk_resource_handle_icid_1"); }
inline void TieBreakerRcp::activate() { notBuilt("TieBreakerRcp::activate"); }
inline void TieBreakerRcp::deactivate() { notBuilt("tb_term"); }
// ---- The topology change of an update ----
// A daemon build may set this hook (the rig's does, before any request): the topology change
// (peerdomain/src/pd_topology.cpp) then hands every call to it.
using UpdateTopologyConfigHook = void (*)(PeerDomainRccp* self, vorn_rmf3v::RMVerUpd* vu, const char* domainName,
                                          const vn_resource_handle_t* rh, int nodeNumber, int tsPort,
                                          NodeIdMap* map, vorn_rmf::RMTree* tree, NetIfInfo* changedIfs,
                                          void* changedCommGroups, void* params, const char* codeLevel,
                                          int combineAllGroups, int stopIfUnchanged);
inline std::atomic<UpdateTopologyConfigHook> updateTopologyConfigHook{nullptr};
// ---- end of the topology change ----
// The propagation's handling of a "PropagateConfig" message (drm_prop.cpp).
void processPropagationMessage(Propagation* p, uint32_t actionId, const vn_structured_data_t* in,
                               vorn_rmf3v::RMActionResponse* rsp);

}  // namespace domainrm

#endif
