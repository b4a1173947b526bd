// The provider group's messages: headers, segments, reassembly, payloads, the state value and
// GSL messages. Received bytes go through vn::Reader only.
#include "vn/drm_pgmsg.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "vn/bytes.h"
#include "vn/domainrm_core.h"

namespace domainrm {

namespace {

// Refusals and failures of this file: the errors category, and the tests' sink.
void traceError(uint32_t id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void traceError(uint32_t id, const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_ERRORS, 1, id, "%s", b);
  if (debugSink) debugSink->push_back(b);
}

bool fail(PGMsgFault* fault, PGMsgFault f) {
  if (fault) *fault = f;
  return false;
}

vn::Order orderOf(uint8_t little) { return little ? vn::Order::little : vn::Order::big; }

}  // namespace

// ---- Request codes ----------------------------------------------------------------------

const char* msg_request_name(int request) {
  static const char* const names[] = {"StopDomainRequest",
                                      "RemoveDomainRequest",
                                      "UpdateConfigRequest_WithTopology",
                                      "UpdateConfigRequest_NoTopology",
                                      "StopNodeRequest",
                                      "RemoveNodeRequest",
                                      "StopDomainRequest_Force",
                                      "RemoveDomainRequest_Force",
                                      "StopNodeRequest_Force",
                                      "InformOpQuorumState",
                                      "InformNodeStateChange",
                                      "UpdateConfigRequest_WithTopology_Reconstruct",
                                      "StopMultipleNodesRequest",
                                      "StopMultipleNodesRequest_Force",
                                      "UpdateCSSKRequest",
                                      "EnableCSSKRequest",
                                      "DisableCSSKRequest"};
  if (request >= 0 && request < int(sizeof names / sizeof names[0])) return names[request];
  thread_local char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown message request [%d]", request);
  return unknown;
}

int msg_request_phases(int request) {
  return request == InformOpQuorumState || request == InformNodeStateChange ? 1 : 2;
}

int msg_request_time_limit_sec(int request) {
  switch (request) {
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_NoTopology:
    case UpdateConfigRequest_WithTopology_Reconstruct:
    case StopMultipleNodesRequest:
      return 360;
    default:
      return 180;
  }
}

uint8_t getLocalEndian() { return vn::host_order() == vn::Order::little ? 1 : 0; }

// ---- Faults -----------------------------------------------------------------------------

const char* pgMsgFaultText(PGMsgFault f) {
  switch (f) {
    case PGMsgFault::None: return "no fault";
    case PGMsgFault::Short: return "message shorter than its header or its segment";
    case PGMsgFault::NotGroupMsg: return "not a group message";
    case PGMsgFault::TotalLenNegative: return "totalLen below 0";
    case PGMsgFault::TotalLenTooLarge: return "totalLen above the largest payload";
    case PGMsgFault::SegmentRange: return "segment outside the payload";
    case PGMsgFault::NoState: return "segment without a message being received";
    case PGMsgFault::RequestMismatch: return "segment of another request";
    case PGMsgFault::TotalLenMismatch: return "segment of another totalLen";
    case PGMsgFault::Gap: return "segment not following the previous one";
    case PGMsgFault::NotComplete: return "payload not complete";
    case PGMsgFault::NodeTextTooLong: return "node text too long";
    case PGMsgFault::NodeTextNumber: return "node number of the node text out of range";
    case PGMsgFault::NodeListShort: return "node-number list shorter than its count";
    case PGMsgFault::QuorumStateShort: return "quorum state shorter than 4 bytes";
    case PGMsgFault::QuorumStateRange: return "quorum state outside 0 to 2";
    case PGMsgFault::NodeStateShort: return "node state without its byte";
    case PGMsgFault::AllocFailed: return "payload buffer not allocated";
  }
  return "unknown fault";
}

cu_error_t* pgMsgRejectError(PGMsgFault f, const char* function, int line, const char* file) {
  traceError(300, "%s: provider message refused: %s", function ? function : "", pgMsgFaultText(f));
  return pkg_error(32, 132, function, line, file, nullptr);
}

// ---- Header and segments ----------------------------------------------------------------

void prepare_group_message_flag(groupMessage_hdr_t& hdr, int force) {
  hdr.flag[0] = getLocalEndian();
  hdr.flag[1] = 0;
  if (force) hdr.flag[0] |= kGroupMsgForce;
}

void writeGroupMsgHdr(const groupMessage_hdr_t& hdr, uint8_t little, uint8_t out[kGroupMsgHdrLen]) {
  const vn::Order o = orderOf(little);
  out[0] = uint8_t((hdr.flag[0] & ~kGroupMsgLittleEndian) | (little ? kGroupMsgLittleEndian : 0));
  out[1] = hdr.flag[1];
  out[2] = out[3] = 0;
  vn::store_u32(out + 4, uint32_t(hdr.request), o);
  vn::store_u32(out + 8, uint32_t(hdr.totalLen), o);
  vn::store_u32(out + 12, uint32_t(hdr.startPos), o);
  vn::store_u32(out + 16, uint32_t(hdr.endPos), o);
}

bool readGroupMsgSegment(const void* msg, size_t len, GroupMsgSegment& out, PGMsgFault* fault) {
  out = GroupMsgSegment{};
  vn::Reader r(msg, msg ? len : 0);
  uint8_t f0 = 0, f1 = 0;
  if (!r.u8(f0)) return fail(fault, PGMsgFault::Short);
  if (f0 >= 16) return fail(fault, PGMsgFault::NotGroupMsg);
  out.senderEndian = f0 & kGroupMsgLittleEndian;
  r.set_order(orderOf(out.senderEndian));
  groupMessage_hdr_t& h = out.hdr;
  if (!r.u8(f1) || !r.skip(2) || !r.i32(h.request) || !r.i32(h.totalLen) || !r.i32(h.startPos) || !r.i32(h.endPos))
    return fail(fault, PGMsgFault::Short);
  h.flag[0] = uint8_t((f0 & ~kGroupMsgLittleEndian) | getLocalEndian());
  h.flag[1] = f1;
  if (h.totalLen < 0) return fail(fault, PGMsgFault::TotalLenNegative);
  if (h.totalLen > kMaxGroupMsgTotalLen) return fail(fault, PGMsgFault::TotalLenTooLarge);
  const int64_t start = h.startPos, end = h.endPos;
  if (start < 0 || end >= h.totalLen || end < start - 1) return fail(fault, PGMsgFault::SegmentRange);
  if (!r.view(size_t(end - start + 1), out.data)) return fail(fault, PGMsgFault::Short);
  if (fault) *fault = PGMsgFault::None;
  return true;
}

uint32_t firstSegmentCapacity(uint32_t maxProviderMessageLength) {
  return maxProviderMessageLength > kFirstSegmentReserve ? maxProviderMessageLength - kFirstSegmentReserve : 0;
}

bool buildFirstSegment(int32_t request, std::span<const uint8_t> payload, int force, uint32_t capacity,
                       std::vector<uint8_t>& out) {
  out.clear();
  if (capacity == 0 || payload.size() > size_t(kMaxGroupMsgTotalLen)) return false;
  groupMessage_hdr_t h;
  prepare_group_message_flag(h, force);
  h.request = request;
  h.totalLen = int32_t(payload.size());
  h.startPos = 0;
  const size_t n = std::min<size_t>(capacity, payload.size());
  h.endPos = int32_t(n) - 1;
  out.resize(kGroupMsgHdrLen + n);
  writeGroupMsgHdr(h, getLocalEndian(), out.data());
  if (n) std::memcpy(out.data() + kGroupMsgHdrLen, payload.data(), n);
  return true;
}

bool buildNextSegment(const groupMessage_hdr_t& received, std::span<const uint8_t> payload,
                      std::vector<uint8_t>& out) {
  out.clear();
  if (received.totalLen < 0 || payload.size() != size_t(received.totalLen) || received.endPos < -1) return false;
  const int64_t start = int64_t(received.endPos) + 1;
  if (start >= received.totalLen) return false;
  int64_t end = int64_t(received.endPos) + int64_t(kGroupMsgDataLen);
  if (end >= received.totalLen) end = received.totalLen - 1;
  groupMessage_hdr_t h;
  prepare_group_message_flag(h, received.flag[0] & kGroupMsgForce);
  h.request = received.request;
  h.totalLen = received.totalLen;
  h.startPos = int32_t(start);
  h.endPos = int32_t(end);
  out.assign(kGroupMsgSendLen, 0);
  writeGroupMsgHdr(h, getLocalEndian(), out.data());
  std::memcpy(out.data() + kGroupMsgHdrLen, payload.data() + start, size_t(end - start + 1));
  return true;
}

// ---- Reassembly -------------------------------------------------------------------------

std::span<const uint8_t> groupMessage_receive_t::payload() const {
  if (!complete()) return {};
  return {data.data(), data.size()};
}

std::unique_ptr<groupMessage_receive_t> allocateMessageBuffer(const GroupMsgSegment& first, PGMsgFault* fault) {
  std::unique_ptr<groupMessage_receive_t> s;
  try {
    s = std::make_unique<groupMessage_receive_t>();
  } catch (const std::bad_alloc&) {
    traceError(301, "Cannot allocate memory for receiver message buffer.");
    fail(fault, PGMsgFault::AllocFailed);
    return nullptr;
  }
  s->flag[0] = first.hdr.flag[0];
  s->flag[1] = first.hdr.flag[1];
  s->request = first.hdr.request;
  s->totalLen = first.hdr.totalLen;
  s->endPos = -1;
  s->origMsgEndian = first.senderEndian;
  if (s->totalLen > 0) {
    try {
      s->data.assign(size_t(s->totalLen), 0);
    } catch (const std::bad_alloc&) {
      traceError(302, "Cannot allocate memory for message buffer totalLen=%d.", s->totalLen);
      fail(fault, PGMsgFault::AllocFailed);
      return nullptr;
    }
  }
  if (fault) *fault = PGMsgFault::None;
  return s;
}

int accumulateMessage(groupMessage_receive_t& state, const GroupMsgSegment& seg, PGMsgFault* fault) {
  const groupMessage_hdr_t& h = seg.hdr;
  PGMsgFault f = PGMsgFault::None;
  if (h.request != state.request)
    f = PGMsgFault::RequestMismatch;
  else if (h.totalLen != state.totalLen || state.data.size() != size_t(state.totalLen))
    f = PGMsgFault::TotalLenMismatch;
  else if (int64_t(h.startPos) != int64_t(state.endPos) + 1)
    f = PGMsgFault::Gap;
  else if (seg.data.size() != size_t(int64_t(h.endPos) - h.startPos + 1) || h.endPos >= state.totalLen)
    f = PGMsgFault::SegmentRange;
  if (f != PGMsgFault::None) {
    traceError(303,
               "Internal error: receiver buffer is not sufficient to hold the newly received data segment. "
               "(%s: request=%d totalLen=%d startPos=%d endPos=%d; buffered request=%d totalLen=%d endPos=%d)",
               pgMsgFaultText(f), h.request, h.totalLen, h.startPos, h.endPos, state.request, state.totalLen,
               state.endPos);
    fail(fault, f);
    return 1;
  }
  if (!seg.data.empty()) std::memcpy(state.data.data() + h.startPos, seg.data.data(), seg.data.size());
  state.flag[0] = h.flag[0];
  state.flag[1] = h.flag[1];
  state.endPos = h.endPos;
  state.origMsgEndian = seg.senderEndian;
  if (fault) *fault = PGMsgFault::None;
  return 0;
}

PGMsgReceive receiveGroupMessage(std::unique_ptr<groupMessage_receive_t>& state, const void* msg, size_t len,
                                 GroupMsgSegment* segOut, PGMsgFault* fault) {
  GroupMsgSegment seg;
  PGMsgFault f = PGMsgFault::None;
  const bool ok = readGroupMsgSegment(msg, len, seg, &f);
  if (segOut) *segOut = seg;
  if (!ok) {
    traceError(304, "provider message refused: %s (request=%d totalLen=%d startPos=%d endPos=%d, %zu bytes)",
               pgMsgFaultText(f), seg.hdr.request, seg.hdr.totalLen, seg.hdr.startPos, seg.hdr.endPos, len);
    // A first segment of a new message that is refused leaves nothing of the old one behind.
    if (len >= kGroupMsgHdrLen && f != PGMsgFault::NotGroupMsg && seg.hdr.startPos == 0) state.reset();
    fail(fault, f);
    return PGMsgReceive::Refused;
  }
  if (seg.hdr.startPos == 0) {
    state.reset();
    state = allocateMessageBuffer(seg, &f);
    if (!state) {
      fail(fault, f);
      return PGMsgReceive::Refused;
    }
  } else if (!state) {
    traceError(305, "segment startPos=%d of request %d without a message being received", seg.hdr.startPos,
               seg.hdr.request);
    fail(fault, PGMsgFault::NoState);
    return PGMsgReceive::Refused;
  }
  if (accumulateMessage(*state, seg, &f) != 0) {
    if (seg.hdr.startPos == 0) state.reset();
    fail(fault, f);
    return PGMsgReceive::Refused;
  }
  if (fault) *fault = PGMsgFault::None;
  return state->complete() ? PGMsgReceive::Complete : PGMsgReceive::Stored;
}

bool stopPayloadReady(const groupMessage_receive_t* state, PGMsgFault* fault) {
  if (!state) return fail(fault, PGMsgFault::NoState);
  if (!state->complete()) return fail(fault, PGMsgFault::NotComplete);
  if (fault) *fault = PGMsgFault::None;
  return true;
}

namespace {
// The bytes as hex lines of 32, for the debug trace.
void traceBytes(std::span<const uint8_t> b) {
  char line[3 * 32 + 1];
  for (size_t at = 0; at < b.size(); at += 32) {
    size_t n = std::min<size_t>(32, b.size() - at);
    for (size_t i = 0; i < n; ++i) std::snprintf(line + 3 * i, 4, "%02x ", b[at + i]);
    debugf(6, "%06zx: %s", at, line);
  }
}
}  // namespace

void recordBuffer(const GroupMsgSegment& seg, const char* title) {
  if (!chkdbglevel(6) && !debugSink) return;
  debugf(6, "----- (CURRENTLY SENT SEGMENT) %s ----- ", title ? title : "");
  debugf(6, "request=%d", seg.hdr.request);
  debugf(6, "totalLen=%d", seg.hdr.totalLen);
  debugf(6, "startPos=%d", seg.hdr.startPos);
  debugf(6, "endPos=%d", seg.hdr.endPos);
  traceBytes(seg.data);
}

void recordBuffer(const groupMessage_receive_t& state, const char* title) {
  if (!chkdbglevel(6) && !debugSink) return;
  debugf(6, "----- (ACCUMULATED MESSAGE BUFFER) %s ----- ", title ? title : "");
  debugf(6, "request=%d", state.request);
  debugf(6, "totalLen=%d", state.totalLen);
  debugf(6, "endPos=%d", state.endPos);
  traceBytes({state.data.data(), state.data.size()});
}

// ---- Payloads ---------------------------------------------------------------------------

bool encode_stop_request_message(int32_t nodeNumber, std::string_view nodeName, std::string& out) {
  char num[16];
  std::snprintf(num, sizeof num, "%d-", nodeNumber);
  out.clear();
  if (std::strlen(num) + nodeName.size() > kMaxNodeTextLen) return false;
  out = num;
  out.append(nodeName);
  return true;
}

bool decode_stop_request_message(std::span<const uint8_t> payload, int32_t& nodeNumber, std::string& nodeName,
                                 PGMsgFault* fault) {
  nodeNumber = 0;
  nodeName.clear();
  vn::Reader r(payload);
  std::string text;
  if (payload.size() > kMaxNodeTextLen || !r.str(payload.size(), text)) {
    traceError(306, "node text of %zu bytes refused", payload.size());
    return fail(fault, PGMsgFault::NodeTextTooLong);
  }
  if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) break;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) {
    traceError(307, "node text \"%.40s\" refused: number out of range", text.c_str());
    return fail(fault, PGMsgFault::NodeTextNumber);
  }
  nodeNumber = int32_t(v);
  if (size_t h = text.find('-'); h != std::string::npos) nodeName = text.substr(h + 1);
  if (fault) *fault = PGMsgFault::None;
  return true;
}

