// The message-security layer: key tables and checks, schedules, the version-1 and random-IV
// layouts (checked against OpenSSL CBC), malformed ciphertexts, error records and the "_SEM"
// trace records.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mss_internal.h"
#include "util.h"
#include "vn/cu_error.h"
#include "vn/mss.h"
#include "vn/tr_format.h"
#include "vn/vnseclib_msg.h"

namespace {

// A typed key that owns its material and schedule.
struct Key {
  // k.value points into this buffer and k.schedule is owned, so a Key must not be copied or have
  // its material resized. The loops below pass Key pointers for that reason.
  Bytes material;
  sec_key_desc k{};
  Key(uint32_t type, Bytes m, bool schedule = true) : material(std::move(m)) {
    k.type = type;
    // Length and pointer come from the member, because the parameter m has already been moved
    // from.
    k.length = (int32_t)material.size();
    k.value = material.data();
    // Stops with a null schedule, for the test that lets the message functions manage without one.
    if (!schedule) return;
    // Any type but the two AES ones goes to the DES schedule, so this helper is for symmetric keys
    // only.
    if (type == SEC_C_KEYTYPE_AES128_MD5 || type == SEC_C_KEYTYPE_AES256_MD5)
      EXPECT_EQ(mss__compute_aes_schedule(&k), 0);
    else
      EXPECT_EQ(mss__compute_des_schedule(&k), 0);
  }
  ~Key() { Zolt_dispose(&k.schedule); }
};

struct Out {
  // Starts empty. Some tests put an odd length beside the null pointer first, to see whether a
  // refused call writes to the record. bytes() must not be called while such a length is in place.
  sec_buffer_desc b{0, nullptr};
  ~Out() { std::free(b.value); }
  Bytes bytes() const { return Bytes((uint8_t*)b.value, (uint8_t*)b.value + b.length); }
};

// Nothing is copied: the record points into the caller's vector, which must outlive it. Assigning
// to the vector or resizing it calls for a new record.
sec_buffer_desc buf(Bytes& b) { return {(int32_t)b.size(), b.data()}; }

struct ErrorSeen {
  int32_t id = 0, num = 0;
  std::string cat, text;
};
// Gives zeros and empty strings when no error record can be fetched. The strings are copied into s
// before the record and the message text are released.
ErrorSeen last_error() {
  cu_error_t* e = nullptr;
  ErrorSeen s;
  if (cu_get_error_1(&e) != 0) return s;
  s.id = e->cu_error_id;
  s.num = e->cu_msg_num;
  s.cat = e->cu_msg_cat ? e->cu_msg_cat : "";
  char* m = nullptr;
  // The comma puts both steps under the condition: the text is copied first and its buffer is
  // released after that, and neither happens if the call fails.
  if (cu_get_errmsg_1(e, &m) == 0) s.text = m, cu_rel_errmsg_1(m);
  cu_rel_error_1(e);
  return s;
}

// OpenSSL CBC without padding as the oracle; DES keys are widened to three-key EDE.
Bytes cbc(bool aes, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
  Bytes k = key;
  const EVP_CIPHER* c;
  if (aes) {
    c = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  } else {
    // An 8-byte key K becomes K, K, K. Encrypting, decrypting and encrypting with equal keys comes
    // to a single DES encryption, so one cipher serves both key sizes. A 24-byte key is used as it
    // is.
    if (k.size() == 8) k.insert(k.end(), key.begin(), key.end()), k.insert(k.end(), key.begin(), key.end());
    c = EVP_des_ede3_cbc();
  }
  return evp_crypt(c, k, iv.data(), in, enc);
}

TEST(MssKeys, TablesAndChecks) {
  // The order of the table matters to its users, so two positions are pinned besides the set of
  // types.
  EXPECT_EQ(mss__key_types[4], SEC_C_KEYTYPE_RSA512_SHA);
  EXPECT_EQ(mss__key_types[5], SEC_C_KEYTYPE_RSA1024_SHA);
  for (uint32_t t : mss__key_types) EXPECT_TRUE(mss__key_type_valid(t));
  EXPECT_FALSE(mss__key_type_valid(0x10103));
  EXPECT_TRUE(mss__sym_key_type_valid(SEC_C_KEYTYPE_AES128_MD5));
  EXPECT_FALSE(mss__sym_key_type_valid(SEC_C_KEYTYPE_RSA512_SHA));
  EXPECT_TRUE(mss__asym_key_type_valid(SEC_C_KEYTYPE_RSA1024_SHA));
  EXPECT_FALSE(mss__asym_key_type_valid(SEC_C_KEYTYPE_DES_CBC));

  sec_buffer_desc b{};
  int32_t count = 0;
  uint32_t* codes = nullptr;
  ASSERT_EQ(mss__get_key_types(&b, &count, &codes), 0);
  // Seven codes of 4 bytes each.
  EXPECT_EQ(b.length, 28);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(0, std::memcmp(codes, mss__key_types, 28));
  // Buffer and code pointer are the same allocation, so it is freed once, through codes.
  EXPECT_EQ(b.value, codes);
  std::free(codes);

  // valid is the answer expected of mss__key_valid and valid2 that of mss__key_valid2. The two
  // differ for a key without material and for the odd RSA key.
  struct V {
    uint32_t type;
    Bytes m;
    bool valid, valid2;
  };
  Bytes pub512(69, 0), prv512(131, 0), pub1024(133, 0), prv1024(259, 0), odd(131, 0);
  // In the accepted rows 0x12 goes with 69 and 133 bytes and 0x11 with 131 and 259. The odd key
  // crosses them: 0x12 with 131 bytes.
  pub512[0] = 0x12, prv512[0] = 0x11, pub1024[0] = 0x12, prv1024[0] = 0x11, odd[0] = 0x12;
  const V cases[] = {
      {SEC_C_KEYTYPE_DES_CBC, Bytes(8, 1), true, true},
      {SEC_C_KEYTYPE_DES_MD5, Bytes(9, 1), false, false},
      {SEC_C_KEYTYPE_3DES_MD5, Bytes(24, 1), true, true},
      {SEC_C_KEYTYPE_3DES_MD5, Bytes(16, 1), false, false},
      {SEC_C_KEYTYPE_AES256_MD5, Bytes(32, 1), true, true},
      {SEC_C_KEYTYPE_AES128_MD5, Bytes(16, 1), true, true},
      {SEC_C_KEYTYPE_AES128_MD5, Bytes(32, 1), false, false},
      {SEC_C_KEYTYPE_RSA512_SHA, pub512, true, true},
      {SEC_C_KEYTYPE_RSA512_SHA, prv512, true, true},
      {SEC_C_KEYTYPE_RSA1024_SHA, pub1024, true, true},
      {SEC_C_KEYTYPE_RSA1024_SHA, prv1024, true, true},
      // First byte 0x12 with the private length: tried as DER, which it is not.
      {SEC_C_KEYTYPE_RSA512_SHA, odd, false, true},
      {0x99, Bytes(8, 1), false, false},
  };
  for (const auto& v : cases) {
    Bytes m = v.m;
    sec_key_desc k{v.type, 1, (int32_t)m.size(), m.data(), nullptr};
    // std::hex stays in force for the size too, so a 24-byte key is reported as 18.
    EXPECT_EQ(mss__key_valid(&k), v.valid) << std::hex << v.type << " " << m.size();
    EXPECT_EQ(mss__key_valid2(&k), v.valid2) << std::hex << v.type << " " << m.size();
  }
  Bytes eight(8, 1);
  // Type and length are right and only the material is absent. mss__key_valid2 accepts that, so
  // its yes does not mean that value can be read.
  sec_key_desc nullValue{SEC_C_KEYTYPE_DES_MD5, 1, 8, nullptr, nullptr};
  EXPECT_FALSE(mss__key_valid(&nullValue));
  EXPECT_TRUE(mss__key_valid2(&nullValue));
}

TEST(MssKeys, CheckArgsReportsFirstProblem) {
  Bytes m(8, 3), data = bytes("data");
  sec_key_desc k{SEC_C_KEYTYPE_DES_MD5, 1, 8, m.data(), nullptr};
  // Two broken inputs, one with a pointer but no length and one with a length but no pointer.
  // Either must be reported as argument 2.
  sec_buffer_desc in = buf(data), out{}, empty{0, data.data()}, novalue{4, nullptr};
  struct V {
    const sec_key_desc* key;
    const sec_buffer_desc* in;
    const sec_buffer_desc* out;
    int32_t code, msg;
    const char* position;
  };
  sec_key_desc bad{SEC_C_KEYTYPE_DES_MD5, 1, 9, m.data(), nullptr};
  // The first row has both key and input missing and must name number 1, which fixes the order of
  // the checks. The 9-byte key comes with good buffers, so message 510 and its type code are what
  // is left to report.
  const V cases[] = {
      {nullptr, nullptr, &out, 4, 500, "number: 1"}, {&k, nullptr, &out, 4, 500, "number: 2"},
      {&k, &empty, &out, 4, 500, "number: 2"},       {&k, &novalue, &out, 4, 500, "number: 2"},
      {&k, &in, nullptr, 4, 500, "number: 3"},       {&bad, &in, &out, 4, 510, "0x00010202"},
      {&k, &in, &out, 0, 0, ""},
  };
  for (const auto& v : cases) {
    // Clearing first ties the record read below to this call. The last row expects id 0 and number
    // 0, which an error left over from the row before would spoil.
    cu_set_no_error_1();
    EXPECT_EQ(mss__check_args("mss_test", v.key, v.in, v.out), v.code);
    ErrorSeen e = last_error();
    EXPECT_EQ(e.id, v.code);
    EXPECT_EQ(e.num, v.msg);
    if (v.code) {
      EXPECT_EQ(e.cat, "vnseclib.cat");
      EXPECT_NE(e.text.find(v.position), std::string::npos) << e.text;
    }
  }
}

// Every message the layer can print is its table row, with the number the row's text begins
// with and at that number less 300, formatted with the caller's arguments.
template <class... A>
void expect_row(int m, int32_t number, A... args) {
  // The table starts at message 300, so message 500 is its row 200.
  const char* row = cu_mesgtbl_vnseclib_msg[number - 300];
  ASSERT_NE(row, nullptr) << number;
  // The prefix is nine characters: "2650-", three digits and a space.
  EXPECT_EQ(std::string(row, 9), "2650-" + std::to_string(number) + " ");
  char want[1024];
  // The row itself is the format string, so each caller must pass arguments that fit its
  // conversions in number, order and type.
  std::snprintf(want, sizeof want, row, args...);
  cu_set_no_error_1();
  // fail hands its first argument back as the result and also stores it as the error id; 7 is just
  // a sample value.
  EXPECT_EQ(mss::fail(7, m, args...), 7);
  ErrorSeen e = last_error();
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.num, number);
  EXPECT_EQ(e.cat, VNSEC_MSG_CAT);
  EXPECT_EQ(e.text, want) << number;
}

