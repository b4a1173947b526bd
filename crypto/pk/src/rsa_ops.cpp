// The raw RSA operations behind _Zolt_rsa. Each thread keeps the prepared moduli of its last
// few keys (Montgomery constants and R^2 mod n) and, for private keys, a blinding pair: the
// input is multiplied by A = r^e before the private exponentiation and the result by r^-1
// after it, so the exponentiation never sees the caller's value. The pair is squared after
// each use and drawn afresh every kRefresh uses, from the system's random source rather than
// the key's context, which may be unseeded. A blinded result is checked with e against the
// input; a key whose e does not fit (or a fault) gets the unblinded operation instead. The
// private exponentiations run in constant time (bn64::mont_exp_ct).
#include <sys/random.h>
#include <unistd.h>

#include <vector>

#include "bn64.h"
#include "pk_internal.h"

namespace zolt::pk {
namespace {

using u64 = uint64_t;

constexpr int32_t kRefresh = 32;
constexpr int kEntries = 8;

struct Entry {
  std::vector<uint32_t> n, e;  // the modulus (trimmed) and public exponent served
  std::vector<u64> store;      // modulus limbs and R^2, then the pair A·R and r^-1·R
  bn64::Modulus mod;
  u64* ab = nullptr;
  u64* aib = nullptr;
  int32_t uses = kRefresh;  // products since the pair was drawn; kRefresh: none usable
  pid_t pid = 0;            // the process that drew it (a child of fork must not reuse it)
  uint64_t stamp = 0;
  ~Entry() { wipe(store.data(), store.size() * sizeof(u64)); }
};

thread_local Entry t_cache[kEntries];
thread_local uint64_t t_clock = 0;

int32_t limbs_of(int32_t words) { return (words + 1) / 2; }

// The entry for key's n and e, made (replacing the least recently used) when absent; null for
// an even modulus, which has no Montgomery form.
Entry* entry_for(const RsaKey* key) {
  const int32_t nt = bn_trimDigits(key->n, key->nw), et = bn_trimDigits(key->e, key->ew);
  if (nt == 0 || !(key->n[0] & 1)) return nullptr;
  Entry* victim = &t_cache[0];
  for (Entry& en : t_cache) {
    if ((int32_t)en.n.size() == nt && (int32_t)en.e.size() == et && bn_cmp(en.n.data(), key->n, nt) == 0 &&
        bn_cmp(en.e.data(), key->e, et) == 0) {
      en.stamp = ++t_clock;
      return &en;
    }
    if (en.stamp < victim->stamp) victim = &en;
  }
  Entry& en = *victim;
  wipe(en.store.data(), en.store.size() * sizeof(u64));
  const int32_t limbs = limbs_of(nt);
  en.n.assign(key->n, key->n + nt);
  en.e.assign(key->e, key->e + et);
  en.store.assign((size_t)limbs * 4, 0);
  bn64::Modulus::prepare(&en.mod, en.store.data(), en.n.data(), nt);
  en.ab = en.store.data() + 2 * limbs;
  en.aib = en.ab + limbs;
  en.uses = kRefresh;
  en.stamp = ++t_clock;
  return &en;
}

bool system_random(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len) {
    ssize_t got = getrandom(p, len, 0);
    if (got <= 0) return false;
    p += got;
    len -= (size_t)got;
  }
  return true;
}

// r uniform in [1, n) up to a bias of 2^-64: two words more than n, reduced.
bool random_below(uint32_t* r, const Entry& en) {
  const int32_t nt = (int32_t)en.n.size();
  BN_SCRATCH(wide, nt + 2);
  do {
    if (!system_random(wide, 4 * (size_t)(nt + 2))) return false;
    bn_div_qr(nullptr, r, wide, nt + 2, en.n.data(), nt);
  } while (bn_trimDigits(r, nt) == 0);
  wipe(wide, 4 * (size_t)(nt + 2));
  return true;
}

// A fresh pair: A = r^e, and r^-1 found as u·(r·u)^-1 so that the inversion, whose time
// depends on its input, works on a value unrelated to r.
bool draw_pair(Entry* en) {
  const int32_t nt = (int32_t)en->n.size(), limbs = en->mod.mont.n;
  const uint32_t* n = en->n.data();
  BN_SCRATCH(r, nt);
  BN_SCRATCH(u, nt);
  BN_SCRATCH(a, nt);
  BN_SCRATCH(t, nt);
  BN_SCRATCH(ti, nt);
  u64* x = static_cast<u64*>(__builtin_alloca(sizeof(u64) * (size_t)(3 * limbs + 2)));
  u64* scratch = x + limbs;
  bool ok = false;
  for (int attempt = 0; attempt < 4 && !ok; attempt++) {
    if (!random_below(r, *en) || !random_below(u, *en)) break;
    bn_mulmod(t, r, nt, u, nt, n, nt);
    ok = bn_modinv(ti, t, nt, n, nt) > 0;
  }
  if (ok) {
    en->mod.exp(a, r, en->e.data(), (int32_t)en->e.size());
    bn64::from32(x, limbs, a, nt);
    en->mod.mont.mul(en->ab, x, en->mod.r2, scratch);  // A·R
    bn_mulmod(a, ti, nt, u, nt, n, nt);
    bn64::from32(x, limbs, a, nt);
    en->mod.mont.mul(en->aib, x, en->mod.r2, scratch);  // r^-1·R
    en->uses = 0;
    en->pid = getpid();
  }
  for (uint32_t* v : {r, u, a, t, ti}) wipe(v, 4 * (size_t)nt);
  wipe(x, sizeof(u64) * (size_t)(3 * limbs + 2));
  return ok;
}

// v (nt words, below n) = v·f mod n for f in the form f·R.
void times(const Entry& en, uint32_t* v, const u64* f) {
  const int32_t nt = (int32_t)en.n.size(), limbs = en.mod.mont.n;
  u64* x = static_cast<u64*>(__builtin_alloca(sizeof(u64) * (size_t)(4 * limbs + 2)));
  bn64::from32(x, limbs, v, nt);
  en.mod.mont.mul(x, x, f, x + limbs);
  bn64::to32(v, nt, x, limbs);
  wipe(x, sizeof(u64) * (size_t)(4 * limbs + 2));
}

// The private operation without blinding: Chinese remainders when the key has its prime
// factors, else y^d mod n.
void private_core(const RsaKey* key, uint32_t* m, const uint32_t* y) {
  const int32_t nw = key->nw;
  if (key->h < 1) {
    // n is odd: a private key with an even modulus is refused at import.
    BN_SCRATCH(block, nw + 1);
    bn_montgomeryParams(block, key->n, nw, 2);
    bn64::mont_exp_ct(m, y, key->d, nw, key->n, nw, block);
    return;
  }
  const int32_t h = key->h;
  BN_SCRATCH(yq, 2 * h);
  BN_SCRATCH(yp, 2 * h);
  BN_SCRATCH(m1, h);
  BN_SCRATCH(m2, h);
  BN_SCRATCH(t, 2 * h);
  bn_clear(yq, 2 * h);
  bn_copy(yq, y, nw < 2 * h ? nw : 2 * h);
  bn_copy(yp, yq, 2 * h);
  bn_montgomeryMod(yq, key->q, h, key->mq[0]);
  bn64::mont_exp_ct(m2, yq + h, key->dQ, h, key->q, h, key->mq);
  bn_montgomeryMod(yp, key->p, h, key->mp[0]);
  bn64::mont_exp_ct(m1, yp + h, key->dP, h, key->p, h, key->mp);
  // hh = (m1 - m2)·qInv mod p, non-negative (m2 is first reduced mod p, as q may exceed p
  // in imported keys).
  int32_t pt = bn_trimDigits(key->p, h);
  bn_clear(t, h);
  bn_div_qr(nullptr, t, m2, bn_trimDigits(m2, h), key->p, pt);
  if (bn_cmp(m1, t, h) >= 0) {
    bn_sub_n(m1, m1, t, h);
  } else {
    bn_sub_n(m1, m1, t, h);
    bn_add_n(m1, m1, key->p, h);
  }
  BN_SCRATCH(hh, h);
  bn_mulmod(hh, m1, h, key->qInv, h, key->p, h);
  BN_SCRATCH(prod, 2 * h + 1);
  bn_mul_n(prod, key->q, hh, h);
  prod[2 * h] = bn_add_nm(prod, prod, 2 * h, m2, h);
  bn_clear(m, nw);
  bn_copy(m, prod, nw < 2 * h + 1 ? nw : 2 * h + 1);
  wipe(yq, 8 * (size_t)h);
  wipe(yp, 8 * (size_t)h);
  wipe(m1, 4 * (size_t)h);
  wipe(m2, 4 * (size_t)h);
  wipe(hh, 4 * (size_t)h);
  wipe(prod, 4 * (size_t)(2 * h + 1));
}

}  // namespace

