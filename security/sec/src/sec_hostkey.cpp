/*
 * Reads, checks, converts, generates and writes the host's key tokens. A token is an 8-byte
 * big-endian header (kind, version, method) followed by key bytes; a version 1 private token holds
 * a PKCS#8 key, version 2 the layer's compact form. sec_get_localhost_token loads the file,
 * sec__get_localhost_token adds conversion between the versions, and both check the header before
 * the key bytes are used. Tokens are handed out in malloc memory, and sec_release_host_token wipes
 * them before freeing.
 */
#include "vn/sec_hostkey.h"
#include "sec_wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/mss_rsa.h"
#include "vn/root.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_keys.h"
#include "vn/zolt_pk.h"

namespace {

// A non-empty environment variable is used as it stands, without vn::root_path; an empty one
// counts as unset.
std::string keyPath(int type) {
  const char* env = getenv(type == SEC_HOSTKEY_PRIVATE ? "VNSEC_TESTING_PVTK_FILE" : "VNSEC_TESTING_PUBK_FILE");
  if (env && *env) return env;
  return vn::root_path(type == SEC_HOSTKEY_PRIVATE ? "/var/vn/cfg/vn_has.qkf" : "/var/vn/cfg/vn_has.pkf");
}

int errnoResult(int e) {
  if (e == EACCES || e == EPERM) return 12;
  if (e == ENOMEM) return 6;
  return 21;
}

const char* methodName(int m) { return m == SEC_HOSTKEY_RSA512 ? "rsa512" : "rsa1024"; }

// A null pointer is accepted because a failed conversion may leave no buffer. The wipe comes
// first, since freed memory keeps its content.
void wipeFree(void* p, size_t n) {
  if (!p) return;
  vn::sec::wipe(p, n);
  free(p);
}

// A token of header and key bytes in a new buffer.
int makeToken(int kind, int version, int method, const uint8_t* key, size_t n, sec_buffer_t out) {
  // Subtracting from the limit, rather than adding to n, cannot overflow. The total also stays
  // within the maximum that checkedToken accepts when the token is read back.
  if (n > SEC_HOSTKEY_MAX - SEC_HOSTKEY_HEADER) return 27;
  auto* t = static_cast<uint8_t*>(malloc(SEC_HOSTKEY_HEADER + n));
  if (!t) return 6;
  // Big-endian by hand: kind and version fit in one byte each, so their high bytes are 0. With 100
  // key bytes the token is 108 long.
  const uint8_t head[SEC_HOSTKEY_HEADER] = {0, uint8_t(kind), 0, uint8_t(version),
                                            uint8_t(uint32_t(method) >> 24), uint8_t(uint32_t(method) >> 16),
                                            uint8_t(uint32_t(method) >> 8), uint8_t(method)};
  memcpy(t, head, SEC_HOSTKEY_HEADER);
  memcpy(t + SEC_HOSTKEY_HEADER, key, n);
  out->value = t;
  out->length = int32_t(SEC_HOSTKEY_HEADER + n);
  return 0;
}

// Key bytes of a token whose header was checked.
const uint8_t* keyOf(const sec_buffer_desc* t) { return static_cast<const uint8_t*>(t->value) + SEC_HOSTKEY_HEADER; }
// At least 1, since checkedToken refuses a token that is no longer than its header.
size_t keyLen(const sec_buffer_desc* t) { return size_t(t->length) - SEC_HOSTKEY_HEADER; }

// PKCS#8 private key to the layer's own form: 0x11, modulus bits, then p, q, dP, dQ, each
// k/2 bytes for a modulus of k bytes.
int toOwnForm(const uint8_t* der, size_t n, std::vector<uint8_t>& out) {
  Zolt_material m[8] = {};
  if (n > SEC_HOSTKEY_MAX || Zolt_key_decodeMaterial(der, int32_t(n), m) != 0) return 27;
  // Drops leading zero bytes, such as the one DER puts before a number whose top bit is set, so
  // that lengths and bit counts are the true ones.
  auto trimmed = [](const Zolt_material& x, size_t& len) {
    size_t off = 0;
    while (off < size_t(x.len) && x.data[off] == 0) ++off;
    len = size_t(x.len) - off;
    return x.data + off;
  };
  size_t nl;
  const uint8_t* nb = trimmed(m[0], nl);
  // Entry 3 is the first prime; a key without it is not a private key this form can hold.
  if (nl == 0 || !m[3].data) return 27;
  int bits = int(nl * 8);
  // Takes off the leading zero bits of the first byte, which is not zero after trimming, so the
  // loop ends. 128 bytes starting with 0x80 give 1024 bits, starting with 0x01 they give 1017.
  for (uint8_t top = nb[0]; !(top & 0x80); top = uint8_t(top << 1)) --bits;
  size_t k = (size_t(bits) + 7) / 8, half = k / 2;
  // The four parts are half a modulus long, so k must be even, and the bit count has to fit in two
  // bytes.
  if (k % 2 || bits > 0xFFFF) return 27;
  // Three header bytes and four halves: 3 + 2 * 128 = 259 for 1024 bits. The zero fill supplies
  // the padding used below.
  out.assign(3 + 2 * k, 0);
  out[0] = 0x11;
  out[1] = uint8_t(bits >> 8);
  out[2] = uint8_t(bits);
  for (int i = 0; i < 4; ++i) {
    size_t len;
    const uint8_t* v = trimmed(m[3 + i], len);
    if (len > half) return 27;
    // Right-aligned in its field: a 63-byte value in a 64-byte half keeps one zero byte in front.
    memcpy(out.data() + 3 + size_t(i) * half + (half - len), v, len);
  }
  return 0;
}

// Writes all of `data` from the start of `fd`, cuts the file to it and syncs it.
int writeAll(int fd, const uint8_t* data, size_t n) {
  // Positioned writes start at 0 whatever the descriptor's offset is, and a short write continues
  // where it stopped.
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, off_t(done));
    if (w < 0 && errno == EINTR) continue;
    // errno says nothing after a write of 0 bytes, so that case is tested first and treated as a
    // full disk.
    if (w <= 0) return (w == 0 || errno == ENOSPC || errno == EDQUOT) ? 21 : 23;
    done += size_t(w);
  }
  // Cutting comes after writing, to remove the tail left when the old token was longer than the
  // new one.
  if (::ftruncate(fd, off_t(n)) != 0 || ::fsync(fd) != 0) return (errno == ENOSPC || errno == EDQUOT) ? 21 : 23;
  return 0;
}

