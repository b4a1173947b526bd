// Monitoring on the manager's side: start/stop and enable/disable defaults, the broker's rules
// for their answers, shared-memory slots, value notifications (0x2004/0x2005, coalesced while
// suspended), undefined resources (0x2003) and match sets (0x2008).
#include <cxxabi.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core_unit.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/files.h"
#include "vn/rmf_core.h"
#include "vn/rmf_tables.h"
#include "vn/root.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

namespace {

constexpr char kMagic[32] = "KVQ Shared Memory Magic String!";
constexpr size_t kClusterAt = 36, kNameAt = 292, kNameLen = 256;

void trace(const std::string& text) { tr_record_printf_1("_RMF", "%s", text.c_str()); }

// Why the attached segment at b (at least a page) is not one the broker made for manager
// `name`, or null when it is.
const char* segmentMismatch(const uint8_t* b, const std::string& name) {
  if (memcmp(b, kMagic, sizeof kMagic) != 0) return "no segment header";
  if (name.size() >= kNameLen || strncmp(reinterpret_cast<const char*>(b + kNameAt), name.c_str(), kNameLen) != 0)
    return "segment of another manager";
  return nullptr;
}

// Whether the segment at b (at least a page) was made for domain `clusterId`: a broker adopts
// only a segment of its own domain, so one of the domain the node has just left is refused.
bool segmentOfCluster(const uint8_t* b, size_t size, const char* clusterId) {
  char field[kNameLen] = {};
  vn::Reader r(b, size);
  if (!r.seek(kClusterAt) || !r.bytes(field, sizeof field - 1)) return false;
  return strncmp(field, clusterId, sizeof field) == 0;
}

std::string hkey(const vn_resource_handle_t* h) { return std::string(reinterpret_cast<const char*>(h), 20); }

wire::ErrorInfo common_info(uint32_t id, const char* what = nullptr) {
  cu_error_t* e = nullptr;
  if (id == RM_EINTERNAL) RMPkgCommonError(id, "monitoring", &e, what ? what : "", 0);
  else RMPkgCommonError(id, "monitoring", &e);
  wire::ErrorInfo i = wire::error_info(e);
  cu_rel_error_1(e);
  return i;
}

// Numbers the broker reads from the segment: 4 or 8 bytes; other types travel in 0x2005.
size_t slot_bytes(int32_t type) {
  switch (type) {
    case VN_INT32:
    case VN_UINT32:
    case VN_FLOAT32: return 4;
    case VN_INT64:
    case VN_UINT64:
    case VN_FLOAT64: return 8;
    default: return 0;
  }
}

// Only counters and quantities of a variable class are read by the broker from the segment; the
// others travel as values, as states do.
bool shm_variable(const RMAttrInfo* a) {
  return a && a->observed && (a->var_type == 0 || a->var_type == 1) && slot_bytes(a->type);
}

const RMClassInfo* typed_info(RMVuva* v, const RMControlPoint* cp) {
  const RMClassInfo* i = v->classInfo(cp->classIdOf());
  return i && i->has_cdef ? i : nullptr;
}

// Ids the class definition does not know are answered 0x10006 (no definition: all taken).
bool known(const RMClassInfo* info, char kind, int32_t id) { return !info || info->attr(kind, id); }

template <typename Rsp>
void bad_id(Rsp* rsp, int32_t id) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADATTRID, "monitoring", &e, id);
  if constexpr (std::is_same_v<Rsp, RMAttributeIdResponse>) rsp->respond(id, e);
  else rsp->addError(id, e);
  cu_rel_error_1(e);
}

// A value of a started attribute: into its slot if it has one; true when it (also) goes by 0x2005.
bool to_note(RMVuva* v, RMControlPoint::Started& st, vn_data_type_t t, const vn_value_t& val) {
  if (!st.slot) return true;
  v->storeSlot(st.slot, t, val);
  if (!st.noValue) return false;
  st.noValue = false;  // the broker reads the slot from this value on
  return true;
}

