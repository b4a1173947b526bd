// Test support for the expression library (tests, fuzz target, benchmark; not built into it):
// value slots in the native layout and the resolver of the test schema.
#ifndef VN_EXPR_TEST_FIXTURE_H
#define VN_EXPR_TEST_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_expr.h"

namespace expr_test {

// Owns the blocks that the slots point into.
class Slots {
 public:
  explicit Slots(size_t n = 0) : v_(n) {}
  void resize(size_t n) { v_.resize(n); }
  vn_value_t *data() { return v_.data(); }
  uint32_t size() const { return uint32_t(v_.size()); }
  vn_value_t &operator[](size_t i) { return v_[i]; }

  // Copies the string and its closing NUL into a new block. The pointer is taken after push_back,
  // which may reallocate the block, and stays valid as long as this Slots lives. A null const char
  // * must not reach this method, because the std::string parameter would be built from it.
  const char *text(const std::string &s) {
    auto &b = blocks_.emplace_back(s.begin(), s.end());
    b.push_back(0);
    return reinterpret_cast<const char *>(b.data());
  }
  // Null is stored as a null pointer, which evaluation reports as a missing value, while "" gets a
  // real block.
  void str(size_t i, const char *s) { v_[i].ptr_char = s ? const_cast<char *>(text(s)) : nullptr; }
  // The 32-bit setters clear the whole slot first, since they write only part of it and an earlier
  // 64-bit value would leave its other half behind.
  void i32(size_t i, int32_t x) { v_[i] = vn_value_t{}; v_[i].val_int32 = x; }
  void u32(size_t i, uint32_t x) { v_[i] = vn_value_t{}; v_[i].val_uint32 = x; }
  void i64(size_t i, int64_t x) { v_[i].val_int64 = x; }
  void u64(size_t i, uint64_t x) { v_[i].val_uint64 = x; }
  void f32(size_t i, float x) { v_[i] = vn_value_t{}; v_[i].val_float32 = x; }
  void f64(size_t i, double x) { v_[i].val_float64 = x; }

  // A block: header words then 8-byte cells.
  unsigned char *block(size_t bytes) {
    // Blocks start zeroed, so a cell that the caller does not fill reads as 0 or a null pointer.
    auto &b = blocks_.emplace_back(bytes, 0);
    return b.data();
  }
  vn_array_t *num_array(const std::vector<uint64_t> &cells) {
    // The count sits in the first 8 bytes and the cells follow, so one cell takes 16 bytes. An
    // empty list still yields a non-null block with count 0, which is a different case from a null
    // array pointer.
    auto *a = reinterpret_cast<vn_array_t *>(block(8 + 8 * cells.size()));
    a->element_count = uint32_t(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) a->elements[k].val_uint64 = cells[k];
    return a;
  }
  vn_array_t *u32_array(const std::vector<uint32_t> &cells) {
    auto *a = reinterpret_cast<vn_array_t *>(block(8 + 8 * cells.size()));
    a->element_count = uint32_t(cells.size());
    // A 32-bit element still occupies an 8-byte cell; its other half stays zero from block().
    for (size_t k = 0; k < cells.size(); ++k) a->elements[k].val_uint32 = cells[k];
    return a;
  }
  vn_array_t *str_array(const std::vector<const char *> &cells) {
    auto *a = reinterpret_cast<vn_array_t *>(block(8 + 8 * cells.size()));
    a->element_count = uint32_t(cells.size());
    // A null entry stays null, so a test can build an array with a missing element.
    for (size_t k = 0; k < cells.size(); ++k)
      a->elements[k].ptr_char = cells[k] ? const_cast<char *>(text(cells[k])) : nullptr;
    return a;
  }
  vn_binary_t *binary(const std::string &bytes) {
    // The data follows a 4-byte length directly and has no terminator, so embedded NUL bytes are
    // kept.
    auto *b = reinterpret_cast<vn_binary_t *>(block(4 + bytes.size()));
    b->length = uint32_t(bytes.size());
    std::memcpy(b->data, bytes.data(), bytes.size());
    return b;
  }
  vn_resource_handle_t *handle(uint16_t h0, uint16_t h1, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The 20 bytes are two 16-bit words at offsets 0 and 2, then four 32-bit ids.
    auto *h = reinterpret_cast<vn_resource_handle_t *>(block(20));
    std::memcpy(reinterpret_cast<unsigned char *>(h), &h0, 2);
    std::memcpy(reinterpret_cast<unsigned char *>(h) + 2, &h1, 2);
    h->id[0] = a, h->id[1] = b, h->id[2] = c, h->id[3] = d;
    return h;
  }
  // Structured data {uint32 sev, string msg}; sev_type lets a test store another type.
  vn_structured_data_t *event(uint32_t sev, const char *msg, int32_t sev_type = VN_UINT32) {
    // An 8-byte header and two 16-byte elements, each a type tag with its value.
    auto *sd = reinterpret_cast<vn_structured_data_t *>(block(8 + 32));
    sd->element_count = 2;
    sd->elements[0].data_type = vn_data_type_t(sev_type);
    // The value is written as uint32 whatever sev_type says, so another sev_type changes only the
    // tag and makes it disagree with the type that resolve_table gives for Sev.
    sd->elements[0].value.val_uint32 = sev;
    sd->elements[1].data_type = VN_CHAR_PTR;
    sd->elements[1].value.ptr_char = const_cast<char *>(text(msg));
    return sd;
  }

