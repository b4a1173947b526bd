// Bringing the local node online in a domain: the hand-over to the state-change thread and the
// online sequence it runs (topology and group services configured and started, the broker
// restarted on the domain's table, the framework moved to the domain's tree, the daemon's group
// joined, the domain's classes made anew). A failed sequence undoes nothing: it logs why and
// ends the daemon, whose next start decides from the domain files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "domainrm_group.h"
#include "vn/cu_sys.h"
#include "vn/di.h"
#include "vn/pd_command.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace domainrm {

OnlineSeams& onlineSeams() {
  static OnlineSeams s;
  return s;
}

namespace {

constexpr const char* kTpvsCtrl = "/usr/sbin/vorn/bin/vntpvsctrl";
constexpr const char* kGpvsCtrl = "/usr/sbin/vorn/bin/vngpvsctrl";
constexpr const char* kBroker = "kvqd";
constexpr int kConnectAttempts = 5;
constexpr int kStopAttempts = 6;

void status(const char* format, const char* name) {
  char text[512];
  std::snprintf(text, sizeof text, format, name);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 260, "%s", text);
  if (pRMDaemon) pRMDaemon->setStatusString(text);
}

// A controller program of the domain's services: its domain name comes in its own environment
// (the daemon's is never changed), with the run root it works under.
void runCtl(const char* program, uint32_t port, const char* domainName, int msgId, uint32_t code) {
  if (onlineSeams().runCtl) {
    const int rc = onlineSeams().runCtl(program, port, domainName);
    if (rc != 0) DRDException("doOnline", __LINE__, __FILE__, code, msgId, rc, "");
    return;
  }
  std::string path = vn::root_path(program), portText = std::to_string(port);
  std::string add = "-a", p = "-p";
  char* argv[] = {path.data(), add.data(), p.data(), portText.data(), nullptr};
  std::string nameEnv = std::string("VN_CLUSTER_NAME=") + domainName, rootEnv;
  if (const char* r = std::getenv("VN_ROOT"); r && *r) rootEnv = std::string("VN_ROOT=") + r;
  char* env[] = {nameEnv.data(), rootEnv.empty() ? nullptr : rootEnv.data(), nullptr};
  lclCommand cmd(4096);
  vorn_base::CCommand::Run run;
  run.argv = argv;
  run.env = env;
  run.flags = vorn_base::CCommand::kStdout | vorn_base::CCommand::kStderr;
  const int exitCode = cmd.runCommand(run);
  if (exitCode != 0) {
    std::string err(cmd.getStderr());
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    DRDException("doOnline", __LINE__, __FILE__, code, msgId, exitCode, err.c_str());
  }
}

// Group services: 0, or gsd's refusal.
int connectGroupServices(DomainRMVuva* cp) {
  if (onlineSeams().connectGS) return onlineSeams().connectGS();
  return cp->connectGS(0);
}

// The stop between two attempts: tried up to six times, the sixth failure passed on.
void stopServices(PeerDomainRccp* c) {
  for (int k = 1;; ++k) {
    try {
      c->stopGPVSGLSMSubsys();
      c->stopSubsystems(2, "vngpvs", "vntpvs");
      return;
    } catch (const std::exception& e) {
      if (k >= kStopAttempts) throw;
      debugf(1, "doOnline: stop %d: %s", k, e.what());
    }
  }
}

