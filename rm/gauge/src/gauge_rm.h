// ZRQ.GaugeRMd: the daemon's catalogue and trace, the class ZRQ.Sensor (SensorRccp) and its
// sensors (SensorRcp), each of which runs its command and turns the output into values.
#ifndef VN_GAUGE_RM_H
#define VN_GAUGE_RM_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vn/gauge_values.h"
#include "vn/rm_auditlog.h"
#include "vn/rm_frame.h"
#include "vn/rmf2v.h"
#include "vn/rmf_schedule.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"
#include "vn/vorn_base.h"

extern vorn_base::CTraceComponent* pTrace;

namespace gauge {

constexpr const char* kRmName = "ZRQ.GaugeRM";
constexpr const char* kClassName = "ZRQ.Sensor";
constexpr const char* kCatalog = "ZRQ.GaugeRM.cat";
constexpr int kMsgSet = 1;

extern const char* const cu_mesgtbl_GaugeRM_set[48];

// Persistent resource attributes (positions in persResAttrs).
enum PersId {
  kResourceHandle, kName, kVariety, kNodeIDs, kCommand, kUserName, kRefreshInterval, kDescription,
  kErrorExitValue, kControlFlags, kSavedData, kNumPers
};
enum DynClassId { kResourceDefined, kResourceUndefined, kClassConfigChanged, kNumDynClass };
// The dynamic attributes that need a command run: ExitValue to SD.
constexpr uint32_t runCmdForUpdate = 0x7FE;
// ControlFlags: run when monitoring starts, keep SavedData in memory only, run when it ends.
constexpr uint32_t kRunAtStart = 1, kSavedInMemory = 2, kRunAtEnd = 4;

extern const vorn_rmf::RMPersAttrDefs persResAttrs[kNumPers];
extern const vorn_rmf::RMPersAttrDefs persClassAttrs[1];
// Dynamic attributes: name, type, variable type (2 state, 3 event without value).
struct DynAttrDef {
  const char* pName;
  vn_data_type_t dataType;
  uint32_t varType;
};
extern const DynAttrDef dynResAttrs[kNumDyn];
extern const DynAttrDef dynClassAttrs[kNumDynClass];

// Bounds of one run (the command thread is the daemon's only one): each stream hands over its
// first kMaxCapture bytes; the run's process group is killed after run_limit() seconds.
constexpr size_t kMaxCapture = 64 * 1024;
uint32_t run_limit(uint32_t refreshInterval);

// Error record of message `entry` of the catalogue with its inserts; traced. The caller
// releases it.
cu_error_t* pkg_error(uint32_t errorId, int entry, const char* function, ...);
void trace_error(const char* function, const cu_error_t* e);

// Checks of names and users.
bool containsCtrlChars(const char* s);
bool isBlank(const char* s);
// 0 when the user exists, ENOENT when not, else the lookup's error.
int validateUserName(const char* name);

class SensorRccp;

// The audit subsystem "GGRM" and its two templates: 1 (index 0) a failed run with its exit code
// and output, 2 (index 1) a run the runner could not make, with the error's text.
extern const RMAuditSSDef sensorAuditSSDef;
extern const RMAuditTPDef sensorAuditTPDef[2];

// What a run hands to the audit log: template index 0 (exit code) or 1 (the runner failed).
struct AuditRecord {
  uint32_t tpIndex;
  std::string command, name;
  uint32_t exitCode;
  std::string out, err, message;
};

struct SensorConfig {
  std::string name, command;
  std::optional<std::string> user;  // none: "guest"
  uint32_t refreshInterval = 0, errorExitValue = 1, controlFlags = 0;
};

class SensorRcp : public vorn_rmf2v::RMRcp, public vorn_base::CCommand {
 public:
  SensorRcp(const vn_resource_handle_t* h, SensorRccp* c, SensorConfig cfg);
  ~SensorRcp() override;

