// Zolt's RSA private and public operations, DSA-2048 signing and verification and a 2048-bit
// modular exponentiation, each beside OpenSSL's on the same key or operands.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "vn/zolt_pk.h"

namespace {

using Bytes = std::vector<uint8_t>;

void* context() {
  static void* ctx = [] {
    void* c = nullptr;
    Zolt_getDefaultContext(&c);
    return c;
  }();
  return ctx;
}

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
  EVP_PKEY* ossl = nullptr;
  void* zolt = nullptr;
};

Pair& rsa(int bits) {
  static std::map<int, Pair> keys;
  Pair& p = keys[bits];
  if (!p.ossl) {
    p.ossl = EVP_RSA_gen((unsigned)bits);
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
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc, 160);
    EVP_PKEY_paramgen(pc, &params);
    EVP_PKEY_CTX_free(pc);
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

const Bytes kDigest32(32, 0x3c);
const Bytes kDigest20(20, 0x5a);

void BM_ZoltRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  Bytes sig((size_t)st.range(0) / 8);
  for (auto _ : st)
    benchmark::DoNotOptimize(Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data()));
}
void BM_OpensslRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_sign_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  Bytes sig(512);
  for (auto _ : st) {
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

// 2048-bit modulus and exponent.
struct ModExp {
  std::vector<uint32_t> m, g, e, block;
  BIGNUM *bm, *bg, *be, *br;
  BN_CTX* bctx;
  BN_MONT_CTX* mont;
  ModExp() : m(64), g(64), e(64), block(65) {
    std::mt19937 r(5);
    for (int i = 0; i < 64; i++) m[i] = r(), g[i] = r(), e[i] = r();
    m[0] |= 1, m[63] |= 0x80000000u, g[63] &= 0x7fffffffu;
    bn_montgomeryParams(block.data(), m.data(), 64, 2);
    auto to_bn = [](const std::vector<uint32_t>& w) {
      std::vector<uint8_t> b(w.size() * 4);
      for (size_t i = 0; i < w.size(); i++)
        for (int j = 0; j < 4; j++) b[b.size() - 1 - (4 * i + j)] = (uint8_t)(w[i] >> (8 * j));
      return BN_bin2bn(b.data(), (int)b.size(), nullptr);
    };
    bm = to_bn(m), bg = to_bn(g), be = to_bn(e), br = BN_new();
    bctx = BN_CTX_new();
    mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, bm, bctx);
  }
};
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

// Both libraries alternately in one loop, so a busy machine slows both alike: the counter
// "ratio" is OpenSSL's time over Zolt's (1 = as fast, 0.5 = half as fast).
template <class Z, class O>
void interleaved(benchmark::State& st, Z zolt, O ossl) {
  using clock = std::chrono::steady_clock;
  clock::duration tz{}, to{};
  for (auto _ : st) {
    auto t0 = clock::now();
    zolt();
    auto t1 = clock::now();
    ossl();
    auto t2 = clock::now();
    tz += t1 - t0;
    to += t2 - t1;
  }
  st.counters["zolt_us"] = benchmark::Counter(std::chrono::duration<double, std::micro>(tz).count(),
                                              benchmark::Counter::kAvgIterations);
  st.counters["openssl_us"] = benchmark::Counter(std::chrono::duration<double, std::micro>(to).count(),
                                                 benchmark::Counter::kAvgIterations);
  st.counters["ratio"] = std::chrono::duration<double>(to).count() / std::chrono::duration<double>(tz).count();
}

void BM_RatioRsaSign(benchmark::State& st) {
  Pair& p = rsa((int)st.range(0));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_sign_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  Bytes sig(512);
  interleaved(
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
  Zolt_rsaSign(p.zolt, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, kDigest32.data(), 32, sig.data());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.ossl, nullptr);
  EVP_PKEY_verify_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  interleaved(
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
  uint8_t sig[80];
  interleaved(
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
  interleaved(
      st, [&] { Zolt_dsaVerify(p.zolt, ZOLT_DSA_DER, nullptr, kDigest20.data(), 20, sig, n); },
      [&] { EVP_PKEY_verify(c, sig, (size_t)n, kDigest20.data(), 20); });
  EVP_PKEY_CTX_free(c);
}
void BM_RatioModExp2048(benchmark::State& st) {
  ModExp& x = modexp();
  std::vector<uint32_t> r(64);
  interleaved(
      st, [&] { bn_montgomeryExp(r.data(), x.g.data(), x.e.data(), 64, x.m.data(), 64, x.block.data()); },
      [&] { BN_mod_exp_mont(x.br, x.bg, x.be, x.bm, x.bctx, x.mont); });
}

}  // namespace

BENCHMARK(BM_RatioRsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioRsaVerify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioDsaSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioDsaVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioModExp2048)->Unit(benchmark::kMicrosecond);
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