// Values for the broker from `cp`, filtered: bound, started (0x2005) or enabled (0x2004), of the
// defined type; shared-memory variables go to their slots (and once through 0x2005 when the
// start answer had no value).
void notify_values(RMVuva* v, RMControlPoint* cp, uint16_t code, const rm_attribute_value* vals, uint32_t n,
                   uint32_t id0, uint32_t id1) {
  if (!cp->boundNow() || !vals) return;
  const RMClassInfo* info = typed_info(v, cp);
  char kind = code == 0x2005 ? (cp->isResource() ? 'd' : 'D') : (cp->isResource() ? 'p' : 'P');
  wire::ManagerNote note;
  note.code = code;
  note.cp_kind = cp->isResource() ? wire::kCpResource : wire::kCpClass;
  note.id0 = id0;
  note.id1 = id1;
  vn::Writer area(wire::kOrder);
  {
    std::lock_guard<std::mutex> g(cp->fwM_);
    for (uint32_t i = 0; i < n; ++i) {
      int32_t id = vals[i].rm_attribute_id;
      const RMAttrInfo* a = info ? info->attr(kind, id) : nullptr;
      if (info && (!a || a->type != vals[i].rm_data_type)) {
        // The broker closes the link on a value of another type or an unknown attribute.
        trace("notification of attribute " + std::to_string(id) + " dropped: not of its defined type");
        continue;
      }
      // Newer than a start's or an enable's snapshot: it must reach the broker after the answer.
      auto hold = [&](std::vector<std::pair<uint64_t, wire::ManagerNote>>& held) {
        wire::ManagerNote one = note;
        vn::Writer own(wire::kOrder);
        wire::AttrValue av;
        av.id = id;
        av.type = vals[i].rm_data_type;
        if (!vn::pval::encode(own, vals[i].rm_data_type, vals[i].rm_value, av.cell)) return;
        one.values.assign(1, av);
        one.area = own.data();
        held.emplace_back(++cp->heldSeq_, std::move(one));
      };
      if (code == 0x2005) {
        auto st = cp->started_.find(id);
        if (st == cp->started_.end()) continue;
        if (st->second.pending) {
          hold(st->second.held);
          continue;
        }
        if (!to_note(v, st->second, vals[i].rm_data_type, vals[i].rm_value)) continue;
      } else {
        auto en = cp->enabling_.find(id);
        if (en != cp->enabling_.end() && en->second.live) {
          hold(en->second.held);
          continue;
        }
        if (!cp->enabled_.count(id)) continue;
      }
      wire::AttrValue av;
      av.id = id;
      av.type = vals[i].rm_data_type;
      if (!vn::pval::encode(area, vals[i].rm_data_type, vals[i].rm_value, av.cell)) continue;
      note.values.push_back(av);
    }
  }
  if (note.values.empty()) return;
  note.area = area.data();
  v->sendNote(note);
}

}  // namespace

// ---- defaults: control points ----

void RMControlPoint::reportDynAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}
void RMControlPoint::reportPersAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

RMVuva* RMRcp::getVuva() const { return rccp_->getVuva(); }
uint16_t RMRcp::classIdOf() const { return rccp_->getClassId(); }

namespace {

// The current values of what is enabled: the report first, then (for what it left out, e.g.
// ids the manager thinks enabled from an earlier connection) a get.
template <typename Cp, typename Get>
void default_enable(Cp* cp, char kind, RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, Get get) {
  const RMClassInfo* info = typed_info(cp->getVuva(), cp);
  std::vector<int32_t> fresh;
  for (uint32_t i = 0; i < n; ++i) {
    if (!known(info, kind, ids[i])) {
      bad_id(rsp, ids[i]);
      continue;
    }
    if (!cp->testNotificationFlag(ids[i])) fresh.push_back(ids[i]);
    cp->setNotificationFlag(ids[i]);
  }
  cp->reportPersAttributeValues(fresh.data(), uint32_t(fresh.size()), rsp);
  std::vector<int32_t> left = rsp->unanswered();
  if (!left.empty()) get(left, rsp);
  rsp->complete();
}

template <typename Cp>
void default_disable(Cp* cp, RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cp->clearNotificationFlag(ids[i]);
    rsp->respond(ids[i], nullptr);
  }
  rsp->complete();
}

template <typename Cp>
void default_start(Cp* cp, char kind, RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  const RMClassInfo* info = typed_info(cp->getVuva(), cp);
  std::vector<int32_t> ok;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = m[i].rm_attribute_id;
    if (!known(info, kind, id)) {
      bad_id(rsp, id);
      continue;
    }
    cp->startMonitoring(id, m[i].rm_reporting_interval);
    cp->setMonitoringFlag(id);
    ok.push_back(id);
  }
  cp->reportDynAttributeValues(ok.data(), uint32_t(ok.size()), rsp);
  rsp->complete();
}

template <typename Cp>
void default_stop(Cp* cp, RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cp->stopMonitoring(ids[i]);
    cp->clearMonitoringFlag(ids[i]);
    rsp->respond(ids[i], nullptr);
  }
  rsp->complete();
}

}  // namespace

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  default_enable(this, 'p', rsp, ids, n, [&](const std::vector<int32_t>& left, RMAttributeValueResponse* into) {
    RMAttributeValueResponse tmp(*into, left);
    getAttributeValues(&tmp, left.data(), uint32_t(left.size()));
    vn::pval::Arena arena;
    std::vector<rm_attribute_value> v = tmp.collected(arena);
    into->addValues(v.data(), uint32_t(v.size()));
  });
}
void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  default_disable(this, rsp, ids, n);
}
void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  default_start(this, 'd', rsp, m, n);
}
void RMRcp::startMonitoring(int32_t, int32_t) {}
void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  default_stop(this, rsp, ids, n);
}
void RMRcp::stopMonitoring(int32_t) {}

void RMRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  const RMClassInfo* info = typed_info(getVuva(), this);
  std::vector<rm_attribute_value> out;
  for (uint32_t i = 0; info && i < n; ++i) {
    const RMAttrInfo* a = info->attr('d', ids[i]);
    if (a && a->name == "ConfigChanged" && testMonitoringFlag(ids[i])) {
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      v.rm_data_type = VN_UINT32;
      out.push_back(v);
    }
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
}

void RMRcp::reportPersAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

void RMRcp::notifyPersistentResourceAttrsModified(const rm_attribute_value* v, uint32_t n) {
  rccp_->resourcesChanged(&handle_, false);
  notify_values(getVuva(), this, 0x2004, v, n, token_, uint32_t(classIdOf()) << 16);
}

void RMRcp::notifyDynamicResourceAttrsModified(const rm_attribute_value* v, uint32_t n) {
  notify_values(getVuva(), this, 0x2005, v, n, token_, uint32_t(classIdOf()) << 16);
}

void RMRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  default_enable(this, 'P', rsp, ids, n, [&](const std::vector<int32_t>& left, RMAttributeValueResponse* into) {
    RMAttributeValueResponse tmp(*into, left);
    getClassAttributeValues(&tmp, left.data(), uint32_t(left.size()));
    vn::pval::Arena arena;
    std::vector<rm_attribute_value> v = tmp.collected(arena);
    into->addValues(v.data(), uint32_t(v.size()));
  });
}
void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  default_disable(this, rsp, ids, n);
}
void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  default_start(this, 'D', rsp, m, n);
}
void RMRccp::startMonitoring(int32_t, int32_t) {}
void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, const int32_t* ids, uint32_t n) {
  default_stop(this, rsp, ids, n);
}
void RMRccp::stopMonitoring(int32_t) {}

void RMRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  const RMClassInfo* info = typed_info(vuva_, this);
  std::vector<rm_attribute_value> out;
  for (uint32_t i = 0; info && i < n; ++i) {
    const RMAttrInfo* a = info->attr('D', ids[i]);
    if (a && (a->name == "ResourceDefined" || a->name == "ResourceUndefined" || a->name == "ConfigChanged") &&
        testMonitoringFlag(ids[i])) {
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      v.rm_data_type = a->type;  // a quantum: no value
      out.push_back(v);
    }
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicClassAttrsModified(out.data(), uint32_t(out.size()));
}

void RMRccp::reportPersAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

void RMRccp::notifyPersistentClassAttrsModified(const rm_attribute_value* v, uint32_t n) {
  notify_values(vuva_, this, 0x2004, v, n, id_, 0);
}

void RMRccp::notifyDynamicClassAttrsModified(const rm_attribute_value* v, uint32_t n) {
  notify_values(vuva_, this, 0x2005, v, n, id_, 0);
}

void RMRccp::notifyResourcesUndefined(const vn_resource_handle_t* h, uint32_t n) {
  if (!bound_ || !h) return;
  wire::ManagerNote note;
  note.code = 0x2003;
  note.cp_kind = wire::kCpClass;
  note.id0 = id_;
  {
    std::lock_guard<std::mutex> g(msM_);
    for (uint32_t i = 0; i < n; ++i) {
      std::string k = hkey(&h[i]);
      // Only resources the broker bound, each once (a second report closes the link).
      RMRcp* r = findRcpByHandle(&h[i]);
      bool wasBound = (r && r->boundNow()) || boundGone_.count(k);
      if (!wasBound || undefReported_.count(k)) continue;
      undefReported_.insert(k);
      note.handles.push_back(h[i]);
    }
  }
  for (const vn_resource_handle_t& x : note.handles) resourcesChanged(&x, true);
  if (!note.handles.empty()) vuva_->sendNote(note);
}

// ---- match sets ----

void each_selected(RMBaseTable* t, const char* select, const std::function<void(const vn_resource_handle_t*)>& f) {
  // The handles read in place, not through a result table and a copy of its rows.
  std::vector<vn_resource_handle_t> hs;
  t->selectHandles(select, hs);
  for (const vn_resource_handle_t& h : hs) f(&h);
}

namespace {

std::set<std::string> matching(RMBaseTable* t, const std::string& select) {
  std::set<std::string> out;
  each_selected(t, select.c_str(), [&](const vn_resource_handle_t* h) { out.insert(hkey(h)); });
  return out;
}

void run_evaluation(void* arg) { static_cast<RMRccp*>(arg)->evaluateMatchSets(); }

}  // namespace

