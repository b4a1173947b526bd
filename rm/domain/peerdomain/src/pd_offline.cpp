// Taking the node offline: the offline request of a domain resource, the hand-over to the
// state-change thread, the offline sequence that thread runs, the removal of the local domain
// definition after it, and reset.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "drm_prop.h"
#include "drm_thl.h"
#include "vn/drm_pgmsg.h"
#include "vn/pd_command.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

namespace domainrm {

namespace {

const char* const kSource = "pd_offline.cpp";
// The other two states appear as bare numbers: doOnline ends by setting 1 and doOffline by setting
// 2.
constexpr int kPendingOnline = 5, kPendingOffline = 6;
// The resource managers' subsystem group: the controller takes a group's name after 0x01.
const char* const kRmGroup = "\x01vorn_rm";
// The broker's subsystem on these nodes.
const char* const kBroker = "kvqd";
// A step of the sequence that is tried this often in a row before its failure counts.
constexpr int kTries = 6;

// Returns the program's exit code, or -1 when running it threw, so callers test for 0 and need no
// handler for a failed start. The child gets an environment of its own with the cluster name and,
// if set, VN_ROOT; nothing else is passed on. A null flag becomes an empty argument, not a missing
// one.
int runWithClusterName(const char* program, const char* flag, const char* clusterName) {
  std::string path = vn::root_path(program), f = flag ? flag : "";
  std::vector<char*> argv = {path.data(), f.data(), nullptr};
  std::vector<std::string> env = {std::string("VN_CLUSTER_NAME=") + (clusterName ? clusterName : "")};
  if (const char* r = std::getenv("VN_ROOT"); r && *r) env.push_back(std::string("VN_ROOT=") + r);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, because a later push_back could move the
  // strings and leave envp dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  try {
    lclCommand cmd(4096);
    vorn_base::CCommand::Run run;
    run.argv = argv.data();
    run.env = envp.data();
    run.flags = vorn_base::CCommand::kStdout | vorn_base::CCommand::kStderr;
    const int code = cmd.runCommand(run);
    if (code != 0) debugf(1, "%s %s: exit %d: %s", program, f.c_str(), code, cmd.getStderr());
    return code;
  } catch (const std::exception& e) {
    debugf(1, "%s %s: %s", program, f.c_str(), e.what());
    return -1;
  }
}

// Either sink may be null and is then skipped, so the sequence also runs without a daemon object
// or a trace.
void status(const char* text) {
  if (pRMDaemon) pRMDaemon->setStatusString(text);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 260, "doOffline: %s", text);
}

// Attempts follow each other without a pause. A step that fails five times and succeeds on the
// sixth counts as a success; a sixth failure is rethrown and, in doOffline, ends the sequence. A
// step must therefore bear being repeated after a partial run.
template <class F>
void retried(const char* what, F step) {
  for (int attempt = 1;; ++attempt) {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 261, "doOffline: %s, attempt %d: %s", what, attempt, e.what());
      if (attempt >= kTries) throw;
    }
  }
}

// The targets of a removal, copied for the state-change thread (the caller's vector may live
// on its stack): names, node ids, addresses and whether each was seeded.
std::unique_ptr<KVQTargetVector> copyTargets(const KVQTargetVector* from) {
  if (!from) return nullptr;
  auto to = std::make_unique<KVQTargetVector>(from->getNumTargets());
  to->setFanout(from->getFanout());
  for (int i = 0; i < from->getNumTargets(); ++i) {
    const KVQTargetInfo* t = from->getTargetByIndex(i);
    if (!t) continue;
    auto* c = new HarvestInfo(t->getName());
    to->addTarget(c);
    c->setNodeId(t->getNodeId());
    // Only a HarvestInfo carries the seeded mark, so a plain target's copy keeps the default.
    // Addresses are all added as IPADDR_ORDINARY, whatever kind they had in the source.
    if (auto* h = dynamic_cast<const HarvestInfo*>(t)) c->hasBeenSeeded(uint32_t(h->hasBeenSeeded()));
    for (int k = 0; k < t->getNumIpAddrs(); ++k) c->addIpAddr(t->getIpAddr(k), IPADDR_ORDINARY);
  }
  return to;
}

}  // namespace

