/* Zolt public-key half: big numbers and primes, RSA, DSA, Diffie-Hellman, the ASN.1 format-
 * string engine and DER utilities, and key objects with their import and export.
 *
 * Results follow the library convention of vn/zolt.h: non-negative on success, a ZOLT_ERR_
 * code on failure, and (formatting calls only) any other negative value is a size shortfall.
 * Big numbers are arrays of 32-bit words, least significant first, with separate counts. */
#ifndef VN_ZOLT_PK_H
#define VN_ZOLT_PK_H

#include <stddef.h>
#include <stdint.h>

#include "vn/zolt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Big numbers ---------------------------------------------------------------------- */
/* Byte source of the random draws: returns a byte in its low 8 bits, or a negative error. */
typedef int32_t (*bn_byteSource)(void *context);

extern const uint8_t byte_lszb[256];
extern const uint16_t smallPrimes[1025];

/* Both operands span n words, so numbers of different lengths must have their trimmed word counts
   compared first, as bn_gcdEq1 does. With n = 0 the result is 0, meaning equal. */
int32_t bn_cmp(const uint32_t *a, const uint32_t *b, int32_t n);
/* Returns the carry out of word n - 1. With n = 0 nothing is written and w itself comes back as
   the carry. r may be the same array as a. */
uint32_t bn_add_1(uint32_t *r, const uint32_t *a, int32_t n, uint32_t w);
/* Returns the borrow left after word n - 1, or w itself when n = 0. r may be the same array as a. */
uint32_t bn_sub_1(uint32_t *r, const uint32_t *a, int32_t n, uint32_t w);
uint32_t bn_add_n(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t n);
uint32_t bn_sub_n(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t n);
/* Needs n >= m: the low m words are added pairwise, then the carry runs through the remaining n -
   m words of a. Returns the final carry, which does not fit in r. */
uint32_t bn_add_nm(uint32_t *r, const uint32_t *a, int32_t n, const uint32_t *b, int32_t m);
uint32_t bn_sub_nm(uint32_t *r, const uint32_t *a, int32_t n, const uint32_t *b, int32_t m);
/* Adds a·w onto r in place and returns the word that belongs at r[n]. The caller must add or store
   it, otherwise the product is cut short. */
uint32_t bn_addmul_1(uint32_t *r, const uint32_t *a, int32_t n, uint32_t w);
uint32_t bn_submul_1(uint32_t *r, const uint32_t *a, int32_t n, uint32_t w);
/* r receives n + m words and must not overlap a or b, because it is cleared before either operand
   is read. */
void bn_mul_nm(uint32_t *r, const uint32_t *a, int32_t n, const uint32_t *b, int32_t m);
void bn_mul_n(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t n);
void bn_sqr_n(uint32_t *r, const uint32_t *a, int32_t n);
/* r receives 2n words. An odd n is accepted but runs the schoolbook product, since the split needs
   two equal halves. */
void bn_karatsuba_mul_n(uint32_t *r, const uint32_t *a, const uint32_t *b, int32_t n);
void bn_karatsuba_sqr_n(uint32_t *r, const uint32_t *a, int32_t n);
/* w must not be zero, because each step divides by it. */
uint32_t bn_mod_1(const uint32_t *a, int32_t n, uint32_t w);
/* s must lie in 1..31, since the complementary shift by 32 - s is undefined for s = 0. The bits
   that fall out come back at the top of the returned word, while bn_lshift returns them at the
   bottom. */
uint32_t bn_rshift(uint32_t *r, const uint32_t *a, int32_t n, int32_t s);
uint32_t bn_lshift(uint32_t *r, const uint32_t *a, int32_t n, int32_t s);
int32_t bn_bitLen(const uint32_t *a, int32_t n);
int32_t bn_byteLen(const uint32_t *a, int32_t n);
/* Returns the count of words up to the highest nonzero one, and 0 for the value zero. Division
   needs this count for its divisor. */
int32_t bn_trimDigits(const uint32_t *a, int32_t n);
void bn_putBit(uint32_t *a, int32_t i, int32_t v);
void bn_clear(uint32_t *a, int32_t n);
/* Copies from the top word down, so overlapping arrays are fine only when r lies at or above a.
   bn_move picks the direction itself. */
void bn_copy(uint32_t *r, const uint32_t *a, int32_t n);
void bn_move(uint32_t *r, const uint32_t *a, int32_t n);
/* 0, or the byte source's error. */
int32_t bn_random(uint32_t *r, int32_t n, int32_t bits, bn_byteSource source, void *context);
/* Reads big-endian bytes and returns the trimmed word count, 0 for the value zero, or -1 when the
   value needs more than n words. */
