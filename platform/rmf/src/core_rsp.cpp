// Response objects: each collects the answer of one (target, command) and sends it once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vn/pmsg.h"
#include "core_unit.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"

namespace vorn_rmf::core {


namespace {
wire::ErrorInfo common(uint32_t id, const char* what) {
  cu_error_t* e = nullptr;
  if (id == RM_EINTERNAL) RMPkgCommonError(id, "response", &e, what, 0);
  else RMPkgCommonError(id, "response", &e);
  wire::ErrorInfo i = wire::error_info(e);
  cu_rel_error_1(e);
  return i;
}
}  // namespace

RMResponse::RMResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t cmdIndex, const wire::Target& t, uint16_t code)
    : vuva_(v), unit_(std::move(u)), classId_(t.class_id()) {
  rsp_.code = code;
  rsp_.tracking = unit_->msg.tracking;
  rsp_.target = cmdIndex;
  rsp_.cp_kind = t.kind;
  rsp_.id0 = t.id0;
  rsp_.id1 = t.id1;
}

RMResponse::RMResponse(const RMResponse& of, uint16_t code) : vuva_(of.vuva_), unit_(of.unit_), classId_(of.classId_) {
  rsp_.code = code;
  rsp_.tracking = of.rsp_.tracking;
  rsp_.target = of.rsp_.target;
  rsp_.cp_kind = of.rsp_.cp_kind;
  rsp_.id0 = of.rsp_.id0;
  rsp_.id1 = of.rsp_.id1;
  collect_ = true;
}

RMResponse::~RMResponse() = default;

wire::ErrorInfo RMResponse::errorOf(const cu_error_t* err) { return wire::error_info(err); }

bool RMResponse::inBatch() const { return unit_->msg.flags & wire::kCmdBatch; }

void RMResponse::fixBatchError(std::optional<wire::ErrorInfo>& e, bool allowed) {
  if (e && e->id == RM_EBATCHNOTDONE && !allowed) e = common(RM_EINTERNAL, "batch member outside a batch");
}

bool RMResponse::isCompleted() const {
  std::lock_guard<std::mutex> g(m_);
  return completed_;
}

void RMResponse::send(wire::Response& r) {
  if (!collect_) vuva_->sendResponse(unit_, r);
}

void RMResponse::complete() { finish(nullptr, false); }

void RMResponse::completeWithError(const cu_error_t* err) { finish(err, false); }

void RMResponse::finish(const cu_error_t* err, bool fromException) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  completed_ = true;
  wire::ErrorInfo e;
  const wire::ErrorInfo* ep = nullptr;
  if (err) {
    e = wire::error_info(err);
    ep = &e;
  }
  (void)fromException;
  fillOpen(ep);
  if (!answered_) send(rsp_);
}

void RMResponse::redirect(uint64_t nodeId) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  completed_ = true;
  const RMClassInfo* info = vuva_->classInfo(classId_);
  // The broker closes the link on a redirect to this node, for a divided class or inside a
  // batch (which goes whole, by the routing of its first target): answered as an error instead.
  if (!nodeId || nodeId == vuva_->getNodeId() || inBatch() || (info && (info->props & RM_CLASS_MTYPE_DIVIDED))) {
    wire::ErrorInfo e = common(RM_EINTERNAL, "cannot redirect");
    fillOpen(&e);
    if (!answered_) send(rsp_);
    return;
  }
  wire::Response r = redirect_answer(rsp_.code, rsp_.tracking, rsp_.target, rsp_.cp_kind, rsp_.id0, rsp_.id1,
                                     wire::kRspRedirect, nodeId);
  send(r);
}

int RMResponse::getClientLocale(int, int category, const char** locale) {
  std::lock_guard<std::mutex> g(m_);
  if (!localeRead_) {
    char* s = nullptr;
    const auto& b = unit_->msg.locale;
    if (!b.empty() && vn_pmsg_get_locale_1(b.data(), uint32_t(b.size()), category == 5 ? 5 : category, &s) == 0 && s) {
      locale_ = s;
      free(s);
    } else {
      locale_ = std::string("C");
    }
    localeRead_ = true;
  }
  *locale = locale_.c_str();
  return 0;
}

