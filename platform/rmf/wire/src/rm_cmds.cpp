// Command messages from the broker: the 64-byte group header, the locale block, the targets
// and the commands with their fields per code. Each command is read through a reader bounded
// by its own length word, so a count can never walk into the next command.
#include <algorithm>
#include <cstring>

#include "vn/rm_wire.h"

namespace vorn_rmf::wire {

namespace {

// Upper bound for list counts, targets and commands. It keeps 32-bit offsets such as 12 + 24 * i
// from wrapping.
constexpr uint32_t kMaxItems = 1u << 20;

// Rounds up to a multiple of 8 (20 becomes 24, 24 stays). The sum is made in 64 bits, the result
// cut to 32, so callers pass sizes that fit.
uint32_t a8(uint64_t n) { return uint32_t((n + 7) & ~uint64_t(7)); }

// Thrown by CmdReader when a field does not fit. decode_command_msg catches it and returns `why`
// as its reason, so it does not reach that function's callers.
struct Fail {
  std::string why;
};

// Fields of one command read from a reader over exactly its bytes.
class CmdReader {
 public:
  // Offsets given to the methods count from the command's first byte, its length word included.
  // That is why the first field after length and code is at 8.
  CmdReader(std::span<const uint8_t> b) : b_(b), r_(b, kOrder) {}
  uint32_t u32(uint32_t off) {
    uint32_t v;
    if (!r_.peek_at(off, v)) throw Fail{"command field past its length"};
    return v;
  }
  uint16_t u16(uint32_t off) {
    uint16_t v;
    if (!r_.peek_at(off, v)) throw Fail{"command field past its length"};
    return v;
  }
  uint64_t u64(uint32_t off) {
    uint64_t v;
    if (!r_.peek_at(off, v)) throw Fail{"command field past its length"};
    return v;
  }
  void bytes(uint32_t off, void* out, size_t n) {
    // Works on a copy of the reader, so that r_ keeps its position and fields can be read in any
    // order.
    vn::Reader r = r_;
    if (!r.seek(off) || !r.bytes(out, n)) throw Fail{"command field past its length"};
  }
  // A count whose items of `size` bytes from `at` must fit the command.
  uint32_t count(uint32_t off, uint32_t at, uint32_t size) {
    uint32_t n = u32(off);
    // The product is made in 64 bits. For 20-byte handles from 12, a command of 32 bytes can hold
    // one; a count of 2 would need 52 and is refused. Callers resize their lists only after this
    // check, so a false count cannot cause a large allocation.
    if (n > kMaxItems || uint64_t(at) + uint64_t(n) * size > b_.size())
      throw Fail{"count past the command"};
    return n;
  }
  std::string cstr(uint32_t off) {
    vn::Reader r = r_;
    std::string s;
    if (!r.seek(off) || !r.cstr(s)) throw Fail{"string past the command"};
    return s;
  }
  // The data area of a command whose fixed part ends at `end`.
  void area(Command& c, uint32_t end) {
    // Codes with a data area keep its offset and length in the same two words, 8 and 12. An offset
    // of all ones means no area, and then the length must be zero.
    uint32_t off = u32(8), len = u32(12);
    if (off == kNone) {
      if (len != 0) throw Fail{"data length without a data area"};
      return;
    }
    // The area may not begin inside the fixed fields or the list before it. The length is compared
    // with what remains after `off`, so a huge value cannot wrap the sum. A gap between `end` and
    // `off` is accepted.
    if (off < end || off > b_.size() || len > b_.size() - off) throw Fail{"data area outside the command"};
    // An area of length zero still counts as present, so that the encoder writes its offset again
    // instead of kNone.
    c.has_area = true;
    c.area_off = off;
    c.area.assign(b_.begin() + off, b_.begin() + off + len);
  }
  void opt(Command& c, uint32_t type_at, uint32_t cell_at) {
    // The cell is kept as raw bytes; Command::value turns it into a native value when asked.
    c.opt_type = int32_t(u32(type_at));
    bytes(cell_at, c.opt_cell, 8);
  }
  void handles(Command& c, uint32_t at, uint32_t n) {
    c.handles.resize(n);
    // Handles are packed 20 bytes apart with no padding, so each is copied out rather than
    // addressed in place.
    for (uint32_t i = 0; i < n; ++i) bytes(at + 20 * i, &c.handles[i], 20);
  }
  void values(Command& c, uint32_t at, uint32_t n) {
    c.values.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      c.values[i].id = int32_t(u32(at + 16 * i));
      c.values[i].type = int32_t(u32(at + 16 * i + 4));
      bytes(at + 16 * i + 8, c.values[i].cell, 8);
    }
  }
  void ids(std::vector<int32_t>& out, uint32_t at, uint32_t n) {
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = int32_t(u32(at + 4 * i));
  }

