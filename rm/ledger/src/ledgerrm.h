// ZRQ.LedgerRMd: its frame settings, the audit subsystems (ZRQ.AuditLog) that own the audit log
// file, and the templates (ZRQ.AuditLogTemplate) that give records their fields.
//
// Lock order, wherever they nest: template class lock, log lock, audit-log class lock,
// subsystem lock. Nothing takes the log lock while holding the audit-log class lock or a
// subsystem lock.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_expr.h"
#include "vn/ledger_file.h"
#include "vn/ledger_format.h"
#include "vn/ledger_index.h"
#include "vn/ledger_msgs.h"
#include "vn/rm_frame.h"
#include "vn/rmf2v.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"

namespace ledgerrm {

using ledger::pTrace;
using vorn_rmf::rm_attribute_value;
using vorn_rmf::RMBaseTable;
using vorn_rmf2v::RMActionResponse;
using vorn_rmf2v::RMAttributeIdResponse;
using vorn_rmf2v::RMAttributeValueResponse;
using vorn_rmf2v::RMDefineResourceResponse;
using vorn_rmf2v::RMEnumResourcesResponse;
using vorn_rmf2v::RMRccp;
using vorn_rmf2v::RMRcp;
using vorn_rmf2v::RMSimpleResponse;
using vorn_rmf2v::RMUndefineResourcesResponse;
using vorn_rmf2v::RMValidateResourceHandlesResponse;
using vorn_rmf2v::RMVuva;

enum { TR_ERRORS = 0, TR_INFO = 1 };
constexpr const char* kRmName = "ZRQ.LedgerRM";
constexpr const char* kAuditLogPath = "/var/vn/IW/run/vq/ZRQ.LedgerRM/auditlog";
constexpr const char* kAuditLogBakPath = "/var/vn/IW/run/vq/ZRQ.LedgerRM/auditlog.bak";

extern const vn_rmframe::DaemonSettings kLedgerSettings;

class LedgerRMDaemon : public vn_rmframe::FrameDaemon {
 public:
  explicit LedgerRMDaemon(const vn_rmframe::DaemonSettings& s) : FrameDaemon(s, 0) {}
};
class LedgerRMVuva : public vn_rmframe::FrameVuva {
 public:
  LedgerRMVuva(const vn_rmframe::DaemonSettings& s, int v) : FrameVuva(s, v) {}
};

RMRccp* initAuditLog(const char* name, vorn_rmf::rm_object_type t, RMVuva* cp);
RMRccp* initAuditLogTemplate(const char* name, vorn_rmf::rm_object_type t, RMVuva* cp);
// main's step 4: both class control points (log, then template), then the file.
void prepareLedger(vn_rmframe::FrameVuva* cp);
// The daemon and control point objects of this manager and its start step.
vn_rmframe::DaemonHooks ledgerHooks();

// ZRQ.AuditLog attribute ids.
enum : int32_t {
  A_Name, A_ResourceHandle, A_Variety, A_MessageCatalog, A_MessageSet, A_DescriptionId, A_DescriptionText,
  A_RetentionPeriod, A_MaxSize, A_SubsystemId, A_NodeIDs, A_Count
};
enum : int32_t { D_ConfigChanged, D_RecordsAdded, D_RecordsRemoved, D_LastSeqNumber, D_Count };
enum : int32_t { C_ResourceDefined, C_ResourceUndefined, C_ConfigChanged };

class AuditLogRcp;
class AuditLogTemplateRcp;

// The error answered for one attribute, action or handle; released here.
void answer(RMActionResponse* rsp, uint32_t actionId, cu_error_t* e);
// After a listing: the memory its answers left free goes back to the system.
void releaseListingMemory();

class AuditLogRccp : public RMRccp, public ledger::Schema {
 public:
  AuditLogRccp(const char* className, vorn_rmf::rm_object_type t, RMVuva* cp);
  ~AuditLogRccp() override;

  RMBaseTable* getClassTable() override { return clsTable_.get(); }
  void validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts, const rm_attribute_value* v,
                      uint32_t n) override;
  void undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void refreshConfig(RMSimpleResponse* rsp) override;
  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  void invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;

