// The provider of the daemon's own group: joining, leaving, proposing and waiting, node states
// and the quorum test over them.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "domainrm.h"
#include "vn/drm_nodestate.h"
#include "vn/drm_pgmsg.h"

namespace domainrm {

std::atomic<int> GPVSRefreshNeeded{0};

namespace {

// Passed as the source name in most of the exceptions this provider throws.
constexpr const char* kSource = "DomainRMGroup";

// An absolute wall-clock time five seconds ahead, made anew for each turn of
// waitForProtocolComplete. It limits one wait, not the whole protocol.
struct timespec sliceDeadline() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += 5;
  return t;
}

// These are the requests for which send_message_proposal may take the pending version updates as
// payload when the caller gives none.
bool isUpdate(int request) {
  return request == UpdateConfigRequest_WithTopology || request == UpdateConfigRequest_NoTopology ||
         request == UpdateConfigRequest_WithTopology_Reconstruct;
}

}  // namespace

DomainRMProvider::DomainRMProvider(const char* groupName, int instance, DomainRMController* c)
    : GSProvider(groupName, uint16_t(instance), nullptr), itsNodeState(new NodeStateBitmap), pItsController(c) {
  gp_vs_group_attributes_t a{};
  a.gs_version = 0;
  a.gs_sizeof_group_attributes = 44;
  a.gs_client_version = 0;
  a.gs_batch_control = GP_VS_BATCH_BOTH;
  a.gs_num_phases = GP_VS_N_PHASE;
  a.gs_source_reflection_num_phases = 1;
  // A provider that casts no vote in time counts as rejecting. The proposer sees this as
  // GP_VS_DEFAULT_REJECT, which waitForProtocolComplete turns into a retry unless the time limit
  // was exceeded.
  a.gs_group_default_vote = GP_VS_VOTE_REJECT;
  a.gs_merge_control = GP_VS_DISSOLVE_MERGE;
  a.gs_time_limit = 0;
  a.gs_source_protocol_time_limit = 0;
  a.gs_group_name = getGroupName();
  a.gs_source_group_name = nullptr;
  setGroupAttributes(a);
}

// The scheduled broadcast holds a bare pointer to this object, so it has to be taken off the
// scheduler before the members go away.
DomainRMProvider::~DomainRMProvider() {
  removeBcastSchedOperation();
  if (pItsError) cu_rel_error_1(pItsError);
}

std::mutex& DomainRMProvider::nodeStateMutex() { return itsNodeState->mutex(); }

// The limits start at the library maxima, and these stand when there is no controller to ask.
// send_message_proposal sizes its first segment from the result.
uint32_t DomainRMProvider::gsMaxMessageLength() const {
  vorn_gscl_V3::gp_vs_limits l{GP_VS_MAX_PROVIDER_MESSAGE_LENGTH, GP_VS_MAX_STATE_VALUE_LENGTH};
  if (pItsController) pItsController->getLimits(l);
  return l.max_provider_message_length;
}

bool DomainRMProvider::kvqConnected() const { return pVuva && pVuva->isKVQConnected(); }