void rsa_public(const RsaKey* key, uint32_t* m, const uint32_t* y) {
  const int32_t nw = key->nw;
  Entry* en = entry_for(key);
  if (!en) {
    bn_sqrmulExp(m, y, key->e, key->ew, key->n, nw);
    return;
  }
  bn_clear(m, nw);
  en->mod.exp(m, y, key->e, key->ew);
}

bool rsa_private_blinded(const RsaKey* key, uint32_t* m, const uint32_t* y) {
  Entry* en = entry_for(key);
  if (!en || ((en->uses >= kRefresh || en->pid != getpid()) && !draw_pair(en))) return false;
  const int32_t nw = key->nw, nt = (int32_t)en->n.size();
  BN_SCRATCH(v, nw);
  bn_clear(v, nw);
  bn_copy(v, y, nt);
  times(*en, v, en->ab);
  private_core(key, m, v);
  times(*en, m, en->aib);
  const int32_t limbs = en->mod.mont.n;
  u64* scratch = static_cast<u64*>(__builtin_alloca(sizeof(u64) * (size_t)(2 * limbs + 2)));
  en->mod.mont.sqr(en->ab, en->ab, scratch);
  en->mod.mont.sqr(en->aib, en->aib, scratch);
  en->uses++;
  // The result must open with e to the input: a key whose e does not belong to its private
  // half (or a fault in the computation) fails here.
  en->mod.exp(v, m, key->e, key->ew);
  const bool ok = bn_cmp(v, y, nw) == 0;
  wipe(v, 4 * (size_t)nw);
  wipe(scratch, sizeof(u64) * (size_t)(2 * limbs + 2));
  return ok;
}

void rsa_private(const RsaKey* key, uint32_t* m, const uint32_t* y) {
  if (!rsa_private_blinded(key, m, y)) private_core(key, m, y);
}

}  // namespace zolt::pk
