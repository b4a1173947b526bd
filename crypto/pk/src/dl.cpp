// Discrete-logarithm keys: DSA of FIPS 186-2 (parameters from a seed and counter or without
// them, keys, signatures with SHA-1) and Diffie-Hellman (built-in groups, DSA-style
// parameters, key agreement). Both share the DlKey layout.
#include <cstdlib>

#include "bn64.h"
#include "pk_internal.h"

using zolt::pk::DlKey;

extern "C" {

const uint8_t LSB_PRIMES[3][3] = {{0xFF, 0x6B, 0x1B}, {0xEF, 0x51, 0x27}, {0xE2, 0x5C, 0xEF}};

void sha(uint8_t* out, uint32_t* number, const uint32_t* seed) {
  uint8_t in[20], h[20];
  zolt::pk::words_to_field(in, 20, seed, 5);
  Zolt_sha(nullptr, in, 20, h);
  if (out)
    std::memcpy(out, h, 20);
  else
    bn_readData(number, 5, h, 20);
}

}  // extern "C"

namespace {

const DlKey* dl_of(const void* key, int32_t lo, int32_t hi) {
  int32_t t = Zolt_getType(key);
  return t >= lo && t <= hi ? static_cast<const DlKey*>(key) : nullptr;
}

bool dl_family(int32_t t) { return (t >= 11 && t <= 13) || (t >= 15 && t <= 17); }

// (SEED + add) mod 2^g, g the bit length of SEED.
void seed_plus(uint32_t* out, const uint32_t* seed, int32_t g, uint32_t add) {
  bn_add_1(out, seed, 5, add);
  for (int32_t b = g; b < 160; b++) bn_putBit(out, b, 0);
}

int32_t random_seed(void* context, uint32_t* seed) {
  for (;;) {
    int32_t r = zolt::pk::random_words(seed, 5, context);
    if (r < 0) return r;
    if (bn_bitLen(seed, 5) >= 32) return 0;
  }
}

// Miller-Rabin strengths (twice the rounds) of the DSA primes: the minimum rounds of FIPS
// 186-4 table C.1, which assume an adversary may choose the candidates: 40 for q (160 bits),
// and for p 40 up to 1024 bits, 56 up to 2048 bits, 64 beyond.
constexpr int32_t kQStrength = 80;
int32_t p_strength(int32_t L) { return L <= 1024 ? 80 : L <= 2048 ? 112 : 128; }

// Rejection sampling in [1, q - 1]: uniform, never 0 (the nonce k and the private value x).
// Draws as many bits as q has, so that an imported short q is not drawn for ever.
int32_t draw_below_q(void* context, const uint32_t* q, uint32_t* k) {
  const int32_t bits = bn_bitLen(q, 5);
  if (bits < 2) return ZOLT_ERR_DATA;
  for (;;) {
    int32_t r = zolt::pk::random_words(k, 5, context);
    if (r < 0) return r;
    for (int32_t b = bits; b < 160; b++) bn_putBit(k, b, 0);
    if (bn_trimDigits(k, 5) != 0 && bn_cmp(k, q, 5) < 0) return 0;
  }
}

// kinv = k^-1 mod q for the nonce k (0 < k < q) as k^(q-2) by the constant-time
// exponentiation, q being prime; the extended Euclid's steps would follow the bits of k. A q
// that is even or not prime (imported parameters) fails the check k·kinv = 1 and gets the
// plain inversion, the old result for such a key.
void nonce_inverse(const DlKey* key, uint32_t* kinv, const uint32_t* k) {
  const uint32_t* q = key->q;
  const int32_t qt = bn_trimDigits(q, 5);
  uint32_t qm2[5], block[6], one[5];
  bool ok = false;
  if (q[0] & 1) {
    bn_sub_1(qm2, q, 5, 2);
    bn_montgomeryParams(block, q, qt, 2);
    bn_clear(kinv, 5);
    zolt::bn64::mont_exp_ct(kinv, k, qm2, qt, q, qt, block);
    bn_mulmod(one, k, 5, kinv, 5, q, 5);
    ok = bn_trimDigits(one, 5) == 1 && one[0] == 1;
    zolt::pk::wipe(one, sizeof one);
  }
  if (!ok) bn_modinv(kinv, k, 5, q, 5);
}

// p-sized exponentiation with the key's Montgomery block.
void powp(const DlKey* key, uint32_t* r, const uint32_t* base, const uint32_t* e, int32_t el) {
  bn_montgomeryExp(r, base, e, el, key->p, key->pw, key->mont);
}

}  // namespace

