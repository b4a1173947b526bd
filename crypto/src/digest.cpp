// Digest functions over the block functions, their init functions, the MD5 and SHA-1 pair,
// the caller-owned digest record and HMAC.
#include "internal.h"

extern "C" {
// Computes MD5 and SHA digests and HMACs through one calling convention. A call without output
// absorbs whole blocks into the state and returns the block size, and a call with output adds the
// last bytes, writes the result and returns its length without changing the state. The digest
// template implements this once for all the kinds, and the pair and the HMAC functions follow it
// by nesting digest states. The digest record adds buffering on top, so its callers may pass
// pieces of any length. Init functions return the digest size and reuse a state of the right type
// already in the handle.
const uint32_t MD5_INIT_STATE[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
const uint32_t SHA_INIT_STATE[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
const uint32_t SHA256_INIT_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t SHA384_INIT_STATE[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
const uint64_t SHA512_INIT_STATE[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
}

namespace zolt {
namespace {

// What differs between the five digests.
struct Md5Kind {
  using State = Md5State;
  using Word = uint32_t;
  // digest() accepts a state carrying either tag, while init() creates and reuses only the first.
  static constexpr uint32_t type = ZOLT_T_MD5, alt = ZOLT_T_MD5_ALT;
  static constexpr size_t block = 64, words = 4, out = 16;
  static constexpr bool big = false;
  static const Word* iv() { return MD5_INIT_STATE; }
  static void blocks(Word* h, const uint8_t* p, size_t n) { md5_blocks(h, p, n); }
};
struct Sha1Kind {
  using State = Sha1State;
  using Word = uint32_t;
  static constexpr uint32_t type = ZOLT_T_SHA1, alt = ZOLT_T_SHA1_ALT;
  static constexpr size_t block = 64, words = 5, out = 20;
  static constexpr bool big = true;
  static const Word* iv() { return SHA_INIT_STATE; }
  static void blocks(Word* h, const uint8_t* p, size_t n) { sha1_blocks(h, p, n); }
};
struct Sha256Kind {
  using State = Sha256State;
  using Word = uint32_t;
  static constexpr uint32_t type = ZOLT_T_SHA256, alt = ZOLT_T_SHA256;
  static constexpr size_t block = 64, words = 8, out = 32;
  static constexpr bool big = true;
  static const Word* iv() { return SHA256_INIT_STATE; }
  static void blocks(Word* h, const uint8_t* p, size_t n) { sha256_blocks(h, p, n); }
};
struct Sha384Kind {
  using State = Sha512State;
  using Word = uint64_t;
  static constexpr uint32_t type = ZOLT_T_SHA384, alt = ZOLT_T_SHA384;
  static constexpr size_t block = 128, words = 8, out = 48;
  static constexpr bool big = true;
  static const Word* iv() { return SHA384_INIT_STATE; }
  static void blocks(Word* h, const uint8_t* p, size_t n) { sha512_blocks(h, p, n); }
};
// Inherits the state, word type, block size and block function, and hides only what differs. The
// template names these members through K, so it picks up the versions declared here.
struct Sha512Kind : Sha384Kind {
  static constexpr uint32_t type = ZOLT_T_SHA512, alt = ZOLT_T_SHA512;
  static constexpr size_t out = 64;
  static const Word* iv() { return SHA512_INIT_STATE; }
};

// A null state with an output hashes data in one go, starting from the kind's initial values.
template <class K>
int32_t digest(void* state, const void* data, int32_t length, uint8_t* output) {
  using Word = typename K::Word;
  auto* st = static_cast<typename K::State*>(state);
  if (st && type_of(st) != K::type && type_of(st) != K::alt) return ZOLT_ERR_ARGUMENT;
  if (length < 0 || (length > 0 && !data)) return ZOLT_ERR_ARGUMENT;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t len = (size_t)length;
  if (!output) {
    // There is no room in the state for a partial block, so updates must be whole blocks. Length 0
    // passes and serves as a block-size query.
    if (!st || len % K::block) return ZOLT_ERR_ARGUMENT;
    if (len) K::blocks(st->h, p, len / K::block);
    st->count += len;
    return (int32_t)K::block;
  }
  // Finish on copies: the state stays as it was.
  Word h[K::words];
  std::memcpy(h, st ? st->h : K::iv(), sizeof h);
  // The count covers the blocks absorbed earlier. These were whole blocks, so the padding position
  // depends on len alone, but the encoded length needs the total.
  uint64_t total = (st ? st->count : 0) + len;
  size_t whole = len / K::block * K::block;
  if (whole) K::blocks(h, p, whole / K::block);
  uint8_t last[2 * K::block];
  size_t rest = len - whole;
  if (rest) std::memcpy(last, p + whole, rest);  // p may be null when len is 0
  last[rest++] = 0x80;
  constexpr size_t lenBytes = K::block == 64 ? 8 : 16;
  // The marker byte and the length field must fit behind the data. With 64-byte blocks, 55
  // leftover bytes make 56 + 8 = 64 and fit in one block, while 56 make 65 and need a second.
  size_t padded = rest + lenBytes <= K::block ? K::block : 2 * K::block;
  std::memset(last + rest, 0, padded - rest);
  uint64_t bits = total << 3;
  if (K::big) {
    for (int i = 0; i < 8; i++) last[padded - 1 - i] = (uint8_t)(bits >> (8 * i));
    // The length field is 16 bytes here. Turning bytes into bits pushes the top three bits of
    // total out of the low eight bytes, and they belong in the byte just above.
    if (lenBytes == 16) last[padded - 9] = (uint8_t)(total >> 61);
  } else {
    for (int i = 0; i < 8; i++) last[padded - 8 + i] = (uint8_t)(bits >> (8 * i));
  }
  K::blocks(h, last, padded / K::block);
  static_assert(K::out % sizeof(Word) == 0);
  // Writes only as many words as the digest has: SHA-384 outputs six of its eight.
  for (size_t w = 0; w < K::out / sizeof(Word); w++) {
    Word v = h[w];
    // The state words are in the processor's little-endian order, which is already the output
    // order for MD5. The SHA digests are big-endian and need the swap.
    if constexpr (K::big) v = sizeof(Word) == 8 ? (Word)__builtin_bswap64(v) : (Word)__builtin_bswap32((uint32_t)v);
    std::memcpy(output + w * sizeof(Word), &v, sizeof v);
  }
  wipe(h, sizeof h);
  wipe(last, padded);
  return (int32_t)K::out;
}

template <class K>
int32_t init(void** handle, void* context) {
  // A state of exactly this type is restarted in place, keeping its allocation. In other cases
  // make() supplies a new one.
  auto* st = (handle && *handle && type_of(*handle) == K::type)
                 ? static_cast<typename K::State*>(*handle)
                 : static_cast<typename K::State*>(make(handle, context, K::type, sizeof(typename K::State)));
  if (!st) return ZOLT_ERR_MEMORY;
  std::memcpy(st->h, K::iv(), sizeof st->h);
  st->count = 0;
  return (int32_t)K::out;
}

}  // namespace

// The length is narrowed to int32_t and the result code dropped, so len must fit in an int32_t.
void sha1_oneshot(const void* data, size_t len, uint8_t out[20]) {
  digest<Sha1Kind>(nullptr, data, (int32_t)len, out);
}

}  // namespace zolt

using namespace zolt;

extern "C" {

int32_t Zolt_md5(void* s, const void* d, int32_t n, uint8_t* o) { return digest<Md5Kind>(s, d, n, o); }
int32_t Zolt_sha(void* s, const void* d, int32_t n, uint8_t* o) { return digest<Sha1Kind>(s, d, n, o); }
int32_t Zolt_sha256(void* s, const void* d, int32_t n, uint8_t* o) {
  return digest<Sha256Kind>(s, d, n, o);
}
int32_t Zolt_sha384(void* s, const void* d, int32_t n, uint8_t* o) {
  return digest<Sha384Kind>(s, d, n, o);
}
int32_t Zolt_sha512(void* s, const void* d, int32_t n, uint8_t* o) {
  return digest<Sha512Kind>(s, d, n, o);
}

int32_t Zolt_md5Init(void** h, void* c) { return init<Md5Kind>(h, c); }
int32_t Zolt_shaInit(void** h, void* c) { return init<Sha1Kind>(h, c); }
int32_t Zolt_sha256Init(void** h, void* c) { return init<Sha256Kind>(h, c); }
int32_t Zolt_sha384Init(void** h, void* c) { return init<Sha384Kind>(h, c); }
int32_t Zolt_sha512Init(void** h, void* c) { return init<Sha512Kind>(h, c); }

/* ---- MD5 and SHA-1 pair ---------------------------------------------------------------- */

void md5sha_disposeHook(void* payload) {
  auto* p = static_cast<PairState*>(payload);
  // The pair owns both nested states, so they are released along with it.
  Zolt_dispose(&p->md5);
  Zolt_dispose(&p->sha1);
}

int32_t Zolt_md5sha(void* state, const void* data, int32_t length, uint8_t* output) {
  if (state && type_of(state) != ZOLT_T_MD5SHA) return ZOLT_ERR_ARGUMENT;
  auto* p = static_cast<PairState*>(state);
  // Bad arguments are rejected by this first call, before either state has moved, so the two
  // halves stay in step.
  int32_t r = Zolt_md5(p ? p->md5 : nullptr, data, length, output);
  if (r < 0) return r;
  // SHA-1 goes behind the 16 bytes of MD5, making 36 in all. Both use 64-byte blocks, so one
  // update length suits both.
  r = Zolt_sha(p ? p->sha1 : nullptr, data, length, output ? output + 16 : nullptr);
  if (r < 0) return r;
  return output ? 36 : 64;
}

int32_t Zolt_md5shaInit(void** handle, void* context) {
  PairState* p;
  if (handle && *handle && type_of(*handle) == ZOLT_T_MD5SHA) {
    p = static_cast<PairState*>(*handle);
  } else {
    p = static_cast<PairState*>(make(handle, context, ZOLT_T_MD5SHA, sizeof(PairState)));
    if (!p) return ZOLT_ERR_MEMORY;
    header(p)->dispose = md5sha_disposeHook;
    // The nested init functions look at the old handle to decide on reuse, and the dispose hook
    // may run if one of them fails, so both must be null first.
    p->md5 = p->sha1 = nullptr;
  }
  void* ctx = header(p)->context;
  int32_t r = Zolt_md5Init(&p->md5, ctx);
  if (r >= 0) r = Zolt_shaInit(&p->sha1, ctx);
  if (r < 0) {
    void* h = p;
    Zolt_dispose(&h);
    if (handle) *handle = nullptr;
    return r;
  }
  return 36;
}

// Indexed by hash selector, with no function for the first two. kInits below must keep the same
// order, as Zolt_hmacInit uses one selector for both tables.
const Zolt_DigestFn HASH_ALGS[8] = {nullptr,     nullptr,    Zolt_md5,    Zolt_sha,
                                    Zolt_sha256, Zolt_sha384, Zolt_sha512, Zolt_md5sha};

/* ---- Digest record --------------------------------------------------------------------- */

int32_t Zolt_digestInit(Zolt_Digest_t* rec, void* context, Zolt_DigestInitFn initFn,
                        Zolt_DigestFn digestFn) {
  if (!rec || !initFn || !digestFn) return ZOLT_ERR_ARGUMENT;
  rec->init = initFn;
  rec->update = digestFn;
  // A null handle makes the init function create a new state instead of inspecting a stale
  // pointer.
  rec->state = nullptr;
  rec->bufFilled = 0;
  int32_t r = initFn(&rec->state, context);
  if (r < 0) return r;
  rec->digestSize = (uint32_t)r;
  // Asks for the block size with an empty update, which leaves the state as it was.
  r = digestFn(rec->state, nullptr, 0, nullptr);
  if (r < 0) return r;
  rec->blockSize = (uint32_t)r;
  return 0;
}

int32_t Zolt_digestReset(Zolt_Digest_t* rec) {
  rec->bufFilled = 0;
  // Passing the existing handle lets the init function restart that state in place, and the
  // buffered bytes are dropped.
  return rec->init(&rec->state, Zolt_getContext(rec->state));
}

int32_t Zolt_digestUpdate(Zolt_Digest_t* rec, const void* data, int32_t length) {
  if (length < 0 || (length > 0 && !data)) return ZOLT_ERR_ARGUMENT;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t n = (uint32_t)length, bs = rec->blockSize;
  if (rec->bufFilled) {
    // After a successful call the buffer holds less than one block, so take is at least 1. With 60
    // of 64 bytes held and 10 arriving, 4 complete the block and 6 are kept.
    uint32_t take = bs - rec->bufFilled;
    if (n < take) {
      std::memcpy(rec->buf + rec->bufFilled, p, n);
      rec->bufFilled += n;
      return 0;
    }
    std::memcpy(rec->buf + rec->bufFilled, p, take);
    int32_t r = rec->update(rec->state, rec->buf, (int32_t)bs, nullptr);
    if (r < 0) return r;
    rec->bufFilled = 0;
    p += take;
    n -= take;
  }
  uint32_t whole = n / bs * bs;
  if (whole) {
    // Whole blocks go straight from the caller's memory without passing through buf.
    int32_t r = rec->update(rec->state, p, (int32_t)whole, nullptr);
    if (r < 0) return r;
  }
  std::memcpy(rec->buf, p + whole, n - whole);
  rec->bufFilled = n - whole;
  return 0;
}

int32_t Zolt_digestFinish(Zolt_Digest_t* rec, uint8_t* output) {
  // The digest functions here finish on a copy, and bufFilled is kept. More data can therefore
  // follow, and a new message needs Zolt_digestReset first.
  return rec->update(rec->state, rec->buf, (int32_t)rec->bufFilled, output);
}

void Zolt_digestDispose(Zolt_Digest_t* rec) {
  if (!rec) return;
  Zolt_dispose(&rec->state);
  wipe(rec->buf, sizeof rec->buf);
  rec->bufFilled = 0;
}

/* ---- HMAC ------------------------------------------------------------------------------ */

static const Zolt_DigestInitFn kInits[7] = {nullptr,         nullptr,         Zolt_md5Init,
                                            Zolt_shaInit,    Zolt_sha256Init, Zolt_sha384Init,
                                            Zolt_sha512Init};

void hmac_disposeHook(void* payload) {
  auto* s = static_cast<HmacState*>(payload);
  Zolt_dispose(&s->inner);
  Zolt_dispose(&s->outer);
}

int32_t Zolt_hmacInit(void** handle, void* context, int32_t selector, const void* key,
                      int32_t keyLength) {
  // Must come before the table lookups, which have no usable entry outside this range.
  if (selector < ZOLT_HASH_MD5 || selector > ZOLT_HASH_SHA512) return ZOLT_ERR_DIGEST;
  if (keyLength < 0 || (keyLength > 0 && !key)) return ZOLT_ERR_ARGUMENT;
  HmacState* s;
  if (handle && *handle && Zolt_isA(*handle, ZOLT_T_HMAC) >= 0) {
    s = static_cast<HmacState*>(*handle);
  } else {
    s = static_cast<HmacState*>(
        make(handle, context, ZOLT_T_HMAC + (uint32_t)selector, sizeof(HmacState)));
    if (!s) return ZOLT_ERR_MEMORY;
    header(s)->dispose = hmac_disposeHook;
    // Cleared for the same reason as in the pair: the init calls and the dispose hook both read
    // these handles.
    s->inner = s->outer = nullptr;
  }
  void* ctx = header(s)->context;
  Zolt_DigestFn fn = HASH_ALGS[selector];
  int32_t r = kInits[selector](&s->inner, ctx);
  int32_t outLen = r >= 0 ? kInits[selector](&s->outer, ctx) : r;
  r = outLen;
  s->fn = fn;
  uint8_t pad[128], hashed[64];
  // HMAC pads the key to the block size of the hash, which is 128 for SHA-384 and SHA-512 and 64
  // for the others.
  size_t block = selector >= ZOLT_HASH_SHA384 ? 128 : 64;
  if (r >= 0) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    size_t klen = (size_t)keyLength;
    // Only a key longer than a block is replaced by its digest. One of exactly block length is
    // used as it is.
    if (klen > block) {
      r = fn(nullptr, key, keyLength, hashed);
      k = hashed;
      klen = (size_t)r;
    }
    if (r >= 0) {
      std::memset(pad, 0, block);
      if (klen) std::memcpy(pad, k, klen);
      for (size_t i = 0; i < block; i++) pad[i] ^= 0x36;
      r = fn(s->inner, pad, (int32_t)block, nullptr);
      // XOR with both constants turns the inner pad into the outer one without copying the key
      // again.
      for (size_t i = 0; r >= 0 && i < block; i++) pad[i] ^= 0x36 ^ 0x5c;
      if (r >= 0) r = fn(s->outer, pad, (int32_t)block, nullptr);
    }
  }
  wipe(pad, sizeof pad);
  wipe(hashed, sizeof hashed);
  if (r < 0) {
    void* h = s;
    Zolt_dispose(&h);
    if (handle) *handle = nullptr;
    return r;
  }
  // By now r holds the block size from the last update, so the digest size saved earlier is
  // returned.
  return outLen;
}

int32_t Zolt_hmac(void* state, const void* data, int32_t length, uint8_t* output) {
  if (!state || Zolt_isA(state, ZOLT_T_HMAC) < 0) return ZOLT_ERR_ARGUMENT;
  auto* s = static_cast<HmacState*>(state);
  // Updates go to the inner hash only and, as there, must be whole blocks.
  if (!output) return s->fn(s->inner, data, length, nullptr);
  uint8_t inner[64];
  // Both finishes work on copies, so the keyed states survive. Updates do move the inner state,
  // however, so after them a new message needs Zolt_hmacInit, while a message passed entirely in
  // this call does not.
  int32_t r = s->fn(s->inner, data, length, inner);
  if (r >= 0) r = s->fn(s->outer, inner, r, output);
  wipe(inner, sizeof inner);
  return r;
}

int32_t Zolt_hmacGather(void* state, const void* const* data, const int32_t* lengths, int32_t count,
                        uint8_t* output) {
  if (!state || Zolt_isA(state, ZOLT_T_HMAC) < 0 || !output || count < 0 || (count > 0 && (!data || !lengths)))
    return ZOLT_ERR_ARGUMENT;
  // Checks all pieces before any hashing, so bad arguments cost no work and leave output
  // untouched.
  for (int32_t i = 0; i < count; i++)
    if (lengths[i] < 0 || (lengths[i] > 0 && !data[i])) return ZOLT_ERR_ARGUMENT;
  auto* s = static_cast<HmacState*>(state);
  // The pieces go into a copy of the keyed inner state (header and payload), so the state
  // itself is never changed.
  const Header* ih = header(s->inner);
  if (ih->size > sizeof(Sha512State)) return ZOLT_ERR_ARGUMENT;
  alignas(16) uint8_t copy[sizeof(Header) + sizeof(Sha512State)];
  // The header must come along because the digest function reads the type tag in front of the
  // payload. The copy also carries the original's dispose hook and context, so it is only wiped at
  // the end and never disposed.
  std::memcpy(copy, ih, sizeof(Header) + ih->size);
  void* inner = copy + sizeof(Header);
  const size_t block = (size_t)s->fn(inner, nullptr, 0, nullptr);
  uint8_t carry[128], mac[64];
  size_t fill = 0;
  int32_t r = 0;
  for (int32_t i = 0; i < count && r >= 0; i++) {
    const uint8_t* p = static_cast<const uint8_t*>(data[i]);
    size_t n = (size_t)lengths[i];
    // Between pieces, fill stays below block. With 64-byte blocks, pieces of 40 and 50 bytes leave
    // 40 in carry, then 24 complete a block that is hashed, and 26 remain.
    if (fill) {
      size_t take = n < block - fill ? n : block - fill;
      if (take) std::memcpy(carry + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      // The piece was used up without completing a block, so carry just waits for the next one.
      if (fill < block) continue;
      r = s->fn(inner, carry, (int32_t)block, nullptr);
      fill = 0;
    }
    size_t whole = n / block * block;
    if (whole && r >= 0) r = s->fn(inner, p, (int32_t)whole, nullptr);
    if (n > whole) std::memcpy(carry, p + whole, n - whole);
    fill = n - whole;
  }
  // Handles the leftover bytes, including none at all, since the digest function does the padding.
  if (r >= 0) r = s->fn(inner, carry, (int32_t)fill, mac);
  if (r >= 0) r = s->fn(s->outer, mac, r, output);
  // Reached on errors as well, so the keyed state and message bytes do not stay on the stack.
  wipe(copy, sizeof copy);
  wipe(carry, sizeof carry);
  wipe(mac, sizeof mac);
  return r;
}

}  // extern "C"
