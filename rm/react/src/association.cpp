// The class ZRQ.Association: a condition paired with an event response. An active association
// keeps its condition registered with the broker and hands each event of the condition to its
// response; the count of active associations keeps the manager from going idle.
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/rmf_errors.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

namespace {

// Setting the 64-bit member clears all eight bytes, so the ActiveFlag entry (VN_UINT32) and the
// Locked entry (VN_INT32) can both point here and read 0.
const vn_value_t kZero = {.val_int64 = 0};
// An attribute id is a bit position, so this serves ids 0 to 31 alone. Callers check the range of
// an id before they shift by it.
constexpr uint32_t bit(int32_t id) { return 1u << id; }
// Ids 4 and 5, ConditionHandle and EventResponseHandle (0x10 | 0x20): a definition without both is
// refused.
constexpr uint32_t AssociationReqdAttrList = 0x30;
// Ids 0 and 2, ResourceHandle and Variety (0x01 | 0x04): a definition that gives either is
// refused.
constexpr uint32_t AssociationInvAttrList = 0x05;

const RMPersAttrDefs persClassAttrs[2] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
                                          {"ResourceType", VN_UINT32, nullptr, nullptr, 0, 0x30, {}}};
// The position of an entry is its attribute id, so the order must match the kAS ids and the two
// masks above. Property bit 0x20 makes setAttributeValues refuse the attribute: that covers
// ResourceHandle, Variety and NodeIDs, while Name, ActiveFlag, both handles and Locked can be
// changed.
const RMPersAttrDefs persASAttrs[kASNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"ActiveFlag", VN_UINT32, nullptr, &kZero, 0, 0x0b, {}},
    {"ConditionHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x07, {}},
    {"EventResponseHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x07, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2b, {}},
    {"Locked", VN_INT32, nullptr, &kZero, 1, 0x0b, {}},
};

constexpr const char* kNoERClass = "The EventResponseRccp control point cannot be obtained.";

// Packs the error with a fixed text under message number 0, as there is no numbered message for it
// here. The caller owns the result and must release it.
cu_error_t* noERClass(const char* fn) {
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, 513, nullptr, kCatalog, kMsgSet, 0, kNoERClass);
  if (pTrace && e) pTrace->recordError(0, fn, __LINE__, __FILE__, e);
  return e;
}

// Takes over e and releases it after the response has seen it. An error that answers several ids
// must therefore not go through here.
void addError(RMAttributeValueResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->addError(id, e);
  cu_rel_error_1(e);
}
void answer(RMAttributeIdResponse* rsp, int32_t id, const cu_error_t* e) { rsp->respond(id, e); }

void release(cu_error_t* e) {
  if (e) cu_rel_error_1(e);
}

// Returns a copy, so the handle stays usable after the row is gone. A column of another type or
// with a null pointer gives an all-zero handle instead of a failure.
vn_resource_handle_t handleOf(const ConditionRcp::Row& r, size_t k) {
  return r.types[k] == VN_RSRC_HANDLE_PTR && r.vals[k].ptr_rsrc_handle ? *r.vals[k].ptr_rsrc_handle
                                                                        : vn_resource_handle_t{};
}

// The rows of a selection, each column's values, released with the selection.
struct Selected {
  RMTree* tree;
  RMBaseTable* t = nullptr;
  // Runs on every way out of the scope, exceptions included. If the select itself throws, t is
  // still null and there is nothing to close.
  ~Selected() {
    if (t) tree->closeTable(t);
  }
};

}  // namespace

vorn_rmf2v::RMRccp* initAssociation(const char* className, rm_object_type t, RMVuva* v) {
  return new AssociationRccp(className, t, v);
}

AssociationRcp::AssociationRcp(const vn_resource_handle_t* h, AssociationRccp* c)
    : RMRcp(h, c, 1), attrs_(this, persASAttrs, kASNumPers) {}

// The static cast holds because the constructor accepts no class object other than an
// AssociationRccp.
AssociationRccp* AssociationRcp::cls() const { return static_cast<AssociationRccp*>(getRccp()); }

// Opens both tables while the tree is mounted, then makes one AssociationRcp for each stored
// handle. No condition is registered and nothing is counted yet; registerActiveRes does that later
// from the same rows.
AssociationRccp::AssociationRccp(const char* className, rm_object_type t, RMVuva* v)
    : RMRccp(className, t, v), classAttrs_(this, persClassAttrs) {
  tree_ = v->getTree();
  // Tells the handler below whether the tree still needs unmounting, so that an exception thrown
  // after the normal unmount does not unmount it a second time.
  bool mounted = false;
  try {
    tree_->mountTree();
    mounted = true;
    classTable_.reset(new RMCreateClassTable(tree_, "/ZRQ/Association/Class", persClassAttrs, 2, "Variety"));
    resTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/Association/Resources", persASAttrs, kASNumPers,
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
      // The look-up keeps a handle that appears in two rows from getting two objects.
      if (h && !findRcpByHandle(h)) new AssociationRcp(h, this);
      // Types from VN_CHAR_PTR upward carry a pointer to a block that must be freed here. h points
      // into that block, so the free has to come after the constructor has used the handle.
      if (types[0] >= VN_CHAR_PTR) free(vals[0].ptr_void);
    }
  } catch (...) {
    if (mounted) tree_->unmountTree();
    // A constructor that throws never gets its destructor run, so the objects made so far are
    // deleted here, before the tables go.
    deleteAllRcps();
    resTable_.reset();
    classTable_.reset();
    throw;
  }
}

