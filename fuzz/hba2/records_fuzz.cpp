// The four readers over any bytes (the first byte picks the reader); what one reads, its
// writer writes, and the written record reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/hba2_rec.h"

namespace {
template <class R>
void round(const sec_buffer_desc &in, int (*rd)(const sec_buffer_desc *, R *), int (*wr)(const R *, sec_buffer_t),
           void (*rel)(R *)) {
  R r;
  if (rd(&in, &r) != 0) return;
  sec_buffer_desc out{0, nullptr};
  if (wr(&r, &out) == 0) {
    R again;
    if (rd(&out, &again) != 0) abort();
    sec_buffer_desc out2{0, nullptr};
    if (wr(&again, &out2) != 0 || out2.length != out.length || memcmp(out.value, out2.value, size_t(out.length)))
      abort();
    free(out2.value);
    rel(&again);
    free(out.value);
  }
  rel(&r);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::vector<unsigned char> b(data + 1, data + size);
  sec_buffer_desc in{int32_t(b.size()), b.data()};
  switch (data[0] % 4) {
    case 0: round(in, hba2_unmarshal_request, hba2_marshal_request, hba2_release_request); break;
    case 1: round(in, hba2_unmarshal_reply, hba2_marshal_reply, hba2_release_reply); break;
    case 2: round(in, hba2_unmarshal_ccdb, hba2_marshal_ccdb, hba2_release_ccdb); break;
    default: round(in, hba2_unmarshal_cred, hba2_marshal_cred, hba2_release_cred); break;
  }
  return 0;
}
