// Packed code versions and the comparisons built on them.
#include <cstring>

#include "vn/cu_sys.h"
#include "vn/domainrm_core.h"

namespace domainrm {

namespace {
struct Range {
  uint32_t lo, hi;
};
const Range equivVerRanges[] = {
    {0x0202010A, 0x020201FF},
    {0x02030000, 0x020300FF},
    {0x02030100, 0x020301FF},
};

cu_vrmf_t split(uint32_t v) { return cu_vrmf_t{v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff}; }
}  // namespace

uint32_t cvtVersionToNumeric(const char* text) {
  if (!text) return 0;
  std::string_view s(text);
  uint32_t out = 0;
  int fields = 0;
  size_t at = 0;
  // As "%d.%d.%d.%d" reads: up to four fields, the first point-less tail ends the reading.
  while (fields < 4 && at < s.size()) {
    size_t e = s.find('.', at);
    std::string_view f = s.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at);
    int v = 0;
    if (!readDecimal(f, v)) {
      if (fields == 0) return 0;
      break;
    }
    // A field outside a byte would spill into the next one: no such level.
    if (v < 0 || v > 255) return 0;
    out |= uint32_t(v) << (24 - 8 * fields);
    ++fields;
    if (e == std::string_view::npos) break;
    at = e + 1;
  }
  return out;
}

std::string versionText(uint32_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return b;
}

int compareVORNVersions(uint32_t a, uint32_t b, int alsoCompareValues) {
  cu_vrmf_t x = split(a), y = split(b);
  int r = cu_cmp_vorn_versions_1(&x, &y);
  if (r == 0 && alsoCompareValues) r = int32_t(a) - int32_t(b);
  return r;
}

int equivVORNVersions(uint32_t a, uint32_t b) {
  if (a <= 0x02020109 || b <= 0x02020109) return 0;
  if (compareVORNVersions(a, b, 0) == 0) return 1;
  for (const Range& r : equivVerRanges)
    if (a >= r.lo && a <= r.hi) return b >= r.lo && b <= r.hi ? 1 : 0;
  return (a & 0xffffff00u) == (b & 0xffffff00u) ? 1 : 0;
}

int evalMixedVersions(const char* active, const std::vector<std::string>& nodeVersions) {
  if (!active || !*active) return 0;
  for (const std::string& v : nodeVersions)
    if (!v.empty() && v != active) return 1;
  return 0;
}

int areNewNetworkInterfaceAttributesAvailable(int epoch, uint32_t packed, const std::function<uint32_t()>& fallback) {
  uint32_t v = packed;
  if (v == 0) v = fallback ? fallback() : cvtVersionToNumeric(cu_get_version_1());
  switch (epoch) {
    case 1:
      return v >= 0x02030100u ? 1 : 0;
    case 2:
      return compareVORNVersions(v, 0x02040500u, 0) >= 0 ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace domainrm
