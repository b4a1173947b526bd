// The framework's core: the manager's control point and link to the broker (RMVuva), class
// and resource control points (RMRccp, RMRcp) and the response objects their operations fill.
// One implementation serves both interface versions; vn/rmf2v.h and vn/rmf3v.h name it.
//
// Threads: one I/O thread per RMVuva reads and writes the broker's socket; one event thread
// calls connectionChanged/asyncError/KVQMessageReceived in arrival order; command threads (as
// many as the manager starts) take one command message at a time. Every call into manager
// code runs inside a handler: what it throws answers the open items with the mapped error.
// The framework holds none of its own locks while it calls a manager.
#ifndef VN_RMF_CORE_H
#define VN_RMF_CORE_H

#include <cxxabi.h>
#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_error.h"
#include "vn/forced_unwind.h"
#include "vn/rm_wire.h"
#include "vn/rmf_classdefs.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_schedule.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_values.h"
#include "vn/rmf_verupd.h"
#include "vn/vorn_base.h"

namespace vorn_rmf {
class RMBaseTable;
class RMTree;
struct RMClassDef;
}

namespace vorn_rmf::core {

class RMVuva;
class RMRccp;

// Operation numbers handed to getTargetNodeId.
enum RMClassOps {
  RM_CLSOPS_ENUMERATE_RESOURCES = 1,
  RM_CLSOPS_ENUMERATE_SELECT_RESOURCES = 2,
  RM_CLSOPS_VALIDATE_RESOURCE_HANDLES = 3,
  RM_CLSOPS_DEFINE_RESOURCE = 4,
  RM_CLSOPS_UNDEFINE_RESOURCES = 5,
  RM_CLSOPS_REFRESH_CONFIG = 6,
  RM_CLSOPS_GET_ATTRIBUTE_VALUES = 7,
  RM_CLSOPS_SET_ATTRIBUTE_VALUES = 8,
  RM_CLSOPS_INVOKE_ACTION = 9,
  RM_CLSOPS_ENABLE_PERS_ATTR_NOTIFICATION = 10,
  RM_CLSOPS_DISABLE_PERS_ATTR_NOTIFICATION = 11,
  RM_CLSOPS_START_MONITORING = 12,
  RM_CLSOPS_STOP_MONITORING = 13,
  RM_CLSOPS_SET_ACL = 14,
  RM_CLSOPS_GET_NEW_RES_ACL = 15,
  RM_CLSOPS_SET_NEW_RES_ACL = 16,
  RM_CLSOPS_START_MONITORING_MATCH_SET = 17,
  RM_CLSOPS_STOP_MONITORING_MATCH_SET = 18,
  RM_CLSOPS_GET_ACL = 19
};
enum RMResourceOps {
  RM_RESOPS_GET_ATTRIBUTE_VALUES = 0,
  RM_RESOPS_SET_ATTRIBUTE_VALUES = 1,
  RM_RESOPS_INVOKE_ACTION = 2,
  RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION = 3,
  RM_RESOPS_START_MONITORING = 4,
  RM_RESOPS_ONLINE = 5,
  RM_RESOPS_OFFLINE = 6,
  RM_RESOPS_RESET = 7,
  RM_RESOPS_GET_ACL = 8,
  RM_RESOPS_SET_ACL = 9,
  RM_RESOPS_DISABLE_PERS_ATTR_NOTIFICATION = 10,
  RM_RESOPS_STOP_MONITORING = 11
};
class RMRcp;
class RMControlPoint;
struct Unit;

// ---- Responses -------------------------------------------------------------------------

class RMResponse {
 public:
  virtual ~RMResponse();
  // Sends what was added; nothing may be added afterwards.
  void complete();
  void completeWithError(const cu_error_t* err);
  int getClientLocale(int selector, int category, const char** locale);
  int getClientSecurityInfo(const void** buf, uint32_t* len);
  bool isCompleted() const;
  // The answer is "served by node `nodeId`" instead (completes). One the broker would close the
  // link on (this node, a divided class, a batch member) is answered "cannot redirect".
  void redirect(uint64_t nodeId);

  // Framework side: answers the items left open (the code's "no answer" form) and sends.
  void finish(const cu_error_t* err, bool fromException);

 protected:
  RMResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t cmdIndex, const wire::Target& t, uint16_t code);
  RMResponse(const RMResponse& of, uint16_t code);  // same command, another answer, never sent
  // Called under the lock, before sending: fills what is still open.
  virtual void fillOpen(const wire::ErrorInfo* err) = 0;
  void send(wire::Response& r);  // under the lock
  wire::ErrorInfo errorOf(const cu_error_t* err);
  bool inBatch() const;
  // "Member not carried out" (0x10016) only where the broker takes it: a batch member's last
  // response (define, set); anywhere else it becomes 0x18001.
  void fixBatchError(std::optional<wire::ErrorInfo>& e, bool allowed);

  mutable std::mutex m_;
  RMVuva* vuva_;
  std::shared_ptr<Unit> unit_;
  uint16_t classId_;
  wire::Response rsp_;
  bool completed_ = false;
  std::string locale_;
  bool localeRead_ = false;
  bool collect_ = false;
  bool answered_ = false;  // fillOpen sent the last response itself
};

class RMSimpleResponse : public RMResponse {
 public:
  RMSimpleResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code);
  void respond(const cu_error_t* err);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
};

class RMEnumResourcesResponse : public RMResponse {
 public:
  RMEnumResourcesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code);
  void addHandles(const vn_resource_handle_t* h, uint32_t n);
  // The same, the list taken (and most often made the answer's own, not copied).
  void addHandles(std::vector<vn_resource_handle_t>&& hs);
  void addHandle(const vn_resource_handle_t* h) { addHandles(h, 1); }
  void addError(const cu_error_t* err);
  // The handles of the table's rows the selection picks (null or "": every row), or the
  // error when the selection does not compile or the table cannot be read.
  void addSelected(RMBaseTable* table, const char* select);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
};

