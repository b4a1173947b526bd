// Key objects against the openssl command: keys it makes import and export again byte for
// byte, signatures cross-verify with `openssl dgst` both ways; and the importers' refusals,
// the key material pair, field lists, sizes and comparisons.
#include "pk_internal.h"
#include "pk_test_util.h"

namespace {

// Runs one command and fails the test with its text unless it exits with 0. ASSERT_EQ returns from
// this function, not from its caller, so after a failure the later commands still run and report
// their own errors.
void sh(const std::string& cmd) {
  int rc = 0;
  run(cmd, &rc);
  ASSERT_EQ(rc, 0) << cmd;
}

struct OpensslKeys : ::testing::Test {
  // One directory serves the whole suite, since making the keys is slow. It is a pointer so that
  // its lifetime runs from SetUpTestSuite to TearDownTestSuite and not over that of the program.
  static TempDir* dir;
  // The order matters: each command reads files that earlier ones wrote, so the PEM key comes
  // first and its DER forms follow. In the command strings / binds tighter than +, so each path is
  // built before it is joined to the text.
  static void SetUpTestSuite() {
    dir = new TempDir;
    const TempDir& d = *dir;
    sh("openssl genrsa -out " + d / "rsa.pem" + " 2048");
    sh("openssl pkcs8 -topk8 -nocrypt -in " + d / "rsa.pem" + " -outform DER -out " + d / "rsa8.der");
    sh("openssl rsa -in " + d / "rsa.pem" + " -traditional -outform DER -out " + d / "rsa1.der");
    sh("openssl rsa -in " + d / "rsa.pem" + " -pubout -outform DER -out " + d / "rsapub.der");
    sh("openssl rsa -in " + d / "rsa.pem" + " -pubout -out " + d / "rsapub.pem");
    sh("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
       "dsa_paramgen_q_bits:160 -out " + d / "dsap.pem");
    // The space inside "dsa.pem " separates the output path from the parameter file that follows
    // it. Without it the two paths would run together into one argument.
    sh("openssl gendsa -out " + d / "dsa.pem " + d / "dsap.pem");
    sh("openssl pkcs8 -topk8 -nocrypt -in " + d / "dsa.pem" + " -outform DER -out " + d / "dsa8.der");
    sh("openssl dsa -in " + d / "dsa.pem" + " -pubout -outform DER -out " + d / "dsapub.der");
    sh("openssl dsa -in " + d / "dsa.pem" + " -pubout -out " + d / "dsapub.pem");
    sh("openssl genpkey -genparam -algorithm DH -pkeyopt dh_paramgen_prime_len:512 -out " + d / "dhp.pem");
    sh("openssl genpkey -paramfile " + d / "dhp.pem" + " -out " + d / "dh.pem");
    sh("openssl pkey -in " + d / "dh.pem" + " -outform DER -out " + d / "dh8.der");
    sh("openssl pkey -in " + d / "dh.pem" + " -pubout -outform DER -out " + d / "dhpub.der");
    // The certificate and the request are both made from rsa.pem, so the public key in each must
    // equal rsapub.der.
    sh("openssl req -new -x509 -key " + d / "rsa.pem" + " -subj /CN=zolt -days 1 -outform DER -out " +
       d / "cert.der");
    sh("openssl req -new -key " + d / "rsa.pem" + " -subj /CN=zolt -outform DER -out " + d / "req.der");
    // No importer here takes an elliptic curve key. This one is well formed and serves to show a
    // refusal by algorithm.
    sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d / "ec.pem");
    sh("openssl pkcs8 -topk8 -nocrypt -in " + d / "ec.pem" + " -outform DER -out " + d / "ec8.der");
  }
  static void TearDownTestSuite() { delete dir; }
  Bytes file(const std::string& name) { return read_file(*dir / name); }
};
TempDir* OpensslKeys::dir = nullptr;

