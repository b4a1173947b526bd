// The actions AddRecord, GetRecords and DeleteRecords, selections over records and pruning.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>

#include "ledgerrm.h"

using namespace vorn_rmf;

namespace ledgerrm {

namespace {

void rel(cu_error_t* e) {
  if (e) cu_rel_error_1(e);
}

// Holds the log lock for its life.
class LogLock {
 public:
  LogLock(AuditLogRccp& c, bool write) : c_(c) { write ? c_.wrlock_log() : c_.rdlock_log(); }
  ~LogLock() { c_.unlock_log(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  AuditLogRccp& c_;
};

struct ComField {
  const char* name;
  int32_t type;
  int32_t pos;
};
// Sorted by name.
const ComField comFields[] = {{"Category", VN_UINT32, 3},
                              {"SequenceNumber", VN_INT64, 2},
                              {"Subsystem", VN_CHAR_PTR, 1},
                              {"TemplateId", VN_UINT32, 4},
                              {"Time", VN_INT64, 0}};

int compareit(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const ComField*>(b)->name);
}

int resolveFieldNameGbl(void*, const char* name, uint32_t, int32_t parent, cu_expr_name_t* out) {
  if (parent != -1) return -1;
  auto* f = static_cast<const ComField*>(
      bsearch(name, comFields, sizeof comFields / sizeof comFields[0], sizeof comFields[0], compareit));
  if (!f) return -1;
  out->data_type = f->type;
  out->id = f->pos;
  return 0;
}

struct Selection {
  cu_expr_t* expr = nullptr;
  AuditLogRcp* ss = nullptr;
  std::vector<uint8_t> bitmap;
  ~Selection() {
    if (expr) cu_free_expr_1(expr);
  }
  const std::vector<uint8_t>* bits() const { return ss ? &bitmap : nullptr; }
};

int resolveFieldName(void* arg, const char* name, uint32_t, int32_t parent, cu_expr_name_t* out) {
  auto* sel = static_cast<Selection*>(arg);
  if (parent != -1) return -1;
  int pos = sel->ss->findField(name);
  ledger::FieldTable::Field f;
  if (pos < 0 || !sel->ss->fieldAt(uint32_t(pos), f)) return -1;
  out->data_type = int32_t(f.type);
  out->id = pos;
  size_t need = size_t(pos) / 8 + 1;
  if (sel->bitmap.size() < need) sel->bitmap.resize(need, 0);
  sel->bitmap[size_t(pos) / 8] |= uint8_t(1u << (pos % 8));
  return 0;
}

// Null when the text selects everything (absent, empty or blanks); else the compiler's error.
cu_error_t* compileSelection(const char* text, Selection& sel) {
  if (!text) return nullptr;
  while (*text == ' ') ++text;
  if (!*text) return nullptr;
  int rc = sel.ss ? cu_comp_expr_1(text, 0, resolveFieldName, &sel, &sel.expr)
                  : cu_comp_expr_1(text, 0, resolveFieldNameGbl, nullptr, &sel.expr);
  if (rc == 0) return nullptr;
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  if (!e || e->cu_error_id == 0) {
    rel(e);
    e = ledger::ledgerErr(15, 32);
  }
  return e;
}

bool blankSelection(const char* text) {
  if (!text) return true;
  while (*text == ' ') ++text;
  return !*text;
}

// A framework value of a template field as the log stores it.
ledger::FieldValue toField(const vn_structured_data_element_t& el) {
  ledger::FieldValue v;
  v.type = uint32_t(el.data_type);
  const vn_value_t& x = el.value;
  switch (el.data_type) {
    case VN_INT32: case VN_UINT32: case VN_FLOAT32: v.scalar = x.val_uint32; break;
    case VN_INT64: case VN_UINT64: case VN_FLOAT64: v.scalar = x.val_uint64; break;
    case VN_CHAR_PTR:
      v.absent = !x.ptr_char;
      if (x.ptr_char) v.bytes = x.ptr_char;
      break;
    case VN_BINARY_PTR:
      v.absent = !x.ptr_binary;
      if (x.ptr_binary) v.bytes.assign(reinterpret_cast<const char*>(x.ptr_binary->data), x.ptr_binary->length);
      break;
    case VN_RSRC_HANDLE_PTR:
      v.absent = !x.ptr_rsrc_handle;
      if (x.ptr_rsrc_handle) v.bytes.assign(reinterpret_cast<const char*>(x.ptr_rsrc_handle), ledger::kHandleSize);
      break;
    default: {
      const vn_array_t* a = x.ptr_array;
      v.absent = !a;
      if (!a) break;
      bool narrow = el.data_type == VN_INT32_ARRAY || el.data_type == VN_UINT32_ARRAY || el.data_type == VN_FLOAT32_ARRAY;
      for (uint32_t i = 0; i < a->element_count; ++i) {
        const vn_value_t& e = a->elements[i];
        switch (el.data_type) {
          case VN_CHAR_PTR_ARRAY: v.items.emplace_back(e.ptr_char ? e.ptr_char : ""); break;
          case VN_BINARY_PTR_ARRAY:
            v.items.emplace_back(e.ptr_binary ? std::string(reinterpret_cast<const char*>(e.ptr_binary->data),
                                                             e.ptr_binary->length)
                                              : std::string());
            break;
          case VN_RSRC_HANDLE_PTR_ARRAY:
            v.items.emplace_back(e.ptr_rsrc_handle ? std::string(reinterpret_cast<const char*>(e.ptr_rsrc_handle),
                                                                  ledger::kHandleSize)
                                                   : std::string(ledger::kHandleSize, '\0'));
            break;
          default: v.cells.push_back(narrow ? e.val_uint32 : e.val_uint64);
        }
      }
    }
  }
  return v;
}

// Memory of one answered record: every pointer handed to the framework points in here.
struct RecordArena {
  std::deque<std::string> texts;
  std::deque<std::vector<uint64_t>> blocks;  // 8-byte aligned
  void* block(size_t bytes) {
    blocks.emplace_back((bytes + 7) / 8 + 1, 0);
    return blocks.back().data();
  }
  const char* text(std::string s) {
    texts.push_back(std::move(s));
    return texts.back().c_str();
  }
  vn_binary_t* binary(const std::string& b) {
    auto* p = static_cast<vn_binary_t*>(block(4 + b.size()));
    p->length = uint32_t(b.size());
    memcpy(p->data, b.data(), b.size());
    return p;
  }
  vn_resource_handle_t* handle(const std::string& b) {
    auto* p = static_cast<vn_resource_handle_t*>(block(sizeof(vn_resource_handle_t)));
    memcpy(p, b.data(), std::min<size_t>(b.size(), sizeof(vn_resource_handle_t)));
    return p;
  }
  vn_array_t* array(size_t n) {
    auto* a = static_cast<vn_array_t*>(block(8 + 8 * n));
    a->element_count = uint32_t(n);
    a->reserved = 0;
    return a;
  }
  void clear() {
    if (!texts.empty()) texts.clear();
    if (!blocks.empty()) blocks.clear();
  }
};

void fillValue(RecordArena& ar, const ledger::FieldValue& f, vn_structured_data_element_t& el) {
  vn_value_t& x = el.value;
  uint8_t* at = const_cast<uint8_t*>(f.at);  // read in place: the answer points into the file
  switch (f.type) {
    case VN_INT32: case VN_UINT32: case VN_FLOAT32: x.val_uint64 = 0, x.val_uint32 = uint32_t(f.scalar); return;
    case VN_INT64: case VN_UINT64: case VN_FLOAT64: x.val_uint64 = f.scalar; return;
    case VN_CHAR_PTR: if (at) return void(x.ptr_char = reinterpret_cast<char*>(at)); break;
    case VN_BINARY_PTR: if (at) return void(x.ptr_binary = reinterpret_cast<vn_binary_t*>(at)); break;
    case VN_RSRC_HANDLE_PTR: if (at) return void(x.ptr_rsrc_handle = reinterpret_cast<vn_resource_handle_t*>(at)); break;
    case VN_CHAR_PTR_ARRAY: case VN_BINARY_PTR_ARRAY: case VN_RSRC_HANDLE_PTR_ARRAY:
      if (f.item_at.empty() && !f.items.empty()) break;
      {
        // only the small array of addresses is built
        vn_array_t* a = ar.array(f.item_at.size());
        for (size_t i = 0; i < f.item_at.size(); ++i) a->elements[i].ptr_void = const_cast<uint8_t*>(f.item_at[i]);
        x.ptr_array = a;
      }
      return;
    default:
      if (at) return void(x.ptr_array = reinterpret_cast<vn_array_t*>(at));
  }
  switch (f.type) {
    case VN_CHAR_PTR: x.ptr_char = const_cast<char*>(ar.text(f.bytes)); break;
    case VN_BINARY_PTR: x.ptr_binary = ar.binary(f.bytes); break;
    case VN_RSRC_HANDLE_PTR: x.ptr_rsrc_handle = ar.handle(f.bytes); break;
    case VN_CHAR_PTR_ARRAY: case VN_BINARY_PTR_ARRAY: case VN_RSRC_HANDLE_PTR_ARRAY: {
      vn_array_t* a = ar.array(f.items.size());
      for (size_t i = 0; i < f.items.size(); ++i) {
        if (f.type == VN_CHAR_PTR_ARRAY) a->elements[i].ptr_char = const_cast<char*>(ar.text(f.items[i]));
        else if (f.type == VN_BINARY_PTR_ARRAY) a->elements[i].ptr_binary = ar.binary(f.items[i]);
        else a->elements[i].ptr_rsrc_handle = ar.handle(f.items[i]);
      }
      x.ptr_array = a;
      break;
    }
    default: {
      vn_array_t* a = ar.array(f.cells.size());
      bool narrow = f.type == VN_INT32_ARRAY || f.type == VN_UINT32_ARRAY || f.type == VN_FLOAT32_ARRAY;
      for (size_t i = 0; i < f.cells.size(); ++i) {
        a->elements[i].val_uint64 = 0;
        if (narrow) a->elements[i].val_uint32 = uint32_t(f.cells[i]);
        else a->elements[i].val_uint64 = f.cells[i];
      }
      x.ptr_array = a;
    }
  }
}

struct Retrieval {
  RMActionResponse* rsp;
  uint32_t actionId;
  uint32_t lang;
  uint32_t detail;
  uint32_t count = 0;
  // The texts this listing looked up, found or not: a catalogue is opened once per text and
  // language for a whole listing, not once per record.
  using Texts = std::map<std::tuple<AuditLogRcp*, uint32_t, std::string>, std::string>;
  Texts texts{};
  // The last texts found, asked again for nearly every record.
  static constexpr size_t kRecent = 4;
  Texts::iterator recent[kRecent] = {};
  size_t recentUsed = 0, recentNext = 0;
  // Kept from record to record so that their memory is reused.
  ledger::Record rec{};
  RecordArena arena{};
  // A template of numbers and texts only: its records are read straight into their values.
  AuditLogTemplateRcp* flatOf = nullptr;
  bool flatTypes = false;
  std::vector<const std::string*> msgTexts{};
  // The template of the last record, how many of its fields are answered, its format text, and
  // whether any of its answered fields carries a message number; `run` counts such runs.
  AuditLogTemplateRcp* runOf = nullptr;
  size_t runFields = 0;
  uint64_t run = 0;
  const std::string* fmt = nullptr;
  bool msgFields = false;
  // Records go into the response a batch at a time, under one hold of it; each slot's `buf`
  // holds the skeleton of its run (the element types and the values that are the same in every
  // record), each record's values written over it, and `lens` the lengths of its texts, handed
  // to the encoder with it: none is measured again.
  static constexpr size_t kBatch = 10;
  struct Slot {
    std::vector<uint64_t> buf;
    std::vector<uint32_t> lens;
    uint64_t run = 0;
    bool fill = true;  // some answered field is filled after the read (below)
  };
  Slot slots[kBatch]{};
  const vn_structured_data_t* outs[kBatch] = {};
  const uint32_t* outLens[kBatch] = {};
  uint64_t outRuns[kBatch] = {};
  size_t pending = 0;

