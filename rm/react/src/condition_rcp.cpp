// One condition (ConditionRcp): its persistent attributes in the registry row, changes, the
// action, monitoring of its dynamic attributes and its event state.
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/rmf_errors.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

std::string dynAttrOf(const char* expr);

namespace {
// Usable for ids 0 to 31, since a wider shift is undefined. Id 3 gives 8.
constexpr uint32_t bit(int32_t id) { return 1u << id; }
// Releases e after handing it to the response, so a caller must not use it again; null means
// success. One error shared by several ids goes to respond directly and is released once.
void answer(RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->respond(id, e);
  if (e) cu_rel_error_1(e);
}
void addError(RMAttributeValueResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->addError(id, e);
  cu_rel_error_1(e);
}
// The attributes that make up the event registration. One of them in a request makes
// setAttributeValues check the whole registration again and, if the condition is in use, renew it,
// even when the value sent equals the stored one.
bool isRegAttr(int32_t id) {
  return id == kResourceClass || id == kSelectionString || id == kEventExpression || id == kRearmExpression ||
         id == kNodeNames;
}
}  // namespace

// The object enters live_ under the raw bytes of its handle. The CondRef belongs to the class and
// ref_ merely points at it; growth of refs_ moves the unique_ptrs, not the CondRef, so ref_ stays
// valid. The destructor takes back the live_ entry but leaves the CondRef.
ConditionRcp::ConditionRcp(const vn_resource_handle_t* h, ConditionRccp* c) : RMRcp(h, c, 1) {
  std::lock_guard<std::mutex> g(c->liveM_);
  c->refs_.push_back(std::make_unique<CondRef>(CondRef{c, *h}));
  ref_ = c->refs_.back().get();
  c->live_[std::string(reinterpret_cast<const char*>(h), sizeof *h)] = this;
}

ConditionRcp::~ConditionRcp() {
  ConditionRccp* c = cls();
  {
    std::lock_guard<std::mutex> g(c->liveM_);
    auto it = c->live_.find(std::string(reinterpret_cast<const char*>(getResourceHandle()), sizeof(vn_resource_handle_t)));
    // A later object with the same handle would have overwritten the entry and must stay findable,
    // hence the comparison with this.
    if (it != c->live_.end() && it->second == this) c->live_.erase(it);
  }
  // Taken after liveM_ is released, so the destructor does not hold both locks at once.
  std::lock_guard<std::recursive_mutex> g(c->classMutex_);
  if (registered_) {
    CondSessions::Slot* s = c->sessions_.slot(mgmtScope_);
    if (s && s->handle) {
      cu_error_t* e = nullptr;
      c->unregKVQ_I(this, s->handle, &e);
      if (e) cu_rel_error_1(e);
    }
  }
}

ConditionRccp* ConditionRcp::cls() const { return static_cast<ConditionRccp*>(getRccp()); }

// Relies on pointer types being numbered from VN_CHAR_PTR upwards. The row owns those values, so
// whatever borrows them must be finished before the Row goes out of scope.
ConditionRcp::Row::~Row() {
  for (size_t i = 0; i < vals.size(); ++i)
    if (types[i] >= VN_CHAR_PTR) free(vals[i].ptr_void);
}

// Columns keep the order of ids, so row.vals[k] belongs to ids[k]. Returns 0, or 290 with the
// error in *err when the table throws; a null err drops the error. The ids index persResAttrs
// unchecked, so callers pass valid ones.
int ConditionRcp::getPersResourceAttrsFromTable(const std::vector<int32_t>& ids, Row& row, cu_error_t** err) {
  std::vector<const char*> cols;
  for (int32_t id : ids) cols.push_back(persResAttrs[id].pName);
  row.types.assign(cols.size(), VN_UNKNOWN);
  row.vals.assign(cols.size(), vn_value_t{});
  try {
    cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()),
                                      row.types.data(), row.vals.data());
  } catch (const std::exception& ex) {
    if (err) *err = RMMapExceptionToError(ex);
    return 290;
  }
  return 0;
}

