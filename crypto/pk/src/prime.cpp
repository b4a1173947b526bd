// Probable-prime tests and the sieved prime searches behind RSA and DSA generation.
#include <algorithm>

#include "bn64.h"
#include "pk_internal.h"

extern "C" {

const uint16_t smallPrimes[1025] = {
#include "small_primes.inc"
};

}  // extern "C"

namespace {

constexpr int32_t kPrimes = 1025;

bool is_one(const uint32_t* a, int32_t n) { return bn_trimDigits(a, n) == 1 && a[0] == 1; }

// Tiny values, where the random base of a round would have too few bits.
int32_t small_verdict(const uint32_t* n, int32_t nlen, bool* decided) {
  *decided = false;
  if (bn_trimDigits(n, nlen) > 1) return 0;
  uint32_t v = nlen > 0 ? n[0] : 0;
  if (v >= 8) return 0;
  *decided = true;
  return v == 2 || v == 3 || v == 5 || v == 7;
}

// Moves n up by `step` (even, below 2^31); false when it carries out or leaves maxbits.
bool advance(uint32_t* n, int32_t nwords, uint32_t step, int32_t maxbits) {
  if (step && bn_add_1(n, n, nwords, step)) return false;
  return bn_bitLen(n, nwords) <= maxbits;
}

// r = b^e mod n (n odd, trimmed; b below n). A secret candidate (a prime of an RSA key) takes
// the constant-time exponentiation over all nlen words of e, as e comes from the candidate;
// the m' of its Montgomery block comes by Newton's iteration rather than Euclid's steps on
// the candidate's low word. Public numbers keep the faster variable-time path.
void candidate_exp(uint32_t* r, const uint32_t* b, const uint32_t* e, const uint32_t* n,
                   int32_t nlen, bool secret) {
  if (!secret || !(n[0] & 1)) {
    bn_sqrmulExp(r, b, e, nlen, n, nlen);
    return;
  }
  // The block (m', R32^2 mod n) of bn_montgomeryParams.
  BN_SCRATCH(block, nlen + 1);
  BN_SCRATCH(big, 2 * nlen + 1);
  uint32_t inv = n[0];
  for (int i = 0; i < 4; i++) inv *= 2 - n[0] * inv;
  block[0] = 0u - inv;
  bn_clear(big, 2 * nlen + 1);
  big[2 * nlen] = 1;
  bn_clear(block + 1, nlen);
  bn_div_qr(nullptr, block + 1, big, 2 * nlen + 1, n, nlen);
  zolt::bn64::mont_exp_ct(r, b, e, nlen, n, nlen, block);
  zolt::pk::wipe(block, 4 * (size_t)(nlen + 1));
}

}  // namespace

namespace zolt::pk {

int32_t pseudo_prime(uint32_t base, const uint32_t* n, int32_t nlen, bool secret) {
  nlen = bn_trimDigits(n, nlen);
  if (nlen == 0) return 0;
  BN_SCRATCH(nm1, nlen);
  BN_SCRATCH(b, nlen);
  BN_SCRATCH(r, nlen);
  bn_sub_1(nm1, n, nlen, 1);
  bn_clear(b, nlen);
  b[0] = base;
  if (nlen == 1) b[0] = base % n[0];
  candidate_exp(r, b, nm1, n, nlen, secret);
  return is_one(r, nlen);
}

int32_t probable_prime(int32_t t, const uint32_t* n, int32_t nlen, bn_byteSource source, void* context,
                       bool secret) {
  nlen = bn_trimDigits(n, nlen);
  bool decided;
  int32_t v = small_verdict(n, nlen, &decided);
  if (decided) return v;
  if ((n[0] & 1) == 0) return 0;
  int32_t rounds = t < 2 ? 1 : (t + 1) / 2;
  const int32_t L = bn_bitLen(n, nlen);
  BN_SCRATCH(nm1, nlen);
  BN_SCRATCH(d, nlen);
  BN_SCRATCH(a, nlen);
  BN_SCRATCH(x, nlen);
  BN_SCRATCH(sq, 2 * nlen);
  bn_sub_1(nm1, n, nlen, 1);
  // n - 1 = 2^s·d, d odd.
  int32_t s = 0;
  while (((nm1[s / 32] >> (s % 32)) & 1) == 0) s++;
  bn_copy(d, nm1, nlen);
  for (int32_t k = s; k > 0;) {
    int32_t words = k / 32;
    if (words) {
      bn_move(d, d + words, nlen - words);
      bn_clear(d + nlen - words, words);
      k -= 32 * words;
    } else {
      bn_rshift(d, d, nlen, k);
      k = 0;
    }
  }
  const int32_t abits = L - 1;
  const int32_t aw = (abits + 31) / 32;
  for (int32_t round = 0; round < rounds; round++) {
    // Base of L - 1 bits, words from the top down; 0 and 1 are drawn again.
    for (int32_t tries = 0;; tries++) {
      bn_clear(a, nlen);
      for (int32_t w = aw - 1; w >= 0; w--) {
        uint32_t word = 0;
        for (int j = 0; j < 4; j++) word = (word << 8) | (uint8_t)source(context);
        a[w] = word;
      }
      if (abits % 32) a[aw - 1] >>= 32 - abits % 32;
      if (bn_trimDigits(a, nlen) > 1 || a[0] > 1) break;
      if (tries > 64) {  // a source stuck on 0 or 1: fall back to base 2
        bn_clear(a, nlen);
        a[0] = 2;
        break;
      }
    }
    candidate_exp(x, a, d, n, nlen, secret);
    for (int32_t j = 0;; j++) {
      if (is_one(x, nlen)) {
        if (j == 0) break;
        return 0;
      }
      if (bn_cmp(x, nm1, nlen) == 0) break;
      if (j + 1 >= s) return 0;
      bn_sqr_n(sq, x, nlen);
      bn_div_qr(nullptr, x, sq, 2 * nlen, n, nlen);
    }
  }
  return 1;
}

}  // namespace zolt::pk