AssociationRccp::~AssociationRccp() {
  // Takes back the pointer that StartUp left in the condition class, which would otherwise dangle
  // once this object is gone.
  if (ConditionRccp* c = condClass()) c->assoc_ = nullptr;
  deleteAllRcps();
}

// The class is looked up on each call and the result is null when it is absent or of another type,
// so callers must test it.
ConditionRccp* AssociationRccp::condClass() { return dynamic_cast<ConditionRccp*>(getVuva()->findRccpByName(kCondClass)); }
EventResponseRccp* AssociationRccp::erClass() {
  return dynamic_cast<EventResponseRccp*>(getVuva()->findRccpByName(kERClass));
}

// 32 bits: the count never wraps back to 0 while associations are active.
void AssociationRccp::countUp() {
  // fetch_add returns the count before the increment, so the timer is stopped on the step from 0
  // to 1 and left alone on the step from 1 to 2.
  if (activeCount_.fetch_add(1) == 0) getVuva()->stopIdleTimer();
}

// The load and the store are separate steps, so a caller must hold classMutex_ or two changes
// could overwrite each other. The test for 0 keeps an unmatched call from wrapping the count to
// 4294967295. Going from 2 to 1 leaves the idle timer alone; going from 1 to 0 starts it.
void AssociationRccp::countDown() {
  uint32_t n = activeCount_.load();
  if (n == 0) return;
  activeCount_ = n - 1;
  if (n == 1) getVuva()->startIdleTimer();
}

int AssociationRccp::StartUp() {
  ConditionRccp* c = condClass();
  if (!c) {
    cu_error_t* e = pkgError(512, 27, "StartUp");
    cu_rel_error_1(e);
    return 512;
  }
  // Set before the condition class starts, so the link back to the associations is in place during
  // its start.
  c->assoc_ = this;
  return c->StartUp();
}

// Rebuilds the active count and the broker registrations from the stored rows. A row that fails is
// traced and the loop goes on, so the result is 0 even when some associations could not be
// registered; 512 means there was no condition class to register with.
int AssociationRccp::registerActiveRes() {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  ConditionRccp* c = condClass();
  if (!c) {
    cu_error_t* e = pkgError(512, 27, "registerActiveRes");
    cu_rel_error_1(e);
    return 512;
  }
  // Stays 0 if the row count cannot be read, which skips the loop and leads straight to the idle
  // timer decision.
  uint32_t rows = 0;
  try {
    rows = resTable_->getNumRows();
  } catch (...) {
  }
  for (uint32_t i = 0; i < rows; ++i) {
    try {
      const char* cols[] = {"ResourceHandle", "ActiveFlag", "ConditionHandle"};
      ConditionRcp::Row r;
      r.types.assign(3, VN_UNKNOWN);
      r.vals.assign(3, vn_value_t{});
      resTable_->getValues(i, cols, 3, r.types.data(), r.vals.data());
      vn_resource_handle_t h = handleOf(r, 0), ch = handleOf(r, 2);
      auto* a = dynamic_cast<AssociationRcp*>(findRcpByHandle(&h));
      // Thrown to reach the handler of this same iteration, which traces it and moves on to the
      // next row.
      if (!a) throw RMOperError("registerActiveRes", __LINE__, __FILE__, "findRcpByHandle", RM_ENORSRC);
      if (r.types[1] == VN_UINT32 && r.vals[1].val_uint32 == 1) {
        // Counted by the stored flag and before the registration is tried, so an active
        // association counts even when its registration fails.
        countUp();
        cu_error_t* e = nullptr;
        a->registered_ = c->regCondRcp(&ch, &e) == 0 ? 1 : 0;
        if (e && pTrace) pTrace->recordError(0, "registerActiveRes", __LINE__, __FILE__, e);
        release(e);
      } else {
        a->registered_ = 0;
      }
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      if (e && pTrace) pTrace->recordError(0, "registerActiveRes", __LINE__, __FILE__, e);
      release(e);
    }
  }
  // countDown starts the timer only on a step from 1 to 0, which never happens when no association
  // was active to begin with, so that case is handled here.
  if (activeCount_.load() == 0) getVuva()->startIdleTimer();
  return 0;
}

