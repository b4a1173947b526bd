// The class ZRQ.Sensor: attribute tables, registry tables, definition and removal of sensors,
// the class attribute and its events.
#include <cstdlib>
#include <cstring>
#include <set>

#include "gauge_rm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace gauge {

namespace {

const vn_value_t kDefOne = {.val_int64 = 1};
const vn_value_t kDefZero = {.val_int64 = 0};

constexpr uint32_t bit(int32_t id) { return 1u << id; }
// Required at definition: Name, Command, RefreshInterval. Refused: ResourceHandle, Variety and
// SavedData (a new sensor would start without it while the row held it).
constexpr uint32_t SensorReqdAttrList = bit(kName) | bit(kCommand) | bit(kRefreshInterval);
constexpr uint32_t SensorInvAttrList = bit(kResourceHandle) | bit(kVariety) | bit(kSavedData);

cu_expr_param_t handle_param(const vn_resource_handle_t* h) {
  cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
  p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
  return p;
}

bool is_pointer(vn_data_type_t t) { return t >= VN_CHAR_PTR; }

struct RowValues {
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  explicit RowValues(std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) cols.push_back(persResAttrs[id].pName);
    types.assign(cols.size(), VN_UNKNOWN);
    vals.assign(cols.size(), vn_value_t{});
  }
  RowValues(const RowValues&) = delete;
  ~RowValues() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (is_pointer(types[i])) free(vals[i].ptr_void);
  }
  const char* text(size_t i) const { return types[i] == VN_CHAR_PTR ? vals[i].ptr_char : nullptr; }
};

void answer_error(RMDefineResourceResponse* rsp, cu_error_t* e) {
  rsp->respond(nullptr, e);
  cu_rel_error_1(e);
}

}  // namespace

const RMPersAttrDefs persClassAttrs[1] = {{"Variety", VN_UINT32, nullptr, &kDefOne, 0, 0x20, {}}};

const RMPersAttrDefs persResAttrs[kNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {}},
    {"Variety", VN_UINT32, nullptr, &kDefOne, 1, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
    {"Command", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"UserName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {}},
    {"RefreshInterval", VN_UINT32, nullptr, nullptr, 0, 0x07, {}},
    {"Description", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {}},
    {"ErrorExitValue", VN_UINT32, nullptr, &kDefOne, 1, 0x0b, {}},
    {"ControlFlags", VN_UINT32, nullptr, &kDefZero, 1, 0x0b, {}},
    {"SavedData", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
};

namespace {
const char* msg(int entry) { return cu_mesgtbl_GaugeRM_set[entry]; }
const RMAuditFieldDef tpFieldDefs_EXIT[5] = {
    {"Command", VN_CHAR_PTR, 36, msg(36), 37, msg(37), 0},    {"Name", VN_CHAR_PTR, 40, msg(40), 41, msg(41), 0},
    {"ExitCode", VN_UINT32, 38, msg(38), 39, msg(39), 0},     {"StandardOut", VN_CHAR_PTR, 42, msg(42), 43, msg(43), 0},
    {"StandardErr", VN_CHAR_PTR, 44, msg(44), 45, msg(45), 0}};
const RMAuditFieldDef tpFieldDefs_THROW[3] = {{"Command", VN_CHAR_PTR, 36, msg(36), 37, msg(37), 0},
                                              {"Name", VN_CHAR_PTR, 40, msg(40), 41, msg(41), 0},
                                              {"ErrorMsg", VN_CHAR_PTR, 46, msg(46), 47, msg(47), 0}};
}  // namespace

const RMAuditSSDef sensorAuditSSDef = {"GGRM", kCatalog, 1, 33};
const RMAuditTPDef sensorAuditTPDef[2] = {{1, 34, msg(34), 5, tpFieldDefs_EXIT}, {2, 35, msg(35), 3, tpFieldDefs_THROW}};

SensorRccp::SensorRccp(const char* className, rm_object_type t, RMVuva* v) : RMRccp(className, t, v) {
  tree_ = v->getTree();
  auditThread_ = std::thread([this] { auditWriter(); });
  bool mounted = false;
  try {
    tree_->mountTree();
    mounted = true;
    classTable_.reset(new RMCreateClassTable(tree_, "/ZRQ/Sensor/Class", persClassAttrs, 1, "Variety"));
    resTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/Sensor/Resources", persResAttrs, kNumPers,
                                              "ResourceHandle", nullptr, 1));
    setResourceTable(resTable_.get());
    tree_->unmountTree();
    mounted = false;
    uint32_t rows = resTable_->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      RowValues r({kName, kResourceHandle, kCommand, kErrorExitValue, kUserName, kRefreshInterval, kControlFlags,
                   kSavedData});
      resTable_->getValues(i, r.cols.data(), uint32_t(r.cols.size()), r.types.data(), r.vals.data());
      const vn_resource_handle_t* h = r.vals[1].ptr_rsrc_handle;
      if (!h || findRcpByHandle(h)) continue;
      SensorConfig c;
      c.name = r.text(0) ? r.text(0) : "";
      c.command = r.text(2) ? r.text(2) : "";
      c.errorExitValue = r.vals[3].val_uint32;
      if (r.text(4) && !isBlank(r.text(4))) c.user = r.text(4);
      c.refreshInterval = r.vals[5].val_uint32;
      c.controlFlags = r.vals[6].val_uint32;
      auto* s = new SensorRcp(h, this, std::move(c));
      if (const char* saved = r.text(7)) s->setSavedData(saved, strlen(saved));
    }
  } catch (...) {
    if (mounted) tree_->unmountTree();
    deleteAllRcps();
    resTable_.reset();
    classTable_.reset();
    {
      std::lock_guard<std::mutex> g(auditM_);
      auditStop_ = true;
    }
    auditCv_.notify_all();
    auditThread_.join();
    throw;
  }
}

