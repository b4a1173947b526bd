// The configuration-update protocol (requests 2, 3 and 11) and the shared-key protocol (14, 15,
// 16) on one node: the segments are collected, the last one is applied and voted on, a topology
// update is committed in a phase of its own and followed up at approval, any other update is
// committed at approval, and a rejection aborts what was applied. The shared key takes the same
// phases through the domain's key handlers.
//
// The payload comes from the proposer: the framework's version-update object validates a stream
// before it stages any of it, the key handlers read their data through a bounded reader.
#include <cstring>

#include "domainrm.h"
#include "drm_thl.h"
#include "vn/drm_pgmsg.h"
#include "vn/rmf_errors.h"

namespace domainrm {

namespace {

constexpr const char* kSource = "DomainRMUpdate";

constexpr uint32_t kObjNetIf = 1;
constexpr uint32_t kObjPeerNode = 3;

bool anyQuorumSetChange() {
  if (!pPeerNodeRccp) return false;
  return !pPeerNodeRccp->getNodesAddedToQuorumSet().empty() || !pPeerNodeRccp->getNodesRemovedFromQuorumSet().empty() ||
         !pPeerNodeRccp->getNewNodesAddedToQuorumSet().empty();
}

}  // namespace

void DomainRMProvider::voteApproveVersion(uint64_t version) {
  uint8_t state[kStateValueLen];
  uint32_t len = 0;
  packState(version, state, &len);
  const gp_vs_state_value_t s{len, state};
  voteOrTrace(GP_VS_VOTE_APPROVE, &s, nullptr);
}

// A payload that is not whole yet: the proposer sends the next segment with its continue vote,
// the others give `othersVote`.
void DomainRMProvider::voteNextSegment(const GroupMsgSegment& seg, uint32_t othersVote, int proposer) {
  if (!proposer) return voteOrTrace(othersVote, nullptr, nullptr);
  std::vector<uint8_t> next;
  const bool built = pItsSenderBuffer && itsSenderLen > 0 &&
                     buildNextSegment(seg.hdr, std::span<const uint8_t>(pItsSenderBuffer, size_t(itsSenderLen)), next);
  if (!built) {
    // The proposer lost what it sends (or sends something else): the protocol cannot go on.
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "nPhaseCb: no next segment to send after %d", seg.hdr.endPos);
    return voteRejectWith(32, 132, 0, false);
  }
  debugf(2, "nPhaseCb: next segment from %d, %zu bytes", seg.hdr.endPos + 1, next.size());
  const gp_vs_provider_message_t m{uint32_t(next.size()), next.data()};
  voteOrTrace(GP_VS_VOTE_CONTINUE, nullptr, &m);
}

void DomainRMProvider::dropVerUpd() {
  if (!pItsVerUpd) return;
  pItsVerUpd = nullptr;
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  try {
    if (d) d->releaseVerUpd();
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 91, "releaseVerUpd: %s", e.what());
  }
}

// ---- N-phase step with a message ------------------------------------------------------------------

void DomainRMProvider::nPhaseUpdate(const GroupMsgSegment& seg, int request, int proposer) {
  if (!pItsReceiverBuffer->complete()) return voteNextSegment(seg, GP_VS_VOTE_APPROVE, proposer);
  applyUpdate(request, proposer);
}