// The length is checked while still signed; a negative one would become huge in the cast to
// size_t.
int checkedToken(const sec_buffer_desc* t, int* kind, int* version, int* method) {
  if (!t || !t->value || t->length <= SEC_HOSTKEY_HEADER || t->length > SEC_HOSTKEY_MAX) return 27;
  return sec_parse_host_token_header(t->value, size_t(t->length), kind, version, method);
}

const char* copyPath(const std::string& p, char* buf, size_t len) {
  if (!buf || p.size() + 1 > len) return nullptr;
  memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}

}  // namespace

extern "C" {

int sec_parse_host_token_header(const void* token, size_t len, int* kind, int* version, int* method) {
  if (!token) return 4;
  vn::Reader r(token, len, vn::Order::big);
  uint16_t k, v;
  uint32_t m;
  // A header with no key bytes after it is refused too.
  if (!r.u16(k) || !r.u16(v) || !r.u32(m) || r.empty()) return 27;
  if ((k != SEC_HOSTKEY_PRIVATE && k != SEC_HOSTKEY_PUBLIC) || (v != 1 && v != 2) ||
      (m != SEC_HOSTKEY_RSA512 && m != SEC_HOSTKEY_RSA1024))
    return 27;
  // The outputs are optional and written only after all checks, so on failure they keep their old
  // values.
  if (kind) *kind = k;
  if (version) *version = v;
  if (method) *method = int(m);
  return 0;
}

int sec_get_localhost_token(int type, sec_buffer_t out) {
  if (!out || (type != SEC_HOSTKEY_PRIVATE && type != SEC_HOSTKEY_PUBLIC)) return 4;
  out->length = 0;
  out->value = nullptr;
  std::vector<uint8_t> bytes;
  int e = vn::read_file(keyPath(type), bytes, SEC_HOSTKEY_MAX);
  if (e == EFBIG) return 27;
  if (e) return errnoResult(e);
  int kind;
  // The file must hold the kind asked for: a public token in the private key's place is refused.
  if (sec_parse_host_token_header(bytes.data(), bytes.size(), &kind, nullptr, nullptr) != 0 || kind != type) return 27;
  void* v = malloc(bytes.size());
  if (!v) return 6;
  memcpy(v, bytes.data(), bytes.size());
  out->value = v;
  out->length = int32_t(bytes.size());
  return 0;
}

int sec__format_host_token(const sec_buffer_desc* tok, char** value, char** type) {
  if (!tok || !tok->value || tok->length <= 0 || !value || !type) return 4;
  int method = 0;
  sec_parse_host_token_header(tok->value, size_t(tok->length), nullptr, nullptr, &method);
  static const char hex[] = "0123456789abcdef";
  size_t n = size_t(tok->length);
  // Two digits per byte, plus "0x" and the final zero byte: 3 bytes need 9 characters.
  char* text = static_cast<char*>(malloc(2 * n + 3));
  char* name = strdup(methodName(method));
  // One allocation may have succeeded where the other failed; free accepts the null one.
  if (!text || !name) {
    free(text);
    free(name);
    return 6;
  }
  text[0] = '0';
  text[1] = 'x';
  const uint8_t* b = static_cast<const uint8_t*>(tok->value);
  for (size_t i = 0; i < n; ++i) {
    text[2 + 2 * i] = hex[b[i] >> 4];
    text[3 + 2 * i] = hex[b[i] & 15];
  }
  text[2 * n + 2] = '\0';
  *value = text;
  *type = name;
  return 0;
}

int sec_print_localhost_token(char** value, char** type) {
  if (!value || !type) return 4;
  sec_buffer_desc tok{0, nullptr};
  // Only the public token is ever printed, so a plain free without a wipe is enough below.
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &tok);
  if (rc) return rc;
  rc = sec__format_host_token(&tok, value, type);
  free(tok.value);
  return rc;
}

