// SHA-512 block function (SHA-384 shares it): a scalar loop, and one that makes four blocks'
// schedules in AVX2 lanes beside rounds in BMI2 assembly.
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

// The scalar rounds on a precomputed K + W.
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

__attribute__((always_inline)) inline void rounds_kw(uint64_t h[8], const uint64_t* kw) {
  uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  uint64_t x, y = b ^ c;
  for (int i = 0; i < 80; i += 8) {
    RNDKW(a, b, c, d, e, f, g, hh, kw[i], x, y);
    RNDKW(hh, a, b, c, d, e, f, g, kw[i + 1], y, x);
    RNDKW(g, hh, a, b, c, d, e, f, kw[i + 2], x, y);
    RNDKW(f, g, hh, a, b, c, d, e, kw[i + 3], y, x);
    RNDKW(e, f, g, hh, a, b, c, d, kw[i + 4], x, y);
    RNDKW(d, e, f, g, hh, a, b, c, kw[i + 5], y, x);
    RNDKW(c, d, e, f, g, hh, a, b, kw[i + 6], x, y);
    RNDKW(b, c, d, e, f, g, hh, a, kw[i + 7], y, x);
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

// K + W of one block.
__attribute__((always_inline)) inline void schedule1(uint64_t w[80], const uint8_t* p) {
  for (int t = 0; t < 16; t++) w[t] = load_be64(p + 8 * t);
  for (int t = 16; t < 80; t++) {
    uint64_t x2 = w[t - 2], x15 = w[t - 15];
    w[t] = (rotr(x2, 19) ^ rotr(x2, 61) ^ (x2 >> 6)) + w[t - 7] + (rotr(x15, 1) ^ rotr(x15, 8) ^ (x15 >> 7)) +
           w[t - 16];
  }
  for (int t = 0; t < 80; t++) w[t] += K512[t];
}

// The scalar loop, compiled twice: for any x86-64 and with BMI2's flag-free rotates. The
// schedule of each block is made first, then the rounds run on K + W.
__attribute__((always_inline)) inline void sha512_body(uint64_t h[8], const uint8_t* p, size_t n) {
  uint64_t w[80];
  for (; n; n--, p += 128) {
    schedule1(w, p);
    rounds_kw(h, w);
  }
  wipe(w, sizeof w);
}

// Four blocks at a time. Their message schedules are made side by side in the four 64-bit
// lanes of AVX2 registers, as K + W in round order; the rounds of each block in turn then run
// in assembly on one lane of those words, while between every five of its rounds a slice of
// the next four blocks' schedule runs on the vector units, which the rounds leave idle.
struct alignas(32) Schedule4 {
  __m256i w[80];   // W, one block per lane
  __m256i kw[80];  // K + W: what the rounds read
  __m256i k[80];   // K in every lane, at the fixed distance from w that the assembly adds
};
static_assert(sizeof(Schedule4) == 3 * 2560);

__attribute__((target("avx2"))) void schedule_load(Schedule4* s, const uint8_t* p) {
  const __m256i bswap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                        12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  for (int q = 0; q < 4; q++) {
    __m256i r[4];
    for (int b = 0; b < 4; b++)
      r[b] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 128 * b + 32 * q)), bswap);
    __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    s->w[4 * q] = _mm256_permute2x128_si256(t0, t2, 0x20);
    s->w[4 * q + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    s->w[4 * q + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    s->w[4 * q + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
  }
  for (int t = 0; t < 16; t++) s->kw[t] = _mm256_add_epi64(s->w[t], s->k[t]);
}

__attribute__((target("avx2"))) void schedule_rest(Schedule4* s) {
#define ROTR(x, k) _mm256_or_si256(_mm256_srli_epi64(x, k), _mm256_slli_epi64(x, 64 - (k)))
  for (int t = 16; t < 80; t++) {
    __m256i x2 = s->w[t - 2], x15 = s->w[t - 15];
    __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ROTR(x2, 19), ROTR(x2, 61)), _mm256_srli_epi64(x2, 6));
    __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ROTR(x15, 1), ROTR(x15, 8)), _mm256_srli_epi64(x15, 7));
    s->w[t] = _mm256_add_epi64(_mm256_add_epi64(s1, s->w[t - 7]), _mm256_add_epi64(s0, s->w[t - 16]));
    s->kw[t] = _mm256_add_epi64(s->w[t], s->k[t]);
  }
#undef ROTR
}

