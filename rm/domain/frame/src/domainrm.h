// ZRQ.DomainRMd's frame on the framework: the daemon object, the control point with its class
// table, the scoped locks and the creation of class control points. The classes of the
// neighbouring subsystems it calls are declared in domainrm_neighbours.h.
#ifndef VN_DOMAINRM_H
#define VN_DOMAINRM_H

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

#include "vn/domainrm_core.h"
#include "vn/rm_frame.h"
#include "vn/rmf3v.h"
#include "vn/rmf_schedule.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"

namespace domainrm {

constexpr const char* kRmName = "ZRQ.DomainRM";
constexpr const char* kPeerDomainClass = "ZRQ.PeerDomain";

class DomainRMVuva;
class DomainRMDaemon;
class DomainRMController;
class DomainRMProvider;
class DomainRMSubscriber;
class QuorumSubscriber;
class DomainRMGroupThread;
class PeerDomainRcp;

extern DomainRMDaemon* pRMDaemon;
extern DomainRMVuva* pVuva;

// Settings of the shared frame (its class table and catalogue answers are reused).
extern const vn_rmframe::DaemonSettings kSettings;

// Where a test build makes a step fail or the daemon exit; the daemon itself sets none.
struct TestHooks {
  // Called with the name of each construction step of the control point ("tree", "mutex",
  // "scheduler", "controller", "provider", "subscribers", "threads") and of start-up
  // ("sec_start", "trace"); throwing fails that step.
  std::function<void(const char* step)> step;
  // Called once the callback threads run, before the subsystem-controller loop.
  std::function<void()> started;
};
extern TestHooks testHooks;
// A test build's pause points: "started" once the callback threads run, and in the update and
// shared-key protocols "applied" (an update applied, before its vote), "commit" (approved,
// before the commit), "key1", "key2", "key3", "key0" (before a key phase), and "rejected" on
// the proposer with the rejecting node's reason as `detail` (a shared-key rejection gives its
// caller no error of its own). A plain pointer, set before main by a test build's own file; the
// daemon sets none.
extern void (*testPointHook)(const char* point, const char* detail);

class DomainRMDaemon : public vn_rmframe::FrameDaemon {
 public:
  DomainRMDaemon(const char* name, uint32_t traceFileSize, uint32_t maxDiskSpace, const char* traceSpec,
                 const char* longTraceSpec);
  void stopNormal() override;
  void stopForce() override;
  void stopCancel(int sig) override;
  void refresh() override;
  void getStatus() override;

  void readInternalCfgFile();
  int markfileExitThresholdExceeded();
  static void prepareForkChildHandler();
  static void forkChildHandler();
};

enum UseOrReplaceRccp_t { USE_EXISTING_RCCP = 0, ALWAYS_REPLACE_RCCP = 1 };

class AutoMutexLock {
 public:
  explicit AutoMutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~AutoMutexLock() { pthread_mutex_unlock(m_); }
  AutoMutexLock(const AutoMutexLock&) = delete;
  AutoMutexLock& operator=(const AutoMutexLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

class DomainRMVuva : public vn_rmframe::FrameVuva {
 public:
  // Every step that fails throws after what was built is undone: a control point without its
  // scheduler, tree or group objects would fail at its first use.
  DomainRMVuva(const char* rmName, int ifVersion);
  ~DomainRMVuva() override;
  void cleanup();

  vorn_rmf3v::RMRccp* createRCCP(const char* className, cu_error_t** err) override;
  void asyncError(int level, uint32_t errorId, const cu_error_t* err) override;
  void connectionChanged(int state) override;
  vorn_rmf::RMTree* getTree() override { return pItsIWTree ? pItsIWTree : FrameVuva::getTree(); }

  void schedTimeoutOp(int seconds);
  void unschedTimeoutOp();
  void handleTimeoutOp();
  static void stubTimeout(void* cp);

  void startCallbackThreads();
  void waitCallbackThreads();
  void RMapiInit();
  int RMapiTerm();
  int connectGS(int timeoutUs);
  void disconnectGS();

  vorn_rmf::RMTree* getIWTree() const { return pItsIWTree; }
  vorn_rmf3v::RMSchedule* getScheduler() const { return pItsScheduler; }
  DomainRMController* getGSController() const { return pItsGSController; }
  DomainRMProvider* getGroupProvider() const { return pItsGroupProvider; }
  DomainRMSubscriber* getHostMembershipSubscriber() const { return pItsHostMembershipSubscriber; }
  DomainRMSubscriber* getAdapterMembershipSubscriber() const { return pItsAdapterMembershipSubscriber; }
  QuorumSubscriber* getQuorumSubscriber() const { return pItsQuorumSubscriber; }
  DomainRMGroupThread* getGroupThread(int i) const;
  int isKVQConnected() const { return itsKVQConnected; }
  uint32_t getKVQDaemonMode() const { return itsKVQDaemonMode; }
  int isRMapiInited() const { return itsRMapiInited; }
  int getRMThreadsActive() const { return itsRMThreadsRunning; }
  bool timeoutPending() const { return pItsTimeoutOp != 0; }
  pthread_mutex_t* vuvaMutex() { return &itsVuvaMutex; }

  template <class C>
  C* instantiateRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp, vorn_rmf3v::RMVerUpd* vu,
                     UseOrReplaceRccp_t how);
  template <class C>
  void deinstantiateRccp(C*& p, const char* className, DomainRMVuva* cp);

  // The callback-thread count started by startCallbackThreads.
  static constexpr int kCallbackThreads = 4;
  // Tests only: puts a controller in the place of the one made at construction (owned, and
  // given back for the caller to delete); the dispatch threads are made anew for it.
  DomainRMController* replaceGSController(DomainRMController* c);
  DomainRMProvider* replaceGroupProvider(DomainRMProvider* p) {
    DomainRMProvider* old = pItsGroupProvider;
    pItsGroupProvider = p;
    return old;
  }

 private:
  void undo();
  vorn_rmf::RMTree* pItsIWTree = nullptr;
  vorn_rmf3v::RMSchedule* pItsScheduler = nullptr;
  DomainRMController* pItsGSController = nullptr;
  DomainRMProvider* pItsGroupProvider = nullptr;
  DomainRMSubscriber* pItsHostMembershipSubscriber = nullptr;
  DomainRMSubscriber* pItsAdapterMembershipSubscriber = nullptr;
  QuorumSubscriber* pItsQuorumSubscriber = nullptr;
  DomainRMGroupThread* pItsGroupThread[3] = {nullptr, nullptr, nullptr};
  int itsRMThreadsRunning = 0;
  int itsRMapiInited = 0;
  vorn_rmf3v::RMScheduleHandle pItsTimeoutOp = 0;
  std::atomic<int> itsKVQConnected{0};
  std::atomic<uint32_t> itsKVQDaemonMode{0};
  pthread_mutex_t itsVuvaMutex;
  bool mutexInited_ = false;
  bool cleanedUp_ = false;
};

class VuvaMutexLock : public AutoMutexLock {
 public:
  explicit VuvaMutexLock(DomainRMVuva* cp) : AutoMutexLock(cp->vuvaMutex()) {}
};

// A domain resource and a lock of the kind L on its version-update object; nothing with none.
template <class L>
class VULck {
 public:
  explicit VULck(PeerDomainRcp* d);
  ~VULck();
  VULck(const VULck&) = delete;
  VULck& operator=(const VULck&) = delete;
  vorn_rmf3v::RMVerUpd* verUpd() const { return vu_; }