int sec__write_hostid_file(const char* path, const void* token, size_t len, uint32_t mode) {
  if (!path || !token || len == 0) return 4;
  return sec__replace_file(path, token, len, mode, nullptr);
}

// Writes in place through the caller's open descriptor; path is only checked for null. Unlike
// sec__write_hostid_file there is no temporary file, so an interrupted write can leave a partial
// token.
int sec__record_hostid_token(const sec_buffer_desc* token, const char* path, int fd) {
  if (!token) return 4;
  if (!path) return 4;
  if (fd < 0) return 4;
  if (checkedToken(token, nullptr, nullptr, nullptr)) return 27;
  return writeAll(fd, static_cast<const uint8_t*>(token->value), size_t(token->length));
}

// Stores a private token as version 1 whichever version it has: version 1 is written as it is,
// version 2 is first converted to PKCS#8.
int sec__record_pvttoken_zoltv1_pkcs(int flags, const sec_buffer_desc* token, const char* path, int fd) {
  if (flags != 0 || !token || !path || fd < 0) return 4;
  int kind, version, method;
  if (checkedToken(token, &kind, &version, &method) || kind != SEC_HOSTKEY_PRIVATE) return 27;
  if (version == 1) return writeAll(fd, static_cast<const uint8_t*>(token->value), size_t(token->length));
  // own only points into the caller's token and must not be freed; der receives a new buffer.
  sec_buffer_desc own{int32_t(keyLen(token)), const_cast<uint8_t*>(keyOf(token))}, der{0, nullptr};
  if (sec__generate_prv_crpld(&own, &der) != 0) return 27;
  sec_buffer_desc v1{0, nullptr};
  int rc = makeToken(SEC_HOSTKEY_PRIVATE, 1, method, static_cast<uint8_t*>(der.value), size_t(der.length), &v1);
  // Done before rc is checked, so the plain key is wiped on failure as well.
  wipeFree(der.value, size_t(der.length));
  if (rc) return rc;
  rc = writeAll(fd, static_cast<const uint8_t*>(v1.value), size_t(v1.length));
  sec_release_host_token(&v1);
  return rc;
}

