// AES on the processor's AES instructions, 16-byte blocks. The round keys come from the
// schedule's big-endian words: encryption keys with each word byte-swapped, decryption keys
// (stored in reversed word order) with the whole block reversed.
#include <immintrin.h>

#include "internal.h"

namespace zolt {

// Encrypts or decrypts n whole blocks from in to out, as ECB when iv is null and as CBC otherwise.
// The schedule words first become register-form round keys. CBC encryption then runs in a serial
// loop and returns early, while the other cases go through an eight-block loop and a single-block
// tail. Both paths hand the chaining value back through iv, so a later call can continue the
// message, and both wipe the round keys before returning.
#define AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

AES_TARGET void aes16_ni(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in,
                         uint8_t* out, size_t n) {
  // The schedule has four words per round key and one key more than there are rounds: 44 words
  // give nr = 10, and 60 give nr = 14, which fills all 15 entries of rk.
  const int nr = (int)k->words / 4 - 1;
  __m128i rk[15];
  if (!decrypt) {
    const __m128i bsw = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int r = 0; r <= nr; r++)
      rk[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k->ek + 4 * r)), bsw);
  } else {
    // One full reversal undoes both the word order and the byte order. No inverse MixColumns is
    // applied here, so dk must already hold the middle keys in the form aesdec needs.
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int r = 0; r <= nr; r++)
      rk[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k->dk + 4 * r)), rev);
  }
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };

  if (!decrypt && iv) {
    // CBC encryption is a chain: one block at a time.
    __m128i v = ld(iv);
    for (size_t b = 0; b < n; b++) {
      __m128i x = _mm_xor_si128(_mm_xor_si128(ld(in + 16 * b), v), rk[0]);
      for (int r = 1; r < nr; r++) x = _mm_aesenc_si128(x, rk[r]);
      v = _mm_aesenclast_si128(x, rk[nr]);
      st(out + 16 * b, v);
    }
    st(iv, v);
    wipe(rk, sizeof rk);
    return;
  }

  // ECB both ways and CBC decryption: eight independent blocks at a time, each in its own
  // register so the rounds of the eight overlap.
  __m128i prev = iv ? ld(iv) : _mm_setzero_si128();
  size_t b = 0;
#define AES_EACH(op)                                                                   \
  x0 = op(x0, key); x1 = op(x1, key); x2 = op(x2, key); x3 = op(x3, key); \
  x4 = op(x4, key); x5 = op(x5, key); x6 = op(x6, key); x7 = op(x7, key)
  for (; b + 8 <= n; b += 8) {
    const uint8_t* p = in + 16 * b;
    // The ciphertext stays in registers because CBC needs it after the rounds, when a store to out
    // may already have replaced it in an in-place call.
    __m128i c0 = ld(p), c1 = ld(p + 16), c2 = ld(p + 32), c3 = ld(p + 48);
    __m128i c4 = ld(p + 64), c5 = ld(p + 80), c6 = ld(p + 96), c7 = ld(p + 112);
    __m128i key = rk[0];
    __m128i x0 = _mm_xor_si128(c0, key), x1 = _mm_xor_si128(c1, key), x2 = _mm_xor_si128(c2, key),
            x3 = _mm_xor_si128(c3, key), x4 = _mm_xor_si128(c4, key), x5 = _mm_xor_si128(c5, key),
            x6 = _mm_xor_si128(c6, key), x7 = _mm_xor_si128(c7, key);
    if (!decrypt) {
      for (int r = 1; r < nr; r++) {
        key = rk[r];
        AES_EACH(_mm_aesenc_si128);
      }
      key = rk[nr];
      AES_EACH(_mm_aesenclast_si128);
    } else {
      for (int r = 1; r < nr; r++) {
        key = rk[r];
        AES_EACH(_mm_aesdec_si128);
      }
      key = rk[nr];
      AES_EACH(_mm_aesdeclast_si128);
      if (iv) {
        x0 = _mm_xor_si128(x0, prev);
        x1 = _mm_xor_si128(x1, c0);
        x2 = _mm_xor_si128(x2, c1);
        x3 = _mm_xor_si128(x3, c2);
        x4 = _mm_xor_si128(x4, c3);
        x5 = _mm_xor_si128(x5, c4);
        x6 = _mm_xor_si128(x6, c5);
        x7 = _mm_xor_si128(x7, c6);
        prev = c7;
      }
    }
    uint8_t* q = out + 16 * b;
    st(q, x0), st(q + 16, x1), st(q + 32, x2), st(q + 48, x3);
    st(q + 64, x4), st(q + 80, x5), st(q + 96, x6), st(q + 112, x7);
  }
#undef AES_EACH
  // Takes the up to seven blocks left over: with n = 19 the wide loop stops at b = 16 and this one
  // does 16 to 18, chaining on from the same prev.
  for (; b < n; b++) {
    __m128i c = ld(in + 16 * b);
    __m128i x = _mm_xor_si128(c, rk[0]);
    if (!decrypt) {
      for (int r = 1; r < nr; r++) x = _mm_aesenc_si128(x, rk[r]);
      x = _mm_aesenclast_si128(x, rk[nr]);
    } else {
      for (int r = 1; r < nr; r++) x = _mm_aesdec_si128(x, rk[r]);
      x = _mm_aesdeclast_si128(x, rk[nr]);
      if (iv) {
        x = _mm_xor_si128(x, prev);
        prev = c;
      }
    }
    st(out + 16 * b, x);
  }
  if (iv) st(iv, prev);
  wipe(rk, sizeof rk);
}

}  // namespace zolt
