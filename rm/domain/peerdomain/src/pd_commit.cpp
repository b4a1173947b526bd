// Creating a domain, the last stage: the settled members' configuration committed and placed on
// every member, the domain resource made, the request answered. Until the answer every failure
// is rolled back on each node that got something; after it nothing is.
#include "vn/pd_commit.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "drm_thl.h"
#include "vn/pd_create.h"
#include "vn/pd_settle.h"
#include "vn/pdomain_class.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"

namespace domainrm {

CommitSteps commitSteps;

namespace {

constexpr const char* kSource = "PeerDomain";
constexpr const char* kFn = "PeerDomainRccp::defineResource";

enum : int32_t { kAttrVariety = 2, kAttrActiveVersion = 3, kAttrMixed = 4 };

// A target's host names as the node row's array (pointers into `texts`).
struct HostNames {
  std::vector<std::string> texts;
  std::vector<uint8_t> block;
  const vn_array_t* of(const std::vector<std::string>& names) {
    if (names.empty()) return nullptr;
    texts = names;
    block.assign(sizeof(vn_array_t) + texts.size() * sizeof(vn_value_t), 0);
    auto* a = reinterpret_cast<vn_array_t*>(block.data());
    a->element_count = uint32_t(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) a->elements[i].ptr_char = texts[i].data();
    return a;
  }
};

// The per-node problems under a header, in the client's locale; the list emptied.
cu_error_t* combined(KVQTargetVector& v, uint32_t code, int msg, const CreateRequest& req) {
  cu_error_t* header = pkg_error(code, msg, kFn, __LINE__, kSource, nullptr);
  cu_error_t* all = v.getCompositeError(header, code, 0, req.locale.empty() ? nullptr : req.locale.c_str());
  cu_rel_error_1(header);
  v.emptyList();
  return all;
}

// What the roll-back must undo, and what it must not touch after the answer.
struct Placed {
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  NodeIdMap* map = nullptr;
  NetIfInfo* ifs = nullptr;
  PeerDomainRcp* domain = nullptr;
  bool setUp = false;
  bool secFileRewritten = false;
  void* buf = nullptr;
  uint32_t len = 0;
  vn_binary_t* cfg = nullptr;

