// The provider's side of the group's protocols: the vote of the n-phase step, what an approval
// carries out, what a rejection undoes, and the announcements. Messages of other daemons are
// read only through the message layer; a message that does not hold together is refused (a
// reject vote with 2632-132) or dropped (traced) here and never reaches the dispatch thread.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "vn/drm_nodestate.h"
#include "vn/drm_pgmsg.h"
#include "vn/rmf_errors.h"

namespace domainrm {

namespace {

constexpr const char* kSource = "DomainRMGroup";

// Stamps reject votes with the local node's identity. Both globals must be set; otherwise the
// default-constructed GSLSender goes out, so a reject vote can still be built before a domain is
// current.
GSLSender sender() {
  GSLSender s;
  if (pCurrentDomain && pVuva) {
    s.nodeId = pVuva->getNodeId();
    s.nodeNumber = uint32_t(pVuva->getNodeNumber());
  }
  return s;
}

void traceProposal(const char* title, const gp_vs_n_phase_notification_t* n) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  debugf(1, "%s: protocol %u type %u phase %u/%u summary 0x%x proposer 0x%x changed 0x%x current %u changing %u", title,
         p.gs_protocol_number, n->gs_protocol_type, p.gs_phase_number, p.gs_num_phases, n->gs_summary_code,
         p.gs_proposed_by, p.gs_changed_items, p.gs_current_providers.gs_count, p.gs_changing_providers.gs_count);
}

// Turns a node id into something printable for an error list. With no node class, or no resource
// for that id, the id itself is returned as lowercase hex: id 0x1f gives "1f". Sixteen digits and
// the terminator fit the buffer.
std::string nodeNameOf(uint64_t nodeId) {
  if (pPeerNodeRccp)
    if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeId(nodeId)) return r->getNodeName();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)nodeId);
  return buf;
}

// Folds a null pointer and a zero length into one empty span, so callers have a single case to
// test. The span points into the notification's memory and must not outlive it.
std::span<const uint8_t> messageBytes(const gp_vs_provider_message_t& m) {
  if (!m.gs_message || !m.gs_length) return {};
  return {static_cast<const uint8_t*>(m.gs_message), m.gs_length};
}

}  // namespace

// ---- Votes ----------------------------------------------------------------------------------------

void DomainRMProvider::voteOrTrace(uint32_t value, const gp_vs_state_value_t* state,
                                   const gp_vs_provider_message_t* msg) {
  // A vote that fails is traced and nothing more: the result does not reach the caller, so code
  // after a vote must not assume that the group received it.
  const int rc = gsVote(value, GP_VS_NULL_VOTE, state, msg);
  if (rc) debugf(0, "vote %u: %s", value, gscl_rc_name(rc));
}

// Converts the error to a GSL message and sends it along with the reject vote. The message struct
// points into the local vector, which therefore has to stay alive across the vote. If the
// conversion leaves no bytes, the rejection still goes out, without a reason. The error remains
// the caller's to release.
void DomainRMProvider::voteReject(const cu_error_t* err) {
  std::vector<uint8_t> gsl;
  convertErrorToGSLMsg(uint32_t(thisNode()), err, sender(), gsl);
  gp_vs_provider_message_t m{uint32_t(gsl.size()), gsl.empty() ? nullptr : gsl.data()};
  voteOrTrace(GP_VS_VOTE_REJECT, nullptr, gsl.empty() ? nullptr : &m);
}

// Builds an error, votes with it and releases it again, leaving pItsError untouched. The argument
// goes into the error when withArg is set; otherwise arg is ignored and the 0 passed by callers
// has no meaning.
void DomainRMProvider::voteRejectWith(uint32_t errorId, int msgId, int arg, bool withArg) {
  cu_error_t* e = withArg ? pkg_error(errorId, msgId, "DomainRMProvider::nPhaseCb", __LINE__, kSource, nullptr, arg)
                          : pkg_error(errorId, msgId, "DomainRMProvider::nPhaseCb", __LINE__, kSource, nullptr);
  voteReject(e);
  if (e) cu_rel_error_1(e);
}

// The path for a message that failed its checks: the fault is recorded locally and also travels to
// the group as the reason of the reject vote. The fault comes as an int and is cast back to
// PGMsgFault here.
void DomainRMProvider::voteRefused(int fault, const char* where) {
  const PGMsgFault f = PGMsgFault(fault);
  if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 80, "%s: message refused: %s", where, pgMsgFaultText(f));
  cu_error_t* e = pgMsgRejectError(f, where, __LINE__, kSource);
  voteReject(e);
  if (e) cu_rel_error_1(e);
}

cu_error_t* DomainRMProvider::mappedError(const std::exception& e) { return vorn_rmf::RMMapExceptionToError(e); }

