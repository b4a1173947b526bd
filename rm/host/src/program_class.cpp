// ZRQ.Program: programs whose processes clients watch. Resources are defined by clients
// (Origin 1) or for the match sets the class serves itself (Origin 0, kept while used).
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "machrm.h"
#include "matchset.h"
#include "procpoll.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace machrm {
namespace {

const RMPersAttrDefs* const persClassAttrs = kVarietyClassAttrs;
enum { P_NAME, P_HANDLE, P_VARIETY, P_NODEIDS, P_PROGNAME, P_FILTER, P_ORIGIN, P_COUNT };
const RMPersAttrDefs persResAttrs[P_COUNT] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
    {"ProgramName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"Filter", VN_CHAR_PTR, nullptr, nullptr, 0, 0x2b, {}},
    {"Origin", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
};
constexpr uint32_t ProgramReqdAttrList = 0x11, ProgramInvAttrList = 0x46;

class ProgramRccp;
struct Prepared;

class ProgramRcp : public RMRcp, public PidProgram {
 public:
  ProgramRcp(const vn_resource_handle_t* h, ProgramRccp* c, const char* prog, const char* filter, uint32_t origin);
  ProgramRcp(const vn_resource_handle_t* h, ProgramRccp* c, Prepared p, const char* prog, const char* filter,
             uint32_t origin);
  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  int incRefCnt() {
    std::lock_guard<RMControlPoint> g(*this);
    return ++itsRefCount;
  }
  int decRefCnt() {
    std::lock_guard<RMControlPoint> g(*this);
    if (itsRefCount > 0) --itsRefCount;
    return itsRefCount;
  }

  std::string pItsProgramNameUtf8, pItsFilterUtf8;
  bool hasFilter;
  uint32_t itsOrigin;
  int itsRefCount = 0;

 protected:
  // Processes reaches the broker once the framework reports dynamic values.
  void reportProcesses() override {
    int32_t id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
  }

 public:
  void startMonitoring(int32_t id, int32_t interval) override;
  void stopMonitoring(int32_t id) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  uint32_t itsConfigChanged = 0;

 private:
  ProgramRccp* cls();
};

struct ProgMatchSet {
  uint64_t id;
  ProgramRcp* rcp;
};

class ProgramRccp : public RMRccp, public RMCallback {
 public:
  ProgramRccp(const char* name, rm_object_type t, MachRMVuva* v) : RMRccp(name, t, v), vuva_(v) {
    openTables(v->getTree(), "/ZRQ/Program/Class", {persClassAttrs, 1}, "/ZRQ/Program/Resources", {persResAttrs, P_COUNT},
               pItsClassTable, pItsResourceTable);
    setResourceTable(pItsResourceTable.get());  // selections and match sets read its rows
    uint32_t rows = pItsResourceTable->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      const char* cols[] = {"ResourceHandle", "ProgramName", "Filter", "Origin"};
      vn_data_type_t types[4];
      vn_value_t vals[4]{};
      pItsResourceTable->getValues(i, cols, 4, types, vals);
      try {
        if (vals[0].ptr_rsrc_handle && vals[1].ptr_char)
          new ProgramRcp(vals[0].ptr_rsrc_handle, this, vals[1].ptr_char, vals[2].ptr_char, vals[3].val_uint32);
      } catch (const std::exception& e) {
        pTrace->recordString(TR_ERRORS, 1, 0x402, "program row %u: %s", i, e.what());
      }
      free(vals[0].ptr_rsrc_handle);
      free(vals[1].ptr_char);
      free(vals[2].ptr_char);
    }
    poll_ = std::make_unique<ProcPoll>();
  }
  ~ProgramRccp() override {
    // No timed operation may run once the members it uses go.
    if (RMSchedule* sch = vuva_->getScheduler()) sch->forget(this);
    setResourceTable(nullptr);
    for (RMRcp* r : rcps()) {
      auto* p = static_cast<ProgramRcp*>(r);
      poll_->removeProgHash(p);
    }
  }

  void defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*, const rm_attribute_value* v,
                      uint32_t n) override {
    ProgramRcp* r = nullptr;
    cu_error_t* e = defineResourceInt(v, n, 1, &r);
    rsp->respond(e ? nullptr : r->getResourceHandle(), e);
    if (e) cu_rel_error_1(e);
  }

