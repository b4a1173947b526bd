// Knet keys derived from shared keys (vn/sec_knet.h).
#include "vn/sec_knet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sec_wipe.h"
#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/zolt.h"

namespace {

constexpr int kOk = 0, kBadArg = 4, kWrite = 23, kCrypto = 29;
constexpr size_t kHashLen = 32;

// One HMAC-SHA256 tag of the pieces under `key`.
bool hmac(const void *key, size_t key_len, const void *const *pieces, const int32_t *lens, int32_t n,
          uint8_t *tag) {
  void *h = nullptr;
  // Both calls return the tag length on success, so anything but 32 is a failure, and a failed
  // init skips the gather.
  bool ok = Zolt_hmacInit(&h, nullptr, ZOLT_HASH_SHA256, key, static_cast<int32_t>(key_len)) ==
                static_cast<int32_t>(kHashLen) &&
            Zolt_hmacGather(h, pieces, lens, n, tag) == static_cast<int32_t>(kHashLen);
  Zolt_dispose(&h);
  return ok;
}

}  // namespace

extern "C" {

// HKDF as in RFC 5869: extract condenses the input into prk, then expand chains tags until len
// bytes are out.
int sec__hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt, size_t salt_len, const void *info,
                     size_t info_len, uint8_t *out, size_t len) {
  constexpr size_t kMax = static_cast<size_t>(INT32_MAX);
  // The block counter is a single byte, so at most 255 * 32 = 8160 bytes can be made. The
  // INT32_MAX limits protect the casts to int32_t below.
  if (!out || len == 0 || len > 255 * kHashLen || (ikm_len && !ikm) || (salt_len && !salt) ||
      (info_len && !info) || ikm_len > kMax || salt_len > kMax || info_len > kMax)
    return kBadArg;
  // An absent salt is HashLen zeros, which HMAC's key padding makes the same as an empty key.
  uint8_t prk[kHashLen], t[kHashLen];
  const void *ex[1] = {ikm};
  const int32_t ex_len[1] = {static_cast<int32_t>(ikm_len)};
  int rc = hmac(salt, salt_len, ex, ex_len, 1, prk) ? kOk : kCrypto;
  size_t done = 0;
  for (uint8_t i = 1; rc == kOk && done < len; ++i) {
    const void *pieces[3] = {t, info, &i};
    // The first block has no previous tag, so t goes in with length 0 while it is still
    // uninitialised.
    const int32_t lens[3] = {i == 1 ? 0 : static_cast<int32_t>(kHashLen), static_cast<int32_t>(info_len), 1};
    if (!hmac(prk, kHashLen, pieces, lens, 3, t)) {
      rc = kCrypto;
      break;
    }
    // The last block may be cut: for len 48 the copies are 32 and then 16 bytes.
    const size_t k = std::min(kHashLen, len - done);
    std::memcpy(out + done, t, k);
    done += k;
  }
  vn::sec::wipe(prk, sizeof prk);
  vn::sec::wipe(t, sizeof t);
  // A failure midway must not leave the caller with a partial key.
  if (rc != kOk) vn::sec::wipe(out, len);
  return rc;
}

int sec_derive_knet_key(const sec_buffer_desc *marshalled, const char *domain_id, uint64_t version, uint8_t *out) {
  if (!marshalled || marshalled->length <= 0 || !marshalled->value || !domain_id || !*domain_id || !out)
    return kBadArg;
  // A fixed byte order gives the same key on every host. The version is part of info, so each
  // version derives its own key; the domain id is the salt.
  vn::Writer info(vn::Order::big);
  info.bytes(SEC_KNET_INFO, std::strlen(SEC_KNET_INFO)).u64(version);
  return sec__hkdf_sha256(marshalled->value, static_cast<size_t>(marshalled->length), domain_id,
                          std::strlen(domain_id), info.data().data(), info.size(), out, SEC_KNET_KEY_LEN);
}

int sec_write_knet_keys(const char *keyfile, const char *domain_id, const sec_knet_src_desc *keys, int count) {
  if (!keyfile || !*keyfile || !keys || count < 1 || count > SEC_KNET_MAX_KEYS) return kBadArg;
  // Key i sits at offset i * SEC_KNET_KEY_LEN with no header or version beside it, so the order of
  // keys is the only index.
  std::vector<uint8_t> file(static_cast<size_t>(count) * SEC_KNET_KEY_LEN);
  int rc = kOk;
  for (int i = 0; rc == kOk && i < count; ++i)
    rc = sec_derive_knet_key(&keys[i].marshalled, domain_id, keys[i].version,
                             file.data() + static_cast<size_t>(i) * SEC_KNET_KEY_LEN);
  // Written only once all keys are derived, so one bad source key leaves any existing .knet file
  // as it was.
  if (rc == kOk && vn::write_file_atomic(std::string(keyfile) + ".knet", file, 0600) != 0) rc = kWrite;
  vn::sec::wipe(file.data(), file.size());
  return rc;
}

}  // extern "C"
