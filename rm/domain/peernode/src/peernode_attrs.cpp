// Class attributes of ZRQ.PeerNode: a set request checked and proposed to the group (the value
// changes on every node at the commit), change notification and monitoring of the class
// attributes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "domainrm.h"
#include "pn_errors.h"
#include "vn/drm_pgmsg.h"
#include "vn/peernode.h"
#include "vn/rmf_tables.h"

namespace domainrm {

namespace {

using vorn_rmf::rm_attribute_value;

// Serves the class attributes of ZRQ.PeerNode: setting, reading, change notification and
// monitoring. A set is checked value by value against the current domain, then either handed to
// the group leader or sent to the group as a version-update proposal; the class table isn't
// written here. Reads take their values from that table. Two atomic bit masks, with one bit per
// attribute id, record what is being watched, and the report methods skip ids whose bit is clear,
// so the bits have to be set before reporting. Attribute requests end with complete(), except a
// set that is redirected.
constexpr const char* kSource = "PeerNode";
// Persistent ids run from 0 to 10 and dynamic ones from 0 to 2. The masks depend on this: 16 bits
// for the first kind, 8 for the second, so an id above 15 or 7 would need a wider mask.
constexpr int32_t kLastAttr = 10, kLastDynAttr = 2;
constexpr int32_t kOpQuorumOverride = 5, kCritRsrcProtMethod = 6, kOpQuorumTieBreaker = 7, kQuorumType = 8,
                  kFanout = 10;
constexpr uint32_t kMinFanout = 16, kMaxFanout = 2048;

// Indexes the definition table without a range check, so callers test validId first.
const vorn_rmf::RMPersAttrDefs& attr(int32_t id) {
  return static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[2].data)->pPersClassAttrs[id];
}
bool validId(int32_t id) { return id >= 0 && id <= kLastAttr; }
uint16_t bit(int32_t id) { return uint16_t(1u << id); }

using pn::badId;
using pn::common;

// The lowest active level at which an attribute may be set (0: any), and as text.
uint32_t minimumLevel(int32_t id, const char** text) {
  switch (id) {
    case kOpQuorumOverride:
    case kCritRsrcProtMethod:
    case kOpQuorumTieBreaker:
      *text = "2.3.0.10";
      // One byte per part of the level: 2, 3, 0, 10 gives 0x0203000a. The text beside it only
      // feeds the error message, so both have to change together.
      return 0x0203000au;
    case kQuorumType:
      *text = "2.3.4.0";
      return 0x02030400u;
    case kFanout:
      *text = "2.4.2.0";
      return 0x02040200u;
    default:
      *text = "";
      return 0;
  }
}

// The level a leader must run to take the set of this attribute from another node.
uint32_t routingLevel(int32_t id) {
  switch (id) {
    case 3:
    case 4:
      return 0x02030000u;
    case kOpQuorumOverride:
    case kCritRsrcProtMethod:
    case kOpQuorumTieBreaker:
      return 0x0203000au;
    case kQuorumType:
      return 0x02030300u;
    case kFanout:
      return 0x02040200u;
    default:
      return 0;
  }
}

// The value's own check against the domain; null when it may be set.
cu_error_t* checkValue(const rm_attribute_value& v, const PeerDomainRcp* d, const char* activeTieBreaker,
                       const char* fn) {
  const int32_t id = v.rm_attribute_id;
  // Meaningful only for the uint32 attributes; the caller has already compared the data type with
  // the definition.
  const uint32_t x = v.rm_value.val_uint32;
  const uint32_t active = d->getVORNActiveVersionNum();
  // Comes before the level check, so naming the tie breaker already in force gets its own error at
  // whatever level the domain runs.
  if (id == kOpQuorumTieBreaker) {
    const char* name = v.rm_value.ptr_char;
    if (name && activeTieBreaker && std::strcmp(name, activeTieBreaker) == 0)
      return pkg_error(39, 96, fn, __LINE__, kSource, nullptr);
  }
  const char* minText = nullptr;
  const uint32_t min = minimumLevel(id, &minText);
  if (min && compareVORNVersions(active, min, 0) < 0)
    return pkg_error(32, 103, fn, __LINE__, kSource, nullptr, minText, d->getVORNActiveVersion());
  switch (id) {
    case kOpQuorumOverride:
      if (x > 1) return pkg_error(39, 89, fn, __LINE__, kSource, nullptr);
      break;
    case kCritRsrcProtMethod:
      if (x == 0 || x > 7) return pkg_error(39, 90, fn, __LINE__, kSource, nullptr);
      break;
    case kOpQuorumTieBreaker: {
      const char* name = v.rm_value.ptr_char;
      // A null name is refused like an unknown one, as is every name while the tie-breaker class
      // isn't there.
      if (!name || !pTieBreakerRccp || !pTieBreakerRccp->findRcpByName(name))
        return pkg_error(39, 88, fn, __LINE__, kSource, nullptr, name ? name : "");
      break;
    }
    case kQuorumType: {
      const uint32_t cur = d->getQuorumType();
      // Keeping the current type is accepted, and so is switching between 0 and 1. With 2 in
      // force, 2 passes and 0 is refused; from 1, 2 is refused.
      if (x != cur && !(cur <= 1 && x <= 1)) return pkg_error(39, 116, fn, __LINE__, kSource, nullptr);
      break;
    }
    case kFanout:
      // Both bounds are allowed: 16 and 2048 pass, 15 and 2049 don't.
      if (x < kMinFanout || x > kMaxFanout)
        return pkg_error(30, 123, fn, __LINE__, kSource, nullptr, int(kMinFanout), int(kMaxFanout));
      break;
    default:
      break;
  }
  return nullptr;
}

// Takes over the error and releases it after responding, so each answer needs an error object of
// its own; null reports success.
void answer(vorn_rmf3v::RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->respond(id, e);
  if (e) cu_rel_error_1(e);
}
void answerBadId(vorn_rmf3v::RMAttributeValueResponse* rsp, const char* fn, int32_t id) {
  cu_error_t* e = badId(fn, id);
  rsp->addError(id, e);
  cu_rel_error_1(e);
}

}  // namespace

