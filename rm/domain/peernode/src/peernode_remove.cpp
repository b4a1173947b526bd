// Removing nodes from the domain: an undefine request of ZRQ.PeerNode resources or the class
// action DelMultipleNodes. Only offline nodes go; the quorum and preferred sets keep a member
// unless forced; the removed nodes drop their copy of the configuration (RemoveConfig) before
// the change is proposed, and every online node takes it at the commit.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/drm_pgmsg.h"
#include "vn/pn_remove.h"

namespace domainrm {

// Both entry points, undefineResources and DelMultipleNodes, end in undefineResourcesCommon, which
// either redirects to the group leader or does the removal here. There a request passes the set
// checks, then a loop that accepts or refuses each handle, then RemoveConfig on the accepted
// nodes, the topology change and the proposal to the group. Changes gather in one RMVerUpd held by
// Work, so a failure at any step drops them together. When removeNodeRemoteSteps.removeConfig is
// set, it is called in place of the domain class's own removeConfigRemoteNodes.
RemoveNodeRemoteSteps removeNodeRemoteSteps;

namespace {

using vorn_rmf::rm_attribute_value;

constexpr const char* kSource = "PeerNode";
constexpr uint32_t kNodeClassObj = 3;
constexpr int32_t kIsQuorumNode = 10, kIsPreferredGSGL = 11;
constexpr uint32_t kActionUpdateVersion = 0, kActionStart = 1, kActionStop = 2, kActionDelete = 3;
// From 2.3.0.10 on, only the group leader removes nodes.
constexpr uint32_t kLevelLeaderOnly = 0x02030009u;

// Lets unique_ptr give a cu_error_t back through cu_rel_error_1. A null error is never passed to
// it, so a holder may wrap a success.
struct ErrorFree {
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorFree>;

void freeNetIfs(NetIfInfo* list) {
  while (list) {
    // The link is read before the delete, since the entry is gone afterwards.
    NetIfInfo* next = list->pNext;
    delete list;
    list = next;
  }
}

// The element's uint32 is 1.
bool isOne(const vn_structured_data_t* sd, uint32_t elem) {
  // Presence, bounds and type are tested before the union is read, so missing or short options
  // simply give false.
  return sd && elem < sd->element_count && sd->elements[elem].data_type == VN_UINT32 &&
         sd->elements[elem].value.val_uint32 == 1;
}

// What one removal holds until it returns, released in any case.
struct Work {
  KVQTargetVector removal;
  std::vector<vn_resource_handle_t> removed;  // the accepted handles in request order
  NetIfInfo* ifs = nullptr;                   // the removal interface list
  NodeIdMap* map = nullptr;
  PeerDomainRcp* domain = nullptr;
  // Set only after domain, because release() goes through domain whenever vu is not null.
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  // Each pointer is nulled once released, so an explicit call followed by the destructor does not
  // release twice. Recorded updates are cleared before the RMVerUpd is handed back, so a refused
  // or failed removal leaves none behind.
  void release() {
    PeerNodeRccp::freeNodeIdMap(map);
    map = nullptr;
    freeNetIfs(ifs);
    ifs = nullptr;
    if (vu) {
      vu->clearUpdates();
      domain->releaseVerUpd();
      vu = nullptr;
    }
  }
  ~Work() { release(); }
};

}  // namespace

void PeerNodeRccp::undefineResources(vorn_rmf3v::RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                                     const vn_resource_handle_t* h, uint32_t n) {
  // Options that are no uint32 1 in element 0 ask for no force; they are not refused.
  undefineResourcesCommon(1, rsp, nullptr, isOne(opts, 0) ? 1 : 0, 0, h, n);
}

void PeerNodeRccp::invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                                     const vn_structured_data_t* in) {
  static const char* fn = "PeerNodeRccp::invokeClassAction";
  // Returns at once because DelMultipleNodes sends and completes the response itself; completing
  // it below as well would answer twice.
  if (actionId == kActionDelete) return DelMultipleNodes(rsp, actionId, in);
  cu_error_t* e = nullptr;
  if (actionId == kActionUpdateVersion || actionId == kActionStart || actionId == kActionStop)
    e = vorn_rmf::RMMapExceptionToError(vorn_rmf::RMOperError(fn, __LINE__, kSource, "not built", ENOSYS));
  else
    vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADACTION, fn, &e, actionId);
  ErrorPtr hold(e);
  rsp->sendError(actionId, e);
  rsp->complete();
}

