// Protocol values: the one codec between native vn_value_t data and the relocatable form that
// travels in client commands, replies and events. The relocatable layout is the one the
// expression evaluator reads with CU_EXPR_RELOC, so a block made here (in host order) can be
// evaluated as it stands, and a block received from outside becomes such a block only after
// passing the bounded decoder below.
//
// Wire form of one value (an 8-byte cell):
//   numbers    in the cell; 32-bit ones (and float32) in the first four bytes, the rest 0;
//   pointers   {u32 offset of the block from the data-area start, u32 block length};
//              a null pointer is {0xFFFFFFFF, 0}.
// Block forms (every inner offset counts from the start of the block that holds the cell):
//   string     text and NUL;            binary, sbs   u32 length, bytes;
//   handle     u16, u16, four u32;      numeric array u32 count, u32 0, count 8-byte cells;
//   pointer arrays: u32 count, u32 0, cells holding u32 offsets (0 = missing element);
//   sd         u32 count, u32 0, count x {u32 type, u32 0, 8-byte cell}.
#ifndef VN_PVALUE_H
#define VN_PVALUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_types.h"

namespace vn::pval {

constexpr uint32_t kNoOffset = 0xFFFFFFFFu;
// Nesting of blocks inside blocks (sd in sd array in sd ...), both ways.
constexpr unsigned kMaxDepth = 16;

// Memory for decoded native values; blocks are 8-aligned and live as long as the allocator.
class Alloc {
 public:
  virtual ~Alloc() = default;
  // nullptr when out of memory or budget.
  virtual void *get(size_t n) = 0;
};

// A simple owner of decoded values (tests, the broker's own copies).
class Arena : public Alloc {
 public:
  void *get(size_t n) override;

 private:
  std::vector<std::vector<uint64_t>> chunks_;
};

// Appends the relocatable block of (type, v) to `area` (8-aligned) and writes the value's
// 8-byte cell, in area's byte order, to cell[]. The cell's offset counts from the start of
// `area`. False (with *err) for an unknown type, too deep a value or a block above 64 MiB;
// area is then left as it was.
bool encode(vn::Writer &area, int32_t type, const vn_value_t &v, uint8_t cell[8],
            std::string *err = nullptr);

// encode() of a structured value (VN_SD_PTR) whose caller knows its texts' lengths: lens[i] is
// strlen() of element i where that element is a non-null text (other entries are not read).
// The bytes are those encode() makes.
bool encode_sd(vn::Writer &area, const vn_structured_data_t *sd, const uint32_t *lens, uint8_t cell[8],
               std::string *err = nullptr);

// Structured values of one shape encoded one after another (a listing's records), each with the
// bytes encode_sd makes for it. The first value of a run is encoded in full and its block kept up
// to the end of the texts of its first `fixed` elements; for the next values of the same nonzero
// `run` that head is copied and only their numbers and later texts are written. The caller
// vouches, as it does for `lens`, that values of one run have the same element count and types
// and the same texts in their first `fixed` elements (numbers anywhere may differ). A value of
// anything but numbers and texts, one without lengths and run 0 are encoded in full, keeping
// nothing; so is everything in an area of the other byte order.
class SdRun {
 public:
  bool encode(vn::Writer &area, const vn_structured_data_t *sd, const uint32_t *lens, uint64_t run,
              uint32_t fixed, uint8_t cell[8], std::string *err = nullptr);

