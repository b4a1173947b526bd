// RSA message encryption: the block layer (frames 00 | data | FF through raw RSA, public or
// private operation by the key material), the version-1 layout (version byte, length, blocks)
// and the version-2 layout (the length inside the encrypted stream).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "mss_internal.h"
#include "pk_internal.h"
#include "vn/mss_rsa.h"

namespace mss {
namespace {

// Cuts messages into framed RSA blocks and joins them again, and signs and verifies data with the
// same typed keys. An entry point checks its arguments, then prepare turns the key bytes into DER
// and an imported key whose size must agree with the key type. The versioned routines add or strip
// a header and leave the blocks to mss__rsa_encrypt_message and mss__rsa_decrypt_message, where
// rsa_step does the arithmetic. The state shared between calls is the cached private-key
// conversion, kept under a mutex.
const char kFile[] = "crypto/pk/src/mss_rsa.cpp";  // the source named in the messages

// Signatures: RSASSA-PKCS1-v1_5 over SHA-256 (selector 4), the data hashed here.
const uint32_t kSignFlags = ZOLT_RSA_PKCS1 | 4 | ZOLT_HASH_DATA;

// k of an RSA key type; 0 for any other type.
int32_t type_bytes(uint32_t type) {
  if (type == SEC_C_KEYTYPE_RSA512_SHA) return 64;
  if (type == SEC_C_KEYTYPE_RSA1024_SHA) return 128;
  return 0;
}

// The last private key converted from the layer's own form, and its DER: a daemon signs and
// decrypts with one cached key again and again, and the conversion (three modular inverses)
// costs about as much as the RSA operation itself. One entry, wiped when replaced or at exit.
struct LastConversion {
  std::mutex m;
  std::vector<uint8_t> material, der;
  ~LastConversion() {
    zolt::pk::wipe(material.data(), material.size());
    zolt::pk::wipe(der.data(), der.size());
  }
};

// Fills der with a malloc'd buffer that the caller must release, copied from the cache when the
// material matches byte for byte and converted afresh otherwise.
int32_t own_private_to_der(const sec_buffer_desc* material, sec_buffer_t der) {
  static LastConversion last;
  const auto* m = static_cast<const uint8_t*>(material->value);
  const size_t n = (size_t)material->length;
  {
    std::lock_guard<std::mutex> g(last.m);
    if (last.material.size() == n && std::memcmp(last.material.data(), m, n) == 0) {
      // The caller gets its own copy, because another thread may replace the cached entry as soon
      // as the lock is dropped.
      der->value = std::malloc(last.der.size());
      if (!der->value) return fail(MSS_E_MEMORY, M501, "sec__generate_prv_crpld", (int)last.der.size());
      std::memcpy(der->value, last.der.data(), last.der.size());
      der->length = (int32_t)last.der.size();
      return 0;
    }
  }
  // The lock is not held during the slow conversion, so threads whose key is cached need not wait.
  // Two threads that miss at once both convert, and the later result stays cached.
  if (int32_t c = sec__generate_prv_crpld(material, der)) return c;
  std::lock_guard<std::mutex> g(last.m);
  // Wiping comes before assign, which may free the old storage or leave a tail behind a shorter
  // value without clearing it.
  zolt::pk::wipe(last.material.data(), last.material.size());
  zolt::pk::wipe(last.der.data(), last.der.size());
  last.material.assign(m, m + n);
  const auto* d = static_cast<const uint8_t*>(der->value);
  last.der.assign(d, d + der->length);
  return 0;
}

// The key imported from the typed key's material, in its own unseeded context.
struct Prepared {
  void* ctx = nullptr;
  void* key = nullptr;
  sec_buffer_desc der = {0, nullptr};
  bool is_public = false;
  int32_t k = 0;
  ~Prepared() {
    // The key goes before the context it was imported into.
    Zolt_dispose(&key);
    release(der.value, (size_t)der.length);
    Zolt_dispose(&ctx);
  }
};

// The caller must have passed key_ok, since the first byte of the value is read unchecked. On
// failure p may be half filled, and its destructor cleans up.
int32_t prepare(sec_key_t key, const char* where, Prepared* p) {
  int32_t r = Zolt_getUnseededSwContext(&p->ctx);
  if (r < 0) return fail(MSS_E_CRYPTO, M570, "Zolt_getUnseededSwContext", r, kFile, __LINE__);
  sec_buffer_desc material = {key->length, key->value};
  // The first byte picks the form: 0x12 and 0x11 mark the layer's own public and private
  // encodings, and anything else is taken as DER, whose outer SEQUENCE starts with 0x30.
  if (key->value[0] == 0x12) {
    if (int32_t c = sec__generate_pub_spki(&material, &p->der)) return c;
  } else if (key->value[0] == 0x11) {
    if (int32_t c = own_private_to_der(&material, &p->der)) return c;
  } else {
    p->der.value = std::malloc((size_t)key->length);
    if (!p->der.value) return fail(MSS_E_MEMORY, M501, where, key->length);
    std::memcpy(p->der.value, key->value, (size_t)key->length);
    p->der.length = key->length;
  }
  const uint8_t* der = static_cast<const uint8_t*>(p->der.value);
  int32_t code = Zolt_key_decodeMaterial(der, p->der.length, nullptr);
  // Code 1 is a public key and 0 a private one; this decides the import format below and the
  // operation in rsa_step.
  if (code != 0 && code != 1)
    return fail(MSS_E_KEYTYPE, M572, key->type, code, kFile, __LINE__);
  p->is_public = code == 1;
  r = Zolt_importKey(&p->key, p->ctx, p->is_public ? ZOLT_KEY_SPKI : ZOLT_KEY_PKCS8, der,
                     p->der.length);
  if (r < 0) return fail(MSS_E_CRYPTO, M570, "Zolt_importKey", r, kFile, __LINE__);
  p->k = getsize(p->key, 0);
  // Callers compute sizes from the key type, while the block loops step by the imported key's k. A
  // 128-byte modulus under the 512-bit type would mix sizes for 64-byte blocks with loops cutting
  // 128-byte ones.
  if (p->k != type_bytes(key->type))
    return fail(MSS_E_KEYTYPE, M572, key->type, code, kFile, __LINE__);
  return 0;
}

// One raw RSA step: the public operation with a public key, the private one with a private
// key, in both directions (each layout opens only with the other half of the pair).
int32_t rsa_step(const Prepared& p, const uint8_t* in, uint8_t* out) {
  // Raw mode adds and removes no padding, so input and output are both k bytes and another return
  // value is a failure. The frame's leading 00 keeps the number below a modulus whose top byte is
  // not zero.
  int32_t r = p.is_public ? Zolt_rsaEncrypt(p.key, ZOLT_RSA_RAW, nullptr, in, p.k, out)
                         : Zolt_rsaDecrypt(p.key, ZOLT_RSA_RAW, nullptr, in, p.k, out);
  if (r != p.k) return fail(MSS_E_CRYPTO, M570, "Zolt_rsa*crypt", r, kFile, __LINE__);
  return 0;
}

bool key_ok(const sec_key_desc* key) { return key && key->value && key->length > 0; }

int32_t check_entry(const char* routine, sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  if (int32_t r = mss__check_args(routine, key, input, output)) return r;
  if (!type_bytes(key->type)) return fail(MSS_E_ARGUMENT, M510, key->type);
  return 0;
}

// Hands back k from the key type alone, so a caller can compute sizes and refuse a malformed
// length before the costlier import in prepare.
int32_t check_v2(const char* routine, sec_key_t key, sec_buffer_t input, sec_buffer_t output,
                 int32_t* k) {
  if (!key_ok(key)) return fail(MSS_E_ARGUMENT, M500, routine, 1, word(key));
  if (!input || input->length < 0 || (input->length > 0 && !input->value))
    return fail(MSS_E_ARGUMENT, M500, routine, 2, word(input));
  if (!output) return fail(MSS_E_ARGUMENT, M500, routine, 3, word(output));
  *k = type_bytes(key->type);
  if (!*k) return fail(MSS_E_ARGUMENT, M510, key->type);
  return 0;
}

}  // namespace
}  // namespace mss

