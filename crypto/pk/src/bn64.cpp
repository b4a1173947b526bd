// 64-bit limb Montgomery multiplication, squaring and sliding-window exponentiation. The
// common sizes (8, 16, 32 and 64 limbs) get fully specialised loops.
#include "bn64.h"

#include <immintrin.h>

#include <cstring>

#include "internal.h"
#include "pk_internal.h"

namespace zolt::bn64 {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// r = t - m when the carry word is set or t >= m, else t. Both chains run over every limb
// whatever the values, so the time does not tell which way it went; r may be t.
inline void final_sub(u64* r, const u64* t, u64 carry, const u64* m, int32_t n) {
  unsigned char borrow = 0;
  unsigned long long out;
  for (int32_t i = 0; i < n; i++) borrow = _subborrow_u64(borrow, t[i], m[i], &out);
  u64 mask = 0 - (((carry | (0 - carry)) >> 63) | (u64)(borrow ^ 1));
  __asm__("" : "+r"(mask));  // a value, not a condition to branch on
  borrow = 0;
  for (int32_t i = 0; i < n; i++) {
    borrow = _subborrow_u64(borrow, t[i], m[i] & mask, &out);
    r[i] = out;
  }
}

// The cross products in t[1..2n-1] doubled, then the squares a_i^2 added on the diagonal.
inline void double_and_diagonal(u64* t, const u64* a, int32_t n) {
  u64 hi = 0;
  for (int32_t k = 0; k < 2 * n; k++) {
    u64 v = t[k];
    t[k] = (v << 1) | hi;
    hi = v >> 63;
  }
  u128 c = 0;
  for (int32_t i = 0; i < n; i++) {
    u128 s = (u128)a[i] * a[i];
    c += (u128)(u64)s + t[2 * i];
    t[2 * i] = (u64)c;
    c >>= 64;
    c += (u128)(u64)(s >> 64) + t[2 * i + 1];
    t[2 * i + 1] = (u64)c;
    c >>= 64;
  }
}

// Montgomery reduction of the 2n-limb t by rows, `row(t + i, u)` adding u·m at t + i and
// returning its carry; the result, fully reduced, goes to r.
template <class Row>
inline void reduce(u64* r, u64* t, const u64* m, int32_t n, u64 minv, Row row) {
  u64 extra = 0;
  for (int32_t i = 0; i < n; i++) {
    const u64 u = t[i] * minv;
    u128 d = (u128)row(t + i, u) + t[i + n] + extra;
    t[i + n] = (u64)d;
    extra = (u64)(d >> 64);
  }
  final_sub(r, t + n, extra, m, n);
}

// Coarsely integrated operand scanning.
template <int N>
void mul_t(u64* r, const u64* a, const u64* b, const u64* m, int32_t n_, u64 minv, u64* t) {
  const int32_t n = N ? N : n_;
  for (int32_t j = 0; j < n + 2; j++) t[j] = 0;
  for (int32_t i = 0; i < n; i++) {
    const u64 ai = a[i];
    u128 c = 0;
    for (int32_t j = 0; j < n; j++) {
      c += (u128)ai * b[j] + t[j];
      t[j] = (u64)c;
      c >>= 64;
    }
    c += t[n];
    t[n] = (u64)c;
    t[n + 1] = (u64)(c >> 64);
    const u64 u = t[0] * minv;
    c = ((u128)u * m[0] + t[0]) >> 64;
    for (int32_t j = 1; j < n; j++) {
      c += (u128)u * m[j] + t[j];
      t[j - 1] = (u64)c;
      c >>= 64;
    }
    c += t[n];
    t[n - 1] = (u64)c;
    t[n] = t[n + 1] + (u64)(c >> 64);
  }
  final_sub(r, t, t[n], m, n);
}

// Separated: the square with each cross product once, then the reduction.
template <int N>
void sqr_t(u64* r, const u64* a, const u64* m, int32_t n_, u64 minv, u64* t) {
  const int32_t n = N ? N : n_;
  for (int32_t j = 0; j < 2 * n + 1; j++) t[j] = 0;
  for (int32_t i = 0; i + 1 < n; i++) {
    const u64 ai = a[i];
    u128 c = 0;
    for (int32_t j = i + 1; j < n; j++) {
      c += (u128)ai * a[j] + t[i + j];
      t[i + j] = (u64)c;
      c >>= 64;
    }
    t[i + n] = (u64)c;
  }
  double_and_diagonal(t, a, n);
  reduce(r, t, m, n, minv, [&](u64* w, u64 u) {
    u128 d = 0;
    for (int32_t j = 0; j < n; j++) {
      d += (u128)u * m[j] + w[j];
      w[j] = (u64)d;
      d >>= 64;
    }
    return (u64)d;
  });
}

// One row with the two carry chains of ADX: t[0..N) += a·b[0..N) (a in rdx), leaving the
// carry word in r10 and zolt_off at N limbs. CF carries the low halves into t[j], OF the high
// halves into t[j + 1]; the high halves alternate in r11 and r10.
#define ZOLT_ADX_ROW                          \
  "xor %%r10d, %%r10d\n\t"                   \
  ".set zolt_off, 0\n\t"                     \
  ".rept %c[pairs]\n\t"                      \
  "mulx zolt_off(%[b]), %%rax, %%r11\n\t"    \
  "adcx zolt_off(%[t]), %%rax\n\t"           \
  "adox %%r10, %%rax\n\t"                    \
  "mov %%rax, zolt_off(%[t])\n\t"            \
  "mulx zolt_off+8(%[b]), %%rax, %%r10\n\t"  \
  "adcx zolt_off+8(%[t]), %%rax\n\t"         \
  "adox %%r11, %%rax\n\t"                    \
  "mov %%rax, zolt_off+8(%[t])\n\t"          \
  ".set zolt_off, zolt_off + 16\n\t"         \
  ".endr\n\t"                                \
  ".if %c[odd]\n\t"                          \
  "mulx zolt_off(%[b]), %%rax, %%r11\n\t"    \
  "adcx zolt_off(%[t]), %%rax\n\t"           \
  "adox %%r10, %%rax\n\t"                    \
  "mov %%rax, zolt_off(%[t])\n\t"            \
  "mov %%r11, %%r10\n\t"                     \
  ".set zolt_off, zolt_off + 8\n\t"          \
  ".endif\n\t"                               \
  "mov $0, %%eax\n\t"                        \
  "adcx %%rax, %%r10\n\t"                    \
  "adox %%rax, %%r10\n\t"

// t[0..N) += a·b[0..N); returns the carry word.
template <int N>
__attribute__((target("adx,bmi2"), always_inline)) inline u64 row_adx(u64* t, const u64* b, u64 a) {
  u64 carry;
  asm volatile(ZOLT_ADX_ROW "mov %%r10, %[c]\n\t"
               : [c] "=r"(carry)
               : [t] "r"(t), [b] "r"(b), "d"(a), [pairs] "i"(N / 2), [odd] "i"(N % 2)
               : "rax", "r10", "r11", "cc", "memory");
  return carry;
}

// One row of a Montgomery reduction: t[0..N) += u·m, then its carry word and the carry bit
// *extra of the rows before go into t[N]; *extra becomes that sum's carry.
template <int N>
__attribute__((target("adx,bmi2"), always_inline)) inline void reduce_row_adx(u64* t, const u64* m, u64 u,
                                                                              u64* extra) {
  asm volatile(ZOLT_ADX_ROW
               "add %[extra], %%r10\n\t"
               "mov $0, %[extra]\n\t"
               "adc $0, %[extra]\n\t"
               "add %%r10, zolt_off(%[t])\n\t"
               "adc $0, %[extra]\n\t"
               : [extra] "+r"(*extra)
               : [t] "r"(t), [b] "r"(m), "d"(u), [pairs] "i"(N / 2), [odd] "i"(N % 2)
               : "rax", "r10", "r11", "cc", "memory");
}
#undef ZOLT_ADX_ROW

// double_and_diagonal on ADX: CF doubles t limb by limb, OF adds the squares.
template <int N>
__attribute__((target("adx,bmi2"), always_inline)) inline void double_and_diagonal_adx(u64* t,
                                                                                       const u64* a) {
  asm volatile(
      "xor %%eax, %%eax\n\t"
      ".set zolt_ai, 0\n\t"
      ".rept %c[n]\n\t"
      "mov zolt_ai(%[a]), %%rdx\n\t"
      "mulx %%rdx, %%r10, %%r11\n\t"
      "mov 2*zolt_ai(%[t]), %%r8\n\t"
      "mov 2*zolt_ai+8(%[t]), %%r9\n\t"
      "adcx %%r8, %%r8\n\t"
      "adox %%r10, %%r8\n\t"
      "adcx %%r9, %%r9\n\t"
      "adox %%r11, %%r9\n\t"
      "mov %%r8, 2*zolt_ai(%[t])\n\t"
      "mov %%r9, 2*zolt_ai+8(%[t])\n\t"
      ".set zolt_ai, zolt_ai + 8\n\t"
      ".endr\n\t"
      :
      : [t] "r"(t), [a] "r"(a), [n] "i"(N)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
}

// The reduction of `reduce` on ADX rows, inlined whole.
template <int N>
__attribute__((target("adx,bmi2"), always_inline)) inline void reduce_adx(u64* r, u64* t, const u64* m,
                                                                          u64 minv) {
  u64 extra = 0;
  for (int32_t i = 0; i < N; i++) reduce_row_adx<N>(t + i, m, t[i] * minv, &extra);
  final_sub(r, t + N, extra, m, N);
}

// Separated operand scanning on ADX rows: the product (or square, as a product), then the
// reduction.
template <int N>
__attribute__((target("adx,bmi2"))) void mul_adx(u64* r, const u64* a, const u64* b, const u64* m,
                                                 int32_t, u64 minv, u64* t) {
  for (int32_t j = 0; j < N; j++) t[j] = 0;
  for (int32_t i = 0; i < N; i++) t[i + N] = row_adx<N>(t + i, b, a[i]);
  reduce_adx<N>(r, t, m, minv);
}

// The cross products of a square, row I of length N - 1 - I, every row unrolled in place.
template <int N, int I>
__attribute__((target("adx,bmi2"), always_inline)) inline void cross_rows(u64* t, const u64* a) {
  if constexpr (I + 1 < N) {
    t[I + N] = row_adx<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I]);
    cross_rows<N, I + 1>(t, a);
  }
}

