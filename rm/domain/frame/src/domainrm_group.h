// The daemon's group-services objects: the controller (one connection, the group-request lock,
// responsiveness, domain-control events), the dispatch threads, the provider of the daemon's
// own group "ZRQ.DomainRM" (joining, proposing, waiting, the n-phase, approval, rejection and
// announcement steps, the node-state bitmap) and the subscribers of the membership and quorum
// groups.
//
// Every call into the group-services client goes through a virtual `gs*` hook, so that a test
// double of the client side can stand in for gsd without a connection.
#ifndef VN_DOMAINRM_GROUP_H
#define VN_DOMAINRM_GROUP_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/gp_vs.h"
#include "vn/gscl.h"
#include "vn/rmf_schedule.h"
#include "vn/vorn_base.h"

namespace vorn_rmf::core {
class RMVerUpd;
}

namespace domainrm {

class DomainRMVuva;
class PeerDomainRcp;
struct groupMessage_receive_t;
struct GroupMsgSegment;
class NodeStateBitmap;

// ---- Controller ---------------------------------------------------------------------------

enum DomainRM_Responsiveness_ctrl {
  DOMRM_GS_NO_RESPONSIVENESS = 0,
  DOMRM_GS_CRIT_RESPONSIVENESS = 1,
  DOMRM_GS_NO_CRIT_RESPONSIVENESS = 2,
  DOMRM_GS_SAME_TYPE_RESPONSIVENESS = 3,
  DOMRM_GS_AUTO_CLEAR_BLOCKAGE = 4
};

// The record of a responsiveness kind; any other kind leaves the record as it was. The
// 16-bit time limit is capped at its largest value.
void convert_to_resp_interval_timeout(int kind, gp_vs_responsiveness_t* rec, int sensitivity, int period);

class DomainRMController : public vorn_gscl_V3::GSController {
 public:
  explicit DomainRMController(DomainRMVuva* cp);
  ~DomainRMController() override;

  DomainRMVuva* getVuva() const { return pItsVuva; }
  void lock();
  void unlock();

  using vorn_gscl_V3::GSController::setResponsiveness;
  // Before initialize: the kind's record becomes the connection's responsiveness.
  void setGSResponsiveness(int kind, int sensitivity, int period);
  void setResponsiveness(int kind, int sensitivity, int period) { setGSResponsiveness(kind, sensitivity, period); }
  // On the running connection; the kind is kept only when group services took it.
  int changeGSResponsiveness(int kind, int sensitivity, int period);
  int getResponsiveType() const { return itsResponsiveType; }

  void domainControlCb(const gp_vs_domain_control_notification_t* n) override;
  void schedProcessDomainEvent(const gp_vs_domain_control_notification_t* n);
  void unschedProcessDomainEvent();
  static void stubProcessDomainEvent(void* controller);
  void processDomainEvent();
  bool domainEventPending() const;

 protected:
  // Hooks of the client side (a test double replaces them).
  virtual int gsChangeResponsiveness(const gp_vs_responsiveness_t& r) { return changeResponsiveness(r); }
  virtual int gsDissolveDomain(const gp_vs_domain_spec_t& s) { return dissolveDomain(s); }
  virtual void gsGetResponsiveness(gp_vs_responsiveness_t& r) const { getResponsiveness(r); }
  virtual void gsSetResponsiveness(const gp_vs_responsiveness_t& r) { setResponsiveness(r); }

 private:
  DomainRMVuva* pItsVuva;
  pthread_rwlock_t itsLock;
  int itsResponsiveType = DOMRM_GS_NO_RESPONSIVENESS;
  mutable std::mutex eventM_;
  vorn_rmf3v::RMScheduleHandle pItsDomainEventOp = 0;
  gp_vs_domain_control_notification_t itsDomainEvtMessage{};
};

// Holds the controller's group-request lock for the life of one join, proposal, subscribe or
// unsubscribe.
class lockController {
 public:
  explicit lockController(DomainRMController* c) : c_(c) {
    if (c_) c_->lock();
  }
  ~lockController() {
    if (c_) c_->unlock();
    c_ = nullptr;
  }
  lockController(const lockController&) = delete;
  lockController& operator=(const lockController&) = delete;

