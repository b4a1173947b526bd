// Zolt's RSA private and public operations, DSA-2048 signing and verification and a 2048-bit
// modular exponentiation, each beside OpenSSL's on the same key or operands; and the time of
// the private exponentiation (RSA, and DSA signing's nonce) with exponents of all one bits
// beside sparse ones.
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <random>
#include <vector>

#include "beside.h"
#include "bn64.h"
#include "pk_internal.h"
#include "vn/zolt_pk.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The static local is filled by a lambda on the first call, so every key import and key generation
// here shares one default context, which lives until the process exits.
void* context() {
  static void* ctx = [] {
    void* c = nullptr;
    Zolt_getDefaultContext(&c);
    return c;
  }();
  return ctx;
}

// With der null, i2d allocates the buffer itself and leaves der at its start. The bytes are
// therefore copied into out before OPENSSL_free, and the caller gets a vector with nothing left to
// release.
Bytes pkcs8_of(EVP_PKEY* pk) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pk);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// One key per size, held by both libraries.
struct Pair {
  // Null also means that the pair is not built yet: rsa() and dsa2048() test this field to decide
  // whether to generate.
  EVP_PKEY* ossl = nullptr;
  void* zolt = nullptr;
};

// The key is generated on the first request for a size and then reused, so rows of one size run on
// the same key. Callers ask for it before their timed loop, which keeps generation out of the
// figures. A std::map never moves its nodes, so the returned reference stays valid when another
// size is added.
Pair& rsa(int bits) {
  static std::map<int, Pair> keys;
  Pair& p = keys[bits];
  if (!p.ossl) {
    p.ossl = EVP_RSA_gen((unsigned)bits);
    // PKCS#8 carries the key across: OpenSSL generates it, Zolt imports the encoded copy, and both
    // then hold the same numbers.
    Bytes der = pkcs8_of(p.ossl);
    Zolt_importKey(&p.zolt, context(), ZOLT_KEY_PKCS8, der.data(), (int32_t)der.size());
  }
  return p;
}

Pair& dsa2048() {
  static Pair p;
  if (!p.ossl) {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pc);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 2048);
    // A 160-bit q bounds the buffers and exponents below. In DER, r and s take at most 21 bytes
    // each (20 plus a leading zero) and 2 of header, so a signature needs at most 2 + 2 * 23 = 48
    // bytes; a nonce fits in five 32-bit words.
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc, 160);
    EVP_PKEY_paramgen(pc, &params);
    EVP_PKEY_CTX_free(pc);
    // DSA needs two stages: the domain parameters come first, and a context made from them then
    // generates the key. params is released only after keygen has used it.
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &p.ossl);
    EVP_PKEY_CTX_free(kc);
    EVP_PKEY_free(params);
    Bytes der = pkcs8_of(p.ossl);
    Zolt_importKey(&p.zolt, context(), ZOLT_KEY_PKCS8, der.data(), (int32_t)der.size());
  }
  return p;
}

// The signing calls take a finished digest, so no row includes hashing a message; only the length
// matters, 32 bytes for SHA-256 and 20 for the 160-bit q.
const Bytes kDigest32(32, 0x3c);
const Bytes kDigest20(20, 0x5a);

void BM_ZoltRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  // The benchmark argument is the modulus size in bits, and an RSA signature is as long as the
  // modulus: 2048 / 8 = 256 bytes.
  Bytes sig((size_t)st.range(0) / 8);
  for (auto _ : st)
    benchmark::DoNotOptimize(Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data()));
}
void BM_OpensslRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  // Initialisation, padding and digest choice are done once outside the loop, so an iteration
  // times the signature alone. Padding and digest must match the flags given to Zolt, or the two
  // rows would do different work.
  EVP_PKEY_sign_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  Bytes sig(512);
  for (auto _ : st) {
    // EVP_PKEY_sign reads n as the room available and overwrites it with the length written, so it
    // is set again before each call.
    size_t n = sig.size();
    benchmark::DoNotOptimize(EVP_PKEY_sign(c, sig.data(), &n, kDigest32.data(), 32));
  }
  EVP_PKEY_CTX_free(c);
}
void BM_ZoltRsaVerify(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  Bytes sig((size_t)st.range(0) / 8);
  Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data());
  for (auto _ : st)
    benchmark::DoNotOptimize(Zolt_rsaVerify(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32,
                                            sig.data(), (int32_t)sig.size()));
}
void BM_OpensslRsaVerify(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  Bytes sig((size_t)st.range(0) / 8);
  // Zolt makes the signature that OpenSSL checks. PKCS#1 v1.5 signing has no random part, so with
  // the same key and digest the bytes are the ones OpenSSL would produce.
  Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_verify_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  for (auto _ : st) benchmark::DoNotOptimize(EVP_PKEY_verify(c, sig.data(), sig.size(), kDigest32.data(), 32));
  EVP_PKEY_CTX_free(c);
}

