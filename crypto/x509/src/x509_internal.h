// Payload layouts of the structure objects and helpers shared by their sources.
#ifndef VN_ZOLT_X509_INTERNAL_H
#define VN_ZOLT_X509_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "vn/zolt_x509.h"

namespace zolt::x509 {

// A pointer into an object's own copy of an encoding, with its length.
struct Span {
  const uint8_t* p;
  int32_t len;
};

// Certificate (type 74). The first two words are the label and the token, as for key entries
// and blobs; the DER copy follows the structure.
struct Cert {
  char* label;
  void* token;
  int32_t trust;
  void* priv;
  void* pub;
  void* signer;
  Span enc;
  Span ext;  // content of [3]; (null, -1) when absent
  Span serial;
  Span issuer;
  Span subject;
  Span sig;  // BIT STRING content, unused-bits octet first
  char notBefore[15];
  char notAfter[15];
};

// CRL (type 76); the DER copy follows.
struct Crl {
  void* token;
  Span enc;
  Span issuer;
  Span revoked;  // (null, -1) when absent
  Span ext;      // (null, -1) when absent
  Span sigAlg;
  Span sig;
  char thisUpdate[15];
  char nextUpdate[15];  // all zero without a next update
};

// Key entry of a token (type 73).
struct KeyEntry {
  char* label;
  void* token;
  void* key;
};

// Blob (type 75); the type bytes and then the data bytes follow.
struct Blob {
  char* label;
  void* token;
  const uint8_t* data;
  const uint8_t* type;
  int32_t dataLen;
  int32_t typeLen;
};

struct MemberList {
  int32_t count;
  int32_t cap;
  void** items;
};

enum { kCerts = 0, kCrls = 1, kKeys = 2, kSigners = 3, kBlobs = 4 };

// Token (types 80 and 81). The three last words depend on the kind: PKCS#7 keeps its
// content and inner content type, PKCS#12 its PBE indexes and MAC iteration count.
struct Token {
  MemberList lists[5];
  const uint8_t* content;  // PKCS#7
  int32_t w1;              // PKCS#7: content length; PKCS#12: certificate PBE index
  int32_t w2;              // PKCS#7: inner content type; PKCS#12: key PBE index
  int32_t w3;              // PKCS#12: MAC iterations
};

// Signer info (type 77); its copy of the encoding (or of the parameter fields) follows.
struct SignerInfo {
  void* token;
  Span enc;
  Span issuer;
  Span serial;
  Span auth;    // SET-tagged copy of [0]; null when absent
  Span unauth;  // SET-tagged copy of [1]; null when absent
  Span digest;  // encrypted digest
  uint32_t mode;
  void* cert;
  void* key;
  int32_t status;
};

inline uint8_t* tail(void* object, size_t head) { return static_cast<uint8_t*>(object) + head; }

inline bool is_a(const void* o, int32_t t) { return o && Zolt_isA(o, t) >= 0; }
inline bool is_type(const void* o, int32_t t) { return o && Zolt_getType(o) == t; }
inline bool is_sw_context(const void* c) { return is_type(c, ZOLT_T_SW_CONTEXT); }
inline bool is_error(int32_t r) { return ZOLT_IS_ERROR(r); }

// The token field of any member type (null for other objects).
void** token_slot(void* object);
// A token of type 80 or 81 in the handle (reused when unshared and large enough), empty.
Token* new_token(void** handle, void* context, uint32_t type);
inline Token* as_token(const void* o) {
  return is_a(o, ZOLT_T_TOKEN) ? static_cast<Token*>(const_cast<void*>(o)) : nullptr;
}
inline Cert* as_cert(const void* o) {
  return is_type(o, ZOLT_T_CERT) ? static_cast<Cert*>(const_cast<void*>(o)) : nullptr;
}
inline SignerInfo* as_signer(const void* o) {
  return is_type(o, ZOLT_T_SIGNER_INFO) ? static_cast<SignerInfo*>(const_cast<void*>(o)) : nullptr;
}
inline bool same(const Span& a, const Span& b) {
  return a.len == b.len && (a.len <= 0 || std::memcmp(a.p, b.p, (size_t)a.len) == 0);
}
// True when the signer info names the certificate by issuer and serial number.
inline bool names_cert(const SignerInfo* s, const Cert* c) {
  return same(s->issuer, c->issuer) && same(s->serial, c->serial);
}

// Reads one element header inside [p, end): content start and length. False when it does not
// fit, or has the indefinite form.
bool element(const uint8_t* p, const uint8_t* end, const uint8_t** content, int32_t* length,
             int32_t* total);
// Hash of the content of a whole OID element of `len` bytes; false when it is not one.
bool oid_hash(const uint8_t* p, int32_t len, uint32_t* hash);

// Whole DER encodings of the algorithm identifiers the signer infos and certificates name.
namespace oid {
inline constexpr uint8_t kSha1[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline constexpr uint8_t kMd5[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
inline constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr uint8_t kDsa[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
inline constexpr uint8_t kDsaWithSha1[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
}  // namespace oid

// True when the element at p, within len bytes, is the OID `der` (a whole element): a hash
// of the content is no proof, another OID can share it.
inline bool oid_at(const uint8_t* p, int32_t len, const uint8_t* der) {
  const int32_t n = der[1] + 2;
  return p && len >= n && std::memcmp(p, der, (size_t)n) == 0;
}
// Size of a complete DER element from its header, or an error.
int32_t der_size(const uint8_t* der);
// Makes an object whose payload is `head` zeroed bytes and then a copy of the DER element at
// der (its size from its header); the copy's place in `copy`. Null with the error in *err.
void* new_with_copy(void** handle, void* context, uint32_t type, size_t head, Zolt_DisposeHook hook,
                    const uint8_t* der, Span* copy, int32_t* err);
// Disposes an object that failed to build and clears the caller's handle; returns err.
int32_t discard(void** handle, void* object, int32_t err);

// Bounded text builder: appending always advances the position, and writes only while it is
// below the capacity.
struct TextBuf {
  char* buf;
  int32_t pos;
  int32_t cap;
};
int32_t append_byte(TextBuf* b, int c);
int32_t append_string(TextBuf* b, const char* text);
int32_t append_utf8char(TextBuf* b, uint32_t code);
int32_t append_nul(TextBuf* b);
void buf_reverse(TextBuf* b, int32_t start);

// One character of UTF-8 from [p, end): its code point (U+FFFD for a malformed sequence) and
// the bytes taken (at least 1, never past end).
int32_t utf8_next(const uint8_t* p, const uint8_t* end, uint32_t* code);

// Digest of data with selector 2 (MD5) or 3 (SHA-1); the digest length or an error.
int32_t digest(int32_t code, const uint8_t* data, int32_t len, uint8_t* out);

}  // namespace zolt::x509

#endif
