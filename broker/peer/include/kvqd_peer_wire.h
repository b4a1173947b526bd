// The peer packet (48-byte header and payload) as received: the header's checks, the assembly
// of multi-packet messages per peer connection, and the bulk count of bad packets. Everything
// here reads what a peer sent through the bounded reader; a packet that fails is counted and
// dropped, never answered.
#ifndef KVQD_PEER_WIRE_H
#define KVQD_PEER_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvqd::peer {

constexpr size_t kHdrLen = 48;
constexpr size_t kMaxPacket = 4072;
constexpr size_t kMaxPayload = 4024;

enum Kind : uint8_t {
  kCommand = 1,
  kResponse = 2,
  kSamiResponse = 3,
  kReject = 4,
  kPdNotify = 5,
  kPdNotifyLevel = 6,
  kLevelNotify = 7,
  kClassList = 8,
  kFetchRequest = 9,
  kCdefData = 10,
};

struct PeerHdr {
  uint8_t format = 1, order = 0, addressing = 1, kind = 0;
  uint32_t seq = 0;
  uint64_t incarnation = 0;
  uint32_t index = 0;
  uint16_t pkt_no = 0, pkt_count = 0;
  uint32_t payload_len = 0;
  uint16_t list_off = 0, list_count = 0, node_flag = 0;
};

// Why a packet was refused.
enum class Bad {
  none,
  short_packet,  // under 48 bytes
  long_packet,   // over 4072 bytes
  byte_order,    // order bits not 1 or 2
  format,        // not format 1
  kind,          // kind 0 or above 10
  seq,           // sequence number 0
  numbering,     // packet count 0, or a number outside 1 to count
  payload,       // over 4024 bytes or past what came
  list,          // a list outside what came or overlapping the payload
  too_big,       // a message longer than its kind may be
};
const char* bad_name(Bad b);

// The header in this machine's order; the packet's header bytes are converted in place when
// the sender's order differs (`cnv` then holds the sender's order, else 0).
Bad check_header(std::span<uint8_t> packet, PeerHdr& h, int& cnv);

// Converts the payload fields of one checked packet (its header already converted) that the
// processor of its kind reads: 0, or 9 when the packet cannot be converted (then unusable).
// A command that continues in a later packet gets its command header (and each packet its
// handle list) converted here, the rest once its processor has joined the packets; a response
// record that continues is converted as far as this packet holds it.
int convert_payload(std::span<uint8_t> packet, const PeerHdr& h);

// Writes a header in this machine's order (format 1, the local order bit).
std::vector<uint8_t> put_header(const PeerHdr& h);

// The payloads of a class list (kind 8): each packet as full as 4024 bytes allow, each a
// message of its own.
struct ClassListEntry {
  uint32_t id = 0, version = 0;
  std::string name;
};
std::vector<std::vector<uint8_t>> class_list_payloads(const std::vector<ClassListEntry>& classes);

// Largest message of each kind, in packets (one connection assembles one message at a time,
// so this also bounds what one peer holds pending).
uint16_t max_packets(uint8_t kind);

// One message under assembly per peer connection.
class Assembly {
 public:
  enum class Result { complete, incomplete, dropped };
  // Takes a checked packet. On complete, `out` holds the message's packets in order.
  Result take(const PeerHdr& h, std::vector<uint8_t> packet, std::vector<std::vector<uint8_t>>& out);
  bool busy() const { return !pkts_.empty(); }
  void clear() {
    pkts_.clear();
    bytes_ = 0;
  }
  size_t pending_bytes() const { return bytes_; }

 private:
  PeerHdr first_{};
  uint16_t last_ = 0;
  size_t bytes_ = 0;
  std::vector<std::vector<uint8_t>> pkts_;
};

// The bulk report of bad packets: one line per 600 bad packets or per 600 seconds.
class BadCount {
 public:
  explicit BadCount(double start) : start_(start) {}
  // Counts one at time `now` (seconds); returns {count, minutes} when a line is due.
  std::optional<std::pair<uint32_t, double>> bad(double now);

 private:
  double start_;
  uint32_t count_ = 0;
};

// The receive path after the library: source, node state, header, assembly, dispatch.
struct NodeView {
  NodeView(uint32_t s = 0, std::function<bool(uint32_t)> r = {}, std::function<uint32_t()> live = {})
      : slots(s), reported(std::move(r)), live_slots(std::move(live)) {}
  uint32_t slots;                                // node numbers 1 .. slots-1 exist
  std::function<bool(uint32_t node)> reported;  // up, or reachable and waiting
  std::function<uint32_t()> live_slots;          // when set, asked instead of `slots`
};

class Receiver {
 public:
  using Dispatch = std::function<void(uint8_t kind, uint32_t node, int domain,
                                      std::vector<std::vector<uint8_t>>& packets, int cnv)>;
  using Log = std::function<void(const std::string& line)>;
  using Clock = std::function<double()>;

  Receiver(NodeView sr, NodeView dd, NodeView mn, Dispatch d, Log log, Clock clock);

  // One packet from the library with its token. A packet of the other byte order is converted
  // (header and payload) before it is assembled; one that cannot be is bad. Response records
  // (kind 2) are left to their processor, which reads them in the responder's order.
  void packet(uint32_t token, std::vector<uint8_t> bytes);
  // Whether a token names a node inside its domain's table that is not (yet) reported.
  bool unreported(uint32_t token) const;
  // A packet the library itself found bad.
  void library_bad();
  // The node's connection ended: a message it was assembling goes.
  void forget(int domain, uint32_t node);

  uint64_t received() const { return received_; }
  uint64_t bad_total() const { return bad_total_; }
  uint64_t dropped_unreported() const { return unreported_; }
  uint64_t connections() const { return conns_.size(); }

 private:
  void count_bad();
  NodeView views_[3];
  Dispatch dispatch_;
  Log log_;
  Clock clock_;
  BadCount badc_;
  std::map<std::pair<int, uint32_t>, Assembly> conns_;
  uint64_t received_ = 0, bad_total_ = 0, unreported_ = 0;
};

}  // namespace kvqd::peer

#endif
