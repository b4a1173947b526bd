/* Zolt: the system's own cryptography library. Objects, contexts and options; message
 * digests and HMAC; random-number generators; AES, DES and triple DES with cipher objects.
 *
 * Every result is a signed 32-bit value: non-negative on success, one of the ZOLT_ERR_ codes
 * (0x80000000 to 0x8000001e) on failure. Objects are held through a handle variable (one
 * pointer to the payload); creators take the handle's address, reuse what it holds where they
 * can, and store the new object in it. Released objects are zeroed before they are freed. */
#ifndef VN_ZOLT_H
#define VN_ZOLT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes ---------------------------------------------------------------------- */
#define ZOLT_ERR_FORMAT     ((int32_t)0x80000001)
#define ZOLT_ERR_ALGORITHM  ((int32_t)0x80000002)
#define ZOLT_ERR_ARGUMENT   ((int32_t)0x80000003)
#define ZOLT_ERR_TYPE       ((int32_t)0x80000004)
#define ZOLT_ERR_DATA       ((int32_t)0x80000005)
#define ZOLT_ERR_MEMORY     ((int32_t)0x80000006)
#define ZOLT_ERR_SIZE       ((int32_t)0x80000007)
#define ZOLT_ERR_LENGTH     ((int32_t)0x80000008)
#define ZOLT_ERR_ENCODING   ((int32_t)0x8000000b)
#define ZOLT_ERR_EXPORT     ((int32_t)0x8000000c)
#define ZOLT_ERR_NOT_FOUND  ((int32_t)0x8000000d)
#define ZOLT_ERR_INTEGRITY  ((int32_t)0x8000000e)
#define ZOLT_ERR_NO_RANDOM  ((int32_t)0x8000000f)
#define ZOLT_ERR_IN_TOKEN   ((int32_t)0x80000011)
#define ZOLT_ERR_DUPLICATE  ((int32_t)0x80000012)
#define ZOLT_ERR_ASN1_FORMAT ((int32_t)0x80000014)
#define ZOLT_ERR_ASN1_DATA  ((int32_t)0x80000015)
#define ZOLT_ERR_DIGEST     ((int32_t)0x80000018)
#define ZOLT_ERR_INDEFINITE ((int32_t)0x8000001e)

/* True when r is one of the library's error codes (as opposed to a size shortfall). */
#define ZOLT_IS_ERROR(r) ((int32_t)(r) >= (int32_t)0x80000000 && (int32_t)(r) <= (int32_t)0x8000001e)

/* ---- Type numbers --------------------------------------------------------------------- */
enum {
  ZOLT_T_CONTEXT = 1,
  ZOLT_T_SW_CONTEXT = 2,
  ZOLT_T_PUBKEY = 6,
  ZOLT_T_RSA = 7,
  ZOLT_T_RSA_PUBLIC = 8,
  ZOLT_T_RSA_PRIVATE = 9,
  ZOLT_T_DSA = 10,
  ZOLT_T_DSA_PARAMS = 11,
  ZOLT_T_DSA_PUBLIC = 12,
  ZOLT_T_DSA_PRIVATE = 13,
  ZOLT_T_DH = 14,
  ZOLT_T_DH_PARAMS = 15,
  ZOLT_T_DH_PUBLIC = 16,
  ZOLT_T_DH_PRIVATE = 17,
  ZOLT_T_DIGEST = 26,
  ZOLT_T_DIGEST16 = 27,
  ZOLT_T_MD5 = 28,
  ZOLT_T_SHA1 = 29,
  ZOLT_T_SHA256 = 30,
  ZOLT_T_SHA384 = 31,
  ZOLT_T_SHA512 = 32,
  ZOLT_T_MD5SHA = 33,
  ZOLT_T_HMAC = 38,
  ZOLT_T_RNG = 50,
  ZOLT_T_SYMKEY = 53,
  ZOLT_T_DES_KEY = 54,
  ZOLT_T_AES_KEY = 56,
  ZOLT_T_KEY_ENTRY = 73,
  ZOLT_T_CERT = 74,
  ZOLT_T_BLOB = 75,
  ZOLT_T_CRL = 76,
  ZOLT_T_SIGNER_INFO = 77,
  ZOLT_T_TOKEN = 79,
  ZOLT_T_PKCS12_TOKEN = 80,
  ZOLT_T_PKCS7_TOKEN = 81,
  ZOLT_T_TQZ_CONTEXT = 86,
  ZOLT_T_SHA1_ALT = 89,
  ZOLT_T_MD5_ALT = 90
};

