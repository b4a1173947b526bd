// ZRQ.DomainRMd as the rig runs it: the daemon itself, with its own online sequence on the
// machines marked "/var/vn/cfg/rig.online"; elsewhere (the older rigs, whose kit writes the
// domain and starts its services) in the place of the online sequence its share those rigs need: the domain becomes the
// current domain resource, its interface class is made, and it enters the daemon's group.
// Group services are started first when they do not run (gsd ends when its side of a merge is
// dissolved; the topology daemon is the rig's to start, with its arguments).
// A failed entry ends the daemon as a failed online attempt does.
// Unless the machine is marked for whole creations ("rig.commit"), a domain creation ends once
// its members are settled, with the new handle and nothing written.
//
// Two ways in. Without the mark file "rig.propagation" in the run root (the rigs whose kvqd
// takes no sessions from other nodes) the share runs once the daemon runs, for the domain the
// default-domain file names when it is the node's current one; the propagation the domain's
// start-up began is stopped first (drmkit wrote every node's registry, and no other node could
// answer it). With the mark, the daemon's own propagation decides: the share is what
// onlineNode does when a propagation completes (at start-up, or after an online request),
// and the domain is then online (operational state 1).
//
// The serving sides of GetConfigDeltas, TestNetConnectivity and GetDomainState (not built) are
// the serving double's (tests/support/drm_serve_double.h) over the named domain's own configuration: a node that is ahead answers GetConfigDeltas with
// the changes its version-update object builds.
//
// On a machine marked for whole creations a creation's commit step fails once when
// "/var/vn/drm_rig/fail-step" names it ("row": the row add after the local commit).
//
// The topology change of an update (the builder's inputs are not built): the machine list of
// the new member table, made by the rig's kit ("rig machine-list", vntpvs -b over the rig's
// addresses), queued as the domain's machine list (object 6), and the changed interfaces as
// interface resources (those of removed nodes deleted). Each node's vntpvs rewrites its
// corosync.conf from the committed list.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "domainrm_group.h"
#include "drm_serve_double.h"
#include "vn/pd_actions.h"
#include "vn/pd_commit.h"
#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vn/pd_create.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"
#include "vn/sxm.h"

extern char** environ;

