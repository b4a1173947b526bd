// The propagation of a domain: before a node brings a domain online it learns from the other
// nodes which configuration version is the latest, which addresses the nodes have, and fetches
// a newer configuration when it is behind. One Propagation per domain resource holds the table
// (one entry per node), the parameters and result of the current run, and the thread driving
// it; the nodes talk through the class action "PropagateConfig" of ZRQ.PeerDomain, whose
// answering side is Propagation::processMessage.
//
// Everything the propagation does to the domain, the node and the network goes through a
// PropagationHost, so that tests drive it with a domain, a session layer and a clock of their
// own; the daemon's host sits on the domain resource (makeDomainHost).
#ifndef VN_DRM_PROP_H
#define VN_DRM_PROP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_parallel.h"
#include "vn/drm_ping.h"
#include "vn/rmac.h"
#include "vn/rmf_errors.h"
#include "vn/vorn_base.h"

namespace domainrm {

class PeerDomainRcp;
class Propagation;
class PropagationThread;

// The limits of what a node reports and keeps: node numbers run to 2047, a node report carries at
// most 27 addresses, an address is at most 46 characters.
constexpr uint32_t kPropMaxEntries = 2047;
constexpr uint32_t kPropMaxAddrs = 27;
constexpr size_t kPropMaxAddrLen = 46;
// The configuration version of a node that answered that it has no domain definition.
constexpr uint64_t kPropEmptyVersion = 0x8000000000000000ULL;

// The propagation's trace records (category as the trace's).
void propTrace(int cat, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether the domain's active code level is 2.5.0.0 or later (quorum-node counts in answers).
bool atLeast2500(class PropagationHost& h);
// The exception being handled as a new record (the caller releases it); call inside a catch.
cu_error_t* currentExceptionRecord();

// Entry flags.
enum : uint16_t {
  PROP_NOT_IN_LATEST = 0x0001,  // not (or no longer known to be) in the latest configuration
  PROP_ONLINE = 0x0002,
  PROP_HAS_QUORUM = 0x0010,
  PROP_NOT_QUORUM_NODE = 0x0020,
};

// Contact states of an entry.
enum : uint16_t {
  PROP_TO_PING = 0,
  PROP_PINGED = 1,
  PROP_REACHABLE = 2,
  PROP_EXCHANGING = 3,  // from here on the exchange writes the state
  PROP_RETRY = 4,       // again from 0 once retryTime has passed
  PROP_EXCHANGED = 5,
  PROP_DONE = 6,
};

struct NwInterfaceIp {
  NwInterfaceIp* pNext = nullptr;
  std::string ip;
};

struct PropagTableEntry {
  PropagTableEntry* pNext = nullptr;
  PropagTableEntry* pNextToDo = nullptr;
  uint64_t nodeId = 0;
  uint16_t flags = 0;
  // Written by the driving thread and by the exchange that works on the entry.
  std::atomic<uint16_t> state{PROP_TO_PING};
  uint64_t configVersion = 0;
  NwInterfaceIp* pnwIp = nullptr;     // in the order tried; changed only under the lock
  NwInterfaceIp* pnwIpIns = nullptr;  // insertion point of ordinary addresses
  uint64_t pingTime = 0;
  std::atomic<uint64_t> retryTime{0};  // microseconds since the epoch
  uint16_t ipIndex = 0;
  uint16_t ipCount = 0;
  uint16_t numTryToContact = 0;

  // The address at index i, null past the end.
  const char* addrAt(unsigned i) const;
  unsigned numAddrs() const;
};

// A session to another node's kvqd, as the exchange uses it.
class PropSession {
 public:
  virtual ~PropSession() = default;
  // From any thread: a request waiting on the session returns failed.
  virtual void endSession() = 0;
  // 0 when the callback ran with the answer; otherwise the request tells why.
  virtual int submitRequest(RMACRequestBaseV1* req, RMACCallbackBaseV1* cb) = 0;
};

// One interface of the domain's committed configuration.
struct PropIface {
  uint64_t nodeId = 0;
  std::string addr;
  uint32_t heartbeat = 0;  // NetIfInfo::heartbeatActive
};

// The domain, the node and the network as the propagation sees them.
class PropagationHost {
 public:
  virtual ~PropagationHost() = default;
  // The domain resource.
  virtual const char* name() = 0;
  virtual std::string domainId() = 0;
  virtual uint32_t quorumType() = 0;
  virtual int opState() = 0;
  virtual int opQuorumState() = 0;
  virtual uint32_t activeVersionNum() = 0;
  virtual int fanout() = 0;
  // The committed version and the interfaces of all nodes (in table order).
  virtual void configInfo(uint64_t* version, std::vector<PropIface>& ifaces) = 0;
  // Whether the node is defined in the domain's tree; *quorum its IsQuorumNode.
  virtual bool lookupNode(uint64_t nodeId, bool* quorum) = 0;
  virtual int numNodesDefined() = 0;
  virtual uint32_t numQuorumNodes() = 0;
  // Whether the node's peer-node resource says it is online.
  virtual bool peerNodeOnline(uint64_t nodeId) = 0;
  // What the default-domain file names ("IW" for none) and the no-domain identifier.
  virtual std::string defaultDomain() = 0;
  virtual std::string iwDomainId() = 0;
  // The follow-ups.
  virtual void onlineFromPropag() = 0;
  virtual void onlineNode() = 0;
  virtual void onlineFailedBailOut() = 0;
  // This node goes offline and drops the domain definition.
  virtual void removeDomainDefinition() = 0;
  virtual uint32_t cachedCSSKType() = 0;
  virtual void selectCSSK(Propagation* p) = 0;
  // Fetches the newer configuration from one node (its id and addresses): 1 when this node's
  // configuration was updated; the operation's errors go to `errors`.
  virtual int fetchConfig(uint64_t nodeId, const std::vector<std::string>& addrs, uint32_t requestCode,
                          unsigned fanout, vorn_rmf::RMErrorList& errors) = 0;

  // The world.
  virtual uint64_t nowUsecs();  // microseconds since the epoch
  virtual void sleepUsecs(long us);
  virtual std::unique_ptr<PingCollection> makePing();
  // Throws RMACOperErrorV1 (return code, "vq_start_session") when the session does not start.
  virtual std::unique_ptr<PropSession> openSession(const char* addr, uint32_t options);
  // Whether this node's security configuration allows a session without IP authentication.
  virtual bool unauthAllowed();
};

// Where the answering side puts its answer: the framework's action response, or a test's.
class PropAnswerSink {
 public:
  virtual ~PropAnswerSink() = default;
  virtual void add(const vn_structured_data_t* sd) = 0;
  virtual void error(const cu_error_t* err) = 0;
  virtual void complete() = 0;
};

// The daemon's host over a domain resource.
std::unique_ptr<PropagationHost> makeDomainHost(PeerDomainRcp* d);

// onlineNodeHook (domainrm_neighbours.h): what the rig's daemon build does in place of
// onlineNode while the state-change thread is not built.

class Propagation : public vorn_rmf::RMErrorList {
 public:
  Propagation(PeerDomainRcp* rcp, uint64_t nodeId);
  Propagation(std::unique_ptr<PropagationHost> host, uint64_t nodeId);
  virtual ~Propagation();

  // End criterion 1-3, time limit (s), operation 0/1, remote propagation 0/1, keep table 0/1,
  // start quorum type. Throws 2632-119 when this node is not defined in the domain.
  void startPropagation(uint32_t endCriteria, uint32_t timeLimit, uint32_t operation, uint32_t propagate,
                        uint32_t keepTable, uint32_t startQuorumType);
  // 1 when active: end criterion and time limit replaced; else 0.
  int updatePropagationParms(uint32_t endCriteria, uint32_t timeLimit);
  // 1 when a running propagation was stopped and joined; else 0.
  int stopPropagation();
  void waitCompletion();
  void cleanupThread();
  // Serves "PropagateConfig" (the answering side).
  void processMessage(uint32_t actionId, const vn_structured_data_t* in, vorn_rmf3v::RMActionResponse* rsp);
  void processMessage(const vn_structured_data_t* in, PropAnswerSink& out);

  int isActive() const { return itsPropagationActive.load(); }
  uint64_t getLatestVersion() const { return itsLatestVersion.load(); }
  void setLatestVersion(uint64_t v) { itsLatestVersion.store(v); }
  uint32_t getOperation() const { return itsOperation.load(); }
  uint32_t shouldPropagate() const { return itsPropagateFlag.load(); }
  uint32_t getTimeLimit() const { return itsPropagTimeout.load(); }
  uint32_t getEndCriteria() const { return itsPropagType.load(); }
  uint32_t getStartTime() const { return itsStartTime.load(); }
  uint32_t keepTable() const { return itsKeepPropagTable.load(); }
  uint32_t getStartQuorumType() const { return itsStartQuorumType.load(); }
  PropagTableEntry* getPropagTable() const { return pItsPropagTable; }
  PropagTableEntry* getItsEntry() const { return pItsEntry; }
  int isPropagationComplete() const { return itsPropagationComplete.load(); }
  void setPropagationComplete() { itsPropagationComplete.store(1); }
  void clearPropagationComplete() { itsPropagationComplete.store(0); }
  void setActiveFlag(uint32_t v) { itsPropagationActive.store(uint8_t(v)); }
  uint32_t getNumQuorumNodes() const { return itsNumQuorumNodes.load(); }
  void setNumQuorumNodes(uint32_t n) { itsNumQuorumNodes.store(n); }
  uint64_t getLocalNodeId() const { return itsLocalNodeId; }
  PropagationHost& host() { return *host_; }

  // Table (callers hold the lock).
  void initPropagTable(uint32_t startTime);
  void resetPropagTable();
  void freePropagTable();
  // One node report merged; `addrs` are `count` string elements.
  void updateNodeConfig(uint64_t nodeId, uint64_t version, uint32_t flags, int updateIpAddrs, uint32_t count,
                        const vn_structured_data_element_t* addrs);
  uint32_t numEntries() const { return itsNumEntries; }
  // Reports of unknown nodes dropped because the table was full.
  uint64_t droppedReports() const { return itsDroppedReports.load(); }
  bool changeFound() const { return change_is_found.load() != 0; }
  void clearChangeFound() { change_is_found.store(0); }

  void addError(const char* domainName, uint64_t nodeId, const cu_error_t* err);
  void addError(const cu_error_t* err) { RMErrorList::addError(err); }
  void lock() { itsMutex.lock(); }
  void unlock() { itsMutex.unlock(); }
  std::recursive_mutex& mutex() { return itsMutex; }
  // The thread's end: clean-up 2 s later (the scheduler's) or at the next start.
  void schedPropThdCleanup();
  void unschedPropThdCleanup();

 private:
  PropagTableEntry* findEntry(uint64_t nodeId) const;
  void finalUnsched();

  std::unique_ptr<PropagationHost> host_;
  PropagationThread* pItsPropagThread = nullptr;
  std::recursive_mutex itsMutex;
  PropagTableEntry* pItsPropagTable = nullptr;
  std::atomic<uint32_t> itsPropagType{0};
  std::atomic<uint32_t> itsPropagTimeout{0};
  uint32_t itsPropagTableMaxIpEntries = 0;
  PropagTableEntry* pItsEntry = nullptr;
  std::atomic<uint64_t> itsLatestVersion{0};
  uint64_t itsLocalNodeId;
  std::atomic<uint32_t> itsStartTime{0};
  std::atomic<uint32_t> itsOperation{0};
  std::atomic<uint8_t> itsPropagateFlag{0};
  std::atomic<uint8_t> itsKeepPropagTable{0};
  std::atomic<uint8_t> itsPropagationComplete{0};
  std::atomic<uint8_t> itsPropagationActive{0};
  std::atomic<uint32_t> itsStartQuorumType{0};
  uint64_t itsSchedPropThdCleanup = 0;  // the scheduler's handle
  std::atomic<uint32_t> itsNumQuorumNodes{0};
  std::atomic<int> change_is_found{0};  // set by merges, read by the thread between counts
  uint32_t itsNumEntries = 0;
  std::atomic<uint64_t> itsDroppedReports{0};
};

// Drives one propagation in a thread of its own.
class PropagationThread : public vorn_base::CRunnable {
 public:
  PropagationThread();
  ~PropagationThread() override;
  void setParms(Propagation* p, PropagTableEntry* e);
  void setStopFlag() { itsStopFlag.store(1); }
  int run(void* arg) override;
  bool getRunning() const { return isRunning(); }

 private:
  Propagation* pItsPropag = nullptr;
  PropagTableEntry* pItsEntry = nullptr;
  std::atomic<uint32_t> itsStopFlag{0};
};

// One "PropagateConfig" exchange with one reachable node.
class RemotePropagationThread : public vorn_base::CRunnable {
 public:
  RemotePropagationThread();
  ~RemotePropagationThread() override;
  // 1 when the entry has no address at its ipIndex (targetAddr then unchanged); else 0.
  // Reads the entry's addresses: the caller holds the propagation's lock.
  int setParms(Propagation* p, PropagTableEntry* e);
  int run(void* arg) override;
  void setCancel();
  bool getRunning() const { return isRunning(); }
  const char* getTargetAddr() const { return targetAddr; }
  const char* getOriginAddr() const { return originAddr; }

 private:
  Propagation* pItsPropag = nullptr;
  PropagTableEntry* pItsEntry = nullptr;
  char targetAddr[kPropMaxAddrLen + 1] = {};
  char originAddr[kPropMaxAddrLen + 1] = {};
  uint32_t itsFlags = 0;  // bit 0 cancelled
  std::mutex itsMutex;
  PropSession* pItsSession = nullptr;
};

// The callback of an exchange: merges the answer into the table.
class PropagateInfo : public RMACClassActionCallbackV1 {
 public:
  PropagateInfo(Propagation* p, PropagTableEntry* e, const char* targetAddr, uint32_t options);
  int handleCallback(RMACResponseBaseV1* rsp) override;
  uint32_t options;
  int ip_auth_failed = 0;

 private:
  Propagation* pItsPropag;
  PropagTableEntry* pItsEntry;
  const char* targetAddr;
};

}  // namespace domainrm

#endif