void DomainRMProvider::sleepUs(long long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Tears the connection down and builds it again: quit, wait for the group threads, initialize,
// start the threads, renew the subscriptions. joinGroup calls it before every attempt but the
// first, with the controller lock held. A failed initialize is only logged here; the gsJoinGroup
// that follows shows the caller what state the connection is in.
void DomainRMProvider::gsReconnect() {
  if (!pItsController) return;
  pItsController->quit();
  // The old threads must have ended before initialize sets up a new connection, because the same
  // thread objects are started again below.
  for (int i = 0; i < 3 && pVuva; ++i)
    if (DomainRMGroupThread* t = pVuva->getGroupThread(i)) t->join();
  int rc = GP_VS_CONNECT_FAILED;
  for (int tries = 0; tries < 60; ++tries) {
    rc = pItsController->initialize();
    // Only failures to create, set up or connect the socket are worth another try. With 60 tries
    // and half a second after each, the sleeping adds up to at most 30 seconds; any other code,
    // success included, ends the loop at once.
    if (rc != GP_VS_SOCK_CREATE_FAILED && rc != GP_VS_SOCK_INIT_FAILED && rc != GP_VS_CONNECT_FAILED) break;
    sleepUs(500000);
  }
  debugf(1, "gsReconnect: initialize %s", gscl_rc_name(rc));
  if (rc != 0 || !pVuva) return;
  for (int i = 0; i < 3; ++i)
    if (DomainRMGroupThread* t = pVuva->getGroupThread(i)) t->start(nullptr);
  // The old connection's subscriptions went with it: the wanted ones are made again once this
  // join lets go of the controller lock.
  for (GroupSubscriber* s : {static_cast<GroupSubscriber*>(pVuva->getHostMembershipSubscriber()),
                             static_cast<GroupSubscriber*>(pVuva->getAdapterMembershipSubscriber()),
                             static_cast<GroupSubscriber*>(pVuva->getQuorumSubscriber())})
    if (s && s->shouldBeSubscribed()) {
      s->removeOperation();
      s->addOperation(0);
    }
}

// The current domain gets the first chance to exit and restart. Without one, or if that call
// returns, the error is logged here and the process ends. A tmpl of -1 means there is nothing to
// log.
void DomainRMProvider::restartDaemon(int tmpl, int errType, const void* detail, int detailLen, int stopGS) {
  if (pCurrentDomain) pCurrentDomain->exitAndRestart(0, tmpl, errType, __FILE__, __LINE__, "1.1", detail, detailLen, stopGS);
  if (tmpl != -1) log_error(tmpl, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, detail, detailLen, nullptr);
  endDaemon(0);
}

// Answers 0, the same as having nothing to coordinate, when either the domain or the peer node
// class is absent. The node sets are passed by address and stay owned by the class.
int DomainRMProvider::updCoordinateQuorumSet(PeerDomainRcp* d, int type, int status) {
  PeerNodeRccp* c = pPeerNodeRccp;
  if (!d || !c) return 0;
  return d->quorumCoordinationAction(d->getName(), type, status, &c->getNodesAddedToQuorumSet(),
                                     &c->getNodesRemovedFromQuorumSet(), &c->getNewNodesAddedToQuorumSet(), nullptr);
}

void DomainRMProvider::updCommit(vorn_rmf::core::RMVerUpd* vu, const uint8_t* data, uint32_t len) {
  vu->commitUpdates(data, len);
}

void DomainRMProvider::updKVQTable(uint32_t op) {
  if (pPeerNodeRccp) pPeerNodeRccp->chgKVQDomainDefn(di_table_op_t(op));
}

void DomainRMProvider::updRefreshSubsystem(const char* name) {
  // The domain this provider was bound to in enterDomainGroup goes before the global one, and that
  // domain's own class goes before the global class. ENOENT is raised only when none of them
  // yields a class.
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  PeerDomainRccp* c = d && d->getRccp() ? d->getRccp() : pPeerDomainRccp;
  if (!c) throw vorn_rmf::RMOperError("refreshSubsystems", __LINE__, kSource, name, ENOENT);
  c->refreshSubsystems(1, name);
}

int DomainRMProvider::updKeyPhase(int request, int phase, const uint8_t* data, uint32_t len) {
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  if (!d) throw vorn_rmf::RMOperError("DomainRMProvider::updKeyPhase", __LINE__, kSource, "no domain", ENOENT);
  switch (request) {
    case UpdateCSSKRequest:
      return d->handleCSSKUpdatePhases(phase, data, len);
    case EnableCSSKRequest:
      return d->handleCSSKEnablePhases(phase, data, len);
    // Whatever is neither an update nor an enable is run as a disable, so a caller must pass only
    // the three key requests. The disable phases take no payload.
    default:
      return d->handleCSSKDisablePhases(phase);
  }
}

// _exit skips atexit handlers, static destructors and the flushing of stdio, so buffered output is
// flushed by hand first. Does not return.
void DomainRMProvider::endDaemon(int code) {
  fflush(nullptr);
  _exit(code);
}

int DomainRMProvider::thisNode() const {
  // The node number is the upper half of the provider ID: 0x00050001 gives node 5. The value
  // 0xffffffff stands for no ID yet, and then the control point's own node number is used, or -1
  // without a control point.
  if (itsProviderID != 0xffffffffu) return int(itsProviderID >> 16);
  return pVuva ? pVuva->getNodeNumber() : -1;
}

// Hands the pending error over to the caller, who must release it with cu_rel_error_1. Clearing
// the member keeps the same error from being reported or released twice.
cu_error_t* DomainRMProvider::takeError() {
  cu_error_t* e = pItsError;
  pItsError = nullptr;
  return e;
}

// ---- What the control point asks --------------------------------------------------------------

bool DomainRMProvider::isJoined() { return gsClientState() == vorn_gscl_V1::GS_IAM_JOINED; }

int DomainRMProvider::getGroupLeaderNodeNumber() { return itsGroupLeader; }

int DomainRMProvider::getNumProviders() { return int(gsMemberCount()); }

void DomainRMProvider::setKVQConnectedState(int connected) {
  const int self = thisNode();
  uint8_t before = 0, after = 0;
  // The stored bit says "not connected", hence the negation: connected 0 sets the bit, connected 1
  // clears it. If it already had that value, neither a broadcast nor a state update follows.
  const bool changed = itsNodeState->changeBits(self, NODESTATE_KVQ_NOT_CONNECTED, !connected, &before, &after);
  debugf(1, "setKVQConnectedState: old 0x%x connected %d", before, connected);
  if (!changed) return;
  debugf(1, "setKVQConnectedState: node %d 0x%x -> 0x%x", self, before, after);
  schedBcastNodeState(0, 1);
  if (pPeerNodeRccp)
    if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(self)) r->updateOpState();
}

