// A table file in memory: its definition and live rows, read from the records of the file
// (layout in vn/sr_format.h) and turned back into records. Every count, length and offset read
// from a file is checked against the bytes that hold it.
#ifndef VN_SR_IMAGE_H
#define VN_SR_IMAGE_H

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sr_keyindex.h"
#include "sr_value.h"
#include "vn/bytes.h"
#include "vn/cu_types.h"

namespace vn::sr {

struct SdDef {
  std::vector<std::pair<int32_t, std::string>> fields;  // {type, name}
};

struct ColumnDef {
  std::string name;
  int32_t type = 0;
  int32_t qualifier = 0;
  int32_t properties = 0;
  bool has_sd = false;
  SdDef sd;
  vn_value_t def{};  // owned (copy_value)
};

struct Row {
  uint32_t off = 0;              // offset of the row record holding it (0 in result tables)
  uint32_t len = 0;              // that record's length
  uint64_t seq = 0;              // rises in table order; a replaced row keeps its own
  std::vector<vn_value_t> v;     // one owned value per column
};

// How the walk of a file ended.
enum class End {
  committed,      // a commit record ends the committed part
  trailing_unused,  // no commit record; the last record is unused (a commit cut short)
  no_commit,      // no commit record and nothing to finish: damaged
  damaged         // a record that cannot be read
};

class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  Order order = host_order();
  std::vector<ColumnDef> cols;
  uint32_t commit_off = 0;   // offset of the commit record
  uint64_t tcc = 0;
  uint64_t dead = 0;         // bytes of records that no longer hold anything
  int pk = -1;               // index of the primary-key column
  bool pk_checked = true;    // SR_PRIMARY_KEY (unique) rather than SR_PRIMARY_KEY_NOCHECK
  std::unordered_map<uint32_t, Row*> by_off;
  // Built when first needed in a selection result (most are only read row by row).
  mutable KeyIndex by_key;

  void clear();
  void reserve(size_t rows);
  void free_row(Row& r);
  int col_index(const char* name) const;
  // As col_index, trying column `hint` first (the place the name had last time).
  int col_index(const char* name, int hint) const {
    if (hint >= 0 && static_cast<size_t>(hint) < cols.size() && name && cols[hint].name == name) return hint;
    return col_index(name);
  }
  void set_columns_derived();  // pk and pk_checked from cols
  // A result table's by_key, built at its first lookup by key (result rows have no offsets,
  // so by_off stays empty).
  void index_keys_later() { keys_due_ = true; }
  void index_keys_if_due() const;
  uint32_t end() const { return commit_off + 24; }

  size_t row_count() const { return live_; }
  // The i-th row in table order (i < row_count()).
  Row& row(size_t i);
  template <typename F>
  void each_row(F&& f) const {
    for (const Slot& s : slots_)
      if (s.row) f(static_cast<const Row&>(*s.row));
  }
  template <typename F>
  void each_row(F&& f) {
    for (Slot& s : slots_)
      if (s.row) f(*s.row);
  }
  // As each_row, with ahead(row) called for the row kAhead places on: a walk that reads a
  // value of every row has it fetched early.
  template <typename A, typename F>
  void each_row_ahead(A&& ahead, F&& f) const {
    constexpr size_t kAhead = 16;
    const size_t n = slots_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && slots_[i + kAhead].row) ahead(std::as_const(*slots_[i + kAhead].row));
      if (slots_[i].row) f(std::as_const(*slots_[i].row));
    }
  }
  // Adds a row at the end of the table; indexed when `index` is set.
  Row& append(Row&& r, bool index);
  // Puts `r` in the place of the row `old` (keeping its position) and indexes it.
  void replace(Row& old, Row&& r);
  // Frees and unindexes a row. Its place stays empty until enough places are, so a delete
  // costs the rows it deletes.
  void remove(Row& r);

 private:
  struct Slot {
    uint64_t seq;
    Row* row;  // null once removed
  };
  std::vector<Slot> slots_;  // table order, ascending seq
  std::deque<Row> pool_;     // where the rows live: they never move
  std::vector<Row*> spare_;  // places of removed rows, used again
  size_t live_ = 0;
  uint64_t next_seq_ = 0;
  mutable bool keys_due_ = false;

  void unindex_key(Row& r);
  void compact();
};

struct WalkResult {
  End end = End::damaged;
  uint32_t last_off = 0;   // trailing_unused: the record to turn into the commit record
  bool nomem = false;
  std::string why;          // for the error record
};

// Reads a whole file. The image is cleared first.
WalkResult load_image(const uint8_t* buf, size_t n, Image& img);
// Applies the records that follow the image's commit record; `buf` holds the file from
// img.commit_off on (where the old commit record, now unused, starts). On any result but
// `committed` the image must be reloaded whole.
WalkResult apply_tail(const uint8_t* buf, size_t n, Image& img);

// Record builders (the file's byte order).
void encode_metadata(const std::vector<ColumnDef>& cols, Order order, Writer& w);
void encode_row(const std::vector<ColumnDef>& cols, const vn_value_t* vals, uint32_t rep, Writer& w);
void encode_delete(const std::vector<uint32_t>& offs, Writer& w);
void encode_commit(uint64_t tcc, int32_t type, Writer& w);

// A whole file: metadata, rows, commit.
std::vector<uint8_t> encode_file(const Image& img, uint64_t tcc);

}  // namespace vn::sr

#endif
