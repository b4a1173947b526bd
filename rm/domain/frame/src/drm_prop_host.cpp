// The daemon's host of a propagation: the domain resource, the node table of its tree, the
// default-domain file and the configuration fetch.
#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_harvest.h"
#include "drm_prop.h"

namespace domainrm {

namespace {
// The node map of the domain's tree, read through its version-update object.
struct TreeMap {
  explicit TreeMap(PeerDomainRcp* d) : d_(d) {
    vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
    try {
      PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 0);
    } catch (...) {
      d->releaseVerUpd();
      throw;
    }
    d->releaseVerUpd();
  }
  ~TreeMap() {
    if (map) PeerNodeRccp::freeNodeIdMap(map);
  }
  PeerDomainRcp* d_;
  NodeIdMap* map = nullptr;
};

class DomainHost : public PropagationHost {
 public:
  explicit DomainHost(PeerDomainRcp* d) : d_(d) {}
  const char* name() override { return d_ ? d_->getName() : ""; }
  std::string domainId() override { return d_ ? d_->getDomainId() : ""; }
  uint32_t quorumType() override { return d_ ? d_->getQuorumType() : 0; }
  int opState() override { return d_->getOpState(); }
  int opQuorumState() override { return d_->getOpQuorumState(); }
  uint32_t activeVersionNum() override { return d_->getVORNActiveVersionNum(); }
  int fanout() override { return d_->getFanout(); }
  // The domain's getConfigInfo once the interface class exists; before (an offline node at the
  // daemon's start or under an online request) the same read from the tree's own table.
  void configInfo(uint64_t* version, std::vector<PropIface>& out) override {
    NetIfInfo* list = nullptr;
    if (pNetworkInterfaceRccp) {
      d_->getConfigInfo(version, &list);
    } else {
      vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
      try {
        *version = vu->getCommittedVersion();
        NetworkInterfaceRccp::getNetIfInfo(&list, vu->getTree(), nullptr);
      } catch (...) {
        NetworkInterfaceRccp::freeNetIfInfo(list);
        d_->releaseVerUpd();
        throw;
      }
      d_->releaseVerUpd();
    }
    for (NetIfInfo* n = list; n; n = n->pNext) out.push_back({n->nodeId, n->pIpAddr, n->heartbeatActive});
    NetworkInterfaceRccp::freeNetIfInfo(list);
  }
  bool lookupNode(uint64_t nodeId, bool* quorum) override {
    TreeMap m(d_);
    uint32_t q = 1;
    if (!m.map || PeerNodeRccp::lookupNodeNumber(m.map, nodeId, &q) < 0) return false;
    *quorum = q != 0;
    return true;
  }
  int numNodesDefined() override {
    TreeMap m(d_);
    return m.map ? int(m.map->usedEntries) : 0;
  }
  uint32_t numQuorumNodes() override {
    if (pPeerNodeRccp) return pPeerNodeRccp->getNumQuorumNodes();
    TreeMap m(d_);
    uint32_t n = 0;
    for (uint32_t i = 0; m.map && i < m.map->usedEntries; ++i) n += m.map->nodeList[i].isQuorumNode ? 1 : 0;
    return n;
  }
  bool peerNodeOnline(uint64_t nodeId) override {
    PeerNodeRcp* n = pPeerNodeRccp ? pPeerNodeRccp->findRcpByNodeId(nodeId) : nullptr;
    return n && n->getOpState() == 1;
  }
  std::string defaultDomain() override {
    char* s = d_->getRccp()->readDomainFile(defdomainfile);
    std::string out = s ? s : "";
    std::free(s);
    return out;
  }
  std::string iwDomainId() override { return d_->getRccp()->getIWDomainId(); }
  void onlineFromPropag() override { d_->OnlineFromPropag(); }
  void onlineNode() override { d_->onlineNode(nullptr); }
  void onlineFailedBailOut() override { d_->onlineFailedBailOut(); }
  // This node, by its name, is the one to be told.
  void removeDomainDefinition() override {
    std::optional<std::string> name = d_->getNodeName(d_->getRccp()->getVuva()->getNodeId());
    KVQTargetVector v(1);
    v.setFanout(1);
    if (name) {
      auto* t = new HarvestInfo(name->c_str());
      v.addTarget(t);
      try {
        t->addIpAddr(name->c_str(), IPADDR_ORDINARY);
      } catch (const std::exception& e) {
        propTrace(DRD_ERRORS, "Propagation: %s as an address: %s", name->c_str(), e.what());
      }
    }
    d_->offlineNode(1, &v, nullptr);
  }
  uint32_t cachedCSSKType() override { return d_->getCachedCSSKType(); }
  void selectCSSK(Propagation* p) override { d_->selectCSSK(p); }
  // "GetConfigDeltas" from one node, its addresses tried in order.
  int fetchConfig(uint64_t nodeId, const std::vector<std::string>& addrs, uint32_t requestCode, unsigned fanout,
                  vorn_rmf::RMErrorList& errors) override {
    if (addrs.empty()) return 0;
    KVQTargetVector v(1);
    v.setFanout(fanout);
    auto* op = new UpdateConfigOp(addrs[0].c_str(), nodeId, d_, requestCode);
    v.addTarget(op);
    for (const std::string& a : addrs) op->addIpAddr(a.c_str(), IPADDR_ORDINARY);
    v.doParallelOperation(nullptr, "UpdateConfigOp");
    const int result = int(op->getResult());
    errors.copyErrors(v);
    return result;
  }

 private:
  PeerDomainRcp* d_;
};
}  // namespace

std::unique_ptr<PropagationHost> makeDomainHost(PeerDomainRcp* d) { return std::make_unique<DomainHost>(d); }

}  // namespace domainrm
