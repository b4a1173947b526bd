// ZRQ.VolumeRMd: the daemon's catalogue and trace, the class ZRQ.FileSystem (FileSystemRccp)
// and its resources (FileSystemRcp).
#ifndef VN_VOLUME_RM_H
#define VN_VOLUME_RM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/rmf2v.h"
#include "vn/rmf_schedule.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"
#include "vn/volume_fs.h"

extern vorn_base::CTraceComponent* pTrace;

namespace volume {

constexpr const char* kRmName = "ZRQ.VOLUMERM";
constexpr const char* kClassName = "ZRQ.FileSystem";
constexpr const char* kCatalog = "ZRQ.VolumeRM.cat";
constexpr int kMsgSet = 1;

// Attribute identifiers of the resources (their positions in the table of definitions).
enum PersId {
  kResourceHandle, kName, kVariety, kNodeIDs, kResourceType, kMountPoint, kMountDir, kDev, kVfs, kLog, kMount,
  kPermissions, kAccount, kType, kSize, kFrag, kNbpi, kCompress, kBf, kAg, kAgBlkSize, kFsState, kErrorsBehavior,
  kReservedBlock, kMountCount, kMaxMntCount, kNoDev, kNoSuid, kDumpInterval, kFsckPass, kBlockSize, kManualMode,
  kNumPers
};
enum DynId { kConfigChanged, kOpState, kPercentTotUsed, kPercentINodeUsed, kNumDyn };
enum DynClassId { kResourceDefined, kResourceUndefined, kClassConfigChanged, kNumDynClass };
constexpr uint32_t kHarvestVariety = 6;

extern const vorn_rmf::RMPersAttrDefs persResAttrs[kNumPers];
extern const vorn_rmf::RMPersAttrDefs persClassAttrs[1];
// Dynamic attribute definitions (the framework's record of them is not there yet).
constexpr uint32_t KVQ_COUNTER = 0, KVQ_QUANTITY = 1, KVQ_STATE = 2, KVQ_QUANTUM = 3;
struct DynAttrDef {
  const char* pName;
  vn_data_type_t dataType;
  uint32_t varType;
  uint32_t properties;
  uint8_t varieties[8];
};
extern const DynAttrDef dynResAttrs[kNumDyn];
extern const DynAttrDef dynClassAttrs[kNumDynClass];
// Whether an attribute of the definitions exists for a variety.
bool has_variety(const uint8_t* varieties, uint32_t variety);
inline bool has_variety(const vorn_rmf::RMPersAttrDefs& d, uint32_t variety) { return has_variety(d.varieties, variety); }

// The manager's errors: message n of "ZRQ.VolumeRM.cat" (2637-(n-1)) with its inserts, and the
// framework's common errors. The caller releases the record.
cu_error_t* pkg_error(uint32_t errorId, int msgNum, const char* function, const char* extra, ...);
void trace_error(const char* function, const cu_error_t* e);
template <typename... A>
cu_error_t* pkg_common_error(uint32_t errorId, const char* function, const char* /*extra*/, A... inserts) {
  cu_error_t* e = nullptr;
  vorn_rmf::RMPkgCommonError(errorId, function, &e, inserts...);
  trace_error(function, e);
  return e;
}

class FileSystemRccp;

// What the attribute operations of both control points share: the request checks.
struct AttrCheck {
  uint32_t errorId = 0;  // 0: accepted
  int msgNum = 0;        // the manager's message, or 0 for the common text
};

class FileSystemRcp : public vorn_rmf2v::RMRcp {
 public:
  FileSystemRcp(const vn_resource_handle_t* h, FileSystemRccp* c, uint32_t variety, uint32_t manualMode);

  void getAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                          uint32_t n) override;
  void online(vorn_rmf2v::RMSimpleResponse* rsp, const uint64_t* nodes, uint32_t n,
              const vn_structured_data_t* opts) override;
  void offline(vorn_rmf2v::RMSimpleResponse* rsp, vorn_rmf::rm_offline_opts flags,
               const vn_structured_data_t* opts) override;
  void reset(vorn_rmf2v::RMSimpleResponse* rsp, const vn_structured_data_t* opts) override;

