// SHA-256 block function: a portable unrolled form and one on the processor's SHA instructions.
#include <immintrin.h>

#include "internal.h"

namespace zolt {
namespace {

// The 16-byte alignment is a requirement: the SHA path reads this table with _mm_load_si128, which
// faults on an unaligned address. It steps by four entries, 16 bytes, so each load stays aligned.
alignas(16) const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1 to 31, since n = 0 would shift by 32, which is undefined. The rotations below
// use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

// n counts 64-byte blocks, not bytes. With n = 0 the state is left as it was.
void sha256_blocks_portable(uint32_t h[8], const uint8_t* p, size_t n) {
  // A ring of sixteen words is enough, because word t needs only words t-2, t-7, t-15 and t-16.
  uint32_t w[16];
  for (; n; n--, p += 64) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
#define S0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define S1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
#define s0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define s1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))
// Modulo 16, i+14 is i-2, i+9 is i-7 and i+1 is i-15, while slot i itself still holds word i-16,
// hence the +=. For i = 16 this is w[0] += s1(w[14]) + w[9] + s0(w[1]). It changes the ring, so it
// must be evaluated exactly once per round and in round order.
#define WX(i) (w[(i) & 15] += s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + s0(w[((i) + 1) & 15]))
// Only d and h are written. The other six values would merely move along by one name, so the
// caller rotates the argument order instead of copying them. wv appears once in the body, which WX
// depends on.
#define RND(a, b, c, d, e, f, g, h, k, wv)                         \
  do {                                                         \
    uint32_t t1 = h + S1(e) + (g ^ (e & (f ^ g))) + (k) + (wv); \
    uint32_t t2 = S0(a) + ((a & b) | (c & (a | b)));           \
    d += t1;                                                   \
    h = t1 + t2;                                               \
  } while (0)
// Round i leaves the new a in hh, so round i + 1 passes hh first, and so on. After eight rounds
// the names are back where they began and the next RND8 can start with a again.
#define RND8(i, W_)                                   \
  RND(a, b, c, d, e, f, g, hh, K256[(i)], W_((i)));         \
  RND(hh, a, b, c, d, e, f, g, K256[(i) + 1], W_((i) + 1)); \
  RND(g, hh, a, b, c, d, e, f, K256[(i) + 2], W_((i) + 2)); \
  RND(f, g, hh, a, b, c, d, e, K256[(i) + 3], W_((i) + 3)); \
  RND(e, f, g, hh, a, b, c, d, K256[(i) + 4], W_((i) + 4)); \
  RND(d, e, f, g, hh, a, b, c, K256[(i) + 5], W_((i) + 5)); \
  RND(c, d, e, f, g, hh, a, b, K256[(i) + 6], W_((i) + 6)); \
  RND(b, c, d, e, f, g, hh, a, K256[(i) + 7], W_((i) + 7))
#define WP(i) w[(i)]
    RND8(0, WP);
    RND8(8, WP);
    RND8(16, WX);
    RND8(24, WX);
    RND8(32, WX);
    RND8(40, WX);
    RND8(48, WX);
    RND8(56, WX);
#undef WP
#undef RND8
#undef RND
#undef WX
#undef s1
#undef s0
#undef S1
#undef S0
    // h still holds the state from before this block, as the rounds worked on local copies;
    // SHA-256 adds the two.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  wipe(w, sizeof w);
}

// Four rounds from the fourth group on: W is the group's word register, Mprev the one before it,
// Mnext gets its schedule finished, Mmsg1 starts the next one.
#define SHA256_STEP(k, W, Mprev, Mnext)                                           \
  msg = _mm_add_epi32(W, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4 * (k)))); \
  st1 = _mm_sha256rnds2_epu32(st1, st0, msg);                                     \
  tmp = _mm_alignr_epi8(W, Mprev, 4);                                             \
  Mnext = _mm_add_epi32(Mnext, tmp);                                              \
  Mnext = _mm_sha256msg2_epu32(Mnext, W);                                         \
  msg = _mm_shuffle_epi32(msg, 0x0E);                                             \
  st0 = _mm_sha256rnds2_epu32(st0, st1, msg);                                     \
  Mprev = _mm_sha256msg1_epu32(Mprev, W)

// The attribute permits these instructions in this function alone, so a caller must first know
// that the processor has them, as sha256_blocks does through cpu().
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t h[8],
                                                                     const uint8_t* p, size_t n) {
  // Reverses the bytes within each 32-bit lane: the lowest four indices are 3, 2, 1, 0, so message
  // bytes 0 to 3 become big-endian word 0 in lane 0.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  // The round instruction wants the state as a, b, e, f and c, d, g, h. From the low lane up, tmp
  // becomes b, a, d, c and st1 becomes h, g, f, e; the alignr then makes st0 = f, e, b, a and the
  // blend st1 = h, g, d, c.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  st1 = _mm_shuffle_epi32(st1, 0x1B);
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);
  for (; n; n--, p += 64) {
    __m128i save0 = st0, save1 = st1, msg;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);
    // Rounds 0-11.
    msg = _mm_add_epi32(m0, _mm_load_si128(reinterpret_cast<const __m128i*>(K256)));
    // Two rounds on the low two words of msg. The result is the new a, b, e, f, and the old st0
    // now serves as c, d, g, h, so the registers swap roles without a move.
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
    // Brings the upper two K + W words down to where the second pair of rounds reads them.
    msg = _mm_shuffle_epi32(msg, 0x0E);
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    msg = _mm_add_epi32(m1, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4)));
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    // Starts words 16 to 19 as W[t-16] + s0(W[t-15]). This overwrites m0, so it has to follow the
    // rounds that use words 0 to 3.
    m0 = _mm_sha256msg1_epu32(m0, m1);
    msg = _mm_add_epi32(m2, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 8)));
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    // Rounds 12-63.
    SHA256_STEP(3, m3, m2, m0);
    // Rounds 16 to 19. The step before finished m0: its alignr of m3 and m2 gave words 9 to 12,
    // the t-7 terms, and msg2 added the s1 terms. Each step shifts the four register roles by one.
    SHA256_STEP(4, m0, m3, m1);
    SHA256_STEP(5, m1, m0, m2);
    SHA256_STEP(6, m2, m1, m3);
    SHA256_STEP(7, m3, m2, m0);
    SHA256_STEP(8, m0, m3, m1);
    SHA256_STEP(9, m1, m0, m2);
    SHA256_STEP(10, m2, m1, m3);
    SHA256_STEP(11, m3, m2, m0);
    SHA256_STEP(12, m0, m3, m1);
    SHA256_STEP(13, m1, m0, m2);
    SHA256_STEP(14, m2, m1, m3);
    // Rounds 60 to 63. The schedule work in this step goes unread, as the next block reloads m0 to
    // m3.
    SHA256_STEP(15, m3, m2, m0);
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }
  // Undoes the reordering: tmp is a, b, e, f and st1 is g, h, c, d, so the blend gives a to d and
  // the alignr e to h. st0 is built first because the alignr overwrites st1.
  tmp = _mm_shuffle_epi32(st0, 0x1B);
  st1 = _mm_shuffle_epi32(st1, 0xB1);
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);
  st1 = _mm_alignr_epi8(st1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), st1);
}
#undef SHA256_STEP

void sha256_blocks(uint32_t h[8], const uint8_t* p, size_t n) {
  if (cpu().shani)
    sha256_blocks_shani(h, p, n);
  else
    sha256_blocks_portable(h, p, n);
}

}  // namespace zolt
