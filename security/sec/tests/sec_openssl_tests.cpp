// The host keys, signatures and RSA blocks against OpenSSL, the independent other side: our
// generated keys load there, signatures cross both ways, and the framed raw-RSA blocks are
// OpenSSL's raw RSA of the same frames.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vn/mss.h"
#include "vn/mss_rsa.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// k is the modulus in bytes, 64 or 128, which is also the length of a signature and of one RSA
// block.
struct Pair {
  int method;
  int k;
  Bytes pvt, pub;  // key material (the tokens' bytes after the header)
  Bytes own;       // the private key in the layer's own form
};

Bytes material(const sec_buffer_desc& t) {
  // Copies, so the result stays valid after the token is released. The token must be at least
  // SEC_HOSTKEY_HEADER bytes long, or the range would run backwards.
  const auto* b = static_cast<const uint8_t*>(t.value);
  return Bytes(b + SEC_HOSTKEY_HEADER, b + t.length);
}

// One pair per method for the whole program: generation is the slow part.
const Pair& pair(int method) {
  static Pair pairs[2];
  Pair& p = pairs[method == SEC_HOSTKEY_RSA512 ? 0 : 1];
  // A non-zero method marks a slot that is already filled. Nothing guards the slots against two
  // threads; the tests call this from one.
  if (p.method) return p;
  sec_buffer_desc pv{0, nullptr}, pb{0, nullptr};
  EXPECT_EQ(sec_generate_rsa_localhost_token(method, SEC_HOSTKEY_FORMAT_V1, &pv, &pb), 0);
  int kind, version, m;
  // The header is parsed back to show that the private token comes out as kind 1 and the public
  // one as kind 2, so the two outputs cannot have been swapped.
  EXPECT_EQ(sec_parse_host_token_header(pv.value, size_t(pv.length), &kind, &version, &m), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(m, method);
  EXPECT_EQ(sec_parse_host_token_header(pb.value, size_t(pb.length), &kind, &version, &m), 0);
  EXPECT_EQ(kind, 2);
  p.method = method;
  p.k = method == SEC_HOSTKEY_RSA512 ? 64 : 128;
  p.pvt = material(pv);
  p.pub = material(pb);
  sec_release_host_token(&pv);
  sec_release_host_token(&pb);
  // The own form, through the key file path as the daemon asks for it.
  vn_test::RunRoot dir("vn_sslkeys_", vn_test::RunRoot::Env::kLeave);
  std::string d = dir.path();
  std::string qkf = d + "/q";
  sec_buffer_desc tok{0, nullptr};
  {
    // A private token rebuilt by hand: a header ending in the method, high byte first, then the
    // key material from above. It is written with mode 0600 as a key file.
    Bytes t = {0, 1, 0, 1, 0, 0, uint8_t(method >> 8), uint8_t(method)};
    t.insert(t.end(), p.pvt.begin(), p.pvt.end());
    EXPECT_EQ(sec__write_hostid_file(qkf.c_str(), t.data(), t.size(), 0600), 0);
  }
  // The variable points the token lookup at this file instead of the host's own key. It is unset
  // straight after the call so that later lookups in the process are not diverted.
  setenv("VNSEC_TESTING_PVTK_FILE", qkf.c_str(), 1);
  EXPECT_EQ(sec__get_localhost_token(1, 2, 1, &tok), 0);
  unsetenv("VNSEC_TESTING_PVTK_FILE");
  p.own = material(tok);
  sec_release_host_token(&tok);
  return p;
}

// Frees the key when it leaves scope, including when an ASSERT returns early. Copying one would
// free the key twice, so Loaded holds them as members and tests take references.
struct Pkey {
  EVP_PKEY* k = nullptr;
  ~Pkey() { EVP_PKEY_free(k); }
};

// Both halves of a pair as OpenSSL loads them (DER).
struct Loaded {
  Pkey pv, pb;
  explicit Loaded(const Pair& p) {
    // d2i functions move the pointer past what they read, so a copy is passed and then set again
    // for the public half. A failed load leaves a null key, which GeneratedPairsLoadInOpenSsl
    // checks for.
    const uint8_t* d = p.pvt.data();
    pv.k = d2i_AutoPrivateKey(nullptr, &d, long(p.pvt.size()));
    d = p.pub.data();
    pb.k = d2i_PUBKEY(nullptr, &d, long(p.pub.size()));
  }
};

// Wraps raw material as a key and lets the layer work out its type from the bytes. The result
// points into m without copying, so m must outlive it; that is why callers pass vectors they hold.
sec_key_desc typed(const Bytes& m) {
  sec_key_desc k{0, -1, int32_t(m.size()), const_cast<uint8_t*>(m.data()), nullptr};
  sec_buffer_desc b{int32_t(m.size()), const_cast<uint8_t*>(m.data())};
  EXPECT_EQ(mss__rsa_key_type(&b, &k.type), 0);
  return k;
}

Bytes sign(const Bytes& key, const Bytes& data, int* rc) {
  sec_key_desc k = typed(key);
  sec_buffer_desc d{int32_t(data.size()), const_cast<uint8_t*>(data.data())}, s{0, nullptr};
  *rc = sec_sign_message(&k, &d, &s);
  Bytes out;
  // The signature is copied only on success. s.value starts as null, so the free below is harmless
  // when nothing was allocated.
  if (*rc == 0) out.assign(static_cast<uint8_t*>(s.value), static_cast<uint8_t*>(s.value) + s.length);
  free(s.value);
  return out;
}

int verify(const Bytes& key, const Bytes& data, const Bytes& sig) {
  sec_key_desc k = typed(key);
  sec_buffer_desc d{int32_t(data.size()), const_cast<uint8_t*>(data.data())};
  sec_buffer_desc s{int32_t(sig.size()), const_cast<uint8_t*>(sig.data())};
  return sec_verify_message(&k, &d, &s);
}

// With no padding named, OpenSSL uses PKCS#1 v1.5 for RSA. With SHA-256 that needs 19 + 32 bytes
// of digest info and 11 of padding, 62 in all, which still fits the 64-byte modulus.
bool sslVerify(EVP_PKEY* pub, const Bytes& data, const Bytes& sig) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(m, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

Bytes sslSign(EVP_PKEY* pvt, const Bytes& data) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  if (EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, pvt) == 1 &&
      EVP_DigestSign(m, nullptr, &n, data.data(), data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(m, sig.data(), &n, data.data(), data.size()) != 1) sig.clear();
  }
  EVP_MD_CTX_free(m);
  return sig;
}

