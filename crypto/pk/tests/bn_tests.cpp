// Big numbers and primes: differential checks against Python integers for the arithmetic,
// Montgomery exponentiation at the window boundaries, and the prime tests and searches.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bn64.h"
#include "internal.h"
#include "pk_internal.h"
#include "vn/zolt_pk.h"

namespace {

using Words = std::vector<uint32_t>;

std::string hexw(const Words& a) {
  std::string s;
  char buf[16];
  int32_t n = bn_trimDigits(a.data(), (int32_t)a.size());
  if (n == 0) return "0";
  snprintf(buf, sizeof buf, "%x", a[n - 1]);
  s = buf;
  for (int32_t i = n - 2; i >= 0; i--) {
    snprintf(buf, sizeof buf, "%08x", a[i]);
    s += buf;
  }
  return s;
}

Words rnd(std::mt19937& g, int32_t n, int mode = 0) {
  Words a(n);
  for (auto& w : a) w = mode == 1 ? 0xffffffffu : mode == 2 ? (g() % 3 == 0 ? 0 : g()) : g();
  return a;
}

// Runs the checker over the collected lines; empty when everything agrees.
struct Python {
  std::string path;
  std::ofstream out;
  Python() {
    char tmpl[] = "/tmp/bn_cases_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    out.open(path);
  }
  void line(const std::string& op, const std::vector<Words>& args, const std::vector<Words>& res) {
    out << op;
    for (auto& a : args) out << ' ' << hexw(a);
    out << " =";
    for (auto& r : res) out << ' ' << hexw(r);
    out << '\n';
  }
  void raw(const std::string& s) { out << s << '\n'; }
  std::string run() {
    out.close();
    std::string cmd = std::string("python3 ") + ZOLT_PK_TESTS_DIR + "/bn_check.py " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    int rc = pclose(p);
    unlink(path.c_str());
    return rc == 0 ? "" : text;
  }
};

Words W(uint32_t v, int32_t n = 1) {
  Words a(n, 0);
  a[0] = v;
  return a;
}

TEST(BigNumbers, ArithmeticAgreesWithPython) {
  std::mt19937 g(7);
  Python py;
  for (int i = 0; i < 300; i++) {
    int32_t n = 1 + g() % 40, m = 1 + g() % 40;
    int mode = i % 10 == 0 ? 1 : i % 3 == 0 ? 2 : 0;
    Words a = rnd(g, n, mode), b = rnd(g, m, mode), r(n + m);
    bn_mul_nm(r.data(), a.data(), n, b.data(), m);
    py.line("mul", {a, b}, {r});
    Words s(2 * n);
    bn_sqr_n(s.data(), a.data(), n);
    py.line("sqr", {a}, {s});
  }
  // Karatsuba: halves by schoolbook (32), by Karatsuba (64, 128), all-ones operands where
  // both half sums carry, and sparse ones.
  for (int32_t n : {2, 8, 32, 34, 64, 128, 192}) {
    for (int mode = 0; mode < 3; mode++) {
      Words a = rnd(g, n, mode), b = rnd(g, n, mode), r(2 * n), r2(2 * n), s(2 * n);
      bn_karatsuba_mul_n(r.data(), a.data(), b.data(), n);
      bn_mul_n(r2.data(), a.data(), b.data(), n);
      EXPECT_EQ(r, r2) << n << " " << mode;
      py.line("kmul", {a, b}, {r});
      bn_karatsuba_sqr_n(s.data(), a.data(), n);
      py.line("ksqr", {a}, {s});
    }
  }
  // Division, including divisors whose top word needs no normalising shift and quotient
  // estimates that must be corrected.
  for (int i = 0; i < 300; i++) {
    int32_t m = 1 + g() % 20, n = m + g() % 20;
    Words a = rnd(g, n, i % 7 == 0 ? 1 : 0), d = rnd(g, m, i % 11 == 0 ? 1 : 0);
    if (i % 5 == 0) d[m - 1] |= 0x80000000u;
    if (d[m - 1] == 0) d[m - 1] = 1;
    Words q(n - m + 1), r(m);
    bn_div_qr(q.data(), r.data(), a.data(), n, d.data(), m);
    py.line("div", {a, d}, {q, r});
  }
  // Modular inverse, with moduli sharing factors with the value.
  for (int i = 0; i < 200; i++) {
    int32_t m = 1 + g() % 16, n = 1 + g() % 16;
    Words a = rnd(g, n), md = rnd(g, m);
    if (md[m - 1] == 0) md[m - 1] = 1;
    if (i % 4 == 0) {
      a[0] &= ~1u;
      md[0] &= ~1u;
    }
    Words r(m);
    bn_modinv(r.data(), a.data(), n, md.data(), m);
    py.line("inv", {a, md}, {r});
    Words pr(m);
    bn_mulmod(pr.data(), a.data(), n, md.data(), m, md.data(), m);
    py.line("mulmod", {a, md, md}, {pr});
    py.line("gcd1", {a, md}, {W(bn_gcdEq1(a.data(), n, md.data(), m))});
  }
  std::string err = py.run();
  EXPECT_EQ(err, "");
}

// Exponents at each window boundary, on odd moduli of even and odd word counts, through the
// ADX loops (where the processor has them) and the portable ones.
class MontgomeryPaths : public ::testing::TestWithParam<bool> {
  void SetUp() override { zolt::bn64::set_portable(GetParam()); }
  void TearDown() override { zolt::bn64::set_portable(false); }
};
INSTANTIATE_TEST_SUITE_P(BigNumbers, MontgomeryPaths, ::testing::Values(false, true));

// The ADX loops are only exercised above when detection finds them: it must agree with the
// kernel's flags (ADX, BMI1 and BMI2 all listed).
TEST(BigNumbers, AdxDetectedWhereTheKernelListsIt) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  line += ' ';
  auto has = [&](const char* f) { return line.find(std::string(" ") + f + " ") != std::string::npos; };
  EXPECT_EQ(zolt::cpu().adx, has("adx") && has("bmi1") && has("bmi2")) << line;
}

