// ZRQ.DomainRMd as the rig runs it: the daemon itself, and in the place of the peer-domain
// class's online sequence (not built) its share that the rig needs: once the daemon runs, the
// domain that the default-domain file names, when it is the node's current one, becomes the
// current domain resource and enters the daemon's group (no propagation: drmkit wrote every
// node's registry). Group services are started first when they do not run (gsd ends when its
// side of a merge is dissolved; the topology daemon is the rig's to start, with its arguments).
// A failed entry ends the daemon as a failed online attempt does.
#include <cstring>
#include <string>
#include <thread>

#include "domainrm.h"
#include "domainrm_group.h"
#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vn/sxm.h"

namespace {

void online() {
  using namespace domainrm;
  if (!pPeerDomainRccp || !pVuva) return;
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
  {
    const char* names[1] = {"vngpvs"};
    ssStatus* st = nullptr;
    int n = 0;
    pPeerDomainRccp->getSubsystemStatus(names, 1, &st, &n);
    if (n == 1 && st[0].status != 1) sxmstrt(nullptr, "vngpvs", nullptr, nullptr, SXM_RESTART_DEFINED, 0);
    delete[] st;
  }
  try {
    // The class made the domain's resource from its stored row at start-up (drmkit wrote it).
    PeerDomainRcp* d = pPeerDomainRccp->findRcpByName(ci.cluster_name);
    if (!d) d = new PeerDomainRcp(&h, pPeerDomainRccp, ci.cluster_name, ci.cluster_id, "2.5.0.0");
    pCurrentDomain = d;
    enterDomainGroup(pVuva, d);
    // The online sequence makes the broker's connection anew once the daemon is in the
    // domain (the broker restarted with the domain's tables); here it stays, so the daemon
    // is told of it as a connection that came up now.
    for (const auto& [label, text] : vorn_rmf3v::RMVuva::statusOfCurrent())
      if (label == "Broker:" && text == "connected") pVuva->connectionChanged(1);
    if (pRMDaemon) pRMDaemon->setStatusString("Online");
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "rig online: %s", e.what());
    bailOutAfterFailedOnline();
  }
}

}  // namespace

int main() {
  // Off the main thread: the controller's requests are served while the join runs.
  domainrm::testHooks.started = [] { std::thread(online).detach(); };
  return domainrm::runMain();
}