 private:
  PeerDomainRcp* d_;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  L* lock_ = nullptr;
};

// The class table: name and init function, searched in this order.
using InitFn = vorn_rmf3v::RMRccp* (*)(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp);
struct ResourceClass {
  const char* name;
  InitFn init;
};
extern const ResourceClass resourceClasses[6];

// A domain's version-update object over its seven objects (1 network-interface class,
// 2 parameters class, 3 peer-node class, 4 communication-group class, 6 and 7 the files
// "machine.lst" and "vorn.params" of the domain, 8 tie-breaker class), the active level set.
extern const vorn_rmf3v::RMVuObject kDomainObjects[7];
vorn_rmf3v::RMVerUpd* makeDomainVerUpd(vorn_rmf3v::RMVuva* vuva, const char* clusterId, uint32_t activeVersion);
// A registry tree mounted for one scope (none: nothing).
struct TreeMount {
  explicit TreeMount(vorn_rmf::RMTree* t) : tree(t) {
    if (tree) tree->mountTree();
  }
  ~TreeMount() {
    if (tree) tree->unmountTree();
  }
  TreeMount(const TreeMount&) = delete;
  TreeMount& operator=(const TreeMount&) = delete;
  vorn_rmf::RMTree* tree;
};

// The daemon's start-up; the exit status.
int runMain();

// The end after a failed online attempt (the domain resource's bail-out): the exit mark file
// decides between status 0 for a restart (template 17, after 5 s) and the end without restart
// (template 18, exitNoRestart with 1).
[[noreturn]] void bailOutAfterFailedOnline();

}  // namespace domainrm

#include "domainrm_neighbours.h"

namespace domainrm {

template <class C>
C* DomainRMVuva::instantiateRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                                 vorn_rmf3v::RMVerUpd* vu, UseOrReplaceRccp_t how) {
  debugf(8, "instantiateRccp(%s)", className);
  C* p = nullptr;
  {
    VuvaMutexLock g(this);
    p = dynamic_cast<C*>(findRccpByName(className));
    if (p && how == ALWAYS_REPLACE_RCCP) {
      debugf(8, "instantiateRccp(%s): replacing %p", className, static_cast<void*>(p));
      delete p;
      p = nullptr;
    }
    if (!p) p = new C(className, t, cp, vu);
  }
  debugf(8, "instantiateRccp(%s) = %p", className, static_cast<void*>(p));
  return p;
}

template <class C>
void DomainRMVuva::deinstantiateRccp(C*& p, const char* className, DomainRMVuva*) {
  debugf(8, "deinstantiateRccp(%s)", className);
  {
    VuvaMutexLock g(this);
    if (auto* found = dynamic_cast<C*>(findRccpByName(className))) p = found;
    delete p;
    p = nullptr;
  }
  debugf(8, "deinstantiateRccp(%s) done", className);
}

template <class L>
VULck<L>::VULck(PeerDomainRcp* d) : d_(d) {
  if (!d_) return;
  vu_ = d_->obtainVerUpd();
  lock_ = new L(vu_);
}

template <class L>
VULck<L>::~VULck() {
  delete lock_;
  if (d_ && vu_) d_->releaseVerUpd();
}

}  // namespace domainrm

#endif