int RMResponse::getClientSecurityInfo(const void** buf, uint32_t* len) {
  if (!unit_->msg.has_identity) return 1;
  *buf = unit_->msg.identity.data();
  *len = uint32_t(unit_->msg.identity.size());
  return 0;
}

// ---- simple ----

RMSimpleResponse::RMSimpleResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint16_t code)
    : RMResponse(v, std::move(u), i, t, code) {}

void RMSimpleResponse::respond(const cu_error_t* err) { finish(err, false); }

void RMSimpleResponse::fillOpen(const wire::ErrorInfo* err) {
  if (err) rsp_.error = *err;
  // A match-set stop always ends it for the broker; only "undefined" may be said.
  if (rsp_.code == 0x4024 && rsp_.error && rsp_.error->id != RM_EUNDEFINED) rsp_.error.reset();
}

// ---- enumerate ----

RMEnumResourcesResponse::RMEnumResourcesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                 const wire::Target& t, uint16_t code)
    : RMResponse(v, std::move(u), i, t, code) {}

void RMEnumResourcesResponse::addHandles(const vn_resource_handle_t* h, uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  rsp_.handles.insert(rsp_.handles.end(), h, h + n);
}

void RMEnumResourcesResponse::addHandles(std::vector<vn_resource_handle_t>&& hs) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (completed_) return;
    if (rsp_.handles.empty()) {
      rsp_.handles.swap(hs);
      return;
    }
  }
  addHandles(hs.data(), uint32_t(hs.size()));
}

void RMEnumResourcesResponse::addError(const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_ || !err) return;
  rsp_.error = wire::error_info(err);
}

void RMEnumResourcesResponse::addSelected(RMBaseTable* table, const char* select) {
  try {
    std::vector<vn_resource_handle_t> hs;
    table->selectHandles(select ? select : "", hs);
    addHandles(std::move(hs));  // most often the answer's only handles: its list, not a copy
  } catch (const std::exception& e) {
    cu_error_t* err = RMMapExceptionToError(e);
    addError(err);
    cu_rel_error_1(err);
  }
}

void RMEnumResourcesResponse::fillOpen(const wire::ErrorInfo* err) {
  if (err) rsp_.error = *err;
  // Handles and an error never travel in one response: the handles go first, not last.
  if (rsp_.error && !rsp_.handles.empty()) {
    wire::Response first = rsp_;
    first.error.reset();
    first.flags = 0;
    send(first);
    rsp_.handles.clear();
  }
}

// Per-handle answers of validate and undefine: one item a handle, and every asked handle the
// manager left unanswered gets the closing error (the broker waits for each one).
namespace {
void add_handle_item(std::vector<wire::RspItem>& items, const vn_resource_handle_t& h, const cu_error_t* err) {
  wire::RspItem it;
  it.handle = h;
  if (err) it.error = wire::error_info(err);
  items.push_back(std::move(it));
}

void fill_unanswered(std::vector<wire::RspItem>& items, const std::vector<vn_resource_handle_t>& asked,
                     const wire::ErrorInfo* err) {
  for (const vn_resource_handle_t& h : asked) {
    bool seen = false;
    for (const wire::RspItem& it : items)
      if (memcmp(&it.handle, &h, sizeof h) == 0) seen = true;
    if (seen) continue;
    wire::RspItem it;
    it.handle = h;
    it.error = err ? *err : common(RM_EINTERNAL, "no answer");
    items.push_back(std::move(it));
  }
}
}  // namespace

// ---- validate ----

RMValidateResourceHandlesResponse::RMValidateResourceHandlesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                                     const wire::Target& t,
                                                                     std::vector<vn_resource_handle_t> asked)
    : RMResponse(v, std::move(u), i, t, 0x4001), asked_(std::move(asked)) {}

void RMValidateResourceHandlesResponse::addResult(const vn_resource_handle_t* h, const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_ || !h) return;
  add_handle_item(rsp_.items, *h, err);
}

void RMValidateResourceHandlesResponse::fillOpen(const wire::ErrorInfo* err) {
  fill_unanswered(rsp_.items, asked_, err);
}

// ---- define ----

RMDefineResourceResponse::RMDefineResourceResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t)
    : RMResponse(v, std::move(u), i, t, 0x400D) {}

void RMDefineResourceResponse::respond(const vn_resource_handle_t* h, const cu_error_t* err) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (completed_) return;
    rsp_.handles.assign(1, h ? *h : *cu_ptr_invld_rsrc_hndl_1);
  }
  finish(err, false);
}

