// ZRQ.AuditLog: the audit subsystems, their registry rows and the log they share.
#include <langinfo.h>
#include <malloc.h>
#include <nl_types.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ledgerrm.h"
#include "vn/ffdc.h"
#include "vn/cu_msg.h"
#include "vn/cu_sys.h"
#include "vn/root.h"

using namespace vorn_rmf;

namespace ledgerrm {

namespace {

const vn_value_t kOne = {.val_uint32 = 1};
const vn_value_t kZero = {.val_uint32 = 0};

const RMPersAttrDefs kClassAttrs[] = {{"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, {}}};
const RMPersAttrDefs kResAttrs[A_Count] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"MessageCatalog", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"MessageSet", VN_UINT32, nullptr, nullptr, 0, 0x27, {}},
    {"DescriptionId", VN_UINT32, nullptr, nullptr, 0, 0x27, {}},
    {"DescriptionText", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"RetentionPeriod", VN_UINT32, nullptr, &kZero, 1, 0x0b, {}},
    {"MaxSize", VN_UINT32, nullptr, &kOne, 1, 0x0b, {}},
    {"SubsystemId", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
};
constexpr AttrDefs kRes{kResAttrs, A_Count};

bool invalidAtDefine(int32_t id) {
  return id == A_ResourceHandle || id == A_Variety || id == A_DescriptionText || id == A_SubsystemId;
}

void freeVal(vn_data_type_t t, vn_value_t& v) {
  if (t >= VN_CHAR_PTR) free(v.ptr_void);
  v.ptr_void = nullptr;
}

int64_t nowMicros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void rel(cu_error_t* e) {
  if (e) cu_rel_error_1(e);
}

}  // namespace

void answer(RMActionResponse* rsp, uint32_t actionId, cu_error_t* e) {
  if (pTrace && e) pTrace->recordError(TR_ERRORS, "action", __LINE__, __FILE__, e);
  rsp->sendError(actionId, e);
  rel(e);
}

bool nodeIdsOk(const vn_value_t& v, uint64_t node) {
  const vn_array_t* a = v.ptr_array;
  return a && a->element_count == 1 && a->elements[0].val_uint64 == node;
}

uint32_t clientLang(vorn_rmf::core::RMResponse* rsp, AuditLogRccp* cls) {
  const char* loc = nullptr;
  std::string name = "C";
  if (rsp && rsp->getClientLocale(RM_LOCALE_CATEGORY, 5, &loc) == 0 && loc && *loc) {
    char* u = nullptr;
    if (cu_get_utf8_locale_1(loc, &u) == 0 && u) {
      name = u;
      cu_rel_utf8_locale_1(u);
    } else {
      name = loc;
    }
  }
  return cls->getLangIndex(name);
}

void readRow(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrDefs t, RMBaseTable* table,
             const vn_resource_handle_t* h, const std::function<bool(int32_t, rm_attribute_value&)>& special) {
  std::vector<int32_t> set;
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= t.n) {
      cu_error_t* e = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
      rsp->addError(ids[i], e);
      rel(e);
    } else if (std::find(set.begin(), set.end(), ids[i]) == set.end()) {
      set.push_back(ids[i]);
    }
  }
  if (set.empty()) return;
  std::vector<const char*> cols;
  for (int32_t id : set) cols.push_back(t.defs[id].pName);
  std::vector<vn_data_type_t> types(set.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(set.size());
  try {
    if (h) table->getValuesByKey(h, VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
    else table->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    for (int32_t id : set) rsp->addError(id, e);
    rel(e);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    auto it = std::find(set.begin(), set.end(), ids[i]);
    if (it == set.end()) continue;
    size_t k = size_t(it - set.begin());
    rm_attribute_value v{ids[i], types[k], vals[k]};
    rm_attribute_value own{};
    if (special && special(ids[i], own)) {
      rsp->addValues(&own, 1);
      freeVal(own.rm_data_type, own.rm_value);
    } else {
      rsp->addValues(&v, 1);
    }
  }
  for (size_t k = 0; k < set.size(); ++k) freeVal(types[k], vals[k]);
}

// ---- class control point ------------------------------------------------------------------

AuditLogRccp::AuditLogRccp(const char* className, rm_object_type t, RMVuva* cp) : RMRccp(className, t, cp) {
  if (pTrace) pTrace->recordId(TR_INFO, 1, 11);
  int rc = pthread_rwlock_init(&logLock_, nullptr);
  if (rc != 0) throw RMOperError("AuditLogRccp", __LINE__, __FILE__, "pthread_rwlock_init", rc);
  RMTree* tree = cp->getTree();
  RMRowSet* rows = nullptr;
  try {
    tree->mountTree();
    try {
      clsTable_.reset(new RMCreateClassTable(tree, "/ZRQ/AuditLog/Class", kClassAttrs, 1, "Variety"));
      resTable_.reset(new RMCreateResourceTable(tree, "/ZRQ/AuditLog/Resources", kResAttrs, A_Count));
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    setResourceTable(resTable_.get());
    const char* cols[] = {"ResourceHandle", "Name", "MessageCatalog", "MessageSet", "DescriptionId",
                          "SubsystemId", "RetentionPeriod", "MaxSize"};
    RMBaseTable* sel = resTable_->select("", nullptr, 0, cols, 8);
    uint32_t nrows = sel->getNumRows();
    for (uint32_t r = 0; r < nrows; ++r) {
      vn_data_type_t ty[8];
      vn_value_t v[8]{};
      sel->getValues(r, cols, 8, ty, v);
      if (ty[0] == VN_RSRC_HANDLE_PTR && v[0].ptr_rsrc_handle && ty[5] == VN_UINT32) {
        auto* ss = new AuditLogRcp(v[0].ptr_rsrc_handle, this, v[1].ptr_char ? v[1].ptr_char : "", v[5].val_uint32,
                                   v[2].ptr_char ? v[2].ptr_char : "", v[3].val_uint32, v[4].val_uint32,
                                   ledger::retention_micros(v[6].val_uint32), ledger::size_limit_bytes(v[7].val_uint32));
        ssIndex_.set(v[5].val_uint32, ss);
      }
      for (int k = 0; k < 8; ++k) freeVal(ty[k], v[k]);
    }
    tree->closeTable(sel);
  } catch (...) {
    (void)rows;
    deleteAllRcps();
    clsTable_.reset();
    resTable_.reset();
    pthread_rwlock_destroy(&logLock_);
    throw;
  }
  if (pTrace) pTrace->recordId(TR_INFO, 1, 12);
}

AuditLogRccp::~AuditLogRccp() {
  deleteAllRcps();
  log_.reset();
  pthread_rwlock_destroy(&logLock_);
}

RMRccp* initAuditLog(const char* name, rm_object_type t, RMVuva* cp) { return new AuditLogRccp(name, t, cp); }

const std::vector<uint32_t>* AuditLogRccp::fields(uint32_t ss, uint32_t tid) const {
  auto* self = const_cast<AuditLogRccp*>(this);
  AuditLogRcp* s = self->subsystemAt(ss);
  if (!s) return nullptr;
  AuditLogTemplateRcp* t = s->templateAt(tid);
  return t ? &t->types() : nullptr;
}

void AuditLogRccp::prepareFile() {
  std::string dir = vn::root_path("/var/vn/IW/run/vq/ZRQ.LedgerRM");
  vn_root_mkdirs("/var/vn/IW/run/vq/ZRQ.LedgerRM", 0755);
  log_ = std::make_unique<ledger::AuditLogFile>(vn::root_path(kAuditLogPath), vn::root_path(kAuditLogBakPath), *this);
  ledger::AuditLogFile::Start how = log_->prepareFile();
  if (pTrace) pTrace->recordString(TR_INFO, 1, 30, "audit log opened (%d), %llu records", int(how),
                                   (unsigned long long)log_->total());
  if (how == ledger::AuditLogFile::Start::recovered) {
    // What a damaged log cost, for the administrator: the error log and the trace.
    const ledger::AuditLogFile::Recovery& r = log_->lastRecovery();
    char text[256];
    snprintf(text, sizeof text,
             "The audit log %s was damaged%s and rebuilt: %llu records kept, %llu blocks dropped (of %llu bytes read).",
             kAuditLogPath, r.containerDamaged ? " (heap header unusable)" : "", (unsigned long long)r.kept,
             (unsigned long long)r.dropped, (unsigned long long)r.fileBytes);
    fc_eid_t fid = "";
    fc_log_error_1(fid, nullptr, "ZRQ.LedgerRMd", "vorn", __FILE__, "1.1", __LINE__, 0, FFDC_ERROR, 0, nullptr, 0,
                   nullptr, "%s", text);
    if (pTrace) pTrace->recordString(TR_ERRORS, 1, 36, "%s", text);
  }
}

// How deep this thread holds the log lock: a walk for the newest sequence number runs under
// the caller's lock when it holds one.
thread_local int tl_logHeld = 0;

int AuditLogRccp::rdlock_log() {
  if (int rc = pthread_rwlock_rdlock(&logLock_)) throw RMOperError("rdlock_log", __LINE__, __FILE__, "pthread_rwlock_rdlock_log", rc);
  ++tl_logHeld;
  return 0;
}
int AuditLogRccp::wrlock_log() {
  if (int rc = pthread_rwlock_wrlock(&logLock_)) throw RMOperError("wrlock_log", __LINE__, __FILE__, "pthread_rwlock_wrlock_log", rc);
  ++tl_logHeld;
  return 0;
}
int AuditLogRccp::unlock_log() {
  if (int rc = pthread_rwlock_unlock(&logLock_)) throw RMOperError("unlock_log", __LINE__, __FILE__, "pthread_rwlock_unlock_log", rc);
  --tl_logHeld;
  return 0;
}

AuditLogRcp* AuditLogRccp::findSubsystem(const char* name) {
  std::lock_guard<RMControlPoint> g(*this);
  return ssIndex_.find([&](const AuditLogRcp& s) { return s.name() == (name ? name : ""); });
}

AuditLogRcp* AuditLogRccp::subsystemAt(uint32_t id) {
  std::lock_guard<RMControlPoint> g(*this);
  return ssIndex_.at(id);
}

uint32_t AuditLogRccp::getLangIndex(const std::string& locale) {
  std::lock_guard<RMControlPoint> g(*this);
  return lang_.getLangIndex(locale);
}

std::string AuditLogRccp::getLang(uint32_t pos) {
  std::lock_guard<RMControlPoint> g(*this);
  const std::string* s = lang_.getLang(pos);
  return s ? *s : std::string();
}

void AuditLogRccp::raiseClass(int32_t id) { reportDynAttributeValues(&id, 1, nullptr); }

void validateHandles(RMRccp* c, RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h, uint32_t n) {
  cu_error_t* e = ledger::ledgerErr(RM_ENORSRC, 4);
  for (uint32_t i = 0; i < n; ++i) rsp->addResult(&h[i], c->findRcpByHandle(&h[i]) ? nullptr : e);
  rsp->complete();
  rel(e);
}

void AuditLogRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                           uint32_t n) {
  validateHandles(this, rsp, h, n);
}

void AuditLogRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*,
                                  const rm_attribute_value* v, uint32_t n) {
  std::lock_guard<RMControlPoint> g(*this);
  bool seen[A_Count] = {};
  const char* name = nullptr;
  const char* catalog = nullptr;
  uint32_t set = 0, descId = 0, hours = 0, mib = 1;
  bool nodeGiven = false;
  cu_error_t* err = nullptr;
  for (uint32_t i = 0; i < n && !err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    if (id < 0 || id >= A_Count) {
      err = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
      break;
    }
    const char* an = kResAttrs[id].pName;
    if (seen[id]) err = ledger::ledgerErr(RM_EATTRNOTVALID, 6, an);
    else if (v[i].rm_data_type != kResAttrs[id].dataType) err = ledger::ledgerErr(0x18005, 7, an);
    else if (invalidAtDefine(id)) err = ledger::ledgerErr(RM_EATTRNOTVALID, 3, an);
    if (err) break;
    seen[id] = true;
    const vn_value_t& x = v[i].rm_value;
    switch (id) {
      case A_Name:
        name = x.ptr_char ? x.ptr_char : "";
        if (!ledger::subsystem_name_ok(name)) err = ledger::ledgerErr(9, 20);
        else if (ssIndex_.find([&](const AuditLogRcp& s) { return s.name() == name; }))
          err = ledger::ledgerErr(12, 25, name);
        break;
      case A_MessageCatalog:
        catalog = x.ptr_char ? x.ptr_char : "";
        if (!ledger::catalog_name_ok(catalog)) err = ledger::ledgerErr(9, 21);
        break;
      case A_MessageSet: set = x.val_uint32; break;
      case A_DescriptionId: descId = x.val_uint32; break;
      case A_RetentionPeriod: hours = x.val_uint32; break;
      case A_MaxSize: mib = x.val_uint32; break;
      case A_NodeIDs:
        if (!nodeIdsOk(x, getVuva()->getNodeId())) RMPkgCommonError(RM_EBADVALUE, "defineResource", &err, "NodeIDs");
        nodeGiven = true;
        break;
    }
  }
  if (!err)
    for (int32_t id : {A_Name, A_MessageCatalog, A_MessageSet, A_DescriptionId})
      if (!seen[id]) {
        err = ledger::ledgerErr(RM_EREQUIRED, 11, kResAttrs[id].pName);
        break;
      }
  if (err) {
    rsp->respond(nullptr, err);
    rel(err);
    return;
  }
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  uint32_t ssid = ssIndex_.alloc();
  AuditLogRcp* ss = nullptr;
  try {
    ss = new AuditLogRcp(&h, this, name, ssid, catalog, set, descId, ledger::retention_micros(hours),
                         ledger::size_limit_bytes(mib));
    ssIndex_.set(ssid, ss);
    std::vector<const char*> cols;
    std::vector<vn_value_t> vals;
    std::vector<vn_data_type_t> types;
    for (uint32_t i = 0; i < n; ++i) {
      cols.push_back(kResAttrs[v[i].rm_attribute_id].pName);
      vals.push_back(v[i].rm_value);
      types.push_back(v[i].rm_data_type);
    }
    vn_value_t hv;
    hv.ptr_rsrc_handle = &h;
    cols.push_back("ResourceHandle"), vals.push_back(hv), types.push_back(VN_RSRC_HANDLE_PTR);
    vn_value_t idv{};
    idv.val_uint32 = ssid;
    cols.push_back("SubsystemId"), vals.push_back(idv), types.push_back(VN_UINT32);
    LocalNodeIds local(getVuva()->getNodeId());
    if (!nodeGiven) cols.push_back("NodeIDs"), vals.push_back(local.value), types.push_back(VN_UINT64_ARRAY);
    resTable_->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    ssIndex_.free(ssid);
    if (ss) ss->deleteRcp();
    cu_error_t* e = RMMapExceptionToError(ex);
    rsp->respond(nullptr, e);
    rel(e);
    return;
  }
  rsp->respond(&h, nullptr);
  raiseClass(C_ResourceDefined);
}

void AuditLogRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                     const vn_resource_handle_t* h, uint32_t n) {
  std::lock_guard<RMControlPoint> g(*this);
  std::vector<vn_resource_handle_t> gone;
  for (uint32_t i = 0; i < n; ++i) {
    auto* ss = dynamic_cast<AuditLogRcp*>(findRcpByHandle(&h[i]));
    cu_error_t* e = nullptr;
    if (!ss) {
      e = ledger::ledgerErr(RM_ENORSRC, 4);
    } else if (ss->getNumTemplates() != 0) {
      e = ledger::ledgerErr(10, 22, ss->name().c_str());
    } else {
      try {
        cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
        p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&h[i]);
        resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
        ssIndex_.free(ss->id());
        gone.push_back(h[i]);
        ss->deleteRcp();
      } catch (const std::exception& ex) {
        e = RMMapExceptionToError(ex);
      }
    }
    rsp->addResult(&h[i], e);
    rel(e);
  }
  rsp->complete();
  if (!gone.empty()) {
    notifyResourcesUndefined(gone.data(), uint32_t(gone.size()));
    raiseClass(C_ResourceUndefined);
  }
}

