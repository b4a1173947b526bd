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

const vn_value_t kZero = {.val_int64 = 0};
constexpr uint32_t bit(int32_t id) { return 1u << id; }

const RMPersAttrDefs persClassAttrs[2] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0x20, {}},
                                          {"ResourceType", VN_UINT32, nullptr, nullptr, 0, 0x21, {}}};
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
  const vn_array_t* a = v.ptr_array;
  return a && a->element_count > 0 && !(a->element_count == 1 && !a->elements[0].ptr_sd);
}

unsigned envNumber(const char* name, unsigned def, unsigned low, unsigned high) {
  const char* s = getenv(name);
  if (!s || !*s) return def;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 10);
  if (*end || v < low || v > high) return def;
  return unsigned(v);
}

}  // namespace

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

EventResponseRcp::EventResponseRcp(const vn_resource_handle_t* h, EventResponseRccp* c) : RMRcp(h, c, 1) {}

EventResponseRccp* EventResponseRcp::cls() const { return static_cast<EventResponseRccp*>(getRccp()); }

EventResponseRccp::EventResponseRccp(const char* className, rm_object_type t, RMVuva* v) : RMRccp(className, t, v) {
  tree_ = v->getTree();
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
      if (types[0] >= VN_CHAR_PTR) free(vals[0].ptr_void);
    }
  } catch (...) {
    if (mounted) tree_->unmountTree();
    deleteAllRcps();
    resTable_.reset();
    classTable_.reset();
    throw;
  }
  queue_ = std::make_unique<ERCommandQ>(envNumber("VN_REACTRM_QUEUE_MAX", kDefaultQueueMax, 1, 1000000));
  runLimitMs_ = envNumber("VN_REACTRM_RUN_LIMIT", kDefaultRunLimitSeconds, 1, 86400) * 1000;
}

EventResponseRccp::~EventResponseRccp() {
  cancelCmdThreads();
  if (ConditionRccp* c = cond_.load()) c->er_ = nullptr;
  deleteAllRcps();
}

// ---- listing ----------------------------------------------------------------------------

void EventResponseRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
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

int EventResponseRccp::ValidateERRH(const vn_resource_handle_t* h) {
  return dynamic_cast<EventResponseRcp*>(findRcpByHandle(h)) ? 0 : 1;
}

// ---- names and actions ---------------------------------------------------------------------

