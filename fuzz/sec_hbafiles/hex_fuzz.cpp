// Hexadecimal values as the commands take them: bytes out or a clear refusal, and host tokens
// made from them that the list accepts.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/sec_thl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // as a command line holds it: up to the first 0 byte
  std::vector<uint8_t> out;
  int rc = sec__hex_to_bytes(text.c_str(), 64, out, true);
  if (rc != 0 && rc != 4 && rc != 27 && rc != 31) abort();
  if (rc == 0 && out.size() > 64) abort();
  sec_buffer_desc tok{0, nullptr};
  int t = sec_set_host_token(text.c_str(), SEC_HOSTKEY_RSA512, &tok);
  if (t == 0) {
    int kind = 0;
    if (tok.length < SEC_HOSTKEY_HEADER ||
        sec_parse_host_token_header(tok.value, size_t(tok.length), &kind, nullptr, nullptr) != 0 || kind != 2)
      abort();
    sec_release_host_token(&tok);
  }
  return 0;
}
