// Tokens: the container of certificates, CRLs, key entries, signer infos and blobs that the
// PKCS#7 and PKCS#12 readers fill. Adding a member connects it with what is already there.
#include <cstdlib>

#include "x509_internal.h"

namespace zolt::x509 {

Token* new_token(void** handle, void* context, uint32_t type) {
  auto* t = static_cast<Token*>(Zolt_new(handle, context, type, sizeof(Token)));
  if (!t) return nullptr;
  std::memset(t, 0, sizeof(Token));
  Zolt_setDisposeHook(t, token_disposeHook);
  return t;
}

namespace {

constexpr int32_t kGrow = 32;

int32_t list_append(MemberList* l, void* member) {
  if (l->count == l->cap) {
    auto* items = static_cast<void**>(std::malloc(sizeof(void*) * (size_t)(l->cap + kGrow)));
    if (!items) return ZOLT_ERR_MEMORY;
    if (l->count) std::memcpy(items, l->items, sizeof(void*) * (size_t)l->count);
    std::free(l->items);
    l->items = items;
    l->cap += kGrow;
  }
  l->items[l->count++] = member;
  return 0;
}

// Takes the member at i out of the list (the last one moves into its place) and drops the
// list's use.
void list_remove_at(MemberList* l, int32_t i) {
  void* m = l->items[i];
  l->items[i] = l->items[--l->count];
  l->items[l->count] = nullptr;
  Zolt_dispose(&m);
}

int32_t list_of(const void* member) {
  switch (Zolt_getType(member)) {
    case ZOLT_T_CERT: return kCerts;
    case ZOLT_T_CRL: return kCrls;
    case ZOLT_T_KEY_ENTRY: return kKeys;
    case ZOLT_T_SIGNER_INFO: return kSigners;
    case ZOLT_T_BLOB: return kBlobs;
    default: return -1;
  }
}

int32_t list_copy(const void* token, int which, void** array, int32_t max) {
  Token* t = as_token(token);
  if (!t) return ZOLT_ERR_TYPE;
  const MemberList& l = t->lists[which];
  if (!array) return max == 0 ? l.count : ZOLT_ERR_ARGUMENT;
  for (int32_t i = 0; i < l.count && i < max; i++) array[i] = l.items[i];
  return l.count;
}

KeyEntry* key_at(Token* t, int32_t i) { return static_cast<KeyEntry*>(t->lists[kKeys].items[i]); }

void remove_key_entry(Token* t, int32_t i) {
  key_at(t, i)->token = nullptr;
  list_remove_at(&t->lists[kKeys], i);
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

void key_disposeHook(void* payload) {
  auto* k = static_cast<KeyEntry*>(payload);
  std::free(k->label);
  k->label = nullptr;
  Zolt_dispose(&k->key);
}

void blob_disposeHook(void* payload) {
  auto* b = static_cast<Blob*>(payload);
  std::free(b->label);
  b->label = nullptr;
}

void token_disposeHook(void* payload) {
  auto* t = static_cast<Token*>(payload);
  for (auto& l : t->lists) {
    for (int32_t i = l.count; i-- > 0;) {
      void* m = l.items[i];
      if (void** slot = token_slot(m)) *slot = nullptr;
      Zolt_dispose(&m);
    }
    std::free(l.items);
    l = MemberList{};
  }
}

int32_t Zolt_token_addCert(void* token, void* cert) {
  Token* t = as_token(token);
  Cert* c = as_cert(cert);
  if (!t || !c) return ZOLT_ERR_TYPE;
  if (c->token) return ZOLT_ERR_IN_TOKEN;
  MemberList& certs = t->lists[kCerts];
  for (int32_t i = certs.count; i-- > 0;) {
    Cert* o = static_cast<Cert*>(certs.items[i]);
    if (!same(o->sig, c->sig)) continue;
    if (c->priv && !o->priv) {
      o->priv = c->priv;
      Zolt_link(o->priv);
    }
    return ZOLT_ERR_DUP_CERT;
  }
  int32_t r = list_append(&certs, cert);
  if (r) return r;
  Zolt_link(cert);
  c->trust = 0;
  c->token = token;

  Zolt_cert_isSignerOf(cert, cert);
  for (int32_t i = certs.count; i-- > 0;) {
    void* o = certs.items[i];
    Zolt_cert_isSignerOf(cert, o);
    if (!c->signer) Zolt_cert_isSignerOf(o, cert);
  }

  if (c->priv) {
    for (int32_t i = t->lists[kKeys].count; i-- > 0;) {
      if (Zolt_equals(key_at(t, i)->key, c->priv) == 1) {
        remove_key_entry(t, i);
        break;
      }
    }
  } else {
    for (int32_t i = t->lists[kKeys].count; i-- > 0;) {
      KeyEntry* k = key_at(t, i);
      if (c->pub && Zolt_isKeyPair(c->pub, k->key) == 1) {
        c->priv = k->key;  // the entry's use moves with the key
        k->key = nullptr;
        remove_key_entry(t, i);
        break;
      }
    }
  }

  MemberList& signers = t->lists[kSigners];
  for (int32_t i = signers.count; i-- > 0;) {
    auto* s = static_cast<SignerInfo*>(signers.items[i]);
    if (names_cert(s, c)) s->cert = cert;
  }
  return 1;
}

int32_t Zolt_token_addKey(void** handle, void* token, void* key) {
  Token* t = as_token(token);
  const int32_t kt = key ? Zolt_getType(key) : 0;
  if (!t || (kt != ZOLT_T_RSA_PRIVATE && kt != ZOLT_T_DSA_PRIVATE)) return ZOLT_ERR_TYPE;
  if (!handle) return ZOLT_ERR_ARGUMENT;
  for (int32_t i = t->lists[kKeys].count; i-- > 0;)
    if (Zolt_equals(key_at(t, i)->key, key) == 1) return ZOLT_ERR_DUPLICATE;
  MemberList& certs = t->lists[kCerts];
  for (int32_t i = certs.count; i-- > 0;) {
    Cert* c = static_cast<Cert*>(certs.items[i]);
    if (!c->pub || Zolt_isKeyPair(c->pub, key) != 1) continue;
    if (c->priv) return ZOLT_ERR_DUP_CERT;
    Zolt_link(key);
    c->priv = key;
    // The handle now names the certificate; whatever it held is released as a creator would.
    Zolt_dispose(handle);
    *handle = c;
    return 1;
  }
  // Linked first, so that a handle holding the key itself is never reused as the entry.
  Zolt_link(key);
  auto* k = static_cast<KeyEntry*>(Zolt_new(handle, Zolt_getContext(token), ZOLT_T_KEY_ENTRY, sizeof(KeyEntry)));
  if (!k) {
    Zolt_dispose(&key);
    return ZOLT_ERR_MEMORY;
  }
  k->label = nullptr;
  k->token = nullptr;
  k->key = key;
  Zolt_setDisposeHook(k, key_disposeHook);
  if (list_append(&t->lists[kKeys], k)) {
    Zolt_dispose(handle);
    return ZOLT_ERR_MEMORY;
  }
  k->token = token;
  return 0;
}

int32_t Zolt_token_addCrl(void* token, void* crl) {
  Token* t = as_token(token);
  if (!t || !is_type(crl, ZOLT_T_CRL)) return ZOLT_ERR_TYPE;
  auto* c = static_cast<Crl*>(crl);
  if (c->token) return ZOLT_ERR_IN_TOKEN;
  MemberList& crls = t->lists[kCrls];
  for (int32_t i = crls.count; i-- > 0;) {
    auto* o = static_cast<Crl*>(crls.items[i]);
    if (same(o->sigAlg, c->sigAlg) && same(o->sig, c->sig)) return ZOLT_ERR_DUP_CRL;
  }
  int32_t r = list_append(&crls, crl);
  if (r) return r;
  Zolt_link(crl);
  c->token = token;
  return 1;
}

int32_t Zolt_token_addSignerInfo(void* token, void* signerInfo) {
  Token* t = as_token(token);
  SignerInfo* s = as_signer(signerInfo);
  if (!t || !s) return ZOLT_ERR_TYPE;
  if (s->token) return ZOLT_ERR_IN_TOKEN;
  int32_t r = list_append(&t->lists[kSigners], signerInfo);
  if (r) return r;
  Zolt_link(signerInfo);
  s->token = token;
  s->cert = nullptr;
  const MemberList& certs = t->lists[kCerts];
  for (int32_t i = certs.count; i-- > 0;) {
    Cert* c = static_cast<Cert*>(certs.items[i]);
    if (names_cert(s, c)) {
      s->cert = c;
      break;
    }
  }
  return 1;
}

int32_t Zolt_token_addBlob(void** handle, void* token, const uint8_t* type, int32_t typeLength,
                           const uint8_t* data, int32_t dataLength) {
  Token* t = as_token(token);
  if (!t) return ZOLT_ERR_TYPE;
  if (!handle || *handle || typeLength < 0 || dataLength < 0 || (typeLength && !type) ||
      (dataLength && !data))
    return ZOLT_ERR_ARGUMENT;
  const size_t size = sizeof(Blob) + (size_t)typeLength + (size_t)dataLength;
  auto* b = static_cast<Blob*>(Zolt_new(handle, Zolt_getContext(token), ZOLT_T_BLOB, (uint32_t)size));
  if (!b) return ZOLT_ERR_MEMORY;
  std::memset(b, 0, sizeof(Blob));
  Zolt_setDisposeHook(b, blob_disposeHook);
  uint8_t* p = tail(b, sizeof(Blob));
  if (typeLength) std::memcpy(p, type, (size_t)typeLength);
  if (dataLength) std::memcpy(p + typeLength, data, (size_t)dataLength);
  b->type = p;
  b->typeLen = typeLength;
  b->data = p + typeLength;
  b->dataLen = dataLength;
  if (list_append(&t->lists[kBlobs], b)) {
    Zolt_dispose(handle);
    return ZOLT_ERR_MEMORY;
  }
  b->token = token;
  return 0;
}

int32_t Zolt_token_delete(void* token, void* member) {
  Token* t = as_token(token);
  if (!t) return ZOLT_ERR_TYPE;
  void** slot = member ? token_slot(member) : nullptr;
  if (!slot || *slot != token) return ZOLT_ERR_IN_TOKEN;
  if (Cert* c = as_cert(member)) {
    const MemberList& signers = t->lists[kSigners];
    for (int32_t i = 0; i < signers.count; i++) {
      auto* s = static_cast<SignerInfo*>(signers.items[i]);
      if (names_cert(s, c)) s->cert = nullptr;
    }
  }
  *slot = nullptr;
  MemberList& l = t->lists[list_of(member)];
  for (int32_t i = 0; i < l.count; i++) {
    if (l.items[i] == member) {
      list_remove_at(&l, i);
      break;
    }
  }
  return 0;
}

int32_t Zolt_token_certs(const void* token, void** array, int32_t max) {
  return list_copy(token, kCerts, array, max);
}
int32_t Zolt_token_crls(const void* token, void** array, int32_t max) {
  return list_copy(token, kCrls, array, max);
}
int32_t Zolt_token_keys(const void* token, void** array, int32_t max) {
  return list_copy(token, kKeys, array, max);
}
int32_t Zolt_token_signerInfos(const void* token, void** array, int32_t max) {
  return list_copy(token, kSigners, array, max);
}
int32_t Zolt_token_blobs(const void* token, void** array, int32_t max) {
  return list_copy(token, kBlobs, array, max);
}

int32_t Zolt_blob_type(const void* blob, const uint8_t** type) {
  if (!is_type(blob, ZOLT_T_BLOB)) return ZOLT_ERR_TYPE;
  auto* b = static_cast<const Blob*>(blob);
  if (type) *type = b->type;
  return b->typeLen;
}

int32_t Zolt_blob_data(const void* blob, const uint8_t** data) {
  if (!is_type(blob, ZOLT_T_BLOB)) return ZOLT_ERR_TYPE;
  auto* b = static_cast<const Blob*>(blob);
  if (data) *data = b->data;
  return b->dataLen;
}

}  // extern "C"
