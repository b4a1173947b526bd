// Streams, error blocks and notifications of the manager protocol.
#include <cstring>

#include "vn/rm_wire.h"

namespace vorn_rmf::wire {

namespace {
// Packs messages into streams and splits them again, converts error records to and from their
// portable form, and codes the notifications that go both ways. A stream is a header, an offset
// table and the messages, so its head can be built from lengths alone. Error data passes through
// ErrorInfo, filled from a live record or from a message and turned into a record again by
// error_record. The notification decoders first run read_note_head, which leaves the reader at the
// body, and then branch on the code. Decoders return an empty string on success, else a reason.
std::vector<uint8_t> pad_to(vn::Writer& w, size_t n) {
  if (w.size() < n) w.zeros(n - w.size());
  return w.take();
}
// An offset of none is a valid answer, an absent text, so it returns true. False means that the
// text could not be read inside the message.
bool text_at(std::span<const uint8_t> msg, uint32_t off, std::optional<std::string>& out) {
  if (off == kNone) {
    out.reset();
    return true;
  }
  vn::Reader r(msg, kOrder);
  std::string s;
  if (!r.seek(off) || !r.cstr(s)) return false;
  out = s;
  return true;
}
void notify_head(vn::Writer& w, uint32_t len, uint16_t code, uint16_t kind, uint32_t id0, uint32_t id1) {
  w.u32(msg_word(kNotify, len)).u16(code).u16(0).u16(kind).u16(0).u32(id0).u32(id1);
}
}  // namespace

// The views in `out` point into `s`, so the stream's bytes must outlive them. `allowed` is a bit
// set indexed by message kind. On an error `out` may already hold the messages before the bad one.
std::string split_stream(std::span<const uint8_t> s, std::vector<MsgView>& out, uint32_t allowed) {
  out.clear();
  vn::Reader r(s, kOrder);
  uint32_t total = 0, count = 0;
  if (!r.peek_at(0, total) || total != s.size()) return "stream length differs from its bytes";
  // The product is 64-bit: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass the
  // test.
  if (!r.peek_at(8, count) || uint64_t(kStreamHdr) + 8ull * count > total)
    return "offset table does not fit";
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = 0, word = 0;
    r.peek_at(kStreamHdr + 8 * i, off);
    if (uint64_t(off) + 4 > total || !r.peek_at(off, word)) return "message word past the stream";
    uint32_t len = word & kMaxMsgLen;
    uint8_t kind = uint8_t(word >> 24);
    if (len < 8 || uint64_t(off) + len > total) return "message past the stream";
    // The range test comes first and keeps the shift small. With allowed = 4 just kind 2 passes,
    // as 1 << 2 is 4.
    if (kind > 3 || !(allowed & (1u << kind))) return "message of a wrong kind";
    out.push_back({kind, s.subspan(off, len)});
  }
  return "";
}

// Needs the lengths alone, so the messages can stay in their own buffers. They must follow the
// head in the same order with nothing between them, because the offsets are running sums.
std::vector<uint8_t> stream_head_lens(std::span<const uint32_t> lens) {
  vn::Writer w(kOrder);
  uint32_t hdr = kStreamHdr + 8 * uint32_t(lens.size());
  uint64_t total = hdr;
  for (uint32_t n : lens) total += n;
  w.reserve(hdr);
  w.u32(uint32_t(total)).u8(1).u8(2).u8(2).u8(0).u32(uint32_t(lens.size())).u32(0);
  // Offsets count from the stream's start. After a 32-byte head, messages of 24 and 40 bytes lie
  // at 32 and 56, and the total is 96.
  uint32_t at = hdr;
  for (uint32_t n : lens) {
    w.u32(at).u32(0);
    at += n;
  }
  return w.take();
}

std::vector<uint8_t> stream_head(std::span<const std::vector<uint8_t>> msgs) {
  std::vector<uint32_t> lens;
  lens.reserve(msgs.size());
  for (const auto& m : msgs) lens.push_back(uint32_t(m.size()));
  return stream_head_lens(lens);
}

std::vector<uint8_t> build_stream(const std::vector<std::vector<uint8_t>>& msgs) {
  vn::Writer w(kOrder);
  std::vector<uint8_t> head = stream_head(msgs);
  size_t total = head.size();
  for (const auto& m : msgs) total += m.size();
  w.reserve(total);
  w.bytes(head.data(), head.size());
  for (const auto& m : msgs) w.bytes(m.data(), m.size());
  return w.take();
}