  void release() {
    if (map) PeerNodeRccp::freeNodeIdMap(map);
    map = nullptr;
    if (ifs) NetworkInterfaceRccp::freeNetIfInfo(ifs);
    ifs = nullptr;
    std::free(buf);
    buf = nullptr;
    std::free(cfg);
    cfg = nullptr;
    delete vu;
    vu = nullptr;
  }
};

void setupLocal(PeerDomainRccp* pd, int includeLocal, const CreateRequest& req, const SettledMembers& s,
                vorn_rmf3v::RMVerUpd** out) {
  if (commitSteps.setupLocal)
    commitSteps.setupLocal(includeLocal, req.name.c_str(), &s.rh, s.localNodeNumber, s.versionNum, out);
  else
    pd->setupDomainLocal(includeLocal, req.name.c_str(), &s.rh, s.localNodeNumber, s.versionNum, out);
}

void cleanupLocal(PeerDomainRccp* pd, int includeLocal, const CreateRequest& req, const SettledMembers& s) {
  try {
    if (commitSteps.cleanupLocal)
      commitSteps.cleanupLocal(includeLocal, req.name.c_str(), &s.rh);
    else
      pd->cleanupDomainLocal(includeLocal, req.name.c_str(), &s.rh);
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 179, "%s: clean-up: %s", kFn, e.what());
  }
}

void stepPoint(const char* step) {
  if (commitSteps.at) commitSteps.at(step);
}

int numSeeded(const SettledMembers& s) {
  int n = s.localIncluded ? 1 : 0;
  for (HarvestInfo* t : s.members)
    if (t != s.localTarget && t->hasBeenSeeded()) ++n;
  return n;
}

bool anyRemote(const SettledMembers& s) {
  for (HarvestInfo* t : s.members)
    if (t != s.localTarget) return true;
  return false;
}

// Everything up to the last step before the answer; throws on any failure.
void buildAndPlace(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& s, Placed& p) {
  const int local = s.localIncluded ? 1 : 0;
  setupLocal(pd, local, req, s, &p.vu);
  p.setUp = true;
  if (!p.vu) throw vorn_rmf::RMOperError(kFn, __LINE__, kSource, "setupDomainLocal", EINVAL);

  PeerNodeRccp::getNodeIdMap(p.vu->getTree(), req.numNames(), &p.map, 0);
  if (!p.map) throw vorn_rmf::RMOperError(kFn, __LINE__, kSource, "getNodeIdMap", ENOMEM);

  for (HarvestInfo* t : s.members) {
    HostNames names;
    PeerNodeRccp::addNode(p.vu, t->getName(), t->getResourceHandle(), t->getNodeId(), int32_t(t->getNodeNumber()),
                          t->getVORNVersion(), t->getPublicKey(), names.of(t->getNodeNames()), t->getIsQuorumNode(),
                          t->getIsPreferredGSGL());
    if (PeerNodeRccp::insNodeIdMapEntry(p.map, t->getNodeId(), t->getNodeNumber(), t->getIsQuorumNode(), nullptr))
      throw vorn_rmf::RMOperError(kFn, __LINE__, kSource, "insNodeIdMapEntry", ENOSPC);
    for (int k = 0; k < t->getNumNetworkInterfaces(); ++k)
      if (NetIfInfo* ni = t->getAndForgetNetIfInfo(k)) {
        ni->pNext = p.ifs;
        p.ifs = ni;
      }
  }

  PeerNodeRccp::proposeQuorumType(p.vu, req.quorumType);
  if (req.quorumType == 3)
    PeerNodeRccp::proposeQuorumGroupName(
        p.vu, req.quorumGroupName.empty() ? kDefaultQuorumGroupName : req.quorumGroupName.c_str());

  NetIfInfo* ifs = p.ifs;
  p.ifs = nullptr;  // the topology change takes them over
  pd->updateTopologyConfig(p.vu, req.name.c_str(), &s.rh, 1, int(req.tsPort), p.map, p.vu->getTree(), ifs, nullptr,
                           nullptr, s.version.c_str(), 0, 0);

  PeerNodeRccp::updNodeNumberInfo(p.vu, s.maxNodeNumber, s.maxNodeNumber);
  PeerNodeRccp::updFanout(p.vu, req.fanout);
  PeerNodeRccp::freeNodeIdMap(p.map);
  p.map = nullptr;
  p.vu->getUpdates(&p.buf, &p.len);

  if (local) {
    vorn_rmf::RMTree* tree = p.vu->getTree();
    tree->mountTree();
    try {
      p.vu->applyUpdates(p.buf, p.len);
      p.vu->commitUpdates(p.buf, p.len);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    stepPoint("local commit");
  }

  if (anyRemote(s)) {
    p.cfg = static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + p.len));
    if (!p.cfg) throw vorn_rmf::RMOperError(kFn, __LINE__, kSource, "malloc", ENOMEM);
    p.cfg->length = p.len;
    if (p.len) std::memcpy(p.cfg->data, p.buf, p.len);
    if (testPointHook) testPointHook("create seeding", nullptr);
    if (commitSteps.initConfig)
      commitSteps.initConfig(&s.targets, p.cfg, p.len);
    else
      pd->initConfigRemoteNodes(req.name.c_str(), &s.rh, s.version.c_str(), s.mixedVersions, int(req.tsPort),
                                int(req.gsPort), int(req.kvqPort), p.cfg, p.len, &s.targets, 0, req.quorumType);
    if (testPointHook) testPointHook("create seeded", nullptr);
    if (s.targets.getNumErrors() && (!req.continueOnError || numSeeded(s) == 0)) {
      cu_error_t* all = combined(s.targets, 21, 45, req);
      std::unique_ptr<cu_error_t, decltype(&cu_rel_error_1)> hold(all, &cu_rel_error_1);
      DRDException(kFn, __LINE__, kSource, all);
    }
  }
  p.vu->clearUpdates();

