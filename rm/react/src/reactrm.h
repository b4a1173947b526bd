// ZRQ.ReactRMd on the framework: the control point, the condition class with its resources, the
// broker sessions it keeps per management scope, and the audit writer.
#ifndef VN_REACTRM_H
#define VN_REACTRM_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <map>
#include <memory>
#include <mutex>
#include <nl_types.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/react_core.h"
#include "vn/rm_frame.h"
#include "vn/rmf2v.h"
#include "vn/rmf_tables.h"
#include "vn/tr_component.h"
#include "vn/vorn_base.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

extern vorn_base::CTraceComponent* pTrace;

namespace react {

constexpr const char* kRmName = "ZRQ.REACTRM";
constexpr const char* kCondClass = "ZRQ.Condition";
constexpr const char* kAssocClass = "ZRQ.Association";
constexpr const char* kERClass = "ZRQ.EventResponse";

enum PersId {
  kResourceHandle, kName, kVariety, kResourceClass, kDynamicAttribute, kEventExpression, kEventDescription,
  kRearmExpression, kRearmDescription, kSelectionString, kImmediateEvaluate, kSeverity, kNodeNames,
  kManagementScope, kNodeIDs, kLocked, kNoToggleExprFlag, kNumPers
};
enum DynResId { kDynConfigChanged, kMonitorStatus, kEventOccurred, kLastEvent, kNumDynRes };
enum DynClassId { kResourceDefined, kResourceUndefined, kClassConfigChanged, kNumDynClass };
extern const vorn_rmf::RMPersAttrDefs persResAttrs[kNumPers];

// Registration options of regKVQ / unregKVQ.
enum CondRegOpt : uint32_t { kForced = 1, kAudit = 2, kAssocRef = 4, kMonitorRef = 8 };

// The flag sets of the class and of each condition (one bit per attribute id below `limit`):
// set ids answer refused ones with 2636-000 into the response and return those newly set;
// clear ids answer each id; `listed` are the ids given whose bit is set, each once.
std::vector<int32_t> setIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeValueResponse* rsp,
                            const int32_t* ids, uint32_t n, const char* fn, bool onlyNew);
void clearIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
              uint32_t n, const char* fn);
std::vector<int32_t> listed(const std::atomic<uint32_t>& bits, int32_t limit, const int32_t* ids, uint32_t n);
std::vector<std::optional<std::string>> namesOf(const vn_array_t* a);

