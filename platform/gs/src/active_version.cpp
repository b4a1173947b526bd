/*
 * Parses and prints four-field version numbers packed into 32 bits, and decides with them whether
 * a completion request raises, matches or falls below the active version. Because the first field
 * sits in the highest byte, plain integer comparison orders versions correctly. The functions keep
 * no state: the caller passes in the active version and acts on the result.
 */
#include "active_version.h"

#include <algorithm>
#include <cstdio>

#include "vn/bytes.h"

namespace vn::gs {

std::optional<uint32_t> parse_vrmf(std::string_view text) {
  uint32_t out = 0;
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t start = at;
    uint32_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) v = v * 10 + (text[at++] - '0');
    if (at == start || v > 255) return std::nullopt;
    out = (out << 8) | v;
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

std::string vrmf_text(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return b;
}

Completion complete_request(std::string_view text, uint32_t active) {
  constexpr std::string_view kWord = "complete ";
  Completion c;
  std::optional<uint32_t> v;
  if (text.substr(0, kWord.size()) == kWord) v = parse_vrmf(text.substr(kWord.size()));
  if (!v) {
    c.rc = kCompleteMalformed;
    c.say = "expected \"complete V.R.M.F\"";
    return c;
  }
  c.version = *v;
  if (*v < active) {
    c.rc = kCompleteBelowActive;
    c.say = vrmf_text(*v) + " is below the active version " + vrmf_text(active);
  } else if (*v == active) {
    c.say = vrmf_text(*v) + " is the active version already";
  } else {
    // Only a higher version sets send; rc stays 0 here and for an equal version.
    c.send = true;
  }
  return c;
}

std::string start_blob(uint32_t version) {
  Writer w;
  w.u32(version);
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

uint32_t formation_version(uint32_t own, const std::vector<std::string>& blobs) {
  uint32_t low = own;
  for (auto& b : blobs) {
    Reader r(b.data(), b.size());
    uint32_t v;
    // A blob counts only if it is exactly four bytes long.
    if (r.u32(v) && r.empty()) low = std::min(low, v);
  }
  return low;
}

}  // namespace vn::gs
