// Object creation for the key layouts, the random draws of the generators, and wiping.
#include <cstdlib>

#include "internal.h"
#include "mss_internal.h"
#include "pk_internal.h"

namespace zolt::pk {

void wipe(void* p, size_t n) {
  if (!p || !n) return;
  std::memset(p, 0, n);
  // The empty asm takes p as input and claims to touch memory, so the compiler must treat the
  // zeros as read. Without it, the memset on a buffer that is about to go out of scope could be
  // dropped as a dead store.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool is_sw_context(const void* context) { return Zolt_getType(context) == ZOLT_T_SW_CONTEXT; }

int32_t rng_byte(void* context) { return Zolt_rngByte(context); }

// Packs four random bytes into each word, first byte highest: 01 02 03 04 gives 0x01020304. A
// negative result from the generator is returned at once, leaving the words filled so far in r.
int32_t random_words(uint32_t* r, int32_t n, void* context) {
  for (int32_t i = 0; i < n; i++) {
    uint32_t w = 0;
    for (int j = 0; j < 4; j++) {
      int32_t b = Zolt_rngByte(context);
      if (b < 0) return b;
      w = (w << 8) | (uint8_t)b;
    }
    r[i] = w;
  }
  return 0;
}

RsaKey* new_rsa(void** handle, void* context, uint32_t type, int32_t nw, int32_t ew, int32_t h) {
  bool priv = type == ZOLT_T_RSA_PRIVATE;
  size_t words = (size_t)nw + (size_t)ew;
  // A private key adds d, five h-word values and two blocks of h + 1 words. With nw = 64, ew = 1
  // and h = 32 the total is 65 + 64 + 160 + 66 = 355 words. This sum must match the pointer steps
  // below.
  if (priv) words += (size_t)nw + 5 * (size_t)h + 2 * ((size_t)h + 1);
  size_t size = sizeof(RsaKey) + 4 * words;
  auto* k = static_cast<RsaKey*>(Zolt_new(handle, context, type, (uint32_t)size));
  if (!k) return nullptr;
  std::memset(k, 0, size);
  uint32_t* w = reinterpret_cast<uint32_t*>(k + 1);
  k->nw = nw;
  k->ew = ew;
  k->n = w, w += nw;
  k->e = w, w += ew;
  if (priv) {
    k->d = w, w += nw;
    k->h = h;
    if (h > 0) {
      k->p = w, w += h;
      k->q = w, w += h;
      k->dP = w, w += h;
      k->dQ = w, w += h;
      k->qInv = w, w += h;
      k->mp = w, w += h + 1;
      k->mq = w;
    }
  }
  return k;
}

DlKey* new_dl(void** handle, void* context, uint32_t type, int32_t pw, int32_t q_words,
              bool room_y, int32_t x_words) {
  size_t words = 2 * (size_t)pw + (size_t)q_words + ((size_t)pw + 1);
  if (room_y) words += (size_t)pw;
  words += (size_t)x_words;
  size_t size = sizeof(DlKey) + 4 * words;
  auto* k = static_cast<DlKey*>(Zolt_new(handle, context, type, (uint32_t)size));
  if (!k) return nullptr;
  std::memset(k, 0, size);
  uint32_t* w = reinterpret_cast<uint32_t*>(k + 1);
  k->pw = pw;
  k->p = w, w += pw;
  if (q_words) {
    k->q = w, w += q_words;
  } else {
    // Without a q the pointer aliases p, and the key routines test q != p to learn whether a
    // subgroup order exists.
    k->q = k->p;
  }
  k->g = w, w += pw;
  k->mont = w, w += pw + 1;
  if (room_y) k->y = w, w += pw;
  if (x_words) k->x = w, k->xw = x_words;
  return k;
}

void rsa_sizes(RsaKey* key) {
  key->k = bn_byteLen(key->n, key->nw);
}

void dl_sizes(DlKey* key) { key->k = bn_byteLen(key->p, key->pw); }

}  // namespace zolt::pk

// The hooks that the object model and the message-security key checks call.
namespace zolt {

int32_t pk_size(const void* object, bool bits) { return getsize(object, bits ? 1 : 0); }

}  // namespace zolt

namespace mss {

bool decode_rsa_material(const void* material, int32_t length, int32_t* code, int32_t* modulus) {
  Zolt_material m[8] = {};
  int32_t c = Zolt_key_decodeMaterial(static_cast<const uint8_t*>(material), length, m);
  if (c < 0) return false;
  if (code) *code = c;
  // A leading zero byte only keeps the INTEGER positive, so it is not counted: 257 bytes starting
  // with 00 report 256.
  if (modulus) *modulus = m[0].len > 0 && m[0].data[0] == 0 ? m[0].len - 1 : m[0].len;
  return true;
}

}  // namespace mss
