// ZRQ.Host: the local host as one resource (variety 2), its static values gathered from the
// system and kept current by refreshes; its dynamic values are host_metrics.cpp's.
#include <errno.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "distro.h"
#include "host_metrics.h"
#include "machrm.h"
#include "vn/metrics.h"
#include "vn/root.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace machrm {
namespace {


const RMPersAttrDefs* const persClassAttrs = kVarietyClassAttrs;

enum {
  A_NAME, A_HANDLE, A_VARIETY, A_NODEIDS, A_NUMPROC, A_REALMEM, A_OSNAME, A_KERNEL, A_DISTNAME, A_DISTVER, A_ARCH,
  A_NUMONLINE, A_ENTPROC, A_NUMONV, A_NUMACTP, A_COUNT
};
const RMPersAttrDefs persResAttrs[A_COUNT] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {}},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x32, {}},
    {"NumProcessors", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
    {"RealMemSize", VN_INT64, nullptr, nullptr, 0, 0x33, {}},
    {"OSName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"KernelVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"DistributionName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"DistributionVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"Architecture", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"NumOnlineProcessors", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
    {"EntProcCapacity", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
    {"NumOnVProcessors", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
    {"NumActPProcessors", VN_UINT32, nullptr, nullptr, 0, 0x33, {}},
};

// Ids 12 to 14 exist for variety 5 only.
bool persDefined(int32_t id, void* ctx) {
  uint32_t variety = *static_cast<uint32_t*>(ctx);
  return id < A_ENTPROC || variety == 5;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) throw RMOperError("hostName", __LINE__, __FILE__, "gethostname", errno);
  return buf;
}

int64_t realMemSize() {
  std::vector<uint8_t> buf(mt_get_datagroup_size(MT_GROUP_MEMORY));
  mt_datagroups_t g{};
  g[MT_GROUP_MEMORY] = buf.data();
  if (mt_get_datagroup(MT_GROUP_MEMORY, g) == -1)
    throw RMOperError("realMemSize", __LINE__, __FILE__, "mt_get_datagroup", errno);
  return mt_get_total_ram(g);
}

DistroInfo distro() {
  DistroInfo d;
  DistroFailure f = getDistroInfo(d, 64, 64);
  if (f.call) throw RMOperError("getDistroInfo", __LINE__, __FILE__, f.call, f.err);
  return d;
}

// "ia64" when an 'i' machine's processor says so.
std::string architecture(const char* machine) {
  std::string arch = machine;
  if (arch.empty() || arch[0] != 'i') return arch;
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return arch;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "arch", 4) != 0) continue;
    if (strstr(line, "IA-64")) arch = "ia64";
    break;
  }
  fclose(f);
  return arch;
}

std::string toUtf8(MachRMVuva* v, const std::string& s) {
  char* out = nullptr;
  if (v->convSysToUtf8(s.c_str(), &out) != 0 || !out) return s;
  std::string r = out;
  free(out);
  return r;
}

class HostRccp;

class HostRcp : public RMRcp, public RMCallback {
 public:
  HostRcp(const vn_resource_handle_t* h, HostRccp* c, uint32_t variety);
  void updateConfig(bool full);
  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  void startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) override;
  void stopMonitoring(int32_t id) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  // The dynamic values of `ids` (the monitor's and the first values' source).
  std::vector<DynValue> dynValues(const int32_t* ids, uint32_t n, uint64_t monitored);

  // ConfigChanged monitoring: the harvest runs 5 ms after it starts, then every 20 s.
  void monitorConfigChanged(bool on);
  void monitorHarvestRun();
  void callback(void*) override { monitorHarvestRun(); }
  ~HostRcp() override;

  uint32_t itsConfigChanged = 0;
  RMScheduleHandle pItsHarvestOp = 0;
  uint16_t itsPersNotifyFlags = 0;
  uint32_t itsVariety;
  CpuShares shares;

 private:
  HostRccp* cls();
};