// ---- listing ----------------------------------------------------------------------------

void AssociationRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  rsp->addSelected(resTable_.get(), nullptr);
  rsp->complete();
}

void AssociationRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  rsp->addSelected(resTable_.get(), select);
  rsp->complete();
}

void AssociationRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                              uint32_t n) {
  // Answers handle by handle in the order given, with a null error for one that has an object. An
  // unknown handle does not stop the rest.
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = findRcpByHandle(&h[i]) ? nullptr : pkgError(RM_ENORSRC, 4, "validateResourceHandles");
    rsp->addResult(&h[i], e);
    release(e);
  }
  rsp->complete();
}

// Looks for a stored row with this very pair. Returns 0 when there is none, 514 when the pair is
// taken and 546 when the table cannot be searched; the last two also set *err, which the caller
// must release. Both callers hold classMutex_, so no other definition can slip in between this
// check and the write.
int AssociationRccp::validateAssoUnique(const vn_resource_handle_t* cond, const vn_resource_handle_t* er,
                                        cu_error_t** err) {
  try {
    cu_expr_param_t p[2] = {{VN_RSRC_HANDLE_PTR, {}}, {VN_RSRC_HANDLE_PTR, {}}};
    // The two $RH marks are filled in order: p[0] is the condition, p[1] the event response. Both
    // have the same type, so swapping them would go unnoticed.
    p[0].value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(cond);
    p[1].value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(er);
    const char* cols[] = {"Name"};
    Selected s{tree_};
    s.t = resTable_->select("ConditionHandle==$RH && EventResponseHandle==$RH", p, 2, cols, 1);
    if (s.t->getNumRows() > 0) return *err = pkgError(514, 33, "validateAssoUnique"), 514;
  } catch (const std::exception& ex) {
    *err = RMMapExceptionToError(ex);
    return 546;
  }
  return 0;
}

// ---- definition -------------------------------------------------------------------------

void AssociationRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*,
                                     const rm_attribute_value* v, uint32_t n) {
  // Works in stages: check each given value, check that the required ones are there, check that
  // the pair is new, then create the object and its row. The first error ends the checks and is
  // the single answer. Nothing is stored before all checks have passed.
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  const char* fn = "defineResource";
  ConditionRccp* cc = condClass();
  EventResponseRccp* er = erClass();
  cu_error_t* err = nullptr;
  if (!cc) err = pkgError(512, 27, fn);
  else if (!er) err = noERClass(fn);
  uint32_t given = 0;
  bool active = false, nodeGiven = false;
  const uint64_t node = getVuva()->getNodeId();
  const vn_resource_handle_t *condH = nullptr, *erH = nullptr;
  for (uint32_t i = 0; i < n && !err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    // The range test must stay first, since the tests after it use id as a shift count and as an
    // index into persASAttrs.
    if (id < 0 || id >= kASNumPers) err = pkgError(RM_EATTRNOTVALID, 1, fn);
    else if (given & bit(id)) err = pkgError(RM_EREPEATED, 6, fn, persASAttrs[id].pName);
    else if (v[i].rm_data_type != persASAttrs[id].dataType) err = pkgError(0x18005, 7, fn, persASAttrs[id].pName);
    else if (AssociationInvAttrList & bit(id)) err = pkgError(RM_EATTRNOTVALID, 3, fn, persASAttrs[id].pName);
    if (err) break;
    given |= bit(id);
    switch (id) {
      case kASActiveFlag:
        if (x.val_uint32 > 1) err = pkgError(RM_EBADVALUE, 32, fn);
        active = x.val_uint32 == 1;
        break;
      case kASConditionHandle:
        // The null test comes first, so the condition class is never handed a null pointer. The
        // pointer kept in condH refers to the caller's value and is used again for the uniqueness
        // check and the registration.
        if (!x.ptr_rsrc_handle || cc->validateCondRH(x.ptr_rsrc_handle) != 0) err = pkgError(RM_EBADVALUE, 25, fn);
        condH = x.ptr_rsrc_handle;
        break;
      case kASERHandle:
        if (!x.ptr_rsrc_handle || er->ValidateERRH(x.ptr_rsrc_handle) != 0) err = pkgError(RM_EBADVALUE, 26, fn);
        erH = x.ptr_rsrc_handle;
        break;
      case kASNodeIDs:
        // An empty list names no other node: the local node's is stored in its place.
        if (x.ptr_array && x.ptr_array->element_count > 0) {
          if (x.ptr_array->elements[0].val_uint64 != node) err = pkgError(RM_EBADVALUE, 110, fn);
          else nodeGiven = true;
        }
        break;
      case kASLocked:
        // The cast folds two tests into one: -1 becomes 4294967295 and is refused together with 2
        // and above.
        if (uint32_t(x.val_int32) > 1) err = pkgError(RM_EBADVALUE, 112, fn);
        break;
      default: break;
    }
  }
  if (!err)
    for (int32_t id = 0; id < kASNumPers; ++id)
      if ((AssociationReqdAttrList & bit(id)) && !(given & bit(id))) {
        // For example, a definition with just ConditionHandle has given = 0x10; bit 0x20 is
        // missing, so the error names EventResponseHandle.
        err = pkgError(RM_EREQUIRED, 11, fn, persASAttrs[id].pName);
        break;
      }
  // The return value can be ignored because every failure also sets err. Coming after the required
  // check, the call can rely on both handles being non-null.
  if (!err) validateAssoUnique(condH, erH, &err);
  if (err) {
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  NewRow row(&h, persASAttrs, v, n, kASNodeIDs, nodeGiven, node);
  AssociationRcp* a = nullptr;
  try {
    // The object comes before the row. If writing the row throws, a is set and the object is
    // deleted again; if the constructor throws, a is still null and there is nothing to undo.
    a = new AssociationRcp(&h, this);
    row.addTo(resTable_.get());
  } catch (const std::exception& ex) {
    if (a) a->deleteRcp();
    err = RMMapExceptionToError(ex);
    rsp->respond(nullptr, err);
    cu_rel_error_1(err);
    return;
  }
  if (active) {
    cu_error_t* e = nullptr;
    // A failed registration does not undo the definition: the error is dropped, registered_ stays
    // 0 and the association still counts as active.
    a->registered_ = cc->regCondRcp(condH, &e) == 0 ? 1 : 0;
    release(e);
    countUp();
  }
  rsp->respond(a->getResourceHandle(), nullptr);
  int32_t id = kResourceDefined;
  // Reported on the class after the definer has its answer; the null response marks a report that
  // answers no request.
  reportDynAttributeValues(&id, 1, nullptr);
}

// ---- removal ----------------------------------------------------------------------------

int AssociationRcp::undefineThisFromTable(cu_error_t** err) {
  // Deletes the row first and gives back the count and the registration afterwards, so a failed
  // read (546) or delete (545) leaves both as they were. The object itself stays; the caller
  // deletes it.
  AssociationRccp* c = cls();
  ConditionRcp::Row r;
  // Read before the delete, because the flag and the condition handle are needed once the row is
  // gone.
  if (getPersResourceAttrsFromTable({kASConditionHandle, kASActiveFlag}, r, err) != 0) return 546;
  try {
    cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
    p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
    c->resTable()->deleteRows("ResourceHandle == $RH", &p, 1);
  } catch (const std::exception& ex) {
    *err = RMMapExceptionToError(ex);
    return 545;
  }
  // Counted by its ActiveFlag, as it was counted when it became active.
  if (r.types[1] == VN_UINT32 && r.vals[1].val_uint32 == 1) c->countDown();
  if (registered_) {
    vn_resource_handle_t ch = handleOf(r, 0);
    if (ConditionRccp* cc = dynamic_cast<ConditionRccp*>(c->getVuva()->findRccpByName(kCondClass))) {
      // The row is already deleted at this point, so an error from the broker side cannot stop the
      // removal and is dropped.
      cu_error_t* e = nullptr;
      cc->unregCondRcp(&ch, &e);
      release(e);
    }
    registered_ = 0;
  }
  return 0;
}

// Each handle gets its own result, so a locked or unknown association does not stop the others.
// The class reports and the notice to bound users follow once the response is complete, and are
// skipped when nothing was removed.
void AssociationRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                        const vn_resource_handle_t* h, uint32_t n) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  const char* fn = "undefineResources";
  std::vector<vn_resource_handle_t> bound;
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    auto* a = dynamic_cast<AssociationRcp*>(findRcpByHandle(&h[i]));
    cu_error_t* e = nullptr;
    if (!a) e = pkgError(RM_ENORSRC, 4, fn);
    else if (a->checkIsLocked() == 1) e = pkgError(RM_EBADVALUE, 114, fn);
    else a->undefineThisFromTable(&e);
    rsp->addResult(&h[i], e);
    if (e) {
      cu_rel_error_1(e);
      continue;
    }
    any = true;
    // Must be asked before deleteRcp, after which the object can no longer be used. The handle is
    // copied for the notice sent at the end.
    if (a->isBoundTo()) bound.push_back(h[i]);
    a->deleteRcp();
  }
  rsp->complete();
  if (!any) return;
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
}