int sec_generate_rsa_localhost_token(int method, int format, sec_buffer_t pvt, sec_buffer_t pub) {
  if (method != SEC_HOSTKEY_RSA512 && method != SEC_HOSTKEY_RSA1024) return 4;
  if (format != SEC_HOSTKEY_FORMAT_V1 || !pvt || !pub) return 4;
  *pvt = {0, nullptr};
  *pub = {0, nullptr};
  uint8_t seed[40];
  if (sec__generate_random(seed, sizeof seed) != 0) return 23;
  void* ctx = nullptr;
  void* key = nullptr;
  // Stands for any library failure below, until a more exact result replaces it.
  int rc = 23;
  if (Zolt_getDefaultContext(&ctx) >= 0 && Zolt_rngSeed(ctx, seed, sizeof seed) >= 0) {
    static const uint8_t e65537[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    int32_t r = Zolt_rsaKeyGen(&key, ctx, method == SEC_HOSTKEY_RSA512 ? 512 : 1024, e65537);
    if (r == ZOLT_ERR_MEMORY) rc = 6;
    if (r >= 0) {
      std::vector<uint8_t> der(2048);
      int32_t n = Zolt_exportKey(key, ZOLT_KEY_PKCS8, der.data(), int32_t(der.size()));
      rc = n > 0 ? makeToken(SEC_HOSTKEY_PRIVATE, 1, method, der.data(), size_t(n), pvt) : 23;
      // Wipes the whole buffer, not just n bytes, before it is used again for the public key.
      vn::sec::wipe(der.data(), der.size());
      if (rc == 0) {
        n = Zolt_exportKey(key, ZOLT_KEY_SPKI, der.data(), int32_t(der.size()));
        rc = n > 0 ? makeToken(SEC_HOSTKEY_PUBLIC, 1, method, der.data(), size_t(n), pub) : 23;
      }
    }
  }
  vn::sec::wipe(seed, sizeof seed);
  // The key goes before the context it was generated with.
  Zolt_dispose(&key);
  Zolt_dispose(&ctx);
  // The caller gets both tokens or neither: if the public one fails, a finished private one is
  // wiped and released.
  if (rc) {
    sec_release_host_token(pvt);
    sec_release_host_token(pub);
  }
  return rc;
}

// Returns the host's token in the wanted version. Version 2 exists for private keys only, so a
// public one is refused.
int sec__get_localhost_token(int kind, int version, int convert, sec_buffer_t out) {
  if (!out || (kind != SEC_HOSTKEY_PRIVATE && kind != SEC_HOSTKEY_PUBLIC) || (version != 1 && version != 2) ||
      (kind == SEC_HOSTKEY_PUBLIC && version == 2))
    return 4;
  sec_buffer_desc t{0, nullptr};
  int rc = sec_get_localhost_token(kind, &t);
  if (rc) return rc;
  int have, method;
  if (checkedToken(&t, nullptr, &have, &method)) {
    sec_release_host_token(&t);
    return 27;
  }
  // Already in the wanted version: the buffer passes to the caller, so it is not released here.
  if (have == version) {
    *out = t;
    return 0;
  }
  // A result of 1 tells the caller that a valid token exists, but in the other version.
  if (!convert) {
    sec_release_host_token(&t);
    return 1;
  }
  if (version == 2) {
    std::vector<uint8_t> own;
    rc = toOwnForm(keyOf(&t), keyLen(&t), own);
    if (rc == 0) rc = makeToken(kind, 2, method, own.data(), own.size(), out);
    vn::sec::wipe(own.data(), own.size());
  } else {
    // own borrows the key bytes of t, so t may be released only after the conversion.
    sec_buffer_desc own{int32_t(keyLen(&t)), const_cast<uint8_t*>(keyOf(&t))}, der{0, nullptr};
    rc = sec__generate_prv_crpld(&own, &der) == 0 ? 0 : 27;
    if (rc == 0) rc = makeToken(kind, 1, method, static_cast<uint8_t*>(der.value), size_t(der.length), out);
    wipeFree(der.value, size_t(der.length));
  }
  sec_release_host_token(&t);
  return rc;
}

// The name comes from strdup, so the caller releases it with free.
int sec__get_keyfile_name(int kind, char** name) {
  if ((kind != SEC_HOSTKEY_PRIVATE && kind != SEC_HOSTKEY_PUBLIC) || !name) return 4;
  *name = strdup(keyPath(kind).c_str());
  return *name ? 0 : 6;
}

int sec_parse_host_token(const sec_buffer_desc* token, int32_t* length, sec_buffer_t parsed) {
  if (!token || !length || !parsed) return 4;
  if (checkedToken(token, nullptr, nullptr, nullptr)) return 27;
  void* v = malloc(size_t(token->length));
  if (!v) return 6;
  memcpy(v, token->value, size_t(token->length));
  *parsed = {token->length, v};
  *length = token->length - SEC_HOSTKEY_HEADER;
  return 0;
}

int sec_release_host_token(sec_buffer_t token) {
  if (!token) return 4;
  // Wiped whatever its kind, as the token may hold a private key. The descriptor is reset
  // afterwards, so a second release does nothing.
  if (token->value && token->length > 0) vn::sec::wipe(token->value, size_t(token->length));
  free(token->value);
  *token = {0, nullptr};
  return 0;
}

int sec_release_parsed_token(sec_buffer_t parsed) { return sec_release_host_token(parsed); }

// Null means that the path and its final zero byte do not fit into buf.
const char* sec__pvtk_path(char* buf, size_t len) { return copyPath(keyPath(SEC_HOSTKEY_PRIVATE), buf, len); }
const char* sec__pubk_path(char* buf, size_t len) { return copyPath(keyPath(SEC_HOSTKEY_PUBLIC), buf, len); }

}  // extern "C"