TEST(MssMessages, EachIsItsTableRow) {
  expect_row(mss::M500, 500, "mss_routine", 2, 0xbeefu);
  expect_row(mss::M501, 501, "mss_routine", 48);
  expect_row(mss::M510, 510, 0x10202u);
  expect_row(mss::M570, 570, "Zolt_desKey", -3, "crypto/src/mss_keys.cpp", 120);
  expect_row(mss::M572, 572, 0x30404u, 5, "crypto/src/mss_keys.cpp", 121);
  expect_row(mss::M573, 573, "crypto/src/mss_sym.cpp", 122);
  expect_row(mss::M577, 577, "crypto/src/mss_keys.cpp", 123);
  expect_row(mss::M604, 604, "mss_decrypt", 15);
}

TEST(MssKeys, RsaKeyTypeFromMaterial) {
  struct V {
    uint8_t first;
    int bits;
    int32_t code;
    uint32_t type;
  };
  // 1023 bits still count as a 1024-bit key. A good first byte with 2048 bits gives 27, while a
  // first byte that is neither 0x11 nor 0x12 gives 29 whatever the size.
  const V cases[] = {
      {0x12, 512, 0, SEC_C_KEYTYPE_RSA512_SHA}, {0x11, 1024, 0, SEC_C_KEYTYPE_RSA1024_SHA},
      {0x12, 1023, 0, SEC_C_KEYTYPE_RSA1024_SHA}, {0x11, 2048, 27, 0}, {0x30, 0, 29, 0},
  };
  for (const auto& v : cases) {
    Bytes m(69, 0);
    // The bit count follows the first byte as two bytes, high one first: 1023 is stored as 03 ff
    // and 1024 as 04 00.
    m[0] = v.first, m[1] = (uint8_t)(v.bits >> 8), m[2] = (uint8_t)v.bits;
    sec_buffer_desc b = buf(m);
    uint32_t type = 0;
    EXPECT_EQ(mss__rsa_key_type(&b, &type), v.code) << v.bits;
    if (!v.code) {
      EXPECT_EQ(type, v.type);
    } else {
      // The two failures differ in the message as well: 27 comes with 572 and 29 with 577.
      EXPECT_EQ(last_error().num, v.code == 27 ? 572 : 577);
    }
  }
}

