// The records group services exchanges: client <-> gsd over the local socket (each record a
// 4-byte big-endian length and the body) and gsd <-> gsd as CPG messages. All numbers are
// big-endian; every decoder reads through the bounded reader and refuses what does not parse.
#ifndef VN_GS_WIRE_H
#define VN_GS_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vn/bytes.h"

namespace vn::gs {

inline constexpr const char* kSocketPath = "/var/vn/run/gs/gsd.sock";
inline constexpr uint32_t kMaxRecord = 64 * 1024;
inline constexpr uint32_t kClientVersion = 1;
inline constexpr uint16_t kPeerVersion = 2;
inline constexpr uint32_t kPeerMagic = 0x564e4753;  // "VNGS"
inline constexpr size_t kMaxState = 256;
inline constexpr size_t kMaxMessage = 16384;
inline constexpr size_t kMaxName = 127;
inline constexpr size_t kMaxList = 4096;
inline constexpr uint32_t kGsProvider = 0xffffffffu;  // proposer of failure leaves

// Client requests.
enum ReqType : uint16_t {
  kHello = 1,
  kJoin = 2,
  kVote = 3,
  kPropose = 4,
  kGoodbye = 5,
  kSubscribe = 6,
  kUnsubscribe = 7,
  kQuit = 8,
  kPong = 9,
  kChangeResp = 10,
  kDissolve = 11,
  kDump = 12,
};
// gsd to client.
enum RspType : uint16_t { kReply = 101, kNote = 102, kPing = 103 };

struct Attrs {
  uint16_t version = 0, size = 44, client_version = 0;
  uint32_t batch = 3, phases = 2, reflection = 1, default_vote = 3, merge = 0;
  uint16_t tl_join = 0, tl_leave = 0;
  bool operator==(const Attrs&) const = default;
};

struct Request {
  uint16_t type = 0;
  uint32_t id = 0;
  std::string group;
  uint16_t instance = 0;             // join
  Attrs attrs;                       // join
  uint32_t number = 0, phase = 0;    // vote: the protocol and phase voted on
  uint8_t vote = 0, default_vote = 0;
  uint8_t kind = 0;                  // propose: protocol type (4, 5 or 6)
  uint32_t phases = 0, time_limit = 0;
  bool has_state = false, has_msg = false;
  std::string state, msg;
  std::vector<uint32_t> list;        // expel: providers
  uint32_t control = 0;              // subscribe
  uint32_t resp_type = 0, interval = 0, limit = 0;  // hello, change_resp
  uint32_t seq = 0;                  // pong
  uint32_t version = 0;              // hello
  uint64_t incarnation = 0;          // dissolve
};

struct Proposal {
  uint32_t number = 0, type = 0, phase = 0, nphases = 0, time_limit = 0, changed = 0;
  uint32_t proposed_by = 0;
  std::vector<uint32_t> current, changing, reasons;
  bool has_cur = false, has_prop = false, has_msg = false;
  std::string cur_state, prop_state, msg;
  bool operator==(const Proposal&) const = default;
};

struct DomainSpec {
  uint32_t node = 0;
  uint64_t incarnation = 0;
  uint32_t size = 0;
  bool operator==(const DomainSpec&) const = default;
};

struct Note {
  uint16_t ntype = 0;
  std::string group;                 // empty for connection-wide notifications
  uint32_t summary = 0;
  Proposal p;                        // n-phase, approved, rejected, merge
  uint32_t request_type = 0, rc = 0; // delayed error
  std::vector<uint32_t> providers;   // announcement
  uint32_t sub_type = 0;             // subscription
  std::vector<uint32_t> full, changing, full_addr, changing_addr;
  bool has_state = false;
  std::string state;
  uint32_t dc_type = 0;              // domain control
  DomainSpec own, other;
  uint32_t seq = 0;                  // responsiveness
  bool operator==(const Note&) const = default;
};

struct Reply {
  uint32_t id = 0, rc = 0, a = 0, b = 0;
  std::string text;
};

// Client <-> gsd bodies (without the length prefix).
std::vector<uint8_t> encode_request(const Request& r);
bool decode_request(Reader& rd, Request& r);
std::vector<uint8_t> encode_note(const Note& n);
bool decode_note(Reader& rd, Note& n);
std::vector<uint8_t> encode_reply(const Reply& r);
bool decode_reply(Reader& rd, Reply& r);
std::vector<uint8_t> encode_ping(uint32_t seq);
// The length prefix.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body);

// Fields shared by the records above and gsd's state transfer.
void put_str16(Writer& w, const std::string& s);
void put_str32(Writer& w, const std::string& s);
bool get_str16(Reader& r, std::string& s, size_t max);
bool get_str32(Reader& r, std::string& s, size_t max);
void put_attrs(Writer& w, const Attrs& a);
bool get_attrs(Reader& r, Attrs& a);

// Group names: 1-127 printable characters without blanks.
bool valid_name(const std::string& s);

// gsd <-> gsd.
enum MsgType : uint16_t {
  kMsgPropose = 1,
  kMsgVote = 2,
  kMsgFail = 3,
  kMsgTimeout = 4,
  kMsgSync = 5,
  kMsgDissolve = 6,
  kMsgSlow = 7,
  kMsgQstate = 8,
  kMsgPrefer = 9,  // the nodes whose providers are preferred group leaders
  kMsgActive = 10, // the domain's active code version (its version word in qstate)
};

struct Msg {
  uint16_t type = 0;
  uint64_t incarnation = 0;
  std::string group;
  uint32_t provider = 0;
  uint32_t client = 0;               // propose: the local connection on the sender's node
  uint8_t kind = 0;                  // propose: protocol type
  Attrs attrs;                       // propose join
  uint32_t phases = 0, time_limit = 0;
  uint32_t number = 0, phase = 0;    // vote, timeout
  uint8_t vote = 0, default_vote = 0;
  bool has_state = false, has_msg = false;
  std::string state, msg;
  std::vector<uint32_t> list;        // expel list; fail, slow: providers; prefer: node numbers
  std::vector<std::string> groups;   // fail, slow: the group of each provider in list
  uint32_t seen = 0;                 // sync: messages delivered since the change
  bool has_groups = false;           // sync: the sender holds group state
  std::string blob;                  // sync: the groups
  uint32_t qstate = 0;               // qstate: votequorum's view
  uint32_t owner = 0;
  uint64_t target = 0;               // dissolve: the incarnation that ends
};

std::vector<uint8_t> encode_msg(const Msg& m);
bool decode_msg(Reader& rd, Msg& m);

}  // namespace vn::gs

#endif
