// DES and triple DES (EDE, two or three keys): key schedules in the cooked form that the
// combined S-box-and-permutation tables index directly, and the bulk ECB/CBC function.
#include <utility>

#include "internal.h"

namespace zolt {
namespace {

// Expands 8-byte keys into 16 rounds of subkeys and runs 8-byte blocks through one or three DES
// passes. The S-box and permutation tables are merged at compile time into SP, so a round is eight
// lookups and a few rotations. That depends on one shared layout: ip() leaves both halves rotated
// left by one bit, SP entries are rotated the same way, and schedule() packs the subkeys to line
// up with them. Changing any of these means changing the others and fp() too. Zolt_desKey builds
// the schedules, and Zolt_des applies ECB or CBC around crypt_block.
constexpr uint8_t SBOX[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
     4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
     9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11},
};
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                           2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
                             10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
                             14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};
constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4,
                             26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of each key half, so both halves are back at their starting
// position after round 16.
constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SP[i][x]: S-box i+1 on the 6-bit group x, through P, in the round's rotated-by-one word.
struct SpTables {
  uint32_t sp[8][64];
};
constexpr SpTables make_sp() {
  SpTables t{};
  for (int i = 0; i < 8; i++)
    for (int x = 0; x < 64; x++) {
      // The outer two bits of x select the row and the middle four the column: x = 27 (011011)
      // gives row 1 and column 13, which is 5 in the first box.
      int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      uint32_t out = (uint32_t)SBOX[i][row * 16 + col] << (28 - 4 * i);  // bits 4i+1.. (MSB first)
      uint32_t p = 0;
      for (int b = 0; b < 32; b++)
        if (out & (1u << (31 - (P[b] - 1)))) p |= 1u << (31 - b);
      // The extra rotation lets the result be XORed straight into halves that ip() has already
      // rotated.
      t.sp[i][x] = rotl(p, 1);
    }
  return t;
}
constexpr SpTables SP = make_sp();

// 16 rounds of cooked subkeys: word 0 holds groups 1,3,5,7 and word 1 groups 2,4,6,8, each in
// the low six bits of a byte, matching the rotations of the round function.
void schedule(const uint8_t key[8], uint32_t sk[32]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) k = (k << 8) | key[i];
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; i++) {
    // The table counts bits from 1 at the most significant end, hence 64 minus the entry. No entry
    // is a multiple of 8, so the lowest bit of each key byte, the parity bit, is ignored and not
    // checked.
    c = (c << 1) | (uint32_t)((k >> (64 - PC1[i])) & 1);
    d = (d << 1) | (uint32_t)((k >> (64 - PC1[i + 28])) & 1);
  }
  for (int r = 0; r < 16; r++) {
    for (int s = 0; s < SHIFTS[r]; s++) {
      c = ((c << 1) | (c >> 27)) & 0x0fffffff;
      d = ((d << 1) | (d >> 27)) & 0x0fffffff;
    }
    uint64_t cd = ((uint64_t)c << 28) | d;
    uint64_t sub = 0;
    for (int i = 0; i < 48; i++) sub = (sub << 1) | ((cd >> (56 - PC2[i])) & 1);
    uint32_t g[8];
    // Cuts the 48-bit subkey into eight 6-bit groups, the first from the top: i = 0 shifts by 42
    // and i = 7 by 0.
    for (int i = 0; i < 8; i++) g[i] = (uint32_t)(sub >> (42 - 6 * i)) & 0x3f;
    sk[2 * r] = (g[0] << 24) | (g[2] << 16) | (g[4] << 8) | g[6];
    sk[2 * r + 1] = (g[1] << 24) | (g[3] << 16) | (g[5] << 8) | g[7];
  }
}

inline uint32_t f(uint32_t r, const uint32_t* k) {
  // Rotating right by four lines up the odd-numbered groups, one per byte, while the unrotated
  // word below gives the even ones. Neighbouring groups share two bits of r, so this replaces the
  // expansion step of DES.
  uint32_t w = ((r << 28) | (r >> 4)) ^ k[0];
  // OR is enough to combine the lookups, because the permutation gives each S-box four output bits
  // of its own.
  uint32_t v = SP.sp[6][w & 0x3f] | SP.sp[4][(w >> 8) & 0x3f] | SP.sp[2][(w >> 16) & 0x3f] |
               SP.sp[0][(w >> 24) & 0x3f];
  w = r ^ k[1];
  return v | SP.sp[7][w & 0x3f] | SP.sp[5][(w >> 8) & 0x3f] | SP.sp[3][(w >> 16) & 0x3f] |
         SP.sp[1][(w >> 24) & 0x3f];
}

inline void ip(uint32_t& l, uint32_t& r) {
  uint32_t w;
  w = ((l >> 4) ^ r) & 0x0f0f0f0f; r ^= w; l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000ffff; r ^= w; l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333; l ^= w; r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00ff00ff; l ^= w; r ^= w << 8;
  // From here on the halves take on their rotated form: r is turned before the last bit exchange
  // and l after it. fp() must undo these steps in exactly the opposite order.
  r = rotl(r, 1);
  w = (l ^ r) & 0xaaaaaaaa; l ^= w; r ^= w;
  l = rotl(l, 1);
}

