// Classes built from a class definition: their tables, the class-local version update, and the
// table-driven defaults of define, undefine, get and set.
#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core_unit.h"
#include "vn/root.h"
#include "vn/rmf_core.h"
#include "vn/rmf_tables.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

namespace {

// "ZRQ.Disk" with "Class" gives "/ZRQ/Disk/Class", and plain "Disk" gives the same path. A null
// class name leaves that part empty.
std::string table_path(const char* className, const char* what) {
  std::string x = className ? className : "";
  if (x.rfind("ZRQ.", 0) == 0) x = x.substr(4);
  return "/ZRQ/" + x + "/" + what;
}

// An attribute's id is its index in the definition array, so the position found is the id. A null
// array gives -1, as does a name that is not there.
int32_t find_id(const RMPersAttrDefs* a, uint32_t n, const char* name) {
  for (uint32_t i = 0; a && i < n; ++i)
    if (std::strcmp(a[i].pName, name) == 0) return int32_t(i);
  return -1;
}
int32_t find_dyn(const RMDynAttrDefs* a, uint32_t n, const char* name) {
  for (uint32_t i = 0; a && i < n; ++i)
    if (std::strcmp(a[i].pName, name) == 0) return int32_t(i);
  return -1;
}

// Releases its error when the scope ends, on early returns and exceptions too, so the pointer must
// not be kept beyond the scope.
struct Err {
  cu_error_t* e = nullptr;
  ~Err() { cu_rel_error_1(e); }
};

// The checks a define and a set share: known ids, no repeats, the defined types; the values by
// id (unset: VN_UNKNOWN). Returns the failing id (error in `e`) or -1.
int32_t by_id(const RMPersAttrDefs* defs, uint32_t count, const rm_attribute_value* v, uint32_t n, const char* fn,
              std::vector<rm_attribute_value>& out, cu_error_t** e) {
  out.assign(count, rm_attribute_value{});
  // Slot number equals attribute id from here on. With 4 definitions and values for ids 2 and 0,
  // slots 0 and 2 get filled while 1 and 3 stay VN_UNKNOWN.
  for (uint32_t i = 0; i < count; ++i) out[i].rm_attribute_id = int32_t(i), out[i].rm_data_type = VN_UNKNOWN;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    if (id < 0 || uint32_t(id) >= count) {
      RMPkgCommonError(RM_EBADATTRID, fn, e, id);
      return id;
    }
    // The unset mark also finds repeats: a slot whose type is already set was filled by an earlier
    // value of the same call.
    if (out[id].rm_data_type != VN_UNKNOWN) {
      RMPkgCommonError(RM_EREPEATED, fn, e, defs[id].pName);
      return id;
    }
    if (v[i].rm_data_type != defs[id].dataType) {
      RMPkgCommonError(RM_EBADTYPE, fn, e, defs[id].pName);
      return id;
    }
    // Pointer values still point at the caller's blocks. Nothing here owns or frees them, so the
    // input has to outlive the use of out.
    out[id] = v[i];
  }
  return -1;
}

// Drops the unset slots again for calls that take a plain list. The result is in id order,
// whatever order the caller used.
std::vector<rm_attribute_value> set_only(const std::vector<rm_attribute_value>& byId) {
  std::vector<rm_attribute_value> out;
  for (const rm_attribute_value& a : byId)
    if (a.rm_data_type != VN_UNKNOWN) out.push_back(a);
  return out;
}

// Reads the named columns of one row (by key) into the response; ids outside: 0x10006.
// One attribute of get_row: an error for an id outside, the resource's own handle, or (when
// `vals` has it) the next column value.
void get_one(RMAttributeValueResponse* rsp, const RMPersAttrDefs* defs, uint32_t count, bool table, int32_t id,
             const char* fn, const vn_resource_handle_t* self, const vn_data_type_t* types, const vn_value_t* vals,
             uint32_t& next) {
  // The error is the answer for this id alone; the other ids of the request still get their
  // values.
  if (id < 0 || uint32_t(id) >= count || !table) {
    Err e;
    RMPkgCommonError(RM_EBADATTRID, fn, &e.e, id);
    rsp->addError(id, e.e);
    return;
  }
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  // The handle is answered from memory. next stays where it is, because row_columns left this
  // column out of the read.
  if (self && std::strcmp(defs[id].pName, "ResourceHandle") == 0) {
    v.rm_data_type = VN_RSRC_HANDLE_PTR;
    v.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(self);
  } else {
    // types and vals run parallel to the columns row_columns chose, so both functions must skip
    // the same ids. For ids {handle, 1, out of range}, only id 1 has a column, and it takes
    // vals[0].
    v.rm_data_type = types[next];
    v.rm_value = vals[next];
    ++next;
  }
  rsp->addValues(&v, 1);
}

