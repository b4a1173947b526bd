// Symmetric message encryption: the version-1 layout (version byte, length, CBC under an IV
// taken from the key) and the random-IV layout (fresh IV, CBC, counted padding).
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "mss_internal.h"

namespace mss {
namespace {

const char kFile[] = MSS_FILE("mss_sym.cpp");

// The key's schedule, or a temporary one for a key that arrives without it.
struct Schedule {
  // `temp` is owned and disposed by the destructor; `use` is only borrowed. When the key brings
  // its own schedule `temp` stays null, so the key's schedule is not released here.
  void* temp = nullptr;
  void* use = nullptr;
  ~Schedule() { Zolt_dispose(&temp); }
};
// A temporary schedule is not stored in the key, so a key without one pays for the key setup on
// each call.
int32_t schedule_for(sec_key_t key, const Cipher& c, Schedule* s) {
  if (key->schedule) {
    s->use = key->schedule;
    return 0;
  }
  int32_t r = c.des ? Zolt_desKey(&s->temp, nullptr, 0, key->value, key->length)
                    : Zolt_aesKey(&s->temp, nullptr, 0, key->value, key->length, 16);
  if (r < 0) return fail(MSS_E_CRYPTO, M570, c.des ? "Zolt_desKey" : "Zolt_aesKey", r, kFile, __LINE__);
  s->use = s->temp;
  return 0;
}

// Mode 0 encrypts and 1 decrypts. `iv` is writable because it carries the chain: callers that
// split a message over two calls rely on it holding the right value for the next block. Results of
// zero or above from the cipher are folded to 0.
int32_t bulk(const Cipher& c, void* schedule, int32_t mode, uint8_t* iv, const uint8_t* in, uint8_t* out,
             int32_t len) {
  int32_t r = c.fn(schedule, mode, iv, in, out, len);
  return r < 0 ? fail(MSS_E_CRYPTO, M570, c.name, r, kFile, __LINE__) : 0;
}

// The block length of a key of the function's family; anything else is refused before any
// buffer is sized by it.
int32_t family_block(sec_key_t key, bool des, int32_t* block) {
  Cipher c;
  if (!key || !cipher_of(key->type, &c) || c.des != des) {
    // The code itself, not fail's result: the callers' block size is set on every 0 path.
    fail(MSS_E_ARGUMENT, M510, key ? key->type : 0);
    return MSS_E_ARGUMENT;
  }
  *block = c.block;
  return 0;
}

// The version-1 IV: the first B bytes of the key material (every symmetric key has them).
bool key_iv(const sec_key_desc* key, int32_t B, uint8_t iv[32]) {
  if (!key->value || key->length < B) return false;
  std::memset(iv, 0, 32);
  std::memcpy(iv, key->value, (size_t)(key->length < 32 ? key->length : 32));
  return true;
}

// An empty input is acceptable even with a null value, so the code behind this check must not read
// through the pointer when the length is 0.
bool input_ok(const sec_buffer_desc* in) { return in && in->length >= 0 && (in->length == 0 || in->value); }

int32_t v1_encrypt2(uint32_t base, const char* name, bool des, sec_key_t key, sec_buffer_t input,
                    sec_buffer_t output) {
  // Each return goes through t.done, because the destructor writes the exit record from the result
  // stored there; a bare return would be traced as 0.
  Traced t(base, key, input, output, true);
  int32_t B;
  if (int32_t r = family_block(key, des, &B)) return t.done(r);
  if (!input_ok(input) || !output) return t.done(fail(MSS_E_ARGUMENT, M500, name, input_ok(input) ? 3 : 2,
                                                      word(input_ok(input) ? (void*)output : (void*)input)));
  // Five header bytes plus the plaintext rounded up to whole blocks: with B = 8, L = 13 gives 5 +
  // 16 = 21, and L = 16 gives 21 too, since a full last block gets no padding. The sum is done in
  // 64 bits so that a length near INT32_MAX cannot wrap before the test below.
  int64_t L = input->length, size = 5 + (L + B - 1) / B * B;
  if (size > INT32_MAX) return t.done(fail(MSS_E_ARGUMENT, M500, name, 2, word(input)));
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)size));
  if (!buf) {
    *output = {0, nullptr};
    return t.done(fail(MSS_E_MEMORY, M501, name, (int)size));
  }
  buf[0] = 0x01;
  // The true length goes in bytes 1 to 4, high byte first, so 300 becomes 00 00 01 2C. It is
  // needed because zero padding cannot be told from zeros in the data.
  for (int i = 0; i < 4; i++) buf[1 + i] = (unsigned char)(L >> (24 - 8 * i));
  int32_t r = mss__sym_encrypt_message(key, input, (int32_t)size - 5, buf + 5);
  if (r) {
    release(buf, (size_t)size);
    *output = {0, nullptr};
    return t.done(r);
  }
  *output = {(int32_t)size, buf};
  return t.done(0);
}

