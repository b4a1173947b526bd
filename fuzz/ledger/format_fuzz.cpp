// Insert counting of format texts: the checked count never admits more than the plain one.
// Input: one byte of field count, that many type bytes, then the text.
#include <cstdint>
#include <string_view>
#include <vector>

#include "vn/ledger_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0] % 16;
  if (size < 1 + n) return 0;
  std::vector<uint32_t> types(data + 1, data + 1 + n);
  for (uint32_t& t : types) t %= 24;
  std::string_view text(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  int plain = ledger::countInserts(text);
  int checked = ledger::countCheckedInserts(text, types);
  if (checked >= 0 && (checked != plain || size_t(checked) > types.size())) __builtin_trap();
  return 0;
}