void DomainRMProvider::releaseReservation() {
  // The token doubles as the record that this provider took the reservation. Without it nothing is
  // cleared, so a state change begun elsewhere is left alone, and a second call in a row does
  // nothing.
  if (!stateChgFromNPhase) return;
  if (pPeerDomainRccp) pPeerDomainRccp->clearStateChange();
  stateChgFromNPhase = nullptr;
}

// ---- The n-phase step -----------------------------------------------------------------------------

void DomainRMProvider::nPhaseCb(const gp_vs_n_phase_notification_t* n) {
  if (!n) return;
  traceProposal("nPhaseCb", n);
  const int proposer = n->gs_proposal.gs_proposed_by == itsProviderID;
  try {
    switch (n->gs_protocol_type) {
      case GP_VS_JOIN:
        nPhaseJoin(n);
        break;
      case GP_VS_FAILURE_LEAVE:
        voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
        break;
      case GP_VS_LEAVE:
        // When this provider itself proposed the leave, it casts no vote in this step; the other
        // providers approve.
        if (!proposer) voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
        break;
      case GP_VS_PROVIDER_MESSAGE:
        nPhaseMessage(n, proposer);
        break;
      default:
        debugf(0, "The protocol %u is not supported by DomainRM", n->gs_protocol_type);
        break;
    }
  } catch (const BadGroupMessage& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 81, "nPhaseCb: %s", e.what());
    // Handlers below may throw BadGroupMessage from any depth. It ends here as a reject vote, so
    // the exception does not escape into the caller of the callback.
    voteRejectWith(32, 132, 0, false);
  }
}

// Decides a join by comparing configuration versions. A group that already has a state value sets
// the version to match. Without one, the highest version wins by proposals: with versions 5 and 7,
// if 5 is the proposed value, the node at 5 approves and the node at 7 votes to continue with 7;
// once 7 is proposed, the node at 7 approves and the node at 5 rejects and restarts.
void DomainRMProvider::nPhaseJoin(const gp_vs_n_phase_notification_t* n) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  uint64_t local = 0;
  try {
    if (!d) throw vorn_rmf::RMOperError("DomainRMProvider::nPhaseCb", __LINE__, kSource, "no domain", ENOENT);
    local = d->getConfigVersion();
  } catch (const std::exception& e) {
    // An error already held is kept, so the first failure is the one reported. The member keeps
    // ownership, which is why it is not released after the vote.
    if (!pItsError) pItsError = mappedError(e);
    if (pItsError) voteReject(pItsError);
    return;
  }
  uint64_t current = 0, proposed = 0;
  // A state value counts as present when it has a pointer and unpacks to a positive result.
  // Otherwise the version stays 0 and must be read together with its flag, since 0 alone does not
  // tell a missing value from a version of zero.
  const bool haveCurrent =
      p.gs_current_state_value.gs_state &&
      unpackState(p.gs_current_state_value.gs_state, p.gs_current_state_value.gs_length, &current) > 0;
  const bool haveProposed =
      p.gs_proposed_state_value.gs_state &&
      unpackState(p.gs_proposed_state_value.gs_state, p.gs_proposed_state_value.gs_length, &proposed) > 0;
  debugf(1, "nPhaseCb join: local 0x%llx current %s0x%llx proposed %s0x%llx", (unsigned long long)local,
         haveCurrent ? "" : "none ", (unsigned long long)current, haveProposed ? "" : "none ",
         (unsigned long long)proposed);
  // Restarts the daemon with both versions as detail data: 16 bytes, the domain's version first
  // and the local one second, most significant byte first whatever the host's byte order. A domain
  // version of 0x0102 puts 0x01 in byte 6 and 0x02 in byte 7.
  auto restart = [&](uint64_t domainVersion) {
    uint8_t detail[16];
    for (int i = 0; i < 8; ++i) detail[i] = uint8_t(domainVersion >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) detail[8 + i] = uint8_t(local >> (56 - 8 * i));
    restartDaemon(DOMAINRM_EXIT_CONFIG_ST, 2, detail, sizeof detail, 1);
  };
  uint8_t state[kStateValueLen];
  uint32_t stateLen = 0;
  packState(local, state, &stateLen);
  const gp_vs_state_value_t mine{stateLen, state};
  if (haveCurrent) {
    if (local == current) {
      voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
    } else if (local < current) {
      // The vote comes before the restart, because restarting may end the process and the group
      // would then wait for a vote from this node.
      voteRejectWith(32, 158, 0, false);
      restart(current);
    } else {
      voteRejectWith(32, 158, 0, false);
      // A node newer than the group does not restart at once. Rejections are counted for one local
      // version; if that version differs from the remembered one, the count begins again at 1.
      if (localVersionDownlevelSet && localVersionDownlevel == local) {
        ++localVersionDownlevelCnt;
      } else {
        localVersionDownlevelSet = 1;
        localVersionDownlevel = local;
        localVersionDownlevelCnt = 1;
      }
      // With quorum the restart comes at the twentieth rejection for the same local version,
      // without it at the fifth. The limit is worked out anew at each rejection, so a count of 7
      // reached under quorum triggers the restart at the next rejection if quorum has been lost
      // meanwhile.
      const int limit = haveQuorum(this, 0, 0, 0) ? 20 : 5;
      debugf(1, "nPhaseCb join: newer than the group, %d of %d", localVersionDownlevelCnt, limit);
      if (localVersionDownlevelCnt >= limit) restart(current);
    }
    return;
  }
  // With nothing proposed yet, or something older, this node offers its own version and asks for
  // another phase. The offered value lies in a buffer on this stack frame, valid for the duration
  // of the call.
  if (!haveProposed || local > proposed) {
    voteOrTrace(GP_VS_VOTE_CONTINUE, &mine, nullptr);
  } else if (local == proposed) {
    voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  } else {
    voteRejectWith(32, 159, 0, false);
    restart(proposed);
  }
}

