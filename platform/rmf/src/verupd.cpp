// The class-local version-update object and the re-entrant locks.
#include <cerrno>
#include <cstring>
#include <exception>

#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"
#include "vn/tr.h"
#include "verupd_unit.h"

namespace vorn_rmf::core {

// ---- RMReentrantRwLock ----

void RMReentrantRwLock::lockShared() {
  std::unique_lock<std::mutex> g(m_);
  auto me = std::this_thread::get_id();
  auto it = shared_.find(me);
  // Without this the owner of the exclusive hold would wait for itself.
  if (it != shared_.end() || (exclusive_ && owner_ == me)) {
    ++shared_[me];  // re-entry, or shared inside the own exclusive hold
    return;
  }
  // Only a granted exclusive hold keeps new readers out, not one still waiting.
  cv_.wait(g, [&] { return exclusive_ == 0; });
  ++shared_[me];
}

void RMReentrantRwLock::lockExclusive() {
  std::unique_lock<std::mutex> g(m_);
  auto me = std::this_thread::get_id();
  if (exclusive_ && owner_ == me) {
    ++exclusive_;
    return;
  }
  // Waiting for the others' shared holds while holding one ourselves never ends.
  if (shared_.count(me)) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "lock upgrade", EDEADLK);
  cv_.wait(g, [&] { return exclusive_ == 0 && shared_.empty(); });
  owner_ = me;
  exclusive_ = 1;
}

// Takes back one hold of the calling thread, a shared one first. After lockExclusive and then
// lockShared, the first unlock removes the shared entry and the second brings exclusive_ from 1 to
// 0. A thread without a hold changes nothing.
void RMReentrantRwLock::unlock() {
  std::lock_guard<std::mutex> g(m_);
  auto me = std::this_thread::get_id();
  auto it = shared_.find(me);
  if (it != shared_.end()) {
    if (--it->second == 0) shared_.erase(it);
  } else if (exclusive_ && owner_ == me && --exclusive_ == 0) {
    owner_ = std::thread::id();
  }
  cv_.notify_all();
}

// ---- One change record, for both kinds of object ----

namespace {
// An attribute id is the index into the class's or the resources' definitions; one out of range
// gives nullptr, which vu_write turns into an error.
const char* col_of(const RMClassDef* d, int32_t id, bool cls) {
  uint32_t n = cls ? d->persClassAttrCount : d->persResAttrCount;
  const RMPersAttrDefs* a = cls ? d->pPersClassAttrs : d->pPersResAttrs;
  return id >= 0 && uint32_t(id) < n ? a[id].pName : nullptr;
}
RMRcp* rcp_of(const VuDest& d, const vu::Record& c) { return d.cls ? d.cls->findRcpByHandle(&c.handle) : nullptr; }
}  // namespace

// Without a class the callbacks are left out, while vu_write can still write the tables.
void vu_applied(const VuDest& d, const vu::Record& c) {
  if (!d.cls) return;
  uint32_t n = uint32_t(c.values.size());
  switch (c.type) {
    case vu::kAdd: d.cls->newResourceApplied(&c.handle, c.values.data(), n, c.opts); break;
    case vu::kDel: d.cls->delResourceApplied(&c.handle, c.opts); break;
    case vu::kClass: d.cls->chgClassApplied(c.values.data(), n, c.opts); break;
    case vu::kChg:
      // A change to a handle that has no object is passed over without a call.
      if (RMRcp* r = rcp_of(d, c)) r->chgResourceApplied(c.values.data(), n, c.opts);
      break;
  }
}

void vu_aborted(const VuDest& d, const vu::Record& c) {
  if (!d.cls) return;
  uint32_t n = uint32_t(c.values.size());
  switch (c.type) {
    case vu::kAdd: d.cls->newResourceAborted(&c.handle, c.values.data(), n, c.opts); break;
    case vu::kDel: d.cls->delResourceAborted(&c.handle, c.opts); break;
    case vu::kClass: d.cls->chgClassAborted(c.values.data(), n, c.opts); break;
    case vu::kChg:
      if (RMRcp* r = rcp_of(d, c)) r->chgResourceAborted(c.values.data(), n, c.opts);
      break;
  }
}