// `reportAs` is the routine name put in the invalid-buffer message; the other messages use `name`.
// The two differ for the DES entry point.
int32_t v1_decrypt2(uint32_t base, const char* name, const char* reportAs, bool des, sec_key_t key,
                    sec_buffer_t input, sec_buffer_t output) {
  Traced t(base, key, input, output, false);
  int32_t B;
  if (int32_t r = family_block(key, des, &B)) return t.done(r);
  if (!output) return t.done(fail(MSS_E_ARGUMENT, M500, name, 3, word(output)));
  const auto* in = input ? static_cast<const unsigned char*>(input->value) : nullptr;
  int32_t n = input ? input->length : 0;
  // The message must have its version byte and whole blocks after the five header bytes. Together
  // the tests set a minimum of 13 bytes for an 8-byte block and 21 for a 16-byte one.
  if (!in || n < 6 || in[0] != 0x01 || (n - 5) % B) {
    *output = {0, nullptr};
    return t.done(fail(MSS_E_BUFFER, M604, reportAs, n));
  }
  // The casts keep the shifts unsigned; a first byte of 0x80 or more would otherwise be shifted
  // into the sign bit of an int.
  uint32_t L = (uint32_t)in[1] << 24 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 8 | in[4];
  // The length may not claim bytes that were not encrypted.
  if (L > (uint32_t)(n - 5)) {
    *output = {0, nullptr};
    return t.done(fail(MSS_E_BUFFER, M604, reportAs, n));
  }
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)(n - 5)));
  if (!buf) {
    *output = {0, nullptr};
    return t.done(fail(MSS_E_MEMORY, M501, name, n - 5));
  }
  // `body` only points into the caller's input, so nothing is copied and there is nothing to free.
  sec_buffer_desc body{n - 5, const_cast<unsigned char*>(in + 5)};
  int32_t r = mss__sym_decrypt_message(key, &body, n - 5, buf);
  if (r) {
    release(buf, (size_t)(n - 5));
    *output = {0, nullptr};
    return t.done(r);
  }
  // The decrypted buffer still includes the zero padding. Cutting it to the L of the header
  // removes that, and ownership of the block passes to the caller.
  hand_out(output, buf, (size_t)(n - 5), L);
  return t.done(0);
}

// Unlike v1_encrypt2, a failure here leaves `*output` as the caller passed it; it is assigned only
// once the message is complete.
int32_t riv_encrypt2(uint32_t base, const char* name, bool des, sec_key_t key, sec_buffer_t input,
                     sec_buffer_t output) {
  Traced t(base, key, input, output, true);
  int32_t B;
  if (int32_t r = family_block(key, des, &B)) return t.done(r);
  if (!input_ok(input) || !output) return t.done(fail(MSS_E_ARGUMENT, M500, name, input_ok(input) ? 3 : 2,
                                                      word(input_ok(input) ? (void*)output : (void*)input)));
  // One block for the IV, then the data with at least one byte of padding. With B = 16, L = 20
  // gives 16 + 32 = 48, L = 16 also gives 48 because a full block is followed by one of padding,
  // and L = 0 gives 32. This must agree with the exact size check in mss__sym_riv_encrypt_message.
  int64_t L = input->length, size = B + (L / B + 1) * B;
  if (size > INT32_MAX) return t.done(fail(MSS_E_ARGUMENT, M500, name, 2, word(input)));
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)size));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, name, (int)size));
  int32_t r = mss__sym_riv_encrypt_message(key, input, (int32_t)size, buf);
  if (r) {
    release(buf, (size_t)size);
    return t.done(r);
  }
  *output = {(int32_t)size, buf};
  return t.done(0);
}

