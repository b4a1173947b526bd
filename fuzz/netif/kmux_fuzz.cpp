// A multiplexer reply: at most four records, each name and address within its field, nothing
// read from a reply shorter than 156 bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vn/netif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<domainrm::ExtIfInfo> out;
  const bool ok = domainrm::decodeKmuxReply(std::span<const uint8_t>(data, size), "/dev/kmux", out);
  if (ok != (size >= domainrm::kKmuxReplySize)) __builtin_trap();
  if (out.size() > 4) __builtin_trap();
  for (const domainrm::ExtIfInfo& e : out) {
    if (!std::memchr(e.ifName, 0, 17) || std::strlen(e.hwAddr) != 12) __builtin_trap();
    if (e.devSubType != 9314 && e.devSubType != 9315 && e.devSubType != 0) __builtin_trap();
  }
  return 0;
}