TEST(MssKeys, Schedules) {
  Key des(SEC_C_KEYTYPE_3DES_MD5, Bytes(24, 7));
  EXPECT_EQ(Zolt_getType(des.k.schedule), ZOLT_T_DES_KEY);
  Key aes(SEC_C_KEYTYPE_AES256_MD5, Bytes(32, 7));
  EXPECT_EQ(Zolt_getType(aes.k.schedule), ZOLT_T_AES_KEY);
  // The size reported for an AES schedule is the 16-byte cipher block, not the 32-byte key.
  EXPECT_EQ(Zolt_getSize(aes.k.schedule), 16);
  // A DES schedule from a bad length fails and leaves the key as it was.
  Bytes twelve(12, 1);
  sec_key_desc k{SEC_C_KEYTYPE_DES_MD5, 1, 12, twelve.data(), nullptr};
  // 12 bytes is neither the 8 of DES nor the 24 of triple DES. The text checked below must name
  // the routine that failed and carry its return code in decimal.
  EXPECT_EQ(mss__compute_des_schedule(&k), 29);
  EXPECT_EQ(k.schedule, nullptr);
  ErrorSeen e = last_error();
  EXPECT_EQ(e.num, 570);
  EXPECT_NE(e.text.find("Zolt_desKey"), std::string::npos);
  EXPECT_NE(e.text.find(std::to_string((int32_t)ZOLT_ERR_ARGUMENT)), std::string::npos);
}