bool encode_stop_multiple_request_message(const std::vector<int32_t>& nodes, std::vector<uint8_t>& out) {
  out.clear();
  if (nodes.size() > size_t(kMaxStopNodes)) return false;
  vn::Writer w(vn::host_order());
  w.reserve(4 + 4 * nodes.size());
  w.i32(int32_t(nodes.size()));
  for (int32_t n : nodes) w.i32(n);
  out = w.take();
  return true;
}

bool decode_stop_multiple_request_message(uint8_t msgEndian, std::span<const uint8_t> data,
                                          std::vector<int32_t>& nodes, PGMsgFault* fault) {
  nodes.clear();
  if (fault) *fault = PGMsgFault::None;
  if (data.empty()) {
    debugf(1, "decode_stop_multiple_request_message: no node list");
    return true;
  }
  vn::Reader r(data, orderOf(msgEndian & 1));
  int32_t count = 0;
  if (!r.i32(count)) {
    traceError(308, "node-number list of %zu bytes refused", data.size());
    return fail(fault, PGMsgFault::NodeListShort);
  }
  debugf(1, "decode_stop_multiple_request_message: count=%d", count);
  if (count < 0 || count > kMaxStopNodes) return true;
  if (r.remaining() / 4 < size_t(count)) {
    traceError(308, "node-number list of %zu bytes for %d nodes refused", data.size(), count);
    return fail(fault, PGMsgFault::NodeListShort);
  }
  nodes.resize(size_t(count));
  for (int32_t& n : nodes) r.i32(n);
  return true;
}