// The exact inverse of ip() on the same pair.
inline void fp(uint32_t& l, uint32_t& r) {
  uint32_t w;
  l = rotl(l, 31);
  w = (r ^ l) & 0xaaaaaaaa; r ^= w; l ^= w;
  r = rotl(r, 31);
  w = ((r >> 8) ^ l) & 0x00ff00ff; l ^= w; r ^= w << 8;
  w = ((r >> 2) ^ l) & 0x33333333; l ^= w; r ^= w << 2;
  w = ((l >> 16) ^ r) & 0x0000ffff; r ^= w; l ^= w << 16;
  w = ((l >> 4) ^ r) & 0x0f0f0f0f; r ^= w; l ^= w << 4;
}

// 16 rounds on the permuted halves; decryption applies the subkeys in reverse order.
inline void rounds(uint32_t& l, uint32_t& r, const uint32_t* sk, bool decrypt) {
  if (!decrypt) {
    // Each pass does two rounds with the roles of l and r exchanged, which saves a swap per round.
    // A round uses two subkey words, so i moves by four.
    for (int i = 0; i < 32; i += 4) {
      l ^= f(r, sk + i);
      r ^= f(l, sk + i + 2);
    }
  } else {
    // Starts at the pair 30, 31 and then takes 28, 29, down to 0, 1 in the last pass.
    for (int i = 30; i >= 0; i -= 4) {
      l ^= f(r, sk + i);
      r ^= f(l, sk + i - 2);
    }
  }
  // DES ends without the swap of its last round. Exchanging here gives that order, and also the
  // order in which a following pass expects its input.
  std::swap(l, r);
}


// One block through single DES or the EDE triple (outer CBC is applied by the caller).
inline void crypt_block(const DesKey* k, bool decrypt, uint32_t& l, uint32_t& r) {
  // The permutations run once even for three passes, since the final one of a pass and the initial
  // one of the next would cancel out.
  ip(l, r);
  if (k->keys == 1) {
    rounds(l, r, k->sk[0], decrypt);
  } else {
    // With two keys the first also serves as the third, so sk[2] is not read.
    const uint32_t* k3 = k->keys == 3 ? k->sk[2] : k->sk[0];
    if (!decrypt) {
      rounds(l, r, k->sk[0], false);
      // The middle pass runs in the opposite direction, so three equal keys give the same result
      // as single DES.
      rounds(l, r, k->sk[1], true);
      rounds(l, r, k3, false);
    } else {
      rounds(l, r, k3, true);
      rounds(l, r, k->sk[1], false);
      rounds(l, r, k->sk[0], true);
    }
  }
  fp(l, r);
}

}  // namespace
}  // namespace zolt

using namespace zolt;

extern "C" {

int32_t Zolt_desKey(void** handle, void* context, uint32_t, const void* key, int32_t keyLength) {
  if ((keyLength != 8 && keyLength != 16 && keyLength != 24) || !key) return ZOLT_ERR_ARGUMENT;
  auto* k = static_cast<DesKey*>(make(handle, context, ZOLT_T_DES_KEY, sizeof(DesKey)));
  if (!k) return ZOLT_ERR_MEMORY;
  header(k)->dispose = symkey_disposeHook;
  // Clears the schedules that a shorter key leaves unfilled.
  std::memset(k, 0, sizeof(DesKey));
  k->keys = (uint32_t)keyLength / 8;
  for (uint32_t i = 0; i < k->keys; i++) schedule(static_cast<const uint8_t*>(key) + 8 * i, k->sk[i]);
  return 0;
}

int32_t Zolt_des(const void* schedule, int32_t mode, uint8_t* iv, const uint8_t* input,
                 uint8_t* output, int32_t length) {
  if (type_of(schedule) != ZOLT_T_DES_KEY) return ZOLT_ERR_ARGUMENT;
  if (length < 0 || length % 8) return ZOLT_ERR_ARGUMENT;
  // A zero length is the block-size query that Zolt_cipherInit makes, so it must be answered
  // before input is checked for null.
  if (length == 0) return 8;
  if (!input) return ZOLT_ERR_ARGUMENT;
  const auto* k = static_cast<const DesKey*>(schedule);
  const bool decrypt = mode != 0;
  uint32_t vl = 0, vr = 0;
  if (iv) vl = load_be32(iv), vr = load_be32(iv + 4);
  for (int32_t at = 0; at < length; at += 8) {
    uint32_t l = load_be32(input + at), r = load_be32(input + at + 4);
    if (!decrypt) {
      // Without iv and output there is nowhere to put a result. With iv alone the loop still runs,
      // leaving the last ciphertext block in iv as a CBC-MAC would need.
      if (!iv && !output) break;
      if (iv) l ^= vl, r ^= vr;
      crypt_block(k, false, l, r);
      if (iv) vl = l, vr = r;
    } else {
      // Keeps the ciphertext as the next chaining value, since crypt_block overwrites l and r and
      // output may be the input buffer.
      uint32_t cl = l, cr = r;
      // Without output no decryption is needed: the chaining value depends on the ciphertext
      // alone.
      if (output) {
        crypt_block(k, true, l, r);
        if (iv) l ^= vl, r ^= vr;
      }
      if (iv) vl = cl, vr = cr;
    }
    if (output) store_be32(output + at, l), store_be32(output + at + 4, r);
  }
  if (iv) store_be32(iv, vl), store_be32(iv + 4, vr);
  return 8;
}

}  // extern "C"