// Turns the names in element 0 into node objects, all or nothing: the first bad name sets *err and
// leaves *count 0 and *out null. On success the caller owns the array and frees it with delete[];
// on failure it owns the error. With both state flags 0 a node's state is not looked at.
void PeerNodeRccp::BatchedActionGetNodeRcps(uint32_t, const vn_structured_data_t* in, int onlineOnly, int offlineOnly,
                                            cu_error_t** err, uint32_t* count, PeerNodeRcp*** out) {
  static const char* fn = "PeerNodeRccp::BatchedActionGetNodeRcps";
  *err = nullptr;
  *count = 0;
  *out = nullptr;
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) {
    *err = pkg_error(6, 12, fn, __LINE__, kSource, nullptr);
    return;
  }
  const vn_array_t* names = in && in->element_count && in->elements[0].data_type == VN_CHAR_PTR_ARRAY
                                ? in->elements[0].value.ptr_array
                                : nullptr;
  if (!names || names->element_count < 1) {
    *err = pkg_error(4, 10, fn, __LINE__, kSource, nullptr);
    return;
  }
  std::vector<PeerNodeRcp*> found;
  std::set<std::string> seen;
  for (uint32_t i = 0; i < names->element_count; ++i) {
    // A null entry becomes an empty name, since building a std::string from null is undefined. Two
    // null entries therefore count as a repeated name.
    const char* name = names->elements[i].ptr_char ? names->elements[i].ptr_char : "";
    // A repeated name fails the whole call: for n1, n2, n1 the third insert reports false and
    // error 127 names n1, although two nodes were already found.
    if (!seen.insert(name).second) {
      *err = pkg_error(4, 127, fn, __LINE__, kSource, nullptr, name);
      return;
    }
    PeerNodeRcp* r = findRcpByName(name);
    if (!r) {
      *err = pkg_error(43, 124, fn, __LINE__, kSource, nullptr, name, d->getName());
      return;
    }
    if (onlineOnly && r->getOpState() != 1) {
      *err = pkg_error(46, 125, fn, __LINE__, kSource, nullptr, name, d->getName());
      return;
    }
    if (offlineOnly && r->getOpState() != 2) {
      *err = pkg_error(16, 126, fn, __LINE__, kSource, nullptr, name, d->getName());
      return;
    }
    found.push_back(r);
  }
  *out = new PeerNodeRcp*[found.size()];
  std::copy(found.begin(), found.end(), *out);
  *count = uint32_t(found.size());
}

void PeerNodeRccp::DelMultipleNodes(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                                    const vn_structured_data_t* in) {
  cu_error_t* err = nullptr;
  uint32_t count = 0;
  PeerNodeRcp** nodes = nullptr;
  // Online nodes are left to the removal, which names them (2632-026) and removes nothing.
  BatchedActionGetNodeRcps(actionId, in, 0, 0, &err, &count, &nodes);
  if (err) {
    ErrorPtr hold(err);
    rsp->sendError(actionId, err);
    rsp->complete();
    return;
  }
  // The handles are copied by value, so the node array can be freed before the removal starts.
  // undefineResourcesCommon looks each handle up again under its locks, and a node gone by then is
  // answered as missing.
  std::vector<vn_resource_handle_t> handles;
  for (uint32_t i = 0; i < count; ++i) handles.push_back(*nodes[i]->getResourceHandle());
  delete[] nodes;
  // Force sits in element 1 here, because element 0 holds the names; an undefine request has it in
  // element 0.
  undefineResourcesCommon(0, nullptr, rsp, isOne(in, 1) ? 1 : 0, actionId, handles.data(), uint32_t(handles.size()));
}