void AuditLogRccp::refreshConfig(RMSimpleResponse* rsp) {
  // The log lock comes before the class lock.
  pruneByTime(~0u);
  wrlock_log();
  if (log_ && log_->heap()) log_->heap()->compress(0);
  unlock_log();
  rsp->respond(nullptr);
}

void getVarietyAttrs(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, RMBaseTable* table) {
  std::set<int32_t> met;
  std::vector<int32_t> ok;
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (!met.insert(ids[i]).second) e = ledger::ledgerErr(RM_EREPEATED, 6, ids[i] == 0 ? "Variety" : "");
    else if (ids[i] != 0) e = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
    else ok.push_back(0);
    if (e) rsp->addError(ids[i], e);
    rel(e);
  }
  if (!ok.empty()) readRow(rsp, ok.data(), 1, AttrDefs{kClassAttrs, 1}, table, nullptr, nullptr);
  rsp->complete();
}

void setReadOnlyClassAttrs(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  std::set<int32_t> met;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    if (!met.insert(id).second) e = ledger::ledgerErr(RM_EREPEATED, 6, id == 0 ? "Variety" : "");
    else if (id == 0) e = ledger::ledgerErr(RM_EREADONLY, 5, "Variety");
    else e = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
    rsp->respond(id, e);
    rel(e);
  }
  rsp->complete();
}

void AuditLogRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  getVarietyAttrs(rsp, ids, n, clsTable_.get());
}

void AuditLogRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  setReadOnlyClassAttrs(rsp, v, n);
}

void AuditLogRccp::invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (actionId == 0) {
    pruneByTime(~0u);
    getRecords(rsp, actionId, in);
  } else if (actionId == 1) {
    deleteRecords(rsp, actionId, in);
  } else {
    answer(rsp, actionId, ledger::ledgerErr(RM_EBADACTION, 12, int(actionId), "ZRQ.AuditLog"));
  }
  rsp->complete();
  if (actionId == 0) releaseListingMemory();
}

// What a listing's answers left free goes back to the system, so listings do not leave the
// manager larger each time (its threads share one heap: main).
void releaseListingMemory() { malloc_trim(0); }

// ---- scans ------------------------------------------------------------------------------

bool AuditLogRccp::matches(ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp* tp, const cu_expr_t* e,
                           const std::vector<uint8_t>* bitmap) {
  if (!e) return true;
  if (bitmap && !tp->checkFieldCompat(*bitmap)) return false;
  int result = 0;
  // The map reads slots 0 to 4 + the template's fields only; offsets were checked against the
  // record's own block before.
  uint32_t slots = 5 + uint32_t(tp->types().size());
  (void)ss;
  int rc = cu_exec_expr_1(e, CU_EXPR_BASE_OFFSETS | CU_EXPR_SLOT_MAP, ledger::AuditLogFile::slotsOf(rec), slots,
                          &result, log_->heap()->getPtr(0), tp->fieldMap());
  return rc == 0 && result;
}