// Size of the column and type arrays on the stack. A request for 17 ids is read one attribute at a
// time instead.
constexpr uint32_t kOnStack = 16;

// The columns get_row reads in one look for these ids (at most kOnStack ids); false when there
// are more ids than that.
bool row_columns(RMBaseTable* t, const RMPersAttrDefs* defs, uint32_t count, const int32_t* ids, uint32_t n,
                 bool self, const char** cols, uint32_t& nc) {
  // Ids out of range and the resource's own handle add no column, so nc can be 0 with a true
  // result: there is then nothing to read from the table.
  nc = 0;
  if (n > kOnStack) return false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || uint32_t(id) >= count || !t) continue;
    if (self && std::strcmp(defs[id].pName, "ResourceHandle") == 0) continue;
    cols[nc++] = defs[id].pName;
  }
  return true;
}

// Tries one read of the row for all columns and falls back to one read per attribute. Either way
// each id gets one answer, in the order asked, before complete() is called.
void get_row(RMAttributeValueResponse* rsp, RMBaseTable* t, const RMPersAttrDefs* defs, uint32_t count,
             const void* key, vn_data_type_t keyType, const int32_t* ids, uint32_t n, const char* fn,
             const vn_resource_handle_t* self) {
  // The columns asked for, read in one look at the row and answered from where the table holds
  // them: a listing asks this of every resource.
  const char* cols[kOnStack];
  uint32_t nc = 0;
  bool batched = row_columns(t, defs, count, ids, n, self != nullptr, cols, nc);
  if (batched && nc) {
    vn_data_type_t types[kOnStack];
    bool answered = false;
    try {
      t->withValuesByKey(key, keyType, cols, nc, types, [&](const vn_value_t* vals) {
        // Set before the first answer goes into the response. From then on an exception must be
        // passed on, because the fallback would answer the same ids a second time.
        answered = true;
        uint32_t next = 0;
        for (uint32_t i = 0; i < n; ++i) get_one(rsp, defs, count, true, ids[i], fn, self, types, vals, next);
      });
    } catch (...) {
      if (answered) throw;
      // Not read: answered attribute by attribute below, which fails where it failed before.
    }
    // Still false when the read threw before handing over the row or returned without calling the
    // lambda. Both cases go on to the loop below.
    if (answered) {
      rsp->complete();
      return;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || uint32_t(id) >= count || !t || (self && std::strcmp(defs[id].pName, "ResourceHandle") == 0)) {
      // get_one reads neither types nor vals for these ids, so null arrays and a throwaway counter
      // will do.
      uint32_t none = 0;
      get_one(rsp, defs, count, t != nullptr, id, fn, self, nullptr, nullptr, none);
      continue;
    }
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    const char* col = defs[id].pName;
    // Unlike the batched read, which only lends its values to the lambda, this hands out a block
    // for each pointer value, and that block has to be freed here.
    t->getValuesByKey(key, keyType, &col, 1, &v.rm_data_type, &v.rm_value);
    rsp->addValues(&v, 1);
    // Pointer values are one block each: addValues copied it.
    if (v.rm_data_type >= VN_CHAR_PTR) free(v.rm_value.ptr_void);
  }
  rsp->complete();
}

}  // namespace

// Framework-side helpers with access to both control points.
struct TableDefaults {
  // True while the version update in use is the one the constructor built from the definition.
  // After setVerUpd() puts another in its place, define, undefine and both sets refuse to run.
  static bool local(RMRccp* c) { return c->verUpd_ && c->verUpd_ == c->ownVerUpd_.get(); }

  static void foreign(RMResponse* rsp, const char* fn) {
    Err e;
    RMPkgCommonError(RM_EINTERNAL, fn, &e.e, "no class-local version update", 0);
    rsp->completeWithError(e.e);
  }

