// The class ZRQ.EventResponse: responses (named lists of actions) in their registry tables,
// definition, change and removal checked, and the class action runEventResponse.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/rmf_errors.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

namespace {

// Default for Locked. persERAttrs keeps its address, so it needs static storage.
const vn_value_t kZero = {.val_int64 = 0};
constexpr uint32_t bit(int32_t id) { return 1u << id; }

// Both entries carry property 0x20, the bit that EventResponseRcp::setAttributeValues takes as
// read-only; setClassAttributeValues refuses them without testing it.
const RMPersAttrDefs persClassAttrs[2] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0x20, {}},
                                          {"ResourceType", VN_UINT32, nullptr, nullptr, 0, 0x21, {}}};
// Indexed by attribute id, so the order must match the kER ids. Property bit 0x20 bars later
// changes: NodeIDs has 0x2b, which contains it, and can be given at definition but not changed;
// Locked has 0x0b and can be changed.
const RMPersAttrDefs persERAttrs[kERNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"Actions", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x09, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2b, {}},
    {"Locked", VN_INT32, nullptr, &kZero, 1, 0x0b, {}},
};

void addError(RMAttributeValueResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->addError(id, e);
  cu_rel_error_1(e);
}
void answer(RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->respond(id, e);
  if (e) cu_rel_error_1(e);
}

// Actions are checked unless absent, empty or one null element.
bool checkedActions(const vn_value_t& v) {
  // When this is false, callers skip ValidateActions and still accept the value.
  const vn_array_t* a = v.ptr_array;
  return a && a->element_count > 0 && !(a->element_count == 1 && !a->elements[0].ptr_sd);
}

// Falls back to def unless the whole text is a number within low and high. "12x" stops at the x
// and is refused; "-1" wraps to a huge unsigned value and fails the upper bound, as does an
// overflow, which strtoul turns into its maximum.
unsigned envNumber(const char* name, unsigned def, unsigned low, unsigned high) {
  const char* s = getenv(name);
  if (!s || !*s) return def;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 10);
  if (*end || v < low || v > high) return def;
  return unsigned(v);
}

}  // namespace

// The order and types of the arguments depend on the message number: 16 takes the number before
// the text, 18 the text before the number. A new message that needs more than one text argument
// must get a case here.
cu_error_t* actionError(const ActionCheck& c, const char* fn) {
  switch (c.msg) {
    case 13: return pkgError(c.code, 13, fn);
    case 14: case 15: case 19: case 20: return pkgError(c.code, c.msg, fn, c.n1);
    case 16: return pkgError(c.code, 16, fn, c.n1, c.s1.c_str());
    case 18: return pkgError(c.code, 18, fn, c.s1.c_str(), c.n1);
    case 21: return pkgError(c.code, 21, fn, c.n1, c.s1.c_str(), c.n2, c.n3);
    case 22: return pkgError(c.code, 22, fn, c.n1, c.s1.c_str(), c.n2);
    case 23: return pkgError(c.code, 23, fn, c.n1, c.n2, c.n3);
    default: return pkgError(c.code, c.msg, fn, c.s1.c_str());
  }
}

vorn_rmf2v::RMRccp* initEventResponse(const char* className, rm_object_type t, RMVuva* v) {
  return new EventResponseRccp(className, t, v);
}

EventResponseRcp::EventResponseRcp(const vn_resource_handle_t* h, EventResponseRccp* c)
    : RMRcp(h, c, 1), attrs_(this, persERAttrs, kERNumPers) {}

// The cast holds because the constructor accepts nothing but an EventResponseRccp.
EventResponseRccp* EventResponseRcp::cls() const { return static_cast<EventResponseRccp*>(getRccp()); }

