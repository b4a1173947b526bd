// The converters are small programs over one structure, read from the tables below:
//   h O / w O / d O      the 16-, 32-, 64-bit field at O
//   r A B                the 32-bit fields from A to B
//   H O                  a resource handle at O (16-bit at 0 and 2, 32-bit at 4 to 16)
//   e C F Z { ... }      the 32-bit count at C, then that many Z-byte entries from F
//   c C F Z { ... }      the same with a 16-bit count
//   v S T                a typed value: slot at S, its 32-bit type at T (already converted),
//                        offsets relative to the command's value area
//   l O N                32-bit words from the offset in the word at O to the length in the word at N
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvqd_peer_cnv.h"
#include "vn/bytes.h"
#include "vn/cu_types.h"

namespace kvqd::peer {

namespace {

constexpr int kMaxDepth = 8;

bool add(size_t a, size_t b, size_t& out) {
  out = a + b;
  return out >= a;
}

struct Prog {
  std::vector<std::string> t;
};

Prog parse(const char* text) {
  Prog p;
  std::istringstream in(text);
  std::string s;
  while (in >> s) p.t.push_back(s);
  return p;
}

size_t num(const std::string& s) { return static_cast<size_t>(std::stoul(s, nullptr, 0)); }

// The token after the block that starts at `i` (a "{").
size_t block_end(const Prog& p, size_t i) {
  int depth = 0;
  for (; i < p.t.size(); ++i) {
    if (p.t[i] == "{") ++depth;
    if (p.t[i] == "}" && --depth == 0) return i + 1;
  }
  return p.t.size();
}

int handle(CnvView& v, size_t at) {
  size_t o;
  for (size_t f : {0, 2})
    if (!add(at, f, o) || !v.swap(o, 2)) return kCnvBad;
  for (size_t f : {4, 8, 12, 16})
    if (!add(at, f, o) || !v.swap(o, 4)) return kCnvBad;
  return kCnvOk;
}

int value(CnvView& v, size_t slot, int32_t type, size_t base, int depth);

// Runs tokens [from, to) over the structure at `at`.
int run(CnvView& v, const Prog& p, size_t from, size_t to, size_t at, size_t vbase, int depth) {
  if (depth > kMaxDepth) return kCnvBad;
  size_t i = from;
  auto off = [&](const std::string& s, size_t& o) { return add(at, num(s), o); };
  while (i < to) {
    const std::string& op = p.t[i];
    size_t o = 0, o2 = 0;
    if (op == "h" || op == "w" || op == "d") {
      if (!off(p.t[i + 1], o) || !v.swap(o, op == "h" ? 2 : op == "w" ? 4 : 8)) return kCnvBad;
      i += 2;
    } else if (op == "r") {
      for (size_t f = num(p.t[i + 1]); f <= num(p.t[i + 2]); f += 4)
        if (!add(at, f, o) || !v.swap(o, 4)) return kCnvBad;
      i += 3;
    } else if (op == "H") {
      if (!off(p.t[i + 1], o) || handle(v, o) != kCnvOk) return kCnvBad;
      i += 2;
    } else if (op == "e" || op == "c") {
      uint32_t n = 0;
      if (!off(p.t[i + 1], o)) return kCnvBad;
      if (op == "e") {
        if (!v.count32(o, n)) return kCnvBad;
      } else {
        uint16_t n16 = 0;
        if (!v.count16(o, n16)) return kCnvBad;
        n = n16;
      }
      size_t first = 0, size = num(p.t[i + 3]);
      if (!off(p.t[i + 2], first)) return kCnvBad;
      size_t body = i + 4, end = block_end(p, i + 4);
      // Every entry must lie in the bytes: the count cannot outrun them.
      if (size == 0 || n > (v.size() / size) + 1) return kCnvBad;
      for (uint32_t k = 0; k < n; ++k) {
        size_t e = first + size_t(k) * size;
        int r = run(v, p, body + 1, end - 1, e, vbase, depth + 1);
        if (r != kCnvOk) return r;
      }
      i = end;
    } else if (op == "v") {
      uint32_t type = 0;
      if (!off(p.t[i + 1], o) || !off(p.t[i + 2], o2) || !v.get32(o2, type)) return kCnvBad;
      int r = value(v, o, static_cast<int32_t>(type), vbase, depth + 1);
      if (r != kCnvOk) return r;
      i += 3;
    } else if (op == "l") {
      uint32_t start = 0, end = 0;
      if (!off(p.t[i + 1], o) || !off(p.t[i + 2], o2) || !v.get32(o, start) || !v.get32(o2, end)) return kCnvBad;
      if (start > end) return kCnvBad;
      for (size_t f = start; f + 4 <= end; f += 4)
        if (!add(at, f, o) || !v.swap(o, 4)) return kCnvBad;
      i += 3;
    } else {
      return kCnvBad;
    }
  }
  return kCnvOk;
}

int run(CnvView& v, const Prog& p, size_t at, size_t vbase = 0) { return run(v, p, 0, p.t.size(), at, vbase, 0); }

int value(CnvView& v, size_t slot, int32_t type, size_t base, int depth) {
  if (depth > kMaxDepth) return kCnvBad;
  uint32_t t = static_cast<uint32_t>(type);
  if (t > VN_SD_PTR_ARRAY) return kCnvOk;
  switch (t) {
    case VN_INT32: case VN_UINT32: case VN_FLOAT32:
      return v.swap(slot, 4) ? kCnvOk : kCnvBad;
    case VN_INT64: case VN_UINT64: case VN_FLOAT64:
      return v.swap(slot, 8) ? kCnvOk : kCnvBad;
    case VN_UNKNOWN: case VN_NONE:
      return kCnvOk;
    case VN_SBS_PTR:
      return kCnvBad;
    default:
      break;
  }
  size_t s4;
  uint32_t off = 0;
  if (!add(slot, 4, s4) || !v.swap(slot, 4) || !v.swap(s4, 4) || !v.get32(slot, off)) return kCnvBad;
  if (off == 0xFFFFFFFFu) return kCnvOk;
  size_t target;
  if (!add(base, off, target)) return kCnvBad;
  switch (t) {
    case VN_CHAR_PTR: return kCnvOk;
    case VN_BINARY_PTR: return v.swap(target, 4) ? kCnvOk : kCnvBad;
    case VN_RSRC_HANDLE_PTR: return handle(v, target);
    default: break;
  }
  // Structured data and arrays: a count and a word, then the elements.
  uint32_t n = 0;
  size_t t4, first;
  if (!add(target, 4, t4) || !add(target, 8, first) || !v.count32(target, n) || !v.swap(t4, 4)) return kCnvBad;
  size_t esize = t == VN_SD_PTR ? 16 : 8;
  if (n > v.size() / esize + 1) return kCnvBad;
  for (uint32_t k = 0; k < n; ++k) {
    size_t e = first + size_t(k) * esize, e4 = e + 4, e8 = e + 8;
    if (e < first) return kCnvBad;
    int r = kCnvOk;
    switch (t) {
      case VN_SD_PTR: {
        uint32_t et = 0;
        if (!v.swap(e, 4) || !v.swap(e4, 4) || !v.get32(e, et)) return kCnvBad;
        r = value(v, e8, static_cast<int32_t>(et), target, depth + 1);
        break;
      }
      case VN_INT32_ARRAY: case VN_UINT32_ARRAY: case VN_FLOAT32_ARRAY:
        r = v.swap(e, 4) ? kCnvOk : kCnvBad;
        break;
      case VN_INT64_ARRAY: case VN_UINT64_ARRAY: case VN_FLOAT64_ARRAY:
        r = v.swap(e, 8) ? kCnvOk : kCnvBad;
        break;
      case VN_CHAR_PTR_ARRAY:
        r = v.swap(e, 4) && v.swap(e4, 4) ? kCnvOk : kCnvBad;
        break;
      case VN_BINARY_PTR_ARRAY: r = value(v, e, VN_BINARY_PTR, target, depth + 1); break;
      case VN_RSRC_HANDLE_PTR_ARRAY: r = value(v, e, VN_RSRC_HANDLE_PTR, target, depth + 1); break;
      case VN_SD_PTR_ARRAY: r = value(v, e, VN_SD_PTR, target, depth + 1); break;
      default: return kCnvBad;
    }
    if (r != kCnvOk) return r;
  }
  return kCnvOk;
}

// Fields of each resource-manager command after its 8-byte head, by code.
const std::map<uint16_t, Prog>& direct() {
  static const std::map<uint16_t, Prog> t = [] {
    std::map<uint16_t, const char*> src = {
        {0x4001, "e 8 12 20 { H 0 }"},
        {0x4002, "e 8 14 2 { h 0 } h 12"},
        {0x4003, "e 8 14 2 { h 0 }"},
        {0x4004, ""}, {0x4005, ""}, {0x4006, ""}, {0x4007, ""},
        {0x4008, "w 8 h 12 h 14 r 16 32 h 36 h 38 r 40 60 e 64 68 20 { h 0 h 2 r 4 16 }"},
        {0x4009, "w 8"},
        {0x400a, "e 8 12 44 { w 0 h 4 h 6 r 8 20 h 24 h 26 r 28 40 }"},
        {0x400b, "e 8 12 24 { h 0 h 2 r 4 20 }"},
        {0x400c, "e 8 12 4 { w 0 }"},
        {0x400d, "r 8 20 w 36 v 24 16 e 32 40 16 { w 0 w 4 v 8 4 }"},
        {0x400e, "r 8 20 v 24 16 e 32 36 20 { H 0 }"},
        {0x400f, ""},
        {0x4010, "w 8 w 12"},
        {0x4011, "r 8 28 v 32 24"},
        {0x4012, ""},
        {0x4013, "e 8 12 4 { w 0 }"},
        {0x4014, "w 8 w 12 w 20 e 16 24 16 { w 0 w 4 v 8 4 }"},
        {0x4015, "r 8 20 w 36 v 24 16 e 32 40 8 { d 0 }"},
        {0x4016, "r 8 28 v 32 24"},
        {0x4017, "r 8 20 v 24 16"},
        {0x4018, "w 8"},
        {0x4019, "h 8 h 10"},
        {0x401a, "h 8 h 10 w 12"},
        {0x401b, ""},
        {0x401c, "r 8 20 v 24 16"},
        {0x401d, "r 8 28 v 32 24"},
        {0x401e, "e 8 12 4 { w 0 }"},
        {0x401f, "e 8 12 4 { w 0 }"},
        {0x4020, "h 8 h 10 e 12 16 8 { w 0 w 4 }"},
        {0x4021, "h 8 h 10 e 12 16 4 { w 0 }"},
        {0x4022, ""},
        {0x4023, "d 8 w 16"},
        {0x4024, "d 8"},
    };
    std::map<uint16_t, Prog> out;
    for (auto& [k, s] : src) out[k] = parse(s);
    return out;
  }();
  return t;
}

// Command data of the genera other than 4.
const std::map<uint8_t, Prog>& indirect() {
  static const std::map<uint8_t, Prog> t = [] {
    std::map<uint8_t, const char*> src = {
        {1, "r 0 24 r 32 40 e 44 48 4 { w 0 }"},
        {2, "w 0 w 4 w 8 w 16 e 20 24 4 { w 0 } l 16 0"},
        {3, "r 0 16 w 24 e 28 32 4 { w 0 }"},
        {6, "r 0 12 h 16"}, {7, "r 0 12 h 16"},
        {8, "r 0 16"}, {10, "r 0 16"},
        {9, "r 0 12 e 20 24 16 { h 0 h 2 w 8 }"},
        {11, "r 0 16 w 24"},
        {12, "r 0 12"},
    };
    std::map<uint8_t, Prog> out;
    for (auto& [k, s] : src) out[k] = parse(s);
    return out;
  }();
  return t;
}

int fixed(CnvView& v, size_t at, const char* text) {
  static std::map<const char*, Prog> cache;
  auto it = cache.find(text);
  if (it == cache.end()) it = cache.emplace(text, parse(text)).first;
  return run(v, it->second, at);
}

}  // namespace

bool CnvView::swap(size_t off, size_t width) {
  vn::Reader r(b_.data(), b_.size());
  if (!r.seek(off) || r.remaining() < width) return false;
  for (size_t k = 0; k < width; ++k)
    if (done_[off + k]) return false;
  uint8_t* p = b_.data() + r.position();
  for (size_t k = 0; k < width / 2; ++k) std::swap(p[k], p[width - 1 - k]);
  std::memset(done_.data() + off, 1, width);
  return true;
}

bool CnvView::get32(size_t off, uint32_t& v) const {
  vn::Reader r(b_.data(), b_.size(), vn::host_order());
  return r.seek(off) && r.u32(v);
}

bool CnvView::get16(size_t off, uint16_t& v) const {
  vn::Reader r(b_.data(), b_.size(), vn::host_order());
  return r.seek(off) && r.u16(v);
}

int vn_peer_cnv_required(std::span<const uint8_t> packet, int& flag) {
  vn::Reader r(packet);
  uint8_t order = 0;
  flag = 0;
  if (!r.skip(1) || !r.u8(order)) return kCnvBadOrder;
  order &= 3;
  if (order != 1 && order != 2) return kCnvBadOrder;
  int local = vn::host_order() == vn::Order::big ? 1 : 2;
  flag = order == local ? 0 : order;
  return kCnvOk;
}

int vn_convert_peer_pmh(CnvView& v, size_t at) { return fixed(v, at, "w 4 d 8 w 16 h 20 h 22 w 24 h 28 h 30 h 32"); }

int vn_convert_peer_pmc(CnvView& v, size_t at) {
  uint32_t n = 0;
  if (fixed(v, at, "h 0 h 2 h 6 w 8") != kCnvOk || !v.count32(at + 12, n)) return kCnvBad;
  // Exactly four length words follow.
  if (n != 4) return kCnvBad;
  return fixed(v, at, "r 16 28");
}

int vn_convert_peer_locinfo(CnvView& v, size_t at) { return fixed(v, at, "w 0 r 8 32"); }

int vn_convert_peer_credinfo(CnvView& v, size_t at) {
  uint32_t total = 0, area = 0;
  if (fixed(v, at, "r 0 16") != kCnvOk || !v.get32(at, total) || !v.get32(at + 16, area)) return kCnvBad;
  uint64_t tok = (uint64_t(area) + 27) & ~uint64_t(7);
  if (total > tok) {
    size_t o;
    if (tok > v.size() || !add(at, size_t(tok), o)) return kCnvBad;
    for (size_t f : {0, 4, 8})
      if (!v.swap(o + f, 4)) return kCnvBad;
  }
  return kCnvOk;
}

int convert_rm_command(CnvView& v, size_t at) {
  uint16_t code = 0;
  uint32_t area = 0;
  if (fixed(v, at, "w 0 h 4 h 6") != kCnvOk || !v.get16(at + 4, code)) return kCnvBad;
  // The table is indexed by the low 12 bits; the row must be the command's own code.
  auto it = direct().find(static_cast<uint16_t>(0x4000 | (code & 0xFFF)));
  if (it == direct().end() || it->first != code) return kCnvBad;
  const Prog& p = it->second;
  bool values = false;
  for (auto& s : p.t) values = values || s == "v";
  if (values) {
    // The value area's offset is the command's first field, still in the sender's order here.
    uint32_t raw = 0;
    if (!v.get32(at + 8, raw)) return kCnvBad;
    area = vn::bswap32(raw);
  }
  size_t vbase;
  if (!add(at, area, vbase)) return kCnvBad;
  return run(v, p, at, vbase);
}

int vn_convert_peer_commands(CnvView& v, size_t at, uint8_t genus) {
  if (genus != 4) {
    auto it = indirect().find(genus);
    if (it == indirect().end()) return kCnvBad;
    return run(v, it->second, at);
  }
  uint32_t n = 0, loc = 0;
  if (fixed(v, at, "r 0 16 r 24 32 w 40 w 48") != kCnvOk || !v.count32(at + 20, n) || !v.get32(at + 40, loc))
    return kCnvBad;
  if (n > v.size() / 8 + 1) return kCnvBad;
  // The commands' offset entries from 56, as far as they lie in front of the locale block: a
  // sender that packs its commands one behind the other from the first offset writes one
  // entry and the block right behind it.
  std::vector<uint32_t> offs;
  for (uint32_t k = 0; k < n && 56 + uint64_t(k) * 8 + 4 <= loc; ++k) {
    uint32_t o = 0;
    size_t e = at + 56 + size_t(k) * 8;
    if (!v.count32(e, o)) return kCnvBad;
    offs.push_back(o);
  }
  size_t o;
  if ((n && offs.empty()) || !add(at, loc, o) || vn_convert_peer_locinfo(v, o) != kCnvOk) return kCnvBad;
  // Each command at its entry's offset, or right behind the one before.
  uint64_t next = n ? offs[0] : 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t c = k < offs.size() ? offs[k] : next;
    uint32_t len = 0;
    if (c > v.size() || !add(at, size_t(c), o)) return kCnvBad;
    int r = convert_rm_command(v, o);
    if (r != kCnvOk) return r;
    if (!v.get32(o, len) || len < 8) return kCnvBad;
    next = c + len;
  }
  return kCnvOk;
}