// The table is one static object handed out by reference, so replacing an entry changes the later
// calls of the sequence too.
OfflineCalls& offlineCalls() {
  static OfflineCalls calls{
      [](DomainRMVuva* cp) { return cp->RMapiTerm(); },
      [](DomainRMVuva* cp) { cp->RMapiInit(); },
      [](DomainRMVuva* cp) { cp->startCallbackThreads(); },
      runWithClusterName,
      [](int code) {
        // _exit runs no exit handlers or static destructors and does not flush stdio, so buffered
        // output would be lost without this flush.
        std::fflush(nullptr);
        _exit(code);
      }};
  return calls;
}

// Moves the framework back to the node's own tree. The old tree is read first and closed only
// after the switch, so the framework is never left on a closed tree. If it was already on the
// local tree, nothing is closed.
void serveNodeLocalTree(DomainRMVuva* cp) {
  vorn_rmf::RMTree* old = cp->vorn_rmf3v::RMVuva::getTree();
  vorn_rmf::RMTree* iw = cp->openClusterTree("IW");
  cp->setTree(iw);
  if (old && old != iw && old != cp->getIWTree()) cp->closeClusterTree(old);
}

// ---- The request -------------------------------------------------------------------------

void PeerDomainRcp::offline(vorn_rmf3v::RMSimpleResponse* rsp, vorn_rmf::rm_offline_opts,
                            const vn_structured_data_t* opts) {
  cu_error_t* err = nullptr;
  // Every std::exception becomes the error of the one response below, so the requester gets an
  // answer on failure as well. Success in state 1 means only that the stop proposal was sent, not
  // that the node is offline. In states other than 1 and 5 nothing is done and the answer is
  // success.
  try {
    const int state = opState_;
    if (state == 1) {
      // Force needs exactly one option element, of type uint32 and value 1. A value of 2, or two
      // elements, gives the ordinary stop request.
      const bool force = opts && opts->element_count == 1 && opts->elements[0].data_type == VN_UINT32 &&
                         opts->elements[0].value.val_uint32 == 1;
      DomainRMProvider* p = rccp_ && rccp_->getVuva() ? rccp_->getVuva()->getGroupProvider() : nullptr;
      if (!p) throw vorn_rmf::RMOperError("PeerDomainRcp::offline", __LINE__, kSource, "send_message", ENOENT);
      const int rc = p->send_message_proposal(force ? StopDomainRequest_Force : StopDomainRequest, 0, nullptr, 0);
      if (rc != 0) throw vorn_rmf::RMOperError("PeerDomainRcp::offline", __LINE__, kSource, "send_message", rc);
    } else if (state == kPendingOnline) {
      // Pending online through a propagation: stopping it is the offline. Without one the
      // online sequence itself runs.
      if (!propagation_ || !propagation_->stopPropagation())
        DRDException("PeerDomainRcp::offline", __LINE__, kSource, 13, 21);
    }
  } catch (const std::exception& e) {
    err = vorn_rmf::RMMapExceptionToError(e);
  }
  // The error stays owned here and is released only after respond has used it.
  rsp->respond(err);
  if (err) cu_rel_error_1(err);
}

// Only the recorded state changes, through pending offline to offline; no subsystem is stopped and
// no thread is started. The requester is answered before that.
void PeerDomainRcp::reset(vorn_rmf3v::RMSimpleResponse* rsp, const vn_structured_data_t*) {
  rsp->respond(nullptr);
  setOpState(kPendingOffline);
  setOpState(2);
}

// ---- The hand-over -----------------------------------------------------------------------