// Each file goes in by one form and must come out by the same form unchanged, which holds because
// DER has one encoding for a given value. Later steps derive public halves and parameters from the
// private keys and compare them with what openssl wrote.
TEST_F(OpensslKeys, ImportAndExportAgainByteForByte) {
  struct {
    const char* file;
    int32_t form, type, bits;
  } cases[] = {
      {"rsa8.der", ZOLT_KEY_PKCS8, ZOLT_T_RSA_PRIVATE, 2048}, {"rsa1.der", ZOLT_KEY_PKCS1, ZOLT_T_RSA_PRIVATE, 2048},
      {"rsapub.der", ZOLT_KEY_SPKI, ZOLT_T_RSA_PUBLIC, 2048}, {"dsa8.der", ZOLT_KEY_PKCS8, ZOLT_T_DSA_PRIVATE, 1024},
      {"dsapub.der", ZOLT_KEY_SPKI, ZOLT_T_DSA_PUBLIC, 1024}, {"dh8.der", ZOLT_KEY_PKCS8, ZOLT_T_DH_PRIVATE, 512},
      {"dhpub.der", ZOLT_KEY_SPKI, ZOLT_T_DH_PUBLIC, 512},
  };
  Ctx ctx;
  for (auto& c : cases) {
    Bytes der = file(c.file);
    ASSERT_FALSE(der.empty()) << c.file;
    Obj k;
    ASSERT_EQ(Zolt_importKey(&k, ctx, c.form, der.data(), (int32_t)der.size()), 0) << c.file;
    EXPECT_EQ(Zolt_getType(k), c.type) << c.file;
    // The second argument of getsize picks the unit: 1 gives bits, 0 gives bytes.
    EXPECT_EQ(getsize(k, 1), c.bits) << c.file;
    EXPECT_EQ(hex(export_key(k, c.form)), hex(der)) << c.file;
    // With no buffer, the export returns the needed length as a negative number, so a 294-byte
    // encoding gives -294.
    int32_t need = Zolt_exportKey(k, c.form, nullptr, 0);
    EXPECT_EQ(need, -(int32_t)der.size()) << c.file;
    // These two buffers bracket the limit: the exact size succeeds and returns the length, one
    // byte less returns -1. A negative capacity is a separate case, reported as a bad argument.
    Bytes exact(der.size()), tooSmall(der.size() - 1);
    EXPECT_EQ(Zolt_exportKey(k, c.form, exact.data(), (int32_t)exact.size()), (int32_t)der.size());
    EXPECT_EQ(Zolt_exportKey(k, c.form, tooSmall.data(), (int32_t)tooSmall.size()), -1);
    EXPECT_EQ(Zolt_exportKey(k, c.form, exact.data(), -1), ZOLT_ERR_ARGUMENT);
  }
  // Public halves from the private keys match the files openssl wrote.
  Obj rsa, dsa;
  Bytes r8 = file("rsa8.der"), d8 = file("dsa8.der");
  // A length of -1 stands in for the size here; the outer DER header says how long the data is.
  ASSERT_EQ(Zolt_importKey(&rsa, ctx, ZOLT_KEY_PKCS8, r8.data(), -1), 0);
  ASSERT_EQ(Zolt_importKey(&dsa, ctx, ZOLT_KEY_PKCS8, d8.data(), -1), 0);
  EXPECT_EQ(hex(export_key(rsa, ZOLT_KEY_SPKI)), hex(file("rsapub.der")));
  EXPECT_EQ(hex(export_key(dsa, ZOLT_KEY_SPKI)), hex(file("dsapub.der")));
  // Certificates and requests carry the same public key.
  for (auto [name, form] : {std::pair{"cert.der", ZOLT_KEY_CERT}, std::pair{"req.der", ZOLT_KEY_PKCS10}}) {
    Bytes d = file(name);
    Obj k;
    ASSERT_EQ(Zolt_importKey(&k, ctx, form, d.data(), (int32_t)d.size()), 0) << name;
    EXPECT_EQ(hex(export_key(k, ZOLT_KEY_SPKI)), hex(file("rsapub.der"))) << name;
    EXPECT_EQ(Zolt_equals(k, rsa), 0);  // public and private: different types
    EXPECT_EQ(Zolt_isKeyPair(k, rsa), 1);
  }
  // Domain parameters, from the keys, through form 7.
  Bytes params = export_key(dsa, ZOLT_KEY_PARAMS);
  Obj p;
  ASSERT_EQ(Zolt_importKey(&p, ctx, ZOLT_KEY_PARAMS, params.data(), (int32_t)params.size()), 0);
  EXPECT_EQ(Zolt_getType(p), ZOLT_T_DSA_PARAMS);
  // The parameters object and the private key have different types but share p, q and g, which
  // gives 2 and not the 3 of equal keys.
  EXPECT_EQ(Zolt_compare(p, dsa), 2);
  // A parameters object holds neither a public nor a private value, so both key forms are refused
  // even when just the size is asked for.
  EXPECT_EQ(Zolt_exportKey(p, ZOLT_KEY_SPKI, nullptr, 0), ZOLT_ERR_ENCODING);
  EXPECT_EQ(Zolt_exportKey(p, ZOLT_KEY_PKCS8, nullptr, 0), ZOLT_ERR_ENCODING);
  EXPECT_EQ(hex(export_key(p, ZOLT_KEY_PARAMS)), hex(params));
}