// Version-1 layout against OpenSSL CBC under the IV taken from the key.
TEST(MssSym, Version1MatchesCbc) {
  std::mt19937 g(31);
  struct F {
    uint32_t type;
    size_t keyLen;
    bool aes;
  };
  const F fams[] = {{SEC_C_KEYTYPE_DES_CBC, 8, false},
                    {SEC_C_KEYTYPE_DES_MD5, 8, false},
                    {SEC_C_KEYTYPE_3DES_MD5, 24, false},
                    {SEC_C_KEYTYPE_AES128_MD5, 16, true},
                    {SEC_C_KEYTYPE_AES256_MD5, 32, true}};
  for (const auto& f : fams) {
    // Encryption, decryption and block size are picked by the same flag, so a row cannot mix the
    // two families.
    auto enc = f.aes ? mss_aes_encrypt_message : mss_des_encrypt_message;
    auto dec = f.aes ? mss_aes_decrypt_message : mss_des_decrypt_message;
    size_t B = f.aes ? 16 : 8;
    // Lengths just below, at and above one block of 8 and of 16 bytes, and above two 8-byte
    // blocks.
    for (size_t L : {1, 7, 8, 9, 15, 16, 17, 20, 100}) {
      Key key(f.type, random_bytes(g, f.keyLen));
      Bytes pt = random_bytes(g, L);
      sec_buffer_desc in = buf(pt);
      Out ct;
      ASSERT_EQ(enc(&key.k, &in, &ct.b), 0);
      Bytes c = ct.bytes();
      // Rounds up to whole blocks. With 16-byte blocks 17 bytes need 2, giving 5 + 32 = 37 bytes,
      // while 16 bytes need just 1: an exact fit gets no extra padding block.
      size_t blocks = (L + B - 1) / B;
      ASSERT_EQ(c.size(), 5 + blocks * B);
      EXPECT_EQ(c[0], 1);
      // After the version byte comes the plaintext length in four bytes, high byte first. The
      // lengths here stay at or below 100, so the top two are 0.
      EXPECT_EQ(hex(Bytes(c.begin() + 1, c.begin() + 5)), hex(Bytes{0, 0, (uint8_t)(L >> 8), (uint8_t)L}));
      Bytes padded = pt;
      // The fill is zeros, which cannot be told from zeros at the end of the message. Decryption
      // needs the length in the header to cut them off.
      padded.resize(blocks * B, 0);
      // The IV is the first block of the key material; for an 8-byte DES key that is the whole
      // key.
      Bytes iv(key.material.begin(), key.material.begin() + (long)B);
      EXPECT_EQ(hex(Bytes(c.begin() + 5, c.end())), hex(cbc(f.aes, key.material, iv, padded, true)))
          << std::hex << f.type << " L " << L;
      sec_buffer_desc cin = buf(c);
      Out back;
      ASSERT_EQ(dec(&key.k, &cin, &back.b), 0);
      EXPECT_EQ(back.bytes(), pt);
      // The same message gives the same ciphertext: the IV is fixed per key.
      Out again;
      ASSERT_EQ(enc(&key.k, &in, &again.b), 0);
      EXPECT_EQ(again.bytes(), c);
    }
  }
}

