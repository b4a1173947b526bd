// Payload layouts of the public-key objects and helpers shared by their sources.
#ifndef VN_ZOLT_PK_INTERNAL_H
#define VN_ZOLT_PK_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "vn/zolt_pk.h"

namespace zolt::pk {

// RSA key (types 8 and 9). A public key uses the fields up to `e`; the word arrays follow the
// structure in the same payload.
struct RsaKey {
  int32_t k;   // modulus length in bytes
  int32_t nw;  // modulus length in words
  int32_t ew;  // public exponent length in words
  uint32_t* n;
  uint32_t* e;
  uint32_t* d;  // nw words
  int32_t h;    // prime length in words, 0 without prime factors
  uint32_t* p;
  uint32_t* q;
  uint32_t* dP;
  uint32_t* dQ;
  uint32_t* qInv;
  uint32_t* mp;  // Montgomery blocks, h + 1 words each, built with k = 3
  uint32_t* mq;
};

// DSA and DH objects (types 11 to 13 and 15 to 17) share this layout.
struct DlKey {
  int32_t k;   // length of p in bytes
  int32_t pw;  // length of p in words
  uint32_t* p;
  uint32_t* q;  // 5 words (DSA); DH without q points at p
  uint32_t* g;
  uint32_t* y;     // null in a parameter object
  uint32_t* x;     // null in a public key or parameter object
  int32_t xw;      // words of x (5, or pw for imported DH private keys)
  uint32_t* mont;  // Montgomery block of p, pw + 1 words, k = 2
};

// Makes an RSA object with room for its numbers; every array is cleared.
RsaKey* new_rsa(void** handle, void* context, uint32_t type, int32_t nw, int32_t ew, int32_t h);
// Makes a DSA/DH object; q_words 0 lets q point at p; room for y (and x of x_words) when asked.
DlKey* new_dl(void** handle, void* context, uint32_t type, int32_t pw, int32_t q_words,
              bool room_y, int32_t x_words);
// r = base^x mod p for a secret x of xw words (the private value, the DSA nonce): the
// constant-time exponentiation over x padded to the words of q, or of p without q, so neither
// its bits nor its length show in the time (dl.cpp).
void dl_secret_exp(const DlKey* key, uint32_t* r, const uint32_t* base, const uint32_t* x, int32_t xw);
// Sets k and the significant word count from n (RSA) or p (DSA/DH).
void rsa_sizes(RsaKey* key);
void dl_sizes(DlKey* key);

// m = y^e mod n, and the private operation m = y^d mod n (blinded, constant-time
// exponentiation); y below n, both of key->nw words (rsa_ops.cpp).
void rsa_public(const RsaKey* key, uint32_t* m, const uint32_t* y);
void rsa_private(const RsaKey* key, uint32_t* m, const uint32_t* y);
// Its blinded part: false (m unusable) when no blinding pair could be drawn or the result
// does not open with e to y; rsa_private then computes without blinding.
bool rsa_private_blinded(const RsaKey* key, uint32_t* m, const uint32_t* y);

// bn_isPseudoPrime and bn_isProbablePrime; `secret` (the candidates of an RSA key) takes the
// constant-time exponentiation (prime.cpp).
int32_t pseudo_prime(uint32_t base, const uint32_t* n, int32_t nlen, bool secret);
int32_t probable_prime(int32_t t, const uint32_t* n, int32_t nlen, bn_byteSource source, void* context,
                       bool secret);

bool is_sw_context(const void* context);
// Zolt_rngByte on a context or generator, as a bn byte source.
int32_t rng_byte(void* context);
// Random words: four bytes per word, the first byte into the top of the word.
int32_t random_words(uint32_t* r, int32_t n, void* context);

// Byte conversions with a fixed field (big-endian, right-aligned).
inline void words_to_field(uint8_t* out, int32_t field, const uint32_t* a, int32_t n) {
  std::memset(out, 0, (size_t)field);
  for (int32_t i = 0; i < field; i++) {
    int32_t w = i / 4;
    if (w >= n) break;
    out[field - 1 - i] = (uint8_t)(a[w] >> (8 * (i % 4)));
  }
}

// Scratch words for the big-number code (stack, sized from the operands).
#define BN_SCRATCH(name, words) \
  uint32_t* name = static_cast<uint32_t*>(__builtin_alloca(((size_t)(words) + 1) * 4))

// Upper bound on the modulus (or prime) size accepted from outside encodings; keeps every
// stack-sized scratch area of the big-number layer small.
constexpr int32_t kMaxKeyBits = 16384;

void wipe(void* p, size_t n);

}  // namespace zolt::pk

#endif