using namespace mss;

extern "C" {

// Writes blocks without a header. The zeros that fill up the last block look like data, so the
// message length has to travel separately. If a later block fails, earlier ones are already in
// out.
int32_t mss__rsa_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength,
                                 unsigned char* out) {
  TracedBlock t(201, key, input, (uint32_t)outLength, out);
  if (!key_ok(key)) return t.done(fail(MSS_E_ARGUMENT, M500, "mss__rsa_encrypt_message", 1, word(key)));
  if (!input || input->length < 0 || (input->length > 0 && !input->value))
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__rsa_encrypt_message", 2, word(input)));
  Prepared p;
  if (int32_t r = prepare(key, "mss__rsa_encrypt_message:5", &p)) return t.done(r);
  const int32_t k = p.k, L = input->length;
  // Rounds L / (k - 2) up, as the frame takes two bytes of each block. For k = 64, L = 100 gives
  // (100 + 61) / 62 = 2 blocks, L = 62 gives 123 / 62 = 1, and L = 0 gives none.
  const int64_t n = ((int64_t)L + k - 3) / (k - 2);
  const uint32_t info[2] = {(uint32_t)k, (uint32_t)n};
  trace_info(1207, 2, info);
  // The product is taken in 64 bits, so a long message cannot wrap past the comparison.
  if ((n > 0 && !out) || n * k > outLength)
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__rsa_encrypt_message", 3, (uint32_t)outLength));
  auto* work = static_cast<uint8_t*>(std::malloc((size_t)k));
  if (!work) return t.done(fail(MSS_E_MEMORY, M501, "mss__rsa_encrypt_message:10", k));
  const auto* in = static_cast<const uint8_t*>(input->value);
  int32_t r = 0;
  for (int64_t b = 0; b < n && !r; b++) {
    int64_t at = b * (k - 2);
    // With L = 100 and k = 64 the second block has at = 62 and take = 38: work[1] to work[38] hold
    // data, work[39] to work[62] stay zero and work[63] is FF.
    int32_t take = (int32_t)(L - at < k - 2 ? L - at : k - 2);
    std::memset(work, 0, (size_t)k);
    std::memcpy(work + 1, in + at, (size_t)take);
    work[k - 1] = 0xFF;
    r = rsa_step(p, work, out + b * k);
  }
  release(work, (size_t)k);
  return t.done(r);
}

