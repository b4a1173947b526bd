/*
 * Seals, opens and authenticates what two peers exchange, and turns host tokens into the typed
 * keys needed for it. The sender encrypts a fresh random half for the receiver and signs it
 * together with the greeting; the receiver checks lengths, then the signature, and only then
 * decrypts. Frame tags come from a per-thread cache of keyed HMAC objects. Callers reach the three
 * operations through one constant table and get -1 or an all-zero tag on failure.
 */
#include "vn/prm_keys.h"

#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "vn/mss_rsa.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/zolt.h"

namespace {

sec_key_t mut(const void* k) { return const_cast<sec_key_t>(static_cast<const sec_key_desc*>(k)); }

// Appends the low 16 bits of v, high byte first: 300 becomes 1, 44.
void put16(std::vector<uint8_t>& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// Zeroes the bytes before freeing them, as a buffer may hold a decrypted half. A negative length
// counts as 0 instead of turning into a huge size_t, and the reset fields make a second call
// harmless.
void wipe_free(sec_buffer_desc& b) {
  if (b.value) {
    explicit_bzero(b.value, static_cast<size_t>(b.length > 0 ? b.length : 0));
    std::free(b.value);
  }
  b.value = nullptr;
  b.length = 0;
}

// sealed = u16 length, the encrypted half, u16 length, the signature over bind | encrypted.
int seal(void*, const void* priv, const void* pub, const uint8_t* bind, uint32_t bind_len, uint8_t half[32],
         uint8_t* sealed, uint32_t* sealed_len) {
  if (!priv || !pub || !sealed || !sealed_len) return -1;
  if (getrandom(half, 32, 0) != 32) return -1;
  sec_buffer_desc in{32, half}, enc{0, nullptr}, sig{0, nullptr};
  if (mss_rsa_encrypt_message(mut(pub), &in, &enc) != 0) return -1;
  std::vector<uint8_t> signed_data(bind, bind + bind_len);
  signed_data.insert(signed_data.end(), static_cast<uint8_t*>(enc.value), static_cast<uint8_t*>(enc.value) + enc.length);
  sec_buffer_desc sd{static_cast<int32_t>(signed_data.size()), signed_data.data()};
  int r = sec_sign_message(mut(priv), &sd, &sig);
  std::vector<uint8_t> out;
  if (r == 0) {
    put16(out, static_cast<size_t>(enc.length));
    out.insert(out.end(), static_cast<uint8_t*>(enc.value), static_cast<uint8_t*>(enc.value) + enc.length);
    put16(out, static_cast<size_t>(sig.length));
    out.insert(out.end(), static_cast<uint8_t*>(sig.value), static_cast<uint8_t*>(sig.value) + sig.length);
  }
  wipe_free(enc);
  wipe_free(sig);
  // *sealed_len is the room on entry and the bytes used on success; on failure it stays as it was.
  // With two parts of 64 bytes the room must be at least 2 + 64 + 2 + 64 = 132.
  if (r != 0 || out.size() > *sealed_len) return -1;
  std::memcpy(sealed, out.data(), out.size());
  *sealed_len = static_cast<uint32_t>(out.size());
  return 0;
}

int open(void*, const void* priv, const void* pub, const uint8_t* bind, uint32_t bind_len, const uint8_t* sealed,
         uint32_t sealed_len, uint8_t half[32]) {
  if (!priv || !pub || !sealed) return -1;
  // Both parts found inside what came before either is used.
  if (sealed_len < 2) return -1;
  size_t el = (size_t(sealed[0]) << 8) | sealed[1];
  // Ensures the second length field lies inside the input before it is read. For 132 bytes with el
  // = 64, 68 are needed and the field is at 66 and 67; the next check then accepts only sl = 64,
  // so no trailing bytes pass.
  if (el == 0 || 2 + el + 2 > sealed_len) return -1;
  size_t sl = (size_t(sealed[2 + el]) << 8) | sealed[3 + el];
  if (sl == 0 || 4 + el + sl != sealed_len) return -1;
  std::vector<uint8_t> enc(sealed + 2, sealed + 2 + el), sig(sealed + 4 + el, sealed + 4 + el + sl);
  std::vector<uint8_t> signed_data(bind, bind + bind_len);
  signed_data.insert(signed_data.end(), enc.begin(), enc.end());
  sec_buffer_desc sd{static_cast<int32_t>(signed_data.size()), signed_data.data()};
  sec_buffer_desc sg{static_cast<int32_t>(sig.size()), sig.data()};
  // The signature comes first, so the private key is used only on bytes the peer signed for this
  // very greeting.
  if (sec_verify_message(mut(pub), &sd, &sg) != 0) return -1;
  sec_buffer_desc in{static_cast<int32_t>(enc.size()), enc.data()}, out{0, nullptr};
  if (mss_rsa_decrypt_message(mut(priv), &in, &out) != 0) return -1;
  bool ok = out.length == 32;
  if (ok) std::memcpy(half, out.value, 32);
  wipe_free(out);
  return ok ? 0 : -1;
}

// One HMAC object per session key, keyed once (its pads hashed when it is made): a frame's tag
// is one call over the frame's pieces as they lie.
struct MacCache {
  std::map<std::array<uint8_t, 32>, void*> by_key;
  ~MacCache() { clear(); }
  void clear() {
    for (auto& [k, h] : by_key) Zolt_dispose(&h);
    by_key.clear();
  }
};

void mac(const uint8_t key[32], const PrmPiece* pieces, int count, uint8_t out[32]) {
  // One cache per thread: lookups need no lock and no HMAC object is shared between threads. The
  // objects are disposed of when the thread ends.
  static thread_local MacCache cache;
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), key, 32);
  auto it = cache.by_key.find(k);
  if (it == cache.by_key.end()) {
    // Bounds the cache by emptying it whole at 256 keys; a key still in use is just set up again
    // at its next frame.
    if (cache.by_key.size() >= 256) cache.clear();
    void* h = nullptr;
    if (Zolt_hmacInit(&h, nullptr, ZOLT_HASH_SHA256, key, 32) < 0 || !h) {
      std::memset(out, 0, 32);  // matches nothing a peer computes with a working HMAC
      explicit_bzero(k.data(), k.size());
      return;
    }
    it = cache.by_key.emplace(k, h).first;
  }
  explicit_bzero(k.data(), k.size());
  constexpr int kMaxPieces = 8;
  const void* data[kMaxPieces];
  int32_t lengths[kMaxPieces];
  // There is no result code, so a count outside 0 to 8 shows only as a tag of zeros; kMaxPieces
  // has to cover the largest count a caller passes.
  if (count < 0 || count > kMaxPieces) {
    std::memset(out, 0, 32);
    return;
  }
  for (int i = 0; i < count; ++i) {
    data[i] = pieces[i].addr;
    lengths[i] = static_cast<int32_t>(pieces[i].len);
  }
  if (Zolt_hmacGather(it->second, data, lengths, count, out) != 32) std::memset(out, 0, 32);
}

const PrmKeyOps kOps{seal, open, mac};

}  // namespace

const PrmKeyOps* vn_prm_key_ops() { return &kOps; }

int vn_prm_key_from_token(const void* token, size_t len, sec_key_desc* out) {
  if (!token || !out) return 4;
  int kind = 0, version = 0, method = 0;
  int r = sec_parse_host_token_header(token, len, &kind, &version, &method);
  if (r != 0) return r;
  // A token with nothing after its header is refused here, so n is at least 1 below.
  if (version != 1 || len <= SEC_HOSTKEY_HEADER) return 27;
  size_t n = len - SEC_HOSTKEY_HEADER;
  auto* v = static_cast<unsigned char*>(std::malloc(n));
  if (!v) return 6;
  std::memcpy(v, static_cast<const uint8_t*>(token) + SEC_HOSTKEY_HEADER, n);
  *out = {method == SEC_HOSTKEY_RSA512 ? SEC_C_KEYTYPE_RSA512_SHA : SEC_C_KEYTYPE_RSA1024_SHA, 0,
          static_cast<int32_t>(n), v, nullptr};
  return 0;
}
