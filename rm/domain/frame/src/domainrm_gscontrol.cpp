// The group-services controller, its dispatch threads and domain-control events, and the
// subscribers of "HostMembership", "allAdapterMembership" and the quorum group.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "domainrm.h"
#include "vn/vn_quorum.h"

namespace domainrm {

namespace {

// Drops the message when no trace object exists, so callers need no check of their own before
// reporting an error.
void traceError(uint32_t id, const char* fmt, const char* arg) {
  if (pTrace) pTrace->recordString(DRD_ERRORS, 1, id, fmt, arg);
}

// Gives an absolute time, as the scheduler takes a due time and not a delay; dueIn(0) is therefore
// due at once.
struct timespec dueIn(int seconds) {
  struct timespec t;
  getCurrentTime(&t);
  t.tv_sec += seconds;
  return t;
}

// Null as long as pVuva is not set, so every caller tests the result before queuing or removing an
// operation.
vorn_rmf3v::RMSchedule* scheduler() { return pVuva ? pVuva->getScheduler() : nullptr; }

// A deadline 5 s ahead for one slice of a wait.
struct timespec sliceDeadline() {
  // The wait takes an absolute wall-clock time, so the deadline has to be computed anew for every
  // slice; a reused one would already have passed.
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += 5;
  return t;
}

}  // namespace

// ---- Responsiveness ---------------------------------------------------------------------------

void convert_to_resp_interval_timeout(int kind, gp_vs_responsiveness_t* rec, int sensitivity, int period) {
  // A zero sensitivity counts as 4 and a zero period as 1, so two zeros give a base of 4. The
  // operands are widened before the multiplication so that two large ints cannot overflow.
  const long long base = (long long)(sensitivity ? sensitivity : 4) * (period ? period : 1);
  // The time limit field has 16 bits: a larger value is capped, not wrapped. A base of 20000 in
  // the critical case gives 80000, which is stored as 65535.
  auto limit = [](long long v) { return uint16_t(v > 65535 ? 65535 : v < 0 ? 0 : v); };
  const int noCrit = internalCfg.no_crit_rsrc_prot_gpvs_resp_time_sec;
  switch (kind) {
    case DOMRM_GS_NO_RESPONSIVENESS:
      *rec = gp_vs_responsiveness_t{0, 0, 0};
      break;
    case DOMRM_GS_CRIT_RESPONSIVENESS: {
      // A non-zero configured time replaces the derived limit but leaves the interval alone. With
      // sensitivity 6 and period 2 the base is 12: interval 12 and limit 48, or the configured
      // limit if there is one.
      const int crit = internalCfg.crit_rsrc_prot_gpvs_resp_time_sec;
      rec->gs_responsiveness_type =
          GP_VS_PING_RESPONSIVENESS | GP_VS_KEEP_CHECK_RESPONSIVENESS | GP_VS_DAEMON_MUST_DIE_WHEN_SLOW;
      rec->gs_interval = uint32_t(base);
      rec->gs_response_time_limit = limit(crit ? crit : base * 4);
      break;
    }
    case DOMRM_GS_NO_CRIT_RESPONSIVENESS:
      rec->gs_responsiveness_type = GP_VS_PING_RESPONSIVENESS | GP_VS_ANNOUNCEMENT_WHEN_SLOW;
      // This kind checks 16 times less often than the critical one, and its derived limit is four
      // intervals: a base of 12 gives interval 192 and limit 768.
      rec->gs_interval = uint32_t(base * 16);
      rec->gs_response_time_limit = limit(noCrit ? noCrit : base * 64);
      break;
    case DOMRM_GS_AUTO_CLEAR_BLOCKAGE:
      rec->gs_responsiveness_type =
          GP_VS_PING_RESPONSIVENESS | GP_VS_KEEP_CHECK_RESPONSIVENESS | GP_VS_CLOSE_CLIENT_SOCKET;
      rec->gs_interval = uint32_t(base * 16);
      rec->gs_response_time_limit = limit(noCrit ? noCrit : base * 64);
      break;
    // An unknown kind leaves the record as it came in, so callers fill it with the current
    // settings first.
    default:
      break;
  }
}

// ---- Controller -----------------------------------------------------------------------------

DomainRMController::DomainRMController(DomainRMVuva* cp) : GSController(0x30014), pItsVuva(cp) {
  // pthread calls return their error code instead of setting errno, so rc is what the exception
  // carries. After this throw the destructor does not run, and the lock that was never set up is
  // not destroyed.
  if (int rc = pthread_rwlock_init(&itsLock, nullptr))
    throw vorn_rmf::RMOperError("DomainRMController::DomainRMController", __LINE__, "DomainRMGroup",
                                "pthread_rwlock_init", rc);
}

// The handle is taken and cleared under eventM_, but the wait happens after the mutex is released:
// processDomainEvent locks eventM_ itself, and waiting for it with the mutex held would deadlock.
DomainRMController::~DomainRMController() {
  vorn_rmf3v::RMScheduleHandle h = 0;
  {
    std::lock_guard<std::mutex> g(eventM_);
    h = pItsDomainEventOp;
    pItsDomainEventOp = 0;
  }
  // A run in progress reads this object: wait for its end.
  if (h)
    if (vorn_rmf3v::RMSchedule* s = scheduler()) s->removeAndWait(h);
  pthread_rwlock_destroy(&itsLock);
}

// Takes the write side, so holders exclude one another. The lock is not recursive: a thread that
// already holds it must not call this again.
void DomainRMController::lock() { pthread_rwlock_wrlock(&itsLock); }
void DomainRMController::unlock() { pthread_rwlock_unlock(&itsLock); }

// Reads the current values, overwrites those that the kind defines and hands the record back. The
// kind is remembered without a result check, unlike in changeGSResponsiveness.
void DomainRMController::setGSResponsiveness(int kind, int sensitivity, int period) {
  gp_vs_responsiveness_t r{};
  gsGetResponsiveness(r);
  // The "same type" request is resolved to the last remembered kind before conversion, so only
  // interval and limit follow the new sensitivity and period, and the placeholder itself is never
  // stored.
  if (kind == DOMRM_GS_SAME_TYPE_RESPONSIVENESS) kind = itsResponsiveType;
  convert_to_resp_interval_timeout(kind, &r, sensitivity, period);
  gsSetResponsiveness(r);
  debugf(1, "setGSResponsiveness: kind %d interval %u limit %u", kind, r.gs_interval, r.gs_response_time_limit);
  itsResponsiveType = kind;
}

int DomainRMController::changeGSResponsiveness(int kind, int sensitivity, int period) {
  gp_vs_responsiveness_t r{};
  gsGetResponsiveness(r);
  if (kind == DOMRM_GS_SAME_TYPE_RESPONSIVENESS) kind = itsResponsiveType;
  convert_to_resp_interval_timeout(kind, &r, sensitivity, period);
  const int rc = gsChangeResponsiveness(r);
  debugf(1, "changeGSResponsiveness: kind %d interval %u limit %u rc %s", kind, r.gs_interval,
         r.gs_response_time_limit, gscl_rc_name(rc));
  // A refused change keeps the old kind, so a later "same type" request still builds on the
  // settings last accepted.
  if (rc == 0) itsResponsiveType = kind;
  return rc;
}

// Filters the notification down to events this node has to act on and leaves the work to the
// scheduler, so the thread delivering the callback is not held up by a merge negotiation.
void DomainRMController::domainControlCb(const gp_vs_domain_control_notification_t* n) {
  if (!pPeerDomainRccp) {
    // Without the peer-domain class there is nobody to negotiate with, so an event that is still
    // queued is withdrawn too.
    unschedProcessDomainEvent();
    debugf(1, "domainControlCb: no peer-domain class");
    return;
  }
  const DomainRMProvider* p = pItsVuva ? pItsVuva->getGroupProvider() : nullptr;
  debugf(1, "DomainRMController::domainControlCb, group leader %d", p ? p->getGroupLeader() : -1);
  if (!n) return;
  const uint32_t type = n->gs_domain_control_type;
  if (type != 1 && type != 2) return;
  const int self = pItsVuva ? pItsVuva->getNodeNumber() : -1;
  // The comparison is done in 64 bits so that the fallback of -1 matches no node: an unsigned
  // 4294967295 stays positive here, where a 32-bit comparison would take it for -1.
  if (int64_t(n->gs_own.gs_node_number) != self) return;  // only this sub-domain's coordinator acts
  debugf(1, "domainControlCb: event %u own {%u, 0x%llx, %u}", type, n->gs_own.gs_node_number,
         (unsigned long long)n->gs_own.gs_instance, n->gs_own.gs_size);
  schedProcessDomainEvent(n);
}

// There is one message slot and one handle, and a non-zero handle means the slot is taken. The
// first event wins; later ones are dropped until processDomainEvent clears the handle.
void DomainRMController::schedProcessDomainEvent(const gp_vs_domain_control_notification_t* n) {
  std::lock_guard<std::mutex> g(eventM_);
  if (pItsDomainEventOp) {
    debugf(1, "schedProcessDomainEvent: an event is pending, this one is dropped");
    return;
  }
  vorn_rmf3v::RMSchedule* s = scheduler();
  if (!s) return;
  // The message is copied because the operation runs later, on its own. The copy comes before
  // addOperation, and eventM_ stays held until the handle is stored, so even a run that starts at
  // once waits for both.
  std::memcpy(&itsDomainEvtMessage, n, sizeof itsDomainEvtMessage);
  const struct timespec now = dueIn(0);
  pItsDomainEventOp = s->addOperation("ProcessDomainEvent", stubProcessDomainEvent, this, &now);
}

// Does nothing when no event is queued. The handle is cleared even if the scheduler is already
// gone, which leaves the slot free for the next event.
void DomainRMController::unschedProcessDomainEvent() {
  std::lock_guard<std::mutex> g(eventM_);
  if (!pItsDomainEventOp) return;
  if (vorn_rmf3v::RMSchedule* s = scheduler()) s->removeOperation(pItsDomainEventOp);
  pItsDomainEventOp = 0;
}

bool DomainRMController::domainEventPending() const {
  std::lock_guard<std::mutex> g(eventM_);
  return pItsDomainEventOp != 0;
}

// The scheduler calls a plain function with a context pointer; this turns the pointer given to
// addOperation back into the controller.
void DomainRMController::stubProcessDomainEvent(void* c) { static_cast<DomainRMController*>(c)->processDomainEvent(); }

// Negotiates the merge for the stored event and, if this side has to yield, dissolves its own
// sub-domain. It works on a private copy so that eventM_ is not held during the negotiation.
void DomainRMController::processDomainEvent() {
  gp_vs_domain_control_notification_t ev;
  {
    std::lock_guard<std::mutex> g(eventM_);
    ev = itsDomainEvtMessage;
  }
  debugf(1, "stubProcessDomainEvent: type %u own {%u, 0x%llx, %u} other {%u, 0x%llx, %u}", ev.gs_domain_control_type,
         ev.gs_own.gs_node_number, (unsigned long long)ev.gs_own.gs_instance, ev.gs_own.gs_size,
         ev.gs_other.gs_node_number, (unsigned long long)ev.gs_other.gs_instance, ev.gs_other.gs_size);
  int result = 0;
  // The two types differ in which argument carries the other side's node. For other node 7, type 1
  // calls negotiateMerge(0xFFFFFFFF, 7) and type 2 calls negotiateMerge(7, 0).
  if (ev.gs_domain_control_type == 1) {
    if (pPeerDomainRccp) result = pPeerDomainRccp->negotiateMerge(0xFFFFFFFFu, ev.gs_other.gs_node_number);
  } else if (ev.gs_domain_control_type == 2) {
    if (pPeerDomainRccp) result = pPeerDomainRccp->negotiateMerge(ev.gs_other.gs_node_number, 0);
  } else {
    return;
  }
  {
    std::lock_guard<std::mutex> g(eventM_);
    // Cleared only after the negotiation, so events arriving during it are dropped, and before the
    // dissolve, so an event that follows from the dissolve can be queued.
    pItsDomainEventOp = 0;  // ran: nothing left to remove
  }
  // Only -1 means giving way. Any other result, including the 0 left when the peer-domain class is
  // absent, ends here with a trace line.
  if (result == -1) {
    debugf(0, "stubProcessDomainEvent: this sub-domain gives way");
    log_error(DOMAINRM_MERGE_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
    // A sub-domain that must yield but cannot be dissolved may not go on running: the daemon
    // leaves through exitAndRestart, or through _exit if there is no current domain or that call
    // returns.
    if (gsDissolveDomain(ev.gs_own) != 0) {
      if (pCurrentDomain)
        pCurrentDomain->exitAndRestart(0, DOMAINRM_EXIT_GS_ER, 1, __FILE__, __LINE__, "1.1", nullptr, 0, 1);
      log_error(DOMAINRM_EXIT_GS_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, nullptr, 0, nullptr);
      _exit(0);
    }
  }
  debugf(1, "stubProcessDomainEvent: exit, result %d", result);
}

// ---- Dispatch threads -----------------------------------------------------------------------

int DomainRMGroupThread::run(void*) {
  // Serves group-services messages until dispatch returns non-zero, which ends the thread normally
  // with 0. An exception escaping a callback ends the whole process instead.
  try {
    while (pItsGSController->dispatch(GP_VS_BLOCKING) == 0) {
    }
  } catch (const std::exception& e) {
    // Malformed messages never come here (the callbacks keep them); this is the daemon's own
    // failure, and a restart is the way out.
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    if (pTrace && err) pTrace->recordError(DRD_ERRORS, "DomainRMGroupThread:::dispatch", __LINE__, __FILE__, err);
    uint8_t detail[100];
    // The detail bytes are packed before err is released, because log_error needs them afterwards.
    packErrorDetail(err, detail, sizeof detail);
    if (err) cu_rel_error_1(err);
    log_error(DOMAINRM_ERROR_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, detail, sizeof detail, nullptr);
    // _exit does not flush stdio buffers, so without this the last output explaining the failure
    // would be lost.
    fflush(nullptr);
    _exit(2);
  }
  return 0;
}

// Accepts a null domain, which lets callers pass pCurrentDomain without checking it.
void reEvaluateOpQuorum(PeerDomainRcp* d) {
  if (d) debugf(2, "reEvaluateOpQuorum %s", d->getName());
}

// ---- Adapter lists ----------------------------------------------------------------------------

void IPAddrMbrshipList::setMembership(const gp_vs_adapter_ip_membership_t* m) {
  addrs_.clear();
  if (!m || !m->gs_count || !m->gs_addresses) return;
  addrs_.assign(m->gs_addresses, m->gs_addresses + m->gs_count);
}

namespace {
std::string dotted(const gp_vs_ip_addr& a) {
  // The buffer starts zeroed, so a failed conversion yields an empty string and not stray bytes.
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, a.gs_bytes, buf, sizeof buf);
  return buf;
}
}  // namespace

int IPAddrMbrshipList::IsInMembership(const char* text) const {
  if (!text) return 0;
  for (const gp_vs_ip_addr& a : addrs_)
    if (dotted(a) == text) return 1;
  return 0;
}

// ---- Subscribers ------------------------------------------------------------------------------

namespace {

void reEvalQuorum() { reEvaluateOpQuorum(pCurrentDomain); }

// The peer-node resource of a number re-derives its operational state.
void updateNodeOpState(int node) {
  // Membership can name nodes before their resources exist; a missing class or resource is traced
  // and skipped, so the rest of the list is still processed.
  if (!pPeerNodeRccp) {
    debugf(1, "pPeerNodeRccp is NULL");
    return;
  }
  if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node))
    r->updateOpState();
  else
    debugf(1, "Cannot find PeerNodeRcp for the node number %d", node);
}