// ---- Node states --------------------------------------------------------------------------------

void DomainRMProvider::setMembership(int node) { itsNodeState->setMembership(node); }
void DomainRMProvider::unsetMembership(int node) { itsNodeState->unsetMembership(node); }
void DomainRMProvider::setHostMembership(int node) { itsNodeState->setHostMembership(node); }
void DomainRMProvider::unsetHostMembership(int node) { itsNodeState->unsetHostMembership(node); }
int DomainRMProvider::testMembership(int node) { return itsNodeState->testMembership(node); }
int DomainRMProvider::testHostMembership(int node) { return itsNodeState->testHostMembership(node); }
int DomainRMProvider::testCritRsrcActive(int node) { return itsNodeState->testCritRsrcActive(node); }
int DomainRMProvider::testKVQConnected(int node) { return itsNodeState->testKVQConnected(node); }
int DomainRMProvider::testAnyCritRsrcActiveAmongAll() { return itsNodeState->testAnyCritRsrcActiveAmongAll(); }
int DomainRMProvider::getMaxNodeNumber() { return itsNodeState->maxNodeNumber(); }
uint8_t DomainRMProvider::GetNodeState(int node) { return itsNodeState->GetNodeState(node); }

void DomainRMProvider::SetNodeState(int node, uint8_t state) {
  uint8_t old = 0;
  // A false result ends the matter here. Otherwise old holds the former state for the comparison
  // below.
  if (!itsNodeState->SetNodeState(node, state, &old)) return;
  // The XOR leaves just the bits that differ, so the peer node object is told only when the
  // critical-resource bit really flipped, not on every state change.
  if (((old ^ state) & NODESTATE_CRIT_RSRC) && pPeerNodeRccp)
    if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) r->setCritRsrcState((state & NODESTATE_CRIT_RSRC) != 0);
}

void DomainRMProvider::setCritRsrcState(int on) {
  uint8_t before = 0, after = 0;
  if (!itsNodeState->changeBits(thisNode(), NODESTATE_CRIT_RSRC, on != 0, &before, &after)) return;
  debugf(1, "setCritRsrcState: 0x%x -> 0x%x", before, after);
  schedBcastNodeState(0, 1);
}

// Plans one broadcast of this node's state, at once or in five seconds. An operation still pending
// is replaced, so several changes in quick succession end in a single broadcast, which carries the
// state as it is when it runs.
void DomainRMProvider::schedBcastNodeState(uint32_t arg, int now) {
  debugf(2, "schedBcastNodeState: arg %u now %d", arg, now);
  // This takes schedM_ itself, and std::mutex is not recursive, so it has to come before the lock
  // further down; calling it under that lock would deadlock.
  removeBcastSchedOperation();
  vorn_rmf3v::RMSchedule* s = pVuva ? pVuva->getScheduler() : nullptr;
  if (!s) return;
  struct timespec due;
  getCurrentTime(&due);
  if (!now) due.tv_sec += 5;
  std::lock_guard<std::mutex> g(schedM_);
  // The scheduler callback gets only the object pointer, so the argument travels through this
  // member. When operations replace each other, the last argument wins.
  itsScheduledOpParm = arg;
  pItsScheduledOp = s->addOperation("broadcastNodeState", stubBcastNodeState, this, &due);
}

