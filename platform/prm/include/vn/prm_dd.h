// The stream between two brokers of the DD and MN domains: one TCP connection per peer, on it
// a sequence of frames, each a 32-bit big-endian length and that many bytes:
//    0  u8  type       1 greeting, 2 heartbeat, 3 data
//    1  u8  flags      bit 0: the last 32 bytes are an HMAC-SHA256 trailer; others 0
//    2  u16 zero
//    4      greeting   u32 magic "VNPD", u16 version 1, u16 level, u64 node identifier,
//                      u64 incarnation, u16 sealed length, the sealed key half (0 bytes: none)
//           heartbeat  u32 the highest data sequence number taken from the peer
//           data       u32 sequence number (not 0), the packet (1 to 4072 bytes)
// All words big-endian. A greeting is never signed; once both greetings carried a key half,
// every later frame is. The trailer covers the direction, the frame's number on the
// connection and the frame from its type on.
#ifndef VN_PRM_DD_H
#define VN_PRM_DD_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vn::prm::dd {

constexpr uint32_t kMagic = 0x564E5044u;  // "VNPD"
constexpr uint16_t kVersion = 1;
constexpr size_t kMac = 32;
constexpr size_t kFrameHead = 4;
constexpr size_t kMaxSealed = 1024;
constexpr size_t kMaxFrame = kFrameHead + 4 + 4072 + kMac;  // a data frame is the largest
constexpr uint8_t kSigned = 1;

enum class Type : uint8_t { greeting = 1, heartbeat = 2, data = 3 };

enum class Check {
  ok,
  more,        // the frame is not complete yet
  bad_length,  // a length below the frame head or above the largest frame
  bad_type,
  bad_flags,
  bad_body,    // the body does not fit its type
};

// A frame as it came: `signed_part` from the type byte to before the trailer, `mac` the trailer
// (empty when unsigned), `body` what follows the 4-byte frame head.
struct Frame {
  Type type{};
  uint8_t flags = 0;
  std::span<const uint8_t> signed_part, body, mac;
};

struct Greeting {
  uint16_t version = kVersion;
  uint16_t level = 0;
  uint64_t id = 0;
  uint64_t inc = 0;
  std::span<const uint8_t> sealed;
};

// Takes bytes off a socket in pieces of any size and hands out whole frames. It holds at most
// two largest frames; a length word outside the bounds makes the stream unusable.
class StreamReader {
 public:
  StreamReader();
  // Where the next read goes and how much fits; then how much was read.
  uint8_t* tail();
  size_t space();
  void commit(size_t n);
  // The next whole frame; its views stay valid until the next call of any member.
  Check next(Frame& f);
  void reset();
  size_t buffered() const { return end_ - start_; }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  bool broken_ = false;
};

Check read_greeting(std::span<const uint8_t> body, Greeting& g);
Check read_heartbeat(std::span<const uint8_t> body, uint32_t& count);
Check read_data(std::span<const uint8_t> body, uint32_t& seq, std::span<const uint8_t>& packet);

// A whole frame (length word included) into `out`; for a signed one the caller appends the
// trailer with add_mac.
void put_greeting(std::vector<uint8_t>& out, const Greeting& g);
void put_heartbeat(std::vector<uint8_t>& out, uint32_t count, bool sign);
void put_data_head(std::vector<uint8_t>& out, uint32_t seq, uint32_t packet_len, bool sign);
// Sets the length word of the frame that starts at `at` to what follows it.
void close_frame(std::vector<uint8_t>& out, size_t at);

}  // namespace vn::prm::dd

#endif
