// Byte order of the batch commands of the client protocol.
#include "vn/pmsg_cmds.h"

#include <cstring>

#include "vn/bytes.h"
#include "vn/pvalue.h"

namespace {

uint32_t load32(const uint8_t *p) { return vn::load_u32(p, vn::host_order()); }
using vn::swap_u16_at;
using vn::swap_u32_at;
using vn::swap_u64_at;
// Swaps a count word and returns it in host order, whichever way the conversion goes.
uint32_t swap_count(uint8_t *p, int to_host) {
  uint32_t before = load32(p);
  swap_u32_at(p);
  return to_host ? load32(p) : before;
}

constexpr uint32_t kNone = 0xffffffffu;
// Nesting of blocks inside blocks, as deep as the value codec writes them.
constexpr int kMaxDepth = 16;

// Protocol data types (the common type codes).
enum : uint32_t {
  T_INT32 = 2, T_UINT32 = 3, T_INT64 = 4, T_UINT64 = 5, T_FLOAT32 = 6, T_FLOAT64 = 7,
  T_CHAR_PTR = 8, T_BINARY_PTR = 9, T_RH_PTR = 10, T_SD_PTR = 11, T_SBS_PTR = 12,
  T_ARRAY_FIRST = 13, T_CHAR_PTR_ARRAY = 19, T_BINARY_PTR_ARRAY = 20, T_RH_PTR_ARRAY = 21,
  T_SD_PTR_ARRAY = 22
};

bool fits(uint32_t off, uint32_t need, uint32_t len) { return off <= len && len - off >= need; }

void swap_handle(uint8_t *p) {
  swap_u16_at(p);
  swap_u16_at(p + 2);
  for (int i = 0; i < 4; ++i) swap_u32_at(p + 4 + 4 * i);
}

// One value's conversion. Blocks may share inner blocks; the work is bounded by a budget of
// cells in proportion to the value's block, so a value cannot multiply the work.
struct Conv {
  int to_host;
  uint64_t budget;

  bool spend(uint32_t cells) {
    if (budget < cells) return false;
    budget -= cells;
    return true;
  }

  // A cell inside the block blk[0, len): numbers in place, a block as a u32 offset from blk
  // (0: a missing element).
  int inner(uint32_t type, uint8_t *cell, uint8_t *blk, uint32_t len, int depth) {
    switch (type) {
      case T_INT32: case T_UINT32: case T_FLOAT32: swap_u32_at(cell); return 0;
      case T_INT64: case T_UINT64: case T_FLOAT64: swap_u64_at(cell); return 0;
      case 0: case 1: return 0;
    }
    if (type > T_SD_PTR_ARRAY) return -1;
    uint32_t before = load32(cell);
    swap_u32_at(cell);
    swap_u32_at(cell + 4);
    uint32_t off = to_host ? load32(cell) : before;
    if (off == 0 || off == kNone) return 0;
    if (off >= len) return -1;
    return block(type, blk + off, len - off, depth + 1);
  }

  // The block of a value of `type` at blk[0, len).
  int block(uint32_t type, uint8_t *blk, uint32_t len, int depth) {
    if (depth > kMaxDepth || !spend(1)) return -1;
    switch (type) {
      case T_CHAR_PTR:
        // A string ends inside its block: nested ones too (their block runs to the end of the
        // array or structured data that holds them).
        return len >= 1 && std::memchr(blk, 0, len) ? 0 : -1;
      case T_BINARY_PTR: case T_SBS_PTR:
        if (len < 4) return -1;
        swap_u32_at(blk);
        return 0;
      case T_RH_PTR:
        if (len < 20) return -1;
        swap_handle(blk);
        return 0;
      case T_SD_PTR: {
        // Elements {type, 0, value}; block values hold offsets from the start of this block.
        if (len < 8) return -1;
        uint32_t n = swap_count(blk, to_host);
        swap_u32_at(blk + 4);
        if (n > (len - 8) / 16 || !spend(n)) return -1;
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t *el = blk + 8 + 16 * i;
          uint32_t t = swap_count(el, to_host);
          swap_u32_at(el + 4);
          if (inner(t, el + 8, blk, len, depth) != 0) return -1;
        }
        return 0;
      }
    }
    if (type < T_ARRAY_FIRST || type > T_SD_PTR_ARRAY) return -1;
    // Arrays: count, 0, 8-byte cells; cells of block types hold offsets from the array's start.
    if (len < 8) return -1;
    uint32_t n = swap_count(blk, to_host);
    swap_u32_at(blk + 4);
    if (n > (len - 8) / 8 || !spend(n)) return -1;
    const uint32_t elem = type - 11;
    for (uint32_t i = 0; i < n; ++i)
      if (inner(elem, blk + 8 + 8 * i, blk, len, depth) != 0) return -1;
    return 0;
  }
};