// Entry point for the scheduler. Standard exceptions from the broadcast end here as a trace record
// instead of unwinding into the scheduler's code.
void DomainRMProvider::stubBcastNodeState(void* p) {
  auto* self = static_cast<DomainRMProvider*>(p);
  try {
    self->broadcastNodeState(self->getScheduledOpParm());
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 70, "broadcastNodeState: %s", e.what());
  }
}

void DomainRMProvider::removeBcastSchedOperation() {
  std::lock_guard<std::mutex> g(schedM_);
  // Makes the call harmless when nothing is pending, so callers need not check first.
  if (!pItsScheduledOp) return;
  debugf(1, "removeBcastSchedOperation(): removing scheduled operation.");
  if (pVuva && pVuva->getScheduler()) pVuva->getScheduler()->removeOperation(pItsScheduledOp);
  pItsScheduledOp = 0;
}

void DomainRMProvider::broadcastNodeState(uint32_t arg) {
  uint8_t cur = 0, last = 0;
  const bool wanted = itsNodeState->broadcastWanted(thisNode(), &cur, &last);
  debugf(1, "broadcastNodeState: cur 0x%x arg %u last 0x%x", cur, arg, last);
  {
    std::lock_guard<std::mutex> g(schedM_);
    // Cleared before the send, so that a schedBcastNodeState made from here on does not try to
    // remove the operation that is already running.
    pItsScheduledOp = 0;  // this run is the pending one
  }
  // Nothing is sent without a current domain, while the domain's active version is 0x2030009 or
  // lower, or when the node state bitmap sees no need for it.
  if (!pCurrentDomain || pCurrentDomain->getVORNActiveVersionNum() <= 0x2030009u || !wanted) return;
  // The byte passed here is not what goes out: for this request send_message_proposal makes its
  // own payload from the bitmap on each attempt.
  const int rc = send_message_proposal(InformNodeStateChange, 1, &cur, 0);
  if (rc == GP_VS_COLLIDE) {
    // Another protocol was in the way, which is no error: the same broadcast is planned again five
    // seconds later.
    schedBcastNodeState(arg, 0);
  } else if (rc != 0) {
    debugf(0, "broadcastNodeState: %s", gscl_rc_name(rc));
    throw vorn_rmf::RMOperError("DomainRMProvider::broadcastNodeState", __LINE__, kSource, "send_message", rc);
  }
}

// ---- Quorum ---------------------------------------------------------------------------------------

int DomainRMProvider::getQuorumMemberCount() {
  if (!pPeerNodeRccp) return 0;
  int n = 0;
  // A node counts only if it is both configured as a quorum node and marked as a member in the
  // bitmap. Five quorum nodes of which three are members give 3, however many other members there
  // are.
  for (PeerNodeRcp* r : pPeerNodeRccp->nodes())
    if (r->getIsQuorumNode() && testMembership(r->getNodeNumber())) ++n;
  return n;
}

// Collects the inputs and leaves the decision to haveQuorumOf. The deltas let a caller ask about a
// change not yet made: -1 and -1 ask how things would stand with one quorum node fewer that was
// also a member. Without a provider the member count is 0.
int haveQuorum(DomainRMProvider* p, int specialCase, int nodeDelta, int memberDelta) {
  QuorumInputs in;
  in.haveNodeClass = pPeerNodeRccp != nullptr;
  if (pPeerNodeRccp) {
    in.quorumType = pPeerNodeRccp->getQuorumType();
    in.quorumNodes = int32_t(pPeerNodeRccp->getNumQuorumNodes());
    in.quorumMembers = p ? p->getQuorumMemberCount() : 0;
  }
  in.haveCurrentDomain = pCurrentDomain != nullptr;
  in.opQuorumState = pCurrentDomain ? pCurrentDomain->getOpQuorumState() : 2;
  const int q = haveQuorumOf(in, specialCase, nodeDelta, memberDelta);
  debugf(1, "haveQuorum: type %u nodes %d%+d members %d%+d: %d", in.quorumType, in.quorumNodes, nodeDelta,
         in.quorumMembers, memberDelta, q);
  return q;
}

int haveProposedQuorum(DomainRMProvider* p, const std::vector<uint32_t>& added, const std::vector<uint32_t>& removed,
                       int specialCase) {
  // Numbers past 2047 are no member of anything: the bitmap answers 0 for them.
  const std::vector<int32_t> a(added.begin(), added.end()), r(removed.begin(), removed.end());
  // Both deltas stay 0 without a provider, and the question is then the same as plain haveQuorum.
  int nodeDelta = 0, memberDelta = 0;
  if (p) proposedQuorumDeltas(a, r, p->nodeStates(), &nodeDelta, &memberDelta);
  const int q = haveQuorum(p, specialCase, nodeDelta, memberDelta);
  debugf(1, "haveProposedQuorum: nodes %+d members %+d: %d", nodeDelta, memberDelta, q);
  return q;
}

