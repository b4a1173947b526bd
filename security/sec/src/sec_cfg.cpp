// A node's security configuration and the one several nodes share (vn/sec_cfg.h).
#include "vn/sec_cfg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/bytes.h"
#include "vn/sec.h"
#include "vn/sec_mal.h"

namespace {

// Does not free: the caller's buffer is treated as uninitialised, so an old value must be released
// beforehand.
void clear(sec_buffer_t b) {
  b->length = 0;
  b->value = nullptr;
}

// Layout: type and format bytes, a 16-bit count, then that many 32-bit codes, all big-endian; two
// codes take 4 + 8 = 12 bytes. Unlike a method list it carries its count, so missing and surplus
// bytes are both refused, as are duplicates.
bool parse_cfg(const sec_buffer_desc &b, std::vector<uint32_t> &codes) {
  codes.clear();
  if (b.length <= 0 || !b.value) return false;
  vn::Reader r(b.value, static_cast<size_t>(b.length), vn::Order::big);
  uint8_t type = 0, format = 0;
  uint16_t n = 0;
  if (!r.u8(type) || !r.u8(format) || !r.u16(n)) return false;
  if (type != SEC_CFG_TYPE || format != SEC_CFG_FORMAT || n == 0 || n > SEC_CFG_MAX_MECHS) return false;
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t c = 0;
    if (!r.u32(c)) return false;
    if (std::find(codes.begin(), codes.end(), c) != codes.end()) return false;
    codes.push_back(c);
  }
  return r.empty();
}

// The callers keep the number of codes within SEC_CFG_MAX_MECHS, the limit parse_cfg applies to
// the count.
int make_cfg(const std::vector<uint32_t> &codes, sec_buffer_t out) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_CFG_TYPE).u8(SEC_CFG_FORMAT).u16(static_cast<uint16_t>(codes.size()));
  for (uint32_t c : codes) w.u32(c);
  out->value = std::malloc(w.size());
  if (!out->value) return SEC_S_NOMEM;
  std::memcpy(out->value, w.data().data(), w.size());
  out->length = static_cast<int32_t>(w.size());
  return SEC_S_OK;
}

}  // namespace

extern "C" {

int sec_get_cfg(sec_buffer_t cfg) {
  if (!cfg) return SEC_S_BAD_ARG;
  clear(cfg);
  sec_buffer_desc list{0, nullptr};
  int rc = sec_get_client_methods(nullptr, &list);
  if (rc) return rc;
  std::vector<uint32_t> codes;
  const int n = sec__mech_list_count(&list);
  vn::Reader r(list.value, static_cast<size_t>(list.length > 0 ? list.length : 0), vn::Order::big);
  bool ok = n > 0 && n <= SEC_CFG_MAX_MECHS && r.skip(2);
  for (int i = 0; ok && i < n; ++i) {
    uint32_t c = 0;
    ok = r.u32(c);
    // The list may name a mechanism twice; the configuration offers it once.
    if (ok && std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  }
  // Released before the result is looked at, so a refused list is freed too.
  sec_release_buffer(&list);
  if (!ok) return SEC_S_BAD_ARG;
  return make_cfg(codes, cfg);
}

// The codes common to all entries, in the order of the first: 1, 2, 3 and 3, 1 give 1, 3.
int sec_reconcile_cfg_v(int count, const sec_buffer_desc *cfgs, sec_buffer_t result) {
  if (!result) return SEC_S_BAD_ARG;
  clear(result);
  if (!cfgs || count < 1 || count > SEC_CFG_MAX_ENTRIES) return SEC_S_BAD_ARG;
  std::vector<uint32_t> common, other;
  if (!parse_cfg(cfgs[0], common)) return SEC_S_BAD_CFG;
  // Every entry is checked, also after nothing is left in common: a damaged one is refused.
  for (int i = 1; i < count; ++i) {
    if (!parse_cfg(cfgs[i], other)) return SEC_S_BAD_CFG;
    std::erase_if(common, [&](uint32_t c) { return std::find(other.begin(), other.end(), c) == other.end(); });
  }
  // Nothing in common is a success with an empty result, unlike in sec_reconcile_auth_methods.
  if (common.empty()) return SEC_S_OK;
  return make_cfg(common, result);
}

}  // extern "C"
