// The manager's side of the broker's manager protocol: streams, the broker's notifications and
// command messages in, responses and the manager's notifications out, error blocks both ways.
// Both ends run on one node: every integer is in the host's order. Everything received is read
// through vn::Reader; a decoder either accepts the whole message or refuses it with a reason.
//
// Decoders keep what the broker sent in the form it travels (value cells with their data
// area), so an answer can echo it and an encoder writes exactly the same bytes back; the value
// codec of the client protocol (vn/pvalue.h) turns cells into native values on demand.
#ifndef VN_RM_WIRE_H
#define VN_RM_WIRE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/pvalue.h"

namespace vorn_rmf::wire {

constexpr vn::Order kOrder = vn::host_order();
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxMsgLen = 0xFFFFFF;
constexpr uint32_t kStreamHdr = 16;
constexpr uint32_t kCmdHdr = 64;
constexpr uint32_t kRspHdr = 40;
constexpr uint32_t kNotifyHdr = 20;

enum MsgKind : uint8_t { kNotify = 1, kCommand = 2, kResponse = 3 };
enum CpKind : uint16_t { kCpConnection = 0, kCpManager = 1, kCpClass = 2, kCpResource = 3 };

// Response flags.
constexpr uint16_t kRspLast = 0x1, kRspRedirect = 0x2, kRspBatchRedirect = 0x4;
// Command-message flag: a batch.
constexpr uint32_t kCmdBatch = 0x4;
// 0x4020 start flags (D-12: 0x3 "started, no value yet" is what the broker's data code 2 reads).
constexpr uint16_t kStarted = 0x1, kStartedNoValue = 0x3;

// The word of a message whose length fits in its 24 bits; the encoders below hand back an empty
// message rather than a longer one, so no length is ever cut.
inline uint32_t msg_word(uint8_t kind, uint32_t len) { return (uint32_t(kind) << 24) | (len & kMaxMsgLen); }
inline bool fits_msg(size_t len) { return len <= kMaxMsgLen; }

// ---- Streams --------------------------------------------------------------------------------

struct MsgView {
  uint8_t kind;
  std::span<const uint8_t> bytes;  // exactly the message, its length taken from its word
};
// Splits one whole stream. Kinds other than `allowed` (bit 1 << kind) refuse it. Returns "" or
// the reason.
std::string split_stream(std::span<const uint8_t> s, std::vector<MsgView>& out,
                         uint32_t allowed = (1u << kNotify) | (1u << kCommand));
std::vector<uint8_t> build_stream(const std::vector<std::vector<uint8_t>>& msgs);
// The head of that stream alone (its length, the offset table): the messages follow it as they
// are, so a writer can send them from where they lie.
std::vector<uint8_t> stream_head(std::span<const std::vector<uint8_t>> msgs);
// The same from the messages' lengths.
std::vector<uint8_t> stream_head_lens(std::span<const uint32_t> lens);

// A message as a writer queues it: its bytes in `head`, or a head and a tail that follows it on
// the wire, both sent from where they lie (an action response's data area is not copied behind
// its entries).
struct OutMsg {
  std::vector<uint8_t> head, tail;
  // A whole stream already: `head` its head, `tail` its messages. It is written as it is, never
  // merged with other messages into a larger stream.
  bool stream = false;
  OutMsg() = default;
  OutMsg(std::vector<uint8_t> m) : head(std::move(m)) {}  // one piece
  size_t size() const { return head.size() + tail.size(); }
  bool empty() const { return head.empty() && tail.empty(); }
};
// The identification stream (0x2001): framework version, process id, manager name.
std::vector<uint8_t> identification(const std::string& name, uint16_t version, uint32_t pid);

// ---- Error blocks ---------------------------------------------------------------------------

struct ErrArg {
  uint32_t type = 0;  // cu_error_arg_type_t: 0 int, 1 long, 2 long long, 3 double, 5 text
  uint32_t w1 = 0, w2 = 0;
  std::string text;  // type 5
  bool operator==(const ErrArg&) const = default;
};
struct ErrorInfo {
  uint32_t id = 0;
  std::optional<std::string> ffdc, catalog, text;
  uint32_t set = 0, number = 0;
  std::vector<ErrArg> args;
  bool operator==(const ErrorInfo&) const = default;
};
constexpr uint16_t kMaxErrArgs = 64;   // read
constexpr uint16_t kSentErrArgs = 8;   // written: more would make the broker close the link
ErrorInfo error_info(const cu_error_t* err);
// A new record (release with cu_rel_error_1); null when memory ran out.
cu_error_t* error_record(const ErrorInfo& e);
// Reads the block at `off` of `msg`; "" or the reason.
std::string read_error(std::span<const uint8_t> msg, uint32_t off, ErrorInfo& out);

// ---- Broker notifications in (0x1001-0x100A) ------------------------------------------------

struct DaemonNote {
  uint16_t code = 0;
  uint16_t cp_kind = 0;
  uint32_t id0 = 0, id1 = 0;
  uint32_t length = 0;
  uint16_t client_id = 0, idle_time = 0;  // 0x1001
  int32_t segment = -1;                   // 0x1002
  uint32_t reason = 0;                    // 0x1003
  ErrorInfo error;                        // 0x1003
  uint16_t class_id = 0;                  // 0x1006
  uint32_t msg_type = 0, msg_word2 = 0;   // 0x1007
  std::vector<uint8_t> data;              // 0x1007
};
std::string decode_daemon_note(std::span<const uint8_t> msg, DaemonNote& out);
std::vector<uint8_t> encode_daemon_note(const DaemonNote& n);

// ---- Command messages in ------------------------------------------------------------------

struct Target {
  uint16_t kind = 0, first = 0;
  uint32_t id0 = 0, id1 = 0;
  // A resource target: the token index and class id the broker addresses.
  uint32_t index() const { return id0 & 0xFFFFFF; }
  uint16_t class_id() const { return kind == kCpClass ? uint16_t(id0 & 0xFFFF) : uint16_t(id1 >> 16); }
};

struct AttrValue {  // a 16-byte attribute entry
  int32_t id = 0;
  int32_t type = 0;
  uint8_t cell[8] = {};
};

struct Command {
  uint16_t code = 0;
  uint32_t length = 0;  // the command's own length word (a multiple of 8)
  // Lists by code (empty where the code has none).
  std::vector<vn_resource_handle_t> handles;  // 0x4001, 0x400B, 0x400E
  std::vector<uint32_t> words;                // 0x400B refs, 0x400C indices
  std::vector<uint16_t> class_ids;            // 0x4002, 0x4003
  std::vector<int32_t> ids;                   // 0x4013, 0x401E, 0x401F, 0x4021
  std::vector<std::pair<int32_t, int32_t>> monitor;        // 0x4020 {interval, id}
  std::vector<AttrValue> values;              // 0x400D, 0x4014
  std::vector<uint64_t> node_ids;             // 0x4015
  uint16_t half8 = 0, half10 = 0, half12 = 0; // 0x4020/0x4021 words at 8 and 10; 0x4002 at 12
  uint32_t word16 = 0;                        // 0x4011 action id, 0x4016 offline flags
  int32_t opt_type = 0;                       // 11 where options or input travel
  uint8_t opt_cell[8] = {};
  bool has_area = false;
  uint32_t area_off = 0;                      // from the command's start; 0: right after the fields
  std::vector<uint8_t> area;                  // the data area of value cells
  std::string select;                         // 0x4007, 0x4023
  uint64_t match_id = 0;                      // 0x4023, 0x4024
  uint32_t match_options = 0;                 // 0x4023
  std::vector<uint8_t> raw;                   // codes the framework does not read

