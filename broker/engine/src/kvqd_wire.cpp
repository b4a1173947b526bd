// The manager stream's byte layouts: checking an identification, composing the daemon's
// messages and stream headers.
#include "kvqd_wire.h"

#include <cstring>

namespace kvqw {

namespace {
constexpr uint32_t kNone = 0xFFFFFFFF;

// Fills up with zeros to the length already declared in the message word; a longer message is not
// cut.
std::vector<uint8_t> take_padded(vn::Writer &w, uint32_t length) {
  if (w.size() < length) w.zeros(length - w.size());
  return w.take();
}
}  // namespace

// Checks the fields in order and returns the first failure, with the offending field in *value.
// That stays 0 for a name failure and for success.
int check_identification(std::span<const uint8_t> s, std::string *name, uint32_t *value,
                         uint16_t *version) {
  vn::Reader r(s, kOrder);
  uint8_t b4 = 0;
  uint32_t total = 0;
  *value = 0;
  // The declared total must equal the bytes given. If it doesn't, byte 4 has not been read yet and
  // *value reports 0.
  if (!r.peek_at(0, total) || total != s.size() || !r.peek_at(4, b4) || b4 != 1) {
    *value = b4;
    return kIdentBadByte4;
  }
  uint32_t count = 0, off0 = 0;
  // The 16-byte header and one 8-byte table entry put the first message at 24. Two entries laid
  // out by stream_header would put it at 32, which fails here.
  if (!r.peek_at(8, count) || count < 1 || !r.peek_at(16, off0) || off0 != 24) {
    *value = off0;
    return kIdentBadOffset;
  }
  uint32_t word = 0;
  if (!r.peek_at(24, word) || (word >> 24) != kNotify) {
    *value = word >> 24;
    return kIdentBadKind;
  }
  uint16_t code = 0;
  if (!r.peek_at(28, code) || code != 0x2001) {
    *value = code;
    return kIdentBadCode;
  }
  // The message's own length bounds the name as much as the stream does.
  uint64_t end = 24ull + (word & kMaxMsgLen);
  // A message claiming 40 bytes in a 60-byte stream would end at 64, so the end is cut to 60.
  if (end > s.size()) end = s.size();
  vn::Reader m(s.data(), static_cast<size_t>(end), kOrder);
  if (version) {
    *version = 0;
    // The result is ignored, so a message too short for a version is not refused for that.
    m.peek_at(24 + 20, *version);
  }
  if (!m.seek(24 + 32) || !m.cstr(*name) || name->empty()) return kIdentBadName;
  return kIdentOk;
}

// Builds only the header and table; the messages must follow in the order of lengths. Lengths 24
// and 20 give a 32-byte header, a total of 76 and offsets 32 and 56.
std::vector<uint8_t> stream_header(std::span<const uint32_t> lengths) {
  vn::Writer w(kOrder);
  uint32_t hdr = kStreamHdr + 8 * static_cast<uint32_t>(lengths.size());
  uint64_t total = hdr;
  for (uint32_t l : lengths) total += l;
  w.u32(static_cast<uint32_t>(total)).u8(1).u8(2).u8(2).u8(0);
  w.u32(static_cast<uint32_t>(lengths.size())).u32(0);
  uint32_t at = hdr;
  for (uint32_t l : lengths) {
    w.u32(at).u32(0);
    at += l;
  }
  return w.take();
}

// Writes 20 bytes. The length must count these as well as what the caller appends, as in 24 for
// four more bytes.
void notify_header(vn::Writer &w, uint32_t length, uint16_t code, uint16_t cp_kind, uint32_t id0,
                   uint32_t id1) {
  w.u32(msg_word(kNotify, length)).u16(code).u16(0).u16(cp_kind).u16(0).u32(id0).u32(id1);
}

std::vector<uint8_t> msg_client_identity(uint16_t idle_time) {
  vn::Writer w(kOrder);
  notify_header(w, 24, 0x1001, 0);
  w.u16(1).u16(idle_time);
  return w.take();
}

std::vector<uint8_t> msg_shmseg(int32_t seg_id) {
  vn::Writer w(kOrder);
  notify_header(w, 24, 0x1002, 0);
  w.i32(seg_id);
  return w.take();
}

std::vector<uint8_t> msg_error_status(uint32_t reason, uint32_t code) {
  vn::Writer w(kOrder);
  notify_header(w, 76, 0x1003, 1);
  w.u32(reason).u32(32).zeros(4);
  // The error block: the code, no identifier, no catalogue, set 0, number 0, no text.
  w.u32(code).u32(kNone).u32(kNone).u32(0).u32(0).u32(kNone).u16(0).zeros(6);
  // 64 bytes are written by now, so 12 zeros complete the declared 76.
  return take_padded(w, 76);
}

std::vector<uint8_t> msg_recovery_complete(uint16_t class_id) {
  vn::Writer w(kOrder);
  // Written out by hand because a 16-bit class id and six zeros take the place of the two id
  // words.
  w.u32(msg_word(kNotify, 20)).u16(0x1006).u16(0).u16(2).u16(0).u16(class_id).zeros(6);
  return w.take();
}

std::vector<uint8_t> msg_status(uint32_t type, std::span<const uint8_t> data) {
  vn::Writer w(kOrder);
  uint32_t len = 32 + static_cast<uint32_t>(data.size());
  notify_header(w, len, 0x1007, 1);
  w.u32(type).u32(0).u32(static_cast<uint32_t>(data.size())).bytes(data);
  return w.take();
}

std::vector<uint8_t> msg_plain(uint16_t code) {
  vn::Writer w(kOrder);
  notify_header(w, 20, code, 1);
  return w.take();
}

std::vector<uint8_t> msg_bind_rccp(std::span<const uint8_t> locale, std::span<const uint16_t> ids) {
  uint32_t L = static_cast<uint32_t>(locale.size());
  uint32_t k = static_cast<uint32_t>(ids.size());
  // The command part has 14 fixed bytes plus two per id, rounded up to 8: three ids need 20 and
  // take 24. The final padding supplies the other 4.
  uint32_t C = (14 + 2 * k + 7) & ~7u;
  uint32_t len = 80 + L + C;
  vn::Writer w(kOrder);
  w.u32(msg_word(kCommand, len)).u32(0).u32(0).u32(0).u32(1).u32(1).u32(0).u32(L);
  // Sixteen words make the locale start at 64. The 16-byte target follows at 64 + L and the
  // command at 80 + L, so a change in any part's size must be carried into these offsets.
  w.u32(kNone).u32(0).u32(64).u32(0).u32(64 + L).u32(0).u32(80 + L).u32(0);
  w.bytes(locale);
  w.u16(1).u16(0).zeros(8).zeros(4);  // the target: the manager control point
  w.u32(C).u16(0x4002).u16(0).u32(k).zeros(2);
  for (uint16_t id : ids) w.u16(id);
  return take_padded(w, len);
}

}  // namespace kvqw