// OpenSSL's raw RSA of one k-byte block: the public operation, or the private one.
Bytes sslRaw(EVP_PKEY* key, bool priv, const uint8_t* in, size_t k) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(k);
  size_t n = k;
  // Raw decryption is the private operation and raw encryption the public one, so with no padding
  // the same pair of calls serves both directions. An error gives an empty vector, which matches
  // no block.
  bool ok = (priv ? EVP_PKEY_decrypt_init(c) : EVP_PKEY_encrypt_init(c)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
            (priv ? EVP_PKEY_decrypt(c, out.data(), &n, in, k) : EVP_PKEY_encrypt(c, out.data(), &n, in, k)) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return {};
  out.resize(n);
  out.insert(out.begin(), k - n, 0);  // OpenSSL may drop leading zeros
  return out;
}

Bytes data(size_t n) {
  Bytes d(n);
  // A fixed pattern starting 1, 8, 15, so runs are repeatable and neighbouring bytes differ; a
  // shifted or swapped block then shows.
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + 1);
  return d;
}

const int kMethods[] = {SEC_HOSTKEY_RSA512, SEC_HOSTKEY_RSA1024};

TEST(SecOpenSsl, GeneratedPairsLoadInOpenSsl) {
  for (int method : kMethods) {
    SCOPED_TRACE(method);
    const Pair& p = pair(method);
    Loaded l(p);
    Pkey &pv = l.pv, &pb = l.pb;
    ASSERT_NE(pv.k, nullptr);
    ASSERT_NE(pb.k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pv.k), p.k * 8);
    EXPECT_EQ(EVP_PKEY_eq(pv.k, pb.k), 1);  // one pair
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pv.k, nullptr);
    // Checks the private key's numbers against each other, which loading the DER alone does not
    // do.
    EXPECT_EQ(EVP_PKEY_check(c), 1);
    EVP_PKEY_CTX_free(c);
    // The layer's own form: 0x11, the modulus bits, four halves.
    ASSERT_EQ(p.own.size(), size_t(3 + 2 * p.k));
    EXPECT_EQ(p.own[0], 0x11);
    EXPECT_EQ((p.own[1] << 8 | p.own[2]), p.k * 8);
  }
}

