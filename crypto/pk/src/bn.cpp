// Big-number arithmetic on arrays of 32-bit words (least significant first). The exported
// primitives keep the 32-bit word format; modular exponentiation runs on 64-bit limbs with
// 128-bit products internally, converting at its boundary.
#include <cstring>
#include <utility>

#include "bn64.h"
#include "pk_internal.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline int32_t top_words(const uint32_t* a, int32_t n) {
  while (n > 0 && a[n - 1] == 0) n--;
  return n;
}

}  // namespace

extern "C" {

const uint8_t byte_lszb[256] = {
    8, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};

// Starts at the most significant word, because the first difference found there decides the order.
int32_t bn_cmp(const uint32_t* a, const uint32_t* b, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

uint32_t bn_add_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
  int32_t i = 0;
  u64 c = w;
  // Stops as soon as the carry is used up. The remaining words then need copying only when r is a
  // different array.
  for (; i < n && c; i++) {
    c += a[i];
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  if (r != a)
    for (; i < n; i++) r[i] = a[i];
  return (uint32_t)c;
}

uint32_t bn_sub_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
  int32_t i = 0;
  uint32_t b = w;
  for (; i < n && b; i++) {
    uint32_t x = a[i];
    r[i] = x - b;
    b = x < b ? 1 : 0;
  }
  if (r != a)
    for (; i < n; i++) r[i] = a[i];
  return b;
}

uint32_t bn_add_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  u64 c = 0;
  for (int32_t i = 0; i < n; i++) {
    c += (u64)a[i] + b[i];
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  return (uint32_t)c;
}

uint32_t bn_sub_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  int64_t c = 0;
  for (int32_t i = 0; i < n; i++) {
    c += (int64_t)a[i] - b[i];
    r[i] = (uint32_t)c;
    // The shift must keep the sign: a borrow is carried as -1 into the next word, and the return
    // value turns it into 1.
    c >>= 32;  // arithmetic: 0 or -1
  }
  return (uint32_t)(-c);
}

uint32_t bn_add_nm(uint32_t* r, const uint32_t* a, int32_t n, const uint32_t* b, int32_t m) {
  uint32_t c = bn_add_n(r, a, b, m);
  return bn_add_1(r + m, a + m, n - m, c);
}

uint32_t bn_sub_nm(uint32_t* r, const uint32_t* a, int32_t n, const uint32_t* b, int32_t m) {
  uint32_t c = bn_sub_n(r, a, b, m);
  return bn_sub_1(r + m, a + m, n - m, c);
}

uint32_t bn_addmul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
  u64 c = 0;
  int32_t i = 0;
  auto step = [&](int32_t j) {
    // The sum cannot overflow: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is exactly 2^64 -
    // 1.
    c += (u64)a[j] * w + r[j];
    r[j] = (uint32_t)c;
    c >>= 32;
  };
  if (n % 16 == 0) {
    for (; i < n; i += 16)
      for (int32_t j = 0; j < 16; j++) step(i + j);
  } else {
    for (; i + 4 <= n; i += 4) {
      step(i);
      step(i + 1);
      step(i + 2);
      step(i + 3);
    }
    for (; i < n; i++) step(i);
  }
  return (uint32_t)c;
}

uint32_t bn_submul_1(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) {
  u64 c = 0;
  for (int32_t i = 0; i < n; i++) {
    u64 p = (u64)a[i] * w + c;
    uint32_t lo = (uint32_t)p;
    c = p >> 32;
    uint32_t x = r[i];
    r[i] = x - lo;
    // The extra borrow cannot overflow c: its high half reaches 2^32 - 1 only when lo is 0, and
    // then no borrow occurs.
    if (x < lo) c++;
  }
  return (uint32_t)c;
}

void bn_mul_nm(uint32_t* r, const uint32_t* a, int32_t n, const uint32_t* b, int32_t m) {
  bn_clear(r, n + m);
  // Row i adds a[i]·b at word i, and its carry is stored rather than added, because no earlier row
  // has reached word i + m.
  for (int32_t i = 0; i < n; i++) r[i + m] = bn_addmul_1(r + i, b, m, a[i]);
}

void bn_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  bn_mul_nm(r, a, n, b, n);
}