  // Checks of a set for class or resource: read-only, variety; then the class's own checks;
  // all or nothing.
  template <typename Validate>
  static bool checkSet(RMAttributeIdResponse* rsp, const RMPersAttrDefs* defs, uint32_t count, uint32_t variety,
                       const rm_attribute_value* v, uint32_t n, const char* fn, std::vector<rm_attribute_value>& byId,
                       Validate validate) {
    Err e;
    int32_t bad = by_id(defs, count, v, n, fn, byId, &e.e);
    // One error slot per attribute id, parallel to byId. The class's own checks report a failure
    // by filling the slot of the attribute.
    std::vector<cu_error_t*> errs(count, nullptr);
    // Releases the slots on every way out, including an exception thrown by validate.
    struct Free {
      std::vector<cu_error_t*>& v;
      ~Free() {
        for (cu_error_t* x : v) cu_rel_error_1(x);
      }
    } freeErrs{errs};
    if (bad < 0) {
      for (uint32_t i = 0; i < count; ++i) {
        if (byId[i].rm_data_type == VN_UNKNOWN) continue;
        // Read-only is tested first, and a slot gets at most one error from these two checks.
        if (defs[i].properties & RM_ATTR_READ_ONLY) RMPkgCommonError(RM_EREADONLY, fn, &errs[i], defs[i].pName);
        else if (!RMVarietyHas(defs[i].varieties, variety)) RMPkgCommonError(RM_ENOTSUPPORTED, fn, &errs[i]);
      }
      // The class's own checks run only when the checks above found nothing, so they start with
      // empty slots and do not overwrite an earlier error.
      bool any = false;
      for (cu_error_t* x : errs) any = any || x;
      if (!any) validate(byId.data(), errs.data(), count);
    }
    // The lowest failing id stands for the whole set in the answers to the others.
    int32_t failing = bad;
    for (uint32_t i = 0; failing < 0 && i < count; ++i)
      if (errs[i]) failing = int32_t(i);
    if (failing < 0) return true;
    // The failing ids get their errors, every other one "not changed because of <failing>".
    const char* failName = failing < int32_t(count) ? defs[failing].pName : "?";
    // Goes through the values as the caller gave them. Setting ids 1, 2 and 3 where 2 is read-only
    // answers 2 with RM_EREADONLY, and 1 and 3 with RM_ENOTCHANGED naming attribute 2.
    for (uint32_t i = 0; i < n; ++i) {
      int32_t id = v[i].rm_attribute_id;
      cu_error_t* own = id == bad ? e.e : (id >= 0 && uint32_t(id) < count ? errs[id] : nullptr);
      if (own) {
        rsp->respond(id, own);
        continue;
      }
      Err nc;
      RMPkgCommonError(RM_ENOTCHANGED, fn, &nc.e, failName);
      rsp->respond(id, nc.e);
    }
    // The response is finished here on failure, so a caller that gets false must return without
    // touching it again.
    rsp->complete();
    return false;
  }

  static void define(RMRccp* c, RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                     const rm_attribute_value* v, uint32_t n) {
    const RMClassDef* d = c->def_;
    if (!local(c)) return foreign(rsp, "defineResource");
    const char* fn = "defineResource";
    std::vector<rm_attribute_value> byId;
    Err e;
    int32_t bad = by_id(d->pPersResAttrs, d->persResAttrCount, v, n, fn, byId, &e.e);
    // Stops at the first attribute, in id order, that is given although not allowed or missing
    // although required. Only that one error is answered.
    for (uint32_t i = 0; bad < 0 && i < d->persResAttrCount; ++i) {
      bool given = byId[i].rm_data_type != VN_UNKNOWN;
      if (given && RMAttrListHas(d->pInvAttrList, i)) RMPkgCommonError(RM_EATTRNOTVALID, fn, &e.e, d->pPersResAttrs[i].pName);
      else if (!given && RMAttrListHas(d->pReqdAttrList, i)) RMPkgCommonError(RM_EREQUIRED, fn, &e.e, d->pPersResAttrs[i].pName);
      if (e.e) bad = int32_t(i);
    }
    if (bad >= 0) return rsp->respond(nullptr, e.e);
    // What every resource of a table-driven class has: this node, variety 1.
    uint64_t node = c->vuva_->getNodeId();
    vn_array_t* nodes = RMMakeArrayImm(VN_UINT64, 1, (unsigned long long)node);
    // byId and later vals only point at this array, so it must last until the update is done. The
    // guard frees it on all returns, also when the class has no NodeIDs attribute.
    struct FreeNodes {
      vn_array_t* a;
      ~FreeNodes() { free(a); }
    } freeNodes{nodes};
    // Each of these is -1 when the class does not define the attribute, and the steps below then
    // leave it out.
    int32_t nid = c->resAttrId("NodeIDs"), vid = c->resAttrId("Variety"), hid = c->resAttrId("ResourceHandle");
    // Filled in only where the caller gave nothing and the definition has the expected type; a
    // given value is kept.
    if (nid >= 0 && byId[nid].rm_data_type == VN_UNKNOWN && d->pPersResAttrs[nid].dataType == VN_UINT64_ARRAY) {
      byId[nid].rm_data_type = VN_UINT64_ARRAY;
      byId[nid].rm_value.ptr_array = nodes;
    }
    if (vid >= 0 && byId[vid].rm_data_type == VN_UNKNOWN && d->pPersResAttrs[vid].dataType == VN_UINT32) {
      byId[vid].rm_data_type = VN_UINT32;
      byId[vid].rm_value.val_uint32 = 1;
    }
    void* r1 = nullptr;
    void* r2 = nullptr;
    // The class sees the full array by id, defaults included, but not the new handle. It rejects
    // the define by setting the error; its return value is not looked at.
    c->validateDefineParms(byId.data(), uint32_t(byId.size()), opts, &e.e, &r1, &r2);
    if (e.e) return rsp->respond(nullptr, e.e);
    vn_resource_handle_t h;
    c->makeResourceHandles(1, 1, 1, &h);
    // Replaces whatever the caller may have given for the handle. The value points at the local h,
    // which lives until the end of this function.
    if (hid >= 0) {
      byId[hid].rm_data_type = VN_RSRC_HANDLE_PTR;
      byId[hid].rm_value.ptr_rsrc_handle = &h;
    }
    std::vector<rm_attribute_value> vals = set_only(byId);
    {
      // The inner block ends the write lock before the answer and the report go out, so neither
      // runs under it.
      RMVerUpdWrLock w(c->verUpd_);
      c->verUpd_->addResource(1, &h, vals.data(), uint32_t(vals.size()), opts);
      c->verUpd_->doUpdates(0);
    }
    rsp->respond(&h, nullptr);
    reportQuantum(c, "ResourceDefined");
  }