class HostRccp : public RMRccp {
 public:
  HostRccp(const char* name, rm_object_type t, MachRMVuva* v) : RMRccp(name, t, v), vuva_(v) {
    openTables(v->getTree(), "/ZRQ/Host/Class", {persClassAttrs, 1}, "/ZRQ/Host/Resources", {persResAttrs, A_COUNT},
               pItsClassTable, pItsResourceTable);
    setResourceTable(pItsResourceTable.get());  // selections and match sets read its rows
    if (pItsResourceTable->getNumRows() == 0) createResource();
    const char* cols[] = {"ResourceHandle", "Variety"};
    vn_data_type_t types[2];
    vn_value_t vals[2]{};
    pItsResourceTable->getValues(0, cols, 2, types, vals);
    if (!vals[0].ptr_rsrc_handle) throw RMOperError("HostRccp", __LINE__, __FILE__, "getValues", 0);
    vn_resource_handle_t h = *vals[0].ptr_rsrc_handle;
    free(vals[0].ptr_rsrc_handle);
    HostRcp* r = new HostRcp(&h, this, vals[1].val_uint32);
    r->updateConfig(true);
    mt_init();
  }
  // Resources first: their destructors still use this class.
  ~HostRccp() override {
    deleteAllRcps();
    setResourceTable(nullptr);
    mt_term();
  }

  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    readClassAttrs(rsp, ids, n, {persClassAttrs, 1}, pItsClassTable.get());
  }
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    writeAttrs(rsp, v, n, {persClassAttrs, 1}, pItsClassTable.get(), nullptr);
  }
  void refreshConfig(RMSimpleResponse* rsp) override {
    for (RMRcp* r : rcps()) static_cast<HostRcp*>(r)->updateConfig(true);
    rsp->respond(nullptr);
  }

  RMBaseTable* table() { return pItsResourceTable.get(); }
  MachRMVuva* vuva() { return vuva_; }
  RMMonitor pItsMonitor;

 private:
  void createResource() {
    std::string name = toUtf8(vuva_, hostName());
    vn_resource_handle_t h;
    makeResourceHandles(MachRMVuva::kNodeNumber, 1, 1, &h);
    vn_array_t* nodes = RMMakeArrayImm(VN_UINT64, 1, (long long)vuva_->getNodeId());
    if (!nodes) throw RMOperError("createResource", __LINE__, __FILE__, "RMMakeArrayImm", ENOMEM);
    std::unique_ptr<vn_array_t, void (*)(void*)> hold(nodes, free);
    uint32_t nproc = uint32_t(sysconf(_SC_NPROCESSORS_CONF)), nonline = uint32_t(sysconf(_SC_NPROCESSORS_ONLN));
    int64_t mem = realMemSize();
    struct utsname u;
    if (uname(&u) != 0) throw RMOperError("createResource", __LINE__, __FILE__, "uname", errno);
    DistroInfo d = distro();
    std::string arch = architecture(u.machine);
    const char* cols[] = {"ResourceHandle", "Name", "Variety", "NodeIDs", "NumProcessors", "RealMemSize", "OSName",
                          "KernelVersion", "DistributionName", "DistributionVersion", "Architecture",
                          "NumOnlineProcessors", "EntProcCapacity", "NumOnVProcessors", "NumActPProcessors"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_UINT32, VN_UINT64_ARRAY, VN_UINT32, VN_INT64,
                              VN_CHAR_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT32,
                              VN_UINT32, VN_UINT32, VN_UINT32};
    vn_value_t vals[15]{};
    vals[0].ptr_rsrc_handle = &h;
    vals[1].ptr_char = const_cast<char*>(name.c_str());
    vals[2].val_uint32 = 2;
    vals[3].ptr_array = nodes;
    vals[4].val_uint32 = nproc;
    vals[5].val_int64 = mem;
    vals[6].ptr_char = u.sysname;
    vals[7].ptr_char = u.release;
    vals[8].ptr_char = const_cast<char*>(d.name.c_str());
    vals[9].ptr_char = const_cast<char*>(d.version.c_str());
    vals[10].ptr_char = const_cast<char*>(arch.c_str());
    vals[11].val_uint32 = nonline;
    pItsResourceTable->addRow(cols, vals, types, 15);
  }

  MachRMVuva* vuva_;
  std::unique_ptr<RMBaseTable> pItsClassTable, pItsResourceTable;
};

HostRcp::HostRcp(const vn_resource_handle_t* h, HostRccp* c, uint32_t variety)
    : RMRcp(h, c, variety), itsVariety(variety) {}

HostRccp* HostRcp::cls() { return static_cast<HostRccp*>(getRccp()); }

