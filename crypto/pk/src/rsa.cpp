// RSA: the raw operation (its arithmetic in rsa_ops.cpp), the encryption paddings (raw, PKCS#1
// v1.5 type 2, OAEP with SHA-1), the signature formats (raw, PKCS#1 v1.5 with DigestInfo,
// ISO/IEC 9796-1), key generation and the key-pair test.
#include <cstdlib>
#include <vector>

#include "pk_internal.h"

using zolt::pk::RsaKey;

extern "C" {

// Lays messages and digests out as blocks of the modulus length, runs them through one modular
// exponentiation, and undoes or checks the layout on the way back. Encrypt and sign build the
// block in scratch, pass it to _Zolt_rsa and wipe it; decrypt and verify call _Zolt_rsa first and
// inspect the result. The flags choose the padding and, for signatures, a selector that indexes
// both HASH_ALGS and kDigestInfos, so those tables must stay in step. Key generation fills the
// RsaKey that the private operation reads, and p and q must be final before anything is derived
// from them.
const uint8_t PERM[16] = {0xEE, 0x33, 0x55, 0x88, 0x99, 0x44, 0x22, 0xFF,
                          0x00, 0xDD, 0xBB, 0x66, 0x77, 0xAA, 0xCC, 0x11};
const uint8_t MD5_DIGEST_INFO[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t SHA1_DIGEST_INFO[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t SHA256_DIGEST_INFO[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t SHA384_DIGEST_INFO[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t SHA512_DIGEST_INFO[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const uint8_t MD5SHA_DIGEST_INFO[1] = {0};

}  // extern "C"

namespace {

struct DigestInfo {
  const uint8_t* prefix;
  int32_t plen;
  int32_t dlen;  // 0: any length (selector 0); -1: rejected (selector 1)
};

// Indexed by the hash selector from the flags, so row order is part of the interface. Row 7 has a
// prefix length of 0: its 36 bytes go into the block bare.
const DigestInfo kDigestInfos[8] = {
    {nullptr, 0, 0},
    {nullptr, 0, -1},
    {MD5_DIGEST_INFO, 18, 16},
    {SHA1_DIGEST_INFO, 15, 20},
    {SHA256_DIGEST_INFO, 19, 32},
    {SHA384_DIGEST_INFO, 19, 48},
    {SHA512_DIGEST_INFO, 19, 64},
    {MD5SHA_DIGEST_INFO, 0, 36},
};

// SHA-1 of the empty string, the label hash of OAEP.
const uint8_t kEmptySha1[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

// Null means the wrong key type. A private key also serves for public operations, since it carries
// n and e as well.
const RsaKey* rsa_of(const void* key, bool need_private) {
  int32_t t = Zolt_getType(key);
  if (t == ZOLT_T_RSA_PRIVATE || (!need_private && t == ZOLT_T_RSA_PUBLIC))
    return static_cast<const RsaKey*>(key);
  return nullptr;
}

// PERM entries hold the same nibble twice, so one lookup serves either half: for 0x12, PERM[1] =
// 0x33 gives 0x30 and PERM[2] = 0x55 gives 0x05, making 0x35.
uint8_t shadow(uint8_t x) { return (uint8_t)((PERM[x >> 4] & 0xF0) | (PERM[x & 15] & 0x0F)); }

// Hashes or takes the data as T; returns T's length or an error.
int32_t digest_input(uint32_t flags, const void* data, int32_t dlen, uint8_t* buf,
                     const uint8_t** T) {
  // Without the hash flag T points straight at the caller's data and buf stays untouched, so T is
  // valid only as long as both are.
  if (!(flags & ZOLT_HASH_DATA)) {
    *T = static_cast<const uint8_t*>(data);
    return dlen;
  }
  uint32_t sel = flags & ZOLT_RSA_HASH_MASK;
  // Selectors 0 and 1 name no algorithm; they make sense only for data that is already a digest.
  if (sel < 2 || !HASH_ALGS[sel]) return ZOLT_ERR_ARGUMENT;
  int32_t r = HASH_ALGS[sel](nullptr, data, dlen, buf);
  if (r < 0) return r;
  *T = buf;
  return r;
}

// The ISO/IEC 9796-1 representative of T in k bytes for a modulus of L bits.
void iso9796_representative(uint8_t* out, int32_t k, int32_t L, const uint8_t* T, int32_t z) {
  for (int32_t pos = k - 1, i = 0; pos >= 0; pos--, i++) {
    // The data repeats from its last byte once it runs out. z must not be 0 here, or the remainder
    // divides by zero; sign and verify refuse that beforehand.
    int32_t pair = (i / 2) % z;  // 0 for t_z
    uint8_t t = T[z - 1 - pair];
    out[pos] = (i % 2 == 0) ? t : shadow(t);
  }
  // Marks where the data ends: this is the shadow byte of T[0] in its first, rightmost copy. The
  // callers' bound 16z <= L + 4 keeps the index from going negative; with L = 512 and z = 32 it is
  // exactly 0.
  out[k - 2 * z] ^= 0x01;
  // Exactly L - 1 bits with the top one set: clear bits L-1 and up, set bit L-2.
  for (int32_t bit = L - 1; bit < 8 * k; bit++) out[k - 1 - bit / 8] &= (uint8_t)~(1u << (bit % 8));
  // For L = 1024 and k = 128 the loop above cleared bit 1023, and this sets bit 1022, so the value
  // stays below the modulus.
  int32_t b = L - 2;
  out[k - 1 - b / 8] |= (uint8_t)(1u << (b % 8));
  // Moves the low nibble of the last byte up and puts 6 below it, so 0xAB becomes 0xB6. _Zolt_rsa
  // looks for that 6 when it opens a signature.
  out[k - 1] = (uint8_t)(out[k - 1] * 16 + 6);
}

// Draws again on a zero byte, because decryption takes the first zero after the header as the end
// of the padding. A negative result from the generator is passed on as the error.
int32_t nonzero_random(void* context, uint8_t* out, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    int32_t b;
    do {
      b = Zolt_rngByte(context);
      if (b < 0) return b;
    } while ((uint8_t)b == 0);
    out[i] = (uint8_t)b;
  }
  return 0;
}

int32_t read_exponent(const uint8_t* e, uint32_t* words, int32_t* count) {
  if (!e) return ZOLT_ERR_ARGUMENT;
  // e[0] is not looked at; e[1] is a one-octet length and the value follows. At most 127 bytes get
  // through, which fit the 32 words (128 bytes) of the caller's array.
  int32_t len = e[1];
  if (len > 0x7f || len == 0) return ZOLT_ERR_ARGUMENT;
  int32_t n = bn_readData(words, 32, e + 2, len);
  if (n <= 0) return ZOLT_ERR_ARGUMENT;
  // An even exponent (or 1) never meets gcd(e, p - 1) = 1 with a usable key: refuse it
  // rather than search forever.
  if ((words[0] & 1) == 0 || (n == 1 && words[0] == 1)) return ZOLT_ERR_ARGUMENT;
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

// Bit 0x01 of op selects the private exponent and bit 0x40 the ISO/IEC 9796-1 choice between m and
// n - m. Both buffers hold k bytes, and in is read completely before out is written. Returns k or
// a negative error.
int32_t _Zolt_rsa(const void* keyp, int32_t op, uint8_t* out, const uint8_t* in) {
  const RsaKey* key = static_cast<const RsaKey*>(keyp);
  const int32_t nw = key->nw, k = key->k;
  BN_SCRATCH(y, nw);
  BN_SCRATCH(m, nw);
  // Only values below n are accepted, as y and y + n would give the same result. The leading zero
  // byte of the PKCS#1 and OAEP blocks keeps them under this limit.
  if (bn_readData(y, nw, in, k) < 0 || bn_cmp(y, key->n, nw) >= 0) return ZOLT_ERR_SIZE;
  bool priv = op & 0x01;
  if (priv)
    zolt::pk::rsa_private(key, m, y);
  else
    zolt::pk::rsa_public(key, m, y);
  if (op & 0x40) {
    BN_SCRATCH(alt, nw);
    bn_sub_n(alt, key->n, m, nw);
    // Signing keeps the smaller of s and n - s. As e is odd, opening n - s gives n minus the
    // representative, which the public branch has to turn back.
    if (priv) {
      // A representative ends in nibble 6. With n odd, n minus it is odd and cannot end in 6, so
      // this test tells the two apart.
      if (bn_cmp(alt, m, nw) < 0) bn_copy(m, alt, nw);
    } else if ((m[0] & 15) != 6) {
      bn_copy(m, alt, nw);
    }
  }
  zolt::pk::words_to_field(out, k, m, nw);
  zolt::pk::wipe(m, 4 * (size_t)nw);
  return k;
}

// The mask is XORed into buf, so the same call both applies and removes it.
void _Zolt_MGF1(uint8_t* buf, int32_t len, const uint8_t* seed, int32_t seedlen) {
  std::vector<uint8_t> in((size_t)seedlen + 4);
  std::memcpy(in.data(), seed, (size_t)seedlen);
  uint8_t h[20];
  // One SHA-1 block covers 20 bytes: a len of 107 takes six rounds, the last giving 7 bytes. The
  // counter stays below 256 because only its lowest byte is ever set.
  for (int32_t done = 0, i = 0; done < len && i < 256; i++) {
    in[(size_t)seedlen] = 0;
    in[(size_t)seedlen + 1] = 0;
    in[(size_t)seedlen + 2] = 0;
    in[(size_t)seedlen + 3] = (uint8_t)i;
    Zolt_sha(nullptr, in.data(), seedlen + 4, h);
    for (int32_t j = 0; j < 20 && done < len; j++) buf[done++] ^= h[j];
  }
  zolt::pk::wipe(in.data(), in.size());
}

int32_t Zolt_rsaEncrypt(const void* keyp, uint32_t flags, void*, const void* data, int32_t dlen,
                        uint8_t* out) {
  const RsaKey* key = rsa_of(keyp, false);
  if (!key) return ZOLT_ERR_TYPE;
  if (flags & ~(uint32_t)ZOLT_RSA_PAD_MASK) return ZOLT_ERR_ARGUMENT;
  uint32_t mode = flags & ZOLT_RSA_PAD_MASK;
  if (mode == ZOLT_RSA_ISO9796) return ZOLT_ERR_ARGUMENT;
  const int32_t k = key->k;
  // A null out asks for the output size; the data arguments are not examined in that case.
  if (!out) return k;
  if (dlen < 0 || (dlen > 0 && !data)) return ZOLT_ERR_ARGUMENT;
  if (dlen > k) return ZOLT_ERR_SIZE;
  const uint8_t* M = static_cast<const uint8_t*>(data);
  void* ctx = Zolt_getContext(keyp);
  // Rounded up to whole words: k = 129 reserves 33 words, or 132 bytes.
  BN_SCRATCH(block32, (k + 3) / 4);
  uint8_t* block = reinterpret_cast<uint8_t*>(block32);
  int32_t r = 0;
  // Zeros in front keep the numeric value. No random bytes are needed, so this mode does not check
  // the context; a full-length block not below n fails in _Zolt_rsa.
  if (mode == ZOLT_RSA_RAW) {
    std::memset(block, 0, (size_t)(k - dlen));
    std::memcpy(block + k - dlen, M, (size_t)dlen);
  } else if (mode == ZOLT_RSA_PKCS1) {
    // Three fixed bytes plus at least nine random ones: with k = 128 the message may have up to
    // 116 bytes.
    if (k - dlen < 12) return ZOLT_ERR_SIZE;
    if (!zolt::pk::is_sw_context(ctx)) return ZOLT_ERR_TYPE;
    block[0] = 0;
    block[1] = 2;
    r = nonzero_random(ctx, block + 2, k - dlen - 3);
    if (r < 0) return r;
    block[k - dlen - 1] = 0;
    std::memcpy(block + k - dlen, M, (size_t)dlen);
  } else {  // OAEP
    // The overhead is a zero byte, a 20-byte seed, the 20-byte label hash and the 01 marker, 42 in
    // all; k = 128 leaves 86 bytes for the message.
    if (dlen + 42 > k) return ZOLT_ERR_LENGTH;
    if (!zolt::pk::is_sw_context(ctx)) return ZOLT_ERR_TYPE;
    block[0] = 0;
    r = Zolt_rng(ctx, block + 1, 20);
    if (r < 0) return r;
    std::memcpy(block + 21, kEmptySha1, 20);
    // Reaches one byte into the marker's place, which the next line fills; with the longest
    // message that is the only byte cleared.
    std::memset(block + 41, 0, (size_t)(k - 41 - dlen));
    block[k - dlen - 1] = 1;
    std::memcpy(block + k - dlen, M, (size_t)dlen);
    // The order matters: the data part is masked from the clear seed, then the seed from the
    // masked data part. Decryption has to run the two calls the other way round.
    _Zolt_MGF1(block + 21, k - 21, block + 1, 20);
    _Zolt_MGF1(block + 1, 20, block + 21, k - 21);
  }
  r = _Zolt_rsa(key, 0, out, block);
  zolt::pk::wipe(block, (size_t)k);
  return r;
}

int32_t Zolt_rsaDecrypt(const void* keyp, uint32_t flags, void*, const void* in, int32_t inlen,
                        uint8_t* out) {
  int32_t t = Zolt_getType(keyp);
  if (t != ZOLT_T_RSA_PRIVATE) return ZOLT_ERR_TYPE;
  const RsaKey* key = static_cast<const RsaKey*>(keyp);
  if (flags & ~(uint32_t)ZOLT_RSA_PAD_MASK) return ZOLT_ERR_ARGUMENT;
  uint32_t mode = flags & ZOLT_RSA_PAD_MASK;
  if (mode == ZOLT_RSA_ISO9796) return ZOLT_ERR_ARGUMENT;
  const int32_t k = key->k;
  // out must have room for k bytes even when the message is short, since the whole block is
  // decrypted into it.
  if (!out) return k;
  if (inlen != k || !in) return ZOLT_ERR_SIZE;
  int32_t r = _Zolt_rsa(key, 1, out, static_cast<const uint8_t*>(in));
  if (r < 0) return r;
  if (mode == ZOLT_RSA_RAW) return k;
  int32_t start;
  if (mode == ZOLT_RSA_PKCS1) {
    // 00 02, at least 8 non-zero bytes, 00, message. Scanned in full whatever the bytes are,
    // and a failure is an error (an empty message is a valid plaintext).
    uint32_t bad = out[0] | (out[1] ^ 2u);
    int32_t sep = 0;
    for (int32_t i = 2; i < k; i++) {
      uint32_t zero = out[i] == 0;
      // True only at the first zero byte, so later zeros inside the message do not move sep.
      uint32_t first = zero & (sep == 0);
      sep = first ? i : sep;
    }
    // Eight padding bytes occupy 2 to 9, so the separator is at 10 or later. With no separator sep
    // is still 0 and fails here too.
    bad |= (uint32_t)(sep < 10);
    if (bad) {
      zolt::pk::wipe(out, (size_t)k);
      return ZOLT_ERR_DATA;
    }
    start = sep + 1;
  } else {  // OAEP
    if (k < 42) return ZOLT_ERR_DATA;
    // The seed must be recovered first, because the mask over the rest was made from it.
    _Zolt_MGF1(out + 1, 20, out + 21, k - 21);
    _Zolt_MGF1(out + 21, k - 21, out + 1, 20);
    uint32_t bad = out[0] | (uint32_t)(std::memcmp(out + 21, kEmptySha1, 20) != 0);
    // The data part starts at 21 and its label hash ends at 40, so the zero filler, which may be
    // empty, starts at 41.
    int32_t i = 41;
    while (i < k && out[i] == 0) i++;
    bad |= (uint32_t)(i >= k) | (uint32_t)(i < k && out[i] != 1);
    if (bad) {
      zolt::pk::wipe(out, (size_t)k);
      return ZOLT_ERR_DATA;
    }
    start = i + 1;
  }
  int32_t len = k - start;
  // Source and target overlap in the same buffer, hence memmove. The bytes behind the message are
  // then wiped, so nothing of the padding or of the old copy remains.
  std::memmove(out, out + start, (size_t)len);
  zolt::pk::wipe(out + len, (size_t)(k - len));
  return len;
}

int32_t Zolt_rsaSign(const void* keyp, uint32_t flags, void*, const void* data, int32_t dlen,
                     uint8_t* out) {
  if (Zolt_getType(keyp) != ZOLT_T_RSA_PRIVATE) return ZOLT_ERR_TYPE;
  const RsaKey* key = static_cast<const RsaKey*>(keyp);
  if (flags & ~(uint32_t)(ZOLT_RSA_PAD_MASK | ZOLT_RSA_HASH_MASK | ZOLT_HASH_DATA))
    return ZOLT_ERR_ARGUMENT;
  uint32_t mode = flags & ZOLT_RSA_PAD_MASK;
  if (mode == ZOLT_RSA_OAEP) return ZOLT_ERR_ARGUMENT;
  const int32_t k = key->k;
  if (!out) return k;
  if (dlen < 0 || (dlen > 0 && !data)) return ZOLT_ERR_ARGUMENT;
  uint8_t digest[64];
  const uint8_t* T;
  // z is the length of what gets signed: dlen for data taken as it is, the hash's output length
  // otherwise.
  int32_t z = digest_input(flags, data, dlen, digest, &T);
  if (z < 0) return z;
  if (z > k) return ZOLT_ERR_ARGUMENT;
  BN_SCRATCH(block32, (k + 3) / 4);
  uint8_t* block = reinterpret_cast<uint8_t*>(block32);
  int32_t op = 1;
  if (mode == ZOLT_RSA_RAW) {
    std::memset(block, 0, (size_t)(k - z));
    std::memcpy(block + k - z, T, (size_t)z);
  } else if (mode == ZOLT_RSA_PKCS1) {
    const DigestInfo& di = kDigestInfos[flags & ZOLT_RSA_HASH_MASK];
    if (di.dlen < 0) return ZOLT_ERR_ARGUMENT;
    // Data passed as a finished digest must have the length its selector promises; selector 0 has
    // dlen 0 and takes any length without a prefix.
    if (di.dlen > 0 && z != di.dlen) return ZOLT_ERR_ARGUMENT;
    int32_t body = di.plen + z;
    if (body > k) return ZOLT_ERR_SIZE;
    if (k - body - 1 < 11) return ZOLT_ERR_SIZE;
    block[0] = 0;
    block[1] = 1;
    // For SHA-256 and k = 128, body is 19 + 32 = 51: 74 bytes of FF from index 2, the zero at 76
    // and the prefix at 77.
    std::memset(block + 2, 0xFF, (size_t)(k - body - 3));
    block[k - body - 1] = 0;
    if (di.plen) std::memcpy(block + k - body, di.prefix, (size_t)di.plen);
    std::memcpy(block + k - z, T, (size_t)z);
  } else {  // ISO/IEC 9796-1
    int32_t L = bn_bitLen(key->n, key->nw);
    // The data may fill about half the modulus, as each byte is paired with its shadow: 32 bytes
    // for L = 512.
    if (z == 0 || 16 * z > L + 4) return ZOLT_ERR_SIZE;
    iso9796_representative(block, k, L, T, z);
    op |= 0x40;
  }
  int32_t r = _Zolt_rsa(key, op, out, block);
  zolt::pk::wipe(block, (size_t)k);
  zolt::pk::wipe(digest, sizeof digest);
  return r;
}

// 1 means the signature matches and 0 that it does not; negative codes report a bad key type, bad
// flags, a failed hash or an ISO/IEC 9796-1 length out of range. Callers must compare with 1, as
// an error is also non-zero.
int32_t Zolt_rsaVerify(const void* keyp, uint32_t flags, void*, const void* data, int32_t dlen,
                       const void* sig, int32_t siglen) {
  const RsaKey* key = rsa_of(keyp, false);
  if (!key) return ZOLT_ERR_TYPE;
  if (flags & ~(uint32_t)(ZOLT_RSA_PAD_MASK | ZOLT_RSA_HASH_MASK | ZOLT_HASH_DATA))
    return ZOLT_ERR_ARGUMENT;
  uint32_t mode = flags & ZOLT_RSA_PAD_MASK;
  if (mode == ZOLT_RSA_OAEP) return ZOLT_ERR_ARGUMENT;
  const DigestInfo& di = kDigestInfos[flags & ZOLT_RSA_HASH_MASK];
  if (mode == ZOLT_RSA_PKCS1 && di.dlen < 0) return ZOLT_ERR_ARGUMENT;
  const int32_t k = key->k;
  if (siglen != k || !sig) return 0;
  if (dlen < 0 || (dlen > 0 && !data)) return 0;
  uint8_t digest[64];
  const uint8_t* T;
  int32_t z = digest_input(flags, data, dlen, digest, &T);
  if (z < 0) return z;
  BN_SCRATCH(block32, (k + 3) / 4);
  uint8_t* B = reinterpret_cast<uint8_t*>(block32);
  int32_t op = mode == ZOLT_RSA_ISO9796 ? 0x40 : 0;
  if (_Zolt_rsa(key, op, B, static_cast<const uint8_t*>(sig)) < 0) return 0;
  if (mode == ZOLT_RSA_PKCS1) {
    if (B[0] != 0 || B[1] != 1) return 0;
    int32_t i = 2;
    while (i < k && B[i] == 0xFF) i++;
    // Requires at least eight FF bytes, closed by a zero inside the block.
    if (i >= k || B[i] != 0 || i < 10) return 0;
    i++;
    int32_t rest = k - i;
    if (di.dlen > 0) {
      // The length must match exactly, so no bytes can follow the digest or be hidden between it
      // and the prefix.
      if (rest != di.plen + di.dlen) return 0;
      if (di.plen && std::memcmp(B + i, di.prefix, (size_t)di.plen) != 0) return 0;
      i += di.plen;
      rest -= di.plen;
    }
    // Comparing lengths first keeps memcmp inside the block.
    return rest == z && std::memcmp(B + i, T, (size_t)z) == 0 ? 1 : 0;
  }
  if (mode == ZOLT_RSA_ISO9796) {
    int32_t L = bn_bitLen(key->n, key->nw);
    if (z == 0 || 16 * z > L + 4) return ZOLT_ERR_SIZE;
    BN_SCRATCH(rep32, (k + 3) / 4);
    uint8_t* rep = reinterpret_cast<uint8_t*>(rep32);
    // Rebuilds the expected block and compares all of it, so redundancy, marker and padding bits
    // are checked without being parsed.
    iso9796_representative(rep, k, L, T, z);
    return std::memcmp(rep, B, (size_t)k) == 0 ? 1 : 0;
  }
  // Skips at most k - z zeros, so a T that itself begins with zero bytes keeps them. If z exceeds
  // k the loop does not run and the length test fails.
  int32_t i = 0;
  while (i < k - z && B[i] == 0) i++;
  return k - i == z && std::memcmp(B + i, T, (size_t)z) == 0 ? 1 : 0;
}

int32_t Zolt_rsaKeyGen(void** handle, void* context, int32_t bits, const uint8_t* e) {
  // An even size splits into two primes of equal length.
  if (!zolt::pk::is_sw_context(context) || bits < 33 || bits % 2) return ZOLT_ERR_ARGUMENT;
  uint32_t ewords[32];
  int32_t ew;
  int32_t r = read_exponent(e, ewords, &ew);
  if (r < 0) return r;
  const int32_t half = bits / 2;
  const int32_t nw = (bits + 31) / 32, h = (half + 31) / 32;
  RsaKey* key = zolt::pk::new_rsa(handle, context, ZOLT_T_RSA_PRIVATE, nw, ew, h);
  if (!key) return ZOLT_ERR_MEMORY;
  key->k = (bits + 7) / 8;
  bn_copy(key->e, ewords, ew);
  const int32_t t = half < 512 ? -80 : -12;
  BN_SCRATCH(pm1, h);
  uint32_t* primes[2] = {key->p, key->q};
  for (int which = 0; which < 2; which++) {
    uint32_t* x = primes[which];
    for (;;) {
      r = zolt::pk::random_words(x, h, context);
      if (r < 0) {
        // The key object already exists at this point, so it has to be released through the
        // handle.
        Zolt_dispose(handle);
        return r;
      }
      // Cuts the random value to half bits: half = 1000 keeps 8 bits of the top word. A multiple
      // of 32 must skip this, as the mask would come out as 0.
      if (half % 32) x[h - 1] &= (1u << (half % 32)) - 1;
      // With the top two bits set both primes are at least 0.75 * 2^half, and their product at
      // least 0.5625 * 2^bits, so n has exactly the requested length and k fits it.
      bn_putBit(x, half - 1, 1);
      bn_putBit(x, half - 2, 1);
      if (!bn_findPrime(x, h, half, t, zolt::pk::rng_byte, context)) continue;
      bn_sub_1(pm1, x, h, 1);
      // Without gcd(e, p - 1) = 1 there would be no inverse d.
      if (!bn_gcdEq1(ewords, ew, pm1, h)) continue;
      // Two equal primes would make a modulus that is a square, trivially factored.
      if (which == 1 && bn_cmp(key->p, key->q, h) == 0) continue;
      break;
    }
  }
  // Puts the larger prime in p. This has to precede dP, dQ, qInv and the Montgomery values, which
  // are tied to the position of each prime.
  if (bn_cmp(key->p, key->q, h) < 0) {
    for (int32_t i = 0; i < h; i++) std::swap(key->p[i], key->q[i]);
  }
  BN_SCRATCH(qm1, h);
  BN_SCRATCH(phi, 2 * h);
  bn_sub_1(pm1, key->p, h, 1);
  bn_sub_1(qm1, key->q, h, 1);
  bn_mul_n(phi, pm1, qm1, h);
  BN_SCRATCH(d, 2 * h);
  bn_modinv(d, ewords, ew, phi, 2 * h);
  bn_clear(key->d, nw);
  // nw can be smaller than 2h: 1056 bits give nw = 33 and h = 17. d is below phi and so fits in nw
  // words; the top word dropped is zero.
  bn_copy(key->d, d, nw < 2 * h ? nw : 2 * h);
  bn_div_qr(nullptr, key->dP, d, 2 * h, pm1, bn_trimDigits(pm1, h));
  bn_div_qr(nullptr, key->dQ, d, 2 * h, qm1, bn_trimDigits(qm1, h));
  bn_modinv(key->qInv, key->q, h, key->p, h);
  BN_SCRATCH(n, 2 * h);
  bn_mul_n(n, key->p, key->q, h);
  bn_copy(key->n, n, nw);
  bn_montgomeryParams(key->mp, key->p, h, 3);
  bn_montgomeryParams(key->mq, key->q, h, 3);
  // These temporaries would reveal the private key. n is public and is left alone.
  zolt::pk::wipe(d, 8 * (size_t)h);
  zolt::pk::wipe(phi, 8 * (size_t)h);
  zolt::pk::wipe(pm1, 4 * (size_t)h);
  zolt::pk::wipe(qm1, 4 * (size_t)h);
  return 0;
}

// Needs one private and one public key of the same algorithm, in either order; two private or two
// public keys give 0.
int32_t Zolt_isKeyPair(const void* a, const void* b) {
  int32_t ta = Zolt_getType(a), tb = Zolt_getType(b);
  if (!a || !b) return 0;
  if ((ta == ZOLT_T_RSA_PRIVATE && tb == ZOLT_T_RSA_PUBLIC) ||
      (ta == ZOLT_T_RSA_PUBLIC && tb == ZOLT_T_RSA_PRIVATE)) {
    const RsaKey* x = static_cast<const RsaKey*>(a);
    const RsaKey* y = static_cast<const RsaKey*>(b);
    // Compares the moduli only, not the exponents. The word counts are checked first so that
    // bn_cmp reads the same length from both.
    return x->nw == y->nw && bn_cmp(x->n, y->n, x->nw) == 0;
  }
  if ((ta == ZOLT_T_DSA_PRIVATE && tb == ZOLT_T_DSA_PUBLIC) ||
      (ta == ZOLT_T_DSA_PUBLIC && tb == ZOLT_T_DSA_PRIVATE)) {
    const auto* x = static_cast<const zolt::pk::DlKey*>(a);
    const auto* y = static_cast<const zolt::pk::DlKey*>(b);
    return x->pw == y->pw && bn_cmp(x->y, y->y, x->pw) == 0;
  }
  return 0;
}

}  // extern "C"