 private:
  DomainRMController* c_;
};

// A dispatch thread: dispatch until the connection ends.
class DomainRMGroupThread : public vorn_base::CRunnable {
 public:
  explicit DomainRMGroupThread(DomainRMController* c) : vorn_base::CRunnable(0, 0, 1, 1), pItsGSController(c) {}
  int run(void* arg) override;

 private:
  DomainRMController* pItsGSController;
};

// A malformed message of another daemon: what reads it throws this, the callback that asked
// refuses or drops the message and goes on; nothing of it reaches the dispatch thread.
class BadGroupMessage : public std::exception {
 public:
  explicit BadGroupMessage(std::string why) : why_(std::move(why)) {}
  const char* what() const noexcept override { return why_.c_str(); }

 private:
  std::string why_;
};

// ---- Provider -----------------------------------------------------------------------------

class DomainRMProvider : public vorn_gscl_V1::GSProvider {
 public:
  DomainRMProvider(const char* groupName, int instance, DomainRMController* c);
  ~DomainRMProvider() override;

  // Joining and leaving (under the controller lock: joinGroup).
  int joinGroup() override;
  int goodbyeGroup() override;
  [[noreturn]] void goodbyeGroupOfflineFailRestart(const std::exception* e, int mapIt);
  // 0 once the protocol ended or nothing was to be sent; failures throw.
  virtual int send_message_proposal(int request, int32_t totalLen, const void* payload, int force);
  // 0 done, 1 send again, 2 send again with a fresh budget.
  int waitForProtocolComplete(int joining);

  // Callbacks.
  void delayedErrorCb(const gp_vs_delayed_error_notification_t* n) override;
  void nPhaseCb(const gp_vs_n_phase_notification_t* n) override;
  void approvedCb(const gp_vs_approved_notification_t* n) override;
  void rejectedCb(const gp_vs_rejected_notification_t* n) override;
  void announcementCb(const gp_vs_announcement_notification_t* n) override;
  void handle_stop_multiple_nodes_nPhase(uint8_t msgEndian, int request, int proposer, const uint8_t* data,
                                         int32_t totalLen);
  void handle_stop_multiple_nodes_approved(uint8_t msgEndian, int request, int proposer, const uint8_t* data,
                                           int32_t totalLen);

  // What the control point and the classes ask (kept virtual: a recording double overrides).
  virtual bool isJoined();
  virtual int getGroupLeaderNodeNumber();
  virtual int getNumProviders();
  virtual void setKVQConnectedState(int connected);

  // Node states (bits: 1 member, 2 critical resources active, 4 not connected to kvqd, 8 in
  // host membership). A number below 0 or above 2047 is ignored (tests answer "not set").
  void setMembership(int node);
  void unsetMembership(int node);
  void setHostMembership(int node);
  void unsetHostMembership(int node);
  int testMembership(int node);
  int testHostMembership(int node);
  int testCritRsrcActive(int node);
  int testKVQConnected(int node);
  int testAnyCritRsrcActiveAmongAll();
  // Raw access, called with itsMutexForNodeState held.
  void SetNodeState(int node, uint8_t state);
  uint8_t GetNodeState(int node);
  void setCritRsrcState(int on);
  int getMaxNodeNumber();
  std::mutex& nodeStateMutex();
  NodeStateBitmap& nodeStates() { return *itsNodeState; }

  void schedBcastNodeState(uint32_t arg, int now);
  static void stubBcastNodeState(void* provider);
  void broadcastNodeState(uint32_t arg);
  void removeBcastSchedOperation();
  uint32_t getScheduledOpParm() const { return itsScheduledOpParm; }

  // Quorum tests.
  int getQuorumMemberCount();

