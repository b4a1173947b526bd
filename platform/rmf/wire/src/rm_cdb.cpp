// The per-manager class file the broker writes for each local manager: which classes it serves
// and with which ids. Read in the writer's order, which the format word tells.
#include "vn/rm_wire.h"

namespace vorn_rmf::wire {

namespace {
constexpr uint32_t kFormat = 0x464D5431;
// Sizes in bytes of the fixed header and of one class entry. The strings start right behind the
// last entry, at 48 + 32 * count.
constexpr uint32_t kHdr = 48, kEntry = 32;
constexpr uint32_t kMaxClasses = 8192;
}  // namespace

std::string parse_cdb(std::span<const uint8_t> f, Cdb& out) {
  out = Cdb{};
  // Both loops below step in whole words, and the header peeks need 48 bytes, so this comes first.
  if (f.size() < kHdr || f.size() % 4) return "class file too short or not whole words";
  vn::Order o = kOrder;
  uint32_t fmt = 0;
  // The format word is read as big-endian whatever the host is: a match means a big-endian writer,
  // the byte-swapped value a little-endian one.
  vn::Reader probe(f, vn::Order::big);
  probe.peek_at(8, fmt);
  if (fmt == kFormat) o = vn::Order::big;
  else if (fmt == vn::bswap32(kFormat)) o = vn::Order::little;
  else return "unknown format word";
  vn::Reader r(f, o);
  uint32_t length = 0, checksum = 0, count = 0, soff = 0, ts_s = 0, ts_us = 0;
  uint16_t entry_size = 0;
  r.peek_at(0, length);
  r.peek_at(4, checksum);
  r.peek_at(16, ts_s);
  r.peek_at(20, ts_us);
  r.peek_at(24, count);
  r.peek_at(28, out.max_class_id);
  r.peek_at(32, soff);
  r.peek_at(40, out.rm_key);
  r.peek_at(42, entry_size);
  // The length word counts everything but itself, so a file of 84 bytes carries 80.
  if (uint64_t(length) + 4 != f.size()) return "length word differs from the file";
  // The checksum is the XOR of the words except its own at byte 4, hence the start with the length
  // word and the loop from 8.
  uint32_t sum = length;
  for (size_t at = 8; at < f.size(); at += 4) {
    uint32_t w = 0;
    r.peek_at(at, w);
    sum ^= w;
  }
  if (sum != checksum) return "checksum differs";
  // The cap on count is tested before the product, which therefore stays at 262144 or less and
  // cannot wrap.
  if (entry_size != kEntry || count > kMaxClasses || soff != kHdr + kEntry * count || soff > f.size())
    return "class entries do not fit";
  out.timestamp = (uint64_t(ts_s) << 32) | ts_us;
  std::span<const uint8_t> strings = f.subspan(soff);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = kHdr + kEntry * i, noff = 0;
    uint16_t nlen = 0;
    CdbClass c;
    r.peek_at(at, c.id);
    r.peek_at(at + 4, nlen);
    r.peek_at(at + 8, c.checksum);
    r.peek_at(at + 12, c.dsect_size);
    r.peek_at(at + 16, c.flags);
    r.peek_at(at + 24, noff);
    vn::Reader s(strings, o);
    std::string name;
    // The stored length includes the NUL, so 2 is the shortest accepted and an empty name is
    // refused. Offsets count from the start of the string area.
    if (nlen < 2 || !s.seek(noff) || !s.str(nlen - 1u, name) ) return "class name outside the strings";
    uint8_t nul = 1;
    if (!s.u8(nul) || nul != 0 || name.find('\0') != std::string::npos) return "class name without its end";
    c.name = std::move(name);
    out.classes.push_back(std::move(c));
  }
  return "";
}

std::vector<uint8_t> build_cdb(const Cdb& c) {
  vn::Writer ents(kOrder);
  std::string strings;
  for (const CdbClass& k : c.classes) {
    ents.u16(k.id).u16(0).u16(uint16_t(k.name.size() + 1)).u16(0).u32(k.checksum).u32(k.dsect_size);
    ents.u16(k.flags).zeros(6).u32(uint32_t(strings.size())).u32(0);
    strings.append(k.name);
    strings.push_back('\0');
  }
  // Pads the strings to whole words for the checksum loop: 7 bytes gain one, 8 gain none.
  strings.append((4 - strings.size() % 4) % 4, '\0');
  uint32_t n = uint32_t(c.classes.size());
  vn::Writer w(kOrder);
  w.u32(uint32_t(kHdr + kEntry * n + strings.size() - 4)).u32(0).u32(kFormat).u32(0);
  w.u32(uint32_t(c.timestamp >> 32)).u32(uint32_t(c.timestamp)).u32(n).u16(c.max_class_id).u16(0);
  w.u32(kHdr + kEntry * n).u32(0).u16(c.rm_key).u16(kEntry).u32(0);
  w.bytes(ents.data().data(), ents.size()).str(strings);
  std::vector<uint8_t> out = w.take();
  // The checksum word is still zero here; it is skipped as in parse_cdb and filled in last.
  uint32_t sum = vn::load_u32(out.data(), kOrder);
  for (size_t at = 8; at < out.size(); at += 4) sum ^= vn::load_u32(out.data() + at, kOrder);
  vn::store_u32(out.data() + 4, sum, kOrder);
  return out;
}

}  // namespace vorn_rmf::wire