void AuditLogRccp::scan(int mode, uint32_t ssid, uint32_t tid, const cu_expr_t* e, const std::vector<uint8_t>* bitmap,
                        bool rebuild, const ScanFn& fn, bool views) {
  scanWith(mode, ssid, tid, e, bitmap, rebuild, fn, views);
}

void AuditLogRccp::scanAllRecords(const cu_expr_t* e, const std::vector<uint8_t>* bitmap, bool rebuild,
                                  const ScanFn& fn, bool views) {
  scan(0, 0, 0, e, bitmap, rebuild, fn, views);
}
void AuditLogRccp::scanSSRecords(uint32_t ss, const cu_expr_t* e, const std::vector<uint8_t>* bitmap, bool rebuild,
                                 const ScanFn& fn, bool views) {
  scan(1, ss, 0, e, bitmap, rebuild, fn, views);
}
void AuditLogRccp::scanTPRecords(uint32_t ss, uint32_t tid, const cu_expr_t* e, const std::vector<uint8_t>* bitmap,
                                 bool rebuild, const ScanFn& fn) {
  scan(2, ss, tid, e, bitmap, rebuild, fn);
}

uint32_t AuditLogRccp::recordsOf(uint32_t ss) {
  if (!log_) return 0;
  auto read = [&] {
    auto it = log_->counts().find(ss);
    return it == log_->counts().end() ? 0u : uint32_t(it->second.records);
  };
  if (tl_logHeld > 0) return read();
  rdlock_log();
  uint32_t n = read();
  unlock_log();
  return n;
}

