// Adding nodes to the domain: a define request of ZRQ.PeerNode checked, the new nodes resolved,
// trusted, harvested and examined, numbered and proposed to the group as one update; then the
// whole configuration placed on them. Nothing but this node's trusted host list changes before
// the group has agreed.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "pn_errors.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/drm_pgmsg.h"
#include "vn/peernode.h"
#include "vn/pn_define.h"
#include "vn/rmf_tables.h"
#include "vn/sec.h"
#include "vn/sec_cfg.h"

namespace domainrm {

// Each of its hooks, when set, is called in place of the matching method of the domain's class
// object; an unset hook leaves that method in use.
AddNodeRemoteSteps addNodeRemoteSteps;

namespace {

using vorn_rmf::rm_attribute_value;

constexpr const char* kSource = "PeerNode";
constexpr int32_t kName = 0, kNodeList = 3, kCritRsrcProtMethod = 9, kIsQuorumNode = 10, kIsPreferredGSGL = 11;
constexpr int32_t kLastAttr = 11;
constexpr uint32_t kMaxNodeNumber = 2047;
constexpr uint32_t kSecurityLevel = 0x02040700u;  // security configurations and shared keys
constexpr uint32_t kExcludedInterface = 0x10000000u;

const vorn_rmf::RMClassDef& nodeClass() { return *static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[2].data); }
// Indexes the table without a range check, so an id taken from a request must first be tested
// against kLastAttr.
const vorn_rmf::RMPersAttrDefs& attr(int32_t id) { return nodeClass().pPersResAttrs[id]; }
// Bit id % 8 of byte id / 8: id 10 is bit 2 of byte 1. A null mask contains no id.
bool inMask(const uint8_t* mask, int32_t id) { return mask && (mask[id / 8] & (1u << (id % 8))); }

using pn::badId;
using pn::common;

struct ErrorFree {
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorFree>;

// Takes ownership of e. The holder is built before the call, so the error is released even when
// addError throws; callers must not touch it afterwards.
void record(KVQTargetVector& list, const char* name, cu_error_t* e) {
  ErrorPtr p(e);
  list.addError(name, e);
}

// One options element as an array of `type`: null, or the array (null itself for an absent one).
bool arrayOf(const vn_structured_data_t* opts, uint32_t elem, vn_data_type_t type, const vn_array_t** out) {
  *out = nullptr;
  // The tag is compared before the union is read, since the pointer means nothing under another
  // type. False covers both an element beyond the count and one of the wrong type; true may still
  // leave a null array, so callers test for both.
  if (elem >= opts->element_count || opts->elements[elem].data_type != type) return false;
  *out = opts->elements[elem].value.ptr_array;
  return true;
}

// The link is read before the entry is deleted. An empty list is fine.
void freeNetIfs(NetIfInfo* list) {
  while (list) {
    NetIfInfo* next = list->pNext;
    delete list;
    list = next;
  }
}

// What the request holds until it returns, released in any case.
struct Work {
  KVQTargetVector targets;
  // The targets in request order: the parallel runs reorder the vector, the examination and
  // the reply go by the request.
  std::vector<HarvestInfo*> order;
  KVQTargetVector existing;
  NodeIdMap* map = nullptr;
  NetIfInfo* ifs = nullptr;
  void* cfg = nullptr;
  sec_buffer_desc localSec{0, nullptr};
  PeerDomainRcp* domain = nullptr;
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  ~Work() {
    PeerNodeRccp::freeNodeIdMap(map);
    freeNetIfs(ifs);
    std::free(cfg);
    sec_release_buffer(&localSec);
    // domain is dereferenced whenever vu is set, so it has to be assigned before the update is
    // obtained. Pending changes are dropped before the update is given back.
    if (vu) {
      vu->clearUpdates();
      domain->releaseVerUpd();
    }
  }
};

// The cast is unchecked: it holds for lists filled with HarvestInfo objects, as addTarget and
// collectExisting do.
HarvestInfo* harvestTarget(KVQTargetVector& v, int i) { return static_cast<HarvestInfo*>(v.getTargetByIndex(i)); }

// Takes order[i] out of the request (and frees it).
void removeTarget(Work& w, size_t i) {
  // The pointer is saved before the erase because the two containers may be ordered differently;
  // the vector is searched by address, not by i. Afterwards the target is gone, so its name or
  // handle must have been used before the call.
  HarvestInfo* t = w.order[i];
  w.order.erase(w.order.begin() + std::ptrdiff_t(i));
  for (int k = 0; k < w.targets.getNumTargets(); ++k)
    if (w.targets.getTargetByIndex(k) == t) return w.targets.removeTargetByIndex(k);
}

// A new target for a name from the request: the name is its first address when it resolves;
// one that does not is left to the preparation, which reports it under the name.
void addTarget(KVQTargetVector& v, const char* name, uint32_t number, uint32_t isQuorumNode, uint32_t isPreferred) {
  auto* h = new HarvestInfo(name);
  v.addTarget(h);
  h->setNodeNumber(number);
  h->setIsQuorumNode(isQuorumNode);
  h->setIsPreferredGSGL(isPreferred);
  // Only CErrorException is absorbed here; any other exception ends the whole request in
  // defineResource's handler.
  try {
    h->addIpAddr(name, IPADDR_ORDINARY);
  } catch (const vorn_base::CErrorException&) {
  }
}

// The configured interfaces of the domain's nodes, one entry a node of the map.
void collectExisting(Work& w, NetIfInfo* all) {
  while (all) {
    NetIfInfo* ni = all;
    all = all->pNext;
    // Each entry is cut loose first, so that the target receives a single interface and not the
    // rest of the chain.
    ni->pNext = nullptr;
    if (PeerNodeRccp::lookupNodeNumber(w.map, ni->nodeId, nullptr) < 0) {
      debugf(1, "Target (Name=%s IP=%s NodeId=0x%llx) is not found from peer nodes and ignored", ni->pName.c_str(),
             ni->pIpAddr.c_str(), static_cast<unsigned long long>(ni->nodeId));
      delete ni;
      continue;
    }
    // A node's first interface creates its target and later ones find it by node id, so three
    // interfaces of one node give one target with three interfaces.
    auto* e = dynamic_cast<HarvestInfo*>(w.existing.getTargetByNodeId(ni->nodeId));
    if (!e) {
      const char* name = PeerNodeRccp::lookupNodeName(w.map, ni->nodeId);
      e = new HarvestInfo(name ? name : "");
      e->setNodeId(ni->nodeId);
      w.existing.addTarget(e);
    }
    e->addNetworkInterface(ni);
  }
}

// Steps c to e of a target's examination: problems recorded, the target stays.
void examineOwn(Work& w, HarvestInfo* t, uint32_t level, uint32_t csskType, const char* fn) {
  const char* name = t->getName();
  // Nodes below this level skip the comparison of configurations. That alone is no error for them;
  // it becomes one only when a shared key type is configured, which is tested next.
  if (compareVORNVersions(level, kSecurityLevel, 0) >= 0) {
    const std::vector<uint8_t>& theirs = t->getSecCfgInfo();
    // Both descriptors borrow their memory, one from the request's state and one from the target's
    // vector, so only the reconciled result is released here.
    sec_buffer_desc cfgs[2] = {w.localSec, {int32_t(theirs.size()), const_cast<uint8_t*>(theirs.data())}};
    sec_buffer_desc common{0, nullptr};
    const int rc = sec_reconcile_cfg_v(2, cfgs, &common);
    // Evaluated before the release, because the buffer may not be looked at afterwards.
    const bool none = common.length <= 0 || !common.value;
    sec_release_buffer(&common);
    // A failing call aborts the whole request, whereas an empty common configuration is a problem
    // of this one target and is just recorded.
    if (rc) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "sec_reconcile_cfg_v", rc);
    if (none) record(w.targets, name, pkg_error(26, 139, fn, __LINE__, kSource, nullptr, name));
  }
  // Zero means there is no key type to match, and the check is skipped.
  if (csskType) {
    if (compareVORNVersions(level, kSecurityLevel, 0) < 0) {
      const char* level = t->getVORNVersion();
      record(w.targets, name, pkg_error(32, 136, fn, __LINE__, kSource, nullptr, level ? level : "", name));
    } else {
      const std::vector<uint32_t>& types = t->getCSSKTypes();
      bool found = false;
      // Counts down without running below zero: with three types, k takes the values 2, 1 and 0.
      // The loop stops at the first match.
      for (size_t k = types.size(); k-- > 0 && !found;) found = types[k] == csskType;
      if (!found) {
        const char* typeName = VORNParametersRccp::cvtCSSKTypeToStr(csskType);
        record(w.targets, name, pkg_error(26, 137, fn, __LINE__, kSource, nullptr, name, typeName ? typeName : ""));
      }
    }
  }
  const int n = t->getNumNetworkInterfaces();
  for (int a = 0; a < n; ++a) {
    const NetIfInfo* x = t->getNetIfInfo(a);
    if (!x || (x->heartbeatActive & kExcludedInterface)) continue;
    // Each interface is compared with the later ones only and reports at most one match. Three
    // interfaces sharing an address give two errors: the first against the second, and the second
    // against the third.
    for (int b = a + 1; b < n; ++b) {
      const NetIfInfo* y = t->getNetIfInfo(b);
      if (!y || (y->heartbeatActive & kExcludedInterface) || y->pIpAddr != x->pIpAddr) continue;
      record(w.targets, name, pkg_error(35, 76, fn, __LINE__, kSource, nullptr, y->pIpAddr.c_str()));
      break;
    }
  }
}

const char* interfaceAddress(const HarvestInfo* t, int index) {
  const NetIfInfo* ni = t->getNetIfInfo(index);
  return ni ? ni->pIpAddr.c_str() : "";
}

// Step f and g: A against the later targets and the domain's nodes. False when A was removed.
bool examineAgainstOthers(Work& w, size_t i, const char* fn) {
  HarvestInfo* a = w.order[i];
  for (size_t j = i + 1; j < w.order.size();) {
    HarvestInfo* b = w.order[j];
    if (!b->hasBeenHarvested()) {  // removed at its own turn; it has nothing to compare
      ++j;
      continue;
    }
    // Two kinds of result are acted on: 1 or -1 means one of the pair has to go, and 100 or more
    // means an address conflict, with the index of A's interface added to 100. So 102 points at
    // A's interface 2.
    const int r = a->compare(*b);
    if (r == 1 || r == -1) {
      // The lower node number wins, whatever the request order: of numbers 7 and 4, the target
      // with 4 stays. This needs the numbers to be assigned before the examination.
      const bool aStays = a->getNodeNumber() < b->getNodeNumber();
      HarvestInfo* stays = aStays ? a : b;
      HarvestInfo* goes = aStays ? b : a;
      // Recorded before the removal, while both names can still be read.
      record(w.targets, goes->getName(),
             pkg_error(31, r == 1 ? 67 : 68, fn, __LINE__, kSource, nullptr, stays->getName()));
      if (!aStays) {
        removeTarget(w, i);
        return false;
      }
      removeTarget(w, j);
      // j is not advanced, since the erase has moved the next target into its place.
      continue;
    }
    if (r >= 100) {
      record(w.targets, b->getName(),
             pkg_error(35, 75, fn, __LINE__, kSource, nullptr, interfaceAddress(a, r - 100), a->getName()));
      break;
    }
    ++j;
  }
  // Against a node already in the domain the new target always loses, whatever its number. An
  // address conflict is only recorded, and the loop goes on to the remaining nodes.
  for (int k = 0; k < w.existing.getNumTargets(); ++k) {
    HarvestInfo* e = harvestTarget(w.existing, k);
    const int r = a->compare(*e);
    if (r == 1 || r == -1) {
      record(w.targets, a->getName(), pkg_error(31, r == 1 ? 67 : 68, fn, __LINE__, kSource, nullptr, e->getName()));
      removeTarget(w, i);
      return false;
    }
    if (r >= 100)
      record(w.targets, a->getName(),
             pkg_error(35, 75, fn, __LINE__, kSource, nullptr, interfaceAddress(a, r - 100), e->getName()));
  }
  return true;
}

// The combined error of the list under a header of the catalogue.
cu_error_t* combined(KVQTargetVector& list, uint32_t id, int msg, const char* locale, const char* fn) {
  ErrorPtr header(pkg_error(id, msg, fn, __LINE__, kSource, nullptr));
  return list.getCompositeError(header.get(), id, 0, locale);
}

// The names of the array in one block laid out as a string array; null for none.
struct NameArray {
  std::vector<std::string> texts;
  std::vector<uint8_t> block;
  const vn_array_t* of(const std::vector<std::string>& names) {
    if (names.empty()) return nullptr;
    texts = names;
    // Room for the array header plus one value per name, zeroed. Two names take sizeof(vn_array_t)
    // plus two values.
    block.assign(sizeof(vn_array_t) + names.size() * sizeof(vn_value_t), 0);
    auto* a = reinterpret_cast<vn_array_t*>(block.data());
    a->element_count = uint32_t(names.size());
    for (size_t i = 0; i < texts.size(); ++i) a->elements[i].ptr_char = texts[i].data();
    return a;
  }
};

}  // namespace

