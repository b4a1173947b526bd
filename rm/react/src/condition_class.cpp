// The class ZRQ.Condition: attribute tables, registry tables, definition, removal, listing,
// the class attributes and the class events.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/cu_expr.h"
#include "vn/rmf_errors.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

namespace {

// Both constants are defined at namespace scope because the attribute tables keep their addresses
// as default values, so they must last as long as the tables.
const vn_value_t kZero = {.val_int64 = 0};
const vn_value_t kOne = {.val_int64 = 1};
// Valid only for ids 0 to 31. The 17 attributes listed in persResAttrs fit into one 32-bit mask,
// and defineResource checks the range before it shifts.
constexpr uint32_t bit(int32_t id) { return 1u << id; }
// Ids are positions in persResAttrs, so Name, ResourceClass and EventExpression are 1, 3 and 5 and
// the mask is 2 + 8 + 32 = 42.
constexpr uint32_t ConditionReqdAttrList = bit(kName) | bit(kResourceClass) | bit(kEventExpression);
constexpr uint32_t ConditionInvAttrList = bit(kResourceHandle) | bit(kVariety);

const RMPersAttrDefs persClassAttrs[2] = {{"Variety", VN_UINT32, nullptr, &kZero, 0, 0x32, {}},
                                          {"ResourceType", VN_UINT32, nullptr, &kZero, 0, 0x30, {}}};

// The dynamic attribute's name from an event expression: the first name, up to its "@".
struct DynAttrName {
  std::string name;
  bool seen = false;
};
// Callback for cu_comp_expr_1, with the DynAttrName of dynAttrOf as its context. The seen flag
// keeps the first name however often it is called: "Load@P > 5" leaves "Load", and a name without
// "@" is kept whole.
int getDynAttr(void* ctx, const char* name, uint32_t len, int32_t, cu_expr_name_t*) {
  auto* d = static_cast<DynAttrName*>(ctx);
  if (!d->seen) {
    std::string n(name, len);
    size_t at = n.find('@');
    d->name = at == std::string::npos ? n : n.substr(0, at);
    d->seen = true;
  }
  return -1;
}

bool nonEmptyNodes(const vn_array_t* a) { return a && a->element_count > 0; }

// Map key made of the raw bytes of the handle. The explicit length matters, since a handle may
// contain zero bytes.
std::string key(const vn_resource_handle_t& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

}  // namespace

// Compiles the expression only for the names the callback collects, so the compile result is
// ignored. A null expression counts as empty, and the result is empty if no name was reported.
std::string dynAttrOf(const char* expr) {
  DynAttrName d;
  cu_expr_t* e = nullptr;
  cu_comp_expr_1(expr ? expr : "", 3, getDynAttr, &d, &e);
  cu_free_expr_1(e);
  // Clears the error state the compile may have left behind, so that a later caller does not take
  // it for its own.
  cu_set_no_error_1();
  return d.name;
}

// Serves both as the column definition of the resource table and as the lookup from attribute id
// to name. The order must therefore match the attribute ids; an entry inserted in the middle
// shifts every id after it.
const RMPersAttrDefs persResAttrs[kNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"ResourceClass", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, {}},
    {"DynamicAttribute", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, {}},
    {"EventExpression", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, {}},
    {"EventDescription", VN_CHAR_PTR, nullptr, nullptr, 0, 0x9, {}},
    {"RearmExpression", VN_CHAR_PTR, nullptr, nullptr, 0, 0xb, {}},
    {"RearmDescription", VN_CHAR_PTR, nullptr, nullptr, 0, 0x9, {}},
    {"SelectionString", VN_CHAR_PTR, nullptr, nullptr, 0, 0xb, {}},
    {"ImmediateEvaluate", VN_UINT32, nullptr, &kZero, 1, 0xb, {}},
    {"Severity", VN_UINT32, nullptr, &kZero, 1, 0xb, {}},
    {"NodeNames", VN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0xb, {}},
    {"ManagementScope", VN_INT32, nullptr, &kOne, 1, 0xb, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2b, {}},
    {"Locked", VN_INT32, nullptr, &kZero, 1, 0xb, {}},
    {"NoToggleExprFlag", VN_UINT32, nullptr, &kZero, 1, 0xb, {}},
};