void RMDefineResourceResponse::fillOpen(const wire::ErrorInfo* err) {
  // The broker takes exactly one handle.
  if (rsp_.handles.empty()) {
    rsp_.handles.assign(1, *cu_ptr_invld_rsrc_hndl_1);
    if (!err) rsp_.error = inBatch() ? common(RM_EBATCHNOTDONE, nullptr) : common(RM_EINTERNAL, "no answer");
  }
  if (err) rsp_.error = *err;
  fixBatchError(rsp_.error, inBatch());
}

// ---- undefine ----

RMUndefineResourcesResponse::RMUndefineResourcesResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                         const wire::Target& t, std::vector<vn_resource_handle_t> asked)
    : RMResponse(v, std::move(u), i, t, 0x400E), asked_(std::move(asked)), done_(asked_.size(), false) {}

void RMUndefineResourcesResponse::addResult(const vn_resource_handle_t* h, const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_ || !h) return;
  add_handle_item(rsp_.items, *h, err);
}

void RMUndefineResourcesResponse::fillOpen(const wire::ErrorInfo* err) {
  fill_unanswered(rsp_.items, asked_, err);
  for (wire::RspItem& it : rsp_.items) fixBatchError(it.error, false);  // never for an undefine
  // One message per handle; the last of them ends the target. The caller sends the last.
  std::vector<wire::RspItem> items = std::move(rsp_.items);
  rsp_.items.clear();
  for (size_t k = 0; k < items.size(); ++k) {
    wire::Response one = rsp_;
    one.handles.assign(1, items[k].handle);
    one.error = items[k].error;
    one.flags = k + 1 == items.size() ? wire::kRspLast : 0;
    if (k + 1 == items.size()) {
      rsp_ = one;
    } else {
      send(one);
    }
  }
  if (items.empty()) rsp_.handles.assign(1, *cu_ptr_invld_rsrc_hndl_1);
}

// ---- attribute values ----

namespace {
// The item lists and data areas of this thread's last get answers, emptied, for its next: a
// listing makes one answer a resource (and a run of them at once, see RMVuva::GetRun), and
// would allocate and free both each time. What an unusually large answer grew is not kept.
struct Spares {
  std::vector<std::vector<wire::RspItem>> items;
  std::vector<std::vector<uint8_t>> areas;
};
thread_local Spares tl_spares;
constexpr size_t kSpareItems = 64, kSpareArea = 16u << 10, kSpareSets = 40;
}  // namespace

void RMAttributeValueResponse::takeSpares() {
  Spares& s = tl_spares;
  if (!s.items.empty()) {
    rsp_.items = std::move(s.items.back());
    s.items.pop_back();
  }
  if (!s.areas.empty()) {
    area_.adopt(std::move(s.areas.back()));
    s.areas.pop_back();
  }
  // Mostly one value an attribute asked for, each a few words: grown once, not value by value.
  rsp_.items.reserve(asked_.size());
  area_.reserve(64 * asked_.size());
}

RMAttributeValueResponse::RMAttributeValueResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                   const wire::Target& t, uint16_t code, std::vector<int32_t> asked)
    : RMResponse(v, std::move(u), i, t, code), own_(std::move(asked)), asked_(own_) {
  takeSpares();
}

RMAttributeValueResponse::RMAttributeValueResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                   const wire::Target& t, uint16_t code,
                                                   const std::vector<int32_t>* asked)
    : RMResponse(v, std::move(u), i, t, code), asked_(*asked) {
  takeSpares();
}

RMAttributeValueResponse::RMAttributeValueResponse(const RMAttributeValueResponse& of, std::vector<int32_t> asked)
    : RMResponse(of, 0x4013), own_(std::move(asked)), asked_(own_) {}

RMAttributeValueResponse::~RMAttributeValueResponse() {
  Spares& s = tl_spares;
  // Once completed the area is the response's; before, it is still the writer's.
  std::vector<uint8_t> area = rsp_.area.capacity() ? std::move(rsp_.area) : area_.take();
  if (area.capacity() && area.capacity() <= kSpareArea && s.areas.size() < kSpareSets) {
    area.clear();
    s.areas.push_back(std::move(area));
  }
  if (rsp_.items.capacity() && rsp_.items.capacity() <= kSpareItems && s.items.size() < kSpareSets) {
    rsp_.items.clear();
    s.items.push_back(std::move(rsp_.items));
  }
}

