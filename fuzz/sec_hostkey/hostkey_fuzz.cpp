// Host tokens as key files hold them: any bytes are judged within their length, and private
// tokens of either version go through the conversion to the other one.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vn/sec_hostkey.h"

namespace {

const std::string& keyFile() {
  static const std::string path = [] {
    const char* root = getenv("VN_ROOT");
    std::string p = std::string(root && *root ? root : "/tmp") + "/fuzz_" + std::to_string(getpid()) + ".qkf";
    setenv("VNSEC_TESTING_PVTK_FILE", p.c_str(), 1);
    atexit([] { unlink(getenv("VNSEC_TESTING_PVTK_FILE")); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  int kind = 0, version = 0, method = 0;
  if (sec_parse_host_token_header(copy.data(), copy.size(), &kind, &version, &method) != 0) return 0;
  if (size <= SEC_HOSTKEY_HEADER || (kind != 1 && kind != 2) || (method != 8193 && method != 8194)) abort();
  sec_buffer_desc tok{int32_t(copy.size()), copy.data()}, parsed{0, nullptr};
  int32_t len = 0;
  if (sec_parse_host_token(&tok, &len, &parsed) == 0) {
    if (len != int32_t(size) - SEC_HOSTKEY_HEADER) abort();
    sec_release_parsed_token(&parsed);
  }
  if (kind != 1) return 0;
  if (version == 2) {
    // The own form to DER, written into a descriptor.
    int fd = memfd_create("fuzz_qkf", MFD_CLOEXEC);
    if (fd >= 0) {
      int rc = sec__record_pvttoken_zoltv1_pkcs(0, &tok, "fuzz", fd);
      if (rc != 0 && rc != 27 && rc != 6) abort();
      close(fd);
    }
  } else {
    // DER to the own form, from a key file.
    if (FILE* f = fopen(keyFile().c_str(), "wb")) {
      fwrite(data, 1, size, f);
      fclose(f);
      sec_buffer_desc v2{0, nullptr};
      int rc = sec__get_localhost_token(1, 2, 1, &v2);
      if (rc == 0 && (v2.length <= SEC_HOSTKEY_HEADER || static_cast<uint8_t*>(v2.value)[8] != 0x11)) abort();
      sec_release_host_token(&v2);
    }
  }
  return 0;
}