// The broker's domain node table written from the domain's node rows: to its place when no
// broker runs, else beside it for the broker to swap in.
void writeBrokerTable(vorn_rmf::RMTree* tree, const char* domainId, bool beside) {
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(tree, 0, &map, 1);
  vn::di::Table t;
  t.type = vn::di::kPeerNodes;
  for (uint32_t k = 0; map && k < map->usedEntries; ++k) {
    const NodeIdMap::Entry& n = map->nodeList[k];
    if (n.nodeNumber == 0 || n.nodeNumber > 0xffff) continue;  // the broker refuses a peer without its number
    vn::di::OwnedEntry e;
    e.node_id = n.nodeId;
    e.node_number = uint16_t(n.nodeNumber);
    if (n.pName && *n.pName && std::strlen(n.pName) < 256 && !std::strpbrk(n.pName, " \t\r\n"))
      e.names = {std::string(n.pName)};
    t.add(e);
  }
  PeerNodeRccp::freeNodeIdMap(map);
  const std::string dir = std::string("/var/vn/") + domainId + "/cfg";
  vn_root_mkdirs(dir.c_str(), 0755);
  const std::string path = vn::root_path(dir + "/vnkvq.srcntbl") + (beside ? ".n" : "");
  if (int err = vn::di::write_table_file(path, t))
    throw vorn_rmf::RMOperError("doOnline", __LINE__, __FILE__, "di_srcn_table_entry", err);
}

// A subsystem's long status as its lines; empty when it cannot be had.
std::string longStatus(const char* subsys) {
  vn::sxm::SubsysRequest q;
  q.action = int16_t(SXM_ACT_STATUS);
  q.parm1 = 1;
  q.name = subsys;
  const std::string body = vn::sxm::encode_subsys_request(q);
  sxm_rqhandle_t h{-1, 0};
  int cont = SXM_NEWREQUEST;
  std::vector<char> buf(SXM_STAT_RECORD_MAX);
  std::string out;
  for (int k = 0; k < 256; ++k) {
    short len = short(buf.size());
    const int rc = do_sxmsrqt_r(nullptr, subsys, 0, short(body.size()), body.data(), &len, buf.data(), 0, &cont, &h);
    const std::string_view rec(buf.data(), len > 0 ? size_t(len) : 0);
    if (cont == SXM_CONTINUED || cont == SXM_END) out += vn::sxm::reply_text(vn::sxm::read_reply_record(rec)) + "\n";
    if (rc != 0) return "";
    if (cont == SXM_END) return out;
  }
  return "";
}

// The value of a "Label:" line of a status text, "" without one.
std::string statusValue(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  size_t b = text.find_first_not_of(' ', at + label.size());
  if (b == std::string::npos) return "";
  return text.substr(b, text.find('\n', b) - b);
}

// Topology services settle before group services start: a gsd started while corosync's ring
// still lacks the running nodes makes an incarnation of its own, and the merge that follows
// dissolves it (and restarts this daemon) a minute later. Waits until the ring id has stayed
// the same for 1.5 s, at most 20 s; nothing when vntpvs tells no ring.
void waitForSettledRing() {
  std::string last;
  int same = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const std::string ring = statusValue(longStatus("vntpvs"), "Ring id:");
    if (ring == last) {
      if (++same >= 3) return;  // 1.5 s unchanged, or no ring to tell
    } else {
      same = 0;
      last = ring;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 265, "doOnline: ring not settled in 20 s (%s)", last.c_str());
}

// The resource managers' group services subsystem, when the node defines one (a node without
// it has nothing to start).
void startResourceManagerGroup(PeerDomainRccp* c, PeerDomainRcp* d) {
  const char* names[1] = {"vngpvsglsm"};
  ssStatus* st = nullptr;
  int n = 0;
  c->getSubsystemStatus(names, 1, &st, &n);
  const bool defined = n == 1 && st[0].status != 0;
  delete[] st;
  if (!defined) {
    debugf(1, "doOnline: no vngpvsglsm defined");
    return;
  }
  c->startSubsystems(d, 1, "vngpvsglsm");
}

}  // namespace

// ---- Handing the online to the state-change thread -------------------------------------------