class RMValidateResourceHandlesResponse : public RMResponse {
 public:
  RMValidateResourceHandlesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t,
                                    std::vector<vn_resource_handle_t> asked);
  void addResult(const vn_resource_handle_t* h, const cu_error_t* err);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
  std::vector<vn_resource_handle_t> asked_;
};

class RMDefineResourceResponse : public RMResponse {
 public:
  RMDefineResourceResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t);
  void respond(const vn_resource_handle_t* h, const cu_error_t* err);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
};

// One response message per handle (the broker counts them).
class RMUndefineResourcesResponse : public RMResponse {
 public:
  RMUndefineResourcesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t,
                              std::vector<vn_resource_handle_t> asked);
  void addResult(const vn_resource_handle_t* h, const cu_error_t* err);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
  std::vector<vn_resource_handle_t> asked_;
  std::vector<bool> done_;
};

class RMAttributeValueResponse : public RMResponse {
 public:
  RMAttributeValueResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code,
                           std::vector<int32_t> asked);
  // The ids stay the caller's (they outlive the response): a listing makes one a resource.
  RMAttributeValueResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code,
                           const std::vector<int32_t>* asked);
  ~RMAttributeValueResponse() override;
  void addValues(const rm_attribute_value* v, uint32_t n);
  void addError(int32_t id, const cu_error_t* err);

  // Framework side: a start-monitoring or enable answer of `cp` (slots, start flags, the
  // corrections the broker needs).
  void monitorTarget(RMControlPoint* cp) { cp_ = cp; }
  // Framework side: a get of the same command that only collects (never sent); its values
  // are read back with collected().
  RMAttributeValueResponse(const RMAttributeValueResponse& of, std::vector<int32_t> asked);
  std::vector<rm_attribute_value> collected(vn::pval::Arena& a) const;
  // Asked ids with nothing added for them yet.
  std::vector<int32_t> unanswered() const;

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
  std::vector<int32_t> own_;
  const std::vector<int32_t>& asked_;
  vn::Writer area_{wire::kOrder};
  RMControlPoint* cp_ = nullptr;

 private:
  void takeSpares();
};

// Answers rsps[0..count) from the rows of keys[0..count) in `t`, read with one look at the table
// for the run: row(k, vals) adds to rsps[k] what the row says (the values are the table's, valid
// only during the call, which must not use the registry), and each is completed in turn after
// the walk. In its turn, a key without a row is answered by alone(k), and a row whose row(k)
// threw by failed(k, what it threw); when the table cannot be read at all, each one left is
// answered by alone(k). alone and failed complete what they answer.
template <class Row, class Alone, class Failed>
VN_CATCHES_FORCED_UNWIND void RMAnswerRows(RMBaseTable* t, const void* const* keys, vn_data_type_t keyType,
                                           uint32_t count, const char* const* cols, uint32_t nc,
                                           vn_data_type_t* types, RMAttributeValueResponse* const* rsps, Row&& row,
                                           Alone&& alone, Failed&& failed) {
  uint32_t at = 0;
  while (at < count) {
    uint32_t filled = at;  // [at, filled) are filled, not completed yet
    bool inRow = false;
    std::exception_ptr threw;
    try {
      t->withRowsByKey(keys + at, count - at, keyType, cols, nc, types, [&](uint32_t k, const vn_value_t* vals) {
        if (at + k != filled) return false;  // the one at `filled` has no row
        inRow = true;
        row(filled, vals);
        inRow = false;
        ++filled;
        return true;
      });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      threw = std::current_exception();
    }
    for (uint32_t k = at; k < filled; ++k) rsps[k]->complete();
    at = filled;
    if (at == count) return;
    if (threw && inRow) {
      failed(at, threw);
    } else if (threw) {
      for (; at < count; ++at) alone(at);
      return;
    } else {
      alone(at);
    }
    ++at;
  }
}

class RMAttributeIdResponse : public RMResponse {
 public:
  RMAttributeIdResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code,
                        std::vector<int32_t> asked);
  void respond(int32_t id, const cu_error_t* err);

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
  std::vector<int32_t> asked_;
};

// One member of a batch of resource sets: the answer of its target, with the values to set.
class RMSetAttributeValuesRequest : public RMAttributeIdResponse {
 public:
  RMSetAttributeValuesRequest(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t,
                              std::vector<int32_t> asked, RMRcp* rcp, std::vector<rm_attribute_value> values);
  const rm_attribute_value* getValues(uint32_t* n) const {
    if (n) *n = uint32_t(values_.size());
    return values_.data();
  }
  RMRcp* getRcp() const { return rcp_; }

 private:
  RMRcp* rcp_;
  std::vector<rm_attribute_value> values_;
};

// The members of a batch of resource sets (slot batchSetResourceAttributeValues).
class RMBatchSetAttributeValuesData {
 public:
  virtual ~RMBatchSetAttributeValuesData() = default;
  virtual uint32_t getNumRequests() { return uint32_t(reqs_.size()); }
  virtual RMSetAttributeValuesRequest* getRequest(uint32_t i) { return i < reqs_.size() ? reqs_[i] : nullptr; }
  // The whole batch is served by `nodeId` (one answer for the batch; the members say nothing).
  virtual void redirect(uint64_t nodeId) { redirect_ = nodeId; }

  // Framework side.
  std::vector<RMSetAttributeValuesRequest*> reqs_;
  uint64_t redirect_ = 0;
};