void DomainRMProvider::nPhaseMessage(const gp_vs_n_phase_notification_t* n, int proposer) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  // A phase without a message belongs to the update and shared-key protocols: their request is
  // the one being received.
  if (!(p.gs_changed_items & GP_VS_UPDATED_PROVIDER_MESSAGE)) return nPhaseWithoutMessage();
  GroupMsgSegment seg;
  PGMsgFault fault = PGMsgFault::None;
  const PGMsgReceive got =
      receiveGroupMessage(pItsReceiverBuffer, p.gs_provider_message.gs_message, p.gs_provider_message.gs_length, &seg,
                          &fault);
  if (got == PGMsgReceive::Refused) return voteRefused(int(fault), "DomainRMProvider::nPhaseCb");
  const int request = seg.hdr.request;
  debugf(1, "nPhaseCb: %s", msg_request_name(request));
  // Update and key requests are handed their segment as it arrives, as they may span several
  // phases. Stop requests take the path below, where the payload has to be complete before a
  // decision.
  switch (request) {
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_NoTopology:
    case UpdateConfigRequest_WithTopology_Reconstruct:
      return nPhaseUpdate(seg, request, proposer);
    case UpdateCSSKRequest:
    case EnableCSSKRequest:
    case DisableCSSKRequest:
      return nPhaseKey(seg, request, proposer);
    default:
      break;
  }
  // This switch is the gate for stop requests: an unknown code leaves without a vote, a bad
  // payload is refused. The switch after it can therefore rely on a checked payload, and its
  // default case is reached by the two multiple-node requests alone.
  switch (request) {
    case StopDomainRequest:
    case RemoveDomainRequest:
    case StopDomainRequest_Force:
    case RemoveDomainRequest_Force:
    case RemoveNodeRequest:
    case StopNodeRequest:
    case StopNodeRequest_Force:
    case StopMultipleNodesRequest:
    case StopMultipleNodesRequest_Force: {
      // A stop travels in one segment: it is decided on this one.
      if (!stopPayloadReady(pItsReceiverBuffer.get(), &fault)) return voteRefused(int(fault), "DomainRMProvider::nPhaseCb");
      break;
    }
    default:
      debugf(0, "Unexpected message code %d", request);
      return;
  }
  switch (request) {
    case StopDomainRequest:
    case RemoveDomainRequest:
      return nPhaseStopDomain(request, proposer);
    case StopDomainRequest_Force:
    case RemoveDomainRequest_Force:
      return nPhaseReserveAll(request);
    case RemoveNodeRequest:
      // Nothing of the daemon proposes it, and its approval only traces: approved without a
      // reservation nobody would release.
      return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
    case StopNodeRequest:
    case StopNodeRequest_Force:
      return nPhaseStopNode(request, proposer);
    default: {
      const std::span<const uint8_t> data = pItsReceiverBuffer->payload();
      return handle_stop_multiple_nodes_nPhase(pItsReceiverBuffer->origMsgEndian, request, proposer, data.data(),
                                               int32_t(data.size()));
    }
  }
}