TEST(MssSym, Version1EdgeCases) {
  std::mt19937 g(37);
  // DES-MD5, 8 bytes: 13 bytes out.
  Key des(SEC_C_KEYTYPE_DES_MD5, random_bytes(g, 8));
  Bytes eight = random_bytes(g, 8);
  sec_buffer_desc in8 = buf(eight);
  Out c8;
  ASSERT_EQ(mss_des_encrypt_message(&des.k, &in8, &c8.b), 0);
  EXPECT_EQ(c8.b.length, 13);
  // AES-256, 20 bytes: 37 bytes, length 00 00 00 14, zero fill in the second block.
  Key aes(SEC_C_KEYTYPE_AES256_MD5, random_bytes(g, 32));
  Bytes twenty = random_bytes(g, 20);
  sec_buffer_desc in20 = buf(twenty);
  Out c20;
  ASSERT_EQ(mss_aes_encrypt_message(&aes.k, &in20, &c20.b), 0);
  Bytes c = c20.bytes();
  ASSERT_EQ(c.size(), 37u);
  EXPECT_EQ(hex(Bytes(c.begin() + 1, c.begin() + 5)), "00000014");
  Bytes iv(aes.material.begin(), aes.material.begin() + 16);
  Bytes plain = cbc(true, aes.material, iv, Bytes(c.begin() + 5, c.end()), false);
  // The two blocks hold 32 bytes, 20 of them message, so 12 zero bytes or 24 hex digits remain.
  EXPECT_EQ(hex(Bytes(plain.begin() + 20, plain.end())), std::string(24, '0'));

  // Malformed ciphertexts: code 7 with message 604.
  auto refused = [&](Bytes bad, bool isAes, const char* name) {
    sec_buffer_desc b = buf(bad);
    Out o;
    // The length of 5 is a marker. Finding 0 afterwards shows that version-1 decryption clears the
    // output record when it refuses a message.
    o.b = {5, nullptr};
    // Function and key are chosen by the same flag, so the refusal is due to the ciphertext and
    // not to a key of the wrong family.
    EXPECT_EQ((isAes ? mss_aes_decrypt_message : mss_des_decrypt_message)(isAes ? &aes.k : &des.k, &b, &o.b), 7)
        << name;
    ErrorSeen e = last_error();
    EXPECT_EQ(e.num, 604);
    EXPECT_NE(e.text.find(name), std::string::npos) << e.text;
    EXPECT_EQ(o.b.length, 0);
    EXPECT_EQ(o.b.value, nullptr);
  };
  Bytes v2 = c;
  // Only the version byte changes; length and blocks are still right. The AES errors name the
  // inner function even though the test calls mss_aes_decrypt_message.
  v2[0] = 2;
  refused(v2, true, "mss_aes_decrypt_message2");
  refused(Bytes(c.begin(), c.begin() + 20), true, "mss_aes_decrypt_message2");  // 15 after the header
  // A header with no cipher block after it.
  refused(Bytes(c.begin(), c.begin() + 5), true, "mss_aes_decrypt_message2");
  Bytes longer = c;
  // The length bytes become 00 00 01 14, that is 256 + 20 = 276, while just 32 bytes were
  // decrypted.
  longer[3] = 1;  // claims 276 bytes
  refused(longer, true, "mss_aes_decrypt_message2");
  Bytes d = c8.bytes();
  d[0] = 2;
  refused(d, false, "mss_des_decrypt_message");  // the DES function reports under its v1 name

  // An empty plaintext: refused by the version-1 entry point, position 2.
  Bytes none;
  sec_buffer_desc empty{0, none.data()};
  Out o;
  EXPECT_EQ(mss_des_encrypt_message(&des.k, &empty, &o.b), 4);
  EXPECT_NE(last_error().text.find("number: 2"), std::string::npos);
  // A key of the other family: 4 with message 510, output untouched.
  o.b = {9, nullptr};
  EXPECT_EQ(mss_des_encrypt_message(&aes.k, &in8, &o.b), 4);
  EXPECT_EQ(last_error().num, 510);
  EXPECT_EQ(o.b.length, 9);
  EXPECT_EQ(mss_aes_decrypt_message(&des.k, &in8, &o.b), 4);
  // A key without material reaches no memory through the functions without checks.
  sec_key_desc bare{SEC_C_KEYTYPE_AES128_MD5, 1, 16, nullptr, aes.k.schedule};
  EXPECT_EQ(mss_aes_encrypt_message2(&bare, &in8, &o.b), 4);
  // The 9 has become 0: unlike the checked entry point, this function clears the output before it
  // refuses.
  EXPECT_EQ(o.b.length, 0);
  // The functions without checks still refuse a key of another family.
  EXPECT_EQ(mss_des_encrypt_message2(&aes.k, &in8, &o.b), 4);
  EXPECT_EQ(mss_aes_riv_encrypt_message2(&des.k, &in8, &o.b), 4);
  o.b = {0, nullptr};
}