  // Reports a change through a dynamic class attribute, looked up by name. Nothing happens when
  // the class does not define it or nobody monitors it.
  static void reportQuantum(RMRccp* c, const char* name) {
    int32_t id = c->dynClassAttrId(name);
    if (id >= 0 && c->testMonitoringFlag(id)) c->reportDynAttributeValues(&id, 1, nullptr);
  }

  static void undefine(RMRccp* c, RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                       const vn_resource_handle_t* h, uint32_t n) {
    if (!local(c)) return foreign(rsp, "undefineResources");
    std::vector<vn_resource_handle_t> gone;
    // Each handle gets an update and a result of its own, so an unknown handle does not keep the
    // others from being undefined.
    for (uint32_t i = 0; i < n; ++i) {
      RMRcp* r = c->findRcpByHandle(&h[i]);
      if (!r) {
        Err e;
        RMPkgCommonError(RM_ENORSRC, "undefineResources", &e.e);
        rsp->addResult(&h[i], e.e);
        continue;
      }
      {
        RMVerUpdWrLock w(c->verUpd_);
        c->verUpd_->delResource(1, &h[i], opts);
        c->verUpd_->doUpdates(0);  // the commit deletes the object
      }
      rsp->addResult(&h[i], nullptr);
      // Only handles whose update went through are collected; the notification and the report
      // after complete() are about these.
      gone.push_back(h[i]);
    }
    rsp->complete();
    c->notifyResourcesUndefined(gone.data(), uint32_t(gone.size()));  // the bound ones
    if (!gone.empty()) reportQuantum(c, "ResourceUndefined");
  }

  static void getClass(RMRccp* c, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
    // The class table is read with variety 1 as the key of the row. No own handle is passed, so a
    // class attribute named ResourceHandle would be read like any other column.
    uint32_t variety = 1;
    get_row(rsp, c->clsTable_.get(), c->def_->pPersClassAttrs, c->def_->persClassAttrCount, &variety, VN_UINT32, ids,
            n, "getClassAttributeValues", nullptr);
  }

  static void setClass(RMRccp* c, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
    if (!local(c)) return foreign(rsp, "setClassAttributeValues");
    const RMClassDef* d = c->def_;
    std::vector<rm_attribute_value> byId;
    if (!checkSet(rsp, d->pPersClassAttrs, d->persClassAttrCount, 1, v, n, "setClassAttributeValues", byId,
                  [&](rm_attribute_value* b, cu_error_t** errs, uint32_t k) { c->validateSetClassParms(b, errs, k); }))
      return;
    // checkSet has passed the whole set by now. Only the given attributes go into the update; the
    // unset slots would otherwise reach it as VN_UNKNOWN values.
    std::vector<rm_attribute_value> vals = set_only(byId);
    {
      RMVerUpdWrLock w(c->verUpd_);
      c->verUpd_->chgClass(1, vals.data(), uint32_t(vals.size()), nullptr);
      c->verUpd_->doUpdates(0);
    }
    for (const rm_attribute_value& a : vals) rsp->respond(a.rm_attribute_id, nullptr);
    rsp->complete();
    std::vector<rm_attribute_value> note;
    // Narrowed to the attributes that have their notification flag set. The list can end up empty,
    // and then no notification is sent.
    for (const rm_attribute_value& a : vals)
      if (c->testNotificationFlag(a.rm_attribute_id)) note.push_back(a);
    if (!note.empty()) c->notifyPersistentClassAttrsModified(note.data(), uint32_t(note.size()));
    reportQuantum(c, "ConfigChanged");
  }

