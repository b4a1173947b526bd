// What the echo side does with a message, the same over the library and over raw CPG: 'E'
// comes back whole; 'S' messages are counted, and when the count in the last one is reached a
// one-byte 'A' comes back.
#ifndef PRM_BENCH_ECHO_H
#define PRM_BENCH_ECHO_H

#include <cstdint>
#include <cstring>
#include <span>

struct EchoRule {
  uint32_t streamed = 0;
  // Returns what to send back (empty: nothing).
  std::span<const uint8_t> answer(std::span<const uint8_t> m) {
    static const uint8_t ack = 'A';
    if (m.empty()) return {};
    if (m[0] == 'E') return m;
    if (m[0] == 'S' && m.size() >= 5) {
      uint32_t want;
      std::memcpy(&want, m.data() + 1, 4);
      if (++streamed == want) {
        streamed = 0;
        return {&ack, 1};
      }
    }
    return {};
  }
};

#endif