// A failed read also returns 1: when the lock state cannot be learnt, the condition counts as
// locked and changes are refused.
int ConditionRcp::checkIsLocked() {
  Row r;
  if (getPersResourceAttrsFromTable({kLocked}, r, nullptr) != 0) return 1;
  return r.types[0] == VN_INT32 && r.vals[0].val_int32 == 1 ? 1 : 0;
}

// Bad ids get their own error at once; the valid ones are gathered and read with one table call, a
// repeated id being answered once. Ids {1, 1, 99}, with 99 out of range, give one value and one
// error.
void ConditionRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(cls()->classMutex_);
  std::vector<int32_t> want;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (isDeleted()) addError(rsp, id, pkgError(RM_ENORSRC, 4, "getAttributeValues"));
    else if (id < 0 || id >= kNumPers) addError(rsp, id, pkgError(RM_EATTRNOTVALID, 1, "getAttributeValues"));
    else if (!(seen & bit(id))) {
      seen |= bit(id);
      want.push_back(id);
    }
  }
  if (!want.empty()) {
    Row r;
    cu_error_t* e = nullptr;
    if (getPersResourceAttrsFromTable(want, r, &e) != 0) {
      // All ids share this error, so it is released after the loop; the helper addError would
      // release it at the first id.
      for (int32_t id : want) rsp->addError(id, e);
      cu_rel_error_1(e);
    } else {
      for (size_t k = 0; k < want.size(); ++k) {
        rm_attribute_value a{want[k], r.types[k], r.vals[k]};
        // The handle comes from the object instead of the row. Only the copy in a is changed, so
        // Row still frees the pointer it read and not the object's handle.
        if (want[k] == kResourceHandle) {
          a.rm_data_type = VN_RSRC_HANDLE_PTR;
          a.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
        }
        rsp->addValues(&a, 1);
      }
    }
  }
  rsp->complete();
}