// Creates both tables while the tree is mounted, then builds one object for each stored row so
// that responses survive a restart. The objects are not kept here: findRcpByHandle finds them and
// deleteAllRcps removes them.
EventResponseRccp::EventResponseRccp(const char* className, rm_object_type t, RMVuva* v)
    : RMRccp(className, t, v), classAttrs_(this, persClassAttrs) {
  tree_ = v->getTree();
  // Tells the catch block whether an unmount is still owed. It stays false if mountTree itself
  // throws.
  bool mounted = false;
  try {
    tree_->mountTree();
    mounted = true;
    classTable_.reset(new RMCreateClassTable(tree_, "/ZRQ/EventResponse/Class", persClassAttrs, 2, "Variety"));
    resTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/EventResponse/Resources", persERAttrs, kERNumPers,
                                              "ResourceHandle"));
    tree_->unmountTree();
    mounted = false;
    setResourceTable(resTable_.get());
    uint32_t rows = resTable_->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      const char* cols[] = {"ResourceHandle"};
      vn_data_type_t types[1] = {};
      vn_value_t vals[1] = {};
      resTable_->getValues(i, cols, 1, types, vals);
      const vn_resource_handle_t* h = types[0] == VN_RSRC_HANDLE_PTR ? vals[0].ptr_rsrc_handle : nullptr;
      if (h && !findRcpByHandle(h)) new EventResponseRcp(h, this);
      // Freed after the object is constructed, since h points into this value.
      if (types[0] >= VN_CHAR_PTR) free(vals[0].ptr_void);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the objects are removed here,
    // before the tables they read from, and the exception goes on to the creator.
    if (mounted) tree_->unmountTree();
    deleteAllRcps();
    resTable_.reset();
    classTable_.reset();
    throw;
  }
  queue_ = std::make_unique<ERCommandQ>(envNumber("VN_REACTRM_QUEUE_MAX", kDefaultQueueMax, 1, 1000000), &journal_);
  // Seconds from the environment, kept in milliseconds. The upper limit gives 86400 * 1000 =
  // 86400000, which fits 32 bits.
  runLimitMs_ = envNumber("VN_REACTRM_RUN_LIMIT", kDefaultRunLimitSeconds, 1, 86400) * 1000;
}

// Command threads are cancelled before the objects go. The condition class loses its er_ pointer
// here, so that it does not keep one to a destroyed class.
EventResponseRccp::~EventResponseRccp() {
  cancelCmdThreads();
  if (ConditionRccp* c = cond_.load()) c->er_ = nullptr;
  deleteAllRcps();
}

// ---- listing ----------------------------------------------------------------------------

void EventResponseRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  // Shared, so listings can run side by side but not while a response is being defined, changed or
  // removed under the exclusive lock.
  std::shared_lock<std::shared_mutex> g(tableLock_);
  rsp->addSelected(resTable_.get(), nullptr);
  rsp->complete();
}

void EventResponseRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  rsp->addSelected(resTable_.get(), select);
  rsp->complete();
}

void EventResponseRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                                uint32_t n) {
  std::shared_lock<std::shared_mutex> g(tableLock_);
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = findRcpByHandle(&h[i]) ? nullptr : pkgError(RM_ENORSRC, 4, "validateResourceHandles");
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

// Returns 0 for a known response and 1 otherwise. dynamic_cast turns both a missing object and one
// of another class into null.
int EventResponseRccp::ValidateERRH(const vn_resource_handle_t* h) {
  return dynamic_cast<EventResponseRcp*>(findRcpByHandle(h)) ? 0 : 1;
}

// ---- names and actions ---------------------------------------------------------------------

int EventResponseRccp::validateResourceName(const char* name, cu_error_t** err, vn_resource_handle_t* h) {
  const char* fn = "validateResourceName";
  if (!name) return *err = pkgError(RM_EATTRNOTVALID, 75, fn), int(RM_EATTRNOTVALID);
  // Stays true for an empty name as well, so that is refused like one of spaces alone.
  bool blank = true;
  for (const char* p = name; *p; ++p) {
    if (*p == '"') return *err = pkgError(RM_EATTRNOTVALID, 76, fn, name), int(RM_EATTRNOTVALID);
    // Without the cast a negative char would be undefined input for isspace.
    if (!isspace(static_cast<unsigned char>(*p))) blank = false;
  }
  if (blank) return *err = pkgError(RM_EATTRNOTVALID, 75, fn), int(RM_EATTRNOTVALID);
  try {
    cu_expr_param_t p{VN_CHAR_PTR, {}};
    // The name travels as a parameter of the selection, so its characters are not parsed as part
    // of the expression.
    p.value.ptr_char = const_cast<char*>(name);
    const char* cols[] = {"ResourceHandle"};
    RMBaseTable* t = resTable_->select("Name==$S", &p, 1, cols, 1);
    uint32_t rows = t->getNumRows();
    if (rows > 0 && h) {
      vn_data_type_t type = VN_UNKNOWN;
      vn_value_t val{};
      t->getValues(0, cols, 1, &type, &val);
      // Copies the handle itself, because the value read is freed on the next line.
      if (type == VN_RSRC_HANDLE_PTR && val.ptr_rsrc_handle) *h = *val.ptr_rsrc_handle;
      if (type >= VN_CHAR_PTR) free(val.ptr_void);
    }
    tree_->closeTable(t);
    if (rows > 0) return *err = pkgError(RM_EATTRNOTVALID, 12, fn, name), 1;
  } catch (const std::exception& ex) {
    // A table that cannot be read says nothing of the name: a result of its own.
    *err = RMMapExceptionToError(ex);
    return 2;
  }
  return 0;
}

// Turns an exception from the check into an error, so callers have just *err to look at.
void EventResponseRccp::ValidateActions(const vn_value_t& actions, const char* fn, cu_error_t** err) {
  try {
    if (ActionCheck c = validateActions(actions.ptr_array)) *err = actionError(c, fn);
  } catch (const std::exception& ex) {
    *err = RMMapExceptionToError(ex);
  }
}

// ---- definition and removal ----------------------------------------------------------------

void EventResponseRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*,
                                       const rm_attribute_value* v, uint32_t n) {
  std::unique_lock<std::shared_mutex> g(tableLock_);
  const char* fn = "defineResource";
  cu_error_t* err = nullptr;
  uint32_t given = 0;
  bool nodeGiven = false;
  const uint64_t node = getVuva()->getNodeId();
  for (uint32_t i = 0; i < n && !err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    // Must come first, as the tests after it index persERAttrs and shift by id.
    if (id < 0 || id >= kERNumPers) err = pkgError(RM_EATTRNOTVALID, 1, fn);
    else if (given & bit(id)) err = pkgError(RM_EREPEATED, 6, fn, persERAttrs[id].pName);
    else if (v[i].rm_data_type != persERAttrs[id].dataType) err = pkgError(0x18005, 7, fn, persERAttrs[id].pName);
    else if (id == kERHandle || id == kERVariety) err = pkgError(RM_EATTRNOTVALID, 3, fn, persERAttrs[id].pName);
    if (err) break;
    given |= bit(id);
    switch (id) {
      case kERActions:
        if (checkedActions(x)) ValidateActions(x, fn, &err);
        break;
      case kERName: validateResourceName(x.ptr_char, &err, nullptr); break;
      case kERNodeIDs:
        // An empty list names no other node: the local node's is stored in its place.
        if (x.ptr_array && x.ptr_array->element_count > 0) {
          // A first entry other than the local node is refused. nodeGiven tells NewRow that the
          // caller supplied the list.
          if (x.ptr_array->elements[0].val_uint64 != node) err = pkgError(RM_EBADVALUE, 110, fn);
          else nodeGiven = true;
        }
        break;
      case kERLocked:
        // The unsigned cast covers negative values too: -1 becomes 4294967295 and is refused like
        // 2.
        if (uint32_t(x.val_int32) > 1) err = pkgError(RM_EBADVALUE, 112, fn);
        break;
      default: break;
    }
  }
  // Name is the one attribute a definition cannot do without.
  if (!err && !(given & bit(kERName))) err = pkgError(RM_EREQUIRED, 11, fn, "Name");
  if (err) {
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  NewRow row(&h, persERAttrs, v, n, kERNodeIDs, nodeGiven, node);
  EventResponseRcp* r = nullptr;
  try {
    // The object comes before the row. If adding the row throws, the object is deleted again, so
    // none is left without a row; if the constructor throws, r is still null and there is nothing
    // to delete.
    r = new EventResponseRcp(&h, this);
    row.addTo(resTable_.get());
  } catch (const std::exception& ex) {
    if (r) r->deleteRcp();
    err = RMMapExceptionToError(ex);
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  rsp->respond(r->getResourceHandle(), nullptr);
  // Released before the report, so monitoring clients are not served under the exclusive lock.
  g.unlock();
  int32_t id = kResourceDefined;
  reportDynAttributeValues(&id, 1, nullptr);
}

// Each handle stands alone: a failure is recorded for it and the loop goes on to the next. The row
// is deleted before the object, so when the table throws, the response stays complete.
void EventResponseRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                          const vn_resource_handle_t* h, uint32_t n) {
  std::unique_lock<std::shared_mutex> g(tableLock_);
  const char* fn = "undefineResources";
  std::vector<vn_resource_handle_t> bound;
  bool any = false;
  // Null if the association class is not found; its rows are then left alone.
  AssociationRccp* assoc = dynamic_cast<AssociationRccp*>(getVuva()->findRccpByName(kAssocClass));
  for (uint32_t i = 0; i < n; ++i) {
    auto* r = dynamic_cast<EventResponseRcp*>(findRcpByHandle(&h[i]));
    cu_error_t* e = nullptr;
    if (!r) e = pkgError(RM_ENORSRC, 4, fn);
    else if (r->checkIsLocked() == 1) e = pkgError(RM_EBADVALUE, 114, fn);
    else {
      try {
        cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
        p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&h[i]);
        resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
      } catch (const std::exception& ex) {
        e = RMMapExceptionToError(ex);
      }
    }
    rsp->addResult(&h[i], e);
    if (e) {
      cu_rel_error_1(e);
      continue;
    }
    any = true;
    // Asked before deleteRcp, after which r must not be used. The handle is copied because the
    // notification goes out after the loop.
    if (r->isBoundTo()) bound.push_back(h[i]);
    if (assoc) assoc->deleteRHfromTable(2, &h[i]);
    r->deleteRcp();
  }
  g.unlock();
  rsp->complete();
  if (!any) return;
  // One report for the whole call, however many responses were removed, and none if all failed.
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
}