class RMActionResponse : public RMResponse {
 public:
  RMActionResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint32_t actionId);
  // Adds one result; results that would pass what one message carries go on first in a
  // response of their own (not the last), so a long answer arrives in pieces.
  // `textLens`, when given, holds strlen() of each of out's elements that is a non-null text
  // (the caller knows them: no text is measured again).
  int actionResponse(uint32_t actionId, const vn_structured_data_t* out, const uint32_t* textLens = nullptr);
  // n results at once, as n calls of actionResponse would add them (textLens[i] for outs[i],
  // or none at all): a listing's records go in a few at a time under one hold of the response.
  // `runs`, when given, names each result's shape (vn::pval::SdRun): results of one nonzero run
  // have the same element types and the same texts in their first `fixed` elements.
  // `thenSendOn`: then what sendOn() does, under the same hold.
  int actionResponses(uint32_t actionId, const vn_structured_data_t* const* outs, const uint32_t* const* textLens,
                      size_t n, const uint64_t* runs = nullptr, uint32_t fixed = 0, bool thenSendOn = false);
  void sendError(uint32_t actionId, const cu_error_t* err);
  // Sends on what was answered so far as a response that is not the last; memory then holds
  // only what comes after it.
  void sendOn();

 protected:
  void fillOpen(const wire::ErrorInfo* err) override;
  void sendOnLocked();
  void sendOnDueLocked();
  int addLocked(uint32_t actionId, const vn_structured_data_t* out, const uint32_t* textLens, uint64_t run = 0,
                uint32_t fixed = 0);
  void addErrorLocked(uint32_t actionId, wire::ErrorInfo e);
  uint32_t action_;
  // Results since the last part was cut: their entries, the errors of the few that carry one
  // (by entry), and their data area. A listing adds one a record: an entry is four words.
  struct Part {
    std::vector<wire::ActionEntry> entries;
    std::vector<std::pair<uint32_t, wire::ErrorInfo>> errors;
    std::vector<uint8_t> area;
  };
  std::vector<wire::ActionEntry> entries_;
  std::vector<std::pair<uint32_t, wire::ErrorInfo>> errors_;
  vn::Writer area_{wire::kOrder};
  vn::pval::SdRun shape_;  // the results' encoder, which keeps what a run of them shares
  // The part sent on last, held back until more follows or the action completes, so that the
  // last response of the target carries results.
  std::optional<Part> held_;
  // The message of a part: its area goes as the message's tail, not copied.
  wire::OutMsg message(Part&& p, uint16_t flags);
  void sendLast(Part&& p);
  // Parts sent on, written together once they reach kGatherBytes or the action completes.
  void queuePart(Part&& p);
  void flushParts();
  std::vector<wire::OutMsg> parts_;
  size_t partBytes_ = 0;
  size_t partsCut_ = 0;  // the first ones are small and leave at once: the broker starts early
};

// ---- Control points ---------------------------------------------------------------------

// What class and resource control points share: their lock, one flag bit per attribute id
// for monitoring and notification (ids 0-1023), the reports RMMonitor calls, and what the
// broker has started or enabled on them (framework side).
class RMControlPoint {
 public:
  virtual ~RMControlPoint() = default;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  int trylock() { return m_.try_lock() ? 0 : 1; }
  bool try_lock() { return m_.try_lock(); }  // with lock() and unlock(): a standard Lockable

  void setMonitoringFlag(int32_t id) { setBit(mon_, id, true); }
  void clearMonitoringFlag(int32_t id) { setBit(mon_, id, false); }
  bool testMonitoringFlag(int32_t id) const { return testBit(mon_, id); }
  void setNotificationFlag(int32_t id) { setBit(note_, id, true); }
  void clearNotificationFlag(int32_t id) { setBit(note_, id, false); }
  bool testNotificationFlag(int32_t id) const { return testBit(note_, id); }

  // Values of dynamic / persistent attributes: into `rsp`, or (null) as notifications.
  virtual void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp);
  virtual void reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp);

  // Framework side.
  virtual bool isResource() const = 0;
  virtual uint16_t classIdOf() const = 0;
  virtual bool boundNow() const = 0;
  struct Started {
    uint32_t slot = 0;      // offset in the shared segment; 0: the value travels in 0x2005
    bool noValue = false;   // answered "started, no value yet" and no value sent since
    vn_data_type_t type = VN_UNKNOWN;
    // While the broker's start is in progress (from before the manager's snapshot until its
    // answer went out), values are held here in order and written after the answer.
    bool pending = false;
    bool fresh = false;  // made by the pending start only: gone unless its answer started it
    std::vector<std::pair<uint64_t, wire::ManagerNote>> held;
  };
  std::mutex fwM_;
  std::map<int32_t, Started> started_;  // under fwM_
  uint64_t heldSeq_ = 0;                // under fwM_: the order of held values across ids
  std::set<int32_t> enabled_;           // under fwM_
  // Ids whose start is in flight, one start per id at a time (under fwM_). A link's end keeps
  // them: a start of the next link waits for the dead link's start of the same id.
  std::set<int32_t> starting_;
  // Ids whose enable of notification is in flight, the same way (under fwM_).
  struct Enabling {
    bool live = true;  // its answer may still enter the id: not after the link's end or a disable
    std::vector<std::pair<uint64_t, wire::ManagerNote>> held;  // values newer than its snapshot
  };
  std::map<int32_t, Enabling> enabling_;
  std::condition_variable startDone_;  // a start or an enable ended

 private:
  static void setBit(std::atomic<uint64_t>* b, int32_t id, bool on) {
    if (id < 0 || id >= 1024) return;
    if (on) b[id / 64].fetch_or(1ull << (id % 64));
    else b[id / 64].fetch_and(~(1ull << (id % 64)));
  }
  static bool testBit(const std::atomic<uint64_t>* b, int32_t id) {
    return id >= 0 && id < 1024 && (b[id / 64].load() >> (id % 64)) & 1;
  }
  std::recursive_mutex m_;
  std::atomic<uint64_t> mon_[16] = {}, note_[16] = {};
};

struct TableDefaults;

class RMRcp : public RMControlPoint {
 public:
  RMRcp(const vn_resource_handle_t* h, RMRccp* rccp, uint32_t variety = 1);
  // Variety from the value named "Variety" (class definition), else 1.
  RMRcp(const vn_resource_handle_t* h, RMRccp* rccp, const rm_attribute_value* v, uint32_t n);
  ~RMRcp() override;

