// The ext2/3/4 superblock probe on any bytes, as they come and with the magic put in place so
// the fields behind it are reached. A recognised superblock gives only the texts it may give.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/volume_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volume::SuperInfo s;
  volume::probe_ext_super({data, size}, s);
  std::vector<uint8_t> b(data, data + size);
  if (b.size() > 57) {
    b[56] = 0x53;
    b[57] = 0xEF;
    if (b[1] & 1) b[56] = 0x51;
  }
  if (volume::probe_ext_super(b, s)) {
    if (b.size() < 104) __builtin_trap();
    if (s.type != "ext2" && s.type != "ext3" && s.type != "ext4") __builtin_trap();
    if (s.state != "" && s.state != "clean" && s.state != "not clean") __builtin_trap();
  }
  return 0;
}