// Moves every entry of list to the front of *head with flags set to 2, which reverses their order:
// A, B put before X gives B, A, X. The entries then belong to *head, and the caller must not free
// list.
void PeerNodeRccp::addNetIfRemovalList(NetIfInfo* list, NetIfInfo** head) {
  while (list) {
    NetIfInfo* next = list->pNext;
    list->flags = 2;
    debugf(1, "addNetIfRemovalList: %s %s", list->pName.c_str(), list->pIpAddr.c_str());
    list->pNext = *head;
    *head = list;
    list = next;
  }
}

void PeerNodeRccp::undefineResourcesCommon(int isFromUndefine, vorn_rmf3v::RMUndefineResourcesResponse* undefRsp,
                                           vorn_rmf3v::RMActionResponse* actionRsp, uint32_t force,
                                           uint32_t actionId, const vn_resource_handle_t* h, uint32_t n) {
  static const char* fn = "PeerNodeRccp::undefineResourcesCommon";
  const bool undef = isFromUndefine != 0;
  // An undefine request gets one result per handle, and a null handle adds nothing. An action has
  // no per-handle results, so the handle is ignored and the error goes to the action as a whole.
  auto answer = [&](const vn_resource_handle_t* handle, const cu_error_t* e) {
    if (undef) {
      if (undefRsp && handle) undefRsp->addResult(handle, e);
    } else if (actionRsp) {
      actionRsp->sendError(actionId, e);
    }
  };
  auto complete = [&] {
    if (undef && undefRsp) undefRsp->complete();
    if (!undef && actionRsp) actionRsp->complete();
  };

  // Locks are taken in the order mutex, version update, class, and released in reverse on every
  // return. Without a domain the second is skipped; the request goes on and is refused inside the
  // try block.
  VuvaMutexLock g(getVuva());
  PeerDomainRcp* d = pCurrentDomain;
  std::optional<VULck<vorn_rmf3v::RMVerUpdWrLock>> wr;
  if (d) wr.emplace(d);
  vorn_rmf3v::lockRccp cls(this);

  if (d) {
    const uint64_t leader = d->getGroupLeader();
    if (leader && leader != getVuva()->getNodeId() &&
        compareVORNVersions(d->getVORNActiveVersionNum(), kLevelLeaderOnly, 0) > 0) {
      debugf(1, "%s: redirected to the group leader 0x%016llx", fn, static_cast<unsigned long long>(leader));
      if (undef && undefRsp) undefRsp->redirect(leader);
      if (!undef && actionRsp) actionRsp->redirect(leader);
      return;
    }
  }

  // The quorum set and the preferred set each keep a member.
  uint32_t quorum = 0, preferred = 0;
  const vn_resource_handle_t* last = nullptr;
  for (uint32_t i = 0; h && i < n; ++i) {
    auto* r = dynamic_cast<PeerNodeRcp*>(findRcpByHandle(&h[i]));
    // An unknown handle does not count towards the sets; the loop further down answers it.
    if (!r) continue;
    if (r->getIsQuorumNode() == 1) ++quorum;
    if (r->getIsPreferredGSGL() == 1) ++preferred;
    if (r->getIsQuorumNode() == 1 || r->getIsPreferredGSGL() == 1) last = &h[i];
  }
  // With 5 nodes of which 2 are quorum nodes, removing both gives 2 >= 2 and 2 < 5, so the set
  // would be emptied. When all 5 are quorum nodes, 5 < 5 is false and the check never holds. With
  // no quorum nodes, 0 >= 0 makes it hold for any request, and last may stay null.
  const bool emptiesQuorum = quorum >= itsNumQuorumNodes && itsNumQuorumNodes < itsNumNodes;
  const bool emptiesPreferred = preferred >= itsNumPreferredGSGL && itsNumPreferredGSGL < itsNumNodes;
  bool makeAllNodesQuorumNodes = false, makeAllNodesPreferredGSGL = false;
  if (emptiesQuorum || emptiesPreferred) {
    if (!force) {
      ErrorPtr e(pkg_error(30, 154, fn, __LINE__, kSource, nullptr));
      // The request is refused whole: every handle carries the reason, the one that emptied a
      // set first.
      answer(last, e.get());
      for (uint32_t i = 0; undef && h && i < n; ++i)
        if (&h[i] != last) answer(&h[i], e.get());
      complete();
      return;
    }
    makeAllNodesQuorumNodes = emptiesQuorum;
    makeAllNodesPreferredGSGL = emptiesPreferred;
  }

  // Declared outside the try block so that the handler can still read the accepted handles.
  Work w;
  // These two flags keep a handle from being answered twice. Until validated is set no handle has
  // an answer, so an error goes to all of them. Later the loop has answered the refused ones, so
  // only the accepted ones get it: if B of A, B, C is online and the proposal fails, B keeps its
  // own error and A and C get the new one.
  bool validated = false, answered = false;
  try {
    if (!d) DRDException(fn, __LINE__, kSource, 6, 12);
    PeerDomainRccp* dc = d->getRccp();
    const vn_resource_handle_t* drh = d->getResourceHandle();
    w.domain = d;
    w.vu = d->obtainVerUpd();
    vorn_rmf::RMTree* tree = w.vu->getTree();
    getNodeIdMap(tree, 0, &w.map, 0);
    if (!w.map) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "getNodeIdMap", ENOMEM);
    validated = true;

    for (uint32_t i = 0; h && i < n; ++i) {
      cu_error_t* e = nullptr;
      try {
        auto* r = dynamic_cast<PeerNodeRcp*>(findRcpByHandle(&h[i]));
        if (!r) {
          vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENORSRC, fn, &e);
        } else if (r->getOpState() != 2) {
          e = pkg_error(16, 26, fn, __LINE__, kSource, nullptr, r->getNodeName());
        } else {
          const uint64_t id = r->getNodeId();
          if (pNetworkInterfaceRccp) pNetworkInterfaceRccp->eraseUpdatesForNode(id);
          eraseNodeUpdate(id);
          char select[32];
          buildNodeIdSelectString(select, id);
          NetIfInfo* ifs = nullptr;
          NetworkInterfaceRccp::getNetIfInfo(&ifs, tree, select);
          // Frees the interface list if a step below throws. It lets go just before the list joins
          // w.ifs, so there is one owner at a time.
          struct Hold {
            NetIfInfo* l;
            ~Hold() { freeNetIfs(l); }
          } hold{ifs};
          removeNode(w.vu, &h[i]);
          // Takes the node out of the map, so the later steps that use the map see only the nodes
          // that stay.
          rmNodeIdMapEntry(w.map, id);
          auto* t = new HarvestInfo(r->getNodeName());
          w.removal.addTarget(t);
          t->setNodeId(id);
          t->setResourceHandle(&h[i]);
          t->hasBeenSeeded(1);  // it holds the configuration: RemoveConfig reaches it
          for (NetIfInfo* x = ifs; x; x = x->pNext)
            if (!x->pIpAddr.empty()) t->addIpAddr(x->pIpAddr.c_str(), mapIpAddrType(*x));
          hold.l = nullptr;
          addNetIfRemovalList(ifs, &w.ifs);
          w.removed.push_back(h[i]);
        }
      } catch (const std::exception& ex) {
        e = vorn_rmf::RMMapExceptionToError(ex);
      }
      if (!e) continue;
      ErrorPtr hold(e);
      answer(&h[i], e);
      // An undefine request goes on with its other handles. For an action the accepted list is
      // emptied, which leads to the early exit below, where release() drops the changes already
      // recorded for earlier nodes.
      if (!undef) {
        // One refused node refuses the action whole.
        w.removed.clear();
        break;
      }
    }

    if (w.removed.empty()) {
      w.release();
      complete();
      return;
    }

    // Checked before RemoveConfig, so a refusal here comes while the removed nodes still have
    // their configuration. Types 0 and 1 need membership state 1, type 3 needs haveQuorum to be
    // non-zero, and other types pass. Force skips the check.
    if (!force) {
      DomainRMProvider* p = getVuva()->getGroupProvider();
      bool ok = true;
      switch (itsQuorumType) {
        case 0:
        case 1:
          ok = getMembershipState(p) == 1;
          break;
        case 3:
          ok = haveQuorum(p, 0, 0, 0) != 0;
          break;
        default:
          break;
      }
      if (!ok) DRDException(fn, __LINE__, kSource, 33, 72);
    }

    w.removal.setFanout(itsFanout);
    if (removeNodeRemoteSteps.removeConfig)
      removeNodeRemoteSteps.removeConfig(&w.removal);
    else
      dc->removeConfigRemoteNodes(d->getName(), drh, &w.removal);
    // A node RemoveConfig did not reach keeps its copy; it is removed all the same.
    if (w.removal.getNumErrors()) debugf(0, "%s: RemoveConfig failed on %d nodes", fn, w.removal.getNumErrors());

    // Reached only with force, when the request would empty a set: each remaining node the class
    // knows becomes a member, so the set is not left empty.
    if (makeAllNodesQuorumNodes || makeAllNodesPreferredGSGL) {
      for (uint32_t k = 0; k < w.map->usedEntries; ++k) {
        PeerNodeRcp* r = findRcpByNodeId(w.map->nodeList[k].nodeId);
        if (!r) continue;
        rm_attribute_value v[2];
        uint32_t m = 0;
        if (makeAllNodesQuorumNodes) {
          // The first line sets id and type and zeroes the value; the second stores 1 and advances
          // m. With both flags set m ends at 2, with one flag at 1, and only that many entries are
          // passed on.
          v[m] = {kIsQuorumNode, VN_UINT32, {}};
          v[m++].rm_value.val_uint32 = 1;
        }
        if (makeAllNodesPreferredGSGL) {
          v[m] = {kIsPreferredGSGL, VN_UINT32, {}};
          v[m++].rm_value.val_uint32 = 1;
        }
        w.vu->chgResource(kNodeClassObj, r->getResourceHandle(), v, m, nullptr);
      }
    }

    if (pVORNParametersRccp && pVORNParametersRccp->getCSSKType() != 0) pVORNParametersRccp->unschedAndDoUpdateCSSK();

    int32_t myNumber = 0;
    if (PeerNodeRcp* me = findRcpByNodeId(getVuva()->getNodeId())) myNumber = me->getNodeNumber();
    NetIfInfo* ifs = w.ifs;
    // Cleared before the call, so that an exception from it does not make release() free the list
    // a second time.
    w.ifs = nullptr;  // the topology change takes them over
    dc->updateTopologyConfig(w.vu, d->getName(), drh, myNumber, int(d->getTSPort()), w.map, tree, ifs, nullptr,
                             nullptr, nullptr, 0, 0);
    freeNodeIdMap(w.map);
    w.map = nullptr;

    DomainRMProvider* group = getVuva()->getGroupProvider();
    if (const int rc = group->send_message_proposal(UpdateConfigRequest_WithTopology, 0, nullptr, int(force)))
      throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "send_message", rc);

    // Success is reported only once the proposal was sent without an error; refused handles
    // already have their answer from the loop.
    for (const vn_resource_handle_t& r : w.removed) answer(&r, nullptr);
    answered = true;
    w.release();
    complete();
  } catch (const std::exception& ex) {
    ErrorPtr e(vorn_rmf::RMMapExceptionToError(ex));
    if (undef) {
      if (validated && !answered)
        for (const vn_resource_handle_t& r : w.removed) answer(&r, e.get());
      else if (!validated)
        for (uint32_t i = 0; h && i < n; ++i) answer(&h[i], e.get());
    } else {
      answer(nullptr, e.get());
    }
    complete();
    w.release();
  }
}

}  // namespace domainrm