  virtual void setResourceVariety(uint32_t v) { variety_ = v; }
  virtual uint32_t getResourceVariety() { return variety_; }
  // Takes the object out of its class (later lookups miss it) and destroys it once no
  // framework thread is inside a call on it. Managers never delete an RMRcp themselves.
  virtual void deleteRcp();
  virtual void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n);
  virtual void invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  virtual void online(RMSimpleResponse* rsp, const uint64_t* nodeIds, uint32_t n, const vn_structured_data_t* opts);
  virtual void offline(RMSimpleResponse* rsp, rm_offline_opts flags, const vn_structured_data_t* opts);
  virtual void reset(RMSimpleResponse* rsp, const vn_structured_data_t* opts);
  // The node that serves the operation; 0 (or this node): here.
  virtual uint64_t getTargetNodeId(int resourceOp);
  // Monitoring and notification: set/clear the flags, start/stop, report into the answer.
  virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n);
  virtual void startMonitoring(int32_t id, int32_t interval);
  virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void stopMonitoring(int32_t id);
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  // Table-driven classes: checks of a set (entries by id, unset ones VN_UNKNOWN); errors go into
  // errsById (the framework releases them).
  virtual void validateSetResourceParms(rm_attribute_value* byId, cu_error_t** errsById, uint32_t n);
  virtual void chgResourceApplied(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  virtual void chgResourceCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  virtual void chgResourceAborted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);

  // New values for the broker: 0x2004 / 0x2005 (only for attributes it enabled or started;
  // Counter and Quantity values go into their shared-memory slots).
  void notifyPersistentResourceAttrsModified(const rm_attribute_value* v, uint32_t n);
  void notifyDynamicResourceAttrsModified(const rm_attribute_value* v, uint32_t n);

  const vn_resource_handle_t* getResourceHandle() const { return &handle_; }
  RMRccp* getRccp() const { return rccp_; }
  bool isBoundTo() const { return bound_.load(); }
  bool isDeleted() const { return deleted_.load(); }
  RMVuva* getVuva() const;

  bool isResource() const override { return true; }
  uint16_t classIdOf() const override;
  bool boundNow() const override { return bound_.load() && !deleted_.load(); }
  uint32_t tokenIndex() const { return token_; }

 private:
  friend class RMVuva;
  friend class RMRccp;
  friend struct TableDefaults;
  std::atomic<bool> deleted_{false};
  int users_ = 0;  // framework calls in progress; under the Vuva's control-point lock
  vn_resource_handle_t handle_;
  RMRccp* rccp_;
  uint32_t variety_;
  std::atomic<bool> bound_{false};
  uint32_t token_ = 0;  // 0: none yet; kept for the object's life
};

class RMRccp : public RMControlPoint {
 public:
  RMRccp(const char* className, rm_object_type t, RMVuva* vuva);
  // A class from its definition (which must outlive the object): class and resource tables
  // "/ZRQ/<X>/Class" and "/ZRQ/<X>/Resources" in vuva->getTree(), a class-local RMVerUpd, and
  // the table-driven defaults of define, undefine, get and set.
  // The manager's tree is mounted while the tables are made.
  RMRccp(const RMClassDef* def, RMVuva* vuva, uint32_t flags = 0);
  ~RMRccp() override;

