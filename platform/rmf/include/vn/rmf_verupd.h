// The version-update object. Class-local (one class built from a class definition): changes
// are queued (copies), then doUpdates applies them (the *Applied callbacks), writes the
// class's tables and runs the *Committed callbacks, which create and delete resource objects.
// Domain object (over a cluster's tree, shared by its nodes): the queue becomes a change
// stream "VUCS" that every node applies (staged, *Applied), then commits (tables, files,
// versions, *Committed) or aborts (*Aborted); versions travel as the blob "VUVS"; a commit
// cut short is finished from the journal at the next construction.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_types.h"
#include "vn/rmf_values.h"
#include "vn/rmf_vustream.h"

namespace vorn_rmf {
class RMBaseTable;
class RMTree;
struct RMClassDef;
}

namespace vorn_rmf::core {

class RMRccp;
class RMVuva;

struct RMVuObject {
  uint32_t type;  // 255 class (data: const RMClassDef*), 1 file (data: path pattern, %1$s the cluster id)
  uint32_t id;
  const void* data;
};
constexpr uint32_t RM_VU_CLASS = 255, RM_VU_FILE = 1;
// applyUpdates flags: bit 0, reconstruct (accepted; applied as any other stream).
constexpr int RM_VU_RECONSTRUCT = 0x1;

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

struct VuState;

class RMVerUpd {
 public:
  // Class-local: one object {255, 1, def} over the class's own tables.
  RMVerUpd(RMRccp* cls, RMBaseTable* classTable, RMBaseTable* resTable);
  // Domain object: the tree vuva->openClusterTree(clusterId) (one object per id, counted), the
  // tables of its class objects and "/VU/<name>/Versions" and "/VU/<name>/Info" (name default
  // "Domain"), created when missing; the committed state is read, and a commit its journal
  // holds is finished first. Callbacks go to the control point of each class whose getVerUpd()
  // is this object. Throws.
  RMVerUpd(const RMVuObject* objs, uint32_t n, RMVuva* vuva, const char* clusterId, const char* name = nullptr);
  // Aborts what is applied and not committed; closes the tables and the tree reference.
  ~RMVerUpd();
  RMVerUpd(const RMVerUpd&) = delete;
  RMVerUpd& operator=(const RMVerUpd&) = delete;

  // The tree (domain object: callers mount it around their use); class-local: null.
  RMTree* getTree();
  // Class object by class name, file object by its pattern; unknown: RMOperError.
  uint32_t getObjectId(uint32_t type, const char* name);
  // The cluster id as four words (written into every stream and versions blob).
  const uint32_t* getClusterRsrcId();
  // The packed code version written into streams this object builds; no other effect.
  void setVORNActiveVersion(uint32_t packed);

  void addResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                   const vn_structured_data_t* opts);
  void chgResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                   const vn_structured_data_t* opts);
  void delResource(uint32_t obj, const vn_resource_handle_t* h, const vn_structured_data_t* opts);
  void chgClass(uint32_t obj, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);
  // Reads the file now (the caller may remove it on return) and queues its bytes and mode.
  void replaceFile(uint32_t obj, const char* newContentPath, const vn_structured_data_t* opts);
  void clearUpdates();

  // Out buffers are one malloc block (free()); (null, 0) when there is nothing.
  // The queue as a stream (base: the committed version, target: base + 1); the queue stays.
  void getUpdates(void** buf, uint32_t* len);
  // The changes since another node's versions (its getVersions); none (null or 0 bytes): the
  // whole configuration. CErrorException 0x18032 when they cannot be built (another cluster,
  // or a node ahead of this one): the caller then sends the whole configuration.
  void bldChanges(const void* versions, uint32_t vlen, void** buf, uint32_t* len);
  void getVersions(void** buf, uint32_t* len);
  // Validates the whole stream first (a 4-byte length word before it is accepted): anything
  // wrong throws CErrorException 0x18001 and nothing is staged. Then stages it (a stream still
  // staged is aborted first) and runs the *Applied callbacks in record order; an exception
  // (a callback's too) runs the *Aborted callbacks of what was applied and passes on.
  void applyUpdates(const void* buf, uint32_t len, int flags = 0);
  // Commits the staged stream (applies first when nothing or another stream is staged): the
  // journal, the tables, the files, the versions, then the *Committed callbacks in record
  // order; all run, the first exception passes on afterwards.
  void commitUpdates(const void* buf, uint32_t len);
  // Drops what is staged; the *Aborted callbacks in reverse record order.
  void abortUpdates();
  // Apply, commit, clear; on failure abort (the *Aborted callbacks), clear, rethrow.
  void doUpdates(int flags);
  uint64_t getCommittedVersion();
  uint64_t getAppliedVersion();
  uint64_t getObjectVersion(uint32_t obj);

  RMReentrantRwLock& queueLock() { return queueLock_; }
  RMReentrantRwLock& updateLock() { return updateLock_; }

  // Tests only: called after each table a domain commit wrote (its name), before the next one:
  // a test ends the process there to leave a commit cut short.
  static std::function<void(const char*)> testTableCommitted;

 private:
  friend struct VuState;
  void queue(uint16_t type, uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
             const vn_structured_data_t* opts);
  void checkQueued(uint16_t type, uint32_t obj);
  uint32_t domainObjectId(uint32_t type, const char* name);
  void doDomainUpdates();
  // Domain object, under the update lock held exclusively.
  void stage(std::span<const uint8_t> bytes, vu::Stream&& s, bool callbacks);
  void abortStaged();
  void commitStaged(bool callbacks);

  RMRccp* cls_;
  RMBaseTable* classTable_;
  RMBaseTable* resTable_;
  std::mutex qM_;
  std::vector<vu::Record> queue_;
  uint64_t committed_ = 0;  // under qM_
  RMReentrantRwLock queueLock_, updateLock_;
  std::unique_ptr<VuState> dom_;  // the domain object's state; null for a class-local one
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
