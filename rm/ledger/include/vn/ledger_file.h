// The audit log file of ZRQ.LedgerRMd: one CMemMap heap holding every audit record of every
// subsystem in one chain, oldest first by Time. Records name their subsystem and template by
// number only, so everything that reads them asks a Schema for the template's field types.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/vorn_base.h"

namespace ledger {

// Field data types a template may hold (vn_data_type_t codes).
enum : uint32_t {
  T_INT32 = 2, T_UINT32 = 3, T_INT64 = 4, T_UINT64 = 5, T_FLOAT32 = 6, T_FLOAT64 = 7,
  T_CHAR_PTR = 8, T_BINARY_PTR = 9, T_HANDLE_PTR = 10,
  T_INT32_ARRAY = 13, T_UINT32_ARRAY = 14, T_INT64_ARRAY = 15, T_UINT64_ARRAY = 16,
  T_FLOAT32_ARRAY = 17, T_FLOAT64_ARRAY = 18, T_CHAR_PTR_ARRAY = 19, T_BINARY_PTR_ARRAY = 20,
  T_HANDLE_PTR_ARRAY = 21,
};
bool field_type_ok(uint32_t type);    // 2..10, 13..21
// The value lives in the record's variable area (asked for every field a record is read by).
inline bool offset_typed(uint32_t t) { return (t >= T_CHAR_PTR && t <= T_HANDLE_PTR) || (t >= 13 && t <= 21); }

constexpr uint32_t kUserHeader = 20;
constexpr uint32_t kRecHdr = 20;       // magic, next, prev, data length, checksum
constexpr uint32_t kFixedData = 40;    // the five common value slots
constexpr uint32_t kHandleSize = 20;
constexpr int64_t kNoTime = INT64_MAX;

uint32_t chkSum(const uint8_t* p, size_t n);

// One field value handed in or read back. Scalars in `scalar` (32-bit types in its low half,
// floats by their bits); texts, binaries and handles in `bytes`; numeric arrays in `cells`;
// arrays of texts, binaries or handles in `items`. Read in place (AuditLogFile::view) they
// are not copied: `at` points at the value in the mapping (a text, a vn_binary_t, a handle, a
// numeric vn_array_t) and `item_at` at each element of an array of texts, binaries or handles.
struct FieldValue {
  uint32_t type = 0;
  bool absent = false;
  uint64_t scalar = 0;
  std::string bytes;
  std::vector<uint64_t> cells;
  std::vector<std::string> items;
  const uint8_t* at = nullptr;
  uint32_t len = 0;  // a text read in place: its bytes at `at` before its end
  std::vector<const uint8_t*> item_at;
  bool operator==(const FieldValue&) const = default;
};

struct Record {
  int64_t time = 0;
  uint32_t subsystem = 0;
  int64_t sequence = 0;
  uint32_t category = 0;
  uint32_t templateId = 0;
  std::vector<FieldValue> fields;
};

// Bytes the record's data takes (40 + 8 n + variable area), in 64 bits so client counts never
// wrap into a short block. UINT64_MAX when a value does not fit its field's type.
uint64_t data_size(const std::vector<FieldValue>& fields);

// What the log needs to know of subsystems and templates.
class Schema {
 public:
  virtual ~Schema() = default;
  // The template's field types in definition order, or null when the subsystem position is not
  // in use or the template is not defined for it.
  virtual const std::vector<uint32_t>* fields(uint32_t subsystem, uint32_t templateId) const = 0;
};

struct SubsystemCounts {
  uint64_t records = 0;
  uint64_t bytes = 0;          // heap block sizes, overhead included
  int64_t earliest = kNoTime;
};

// Units of a subsystem's limits. Retention hours become microseconds, saturated at the
// largest signed 64-bit value (hours beyond 2562047788 would wrap and put the threshold in
// the future); MiB 1 to 2047 become bytes, anything else 2147483647.
int64_t retention_micros(uint32_t hours);
int64_t size_limit_bytes(uint32_t mib);
// The time before which records are too old: 0 without a retention period; never wraps.
int64_t threshold_time(int64_t nowMicros, int64_t retentionMicros);

// Sequence ranges of removed records, reported per subsystem (RecordsRemoved): consecutive
// numbers of one subsystem extend the last range; full room (256 ranges) reports first.
class DeletionContext {
 public:
  using Report = std::function<void(uint32_t subsystem, const std::vector<int64_t>& bounds)>;
  using Monitored = std::function<bool(uint32_t subsystem)>;
  DeletionContext(Monitored monitored, Report report, size_t room = 256)
      : monitored_(std::move(monitored)), report_(std::move(report)), room_(room) {}
  void removed(uint32_t subsystem, int64_t seq);
  void flush();
  uint32_t count() const { return removed_; }