// Opens blocks in order until length bytes are written; blocks past that point are not decrypted.
// On an error out may already hold data of earlier blocks, so callers must discard it.
int32_t mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t length,
                                 unsigned char* out) {
  TracedBlock t(216, key, input, (uint32_t)length, out);
  if (!key_ok(key)) return t.done(fail(MSS_E_ARGUMENT, M500, "mss__rsa_decrypt_message", 1, word(key)));
  if (!input || input->length < 0 || (input->length > 0 && !input->value) || length < 0 ||
      (length > 0 && !out))
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__rsa_decrypt_message", 2, word(input)));
  Prepared p;
  if (int32_t r = prepare(key, "mss__rsa_decrypt_message:5", &p)) return t.done(r);
  const int32_t k = p.k;
  // A wanted length beyond what the whole blocks hold takes every block (callers pass the
  // input's length): `out` receives min(length, n * (k - 2)) bytes.
  const int32_t n = input->length / k;
  auto* work = static_cast<uint8_t*>(std::malloc((size_t)k));
  if (!work) return t.done(fail(MSS_E_MEMORY, M501, "mss__rsa_decrypt_message:10", k));
  const auto* in = static_cast<const uint8_t*>(input->value);
  int32_t r = 0, done = 0;
  for (int32_t b = 0; b < n && done < length && !r; b++) {
    r = rsa_step(p, in + (int64_t)b * k, work);
    if (r) break;
    // A wrong key or an altered block will usually show here, as the decrypted number then rarely
    // has both frame bytes in place.
    if (work[0] != 0x00 || work[k - 1] != 0xFF) {
      const uint32_t info[3] = {(uint32_t)k, (uint32_t)n, (uint32_t)b};
      trace_info(1208, 3, info);
      r = fail(MSS_E_CRYPTO, M573, kFile, __LINE__);
      break;
    }
    int32_t take = length - done < k - 2 ? length - done : k - 2;
    std::memcpy(out + done, work + 1, (size_t)take);
    done += take;
  }
  release(work, (size_t)k);
  return t.done(r);
}

// Version 1 is 01, the length as four big-endian bytes in clear, then the blocks. On success
// output takes over the malloc'd buffer.
int32_t mss_rsa_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(335, key, input, output, true, kClearOutput);
  int32_t k = 0;
  if (int32_t r = check_v2("mss_rsa_encrypt_message2", key, input, output, &k)) return t.done(r);
  // Computed in 64 bits because the total can pass INT32_MAX, which a buffer length cannot hold. L
  // = 100 with k = 64 gives 5 + 2 * 64 = 133.
  const int64_t L = input->length, size = 5 + (L + k - 3) / (k - 2) * k;
  if (size > INT32_MAX) return t.done(fail(MSS_E_ARGUMENT, M500, "mss_rsa_encrypt_message2", 2, word(input)));
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)size));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, "mss_rsa_encrypt_message2", (int)size));
  buf[0] = 0x01;
  zolt::store_be32(buf + 1, (uint32_t)L);
  int32_t r = mss__rsa_encrypt_message(key, input, (int32_t)size - 5, buf + 5);
  if (r) {
    release(buf, (size_t)size);
    return t.done(r);
  }
  *output = {(int32_t)size, buf};
  return t.done(0);
}

