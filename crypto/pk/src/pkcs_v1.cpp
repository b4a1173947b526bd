// The private-key format library's conversions of the version-one RSA key encodings (see
// vn/mss_rsa.h) into DER: a SubjectPublicKeyInfo, or a PKCS#8 private key with the values
// that the encoding leaves out (e, d, n, qInv) recomputed from p, q, dP and dQ.
#include <cstdlib>
#include <vector>

#include "mss_internal.h"
#include "pk_internal.h"
#include "vn/mss_rsa.h"

namespace {

using mss::fail;
using mss::word;

// Rebuilds full key numbers from compact encodings and writes them as DER. Both converters read
// the header through v1_header, gather pointers to the numbers in a Zolt_material array and pass
// it to encode, which allocates the result that the caller must release. Computed numbers go
// through to_bytes into a holder that wipes its bytes when it goes out of scope, so it must
// outlive the encode call that points into it.
struct Bytes {
  std::vector<uint8_t> b;
  ~Bytes() { zolt::pk::wipe(b.data(), b.size()); }
};

// Gives the shortest big-endian form, with a single 00 byte for zero; the word 0x00010001 becomes
// 01 00 01.
Bytes to_bytes(const uint32_t* a, int32_t n) {
  Bytes out;
  int32_t len = bn_byteLen(a, n);
  out.b.resize((size_t)(len ? len : 1));
  zolt::pk::words_to_field(out.b.data(), (int32_t)out.b.size(), a, n);
  return out;
}

// Runs the encoder twice: with no buffer it returns the needed size as a negative number, then it
// fills the buffer from the end and returns where the data starts. With need = -100 and start = 3,
// 97 bytes are moved to the front, so the result begins at the malloc'd address.
int32_t encode(const char* routine, int32_t code, const Zolt_material* m, sec_buffer_t result) {
  int32_t need = Zolt_key_encodeMaterial(code, nullptr, 0, m);
  if (ZOLT_IS_ERROR(need)) return fail(MSS_E_ARGUMENT, mss::M500, routine, 1, (uint32_t)need);
  auto* buf = static_cast<uint8_t*>(std::malloc((size_t)-need));
  if (!buf) return fail(MSS_E_MEMORY, mss::M501, routine, -need);
  int32_t start = Zolt_key_encodeMaterial(code, buf, -need, m);
  int32_t size = -need - start;
  std::memmove(buf, buf + start, (size_t)size);
  *result = {size, buf};
  return 0;
}

// Header of a version-one encoding: the modulus bytes k, when the length matches `extra`.
bool v1_header(const sec_buffer_desc* material, uint8_t first, int32_t* k) {
  if (!material || !material->value || material->length < 3) return false;
  const auto* m = static_cast<const uint8_t*>(material->value);
  if (m[0] != first) return false;
  *k = ((m[1] << 8 | m[2]) + 7) / 8;
  // The bit count rounds up to bytes, so 02 00 is 512 bits and k = 64; a count of zero is refused.
  return *k > 0;
}

}  // namespace