TEST_F(OpensslKeys, SignaturesCrossVerifyWithOpensslDgst) {
  Ctx ctx;
  const TempDir& d = *dir;
  Bytes msg = {'z', 'o', 'l', 't', '\n'};
  // openssl reads the message from this file while the library gets the same bytes from memory, so
  // both sides hash identical data.
  write_file(d / "msg", msg);
  struct {
    const char* key;
    const char* pub;
    const char* dgst;
    bool dsa;
  } cases[] = {{"rsa8.der", "rsapub.pem", "-sha256", false}, {"dsa8.der", "dsapub.pem", "-sha1", true}};
  for (auto& c : cases) {
    Bytes der = file(c.key);
    Obj k;
    ASSERT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS8, der.data(), (int32_t)der.size()), 0);
    // The sign calls take no output size, so the buffer must be large enough beforehand. A
    // 2048-bit RSA signature fills exactly 256 bytes; a DER DSA signature with a 160-bit q takes
    // at most 48.
    Bytes sig(256);
    int32_t n = c.dsa ? Zolt_dsaSign(k, ZOLT_DSA_HASH_DATA | ZOLT_DSA_DER, nullptr, msg.data(), (int32_t)msg.size(), sig.data())
                      : Zolt_rsaSign(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256 | ZOLT_HASH_DATA, nullptr, msg.data(),
                                     (int32_t)msg.size(), sig.data());
    ASSERT_GT(n, 0);
    // DER signatures vary in length, so the file must hold just the n bytes that were written.
    sig.resize((size_t)n);
    write_file(d / "sig", sig);
    int rc = 0;
    std::string out = run(std::string("openssl dgst ") + c.dgst + " -verify " + d / c.pub + " -signature " +
                          d / "sig " + d / "msg", &rc);
    // openssl reports a bad signature through its exit status; the captured output explains a
    // failure.
    EXPECT_EQ(rc, 0) << c.key << ": " << out;
    // The reverse: openssl signs, we verify.
    std::string priv = c.dsa ? d / "dsa.pem" : d / "rsa.pem";
    sh(std::string("openssl dgst ") + c.dgst + " -sign " + priv + " -out " + d / "osig " + d / "msg");
    Bytes osig = file("osig");
    // The handle holds the private key, so this also shows that a private key object can verify. A
    // good signature gives 1, not 0.
    int32_t v = c.dsa ? Zolt_dsaVerify(k, ZOLT_DSA_HASH_DATA | ZOLT_DSA_DER, nullptr, msg.data(),
                                       (int32_t)msg.size(), osig.data(), (int32_t)osig.size())
                      : Zolt_rsaVerify(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256 | ZOLT_HASH_DATA, nullptr, msg.data(),
                                       (int32_t)msg.size(), osig.data(), (int32_t)osig.size());
    EXPECT_EQ(v, 1) << c.key;
  }
}