// Reports success without reading anything again.
void EventResponseRccp::refreshConfig(RMSimpleResponse* rsp) {
  rsp->respond(nullptr);
}

// ---- a response's attributes -----------------------------------------------------------------

int EventResponseRcp::checkIsLocked() {
  const char* cols[] = {"Locked"};
  vn_data_type_t t = VN_UNKNOWN;
  vn_value_t v{};
  try {
    cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols, 1, &t, &v);
  } catch (...) {
    return 1;
  }
  return t == VN_INT32 && v.val_int32 == 1 ? 1 : 0;
}

void EventResponseRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> want;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (isDeleted()) addError(rsp, id, pkgError(RM_ENORSRC, 4, "getAttributeValues"));
    else if (id < 0 || id >= kERNumPers) addError(rsp, id, pkgError(RM_EATTRNOTVALID, 1, "getAttributeValues"));
    else if (!(seen & bit(id))) {
      seen |= bit(id);
      want.push_back(id);
    }
  }
  if (!want.empty()) {
    // Borrowed from the condition class for its destructor, which frees the pointer values read
    // from the table.
    ConditionRcp::Row r;
    std::vector<const char*> cols;
    for (int32_t id : want) cols.push_back(persERAttrs[id].pName);
    r.types.assign(cols.size(), VN_UNKNOWN);
    r.vals.assign(cols.size(), vn_value_t{});
    try {
      cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()),
                                        r.types.data(), r.vals.data());
      for (size_t k = 0; k < want.size(); ++k) {
        rm_attribute_value a{want[k], r.types[k], r.vals[k]};
        rsp->addValues(&a, 1);
      }
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      // Every id gets the same error, released once after the loop.
      for (int32_t id : want) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->complete();
}

