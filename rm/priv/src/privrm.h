// ZRQ.PrivRMd: the class ZRQ.LPCommands (LPCommandsRccp, LPCommandsRcp), its command history
// in the audit log (LPAuditLog), the manager's catalogue, errors and trace.
#ifndef VN_PRIVRM_H
#define VN_PRIVRM_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checksum.h"
#include "vn/cu_error.h"
#include "vn/rmf3v.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

extern vorn_base::CTraceComponent* pTrace;

namespace privrm {

constexpr const char* kRmName = "ZRQ.PrivRM";
constexpr const char* kClassName = "ZRQ.LPCommands";
constexpr const char* kCatalog = "ZRQ.PrivRM.cat";
constexpr const char* kAuditSubsystem = "PrivRM";

// Persistent resource attributes (their positions in the class's tables).
enum PersId {
  kResourceHandle, kName, kVariety, kNodeIDs, kCommandPath, kDescription, kLock, kCheckSum, kControlFlags,
  kRunCmdName, kFilterArg, kFilterScript, kNumPers
};
enum ClassActionId { kGetCommandHistory = 0, kDoFileTransfer = 1 };
enum ResActionId { kRunRootCommand = 0, kReCalCheckSum = 1 };

extern const vorn_rmf::RMClassDef LPCommandsClassDef;

// Message `entry` of "ZRQ.PrivRM.cat" set 1 with its printf-style arguments (traced as an
// error naming `function`); the caller releases it.
cu_error_t* pkg_error(uint32_t errorId, int entry, const char* function, const char* ffdcId, ...);
const char* message_text(int entry);
// A text trace record when Info is on. Outside values go in only as %s arguments.
void privrminfo_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void privrmerr_trace(const char* function, const cu_error_t* e);

// The text rules of both control points.
bool containsCtrlChars(const char* s);
// The history's answer: `n` of the command lines (oldest first): all of them, oldest first,
// when there are no more than n, else the newest n, newest first.
std::vector<std::string> newestFirst(const std::vector<std::string>& oldestFirst, uint32_t n);

// The command history kept as records of the audit subsystem "PrivRM" of ZRQ.LedgerRMd,
// reached as a broker client. A session that fails is given up and ended once no call uses it
// any more; the next operation opens a new one.
class LPAuditLog {
 public:
  // The broker is not called here: start() does that on a thread of its own, so a manager
  // being bound by the broker never waits for the broker.
  LPAuditLog();
  ~LPAuditLog();
  LPAuditLog(const LPAuditLog&) = delete;
  LPAuditLog& operator=(const LPAuditLog&) = delete;

  // Opens the session and defines the subsystem and its two templates when missing (record
  // operations wait for that); then runs `after` (the node name's query) on the same thread.
  void start(std::function<void()> after);

  // Status codes: 0 done, 1 no session, 2 the call failed, 3 no response, 4 an error
  // answered, 5 no subsystem or no memory, 6 (read) no record.
  int addAuditRecord(vn_structured_data_t* record);
  // The answer of GetCommandHistory: one element CommandInvoked, or the empty value (the
  // caller frees what is not cu_ptr_empty_sd_1).
  vn_structured_data_t* getAuditRecords(uint32_t n);
  int deleteAuditRecords();

  struct Session;
  std::shared_ptr<Session> ValidateSession();
  void InvalidateSession(const std::shared_ptr<Session>& s);
  int defineAuditSS();
  int defineAuditTP();

 private:
  bool subsystem(vn_resource_handle_t* h);  // the handle, when known
  void waitStarted();
  int classAction(const char* action, vn_structured_data_t* in, vq_class_action_rsp_2_t** rsp, uint32_t* n,
                  const std::shared_ptr<Session>& s);
  int recordAction(const char* action, bool read, vn_structured_data_t* (*input)(),
                   const std::function<int(const vq_class_action_rsp_2_t*, uint32_t)>& take);