  void undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*, const vn_resource_handle_t* h,
                         uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      auto* r = static_cast<ProgramRcp*>(findRcpByHandle(&h[i]));
      cu_error_t* e = nullptr;
      if (!r)
        e = machErr(RM_ENORSRC, 3);
      else if (r->itsOrigin == 0)
        RMPkgCommonError(RM_EIMPLICIT, "ProgramRccp::undefineResources", &e);
      else
        e = undefineResourcesInt(r);
      rsp->addResult(&h[i], e);
      if (e) cu_rel_error_1(e);
    }
    rsp->complete();
  }

  void refreshConfig(RMSimpleResponse* rsp) override { rsp->respond(nullptr); }
  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    readClassAttrs(rsp, ids, n, {persClassAttrs, 1}, pItsClassTable.get());
  }
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    writeAttrs(rsp, v, n, {persClassAttrs, 1}, pItsClassTable.get(), nullptr);
  }
  void connectionChanged(int state) override {
    itsConnectionState = state;
    if (state == RM_KVQ_RECOVERY_COMPLETE) removeUnused();
  }

  void startMonitoringMatchSet(RMEnumResourcesResponse* rsp, const char* select, uint64_t id,
                               uint32_t options) override {
    vn_resource_handle_t h;
    cu_error_t* e = nullptr;
    switch (startMatchSet(select, id, &h, &e)) {
      case 1:
        return RMRccp::startMonitoringMatchSet(rsp, select, id, options);
      case 0:
        rsp->addHandle(&h);
        break;
      default:
        rsp->addError(e);
        cu_rel_error_1(e);
    }
    rsp->complete();
  }
  void stopMonitoringMatchSet(RMSimpleResponse* rsp, uint64_t id) override {
    cu_error_t* e = nullptr;
    vn_resource_handle_t gone{};
    bool deleted = false;
    if (stopMatchSet(id, &e, &gone, &deleted) == 1) return RMRccp::stopMonitoringMatchSet(rsp, id);
    rsp->respond(e);
    if (e) cu_rel_error_1(e);
    if (deleted && !e) notifyResourcesUndefined(&gone, 1);
  }

  // Match sets, under the class lock (the stop too: starts change the list it walks).
  int startMatchSet(const char* selection, uint64_t id, vn_resource_handle_t* out, cu_error_t** err) {
    std::lock_guard<RMControlPoint> g(*this);
    std::string prog, filter;
    const char* call = nullptr;
    int rc = 0;
    switch (shapes_.recognise(selection, prog, filter, &call, &rc)) {
      case MatchSetShapes::NOT_SERVED:
        return 1;  // the framework's default
      case MatchSetShapes::FAILED:
        RMPkgCommonError(RM_EINTERNAL, "ProgramRccp::startMonitoringMatchSet", err, call, rc);
        return -1;
      case MatchSetShapes::SERVED:
        break;
    }
    ProgramRcp* found = nullptr;
    for (RMRcp* r : rcps()) {
      auto* p = static_cast<ProgramRcp*>(r);
      if (p->itsOrigin == 0 && p->pItsProgramNameUtf8 == prog && p->hasFilter && p->pItsFilterUtf8 == filter) {
        found = p;
        break;
      }
    }
    if (!found) {
      std::string name = matchSetName(prog, filter);
      rm_attribute_value v[3]{};
      v[0] = {P_NAME, VN_CHAR_PTR, {}};
      v[0].rm_value.ptr_char = const_cast<char*>(name.c_str());
      v[1] = {P_PROGNAME, VN_CHAR_PTR, {}};
      v[1].rm_value.ptr_char = const_cast<char*>(prog.c_str());
      v[2] = {P_FILTER, VN_CHAR_PTR, {}};
      v[2].rm_value.ptr_char = const_cast<char*>(filter.c_str());
      if (cu_error_t* e = defineResourceInt(v, 3, 0, &found)) {
        *err = e;
        return -1;
      }
    }
    matchSets_.insert(matchSets_.begin(), ProgMatchSet{id, found});
    found->incRefCnt();
    *out = *found->getResourceHandle();
    return 0;
  }

  int stopMatchSet(uint64_t id, cu_error_t** err, vn_resource_handle_t* gone = nullptr, bool* deleted = nullptr) {
    std::lock_guard<RMControlPoint> g(*this);
    for (auto it = matchSets_.begin(); it != matchSets_.end(); ++it) {
      if (it->id != id) continue;
      ProgramRcp* r = it->rcp;
      matchSets_.erase(it);
      if (r->decRefCnt() != 0 || itsConnectionState != RM_KVQ_RECOVERY_COMPLETE) return 0;
      if (gone) *gone = *r->getResourceHandle();
      *err = undefineResourcesInt(r);
      if (deleted) *deleted = true;
      return 0;
    }
    return 1;  // the framework's default
  }

  // Processes monitoring of one resource begins: its lists are filled by a poll at once and
  // the timed operations start.
  void beginMonitoringProgram(ProgramRcp* r) {
    std::lock_guard<RMControlPoint> g(*this);
    r->clearLists();
    poll_->addProgHash(r);
    int changes = poll_->checkNewProcs();
    scheduleOps();
    r->resetChanges();
    if (changes > 0) poll_->sendChanges();
  }
  void endMonitoringProgram(ProgramRcp* r) {
    std::lock_guard<RMControlPoint> g(*this);
    poll_->endProgram(r);
  }

  // The timed operations: 1 polls for new processes, 2 checks for ended ones.
  void callback(void* arg) override { callback(int(reinterpret_cast<intptr_t>(arg))); }
  void callback(int arg) {
    std::lock_guard<RMControlPoint> g(*this);
    try {
      if (arg == 1) {
        itsCheckNewProcOp = 0;
        if (poll_->checkNewProcs() > 0) poll_->sendChanges();
      } else if (arg == 2) {
        itsDetectDeadProcOp = 0;
        poll_->detectDeadProcs();
      } else {
        return;
      }
      scheduleOps();
    } catch (const std::exception& e) {
      pTrace->recordString(TR_ERRORS, 1, 0x404, "timed operation %d: %s", arg, e.what());
    }
  }

  RMBaseTable* table() { return pItsResourceTable.get(); }
  MachRMVuva* vuva() { return vuva_; }
  ProcPoll& poll() { return *poll_; }
  int itsConnectionState = 0;

 private:
  cu_error_t* defineResourceInt(const rm_attribute_value* v, uint32_t n, uint32_t origin, ProgramRcp** out) {
    uint32_t given = 0;
    const char* prog = nullptr;
    const char* filter = nullptr;
    bool nodesGiven = false;
    cu_error_t* first = nullptr;
    std::vector<const char*> cols;
    std::vector<vn_data_type_t> types;
    std::vector<vn_value_t> vals;
    for (uint32_t i = 0; i < n && !first; ++i) {
      int32_t id = v[i].rm_attribute_id;
      if (id < 0 || id >= P_COUNT) {
        first = machErr(RM_EATTRNOTVALID, 1);
      } else if (given & (1u << id)) {
        first = machErr(RM_EATTRNOTVALID, 6, persResAttrs[id].pName);
      } else if (v[i].rm_data_type != persResAttrs[id].dataType) {
        first = machErr(0x18005, 7, persResAttrs[id].pName);
      } else if (ProgramInvAttrList & (1u << id)) {
        first = machErr(RM_EATTRNOTVALID, 2, persResAttrs[id].pName);
      } else {
        given |= 1u << id;
        if (id == P_NODEIDS) {
          const vn_array_t* a = v[i].rm_value.ptr_array;
          nodesGiven = true;
          if (!a || a->element_count != 1 || uint64_t(a->elements[0].val_int64) != vuva_->getNodeId())
            RMPkgCommonError(RM_EBADVALUE, "ProgramRccp::defineResource", &first, "NodeIDs");
        }
        if (id == P_PROGNAME) prog = v[i].rm_value.ptr_char;
        if (id == P_FILTER) filter = v[i].rm_value.ptr_char;
        cols.push_back(persResAttrs[id].pName);
        types.push_back(v[i].rm_data_type);
        vals.push_back(v[i].rm_value);
      }
    }
    if (first) return first;
    for (int id : {P_NAME, P_PROGNAME})
      if (!(given & (1u << id)) && (ProgramReqdAttrList & (1u << id)))
        return machErr(RM_EREQUIRED, 13, persResAttrs[id].pName);
    if (!prog) return machErr(RM_EREQUIRED, 13, "ProgramName");
    vn_resource_handle_t h;
    makeResourceHandles(MachRMVuva::kNodeNumber, 1, 1, &h);
    vn_array_t* nodes = RMMakeArrayImm(VN_UINT64, 1, (long long)vuva_->getNodeId());
    std::unique_ptr<vn_array_t, void (*)(void*)> hold(nodes, free);
    vn_value_t x{};
    x.ptr_rsrc_handle = &h;
    cols.insert(cols.begin(), "ResourceHandle");
    types.insert(types.begin(), VN_RSRC_HANDLE_PTR);
    vals.insert(vals.begin(), x);
    x = {};
    x.val_uint32 = 1;
    cols.push_back("Variety");
    types.push_back(VN_UINT32);
    vals.push_back(x);
    x.val_uint32 = origin;
    cols.push_back("Origin");
    types.push_back(VN_UINT32);
    vals.push_back(x);
    if (!nodesGiven) {
      x = {};
      x.ptr_array = nodes;
      cols.push_back("NodeIDs");
      types.push_back(VN_UINT64_ARRAY);
      vals.push_back(x);
    }
    ProgramRcp* r = nullptr;
    try {
      r = new ProgramRcp(&h, this, prog, filter, origin);
      pItsResourceTable->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
    } catch (const std::exception& ex) {
      if (r) r->deleteRcp();
      return RMMapExceptionToError(ex);
    }
    *out = r;
    return nullptr;
  }

  cu_error_t* undefineResourcesInt(ProgramRcp* r) {
    try {
      cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
      p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(r->getResourceHandle());
      pItsResourceTable->deleteRows("ResourceHandle == $RH", &p, 1);
      {
        std::lock_guard<RMControlPoint> g(*this);
        poll_->endProgram(r);  // out of the program hash before the object goes
      }
      r->deleteRcp();
      return nullptr;
    } catch (const std::exception& ex) {
      return RMMapExceptionToError(ex);
    }
  }

  void removeUnused() {
    for (RMRcp* x : rcps()) {
      auto* r = static_cast<ProgramRcp*>(x);
      if (r->itsOrigin != 0 || r->itsRefCount != 0) continue;
      if (cu_error_t* e = undefineResourcesInt(r)) {
        pTrace->recordString(TR_ERRORS, 1, 0x403, "unused program resource not removed");
        cu_rel_error_1(e);
      }
    }
  }

  // Each of the two operations pending once, 10 s ahead, while a program is monitored.
  void scheduleOps() {
    RMSchedule* sch = vuva_->getScheduler();
    if (!sch || poll_->empty()) return;
    struct timespec due = dueIn(kPollPeriod);
    if (!itsCheckNewProcOp)
      itsCheckNewProcOp = sch->addOperation("ProgramCheckNewProc", this,
                                            reinterpret_cast<void*>(intptr_t(itsCheckNewProcArg)), &due);
    if (!itsDetectDeadProcOp)
      itsDetectDeadProcOp = sch->addOperation("ProgramDetectDeadProc", this,
                                              reinterpret_cast<void*>(intptr_t(itsDetectDeadProcArg)), &due);
  }

  static constexpr std::chrono::milliseconds kPollPeriod{10000};
  static constexpr int itsCheckNewProcArg = 1, itsDetectDeadProcArg = 2;
  RMScheduleHandle itsCheckNewProcOp = 0, itsDetectDeadProcOp = 0;
  MachRMVuva* vuva_;
  std::unique_ptr<RMBaseTable> pItsClassTable, pItsResourceTable;
  std::unique_ptr<ProcPoll> poll_;
  MatchSetShapes shapes_;
  std::vector<ProgMatchSet> matchSets_;  // newest first
};