void encodeOpQuorumState(uint32_t state, uint8_t out[4]) { vn::store_u32(out, state, vn::host_order()); }

bool decodeOpQuorumState(uint8_t msgEndian, std::span<const uint8_t> data, uint32_t& state, PGMsgFault* fault) {
  state = 0;
  vn::Reader r(data, orderOf(msgEndian & 1));
  if (!r.u32(state)) {
    traceError(309, "quorum-state announcement of %zu bytes dropped", data.size());
    return fail(fault, PGMsgFault::QuorumStateShort);
  }
  if (state > 2) {
    traceError(310, "quorum-state announcement of state %u dropped", state);
    state = 0;
    return fail(fault, PGMsgFault::QuorumStateRange);
  }
  if (fault) *fault = PGMsgFault::None;
  return true;
}

bool decodeNodeState(std::span<const uint8_t> data, uint8_t& state, PGMsgFault* fault) {
  state = 0;
  vn::Reader r(data);
  if (!r.u8(state)) {
    traceError(311, "node-state announcement without its byte dropped");
    return fail(fault, PGMsgFault::NodeStateShort);
  }
  if (fault) *fault = PGMsgFault::None;
  return true;
}

// ---- Group state value ------------------------------------------------------------------

void packState(uint64_t version, uint8_t out[kStateValueLen], uint32_t* len) {
  vn::store_u64(out, version, vn::Order::big);
  if (len) *len = kStateValueLen;
}