int32_t bn_readData(uint32_t *r, int32_t n, const uint8_t *bytes, int32_t len);
/* With field > 0, out is the start of a field of that width, and null means the value is too long
   for it. Otherwise out points just past the end of the room, the bytes are written backwards, and
   the result points at the first one. */
uint8_t *bn_writeData(uint8_t *out, int32_t field, const uint32_t *a, int32_t n);
/* q (alen - mlen + 1 words) and r (mlen words) may each be null. */
void bn_div_qr(uint32_t *q, uint32_t *r, const uint32_t *a, int32_t alen, const uint32_t *m,
               int32_t mlen);
/* r has mlen words and may be the same array as a or b, since the product is formed in scratch
   space. It must not overlap m. */
void bn_mulmod(uint32_t *r, const uint32_t *a, int32_t alen, const uint32_t *b, int32_t blen,
               const uint32_t *m, int32_t mlen);
/* Returns the word count of the inverse, or 0 with r cleared when a and m share a factor. Callers
   must test for 0 before using r. */
int32_t bn_modinv(uint32_t *r, const uint32_t *a, int32_t alen, const uint32_t *m, int32_t mlen);
/* Returns 1 when the greatest common divisor is 1, otherwise 0. Two zero operands give 0. */
int32_t bn_gcdEq1(const uint32_t *a, int32_t alen, const uint32_t *b, int32_t blen);
/* block: n + 1 words. */
void bn_montgomeryParams(uint32_t *block, const uint32_t *m, int32_t n, int32_t k);
/* x holds 2n words and is overwritten. The reduced value is left in its upper half, x + n. */
void bn_montgomeryMod(uint32_t *x, const uint32_t *m, int32_t n, uint32_t mprime);
/* t needs 2n + 1 words and the result is at t + n, not at t. The low n words must be zero on
   entry, and they are zero again on return, so t can be reused for the next product. */
void bn_montgomeryMult(uint32_t *t, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                       int32_t n, uint32_t mprime);
void bn_montgomeryMult_C(uint32_t *t, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                         int32_t n, uint32_t mprime);
/* block comes from bn_montgomeryParams for the same m and n. bn_sqrmulExp builds it with k = 2. */
void bn_montgomeryExp(uint32_t *r, const uint32_t *g, const uint32_t *e, int32_t elen,
                      const uint32_t *m, int32_t n, const uint32_t *block);
/* Takes odd and even moduli. r must not overlap g, e or m, because it is cleared before they are
   used. An exponent of zero gives 1, or 0 when the modulus is 1. */
void bn_sqrmulExp(uint32_t *r, const uint32_t *g, const uint32_t *e, int32_t elen,
                  const uint32_t *m, int32_t n);

/* ---- Primes --------------------------------------------------------------------------- */
int32_t bn_isPseudoPrime(uint32_t base, const uint32_t *n, int32_t nlen);
int32_t bn_isProbablePrime(int32_t t, const uint32_t *n, int32_t nlen, bn_byteSource source,
                           void *context);
int32_t bn_findPrime(uint32_t *n, int32_t nwords, int32_t maxbits, int32_t t,
                     bn_byteSource source, void *context);
int32_t bn_findPrime2(uint32_t *x, int32_t xlen, int32_t maxbits, const uint32_t *k,
                      int32_t klen, uint32_t *out, int32_t t1, int32_t t2, bn_byteSource source,
                      void *context);

/* ---- RSA ------------------------------------------------------------------------------ */
#define ZOLT_RSA_PAD_MASK 0xE0
/* The scheme values must be compared after masking with 0xE0, not tested bit by bit: 0x60 contains
   both the 0x20 and the 0x40 bit and is still a value of its own. */
#define ZOLT_RSA_RAW 0x00
#define ZOLT_RSA_PKCS1 0x20
#define ZOLT_RSA_ISO9796 0x40
#define ZOLT_RSA_OAEP 0x60
/* These three bits lie outside the padding mask, so both fields share one flags word: 0x23 splits
   into 0x20 and 3. */
#define ZOLT_RSA_HASH_MASK 0x07
#define ZOLT_HASH_DATA 0x1000

int32_t Zolt_rsaEncrypt(const void *key, uint32_t flags, void *reserved, const void *data,
                        int32_t dlen, uint8_t *out);
int32_t Zolt_rsaDecrypt(const void *key, uint32_t flags, void *reserved, const void *in,
                        int32_t inlen, uint8_t *out);
