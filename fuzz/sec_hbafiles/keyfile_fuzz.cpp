// Typed key files of any bytes: the checker, the readers (the listing's two calls), an added
// key that must read back, and a deletion, all within the file's length.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"

namespace {

const std::string& keyFile() {
  static const std::string path = [] {
    const char* root = getenv("VN_ROOT");
    std::string p = std::string(root && *root ? root : "/tmp") + "/fuzz_" + std::to_string(getpid()) + ".tkf";
    static std::string keep = p;
    atexit([] {
      unlink(keep.c_str());
      unlink((keep + ".lck").c_str());
    });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = keyFile();
  unlink(path.c_str());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  uint32_t type = 0;
  int32_t active = 0, count = 0;
  int parsed = sec__parse_typed_keyfile(data, size, &type, &active, &count);
  if (parsed != 0 && parsed != 21 && parsed != 37) abort();
  sec_key_desc k{};
  int rc = sec_read_typed_key(path.c_str(), -1, &k);
  if ((rc == 0) != (parsed == 0)) abort();  // the file reader and the checker agree
  if (rc == 0 && (k.version != active || k.type != type)) abort();
  sec_release_typed_key(&k);
  sec_buffer_desc buf{0, nullptr};
  int32_t n = 0;
  sec_key_t keys = nullptr;
  if (sec_read_typed_keyfile(path.c_str(), &buf, &n, &keys) == 0) {
    std::vector<unsigned char> space(size_t(buf.length) + 1);
    buf.value = space.data();
    if (sec_read_typed_keyfile(path.c_str(), &buf, &n, &keys) == 0) {
      if (n != count || keys[0].version != active) abort();
      for (int32_t i = 0; i < n; ++i) sec_release_typed_key(&keys[i]);
    }
  }
  unsigned char v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sec_key_desc add{parsed == 0 ? type : 0x00010101u, -1, 8, v, nullptr};
  if (sec_write_typed_key(path.c_str(), &add) == 0) {
    if (parsed != 0 && parsed != 37) abort();  // a corrupt file was overwritten
    sec_key_desc back{};
    if (sec_read_typed_key(path.c_str(), -1, &back) != 0) abort();
    sec_release_typed_key(&back);
    if (parsed == 0) sec_delete_typed_key(path.c_str(), 1, type, active);
  }
  return 0;
}