// Writes one record to its table. keys, when given, is the set of handles that have a row; it is
// kept in step with the writes and decides the odd cases: an add of a present row becomes an
// update, a change or delete of an absent one is skipped. With null keys, as in doUpdates, no such
// check is made.
void vu_write(const VuDest& d, const vu::Record& c, VuKeys* keys) {
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  bool handleGiven = false;
  for (const rm_attribute_value& v : c.values) {
    const char* col = d.def ? col_of(d.def, v.rm_attribute_id, c.type == vu::kClass) : nullptr;
    // Checked for all values before anything is written, so a bad id leaves no partly written
    // record.
    if (!col) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "attribute id", v.rm_attribute_id);
    handleGiven = handleGiven || std::strcmp(col, "ResourceHandle") == 0;
    cols.push_back(col);
    types.push_back(v.rm_data_type);
    vals.push_back(v.rm_value);
  }
  const std::string key = keys ? vu_key(c.handle) : std::string();
  const bool present = keys && keys->count(key);
  switch (c.type) {
    case vu::kAdd: {
      if (present) {
        if (!cols.empty())
          d.resTable->setValuesByKey(&c.handle, VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                     uint32_t(cols.size()));
        break;
      }
      // Later changes and deletes find the row by this column, so the record's handle is added
      // when the values lack it.
      if (!handleGiven) {
        vn_value_t h{};
        h.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&c.handle);
        cols.push_back("ResourceHandle");
        types.push_back(VN_RSRC_HANDLE_PTR);
        vals.push_back(h);
      }
      d.resTable->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
      // Noted only after addRow has returned; a failed add throws before this.
      if (keys) keys->insert(key);
      break;
    }
    case vu::kChg:
      if (keys && !present) {
        tr_record_printf_1("_RMF", "version update: change of a resource without a row skipped");
        break;
      }
      if (!cols.empty())
        d.resTable->setValuesByKey(&c.handle, VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                   uint32_t(cols.size()));
      break;
    case vu::kDel: {
      if (keys && !present) break;
      cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
      p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&c.handle);
      d.resTable->deleteRows("ResourceHandle == $RH", &p, 1);
      if (keys) keys->erase(key);
      break;
    }
    case vu::kClass: {
      // The class table's row has key 1, as RMCreateClassTable makes it.
      uint32_t variety = 1;
      if (!cols.empty() && d.classTable)
        d.classTable->setValuesByKey(&variety, VN_UINT32, cols.data(), types.data(), vals.data(), uint32_t(cols.size()));
      break;
    }
  }
}

void vu_committed(const VuDest& d, const vu::Record& c) {
  if (!d.cls) return;
  uint32_t n = uint32_t(c.values.size());
  switch (c.type) {
    case vu::kAdd:
      // Created before the callback, so that the object exists when the class hears of the new
      // resource; one already there is kept.
      if (!rcp_of(d, c)) d.cls->createRCP(&c.handle, c.values.data(), n);
      d.cls->newResourceCommitted(&c.handle, c.values.data(), n, c.opts);
      break;
    case vu::kDel:
      d.cls->delResourceCommitted(&c.handle, c.opts);
      // Deleted after the callback, so the object is not yet gone while the class handles the
      // deletion.
      if (RMRcp* r = rcp_of(d, c)) r->deleteRcp();
      break;
    case vu::kClass: d.cls->chgClassCommitted(c.values.data(), n, c.opts); break;
    case vu::kChg:
      if (RMRcp* r = rcp_of(d, c)) r->chgResourceCommitted(c.values.data(), n, c.opts);
      break;
  }
}

// ---- RMVerUpd: the queue, and the class-local updates ----

