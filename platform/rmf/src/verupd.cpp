// The class-local version-update object and the re-entrant locks.
#include <cerrno>
#include <cstring>
#include <exception>

#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

// ---- RMReentrantRwLock ----

void RMReentrantRwLock::lockShared() {
  std::unique_lock<std::mutex> g(m_);
  auto me = std::this_thread::get_id();
  auto it = shared_.find(me);
  if (it != shared_.end() || (exclusive_ && owner_ == me)) {
    ++shared_[me];  // re-entry, or shared inside the own exclusive hold
    return;
  }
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

// ---- RMVerUpd ----

namespace {
const char* col_of(const RMClassDef* d, int32_t id, bool cls) {
  uint32_t n = cls ? d->persClassAttrCount : d->persResAttrCount;
  const RMPersAttrDefs* a = cls ? d->pPersClassAttrs : d->pPersResAttrs;
  return id >= 0 && uint32_t(id) < n ? a[id].pName : nullptr;
}

// Callbacks of an abort or a commit: each runs; the first failure passes on at the end.
template <typename F>
void keep_first(std::exception_ptr& first, F&& f) {
  try {
    f();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
}
}  // namespace


uint32_t RMVerUpd::getObjectId(uint32_t type, const char* name) {
  if (type == 255 && name && cls_ && std::strcmp(name, cls_->getClassName()) == 0) return 1;
  throw RMOperError("RMVerUpd::getObjectId", __LINE__, __FILE__, name ? name : "object", EINVAL);
}

void RMVerUpd::queue(Kind k, uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                     const vn_structured_data_t* opts) {
  if (obj != 1) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "object id", int(obj));
  Change c;
  c.kind = k;
  if (h) c.handle = *h;
  size_t need = 0;
  std::vector<size_t> sizes;
  for (uint32_t i = 0; i < n; ++i) {
    size_t z = RMValueCopySize(v[i].rm_data_type, v[i].rm_value);
    if (z == SIZE_MAX) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "value", int(v[i].rm_data_type));
    sizes.push_back((z + 7) & ~size_t(7));
    need += sizes.back();
  }
  vn_value_t o{};
  o.ptr_sd = const_cast<vn_structured_data_t*>(opts);
  size_t oz = opts ? RMValueCopySize(VN_SD_PTR, o) : 0;
  if (oz == SIZE_MAX) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "options", VN_SD_PTR);
  need += (oz + 7) & ~size_t(7);
  c.room = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[need + 8]);
  if (!c.room) throw vorn_base::CNoMemory();
  uint8_t* at = c.room.get();
  for (uint32_t i = 0; i < n; ++i) {
    rm_attribute_value x = v[i];
    x.rm_value = RMValueCopyInto(v[i].rm_data_type, v[i].rm_value, at);
    at += sizes[i];
    c.values.push_back(x);
  }
  if (opts) c.opts = RMValueCopyInto(VN_SD_PTR, o, at).ptr_sd;
  std::lock_guard<std::mutex> g(qM_);
  queue_.push_back(std::move(c));
}

void RMVerUpd::addResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                           const vn_structured_data_t* opts) {
  queue(kAdd, obj, h, v, n, opts);
}
void RMVerUpd::chgResource(uint32_t obj, const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n,
                           const vn_structured_data_t* opts) {
  queue(kChg, obj, h, v, n, opts);
}
void RMVerUpd::delResource(uint32_t obj, const vn_resource_handle_t* h, const vn_structured_data_t* opts) {
  queue(kDel, obj, h, nullptr, 0, opts);
}
void RMVerUpd::chgClass(uint32_t obj, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) {
  queue(kClass, obj, nullptr, v, n, opts);
}

void RMVerUpd::clearUpdates() {
  std::lock_guard<std::mutex> g(qM_);
  queue_.clear();
}

uint64_t RMVerUpd::getCommittedVersion() {
  std::lock_guard<std::mutex> g(qM_);
  return committed_;
}
uint64_t RMVerUpd::getAppliedVersion() { return getCommittedVersion(); }
uint64_t RMVerUpd::getObjectVersion(uint32_t obj) { return obj == 1 ? getCommittedVersion() : 0; }