int64_t AuditLogRccp::getLastSeqNumber(uint32_t ss) {
  if (!log_) return 0;
  if (tl_logHeld > 0) return log_->getLastSeqNumber(ss);
  rdlock_log();
  int64_t n = log_->getLastSeqNumber(ss);
  unlock_log();
  return n;
}

// ---- subsystems --------------------------------------------------------------------------

AuditLogRcp::AuditLogRcp(const vn_resource_handle_t* h, AuditLogRccp* c, std::string name, uint32_t ssid,
                         std::string catalog, uint32_t set, uint32_t descId, int64_t retention, int64_t limit)
    : RMRcp(h, c, 1), rccp_(c), name_(std::move(name)), catalog_(std::move(catalog)), ssid_(ssid), set_(set),
      descId_(descId), retention_(retention), limit_(limit) {
  if (pTrace) pTrace->recordId(TR_INFO, 1, 15);
}

uint16_t AuditLogRcp::addField(const std::string& n, uint32_t type, uint32_t descId, uint32_t dispId, uint32_t props) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return fields_.addField(n, type, descId, dispId, props);
}
int AuditLogRcp::findField(const std::string& n) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return fields_.findField(n);
}
void AuditLogRcp::removeField(uint32_t pos) {
  std::lock_guard<std::recursive_mutex> g(m_);
  fields_.removeField(pos);
}
uint32_t AuditLogRcp::fieldCount() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return fields_.count();
}
bool AuditLogRcp::fieldAt(uint32_t pos, ledger::FieldTable::Field& out) {
  std::lock_guard<std::recursive_mutex> g(m_);
  const ledger::FieldTable::Field* f = fields_.at(pos);
  if (!f) return false;
  out = *f;
  return true;
}
void AuditLogRcp::setTPIndexEntry(uint32_t tid, AuditLogTemplateRcp* t) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (tid >= tp_.size()) tp_.resize(size_t(tid) + 16);
  tp_[tid] = t;
}
AuditLogTemplateRcp* AuditLogRcp::templateAt(uint32_t tid) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return tid < tp_.size() ? tp_[tid] : nullptr;
}
uint32_t AuditLogRcp::getNumTemplates() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return uint32_t(std::count_if(tp_.begin(), tp_.end(), [](AuditLogTemplateRcp* t) { return t != nullptr; }));
}