std::vector<rm_attribute_value> RMAttributeValueResponse::collected(vn::pval::Arena& a) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<rm_attribute_value> out;
  const std::vector<uint8_t>& area = area_.data();
  for (const wire::RspItem& it : rsp_.items) {
    if (it.error) continue;
    rm_attribute_value v{};
    v.rm_attribute_id = int32_t(it.index);
    v.rm_data_type = vn_data_type_t(it.type);
    if (vn::pval::decode(area.data(), area.size(), wire::kOrder, int32_t(it.type), it.cell, a, v.rm_value)) out.push_back(v);
  }
  return out;
}

std::vector<int32_t> RMAttributeValueResponse::unanswered() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<int32_t> out;
  for (int32_t id : asked_) {
    bool seen = false;
    for (const wire::RspItem& it : rsp_.items)
      if (it.index == uint32_t(id)) seen = true;
    if (!seen) out.push_back(id);
  }
  return out;
}

void RMAttributeValueResponse::addValues(const rm_attribute_value* v, uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  for (uint32_t k = 0; k < n; ++k) {
    wire::RspItem& it = rsp_.items.emplace_back();  // made in place: an item is some 230 bytes
    it.index = uint32_t(v[k].rm_attribute_id);
    it.type = uint32_t(v[k].rm_data_type);
    if (!vn::pval::encode(area_, v[k].rm_data_type, v[k].rm_value, it.cell, nullptr)) {
      it.type = VN_NONE;
      memset(it.cell, 0, 8);
      it.error = common(RM_EBADTYPE, nullptr);
    }
  }
}

void RMAttributeValueResponse::addError(int32_t id, const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  wire::RspItem it;
  it.index = uint32_t(id);
  if (err) it.error = wire::error_info(err);
  rsp_.items.push_back(std::move(it));
}

void RMAttributeValueResponse::fillOpen(const wire::ErrorInfo* err) {
  if (collect_ || rsp_.code == 0x4020 || rsp_.code == 0x401E) {
    rsp_.area = area_.data();  // a collected response is read again (collected())
    if (!collect_) vuva_->answerMonitor(rsp_, asked_, cp_, err);
    if (!collect_ && cp_ && vuva_->testMonitorAnswered) vuva_->testMonitorAnswered(cp_);
    return;
  }
  for (int32_t id : asked_) {
    bool seen = false;
    for (const wire::RspItem& it : rsp_.items)
      if (it.index == uint32_t(id)) seen = true;
    if (seen) continue;
    wire::RspItem it;
    it.index = uint32_t(id);
    // Left out quietly by the broker: "not present" is what an unanswered get means.
    it.error = err ? *err : common(RM_ENOTSUPPORTED, nullptr);
    rsp_.items.push_back(std::move(it));
  }
  rsp_.area = area_.take();  // completed: nothing is added any more
}

// ---- attribute ids ----

RMAttributeIdResponse::RMAttributeIdResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t,
                                             uint16_t code, std::vector<int32_t> asked)
    : RMResponse(v, std::move(u), i, t, code), asked_(std::move(asked)) {}

void RMAttributeIdResponse::respond(int32_t id, const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  wire::RspItem it;
  it.index = uint32_t(id);
  if (err) it.error = wire::error_info(err);
  rsp_.items.push_back(std::move(it));
}

void RMAttributeIdResponse::fillOpen(const wire::ErrorInfo* err) {
  for (int32_t id : asked_) {
    bool seen = false;
    for (const wire::RspItem& it : rsp_.items)
      if (it.index == uint32_t(id)) seen = true;
    if (seen) continue;
    wire::RspItem it;
    it.index = uint32_t(id);
    if (err) it.error = *err;
    else if (rsp_.code == 0x4014) it.error = inBatch() ? common(RM_EBATCHNOTDONE, nullptr) : common(RM_EINTERNAL, "no answer");
    rsp_.items.push_back(std::move(it));
  }
  // Only a resource's set in a batch may say "not carried out".
  for (wire::RspItem& it : rsp_.items)
    fixBatchError(it.error, rsp_.code == 0x4014 && inBatch() && rsp_.cp_kind == wire::kCpResource);
  // A stop or disable is done for the broker whatever happened; only a resource may say
  // it is undefined.
  if (rsp_.code == 0x401F || rsp_.code == 0x4021)
    for (wire::RspItem& it : rsp_.items)
      if (it.error && !(rsp_.cp_kind == wire::kCpResource && it.error->id == RM_EUNDEFINED)) it.error.reset();
}