/* Digest selectors (shared with RSA signature flags). */
enum {
  ZOLT_HASH_MD5 = 2,
  ZOLT_HASH_SHA1 = 3,
  ZOLT_HASH_SHA256 = 4,
  ZOLT_HASH_SHA384 = 5,
  ZOLT_HASH_SHA512 = 6,
  ZOLT_HASH_MD5SHA = 7
};

/* ---- Object model --------------------------------------------------------------------- */
typedef void (*Zolt_DisposeHook)(void *payload);

/* Parent of every type number (0 = none). */
extern const uint8_t Zolt_RTI[112];

void *Zolt_new(void **handle, void *context, uint32_t type, uint32_t size);
void Zolt_dispose(void **handle);
void Zolt_link(void *object);
int32_t Zolt_copy(void **handle, const void *source);
int32_t Zolt_getType(const void *object);
int32_t Zolt_isA(const void *object, int32_t type);
int32_t Zolt_getSize(const void *object);
int32_t Zolt_getBitSize(const void *object);
/* Header accessors for the library's own creators. */
void *Zolt_getContext(const void *object);
uint32_t Zolt_getCapacity(const void *object);
void Zolt_setDisposeHook(void *object, Zolt_DisposeHook hook);
void Zolt__illegalDispose(void *payload);

int32_t Zolt_getDefaultContext(void **handle);
int32_t Zolt_getUnseededSwContext(void **handle);
int32_t Zolt_internalGetDefaultContext(void **handle, uint32_t flags);
int32_t Zolt_getTQZContext(void **handle);

/* Option lists (objects of types 54, 56, 67, 68). Identifiers above 0x40000000 are flag sets. */
typedef struct Zolt_Option {
  uint32_t id;
  uint32_t value;
} Zolt_Option;

int32_t Zolt_getOption(const void *object, uint32_t id, int32_t value);
int32_t Zolt_setOption(void *object, uint32_t id, int32_t value);
int32_t Zolt_unsetOption(void *object, uint32_t id, int32_t value);
int32_t forceOption(void *object, uint32_t id, int32_t value, int32_t force);
int32_t optionCount(const void *object, Zolt_Option **list);
int32_t setOptionPtr(void *object, Zolt_Option *array, int32_t count);

/* Label slot of certificate, key entry and blob objects; null for other types. */
char **Zolt__label_address(void *object);

int32_t Zolt_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Message digests and HMAC --------------------------------------------------------- */
/* Digest function: absorb whole blocks (output null, returns the block length) or finish
 * over the absorbed data followed by `data` (returns the digest length; the state is left as
 * it was). A null state with an output gives a one-shot digest. */
typedef int32_t (*Zolt_DigestFn)(void *state, const void *data, int32_t length, uint8_t *output);
typedef int32_t (*Zolt_DigestInitFn)(void **handle, void *context);

int32_t Zolt_md5(void *state, const void *data, int32_t length, uint8_t *output);
int32_t Zolt_sha(void *state, const void *data, int32_t length, uint8_t *output);
int32_t Zolt_sha256(void *state, const void *data, int32_t length, uint8_t *output);
int32_t Zolt_sha384(void *state, const void *data, int32_t length, uint8_t *output);
int32_t Zolt_sha512(void *state, const void *data, int32_t length, uint8_t *output);
int32_t Zolt_md5sha(void *state, const void *data, int32_t length, uint8_t *output);

int32_t Zolt_md5Init(void **handle, void *context);
int32_t Zolt_shaInit(void **handle, void *context);
int32_t Zolt_sha256Init(void **handle, void *context);
int32_t Zolt_sha384Init(void **handle, void *context);
int32_t Zolt_sha512Init(void **handle, void *context);
int32_t Zolt_md5shaInit(void **handle, void *context);

/* Digest function of each selector (index 2 to 7; the others are null). */
extern const Zolt_DigestFn HASH_ALGS[8];

/* Constant initial chaining values. */
extern const uint32_t MD5_INIT_STATE[4];
extern const uint32_t SHA_INIT_STATE[5];
extern const uint32_t SHA256_INIT_STATE[8];
extern const uint64_t SHA384_INIT_STATE[8];
extern const uint64_t SHA512_INIT_STATE[8];

