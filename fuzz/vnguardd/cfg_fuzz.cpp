// The configuration file's text through the reader, as a first read and as a refresh.
#include <cstddef>
#include <cstdint>

#include "cas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  casd__parse_cfg(text, size, 0);
  casd__parse_cfg(text, size, 1);
  cu_set_no_error_1();
  return 0;
}
