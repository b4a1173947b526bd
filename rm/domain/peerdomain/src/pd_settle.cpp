// Creating a domain: the named nodes harvested and the members settled. Every per-node problem
// goes into the target vector under the node's name and is reported together; only what
// concerns the whole domain is thrown at once. Nothing is written here.
#include "vn/pd_settle.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "vn/pd_create.h"
#include "vn/cu_rsrc.h"
#include "vn/sec.h"
#include "vn/sec_cfg.h"

namespace domainrm {

SettleSteps settleSteps;

namespace {

constexpr const char* kSource = "PeerDomain";
constexpr uint32_t kSecurityLevel = 0x02040700u;     // security configurations, shared keys
constexpr uint32_t kQuorumTypesLevel = 0x020303FFu;  // at most this: normal quorum only
constexpr uint32_t kPeerDomainHandleLevel = 0x020302FFu;  // at most this: the framework's handle
// An interface the harvest marked unusable, or one excluded: it carries no heartbeat.
constexpr uint32_t kNoHeartbeat = 0x08000000u | HB_EXCLUDED;

struct ErrorFree {
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorFree>;

void record(KVQTargetVector& list, const char* name, cu_error_t* e) {
  ErrorPtr p(e);
  list.addError(name, e);
}

// The examination's view: the targets in request order (the parallel runs reorder the vector).
struct Examined {
  KVQTargetVector& targets;
  std::vector<HarvestInfo*>& order;
  SettledMembers& out;