// Exact, case-sensitive comparison; null is not an own class.
bool ConditionRccp::isOwnClass(const char* cls) {
  return cls && (strcmp(cls, kCondClass) == 0 || strcmp(cls, kERClass) == 0 || strcmp(cls, kAssocClass) == 0);
}

// Mounts the tree to create both tables, then rebuilds one condition object for each distinct
// handle found in the rows. The destructor does not run when a constructor throws, so the catch
// block undoes the work itself and passes the exception on.
ConditionRccp::ConditionRccp(const char* className, rm_object_type t, RMVuva* v)
    : RMRccp(className, t, v), classAttrs_(this, persClassAttrs) {
  tree_ = v->getTree();
  // Tells the catch block whether the mount is still open, so that it is undone exactly once
  // whichever step throws.
  bool mounted = false;
  try {
    tree_->mountTree();
    mounted = true;
    classTable_.reset(new RMCreateClassTable(tree_, "/ZRQ/Condition/Class", persClassAttrs, 2, "Variety"));
    resTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/Condition/Resources", persResAttrs, kNumPers,
                                              "ResourceHandle"));
    tree_->unmountTree();
    mounted = false;
    setResourceTable(resTable_.get());
    uint32_t rows = resTable_->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      const char* cols[] = {"ResourceHandle", "ManagementScope", "NoToggleExprFlag"};
      vn_data_type_t types[3] = {};
      vn_value_t vals[3] = {};
      resTable_->getValues(i, cols, 3, types, vals);
      const vn_resource_handle_t* h = types[0] == VN_RSRC_HANDLE_PTR ? vals[0].ptr_rsrc_handle : nullptr;
      // A second row with the same handle creates no second object. The new object is not kept
      // here; later calls reach it through findRcpByHandle.
      if (h && !findRcpByHandle(h)) {
        auto* c = new ConditionRcp(h, this);
        c->mgmtScope_ = vals[1].val_int32;
        c->noToggle_ = vals[2].val_uint32;
      }
      // Types from VN_CHAR_PTR upwards carry allocated memory. It is freed only now because h
      // points into it while the object is built.
      if (types[0] >= VN_CHAR_PTR) free(vals[0].ptr_void);
    }
  } catch (...) {
    if (mounted) tree_->unmountTree();
    // Objects go before the tables they belong to.
    deleteAllRcps();
    resTable_.reset();
    classTable_.reset();
    throw;
  }
  // Started last: nothing after it can throw, so the catch block never has a running thread to
  // deal with. Destroying a joinable std::thread would end the process.
  retryThread_ = std::thread([this] { retryLoop(); });
}

// Stops whatever may still use the conditions before deleting them: first the response commands,
// then the retry thread, then the sessions with their dispatch threads.
ConditionRccp::~ConditionRccp() {
  // The response commands write their records through this class: they end first.
  if (EventResponseRccp* er = er_.exchange(nullptr)) {
    er->cancelCmdThreads();
    er->forgetCondition();
  }
  stopping_ = true;
  {
    // The flag changes under the mutex so that a thread testing it under the same mutex cannot
    // miss the notification that follows.
    std::lock_guard<std::mutex> g(retryM_);
    retryStop_ = true;
  }
  retryCv_.notify_all();
  // The join is made without holding retryM_ or classMutex_, so a retry round that needs one of
  // them can still finish.
  if (retryThread_.joinable()) retryThread_.join();
  {
    std::lock_guard<std::recursive_mutex> g(classMutex_);
    sessions_.endAllSessions();
    audit_.setSession(0);
  }
  // The dispatch threads return once their sessions ended; bounded, never a poll.
  {
    // classMutex_ is already released here, so a dispatch thread that needs it can end. With 3
    // threads started and 2 ended this waits; with none started it returns at once.
    std::unique_lock<std::mutex> g(dispM_);
    if (!dispCv_.wait_for(g, std::chrono::seconds(30), [this] { return dispEnded_ == dispStarted_; }))
      traceText(0, "~ConditionRccp", "dispatch threads did not end in 30 s");
  }
  deleteAllRcps();
  runnables_.clear();
}

// ---- live conditions for the callbacks ---------------------------------------------------