int getMembershipState(int count) {
  // -1 says that no peer node class exists yet, so there is no number of quorum nodes to compare
  // the count with.
  if (!pPeerNodeRccp) return -1;
  return membershipStateOf(int32_t(pPeerNodeRccp->getNumQuorumNodes()), count);
}

int getMembershipState(DomainRMProvider* p) { return getMembershipState(p ? p->getQuorumMemberCount() : 0); }

// ---- Joining ------------------------------------------------------------------------------------

void DomainRMProvider::drainNotifications() {
  // What the client kept of earlier protocols is not this request's outcome.
  struct timespec past{0, 0};
  uint32_t t = 0, s = 0;
  // The deadline lies in 1970, so the loop takes what is already queued and does not wait for
  // more. The cap of 10000 keeps a steady stream of notifications from holding the caller here.
  for (int i = 0; i < 10000 && gsWait(&past, &t, &s) == vorn_gscl_V1::GS_WAITFOR_RECEIVED; ++i) {
  }
}

// Tries until the node is in the group or the attempt fails for good. Collisions, duplicate
// instance numbers and default rejects lead to another pass, with no limit on their number. The
// controller lock is held throughout, the sleeps and reconnects included.
int DomainRMProvider::joinGroup() {
  lockController g(pItsController);
  debugf(1, "DomainRMProvider::joinGroup: entry%s", pItsError ? " (an error is pending)" : "");
  const int self = pVuva ? pVuva->getNodeNumber() : thisNode();
  itsNodeState->resetForJoin(self, kvqConnected(), pCurrentDomain && pCurrentDomain->hasCritRsrc());
  int rc = 0, retries = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      sleepUs(1000000);
      ++retries;
      gsReconnect();
    }
    // The connection may have come or gone during the sleep and the reconnect, so the bit is
    // brought up to date before each attempt.
    itsNodeState->changeBits(self, NODESTATE_KVQ_NOT_CONNECTED, !kvqConnected());
    // Must come before gsJoinGroup: a leftover notification would otherwise be read by
    // waitForProtocolComplete as the outcome of this join.
    drainNotifications();
    rc = gsJoinGroup();
    debugf(1, "joinGroup: %s", gscl_rc_name(rc));
    bool again = false;
    if (rc == 0) {
      // Both retry results count, 1 for a collision or duplicate instance and 2 for a default
      // reject.
      again = waitForProtocolComplete(1) != 0;
    } else if (rc == GP_VS_NO_INIT) {
      restartDaemon(DOMAINRM_EXIT_GS_ER, 1, nullptr, 0, 1);
      return rc;
    } else {
      DRDException("DomainRMProvider::joinGroup", __LINE__, kSource, 13, 70, gscl_rc_name(rc));
    }
    // An error left in pItsError during the protocol outranks a retry: it is thrown even if again
    // is set. The exception is built from e, so e can be released only afterwards.
    if (cu_error_t* e = takeError()) {
      vorn_base::CErrorException x("DomainRMProvider::joinGroup", __LINE__, kSource, e);
      cu_rel_error_1(e);
      throw x;
    }
    if (!again) break;
  }
  // Leaving the loop does not prove membership. waitForProtocolComplete also returns 0 for an
  // explicit reject or when the client is not a member, so the client state has the last word.
  if (gsClientState() != vorn_gscl_V1::GS_IAM_JOINED)
    DRDException("DomainRMProvider::joinGroup", __LINE__, kSource, 13, 70, "CANNOT-JOIN");
  debugf(1, "joinGroup: joined after %d retries", retries);
  return rc;
}

int DomainRMProvider::goodbyeGroup() {
  const int rc = gsGoodbyeGroup();
  debugf(1, "goodbyeGroup: %s", gscl_rc_name(rc));
  return rc;
}

