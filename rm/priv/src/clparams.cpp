#include "clparams.h"

#include <cstring>

namespace privrm {

bool hasRefusedChar(std::string_view text, size_t* pos) {
  static constexpr char kRefused[] = "&;`'\\|*?~<>^()[]{}$\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool bad = c < 0x20 || c == 0x7f || (c != 0 && std::memchr(kRefused, c, sizeof kRefused - 1));
    if (bad) {
      if (pos) *pos = i;
      return true;
    }
  }
  return false;
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string commandLine(const char* commandPath, const char* clParams) {
  std::string line = commandPath ? commandPath : "";
  if (clParams && *clParams) {
    line += ' ';
    line += clParams;
  }
  return line;
}

}  // namespace privrm