 private:
  std::span<const uint8_t> b_;
  vn::Reader r_;
};

void decode_command(std::span<const uint8_t> b, Command& c) {
  // Reads one command into `c`, which must be fresh: fields the code does not carry are left as
  // they are. Each case first checks the count, then reads the list, then the area, whose earliest
  // start depends on the count. Offsets here must stay in step with encode_command.
  CmdReader r(b);
  c.length = uint32_t(b.size());
  c.code = r.u16(4);
  switch (c.code) {
    case 0x4001: {
      uint32_t n = r.count(8, 12, 20);
      r.handles(c, 12, n);
      break;
    }
    case 0x4002:
    case 0x4003: {
      // The ids start at 14, directly behind the halfword at 12, without padding.
      uint32_t n = r.count(8, 14, 2);
      c.half12 = r.u16(12);
      c.class_ids.resize(n);
      for (uint32_t i = 0; i < n; ++i) c.class_ids[i] = r.u16(14 + 2 * i);
      break;
    }
    case 0x4006:
    case 0x400F:
      break;
    case 0x4007:
      c.select = r.cstr(8);
      break;
    case 0x400B: {
      // Each entry is a 20-byte handle followed by its 4-byte reference, which go to the parallel
      // lists `handles` and `words`.
      uint32_t n = r.count(8, 12, 24);
      c.handles.resize(n);
      c.words.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        r.bytes(12 + 24 * i, &c.handles[i], 20);
        c.words[i] = r.u32(12 + 24 * i + 20);
      }
      break;
    }
    case 0x400C: {
      uint32_t n = r.count(8, 12, 4);
      c.words.resize(n);
      for (uint32_t i = 0; i < n; ++i) c.words[i] = r.u32(12 + 4 * i);
      break;
    }
    case 0x400D: {
      // The entries start at 40, after a padding word at 36. With two of them the fixed part ends
      // at 40 + 32 = 72, the lowest offset accepted for the area.
      uint32_t n = r.count(32, 40, 16);
      r.opt(c, 16, 24);
      r.values(c, 40, n);
      r.area(c, 40 + 16 * n);
      break;
    }
    case 0x400E: {
      // Unlike 0x400D there is no padding word behind the count: the handles start at 36.
      uint32_t n = r.count(32, 36, 20);
      r.opt(c, 16, 24);
      r.handles(c, 36, n);
      r.area(c, 36 + 20 * n);
      break;
    }
    case 0x4011:
      c.word16 = r.u32(16);
      r.opt(c, 24, 32);
      r.area(c, 40);
      break;
    case 0x4013:
    case 0x401E:
    case 0x401F: {
      uint32_t n = r.count(8, 12, 4);
      r.ids(c.ids, 12, n);
      break;
    }
    case 0x4014: {
      uint32_t n = r.count(16, 24, 16);
      r.values(c, 24, n);
      r.area(c, 24 + 16 * n);
      break;
    }
    case 0x4015: {
      // The count stands at 32 and the 8-byte ids start at 40; the word between them is not read.
      uint32_t k = r.count(32, 40, 8);
      r.opt(c, 16, 24);
      c.node_ids.resize(k);
      for (uint32_t i = 0; i < k; ++i) c.node_ids[i] = r.u64(40 + 8 * i);
      r.area(c, 40 + 8 * k);
      break;
    }
    case 0x4016:
      c.word16 = r.u32(16);
      r.opt(c, 24, 32);
      r.area(c, 40);
      break;
    case 0x4017:
      r.opt(c, 16, 24);
      r.area(c, 32);
      break;
    case 0x4020: {
      c.half8 = r.u16(8);
      c.half10 = r.u16(10);
      // Pairs of 8 bytes from 16 on, the interval first and the id second.
      uint32_t n = r.count(12, 16, 8);
      c.monitor.resize(n);
      for (uint32_t i = 0; i < n; ++i)
        c.monitor[i] = {int32_t(r.u32(16 + 8 * i)), int32_t(r.u32(20 + 8 * i))};
      break;
    }
    case 0x4021: {
      c.half8 = r.u16(8);
      c.half10 = r.u16(10);
      uint32_t n = r.count(12, 16, 4);
      r.ids(c.ids, 16, n);
      break;
    }
    case 0x4023:
      c.match_id = r.u64(8);
      c.match_options = r.u32(16);
      c.select = r.cstr(20);
      break;
    case 0x4024:
      c.match_id = r.u64(8);
      break;
    default:  // codes the framework answers without reading them
      // Keeps the whole command, length word and code included, because encode_command hands `raw`
      // back unchanged.
      c.raw.assign(b.begin(), b.end());
      break;
  }
}