  static void getResource(RMRcp* r, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
    RMRccp* c = r->rccp_;
    // The handle serves twice: as the key of the row and as the value answered for ResourceHandle,
    // which saves reading that column.
    get_row(rsp, c->resTable_, c->def_->pPersResAttrs, c->def_->persResAttrCount, &r->handle_, VN_RSRC_HANDLE_PTR,
            ids, n, "getAttributeValues", &r->handle_);
  }

  // A class made by name that named its resource table's attribute definitions.
  static bool getResourceByDefs(RMRcp* r, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
    RMRccp* c = r->rccp_;
    // False means nothing was answered, so the caller still has to fill the response. The class
    // needs both its own definitions and a table for this way.
    if (!c->resDefs_ || !c->resTable_) return false;
    get_row(rsp, c->resTable_, c->resDefs_, c->resDefCount_, &r->handle_, VN_RSRC_HANDLE_PTR, ids, n,
            "getAttributeValues", &r->handle_);
    return true;
  }

  // getResource of each, with one look at the table for all of them.
  static void getResources(RMRccp* c, RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                           const int32_t* ids, uint32_t n) {
    // The qualified name calls the base implementation directly, not an override, for one resource
    // at a time.
    auto alone = [&](uint32_t k) { c->RMRccp::getResourcesAttributeValues(rsps + k, rcps + k, 1, ids, n); };
    const RMClassDef* d = c->def_;
    const char* cols[kOnStack];
    uint32_t nc = 0;
    // One look for all needs a definition, a table, at most kGetRunMost resources, at most
    // kOnStack ids and at least one real column. Otherwise each resource is answered alone.
    if (!d || !c->resTable_ || count > RMVuva::kGetRunMost || !row_columns(c->resTable_, d->pPersResAttrs, d->persResAttrCount, ids, n, true, cols, nc) ||
        nc == 0) {
      for (uint32_t k = 0; k < count; ++k) alone(k);
      return;
    }
    const void* keys[RMVuva::kGetRunMost];
    // The keys point into the resource objects, which therefore have to stay alive until all rows
    // are answered.
    for (uint32_t k = 0; k < count; ++k) keys[k] = &rcps[k]->handle_;
    vn_data_type_t types[kOnStack];
    const char* fn = "getAttributeValues";
    RMAnswerRows(
        c->resTable_, keys, VN_RSRC_HANDLE_PTR, count, cols, nc, types, rsps,
        [&](uint32_t k, const vn_value_t* vals) {
          // Starts again at 0 for each resource, since vals holds the columns of that resource's
          // row only.
          uint32_t next = 0;
          for (uint32_t i = 0; i < n; ++i)
            get_one(rsps[k], d->pPersResAttrs, d->persResAttrCount, true, ids[i], fn, &rcps[k]->handle_, types, vals,
                    next);
        },
        alone,
        [&](uint32_t k, std::exception_ptr e) {
          // As the framework answers what a get throws.
          cu_error_t* err = nullptr;
          // Rethrown only to sort it by type: a std::exception is mapped with its details,
          // anything else to the unknown-exception error.
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            err = RMMapExceptionToError(x);
          } catch (...) {
            err = RMMapUnknownExceptionToError();
          }
          rsps[k]->finish(err, true);
          cu_rel_error_1(err);
        });
  }

  static void setResource(RMRcp* r, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
    RMRccp* c = r->rccp_;
    if (!local(c)) return foreign(rsp, "setAttributeValues");
    const RMClassDef* d = c->def_;
    std::vector<rm_attribute_value> byId;
    // Checked against the variety of this resource, where the class set uses 1: an attribute may
    // be supported for one resource and not for another of the same class.
    if (!checkSet(rsp, d->pPersResAttrs, d->persResAttrCount, r->getResourceVariety(), v, n, "setAttributeValues",
                  byId, [&](rm_attribute_value* b, cu_error_t** errs, uint32_t k) { r->validateSetResourceParms(b, errs, k); }))
      return;
    std::vector<rm_attribute_value> vals = set_only(byId);
    {
      // The row is changed and committed under the write lock; the block then ends it before the
      // answers, notifications and reports.
      RMVerUpdWrLock w(c->verUpd_);
      c->verUpd_->chgResource(1, &r->handle_, vals.data(), uint32_t(vals.size()), nullptr);
      c->verUpd_->doUpdates(0);
    }
    for (const rm_attribute_value& a : vals) rsp->respond(a.rm_attribute_id, nullptr);
    rsp->complete();
    std::vector<rm_attribute_value> note;
    for (const rm_attribute_value& a : vals)
      if (r->testNotificationFlag(a.rm_attribute_id)) note.push_back(a);
    if (!note.empty()) r->notifyPersistentResourceAttrsModified(note.data(), uint32_t(note.size()));
    // ConfigChanged is a dynamic attribute of the resource here, whereas setClass reports the one
    // of the class.
    int32_t cc = c->dynResAttrId("ConfigChanged");
    if (cc >= 0 && r->testMonitoringFlag(cc)) r->reportDynAttributeValues(&cc, 1, nullptr);
  }
};