void DomainRMProvider::applyUpdate(int request, int proposer) {
  const bool force = (pItsReceiverBuffer->flag[0] & kGroupMsgForce) != 0;
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  bool applied = false;
  if (pItsVerUpd) {
    // An earlier protocol left its update: it is no longer wanted.
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 92, "nPhaseCb: an update of an earlier protocol is aborted");
    const int gpvs = GPVSRefreshNeeded;
    abortUpdate();
    GPVSRefreshNeeded = gpvs;
  }
  try {
    if (!force && !haveQuorum(this, 0, 0, 0)) DRDException("DomainRMProvider::nPhaseCb", __LINE__, kSource, 33, 72);
    if (!d) throw vorn_rmf::RMOperError("DomainRMProvider::nPhaseCb", __LINE__, kSource, "no domain", ENOENT);
    pItsVerUpd = d->obtainVerUpd();
    itsPrevPeerNodeVersion = pItsVerUpd->getObjectVersion(kObjPeerNode);
    itsPrevNetIfVersion = pItsVerUpd->getObjectVersion(kObjNetIf);
    if (pPeerNodeRccp) {
      pPeerNodeRccp->getNodesAddedToQuorumSet().clear();
      pPeerNodeRccp->getNodesRemovedFromQuorumSet().clear();
      pPeerNodeRccp->getNewNodesAddedToQuorumSet().clear();
      pPeerNodeRccp->resetNumPreferredNodesChanges();
    }
    const std::span<const uint8_t> payload = pItsReceiverBuffer->payload();
    pItsVerUpd->applyUpdates(payload.data(), uint32_t(payload.size()),
                             request == UpdateConfigRequest_WithTopology_Reconstruct ? vorn_rmf::core::RM_VU_RECONSTRUCT
                                                                                     : 0);
    applied = true;
    if (testPointHook) testPointHook("applied", nullptr);
    quorumSetProposalAccepted = 0;
    if (anyQuorumSetChange()) {
      if (!force && !haveProposedQuorum(this, pPeerNodeRccp->getNodesAddedToQuorumSet(),
                                        pPeerNodeRccp->getNodesRemovedFromQuorumSet(), 0))
        DRDException("DomainRMProvider::nPhaseCb", __LINE__, kSource, 33, 72);
      int r = 0;
      try {
        r = updCoordinateQuorumSet(d, 1, 1);
      } catch (const std::exception& e) {
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 93, "quorumCoordinationAction: %s", e.what());
      }
      if (r) {
        quorumSetProposalAccepted = 1;
      } else if (!force) {
        // Refused: the applied update waits for the rejection, which aborts it.
        debugf(1, "nPhaseCb: quorum coordination refused the quorum-set change");
        return voteOrTrace(GP_VS_VOTE_REJECT, nullptr, nullptr);
      } else {
        debugf(1, "nPhaseCb: quorum coordination refused the quorum-set change, forced on");
      }
    }
    if (request != UpdateConfigRequest_NoTopology) {
      messageCompleted = 1;
      return voteOrTrace(GP_VS_VOTE_CONTINUE, nullptr, nullptr);
    }
    voteApproveVersion(pItsVerUpd->getAppliedVersion());
  } catch (const std::exception& e) {
    // Only the proposer's caller reports the error: another node votes with it and lets it go.
    cu_error_t* err = proposer ? nullptr : mappedError(e);
    if (proposer && !pItsError) pItsError = mappedError(e);
    if (!applied) dropVerUpd();
    const cu_error_t* why = proposer ? pItsError : err;
    if (why) voteReject(why);
    if (err) cu_rel_error_1(err);
    quorumSetProposalAccepted = 0;
  }
}

void DomainRMProvider::nPhaseKey(const GroupMsgSegment& seg, int request, int proposer) {
  if (!pItsReceiverBuffer->complete()) return voteNextSegment(seg, GP_VS_VOTE_CONTINUE, proposer);
  keyPhase(request, 1, true);
}

// One phase of a shared-key protocol: phases 1 and 2 vote (continue and approve on 0, reject
// with 2632-160 otherwise), 3 and 0 only trace what fails.
void DomainRMProvider::keyPhase(int request, int phase, bool vote) {
  const std::span<const uint8_t> data =
      phase == 1 && pItsReceiverBuffer ? pItsReceiverBuffer->payload() : std::span<const uint8_t>();
  if (testPointHook) {
    const char* const points[] = {"key0", "key1", "key2", "key3"};
    testPointHook(points[phase & 3], nullptr);
  }
  int r = 0;
  try {
    r = updKeyPhase(request, phase, data.empty() ? nullptr : data.data(), uint32_t(data.size()));
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 94, "%s phase %d: %s", msg_request_name(request), phase, e.what());
    if (!vote) return;
    cu_error_t* err = mappedError(e);
    if (err) voteReject(err);
    if (err) cu_rel_error_1(err);
    return;
  }
  debugf(1, "%s phase %d: %d", msg_request_name(request), phase, r);
  if (!vote) return;
  if (r != 0) return voteRejectWith(47, 160, r, true);
  voteOrTrace(phase == 1 ? GP_VS_VOTE_CONTINUE : GP_VS_VOTE_APPROVE, nullptr, nullptr);
}

// ---- N-phase step without a message ---------------------------------------------------------------

void DomainRMProvider::nPhaseWithoutMessage() {
  if (messageCompleted && pItsVerUpd && pItsReceiverBuffer) return commitTopologyUpdate();
  messageCompleted = 0;
  if (!pItsReceiverBuffer) {
    // This node joined while the protocol ran: it has nothing of it to decide on.
    debugf(1, "nPhaseCb: a phase without a message and no message state");
    return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  }
  const int request = pItsReceiverBuffer->request;
  if (request == UpdateCSSKRequest || request == EnableCSSKRequest || request == DisableCSSKRequest)
    return keyPhase(request, 2, true);
  debugf(0, "ERROR: No message is received, but not Tpvs refresh extra nPhaseCb");
  voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
}

// What both commit paths do once the stream is committed: quorum coordination told of the
// completed quorum-set change (its failures do not count), group services refreshed when
// preferred nodes changed.
void DomainRMProvider::afterCommit(PeerDomainRcp* d) {
  if (quorumSetProposalAccepted) {
    try {
      updCoordinateQuorumSet(d, 2, 0);
    } catch (const std::exception& e) {
      debugf(1, "quorumCoordinationAction (complete): %s", e.what());
    }
    quorumSetProposalAccepted = 0;
  }
  if (pPeerNodeRccp && pPeerNodeRccp->getNumPreferredNodesChanges()) {
    updRefreshSubsystem("vngpvs");
    pPeerNodeRccp->resetNumPreferredNodesChanges();
  }
}

