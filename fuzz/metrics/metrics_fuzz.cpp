// The metrics layer's parsers, one target per source file (VN_METRICS_TARGET picks it): any
// input is parsed within its length, and what a parser accepts is well formed.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "metrics_parse.h"

using namespace vn::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so reading past the end is caught by the sanitizers.
  std::vector<char> copy(data, data + size);
  std::string_view text(copy.data(), copy.size());
#if VN_METRICS_TARGET == 0
  MemInfo m = parse_meminfo(text);
  if (m.valid & ~0xfu) abort();
  for (int64_t v : {m.total_kb, m.free_kb, m.swap_total_kb, m.swap_free_kb})
    if (v < 0 || v > INT64_MAX / 1024) abort();
#elif VN_METRICS_TARGET == 1
  mt_cputimes_t t{};
  if (parse_stat_cpu(text, t) && (t.idle < 0 || t.user < 0 || t.kernel < 0 || t.wait < 0)) abort();
#elif VN_METRICS_TARGET == 2
  VmStat v = parse_vmstat(text);
  if (v.pgpgin < 0 || v.pgpgout < 0 || v.pswpin < 0 || v.pswpout < 0) abort();
#elif VN_METRICS_TARGET == 3
  double l[3] = {0, 0, 0};
  if (parse_loadavg(text, l))
    for (double d : l)
      if (!(d >= 0)) abort();
#elif VN_METRICS_TARGET == 4
  int64_t up = 0;
  if (parse_uptime(text, up) && up < 0) abort();
#elif VN_METRICS_TARGET == 5
  uint32_t n = 0;
  std::vector<uint8_t> bytes(data, data + size);
  if (count_utmp_users(bytes, n) && n > size) abort();
#elif VN_METRICS_TARGET == 6
  int64_t c = 0;
  if (parse_counter(text, c) && c < 0) abort();
  if (valid_ifname(text) && (text.find('/') != std::string_view::npos || text == ".." || text.size() >= 16)) abort();
#endif
  return 0;
}