void PeerNodeRccp::setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp, const rm_attribute_value* v,
                                           uint32_t n) {
  static const char* fn = "PeerNodeRccp::setClassAttrValues";
  // Taken before pCurrentDomain is read and held until the method returns.
  VuvaMutexLock g(getVuva());
  PeerDomainRcp* d = pCurrentDomain;
  // An error about the request as a whole is answered under the first attribute's id, or 0 for an
  // empty request.
  const int32_t first = n && v ? v[0].rm_attribute_id : 0;
  if (!d) {
    answer(rsp, first, pkg_error(6, 12, fn, __LINE__, kSource, nullptr));
    rsp->complete();
    return;
  }
  if (!haveQuorum(getVuva()->getGroupProvider(), 0, 0, 0)) {
    answer(rsp, first, pkg_error(33, 72, fn, __LINE__, kSource, nullptr));
    rsp->complete();
    return;
  }
  // Held across the checks and the proposal, so the values are judged and proposed under one lock.
  VULck<vorn_rmf3v::RMVerUpdWrLock> wr(d);

  const uint64_t leader = d->getGroupLeader();
  // With no known leader (0), or when this node leads, the request is handled here.
  if (leader && leader != getVuva()->getNodeId()) {
    uint32_t needed = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // The most demanding attribute decides for the whole request: QuorumType together with
      // Fanout needs 2.4.2.0.
      const uint32_t l = routingLevel(v[i].rm_attribute_id);
      if (l > needed) needed = l;
    }
    // A leader below the level would not know the attribute: the checks below refuse it here.
    if (!d->getMixedVersions() || compareVORNVersions(d->getVORNActiveVersionNum(), needed, 0) >= 0) {
      // No complete() on this path: the redirect takes the place of an answer from this node.
      rsp->redirect(leader);
      return;
    }
  }

  // All or nothing: once one value fails, every other one answers that it was not changed,
  // naming the first failing attribute for those before it and itself for those after.
  uint16_t accepted = 0;
  // Index of the first value that failed, -1 while none has. For A good, B bad, C good: A stays
  // unanswered until B fails, then A is answered naming B, B gets its own error, and C is answered
  // naming C.
  int failed = -1;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (!validId(id))
      e = badId(fn, id);
    else if (accepted & bit(id))
      e = pkg_error(0x18004, 2, fn, __LINE__, kSource, nullptr, attr(id).pName);
    else if (attr(id).properties & vorn_rmf::RM_ATTR_READ_ONLY)
      e = common(vorn_rmf::RM_EREADONLY, fn, attr(id).pName);
    else if (v[i].rm_data_type != attr(id).dataType)
      e = common(vorn_rmf::RM_EBADTYPE, fn, attr(id).pName);
    else
      e = checkValue(v[i], d, pItsTieBreaker.empty() ? nullptr : pItsTieBreaker.c_str(), fn);
    if (!e) {
      // Marks passed values only. A repeat of an accepted id is the duplicate error, while a
      // repeat of a refused id is checked afresh.
      accepted |= bit(id);
      if (failed >= 0) answer(rsp, id, common(vorn_rmf::RM_ENOTCHANGED, fn, attr(id).pName));
      continue;
    }
    // Entered once, at the first failure. The values before it all passed, so none of them has
    // been answered yet.
    if (failed < 0) {
      failed = int(i);
      const char* name = validId(id) ? attr(id).pName : "";
      for (uint32_t k = 0; k < i; ++k)
        answer(rsp, v[k].rm_attribute_id, common(vorn_rmf::RM_ENOTCHANGED, fn, name));
    }
    answer(rsp, id, e);
  }

  // Nothing is proposed unless every value passed; an empty request goes straight to completion.
  if (failed < 0 && n) {
    vorn_rmf3v::RMVerUpd* vu = nullptr;
    try {
      vu = d->obtainVerUpd();
      vu->chgClass(3, v, n, nullptr);
      const int rc = getVuva()->getGroupProvider()->send_message_proposal(UpdateConfigRequest_NoTopology, 0, nullptr, 0);
      // Thrown so that a refused send shares the handler below with the other failures; that
      // handler gives the cause under the first id.
      if (rc) throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "DomainRMProvider::send_message", rc);
      // The framework's completion answers an id nobody answered as failed: the proposed ones
      // are answered here.
      for (uint32_t i = 0; i < n; ++i) rsp->respond(v[i].rm_attribute_id, nullptr);
    } catch (const std::exception& ex) {
      answer(rsp, first, vorn_rmf::RMMapExceptionToError(ex));
    }
    // Runs after success and failure alike, and is skipped when obtaining the update itself threw.
    // The pending changes are cleared before the update is given back.
    if (vu) {
      vu->clearUpdates();
      d->releaseVerUpd();
    }
  }
  rsp->complete();
}