// Removes the associations of one condition (kind 1) or of one event response (kind 2) when that
// resource goes away. Locked is not consulted here, unlike in undefineResources.
void AssociationRccp::deleteRHfromTable(int kind, const vn_resource_handle_t* h) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  std::vector<vn_resource_handle_t> bound;
  // Declared outside the try, together with bound, so that rows removed before a failure are still
  // reported.
  bool any = false;
  try {
    cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
    p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
    const char* cols[] = {"ResourceHandle", "ConditionHandle", "ActiveFlag"};
    Selected s{tree_};
    s.t = resTable_->select(kind == 1 ? "ConditionHandle == $RH" : "EventResponseHandle == $RH", &p, 1, cols, 3);
    uint32_t rows = s.t->getNumRows();
    ConditionRccp* cc = condClass();
    for (uint32_t i = 0; i < rows; ++i) {
      ConditionRcp::Row r;
      r.types.assign(3, VN_UNKNOWN);
      r.vals.assign(3, vn_value_t{});
      s.t->getValues(i, cols, 3, r.types.data(), r.vals.data());
      vn_resource_handle_t ah = handleOf(r, 0), ch = handleOf(r, 1);
      auto* a = dynamic_cast<AssociationRcp*>(findRcpByHandle(&ah));
      // A condition being removed takes its registration with it.
      if (kind == 2 && a && a->registered_ && cc) {
        cu_error_t* e = nullptr;
        cc->unregCondRcp(&ch, &e);
        release(e);
      }
      cu_expr_param_t q{VN_RSRC_HANDLE_PTR, {}};
      q.value.ptr_rsrc_handle = &ah;
      resTable_->deleteRows("ResourceHandle == $RH", &q, 1);
      any = true;
      // Follows the ActiveFlag of the row and not the object, so the count is corrected even when
      // no object was found for the handle.
      if (r.types[2] == VN_UINT32 && r.vals[2].val_uint32 == 1) countDown();
      if (a) {
        a->registered_ = 0;
        if (a->isBoundTo()) bound.push_back(ah);
        a->deleteRcp();
      }
    }
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    if (e && pTrace) pTrace->recordError(0, "deleteRHfromTable", __LINE__, __FILE__, e);
    release(e);
  }
  if (!any) return;
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
}

// ---- events -----------------------------------------------------------------------------

void AssociationRccp::propagateEvent(const EventInput& in) {
  // Queues one Event for each active association of the condition. With three associations of
  // which one is inactive, two events are queued, alike except for the event response handle.
  EventResponseRccp* er = erClass();
  if (!er) return;
  auto* vuva = dynamic_cast<ReactRMVuva*>(getVuva());
  // A null vuva makes each text come back empty, so events can still be built without the
  // catalogue.
  MsgFn msg = [vuva](int m) { return vuva ? vuva->getSysUtf8Msg(m) : std::nullopt; };
  try {
    cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
    p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&in.condHandle);
    const char* cols[] = {"EventResponseHandle"};
    Selected s{tree_};
    s.t = resTable_->select("(ConditionHandle == $RH) && (ActiveFlag == 1)", &p, 1, cols, 1);
    // The flag is part of the selection because a condition may stay registered through another
    // association, and an inactive one must not run its response then.
    uint32_t rows = s.t->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      ConditionRcp::Row r;
      r.types.assign(1, VN_UNKNOWN);
      r.vals.assign(1, vn_value_t{});
      s.t->getValues(i, cols, 1, r.types.data(), r.vals.data());
      // A fresh copy for each row, so the handle set for one response does not reach the next or
      // change the caller's input.
      EventInput one = in;
      one.erHandle = handleOf(r, 0);
      er->QueueEvent(std::make_shared<Event>(one, msg));
    }
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    if (e && pTrace) pTrace->recordError(0, "propagateEvent", __LINE__, __FILE__, e);
    release(e);
  }
}

// ---- the class action -----------------------------------------------------------------------

