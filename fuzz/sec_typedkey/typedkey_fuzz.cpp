// Marshalled typed keys of any bytes: a key that reads marshals back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/sec_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  sec_buffer_desc in{int32_t(copy.size()), copy.data()};
  sec_key_desc key{};
  if (sec_unmarshal_typed_key(&in, &key) == 0) {
    sec_buffer_desc out{0, nullptr};
    if (sec_marshal_typed_key(&key, &out) != 0) abort();
    if (size_t(out.length) != size || memcmp(out.value, data, size) != 0) abort();
    free(out.value);
    int32_t block = 0;
    if (sec_cipher_block_size(&key, &block) != 0 || block <= 0) abort();
  } else if (key.value) {
    abort();
  }
  sec_release_typed_key(&key);
  return 0;
}