void PeerDomainRcp::onlineNode(void* thread) {
  if (OnlineNodeHook h = onlineNodeHook.load()) {
    // The hook stands in for the thread's run, which would release a reservation at its end.
    h(this, thread);
    if (thread) rccp_->clearStateChange();
    return;
  }
  auto* t = static_cast<StateChangeThread*>(thread);
  if (!t) t = rccp_->setStateChange();
  if (!t) DRDException("PeerDomainRcp::onlineNode", __LINE__, __FILE__, 14, 21);
  try {
    t->setTarget(1, this);
    setOpState(5);
    rccp_->changeDomainFile(defdomainfile, id_.c_str());
    if (onlineSeams().startThread)
      onlineSeams().startThread(t);
    else
      t->start(nullptr);
  } catch (...) {
    setOpState(2);
    try {
      rccp_->changeDomainFile(defdomainfile, rccp_->getIWDomainId());
    } catch (const std::exception& e) {
      debugf(1, "onlineNode: default domain back: %s", e.what());
    }
    rccp_->clearStateChange();
    throw;
  }
}

void PeerDomainRcp::setOnlineStatusWithSecurity() {
  char text[512];
  const uint32_t type = pVORNParametersRccp ? pVORNParametersRccp->getCSSKType() : 0;
  if (type == 0) {
    std::snprintf(text, sizeof text, "Online in %s, security disabled", name_.c_str());
  } else {
    const char* typeName = VORNParametersRccp::cvtCSSKTypeToStr(type);
    std::snprintf(text, sizeof text, "Online in %s, security enabled\n\t\tkey type %s version 0x%08x %08x", name_.c_str(),
                  typeName ? typeName : "", csskVer_.nodenum, csskVer_.iterator);
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 260, "%s", text);
  if (pRMDaemon) pRMDaemon->setStatusString(text);
}

int is_KVQD_Running(PeerDomainRccp* c) {
  const char* names[1] = {kBroker};
  ssStatus* st = nullptr;
  int n = 0;
  int running = 1;
  try {
    c->getSubsystemStatus(names, 1, &st, &n);
    if (n == 1 && st[0].status != 1) running = 0;
  } catch (const std::exception& e) {
    debugf(1, "is_KVQD_Running: %s", e.what());
    running = 0;
  }
  delete[] st;
  return running;
}

// ---- The online sequence ----------------------------------------------------------------------