bool defineNamesCritRsrcProtMethod(const rm_attribute_value* v, uint32_t n) {
  for (uint32_t i = 0; v && i < n; ++i)
    if (v[i].rm_attribute_id == kCritRsrcProtMethod) return true;
  return false;
}

// Returns the first problem found as an error the caller owns, or null. On an error, out may
// already be partly filled and must not be used.
cu_error_t* checkDefineAttributes(const rm_attribute_value* v, uint32_t n, DefineRequest* out) {
  static const char* fn = "PeerNodeRccp::defineResource";
  const vorn_rmf::RMClassDef& def = nodeClass();
  // One bit per attribute id; sixteen bits are enough for ids 0 to 11.
  uint16_t seen = 0;
  for (uint32_t i = 0; v && i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    // Has to come first: the id indexes the definition table and is used as a shift count just
    // below.
    if (id < 0 || id > kLastAttr) return badId(fn, id);
    const vorn_rmf::RMPersAttrDefs& a = attr(id);
    if (seen & (1u << id)) return pkg_error(0x18004, 2, fn, __LINE__, kSource, nullptr, a.pName);
    seen = uint16_t(seen | (1u << id));
    // The value is a union, so the type must match before the switch reads any member of it.
    if (v[i].rm_data_type != a.dataType) return common(vorn_rmf::RM_EBADTYPE, fn, a.pName);
    if (inMask(def.pInvAttrList, id)) return pkg_error(0x10006, 1, fn, __LINE__, kSource, nullptr, a.pName);
    const vn_value_t& x = v[i].rm_value;
    switch (id) {
      case kName:
        out->name = x.ptr_char;
        break;
      // Exactly one number from 1 to 2047 is accepted: {5} passes, while {0}, {2048} and {5, 6}
      // are refused.
      case kNodeList: {
        const vn_array_t* arr = x.ptr_array;
        if (!arr || arr->element_count != 1 || arr->elements[0].val_uint32 < 1 ||
            arr->elements[0].val_uint32 > kMaxNodeNumber)
          return pkg_error(34, 73, fn, __LINE__, kSource, nullptr);
        out->nodeNumber = arr->elements[0].val_uint32;
        break;
      }
      case kIsQuorumNode:
        out->isQuorumNode = x.val_uint32;
        break;
      case kIsPreferredGSGL:
        out->isPreferredGSGL = x.val_uint32;
        break;
      // The remaining ids pass the checks above but their values are not carried into the request.
      default:
        break;
    }
  }
  // A name the request gives empty names no node either.
  if (!(seen & (1u << kName)) || !out->name || !*out->name)
    return pkg_error(0x18006, 5, fn, __LINE__, kSource, nullptr, attr(kName).pName);
  return nullptr;
}

