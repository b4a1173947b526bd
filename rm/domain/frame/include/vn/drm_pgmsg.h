// The provider group's messages without group services: the 20-byte group-message header, the
// cutting of a payload into segments and their reassembly, the payloads the daemon builds itself
// (node text, node-number list, quorum state, node state), the group state value, and the GSL
// message a rejecting daemon attaches to its vote. Every received byte is read through
// vn::Reader; a message that does not hold together is refused, never read past its end.
#ifndef VN_DRM_PGMSG_H
#define VN_DRM_PGMSG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vn/cu_error.h"

namespace domainrm {

// ---- Request codes ----------------------------------------------------------------------

enum GroupMessageRequest : int32_t {
  StopDomainRequest = 0,
  RemoveDomainRequest = 1,
  UpdateConfigRequest_WithTopology = 2,
  UpdateConfigRequest_NoTopology = 3,
  StopNodeRequest = 4,
  RemoveNodeRequest = 5,
  StopDomainRequest_Force = 6,
  RemoveDomainRequest_Force = 7,
  StopNodeRequest_Force = 8,
  InformOpQuorumState = 9,
  InformNodeStateChange = 10,
  UpdateConfigRequest_WithTopology_Reconstruct = 11,
  StopMultipleNodesRequest = 12,
  StopMultipleNodesRequest_Force = 13,
  UpdateCSSKRequest = 14,
  EnableCSSKRequest = 15,
  DisableCSSKRequest = 16,
};

// The request's name; "Unknown message request [%d]" for any other code (one buffer per thread,
// valid until the thread's next unknown code).
const char* msg_request_name(int request);
// What the proposer asks of group services: 1 phase for 9 and 10, else 2; 360 s for 2, 3, 11
// and 12, else 180 s.
int msg_request_phases(int request);
int msg_request_time_limit_sec(int request);

// 1 on a little-endian machine, else 0: bit 0 of flag byte 0.
uint8_t getLocalEndian();

// ---- Group-message header and segments --------------------------------------------------

constexpr size_t kGroupMsgHdrLen = 20;
constexpr size_t kGroupMsgDataLen = 1984;                                   // data area of a later segment
constexpr size_t kGroupMsgSendLen = kGroupMsgHdrLen + kGroupMsgDataLen;     // 2004: a later segment
constexpr uint8_t kGroupMsgLittleEndian = 0x01;                            // flag byte 0, bit 0
constexpr uint8_t kGroupMsgForce = 0x02;                                   // flag byte 0, bit 1
// Group services keeps this much of its provider-message limit for itself: the first segment
// holds at most max_provider_message_length - 64 payload bytes.
constexpr uint32_t kFirstSegmentReserve = 64;
// The largest payload a receiver buffers (and a proposer sends), all segments together: 16 MiB.
// A configuration update of a full domain (2047 nodes with their interfaces) is a few MiB; the
// sender's totalLen is a signed 32-bit number a receiver would otherwise allocate as it reads.
constexpr int32_t kMaxGroupMsgTotalLen = 16 * 1024 * 1024;

// The header in local order. `flag[0]` bit 0 then names this machine's order (as after the
// header's conversion); the sender's order is kept apart where it matters.
struct groupMessage_hdr_t {
  uint8_t flag[2] = {0, 0};
  int32_t request = 0;
  int32_t totalLen = 0;
  int32_t startPos = 0;
  int32_t endPos = -1;
};

// One received segment: its header (local order), the sender's order bit, and a view of its
// endPos - startPos + 1 payload bytes (empty for an empty segment) inside the received message.
struct GroupMsgSegment {
  groupMessage_hdr_t hdr;
  uint8_t senderEndian = 0;  // bit 0 of the arriving flag byte 0
  std::span<const uint8_t> data;
  bool force() const { return (hdr.flag[0] & kGroupMsgForce) != 0; }
};

// Why a segment or a payload was refused; every refusal is traced with its text. A refused
// segment of an n-phase step is answered with a reject vote carrying 2632-132
// (pgMsgRejectError); in an approval or rejection it is traced and nothing is undone.
enum class PGMsgFault {
  None = 0,
  Short,             // fewer bytes than the header, or than the segment's own length
  NotGroupMsg,       // flag byte 0 of 16 or more: a GSL message
  TotalLenNegative,  // totalLen below 0
  TotalLenTooLarge,  // totalLen above kMaxGroupMsgTotalLen
  SegmentRange,      // startPos below 0, endPos at or past totalLen, or endPos below startPos - 1
  NoState,           // a later segment without a message being received
  RequestMismatch,   // a later segment of another request
  TotalLenMismatch,  // a later segment of another totalLen
  Gap,               // a later segment that does not start at the previous endPos + 1
  NotComplete,       // a payload read before its last byte arrived
  NodeTextTooLong,   // a node text of more than kMaxNodeTextLen bytes
  NodeTextNumber,    // a node text whose number does not fit 32 bits
  NodeListShort,     // a node-number list shorter than 4 + 4 x count
  QuorumStateShort,  // a quorum state of fewer than 4 bytes
  QuorumStateRange,  // an announced quorum state outside 0 to 2
  NodeStateShort,    // a node-state announcement without its byte
  AllocFailed,       // the payload buffer could not be allocated
};
const char* pgMsgFaultText(PGMsgFault f);
// The reject vote's reason for a refused message: 2632-132 (error code 32), traced with the
// fault's text; the caller releases it.
cu_error_t* pgMsgRejectError(PGMsgFault f, const char* function, int line, const char* file);

// Clears both flag bytes, sets bit 0 to the local order and bit 1 when `force` is non-zero.
void prepare_group_message_flag(groupMessage_hdr_t& hdr, int force);
// The 20 wire bytes of a header in the given order (flag byte 0's bit 0 set to match it);
// `little` 1 little-endian, 0 big-endian.
void writeGroupMsgHdr(const groupMessage_hdr_t& hdr, uint8_t little, uint8_t out[kGroupMsgHdrLen]);
// Reads a provider message as a segment: the header by its order bit, then the segment's own
// bytes. Refuses (fault set, false) a message shorter than 20 bytes or than 20 plus the
// segment's length, a GSL message, a totalLen below 0 or above the cap, and a segment outside
// 0 to totalLen - 1. An empty segment (endPos = startPos - 1) is accepted with no data.
bool readGroupMsgSegment(const void* msg, size_t len, GroupMsgSegment& out, PGMsgFault* fault);

// The first-segment capacity for group services' limit: limit - 64; 0 when the limit leaves no
// room (the proposer then cannot send).
uint32_t firstSegmentCapacity(uint32_t maxProviderMessageLength);
// The first segment of a payload (header and its first min(capacity, totalLen) bytes, the
// message handed to group services is endPos + 21 bytes). `payload` holds totalLen bytes (none
// for an empty payload). False, `out` empty, when the payload is longer than
// kMaxGroupMsgTotalLen or the capacity is 0.
bool buildFirstSegment(int32_t request, std::span<const uint8_t> payload, int force, uint32_t capacity,
                       std::vector<uint8_t>& out);
// The next segment after `received` (the segment this proposer received in the phase before,
// in local order), as the whole 2004-byte structure: force bit from `received`, startPos =
// endPos + 1, up to 1984 bytes. False, `out` empty, when `payload` is not received.totalLen
// bytes long or nothing is left to send.
bool buildNextSegment(const groupMessage_hdr_t& received, std::span<const uint8_t> payload,
                      std::vector<uint8_t>& out);

// ---- Reassembly -------------------------------------------------------------------------

// The message being received. `request`, `flag` and `endPos` are those of the last stored
// segment, `origMsgEndian` the sender's order bit; `data` holds totalLen bytes.
struct groupMessage_receive_t {
  uint8_t flag[2] = {0, 0};
  int32_t request = 0;
  int32_t totalLen = 0;
  int32_t endPos = -1;
  uint8_t origMsgEndian = 0;
  std::vector<uint8_t> data;
  // The payload has its last byte (at once for totalLen 0).
  bool complete() const { return endPos >= totalLen - 1; }
  // The whole payload; empty until complete.
  std::span<const uint8_t> payload() const;
};

// A new reassembly state for a first segment (startPos 0) with a buffer of its totalLen; null,
// traced, when the buffer cannot be allocated (fault AllocFailed). The segment is not stored yet.
std::unique_ptr<groupMessage_receive_t> allocateMessageBuffer(const GroupMsgSegment& first, PGMsgFault* fault);
// Stores a segment: 0 stored (or nothing to store: an empty segment at the right place), 1
// refused with the fault: a first segment whose totalLen differs from the state's buffer, a
// later one of another request or totalLen or not starting at the state's endPos + 1.
int accumulateMessage(groupMessage_receive_t& state, const GroupMsgSegment& seg, PGMsgFault* fault);

// What one provider message did to the reassembly.
enum class PGMsgReceive {
  Stored,    // stored, more to come
  Complete,  // stored, the payload is whole (state->payload())
  Refused,   // not stored (fault set); a later segment leaves the state as it was
};
// The receiving steps of a member for one provider message: read the segment; a first segment
// (startPos 0) replaces `state` with a new one; store it; the sender's order becomes the state's
// origMsgEndian. A refused segment whose header reads startPos 0 leaves no state (null); any
// other refusal leaves the state as it was. `seg` gets what was read.
PGMsgReceive receiveGroupMessage(std::unique_ptr<groupMessage_receive_t>& state, const void* msg, size_t len,
                                 GroupMsgSegment* seg, PGMsgFault* fault);
// A stop or removal (requests 0, 1, 4 to 8, 12, 13) is handled on its one segment: the state
// must exist and be complete; else NoState or NotComplete.
bool stopPayloadReady(const groupMessage_receive_t* state, PGMsgFault* fault);

// The diagnostic traces of a segment or a reassembly state.
void recordBuffer(const GroupMsgSegment& seg, const char* title);
void recordBuffer(const groupMessage_receive_t& state, const char* title);

// ---- Payloads ---------------------------------------------------------------------------

// A node text ("%d-%s") is read into a 256-byte buffer by the original receivers: at most 255.
constexpr size_t kMaxNodeTextLen = 255;
// Proposers list at most 3000 node numbers (12,004 bytes, inside one first segment).
constexpr int32_t kMaxStopNodes = 3000;

// "%d-%s" without its NUL; false when the text would pass kMaxNodeTextLen.
bool encode_stop_request_message(int32_t nodeNumber, std::string_view nodeName, std::string& out);
// The number as a decimal conversion reads it from the start (blanks, a sign, digits; none is 0)
// and the name after the first hyphen (empty without one), the text taken up to its first NUL.
// False (fault set) for a text longer than kMaxNodeTextLen or a number outside 32 bits.
bool decode_stop_request_message(std::span<const uint8_t> payload, int32_t& nodeNumber, std::string& nodeName,
                                 PGMsgFault* fault);
// Count and numbers in local order; false when there are more than kMaxStopNodes.
bool encode_stop_multiple_request_message(const std::vector<int32_t>& nodes, std::vector<uint8_t>& out);
// The list in the sender's order (`msgEndian`, bit 0). No bytes: an empty list (traced). A count
// below 0 or above kMaxStopNodes: an empty list. Fewer than 4 + 4 x count bytes, or fewer than
// 4 at all: refused (false, NodeListShort).
bool decode_stop_multiple_request_message(uint8_t msgEndian, std::span<const uint8_t> data,
                                          std::vector<int32_t>& nodes, PGMsgFault* fault);
// The 4-byte quorum state of request 9 in local order.
void encodeOpQuorumState(uint32_t state, uint8_t out[4]);
// Request 9's state in the sender's order: at least 4 bytes (QuorumStateShort), and only 0, 1
// or 2 (QuorumStateRange: the announcement is dropped, traced). A refused state reads 0.
bool decodeOpQuorumState(uint8_t msgEndian, std::span<const uint8_t> data, uint32_t& state, PGMsgFault* fault);
// Request 10's byte: at least one byte (NodeStateShort).
bool decodeNodeState(std::span<const uint8_t> data, uint8_t& state, PGMsgFault* fault);

// ---- Group state value ------------------------------------------------------------------

constexpr size_t kStateValueLen = 8;
// The 8-byte big-endian configuration version (format 1); *len = 8.
void packState(uint64_t version, uint8_t out[kStateValueLen], uint32_t* len);
// The format: -1 below 8 bytes, 1 at exactly 8, else the big-endian word at bytes 8-11 (-1 when
// those 4 bytes are not all there). The version (bytes 0-7, big-endian) for formats 1 and 2,
// else 0. Callers take a result of 0 or less as no state.
int unpackState(const void* state, size_t len, uint64_t* version);

// ---- GSL messages -----------------------------------------------------------------------

constexpr size_t kGSLHdrLen = 32;
constexpr size_t kGSLErrorFixedLen = 56;  // header and the error's fixed fields
constexpr size_t kGSLErrArgLen = 16;
constexpr uint8_t kGSLSourceEnv = 19;      // what this daemon writes
constexpr uint8_t kGSLLittleEndian = 0x02;  // sourceEnv bit 1: numbers little-endian
constexpr uint8_t kGSLVersion = 2;
constexpr uint16_t kGSLErrorReqCode = 257;
constexpr size_t kGSLShortTextLen = 7;  // lcMessage without its NUL

// The header in local order.
struct GSLMsgHdr {
  uint8_t sourceEnv = 0;
  uint8_t version = 0;
  uint16_t reqCode = 0;
  uint32_t length = 0;
  uint64_t nodeId = 0;
  uint32_t nodeNumber = 0;
  std::string lcMessage;  // up to 7 characters
};
// Who builds a message: the control point's node id and number while a domain is current,
// both 0 otherwise.
struct GSLSender {
  uint64_t nodeId = 0;
  uint32_t nodeNumber = 0;
};

// A provider message whose first byte is 16 or more.
bool isGSLMsgHdr(const void* msg, size_t len);
// The header fields as the builder fills them (sourceEnv 19 with this machine's order bit,
// version 2); the short text is cut to 7 characters.
GSLMsgHdr initGSLMsgHdr(uint16_t reqCode, uint32_t length, std::string_view lcMessage, const GSLSender& sender);
// Reads a GSL header by its order bit: false when fewer than 32 bytes arrived, the first byte
// is below 16 or `length` is below 32 or beyond the bytes received.
bool readGSLMsgHdr(const void* msg, size_t len, GSLMsgHdr& out);

// One error message in this machine's order (`length` the bytes used); empty when err is null
// or its texts do not fit the 16-bit offsets.
std::vector<uint8_t> buildGSLErrorMsg(uint32_t initiator, const cu_error_t* err, std::string_view lcMessage,
                                      const GSLSender& sender);
// The reject vote's message: the error message with an empty short text, or nothing (empty)
// when there is no error. Always 0.
int convertErrorToGSLMsg(uint32_t initiator, const cu_error_t* err, const GSLSender& sender,
                         std::vector<uint8_t>& msg);
// Converts a received GSL message to this machine's order in place, its order taken from
// sourceEnv's bit 1 whatever the version. 0 converted (or already local; sourceEnv's bit 1 then
// names the local order); -1 refused, the bytes unchanged: fewer than 32 bytes, `length`
// below 32 or past the bytes received, and for an error message (257) a fixed part, argument
// entries, or a string (each offset inside `length`, NUL-terminated before it) that does not
// fit. Bytes past `length` are left alone.
int byteSwapGSLMsg(std::span<uint8_t> msg);
// -1 when the message is not an error message (or byteSwapGSLMsg refuses it), else 0 with a
// new error record in *err (the caller releases it), or null when the record cannot be made
// (an argument type outside 0 to 6 among them). Reads a copy: `msg` is unchanged.
int convertGSLMsgToError(const void* msg, size_t len, cu_error_t** err);

}  // namespace domainrm

#endif
