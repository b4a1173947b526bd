// The distribution-file parsers: the first byte picks the distribution code, the rest is the
// file; every parse stays within its bytes and cuts the version to its buffer.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "distro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7};
  int code = codes[data[0] % 8];
  std::vector<char> copy(data + 1, data + size);
  machrm::DistroInfo info;
  if (machrm::parseDistroFile(code, std::string_view(copy.data(), copy.size()), info, 64)) {
    if (info.version.size() > 63 || info.name.size() > 63) abort();
  }
  return 0;
}