int unpackState(const void* state, size_t len, uint64_t* version) {
  vn::Reader r(state, state ? len : 0, vn::Order::big);
  uint64_t v = 0;
  int format = -1;
  uint32_t word = 0;
  if (r.size() == kStateValueLen)
    format = 1;
  else if (r.size() > kStateValueLen && r.peek_at(kStateValueLen, word))
    format = int(word);
  if ((format == 1 || format == 2) && !r.u64(v)) v = 0;
  if (version) *version = (format == 1 || format == 2) ? v : 0;
  return format;
}

// ---- GSL messages -----------------------------------------------------------------------

namespace {

vn::Order gslOrder(uint8_t sourceEnv) { return (sourceEnv & kGSLLittleEndian) ? vn::Order::little : vn::Order::big; }
uint8_t gslLocalEnv(uint8_t sourceEnv) {
  return uint8_t((sourceEnv & ~kGSLLittleEndian) | (getLocalEndian() ? kGSLLittleEndian : 0));
}

struct GSLArg {
  uint32_t type = 0;
  uint64_t value = 0;  // types 0 and 5: the 32-bit value
};

// A GSL message read by its order bit, every field and offset inside `length`.
struct GSLParsed {
  GSLMsgHdr hdr;
  size_t rawLen = 0;  // the whole received length
  bool isError = false;
  uint32_t initiator = 0;
  int32_t errorId = 0;
  int32_t msgset = 0, msgnum = 0;
  uint16_t ffdcOfs = 0, msgcatOfs = 0, defmsgOfs = 0;
  std::vector<GSLArg> args;
};

bool readHdr(vn::Reader& r, GSLMsgHdr& h) {
  uint8_t lc[8];
  if (!r.u8(h.sourceEnv) || h.sourceEnv < 16 || !r.u8(h.version)) return false;
  r.set_order(gslOrder(h.sourceEnv));
  if (!r.u16(h.reqCode) || !r.u32(h.length) || !r.u64(h.nodeId) || !r.u32(h.nodeNumber) || !r.skip(2) ||
      !r.bytes(lc, sizeof lc) || !r.skip(2))
    return false;
  h.lcMessage.assign(reinterpret_cast<const char*>(lc), strnlen(reinterpret_cast<const char*>(lc), kGSLShortTextLen));
  return h.length >= kGSLHdrLen && h.length <= r.size();
}

// A string offset: 0 (none), or a text NUL-terminated before `length`.
bool stringAt(const vn::Reader& msg, uint32_t ofs, std::optional<std::string>* out) {
  if (ofs == 0) return true;
  vn::Reader r = msg;
  std::string s;
  if (!r.seek(ofs) || !r.cstr(s)) return false;
  if (out) *out = std::move(s);
  return true;
}

std::optional<GSLParsed> parseGSL(const void* msg, size_t len) {
  GSLParsed p;
  p.rawLen = len;
  vn::Reader all(msg, msg ? len : 0);
  if (!readHdr(all, p.hdr)) return std::nullopt;
  if (p.hdr.reqCode != kGSLErrorReqCode) return p;
  p.isError = true;
  // Everything of an error message lies inside its `length`.
  vn::Reader m(msg, p.hdr.length, gslOrder(p.hdr.sourceEnv));
  uint16_t argcnt = 0;
  if (!m.seek(kGSLHdrLen) || !m.u32(p.initiator) || !m.i32(p.errorId) || !m.i32(p.msgset) || !m.i32(p.msgnum) ||
      !m.u16(p.ffdcOfs) || !m.u16(p.msgcatOfs) || !m.u16(p.defmsgOfs) || !m.u16(argcnt))
    return std::nullopt;
  if (m.remaining() / kGSLErrArgLen < argcnt) return std::nullopt;
  p.args.resize(argcnt);
  for (GSLArg& a : p.args) {
    uint32_t v32 = 0;
    if (!m.u32(a.type) || !m.skip(4)) return std::nullopt;
    switch (a.type) {
      case CU_ERROR_ARG_INT:
      case CU_ERROR_ARG_CHAR_STR:
        if (!m.u32(v32) || !m.skip(4)) return std::nullopt;
        a.value = v32;
        break;
      case CU_ERROR_ARG_LONG:
      case CU_ERROR_ARG_LONG_LONG:
      case CU_ERROR_ARG_DOUBLE:
      case CU_ERROR_ARG_VOID_PTR:
        if (!m.u64(a.value)) return std::nullopt;
        break;
      default:
        if (!m.skip(8)) return std::nullopt;
        break;
    }
  }
  vn::Reader whole(msg, p.hdr.length);
  for (uint32_t ofs : {uint32_t(p.ffdcOfs), uint32_t(p.msgcatOfs), uint32_t(p.defmsgOfs)})
    if (!stringAt(whole, ofs, nullptr)) return std::nullopt;
  for (const GSLArg& a : p.args)
    if (a.type == CU_ERROR_ARG_CHAR_STR && !stringAt(whole, uint32_t(a.value), nullptr)) return std::nullopt;
  return p;
}

void writeHdr(vn::Writer& w, const GSLMsgHdr& h) {
  w.u8(h.sourceEnv).u8(h.version).u16(h.reqCode).u32(h.length).u64(h.nodeId).u32(h.nodeNumber).u16(0);
  uint8_t lc[8] = {};
  std::memcpy(lc, h.lcMessage.data(), std::min(h.lcMessage.size(), kGSLShortTextLen));
  w.bytes(lc, sizeof lc).u16(0);
}

void writeArg(vn::Writer& w, const GSLArg& a) {
  w.u32(a.type).u32(0);
  switch (a.type) {
    case CU_ERROR_ARG_INT:
    case CU_ERROR_ARG_CHAR_STR:
      w.u32(uint32_t(a.value)).u32(0);
      break;
    case CU_ERROR_ARG_LONG:
    case CU_ERROR_ARG_LONG_LONG:
    case CU_ERROR_ARG_DOUBLE:
    case CU_ERROR_ARG_VOID_PTR:
      w.u64(a.value);
      break;
    default:
      w.u64(0);
      break;
  }
}

size_t slotLen(size_t textLen) { return (textLen + 4) & ~size_t(3); }

}  // namespace