int32_t riv_decrypt2(uint32_t base, const char* name, bool des, sec_key_t key, sec_buffer_t input,
                     sec_buffer_t output) {
  Traced t(base, key, input, output, false);
  int32_t B;
  if (int32_t r = family_block(key, des, &B)) return t.done(r);
  if (!output) return t.done(fail(MSS_E_ARGUMENT, M500, name, 3, word(output)));
  int32_t n = input ? input->length : 0;
  // There must be an IV and at least one block after it, so the shortest valid message is two
  // blocks.
  if (!input || !input->value || n <= B || n % B) return t.done(fail(MSS_E_BUFFER, M604, name, n));
  auto* buf = static_cast<unsigned char*>(std::malloc((size_t)(n - B)));
  if (!buf) return t.done(fail(MSS_E_MEMORY, M501, name, n - B));
  // In and out: the room in `buf` on the way in, the plaintext length without padding on the way
  // out. The release on failure uses n - B and not this variable.
  int32_t len = n - B;
  int32_t r = mss__sym_riv_decrypt_message(key, input, &len, buf);
  if (r) {
    release(buf, (size_t)(n - B));
    return t.done(r);
  }
  hand_out(output, buf, (size_t)(n - B), (size_t)len);
  return t.done(0);
}

// The version-1 entry points: common checks, then the family check, then the work.
using Layer = int32_t (*)(sec_key_t, sec_buffer_t, sec_buffer_t);
// `work` is a message2 function with a trace of its own, so one call leaves nested records: for
// DES encryption base 282 encloses 325, which encloses 191.
int32_t v1_entry(uint32_t base, const char* name, bool des, bool withLength, Layer work, sec_key_t key,
                 sec_buffer_t input, sec_buffer_t output) {
  Traced t(base, key, input, output, withLength);
  if (int32_t r = mss__check_args(name, key, input, output)) return t.done(r);
  // key->type can be read here because mss__check_args has already refused a null key.
  if (des ? !des_family(key->type) : !aes_family(key->type)) return t.done(fail(MSS_E_ARGUMENT, M510, key->type));
  return t.done(work(key, input, output));
}

}  // namespace
}  // namespace mss

using namespace mss;

extern "C" {

int32_t mss__sym_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength, unsigned char* out) {
  // The output length is recorded as passed, before any check, so refused calls show up in the
  // trace with their real arguments.
  TracedBlock t(191, key, input, (uint32_t)outLength, out);
  Cipher c;
  if (!key || !cipher_of(key->type, &c)) return t.done(fail(MSS_E_KEYTYPE, M510, key ? key->type : 0));
  // L is -1 when there is no input, which the test below refuses. With B = 8 and L = 13 only
  // outLength 16 passes: 8 is less than L, and 24 fails because 13 <= 24 - 8.
  const int32_t B = c.block, L = input ? input->length : -1;
  // The output must be the plaintext rounded up to whole blocks.
  if (!input || L < 0 || (L && !input->value) || outLength < 0 || outLength % B || L > outLength ||
      (outLength && L <= outLength - B) || (outLength && !out))
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__sym_encrypt_message", 3, (uint32_t)outLength));
  // Empty plaintext needs no cipher call, so this succeeds before the key material or a schedule
  // is looked at.
  if (outLength == 0) return t.done(0);
  uint8_t iv[32];
  if (!key_iv(key, B, iv)) return t.done(fail(MSS_E_ARGUMENT, M510, key->type));
  Schedule s;
  if (int32_t r = schedule_for(key, c, &s)) return t.done(r);
  const auto* in = static_cast<const uint8_t*>(input->value);
  int32_t r = 0;
  // All blocks but the last are encrypted straight from the input. The last is handled apart so
  // that padding can be added without reading past the end of the input: for L = 13 and B = 8 this
  // call does 8 bytes, leaving 5 data bytes and 3 zeros.
  if (outLength > B) r = bulk(c, s.use, 0, iv, in, out, outLength - B);
  if (!r) {
    uint8_t* last = out + outLength - B;
    if (L < outLength) {
      int32_t rest = L - (outLength - B);
      // The short tail is padded inside the output buffer and then encrypted in place. memmove
      // allows the input and output to overlap, as they do when a caller passes the same buffer
      // for both.
      std::memmove(last, in + outLength - B, (size_t)rest);
      std::memset(last + rest, 0, (size_t)(B - rest));
      r = bulk(c, s.use, 0, iv, last, last, B);
    } else {
      r = bulk(c, s.use, 0, iv, in + outLength - B, last, B);
    }
  }
  // The IV began as a copy of key bytes. A plain memset on a local that is not read again could be
  // dropped by the compiler.
  zolt::wipe(iv, sizeof iv);
  return t.done(r);
}