// Each cross product once through ADX rows, doubled, the squares added on the diagonal, then
// the reduction as for a product.
template <int N>
__attribute__((target("adx,bmi2"))) void sqr_adx(u64* r, const u64* a, const u64* m, int32_t,
                                                 u64 minv, u64* t) {
  // Row 0 adds into t[1..N); every higher word is first written by a row's carry.
  for (int32_t j = 0; j < N; j++) t[j] = 0;
  t[2 * N - 1] = 0;
  cross_rows<N, 0>(t, a);
  double_and_diagonal_adx<N>(t, a);
  reduce_adx<N>(r, t, m, minv);
}

bool g_portable = false;
thread_local CtStats g_ct_stats;

bool have_adx() { return zolt::cpu().adx && !g_portable; }


int32_t window_for(int32_t bits) {
  if (bits <= 159) return 1;
  if (bits <= 255) return 3;
  if (bits <= 512) return 5;
  if (bits <= 1024) return 6;
  return 7;
}

// Fixed windows of the constant-time exponentiation: a table of 2^w entries is scanned in
// full for every window, so wide windows stop paying early.
int32_t ct_window_for(int32_t bits) {
  if (bits <= 32) return 2;
  if (bits <= 128) return 3;
  if (bits <= 384) return 4;
  return 5;
}