namespace zolt::pk {

void dl_secret_exp(const DlKey* key, uint32_t* r, const uint32_t* base, const uint32_t* x, int32_t xw) {
  // The padded length follows the key's storage (5 words when generated here, p's width for an
  // imported DH key), never the value, so a generated DH key keeps its 160-bit exponent's cost.
  const int32_t len = xw > 5 ? xw : 5;
  BN_SCRATCH(e, len);
  bn_clear(e, len);
  bn_copy(e, x, xw);
  bn64::mont_exp_ct(r, base, e, len, key->p, key->pw, key->mont);
  wipe(e, 4 * (size_t)len);
}

}  // namespace zolt::pk

extern "C" {

int32_t Zolt_dsaParamGen(void** handle, void* context, int32_t bits, uint8_t* seedbuf,
                         int32_t* counter) {
  if (!zolt::pk::is_sw_context(context)) return ZOLT_ERR_ARGUMENT;
  const bool room = bits & ZOLT_DSA_KEYROOM;
  const int32_t L = bits & ~ZOLT_DSA_KEYROOM;
  if (bits < 0 || L < 512 || L % 64) return ZOLT_ERR_ARGUMENT;
  if ((seedbuf == nullptr) != (counter == nullptr)) return ZOLT_ERR_ARGUMENT;
  const bool seeded = seedbuf != nullptr;
  const int32_t mode = seeded ? *counter : -1;
  if (seeded && mode < -2) return ZOLT_ERR_ARGUMENT;
  const bool check = seeded && mode >= 0;
  const int32_t n = (L + 159) / 160;
  const int32_t pw = (L + 31) / 32;
  const int32_t xw = 5 * n + 1;  // X is built from n 160-bit values
  uint32_t seed[5], q[5], u[5], v[5], tmp[5];
  BN_SCRATCH(W, xw);
  BN_SCRATCH(f, pw + 1);
  BN_SCRATCH(p, pw + 6);
  int32_t r;
  int32_t count = 0;
  bool have_seed = false;
  if (seeded && mode != -1) {
    bn_readData(seed, 5, seedbuf, 20);
    have_seed = true;
  }
  for (;;) {  // seed loop
    if (!have_seed) {
      r = random_seed(context, seed);
      if (r < 0) return r;
    }
    have_seed = false;
    int32_t g = bn_bitLen(seed, 5);
    if (g < 32) {
      if (check) return ZOLT_ERR_DATA;
      continue;
    }
    // q from SEED and SEED + 1.
    for (;;) {
      sha(nullptr, u, seed);
      seed_plus(tmp, seed, g, 1);
      sha(nullptr, v, tmp);
      for (int i = 0; i < 5; i++) q[i] = u[i] ^ v[i];
      bn_putBit(q, 159, 1);
      bn_putBit(q, 0, 1);
      if (!seeded || bn_isProbablePrime(kQStrength, q, 5, zolt::pk::rng_byte, context)) break;
      if (check) return ZOLT_ERR_DATA;
      bn_add_1(seed, seed, 5, 1);
      g = bn_bitLen(seed, 5);
    }
    count = check ? mode : 0;
    bool found = false;
    for (; count <= 4095; count++) {
      uint32_t offset = 2 + (uint32_t)count * (uint32_t)n;
      bn_clear(W, xw);
      for (int32_t j = 0; j < n; j++) {
        seed_plus(tmp, seed, g, offset + (uint32_t)j);
        sha(nullptr, v, tmp);
        bn_copy(W + 5 * j, v, 5);
      }
      // X: low L bits with bit L - 1 set.
      for (int32_t b = L; b < 32 * xw; b++) bn_putBit(W, b, 0);
      bn_putBit(W, L - 1, 1);
      bn_clear(f, pw + 1);
      bn_div_qr(f, nullptr, W, pw, q, 5);
      f[0] &= ~1u;
      int32_t fw = bn_trimDigits(f, pw);
      bn_clear(p, pw + 6);
      bn_mul_nm(p, f, fw, q, 5);
      bn_add_1(p, p, pw + 5, 1);
      if (bn_bitLen(p, pw + 5) == L) {
        if (seeded) {
          found = bn_isProbablePrime(p_strength(L), p, pw, zolt::pk::rng_byte, context);
        } else {
          found = bn_findPrime2(q, 5, 160, f, fw, p, kQStrength, p_strength(L), zolt::pk::rng_byte,
                                context) &&
                  bn_bitLen(p, pw + 5) == L;
        }
      }
      if (found || check) break;
    }
    if (found) break;
    if (check) return ZOLT_ERR_DATA;
  }
  // f = (p - 1) / q for g.
  BN_SCRATCH(pm1, pw);
  bn_sub_1(pm1, p, pw, 1);
  bn_clear(f, pw + 1);
  bn_div_qr(f, nullptr, pm1, pw, q, 5);
  DlKey* key = zolt::pk::new_dl(handle, context, ZOLT_T_DSA_PARAMS, pw, 5, room, room ? 5 : 0);
  if (!key) return ZOLT_ERR_MEMORY;
  bn_copy(key->p, p, pw);
  bn_copy(key->q, q, 5);
  bn_montgomeryParams(key->mont, key->p, pw, 2);
  if (!room) key->y = nullptr;
  uint32_t hval[5];
  r = zolt::pk::random_words(hval, 5, context);
  if (r < 0) {
    Zolt_dispose(handle);
    return r;
  }
  hval[0] |= 1;
  BN_SCRATCH(hb, pw);
  for (;;) {
    bn_add_1(hval, hval, 5, 1);
    bn_clear(hb, pw);
    bn_copy(hb, hval, 5 < pw ? 5 : pw);
    powp(key, key->g, hb, f, pw);
    if (!(bn_trimDigits(key->g, pw) == 1 && key->g[0] == 1)) break;
  }
  zolt::pk::dl_sizes(key);
  if (seeded) {
    *counter = count;
    zolt::pk::words_to_field(seedbuf, 20, seed, 5);
  }
  return 0;
}

int32_t Zolt_dsaKeyGen(void** handle, void* context, const void* params, int32_t bits) {
  if (!zolt::pk::is_sw_context(context)) return ZOLT_ERR_ARGUMENT;
  DlKey* key;
  if (params) {
    if (!dl_family(Zolt_getType(params)) || Zolt_getContext(params) != context ||
        (handle && *handle == params))
      return ZOLT_ERR_ARGUMENT;
    const DlKey* pr = static_cast<const DlKey*>(params);
    bool has_q = pr->q != pr->p;
    // A parameter object keeps its family; DH parameters make a key of the DH layout.
    key = zolt::pk::new_dl(handle, context, ZOLT_T_DSA_PRIVATE, pr->pw, has_q ? 5 : 0, true, 5);
    if (!key) return ZOLT_ERR_MEMORY;
    bn_copy(key->p, pr->p, pr->pw);
    if (has_q) bn_copy(key->q, pr->q, 5);
    bn_copy(key->g, pr->g, pr->pw);
    bn_copy(key->mont, pr->mont, pr->pw + 1);
    key->k = pr->k;
  } else {
    int32_t r = Zolt_dsaParamGen(handle, context, bits | ZOLT_DSA_KEYROOM, nullptr, nullptr);
    if (r < 0) return r;
    key = static_cast<DlKey*>(*handle);
    Zolt_new(handle, context, ZOLT_T_DSA_PRIVATE, Zolt_getCapacity(key));  // retype in place
  }
  // With a q, x lies in [1, q - 1] as DSA requires (160 random bits can reach q or more);
  // Diffie-Hellman parameters without q take 160 random bits.
  int32_t r = key->q != key->p ? draw_below_q(context, key->q, key->x)
                               : zolt::pk::random_words(key->x, 5, context);
  if (r < 0) {
    Zolt_dispose(handle);
    return r;
  }
  key->xw = 5;
  zolt::pk::dl_secret_exp(key, key->y, key->g, key->x, 5);
  return 0;
}

int32_t Zolt_dsaSign(const void* keyp, uint32_t flags, void*, const void* data, int32_t dlen,
                     uint8_t* out) {
  const DlKey* key = dl_of(keyp, ZOLT_T_DSA_PRIVATE, ZOLT_T_DSA_PRIVATE);
  if (!key) return ZOLT_ERR_TYPE;
  if ((flags & 3) > 1) return ZOLT_ERR_ARGUMENT;
  const bool der = flags & ZOLT_DSA_DER;
  if (!out) return der ? 48 : 40;
  if (dlen < 0 || (dlen > 0 && !data)) return ZOLT_ERR_ARGUMENT;
  uint8_t hbuf[20];
  const uint8_t* H = static_cast<const uint8_t*>(data);
  if (flags & ZOLT_DSA_HASH_DATA) {
    Zolt_sha(nullptr, data, dlen, hbuf);
    H = hbuf;
  } else if (dlen != 20) {
    return ZOLT_ERR_ARGUMENT;
  }
  void* ctx = Zolt_getContext(keyp);
  const int32_t pw = key->pw;
  uint32_t h[5], k[5], kinv[5], rr[5], s[5], xr[5];
  bn_readData(h, 5, H, 20);
  BN_SCRATCH(gk, pw);
  for (;;) {
    int32_t r = draw_below_q(ctx, key->q, k);
    if (r < 0) return r;
    zolt::pk::dl_secret_exp(key, gk, key->g, k, 5);
    bn_clear(rr, 5);
    bn_div_qr(nullptr, rr, gk, bn_trimDigits(gk, pw), key->q, bn_trimDigits(key->q, 5));
    if (bn_trimDigits(rr, 5) == 0) continue;
    nonce_inverse(key, kinv, k);
    // s = k^-1 (H + x·r) mod q
    uint32_t sum[11] = {0};
    bn_mul_n(sum, key->x, rr, 5);
    bn_add_nm(sum, sum, 11, h, 5);
    bn_clear(xr, 5);
    bn_div_qr(nullptr, xr, sum, 11, key->q, bn_trimDigits(key->q, 5));
    bn_mulmod(s, kinv, 5, xr, 5, key->q, 5);
    zolt::pk::wipe(sum, sizeof sum);
    if (bn_trimDigits(s, 5) != 0) break;
  }
  zolt::pk::wipe(k, sizeof k);
  zolt::pk::wipe(kinv, sizeof kinv);
  if (!der) {
    zolt::pk::words_to_field(out, 20, rr, 5);
    zolt::pk::words_to_field(out + 20, 20, s, 5);
    return 40;
  }
  uint8_t buf[48];
  uint8_t* p = bn_writeData(buf + 48, 0, s, 5);
  int32_t slen = (int32_t)(buf + 48 - p);
  *--p = (uint8_t)slen;
  *--p = 0x02;
  uint8_t* rs = bn_writeData(p, 0, rr, 5);
  int32_t rlen = (int32_t)(p - rs);
  p = rs;
  *--p = (uint8_t)rlen;
  *--p = 0x02;
  int32_t body = (int32_t)(buf + 48 - p);
  *--p = (uint8_t)body;
  *--p = 0x30;
  int32_t total = (int32_t)(buf + 48 - p);
  std::memcpy(out, p, (size_t)total);
  return total;
}

int32_t Zolt_dsaVerify(const void* keyp, uint32_t flags, void*, const void* data, int32_t dlen,
                       const void* sigp, int32_t siglen) {
  const DlKey* key = dl_of(keyp, ZOLT_T_DSA_PUBLIC, ZOLT_T_DSA_PRIVATE);
  if (!key) return ZOLT_ERR_TYPE;
  if ((flags & 3) > 1 || !sigp || siglen < 0) return 0;
  const uint8_t* sig = static_cast<const uint8_t*>(sigp);
  const uint8_t *rb, *sb;
  int32_t rlen, slen;
  if (flags & ZOLT_DSA_DER) {
    if (siglen < 8 || sig[0] != 0x30 || sig[1] < 6 || sig[1] > 46 || siglen != sig[1] + 2) return 0;
    rlen = sig[3];
    if (rlen + 6 > siglen) return 0;
    rb = sig + 4;
    slen = sig[5 + rlen];
    if (rlen + slen + 6 != siglen) return 0;
    sb = sig + 6 + rlen;
  } else {
    if (siglen != 40) return 0;
    rb = sig, rlen = 20, sb = sig + 20, slen = 20;
  }
  uint8_t hbuf[20];
  const uint8_t* H = static_cast<const uint8_t*>(data);
  if (flags & ZOLT_DSA_HASH_DATA) {
    if (dlen < 0 || (dlen > 0 && !data)) return 0;
    Zolt_sha(nullptr, data, dlen, hbuf);
    H = hbuf;
  } else if (dlen != 20 || !data) {
    return 0;
  }
  uint32_t r[5], s[5], h[5], w[5], u1[5], u2[5];
  if (bn_readData(r, 5, rb, rlen) < 0 || bn_readData(s, 5, sb, slen) < 0) return 0;
  if (bn_trimDigits(r, 5) == 0 || bn_trimDigits(s, 5) == 0) return 0;
  if (bn_cmp(r, key->q, 5) >= 0 || bn_cmp(s, key->q, 5) >= 0) return 0;
  bn_readData(h, 5, H, 20);
  bn_modinv(w, s, 5, key->q, 5);
  bn_mulmod(u1, h, 5, w, 5, key->q, 5);
  bn_mulmod(u2, r, 5, w, 5, key->q, 5);
  const int32_t pw = key->pw;
  BN_SCRATCH(a, pw);
  BN_SCRATCH(b, pw);
  BN_SCRATCH(v, pw);
  powp(key, a, key->g, u1, 5);
  powp(key, b, key->y, u2, 5);
  bn_mulmod(v, a, pw, b, pw, key->p, pw);
  uint32_t vq[5] = {0};
  bn_div_qr(nullptr, vq, v, bn_trimDigits(v, pw), key->q, bn_trimDigits(key->q, 5));
  return bn_cmp(vq, r, 5) == 0 ? 1 : 0;
}

int32_t builtParameters(void** handle, void* context, int32_t type, int32_t selector) {
  if (selector > -1 || selector < -3) return ZOLT_ERR_ARGUMENT;
  if (type != ZOLT_T_DH_PARAMS && type != ZOLT_T_DH_PRIVATE) return ZOLT_ERR_ARGUMENT;
  static const int32_t sizes[3] = {512, 1024, 2048};
  const int32_t bits = sizes[-selector - 1];
  const int32_t pw = bits / 32;
  const bool priv = type == ZOLT_T_DH_PRIVATE;
  if (priv && !zolt::pk::is_sw_context(context)) return ZOLT_ERR_ARGUMENT;
  DlKey* key = zolt::pk::new_dl(handle, context, (uint32_t)type, pw, 0, priv, priv ? 5 : 0);
  if (!key) return ZOLT_ERR_MEMORY;
  for (int32_t i = 0; i < pw; i++) key->p[i] = 0xffffffffu;
  const uint8_t* lsb = LSB_PRIMES[-selector - 1];
  key->p[0] = 0xff000000u | (uint32_t)lsb[0] << 16 | (uint32_t)lsb[1] << 8 | lsb[2];
  key->g[0] = 7;
  bn_montgomeryParams(key->mont, key->p, pw, 2);
  zolt::pk::dl_sizes(key);
  if (!priv) {
    key->y = nullptr;
    return 0;
  }
  int32_t r = zolt::pk::random_words(key->x, 5, context);
  if (r < 0) {
    Zolt_dispose(handle);
    return r;
  }
  zolt::pk::dl_secret_exp(key, key->y, key->g, key->x, 5);
  return 0;
}

int32_t Zolt_dhParamGen(void** handle, void* context, int32_t bits) {
  if (bits < 0) return builtParameters(handle, context, ZOLT_T_DH_PARAMS, bits);
  int32_t r = Zolt_dsaParamGen(handle, context, bits, nullptr, nullptr);
  if (r < 0) return r;
  Zolt_new(handle, context, ZOLT_T_DH_PARAMS, Zolt_getCapacity(*handle));
  return 0;
}

int32_t Zolt_dhKeyGen(void** handle, void* context, const void* params, int32_t bits) {
  if (!params && bits < 0) return builtParameters(handle, context, ZOLT_T_DH_PRIVATE, bits);
  int32_t r = Zolt_dsaKeyGen(handle, context, params, bits);
  if (r < 0) return r;
  Zolt_new(handle, context, ZOLT_T_DH_PRIVATE, Zolt_getCapacity(*handle));
  return 0;
}

int32_t Zolt_dh(const void* keyp, const void* peer, int32_t peerlen, uint8_t* out) {
  const DlKey* key = peer ? dl_of(keyp, ZOLT_T_DH_PRIVATE, ZOLT_T_DH_PRIVATE)
                          : dl_of(keyp, ZOLT_T_DH_PUBLIC, ZOLT_T_DH_PRIVATE);
  if (!key) return ZOLT_ERR_TYPE;
  const int32_t k = key->k, pw = key->pw;
  if (!out) return k;
  if (!peer) {
    zolt::pk::words_to_field(out, k, key->y, pw);
    return k;
  }
  if (peerlen < 0 || peerlen > k) return ZOLT_ERR_ARGUMENT;
  BN_SCRATCH(y, pw);
  if (bn_readData(y, pw, static_cast<const uint8_t*>(peer), peerlen) < 0) return ZOLT_ERR_ARGUMENT;
  // The peer's value must lie in the group: 1 < y < p - 1, and in the order-q subgroup when
  // the parameters have a q. Anything else would leak bits of x or force a known secret.
  BN_SCRATCH(pm1, pw);
  bn_sub_1(pm1, key->p, pw, 1);
  if ((bn_trimDigits(y, pw) == 1 && y[0] <= 1) || bn_trimDigits(y, pw) == 0 ||
      bn_cmp(y, pm1, pw) >= 0)
    return ZOLT_ERR_DATA;
  BN_SCRATCH(z, pw);
  if (key->q != key->p) {
    powp(key, z, y, key->q, 5);
    if (!(bn_trimDigits(z, pw) == 1 && z[0] == 1)) return ZOLT_ERR_DATA;
  }
  zolt::pk::dl_secret_exp(key, z, y, key->x, key->xw);
  zolt::pk::words_to_field(out, k, z, pw);
  zolt::pk::wipe(z, 4 * (size_t)pw);
  return k;
}

}  // extern "C"