bool isGSLMsgHdr(const void* msg, size_t len) {
  vn::Reader r(msg, msg ? len : 0);
  uint8_t b = 0;
  return r.u8(b) && b >= 16;
}

GSLMsgHdr initGSLMsgHdr(uint16_t reqCode, uint32_t length, std::string_view lcMessage, const GSLSender& sender) {
  GSLMsgHdr h;
  h.sourceEnv = gslLocalEnv(kGSLSourceEnv);
  h.version = kGSLVersion;
  h.reqCode = reqCode;
  h.length = length;
  h.nodeId = sender.nodeId;
  h.nodeNumber = sender.nodeNumber;
  h.lcMessage = std::string(lcMessage.substr(0, kGSLShortTextLen));
  if (size_t z = h.lcMessage.find('\0'); z != std::string::npos) h.lcMessage.resize(z);
  return h;
}

bool readGSLMsgHdr(const void* msg, size_t len, GSLMsgHdr& out) {
  vn::Reader r(msg, msg ? len : 0);
  out = GSLMsgHdr{};
  return readHdr(r, out);
}

std::vector<uint8_t> buildGSLErrorMsg(uint32_t initiator, const cu_error_t* err, std::string_view lcMessage,
                                      const GSLSender& sender) {
  if (!err || err->cu_arg_cnt > 0xFFFF || (err->cu_arg_cnt && !err->cu_args)) return {};
  const uint32_t argcnt = err->cu_arg_cnt;
  // The texts in their order and where each goes.
  std::vector<std::string_view> texts;
  size_t at = kGSLErrorFixedLen + kGSLErrArgLen * argcnt;
  uint32_t ofs[3] = {0, 0, 0};
  const char* opt[3] = {err->cu_ffdc_id, err->cu_msg_cat, err->cu_msg_default};
  for (int i = 0; i < 3; ++i) {
    if (!opt[i]) continue;
    if (at > 0xFFFF) return {};
    ofs[i] = uint32_t(at);
    texts.emplace_back(opt[i]);
    at += slotLen(texts.back().size());
  }
  std::vector<GSLArg> args(argcnt);
  for (uint32_t i = 0; i < argcnt; ++i) {
    const cu_error_arg_t& a = err->cu_args[i];
    GSLArg& g = args[i];
    g.type = uint32_t(a.cu_arg_type);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT: g.value = uint32_t(a.cu_arg_value.cu_arg_int); break;
      case CU_ERROR_ARG_LONG: g.value = uint64_t(int64_t(a.cu_arg_value.cu_arg_long)); break;
      case CU_ERROR_ARG_LONG_LONG: g.value = uint64_t(int64_t(a.cu_arg_value.cu_arg_long_long)); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&g.value, &a.cu_arg_value.cu_arg_double, 8); break;
      case CU_ERROR_ARG_VOID_PTR:
        g.value = uint64_t(int64_t(reinterpret_cast<intptr_t>(a.cu_arg_value.cu_arg_void_ptr)));
        break;
      case CU_ERROR_ARG_CHAR_STR:
        if (a.cu_arg_value.cu_arg_char_str) {
          if (at > 0xFFFFFFFFu) return {};
          g.value = at;
          texts.emplace_back(a.cu_arg_value.cu_arg_char_str);
          at += slotLen(texts.back().size());
        }
        break;
      default: break;
    }
  }
  if (at > 0xFFFFFFFFu) return {};
  vn::Writer w(vn::host_order());
  w.reserve(at);
  writeHdr(w, initGSLMsgHdr(kGSLErrorReqCode, uint32_t(at), lcMessage, sender));
  w.u32(initiator).i32(err->cu_error_id).i32(err->cu_msg_set).i32(err->cu_msg_num);
  w.u16(uint16_t(ofs[0])).u16(uint16_t(ofs[1])).u16(uint16_t(ofs[2])).u16(uint16_t(argcnt));
  for (const GSLArg& g : args) writeArg(w, g);
  for (std::string_view t : texts) {
    w.str(t);
    w.zeros(slotLen(t.size()) - t.size());
  }
  return w.take();
}