// Appends the data area behind the fixed part, which the caller must have written up to exactly
// `end`. The offset is chosen as in area_words, so the word in the header and the real place
// agree. For 0x4011 the fixed part ends at 40; with a kept offset of 48, eight zero bytes fill the
// gap.
void put_area(vn::Writer& w, const Command& c, uint32_t end) {
  if (!c.has_area) return;
  uint32_t off = c.area_off >= end ? c.area_off : end;
  if (w.size() < off) w.zeros(off - w.size());
  w.bytes(c.area.data(), c.area.size());
}

std::vector<uint8_t> encode_command(const Command& c) {
  // A non-empty `raw` wins over every other field, the code included.
  if (!c.raw.empty()) return c.raw;
  vn::Writer w(kOrder);
  // The length word is a placeholder, filled in once the size is known.
  w.u32(0).u16(c.code).u16(0);
  // Writes the words at 8 and 12, so it must be called right after the common 8 bytes. An area
  // offset that is 0 or falls inside the fixed part is replaced by `end`.
  auto area_words = [&](uint32_t end) {
    uint32_t off = c.has_area ? (c.area_off >= end ? c.area_off : end) : kNone;
    w.u32(off).u32(c.has_area ? uint32_t(c.area.size()) : 0);
  };
  switch (c.code) {
    case 0x4001:
      w.u32(uint32_t(c.handles.size()));
      for (const auto& h : c.handles) w.bytes(&h, 20);
      break;
    case 0x4002:
    case 0x4003:
      w.u32(uint32_t(c.class_ids.size())).u16(c.half12);
      for (uint16_t id : c.class_ids) w.u16(id);
      break;
    case 0x4007:
      w.cstr(c.select);
      break;
    case 0x400B:
      w.u32(uint32_t(c.handles.size()));
      // A handle without a matching entry in `words` gets reference 0.
      for (size_t i = 0; i < c.handles.size(); ++i)
        w.bytes(&c.handles[i], 20).u32(i < c.words.size() ? c.words[i] : 0);
      break;
    case 0x400C:
      w.u32(uint32_t(c.words.size()));
      for (uint32_t x : c.words) w.u32(x);
      break;
    case 0x400D: {
      // `end` must equal the number of bytes written before put_area: 8 common, 8 for the area
      // words, 24 for options, count and padding, then 16 a value.
      uint32_t end = 40 + 16 * uint32_t(c.values.size());
      area_words(end);
      w.i32(c.opt_type).u32(0).bytes(c.opt_cell, 8).u32(uint32_t(c.values.size())).u32(0);
      for (const AttrValue& v : c.values) w.i32(v.id).i32(v.type).bytes(v.cell, 8);
      put_area(w, c, end);
      break;
    }
    case 0x400E: {
      uint32_t end = 36 + 20 * uint32_t(c.handles.size());
      area_words(end);
      w.i32(c.opt_type).u32(0).bytes(c.opt_cell, 8).u32(uint32_t(c.handles.size()));
      for (const auto& h : c.handles) w.bytes(&h, 20);
      put_area(w, c, end);
      break;
    }
    case 0x4011:
    case 0x4016:
      area_words(40);
      w.u32(c.word16).u32(0).i32(c.opt_type).u32(0).bytes(c.opt_cell, 8);
      put_area(w, c, 40);
      break;
    case 0x4013:
    case 0x401E:
    case 0x401F:
      w.u32(uint32_t(c.ids.size()));
      for (int32_t id : c.ids) w.i32(id);
      break;
    case 0x4014: {
      uint32_t end = 24 + 16 * uint32_t(c.values.size());
      area_words(end);
      w.u32(uint32_t(c.values.size())).u32(0);
      for (const AttrValue& v : c.values) w.i32(v.id).i32(v.type).bytes(v.cell, 8);
      put_area(w, c, end);
      break;
    }
    case 0x4015: {
      uint32_t end = 40 + 8 * uint32_t(c.node_ids.size());
      area_words(end);
      w.i32(c.opt_type).u32(0).bytes(c.opt_cell, 8).u32(uint32_t(c.node_ids.size())).u32(0);
      for (uint64_t id : c.node_ids) w.u64(id);
      put_area(w, c, end);
      break;
    }
    case 0x4017:
      area_words(32);
      w.i32(c.opt_type).u32(0).bytes(c.opt_cell, 8);
      put_area(w, c, 32);
      break;
    case 0x4020:
      w.u16(c.half8).u16(c.half10).u32(uint32_t(c.monitor.size()));
      for (const auto& m : c.monitor) w.i32(m.first).i32(m.second);
      break;
    case 0x4021:
      w.u16(c.half8).u16(c.half10).u32(uint32_t(c.ids.size()));
      for (int32_t id : c.ids) w.i32(id);
      break;
    case 0x4023:
      w.u64(c.match_id).u32(c.match_options).cstr(c.select);
      break;
    case 0x4024:
      w.u64(c.match_id);
      break;
    default:
      break;
  }
  // A decoded command may have been longer than its fields need; its old length is kept as the
  // minimum so the offsets of later commands still hold. Two ids under 0x4013 take 20 bytes and
  // are padded to 24, or to 32 if the command came in with that length.
  uint32_t len = std::max<uint32_t>(a8(w.size()), c.length);
  if (w.size() < len) w.zeros(len - w.size());
  std::vector<uint8_t> out = w.take();
  vn::store_u32(out.data(), len, kOrder);
  return out;
}

}  // namespace

