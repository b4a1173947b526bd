// One sensor (SensorRcp): its attributes, monitoring bookkeeping, actions, and the runs of its
// command whose output becomes the sensor's values.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gauge_rm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace gauge {

namespace {

constexpr uint32_t bit(int32_t id) { return 1u << id; }
constexpr uint32_t kAllDyn = (1u << kNumDyn) - 1;

rm_attribute_value value(int32_t id, vn_data_type_t t) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = t;
  return a;
}

const char* const kSdNames[] = {"String", "Int32", "Uint32", "Int64", "Uint64", "Float32", "Float64"};
const vn_data_type_t kSdTypes[] = {VN_CHAR_PTR, VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64};

void answer(RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->respond(id, e);
  if (e) cu_rel_error_1(e);
}

}  // namespace

const DynAttrDef dynResAttrs[kNumDyn] = {
    {"ConfigChanged", VN_UINT32, 2}, {"ExitValue", VN_UINT32, 2}, {"String", VN_CHAR_PTR, 2},
    {"Int32", VN_INT32, 2},          {"Uint32", VN_UINT32, 2},    {"Int64", VN_INT64, 2},
    {"Uint64", VN_UINT64, 2},        {"Float32", VN_FLOAT32, 2},  {"Float64", VN_FLOAT64, 2},
    {"Quantum", VN_NONE, 3},         {"SD", VN_SD_PTR, 2},        {"TimeCommandRun", VN_INT64, 2},
    {"ErrorMessage", VN_CHAR_PTR, 2},
};
const DynAttrDef dynClassAttrs[kNumDynClass] = {
    {"ResourceDefined", VN_NONE, 3}, {"ResourceUndefined", VN_NONE, 3}, {"ConfigChanged", VN_NONE, 3}};

SensorRcp::SensorRcp(const vn_resource_handle_t* h, SensorRccp* c, SensorConfig cfg)
    : RMRcp(h, c, 1), CCommand(256), cfg_(std::move(cfg)) {
  sd_ = static_cast<vn_structured_data_t*>(calloc(1, sizeof(vn_structured_data_t) + 7 * sizeof(vn_structured_data_element_t)));
  if (!sd_) throw RMOperError("SensorRcp", __LINE__, __FILE__, "malloc", ENOMEM);
  sd_->element_count = 7;
  for (int i = 0; i < 7; ++i) sd_->elements[i].data_type = kSdTypes[i];
}

SensorRcp::~SensorRcp() { free(sd_); }

SensorRccp* SensorRcp::cls() { return static_cast<SensorRccp*>(getRccp()); }

void SensorRcp::setSavedData(const char* text, size_t len) {
  if (len == 0) return;
  std::lock_guard<std::mutex> g(valM_);
  v_.savedEntry.assign(kSavedPrefix);
  v_.savedEntry.append(text, len);
}

SensorValues SensorRcp::values() {
  std::lock_guard<std::mutex> g(valM_);
  return v_;
}

std::optional<std::string> SensorRcp::errorMessage() {
  std::lock_guard<std::mutex> g(valM_);
  return errorMessage_;
}

// ---- Persistent attributes -------------------------------------------------------------------

namespace {
// What a get of these ids reads: each valid attribute once (a bit a name), the others answered
// "not valid". A listing asks this of every sensor, so it is made once for a run of them.
struct GetPlan {
  const int32_t* ids;
  uint32_t n;
  int32_t want[kNumPers];
  const char* cols[kNumPers];
  vn_data_type_t types[kNumPers];
  size_t nWant = 0;