// Every refusal uses the same k, which starts out null, so a failed import that stored a handle
// would show in the check on k.h.
TEST_F(OpensslKeys, RefusalsKeepTheHandle) {
  Ctx ctx;
  Bytes ec = file("ec8.der"), r8 = file("rsa8.der"), cert = file("cert.der");
  Obj k;
  EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS8, ec.data(), (int32_t)ec.size()), ZOLT_ERR_ALGORITHM);
  EXPECT_EQ(k.h, nullptr);
  Bytes v1 = r8;
  // Guards the fixed offset: the key is longer than 255 bytes, so its header takes four bytes, the
  // version's tag and length two more, and the value sits at index 6.
  ASSERT_EQ(v1[6], 0x00);  // 30 82 LL LL 02 01 00: the version
  v1[6] = 1;
  EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS8, v1.data(), (int32_t)v1.size()), ZOLT_ERR_FORMAT);
  EXPECT_EQ(Zolt_importKey(&k, ctx, 9, r8.data(), (int32_t)r8.size()), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_importKey(&k, nullptr, ZOLT_KEY_PKCS8, r8.data(), (int32_t)r8.size()), ZOLT_ERR_ARGUMENT);
  Bytes rsapub = file("rsapub.der");
  // Skipping the four header bytes of the SPKI lands on its AlgorithmIdentifier, which is valid
  // DER but names RSA, an algorithm without domain parameters.
  EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PARAMS, rsapub.data() + 4, -1), ZOLT_ERR_ARGUMENT);
  // Truncations never import and never read past the data.
  for (size_t n = 0; n + 1 < r8.size(); n += 97)
    EXPECT_LT(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS8, r8.data(), (int32_t)n), 0) << n;
  EXPECT_EQ(Zolt_key_decodeMaterial(cert.data(), (int32_t)cert.size(), nullptr), ZOLT_ERR_DATA);
  // A context is a valid object but not a key, hence an export error and not an argument error.
  EXPECT_EQ(Zolt_exportKey(ctx.c, ZOLT_KEY_SPKI, nullptr, 0), ZOLT_ERR_EXPORT);
}

// An OID with the same 32-bit hash as rsaEncryption is not rsaEncryption.
TEST(Keys, OidsAreComparedWhole) {
  // The twin has the same length as the real OID and differs in its last two bytes, 00 3e in place
  // of 01 01.
  Bytes rsa = unhex("06092a864886f70d010101"), twin = unhex("06092a864886f70d01003e");
  ASSERT_EQ(asn1_oidcrc(rsa.data()), asn1_oidcrc(twin.data()));
  Ctx ctx;
  Obj k;
  ASSERT_EQ(Zolt_rsaKeyGen(&k, ctx, 512, ASN1_v0), ZOLT_ERR_ARGUMENT);  // exponent 0
  // Exponents are passed as DER INTEGERs: tag 02, length 01, value 3.
  const uint8_t e[] = {0x02, 0x01, 0x03};
  ASSERT_EQ(Zolt_rsaKeyGen(&k, ctx, 512, e), 0);
  Bytes spki = export_key(k, ZOLT_KEY_SPKI);
  // Two hex digits make a byte, so the text position is halved. If nothing is found the result is
  // huge and the next assertion stops the test before the copy.
  size_t at = hex(spki).find(hex(rsa)) / 2;
  ASSERT_LT(at, spki.size());
  // Overwriting in place keeps all DER lengths valid, so the OID alone can cause the refusal.
  std::copy(twin.begin(), twin.end(), spki.begin() + (long)at);
  Obj pub;
  EXPECT_EQ(Zolt_importKey(&pub, ctx, ZOLT_KEY_SPKI, spki.data(), (int32_t)spki.size()), ZOLT_ERR_ALGORITHM);
  EXPECT_EQ(Zolt_key_decodeMaterial(spki.data(), (int32_t)spki.size(), nullptr), ZOLT_ERR_DATA);
}