void RMRccp::startMonitoringMatchSet(RMEnumResourcesResponse* rsp, const char* select, uint64_t matchSetId,
                                     uint32_t options) {
  if (!resTable_) {
    cu_error_t* e = nullptr;
    RMPkgCommonError(RM_EINTERNAL, "startMonitoringMatchSet", &e, "no resource table", 0);
    rsp->addError(e);
    rsp->complete();
    cu_rel_error_1(e);
    return;
  }
  std::set<std::string> now = matching(resTable_, select ? select : "");
  for (const std::string& k : now) rsp->addHandle(reinterpret_cast<const vn_resource_handle_t*>(k.data()));
  {
    std::lock_guard<std::mutex> g(msM_);
    matchSets_[matchSetId] = MatchSet{select ? select : "", options, now};
  }
  rsp->complete();
}

void RMRccp::stopMonitoringMatchSet(RMSimpleResponse* rsp, uint64_t matchSetId) {
  {
    std::lock_guard<std::mutex> g(msM_);
    matchSets_.erase(matchSetId);
  }
  rsp->respond(nullptr);
}

std::vector<uint64_t> RMRccp::matchSetIds() {
  std::lock_guard<std::mutex> g(msM_);
  std::vector<uint64_t> ids;
  for (auto& [id, m] : matchSets_) ids.push_back(id);
  return ids;
}

void RMRccp::resourcesChanged(const vn_resource_handle_t* h, bool gone) {
  std::lock_guard<std::mutex> g(msM_);
  if (matchSets_.empty()) return;
  bool& g2 = changed_[hkey(h)];
  g2 = g2 || gone;
  if (evalPending_) return;
  RMSchedule* s = vuva_->frameworkSchedule();
  if (!s) return;
  struct timespec due = RMSchedule::getCurrentTime();
  due.tv_nsec += 200 * 1000000;
  if (due.tv_nsec >= 1000000000) due.tv_sec += 1, due.tv_nsec -= 1000000000;
  evalOp_ = s->addOperation("match sets", run_evaluation, this, &due);
  evalPending_ = true;
}

void RMRccp::evaluateMatchSets() {
  std::map<std::string, bool> changed;
  std::map<uint64_t, MatchSet> sets;
  {
    std::lock_guard<std::mutex> g(msM_);
    changed.swap(changed_);
    evalPending_ = false;
    sets = matchSets_;
  }
  if (!resTable_ || sets.empty()) return;
  std::map<uint64_t, std::set<std::string>> now;
  for (auto& [id, m] : sets) {
    try {
      now[id] = matching(resTable_, m.select);
    } catch (const std::exception& e) {
      trace(std::string("match set evaluation failed: ") + e.what());
      now[id] = m.members;
    }
  }
  std::vector<wire::ManagerNote> notes;
  for (auto& [k, gone] : changed) {
    wire::ManagerNote note;
    note.code = 0x2008;
    note.cp_kind = wire::kCpClass;
    note.id0 = id_;
    note.handles.push_back(*reinterpret_cast<const vn_resource_handle_t*>(k.data()));
    for (auto& [id, m] : sets) {
      bool was = m.members.count(k) != 0, is = now[id].count(k) != 0 && !gone;
      uint32_t type;
      if (was && gone) type = 3;
      else if (was && !is) type = 0;
      else if (!was && is) type = 1;
      else if (was && is && (m.options & 0x1)) type = 2;
      else continue;
      note.changes.push_back(wire::MatchChange{uint32_t(id), uint32_t(id >> 32), type});
    }
    if (!note.changes.empty()) notes.push_back(std::move(note));
  }
  {
    std::lock_guard<std::mutex> g(msM_);
    for (auto& [id, m] : matchSets_)
      if (now.count(id)) m.members = now[id];
  }
  if (!bound_) return;
  for (const wire::ManagerNote& n : notes) vuva_->sendNote(n);
}

// ---- RMVuva: notes, segment, slots, answers ----

