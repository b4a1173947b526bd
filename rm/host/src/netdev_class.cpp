// The four network-device classes: one resource per device whose name begins with the class's
// prefix, found at class creation and on each refresh.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machrm.h"
#include "netdev.h"
#include "vn/metrics.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace machrm {
namespace {

const vn_value_t kNetwork = [] {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>("Network");
  return v;
}();

// An attribute's id is its index in the table, here 0 for Variety and 1 for DeviceFamily, and the
// count 2 passed along with the table must match its length.
const RMPersAttrDefs persClassAttrs[] = {{"Variety", VN_UINT32, nullptr, &kVarietyOne, 1, 0x20, {}},
                                         {"DeviceFamily", VN_CHAR_PTR, nullptr, &kNetwork, 1, 0x21, {}}};
// Ids 0 to 3 in this order. Reordering the rows would change the id by which each attribute is
// requested.
const RMPersAttrDefs persResAttrs[] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, {}},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
};

// The dynamic attributes 1 to 18: which counter each reads.
int64_t (*const counterOf[9])(const void*) = {
    mt_get_nddstat_ierrors, mt_get_nddstat_ipackets_drop, mt_get_nddstat_opackets_drop,
    mt_get_nddstat_oerrors, mt_get_nddstat_xmitque_ovf,   mt_get_nddstat_ibytes,
    mt_get_nddstat_ipackets, mt_get_nddstat_obytes,       mt_get_nddstat_opackets};

class NetDeviceRccp;

// One network device. The table row holds its persistent attributes, while the counters are
// fetched from the metrics library on demand.
class NetDeviceRcp : public RMRcp {
 public:
  NetDeviceRcp(const vn_resource_handle_t* h, NetDeviceRccp* c, const char* name);
  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  // Resource attributes cannot be set: the final true makes writeAttrs refuse every value, so the
  // null table is never used.
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    writeAttrs(rsp, v, n, {persResAttrs, 4}, nullptr, getResourceHandle(), true);
  }
  // Counter values of ids 1 to 18 (0: ConfigChanged), from one fetch of the statistics.
  std::vector<rm_attribute_value> dynValues(const int32_t* ids, uint32_t n, uint32_t monitored);
  void startMonitoring(int32_t id, int32_t interval) override;
  void stopMonitoring(int32_t id) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;

  uint32_t itsConfigChanged = 0;
  // Stays MARK_NOT_SEEN between completed harvests; the harvest sets it for devices it finds and
  // takes objects still at 0 as gone.
  uint8_t itsHarvestMark = 0;
  std::string pItsName;
  // Refreshed by each harvest that finds the device. While it is 0, dynValues does not try to
  // fetch counters.
  uint64_t itsStatHandle = 0;

 private:
  NetDeviceRccp* cls();
};

// Control point of one device class. Creation first rebuilds an object for each stored row and
// only then harvests, so that known devices are found by name instead of being created again, and
// devices that vanished since the rows were written are removed.
class NetDeviceRccp : public RMRccp {
 public:
  NetDeviceRccp(const char* name, rm_object_type t, MachRMVuva* v, const char* resTable, const char* clsTable,
                const char* prefix)
      : RMRccp(name, t, v), vuva_(v), itsPrefix(std::string(prefix).substr(0, 7)) {
    openTables(v->getTree(), clsTable, {persClassAttrs, 2}, resTable, {persResAttrs, 4},
               pItsClassTable, pItsResourceTable);
    setResourceTable(pItsResourceTable.get());  // selections and match sets read its rows
    uint32_t rows = pItsResourceTable->getNumRows();
    for (uint32_t i = 0; i < rows; ++i) {
      const char* cols[] = {"ResourceHandle", "Name"};
      vn_data_type_t types[2];
      vn_value_t vals[2]{};
      pItsResourceTable->getValues(i, cols, 2, types, vals);
      // The pointers returned by getValues are owned here and freed at the end of each pass, also
      // when the conversion below fails.
      std::unique_ptr<vn_resource_handle_t, void (*)(void*)> h(vals[0].ptr_rsrc_handle, free);
      std::unique_ptr<char, void (*)(void*)> n(vals[1].ptr_char, free);
      char* sys = nullptr;
      // Rows store names in UTF-8, while device names are compared in the system code set. A row
      // without a name takes the error path with code 17 and ends class creation.
      int rc = n ? vuva_->convUtf8ToSys(n.get(), &sys) : 17;
      if (rc || !sys) throw RMOperError("NetDeviceRccp", __LINE__, __FILE__, "convUtf8ToSys", rc);
      std::unique_ptr<char, void (*)(void*)> hold(sys, free);
      if (h) new NetDeviceRcp(h.get(), this, sys);
    }
    doHarvest();
  }
  // Runs before the members are destroyed, so the base class lets go of the table before its owner
  // deletes it.
  ~NetDeviceRccp() override { setResourceTable(nullptr); }

  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    readClassAttrs(rsp, ids, n, {persClassAttrs, 2}, pItsClassTable.get());
  }
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    writeAttrs(rsp, v, n, {persClassAttrs, 2}, pItsClassTable.get(), nullptr, true);
  }
  void refreshConfig(RMSimpleResponse* rsp) override {
    doHarvest();
    rsp->respond(nullptr);
  }

  void doHarvest();
  RMBaseTable* table() { return pItsResourceTable.get(); }
  RMMonitor pItsMonitor;

 private:
  MachRMVuva* vuva_;
  std::string itsPrefix;
  std::unique_ptr<RMBaseTable> pItsClassTable, pItsResourceTable;
  std::mutex harvestM_;  // one harvest at a time (creation and refreshes)
};