void DomainRMProvider::nPhaseStopDomain(int request, int proposer) {
  // The action code for configCoordinationAction: 0 stops the domain, 2 removes it. The node stops
  // further down pass 1.
  const int coord = request == StopDomainRequest ? 0 : 2;
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  if (!pCurrentDomain || !d) return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  try {
    PeerDomainRccp* c = d->getRccp() ? d->getRccp() : pPeerDomainRccp;
    // An ordinary stop needs the domain in operational state 1, while a removal is accepted in
    // other states too. Both are refused when a state change is already under way, before the
    // coordination action is run.
    if ((request == StopDomainRequest && d->getOpState() != 1) || (c && c->isBeingStateChanged()))
      return voteRejectWith(13, 21, 0, false);
    const int r = d->configCoordinationAction(d->getName(), proposer, coord, "");
    if (r != 1) return voteRejectWith(13, 55, r, true);
    // The reservation is taken after coordination agreed and before the approving vote. A null
    // token means that it could not be had, so the vote is a rejection. The token then waits in
    // stateChgFromNPhase: an approval passes it to offlineNode, a rejection gives it back through
    // releaseReservation.
    void* t = c ? c->setStateChange() : nullptr;
    if (!t) return voteRejectWith(13, 21, 0, false);
    stateChgFromNPhase = t;
    voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  } catch (const std::exception& e) {
    if (proposer && !pItsError) pItsError = mappedError(e);
    if (pItsError) voteReject(pItsError);
  }
}

// The forced stop or removal of a domain skips the operational state check and the coordination
// action; the reservation is still required. An exception is mapped to a local error, sent with
// the reject vote and released, so pItsError does not change.
void DomainRMProvider::nPhaseReserveAll(int) {
  try {
    void* t = pPeerDomainRccp ? pPeerDomainRccp->setStateChange() : nullptr;
    if (!t) return voteRejectWith(13, 21, 0, false);
    stateChgFromNPhase = t;
    voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  } catch (const std::exception& e) {
    cu_error_t* err = mappedError(e);
    voteReject(err);
    if (err) cu_rel_error_1(err);
  }
}

void DomainRMProvider::nPhaseStopNode(int request, int proposer) {
  int32_t target = 0;
  std::string name;
  PGMsgFault fault = PGMsgFault::None;
  if (!decode_stop_request_message(pItsReceiverBuffer->payload(), target, name, &fault))
    return voteRefused(int(fault), "DomainRMProvider::nPhaseCb");
  if (!pCurrentDomain || name.empty()) {
    debugf(1, "NULL TargetNodeName");
    return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  }
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  try {
    // The node being stopped is the one that reserves its state change; the others merely vote.
    // When node 2 of nodes 1, 2 and 3 is to stop, node 2 takes the token while 1 and 3 hold none.
    // This precedes the forced shortcut because the approval needs the token in both variants.
    if (target == thisNode()) {
      void* t = pPeerDomainRccp ? pPeerDomainRccp->setStateChange() : nullptr;
      if (!t) return voteRejectWith(13, 21, 0, false);
      stateChgFromNPhase = t;
    }
    if (request == StopNodeRequest_Force) return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
    const int r = d->configCoordinationAction(d->getName(), proposer, 1, name.c_str());
    if (r == 1) return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
    // Coordination refused after the reservation may have been taken, so it is given back before
    // the reject vote. On a node that is not the target and holds no token this call does nothing.
    releaseReservation();
    voteRejectWith(13, 55, r, true);
  } catch (const std::exception& e) {
    if (proposer && !pItsError) pItsError = mappedError(e);
    releaseReservation();
    if (pItsError) voteReject(pItsError);
  }
}

void DomainRMProvider::handle_stop_multiple_nodes_nPhase(uint8_t msgEndian, int request, int proposer,
                                                          const uint8_t* data, int32_t totalLen) {
  std::vector<int32_t> nodes;
  PGMsgFault fault = PGMsgFault::None;
  if (!decode_stop_multiple_request_message(msgEndian, std::span<const uint8_t>(data, data ? size_t(totalLen) : 0),
                                            nodes, &fault))
    return voteRefused(int(fault), "DomainRMProvider::handle_stop_multiple_nodes_nPhase");
  if (!pCurrentDomain || nodes.empty()) return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  try {
    const int self = thisNode();
    // The loop stops at the first entry naming this node, so a list with duplicates such as 4, 4,
    // 5 reserves once on node 4. A second setStateChange would meet the reservation just made.
    for (int32_t node : nodes)
      if (node == self) {
        void* t = pPeerDomainRccp ? pPeerDomainRccp->setStateChange() : nullptr;
        if (!t) return voteRejectWith(32, 21, 0, false);
        stateChgFromNPhase = t;
        break;
      }
    if (request == StopMultipleNodesRequest_Force) return voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
    if (request != StopMultipleNodesRequest) return voteRejectWith(32, 132, 0, false);
    for (int32_t node : nodes) {
      // A number the node class does not hold is skipped: the nodes after it are still asked.
      PeerNodeRcp* r = pPeerNodeRccp ? pPeerNodeRccp->findRcpByNodeNumber(node) : nullptr;
      if (!r) {
        debugf(1, "handle_stop_multiple_nodes_nPhase: node %d is not defined, skipped", node);
        continue;
      }
      const int rc = d->configCoordinationAction(d->getName(), proposer, 1, r->getNodeName());
      // The first node whose coordination refuses decides the vote and later ones are not asked.
      // For the list 2, 3, 4 with a refusal at 3, node 4 is skipped, the reservation is dropped
      // and the refusing result travels in the reject vote.
      if (rc != 1) {
        releaseReservation();
        return voteRejectWith(47, 55, rc, true);
      }
    }
    voteOrTrace(GP_VS_VOTE_APPROVE, nullptr, nullptr);
  } catch (const std::exception& e) {
    if (!pItsError) pItsError = mappedError(e);
    if (pItsError) voteReject(pItsError);
  }
}

