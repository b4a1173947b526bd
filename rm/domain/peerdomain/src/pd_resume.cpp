// The default domain at the construction of its resource: resumed when the daemon restarted
// while the node was online in it and the topology and group services still run, else
// restarted through a start-up propagation with those services stopped first.
#include <cstdlib>
#include <cstring>
#include <string>

#include "domainrm.h"
#include "drm_prop.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"

namespace domainrm {

namespace {

const char* const kSource = "pd_resume.cpp";
// Set before the first resume step, and set again when a resume fails, so the restart also runs in
// this state. Only a resume that gets through its steps moves on to state 1.
constexpr int kPendingOnline = 5;

// The format must take exactly one string. Text beyond 255 characters is cut, and the daemon and
// the trace are each skipped while their pointer is null.
void status(const char* fmt, const char* name) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, name);
  if (pRMDaemon) pRMDaemon->setStatusString(text);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 270, "resume: %s", text);
}

// A null result and an exception both come back as "", so the caller cannot tell a failed read
// from an empty file. The buffer from readDomainFile is released here with free.
std::string readOrEmpty(PeerDomainRccp* c, const char* path) {
  std::string s;
  try {
    char* v = c->readDomainFile(path);
    if (v) s = v;
    std::free(v);
  } catch (const std::exception& e) {
    debugf(1, "resume: %s: %s", path, e.what());
  }
  return s;
}

// Both topology and group services active.
bool servicesActive(PeerDomainRccp* c) {
  const char* names[2] = {"vntpvs", "vngpvs"};
  ssStatus* st = nullptr;
  int n = 0;
  c->getSubsystemStatus(names, 2, &st, &n);
  // Exactly two records are required: if the query leaves n at 0, the services count as not active
  // and the caller falls back to the restart.
  const bool ok = n == 2 && st[0].status == 1 && st[1].status == 1;
  delete[] st;
  return ok;
}

// The broker's one status record says it is not active.
bool brokerInactive(PeerDomainRccp* c) {
  const char* names[1] = {"kvqd"};
  ssStatus* st = nullptr;
  int n = 0;
  c->getSubsystemStatus(names, 1, &st, &n);
  // The default is the other way round here: without exactly one record the answer is false, and
  // the broker is left alone.
  const bool inactive = n == 1 && st[0].status != 1;
  delete[] st;
  return inactive;
}

}  // namespace