 private:
  std::vector<vn_value_t> v_;
  // A deque, because emplace_back leaves existing elements in place: num_array or event can hold
  // one block while text() adds others. Replaced values keep their blocks until the Slots is
  // destroyed. A copied Slots would still point into the original's blocks.
  std::deque<std::vector<unsigned char>> blocks_;
};

// The id is both what the resolver answers and the index of the slot that fill_r writes, so the
// two must change together.
struct SchemaEntry {
  const char *name;
  int32_t type;
  int32_t id;
};

// Schema R of the design note: ids 0..23.
inline const std::vector<SchemaEntry> &schema_r() {
  static const std::vector<SchemaEntry> s = {
      {"Name", VN_CHAR_PTR, 0},          {"Variety", VN_UINT32, 1},
      {"NodeIDs", VN_UINT64_ARRAY, 2},   {"NodeList", VN_UINT32_ARRAY, 3},
      {"NodeNameList", VN_CHAR_PTR_ARRAY, 4}, {"ResourceHandle", VN_RSRC_HANDLE_PTR, 5},
      {"PercentTotUsed", VN_INT32, 6},   {"Time", VN_INT64, 7},
      {"TemplateId", VN_UINT32, 8},      {"Subsystem", VN_CHAR_PTR, 9},
      {"Ratio", VN_FLOAT64, 10},         {"Key", VN_BINARY_PTR, 11},
      {"Ev", VN_SD_PTR, 12},             {"EvList", VN_SD_PTR_ARRAY, 13},
      {"args", VN_CHAR_PTR_ARRAY, 14},   {"Count", VN_UINT64, 15},
      {"CommGroup", VN_CHAR_PTR, 16},    {"ConditionHandle", VN_RSRC_HANDLE_PTR, 17},
      {"EventResponseHandle", VN_RSRC_HANDLE_PTR, 18}, {"ActiveFlag", VN_INT32, 19},
      {"__NodeID", VN_UINT64, 20},       {"Empty", VN_UINT64_ARRAY, 21},
      {"Null", VN_CHAR_PTR, 22},         {"Ratio32", VN_FLOAT32, 23}};
  return s;
}

// Resolver over a schema table; fields Sev (0, uint32) and Msg (1, string) under Ev/EvList.
inline int resolve_table(void *ctx, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) {
  // ctx must point to a table of SchemaEntry; the callers pass schema_r() with its const cast
  // away.
  const auto *tab = static_cast<const std::vector<SchemaEntry> *>(ctx);
  if (parent >= 0) {
    // 12 and 13 are the ids of Ev and EvList, the parents that have fields. A nonzero return
    // refuses the name, and 3 tells a refused field from the -1 of an unknown top-level name.
    if (parent != 12 && parent != 13) return 3;
    // The comma expression fills *ans and then returns 0. Field ids 0 and 1 are the element
    // positions that event() uses.
    if (std::strcmp(name, "Sev") == 0) return *ans = {VN_UINT32, 0}, 0;
    if (std::strcmp(name, "Msg") == 0) return *ans = {VN_CHAR_PTR, 1}, 0;
    return 3;
  }
  for (const auto &e : *tab)
    if (std::strcmp(e.name, name) == 0) return *ans = {e.type, e.id}, 0;
  return -1;
}

// Fills schema R's values.
inline void fill_r(Slots &s) {
  // The setters index without a bounds check, so the 24 slots must exist first.
  s.resize(24);
  s.str(0, "sshd");
  s.u32(1, 2);
  // The same number as slot 20, so NodeIDs |< {__NodeID} holds.
  s[2].ptr_array = s.num_array({0x0123456789abcdefull});
  s[3].ptr_array = s.u32_array({1});
  s[4].ptr_array = s.str_array({"n1"});
  s[5].ptr_rsrc_handle = s.handle(0x0001, 0x4000, 1, 2, 3, 4);
  s.i32(6, 95);
  // Equal to 0x00060a24181e4000; the Time cases compare against the values one below and one above
  // it.
  s.i64(7, 1700000000000000);
  s.u32(8, 2);
  s.str(9, "PrivRM");
  s.f64(10, 0.75);
  s[11].ptr_binary = s.binary(std::string("\x0a\x0b", 2));
  s[12].ptr_sd = s.event(2, "disk full");
  {
    // Two 8-byte cells, each pointing to its own event block, with Sev 1 and 3.
    auto *a = reinterpret_cast<vn_array_t *>(s.block(8 + 16));
    a->element_count = 2;
    a->elements[0].ptr_sd = s.event(1, "a");
    a->elements[1].ptr_sd = s.event(3, "b");
    s[13].ptr_array = a;
  }
  s[14].ptr_array = s.str_array({"sshd", "-D"});
  // The largest value, so that Count + 1 overflows.
  s.u64(15, UINT64_MAX);
  s.str(16, "cg1");
  s[17].ptr_rsrc_handle = s.handle(0x0001, 0x4000, 1, 2, 3, 4);
  // Differs from slot 17 only in the last word, so swapped positional values change the result.
  s[18].ptr_rsrc_handle = s.handle(0x0001, 0x4000, 1, 2, 3, 5);
  s.i32(19, 1);
  s.u64(20, 0x0123456789abcdefull);
  s[21].ptr_array = s.num_array({});
  s.str(22, nullptr);
  s.f32(23, 0.1f);
}

}  // namespace expr_test

#endif