  GetPlan(const int32_t* ids, uint32_t n) : ids(ids), n(n) {
    uint32_t seen = 0;
    for (uint32_t i = 0; i < n; ++i) {
      int32_t id = ids[i];
      if (id >= 0 && id < kNumPers && !(seen & bit(id))) {
        seen |= bit(id);
        want[nWant++] = id;
      }
    }
    for (size_t k = 0; k < nWant; ++k) cols[k] = persResAttrs[want[k]].pName, types[k] = VN_UNKNOWN;
  }
  void invalid(RMAttributeValueResponse* rsp) const {
    for (uint32_t i = 0; i < n; ++i)
      if (ids[i] < 0 || ids[i] >= kNumPers) {
        cu_error_t* e = pkg_error(RM_EATTRNOTVALID, 1, "getAttributeValues");
        rsp->addError(ids[i], e);
        cu_rel_error_1(e);
      }
  }
  // The row's values, where the table holds them, handed over a few at a time in the order asked.
  void values(RMAttributeValueResponse* rsp, const vn_value_t* vals) const {
    rm_attribute_value out[16];
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i)
      for (size_t k = 0; k < nWant; ++k)
        if (want[k] == ids[i]) {
          out[m++] = {want[k], types[k], vals[k]};
          if (m == 16) rsp->addValues(out, m), m = 0;
        }
    if (m) rsp->addValues(out, m);
  }
  void unread(RMAttributeValueResponse* rsp, const std::exception& ex) const {
    cu_error_t* e = RMMapExceptionToError(ex);
    for (size_t k = 0; k < nWant; ++k) rsp->addError(want[k], e);
    cu_rel_error_1(e);
  }
};
}  // namespace

void SensorRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  GetPlan p(ids, n);
  p.invalid(rsp);
  if (p.nWant > 0) {
    try {
      cls()->resTable()->withValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, p.cols, uint32_t(p.nWant), p.types,
                                         [&](const vn_value_t* vals) { p.values(rsp, vals); });
    } catch (const std::exception& ex) {
      p.unread(rsp, ex);
    }
  }
  rsp->complete();
}

void SensorRccp::getResourcesAttributeValues(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                                             const int32_t* ids, uint32_t n) {
  auto alone = [&](uint32_t k) { RMRccp::getResourcesAttributeValues(rsps + k, rcps + k, 1, ids, n); };
  GetPlan p(ids, n);
  if (p.nWant == 0 || count > RMVuva::kGetRunMost) {
    for (uint32_t k = 0; k < count; ++k) alone(k);
    return;
  }
  const void* keys[RMVuva::kGetRunMost];
  for (uint32_t k = 0; k < count; ++k) keys[k] = rcps[k]->getResourceHandle();
  RMAnswerRows(
      resTable(), keys, VN_RSRC_HANDLE_PTR, count, p.cols, uint32_t(p.nWant), p.types, rsps,
      [&](uint32_t k, const vn_value_t* vals) {
        p.invalid(rsps[k]);
        p.values(rsps[k], vals);
      },
      alone,
      [&](uint32_t k, std::exception_ptr e) {
        // As a sensor's own get answers a read that failed; anything else is the framework's.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          p.unread(rsps[k], ex);
          rsps[k]->complete();
          return;
        } catch (...) {
        }
        cu_error_t* err = RMMapUnknownExceptionToError();
        rsps[k]->finish(err, true);
        cu_rel_error_1(err);
      });
}

void SensorRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  const char* fn = "setAttributeValues";
  uint32_t given = 0;
  std::vector<rm_attribute_value> ok;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= kNumPers) {
      answer(rsp, id, pkg_error(RM_EATTRNOTVALID, 1, fn));
      continue;
    }
    const char* an = persResAttrs[id].pName;
    if (given & bit(id)) e = pkg_error(RM_EREPEATED, 5, fn, an);
    else if (persResAttrs[id].properties & RM_ATTR_READ_ONLY) e = pkg_error(RM_EREADONLY, 4, fn, an);
    else if (v[i].rm_data_type != persResAttrs[id].dataType) e = pkg_error(0x18005, 6, fn, an);
    else if (id == kName) {
      if (containsCtrlChars(x.ptr_char)) e = pkg_error(RM_EATTRNOTVALID, 11, fn);
      else if (isBlank(x.ptr_char)) e = pkg_error(RM_EATTRNOTVALID, 12, fn);
      else if (cls()->findRcpByName(x.ptr_char)) e = pkg_error(RM_EBADVALUE, 13, fn, x.ptr_char);
    } else if (id == kUserName && !isBlank(x.ptr_char)) {
      if (int rc = validateUserName(x.ptr_char)) e = pkg_error(RM_EATTRNOTVALID, 32, fn, x.ptr_char, rc);
    } else if (id == kRefreshInterval && x.val_uint32 >= 1 && x.val_uint32 <= 9) {
      e = pkg_error(RM_EATTRNOTVALID, 29, fn);
    } else if (id == kErrorExitValue && x.val_uint32 > 2) {
      e = pkg_error(RM_EATTRNOTVALID, 22, fn);
    } else if (id == kControlFlags && x.val_uint32 > 7) {
      e = pkg_error(RM_EATTRNOTVALID, 30, fn, 7);
    }
    if (e) {
      answer(rsp, id, e);
      continue;
    }
    given |= bit(id);
    ok.push_back(v[i]);
  }
  if (ok.empty()) return rsp->complete();
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  for (const rm_attribute_value& a : ok) {
    cols.push_back(persResAttrs[a.rm_attribute_id].pName);
    types.push_back(a.rm_data_type);
    vals.push_back(a.rm_value);
  }
  try {
    cls()->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                      uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    for (const rm_attribute_value& a : ok) rsp->respond(a.rm_attribute_id, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  for (const rm_attribute_value& a : ok) rsp->respond(a.rm_attribute_id, nullptr);
  rsp->complete();

  uint32_t oldInterval, newInterval;
  std::vector<rm_attribute_value> notes;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    oldInterval = newInterval = cfg_.refreshInterval;
    for (const rm_attribute_value& a : ok) {
      const vn_value_t& x = a.rm_value;
      switch (a.rm_attribute_id) {
        case kName: cfg_.name = x.ptr_char; break;
        case kUserName:
          if (isBlank(x.ptr_char)) cfg_.user.reset();
          else cfg_.user = x.ptr_char;
          break;
        case kRefreshInterval: newInterval = x.val_uint32; break;
        case kErrorExitValue: cfg_.errorExitValue = x.val_uint32; break;
        case kControlFlags: cfg_.controlFlags = x.val_uint32; break;
        default: break;
      }
      if (notify_.load() & bit(a.rm_attribute_id)) notes.push_back(a);
    }
  }
  if (!notes.empty()) notifyPersistentResourceAttrsModified(notes.data(), uint32_t(notes.size()));
  if (monitored_.load() & bit(kConfigChanged)) {
    configChanged_ = 1;
    int32_t id = kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    configChanged_ = 0;
  }
  if (newInterval != oldInterval) replanSchedule(oldInterval, newInterval);
}

void SensorRcp::replanSchedule(uint32_t oldInterval, uint32_t newInterval) {
  RMMonitor* mon = cls()->getMonitor();
  uint32_t mon_ids = monitored_.load() & runCmdForUpdate;
  for (int32_t id = 0; id < kNumDyn; ++id) {
    if (!(mon_ids & bit(id))) continue;
    try {
      if (oldInterval) {
        mon->remove(this, id);
        --scheduled_;
      }
      if (newInterval) {
        mon->add(this, newInterval, id, 1);
        ++scheduled_;
      }
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      trace_error("setAttributeValues", e);
      cu_rel_error_1(e);
    }
  }
  std::lock_guard<std::mutex> g(cfgM_);
  cfg_.refreshInterval = newInterval;
}

void SensorRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> fresh;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumPers) {
      cu_error_t* e = pkg_error(RM_EATTRNOTVALID, 1, "enablePersResourceAttrsNotification");
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    if (!(notify_.fetch_or(bit(id)) & bit(id))) fresh.push_back(id);
  }
  try {
    reportPersAttributeValues(fresh.data(), uint32_t(fresh.size()), rsp);
  } catch (const std::exception&) {
  }
  rsp->complete();
}

void SensorRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= kNumPers) {
      answer(rsp, ids[i], pkg_error(RM_EATTRNOTVALID, 1, "disablePersResourceAttrsNotification"));
      continue;
    }
    notify_.fetch_and(~bit(ids[i]));
    rsp->respond(ids[i], nullptr);
  }
  rsp->complete();
}

void SensorRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<const char*> cols;
  std::vector<int32_t> want;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumPers || (seen & bit(id)) || !(notify_.load() & bit(id))) continue;
    seen |= bit(id);
    want.push_back(id);
    cols.push_back(persResAttrs[id].pName);
  }
  if (want.empty()) return;
  std::vector<vn_data_type_t> types(cols.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(cols.size());
  cls()->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()),
                                    types.data(), vals.data());
  std::vector<rm_attribute_value> out;
  for (size_t k = 0; k < want.size(); ++k) out.push_back({want[k], types[k], vals[k]});
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
  for (size_t k = 0; k < vals.size(); ++k)
    if (types[k] >= VN_CHAR_PTR) free(vals[k].ptr_void);
}

// ---- Monitoring ------------------------------------------------------------------------------

cu_error_t* SensorRcp::startMonitoringId(int32_t id) {
  if (id < 0 || id >= kNumDyn) return pkg_error(RM_EATTRNOTVALID, 1, "startMonitoringResourceAttrs");
  uint32_t interval;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    interval = cfg_.refreshInterval;
  }
  if ((runCmdForUpdate & bit(id)) && interval && !(monitored_.load() & bit(id))) {
    try {
      cls()->getMonitor()->add(this, interval, id, 1);
      ++scheduled_;
    } catch (const std::exception& ex) {
      return RMMapExceptionToError(ex);
    }
  }
  monitored_.fetch_or(bit(id));
  return nullptr;
}

void SensorRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < n; ++i) {
    if (cu_error_t* e = startMonitoringId(m[i].rm_attribute_id)) {
      rsp->addError(m[i].rm_attribute_id, e);
      cu_rel_error_1(e);
      continue;
    }
    ids.push_back(m[i].rm_attribute_id);
  }
  reportDynAttributeValues(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

cu_error_t* SensorRcp::stopMonitoringId(int32_t id) {
  if (id < 0 || id >= kNumDyn) return pkg_error(RM_EATTRNOTVALID, 1, "stopMonitoringResourceAttrs");
  uint32_t interval;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    interval = cfg_.refreshInterval;
  }
  if ((runCmdForUpdate & bit(id)) && interval && (monitored_.load() & bit(id))) {
    try {
      cls()->getMonitor()->remove(this, id);
      --scheduled_;
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      trace_error("stopMonitoringResourceAttrs", e);
      return e;
    }
  }
  monitored_.fetch_and(~bit(id));
  return nullptr;
}

void SensorRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) answer(rsp, ids[i], stopMonitoringId(ids[i]));
  monitoringEnded();
  rsp->complete();
}

void SensorRcp::monitoringEnded() {
  if (monitored_.load() != 0) return;
  monitorStatus_ = 1;
  uint32_t flags;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    flags = cfg_.controlFlags;
  }
  if (!(flags & kRunAtEnd)) return;
  // Under the sensor's lock all the same: a periodic run may still be going on, and one runner
  // serves one run at a time.
  std::lock_guard<RMControlPoint> lock(*this);
  try {
    runSensorCommand(2, kNoOutput);
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    trace_error("stopMonitoringResourceAttrs", e);
    cu_rel_error_1(e);
  }
}

// ---- Command runs ----------------------------------------------------------------------------

void SensorRcp::outputCapture(const char* out, int outLen, const char* err, int errLen) {
  // The runner hands over at most the output limit of each stream.
  if (outLen > 0) out_.append(out, size_t(outLen));
  if (errLen > 0) err_.append(err, size_t(errLen));
}

int SensorRcp::runSensorCommand(int monitorStatus, uint32_t options) {
  SensorConfig c;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    c = cfg_;
  }
  std::string saved;
  {
    std::lock_guard<std::mutex> g(valM_);
    saved = v_.savedEntry;
  }
  // Never an empty user: the runner would run the command as ourselves. A user that does not
  // exist fails the run.
  std::string user = c.user.value_or("guest");
  std::vector<std::string> env = sensor_environment(c.refreshInterval, monitorStatus, saved);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  setTimeLimit(run_limit(c.refreshInterval) * 1000);
  setOutputLimit(kMaxCapture);
  Run r;
  r.cmdLine = c.command.c_str();
  r.env = envp.data();
  r.user = user.c_str();
  r.flags = options;
  // Plain words run without the shell, which would only have split them; a program that
  // cannot be run then ends as the shell would end: 127 when missing, else 126.
  std::vector<std::string> words;
  std::vector<char*> argv;
  if (plain_command(c.command, words)) {
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    r.argv = argv.data();
    r.cmdLine = nullptr;
  }
  int code;
  try {
    code = CCommand::runCommand(r);
  } catch (const vorn_base::CException& e) {
    if (!r.argv || strcmp(e.what(), "execve") != 0) throw;
    code = e.getErrorCode() == ENOENT ? 127 : 126;
  }
  return code;
}

