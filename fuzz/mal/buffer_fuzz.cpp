// Buffers from peers: every reader stays in bounds and either refuses or hands back what it
// read; an identity that was read is written again and read back alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vn/sec_mal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  sec_buffer_desc b{static_cast<int32_t>(size), const_cast<uint8_t *>(data)};
  uint32_t code, flags;
  int ver, seq, fl;
  uint64_t node;
  sec_buffer_desc out{};
  if (sec__unwrap_mech_ccdb(&b, &code, &ver, &seq, &fl, &out) == 0 && out.length > static_cast<int32_t>(size))
    std::abort();
  sec__free_buffer(&out);
  if (sec__unwrap_seal_buff(&b, &code, &ver, &out) == 0 && out.length + 6 != static_cast<int32_t>(size))
    std::abort();
  sec__free_buffer(&out);
  sec_privset_info_desc ps{};
  if (sec__unwrap_cid_buff(&b, &code, &ver, &node, &flags, &ps) == 0 && code != 0) {
    sec_buffer_desc again{};
    if (sec__wrap_cid_buff(code, ver, flags, &ps, &again) != 0) std::abort();
    sec_privset_info_desc ps2{};
    if (sec__unwrap_cid_buff(&again, &code, &ver, &node, &flags, &ps2) != 0) std::abort();
    if (std::strcmp(ps.name, ps2.name) != 0 || ps.gcount != ps2.gcount) std::abort();
    sec__free_privset_info(&ps2);
    sec__free_buffer(&again);
  }
  sec__free_privset_info(&ps);
  int n = sec__mech_list_count(&b);
  char text[64];
  int rc = sec__translate_mech_codes(&b, n, text, sizeof text);
  if (n < 0 && rc == 0) std::abort();
  return 0;
}