  virtual RMRcp* findRcpByHandle(const vn_resource_handle_t* h);
  virtual RMRcp* bindRCP(const vn_resource_handle_t* h, cu_error_t** err);
  virtual void unbindRCP(RMRcp* rcp);
  virtual void enumerateResources(RMEnumResourcesResponse* rsp);
  virtual void enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select);
  virtual void validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                       uint32_t n);
  virtual void defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                              const rm_attribute_value* v, uint32_t n);
  virtual void undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                                 const vn_resource_handle_t* h, uint32_t n);
  virtual void refreshConfig(RMSimpleResponse* rsp);
  // Gets of many resources of the class in one command (a listing asks this of each resource):
  // the answer of rcps[k] goes into rsps[k], each completed in turn, as getAttributeValues of
  // each would answer it. Called only where batchesResourceGets() says so; otherwise, and by
  // default, each resource's getAttributeValues is called. What it throws answers every
  // response still open with the mapped error.
  virtual bool batchesResourceGets() { return false; }
  virtual void getResourcesAttributeValues(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                                           const int32_t* ids, uint32_t n);
  // The table-driven default get for many resources at once, with one look at the resource
  // table: for a class whose resources keep the default getAttributeValues.
  void tableGetResources(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                         const int32_t* ids, uint32_t n);
  virtual void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n);
  virtual void invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in);
  virtual void connectionChanged(int state);
  // The node that serves the class operation; 0 (or this node): here.
  virtual uint64_t getTargetNodeId(int classOp);
  virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n);
  virtual void startMonitoring(int32_t id, int32_t interval);
  virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n);
  virtual void stopMonitoring(int32_t id);
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override;
  // Default: rows of the resource table that match `select`; later changes of the class's
  // resources are reported by 0x2008 (200 ms after the change).
  virtual void startMonitoringMatchSet(RMEnumResourcesResponse* rsp, const char* select, uint64_t matchSetId,
                                       uint32_t options);
  virtual void stopMonitoringMatchSet(RMSimpleResponse* rsp, uint64_t matchSetId);
  // Batches (a command message with the batch flag). Defaults: each member as one command.
  virtual void batchDefineResources(RMDefineResourceResponse** rsps, const vn_structured_data_t* const* opts,
                                    const rm_attribute_value* const* values, const uint32_t* counts, uint32_t items);
  virtual void batchUndefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                                      const vn_resource_handle_t* h, uint32_t n);
  virtual void batchSetResourceAttributeValues(RMBatchSetAttributeValuesData* data);
  // Table-driven classes.
  virtual RMBaseTable* getClassTable() { return clsTable_.get(); }
  virtual RMRcp* createRCP(const vn_resource_handle_t* h);
  virtual RMRcp* createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n);
  virtual int validateDefineParms(rm_attribute_value* byId, uint32_t n, const vn_structured_data_t* opts,
                                  cu_error_t** err, void** r1, void** r2);
  virtual void validateSetClassParms(rm_attribute_value* byId, cu_error_t** errsById, uint32_t n);
  virtual void newResourceApplied(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                                  const vn_structured_data_t* opts);
  virtual void newResourceCommitted(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                                    const vn_structured_data_t* opts);
  virtual void newResourceAborted(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                                  const vn_structured_data_t* opts);
  virtual void delResourceApplied(const vn_resource_handle_t* h, const vn_structured_data_t* opts);
  virtual void delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t* opts);
  virtual void delResourceAborted(const vn_resource_handle_t* h, const vn_structured_data_t* opts);
  virtual void chgClassApplied(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  virtual void chgClassCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  virtual void chgClassAborted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);

  const RMClassDef* getClassDef() const { return def_; }
  RMVerUpd* getVerUpd() const { return verUpd_; }
  // Null detaches; a foreign object is not owned (the table-driven changes then answer 0x18001).
  void setVerUpd(RMVerUpd* v);
  // One createRCP per row without an object (run once before the first bind or enumeration
  // when the manager did not).
  void createRCPs();
  // Framework side: the id of a persistent resource / dynamic class attribute by name, or -1.
  int32_t resAttrId(const char* name) const;
  int32_t dynClassAttrId(const char* name) const;
  int32_t dynResAttrId(const char* name) const;

  // The table whose rows the table defaults and match sets read (not owned).
  void setResourceTable(RMBaseTable* t) { resTable_ = t; }
  RMBaseTable* getResourceTable() const { return resTable_; }
  // A class made by name whose resource table keeps the persistent resource attributes: the
  // default get of its resources reads the row from that table by these definitions (id order).
  void setResourceAttrDefs(const RMPersAttrDefs* defs, uint32_t n) {
    resDefs_ = defs;
    resDefCount_ = n;
  }
  void notifyResourcesUndefined(const vn_resource_handle_t* h, uint32_t n);
  void notifyPersistentClassAttrsModified(const rm_attribute_value* v, uint32_t n);
  void notifyDynamicClassAttrsModified(const rm_attribute_value* v, uint32_t n);
  // Framework side: the class's resources changed; match sets are evaluated shortly after.
  void resourcesChanged(const vn_resource_handle_t* h, bool gone);
  void evaluateMatchSets();
  std::vector<uint64_t> matchSetIds();

  bool isResource() const override { return false; }
  uint16_t classIdOf() const override { return id_; }
  bool boundNow() const override { return bound_.load(); }

  RMVuva* getVuva() const { return vuva_; }
  const char* getClassName() const { return name_.c_str(); }
  uint16_t getClassId() const { return id_; }
  bool isBoundTo() const { return bound_.load(); }
  // `count` new handles of this class.
  void makeResourceHandles(int nodeNumber, int fixed, uint32_t count, vn_resource_handle_t* out);
  // Every resource object, in handle order; the callback may not delete.
  std::vector<RMRcp*> rcps();
  // Stops the class's match sets and destroys its resource objects at once: only where no
  // framework thread can be inside the class (destructors, clean-up).
  void deleteAllRcps();

 private:
  friend class RMRcp;
  friend class RMVuva;
  friend struct TableDefaults;
  void addRcp(RMRcp* r);
  void removeRcp(RMRcp* r);
  RMVuva* vuva_;
  std::string name_;
  uint16_t id_ = 0;
  std::atomic<bool> bound_{false};
  std::mutex mapM_;
  std::map<std::string, RMRcp*> byHandle_;
  // Under mapM_: the handles of byHandle_ in its order, made again after the map changed (an
  // enumeration reads them all, a walk of the map's nodes each time).
  std::vector<vn_resource_handle_t> handles_;
  bool handlesMade_ = false;
  RMBaseTable* resTable_ = nullptr;
  const RMPersAttrDefs* resDefs_ = nullptr;
  uint32_t resDefCount_ = 0;
  const RMClassDef* def_ = nullptr;
  RMTree* tree_ = nullptr;
  std::unique_ptr<RMBaseTable> clsTable_, resOwned_;
  RMVerUpd* verUpd_ = nullptr;
  std::unique_ptr<RMVerUpd> ownVerUpd_;
  std::atomic<bool> rcpsMade_{false};
  // Match sets the default started: id -> select, options, matching handles.
  struct MatchSet {
    std::string select;
    uint32_t options = 0;
    std::set<std::string> members;
  };
  std::mutex msM_;
  std::map<uint64_t, MatchSet> matchSets_;      // under msM_
  std::map<std::string, bool> changed_;          // under msM_: handle -> gone
  bool evalPending_ = false;                     // under msM_
  std::set<std::string> undefReported_;          // under msM_: 0x2003 sent once per handle
  std::set<std::string> boundGone_;              // under msM_: deleted while bound
  RMScheduleHandle evalOp_ = 0;
};

// A manager's own thread started through RMVuva::startCallbackThread(tid, runnable): start()
// only records the argument.
class RMRunnable : public vorn_base::CRunnable {
 public:
  explicit RMRunnable(size_t stackSize = 0, int detached = 0, int cancelType = 1, int reserved = 0)
      : CRunnable(stackSize, detached, cancelType, reserved) {}
  void start(void* arg = nullptr) { arg_ = arg; }
  void* startArg() const { return arg_; }

 private:
  void* arg_ = nullptr;
};

// ---- The manager's control point --------------------------------------------------------

class RMVuva {
 public:
  RMVuva(const char* rmName, int ifVersion, const char** classList = nullptr);
  RMVuva(const char* rmName, int ifVersion, const char** classList, int w1, int w2);
  virtual ~RMVuva();