void startDefaultDomain(PeerDomainRcp* d) {
  PeerDomainRccp* c = d->getRccp();
  if (!c) return;
  const std::string def = readOrEmpty(c, defdomainfile), cur = readOrEmpty(c, kCurDomainFile);
  // The id is tested for being empty as well as compared, because an unreadable default-domain
  // file also gives "" and two empty strings would match.
  const std::string id = d->getDomainId();
  if (id.empty() || id != def) return;  // not the default domain: it stays offline
  if (!startUpResumption.load()) {
    // A build whose services are started by others: only the propagation, when it is wanted.
    if (!startUpPropagation.load()) return;
    try {
      // The second argument depends on the quorum type: types 1 to 3 give 20, while 0 or 4, for
      // example, gives 0x7FFFFFFF. The restart further down uses the same rule.
      d->getPropagation()->startPropagation(1, d->getQuorumType() >= 1 && d->getQuorumType() <= 3 ? 20 : 0x7FFFFFFF,
                                            1, remoteProp(d->getPropagation()), 0, d->getQuorumType());
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 234, "PeerDomainRcp %s: no propagation: %s", d->getName(), e.what());
      d->getPropagation()->freePropagTable();
    }
    return;
  }
  const char* name = d->getName();
  DomainRMVuva* cp = c->getVuva();
  d->setOpState(kPendingOnline);
  // Cleared only as the last step of a complete resume, so a resume that was never tried and one
  // that failed part way both lead to the restart.
  bool forceRestart = true;

  if (id == cur && cp) {
    // These record how far the resume came; the handler undoes only what they mark as done.
    bool connected = false, joined = false, held = false;
    try {
      vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();  // kept while online; the offline gives it back
      held = true;
      if (!servicesActive(c)) throw vorn_rmf::RMOperError("resume", __LINE__, kSource, "vntpvs/vngpvs not active", 0);
      // A domain with a shared key type set is not resumed: the throw takes it to the restart by
      // the same path as a real failure.
      if (d->getCachedCSSKType() != 0) throw vorn_rmf::RMOperError("resume", __LINE__, kSource, "shared key", 0);
      status("Pending Online %s: connecting to Group Services", name);
      const int rc = onlineSeams().connectGS ? onlineSeams().connectGS() : cp->connectGS(0);
      if (rc != 0) throw vorn_rmf::RMOperError("resume", __LINE__, kSource, "connectGS", rc);
      connected = true;
      if (brokerInactive(c)) {
        status("Pending Online %s: stopping resource managers", name);
        // The resource managers go down before the broker, and the database is rebuilt between the
        // broker's stop and its start.
        c->stopSubsystems(1, "\x01vorn_rm");
        status("Pending Online %s: stopping KVQ daemon", name);
        c->stopSubsystems(1, "kvqd");
        c->rebuildKVQcdb(id.c_str());
        status("Pending Online %s: starting KVQ daemon", name);
        c->startSubsystems(d, 1, "kvqd");
      }
      pCurrentDomain = d;
      status("Pending Online %s: joining DomainRM group", name);
      DomainRMProvider* p = cp->getGroupProvider();
      // The provider is given its domain before it joins the group. A non-zero result from the
      // join throws while joined is still false, so no goodbye is sent.
      p->setPeerDomainRcp(d);
      if (const int j = p->joinGroup()) throw vorn_rmf::RMOperError("resume", __LINE__, kSource, "joinGroup", j);
      joined = true;
      pPeerNodeRccp =
          cp->instantiateRccp<PeerNodeRccp>("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp, vu, USE_EXISTING_RCCP);
      {
        // Starts at zero, and zero leaves the domain's fanout as it is. A failed read is only
        // logged and does not end the resume.
        vn_value_t fanout{};
        try {
          PeerNodeRccp::getFanoutAttrVal(vu->getTree(), &fanout);
        } catch (const std::exception& e) {
          debugf(1, "resume: Fanout: %s", e.what());
        }
        if (fanout.val_uint32) d->setFanout(int(fanout.val_uint32));
      }
      pNetworkInterfaceRccp = cp->instantiateRccp<NetworkInterfaceRccp>("ZRQ.NetworkInterface",
                                                                        vorn_rmf::RM_OBJECT_BASIC, cp, vu, USE_EXISTING_RCCP);
      pVORNParametersRccp = cp->instantiateRccp<VORNParametersRccp>("ZRQ.VORNParameters", vorn_rmf::RM_OBJECT_BASIC, cp,
                                                                    vu, USE_EXISTING_RCCP);
      pTieBreakerRccp =
          cp->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp, vu, USE_EXISTING_RCCP);
      pCommunicationGroupRccp = cp->instantiateRccp<CommunicationGroupRccp>(
          "ZRQ.CommunicationGroup", vorn_rmf::RM_OBJECT_BASIC, cp, vu, USE_EXISTING_RCCP);
      d->updateCritRsrcProtection();
      // Needs both the tie-breaker and the peer-node class objects created above. If no resource
      // has the name, nothing is activated.
      if (auto* tb = static_cast<TieBreakerRcp*>(pTieBreakerRccp->findRcpByName(pPeerNodeRccp->getOpQuorumTieBreaker())))
        tb->activate();
      if (DomainRMSubscriber* s = cp->getHostMembershipSubscriber()) s->enableSubscribe();
      if (d->getQuorumType() == 3)
        if (QuorumSubscriber* q = cp->getQuorumSubscriber()) q->enableSubscribe();
      d->updateOpQuorumState();
      d->setOpState(1);
      c->startSubsystems(d, 1, "vngpvsglsm");
      d->setOnlineStatusWithSecurity();
      if (pVORNParametersRccp) pVORNParametersRccp->SetThreadPriorities();
      // Steps after setOpState(1) can still throw, which is why the handler sets the pending state
      // again.
      forceRestart = false;
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_INFO, 1, 271, "resume %s: restarting: %s", name, e.what());
      d->unschedReEvalOpQuorumState();
      cp->deinstantiateRccp(pNetworkInterfaceRccp, "ZRQ.NetworkInterface", cp);
      pCurrentDomain = nullptr;
      if (joined) {
        // An exception from the goodbye is swallowed so that the disconnect and the release of the
        // version update below still happen.
        try {
          cp->getGroupProvider()->goodbyeGroup();
        } catch (const std::exception&) {
        }
      }
      if (connected) cp->disconnectGS();
      if (held) d->releaseVerUpd();
      d->setOpState(kPendingOnline);
    }
  }
  if (!forceRestart) return;

  cu_error_t* err = nullptr;
  bool forceOffline = false;
  try {
    c->stopGPVSGLSMSubsys();
    c->stopSubsystems(2, "vngpvs", "vntpvs");
    // A failed rebuild does not stop the restart: the broker is started anyway. The identifier
    // comes from getIWDomainId, not from this domain.
    try {
      c->rebuildKVQcdb(c->getIWDomainId());
    } catch (const std::exception&) {
    }
    c->startSubsystems(nullptr, 1, "kvqd");
    if (startUpPropagation.load())
      d->getPropagation()->startPropagation(1, d->getQuorumType() >= 1 && d->getQuorumType() <= 3 ? 20 : 0x7FFFFFFF, 1,
                                            remoteProp(d->getPropagation()), 0, d->getQuorumType());
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 769, "resume %s: restart: %s", name, e.what());
    // The error is owned here from now on and is released once its detail has been packed into the
    // fixed 100-byte buffer for the log.
    err = vorn_rmf::RMMapExceptionToError(e);
    forceOffline = true;
    d->getPropagation()->freePropagTable();
  }
  if (!forceOffline) return;
  if (err) {
    uint8_t detail[100];
    packErrorDetail(err, detail, sizeof detail);
    cu_rel_error_1(err);
    log_error(DOMAINRM_ONLINEFAILED_ER, kSource, __LINE__, "1.1", LOG_KIND_ERROR, detail, int(sizeof detail), nullptr);
  }
  // Reached only when the restart itself threw, whether or not there was an error to log; a failed
  // resume alone does not lead here.
  d->onlineFailedBailOut();
}

}  // namespace domainrm
