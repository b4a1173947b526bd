// AES in its general Rijndael form (16-, 24- and 32-byte blocks): key schedules, the
// table-driven rounds, and the bulk ECB/CBC function. The 16-byte case has its own loop, and
// runs on the processor's AES instructions where they exist.
#include "internal.h"

namespace zolt {
namespace {

// Multiplies by 2 in the AES field. A bit shifted out of the byte is folded back as 0x1b, so 0x80
// becomes 0x1b.
constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add product: each set bit of b adds (by XOR) the matching doubling of a, so gmul(s, 3)
// is s ^ xtime(s).
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}
constexpr uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }
// n must be 1 to 31; at 0 the left shift would be by 32, which is undefined.
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Tables {
  uint8_t s[256], is[256];
  uint32_t te[4][256], td[4][256];
};

constexpr Tables make_tables() {
  Tables t{};
  uint8_t p = 1, q = 1;
  // p is multiplied by 3 and q divided by 3 on each turn, so q stays the inverse of p. The first
  // turn gives p = 0x03, q = 0xf6 and S-box entry 0x7b. Powers of 3 reach all 255 nonzero bytes
  // before p returns to 1.
  do {
    p = (uint8_t)(p ^ (uint8_t)(p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    q ^= (uint8_t)(q << 1);
    q ^= (uint8_t)(q << 2);
    q ^= (uint8_t)(q << 4);
    if (q & 0x80) q ^= 0x09;
    t.s[p] = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the loop never visits it, so its entry is set by hand.
  t.s[0] = 0x63;
  for (int i = 0; i < 256; i++) t.is[t.s[i]] = (uint8_t)i;
  for (int i = 0; i < 256; i++) {
    uint8_t s = t.s[i], v = t.is[i];
    // One entry joins the S-box with a MixColumns column (2, 1, 1, 3 from the top byte). For i = 0
    // the S-box gives 0x63 and the entry is 0xc66363a5.
    uint32_t e = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | gmul(s, 3);
    uint32_t d = ((uint32_t)gmul(v, 14) << 24) | ((uint32_t)gmul(v, 9) << 16) |
                 ((uint32_t)gmul(v, 13) << 8) | gmul(v, 11);
    for (int k = 0; k < 4; k++) {
      // Tables 1 to 3 are byte rotations of table 0, one for each row of the state: te[1][0] is
      // 0xa5c66363. The test on k avoids a rotation by 0.
      t.te[k][i] = k ? rotr32(e, 8 * k) : e;
      t.td[k][i] = k ? rotr32(d, 8 * k) : d;
    }
  }
  return t;
}

// Built at compile time and constant, so threads can share it and no start-up order matters.
constexpr Tables T = make_tables();


inline uint32_t sub_word(uint32_t w) {
  return ((uint32_t)T.s[w >> 24] << 24) | ((uint32_t)T.s[(w >> 16) & 0xff] << 16) |
         ((uint32_t)T.s[(w >> 8) & 0xff] << 8) | T.s[w & 0xff];
}
// The td tables begin with the inverse S-box. Feeding them S-box output cancels that step and
// leaves the inverse MixColumns alone.
inline uint32_t inv_mix_column(uint32_t w) {
  return T.td[0][T.s[w >> 24]] ^ T.td[1][T.s[(w >> 16) & 0xff]] ^ T.td[2][T.s[(w >> 8) & 0xff]] ^
         T.td[3][T.s[w & 0xff]];
}

// nk and nb count 32-bit words (4, 6 or 8). The larger sets the rounds: 10, 12 or 14. A 16-byte
// key and block need 4 * 11 = 44 schedule words; a 32-byte block needs 8 * 15 = 120, which ek and
// dk must hold.
void expand(AesKey* k, const uint8_t* key, int nk, int nb) {
  int nr = (nk > nb ? nk : nb) + 6;
  int total = nb * (nr + 1);
  k->blockLen = (uint32_t)(4 * nb);
  k->words = (uint32_t)total;
  uint32_t* w = k->ek;
  for (int i = 0; i < nk; i++) w[i] = load_be32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // The word is rotated left by one byte before substitution, and the round constant goes into
      // its top byte.
      t = sub_word((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys get this extra substitution halfway through each group of eight words,
      // without rotation or constant.
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  // Reverses the whole schedule word by word, so the words within a round key are reversed too.
  // Decryption therefore reads rk[3 - j], or rk[nb - 1 - j] in the general form.
  for (int i = 0; i < total; i++) k->dk[i] = w[total - 1 - i];
  // The decryption tables mix columns before the round key is added, so the inner round keys must
  // be mixed as well. The first and last round keys meet no mixing and stay as they are.
  for (int i = nb; i < total - nb; i++) k->dk[i] = inv_mix_column(k->dk[i]);
}

// Inverts the sizing in expand(): 44 words in 4-word blocks make 11 round keys, hence 10 rounds.
inline int rounds_of(const AesKey* k) { return (int)(k->words / (k->blockLen / 4)) - 1; }

// The state is four big-endian column words. After the initial key addition come nr - 1 table
// rounds, then a last round without MixColumns.
inline void enc16(const uint32_t* rk, int nr, uint32_t s[4]) {
  uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
  for (int r = 1; r < nr; r++) {
    rk += 4;
    // Taking each lower byte from the next column along performs ShiftRows within the lookups.
    uint32_t t0 = T.te[0][s0 >> 24] ^ T.te[1][(s1 >> 16) & 0xff] ^ T.te[2][(s2 >> 8) & 0xff] ^ T.te[3][s3 & 0xff] ^ rk[0];
    uint32_t t1 = T.te[0][s1 >> 24] ^ T.te[1][(s2 >> 16) & 0xff] ^ T.te[2][(s3 >> 8) & 0xff] ^ T.te[3][s0 & 0xff] ^ rk[1];
    uint32_t t2 = T.te[0][s2 >> 24] ^ T.te[1][(s3 >> 16) & 0xff] ^ T.te[2][(s0 >> 8) & 0xff] ^ T.te[3][s1 & 0xff] ^ rk[2];
    uint32_t t3 = T.te[0][s3 >> 24] ^ T.te[1][(s0 >> 16) & 0xff] ^ T.te[2][(s1 >> 8) & 0xff] ^ T.te[3][s2 & 0xff] ^ rk[3];
    // Every new column reads all four old ones, so the state is replaced only once all are ready.
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
#define AES_LAST(a, b, c, d, key)                                                              \
  (((uint32_t)T.s[a >> 24] << 24) ^ ((uint32_t)T.s[(b >> 16) & 0xff] << 16) ^ \
   ((uint32_t)T.s[(c >> 8) & 0xff] << 8) ^ (uint32_t)T.s[d & 0xff] ^ (key))
  s[0] = AES_LAST(s0, s1, s2, s3, rk[0]);
  s[1] = AES_LAST(s1, s2, s3, s0, rk[1]);
  s[2] = AES_LAST(s2, s3, s0, s1, rk[2]);
  s[3] = AES_LAST(s3, s0, s1, s2, rk[3]);
#undef AES_LAST
}

// Decryption rounds walk the reversed schedule: word j of round r is dk[4r + 3 - j].
inline void dec16(const uint32_t* rk, int nr, uint32_t s[4]) {
  uint32_t s0 = s[0] ^ rk[3], s1 = s[1] ^ rk[2], s2 = s[2] ^ rk[1], s3 = s[3] ^ rk[0];
  for (int r = 1; r < nr; r++) {
    rk += 4;
    // The columns run backwards here (s0, s3, s2, s1), which undoes the row shifts of enc16.
    uint32_t t0 = T.td[0][s0 >> 24] ^ T.td[1][(s3 >> 16) & 0xff] ^ T.td[2][(s2 >> 8) & 0xff] ^ T.td[3][s1 & 0xff] ^ rk[3];
    uint32_t t1 = T.td[0][s1 >> 24] ^ T.td[1][(s0 >> 16) & 0xff] ^ T.td[2][(s3 >> 8) & 0xff] ^ T.td[3][s2 & 0xff] ^ rk[2];
    uint32_t t2 = T.td[0][s2 >> 24] ^ T.td[1][(s1 >> 16) & 0xff] ^ T.td[2][(s0 >> 8) & 0xff] ^ T.td[3][s3 & 0xff] ^ rk[1];
    uint32_t t3 = T.td[0][s3 >> 24] ^ T.td[1][(s2 >> 16) & 0xff] ^ T.td[2][(s1 >> 8) & 0xff] ^ T.td[3][s0 & 0xff] ^ rk[0];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
#define AES_ILAST(a, b, c, d, key)                                                               \
  (((uint32_t)T.is[a >> 24] << 24) ^ ((uint32_t)T.is[(b >> 16) & 0xff] << 16) ^ \
   ((uint32_t)T.is[(c >> 8) & 0xff] << 8) ^ (uint32_t)T.is[d & 0xff] ^ (key))
  // The last round has no inverse MixColumns, so it uses the plain inverse S-box.
  s[0] = AES_ILAST(s0, s3, s2, s1, rk[3]);
  s[1] = AES_ILAST(s1, s0, s3, s2, rk[2]);
  s[2] = AES_ILAST(s2, s1, s0, s3, rk[1]);
  s[3] = AES_ILAST(s3, s2, s1, s0, rk[0]);
#undef AES_ILAST
}

// One block of Nb words through the general rounds.
void general_block(const AesKey* k, bool decrypt, uint32_t* s) {
  const int nb = (int)k->blockLen / 4, nr = rounds_of(k);
  // Rijndael shifts the rows by 1, 2 and 3 columns, but by 1, 3 and 4 for 32-byte blocks.
  const int c1 = 1, c2 = nb == 8 ? 3 : 2, c3 = nb == 8 ? 4 : 3;
  uint32_t t[8];
  if (!decrypt) {
    const uint32_t* rk = k->ek;
    for (int j = 0; j < nb; j++) s[j] ^= rk[j];
    for (int r = 1; r <= nr; r++) {
      rk += nb;
      for (int j = 0; j < nb; j++) {
        uint32_t a = s[j], b = s[(j + c1) % nb], c = s[(j + c2) % nb], d = s[(j + c3) % nb];
        if (r < nr)
          t[j] = T.te[0][a >> 24] ^ T.te[1][(b >> 16) & 0xff] ^ T.te[2][(c >> 8) & 0xff] ^ T.te[3][d & 0xff];
        else
          t[j] = ((uint32_t)T.s[a >> 24] << 24) | ((uint32_t)T.s[(b >> 16) & 0xff] << 16) |
                 ((uint32_t)T.s[(c >> 8) & 0xff] << 8) | T.s[d & 0xff];
        t[j] ^= rk[j];
      }
      std::memcpy(s, t, 4 * (size_t)nb);
    }
  } else {
    const uint32_t* rk = k->dk;
    for (int j = 0; j < nb; j++) s[j] ^= rk[nb - 1 - j];
    for (int r = 1; r <= nr; r++) {
      rk += nb;
      for (int j = 0; j < nb; j++) {
        // Adding nb keeps the index from going negative: with nb = 4, j = 0 and a shift of 3 it
        // gives column 1.
        uint32_t a = s[j], b = s[(j - c1 + nb) % nb], c = s[(j - c2 + nb) % nb], d = s[(j - c3 + nb) % nb];
        if (r < nr)
          t[j] = T.td[0][a >> 24] ^ T.td[1][(b >> 16) & 0xff] ^ T.td[2][(c >> 8) & 0xff] ^ T.td[3][d & 0xff];
        else
          t[j] = ((uint32_t)T.is[a >> 24] << 24) | ((uint32_t)T.is[(b >> 16) & 0xff] << 16) |
                 ((uint32_t)T.is[(c >> 8) & 0xff] << 8) | T.is[d & 0xff];
        t[j] ^= rk[nb - 1 - j];
      }
      std::memcpy(s, t, 4 * (size_t)nb);
    }
  }
  wipe(t, sizeof t);
}

}  // namespace

// A null iv means ECB. Otherwise this is CBC, and iv is both input and output: it ends as the last
// ciphertext block, so a later call continues the chain. With no blocks it is unchanged.
void aes16_portable(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                    size_t blocks) {
  const int nr = rounds_of(k);
  uint32_t s[4], c[4], v[4] = {0, 0, 0, 0};
  if (iv)
    for (int j = 0; j < 4; j++) v[j] = load_be32(iv + 4 * j);
  for (size_t b = 0; b < blocks; b++, in += 16, out += 16) {
    for (int j = 0; j < 4; j++) s[j] = load_be32(in + 4 * j);
    if (!decrypt) {
      if (iv)
        for (int j = 0; j < 4; j++) s[j] ^= v[j];
      enc16(k->ek, nr, s);
      if (iv) std::memcpy(v, s, sizeof v);
    } else {
      // Kept before s is overwritten, because this ciphertext block chains into the next one.
      // Reading it from `in` later would fail when decrypting in place.
      std::memcpy(c, s, sizeof c);
      dec16(k->dk, nr, s);
      if (iv) {
        for (int j = 0; j < 4; j++) s[j] ^= v[j];
        std::memcpy(v, c, sizeof v);
      }
    }
    for (int j = 0; j < 4; j++) store_be32(out + 4 * j, s[j]);
  }
  if (iv)
    for (int j = 0; j < 4; j++) store_be32(iv + 4 * j, v[j]);
  wipe(s, sizeof s);
  wipe(v, sizeof v);
}

// Same chaining contract as aes16_portable, for blocks of 4, 6 or 8 words; the local arrays are
// sized for the largest.
void aes_general(const AesKey* k, bool decrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                 size_t blocks) {
  const size_t bl = k->blockLen, nb = bl / 4;
  uint32_t s[8], c[8], v[8] = {0};
  if (iv)
    for (size_t j = 0; j < nb; j++) v[j] = load_be32(iv + 4 * j);
  for (size_t b = 0; b < blocks; b++, in += bl, out += bl) {
    for (size_t j = 0; j < nb; j++) s[j] = load_be32(in + 4 * j);
    if (!decrypt) {
      if (iv)
        for (size_t j = 0; j < nb; j++) s[j] ^= v[j];
      general_block(k, false, s);
      if (iv) std::memcpy(v, s, 4 * nb);
    } else {
      std::memcpy(c, s, 4 * nb);
      general_block(k, true, s);
      if (iv) {
        for (size_t j = 0; j < nb; j++) s[j] ^= v[j];
        std::memcpy(v, c, 4 * nb);
      }
    }
    for (size_t j = 0; j < nb; j++) store_be32(out + 4 * j, s[j]);
  }
  if (iv)
    for (size_t j = 0; j < nb; j++) store_be32(iv + 4 * j, v[j]);
  wipe(s, sizeof s);
  wipe(v, sizeof v);
}

}  // namespace zolt

using namespace zolt;

extern "C" {

// Key and block lengths are in bytes and chosen independently, each 16, 24 or 32. Arguments are
// checked before anything is allocated.
int32_t Zolt_aesKey(void** handle, void* context, uint32_t flags, const void* key, int32_t keyLength,
                    int32_t blockLength) {
  auto ok = [](int32_t n) { return n == 16 || n == 24 || n == 32; };
  if (flags != 0 || !ok(keyLength) || !ok(blockLength) || !key) return ZOLT_ERR_ARGUMENT;
  auto* k = static_cast<AesKey*>(make(handle, context, ZOLT_T_AES_KEY, sizeof(AesKey)));
  if (!k) return ZOLT_ERR_MEMORY;
  header(k)->dispose = symkey_disposeHook;
  std::memset(k, 0, sizeof(AesKey));
  expand(k, static_cast<const uint8_t*>(key), keyLength / 4, blockLength / 4);
  return 0;
}

// Success returns the block length, not the number of bytes processed. A zero length returns it
// too, without needing input, so it serves as a size query. Any nonzero mode decrypts.
int32_t Zolt_aes(const void* schedule, int32_t mode, uint8_t* iv, const uint8_t* input,
                 uint8_t* output, int32_t length) {
  if (type_of(schedule) != ZOLT_T_AES_KEY) return ZOLT_ERR_ARGUMENT;
  const auto* k = static_cast<const AesKey*>(schedule);
  const int32_t bl = (int32_t)k->blockLen;
  if (length < 0 || length % bl) return ZOLT_ERR_ARGUMENT;
  if (length == 0) return bl;
  if (!input) return ZOLT_ERR_ARGUMENT;
  const bool decrypt = mode != 0;
  size_t blocks = (size_t)(length / bl);
  // The AES instructions serve 16-byte blocks only; other sizes take the general path on any
  // processor.
  auto run = [&](const uint8_t* in, uint8_t* out, size_t n) {
    if (bl != 16)
      aes_general(k, decrypt, iv, in, out, n);
    else if (cpu().aesni)
      aes16_ni(k, decrypt, iv, in, out, n);
    else
      aes16_portable(k, decrypt, iv, in, out, n);
  };
  if (output) {
    run(input, output, blocks);
  } else if (iv && decrypt) {
    // With no output, CBC decryption would only move iv to the last ciphertext block, so no cipher
    // work is needed. For 48 bytes in 16-byte blocks that is the copy from offset 32.
    std::memcpy(iv, input + (size_t)length - (size_t)bl, (size_t)bl);  // last ciphertext block
  } else if (iv) {
    // Encrypting without output advances iv alone, as a CBC-MAC does. tmp holds one block of the
    // largest size, so blocks go one at a time and iv carries the chain between calls.
    uint8_t tmp[32];
    for (size_t b = 0; b < blocks; b++) run(input + b * (size_t)bl, tmp, 1);
    wipe(tmp, sizeof tmp);
  }
  return bl;
}

}  // extern "C"
