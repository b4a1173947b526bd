// The audit log file. Layout (native byte order): user header {"AUD2", sequence counter u64,
// oldest offset, newest offset}; one heap block per record: {"AUD2", next, prev, data length,
// checksum} then the data: five common value slots of 8 bytes (Time, SubsystemId,
// SequenceNumber, Category, TemplateId), one slot per template field, the variable area.
// Offset-typed slots hold file offsets into the record's own variable area; every one is
// checked against the record's block before it is followed, since the file comes from disk.
#include "vn/ledger_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "vn/bytes.h"
#include "vn/cu_types.h"

namespace ledger {

namespace {
constexpr char kAud2[4] = {'A', 'U', 'D', '2'};
// Marks a user header in the older layout. Records of that layout carry no magic of their own, so
// only the header is compared with it, and convertLog reads such a file.
constexpr char kAudt[4] = {'A', 'U', 'D', 'T'};
constexpr vn::Order kO = vn::host_order();
enum : uint32_t { R_MAGIC = 0, R_NEXT = 4, R_PREV = 8, R_LEN = 12, R_SUM = 16 };
// The counter takes bytes 4 to 11 of the user header, so H_OLDEST starts at 12. Both layouts share
// these places, which lets convertLog and sequenceCounter read an old header unchanged.
enum : uint32_t { H_SEQ = 4, H_OLDEST = 12, H_NEWEST = 16 };
enum : uint32_t { S_TIME = 0, S_SUBSYS = 8, S_SEQ = 16, S_CAT = 24, S_TPL = 32 };
// The inline readers of ledger_file.h read these places.
static_assert(R_NEXT == 4 && R_LEN == 12 && S_TIME == 0 && S_SUBSYS == 8 && S_SEQ == 16 && S_TPL == 32);

uint32_t get32(const void* p, uint32_t at) { return vn::load_u32(static_cast<const uint8_t*>(p) + at, kO); }
void set32(void* p, uint32_t at, uint32_t v) { vn::store_u32(static_cast<uint8_t*>(p) + at, v, kO); }
// Copied byte by byte because a u64 here need not be 8-aligned: the sequence counter sits at
// offset 4 of the user header.
uint64_t get64(const void* p, uint32_t at) {
  uint64_t v;
  memcpy(&v, static_cast<const uint8_t*>(p) + at, 8);
  return v;
}
void set64(void* p, uint32_t at, uint64_t v) { memcpy(static_cast<uint8_t*>(p) + at, &v, 8); }
// Rounds up to a multiple of 4, so 5 gives 8 and 8 stays 8. Working in 64 bits keeps a size near
// UINT32_MAX from wrapping to 0.
uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

uint8_t* data_of(RecHdr* r) { return r->b + kRecHdr; }
const uint8_t* data_of(const RecHdr* r) { return r->b + kRecHdr; }

// Bytes of the variable area one value takes; UINT64_MAX when it does not fit its type.
uint64_t var_size(const FieldValue& v) {
  // These sizes must match what encode writes for the same value: data_size reserves the block
  // from them and encode advances by them. Change the two together.
  constexpr uint64_t bad = UINT64_MAX;
  switch (v.type) {
    case T_INT32: case T_UINT32: case T_FLOAT32: case T_INT64: case T_UINT64: case T_FLOAT64:
      return 0;
    case T_CHAR_PTR:
      // A NUL inside the text would end it early when read back, so such a value is refused rather
      // than cut.
      if (v.bytes.find('\0') != std::string::npos) return bad;
      // One byte for the NUL, then padding: "abc" takes 4 bytes, "abcd" takes 8.
      return round4(uint64_t(v.bytes.size()) + 1);
    case T_BINARY_PTR:
      if (v.bytes.size() > UINT32_MAX) return bad;
      return round4(v.bytes.size()) + 4;
    case T_HANDLE_PTR:
      return v.absent || v.bytes.size() == kHandleSize ? kHandleSize : bad;
    case T_INT32_ARRAY: case T_UINT32_ARRAY: case T_INT64_ARRAY: case T_UINT64_ARRAY:
    case T_FLOAT32_ARRAY: case T_FLOAT64_ARRAY:
      return 8 + 8 * uint64_t(v.absent ? 0 : v.cells.size());
    case T_CHAR_PTR_ARRAY: {
      if (v.absent) return 8;
      // A count word padded to 8, one 8-byte position cell per item, then the texts packed without
      // padding between them. For {"a", "bcd"} that is 8 + 16 + 2 + 4 = 30, rounded to 32 at the
      // end.
      uint64_t n = 8 + 8 * uint64_t(v.items.size());
      for (const std::string& s : v.items) {
        if (s.find('\0') != std::string::npos) return bad;
        n += s.size() + 1;
      }
      return round4(n);
    }
    case T_BINARY_PTR_ARRAY: {
      if (v.absent) return 8;
      uint64_t n = 8 + 8 * uint64_t(v.items.size());
      for (const std::string& s : v.items) n += round4(s.size()) + 4;
      return n;
    }
    case T_HANDLE_PTR_ARRAY:
      if (v.absent) return 8;
      for (const std::string& s : v.items)
        if (s.size() != kHandleSize && !s.empty()) return bad;
      return 8 + 28 * uint64_t(v.items.size());
  }
  return bad;
}

// Writes the record's data (len bytes at d, the data's file offset doff).
void encode(const Record& r, uint8_t* d, uint32_t len, uint32_t doff) {
  // The zeros are part of the format: they supply the NUL after each text, the padding, the unused
  // upper half of narrow slots and the content of an absent handle. len must be data_size() of the
  // same fields.
  memset(d, 0, len);
  set64(d, S_TIME, uint64_t(r.time));
  set32(d, S_SUBSYS, r.subsystem);
  set64(d, S_SEQ, uint64_t(r.sequence));
  set32(d, S_CAT, r.category);
  set32(d, S_TPL, r.templateId);
  // With two text fields the variable area starts at kFixedData + 16. If the first is "abc", it
  // takes 4 bytes and the second text starts at kFixedData + 20.
  uint32_t pos = kFixedData + 8 * uint32_t(r.fields.size());
  for (size_t j = 0; j < r.fields.size(); ++j) {
    const FieldValue& v = r.fields[j];
    uint32_t slot = kFixedData + 8 * uint32_t(j);
    if (!offset_typed(v.type)) {
      if (v.type == T_INT32 || v.type == T_UINT32 || v.type == T_FLOAT32) set32(d, slot, uint32_t(v.scalar));
      else set64(d, slot, v.scalar);
      continue;
    }
    // The slot holds a file offset, while positions inside an array count from the array's own
    // start. That is why copyInto has to adjust only the slots when a record moves.
    set32(d, slot, doff + pos);
    uint8_t* a = d + pos;
    switch (v.type) {
      case T_CHAR_PTR:
        memcpy(a, v.bytes.data(), v.bytes.size());
        break;
      case T_BINARY_PTR:
        set32(a, 0, uint32_t(v.bytes.size()));
        memcpy(a + 4, v.bytes.data(), v.bytes.size());
        break;
      case T_HANDLE_PTR:
        if (!v.absent) memcpy(a, v.bytes.data(), kHandleSize);
        break;
      case T_CHAR_PTR_ARRAY: case T_BINARY_PTR_ARRAY: case T_HANDLE_PTR_ARRAY: {
        uint32_t c = v.absent ? 0 : uint32_t(v.items.size());
        set32(a, 0, c);
        // The first item follows the position cells. For {"a", "bcd"} the cells are at 8 and 16,
        // "a" lies at 24 and "bcd" at 26.
        uint32_t p = 8 + 8 * c;
        for (uint32_t i = 0; i < c; ++i) {
          const std::string& s = v.items[i];
          set32(a, 8 + 8 * i, p);
          if (v.type == T_CHAR_PTR_ARRAY) {
            memcpy(a + p, s.data(), s.size());
            p += uint32_t(s.size()) + 1;
          } else if (v.type == T_BINARY_PTR_ARRAY) {
            set32(a, p, uint32_t(s.size()));
            memcpy(a + p + 4, s.data(), s.size());
            p += 4 + uint32_t(round4(s.size()));
          } else {
            if (!s.empty()) memcpy(a + p, s.data(), kHandleSize);
            p += kHandleSize;
          }
        }
        break;
      }
      default: {  // numeric arrays
        uint32_t c = v.absent ? 0 : uint32_t(v.cells.size());
        set32(a, 0, c);
        // Narrow elements still take 8-byte cells, with the value in the first four bytes and
        // zeros behind it.
        bool narrow = v.type == T_INT32_ARRAY || v.type == T_UINT32_ARRAY || v.type == T_FLOAT32_ARRAY;
        for (uint32_t i = 0; i < c; ++i) {
          if (narrow) set32(a, 8 + 8 * i, uint32_t(v.cells[i]));
          else set64(a, 8 + 8 * i, v.cells[i]);
        }
      }
    }
    pos += uint32_t(var_size(v));
  }
}

bool aligned(const uint8_t* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

// The bytes from the reader's position to the end of the next NUL (false: none).
bool text_view(vn::Reader& r, std::span<const uint8_t>& out) {
  // Looking at the rest of the span moves the reader, so the position is restored before the exact
  // view is taken. The view includes the NUL.
  size_t save = r.position();
  std::span<const uint8_t> rest;
  if (!r.view(r.remaining(), rest)) return false;
  const void* z = std::memchr(rest.data(), 0, rest.size());
  r.seek(save);
  if (!z) return false;
  return r.view(size_t(static_cast<const uint8_t*>(z) - rest.data()) + 1, out);
}

// One text, binary or handle of an array's element, in place (`out`) or copied (`s`).
bool element(uint32_t type, vn::Reader& e, bool inPlace, const uint8_t*& out, std::string& s) {
  std::span<const uint8_t> v;
  if (type == T_CHAR_PTR_ARRAY) {
    if (!inPlace) return e.cstr(s);
    if (!text_view(e, v)) return false;
  } else if (type == T_BINARY_PTR_ARRAY) {
    uint32_t n;
    size_t start = e.position();
    if (!inPlace) return e.u32(n) && e.str(n, s);
    if (!e.u32(n) || !e.view(n, v)) return false;
    // The first view only proves that the n bytes are inside the record. The reader then goes back
    // so that `out` points at the length word, with the bytes following it.
    e.seek(start);
    return e.view(4 + size_t(n), v) && (out = v.data(), true);
  } else {
    if (!inPlace) return e.str(kHandleSize, s);
    if (!e.view(kHandleSize, v)) return false;
  }
  out = v.data();
  return true;
}

// Reads one value whose variable-area bytes start at `at` of the data span (bounded reader).
// With `inPlace`, a value whose type's alignment its position meets is not copied.
bool decode_value(uint32_t type, const uint8_t* d, uint32_t len, uint32_t at, uint32_t varStart,
                  FieldValue& v, bool inPlace = false) {
  // An offset below varStart would point into the fixed slots, and one at len or beyond has no
  // byte to read.
  if (at < varStart || at >= len) return false;
  vn::Reader r(d, len, kO);
  r.seek(at);
  std::span<const uint8_t> view;
  switch (type) {
    case T_CHAR_PTR:
      // The length leaves out the NUL that the view includes: "abc" has a view of 4 bytes and a
      // len of 3.
      if (inPlace) return text_view(r, view) && (v.at = view.data(), v.len = uint32_t(view.size() - 1), true);
      return r.cstr(v.bytes);
    case T_BINARY_PTR: {
      uint32_t n;
      // Alignment is tested on the address in memory, not on the offset. A misaligned value is no
      // error; it falls through to the copying read below.
      if (inPlace && aligned(d + at, alignof(vn_binary_t)))
        return r.u32(n) && r.view(n, view) && (v.at = d + at, true);
      return r.u32(n) && r.str(n, v.bytes);
    }
    case T_HANDLE_PTR:
      if (inPlace && aligned(d + at, alignof(vn_resource_handle_t)))
        return r.view(kHandleSize, view) && (v.at = view.data(), true);
      return r.str(kHandleSize, v.bytes);
    case T_CHAR_PTR_ARRAY: case T_BINARY_PTR_ARRAY: case T_HANDLE_PTR_ARRAY: {
      uint32_t c;
      // The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits
      // and pass. The test also bounds the loop by the record's size before anything is stored.
      if (!r.u32(c) || !r.skip(4) || uint64_t(c) * 8 > r.remaining()) return false;
      size_t align = type == T_BINARY_PTR_ARRAY ? alignof(vn_binary_t) : type == T_HANDLE_PTR_ARRAY ? alignof(vn_resource_handle_t) : 1;
      for (uint32_t i = 0; i < c; ++i) {
        uint32_t p;
        vn::Reader cell(d, len, kO);
        cell.seek(at + 8 + 8 * i);
        // A position counts from the array's start and must lie behind the cells: with two items
        // the lowest valid one is 24. The sum is 64-bit so that a huge position cannot wrap back
        // into range.
        if (!cell.u32(p) || p < 8 + 8 * uint64_t(c) || uint64_t(at) + p >= len) return false;
        vn::Reader e(d, len, kO);
        e.seek(at + p);
        std::string s;
        const uint8_t* here = nullptr;
        if (!element(type, e, inPlace && aligned(d + at + p, align), here, s)) return false;
        // A null is stored for an element that had to be copied, so that the search after the loop
        // can find it.
        if (inPlace) v.item_at.push_back(here);
        if (!here) v.items.push_back(std::move(s));
      }
      if (inPlace && std::find(v.item_at.begin(), v.item_at.end(), nullptr) != v.item_at.end()) {
        // some element sits where its type cannot be read in place: the whole array is copied
        v.item_at.clear();
        v.items.clear();
        // Both lists are emptied first, otherwise the second pass would append to a partial
        // result. With inPlace false this branch is not entered again, so the recursion is one
        // level deep.
        return decode_value(type, d, len, at, varStart, v, false);
      }
      return true;
    }
    default: {  // numeric arrays
      uint32_t c;
      if (!r.u32(c) || !r.skip(4) || uint64_t(c) * 8 > r.remaining()) return false;
      // v.at points at the count word, not at the first cell.
      if (inPlace && aligned(d + at, alignof(vn_array_t))) return r.view(size_t(c) * 8, view) && (v.at = d + at, true);
      bool narrow = type == T_INT32_ARRAY || type == T_UINT32_ARRAY || type == T_FLOAT32_ARRAY;
      for (uint32_t i = 0; i < c; ++i) {
        // The narrow value is taken from the first four bytes of the cell, where encode put it,
        // and not by a numeric cast, which would pick the other half on a big-endian host. The
        // count check above guarantees that each cell can be read.
        uint64_t cell = 0;
        r.u64(cell);
        v.cells.push_back(narrow ? uint64_t(get32(&cell, 0)) : cell);
      }
      return true;
    }
  }
}

// The whole record's data, read back: false when a slot or position leads outside it.
// Without `out` only the checks are made, nothing copied.
bool decode(const uint8_t* d, uint32_t len, uint32_t doff, const std::vector<uint32_t>& types,
            Record* out, bool inPlace = false) {
  // Computed in 64 bits and compared with len before any slot is touched, so the unchecked get32
  // and get64 calls below stay inside the data.
  uint64_t varStart = kFixedData + 8 * uint64_t(types.size());
  if (len < kFixedData || varStart > len) {
    if (out) out->fields.clear();
    return false;
  }
  // Checks alone read into one value of this thread's (looked up once, not once a field).
  FieldValue* scratch = nullptr;
  if (out) {
    // The caller's field values are used again (a listing reads one record after another).
    out->fields.resize(types.size());
    // The common values are set before the fields are checked. A record that fails later leaves
    // them filled in while its fields are emptied, so the return value decides whether `out` may
    // be used.
    out->time = int64_t(get64(d, S_TIME));
    out->subsystem = get32(d, S_SUBSYS);
    out->sequence = int64_t(get64(d, S_SEQ));
    out->category = get32(d, S_CAT);
    out->templateId = get32(d, S_TPL);
  } else {
    thread_local FieldValue tl_scratch;
    scratch = &tl_scratch;
    inPlace = true;  // the same checks, without copies
  }
  for (size_t j = 0; j < types.size(); ++j) {
    FieldValue& v = out ? out->fields[j] : *scratch;
    v.type = types[j];
    v.absent = false;
    v.scalar = 0;
    v.at = nullptr;
    v.len = 0;
    // Values are reused from record to record, so each container is emptied here; clearing keeps
    // its capacity and saves allocations.
    if (!v.bytes.empty()) v.bytes.clear();
    if (!v.cells.empty()) v.cells.clear();
    if (!v.items.empty()) v.items.clear();
    if (!v.item_at.empty()) v.item_at.clear();
    uint32_t slot = kFixedData + 8 * uint32_t(j);
    if (!offset_typed(v.type)) {
      bool narrow = v.type == T_INT32 || v.type == T_UINT32 || v.type == T_FLOAT32;
      v.scalar = narrow ? get32(d, slot) : get64(d, slot);
    } else {
      uint32_t o = get32(d, slot);
      // o is compared with doff first because the unsigned subtraction would wrap for an offset
      // that points before this record's data.
      if (o < doff || !decode_value(v.type, d, len, o - doff, uint32_t(varStart), v, inPlace)) {
        if (out) out->fields.clear();
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Type numbers 0, 1, 11, 12 and everything above 21 are refused.
bool field_type_ok(uint32_t t) { return (t >= 2 && t <= 10) || (t >= 13 && t <= 21); }

// A plain byte sum that wraps at 32 bits. It is taken over a record's data only, not over its
// links, so linking and unlinking neighbours does not invalidate a stored sum.
uint32_t chkSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

uint64_t data_size(const std::vector<FieldValue>& fields) {
  uint64_t n = kFixedData + 8 * uint64_t(fields.size());
  for (const FieldValue& v : fields) {
    uint64_t k = var_size(v);
    // Passed on at once, since adding the marker to n would wrap into a plausible small size. The
    // result does not include the record header; addRecord adds kRecHdr itself.
    if (k == UINT64_MAX) return UINT64_MAX;
    n += k;
  }
  return n;
}

// Opens nothing. Until prepareFile has run there is no map, which is why the header readers and
// addRecord test map_ first.
AuditLogFile::AuditLogFile(std::string path, std::string bakPath, const Schema& schema)
    : path_(std::move(path)), bak_(std::move(bakPath)), schema_(schema) {}
AuditLogFile::~AuditLogFile() = default;

// A header of neither layout (damaged) holds no counter worth keeping.
uint64_t AuditLogFile::sequenceCounter() const {
  const void* h = map_ ? map_->getHeader() : nullptr;
  if (!h || (memcmp(h, kAud2, 4) != 0 && memcmp(h, kAudt, 4) != 0)) return 0;
  return get64(h, H_SEQ);
}
// 0 stands for "no record", both without a map and for an empty chain; the links use the same
// value for the two ends.
uint32_t AuditLogFile::oldest() const {
  const void* h = map_ ? map_->getHeader() : nullptr;
  return h ? get32(h, H_OLDEST) : 0;
}
uint32_t AuditLogFile::newest() const {
  const void* h = map_ ? map_->getHeader() : nullptr;
  return h ? get32(h, H_NEWEST) : 0;
}

uint32_t AuditLogFile::offsetOf(const RecHdr* r) const { return map_->offset(r); }

// m must be the map that rec lies in, because the slots are compared with the record's offset in
// it. Only slots and positions are checked here; magic and checksum are left to the callers.
bool AuditLogFile::recordSoundIn(vorn_base::CMemMap& m, const RecHdr* rec,
                                 const std::vector<uint32_t>& types) const {
  uint32_t len = get32(rec, R_LEN);
  return decode(data_of(rec), len, m.offset(rec) + kRecHdr, types, nullptr);
}

bool AuditLogFile::recordSound(const RecHdr* rec) const {
  const std::vector<uint32_t>* t = schema_.fields(subsystemOf(rec), templateOf(rec));
  return t && recordSoundIn(*map_, rec, *t);
}

bool AuditLogFile::recordSound(const RecHdr* rec, const std::vector<uint32_t>& types) const {
  return recordSoundIn(*map_, rec, types);
}

// Copies the values, so `out` stays usable after the record is removed or the map changes. view()
// instead leaves pointers into the mapped record wherever alignment allows.
bool AuditLogFile::read(const RecHdr* rec, Record& out) const {
  const std::vector<uint32_t>* t = schema_.fields(subsystemOf(rec), templateOf(rec));
  if (!t) {
    out.fields.clear();
    return false;
  }
  return decode(data_of(rec), get32(rec, R_LEN), map_->offset(rec) + kRecHdr, *t, &out);
}

bool AuditLogFile::view(const RecHdr* rec, Record& out) const {
  const std::vector<uint32_t>* t = schema_.fields(subsystemOf(rec), templateOf(rec));
  if (!t) {
    out.fields.clear();
    return false;
  }
  // What `out` then holds may point into the map, so it must not be kept across a removal of the
  // record, a growth of the heap or a replacement of the file.
  return view(rec, *t, out);
}

bool AuditLogFile::view(const RecHdr* rec, const std::vector<uint32_t>& types, Record& out) const {
  return decode(data_of(rec), get32(rec, R_LEN), map_->offset(rec) + kRecHdr, types, &out, true);
}

// The test for viewFlat, which reads each type other than a text as a plain number; an array type
// passed to it would have its offset taken for the value.
bool AuditLogFile::flat_types(const std::vector<uint32_t>& types) {
  for (uint32_t t : types)
    if (t != T_CHAR_PTR && (t < T_INT32 || t > T_FLOAT64)) return false;
  return true;
}

// decode() of a record of numbers and texts, the same checks made, nothing but the values kept.
bool AuditLogFile::viewFlat(const RecHdr* rec, const std::vector<uint32_t>& types, size_t answered,
                            FlatHead& head, vn_structured_data_element_t* out, uint32_t* lens) const {
  const uint8_t* d = data_of(rec);
  const uint32_t len = get32(rec, R_LEN), doff = map_->offset(rec) + kRecHdr;
  const size_t n = types.size();
  const uint64_t varStart = kFixedData + 8 * uint64_t(n);
  if (len < kFixedData || varStart > len) return false;
  // The header values and the slots in one pass of a bounded reader; a text by a second one.
  vn::Reader r(d, len, kO);
  uint64_t seq = 0;
  // (the length check above keeps every slot inside: these reads do not fail)
  if (!r.i64(head.time) || !r.skip(S_SEQ - S_SUBSYS) || !r.u64(seq) || !r.u32(head.category) || !r.seek(kFixedData))
    return false;
  head.sequence = int64_t(seq);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t t = types[j];
    // Fields from `answered` on are still checked but their values land here, so `out` and `lens`
    // need only `answered` entries.
    vn_value_t scratch;
    vn_value_t& v = j < answered ? out[j].value : scratch;
    if (t == T_INT32 || t == T_UINT32 || t == T_FLOAT32) {
      uint32_t x = 0;
      if (!r.u32(x) || !r.skip(4)) return false;
      // Clears the whole union first, so the upper bytes of a narrow value do not keep what an
      // earlier record left there.
      v.val_uint64 = 0;
      v.val_uint32 = x;
      continue;
    }
    if (t != T_CHAR_PTR) {
      if (!r.u64(v.val_uint64)) return false;
      continue;
    }
    uint32_t o = 0;
    if (!r.u32(o) || !r.skip(4) || o < doff) return false;
    const uint32_t at = o - doff;
    if (at < varStart || at >= len) return false;
    vn::Reader e(d, len, kO);
    std::span<const uint8_t> rest;
    if (!e.seek(at) || !e.view(e.remaining(), rest)) return false;
    // Its NUL, searched inline (a text is mostly a few bytes): the `at` bytes of the record
    // before it may be read too, never matched.
    const uint8_t* z = vn::find_byte(rest.data(), rest.size(), 0, at);
    if (!z) return false;
    if (j >= answered) continue;
    // Points into the mapped record, nothing is copied. lens[j] is set for texts only and does not
    // count the NUL.
    v.ptr_char = reinterpret_cast<char*>(const_cast<uint8_t*>(rest.data()));
    lens[j] = uint32_t(z - rest.data());
  }
  return true;
}

void AuditLogFile::count(vorn_base::CMemMap& m, RecHdr* rec) {
  // Subsystem and time are read from the record's data, so the data must be in place before this
  // call. Bytes are counted as block sizes, the same measure removeRecord takes off and
  // deleteSSRecordsBySize works with.
  SubsystemCounts& c = counts_[subsystemOf(rec)];
  c.records += 1;
  c.bytes += m.getBlkSize(rec);
  c.earliest = std::min(c.earliest, timeOf(rec));
  total_ += 1;
}

// After the last record whose Time is not higher: equal times keep their order of arrival.
void AuditLogFile::linkByTime(vorn_base::CMemMap& m, RecHdr* rec, bool) {
  void* h = m.getHeader();
  uint32_t off = m.offset(rec);
  int64_t t = timeOf(rec);
  // The search starts at the newest end, so a record that is not older than the newest is linked
  // without a walk. With times 10, 20, 20, 30 a new 20 stops at the second 20 and goes before 30.
  uint32_t after = get32(h, H_NEWEST);
  while (after && timeOf(static_cast<RecHdr*>(m.getPtr(after))) > t)
    after = get32(m.getPtr(after), R_PREV);
  uint32_t before = after ? get32(m.getPtr(after), R_NEXT) : get32(h, H_OLDEST);
  // The record's own links are written before its neighbours point at it. A 0 on either side means
  // the header's oldest or newest offset has to change instead.
  set32(rec, R_PREV, after);
  set32(rec, R_NEXT, before);
  if (after) set32(m.getPtr(after), R_NEXT, off);
  else set32(h, H_OLDEST, off);
  if (before) set32(m.getPtr(before), R_PREV, off);
  else set32(h, H_NEWEST, off);
}

RecHdr* AuditLogFile::addRecord(Record& r, bool grow, bool doSync) {
  uint64_t len = data_size(r.fields);
  // Also catches the UINT64_MAX of a value that does not fit its type. The margin of 64 leaves
  // room to add the record header without overflow.
  if (!map_ || len > UINT32_MAX - 64) return nullptr;
  void* p = map_->alloc(uint32_t(len) + kRecHdr, grow ? 1 : 0);
  if (!p) return nullptr;
  auto* rec = static_cast<RecHdr*>(p);
  if (stop_) stop_(20);
  // Fetched after alloc, because a heap that grew may be mapped at another address.
  void* h = map_->getHeader();
  // Raised only once the block exists, so a failed allocation uses up no number. A new log's
  // counter is 0, so its first record gets 1.
  uint64_t seq = get64(h, H_SEQ) + 1;
  set64(h, H_SEQ, seq);
  r.sequence = int64_t(seq);
  encode(r, data_of(rec), uint32_t(len), map_->offset(rec) + kRecHdr);
  memcpy(rec->b + R_MAGIC, kAud2, 4);
  set32(rec, R_LEN, uint32_t(len));
  set32(rec, R_SUM, chkSum(data_of(rec), len));
  if (stop_) stop_(21);
  // Linking comes after magic, length and sum. If the process ends just before this, the block is
  // complete but in no chain: checkLogOk sees fewer linked records than blocks, and recoverLog
  // then finds the record and links it.
  linkByTime(*map_, rec, false);
  count(*map_, rec);
  if (doSync) map_->sync();
  return rec;
}

void AuditLogFile::removeRecord(RecHdr* rec) {
  // Done first, while the subsystem can still be read from the record and its block still has a
  // size. `earliest` is not adjusted here; the two delete loops set it when they finish.
  SubsystemCounts& c = counts_[subsystemOf(rec)];
  c.records -= 1;
  c.bytes -= map_->getBlkSize(rec);
  total_ -= 1;
  void* h = map_->getHeader();
  uint32_t next = get32(rec, R_NEXT), prev = get32(rec, R_PREV);
  if (prev) set32(map_->getPtr(prev), R_NEXT, next);
  else set32(h, H_OLDEST, next);
  if (next) set32(map_->getPtr(next), R_PREV, prev);
  else set32(h, H_NEWEST, prev);
  if (stop_) stop_(10);
  // Without magic and length, recoverLog does not take the block for a record while it is still
  // allocated.
  memset(rec->b + R_MAGIC, 0, 4);
  set32(rec, R_LEN, 0);
  if (stop_) stop_(11);
  map_->free(rec);
}

int64_t AuditLogFile::getLastSeqNumber(uint32_t subsystem) const {
  if (!map_) return 0;
  uint64_t steps = 0;
  // Walks back from the newest record and returns the first match. The step limit ends the walk
  // even if damaged links form a loop; 0 means that nothing was found.
  for (uint32_t off = newest(); off && steps++ <= total_;) {
    RecHdr* rec = at(off);
    if (!rec) return 0;
    if (subsystemOf(rec) == subsystem) return sequenceOf(rec);
    off = get32(rec, R_PREV);
  }
  return 0;
}

uint64_t AuditLogFile::deleteSSRecordsByTime(uint32_t ss, int64_t threshold,
                                             const std::function<void(RecHdr*)>& removed) {
  uint64_t n = 0;
  int64_t earliest = kNoTime;
  for (uint32_t off = oldest(); off;) {
    RecHdr* rec = at(off);
    if (!rec) break;
    // The next offset is read before the removal, since the block is given back to the heap there.
    off = get32(rec, R_NEXT);
    if (subsystemOf(rec) != ss) continue;
    // A record exactly at the threshold is removed. The chain is in time order, so the first
    // survivor of the subsystem is also its earliest and the walk can stop.
    if (timeOf(rec) > threshold) {
      earliest = timeOf(rec);
      break;
    }
    // Called while the record is still intact, so the callback can read its sequence number and
    // data.
    if (removed) removed(rec);
    removeRecord(rec);
    ++n;
  }
  counts_[ss].earliest = earliest;
  return n;
}

uint64_t AuditLogFile::deleteSSRecordsBySize(uint32_t ss, int64_t bytes,
                                             const std::function<void(RecHdr*)>& removed) {
  uint64_t n = 0;
  int64_t earliest = kNoTime;
  bool done = false;
  for (uint32_t off = oldest(); off;) {
    RecHdr* rec = at(off);
    if (!rec) break;
    off = get32(rec, R_NEXT);
    if (subsystemOf(rec) != ss) continue;
    if (done) {
      earliest = timeOf(rec);
      break;
    }
    bytes -= int64_t(map_->getBlkSize(rec));
    if (removed) removed(rec);
    removeRecord(rec);
    ++n;
    // Tested after a removal, so the total may overshoot. With 1000 bytes to free and blocks of
    // 400 the rest goes 600, 200, -200: three records are removed and the fourth supplies
    // `earliest`.
    done = bytes <= 0;
  }
  counts_[ss].earliest = earliest;
  return n;
}

int64_t retention_micros(uint32_t hours) {
  constexpr uint64_t kPerHour = 3600000000ull;
  // From 2562047789 hours on the product would exceed int64_t, so the period is capped. 24 hours
  // give 86400000000.
  if (hours > uint64_t(INT64_MAX) / kPerHour) return INT64_MAX;
  return int64_t(hours * kPerHour);
}

// 0 and values above 2047 mean the largest limit, 2147483647 bytes. 2047 MiB is 2146435072 and
// still below it.
int64_t size_limit_bytes(uint32_t mib) { return mib >= 1 && mib <= 2047 ? int64_t(mib) * 1048576 : 2147483647; }

int64_t threshold_time(int64_t now, int64_t period) {
  if (period == 0) return 0;
  // A time before zero minus a long period could fall below the int64_t range: with now = -10 and
  // a period of INT64_MAX the result is held at INT64_MIN.
  if (now < 0 && period > INT64_MAX + now) return INT64_MIN;
  return now - period;
}

void DeletionContext::removed(uint32_t ss, int64_t seq) {
  // Counts each removal, including those of subsystems that nobody monitors.
  ++removed_;
  if (!monitored_ || !monitored_(ss)) return;
  if (pending_.size() >= room_) flush();
  // Consecutive numbers grow the last range: 5, 6, 7, 9 become {5, 7} and {9, 9}. Only the last
  // range is compared, so records of another subsystem in between start a new one.
  if (!pending_.empty() && pending_.back().subsystem == ss && pending_.back().last + 1 == seq) {
    pending_.back().last = seq;
    return;
  }
  pending_.push_back({seq, seq, ss});
}

void DeletionContext::flush() {
  while (!pending_.empty()) {
    uint32_t ss = pending_.front().subsystem;
    std::vector<int64_t> bounds;
    // Asked again because monitoring may have ended since the ranges were collected; they are then
    // dropped without a report. The call needs no null test, as removed() queues nothing without
    // monitored_.
    bool still = monitored_(ss);
    std::vector<Range> rest;
    for (const Range& r : pending_) {
      if (r.subsystem != ss) {
        rest.push_back(r);
      } else if (still) {
        bounds.push_back(r.first);
        bounds.push_back(r.last);
      }
    }
    // Replaced before the report, so a callback that leads back here does not meet the same ranges
    // again. Each round takes out all ranges of the front's subsystem, so the loop ends.
    pending_ = std::move(rest);
    if (!bounds.empty() && report_) report_(ss, bounds);
  }
}

// Besides checking, this rebuilds the per-subsystem counts from the chain. After a false result
// they are partial; startReplacement clears them before recovery counts anew.
bool AuditLogFile::checkLogOk() {
  counts_.clear();
  total_ = 0;
  if (map_->isCorrupted()) return false;
  uint32_t prev = 0, blocks = map_->getBlockCount();
  uint64_t visited = 0;
  // Every link must name a block the heap handed out, not bytes inside one.
  std::unordered_set<uint32_t> starts;
  for (void* b = map_->nextBlock(nullptr); b; b = map_->nextBlock(b)) starts.insert(map_->offset(b));
  for (uint32_t off = oldest(); off;) {
    RecHdr* rec = at(off);
    // The visit limit and the back link together stop a chain that loops or joins another record's
    // tail.
    if (!rec || !starts.count(off) || ++visited > blocks || get32(rec, R_PREV) != prev || memcmp(rec->b, kAud2, 4) != 0)
      return false;
    const std::vector<uint32_t>* t = schema_.fields(subsystemOf(rec), templateOf(rec));
    if (!t || !recordSoundIn(*map_, rec, *t)) return false;
    count(*map_, rec);
    prev = off;
    off = get32(rec, R_NEXT);
  }
  // The chain must end at the header's newest record and cover each allocated block; a block
  // outside it is a record that was being added or removed.
  return prev == newest() && visited == blocks;
}

std::unique_ptr<vorn_base::CMemMap> AuditLogFile::startReplacement() {
  // A leftover from an interrupted replacement must go first, otherwise the new heap would open on
  // its old content.
  unlink(bak_.c_str());
  auto fresh = std::make_unique<vorn_base::CMemMap>(bak_.c_str(), kUserHeader, 0, nullptr);
  void* h = fresh->getHeader();
  memcpy(h, kAud2, 4);
  // Read from map_, which is still the old file here; the numbering goes on across the
  // replacement. From here on the counts describe the new file, so the caller counts each record
  // it copies.
  set64(h, H_SEQ, sequenceCounter());
  set32(h, H_OLDEST, 0);
  set32(h, H_NEWEST, 0);
  counts_.clear();
  total_ = 0;
  return fresh;
}

RecHdr* AuditLogFile::copyInto(vorn_base::CMemMap& to, const uint8_t* data, uint32_t len,
                               uint32_t oldDataOff, const std::vector<uint32_t>& types) {
  void* p = to.alloc(len + kRecHdr, 1);
  // Thrown before replaceWith has run, so the log under path_ is still in place.
  if (!p) throw vorn_base::CException("CMemMap::alloc", 0);
  auto* rec = static_cast<RecHdr*>(p);
  uint8_t* d = data_of(rec);
  memcpy(d, data, len);
  uint32_t newDataOff = to.offset(rec) + kRecHdr;
  for (size_t j = 0; j < types.size(); ++j)
    if (offset_typed(types[j])) {
      uint32_t slot = kFixedData + 8 * uint32_t(j);
      // Keeps the distance from the start of the data: a slot of 1100 with old data at 1000 and
      // new data at 5000 becomes 5100. The caller must have checked the data against the types
      // first.
      set32(d, slot, get32(d, slot) - oldDataOff + newDataOff);
    }
  memcpy(rec->b + R_MAGIC, kAud2, 4);
  set32(rec, R_LEN, len);
  // Summed anew because the rebased slots changed the data. The links are left to the caller.
  set32(rec, R_SUM, chkSum(d, len));
  return rec;
}

void AuditLogFile::replaceWith(std::unique_ptr<vorn_base::CMemMap> fresh) {
  // The new file must be on disk before the old name is removed. If the process stops after step
  // 1, path_ still names the old log and prepareFile discards the backup; after step 2 only the
  // backup exists and prepareFile links it into place.
  fresh->sync();
  if (stop_) stop_(1);
  // Ends the old map, so a caller's reference to it must not be used after this call. The new map
  // stays valid while its file changes names.
  map_ = std::move(fresh);
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) throw vorn_base::CException("unlink", errno);
  if (stop_) stop_(2);
  if (link(bak_.c_str(), path_.c_str()) != 0) throw vorn_base::CException("link", errno);
  unlink(bak_.c_str());
}

void AuditLogFile::recoverLog() {
  std::unique_ptr<vorn_base::CMemMap> fresh = startReplacement();
  vorn_base::CMemMap& old = *map_;
  recovery_.kept = recovery_.dropped = 0;
  recovery_.fileBytes = old.getTotalSize();
  // Candidates only at allocated block starts: a record's text or a freed block may hold the
  // bytes of a forged record, but never a block head the heap handed out.
  for (void* b = old.nextBlock(nullptr); b; b = old.nextBlock(b)) {
    // Counted as dropped until proven sound, so each `continue` below leaves the right number.
    ++recovery_.dropped;
    RecHdr* rec = at(old.offset(b));  // old is the map at() reads
    if (!rec || memcmp(rec->b, kAud2, 4) != 0) continue;
    uint32_t len = get32(rec, R_LEN);
    // The chain cannot be relied on here, so each record has to prove itself by its own magic,
    // length, checksum and slots.
    if (len < kFixedData || get32(rec, R_SUM) != chkSum(data_of(rec), len)) continue;
    const std::vector<uint32_t>* t = schema_.fields(subsystemOf(rec), templateOf(rec));
    if (!t || !recordSoundIn(old, rec, *t)) continue;
    --recovery_.dropped;
    ++recovery_.kept;
    RecHdr* n = copyInto(*fresh, data_of(rec), len, old.offset(rec) + kRecHdr, *t);
    count(*fresh, n);
    uint64_t seq = uint64_t(sequenceOf(n));
    void* h = fresh->getHeader();  // after the copy: a heap that grew is mapped elsewhere
    // The damaged header may hold too low a counter. Raising it to the highest number kept
    // prevents new records from repeating one.
    if (seq > get64(h, H_SEQ)) set64(h, H_SEQ, seq);
    // Blocks come in heap order, not in time order, so each record is sorted in.
    linkByTime(*fresh, n, true);
  }
  replaceWith(std::move(fresh));
}

void AuditLogFile::convertLog() {
  std::unique_ptr<vorn_base::CMemMap> fresh = startReplacement();
  vorn_base::CMemMap& old = *map_;
  uint32_t prev = 0, hdr = old.getBlkHdrSize();
  for (uint32_t off = get32(old.getHeader(), H_OLDEST); off && off < old.getTotalSize();) {
    void* p = old.getPtr(off);
    uint32_t bs = old.getBlkSize(p);
    // off points behind the block head, so bs - hdr bytes belong to the record from there. They
    // must hold the two links and the fixed slots and end inside the file.
    if (bs < hdr + 8 + kFixedData || uint64_t(off) + bs - hdr > old.getTotalSize()) break;
    // The back link must name the record just copied. This also ends a looping chain, since the
    // first record has 0 here. On a mismatch the records copied so far are kept.
    if (get32(p, 4) != prev) break;
    // The old layout stores no length; it follows from the block. With a head of 16 bytes and a
    // block of 120, the data is 120 - 16 - 8 = 96 bytes.
    uint32_t len = bs - hdr - 8;
    const uint8_t* data = static_cast<const uint8_t*>(p) + 8;
    const std::vector<uint32_t>* t = schema_.fields(get32(data, S_SUBSYS), get32(data, S_TPL));
    if (!t || !decode(data, len, off + 8, *t, nullptr)) break;
    RecHdr* n = copyInto(*fresh, data, len, off + 8, *t);
    // Appended at the newest end: the old chain is in time order.
    void* h = fresh->getHeader();
    uint32_t noff = fresh->offset(n), last = get32(h, H_NEWEST);
    set32(n, R_PREV, last);
    set32(n, R_NEXT, 0);
    if (last) set32(fresh->getPtr(last), R_NEXT, noff);
    else set32(h, H_OLDEST, noff);
    set32(h, H_NEWEST, noff);
    count(*fresh, n);
    prev = off;
    off = get32(p, 0);
  }
  replaceWith(std::move(fresh));
}

AuditLogFile::Start AuditLogFile::prepareFile() {
  // Tested before path_, so that errno below still belongs to the test of path_.
  bool bak = access(bak_.c_str(), F_OK) == 0;
  if (access(path_.c_str(), F_OK) == 0) {
    // While path_ exists it is the valid log; the backup is either an unfinished copy or a second
    // name of the same file.
    if (bak) unlink(bak_.c_str());
  } else if (errno == ENOENT && bak) {
    if (link(bak_.c_str(), path_.c_str()) == 0) unlink(bak_.c_str());
  }
  recovery_ = Recovery{};
  try {
    map_ = std::make_unique<vorn_base::CMemMap>(path_.c_str(), kUserHeader, 0, nullptr);
  } catch (const vorn_base::CException& e) {
    // Only the failure of the heap's header check leads to salvage. Other errors, such as a file
    // that cannot be opened, go to the caller with the file unchanged.
    if (std::strcmp(e.what(), vorn_base::CMemMap::kHeaderCall) != 0) throw;
    // The heap's own header is damaged (cut, overwritten): read the file as it is and keep
    // every sound record in it.
    map_ = std::make_unique<vorn_base::CMemMap>(vorn_base::CMemMap::Salvage{}, path_.c_str(), kUserHeader);
    recoverLog();
    recovery_.containerDamaged = true;
    return Start::recovered;
  }
  void* h = map_->getHeader();
  if (memcmp(h, kAudt, 4) == 0) {
    convertLog();
    return Start::converted;
  }
  if (memcmp(h, kAud2, 4) == 0) {
    if (checkLogOk()) return Start::sound;
    recoverLog();
    return Start::recovered;
  }
  // No magic over a heap that holds blocks or is damaged: a log whose header was damaged.
  // Its sound records are kept and numbered on from the highest of them.
  if (map_->isCorrupted() || map_->getBlockCount() != 0) {
    recoverLog();
    return Start::recovered;
  }
  // Reached only for a heap without blocks and without damage, so no record can be lost by writing
  // a new header.
  memcpy(h, kAud2, 4);
  set64(h, H_SEQ, 0);
  set32(h, H_OLDEST, 0);
  set32(h, H_NEWEST, 0);
  counts_.clear();
  total_ = 0;
  map_->sync();
  return Start::created;
}

}  // namespace ledger