// Only adds the change to an update the caller holds. Range and level aren't checked and nothing
// is sent; both are left to the caller.
void PeerNodeRccp::updFanout(vorn_rmf3v::RMVerUpd* vu, uint32_t fanout) {
  rm_attribute_value v{kFanout, VN_UINT32, {}};
  v.rm_value.val_uint32 = fanout;
  vu->chgClass(3, &v, 1, nullptr);
}

// ---- Notification and monitoring ----------------------------------------------------------------

void PeerNodeRccp::enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                                    uint32_t n) {
  std::vector<int32_t> on;
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id)) {
      answerBadId(rsp, "PeerNodeRccp::enablePersClassAttrsNotification", id);
      continue;
    }
    // fetch_or returns the old mask, so testing and setting are one atomic step. An id that was
    // already on, or is repeated in this request, isn't reported again.
    if (itsNotificationFlags.fetch_or(bit(id)) & bit(id)) continue;
    setNotificationFlag(id);
    on.push_back(id);
  }
  if (!on.empty()) {
    // The flags are already set, so failing to read the first values doesn't undo the enabling.
    try {
      reportPersAttributeValues(on.data(), uint32_t(on.size()), rsp);
    } catch (const std::exception&) {
    }
  }
  rsp->complete();
}

// Switching off an id that wasn't on also counts as success.
void PeerNodeRccp::disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                                     uint32_t n) {
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id)) {
      answer(rsp, id, badId("PeerNodeRccp::disablePersClassAttrsNotification", id));
      continue;
    }
    // The complement is computed as an int and cut back to the mask's width: id 1 gives 0xfffd.
    itsNotificationFlags.fetch_and(uint16_t(~bit(id)));
    clearNotificationFlag(id);
    rsp->respond(id, nullptr);
  }
  rsp->complete();
}