  // The batch into the response (still under the log's lock: the values point into the log),
  // and then, with `sendOn`, what the response holds sent on once it is due.
  void flush(bool sendOn = false) {
    if (!pending) return;
    // A run's records share their first six values but for the numbers: its subsystem and
    // format texts are encoded once a run.
    rsp->actionResponses(actionId, outs, outLens, pending, outRuns, 6, sendOn);
    pending = 0;
    arena.clear();  // the answer holds its own copy now
  }

  const std::string& message(AuditLogRcp* ss, uint32_t num, const char* def) {
    if (!def) def = "";
    for (size_t i = 0; i < recentUsed; ++i) {
      const auto& k = recent[i]->first;
      if (std::get<0>(k) == ss && std::get<1>(k) == num && std::get<2>(k) == def) return recent[i]->second;
    }
    auto key = std::make_tuple(ss, num, std::string(def));
    auto it = texts.find(key);
    if (it == texts.end()) it = texts.emplace(key, ss->getMessage(lang, num, def)).first;
    recent[recentNext] = it;
    recentNext = (recentNext + 1) % kRecent;
    if (recentUsed < kRecent) ++recentUsed;
    return it->second;
  }
};

// One record into the response; a record that no longer reads back whole is passed over.
int getRecordsCB(Retrieval& rc, ledger::AuditLogFile& log, ledger::RecHdr* rec, AuditLogRcp* ss,
                 AuditLogTemplateRcp* tp) {
  ledger::Record& r = rc.rec;
  const std::vector<uint32_t>& types = tp->types();
  if (tp != rc.flatOf) {
    rc.flatOf = tp;
    rc.flatTypes = ledger::AuditLogFile::flat_types(types);
  }
  // Records of numbers and texts are read below, straight into their slot.
  const bool flat = rc.flatTypes;
  if (!flat && !log.view(rec, types, r)) return 0;
  RecordArena& ar = rc.arena;
  // The texts stay in the listing's own table while the answer is made: pointed at, not copied.
  // Records come in runs of one template: its format text and skeleton are taken once a run.
  const size_t fields = flat ? types.size() : r.fields.size();
  size_t n = rc.detail ? fields : std::min<size_t>(tp->insertCount(), fields);
  if (tp != rc.runOf || n != rc.runFields || rc.run == 0) {
    rc.fmt = &rc.message(ss, tp->formatId(), tp->formatText().c_str());
    rc.msgFields = false;
    for (size_t j = 0; j < n; ++j) {
      const auto& d = tp->defs()[j];
      if (d.props == 1 && (d.type == VN_INT32 || d.type == VN_UINT32)) rc.msgFields = true;
    }
    rc.runOf = tp;
    rc.runFields = n;
    ++rc.run;
  }
  Retrieval::Slot& slot = rc.slots[rc.pending];
  std::vector<uint64_t>& buf = slot.buf;
  if (slot.run != rc.run) {
    buf.assign(1 + 2 * (6 + n), 0);
    auto* sk0 = reinterpret_cast<vn_structured_data_t*>(buf.data());
    sk0->element_count = uint32_t(6 + n);
    sk0->reserved = 0;
    std::vector<vn_structured_data_element_t>& sk = tp->getSkeleton();
    for (size_t k = 0; k < 6 + n; ++k) sk0->elements[k] = sk[k];
    tp->relSkeleton();
    sk0->elements[5].value.ptr_char = const_cast<char*>(rc.fmt->c_str());
    slot.lens.assign(6 + n, 0);
    for (size_t k = 0; k < 6; ++k)
      if (sk0->elements[k].data_type == VN_CHAR_PTR && sk0->elements[k].value.ptr_char)
        slot.lens[k] = uint32_t(strlen(sk0->elements[k].value.ptr_char));
    slot.fill = !flat;
    for (size_t j = 0; j < n; ++j)
      if (sk0->elements[6 + j].data_type == VN_CHAR_PTR && types[j] != VN_CHAR_PTR) slot.fill = true;
    slot.run = rc.run;
  }
  auto* sd = reinterpret_cast<vn_structured_data_t*>(buf.data());
  uint32_t* lens = slot.lens.data();
  ledger::AuditLogFile::FlatHead head;
  if (!flat) head = {r.time, r.sequence, r.category};
  else if (!log.viewFlat(rec, types, n, head, sd->elements + 6, lens + 6)) return 0;
  std::vector<const std::string*>& msgTexts = rc.msgTexts;
  if (rc.msgFields) {
    msgTexts.assign(n, nullptr);
    for (size_t j = 0; j < n; ++j) {
      const auto& d = tp->defs()[j];
      if (d.props == 1 && (d.type == VN_INT32 || d.type == VN_UINT32))
        msgTexts[j] = &rc.message(ss, flat ? sd->elements[6 + j].value.val_uint32 : uint32_t(r.fields[j].scalar), "");
    }
  }
  sd->elements[0].value.val_int64 = head.time;
  sd->elements[2].value.val_int64 = head.sequence;
  sd->elements[3].value.val_uint64 = 0;
  sd->elements[3].value.val_uint32 = head.category;
  // Every field's value is written for every record: nothing of the last record stays (a read
  // in place wrote them all; a field answered by its message's text takes that over its number).
  // (a read in place of numbers and texts shown as they are leaves nothing to fill)
  for (size_t j = 0; j < (slot.fill ? n : 0); ++j) {
    vn_structured_data_element_t& el = sd->elements[6 + j];
    const uint32_t type = types[j];
    if (el.data_type == VN_CHAR_PTR && type != VN_CHAR_PTR) {
      const std::string* m = rc.msgFields ? msgTexts[j] : nullptr;
      el.value.ptr_char = const_cast<char*>(m ? m->c_str() : "");
      lens[6 + j] = m ? uint32_t(m->size()) : 0;
    } else if (!flat) {
      const ledger::FieldValue& f = r.fields[j];
      fillValue(ar, f, el);
      if (f.type == VN_CHAR_PTR) lens[6 + j] = f.at ? f.len : uint32_t(f.bytes.size());
    }
  }
  rc.outs[rc.pending] = sd;
  rc.outLens[rc.pending] = lens;
  rc.outRuns[rc.pending] = slot.run;
  ++rc.pending;
  // Sent on after every tenth record: the answer in memory stays as small as what is in flight.
  static_assert(Retrieval::kBatch == 10);
  if (++rc.count % 10 == 0) rc.flush(true);
  return 0;
}

// The framework counts an action without any answer as failed: an action whose answer carries
// no data (AddRecord, a listing that matched nothing) answers one structured value of no elements.
void answerEmpty(RMActionResponse* rsp, uint32_t actionId) {
  vn_structured_data_t sd{0, 0};
  rsp->actionResponse(actionId, &sd);
}

}  // namespace

// ---- removal and pruning ------------------------------------------------------------------

ledger::DeletionContext AuditLogRccp::deletionContext() {
  return ledger::DeletionContext(
      [this](uint32_t ss) {
        AuditLogRcp* s = subsystemAt(ss);
        return s && s->testMonitoringFlag(D_RecordsRemoved);
      },
      [this](uint32_t ss, const std::vector<int64_t>& bounds) {
        if (AuditLogRcp* s = subsystemAt(ss)) s->reportRemoved(bounds);
      });
}

void AuditLogRccp::removeNoted(ledger::RecHdr* rec, AuditLogRcp* ss, ledger::DeletionContext& dc) {
  int64_t seq = ledger::AuditLogFile::sequenceOf(rec);
  dc.removed(ss->id(), seq);
  ss->seqRemoved(seq);
  log_->removeRecord(rec);
  if (ss->testMonitoringFlag(D_LastSeqNumber)) ss->raise(D_LastSeqNumber);
}

uint64_t AuditLogRccp::deleteSSRecordsWith(SSRemoval del, uint32_t ssid, int64_t limit) {
  AuditLogRcp* ss = subsystemAt(ssid);
  if (!log_ || !ss) return 0;
  ledger::DeletionContext dc = deletionContext();
  uint64_t n = (log_.get()->*del)(ssid, limit, [&](ledger::RecHdr* rec) {
    int64_t seq = ledger::AuditLogFile::sequenceOf(rec);
    dc.removed(ssid, seq);
    ss->seqRemoved(seq);
  });
  dc.flush();
  if (n && ss->testMonitoringFlag(D_LastSeqNumber)) ss->raise(D_LastSeqNumber);
  return n;
}

uint64_t AuditLogRccp::deleteSSRecordsByTime(uint32_t ssid, int64_t threshold) {
  return deleteSSRecordsWith(&ledger::AuditLogFile::deleteSSRecordsByTime, ssid, threshold);
}

uint64_t AuditLogRccp::deleteSSRecordsBySize(uint32_t ssid, int64_t bytes) {
  return deleteSSRecordsWith(&ledger::AuditLogFile::deleteSSRecordsBySize, ssid, bytes);
}

void AuditLogRccp::pruneByTime(uint32_t ssid) {
  LogLock lk(*this, true);
  if (!log_) return;
  std::vector<AuditLogRcp*> all;
  {
    std::lock_guard<RMControlPoint> g(*this);
    for (uint32_t i = 0; i < ssIndex_.size(); ++i)
      if (AuditLogRcp* s = ssIndex_.at(i); s && (ssid == ~0u || i == ssid)) all.push_back(s);
  }
  for (AuditLogRcp* s : all) {
    int64_t t = s->getThresholdTime();
    if (t != 0 && t >= log_->countsOf(s->id()).earliest) deleteSSRecordsByTime(s->id(), t);
  }
}

void AuditLogRcp::deleteAllRecords(uint32_t tid) {
  ledger::DeletionContext dc = rccp_->deletionContext();
  rccp_->scanTPRecords(ssid_, tid, nullptr, nullptr, true, [&](ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp*) {
    rccp_->removeNoted(rec, ss, dc);
    return 1;
  });
  dc.flush();
}

// ---- AddRecord ----------------------------------------------------------------------------

void AuditLogRcp::addRecord(RMActionResponse* rsp, const vn_structured_data_t* in) {
  LogLock lk(*rccp_, true);
  const char* nm = name_.c_str();
  if (!in || in->element_count <= 3) return answer(rsp, 2, ledger::ledgerErr(13, 26, nm));
  const auto* el = in->elements;
  if (el[0].data_type != VN_INT64 || el[1].data_type != VN_UINT32 || el[2].data_type != VN_UINT32 ||
      el[3].data_type != VN_UINT32)
    return answer(rsp, 2, ledger::ledgerErr(13, 27, nm));
  uint32_t tid = el[2].value.val_uint32;
  AuditLogTemplateRcp* tp = templateAt(tid);
  if (!tp) return answer(rsp, 2, ledger::ledgerErr(18, 28, int(tid), nm));
  const std::vector<uint32_t>& types = tp->types();
  if (uint64_t(in->element_count) != 4 + uint64_t(types.size())) return answer(rsp, 2, ledger::ledgerErr(13, 26, nm));
  for (size_t j = 0; j < types.size(); ++j)
    if (uint32_t(el[4 + j].data_type) != types[j])
      return answer(rsp, 2, ledger::ledgerErr(13, 29, int(4 + j), int(tid), nm));

  ledger::Record r;
  r.time = el[0].value.val_int64;
  r.subsystem = ssid_;
  r.category = el[1].value.val_uint32;
  r.templateId = tid;
  for (size_t j = 0; j < types.size(); ++j) r.fields.push_back(toField(el[4 + j]));
  // Sizes in 64 bits: a client's counts never wrap into a short block.
  uint64_t data = ledger::data_size(r.fields);
  if (data == UINT64_MAX || data + ledger::kRecHdr > uint64_t(limit_.load()))
    return answer(rsp, 2, ledger::ledgerErr(14, 30));
  uint64_t size = data + ledger::kRecHdr;

  ledger::AuditLogFile* log = rccp_->log();
  if (!log || !log->heap()) return answer(rsp, 2, ledger::ledgerErr(14, 30));
  if (retention_.load() != 0) rccp_->deleteSSRecordsByTime(ssid_, getThresholdTime());
  bool removedForSize = false;
  uint64_t bytes = log->countsOf(ssid_).bytes;
  if (bytes + size > uint64_t(limit_.load())) {
    rccp_->deleteSSRecordsBySize(ssid_, int64_t(bytes + size - uint64_t(limit_.load())));
    removedForSize = true;
  }
  vorn_base::CMemMap* heap = log->heap();
  ledger::RecHdr* rec = nullptr;
  auto inPlace = [&] {
    rec = log->addRecord(r, false, false);
    if (!rec) {
      heap->compress(uint32_t(size));
      rec = log->addRecord(r, false, false);
    }
  };
  if (heap->getFreeSize() >= size) inPlace();
  if (!rec) rec = log->addRecord(r, true, false);
  // A file system that cannot back the growth fails this record (a failed write); records
  // already answered are never given up for a disk that is full for a while.
  if (!rec && heap->lastGrowError() != 0) {
    if (pTrace)
      pTrace->recordString(TR_ERRORS, 1, 38, "%s: the audit log cannot grow (errno %d)", nm, heap->lastGrowError());
    return answer(rsp, 2, ledger::ledgerErr(14, 30));
  }
  if (!rec && !removedForSize && log->countsOf(ssid_).bytes >= size) {
    int64_t need = int64_t(size) - int64_t(heap->getFreeSize());
    rccp_->deleteSSRecordsBySize(ssid_, std::max<int64_t>(need, 1));
    inPlace();
  }
  if (!rec) return answer(rsp, 2, ledger::ledgerErr(14, 30));
  lastSeq_ = r.sequence;
  lastSeqValid_ = true;
  log->sync();
  answerEmpty(rsp, 2);
  raise(D_RecordsAdded);
  raise(D_LastSeqNumber);
  if (pTrace)
    pTrace->recordString(TR_INFO, 1, 37, "%s: %llu bytes, %llu records", nm,
                         (unsigned long long)log->countsOf(ssid_).bytes, (unsigned long long)log->countsOf(ssid_).records);
}

// ---- GetRecords and DeleteRecords ------------------------------------------------------------

namespace {

cu_error_t* checkGetInput(const vn_structured_data_t* in) {
  if (!in || in->element_count < 2) return ledger::ledgerErr(15, 31);
  if (in->elements[0].data_type != VN_CHAR_PTR || in->elements[1].data_type != VN_UINT32) return ledger::ledgerErr(15, 32);
  if (in->elements[1].value.val_uint32 > 1) return ledger::ledgerErr(15, 33);
  return nullptr;
}

cu_error_t* checkDeleteInput(const vn_structured_data_t* in) {
  if (!in || in->element_count == 0) return ledger::ledgerErr(16, 34);
  if (in->elements[0].data_type != VN_CHAR_PTR) return ledger::ledgerErr(15, 35);
  return nullptr;
}

void answerDeleted(RMActionResponse* rsp, uint32_t actionId, uint32_t n) {
  alignas(vn_structured_data_t) unsigned char b[sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t)];
  auto* sd = reinterpret_cast<vn_structured_data_t*>(b);
  sd->element_count = 1;
  sd->reserved = 0;
  sd->elements[0] = {VN_UINT32, 0, {}};
  sd->elements[0].value.val_uint32 = n;
  rsp->actionResponse(actionId, sd);
}

}  // namespace

void AuditLogRccp::getRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (cu_error_t* e = checkGetInput(in)) return answer(rsp, actionId, e);
  Selection sel;
  if (cu_error_t* e = compileSelection(in->elements[0].value.ptr_char, sel)) return answer(rsp, actionId, e);
  Retrieval rc{rsp, actionId, clientLang(rsp, this), in->elements[1].value.val_uint32};
  LogLock lk(*this, false);
  scanWith(
      0, 0, 0, sel.expr, nullptr, false,
      [&](ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp* tp) { return getRecordsCB(rc, *log_, rec, ss, tp); },
      true);
  rc.flush();
  if (rc.count == 0) answerEmpty(rsp, actionId);
}