int32_t Zolt_rsaSign(const void *key, uint32_t flags, void *reserved, const void *data,
                     int32_t dlen, uint8_t *out);
int32_t Zolt_rsaVerify(const void *key, uint32_t flags, void *reserved, const void *data,
                       int32_t dlen, const void *sig, int32_t siglen);
int32_t Zolt_rsaKeyGen(void **handle, void *context, int32_t bits, const uint8_t *e);
int32_t Zolt_isKeyPair(const void *a, const void *b);
int32_t _Zolt_rsa(const void *key, int32_t op, uint8_t *out, const uint8_t *in);
void _Zolt_MGF1(uint8_t *buf, int32_t len, const uint8_t *seed, int32_t seedlen);

extern const uint8_t PERM[16];
extern const uint8_t MD5_DIGEST_INFO[18];
extern const uint8_t SHA1_DIGEST_INFO[15];
extern const uint8_t SHA256_DIGEST_INFO[19];
extern const uint8_t SHA384_DIGEST_INFO[19];
extern const uint8_t SHA512_DIGEST_INFO[19];
extern const uint8_t MD5SHA_DIGEST_INFO[1];

/* ---- DSA and Diffie-Hellman ----------------------------------------------------------- */
#define ZOLT_DSA_HASH_DATA 0x1
/* Unlike the RSA padding values, the DSA flags are separate bits and can be combined with OR. */
#define ZOLT_DSA_DER 0x4
#define ZOLT_DSA_KEYROOM 0x8000

int32_t Zolt_dsaParamGen(void **handle, void *context, int32_t bits, uint8_t *seed,
                         int32_t *counter);
int32_t Zolt_dsaKeyGen(void **handle, void *context, const void *params, int32_t bits);
int32_t Zolt_dsaSign(const void *key, uint32_t flags, void *reserved, const void *data,
                     int32_t dlen, uint8_t *out);
int32_t Zolt_dsaVerify(const void *key, uint32_t flags, void *reserved, const void *data,
                       int32_t dlen, const void *sig, int32_t siglen);
void sha(uint8_t *out, uint32_t *number, const uint32_t *seed);

extern const uint8_t LSB_PRIMES[3][3];
int32_t Zolt_dhParamGen(void **handle, void *context, int32_t bits);
int32_t Zolt_dhKeyGen(void **handle, void *context, const void *params, int32_t bits);
int32_t builtParameters(void **handle, void *context, int32_t type, int32_t selector);
int32_t Zolt_dh(const void *key, const void *peer, int32_t peerlen, uint8_t *out);

/* ---- ASN.1 format strings ------------------------------------------------------------- */
struct Zolt_asn1elem;
/* Callback for an item marked '&' in a format string. It writes its bytes so that they end just
   before pos and returns the new, lower position or an error. out may be null, in which case only
   the position may move. */
typedef int32_t (*Zolt_asn1func)(uint8_t *out, int32_t pos, struct Zolt_asn1elem *elem);
typedef struct Zolt_asn1elem {
  /* Set by a scan to the tag found, or to -1 when an optional element was absent. Formatting reads
     it only for 'X' items. */
  int32_t tag;
  /* Content length, or the full length including the header when the item is marked '+'. It is -1
     for an absent element. */
  int32_t len;
  const uint8_t *value;
  /* Written only by a failed scan, in element 0, to show where in the format string it stopped. */
  const char *pfmt;
  Zolt_asn1func func;
} Zolt_asn1elem, Zolt_asn1elem_t;

typedef struct Zolt_item {
  const uint8_t *data;
  int32_t len;
} Zolt_item, Zolt_item_t;

/* Captures point into `data`. An indefinite-length element scanned with a group ("@(...)") has
 * its nested contents joined in place in the caller's buffer, so such data must be writable. */
int32_t Zolt_asn1_scan(const char *format, const uint8_t *data, int32_t length,
                       Zolt_asn1elem *elems);
/* Returns the raw codes -1 to -10 for scan failures, where Zolt_asn1_scan maps them to library
   errors. Each of the three output pointers may be null. */
int32_t Zolt_asn1_scan_diags(const char *format, const uint8_t *data, int32_t length,
                             Zolt_asn1elem *elems, const char **fpos, const uint8_t **dpos,
                             const char **message);
/* The encoding ends at out + outlen and the return value is the offset of its first byte. With
   outlen = 0 nothing is written and the result is minus the size needed. */
int32_t Zolt_asn1_format(const char *format, uint8_t *out, int32_t outlen, Zolt_asn1elem *elems);
/* Reads the header without any bound, so the caller must know that the tag and all length bytes
   are readable. */