// One block's 80 rounds on K + W at kw (rdi), Stride bytes apart, the state at st. With Steps,
// after every fifth round one fifth of a schedule word of the next blocks, word t at
// next[t - t0] (rsi), so 16 words in all (t0 = 16, 32, 48, 64 for lanes 0 to 3).
//
// Registers: a..h in r8..r15; rcx scratch; rdx Sigma0 of the last round's a, added at the
// start of the next round (off the path into the round's Ch and Sigma1); rax and rbx take
// turns holding b ^ c (this round's input to Maj) and a ^ b (the next round's). Ch(e, f, g)
// is added as (e & f) + (~e & g), Maj as ((a ^ b) & (b ^ c)) ^ b. The state pointer waits on
// the stack, below the red zone.
#define ZOLT_SHA512_MACROS                                  \
  ".macro zolt_rnd a, b, c, d, e, f, g, h, bc, ab\n\t"      \
  "addq zolt_stride*zolt_i(%%rdi), %%\\h\n\t"                \
  "movq %%\\f, %%rcx\n\t"                                   \
  "rorxq $41, %%\\e, %%\\ab\n\t"                            \
  "andq %%\\e, %%rcx\n\t"                                   \
  "leaq (%%\\a,%%rdx), %%\\a\n\t"                           \
  "rorxq $18, %%\\e, %%rdx\n\t"                             \
  "leaq (%%\\h,%%rcx), %%\\h\n\t"                           \
  "andnq %%\\g, %%\\e, %%rcx\n\t"                           \
  "xorq %%rdx, %%\\ab\n\t"                                  \
  "rorxq $14, %%\\e, %%rdx\n\t"                             \
  "leaq (%%\\h,%%rcx), %%\\h\n\t"                           \
  "xorq %%rdx, %%\\ab\n\t"                                  \
  "rorxq $39, %%\\a, %%rcx\n\t"                             \
  "leaq (%%\\h,%%\\ab), %%\\h\n\t"                          \
  "movq %%\\a, %%\\ab\n\t"                                  \
  "rorxq $34, %%\\a, %%rdx\n\t"                             \
  "xorq %%\\b, %%\\ab\n\t"                                  \
  "leaq (%%\\d,%%\\h), %%\\d\n\t"                           \
  "xorq %%rcx, %%rdx\n\t"                                   \
  "andq %%\\ab, %%\\bc\n\t"                                 \
  "rorxq $28, %%\\a, %%rcx\n\t"                             \
  "xorq %%\\b, %%\\bc\n\t"                                  \
  "xorq %%rcx, %%rdx\n\t"                                   \
  "leaq (%%\\h,%%\\bc), %%\\h\n\t"                          \
  ".set zolt_i, zolt_i + 1\n\t"                             \
  ".if zolt_steps == 0\n\t"                                 \
  ".elseif zolt_s == 0\n\t"                                 \
  "vmovdqa 32*zolt_j-64(%%rsi), %%ymm0\n\t"                 \
  "vmovdqa 32*zolt_j-480(%%rsi), %%ymm1\n\t"                \
  "vpsrlq $19, %%ymm0, %%ymm2\n\t"                          \
  "vpsllq $45, %%ymm0, %%ymm3\n\t"                          \
  "vpor %%ymm3, %%ymm2, %%ymm2\n\t"                         \
  ".elseif zolt_s == 1\n\t"                                 \
  "vpsrlq $61, %%ymm0, %%ymm3\n\t"                          \
  "vpsllq $3, %%ymm0, %%ymm4\n\t"                           \
  "vpor %%ymm4, %%ymm3, %%ymm3\n\t"                         \
  "vpxor %%ymm3, %%ymm2, %%ymm2\n\t"                        \
  "vpsrlq $6, %%ymm0, %%ymm3\n\t"                           \
  ".elseif zolt_s == 2\n\t"                                 \
  "vpxor %%ymm3, %%ymm2, %%ymm2\n\t"                        \
  "vpsrlq $1, %%ymm1, %%ymm3\n\t"                           \
  "vpsllq $63, %%ymm1, %%ymm4\n\t"                          \
  "vpor %%ymm4, %%ymm3, %%ymm3\n\t"                         \
  "vpshufb %[rot8], %%ymm1, %%ymm4\n\t"                     \
  ".elseif zolt_s == 3\n\t"                                 \
  "vpxor %%ymm4, %%ymm3, %%ymm3\n\t"                        \
  "vpsrlq $7, %%ymm1, %%ymm4\n\t"                           \
  "vpxor %%ymm4, %%ymm3, %%ymm3\n\t"                        \
  "vpaddq %%ymm3, %%ymm2, %%ymm2\n\t"                       \
  "vpaddq 32*zolt_j-224(%%rsi), %%ymm2, %%ymm2\n\t"         \
  ".else\n\t"                                               \
  "vpaddq 32*zolt_j-512(%%rsi), %%ymm2, %%ymm2\n\t"         \
  "vmovdqa %%ymm2, 32*zolt_j(%%rsi)\n\t"                    \
  "vpaddq 5120+32*zolt_j(%%rsi), %%ymm2, %%ymm2\n\t"        \
  "vmovdqa %%ymm2, 2560+32*zolt_j(%%rsi)\n\t"               \
  ".set zolt_j, zolt_j + 1\n\t"                             \
  ".endif\n\t"                                              \
  ".set zolt_s, zolt_s + 1\n\t"                             \
  ".if zolt_s == 5\n\t"                                     \
  ".set zolt_s, 0\n\t"                                      \
  ".endif\n\t"                                              \
  ".endm\n\t"

