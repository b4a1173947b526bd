/*
 * Cuts a TCP byte stream into checked frames and builds the frames that go out. On the way in, the
 * caller asks for space, reads into tail, commits the count and then takes frames until none is
 * complete; the body of each goes to the read function for its type. Frames and bodies are views
 * into the reader's buffer, not copies. On the way out, each put function appends to the caller's
 * buffer, leaving signing to the caller.
 */
#include <cstring>

#include "vn/bytes.h"
#include "vn/prm.h"
#include "vn/prm_dd.h"

namespace vn::prm::dd {

// Room for two of the largest frames with their length words: 2 * (4 + 4112) = 8232 bytes.
StreamReader::StreamReader() : buf_(2 * (kFrameHead + kMaxFrame)) {}

void StreamReader::reset() {
  start_ = end_ = 0;
  broken_ = false;
}

uint8_t* StreamReader::tail() {
  // The rest moves to the front when the free end could not take a largest frame, which overwrites
  // the views handed out before. With less than one whole frame left over, at least 4116 bytes are
  // free afterwards.
  if (start_ > 0 && (start_ == end_ || buf_.size() - end_ < kFrameHead + kMaxFrame)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return buf_.data() + end_;
}

size_t StreamReader::space() {
  // Moves the rest first, so that the size returned matches the pointer the following tail call
  // gives.
  tail();
  return broken_ ? 0 : buf_.size() - end_;
}

void StreamReader::commit(size_t n) { end_ += n <= buf_.size() - end_ ? n : buf_.size() - end_; }

Check StreamReader::next(Frame& f) {
  if (broken_) return Check::bad_length;
  vn::Reader r(std::span<const uint8_t>(buf_.data() + start_, end_ - start_), vn::Order::big);
  uint32_t len = 0;
  if (!r.u32(len)) return Check::more;
  if (len < kFrameHead || len > kMaxFrame) {
    broken_ = true;
    return Check::bad_length;
  }
  std::span<const uint8_t> whole;
  if (!r.view(len, whole)) return Check::more;
  // The frame is consumed before its head is checked, so a bad type or flag does not leave it at
  // the front.
  start_ += 4 + len;
  vn::Reader h(whole, vn::Order::big);
  uint8_t type = 0, flags = 0;
  uint16_t zero = 0;
  h.u8(type);
  h.u8(flags);
  h.u16(zero);
  if (type < 1 || type > 3) return Check::bad_type;
  if ((flags & ~kSigned) != 0 || zero != 0) return Check::bad_flags;
  f.type = static_cast<Type>(type);
  f.flags = flags;
  size_t body_len = h.remaining();
  // A signed heartbeat has length 40: 36 bytes follow the head, 32 of them the trailer, which
  // leaves a 4-byte body and a signed part of 8.
  if (flags & kSigned) {
    if (body_len < kMac) return Check::bad_body;
    body_len -= kMac;
  }
  std::span<const uint8_t> body, mac;
  h.view(body_len, body);
  h.view(h.remaining(), mac);
  f.body = body;
  f.mac = mac;
  f.signed_part = whole.first(kFrameHead + body_len);
  return Check::ok;
}

Check read_greeting(std::span<const uint8_t> body, Greeting& g) {
  vn::Reader r(body, vn::Order::big);
  uint32_t magic = 0;
  uint16_t n = 0;
  // Filled apart from `g`, which stays untouched when a check fails. The sealed half must end
  // exactly where the body does.
  Greeting t;
  if (!r.u32(magic) || !r.u16(t.version) || !r.u16(t.level) || !r.u64(t.id) || !r.u64(t.inc) || !r.u16(n))
    return Check::bad_body;
  if (magic != kMagic || t.version != kVersion || t.level == 0 || n > kMaxSealed) return Check::bad_body;
  if (!r.view(n, t.sealed) || !r.empty()) return Check::bad_body;
  g = t;
  return Check::ok;
}

Check read_heartbeat(std::span<const uint8_t> body, uint32_t& count) {
  vn::Reader r(body, vn::Order::big);
  if (!r.u32(count) || !r.empty()) return Check::bad_body;
  return Check::ok;
}

Check read_data(std::span<const uint8_t> body, uint32_t& seq, std::span<const uint8_t>& packet) {
  vn::Reader r(body, vn::Order::big);
  if (!r.u32(seq) || seq == 0) return Check::bad_body;
  if (r.remaining() == 0 || r.remaining() > PRM_MAX_PACKET) return Check::bad_body;
  r.view(r.remaining(), packet);
  return Check::ok;
}

namespace {

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
  put_u16(o, static_cast<uint16_t>(v >> 16));
  put_u16(o, static_cast<uint16_t>(v));
}
void put_u64(std::vector<uint8_t>& o, uint64_t v) {
  put_u32(o, static_cast<uint32_t>(v >> 32));
  put_u32(o, static_cast<uint32_t>(v));
}
void frame_head(std::vector<uint8_t>& o, Type t, bool sign) {
  put_u32(o, 0);
  o.push_back(static_cast<uint8_t>(t));
  o.push_back(static_cast<uint8_t>(sign ? kSigned : 0));
  put_u16(o, 0);
}

}  // namespace

// Needs the 4-byte length word already in place at `at`. A finished unsigned heartbeat is 12 bytes
// long and gets length 8.
void close_frame(std::vector<uint8_t>& out, size_t at) {
  uint32_t len = static_cast<uint32_t>(out.size() - at - 4);
  out[at] = static_cast<uint8_t>(len >> 24);
  out[at + 1] = static_cast<uint8_t>(len >> 16);
  out[at + 2] = static_cast<uint8_t>(len >> 8);
  out[at + 3] = static_cast<uint8_t>(len);
}

void put_greeting(std::vector<uint8_t>& out, const Greeting& g) {
  size_t at = out.size();
  frame_head(out, Type::greeting, false);
  put_u32(out, kMagic);
  put_u16(out, g.version);
  put_u16(out, g.level);
  put_u64(out, g.id);
  put_u64(out, g.inc);
  put_u16(out, static_cast<uint16_t>(g.sealed.size()));
  out.insert(out.end(), g.sealed.begin(), g.sealed.end());
  close_frame(out, at);
}

void put_heartbeat(std::vector<uint8_t>& out, uint32_t count, bool sign) {
  size_t at = out.size();
  frame_head(out, Type::heartbeat, sign);
  put_u32(out, count);
  close_frame(out, at);
  if (sign) {
    // The length must count the trailer the caller has yet to append: 4 + 4 + 32 = 40 instead of
    // 8. The upper two bytes are already zero.
    uint32_t len = static_cast<uint32_t>(kFrameHead + 4 + kMac);
    out[at + 2] = static_cast<uint8_t>(len >> 8);
    out[at + 3] = static_cast<uint8_t>(len);
  }
}

void put_data_head(std::vector<uint8_t>& out, uint32_t seq, uint32_t packet_len, bool sign) {
  size_t at = out.size();
  frame_head(out, Type::data, sign);
  put_u32(out, seq);
  // Counts bytes that are not there yet, so the caller must append exactly `packet_len` bytes and,
  // if signed, the trailer. A signed packet of 100 bytes gives 140.
  uint32_t len = static_cast<uint32_t>(kFrameHead + 4 + packet_len + (sign ? kMac : 0));
  out[at] = static_cast<uint8_t>(len >> 24);
  out[at + 1] = static_cast<uint8_t>(len >> 16);
  out[at + 2] = static_cast<uint8_t>(len >> 8);
  out[at + 3] = static_cast<uint8_t>(len);
}

}  // namespace vn::prm::dd