// Writes as many bytes as it reads, zero padding included, and does not report where the plaintext
// ends; v1_decrypt2 takes that from the message header. `outLength` is a capacity here and may
// exceed the input length.
int32_t mss__sym_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength, unsigned char* out) {
  TracedBlock t(206, key, input, (uint32_t)outLength, out);
  Cipher c;
  if (!key || !cipher_of(key->type, &c)) return t.done(fail(MSS_E_KEYTYPE, M510, key ? key->type : 0));
  const int32_t B = c.block;
  if (!input || !input->value || input->length <= 0 || input->length % B || outLength < input->length || !out)
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__sym_decrypt_message", 2, word(input)));
  uint8_t iv[32];
  if (!key_iv(key, B, iv)) return t.done(fail(MSS_E_ARGUMENT, M510, key->type));
  Schedule s;
  if (int32_t r = schedule_for(key, c, &s)) return t.done(r);
  int32_t r = bulk(c, s.use, 1, iv, static_cast<const uint8_t*>(input->value), out, input->length);
  zolt::wipe(iv, sizeof iv);
  return t.done(r);
}

int32_t mss__sym_riv_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength, unsigned char* out) {
  TracedBlock t(196, key, input, (uint32_t)outLength, out);
  Cipher c;
  if (!key || !cipher_of(key->type, &c)) return t.done(fail(MSS_E_KEYTYPE, M510, key ? key->type : 0));
  const int32_t B = c.block, L = input ? input->length : -1;
  // The length must be exact, as computed by riv_encrypt2. The 64-bit arithmetic keeps the
  // comparison right for an L near INT32_MAX.
  if (!input || L < 0 || (L && !input->value) || !out || (int64_t)outLength != B + ((int64_t)L / B + 1) * B)
    return t.done(fail(MSS_E_ARGUMENT, M500, "mss__sym_riv_encrypt_message", 3, (uint32_t)outLength));
  Schedule s;
  if (int32_t r = schedule_for(key, c, &s)) return t.done(r);
  // A fresh generator in a freshly seeded context; it seeds itself on first use.
  void* ctx = nullptr;
  void* gen = nullptr;
  int32_t r = Zolt_getDefaultContext(&ctx);
  if (r < 0) return t.done(fail(MSS_E_CRYPTO, M570, "Zolt_getDefaultContext", r, kFile, __LINE__));
  r = Zolt_rngNew(&gen, ctx, 0, 0);
  if (r < 0) {
    Zolt_dispose(&ctx);
    return t.done(fail(MSS_E_CRYPTO, M570, "Zolt_rngNew", r, kFile, __LINE__));
  }
  // The IV is generated directly in the first output block, since it travels in front of the
  // ciphertext and the receiver reads it from there.
  r = Zolt_rng(gen, out, B);
  // Generator and context are both released before the result is tested, so a failed draw does not
  // leak them.
  Zolt_dispose(&gen);
  Zolt_dispose(&ctx);
  if (r < 0) return t.done(fail(MSS_E_CRYPTO, M570, "Zolt_rng", r, kFile, __LINE__));
  // Chaining works on a copy: the cipher call takes a writable IV, and the block already in `out`
  // has to reach the receiver unchanged.
  uint8_t iv[32];
  std::memcpy(iv, out, (size_t)B);
  const auto* in = static_cast<const uint8_t*>(input->value);
  // With L = 20 and B = 16, whole is 16, rest is 4 and p is 12. p runs from 1 to B and is never 0,
  // so there is always room for the count byte.
  const int32_t whole = L / B * B, rest = L - whole, p = B - rest;
  // The whole blocks have to go first, because the last block chains from them. With less than one
  // block of input the call is skipped and the last block chains from the IV.
  r = whole ? bulk(c, s.use, 0, iv, in, out + B, whole) : 0;
  if (!r) {
    uint8_t* last = out + B + whole;
    if (rest) std::memcpy(last, in + whole, (size_t)rest);  // in may be null for an empty input
    // Padding is 1, 2, 3 and so on up to p - 1, and the final byte holds p - 1, the number of
    // padding bytes before it. For p = 12 that is 1 to 11 followed by 11; for p = 1 the loop does
    // nothing and the count is 0.
    for (int32_t i = 1; i < p; i++) last[rest + i - 1] = (uint8_t)i;
    last[B - 1] = (uint8_t)(p - 1);
    r = bulk(c, s.use, 0, iv, last, last, B);
  }
  zolt::wipe(iv, sizeof iv);
  return t.done(r);
}