std::string AuditLogRcp::getMessage(uint32_t lang, uint32_t num, const char* def) {
  std::string locale = rccp_->getLang(lang);  // class lock, then ours
  std::lock_guard<std::recursive_mutex> g(m_);
  if (const std::string* s = msgs_.find(lang, num)) return *s;
  std::string dflt = def ? def : "";
  // The catalogue name was checked at define; one loaded from the registry is checked here too.
  if (!ledger::catalog_name_ok(catalog_)) return dflt;
  nl_catd cd = cu_catopen_1(locale.c_str(), catalog_.c_str(), 0);
  if (cd == (nl_catd)-1 && dflt.empty()) cd = cu_catopen_1("C", catalog_.c_str(), 0);
  if (cd == (nl_catd)-1) return dflt;
  const char* t = cu_catgets_1(cd, int(set_), int(num), nullptr);
  std::string out = t ? msgs_.put(lang, num, t) : dflt;
  catclose(cd);
  return out;
}

int64_t AuditLogRcp::getThresholdTime() const { return ledger::threshold_time(nowMicros(), retention_.load()); }

void AuditLogRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  if (pTrace)
    for (uint32_t i = 0; i < n; ++i) pTrace->recordValues(TR_INFO, 1, 19, 1, reinterpret_cast<const uint32_t*>(&ids[i]));
  uint32_t lang = 0;
  bool langKnown = false;
  readRow(rsp, ids, n, kRes, rccp_->resTable(), getResourceHandle(), [&](int32_t id, rm_attribute_value& out) {
    if (id != A_DescriptionText) return false;
    if (!langKnown) lang = clientLang(rsp, rccp_), langKnown = true;
    std::string t = getMessage(lang, descId_, "");
    out.rm_attribute_id = id;
    out.rm_data_type = VN_CHAR_PTR;
    out.rm_value.ptr_char = strdup(t.c_str());
    return true;
  });
  rsp->complete();
}

void AuditLogRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  std::set<int32_t> met;
  std::vector<const rm_attribute_value*> ok;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= A_Count) e = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
    else if (!met.insert(id).second) e = ledger::ledgerErr(RM_EREPEATED, 6, kResAttrs[id].pName);
    else if (kResAttrs[id].properties & 0x20) e = ledger::ledgerErr(RM_EREADONLY, 5, kResAttrs[id].pName);
    else if (v[i].rm_data_type != kResAttrs[id].dataType) e = ledger::ledgerErr(0x18005, 7, kResAttrs[id].pName);
    if (e) {
      rsp->respond(id, e);
      rel(e);
    } else {
      ok.push_back(&v[i]);
    }
  }
  if (!ok.empty()) {
    std::vector<const char*> cols;
    std::vector<vn_value_t> vals;
    std::vector<vn_data_type_t> types;
    for (auto* x : ok) cols.push_back(kResAttrs[x->rm_attribute_id].pName), vals.push_back(x->rm_value),
        types.push_back(x->rm_data_type);
    try {
      rccp_->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(),
                                        vals.data(), uint32_t(cols.size()));
      for (auto* x : ok) {
        if (x->rm_attribute_id == A_RetentionPeriod) {
          int64_t now = ledger::retention_micros(x->rm_value.val_uint32), old = retention_.load();
          if (now == 0 || (old != 0 && now > old)) {
            retention_ = now;
          } else {
            rccp_->wrlock_log();
            retention_ = now;
            try {
              rccp_->deleteSSRecordsByTime(ssid_, getThresholdTime());
            } catch (...) {
              rccp_->unlock_log();
              throw;
            }
            rccp_->unlock_log();
          }
        } else if (x->rm_attribute_id == A_MaxSize) {
          int64_t now = ledger::size_limit_bytes(x->rm_value.val_uint32), old = limit_.load();
          rccp_->wrlock_log();
          int64_t bytes = rccp_->log() ? int64_t(rccp_->log()->countsOf(ssid_).bytes) : 0;
          try {
            if (now < old && now < bytes) rccp_->deleteSSRecordsBySize(ssid_, bytes - now);
          } catch (...) {
            rccp_->unlock_log();
            throw;
          }
          limit_ = now;
          rccp_->unlock_log();
        }
        rsp->respond(x->rm_attribute_id, nullptr);
      }
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      for (auto* x : ok) rsp->respond(x->rm_attribute_id, e);
      rel(e);
    }
  }
  rsp->complete();
  if (!ok.empty()) raise(D_ConfigChanged);
}