void bn_sqr_n(uint32_t* r, const uint32_t* a, int32_t n) {
  // Cross products once (row i's carry lands at word i + n, untouched by earlier rows),
  // doubled by a one-bit shift, then the squares on the diagonal.
  bn_clear(r, 2 * n);
  for (int32_t i = 0; i + 1 < n; i++) r[i + n] = bn_addmul_1(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  // In decimal digits, 53 squared has the cross product 5·3 = 15, doubled to 30 tens, plus the
  // squares 9 and 25 hundreds: 300 + 9 + 2500 = 2809. The shift loses no bit, since twice the
  // cross products never exceeds the full square.
  bn_lshift(r, r, 2 * n, 1);
  u64 c = 0;
  for (int32_t i = 0; i < n; i++) {
    u64 s = (u64)a[i] * a[i];
    c += (u64)r[2 * i] + (uint32_t)s;
    r[2 * i] = (uint32_t)c;
    c >>= 32;
    c += (u64)r[2 * i + 1] + (s >> 32);
    r[2 * i + 1] = (uint32_t)c;
    c >>= 32;
  }
}

}  // extern "C"

namespace {

// mid (2h + 2 words) -= lo (n words) + hi (n words), n = 2h: one carry chain for the sum of
// the half products and one borrow chain for the difference.
void sub_halves(uint32_t* mid, int32_t mlen, const uint32_t* lo, const uint32_t* hi, int32_t n) {
  u64 sum = 0;
  int64_t borrow = 0;
  for (int32_t i = 0; i < mlen; i++) {
    // mid is two words longer than the halves, so the carry of the sum is still subtracted after
    // the last word of lo and hi.
    if (i < n) sum += (u64)lo[i] + hi[i];
    borrow += (int64_t)mid[i] - (int64_t)(uint32_t)sum;
    mid[i] = (uint32_t)borrow;
    borrow >>= 32;
    sum >>= 32;
  }
}

void kara_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
void kara_sqr(uint32_t* r, const uint32_t* a, int32_t n);

void half_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t h) {
  // The recursion goes on only while the half is even and at least 32 words long. Squaring stops
  // earlier, at 64.
  if (h % 2 == 0 && h >= 32)
    kara_mul(r, a, b, h);
  else
    bn_mul_n(r, a, b, h);
}
void half_sqr(uint32_t* r, const uint32_t* a, int32_t h) {
  if (h % 2 == 0 && h >= 64)
    kara_sqr(r, a, h);
  else
    bn_sqr_n(r, a, h);
}

// Three half-size products replace four. In decimal digits, 12·34 has low 2·4 = 8, high 1·3 = 3
// and middle (1+2)(3+4) - 8 - 3 = 10, which gives 300 + 100 + 8 = 408. n must be even, and r must
// not overlap a or b.
void kara_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  int32_t h = n / 2;
  half_mul(r, a, b, h);
  half_mul(r + n, a + h, b + h, h);
  BN_SCRATCH(s, h + 1);
  BN_SCRATCH(t, h + 1);
  BN_SCRATCH(mid, 2 * h + 2);
  s[h] = bn_add_n(s, a, a + h, h);
  t[h] = bn_add_n(t, b, b + h, h);
  // A carry out of either half sum needs the longer product with h + 1 words. Without one, the top
  // two words of mid are cleared by hand, because sub_halves reads them.
  if (s[h] || t[h]) {
    bn_mul_n(mid, s, t, h + 1);
  } else {
    half_mul(mid, s, t, h);
    mid[2 * h] = mid[2 * h + 1] = 0;
  }
  sub_halves(mid, 2 * h + 2, r, r + n, n);
  // The middle term fits in 2h + 1 words once the half products are subtracted. For n = 2 the
  // space above word h is 3 words, which is also 2h + 1, so the addition stays inside r.
  bn_add_nm(r + h, r + h, 2 * n - h, mid, 2 * h + 1 < 2 * n - h ? 2 * h + 1 : 2 * n - h);
}

