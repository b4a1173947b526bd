// Montgomery arithmetic on 64-bit limbs, the engine behind the 32-bit word interface of the
// exponentiation routines. A modulus of n 32-bit words becomes ceil(n/2) limbs.
#ifndef VN_ZOLT_BN64_H
#define VN_ZOLT_BN64_H

#include <cstdint>

namespace zolt::bn64 {

// Tests: true forces the portable loops even where ADX is present.
void set_portable(bool on);
// Tests: the calls of mont_exp_ct made by this thread and the exponent words they took, to
// show which paths reach it and with what exponent length.
struct CtStats {
  uint64_t calls = 0, words = 0;
};
CtStats ct_exp_stats();

void from32(uint64_t* d, int32_t n64, const uint32_t* s, int32_t n32);
void to32(uint32_t* d, int32_t n32, const uint64_t* s, int32_t n64);

struct Mont {
  int32_t n = 0;             // limbs
  const uint64_t* m = nullptr;
  uint64_t minv = 0;         // -m^-1 mod 2^64
  // r = a·b·2^(-64n) mod m, fully reduced; t holds 2n + 2 limbs of scratch; r may be a or b.
  void (*mulfn)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, int32_t n,
                uint64_t minv, uint64_t* t) = nullptr;
  void (*sqrfn)(uint64_t* r, const uint64_t* a, const uint64_t* m, int32_t n, uint64_t minv,
                uint64_t* t) = nullptr;
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* t) const {
    mulfn(r, a, b, m, n, minv, t);
  }
  void sqr(uint64_t* r, const uint64_t* a, uint64_t* t) const { sqrfn(r, a, m, n, minv, t); }
  // Sets up over `storage` (ceil(n32/2) limbs), which receives the modulus limbs. The 32-bit
  // m' of the caller's parameter block seeds the 64-bit inverse.
  static void init(Mont* mont, uint64_t* storage, const uint32_t* m, int32_t n32, uint32_t mprime);
};

// r = g^e mod m with the 32-bit parameter block (m', R^k mod m) of m; see bn_montgomeryExp.
void mont_exp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen, const uint32_t* m,
              int32_t n, const uint32_t* block);

// The same number for secret exponents: fixed windows over all 32·elen bits of e, every table
// entry read for every window and every product reduced alike, so the sequence of operations
// and the memory touched depend on elen and n only, not on the bits of e or the base.
void mont_exp_ct(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen, const uint32_t* m,
                 int32_t n, const uint32_t* block);

// A modulus prepared once for many exponentiations: its Montgomery arithmetic and R^2 mod m
// (R = 2^(64·limbs)), so a value enters Montgomery form with one product.
struct Modulus {
  Mont mont;
  const uint64_t* r2 = nullptr;
  int32_t n32 = 0;
  // storage: 2·ceil(n32/2) limbs, owned by the caller; m odd with its top word non-zero.
  static void prepare(Modulus* mod, uint64_t* storage, const uint32_t* m, int32_t n32);
  // r (n32 words) = g^e mod m for g < m, by sliding windows (public exponents).
  void exp(uint32_t* r, const uint32_t* g, const uint32_t* e, int32_t elen) const;
};

}  // namespace zolt::bn64

#endif
