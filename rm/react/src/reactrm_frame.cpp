// ZRQ.ReactRMd's frame: its settings for the shared daemon frame, its control point (class
// creation, asynchronous errors, connection changes, catalogue and code-set services).
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/cu_msg.h"
#include "vn/rmf_errors.h"

// Subscribes callers to class and resource attributes, reads the values from framework tables and
// sends them out; it also holds the control point with its error handling, message catalogues and
// code-set converters. Subscriptions are atomic masks with one bit per attribute id: setIds and
// clearIds change them, and the report methods pass ids through listed before reading or sending.
// A report with a response object answers that caller, while a null response turns the same values
// into a notification. The trace pointer starts null and is handed to the daemon frame by address
// in kSettings, so the code here tests it before each use.
vorn_base::CTraceComponent* pTrace = nullptr;

namespace react {

namespace {
const tr_category_description_t kTraceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
// All three are made at the start (the daemon's prepare step); the table names them for the
// broker's binds.
const vn_rmframe::ClassEntry kResourceClasses[] = {
    {kCondClass, initCondition, nullptr}, {kERClass, initEventResponse, nullptr}, {kAssocClass, initAssociation, nullptr}};
}  // namespace

// The 2 after kTraceCategories and the 3 after kResourceClasses match the lengths of those arrays,
// so an entry added to either needs its number changed here as well.
const vn_rmframe::DaemonSettings kSettings = {
    kRmName, 2, "_ERD", kTraceCategories, 2, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_ERD:Info=1", "*:*=255",
    kResourceClasses, 3, 1, kCatalog, {8, cu_mesgtbl_ReactRM_set[8]}, {9, cu_mesgtbl_ReactRM_set[9]}, true, &pTrace};

void traceText(int cat, const char* fn, const char* text) {
  // Null arguments are replaced first because a null pointer for %s is undefined behaviour.
  if (pTrace) pTrace->recordString(cat, 1, 0x100, "%s: %s", fn ? fn : "no funcname", text ? text : "");
}

// Builds a catalogue error whose variable arguments fill the inserts of message msg. The caller
// owns the result and gives it back with cu_rel_error_1, as setIds and clearIds do.
cu_error_t* pkgError(uint32_t code, int msg, const char* fn, ...) {
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, fn);
  // If packaging with the inserts fails, the same code and message are packaged without them, so
  // the caller still gets the error number.
  if (cu_vpkg_error_1(&e, int32_t(code), nullptr, kCatalog, kMsgSet, msg, msgText(msg), ap) != 0)
    cu_pkg_error_1(&e, int32_t(code), nullptr, kCatalog, kMsgSet, msg, msgText(msg));
  va_end(ap);
  if (pTrace && e) pTrace->recordError(0, fn, __LINE__, __FILE__, e);
  return e;
}

// Sets one bit per valid id and returns the ids the caller has to report. With bits 0b01, ids {0,
// 1} and limit 2, onlyNew gives {1} and without it {0, 1}; the mask ends as 0b11 both times. A bad
// id gets its own error and does not stop the others.
std::vector<int32_t> setIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeValueResponse* rsp,
                            const int32_t* ids, uint32_t n, const char* fn, bool onlyNew) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    // This range check must come before the shift below, which is undefined for a negative count
    // or one of 32 and more; limit therefore may not exceed 32.
    if (ids[i] < 0 || ids[i] >= limit) {
      cu_error_t* e = pkgError(vorn_rmf::RM_EATTRNOTVALID, 1, fn);
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    uint32_t b = 1u << ids[i];
    // fetch_or returns the mask as it was before, so when two threads set the same bit at once,
    // just one of them sees it as new.
    if (!(bits.fetch_or(b) & b) || !onlyNew) out.push_back(ids[i]);
  }
  return out;
}

// Answers each id separately, with a null error for success. Clearing a bit that was not set
// counts as success too.
void clearIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
              uint32_t n, const char* fn) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (ids[i] < 0 || ids[i] >= limit) e = pkgError(vorn_rmf::RM_EATTRNOTVALID, 1, fn);
    else bits.fetch_and(~(1u << ids[i]));
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
}

