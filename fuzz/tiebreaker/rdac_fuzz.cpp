// An RDAC table file's bytes: the reader keeps to them and gives an address only when found.
#include <cstdint>
#include <string_view>

#include "vn/tb_scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int h = -7, c = -7, t = -7, l = -7;
  int rc = tbscsi::read_rdac_table(bytes, "600a0b800011", &h, &c, &t, &l);
  if (rc != 0 && rc != 2) __builtin_trap();
  if (rc == 2 && (h != -7 || c != -7 || t != -7 || l != -7)) __builtin_trap();
  return 0;
}