void SensorRcp::freeStderr(int keep) {
  std::lock_guard<std::mutex> g(valM_);
  if (keep == 1) {
    if (err_.empty()) errorMessage_.reset();
    else errorMessage_ = err_;
  }
  err_.clear();
}

bool SensorRcp::runForReport(bool withRsp, uint32_t& changed) {
  SensorConfig c;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    c = cfg_;
  }
  SensorRccp* k = cls();
  int code;
  bool gotCode = true;
  try {
    code = runSensorCommand(monitorStatus_.load(), kStdout | kStderr | kHomeDir);
  } catch (const std::exception& ex) {
    failed_ = true;
    gotCode = false;
    cu_error_t* e = RMMapExceptionToError(ex);
    trace_error("reportDynAttributeValues", e);
    char* msg = nullptr;
    std::string text = cu_get_errmsg_1(e, &msg) == 0 && msg ? msg : ex.what();
    free(msg);
    cu_rel_error_1(e);
    k->addAuditRecord({1, c.command, c.name, 0, "", "", text});
    if (!withRsp) {
      out_.clear();
      freeStderr(1);
      return false;
    }
    std::lock_guard<std::mutex> g(valM_);
    code = int(v_.exitValue);
  }
  if (gotCode) {
    timeRun_ = int64_t(time(nullptr));
    monitorStatus_ = 3;
    if (failed_run(c.errorExitValue, code)) {
      failed_ = true;
      cu_error_t* e = pkg_error(RM_EATTRNOTVALID, 10, "reportDynAttributeValues", c.name.c_str(), code);
      cu_rel_error_1(e);
      k->addAuditRecord({0, c.command, c.name, uint32_t(code), out_, err_, ""});
      if (!withRsp) {
        out_.clear();
        freeStderr(1);
        return false;
      }
    }
  }
  UpdateResult r;
  std::string savedRow;
  {
    std::lock_guard<std::mutex> g(valM_);
    std::optional<std::string_view> out;
    if (!out_.empty()) out = std::string_view(out_);
    r = update_values(v_, out, code);
    if (r.savedChanged) savedRow = std::string(v_.saved());
  }
  out_.clear();
  changed |= r.changed;
  if (r.savedChanged && !(c.controlFlags & kSavedInMemory)) {
    const char* col[] = {"SavedData"};
    vn_data_type_t type[] = {VN_CHAR_PTR};
    vn_value_t val;
    val.ptr_char = savedRow.data();
    try {
      k->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, col, type, &val, 1);
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      trace_error("updateValues", e);
      cu_rel_error_1(e);
    }
  }
  freeStderr(1);
  return true;
}