void kara_sqr(uint32_t* r, const uint32_t* a, int32_t n) {
  int32_t h = n / 2;
  half_sqr(r, a, h);
  half_sqr(r + n, a + h, h);
  BN_SCRATCH(s, h + 1);
  BN_SCRATCH(mid, 2 * h + 2);
  s[h] = bn_add_n(s, a, a + h, h);
  if (s[h]) {
    bn_sqr_n(mid, s, h + 1);
  } else {
    half_sqr(mid, s, h);
    mid[2 * h] = mid[2 * h + 1] = 0;
  }
  sub_halves(mid, 2 * h + 2, r, r + n, n);
  bn_add_nm(r + h, r + h, 2 * n - h, mid, 2 * h + 1 < 2 * n - h ? 2 * h + 1 : 2 * n - h);
}

}  // namespace

extern "C" {

void bn_karatsuba_mul_n(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  if (n <= 0 || n % 2) {
    bn_mul_n(r, a, b, n);
    return;
  }
  kara_mul(r, a, b, n);
}

void bn_karatsuba_sqr_n(uint32_t* r, const uint32_t* a, int32_t n) {
  if (n <= 0 || n % 2) {
    bn_sqr_n(r, a, n);
    return;
  }
  kara_sqr(r, a, n);
}

uint32_t bn_mod_1(const uint32_t* a, int32_t n, uint32_t w) {
  u64 rem = 0;
  // The remainder stays below w, so it fits in the upper 32 bits when the next word is brought in.
  for (int32_t i = n - 1; i >= 0; i--) rem = ((rem << 32) | a[i]) % w;
  return (uint32_t)rem;
}

uint32_t bn_rshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) {
  if (n <= 0) return 0;
  uint32_t out = a[0] << (32 - s);
  for (int32_t i = 0; i + 1 < n; i++) r[i] = (a[i] >> s) | (a[i + 1] << (32 - s));
  r[n - 1] = a[n - 1] >> s;
  return out;
}

uint32_t bn_lshift(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) {
  if (n <= 0) return 0;
  uint32_t out = a[n - 1] >> (32 - s);
  // Runs from the top word down, so r and a may be the same array. bn_rshift runs upwards for the
  // same reason.
  for (int32_t i = n - 1; i > 0; i--) r[i] = (a[i] << s) | (a[i - 1] >> (32 - s));
  r[0] = a[0] << s;
  return out;
}

int32_t bn_trimDigits(const uint32_t* a, int32_t n) { return top_words(a, n); }

int32_t bn_bitLen(const uint32_t* a, int32_t n) {
  n = top_words(a, n);
  if (n == 0) return 0;
  return 32 * (n - 1) + (32 - __builtin_clz(a[n - 1]));
}

int32_t bn_byteLen(const uint32_t* a, int32_t n) { return (bn_bitLen(a, n) + 7) / 8; }

void bn_putBit(uint32_t* a, int32_t i, int32_t v) {
  if (v)
    a[i / 32] |= 1u << (i % 32);
  else
    a[i / 32] &= ~(1u << (i % 32));
}

void bn_clear(uint32_t* a, int32_t n) {
  if (n > 0) std::memset(a, 0, (size_t)n * 4);
}

void bn_copy(uint32_t* r, const uint32_t* a, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) r[i] = a[i];
}

void bn_move(uint32_t* r, const uint32_t* a, int32_t n) {
  if (r < a)
    for (int32_t i = 0; i < n; i++) r[i] = a[i];
  else
    for (int32_t i = n - 1; i >= 0; i--) r[i] = a[i];
}

int32_t bn_random(uint32_t* r, int32_t n, int32_t bits, bn_byteSource source, void* context) {
  int32_t words = n;
  if (bits > 0) {
    // Only the words needed for the requested bits draw from the source; the rest are set to zero.
    // With bits <= 0 all n words are random.
    words = (bits + 31) / 32;
    if (words > n) words = n;
  }
  for (int32_t i = 0; i < words; i++) {
    uint32_t w = 0;
    for (int j = 0; j < 4; j++) {
      int32_t b = source(context);
      // An error ends the draw at once and leaves r partly filled.
      if (b < 0 && ZOLT_IS_ERROR(b)) return b;
      w = (w << 8) | (uint8_t)b;
    }
    r[i] = w;
  }
  for (int32_t i = words; i < n; i++) r[i] = 0;
  // Cuts the value below 2^bits: for bits = 40 and n = 2 the top word keeps its low 8 bits. The
  // highest allowed bit is not forced to one.
  if (bits > 0 && bits % 32 && words == (bits + 31) / 32) r[words - 1] &= (1u << (bits % 32)) - 1;
  return 0;
}

