// Throughput of Zolt's digests, HMAC-SHA-256 and CBC ciphers at 64 bytes and 16 KiB, each
// beside the same work through OpenSSL's EVP interface. "_portable" rows force the paths
// without processor instructions, to show what those instructions bring.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "internal.h"

namespace {

std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + 7);
  return v;
}

struct Portable {
  explicit Portable(bool on) : on_(on) {
    if (on_) zolt::set_accel(false);
  }
  ~Portable() {
    if (on_) zolt::set_accel(true);
  }
  bool on_;
};

void zolt_digest(benchmark::State& st, Zolt_DigestFn fn, bool portable) {
  Portable p(portable);
  auto in = data((size_t)st.range(0));
  uint8_t out[64];
  for (auto _ : st) {
    fn(nullptr, in.data(), (int32_t)in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void evp_digest(benchmark::State& st, const char* name) {
  auto in = data((size_t)st.range(0));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[64];
  unsigned n = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void zolt_hmac(benchmark::State& st) {
  auto in = data((size_t)st.range(0));
  uint8_t key[32] = {1, 2, 3};
  void* h = nullptr;
  Zolt_hmacInit(&h, nullptr, ZOLT_HASH_SHA256, key, 32);
  uint8_t out[32];
  for (auto _ : st) {
    Zolt_hmac(h, in.data(), (int32_t)in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  Zolt_dispose(&h);
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void evp_hmac(benchmark::State& st) {
  auto in = data((size_t)st.range(0));
  uint8_t key[32] = {1, 2, 3};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key, 32, params);
  uint8_t out[32];
  size_t n = 0;
  for (auto _ : st) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key again
    EVP_MAC_update(ctx, in.data(), in.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void zolt_cbc(benchmark::State& st, bool aes, int keyLen, int mode, bool portable) {
  Portable p(portable);
  auto in = data((size_t)st.range(0));
  std::vector<uint8_t> out(in.size());
  uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  uint8_t iv[16] = {0};
  void* k = nullptr;
  if (aes)
    Zolt_aesKey(&k, nullptr, 0, key, keyLen, 16);
  else
    Zolt_desKey(&k, nullptr, 0, key, keyLen);
  Zolt_BulkFn fn = aes ? Zolt_aes : Zolt_des;
  for (auto _ : st) {
    fn(k, mode, iv, in.data(), out.data(), (int32_t)in.size());
    benchmark::DoNotOptimize(out.data());
  }
  Zolt_dispose(&k);
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void evp_cbc(benchmark::State& st, const char* name, int mode) {
  auto in = data((size_t)st.range(0));
  std::vector<uint8_t> out(in.size() + 32);
  uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  uint8_t iv[16] = {0};
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key, iv, mode == 0 ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : st) {
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);  // new message, same key
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

#define SIZES ->Arg(64)->Arg(16384)

BENCHMARK_CAPTURE(zolt_digest, md5, Zolt_md5, false) SIZES;
BENCHMARK_CAPTURE(evp_digest, md5, "MD5") SIZES;
BENCHMARK_CAPTURE(zolt_digest, sha1, Zolt_sha, false) SIZES;
BENCHMARK_CAPTURE(zolt_digest, sha1_portable, Zolt_sha, true) SIZES;
BENCHMARK_CAPTURE(evp_digest, sha1, "SHA1") SIZES;
BENCHMARK_CAPTURE(zolt_digest, sha256, Zolt_sha256, false) SIZES;
BENCHMARK_CAPTURE(zolt_digest, sha256_portable, Zolt_sha256, true) SIZES;
BENCHMARK_CAPTURE(evp_digest, sha256, "SHA256") SIZES;
BENCHMARK_CAPTURE(zolt_digest, sha512, Zolt_sha512, false) SIZES;
BENCHMARK_CAPTURE(evp_digest, sha512, "SHA512") SIZES;
BENCHMARK(zolt_hmac) SIZES;
BENCHMARK(evp_hmac) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes128_enc, true, 16, 0, false) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes128_enc_portable, true, 16, 0, true) SIZES;
BENCHMARK_CAPTURE(evp_cbc, aes128_enc, "AES-128-CBC", 0) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes128_dec, true, 16, 1, false) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes128_dec_portable, true, 16, 1, true) SIZES;
BENCHMARK_CAPTURE(evp_cbc, aes128_dec, "AES-128-CBC", 1) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes256_enc, true, 32, 0, false) SIZES;
BENCHMARK_CAPTURE(evp_cbc, aes256_enc, "AES-256-CBC", 0) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, aes256_dec, true, 32, 1, false) SIZES;
BENCHMARK_CAPTURE(evp_cbc, aes256_dec, "AES-256-CBC", 1) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, des3_enc, false, 24, 0, false) SIZES;
BENCHMARK_CAPTURE(evp_cbc, des3_enc, "DES-EDE3-CBC", 0) SIZES;
BENCHMARK_CAPTURE(zolt_cbc, des3_dec, false, 24, 1, false) SIZES;
BENCHMARK_CAPTURE(evp_cbc, des3_dec, "DES-EDE3-CBC", 1) SIZES;

}  // namespace

BENCHMARK_MAIN();
