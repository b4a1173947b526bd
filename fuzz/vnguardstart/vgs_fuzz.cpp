// What vnguardstart reads from outside, of any bytes: the controller's status reply (its
// length word first, as the controller reports it) and the daemon's answer (length -1).
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vgs_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int16_t len;
  memcpy(&len, data, 2);
  std::vector<unsigned char> body(data + 2, data + size);
  if (len == -1) {
    sec_buffer_s in{int32_t(body.size()), body.empty() ? nullptr : body.data()};
    int decode = 0;
    int rc = vgs_answer(&in, &decode);
    if (rc != 0 && rc != 41) abort();
    if (rc == 0 && body.size() < CAS_C_XDATA_HDRLEN) abort();
    return 0;
  }
  int state = 0;
  int found = vgs_subsys_state(body.data(), len, body.size(), &state);
  if (found < -2 || found > 0 || (found == -2 && len >= SXM_HDR_LEN && size_t(len) <= body.size())) abort();
  return 0;
}