int32_t bn_readData(uint32_t* r, int32_t n, const uint8_t* bytes, int32_t len) {
  // Leading zeros are dropped first, so a padded value is not refused for its length alone.
  while (len > 0 && *bytes == 0) {
    bytes++;
    len--;
  }
  int32_t need = (len + 3) / 4;
  if (need > n) return -1;
  bn_clear(r, n);
  for (int32_t i = 0; i < len; i++) {
    int32_t pos = len - 1 - i;  // byte i from the end
    // 01 02 03 04 05 becomes r[0] = 0x02030405 and r[1] = 0x01.
    r[i / 4] |= (uint32_t)bytes[pos] << (8 * (i % 4));
  }
  return top_words(r, n);
}

uint8_t* bn_writeData(uint8_t* out, int32_t field, const uint32_t* a, int32_t n) {
  int32_t len = bn_byteLen(a, n);
  if (field > 0) {
    if (len > field) return nullptr;
    zolt::pk::words_to_field(out, field, a, n);
    return out;
  }
  uint8_t* p = out;
  for (int32_t i = 0; i < len; i++) *--p = (uint8_t)(a[i / 4] >> (8 * (i % 4)));
  // The added zero keeps a DER INTEGER positive: 0x80 is written as 00 80, and zero as a single
  // 00. The length is tested first because p[0] is not yet a written byte when len is 0.
  if (len == 0 || (p[0] & 0x80)) *--p = 0;
  return p;
}

// Schoolbook long division, one quotient word per step. The work is done on scratch copies, so q
// and r may overlap the inputs but not each other. The top word of m must be nonzero. When a has
// fewer words than m, q is left untouched.
void bn_div_qr(uint32_t* q, uint32_t* r, const uint32_t* a, int32_t alen, const uint32_t* m,
               int32_t mlen) {
  int32_t qlen = alen - mlen + 1;
  if (qlen <= 0) {
    // a has fewer words than m: quotient empty, remainder a.
    if (r) {
      BN_SCRATCH(t, mlen);
      bn_clear(t, mlen);
      for (int32_t i = 0; i < alen; i++) t[i] = a[i];
      bn_copy(r, t, mlen);
    }
    return;
  }
  if (mlen == 1) {
    BN_SCRATCH(qq, qlen);
    u64 rem = 0;
    for (int32_t i = alen - 1; i >= 0; i--) {
      u64 cur = (rem << 32) | a[i];
      qq[i] = (uint32_t)(cur / m[0]);
      rem = cur % m[0];
    }
    if (q) bn_copy(q, qq, qlen);
    if (r) r[0] = (uint32_t)rem;
    return;
  }
  // Shifting both numbers until the divisor's top bit is set keeps the quotient estimates close: a
  // top word of 3 has 30 leading zeros and becomes 0xC0000000. The quotient is unchanged, and the
  // remainder is shifted back at the end.
  int32_t s = __builtin_clz(m[mlen - 1]);
  BN_SCRATCH(v, mlen);
  BN_SCRATCH(u, alen + 1);
  BN_SCRATCH(qq, qlen);
  // A shift of zero takes plain copies, because the shift helpers would shift by 32.
  if (s) {
    bn_lshift(v, m, mlen, s);
    u[alen] = bn_lshift(u, a, alen, s);
  } else {
    bn_copy(v, m, mlen);
    bn_copy(u, a, alen);
    u[alen] = 0;
  }
  const u64 vt = v[mlen - 1], vs = v[mlen - 2];
  for (int32_t j = alen - mlen; j >= 0; j--) {
    u64 num = ((u64)u[j + mlen] << 32) | u[j + mlen - 1];
    u64 qhat = num / vt, rhat = num % vt;
    // When the top words are equal the estimate can exceed one word, so it is capped and rhat
    // recomputed to match.
    if (qhat > 0xffffffffull) {
      qhat = 0xffffffffull;
      rhat = num - qhat * vt;
    }
    // The second divisor word corrects an estimate that is too high. Once rhat passes 32 bits the
    // test can no longer hold, and shifting it would lose bits.
    while (rhat <= 0xffffffffull && qhat * vs > ((rhat << 32) | u[j + mlen - 2])) {
      qhat--;
      rhat += vt;
    }
    uint32_t borrow = bn_submul_1(u + j, v, mlen, (uint32_t)qhat);
    uint32_t top = u[j + mlen];
    u[j + mlen] = top - borrow;
    // The estimate was still one too high, so the subtraction went below zero. Adding the divisor
    // back once repairs it, and the carry cancels the borrow in the top word.
    if (top < borrow) {
      qhat--;
      u[j + mlen] += bn_add_n(u + j, u + j, v, mlen);
    }
    qq[j] = (uint32_t)qhat;
  }
  if (q) bn_copy(q, qq, qlen);
  if (r) {
    if (s)
      bn_rshift(r, u, mlen, s), r[mlen - 1] |= u[mlen] << (32 - s);
    else
      bn_copy(r, u, mlen);
  }
}

