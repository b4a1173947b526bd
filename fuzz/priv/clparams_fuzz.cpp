// A root command's argument text: what the screening lets through holds no byte a shell or
// a line end would act on, and its split gives non-empty arguments without blanks that
// joined with single blanks are the text with its runs of blanks squeezed.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "clparams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  if (privrm::hasRefusedChar(text, &pos)) {
    if (pos >= size) __builtin_trap();
    unsigned char c = data[pos];
    if (c >= 0x20 && c != 0x7f && !std::strchr("&;`'\\|*?~<>^()[]{}$\"", c)) __builtin_trap();
    for (size_t i = 0; i < pos; ++i) {
      unsigned char b = data[i];
      if (b < 0x20 || b == 0x7f || (b && std::strchr("&;`'\\|*?~<>^()[]{}$\"", b))) __builtin_trap();
    }
    return 0;
  }
  std::string squeezed;
  for (const std::string& a : privrm::splitArgs(text)) {
    if (a.empty() || a.find(' ') != std::string::npos) __builtin_trap();
    for (unsigned char b : a)
      if (b < 0x20 || b == 0x7f) __builtin_trap();
    if (!squeezed.empty()) squeezed += ' ';
    squeezed += a;
  }
  std::string want;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == ' ' && (want.empty() || want.back() == ' ')) continue;
    want += text[i];
  }
  while (!want.empty() && want.back() == ' ') want.pop_back();
  if (squeezed != want) __builtin_trap();
  std::string line = privrm::commandLine("/bin/ls", std::string(text).c_str());
  if (size && line.size() != 8 + size) __builtin_trap();
  return 0;
}
