// Resource-handle questions answered from the handle's layout.
#include "vn/cu_rsrc.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

int cu_get_resource_class_id_1(const vn_resource_handle_t *rh, uint32_t *class_id) {
  if (!rh || !class_id) return -1;
  *class_id = vn_rh_half(rh, 0) & VN_RH_CLASS_ID_MASK;
  return 0;
}

// Null counts as not fixed; cu_get_resource_node_id_1 relies on this for its own null check.
int cu_rsrc_is_fixed_1(const vn_resource_handle_t *rh) {
  return rh && (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID) ? 1 : 0;
}

// Header bits outside the class mask are ignored, so handles that differ only there are the same.
// Null equals nothing, not even another null.
int cu_rsrcs_are_same_1(const vn_resource_handle_t *a, const vn_resource_handle_t *b) {
  if (!a || !b) return 0;
  if ((vn_rh_half(a, 0) & VN_RH_CLASS_ID_MASK) != (vn_rh_half(b, 0) & VN_RH_CLASS_ID_MASK)) return 0;
  for (int i = 0; i < 4; ++i)
    if (a->id[i] != b->id[i]) return 0;
  return 1;
}

int cu_get_resource_node_id_1(const vn_resource_handle_t *rh, uint64_t *node_id) {
  if (!node_id || !cu_rsrc_is_fixed_1(rh)) return -1;
  *node_id = (uint64_t(rh->id[0]) << 32) | rh->id[1];
  return 0;
}

// The random words are gathered before rh is touched, so a failure leaves the caller's handle as
// it was.
int cu_mk_resource_handle_pd_1(uint32_t class_id, vn_resource_handle_t *rh) {
  if (!rh) return -1;
  uint32_t words[4];
  size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = getrandom(reinterpret_cast<char *>(words) + got, sizeof words - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += size_t(n);
  }
  // Masking drops any bits the caller passed beyond the class id, so they cannot set header flags.
  const uint16_t half0 = uint16_t(class_id & VN_RH_CLASS_ID_MASK), half1 = 0;
  std::memcpy(reinterpret_cast<unsigned char *>(&rh->header), &half0, 2);
  std::memcpy(reinterpret_cast<unsigned char *>(&rh->header) + 2, &half1, 2);
  // An internal id with a zero half counts as none where brokers read it.
  rh->id[0] = words[0] ? words[0] : 1u;
  rh->id[1] = words[1] ? words[1] : 1u;
  // The forced top bit keeps this word from being zero: 5 becomes 0x80000005.
  rh->id[2] = words[2] | 0x80000000u;
  rh->id[3] = words[3];
  return 0;
}

namespace {
// The order must match digit_of, or text written by one function reads back as another id.
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}
}  // namespace

int cu_rsrc_id_to_string_1(const vn_resource_handle_t *rh, char *buf, size_t len) {
  if (!rh || !buf || len < CU_RSRC_ID_STRING_LEN + 1) return -1;
  unsigned __int128 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 32) | rh->id[i];
  // Digits come out lowest first, so the buffer fills from its end and small values are padded
  // with '0': 62 ends in "10".
  for (int k = CU_RSRC_ID_STRING_LEN - 1; k >= 0; --k) {
    buf[k] = kDigits[static_cast<int>(v % 62)];
    v /= 62;
  }
  buf[CU_RSRC_ID_STRING_LEN] = '\0';
  return 0;
}

int cu_rsrc_id_from_string_1(const char *text, uint32_t id[4]) {
  if (!text || !id) return -1;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
  int n = 0;
  for (; text[n]; ++n) {
    // A character past the fixed length is refused like a bad digit, so an overlong text stops the
    // scan there.
    const int d = n < CU_RSRC_ID_STRING_LEN ? digit_of(text[n]) : -1;
    if (d < 0) return -1;
    // 62^22 passes 2^128: a number that does not fit is no identifier.
    if (v > (limit - static_cast<unsigned __int128>(d)) / 62) return -1;
    v = v * 62 + static_cast<unsigned __int128>(d);
  }
  if (n != CU_RSRC_ID_STRING_LEN) return -1;
  // Undoes the packing in cu_rsrc_id_to_string_1, where id[0] is the highest word. The array is
  // written only once the whole text has passed.
  for (int i = 3; i >= 0; --i) {
    id[i] = static_cast<uint32_t>(v);
    v >>= 32;
  }
  return 0;
}