  void setPeerDomainRcp(PeerDomainRcp* d) { pItsDomainRcp = d; }
  PeerDomainRcp* getPeerDomainRcp() const { return pItsDomainRcp; }
  int getGroupLeader() const { return itsGroupLeader; }
  uint32_t getProviderID() const { return itsProviderID; }
  // This node's number as the provider sees it (its identity's node half once joined, the
  // control point's before).
  int thisNode() const;
  DomainRMController* getController() const { return pItsController; }
  // The error the current protocol left for the proposer (taken: the caller releases it).
  cu_error_t* takeError();
  const cu_error_t* peekError() const { return pItsError; }
  const groupMessage_receive_t* receiverBuffer() const { return pItsReceiverBuffer.get(); }
  void* heldStateChange() const { return stateChgFromNPhase; }
  // The update applied and not yet committed or aborted (null when none).
  const vorn_rmf::core::RMVerUpd* heldVerUpd() const { return pItsVerUpd; }
  int topologyCommitPending() const { return messageCompleted; }

 protected:
  // Hooks of the client side (a test double replaces them all).
  virtual int gsJoinGroup() { return GSProvider::joinGroup(); }
  virtual int gsGoodbyeGroup() { return GSProvider::goodbyeGroup(); }
  virtual int gsSendMessage(const gp_vs_proposal_info_t& info) { return send_message(info); }
  virtual int gsVote(uint32_t value, uint32_t defaultVote, const gp_vs_state_value_t* state,
                     const gp_vs_provider_message_t* msg) {
    return vote(value, defaultVote, state, msg);
  }
  virtual int gsClientState() const { return getClientState(); }
  virtual uint32_t gsMemberCount() const { return getMemberCount(); }
  virtual int gsMemberAt(uint32_t pos, gp_vs_provider_t* out) const { return getMemberAt(pos, out); }
  virtual int gsWait(const struct timespec* deadline, uint32_t* ntype, uint32_t* summary) {
    return waitForNotification(vorn_gscl_V1::GS_TRIGGER_AFTER_CALLBACK, deadline, ntype, summary);
  }
  virtual gp_vs_provider_t gsProviderId() const { return getProviderId(); }
  virtual uint32_t gsMaxMessageLength() const;
  virtual bool kvqConnected() const;
  virtual void sleepUs(long long us);
  // Before a join is tried again: a new connection (the old one answers 9 to a second join).
  virtual void gsReconnect();
  // The daemon ends for a restart (through the current domain when there is one).
  virtual void restartDaemon(int tmpl, int errType, const void* detail, int detailLen, int stopGS);
  // The daemon ends with `code` (after the offline failure's clean-up).
  virtual void endDaemon(int code);
  // What the update and shared-key protocols ask of the other classes and subsystems; each
  // passes straight on (tests refuse or fail one here).
  virtual int updCoordinateQuorumSet(PeerDomainRcp* d, int type, int status);
  virtual void updCommit(vorn_rmf::core::RMVerUpd* vu, const uint8_t* data, uint32_t len);
  virtual void updKVQTable(uint32_t op);
  virtual void updRefreshSubsystem(const char* name);
  virtual int updKeyPhase(int request, int phase, const uint8_t* data, uint32_t len);

 private:
  void voteOrTrace(uint32_t value, const gp_vs_state_value_t* state, const gp_vs_provider_message_t* msg);
  void voteReject(const cu_error_t* err);
  void voteRejectWith(uint32_t errorId, int msgId, int arg, bool withArg);
  void voteRefused(int fault, const char* where);
  void nPhaseJoin(const gp_vs_n_phase_notification_t* n);
  void nPhaseMessage(const gp_vs_n_phase_notification_t* n, int proposer);
  void nPhaseStopDomain(int request, int proposer);
  void nPhaseReserveAll(int request);
  void nPhaseStopNode(int request, int proposer);
  void approvedMembership(const gp_vs_approved_notification_t* n);
  void approvedMessage(const gp_vs_approved_notification_t* n, int proposer);
  void leaveAndGoOffline(int remove, void* nodeList, int proposer);
  void approvedQuorumState(uint8_t msgEndian, const uint8_t* data, size_t len);
  void approvedNodeState(const gp_vs_approved_notification_t* n, const uint8_t* data, size_t len);
  void releaseReservation();
  void drainNotifications();
  // The configuration-update and shared-key protocols (domainrm_update.cpp).
  void nPhaseUpdate(const GroupMsgSegment& seg, int request, int proposer);
  void nPhaseKey(const GroupMsgSegment& seg, int request, int proposer);
  void nPhaseWithoutMessage();
  void voteNextSegment(const GroupMsgSegment& seg, uint32_t othersVote, int proposer);
  void applyUpdate(int request, int proposer);
  void commitTopologyUpdate();
  void afterCommit(PeerDomainRcp* d);
  void approvedTopologyUpdate();
  void approvedUpdate();
  void abortUpdate();
  void keyPhase(int request, int phase, bool vote);
  void dropVerUpd();
  void voteApproveVersion(uint64_t version);
  cu_error_t* mappedError(const std::exception& e);
  cu_error_t* composeRejection(const gp_vs_provider_message_t& reason, const cu_error_t* first);