// Unlike enabling notification, this reports an id again even if it was already monitored; repeats
// within the request are dropped by reportDynAttributeValues.
void PeerNodeRccp::startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                             const vorn_rmf::rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> on;
  for (uint32_t i = 0; m && i < n; ++i) {
    const int32_t id = m[i].rm_attribute_id;
    if (id < 0 || id > kLastDynAttr) {
      answerBadId(rsp, "PeerNodeRccp::startMonitoringClassAttrs", id);
      continue;
    }
    // Must precede the report below, which leaves out ids whose bit is clear.
    itsMonitoringFlags.fetch_or(uint8_t(bit(id)));
    setMonitoringFlag(id);
    on.push_back(id);
  }
  if (!on.empty()) reportDynAttributeValues(on.data(), uint32_t(on.size()), rsp);
  rsp->complete();
}

void PeerNodeRccp::stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id > kLastDynAttr) {
      answer(rsp, id, badId("PeerNodeRccp::stopMonitoringClassAttrs", id));
      continue;
    }
    itsMonitoringFlags.fetch_and(uint8_t(~bit(id)));
    clearMonitoringFlag(id);
    rsp->respond(id, nullptr);
  }
  rsp->complete();
}

// With a response the values answer that request; with null they go out as a change notification.
void PeerNodeRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  uint8_t taken = 0;
  // Read once, so the whole call works from one state of the mask.
  const uint8_t on = itsMonitoringFlags.load();
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id > kLastDynAttr || (taken & bit(id)) || !(on & bit(id))) continue;
    taken |= uint8_t(bit(id));
    // No table is consulted: each dynamic attribute goes out as VN_UNKNOWN with 1 in its 32-bit
    // field.
    rm_attribute_value a{id, VN_UNKNOWN, {}};
    a.rm_value.val_uint32 = 1;
    out.push_back(a);
  }
  if (out.empty()) return;
  if (rsp)
    rsp->addValues(out.data(), uint32_t(out.size()));
  else
    notifyDynamicClassAttrsModified(out.data(), uint32_t(out.size()));
}

void PeerNodeRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) {
  std::vector<int32_t> asked;
  uint16_t taken = 0;
  const uint16_t on = itsNotificationFlags.load();
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id) || (taken & bit(id)) || !(on & bit(id))) continue;
    taken |= bit(id);
    asked.push_back(id);
  }
  if (asked.empty()) return;
  std::vector<rm_attribute_value> out(asked.size());
  std::vector<vn_data_type_t> types(asked.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(asked.size(), vn_value_t{});
  // Without a domain or an open table there is nothing to read, and the defaults below are
  // reported.
  const bool fromTable = pCurrentDomain && pItsClassTable;
  if (fromTable) {
    std::vector<const char*> cols;
    for (int32_t id : asked) cols.push_back(attr(id).pName);
    pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  }
  for (size_t k = 0; k < asked.size(); ++k) {
    out[k].rm_attribute_id = asked[k];
    if (fromTable && types[k] != VN_UNKNOWN) {
      out[k].rm_data_type = types[k];
      out[k].rm_value = vals[k];
    } else {
      // The fallback keeps the declared type with a zeroed value, so Fanout reads 0 here, not its
      // minimum of 16. Strings get the shared empty string rather than null.
      out[k].rm_data_type = attr(asked[k]).dataType;
      if (out[k].rm_data_type == VN_CHAR_PTR) out[k].rm_value.ptr_char = const_cast<char*>(cu_ptr_empty_char_1);
    }
  }
  if (rsp)
    rsp->addValues(out.data(), uint32_t(out.size()));
  else
    notifyPersistentClassAttrsModified(out.data(), uint32_t(out.size()));
  // Freed only now because out holds the same pointers. Going through vals rather than out keeps
  // the shared empty string from being freed.
  for (size_t k = 0; k < vals.size(); ++k)
    if (cu_dtc_is_ptr(types[k])) std::free(vals[k].ptr_void);
}

// ---- Reading, routing, refresh ------------------------------------------------------------------

