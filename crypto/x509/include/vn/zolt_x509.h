/* Zolt structures: Base64 and PEM armour, X.500 names and UTF-8 labels, X.509 certificates,
 * certificate revocation lists, tokens, PKCS#7 signed data (reading, verifying, signing),
 * PKCS#10 requests and PKCS#12 reading.
 *
 * Results follow vn/zolt.h: non-negative on success, a ZOLT_ERR_ code on failure, and for the
 * calls that write variable-length output any other negative value is the shortfall of the
 * caller's buffer. Functions that take a DER element without a length read the length from the
 * element's own header: the caller passes complete elements. */
#ifndef VN_ZOLT_X509_H
#define VN_ZOLT_X509_H

#include <stddef.h>
#include <stdint.h>

#include "vn/zolt.h"
#include "vn/zolt_pk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes used only by the structure layer. */
#ifndef ZOLT_ERR_DIGEST_SIZE
#define ZOLT_ERR_DIGEST_SIZE ((int32_t)0x8000000a) /* digest longer than 20 bytes */
#endif
#ifndef ZOLT_ERR_MISMATCH
#define ZOLT_ERR_MISMATCH ((int32_t)0x80000010) /* algorithms differ / bad padding */
#endif
#ifndef ZOLT_ERR_DUP_CERT
#define ZOLT_ERR_DUP_CERT ((int32_t)0x80000013) /* same certificate, or key already held */
#endif
#ifndef ZOLT_ERR_NOT_SIGNED
#define ZOLT_ERR_NOT_SIGNED ((int32_t)0x80000016) /* content is not of the kind asked for */
#endif
#ifndef ZOLT_ERR_DUP_CRL
#define ZOLT_ERR_DUP_CRL ((int32_t)0x8000001b)
#endif
#ifndef ZOLT_ERR_REVOKED
#define ZOLT_ERR_REVOKED ((int32_t)0x8000001d)
#endif

/* ---- Base64 and PEM armour ------------------------------------------------------------ */
int32_t Zolt_encodeBase64(const void *data, int32_t length, char *out);
int32_t Zolt_decodeBase64(const char *text, int32_t length, uint8_t *out);
int32_t Zolt_encodeASCIIArmor(const void *data, int32_t length, const char *label, char *out,
                              int32_t outlen);
int32_t Zolt_decodeASCIIArmor(const char *text, const char **label, int32_t *labelLength,
                              const char **end, uint8_t *out, int32_t outlen);

/* ---- X.500 names, UTF-8 and labels ---------------------------------------------------- */
int32_t Zolt_x500name_utf8(const uint8_t *name, char *out, int32_t outlen);
int32_t Zolt_x500name_component_utf8(const uint8_t *name, const char *type, int32_t index,
                                     char *out, int32_t outlen);
char *wc2utf8(const uint8_t *text, int32_t length);
char *utf8dup(const char *text);
int32_t utf8len(const char *text);
int32_t Zolt_setLabel_utf8(void *object, const char *text);
const char *Zolt_label_utf8(const void *object);
void *Zolt_inToken(const void *object);

/* ---- X.509 certificates --------------------------------------------------------------- */
int32_t Zolt_cert(void **handle, void *context, const uint8_t *der);
int32_t Zolt_cert_isSignerOf(void *issuer, void *cert);
int32_t Zolt_cert_matchingKey(void *cert, void *key);
void *Zolt_cert_subjectPublicKey(const void *cert);
void *Zolt_cert_subjectPrivateKey(const void *cert);
void *Zolt_cert_signer(const void *cert);
const uint8_t *Zolt_cert_issuerName(const void *cert);
const uint8_t *Zolt_cert_subjectName(const void *cert);
const uint8_t *Zolt_cert_encoding(const void *cert);
int32_t Zolt_cert_serialNumber(const void *cert, const uint8_t **serial);
/* Each out pointer (may be null) receives the certificate's 15-byte "YYYYMMDDhhmmss" text. */
int32_t Zolt_cert_validity(const void *cert, const char **notBefore, const char **notAfter);
int32_t Zolt_cert_setTrust(void *cert, int32_t value);
int32_t Zolt_cert_trust(const void *cert);
int32_t Zolt_cert_fingerprint(const void *cert, int32_t code, uint8_t *out);
int32_t Zolt_cert_extnBasicConstraints(const void *cert, int32_t *critical, int32_t *cA,
                                       int32_t *pathLength);
int32_t Zolt_cert_extnSubjectKeyIdentifier(const void *cert, int32_t *critical, uint8_t *out);
int32_t Zolt_cert_extnKeyUsage(const void *cert, int32_t *critical, uint32_t *bits);
int32_t Zolt_cert_extnAuthKeyIdentifier(const void *cert, int32_t *critical, uint8_t *out);
/* Finds an extension by the hash of its OID in the content of the [3] field: element 1 gets
 * the critical BOOLEAN (tag -1 when absent), element 2 the extension value. 1 found, 0 not.
 * For the extensions the readers below use, the whole OID must match, not only its hash. */
int32_t cert_getExtension(uint32_t hash, const uint8_t *extensions, int32_t length,
                          Zolt_asn1elem *elems);