ConditionRcp* ConditionRccp::acquire(const vn_resource_handle_t& h) {
  // Returns null for an unknown or deleted condition. Otherwise the caller must pair the call with
  // release, since forget waits for the count to fall to zero.
  std::lock_guard<std::mutex> g(liveM_);
  auto it = live_.find(key(h));
  if (it == live_.end() || it->second->isDeleted()) return nullptr;
  ++it->second->inCallback_;
  return it->second;
}

// Ends the use begun by acquire. The notification goes out after the unlock, so a woken forget
// finds the mutex free.
void ConditionRccp::release(ConditionRcp* c) {
  {
    std::lock_guard<std::mutex> g(liveM_);
    --c->inCallback_;
  }
  liveCv_.notify_all();
}

// Removes the entry first, so that acquire can hand out no new use, then waits for the running
// ones. The wait gives up liveM_ so that release can count down. undefineResources holds
// classMutex_ meanwhile, so a callback waiting for that mutex cannot finish before the limit.
void ConditionRccp::forget(ConditionRcp* c) {
  std::unique_lock<std::mutex> g(liveM_);
  live_.erase(key(*c->getResourceHandle()));
  if (!liveCv_.wait_for(g, std::chrono::seconds(30), [c] { return c->inCallback_ == 0; }))
    traceText(0, "forget", "an event callback did not end in 30 s");
}

// ---- listing ----------------------------------------------------------------------------

void ConditionRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  // The answer comes from the registry table, not from the live objects.
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  rsp->addSelected(resTable_.get(), nullptr);
  rsp->complete();
}

void ConditionRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  rsp->addSelected(resTable_.get(), select);
  rsp->complete();
}

void ConditionRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                            uint32_t n) {
  // Every handle gets its own result, where a null error means it is known. One bad handle does
  // not stop the rest.
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = findRcpByHandle(&h[i]) ? nullptr : pkgError(RM_ENORSRC, 4, "validateResourceHandles");
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

// ---- names ------------------------------------------------------------------------------

cu_error_t* checkError(const Check& k, const char* fn) {
  // An empty argument means the message takes none.
  return k.arg.empty() ? pkgError(k.code, k.msg, fn) : pkgError(k.code, k.msg, fn, k.arg.c_str());
}

// Returns 0 if the name is usable; otherwise it returns a code and sets *err, which the caller
// must release. The syntax rule runs first, so the table is searched only for well-formed names.
int ConditionRccp::validateResourceName(const char* name, cu_error_t** err) {
  const char* fn = "validateResourceName";
  if (Check k = nameRule(name)) return *err = checkError(k, fn), int(k.code);
  try {
    // The name is passed as a parameter, not pasted into the selection string, so quotes or
    // operators in it cannot change the query.
    cu_expr_param_t p{VN_CHAR_PTR, {}};
    p.value.ptr_char = const_cast<char*>(name);
    const char* cols[] = {"ResourceHandle"};
    RMBaseTable* t = resTable_->select("Name==$S", &p, 1, cols, 1);
    uint32_t rows = t->getNumRows();
    tree_->closeTable(t);
    if (rows > 0) return *err = pkgError(272, 24, fn, name), 272;
  } catch (const std::exception& ex) {
    *err = RMMapExceptionToError(ex);
    return 290;
  }
  return 0;
}

// ---- definition -------------------------------------------------------------------------

void ConditionRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*,
                                   const rm_attribute_value* v, uint32_t n) {
  // Held from the name check until the row is added, so two definitions running through here
  // cannot both find the same name free.
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  const char* fn = "defineResource";
  cu_error_t* err = nullptr;
  // One bit per attribute already seen. It detects repeats, missing required attributes and
  // whether NodeIDs needs a default.
  uint32_t given = 0;
  int scope = 1;
  uint32_t noToggle = 0;
  const char *cls = nullptr, *expr = nullptr, *rearm = nullptr, *sel = nullptr, *dyn = nullptr;
  const vn_array_t* nodes = nullptr;
  uint64_t node = getVuva()->getNodeId();
  for (uint32_t i = 0; i < n && !err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    // Must come before bit(id) and the table lookup, which both rely on an id in range.
    if (id < 0 || id >= kNumPers) {
      err = pkgError(RM_EATTRNOTVALID, 1, fn);
      break;
    }
    if (given & bit(id)) err = pkgError(RM_EREPEATED, 6, fn, persResAttrs[id].pName);
    else if (Check k = checkValue(id, v[i].rm_data_type, x, true, node)) err = checkError(k, fn);
    if (err) break;
    given |= bit(id);
    // Only pointers into the caller's values are kept, with no copies.
    switch (id) {
      case kName: validateResourceName(x.ptr_char, &err); break;
      case kManagementScope: scope = x.val_int32; break;
      case kNoToggleExprFlag: noToggle = x.val_uint32; break;
      case kResourceClass: cls = x.ptr_char; break;
      case kDynamicAttribute: dyn = x.ptr_char; break;
      case kEventExpression: expr = x.ptr_char; break;
      case kRearmExpression: rearm = x.ptr_char; break;
      case kSelectionString: sel = x.ptr_char; break;
      case kNodeNames: nodes = x.ptr_array; break;
      default: break;
    }
  }
  // Checked after the loop because attributes arrive in any order. Scope 1 also applies when no
  // scope is given, so a non-empty node list requires a different scope to be stated.
  if (!err && scope == 1 && nonEmptyNodes(nodes)) err = pkgError(RM_EBADVALUE, 117, fn);
  if (!err)
    for (int32_t id = 0; id < kNumPers; ++id)
      if ((ConditionReqdAttrList & bit(id)) && !(given & bit(id))) {
        err = pkgError(RM_EREQUIRED, 11, fn, persResAttrs[id].pName);
        break;
      }
  // Past the required check, so the class has been given here.
  if (!err && isOwnClass(cls)) err = pkgError(307, 37, fn, "a condition cannot watch a class of this resource manager");
  if (!err) validateKVQregSyntax(cls, sel, expr, rearm, namesOf(nodes), &err);
  if (err) {
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  // A given DynamicAttribute wins over the name derived from the event expression. The string must
  // outlive addRow, because the column data points into it.
  std::string dynName = dyn ? std::string(dyn) : dynAttrOf(expr);

  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  // Three parallel vectors, where entry i of each describes the same column. Three given
  // attributes without DynamicAttribute and NodeIDs make 2 + 3 + 1 + 1 = 7 columns.
  std::vector<const char*> cols = {"ResourceHandle", "Variety"};
  std::vector<vn_data_type_t> types = {VN_RSRC_HANDLE_PTR, VN_UINT32};
  std::vector<vn_value_t> data(2);
  data[0].ptr_rsrc_handle = &h;
  data[1].val_uint32 = 0;
  for (uint32_t i = 0; i < n; ++i) {
    cols.push_back(persResAttrs[v[i].rm_attribute_id].pName);
    types.push_back(v[i].rm_data_type);
    data.push_back(v[i].rm_value);
  }
  if (!dyn) {
    cols.push_back("DynamicAttribute");
    types.push_back(VN_CHAR_PTR);
    vn_value_t d;
    d.ptr_char = const_cast<char*>(dynName.c_str());
    data.push_back(d);
  }
  // Laid out to be read as a vn_array_t with one element, the local node, which is the default for
  // NodeIDs.
  struct {
    uint32_t count = 1, reserved = 0;
    vn_value_t e;
  } ids;
  ids.e.val_uint64 = node;
  if (!(given & bit(kNodeIDs))) {
    cols.push_back("NodeIDs");
    types.push_back(VN_UINT64_ARRAY);
    vn_value_t a;
    a.ptr_array = reinterpret_cast<vn_array_t*>(&ids);
    data.push_back(a);
  }
  // The row first: a condition object never stands without its row.
  try {
    resTable_->addRow(cols.data(), data.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    err = RMMapExceptionToError(ex);
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  ConditionRcp* c = nullptr;
  try {
    c = new ConditionRcp(&h, this);
  } catch (const std::exception& ex) {
    // Without its object the new row must go again, or the name would stay taken. A failure of
    // this removal is swallowed so that the requester gets the original error.
    cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
    p.value.ptr_rsrc_handle = &h;
    try {
      resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
    } catch (...) {
    }
    err = RMMapExceptionToError(ex);
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  c->mgmtScope_ = scope;
  c->noToggle_ = noToggle;
  rsp->respond(c->getResourceHandle(), nullptr);
  // Reached only by a completed definition, since each refusal has returned earlier.
  int32_t id = kResourceDefined;
  reportDynAttributeValues(&id, 1, nullptr);
}

// ---- removal ----------------------------------------------------------------------------

cu_error_t* ConditionRccp::undefine(const vn_resource_handle_t* h, bool* wasBound) {
  // Returns null on success, otherwise an error the caller releases. *wasBound is set only on
  // success.
  auto* c = dynamic_cast<ConditionRcp*>(findRcpByHandle(h));
  if (!c) return pkgError(RM_ENORSRC, 4, "undefineResources");
  if (c->checkIsLocked() == 1) return pkgError(RM_EBADVALUE, 114, "undefineResources");
  if (c->assocRefs_ + c->monitorRefs_ > 0) unregKVQ(c, kForced | kAudit);
  // Its associations go with it (their registrations with this one's).
  if (AssociationRccp* a = assoc_.load()) a->deleteRHfromTable(1, h);
  // The row goes before the object. If the deletion throws, the object stays and can still be
  // found by its handle.
  try {
    cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
    p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
    resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
  } catch (const std::exception& ex) {
    return RMMapExceptionToError(ex);
  }
  *wasBound = c->isBoundTo();
  // Must precede deleteRcp: it shuts out new callbacks, gives running ones time to end, and still
  // reads the handle from the object.
  forget(c);
  c->deleteRcp();
  return nullptr;
}

void ConditionRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                      const vn_resource_handle_t* h, uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  // Bound handles are collected and reported in one call after the response is complete. If the
  // second of three is locked, it gets an error, the other two are removed, and a single class
  // event follows.
  std::vector<vn_resource_handle_t> bound;
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    bool wasBound = false;
    cu_error_t* e = undefine(&h[i], &wasBound);
    rsp->addResult(&h[i], e);
    if (e) {
      cu_rel_error_1(e);
      continue;
    }
    any = true;
    if (wasBound) bound.push_back(h[i]);
  }
  rsp->complete();
  // If nothing was removed, neither the event nor the notification is sent.
  if (!any) return;
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
}

// ---- class attributes and events ---------------------------------------------------------

void ConditionRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  // Persistent class attributes are read from classTable_, so the calls that deliver their values
  // pass it along; the dynamic ones, used here for the defined and undefined events, do without
  // it.
  classAttrs_.get(classTable_.get(), rsp, ids, n);
}
void ConditionRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.enableNotify(classTable_.get(), rsp, ids, n);
}
void ConditionRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.disableNotify(rsp, ids, n);
}
void ConditionRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportPers(classTable_.get(), ids, n, rsp);
}
void ConditionRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  classAttrs_.startMonitor(rsp, m, n);
}
void ConditionRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.stopMonitor(rsp, ids, n);
}
void ConditionRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportDyn(ids, n, rsp);
}

