// One operation on many nodes: a vector of targets, each an object of an operation class that
// derives from KVQTargetInfo and overrides doOperation. doParallelOperation pings every address
// of every enabled target and, for each node that answers, opens a session to that node's kvqd
// in a worker thread (at most the fan-out at a time) and runs the target's doOperation on it.
// Errors of all targets end in the vector (an error list), each under its node's name.
//
// Operation classes derive first from the broker-client callback class
// (RMACClassActionCallbackV1, or RMACQueryResourcesCallbackV1) and second from KVQTargetInfo;
// their doOperation submits one request on the session it is given and, in handleCallback, sets
// the target's state to 4 (done) or, after adding the error under getName() to the error list it
// was given, to 5 (failed).
#ifndef VN_DRM_PARALLEL_H
#define VN_DRM_PARALLEL_H

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vn/domainrm_core.h"
#include "vn/rmac.h"
#include "vn/rmf_errors.h"
#include "vn/vorn_base.h"

namespace domainrm {

// Target states.
enum : uint8_t {
  TGT_NOT_PINGED = 0,  // enabled, not yet pinged
  TGT_PINGED = 1,      // a ping went to one of its addresses, no answer yet
  TGT_REACHABLE = 2,   // an address answered and is current; waits for a worker
  TGT_WORKING = 3,     // a worker works on it
  TGT_DONE = 4,        // the operation succeeded (also a disabled target's state)
  TGT_FAILED = 5,      // the operation failed and recorded an error
  TGT_ERROR = 6,       // not pingable, no session, the operation raised, or 5 once closed
  TGT_COLLECTED = 7,   // finished and counted by doParallelOperation
};

// addIpAddr types.
enum : int { IPADDR_ORDINARY = 0, IPADDR_FIRST = 1, IPADDR_LAST = 2, IPADDR_UNUSABLE = 255 };

// The answer error that asks for the operation again without IP authentication.
constexpr uint32_t kIpAuthFailedError = 0x40010;

class KVQTargetInfo {
 public:
  // Copies the name; each address is added as addIpAddr(addr, 0) (a host name becomes the
  // numeric form of its first address; one that does not resolve throws 2632-043).
  KVQTargetInfo(const char* name, uint64_t nodeId, const char* const* addrs, int count);
  virtual ~KVQTargetInfo();
  KVQTargetInfo(const KVQTargetInfo&) = delete;
  KVQTargetInfo& operator=(const KVQTargetInfo&) = delete;

  // Runs in a worker thread with the session to the node's kvqd. The base does nothing.
  virtual void doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void* opData);

  // Type 1 at the front (newest first), 0 in the order given after those, 2 at the end, 255
  // (unusable) and any other type ignored.
  void addIpAddr(const char* addr, int type);
  // A numeric IPv4 or IPv6 text unchanged; else the first address of the host-name lookup.
  // Throws 2632-043 (error 23) when the name gives no address.
  static void lookupDNSname(const char* text, std::string& out);

  const char* getIpAddr(int index) const;  // null past the end
  int getNumIpAddrs() const { return int(itsNumIpAddrs); }
  const char* getCurIpAddr() const;  // null once the index is past the end
  void nextIpIndex();
  void resetIpIndex();
  int setCurIpAddr(const char* addr);  // 1 when it is one of the target's, else 0
  int matchIpAddr(const char* addr) const;

  // State 0 when enabled, else 4; index 0; ping time 0; no worker slot.
  void init();
  void checkIfTargetLocal(const NetIfList* list);
  int isLocal() const { return itsLocal; }

  const char* getName() const { return pItsTgtName.c_str(); }
  uint64_t getNodeId() const { return itsNodeId.load(); }
  void setNodeId(uint64_t id) { itsNodeId.store(id); }
  int isEnabled() const { return itsEnabled.load(); }
  void enable() { itsEnabled.store(1); }
  void disable() { itsEnabled.store(0); }
  uint8_t getState() const { return itsTgtState.load(); }
  void setState(uint8_t s) { itsTgtState.store(s); }
  uint32_t getActionErrorCode() const { return action_error_code.load(); }
  void setActionErrorCode(uint32_t c) { action_error_code.store(c); }
  int getThreadIndex() const { return itsThreadIndex; }
  void setThreadIndex(int i) { itsThreadIndex = i; }
  struct timeval getPingTime() const { return itsPingTime; }
  void setPingTime(const struct timeval& t) { itsPingTime = t; }
  uint8_t getRetryCnt() const { return itsRetryCnt; }

 protected:
  std::string pItsTgtName;
  std::atomic<uint64_t> itsNodeId{0};
  std::vector<std::string> pItsTgtIpAddrs;
  int32_t itsThreadIndex = 0;
  uint16_t itsNumIpAddrs = 0;
  uint16_t itsLastIpIndex = 0;
  uint16_t itsMaxIpAddrs = 0;
  uint16_t itsIpIndex = 0;
  // Written by the worker (through the operation) and read by the caller's thread.
  std::atomic<uint8_t> itsTgtState{TGT_NOT_PINGED};
  std::atomic<uint8_t> itsEnabled{1};
  uint8_t itsLocal = 0;
  uint8_t itsRetryCnt = 0;
  struct timeval itsPingTime {};
  std::atomic<uint32_t> action_error_code{0};
};

