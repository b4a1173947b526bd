// vnsec.cfg: any bytes give records or a refusal, never a crash; kept records are sorted and
// distinct.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/files.h"
#include "vn/sec_mal.h"

namespace {
std::string config_path() {
  static std::string path = [] {
    std::string p = fuzzfiles::make_private_root("vn_mal_fuzz") + "/vnsec.cfg";  // removed at exit
    setenv("VN_SEC_CONFIG", p.c_str(), 1);
    sec__init_once();
    return p;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string p = config_path();
  FILE *f = std::fopen(p.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  sec_config_rec_t recs = nullptr;
  int32_t n = 0;
  if (sec__read_config_file(static_cast<int64_t>(size), &recs, &n) == 0) {
    int32_t k = 0;
    for (sec_config_rec_t r = recs; r; r = r->next, ++k) {
      if (!r->name || !r->path || !*r->path) std::abort();
      if (r->next && r->next->priority <= r->priority) std::abort();
    }
    if (k != n) std::abort();
  } else if (recs || n) {
    std::abort();
  }
  sec__free_config_recs(recs);
  return 0;
}
