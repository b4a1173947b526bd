/*
 * Supplies random bytes, generates symmetric keys from them, and converts typed keys to and from a
 * flat record of type, version, length and value. Random draws and seeding share one software
 * context, which g_rngMutex guards. Marshal and unmarshal apply the same length rule, so what one
 * writes the other accepts. Key values are allocated with malloc and belong to the descriptor
 * until sec_release_typed_key wipes and frees them. A separate helper decodes hexadecimal text.
 */
#include "vn/sec_keys.h"
#include "sec_wipe.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "vn/bytes.h"
#include "vn/mss.h"
#include "vn/zolt.h"

namespace {

pthread_mutex_t g_rngMutex = PTHREAD_MUTEX_INITIALIZER;
void* g_rng = nullptr;  // a software context; its generator is the process's

bool kernelBytes(uint8_t* out, size_t n) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from done. A return of zero counts as failure, or the loop might never end.
  while (done < n) {
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// Called with g_rngMutex held.
int seedLocked() {
  if (!g_rng) {
    int32_t r = Zolt_getDefaultContext(&g_rng);
    if (r < 0) return r == ZOLT_ERR_MEMORY ? 6 : 23;
  }
  uint8_t seed[40];
  if (!kernelBytes(seed, sizeof seed)) return 23;
  int32_t r = Zolt_rngSeed(g_rng, seed, sizeof seed);
  vn::sec::wipe(seed, sizeof seed);
  return r < 0 ? 23 : 0;
}

int32_t symLength(uint32_t type) {
  switch (type) {
    case SEC_C_KEYTYPE_DES_CBC:
    case SEC_C_KEYTYPE_DES_MD5: return 8;
    case SEC_C_KEYTYPE_3DES_MD5: return 24;
    case SEC_C_KEYTYPE_AES128_MD5: return 16;
    case SEC_C_KEYTYPE_AES256_MD5: return 32;
    default: return -1;
  }
}

bool isRsa(uint32_t type) { return type == SEC_C_KEYTYPE_RSA512_SHA || type == SEC_C_KEYTYPE_RSA1024_SHA; }

// The 64-bit length takes both callers' values unchanged: 0xFFFFFFFF from a record stays
// 4294967295 and does not become the -1 that symLength returns for other types.
bool lengthFits(uint32_t type, int64_t length) {
  // The 12 bytes left free are the three header words, so a marshalled RSA key still passes the
  // SEC_TYPED_KEY_MAX check in unmarshal.
  if (isRsa(type)) return length >= 3 && length <= SEC_TYPED_KEY_MAX - 12;
  return length == symLength(type);
}

}  // namespace

extern "C" {

// Seeds on each call, even when the context exists; sec__generate_random calls seedLocked only
// while g_rng is null.
int sec__seed_random(void) {
  pthread_mutex_lock(&g_rngMutex);
  int rc = seedLocked();
  pthread_mutex_unlock(&g_rngMutex);
  return rc;
}

int sec__generate_random(void* dest, int32_t count) {
  if (count < 0 || (count > 0 && !dest)) return 4;
  if (count == 0) return 0;
  pthread_mutex_lock(&g_rngMutex);
  int rc = g_rng ? 0 : seedLocked();
  if (rc == 0 && Zolt_rng(g_rng, dest, count) < 0) rc = 23;
  pthread_mutex_unlock(&g_rngMutex);
  return rc;
}

int sec_generate_sym_key2(uint32_t type, sec_key_t key) {
  int32_t n = symLength(type);
  if (n < 0 || !key) return 4;
  auto* v = static_cast<unsigned char*>(malloc(size_t(n)));
  if (!v) return 6;
  if (int rc = sec__generate_random(v, n)) {
    free(v);
    return rc;
  }
  if (type != SEC_C_KEYTYPE_AES128_MD5 && type != SEC_C_KEYTYPE_AES256_MD5)
    for (int32_t i = 0; i < n; ++i) {
      // Bit 0 is the DES parity bit, so the random value there is dropped. 0x06 has two ones and
      // becomes 0x07; 0xA4 has three and stays. AES keys use all their bits and skip this.
      uint8_t b = v[i] & 0xFE;
      v[i] = uint8_t(b | !(__builtin_popcount(b) & 1));  // odd parity
    }
  key->type = type;
  key->version = 1;
  key->length = n;
  key->value = v;
  key->schedule = nullptr;
  return 0;
}

// The caller owns out->value and must wipe and free it. A 16-byte AES key gives 4 + 4 + 4 + 16 =
// 28 bytes.
int sec_marshal_typed_key(const sec_key_desc* key, sec_buffer_t out) {
  if (!key || !out || !key->value || !mss__key_type_valid(key->type)) return 4;
  if (!lengthFits(key->type, key->length)) return 27;
  vn::Writer w;
  w.u32(key->type).i32(key->version).u32(uint32_t(key->length)).bytes(key->value, size_t(key->length));
  auto bytes = w.take();
  void* v = malloc(bytes.size());
  if (!v) {
    vn::sec::wipe(bytes.data(), bytes.size());
    return 6;
  }
  memcpy(v, bytes.data(), bytes.size());
  vn::sec::wipe(bytes.data(), bytes.size());
  *out = {int32_t(bytes.size()), v};
  return 0;
}

int sec_unmarshal_typed_key(const sec_buffer_desc* in, sec_key_t key) {
  if (!in || !key || in->length < 0 || (in->length > 0 && !in->value)) return 4;
  *key = {0, 0, 0, nullptr, nullptr};
  if (in->length > SEC_TYPED_KEY_MAX) return 27;
  vn::Reader r(in->value, size_t(in->length));
  uint32_t type, length;
  int32_t version;
  if (!r.u32(type) || !r.i32(version) || !r.u32(length)) return 27;
  // The length must equal what is left, so trailing bytes are refused and the copy below cannot
  // run short. Checking before malloc also bounds the allocation.
  if (!mss__key_type_valid(type) || !lengthFits(type, length) || length != r.remaining()) return 27;
  auto* v = static_cast<unsigned char*>(malloc(length));
  if (!v) return 6;
  r.bytes(v, length);
  *key = {type, version, int32_t(length), v, nullptr};
  return 0;
}

// Frees what the descriptor points to, not the descriptor. Resetting it makes a second release do
// nothing more.
int sec_release_typed_key(sec_key_t key) {
  if (!key) return 4;
  if (key->value && key->length > 0) vn::sec::wipe(key->value, size_t(key->length));
  free(key->value);
  if (key->schedule) Zolt_dispose(&key->schedule);
  *key = {0, 0, 0, nullptr, nullptr};
  return 0;
}

int sec_cipher_block_size(const sec_key_desc* key, int32_t* size) {
  if (!key || !size) return 4;
  switch (key->type) {
    case SEC_C_KEYTYPE_RSA512_SHA: *size = 64; return 0;
    case SEC_C_KEYTYPE_RSA1024_SHA: *size = 128; return 0;
    case SEC_C_KEYTYPE_DES_CBC:
    case SEC_C_KEYTYPE_DES_MD5:
    case SEC_C_KEYTYPE_3DES_MD5: *size = 8; return 0;
    case SEC_C_KEYTYPE_AES128_MD5:
    case SEC_C_KEYTYPE_AES256_MD5: *size = 16; return 0;
    default: return 4;
  }
}

}  // extern "C"

int sec__hex_to_bytes(const char* hex, size_t max, std::vector<uint8_t>& out, bool prefix) {
  out.clear();
  if (!hex) return 4;
  if (prefix && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex += 2;
  size_t n = strlen(hex);
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Digits are checked before the count, so "12g" gives 4 and "123" gives 31. The limit max counts
  // decoded bytes, not characters.
  for (size_t i = 0; i < n; ++i)
    if (digit(hex[i]) < 0) return 4;
  if (n % 2) return 31;
  if (n / 2 > max) return 27;
  out.resize(n / 2);
  // Two digits make one byte, high half first: "1f" is 1 << 4 | 15 = 31.
  for (size_t i = 0; i < n / 2; ++i) out[i] = uint8_t(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return 0;
}
