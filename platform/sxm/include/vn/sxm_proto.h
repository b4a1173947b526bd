// Wire formats between libsxm, the master sxmmstr and its subsystems. Internal to the
// controller: programs use vn/sxm.h.
//
//   client -> master   one request frame on a SOCK_SEQPACKET connection (big-endian)
//   master -> client   answer frames until one with continuation SXM_END
//   master -> subsys   request packet: 118-byte header (below) + the subsystem request
//   subsys -> master   reply datagram to the path named in the header (host order)
#ifndef VN_SXM_PROTO_H
#define VN_SXM_PROTO_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vn/sxm.h"

namespace vn::sxm {

// Files of the master, under the run root.
inline constexpr const char* kDir = "/var/vn/sxm";
inline constexpr const char* kCtlSocket = "/var/vn/sxm/sxmmstr.sock";
inline constexpr const char* kReplySocket = "/var/vn/sxm/reply.sock";
inline constexpr const char* kTable = "/var/vn/sxm/subsystems";
inline constexpr const char* kPidFile = "/var/vn/sxm/sxmmstr.pid";
inline constexpr const char* kRunFile = "/var/vn/sxm/running";  // processes started, for a successor
inline constexpr const char* kLog = "/var/vn/sxm/sxmmstr.log";

inline constexpr uint32_t kFrameMagic = 0x53584D43;   // "SXMC" request frame
inline constexpr uint32_t kAnswerMagic = 0x53584D41;  // "SXMA" answer frame
inline constexpr uint32_t kHeaderMagic = 0x53584D48;  // "SXMH" packet header
inline constexpr uint32_t kReplyMagic = 0x53584D50;   // "SXMP" reply datagram
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kFrameMax = 16384;
inline constexpr size_t kReplyPathMax = 100;
inline constexpr size_t kReplyDgramMax = 16 + SXM_STAT_RECORD_MAX;

enum class Op : uint16_t { start = 1, stop = 2, status = 3, request = 4, add = 5, remove = 6 };

// One request of a client. Fields unused by an op stay empty.
struct Frame {
  Op op = Op::status;
  std::string name;
  int32_t pid = 0;
  int32_t kind = 0;     // stop: SXM_STOP_*; start: restart
  int32_t origin = 0;   // start/stop origin (recorded only)
  std::string env;      // start
  std::string args;     // start
  std::string body;     // request: the subsystem request record; add: a definition line
};

std::vector<uint8_t> encode_frame(const Frame& f);
// Nothing on malformed input; `err` says why.
std::optional<Frame> decode_frame(std::span<const uint8_t> b, std::string& err);

struct Answer {
  int32_t result = 0;
  int32_t cont = SXM_END;
  int32_t value = 0;         // start: process id
  std::string payload;       // reply record or status record
};
std::vector<uint8_t> encode_answer(const Answer& a);
std::optional<Answer> decode_answer(std::span<const uint8_t> b);

// The controller header that the master puts in front of every request packet.
struct Header {
  uint32_t request_id = 0;
  uint32_t master_pid = 0;
  std::string reply_path;  // datagram socket for the replies
};
// Writes the 118-byte header into out (false when the path is too long).
bool encode_header(const Header& h, uint8_t out[SXM_HDR_LEN]);
std::optional<Header> decode_header(std::span<const uint8_t> b);

struct ReplyDgram {
  uint32_t request_id = 0;
  int32_t cont = SXM_END;
  std::string record;
};
std::vector<uint8_t> encode_reply(const ReplyDgram& r);
std::optional<ReplyDgram> decode_reply(std::span<const uint8_t> b);

// The 38-byte subsystem request plus its text, as sxmsrqt_r callers build it.
struct SubsysRequest {
  int16_t objtype = SXM_OBJ_SUBSYS;
  int16_t action = 0;
  int16_t parm1 = 0;
  int16_t parm2 = 0;
  std::string name;
  std::string text;  // without terminating zeros
};
std::string encode_subsys_request(const SubsysRequest& r);
std::optional<SubsysRequest> decode_subsys_request(std::span<const uint8_t> b, std::string& err);

// A reply record (474 bytes) with return code, object code, name, message and the object's
// own text (65 bytes at SXM_RPY_OBJTEXT).
std::string make_reply_record(int16_t rc, int16_t objtype, std::string_view objname,
                              std::string_view msg, std::string_view objtext = {});
struct ReplyView {
  int16_t rc = 0;
  int16_t objtype = 0;
  std::string objtext;
  std::string objname;
  std::string msg;
};
// Reads what the record holds; short records give the fields that fit.
ReplyView read_reply_record(std::string_view rec);
// What the subsystem said in a reply: its object text and its message, each without trailing
// newlines, one per line; empty when it said nothing.
std::string reply_text(const ReplyView& v);

// One 100-byte status entry.
std::string make_status_entry(int16_t objtype, int16_t status, std::string_view text,
                              std::string_view label);
struct StatusEntry {
  int16_t objtype = 0;
  int16_t status = 0;
  std::string text;
  std::string label;
};
StatusEntry read_status_entry(std::span<const uint8_t> e);

// A subsystem's entry of a status record as a controlling program takes it: the label without
// leading blanks up to the first blank, the status, and the process id of the status text for
// status 1 and 3 to 6 (0 otherwise; see pid_of_status_text).
struct SubsysStatus {
  std::string name;
  int16_t status = 0;
  int32_t pid = 0;
};
// The entries of object type 17 of a status record (the header, then 100-byte entries; a tail
// shorter than an entry is dropped, and so is an entry whose label has no terminating zero).
std::vector<SubsysStatus> read_status_record(std::span<const uint8_t> rec);
// The second word of a status text, else the third, when it is a number of at most 9 digits
// that ends in a blank or at the text's end; 0 otherwise.
int32_t pid_of_status_text(std::string_view text);

// The text column of a subsystem's status entry: "<group or -> [<pid>] <state word>"; the
// process id stands second so that callers find it by word position.
std::string status_text(std::string_view group, int pid, int state);
const char* state_word(int state);

// Splits a blank-separated list; double quotes group (an empty "" is an empty item) and a
// backslash takes the next character as it is. False on an unterminated quote or more than
// `max_items` items.
bool split_words(std::string_view s, std::vector<std::string>& out, size_t max_items = 256);

// One request to the master of the run root and its (first) answer; 0 or a negative code.
int call_master(const Frame& f, Answer& a);

// Whether the master obeys a request from a peer with these credentials: root and the owner
// of the run root may ask anything; any other peer only for the status of the subsystem it
// is itself (the daemon-support library reads its own short status).
bool peer_allowed(unsigned peer_uid, unsigned root_owner, Op op, bool own_status);

}  // namespace vn::sxm

#endif
