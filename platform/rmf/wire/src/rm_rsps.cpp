// Responses to the broker: the 40-byte header, the body of each code, then the data area and
// the error blocks with their texts, each 8-aligned, in entry order.
#include <algorithm>
#include <cstring>

#include "vn/rm_wire.h"

namespace vorn_rmf::wire {

namespace {

// Turns a Response into the bytes of one message and back again. Both directions map the code to a
// body shape, and the shape fixes the entry size and where the count, area and error words lie, so
// the encoder's switch and the decoder's have to change together. Encoding leaves placeholders in
// the body, then adds the data area and the error blocks, and stores the length word last, when
// the size is known. Action answers have a second encoder that hands the area over without copying
// it.
constexpr uint32_t kMaxItems = 1u << 20;

enum Shape {
  kUnknown,
  kValidate,   // 0x4001
  kBindRccp,   // 0x4002
  kHandles,    // 0x4006, 0x4007, 0x4023: error, count, handles
  kBindRcp,    // 0x400B
  kIdEntries,  // 0x400C, 0x4014, 0x401F, 0x4021: {index, 0, error, 0}
  kDefine,     // 0x400D, 0x400E: count, handle, error
  kError,      // 0x400F, 0x4015-0x4017, 0x4024
  kAction,     // 0x4011
  kValues,     // 0x4013, 0x401E
  kStart,      // 0x4020
};

// A code not listed here gives kUnknown: the encoder then writes the bare header, while the
// decoder refuses the message.
Shape shape(uint16_t code) {
  switch (code) {
    case 0x4001: return kValidate;
    case 0x4002: return kBindRccp;
    case 0x4006: case 0x4007: case 0x4023: return kHandles;
    case 0x400B: return kBindRcp;
    case 0x400C: case 0x4014: case 0x401F: case 0x4021: return kIdEntries;
    case 0x400D: case 0x400E: return kDefine;
    case 0x400F: case 0x4015: case 0x4016: case 0x4017: case 0x4024: return kError;
    case 0x4011: return kAction;
    case 0x4013: case 0x401E: return kValues;
    case 0x4020: return kStart;
    default: return kUnknown;
  }
}

// Error offsets are patched once the blocks are placed behind the body.
struct Patch {
  size_t at;
  const ErrorInfo* e;
};

// `base`: where the message starts in `w` (8-aligned); offsets are the message's own.
void put_error(vn::Writer& w, size_t base, const ErrorInfo& e, size_t patch_at) {
  w.align(8);
  const size_t off = w.size();
  w.put_u32_at(patch_at, uint32_t(off - base));
  // The broker refuses a block of more arguments (and closes the link): the rest stay here.
  size_t k = e.args.size() > kSentErrArgs ? kSentErrArgs : e.args.size();
  // The fixed part is 32 bytes: id at 0, text offsets at 4, 8 and 20, set at 12, number at 16,
  // argument count at 24, then padding. The text offsets start as none and are filled in below.
  w.u32(e.id).u32(kNone).u32(kNone).u32(e.set).u32(e.number).u32(kNone).u16(uint16_t(k)).zeros(6);
  for (size_t i = 0; i < k; ++i) w.u32(e.args[i].type).u32(e.args[i].w1).u32(e.args[i].w2);
  // An absent string leaves its offset at none. A present but empty one still gets an offset, so
  // the decoder can tell the two apart.
  auto text = [&](const std::optional<std::string>& s, size_t field) {
    if (!s) return;
    w.put_u32_at(field, uint32_t(w.size() - base));
    w.cstr(*s);
  };
  // Texts go behind the whole argument array, because read_error takes the arguments as one run
  // straight after the fixed part.
  text(e.ffdc, off + 4);
  text(e.catalog, off + 8);
  text(e.text, off + 20);
  for (size_t i = 0; i < k; ++i)
    if (e.args[i].type == CU_ERROR_ARG_CHAR_STR) {
      // The first word of a string argument carries its text's offset. For i = 1 it lies at off +
      // 48: 32 fixed, 12 for argument 0 and 4 for the type.
      w.put_u32_at(off + 32 + 12 * i + 4, uint32_t(w.size() - base));
      w.put_u32_at(off + 32 + 12 * i + 8, 0);
      w.cstr(e.args[i].text);
    }
}

// The 40-byte header but its length word.
void put_header(uint8_t* h, const Response& r) {
  // Bytes 0-3, 12-15 and 22-23 are not touched, so the caller must pass zeroed memory and store
  // the length word itself.
  vn::store_u16(h + 4, r.code, kOrder);
  vn::store_u16(h + 6, r.flags, kOrder);
  vn::store_u32(h + 8, r.tracking, kOrder);
  vn::store_u32(h + 16, r.target, kOrder);
  vn::store_u16(h + 20, r.cp_kind, kOrder);
  vn::store_u32(h + 24, r.id0, kOrder);
  vn::store_u32(h + 28, r.id1, kOrder);
  vn::store_u64(h + 32, r.node, kOrder);
}

// One 0x4011 result entry (32 bytes, zeroed), its error word none.
void put_action_entry(uint8_t* q, uint32_t index, uint32_t ref, uint32_t out_off, uint32_t out_len) {
  vn::store_u32(q, index, kOrder);
  vn::store_u32(q + 4, ref, kOrder);
  vn::store_u32(q + 16, out_off, kOrder);
  vn::store_u32(q + 20, out_len, kOrder);
  vn::store_u32(q + 24, kNone, kOrder);
}

}  // namespace

std::vector<uint8_t> encode_response(const Response& r) {
  vn::Writer w(kOrder);
  if (!encode_response_to(w, r)) return {};
  return w.take();
}

// Appends one message to what the writer already holds, so several can share a buffer. The
// writer's size must be a multiple of 8 on entry. On failure the writer is cut back to its old
// size and earlier messages stay intact.
bool encode_response_to(vn::Writer& w, const Response& r) {
  const size_t base = w.size();
  // Near the final size at once: no growth copies for the area (errors are added later). A
  // writer that already holds messages grows by doubling, not by this message's size alone.
  const size_t need = 64 + 40 * r.items.size() + 20 * r.handles.size() + r.area.size();
  // With 1000 bytes held in a capacity of 1024 and a need of 200, this reserves 2048 rather than
  // 1200. An empty writer gets just `need`.
  if (w.data().capacity() - base < need) w.reserve(std::max(base + need, base ? 2 * w.data().capacity() : 0));
  // Fixed parts are laid out in place, a field at a time through the writer only where a
  // length varies: a listing encodes one of these per resource.
  put_header(w.extend(40), r);
  // A message's own offsets: from its first byte, wherever it lies in `w`.
  auto at = [&] { return w.size() - base; };
  std::vector<Patch> patches;
  // The position is noted before the placeholder is written, and &*e points into `r`, not at a
  // copy. Patches gather in body order, which gives the error blocks their order.
  auto err_word = [&](const std::optional<ErrorInfo>& e) {
    if (e) patches.push_back({w.size(), &*e});
    w.u32(kNone);
  };
  // Zero means that this shape has no area. It cannot clash with a real position, as an area word
  // sits at least 40 bytes into the writer.
  size_t area_word = 0;
  uint32_t n = uint32_t(r.items.size());
  switch (shape(r.code)) {
    case kValidate:
      w.u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        w.bytes(&i.handle, 20).u32(0);
        err_word(i.error);
        w.u32(0);
      }
      break;
    case kBindRccp:
      w.u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        w.u16(uint16_t(i.index)).zeros(6);
        err_word(i.error);
        w.u32(0);
      }
      break;
    case kHandles:
      err_word(r.error);
      w.zeros(4).u32(uint32_t(r.handles.size()));
      static_assert(sizeof(vn_resource_handle_t) == 20);
      w.bytes(r.handles.data(), 20 * r.handles.size());
      break;
    case kBindRcp:
      w.u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        w.bytes(&i.handle, 20).u32(i.id0).u32(i.id1).u32(i.ref);
        err_word(i.error);
        w.u32(0);
      }
      break;
    case kIdEntries:
      w.u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        w.u32(i.index).u32(0);
        err_word(i.error);
        w.u32(0);
      }
      break;
    case kDefine: {
      // Without a handle zeros are written, so the body keeps its fixed length: 8 + 20 + 4 + 4 + 4
      // bytes bring the message to 80, the size the decoder asks for.
      vn_resource_handle_t h = r.handles.empty() ? vn_resource_handle_t{} : r.handles[0];
      w.u32(uint32_t(r.handles.size())).zeros(4).bytes(&h, 20).zeros(4);
      err_word(r.error);
      w.zeros(4);
      break;
    }
    case kError:
      err_word(r.error);
      w.zeros(4);
      break;
    case kAction:
      area_word = w.size();
      w.u32(0).u32(uint32_t(r.area.size())).u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        // One entry at once: a listing answers many results a message.
        size_t at = w.size();
        put_action_entry(w.extend(32), i.index, i.ref, i.out_off, i.out_len);
        if (i.error) patches.push_back({at + 24, &*i.error});
      }
      break;
    case kValues: {
      area_word = w.size();
      uint8_t* p = w.extend(16 + 24 * size_t(n));
      vn::store_u32(p + 4, uint32_t(r.area.size()), kOrder);
      vn::store_u32(p + 8, n, kOrder);
      for (size_t k = 0; k < n; ++k) {
        const RspItem& i = r.items[k];
        uint8_t* e = p + 16 + 24 * k;
        vn::store_u32(e, i.index, kOrder);
        vn::store_u32(e + 4, i.type, kOrder);
        std::memcpy(e + 8, i.cell, 8);
        vn::store_u32(e + 16, kNone, kOrder);
        // Position of this entry's error word. For a message at base 0, entry k = 1 gives 40 + 16
        // + 24 + 16 = 96.
        if (i.error) patches.push_back({area_word + 16 + 24 * k + 16, &*i.error});
      }
      break;
    }
    case kStart:
      area_word = w.size();
      w.u32(0).u32(uint32_t(r.area.size())).u32(n).zeros(4);
      for (const RspItem& i : r.items) {
        w.u32(i.slot).u16(i.start_flags).u16(0).u32(i.index).u32(i.type).bytes(i.cell, 8);
        err_word(i.error);
        w.u32(0);
      }
      break;
    case kUnknown:
      break;
  }
  // An empty area has two forms: with area_none the offset is none, without it the offset is a
  // real position with length 0. The decoder keeps the same distinction.
  if (area_word && r.area_none && r.area.empty()) {
    w.put_u32_at(area_word, kNone);
  } else if (area_word) {
    w.align(8);
    w.put_u32_at(area_word, uint32_t(at()));
    w.bytes(r.area.data(), r.area.size());
  }
  // Appending a block can move the buffer, so patches hold positions, not pointers. The blocks
  // come behind the area, which stays right after the entries.
  for (const Patch& p : patches) put_error(w, base, *p.e, p.at);
  w.align(8);
  if (!fits_msg(at())) {
    w.truncate(base);
    return false;
  }
  w.put_u32_at(base, msg_word(kResponse, uint32_t(at())));
  return true;
}

