/*
 * Turns requests, replies, notes and peer messages into bytes and back. Requests, notes and peer
 * messages begin with a head whose type picks the body fields, while replies and pings have one
 * fixed shape. No field carries a tag, so each encoder and its decoder must list the same fields
 * in the same order and widths, and a change to one needs the same change in the other. Decoders
 * reset their output, stop at the first bad field and refuse leftover bytes; after a false result
 * the output may be half filled and must be discarded. Nothing is remembered between calls.
 */
#include "vn/gs_wire.h"

namespace vn::gs {

void put_str16(Writer& w, const std::string& s) {
  w.u16(static_cast<uint16_t>(s.size())).str(s);
}
void put_str32(Writer& w, const std::string& s) {
  w.u32(static_cast<uint32_t>(s.size())).str(s);
}
// The flag byte keeps an absent string apart from an empty one: absent is the single byte 0, empty
// is a 1 followed by a zero length.
void put_opt16(Writer& w, bool has, const std::string& s) {
  w.u8(has ? 1 : 0);
  if (has) put_str16(w, s);
}
void put_opt32(Writer& w, bool has, const std::string& s) {
  w.u8(has ? 1 : 0);
  if (has) put_str32(w, s);
}
void put_list(Writer& w, const std::vector<uint32_t>& v) {
  w.u16(static_cast<uint16_t>(v.size()));
  for (uint32_t x : v) w.u32(x);
}
// A fixed run of 30 bytes: three 16-bit fields, five 32-bit ones and two more 16-bit ones.
void put_attrs(Writer& w, const Attrs& a) {
  w.u16(a.version).u16(a.size).u16(a.client_version);
  w.u32(a.batch).u32(a.phases).u32(a.reflection).u32(a.default_vote).u32(a.merge);
  w.u16(a.tl_join).u16(a.tl_leave);
}

// On failure the reader is put back in front of the length, which get_str32 does not do. The
// length is held against max before any of the text is read.
bool get_str16(Reader& r, std::string& s, size_t max) {
  uint16_t n;
  size_t save = r.position();
  if (!r.u16(n) || n > max || !r.str(n, s)) {
    r.seek(save);
    return false;
  }
  return true;
}
bool get_str32(Reader& r, std::string& s, size_t max) {
  uint32_t n;
  if (!r.u32(n) || n > max) return false;
  return r.str(n, s);
}
// A flag other than 0 or 1 is refused. The string is cleared before the flag is acted on, so an
// absent value never leaves older text behind.
bool get_opt16(Reader& r, bool& has, std::string& s, size_t max) {
  uint8_t f;
  if (!r.u8(f) || f > 1) return false;
  has = f == 1;
  s.clear();
  return !has || get_str16(r, s, max);
}
bool get_opt32(Reader& r, bool& has, std::string& s, size_t max) {
  uint8_t f;
  if (!r.u8(f) || f > 1) return false;
  has = f == 1;
  s.clear();
  return !has || get_str32(r, s, max);
}
// The bytes left are checked before the resize, so a large count in a short buffer costs no
// allocation: a count of 3 needs at least 12 more bytes. An empty list is valid, and kMaxList is
// the highest count accepted.
bool get_list(Reader& r, std::vector<uint32_t>& v) {
  uint16_t n;
  if (!r.u16(n) || n > kMaxList || r.remaining() < 4u * n) return false;
  v.resize(n);
  for (auto& x : v)
    if (!r.u32(x)) return false;
  return true;
}
bool get_attrs(Reader& r, Attrs& a) {
  return r.u16(a.version) && r.u16(a.size) && r.u16(a.client_version) && r.u32(a.batch) &&
         r.u32(a.phases) && r.u32(a.reflection) && r.u32(a.default_vote) && r.u32(a.merge) &&
         r.u16(a.tl_join) && r.u16(a.tl_leave);
}
namespace {

bool get_name(Reader& r, std::string& s) { return get_str16(r, s, kMaxName) && valid_name(s); }
// Used for notes, which may belong to no group. Requests and peer messages read their names with
// get_name, which refuses an empty one.
bool get_name_or_empty(Reader& r, std::string& s) {
  return get_str16(r, s, kMaxName) && (s.empty() || valid_name(s));
}

// Body shared by note types 3, 4, 5 and 8. The two state values have 16-bit lengths but the
// message a 32-bit one, so they need different helpers on both sides.
void put_proposal(Writer& w, const Proposal& p) {
  w.u32(p.number).u32(p.type).u32(p.phase).u32(p.nphases).u32(p.time_limit).u32(p.changed);
  w.u32(p.proposed_by);
  put_list(w, p.current);
  put_list(w, p.changing);
  put_list(w, p.reasons);
  put_opt16(w, p.has_cur, p.cur_state);
  put_opt16(w, p.has_prop, p.prop_state);
  put_opt32(w, p.has_msg, p.msg);
}
// The && chain runs left to right, so its order is the wire order and reading ends at the first
// field that fails.
bool get_proposal(Reader& r, Proposal& p) {
  return r.u32(p.number) && r.u32(p.type) && r.u32(p.phase) && r.u32(p.nphases) &&
         r.u32(p.time_limit) && r.u32(p.changed) && r.u32(p.proposed_by) &&
         get_list(r, p.current) && get_list(r, p.changing) && get_list(r, p.reasons) &&
         get_opt16(r, p.has_cur, p.cur_state, kMaxState) &&
         get_opt16(r, p.has_prop, p.prop_state, kMaxState) &&
         get_opt32(r, p.has_msg, p.msg, kMaxMessage);
}
void put_spec(Writer& w, const DomainSpec& d) { w.u32(d.node).u64(d.incarnation).u32(d.size); }
bool get_spec(Reader& r, DomainSpec& d) { return r.u32(d.node) && r.u64(d.incarnation) && r.u32(d.size); }

}  // namespace

// Accepts 1 to kMaxName bytes, each from 0x21 to 0x7e, so spaces, control characters and bytes
// outside ASCII are refused. The join and subscribe calls apply the same test before they send,
// and the decoders apply it again on arrival.
bool valid_name(const std::string& s) {
  if (s.empty() || s.size() > kMaxName) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// The length counts the body alone, not its own four bytes: a 10-byte body becomes a 14-byte
// frame.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
  Writer w;
  w.u32(static_cast<uint32_t>(body.size())).bytes(body.data(), body.size());
  return w.take();
}

// kQuit and kDump have no case here: they go out as the six-byte head of type and id, which
// decode_request accepts as complete.
std::vector<uint8_t> encode_request(const Request& q) {
  Writer w;
  w.u16(q.type).u32(q.id);
  switch (q.type) {
    case kHello: w.u32(q.version).u32(q.resp_type).u32(q.interval).u32(q.limit); break;
    case kChangeResp: w.u32(q.resp_type).u32(q.interval).u32(q.limit); break;
    case kJoin:
      put_str16(w, q.group);
      w.u16(q.instance);
      put_attrs(w, q.attrs);
      break;
    case kVote:
      put_str16(w, q.group);
      w.u32(q.number).u32(q.phase).u8(q.vote).u8(q.default_vote);
      put_opt16(w, q.has_state, q.state);
      put_opt32(w, q.has_msg, q.msg);
      break;
    case kPropose:
      put_str16(w, q.group);
      w.u8(q.kind).u32(q.phases).u32(q.time_limit);
      put_opt16(w, q.has_state, q.state);
      put_opt32(w, q.has_msg, q.msg);
      put_list(w, q.list);
      break;
    case kGoodbye:
    case kUnsubscribe: put_str16(w, q.group); break;
    case kSubscribe:
      put_str16(w, q.group);
      w.u32(q.control);
      break;
    case kPong: w.u32(q.seq); break;
    case kDissolve: w.u64(q.incarnation); break;
    default: break;
  }
  return w.take();
}

// The reset gives fields that the type does not carry their default values, even when the caller
// reuses q. An unlisted type is refused, whatever follows it.
bool decode_request(Reader& r, Request& q) {
  q = Request{};
  if (!r.u16(q.type) || !r.u32(q.id)) return false;
  bool ok = false;
  switch (q.type) {
    case kHello: ok = r.u32(q.version) && r.u32(q.resp_type) && r.u32(q.interval) && r.u32(q.limit); break;
    case kChangeResp: ok = r.u32(q.resp_type) && r.u32(q.interval) && r.u32(q.limit); break;
    case kJoin: ok = get_name(r, q.group) && r.u16(q.instance) && get_attrs(r, q.attrs); break;
    case kVote:
      ok = get_name(r, q.group) && r.u32(q.number) && r.u32(q.phase) && r.u8(q.vote) &&
           r.u8(q.default_vote) && get_opt16(r, q.has_state, q.state, kMaxState) &&
           get_opt32(r, q.has_msg, q.msg, kMaxMessage);
      break;
    case kPropose:
      ok = get_name(r, q.group) && r.u8(q.kind) && r.u32(q.phases) && r.u32(q.time_limit) &&
           get_opt16(r, q.has_state, q.state, kMaxState) &&
           get_opt32(r, q.has_msg, q.msg, kMaxMessage) && get_list(r, q.list);
      break;
    case kGoodbye:
    case kUnsubscribe: ok = get_name(r, q.group); break;
    case kSubscribe: ok = get_name(r, q.group) && r.u32(q.control); break;
    case kQuit:
    case kDump: ok = true; break;
    case kPong: ok = r.u32(q.seq); break;
    case kDissolve: ok = r.u64(q.incarnation); break;
    default: return false;
  }
  return ok && r.empty();
}

std::vector<uint8_t> encode_note(const Note& n) {
  Writer w;
  w.u16(n.ntype);
  put_str16(w, n.group);
  w.u32(n.summary);
  switch (n.ntype) {
    case 3: case 4: case 5: case 8: put_proposal(w, n.p); break;
    // Only the type of the proposal travels in this note; after decoding, the rest of n.p holds
    // defaults.
    case 2: w.u32(n.request_type).u32(n.rc).u32(n.p.type); break;
    case 6: put_list(w, n.providers); break;
    case 7:
      w.u32(n.sub_type);
      put_list(w, n.full);
      put_list(w, n.changing);
      put_list(w, n.full_addr);
      put_list(w, n.changing_addr);
      put_opt16(w, n.has_state, n.state);
      break;
    case 9:
      w.u32(n.dc_type);
      put_spec(w, n.own);
      put_spec(w, n.other);
      w.u32(n.seq);
      break;
    case 1: w.u32(n.seq); break;
    default: break;
  }
  return w.take();
}

bool decode_note(Reader& r, Note& n) {
  n = Note{};
  if (!r.u16(n.ntype) || !get_name_or_empty(r, n.group) || !r.u32(n.summary)) return false;
  bool ok = false;
  switch (n.ntype) {
    case 3: case 4: case 5: case 8: ok = get_proposal(r, n.p); break;
    case 2: ok = r.u32(n.request_type) && r.u32(n.rc) && r.u32(n.p.type); break;
    case 6: ok = get_list(r, n.providers); break;
    case 7:
      ok = r.u32(n.sub_type) && get_list(r, n.full) && get_list(r, n.changing) &&
           get_list(r, n.full_addr) && get_list(r, n.changing_addr) &&
           get_opt16(r, n.has_state, n.state, kMaxState);
      break;
    case 9: ok = r.u32(n.dc_type) && get_spec(r, n.own) && get_spec(r, n.other) && r.u32(n.seq); break;
    case 1: ok = r.u32(n.seq); break;
    // Type 10 has no body, so encode_note writes it through its default branch. Any other unlisted
    // type is refused here.
    case 10: ok = true; break;
    default: return false;
  }
  return ok && r.empty();
}

std::vector<uint8_t> encode_reply(const Reply& p) {
  Writer w;
  w.u32(p.id).u32(p.rc).u32(p.a).u32(p.b);
  put_str32(w, p.text);
  return w.take();
}

// Empty text still carries its four length bytes, so the shortest valid reply is 20 bytes: four
// 32-bit numbers and a zero length.
bool decode_reply(Reader& r, Reply& p) {
  p = Reply{};
  return r.u32(p.id) && r.u32(p.rc) && r.u32(p.a) && r.u32(p.b) &&
         get_str32(r, p.text, kMaxRecord) && r.empty();
}

// A bare counter without type or id, so the receiver must know by other means that these bytes are
// a ping.
std::vector<uint8_t> encode_ping(uint32_t seq) {
  Writer w;
  w.u32(seq);
  return w.take();
}

// Each body follows a 16-byte head: magic, version, type and the 64-bit incarnation.
std::vector<uint8_t> encode_msg(const Msg& m) {
  Writer w;
  w.u32(kPeerMagic).u16(kPeerVersion).u16(m.type).u64(m.incarnation);
  switch (m.type) {
    case kMsgPropose:
      put_str16(w, m.group);
      w.u32(m.provider).u32(m.client).u8(m.kind);
      put_attrs(w, m.attrs);
      w.u32(m.phases).u32(m.time_limit);
      put_opt16(w, m.has_state, m.state);
      put_opt32(w, m.has_msg, m.msg);
      put_list(w, m.list);
      break;
    case kMsgVote:
      put_str16(w, m.group);
      w.u32(m.provider).u32(m.number).u32(m.phase).u8(m.vote).u8(m.default_vote);
      put_opt16(w, m.has_state, m.state);
      put_opt32(w, m.has_msg, m.msg);
      break;
    case kMsgFail:
    case kMsgSlow:
      put_list(w, m.list);
      // No count is written for the names; the receiver takes it from the list before them. groups
      // must therefore hold exactly one name for each list entry: two ids, then two names.
      for (auto& g : m.groups) put_str16(w, g);
      break;
    case kMsgTimeout:
      put_str16(w, m.group);
      w.u32(m.number).u32(m.phase);
      break;
    case kMsgSync:
      w.u32(m.seen).u8(m.has_groups ? 1 : 0);
      put_str32(w, m.blob);
      break;
    case kMsgDissolve: w.u64(m.target); break;
    case kMsgQstate: w.u32(m.qstate).u32(m.owner); break;
    case kMsgPrefer: put_list(w, m.list); break;
    case kMsgActive: w.u32(m.qstate); break;
    default: break;
  }
  return w.take();
}

bool decode_msg(Reader& r, Msg& m) {
  m = Msg{};
  uint32_t magic;
  uint16_t version;
  // Magic and version are tested before the type is read, so a message of another peer version is
  // dropped without its body being interpreted.
  if (!r.u32(magic) || magic != kPeerMagic || !r.u16(version) || version != kPeerVersion ||
      !r.u16(m.type) || !r.u64(m.incarnation))
    return false;
  bool ok = false;
  switch (m.type) {
    case kMsgPropose:
      ok = get_name(r, m.group) && r.u32(m.provider) && r.u32(m.client) && r.u8(m.kind) &&
           get_attrs(r, m.attrs) && r.u32(m.phases) && r.u32(m.time_limit) &&
           get_opt16(r, m.has_state, m.state, kMaxState) &&
           get_opt32(r, m.has_msg, m.msg, kMaxMessage) && get_list(r, m.list);
      break;
    case kMsgVote:
      ok = get_name(r, m.group) && r.u32(m.provider) && r.u32(m.number) && r.u32(m.phase) &&
           r.u8(m.vote) && r.u8(m.default_vote) && get_opt16(r, m.has_state, m.state, kMaxState) &&
           get_opt32(r, m.has_msg, m.msg, kMaxMessage);
      break;
    case kMsgFail:
    case kMsgSlow:
      ok = get_list(r, m.list);
      // Sized from the list just read, so that names and list entries pair up by position. If the
      // list failed, ok is already false and no name is read.
      m.groups.resize(m.list.size());
      for (auto& g : m.groups) ok = ok && get_name(r, g);
      break;
    case kMsgTimeout: ok = get_name(r, m.group) && r.u32(m.number) && r.u32(m.phase); break;
    case kMsgSync: {
      uint8_t f = 0;
      // The blob has its own limit of 1,048,576 bytes. Only its length is checked here; its
      // content passes through unparsed.
      ok = r.u32(m.seen) && r.u8(f) && f <= 1 && get_str32(r, m.blob, 1u << 20);
      m.has_groups = f == 1;
      break;
    }
    case kMsgDissolve: ok = r.u64(m.target); break;
    case kMsgQstate: ok = r.u32(m.qstate) && r.u32(m.owner); break;
    case kMsgPrefer: ok = get_list(r, m.list); break;
    // Shares the qstate field with kMsgQstate but sends no owner, which stays at its default.
    case kMsgActive: ok = r.u32(m.qstate); break;
    default: return false;
  }
  return ok && r.empty();
}

}  // namespace vn::gs