  // The native value of a cell of this command (options, input, attribute values).
  bool value(int32_t type, const uint8_t cell[8], vn::pval::Alloc& a, vn_value_t& out,
             std::string* err = nullptr) const;
};

struct CommandMsg {
  uint32_t tracking = 0;
  uint32_t word8 = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> locale;
  // 0: the block at 64; else its offset after the table of command offsets (56 + 8 per command),
  // as the broker lays out a group of several commands.
  uint32_t locale_off = 0;
  std::vector<uint8_t> identity;  // the identity data (header words 8 and 6), empty for none
  bool has_identity = false;
  std::vector<Target> targets;
  std::vector<Command> commands;
  // Where the parts lay in the message (the broker puts them in different orders for its own
  // binds and for client commands); 0: locale, targets, commands, identity in that order.
  uint32_t targets_off = 0, commands_off = 0, identity_off = 0;
};
// "" or the reason (a command that does not fit its length, a count past its bytes, a target
// whose first command index is past the commands, ...).
std::string decode_command_msg(std::span<const uint8_t> msg, CommandMsg& out);
// Empty when the command message would not fit in one message.
std::vector<uint8_t> encode_command_msg(const CommandMsg& m);

// ---- Responses out ------------------------------------------------------------------------

struct RspItem {
  // Made by its members' own initializers: an item made in place (a get answer makes one a
  // value) is not first zeroed whole, error block and all.
  RspItem() {}
  vn_resource_handle_t handle{};  // 0x4001, 0x400B
  uint32_t index = 0;   // attribute/variable index, token index (0x400C), class id (0x4002), action id (0x4011)
  uint32_t type = 0;    // value type (0x4013, 0x401E, 0x4020)
  uint8_t cell[8] = {}; // value words
  uint32_t id0 = 0, id1 = 0, ref = 0;  // 0x400B identifier and reference; 0x4011 ref = result index
  uint32_t slot = 0;                   // 0x4020 shared-memory slot offset
  uint16_t start_flags = 0;            // 0x4020
  uint32_t out_off = 0, out_len = 0;   // 0x4011 output in the data area
  std::optional<ErrorInfo> error;
};

struct Response {
  uint16_t code = 0, flags = kRspLast;
  uint32_t tracking = 0, target = 0;
  uint16_t cp_kind = 0;
  uint32_t id0 = 0, id1 = 0;
  uint64_t node = 0;
  std::optional<ErrorInfo> error;            // one error of the whole response
  std::vector<vn_resource_handle_t> handles; // 0x4006/0x4007/0x4023 handles; 0x400D/E handle
  std::vector<RspItem> items;
  std::vector<uint8_t> area;                 // the value data area (0x4011, 0x4013, 0x401E, 0x4020)
  bool area_none = false;                    // no area: its offset word is 0xffffffff
};
// Empty when the response would not fit in one message (fits_msg).
std::vector<uint8_t> encode_response(const Response& r);
// The same message appended to `w` (whose size is a multiple of 8), its offsets its own; false,
// and nothing appended, when it would not fit in one message.
bool encode_response_to(vn::Writer& w, const Response& r);
// One result of an action response (0x4011) that carries no error.
struct ActionEntry {
  uint32_t index = 0, ref = 0, out_off = 0, out_len = 0;
};
// The action response of r's header fields (its items, area and errors are not read) with these
// results and data area, as encode_response writes it, in two pieces: the header, body and
// entries; then `area`, padded to 8, taken as the tail. Empty when it would not fit in one message.
OutMsg encode_action(const Response& r, std::span<const ActionEntry> entries, std::vector<uint8_t>&& area);
std::string decode_response(std::span<const uint8_t> msg, Response& out);

// ---- Manager notifications out ------------------------------------------------------------

struct MatchChange {
  uint32_t record = 0, sequence = 0, type = 0;
};
struct ManagerNote {
  uint16_t code = 0;
  uint16_t cp_kind = 0;
  uint32_t id0 = 0, id1 = 0;
  uint32_t word20 = 0;  // 0x2002 segment id, 0x200B type
  std::vector<vn_resource_handle_t> handles;  // 0x2003; 0x2008 the filter handle
  std::vector<AttrValue> values;              // 0x2004, 0x2005
  std::vector<uint8_t> area;                  // 0x2004, 0x2005
  std::vector<MatchChange> changes;           // 0x2008
  // 0x2001
  uint16_t version = 0;
  uint32_t pid = 0;
  std::string name;
};
// Empty when the notification would not fit in one message.
std::vector<uint8_t> encode_manager_note(const ManagerNote& n);
std::string decode_manager_note(std::span<const uint8_t> msg, ManagerNote& out);

// ---- The per-manager class file "/var/vn/cfg/vq.<rm>.cdb" ---------------------------------

struct CdbClass {
  uint16_t id = 0;
  std::string name;
  uint32_t checksum = 0, dsect_size = 0;
  uint16_t flags = 0;  // bit 0: loaded from the local definitions directory
};
struct Cdb {
  uint64_t timestamp = 0;
  uint16_t max_class_id = 0, rm_key = 0;
  std::vector<CdbClass> classes;
};
// "" or the reason: length, checksum, format word (either order is accepted: the writer's
// order tells), entry size, every name inside the string area with its NUL.
std::string parse_cdb(std::span<const uint8_t> file, Cdb& out);
std::vector<uint8_t> build_cdb(const Cdb& c);

}  // namespace vorn_rmf::wire

#endif