// Filters ids down to those subscribed, dropping repeats and ids out of range without an error.
// With bits 0b10, limit 2 and ids {1, 1, 0, 5} the result is {1}.
std::vector<int32_t> listed(const std::atomic<uint32_t>& bits, int32_t limit, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> out;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= limit || (seen & (1u << id)) || !(bits.load() & (1u << id))) continue;
    seen |= 1u << id;
    out.push_back(id);
  }
  return out;
}

// A null array gives an empty list. A null element becomes nullopt rather than being skipped, so
// positions still match those of the array.
std::vector<std::optional<std::string>> namesOf(const vn_array_t* a) {
  std::vector<std::optional<std::string>> out;
  for (uint32_t i = 0; a && i < a->element_count; ++i) {
    const char* s = a->elements[i].ptr_char;
    out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
  }
  return out;
}

// ---- class and resource attributes shared by the three classes ------------------------------

namespace {
// The values of the columns of `ids` from row 0 (class) or the keyed row (resource); pointer
// values freed with the row.
struct Read {
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  // Relies on the type codes from VN_CHAR_PTR upwards being the pointer types, and on types and
  // vals having the same length, which of() sets up.
  ~Read() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (types[i] >= VN_CHAR_PTR) free(vals[i].ptr_void);
  }
  // Call it once per object: a second call would overwrite the pointers of the first without
  // freeing them. Both vectors get their full size before the table call, so the destructor finds
  // a type for each value even when the table throws.
  void of(vorn_rmf::RMBaseTable* t, const vn_resource_handle_t* key, const vorn_rmf::RMPersAttrDefs* defs,
          const std::vector<int32_t>& ids) {
    std::vector<const char*> cols;
    for (int32_t id : ids) cols.push_back(defs[id].pName);
    types.assign(cols.size(), VN_UNKNOWN);
    vals.assign(cols.size(), vn_value_t{});
    if (key)
      t->getValuesByKey(key, VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
    else
      t->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  }
  // The copies are shallow, so strings and arrays in the result still belong to this object, which
  // has to outlive their use.
  std::vector<vorn_rmf::rm_attribute_value> values(const std::vector<int32_t>& ids) const {
    std::vector<vorn_rmf::rm_attribute_value> out;
    for (size_t k = 0; k < ids.size(); ++k) out.push_back({ids[k], types[k], vals[k]});
    return out;
  }
};

void traceMapped(const char* fn, const std::exception& ex) {
  cu_error_t* e = vorn_rmf::RMMapExceptionToError(ex);
  if (pTrace && e) pTrace->recordError(0, fn, __LINE__, __FILE__, e);
  if (e) cu_rel_error_1(e);
}

std::vector<int32_t> monitorIds(const vorn_rmf::rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> asked;
  for (uint32_t i = 0; i < n; ++i) asked.push_back(m[i].rm_attribute_id);
  return asked;
}
}  // namespace

// Sorts out bad ids first and then fetches the good ones in a single table read. For ids {1, 1, 7}
// the first 1 is read, the second is refused as repeated and 7 as not valid. With no good id the
// table is not touched, and the response is still completed.
void ClassAttrs::get(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                     uint32_t n) {
  const char* fn = "getClassAttributeValues";
  uint32_t seen = 0;
  std::vector<int32_t> want;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || id > 1) e = pkgError(vorn_rmf::RM_EATTRNOTVALID, 1, fn);
    else if (seen & (1u << id)) e = pkgError(vorn_rmf::RM_EREPEATED, 6, fn, defs_[id].pName);
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    seen |= 1u << id;
    want.push_back(id);
  }
  if (!want.empty()) {
    Read r;
    try {
      r.of(t, nullptr, defs_, want);
      for (auto& a : r.values(want)) rsp->addValues(&a, 1);
    } catch (const std::exception& ex) {
      // One error object serves all the wanted ids and is released once, after the loop.
      cu_error_t* e = vorn_rmf::RMMapExceptionToError(ex);
      for (int32_t id : want) rsp->addError(id, e);
      if (e) cu_rel_error_1(e);
    }
  }
  rsp->complete();
}