void RMVuva::sendNote(const wire::ManagerNote& n, bool mayWait) {
  flushGathered(mayWait);  // after the answers this thread made before it
  std::vector<uint8_t> m = wire::encode_manager_note(n);
  if (m.empty()) {
    // Too long for one message: one value a note; a value that alone is too long is dropped.
    if (n.values.size() > 1) {
      for (const wire::AttrValue& v : n.values) {
        wire::ManagerNote one = n;
        one.values.assign(1, v);
        sendNote(one, mayWait);
      }
    } else {
      tr_record_printf_1("_RMF", "notification %u too long for one message: not sent", unsigned(n.code));
    }
    return;
  }
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> g(connM_);
    if (connFd_ < 0) return;
    epoch = epoch_;
    if (suspended_ && (n.code == 0x2004 || n.code == 0x2005)) {
      for (const wire::AttrValue& v : n.values) {
        wire::ManagerNote one = n;
        one.values.assign(1, v);
        std::string key = std::to_string(n.code) + ":" + std::to_string(n.cp_kind) + ":" + std::to_string(n.id0) + ":" +
                          std::to_string(n.id1) + ":" + std::to_string(v.id);
        std::vector<uint8_t>& slot = heldValues_[key];
        if (slot.empty()) heldOrder_.push_back(key);
        heldBytes_ -= slot.size();
        slot = wire::encode_manager_note(one);
        heldBytes_ += slot.size();
      }
    } else if (suspended_) {
      heldBytes_ += m.size();
      held_.push_back(std::move(m));
    } else {
      writeLocked({m});
    }
  }
  if (mayWait) waitRoom(epoch);
}

void RMVuva::resetSlots() {
  nextSlot_ = uint32_t(sysconf(_SC_PAGESIZE));  // the first page is the broker's
  freeSlots_.clear();
  exhaustedSent_ = false;
}

uint32_t RMVuva::allocSlot() {
  std::lock_guard<std::mutex> g(shmM_);
  if (!shmBase_) return 0;
  if (!freeSlots_.empty()) {
    uint32_t s = freeSlots_.back();
    freeSlots_.pop_back();
    return s;
  }
  if (nextSlot_ + 8 <= shmSize_) {
    uint32_t s = nextSlot_;
    nextSlot_ += 8;
    return s;
  }
  if (!exhaustedSent_) {
    // The broker makes a larger segment for the next connection.
    exhaustedSent_ = true;
    trace("shared-memory segment exhausted");
    wire::ManagerNote n;
    n.code = 0x2009;
    n.cp_kind = wire::kCpConnection;
    sendNote(n, false);  // under shmM_, which the end of a link takes
  }
  return 0;
}

void RMVuva::freeSlot(uint32_t slot) {
  std::lock_guard<std::mutex> g(shmM_);
  if (shmBase_ && slot >= sysconf(_SC_PAGESIZE) && slot + 8 <= shmSize_) freeSlots_.push_back(slot);
}

bool RMVuva::storeSlot(uint32_t slot, vn_data_type_t t, const vn_value_t& v) {
  std::lock_guard<std::mutex> g(shmM_);
  size_t n = slot_bytes(t);
  if (!shmBase_ || !n || slot % 8 || slot < sysconf(_SC_PAGESIZE) || slot + 8 > shmSize_) return false;
  // One aligned store: the broker reads without a lock.
  if (n == 4) {
    uint32_t w;
    memcpy(&w, &v, 4);
    __atomic_store_n(reinterpret_cast<uint32_t*>(shmBase_ + slot), w, __ATOMIC_RELEASE);
  } else {
    uint64_t w;
    memcpy(&w, &v, 8);
    __atomic_store_n(reinterpret_cast<uint64_t*>(shmBase_ + slot), w, __ATOMIC_RELEASE);
  }
  return true;
}

void RMVuva::detachSegment() {
  if (shmBase_) shmdt(shmBase_);
  shmBase_ = nullptr;
  shmId_ = -1;
  shmSize_ = 0;
  resetSlots();
}

void RMVuva::attachSegment(int32_t id) {
  std::string why;
  {
    std::lock_guard<std::mutex> g(shmM_);
    if (id == shmId_ && shmBase_) return;
    void* p = shmat(id, nullptr, 0);
    struct shmid_ds ds {};
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (p == reinterpret_cast<void*>(-1)) {
      why = std::string("shmat: ") + strerror(errno);
    } else if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < page) {
      why = "segment smaller than a page";
    } else if (const char* m = segmentMismatch(static_cast<const uint8_t*>(p), name_)) {
      why = m;
    }
    if (!why.empty()) {
      if (p != reinterpret_cast<void*>(-1)) shmdt(p);
    } else {
      detachSegment();
      shmBase_ = static_cast<uint8_t*>(p);
      shmId_ = id;
      shmSize_ = ds.shm_segsz;
      resetSlots();
      recordSegment(id);
    }
  }
  if (!why.empty()) {
    trace("segment " + std::to_string(id) + " not taken: " + why);
    postEvent([this] { asyncError(RM_ASYNC_ERROR_WARNING, 0x1002, nullptr); });
  } else {
    trace("segment " + std::to_string(id) + " attached");
  }
}

// The segment this process holds is recorded beside the manager's run files, so that the next
// instance removes it when this one ends without doing so (kill -9) while no broker is there to.
std::string RMVuva::segmentRecordPath() const { return "/var/vn/IW/run/vq/" + name_ + "/segment"; }

