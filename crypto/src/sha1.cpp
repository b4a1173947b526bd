// SHA-1 block function: a portable unrolled form and one on the processor's SHA instructions.
#include <immintrin.h>

#include "internal.h"

namespace zolt {
namespace {

// Valid for n from 1 to 31; 0 would shift by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// Folds n whole 64-byte blocks into h in place. Padding and the length field are the caller's
// work, and n of 0 leaves h unchanged.
void sha1_blocks_portable(uint32_t h[5], const uint8_t* p, size_t n) {
  uint32_t w[16];
  for (; n; n--, p += 64) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
// The 80-word schedule lives in a ring of 16, where +13, +8 and +2 mean 3, 8 and 14 words back.
// W(16) combines words 13, 8, 2 and 0 and overwrites word 0. It stores as it computes, so each
// round must use it exactly once and in order.
#define W(i) (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// The result is added into z and only w_ is rotated; no values move between variables. The next
// call shifts its argument names by one instead, so e plays the part of a in round 1. The names
// line up again every five rounds, and so after all 80.
#define R0(v, w_, x, y, z, i) z += ((w_ & (x ^ y)) ^ y) + w[i] + 0x5A827999 + rotl(v, 5); w_ = rotl(w_, 30)
// Same choice function as R0, but from round 16 on the word has to be expanded first.
#define R1(v, w_, x, y, z, i) z += ((w_ & (x ^ y)) ^ y) + W(i) + 0x5A827999 + rotl(v, 5); w_ = rotl(w_, 30)
#define R2(v, w_, x, y, z, i) z += (w_ ^ x ^ y) + W(i) + 0x6ED9EBA1 + rotl(v, 5); w_ = rotl(w_, 30)
// Majority function: each result bit is the value that at least two of the three inputs share.
#define R3(v, w_, x, y, z, i) z += (((w_ | x) & y) | (w_ & x)) + W(i) + 0x8F1BBCDC + rotl(v, 5); w_ = rotl(w_, 30)
#define R4(v, w_, x, y, z, i) z += (w_ ^ x ^ y) + W(i) + 0xCA62C1D6 + rotl(v, 5); w_ = rotl(w_, 30)
    R0(a, b, c, d, e, 0); R0(e, a, b, c, d, 1); R0(d, e, a, b, c, 2); R0(c, d, e, a, b, 3);
    R0(b, c, d, e, a, 4); R0(a, b, c, d, e, 5); R0(e, a, b, c, d, 6); R0(d, e, a, b, c, 7);
    R0(c, d, e, a, b, 8); R0(b, c, d, e, a, 9); R0(a, b, c, d, e, 10); R0(e, a, b, c, d, 11);
    R0(d, e, a, b, c, 12); R0(c, d, e, a, b, 13); R0(b, c, d, e, a, 14); R0(a, b, c, d, e, 15);
    R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17); R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);
    R2(a, b, c, d, e, 20); R2(e, a, b, c, d, 21); R2(d, e, a, b, c, 22); R2(c, d, e, a, b, 23);
    R2(b, c, d, e, a, 24); R2(a, b, c, d, e, 25); R2(e, a, b, c, d, 26); R2(d, e, a, b, c, 27);
    R2(c, d, e, a, b, 28); R2(b, c, d, e, a, 29); R2(a, b, c, d, e, 30); R2(e, a, b, c, d, 31);
    R2(d, e, a, b, c, 32); R2(c, d, e, a, b, 33); R2(b, c, d, e, a, 34); R2(a, b, c, d, e, 35);
    R2(e, a, b, c, d, 36); R2(d, e, a, b, c, 37); R2(c, d, e, a, b, 38); R2(b, c, d, e, a, 39);
    R3(a, b, c, d, e, 40); R3(e, a, b, c, d, 41); R3(d, e, a, b, c, 42); R3(c, d, e, a, b, 43);
    R3(b, c, d, e, a, 44); R3(a, b, c, d, e, 45); R3(e, a, b, c, d, 46); R3(d, e, a, b, c, 47);
    R3(c, d, e, a, b, 48); R3(b, c, d, e, a, 49); R3(a, b, c, d, e, 50); R3(e, a, b, c, d, 51);
    R3(d, e, a, b, c, 52); R3(c, d, e, a, b, 53); R3(b, c, d, e, a, 54); R3(a, b, c, d, e, 55);
    R3(e, a, b, c, d, 56); R3(d, e, a, b, c, 57); R3(c, d, e, a, b, 58); R3(b, c, d, e, a, 59);
    R4(a, b, c, d, e, 60); R4(e, a, b, c, d, 61); R4(d, e, a, b, c, 62); R4(c, d, e, a, b, 63);
    R4(b, c, d, e, a, 64); R4(a, b, c, d, e, 65); R4(e, a, b, c, d, 66); R4(d, e, a, b, c, 67);
    R4(c, d, e, a, b, 68); R4(b, c, d, e, a, 69); R4(a, b, c, d, e, 70); R4(e, a, b, c, d, 71);
    R4(d, e, a, b, c, 72); R4(c, d, e, a, b, 73); R4(b, c, d, e, a, 74); R4(a, b, c, d, e, 75);
    R4(e, a, b, c, d, 76); R4(d, e, a, b, c, 77); R4(c, d, e, a, b, 78); R4(b, c, d, e, a, 79);
#undef W
#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  // The schedule still holds words derived from the message, which may be key material.
  wipe(w, sizeof w);
}