// `*length` is the capacity of `out` on entry and must cover all n - B decrypted bytes, padding
// included. It is changed only on success. The trace records the pointer, not the value behind it.
int32_t mss__sym_riv_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t* length, unsigned char* out) {
  TracedBlock t(211, key, input, (uint32_t)(uintptr_t)length, out);
  Cipher c;
  if (!key || !cipher_of(key->type, &c)) return t.done(fail(MSS_E_KEYTYPE, M510, key ? key->type : 0));
  const int32_t B = c.block, n = input ? input->length : 0;
  if (!input || !input->value || n <= B || n % B || !length || *length < n - B || !out)
    return t.done(fail(MSS_E_BUFFER, M604, "mss__sym_riv_decrypt_message", n));
  Schedule s;
  if (int32_t r = schedule_for(key, c, &s)) return t.done(r);
  const auto* in = static_cast<const uint8_t*>(input->value);
  uint8_t iv[32];
  // The first block of the message is the IV, copied because the cipher call may change it and the
  // input belongs to the caller.
  std::memcpy(iv, in, (size_t)B);
  int32_t r = bulk(c, s.use, 1, iv, in + B, out, n - B);
  zolt::wipe(iv, sizeof iv);
  if (r) return t.done(r);
  // The last decrypted byte says how many padding bytes precede it, so count + 1 bytes are
  // dropped: n = 48 and B = 16 leave 32 bytes, and a count of 11 gives a length of 20. The largest
  // count accepted, n - B - 1, gives an empty plaintext.
  int32_t count = out[n - B - 1];
  // The count byte may not claim more than was decrypted.
  if (count >= n - B) return t.done(fail(MSS_E_BUFFER, M604, "mss__sym_riv_decrypt_message", n));
  *length = n - B - (count + 1);
  return t.done(0);
}

// The message2 functions can be called directly and do not run mss__check_args, so this one
// accepts an empty input. The flag `true` selects the DES family, triple DES included; a key of
// the other family is refused.
int32_t mss_des_encrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_encrypt2(325, "mss_des_encrypt_message2", true, k, i, o);
}
int32_t mss_aes_encrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_encrypt2(315, "mss_aes_encrypt_message2", false, k, i, o);
}
// Invalid-buffer messages name mss_des_decrypt_message even when this function was called
// directly.
int32_t mss_des_decrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_decrypt2(355, "mss_des_decrypt_message2", "mss_des_decrypt_message", true, k, i, o);
}
int32_t mss_aes_decrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_decrypt2(345, "mss_aes_decrypt_message2", "mss_aes_decrypt_message2", false, k, i, o);
}
int32_t mss_des_riv_encrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return riv_encrypt2(330, "mss_des_riv_encrypt_message2", true, k, i, o);
}
int32_t mss_aes_riv_encrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return riv_encrypt2(320, "mss_aes_riv_encrypt_message2", false, k, i, o);
}
int32_t mss_des_riv_decrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return riv_decrypt2(360, "mss_des_riv_decrypt_message2", true, k, i, o);
}
int32_t mss_aes_riv_decrypt_message2(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return riv_decrypt2(350, "mss_aes_riv_decrypt_message2", false, k, i, o);
}

// The entry points below add the full key check and refuse empty input, then hand over to their
// message2 counterpart. The second flag puts the output length in the exit record, which only the
// encrypting pair does.
int32_t mss_des_encrypt_message(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_entry(282, "mss_des_encrypt_message", true, true, mss_des_encrypt_message2, k, i, o);
}
int32_t mss_aes_encrypt_message(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_entry(277, "mss_aes_encrypt_message", false, true, mss_aes_encrypt_message2, k, i, o);
}
int32_t mss_des_decrypt_message(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_entry(301, "mss_des_decrypt_message", true, false, mss_des_decrypt_message2, k, i, o);
}
int32_t mss_aes_decrypt_message(sec_key_t k, sec_buffer_t i, sec_buffer_t o) {
  return v1_entry(296, "mss_aes_decrypt_message", false, false, mss_aes_decrypt_message2, k, i, o);
}

}  // extern "C"