// Version 2 is 02, then blocks over a stream that begins with the four length bytes. The stream
// needs a second buffer, since the block layer reads one contiguous input.
int32_t mss_rsa_encrypt_message3(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(340, key, input, output, true, kClearOutput);
  int32_t k = 0;
  if (int32_t r = check_v2("mss_rsa_encrypt_message3", key, input, output, &k)) return t.done(r);
  // The length field counts as data: L = 100 with k = 64 gives 165 / 62 = 2 blocks and 129 bytes.
  // An empty message still takes one block, 65 bytes.
  const int64_t L = input->length, size = 1 + (L + 4 + k - 3) / (k - 2) * k;
  if (size > INT32_MAX) return t.done(fail(MSS_E_ARGUMENT, M500, "mss_rsa_encrypt_message3", 2, word(input)));
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)size));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, "mss_rsa_encrypt_message3[1]", (int)size));
  auto* stream = static_cast<unsigned char*>(std::malloc((size_t)L + 4));
  if (!stream) {
    release(buf, (size_t)size);
    return t.done(fail(MSS_E_MEMORY, M501, "mss_rsa_encrypt_message3[2]", (int)(L + 4)));
  }
  buf[0] = 0x02;
  zolt::store_be32(stream, (uint32_t)L);
  if (L) std::memcpy(stream + 4, input->value, (size_t)L);
  // L + 4 fits an int32_t because size, already checked, is larger.
  sec_buffer_desc in = {(int32_t)L + 4, stream};
  int32_t r = mss__rsa_encrypt_message(key, &in, (int32_t)size - 1, buf + 1);
  release(stream, (size_t)L + 4);
  if (r) {
    release(buf, (size_t)size);
    return t.done(r);
  }
  *output = {(int32_t)size, buf};
  return t.done(0);
}

int32_t mss_rsa_encrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(291, key, input, output, true, kClearOutput);
  if (int32_t r = check_entry("mss_rsa_encrypt_message", key, input, output)) return t.done(r);
  return t.done(mss_rsa_encrypt_message2(key, input, output));
}

int32_t mss_rsa_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(365, key, input, output, false, kClearOutput);
  int32_t k = 0;
  if (int32_t r = check_v2("mss_rsa_decrypt_message2", key, input, output, &k)) return t.done(r);
  const int32_t len = input->length;
  const auto* in = static_cast<const uint8_t*>(input->value);
  if (len < 6 || in[0] != 0x01 || (len - 5) % k)
    return t.done(fail(MSS_E_BUFFER, M604, "mss_rsa_decrypt_message2", len));
  uint32_t L = zolt::load_be32(in + 1);
  int64_t capacity = (int64_t)(len - 5) / k * (k - 2);
  // The length in clear may not exceed what the blocks can carry, 2 * 62 = 124 bytes for an input
  // of 133 at k = 64. The comparison is done in 64 bits, so FFFFFFFF stays a large number, and the
  // later cast to int32_t loses nothing.
  if (L > capacity) return t.done(fail(MSS_E_BUFFER, M604, "mss_rsa_decrypt_message2", len));
  // A zero length still asks for one byte, since malloc(0) may return null and look like a
  // failure.
  auto* buf = static_cast<unsigned char*>(std::malloc(L ? L : 1));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, "mss_rsa_decrypt_message2", (int)L));
  sec_buffer_desc blocks = {len - 5, const_cast<uint8_t*>(in + 5)};
  int32_t r = mss__rsa_decrypt_message(key, &blocks, (int32_t)L, buf);
  if (r) {
    release(buf, L);
    return t.done(r);
  }
  *output = {(int32_t)L, buf};
  return t.done(0);
}