std::vector<uint8_t> identification(const std::string& name, uint16_t version, uint32_t pid) {
  ManagerNote n;
  n.code = 0x2001;
  n.version = version;
  n.pid = pid;
  n.name = name;
  return build_stream({encode_manager_note(n)});
}

// ---- error blocks ----

ErrorInfo error_info(const cu_error_t* e) {
  ErrorInfo o;
  if (!e) return o;
  o.id = uint32_t(e->cu_error_id);
  if (e->cu_ffdc_id) o.ffdc = e->cu_ffdc_id;
  if (e->cu_msg_cat) o.catalog = e->cu_msg_cat;
  if (e->cu_msg_default) o.text = e->cu_msg_default;
  o.set = uint32_t(e->cu_msg_set);
  o.number = uint32_t(e->cu_msg_num);
  // Arguments past kMaxErrArgs are dropped, the same limit read_error puts on incoming blocks.
  // put_error cuts again at kSentErrArgs.
  for (uint32_t i = 0; i < e->cu_arg_cnt && i < kMaxErrArgs; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    ErrArg x;
    x.type = uint32_t(a.cu_arg_type);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT: x.w1 = uint32_t(a.cu_arg_value.cu_arg_int); break;
      case CU_ERROR_ARG_LONG:
      case CU_ERROR_ARG_LONG_LONG: {
        // The sign is extended where long has 32 bits, so both widths give the same words: -2
        // becomes w1 0xFFFFFFFE and w2 0xFFFFFFFF.
        uint64_t v = a.cu_arg_type == CU_ERROR_ARG_LONG ? uint64_t(a.cu_arg_value.cu_arg_long)
                                                        : uint64_t(a.cu_arg_value.cu_arg_long_long);
        x.w1 = uint32_t(v);
        x.w2 = uint32_t(v >> 32);
        break;
      }
      case CU_ERROR_ARG_DOUBLE: {
        uint64_t v;
        // Copies the bits, not the value: 1.0 is 0x3FF0000000000000, so w1 is 0 and w2 is
        // 0x3FF00000. A cast would lose the fraction.
        memcpy(&v, &a.cu_arg_value.cu_arg_double, 8);
        x.w1 = uint32_t(v);
        x.w2 = uint32_t(v >> 32);
        break;
      }
      case CU_ERROR_ARG_CHAR_STR:
        x.text = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : "";
        break;
      default:  // pointers and the reserved type carry nothing across processes
        x.type = CU_ERROR_ARG_RESERVED;
        break;
    }
    // Unsupported types are pushed too, so later arguments keep their place for the conversions in
    // the message text.
    o.args.push_back(std::move(x));
  }
  return o;
}

// Rebuilds a record from its portable form. The argument array belongs to this call and its string
// pointers lead into `e`, so `e` must stay unchanged meanwhile. Null comes back when both attempts
// fail.
cu_error_t* error_record(const ErrorInfo& e) {
  std::vector<cu_error_arg_t> args(e.args.size());
  for (size_t i = 0; i < e.args.size(); ++i) {
    const ErrArg& a = e.args[i];
    args[i].cu_arg_type = cu_error_arg_type_t(a.type);
    uint64_t v = uint64_t(a.w1) | (uint64_t(a.w2) << 32);
    switch (a.type) {
      case CU_ERROR_ARG_INT: args[i].cu_arg_value.cu_arg_int = int32_t(a.w1); break;
      case CU_ERROR_ARG_LONG: args[i].cu_arg_value.cu_arg_long = long(v); break;
      case CU_ERROR_ARG_LONG_LONG: args[i].cu_arg_value.cu_arg_long_long = (long long)v; break;
      case CU_ERROR_ARG_DOUBLE: memcpy(&args[i].cu_arg_value.cu_arg_double, &v, 8); break;
      case CU_ERROR_ARG_CHAR_STR: args[i].cu_arg_value.cu_arg_char_str = a.text.c_str(); break;
      default:
        args[i].cu_arg_type = CU_ERROR_ARG_RESERVED;
        args[i].cu_arg_value.cu_arg_long_long = 0;
    }
  }
  cu_error_t* out = nullptr;
  // The optional is taken by reference: c_str() of a by-value copy would dangle once the lambda
  // returned.
  auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  if (cu_apkg_error_1(&out, int32_t(e.id), c(e.ffdc), c(e.catalog), int32_t(e.set),
                      int32_t(e.number), c(e.text), args.data(), uint32_t(args.size())) == 0)
    return out;
  // A text whose conversions do not suit the arguments still gives the code and the message.
  if (cu_apkg_error_1(&out, int32_t(e.id), c(e.ffdc), c(e.catalog), int32_t(e.set),
                      int32_t(e.number), nullptr, nullptr, 0) == 0)
    return out;
  return nullptr;
}

