// The version-update object of a class built from a class definition (class-local): changes
// are queued (copies), then doUpdates applies them (the *Applied callbacks), writes the
// class's tables and runs the *Committed callbacks, which create and delete resource objects.
// Change streams between nodes, versions and the journal are the domain object's (not here).
//
// Locks: RMVerUpdRdLock (shared) and RMVerUpdWrLock (exclusive) on the queue; RMVerUpdRdLockForVU
// (shared) on the update lock that doUpdates takes exclusively. All are re-entrant for their
// holder (shared inside own exclusive too); upgrading shared to exclusive throws RMOperError
// "lock upgrade" instead of deadlocking. Callbacks run under the update lock: they must not take
// the locks of the same object.
#ifndef VN_RMF_VERUPD_H
#define VN_RMF_VERUPD_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vn/cu_types.h"
#include "vn/rmf_values.h"

namespace vorn_rmf {
class RMBaseTable;
}

namespace vorn_rmf::core {

class RMRccp;

struct RMVuObject {
  uint32_t type;  // 255 class (data: const RMClassDef*), 1 file
  uint32_t id;
  const void* data;
};

// A re-entrant shared/exclusive lock (framework side).
class RMReentrantRwLock {
 public:
  void lockShared();
  void lockExclusive();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int exclusive_ = 0;
  std::map<std::thread::id, int> shared_;
};

class RMVerUpd {
 public:
  // Class-local: one object {255, 1, def} over the class's own tables.
  RMVerUpd(RMRccp* cls, RMBaseTable* classTable, RMBaseTable* resTable);
  ~RMVerUpd();
  RMVerUpd(const RMVerUpd&) = delete;
  RMVerUpd& operator=(const RMVerUpd&) = delete;

  // The class object by class name; unknown: RMOperError.
  uint32_t getObjectId(uint32_t type, const char* name);
  void addResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                   const vn_structured_data_t* opts);
  void chgResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                   const vn_structured_data_t* opts);
  void delResource(uint32_t obj, const vn_resource_handle_t* h, const vn_structured_data_t* opts);
  void chgClass(uint32_t obj, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  void clearUpdates();
  // Apply, commit, clear; on failure abort (the *Aborted callbacks), clear, rethrow.
  void doUpdates(int flags);
  uint64_t getCommittedVersion();
  uint64_t getAppliedVersion();
  uint64_t getObjectVersion(uint32_t obj);

  RMReentrantRwLock& queueLock() { return queueLock_; }
  RMReentrantRwLock& updateLock() { return updateLock_; }

 private:
  enum Kind { kAdd, kChg, kDel, kClass };
  struct Change {
    Kind kind;
    vn_resource_handle_t handle{};
    std::vector<rm_attribute_value> values;
    vn_structured_data_t* opts = nullptr;
    std::shared_ptr<uint8_t[]> room;  // deep copies of the values and options
  };
  void queue(Kind k, uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
             const vn_structured_data_t* opts);
  void applied(const Change& c);
  void aborted(const Change& c);
  void write(const Change& c);
  void committed(const Change& c);

  RMRccp* cls_;
  RMBaseTable* classTable_;
  RMBaseTable* resTable_;
  std::mutex qM_;
  std::vector<Change> queue_;
  uint64_t committed_ = 0;
  RMReentrantRwLock queueLock_, updateLock_;
};

class RMVerUpdRdLock {
 public:
  explicit RMVerUpdRdLock(RMVerUpd* v) : v_(v) { v_->queueLock().lockShared(); }
  ~RMVerUpdRdLock() { v_->queueLock().unlock(); }

 private:
  RMVerUpd* v_;
};
class RMVerUpdWrLock {
 public:
  explicit RMVerUpdWrLock(RMVerUpd* v) : v_(v) { v_->queueLock().lockExclusive(); }
  ~RMVerUpdWrLock() { v_->queueLock().unlock(); }

 private:
  RMVerUpd* v_;
};
class RMVerUpdRdLockForVU {
 public:
  explicit RMVerUpdRdLockForVU(RMVerUpd* v) : v_(v) { v_->updateLock().lockShared(); }
  ~RMVerUpdRdLockForVU() { v_->updateLock().unlock(); }

 private:
  RMVerUpd* v_;
};

}  // namespace vorn_rmf::core

#endif