void BM_ZoltDsaSign(benchmark::State& st) {
  Pair& p = dsa2048();
  uint8_t sig[48];
  for (auto _ : st) benchmark::DoNotOptimize(Zolt_dsaSign(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig));
}
void BM_OpensslDsaSign(benchmark::State& st) {
  Pair& p = dsa2048();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_sign_init(c);
  uint8_t sig[80];
  for (auto _ : st) {
    size_t n = sizeof sig;
    benchmark::DoNotOptimize(EVP_PKEY_sign(c, sig, &n, kDigest20.data(), 20));
  }
  EVP_PKEY_CTX_free(c);
}
void BM_ZoltDsaVerify(benchmark::State& st) {
  Pair& p = dsa2048();
  uint8_t sig[48];
  // The DER length varies with the leading bytes of r and s, so the returned count goes on to the
  // verifier instead of the buffer size.
  int32_t n = Zolt_dsaSign(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig);
  for (auto _ : st)
    benchmark::DoNotOptimize(Zolt_dsaVerify(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig, n));
}
void BM_OpensslDsaVerify(benchmark::State& st) {
  Pair& p = dsa2048();
  uint8_t sig[48];
  int32_t n = Zolt_dsaSign(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_verify_init(c);
  for (auto _ : st) benchmark::DoNotOptimize(EVP_PKEY_verify(c, sig, (size_t)n, kDigest20.data(), 20));
  EVP_PKEY_CTX_free(c);
}

// Words come least significant first, while BN_bin2bn wants the most significant byte first, so
// the bytes are filled from the end. For {0x01020304, 0x05}, the first word lands in b[7]..b[4] as
// 04 03 02 01 and 0x05 lands in b[3], giving 00 00 00 05 01 02 03 04. The caller owns the result.
BIGNUM* to_bn(const std::vector<uint32_t>& w) {
  std::vector<uint8_t> b(w.size() * 4);
  for (size_t i = 0; i < w.size(); i++)
    for (int j = 0; j < 4; j++) b[b.size() - 1 - (4 * i + j)] = (uint8_t)(w[i] >> (8 * j));
  return BN_bin2bn(b.data(), (int)b.size(), nullptr);
}

// 2048-bit modulus and exponent.
struct ModExp {
  std::vector<uint32_t> m, g, e, block;
  BIGNUM *bm, *bg, *be, *br;
  BN_CTX* bctx;
  BN_MONT_CTX* mont;
  ModExp() : m(64), g(64), e(64), block(65) {
    // A fixed seed gives the same operands in every run, so results can be compared between runs.
    std::mt19937 r(5);
    for (int i = 0; i < 64; i++) m[i] = r(), g[i] = r(), e[i] = r();
    // Montgomery arithmetic needs an odd modulus, hence the low bit. Setting the top bit of m
    // makes it exactly 2048 bits long, and clearing that of g keeps the base below m, so it is
    // already reduced.
    m[0] |= 1, m[63] |= 0x80000000u, g[63] &= 0x7fffffffu;
    bn_montgomeryParams(block.data(), m.data(), 64, 2);
    bm = to_bn(m), bg = to_bn(g), be = to_bn(e), br = BN_new();
    bctx = BN_CTX_new();
    mont = BN_MONT_CTX_new();
    // The Montgomery values of both libraries are computed once here, so the loops time the
    // exponentiation and not its setup.
    BN_MONT_CTX_set(mont, bm, bctx);
  }
};
// Built on first use and kept until exit. The rows that use it share the operands and the OpenSSL
// result br, which each call overwrites.
ModExp& modexp() {
  static ModExp x;
  return x;
}
void BM_ZoltModExp2048(benchmark::State& st) {
  ModExp& x = modexp();
  std::vector<uint32_t> r(64);
  for (auto _ : st) bn_montgomeryExp(r.data(), x.g.data(), x.e.data(), 64, x.m.data(), 64, x.block.data());
}
void BM_OpensslModExp2048(benchmark::State& st) {
  ModExp& x = modexp();
  for (auto _ : st) BN_mod_exp_mont(x.br, x.bg, x.be, x.bm, x.bctx, x.mont);
}

void BM_RatioRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_sign_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  Bytes sig(512);
  // Both callables write to the same sig, whose 512 bytes cover the 128 and 256 bytes of the
  // registered sizes. The buffer's content is not used afterwards.
  beside(
      st, [&] { Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data()); },
      [&] {
        size_t n = sig.size();
        EVP_PKEY_sign(c, sig.data(), &n, kDigest32.data(), 32);
      });
  EVP_PKEY_CTX_free(c);
}
void BM_RatioRsaVerify(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  Bytes sig((size_t)st.range(0) / 8);
  // One signature serves both verifiers, so they check identical bytes.
  Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_verify_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  beside(
      st,
      [&] {
        Zolt_rsaVerify(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data(),
                       (int32_t)sig.size());
      },
      [&] { EVP_PKEY_verify(c, sig.data(), sig.size(), kDigest32.data(), 32); });
  EVP_PKEY_CTX_free(c);
}
void BM_RatioDsaSign(benchmark::State& st) {
  Pair& p = dsa2048();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_sign_init(c);
  // Sized for either signer: each call starts again with the full 80 bytes, above the 48 that a
  // 160-bit q can require.
  uint8_t sig[80];
  beside(
      st, [&] { Zolt_dsaSign(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig); },
      [&] {
        size_t n = sizeof sig;
        EVP_PKEY_sign(c, sig, &n, kDigest20.data(), 20);
      });
  EVP_PKEY_CTX_free(c);
}
void BM_RatioDsaVerify(benchmark::State& st) {
  Pair& p = dsa2048();
  uint8_t sig[48];
  int32_t n = Zolt_dsaSign(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_verify_init(c);
  beside(
      st, [&] { Zolt_dsaVerify(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig, n); },
      [&] { EVP_PKEY_verify(c, sig, (size_t)n, kDigest20.data(), 20); });
  EVP_PKEY_CTX_free(c);
}
void BM_RatioModExp2048(benchmark::State& st) {
  ModExp& x = modexp();
  std::vector<uint32_t> r(64);
  beside(
      st, [&] { bn_montgomeryExp(r.data(), x.g.data(), x.e.data(), 64, x.m.data(), 64, x.block.data()); },
      [&] { BN_mod_exp_mont(x.br, x.bg, x.be, x.bm, x.bctx, x.mont); });
}


// RSA-2048 key generation. Both sides draw fresh random primes, so the time of one key
// varies widely: the row runs many keys.
void BM_RatioRsaKeyGen2048(benchmark::State& st) {
  // EVP_RSA_gen uses 65537 as its public exponent, so Zolt is given the same one and both searches
  // work under the same condition on the primes.
  static const uint8_t e65537[] = {0x02, 0x03, 0x01, 0x00, 0x01};
  beside(
      st,
      [&] {
        // Releasing the key is inside the timed callable on both sides, so the rounds do not pile
        // up keys and the comparison stays even.
        void* k = nullptr;
        Zolt_rsaKeyGen(&k, context(), 2048, e65537);
        Zolt_dispose(&k);
      },
      [&] { EVP_PKEY_free(EVP_RSA_gen(2048)); });
}


// Exponents of one size (1024 bits, as each half of an RSA-2048 private operation uses) that
// are all one bits or only the top and bottom bits, on a random odd 1024-bit modulus. Each row
// runs the sparse exponent beside the all-ones one: ratio is the all-ones time over the sparse
// time, 1 when the time does not tell them apart.
struct Shapes {
  std::vector<uint32_t> m, g, ones, sparse, block;
  BIGNUM *bm, *bg, *bones, *bsparse, *br;
  BN_CTX* bctx;
  BN_MONT_CTX* mont;
  Shapes() : m(32), g(32), ones(32, 0xffffffffu), sparse(32, 0), block(33) {
    std::mt19937 r(9);
    for (int i = 0; i < 32; i++) m[i] = r(), g[i] = r();
    m[0] |= 1, m[31] |= 0x80000000u, g[31] &= 0x7fffffffu;
    // Bits 0 and 1023 are set and the other 1022 are clear. The top bit gives this exponent the
    // same length as the all-ones one, so a difference in time comes from the bit pattern and not
    // from the size.
    sparse[0] = 1, sparse[31] = 0x80000000u;
    bn_montgomeryParams(block.data(), m.data(), 32, 2);
    bm = to_bn(m), bg = to_bn(g), bones = to_bn(ones), bsparse = to_bn(sparse), br = BN_new();
    bctx = BN_CTX_new();
    mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, bm, bctx);
  }
};
Shapes& shapes() {
  static Shapes x;
  return x;
}
// The exponentiation of Zolt's private operations.
void BM_ShapeZoltPrivateExp(benchmark::State& st) {
  Shapes& x = shapes();
  std::vector<uint32_t> r(32);
  // Only the exponent changes between the two calls; base, modulus, Montgomery block, result
  // buffer and word count are the same.
  auto run = [&](const std::vector<uint32_t>& e) {
    zolt::bn64::mont_exp_ct(r.data(), x.g.data(), e.data(), 32, x.m.data(), 32, x.block.data());
  };
  // The labels follow the order of the callables, so swapping one pair without the other would
  // turn the meaning of the ratio round.
  beside(st, [&] { run(x.sparse); }, [&] { run(x.ones); }, 1, "sparse", "ones");
}
// The sliding-window exponentiation (public operations, and private ones before).
void BM_ShapeZoltSlidingExp(benchmark::State& st) {
  Shapes& x = shapes();
  std::vector<uint32_t> r(32);
  auto run = [&](const std::vector<uint32_t>& e) {
    bn_montgomeryExp(r.data(), x.g.data(), e.data(), 32, x.m.data(), 32, x.block.data());
  };
  beside(st, [&] { run(x.sparse); }, [&] { run(x.ones); }, 1, "sparse", "ones");
}
// OpenSSL's constant-time exponentiation on the same operands gives a reference ratio from the
// same machine, against which the Zolt rows can be read.
void BM_ShapeOpensslConstTimeExp(benchmark::State& st) {
  Shapes& x = shapes();
  beside(
      st, [&] { BN_mod_exp_mont_consttime(x.br, x.bg, x.bsparse, x.bm, x.bctx, x.mont); },
      [&] { BN_mod_exp_mont_consttime(x.br, x.bg, x.bones, x.bm, x.bctx, x.mont); }, 1, "sparse", "ones");
}
// Whole RSA-2048 private operations (blinding included) with keys whose dP and dQ are replaced
// by 1024-bit values of the two shapes. Those keys no longer match their e, so each operation
// also takes the unblinded fallback: both shapes alike. Each gets its own e (0x10003 and
// 0x10005, which cost the same), so that each renews its own blinding pair.
void* shaped_key(const Bytes& pkcs1, uint8_t fill, uint8_t first, uint8_t last, uint8_t elow) {
  // The entries follow the PKCS#1 order n, e, d, p, q, dP, dQ, qInv, so index 1 is e and indexes 5
  // and 6 are the two CRT exponents. The other five keep the values of the source key.
  Zolt_material m[8];
  Zolt_key_decodeMaterial(pkcs1.data(), (int32_t)pkcs1.size(), m);
  Bytes v(128, fill);
  // The bytes are most significant first. Fill 0x00 with ends 0x80 and 0x01 leaves just the top
  // and bottom bits set; 0xff throughout gives 1024 one bits.
  v[0] = first, v[127] = last;
  // The entries refer to v, and later e, by pointer, so both arrays must stay alive until the
  // encoding call has returned.
  m[5] = m[6] = {v.data(), 128};
  // elow 0x03 gives 0x10003 and 0x05 gives 0x10005. Each has 17 bits with three of them set, which
  // is why raising to either costs the same.
  const uint8_t e[3] = {0x01, 0x00, elow};
  m[1] = {e, 3};
  Bytes enc(4000);
  // The encoding sits at the end of enc and the result is its start offset, so its length is the
  // buffer size minus start: an offset of 2800 would mean 1200 bytes.
  int32_t start = Zolt_key_encodeMaterial(4, enc.data(), (int32_t)enc.size(), m);
  void* k = nullptr;
  Zolt_importKey(&k, context(), ZOLT_KEY_PKCS1, enc.data() + start, (int32_t)enc.size() - start);
  return k;
}
void BM_ShapeZoltRsaPrivate(benchmark::State& st) {
  Pair& p = rsa(2048);
  Bytes pkcs1(4000);
  int32_t n = Zolt_exportKey(p.zolt, ZOLT_KEY_PKCS1, pkcs1.data(), (int32_t)pkcs1.size());
  // The export returns the length used; trimming to it gives the decoder the encoding without the
  // unused rest of the buffer.
  pkcs1.resize((size_t)n);
  void* sparse = shaped_key(pkcs1, 0x00, 0x80, 0x01, 0x03);
  void* ones = shaped_key(pkcs1, 0xff, 0xff, 0xff, 0x05);
  Bytes in(256, 0x5a), out(256);
  // A zero top byte keeps the input below the modulus, whose own top byte is at least 0x80 for a
  // 2048-bit key.
  in[0] = 0;
  beside(
      st, [&] { _Zolt_rsa(sparse, 1, out.data(), in.data()); }, [&] { _Zolt_rsa(ones, 1, out.data(), in.data()); },
      1, "sparse", "ones");
  Zolt_dispose(&sparse);
  Zolt_dispose(&ones);
}