// The elements are by position: 0 the further names, 1 their node numbers, 2 the continue flag, 3
// the quorum flags, 4 the preferred flags. Trailing ones may be left out, and no options at all is
// valid.
cu_error_t* checkDefineOptions(const vn_structured_data_t* opts, DefineRequest* out) {
  static const char* fn = "PeerNodeRccp::defineResource";
  if (!opts || opts->element_count == 0) return nullptr;
  const uint32_t count = opts->element_count;
  // A null array passes, as a request without further names; an element of another type does not.
  if (!arrayOf(opts, 0, VN_CHAR_PTR_ARRAY, &out->names)) return pkg_error(2, 41, fn, __LINE__, kSource, nullptr);
  // Every further name is a node to reach: none may be missing.
  for (uint32_t i = 0; i < out->numFurther(); ++i) {
    const char* s = out->names->elements[i].ptr_char;
    if (!s || !*s) return pkg_error(2, 41, fn, __LINE__, kSource, nullptr);
  }
  if (count >= 3) {
    const vn_structured_data_element_t& e = opts->elements[2];
    if (e.data_type != VN_UINT32 || e.value.val_uint32 > 1) return pkg_error(30, 64, fn, __LINE__, kSource, nullptr);
    out->continueOnError = e.value.val_uint32;
  }
  if (count >= 2) {
    const vn_array_t* nums = nullptr;
    if (!arrayOf(opts, 1, VN_UINT32_ARRAY, &nums) ||
        (nums && nums->element_count && nums->element_count != out->numFurther()))
      return pkg_error(30, 65, fn, __LINE__, kSource, nullptr);
    if (nums && nums->element_count) {
      std::set<uint32_t> seen;
      for (uint32_t i = 0; i < nums->element_count; ++i) {
        const uint32_t k = nums->elements[i].val_uint32;
        // Numbers must differ from each other and from the one given for the named node: with node
        // number 5, both {3, 3} and {4, 5} are refused. A node number of zero means none was given
        // and is not compared.
        if (k > kMaxNodeNumber || !seen.insert(k).second || (out->nodeNumber && k == out->nodeNumber))
          return pkg_error(30, 66, fn, __LINE__, kSource, nullptr);
      }
      // Set only after the entire list has passed; until then the request reads as having no
      // chosen numbers.
      out->numbers = nums;
    }
  }
  if (count >= 5)
    if (cu_error_t* e = PeerNodeRccp::establishArrayPointerToNodeOptionsElements(opts, 4, &out->preferredFlags))
      return e;
  if (count >= 4)
    if (cu_error_t* e = PeerNodeRccp::establishArrayPointerToNodeOptionsElements(opts, 3, &out->quorumFlags))
      return e;
  return nullptr;
}

