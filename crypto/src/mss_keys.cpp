// Message-security keys: the key-type tables, key and argument checks, the RSA key type of
// key material, and the cipher key schedules of symmetric keys.
#include <cstdlib>
#include <cstring>

#include "mss_internal.h"

extern "C" {
// A new type needs more than a row here: an entry in the symmetric or asymmetric table, a length
// in sym_length or rsa_lengths, a place in des_family or aes_family if symmetric, and a change to
// the literal count of 7 in mss__get_key_types.
const uint32_t mss__key_types[7] = {SEC_C_KEYTYPE_DES_CBC,    SEC_C_KEYTYPE_DES_MD5,
                                    SEC_C_KEYTYPE_3DES_MD5,   SEC_C_KEYTYPE_AES256_MD5,
                                    SEC_C_KEYTYPE_RSA512_SHA, SEC_C_KEYTYPE_RSA1024_SHA,
                                    SEC_C_KEYTYPE_AES128_MD5};
const uint32_t mss__sym_key_types[5] = {SEC_C_KEYTYPE_DES_CBC, SEC_C_KEYTYPE_DES_MD5,
                                        SEC_C_KEYTYPE_3DES_MD5, SEC_C_KEYTYPE_AES128_MD5,
                                        SEC_C_KEYTYPE_AES256_MD5};
const uint32_t mss__asym_key_types[2] = {SEC_C_KEYTYPE_RSA512_SHA, SEC_C_KEYTYPE_RSA1024_SHA};
}

namespace mss {
namespace {

// N is deduced from the array, so a table must be passed as an array and not as a pointer.
template <size_t N>
bool in(const uint32_t (&table)[N], uint32_t code) {
  for (uint32_t c : table)
    if (c == code) return true;
  return false;
}

// Material length of each symmetric type; RSA types take their two version-one lengths.
int32_t sym_length(uint32_t type) {
  switch (type) {
    case SEC_C_KEYTYPE_DES_CBC:
    case SEC_C_KEYTYPE_DES_MD5:
      return 8;
    case SEC_C_KEYTYPE_3DES_MD5:
      return 24;
    case SEC_C_KEYTYPE_AES256_MD5:
      return 32;
    case SEC_C_KEYTYPE_AES128_MD5:
      return 16;
    default:
      return -1;
  }
}
// Any type other than RSA512 gets the RSA1024 lengths, so callers establish that the type is
// asymmetric first. With n modulus bytes the lengths are 5 + n public and 3 + 2n private: 69 and
// 131 for n = 64, 133 and 259 for n = 128.
void rsa_lengths(uint32_t type, int32_t* pub, int32_t* prv) {
  bool small = type == SEC_C_KEYTYPE_RSA512_SHA;
  *pub = small ? 69 : 133;
  *prv = small ? 131 : 259;
}

// `build` makes the schedule in a context that lives only for this call. key->schedule is written
// only after success, so a failure leaves the key as it was.
template <class Build>
int32_t compute_schedule(sec_key_t key, const char* routine, Build build) {
  void* ctx = nullptr;
  int32_t r = Zolt_getUnseededSwContext(&ctx);
  if (r < 0)
    return fail(MSS_E_CRYPTO, M570, "Zolt_getUnseededSwContext", r, MSS_FILE("mss_keys.cpp"), __LINE__);
  void* schedule = nullptr;
  r = build(&schedule, ctx);
  // Disposed before the result is looked at, so the success and failure paths both release the
  // context.
  Zolt_dispose(&ctx);
  if (r < 0) return fail(MSS_E_CRYPTO, M570, routine, r, MSS_FILE("mss_keys.cpp"), __LINE__);
  key->schedule = schedule;
  return 0;
}

}  // namespace

bool des_family(uint32_t t) {
  return t == SEC_C_KEYTYPE_DES_CBC || t == SEC_C_KEYTYPE_DES_MD5 || t == SEC_C_KEYTYPE_3DES_MD5;
}
bool aes_family(uint32_t t) { return t == SEC_C_KEYTYPE_AES256_MD5 || t == SEC_C_KEYTYPE_AES128_MD5; }

// `*c` is written only when true is returned. The `des` flag later tells schedule_for which key
// function to call.
bool cipher_of(uint32_t type, Cipher* c) {
  if (des_family(type)) {
    *c = {Zolt_des, "Zolt_des", 8, true};
    return true;
  }
  if (aes_family(type)) {
    *c = {Zolt_aes, "Zolt_aes", 16, false};
    return true;
  }
  return false;
}

}  // namespace mss

using namespace mss;