std::string read_error(std::span<const uint8_t> msg, uint32_t off, ErrorInfo& out) {
  vn::Reader r(msg, kOrder);
  uint32_t id, ffdc, cat, set, num, dflt;
  uint16_t nargs;
  out = ErrorInfo{};
  if (!r.seek(off) || !r.u32(id) || !r.u32(ffdc) || !r.u32(cat) || !r.u32(set) || !r.u32(num) ||
      !r.u32(dflt) || !r.u16(nargs) || !r.skip(6))
    return "error block past the message";
  if (nargs > kMaxErrArgs) return "too many error arguments";
  out.id = id;
  out.set = set;
  out.number = num;
  if (!text_at(msg, ffdc, out.ffdc) || !text_at(msg, cat, out.catalog) || !text_at(msg, dflt, out.text))
    return "error text past the message";
  for (uint16_t i = 0; i < nargs; ++i) {
    ErrArg a;
    if (!r.u32(a.type) || !r.u32(a.w1) || !r.u32(a.w2)) return "error argument past the message";
    if (a.type > CU_ERROR_ARG_CHAR_STR) return "error argument of an unknown type";
    if (a.type == CU_ERROR_ARG_CHAR_STR) {
      std::optional<std::string> t;
      if (!text_at(msg, a.w1, t)) return "error argument text past the message";
      a.text = t.value_or("");
      // For a string w1 held a text offset, which means nothing outside this message; the text
      // itself is now in `text`. An offset of none gave an empty string.
      a.w1 = a.w2 = 0;
    }
    out.args.push_back(std::move(a));
  }
  return "";
}

// The notification head both directions share: length word, code, control-point kind, ids.
template <class Note>
static bool read_note_head(vn::Reader& r, size_t size, Note& n) {
  uint32_t word;
  uint16_t z;
  // The length has to match exactly, and the size test covers the unchecked reads below. On
  // success the reader stands at byte 20, the first of the body.
  if (!r.u32(word) || (word >> 24) != kNotify || (word & kMaxMsgLen) != size || size < kNotifyHdr)
    return false;
  r.u16(n.code);
  r.u16(z);
  r.u16(n.cp_kind);
  r.u16(z);
  r.u32(n.id0);
  r.u32(n.id1);
  return true;
}

// ---- broker notifications ----

std::string decode_daemon_note(std::span<const uint8_t> msg, DaemonNote& n) {
  vn::Reader r(msg, kOrder);
  n = DaemonNote{};
  if (!read_note_head(r, msg.size(), n)) return "not a notification";
  n.length = uint32_t(msg.size());
  switch (n.code) {
    case 0x1001:
      if (!r.u16(n.client_id) || !r.u16(n.idle_time)) return "short 0x1001";
      return "";
    case 0x1002:
      if (!r.i32(n.segment)) return "short 0x1002";
      return "";
    case 0x1003: {
      uint32_t eoff;
      if (!r.u32(n.reason) || !r.u32(eoff)) return "short 0x1003";
      // This code needs a real error block: an offset of none is not taken as "no error" here,
      // unlike in decode_response.
      return read_error(msg, eoff, n.error);
    }
    case 0x1006:
      n.class_id = uint16_t(n.id0 & 0xFFFF);
      return "";
    case 0x1007: {
      uint32_t len;
      if (!r.u32(n.msg_type) || !r.u32(n.msg_word2) || !r.u32(len)) return "short 0x1007";
      std::span<const uint8_t> d;
      if (!r.view(len, d)) return "0x1007 data past the message";
      n.data.assign(d.begin(), d.end());
      return "";
    }
    case 0x1008:
    case 0x1009:
    case 0x100A:
      return "";
    default:
      return "unknown notification code";
  }
}

// The caller must set n.length to cover the head and the body. It goes into the length word
// unchanged, and pad_to fills up to it with zeros but does not cut a longer message.
std::vector<uint8_t> encode_daemon_note(const DaemonNote& n) {
  vn::Writer w(kOrder);
  notify_head(w, n.length, n.code, n.cp_kind, n.id0, n.id1);
  switch (n.code) {
    case 0x1001: w.u16(n.client_id).u16(n.idle_time); break;
    case 0x1002: w.i32(n.segment); break;
    case 0x1003: {
      // The block starts at 32: 20 bytes of head, the reason, this offset and 4 of padding. That
      // also puts it on an 8-byte boundary.
      w.u32(n.reason).u32(32).zeros(4);
      // The broker's block: no texts, no arguments.
      w.u32(n.error.id).u32(kNone).u32(kNone).u32(n.error.set).u32(n.error.number).u32(kNone).u16(0).zeros(6);
      break;
    }
    case 0x1007:
      w.u32(n.msg_type).u32(n.msg_word2).u32(uint32_t(n.data.size())).bytes(n.data.data(), n.data.size());
      break;
    default: break;
  }
  return pad_to(w, n.length);
}