  // Takes order[i] out of the request and frees it.
  void remove(size_t i) {
    HarvestInfo* t = order[i];
    order.erase(order.begin() + std::ptrdiff_t(i));
    // Marked local before a later duplicate removed it: the survivor, examined later, is.
    if (out.localTarget == t) out.localTarget = nullptr;
    for (int k = 0; k < targets.getNumTargets(); ++k)
      if (targets.getTargetByIndex(k) == t) return targets.removeTargetByIndex(k);
  }
};

// Two addresses of one node: the later one is reported, the earlier one used.
void checkOwnAddresses(KVQTargetVector& list, const HarvestInfo* t, const char* fn) {
  const int n = t->getNumNetworkInterfaces();
  for (int j = 0; j + 1 < n; ++j) {
    const NetIfInfo* x = t->getNetIfInfo(j);
    if (!x || (x->heartbeatActive & kNoHeartbeat)) continue;
    for (int k = j + 1; k < n; ++k) {
      const NetIfInfo* y = t->getNetIfInfo(k);
      if (!y || (y->heartbeatActive & kNoHeartbeat) || y->pIpAddr != x->pIpAddr) continue;
      record(list, t->getHostName(), pkg_error(35, 76, fn, __LINE__, kSource, nullptr, y->pIpAddr.c_str()));
      break;
    }
  }
}

// Against every later target. False when this target was removed.
bool checkAgainstLater(Examined& w, size_t i, const char* fn) {
  HarvestInfo* a = w.order[i];
  for (size_t j = i + 1; j < w.order.size();) {
    HarvestInfo* b = w.order[j];
    if (!b->hasBeenHarvested()) {  // removed at its own turn; it has nothing to compare
      ++j;
      continue;
    }
    const int r = a->compare(*b);
    if (r == 1 || r == -1) {
      const bool aGoes = a->getNodeNumber() >= b->getNodeNumber();
      HarvestInfo* goes = aGoes ? a : b;
      HarvestInfo* stays = aGoes ? b : a;
      record(w.targets, goes->getHostName(),
             pkg_error(31, r == 1 ? 67 : 68, fn, __LINE__, kSource, nullptr, stays->getHostName()));
      if (aGoes) {
        w.remove(i);
        return false;
      }
      w.remove(j);
      continue;
    }
    if (r >= 100) {
      const NetIfInfo* ni = a->getNetIfInfo(r - 100);
      record(w.targets, b->getHostName(),
             pkg_error(35, 75, fn, __LINE__, kSource, nullptr, ni ? ni->pIpAddr.c_str() : "", a->getHostName()));
      break;
    }
    ++j;
  }
  return true;
}

// What makes a harvested answer unusable for settling (null: nothing); *rc the security
// library's code for a configuration that does not read. Nodes from the security level on
// answer their configuration.
const char* unusableAnswer(const HarvestInfo* t, int* rc) {
  if (t->getNodeId() == 0) return "harvest answer without a node id";
  const uint32_t level = cvtVersionToNumeric(t->getVORNVersion());
  if (level == 0) return "harvest answer without a code level";
  if (compareVORNVersions(level, kSecurityLevel, 0) < 0) return nullptr;
  const std::vector<uint8_t>& cfg = t->getSecCfgInfo();
  const sec_buffer_desc one{int32_t(cfg.size()), const_cast<uint8_t*>(cfg.data())};
  sec_buffer_desc read{0, nullptr};
  const int r = sec_reconcile_cfg_v(1, &one, &read);
  sec_release_buffer(&read);
  if (r == 0) return nullptr;
  *rc = r;
  return "sec_reconcile_cfg_v";
}

bool hasIPv4Heartbeat(const HarvestInfo* t) {
  for (int k = 0; k < t->getNumNetworkInterfaces(); ++k) {
    const NetIfInfo* ni = t->getNetIfInfo(k);
    in_addr a{};
    if (ni && !(ni->heartbeatActive & kNoHeartbeat) && inet_pton(AF_INET, ni->pIpAddr.c_str(), &a) == 1) return true;
  }
  return false;
}

std::string hexHandle(const vn_resource_handle_t& h) {
  char b[CU_RH_TEXT_SIZE] = {};
  cu_format_rsrc_handle_1(&h, b, sizeof b);
  return b;
}

}  // namespace

bool PeerDomainRccp::VORNVerSupportsCSSK(uint32_t packedVersion) {
  return compareVORNVersions(packedVersion, kSecurityLevel, 0) >= 0;
}

void settleMembers(PeerDomainRccp* pd, const CreateRequest& req, SettledMembers& out) {
  static const char* const fn = "PeerDomainRccp::defineResource";
  KVQTargetVector& targets = out.targets;
  const char* locale = req.locale.empty() ? nullptr : req.locale.c_str();

  // The targets, one a name, in request order.
  for (uint32_t i = 0; i < req.numNames(); ++i) {
    const char* name = req.names->elements[i].ptr_char;
    if (!name) name = "";
    auto* h = new HarvestInfo(name);
    targets.addTarget(h);
    try {
      h->addIpAddr(name, IPADDR_ORDINARY);
    } catch (const vorn_base::CErrorException&) {
      // Reported under the name by the preparation.
    }
    const uint32_t number = req.nodeNumberAt(i);
    h->setNodeNumber(number);
    h->setIsQuorumNode(req.quorumFlagAt(i));
    h->setIsPreferredGSGL(req.preferredFlagAt(i));
    if (number > out.maxNodeNumber) out.maxNodeNumber = number;
  }
  targets.setFanout(req.fanout);

  if (settleSteps.prep)
    settleSteps.prep(&targets, int(req.continueOnError));
  else
    pd->prepTargets(&targets, int(req.continueOnError));
  std::vector<HarvestInfo*> order;
  for (int i = 0; i < targets.getNumTargets(); ++i)
    if (auto* h = dynamic_cast<HarvestInfo*>(targets.getTargetByIndex(i))) order.push_back(h);

  // Rig tests pause here to take a node away between its key fetch and its harvest.
  if (testPointHook) testPointHook("harvest", nullptr);
  // The new domain has no handle yet: the nodes are asked with an all-zero one.
  const vn_resource_handle_t none{};
  if (settleSteps.harvest)
    settleSteps.harvest(&targets);
  else
    pd->harvestRemoteNodes(HARVEST_OP_HARVEST, req.name.c_str(), &none, int(req.tsPort), int(req.gsPort),
                           int(req.kvqPort), &targets);

  std::vector<sec_buffer_desc> secCfgs;
  try {
    secCfgs.reserve(order.size());
  } catch (const std::bad_alloc&) {
    throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "malloc", ENOMEM);
  }