  virtual void connectionChanged(int state);
  virtual RMRccp* createRCCP(const char* className, cu_error_t** err);
  virtual RMRccp* bindRCCP(const char* className, cu_error_t** err);
  virtual void unbindRCCP(RMRccp* rccp);
  virtual void asyncError(int level, uint32_t errorId, const cu_error_t* err);
  virtual void KVQMessageReceived(uint32_t type, const void* data, uint32_t len);
  // The tree classes built from definitions keep their tables in: the node-local registry.
  virtual RMTree* getTree();

  void start(pthread_t* tid) { startCallbackThread(tid); }
  void startCallbackThread(pthread_t* tid);
  // A thread that runs r->run(arg) once (arg as given to r->start); not a command thread.
  void startCallbackThread(pthread_t* tid, class RMRunnable* r);
  void cleanupCallbackThreads();
  // Stops taking commands (later ones are not answered), waits up to `seconds` for those taken
  // to be answered, then closes the broker's connection and the listening socket (its file
  // removed; the lock is kept). 0 when all were answered in time. Not from a command thread.
  int termRMapiWithTimeout(int seconds);
  // Takes commands again: the listening socket is made anew and the framework identifies to
  // the broker.
  void initRMapi();
  // The next cleanup() does not wait for commands taken (a forced stop of the daemon).
  static void markForcedCleanup();
  // What the daemon's long status shows of the process's control point: (label, text) lines;
  // none when there is no control point (yet, or any more).
  static std::vector<std::pair<std::string, std::string>> statusOfCurrent();
  // True on a command thread of the process's control point while every other command thread
  // serves a command too: a synchronous broker request made now may need a thread that is not
  // there (the broker may route it back to this manager).
  static bool onLastFreeCommandThread();
  // termRMapiWithTimeout(10) (0 after a forced stop), the threads, the classes, the files.
  void cleanup();
  // 0x200C after each idle period the broker gave at connection (0x1001), while armed.
  void startIdleTimer();
  void stopIdleTimer();

  const char* getName() const { return name_.c_str(); }
  uint64_t getNodeId() const { return nodeId_; }
  // The cluster the manager serves, as the cluster information said at the last read:
  // "IW" (node-local, node number 1) while the node is online in no peer domain.
  std::string getClusterName() const;
  std::string getClusterId() const;
  int getNodeNumber() const { return nodeNumber_; }
  // Reads the node identifier and the cluster information again.
  void initClusterInfo();
  static void refreshCurrentClusterInfo();  // initClusterInfo of the process's control point
  // The registry tree of a cluster ("IW": the node-local one), one object per id, counted:
  // each open needs a close. setTree makes it the current tree (getTree); the caller's
  // reference moves in and the old current tree is not closed.
  RMTree* openClusterTree(const char* clusterId);
  void closeClusterTree(RMTree* t);
  void setTree(RMTree* t);
  // Notification 0x200B asking the broker for status messages (types 2, 8, 9, 10, 11); 0 or errno.
  int sendKVQMessage(uint32_t type);
  RMRccp* findRccpByName(const char* name);
  int getResourceClassId(const char* className, uint16_t* id);
  void makeResourceHandles(uint16_t classId, int nodeNumber, int fixed, uint32_t count,
                           vn_resource_handle_t* out);

  // Framework side.
  const RMClassInfo* classInfo(uint16_t classId) const { return catalog_.find(classId); }
  // A notification on the current connection. Value notes (0x2004/0x2005) held while the
  // broker suspended us are coalesced per (control point, attribute): the latest wins.
  // With more than kOutHigh bytes waiting for the broker the caller waits for room (or the
  // link's end) unless `mayWait` is false (callers holding a framework lock).
  void sendNote(const wire::ManagerNote& n, bool mayWait = true);
  // Shared-memory slots of Counter and Quantity values (8 bytes, from the end of the first
  // page); 0 when there is no segment or no free slot (then 0x2009 goes once per segment).
  uint32_t allocSlot();
  void freeSlot(uint32_t slot);
  // One aligned store of the value (4 or 8 bytes by type); false when the slot is not ours.
  bool storeSlot(uint32_t slot, vn_data_type_t t, const vn_value_t& v);
  // Start / enable answers: request order, slots, start flags, the broker's error rules.
  void answerMonitor(wire::Response& r, const std::vector<int32_t>& asked, RMControlPoint* cp,
                     const wire::ErrorInfo* err);
  // Around a start of monitoring: `holdStarts` before the manager's callback marks the ids
  // pending, `releaseStarts` once the answer is written sends what was held meanwhile, after it.
  // A start waits in `holdStarts` while another start of one of its ids is in flight.
  void holdStarts(RMControlPoint* cp, const std::vector<int32_t>& ids);
  // Tests only: called once a start or an enable was answered and before the answer is written.
  std::function<void(RMControlPoint*)> testMonitorAnswered;
  // Tests only: called on the command's thread once a stop or a disable was answered.
  std::function<void(RMControlPoint*)> testStopAnswered;
  void releaseStarts(RMControlPoint* cp, const std::vector<int32_t>& ids);
  // The same around an enable of notification: its answer enters only ids still held for it,
  // and values noted meanwhile go after it.
  void holdEnables(RMControlPoint* cp, const std::vector<int32_t>& ids);
  void releaseEnables(RMControlPoint* cp, const std::vector<int32_t>& ids);
  RMSchedule* frameworkSchedule() { return schedule_.get(); }
  void sendResponse(const std::shared_ptr<Unit>& u, const wire::Response& r);
  void sendResponse(const std::shared_ptr<Unit>& u, wire::OutMsg&& m);
  // The message of an answer; one too long for a message becomes the target's error.
  std::vector<uint8_t> encodeAnswer(const wire::Response& r);
  // Answers of `u` written together, after what this thread gathered before.
  void sendResponses(const std::shared_ptr<Unit>& u, std::vector<wire::OutMsg>& msgs);
  // Answers that leave together (gathered gets, the parts of an action) are written as one
  // stream once they reach this many bytes.
  static constexpr size_t kGatherBytes = 128u << 10;  // below the broker's resume mark: no suspension each
  // The most resources of one get a class's batch (RMRccp::getResourcesAttributeValues) is given.
  static constexpr uint32_t kGetRunMost = 32;
  // A class control point is noted by its base constructor and published (seen by dispatch,
  // monitoring and every other walk of the classes) only once it is whole: when bindRCCP hands
  // it out, or when its maker calls publishRccp.
  void registerRccp(RMRccp* c);
  void unregisterRccp(RMRccp* c);
  void publishRccp(RMRccp* c);
  void forgetRcp(RMRcp* r);
  // After this long with every command thread busy and commands waiting, it is traced.
  static constexpr int kStarvedSeconds = 10;
  // Output waiting for the broker: above kOutHigh bytes writers wait for room; when the broker
  // takes nothing for kStallSeconds while output waits, the link is closed (a new one follows).
  // Eight gathered streams keep the broker busy; more would only hold a long answer's memory
  // in the manager while the broker is slower than its writer.
  static constexpr size_t kOutHigh = 1u << 20;
  static constexpr int kStallSeconds = 30;