// The cell is decoded against this command's own data area, in the host's order, so it must come
// from the same command.
bool Command::value(int32_t type, const uint8_t cell[8], vn::pval::Alloc& a, vn_value_t& out,
                    std::string* err) const {
  return vn::pval::decode(area.data(), area.size(), kOrder, type, cell, a, out, err);
}

std::string decode_command_msg(std::span<const uint8_t> msg, CommandMsg& m) {
  // The result is reset first and then filled as parts are accepted, so after a refusal it can
  // hold a partial message. Use it only when the returned reason is empty.
  m = CommandMsg{};
  vn::Reader r(msg, kOrder);
  uint32_t h[16];
  for (uint32_t i = 0; i < 16; ++i)
    if (!r.u32(h[i])) return "short command header";
  // The length in the word must match the bytes given exactly, neither shorter nor longer.
  if ((h[0] >> 24) != kCommand || (h[0] & kMaxMsgLen) != msg.size()) return "not a command message";
  m.tracking = h[1];
  m.word8 = h[2];
  m.flags = h[3];
  uint32_t ntargets = h[4], ncmds = h[5], idsize = h[6], L = h[7];
  // The block sits at 64, or, in a group of several commands, after the broker's table of their
  // offsets (one 8-byte entry per command from byte 56 on).
  uint32_t loff = h[10];
  if (ncmds > kMaxItems) return "too many commands";
  // One command would put the end of the table at 64, the normal place, so the other form begins
  // with two: 56 + 16 = 72. Several commands with the block at 64 are accepted too, and then no
  // table is read.
  if ((loff != kCmdHdr && (ncmds < 2 || uint64_t(loff) != 56 + 8ull * ncmds)) || loff > msg.size() ||
      L > msg.size() - loff)
    return "locale block outside the message";
  m.locale_off = loff == kCmdHdr ? 0 : loff;
  m.locale.assign(msg.begin() + loff, msg.begin() + loff + L);
  // Identity data is optional: an offset of all ones stands for none, and its size must then be
  // zero.
  if (h[8] != kNone) {
    if (h[8] > msg.size() || idsize > msg.size() - h[8]) return "identity data outside the message";
    m.has_identity = true;
    m.identity.assign(msg.begin() + h[8], msg.begin() + h[8] + idsize);
    m.identity_off = h[8];
  } else if (idsize != 0) {
    return "identity size without identity data";
  }
  // End of the locale block. Targets, commands and identity must not start before it, which also
  // keeps them off the header and the offset table.
  uint32_t body = loff + L;
  if (ntargets > kMaxItems || h[12] < body || uint64_t(h[12]) + 16ull * ntargets > msg.size())
    return "targets outside the message";
  if (h[14] < body || h[14] > msg.size()) return "commands outside the message";
  if (m.has_identity && h[8] < body) return "identity data inside the header";
  m.targets_off = h[12];
  m.commands_off = h[14];
  m.targets.reserve(ntargets);  // bounded by the message, checked above: a get of a listing names thousands
  // The whole table was checked against the message above, so the seek and the reads here need no
  // tests of their own.
  for (uint32_t i = 0; i < ntargets; ++i) {
    vn::Reader t(msg, kOrder);
    Target x;
    uint32_t resv;
    t.seek(h[12] + 16 * i);
    t.u16(x.kind);
    t.u16(x.first);
    t.u32(x.id0);
    t.u32(x.id1);
    t.u32(resv);
    if (x.kind > kCpResource) return "target of an unknown kind";
    // This also refuses any target in a message without commands.
    if (x.first >= ncmds) return "target's first command past the commands";
    m.targets.push_back(x);
  }
  // Commands lie back to back; each one's length word gives the start of the next.
  uint64_t at = h[14];
  for (uint32_t i = 0; i < ncmds; ++i) {
    uint32_t len = 0, listed = 0;
    if (at + 8 > msg.size() || !r.peek_at(size_t(at), len)) return "command past the message";
    // Where the table exists, each entry must name the very place the walk has reached, so the two
    // descriptions of the layout cannot differ.
    if (m.locale_off && (!r.peek_at(56 + 8 * size_t(i), listed) || listed != at))
      return "command offsets disagree";
    // A length below 8 could not hold the length word and code, and zero would leave the walk
    // standing still.
    if (len < 8 || len % 8 || at + len > msg.size()) return "command length does not fit";
    Command c;
    try {
      decode_command(msg.subspan(size_t(at), len), c);
    } catch (const Fail& f) {
      return f.why;
    }
    m.commands.push_back(std::move(c));
    at += len;
  }
  // The parts must not share bytes: each is read as one thing only.
  struct Part {
    uint64_t from, to;
  } parts[] = {{h[12], h[12] + 16ull * ntargets}, {h[14], at}, {h[8], m.has_identity ? h[8] + uint64_t(idsize) : h[8]}};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (parts[i].from < parts[i].to && parts[j].from < parts[j].to && parts[i].from < parts[j].to &&
          parts[j].from < parts[i].to)
        return "parts of the message overlap";
  return "";
}