namespace {

// The searches of bn_findPrime make RSA primes: their candidates are secret.
int32_t test_strength(int32_t t, const uint32_t* n, int32_t nlen, bn_byteSource source,
                      void* context) {
  if (t > 0) return zolt::pk::pseudo_prime((uint32_t)t, n, nlen, true);
  return zolt::pk::probable_prime(-t, n, nlen, source, context, true);
}

}  // namespace

extern "C" {

int32_t bn_isPseudoPrime(uint32_t base, const uint32_t* n, int32_t nlen) {
  return zolt::pk::pseudo_prime(base, n, nlen, false);
}

int32_t bn_isProbablePrime(int32_t t, const uint32_t* n, int32_t nlen, bn_byteSource source,
                           void* context) {
  return zolt::pk::probable_prime(t, n, nlen, source, context, false);
}

int32_t bn_findPrime(uint32_t* n, int32_t nwords, int32_t maxbits, int32_t t,
                     bn_byteSource source, void* context) {
  if (nwords <= 0) return 0;
  n[0] |= 1;
  uint32_t res[kPrimes];
  for (;;) {
    for (int32_t i = 0; i < kPrimes; i++) res[i] = bn_mod_1(n, nwords, smallPrimes[i]);
    uint32_t prev = 0;
    for (uint32_t off = 0; off < 0x80000000u; off += 2) {
      bool hit = false;
      for (int32_t i = 0; i < kPrimes && !hit; i++) hit = (res[i] + off) % smallPrimes[i] == 0;
      if (hit) continue;
      if (!advance(n, nwords, off - prev, maxbits)) return 0;
      prev = off;
      if (test_strength(t, n, nwords, source, context)) return 1;
    }
    // After 2^31 offsets the residues start again from the current n.
    if (!advance(n, nwords, 2, maxbits)) return 0;
  }
}

int32_t bn_findPrime2(uint32_t* x, int32_t xlen, int32_t maxbits, const uint32_t* k,
                      int32_t klen, uint32_t* out, int32_t t1, int32_t t2, bn_byteSource source,
                      void* context) {
  if (xlen <= 0) return 0;
  x[0] |= 1;
  uint32_t rx[kPrimes], rk[kPrimes];
  for (int32_t i = 0; i < kPrimes; i++) rk[i] = bn_mod_1(k, klen, smallPrimes[i]);
  for (;;) {
    for (int32_t i = 0; i < kPrimes; i++) rx[i] = bn_mod_1(x, xlen, smallPrimes[i]);
    uint32_t prev = 0;
    for (uint32_t off = 0; off < 0x80000000u; off += 2) {
      bool hit = false;
      for (int32_t i = 0; i < kPrimes && !hit; i++) {
        uint32_t p = smallPrimes[i];
        uint32_t v = (rx[i] + off) % p;
        hit = v == 0 || (v * rk[i] + 1) % p == 0;
      }
      if (hit) continue;
      if (!advance(x, xlen, off - prev, maxbits)) return 0;
      prev = off;
      if (!bn_isProbablePrime(t1, x, xlen, source, context)) continue;
      bn_mul_nm(out, x, xlen, k, klen);
      bn_add_1(out, out, xlen + klen, 1);
      if (bn_isProbablePrime(t2, out, xlen + klen, source, context)) return 1;
    }
    if (!advance(x, xlen, 2, maxbits)) return 0;
  }
}

}  // extern "C"