int EventResponseRccp::validateResourceName(const char* name, cu_error_t** err, vn_resource_handle_t* h) {
  const char* fn = "validateResourceName";
  if (!name) return *err = pkgError(RM_EATTRNOTVALID, 75, fn), int(RM_EATTRNOTVALID);
  bool blank = true;
  for (const char* p = name; *p; ++p) {
    if (*p == '"') return *err = pkgError(RM_EATTRNOTVALID, 76, fn, name), int(RM_EATTRNOTVALID);
    if (!isspace(static_cast<unsigned char>(*p))) blank = false;
  }
  if (blank) return *err = pkgError(RM_EATTRNOTVALID, 75, fn), int(RM_EATTRNOTVALID);
  try {
    cu_expr_param_t p{VN_CHAR_PTR, {}};
    p.value.ptr_char = const_cast<char*>(name);
    const char* cols[] = {"ResourceHandle"};
    RMBaseTable* t = resTable_->select("Name==$S", &p, 1, cols, 1);
    uint32_t rows = t->getNumRows();
    if (rows > 0 && h) {
      vn_data_type_t type = VN_UNKNOWN;
      vn_value_t val{};
      t->getValues(0, cols, 1, &type, &val);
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
          if (x.ptr_array->elements[0].val_uint64 != node) err = pkgError(RM_EBADVALUE, 110, fn);
          else nodeGiven = true;
        }
        break;
      case kERLocked:
        if (uint32_t(x.val_int32) > 1) err = pkgError(RM_EBADVALUE, 112, fn);
        break;
      default: break;
    }
  }
  if (!err && !(given & bit(kERName))) err = pkgError(RM_EREQUIRED, 11, fn, "Name");
  if (err) {
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  std::vector<const char*> cols = {"ResourceHandle", "Variety"};
  std::vector<vn_data_type_t> types = {VN_RSRC_HANDLE_PTR, VN_UINT32};
  std::vector<vn_value_t> data(2);
  data[0].ptr_rsrc_handle = &h;
  data[1].val_uint32 = 1;
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id == kERNodeIDs && !nodeGiven) continue;
    cols.push_back(persERAttrs[v[i].rm_attribute_id].pName);
    types.push_back(v[i].rm_data_type);
    data.push_back(v[i].rm_value);
  }
  struct {
    uint32_t count = 1, reserved = 0;
    vn_value_t e;
  } ids;
  ids.e.val_uint64 = node;
  if (!nodeGiven) {
    cols.push_back("NodeIDs");
    types.push_back(VN_UINT64_ARRAY);
    vn_value_t a;
    a.ptr_array = reinterpret_cast<vn_array_t*>(&ids);
    data.push_back(a);
  }
  EventResponseRcp* r = nullptr;
  try {
    r = new EventResponseRcp(&h, this);
    resTable_->addRow(cols.data(), data.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    if (r) r->deleteRcp();
    err = RMMapExceptionToError(ex);
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  rsp->respond(r->getResourceHandle(), nullptr);
  g.unlock();
  int32_t id = kResourceDefined;
  reportDynAttributeValues(&id, 1, nullptr);
}

void EventResponseRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                          const vn_resource_handle_t* h, uint32_t n) {
  std::unique_lock<std::shared_mutex> g(tableLock_);
  const char* fn = "undefineResources";
  std::vector<vn_resource_handle_t> bound;
  bool any = false;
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
    if (r->isBoundTo()) bound.push_back(h[i]);
    if (assoc) assoc->deleteRHfromTable(2, &h[i]);
    r->deleteRcp();
  }
  g.unlock();
  rsp->complete();
  if (!any) return;
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
}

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
      for (int32_t id : want) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->complete();
}

void EventResponseRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  EventResponseRccp* c = cls();
  std::unique_lock<std::shared_mutex> g(c->tableLock_);
  const char* fn = "setAttributeValues";
  uint32_t seen = 0;
  bool unlocked = false;
  std::vector<rm_attribute_value> accepted;
  std::vector<int32_t> notify;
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
      c->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                    uint32_t(cols.size()));
      written = true;
    } catch (const std::exception& ex) {
      e = RMMapExceptionToError(ex);
    }
    for (auto& a : accepted) {
      rsp->respond(a.rm_attribute_id, e);
      if (!e && (persNotify_.load() & bit(a.rm_attribute_id))) notify.push_back(a.rm_attribute_id);
    }
    if (e) cu_rel_error_1(e);
  }
  g.unlock();
  rsp->complete();
  if (!notify.empty()) {
    std::vector<rm_attribute_value> out;
    for (auto& a : accepted)
      if (persNotify_.load() & bit(a.rm_attribute_id)) out.push_back(a);
    notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
  }
  if (written && (dynMonitor_.load() & 1)) {
    configChanged_ = 1;
    int32_t id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void EventResponseRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids,
                                                           uint32_t n) {
  std::vector<int32_t> now = setIds(persNotify_, kERNumPers, rsp, ids, n, "enablePersResourceAttrsNotification", true);
  reportPersAttributeValues(now.data(), uint32_t(now.size()), rsp);
  rsp->complete();
}

void EventResponseRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids,
                                                            uint32_t n) {
  clearIds(persNotify_, kERNumPers, rsp, ids, n, "disablePersResourceAttrsNotification");
  rsp->complete();
}

void EventResponseRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<int32_t> want = listed(persNotify_, kERNumPers, ids, n);
  if (want.empty()) return;
  ConditionRcp::Row r;
  std::vector<const char*> cols;
  for (int32_t id : want) cols.push_back(persERAttrs[id].pName);
  r.types.assign(cols.size(), VN_UNKNOWN);
  r.vals.assign(cols.size(), vn_value_t{});
  try {
    cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()),
                                      r.types.data(), r.vals.data());
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    if (pTrace) pTrace->recordError(0, "reportPersAttributeValues", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    return;
  }
  std::vector<rm_attribute_value> out;
  for (size_t k = 0; k < want.size(); ++k) out.push_back({want[k], r.types[k], r.vals[k]});
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
}

void EventResponseRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                    uint32_t n) {
  std::vector<int32_t> asked;
  for (uint32_t i = 0; i < n; ++i) asked.push_back(m[i].rm_attribute_id);
  std::vector<int32_t> ids =
      setIds(dynMonitor_, 1, rsp, asked.data(), uint32_t(asked.size()), "startMonitoringResourceAttrs", false);
  reportDynAttributeValues(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

void EventResponseRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(dynMonitor_, 1, rsp, ids, n, "stopMonitoringResourceAttrs");
  rsp->complete();
}

void EventResponseRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  if (listed(dynMonitor_, 1, ids, n).empty()) return;
  rm_attribute_value a{};
  a.rm_attribute_id = 0;
  a.rm_data_type = VN_UINT32;
  a.rm_value.val_uint32 = configChanged_.exchange(0);
  if (rsp) rsp->addValues(&a, 1);
  else notifyDynamicResourceAttrsModified(&a, 1);
}

// ---- class attributes and events ---------------------------------------------------------

void EventResponseRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  uint32_t seen = 0;
  std::vector<int32_t> want;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id > 1) addError(rsp, id, pkgError(RM_EATTRNOTVALID, 1, "getClassAttributeValues"));
    else if (seen & bit(id)) addError(rsp, id, pkgError(RM_EREPEATED, 6, "getClassAttributeValues", persClassAttrs[id].pName));
    else {
      seen |= bit(id);
      want.push_back(id);
    }
  }
  if (!want.empty()) {
    std::vector<const char*> cols;
    for (int32_t id : want) cols.push_back(persClassAttrs[id].pName);
    std::vector<vn_data_type_t> types(cols.size());
    std::vector<vn_value_t> vals(cols.size());
    try {
      classTable_->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
      for (size_t k = 0; k < want.size(); ++k) {
        rm_attribute_value a{want[k], types[k], vals[k]};
        rsp->addValues(&a, 1);
      }
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      for (int32_t id : want) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->complete();
}

void EventResponseRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    if (id < 0 || id > 1) e = pkgError(RM_EATTRNOTVALID, 1, "setClassAttributeValues");
    else if (seen & bit(id)) e = pkgError(RM_EREPEATED, 6, "setClassAttributeValues", persClassAttrs[id].pName);
    else e = pkgError(RM_EREADONLY, 5, "setClassAttributeValues", persClassAttrs[id].pName);
    if (id >= 0 && id <= 1) seen |= bit(id);
    answer(rsp, id, e);
  }
  rsp->complete();
}

void EventResponseRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> now = setIds(classNotify_, 2, rsp, ids, n, "enablePersClassAttrsNotification", true);
  reportPersAttributeValues(now.data(), uint32_t(now.size()), rsp);
  rsp->complete();
}

void EventResponseRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(classNotify_, 2, rsp, ids, n, "disablePersClassAttrsNotification");
  rsp->complete();
}

void EventResponseRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<int32_t> want = listed(classNotify_, 2, ids, n);
  if (want.empty()) return;
  std::vector<const char*> cols;
  for (int32_t id : want) cols.push_back(persClassAttrs[id].pName);
  std::vector<vn_data_type_t> types(cols.size());
  std::vector<vn_value_t> vals(cols.size());
  try {
    classTable_->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    if (pTrace) pTrace->recordError(0, "reportPersAttributeValues", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    return;
  }
  std::vector<rm_attribute_value> out;
  for (size_t k = 0; k < want.size(); ++k) out.push_back({want[k], types[k], vals[k]});
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyPersistentClassAttrsModified(out.data(), uint32_t(out.size()));
}

void EventResponseRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                  uint32_t n) {
  std::vector<int32_t> asked;
  for (uint32_t i = 0; i < n; ++i) asked.push_back(m[i].rm_attribute_id);
  std::vector<int32_t> ids =
      setIds(classMonitor_, kNumDynClass, rsp, asked.data(), uint32_t(asked.size()), "startMonitoringClassAttrs", false);
  reportDynAttributeValues(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

void EventResponseRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(classMonitor_, kNumDynClass, rsp, ids, n, "stopMonitoringClassAttrs");
  rsp->complete();
}

void EventResponseRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  for (int32_t id : listed(classMonitor_, kNumDynClass, ids, n)) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = VN_NONE;
    a.rm_value.val_uint32 = 1;
    out.push_back(a);
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicClassAttrsModified(out.data(), uint32_t(out.size()));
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

void EventResponseRccp::runEventResponse(RMActionResponse* rsp, const vn_structured_data_t* in) {
  const char* fn = "runEventResponse";
  auto refuse = [&](cu_error_t* e) {
    rsp->sendError(0, e);
    cu_rel_error_1(e);
  };
  if (!in || in->element_count <= 4) return refuse(pkgError(0x300, 72, fn));
  const vn_structured_data_element_t* e = in->elements;
  const vn_array_t* time = e[3].value.ptr_array;
  const vn_array_t* env = e[4].value.ptr_array;
  if (e[0].data_type != VN_CHAR_PTR || !e[0].value.ptr_char || e[1].data_type != VN_CHAR_PTR ||
      !e[1].value.ptr_char || e[2].data_type != VN_INT32 || e[3].data_type != VN_INT32_ARRAY ||
      e[4].data_type != VN_CHAR_PTR_ARRAY || !time || time->element_count < 2)
    return refuse(pkgError(0x300, 73, fn));
  if (env && env->element_count > kMaxActionEnv) return refuse(pkgError(0x300, 72, fn));
  // A client allowed the action but not definitions may describe an event, nothing more: only
  // REACTRM_ variables reach the root command.
  std::vector<std::string> strings;
  for (uint32_t k = 0; env && k < env->element_count; ++k) {
    const char* s = env->elements[k].ptr_char;
    if (!s) continue;
    if (!reactEnvString(s) || strlen(s) > kMaxEnvValue) return refuse(pkgError(0x300, 73, fn));
    strings.emplace_back(s);
  }
  vn_resource_handle_t h{};
  cu_error_t* err = nullptr;
  int rc;
  {
    std::shared_lock<std::shared_mutex> g(tableLock_);
    rc = validateResourceName(e[0].value.ptr_char, &err, &h);
  }
  if (rc == 1) {
    cu_rel_error_1(err);
    err = nullptr;
  } else if (rc == 0) {
    if (err) cu_rel_error_1(err);
    return refuse(pkgError(0x300, 73, fn));
  } else {
    return refuse(err ? err : pkgError(0x300, 73, fn));
  }
  auto* r = dynamic_cast<EventResponseRcp*>(findRcpByHandle(&h));
  if (!r) return refuse(pkgError(RM_ENORSRC, 4, fn));
  auto ev = std::make_shared<Event>(e[0].value.ptr_char, e[1].value.ptr_char, uint32_t(e[2].value.val_int32),
                                    int64_t(time->elements[0].val_int32), int64_t(time->elements[1].val_int32),
                                    std::move(strings));
  int count = 0;
  r->RunCommands(ev, &count);
  if (pTrace) pTrace->recordString(1, 1, 0x300, "runEventResponse queued %d", count);
  // An answer without data would read as a failure.
  vn_structured_data_t none{};
  none.element_count = 0;
  rsp->actionResponse(0, &none);
}

}  // namespace react