TEST(MssSym, KeyWithoutScheduleWorks) {
  std::mt19937 g(41);
  Key with(SEC_C_KEYTYPE_AES128_MD5, random_bytes(g, 16));
  Key without(SEC_C_KEYTYPE_AES128_MD5, with.material, false);
  Bytes pt = random_bytes(g, 40);
  sec_buffer_desc in = buf(pt);
  Out a, b;
  ASSERT_EQ(mss_aes_encrypt_message(&with.k, &in, &a.b), 0);
  ASSERT_EQ(mss_aes_encrypt_message(&without.k, &in, &b.b), 0);
  EXPECT_EQ(a.bytes(), b.bytes());
  // The call got its schedule without storing it in the key, so the caller's record is unchanged
  // and has nothing new to release.
  EXPECT_EQ(without.k.schedule, nullptr);
}

TEST(MssSym, RandomIvLayout) {
  std::mt19937 g(43);
  Key aes(SEC_C_KEYTYPE_AES256_MD5, random_bytes(g, 32));
  Key des(SEC_C_KEYTYPE_3DES_MD5, random_bytes(g, 24));
  for (auto* key : {&aes, &des}) {
    bool isAes = key == &aes;
    size_t B = isAes ? 16 : 8;
    auto enc = isAes ? mss_aes_riv_encrypt_message2 : mss_des_riv_encrypt_message2;
    auto dec = isAes ? mss_aes_riv_decrypt_message2 : mss_des_riv_decrypt_message2;
    // Length 0 is allowed here, while the version-1 entry point refuses it.
    for (size_t L : {0, 1, 7, 8, 15, 16, 17, 33}) {
      Bytes pt = random_bytes(g, L);
      sec_buffer_desc in = buf(pt);
      Out ct;
      ASSERT_EQ(enc(&key->k, &in, &ct.b), 0);
      Bytes c = ct.bytes();
      // One block of IV and then the padded text, which is always at least one byte longer than
      // the message. For AES and L 16 that is 16 + 32 = 48 bytes; an exact fit gets a whole extra
      // block.
      ASSERT_EQ(c.size(), B + (L / B + 1) * B) << L;
      // The padded stream: plaintext, then 1, 2, ..., p-1 and the count p-1.
      Bytes iv(c.begin(), c.begin() + (long)B);
      Bytes plain = cbc(isAes, key->material, iv, Bytes(c.begin() + (long)B, c.end()), false);
      // Padding bytes needed, from 1 to B. With AES, L 15 gives p = 1, a lone count byte of 0; L
      // 33 gives 15, the bytes 1 to 14 and then 14 again; L 0 gives 16, 1 to 15 and then 15.
      size_t p = B - L % B;
      Bytes want = pt;
      for (size_t i = 1; i < p; i++) want.push_back((uint8_t)i);
      want.push_back((uint8_t)(p - 1));
      EXPECT_EQ(hex(plain), hex(want)) << L;
      sec_buffer_desc cin = buf(c);
      Out back;
      ASSERT_EQ(dec(&key->k, &cin, &back.b), 0);
      EXPECT_EQ(back.bytes(), pt);
    }
  }
  // Sizes of the Part: AES L 0 -> 32, 15 -> 32, 16 -> 48.
  for (auto [L, size] : {std::pair<size_t, int32_t>{0, 32}, {15, 32}, {16, 48}}) {
    Bytes pt(L, 1);
    sec_buffer_desc in{(int32_t)L, pt.data()};
    Out ct;
    ASSERT_EQ(mss_aes_riv_encrypt_message2(&aes.k, &in, &ct.b), 0);
    EXPECT_EQ(ct.b.length, size);
  }
  // Two encryptions of one plaintext differ in every block.
  Bytes pt(48, 9);
  // Three equal plaintext blocks, so differences in the output cannot come from the input. The
  // result is 80 bytes, and the five blocks compared include the IV.
  sec_buffer_desc in = buf(pt);
  Out a, b;
  ASSERT_EQ(mss_aes_riv_encrypt_message2(&aes.k, &in, &a.b), 0);
  ASSERT_EQ(mss_aes_riv_encrypt_message2(&aes.k, &in, &b.b), 0);
  Bytes x = a.bytes(), y = b.bytes();
  for (size_t blk = 0; blk < x.size() / 16; blk++)
    EXPECT_NE(Bytes(x.begin() + 16 * blk, x.begin() + 16 * blk + 16), Bytes(y.begin() + 16 * blk, y.begin() + 16 * blk + 16));
}

