// Peers' configuration blobs: the reconciliation must refuse what is not of the format, never
// read out of bounds, and give a result that is itself a valid configuration whose mechanisms
// every entry offers, in the first one's order. Input: u8 entry count, then per entry a u16
// length (big-endian) and its bytes; a short last entry takes what is left.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vn/bytes.h"
#include "vn/sec.h"
#include "vn/sec_cfg.h"

namespace {

// The codes of a blob the reconciliation took (itself the check of well-formedness).
std::vector<uint32_t> codes_of(const sec_buffer_desc &b) {
  sec_buffer_desc out{};
  if (sec_reconcile_cfg_v(1, &b, &out) != 0) return {};
  vn::Reader r(out.value, static_cast<size_t>(out.length), vn::Order::big);
  std::vector<uint32_t> codes;
  uint32_t c = 0;
  r.skip(4);
  while (r.u32(c)) codes.push_back(c);
  sec_release_buffer(&out);
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vn::Reader in(data, size, vn::Order::big);
  uint8_t n = 0;
  if (!in.u8(n)) return 0;
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < n % 17; ++i) {
    uint16_t len = 0;
    if (!in.u16(len)) len = 0;
    std::span<const uint8_t> v;
    if (!in.view(std::min<size_t>(len, in.remaining()), v)) abort();
    blobs.emplace_back(v.begin(), v.end());
  }
  std::vector<sec_buffer_desc> v;
  for (auto &b : blobs) v.push_back({static_cast<int32_t>(b.size()), b.empty() ? nullptr : b.data()});
  sec_buffer_desc out{};
  int rc = sec_reconcile_cfg_v(static_cast<int>(v.size()), v.data(), &out);
  if (rc != 0) {
    if (out.value || out.length) abort();
    return 0;
  }
  if (!out.value) {
    if (out.length) abort();
    return 0;
  }
  std::vector<uint32_t> got = codes_of(out), first = codes_of(v[0]);
  if (got.empty()) abort();
  size_t at = 0;
  for (uint32_t c : got) {
    // In the first entry's order, and offered by every entry.
    while (at < first.size() && first[at] != c) ++at;
    if (at == first.size()) abort();
    for (auto &e : v) {
      auto codes = codes_of(e);
      if (std::find(codes.begin(), codes.end(), c) == codes.end()) abort();
    }
  }
  sec_release_buffer(&out);
  return 0;
}