  uint32_t itsProviderID = 0xffffffffu;  // -1 until this client's own join is approved
  std::unique_ptr<groupMessage_receive_t> pItsReceiverBuffer;
  const uint8_t* pItsSenderBuffer = nullptr;
  int32_t itsSenderLen = 0;
  PeerDomainRcp* pItsDomainRcp = nullptr;
  vorn_rmf::core::RMVerUpd* pItsVerUpd = nullptr;  // between apply and commit or abort
  cu_error_t* pItsError = nullptr;
  uint64_t itsPrevPeerNodeVersion = 0;
  uint64_t itsPrevNetIfVersion = 0;
  int messageCompleted = 0;  // a topology update applied, its commit phase to come
  int itsGroupLeader = -1;
  std::unique_ptr<NodeStateBitmap> itsNodeState;  // with its mutex (itsMutexForNodeState)
  vorn_rmf3v::RMScheduleHandle pItsScheduledOp = 0;
  uint32_t itsScheduledOpParm = 0;
  DomainRMController* pItsController;
  uint64_t localVersionDownlevel = 0;
  int localVersionDownlevelCnt = 0;
  int localVersionDownlevelSet = 0;
  void* stateChgFromNPhase = nullptr;  // the state change reserved in the n-phase step
  uint32_t quorumSetProposalAccepted = 0;  // quorum coordination took the update's quorum-set change
  uint32_t lastDelayedRc_ = 0;  // the return code of the last delayed error
  std::mutex schedM_;
};

// The quorum test of the provider group: majority of the quorum nodes (Normal, Quick, with the
// two-node special case), or the domain's operational quorum state (Override, TRELS).
int haveQuorum(DomainRMProvider* p, int specialCase, int nodeDelta, int memberDelta);
// haveQuorum for the quorum set after a change: nodes added to it and removed from it.
int haveProposedQuorum(DomainRMProvider* p, const std::vector<uint32_t>& added, const std::vector<uint32_t>& removed,
                       int specialCase);
// Set where group services must reread its configuration; the next topology approval refreshes
// "vngpvs" and clears it.
extern std::atomic<int> GPVSRefreshNeeded;
// 1 majority, 0 exactly half, -1 minority (or no node class), of n quorum nodes.
int getMembershipState(int count);
int getMembershipState(DomainRMProvider* p);

// The online operation's share of group services: the provider serves the domain, the node
// class is made anew over the domain's tables, the connection to group services is made when
// there is none, the three subscriptions are wanted, the provider joins, and this node's state is
// announced 5 s later. Failures throw (the join's 2632-070 among them). `leaveDomainGroup` is
// the offline side: the subscriptions are switched off and the provider says goodbye.
void enterDomainGroup(DomainRMVuva* cp, PeerDomainRcp* d);
void leaveDomainGroup(DomainRMVuva* cp);
// The connection to group services closed and the dispatch threads ended: before the process
// ends or the group objects go, no callback may still run on them.
void quitGroupServices(DomainRMVuva* cp);

// The domain re-evaluates its operational quorum (its class's updateOpQuorumState, a stand-in
// that only traces until the domain class serves it).
void reEvaluateOpQuorum(PeerDomainRcp* d);

// ---- Subscribers ----------------------------------------------------------------------------

class IPAddrMbrshipList {
 public:
  IPAddrMbrshipList() = default;
  ~IPAddrMbrshipList() { eraseMbrship(); }
  void setMembership(const gp_vs_adapter_ip_membership_t* m);
  void eraseMbrship() { addrs_.clear(); }
  uint32_t count() const { return uint32_t(addrs_.size()); }
  int IsInMembership(const char* dotted) const;