RMSetAttributeValuesRequest::RMSetAttributeValuesRequest(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i,
                                                         const wire::Target& t, std::vector<int32_t> asked, RMRcp* rcp,
                                                         std::vector<rm_attribute_value> values)
    : RMAttributeIdResponse(v, std::move(u), i, t, 0x4014, std::move(asked)), rcp_(rcp), values_(std::move(values)) {}

// ---- actions ----

RMActionResponse::RMActionResponse(RMVuva* v, std::shared_ptr<Unit> u, uint32_t i, const wire::Target& t, uint32_t actionId)
    : RMResponse(v, std::move(u), i, t, 0x4011), action_(actionId) {}

namespace {
// What one action response's data area may hold, and its results: the rest of a message (16 MiB
// less one byte) is left for the headers, result entries and error blocks.
constexpr size_t kActionArea = wire::kMaxMsgLen - (1u << 20);
constexpr size_t kActionItems = 8192;
// What sendOn lets pile up before it cuts a part: half a gathered stream; for the first two
// parts a small share of that, so that the first results leave soon after the action starts
// (the first part is held back until the second is cut) and go without being gathered.
constexpr size_t kSendOnBytes = RMVuva::kGatherBytes / 2;
constexpr size_t kFirstParts = 2, kFirstPartBytes = 8u << 10;

// Drops what was written past `n` (a value that goes into the next message instead); rare.
void cut(vn::Writer& w, size_t n) { w.truncate(n); }
}  // namespace

void RMActionResponse::sendOn() {
  std::lock_guard<std::mutex> g(m_);
  sendOnDueLocked();
}

void RMActionResponse::sendOnDueLocked() {
  // What is held goes on once it fills a good share of a stream: a listing that sends on every
  // few results would otherwise cost the broker and the client one message for each few.
  if (!completed_ && area_.size() >= (partsCut_ < kFirstParts ? kFirstPartBytes : kSendOnBytes)) sendOnLocked();
}

void RMActionResponse::sendOnLocked() {
  if (entries_.empty() || collect_) return;
  Part part{std::move(entries_), std::move(errors_), area_.take()};
  entries_.clear();
  errors_.clear();
  area_.clear();
  // The next part is about as large as this one: grown once, not value by value. Its area goes
  // out as it is, room and all: room for a part somewhat larger (records differ in size) and
  // for its padding, added in place when it is sent, rather than a doubling copy.
  entries_.reserve(part.entries.size());
  ++partsCut_;
  const size_t next = std::max(part.area.size(), partsCut_ < kFirstParts ? kFirstPartBytes : kSendOnBytes);
  area_.reserve(next + next / 8 + 8);
  // The area is fresh memory each part (the last one went to the I/O thread): the part's
  // results, written a few words at a time, would each wait for their cache lines. One sweep
  // takes the lines the part will fill first (the results written there are not zeroed again);
  // no more than a part holds before it is cut, so that room kept for one unusually long
  // result does not become resident with it.
  area_.prefill(std::min(next, kSendOnBytes));
  if (held_) queuePart(std::move(*held_));
  held_ = std::move(part);
}

wire::OutMsg RMActionResponse::message(Part&& p, uint16_t flags) {
  wire::Response r;
  r.code = rsp_.code;
  r.flags = flags;
  r.tracking = rsp_.tracking;
  r.target = rsp_.target;
  r.cp_kind = rsp_.cp_kind;
  r.id0 = rsp_.id0;
  r.id1 = rsp_.id1;
  r.node = rsp_.node;
  if (p.errors.empty()) {
    wire::OutMsg m = wire::encode_action(r, p.entries, std::move(p.area));
    if (!m.empty()) return m;
  }
  // Results with errors (their blocks follow the area), or one too long: the whole encoder.
  r.items.resize(p.entries.size());
  for (size_t k = 0; k < p.entries.size(); ++k) {
    wire::RspItem& it = r.items[k];
    it.index = p.entries[k].index;
    it.ref = p.entries[k].ref;
    it.out_off = p.entries[k].out_off;
    it.out_len = p.entries[k].out_len;
  }
  for (auto& [k, e] : p.errors) r.items[k].error = std::move(e);
  r.area = std::move(p.area);
  return vuva_->encodeAnswer(r);
}