TEST_P(MontgomeryPaths, ExponentiationAtWindowBoundaries) {
  std::mt19937 g(11);
  Python py;
  for (int32_t n : {1, 5, 8, 16, 17, 32, 64}) {
    Words m = rnd(g, n);
    m[0] |= 1;
    m[n - 1] |= 0x80000000u >> (g() % 8);
    Words block(n + 1);
    bn_montgomeryParams(block.data(), m.data(), n, 2);
    for (int32_t bits : {1, 2, 159, 160, 255, 256, 512, 513, 1024, 1025, 2048}) {
      int32_t ew = (bits + 31) / 32;
      Words e = rnd(g, ew);
      if (bits % 32) e[ew - 1] &= (1u << (bits % 32)) - 1;
      bn_putBit(e.data(), bits - 1, 1);
      Words x = rnd(g, n);
      Words xr(n);
      bn_div_qr(nullptr, xr.data(), x.data(), n, m.data(), bn_trimDigits(m.data(), n));
      Words r(n), s(n);
      bn_montgomeryExp(r.data(), xr.data(), e.data(), ew, m.data(), n, block.data());
      bn_sqrmulExp(s.data(), xr.data(), e.data(), ew, m.data(), n);
      EXPECT_EQ(r, s) << n << " words, " << bits << " bits";
      py.line("mexp", {xr, e, m}, {r});
      py.line("sexp", {xr, e, m}, {s});
      // An even modulus keeps the division after every product.
      Words even = m;
      even[0] &= ~1u;
      Words se(n);
      bn_sqrmulExp(se.data(), x.data(), e.data(), ew, even.data(), n);
      py.line("sexp", {x, e, even}, {se});
    }
    Words zero(1, 0), r(n);
    bn_montgomeryExp(r.data(), m.data(), zero.data(), 1, m.data(), n, block.data());
    EXPECT_EQ(r, W(1, n));
    // Montgomery products, through each path.
    Words a = rnd(g, n), b = rnd(g, n);
    bn_div_qr(nullptr, a.data(), a.data(), n, m.data(), n);
    bn_div_qr(nullptr, b.data(), b.data(), n, m.data(), n);
    Words t1(2 * n + 1, 0), t2(2 * n + 1, 0);
    bn_montgomeryMult(t1.data(), a.data(), b.data(), m.data(), n, block[0]);
    bn_montgomeryMult_C(t2.data(), a.data(), b.data(), m.data(), n, block[0]);
    EXPECT_EQ(t1, t2);
    for (int32_t i = 0; i < n; i++) EXPECT_EQ(t1[i], 0u);
    py.line("mont", {a, b, m, W(n)}, {Words(t1.begin() + n, t1.begin() + 2 * n)});
    // Reduction of a 2n-word value.
    Words x(2 * n);  // below m·R, as a product of reduced values is
    bn_mul_n(x.data(), a.data(), b.data(), n);
    Words one = W(1, n);
    Words red = x;
    bn_montgomeryMod(red.data(), m.data(), n, block[0]);
    Words high(red.begin() + n, red.end());
    py.line("mont", {x, one, m, W(n)}, {high});
  }
  std::string err = py.run();
  EXPECT_EQ(err, "");
}