// Null without an error means the flags were absent or empty, and the caller applies its default.
// A filled array must match the names in length, because both are read with the same index: three
// names with two flags are refused.
cu_error_t* PeerNodeRccp::establishArrayPointerToNodeOptionsElements(const vn_structured_data_t* opts, uint32_t elem,
                                                                     const vn_array_t** out) {
  static const char* fn = "PeerNodeRccp::establishArrayPointerToNodeOptionsElements";
  *out = nullptr;
  const vn_array_t* a = nullptr;
  if (!opts || !arrayOf(opts, elem, VN_UINT32_ARRAY, &a)) return pkg_error(30, 153, fn, __LINE__, kSource, nullptr);
  if (!a || a->element_count == 0) return nullptr;
  const vn_array_t* names = nullptr;
  arrayOf(opts, 0, VN_CHAR_PTR_ARRAY, &names);
  if (a->element_count != (names ? names->element_count : 0u))
    return pkg_error(30, 153, fn, __LINE__, kSource, nullptr);
  *out = a;
  return nullptr;
}

// Returns 1 when an array was given and has no nonzero flag: {0, 0} gives 1, {0, 1} gives 0. A
// null array gives 0, since flags that were not given default to enabled.
int PeerNodeRccp::missingAtLeastOneEnabledNode(const vn_array_t* flags) {
  if (!flags) return 0;
  for (uint32_t i = 0; i < flags->element_count; ++i)
    if (flags->elements[i].val_uint32) return 0;
  return 1;
}