// What a resource needs before its object exists: the name in the process code set and the
// compiled filter. Throws (and nothing is registered) when either cannot be made.
struct Prepared {
  std::string sysName;
  cu_expr_t* expr = nullptr;
  uint32_t fields = 0;
};
struct FilterCheck : PidProgram {
  void reportProcesses() override {}
};

Prepared prepare(MachRMVuva* v, const char* prog, const char* filter) {
  Prepared p;
  char* sys = nullptr;
  int rc = v->convUtf8ToSys(prog, &sys);
  if (rc || !sys) throw RMOperError("ProgramRcp", __LINE__, __FILE__, "convUtf8ToSys", rc);
  p.sysName = sys;
  free(sys);
  if (filter && *filter) {
    char* fsys = nullptr;
    rc = v->convUtf8ToSys(filter, &fsys);
    if (rc || !fsys) throw RMOperError("ProgramRcp", __LINE__, __FILE__, "convUtf8ToSys", rc);
    FilterCheck f;
    int crc = 0;
    bool ok = f.setFilter(fsys, crc);
    free(fsys);
    if (!ok) {
      cu_error_t* e = machErr(0x18005, 7, "Filter");
      vorn_base::CErrorException ex("ProgramRcp", __LINE__, __FILE__, e);
      cu_rel_error_1(e);
      throw ex;
    }
    p.expr = f.filterExpr;
    p.fields = f.filterFields;
    f.filterExpr = nullptr;
  }
  return p;
}