template <int Stride, int Steps>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline void rounds_asm(uint64_t* st, const uint64_t* kw,
                                                                               __m256i* next, __m256i rot8) {
  __asm__ volatile(
      ZOLT_SHA512_MACROS
      ".set zolt_stride, %c[stride]\n\t"
      ".set zolt_steps, %c[steps]\n\t"
      ".set zolt_i, 0\n\t"
      ".set zolt_j, 0\n\t"
      ".set zolt_s, 0\n\t"
      "movq 0(%%rdx), %%r8\n\t"
      "movq 8(%%rdx), %%r9\n\t"
      "movq 16(%%rdx), %%r10\n\t"
      "movq 24(%%rdx), %%r11\n\t"
      "movq 32(%%rdx), %%r12\n\t"
      "movq 40(%%rdx), %%r13\n\t"
      "movq 48(%%rdx), %%r14\n\t"
      "movq 56(%%rdx), %%r15\n\t"
      "subq $128, %%rsp\n\t"
      "pushq %%rdx\n\t"
      "movq %%r9, %%rax\n\t"
      "xorq %%r10, %%rax\n\t"
      "xorl %%edx, %%edx\n\t"
      ".rept 10\n\t"
      "zolt_rnd r8, r9, r10, r11, r12, r13, r14, r15, rax, rbx\n\t"
      "zolt_rnd r15, r8, r9, r10, r11, r12, r13, r14, rbx, rax\n\t"
      "zolt_rnd r14, r15, r8, r9, r10, r11, r12, r13, rax, rbx\n\t"
      "zolt_rnd r13, r14, r15, r8, r9, r10, r11, r12, rbx, rax\n\t"
      "zolt_rnd r12, r13, r14, r15, r8, r9, r10, r11, rax, rbx\n\t"
      "zolt_rnd r11, r12, r13, r14, r15, r8, r9, r10, rbx, rax\n\t"
      "zolt_rnd r10, r11, r12, r13, r14, r15, r8, r9, rax, rbx\n\t"
      "zolt_rnd r9, r10, r11, r12, r13, r14, r15, r8, rbx, rax\n\t"
      ".endr\n\t"
      "addq %%rdx, %%r8\n\t"
      "popq %%rdx\n\t"
      "addq $128, %%rsp\n\t"
      "addq %%r8, 0(%%rdx)\n\t"
      "addq %%r9, 8(%%rdx)\n\t"
      "addq %%r10, 16(%%rdx)\n\t"
      "addq %%r11, 24(%%rdx)\n\t"
      "addq %%r12, 32(%%rdx)\n\t"
      "addq %%r13, 40(%%rdx)\n\t"
      "addq %%r14, 48(%%rdx)\n\t"
      "addq %%r15, 56(%%rdx)\n\t"
      ".purgem zolt_rnd\n\t"
      : "+d"(st)
      : "D"(kw), "S"(next), [rot8] "x"(rot8), [stride] "i"(Stride), [steps] "i"(Steps)
      : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2",
        "xmm3", "xmm4", "cc", "memory");
}
#undef ZOLT_SHA512_MACROS

}  // namespace

void sha512_blocks_portable(uint64_t h[8], const uint8_t* p, size_t n) { sha512_body(h, p, n); }
__attribute__((target("bmi,bmi2"))) void sha512_blocks_bmi2(uint64_t h[8], const uint8_t* p, size_t n) {
  sha512_body(h, p, n);
}

// Two schedules take turns: the rounds read one while the next four blocks' schedule fills the
// other. With no next group the other is written for nothing. A tail of fewer than four
// blocks gets its schedule from the scalar code and its rounds from the same assembly.
__attribute__((target("avx2,bmi,bmi2"))) void sha512_blocks_avx2(uint64_t h[8], const uint8_t* p, size_t n) {
  if (n >= 4) {
    Schedule4 s[2];
    for (int t = 0; t < 80; t++) s[0].k[t] = s[1].k[t] = _mm256_set1_epi64x((long long)K512[t]);
    const __m256i rot8 = _mm256_set_epi8(8, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1, 8, 15, 14, 13, 12,
                                         11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1);
    schedule_load(&s[0], p);
    schedule_rest(&s[0]);
    for (int cur = 0; n >= 4; n -= 4, p += 512, cur ^= 1) {
      Schedule4& next = s[cur ^ 1];
      if (n >= 8) schedule_load(&next, p + 512);
      for (int lane = 0; lane < 4; lane++)
        rounds_asm<32, 1>(h, reinterpret_cast<const uint64_t*>(s[cur].kw) + lane, next.w + 16 + 16 * lane, rot8);
    }
    for (Schedule4& one : s) {
      wipe(one.w, sizeof one.w);
      wipe(one.kw, sizeof one.kw);
    }
  }
  if (n) {
    uint64_t w[80];
    for (; n; n--, p += 128) {
      schedule1(w, p);
      rounds_asm<8, 0>(h, w, nullptr, _mm256_setzero_si256());
    }
    wipe(w, sizeof w);
  }
}

void sha512_blocks(uint64_t h[8], const uint8_t* p, size_t n) {
  if (cpu().avx2)
    sha512_blocks_avx2(h, p, n);
  else if (cpu().bmi2)
    sha512_blocks_bmi2(h, p, n);
  else
    sha512_blocks_portable(h, p, n);
}

}  // namespace zolt