// ---- RMRccp from a definition ----

RMRccp::RMRccp(const RMClassDef* def, RMVuva* vuva, uint32_t flags)
    : RMRccp(def ? def->pClassName : "", RM_OBJECT_BASIC, vuva) {
  (void)flags;  // every caller passes 0, the only value with a meaning
  def_ = def;
  try {
    // The manager's tree (its getTree), mounted while the tables are made and left as it was:
    // table objects keep working after the unmount.
    tree_ = vuva_->getTree();
    if (!tree_) throw RMOperError("RMRccp", __LINE__, __FILE__, "getTree", 0);
    tree_->mountTree();
    // Unmounts at the end of the try block and also when making a table throws, so mounts and
    // unmounts stay paired.
    struct Unmount {
      RMTree* t;
      ~Unmount() { t->unmountTree(); }
    } unmount{tree_};
    // For a class "ZRQ.Disk" the two tables are "/ZRQ/Disk/Class" and "/ZRQ/Disk/Resources".
    clsTable_.reset(new RMCreateClassTable(tree_, table_path(def->pClassName, "Class").c_str(), def->pPersClassAttrs,
                                           def->persClassAttrCount));
    resOwned_.reset(new RMCreateResourceTable(tree_, table_path(def->pClassName, "Resources").c_str(),
                                              def->pPersResAttrs, def->persResAttrCount));
    setResourceTable(resOwned_.get());
    // Takes plain pointers to both tables, so they have to exist first and live as long as it
    // does.
    ownVerUpd_.reset(new RMVerUpd(this, clsTable_.get(), resOwned_.get()));
    verUpd_ = ownVerUpd_.get();
  } catch (...) {
    // The manager must not keep a pointer to a control point whose construction failed.
    vuva_->unregisterRccp(this);
    throw;
  }
}

void RMRccp::setVerUpd(RMVerUpd* v) { verUpd_ = v; }

// -1 when the class has no definition or no such attribute. Callers must test for that before
// using the result as an index.
int32_t RMRccp::resAttrId(const char* name) const {
  return def_ ? find_id(def_->pPersResAttrs, def_->persResAttrCount, name) : -1;
}
int32_t RMRccp::dynClassAttrId(const char* name) const {
  return def_ ? find_dyn(def_->pDynClassAttrs, def_->dynClassAttrCount, name) : -1;
}
int32_t RMRccp::dynResAttrId(const char* name) const {
  return def_ ? find_dyn(def_->pDynResAttrs, def_->dynResAttrCount, name) : -1;
}

// Reads the attributes the definition lists in pReqdRcpAttrs from the resource's row and hands
// them to the overload below. Returns null when there is no definition or no table.
RMRcp* RMRccp::createRCP(const vn_resource_handle_t* h) {
  if (!def_ || !resTable_) return nullptr;
  std::vector<rm_attribute_value> vals;
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < def_->persResAttrCount; ++i) {
    if (!RMAttrListHas(def_->pReqdRcpAttrs, i)) continue;
    rm_attribute_value v{};
    v.rm_attribute_id = int32_t(i);
    const char* col = def_->pPersResAttrs[i].pName;
    resTable_->getValuesByKey(h, VN_RSRC_HANDLE_PTR, &col, 1, &v.rm_data_type, &v.rm_value);
    // Pointer values are blocks owned here. They are collected because the new object's
    // constructor still reads them, and are freed after it on success and on failure alike.
    if (v.rm_data_type >= VN_CHAR_PTR) blocks.push_back(v.rm_value.ptr_void);
    vals.push_back(v);
  }
  RMRcp* r = nullptr;
  try {
    r = createRCP(h, vals.data(), uint32_t(vals.size()));
  } catch (...) {
    for (void* b : blocks) free(b);
    throw;
  }
  for (void* b : blocks) free(b);
  return r;
}