ProgramRcp::ProgramRcp(const vn_resource_handle_t* h, ProgramRccp* c, const char* prog, const char* filter,
                       uint32_t origin)
    : ProgramRcp(h, c, prepare(c->vuva(), prog, filter), prog, filter, origin) {}

ProgramRcp::ProgramRcp(const vn_resource_handle_t* h, ProgramRccp* c, Prepared p, const char* prog,
                       const char* filter, uint32_t origin)
    : RMRcp(h, c, 1), hasFilter(filter != nullptr), itsOrigin(origin) {
  programName = p.sysName;
  filterExpr = p.expr;
  filterFields = p.fields;
  pItsProgramNameUtf8 = prog;
  if (filter) pItsFilterUtf8 = filter;
}

ProgramRccp* ProgramRcp::cls() { return static_cast<ProgramRccp*>(getRccp()); }

void ProgramRcp::startMonitoring(int32_t id, int32_t) {
  // Under the class lock: the poll and the lists are the class's.
  std::lock_guard<vorn_rmf::core::RMControlPoint> g(*cls());
  if (id == 1 && !testMonitoringFlag(1)) cls()->beginMonitoringProgram(this);
}

void ProgramRcp::stopMonitoring(int32_t id) {
  std::lock_guard<vorn_rmf::core::RMControlPoint> g(*cls());
  if (id != 1 || !testMonitoringFlag(1)) return;
  clearMonitoringFlag(1);
  cls()->endMonitoringProgram(this);
}