  const uint64_t self = pd->getVuva()->getNodeId();
  const char* csskName = req.csskType ? VORNParametersRccp::cvtCSSKTypeToStr(req.csskType) : nullptr;
  Examined w{targets, order, out};
  bool first = true;
  for (size_t i = 0; i < order.size();) {
    HarvestInfo* t = order[i];
    if (!t->hasBeenHarvested()) {
      w.remove(i);
      continue;
    }
    const char* host = t->getHostName();
    // Another node's answer: one that names no node id or code level, or whose security
    // configuration does not read, is that node's error, and the node is left out as an
    // unharvested one is (the reconciliation would fail the whole domain).
    int rc = EPROTO;
    if (const char* what = unusableAnswer(t, &rc)) {
      record(targets, host, vorn_rmf::RMMapExceptionToError(vorn_rmf::RMOperError(fn, __LINE__, kSource, what, rc)));
      w.remove(i);
      continue;
    }
    if (t->getNodeId() == self) {
      out.localIncluded = 1;
      out.localTarget = t;
      out.localNodeNumber = t->getNodeNumber();
      t->disable();
    }
    const char* text = t->getVORNVersion() ? t->getVORNVersion() : "";
    const uint32_t packed = cvtVersionToNumeric(text);
    if (first) {
      out.version = text;
      out.versionNum = packed;
      first = false;
    } else {
      if (packed != out.versionNum) out.mixedVersions = 1;
      if (compareVORNVersions(packed, out.versionNum, 1) < 0) {
        out.version = text;
        out.versionNum = packed;
      }
    }
    if (req.csskType) {
      if (PeerDomainRccp::VORNVerSupportsCSSK(out.versionNum)) {
        const std::vector<uint32_t>& types = t->getCSSKTypes();
        bool found = false;
        for (size_t k = types.size(); k-- > 0 && !found;) found = types[k] == req.csskType;
        if (!found)
          record(targets, host, pkg_error(26, 137, fn, __LINE__, kSource, nullptr, host, csskName ? csskName : ""));
      } else {
        record(targets, host, pkg_error(32, 136, fn, __LINE__, kSource, nullptr, text, host));
      }
    }
    checkOwnAddresses(targets, t, fn);
    if (checkAgainstLater(w, i, fn)) ++i;
  }
  // The members' security configurations, gathered once the duplicates are gone (a removed
  // target's bytes are freed with it).
  for (HarvestInfo* t : order)
    if (compareVORNVersions(cvtVersionToNumeric(t->getVORNVersion()), kSecurityLevel, 0) >= 0) {
      const std::vector<uint8_t>& cfg = t->getSecCfgInfo();
      secCfgs.push_back({int32_t(cfg.size()), const_cast<uint8_t*>(cfg.data())});
    }

  // With no member left the level is unknown: only the nodes' problems are told.
  if (!order.empty()) {
    if (cu_error_t* e = PeerNodeRccp::quorumAndPreferredGSGLNodesSupported(out.versionNum, 1, 1, req.quorumFlags,
                                                                           req.preferredFlags)) {
      ErrorPtr hold(e);
      DRDException(fn, __LINE__, kSource, e);
    }
    if (out.versionNum <= kQuorumTypesLevel && req.quorumType != 0)
      DRDException(fn, __LINE__, kSource, 44, 117, "2.3.4.0");
    if (out.versionNum <= kPeerDomainHandleLevel) {
      pd->makeResourceHandles(pd->getVuva()->getNodeNumber(), 0, 1, &out.rh);
    } else if (cu_mk_resource_handle_pd_1(pd->getClassId(), &out.rh) != 0) {
      throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "cu_mk_resource_handle_pd_1", errno ? errno : EIO);
    }
  }