void PeerNodeRccp::getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) {
  static const char* fn = "PeerNodeRccp::getClassAttributeValues";
  std::vector<int32_t> queued;
  uint16_t seen = 0;
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    cu_error_t* e = nullptr;
    if (!validId(id))
      e = badId(fn, id);
    else if (seen & bit(id))
      e = pkg_error(0x18004, 2, fn, __LINE__, kSource, nullptr, attr(id).pName);
    else if (!pCurrentDomain)
      e = pkg_error(6, 12, fn, __LINE__, kSource, nullptr);
    else
      queued.push_back(id);
    // Marked even when the id got an error, unlike in a set. Without a domain, asking for 3 twice
    // gives the no-domain error and then the duplicate error.
    if (validId(id)) seen |= bit(id);
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  if (!queued.empty() && pItsClassTable) {
    std::vector<const char*> cols;
    for (int32_t id : queued) cols.push_back(attr(id).pName);
    std::vector<vn_data_type_t> types(queued.size(), VN_UNKNOWN);
    std::vector<vn_value_t> vals(queued.size(), vn_value_t{});
    try {
      // An id is queued only when pCurrentDomain is set, so both locks have an object. They cover
      // the table read and the handing over of the values.
      VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
      VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
      pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
      for (size_t k = 0; k < queued.size(); ++k) {
        rm_attribute_value v{queued[k], types[k], vals[k]};
        rsp->addValues(&v, 1);
      }
    } catch (const std::exception& ex) {
      // One error object serves all queued ids and is released once, after the loop.
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      for (int32_t id : queued) rsp->addError(id, err);
      if (err) cu_rel_error_1(err);
    }
    // Outside the try block, so strings already read are freed after an exception too.
    for (size_t k = 0; k < vals.size(); ++k)
      if (cu_dtc_is_ptr(types[k])) std::free(vals[k].ptr_void);
  }
  rsp->complete();
}

// Only the two ACL operations name another node. 0 comes back for the others, and also when there
// is no domain, no known leader, or this node leads.
uint64_t PeerNodeRccp::getTargetNodeId(int classOp) {
  if (classOp != vorn_rmf::core::RM_CLSOPS_SET_ACL && classOp != vorn_rmf::core::RM_CLSOPS_SET_NEW_RES_ACL) return 0;
  if (!pCurrentDomain) return 0;
  const uint64_t leader = pCurrentDomain->getGroupLeader();
  return leader && leader != getVuva()->getNodeId() ? leader : 0;
}

// The retry runs before the answer, which carries no error whatever the retry came to.
void PeerNodeRccp::refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) {
  retryPubKeyDetectionIfNecessary();
  rsp->respond(nullptr);
}

void PeerNodeRccp::getFanoutAttrVal(vorn_rmf::RMTree* tree, vn_value_t* value) {
  if (!tree || !value) return;
  PeerNodeRccp* c = pPeerNodeRccp;
  // The tree this class works on: the version update's if there is one, else the one from
  // getVuva(). When it is the caller's tree, the open class table is reused instead of being
  // opened again.
  vorn_rmf::RMTree* own = c ? (c->domainVerUpd() ? c->domainVerUpd()->getTree() : c->getVuva()->getTree()) : nullptr;
  const bool mine = c && own == tree && c->pItsClassTable;
  vorn_rmf::RMBaseTable* table = nullptr;
  bool mounted = false;
  try {
    if (mine) {
      table = c->pItsClassTable;
    } else {
      tree->mountTree();
      mounted = true;
      table = tree->openServerTable("/ZRQ/PeerNode/Class", 1);
    }
    const char* col = "Fanout";
    vn_data_type_t type = VN_UNKNOWN;
    vn_value_t v{};
    table->getValues(0, &col, 1, &type, &v);
    // The caller's value is written only for a stored uint32. In every other case, an exception
    // included, it stays as it was, so callers should set a default beforehand.
    if (type == VN_UINT32) *value = v;
    else if (cu_dtc_is_ptr(type)) std::free(v.ptr_void);
  } catch (const std::exception& e) {
    debugf(1, "getFanoutAttrVal: %s", e.what());
  }
  // Undoes just what was done here, the table before the mount. The class's own table stays open
  // for its owner.
  if (!mine && table) tree->closeTable(table);
  if (mounted) tree->unmountTree();
}

}  // namespace domainrm
