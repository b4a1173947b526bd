// Certification requests from outside: decoding, the key they carry and the check of their
// own signature. What a verified request hands back lies inside the request.
#include "der.h"

using namespace fuzzx509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = element_size(data, size);
  if (!n) return 0;
  std::vector<uint8_t> der(data, data + n);
  void* key = nullptr;
  const uint8_t* subject = nullptr;
  const uint8_t* attrs = nullptr;
  int32_t r = Zolt_p10_decodeAndVerify(&key, context(), &subject, &attrs, der.data());
  if (r == 1) {
    const uint8_t* end = der.data() + der.size();
    if (!subject || subject < der.data() || subject >= end || (attrs && (attrs < der.data() || attrs >= end)))
      std::abort();
    render_name(subject);
    // The subject's key signs nothing here, but it must export as the request carried it.
    uint8_t spki[4096];
    if (Zolt_exportKey(key, ZOLT_KEY_SPKI, spki, sizeof spki) <= 0) std::abort();
  }
  Zolt_dispose(&key);
  return 0;
}