// The bits must be set before reportPers runs, because it filters by the same mask. Ids that were
// already enabled are not reported again.
void ClassAttrs::enableNotify(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                              uint32_t n) {
  std::vector<int32_t> now = setIds(notify_, 2, rsp, ids, n, "enablePersClassAttrsNotification", true);
  reportPers(t, now.data(), uint32_t(now.size()), rsp);
  rsp->complete();
}

void ClassAttrs::disableNotify(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(notify_, 2, rsp, ids, n, "disablePersClassAttrsNotification");
  rsp->complete();
}

// Sends the current values of those ids that have notification enabled, read from row 0 of the
// class table.
void ClassAttrs::reportPers(vorn_rmf::RMBaseTable* t, const int32_t* ids, uint32_t n,
                            vorn_rmf2v::RMAttributeValueResponse* rsp) {
  std::vector<int32_t> want = listed(notify_, 2, ids, n);
  // Leaving here saves the table read when nobody subscribed to these ids.
  if (want.empty()) return;
  Read r;
  try {
    r.of(t, nullptr, defs_, want);
  } catch (const std::exception& ex) {
    return traceMapped("reportPersAttributeValues", ex);
  }
  std::vector<vorn_rmf::rm_attribute_value> out = r.values(want);
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else cls_->notifyPersistentClassAttrsModified(out.data(), uint32_t(out.size()));
}