int convertErrorToGSLMsg(uint32_t initiator, const cu_error_t* err, const GSLSender& sender,
                         std::vector<uint8_t>& msg) {
  msg = err ? buildGSLErrorMsg(initiator, err, "", sender) : std::vector<uint8_t>{};
  return 0;
}

int byteSwapGSLMsg(std::span<uint8_t> msg) {
  std::optional<GSLParsed> p = parseGSL(msg.data(), msg.size());
  if (!p) {
    traceError(312, "GSL message of %zu bytes refused", msg.size());
    return -1;
  }
  if (gslOrder(p->hdr.sourceEnv) == vn::host_order()) return 0;
  // Rewritten in local order: the fixed fields and entries anew, the rest as it came.
  GSLMsgHdr h = p->hdr;
  h.sourceEnv = gslLocalEnv(h.sourceEnv);
  vn::Writer w(vn::host_order());
  writeHdr(w, h);
  size_t done = kGSLHdrLen;
  if (p->isError) {
    w.u32(p->initiator).i32(p->errorId).i32(p->msgset).i32(p->msgnum);
    w.u16(p->ffdcOfs).u16(p->msgcatOfs).u16(p->defmsgOfs).u16(uint16_t(p->args.size()));
    for (const GSLArg& a : p->args) writeArg(w, a);
    done = w.size();
  }
  std::vector<uint8_t> out = w.take();
  // The 8 bytes of lcMessage and the padding after it go back as they came.
  uint8_t lc[10];
  vn::Reader r(msg.data(), msg.size());
  if (!r.seek(22) || !r.bytes(lc, sizeof lc) || out.size() != done) return -1;
  std::memcpy(msg.data(), out.data(), done);
  std::memcpy(msg.data() + 22, lc, sizeof lc);
  return 0;
}