TEST(MssSym, RandomIvRefusals) {
  std::mt19937 g(47);
  Key aes(SEC_C_KEYTYPE_AES128_MD5, random_bytes(g, 16));
  Out o;
  o.b = {3, nullptr};
  // The least that can be valid is 32 bytes, an IV and one block. 16 is an IV alone, and 20 and 33
  // are not whole blocks.
  for (size_t n : {0, 16, 20, 33}) {
    Bytes bad = random_bytes(g, n);
    sec_buffer_desc in{(int32_t)n, n ? bad.data() : nullptr};
    EXPECT_EQ(mss_aes_riv_decrypt_message2(&aes.k, &in, &o.b), 7) << n;
    EXPECT_EQ(last_error().num, 604);
    EXPECT_EQ(o.b.length, 3);  // left untouched
  }
  // A count byte as large as the decrypted data.
  Bytes iv = random_bytes(g, 16), block(16, 0);
  // The count does not include its own byte, so 16 would remove 17 bytes from a block of 16. The
  // message is encrypted properly under the right key, which leaves the count as the one thing to
  // refuse.
  block[15] = 16;
  Bytes c = cbc(true, aes.material, iv, block, true);
  Bytes msg = iv;
  msg.insert(msg.end(), c.begin(), c.end());
  sec_buffer_desc in = buf(msg);
  EXPECT_EQ(mss_aes_riv_decrypt_message2(&aes.k, &in, &o.b), 7);
  // 15 and the count byte itself make 16, the whole block. The filler before it is zeros instead
  // of 1, 2 and so on, and the message is still accepted.
  block[15] = 15;  // the largest count that fits: an empty plaintext
  c = cbc(true, aes.material, iv, block, true);
  // Assigning to msg can move its buffer, so the input record is built again before the next call.
  msg = iv;
  msg.insert(msg.end(), c.begin(), c.end());
  in = buf(msg);
  ASSERT_EQ(mss_aes_riv_decrypt_message2(&aes.k, &in, &o.b), 0);
  EXPECT_EQ(o.b.length, 0);
}