// Builds an encoding from raw integer contents. The first call asks for the size as a negative
// number; the second fills the buffer from its end and returns the start offset. With a need of
// -100 the buffer has 108 bytes, the start is 8, and the last 100 bytes are returned. The material
// entries point into ints, which must outlive both calls.
Bytes encode(int32_t code, const std::vector<Bytes>& ints) {
  std::vector<Zolt_material> m;
  for (auto& b : ints) m.push_back({b.data(), (int32_t)b.size()});
  int32_t need = Zolt_key_encodeMaterial(code, nullptr, 0, m.data());
  Bytes out((size_t)-need + 8);
  int32_t start = Zolt_key_encodeMaterial(code, out.data(), (int32_t)out.size(), m.data());
  return Bytes(out.begin() + start, out.end());
}

TEST(Keys, MaterialAndDomainParameterLimits) {
  Ctx ctx;
  Obj dsa;
  ASSERT_EQ(Zolt_dsaKeyGen(&dsa, ctx, nullptr, 512), 0);
  Bytes spki = export_key(dsa, ZOLT_KEY_SPKI);
  Zolt_material m[8];
  // The decoder returns the code of the layout it recognised: 17 for a DSA public key, with p, q,
  // g and y in the first four entries. Further down, 16 is the private key and 18 the parameters.
  ASSERT_EQ(Zolt_key_decodeMaterial(spki.data(), -1, m), 17);
  std::vector<Bytes> ints;
  for (int i = 0; i < 4; i++) ints.emplace_back(m[i].data, m[i].data + m[i].len);
  EXPECT_EQ(hex(encode(17, ints)), hex(spki));
  // Material codes of the other layouts decode to themselves.
  Bytes pk8 = export_key(dsa, ZOLT_KEY_PKCS8), params = export_key(dsa, ZOLT_KEY_PARAMS);
  EXPECT_EQ(Zolt_key_decodeMaterial(pk8.data(), -1, m), 16);
  EXPECT_EQ(Zolt_key_decodeMaterial(params.data(), -1, m), 18);
  EXPECT_EQ(Zolt_key_encodeMaterial(5, nullptr, 0, m), ZOLT_ERR_ARGUMENT);
  // A 448-bit p and a 161-bit q.
  Bytes p56(57, 0xc1), q161 = Bytes(21, 0x81), g(8, 2), y(8, 3);
  // The leading zero keeps the INTEGER positive, since 0xc1 has its top bit set. That leaves 56
  // bytes, or 448 bits; in q161 a first byte of 1 before 20 more gives 1 + 160 bits.
  p56[0] = 0;
  q161[0] = 1;
  Obj k;
  Bytes small = encode(17, {p56, Bytes(20, 0x81), g, y});
  EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_SPKI, small.data(), -1), ZOLT_ERR_LENGTH);
  // This p has 512 bits, the size generated above, so that q is what the import objects to.
  Bytes p64(65, 0xc1);
  p64[0] = 0;
  Bytes wideq = encode(18, {p64, q161, g});
  EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PARAMS, wideq.data(), -1), ZOLT_ERR_DATA);
  EXPECT_EQ(k.h, nullptr);
}