 private:
  std::vector<gp_vs_ip_addr> addrs_;
};

// What the two subscriber classes share: whether the subscription is wanted, the scheduled
// re-subscribe, the subscribe that is retried and waited for, the unsubscribe tried twice.
class GroupSubscriber : public vorn_gscl_V1::GSSubscriber {
 public:
  GroupSubscriber(const char* group, uint32_t control, DomainRMController* c, const char* opName,
                  const char* className);
  ~GroupSubscriber() override;
  int getFlags() const { return int(control_); }

  int enableSubscribe();
  int disableSubscribe();
  void addOperation(int seconds);
  void removeOperation();
  int shouldBeSubscribed() const { return pItsShouldBeSubscribed; }
  // The scheduled re-subscribe: only while wanted and not subscribed.
  static void stubDoSubscribe(void* subscriber);

 protected:
  // Under the controller lock: subscribe, retried every 0.1 s for 360 s, and wait for it.
  int subscribeAndWait();
  // Under the controller lock: at most two attempts; an idle client is left alone.
  int unsubscribeTwice();
  virtual int gsSubscribe() { return GSSubscriber::subscribeGroup(); }
  virtual int gsUnsubscribe() { return GSSubscriber::unsubscribeGroup(); }
  virtual int gsClientState() const { return getClientState(); }
  virtual int gsWait(const struct timespec* deadline, uint32_t* ntype, uint32_t* summary) {
    return waitForNotification(vorn_gscl_V1::GS_TRIGGER_AFTER_CALLBACK, deadline, ntype, summary);
  }
  virtual int gsMembers(vorn_gscl_V1::GSMembershipList& out) const { return getMembers(out); }
  virtual void sleepUs(long long us);
  DomainRMController* pItsController;

 private:
  int pItsShouldBeSubscribed = 0;
  std::mutex opM_;
  vorn_rmf3v::RMScheduleHandle pItsSubscribeOp = 0;
  uint32_t control_;
  const char* opName_;
  const char* className_;
};

class DomainRMSubscriber : public GroupSubscriber {
 public:
  DomainRMSubscriber(const char* group, uint32_t control, DomainRMController* c);
  ~DomainRMSubscriber() override;

  int subscribeGroup() override;
  int unsubscribeGroup() override;
  void subscribeCb(const gp_vs_subscription_notification_t* n) override;
  void delayedErrorCb(const gp_vs_delayed_error_notification_t* n) override;
  // Whether an address is in the last full adapter membership (under the list's mutex).
  int IsIPAddrInMembership(const char* dotted);
  uint32_t adapterCount();
  int getQuorumMemberCount();

 private:
  void hostNotification(const gp_vs_subscription_notification_t* n);
  void adapterNotification(const gp_vs_subscription_notification_t* n);
  IPAddrMbrshipList ipMbrship;
  std::mutex mutexForMbrship;
  int hostMembershipNotified = 0;
  int adapterMembershipNotified = 0;
};

class QuorumSubscriber : public GroupSubscriber {
 public:
  QuorumSubscriber(const char* group, uint32_t control, DomainRMController* c);
  ~QuorumSubscriber() override;

  int subscribeGroup() override;
  int unsubscribeGroup() override;
  void subscribeCb(const gp_vs_subscription_notification_t* n) override;
  void delayedErrorCb(const gp_vs_delayed_error_notification_t* n) override;

  void setReportedQuorumStatePending() { itsReportedQuorumState = 1; }
  int32_t getReportedOwnerNode() const { return itsReportedOwnerNode; }
  uint32_t getReportedQuorumState() const { return itsReportedQuorumState; }

 private:
  std::atomic<uint32_t> itsReportedQuorumState{1};
  std::atomic<int32_t> itsReportedOwnerNode{-1};
};

}  // namespace domainrm

#endif