// The request is answered in one of three ways: redirected to the leader, refused by a check
// before any node is contacted, or worked through in the try block. There, changes gather in one
// version update that is proposed once, and an exception leads to the handler that answers and
// undoes.
void PeerNodeRccp::defineResource(vorn_rmf3v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                                  const rm_attribute_value* v, uint32_t n) {
  static const char* fn = "PeerNodeRccp::defineResource";
  VuvaMutexLock g(getVuva());
  // Takes the error over and releases it once the response has been given.
  auto refuse = [&](cu_error_t* e) {
    ErrorPtr p(e);
    rsp->respond(nullptr, e);
  };
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) return refuse(pkg_error(6, 12, fn, __LINE__, kSource, nullptr));
  VULck<vorn_rmf3v::RMVerUpdWrLock> wr(d);

  const uint64_t leader = d->getGroupLeader();
  // With no leader known (zero) the request is handled here, as it is on the leader itself.
  if (leader && leader != getVuva()->getNodeId()) {
    // A leader below the level would not know the attribute: it is refused here instead.
    const bool keep = d->getMixedVersions() && defineNamesCritRsrcProtMethod(v, n) &&
                      compareVORNVersions(d->getVORNActiveVersionNum(), 0x0203000au, 0) < 0;
    if (!keep) return rsp->redirect(leader);
  }

  DefineRequest req;
  if (cu_error_t* e = checkDefineAttributes(v, n, &req)) return refuse(e);
  if (cu_error_t* e = checkDefineOptions(opts, &req)) return refuse(e);
  if (cu_error_t* e = quorumAndPreferredGSGLNodesSupported(d->getVORNActiveVersionNum(), req.isQuorumNode,
                                                           req.isPreferredGSGL, req.quorumFlags, req.preferredFlags))
    return refuse(e);
  // Tested before the work starts, so a domain without quorum costs no contact with the new nodes.
  if (!haveQuorum(getVuva()->getGroupProvider(), 0, 0, 0))
    return refuse(pkg_error(33, 72, fn, __LINE__, kSource, nullptr));

  Work w;
  w.domain = d;
  const vn_resource_handle_t* drh = d->getResourceHandle();
  PeerDomainRccp* dc = d->getRccp();
  try {
    const char* locale = nullptr;
    rsp->getClientLocale(0, 5, &locale);
    w.vu = d->obtainVerUpd();

    // The named node takes its number and flags from the attributes; further nodes take theirs
    // from the option arrays. Those arrays start at the first further name, so index 0 is not the
    // named node.
    addTarget(w.targets, req.name, req.nodeNumber, req.isQuorumNode, req.isPreferredGSGL);
    for (uint32_t i = 0; i < req.numFurther(); ++i) {
      // Without an array, a further node gets number 0 before the assignment below, and both flags
      // default to 1.
      auto at = [&](const vn_array_t* a, uint32_t dflt) { return a ? a->elements[i].val_uint32 : dflt; };
      addTarget(w.targets, req.names->elements[i].ptr_char, at(req.numbers, 0), at(req.quorumFlags, 1),
                at(req.preferredFlags, 1));
    }
    // Must precede the examination, which picks between two clashing targets by node number.
    assignNewNodeNumbers(w.vu, &w.targets);

    w.targets.setFanout(getFanout());
    if (addNodeRemoteSteps.prep)
      addNodeRemoteSteps.prep(&w.targets, int(req.continueOnError));
    else
      dc->prepTargets(&w.targets, int(req.continueOnError));
    for (int i = 0; i < w.targets.getNumTargets(); ++i) w.order.push_back(harvestTarget(w.targets, i));
    if (addNodeRemoteSteps.harvest)
      addNodeRemoteSteps.harvest(&w.targets);
    else
      dc->harvestRemoteNodes(HARVEST_OP_HARVEST, d->getName(), drh, int(d->getTSPort()), int(d->getGSPort()),
                             int(d->getKVQPort()), &w.targets);

    // The map first serves to tell the domain's own nodes apart, and later receives the new ones
    // for the topology change.
    getNodeIdMap(w.vu->getTree(), uint32_t(w.targets.getNumTargets()), &w.map, 1);
    if (!w.map) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "getNodeIdMap", ENOMEM);
    uint64_t version = 0;
    NetIfInfo* configured = nullptr;
    d->getConfigInfo(&version, &configured);
    collectExisting(w, configured);

    if (const int rc = sec_get_cfg(&w.localSec)) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "sec_get_cfg", rc);
    const uint32_t csskType = pVORNParametersRccp ? pVORNParametersRccp->getCSSKType() : 0;

    // The index moves on only when a target survives; a removal brings the next one to the same
    // index.
    for (size_t i = 0; i < w.order.size();) {
      HarvestInfo* t = w.order[i];
      if (!t->hasBeenHarvested()) {
        removeTarget(w, i);
        continue;
      }
      const uint32_t level = cvtVersionToNumeric(t->getVORNVersion());
      if (!isVersionCompat(level)) {
        record(w.targets, t->getName(), pkg_error(32, 71, fn, __LINE__, kSource, nullptr));
        removeTarget(w, i);
        continue;
      }
      examineOwn(w, t, level, csskType, fn);
      if (examineAgainstOthers(w, i, fn)) ++i;
    }
    sec_release_buffer(&w.localSec);

    // Errors stop the request unless continuing was asked for and a target is left. With three
    // targets and one removed, a continue flag of 1 goes on with two; if all three were removed it
    // fails even so.
    if (w.targets.getNumErrors() && !(req.continueOnError == 1 && !w.order.empty())) {
      ErrorPtr all(combined(w.targets, 7, 77, locale, fn));
      DRDException(fn, __LINE__, kSource, all.get());
    }

    for (HarvestInfo* t : w.order) {
      NameArray names;
      addNode(w.vu, t->getName(), t->getResourceHandle(), t->getNodeId(), int32_t(t->getNodeNumber()),
              t->getVORNVersion(), t->getPublicKey(), names.of(t->getNodeNames()), t->getIsQuorumNode(),
              t->getIsPreferredGSGL());
      insNodeIdMapEntry(w.map, t->getNodeId(), t->getNodeNumber(), t->getIsQuorumNode(), nullptr);
      // The interfaces are detached from their targets and pushed onto the front of one list, so
      // Work frees them if something fails before the topology change takes them over.
      for (int k = 0; k < t->getNumNetworkInterfaces(); ++k)
        if (NetIfInfo* ni = t->getAndForgetNetIfInfo(k)) {
          ni->pNext = w.ifs;
          w.ifs = ni;
        }
    }

    // A new host key of this node travels with the same change.
    int32_t myNumber = 0;
    if (PeerNodeRcp* me = findRcpByNodeId(getVuva()->getNodeId())) {
      myNumber = me->getNodeNumber();
      // The first use caches a copy of the key known for this node, which is the base for
      // detecting a change.
      if (!pItsLocalPublicKey) pItsLocalPublicKey = me->getAndCopyPublicKey();
      if (vn_binary_t* key = getLocalLatestPublicKeyIfChanged(pItsLocalPublicKey)) {
        debugf(1, "%s: the local public key changed (%u bytes)", fn, key->length);
        // The key is held until the change has been recorded and is then freed, also when
        // recording throws.
        std::unique_ptr<vn_binary_t, decltype(&std::free)> hold(key, &std::free);
        accumulateNodeInfoChange(w.vu, me->getResourceHandle(), nullptr, nullptr, key);
      }
    }

    NetIfInfo* ifs = w.ifs;
    w.ifs = nullptr;  // the topology change takes them over
    dc->updateTopologyConfig(w.vu, d->getName(), drh, myNumber, int(d->getTSPort()), w.map, w.vu->getTree(), ifs,
                             nullptr, nullptr, nullptr, 0, 0);
    // Freed as soon as the topology is built; the null keeps the destructor from freeing it again.
    freeNodeIdMap(w.map);
    w.map = nullptr;

    DomainRMProvider* group = getVuva()->getGroupProvider();
    if (const int rc = group->send_message_proposal(UpdateConfigRequest_WithTopology, 0, nullptr, 0))
      throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "send_message", rc);

    // The new nodes get every table and file of the domain, as a binary of the stream's bytes.
    w.vu->clearUpdates();
    void* stream = nullptr;
    uint32_t len = 0;
    w.vu->bldChanges(nullptr, 0, &stream, &len);
    std::unique_ptr<void, decltype(&std::free)> holdStream(stream, &std::free);
    // Header and stream bytes share one block, owned by Work because the remote step below reads
    // it. An empty stream still gives a valid block of length 0.
    w.cfg = std::malloc(sizeof(vn_binary_t) + len);
    if (!w.cfg) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "malloc", ENOMEM);
    auto* cfg = static_cast<vn_binary_t*>(w.cfg);
    cfg->length = len;
    if (len) std::memcpy(cfg->data, stream, len);
    if (addNodeRemoteSteps.initConfig)
      addNodeRemoteSteps.initConfig(&w.targets, cfg, len);
    else
      dc->initConfigRemoteNodes(d->getName(), drh, d->getVORNActiveVersion(), d->getMixedVersions(),
                                int(d->getTSPort()), int(d->getGSPort()), int(d->getKVQPort()), cfg, len, &w.targets,
                                0, d->getQuorumType());

    // Copied by value, since the list is emptied below before the reply uses it. This is the first
    // surviving target in request order, which need not be the node named in the request if that
    // one was removed.
    const vn_resource_handle_t first = *w.order.front()->getResourceHandle();
    if (w.targets.getNumErrors()) {
      ErrorPtr all(combined(w.targets, 512, 74, locale, fn));
      // The combined error is built before the list is emptied. Once it is empty, an exception
      // from the response finds no targets, and the handler does not take the configuration away
      // again.
      w.targets.emptyList();
      rsp->respond(&first, all.get());
    } else {
      rsp->respond(&first, nullptr);
    }
  } catch (const std::exception& ex) {
    // The requester is answered before the undo, which contacts the remote nodes.
    refuse(vorn_rmf::RMMapExceptionToError(ex));
    if (w.vu) {
      w.vu->clearUpdates();
      d->releaseVerUpd();
      // Released here rather than at the end, so the update is not held during the remote removal;
      // null stops the destructor from releasing it twice.
      w.vu = nullptr;
    }
    // A node that was given the configuration gives it up again.
    if (w.targets.getNumTargets()) try {
        if (addNodeRemoteSteps.removeConfig)
          addNodeRemoteSteps.removeConfig(&w.targets);
        else
          dc->removeConfigRemoteNodes(d->getName(), drh, &w.targets);
      } catch (const std::exception&) {
      }
  }
}

}  // namespace domainrm
