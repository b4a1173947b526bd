// A small PKI made once per test program by the openssl command: an RSA CA, leaf certificates
// issued by it (one revoked), a DSA certificate, CRLs, and DER and PKCS#8 forms of all of them.
#ifndef VN_ZOLT_X509_TEST_PKI_H
#define VN_ZOLT_X509_TEST_PKI_H

#include <cstring>

#include "util.h"

namespace x509test {

inline const char* kCaConfig = R"([ ca ]
default_ca = CA_default
[ CA_default ]
dir = .
database = index.txt
new_certs_dir = newcerts
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha1
default_days = 30
default_crl_days = 7
policy = policy_any
unique_subject = no
[ policy_any ]
commonName = supplied
organizationName = optional
[ v3_leaf ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
keyUsage = critical, digitalSignature, keyEncipherment
[ crl_ext ]
authorityKeyIdentifier = keyid
)";

inline void make_pki() {
  static bool done = [] {
    write_file("ca.cnf", kCaConfig, std::strlen(kCaConfig));
    const char* steps[] = {
        "mkdir -p newcerts && : > index.txt && echo 1000 > serial",
        "openssl req -x509 -sha1 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
        "-subj '/O=Zolt Test/CN=Test CA' -addext basicConstraints=critical,CA:TRUE,pathlen:1 "
        "-addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash",
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/O=Zolt Test/CN=leaf'",
        "openssl ca -batch -config ca.cnf -extensions v3_leaf -in leaf.csr -out leaf.pem",
        "openssl req -new -newkey rsa:2048 -nodes -keyout gone.key -out gone.csr -subj '/O=Zolt Test/CN=gone'",
        "openssl ca -batch -config ca.cnf -extensions v3_leaf -in gone.csr -out gone.pem",
        "openssl req -new -newkey rsa:1024 -nodes -keyout late.key -out late.csr -subj '/CN=late'",
        "openssl ca -batch -config ca.cnf -in late.csr -out late.pem -enddate 20500101000000Z",
        "openssl ca -config ca.cnf -revoke gone.pem",
        "openssl ca -config ca.cnf -gencrl -out crl1.pem",  // version 1: no extensions
        "openssl ca -config ca.cnf -gencrl -crlexts crl_ext -crldays 3 -out crl2.pem",  // version 2
        ("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
         "-pkeyopt dsa_paramgen_q_bits:160 -out dsa.params"),
        "openssl genpkey -paramfile dsa.params -out dsa.key",
        "openssl req -x509 -sha1 -new -key dsa.key -out dsa.pem -days 10 -subj '/CN=dsa signer'",
    };
    for (const char* s : steps) EXPECT_EQ(0, sh(s)) << s;
    for (const char* c : {"ca", "leaf", "gone", "late", "dsa"})
      EXPECT_EQ(0, sh(std::string("openssl x509 -in ") + c + ".pem -outform DER -out " + c + ".der")) << c;
    for (const char* k : {"ca", "leaf", "gone", "dsa"})
      EXPECT_EQ(0, sh(std::string("openssl pkcs8 -topk8 -nocrypt -in ") + k + ".key -outform DER -out " + k +
                      ".p8"))
          << k;
    for (const char* c : {"crl1", "crl2"})
      EXPECT_EQ(0, sh(std::string("openssl crl -in ") + c + ".pem -outform DER -out " + c + ".der")) << c;
    return true;
  }();
  (void)done;
}

inline Bytes pki(const std::string& name) {
  make_pki();
  return read_file(name);
}

// A parsed certificate of the PKI; the caller disposes it.
inline void* cert(const std::string& base) {
  Bytes der = pki(base + ".der");
  void* c = nullptr;
  EXPECT_EQ(0, Zolt_cert(&c, context(), der.data())) << base;
  return c;
}

// A private key of the PKI; the caller disposes it.
inline void* key(const std::string& base) {
  Bytes der = pki(base + ".p8");
  void* k = nullptr;
  EXPECT_EQ(0, Zolt_importKey(&k, context(), ZOLT_KEY_PKCS8, der.data(), (int32_t)der.size())) << base;
  return k;
}

}  // namespace x509test

#endif