std::vector<rm_attribute_value> SensorRcp::dynValues(uint32_t ids) {
  // Under valM_: texts point into the held values until the caller has handed them on.
  std::vector<rm_attribute_value> out;
  static char empty[] = "";
  for (int32_t id = 0; id < kNumDyn; ++id) {
    if (!(ids & bit(id))) continue;
    rm_attribute_value a = value(id, dynResAttrs[id].dataType);
    switch (id) {
      case kConfigChanged: a.rm_value.val_uint32 = configChanged_.load(); break;
      case kExitValue: a.rm_value.val_uint32 = v_.exitValue; break;
      case kString:
        a.rm_value.ptr_char = v_.string ? v_.string->data() : empty;
        break;
      case kInt32: a.rm_value.val_int32 = v_.int32; break;
      case kUint32: a.rm_value.val_uint32 = v_.uint32; break;
      case kInt64: a.rm_value.val_int64 = v_.int64; break;
      case kUint64: a.rm_value.val_uint64 = v_.uint64; break;
      case kFloat32: a.rm_value.val_float32 = v_.float32; break;
      case kFloat64: a.rm_value.val_float64 = v_.float64; break;
      case kQuantum: a.rm_value.val_uint32 = 1; break;
      case kSD:
        sd_->elements[0].value.ptr_char = v_.string ? v_.string->data() : empty;
        sd_->elements[1].value.val_int32 = v_.int32;
        sd_->elements[2].value.val_uint32 = v_.uint32;
        sd_->elements[3].value.val_int64 = v_.int64;
        sd_->elements[4].value.val_uint64 = v_.uint64;
        sd_->elements[5].value.val_float32 = v_.float32;
        sd_->elements[6].value.val_float64 = v_.float64;
        a.rm_value.ptr_sd = sd_;
        break;
      case kTimeCommandRun: a.rm_value.val_int64 = timeRun_.load(); break;
      case kErrorMessage:
        a.rm_value.ptr_char = errorMessage_ ? errorMessage_->data() : empty;
        break;
    }
    out.push_back(a);
  }
  return out;
}

void SensorRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  // The sensor's lock from before the run until after the report: one run at a time. A client
  // that asks while a run goes on gets the last values at once instead of waiting for it.
  std::unique_lock<RMControlPoint> lock(*this, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (rsp) {
      uint32_t asked = 0;
      for (uint32_t i = 0; i < n; ++i)
        if (ids[i] >= 0 && ids[i] < kNumDyn && (monitored_.load() & bit(ids[i]))) asked |= bit(ids[i]);
      std::lock_guard<std::mutex> g(valM_);
      std::vector<rm_attribute_value> out = dynValues(asked);
      if (!out.empty()) rsp->addValues(out.data(), uint32_t(out.size()));
      return;
    }
    lock.lock();
  }
  out_.clear();
  err_.clear();
  uint32_t changed = rsp ? kAllDyn : bit(kConfigChanged) | bit(kErrorMessage);
  bool ran = rsp && scheduled_.load() > n;
  uint32_t flags;
  {
    std::lock_guard<std::mutex> g(cfgM_);
    flags = cfg_.controlFlags;
  }
  uint32_t reported = 0, runChanged = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumDyn || (reported & bit(id)) || !(monitored_.load() & bit(id))) continue;
    if ((runCmdForUpdate & bit(id)) && !ran && (!rsp || (flags & kRunAtStart))) {
      ran = true;
      if (!runForReport(rsp != nullptr, runChanged)) return;
    }
    reported |= bit(id);
  }
  changed |= runChanged;
  std::lock_guard<std::mutex> g(valM_);
  std::vector<rm_attribute_value> out = dynValues(reported & changed);
  if (!rsp) {
    if (!out.empty()) notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
    return;
  }
  if (!out.empty()) rsp->addValues(out.data(), uint32_t(out.size()));
  // What the run changed of the attributes other clients monitor (their start was answered
  // with the last values while it ran) reaches them as a change.
  if (uint32_t others = runChanged & monitored_.load() & ~reported) {
    std::vector<rm_attribute_value> more = dynValues(others);
    if (!more.empty()) notifyDynamicResourceAttrsModified(more.data(), uint32_t(more.size()));
  }
}

// ---- Actions ---------------------------------------------------------------------------------