// Works in stages: each value alone, then the lock, then scope against node names, then the
// registration as a whole, and last a single table write. A failure at any stage means nothing is
// written.
void ConditionRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  ConditionRccp* c = cls();
  std::lock_guard<std::recursive_mutex> g(c->classMutex_);
  const char* fn = "setAttributeValues";
  if (isDeleted()) {
    for (uint32_t i = 0; i < n; ++i) answer(rsp, v[i].rm_attribute_id, pkgError(RM_ENORSRC, 4, fn));
    return rsp->complete();
  }
  bool failed = false, unlock = false;
  uint32_t seen = 0, noted = 0;
  std::vector<rm_attribute_value> queued;
  std::vector<int32_t> notify;
  const vn_array_t* newNodes = nullptr;
  int newScope = 0;
  uint32_t newNoToggle = noToggle_;
  std::map<int32_t, const char*> regText;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    cu_error_t* e = nullptr;
    // The range test must precede bit(id), which is undefined for a bad id. A repeated value fails
    // the request, so its first occurrence is not written either.
    if (id >= 0 && id < kNumPers && (seen & bit(id))) e = pkgError(RM_EREPEATED, 6, fn, persResAttrs[id].pName);
    else if (Check k = checkValue(id, v[i].rm_data_type, x, false, 0)) e = checkError(k, fn);
    if (!e) {
      seen |= bit(id);
      switch (id) {
        case kName: c->validateResourceName(x.ptr_char, &e); break;
        case kManagementScope: newScope = x.val_int32; break;
        // A Locked of 0 counts wherever it stands in the request, because the lock is looked at
        // after the loop.
        case kLocked: unlock = unlock || x.val_int32 == 0; break;
        case kNoToggleExprFlag:
          // Sending the current flag again leaves noted clear, so it does not cause a new
          // registration.
          if (x.val_uint32 != noToggle_) {
            noted |= bit(id);
            newNoToggle = x.val_uint32;
          }
          break;
        case kNodeNames: newNodes = x.ptr_array; break;
        default: break;
      }
      if (!e && isRegAttr(id)) {
        noted |= bit(id);
        if (id != kNodeNames) regText[id] = x.ptr_char;
      }
    }
    if (e) {
      failed = true;
      answer(rsp, id, e);
      continue;
    }
    queued.push_back(v[i]);
    if (persNotify_.load() & bit(id)) notify.push_back(id);
  }
  // Each queued value needs an error of its own, as answer releases it. Values that failed in the
  // loop were answered there and are not in queued.
  auto failAll = [&](int msg) {
    for (auto& q : queued) answer(rsp, q.rm_attribute_id, pkgError(RM_EBADVALUE, msg, fn));
    rsp->complete();
  };
  if (!unlock && checkIsLocked() == 1) return failAll(113);
  // Judges the combination that would result, taking what the request lacks from the row; a scope
  // found in neither counts as 1. Scope 1 allows no node names: a request that only sets
  // ManagementScope to 1 is refused if the row holds two names.
  if (!failed && ((seen & bit(kNodeNames)) || (seen & bit(kManagementScope)))) {
    Row r;
    getPersResourceAttrsFromTable({kNodeNames, kManagementScope}, r, nullptr);
    const vn_array_t* nodes = (seen & bit(kNodeNames)) ? newNodes
                              : r.types[0] == VN_CHAR_PTR_ARRAY ? r.vals[0].ptr_array : nullptr;
    int scope = newScope ? newScope : r.types[1] == VN_INT32 ? r.vals[1].val_int32 : 1;
    if (scope == 1 && nodes && nodes->element_count > 0) {
      failed = true;
      for (int32_t id : {kNodeNames, kManagementScope})
        if (seen & bit(id)) answer(rsp, id, pkgError(RM_EBADVALUE, 117, fn));
      // Both were just answered; left in queued they would be answered again below.
      std::erase_if(queued, [](const rm_attribute_value& q) {
        return q.rm_attribute_id == kNodeNames || q.rm_attribute_id == kManagementScope;
      });
    }
  }
  // Declared out here because queued holds a pointer to its text until the table write.
  std::string dynName;
  bool regChange = noted != 0;
  if (!failed && regChange) {
    Row r;
    getPersResourceAttrsFromTable({kResourceClass, kSelectionString, kEventExpression, kRearmExpression, kNodeNames},
                                  r, nullptr);
    // k is the attribute's position in the column list just read, so both must be kept in step.
    // Text from the request wins over the row: a new event expression alone is checked together
    // with the stored class, selection string and rearm expression.
    auto pick = [&](int32_t id, size_t k) { return regText.count(id) ? regText[id] : r.text(k); };
    const char* clsName = pick(kResourceClass, 0);
    const char* expr = pick(kEventExpression, 2);
    const vn_array_t* nodes = (seen & bit(kNodeNames)) ? newNodes
                              : r.types[4] == VN_CHAR_PTR_ARRAY ? r.vals[4].ptr_array : nullptr;
    cu_error_t* e = nullptr;
    if (ConditionRccp::isOwnClass(clsName))
      e = pkgError(307, 37, fn, "a condition cannot watch a class of this resource manager");
    else
      c->validateKVQregSyntax(clsName, pick(kSelectionString, 1), expr, pick(kRearmExpression, 3), namesOf(nodes), &e);
    if (e) {
      failed = true;
      for (int32_t id = 0; id < kNumPers; ++id)
        if (noted & bit(id)) rsp->respond(id, e);
      cu_rel_error_1(e);
      std::erase_if(queued, [&](const rm_attribute_value& q) { return (noted & bit(q.rm_attribute_id)) != 0; });
    } else if (regText.count(kEventExpression) && !(seen & bit(kDynamicAttribute))) {
      // The dynamic attribute is derived from the new event expression and goes into the same
      // write, so the row holds a matching pair. One given in the request takes precedence.
      dynName = dynAttrOf(expr);
      rm_attribute_value d{};
      d.rm_attribute_id = kDynamicAttribute;
      d.rm_data_type = VN_CHAR_PTR;
      d.rm_value.ptr_char = const_cast<char*>(dynName.c_str());
      queued.push_back(d);
    }
  }
  if (failed || queued.empty()) {
    if (failed)
      for (auto& q : queued) answer(rsp, q.rm_attribute_id, pkgError(RM_EBADVALUE, 113, fn));
    return rsp->complete();
  }
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  for (auto& q : queued) {
    cols.push_back(persResAttrs[q.rm_attribute_id].pName);
    types.push_back(q.rm_data_type);
    vals.push_back(q.rm_value);
  }
  try {
    c->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                  uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    for (auto& q : queued) rsp->respond(q.rm_attribute_id, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  // Taken over only once the row holds it.
  noToggle_ = newNoToggle;
  bool regChanged = regChange || newScope != 0;
  if (regChanged) {
    {
      // State gathered under the old registration says nothing about the new one, so it starts
      // empty.
      std::lock_guard<std::recursive_mutex> m(mu_);
      occur_ = EventOccurState{};
      last_ = LastEventState{};
    }
    if (assocRefs_ + monitorRefs_ > 0) {
      // Sessions are looked up by mgmtScope_, so the old registration is undone before the scope
      // changes and the new one is made after. A condition without references just keeps the new
      // scope.
      c->unregKVQ(this, kForced | kAudit);
      if (newScope) mgmtScope_ = newScope;
      c->regKVQ(this, kForced | kAudit);
    } else if (newScope) {
      mgmtScope_ = newScope;
    }
  }
  // A derived dynamic attribute gets no answer, as the caller did not send it.
  for (auto& q : queued)
    if (q.rm_attribute_id != kDynamicAttribute || seen & bit(kDynamicAttribute)) rsp->respond(q.rm_attribute_id, nullptr);
  rsp->complete();
  if (!notify.empty()) reportPersAttributeValues(notify.data(), uint32_t(notify.size()), nullptr);
  if (dynMonitor_.load() & bit(kDynConfigChanged)) {
    {
      std::lock_guard<std::recursive_mutex> m(mu_);
      configChanged_ |= 1;
    }
    int32_t id = kDynConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

// Action 0 is the one supported. queryEventStatus receives the response to fill, and it is
// completed here.
void ConditionRcp::invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t*) {
  if (actionId != 0) {
    cu_error_t* e = pkgError(RM_EBADACTION, 71, "invokeAction", int(actionId), kCondClass);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  cls()->queryEventStatus(this, rsp);
  rsp->complete();
}

// The bits are set first, because reportPersAttributeValues drops ids whose notification is off.
// The current values then go into the same response.
void ConditionRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> now = setIds(persNotify_, kNumPers, rsp, ids, n, "enablePersResourceAttrsNotification", true);
  reportPersAttributeValues(now.data(), uint32_t(now.size()), rsp);
  rsp->complete();
}

void ConditionRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(persNotify_, kNumPers, rsp, ids, n, "disablePersResourceAttrsNotification");
  rsp->complete();
}

// Sends to rsp if there is one, otherwise as a change notification. A failed read sends nothing
// and leaves just a trace record.
void ConditionRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<int32_t> want = listed(persNotify_, kNumPers, ids, n);
  if (want.empty()) return;
  Row r;
  cu_error_t* e = nullptr;
  if (getPersResourceAttrsFromTable(want, r, &e) != 0) {
    if (pTrace) pTrace->recordError(0, "reportPersAttributeValues", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    return;
  }
  std::vector<rm_attribute_value> out;
  for (size_t k = 0; k < want.size(); ++k) {
    rm_attribute_value a{want[k], r.types[k], r.vals[k]};
    if (want[k] == kResourceHandle) {
      a.rm_data_type = VN_RSRC_HANDLE_PTR;
      a.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
    }
    out.push_back(a);
  }
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
}

void ConditionRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> asked;
  for (uint32_t i = 0; i < n; ++i) asked.push_back(m[i].rm_attribute_id);
  std::vector<int32_t> ids =
      setIds(dynMonitor_, kNumDynRes, rsp, asked.data(), uint32_t(asked.size()), "startMonitoringResourceAttrs", false);
  bool events = false;
  for (int32_t id : ids) events = events || id == kEventOccurred || id == kLastEvent;
  reportDynAttributeValues(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
  if (!events) return;
  // One monitoring reference however many starts: a broker that starts the monitoring again
  // after it came back (its restart) finds the reference it left and adds none.
  staleSince_ = 0;
  if (monitorRefs_ == 0) cls()->regKVQ(this, kMonitorRef | kAudit);
}

// The reference goes once neither event attribute is monitored: stopping EventOccurred while
// LastEvent is still monitored keeps it.
void ConditionRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  const uint32_t both = bit(kEventOccurred) | bit(kLastEvent);
  clearIds(dynMonitor_, kNumDynRes, rsp, ids, n, "stopMonitoringResourceAttrs");
  rsp->complete();
  if ((dynMonitor_.load() & both) != 0 || monitorRefs_ == 0) return;
  if (!isBoundTo()) {
    // The framework's stop at the loss of the broker link: the clients are still there and the
    // broker starts their monitoring again when it is back; the reference stays until then
    // (dropped if no start comes within kStaleMonitorSeconds).
    staleSince_ = time(nullptr);
    return;
  }
  cls()->unregKVQ(this, kMonitorRef | kAudit);
}