// Unlike enableNotify, this passes onlyNew as false, so starting to monitor an id again sends its
// value again.
void ClassAttrs::startMonitor(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                              uint32_t n) {
  std::vector<int32_t> asked = monitorIds(m, n);
  std::vector<int32_t> ids =
      setIds(monitor_, kNumDynClass, rsp, asked.data(), uint32_t(asked.size()), "startMonitoringClassAttrs", false);
  reportDyn(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

void ClassAttrs::stopMonitor(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(monitor_, kNumDynClass, rsp, ids, n, "stopMonitoringClassAttrs");
  rsp->complete();
}

// Reads no table: each monitored id goes out with type VN_NONE and the same constant.
void ClassAttrs::reportDyn(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) {
  std::vector<vorn_rmf::rm_attribute_value> out;
  for (int32_t id : listed(monitor_, kNumDynClass, ids, n)) {
    vorn_rmf::rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = VN_NONE;
    a.rm_value.val_uint32 = 1;
    out.push_back(a);
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else cls_->notifyDynamicClassAttrsModified(out.data(), uint32_t(out.size()));
}

void ResourceAttrs::enableNotify(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp,
                                 const int32_t* ids, uint32_t n) {
  std::vector<int32_t> now = setIds(notify_, count_, rsp, ids, n, "enablePersResourceAttrsNotification", true);
  reportPers(t, now.data(), uint32_t(now.size()), rsp);
  rsp->complete();
}

void ResourceAttrs::disableNotify(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(notify_, count_, rsp, ids, n, "disablePersResourceAttrsNotification");
  rsp->complete();
}

void ResourceAttrs::reportPers(vorn_rmf::RMBaseTable* t, const int32_t* ids, uint32_t n,
                               vorn_rmf2v::RMAttributeValueResponse* rsp) {
  std::vector<int32_t> want = listed(notify_, count_, ids, n);
  if (want.empty()) return;
  Read r;
  try {
    // The resource handle selects the row here, where the class version takes row 0.
    r.of(t, r_->getResourceHandle(), defs_, want);
  } catch (const std::exception& ex) {
    return traceMapped("reportPersAttributeValues", ex);
  }
  std::vector<vorn_rmf::rm_attribute_value> out = r.values(want);
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else r_->notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
}

// The limit of 1 makes id 0 the one dynamic attribute a resource accepts; another id gets an error
// from setIds.
void ResourceAttrs::startMonitor(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) {
  std::vector<int32_t> asked = monitorIds(m, n);
  std::vector<int32_t> ids =
      setIds(monitor_, 1, rsp, asked.data(), uint32_t(asked.size()), "startMonitoringResourceAttrs", false);
  reportDyn(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

void ResourceAttrs::stopMonitor(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  clearIds(monitor_, 1, rsp, ids, n, "stopMonitoringResourceAttrs");
  rsp->complete();
}

void ResourceAttrs::reportDyn(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) {
  if (listed(monitor_, 1, ids, n).empty()) return;
  vorn_rmf::rm_attribute_value a{};
  a.rm_attribute_id = 0;
  a.rm_data_type = VN_UINT32;
  // exchange reads and clears the flag in one step, so a change is reported once: the first report
  // after it carries 1 and the next 0. The return above leaves the flag alone when nothing is
  // monitored.
  a.rm_value.val_uint32 = configChanged_.exchange(0);
  if (rsp) rsp->addValues(&a, 1);
  else r_->notifyDynamicResourceAttrsModified(&a, 1);
}

// Takes the new values from the caller instead of reading the table again, and passes on those
// with notification enabled.
void ResourceAttrs::changed(const std::vector<vorn_rmf::rm_attribute_value>& v) {
  std::vector<vorn_rmf::rm_attribute_value> out;
  for (auto& a : v)
    if (notified(a.rm_attribute_id)) out.push_back(a);
  if (!out.empty()) r_->notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
  if (monitor_.load() & 1) {
    // The flag has to be raised before reportDyn, which sends and clears it. It is raised here
    // just while id 0 is monitored, so a change made before monitoring starts does not show up
    // later.
    configChanged_.fetch_or(1);
    int32_t id = 0;
    reportDyn(&id, 1, nullptr);
  }
}

// Collects the columns of a new row but stores pointers, not copies, for the handle, the column
// names and pointer values; these must stay valid until addTo has run. The attribute ids index
// defs unchecked, so they must be validated beforehand.
NewRow::NewRow(const vn_resource_handle_t* h, const vorn_rmf::RMPersAttrDefs* defs,
               const vorn_rmf::rm_attribute_value* v, uint32_t n, int32_t nodeIdsId, bool keepNodeIds, uint64_t node)
    : addNodeIds_(!keepNodeIds) {
  cols_ = {"ResourceHandle", "Variety"};
  types_ = {VN_RSRC_HANDLE_PTR, VN_UINT32};
  data_.resize(2);
  data_[0].ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
  data_[1].val_uint32 = 1;
  for (uint32_t i = 0; i < n; ++i) {
    // The caller's node ids are dropped because addTo appends its own NodeIDs column; keeping both
    // would name the column twice.
    if (v[i].rm_attribute_id == nodeIdsId && !keepNodeIds) continue;
    cols_.push_back(defs[v[i].rm_attribute_id].pName);
    types_.push_back(v[i].rm_data_type);
    data_.push_back(v[i].rm_value);
  }
  ids_.e.val_uint64 = node;
}

// Works on local copies, so a second call does not append NodeIDs twice.
void NewRow::addTo(vorn_rmf::RMBaseTable* t) {
  std::vector<const char*> cols = cols_;
  std::vector<vn_data_type_t> types = types_;
  std::vector<vn_value_t> data = data_;
  if (addNodeIds_) {
    cols.push_back("NodeIDs");
    types.push_back(VN_UINT64_ARRAY);
    vn_value_t a;
    // The address is taken at the time of the call, so it is right even if this object was copied
    // after construction. The cast needs ids_ to be laid out like a vn_array_t with its element in
    // place.
    a.ptr_array = reinterpret_cast<vn_array_t*>(&ids_);
    data.push_back(a);
  }
  t->addRow(cols.data(), data.data(), types.data(), uint32_t(cols.size()));
}

vorn_rmf2v::RMRccp* initCondition(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v) { return new ConditionRccp(className, t, v); }

ReactRMVuva::ReactRMVuva() : FrameVuva(kSettings, 1) {
  // Must precede nl_langinfo, which reports the code set of the current locale; without it that
  // would be the "C" locale's.
  setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  // A failed open is traced and does not stop the construction; conv later refuses a null
  // converter.
  int rc = cu_iconv_open_1(cs, 0, &sysToUtf8_);
  if (pTrace) pTrace->recordString(1, 1, 0x10, "converter to UTF-8: %d", rc);
  rc = cu_iconv_open_1(cs, CU_ICONV_FROM_UTF8, &utf8ToSys_);
  if (pTrace) pTrace->recordString(1, 1, 0x11, "converter from UTF-8: %d", rc);
}

ReactRMVuva::~ReactRMVuva() {
  // cleanup() runs while the converters and catalogues are still open.
  cleanup();
  cu_iconv_close_1(sysToUtf8_);
  cu_iconv_close_1(utf8ToSys_);
  if (catalog_ != nl_catd(-1))
    while (catclose(catalog_) != 0 && errno == EINTR) {
    }
  if (utf8Catalog_ != nl_catd(-1)) catclose(utf8Catalog_);
}

void ReactRMVuva::connectionChanged(int state) {
  if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kCondClass))) c->processConnectionChange(state);
  else traceText(1, "connectionChanged", "no condition class");
}

void ReactRMVuva::asyncError(int level, uint32_t errorId, const cu_error_t* err) {
  if (pTrace) pTrace->recordString(0, 1, 0x12, "asyncError level %d id 0x%x", level, errorId);
  // This bit is looked at before the level, so an error that carries it leads to processClusterCfg
  // and a return even at the severe level. Other errors below severe are just traced.
  if (errorId & 0x1000) {
    if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kCondClass))) c->processClusterCfg();
    else traceText(0, "asyncError", "no condition class");
    return;
  }
  if (level == vorn_rmf::RM_ASYNC_ERROR_SEVERE) {
    // The framework cannot go on: a trace, a failure status, no core file.
    traceText(0, "asyncError", "errorLevel != RM_ASYNC_ERROR_SEVERE");
    fprintf(stderr, "Resource manager %s ends after a severe asynchronous error 0x%x\n", kRmName, errorId);
    fflush(stderr);
    // _exit runs no exit handlers or static destructors and flushes no stdio buffers, hence the
    // fflush before it.
    _exit(1);
  }
  (void)err;
}