// DSA-2048 signing's exponentiation g^k mod p, the bulk of a signature's time (the nonce is
// drawn inside Zolt_dsaSign, so the shapes are given here): k of 160 one bits beside k = 1.
// The sliding-window row shows what the signature leaked before.
struct NonceShapes {
  // Five 32-bit words make 160 bits, the size of q. Both shapes are passed with a length of 5, so
  // k = 1 still arrives with its four zero words.
  uint32_t ones[5] = {~0u, ~0u, ~0u, ~0u, ~0u}, sparse[5] = {1, 0, 0, 0, 0};
  // The imported handle is read directly as a DlKey, which holds only because dsa2048() supplies a
  // DSA key. It must stay declared before r: members are initialised in declaration order, and r
  // takes its size from key->pw.
  const zolt::pk::DlKey* key = static_cast<const zolt::pk::DlKey*>(dsa2048().zolt);
  std::vector<uint32_t> r = std::vector<uint32_t>((size_t)key->pw);
};
void BM_ShapeZoltDsaSignNonceExp(benchmark::State& st) {
  NonceShapes x;
  auto run = [&](const uint32_t* k) { zolt::pk::dl_secret_exp(x.key, x.r.data(), x.key->g, k, 5); };
  beside(st, [&] { run(x.sparse); }, [&] { run(x.ones); }, 1, "sparse", "ones");
}
void BM_ShapeZoltDsaSignNonceSlidingExp(benchmark::State& st) {
  NonceShapes x;
  // Same base, modulus and nonce shapes as the row above, with only the exponentiation routine
  // changed, so the two ratios can be set side by side.
  auto run = [&](const uint32_t* k) {
    bn_montgomeryExp(x.r.data(), x.key->g, k, 5, x.key->p, x.key->pw, x.key->mont);
  };
  beside(st, [&] { run(x.sparse); }, [&] { run(x.ones); }, 1, "sparse", "ones");
}

}  // namespace

// Each Arg becomes st.range(0), the modulus size in bits, and gives a row of its own.
BENCHMARK(BM_RatioRsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioRsaVerify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioDsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioDsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioModExp2048)->Unit(benchmark::kMicrosecond);
// The count is fixed because the library would otherwise choose it from elapsed time, and a few
// lucky or unlucky prime searches would then decide the result.
BENCHMARK(BM_RatioRsaKeyGen2048)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeZoltPrivateExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeZoltSlidingExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeOpensslConstTimeExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeZoltRsaPrivate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeZoltDsaSignNonceExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeZoltDsaSignNonceSlidingExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZoltRsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslRsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZoltRsaVerify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslRsaVerify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZoltDsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslDsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZoltDsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslDsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZoltModExp2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslModExp2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