namespace {
// A pid list as an array value (one block: header, then the elements).
std::vector<uint8_t> pidArray(const std::vector<int64_t>& pids) {
  std::vector<uint8_t> b(sizeof(vn_array_t) + pids.size() * sizeof(vn_value_t), 0);
  auto* a = reinterpret_cast<vn_array_t*>(b.data());
  a->element_count = uint32_t(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) a->elements[i].val_int64 = pids[i];
  return b;
}
}  // namespace

void ProgramRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  std::unique_ptr<vn_structured_data_t, void (*)(void*)> sd(nullptr, free);
  bool seen[2] = {false, false};
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id > 1 || seen[id] || !testMonitoringFlag(id)) continue;
    seen[id] = true;
    rm_attribute_value v{id, VN_UINT32, {}};
    if (id == 0) {
      v.rm_value.val_uint32 = itsConfigChanged;
      itsConfigChanged = 0;
    } else {
      ProcessesValue p = takeValue();
      pTrace->recordString(TR_INFO, 1, 0x401, "Processes of %s: %d (was %d)", programName.c_str(), p.curCount,
                           p.prevCount);
      if (processesSink) processesSink(getResourceHandle(), p);
      std::vector<uint8_t> cur = pidArray(p.current), chg = pidArray(p.change);
      sd.reset(RMMakeSdImm(4, VN_INT32, int(p.curCount), VN_INT32, int(p.prevCount), VN_INT64_ARRAY,
                           reinterpret_cast<vn_array_t*>(cur.data()), VN_INT64_ARRAY,
                           reinterpret_cast<vn_array_t*>(chg.data())));
      if (!sd) continue;
      v.rm_data_type = VN_SD_PTR;
      v.rm_value.ptr_sd = sd.get();
    }
    out.push_back(v);
  }
  deliverDynValues(this, rsp, out);
}

void ProgramRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  readResourceAttrs(rsp, ids, n, {persResAttrs, P_COUNT}, cls()->table(), getResourceHandle());
}

void ProgramRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  writeAttrs(rsp, v, n, {persResAttrs, P_COUNT}, cls()->table(), getResourceHandle(), itsOrigin == 0);
}

}  // namespace

RMRccp* initProgram(const char* name, rm_object_type t, MachRMVuva* v) { return new ProgramRccp(name, t, v); }

int programStartMatchSet(RMRccp* c, const char* selection, uint64_t id, vn_resource_handle_t* out, cu_error_t** err) {
  return static_cast<ProgramRccp*>(c)->startMatchSet(selection, id, out, err);
}
int programStopMatchSet(RMRccp* c, uint64_t id, cu_error_t** err) {
  return static_cast<ProgramRccp*>(c)->stopMatchSet(id, err);
}

std::function<void(const vn_resource_handle_t*, const ProcessesValue&)> processesSink;

bool programMonitorProcesses(RMRccp* c, const vn_resource_handle_t* h, bool on) {
  auto* cls = static_cast<ProgramRccp*>(c);
  auto* r = static_cast<ProgramRcp*>(cls->findRcpByHandle(h));
  if (!r) return false;
  if (on) {
    // As the framework's start does: the hook, the flag, then the first value.
    r->startMonitoring(1, 0);
    r->setMonitoringFlag(1);
    int32_t id = 1;
    r->reportDynAttributeValues(&id, 1, nullptr);
  } else {
    r->stopMonitoring(1);
  }
  return true;
}

}  // namespace machrm