// ---- command layouts -----------------------------------------------------------------------------

struct Cmd {
  uint8_t *p;
  uint32_t len;
  bool ok = true;
  uint8_t *area = nullptr;
  uint32_t area_len = 0;

  void word(uint32_t off) {
    if (fits(off, 4, len)) swap_u32_at(p + off);
  }
  void words(uint32_t from, uint32_t to) {
    for (uint32_t o = from; o <= to; o += 4) word(o);
  }
  // A count and that many 32-bit words after it.
  void list(uint32_t count_off, uint32_t first_off, uint32_t item = 4) {
    if (!fits(count_off, 4, len)) return;
    swap_u32_at(p + count_off);
    uint32_t n = load32(p + count_off);
    if (first_off > len || n > (len - first_off) / item) {
      ok = false;
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (item == 20) swap_handle(p + first_off + 20 * i);
      else swap_u32_at(p + first_off + 4 * i);
    }
  }
  void handle(uint32_t off) {
    if (fits(off, 20, len)) swap_handle(p + off);
  }
  // The header through the target-block offset; then the data area is known.
  void head() {
    words(4, 28);
    uint32_t doff = fits(20, 4, len) ? load32(p + 20) : kNone;
    uint32_t dlen = fits(24, 4, len) ? load32(p + 24) : 0;
    if (doff != kNone && fits(doff, dlen, len)) {
      area = p + doff;
      area_len = dlen;
    } else if (doff != kNone && dlen) {
      ok = false;
    }
  }
  // An 8-byte value of a known type at `off`; a value held in a block gives the block's offset
  // from the data area's start and its length.
  void value(uint32_t type, uint32_t off) {
    if (!fits(off, 8, len)) return;
    if (vn_pmsg_convert_value_1(type, p + off, area, area_len, 1) != 0) ok = false;
  }
  // Attribute-value entries: name, word, type, word, value.
  void av_entries(uint32_t count_off, uint32_t first_off) {
    if (!fits(count_off, 4, len)) return;
    swap_u32_at(p + count_off);
    uint32_t n = load32(p + count_off);
    if (first_off > len || n > (len - first_off) / 24) {
      ok = false;
      return;
    }
    // Every entry's words, also behind a value that does not fit: validation reads the
    // entries of a command it refuses as a client of this order wrote them.
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t *e = p + first_off + 24 * i;
      for (int w = 0; w < 4; ++w) swap_u32_at(e + 4 * w);
      value(load32(e + 8), first_off + 24 * i + 16);
    }
  }
  // The peer-domain names of the target block (command flag 0x8).
  void target_block() {
    if (!fits(12, 4, len) || !(load32(p + 12) & 0x8u)) return;
    uint32_t tb = fits(28, 4, len) ? load32(p + 28) : kNone;
    if (tb == kNone || !fits(tb, 20, len)) {
      ok = false;
      return;
    }
    words(tb, tb + 12);
    list(tb + 16, tb + 20);
  }
  int result() const { return ok ? 0 : -1; }
};

