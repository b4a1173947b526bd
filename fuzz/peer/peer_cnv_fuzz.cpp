// Each converter, and a typed value, over bytes of a peer of the other order. The first byte
// chooses the converter, the second the genus or type.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvqd_peer_cnv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvqd::peer;
  if (size < 2) return 0;
  std::vector<uint8_t> b(data + 2, data + size);
  CnvView v(b);
  uint8_t arg = data[1];
  switch (data[0] % 18) {
    case 0: vn_convert_peer_pmh(v, 0); break;
    case 1: vn_convert_peer_pmc(v, 0); break;
    case 2: vn_convert_peer_locinfo(v, 0); break;
    case 3: vn_convert_peer_credinfo(v, 0); break;
    case 4: vn_convert_peer_commands(v, 0, arg); break;
    case 5: vn_convert_peer_pmr(v, 0, arg); break;
    case 6: vn_convert_peer_rh(v, 0, arg); break;
    case 7: vn_convert_peer_prh(v, 0); break;
    case 8: vn_convert_peer_prt(v, 0); break;
    case 9: vn_convert_peer_psr(v, 0); break;
    case 10: vn_convert_peer_prr(v, 0); break;
    case 11: vn_convert_peer_ppdr(v, 0, arg & 1); break;
    case 12: vn_convert_peer_pav(v, 0); break;
    case 13: vn_convert_peer_pclr(v, 0); break;
    case 14: vn_convert_peer_pfc(v, 0); break;
    case 15: vn_convert_peer_cdef(v, 0); break;
    case 16: convert_rm_command(v, 0); break;
    default: convert_peer_value(v, 0, arg, 0); break;
  }
  return 0;
}