// Records of component "_SEM" in the trace file, in order.
std::vector<uint32_t> sem_ids(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // Copies the bytes out, since a field may lie at an unaligned offset. The value is read in the
  // byte order of the machine running the test.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &file[at], 4);
    return v;
  };
  // Goes on only while a record header and 4 more bytes fit, so the fields read below lie inside
  // the file.
  for (size_t at = vn::tr::kFirstSlot; at + vn::tr::kRecHeader + 4 <= file.size();) {
    uint32_t len = u32(at);
    // Ends at unused space or a cut-off record. Without the lower limit a length of 0 would keep
    // the loop at the same place forever.
    if (len < vn::tr::kMinSlot || at + len > file.size()) break;
    uint16_t type;
    std::memcpy(&type, &file[at + vn::tr::kRecType], 2);
    // Records of other types or components are passed over, but their length still moves the
    // position on.
    if (type >= 1 && type <= vn::tr::kLastRecordType && std::memcmp(&file[at + vn::tr::kRecComp], "_SEM", 4) == 0)
      seen.push_back({u32(at + vn::tr::kRecSeq), u32(at + vn::tr::kRecId)});
    at += len;
  }
  // Orders by sequence number, the first of each pair, because a record's place in the file need
  // not be its place in time.
  std::sort(seen.begin(), seen.end());
  std::vector<uint32_t> ids;
  for (auto& s : seen) ids.push_back(s.second);
  return ids;
}

TEST(MssTrace, ApiRecords) {
  // The process id in the name keeps test runs that overlap from sharing a trace file.
  auto dir = std::filesystem::temp_directory_path() / ("zolt_trace_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "trace.sem").string();
  // The caller's error record survives the registration made by the first traced call.
  cu_set_error_1(77, nullptr, "x.cat", 1, 5, "kept %1$s", "here");
  ASSERT_EQ(tr_set_filename_1(file.c_str()), 0);
  // This is the first traced call, made while error 77 is pending. It returns 0 even for a null
  // argument, and the older error must still be readable after it.
  EXPECT_EQ(mss__trace_cipher_header(nullptr), 0);
  ErrorSeen kept = last_error();
  EXPECT_EQ(kept.id, 77);
  EXPECT_EQ(kept.text, "kept here");

  std::mt19937 g(53);
  Key des(SEC_C_KEYTYPE_DES_MD5, random_bytes(g, 8));
  Bytes pt = random_bytes(g, 8);
  sec_buffer_desc in = buf(pt);
  ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=4"), 0);
  {
    Out o;
    ASSERT_EQ(mss_des_encrypt_message(&des.k, &in, &o.b), 0);
  }
  // At level 4 the encryption writes no record of this component; the next check shows that level
  // 8 does.
  EXPECT_TRUE(sem_ids(file).empty());
  ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=8"), 0);
  {
    Out o;
    ASSERT_EQ(mss_des_encrypt_message(&des.k, &in, &o.b), 0);
  }
  // The last three ids are the first three plus 3, in reverse order: 283 and 286 outermost, then
  // 326 and 329, then 192 and 195.
  EXPECT_EQ(sem_ids(file), (std::vector<uint32_t>{283, 326, 192, 195, 329, 286}));
  ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=1"), 0);
  {
    Out o;
    ASSERT_EQ(mss_des_encrypt_message(&des.k, &in, &o.b), 0);
    mss__trace_routine_end("done", 0);
  }
  std::vector<uint32_t> ids = sem_ids(file);
  // The file keeps growing, so the six records from level 8 are still in it. With the seven
  // expected now that makes at least 13.
  ASSERT_GE(ids.size(), 13u);
  // Level 1 may add more records before these, so just the end is compared. The final 2 belongs to
  // the direct mss__trace_routine_end call, the rest to the encryption.
  std::vector<uint32_t> tail(ids.end() - 7, ids.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{282, 325, 191, 194, 328, 285, 2}));
  // The trace level is global, so it is set back to 0 before the directory goes and before other
  // tests run.
  ASSERT_EQ(tr_set_trace_levels_1("_SEM:API=0"), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