 private:
  static constexpr uint32_t kMax = 64;
  void start(const vn_structured_data_t *sd, const uint32_t *lens, uint64_t run, uint32_t fixed);
  uint64_t run_ = 0;
  uint32_t n_ = 0, fixed_ = 0;
  std::vector<uint8_t> head_;  // the block up to the end of the kept texts; the other cells 0
  struct Num {  // a number: its element and the bits of its cell (a 32-bit one in the low half)
    uint32_t i;
    uint64_t mask;
  };
  Num nums_[kMax];
  uint32_t texts_[kMax];  // the texts written for each value, by element
  uint32_t numCount_ = 0, textCount_ = 0;
};
// Decodes the cell of a value of `type` whose blocks lie in area[0, area_len), in byte order
// `o`, into native form with memory from `a`. Every offset, count and length is checked
// against its block; false (with *err) for anything that does not fit, an unknown type, too
// deep a nesting or a value that would expand past the allocator's budget. Numbers need no
// area.
bool decode(const uint8_t *area, size_t area_len, vn::Order o, int32_t type, const uint8_t cell[8],
            Alloc &a, vn_value_t &out, std::string *err = nullptr);

// decode() of k structured values (VN_SD_PTR) whose cells lie one after another at cells[0,
// 8k), each into out[i] (null for a null value). A text equal to the same element's text of
// the value before it shares that value's copy. False (with *err) at the first value that
// does not decode, as decode() would fail on it.
bool decode_sd_list(const uint8_t *area, size_t area_len, vn::Order o, const uint8_t *cells, uint32_t k, Alloc &a,
                    vn_structured_data_t **out, std::string *err = nullptr);
// What a list's decoder keeps of the value before: its elements and its texts' lengths (with the
// NUL; 0 where an element holds no text).
struct SdPrev {
  static constexpr uint32_t kMax = 64;
  const vn_structured_data_element_t *els = nullptr;
  uint32_t n = 0;
  const uint32_t *lens = nullptr;  // one of lenBuf, the other taking the next value's
  uint32_t lenBuf[2][kMax];
};

// The shape of a list's value before, for reading the next of the same shape: its element
// count, which elements are numbers (with their type words as they lie and the bits their cells
// hold) and which are texts. Made only from a value of numbers and texts with every text there.
struct SdShape {
  const vn_structured_data_element_t *of = nullptr;  // the value it was made from; null: none
  uint32_t n = 0, nums = 0, texts = 0;
  uint8_t num[SdPrev::kMax], text[SdPrev::kMax];
  uint32_t numType[SdPrev::kMax];
  uint64_t numMask[SdPrev::kMax];
};

// decode_sd_list's values read one at a time where they lie, for a caller that is done with
// each before it asks for the next. A value comes as its elements, whose texts point into the
// area; they hold while the area does, the elements until the call after next.
class SdListView {
 public:
  SdListView(const uint8_t *area, size_t area_len, vn::Order o, const uint8_t *cells, uint32_t k)
      : area_(area), len_(area_len), o_(o), cells_(cells), k_(k) {}
  enum class Step {
    end,    // no values left
    value,  // a value as decode_sd_list makes it; `taken` is what it takes of decode_sd_list's allocator
    null,   // a null value
    other,  // a value this view does not read, or one decode_sd_list refuses: the caller
            // decodes the list with decode_sd_list instead, which tells which
  };
  Step next(const vn_structured_data_element_t *&els, uint32_t &n, size_t &taken);
  // After a value: its texts' lengths with the NUL, by element (0 where it holds no text).
  const uint32_t *lens() const { return prev_.lens; }

 private:
  const uint8_t *area_;
  size_t len_;
  vn::Order o_;
  const uint8_t *cells_;
  uint32_t k_, i_ = 0;
  SdPrev prev_;
  SdShape shape_;
  vn_structured_data_element_t buf_[2][SdPrev::kMax];
};

// Decodes as above and re-encodes in host order: the checked relocatable block that the
// evaluator takes with CU_EXPR_RELOC (pointer types; an empty vector for a null value).
bool to_host_block(const uint8_t *area, size_t area_len, vn::Order o, int32_t type,
                   const uint8_t cell[8], std::vector<uint8_t> &block, std::string *err = nullptr);

// The value of a host-order block made by to_host_block, for an evaluator slot.
inline vn_value_t block_value(std::vector<uint8_t> &block) {
  vn_value_t v{};
  v.ptr_void = block.empty() ? nullptr : block.data();
  return v;
}

}  // namespace vn::pval

#endif
