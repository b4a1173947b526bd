// The peer-domain class's operations on other nodes' daemons through HarvestInfo targets:
// Harvest, InitConfig and RemoveConfig, each on every enabled target at once.
#include "domainrm.h"
#include "drm_harvest.h"

namespace domainrm {

void PeerDomainRccp::harvestRemoteNodes(int op, const char* domainName, const vn_resource_handle_t* rh, int ts, int gs,
                                        int kvq, KVQTargetVector* targets) {
  if (!targets) return;
  HarvestInfoParms p;
  p.op = uint32_t(op);
  p.pDomainName = domainName;
  p.pRH = rh;
  // Only a first harvest (adding nodes) asks whether the node can take the domain's ports.
  if (p.op == HARVEST_OP_HARVEST) p.u.harvest = {uint32_t(ts), uint32_t(gs), uint32_t(kvq)};
  targets->doParallelOperation(&p, "HarvestRemoteNodes");
}

void PeerDomainRccp::initConfigRemoteNodes(const char* domainName, const vn_resource_handle_t* rh,
                                           const char* activeVersion, uint32_t mixedVersions, int ts, int gs, int kvq,
                                           const void* cfg, uint32_t cfgLen, KVQTargetVector* targets, int replace,
                                           uint32_t quorumType) {
  if (!targets) return;
  HarvestInfoParms p;
  p.op = HARVEST_OP_INITCONFIG;
  p.pDomainName = domainName;
  p.pRH = rh;
  auto& c = p.u.initConfig;
  c.tsPort = uint32_t(ts);
  c.gsPort = uint32_t(gs);
  c.kvqPort = uint32_t(kvq);
  c.pVORNVersion = activeVersion;
  c.mixedVersions = mixedVersions;
  c.pConfigData = static_cast<const vn_binary_t*>(cfg);  // the serialised configuration, a binary value
  c.lenConfigData = cfgLen;
  c.forceReplace = uint32_t(replace);
  c.quorumType = quorumType;
  targets->doParallelOperation(&p, "InitConfigRemoteNodes");
}

void PeerDomainRccp::removeConfigRemoteNodes(const char* domainName, const vn_resource_handle_t* rh,
                                             KVQTargetVector* targets) {
  if (!targets) return;
  // Only nodes that hold the definition are asked to remove it.
  for (int i = 0; i < targets->getNumTargets(); ++i) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    auto* h = dynamic_cast<HarvestInfo*>(t);
    if (t && (!h || !h->hasBeenSeeded())) t->disable();
  }
  HarvestInfoParms p;
  p.op = HARVEST_OP_REMOVECONFIG;
  p.pDomainName = domainName;
  p.pRH = rh;
  targets->doParallelOperation(&p, "RemoveConfigRemoteNodes");
}

}  // namespace domainrm