// Last way out when going offline has failed: it logs the cause, updates the domain files and ends
// the process. An error already pending is kept as the cause; e is converted only if mapIt is set
// and there is none.
void DomainRMProvider::goodbyeGroupOfflineFailRestart(const std::exception* e, int mapIt) {
  if (mapIt && !pItsError && e) pItsError = vorn_rmf::RMMapExceptionToError(*e);
  uint8_t detail[100];
  // The detail is packed into the local buffer before the error is released, since the log entry
  // is written after that.
  packErrorDetail(pItsError, detail, sizeof detail);
  if (pItsError) cu_rel_error_1(pItsError);
  pItsError = nullptr;
  log_error(DOMAINRM_OFFLINEFAILED_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, detail, sizeof detail, nullptr);
  try {
    if (pPeerDomainRccp) {
      pPeerDomainRccp->changeDomainFile("/var/vn/cfg/current_cluster", "");
      pPeerDomainRccp->changeDomainFile(defdomainfile, "");
    }
  } catch (const std::exception& x) {
    // A failure to change the files is only noted, so that the process still ends below.
    debugf(0, "goodbyeGroupOfflineFailRestart: %s", x.what());
  }
  endDaemon(0);
  _exit(0);
}

void DomainRMProvider::delayedErrorCb(const gp_vs_delayed_error_notification_t* n) {
  if (!n) return;
  // Kept for waitForProtocolComplete, which sees only that a delayed error arrived and reads the
  // code from here to choose between retrying and throwing.
  lastDelayedRc_ = n->gs_return_code;
  debugf(1, "DomainRMProvider::delayedErrorCb: %s %s", gscl_request_type_name(n->gs_request_type),
         gscl_rc_name(int(n->gs_return_code)));
}

// ---- Waiting ------------------------------------------------------------------------------------

int DomainRMProvider::waitForProtocolComplete(int joining) {
  // Result 0 means the protocol is over, which covers approval, an announcement, an explicit
  // reject and not being a member. 1 means a collision or duplicate instance number, 2 a default
  // reject; both callers take 1 and 2 as a reason to try again. Everything else is thrown.
  int result = 0, lastW = -1, lastT = -1, lastS = -1;
  for (;;) {
    uint32_t ntype = 0, summary = 0;
    const struct timespec dl = sliceDeadline();
    const int w = gsWait(&dl, &ntype, &summary);
    const int st = gsClientState();
    // Each five-second slice comes through here, so a line is written only when something changed,
    // or always at debug level 4.
    if (w != lastW || int(ntype) != lastT || st != lastS || chkdbglevel(4))
      debugf(2, "waitForProtocolComplete: %s %s %s", gscl_GSWaitForRCName(w), gscl_notification_type_name(ntype),
             gscl_GSClientStateName(st));
    lastW = w, lastT = int(ntype), lastS = st;
    // Checked before the wait result, so a join that has already taken effect ends the wait even
    // if this slice brought no notification.
    if (joining && st == vorn_gscl_V1::GS_IAM_JOINED) break;
    // The slice ran out with the protocol still going. There is no limit on the number of slices.
    if (w == vorn_gscl_V1::GS_WAITFOR_PENDING) continue;
    if (w == vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED)
      throw vorn_rmf::RMOperError("DomainRMProvider::waitForProtocolComplete", __LINE__, kSource,
                                  "GS_PROTOCOL_NOT_REQUEST", 0);
    if (w == vorn_gscl_V1::GS_WAITFOR_NOT_A_MEMBER) break;
    if (w != vorn_gscl_V1::GS_WAITFOR_RECEIVED)
      throw vorn_rmf::RMOperError("DomainRMProvider::waitForProtocolComplete", __LINE__, kSource,
                                  "Unexpected notification type from GSProvider", w);
    if (ntype == GP_VS_APPROVED_NOTIFICATION || ntype == GP_VS_ANNOUNCEMENT_NOTIFICATION) {
      result = 0;
      break;
    }
    if (ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) {
      const uint32_t rc = lastDelayedRc_;
      if (rc == GP_VS_COLLIDE || rc == GP_VS_DUPLICATE_INSTANCE_NUMBER) {
        result = 1;
        break;
      }
      throw vorn_rmf::RMOperError("DomainRMProvider::waitForProtocolComplete", __LINE__, kSource,
                                  "Unexpected delayer return code", int(rc));
    }
    if (ntype == GP_VS_REJECTED_NOTIFICATION) {
      // Tested first, so an explicit reject wins if both bits are set. It is a deliberate no and
      // not worth repeating; callers learn the reason from pItsError, if one was left there.
      if (summary & GP_VS_EXPLICIT_REJECT) {
        result = 0;
      } else if (summary & GP_VS_DEFAULT_REJECT) {
        if (summary & GP_VS_TIME_LIMIT_EXCEEDED)
          throw vorn_rmf::RMOperError("DomainRMProvider::waitForProtocolComplete", __LINE__, kSource,
                                      "Time limit exceeded", int(summary));
        // The request will be sent again, so an error from the rejected round is dropped. Left in
        // place, it would make the caller's takeError check throw instead of retrying.
        if (cu_error_t* e = takeError()) cu_rel_error_1(e);
        result = 2;
      } else {
        throw vorn_rmf::RMOperError("DomainRMProvider::waitForProtocolComplete", __LINE__, kSource,
                                    "Unexpected rejected notification - neither DEFAULT REJECT nor EXPLICIT REJECT",
                                    int(summary));
      }
      break;
    }
    // Any other notification: wait on.
  }
  debugf(1, "waitForProtocolComplete: result %d", result);
  return result;
}