// ---- Approvals ------------------------------------------------------------------------------------

void DomainRMProvider::approvedCb(const gp_vs_approved_notification_t* n) {
  if (!n) return;
  traceProposal("approvedCb", n);
  const int proposer = n->gs_proposal.gs_proposed_by == itsProviderID;
  uint64_t version = 0;
  const gp_vs_state_value_t& cur = n->gs_proposal.gs_current_state_value;
  // The version is unpacked for the trace below and has no influence on what the approval does.
  if (cur.gs_state) unpackState(cur.gs_state, cur.gs_length, &version);
  debugf(2, "approvedCb: state 0x%llx", (unsigned long long)version);
  switch (n->gs_protocol_type) {
    case GP_VS_JOIN:
    case GP_VS_FAILURE_LEAVE:
    case GP_VS_LEAVE:
      approvedMembership(n);
      break;
    case GP_VS_PROVIDER_MESSAGE:
      try {
        approvedMessage(n, proposer);
      } catch (const BadGroupMessage& e) {
        // The protocol is already approved, so no vote can express the refusal: the message is
        // traced and its action is left out.
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 82, "approvedCb: %s", e.what());
      }
      break;
    default:
      break;
  }
  // The receive state belongs to one protocol. It is dropped after the handlers have run, because
  // the approval of a multi-phase message reads its request and payload from it.
  pItsReceiverBuffer.reset();
}

void DomainRMProvider::approvedMembership(const gp_vs_approved_notification_t* n) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  const bool join = n->gs_protocol_type == GP_VS_JOIN;
  // Once this client is no longer joined, as after its own leave, the member list says nothing
  // useful: the leader is reset to -1, so that the next join sees any leader as new.
  if (gsClientState() != vorn_gscl_V1::GS_IAM_JOINED) {
    itsGroupLeader = -1;
    return;
  }
  // This client's identity is its own (members see a joiner as the join's proposer).
  if (join) itsProviderID = gp_vs_provider_to_u32(gsProviderId());
  // The first member in the list counts as group leader. The domain hears of it when the node
  // number changes and the domain is in operational state 1; the remembered leader is updated in
  // either case.
  gp_vs_provider_t first{};
  if (gsMemberAt(0, &first) && int(first.gs_node_number) != itsGroupLeader) {
    itsGroupLeader = int(first.gs_node_number);
    debugf(0, "approvedCb: group leader %d", itsGroupLeader);
    if (pCurrentDomain && pCurrentDomain->getOpState() == 1) pCurrentDomain->newGroupLeader(itsGroupLeader);
  }
  // A joiner that has not marked itself yet must learn the whole group, so it walks the current
  // providers; otherwise the changing ones are enough. When node 3 joins nodes 1 and 2, node 3
  // takes the full list, while 1 and 2 just add the newcomer.
  const gp_vs_membership_t& list =
      join && !testMembership(thisNode()) ? p.gs_current_providers : p.gs_changing_providers;
  for (uint32_t i = 0; list.gs_providers && i < list.gs_count; ++i) {
    const int node = int(list.gs_providers[i].gs_node_number);
    if (join)
      setMembership(node);
    else
      unsetMembership(node);
    // The membership bit is changed first, so that the recomputed operational state of the node
    // can take it into account.
    if (pPeerNodeRccp)
      if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) r->updateOpState();
  }
  if (join && pCurrentDomain && pCurrentDomain->getOpState() == 1) schedBcastNodeState(0, 0);
}