// Unlike a condition's setAttributeValues, this judges each value by itself: refused ones are
// answered at once and the accepted ones are still written. With a good Name and a Locked of 5,
// the name is stored and Locked gets the error.
void EventResponseRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  EventResponseRccp* c = cls();
  std::unique_lock<std::shared_mutex> g(c->tableLock_);
  const char* fn = "setAttributeValues";
  uint32_t seen = 0;
  bool unlocked = false;
  std::vector<rm_attribute_value> accepted;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    cu_error_t* e = nullptr;
    if (isDeleted()) e = pkgError(RM_ENORSRC, 4, fn);
    else if (id < 0 || id >= kERNumPers) e = pkgError(RM_EATTRNOTVALID, 1, fn);
    else if (seen & bit(id)) e = pkgError(RM_EREPEATED, 6, fn, persERAttrs[id].pName);
    else if (persERAttrs[id].properties & 0x20) e = pkgError(RM_EREADONLY, 5, fn, persERAttrs[id].pName);
    else if (v[i].rm_data_type != persERAttrs[id].dataType) e = pkgError(0x18005, 7, fn, persERAttrs[id].pName);
    if (!e) {
      seen |= bit(id);
      if (id == kERName) {
        if (c->validateResourceName(x.ptr_char, &e, nullptr) == 0 && e) {
          cu_rel_error_1(e);
          e = nullptr;
        }
      } else if (id == kERActions) {
        if (checkedActions(x)) c->ValidateActions(x, fn, &e);
      } else if (id == kERLocked) {
        if (uint32_t(x.val_int32) > 1) e = pkgError(RM_EBADVALUE, 112, fn);
        else if (x.val_int32 == 0) unlocked = true;
      }
    }
    if (!e && !unlocked && checkIsLocked() == 1) e = pkgError(RM_EBADVALUE, 113, fn);
    if (e) {
      answer(rsp, id, e);
      continue;
    }
    accepted.push_back(v[i]);
  }
  bool written = false;
  if (!accepted.empty()) {
    std::vector<const char*> cols;
    std::vector<vn_data_type_t> types;
    std::vector<vn_value_t> vals;
    for (auto& a : accepted) {
      cols.push_back(persERAttrs[a.rm_attribute_id].pName);
      types.push_back(a.rm_data_type);
      vals.push_back(a.rm_value);
    }
    cu_error_t* e = nullptr;
    try {
      // One call writes all accepted columns, so they share one outcome: e is null for each after
      // success, or the same error for each after a failure.
      c->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                    uint32_t(cols.size()));
      written = true;
    } catch (const std::exception& ex) {
      e = RMMapExceptionToError(ex);
    }
    for (auto& a : accepted) {
      rsp->respond(a.rm_attribute_id, e);
    }
    if (e) cu_rel_error_1(e);
  }
  // The lock ends before the response completes and before attrs_ tells others of the change. That
  // happens just when the row was written.
  g.unlock();
  rsp->complete();
  if (written) attrs_.changed(accepted);
}

// Notification and monitoring are left to attrs_, which holds no table itself: the calls that
// report stored values pass the resource table along.
void EventResponseRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids,
                                                           uint32_t n) {
  attrs_.enableNotify(cls()->resTable(), rsp, ids, n);
}
void EventResponseRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids,
                                                            uint32_t n) {
  attrs_.disableNotify(rsp, ids, n);
}
void EventResponseRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  attrs_.reportPers(cls()->resTable(), ids, n, rsp);
}
void EventResponseRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                    uint32_t n) {
  attrs_.startMonitor(rsp, m, n);
}
void EventResponseRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  attrs_.stopMonitor(rsp, ids, n);
}
void EventResponseRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  attrs_.reportDyn(ids, n, rsp);
}