// The catalogue is opened on the first call, and a failed attempt is remembered, so later calls
// return nullopt without trying again.
std::optional<std::string> ReactRMVuva::getSysUtf8Msg(int n) {
  std::lock_guard<std::mutex> g(catM_);
  if (!utf8CatalogTried_) {
    utf8CatalogTried_ = true;
    // A null second argument queries the locale without changing it.
    const char* cur = setlocale(LC_MESSAGES, nullptr);
    char* utf8 = nullptr;
    if (cu_get_utf8_locale_1(cur ? cur : "", &utf8) == 0 && utf8) {
      utf8Catalog_ = cu_catopen_1(utf8, kCatalog, NL_CAT_LOCALE);
      cu_rel_utf8_locale_1(utf8);
    }
  }
  if (utf8Catalog_ == nl_catd(-1)) return std::nullopt;
  const char* t = cu_catgets_1(utf8Catalog_, kMsgSet, n, msgText(n));
  // The text is copied into a string while the lock is still held.
  return t ? std::optional<std::string>(t) : std::nullopt;
}

std::string ReactRMVuva::getSysMsg(int n) {
  std::lock_guard<std::mutex> g(catM_);
  if (!catalogTried_) {
    catalogTried_ = true;
    do catalog_ = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
    while (catalog_ == nl_catd(-1) && errno == EINTR);
  }
  const char* t;
  // A missing message and an interrupted read both return the default text, so errno is cleared
  // first to tell them apart. The comparison is between pointers and needs msgText to return the
  // same one on each call.
  do {
    errno = 0;
    t = cu_catgets_1(catalog_, kMsgSet, n, msgText(n));
  } while (t == msgText(n) && errno == EINTR);
  return t ? t : "";
}

namespace {
// Without a converter it returns 17 and leaves *out untouched.
int conv(cu_iconv_t* c, const char* in, char** out) {
  if (!c) return 17;
  *out = nullptr;
  size_t len = 0;
  // The length includes the terminating null, so the converted text is terminated as well.
  return cu_iconv_str_1(c, 0, in, strlen(in) + 1, out, &len);
}
}  // namespace

int ReactRMVuva::convUtf8ToSys(const char* in, char** out) { return conv(utf8ToSys_, in, out); }
int ReactRMVuva::convSysToUtf8(const char* in, char** out) { return conv(sysToUtf8_, in, out); }

}  // namespace react