// A field is two big-endian length bytes and then the value, so 0003c0ffee is the three bytes c0
// ff ee. The number of fields picks the key type: two make an RSA public key, three a DH one.
TEST(Keys, FieldLists) {
  Ctx ctx;
  struct {
    const char* hex;
    int32_t result;
  } cases[] = {
      {"0003c0ffee" "0001" "03", 0},                        // RSA n, e
      {"0001" "ff" "0001" "02" "0001" "05", 0},               // DH p, g, y
      {"0003c0ffee", ZOLT_ERR_LENGTH},                      // one field
      {"0001ff000102000105000107", ZOLT_ERR_LENGTH},        // four fields
      {"0005c0ffee", ZOLT_ERR_LENGTH},                      // runs past the data
      {"0003c0ffee00", ZOLT_ERR_LENGTH},                    // a stray byte
  };
  for (auto& c : cases) {
    Bytes d = unhex(c.hex);
    Obj k;
    int32_t r = Zolt_importKey(&k, ctx, ZOLT_KEY_FIELDS, d.data(), (int32_t)d.size());
    EXPECT_EQ(r, c.result) << c.hex;
    if (r == 0) {
      EXPECT_EQ(hex(export_key(k, ZOLT_KEY_FIELDS)), hex(d)) << c.hex;
    }
  }
}

TEST(Keys, SizesAndComparisons) {
  Ctx ctx;
  Obj a, b, dh1, dh2;
  const uint8_t e[] = {0x02, 0x03, 0x01, 0x00, 0x01};
  ASSERT_EQ(Zolt_rsaKeyGen(&a, ctx, 1024, e), 0);
  EXPECT_EQ(Zolt_getSize(a), 128);
  EXPECT_EQ(Zolt_getBitSize(a), 1024);
  Bytes pk1 = export_key(a, ZOLT_KEY_PKCS1);
  // b is a separate object built from the exported bytes, so equality below has to rest on the key
  // values and not on the handles.
  ASSERT_EQ(Zolt_importKey(&b, ctx, ZOLT_KEY_PKCS1, pk1.data(), -1), 0);
  EXPECT_EQ(Zolt_equals(a, b), 1);
  // The results seen in this test are 3 for equal keys or two nulls, 1 for two DH keys generated
  // with the same arguments, and 0 for different algorithms or a key against null.
  EXPECT_EQ(Zolt_compare(a, b), 3);
  EXPECT_EQ(Zolt_compare(nullptr, nullptr), 3);
  EXPECT_EQ(Zolt_compare(a, nullptr), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&dh1, ctx, nullptr, -1), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&dh2, ctx, nullptr, -1), 0);
  EXPECT_EQ(Zolt_equals(dh1, dh1), 1);
  EXPECT_EQ(Zolt_equals(dh1, dh2), 0);
  EXPECT_EQ(Zolt_compare(dh1, dh2), 1);
  EXPECT_EQ(Zolt_compare(a, dh1), 0);
  EXPECT_EQ(getsize(dh1, 0), 64);
  EXPECT_EQ(getsize(nullptr, 0), 0);
  void* sha = nullptr;
  ASSERT_GE(Zolt_shaInit(&sha, ctx), 0);
  EXPECT_EQ(getsize(sha, 0), 64);
  EXPECT_EQ(getsize(sha, 1), 512);
  // This handle is a plain pointer and not an Obj, so it is disposed of by hand.
  Zolt_dispose(&sha);
  // RSA has no domain parameters to export, just as the public key below has no private half.
  EXPECT_EQ(Zolt_exportKey(b, ZOLT_KEY_PARAMS, nullptr, 0), ZOLT_ERR_ENCODING);
  Bytes spki = export_key(a, ZOLT_KEY_SPKI);
  Obj pub;
  ASSERT_EQ(Zolt_importKey(&pub, ctx, ZOLT_KEY_SPKI, spki.data(), -1), 0);
  EXPECT_EQ(Zolt_exportKey(pub, ZOLT_KEY_PKCS8, nullptr, 0), ZOLT_ERR_ENCODING);
  // p, g = 7 and y, each with its two length bytes and no leading zero bytes.
  EXPECT_EQ(Zolt_exportKey(dh1, ZOLT_KEY_FIELDS, nullptr, 0),
            -(66 + 3 + 2 + bn_byteLen(static_cast<const zolt::pk::DlKey*>(dh1.h)->y, 16)));
}

}  // namespace