void PeerDomainRccp::doOnline(PeerDomainRcp* d, int) {
  DomainRMVuva* cp = cp_;
  const char* name = d->getName();
  bool removeDefinition = false;
  try {
    status("Pending Online %s: begin", name);
    d->setOpState(5);

    const uint32_t installed = onlineSeams().installedVersion ? onlineSeams().installedVersion()
                                                              : cvtVersionToNumeric(cu_get_version_1());
    const uint32_t active = d->getVORNActiveVersionNum();
    if (compareVORNVersions(installed, active, 0) < 0 && !equivVORNVersions(installed, active))
      DRDException("PeerDomainRccp::doOnline", __LINE__, __FILE__, 32, 81);

    vorn_rmf::RMTree* tree = cp->openClusterTree(d->getDomainId());
    // Held while the node is online; the offline sequence releases it.
    vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();

    status("Pending Online %s: stopping Topology/Group Services subsystems", name);
    stopGPVSGLSMSubsys();
    stopSubsystems(2, "vngpvs", "vntpvs");

    status("Checking the validity of NodeId", name);
    const uint64_t nodeId = cp->getNodeId();
    {
      NodeIdMap* map = nullptr;
      int number = -1;
      try {
        PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 0);
        number = PeerNodeRccp::lookupNodeNumber(map, nodeId, nullptr);
      } catch (const std::exception& e) {
        debugf(1, "doOnline: node table: %s", e.what());
      }
      PeerNodeRccp::freeNodeIdMap(map);
      if (number <= 0) {
        removeDefinition = true;
        DRDException("PeerDomainRccp::doOnline", __LINE__, __FILE__, 13, 119, static_cast<unsigned long long>(nodeId));
      }
    }

    resyncDomainDefn();

    status("Pending Online %s: configuring Topology/Group Services subsystems", name);
    runCtl(kTpvsCtrl, d->getTSPort(), name, 104, 27);
    runCtl(kGpvsCtrl, d->getGSPort(), name, 105, 41);

    for (int attempt = 1;; ++attempt) {
      try {
        status("Pending Online %s: starting Topology/Group Services subsystems", name);
        startSubsystems(d, 1, "vntpvs");
        waitForSettledRing();
        startSubsystems(d, 1, "vngpvs");
        status("Pending Online %s: connecting to Group Services", name);
        if (int rc = connectGroupServices(cp))
          throw vorn_rmf::RMOperError("PeerDomainRccp::doOnline", __LINE__, __FILE__, "connectGS", rc);
        break;
      } catch (const std::exception& e) {
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 261, "doOnline: attempt %d: %s", attempt, e.what());
        if (attempt >= kConnectAttempts) throw;
        stopServices(this);
      }
    }

    status("Pending Online %s: stopping resource managers", name);
    stopGPVSGLSMSubsys();
    status("Pending Online %s: stopping KVQ daemon", name);
    if ((cp->getKVQDaemonMode() & 1) == 0) {
      status("Pending Online %s: stopping KVQ daemon", name);
      stopSubsystems(1, kBroker);
    }

    if (cp->isRMapiInited()) {
      status("Pending Online %s: cleaning up connection to KVQ daemon", name);
      // The callback threads must run for the connection to end in order; if they cannot be
      // started the exception fails the sequence here, before the connection is touched.
      if (cp->getRMThreadsActive() == 0) cp->startCallbackThreads();
      if (int rc = cp->RMapiTerm()) {
        char what[64];
        std::snprintf(what, sizeof what, "RMapiTerm() failed rc=%d. Exit and restart.", rc);
        throw vorn_rmf::RMOperError("PeerDomainRccp::doOnline", __LINE__, __FILE__, what, rc);
      }
      // The callback threads stay: without the connection they serve nothing, and the
      // framework's threads cannot be started again once cleaned up (its I/O thread ends with
      // them), so step 21 would leave the daemon without a broker.
      status("Pending Online %s: cleaning up callback threads", name);
    }

    status("Pending Online %s: deleting RCCPs", name);
    cp->deinstantiateRccp(pNetworkInterfaceRccp, "ZRQ.NetworkInterface", cp);
    cp->deinstantiateRccp(pCommunicationGroupRccp, "ZRQ.CommunicationGroup", cp);
    cp->deinstantiateRccp(pVORNParametersRccp, "ZRQ.VORNParameters", cp);
    cp->deinstantiateRccp(pTieBreakerRccp, "ZRQ.TieBreaker", cp);
    cp->deinstantiateRccp(pPeerNodeRccp, "ZRQ.PeerNode", cp);

    status("Pending Online %s: configuring DomainRM environment", name);
    changeDomainFile(kCurDomainFile, d->getDomainId());
    {
      vorn_rmf::RMTree* old = cp->vorn_rmf3v::RMVuva::getTree();
      cp->setTree(tree);
      if (old && old != tree && old != cp->getIWTree()) cp->closeClusterTree(old);
    }
    if (pRMDaemon) pRMDaemon->refreshClusterInfo(kRmName);
    pCurrentDomain = d;

    status("Pending Online %s: starting KVQ daemon", name);
    enableOnlineAutoStart();
    rebuildKVQcdb(d->getDomainId());
    if (!is_KVQD_Running(this)) {
      writeBrokerTable(vu->getTree(), d->getDomainId(), false);
      startSubsystems(nullptr, 1, kBroker);
    } else {
      // A broker in peer-domain mode swaps the table once the connection is made again.
      writeBrokerTable(vu->getTree(), d->getDomainId(), true);
      refreshSubsystems(1, kBroker);
    }

    status("Pending Online %s: connecting to KVQ daemon", name);
    cp->initClusterInfo();

    status("Pending Online %s: joining DomainRM group", name);
    DomainRMProvider* p = cp->getGroupProvider();
    p->setPeerDomainRcp(d);
    const int joined = p->joinGroup();
    cp->RMapiInit();
    if (joined != 0) throw vorn_rmf::RMOperError("PeerDomainRccp::doOnline", __LINE__, __FILE__, "joinGroup", joined);

    pPeerNodeRccp = cp->instantiateRccp<PeerNodeRccp>("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp, vu,
                                                      ALWAYS_REPLACE_RCCP);
    {
      vn_value_t fanout{};
      try {
        PeerNodeRccp::getFanoutAttrVal(vu->getTree(), &fanout);
      } catch (const std::exception& e) {
        debugf(1, "doOnline: Fanout: %s", e.what());
      }
      d->setFanout(fanout.val_uint32 ? int(fanout.val_uint32) : 32);
    }
    pNetworkInterfaceRccp = cp->instantiateRccp<NetworkInterfaceRccp>("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC,
                                                                      cp, vu, ALWAYS_REPLACE_RCCP);
    pVORNParametersRccp = cp->instantiateRccp<VORNParametersRccp>("ZRQ.VORNParameters", vorn_rmf::RM_OBJECT_BASIC, cp,
                                                                  vu, ALWAYS_REPLACE_RCCP);
    pTieBreakerRccp =
        cp->instantiateRccp<TieBreakerRccp>("ZRQ.TieBreaker", vorn_rmf::RM_OBJECT_BASIC, cp, vu, ALWAYS_REPLACE_RCCP);
    pCommunicationGroupRccp = cp->instantiateRccp<CommunicationGroupRccp>(
        "ZRQ.CommunicationGroup", vorn_rmf::RM_OBJECT_BASIC, cp, vu, ALWAYS_REPLACE_RCCP);

    const uint32_t committed = pPeerNodeRccp->getCommittedVORNVersionNum();
    if (committed != d->getVORNActiveVersionNum()) {
      d->prepNewVORNVerLcl(committed);
      if (!pPeerNodeRccp->isActiveVersionChanging()) d->setVORNActiveVersion(versionText(committed).c_str());
    }

    d->updateCritRsrcProtection();
    if (pTieBreakerRccp)
      if (auto* tb = static_cast<TieBreakerRcp*>(pTieBreakerRccp->findRcpByName(pPeerNodeRccp->getOpQuorumTieBreaker())))
        tb->activate();

    cp->getHostMembershipSubscriber()->enableSubscribe();
    if (d->getQuorumType() == 3) cp->getQuorumSubscriber()->enableSubscribe();
    d->updateOpQuorumState();

    cp->schedTimeoutOp(5);
    if (cp->getRMThreadsActive() == 0) cp->startCallbackThreads();

    d->setOpState(1);
    refreshSubsystems(1, kBroker);
    startResourceManagerGroup(this, d);
    p->schedBcastNodeState(1, 0);

    d->setOnlineStatusWithSecurity();
    if (pVORNParametersRccp) pVORNParametersRccp->SetThreadPriorities();

    char detail[80] = {};
    std::snprintf(detail, sizeof detail, "%s", name);
    log_error(DOMAINRM_ONLINE_ST, __FILE__, __LINE__, "1.1", LOG_KIND_STATUS, detail, int(std::strlen(detail) + 1),
              nullptr);
  } catch (const std::exception& e) {
    uint8_t detail[100] = {};
    if (cu_error_t* err = vorn_rmf::RMMapExceptionToError(e)) {
      packErrorDetail(err, detail, sizeof detail);
      cu_rel_error_1(err);
    }
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 262, "doOnline %s failed: %s", name, e.what());
    log_error(DOMAINRM_ONLINEFAILED_ER, __FILE__, __LINE__, "1.1", LOG_KIND_ERROR, detail, sizeof detail, nullptr);
    if (removeDefinition) {
      try {
        doRemoveDomainDefinition(d, nullptr);
      } catch (const std::exception& x) {
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 263, "doOnline: removing %s: %s", name, x.what());
      }
    }
    d->onlineFailedBailOut();
  }
}

}  // namespace domainrm