int32_t Zolt_x509_sign(const void *keyOrCert, uint32_t flags, void *reserved,
                       const uint8_t *tbs, uint8_t *out, int32_t outlen);
int32_t Zolt_x509_verify(const void *keyOrCert, const uint8_t *signedEncoding);

/* ---- Certificate revocation lists ----------------------------------------------------- */
int32_t Zolt_crl(void **handle, void *context, const uint8_t *der);
const uint8_t *Zolt_crl_issuerName(const void *crl);

/* ---- Tokens --------------------------------------------------------------------------- */
int32_t Zolt_token_addCert(void *token, void *cert);
int32_t Zolt_token_addKey(void **handle, void *token, void *key);
int32_t Zolt_token_addCrl(void *token, void *crl);
int32_t Zolt_token_addSignerInfo(void *token, void *signerInfo);
int32_t Zolt_token_addBlob(void **handle, void *token, const uint8_t *type, int32_t typeLength,
                           const uint8_t *data, int32_t dataLength);
int32_t Zolt_token_delete(void *token, void *member);
int32_t Zolt_token_certs(const void *token, void **array, int32_t max);
int32_t Zolt_token_crls(const void *token, void **array, int32_t max);
int32_t Zolt_token_keys(const void *token, void **array, int32_t max);
int32_t Zolt_token_signerInfos(const void *token, void **array, int32_t max);
int32_t Zolt_token_blobs(const void *token, void **array, int32_t max);
int32_t Zolt_blob_type(const void *blob, const uint8_t **type);
int32_t Zolt_blob_data(const void *blob, const uint8_t **data);

/* ---- PKCS#7 ------------------------------------------------------------------------------ */
enum {
  ZOLT_P7_NONE = 0,
  ZOLT_P7_DATA = 1,
  ZOLT_P7_SIGNED = 2,
  ZOLT_P7_ENVELOPED = 3,
  ZOLT_P7_SIGNED_ENVELOPED = 4,
  ZOLT_P7_DIGESTED = 5,
  ZOLT_P7_ENCRYPTED = 6
};
#define ZOLT_P7_INNER_DATA 0x10 /* extract: the data inside; sign: content is raw bytes */

int32_t Zolt_p7_contentType(const uint8_t *encoding, int32_t length);
int32_t Zolt_p7(void **handle, void *contextOrKeyEntry, const uint8_t *encoding, int32_t length);
int32_t Zolt_signerInfo(void **handle, void *context, const uint8_t *encoding);
int32_t Zolt_p7_verify(void *contextOrKeyEntry, const uint8_t *encoding, int32_t length,
                       void *token2, void **tokenOut);
int32_t Zolt_p7_extract(const uint8_t *encoding, int32_t length, uint8_t **content,
                        int32_t outlen, uint32_t flags);
const uint8_t *Zolt_signerInfo_issuerName(const void *signerInfo);
int32_t Zolt_signerInfo_serialNumber(const void *signerInfo, const uint8_t **serial);
const uint8_t *Zolt_signerInfo_auth(const void *signerInfo);
const uint8_t *Zolt_signerInfo_unauth(const void *signerInfo);
int32_t Zolt_signerInfo_status(const void *signerInfo);

int32_t Zolt_p7_data(const void *bytes, int32_t length, uint8_t *out, int32_t outlen);
int32_t Zolt_signerInfo_params(void **handle, void *contextOrCert, void *key, uint32_t mode,
                               const uint8_t *issuer, const uint8_t *serial,
                               int32_t serialLength, const uint8_t *auth,
                               const uint8_t *unauth);
int32_t Zolt_p7_sign(void *token, const uint8_t *content, int32_t length, uint8_t *out,
                     int32_t outlen, uint32_t flags);

/* ---- PKCS#10 and PKCS#12 -------------------------------------------------------------- */
int32_t Zolt_p10_encodeAndSign(const void *key, uint32_t flags, void *reserved,
                               const uint8_t *subject, const uint8_t *attributes, uint8_t *out,
                               int32_t outlen);
int32_t Zolt_p10_decodeAndVerify(void **keyHandle, void *context, const uint8_t **subject,
                                 const uint8_t **attributes, const uint8_t *request);
/* The PFX is work space: decrypted in place and wiped before returning. */
int32_t Zolt_p12(void **handle, void *context, uint8_t *pfx, const uint8_t *password,
                 int32_t passwordLength);
int32_t Zolt_p12_info(const void *token, int32_t *certPbe, int32_t *keyPbe,
                      int32_t *macIterations);
int32_t p12_pbe(uint8_t *out, int32_t outlen, int32_t iterations, int32_t purpose,
                const uint8_t *password, int32_t passwordLength, const uint8_t *salt,
                int32_t saltLength, const uint8_t *data, int32_t dataLength);

/* Dispose hooks of the objects above. */
void key_disposeHook(void *payload);
void cert_disposeHook(void *payload);
void crl_disposeHook(void *payload);
void blob_disposeHook(void *payload);
void token_disposeHook(void *payload);

#ifdef __cplusplus
}
#endif

#endif
