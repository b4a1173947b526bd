/*
 * Matches device names against class prefixes and lists the devices through the metrics library,
 * retrying with a larger buffer while the list may be cut short.
 */
#include "netdev.h"

#include "vn/metrics.h"

namespace machrm {

bool deviceInClass(const std::string& prefix, const std::string& name) {
  return !prefix.empty() && name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

std::vector<NetDevEntry> listNetDevices(int* fetches) {
  std::vector<NetDevEntry> out;
  int n = 0;
  if (fetches) *fetches = 0;
  if (mt_get_num_nddstats(&n) != 0) return out;
  int cap = n + 5;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.assign(size_t(cap) * mt_get_nddstat_size(), 0);
    int count = 0;
    if (fetches) ++*fetches;
    if (mt_get_nddstats(buf.data(), cap, &count) != 0) return out;
    // Only a buffer with room to spare proves the list complete: with cap 8 and count 8, cap
    // becomes 13 and the fetch is repeated.
    if (count < cap) {
      for (int i = 0; i < count; ++i)
        out.push_back({mt_get_nddstat_name(buf.data(), i), mt_get_nddstat_handle(buf.data(), i)});
      return out;
    }
    cap = count + 5;
  }
}

}  // namespace machrm