NetDeviceRcp::NetDeviceRcp(const vn_resource_handle_t* h, NetDeviceRccp* c, const char* name)
    : RMRcp(h, c, 1), pItsName(name) {}

NetDeviceRccp* NetDeviceRcp::cls() { return static_cast<NetDeviceRccp*>(getRccp()); }

void NetDeviceRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  readResourceAttrs(rsp, ids, n, {persResAttrs, 4}, cls()->table(), getResourceHandle());
}

// Returns values only for ids that are in range, monitored and not yet seen in this call; the rest
// are left out without an error. With ids 0, 3, 3, 19 and monitored bits 0 and 3 set, the result
// has at most one value each for 0 and 3.
std::vector<rm_attribute_value> NetDeviceRcp::dynValues(const int32_t* ids, uint32_t n, uint32_t monitored) {
  std::vector<rm_attribute_value> out;
  std::vector<uint8_t> entry;
  bool tried = false, fetched = false;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    // The range test stands first because the id is used as a shift count right after it.
    if (id < 0 || id > 18 || (seen & (1u << id)) || !(monitored & (1u << id))) continue;
    seen |= 1u << id;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    if (id == 0) {
      v.rm_data_type = VN_UINT32;
      v.rm_value.val_uint32 = itsConfigChanged;
      out.push_back(v);
      continue;
    }
    // `tried` limits the call to one fetch even when it fails, so all counters returned together
    // come from the same snapshot.
    if (!tried && itsStatHandle) {
      tried = true;
      entry.assign(mt_get_nddstat_size(), 0);
      int rc = mt_get_nddstat(entry.data(), itsStatHandle);
      fetched = rc == 0;
      if (rc) pTrace->recordString(TR_ERRORS, 1, 0x301, "statistics of %s: %d", pItsName.c_str(), rc);
    }
    // A failed fetch drops the counters only; id 0 does not need the statistics and is still
    // returned.
    if (!fetched) continue;
    v.rm_data_type = VN_INT64;
    // Ids 10 to 18 read the same nine counters as 1 to 9: id 1 and id 10 both give index 0, id 18
    // gives 8.
    v.rm_value.val_int64 = counterOf[(id - 1) % 9](entry.data());
    out.push_back(v);
  }
  return out;
}

// Counters and quantities (ids 1 to 18) are asked for by the class's monitor.
void NetDeviceRcp::startMonitoring(int32_t id, int32_t interval) {
  // An interval of zero or less is raised to 1. Id 0 is not a counter and is not handed to the
  // monitor.
  if (id >= 1 && id <= 18) cls()->pItsMonitor.add(this, uint32_t(interval > 0 ? interval : 1), id, 0x1);
}

void NetDeviceRcp::stopMonitoring(int32_t id) { cls()->pItsMonitor.remove(this, id); }

// Collects the flags of ids 0 to 18 as bits, the form in which dynValues expects them, so
// unmonitored ids are not reported.
void NetDeviceRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  uint32_t monitored = 0;
  for (int i = 0; i <= 18; ++i)
    if (testMonitoringFlag(i)) monitored |= 1u << i;
  deliverDynValues(this, rsp, dynValues(ids, n, monitored));
}

