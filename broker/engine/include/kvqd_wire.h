/* The resource-manager stream, both directions: the stream header and its offset table,
 * the message word, the headers of notifications and responses, and the messages the
 * daemon composes. Both ends run on one node: every integer is in the host's order.
 *
 * These functions hold no daemon state; the manager connections (kvqd_kvq.h) call them, and
 * so do the fuzz targets and benchmarks. Every received byte is read through vn::Reader. */
#ifndef KVQD_WIRE_H
#define KVQD_WIRE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vn/bytes.h"

namespace kvqw {

constexpr vn::Order kOrder = vn::host_order();
constexpr uint32_t kStreamHdr = 16;    // then 8 bytes per message
constexpr uint32_t kNotifyHdr = 20;    // body of a notification
constexpr uint32_t kResponseHdr = 40;  // body of a response
constexpr uint32_t kMaxMsgLen = 0xFFFFFF;

enum MsgKind : uint8_t { kNotify = 1, kCommand = 2, kResponse = 3 };

/* Parse results of a received stream. 1-3 are the daemon's codes for a message beyond the
 * stream and a wrong kind; 4 and 5 refuse, before anything is read, a stream whose offset
 * table does not fit and a message too short for its kind's header. */
enum ParseResult {
  kMsgWordPastEnd = 1,
  kMsgPastEnd = 2,
  kBadKind = 3,
  kTableDoesNotFit = 4,
  kMsgTooShort = 5,
};

inline uint32_t msg_word(uint8_t kind, uint32_t len) { return (uint32_t(kind) << 24) | (len & kMaxMsgLen); }

/* One received message: its place in the stream and a reader over exactly its bytes. */
struct Msg {
  uint32_t index;
  uint32_t offset;
  uint32_t length;
  uint8_t kind;
  vn::Reader r;  // positioned at 0, bounded by the message length
  uint16_t code() const {
    uint16_t c = 0;
    r.peek_at(4, c);
    return c;
  }
};

/* Walks a whole received stream: the header, the offset table, and every message in order,
 * handing each to `f` (int f(Msg&)), stopping at the first non-zero result. *failed is the
 * index of the message that failed (the count for a table that does not fit). */
template <typename F>
int walk_stream(std::span<const uint8_t> s, F &&f, uint32_t *failed) {
  vn::Reader r(s, kOrder);
  uint32_t total = 0, count = 0;
  *failed = 0;
  if (!r.peek_at(0, total) || total != s.size() || !r.peek_at(8, count)) return kTableDoesNotFit;
  if (uint64_t(kStreamHdr) + 8ull * count > total) {
    *failed = count;
    return kTableDoesNotFit;
  }
  for (uint32_t i = 0; i < count; ++i) {
    *failed = i;
    uint32_t off = 0, word = 0;
    r.peek_at(kStreamHdr + 8ull * i, off);
    if (uint64_t(off) + 4 > total) return kMsgWordPastEnd;
    r.peek_at(off, word);
    uint32_t len = word & kMaxMsgLen;
    if (uint64_t(off) + len > total) return kMsgPastEnd;
    uint8_t kind = uint8_t(word >> 24);
    if (kind != kNotify && kind != kResponse) return kBadKind;
    if (len < (kind == kNotify ? kNotifyHdr : kResponseHdr)) return kMsgTooShort;
    Msg m{i, off, len, kind, vn::Reader(s.data() + off, len, kOrder)};
    int rc = f(m);
    if (rc != 0) return rc;
  }
  return 0;
}

/* The identification stream a starting manager sends to the daemon's manager server. */
constexpr uint32_t kIdentMax = 1024;  // a name and a few words
enum IdentResult { kIdentOk = 0, kIdentBadByte4, kIdentBadOffset, kIdentBadKind, kIdentBadCode, kIdentBadName };
/* Checks it in the daemon's order (byte 4, offset 0, kind, code, name). On failure
 * *value is what was found (the byte, the offset, the kind, the code; 0 for the name). */
int check_identification(std::span<const uint8_t> s, std::string *name, uint32_t *value,
                         uint16_t *version);

/* ---- composing (daemon to manager) --------------------------------------------------------- */

/* The header of a stream of messages with the given lengths. */
std::vector<uint8_t> stream_header(std::span<const uint32_t> lengths);
/* The header of one notification: code, control-point kind and identifier words. */
void notify_header(vn::Writer &w, uint32_t length, uint16_t code, uint16_t cp_kind,
                   uint32_t id0 = 0, uint32_t id1 = 0);

std::vector<uint8_t> msg_client_identity(uint16_t idle_time);               // 0x1001
std::vector<uint8_t> msg_shmseg(int32_t seg_id);                            // 0x1002
std::vector<uint8_t> msg_error_status(uint32_t reason, uint32_t code);      // 0x1003
std::vector<uint8_t> msg_recovery_complete(uint16_t class_id);              // 0x1006
std::vector<uint8_t> msg_status(uint32_t type, std::span<const uint8_t> data);  // 0x1007
std::vector<uint8_t> msg_plain(uint16_t code);                              // 0x1008-0x100A
/* The class-control-point bind command (0x4002), with the daemon's locale block. */
std::vector<uint8_t> msg_bind_rccp(std::span<const uint8_t> locale, std::span<const uint16_t> ids);

}  // namespace kvqw

#endif