void bn_mulmod(uint32_t* r, const uint32_t* a, int32_t alen, const uint32_t* b, int32_t blen,
               const uint32_t* m, int32_t mlen) {
  BN_SCRATCH(t, alen + blen);
  bn_mul_nm(t, a, alen, b, blen);
  if (alen + blen < mlen) {
    bn_clear(r, mlen);
    bn_copy(r, t, alen + blen);
    return;
  }
  // The divisor must not have a zero top word, so it is trimmed here. The words of r above the
  // remainder stay zero from the clear.
  int32_t mt = top_words(m, mlen);
  bn_clear(r, mlen);
  bn_div_qr(nullptr, r, t, alen + blen, m, mt);
}

// Extended Euclid that follows only the cofactor of a. For a = 3 and m = 7 the quotients are 2 and
// 3, the cofactor ends as -2, and the result is 7 - 2 = 5, since 3·5 = 15 = 2·7 + 1.
int32_t bn_modinv(uint32_t* r, const uint32_t* a, int32_t alen, const uint32_t* m, int32_t mlen) {
  int32_t mt = top_words(m, mlen);
  int32_t w = (alen > mt ? alen : mt) + 1;
  BN_SCRATCH(r0, w);
  BN_SCRATCH(r1, w);
  BN_SCRATCH(rr, w);
  BN_SCRATCH(qq, w);
  BN_SCRATCH(s0, w);
  BN_SCRATCH(s1, w);
  BN_SCRATCH(s2, 2 * w);
  bn_clear(r0, w);
  bn_clear(r1, w);
  bn_clear(s0, w);
  bn_clear(s1, w);
  bn_copy(r0, m, mt);
  if (mt == 0) {
    bn_clear(r, mlen);
    return 0;
  }
  int32_t at = top_words(a, alen);
  bn_div_qr(nullptr, r1, a, at, m, mt);  // r1 = a mod m (mt words)
  s1[0] = 1;
  // Magnitudes and signs are kept apart because the word arrays are unsigned.
  bool neg0 = false, neg1 = false;  // signs of the cofactors s0 (of r0) and s1 (of r1)
  int32_t l0 = mt, l1 = top_words(r1, mt);
  while (l1 > 0) {
    // r0 = q·r1 + rr
    int32_t ql = l0 - l1 + 1;
    bn_clear(qq, w);
    bn_clear(rr, w);
    bn_div_qr(qq, rr, r0, l0, r1, l1);
    // s2 = s0 - q·s1; the cofactors alternate in sign, so magnitudes add.
    int32_t sl = top_words(s1, w - 1);
    bn_clear(s2, 2 * w);
    if (sl > 0) bn_mul_nm(s2, qq, ql, s1, sl);
    bn_add_nm(s2, s2, 2 * w - 1, s0, w - 1);
    bool neg2 = !neg1;
    if (top_words(s0, w) == 0 && sl == 0) neg2 = false;
    bn_copy(s0, s1, w);
    neg0 = neg1;
    bn_copy(s1, s2, w);
    neg1 = neg2;
    bn_copy(r0, r1, w);
    l0 = l1;
    bn_copy(r1, rr, w);
    l1 = top_words(r1, w);
  }
  bn_clear(r, mlen);
  // The last nonzero remainder is the greatest common divisor. Anything but 1 means there is no
  // inverse, and r has already been cleared.
  if (!(l0 == 1 && r0[0] == 1)) return 0;
  // s0 is the cofactor of a; bring it into 0..m-1.
  int32_t sl = top_words(s0, w);
  if (sl > mt || (sl == mt && bn_cmp(s0, m, mt) >= 0)) {
    BN_SCRATCH(t, mt);
    bn_div_qr(nullptr, t, s0, sl, m, mt);
    bn_copy(s0, t, mt);
    for (int32_t i = mt; i < w; i++) s0[i] = 0;
  }
  // A negative cofactor is replaced by m minus its magnitude. Zero is excluded because the result
  // would be m itself, outside the range.
  if (neg0 && top_words(s0, mt) > 0)
    bn_sub_n(r, m, s0, mt);
  else
    bn_copy(r, s0, mt);
  return top_words(r, mlen);
}

