// Test helpers: a private scratch folder, the openssl command as outside reference, and small
// DER builders for hand-made fixtures.
#ifndef VN_ZOLT_X509_TEST_UTIL_H
#define VN_ZOLT_X509_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vn/zolt_x509.h"
#include "vn_test_root.h"

namespace x509test {

using Bytes = std::vector<uint8_t>;

// A scratch folder that lives as long as the test program.
inline const std::string& scratch() {
  static vn_test::RunRoot dir("zolt_x509_", vn_test::RunRoot::Env::kLeave);
  if (dir.path().empty()) std::abort();
  return dir.path();
}

inline std::string path(const std::string& name) { return scratch() + "/" + name; }

// Runs a shell command in the scratch folder; its exit status.
inline int sh(const std::string& cmd) {
  std::string full = "cd '" + scratch() + "' && { " + cmd + " ; } >>'" + scratch() + "/log' 2>&1";
  return std::system(full.c_str());
}

// Runs a command and returns what it printed.
inline std::string sh_out(const std::string& cmd) {
  std::string full = "cd '" + scratch() + "' && { " + cmd + " ; } 2>>'" + scratch() + "/log'";
  std::string out;
  if (FILE* f = popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

inline Bytes read_file(const std::string& name) {
  std::ifstream f(path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& name, const void* data, size_t n) {
  std::ofstream f(path(name), std::ios::binary);
  f.write(static_cast<const char*>(data), (std::streamsize)n);
}

inline bool exists(const std::string& name) { return access(path(name).c_str(), F_OK) == 0; }

inline std::string hex(const uint8_t* p, size_t n) {
  static const char h[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) s += h[p[i] >> 4], s += h[p[i] & 15];
  return s;
}

// DER builders.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 128) {
    out.push_back((uint8_t)n);
  } else {
    Bytes len;
    for (size_t l = n; l; l >>= 8) len.insert(len.begin(), (uint8_t)l);
    out.push_back((uint8_t)(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// An attribute of a name: SEQUENCE { OID, value of the given string tag }.
inline Bytes atv(const Bytes& oid, uint8_t tag, const Bytes& value) {
  return tlv(0x30, cat({tlv(0x06, oid), tlv(tag, value)}));
}
inline Bytes rdn(std::initializer_list<Bytes> atvs) { return tlv(0x31, cat(atvs)); }
inline Bytes name(std::initializer_list<Bytes> rdns) { return tlv(0x30, cat(rdns)); }
inline Bytes oid254(uint8_t x) { return Bytes{0x55, 0x04, x}; }

// A software context for the test program.
inline void* context() {
  static void* ctx = [] {
    void* c = nullptr;
    Zolt_getDefaultContext(&c);
    return c;
  }();
  return ctx;
}

// A DER file made from a PEM file by the openssl command.
inline Bytes der_of(const std::string& cmd, const std::string& out) {
  EXPECT_EQ(0, sh(cmd)) << cmd;
  return read_file(out);
}

}  // namespace x509test

#endif