inline int32_t bit(const uint32_t* e, int32_t i) { return i < 0 ? 0 : (e[i / 32] >> (i % 32)) & 1; }

// len (at most 16) bits of e from bit pos up; the position is public, the bits are not looked at.
inline uint32_t bits_at(const uint32_t* e, int32_t elen, int32_t pos, int32_t len) {
  const int32_t w = pos / 32;
  u64 v = e[w];
  if (w + 1 < elen) v |= (u64)e[w + 1] << 32;
  return (uint32_t)(v >> (pos % 32)) & ((1u << len) - 1);
}

// out = table[idx] of `entries` entries of n limbs, reading every entry alike.
inline void ct_select_portable(u64* out, const u64* table, int32_t entries, int32_t n, uint32_t idx) {
  for (int32_t k = 0; k < n; k++) out[k] = 0;
  for (int32_t j = 0; j < entries; j++) {
    u64 d = (u64)((uint32_t)j ^ idx);
    u64 mask = ((d | (0 - d)) >> 63) - 1;  // all ones for the entry asked for
    __asm__("" : "+r"(mask));
    const u64* entry = table + (size_t)j * (size_t)n;
    for (int32_t k = 0; k < n; k++) out[k] |= entry[k] & mask;
  }
}

// The same four limbs at a time, the mask from a vector compare.
__attribute__((target("avx2"))) void ct_select_avx2(u64* out, const u64* table, int32_t entries, int32_t n,
                                                    uint32_t idx) {
  const __m256i want = _mm256_set1_epi64x((long long)idx), step = _mm256_set1_epi64x(1);
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    __m256i acc = _mm256_setzero_si256(), j = _mm256_setzero_si256();
    const u64* p = table + k;
    for (int32_t e = 0; e < entries; e++, p += n, j = _mm256_add_epi64(j, step)) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      acc = _mm256_or_si256(acc, _mm256_and_si256(v, _mm256_cmpeq_epi64(j, want)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), acc);
  }
  if (k < n) {
    // The last n % 4 limbs of each entry.
    u64 tail[3] = {0, 0, 0};
    for (int32_t e = 0; e < entries; e++) {
      u64 d = (u64)((uint32_t)e ^ idx);
      u64 mask = ((d | (0 - d)) >> 63) - 1;
      __asm__("" : "+r"(mask));
      for (int32_t i = k; i < n; i++) tail[i - k] |= table[(size_t)e * (size_t)n + i] & mask;
    }
    for (int32_t i = k; i < n; i++) out[i] = tail[i - k];
  }
}

