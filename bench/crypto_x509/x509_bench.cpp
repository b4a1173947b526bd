// Certificate parsing and signature checking: Zolt beside OpenSSL on the same self-signed
// 2048-bit RSA certificate (sha1WithRSAEncryption, the strongest digest the library checks).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "vn/zolt_x509.h"

namespace {

// The certificate is built once by OpenSSL and kept only as DER, so both libraries start from the
// same bytes. The OpenSSL objects are released in the constructor; the Zolt context stays for the
// whole run.
struct Fixture {
  std::vector<uint8_t> der;
  void* context = nullptr;
  Fixture() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4711);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.example"), -1, -1, 0);
    // n points into x and is not freed separately. Using the subject as issuer too, with x's own
    // key below, makes the certificate self-signed, so it can be checked without a second one.
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers the fields set above. A failure ends the
    // program, since the rows would have nothing valid to measure.
    if (!X509_sign(x, key, EVP_sha1())) std::abort();
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    Zolt_getUnseededSwContext(&context);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ZoltParse(benchmark::State& state) {
  const Fixture& f = fixture();
  void* c = nullptr;
  for (auto _ : state) {
    if (Zolt_cert(&c, f.context, f.der.data()) != 0) state.SkipWithError("parse");
    benchmark::DoNotOptimize(c);
  }
  Zolt_dispose(&c);
}

void BM_ZoltVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  void* c = nullptr;
  // Parsed once before the loop, so that the row times the signature check alone.
  Zolt_cert(&c, f.context, f.der.data());
  for (auto _ : state)
    if (Zolt_x509_verify(c, f.der.data()) != 1) state.SkipWithError("verify");
  Zolt_dispose(&c);
}

void BM_ZoltParseAndVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  void* c = nullptr;
  for (auto _ : state) {
    Zolt_cert(&c, f.context, f.der.data());
    if (Zolt_x509_verify(c, f.der.data()) != 1) state.SkipWithError("verify");
  }
  Zolt_dispose(&c);
}

void BM_OpensslParse(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // d2i_X509 moves p past the bytes it reads, so each iteration starts from a new pointer to the
    // beginning.
    const unsigned char* p = f.der.data();
    X509* x = d2i_X509(nullptr, &p, (long)f.der.size());
    if (!x) state.SkipWithError("parse");
    // Decoding the key is part of what Zolt_cert does.
    benchmark::DoNotOptimize(X509_get0_pubkey(x));
    X509_free(x);
  }
}

void BM_OpensslVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const unsigned char* p = f.der.data();
  X509* x = d2i_X509(nullptr, &p, (long)f.der.size());
  // The key is borrowed from x and goes away with it, so there is no separate free.
  EVP_PKEY* key = X509_get0_pubkey(x);
  for (auto _ : state)
    if (X509_verify(x, key) != 1) state.SkipWithError("verify");
  X509_free(x);
}

void BM_OpensslParseAndVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const unsigned char* p = f.der.data();
    // A new object per iteration means that decoding the certificate and its key is paid for each
    // time.
    X509* x = d2i_X509(nullptr, &p, (long)f.der.size());
    if (X509_verify(x, X509_get0_pubkey(x)) != 1) state.SkipWithError("verify");
    X509_free(x);
  }
}

BENCHMARK(BM_ZoltParse);
BENCHMARK(BM_OpensslParse);
BENCHMARK(BM_ZoltVerify);
BENCHMARK(BM_OpensslVerify);
BENCHMARK(BM_ZoltParseAndVerify);
BENCHMARK(BM_OpensslParseAndVerify);

}  // namespace

BENCHMARK_MAIN();