 protected:
  // At a loss: what the broker had started or enabled is stopped through the manager's own
  // overrides (answers dropped), so its samplers agree with a broker that starts afresh.
  void syntheticStops();

 private:
  friend class RMRcp;
  void releaseRcp(RMRcp* r);
  void releaseRcps(RMRcp* const* r, uint32_t n);
  void checkTimers(uint64_t epoch);
  RMRccp* retryBind(uint16_t classId, cu_error_t** err);
  void init();
  int openListen();
  void wakeIo();
  void ioLoop();
  void eventLoop();
  void commandLoop();
  // An idle command thread reads the broker's messages itself and runs the first command it
  // reads: no hand-over from the I/O thread on the way. Null: it stopped leading for another
  // reason (queued work, the end, another connection). `gen`: the hand-over timer it armed.
  std::shared_ptr<Unit> lead(uint64_t& gen);
  void armHandOver(uint64_t& gen);
  void disarmHandOver(uint64_t gen);
  // Reads one stream from the connection of `epoch` and hands its messages out; false when the
  // connection ended (lost() was called). With `keep`, the first command goes there when no
  // other waits. The caller holds readM_.
  bool readStream(int fd, uint64_t epoch, std::shared_ptr<Unit>* keep);
  void queueUnit(const std::shared_ptr<Unit>& u);
  void wakeLeader();
  bool identify();
  void onMessage(int fd, const wire::MsgView& m, uint64_t epoch);
  void dumpBad(std::span<const uint8_t> bytes);
  void lost(uint64_t epoch);
  void runUnit(const std::shared_ptr<Unit>& u);
  bool batchRedirected(const std::shared_ptr<Unit>& u);
  // A batch of resource sets or of defines through the batch slots; false: not such a batch.
  bool runBatch(const std::shared_ptr<Unit>& u);
  void bindClasses(const std::shared_ptr<Unit>& u, const wire::Command& c);
  // `ahead`, when given, is a target answered soon after: its object is fetched into the cache
  // meanwhile (a hint only: nothing is held).
  // Gets of one command held back to be read together (see dispatch), in target order.
  struct GetRun;
  // With `run`, a resource get of a class that batches its gets is held in it, and what it
  // holds is answered before anything else this call answers.
  void dispatch(const std::shared_ptr<Unit>& u, uint32_t ci, const wire::Target& t,
                const wire::Target* ahead = nullptr, GetRun* run = nullptr);
  void prefetchLocked(const wire::Target& t);
  void postEvent(std::function<void()> f);
  bool writeMsg(uint64_t epoch, wire::OutMsg msg);
  // Sends what this thread gathered for the command it runs (see runUnit).
  void flushGathered(bool mayWait);
  // Into what this thread gathers for `epoch`, if it gathers for it: the answer `r` encoded in
  // place, or the message `msg`. False: not gathered (what was, for another epoch, is sent).
  bool gathered(uint64_t epoch, const wire::Response* r, const wire::OutMsg* msg);
  // With `now` false the I/O thread writes them: a command thread answering a long listing
  // goes on with its next part meanwhile.
  void writeAll(uint64_t epoch, std::vector<wire::OutMsg>& msgs, bool mayWait, bool now = true);
  // Moves the messages onto the I/O thread's queue and, with `now`, writes what the socket
  // takes now, never blocking (under connM_). False when there is no connection or it failed.
  bool writeLocked(std::vector<wire::OutMsg>&& msgs, bool now = true);
  bool flushLocked();  // under connM_: as much of the queue as the socket takes
  // The I/O thread's flush: as flushLocked, the socket written without connM_ held.
  void flushOut(uint64_t epoch);
  // Under connM_ and sendM_: what the socket takes; with `g` (holding connM_) the lock is let
  // go around each send. False when the connection failed.
  bool sendLocked(std::unique_lock<std::mutex>* g);
  // Under connM_ and sendM_: the pieces of the stream to send next (a stream made from the
  // queue once the last one left), 0 when nothing waits; and `w` bytes of them sent.
  int piecesLocked(iovec* v);
  void sentLocked(size_t w);
  size_t pendingLocked() const { return outBytes_ + heldBytes_; }
  // Back-pressure: waits while more than kOutHigh bytes wait on the connection of `epoch`.
  void waitRoom(uint64_t epoch);
  // Shared memory (under shmM_).
  void attachSegment(int32_t id);
  void detachSegment();
  // A manager's segment goes with the manager: at its end (after the broker had its chance, when
  // it was linked), and at the next start for one an earlier instance left.
  void releaseSegment(bool brokerRemoves);
  void removePredecessorSegment();
  bool removeUnheldSegment(int32_t id);
  void recordSegment(int32_t id);
  std::string segmentRecordPath() const;
  uint32_t segmentToReport();
  void resetSlots();

