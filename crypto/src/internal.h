// Library-internal pieces shared by the Zolt sources: the object header, payload layouts,
// processor feature selection, and the hooks the public-key half of the library fills in.
#ifndef VN_ZOLT_INTERNAL_H
#define VN_ZOLT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vn/zolt.h"

namespace zolt {

// Stored immediately in front of every payload. 32 bytes, so a payload keeps malloc's
// 16-byte alignment.
struct Header {
  uint32_t type;
  uint32_t size;
  void* context;
  int32_t uses;
  uint32_t reserved;
  Zolt_DisposeHook dispose;
};
static_assert(sizeof(Header) == 32);

inline Header* header(const void* payload) {
  return reinterpret_cast<Header*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) -
                                   sizeof(Header));
}
inline uint32_t type_of(const void* p) { return p ? header(p)->type : 0; }

// Wipes memory in a way the compiler may not drop.
inline void wipe(void* p, size_t n) {
  if (!p || !n) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Byte order at buffer boundaries.
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Software context payload.
struct SwContext {
  void* rng;
  int32_t poolCount;
  uint32_t samples;
  uint8_t pool[20];
};

// Generator payload.
struct Rng {
  uint8_t marker[4];
  uint8_t out[20];
  uint8_t xkey[20];
  uint8_t xseed[20];
  uint32_t next;
  uint32_t interval;
  uint32_t seconds;
  uint32_t nextReseed;
  uint32_t outCount;
  int32_t seeded;
};

// Digest state payloads.
struct Md5State {
  uint32_t h[4];
  uint64_t count;
};
struct Sha1State {
  uint32_t h[5];
  uint64_t count;
};
struct Sha256State {
  uint32_t h[8];
  uint64_t count;
};
struct Sha512State {
  uint64_t h[8];
  uint64_t count;
};
struct PairState {
  void* md5;
  void* sha1;
};
struct HmacState {
  void* inner;
  void* outer;
  Zolt_DigestFn fn;
};

// Option list, in the last two words of the payloads that have one.
struct OptionList {
  Zolt_Option* list;
  uint32_t count;
};

// AES (Rijndael) key schedule: room for 15 rounds of 8 words in each direction.
struct AesKey {
  uint32_t blockLen;
  uint32_t words;
  uint32_t ek[120];
  uint32_t dk[120];
  OptionList options;
};

// DES / triple-DES key schedule: 16 rounds x 2 cooked words per key.
struct DesKey {
  uint32_t keys;
  uint32_t sk[3][32];
  OptionList options;
};

// Frees a schedule's option array (the block itself is zeroed by Zolt_dispose).
void symkey_disposeHook(void* payload);

// Creates or reuses an object per the library's creation steps.
void* make(void** handle, void* context, uint32_t type, uint32_t size);

// Block functions: `n` whole blocks at `data` into the chaining values.
void md5_blocks(uint32_t h[4], const uint8_t* data, size_t n);
void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t n);
void sha256_blocks(uint32_t h[8], const uint8_t* data, size_t n);
void sha512_blocks(uint64_t h[8], const uint8_t* data, size_t n);
// Portable and accelerated forms, kept separately so tests can compare them.
void sha1_blocks_portable(uint32_t h[5], const uint8_t* data, size_t n);
void sha1_blocks_shani(uint32_t h[5], const uint8_t* data, size_t n);
void sha256_blocks_portable(uint32_t h[8], const uint8_t* data, size_t n);
void sha256_blocks_shani(uint32_t h[8], const uint8_t* data, size_t n);
void sha512_blocks_portable(uint64_t h[8], const uint8_t* data, size_t n);
void sha512_blocks_bmi2(uint64_t h[8], const uint8_t* data, size_t n);
void sha512_blocks_avx2(uint64_t h[8], const uint8_t* data, size_t n);

// One-shot SHA-1 (the generator and the entropy source use it).
void sha1_oneshot(const void* data, size_t len, uint8_t out[20]);

// Processor features, detected once. `set_accel(false)` forces the portable paths (tests and
// benchmarks use it to compare both); `set_accel(true)` restores detection.
struct Cpu {
  bool aesni;
  bool shani;
  bool bmi2;  // BMI1 and BMI2
  bool avx2;  // with BMI2, and the ymm state saved by the system
  bool adx;   // with BMI2 (mulx beside adcx/adox)
};
const Cpu& cpu();
void set_accel(bool on);

// AES over 16-byte blocks. The table-driven loop, the general Rijndael loop (any block
// length) and the AES-NI loop have the same semantics as Zolt_aes for 16-byte schedules.
void aes16_portable(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                    size_t blocks);
void aes_general(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                 size_t blocks);
void aes16_ni(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t blocks);

// Public-key hooks, filled in by the public-key half of the library: the byte or bit size of
// an RSA, DSA or DH object (ZOLT_ERR_ARGUMENT for anything else).
int32_t pk_size(const void* object, bool bits);

}  // namespace zolt

#endif