// The constant-time exponentiation of the private RSA operations and the prepared-modulus
// exponentiation of the public ones give the words of the sliding-window one, for exponent
// shapes that take different paths through windows (zero, one, all ones, a lone top bit,
// alternating bits, random) and edge bases, with blocks of k = 2 and k = 3 (the base then
// reduced first, as the private operation does).
TEST_P(MontgomeryPaths, ConstantTimeAndPreparedExponentiationsAgree) {
  std::mt19937 g(23);
  Python py;
  enum Shape { kZero, kOne, kOnes, kTopBit, kAlternate, kRandom };
  for (int32_t n : {1, 2, 5, 8, 16, 17, 32, 64}) {
    Words m = rnd(g, n);
    m[0] |= 1;
    m[n - 1] |= 0x80000000u >> (g() % 8);
    Words b2(n + 1), b3(n + 1);
    bn_montgomeryParams(b2.data(), m.data(), n, 2);
    bn_montgomeryParams(b3.data(), m.data(), n, 3);
    std::vector<uint64_t> storage((size_t)n + 2);
    zolt::bn64::Modulus mod;
    zolt::bn64::Modulus::prepare(&mod, storage.data(), m.data(), n);
    Words m1 = m;
    m1[0] -= 1;
    Words rand_base = rnd(g, n);
    bn_div_qr(nullptr, rand_base.data(), rand_base.data(), n, m.data(), n);
    const Words bases[] = {rand_base, W(0, n), W(1, n), m1};
    for (int32_t ew : {1, 2, 5, 16, n}) {
      for (Shape shape : {kZero, kOne, kOnes, kTopBit, kAlternate, kRandom}) {
        Words e = shape == kOnes ? rnd(g, ew, 1) : shape == kRandom ? rnd(g, ew) : Words(ew, 0);
        if (shape == kOne) e[0] = 1;
        if (shape == kTopBit) e[ew - 1] = 0x80000000u;
        if (shape == kAlternate)
          for (auto& w : e) w = 0x55555555u;
        for (const Words& x : bases) {
          Words want(n), ct(n), prep(n);
          bn_montgomeryExp(want.data(), x.data(), e.data(), ew, m.data(), n, b2.data());
          zolt::bn64::mont_exp_ct(ct.data(), x.data(), e.data(), ew, m.data(), n, b2.data());
          mod.exp(prep.data(), x.data(), e.data(), ew);
          EXPECT_EQ(ct, want) << n << " words, exponent " << ew << " words, shape " << shape;
          EXPECT_EQ(prep, want) << n << " words, exponent " << ew << " words, shape " << shape;
          // k = 3: the base is x·R^-1, as bn_montgomeryMod leaves it.
          Words wide(2 * n, 0);
          std::copy(x.begin(), x.end(), wide.begin());
          bn_montgomeryMod(wide.data(), m.data(), n, b3[0]);
          Words r3(n), c3(n);
          bn_montgomeryExp(r3.data(), wide.data() + n, e.data(), ew, m.data(), n, b3.data());
          zolt::bn64::mont_exp_ct(c3.data(), wide.data() + n, e.data(), ew, m.data(), n, b3.data());
          EXPECT_EQ(c3, r3) << n << " words, k = 3, shape " << shape;
          EXPECT_EQ(c3, want) << n << " words, k = 3, shape " << shape;
        }
        py.line("mexp", {rand_base, e, m}, {[&] {
                  Words r(n);
                  zolt::bn64::mont_exp_ct(r.data(), rand_base.data(), e.data(), ew, m.data(), n, b2.data());
                  return r;
                }()});
      }
    }
    // Products whose final subtraction is taken and not taken: (m - 1)^2 and 1·1.
    for (const Words& a : {m1, W(1, n)}) {
      Words t1(2 * n + 1, 0), t2(2 * n + 1, 0);
      bn_montgomeryMult(t1.data(), a.data(), a.data(), m.data(), n, b2[0]);
      bn_montgomeryMult_C(t2.data(), a.data(), a.data(), m.data(), n, b2[0]);
      EXPECT_EQ(t1, t2) << n;
      py.line("mont", {a, a, m, W(n)}, {Words(t1.begin() + n, t1.begin() + 2 * n)});
    }
  }
  std::string err = py.run();
  EXPECT_EQ(err, "");
}