int32_t Zolt_asn1_size(const uint8_t *encoding);
/* text has no size argument. Call once with a null text to learn the size, which includes the
   final zero byte, then again with a buffer that large. */
int32_t Zolt_asn1_structure(const uint8_t *encoding, int32_t length, char *text,
                            int32_t *textSize, uint32_t flags);

/* ---- DER utilities -------------------------------------------------------------------- */
typedef struct Zolt_time {
  uint16_t year, month, day, hour, minute, second, millisecond;
} Zolt_time, Zolt_time_t;

int32_t asn1_rdLen(const uint8_t **pos, const uint8_t *end);
int32_t asn1_cntElements(const uint8_t *start, const uint8_t *end);
int32_t asn1_ckInt(Zolt_item *item);
int32_t asn1_cmp(const Zolt_asn1elem *elem, const uint8_t *der);
int32_t asn1_rdInt(const uint8_t *der);
uint32_t asn1_oidcrc(const uint8_t *der);
int32_t asn1_oid2str(const uint8_t *der, char *text, int32_t size);
int32_t asn1_prependTag(uint8_t *out, int32_t pos, int32_t length, int32_t tag);
/* This function, asn1_encodeInt and Zolt_asn1_encodeOID have the Zolt_asn1func signature, so they
   can be placed in an element's func field. */
int32_t asn1_encodeIntFromBytes(uint8_t *out, int32_t pos, Zolt_asn1elem *elem);
int32_t asn1_encodeInt(uint8_t *out, int32_t pos, Zolt_asn1elem *elem);
int32_t Zolt_asn1_encodeOID(uint8_t *out, int32_t pos, Zolt_asn1elem *elem);
int32_t asn1_parseTime(const uint8_t *der, Zolt_time *time);
int32_t asn1_normalizeTime(const uint8_t *der, char text[15]);
int32_t Zolt_asn1_findAttribute(const uint8_t *attrs, const uint8_t *oid, int32_t index,
                                const uint8_t **out);
int32_t tagRegion(const uint8_t *elem, int32_t remaining, const uint8_t **content);
int32_t lenbytes(int32_t length);
int32_t ndefFieldLen(const uint8_t *buf, int32_t length);
int32_t ndef2def(const uint8_t *in, int32_t length, uint8_t *out, int32_t *outSize,
                 int32_t inside, int32_t *indefCount);
int32_t def2ndef(const uint8_t *in, int32_t length, uint8_t *out, int32_t *outSize,
                 int32_t inside);
int32_t Zolt_isIndefiniteEnc(const uint8_t *enc, int32_t length);
int32_t Zolt_definiteSize(const uint8_t *enc, int32_t length);
int32_t Zolt_expandIndefinite(const uint8_t *enc, int32_t length, uint8_t *out);

/* ---- Key objects ---------------------------------------------------------------------- */
#define ZOLT_KEY_PKCS1 1
/* The key forms are consecutive numbers, not bits, and cannot be combined. */
#define ZOLT_KEY_PKCS8 2
#define ZOLT_KEY_SPKI 3
#define ZOLT_KEY_SIGNED_SPKI 4
#define ZOLT_KEY_PKCS10 5
#define ZOLT_KEY_CERT 6
#define ZOLT_KEY_PARAMS 7
#define ZOLT_KEY_FIELDS 8

/* One integer of key material: the content bytes of a DER INTEGER; (null, 0) when absent. */
typedef struct Zolt_material {
  const uint8_t *data;
  int32_t len;
} Zolt_material;

extern const uint8_t AlgId_rsaEncryption[15];
extern const uint8_t AlgId_x9_57_dsa[13];
extern const uint8_t AlgId_dhKeyAgreement[15];
extern const uint8_t ASN1_v0[3];

int32_t Zolt_importKey(void **handle, void *context, int32_t form, const uint8_t *data,
                       int32_t len);
int32_t Zolt_exportKey(const void *key, int32_t form, uint8_t *out, int32_t outlen);
int32_t Zolt_key_decodeMaterial(const uint8_t *data, int32_t len, Zolt_material *material);
int32_t Zolt_key_encodeMaterial(int32_t code, uint8_t *out, int32_t outlen,
                                const Zolt_material *material);
int32_t Zolt_equals(const void *a, const void *b);
void *Zolt_key_privateKey(const void *entry);
int32_t getsize(const void *object, int32_t bits);
int32_t Zolt_compare(const void *first, const void *second);

#ifdef __cplusplus
}
#endif

#endif
