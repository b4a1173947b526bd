// What vnguardstart reads from outside: the controller's status reply and the daemon's answer.
#ifndef VN_VGS_REPLY_H
#define VN_VGS_REPLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "cas.h"
#include "vn/bytes.h"
#include "vn/sxm.h"

// *state receives the state of the first entry of the subsystem itself (object type 17) in a
// reply of `len` bytes said to be in a buffer of `cap`: 0, or -1 when no entry has that type,
// -2 when the length is not one the buffer can hold. Only whole entries count.
inline int vgs_subsys_state(const unsigned char* buf, long len, size_t cap, int* state) {
  if (len < SXM_HDR_LEN || size_t(len) > cap) return -2;
  vn::Reader r(buf, size_t(len), vn::Order::little);
  size_t entries = (size_t(len) - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN;
  r.skip(SXM_HDR_LEN);
  for (size_t i = 0; i < entries; ++i) {
    std::span<const uint8_t> raw;
    if (!r.view(SXM_STAT_ENTRY_LEN, raw)) return -2;
    int16_t type, status;
    memcpy(&type, raw.data() + SXM_STE_OBJTYPE, 2);
    memcpy(&status, raw.data() + SXM_STE_STATUS, 2);
    if (type == SXM_OBJ_SUBSYS) {
      *state = status;
      return 0;
    }
  }
  return -1;
}

// The daemon's answer to the probe: 0 when it is a header with status 100 (no such service,
// so the dispatcher ran), 41 for any other answer; `decode_rc` receives the decoder's result.
inline int vgs_answer(const sec_buffer_s* in, int* decode_rc) {
  cas_xdata_s got{};
  *decode_rc = cas__unmarshal_xdata(in, &got);
  int rc = *decode_rc == 0 && got.status == CAS_C_ST_UNKNOWN_SERVICE ? 0 : 41;
  cas__release_xdata(&got);
  return rc;
}

#endif