void HostRcp::updateConfig(bool full) {
  std::lock_guard<RMControlPoint> g(*this);
  RMBaseTable* t = cls()->table();
  MachRMVuva* v = cls()->vuva();
  const char* readCols[] = {"Name", "NumProcessors", "RealMemSize", "NumOnlineProcessors",
                            "OSName", "KernelVersion", "DistributionName", "DistributionVersion"};
  uint32_t nread = full ? 8 : 4;
  vn_data_type_t types[8];
  vn_value_t vals[8]{};
  std::vector<std::string> keep;  // texts of the changed values
  keep.reserve(8);
  try {
    t->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, readCols, nread, types, vals);
    std::vector<const char*> cols;
    std::vector<vn_data_type_t> ctypes;
    std::vector<vn_value_t> cvals;
    auto changeStr = [&](int k, const std::string& now) {
      if (vals[k].ptr_char && now == vals[k].ptr_char) return;
      keep.push_back(now);
      vn_value_t nv{};
      nv.ptr_char = const_cast<char*>(keep.back().c_str());
      cols.push_back(readCols[k]);
      ctypes.push_back(VN_CHAR_PTR);
      cvals.push_back(nv);
    };
    // The stored name is compared in the process code set.
    std::string host = hostName();
    char* stored = nullptr;
    bool same = vals[0].ptr_char && v->convUtf8ToSys(vals[0].ptr_char, &stored) == 0 && stored && host == stored;
    free(stored);
    if (!same) {
      keep.push_back(toUtf8(v, host));
      vn_value_t nv{};
      nv.ptr_char = const_cast<char*>(keep.back().c_str());
      cols.push_back("Name");
      ctypes.push_back(VN_CHAR_PTR);
      cvals.push_back(nv);
    }
    uint32_t nproc = uint32_t(sysconf(_SC_NPROCESSORS_CONF)), nonline = uint32_t(sysconf(_SC_NPROCESSORS_ONLN));
    int64_t mem = realMemSize();
    auto changeU32 = [&](int k, uint32_t now) {
      if (vals[k].val_uint32 == now) return;
      vn_value_t nv{};
      nv.val_uint32 = now;
      cols.push_back(readCols[k]);
      ctypes.push_back(VN_UINT32);
      cvals.push_back(nv);
    };
    changeU32(1, nproc);
    changeU32(3, nonline);
    if (vals[2].val_int64 != mem) {
      vn_value_t nv{};
      nv.val_int64 = mem;
      cols.push_back("RealMemSize");
      ctypes.push_back(VN_INT64);
      cvals.push_back(nv);
    }
    if (full) {
      struct utsname u;
      if (uname(&u) != 0) throw RMOperError("updateConfig", __LINE__, __FILE__, "uname", errno);
      changeStr(4, u.sysname);
      changeStr(5, u.release);
      DistroInfo d = distro();
      changeStr(6, d.name);
      changeStr(7, d.version);
    }
    if (!cols.empty()) {
      t->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), ctypes.data(), cvals.data(),
                        uint32_t(cols.size()));
      if (testMonitoringFlag(kConfigChangedId)) {
        itsConfigChanged = 1;
        int32_t id = kConfigChangedId;
        reportDynAttributeValues(&id, 1, nullptr);
      }
      pTrace->recordString(TR_INFO, 1, 0x200, "host refresh changed %zu values", cols.size());
    }
  } catch (const std::exception& e) {
    pTrace->recordString(TR_ERRORS, 1, 0x201, "host refresh: %s", e.what());
  }
  for (uint32_t k = 0; k < nread; ++k)
    if (types[k] == VN_CHAR_PTR) free(vals[k].ptr_char);
}

void HostRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] == A_NAME || ids[i] == A_NUMPROC || ids[i] == A_REALMEM || ids[i] == A_NUMONLINE) {
      updateConfig(false);
      break;
    }
  }
  readResourceAttrs(rsp, ids, n, {persResAttrs, A_COUNT}, cls()->table(), getResourceHandle(), persDefined,
                    &itsVariety);
}

void HostRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  uint32_t written = writeAttrs(rsp, v, n, {persResAttrs, A_COUNT}, cls()->table(), getResourceHandle());
  if (written && testMonitoringFlag(kConfigChangedId)) {
    int32_t id = kConfigChangedId;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void HostRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> listed;
  std::vector<std::pair<int32_t, int32_t>> timed;  // registered with the monitor afterwards
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = m[i].rm_attribute_id;
    if (id < 0 || id >= kHostDynAttrs) {
      attrError(rsp, id, machErr(RM_EATTRNOTVALID, 1));
      continue;
    }
    if (!hostDynDefined(id, itsVariety)) {
      attrError(rsp, id, machErr(RM_ENOTSUPPORTED, 1));
      continue;
    }
    setMonitoringFlag(id);
    listed.push_back(id);
    if (id == kConfigChangedId) monitorConfigChanged(true);
    const HostDynAttr& a = hostDynAttrs[id];
    if (a.varType == KVQ_COUNTER || a.varType == KVQ_QUANTITY || id == kLoadAverageId)
      timed.push_back({id, m[i].rm_reporting_interval});
  }
  reportDynAttributeValues(listed.data(), uint32_t(listed.size()), rsp);
  rsp->complete();
  for (auto& [id, interval] : timed) {
    try {
      cls()->pItsMonitor.add(this, uint32_t(interval > 0 ? interval : 1), id, 0x1);
    } catch (const std::exception& e) {
      pTrace->recordString(TR_ERRORS, 1, 0x202, "monitor of %d: %s", id, e.what());
    }
  }
}

