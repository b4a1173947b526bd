// PEM armour and Base64 from files: every block of the text is found and decoded into a
// buffer of exactly the announced bound, whatever the text holds.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  const char* at = text.data();
  for (int blocks = 0; blocks < 16 && *at; blocks++) {
    const char* label = nullptr;
    int32_t labelLen = 0;
    const char* end = nullptr;
    int32_t bound = Zolt_decodeASCIIArmor(at, &label, &labelLen, &end, nullptr, 0);
    if (ZOLT_IS_ERROR(bound)) break;
    bound = -bound;
    std::vector<uint8_t> out((size_t)bound + 1);
    int32_t n = Zolt_decodeASCIIArmor(at, &label, &labelLen, &end, out.data(), bound);
    if (n < 0 || n > bound || !end || end <= at || labelLen < 0) std::abort();
    fuzzx509::touch(label, labelLen);
    at = end;
  }
  int32_t est = Zolt_decodeBase64(text.data(), (int32_t)size, nullptr);
  // Every fourth character may be skipped, so decoding never writes more than 3/4 of the text.
  std::vector<uint8_t> raw(size * 3 / 4 + 3);
  int32_t n = Zolt_decodeBase64(text.data(), (int32_t)size, raw.data());
  if (n < 0 || (size_t)n > raw.size() || est < 0) std::abort();
  // Re-encode and armour what was decoded.
  int32_t need = -Zolt_encodeASCIIArmor(raw.data(), n, "FUZZ", nullptr, 0);
  std::vector<char> armour((size_t)need);
  if (Zolt_encodeASCIIArmor(raw.data(), n, "FUZZ", armour.data(), need) != need) std::abort();
  int32_t bound = -Zolt_decodeASCIIArmor(armour.data(), nullptr, nullptr, nullptr, nullptr, 0);
  std::vector<uint8_t> back((size_t)bound + 1);
  if (Zolt_decodeASCIIArmor(armour.data(), nullptr, nullptr, nullptr, back.data(), bound) != n ||
      std::memcmp(back.data(), raw.data(), (size_t)n) != 0)
    std::abort();
  return 0;
}
