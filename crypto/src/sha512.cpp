// SHA-512 block function (SHA-384 shares it), unrolled over a 16-word rolling schedule.
#include <immintrin.h>

#include "internal.h"

namespace zolt {
namespace {

const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Rounds on a precomputed K + W, shared by the scalar loop and the four-block loop.
#define S0(x) (rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39))
#define S1(x) (rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41))
// Ch(e, f, g) is added as its two disjoint halves; Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b,
// where b ^ c is the previous round's a ^ b.
#define RNDKW(a, b, c, d, e, f, g, h, kw, ab, bc) \
  do {                                            \
    h += (kw);                                    \
    h += (e & f);                                 \
    h += (~e & g);                                \
    h += S1(e);                                   \
    d += h;                                       \
    ab = a ^ b;                                   \
    h += (ab & bc) ^ b;                           \
    h += S0(a);                                   \
  } while (0)

__attribute__((always_inline)) inline void rounds_kw(uint64_t h[8], const uint64_t* kw, size_t stride) {
  uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  uint64_t x, y = b ^ c;
  for (int i = 0; i < 80; i += 8) {
    RNDKW(a, b, c, d, e, f, g, hh, kw[i * stride], x, y);
    RNDKW(hh, a, b, c, d, e, f, g, kw[(i + 1) * stride], y, x);
    RNDKW(g, hh, a, b, c, d, e, f, kw[(i + 2) * stride], x, y);
    RNDKW(f, g, hh, a, b, c, d, e, kw[(i + 3) * stride], y, x);
    RNDKW(e, f, g, hh, a, b, c, d, kw[(i + 4) * stride], x, y);
    RNDKW(d, e, f, g, hh, a, b, c, kw[(i + 5) * stride], y, x);
    RNDKW(c, d, e, f, g, hh, a, b, kw[(i + 6) * stride], x, y);
    RNDKW(b, c, d, e, f, g, hh, a, kw[(i + 7) * stride], y, x);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}
#undef RNDKW
#undef S1
#undef S0

// The scalar loop, compiled twice: for any x86-64 and with BMI2's flag-free rotates. The
// schedule of each block is made first, then the rounds run on K + W.
__attribute__((always_inline)) inline void sha512_body(uint64_t h[8], const uint8_t* p, size_t n) {
  uint64_t w[80];
  for (; n; n--, p += 128) {
    for (int t = 0; t < 16; t++) w[t] = load_be64(p + 8 * t);
    for (int t = 16; t < 80; t++) {
      uint64_t x2 = w[t - 2], x15 = w[t - 15];
      w[t] = (rotr(x2, 19) ^ rotr(x2, 61) ^ (x2 >> 6)) + w[t - 7] + (rotr(x15, 1) ^ rotr(x15, 8) ^ (x15 >> 7)) +
             w[t - 16];
    }
    for (int t = 0; t < 80; t++) w[t] += K512[t];
    rounds_kw(h, w, 1);
  }
  wipe(w, sizeof w);
}

}  // namespace

void sha512_blocks_portable(uint64_t h[8], const uint8_t* p, size_t n) { sha512_body(h, p, n); }
__attribute__((target("bmi,bmi2"))) void sha512_blocks_bmi2(uint64_t h[8], const uint8_t* p, size_t n) {
  sha512_body(h, p, n);
}

// Four blocks at a time: their message schedules side by side in AVX2 lanes (one block per
// lane), then the rounds of each block in turn on the stored K + W. A tail of fewer than four
// blocks takes the scalar loop.
__attribute__((target("avx2,bmi,bmi2"))) void sha512_blocks_avx2(uint64_t h[8], const uint8_t* p, size_t n) {
  alignas(32) uint64_t kw[80][4];
  const __m256i bswap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                        11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
#define LD(q) _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), bswap)
#define ROTR(x, k) _mm256_or_si256(_mm256_srli_epi64(x, k), _mm256_slli_epi64(x, 64 - (k)))
#define STORE(t, w)                                            \
  _mm256_store_si256(reinterpret_cast<__m256i*>(kw[t]), \
                     _mm256_add_epi64(w, _mm256_set1_epi64x((long long)K512[t])))
  __m256i w[16];
  for (; n >= 4; n -= 4, p += 512) {
    for (int q = 0; q < 4; q++) {
      __m256i r0 = LD(p + 32 * q), r1 = LD(p + 128 + 32 * q), r2 = LD(p + 256 + 32 * q), r3 = LD(p + 384 + 32 * q);
      __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
      __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
      w[4 * q] = _mm256_permute2x128_si256(t0, t2, 0x20);
      w[4 * q + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
      w[4 * q + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
      w[4 * q + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
    }
    for (int t = 0; t < 16; t++) STORE(t, w[t]);
    for (int t = 16; t < 80; t++) {
      __m256i x2 = w[(t - 2) & 15], x15 = w[(t - 15) & 15];
      __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ROTR(x2, 19), ROTR(x2, 61)), _mm256_srli_epi64(x2, 6));
      __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ROTR(x15, 1), ROTR(x15, 8)), _mm256_srli_epi64(x15, 7));
      __m256i x = _mm256_add_epi64(_mm256_add_epi64(s1, w[(t - 7) & 15]), _mm256_add_epi64(s0, w[t & 15]));
      w[t & 15] = x;
      STORE(t, x);
    }
    for (int lane = 0; lane < 4; lane++) rounds_kw(h, &kw[0][lane], 4);
  }
  wipe(kw, sizeof kw);
  wipe(w, sizeof w);
  if (n) sha512_body(h, p, n);
}
#undef STORE
#undef ROTR
#undef LD

void sha512_blocks(uint64_t h[8], const uint8_t* p, size_t n) {
  if (n >= 4 && cpu().avx2)
    sha512_blocks_avx2(h, p, n);
  else if (cpu().bmi2)
    sha512_blocks_bmi2(h, p, n);
  else
    sha512_blocks_portable(h, p, n);
}

}  // namespace zolt