std::vector<uint8_t> encode_command_msg(const CommandMsg& m) {
  uint32_t L = uint32_t(m.locale.size());
  uint32_t lo = m.locale_off ? m.locale_off : kCmdHdr;
  // The commands are encoded first, because the default offsets and the total depend on their
  // sizes.
  std::vector<std::vector<uint8_t>> cmds;
  uint32_t clen = 0;
  for (const Command& c : m.commands) {
    cmds.push_back(encode_command(c));
    clen += uint32_t(cmds.back().size());
  }
  // Offsets kept from decoding are used as they stand; zero places a part right behind the one
  // before. With 8 bytes of locale, one target and one 32-byte command, the targets go to 72, the
  // commands to 88 and the identity to 120. Whoever changes the size of a part of a decoded
  // message must reset the offsets, or parts may be written over each other.
  uint32_t toff = m.targets_off ? m.targets_off : lo + L;
  uint32_t coff = m.commands_off ? m.commands_off : toff + 16 * uint32_t(m.targets.size());
  uint32_t ioff = m.has_identity ? (m.identity_off ? m.identity_off : coff + clen) : kNone;
  // The parts may lie in any order, so the message ends at the furthest end among them, rounded up
  // to 8.
  uint64_t total = std::max<uint64_t>(lo + L, toff + 16ull * m.targets.size());
  total = std::max<uint64_t>(total, coff + uint64_t(clen));
  if (m.has_identity) total = std::max<uint64_t>(total, ioff + uint64_t(m.identity.size()));
  total = a8(total);
  if (!fits_msg(total)) return {};
  // Zero-filled, so gaps between parts and the padding at the end go out as zeros.
  std::vector<uint8_t> out(size_t(total), 0);
  vn::Writer w(kOrder);
  w.u32(msg_word(kCommand, uint32_t(total))).u32(m.tracking).u32(m.word8).u32(m.flags);
  w.u32(uint32_t(m.targets.size())).u32(uint32_t(m.commands.size()));
  w.u32(m.has_identity ? uint32_t(m.identity.size()) : 0).u32(L).u32(ioff).u32(0).u32(lo).u32(0);
  w.u32(toff).u32(0);
  uint32_t listed = coff;
  // The word at 56 is the offset of the first command and is written in either form. With a table
  // there is one entry per command: sizes 32, 16 and 24 from 200 give 200, 232 and 248.
  const size_t entries = m.locale_off ? cmds.size() : 1;
  for (size_t i = 0; i < entries; ++i) {
    w.u32(listed).u32(0);
    if (i < cmds.size()) listed += uint32_t(cmds[i].size());
  }
  memcpy(out.data(), w.data().data(), std::min<size_t>(w.size(), out.size()));
  if (L) memcpy(out.data() + lo, m.locale.data(), L);
  for (size_t i = 0; i < m.targets.size(); ++i) {
    // The four fields make exactly the 16 bytes copied below; the last word is reserved and
    // written as zero.
    vn::Writer t(kOrder);
    t.u16(m.targets[i].kind).u16(m.targets[i].first).u32(m.targets[i].id0).u32(m.targets[i].id1).u32(0);
    memcpy(out.data() + toff + 16 * i, t.data().data(), 16);
  }
  // Places the commands in the order and with the sizes used for the table, so the listed offsets
  // match.
  uint32_t at = coff;
  for (const auto& c : cmds) {
    memcpy(out.data() + at, c.data(), c.size());
    at += uint32_t(c.size());
  }
  if (m.has_identity && !m.identity.empty()) memcpy(out.data() + ioff, m.identity.data(), m.identity.size());
  return out;
}

}  // namespace vorn_rmf::wire
