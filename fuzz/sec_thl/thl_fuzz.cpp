// Trusted host list files of any bytes: the reader, a rewrite (which must read back whole
// with the added identity) and a cache load judge them within their length.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"

namespace {

const std::string& listFile() {
  static const std::string path = [] {
    const char* root = getenv("VN_ROOT");
    std::string p = std::string(root && *root ? root : "/tmp") + "/fuzz_" + std::to_string(getpid()) + ".thl";
    setenv("VNSEC_TESTING_THL_FILE", p.c_str(), 1);
    atexit([] {
      const char* f = getenv("VNSEC_TESTING_THL_FILE");
      std::string s = f;
      unlink(s.c_str());
      unlink((s + ".tmp").c_str());
      unlink((s + ".lck").c_str());
      unlink((s + SEC_THL_RECOVERY_SUFFIX).c_str());
    });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = listFile();
  unlink(path.c_str());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  sec_buffer_desc t{0, nullptr};
  int rc = sec_get_host_token("h", &t);
  if (rc != 0 && rc != 16 && rc != 21) abort();
  sec_release_host_token(&t);
  uint8_t tok[] = {0, 2, 0, 1, 0, 0, 0x20, 0x01, 0xAB};
  sec_buffer_desc b{int32_t(sizeof tok), tok};
  sec_thlist_t l = nullptr;
  sec_add_host_token_to_list("fuzz-added", &b, &l);
  int w = sec_rec_thl_list(l);
  sec_release_thl_list(l);
  if (w == 0) {
    if (rc == 21) abort();  // a list that could not be read was rewritten
    if (sec_get_host_token("FUZZ-ADDED", &t) != 0) abort();
    sec_release_host_token(&t);
  }
  // The edits: each reads the list whole or refuses it, and writes only a list it read.
  sec_thlist_t all = nullptr;
  int listed = sec_get_thl_list_opts(SEC_THL_LIST_ALL, &all);
  if (listed != 0 && listed != 21) abort();
  sec_release_thl_list(all);
  int del = sec_delete_host_token("fuzz-added");
  if (w == 0 && del != 0) abort();
  int z = sec_collapse_thl();
  if (z == 0 && listed != 0) abort();
  sec_thlcache_desc cache{};
  sec_init_thl_cache(&cache);
  if (sec_get_host_token_from_cache("fuzz-added", &cache, &t) == 0) sec_release_host_token(&t);
  sec_destroy_thl_cache(&cache);
  return 0;
}