// Builds a 0x4011 answer in two pieces, so a large area is moved into the tail instead of copied.
// From `r` come the header fields and area_none; its items and area are not read. If the message
// would be too long, an empty OutMsg is returned and the caller's area is left as it was.
OutMsg encode_action(const Response& r, std::span<const ActionEntry> entries, std::vector<uint8_t>&& area) {
  // As encode_response lays out a 0x4011 answer without errors: the entries end 8-aligned, so
  // the area starts right behind them and only the padding at its end is added.
  const size_t head = 56 + 32 * entries.size();
  const bool none = r.area_none && area.empty();
  // Two entries make a head of 120. An area of 13 bytes then gets 3 of padding and a message
  // length of 136; one of 16 gets none.
  const size_t pad = (8 - area.size() % 8) % 8;
  if (entries.size() > UINT32_MAX || !fits_msg(head + area.size() + pad)) return {};
  OutMsg m;
  m.head.resize(head);
  uint8_t* h = m.head.data();
  vn::store_u32(h, msg_word(kResponse, uint32_t(head + area.size() + pad)), kOrder);
  put_header(h, r);
  vn::store_u32(h + 40, none ? kNone : uint32_t(head), kOrder);
  // This is the length without padding, so it has to be taken before the resize below.
  vn::store_u32(h + 44, uint32_t(area.size()), kOrder);
  vn::store_u32(h + 48, uint32_t(entries.size()), kOrder);
  uint8_t* q = h + 56;
  for (const ActionEntry& e : entries) {
    put_action_entry(q, e.index, e.ref, e.out_off, e.out_len);
    q += 32;
  }
  if (!area.empty()) {
    area.resize(area.size() + pad, 0);
    m.tail = std::move(area);
  }
  return m;
}