SensorRccp::~SensorRccp() {
  // The sensors first: their schedules are in the monitor and their rows in the tables.
  for (RMRcp* r : rcps()) monitor_.removeAll(r);
  for (RMRcp* r : rcps()) monitor_.waitIdle(r);
  deleteAllRcps();
  {
    std::lock_guard<std::mutex> g(auditM_);
    auditStop_ = true;
  }
  auditCv_.notify_all();
  auditThread_.join();
}

void SensorRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  rsp->addSelected(resTable_.get(), nullptr);
  rsp->complete();
}

void SensorRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  rsp->addSelected(resTable_.get(), select);
  rsp->complete();
}

void SensorRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                         uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = findRcpByHandle(&h[i]) ? nullptr : pkg_error(RM_ENORSRC, 3, "validateResourceHandles");
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

SensorRcp* SensorRccp::findRcpByName(const std::string& name) {
  for (RMRcp* r : rcps())
    if (auto* s = dynamic_cast<SensorRcp*>(r); s && s->name() == name) return s;
  return nullptr;
}

SensorRcp* SensorRccp::define(const vn_structured_data_t* opts, const rm_attribute_value* v, uint32_t n,
                              cu_error_t** err) {
  const char* fn = "defineResource";
  *err = nullptr;
  uint64_t node = getVuva()->getNodeId();
  uint32_t options = opts && opts->element_count > 0 ? opts->elements[0].value.val_uint32 : 0;
  SensorConfig c;
  bool nodeGiven = false;
  uint32_t given = 0;
  for (uint32_t i = 0; i < n && !*err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    const vn_value_t& x = v[i].rm_value;
    if (id < 0 || id >= kNumPers) {
      *err = pkg_error(RM_EATTRNOTVALID, 1, fn);
      break;
    }
    const char* an = persResAttrs[id].pName;
    if (given & bit(id)) *err = pkg_error(RM_EATTRNOTVALID, 5, fn, an);
    else if (v[i].rm_data_type != persResAttrs[id].dataType) *err = pkg_error(0x18005, 6, fn, an);
    else if (SensorInvAttrList & bit(id)) *err = pkg_error(RM_EATTRNOTVALID, 2, fn, an);
    if (*err) break;
    given |= bit(id);
    switch (id) {
      case kName:
        if (containsCtrlChars(x.ptr_char)) *err = pkg_error(RM_EATTRNOTVALID, 11, fn);
        else if (isBlank(x.ptr_char)) *err = pkg_error(RM_EATTRNOTVALID, 12, fn);
        else if (findRcpByName(x.ptr_char)) *err = pkg_error(RM_EBADVALUE, 13, fn, x.ptr_char);
        else c.name = x.ptr_char;
        break;
      case kNodeIDs:
        if (!x.ptr_array || x.ptr_array->element_count != 1 || x.ptr_array->elements[0].val_uint64 != node)
          RMPkgCommonError(RM_EBADVALUE, fn, err, "NodeIDs");
        nodeGiven = true;
        break;
      case kCommand:
        if (containsCtrlChars(x.ptr_char) || isBlank(x.ptr_char)) *err = pkg_error(RM_EBADVALUE, 14, fn);
        else c.command = x.ptr_char;
        break;
      case kUserName: {
        const char* u = x.ptr_char ? x.ptr_char : "";
        if (isBlank(u)) {
          *err = pkg_error(RM_EBADVALUE, 32, fn, u, -1);
        } else if (!(options & 1)) {
          if (int rc = validateUserName(u)) *err = pkg_error(RM_EBADVALUE, 32, fn, u, rc);
        }
        if (!*err) c.user = u;
        break;
      }
      case kRefreshInterval:
        if (x.val_uint32 >= 1 && x.val_uint32 <= 9) *err = pkg_error(RM_EATTRNOTVALID, 29, fn);
        else c.refreshInterval = x.val_uint32;
        break;
      case kErrorExitValue:
        if (x.val_uint32 > 2) *err = pkg_error(RM_EBADVALUE, 22, fn);
        else c.errorExitValue = x.val_uint32;
        break;
      case kControlFlags:
        if (x.val_uint32 > 7) *err = pkg_error(RM_EATTRNOTVALID, 30, fn, 7);
        else c.controlFlags = x.val_uint32;
        break;
      default:
        break;
    }
  }
  if (!*err && !(given & bit(kUserName)) && validateUserName("guest") != 0) *err = pkg_error(RM_EBADVALUE, 31, fn);
  if (!*err && (given & SensorReqdAttrList) != SensorReqdAttrList) {
    for (int32_t id = 0; id < kNumPers; ++id)
      if ((SensorReqdAttrList & bit(id)) && !(given & bit(id))) {
        *err = pkg_error(RM_EREQUIRED, 9, fn, persResAttrs[id].pName);
        break;
      }
  }
  if (*err) return nullptr;

  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  std::vector<const char*> cols = {"ResourceHandle"};
  std::vector<vn_data_type_t> types = {VN_RSRC_HANDLE_PTR};
  std::vector<vn_value_t> data(1);
  data[0].ptr_rsrc_handle = &h;
  for (uint32_t i = 0; i < n; ++i) {
    cols.push_back(persResAttrs[v[i].rm_attribute_id].pName);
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
  SensorRcp* s = new SensorRcp(&h, this, std::move(c));
  try {
    resTable_->addRow(cols.data(), data.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    s->deleteRcp();
    *err = RMMapExceptionToError(ex);
    trace_error(fn, *err);
    return nullptr;
  }
  return s;
}

void SensorRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                                const rm_attribute_value* v, uint32_t n) {
  cu_error_t* e = nullptr;
  SensorRcp* s;
  {
    std::lock_guard<std::mutex> g(defineM_);
    s = define(opts, v, n, &e);
  }
  if (!s) return answer_error(rsp, e);
  rsp->respond(s->getResourceHandle(), nullptr);
  int32_t id = kResourceDefined;
  reportDynAttributeValues(&id, 1, nullptr);
}

cu_error_t* SensorRccp::undefine(const vn_resource_handle_t* h) {
  RMRcp* r = findRcpByHandle(h);
  if (!r) return pkg_error(RM_ENORSRC, 3, "undefineResources");
  try {
    cu_expr_param_t p = handle_param(h);
    resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    trace_error("undefineResources", e);
    return e;
  }
  monitor_.removeAll(r);
  monitor_.waitIdle(r);
  r->deleteRcp();
  return nullptr;
}

void SensorRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                   const vn_resource_handle_t* h, uint32_t n) {
  std::vector<vn_resource_handle_t> removed;
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e;
    {
      std::lock_guard<std::mutex> g(defineM_);
      e = undefine(&h[i]);
    }
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
    else removed.push_back(h[i]);
  }
  rsp->complete();
  if (removed.empty()) return;
  int32_t id = kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  notifyResourcesUndefined(removed.data(), uint32_t(removed.size()));
}

void SensorRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

void SensorRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (ids[i] != 0) e = pkg_error(RM_EATTRNOTVALID, 1, "getClassAttributeValues");
    else if (seen) e = pkg_error(RM_EREPEATED, 5, "getClassAttributeValues", "Variety");
    if (e) {
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    seen = true;
    try {
      const char* col[] = {"Variety"};
      vn_data_type_t type;
      vn_value_t val{};
      classTable_->getValues(0, col, 1, &type, &val);
      rm_attribute_value a{0, VN_UINT32, val};
      rsp->addValues(&a, 1);
    } catch (const std::exception& ex) {
      cu_error_t* err = RMMapExceptionToError(ex);
      rsp->addError(ids[i], err);
      cu_rel_error_1(err);
    }
  }
  rsp->complete();
}

void SensorRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    if (id != 0) e = pkg_error(RM_EATTRNOTVALID, 1, "setClassAttributeValues");
    else if (seen) e = pkg_error(RM_EREPEATED, 5, "setClassAttributeValues", "Variety");
    else e = pkg_error(RM_EREADONLY, 4, "setClassAttributeValues", "Variety");
    if (id == 0) seen = true;
    rsp->respond(id, e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

void SensorRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = m[i].rm_attribute_id;
    if (id < 0 || id >= kNumDynClass) {
      cu_error_t* e = pkg_error(RM_EATTRNOTVALID, 1, "startMonitoringClassAttrs");
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Events without value: nothing to sample.
    setMonitoringFlag(id);
    ids.push_back(id);
  }
  reportDynAttributeValues(ids.data(), uint32_t(ids.size()), rsp);
  rsp->complete();
}

void SensorRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (ids[i] < 0 || ids[i] >= kNumDynClass) e = pkg_error(RM_EATTRNOTVALID, 1, "stopMonitoringClassAttrs");
    else clearMonitoringFlag(ids[i]);
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

void SensorRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  uint32_t listed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumDynClass || (listed & bit(id)) || !testMonitoringFlag(id)) continue;
    listed |= bit(id);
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

void SensorRccp::addAuditRecord(const AuditRecord& r) {
  // Command, name and output are data: inserts only.
  if (pTrace)
    pTrace->recordString(0, 1, 0x300, "audit GGRM template %u: command %s, sensor %s, exit %u", r.tpIndex + 1,
                         r.command.c_str(), r.name.c_str(), r.exitCode);
  std::lock_guard<std::mutex> g(auditM_);
  audits_.push_back(r);
  if (audits_.size() > 16) audits_.erase(audits_.begin());
  // A writer that cannot keep up loses the oldest records, never the daemon's memory.
  if (auditQueue_.size() >= 256) {
    auditQueue_.pop_front();
    if (pTrace) pTrace->recordString(0, 1, 0x301, "audit record dropped: the audit log does not keep up");
  }
  auditQueue_.push_back(r);
  auditCv_.notify_one();
}

void SensorRccp::auditWriter() {
  // Records are added without waiting for their answers (options 0). Without a broker session
  // or with a failing add the client tries again at the next record.
  RMAuditLog audit(&sensorAuditSSDef, sensorAuditTPDef, 2, 0);
  std::unique_lock<std::mutex> g(auditM_);
  for (;;) {
    auditCv_.wait(g, [this] { return auditStop_ || !auditQueue_.empty(); });
    if (auditStop_) return;
    AuditRecord r = std::move(auditQueue_.front());
    auditQueue_.pop_front();
    g.unlock();
    if (r.tpIndex == 0)
      audit.addAuditRecord(1, 0, r.command.c_str(), r.name.c_str(), unsigned(r.exitCode), r.out.c_str(), r.err.c_str());
    else
      audit.addAuditRecord(1, 1, r.command.c_str(), r.name.c_str(), r.message.c_str());
    g.lock();
  }
}

std::vector<AuditRecord> SensorRccp::auditRecords() {
  std::lock_guard<std::mutex> g(auditM_);
  return audits_;
}

}  // namespace gauge
