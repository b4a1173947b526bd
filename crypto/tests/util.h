// Small helpers shared by the Zolt tests.
#ifndef VN_ZOLT_TEST_UTIL_H
#define VN_ZOLT_TEST_UTIL_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "internal.h"

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes random_bytes(std::mt19937& g, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = (uint8_t)g();
  return b;
}

// OpenSSL without padding, as the outside oracle.
inline Bytes evp_crypt(const EVP_CIPHER* c, const Bytes& key, const uint8_t* iv, const Bytes& in, bool enc) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size() + 32);
  int n = 0, f = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), (int)in.size());
  EVP_CipherFinal_ex(x, out.data() + n, &f);
  out.resize((size_t)(n + f));
  EVP_CIPHER_CTX_free(x);
  return out;
}

// Folder of the outside test vectors.
inline std::string testdata_dir() {
  const char* d = getenv("VN_TESTDATA");
  return d && *d ? d : ZOLT_TESTDATA_DEFAULT;
}

// Wycheproof files, read with a small scanner: `fn` gets each test group's header text (the
// part before its "tests") and each test object's text; field() reads a string or number.
inline std::string field(const std::string& obj, const std::string& name) {
  size_t p = obj.find("\"" + name + "\"");
  if (p == std::string::npos) return "";
  p = obj.find(':', p);
  size_t q = obj.find_first_not_of(" \t\n", p + 1);
  if (obj[q] == '"') return obj.substr(q + 1, obj.find('"', q + 1) - q - 1);
  size_t e = obj.find_first_of(",}\n", q);
  return obj.substr(q, e - q);
}
inline int for_each_case(const std::string& file,
                         const std::function<void(const std::string&, const std::string&)>& fn,
                         int* declared = nullptr) {
  std::ifstream f(testdata_dir() + "/wycheproof/" + file);
  if (!f) return -1;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  if (declared) *declared = std::stoi(field(s, "numberOfTests"));
  int run = 0;
  size_t g = s.find("\"testGroups\"");
  while (g != std::string::npos && (g = s.find("\"type\"", g)) != std::string::npos) {
    size_t tests = s.find("\"tests\"", g);
    if (tests == std::string::npos) break;
    std::string head = s.substr(g, tests - g);
    size_t next = s.find("\"type\"", tests);
    size_t t = tests;
    while ((t = s.find("\"tcId\"", t)) != std::string::npos && (next == std::string::npos || t < next)) {
      size_t end = s.find('}', t);
      fn(head, s.substr(t, end - t));
      run++;
      t = end;
    }
    g = next;
  }
  return run;
}

// Runs `f` once on the portable paths and once on the accelerated ones (where present).
template <class F>
void both_paths(F f) {
  zolt::set_accel(false);
  f("portable");
  zolt::set_accel(true);
  f("accelerated");
}

#endif