 private:
  struct Range {
    int64_t first, last;
    uint32_t subsystem;
  };
  Monitored monitored_;
  Report report_;
  size_t room_;
  std::vector<Range> pending_;
  uint32_t removed_ = 0;
};

// A record in the file (the address of its block): magic, next, prev, data length, checksum,
// then its data (the value slots first).
struct RecHdr {
  uint8_t b[kRecHdr];
};

class AuditLogFile {
 public:
  enum class Start { created, sound, converted, recovered };
  // What the last recovery found: records kept, allocated blocks dropped (not a sound record
  // of a defined subsystem and template), and whether the heap's own header was unusable
  // (the file was then read as it is, block by block).
  struct Recovery {
    uint64_t kept = 0;
    uint64_t dropped = 0;
    bool containerDamaged = false;
    uint64_t fileBytes = 0;
  };
  // Test seam: called at the replacement-file steps (1 after the replacement is flushed,
  // 2 after the log's name is deleted), of a removal (10 unlinked, 11 its magic cleared)
  // and of an addition (20 its block taken, 21 filled and summed, before it is linked);
  // throwing or a kill stops the work there, as a crash would.
  using StopHook = std::function<void(int)>;

  AuditLogFile(std::string path, std::string bakPath, const Schema& schema);
  ~AuditLogFile();

  // Opens the log at start (replacement file, conversion, check, recovery). Throws
  // vorn_base::CException when the heap cannot be opened or a block cannot be allocated.
  Start prepareFile();
  bool checkLogOk();
  void recoverLog();
  void convertLog();
  void setStopHook(StopHook h) { stop_ = std::move(h); }
  const Recovery& lastRecovery() const { return recovery_; }

  // Allocates, fills, numbers and links a record; 0 when the heap has no room (grow allowed
  // or not). The record's sequence is assigned here. `sync` writes the file to disk.
  RecHdr* addRecord(Record& r, bool grow, bool sync);
  void removeRecord(RecHdr* rec);
  // Walks from the oldest record; the callback returns true when it removed the record (the
  // next one is known before it is called). A listing calls it once a record: not through a
  // std::function.
  template <class Fn>
  void scan(Fn&& fn) {
    if (!map_) return;
    for (uint32_t off = oldest(); off;) {
      RecHdr* rec = at(off);
      if (!rec) return;
      off = nextOf(rec);
      fn(rec);
    }
  }
  // Reads a record back, every offset checked against its own block. False: damaged (`out`
  // then holds no fields).
  bool read(const RecHdr* rec, Record& out) const;
  // The same checks, the values left in place where their alignment allows (the pointers
  // hold while the caller holds the log lock and the record stays).
  bool view(const RecHdr* rec, Record& out) const;
  // Offsets of every value inside the record's block (false when one leads outside).
  bool recordSound(const RecHdr* rec) const;
  // Both by the template's field types the caller already has (schema not asked).
  bool view(const RecHdr* rec, const std::vector<uint32_t>& types, Record& out) const;
  bool recordSound(const RecHdr* rec, const std::vector<uint32_t>& types) const;
  // What a listing takes of a record whose template holds numbers and texts only, in place:
  // its header values, and the values of its first `answered` fields straight into `out`
  // (a number as its type holds it, a text pointing into the record) with each text's length
  // in `lens`. Every field is checked: false for exactly the records view() refuses.
  struct FlatHead {
    int64_t time, sequence;
    uint32_t category;
  };
  static bool flat_types(const std::vector<uint32_t>& types);
  bool viewFlat(const RecHdr* rec, const std::vector<uint32_t>& types, size_t answered, FlatHead& head,
                vn_structured_data_element_t* out, uint32_t* lens) const;
  int64_t getLastSeqNumber(uint32_t subsystem) const;
  // Pruning (caller holds the write lock). By age: the subsystem's records whose Time is not
  // after the threshold; by size: its oldest records until `bytes` are released (at least
  // one when it has any). Only that subsystem's records go; `removed` sees each before it
  // leaves. Both set the subsystem's earliest time from its next record. Result: the count.
  uint64_t deleteSSRecordsByTime(uint32_t subsystem, int64_t threshold,
                                 const std::function<void(RecHdr*)>& removed);
  uint64_t deleteSSRecordsBySize(uint32_t subsystem, int64_t bytes,
                                 const std::function<void(RecHdr*)>& removed);