int32_t bn_gcdEq1(const uint32_t* a, int32_t alen, const uint32_t* b, int32_t blen) {
  int32_t w = (alen > blen ? alen : blen) + 1;
  BN_SCRATCH(x, w);
  BN_SCRATCH(y, w);
  BN_SCRATCH(t, w);
  bn_clear(x, w);
  bn_clear(y, w);
  bn_copy(x, a, alen);
  bn_copy(y, b, blen);
  int32_t lx = top_words(x, w), ly = top_words(y, w);
  // Puts the larger number first. The loop keeps that order by itself, since a remainder is always
  // smaller than its divisor.
  if (lx < ly || (lx == ly && bn_cmp(x, y, lx) < 0)) {
    std::swap(x, y);
    std::swap(lx, ly);
  }
  // x >= y; iterate x, y <- y, x mod y.
  while (ly > 0) {
    bn_clear(t, w);
    bn_div_qr(nullptr, t, x, lx, y, ly);
    std::swap(x, y);
    std::swap(y, t);
    lx = ly;
    ly = top_words(y, w);
  }
  // When y reaches zero, x holds the greatest common divisor.
  return lx == 1 && x[0] == 1;
}

// block[0] becomes the negated inverse of m[0] modulo 2^32, and the n words after it hold
// 2^(32·k·n) mod m. m must be odd, otherwise m[0] has no such inverse.
void bn_montgomeryParams(uint32_t* block, const uint32_t* m, int32_t n, int32_t k) {
  static const uint32_t two32[2] = {0, 1};
  uint32_t inv[2] = {0, 0};
  bn_modinv(inv, m, 1, two32, 2);
  block[0] = (uint32_t)(0u - inv[0]);
  int32_t len = k * n + 1;
  BN_SCRATCH(big, len);
  bn_clear(big, len);
  big[len - 1] = 1;
  int32_t mt = top_words(m, n);
  bn_clear(block + 1, n);
  bn_div_qr(nullptr, block + 1, big, len, m, mt);
}

void bn_montgomeryMod(uint32_t* x, const uint32_t* m, int32_t n, uint32_t mprime) {
  uint32_t carries = 0;
  for (int32_t i = 0; i < n; i++) {
    // u is chosen so that adding u·m clears the lowest word. With 4-bit words, m = 7 and mprime =
    // 9, the word 5 gives u = 45 mod 16 = 13, and 5 + 13·7 = 96 = 6·16.
    uint32_t u = x[i] * mprime;
    uint32_t c = bn_addmul_1(x + i, m, n, u);
    carries += bn_add_1(x + i + n, x + i + n, n - i, c);
  }
  // A carry out of the top word means the value exceeds n words, so m is subtracted even if the
  // comparison alone says it is smaller. One subtraction is enough when x was below m·2^(32n).
  if (carries || bn_cmp(x + n, m, n) >= 0) bn_sub_n(x + n, x + n, m, n);
}