int convertGSLMsgToError(const void* msg, size_t len, cu_error_t** err) {
  if (err) *err = nullptr;
  std::optional<GSLParsed> p = parseGSL(msg, len);
  if (!p) {
    traceError(312, "GSL message of %zu bytes refused", len);
    return -1;
  }
  if (!p->isError) return -1;
  vn::Reader whole(msg, p->hdr.length);
  std::optional<std::string> ffdc, cat, def;
  stringAt(whole, p->ffdcOfs, &ffdc);
  stringAt(whole, p->msgcatOfs, &cat);
  stringAt(whole, p->defmsgOfs, &def);
  std::vector<std::optional<std::string>> strs(p->args.size());
  std::vector<cu_error_arg_t> args(p->args.size());
  for (size_t i = 0; i < p->args.size(); ++i) {
    const GSLArg& g = p->args[i];
    cu_error_arg_t& a = args[i];
    a.cu_arg_type = cu_error_arg_type_t(g.type);
    std::memset(&a.cu_arg_value, 0, sizeof a.cu_arg_value);
    switch (g.type) {
      case CU_ERROR_ARG_INT: a.cu_arg_value.cu_arg_int = int32_t(uint32_t(g.value)); break;
      case CU_ERROR_ARG_LONG: a.cu_arg_value.cu_arg_long = long(int64_t(g.value)); break;
      case CU_ERROR_ARG_LONG_LONG: a.cu_arg_value.cu_arg_long_long = (long long)(int64_t(g.value)); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&a.cu_arg_value.cu_arg_double, &g.value, 8); break;
      case CU_ERROR_ARG_VOID_PTR:
        a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(intptr_t(int64_t(g.value)));
        break;
      case CU_ERROR_ARG_CHAR_STR:
        stringAt(whole, uint32_t(g.value), &strs[i]);
        a.cu_arg_value.cu_arg_char_str = strs[i] ? strs[i]->c_str() : nullptr;
        break;
      default: break;
    }
  }
  cu_error_t* e = nullptr;
  if (cu_apkg_error_1(&e, p->errorId, ffdc ? ffdc->c_str() : nullptr, cat ? cat->c_str() : nullptr, p->msgset,
                      p->msgnum, def ? def->c_str() : nullptr, args.empty() ? nullptr : args.data(),
                      uint32_t(args.size())) != 0)
    e = nullptr;
  if (err)
    *err = e;
  else
    cu_rel_error_1(e);
  return 0;
}

}  // namespace domainrm
