// regrawdump's record walk and printer on any table-file bytes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "regrawdump_walk.h"

// Sends stdout to /dev/null once at start-up, then dumps a copy of each input, where any result
// but 0 or 255 aborts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  int rc = regraw::dump_records(buf.data(), buf.size());
  if (rc != 0 && rc != 255) std::abort();
  return 0;
}
