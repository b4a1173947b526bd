// ZRQ.DomainRMd's start-up, daemon object and control point.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "domainrm.h"
#include "vn/dae.h"
#include "vn/root.h"
#include "vn/sec.h"

namespace domainrm {

// runMain sets this pointer and pVuva only after the constructor has returned, and clears each
// after its delete. Code reached during construction therefore still finds null here.
DomainRMDaemon* pRMDaemon = nullptr;
DomainRMVuva* pVuva = nullptr;
TestHooks testHooks;
void (*testPointHook)(const char* point, const char* detail) = nullptr;

namespace {

const tr_category_description_t kTraceCategories[] = {
    {0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Debug", 0, 0}, {3, "Summary", 1, 0}};

// Every step call stands inside a try block, so an exception thrown by a test's hook lands in the
// same handler as a failure of that start-up step.
void step(const char* name) {
  if (testHooks.step) testHooks.step(name);
}

// Records one int as binary data in the Summary category. Without a trace component it does
// nothing, so callers need no check of their own.
void summary(uint32_t id, int value) {
  if (pTrace) pTrace->recordData(DRD_SUMMARY, 1, id, 1, &value, sizeof value);
}

// The fixed path is first mapped by root_path. Any failure of stat counts as absent, a denied
// permission as well as a missing file.
bool exists(const char* fixed) {
  struct stat st;
  return stat(vn::root_path(fixed).c_str(), &st) == 0;
}

// Unlike initClass, this stores no global pointer itself; the new object is only returned. runMain
// assigns pPeerDomainRccp for the instance it makes.
vorn_rmf3v::RMRccp* initPeerDomain(const char* n, vorn_rmf::rm_object_type t, DomainRMVuva* cp) {
  return new PeerDomainRccp(n, t, cp);
}
// The address of the global is a template argument, so every class gets a function of the plain
// signature the table needs. If instantiateRccp throws, the global keeps its old value.
template <class C, C** global>
vorn_rmf3v::RMRccp* initClass(const char* n, vorn_rmf::rm_object_type t, DomainRMVuva* cp) {
  *global = cp->instantiateRccp<C>(n, t, cp, nullptr, USE_EXISTING_RCCP);
  return *global;
}

// The shared frame's class entries only name the classes; createRCCP below goes through the
// daemon's own table, whose init functions take the daemon's control point.
const vn_rmframe::ClassEntry kFrameClasses[] = {
    {"ZRQ.CommunicationGroup", nullptr, nullptr}, {"ZRQ.NetworkInterface", nullptr, nullptr},
    {"ZRQ.PeerNode", nullptr, nullptr},           {"ZRQ.VORNParameters", nullptr, nullptr},
    {"ZRQ.PeerDomain", nullptr, nullptr},         {"ZRQ.TieBreaker", nullptr, nullptr}};

}  // namespace

// createRCCP searches this table by exact name. The names are the same six as in kFrameClasses, so
// a class added or renamed here has to change there too.
const ResourceClass resourceClasses[6] = {
    {"ZRQ.CommunicationGroup", initClass<CommunicationGroupRccp, &pCommunicationGroupRccp>},
    {"ZRQ.NetworkInterface", initClass<NetworkInterfaceRccp, &pNetworkInterfaceRccp>},
    {"ZRQ.PeerNode", initClass<PeerNodeRccp, &pPeerNodeRccp>},
    {"ZRQ.VORNParameters", initClass<VORNParametersRccp, &pVORNParametersRccp>},
    {"ZRQ.PeerDomain", initPeerDomain},
    {"ZRQ.TieBreaker", initClass<TieBreakerRccp, &pTieBreakerRccp>},
};

// The counts 4 and 6 are written by hand and must follow the lengths of kTraceCategories and
// kFrameClasses. The sizes and trace specs passed to the DomainRMDaemon constructor are ignored
// there; the ones in this record reach the frame.
const vn_rmframe::DaemonSettings kSettings = {
    kRmName, 3, "_DRD", kTraceCategories, 4, 0x200000, 0xa00000,
    "*:Errors=255,_GSA:Info=2,_RMF:Info=1,_DRD:Info=1,_DRD:Summary=1,_RCA:*=1", "*:*=255", kFrameClasses, 6,
    DomainRMVuva::kCallbackThreads, kCatalog, {3, cu_mesgtbl_DomainRM_set[3]}, {4, cu_mesgtbl_DomainRM_set[4]},
    false, &pTrace};

// ---- The daemon object -----------------------------------------------------------------------

DomainRMDaemon::DomainRMDaemon(const char* name, uint32_t traceFileSize, uint32_t maxDiskSpace, const char* traceSpec,
                               const char* longTraceSpec)
    : FrameDaemon(kSettings, 0) {
  (void)name, (void)traceFileSize, (void)maxDiskSpace, (void)traceSpec, (void)longTraceSpec;
  if (pTrace) {
    pTrace->recordString(DRD_INFO, 1, 1, "DomainRMDaemon: %s", name);
    pTrace->recordString(DRD_SUMMARY, 1, 2, "DomainRMDaemon started, pid %d", int(getpid()));
  }
  refresh();
}

// Both settings are read afresh on each call, so creating or removing the debug file takes effect
// at the next refresh. The constructor calls it too, which gives the daemon its settings before
// runMain makes the control point.
void DomainRMDaemon::refresh() {
  DomainRMDebug = exists(kDebugFile) ? 1 : 0;
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 5, "refresh: DomainRMDebug %d", DomainRMDebug);
  readInternalCfgFile();
}

void DomainRMDaemon::readInternalCfgFile() {
  Notes notes;
  // The namespace qualifier is needed: the member of the same name hides the free function. The
  // notes it collects are dropped on return.
  domainrm::readInternalCfgFile(internalCfg, vn::root_path(kInternalCfgPath).c_str(), &notes);
}

int DomainRMDaemon::markfileExitThresholdExceeded() {
  Notes notes;
  return domainrm::markfileExitThresholdExceeded(vn::root_path(kExitMarkfile), time(nullptr), &notes) ? 1 : 0;
}

// runMain calls this once, before it registers forkChildHandler with pthread_atfork, so that the
// values are fetched in the parent before any child has to restore limits.
void DomainRMDaemon::prepareForkChildHandler() { VORNParametersRccp::forkChildGetPinDflts(); }
void DomainRMDaemon::forkChildHandler() { VORNParametersRccp::forkChildRestorePinLims(); }

namespace {
// Set while the daemon ends for good: the stop it asks the controller for keeps that status.
std::atomic<int> noRestartCode{-1};
// -1 means no override, and the stop's own status is used. After bailOutAfterFailedOnline has
// stored 1, a stopForce ends with 1 instead of 2.
int stopStatus(int normal) { return noRestartCode >= 0 ? noRestartCode.load() : normal; }
}  // namespace

// Ends the process in one of two ways and does not return. Below the exit threshold, or with no
// daemon object, it waits 5 s and exits with 0; once the threshold is exceeded it asks for an end
// without restart and exits with 1.
void bailOutAfterFailedOnline() {
  if (!pRMDaemon || !pRMDaemon->markfileExitThresholdExceeded()) {
    sleep(5);
    log_error(DOMAINRM_EXIT_ONLINEFAILED_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, nullptr, 0, nullptr);
    // _exit does not flush stdio buffers, so it is done by hand.
    fflush(nullptr);
    _exit(0);
  }
  log_error(DOMAINRM_EXITNR_ONLINEFAILED_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, nullptr, 0, nullptr);
  // Stored before exitNoRestart, because a stop handler may run before that call returns and reads
  // the code through stopStatus. The _exit below covers the case that the call does return.
  noRestartCode = 1;
  pRMDaemon->exitNoRestart(1);
  _exit(1);
}

// The stops end the process here: 1, 2, 3 tell the controller which stop it was.
void DomainRMDaemon::stopNormal() {
  log_error(DOMAINRM_STOPPED_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
  summary(3, 1);
  FrameDaemon::stopNormal();
  // Group services are closed before exit, since exit runs static destructors and no dispatch
  // thread may still be delivering callbacks then. The other two stops keep the same order.
  quitGroupServices(pVuva);
  exit(stopStatus(1));
}
void DomainRMDaemon::stopForce() {
  log_error(DOMAINRM_STOPPED_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
  summary(3, 1);
  FrameDaemon::stopForce();
  quitGroupServices(pVuva);
  exit(stopStatus(2));
}
void DomainRMDaemon::stopCancel(int sig) {
  log_error(DOMAINRM_STOPPED_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
  summary(3, 1);
  FrameDaemon::stopCancel(sig);
  quitGroupServices(pVuva);
  exit(stopStatus(3));
}

void DomainRMDaemon::getStatus() {
  // No control point yet, or no longer: only the short status can be given, because everything
  // below reads through pVuva or the classes.
  if (!pVuva) {
    dae_status_short();
    dae_status_printf("\n");
    dae_status_flush();
    return;
  }
  outputBasicStatus();
  outputStatusString();
  if (PeerDomainRcp* d = pCurrentDomain) {
    // A failure to read the version is printed in its place, so the group, memory and trace parts
    // of the status still appear.
    try {
      dae_status_printf("ConfigVersion: 0x%llx\n", static_cast<unsigned long long>(d->getConfigVersion()));
    } catch (const std::exception& e) {
      dae_status_printf("ConfigVersion: (%s)\n", e.what());
    }
    if (DomainRMProvider* p = pVuva->getGroupProvider()) {
      dae_status_printf("Group %s:\n", p->getGroupName());
      dae_status_printf("   Providers: %d\n", p->getNumProviders());
      int leader = p->getGroupLeaderNodeNumber();
      dae_status_printf("   GroupLeader: %d\n", leader);
    }
    dae_status_printf("\n");
  }
  outputMemoryStatus();
  outputTraceLevel();
  dae_margin_puts(0, "");
  dae_status_flush();
}

// ---- The control point -----------------------------------------------------------------------

DomainRMVuva::DomainRMVuva(const char* rmName, int ifVersion) : FrameVuva(kSettings, ifVersion) {
  (void)rmName;
  itsRMapiInited = 1;
  // The controller has to come before the provider, the subscribers and the threads, which all
  // take its pointer. A constructor that throws gets no destructor call, so the handler releases
  // what was made and passes the exception on. This relies on members not yet reached being null.
  try {
    step("tree");
    pItsIWTree = openClusterTree("IW");
    step("mutex");
    InitRecursiveMutex(&itsVuvaMutex);
    // Set only after the initialisation, so that undo never destroys a mutex that was not set up.
    mutexInited_ = true;
    step("scheduler");
    pItsScheduler = new vorn_rmf3v::RMSchedule;
    step("controller");
    pItsGSController = new DomainRMController(this);
    step("provider");
    pItsGroupProvider = new DomainRMProvider(kRmName, 0, pItsGSController);
    step("subscribers");
    pItsHostMembershipSubscriber =
        new DomainRMSubscriber("HostMembership", GP_VS_SUBSCRIBE_DELTAS_ONLY, pItsGSController);
    pItsAdapterMembershipSubscriber = new DomainRMSubscriber(
        "allAdapterMembership", GP_VS_SUBSCRIBE_ALL_MEMBERSHIP | GP_VS_SUBSCRIBE_PERSISTENCE, pItsGSController);
    pItsQuorumSubscriber =
        new QuorumSubscriber("QuorumMembership", GP_VS_SUBSCRIBE_STATE_AND_MEMBERSHIP, pItsGSController);
    step("threads");
    // The threads are only constructed here. connectGS starts them once there is a connection to
    // dispatch from.
    for (auto& t : pItsGroupThread) t = new DomainRMGroupThread(pItsGSController);
  } catch (...) {
    undo();
    FrameVuva::cleanup();
    throw;
  }
}

// Serves both a half-built object and the normal end. Pointers are nulled after release, so a
// second pass deletes nothing twice. Group services are quit first, because the dispatch threads
// use the controller, which is deleted before the thread objects are.
void DomainRMVuva::undo() {
  quitGroupServices(this);
  delete pItsScheduler;
  pItsScheduler = nullptr;
  if (pItsIWTree) closeClusterTree(pItsIWTree);
  pItsIWTree = nullptr;
  delete pItsGroupProvider;
  pItsGroupProvider = nullptr;
  delete pItsHostMembershipSubscriber;
  delete pItsAdapterMembershipSubscriber;
  delete pItsQuorumSubscriber;
  pItsHostMembershipSubscriber = pItsAdapterMembershipSubscriber = nullptr;
  pItsQuorumSubscriber = nullptr;
  delete pItsGSController;
  pItsGSController = nullptr;
  for (auto& t : pItsGroupThread) {
    delete t;
    t = nullptr;
  }
  if (mutexInited_) pthread_mutex_destroy(&itsVuvaMutex);
  mutexInited_ = false;
}

DomainRMVuva::~DomainRMVuva() {
  // Propagations are stopped while the scheduler, the provider and the frame still exist. If the
  // class is not found the cast gives null and the step is skipped.
  if (auto* d = dynamic_cast<PeerDomainRccp*>(findRccpByName(kPeerDomainClass))) d->stopAnyPropagations();
  cleanup();
}

void DomainRMVuva::cleanup() {
  if (cleanedUp_) return;
  // Set before the work starts, so a repeated or nested call returns at once; the destructor can
  // follow an explicit cleanup.
  cleanedUp_ = true;
  // RMapiTerm waits with a limit of 60. If it fails, the process exits with 1 here and none of the
  // teardown below runs.
  if (int rc = RMapiTerm()) {
    if (pTrace)
      pTrace->recordString(DRD_ERRORS, 1, 20, "DomainRMVuva::cleanup, RMapiTerm() failed rc=%d. Exit and restart.", rc);
    exit(1);
  }
  // Must precede undo, which deletes the scheduler that holds the operation.
  unschedTimeoutOp();
  FrameVuva::cleanup();
  undo();
}

// No exception leaves this function. A throwing init gives null with error 0x18001, and a name not
// in the table gives null with 0x10007. The caller may pass a null err and then learns only of the
// failure.
vorn_rmf3v::RMRccp* DomainRMVuva::createRCCP(const char* className, cu_error_t** err) {
  // strcmp must not be given a null pointer.
  const char* name = className ? className : "";
  for (const ResourceClass& r : resourceClasses) {
    if (std::strcmp(r.name, name) != 0) continue;
    try {
      step(name);
      return r.init(name, vorn_rmf::RM_OBJECT_BASIC, this);
    } catch (...) {
      if (err) *err = pkg_error(0x18001, 4, "DomainRMVuva::createRCCP", __LINE__, __FILE__, nullptr, name);
      return nullptr;
    }
  }
  if (err) *err = pkg_error(0x10007, 3, "DomainRMVuva::createRCCP", __LINE__, __FILE__, nullptr, name);
  return nullptr;
}

void DomainRMVuva::asyncError(int level, uint32_t errorId, const cu_error_t* err) {
  summary(10, int(errorId));
  if (err && pTrace) pTrace->recordError(DRD_ERRORS, "asyncError", __LINE__, __FILE__, err);
  // The low four bits are the mode: 4099 is 0x1003 and gives 3. The accepted range yields 0 to 7,
  // and any other id leaves the mode unchanged.
  if (level == vorn_rmf::RM_ASYNC_INFORMATION && errorId >= 4096 && errorId <= 4103) itsKVQDaemonMode = errorId & 0xf;
  if (level == vorn_rmf::RM_ASYNC_ERROR_SEVERE) {
    fprintf(stderr, "Resource manager %s ends after a severe asynchronous error 0x%x\n", kRmName, errorId);
    fflush(stderr);
    _exit(1);
  }
}

// A loss starts a 2 s grace period, and a reconnect within it cancels the timeout before
// handleTimeoutOp acts. Without a current domain the change is only recorded, as there is no group
// state to correct.
void DomainRMVuva::connectionChanged(int state) {
  summary(11, state);
  if (!pCurrentDomain) return;
  switch (state) {
    case 0:
      itsKVQConnected = 0;
      schedTimeoutOp(2);
      break;
    case 1:
      itsKVQConnected = 1;
      // An exception here does not stop the reconnect: its mapped error is released and the
      // timeout is still cancelled below.
      try {
        if (pPeerNodeRccp) pPeerNodeRccp->setKVQDomainDefn(RMVuva::getTree());
      } catch (const std::exception& e) {
        if (cu_error_t* x = vorn_rmf::RMMapExceptionToError(e)) cu_rel_error_1(x);
      }
      unschedTimeoutOp();
      if (pItsGroupProvider && pItsGroupProvider->isJoined()) {
        try {
          pItsGroupProvider->setKVQConnectedState(1);
        } catch (...) {
        }
      }
      if (pVORNParametersRccp) pVORNParametersRccp->SetThreadPriorities();
      break;
    default:
      break;
  }
}

// A pending operation is replaced, so at most one timeout is outstanding and a second loss starts
// the period anew. The scheduler takes an absolute time: now plus the seconds.
void DomainRMVuva::schedTimeoutOp(int seconds) {
  if (pItsTimeoutOp) pItsScheduler->removeOperation(pItsTimeoutOp);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  pItsTimeoutOp = pItsScheduler->addOperation("timeoutRMgrApiConn", stubTimeout, this, &due);
}

void DomainRMVuva::unschedTimeoutOp() {
  if (!pItsTimeoutOp || !pItsScheduler) return;
  debugf(8, "unschedTimeoutOp");
  pItsScheduler->removeOperation(pItsTimeoutOp);
  pItsTimeoutOp = 0;
}

// The scheduler calls a plain function, so the object pointer given to addOperation comes back as
// the argument.
void DomainRMVuva::stubTimeout(void* cp) { static_cast<DomainRMVuva*>(cp)->handleTimeoutOp(); }

// Runs when the connection stayed away for the whole period. The group leader leaves the group and
// joins again; any other node stays joined and marks itself not connected.
void DomainRMVuva::handleTimeoutOp() {
  if (pItsTimeoutOp) pItsScheduler->removeOperation(pItsTimeoutOp);
  // Cleared first, so that a later schedTimeoutOp or unschedTimeoutOp does not remove an operation
  // that has already run.
  pItsTimeoutOp = 0;
  if (!pCurrentDomain || !pItsGroupProvider || !pItsGroupProvider->isJoined()) return;
  try {
    if (pItsGroupProvider->getGroupLeaderNodeNumber() == getNodeNumber()) {
      // A zero return does not yet mean the node has left, so isJoined is polled every 100 ms
      // before the new join. The loop has no time limit.
      if (int rc = pItsGroupProvider->goodbyeGroup())
        throw vorn_rmf::RMOperError("handleTimeoutOp", __LINE__, __FILE__, "goodbyeGroup", rc);
      while (pItsGroupProvider->isJoined()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (int rc = pItsGroupProvider->joinGroup())
        throw vorn_rmf::RMOperError("handleTimeoutOp", __LINE__, __FILE__, "joinGroup", rc);
    } else {
      pItsGroupProvider->setKVQConnectedState(0);
    }
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 21, "handleTimeoutOp: %s; exit for a restart", e.what());
    exit(0);
  }
}

void DomainRMVuva::startCallbackThreads() {
  for (int i = 0; i < kCallbackThreads; ++i) {
    pthread_t tid;
    startCallbackThread(&tid);
    ++itsRMThreadsRunning;
  }
}

// The count serves only to tell whether threads were started; cleanupCallbackThreads deals with
// all of them in one call. Resetting it makes a second call return at once.
void DomainRMVuva::waitCallbackThreads() {
  if (itsRMThreadsRunning == 0) return;
  cleanupCallbackThreads();
  itsRMThreadsRunning = 0;
}

void DomainRMVuva::RMapiInit() {
  initRMapi();
  itsRMapiInited = 1;
}

int DomainRMVuva::RMapiTerm() {
  int rc = termRMapiWithTimeout(60);
  // Cleared even when the termination failed; the caller has to look at the return code.
  itsRMapiInited = 0;
  return rc;
}

// A thread keeps the controller it was built with, so each is joined and replaced. The join blocks
// until the old thread's run has returned, so dispatching must have ended before. The new threads
// are not started, and the old controller is returned, not deleted.
DomainRMController* DomainRMVuva::replaceGSController(DomainRMController* c) {
  DomainRMController* old = pItsGSController;
  pItsGSController = c;
  for (auto& t : pItsGroupThread) {
    if (t) t->join();
    delete t;
    t = new DomainRMGroupThread(c);
  }
  return old;
}

DomainRMGroupThread* DomainRMVuva::getGroupThread(int i) const {
  // The upper bound is a literal and must change along with the length of the thread array.
  if (i < 0 || i > 2) {
    debugf(0, "getGroupThread: index %d", i);
    return nullptr;
  }
  return pItsGroupThread[i];
}

// Returns 0 once connected, otherwise the last return code. A timeoutUs of 0 retries without limit
// for as long as both subsystems stay active. With 2000000 and both active, each failed round
// takes 500000 off, and the fourth failure ends the loop.
int DomainRMVuva::connectGS(int timeoutUs) {
  int sens = 0, period = 0;
  if (pCommunicationGroupRccp) pCommunicationGroupRccp->GetMaxSensitivityAndPeriod(&sens, &period);
  // Has to be set before initialize, which opens the connection with it. Without a communication
  // group class both values stay 0.
  pItsGSController->setResponsiveness(DOMRM_GS_NO_CRIT_RESPONSIVENESS, sens, period);
  int rc = GP_VS_CONNECT_FAILED;
  long long spentUs = 0, remaining = timeoutUs;
  int retries = 0;
  bool first = true;
  auto retryable = [](int c) {
    return c == GP_VS_SOCK_CREATE_FAILED || c == GP_VS_SOCK_INIT_FAILED || c == GP_VS_CONNECT_FAILED;
  };
  while (retryable(rc)) {
    rc = pItsGSController->initialize();
    // Any other answer is final: only a missing connection is worth waiting for.
    if (!retryable(rc)) break;
    long long budget = timeoutUs <= 0 ? 60000000LL : remaining - spentUs;
    if (budget < 0) budget = 100000;
    // True only if two entries came back and both have status 1. With no peer domain class n stays
    // 0, and the test on n keeps st from being read while null. The array belongs to this lambda,
    // which frees it.
    auto bothActive = [&](bool trace) {
      const char* names[2] = {"vngpvs", "vntpvs"};
      ssStatus* st = nullptr;
      int n = 0;
      if (pPeerDomainRccp) pPeerDomainRccp->getSubsystemStatus(names, 2, &st, &n);
      bool ok = n == 2 && st[0].status == 1 && st[1].status == 1;
      if (!ok && trace && n == 2) debugf(0, "connectGS: vngpvs %d, vntpvs %d", st[0].status, st[1].status);
      delete[] st;
      return ok;
    };
    // Only the first failure waits for the subsystems to come up. The sleeps are at most 10 s
    // each: a budget of 25000000 is spent as 10 s, 10 s and 5 s, with a check before each.
    if (first) {
      first = false;
      debugf(8, "Checking whether TPVS/GPVS are up and running...");
      while (budget > 0) {
        if (bothActive(false)) {
          debugf(8, "TPVS/GPVS are up and running OKAY.");
          break;
        }
        long long s = budget < 10000000 ? budget : 10000000;
        std::this_thread::sleep_for(std::chrono::microseconds(s));
        budget -= s;
      }
    }
    // With a subsystem down another attempt is pointless, so the last code is returned.
    if (!bothActive(true)) break;
    if (timeoutUs != 0) {
      remaining -= 500000;
      if (remaining < 1) break;
    }
    // A round lasts half a second, so 241 retries are 120.5 s. That round is logged at level 1
    // instead of 2 and the counter restarts, which gives one such message about every two minutes.
    debugf(retries * 0.5 > 120 ? 1 : 2, "connectGS: rc %d, spent %lld us, left %lld us", rc, spentUs, remaining);
    if (retries * 0.5 > 120) retries = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ++retries;
    spentUs += 500000;
  }
  debugf(0, "connectGS: rc %d", rc);
  if (rc == 0)
    for (auto* t : pItsGroupThread) t->start(nullptr);
  else if (pTrace)
    pTrace->recordString(DRD_ERRORS, 1, 22, "connectGS failed: %d", rc);
  return rc;
}

void DomainRMVuva::disconnectGS() {
  pItsGSController->setResponsiveness(DOMRM_GS_NO_RESPONSIVENESS, 0, 0);
  if (pPeerDomainRccp) {
    int result = 0;
    pPeerDomainRccp->sendReqSubsystem("vntpvs", 557, "", &result);
  }
  // The connection must end before the joins below: the dispatch threads run until it does, and
  // joining them first would block.
  int rc = pItsGSController->quit();
  debugf(0, "disconnectGS: quit %d", rc);
  for (auto* t : pItsGroupThread) t->join();
}

// ---- Start-up --------------------------------------------------------------------------------

namespace {

// Step 14: one text on standard error, the error-log entry with the packed error, a trace record.
[[noreturn]] void startFailed(const std::exception& e) {
  fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", kRmName, e.what());
  // rec is the error to report and made is set only if it was created here. An exception that
  // carries its own error keeps ownership of it, so only made is released at the end.
  const cu_error_t* rec = nullptr;
  cu_error_t* made = nullptr;
  if (auto* ce = dynamic_cast<const vorn_base::CException*>(&e)) fprintf(stderr, "error code = %d\n", ce->getErrorCode());
  if (auto* ee = dynamic_cast<const vorn_base::CErrorException*>(&e); ee && ee->getError()) {
    rec = ee->getError();
    char* msg = nullptr;
    if (cu_get_errmsg_1(rec, &msg) == 0) {
      fprintf(stderr, "  Message=%s\n", msg);
      cu_rel_errmsg_1(msg);
    }
  } else {
    rec = made = vorn_rmf::RMMapExceptionToError(e);
  }
  uint8_t detail[100];
  packErrorDetail(rec, detail, sizeof detail);
  log_error(DOMAINRM_ERROR_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, detail, sizeof detail, nullptr);
  if (pTrace && rec) pTrace->recordError(DRD_ERRORS, "main", __LINE__, __FILE__, rec);
  if (made) cu_rel_error_1(made);
  fflush(stderr);
  // Skips destructors and exit handlers, because the daemon and control point may be only partly
  // built.
  _exit(1);
}

// Volatile, so the loop reads the flag from memory each time and sees a debugger's change.
volatile int dbgWait = 1;

}  // namespace

// The trace comes first, because the later steps report through it, and the daemon before the
// control point, whose progress it shows as status. A std::exception in any of these steps ends
// the process in startFailed. The return value is that of handleSXM.
int runMain() {
  // Until a debugger clears the flag.
  if (exists(kDbgWaitMarkfile))
    while (dbgWait) sleep(1);
  DomainRMVuva* cp = nullptr;
  DomainRMDaemon* daemon = nullptr;
  try {
    log_error(DOMAINRM_STARTED_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
    setenv("VN_TR_DEBUG_LEVEL", "1", 1);
    step("trace");
    pTrace = vorn_base::CTraceManager::newComponent("_DRD", kTraceCategories, 4);
    if (!pTrace) throw vorn_rmf::RMNoTrace();
    domainrm::readInternalCfgFile(internalCfg, vn::root_path(kInternalCfgPath).c_str(), nullptr);
    DomainRMDaemon::prepareForkChildHandler();
    if (int rc = pthread_atfork(nullptr, nullptr, DomainRMDaemon::forkChildHandler))
      throw vorn_rmf::RMOperError("main", __LINE__, __FILE__, "pthread_atfork", rc);
    step("sec_start");
    sec_status_desc st{};
    static sec_token_t secTok = nullptr;
    if (int rc = sec_start(&st, 0, &secTok)) {
      if (rc == 3 && pTrace) pTrace->recordString(DRD_ERRORS, 1, 23, "sec_start: %s", st.desc);
      throw vorn_rmf::RMOperError("main", __LINE__, __FILE__, "sec_start", rc);
    }
    daemon = new DomainRMDaemon(kRmName, 0x200000, 0xa00000,
                                "*:Errors=255,_GSA:Info=2,_RMF:Info=1,_DRD:Info=1,_DRD:Summary=1,_RCA:*=1", "*:*=255");
    pRMDaemon = daemon;
    daemon->setStatusString("Initializing connection to KVQ");
    cp = new DomainRMVuva(kRmName, 1);
    pVuva = cp;
    daemon->setStatusString("Initializing PeerDomain class");
    uint16_t id = 0;
    // The class object is made only if the frame knows the class id; otherwise the daemon runs on
    // with the status Offline.
    if (cp->getResourceClassId(kPeerDomainClass, &id) == 0)
      pPeerDomainRccp = new PeerDomainRccp(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp);
    else
      daemon->setStatusString("Offline");
    // Started after the peer domain object is in place, so that callbacks find it set.
    cp->startCallbackThreads();
    main_thread_tid = pthread_self();
    main_thread_recorded = true;
    if (testHooks.started) testHooks.started();
    if (testPointHook) testPointHook("started", nullptr);
  } catch (const std::exception& e) {
    startFailed(e);
  }
  int rc = daemon->handleSXM(0);
  // The control point goes first, while the daemon object still exists, and pVuva is cleared only
  // after its destructor has finished.
  delete cp;
  pVuva = nullptr;
  delete daemon;
  pRMDaemon = nullptr;
  log_error(DOMAINRM_STOPPED_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
  summary(4, rc);
  return rc;
}

}  // namespace domainrm