// ---- Proposing ----------------------------------------------------------------------------------

int DomainRMProvider::send_message_proposal(int request, int32_t totalLen, const void* payload, int force) {
  // Proposes one request to the group and repeats it until waitForProtocolComplete asks for no
  // further try. The controller lock is held for the whole run, back-off sleeps included. A return
  // of 0 also covers an explicit reject that left no error, and an update with nothing pending.
  lockController g(pItsController);
  if (pItsError) debugf(1, "send_message_proposal: an error is pending");
  ProposalBackoff backoff([this](int64_t us) { sleepUs(us); });
  int resend = 0, rc = 0;
  bool first = true;
  PeerDomainRcp* vuOwner = nullptr;
  std::vector<uint8_t> segment;
  void* changes = nullptr;
  // Shared by every way out. vuOwner is set exactly while the version-update object is held, so it
  // is given back once; the sender fields are cleared because they may point into the freed
  // changes.
  auto release = [&] {
    std::free(changes);
    changes = nullptr;
    if (vuOwner) vuOwner->releaseVerUpd();
    vuOwner = nullptr;
    pItsSenderBuffer = nullptr;
    itsSenderLen = 0;
  };
  try {
    while (first || resend) {
      const uint8_t* data = static_cast<const uint8_t*>(payload);
      int32_t len = totalLen;
      uint8_t nodeState = 0;
      if (isUpdate(request) && !payload) {
        // The pending changes of the current domain's version-update object; none without a
        // current domain (nothing to take them from).
        if (!pCurrentDomain) DRDException("DomainRMProvider::send_message_proposal", __LINE__, kSource, 14, 69);
        // The changes are fetched on the first pass only. Retries send the same buffer again, and
        // the version-update object stays held until release().
        if (!vuOwner) {
          vuOwner = pCurrentDomain;
          uint32_t n = 0;
          vuOwner->obtainVerUpd()->getUpdates(&changes, &n);
          itsSenderLen = int32_t(n);
        }
        data = static_cast<const uint8_t*>(changes);
        len = itsSenderLen;
        // No pending changes counts as success: 0 is returned and the group sees no protocol.
        if (!data || len <= 0) {
          debugf(1, "send_message will be bypassed because of null request");
          release();
          return 0;
        }
      } else if (request == InformNodeStateChange) {
        // Built anew on each pass, so a retry announces the state of that moment and not the one
        // that collided. The caller's payload and length are ignored.
        nodeState = itsNodeState->announcementPayload(thisNode(), kvqConnected());
        data = &nodeState;
        len = 1;
      }
      // A null payload is accepted only with length 0; a negative length is refused before it
      // could become a huge size_t in the span below.
      if (len < 0 || (len > 0 && !data))
        throw vorn_rmf::RMOperError("DomainRMProvider::send_message_proposal", __LINE__, kSource, "payload", EINVAL);
      // The segment holds what fits into one provider message. The complete payload remains
      // reachable through pItsSenderBuffer and itsSenderLen while the protocol runs.
      if (!buildFirstSegment(request, std::span<const uint8_t>(data, size_t(len)), force,
                             firstSegmentCapacity(gsMaxMessageLength()), segment))
        throw vorn_rmf::RMOperError("DomainRMProvider::send_message_proposal", __LINE__, kSource, "buildFirstSegment",
                                    E2BIG);
      pItsSenderBuffer = data;
      itsSenderLen = len;
      gp_vs_proposal_info_t info{};
      info.gs_num_phases = uint32_t(msg_request_phases(request));
      info.gs_time_limit = uint32_t(msg_request_time_limit_sec(request));
      info.gs_message.gs_length = uint32_t(segment.size());
      info.gs_message.gs_message = segment.data();
      if (first)
        debugf(1, "send_message_proposal %s: phases %u limit %u length %u", msg_request_name(request),
               info.gs_num_phases, info.gs_time_limit, info.gs_message.gs_length);
      else
        backoff.beforeRetry(int(gsMemberCount()));
      first = false;
      // Comes after the back-off and right before the send, so that notifications which arrived
      // during the sleep are not taken for this proposal's outcome either.
      drainNotifications();
      rc = gsSendMessage(info);
      debugf(1, "send_message: %s, budget %lld us", gscl_rc_name(rc), (long long)backoff.budgetUs());
      if (rc == 0) {
        resend = waitForProtocolComplete(0);
        // Only a collision, result 1, keeps using up the retry budget. A finished protocol or a
        // default reject starts it afresh.
        if (resend != 1) backoff.resetBudget();
      } else if (rc == GP_VS_COLLIDE && backoff.collisionMayRetry()) {
        // The collision was reported by the send itself, so there is no protocol to wait for. Once
        // the budget allows no more retries, the branches below treat it as an error.
        resend = 1;
      } else if (gsClientState() != vorn_gscl_V1::GS_IDLE) {
        throw vorn_rmf::RMOperError("DomainRMVuva::send_message", __LINE__, kSource, "GSProvider::send_message error ",
                                    rc);
      } else {
        DRDException("DomainRMProvider::send_message_proposal", __LINE__, kSource, 14, 69);
      }
      // As in joinGroup, a pending error ends the loop even when another try was due.
      if (cu_error_t* e = takeError()) {
        vorn_base::CErrorException x("DomainRMProvider::send_message_proposal", __LINE__, kSource, e);
        cu_rel_error_1(e);
        throw x;
      }
      segment.clear();
    }
  } catch (...) {
    debugf(1, "send_message_proposal: failed, resend %d", resend);
    // An error left behind here would show up in the next request and be blamed on that one.
    if (cu_error_t* e = takeError()) cu_rel_error_1(e);
    release();
    throw;
  }
  release();
  return rc;
}

