// Zolt's digests, HMAC-SHA-256 and CBC ciphers at 64 bytes and 16 KiB, each row beside the
// same work on the same buffers through OpenSSL's EVP interface (see beside.h). "_portable"
// rows force the paths without processor instructions, to show what those instructions bring.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "beside.h"
#include "internal.h"

namespace {

// Measures digests, an HMAC and CBC ciphers by handing beside two lambdas, one calling Zolt and
// one calling EVP, over the same input and output buffers. Keys, contexts and fetched algorithms
// are made before the loop and released after it, so the rows show the cost per message and not
// the set-up. The input is a fixed byte pattern, the same in each run. The capture lines at the
// end pair a Zolt function with the EVP name of the same algorithm.
std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + 7);
  return v;
}

// Calls per clock reading: short inputs are batched.
int reps_for(int64_t bytes) { return bytes >= 4096 ? 1 : (int)(4096 / bytes); }

// Switches acceleration off for the life of the object and back on at its end, so the rows that
// follow are not slowed. With false it touches nothing. It restores true, not an earlier setting,
// and so expects acceleration to be on outside.
struct Portable {
  explicit Portable(bool on) : on_(on) {
    if (on_) zolt::set_accel(false);
  }
  ~Portable() {
    if (on_) zolt::set_accel(true);
  }
  bool on_;
};

void digest(benchmark::State& st, Zolt_DigestFn fn, const char* name, bool portable) {
  Portable p(portable);
  auto in = data((size_t)st.range(0));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 64 bytes hold the longest digest measured here, SHA-512; the shorter ones fill only the front.
  uint8_t out[64];
  unsigned n = 0;
  beside(
      st, [&] { fn(nullptr, in.data(), (int32_t)in.size(), out); },
      [&] {
        // The context is started again for each call, to match Zolt's function, which does a whole
        // digest in one call.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
      },
      reps_for(st.range(0)));
  benchmark::DoNotOptimize(out);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void hmac_sha256(benchmark::State& st) {
  auto in = data((size_t)st.range(0));
  uint8_t key[32] = {1, 2, 3};
  void* h = nullptr;
  Zolt_hmacInit(&h, nullptr, ZOLT_HASH_SHA256, key, 32);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char name[] = "SHA256";
  // A size of 0 makes OpenSSL take the length of the name with strlen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key, 32, params);
  uint8_t out[32];
  size_t n = 0;
  beside(
      st, [&] { Zolt_hmac(h, in.data(), (int32_t)in.size(), out); },
      [&] {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key again
        EVP_MAC_update(ctx, in.data(), in.size());
        EVP_MAC_final(ctx, out, &n, sizeof out);
      },
      reps_for(st.range(0)));
  benchmark::DoNotOptimize(out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  Zolt_dispose(&h);
}

void cbc(benchmark::State& st, bool aes, int keyLen, int mode, const char* name, bool portable) {
  // The switch comes before the key is set, so the key set-up runs under the same setting as the
  // timed calls.
  Portable p(portable);
  auto in = data((size_t)st.range(0));
  std::vector<uint8_t> out(in.size() + 32);
  uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  uint8_t iv[16] = {0};
  void* k = nullptr;
  if (aes)
    Zolt_aesKey(&k, nullptr, 0, key, keyLen, 16);
  else
    Zolt_desKey(&k, nullptr, 0, key, keyLen);
  Zolt_BulkFn fn = aes ? Zolt_aes : Zolt_des;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The two sides count the direction the opposite way: mode 0 encrypts in Zolt, where OpenSSL
  // wants 1.
  EVP_CipherInit_ex(ctx, c, nullptr, key, iv, mode == 0 ? 1 : 0);
  // Both sizes are whole blocks, 64 bytes being 4 of AES or 8 of DES, so no padding is needed.
  // With padding on, decryption would hold back the last block for a final call, which the loop
  // does not make.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  beside(
      st, [&] { fn(k, mode, iv, in.data(), out.data(), (int32_t)in.size()); },
      [&] {
        // The -1 keeps the direction chosen at set-up, so one lambda serves both encryption and
        // decryption.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);  // new message, same key
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
      },
      reps_for(st.range(0)));
  benchmark::DoNotOptimize(out.data());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  Zolt_dispose(&k);
}

// Through reps_for, the 64-byte row makes 4096 / 64 = 64 calls of each side between clock
// readings, and the 16384-byte row makes one.
#define SIZES ->Arg(64)->Arg(16384)

BENCHMARK_CAPTURE(digest, md5, Zolt_md5, "MD5", false) SIZES;
BENCHMARK_CAPTURE(digest, sha1, Zolt_sha, "SHA1", false) SIZES;
BENCHMARK_CAPTURE(digest, sha1_portable, Zolt_sha, "SHA1", true) SIZES;
BENCHMARK_CAPTURE(digest, sha256, Zolt_sha256, "SHA256", false) SIZES;
BENCHMARK_CAPTURE(digest, sha256_portable, Zolt_sha256, "SHA256", true) SIZES;
BENCHMARK_CAPTURE(digest, sha512, Zolt_sha512, "SHA512", false) SIZES;
BENCHMARK_CAPTURE(digest, sha512_portable, Zolt_sha512, "SHA512", true) SIZES;
BENCHMARK(hmac_sha256) SIZES;
BENCHMARK_CAPTURE(cbc, aes128_enc, true, 16, 0, "AES-128-CBC", false) SIZES;
BENCHMARK_CAPTURE(cbc, aes128_enc_portable, true, 16, 0, "AES-128-CBC", true) SIZES;
BENCHMARK_CAPTURE(cbc, aes128_dec, true, 16, 1, "AES-128-CBC", false) SIZES;
BENCHMARK_CAPTURE(cbc, aes128_dec_portable, true, 16, 1, "AES-128-CBC", true) SIZES;
BENCHMARK_CAPTURE(cbc, aes256_enc, true, 32, 0, "AES-256-CBC", false) SIZES;
BENCHMARK_CAPTURE(cbc, aes256_dec, true, 32, 1, "AES-256-CBC", false) SIZES;
BENCHMARK_CAPTURE(cbc, des3_enc, false, 24, 0, "DES-EDE3-CBC", false) SIZES;
BENCHMARK_CAPTURE(cbc, des3_dec, false, 24, 1, "DES-EDE3-CBC", false) SIZES;

}  // namespace

BENCHMARK_MAIN();