// The class attributes Variety and ResourceType and the three class events every class of the
// manager has: their reads, change notification and monitoring, over the class table.
class ClassAttrs {
 public:
  ClassAttrs(vorn_rmf2v::RMRccp* cls, const vorn_rmf::RMPersAttrDefs* defs) : cls_(cls), defs_(defs) {}
  void get(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
  void enableNotify(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                    uint32_t n);
  void disableNotify(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  void reportPers(vorn_rmf::RMBaseTable* t, const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp);
  void startMonitor(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m, uint32_t n);
  void stopMonitor(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  void reportDyn(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp);

 private:
  vorn_rmf2v::RMRccp* cls_;
  const vorn_rmf::RMPersAttrDefs* defs_;
  std::atomic<uint32_t> monitor_{0}, notify_{0};
};

// A resource's persistent attributes read by key from its class's table, their change
// notification, and its one dynamic attribute ConfigChanged (id 0, cleared when reported).
class ResourceAttrs {
 public:
  ResourceAttrs(vorn_rmf2v::RMRcp* r, const vorn_rmf::RMPersAttrDefs* defs, int32_t count)
      : r_(r), defs_(defs), count_(count) {}
  void enableNotify(vorn_rmf::RMBaseTable* t, vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                    uint32_t n);
  void disableNotify(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  void reportPers(vorn_rmf::RMBaseTable* t, const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp);
  void startMonitor(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m, uint32_t n);
  void stopMonitor(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  void reportDyn(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp);
  // After a change: the notified values go out; a monitored ConfigChanged becomes 1.
  void changed(const std::vector<vorn_rmf::rm_attribute_value>& v);
  bool notified(int32_t id) const { return notify_.load() & (1u << id); }

 private:
  vorn_rmf2v::RMRcp* r_;
  const vorn_rmf::RMPersAttrDefs* defs_;
  int32_t count_;
  std::atomic<uint32_t> monitor_{0}, notify_{0}, configChanged_{0};
};

// The row of a new response or association: its handle, Variety 1, the given values in request
// order (a NodeIDs value only when `keepNodeIds`), else a NodeIDs of the local node.
class NewRow {
 public:
  NewRow(const vn_resource_handle_t* h, const vorn_rmf::RMPersAttrDefs* defs, const vorn_rmf::rm_attribute_value* v,
         uint32_t n, int32_t nodeIdsId, bool keepNodeIds, uint64_t node);
  NewRow(const NewRow&) = delete;
  NewRow& operator=(const NewRow&) = delete;
  void addTo(vorn_rmf::RMBaseTable* t);

 private:
  std::vector<const char*> cols_;
  std::vector<vn_data_type_t> types_;
  std::vector<vn_value_t> data_;
  bool addNodeIds_;
  struct {
    uint32_t count = 1, reserved = 0;
    vn_value_t e;
  } ids_;
};

// Error record of message n with its inserts; traced. The caller releases it.
cu_error_t* pkgError(uint32_t code, int msg, const char* fn, ...);
void traceText(int cat, const char* fn, const char* text);
cu_error_t* checkError(const Check& k, const char* fn);

// Re-registration back-off after a failed session start: 1 s doubling to 60 s.
constexpr int kRetryFirstMs = 1000;
constexpr int kRetryMaxMs = 60000;
// A monitoring reference kept over a broker loss goes when no start came back in this time.
constexpr int kStaleMonitorSeconds = 120;

// ---- the audit writer ------------------------------------------------------------------

class ERAuditLog {
 public:
  // The local-scope session (0: none). A new session forgets the subsystem's handle, which
  // the next record looks up once.
  void setSession(vq_sess_hndl_t s);
  vq_sess_hndl_t session();
  int defineAuditSS();
  int defineAuditTP();
  // Never fails the caller; a record without a session or handle is dropped (traced).
  int addAuditRecord(const vn_structured_data_t* record) {
    post(record);
    return 0;
  }
  // The same; true when the record was handed to the broker.
  bool post(const vn_structured_data_t* record);
  int enumerateResources(vq_sess_hndl_t s, const char* cls, const char* select, vn_resource_handle_t* first,
                         uint32_t* count);
  static void traceErrorMsg(const char* fn, const char* text);
  static void addAuditRecord_cb(vq_sess_hndl_t s, void* rsp, void* arg);
  // What tests see: records sent and answers with an error.
  uint64_t sent() const { return sent_.load(); }
  uint64_t refused() const { return refused_.load(); }

 private:
  int vqdefineTP(vq_sess_hndl_t s, vq_attribute_t* attrs, uint32_t n);
  std::mutex m_;
  vq_sess_hndl_t session_ = 0;
  std::optional<vn_resource_handle_t> ss_;  // the "REACTRM" resource of this session
  static std::atomic<uint64_t> sent_, refused_;
};

// ---- sessions --------------------------------------------------------------------------

class CondSessions {
 public:
  struct Slot {
    vq_sess_hndl_t handle = 0;
    int status = 0;  // 0 closed, 1 open, 2 start failed, 3 no session of that scope (43)
    int dispatchDone = 1;
  };
  Slot* slot(int scope);
  Slot* startSession(int scope);
  void resetSessHndl(int scope);
  void endAllSessions();
  ~CondSessions() { endAllSessions(); }

 private:
  Slot slots_[3];  // scopes 1, 4, 2
};

class ConditionRccp;
class EventResponseRccp;
class AssociationRccp;

// The dispatch thread of one session opening.
class CondKVQRunnable : public vorn_rmf2v::RMRunnable {
 public:
  explicit CondKVQRunnable(ConditionRccp* c) : RMRunnable(0, 0, 1, 0), cls_(c) {}
  int run(void* arg) override;
  int scope = 1;

 private:
  ConditionRccp* cls_;
};

// ---- a condition -----------------------------------------------------------------------

class ConditionRcp : public vorn_rmf2v::RMRcp {
 public:
  ConditionRcp(const vn_resource_handle_t* h, ConditionRccp* c);
  ~ConditionRcp() override;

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

  ConditionRccp* cls() const;
  // Row access: values of the ids (pointer values owned by the caller through `keep`).
  struct Row {
    std::vector<vn_data_type_t> types;
    std::vector<vn_value_t> vals;
    ~Row();
    const char* text(size_t i) const { return types[i] == VN_CHAR_PTR ? vals[i].ptr_char : nullptr; }
  };
  // 0, or 290 with the mapped error in *err.
  int getPersResourceAttrsFromTable(const std::vector<int32_t>& ids, Row& row, cu_error_t** err);
  int checkIsLocked();

  // Event state (12.105), under mu_.
  void updateMonitorStatus(uint32_t flags);
  void updateEventOccur(EventOccurState s);
  void updateLastEvent(LastEventState s);
  void resetEventState(bool keepData);

  std::recursive_mutex mu_;
  uint32_t configChanged_ = 0, monitorStatus_ = 0;
  NodeList nodes_;
  EventOccurState occur_;
  LastEventState last_;
  std::atomic<uint32_t> dynMonitor_{0};
  std::atomic<uint32_t> persNotify_{0};
  uint32_t assocRefs_ = 0, monitorRefs_ = 0;
  int mgmtScope_ = 1;
  vq_reg_id_t regId_ = 0;
  bool registered_ = false;
  bool errorEvent_ = false;
  uint32_t noToggle_ = 0;
  // Callbacks running on this condition (under the class's live lock).
  int inCallback_ = 0;
  // Set when the broker link's loss stopped the event monitoring (the reference is kept).
  std::atomic<int64_t> staleSince_{0};
  // The registration's argument; owned by the class, valid for the process.
  struct CondRef* ref_ = nullptr;
};

// What the broker is handed as the registration's argument: the class and the condition's
// handle, looked up at each event so that a removed condition is never touched.
struct CondRef {
  ConditionRccp* cls;
  vn_resource_handle_t handle;
};

// ---- the class -------------------------------------------------------------------------

class ConditionRccp : public vorn_rmf2v::RMRccp {
 public:
  ConditionRccp(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
  ~ConditionRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return classTable_.get(); }
  vorn_rmf::RMBaseTable* resTable() { return resTable_.get(); }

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
  void enablePersClassAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void connectionChanged(int) override {}
  void processConnectionChange(int state);

  // The name rules: 0, 272, 275 or 290 with *err set (unless 0).
  int validateResourceName(const char* name, cu_error_t** err);
  // The broker's check of a registration's expressions; 0 or 307 with *err.
  int validateKVQregSyntax(const char* cls, const char* sel, const char* expr, const char* rearm,
                           const std::vector<std::optional<std::string>>& nodes, cu_error_t** err);
  // Conditions on this manager's own classes are refused: registering one would wait for the
  // manager's only command thread.
  static bool isOwnClass(const char* cls);

  int StartUp();
  int regKVQ(ConditionRcp* c, uint32_t opts);
  int unregKVQ(ConditionRcp* c, uint32_t opts);
  int regKVQ_I(ConditionRcp* c, vq_sess_hndl_t s, cu_error_t** err);
  int unregKVQ_I(ConditionRcp* c, vq_sess_hndl_t s, cu_error_t** err);
  void KVQdispatch(int scope);
  void doRptSessLost(int scope, vq_sess_hndl_t lost);
  void processClusterCfg();
  void regAdjust(int scope);
  void queryEventStatus(ConditionRcp* c, vorn_rmf2v::RMActionResponse* rsp);
  static void cond_event_cb(vq_sess_hndl_t s, vq_event_2_t* ev, void* arg);
  void eventCallback(ConditionRcp* c, vq_event_2_t* ev);

  // Audit records.
  void packLog(ConditionRcp* c, uint32_t templateId, std::vector<std::string> fields);
  void packEventLog(int64_t sec, int64_t usec, uint32_t flags, const std::string& cond, const std::string& rsrc,
                    const std::optional<std::string>& node);
  // True when the record was handed to the broker.
  bool makeAuditRecord(uint32_t templateId, uint32_t category, uint32_t extra, const std::vector<AuditValue>& v);
  ERAuditLog& audit() { return audit_; }

  // Removal of one condition: row, registration, object; null or the error.
  cu_error_t* undefine(const vn_resource_handle_t* h, bool* wasBound);
  std::recursive_mutex classMutex_;
  CondSessions sessions_;

  // The association class's hooks (12.141): 0, or the error in *err.
  int validateCondRH(const vn_resource_handle_t* h);
  int regCondRcp(const vn_resource_handle_t* h, cu_error_t** err);
  int unregCondRcp(const vn_resource_handle_t* h, cu_error_t** err);
  // The other two classes, set by their start; cleared when they go.
  std::atomic<EventResponseRccp*> er_{nullptr};
  std::atomic<AssociationRccp*> assoc_{nullptr};

  // For tests: the dispatch threads started and ended so far.
  int dispatchStarted() { std::lock_guard<std::mutex> g(dispM_); return dispStarted_; }

 private:
  friend class ConditionRcp;
  // A live condition for the handle, counted as in a callback until release(); null when gone.
  ConditionRcp* acquire(const vn_resource_handle_t& h);
  void release(ConditionRcp* c);
  void forget(ConditionRcp* c);  // no new callbacks; waits (bounded) for running ones
  void openedSession(int scope, vq_sess_hndl_t h);
  void assignEventCBthread(int scope);
  bool localAlive();
  void retryLoop();
  void wakeRetry(bool failed);
  std::optional<std::string> classDisplayName(vq_sess_hndl_t s, const char* cls);
  std::optional<std::string> dattrDisplayName(vq_sess_hndl_t s, const char* cls, const char* attr);
  bool isPattrExisted(vq_sess_hndl_t s, const char* cls, const char* attr);

  vorn_rmf::RMTree* tree_;
  std::unique_ptr<vorn_rmf::RMBaseTable> classTable_, resTable_;
  ClassAttrs classAttrs_;
  std::atomic<bool> stopping_{false};
  ERAuditLog audit_;

  std::mutex liveM_;
  std::condition_variable liveCv_;
  std::map<std::string, ConditionRcp*> live_;
  std::vector<std::unique_ptr<CondRef>> refs_;

  std::mutex dispM_;
  std::condition_variable dispCv_;
  int dispStarted_ = 0, dispEnded_ = 0;
  std::vector<std::unique_ptr<CondKVQRunnable>> runnables_;

  // Retries of registrations that could not be made (no session): a thread of its own.
  std::mutex retryM_;
  std::condition_variable retryCv_;
  bool retryWanted_ = false, retryStop_ = false;
  int retryDelayMs_ = kRetryFirstMs;
  std::thread retryThread_;
};

// ---- event responses -------------------------------------------------------------------

enum ERPersId { kERHandle, kERName, kERVariety, kERActions, kERNodeIDs, kERLocked, kERNumPers };

// Bounds on the commands (settable in the daemon's environment for tests and sites): a command
// beyond the queue's bound is not run (recorded, counted); a command runs at most the limit,
// then its process group is killed (exit code 137); a stop waits this long for the workers
// after killing what runs.
constexpr size_t kDefaultQueueMax = 1024;
constexpr unsigned kDefaultRunLimitSeconds = 300;
constexpr int kStopWaitSeconds = 10;
constexpr int kWorkers = 4;
// The file of the commands accepted and not ended (rewritten at the start, emptied whenever no
// command is open): what a killed manager leaves there gets its record at the next start.
constexpr const char* kJournalDir = "/var/vn/IW/run/vq/ZRQ.REACTRM";
constexpr const char* kJournalPath = "/var/vn/IW/run/vq/ZRQ.REACTRM/commands";

class ERJournal {
 public:
  ~ERJournal();
  // Reads what a previous run left, rewrites the file with only that and opens it for the
  // frames to come. Without the file every step below is a no-op (traced once).
  std::vector<JournalEntry> open(const std::string& path);
  // Gives the entry its id and writes it.
  void accepted(JournalEntry& e);
  void started(uint64_t id);
  void ended(uint64_t id);

 private:
  void put(JournalStep step, const JournalEntry& e);
  std::mutex m_;
  int fd_ = -1;
  uint64_t next_ = 1;
  size_t open_ = 0;
};

// One action of one response for one event, run once by a worker as root.
class RunCommand : public vorn_base::CCommand {
 public:
  // Where the records go: ConditionRccp::makeAuditRecord (template, category, values); true
  // when the record was handed to the broker.
  using RecordFn = std::function<bool(uint32_t, uint32_t, const std::vector<AuditValue>&)>;
  RunCommand(RecordFn record, std::shared_ptr<const Event> ev, const Action& a, uint32_t outFlags, unsigned limitMs);
  // The whole run: will-run record, the command, the outcome record; never throws. The journal
  // (when given) sees it start and end.
  void startCommand(ERJournal* j);
  // The record of a command that is not run, and its end in the journal.
  void notRun(Unrun why, size_t queueMax, ERJournal* j);
  void outputCapture(const char* out, int outLen, const char* err, int errLen) override;
  void commandComplete(int) override {}
  void commandError(std::exception& e) override;
  const std::vector<std::string>& environment() const { return env_; }
  // What the journal keeps of it (its id once accepted).
  JournalEntry& entry() { return entry_; }

 private:
  RecordFn record_;
  std::shared_ptr<const Event> ev_;
  std::string command_;
  uint32_t checkRc_;
  int32_t expected_;
  uint32_t outFlags_;
  std::vector<std::string> env_;
  KeptOutput out_, err_;
  JournalEntry entry_;
};

class ERCommandQ {
 public:
  explicit ERCommandQ(size_t max, ERJournal* j = nullptr) : max_(max), journal_(j) {}
  // False when the queue is full or stopped: the command is not run, and recorded so.
  bool AddRunCommand(std::unique_ptr<RunCommand> c);
  // One worker step: waits for, takes and runs one command; returns at once once stopped.
  void AssignRunCommand();
  // Stop: wakes every worker and kills the commands that run.
  void signalWaitThreads();
  // After the workers ended: the commands still queued are recorded as not run.
  void drain();
  // The commands not run by reason (Unrun order), the outcomes recorded unknown.
  uint64_t notRun(Unrun why) const { return notRun_[size_t(why)].load(); }
  void countUnrun(Unrun why) { ++notRun_[size_t(why)]; }
  size_t queued();
  size_t max() const { return max_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<RunCommand>> q_;
  std::vector<RunCommand*> running_;
  bool stop_ = false;
  size_t max_;
  ERJournal* journal_;
  std::atomic<uint64_t> notRun_[4] = {};
};

class ERThread : public vorn_rmf2v::RMRunnable {
 public:
  ERThread() : RMRunnable(0, 0, 1, 0) {}
  int run(void* arg) override;
};

class EventResponseRcp : public vorn_rmf2v::RMRcp {
 public:
  EventResponseRcp(const vn_resource_handle_t* h, EventResponseRccp* c);
  void getAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                          uint32_t n) override;
  void enablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) override;
  void disablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                            uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                    uint32_t n) override;
  void stopMonitoringResourceAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  EventResponseRccp* cls() const;
  int checkIsLocked();
  // Queues the actions of this response that answer the event; adds one per command to *count.
  void RunCommands(const std::shared_ptr<Event>& ev, int* count);

  ResourceAttrs attrs_;
};

class EventResponseRccp : public vorn_rmf2v::RMRccp {
 public:
  EventResponseRccp(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
  ~EventResponseRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return classTable_.get(); }
  vorn_rmf::RMBaseTable* resTable() { return resTable_.get(); }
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
  void setClassAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                               uint32_t n) override;
  void invokeClassAction(vorn_rmf2v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void enablePersClassAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void connectionChanged(int) override {}

  // Queue and workers, then the association class's start.
  int StartUp(AssociationRccp* assoc);
  // Takes the event; 0.
  int QueueEvent(std::shared_ptr<Event> ev);
  void ValidateActions(const vn_value_t& actions, const char* fn, cu_error_t** err);
  // 0 when a response has the handle, else 1.
  int ValidateERRH(const vn_resource_handle_t* h);
  // 0 valid and free; 1 used (its handle into *h when given) or a table failure; 0x18000 invalid.
  int validateResourceName(const char* name, cu_error_t** err, vn_resource_handle_t* h);
  void cancelCmdThreads();
  void runEventResponse(vorn_rmf2v::RMActionResponse* rsp, const vn_structured_data_t* in);

  void workerLoop();
  // The records of what the journal held at the start (once the audit writer has its session;
  // those not handed on wait for the next opening).
  void recordLeftovers();
  ConditionRccp* cond() const { return cond_.load(); }
  void forgetCondition() { cond_ = nullptr; }
  std::shared_mutex tableLock_;
  std::unique_ptr<ERCommandQ> queue_;
  unsigned runLimitMs_ = kDefaultRunLimitSeconds * 1000;
  ClassAttrs classAttrs_;

 private:
  vorn_rmf::RMTree* tree_;
  std::unique_ptr<vorn_rmf::RMBaseTable> classTable_, resTable_;
  std::atomic<ConditionRccp*> cond_{nullptr};
  std::atomic<bool> stop_{false};
  std::mutex endM_;
  std::condition_variable endCv_;
  int started_ = 0, ended_ = 0;
  std::vector<std::unique_ptr<ERThread>> threads_;
  ERJournal journal_;
  std::mutex leftM_;
  std::vector<JournalEntry> leftovers_;
};

// ---- associations ------------------------------------------------------------------------

enum AssocPersId {
  kASHandle, kASName, kASVariety, kASActiveFlag, kASConditionHandle, kASERHandle, kASNodeIDs, kASLocked, kASNumPers
};

class AssociationRcp : public vorn_rmf2v::RMRcp {
 public:
  AssociationRcp(const vn_resource_handle_t* h, AssociationRccp* c);
  void getAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(vorn_rmf2v::RMAttributeIdResponse* rsp, const vorn_rmf::rm_attribute_value* v,
                          uint32_t n) override;
  void enablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                           uint32_t n) override;
  void disablePersResourceAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                            uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                    uint32_t n) override;
  void stopMonitoringResourceAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;

  AssociationRccp* cls() const;
  int getPersResourceAttrsFromTable(const std::vector<int32_t>& ids, ConditionRcp::Row& row, cu_error_t** err);
  int setPersResourceAttrsToTable(const std::vector<vorn_rmf::rm_attribute_value>& v, cu_error_t** err);
  int checkIsLocked();
  int undefineThisFromTable(cu_error_t** err);
  void reportConfigChanged(const std::vector<vorn_rmf::rm_attribute_value>& v);

  ResourceAttrs attrs_;
  uint32_t registered_ = 0;  // under the class lock
};

class AssociationRccp : public vorn_rmf2v::RMRccp {
 public:
  AssociationRccp(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
  ~AssociationRccp() override;

  vorn_rmf::RMBaseTable* getClassTable() override { return classTable_.get(); }
  vorn_rmf::RMBaseTable* resTable() { return resTable_.get(); }
  void enumerateResources(vorn_rmf2v::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(vorn_rmf2v::RMEnumResourcesResponse* rsp, const char* select) override;
  void validateResourceHandles(vorn_rmf2v::RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void defineResource(vorn_rmf2v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                      const vorn_rmf::rm_attribute_value* v, uint32_t n) override;
  void undefineResources(vorn_rmf2v::RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void getClassAttributeValues(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void invokeClassAction(vorn_rmf2v::RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void enablePersClassAttrsNotification(vorn_rmf2v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                        uint32_t n) override;
  void disablePersClassAttrsNotification(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                         uint32_t n) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(vorn_rmf2v::RMAttributeValueResponse* rsp, const vorn_rmf::rm_monitoring_data* m,
                                 uint32_t n) override;
  void stopMonitoringClassAttrs(vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf2v::RMAttributeValueResponse* rsp) override;
  void connectionChanged(int) override {}

  int StartUp();
  int registerActiveRes();
  void propagateEvent(const EventInput& ev);
  void deleteRHfromTable(int kind, const vn_resource_handle_t* h);
  int validateAssoUnique(const vn_resource_handle_t* cond, const vn_resource_handle_t* er, cu_error_t** err);
  void setActiveFlags(vorn_rmf2v::RMActionResponse* rsp, const vn_structured_data_t* in);
  // Under the class lock: the count of active associations drives the idle timer.
  void countUp();
  void countDown();
  uint32_t activeCount() const { return activeCount_.load(); }

  std::recursive_mutex classMutex_;
  ClassAttrs classAttrs_;
  ConditionRccp* condClass();
  EventResponseRccp* erClass();

 private:
  vorn_rmf::RMTree* tree_;
  std::unique_ptr<vorn_rmf::RMBaseTable> classTable_, resTable_;
  std::atomic<uint32_t> activeCount_{0};
};

// ---- the control point -----------------------------------------------------------------

extern const vn_rmframe::DaemonSettings kSettings;

class ReactRMVuva : public vn_rmframe::FrameVuva {
 public:
  ReactRMVuva();
  ~ReactRMVuva() override;
  void connectionChanged(int state) override;
  void asyncError(int level, uint32_t errorId, const cu_error_t* err) override;
  // UTF-8 text of catalogue message n, or none.
  std::optional<std::string> getSysUtf8Msg(int n);
  std::string getSysMsg(int n);
  int convUtf8ToSys(const char* in, char** out);
  int convSysToUtf8(const char* in, char** out);

 private:
  cu_iconv_t* utf8ToSys_ = nullptr;
  cu_iconv_t* sysToUtf8_ = nullptr;
  std::mutex catM_;  // the catalogues are opened once, whoever asks first
  nl_catd catalog_ = nl_catd(-1), utf8Catalog_ = nl_catd(-1);
  // Looked for once, found or not: a missing catalogue is not searched for again per message.
  bool catalogTried_ = false, utf8CatalogTried_ = false;
};

vorn_rmf2v::RMRccp* initCondition(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
vorn_rmf2v::RMRccp* initEventResponse(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);
vorn_rmf2v::RMRccp* initAssociation(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v);

}  // namespace react

#endif
