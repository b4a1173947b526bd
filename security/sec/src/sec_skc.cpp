// The symmetric key cache.
#include "vn/sec_skc.h"
#include "sec_wipe.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/mss.h"
#include "vn/mss_rsa.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_keys.h"

// Attributes are set first, start fills body, and sync writes it out. Once started is true the
// attributes are frozen, so type and count keep matching body. The plain keys stay in memory until
// the destructor wipes them.
struct sec_skc_ctx_s {
  std::string file;
  uint32_t type = SEC_C_KEYTYPE_DES_MD5;
  int32_t count = 128;
  sec_key_desc pre{};
  bool has_pre = false;
  std::vector<uint8_t> body;  // the marshalled keys, plain
  bool started = false;
  ~sec_skc_ctx_s() {
    vn::sec::wipe(body.data(), body.size());
    if (has_pre) sec_release_typed_key(&pre);
  }
};

namespace {

// Narrower than the types sec_generate_sym_key2 accepts; both the attribute setter and the header
// parser use this rule.
bool cacheType(uint32_t t) {
  return t == SEC_C_KEYTYPE_DES_MD5 || t == SEC_C_KEYTYPE_3DES_MD5 || t == SEC_C_KEYTYPE_AES256_MD5;
}

bool rsaType(uint32_t t) { return t == SEC_C_KEYTYPE_RSA512_SHA || t == SEC_C_KEYTYPE_RSA1024_SHA; }

// Encrypts in with the method that fits the key's type. The cipher's own output buffer is copied
// to out, then wiped and freed, whatever the result.
int crypt(sec_key_desc *key, const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  sec_buffer_desc i{int32_t(in.size()), const_cast<uint8_t *>(in.data())}, o{0, nullptr};
  int32_t rc;
  if (rsaType(key->type)) rc = mss_rsa_encrypt_message(key, &i, &o);
  else if (key->type == SEC_C_KEYTYPE_AES256_MD5 || key->type == SEC_C_KEYTYPE_AES128_MD5)
    rc = mss_aes_encrypt_message(key, &i, &o);
  else rc = mss_des_encrypt_message(key, &i, &o);
  if (rc == 0 && o.value) out.assign(static_cast<uint8_t *>(o.value), static_cast<uint8_t *>(o.value) + o.length);
  if (o.value) {
    vn::sec::wipe(o.value, size_t(o.length));
    free(o.value);
  }
  if (rc == 0) return 0;
  // Lack of memory stays 6, a bad argument or length becomes 27 and any other failure becomes 29.
  return rc == 6 ? 6 : rc == 4 || rc == 27 ? 27 : 29;
}

}  // namespace