// Returns an empty string on success, else the reason. `r` is cleared first and may be partly
// filled when a reason comes back.
std::string decode_response(std::span<const uint8_t> msg, Response& r) {
  r = Response{};
  vn::Reader h(msg, kOrder);
  uint32_t word, z;
  uint16_t z16;
  // The message must be exactly as long as its own word says. With the minimum size tested too,
  // the header reads below need no checks of their own.
  if (!h.u32(word) || (word >> 24) != kResponse || (word & kMaxMsgLen) != msg.size() ||
      msg.size() < kRspHdr)
    return "not a response";
  h.u16(r.code);
  h.u16(r.flags);
  h.u32(r.tracking);
  h.u32(z);
  h.u32(r.target);
  h.u16(r.cp_kind);
  h.u16(z16);
  h.u32(r.id0);
  h.u32(r.id1);
  h.u64(r.node);
  vn::Reader b(msg, kOrder);
  std::string why;
  auto err = [&](uint32_t off, std::optional<ErrorInfo>& out) {
    if (off == kNone) return true;
    ErrorInfo e;
    why = read_error(msg, off, e);
    if (!why.empty()) return false;
    out = std::move(e);
    return true;
  };
  // Bounds the whole entry array at once, which lets the loops read entries without tests. A
  // 112-byte message with 32-byte entries from byte 48 allows n = 2; n = 3 would need 144. The
  // 64-bit product cannot wrap.
  auto count = [&](uint32_t at, uint32_t from, uint32_t size, uint32_t& n) {
    if (!b.peek_at(at, n) || n > kMaxItems || uint64_t(from) + uint64_t(n) * size > msg.size()) {
      why = "count past the response";
      return false;
    }
    return true;
  };
  // Words missing from a short message stay 0 here without an error; the count() after each call
  // then refuses the message, as its word at 48 is missing too.
  auto area = [&](uint32_t at) {
    uint32_t off = 0, len = 0;
    b.peek_at(at, off);
    b.peek_at(at + 4, len);
    // Either side may say "no area" with the offset 0xffffffff, as other offsets do.
    if (off == kNone && len == 0) {
      r.area_none = true;
      return true;
    }
    // Testing `off` first keeps the subtraction from wrapping. In a 200-byte message an area at
    // 120 may have at most 80 bytes.
    if (off > msg.size() || len > msg.size() - off) {
      why = "data area outside the response";
      return false;
    }
    r.area.assign(msg.begin() + off, msg.begin() + off + len);
    return true;
  };
  auto u32 = [&](uint32_t at) {
    uint32_t v = 0;
    b.peek_at(at, v);
    return v;
  };
  uint32_t n = 0;
  switch (shape(r.code)) {
    case kValidate:
      if (!count(40, 48, 32, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 48 + 32 * i;
        b.seek(at);
        b.bytes(&it.handle, 20);
        if (!err(u32(at + 24), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kBindRccp:
      if (!count(40, 48, 16, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 48 + 16 * i;
        uint16_t id = 0;
        b.peek_at(at, id);
        it.index = id;
        if (!err(u32(at + 8), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kHandles:
      if (!err(u32(40), r.error) || !count(48, 52, 20, n)) return why;
      r.handles.resize(n);
      b.seek(52);
      for (auto& x : r.handles) b.bytes(&x, 20);
      break;
    case kBindRcp:
      if (!count(40, 48, 40, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 48 + 40 * i;
        b.seek(at);
        b.bytes(&it.handle, 20);
        it.id0 = u32(at + 20);
        it.id1 = u32(at + 24);
        it.ref = u32(at + 28);
        if (!err(u32(at + 32), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kIdEntries:
      if (!count(40, 48, 16, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        it.index = u32(48 + 16 * i);
        if (!err(u32(48 + 16 * i + 8), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kDefine:
      if (msg.size() < 80) return "short define response";
      n = u32(40);
      if (n > 1) return "define response with more than one handle";
      if (n) {
        vn_resource_handle_t x;
        b.seek(48);
        b.bytes(&x, 20);
        r.handles.push_back(x);
      }
      if (!err(u32(72), r.error)) return why;
      break;
    case kError:
      if (msg.size() < 48) return "short response";
      if (!err(u32(40), r.error)) return why;
      break;
    case kAction:
      if (!area(40) || !count(48, 56, 32, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 56 + 32 * i;
        it.index = u32(at);
        it.ref = u32(at + 4);
        it.out_off = u32(at + 16);
        it.out_len = u32(at + 20);
        if (!err(u32(at + 24), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kValues:
      if (!area(40) || !count(48, 56, 24, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 56 + 24 * i;
        it.index = u32(at);
        it.type = u32(at + 4);
        b.seek(at + 8);
        b.bytes(it.cell, 8);
        if (!err(u32(at + 16), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kStart:
      if (!area(40) || !count(48, 56, 32, n)) return why;
      for (uint32_t i = 0; i < n; ++i) {
        RspItem it;
        uint32_t at = 56 + 32 * i;
        it.slot = u32(at);
        b.peek_at(at + 4, it.start_flags);
        it.index = u32(at + 8);
        it.type = u32(at + 12);
        b.seek(at + 16);
        b.bytes(it.cell, 8);
        if (!err(u32(at + 24), it.error)) return why;
        r.items.push_back(std::move(it));
      }
      break;
    case kUnknown:
      return "response code without a body";
  }
  return "";
}

}  // namespace vorn_rmf::wire