void PeerDomainRcp::offlineNode(int remove, void* nodes, void* thread) {
  auto* t = static_cast<StateChangeThread*>(thread);
  // Without a thread from the caller, one is reserved here. A refused reservation throws outside
  // the try, so the handler's clearStateChange does not run for a reservation this call never got.
  if (!t) t = rccp_->setStateChange();
  if (!t) DRDException("PeerDomainRcp::offlineNode", __LINE__, kSource, 13, 21);
  try {
    t->setTarget(2, this);
    // release() gives up ownership of the copy to the thread. A removal without a node list still
    // makes the call, with null.
    if (remove) t->setRemoveDomain(copyTargets(static_cast<const KVQTargetVector*>(nodes)).release());
    setOpState(kPendingOffline);
    // A daemon that restarts from here on stays offline.
    rccp_->changeDomainFile(defdomainfile, rccp_->getIWDomainId());
    if (testHooks.step) testHooks.step("offlineNode");
    if (onlineSeams().startThread)
      onlineSeams().startThread(t);
    else
      t->start(nullptr);
  } catch (...) {
    t->setTarget(2, nullptr);  // no removal carries over to another run
    rccp_->clearStateChange();
    throw;
  }
}

// ---- The sequence ------------------------------------------------------------------------

void PeerDomainRccp::doOffline(PeerDomainRcp* d) {
  DomainRMVuva* cp = cp_;
  OfflineCalls& calls = offlineCalls();
  // The try spans the whole sequence: a std::exception that no inner handler takes ends the daemon
  // instead of leaving the node half offline. d may be null, in which case the steps on the domain
  // resource are skipped.
  try {
    status("Pending Offline: begin");
    // Scheduled work is cancelled first, since it belongs to class objects that are deleted
    // further down.
    if (pNetworkInterfaceRccp) pNetworkInterfaceRccp->removeHarvestOperation();
    if (pPeerNodeRccp) pPeerNodeRccp->unschedNodeInfoUpd();
    if (d) {
      d->setOpState(kPendingOffline);
      d->unschedReEvalOpQuorumState();
    }
    // Removes the marker doOnline created, this early so that it is already gone if a later step
    // fails and the daemon exits.
    disableOnlineAutoStart();

    if (QuorumSubscriber* q = cp->getQuorumSubscriber()) q->disableSubscribe();
    cp->unschedTimeoutOp();
    if (QuorumSubscriber* q = cp->getQuorumSubscriber()) q->removeOperation();
    if (DomainRMController* c = cp->getGSController()) c->unschedProcessDomainEvent();
    for (DomainRMSubscriber* s : {cp->getHostMembershipSubscriber(), cp->getAdapterMembershipSubscriber()}) {
      if (!s) continue;
      s->removeOperation();
      s->disableSubscribe();  // its failure changes nothing here
    }

    if (pTieBreakerRccp && pPeerNodeRccp) {
      // Must come before the classes are deleted, as both the name and the lookup need them. The
      // cast yields null when no tie breaker of that name is found, and the step is skipped.
      if (auto* tb = dynamic_cast<TieBreakerRcp*>(pTieBreakerRccp->findRcpByName(pPeerNodeRccp->getOpQuorumTieBreaker()))) {
        // A tie breaker that cannot be let go must not keep the node in the domain.
        try {
          tb->deactivate();
        } catch (const std::exception& e) {
          if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 261, "doOffline: tie breaker: %s", e.what());
        }
      }
    }

    status("Pending Offline: stopping resource managers");
    retried("stop vngpvsglsm", [&] { stopGPVSGLSMSubsys(); });
    retried("stop vorn_rm", [&] { stopSubsystems(1, kRmGroup); });
    status("Pending Offline: stopping kvq daemon");
    retried("stop kvqd", [&] { stopSubsystems(1, kBroker); });
    // Both stops are repeated with the broker down, which also catches a resource manager that
    // came up again after the first pass.
    retried("stop vngpvsglsm", [&] { stopGPVSGLSMSubsys(); });
    retried("stop vorn_rm", [&] { stopSubsystems(1, kRmGroup); });

    if (DomainRMProvider* p = cp->getGroupProvider()) p->removeBcastSchedOperation();
    pCurrentDomain = nullptr;
    status("Pending Offline: changing current domain file.");
    // Written before the connection is ended, so that a failure there already finds the node's own
    // domain recorded as current.
    changeDomainFile(kCurDomainFile, itsIWDomainId);

    if (cp->isRMapiInited()) {
      status("Pending Offline: closing connection to KVQ daemon");
      // The callback threads are what end the connection's taken commands: without them the
      // sequence cannot go on, and the failure below restarts the daemon offline.
      if (!cp->getRMThreadsActive()) calls.startCallbackThreads(cp);
      if (const int rc = calls.rmapiTerm(cp)) {
        char text[64];
        // The longest result, with rc -2147483648, takes 52 characters and a NUL, which fits the
        // 64 bytes.
        std::snprintf(text, sizeof text, "RMapiTerm() failed rc=%d. Exit and restart.", rc);
        throw vorn_rmf::RMOperError("PeerDomainRccp::doOffline", __LINE__, kSource, text, rc);
      }
      // The callback threads stay: the framework cannot start them again once cleaned up (its
      // I/O thread ends with them), and step 15's connection needs them.
      status("Pending Offline: cleaning up callback threads");
    }

    status("Pending Offline: deleting RCCPs");
    cp->deinstantiateRccp(pNetworkInterfaceRccp, "ZRQ.NetworkInterface", cp);
    cp->deinstantiateRccp(pCommunicationGroupRccp, "ZRQ.CommunicationGroup", cp);
    cp->deinstantiateRccp(pVORNParametersRccp, "ZRQ.VORNParameters", cp);
    cp->deinstantiateRccp(pTieBreakerRccp, "ZRQ.TieBreaker", cp);
    cp->deinstantiateRccp(pPeerNodeRccp, "ZRQ.PeerNode", cp);

    status("Pending Offline: configuring DomainRM environment");
    if (pRMDaemon) pRMDaemon->refreshClusterInfo(kRmName);
    status("Pending Offline: start KVQ daemon");
    // The broker's configuration is rebuilt for the node's own domain before the broker starts, so
    // that it does not come up on the peer domain's.
    rebuildKVQcdb(itsIWDomainId);
    retried("start kvqd", [&] { startSubsystems(d, 1, kBroker); });

    DomainRMController* gs = cp->getGSController();
    // A negative descriptor means there is no Group Services connection to leave. The group is
    // left before the disconnect, and both come before the services themselves are stopped.
    // Failures are only traced, because the stop that follows ends the membership anyway.
    if (gs && gs->getGSDescriptor() >= 0) {
      if (DomainRMProvider* p = cp->getGroupProvider()) {
        status("Pending Offline: leaving DomainRM group");
        try {
          const int rc = p->goodbyeGroup();
          if (pTrace) pTrace->recordString(DRD_INFO, 1, 262, "doOffline: goodbyeGroup %d", rc);
        } catch (const std::exception& e) {
          if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 261, "doOffline: goodbyeGroup: %s", e.what());
        }
      }
      status("Pending Offline: disconnecting from Group Services");
      try {
        cp->disconnectGS();
      } catch (const std::exception& e) {
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 261, "doOffline: disconnectGS: %s", e.what());
      }
    }

    status("Pending Offline: stopping Topology/Group Services subsystems");
    retried("stop vngpvsglsm", [&] { stopGPVSGLSMSubsys(); });
    retried("stop vngpvs vntpvs", [&] { stopSubsystems(2, "vngpvs", "vntpvs"); });

    if (d) {
      status("Pending Offline: unconfiguring TPVS/GPVS");
      // The domain's name reaches the programs in their own environment only.
      if (calls.command("/usr/sbin/vorn/bin/vntpvsctrl", "-d", d->getName()) == 0)
        calls.command("/usr/sbin/vorn/bin/vngpvsctrl", "-d", d->getName());
      // Releases what doOnline obtained and held while online, before serveNodeLocalTree closes
      // the domain's tree.
      d->releaseVerUpd();
      *d->getCSSKVer() = PeerDomainRcp::CSSKVer{};
    }

    // The tree is switched before the new broker connection is made, so the connection starts out
    // on the node's own data.
    serveNodeLocalTree(cp);
    status("Pending Offline: connecting to KVQ daemon");
    calls.rmapiInit(cp);
    if (!cp->getRMThreadsActive()) calls.startCallbackThreads(cp);

    // Offline is reported only now, with the broker connected again; until here the state stays
    // pending.
    if (d) d->setOpState(2);
    status("Offline");
    log_error(DOMAINRM_OFFLINE_ST, kSource, __LINE__, "1.1", LOG_KIND_STATUS, nullptr, 0, nullptr);
  } catch (const std::exception& e) {
    uint8_t detail[100];
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    packErrorDetail(err, detail, sizeof detail);
    if (err) cu_rel_error_1(err);
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 263, "doOffline failed: %s", e.what());
    log_error(DOMAINRM_OFFLINEFAILED_ER, kSource, __LINE__, "1.1", LOG_KIND_ERROR, detail, int(sizeof detail), nullptr);
    // Repeated because the failure may have come before the sequence wrote this file. Its own
    // handler keeps a second failure from preventing the exit.
    try {
      changeDomainFile(kCurDomainFile, itsIWDomainId);
    } catch (const std::exception& e2) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 263, "doOffline: current domain file: %s", e2.what());
    }
    calls.exit(0);
    _exit(0);  // an exit double that returns must not let the sequence go on
  }
}