// Target area of a class or select command: two string offsets and three unused words.
void class_target(Cmd &c) { c.words(32, 48); }

int cnv_register(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t code = load32(p + 4) & 0xffffff;
  if (code == 4) c.handle(32); else class_target(c);
  c.words(52, 60);
  c.list(64, 68);
  c.target_block();
  return c.result();
}
int cnv_head_only(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  return c.result();
}
int cnv_enumerate(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  class_target(c);
  return c.result();
}
int cnv_query_attrs(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t cw = load32(p + 4);
  if (cw & 0x0c000000u) class_target(c); else c.handle(32);
  c.word(52);
  c.list(56, 60);
  c.target_block();
  return c.result();
}
int cnv_qdef_class(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.words(32, 48);
  return c.result();
}
int cnv_qdef_names(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.words(32, 44);
  c.list(48, 52);
  return c.result();
}
int cnv_val_handles(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.list(32, 36, 20);
  return c.result();
}
int cnv_define(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.value(T_SD_PTR, 32);
  c.word(40);
  c.av_entries(44, 48);
  return c.result();
}
int cnv_undefine(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.handle(32);
  c.word(52);
  c.value(T_SD_PTR, 56);
  return c.result();
}
int cnv_refresh(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  class_target(c);
  return c.result();
}
int cnv_set_attrs(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t cw = load32(p + 4);
  if (cw & 0x0c000000u) class_target(c); else c.handle(32);
  c.av_entries(52, 56);
  c.target_block();
  return c.result();
}
int cnv_action(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t cw = load32(p + 4);
  if (cw & 0x0c000000u) class_target(c); else c.handle(32);
  c.word(52);
  c.value(T_SD_PTR, 56);
  uint32_t code = cw & 0xffffff;
  if (code == 51 || code == 52 || code == 61) c.list(64, 68);
  c.target_block();
  return c.result();
}
int cnv_online(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  c.handle(32);
  c.word(52);
  c.value(T_SD_PTR, 56);
  if ((load32(p + 4) & 0xffffff) == 53) c.list(64, 68);
  return c.result();
}
int cnv_get_acl(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t cw = load32(p + 4);
  if (cw & 0x0c000000u) class_target(c); else c.handle(32);
  c.words(52, 60);
  c.list(64, 68);
  return c.result();
}
int cnv_set_acl(uint8_t *p, uint32_t len) {
  Cmd c{p, len};
  c.head();
  uint32_t cw = load32(p + 4);
  if (cw & 0x0c000000u) class_target(c); else c.handle(32);
  c.words(52, 76);
  c.list(80, 84);
  return c.result();
}

struct Entry {
  uint32_t code_word;
  vn_pmsg_cmd_cnv_t fn;
};
constexpr Entry kBatch[] = {
    {0x48000003u, cnv_register}, {0x40000004u, cnv_register}, {0x44000005u, cnv_register},
    {0x10000008u, cnv_head_only}, {0x9u, cnv_enumerate}, {0x8800000au, cnv_query_attrs},
    {0x0800000bu, cnv_query_attrs}, {0x8000000cu, cnv_query_attrs}, {0xdu, cnv_query_attrs},
    {0x0400000eu, cnv_query_attrs}, {0x0400000fu, cnv_query_attrs}, {0x10u, cnv_qdef_class},
    {0x11u, cnv_qdef_names}, {0x12u, cnv_qdef_names}, {0x14u, cnv_qdef_names},
    {0x15u, cnv_qdef_names}, {0x16u, cnv_qdef_names}, {0x19u, cnv_val_handles},
    {0x1au, cnv_define}, {0x1bu, cnv_undefine}, {0x1cu, cnv_refresh},
    {0x8800001eu, cnv_set_attrs}, {0x8000001fu, cnv_set_attrs}, {0x04000020u, cnv_set_attrs},
    {0x80000021u, cnv_action}, {0x04000022u, cnv_action}, {0x80000026u, cnv_online},
    {0x80000027u, cnv_online}, {0x80000028u, cnv_online}, {0x02000032u, cnv_head_only},
    {0x80000033u, cnv_action}, {0x04000034u, cnv_action}, {0x80000035u, cnv_online},
    {0x80000036u, cnv_online}, {0x44000038u, cnv_register}, {0x0400003au, cnv_query_attrs},
    {0x0400003bu, cnv_query_attrs}, {0x0400003cu, cnv_set_attrs}, {0x0400003du, cnv_action},
    {0x3eu, cnv_enumerate}, {0x0800003fu, cnv_get_acl}, {0x40u, cnv_get_acl},
    {0x04000041u, cnv_get_acl}, {0x08000042u, cnv_set_acl}, {0x43u, cnv_set_acl},
    {0x04000044u, cnv_set_acl},
};

}  // namespace

