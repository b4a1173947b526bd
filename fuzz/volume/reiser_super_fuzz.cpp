// The reiserfs superblock probe on any bytes, and with one of its magics put in place.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/volume_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volume::SuperInfo s;
  volume::probe_reiser_super({data, size}, s);
  std::vector<uint8_t> b(data, data + size);
  if (b.size() >= 62) std::memcpy(b.data() + 52, (b[0] & 1) ? "ReIsErFs\0" : "ReIsEr2Fs\0", (b[0] & 1) ? 9 : 10);
  if (volume::probe_reiser_super(b, s)) {
    if (b.size() < 62 || s.type != "reiserfs") __builtin_trap();
    if (s.state != "" && s.state != "clean" && s.state != "not clean") __builtin_trap();
  }
  return 0;
}