void RMVuva::recordSegment(int32_t id) {
  std::string dir = "/var/vn/IW/run/vq/" + name_;
  if (vn_root_mkdirs(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  uint8_t b[4];
  uint32_t v = uint32_t(id);
  memcpy(b, &v, 4);
  if (int e = vn::write_file_atomic(vn::root_path(segmentRecordPath()), std::span<const uint8_t>(b, 4), 0644))
    trace("segment " + std::to_string(id) + " not recorded: errno " + std::to_string(e));
}

// Removes segment id when it is one the broker made for this manager and no process holds it.
bool RMVuva::removeUnheldSegment(int32_t id) {
  struct shmid_ds ds {};
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST) || ds.shm_nattch != 0 ||
      ds.shm_segsz < size_t(sysconf(_SC_PAGESIZE)))
    return false;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return false;
  bool ours = segmentMismatch(static_cast<const uint8_t*>(p), name_) == nullptr;
  shmdt(p);
  return ours && shmctl(id, IPC_RMID, nullptr) == 0;
}

void RMVuva::removePredecessorSegment() {
  std::string path = vn::root_path(segmentRecordPath());
  std::vector<uint8_t> b;
  uint32_t id = 0;
  if (vn::read_regular_file(path, b, 16) != 0) return;
  vn::Reader r(b.data(), b.size(), vn::host_order());
  if (r.u32(id) && removeUnheldSegment(int32_t(id)))
    trace("segment " + std::to_string(id) + " of an earlier instance removed");
  unlink(path.c_str());
}

void RMVuva::releaseSegment(bool brokerRemoves) {
  if (shmId_ < 0) return;
  int32_t id = shmId_;
  detachSegment();
  // At the connection's end the broker removes the segment itself: a removal of ours before it
  // read its last values would show it as damaged. Without a broker, or when it did not, the
  // segment goes with us.
  struct shmid_ds ds {};
  for (int i = 0; brokerRemoves && i < 100; ++i) {
    if (shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) break;
    usleep(20000);
  }
  if (shmctl(id, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST) && removeUnheldSegment(id))
    trace("segment " + std::to_string(id) + " removed");
  unlink(vn::root_path(segmentRecordPath()).c_str());
}