// Carries out an approved message from one of two sources. A one-phase message had no voting step
// here, so its request and data come from the notification itself; a message of several phases was
// gathered during the votes and is read from the receive buffer.
void DomainRMProvider::approvedMessage(const gp_vs_approved_notification_t* n, int proposer) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  uint8_t msgEndian = getLocalEndian();
  GroupMsgSegment seg;
  bool haveSeg = false;
  PGMsgFault fault = PGMsgFault::None;
  if (p.gs_changed_items & GP_VS_UPDATED_PROVIDER_MESSAGE) {
    haveSeg = readGroupMsgSegment(p.gs_provider_message.gs_message, p.gs_provider_message.gs_length, seg, &fault);
    if (haveSeg) msgEndian = seg.senderEndian;
  }
  int request = -1;
  std::span<const uint8_t> data;
  if (p.gs_num_phases == 1) {
    if (!haveSeg) throw BadGroupMessage(std::string("one-phase message refused: ") + pgMsgFaultText(fault));
    request = seg.hdr.request;
    // endPos is inclusive: a whole message of 40 bytes runs from 0 to 39. Any other range would be
    // a fragment, and with one phase no further segment can follow.
    if (seg.hdr.startPos != 0 || seg.hdr.endPos != seg.hdr.totalLen - 1)
      throw BadGroupMessage("one-phase message in more than one segment");
    data = seg.data;
  } else {
    if (!pItsReceiverBuffer) throw BadGroupMessage("approval of a message this node holds no state of");
    request = pItsReceiverBuffer->request;
    msgEndian = pItsReceiverBuffer->origMsgEndian;
  }
  debugf(1, "approvedCb: %s", msg_request_name(request));
  auto stopReady = [&] {
    if (stopPayloadReady(pItsReceiverBuffer.get(), &fault)) return true;
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 83, "approvedCb: %s", pgMsgFaultText(fault));
    return false;
  };
  switch (request) {
    case StopDomainRequest:
    case StopDomainRequest_Force:
    case RemoveDomainRequest:
    case RemoveDomainRequest_Force: {
      if (!stopReady()) return;
      const int remove = request == RemoveDomainRequest || request == RemoveDomainRequest_Force;
      // The nodes to inform of a removal come from the node lists, not built yet: none.
      return leaveAndGoOffline(remove, nullptr, proposer);
    }
    case StopNodeRequest:
    case StopNodeRequest_Force: {
      if (!stopReady()) return;
      const std::span<const uint8_t> payload = pItsReceiverBuffer->payload();
      if (payload.empty()) {
        debugf(1, "approvedCb: stop of a node without its text");
        return;
      }
      int32_t target = 0;
      std::string name;
      if (!decode_stop_request_message(payload, target, name, &fault))
        throw BadGroupMessage(std::string("node text refused: ") + pgMsgFaultText(fault));
      if (name.empty()) {
        debugf(1, "NULL TargetNodeName");
        return;
      }
      // All providers see the approval, but the named node alone leaves the group and goes
      // offline.
      if (target == thisNode()) leaveAndGoOffline(0, nullptr, proposer);
      return;
    }
    case StopMultipleNodesRequest:
    case StopMultipleNodesRequest_Force: {
      if (!stopReady()) return;
      const std::span<const uint8_t> payload = pItsReceiverBuffer->payload();
      return handle_stop_multiple_nodes_approved(msgEndian, request, proposer, payload.data(), int32_t(payload.size()));
    }
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_WithTopology_Reconstruct:
      return approvedTopologyUpdate();
    case UpdateConfigRequest_NoTopology:
      return approvedUpdate();
    case UpdateCSSKRequest:
    case EnableCSSKRequest:
    case DisableCSSKRequest:
      // The key protocol ends through the same function on both outcomes: phase 3 for an approval
      // here, phase 0 for a rejection in rejectedCb.
      return keyPhase(request, 3, false);
    case InformOpQuorumState:
      if (haveSeg) approvedQuorumState(msgEndian, data.data(), data.size());
      return;
    case InformNodeStateChange:
      if (haveSeg && !data.empty()) approvedNodeState(n, data.data(), data.size());
      return;
    default:
      debugf(0, "Unexpected message request %d", request);
      return;
  }
}

void DomainRMProvider::leaveAndGoOffline(int remove, void* nodeList, int proposer) {
  PeerDomainRcp* d = pItsDomainRcp ? pItsDomainRcp : pCurrentDomain;
  try {
    // The group is left before the domain is looked at, so this node is out of it even when no
    // domain exists and the ENOENT error sends it to the failure path.
    goodbyeGroup();
    if (!d) throw vorn_rmf::RMOperError("DomainRMProvider::approvedCb", __LINE__, kSource, "no domain", ENOENT);
    // The token changes hands: the member is emptied before offlineNode receives it, so a later
    // releaseReservation cannot clear a state change that now belongs to the offline operation.
    void* t = stateChgFromNPhase;
    stateChgFromNPhase = nullptr;
    d->offlineNode(remove, nodeList, t);
  } catch (const std::exception& e) {
    stateChgFromNPhase = nullptr;
    goodbyeGroupOfflineFailRestart(&e, proposer);
  }
}

