// Message-security internals: the layer's messages, failure reporting, API trace records and
// the cipher chosen by each symmetric key type.
#ifndef VN_MSS_INTERNAL_H
#define VN_MSS_INTERNAL_H

#include <cstdint>
#include <cstdlib>

#include "internal.h"
#include "vn/mss.h"
#include "vn/zolt.h"

namespace mss {

// Messages of catalogue "vnseclib.cat", set 1. Their texts are rows of the message set's one
// table (vn/vnseclib_msg.h); mss_report.cpp pairs each with its number and row.
enum Msg {
  M500,  // incorrect parameter (routine, position, value)
  M501,  // memory allocation failure (routine, bytes)
  M510,  // unsupported or mal-formatted key (type)
  M570,  // a Zolt routine failed (routine, code, file, line)
  M572,  // key material neither PKCS#8 nor SPKI (type, decoded type, file, line)
  M573,  // decrypted message not valid (file, line)
  M577,  // key material cannot be decoded (file, line)
  M604,  // invalid buffer for decryption (routine, length)
};

// Sets the thread's error record with message `m` (a Msg) and its arguments; returns `code`.
// `m` is a plain int: the last named argument before "..." must not be of a promoted type.
int32_t fail(int32_t code, int m, ...);

// Source path used in the messages that name a file.
#define MSS_FILE(name) "crypto/src/" name

// API trace: entry record N (level 1) or N + 1 with the values (level 8); exit record N + 3
// or N + 4. Values are recorded as 32-bit words.
void trace_enter(uint32_t base, uint32_t count, const uint32_t* values);
void trace_exit(uint32_t base, uint32_t count, const uint32_t* values);
// Info record at Info level 1.
void trace_info(uint32_t id, uint32_t count, const uint32_t* values);
inline uint32_t word(const void* p) { return (uint32_t)(uintptr_t)p; }
inline uint32_t len_or_zero(const sec_buffer_desc* b) { return b ? (uint32_t)b->length : 0; }

// Wipes and frees a buffer the layer allocated; nothing for null.
inline void release(void* p, size_t n) {
  if (!p) return;
  zolt::wipe(p, n);
  std::free(p);
}
// Hands the first `len` of the `cap` bytes at `buf` to `output`: the rest wiped, the buffer
// shrunk to fit where the allocator can.
inline void hand_out(sec_buffer_t output, void* buf, size_t cap, size_t len) {
  zolt::wipe(static_cast<unsigned char*>(buf) + len, cap - len);
  void* shrunk = std::realloc(buf, len ? len : 1);
  *output = {(int32_t)len, shrunk ? shrunk : buf};
}

// Traced function: entry values (key, input, output record), exit (result[, output length]).
// kClearOutput empties the output record on a failure; kKeepOutput is for an `o` that is an
// input (a signature to verify) or a function that clears what it must itself.
enum OnFail : bool { kKeepOutput = false, kClearOutput = true };
struct Traced {
  uint32_t base;
  sec_buffer_t out;
  bool with_length, clear_on_fail;
  int32_t result = 0;
  Traced(uint32_t b, sec_key_t k, sec_buffer_t in, sec_buffer_t o, bool len, OnFail clear = kKeepOutput)
      : base(b), out(o), with_length(len), clear_on_fail(clear) {
    const uint32_t v[3] = {word(k), word(in), word(o)};
    trace_enter(base, 3, v);
  }
  int32_t done(int32_t r) {
    result = r;
    if (r && clear_on_fail && out) *out = {0, nullptr};
    return r;
  }
  ~Traced() {
    const uint32_t v[2] = {(uint32_t)result, len_or_zero(out)};
    trace_exit(base, with_length ? 2 : 1, v);
  }
};

// Block-layer trace: (key, input, output length, output address) in, result out.
struct TracedBlock {
  uint32_t base;
  int32_t result = 0;
  TracedBlock(uint32_t b, sec_key_t k, sec_buffer_t in, uint32_t len, const void* out) : base(b) {
    const uint32_t v[4] = {word(k), word(in), len, word(out)};
    trace_enter(base, 4, v);
  }
  int32_t done(int32_t r) { return result = r; }
  ~TracedBlock() {
    const uint32_t v[1] = {(uint32_t)result};
    trace_exit(base, 1, v);
  }
};

// The cipher of a symmetric key type: bulk function, its name and the block length.
struct Cipher {
  Zolt_BulkFn fn;
  const char* name;
  int32_t block;
  bool des;
};
bool cipher_of(uint32_t type, Cipher* c);
bool des_family(uint32_t type);
bool aes_family(uint32_t type);

// Material decoding of RSA keys, provided by the key objects: the material code (0 private,
// 1 public) and the modulus length in bytes. Returns false when the material is not a key.
bool decode_rsa_material(const void* material, int32_t length, int32_t* code, int32_t* modulus);

}  // namespace mss

#endif