void AssociationRccp::invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  // Action 0 is the one action of this class. The response is completed here for both branches, so
  // setActiveFlags can return early without completing it itself.
  if (actionId == 0) setActiveFlags(rsp, in);
  else {
    cu_error_t* e = pkgError(RM_EBADACTION, 71, "invokeClassAction", int(actionId), kAssocClass);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

// Goes through the pairs in order, writing changed flags to the table and collecting the condition
// handles; the registrations are changed in two passes after the loop. Input that readFlagsInput
// refuses is answered with one error before anything is touched.
void AssociationRccp::setActiveFlags(RMActionResponse* rsp, const vn_structured_data_t* in) {
  const char* fn = "setActiveFlags";
  auto refuse = [&](cu_error_t* e) {
    rsp->sendError(0, e);
    cu_rel_error_1(e);
  };
  FlagsInput fi = readFlagsInput(in);
  if (fi.msg) return refuse(pkgError(fi.code, fi.msg, fn));
  const uint32_t n = uint32_t(fi.handles.size());

  std::lock_guard<std::recursive_mutex> g(classMutex_);
  ConditionRccp* cc = condClass();
  std::vector<vn_resource_handle_t> reg, unreg;
  bool answered = false;
  for (uint32_t i = 0; i < n; ++i) {
    const vn_resource_handle_t* h = fi.handles[i];
    const uint32_t flag = fi.flags[i];
    auto* a = dynamic_cast<AssociationRcp*>(findRcpByHandle(h));
    // 1 stands for an unknown handle, 2 for a locked association; 0 goes on to the change.
    int32_t result = !a ? 1 : a->checkIsLocked() == 1 ? 2 : 0;
    if (result) {
      // Passed on as a vn_structured_data_t, so it has to keep that layout: the count, four more
      // bytes, then the elements. It gives room for two elements without an allocation.
      struct {
        uint32_t count, reserved;
        vn_structured_data_element_t e[2];
      } sd{};
      sd.count = 2;
      sd.e[0].data_type = VN_INT32;
      sd.e[0].value.val_int32 = result;
      sd.e[1].data_type = VN_RSRC_HANDLE_PTR;
      sd.e[1].value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
      rsp->actionResponse(0, reinterpret_cast<vn_structured_data_t*>(&sd));
      answered = true;
      continue;
    }
    ConditionRcp::Row r;
    cu_error_t* e = nullptr;
    if (a->getPersResourceAttrsFromTable({kASActiveFlag, kASConditionHandle}, r, &e) != 0) {
      release(e);
      continue;
    }
    uint32_t stored = r.types[0] == VN_UINT32 ? r.vals[0].val_uint32 : 0;
    // The row is read again for each pair, so a handle sent twice with flag 1 is written, counted
    // and reported once: the second time stored is already 1.
    if (stored == flag) continue;
    rm_attribute_value val{};
    val.rm_attribute_id = kASActiveFlag;
    val.rm_data_type = VN_UINT32;
    val.rm_value.val_uint32 = flag;
    // The count and the registrations follow the table, so only a written flag changes them.
    if (a->setPersResourceAttrsToTable({val}, &e) != 0) {
      release(e);
      continue;
    }
    vn_resource_handle_t ch = handleOf(r, 1);
    if (flag) {
      reg.push_back(ch);
      a->registered_ = 1;
      countUp();
    } else {
      if (a->registered_) unreg.push_back(ch);
      a->registered_ = 0;
      countDown();
    }
    a->reportConfigChanged({val});
  }
  // New registrations come before the removals, so a condition that is in both lists gains its new
  // registration before it gives up the old one.
  for (auto& ch : reg) {
    cu_error_t* e = nullptr;
    if (cc) cc->regCondRcp(&ch, &e);
    release(e);
  }
  for (auto& ch : unreg) {
    cu_error_t* e = nullptr;
    if (cc) cc->unregCondRcp(&ch, &e);
    release(e);
  }
  // When no pair was refused with a result, one response with zero elements is sent, so the client
  // still gets an answer.
  if (!answered) {
    vn_structured_data_t none{};
    none.element_count = 0;
    rsp->actionResponse(0, &none);
  }
}

// ---- an association's attributes -------------------------------------------------------------

int AssociationRcp::getPersResourceAttrsFromTable(const std::vector<int32_t>& ids, ConditionRcp::Row& row,
                                                  cu_error_t** err) {
  // Fills row in the order of ids: row.types[k] and row.vals[k] belong to ids[k]. The ids index
  // persASAttrs without a check, so they must be in range. Returns 0, or 546 with *err set when
  // err is not null.
  std::vector<const char*> cols;
  for (int32_t id : ids) cols.push_back(persASAttrs[id].pName);
  row.types.assign(cols.size(), VN_UNKNOWN);
  row.vals.assign(cols.size(), vn_value_t{});
  try {
    cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()),
                                      row.types.data(), row.vals.data());
  } catch (const std::exception& ex) {
    if (err) *err = RMMapExceptionToError(ex);
    return 546;
  }
  return 0;
}

int AssociationRcp::setPersResourceAttrsToTable(const std::vector<rm_attribute_value>& v, cu_error_t** err) {
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  for (auto& a : v) {
    // The handle is the key the row is found by, so it is never written as a column. A list
    // holding nothing else returns 0 without touching the table.
    if (a.rm_attribute_id == kASHandle) continue;
    cols.push_back(persASAttrs[a.rm_attribute_id].pName);
    types.push_back(a.rm_data_type);
    vals.push_back(a.rm_value);
  }
  if (cols.empty()) return 0;
  try {
    cls()->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(),
                                      vals.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    if (err) *err = RMMapExceptionToError(ex);
    return 547;
  }
  return 0;
}

// A failed read counts as locked, so when the row cannot be read, removal and change are refused
// rather than let through.
int AssociationRcp::checkIsLocked() {
  ConditionRcp::Row r;
  if (getPersResourceAttrsFromTable({kASLocked}, r, nullptr) != 0) return 1;
  return r.types[0] == VN_INT32 && r.vals[0].val_int32 == 1 ? 1 : 0;
}

void AssociationRcp::reportConfigChanged(const std::vector<rm_attribute_value>& v) { attrs_.changed(v); }

