// The 16-byte head in front of every SR packet on the CPG group: {version 1, destination
// token, source token, sequence}, big-endian. Every kvqd of the group gets every message and
// keeps only those addressed to it.
#ifndef VN_PRM_SR_H
#define VN_PRM_SR_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vn::prm {

constexpr size_t kSrHead = 16;
constexpr uint32_t kSrVersion = 1;

struct SrHead {
  uint32_t version = kSrVersion;
  uint32_t dest = 0;
  uint32_t src = 0;
  uint32_t seq = 0;
};

enum class SrCheck {
  ok,
  short_head,   // fewer than 16 bytes
  bad_version,
  bad_token,    // a token outside the SR domain, or node 0
  spoofed,      // the source is not the CPG sender
  too_long,     // a packet above 4072 bytes
  empty,        // a head without a packet
};

void put_sr_head(std::vector<uint8_t>& out, const SrHead& h);

// Checks the message CPG delivered from node `sender`; on ok, `h` and `packet` are set.
SrCheck read_sr_head(std::span<const uint8_t> msg, uint32_t sender, SrHead& h,
                     std::span<const uint8_t>& packet);

// A token that names an SR node: both domain bits clear and a node number 1 to 65535.
bool sr_token(uint32_t token);

}  // namespace vn::prm

#endif