  if (targets.getNumErrors() && (!req.continueOnError || order.empty())) {
    ErrorPtr header(pkg_error(21, 44, fn, __LINE__, kSource, nullptr));
    ErrorPtr all(targets.getCompositeError(header.get(), 21, 0, locale));
    targets.emptyList();
    DRDException(fn, __LINE__, kSource, all.get());
  }

  // The topology daemon heartbeats over IPv4 only: a member without such an address could
  // never join.
  {
    vorn_rmf::RMErrorList noIPv4;
    for (HarvestInfo* t : order)
      if (!hasIPv4Heartbeat(t)) {
        cu_error_t* e = nullptr;
        cu_pkg_error_1(&e, 4, nullptr, nullptr, 0, 0,
                       "The node has no usable IPv4 address; every member of a domain needs one for heartbeating.\n");
        if (e) {
          noIPv4.addError(t->getHostName(), e);
          cu_rel_error_1(e);
        }
      }
    if (noIPv4.getNumErrors()) {
      ErrorPtr header(pkg_error(4, 10, fn, __LINE__, kSource, nullptr));
      ErrorPtr all(noIPv4.getCompositeError(header.get(), 4, 0, locale));
      DRDException(fn, __LINE__, kSource, all.get());
    }
  }

  if (secCfgs.size() > 1) {
    sec_buffer_desc common{0, nullptr};
    const int rc = sec_reconcile_cfg_v(int(secCfgs.size()), secCfgs.data(), &common);
    if (rc) {
      sec_release_buffer(&common);
      throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "sec_reconcile_cfg_v", rc);
    }
    if (!common.value || common.length <= 0) {
      sec_release_buffer(&common);
      DRDException(fn, __LINE__, kSource, 26, 138);
    }
    const auto* v = static_cast<const uint8_t*>(common.value);
    out.commonSecCfg.assign(v, v + common.length);
    sec_release_buffer(&common);
  }
  out.numSecCfgs = uint32_t(secCfgs.size());
  out.members = order;
}

std::vector<std::string> settledTable(const SettledMembers& s) {
  std::vector<std::string> lines;
  char b[512];
  std::string common;
  for (uint8_t c : s.commonSecCfg) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", c);
    common += x;
  }
  for (const HarvestInfo* t : s.members) {
    std::string addrs;
    for (int k = 0; k < t->getNumNetworkInterfaces(); ++k)
      if (const NetIfInfo* ni = t->getNetIfInfo(k)) addrs += (addrs.empty() ? "" : ",") + ni->pIpAddr;
    std::snprintf(b, sizeof b, "settled member %s number=%u nodeid=0x%016llx version=%s quorum=%u preferred=%u local=%d addrs=%s",
                  t->getHostName(), t->getNodeNumber(), static_cast<unsigned long long>(t->getNodeId()),
                  t->getVORNVersion() ? t->getVORNVersion() : "", t->getIsQuorumNode(), t->getIsPreferredGSGL(),
                  t == s.localTarget ? 1 : 0, addrs.c_str());
    lines.emplace_back(b);
  }
  std::snprintf(b, sizeof b,
                "settled domain members=%zu version=%s mixed=%u local=%d localnumber=%u maxnumber=%u seccfgs=%u "
                "warnings=%u handle=%s seccfg=%s",
                s.members.size(), s.version.c_str(), s.mixedVersions, s.localIncluded, s.localNodeNumber,
                s.maxNodeNumber, s.numSecCfgs, s.targets.getNumErrors(), hexHandle(s.rh).c_str(), common.c_str());
  lines.emplace_back(b);
  return lines;
}

}  // namespace domainrm