extern "C" {

int32_t sec__generate_pub_spki(const sec_buffer_desc* material, sec_buffer_t result) {
  int32_t k;
  if (!result || !v1_header(material, 0x12, &k) || material->length != 3 + k + 2)
    return fail(MSS_E_ARGUMENT, mss::M500, "sec__generate_pub_spki", 1, word(material));
  const auto* m = static_cast<const uint8_t*>(material->value);
  uint32_t t = (uint32_t)(m[3 + k] << 8 | m[4 + k]);
  // t = 0 would put both bits of 2^t + 1 in the same place and leave e = 1. The upper bound keeps
  // e within 129 words.
  if (t == 0 || t > 4096) return fail(MSS_E_ARGUMENT, mss::M500, "sec__generate_pub_spki", 1, t);
  // e = 2^t + 1
  std::vector<uint32_t> e(t / 32 + 1, 0);
  bn_putBit(e.data(), (int32_t)t, 1);
  e[0] |= 1;
  Bytes eb = to_bytes(e.data(), (int32_t)e.size());
  Zolt_material mat[2] = {{m + 3, k}, {eb.b.data(), (int32_t)eb.b.size()}};
  return encode("sec__generate_pub_spki", 1, mat, result);
}

int32_t sec__generate_prv_crpld(const sec_buffer_desc* material, sec_buffer_t result) {
  int32_t k;
  // Four halves of k / 2 bytes follow the header: p, q, dP and dQ. For k = 64 the material is 3 +
  // 128 = 131 bytes.
  if (!result || !v1_header(material, 0x11, &k) || k % 2 || material->length != 3 + 2 * k)
    return fail(MSS_E_ARGUMENT, mss::M500, "sec__generate_prv_crpld", 1, word(material));
  const auto* m = static_cast<const uint8_t*>(material->value) + 3;
  const int32_t half = k / 2, h = (half + 3) / 4;
  std::vector<uint32_t> p(h), q(h), dp(h), dq(h), pm1(h), qm1(h), e(h), qinv(h), n(2 * h),
      phi(2 * h), d(2 * h);
  bn_readData(p.data(), h, m, half);
  bn_readData(q.data(), h, m + half, half);
  bn_readData(dp.data(), h, m + 2 * half, half);
  bn_readData(dq.data(), h, m + 3 * half, half);
  if (!(p[0] & 1) || !(q[0] & 1) || bn_trimDigits(dp.data(), h) == 0)
    return fail(MSS_E_ARGUMENT, mss::M500, "sec__generate_prv_crpld", 1, word(material));
  bn_sub_1(pm1.data(), p.data(), h, 1);
  bn_sub_1(qm1.data(), q.data(), h, 1);
  // e·dP = 1 mod (p - 1) and e is smaller than p - 1, so e is the inverse of dP.
  if (!bn_modinv(e.data(), dp.data(), h, pm1.data(), h))
    return fail(MSS_E_ARGUMENT, mss::M500, "sec__generate_prv_crpld", 1, word(material));
  // Small numbers show the steps: p = 11, q = 5 and dP = 7 gave e = 3, since 21 = 2 * 10 + 1. Then
  // n = 55, phi = 10 * 4 = 40, d = 27 as 81 = 2 * 40 + 1, and qInv = 9 as 45 = 4 * 11 + 1.
  bn_mul_n(n.data(), p.data(), q.data(), h);
  bn_mul_n(phi.data(), pm1.data(), qm1.data(), h);
  bn_modinv(d.data(), e.data(), h, phi.data(), 2 * h);
  bn_modinv(qinv.data(), q.data(), h, p.data(), h);
  Bytes nb = to_bytes(n.data(), 2 * h), eb = to_bytes(e.data(), h), db = to_bytes(d.data(), 2 * h),
        qib = to_bytes(qinv.data(), h);
  // The order is that of a PKCS#1 private key, n, e, d, p, q, dP, dQ, qInv, and must stay so; the
  // four given values point straight into the material.
  Zolt_material mat[8] = {{nb.b.data(), (int32_t)nb.b.size()},   {eb.b.data(), (int32_t)eb.b.size()},
                          {db.b.data(), (int32_t)db.b.size()},   {m, half},
                          {m + half, half},                      {m + 2 * half, half},
                          {m + 3 * half, half},                  {qib.b.data(), (int32_t)qib.b.size()}};
  int32_t r = encode("sec__generate_prv_crpld", 0, mat, result);
  // A plain vector frees its memory uncleared, so these are wiped by hand, at four bytes a word.
  for (auto* v : {&p, &q, &dp, &dq, &pm1, &qm1, &e, &qinv, &n, &phi, &d})
    zolt::pk::wipe(v->data(), v->size() * 4);
  return r;
}

}  // extern "C"