// What doParallelOperation pings through: the ICMP ping collection, or a test's double.
class TargetPinger {
 public:
  virtual ~TargetPinger() = default;
  virtual bool isRegistered(const char* addr) = 0;
  virtual void add(const char* addr, KVQTargetInfo* target) = 0;
  virtual int numRegistered() = 0;
  // Negative: no ping socket.
  virtual int start() = 0;
  virtual bool complete() = 0;
  // One step: waits at most 10 ms for an answer. *sent is the target a ping went to in this
  // step (or null); the result is the target whose registered address answered (or null),
  // with the address the answer came from in `from`.
  virtual KVQTargetInfo* step(KVQTargetInfo** sent, std::string& from) = 0;
  virtual void stop() = 0;
};

// Opens a session to the contact (null: the local kvqd) with the session options; throws
// RMACOperErrorV1 (return code, "vq_start_session") when it cannot.
using SessionOpener = std::function<std::unique_ptr<RMACSessionV1>(const char* contact, uint32_t options)>;

class ParSessThdSerializer {
 public:
  void thdInUse();
  void thdDone();
  void thdReset();
  int numActive();
  // The caller's idle wait: at most `us` microseconds, over as soon as a worker finished since
  // the last wait.
  void waitIdle(long us);

 private:
  std::mutex itsMut;
  std::condition_variable itsDoneCv;
  int itsNumActiveThds = 0;
  uint64_t itsDone = 0, itsDoneSeen = 0;
};

enum ParThdState : int { ParThdFree = 0, ParThdInUse = 1, ParThdDone = 2 };

class KVQTargetVector;

class ParallelSessionThread : public vorn_base::CRunnable {
 public:
  ParallelSessionThread();
  ~ParallelSessionThread() override;
  void setParms(KVQTargetInfo* target, ParSessThdSerializer* serializer, void* opData, KVQTargetVector* vector);
  int run(void* arg) override;
  // Only for a worker that is done: joins it, moves its errors into `to`, frees the slot.
  void cleanup(vorn_rmf::RMErrorList& to);
  void thdInUse();
  void thdFree();
  void thdDone();
  vorn_rmf::RMErrorList& getErrors() { return itsErrors; }
  ParThdState getState() const { return itsState.load(); }
  KVQTargetInfo* getTarget() const { return pItsTarget; }

 private:
  vorn_rmf::RMErrorList itsErrors;
  KVQTargetInfo* pItsTarget = nullptr;
  void* pItsOpData = nullptr;
  std::atomic<ParThdState> itsState{ParThdFree};
  ParSessThdSerializer* pItsSerializer = nullptr;
  KVQTargetVector* pItsVector = nullptr;
};

class KVQTargetVector : public vorn_rmf::RMErrorList {
 public:
  explicit KVQTargetVector(int initialNumber = 0);
  ~KVQTargetVector();

  void addTarget(KVQTargetInfo* target);  // the vector owns it from now on
  void removeTargetByIndex(int index);
  void removeTargetByNodeId(uint64_t nodeId);
  KVQTargetInfo* getTargetByIndex(int index) const;
  KVQTargetInfo* getTargetByNodeId(uint64_t nodeId) const;
  int getNumTargets() const { return itsNumTargets; }
  // 0 counts as 1.
  void setFanout(unsigned fanout) { itsFanout = fanout ? fanout : 1; }
  unsigned getFanout() const { return itsFanout; }

  // Runs the operation on every enabled target; never throws. Returns once every target is
  // collected (state 7), or at once when no enabled target has an address to ping. The order
  // of the targets changes (collected ones move towards the end).
  void doParallelOperation(void* opData, const char* label);

  // Seams: how pinging and session starts are done (defaults: the ICMP ping collection, an
  // RMACSessionV1 with the daemon's time-outs) and whether this node's security configuration
  // allows an unauthenticated session (default: its client method list offers "none").
  void setPingerFactory(std::function<std::unique_ptr<TargetPinger>()> f) { makePinger_ = std::move(f); }
  void setSessionOpener(SessionOpener f) { openSession_ = std::move(f); }
  void setUnauthPolicy(std::function<bool()> f) { unauthAllowed_ = std::move(f); }
  void setNetIfLister(std::function<void(NetIfList**, cu_error_t**)> f) { listNetIfs_ = std::move(f); }

  // Used by the workers.
  std::unique_ptr<RMACSessionV1> openSession(const char* contact, uint32_t options) const;
  bool unauthAllowed() const;

 private:
  void collect(std::vector<std::unique_ptr<ParallelSessionThread>>& slots, int index, int& numCollected);

  KVQTargetInfo** pItsTargets = nullptr;
  int itsNumTargets = 0;
  int itsMaxTargets = 0;
  unsigned itsFanout = 32;
  void* pItsOpData = nullptr;
  std::function<std::unique_ptr<TargetPinger>()> makePinger_;
  SessionOpener openSession_;
  std::function<bool()> unauthAllowed_;
  std::function<void(NetIfList**, cu_error_t**)> listNetIfs_;
};

// The return code of a failed session start (the record's arguments are (code,
// "vq_start_session")); false for any other error.
bool sessionStartFailure(const vorn_base::CErrorException& e, int& rc);

// Sessions that were opened without IP authentication after it failed, since the process
// started (each is also written to the trace's error category).
uint64_t unauthFallbackCount();
// Whether this node's client method list offers mechanism "none".
bool securityAllowsUnauthenticated();

}  // namespace domainrm

#endif
