// Key cache headers of any bytes, read from memory and from a file, within their length.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vn/sec_skc.h"

// Parses the input in memory, then writes it to a per-process file and aborts unless the file
// reader returns the same code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t v = 0, reads = 0, count = 0;
  uint32_t type = 0, flags = 0;
  int rc = sec__skc_parse_header(data, size, &v, &reads, &type, &count, &flags);
  if (rc != 0 && rc != 21) abort();
  if (rc == 0 && (count < 1 || count > SEC_SKC_MAX_KEYS || v != 1)) abort();
  static const std::string path = [] {
    const char* root = getenv("VN_ROOT");
    static std::string p = std::string(root && *root ? root : "/tmp") + "/fuzz_" + std::to_string(getpid()) + ".skc";
    // Being static, p needs no capture, which atexit's plain function pointer couldn't carry;
    // registered after p's construction, the handler runs before its destruction.
    atexit([] { unlink(p.c_str()); });
    return p;
  }();
  // Mode "wb" truncates, so a shorter input keeps no bytes of the last one.
  if (FILE* f = fopen(path.c_str(), "wb")) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  if (sec__skc_read_keycache_header(path.c_str(), &v, &reads, &type, &count, &flags) != rc) abort();
  return 0;
}
