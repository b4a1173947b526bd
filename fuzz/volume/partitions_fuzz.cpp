// The partition list: every device it yields is "/dev/" and a plain name ending in a digit.
#include <cstdint>
#include <string>
#include <string_view>

#include "vn/volume_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& dev : volume::partition_devices(text)) {
    if (dev.rfind("/dev/", 0) != 0 || dev.size() < 6) __builtin_trap();
    if (dev.find("..") != std::string::npos || dev[5] == '/') __builtin_trap();
    if (dev.back() < '0' || dev.back() > '9') __builtin_trap();
  }
  return 0;
}