void PeerDomainRccp::doRemoveDomainDefinition(PeerDomainRcp* d, KVQTargetVector* nodes) {
  // Apart from the local cleanup, deleteRcp and the notification, each step has its own handler,
  // so one failure does not stop the rest. If cleanupDomainLocal throws, the row and the resource
  // object are still untouched.
  if (!d) return;
  // Handle and name are copied because the steps after deleteRcp still need them when d may no
  // longer be used.
  const vn_resource_handle_t rh = *d->getResourceHandle();
  const std::string name = d->getName();
  cleanupDomainLocal(1, name.c_str(), &rh);
  if (pItsTable) {
    try {
      cu_expr_param_t p{};
      p.data_type = VN_RSRC_HANDLE_PTR;
      p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&rh);
      pItsTable->deleteRows("ResourceHandle == $RH", &p, 1);
    } catch (const std::exception& e) {
      debugf(1, "doRemoveDomainDefinition %s: row: %s", name.c_str(), e.what());
    }
    vorn_rmf::RMTableMetadata* md = nullptr;
    try {
      pItsTable->getMetadata(&md);
      // Counted after the delete: with two domains defined, removing one leaves one row and the
      // marker stays; removing the last leaves 0 and the marker goes. A row that could not be
      // deleted still counts and keeps it.
      if (md->numRows == 0) disableAutoStart();
    } catch (const std::exception& e) {
      debugf(1, "doRemoveDomainDefinition %s: metadata: %s", name.c_str(), e.what());
    }
    // md is still null if getMetadata failed before setting it; otherwise it is released here even
    // when a later call threw.
    if (md) pItsTable->releaseMetadata(md);
  }
  d->deleteRcp();
  try {
    genSecNodeFile(this);
  } catch (const std::exception& e) {
    debugf(1, "doRemoveDomainDefinition %s: node file: %s", name.c_str(), e.what());
  }
  if (isBoundTo()) notifyResourcesUndefined(&rh, 1);
  // doOnline passes null when it drops an invalid definition, so only the local node is cleaned up
  // then.
  if (nodes) {
    try {
      removeConfigRemoteNodes(name.c_str(), &rh, nodes);
    } catch (const std::exception& e) {
      debugf(1, "doRemoveDomainDefinition %s: remote nodes: %s", name.c_str(), e.what());
    }
  }
}

}  // namespace domainrm
