// Shared-memory key files and segment headers: the key file's text and a first page of any
// bytes checked against a manager's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd_env.h"
#include "kvqd_kvq.h"
#include "kvqd_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kvqd_pagesize = 4096;
    std::strcpy(cluster_id, "IW");
    return true;
  }();
  (void)once;
  int32_t id = 0;
  uint32_t seg_size = 0;
  shm_parse_key_text(reinterpret_cast<const char *>(data), size < 31 ? size : 31, &id, &seg_size);
  std::vector<uint8_t> page(4096);
  shm_fill_header(page.data(), page.size(), "VN.FuzzRM");
  // The input overwrites part of a good header: only an unchanged page may pass.
  size_t at = size ? data[0] * 16u % 4096 : 0;
  size_t n = size > 1 ? (size - 1 < 4096 - at ? size - 1 : 4096 - at) : 0;
  std::vector<uint8_t> before(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at + n));
  if (n) std::memcpy(page.data() + at, data + 1, n);
  int ok = check_red_zone(page.data(), page.size(), "VN.FuzzRM");
  bool same = n == 0 || std::memcmp(before.data(), data + 1, n) == 0;
  if (ok != (same ? 1 : 0)) abort();
  if (check_red_zone(page.data(), 100, "VN.FuzzRM")) abort();
  return 0;
}