// ---- event state -----------------------------------------------------------------------

void ConditionRcp::updateMonitorStatus(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (assocRefs_ + monitorRefs_ == 0 || (flags & 0x40)) nodes_.cleanNodeList();
  uint32_t s = monitorStatusWord(assocRefs_, monitorRefs_, nodes_.getErrCount() > 0, registered_, errorEvent_);
  bool changed = s != monitorStatus_;
  monitorStatus_ = s;
  if ((changed || (flags & 0x20)) && (dynMonitor_.load() & bit(kMonitorStatus))) {
    int32_t id = kMonitorStatus;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

// Marks the event as occurred whatever s says. mu_ is recursive, so reportDynAttributeValues can
// lock it again.
void ConditionRcp::updateEventOccur(EventOccurState s) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  occur_ = std::move(s);
  occur_.occurred = 1;
  int32_t id = kEventOccurred;
  reportDynAttributeValues(&id, 1, nullptr);
}

void ConditionRcp::updateLastEvent(LastEventState s) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  last_ = std::move(s);
  last_.occurred = 1;
  int32_t id = kLastEvent;
  reportDynAttributeValues(&id, 1, nullptr);
}

// keepData clears the occurred marks and leaves the last data readable. Nothing is reported in
// either case.
void ConditionRcp::resetEventState(bool keepData) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (keepData) {
    occur_.occurred = 0;
    last_.occurred = 0;
  } else {
    occur_ = EventOccurState{};
    last_ = LastEventState{};
  }
}

void ConditionRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Must outlive the loop, since out points at the structures built in it until they are sent.
  Arena a;
  std::vector<rm_attribute_value> out;
  for (int32_t id : listed(dynMonitor_, kNumDynRes, ids, n)) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    switch (id) {
      case kDynConfigChanged:
        v.rm_data_type = VN_UINT32;
        v.rm_value.val_uint32 = configChanged_;
        // Reading clears the mark, so each change is reported once. Unmonitored ids are filtered
        // out by listed and do not get this far.
        configChanged_ = 0;
        break;
      case kMonitorStatus:
        v.rm_data_type = VN_SD_PTR;
        v.rm_value.ptr_sd = buildMonitorStatus(a, monitorStatus_, nodes_);
        break;
      case kEventOccurred:
        v.rm_data_type = VN_SD_PTR;
        v.rm_value.ptr_sd = buildEventOccurred(a, occur_);
        break;
      case kLastEvent:
        v.rm_data_type = VN_SD_PTR;
        v.rm_value.ptr_sd = buildLastEvent(a, last_);
        break;
    }
    out.push_back(v);
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
}

}  // namespace react