void bn_montgomeryMult_C(uint32_t* t, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                         int32_t n, uint32_t mprime) {
  // Only the upper words are cleared. The low n words enter the sum, so the caller passes them as
  // zero, and each pass leaves one of them zero again.
  bn_clear(t + n, n + 1);
  for (int32_t i = 0; i < n; i++) {
    uint32_t* w = t + i;
    // u takes the coming a[i]·b[0] into account, so both rows can be added in one pass and the
    // lowest word still becomes zero.
    uint32_t u = (b[0] * a[i] + w[0]) * mprime;
    u64 c = (u64)bn_addmul_1(w, m, n, u) + bn_addmul_1(w, b, n, a[i]);
    c += w[n];
    w[n] = (uint32_t)c;
    w[n + 1] += (uint32_t)(c >> 32);
  }
  if (t[2 * n] || bn_cmp(t + n, m, n) >= 0) bn_sub_n(t + n, t + n, m, n);
  t[2 * n] = 0;
}

void bn_montgomeryMult(uint32_t* t, const uint32_t* a, const uint32_t* b, const uint32_t* m,
                       int32_t n, uint32_t mprime) {
  if (n % 16 != 0) {
    bn_montgomeryMult_C(t, a, b, m, n, mprime);
    return;
  }
  // Whole 16-word multiples run on 64-bit limbs; the reduced result is the same number.
  int32_t limbs = (n + 1) / 2;
  // The modulus area, A, B and R take one block of limbs each, which leaves 2·limbs + 4 for T. For
  // n = 16 that is 8 limbs per block and 20 for T.
  uint64_t* scratch = static_cast<uint64_t*>(__builtin_alloca(sizeof(uint64_t) * (6 * limbs + 4)));
  zolt::bn64::Mont mont;
  zolt::bn64::Mont::init(&mont, scratch, m, n, mprime);
  uint64_t* A = scratch + limbs;
  uint64_t* B = A + limbs;
  uint64_t* R = B + limbs;
  uint64_t* T = R + limbs;
  zolt::bn64::from32(A, mont.n, a, n);
  zolt::bn64::from32(B, mont.n, b, n);
  mont.mul(R, A, B, T);
  // Leaves t in the same state as the word version: low half zero, result in the upper half, top
  // word zero. Callers can then reuse t whichever path ran.
  bn_clear(t, n);
  zolt::bn64::to32(t + n, n, R, mont.n);
  t[2 * n] = 0;
}

void bn_montgomeryExp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen,
                      const uint32_t* m, int32_t n, const uint32_t* block) {
  zolt::bn64::mont_exp(r, g, e, elen, m, n, block);
}

void bn_sqrmulExp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen,
                  const uint32_t* m, int32_t n) {
  int32_t mt = top_words(m, n);
  int32_t el = top_words(e, elen);
  bn_clear(r, n);
  if (mt == 0) return;
  if (el == 0) {
    r[0] = 1;
    // Everything is 0 modulo 1, including the zeroth power.
    if (mt == 1 && m[0] == 1) r[0] = 0;
    return;
  }
  BN_SCRATCH(base, mt);
  bn_clear(base, mt);
  // The base is reduced first, because the later products assume operands of mt words.
  bn_div_qr(nullptr, base, g, top_words(g, n), m, mt);
  if (m[0] & 1) {
    // An odd modulus takes the Montgomery engine: the same number, without a long division
    // after every product.
    BN_SCRATCH(block, mt + 1);
    bn_montgomeryParams(block, m, mt, 2);
    bn_montgomeryExp(r, base, e, el, m, mt, block);
    return;
  }
  BN_SCRATCH(acc, mt);
  BN_SCRATCH(t, 2 * mt);
  bn_copy(acc, base, mt);
  bool even = mt % 2 == 0;
  int32_t top = bn_bitLen(e, el) - 1;
  // Starts below the top bit, which is covered by setting acc to the base. For e = 5, binary 101,
  // the steps are square, square, multiply: g^2, g^4, g^5.
  for (int32_t i = top - 1; i >= 0; i--) {
    if (even && mt >= 64)
      bn_karatsuba_sqr_n(t, acc, mt);
    else
      bn_sqr_n(t, acc, mt);
    bn_div_qr(nullptr, acc, t, 2 * mt, m, mt);
    if ((e[i / 32] >> (i % 32)) & 1) {
      if (even && mt >= 32)
        bn_karatsuba_mul_n(t, acc, base, mt);
      else
        bn_mul_n(t, acc, base, mt);
      bn_div_qr(nullptr, acc, t, 2 * mt, m, mt);
    }
  }
  bn_copy(r, acc, mt);
}

}  // extern "C"
