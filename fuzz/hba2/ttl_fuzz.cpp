// The time-to-live conversion over any text: a value it accepts lies within 0-999.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/hba2_svcmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int s = -1;
  if (hba2__convert_ttl_toseconds(text.c_str(), &s) == 0 && (s < 0 || s > 999)) abort();
  return 0;
}