/* Caller-owned streaming record over any digest. */
typedef struct Zolt_Digest_t {
  uint8_t buf[128];
  uint32_t bufFilled;
  uint32_t blockSize;
  uint32_t digestSize;
  void *state;
  Zolt_DigestInitFn init;
  Zolt_DigestFn update;
} Zolt_Digest_t;

int32_t Zolt_digestInit(Zolt_Digest_t *record, void *context, Zolt_DigestInitFn init,
                        Zolt_DigestFn digest);
int32_t Zolt_digestReset(Zolt_Digest_t *record);
int32_t Zolt_digestUpdate(Zolt_Digest_t *record, const void *data, int32_t length);
int32_t Zolt_digestFinish(Zolt_Digest_t *record, uint8_t *output);
void Zolt_digestDispose(Zolt_Digest_t *record);

int32_t Zolt_hmacInit(void **handle, void *context, int32_t selector, const void *key,
                      int32_t keyLength);
int32_t Zolt_hmac(void *state, const void *data, int32_t length, uint8_t *output);
/* The HMAC of `count` pieces taken as one message, under a keyed state that stays as keyed:
 * a message in parts needs no joining first. The tag's length, or an error. */
int32_t Zolt_hmacGather(void *state, const void *const *data, const int32_t *lengths, int32_t count,
                        uint8_t *output);

/* Dispose hooks of the objects above (exported so the object table is complete). */
void hmac_disposeHook(void *payload);
void md5sha_disposeHook(void *payload);
void defaultContext_disposeHook(void *payload);
void tqzContext_disposeHook(void *payload);

/* ---- Random-number generators --------------------------------------------------------- */
/* `generator` is a generator object in a software context, or a software context itself. */
int32_t Zolt_rngNew(void **handle, void *context, int32_t interval, int32_t seconds);
int32_t Zolt_rngSeed(void *generator, const void *seed, int32_t length);
int32_t Zolt_rng(void *generator, void *output, int32_t count);
int32_t Zolt_rngByte(void *generator);
int32_t Zolt_rngPolicy(void *generator, int32_t interval, int32_t seconds);
/* One true-random byte from a software context's entropy pool. */
int32_t Zolt_trng(void *context);

/* ---- Block ciphers -------------------------------------------------------------------- */
/* Bulk function: mode 0 encrypts, any other value decrypts; iv null = ECB, else CBC with the
 * chaining value written back; output may equal input or be null. Returns the block length. */
typedef int32_t (*Zolt_BulkFn)(const void *schedule, int32_t mode, uint8_t *iv,
                               const uint8_t *input, uint8_t *output, int32_t length);

int32_t Zolt_aesKey(void **handle, void *context, uint32_t flags, const void *key,
                    int32_t keyLength, int32_t blockLength);
int32_t Zolt_desKey(void **handle, void *context, uint32_t flags, const void *key,
                    int32_t keyLength);
int32_t Zolt_aes(const void *schedule, int32_t mode, uint8_t *iv, const uint8_t *input,
                 uint8_t *output, int32_t length);
int32_t Zolt_des(const void *schedule, int32_t mode, uint8_t *iv, const uint8_t *input,
                 uint8_t *output, int32_t length);

#define ZOLT_CIPHER_DECRYPT 0x01
#define ZOLT_CIPHER_PAD_MASK 0xF0
#define ZOLT_CIPHER_PKCS7 0x10

typedef struct Zolt_Cipher_t {
  uint8_t buf[32];
  uint8_t icv[32];
  uint32_t mode;
  uint32_t blockSize;
  uint32_t bufFilled;
  void *key;
  Zolt_BulkFn cipher;
} Zolt_Cipher_t;

int32_t Zolt_cipherInit(Zolt_Cipher_t *cipher, void *keySchedule, Zolt_BulkFn bulk);
int32_t Zolt_cipherReset(Zolt_Cipher_t *cipher, uint32_t mode, const uint8_t *iv);
int32_t Zolt_cipherUpdate(Zolt_Cipher_t *cipher, const void *input, int32_t length,
                          uint8_t *output);
int32_t Zolt_cipherFinish(Zolt_Cipher_t *cipher, uint8_t *output);
void Zolt_cipherDispose(Zolt_Cipher_t *cipher);

#ifdef __cplusplus
}
#endif

#endif