namespace {

struct ActionDef {
  const char* name;
  uint32_t count;
  const char* const* names;
  const vn_data_type_t* types;
};
const char* const kRunNames[] = {"WaitCommandEnd"};
const vn_data_type_t kRunTypes[] = {VN_UINT32};
const char* const kSetNames[] = {"FieldIndicator", "String", "Int32", "Uint32", "Int64", "Uint64", "Float32", "Float64"};
const vn_data_type_t kSetTypes[] = {VN_UINT32, VN_CHAR_PTR, VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64};
const ActionDef resActions[] = {{"RunCommand", 1, kRunNames, kRunTypes}, {"SetValues", 8, kSetNames, kSetTypes}};

cu_error_t* checkActionInput(const vn_structured_data_t* in, const ActionDef& d) {
  const char* fn = "invokeAction";
  if (!in) return pkg_error(RM_EBADVALUE, 24, fn, d.name);
  if (in->element_count != d.count) return pkg_error(RM_EBADVALUE, 25, fn, d.name, int(in->element_count), int(d.count));
  for (uint32_t i = 0; i < d.count; ++i) {
    if (in->elements[i].data_type != d.types[i])
      return pkg_error(RM_EBADVALUE, 26, fn, int(i), d.names[i], d.name, int(d.types[i]));
    if (d.types[i] >= VN_CHAR_PTR && !in->elements[i].value.ptr_void)
      return pkg_error(RM_EBADVALUE, 27, fn, int(i), d.names[i], d.name);
  }
  return nullptr;
}

}  // namespace

void SensorRcp::invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (actionId > 1) {
    cu_error_t* e = pkg_error(RM_EBADACTION, 23, "invokeAction", int(actionId), kClassName);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  if (cu_error_t* e = checkActionInput(in, resActions[actionId])) {
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  struct {
    uint32_t count = 1, reserved = 0;
    vn_structured_data_element_t e{VN_UINT32, 0, {}};
  } out;
  auto send = [&](uint32_t result) {
    out.e.value.val_uint32 = result;
    rsp->actionResponse(actionId, reinterpret_cast<vn_structured_data_t*>(&out));
    rsp->complete();
  };
  if (actionId == 0) {
    uint32_t wait = in->elements[0].value.val_uint32;
    if (wait > 1) return rsp->complete();  // failed, without an error record
    std::vector<int32_t> list;
    uint32_t mon = monitored_.load() & runCmdForUpdate;
    for (int32_t id = 0; id < kNumDyn; ++id)
      if (mon & bit(id)) list.push_back(id);
    if (list.empty()) return send(1);
    if (wait == 0) send(0);
    failed_ = false;
    reportDynAttributeValues(list.data(), uint32_t(list.size()), nullptr);
    if (wait == 1) send(failed_.load() ? 2 : 0);
    return;
  }
  // SetValues.
  const vn_structured_data_element_t* el = in->elements;
  uint32_t fi = el[0].value.val_uint32;
  if ((fi & 0x01) && !*el[1].value.ptr_char) {
    cu_error_t* e = pkg_error(RM_EBADVALUE, 28, "invokeAction");
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    return rsp->complete();
  }
  uint32_t result = 0, report = 0;
  std::vector<rm_attribute_value> vals;
  {
    std::lock_guard<std::mutex> g(valM_);
    uint32_t mon = monitored_.load();
    auto pass = [&](int32_t id, uint32_t b) {
      if (mon & bit(id)) {
        report |= bit(id);
        result |= b;
      } else if (mon & bit(kSD)) {
        result |= b;
      }
    };
    if ((fi & 0x01) && (!v_.string || *v_.string != el[1].value.ptr_char)) {
      v_.string = el[1].value.ptr_char;
      pass(kString, 0x01);
    }
    if (fi & 0x80) pass(kQuantum, 0x80);
    auto num = [&](uint32_t b, int32_t id, auto& held, auto got) {
      if ((fi & b) && !(held == got)) {
        held = got;
        pass(id, b);
      }
    };
    num(0x02, kInt32, v_.int32, el[2].value.val_int32);
    num(0x04, kUint32, v_.uint32, el[3].value.val_uint32);
    num(0x08, kInt64, v_.int64, el[4].value.val_int64);
    num(0x10, kUint64, v_.uint64, el[5].value.val_uint64);
    num(0x20, kFloat32, v_.float32, el[6].value.val_float32);
    num(0x40, kFloat64, v_.float64, el[7].value.val_float64);
    if (fi != 0x80 && (mon & bit(kSD))) report |= bit(kSD);
    vals = dynValues(report);
    if (!vals.empty()) notifyDynamicResourceAttrsModified(vals.data(), uint32_t(vals.size()));
  }
  send(result);
}

}  // namespace gauge
