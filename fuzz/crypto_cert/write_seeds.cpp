// Writes the seeds of the request, signature and validity targets into a folder (the corpus
// folder when run by hand), made by the library's own writers with new keys:
//
//   zolt_cert_seeds <corpus folder>
// The certificates of ../crypto_x509/corpus/x509 are added to the signature seeds by hand.
#include <string>

#include "../common/files.h"
#include "der.h"

using namespace fuzzcert;

namespace {

using fuzzfiles::put;

// The first call gets no buffer and returns the needed size negated. The second returns the offset
// at which the encoding starts, since it occupies the tail of the buffer, so the bytes before that
// offset are dropped. An empty result stands for a size of zero or less or a negative offset.
Bytes sign(const void* key, uint32_t flags, const Bytes& tbs) {
  int32_t need = -Zolt_x509_sign(key, flags, nullptr, tbs.data(), nullptr, 0);
  if (need <= 0) return {};
  Bytes out(static_cast<size_t>(need));
  int32_t at = Zolt_x509_sign(key, flags, nullptr, tbs.data(), out.data(), need);
  if (at < 0) return {};
  return Bytes(out.begin() + at, out.end());
}

// Sizes and trims its output as sign() does. A null attrs reaches the writer as a null pointer and
// makes a request without attributes, as the first request seed does.
Bytes request(const void* key, uint32_t flags, const Bytes& subject, const Bytes* attrs) {
  const uint8_t* a = attrs ? attrs->data() : nullptr;
  int32_t need = -Zolt_p10_encodeAndSign(key, flags, nullptr, subject.data(), a, nullptr, 0);
  if (need <= 0) return {};
  Bytes out(static_cast<size_t>(need));
  int32_t at = Zolt_p10_encodeAndSign(key, flags, nullptr, subject.data(), a, out.data(), need);
  if (at < 0) return {};
  return Bytes(out.begin() + at, out.end());
}

// The export fills the buffer from its start, so a positive result is the length to keep; zero or
// an error leaves the key empty.
Bytes spki_of(const void* key) {
  Bytes out(2048);
  int32_t n = Zolt_exportKey(key, ZOLT_KEY_SPKI, out.data(), static_cast<int32_t>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The text goes in unchecked, so a seed can carry an offset, a fraction or no seconds.
Bytes utc(const std::string& s) { return tlv(0x17, text(s)); }
Bytes gen(const std::string& s) { return tlv(0x18, text(s)); }

}  // namespace

int main(int argc, char** argv) {
  if (!fuzzfiles::take_folder(argc, argv)) return 2;
  void* rsa = nullptr;
  // One key plays two parts: the handle signs, and its encoded public half goes in front of the
  // signed element as the signer.
  Bytes rsa_pub = rsa_spki(&rsa, 512);
  void* dsa = nullptr;
  if (rsa_pub.empty() || Zolt_dsaKeyGen(&dsa, keygen_context(), nullptr, 512) != 0) return 1;
  Bytes dsa_pub = spki_of(dsa);

  const uint32_t sha1 = ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, md5 = ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5;
  Bytes subject = cn_name("request");
  const Bytes challenge = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07};
  // Built from the inside out: one attribute is a sequence of an identifier and a set holding one
  // text, and the 0xA0 tag wraps the attributes for the request.
  Bytes attrs = tlv(0xA0, tlv(0x30, cat({tlv(0x06, challenge), tlv(0x31, tlv(0x0C, text("pw")))})));
  Bytes req_sha1 = request(rsa, sha1, subject, nullptr);
  put("p10/rsa_sha1", req_sha1);
  put("p10/rsa_md5_attrs", request(rsa, md5, subject, &attrs));
  put("p10/dsa", request(dsa, 0, subject, &attrs));

  // Signer and signed element; the certificate signed here is the validity template's.
  Bytes tbs = tlv(0x30, cat({tlv(0xA0, {0x02, 0x01, 0x02}), {0x02, 0x01, 0x07}, sha1_rsa_alg(), cn_name("issuer"),
                             tlv(0x30, cat({utc("991231235959Z"), gen("20491231235959Z")})), cn_name("subject"),
                             rsa_pub}));
  // The leading 0 makes the verify target read a public key first and then the signed element, so
  // the key must match the one that signed.
  put("verify/key_request", cat({{0}, rsa_pub, req_sha1}));
  put("verify/key_md5", cat({{0}, rsa_pub, sign(rsa, md5, tbs)}));
  put("verify/key_dsa", cat({{0}, dsa_pub, sign(dsa, 0, tbs)}));

  put("validity/utc_gen", cat({{1}, utc("991231235959Z"), gen("20491231235959Z")}));
  // Both times need their offset taken off. The first has no seconds, and midnight on 1 January
  // 2000 at +0100 is 23:00 on 31 December 1999, so day, month, year and century all change.
  put("validity/offsets", cat({{1}, utc("0001010000+0100"), gen("20000301000000.123-0130")}));
  // Half past midnight on 1 March at +0100 is 23:30 on 29 February 2000, which comes out right
  // only if 2000 counts as a leap year.
  put("validity/leap", cat({{2}, gen("20000301003000+0100")}));
  // These sit on both sides of the two-digit year split in X.509: 49 means 2049 and 50 means 1950.
  put("validity/cert", cat({{0}, cert_with_times(utc("491231235959Z"), utc("500101000000Z"), rsa_pub)}));
  Zolt_dispose(&dsa);
  Zolt_dispose(&rsa);
  return 0;
}