  std::mutex m_;  // the session, the subsystem handle and flag
  std::shared_ptr<Session> session_;
  vn_resource_handle_t handle_;
  bool haveHandle_ = false;
  std::mutex startM_;
  std::condition_variable startCv_;
  bool started_ = false;
  std::thread starter_;
};

class LPCommandsRccp;

class LPCommandsRcp : public vorn_rmf3v::RMRcp {
 public:
  LPCommandsRcp(const vn_resource_handle_t* h, LPCommandsRccp* c, uint32_t variety, const char* commandPath,
                const char* filterArg, const char* filterScript);
  ~LPCommandsRcp() override;

  void validateSetResourceParms(vorn_rmf::rm_attribute_value* byId, cu_error_t** errs, uint32_t n) override;
  void invokeAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void startMonitoring(int32_t, int32_t) override {}
  void stopMonitoring(int32_t) override {}
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  void chgResourceCommitted(const vorn_rmf::rm_attribute_value* v, uint32_t n,
                            const vn_structured_data_t* opts) override;

  // -1 when the checksum cannot be computed, 1 when it differs from CheckSum, else 0. The
  // descriptors of the files read are handed over when asked for.
  int validateCheckSum(FileFd* cmd = nullptr, FileFd* filter = nullptr);
  static int containsInvalidChars(const char* text);

  // Copies of the fields, taken under the object's lock.
  struct Fields {
    std::string commandPath;
    bool hasFilterArg = false, hasFilterScript = false;
    std::string filterArg, filterScript;
    uint32_t lock = 0, controlFlags = 1, checkSum = 0;
  };
  Fields fields();
  void setNumbers(uint32_t lock, uint32_t controlFlags, uint32_t checkSum);

 private:
  void runRootCommand(vorn_rmf3v::RMActionResponse* rsp, const vn_structured_data_t* in);
  void reCalCheckSum(vorn_rmf3v::RMActionResponse* rsp);
  LPCommandsRccp* cls_;
  std::mutex fm_;
  Fields f_;
};

class LPCommandsRccp : public vorn_rmf3v::RMRccp {
 public:
  LPCommandsRccp(const vorn_rmf::RMClassDef* def, vorn_rmf3v::RMVuva* v, uint32_t flags);
  ~LPCommandsRccp() override;

  vorn_rmf3v::RMRcp* createRCP(const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void defineResource(vorn_rmf3v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                      const vorn_rmf::rm_attribute_value* v, uint32_t n) override;
  int validateDefineParms(vorn_rmf::rm_attribute_value* byId, uint32_t n, const vn_structured_data_t* opts,
                          cu_error_t** err, void** r1, void** r2) override;
  void undefineResources(vorn_rmf3v::RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) override;
  void validateSetClassParms(vorn_rmf::rm_attribute_value* byId, cu_error_t** errs, uint32_t n) override;
  void invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                         const vn_structured_data_t* in) override;
  void startMonitoring(int32_t, int32_t) override {}
  void stopMonitoring(int32_t) override {}
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override;
  // The resources keep the table-driven get: a listing's gets read a run of them at once.
  bool batchesResourceGets() override { return true; }
  void getResourcesAttributeValues(vorn_rmf3v::RMAttributeValueResponse* const* rsps, vorn_rmf3v::RMRcp* const* rcps,
                                   uint32_t count, const int32_t* ids, uint32_t n) override {
    tableGetResources(rsps, rcps, count, ids, n);
  }

  int setNodeName();
  std::string nodeName();
  // -1 when a handle names no resource or a locked one (its slot gets 2667-007), else 0.
  int isNotLocked(const vn_resource_handle_t* h, uint32_t n, std::vector<cu_error_t*>& errs);
  // The slots isNotLocked left empty get 2667-007 too.
  static void refuseOthers(std::vector<cu_error_t*>& errs);
  void getHistory(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  LPAuditLog* audit() { return audit_.get(); }
  // The checksum routine's options: the daemon's trace.
  static ChecksumOptions checksumOptions();

 private:
  void repairRunCmdNames();
  std::mutex nodeM_;
  char nodeName_[512] = {};
  std::unique_ptr<LPAuditLog> audit_;
};

// The class's init function for the daemon's class table.
vorn_rmf3v::RMRccp* initLPCommands(vorn_rmf3v::RMVuva* cp);

}  // namespace privrm

#endif
