// The four record readers and the request decoding on any bytes: the first byte chooses the
// reader; whatever reads is written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hba.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  sec_buffer_desc in{static_cast<int32_t>(size - 1), const_cast<uint8_t *>(data + 1)};
  sec_buffer_desc out{0, nullptr};
  switch (data[0] % 5) {
    case 0: {
      hba_request_desc r{};
      if (hba_unmarshal_request(&in, &r) == 0 && hba_marshal_request(&r, &out) == 0) {
        hba_request_desc again{};
        if (hba_unmarshal_request(&out, &again) != 0) std::abort();
        hba_release_request(&again);
      }
      hba_release_request(&r);
      break;
    }
    case 1: {
      hba_reply_desc r{};
      if (hba_unmarshal_reply(&in, &r) == 0 && hba_marshal_reply(&r, &out) == 0) {
        hba_reply_desc again{};
        if (hba_unmarshal_reply(&out, &again) != 0) std::abort();
        hba_release_reply(&again);
      }
      hba_release_reply(&r);
      break;
    }
    case 2: {
      hba_creds_desc r{};
      if (hba_unmarshal_creds(&in, &r) == 0 && hba_marshal_creds(&r, &out) == 0) {
        hba_creds_desc again{};
        if (hba_unmarshal_creds(&out, &again) != 0) std::abort();
        hba_release_creds(&again);
      }
      hba_release_creds(&r);
      break;
    }
    case 3: {
      hba_encdata_desc r{};
      if (hba_unmarshal_encdata(&in, &r) == 0 && hba_marshal_encdata(&r, &out) == 0) {
        hba_encdata_desc again{};
        if (hba_unmarshal_encdata(&out, &again) != 0) std::abort();
        hba_release_encdata(&again);
      }
      hba_release_encdata(&r);
      break;
    }
    default: {
      hba_request_desc r{};
      if (hba__request_create(&in, &r) == 0) hba_release_request(&r);
    }
  }
  hba__free_buffer(&out);
  cu_set_no_error_1();
  return 0;
}