  // What the log reads records by (log lock held by the caller).
  const std::vector<uint32_t>* fields(uint32_t subsystem, uint32_t templateId) const override;

  // ---- the log ----
  void prepareFile();
  int rdlock_log();
  int wrlock_log();
  int unlock_log();
  AuditLogRcp* findSubsystem(const char* name);
  AuditLogRcp* subsystemAt(uint32_t id);
  uint32_t getLangIndex(const std::string& locale);
  std::string getLang(uint32_t pos);
  // The callback returns 1 when it removed the record. Records whose stored offsets lead out of
  // their block are passed over; with `views` (a callback that reads each record through
  // AuditLogFile::view, which makes the same checks and passes such a record over itself) and
  // no selection, the record is handed over unchecked so that it is not read twice.
  using ScanFn = std::function<int(ledger::RecHdr*, AuditLogRcp*, AuditLogTemplateRcp*)>;
  void scanAllRecords(const cu_expr_t* e, const std::vector<uint8_t>* bitmap, bool rebuild, const ScanFn& fn,
                      bool views = false);
  void scanSSRecords(uint32_t ss, const cu_expr_t* e, const std::vector<uint8_t>* bitmap, bool rebuild,
                     const ScanFn& fn, bool views = false);
  void scanTPRecords(uint32_t ss, uint32_t tid, const cu_expr_t* e, const std::vector<uint8_t>* bitmap,
                     bool rebuild, const ScanFn& fn);
  // Under the caller's log lock when it holds one, else under the read lock.
  int64_t getLastSeqNumber(uint32_t ss);
  uint32_t recordsOf(uint32_t ss);
  ledger::AuditLogFile* log() { return log_.get(); }

  // ---- records ----
  void getRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  void deleteRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  // All ones: every subsystem. Takes the write lock.
  void pruneByTime(uint32_t ss);
  // Caller holds the write lock; RecordsRemoved is reported before they return.
  uint64_t deleteSSRecordsByTime(uint32_t ss, int64_t threshold);
  uint64_t deleteSSRecordsBySize(uint32_t ss, int64_t bytes);
  // Both of them: the file layer's removal `del` (time or size) at `limit`, each record noted.
  using SSRemoval = uint64_t (ledger::AuditLogFile::*)(uint32_t, int64_t, const std::function<void(ledger::RecHdr*)>&);
  uint64_t deleteSSRecordsWith(SSRemoval del, uint32_t ss, int64_t limit);
  // A deletion context whose ranges go to the subsystems' monitors.
  ledger::DeletionContext deletionContext();
  // Removes one record (write lock held) and notes it in `dc`.
  void removeNoted(ledger::RecHdr* rec, AuditLogRcp* ss, ledger::DeletionContext& dc);
  RMBaseTable* resTable() { return resTable_.get(); }

 private:
  friend class AuditLogRcp;
  void scan(int mode, uint32_t ss, uint32_t tid, const cu_expr_t* e, const std::vector<uint8_t>* bitmap, bool rebuild,
            const ScanFn& fn, bool views = false);
  // The same for any callable: a listing's callback is called straight, not through ScanFn.
  template <class Fn>
  void scanWith(int mode, uint32_t ss, uint32_t tid, const cu_expr_t* e, const std::vector<uint8_t>* bitmap,
                bool rebuild, Fn&& fn, bool views);
  bool matches(ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp* tp, const cu_expr_t* e,
               const std::vector<uint8_t>* bitmap);
  void raiseClass(int32_t id);

  std::unique_ptr<RMBaseTable> clsTable_, resTable_;
  ledger::SubsystemIndex<AuditLogRcp> ssIndex_;
  ledger::LangIndex lang_;
  std::unique_ptr<ledger::AuditLogFile> log_;
  pthread_rwlock_t logLock_;
};

class AuditLogRcp : public RMRcp {
 public:
  AuditLogRcp(const vn_resource_handle_t* h, AuditLogRccp* c, std::string name, uint32_t ssid, std::string catalog,
              uint32_t set, uint32_t descId, int64_t retention, int64_t limit);

  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  void invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;

