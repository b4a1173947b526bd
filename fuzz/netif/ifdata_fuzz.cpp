// The interface-data file's bytes: every line is counted, every record's texts end within
// their fields, and a line gives a record or one message.
#include <cstdint>
#include <cstring>
#include <span>

#include "vn/netif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const domainrm::IfDataResult r = domainrm::parseIfData(std::span<const uint8_t>(data, size));
  if (r.records.size() + r.errors.size() > size_t(r.lines)) __builtin_trap();
  for (const domainrm::ExtIfInfo& e : r.records) {
    if (!std::memchr(e.ifName, 0, sizeof e.ifName) || !std::memchr(e.devName, 0, sizeof e.devName) ||
        !std::memchr(e.devPathName, 0, sizeof e.devPathName) || !std::memchr(e.hwAddr, 0, sizeof e.hwAddr))
      __builtin_trap();
    if (e.ifName[0] == '\0') __builtin_trap();
  }
  return 0;
}