TEST(SecOpenSsl, SignaturesCrossBothWays) {
  for (int method : kMethods) {
    SCOPED_TRACE(method);
    const Pair& p = pair(method);
    Loaded l(p);
    Pkey &pv = l.pv, &pb = l.pb;
    for (size_t len : {size_t(0), size_t(1), size_t(300)}) {
      SCOPED_TRACE(len);
      Bytes msg = data(len);
      int rc;
      for (const Bytes* key : {&p.pvt, &p.own}) {  // both private forms sign alike
        Bytes sig = sign(*key, msg, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(sig.size(), size_t(p.k));
        EXPECT_TRUE(sslVerify(pb.k, msg, sig));
        EXPECT_EQ(verify(p.pub, msg, sig), 0);
        Bytes bad = sig;
        // One flipped bit in the middle keeps the length right, so the refusal must come from the
        // signature's contents. Both sides have to reject it.
        bad[bad.size() / 2] ^= 0x01;
        EXPECT_FALSE(sslVerify(pb.k, msg, bad));
        EXPECT_EQ(verify(p.pub, msg, bad), MSS_E_SIGNATURE);
      }
      Bytes theirs = sslSign(pv.k, msg);
      ASSERT_EQ(theirs.size(), size_t(p.k));
      EXPECT_EQ(verify(p.pub, msg, theirs), 0);
      Bytes other = msg;
      // A zero byte added to the message must change the result; for length 0 this tells an empty
      // message from a single zero.
      other.push_back(0);
      EXPECT_EQ(verify(p.pub, other, theirs), MSS_E_SIGNATURE);
    }
  }
}

// The block layer: n = (L + b - 3) / (b - 2) frames 00 | data | FF, each OpenSSL's raw RSA.
TEST(SecOpenSsl, BlocksAreRawRsaOfFrames) {
  for (int method : kMethods) {
    const Pair& p = pair(method);
    Loaded l(p);
    Pkey &pv = l.pv, &pb = l.pb;
    const size_t b = size_t(p.k);
    // None, one full block, one byte over, and several blocks. For b = 64, 62 bytes fill one frame
    // and 63 need a second that carries a single byte.
    for (size_t len : {size_t(0), b - 2, b - 1, size_t(300)}) {
      for (bool priv : {false, true}) {
        SCOPED_TRACE(std::to_string(method) + " length " + std::to_string(len) + (priv ? " private" : " public"));
        Bytes msg = data(len);
        sec_key_desc key = typed(priv ? p.pvt : p.pub);
        // Rounds up len / (b - 2). With b = 64: 0 gives 61 / 62 = 0 blocks, 62 gives 1, 63 gives
        // 2, and 300 gives 361 / 62 = 5.
        size_t n = (len + b - 3) / (b - 2);
        Bytes out(n * b);
        sec_buffer_desc in{int32_t(len), msg.data()};
        ASSERT_EQ(mss__rsa_encrypt_message(&key, &in, int32_t(out.size()), out.data()), 0);
        for (size_t i = 0; i < n; ++i) {
          // The zero first byte keeps the frame, read as a big-endian number, below the modulus,
          // which raw RSA requires. The last block carries less, and its unused bytes stay zero up
          // to the FF.
          Bytes frame(b, 0);
          size_t take = std::min(b - 2, len - i * (b - 2));
          memcpy(frame.data() + 1, msg.data() + i * (b - 2), take);
          frame[b - 1] = 0xFF;
          EXPECT_EQ(Bytes(out.begin() + long(i * b), out.begin() + long((i + 1) * b)), sslRaw(priv ? pv.k : pb.k, priv, frame.data(), b))
              << "block " << i;
        }
        // Opened with the other half: wanting the input's length takes every block.
        sec_key_desc other = typed(priv ? p.pub : p.pvt);
        sec_buffer_desc ct{int32_t(out.size()), out.data()};
        Bytes back(out.size(), 0xEE);
        ASSERT_EQ(mss__rsa_decrypt_message(&other, &ct, int32_t(out.size()), back.data()), 0);
        Bytes want = msg;
        // The last frame's zero filling comes back with the data, so the expected text is padded
        // to whole frames: 300 bytes become 5 * 62 = 310 for b = 64.
        want.resize(n * (b - 2), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + long(n * (b - 2))), want);
        // Wanting exactly the plaintext's length stops there.
        Bytes exact(len + 1, 0xEE);
        ASSERT_EQ(mss__rsa_decrypt_message(&other, &ct, int32_t(len), exact.data()), 0);
        EXPECT_EQ(Bytes(exact.begin(), exact.begin() + long(len)), msg);
        // The extra byte is a marker: it must keep its 0xEE, showing that the last block was cut
        // to the wanted length and not written whole.
        EXPECT_EQ(exact[len], 0xEE);
      }
    }
  }
}

}  // namespace