void setInterfaceOpState(const gp_vs_ip_addr& a, int state) {
  const std::string text = dotted(a);
  if (!pNetworkInterfaceRccp) {
    debugf(1, "pNetWorkInterfaceRccp is NULL");
    return;
  }
  if (NetworkInterfaceRcp* r = pNetworkInterfaceRccp->findRcpByIpAddr(text.c_str()))
    r->setOpState(state);
  else
    debugf(1, "Cannot find NetworkInterfaceRcp for the ip address %s", text.c_str());
}

}  // namespace

GroupSubscriber::GroupSubscriber(const char* group, uint32_t control, DomainRMController* c, const char* opName,
                                 const char* className)
    : GSSubscriber(group, control), pItsController(c), control_(control), opName_(opName), className_(className) {}

// Takes a queued retry off the scheduler, which would otherwise call stubDoSubscribe with a
// pointer to a destroyed object.
GroupSubscriber::~GroupSubscriber() { removeOperation(); }

void GroupSubscriber::sleepUs(long long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

int GroupSubscriber::enableSubscribe() {
  debugf(1, "%s::enableSubscribe: %s", className_, getGroupName());
  // Set before the attempt and left set if it fails or throws, because stubDoSubscribe retries
  // only while this flag is on.
  pItsShouldBeSubscribed = 1;
  const int rc = subscribeGroup();
  debugf(1, "%s::enableSubscribe: %s done", className_, getGroupName());
  return rc;
}

int GroupSubscriber::disableSubscribe() {
  debugf(1, "%s::disableSubscribe: %s", className_, getGroupName());
  // Cleared before unsubscribing, so a retry that comes due meanwhile returns at its first check
  // instead of subscribing again.
  pItsShouldBeSubscribed = 0;
  const int rc = unsubscribeGroup();
  debugf(1, "%s::disableSubscribe: %s done", className_, getGroupName());
  return rc;
}

// Stores one handle and overwrites the previous one, so callers run removeOperation first; a
// handle lost here could no longer be removed. Without a scheduler no retry is queued.
void GroupSubscriber::addOperation(int seconds) {
  std::lock_guard<std::mutex> g(opM_);
  vorn_rmf3v::RMSchedule* s = scheduler();
  if (!s) return;
  const struct timespec due = dueIn(seconds);
  pItsSubscribeOp = s->addOperation(opName_, stubDoSubscribe, this, &due);
}

// May be called at any time and repeatedly: a zero handle means nothing is queued.
void GroupSubscriber::removeOperation() {
  std::lock_guard<std::mutex> g(opM_);
  if (!pItsSubscribeOp) return;
  if (vorn_rmf3v::RMSchedule* s = scheduler()) s->removeOperation(pItsSubscribeOp);
  pItsSubscribeOp = 0;
}

void GroupSubscriber::stubDoSubscribe(void* arg) {
  auto* s = static_cast<GroupSubscriber*>(arg);
  if (!s->shouldBeSubscribed()) return;
  // The running operation gives up its handle before subscribing, so a callback during the attempt
  // can queue a new retry without this run removing it later by mistake.
  s->removeOperation();
  if (s->gsClientState() == vorn_gscl_V1::GS_SUBSCRIBED) return;
  // subscribeGroup throws when it gives up; the exception is traced here so that it does not
  // travel into the scheduler that called.
  try {
    s->subscribeGroup();
  } catch (const std::exception& e) {
    traceError(61, "stubDoSubscribe: %s", e.what());
  }
}

// Works in two phases: repeat the request until it is accepted, then wait for the outcome. A
// return of 0 means the wait is over, not that the group is subscribed; gsClientState tells that.
int GroupSubscriber::subscribeAndWait() {
  std::string fn = std::string(className_) + "::subscribeGroup";
  long long spent = 0;
  int rc;
  while ((rc = gsSubscribe()) != 0) {
    // With 0.1 s between tries the limit of 360 s allows 3600 sleeps, and the next refusal throws.
    // Only this phase has a time limit.
    if (spent >= 360000000LL) throw vorn_rmf::RMOperError(fn.c_str(), __LINE__, "DomainRMGroup", "subscribeGroup", rc);
    sleepUs(100000);
    spent += 100000;
  }
  // No real state is expected to equal these starting values, so the first pass is traced; after
  // that only a change is, which keeps a long wait from filling the trace every 5 s.
  int lastWait = -1, lastState = -1;
  for (;;) {
    uint32_t ntype = 0, summary = 0;
    const struct timespec dl = sliceDeadline();
    const int w = gsWait(&dl, &ntype, &summary);
    const int st = gsClientState();
    if (w != lastWait || st != lastState)
      debugf(2, "%s: wait %s state %s", fn.c_str(), gscl_GSWaitForRCName(w), gscl_GSClientStateName(st));
    lastWait = w, lastState = st;
    if (st == vorn_gscl_V1::GS_SUBSCRIBED) {
      // The goal is reached, so a retry still queued by an earlier dissolve or delayed error is
      // withdrawn.
      removeOperation();
      return 0;
    }
    switch (w) {
      case vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED:
        debugf(1, "%s: GS_PROTOCOL_NOT_REQUEST", fn.c_str());
        return 0;
      case vorn_gscl_V1::GS_WAITFOR_RECEIVED:
        // A delayed error also ends the wait with 0; dealing with it, including a retry for an
        // unknown group, belongs to delayedErrorCb.
        if (ntype == GP_VS_SUBSCRIPTION_NOTIFICATION || ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) return 0;
        debugf(1, "Notification received, but not subscription nor delayed notificaiton. Continue to wait....");
        break;
      case vorn_gscl_V1::GS_WAITFOR_NOT_A_MEMBER:
        return 0;
      // Still undecided: take another slice with a fresh deadline.
      case vorn_gscl_V1::GS_WAITFOR_PENDING:
        break;
      default:
        throw vorn_rmf::RMOperError(fn.c_str(), __LINE__, "DomainRMGroup",
                                    "GSSubscriber::subscribeGroup Unexpected notification type", w);
    }
  }
}

// An idle client counts as success, so unsubscribing twice is harmless. Otherwise it tries at most
// twice, pausing 1 s after each failure, and returns the last code.
int GroupSubscriber::unsubscribeTwice() {
  int rc = 0;
  for (int i = 0; i < 2; ++i) {
    if (gsClientState() == vorn_gscl_V1::GS_IDLE) return 0;
    rc = gsUnsubscribe();
    debugf(1, "%s::unsubscribeGroup: %s", className_, gscl_rc_name(rc));
    if (rc == 0) break;
    sleepUs(1000000);
  }
  return rc;
}

DomainRMSubscriber::DomainRMSubscriber(const char* group, uint32_t control, DomainRMController* c)
    : GroupSubscriber(group, control, c, "DomainRMSubscribe", "DomainRMSubscriber") {
  debugf(1, "DomainRMSubscriber: %s", getGroupName());
  // The group name is compared once and the result kept; subscribeCb picks its handler by these
  // flags, and a group with any other name gets neither.
  hostMembershipNotified = std::strcmp(getGroupName(), "HostMembership") == 0;
  adapterMembershipNotified = std::strcmp(getGroupName(), "allAdapterMembership") == 0;
}

DomainRMSubscriber::~DomainRMSubscriber() {
  debugf(1, "~DomainRMSubscriber: %s", getGroupName());
  // Done here as well as in the base destructor, while this class's subscribeGroup can still be
  // called; the second removal finds a zero handle.
  removeOperation();
  std::lock_guard<std::mutex> g(mutexForMbrship);
  ipMbrship.eraseMbrship();
}

int DomainRMSubscriber::subscribeGroup() {
  lockController g(pItsController);
  {
    // Addresses from an earlier subscription must not count as present while the new one is
    // pending. The mutex is released before the wait, since subscribeCb needs it to deliver the
    // result.
    std::lock_guard<std::mutex> m(mutexForMbrship);
    ipMbrship.eraseMbrship();
  }
  return subscribeAndWait();
}

int DomainRMSubscriber::unsubscribeGroup() {
  lockController g(pItsController);
  const int rc = unsubscribeTwice();
  // The list is dropped only once the group is really left; after a failure the last known
  // addresses stay.
  if (rc == 0) {
    std::lock_guard<std::mutex> m(mutexForMbrship);
    ipMbrship.eraseMbrship();
  }
  return rc;
}

int DomainRMSubscriber::IsIPAddrInMembership(const char* text) {
  // The list is replaced by the dispatch threads: read it under the same mutex.
  std::lock_guard<std::mutex> g(mutexForMbrship);
  return ipMbrship.IsInMembership(text);
}

uint32_t DomainRMSubscriber::adapterCount() {
  std::lock_guard<std::mutex> g(mutexForMbrship);
  return ipMbrship.count();
}

// The type is a set of bits, so one notification can carry several facts. The death of group
// services ends the handling at once, while a dissolve clears the list, queues a retry and still
// lets the membership part be processed.
void DomainRMSubscriber::subscribeCb(const gp_vs_subscription_notification_t* n) {
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  debugf(1, "DomainRMSubscriber::subscribeCb %s, group leader %d", getGroupName(), p ? p->getGroupLeader() : -1);
  if (!n) return;
  const uint32_t t = n->gs_subscription_type;
  if (t & GP_VS_SUBSCRIPTION_GS_DIED) {
    debugf(0, "subscribeCb %s: group services died", getGroupName());
    std::lock_guard<std::mutex> g(mutexForMbrship);
    ipMbrship.eraseMbrship();
    return;
  }
  if (t & GP_VS_SUBSCRIPTION_DISSOLVED) {
    debugf(0, "subscribeCb %s: group dissolved", getGroupName());
    {
      std::lock_guard<std::mutex> g(mutexForMbrship);
      ipMbrship.eraseMbrship();
    }
    // Removing first keeps a single retry queued, however many dissolves arrive.
    removeOperation();
    addOperation(3);
  }
  if (hostMembershipNotified)
    hostNotification(n);
  else if (adapterMembershipNotified)
    adapterNotification(n);
  debugf(1, "DomainRMSubscriber::subscribeCb %s: exit", getGroupName());
}

void DomainRMSubscriber::hostNotification(const gp_vs_subscription_notification_t* n) {
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  const uint32_t t = n->gs_subscription_type;
  // Walks a provider list and passes on the node numbers; a missing array counts as empty whatever
  // the count says.
  auto each = [](const gp_vs_membership_t& m, auto fn) {
    if (!m.gs_providers) return;
    for (uint32_t i = 0; i < m.gs_count; ++i) fn(int(m.gs_providers[i].gs_node_number));
  };
  if (t & GP_VS_SUBSCRIBE_MEMBERSHIP) {
    each(n->gs_full_membership, [&](int node) {
      debugf(2, "HostMembership member %d", node);
      if (p) p->setHostMembership(node);
      updateNodeOpState(node);
    });
    // Quorum is re-evaluated once after the loop, so it sees the complete list and not a
    // half-updated one.
    reEvalQuorum();
  }
  if (t & (GP_VS_SUBSCRIBE_JOINS | GP_VS_SUBSCRIBE_LEAVES)) {
    // One flag decides for the whole changing list; if both bits are set it is treated as joins.
    const bool join = t & GP_VS_SUBSCRIBE_JOINS;
    debugf(1, "HostMembership %s", join ? "joins" : "leaves");
    bool ownerLeft = false;
    QuorumSubscriber* q = pVuva ? pVuva->getQuorumSubscriber() : nullptr;
    each(n->gs_changing_membership, [&](int node) {
      if (p) join ? p->setHostMembership(node) : p->unsetHostMembership(node);
      updateNodeOpState(node);
      if (!join && q && q->getReportedOwnerNode() == node) ownerLeft = true;
    });
    if (pCurrentDomain) {
      // ownerLeft can be true only if q was non-null, so q needs no test below. With owner 3 and
      // leavers {2, 3} the reported state goes back to pending before the quorum is re-evaluated,
      // so the departed owner's word no longer counts.
      if (!join && ownerLeft && pCurrentDomain->getQuorumType() == 3) {
        debugf(0, "HostMembership: the quorum owner node left");
        q->setReportedQuorumStatePending();
      }
      reEvalQuorum();
    }
  }
}

void DomainRMSubscriber::adapterNotification(const gp_vs_subscription_notification_t* n) {
  const uint32_t t = n->gs_subscription_type;
  // Held for the whole handler, so a reader of the list waits until the interface states have been
  // updated too.
  std::lock_guard<std::mutex> g(mutexForMbrship);
  if (t & GP_VS_SUBSCRIBE_MEMBERSHIP) {
    // Either form: one entry per knet link, or one per host (a restarted node's links after
    // its host): every address listed is up.
    ipMbrship.setMembership(&n->gs_full_adapter_membership);
    const gp_vs_adapter_ip_membership_t& m = n->gs_full_adapter_membership;
    if (m.gs_addresses)
      for (uint32_t i = 0; i < m.gs_count; ++i) setInterfaceOpState(m.gs_addresses[i], 1);
  }
  if (t & (GP_VS_SUBSCRIBE_JOINS | GP_VS_SUBSCRIBE_LEAVES)) {
    const bool join = t & GP_VS_SUBSCRIBE_JOINS;
    debugf(1, "allAdapterMembership %s", join ? "joins" : "leaves");
    const gp_vs_adapter_ip_membership_t& m = n->gs_changing_adapter_membership;
    // Joins and leaves set the interface resources only: 1 for an address that joined, 2 for one
    // that left. The stored list is replaced by a full membership alone.
    if (m.gs_addresses)
      for (uint32_t i = 0; i < m.gs_count; ++i) setInterfaceOpState(m.gs_addresses[i], join ? 1 : 2);
  }
}

void DomainRMSubscriber::delayedErrorCb(const gp_vs_delayed_error_notification_t* n) {
  if (!n) return;
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  debugf(1, "DomainRMSubscriber::delayedErrorCb %s rc %s %s, group leader %d", gscl_request_type_name(n->gs_request_type),
         gscl_rc_name(int(n->gs_return_code)), getGroupName(), p ? p->getGroupLeader() : -1);
  // An unknown group may yet be created, so the subscription is tried again in 3 s; any other
  // non-zero code is just recorded.
  if (n->gs_return_code == GP_VS_UNKNOWN_GROUP) {
    removeOperation();
    addOperation(3);
  } else if (n->gs_return_code != 0) {
    traceError(60, "DomainRMSubscriber::delayedErrorCb() Delayed error on subscription, error=%s",
               gscl_rc_name(int(n->gs_return_code)));
  }
}

// Counts the quorum nodes present in the group; a missing node class or a failed member query
// gives 0. The inner break counts a node once however often it is listed: quorum nodes 1, 2, 3 and
// members 1, 3, 3, 5 give 2.
int DomainRMSubscriber::getQuorumMemberCount() {
  if (!pPeerNodeRccp) return 0;
  vorn_gscl_V1::GSMembershipList list;
  if (gsMembers(list) != 0) return 0;
  int count = 0;
  for (PeerNodeRcp* r : pPeerNodeRccp->nodes()) {
    if (!r->getIsQuorumNode()) continue;
    for (uint32_t i = 0; i < list.count(); ++i)
      if (int(list.at(i).gs_node_number) == r->getNodeNumber()) {
        ++count;
        break;
      }
  }
  return count;
}

// ---- Quorum subscriber ------------------------------------------------------------------------

QuorumSubscriber::QuorumSubscriber(const char* group, uint32_t control, DomainRMController* c)
    : GroupSubscriber(group, control, c, "QuorumSubscribe", "QuorumSubscriber") {}

QuorumSubscriber::~QuorumSubscriber() {
  itsReportedQuorumState = 1;
  removeOperation();
}

int QuorumSubscriber::subscribeGroup() {
  lockController g(pItsController);
  if (pCurrentDomain) {
    const char* name = pCurrentDomain->getQuorumGroupName();
    // The name is looked up at each subscription: the domain's own first, then the node class's.
    // If both are empty, the name already set stays.
    if ((!name || !*name) && pPeerNodeRccp) name = pPeerNodeRccp->getQuorumGroupName();
    if (name && *name) setGroupName(name);
  }
  // Whatever an earlier subscription reported is withdrawn before the wait, so the quorum is not
  // judged by an old state while the new one is pending.
  setReportedQuorumStatePending();
  reEvalQuorum();
  return subscribeAndWait();
}

int QuorumSubscriber::unsubscribeGroup() {
  lockController g(pItsController);
  const int rc = unsubscribeTwice();
  // Done whatever rc says, unlike the address list in DomainRMSubscriber, which survives a failed
  // unsubscribe.
  setReportedQuorumStatePending();
  reEvalQuorum();
  return rc;
}

// Death, dissolve and membership exclude each other here, with death first; the group state value
// is checked separately afterwards, as it can come with any of them.
void QuorumSubscriber::subscribeCb(const gp_vs_subscription_notification_t* n) {
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  debugf(1, "QuorumSubscriber::subscribeCb %s, group leader %d", getGroupName(), p ? p->getGroupLeader() : -1);
  if (!n) return;
  const uint32_t t = n->gs_subscription_type;
  if (t & GP_VS_SUBSCRIPTION_GS_DIED) {
    debugf(0, "QuorumSubscriber: group services died");
    setReportedQuorumStatePending();
    reEvalQuorum();
  } else if (t & GP_VS_SUBSCRIPTION_DISSOLVED) {
    debugf(0, "QuorumSubscriber: group dissolved");
    setReportedQuorumStatePending();
    reEvalQuorum();
    // The old retry goes first, since addOperation keeps just one handle.
    removeOperation();
    addOperation(5);
  } else if (t & GP_VS_SUBSCRIBE_MEMBERSHIP) {
    debugf(8, "QuorumGroup membership is changed");
  }
  if ((t & GP_VS_SUBSCRIBE_STATE) && n->gs_state_value.gs_state && n->gs_state_value.gs_length) {
    vn_quorum_group_state_value v{};
    // The raw bytes come from the group, so they are validated before conversion, and v is used
    // only if both steps succeed; otherwise the state falls back to pending.
    if (!VNQM_valid_group_state_value(n->gs_state_value.gs_state, n->gs_state_value.gs_length) ||
        VNQM_convert_to_readable_group_state(n->gs_state_value.gs_state, n->gs_state_value.gs_length, &v) != 0) {
      debugf(0, "QuorumSubscriber: the group state value is not valid");
      setReportedQuorumStatePending();
    } else {
      itsReportedQuorumState = v.quorumstate;
      // Kept for hostNotification, which compares it with the nodes that leave.
      itsReportedOwnerNode = v.ownernode;
      debugf(1, "QuorumSubscriber: quorum state %u owner %d", v.quorumstate, v.ownernode);
      reEvalQuorum();
    }
  }
  debugf(1, "QuorumSubscriber::subscribeCb: exit");
}

// Follows the same rule as the other subscriber, with a 5 s retry, but lets the base class handle
// the notification first.
void QuorumSubscriber::delayedErrorCb(const gp_vs_delayed_error_notification_t* n) {
  GSSubscriber::delayedErrorCb(n);
  if (!n) return;
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  debugf(1, "QuorumSubscriber::delayedErrorCb %s rc %s %s, group leader %d", gscl_request_type_name(n->gs_request_type),
         gscl_rc_name(int(n->gs_return_code)), getGroupName(), p ? p->getGroupLeader() : -1);
  if (n->gs_return_code == GP_VS_UNKNOWN_GROUP) {
    removeOperation();
    addOperation(5);
  } else if (n->gs_return_code != 0) {
    traceError(62, "QuorumSubscriber::delayedErrorCb() Delayed error on subscription, error=%s",
               gscl_rc_name(int(n->gs_return_code)));
  }
}

}  // namespace domainrm