void ct_select(u64* out, const u64* table, int32_t entries, int32_t n, uint32_t idx) {
  if (zolt::cpu().avx2 && !g_portable)
    ct_select_avx2(out, table, entries, n, idx);
  else
    ct_select_portable(out, table, entries, n, idx);
}

// out (limbs) = the base in Montgomery form, g·R mod m with R = 2^(64·limbs), from g and the
// 32-bit parameter block (m', R32^k mod m, R32 = 2^(32n)); a and b are scratch of n + 1 words.
void to_montgomery(const Mont& mont, u64* out, const uint32_t* g, const uint32_t* m, int32_t n,
                   const uint32_t* block, u64* a, u64* b, u64* t) {
  const int32_t limbs = mont.n;
  if (n % 2 == 0) {
    // R32 = R: one product on the limbs, the same number as the 32-bit product.
    from32(a, limbs, g, n);
    from32(b, limbs, block + 1, n);
    mont.mul(out, a, b, t);
    return;
  }
  // An odd word count makes R = R32·2^32, so the value moves over by one more word.
  BN_SCRATCH(t32, 2 * n + 2);
  bn_clear(t32, n);
  bn_montgomeryMult_C(t32, g, block + 1, m, n, block[0]);
  int32_t mt = bn_trimDigits(m, n);
  t32[n - 1] = 0;  // t32[n-1 .. 2n) = value << 32
  BN_SCRATCH(rem, n);
  bn_clear(rem, n);
  bn_div_qr(nullptr, rem, t32 + n - 1, n + 1, m, mt);
  from32(out, limbs, rem, n);
  zolt::pk::wipe(t32, 4 * (size_t)(2 * n + 2));
  zolt::pk::wipe(rem, 4 * (size_t)n);
}

// out (limbs) = 2^(64·limbs·k) mod m, k = 1 or 2: R (the Montgomery form of 1) or R^2.
void power_of_r(u64* out, const uint32_t* m, int32_t n, int32_t limbs, int32_t k) {
  const int32_t len = 2 * limbs * k + 1;
  BN_SCRATCH(big, len);
  bn_clear(big, len);
  big[len - 1] = 1;
  BN_SCRATCH(rem, n);
  bn_clear(rem, n);
  bn_div_qr(nullptr, rem, big, len, m, bn_trimDigits(m, n));
  from32(out, limbs, rem, n);
}

