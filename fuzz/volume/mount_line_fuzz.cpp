// Mount-table lines ("/etc/fstab", "/etc/mtab", "/proc/mounts") read whole, fields decoded.
#include <cstdint>
#include <string_view>

#include "vn/volume_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : volume::text_lines(text)) {
    if (line.find('\n') != std::string_view::npos) __builtin_trap();
    volume::MountLine l;
    if (!volume::parse_mount_line(line, l)) continue;
    if (l.dev.empty() || l.dev[0] == '#' || !volume::supported_type(l.type) || l.opts.empty()) __builtin_trap();
    // Decoding can only shorten a field: an escape such as \040 takes four characters and gives
    // one, so neither text may outgrow its line.
    if (l.dev.size() > line.size() || l.dir.size() > line.size()) __builtin_trap();
    // The answers are dropped; these calls only drive the option search over whatever text was
    // parsed.
    volume::has_option(l.opts, "rw");
    volume::has_option(l.opts, "defaults");
  }
  return 0;
}