  const std::string& name() const { return name_; }
  uint32_t id() const { return ssid_; }
  AuditLogRccp* cls() const { return rccp_; }

  // Field table and template index (subsystem lock inside).
  uint16_t addField(const std::string& n, uint32_t type, uint32_t descId, uint32_t dispId, uint32_t props);
  int findField(const std::string& n);
  void removeField(uint32_t pos);
  void setTPIndexEntry(uint32_t tid, AuditLogTemplateRcp* t);
  AuditLogTemplateRcp* templateAt(uint32_t tid);
  uint32_t getNumTemplates();
  uint32_t fieldCount();
  bool fieldAt(uint32_t pos, ledger::FieldTable::Field& out);

  // The text of message `num` in the language at `lang`; `def` when no catalogue has it.
  std::string getMessage(uint32_t lang, uint32_t num, const char* def);
  int64_t getThresholdTime() const;
  int64_t retention() const { return retention_.load(); }
  int64_t limit() const { return limit_.load(); }

  void addRecord(RMActionResponse* rsp, const vn_structured_data_t* in);
  void getRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  void deleteRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  // Removal of a template: its records go (write lock held by the caller).
  void deleteAllRecords(uint32_t tid);
  // The newest sequence number was removed: LastSeqNumber is walked for again.
  void seqRemoved(int64_t seq);
  void reportRemoved(const std::vector<int64_t>& bounds);
  void raise(int32_t id);

 private:
  AuditLogRccp* rccp_;
  std::string name_, catalog_;
  uint32_t ssid_, set_, descId_;
  std::atomic<int64_t> retention_, limit_;
  std::recursive_mutex m_;  // field table, template index, message cache
  ledger::FieldTable fields_;
  std::vector<AuditLogTemplateRcp*> tp_ = std::vector<AuditLogTemplateRcp*>(16);
  ledger::MessageCache msgs_;
  std::atomic<int64_t> lastSeq_{0};
  std::atomic<bool> lastSeqValid_{false};
};

// One template: its fields' positions in the subsystem's field table, the field map the
// evaluator reads records through, and the record skeleton retrieval fills.
class AuditLogTemplateRcp : public RMRcp {
 public:
  struct FieldDef {
    std::string name;
    uint32_t type, dispId, descId, props;
    std::string disp, desc;
  };
  AuditLogTemplateRcp(const vn_resource_handle_t* h, RMRccp* c, AuditLogRcp* ss, uint32_t tid, uint32_t fmtId,
                      std::string fmt, uint32_t inserts, const vn_array_t* fieldDefs);
  ~AuditLogTemplateRcp() override;

  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;

  AuditLogRcp* subsystem() const { return ss_; }
  uint32_t templateId() const { return tid_; }
  uint32_t formatId() const { return fmtId_; }
  const std::string& formatText() const { return fmt_; }
  uint32_t insertCount() const { return inserts_; }
  const std::vector<uint32_t>& types() const { return types_; }
  const std::vector<FieldDef>& defs() const { return defs_; }
  const std::vector<uint16_t>& positions() const { return pos_; }
  const cu_expr_slot_map_t* fieldMap() const { return map_.data(); }
  bool checkFieldCompat(const std::vector<uint8_t>& bitmap) const;
  // Record skeleton, one user at a time.
  std::vector<vn_structured_data_element_t>& getSkeleton();
  void relSkeleton();
  // The template's fields leave the field table (one use each).
  void releaseFields();

 private:
  AuditLogRcp* ss_;
  uint32_t tid_, fmtId_, inserts_;
  std::string fmt_;
  std::vector<FieldDef> defs_;
  std::vector<uint32_t> types_;
  std::vector<uint16_t> pos_;
  std::vector<cu_expr_slot_map_t> map_;
  std::vector<uint8_t> bitmap_;
  std::vector<vn_structured_data_element_t> skeleton_;
  std::mutex skelM_;
  bool skelInUse_ = false;
  bool fieldsHeld_ = false;
};