void AuditLogRcp::getRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (cu_error_t* e = checkGetInput(in)) return answer(rsp, actionId, e);
  Selection sel;
  sel.ss = this;
  if (cu_error_t* e = compileSelection(in->elements[0].value.ptr_char, sel)) return answer(rsp, actionId, e);
  Retrieval rc{rsp, actionId, clientLang(rsp, rccp_), in->elements[1].value.val_uint32};
  LogLock lk(*rccp_, false);
  ledger::AuditLogFile* log = rccp_->log();  // the scan reads nothing without one
  rccp_->scanWith(
      1, ssid_, 0, sel.expr, sel.bits(), false,
      [&](ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp* tp) { return getRecordsCB(rc, *log, rec, ss, tp); },
      true);
  rc.flush();
  if (rc.count == 0) answerEmpty(rsp, actionId);
}

void AuditLogRccp::deleteRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (cu_error_t* e = checkDeleteInput(in)) return answer(rsp, actionId, e);
  const char* text = in->elements[0].value.ptr_char;
  LogLock lk(*this, true);
  uint32_t removed = 0;
  if (!blankSelection(text)) {
    Selection sel;
    if (cu_error_t* e = compileSelection(text, sel)) return answer(rsp, actionId, e);
    ledger::DeletionContext dc = deletionContext();
    scanAllRecords(sel.expr, nullptr, true, [&](ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp*) {
      removeNoted(rec, ss, dc);
      ++removed;
      return 1;
    });
    dc.flush();
  }
  if (log_) log_->sync();
  answerDeleted(rsp, actionId, removed);
}

void AuditLogRcp::deleteRecords(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (cu_error_t* e = checkDeleteInput(in)) return answer(rsp, actionId, e);
  const char* text = in->elements[0].value.ptr_char;
  LogLock lk(*rccp_, true);
  uint32_t removed = 0;
  if (!blankSelection(text)) {
    Selection sel;
    sel.ss = this;
    if (cu_error_t* e = compileSelection(text, sel)) return answer(rsp, actionId, e);
    ledger::DeletionContext dc = rccp_->deletionContext();
    rccp_->scanSSRecords(ssid_, sel.expr, sel.bits(), true,
                         [&](ledger::RecHdr* rec, AuditLogRcp* ss, AuditLogTemplateRcp*) {
                           rccp_->removeNoted(rec, ss, dc);
                           ++removed;
                           return 1;
                         });
    dc.flush();
  }
  if (rccp_->log()) rccp_->log()->sync();
  answerDeleted(rsp, actionId, removed);
}

}  // namespace ledgerrm