// Brings objects and rows in line with the devices present. The operations below are handed to
// harvest, which owns the sequence. Exceptions thrown by harvest are traced here and do not reach
// class creation or refreshConfig.
void NetDeviceRccp::doHarvest() {
  std::lock_guard<std::mutex> g(harvestM_);
  RMTree* tree = vuva_->getTree();
  bool mounted = false;
  // Mounts on the first row change only, so a harvest that finds nothing new or gone leaves the
  // tree alone. The flag makes the single unmount at the end match.
  auto mount = [&] {
    if (!mounted) {
      tree->mountTree();
      mounted = true;
    }
  };
  HarvestOps<NetDeviceRcp> ops;
  ops.find = [this](const std::string& name) -> NetDeviceRcp* {
    for (RMRcp* r : rcps())
      if (static_cast<NetDeviceRcp*>(r)->pItsName == name) return static_cast<NetDeviceRcp*>(r);
    return nullptr;
  };
  // Makes the object first and the row second; if the row cannot be added, the object is deleted
  // again so that none remains without a row.
  ops.create = [&](const std::string& name) {
    mount();
    char* utf8 = nullptr;
    // If the name cannot be converted to UTF-8, the row stores it as the system gave it.
    std::string n8 = vuva_->convSysToUtf8(name.c_str(), &utf8) == 0 && utf8 ? utf8 : name;
    free(utf8);
    vn_resource_handle_t h;
    makeResourceHandles(MachRMVuva::kNodeNumber, 0, 1, &h);
    NetDeviceRcp* r = new NetDeviceRcp(&h, this, name.c_str());
    vn_array_t* nodes = RMMakeArrayImm(VN_UINT64, 1, (long long)vuva_->getNodeId());
    std::unique_ptr<vn_array_t, void (*)(void*)> hold(nodes, free);
    const char* cols[] = {"ResourceHandle", "Name", "Variety", "NodeIDs"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_UINT32, VN_UINT64_ARRAY};
    vn_value_t vals[4]{};
    vals[0].ptr_rsrc_handle = &h;
    vals[1].ptr_char = const_cast<char*>(n8.c_str());
    vals[2].val_uint32 = 1;
    vals[3].ptr_array = nodes;
    try {
      // Tested inside the try block so that a failed allocation also deletes the new object.
      if (!nodes) throw RMOperError("processDevice", __LINE__, __FILE__, "RMMakeArrayImm", ENOMEM);
      pItsResourceTable->addRow(cols, vals, types, 4);
    } catch (...) {
      r->deleteRcp();
      throw;
    }
    return r;
  };
  ops.mark = [](NetDeviceRcp* r) -> uint8_t& { return r->itsHarvestMark; };
  ops.setStat = [](NetDeviceRcp* r, uint64_t s) { r->itsStatHandle = s; };
  // Returns a copy of the list, because harvest destroys objects while walking it.
  ops.all = [this] {
    std::vector<NetDeviceRcp*> v;
    for (RMRcp* r : rcps()) v.push_back(static_cast<NetDeviceRcp*>(r));
    return v;
  };
  ops.removeRow = [&](NetDeviceRcp* r) {
    try {
      mount();
      cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
      p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(r->getResourceHandle());
      pItsResourceTable->deleteRows("ResourceHandle == $RH", &p, 1);
      return true;
    } catch (const std::exception& e) {
      pTrace->recordString(TR_ERRORS, 1, 0x302, "row of %s not deleted: %s", r->pItsName.c_str(), e.what());
      return false;
    }
  };
  ops.bound = [](NetDeviceRcp* r) { return r->isBoundTo(); };
  // The bytes are copied out because a batch is sent after the objects it names have been passed
  // to destroy.
  ops.handle = [](NetDeviceRcp* r) {
    return std::string(reinterpret_cast<const char*>(r->getResourceHandle()), sizeof(vn_resource_handle_t));
  };
  ops.undefined = [this](const std::vector<std::string>& batch) {
    std::vector<vn_resource_handle_t> hs(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) memcpy(&hs[i], batch[i].data(), sizeof hs[i]);
    notifyResourcesUndefined(hs.data(), uint32_t(hs.size()));
    pTrace->recordString(TR_INFO, 1, 0x303, "%s: undefined batch of %zu handles", getClassName(), batch.size());
  };
  // The monitor lets go of the object first; the framework defers the deletion while a call
  // is inside it.
  ops.destroy = [this](NetDeviceRcp* r) {
    pItsMonitor.removeAll(r);
    pItsMonitor.waitIdle(r);
    r->deleteRcp();
  };

  std::vector<NetDevEntry> devs = listNetDevices();
  // Keeps its zeros if harvest throws, so the closing trace line then reports 0 created and 0
  // removed.
  HarvestResult res;
  try {
    res = harvest<NetDeviceRcp>(itsPrefix, devs, ops);
  } catch (const std::exception& e) {
    pTrace->recordString(TR_ERRORS, 1, 0x304, "harvest of %s: %s", getClassName(), e.what());
  }
  if (mounted) tree->unmountTree();
  pTrace->recordString(TR_INFO, 1, 0x305, "%s: harvest created %d removed %d", getClassName(), res.created,
                       res.removed);
}

}  // namespace

RMRccp* initNetDevice(const char* name, rm_object_type t, MachRMVuva* v, const char* resTable, const char* clsTable,
                      const char* prefix) {
  return new NetDeviceRccp(name, t, v, resTable, clsTable, prefix);
}

// c must be a control point made by initNetDevice, since its resources are cast without a check.
// An unknown device name gives an empty list, and the caller supplies the monitored bits in place
// of the object's own flags.
std::vector<rm_attribute_value> netDeviceDynValues(RMRccp* c, const char* device, const int32_t* ids, uint32_t n,
                                                   uint32_t monitored) {
  for (RMRcp* r : c->rcps()) {
    auto* d = static_cast<NetDeviceRcp*>(r);
    if (d->pItsName == device) return d->dynValues(ids, n, monitored);
  }
  return {};
}

}  // namespace machrm
