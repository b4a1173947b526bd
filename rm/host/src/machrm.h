// ZRQ.MachRMd's control point and the errors of its classes (catalogue "ZRQ.MachRM.cat",
// set 1). The class control points are made on demand by createRCCP from the class table.
#ifndef MACHRM_MACHRM_H
#define MACHRM_MACHRM_H

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/rmf2v.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"
#include "vn/rmf_schedule.h"

namespace machrm {

using vorn_rmf::rm_attribute_value;
using vorn_rmf::RMBaseTable;
using vorn_rmf::RMPersAttrDefs;
using vorn_rmf::RMTree;

extern vorn_base::CTraceComponent* pTrace;
enum { TR_ERRORS = 0, TR_INFO = 1 };

extern const char* const cu_mesgtbl_MachRM_set[17];
constexpr const char* kMachCat = "ZRQ.MachRM.cat";

// A new error record of this manager (message `num` of set 1, with its default text).
cu_error_t* machErr(uint32_t id, int num, const char* insert = nullptr);
// Gives `rsp` the error for one attribute and releases it.
void attrError(vorn_rmf2v::RMAttributeValueResponse* rsp, int32_t id, cu_error_t* e);
void attrError(vorn_rmf2v::RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e);

class MachRMVuva : public vorn_rmf2v::RMVuva {
 public:
  MachRMVuva(const char* name, int version);
  ~MachRMVuva() override;

  RMTree* getTree() { return pItsTree.get(); }
  vorn_rmf2v::RMRccp* createRCCP(const char* className, cu_error_t** err) override;
  void asyncError(int level, uint32_t errorId, const cu_error_t* err) override;

  // 0, or the converter's code (17 when there is no converter); *out is a new string.
  int convUtf8ToSys(const char* in, char** out);
  int convSysToUtf8(const char* in, char** out);
  uint32_t getBrokerMode() const { return itsBrokerMode.load(); }
  vorn_rmf2v::RMSchedule* getScheduler() { return pItsScheduler.get(); }
  // The node number handles are made for: this node outside a peer domain.
  static constexpr int kNodeNumber = 1;

 private:
  std::unique_ptr<RMTree> pItsTree;
  std::unique_ptr<vorn_rmf2v::RMSchedule> pItsScheduler;
  cu_iconv_t* itsUtf8ToSysConv = nullptr;
  cu_iconv_t* itsSysToUtf8Conv = nullptr;
  std::atomic<uint32_t> itsBrokerMode{0};
};

// The rules of attribute requests shared by the classes.
struct AttrTable {
  const RMPersAttrDefs* defs;
  uint32_t n;
};

// Reads the resource attributes `ids` from the row of `h` (each once, answered per position).
// `defined` (may be null) says whether an id exists for the resource's variety.
void readResourceAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrTable t,
                       RMBaseTable* table, const vn_resource_handle_t* h, bool (*defined)(int32_t, void*) = nullptr,
                       void* ctx = nullptr);
// Reads the class attributes from the class table's one row.
void readClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrTable t,
                    RMBaseTable* table);
// Checks a change request: repeated, beyond the table, read-only (bit 0x20, or `allReadOnly`),
// wrong type; the accepted values are written in one update (to the row of `h`, or the class
// row when `h` is null). Returns the number written.
uint32_t writeAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n, AttrTable t,
                    RMBaseTable* table, const vn_resource_handle_t* h, bool allReadOnly = false);

// The absolute due time `after` from now, as the scheduler takes it.
struct timespec dueIn(std::chrono::milliseconds after);

// Dynamic values of a resource into the answer, or (no answer) to the broker.
void deliverDynValues(vorn_rmf2v::RMRcp* r, vorn_rmf2v::RMAttributeValueResponse* rsp,
                      const std::vector<rm_attribute_value>& v);

// Opens (creating when missing) a class table and gives it its one row of defaults.
std::unique_ptr<RMBaseTable> openClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n);
// A class's two tables, opened with the tree mounted; throws what the opening throws.
void openTables(RMTree* tree, const char* clsPath, AttrTable cls, const char* resPath, AttrTable res,
                std::unique_ptr<RMBaseTable>& clsTable, std::unique_ptr<RMBaseTable>& resTable);
// The one class attribute most classes have: Variety, read-only, default 1.
extern const vn_value_t kVarietyOne;
extern const RMPersAttrDefs kVarietyClassAttrs[1];

vorn_rmf2v::RMRccp* initHost(const char* name, vorn_rmf::rm_object_type t, MachRMVuva* v);
vorn_rmf2v::RMRccp* initProgram(const char* name, vorn_rmf::rm_object_type t, MachRMVuva* v);
vorn_rmf2v::RMRccp* initHostPublic(const char* name, vorn_rmf::rm_object_type t, MachRMVuva* v);
vorn_rmf2v::RMRccp* initNetDevice(const char* name, vorn_rmf::rm_object_type t, MachRMVuva* v, const char* resTable,
                                  const char* clsTable, const char* prefix);

}  // namespace machrm

#endif

#include "host_metrics.h"

namespace machrm {
// The classes' operations behind the framework's match-set and monitoring calls, reachable
// without a broker (the class tests drive them on the control point).
int programStartMatchSet(vorn_rmf2v::RMRccp* c, const char* selection, uint64_t id, vn_resource_handle_t* out,
                         cu_error_t** err);
int programStopMatchSet(vorn_rmf2v::RMRccp* c, uint64_t id, cu_error_t** err);
// Monitoring of a program resource's Processes (on or off); false for an unknown handle.
bool programMonitorProcesses(vorn_rmf2v::RMRccp* c, const vn_resource_handle_t* h, bool on);
// Each Processes value a program resource reports, besides the broker (tests watch it).
struct ProcessesValue;
extern std::function<void(const vn_resource_handle_t*, const ProcessesValue&)> processesSink;
// A device resource's dynamic values with `monitored` as its monitored set (none for a
// device the class does not have).
std::vector<rm_attribute_value> netDeviceDynValues(vorn_rmf2v::RMRccp* c, const char* device, const int32_t* ids,
                                                   uint32_t n, uint32_t monitored);
// ConfigChanged monitoring of the host resource (the "HostHarvest" refresh every 20 s) and of
// the host public key resource (the "UpdateKey" refresh every 60 s).
bool hostMonitorConfigChanged(vorn_rmf2v::RMRccp* c, bool on);
bool hostPublicMonitorConfigChanged(vorn_rmf2v::RMRccp* c, bool on);
// ActiveMgtScopes of the host resource to the clients that monitor it (the broker's mode
// changed).
void hostReportScopes(vorn_rmf2v::RMRccp* c);
// The host resource's dynamic values with `monitored` as its monitored set.
std::vector<DynValue> hostDynValues(vorn_rmf2v::RMRccp* c, const int32_t* ids, uint32_t n, uint64_t monitored);
}  // namespace machrm