// Bad ids are answered at once, good ones are gathered and read in one table access. A repeated id
// is answered once: for 3, 3, -1 the response holds one value for id 3 and one error for -1.
void AssociationRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> want;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (isDeleted()) addError(rsp, id, pkgError(RM_ENORSRC, 4, "getAttributeValues"));
    else if (id < 0 || id >= kASNumPers) addError(rsp, id, pkgError(RM_EATTRNOTVALID, 1, "getAttributeValues"));
    else if (!(seen & bit(id))) {
      seen |= bit(id);
      want.push_back(id);
    }
  }
  if (!want.empty()) {
    ConditionRcp::Row r;
    cu_error_t* e = nullptr;
    if (getPersResourceAttrsFromTable(want, r, &e) != 0) {
      // The one error answers every wanted id, so it is released after the loop and not through
      // addError above.
      for (int32_t id : want) rsp->addError(id, e);
      release(e);
    } else {
      for (size_t k = 0; k < want.size(); ++k) {
        rm_attribute_value a{want[k], r.types[k], r.vals[k]};
        // The handle is answered from the object itself and not from the column just read.
        if (want[k] == kASHandle) {
          a.rm_data_type = VN_RSRC_HANDLE_PTR;
          a.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
        }
        rsp->addValues(&a, 1);
      }
    }
  }
  rsp->complete();
}

// All or nothing: one refused attribute leaves the whole row unchanged. The order is to check each
// value, the lock, the referenced condition and response, then the uniqueness of the pair, and
// after that to write the row, answer, and adjust the registration.
void AssociationRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  AssociationRccp* c = cls();
  std::lock_guard<std::recursive_mutex> g(c->classMutex_);
  const char* fn = "setAttributeValues";
  if (isDeleted()) {
    for (uint32_t i = 0; i < n; ++i) {
      cu_error_t* e = pkgError(RM_ENORSRC, 4, fn);
      answer(rsp, v[i].rm_attribute_id, e);
      cu_rel_error_1(e);
    }
    return rsp->complete();
  }
  bool failed = false, unlock = false;
  uint32_t seen = 0;
  std::vector<rm_attribute_value> accepted;
  const vn_value_t *newActive = nullptr, *newCond = nullptr, *newER = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    cu_error_t* e = nullptr;
    // This test comes before the range test and so carries its own bounds, which protect both the
    // shift and the name look-up.
    if (id >= 0 && id < kASNumPers && (seen & bit(id))) e = pkgError(RM_EREPEATED, 6, fn, persASAttrs[id].pName);
    else if (id < 0 || id >= kASNumPers) e = pkgError(RM_EATTRNOTVALID, 1, fn);
    else if (persASAttrs[id].properties & 0x20) e = pkgError(RM_EREADONLY, 5, fn, persASAttrs[id].pName);
    else if (v[i].rm_data_type != persASAttrs[id].dataType) e = pkgError(0x18005, 7, fn, persASAttrs[id].pName);
    else if (id == kASActiveFlag && x.val_uint32 > 1) e = pkgError(RM_EBADVALUE, 32, fn);
    else if (id == kASLocked && uint32_t(x.val_int32) > 1) e = pkgError(RM_EBADVALUE, 112, fn);
    else if ((id == kASConditionHandle || id == kASERHandle) && !x.ptr_rsrc_handle) e = pkgError(0x18005, 7, fn, persASAttrs[id].pName);
    if (e) {
      failed = true;
      answer(rsp, id, e);
      cu_rel_error_1(e);
      continue;
    }
    seen |= bit(id);
    accepted.push_back(v[i]);
    // A request that sets Locked to 0 passes the lock check below, together with whatever else it
    // changes. Without this a locked association could never be unlocked.
    if (id == kASLocked && x.val_int32 == 0) unlock = true;
    if (id == kASActiveFlag) newActive = &v[i].rm_value;
    if (id == kASConditionHandle) newCond = &v[i].rm_value;
    if (id == kASERHandle) newER = &v[i].rm_value;
  }
  // For errors that concern the request as a whole: they are answered under one attribute id, and
  // failed then skips the remaining checks and the write.
  auto failAll = [&](cu_error_t* e, int32_t under) {
    answer(rsp, under, e);
    cu_rel_error_1(e);
    failed = true;
  };
  if (!failed && !accepted.empty() && !unlock && checkIsLocked() == 1)
    failAll(pkgError(RM_EBADVALUE, 113, fn), accepted[0].rm_attribute_id);
  ConditionRccp* cc = c->condClass();
  if (!failed && (newActive || newCond)) {
    if (!cc) failAll(pkgError(512, 27, fn), kASConditionHandle);
    else if (newCond && cc->validateCondRH(newCond->ptr_rsrc_handle) != 0)
      failAll(pkgError(RM_EBADVALUE, 25, fn), kASConditionHandle);
  }
  if (!failed && newER) {
    EventResponseRccp* er = c->erClass();
    if (!er) failAll(noERClass(fn), kASERHandle);
    else if (er->ValidateERRH(newER->ptr_rsrc_handle) != 0) failAll(pkgError(RM_EBADVALUE, 26, fn), kASERHandle);
  }
  if (failed || accepted.empty()) return rsp->complete();

  ConditionRcp::Row stored;
  cu_error_t* e = nullptr;
  // Read before the write, since the old condition handle is needed afterwards to give up its
  // registration.
  int rc = getPersResourceAttrsFromTable({kASActiveFlag, kASConditionHandle, kASERHandle}, stored, &e);
  vn_resource_handle_t oldCond = rc == 0 ? handleOf(stored, 1) : vn_resource_handle_t{};
  vn_resource_handle_t cond = newCond ? *newCond->ptr_rsrc_handle : oldCond;
  // A half of the pair that the request leaves out comes from the stored row. A request with just
  // a new EventResponseHandle is thus checked as the stored condition with the new response.
  vn_resource_handle_t er = newER ? *newER->ptr_rsrc_handle : rc == 0 ? handleOf(stored, 2) : vn_resource_handle_t{};
  if (rc == 0 && (newCond || newER)) {
    // The pair must stay unique unless it is this association's own.
    vn_resource_handle_t oldER = handleOf(stored, 2);
    bool same = memcmp(&cond, &oldCond, sizeof cond) == 0 && memcmp(&er, &oldER, sizeof er) == 0;
    if (!same) rc = c->validateAssoUnique(&cond, &er, &e);
  }
  if (rc == 0) rc = setPersResourceAttrsToTable(accepted, &e);
  if (rc != 0) {
    for (auto& a : accepted) answer(rsp, a.rm_attribute_id, e);
    release(e);
    return rsp->complete();
  }
  for (auto& a : accepted) answer(rsp, a.rm_attribute_id, nullptr);
  const uint32_t wasActive = stored.types[0] == VN_UINT32 ? stored.vals[0].val_uint32 : 0;
  const bool active = newActive ? newActive->val_uint32 == 1 : wasActive == 1;
  if (cc) {
    cu_error_t* r1 = nullptr;
    // Three cases: becoming active registers the new condition, becoming inactive gives up the old
    // one, and a changed condition on a registered association does both. The removals use oldCond
    // because the registration was made under it, even if the same request brings a new condition.
    if (!registered_ && active) {
      cc->regCondRcp(&cond, &r1);
      registered_ = 1;
    } else if (registered_ && !active) {
      cc->unregCondRcp(&oldCond, &r1);
      registered_ = 0;
    } else if (registered_ && newCond && memcmp(&cond, &oldCond, sizeof cond) != 0) {
      // The new condition is registered before the old one is let go. r1 is released and cleared
      // in between so that the second call starts with an empty error.
      cc->regCondRcp(&cond, &r1);
      release(r1);
      r1 = nullptr;
      cc->unregCondRcp(&oldCond, &r1);
    }
    release(r1);
  }
  rsp->complete();
  reportConfigChanged(accepted);
}