void DomainRMProvider::commitTopologyUpdate() {
  messageCompleted = 0;
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  try {
    const std::span<const uint8_t> payload = pItsReceiverBuffer->payload();
    updKVQTable(DI_TABLE_ADD);
    updKVQTable(DI_TABLE_MODIFY);
    updCommit(pItsVerUpd, payload.data(), uint32_t(payload.size()));
    afterCommit(d);
    updDomainTHL(pItsVerUpd);
    updKVQTable(DI_TABLE_DELETE);
    if (pPeerNodeRccp) pPeerNodeRccp->freeNodeChgList();
    if (pItsVerUpd->getObjectVersion(kObjPeerNode) != itsPrevPeerNodeVersion ||
        pItsVerUpd->getObjectVersion(kObjNetIf) != itsPrevNetIfVersion)
      genSecNodeFile(d && d->getRccp() ? d->getRccp() : pPeerDomainRccp);
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 95, "vu_commit_updates fails. %s", e.what());
    cu_error_t* err = mappedError(e);
    uint8_t detail[100];
    packErrorDetail(err, detail, sizeof detail);
    if (err) cu_rel_error_1(err);
    quorumSetProposalAccepted = 0;
    // A node with an uncommitted configuration does not stay in the domain.
    restartDaemon(DOMAINRM_EXIT_COMMIT_ER, 1, detail, sizeof detail, 1);
    return;
  }
  voteApproveVersion(pItsVerUpd->getCommittedVersion());
  dropVerUpd();
}

// ---- Approval -------------------------------------------------------------------------------------

void DomainRMProvider::approvedTopologyUpdate() {
  try {
    updRefreshSubsystem("vntpvs");
    if (GPVSRefreshNeeded.exchange(0)) updRefreshSubsystem("vngpvs");
  } catch (const std::exception& e) {
    debugf(0, "ERROR: catch for TPVS Refresh in approvedCb. %s", e.what());
  }
  if (pNetworkInterfaceRccp) {
    try {
      pNetworkInterfaceRccp->reconstructNetworkInterfaceRcps();
    } catch (const std::exception& e) {
      debugf(0, "ERROR: catch for reconstructNetworkInterfaceRcps in approvedCb. %s", e.what());
    }
  }
  int sensitivity = 0, period = 0;
  if (pCommunicationGroupRccp) pCommunicationGroupRccp->GetMaxSensitivityAndPeriod(&sensitivity, &period);
  try {
    const int rc =
        pItsController ? pItsController->changeGSResponsiveness(DOMRM_GS_SAME_TYPE_RESPONSIVENESS, sensitivity, period) : 0;
    if (rc) debugf(0, "ERROR: catch for changeResponsiveness in approveCb. rc=%d", rc);
  } catch (const std::exception& e) {
    debugf(0, "ERROR: catch for setOrChangeResponsiveness in approveCb. %s", e.what());
  }
  requestReEvaluateNeworkInterfaceOpStates();
}

void DomainRMProvider::approvedUpdate() {
  if (!pItsVerUpd) {
    // Nothing applied here (the node joined while the protocol ran).
    debugf(1, "approvedCb: no applied update to commit");
    return;
  }
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  if (testPointHook) testPointHook("commit", nullptr);
  try {
    const std::span<const uint8_t> payload = pItsReceiverBuffer->payload();
    updKVQTable(DI_TABLE_MODIFY);
    updCommit(pItsVerUpd, payload.data(), uint32_t(payload.size()));
    afterCommit(d);
    if (pPeerNodeRccp) pPeerNodeRccp->freeNodeChgList();
    if (pItsVerUpd->getObjectVersion(kObjPeerNode) != itsPrevPeerNodeVersion)
      genSecNodeFile(d && d->getRccp() ? d->getRccp() : pPeerDomainRccp);
  } catch (const std::exception& e) {
    quorumSetProposalAccepted = 0;
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 96, "vu_commit_updates fails. %s", e.what());
    restartDaemon(DOMAINRM_EXIT_COMMIT_ER, 1, nullptr, 0, 0);
    return;
  }
  dropVerUpd();
}

// ---- Rejection ------------------------------------------------------------------------------------

void DomainRMProvider::abortUpdate() {
  if (pItsVerUpd) {
    PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
    bool aborted = true;
    try {
      pItsVerUpd->abortUpdates();
    } catch (const std::exception& e) {
      aborted = false;
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 97, "vu_abort_updates failed. %s", e.what());
    }
    if (aborted) {
      try {
        updCoordinateQuorumSet(d, 2, 1);
      } catch (const std::exception& e) {
        debugf(1, "quorumCoordinationAction (rejected): %s", e.what());
      }
      quorumSetProposalAccepted = 0;
      if (pPeerNodeRccp) pPeerNodeRccp->freeNodeChgList();
    }
    dropVerUpd();
  }
  messageCompleted = 0;
  GPVSRefreshNeeded = 0;
}

}  // namespace domainrm
