// ledgerlist's selection conversion on any text: a success is never blank-led, and each '#'
// grows the text by at most 17 bytes.
#include <cstdint>
#include <string_view>

#include "vn/ledger_select.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto r = ledgerlist::proc_select_string(s, 1798000000);
  if (r.code == 0) {
    size_t hashes = 0;
    for (char c : s) hashes += c == '#';
    if (r.converted.empty() || r.converted.size() > s.size() + 17 * hashes) __builtin_trap();
    if (r.converted[0] == ' ' || r.converted[0] == '\t') __builtin_trap();
  } else if (r.code != 5 || !r.converted.empty()) {
    __builtin_trap();
  }
  return 0;
}
