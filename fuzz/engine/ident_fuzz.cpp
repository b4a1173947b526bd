// Identification streams from any local process reaching the manager server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvqd_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name;
  uint32_t value = 0;
  uint16_t version = 0;
  int rc = kvqw::check_identification({data, size}, &name, &value, &version);
  if (rc == kvqw::kIdentOk && (name.empty() || name.size() >= size)) abort();
  return 0;
}