// Returns 0 for a known condition and 1 otherwise, including for null, so the result must not be
// read as a boolean.
int ConditionRccp::validateCondRH(const vn_resource_handle_t* h) {
  return h && dynamic_cast<ConditionRcp*>(findRcpByHandle(h)) ? 0 : 1;
}

// Registers the condition on behalf of an association. *err is set here only when the handle is
// null or unknown; otherwise the result of regKVQ is passed on.
int ConditionRccp::regCondRcp(const vn_resource_handle_t* h, cu_error_t** err) {
  auto* c = h ? dynamic_cast<ConditionRcp*>(findRcpByHandle(h)) : nullptr;
  if (!c) {
    *err = pkgError(RM_EBADVALUE, 25, "regCondRcp");
    return 1;
  }
  return regKVQ(c, kAssocRef | kAudit);
}

// Counterpart of regCondRcp, giving up the same kind of reference.
int ConditionRccp::unregCondRcp(const vn_resource_handle_t* h, cu_error_t** err) {
  auto* c = h ? dynamic_cast<ConditionRcp*>(findRcpByHandle(h)) : nullptr;
  if (!c) {
    *err = pkgError(RM_EBADVALUE, 25, "unregCondRcp");
    return 1;
  }
  return unregKVQ(c, kAssocRef | kAudit);
}

void ConditionRccp::processConnectionChange(int state) {
  // A recovered broker link is one more occasion to register what could not be registered.
  if (state == vorn_rmf::RM_KVQ_RECOVERY_COMPLETE || state == vorn_rmf::RM_KVQ_CONNECTED) wakeRetry(false);
}

}  // namespace react