uint32_t RMVuva::segmentToReport() {
  std::lock_guard<std::mutex> g(shmM_);
  if (shmId_ < 0) return wire::kNone;
  struct shmid_ds ds {};
  // A segment the broker removed (it does at a connection's end) is not offered again.
  if (shmctl(shmId_, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) {
    detachSegment();
    return wire::kNone;
  }
  // One the broker made while the node was in another domain would be refused (and the
  // connection with it): it goes, and the broker makes one for the domain it serves now.
  cu_cluster_info_t ci;
  if (cu_get_cluster_info_1(&ci) == 0 && !segmentOfCluster(shmBase_, shmSize_, ci.cluster_id)) {
    int32_t id = shmId_;
    detachSegment();
    if (removeUnheldSegment(id)) trace("segment " + std::to_string(id) + " of another domain removed");
    unlink(vn::root_path(segmentRecordPath()).c_str());
    return wire::kNone;
  }
  resetSlots();
  return uint32_t(shmId_);
}

namespace {
// Until none of ids is in flight (a start's or an enable's set), under fwM_.
template <typename InFlight>
void waitNoneInFlight(RMControlPoint* cp, std::unique_lock<std::mutex>& g, const InFlight& inFlight,
                      const std::vector<int32_t>& ids) {
  cp->startDone_.wait(g, [&] {
    for (int32_t id : ids)
      if (inFlight.count(id)) return false;
    return true;
  });
}
// Takes ids out of a start's or an enable's set when it goes, and wakes the waiting ones.
template <typename InFlight>
struct Unmark {
  RMControlPoint* cp;
  InFlight& inFlight;
  const std::vector<int32_t>& ids;
  ~Unmark() {
    for (int32_t id : ids) inFlight.erase(id);
    cp->startDone_.notify_all();
  }
};
}  // namespace

void RMVuva::holdStarts(RMControlPoint* cp, const std::vector<int32_t>& ids) {
  std::unique_lock<std::mutex> g(cp->fwM_);
  // Marks and held values belong to one start: a second start of an id waits for the first.
  waitNoneInFlight(cp, g, cp->starting_, ids);
  for (int32_t id : ids) {
    cp->starting_.insert(id);
    auto [it, made] = cp->started_.try_emplace(id);
    it->second.pending = true;
    if (made) it->second.fresh = true;
  }
}

void RMVuva::holdEnables(RMControlPoint* cp, const std::vector<int32_t>& ids) {
  std::unique_lock<std::mutex> g(cp->fwM_);
  // One enable of an id in flight, as with starts: a release ends only its own hold.
  waitNoneInFlight(cp, g, cp->enabling_, ids);
  for (int32_t id : ids) cp->enabling_[id] = RMControlPoint::Enabling{};
}

void RMVuva::releaseEnables(RMControlPoint* cp, const std::vector<int32_t>& ids) {
  std::lock_guard<std::mutex> g(cp->fwM_);
  Unmark<decltype(cp->enabling_)> unmark{cp, cp->enabling_, ids};
  flushGathered(false);  // the answer first, as for starts
  std::vector<std::pair<uint64_t, wire::ManagerNote>> out;
  for (int32_t id : ids) {
    auto it = cp->enabling_.find(id);
    if (it == cp->enabling_.end()) continue;
    // Values held for an id its answer did not enable go nowhere.
    if (cp->enabled_.count(id))
      for (auto& h : it->second.held) out.push_back(std::move(h));
    it->second.held.clear();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [seq, n] : out) sendNote(n, false);
}

void RMVuva::releaseStarts(RMControlPoint* cp, const std::vector<int32_t>& ids) {
  std::lock_guard<std::mutex> g(cp->fwM_);
  // The marks go whatever happens below: a start left marked would hold every later start of
  // its ids for ever.
  Unmark<decltype(cp->starting_)> unmark{cp, cp->starting_, ids};
  // The answer may still wait in this thread's gathered output: out first, so that nothing
  // another thread sends once the marks are gone can pass it.
  flushGathered(false);
  std::vector<std::pair<uint64_t, wire::ManagerNote>> out;
  for (int32_t id : ids) {
    auto it = cp->started_.find(id);
    if (it == cp->started_.end() || !it->second.pending) continue;
    RMControlPoint::Started& st = it->second;
    st.pending = false;
    if (st.fresh) {
      cp->started_.erase(it);  // not started: its values go nowhere
      continue;
    }
    for (auto& [seq, n] : st.held) {
      const wire::AttrValue& av = n.values[0];
      if (st.slot) {
        vn::pval::Arena arena;
        rm_attribute_value val{};
        if (!vn::pval::decode(n.area.data(), n.area.size(), wire::kOrder, int32_t(av.type), av.cell, arena,
                              val.rm_value))
          continue;
        if (!to_note(this, st, vn_data_type_t(av.type), val.rm_value)) continue;
      }
      out.emplace_back(seq, std::move(n));
    }
    st.held.clear();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [seq, n] : out) sendNote(n, false);  // under fwM_: before any newer value
}

void RMVuva::answerMonitor(wire::Response& r, const std::vector<int32_t>& asked, RMControlPoint* cp,
                           const wire::ErrorInfo* err) {
  bool res = r.cp_kind == wire::kCpResource;
  bool start = r.code == 0x4020;
  const RMClassInfo* info = cp ? typed_info(this, cp) : nullptr;
  char kind = start ? (res ? 'd' : 'D') : (res ? 'p' : 'P');
  std::vector<wire::RspItem> out;
  std::unique_lock<std::mutex> g;
  if (cp) g = std::unique_lock<std::mutex>(cp->fwM_);
  for (int32_t id : asked) {
    const wire::RspItem* found = nullptr;
    for (const wire::RspItem& it : r.items)
      if (it.index == uint32_t(id)) {
        found = &it;
        break;
      }
    wire::RspItem it;
    it.index = uint32_t(id);
    bool value = false;
    if (found) {
      it = *found;
      value = !it.error;
    } else if (err) {
      it.error = *err;
    }
    it.start_flags = 0;
    it.slot = 0;
    const RMAttrInfo* a = info ? info->attr(kind, id) : nullptr;
    if (value && info && (!a || uint32_t(a->type) != it.type)) {
      trace("value of attribute " + std::to_string(id) + " not of its defined type: left out");
      value = false;
      if (!start) it.error = common_info(RM_ENOTSUPPORTED);
    }
    if (!value) {
      it.type = 0;
      memset(it.cell, 0, 8);
    }
    if (!start && !value && !it.error) it.error = common_info(RM_ENOTSUPPORTED);  // enable never answered
    // What the broker accepts: 0x10015, and 0x1000A on a resource; everything else closes the link.
    if (it.error && !(it.error->id == RM_ENOTSUPPORTED || (res && it.error->id == RM_EUNDEFINED))) {
      trace("monitoring answer error 0x" + std::to_string(it.error->id) + " sent as not supported");
      it.error = common_info(RM_ENOTSUPPORTED);
    }
    if (!it.error && start) {
      it.start_flags = value ? wire::kStarted : wire::kStartedNoValue;
      if (shm_variable(a)) {
        uint32_t slot = allocSlot();
        if (!slot) {
          it.error = common_info(RM_ENOTSUPPORTED);
          it.start_flags = 0;
        } else {
          vn_value_t v{};
          if (value) memcpy(&v, it.cell, 8);
          storeSlot(slot, a->type, v);
          it.slot = slot;
        }
      }
      // The pending entry is gone when the link ended while the manager answered (its stops
      // cleared it) or a stop came meanwhile: nothing is started then. Its slot is left alone:
      // after a link's end the slots may have been reset under it.
      auto held = cp ? cp->started_.find(id) : std::map<int32_t, RMControlPoint::Started>::iterator{};
      if (!it.error && cp && held != cp->started_.end() && held->second.pending) {
        RMControlPoint::Started& st = held->second;  // keeps what the pending start holds
        if (st.slot && st.slot != it.slot) freeSlot(st.slot);
        st.slot = it.slot;
        st.noValue = !value;
        st.type = a ? a->type : vn_data_type_t(it.type);
        st.fresh = false;
      }
    }
    if (!it.error && !start && cp) {
      // Entered only for the link that asked: not when it ended (or a disable came) meanwhile.
      auto held = cp->enabling_.find(id);
      if (held != cp->enabling_.end() && held->second.live) cp->enabled_.insert(id);
    }
    out.push_back(std::move(it));
  }
  r.items = std::move(out);
}

}  // namespace vorn_rmf::core