void HostRcp::stopMonitoring(int32_t id) {
  if (id < 0 || id >= kHostDynAttrs) return;
  cls()->pItsMonitor.remove(this, id);
  // Cleared before the harvest is removed, so a harvest running now does not come back.
  clearMonitoringFlag(id);
  if (id == kConfigChangedId) monitorConfigChanged(false);
}

void HostRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  uint64_t monitored = 0;
  for (int i = 0; i < kHostDynAttrs; ++i)
    if (testMonitoringFlag(i)) monitored |= uint64_t(1) << i;
  std::vector<DynValue> vals = dynValues(ids, n, monitored);
  std::vector<rm_attribute_value> out;
  std::vector<std::unique_ptr<vn_array_t, void (*)(void*)>> arrays;
  for (DynValue& d : vals) {
    rm_attribute_value v{d.id, d.type, d.val};
    if (d.type == VN_FLOAT64_ARRAY) {
      vn_array_t* a = RMMakeArrayImm(VN_FLOAT64, 3, d.arr[0], d.arr[1], d.arr[2]);
      if (!a) continue;
      arrays.emplace_back(a, free);
      v.rm_value.ptr_array = a;
    }
    out.push_back(v);
  }
  deliverDynValues(this, rsp, out);
}

HostRcp::~HostRcp() {
  if (RMSchedule* sch = cls()->vuva()->getScheduler()) sch->forget(this);
}

void HostRcp::monitorConfigChanged(bool on) {
  std::lock_guard<RMControlPoint> g(*this);
  RMSchedule* sch = cls()->vuva()->getScheduler();
  if (!sch) return;
  if (!on) {
    if (pItsHarvestOp) sch->removeOperation(pItsHarvestOp);
    pItsHarvestOp = 0;
    return;
  }
  if (pItsHarvestOp) return;
  struct timespec due = dueIn(std::chrono::milliseconds(5));
  pItsHarvestOp = sch->addOperation("HostHarvest", this, nullptr, &due);
}

void HostRcp::monitorHarvestRun() {
  RMSchedule* sch = cls()->vuva()->getScheduler();
  updateConfig(false);  // its failures are traced inside
  std::lock_guard<RMControlPoint> g(*this);
  pItsHarvestOp = 0;
  if (testMonitoringFlag(kConfigChangedId)) {
    struct timespec due = dueIn(std::chrono::seconds(20));
    pItsHarvestOp = sch->addOperation("HostHarvest", this, nullptr, &due);
  }
}

std::vector<DynValue> HostRcp::dynValues(const int32_t* ids, uint32_t n, uint64_t monitored) {
  HostReportState st;
  st.variety = itsVariety;
  st.brokerMode = cls()->vuva()->getBrokerMode();
  st.configChanged = &itsConfigChanged;
  st.shares = &shares;
  return hostReport(ids, n, monitored, st);
}

}  // namespace

RMRccp* initHost(const char* name, rm_object_type t, MachRMVuva* v) { return new HostRccp(name, t, v); }

bool hostMonitorConfigChanged(RMRccp* c, bool on) {
  std::vector<RMRcp*> rs = c->rcps();
  if (rs.empty()) return false;
  auto* r = static_cast<HostRcp*>(rs[0]);
  if (on)
    r->setMonitoringFlag(kConfigChangedId);
  else
    r->clearMonitoringFlag(kConfigChangedId);
  r->monitorConfigChanged(on);
  return true;
}

void hostReportScopes(RMRccp* c) {
  // The class has one resource, the local host's.
  std::vector<RMRcp*> rs = c->rcps();
  if (rs.empty()) return;
  int32_t id = kActiveMgtScopesId;
  rs[0]->reportDynAttributeValues(&id, 1, nullptr);
}

std::vector<DynValue> hostDynValues(RMRccp* c, const int32_t* ids, uint32_t n, uint64_t monitored) {
  std::vector<RMRcp*> rs = c->rcps();
  if (rs.empty()) return {};
  return static_cast<HostRcp*>(rs[0])->dynValues(ids, n, monitored);
}

}  // namespace machrm