void RMActionResponse::queuePart(Part&& p) {
  if (collect_) return;
  parts_.push_back(message(std::move(p), 0));
  partBytes_ += parts_.back().size();
  if (partBytes_ >= RMVuva::kGatherBytes || partsCut_ <= kFirstParts) flushParts();
}

void RMActionResponse::flushParts() {
  vuva_->sendResponses(unit_, parts_);
  parts_.clear();
  partBytes_ = 0;
}

void RMActionResponse::sendLast(Part&& p) {
  answered_ = true;
  if (!collect_) vuva_->sendResponse(unit_, message(std::move(p), rsp_.flags));
}

int RMActionResponse::actionResponse(uint32_t actionId, const vn_structured_data_t* out, const uint32_t* textLens) {
  std::lock_guard<std::mutex> g(m_);
  return addLocked(actionId, out, textLens);
}

int RMActionResponse::actionResponses(uint32_t actionId, const vn_structured_data_t* const* outs,
                                      const uint32_t* const* textLens, size_t n, const uint64_t* runs,
                                      uint32_t fixed, bool thenSendOn) {
  std::lock_guard<std::mutex> g(m_);
  int rc = 0;
  for (size_t i = 0; i < n; ++i)
    rc |= addLocked(actionId, outs[i], textLens ? textLens[i] : nullptr, runs ? runs[i] : 0, fixed);
  if (thenSendOn) sendOnDueLocked();
  return rc;
}

int RMActionResponse::addLocked(uint32_t actionId, const vn_structured_data_t* out, const uint32_t* textLens,
                                uint64_t run, uint32_t fixed) {
  if (completed_) return 1;
  if (entries_.size() >= kActionItems) sendOnLocked();
  uint8_t cell[8];
  size_t before = area_.size();
  if (!shape_.encode(area_, out, textLens, run, fixed, cell)) return 1;
  if (area_.size() > kActionArea && !entries_.empty()) {
    cut(area_, before);
    sendOnLocked();
    before = area_.size();
    if (!shape_.encode(area_, out, textLens, run, fixed, cell)) return 1;
  }
  if (area_.size() > kActionArea) {
    // One result longer than a message can carry: refused here (an error in its place), never cut.
    cut(area_, before);
    addErrorLocked(actionId, common(RM_EINTERNAL, "result longer than one message"));
    return 1;
  }
  wire::ActionEntry& e = entries_.emplace_back();
  e.index = actionId;
  e.ref = uint32_t(entries_.size() - 1);
  e.out_off = vn::load_u32(cell, wire::kOrder);
  e.out_len = vn::load_u32(cell + 4, wire::kOrder);
  if (e.out_off == wire::kNone) e.out_off = 0, e.out_len = 0;
  return 0;
}

void RMActionResponse::addErrorLocked(uint32_t actionId, wire::ErrorInfo e) {
  errors_.emplace_back(uint32_t(entries_.size()), std::move(e));
  entries_.push_back({actionId, uint32_t(entries_.size()), 0, 0});
}

void RMActionResponse::sendError(uint32_t actionId, const cu_error_t* err) {
  std::lock_guard<std::mutex> g(m_);
  if (completed_) return;
  if (err) addErrorLocked(actionId, wire::error_info(err));
  else entries_.push_back({actionId, uint32_t(entries_.size()), 0, 0});
}

void RMActionResponse::fillOpen(const wire::ErrorInfo* err) {
  // Everything sent on leaves before the last response.
  if (held_ && entries_.empty() && !err) {
    Part last = std::move(*held_);
    held_.reset();
    flushParts();
    return sendLast(std::move(last));
  }
  if (held_) {
    queuePart(std::move(*held_));
    held_.reset();
  }
  flushParts();
  if (err || entries_.empty()) addErrorLocked(action_, err ? *err : common(RM_EINTERNAL, "no answer"));
  sendLast(Part{std::move(entries_), std::move(errors_), area_.take()});
}

}  // namespace vorn_rmf::core