void DomainRMProvider::handle_stop_multiple_nodes_approved(uint8_t msgEndian, int, int proposer, const uint8_t* data,
                                                            int32_t totalLen) {
  std::vector<int32_t> nodes;
  PGMsgFault fault = PGMsgFault::None;
  if (!decode_stop_multiple_request_message(msgEndian, std::span<const uint8_t>(data, data ? size_t(totalLen) : 0),
                                            nodes, &fault))
    throw BadGroupMessage(std::string("node list refused: ") + pgMsgFaultText(fault));
  for (int32_t node : nodes) debugf(1, "handle_stop_multiple_nodes_approved: node %d", node);
  const int self = thisNode();
  // Returning at the first match makes a node listed twice leave once.
  for (int32_t node : nodes)
    if (node == self) return leaveAndGoOffline(0, nullptr, proposer);
}

void DomainRMProvider::approvedQuorumState(uint8_t msgEndian, const uint8_t* data, size_t len) {
  uint32_t state = 0;
  PGMsgFault fault = PGMsgFault::None;
  if (!decodeOpQuorumState(msgEndian, std::span<const uint8_t>(data, len), state, &fault)) {
    if (pTrace)
      pTrace->recordString(DRD_ERRORS, 1, 84, "approvedCb: quorum state announcement dropped: %s", pgMsgFaultText(fault));
    return;
  }
  if (!pCurrentDomain) return;
  DomainRMSubscriber* host = pVuva ? pVuva->getHostMembershipSubscriber() : nullptr;
  // Without a host membership subscriber the member count is taken as 0, and the membership state
  // derived from it helps decide whether the announcement is accepted.
  const int hostState = getMembershipState(host ? host->getQuorumMemberCount() : 0);
  if (!takeOpQuorumAnnouncement(pCurrentDomain->getQuorumType(), hostState)) {
    debugf(1, "approvedCb: quorum state %u not taken (host membership %d)", state, hostState);
    return;
  }
  pCurrentDomain->setOpQuorumState(int(state));
  // The announced state is stored first; whether the system halts then depends on that state and
  // on critical resources being active on this domain.
  if (opQuorumAnnouncementHalts(state, pCurrentDomain->hasCritRsrc() != 0)) pCurrentDomain->haltOS();
}

void DomainRMProvider::approvedNodeState(const gp_vs_approved_notification_t* n, const uint8_t* data, size_t len) {
  uint8_t byte = 0;
  PGMsgFault fault = PGMsgFault::None;
  if (!decodeNodeState(std::span<const uint8_t>(data, len), byte, &fault)) return;
  const gp_vs_proposal_t& p = n->gs_proposal;
  // The node number sits in the upper 16 bits of the provider id: 0x00030001 comes from node 3.
  const int node = int(p.gs_proposed_by >> 16);
  const bool own = p.gs_current_providers.gs_count > 0 && node == thisNode();
  uint8_t cur = 0, now = 0;
  const bool inconsistent = itsNodeState->applyAnnouncement(node, byte, own, &cur, &now);
  // An announcement that was not stored is answered by scheduling a broadcast of this node's own
  // state. The node's resource is then left as it is.
  if (inconsistent) schedBcastNodeState(0, 0);
  debugf(1, "approvedCb node state: node %d 0x%x -> 0x%x%s", node, cur, now, inconsistent ? " (not stored)" : "");
  if (inconsistent || !pPeerNodeRccp) return;
  if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) {
    // The exclusive-or picks out a change of this one flag. If it was clear and is now set, the
    // resource is told true; if it is equal in both bytes, there is no call, whatever other bits
    // changed.
    if ((cur ^ now) & NODESTATE_CRIT_RSRC) r->setCritRsrcState((now & NODESTATE_CRIT_RSRC) != 0);
    r->updateOpState();
  }
}

// ---- Rejections ---------------------------------------------------------------------------------

cu_error_t* DomainRMProvider::composeRejection(const gp_vs_provider_message_t& reason, const cu_error_t* first) {
  // A null second argument makes setlocale a query, so the process locale stays as it is. The name
  // is copied because a later setlocale call may overwrite the returned string.
  const char* loc = std::setlocale(LC_MESSAGES, nullptr);
  const std::string locale = loc ? loc : "";
  vorn_rmf::RMErrorList list(8);
  // The local error goes in ahead of the remote one, and it still belongs to the caller
  // afterwards. The composite returned at the end is a separate error that the caller has to
  // release; null means that neither source supplied one.
  if (first) list.addError(first);
  const std::span<const uint8_t> bytes = messageBytes(reason);
  if (!bytes.empty() && isGSLMsgHdr(bytes.data(), bytes.size())) {
    cu_error_t* err = nullptr;
    GSLMsgHdr h;
    if (convertGSLMsgToError(bytes.data(), bytes.size(), &err) == 0 && err) {
      const std::string who = readGSLMsgHdr(bytes.data(), bytes.size(), h) ? nodeNameOf(h.nodeId) : "";
      list.addError(who.c_str(), err);
      cu_rel_error_1(err);
    } else {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 85, "rejectedCb: the rejection message is refused");
      if (err) cu_rel_error_1(err);
    }
  }
  if (list.getNumErrors() == 0) return nullptr;
  return list.getCompositeError(nullptr, 13, 0, locale.c_str());
}

