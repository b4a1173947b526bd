// The peer-domain class's own pieces beside its two classes (declared with the frame, which
// calls them): the state-change thread, the controller calls its subsystem control makes, the
// class's attribute ids and the value of AvailableQuorumTypes.
#ifndef VN_PDOMAIN_CLASS_H
#define VN_PDOMAIN_CLASS_H

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "domainrm.h"

namespace domainrm {

// Persistent class attributes (the id is the class table's row 0 column).
enum : int32_t { PD_CLASS_VARIETY = 0, PD_CLASS_ONLINE_DOMAIN = 1, PD_CLASS_AVAILABLE_QUORUM_TYPES = 2 };
// Dynamic class attributes: events without a value of their own (reported as 1).
enum : int32_t { PD_DYN_RESOURCE_DEFINED = 0, PD_DYN_RESOURCE_UNDEFINED = 1, PD_DYN_CONFIG_CHANGED = 2 };
constexpr int32_t kPdClassAttrMax = 2;

// The class's tables in the node-local tree and the definitions they are made from.
constexpr const char* kPdClassTable = "/ZRQ/PeerDomain/Class";
constexpr const char* kPdResourceTable = "/ZRQ/PeerDomain/Resources";
extern const vorn_rmf::RMPersAttrDefs kPdPersClassAttrs[3];
extern const vorn_rmf::RMPersAttrDefs kPdPersResAttrs[10];

// AvailableQuorumTypes: one malloc block (the array, then its four records, names pointing at
// constant texts) freed with one free; null when it cannot be had.
vn_array_t* BuildAvailQuorumTypeList();

// The one thread that brings the node online in a domain or takes it offline: reserved with
// PeerDomainRccp::setStateChange, aimed with setTarget (and setRemoveDomain), then started with
// start(nullptr). Its run releases the reservation at its end, whatever happened.
class StateChangeThread : public vorn_base::CRunnable {
 public:
  explicit StateChangeThread(PeerDomainRccp* rccp) : CRunnable(0, 0, 1, 1), pItsRccp(rccp) {}
  ~StateChangeThread() override;
  // 1 (online): the online sequence, unless the domain is online already; else the offline
  // sequence (target may be null: start-up clean-up). A remove request never carries over.
  void setTarget(int targetState, PeerDomainRcp* target);
  // After the offline, remove the domain's definition here and on the listed nodes; the list
  // (may be null) is the thread's from now on.
  void setRemoveDomain(KVQTargetVector* removeList);
  int run(void* arg) override;
  int getTargetState() const { return itsTargetState; }
  PeerDomainRcp* getTargetRcp() const { return pItsTargetRcp; }
  uint32_t getRemoveDomain() const { return itsRemoveDomain; }
  KVQTargetVector* getRemoveList() const { return pItsRemoveList; }

 private:
  void dropRemoveList();
  PeerDomainRccp* pItsRccp;
  int itsTargetState = 1;
  PeerDomainRcp* pItsTargetRcp = nullptr;
  uint32_t itsRemoveDomain = 0;
  KVQTargetVector* pItsRemoveList = nullptr;
};

// Where a test puts doubles for the online sequence's outside calls (each unset: the real one):
// the two controller programs (their exit code), the connection to group services (0 or the
// refusal), the installed code level (packed) and the start of the state-change thread.
struct OnlineSeams {
  std::function<int(const char* program, uint32_t port, const char* domainName)> runCtl;
  std::function<int()> connectGS;
  std::function<uint32_t()> installedVersion;
  std::function<void(StateChangeThread*)> startThread;
};
OnlineSeams& onlineSeams();
// Whether the broker "kvqd" is to be taken as running: 0 only when its one status record says
// it is not active, or the status cannot be had.
int is_KVQD_Running(PeerDomainRccp* c);

// The controller calls the class's subsystem control makes (the frame's serialised wrappers);
// a test puts a double in their place.
struct ControllerCalls {
  std::function<int(const char* subsys, short* len, void* buf, int* cont)> stat;
  std::function<int(const char* subsys, pid_t pid, int type, short* len, void* reply)> stop;
  std::function<int(const char* subsys, const char* env, const char* args)> start;
  std::function<int(pid_t pid, int sig)> kill;                 // a stopping process that stays
  std::function<void(std::chrono::milliseconds)> pause;        // between polls and busy answers
};
ControllerCalls& controllerCalls();

// What the offline sequence asks of the framework's broker connection, of local programs and
// of the process; a test puts doubles in their place.
struct OfflineCalls {
  std::function<int(DomainRMVuva* cp)> rmapiTerm;  // 0 when the connection ended
  std::function<void(DomainRMVuva* cp)> rmapiInit;
  std::function<void(DomainRMVuva* cp)> startCallbackThreads;
  // A program (a fixed path) with one flag, VN_CLUSTER_NAME in its environment: its exit code,
  // -1 when it cannot be run.
  std::function<int(const char* program, const char* flag, const char* clusterName)> command;
  // Ends the process; never returns.
  std::function<void(int code)> exit;
};
OfflineCalls& offlineCalls();
// The control point serves the node-local tree "IW" again (the one it served is closed).
void serveNodeLocalTree(DomainRMVuva* cp);
// At the construction of a domain resource: when it is the default domain, resumed if the
// daemon was left online in it with its services running, else restarted through a start-up
// propagation; a restart that cannot begin ends the daemon for a restart.
void startDefaultDomain(PeerDomainRcp* d);
// Remote propagation (1) once the domain has at least propagationMinNodesRemoteProp nodes.
uint32_t remoteProp(Propagation* p);
// The interface class's harvest state (HarvestHPCIFstate) as the companion subsystem
// "vngpvsglsm" reads and sets it; unset: no interface asks for it.
struct CompanionState {
  std::function<int()> get;
  std::function<void(int)> set;
};
CompanionState& companionState();

}  // namespace domainrm

#endif