namespace {

// A path from the environment that goes into an argument vector: plain path characters only.
bool plainPath(const char* p) {
  if (!p || *p != '/') return false;
  for (; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr("/._-", *p)) return false;
  return true;
}

[[noreturn]] void fail(const char* call, int code) {
  throw vorn_rmf::RMOperError("rigTopology", __LINE__, __FILE__, call, code);
}

// The rig's kit writes the machine list of these node numbers to `out`.
void makeMachineList(const std::set<uint32_t>& numbers, const std::string& out) {
  const char* rig = std::getenv("VN_RIG");
  const char* dir = std::getenv("VN_RIG_DIR");
  if (!plainPath(rig) || !plainPath(dir)) fail("VN_RIG", -1);
  std::vector<std::string> args = {rig, "-d", dir, "machine-list", out};
  for (uint32_t n : numbers) args.push_back(std::to_string(n));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (int e = posix_spawn(&pid, rig, nullptr, nullptr, argv.data(), environ)) fail("posix_spawn", e);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fail("rig machine-list", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

// An array value of one element (the framework copies what it queues).
struct OneU64 {
  uint32_t n = 1, reserved = 0;
  vn_value_t e[1];
};

// The rig's communication groups: "g<L>" for the rig's link L (the address's third field).
std::string commGroupOf(const std::string& addr) {
  size_t a = addr.find('.'), b = a == std::string::npos ? a : addr.find('.', a + 1),
         c = b == std::string::npos ? b : addr.find('.', b + 1);
  if (c == std::string::npos) return "";
  return "g" + addr.substr(b + 1, c - b - 1);
}

void queueInterfaces(vorn_rmf3v::RMVerUpd* vu, domainrm::NetIfInfo* list) {
  for (domainrm::NetIfInfo* f = list; f; f = f->pNext) {
    if (f->flags & 2) {  // the interface of a node that goes
      vu->delResource(1, &f->rh, nullptr);
      continue;
    }
    OneU64 owner;
    owner.e[0].val_uint64 = f->nodeId;
    const std::string group = commGroupOf(f->pIpAddr);
    vn_value_t v[9] = {};
    v[0].ptr_char = const_cast<char*>(f->pName.c_str());
    v[1].val_uint32 = f->variety;
    v[2].ptr_void = &owner;
    v[3].ptr_char = const_cast<char*>(f->pDeviceName.empty() ? f->pName.c_str() : f->pDeviceName.c_str());
    v[4].ptr_char = const_cast<char*>(f->pIpAddr.c_str());
    v[5].ptr_char = const_cast<char*>(f->pSubnetMask.c_str());
    v[6].ptr_char = const_cast<char*>(f->pSubnetId.c_str());
    v[7].ptr_char = const_cast<char*>(group.c_str());
    v[8].val_uint32 = f->heartbeatActive & 1;
    vorn_rmf::rm_attribute_value a[] = {
        {1, VN_CHAR_PTR, v[0]}, {2, VN_UINT32, v[1]},   {3, VN_UINT64_ARRAY, v[2]},
        {4, VN_CHAR_PTR, v[3]}, {5, VN_CHAR_PTR, v[4]}, {6, VN_CHAR_PTR, v[5]},
        {7, VN_CHAR_PTR, v[6]}, {8, VN_CHAR_PTR, v[7]}, {9, VN_UINT32, v[8]},
    };
    vu->addResource(1, &f->rh, a, sizeof a / sizeof a[0], nullptr);
  }
}

void rigTopology(domainrm::PeerDomainRccp*, vorn_rmf3v::RMVerUpd* vu, const char*, const vn_resource_handle_t*, int,
                 int, domainrm::NodeIdMap* map, vorn_rmf::RMTree*, domainrm::NetIfInfo* changedIfs, void*, void*,
                 const char*, int, int) {
  struct Owned {  // the interface list is ours, whatever happens
    domainrm::NetIfInfo* l;
    ~Owned() {
      while (l) {
        domainrm::NetIfInfo* next = l->pNext;
        delete l;
        l = next;
      }
    }
  } owned{changedIfs};
  std::set<uint32_t> numbers;
  for (uint32_t k = 0; map && k < map->usedEntries; ++k) {
    uint32_t n = map->nodeList[k].nodeNumber;
    if (n < 1 || n > 9) fail("rig node number", static_cast<int>(n));  // the rig's nodes are 1 to 9
    numbers.insert(n);
  }
  if (numbers.empty()) fail("rig node map", 0);
  static std::atomic<unsigned> seq{0};
  const std::string out = vn::root_path("/var/tmp") + "/vnrig-machine.lst." + std::to_string(getpid()) + "." +
                          std::to_string(seq++);
  makeMachineList(numbers, out);
  try {
    vu->replaceFile(6, out.c_str(), nullptr);
  } catch (...) {
    unlink(out.c_str());
    throw;
  }
  unlink(out.c_str());
  queueInterfaces(vu, changedIfs);
}

// A commit step the test wants failed, once (the file is taken away first).
void failingStep(const char* step) {
  const std::string f = vn::root_path("/var/vn/drm_rig/fail-step");
  std::ifstream in(f);
  std::string want;
  std::getline(in, want);
  if (want != step || unlink(f.c_str()) != 0) return;
  throw vorn_rmf::RMOperError("rigCommitStep", __LINE__, __FILE__, step, EIO);
}

// Whether this node's daemon comes online through its propagation (the mark file).
bool propagates() { return access(vn::root_path("/rig.propagation").c_str(), F_OK) == 0; }
// Whether the daemon's own online sequence runs ("/var/vn/cfg/rig.online": the domain-less
// rigs that bring a created domain online); the share below stays for the older rigs.
bool realOnline() { return access(vn::root_path("/var/vn/cfg/rig.online").c_str(), F_OK) == 0; }

// One share at a time: a second completion (an online request beside the start-up's
// propagation) finds the domain entered.
std::atomic<bool> entered{false};

void enterDomain(domainrm::PeerDomainRcp* d, bool online) {
  using namespace domainrm;
  if (entered.exchange(true)) return;
  {
    const char* names[1] = {"vngpvs"};
    ssStatus* st = nullptr;
    int n = 0;
    pPeerDomainRccp->getSubsystemStatus(names, 1, &st, &n);
    if (n == 1 && st[0].status != 1) sxmstrt(nullptr, "vngpvs", nullptr, nullptr, SXM_RESTART_DEFINED, 0);
    delete[] st;
  }
  try {
    pCurrentDomain = d;
    enterDomainGroup(pVuva, d);
    // The domain's interface class, as the online sequence makes it with the domain's classes
    // (adding nodes reads the configured interfaces through it); it subscribes to the adapters'
    // membership, so group services are connected first.
    pVuva->instantiateRccp<NetworkInterfaceRccp>("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, pVuva,
                                                 d->obtainVerUpd(), ALWAYS_REPLACE_RCCP);
    // After a propagation, the broker's node table from the domain's tree, as the online
    // sequence loads it: a node that caught up while offline committed a new node table the
    // broker has not seen. The daemon's own tree stays the node's local one here, so the
    // connection below brings none. (At start the kit's table is the domain's.)
    if (online && pPeerNodeRccp && pPeerNodeRccp->domainVerUpd())
      pPeerNodeRccp->setKVQDomainDefn(pPeerNodeRccp->domainVerUpd()->getTree());
    // The online sequence makes the broker's connection anew once the daemon is in the
    // domain (the broker restarted with the domain's tables); here it stays, so the daemon
    // is told of it as a connection that came up now.
    for (const auto& [label, text] : vorn_rmf3v::RMVuva::statusOfCurrent())
      if (label == "Broker:" && text == "connected") pVuva->connectionChanged(1);
    if (online) d->setOpState(1);
    if (pRMDaemon) pRMDaemon->setStatusString("Online");
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "rig online: %s", e.what());
    bailOutAfterFailedOnline();
  }
}

// At start, without the mark: the default domain's resource, when it is the current domain.
void online() {
  using namespace domainrm;
  if (!pPeerDomainRccp || !pVuva || propagates()) return;
  cu_cluster_info_t ci;
  if (cu_get_cluster_info_1(&ci) != 0 || std::strcmp(ci.cluster_name, "IW") == 0) return;
  std::string def;
  try {
    char* w = pPeerDomainRccp->readDomainFile(defdomainfile);
    def = w;
    free(w);
  } catch (const std::exception&) {
    return;
  }
  if (def != ci.cluster_id) return;
  vn_resource_handle_t h{};
  uint32_t id[4] = {};
  if (cu_rsrc_id_from_string_1(ci.cluster_id, id) != 0) return;
  const uint16_t cls = 5;  // ZRQ.PeerDomain
  std::memcpy(reinterpret_cast<uint8_t*>(&h.header), &cls, 2);
  for (int i = 0; i < 4; ++i) h.id[i] = id[i];
  // No other node's kvqd takes the propagation's sessions here: the start-up's propagation is
  // stopped (a stopped propagation is no failed online).
  pPeerDomainRccp->stopAnyPropagations();
  PeerDomainRcp* d = nullptr;
  try {
    // The class made the domain's resource from its stored row at start-up (drmkit wrote it).
    d = pPeerDomainRccp->findRcpByName(ci.cluster_name);
    if (!d) d = new PeerDomainRcp(&h, pPeerDomainRccp, ci.cluster_name, ci.cluster_id, "2.5.0.0");
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "rig online: %s", e.what());
    bailOutAfterFailedOnline();
  }
  enterDomain(d, false);
}

// What onlineNode does once a propagation completed: the domain becomes the default one and
// the share runs in a thread of its own, as the state-change thread would run the online
// sequence (the propagation thread goes on to its end).
void onlineFromPropagation(domainrm::PeerDomainRcp* d, void*) {
  using namespace domainrm;
  if (!pPeerDomainRccp || !d) notBuilt("onlineNode without a domain");
  d->setOpState(5);  // pending online
  pPeerDomainRccp->changeDomainFile(defdomainfile, d->getDomainId());
  std::thread([d] { enterDomain(d, true); }).detach();
}

// The class actions no handler of the daemon serves yet, answered by the serving double over
// the domain the request names (element 0 when it is a text, else the current domain).
bool serveAction(domainrm::PeerDomainRccp* rccp, vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                 const vn_structured_data_t* in) {
  using namespace domainrm;
  const char* action = nullptr;
  switch (actionId) {
    case PD_ACT_GET_CONFIG_DELTAS: action = "GetConfigDeltas"; break;
    case PD_ACT_INIT_CONFIG: action = "InitConfig"; break;
    case PD_ACT_REMOVE_CONFIG: action = "RemoveConfig"; break;
    case PD_ACT_TEST_NET_CONNECTIVITY: action = "TestNetConnectivity"; break;
    case PD_ACT_GET_DOMAIN_STATE: action = "GetDomainState"; break;
    default: return false;
  }
  PeerDomainRcp* d = nullptr;
  if (in && in->element_count > 0 && in->elements[0].data_type == VN_CHAR_PTR && in->elements[0].value.ptr_char)
    d = rccp->findRcpByName(in->elements[0].value.ptr_char);
  if (!d) d = pCurrentDomain;
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  bool answered = false;
  try {
    if (d) vu = d->obtainVerUpd();
    drmtest::DrmServeDouble dbl(d ? d->getName() : "", d ? *d->getResourceHandle() : vn_resource_handle_t{}, vu);
    if (!d) dbl.setDefined(false);
    answered = true;  // the double completes the response, whatever it answers
    dbl.answer(rsp, actionId, action, in);
  } catch (const std::exception& ex) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "rig serving %s: %s", action, ex.what());
    if (!answered) {
      if (cu_error_t* e = vorn_rmf::RMMapExceptionToError(ex)) {
        rsp->sendError(actionId, e);
        cu_rel_error_1(e);
      }
      rsp->complete();
    }
  }
  if (vu) d->releaseVerUpd();
  return true;
}

}  // namespace

int main() {
  // Off the main thread: the controller's requests are served while the join runs.
  // A machine whose root holds "/var/vn/cfg/rig.commit" creates domains to the end with the
  // daemon's own topology (vntpvs -b); the others keep the rig's machine list and end a
  // creation once its members are settled, as the older suites expect.
  if (access(vn::root_path("/var/vn/cfg/rig.commit").c_str(), F_OK) != 0) {
    domainrm::updateTopologyConfigHook.store(rigTopology);
    domainrm::createEndsAfterSettling = true;
  } else {
    domainrm::commitSteps.at = failingStep;
  }
  domainrm::peerDomainActionHook = serveAction;
  if (realOnline()) return domainrm::runMain();
  // The older rigs' kit runs the services: a restarted daemon neither resumes nor restarts its
  // domain nor runs the offline sequence at start; it only propagates, as before.
  domainrm::startUpResumption = false;
  domainrm::startUpOffline = false;
  domainrm::onlineNodeHook.store(onlineFromPropagation);
  // Without the mark no other node answers a propagation: none is begun at start-up.
  if (!propagates()) domainrm::startUpPropagation = false;
  domainrm::testHooks.started = [] { std::thread(online).detach(); };
  return domainrm::runMain();
}