class AuditLogTemplateRccp : public RMRccp {
 public:
  AuditLogTemplateRccp(const char* className, vorn_rmf::rm_object_type t, RMVuva* cp);
  ~AuditLogTemplateRccp() override;
  RMBaseTable* getClassTable() override { return clsTable_.get(); }
  void validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                               uint32_t n) override;
  void defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts, const rm_attribute_value* v,
                      uint32_t n) override;
  void undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                         const vn_resource_handle_t* h, uint32_t n) override;
  void refreshConfig(RMSimpleResponse* rsp) override;
  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  RMBaseTable* resTable() { return resTable_.get(); }

 private:
  AuditLogRccp* audit();
  std::unique_ptr<RMBaseTable> clsTable_, resTable_;
};

// Shared attribute-request helpers.
struct AttrDefs {
  const vorn_rmf::RMPersAttrDefs* defs;
  int32_t n;
};
// Reads `ids` from the row of `h` and answers them in the order asked (each valid id read once);
// `special` may answer an id itself (true).
void readRow(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrDefs t, RMBaseTable* table,
             const vn_resource_handle_t* h, const std::function<bool(int32_t, rm_attribute_value&)>& special);
// The client's message language position in `cls`'s language index.
uint32_t clientLang(vorn_rmf::core::RMResponse* rsp, AuditLogRccp* cls);
// What both classes answer alike: handles, the one read-only class attribute Variety.
void validateHandles(RMRccp* c, RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h, uint32_t n);
void getVarietyAttrs(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, RMBaseTable* table);
void setReadOnlyClassAttrs(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n);
// Local node id check of a NodeIDs value: one element, this node.
bool nodeIdsOk(const vn_value_t& v, uint64_t node);
// The NodeIDs value of a row a define makes without one: this node alone.
struct LocalNodeIds {
  explicit LocalNodeIds(uint64_t node) {
    auto* a = reinterpret_cast<vn_array_t*>(buf);
    a->element_count = 1;
    a->reserved = 0;
    a->elements[0].val_uint64 = node;
    value.ptr_array = a;
  }
  alignas(vn_array_t) unsigned char buf[sizeof(vn_array_t) + sizeof(vn_value_t)];
  vn_value_t value{};
};

template <class Fn>
void AuditLogRccp::scanWith(int mode, uint32_t ssid, uint32_t tid, const cu_expr_t* e,
                            const std::vector<uint8_t>* bitmap, bool rebuild, Fn&& fn, bool views) {
  if (!log_) return;
  if (rebuild) {
    if (mode == 0) {
      std::lock_guard<RMControlPoint> g(*this);
      for (uint32_t i = 0; i < ssIndex_.size(); ++i)
        if (ssIndex_.used(i)) log_->countsOf(i).earliest = ledger::kNoTime;
    } else {
      log_->countsOf(ssid).earliest = ledger::kNoTime;
    }
  }
  // Records come in long runs of one subsystem and template: the last one found is asked first.
  // It stays while the scan runs: a template leaves the index only under the write lock.
  uint32_t lastS = 0, lastT = 0;
  AuditLogRcp* lastSs = nullptr;
  AuditLogTemplateRcp* lastTp = nullptr;
  log_->scan([&](ledger::RecHdr* rec) {
    uint32_t s = ledger::AuditLogFile::subsystemOf(rec);
    if (mode != 0 && s != ssid) return false;
    uint32_t t = ledger::AuditLogFile::templateOf(rec);
    AuditLogRcp* ss;
    AuditLogTemplateRcp* tp;
    if (lastTp && s == lastS && t == lastT) {
      ss = lastSs, tp = lastTp;
    } else {
      ss = subsystemAt(s);
      tp = ss ? ss->templateAt(t) : nullptr;
      if (tp) lastS = s, lastT = t, lastSs = ss, lastTp = tp;
    }
    if (!tp) return false;
    int removed = 0;
    bool visit = mode != 2 || t == tid;
    if (visit && ((views && !e) || log_->recordSound(rec, tp->types())) && matches(rec, ss, tp, e, bitmap))
      removed = fn(rec, ss, tp);
    if (!removed && rebuild) {
      int64_t& earliest = log_->countsOf(s).earliest;
      earliest = std::min(earliest, ledger::AuditLogFile::timeOf(rec));
    }
    return removed != 0;
  });
}

}  // namespace ledgerrm
