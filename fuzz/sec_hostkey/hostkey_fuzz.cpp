// Host-token headers as key files hold them: any bytes are judged within their length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vn/sec_hostkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  int kind = 0, version = 0, method = 0;
  if (sec_parse_host_token_header(copy.data(), copy.size(), &kind, &version, &method) == 0) {
    if (size <= SEC_HOSTKEY_HEADER || (kind != 1 && kind != 2) || (method != 8193 && method != 8194)) abort();
  }
  return 0;
}
