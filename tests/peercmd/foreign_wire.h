// The peer packets of a broker of either byte order, written from the packet format and the
// byte-order rules alone (not from the broker's own peer code): the 48-byte packet header,
// the command header, resource-handle list entries, response records with their trailer and
// rejects, a get-attributes command of its own, and a converter that brings a received command
// into another order by swapping exactly the fields a receiver converts.
#ifndef PEERCMD_FOREIGN_WIRE_H
#define PEERCMD_FOREIGN_WIRE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/pmsg.h"

namespace fwire {

using vn::Order;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kHead = 48;
constexpr size_t kMaxPayload = 4024;

inline uint8_t order_code(Order o) { return o == Order::big ? 1 : 2; }

struct Head {
  uint8_t order = 1;  // 1 big-endian, 2 little-endian
  uint8_t addressing = 1;
  uint8_t kind = 0;
  uint32_t seq = 0;
  uint64_t incarnation = 0;
  uint32_t index = 0;
  uint16_t number = 1, count = 1;
  uint32_t payload = 0;
  uint16_t list_offset = 0, list_count = 0, node_flag = 0;
};

inline void put_head(vn::Writer& w, const Head& h) {
  w.u8(1).u8(order_code(w.order())).u8(h.addressing).u8(h.kind);
  w.u32(h.seq).u64(h.incarnation).u32(h.index).u16(h.number).u16(h.count).u32(h.payload);
  w.u16(h.list_offset).u16(h.list_count).u16(h.node_flag);
  for (int i = 0; i < 14; ++i) w.u8(0);
}

// The header of a received packet, in the order its byte 1 names; false when it is not one.
inline bool get_head(const uint8_t* p, size_t n, Head& h, Order& o) {
  if (n < kHead || p[0] != 1 || ((p[1] & 3) != 1 && (p[1] & 3) != 2)) return false;
  o = (p[1] & 3) == 1 ? Order::big : Order::little;
  vn::Reader r(p, n, o);
  uint8_t format;
  return r.u8(format) && r.u8(h.order) && r.u8(h.addressing) && r.u8(h.kind) && r.u32(h.seq) &&
         r.u64(h.incarnation) && r.u32(h.index) && r.u16(h.number) && r.u16(h.count) && r.u32(h.payload) &&
         r.u16(h.list_offset) && r.u16(h.list_count) && r.u16(h.node_flag);
}

// The command header at the start of a command's first payload.
struct CmdHead {
  uint16_t class_id = 0, flags = 0;
  uint8_t genus = 0, protocol = 0;
  uint32_t commands = 1;
  uint32_t locale_len = 0, cred_len = 0, code_len = 0, data_len = 0;
};

inline void put_cmd_head(vn::Writer& w, const CmdHead& c) {
  w.u16(c.class_id).u16(c.flags).u8(c.genus).u8(c.protocol).u16(32).u32(c.commands).u32(4);
  w.u32(c.locale_len).u32(c.cred_len).u32(c.code_len).u32(c.data_len);
}

inline bool get_cmd_head(vn::Reader& r, CmdHead& c) {
  uint16_t at;
  uint32_t words;
  return r.u16(c.class_id) && r.u16(c.flags) && r.u8(c.genus) && r.u8(c.protocol) && r.u16(at) && at == 32 &&
         r.u32(c.commands) && r.u32(words) && words == 4 && r.u32(c.locale_len) && r.u32(c.cred_len) &&
         r.u32(c.code_len) && r.u32(c.data_len);
}

// A 20-byte resource handle: two 16-bit fields, four 32-bit ones.
struct Handle {
  uint16_t h0 = 0, h1 = 0;
  uint32_t w[4] = {0, 0, 0, 0};
};
inline void put_handle(vn::Writer& w, const Handle& h) {
  w.u16(h.h0).u16(h.h1);
  for (uint32_t v : h.w) w.u32(v);
}
inline bool get_handle(vn::Reader& r, Handle& h) {
  return r.u16(h.h0) && r.u16(h.h1) && r.u32(h.w[0]) && r.u32(h.w[1]) && r.u32(h.w[2]) && r.u32(h.w[3]);
}
// One entry of a command's resource-handle list: the handle, its target index, its state.
inline void put_rh_entry(vn::Writer& w, const Handle& h, uint16_t target, uint16_t state) {
  put_handle(w, h);
  w.u16(target).u16(state);
}

// The peer response trailer behind every response record.
struct Trailer {
  uint32_t index = 0, seq = 0, command = 0;
  uint16_t flags = 0;  // 0x1 last of its command from this node
  uint64_t value = 0;
};
inline void put_trailer(vn::Writer& w, const Trailer& t) {
  w.u32(t.index).u32(t.seq).u32(t.command).u16(t.flags).u16(0).u64(t.value);
}
inline bool get_trailer(vn::Reader& r, Trailer& t) {
  uint16_t reserved;
  return r.u32(t.index) && r.u32(t.seq) && r.u32(t.command) && r.u16(t.flags) && r.u16(reserved) && r.u64(t.value);
}

struct Reject {
  uint32_t reason = 0, index = 0, seq = 0;
  uint16_t class_id = 0;
  uint8_t genus = 0;
};
inline void put_reject(vn::Writer& w, const Reject& j) {
  w.u32(j.reason).u32(j.index).u32(j.seq).u16(j.class_id).u8(j.genus).u8(0);
}

// ---- values of a get-attributes answer --------------------------------------------------

enum : uint32_t {
  kInt32 = 2,
  kUInt64 = 5,
  kFloat64 = 7,
  kString = 8,
  kSd = 11,
  kUInt64Array = 16,
};

struct Element;

// A value as it is laid out: scalars in the 8-byte slot, the rest by {offset, length} into an
// area whose start the offset counts from.
struct Value {
  uint32_t type = 0;
  int32_t i32 = 0;
  double f64 = 0;
  std::string str;
  std::vector<uint64_t> u64s;
  std::vector<Element> elements;  // of a structured value
};

// A named element of a structured value: a struct, not a pair, which clang 14 wants complete
// inside Value itself.
struct Element {
  std::string name;
  Value value;
};

// Writes the value's slot into `slot` (8 bytes) and what it points at onto the end of `area`,
// offsets counted from `base` within the area.
inline void put_value(Order o, const Value& v, vn::Writer& slot, std::vector<uint8_t>& area, size_t base) {
  auto pad8 = [&] {
    while ((area.size() - base) % 8) area.push_back(0);
  };
  switch (v.type) {
    case kInt32:
      slot.i32(v.i32).u32(0);
      return;
    case kFloat64: {
      uint64_t bits;
      std::memcpy(&bits, &v.f64, 8);
      slot.u64(bits);
      return;
    }
    case kString: {
      pad8();
      const uint32_t at = static_cast<uint32_t>(area.size() - base);
      area.insert(area.end(), v.str.begin(), v.str.end());
      area.push_back(0);
      slot.u32(at).u32(static_cast<uint32_t>(v.str.size() + 1));
      return;
    }
    case kUInt64Array: {
      pad8();
      vn::Writer a(o);
      a.u32(static_cast<uint32_t>(v.u64s.size())).u32(0);
      for (uint64_t x : v.u64s) a.u64(x);
      const uint32_t at = static_cast<uint32_t>(area.size() - base);
      area.insert(area.end(), a.data().begin(), a.data().end());
      slot.u32(at).u32(static_cast<uint32_t>(a.size()));
      return;
    }
    case kSd: {
      // A count and a word, then 16-byte elements {type, word, slot}; what the elements point
      // at follows, counted from the structure's start.
      pad8();
      const size_t sd = area.size();
      const size_t head = 8 + 16 * v.elements.size();
      area.resize(sd + head);
      std::vector<uint8_t> inner(area.begin() + static_cast<long>(sd), area.end());
      vn::Writer h(o);
      h.u32(static_cast<uint32_t>(v.elements.size())).u32(0);
      for (const auto& e : v.elements) {
        vn::Writer s(o);
        put_value(o, e.value, s, inner, 0);
        h.u32(e.value.type).u32(0).bytes(s.data().data(), s.size());
      }
      std::memcpy(inner.data(), h.data().data(), h.size());
      area.resize(sd);
      area.insert(area.end(), inner.begin(), inner.end());
      slot.u32(static_cast<uint32_t>(sd - base)).u32(static_cast<uint32_t>(inner.size()));
      return;
    }
    default:
      slot.u64(0);
  }
}

// What the foreign peer answers for VN.TestTypes: F64 (id 6) 1.5; Info (id 9) a structured
// value {Count 3, Label "far", Sizes [10, 20, 30]}; any other attribute an Int32 7 named I32.
inline Value far_value(uint32_t id, std::string &name) {
  Value v;
  if (id == 6) {
    name = "F64";
    v.type = kFloat64;
    v.f64 = 1.5;
  } else if (id == 9) {
    name = "Info";
    v.type = kSd;
    Value count, label, sizes;
    count.type = kInt32;
    count.i32 = 3;
    label.type = kString;
    label.str = "far";
    sizes.type = kUInt64Array;
    sizes.u64s = {10, 20, 30};
    v.elements = {{"Count", count}, {"Label", label}, {"Sizes", sizes}};
  } else {
    name = "I32";
    v.type = kInt32;
    v.i32 = 7;
  }
  return v;
}

struct Attr {
  std::string name;
  uint32_t index = 0;
  Value value;
};

// A get-attributes response record of the client protocol (56-byte head, the fixed part, the
// class and attribute names, the values' data area) followed by the peer trailer.
inline std::vector<uint8_t> attr_record(Order o, uint32_t code_word, uint32_t command_id, bool last,
                                        const Handle& handle, const std::string& class_name,
                                        const std::vector<Attr>& attrs, const Trailer& trailer) {
  const size_t fixed = std::max<size_t>(112, 88 + 24 * attrs.size());
  std::vector<uint8_t> strings;
  auto add_string = [&](const std::string& s) {
    const uint32_t at = static_cast<uint32_t>(fixed + strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return at;
  };
  const uint32_t class_at = add_string(class_name);
  std::vector<uint32_t> names;
  for (const Attr& a : attrs) names.push_back(add_string(a.name));
  while ((fixed + strings.size()) % 8) strings.push_back(0);
  const size_t data_at = fixed + strings.size();
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> slots;
  for (const Attr& a : attrs) {
    vn::Writer s(o);
    put_value(o, a.value, s, data, 0);
    slots.push_back(s.take());
  }
  while (data.size() % 8) data.push_back(0);
  const size_t trailer_at = data_at + data.size();
  const size_t length = trailer_at + 24;
  vn::Writer w(o);
  w.u32(static_cast<uint32_t>(length)).u32(code_word).u32(command_id).u32(last ? 1 : 0).u32(kNone);
  w.u32(data.empty() ? kNone : static_cast<uint32_t>(data_at)).u32(static_cast<uint32_t>(data.size()));
  w.u32(kNone).u32(0).u32(kNone).u32(kNone).u32(kNone).u32(0).u32(static_cast<uint32_t>(trailer_at));
  put_handle(w, handle);
  w.u32(class_at).u32(0).u32(static_cast<uint32_t>(attrs.size()));
  for (size_t i = 0; i < attrs.size(); ++i) {
    w.u32(names[i]).u32(attrs[i].index).u32(attrs[i].value.type).u32(0);
    w.bytes(slots[i].data(), slots[i].size());
  }
  while (w.size() < fixed) w.u8(0);
  w.bytes(strings.data(), strings.size()).bytes(data.data(), data.size());
  put_trailer(w, trailer);
  return w.take();
}

// Packs response records into kind-2 packets: each record behind an 8-byte head {length, 0},
// a record may continue in the next packet, a head never splits, packets of at most 4024
// bytes with the header.
inline std::vector<std::vector<uint8_t>> pack_responses(Order o, Head h, const std::vector<std::vector<uint8_t>>& recs) {
  std::vector<uint8_t> stream;
  std::vector<size_t> heads;
  for (const auto& r : recs) {
    heads.push_back(stream.size());
    vn::Writer w(o);
    w.u32(static_cast<uint32_t>(r.size())).u32(0);
    stream.insert(stream.end(), w.data().begin(), w.data().end());
    stream.insert(stream.end(), r.begin(), r.end());
  }
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<uint8_t> cur;
  size_t at = 0, next_head = 0;
  while (at < stream.size()) {
    const size_t room = kMaxPayload - kHead - cur.size();
    const bool head_here = next_head < heads.size() && heads[next_head] == at;
    if (head_here && room < 8) {
      bodies.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    size_t take = std::min(room, stream.size() - at);
    if (next_head + (head_here ? 1 : 0) < heads.size())
      take = std::min(take, heads[next_head + (head_here ? 1 : 0)] - at);  // up to the next head
    if (head_here) ++next_head;
    cur.insert(cur.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + take));
    at += take;
    if (cur.size() == kMaxPayload - kHead) {
      bodies.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) bodies.push_back(std::move(cur));
  std::vector<std::vector<uint8_t>> out;
  h.kind = 2;
  h.count = static_cast<uint16_t>(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    vn::Writer w(o);
    h.number = static_cast<uint16_t>(i + 1);
    h.payload = static_cast<uint32_t>(bodies[i].size());
    put_head(w, h);
    w.bytes(bodies[i].data(), bodies[i].size());
    out.push_back(w.take());
  }
  return out;
}

// ---- a command of its own ------------------------------------------------------------------

// The locale block of this broker's messaging library, naming `name` in every category; its
// first and its third to ninth words (the 32-bit fields a receiver converts) in order `o`.
inline std::vector<uint8_t> locale_block(Order o, const char* name) {
  cu_locale_info_t li{};
  for (char*& c : li.li_category) c = const_cast<char*>(name);
  li.li_codeset = const_cast<char*>("");
  cu_locale_info_t* p = &li;
  int size = 0;
  if (vn_pmsg_size_protocol_locale_info_1(&p, &size) != 0 || size < 36) return {};
  std::vector<uint8_t> b(static_cast<size_t>(size));
  if (vn_pmsg_build_protocol_locale_info_1(&p, b.data(), size) != 0) return {};
  vn::Reader r(b.data(), b.size(), vn::host_order());
  uint32_t words[8];
  for (int k = 0; k < 8; ++k)
    if (!r.peek_at(k == 0 ? 0 : 4 + 4 * size_t(k), words[k])) return {};
  vn::Writer w(o);
  w.u32(words[0]);
  w.bytes(b.data() + 4, 4);
  for (int k = 1; k < 8; ++k) w.u32(words[k]);
  w.bytes(b.data() + 36, b.size() - 36);
  return w.take();
}

// A client's get-attributes as a broker sends it to the node of the resource: one command of
// genus 4 without credentials, its data one manager command group (the 64-byte header, the
// locale block at 64, no targets: the resource travels in the packet's handle list) holding
// one 0x4013 with the attribute ids.
struct GetAttrs {
  uint16_t class_id = 0, flags = 0, client_code = 0;
  uint8_t protocol = 0;
  std::vector<uint32_t> ids;
};
inline std::vector<uint8_t> get_attrs_command(Order o, const GetAttrs& g) {
  const std::vector<uint8_t> loc = locale_block(o, "C");
  if (loc.empty()) return {};
  const uint32_t l = static_cast<uint32_t>(loc.size());
  vn::Writer cmd(o);
  cmd.u32(0).u16(0x4013).u16(0).u32(static_cast<uint32_t>(g.ids.size()));
  for (uint32_t id : g.ids) cmd.u32(id);
  cmd.align(8);
  cmd.put_u32_at(0, static_cast<uint32_t>(cmd.size()));
  const uint32_t at_cmd = 64 + l, data_len = at_cmd + static_cast<uint32_t>(cmd.size());
  vn::Writer d(o);
  d.u32(data_len + 0x02000000u).u32(0).u32(0).u32(0);  // kind 2; tracking index and flags 0
  d.u32(0).u32(1).u32(0).u32(l);                       // no targets, one command, the block's length
  d.u32(kNone).u32(0).u32(64).u32(0);                  // no identity data; the block at 64
  d.u32(at_cmd).u32(0).u32(at_cmd).u32(0);             // targets (none) and the command behind it
  d.bytes(loc.data(), l).bytes(cmd.data().data(), cmd.size());
  CmdHead c;
  c.class_id = g.class_id;
  c.flags = g.flags;
  c.genus = 4;
  c.protocol = g.protocol;
  c.commands = 1;
  c.locale_len = l;
  c.cred_len = 0;
  c.code_len = 8;
  c.data_len = data_len;
  vn::Writer w(o);
  put_cmd_head(w, c);
  w.bytes(loc.data(), l);
  w.u16(g.client_code).zeros(6);
  w.bytes(d.data().data(), d.size());
  return w.take();
}

// ---- bringing a received command into another order ---------------------------------------

// Swaps the field of `width` bytes at `off` of `b`; false when it is not inside.
inline bool swap_at(std::vector<uint8_t>& b, size_t off, size_t width) {
  if (off > b.size() || width > b.size() - off) return false;
  for (size_t i = 0; i < width / 2; ++i) std::swap(b[off + i], b[off + width - 1 - i]);
  return true;
}

// Reads a 32-bit word of `b` in order `o`.
inline bool word_at(const std::vector<uint8_t>& b, size_t off, Order o, uint32_t& v) {
  vn::Reader r(b.data(), b.size(), o);
  return r.peek_at(off, v);
}

// A handle's fields: two 16-bit, four 32-bit.
inline bool swap_handle(std::vector<uint8_t>& b, size_t at) {
  bool ok = swap_at(b, at, 2) && swap_at(b, at + 2, 2);
  for (size_t k = 0; k < 4 && ok; ++k) ok = swap_at(b, at + 4 + 4 * k, 4);
  return ok;
}

// A scalar value in its 8-byte slot; other types are not sent here.
inline bool swap_scalar(std::vector<uint8_t>& b, size_t at, uint32_t type) {
  switch (type) {
    case 2: case 3: case 6: return swap_at(b, at, 4);
    case 4: case 5: case 7: return swap_at(b, at, 8);
    default: return false;
  }
}

// A command payload (header, locale, credentials, codes, command data of genus 4) of order
// `from` in the other order: every field a receiver converts is swapped, the rest stays. Only
// what this test sends is covered: genus 4 with the codes 0x4001, 0x4006, 0x4007, 0x4011 (scalar
// values) and 0x4013.
inline bool convert_command(std::vector<uint8_t>& p, Order from) {
  vn::Reader r(p.data(), p.size(), from);
  CmdHead c;
  if (!get_cmd_head(r, c) || c.genus != 4) return false;
  for (size_t off : {0, 2, 6}) swap_at(p, off, 2);
  for (size_t off = 8; off < 32; off += 4) swap_at(p, off, 4);
  const size_t loc = 32, cred = loc + c.locale_len, codes = cred + c.cred_len, data = codes + c.code_len;
  if (data + c.data_len > p.size()) return false;
  for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32})
    if (off + 4 <= c.locale_len && !swap_at(p, loc + off, 4)) return false;
  if (c.cred_len) {
    uint32_t total = 0, fifth = 0;
    if (!word_at(p, cred, from, total) || !word_at(p, cred + 16, from, fifth)) return false;
    for (size_t off = 0; off < 20; off += 4) swap_at(p, cred + off, 4);
    const size_t tok = (static_cast<size_t>(fifth) + 27) & ~size_t(7);
    if (total > tok)
      for (size_t k = 0; k < 3; ++k)
        if (!swap_at(p, cred + tok + 4 * k, 4)) return false;
  }
  for (size_t k = 0; k < c.commands; ++k)
    if (!swap_at(p, codes + 2 * k, 2)) return false;
  // The manager command: its header words, the offset word of each entry, its locale block,
  // and each command's head and fields.
  uint32_t n = 0, locale_at = 0;
  if (!word_at(p, data + 20, from, n) || !word_at(p, data + 40, from, locale_at)) return false;
  std::vector<uint32_t> offs;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t v;
    if (!word_at(p, data + 56 + 8 * k, from, v)) return false;
    offs.push_back(v);
  }
  for (size_t off : {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48})
    if (!swap_at(p, data + off, 4)) return false;
  for (uint32_t k = 0; k < n; ++k)
    if (!swap_at(p, data + 56 + 8 * k, 4)) return false;
  if (locale_at != kNone)
    for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32})
      if (!swap_at(p, data + locale_at + off, 4)) return false;
  for (uint32_t at : offs) {
    const size_t cmd = data + at;
    uint16_t code = 0;
    vn::Reader cr(p.data(), p.size(), from);
    if (!cr.peek_at(cmd + 4, code)) return false;
    uint32_t count = 0;
    if (!word_at(p, cmd + 8, from, count)) return false;
    if (!swap_at(p, cmd, 4) || !swap_at(p, cmd + 4, 2) || !swap_at(p, cmd + 6, 2)) return false;
    switch (code) {
      case 0x4006:
      case 0x4007:
        break;
      case 0x4013:
        swap_at(p, cmd + 8, 4);
        for (uint32_t k = 0; k < count; ++k)
          if (!swap_at(p, cmd + 12 + 4 * k, 4)) return false;
        break;
      case 0x4011: {
        // invoke action: the words from 8 to 28, then the value at 32 of the type at 24
        uint32_t type = 0;
        if (!word_at(p, cmd + 24, from, type)) return false;
        for (size_t off = 8; off <= 28; off += 4)
          if (!swap_at(p, cmd + off, 4)) return false;
        if (!swap_scalar(p, cmd + 32, type)) return false;
        break;
      }
      case 0x4001:
        // validate handles: the count, then that many handles
        swap_at(p, cmd + 8, 4);
        for (uint32_t k = 0; k < count; ++k)
          if (!swap_handle(p, cmd + 12 + 20 * k)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace fwire

#endif