RMRcp* RMRccp::createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n) {
  return new RMRcp(h, this, v, n);
}

// Makes an object for each row of the resource table that has none yet. The flag is set even when
// there is no table to read.
void RMRccp::createRCPs() {
  rcpsMade_ = true;
  if (!def_ || !resTable_) return;
  const char* col = "ResourceHandle";
  uint32_t rows = resTable_->getNumRows();
  for (uint32_t i = 0; i < rows; ++i) {
    vn_data_type_t t;
    vn_value_t v{};
    resTable_->getValues(i, &col, 1, &t, &v);
    // Rows whose object already exists are skipped, so a second call does not make duplicates.
    if (t == VN_RSRC_HANDLE_PTR && v.ptr_rsrc_handle && !findRcpByHandle(v.ptr_rsrc_handle)) {
      try {
        createRCP(v.ptr_rsrc_handle);
      } catch (...) {
        // The handle is a block from getValues, so this path has to free it before the exception
        // leaves.
        free(v.ptr_rsrc_handle);
        throw;
      }
    }
    free(v.ptr_rsrc_handle);
  }
}

// Accepts every define: define() looks at the error pointer, which stays null here. A class that
// sets it has the define answered with that error.
int RMRccp::validateDefineParms(rm_attribute_value*, uint32_t, const vn_structured_data_t*, cu_error_t**, void**, void**) {
  return 0;
}
// Accepts every set. An error put into any slot of the array makes checkSet reject the whole set,
// not just that attribute.
void RMRccp::validateSetClassParms(rm_attribute_value*, cu_error_t**, uint32_t) {}
void RMRccp::newResourceApplied(const vn_resource_handle_t*, const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRccp::newResourceCommitted(const vn_resource_handle_t*, const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRccp::newResourceAborted(const vn_resource_handle_t*, const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRccp::delResourceApplied(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void RMRccp::delResourceCommitted(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void RMRccp::delResourceAborted(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void RMRccp::chgClassApplied(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRccp::chgClassCommitted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRccp::chgClassAborted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}

void RMRcp::validateSetResourceParms(rm_attribute_value*, cu_error_t**, uint32_t) {}
void RMRcp::chgResourceApplied(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRcp::chgResourceCommitted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void RMRcp::chgResourceAborted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}

namespace {
// Takes the variety from the values read for a new object. It is 1 when the class has no Variety
// attribute, the value is not among those passed, or it has another type.
uint32_t variety_of(const rm_attribute_value* v, uint32_t n, RMRccp* c) {
  int32_t vid = c->resAttrId("Variety");
  for (uint32_t i = 0; vid >= 0 && i < n; ++i)
    if (v[i].rm_attribute_id == vid && v[i].rm_data_type == VN_UINT32) return v[i].rm_value.val_uint32;
  return 1;
}
}  // namespace

RMRcp::RMRcp(const vn_resource_handle_t* h, RMRccp* rccp, const rm_attribute_value* v, uint32_t n)
    : RMRcp(h, rccp, variety_of(v, n, rccp)) {}

// ---- the defaults that branch to the tables ----

bool table_define(RMRccp* c, RMDefineResourceResponse* rsp, const vn_structured_data_t* o, const rm_attribute_value* v,
                  uint32_t n) {
  // False means the class has no definition and the response is untouched, so the caller goes on
  // with its own default. True means it was answered, possibly with an error.
  if (!c->getClassDef()) return false;
  TableDefaults::define(c, rsp, o, v, n);
  return true;
}
bool table_undefine(RMRccp* c, RMUndefineResourcesResponse* rsp, const vn_structured_data_t* o,
                    const vn_resource_handle_t* h, uint32_t n) {
  if (!c->getClassDef()) return false;
  TableDefaults::undefine(c, rsp, o, h, n);
  return true;
}
bool table_get_class(RMRccp* c, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  if (!c->getClassDef()) return false;
  TableDefaults::getClass(c, rsp, ids, n);
  return true;
}
bool table_set_class(RMRccp* c, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  if (!c->getClassDef()) return false;
  TableDefaults::setClass(c, rsp, v, n);
  return true;
}
bool table_get(RMRcp* r, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  // A definition comes first; without one, a class that named its table's attribute definitions is
  // still served by getResourceByDefs, whose result tells whether anything was answered.
  if (r->getRccp()->getClassDef()) {
    TableDefaults::getResource(r, rsp, ids, n);
    return true;
  }
  return TableDefaults::getResourceByDefs(r, rsp, ids, n);
}
void RMRccp::tableGetResources(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                               const int32_t* ids, uint32_t n) {
  TableDefaults::getResources(this, rsps, rcps, count, ids, n);
}
bool table_set(RMRcp* r, RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  if (!r->getRccp()->getClassDef()) return false;
  TableDefaults::setResource(r, rsp, v, n);
  return true;
}

// ---- RMVuva: the tree, runnables ----

RMTree* RMVuva::openClusterTree(const char* clusterId) {
  // A null or empty id means "IW", so all three share one entry and one reference count.
  std::string id = clusterId && *clusterId ? clusterId : "IW";
  // The id becomes a single directory name in the path below, so a separator, "." or ".." is
  // refused before the path is built.
  if (id.find('/') != std::string::npos || id == "." || id == "..")
    throw RMOperError("RMVuva::openClusterTree", __LINE__, __FILE__, "cluster id", EINVAL);
  std::lock_guard<std::mutex> g(treeM_);
  Opened& o = clusterTrees_[id];
  if (!o.tree) {
    std::string path = id == "IW" ? "/var/vn/IW/registry/local_tree" : vn::root_path("/var/vn/" + id + "/registry/local_tree");
    auto t = std::make_unique<RMTree>(path.c_str());
    t->mountTree();
    // Stored only after the mount succeeded. If it throws, the entry keeps a null tree and the
    // next open tries again.
    o.tree = std::move(t);
  }
  // Each open counts, also when the tree was already there, and needs its own closeClusterTree().
  ++o.refs;
  return o.tree.get();
}

void RMVuva::closeClusterTree(RMTree* t) {
  // Only trees from openClusterTree() are in this map; the one getTree() makes is not found here
  // and stays mounted.
  std::lock_guard<std::mutex> g(treeM_);
  for (auto it = clusterTrees_.begin(); it != clusterTrees_.end(); ++it)
    if (it->second.tree.get() == t) {
      // Still the current tree, or referenced elsewhere: it stays.
      if (--it->second.refs > 0 || current_ == t) return;
      t->unmountTree();
      clusterTrees_.erase(it);
      return;
    }
}

// Takes no ownership: the tree must outlive its time as the current one. Null makes getTree() go
// back to the local tree.
void RMVuva::setTree(RMTree* t) {
  std::lock_guard<std::mutex> g(treeM_);
  current_ = t;
}

// Returns 0, ENOTCONN when there is no connection, or ENOMEM for whatever was thrown; no ordinary
// exception reaches the caller.
int RMVuva::sendKVQMessage(uint32_t type) {
  try {
    wire::ManagerNote n;
    n.code = 0x200B;
    n.cp_kind = wire::kCpManager;
    n.word20 = type;
    {
      std::lock_guard<std::mutex> g(connM_);
      // connM_ is held for this test only and released before sendNote(), so the connection can
      // still go away in between.
      if (connFd_ < 0) return ENOTCONN;
    }
    sendNote(n);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

RMTree* RMVuva::getTree() {
  std::lock_guard<std::mutex> g(treeM_);
  if (current_) return current_;
  // Made and mounted on the first call without a current tree, then kept for later calls. A failed
  // mount stores nothing, so the next call tries again.
  if (!tree_) {
    auto t = std::make_unique<RMTree>("/var/vn/IW/registry/local_tree");
    t->mountTree();
    tree_ = std::move(t);
  }
  return tree_.get();
}

void RMVuva::startCallbackThread(pthread_t* tid, RMRunnable* r) {
  if (!r) return startCallbackThread(tid);
  try {
    // The runnable's own thread: what run() throws goes to its handleException.
    std::thread t([r] {
      try {
        r->run(r->startArg());
      } catch (abi::__forced_unwind&) {
        // Cancellation and pthread_exit() unwind this way. It must go on, and is not a failure to
        // hand to the runnable.
        throw;
      } catch (std::exception& e) {
        r->handleException(e);
      } catch (...) {
        tr_record_printf_1("_RMF", "runnable ended by an unknown exception");
      }
    });
    // Read before detach(), after which t no longer names the thread. The thread is already
    // running, so run() may start before *tid is filled in.
    if (tid) *tid = t.native_handle();
    t.detach();
  } catch (const std::system_error& e) {
    throw RMOperError("RMVuva::startCallbackThread", __LINE__, __FILE__, "pthread_create", e.code().value());
  }
}

}  // namespace vorn_rmf::core