  void getAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                          uint32_t n) override;
  void invokeAction(vorn_rmf2v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void enablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) override;
  void disablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                            uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                    uint32_t n) override;
  void stopMonitoringResourceAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void outputCapture(const char* out, int outLen, const char* err, int errLen) override;

  // The saved data loaded from the row at start.
  void setSavedData(const char* text, size_t len);
  const std::string& name() const { return cfg_.name; }

  // What tests and the actions read.
  SensorValues values();
  std::optional<std::string> errorMessage();
  int64_t timeCommandRun() const { return timeRun_.load(); }
  int monitorStatus() const { return monitorStatus_.load(); }
  bool failedRunMark() const { return failed_.load(); }
  uint32_t monitored() const { return monitored_.load(); }
  uint32_t scheduled() const { return scheduled_.load(); }

  // Monitoring bookkeeping without a response (used by startMonitoringResourceAttrs and tests):
  // an error record for a refused id, else null.
  cu_error_t* startMonitoringId(int32_t id);
  cu_error_t* stopMonitoringId(int32_t id);
  void monitoringEnded();

 private:
  // One run inside a report call: false when the call ends without reporting.
  bool runForReport(bool withRsp, uint32_t& changed);
  // Runs the command with the sensor's environment; the exit code (0-255, 128 + signal).
  int runSensorCommand(int monitorStatus, uint32_t options);
  // keep 1: the captured standard error becomes ErrorMessage; else it is dropped.
  void freeStderr(int keep);
  std::vector<vorn_rmf::rm_attribute_value> dynValues(uint32_t ids);
  void replanSchedule(uint32_t oldInterval, uint32_t newInterval);
  SensorRccp* cls();

  std::mutex cfgM_;  // cfg_ against changes while a run reads it
  SensorConfig cfg_;
  std::atomic<uint32_t> configChanged_{0};
  std::atomic<uint32_t> monitored_{0}, notify_{0};
  std::atomic<uint32_t> scheduled_{0};
  std::atomic<int> monitorStatus_{1};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> timeRun_{0};
  std::string out_, err_;  // capture buffers of the running report call
  std::mutex valM_;        // the values below
  SensorValues v_;
  std::optional<std::string> errorMessage_;
  vn_structured_data_t* sd_ = nullptr;
};

class SensorRccp : public vorn_rmf2v::RMRccp {
 public:
  SensorRccp(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
  ~SensorRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return classTable_.get(); }
  vorn_rmf::RMBaseTable* resTable() { return resTable_.get(); }
  vorn_rmf2v::RMMonitor* getMonitor() { return &monitor_; }

  void enumerateResources(vorn_rmf2v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf2v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf2v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void defineResource(vorn_rmf2v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                      const vorn_rmf::rm_attribute_value* v, uint32_t n) override;
  void undefineResources(vorn_rmf2v::RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void refreshConfig(vorn_rmf2v::RMSimpleResponse* rsp) override;
  void getClassAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  // A listing's gets read a run of sensors with one look at the table (sensor_rcp.cpp).
  bool batchesResourceGets() override { return true; }
  void getResourcesAttributeValues(vorn_rmf2v::RMAttributeValueResponse* const* rsps, vorn_rmf2v::RMRcp* const* rcps,
                                   uint32_t count, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void startMonitoringClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;

  // A definition's checks and its creation, without a response: the new sensor or the error
  // (the caller releases it).
  SensorRcp* define(const vn_structured_data_t* opts, const vorn_rmf::rm_attribute_value* v, uint32_t n,
                    cu_error_t** err);
  // Removal of one sensor: row, schedule, object; 0 or the error.
  cu_error_t* undefine(const vn_resource_handle_t* h);
  SensorRcp* findRcpByName(const std::string& name);

  void addAuditRecord(const AuditRecord& r);
  // Records handed to the audit log so far (the newest last), for tests and the trace.
  std::vector<AuditRecord> auditRecords();

 private:
  vorn_rmf::RMTree* tree_;
  std::unique_ptr<vorn_rmf::RMBaseTable> classTable_, resTable_;
  std::mutex defineM_;  // definitions and removals one at a time: names stay unique
  // Records go to the audit log from a thread of their own: the client's broker calls (its
  // session, the subsystem's definition, which may wait for the audit-log manager to start)
  // never hold up a definition or a run.
  void auditWriter();
  std::mutex auditM_;
  std::condition_variable auditCv_;
  std::deque<AuditRecord> auditQueue_;
  bool auditStop_ = false;
  std::vector<AuditRecord> audits_;
  std::thread auditThread_;
  // Declared after the tables: it stops (and no report runs) before they go.
  vorn_rmf2v::RMMonitor monitor_;
};

vorn_rmf2v::RMRccp* initSensor(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
// The daemon as the shared frame runs it (its control point owns the registry tree).
extern const vn_rmframe::DaemonSettings kSettings;

// The manager's control point: the frame's, with the class table and the owned tree.
class GaugeRMVuva : public vn_rmframe::FrameVuva {
 public:
  GaugeRMVuva() : FrameVuva(kSettings, 1) {}
};

}  // namespace gauge

#endif