void DomainRMProvider::rejectedCb(const gp_vs_rejected_notification_t* n) {
  if (!n) return;
  traceProposal("rejectedCb", n);
  const gp_vs_proposal_t& p = n->gs_proposal;
  const int proposer = p.gs_proposed_by == itsProviderID;
  const gp_vs_provider_message_t reason = p.gs_provider_message;
  if (n->gs_protocol_type == GP_VS_JOIN || n->gs_protocol_type == GP_VS_LEAVE) {
    if (cu_error_t* e = composeRejection(reason, nullptr)) {
      if (pTrace) pTrace->recordError(DRD_INFO, "DomainRMProvider::rejectedCb", __LINE__, kSource, e);
      cu_rel_error_1(e);
    }
    return;
  }
  if (n->gs_protocol_type != GP_VS_PROVIDER_MESSAGE) return;
  if (!pItsReceiverBuffer) {
    // No segment of it arrived here: nothing to undo.
    debugf(1, "rejectedCb: no message state");
    return;
  }
  const int request = pItsReceiverBuffer->request;
  debugf(1, "rejectedCb: %s", msg_request_name(request));
  // Number of the general message shown to the proposer. It stays 0 for forced stops, key requests
  // and unknown codes, for which pItsError is not set here.
  int general = 0;
  switch (request) {
    case StopDomainRequest:
    case RemoveDomainRequest:
    case StopNodeRequest:
    case StopMultipleNodesRequest:
      general = 110;
      releaseReservation();
      break;
    case StopDomainRequest_Force:
    case RemoveDomainRequest_Force:
    case StopNodeRequest_Force:
    case StopMultipleNodesRequest_Force:
      releaseReservation();
      break;
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_NoTopology:
    case UpdateConfigRequest_WithTopology_Reconstruct:
      general = 111;
      abortUpdate();
      break;
    case UpdateCSSKRequest:
    case EnableCSSKRequest:
    case DisableCSSKRequest:
      keyPhase(request, 0, false);
      break;
    default:
      debugf(0, "Unexpected message request %d", request);
      break;
  }
  if (proposer && testPointHook) {
    char* text = nullptr;
    cu_error_t* why = composeRejection(reason, nullptr);
    // If the text cannot be fetched, the pointer is reset so that the hook gets an empty string
    // and free receives null, which it accepts.
    if (why && cu_get_errmsg_1(why, &text) != 0) text = nullptr;
    testPointHook("rejected", text ? text : "");
    std::free(text);
    if (why) cu_rel_error_1(why);
  }
  if (!proposer || !general) return;
  if (!pItsError) pItsError = pkg_error(13, general, "DomainRMProvider::rejectedCb", __LINE__, kSource, nullptr);
  // The order matters: the composite is built from pItsError, then the old error is released and
  // replaced. For a rejected node stop with no earlier error, message 110 comes first in the list
  // and the rejecting node's reason follows.
  cu_error_t* composite = composeRejection(reason, pItsError);
  if (pItsError) cu_rel_error_1(pItsError);
  pItsError = composite;
  if (pTrace && pItsError) pTrace->recordError(DRD_INFO, "DomainRMProvider::rejectedCb", __LINE__, kSource, pItsError);
}

// ---- Announcements --------------------------------------------------------------------------------

void DomainRMProvider::announcementCb(const gp_vs_announcement_notification_t* n) {
  if (!n) return;
  debugf(1, "announcementCb: %s, %u providers", gscl_summary_a_code_name(n->gs_summary_code), n->gs_providers.gs_count);
  for (uint32_t i = 0; n->gs_providers.gs_providers && i < n->gs_providers.gs_count; ++i)
    debugf(2, "Annoucement Providers: %u/%u", n->gs_providers.gs_providers[i].gs_instance_number,
           n->gs_providers.gs_providers[i].gs_node_number);
  // Every other announcement ends with the trace; the loss of group services is the one that needs
  // action.
  if (n->gs_summary_code != GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY) return;
  if (pCurrentDomain && pCurrentDomain->hasCritRsrc()) {
    log_error(DOMAINRM_EXIT_GS_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, nullptr, 0, nullptr);
    try {
      // With critical resources the system halt is tried before the restart. Its exceptions are
      // caught, so a failed halt still leads to the daemon's restart below.
      pCurrentDomain->haltOS();
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 86, "announcementCb: haltOS: %s", e.what());
    }
  }
  restartDaemon(DOMAINRM_EXIT_GS_ER, 1, nullptr, 0, 1);
}

}  // namespace domainrm