extern "C" {

int sec_skc_alloc_context(sec_skc_ctx_t *ctx) {
  if (!ctx) return 4;
  *ctx = new (std::nothrow) sec_skc_ctx_s;
  return *ctx ? 0 : 6;
}

int sec_skc_set_ctx_attribute(sec_skc_ctx_t c, int attr, const void *value) {
  if (!c || !value || c->started) return 4;
  switch (attr) {
    case SEC_SKC_ATTR_FILE: {
      const char *f = static_cast<const char *>(value);
      if (!*f || strlen(f) > 4096) return 4;
      c->file = f;
      return 0;
    }
    case SEC_SKC_ATTR_KEYTYPE: {
      uint32_t t = *static_cast<const uint32_t *>(value);
      if (!cacheType(t)) return 4;
      c->type = t;
      return 0;
    }
    case SEC_SKC_ATTR_NKEYS: {
      int32_t n = *static_cast<const int32_t *>(value);
      if (n < 1 || n > SEC_SKC_MAX_KEYS) return 4;
      c->count = n;
      return 0;
    }
    case SEC_SKC_ATTR_PREKEY: {
      const auto *k = static_cast<const sec_key_desc *>(value);
      if (!k->value || k->length <= 0) return 27;
      auto *v = static_cast<unsigned char *>(malloc(size_t(k->length)));
      if (!v) return 6;
      memcpy(v, k->value, size_t(k->length));
      // The old key is released only after the new allocation succeeds, so running out of memory
      // keeps the earlier setting. The value is a copy, and the caller keeps its own.
      if (c->has_pre) sec_release_typed_key(&c->pre);
      c->pre = {k->type, k->version, k->length, v, nullptr};
      c->has_pre = true;
      return 0;
    }
    default: return 4;
  }
}

int sec_skc_start_context(sec_skc_ctx_t c) {
  if (!c || c->file.empty()) return 4;
  // A second start returns 1 and leaves the existing keys alone.
  if (c->started) return 1;
  vn::Writer w;
  for (int32_t i = 0; i < c->count; ++i) {
    sec_key_desc k{};
    int rc = sec_generate_sym_key2(c->type, &k);
    sec_buffer_desc m{0, nullptr};
    if (rc == 0) rc = sec_marshal_typed_key(&k, &m);
    sec_release_typed_key(&k);
    // body and started are still unset here, so the caller may change attributes or start again
    // after a failure.
    if (rc) return rc;
    // Each record is 12 bytes of header plus the value. The default 128 keys of
    // SEC_C_KEYTYPE_DES_MD5 take 128 * (12 + 8) = 2560 bytes.
    w.bytes(m.value, size_t(m.length));
    vn::sec::wipe(m.value, size_t(m.length));
    free(m.value);
  }
  c->body = w.take();
  c->started = true;
  return 0;
}

// Start generates all keys before it returns, so there is nothing to wait for and this only checks
// the state.
int sec__skc_fullcache_wait(sec_skc_ctx_t c) { return c && c->started ? 0 : 4; }

int sec_skc_sync_context(sec_skc_ctx_t c, int flags) {
  if (!c || !c->started || flags != 0) return 4;
  std::vector<uint8_t> sealed;
  const std::vector<uint8_t> *body = &c->body;
  // With a prekey only the body is encrypted; the header stays readable, so sec__skc_parse_header
  // needs no key. Without one the keys are written in plain.
  if (c->has_pre) {
    int rc = crypt(&c->pre, c->body, sealed);
    if (rc) return rc;
    body = &sealed;
  }
  vn::Writer w;
  // Seven 32-bit words: magic, format version, read count, key type, key count, flags and body
  // length. The parser reads them in this order, so both must change together.
  w.u32(SEC_SKC_MAGIC).u32(1).u32(0).u32(c->type).u32(uint32_t(c->count));
  w.u32(c->has_pre ? SEC_SKC_PREENCRYPTED : 0).u32(uint32_t(body->size())).bytes(body->data(), body->size());
  std::vector<uint8_t> out = w.take();
  int rc = sec__replace_file(c->file.c_str(), out.data(), out.size(), 0600, nullptr);
  vn::sec::wipe(out.data(), out.size());
  vn::sec::wipe(sealed.data(), sealed.size());
  return rc;
}

int sec_skc_end_context(sec_skc_ctx_t *ctx) {
  if (!ctx) return 4;
  // Deleting runs the destructor, which wipes the keys. A null *ctx is accepted, and clearing the
  // pointer lets the call be repeated.
  delete *ctx;
  *ctx = nullptr;
  return 0;
}

int sec__skc_parse_header(const void *data, size_t len, int32_t *version, int32_t *readcount, uint32_t *keytype,
                          int32_t *keycount, uint32_t *flags) {
  if (!data && len) return 4;
  vn::Reader r(data, len);
  uint32_t magic, ver, reads, type, count, fl, blen;
  if (!r.u32(magic) || !r.u32(ver) || !r.u32(reads) || !r.u32(type) || !r.u32(count) || !r.u32(fl) || !r.u32(blen))
    return 21;
  // The body length must match the remaining bytes exactly, so truncated and overlong files both
  // fail. The read count is limited because it is returned as int32_t.
  if (magic != SEC_SKC_MAGIC || ver != 1 || reads > INT32_MAX || !cacheType(type) || count < 1 ||
      count > SEC_SKC_MAX_KEYS || (fl & ~SEC_SKC_PREENCRYPTED) || blen != r.remaining())
    return 21;
  // A plain body holds exactly the keys the header counts.
  if (!(fl & SEC_SKC_PREENCRYPTED)) {
    // Walks the records without copying any key. Two AES-256 keys of 32 bytes must fill 2 * (12 +
    // 32) = 88 bytes. An encrypted body cannot be walked this way, so its key count is taken from
    // the header.
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t t, l;
      int32_t v;
      if (!r.u32(t) || !r.i32(v) || !r.u32(l) || t != type || !r.skip(l)) return 21;
    }
    if (!r.empty()) return 21;
  }
  // Outputs are optional and are set only after all checks pass, so a failure leaves the caller's
  // values unchanged.
  if (version) *version = int32_t(ver);
  if (readcount) *readcount = int32_t(reads);
  if (keytype) *keytype = type;
  if (keycount) *keycount = int32_t(count);
  if (flags) *flags = fl;
  return 0;
}

int sec__skc_read_keycache_header(const char *file, int32_t *version, int32_t *readcount, uint32_t *keytype,
                                  int32_t *keycount, uint32_t *flags) {
  if (!file || !*file) return 4;
  std::vector<uint8_t> bytes;
  // The limit is the header plus the largest key count at 12 bytes of record fields and 64 of
  // value, more than the 32 bytes of the longest type allowed here, with 4096 bytes to spare.
  int e = vn::read_file(file, bytes, SEC_SKC_HEADER + size_t(SEC_SKC_MAX_KEYS) * (12 + 64) + 4096);
  if (e == EACCES || e == EPERM) return 12;
  if (e == ENOMEM) return 6;
  if (e) return 21;
  int rc = sec__skc_parse_header(bytes.data(), bytes.size(), version, readcount, keytype, keycount, flags);
  // A plain cache file holds usable keys, so the buffer is wiped even though only the header was
  // wanted.
  vn::sec::wipe(bytes.data(), bytes.size());
  return rc;
}

}  // extern "C"