  std::string name_;
  int version_;
  std::atomic<uint64_t> nodeId_{0};
  std::atomic<int> nodeNumber_{1};
  mutable std::mutex clusterM_;
  std::string clusterName_{"IW"}, clusterId_{"IW"};
  int lockFd_ = -1, listenFd_ = -1;
  std::string sockPath_, lockPath_;
  RMClassCatalog catalog_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{true};
  // The listening socket as termRMapi/initRMapi want it; the I/O thread closes and makes it.
  std::atomic<bool> listenWanted_{true};
  std::mutex listenM_;
  std::condition_variable listenCv_;
  std::condition_variable drainCv_;  // with qM_: a unit ended

  std::mutex sendM_;  // whoever writes the socket; taken before connM_ (or tried under it)
  std::mutex connM_;  // the connection and its writer
  int connFd_ = -1;
  uint64_t epoch_ = 0;
  int wakeFd_[2] = {-1, -1};  // one byte: output queued, or (with stopping_) the end
  std::thread::id ioId_;
  // Under connM_: messages not yet in a stream; the stream being written (its head, then its
  // messages, sent from where they lie), the piece it is at and how far into it; the bytes of
  // both, and since when the broker has taken nothing of them.
  std::deque<wire::OutMsg> outQ_;
  std::vector<std::vector<uint8_t>> outStream_;
  std::vector<uint32_t> outLens_;  // the lengths of the stream's messages (a message may be two pieces)
  size_t outAt_ = 0, outOff_ = 0, outBytes_ = 0, heldBytes_ = 0;
  std::chrono::steady_clock::time_point outProgress_;
  std::condition_variable outCv_;  // with connM_: output taken, or the connection ended

  // One thread at a time reads a stream from the connection and hands its messages out: the
  // I/O thread, or the command thread that leads (then the I/O thread leaves POLLIN out). A
  // leader that read a command runs it with nobody reading meanwhile, so that nothing is woken
  // on a command's way; when the command takes longer than kHandOverNs, the hand-over timer
  // gives the input back to the I/O thread.
  enum Reader : int { kIoReads, kLeaderReads, kNobodyReads };
  static constexpr long kHandOverNs = 1000000;
  std::mutex readM_;
  std::atomic<int> reader_{kIoReads};
  int handTimer_ = -1;
  // Under qM_. The timer stays armed from one kept command to the next (two syscalls less a
  // command); when it fires, the I/O thread looks at the kept command running now, if any.
  uint64_t handGen_ = 0;      // the kept command in force
  bool handRuns_ = false;     // it still runs
  bool handArmed_ = false;    // handTimer_ will fire
  std::chrono::steady_clock::time_point handStart_;
  bool handTimerFired();
  std::atomic<bool> linked_{false};    // a connection is up (connFd_ >= 0)
  int leadWake_[2] = {-1, -1};         // wakes the leading thread out of its poll
  std::atomic<bool> readAbort_{false};  // the I/O thread wants readM_: a read mid-stream gives up
  std::atomic<int64_t> identAfter_{0};  // no identification before this (after a lost link)

  std::mutex qM_;
  std::condition_variable qCv_;
  std::deque<std::shared_ptr<Unit>> units_;
  std::deque<std::function<void()>> events_;
  std::condition_variable evCv_;

  std::mutex cpM_;
  std::vector<RMRccp*> rccps_;
  std::vector<RMRccp*> made_;  // under cpM_: constructed, not yet published
  std::unordered_map<uint32_t, RMRcp*> tokens_;  // looked up for every resource target
  uint32_t nextToken_ = 1;
  std::atomic<uint64_t> handleSeq_{0};

  // Command threads inside a unit: the code each serves and since when (starvation trace).
  struct Busy {
    uint16_t code;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::thread::id, Busy> busy_;      // under qM_
  bool starvedTraced_ = false;                // under qM_; once per episode
  std::chrono::steady_clock::time_point lastWork_ = std::chrono::steady_clock::now();  // under qM_
  std::atomic<bool> idleArmed_{false};
  std::atomic<uint32_t> idleSeconds_{0};      // from the current connection's 0x1001
  std::map<uint16_t, std::string> unboundClasses_;  // under cpM_: createRCCP failed at the bind

  // Under connM_: the current connection was told of a protocol error (0x1003 reason 1);
  // the times of such losses in the last minute (five of them: a loop the manager must end).
  bool protocolError_ = false;
  bool recoveryTold_ = false;  // connectionChanged(RECOVERY_COMPLETE) sent on this connection
  std::deque<std::chrono::steady_clock::time_point> errorLosses_;

  std::mutex shmM_;
  int32_t shmId_ = -1;
  uint8_t* shmBase_ = nullptr;
  size_t shmSize_ = 0;
  uint32_t nextSlot_ = 0;
  std::vector<uint32_t> freeSlots_;
  bool exhaustedSent_ = false;

  // Under connM_: 0x1008 holds every write until 0x100A.
  bool suspended_ = false;
  std::vector<wire::OutMsg> held_;
  std::vector<std::string> heldOrder_;                       // coalesced value notes, first-seen order
  std::map<std::string, std::vector<uint8_t>> heldValues_;

  std::unique_ptr<RMTree> tree_;
  std::mutex treeM_;
  struct Opened {
    std::unique_ptr<RMTree> tree;
    int refs = 0;
  };
  std::map<std::string, Opened> clusterTrees_;  // under treeM_
  RMTree* current_ = nullptr;                    // under treeM_: set by setTree
  std::unique_ptr<RMSchedule> schedule_ = std::make_unique<RMSchedule>();  // match-set evaluation
  std::thread io_, ev_;
  std::vector<std::thread> cmds_;
  bool cleaned_ = false;
};

}  // namespace vorn_rmf::core

#endif