extern "C" {

vn_pmsg_cmd_cnv_t vn_pmsg_batch_command_converter(uint32_t code_word) {
  for (const Entry &e : kBatch)
    if (e.code_word == code_word) return e.fn;
  return nullptr;
}

int vn_pmsg_convert_value_1(uint32_t type, uint8_t *cell, uint8_t *area, uint32_t area_len,
                            int to_host) {
  switch (type) {
    case T_INT32: case T_UINT32: case T_FLOAT32: swap_u32_at(cell); return 0;
    case T_INT64: case T_UINT64: case T_FLOAT64: swap_u64_at(cell); return 0;
    case 0: case 1: return 0;
  }
  if (type > T_SD_PTR_ARRAY) return -1;
  // A block: {u32 offset from the area's start, u32 length}; 0xffffffff is a null value.
  uint32_t before_off = load32(cell), before_len = load32(cell + 4);
  swap_u32_at(cell);
  swap_u32_at(cell + 4);
  uint32_t off = to_host ? load32(cell) : before_off;
  uint32_t blen = to_host ? load32(cell + 4) : before_len;
  if (off == kNone) return 0;
  if (!area || !fits(off, blen, area_len)) return -1;
  Conv c{to_host, uint64_t(blen) + 16};
  return c.block(type, area + off, blen, 0);
}

int vn_pmsg_cmd_value_block(const uint8_t *cmd, uint32_t len, uint32_t off, uint32_t n,
                            const uint8_t **blk) {
  *blk = nullptr;
  if (off == kNone) return 1;
  if (!fits(20, 8, len)) return -1;
  uint32_t doff = load32(cmd + 20), dlen = load32(cmd + 24);
  if (doff == kNone || !fits(doff, dlen, len) || !fits(off, n, dlen)) return -1;
  *blk = cmd + doff + off;
  return 0;
}

// The client form is made by the one value codec; a block encoded alone starts at offset 0.
namespace {
bool encode_alone(uint32_t type, const vn_value_t *value, vn::Writer &area, uint8_t cell[8]) {
  if (!value || type >= CU_DTC_TABLE_SIZE) return false;
  return vn::pval::encode(area, int32_t(type), *value, cell);
}
}  // namespace

int vn_pmsg_size_conv_protocol_value_1(uint32_t type, const vn_value_t *value, uint32_t *size) {
  vn::Writer area(vn::host_order());
  uint8_t cell[8];
  if (!size || !encode_alone(type, value, area, cell)) return -1;
  *size = uint32_t(area.size());
  return 0;
}

int vn_pmsg_build_conv_protocol_value_1(uint32_t type, const vn_value_t *value, uint8_t *buf,
                                        uint32_t size, uint32_t at, uint8_t cell[8]) {
  vn::Writer area(vn::host_order());
  uint8_t c[8];
  if (!cell || !encode_alone(type, value, area, c) || area.size() != size || (size && !buf)) return -1;
  if (size) {
    std::memcpy(buf, area.data().data(), size);
    std::memcpy(c, &at, 4);
  }
  std::memcpy(cell, c, 8);
  return 0;
}

}  // extern "C"
