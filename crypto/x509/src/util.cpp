// Small bounded helpers shared by the structure sources.
#include <climits>

#include "x509_internal.h"

namespace zolt::x509 {

// Treats the payload as an array of pointers, so it depends on the field order of the structs:
// label then token in KeyEntry, Cert and Blob, token first in Crl and SignerInfo.
void** token_slot(void* object) {
  switch (Zolt_getType(object)) {
    case ZOLT_T_KEY_ENTRY:
    case ZOLT_T_CERT:
    case ZOLT_T_BLOB: return &static_cast<void**>(object)[1];
    case ZOLT_T_CRL:
    case ZOLT_T_SIGNER_INFO: return &static_cast<void**>(object)[0];
    default: return nullptr;
  }
}


bool element(const uint8_t* p, const uint8_t* end, const uint8_t** content, int32_t* length,
             int32_t* total) {
  if (!p || end - p < 2) return false;
  const uint8_t* q = p + 1;
  uint32_t len = *q++;
  if (len == 0x80) return false;
  if (len > 0x80) {
    int n = (int)(len & 0x7F);
    // More than four length octets would overflow the 32-bit len. For 30 82 01 00, n is 2, len
    // becomes 256 and total 260.
    if (n > 4 || end - q < n) return false;
    len = 0;
    for (int i = 0; i < n; i++) len = (len << 8) | *q++;
  }
  if (len > (uint32_t)(end - q)) return false;
  if (content) *content = q;
  if (length) *length = (int32_t)len;
  if (total) *total = (int32_t)(q - p) + (int32_t)len;
  return true;
}

bool oid_hash(const uint8_t* p, int32_t len, uint32_t* hash) {
  // asn1_oidcrc reads a one-octet length: only such OIDs that lie within len are hashed.
  if (!p || len < 2 || p[0] != 0x06 || p[1] >= 0x80 || p[1] + 2 > len) return false;
  *hash = asn1_oidcrc(p);
  return true;
}

int32_t der_size(const uint8_t* der) {
  if (!der) return ZOLT_ERR_ARGUMENT;
  const uint8_t* p = der;
  // asn1_rdLen moves p past the header, so p - der below is the header size.
  int32_t len = asn1_rdLen(&p, nullptr);
  if (is_error(len)) return len;
  if (len > INT32_MAX - 8) return ZOLT_ERR_ASN1_DATA;  // header plus content must stay an int32
  return (int32_t)(p - der) + len;
}

// The copy shares the object's allocation, so spans into it last exactly as long as the object.
// *err is written only on failure.
void* new_with_copy(void** handle, void* context, uint32_t type, size_t head, Zolt_DisposeHook hook,
                    const uint8_t* der, Span* copy, int32_t* err) {
  int32_t size = der_size(der);
  if (is_error(size)) {
    *err = size;
    return nullptr;
  }
  void* o = Zolt_new(handle, context, type, (uint32_t)(head + (size_t)size));
  if (!o) {
    *err = ZOLT_ERR_MEMORY;
    return nullptr;
  }
  std::memset(o, 0, head);
  if (hook) Zolt_setDisposeHook(o, hook);
  uint8_t* c = tail(o, head);
  std::memcpy(c, der, (size_t)size);
  *copy = {c, size};
  return o;
}

// Zolt_dispose gets the address of the local parameter, so the caller's handle has to be cleared
// separately.
int32_t discard(void** handle, void* object, int32_t err) {
  Zolt_dispose(&object);
  if (handle) *handle = nullptr;
  return err;
}

// Needs p < end, since the first byte is read unchecked. E2 82 AC gives 0x20AC and returns 3.
int32_t utf8_next(const uint8_t* p, const uint8_t* end, uint32_t* code) {
  const uint8_t c = *p;
  int n;
  uint32_t v, min;
  if (c < 0x80) {
    *code = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    *code = 0xFFFD;
    return 1;
  }
  if (end - p < n) {
    *code = 0xFFFD;
    return 1;
  }
  for (int i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) {
      *code = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF use up all n bytes, unlike the one-byte
  // failures above: ED A0 80 gives U+FFFD and 3.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  *code = v;
  return n;
}

// out carries no size: it needs 16 bytes for MD5 and 20 for SHA-1.
int32_t digest(int32_t code, const uint8_t* data, int32_t len, uint8_t* out) {
  if (code == ZOLT_HASH_MD5) return Zolt_md5(nullptr, data, len, out);
  if (code == ZOLT_HASH_SHA1) return Zolt_sha(nullptr, data, len, out);
  return ZOLT_ERR_DIGEST;
}

}  // namespace zolt::x509