extern "C" {

int mss__key_type_valid(uint32_t code) { return in(mss__key_types, code); }
int mss__sym_key_type_valid(uint32_t code) { return in(mss__sym_key_types, code); }
int mss__asym_key_type_valid(uint32_t code) { return in(mss__asym_key_types, code); }

// `buffer` and `codes` receive the same malloc block, 28 bytes for seven codes, so a caller that
// passes both must free it once. When the allocation fails, none of the outputs is touched.
int32_t mss__get_key_types(sec_buffer_t buffer, int32_t* count, uint32_t** codes) {
  auto* copy = static_cast<uint32_t*>(std::malloc(sizeof mss__key_types));
  if (!copy) return fail(MSS_E_MEMORY, M501, "mss__get_key_types", (int)sizeof mss__key_types);
  std::memcpy(copy, mss__key_types, sizeof mss__key_types);
  if (buffer) *buffer = {(int32_t)sizeof mss__key_types, copy};
  if (count) *count = 7;
  if (codes) *codes = copy;
  return 0;
}

// Looks at type and length only. A key with a null value can pass, and an RSA key passes with
// either its public or its private length.
int mss__key_valid2(const sec_key_desc* key) {
  if (!key || !mss__key_type_valid(key->type)) return 0;
  if (mss__asym_key_type_valid(key->type)) {
    int32_t pub, prv;
    rsa_lengths(key->type, &pub, &prv);
    return key->length == pub || key->length == prv;
  }
  return key->length == sym_length(key->type);
}

// Stricter than mss__key_valid2: the value must be present, and RSA material must either start
// with a known tag byte at the matching length or be accepted by the decoder.
int mss__key_valid(const sec_key_desc* key) {
  if (!key || !mss__key_type_valid(key->type) || !key->value || key->length <= 0) return 0;
  if (!mss__asym_key_type_valid(key->type)) return key->length == sym_length(key->type);
  int32_t pub, prv;
  rsa_lengths(key->type, &pub, &prv);
  // Tag 0x12 goes with the public length and 0x11 with the private one. Material that matches
  // neither pair still gets its chance in decode_rsa_material.
  if (key->value[0] == 0x12 && key->length == pub) return 1;
  if (key->value[0] == 0x11 && key->length == prv) return 1;
  int32_t code, modulus;
  return decode_rsa_material(key->value, key->length, &code, &modulus) && (code == 0 || code == 1);
}

// The number after `routine` is the position of the bad argument. The null test on the key comes
// first because the later steps read through it. An input of length zero is refused here, unlike
// in input_ok of the symmetric layer.
int32_t mss__check_args(const char* routine, const sec_key_desc* key, const sec_buffer_desc* input,
                        const sec_buffer_desc* output) {
  if (!key) return fail(MSS_E_ARGUMENT, M500, routine, 1, word(key));
  if (!input || input->length <= 0 || !input->value) return fail(MSS_E_ARGUMENT, M500, routine, 2, word(input));
  if (!output) return fail(MSS_E_ARGUMENT, M500, routine, 3, word(output));
  if (!mss__key_valid(key)) return fail(MSS_E_ARGUMENT, M510, key->type);
  return 0;
}

int32_t mss__rsa_key_type(const sec_buffer_desc* material, uint32_t* type) {
  if (!material || !material->value || material->length < 3 || !type)
    return fail(MSS_E_ARGUMENT, M500, "mss__rsa_key_type", 1, word(material));
  const auto* m = static_cast<const unsigned char*>(material->value);
  int32_t bytes;
  if (m[0] == 0x12 || m[0] == 0x11) {
    // Bytes 1 and 2 hold the modulus size in bits, high byte first, rounded up to bytes: 0x02 0x00
    // is 512 bits, and (512 + 7) / 8 gives 64. The minimum length of 3 checked above covers these
    // reads.
    bytes = ((m[1] << 8 | m[2]) + 7) / 8;
  } else {
    int32_t code, modulus;
    if (!decode_rsa_material(m, material->length, &code, &modulus) || (code != 0 && code != 1))
      return fail(MSS_E_CRYPTO, M577, MSS_FILE("mss_keys.cpp"), __LINE__);
    bytes = modulus;
  }
  if (bytes == 64) {
    *type = SEC_C_KEYTYPE_RSA512_SHA;
  } else if (bytes == 128) {
    *type = SEC_C_KEYTYPE_RSA1024_SHA;
  } else {
    // Only moduli of 64 and 128 bytes have a key type; for others `*type` stays unwritten.
    return fail(MSS_E_KEYTYPE, M572, 0xffffffffu, -1, MSS_FILE("mss_keys.cpp"), __LINE__);
  }
  return 0;
}

int32_t mss__compute_des_schedule(sec_key_t key) {
  if (!key || !key->value) return fail(MSS_E_ARGUMENT, M500, "mss__compute_des_schedule", 1, word(key));
  return compute_schedule(key, "Zolt_desKey", [&](void** h, void* ctx) {
    return Zolt_desKey(h, ctx, 0, key->value, key->length);
  });
}

int32_t mss__compute_aes_schedule(sec_key_t key) {
  if (!key || !key->value) return fail(MSS_E_ARGUMENT, M500, "mss__compute_aes_schedule", 1, word(key));
  // The final 16 is the same block length that cipher_of gives for the AES types.
  return compute_schedule(key, "Zolt_aesKey", [&](void** h, void* ctx) {
    return Zolt_aesKey(h, ctx, 0, key->value, key->length, 16);
  });
}

}  // extern "C"