  uint64_t sequenceCounter() const;
  uint32_t oldest() const;
  uint32_t newest() const;
  uint64_t total() const { return total_; }
  const std::map<uint32_t, SubsystemCounts>& counts() const { return counts_; }
  SubsystemCounts& countsOf(uint32_t subsystem) { return counts_[subsystem]; }
  // The record's value slots (data offset 0) and its data length.
  static const uint8_t* slotsOf(const RecHdr* r) { return bytesOf(r) + kRecHdr; }
  static uint32_t dataLengthOf(const RecHdr* r) { return word<uint32_t>(r, 12); }
  static uint32_t nextOf(const RecHdr* r) { return word<uint32_t>(r, 4); }
  vorn_base::CMemMap* heap() { return map_.get(); }
  int sync() { return map_ ? map_->sync() : 0; }

  // The record at `off` whose declared data stays inside its heap block, or null. Inline: a
  // scan asks it of every record.
  RecHdr* at(uint32_t off) const {
    vorn_base::CMemMap* m = map_.get();
    if (!m || off == 0 || uint64_t(off) + kRecHdr > m->getTotalSize()) return nullptr;
    void* p = m->getPtr(off);
    const uint32_t bs = m->getBlkSize(p);
    if (bs < m->getBlkHdrSize() + kRecHdr) return nullptr;
    const uint64_t room = std::min<uint64_t>(bs - m->getBlkHdrSize(), m->getTotalSize() - off);
    auto* r = static_cast<RecHdr*>(p);
    if (uint64_t(dataLengthOf(r)) + kRecHdr > room) return nullptr;
    return r;
  }
  uint32_t offsetOf(const RecHdr* r) const;
  // A scan reads these of every record: here, not a call each.
  static int64_t timeOf(const RecHdr* r) { return word<int64_t>(r, kRecHdr + 0); }
  static uint32_t subsystemOf(const RecHdr* r) { return word<uint32_t>(r, kRecHdr + 8); }
  static uint32_t templateOf(const RecHdr* r) { return word<uint32_t>(r, kRecHdr + 32); }
  static int64_t sequenceOf(const RecHdr* r) { return word<int64_t>(r, kRecHdr + 16); }

 private:
  // The file is in the host's order.
  static const uint8_t* bytesOf(const RecHdr* r) { return reinterpret_cast<const uint8_t*>(r); }
  template <class T>
  static T word(const RecHdr* r, uint32_t at) {
    T v;
    std::memcpy(&v, bytesOf(r) + at, sizeof v);
    return v;
  }
  void replaceWith(std::unique_ptr<vorn_base::CMemMap> fresh);
  std::unique_ptr<vorn_base::CMemMap> startReplacement();
  RecHdr* copyInto(vorn_base::CMemMap& to, const uint8_t* data, uint32_t len,
                   uint32_t oldDataOff, const std::vector<uint32_t>& types);
  void linkByTime(vorn_base::CMemMap& m, RecHdr* rec, bool fromOldest);
  void count(vorn_base::CMemMap& m, RecHdr* rec);
  bool recordSoundIn(vorn_base::CMemMap& m, const RecHdr* rec, const std::vector<uint32_t>& types) const;

  std::string path_, bak_;
  const Schema& schema_;
  std::unique_ptr<vorn_base::CMemMap> map_;
  std::map<uint32_t, SubsystemCounts> counts_;
  uint64_t total_ = 0;
  StopHook stop_;
  Recovery recovery_;
};

}  // namespace ledger