// acc = base^e in Montgomery form by sliding windows, base in Montgomery form and e trimmed
// (el > 0); table holds 2^(w-1) entries, g2 one more value.
void sliding_exp(const Mont& mont, u64* acc, const u64* base, const uint32_t* e, int32_t el, u64* table,
                 u64* g2, u64* t) {
  const int32_t limbs = mont.n;
  const int32_t L = bn_bitLen(e, el);
  const int32_t w = window_for(L);
  const int32_t entries = 1 << (w - 1);
  if (table != base) std::memcpy(table, base, sizeof(u64) * (size_t)limbs);
  if (w > 1) {
    mont.sqr(g2, table, t);
    for (int32_t j = 1; j < entries; j++) mont.mul(table + j * limbs, table + (j - 1) * limbs, g2, t);
  }
  bool first = true;
  int32_t i = L - 1;
  while (i >= 0) {
    if (!bit(e, i)) {
      mont.sqr(acc, acc, t);
      i--;
      continue;
    }
    uint32_t v = 0;
    for (int32_t j = 0; j < w; j++) v = (v << 1) | (uint32_t)bit(e, i - j);
    int32_t tz = byte_lszb[v];
    v >>= tz;
    int32_t l = w - tz;
    const u64* entry = table + ((v - 1) / 2) * limbs;
    if (first) {
      std::memcpy(acc, entry, sizeof(u64) * (size_t)limbs);
      first = false;
    } else {
      for (int32_t s = 0; s < l; s++) mont.sqr(acc, acc, t);
      mont.mul(acc, acc, entry, t);
    }
    i -= l;
  }
}

// Scratch of an exponentiation over `limbs` limbs with a table of `entries` values: room for
// the modulus limbs, the accumulator, one more value, the product scratch and the table.
struct Scratch {
  u64 *m, *acc, *aux, *t, *table;
  Scratch(u64* mem, int32_t limbs)
      : m(mem), acc(mem + limbs), aux(acc + limbs), t(aux + limbs), table(t + 2 * limbs + 2) {}
  static size_t words(int32_t limbs, int32_t entries) { return (size_t)limbs * (size_t)(entries + 6) + 4; }
};

// r (n32 words) = acc out of Montgomery form: one product with the number 1.
void from_montgomery(const Mont& mont, uint32_t* r, int32_t n32, u64* acc, u64* one, u64* t) {
  std::memset(one, 0, sizeof(u64) * (size_t)mont.n);
  one[0] = 1;
  mont.mul(acc, acc, one, t);
  to32(r, n32, acc, mont.n);
}

}  // namespace

void set_portable(bool on) { g_portable = on; }
CtStats ct_exp_stats() { return g_ct_stats; }

void from32(u64* d, int32_t n64, const uint32_t* s, int32_t n32) {
  for (int32_t i = 0; i < n64; i++) {
    u64 lo = 2 * i < n32 ? s[2 * i] : 0;
    u64 hi = 2 * i + 1 < n32 ? s[2 * i + 1] : 0;
    d[i] = lo | (hi << 32);
  }
}

void to32(uint32_t* d, int32_t n32, const u64* s, int32_t n64) {
  for (int32_t i = 0; i < n32; i++) d[i] = i / 2 < n64 ? (uint32_t)(s[i / 2] >> (32 * (i % 2))) : 0;
}

void Mont::init(Mont* mont, u64* storage, const uint32_t* m, int32_t n32, uint32_t mprime) {
  int32_t n = (n32 + 1) / 2;
  from32(storage, n, m, n32);
  mont->n = n;
  mont->m = storage;
  // -m^-1 mod 2^32 lifts to 2^64 by one Newton step from m^-1 mod 2^32.
  u64 inv = (u64)(uint32_t)(0u - mprime);
  inv *= 2 - storage[0] * inv;
  mont->minv = 0 - inv;
  const bool adx = have_adx();
  switch (n) {
    case 8:
      mont->mulfn = adx ? mul_adx<8> : mul_t<8>, mont->sqrfn = adx ? sqr_adx<8> : sqr_t<8>;
      break;
    case 16:
      mont->mulfn = adx ? mul_adx<16> : mul_t<16>, mont->sqrfn = adx ? sqr_adx<16> : sqr_t<16>;
      break;
    case 32:
      mont->mulfn = adx ? mul_adx<32> : mul_t<32>, mont->sqrfn = adx ? sqr_adx<32> : sqr_t<32>;
      break;
    case 64:
      mont->mulfn = adx ? mul_adx<64> : mul_t<64>, mont->sqrfn = adx ? sqr_adx<64> : sqr_t<64>;
      break;
    default:
      mont->mulfn = mul_t<0>, mont->sqrfn = sqr_t<0>;
  }
}