  if (!local) return;
  // The row: the handle, the given attributes in request order, the level, mixed, variety.
  std::vector<const char*> cols;
  std::vector<vn_value_t> vals;
  std::vector<vn_data_type_t> types;
  for (const CreateColumn& c : req.columns) {
    cols.push_back(c.name);
    types.push_back(c.type);
    vals.push_back(c.value);
  }
  vals[0].ptr_rsrc_handle = &s.rh;
  vn_value_t v{};
  v.ptr_char = const_cast<char*>(s.version.c_str());
  cols.push_back(kPdPersResAttrs[kAttrActiveVersion].pName);
  types.push_back(VN_CHAR_PTR);
  vals.push_back(v);
  v = {};
  v.val_uint32 = s.mixedVersions;
  cols.push_back(kPdPersResAttrs[kAttrMixed].pName);
  types.push_back(VN_UINT32);
  vals.push_back(v);
  v = {};
  v.val_uint32 = 1;
  cols.push_back(kPdPersResAttrs[kAttrVariety].pName);
  types.push_back(VN_UINT32);
  vals.push_back(v);

  p.domain = new PeerDomainRcp(&s.rh, req.name.c_str(), pd, req.tsPort, req.gsPort, req.kvqPort, s.version.c_str(),
                               s.mixedVersions, req.quorumType, 1);
  p.domain->setFanout(int(req.fanout));
  genSecNodeFile(pd);
  p.secFileRewritten = true;
  updDomainTHL(p.vu);
  stepPoint("row");
  pd->getTable()->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
  pd->enableAutoStart();
}

void rollBack(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& s, Placed& p) {
  if (p.map) PeerNodeRccp::freeNodeIdMap(p.map);
  p.map = nullptr;
  if (anyRemote(s) && !DomainRMDebug) try {
      if (commitSteps.removeConfig)
        commitSteps.removeConfig(&s.targets);
      else
        pd->removeConfigRemoteNodes(req.name.c_str(), &s.rh, &s.targets);
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 179, "%s: RemoveConfig: %s", kFn, e.what());
    }
  p.release();
  if (p.domain) p.domain->deleteRcp();
  p.domain = nullptr;
  if (p.secFileRewritten) try {
      genSecNodeFile(pd);
    } catch (const std::exception& e) {
      if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 179, "%s: node security file: %s", kFn, e.what());
    }
  if (p.setUp && !DomainRMDebug) cleanupLocal(pd, s.localIncluded ? 1 : 0, req, s);
}

}  // namespace

void commitNewDomain(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& s,
                     vorn_rmf3v::RMDefineResourceResponse* rsp) {
  Placed p;
  cu_error_t* failure = nullptr;
  try {
    buildAndPlace(pd, req, s, p);
  } catch (const std::exception& ex) {
    failure = vorn_rmf::RMMapExceptionToError(ex);
  } catch (...) {
    vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EINTERNAL, kFn, &failure, "unknown exception", 0);
  }
  if (failure) {
    rollBack(pd, req, s, p);
    rsp->respond(nullptr, failure);
    cu_rel_error_1(failure);
    return;
  }

  cu_error_t* warning = s.targets.getNumErrors() ? combined(s.targets, 512, 59, req) : nullptr;
  rsp->respond(&s.rh, warning);
  if (warning) cu_rel_error_1(warning);

  // Answered as created: what follows is reported, never rolled back.
  try {
    stepPoint("answered");
    if (s.localIncluded) {
      const int32_t resourceDefined = 0;
      pd->reportDynAttributeValues(&resourceDefined, 1, nullptr);
    } else {
      cleanupLocal(pd, 0, req, s);
    }
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 179, "%s: after the answer: %s", kFn, e.what());
  }
  p.release();
}

}  // namespace domainrm