// This and the five methods after it hand the work to attrs_, which was built on persASAttrs.
// Those concerning persistent attributes also pass the resource table, where the values are kept.
void AssociationRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  attrs_.enableNotify(cls()->resTable(), rsp, ids, n);
}
void AssociationRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids,
                                                          uint32_t n) {
  attrs_.disableNotify(rsp, ids, n);
}
void AssociationRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  attrs_.reportPers(cls()->resTable(), ids, n, rsp);
}
void AssociationRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                  uint32_t n) {
  attrs_.startMonitor(rsp, m, n);
}
void AssociationRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  attrs_.stopMonitor(rsp, ids, n);
}
void AssociationRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  attrs_.reportDyn(ids, n, rsp);
}

// ---- class attributes and events ---------------------------------------------------------

void AssociationRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  // The class's own attributes, Variety and ResourceType, come from classTable_, not from the
  // table of associations. The methods below mirror those of a single association, through
  // classAttrs_.
  classAttrs_.get(classTable_.get(), rsp, ids, n);
}
void AssociationRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.enableNotify(classTable_.get(), rsp, ids, n);
}
void AssociationRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.disableNotify(rsp, ids, n);
}
void AssociationRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportPers(classTable_.get(), ids, n, rsp);
}
void AssociationRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                uint32_t n) {
  classAttrs_.startMonitor(rsp, m, n);
}
void AssociationRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  classAttrs_.stopMonitor(rsp, ids, n);
}
// Also called from within this class with a null rsp, to report kResourceDefined and
// kResourceUndefined after associations have been added or removed.
void AssociationRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  classAttrs_.reportDyn(ids, n, rsp);
}

}  // namespace react