TEST(BigNumbers, ByteFormsAndBitLengths) {
  uint8_t buf[8];
  Words zero(2, 0);
  uint8_t* p = bn_writeData(buf + 8, 0, zero.data(), 2);
  EXPECT_EQ(buf + 8 - p, 1);
  EXPECT_EQ(p[0], 0);
  Words v = {0x80, 0};
  p = bn_writeData(buf + 8, 0, v.data(), 2);
  ASSERT_EQ(buf + 8 - p, 2);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0x80);
  Words big = {0x01020304, 0x05};
  EXPECT_EQ(bn_writeData(buf, 4, big.data(), 2), nullptr);
  ASSERT_EQ(bn_writeData(buf, 6, big.data(), 2), buf);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0, 5, 1, 2, 3, 4}));

  const uint8_t padded[] = {0, 0, 0, 1, 2, 3, 4, 5}, plain[] = {1, 2, 3, 4, 5};
  Words a(2), b(2), c(1);
  EXPECT_EQ(bn_readData(a.data(), 2, padded, 8), 2);
  EXPECT_EQ(bn_readData(b.data(), 2, plain, 5), 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(bn_readData(c.data(), 1, plain, 5), -1);

  Words two32 = {0, 1};
  EXPECT_EQ(bn_bitLen(two32.data(), 2), 33);
  EXPECT_EQ(bn_byteLen(two32.data(), 2), 5);
  EXPECT_EQ(bn_bitLen(zero.data(), 2), 0);
  EXPECT_EQ(bn_byteLen(zero.data(), 2), 0);

  Words one = W(1, 4), m = {7, 0, 0, 1}, r(4);
  EXPECT_EQ(bn_modinv(r.data(), one.data(), 4, m.data(), 4), 1);
  EXPECT_EQ(r, W(1, 4));
  Words six = W(6, 1), nine = W(9, 1), r1(1, 5);
  EXPECT_EQ(bn_modinv(r1.data(), six.data(), 1, nine.data(), 1), 0);
  EXPECT_EQ(r1[0], 0u);
}

int32_t counter_source(void* ctx) { return (*static_cast<uint32_t*>(ctx))++ * 37 + 11; }

// Rounds by strength: below 2 one round, otherwise (t + 1) / 2; each round draws one base of
// L - 1 bits (here 19 bits: one word, four bytes).
TEST(Primes, MillerRabinRounds) {
  struct {
    int32_t t, rounds;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {12, 6}, {80, 40}, {81, 41}};
  for (auto& c : cases) {
    uint32_t calls = 0;
    Words n = W(1000003);
    EXPECT_EQ(bn_isProbablePrime(c.t, n.data(), 1, counter_source, &calls), 1);
    EXPECT_EQ(calls, 4u * (uint32_t)c.rounds) << c.t;
  }
}

// The secret candidates' path (constant-time exponentiation) gives the public path's verdicts
// from the same byte source, on primes, Carmichael numbers, strong pseudoprimes to small
// bases, n - 1 with long runs of zero bits, products of two primes and random odd values of
// 1 to 16 words; each secret round is one constant-time exponentiation over all words of n,
// the public path none. bn_findPrime (RSA key generation) takes the secret path.
TEST(Primes, SecretCandidatesGiveTheSameVerdicts) {
  std::vector<Words> ns;
  for (uint32_t v : {1u, 3u, 9u, 561u, 1105u, 41041u, 2047u, 1373653u, 25326001u, 65537u, 1000003u,
                     3215031751u, 4294967291u})
    ns.push_back(W(v));
  Words f4(3, 0);  // 2^64 + 1 (composite), n - 1 = 2^64
  f4[0] = 1, f4[2] = 1;
  ns.push_back(f4);
  std::mt19937 g(11);
  Words p = rnd(g, 4), q = rnd(g, 4);
  uint32_t state = 5;
  ASSERT_EQ(bn_findPrime(p.data(), 4, 128, -80, counter_source, &state), 1);
  ASSERT_EQ(bn_findPrime(q.data(), 4, 128, -80, counter_source, &state), 1);
  Words pq(8);
  bn_mul_n(pq.data(), p.data(), q.data(), 4);
  ns.push_back(p);
  ns.push_back(pq);
  for (int32_t w = 1; w <= 16; w++)
    for (int i = 0; i < 6; i++) {
      Words n = rnd(g, w);
      n[0] |= 1;
      n[w - 1] |= 0x80000000u;
      ns.push_back(n);
    }
  int primes = 0;
  for (const Words& n : ns) {
    const int32_t nl = (int32_t)n.size(), nt = bn_trimDigits(n.data(), nl);
    for (int32_t t : {1, 12}) {
      uint32_t s1 = 9, s2 = 9;
      auto c0 = zolt::bn64::ct_exp_stats();
      const int32_t pub = zolt::pk::probable_prime(t, n.data(), nl, counter_source, &s1, false);
      auto c1 = zolt::bn64::ct_exp_stats();
      const int32_t sec = zolt::pk::probable_prime(t, n.data(), nl, counter_source, &s2, true);
      auto c2 = zolt::bn64::ct_exp_stats();
      EXPECT_EQ(sec, pub) << t << " " << n[0];
      EXPECT_EQ(s2, s1);
      EXPECT_EQ(c1.calls, c0.calls);
      const uint64_t rounds = (c2.calls - c1.calls);
      EXPECT_EQ(c2.words - c1.words, rounds * (uint64_t)nt);
      if (nt > 1 || n[0] >= 8) {
        EXPECT_GE(rounds, 1u);
      }
      primes += pub;
    }
    for (uint32_t base : {2u, 3u, 7u}) {
      EXPECT_EQ(zolt::pk::pseudo_prime(base, n.data(), nl, true), zolt::pk::pseudo_prime(base, n.data(), nl, false))
          << base << " " << n[0];
    }
  }
  EXPECT_GE(primes, 10);
  // The search runs one secret round per candidate it tests, and the found prime's rounds.
  Words x = rnd(g, 8);
  x[7] |= 0x80000000u;
  auto before = zolt::bn64::ct_exp_stats();
  ASSERT_EQ(bn_findPrime(x.data(), 8, 256, -12, counter_source, &state), 1);
  auto after = zolt::bn64::ct_exp_stats();
  EXPECT_GE(after.calls - before.calls, 6u);
  EXPECT_EQ(after.words - before.words, 8 * (after.calls - before.calls));
}