// The length is known only after decryption, so all blocks are opened into a buffer of full
// capacity and the result is cut afterwards.
int32_t mss_rsa_decrypt_message3(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(370, key, input, output, false, kClearOutput);
  int32_t k = 0;
  if (int32_t r = check_v2("mss_rsa_decrypt_message3", key, input, output, &k)) return t.done(r);
  const int32_t len = input->length;
  const auto* in = static_cast<const uint8_t*>(input->value);
  if (len < 2 || in[0] != 0x02 || (len - 1) % k)
    return t.done(fail(MSS_E_BUFFER, M604, "mss_rsa_decrypt_message3[1]", len));
  // len - 1 is a positive multiple of k here, so C is at least 62 and the four length bytes can be
  // read.
  const int32_t C = (len - 1) / k * (k - 2);
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)C));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, "mss_rsa_decrypt_message3", C));
  sec_buffer_desc blocks = {len - 1, const_cast<uint8_t*>(in + 1)};
  int32_t r = mss__rsa_decrypt_message(key, &blocks, C, buf);
  if (r) {
    release(buf, (size_t)C);
    return t.done(r);
  }
  uint32_t L = zolt::load_be32(buf);
  // The data has C less the length field, for example 120 bytes when two 64-byte blocks give C =
  // 124.
  if ((int64_t)L > (int64_t)C - 4) {
    release(buf, (size_t)C);
    return t.done(fail(MSS_E_BUFFER, M604, "mss_rsa_decrypt_message3[2]", C));
  }
  std::memmove(buf, buf + 4, L);
  hand_out(output, buf, (size_t)C, L);
  return t.done(0);
}

int32_t sec_sign_message(sec_key_t key, sec_buffer_t data, sec_buffer_t signature) {
  Traced t(380, key, data, signature, true, kClearOutput);
  if (!key_ok(key)) return t.done(fail(MSS_E_ARGUMENT, M500, "sec_sign_message", 1, word(key)));
  if (!data || data->length < 0 || (data->length > 0 && !data->value))
    return t.done(fail(MSS_E_ARGUMENT, M500, "sec_sign_message", 2, word(data)));
  if (!signature) return t.done(fail(MSS_E_ARGUMENT, M500, "sec_sign_message", 3, word(signature)));
  Prepared p;
  if (int32_t r = prepare(key, "sec_sign_message", &p)) return t.done(r);
  // The key type gives only the size, so a public key is recognised only after prepare.
  if (p.is_public) return t.done(fail(MSS_E_ARGUMENT, M510, key->type));
  auto* sig = static_cast<unsigned char*>(std::malloc((size_t)p.k));
  if (!sig) return t.done(fail(MSS_E_MEMORY, M501, "sec_sign_message", p.k));
  int32_t r = Zolt_rsaSign(p.key, kSignFlags, nullptr, data->value, data->length, sig);
  // A signature is exactly as long as the modulus, so error codes and unexpected lengths fail
  // alike.
  if (r != p.k) {
    release(sig, (size_t)p.k);
    return t.done(fail(MSS_E_CRYPTO, M570, "Zolt_rsaSign", r, kFile, __LINE__));
  }
  *signature = {p.k, sig};
  return t.done(0);
}

int32_t sec_verify_message(sec_key_t key, sec_buffer_t data, sec_buffer_t signature) {
  // The signature is an input here, so kClearOutput is left out.
  Traced t(385, key, data, signature, false);
  if (!key_ok(key)) return t.done(fail(MSS_E_ARGUMENT, M500, "sec_verify_message", 1, word(key)));
  if (!data || data->length < 0 || (data->length > 0 && !data->value))
    return t.done(fail(MSS_E_ARGUMENT, M500, "sec_verify_message", 2, word(data)));
  if (!signature || signature->length <= 0 || !signature->value)
    return t.done(fail(MSS_E_ARGUMENT, M500, "sec_verify_message", 3, word(signature)));
  Prepared p;
  if (int32_t r = prepare(key, "sec_verify_message", &p)) return t.done(r);
  // A private key verifies too: its public half is inside it.
  int32_t r = Zolt_rsaVerify(p.key, kSignFlags, nullptr, data->value, data->length,
                             signature->value, signature->length);
  // 1 is a match and a negative value an error in the operation; what remains is a mismatch, which
  // gets its own code so that callers can tell the two apart.
  if (r == 1) return t.done(0);
  if (r < 0) return t.done(fail(MSS_E_CRYPTO, M570, "Zolt_rsaVerify", r, kFile, __LINE__));
  return t.done(fail(MSS_E_SIGNATURE, M573, kFile, __LINE__));
}

int32_t mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output) {
  Traced t(310, key, input, output, false, kClearOutput);
  if (int32_t r = check_entry("mss_rsa_decrypt_message", key, input, output)) return t.done(r);
  return t.done(mss_rsa_decrypt_message2(key, input, output));
}

}  // extern "C"