namespace vorn_rmf::core {

void RMVuva::syntheticStops() {
  struct Stop {
    RMRccp* c = nullptr;
    RMRcp* r = nullptr;
    std::vector<int32_t> mon, pers;
    std::vector<uint64_t> sets;
  };
  std::vector<Stop> stops;
  {
    std::lock_guard<std::mutex> g(cpM_);
    for (RMRccp* c : rccps_) stops.push_back(Stop{c, nullptr, {}, {}, c->matchSetIds()});
    for (auto& [tok, r] : tokens_) {
      ++r->users_;  // kept whole until its stops ran
      stops.push_back(Stop{r->rccp_, r, {}, {}, {}});
    }
  }
  for (Stop& s : stops) {
    RMControlPoint* cp = s.r ? static_cast<RMControlPoint*>(s.r) : s.c;
    std::lock_guard<std::mutex> g(cp->fwM_);
    for (auto& [id, st] : cp->started_)
      if (!st.fresh) s.mon.push_back(id);  // a start still without its answer was never started
    s.pers.assign(cp->enabled_.begin(), cp->enabled_.end());
    cp->started_.clear();
    cp->enabled_.clear();
    for (auto& [id, en] : cp->enabling_) {
      en.live = false;
      en.held.clear();
    }
  }
  postEvent([this, stops] {
    auto u = std::make_shared<Unit>();
    u->internal = true;
    for (const Stop& s : stops) {
      wire::Target t;
      if (s.r) {
        t.kind = wire::kCpResource;
        t.id0 = s.r->token_;
        t.id1 = uint32_t(s.c->getClassId()) << 16;
      } else {
        t.kind = wire::kCpClass;
        t.id0 = s.c->getClassId();
      }
      auto run = [&](uint16_t code, const std::vector<int32_t>& ids, auto call) {
        if (ids.empty()) return;
        RMAttributeIdResponse rsp(this, u, 0, t, code, ids);
        cu_error_t* e = nullptr;
        try {
          call(&rsp, ids.data(), uint32_t(ids.size()));
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (const std::exception& x) {
          e = RMMapExceptionToError(x);
        } catch (...) {
          e = RMMapUnknownExceptionToError();
        }
        rsp.finish(e, e != nullptr);
        if (e) {
          trace("stop at disconnect failed: " + RMErrorText(e, nullptr));
          cu_rel_error_1(e);
        }
      };
      if (s.r) {
        run(0x4021, s.mon, [&](RMAttributeIdResponse* r, const int32_t* i, uint32_t n) { s.r->stopMonitoringResourceAttrs(r, i, n); });
        run(0x401F, s.pers, [&](RMAttributeIdResponse* r, const int32_t* i, uint32_t n) { s.r->disablePersResourceAttrsNotification(r, i, n); });
        releaseRcp(s.r);
        continue;
      }
      run(0x4021, s.mon, [&](RMAttributeIdResponse* r, const int32_t* i, uint32_t n) { s.c->stopMonitoringClassAttrs(r, i, n); });
      run(0x401F, s.pers, [&](RMAttributeIdResponse* r, const int32_t* i, uint32_t n) { s.c->disablePersClassAttrsNotification(r, i, n); });
      for (uint64_t id : s.sets) {
        RMSimpleResponse rsp(this, u, 0, t, 0x4024);
        try {
          s.c->stopMonitoringMatchSet(&rsp, id);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          trace("match-set stop at disconnect failed");
        }
        rsp.finish(nullptr, false);
      }
    }
  });
}

}  // namespace vorn_rmf::core