void AuditLogRcp::invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  switch (actionId) {
    case 0:
      if (retention_.load() != 0) rccp_->pruneByTime(ssid_);
      getRecords(rsp, actionId, in);
      break;
    case 1:
      deleteRecords(rsp, actionId, in);
      break;
    case 2:
      addRecord(rsp, in);
      break;
    default:
      answer(rsp, actionId, ledger::ledgerErr(RM_EBADACTION, 12, int(actionId), "ZRQ.AuditLog"));
  }
  rsp->complete();
  if (actionId == 0) releaseListingMemory();
}

void AuditLogRcp::raise(int32_t id) { reportDynAttributeValues(&id, 1, nullptr); }

void AuditLogRcp::seqRemoved(int64_t seq) {
  if (lastSeqValid_.load() && lastSeq_.load() == seq) lastSeqValid_ = false;
}

void AuditLogRcp::reportRemoved(const std::vector<int64_t>& bounds) {
  if (!testMonitoringFlag(D_RecordsRemoved)) return;
  std::vector<unsigned char> arr(sizeof(vn_array_t) + bounds.size() * sizeof(vn_value_t));
  auto* a = reinterpret_cast<vn_array_t*>(arr.data());
  a->element_count = uint32_t(bounds.size());
  a->reserved = 0;
  for (size_t i = 0; i < bounds.size(); ++i) a->elements[i].val_int64 = bounds[i];
  std::vector<unsigned char> sdb(sizeof(vn_structured_data_t) + 3 * sizeof(vn_structured_data_element_t));
  auto* sd = reinterpret_cast<vn_structured_data_t*>(sdb.data());
  sd->element_count = 3;
  sd->reserved = 0;
  sd->elements[0] = {VN_UINT32, 0, {}};
  sd->elements[0].value.val_uint32 = rccp_->recordsOf(ssid_);
  sd->elements[1] = {VN_UINT32, 0, {}};
  sd->elements[1].value.val_uint32 = uint32_t(bounds.size());
  sd->elements[2] = {VN_INT64_ARRAY, 0, {}};
  sd->elements[2].value.ptr_array = a;
  rm_attribute_value v{D_RecordsRemoved, VN_SD_PTR, {}};
  v.rm_value.ptr_sd = sd;
  notifyDynamicResourceAttrsModified(&v, 1);
}

void AuditLogRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  std::set<int32_t> met;
  alignas(vn_structured_data_t) unsigned char sdb[sizeof(vn_structured_data_t) + 3 * sizeof(vn_structured_data_element_t)];
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= D_Count || !met.insert(id).second || !testMonitoringFlag(id)) continue;
    rm_attribute_value v{id, VN_UINT32, {}};
    switch (id) {
      case D_ConfigChanged: v.rm_value.val_uint32 = 0; break;
      case D_RecordsAdded: v.rm_value.val_uint32 = rccp_->recordsOf(ssid_); break;
      case D_RecordsRemoved: {
        auto* sd = reinterpret_cast<vn_structured_data_t*>(sdb);
        sd->element_count = 3;
        sd->reserved = 0;
        sd->elements[0] = {VN_UINT32, 0, {}};
        sd->elements[0].value.val_uint32 = rccp_->recordsOf(ssid_);
        sd->elements[1] = {VN_UINT32, 0, {}};
        sd->elements[2] = {VN_INT64_ARRAY, 0, {}};
        sd->elements[2].value.ptr_array = const_cast<vn_array_t*>(cu_ptr_empty_array_1);
        v.rm_data_type = VN_SD_PTR;
        v.rm_value.ptr_sd = sd;
        break;
      }
      case D_LastSeqNumber:
        if (!lastSeqValid_.load()) {
          lastSeq_ = rccp_->getLastSeqNumber(ssid_);
          lastSeqValid_ = true;
        }
        v.rm_data_type = VN_INT64;
        v.rm_value.val_int64 = lastSeq_.load();
        break;
    }
    out.push_back(v);
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
}

}  // namespace ledgerrm