// ---- manager notifications ----

std::vector<uint8_t> encode_manager_note(const ManagerNote& n) {
  vn::Writer w(kOrder);
  notify_head(w, 0, n.code, n.cp_kind, n.id0, n.id1);
  switch (n.code) {
    case 0x2001:
      w.u16(n.version).u16(0).u32(n.pid).u32(0).cstr(n.name).align(8);
      break;
    case 0x2002:
    case 0x200B:
      w.u32(n.word20);
      break;
    case 0x2003:
      w.u32(uint32_t(n.handles.size()));
      for (const auto& h : n.handles) w.bytes(&h, sizeof h);
      break;
    case 0x2004:
    case 0x2005: {
      // The head's 20 bytes and three words make 32, then come 16 per value: with 3 values the
      // area starts at 80.
      uint32_t area_off = 32 + 16 * uint32_t(n.values.size());
      w.u32(area_off).u32(0).u32(uint32_t(n.values.size()));
      for (const AttrValue& v : n.values) w.i32(v.id).i32(v.type).bytes(v.cell, 8);
      w.bytes(n.area.data(), n.area.size()).align(8);
      break;
    }
    case 0x2008: {
      vn_resource_handle_t h = n.handles.empty() ? vn_resource_handle_t{} : n.handles[0];
      w.bytes(&h, sizeof h).u32(uint32_t(n.changes.size())).zeros(4);
      for (const MatchChange& c : n.changes) w.u32(c.record).u32(c.sequence).u32(c.type);
      w.align(8);
      break;
    }
    default: break;
  }
  std::vector<uint8_t> out = w.take();
  if (!fits_msg(out.size())) return {};
  vn::store_u32(out.data(), msg_word(kNotify, uint32_t(out.size())), kOrder);
  return out;
}

std::string decode_manager_note(std::span<const uint8_t> msg, ManagerNote& n) {
  vn::Reader r(msg, kOrder);
  uint16_t z;
  n = ManagerNote{};
  if (!read_note_head(r, msg.size(), n)) return "not a notification";
  switch (n.code) {
    case 0x2001: {
      uint32_t zz;
      if (!r.u16(n.version) || !r.u16(z) || !r.u32(n.pid) || !r.u32(zz) || !r.cstr(n.name))
        return "bad identification";
      return "";
    }
    case 0x2002:
    case 0x200B:
      return r.u32(n.word20) ? "" : "short notification";
    case 0x2009:
    case 0x200C:
      return "";
    case 0x2003: {
      uint32_t k;
      // Dividing the remaining bytes instead of multiplying k avoids overflow and stops a huge
      // count before the resize. With 50 bytes left, at most 2 handles pass.
      if (!r.u32(k) || k > r.remaining() / 20) return "handles past the message";
      n.handles.resize(k);
      for (auto& h : n.handles) r.bytes(&h, 20);
      return "";
    }
    case 0x2004:
    case 0x2005: {
      uint32_t area_off, zz, k;
      if (!r.u32(area_off) || !r.u32(zz) || !r.u32(k) || k > r.remaining() / 16)
        return "values past the message";
      n.values.resize(k);
      for (AttrValue& v : n.values) {
        r.i32(v.id);
        r.i32(v.type);
        r.bytes(v.cell, 8);
      }
      // The area may not begin inside the values just read. An offset equal to the message size
      // passes and gives an empty area.
      if (area_off < r.position() || area_off > msg.size()) return "data area outside the message";
      // The area runs to the end of the message (its pad to 8 included).
      n.area.assign(msg.begin() + area_off, msg.end());
      return "";
    }
    case 0x2008: {
      vn_resource_handle_t h;
      uint32_t k, zz;
      if (!r.bytes(&h, 20) || !r.u32(k) || !r.u32(zz) || k > r.remaining() / 12)
        return "changes past the message";
      // Pushed even when it is all zeros, so a decoded 0x2008 has one handle although the encoded
      // note may have had none.
      n.handles.push_back(h);
      n.changes.resize(k);
      for (MatchChange& c : n.changes) {
        r.u32(c.record);
        r.u32(c.sequence);
        r.u32(c.type);
      }
      return "";
    }
    default:
      return "unknown notification code";
  }
}

}  // namespace vorn_rmf::wire