TEST(Primes, TestsAndSearches) {
  uint32_t state = 1;
  struct Case {
    uint32_t v;
    bool prime;
  } cases[] = {{3, true}, {5, true}, {7, true}, {9, false}, {561, false},
               {41041, false}, {8191, true}, {65537, true}, {1000003, true}, {1000001, false}};
  for (auto& c : cases) {
    Words n = W(c.v);
    EXPECT_EQ(bn_isProbablePrime(80, n.data(), 1, counter_source, &state), c.prime ? 1 : 0) << c.v;
  }
  // Product of two 256-bit primes (found by the search) is composite.
  std::mt19937 g(3);
  Words p = rnd(g, 8), q = rnd(g, 8);
  p[7] |= 0x80000000u;
  q[7] |= 0x80000000u;
  ASSERT_EQ(bn_findPrime(p.data(), 8, 256, -80, counter_source, &state), 1);
  ASSERT_EQ(bn_findPrime(q.data(), 8, 256, -80, counter_source, &state), 1);
  Words pq(16);
  bn_mul_n(pq.data(), p.data(), q.data(), 8);
  EXPECT_EQ(bn_isProbablePrime(80, pq.data(), 16, counter_source, &state), 0);
  EXPECT_EQ(bn_isPseudoPrime(2, p.data(), 8), 1);

  // A start value that is prime comes back unchanged.
  Words again = p;
  ASSERT_EQ(bn_findPrime(again.data(), 8, 256, -12, counter_source, &state), 1);
  EXPECT_EQ(again, p);
  // 2^511 + 1 moves to the first prime above it; just below 2^512 the search gives up.
  Words s(16, 0);
  s[15] = 0x80000000u;
  s[0] = 1;
  ASSERT_EQ(bn_findPrime(s.data(), 16, 512, -12, counter_source, &state), 1);
  EXPECT_EQ(s[15], 0x80000000u);
  Words top(16, 0xffffffffu);
  top[0] = 0xfffffec8u;  // 2^512 - 312; the largest prime below 2^512 is 2^512 - 569
  EXPECT_EQ(bn_findPrime(top.data(), 16, 512, -12, counter_source, &state), 0);

  // x and 2x + 1 both prime.
  Words x = rnd(g, 2), k = W(2), out(3);
  x[1] |= 0x80000000u;
  x[1] >>= 2;
  ASSERT_EQ(bn_findPrime2(x.data(), 2, 64, k.data(), 1, out.data(), 80, 80, counter_source, &state), 1);
  EXPECT_EQ(bn_isProbablePrime(80, x.data(), 2, counter_source, &state), 1);
  EXPECT_EQ(bn_isProbablePrime(80, out.data(), 3, counter_source, &state), 1);
  Words twice(3);
  bn_mul_nm(twice.data(), x.data(), 2, k.data(), 1);
  bn_add_1(twice.data(), twice.data(), 3, 1);
  EXPECT_EQ(out, twice);
}

}  // namespace