// ---- class attributes and events ---------------------------------------------------------

void EventResponseRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.get(classTable_.get(), rsp, ids, n);
}

// Both class attributes are read-only, so each value is refused; the checks merely choose the
// fitting error.
void EventResponseRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    if (id < 0 || id > 1) e = pkgError(RM_EATTRNOTVALID, 1, "setClassAttributeValues");
    else if (seen & bit(id)) e = pkgError(RM_EREPEATED, 6, "setClassAttributeValues", persClassAttrs[id].pName);
    else e = pkgError(RM_EREADONLY, 5, "setClassAttributeValues", persClassAttrs[id].pName);
    // The range is tested again because bit(id) is undefined for a bad id.
    if (id >= 0 && id <= 1) seen |= bit(id);
    answer(rsp, id, e);
  }
  rsp->complete();
}

void EventResponseRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.enableNotify(classTable_.get(), rsp, ids, n);
}
void EventResponseRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.disableNotify(rsp, ids, n);
}
void EventResponseRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportPers(classTable_.get(), ids, n, rsp);
}
void EventResponseRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                  uint32_t n) {
  classAttrs_.startMonitor(rsp, m, n);
}
void EventResponseRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.stopMonitor(rsp, ids, n);
}
void EventResponseRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportDyn(ids, n, rsp);
}

// ---- the class action ------------------------------------------------------------------------

void EventResponseRccp::invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (actionId == 0) runEventResponse(rsp, in);
  else {
    cu_error_t* e = pkgError(RM_EBADACTION, 71, "invokeClassAction", int(actionId), kERClass);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

// Resolves the response name to a handle, the handle to its object, and lets that object run its
// actions for an event built from the input.
void EventResponseRccp::runEventResponse(RMActionResponse* rsp, const vn_structured_data_t* in) {
  const char* fn = "runEventResponse";
  // Sends the error and releases it, so each call must pass an error that is not used afterwards.
  auto refuse = [&](cu_error_t* e) {
    rsp->sendError(0, e);
    cu_rel_error_1(e);
  };
  RunInput ri = readRunInput(in);
  if (ri.msg) return refuse(pkgError(0x300, ri.msg, fn));
  vn_resource_handle_t h{};
  cu_error_t* err = nullptr;
  int rc;
  {
    // Held for the lookup alone, not while the commands are handed over.
    std::shared_lock<std::shared_mutex> g(tableLock_);
    // The name check serves as a lookup: its result 1, name in use, is the good case here and
    // fills h.
    rc = validateResourceName(ri.erName.c_str(), &err, &h);
  }
  if (rc == 1) {
    // The error says that the name is taken, which is what was wanted, so it is dropped.
    cu_rel_error_1(err);
    err = nullptr;
  } else if (rc == 0) {
    if (err) cu_rel_error_1(err);
    // A free name means that there is no such response to run.
    return refuse(pkgError(0x300, 73, fn));
  } else {
    return refuse(err ? err : pkgError(0x300, 73, fn));
  }
  auto* r = dynamic_cast<EventResponseRcp*>(findRcpByHandle(&h));
  // The name was found in the table, but the object may have gone since the lock was released.
  if (!r) return refuse(pkgError(RM_ENORSRC, 4, fn));
  // Shared ownership lets the event outlast this call while commands are still queued. ri.env is
  // moved from and must not be read afterwards.
  auto ev = std::make_shared<Event>(ri.erName, ri.condName, ri.flags, ri.sec, ri.usec, std::move(ri.env));
  int count = 0;
  r->RunCommands(ev, &count);
  if (pTrace) pTrace->recordString(1, 1, 0x300, "runEventResponse queued %d", count);
  // An answer without data would read as a failure.
  vn_structured_data_t none{};
  none.element_count = 0;
  rsp->actionResponse(0, &none);
}

}  // namespace react