void mont_exp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen, const uint32_t* m,
              int32_t n, const uint32_t* block) {
  int32_t el = bn_trimDigits(e, elen);
  bn_clear(r, n);
  if (el == 0) {
    r[0] = 1;
    return;
  }
  const int32_t limbs = (n + 1) / 2;
  const size_t total = Scratch::words(limbs, 1 << (window_for(bn_bitLen(e, el)) - 1));
  Scratch s(static_cast<u64*>(__builtin_alloca(sizeof(u64) * total)), limbs);
  Mont mont;
  Mont::init(&mont, s.m, m, n, block[0]);
  to_montgomery(mont, s.table, g, m, n, block, s.acc, s.aux, s.t);
  sliding_exp(mont, s.acc, s.table, e, el, s.table, s.aux, s.t);
  from_montgomery(mont, r, n, s.acc, s.aux, s.t);
  zolt::pk::wipe(s.m, sizeof(u64) * total);
}

void mont_exp_ct(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen, const uint32_t* m,
                 int32_t n, const uint32_t* block) {
  g_ct_stats.calls++;
  g_ct_stats.words += (uint64_t)(elen > 0 ? elen : 0);
  bn_clear(r, n);
  if (elen <= 0) {
    r[0] = 1;
    return;
  }
  const int32_t bits = 32 * elen, w = ct_window_for(bits), entries = 1 << w;
  const int32_t limbs = (n + 1) / 2;
  const size_t total = Scratch::words(limbs, entries);
  Scratch s(static_cast<u64*>(__builtin_alloca(sizeof(u64) * total)), limbs);
  Mont mont;
  Mont::init(&mont, s.m, m, n, block[0]);
  // table[j] = g^j in Montgomery form, table[0] the form of 1.
  u64* table = s.table;
  power_of_r(table, m, n, limbs, 1);
  to_montgomery(mont, table + limbs, g, m, n, block, s.acc, s.aux, s.t);
  for (int32_t j = 2; j < entries; j++) {
    u64* entry = table + (size_t)j * (size_t)limbs;
    if (j % 2 == 0)
      mont.sqr(entry, table + (size_t)(j / 2) * (size_t)limbs, s.t);
    else
      mont.mul(entry, entry - limbs, table + limbs, s.t);
  }
  // Every window, zero or not, costs w squarings, a full table scan and a product.
  int32_t pos = bits - (bits % w ? bits % w : w);
  ct_select(s.acc, table, entries, limbs, bits_at(e, elen, pos, bits - pos));
  while (pos > 0) {
    pos -= w;
    for (int32_t k = 0; k < w; k++) mont.sqr(s.acc, s.acc, s.t);
    ct_select(s.aux, table, entries, limbs, bits_at(e, elen, pos, w));
    mont.mul(s.acc, s.acc, s.aux, s.t);
  }
  from_montgomery(mont, r, n, s.acc, s.aux, s.t);
  zolt::pk::wipe(s.m, sizeof(u64) * total);
}

void Modulus::prepare(Modulus* mod, u64* storage, const uint32_t* m, int32_t n32) {
  // m' = -m^-1 mod 2^32 by Newton's iteration (each step doubles the correct low bits).
  uint32_t inv = m[0];
  for (int i = 0; i < 4; i++) inv *= 2 - m[0] * inv;
  Mont::init(&mod->mont, storage, m, n32, 0u - inv);
  mod->n32 = n32;
  u64* r2 = storage + mod->mont.n;
  power_of_r(r2, m, n32, mod->mont.n, 2);
  mod->r2 = r2;
}

void Modulus::exp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen) const {
  const int32_t el = bn_trimDigits(e, elen);
  bn_clear(r, n32);
  if (el == 0) {
    r[0] = 1;
    return;
  }
  const int32_t limbs = mont.n;
  const size_t total = Scratch::words(limbs, 1 << (window_for(bn_bitLen(e, el)) - 1));
  Scratch s(static_cast<u64*>(__builtin_alloca(sizeof(u64) * total)), limbs);
  from32(s.acc, limbs, g, n32);
  mont.mul(s.table, s.acc, r2, s.t);
  sliding_exp(mont, s.acc, s.table, e, el, s.table, s.aux, s.t);
  from_montgomery(mont, r, n32, s.acc, s.aux, s.t);
  zolt::pk::wipe(s.m, sizeof(u64) * total);
}

}  // namespace zolt::bn64