// ---- Entering and leaving the domain's group -----------------------------------------------

void enterDomainGroup(DomainRMVuva* cp, PeerDomainRcp* d) {
  // The order matters: the provider gets its domain and the peer node class exists before the
  // join, since the quorum functions here answer from that class once protocols begin to run.
  DomainRMProvider* p = cp->getGroupProvider();
  p->setPeerDomainRcp(d);
  pPeerNodeRccp = cp->instantiateRccp<PeerNodeRccp>("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp, d->obtainVerUpd(),
                                                    ALWAYS_REPLACE_RCCP);
  // A negative descriptor means there is no connection yet; an existing one is used as it is.
  if (cp->getGSController()->getGSDescriptor() < 0)
    if (int rc = cp->connectGS(0))
      throw vorn_rmf::RMOperError("enterDomainGroup", __LINE__, "DomainRMGroup", "connectGS", rc);
  cp->getHostMembershipSubscriber()->enableSubscribe();
  cp->getAdapterMembershipSubscriber()->enableSubscribe();
  cp->getQuorumSubscriber()->enableSubscribe();
  p->joinGroup();
  // Planned five seconds after the join, and sent only if broadcastNodeState then still finds it
  // wanted.
  p->schedBcastNodeState(1, 0);
}

void quitGroupServices(DomainRMVuva* cp) {
  if (!cp || !cp->getGSController()) return;
  // Comes before the joins, which wait for the group threads to end; gsReconnect keeps the same
  // order.
  cp->getGSController()->quit();
  for (int i = 0; i < 3; ++i)
    if (DomainRMGroupThread* t = cp->getGroupThread(i)) t->join();
}

void leaveDomainGroup(DomainRMVuva* cp) {
  DomainRMProvider* p = cp->getGroupProvider();
  // Done first, so that no pending broadcast is started for a group this node is leaving. The
  // subscribers are then switched off in the reverse order of enterDomainGroup. The connection
  // itself stays up; quitGroupServices is what closes it.
  p->removeBcastSchedOperation();
  cp->getQuorumSubscriber()->disableSubscribe();
  cp->getAdapterMembershipSubscriber()->disableSubscribe();
  cp->getHostMembershipSubscriber()->disableSubscribe();
  p->goodbyeGroup();
}

}  // namespace domainrm