  void enablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) override;
  void startMonitoringResourceAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                    uint32_t n) override;
  void startMonitoring(int32_t id, int32_t interval) override;
  void stopMonitoring(int32_t id) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;

  // The dynamic attribute values of `ids` (monitored ones, or all when `all`), as a client
  // would see them now; OpState only when it changed or `all` is set.
  std::vector<vorn_rmf::rm_attribute_value> dynValues(const int32_t* ids, uint32_t n, bool all);
  // Reports without a response (the harvest's and the state operations' reports).
  void reportDyn(std::initializer_list<int32_t> ids);
  void saveMountInfo(const std::string& dev, const std::string& mountPoint, const std::string& type);
  void getMountInfo();
  // Changes found by the harvest (no read-only check); the count applied.
  uint32_t setPraValues(const std::vector<vorn_rmf::rm_attribute_value>& changes);

 private:
  int stateOp(bool online);
  void answerStateOp(vorn_rmf2v::RMSimpleResponse* rsp, int err, bool unmount, const char* op);
  FileSystemRccp* fs_;
  std::atomic<int32_t> pendingState_{kOpOffline};
  uint32_t manualMode_;
  std::atomic<uint32_t> configChanged_{0};
  std::atomic<int32_t> stateChanging_{0};
  std::mutex infoM_;  // the mount information
  std::string itsDevice, itsDeviceSys, itsPathSys, itsType;
  std::atomic<int32_t> lastState_{0};
};

// The manager's control point: owns the registry tree the class takes its tables from.
class VolumeRMVuva : public vorn_rmf2v::RMVuva {
 public:
  VolumeRMVuva(const char* name, unsigned n);
  ~VolumeRMVuva() override;
  vorn_rmf::RMTree* getTree() { return pItsTree; }
  vorn_rmf2v::RMRccp* createRCCP(const char* className, cu_error_t** err) override;
  void asyncError(int level, uint32_t errorId, const cu_error_t* err) override;
  void cleanup();

 private:
  vorn_rmf::RMTree* pItsTree = nullptr;
};

class FileSystemRccp : public vorn_rmf2v::RMRccp {
 public:
  // `paths`: where the partition list and the tables are (the system's unless a test says).
  FileSystemRccp(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v,
                 Paths paths = Paths::system());
  ~FileSystemRccp() override;

  vorn_rmf::RMBaseTable* resTable() { return resTable_.get(); }
  const Paths& paths() const { return paths_; }

  void enumerateResources(vorn_rmf2v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf2v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf2v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void refreshConfig(vorn_rmf2v::RMSimpleResponse* rsp) override;
  void getClassAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;

  vorn_rmf::RMBaseTable* getClassTable() override { return classTable_.get(); }
  void enablePersClassAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void startMonitoringClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  vorn_rmf2v::RMMonitor* getMonitor() { return &monitor_; }

  // 0, or kCannotOpen when the partition list cannot be read.
  int harvest(bool reschedule);
  bool harvestScheduled();
  // Dynamic class attributes as events without a value.
  void reportDynClass(int32_t id);

  int convSysToUtf8(const std::string& in, std::string& out);
  int convUtf8ToSys(const std::string& in, std::string& out);
  std::string toUtf8(const std::string& s);
  std::string toSys(const std::string& s);

 private:
  void addResource(const FsAttrs& a, bool isNew);
  void deleteResources(const std::vector<vn_resource_handle_t>& handles);
  std::vector<vorn_rmf::rm_attribute_value> probeValues(const FsAttrs& a, bool isNew);
  void scheduleNext();
  static void stubHarvest(void* self);

  Paths paths_;
  vorn_rmf::RMTree* tree_;
  std::unique_ptr<vorn_rmf::RMBaseTable> classTable_, resTable_;
  cu_iconv_t* itsSysToUtf8Conv = nullptr;
  cu_iconv_t* itsUtf8ToSysConv = nullptr;
  std::mutex harvestM_;  // one harvest at a time (scheduled, refresh)
  bool firstHarvest_ = true;

  // Declared after the tables: they stop (and no sample or harvest runs) before the tables go.
  vorn_rmf2v::RMMonitor monitor_;
  std::atomic<bool> scheduled_{false};
  vorn_rmf2v::RMSchedule schedule_;  // the daily harvest
};

}  // namespace volume

#endif