void RMVerUpd::applied(const Change& c) {
  uint32_t n = uint32_t(c.values.size());
  switch (c.kind) {
    case kAdd: cls_->newResourceApplied(&c.handle, c.values.data(), n, c.opts); break;
    case kDel: cls_->delResourceApplied(&c.handle, c.opts); break;
    case kClass: cls_->chgClassApplied(c.values.data(), n, c.opts); break;
    case kChg:
      if (RMRcp* r = cls_->findRcpByHandle(&c.handle)) r->chgResourceApplied(c.values.data(), n, c.opts);
      break;
  }
}

void RMVerUpd::aborted(const Change& c) {
  uint32_t n = uint32_t(c.values.size());
  switch (c.kind) {
    case kAdd: cls_->newResourceAborted(&c.handle, c.values.data(), n, c.opts); break;
    case kDel: cls_->delResourceAborted(&c.handle, c.opts); break;
    case kClass: cls_->chgClassAborted(c.values.data(), n, c.opts); break;
    case kChg:
      if (RMRcp* r = cls_->findRcpByHandle(&c.handle)) r->chgResourceAborted(c.values.data(), n, c.opts);
      break;
  }
}

void RMVerUpd::write(const Change& c) {
  const RMClassDef* d = cls_->getClassDef();
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  bool handleGiven = false;
  for (const rm_attribute_value& v : c.values) {
    const char* col = d ? col_of(d, v.rm_attribute_id, c.kind == kClass) : nullptr;
    if (!col) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "attribute id", v.rm_attribute_id);
    handleGiven = handleGiven || std::strcmp(col, "ResourceHandle") == 0;
    cols.push_back(col);
    types.push_back(v.rm_data_type);
    vals.push_back(v.rm_value);
  }
  switch (c.kind) {
    case kAdd: {
      if (!handleGiven) {
        vn_value_t h{};
        h.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&c.handle);
        cols.push_back("ResourceHandle");
        types.push_back(VN_RSRC_HANDLE_PTR);
        vals.push_back(h);
      }
      resTable_->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
      break;
    }
    case kChg:
      if (!cols.empty())
        resTable_->setValuesByKey(&c.handle, VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                  uint32_t(cols.size()));
      break;
    case kDel: {
      cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
      p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&c.handle);
      resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
      break;
    }
    case kClass: {
      uint32_t variety = 1;
      if (!cols.empty() && classTable_)
        classTable_->setValuesByKey(&variety, VN_UINT32, cols.data(), types.data(), vals.data(), uint32_t(cols.size()));
      break;
    }
  }
}

void RMVerUpd::committed(const Change& c) {
  uint32_t n = uint32_t(c.values.size());
  switch (c.kind) {
    case kAdd:
      if (!cls_->findRcpByHandle(&c.handle)) cls_->createRCP(&c.handle, c.values.data(), n);
      cls_->newResourceCommitted(&c.handle, c.values.data(), n, c.opts);
      break;
    case kDel:
      cls_->delResourceCommitted(&c.handle, c.opts);
      if (RMRcp* r = cls_->findRcpByHandle(&c.handle)) r->deleteRcp();
      break;
    case kClass: cls_->chgClassCommitted(c.values.data(), n, c.opts); break;
    case kChg:
      if (RMRcp* r = cls_->findRcpByHandle(&c.handle)) r->chgResourceCommitted(c.values.data(), n, c.opts);
      break;
  }
}

void RMVerUpd::doUpdates(int) {
  struct Hold {
    RMReentrantRwLock& l;
    ~Hold() { l.unlock(); }
  };
  updateLock_.lockExclusive();
  Hold hold{updateLock_};
  std::vector<Change> q;
  {
    std::lock_guard<std::mutex> g(qM_);
    q = queue_;
  }
  if (q.empty()) return;
  auto drop = [&] {
    // Only what this run took: changes queued meanwhile stay for the next run.
    std::lock_guard<std::mutex> g(qM_);
    queue_.erase(queue_.begin(), queue_.begin() + std::min(q.size(), queue_.size()));
  };
  size_t done = 0;
  auto undo = [&] {
    std::exception_ptr ignored;
    for (size_t i = done; i-- > 0;) keep_first(ignored, [&] { aborted(q[i]); });
    drop();
  };
  try {
    for (; done < q.size(); ++done) applied(q[done]);
    for (const Change& c : q) write(c);
  } catch (...) {
    undo();
    throw;
  }
  {
    std::lock_guard<std::mutex> g(qM_);
    ++committed_;
  }
  drop();
  std::exception_ptr first;
  for (const Change& c : q) keep_first(first, [&] { committed(c); });
  if (first) std::rethrow_exception(first);
}

}  // namespace vorn_rmf::core