int vn_convert_peer_pmr(CnvView& v, size_t at, uint32_t count) {
  if (count > v.size() / 24 + 1) return kCnvBad;
  for (uint32_t k = 0; k < count; ++k) {
    size_t e = at + size_t(k) * 24;
    if (handle(v, e) != kCnvOk || !v.swap(e + 20, 2) || !v.swap(e + 22, 2)) return kCnvBad;
  }
  return kCnvOk;
}

int vn_convert_peer_rh(CnvView& v, size_t at, uint32_t count) {
  if (count > v.size() / 20 + 1) return kCnvBad;
  for (uint32_t k = 0; k < count; ++k)
    if (handle(v, at + size_t(k) * 20) != kCnvOk) return kCnvBad;
  return kCnvOk;
}

int vn_convert_peer_prh(CnvView& v, size_t at) { return fixed(v, at, "w 0 w 4"); }
int vn_convert_peer_prt(CnvView& v, size_t at) { return fixed(v, at, "r 0 8 h 12 h 14 d 16"); }
int vn_convert_peer_psr(CnvView& v, size_t at) { return fixed(v, at, "r 0 12 d 16"); }
int vn_convert_peer_prr(CnvView& v, size_t at) { return fixed(v, at, "r 0 8 h 12"); }

int vn_convert_peer_ppdr(CnvView& v, size_t at, bool kind6) {
  uint16_t n = 0;
  if (fixed(v, at, "h 0 h 4 h 6") != kCnvOk || !v.count16(at + 2, n)) return kCnvBad;
  if (fixed(v, at, kind6 ? "w 8 w 12 d 16" : "d 8") != kCnvOk) return kCnvBad;
  size_t ids = at + (kind6 ? 24 : 16);
  for (uint16_t k = 0; k < n; ++k)
    if (!v.swap(ids + size_t(k) * 8, 8)) return kCnvBad;
  return kCnvOk;
}

int vn_convert_peer_pav(CnvView& v, size_t at) { return fixed(v, at, "r 0 12"); }
int vn_convert_peer_pclr(CnvView& v, size_t at) { return fixed(v, at, "c 0 4 12 { w 0 w 4 h 8 h 10 } h 2"); }
int vn_convert_peer_pfc(CnvView& v, size_t at) { return fixed(v, at, "w 0 w 4 h 8 h 10"); }
int vn_convert_peer_cdef(CnvView& v, size_t at) { return fixed(v, at, "r 0 8 h 12 h 14 h 16 h 18 h 20 h 22"); }

int convert_peer_value(CnvView& v, size_t slot, int32_t type, size_t base) { return value(v, slot, type, base, 0); }

}  // namespace kvqd::peer