uint32_t RMVerUpd::getObjectId(uint32_t type, const char* name) {
  if (dom_) return domainObjectId(type, name);
  // Without a domain the only object known is the own class, with id 1.
  if (type == RM_VU_CLASS && name && cls_ && std::strcmp(name, cls_->getClassName()) == 0) return 1;
  throw RMOperError("RMVerUpd::getObjectId", __LINE__, __FILE__, name ? name : "object", EINVAL);
}

void RMVerUpd::queue(uint16_t type, uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v,
                     uint32_t n, const vn_structured_data_t* opts) {
  // Checked first, so a change that throws here never reaches the queue. The record is then built
  // outside the lock, which covers only the append.
  checkQueued(type, obj);
  vu::Record c;
  c.type = type;
  c.obj = obj;
  if (h) c.handle = *h;
  vu::copy_values(c, v, n, opts);
  std::lock_guard<std::mutex> g(qM_);
  queue_.push_back(std::move(c));
}

void RMVerUpd::addResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                           const vn_structured_data_t* opts) {
  queue(vu::kAdd, obj, h, v, n, opts);
}
void RMVerUpd::chgResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                           const vn_structured_data_t* opts) {
  queue(vu::kChg, obj, h, v, n, opts);
}
void RMVerUpd::delResource(uint32_t obj, const vn_resource_handle_t* h, const vn_structured_data_t* opts) {
  queue(vu::kDel, obj, h, nullptr, 0, opts);
}
void RMVerUpd::chgClass(uint32_t obj, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) {
  queue(vu::kClass, obj, nullptr, v, n, opts);
}

void RMVerUpd::clearUpdates() {
  std::lock_guard<std::mutex> g(qM_);
  queue_.clear();
}

uint64_t RMVerUpd::getCommittedVersion() {
  std::lock_guard<std::mutex> g(qM_);
  return committed_;
}

// A class-local run copies the queue, calls vu_applied for each record, writes them, raises the
// version and calls vu_committed. updateLock_ is held throughout, so runs on different threads do
// not overlap, while qM_ is taken only briefly so that changes can be queued meanwhile.
void RMVerUpd::doUpdates(int) {
  if (dom_) return doDomainUpdates();
  struct Hold {
    RMReentrantRwLock& l;
    ~Hold() { l.unlock(); }
  };
  updateLock_.lockExclusive();
  Hold hold{updateLock_};
  std::vector<vu::Record> q;
  {
    std::lock_guard<std::mutex> g(qM_);
    q = queue_;
  }
  if (q.empty()) return;
  auto drop = [&] {
    // Only what this run took: changes queued meanwhile stay for the next run.
    std::lock_guard<std::mutex> g(qM_);
    // With 3 taken and 2 queued since, the first 3 of 5 go. The min keeps the range valid if
    // clearUpdates emptied the queue in between.
    queue_.erase(queue_.begin(), queue_.begin() + std::min(q.size(), queue_.size()));
  };
  const VuDest d{cls_, classTable_, resTable_, cls_ ? cls_->getClassDef() : nullptr};
  // Counts the records whose vu_applied returned. If q[2] throws, done is 2 and undo aborts q[1],
  // then q[0], but not q[2].
  size_t done = 0;
  auto undo = [&] {
    std::exception_ptr ignored;
    for (size_t i = done; i-- > 0;) keep_first(ignored, [&] { vu_aborted(d, q[i]); });
    drop();
  };
  try {
    // All records are applied before the first is written, so an exception here leaves the tables
    // untouched.
    for (; done < q.size(); ++done) vu_applied(d, q[done]);
    for (const vu::Record& c : q) vu_write(d, c, nullptr);
  } catch (...) {
    undo();
    throw;
  }
  {
    std::lock_guard<std::mutex> g(qM_);
    // Raised before the vu_committed callbacks run, so getCommittedVersion already shows them the
    // new number.
    ++committed_;
  }
  drop();
  std::exception_ptr first;
  // The update stands by now: exceptions from the callbacks are gathered, and the first is passed
  // on once the loop is done.
  for (const vu::Record& c : q) keep_first(first, [&] { vu_committed(d, c); });
  if (first) std::rethrow_exception(first);
}

}  // namespace vorn_rmf::core