// One group of four rounds from the fourth on: message words rotate through m0..m3, the two E
// registers alternate. Steps past the last needed word compute unused words, which is harmless.
#define SHA1_STEP(k, func, W, Mnext, Mxor, Mmsg1, Ecur, Eoth) \
  Ecur = _mm_sha1nexte_epu32(Ecur, W);                        \
  Eoth = abcd;                                                \
  Mnext = _mm_sha1msg2_epu32(Mnext, W);                       \
  abcd = _mm_sha1rnds4_epu32(abcd, Ecur, func);               \
  Mmsg1 = _mm_sha1msg1_epu32(Mmsg1, W);                       \
  Mxor = _mm_xor_si128(Mxor, W)

// The target attribute compiles the SHA instructions in without enabling them for the whole
// program, so this may run only where the processor has them; sha1_blocks checks that.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t h[5],
                                                                   const uint8_t* p, size_t n) {
  // Reverses all 16 bytes, which turns the big-endian words round and also puts the first word in
  // the top lane, where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  // E lives in the top lane and the other three are zero, which lets the first four words of a
  // block be added straight to it.
  __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  for (; n; n--, p += 64) {
    __m128i abcd_save = abcd, e0_save = e0, e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);
    // Rounds 0-11.
    e0 = _mm_add_epi32(e0, m0);
    // Keeps A from before the four rounds; sha1nexte rotates it by 30 to get the next E and adds
    // it to the coming words.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // Starts turning words 0-3 into words 16-19: msg1 here, the XOR with m2 below, and msg2 with
    // m3 in step 3.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 12-79 (step k uses word register k mod 4, function k / 5).
    SHA1_STEP(3, 0, m3, m0, m1, m2, e1, e0);
    SHA1_STEP(4, 0, m0, m1, m2, m3, e0, e1);
    // Function 1 starts at step 5, which is rounds 20-23. The function number selects both the
    // logic and the round constant, and the word registers and E registers shift roles with every
    // step.
    SHA1_STEP(5, 1, m1, m2, m3, m0, e1, e0);
    SHA1_STEP(6, 1, m2, m3, m0, m1, e0, e1);
    SHA1_STEP(7, 1, m3, m0, m1, m2, e1, e0);
    SHA1_STEP(8, 1, m0, m1, m2, m3, e0, e1);
    SHA1_STEP(9, 1, m1, m2, m3, m0, e1, e0);
    SHA1_STEP(10, 2, m2, m3, m0, m1, e0, e1);
    SHA1_STEP(11, 2, m3, m0, m1, m2, e1, e0);
    SHA1_STEP(12, 2, m0, m1, m2, m3, e0, e1);
    SHA1_STEP(13, 2, m1, m2, m3, m0, e1, e0);
    SHA1_STEP(14, 2, m2, m3, m0, m1, e0, e1);
    SHA1_STEP(15, 3, m3, m0, m1, m2, e1, e0);
    SHA1_STEP(16, 3, m0, m1, m2, m3, e0, e1);
    SHA1_STEP(17, 3, m1, m2, m3, m0, e1, e0);
    SHA1_STEP(18, 3, m2, m3, m0, m1, e0, e1);
    // Rounds 76-79.
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // Derives the final E and adds the saved one in a single step. The lower lanes are copied from
    // e0_save and so stay zero, as the first addition of the next block requires.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // Puts the lanes back in memory order, with h[0] lowest, undoing the shuffle made on entry.
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}
#undef SHA1_STEP

// Both forms must give identical results for the same input, since the choice depends only on the
// processor.
void sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n) {
  if (cpu().shani)
    sha1_blocks_shani(h, p, n);
  else
    sha1_blocks_portable(h, p, n);
}

}  // namespace zolt
