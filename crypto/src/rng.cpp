// Random-number generators: the FIPS 186-2 Appendix 3.1 construction over SHA-1, seeded and
// refreshed from each software context's own timing-jitter entropy pool.
#include <x86intrin.h>

#include <cmath>
#include <ctime>

#include "internal.h"

using zolt::Rng;
using zolt::SwContext;

namespace {

const char kUnseeded[] = "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))";

SwContext* sw_context(void* p) {
  return zolt::type_of(p) == ZOLT_T_SW_CONTEXT ? static_cast<SwContext*>(p) : nullptr;
}

// A generator argument: a generator in a software context, or a software context.
bool resolve(void* arg, Rng** g, SwContext** c) {
  // A context stands for the generator it owns. A generator is accepted only if its own context is
  // a software context, because the entropy pool lives there.
  if (SwContext* ctx = sw_context(arg)) {
    if (zolt::type_of(ctx->rng) != ZOLT_T_RNG) return false;
    *g = static_cast<Rng*>(ctx->rng);
    *c = ctx;
    return true;
  }
  if (zolt::type_of(arg) != ZOLT_T_RNG) return false;
  SwContext* ctx = sw_context(Zolt_getContext(arg));
  if (!ctx) return false;
  *g = static_cast<Rng*>(arg);
  *c = ctx;
  return true;
}

uint32_t now() { return (uint32_t)std::time(nullptr); }

// 1000 * log2(x), with x brought into 64..127 and a 64-entry table for the fraction.
struct LogTab {
  int32_t t[64];
  LogTab() {
    for (int k = 0; k < 64; k++) t[k] = (int32_t)std::lround(1000.0 * std::log2(1.0 + k / 64.0));
  }
};
// For 96 the exponent is 6 and entry 32 adds 585, giving 6585; 32 is doubled once to 64 and gives
// 5000. Zero must return early, since doubling it would never reach 64.
int64_t log1000(uint64_t x) {
  static const LogTab tab;
  if (x == 0) return 0;
  int64_t e = 6;
  while (x >= 128) {
    x >>= 1;
    e++;
  }
  while (x < 64) {
    x <<= 1;
    e--;
  }
  return 1000 * e + tab.t[x - 64];
}

// Estimated entropy of the bucket counts, in thousandths of a bit.
uint64_t estimate(const uint32_t buckets[32], uint32_t n) {
  // Sums count * (log n - log count), the Shannon estimate for all samples together. With 64
  // samples spread two to a bucket, each bucket adds 2 * (6000 - 1000), making 320000, or 320
  // bits.
  int64_t h = 0, ln = log1000(n);
  for (int i = 0; i < 32; i++)
    if (buckets[i]) h += (int64_t)buckets[i] * (ln - log1000(buckets[i]));
  return h > 0 ? (uint64_t)h : 0;
}

// Gathers timing samples until they carry about 96 bits by the estimate, then folds their
// SHA-1 into the pool, which then holds 8 fresh bytes.
void collect(SwContext* c) {
  // Starts from the count that sufficed last time. A failed estimate only raises the target, so
  // the stored count does not shrink.
  uint32_t target = c->samples ? c->samples : 64;
  uint32_t buckets[32] = {0};
  uint64_t t0 = __rdtsc();
  // Being volatile keeps the countdown from being optimised away; its duration sets how many
  // counter reads make up one sample.
  volatile uint32_t v = 1000;
  while (v) {
    uint32_t left = v;
    v = left - 1;
  }
  uint64_t spin = __rdtsc() - t0;
  if (spin == 0) spin = 1;
  if (spin > (1u << 20)) spin = 1u << 20;
  uint8_t ring[256] = {0};
  int pos = 255;
  uint32_t ref = 0, n = 0;
  bool skip = true;
  for (;;) {
    uint32_t s = 0;
    for (uint64_t i = 0; i < spin; i++) s = (uint32_t)__rdtsc();
    ring[pos] = (uint8_t)s;
    bool refilled = pos == 0;
    pos = refilled ? 255 : pos - 1;
    uint32_t d = s - ref;
    // A step of one either way keeps the old reference, so the sample counts in the previous
    // bucket. For -1 the 32-bit square also wraps to 1.
    if (d * d != 1) ref = s;
    if (skip) {
      skip = false;
    } else {
      buckets[ref & 31]++;
      n++;
    }
    if (refilled) skip = true;
    if (n < target) continue;
    uint64_t h = estimate(buckets, n);
    // Scales the count to 96 bits at the present rate. If 64 samples give 64000, next is 96 and
    // the target becomes 99. When h is at most n the target grows by 32 instead, which also covers
    // h being 0.
    uint64_t next = h ? (uint64_t)n * 96000 / h : 0;
    if (h && next <= n) break;
    target = h <= n ? n + 32 : (uint32_t)next + 3;
    skip = true;
  }
  uint8_t md[20];
  zolt::sha1_oneshot(ring, sizeof ring, md);
  for (int i = 0; i < 20; i++) c->pool[i] ^= md[i];
  c->samples = target;
  c->poolCount += 8;
  zolt::wipe(md, sizeof md);
  zolt::wipe(ring, sizeof ring);
}

uint8_t trng(SwContext* c) {
  if (c->poolCount <= 0) collect(c);
  // After a refill from zero, the count runs from 8 down to 0 and bytes 7 to 0 of the pool are
  // handed out.
  c->poolCount--;
  return c->pool[(uint32_t)c->poolCount % 20];
}

// (a + b + carry) mod 2^160 over big-endian 20-byte numbers.
void add160(uint8_t out[20], const uint8_t a[20], const uint8_t b[20], unsigned carry) {
  // Both input bytes are read before the output byte is written, so out may be the same array as a
  // or b, as next_block needs.
  for (int i = 19; i >= 0; i--) {
    unsigned s = (unsigned)a[i] + b[i] + carry;
    out[i] = (uint8_t)s;
    carry = s >> 8;
  }
}

// Mixes in pool bytes when due, hashes xkey + xseed into 20 output bytes, then sets xkey to xkey +
// out + 1. With an interval of 128, the block starting at byte 120 crosses 128 and so refreshes
// xseed[1].
void next_block(Rng* g, SwContext* c) {
  if (g->interval) {
    uint32_t before = g->outCount;
    g->outCount += 20;
    if (g->outCount < 20) g->outCount = 20;
    uint64_t r = g->interval;
    for (uint64_t m = ((uint64_t)before / r + 1) * r; m < (uint64_t)before + 20; m += r) {
      uint32_t t = now();
      // Bytes left in the pool are used at once. An empty pool would need a slow collection, so
      // that waits until the set number of seconds has passed.
      if (c->poolCount < 1 && t < g->nextReseed) continue;
      g->xseed[(m / r) % 20] ^= trng(c);
      g->nextReseed = t + g->seconds;
    }
  }
  add160(g->out, g->xkey, g->xseed, 0);
  uint8_t md[20];
  zolt::sha1_oneshot(g->out, 20, md);
  std::memcpy(g->out, md, 20);
  add160(g->xkey, g->xkey, g->out, 1);
  g->next = 0;
  zolt::wipe(md, sizeof md);
}

void seed_from_pool(Rng* g, SwContext* c, int32_t length) {
  g->nextReseed = now() + g->seconds;
  // Twenty bytes from an empty pool take three collections of 8 and leave 4 behind.
  for (int32_t i = length - 1; i >= 0; i--) g->xseed[i % 20] ^= trng(c);
}

}  // namespace

extern "C" {

int32_t Zolt_rngNew(void** handle, void* context, int32_t interval, int32_t seconds) {
  if (!sw_context(context)) return ZOLT_ERR_ARGUMENT;
  auto* g = static_cast<Rng*>(zolt::make(handle, context, ZOLT_T_RNG, sizeof(Rng)));
  if (!g) return ZOLT_ERR_MEMORY;
  std::memset(g, 0, sizeof(Rng));
  // A value of 20 or more means no output is left, so the first read builds a block.
  g->next = 21;
  g->interval = interval < 0 ? 0 : (uint32_t)interval;
  g->seconds = seconds < 0 ? 0 : (uint32_t)seconds;
  return 0;
}

// Seed bytes are XORed into the state, so earlier seeding is kept. A 30-byte seed folds bytes 20
// to 29 onto positions 0 to 9; above 40 bytes its SHA-1 is used instead. With no seed, length is
// the number of pool bytes to draw.
int32_t Zolt_rngSeed(void* generator, const void* seed, int32_t length) {
  if (length < 0) return ZOLT_ERR_LENGTH;
  Rng* g;
  SwContext* c;
  if (!resolve(generator, &g, &c)) return ZOLT_ERR_TYPE;
  g->seeded = 1;
  if (!seed) {
    seed_from_pool(g, c, length);
    return 0;
  }
  const uint8_t* s = static_cast<const uint8_t*>(seed);
  uint8_t md[20];
  if (length > 40) {
    zolt::sha1_oneshot(s, (size_t)length, md);
    s = md;
    length = 20;
  }
  for (int32_t i = length - 1; i >= 0; i--) g->xseed[i % 20] ^= s[i];
  zolt::wipe(md, sizeof md);
  return 0;
}

int32_t Zolt_rng(void* generator, void* output, int32_t count) {
  Rng* g;
  SwContext* c;
  if (!resolve(generator, &g, &c)) return ZOLT_ERR_TYPE;
  // Must come before the seeding below, or a generator marked as unable to give randomness would
  // seed itself.
  if (std::memcmp(g, kUnseeded, sizeof kUnseeded) == 0) return ZOLT_ERR_NO_RANDOM;
  if (!g->seeded) {
    g->seeded = 1;
    seed_from_pool(g, c, 20);
  }
  if (count <= 0) return count;
  if (!output) return ZOLT_ERR_ARGUMENT;
  auto* out = static_cast<uint8_t*>(output);
  // Unused bytes carry over to the next call: a first request for 30 builds two blocks and leaves
  // 10 bytes.
  for (int32_t i = 0; i < count; i++) {
    if (g->next >= 20) next_block(g, c);
    out[i] = g->out[g->next++];
  }
  return count;
}

int32_t Zolt_rngByte(void* generator) {
  uint8_t b;
  int32_t r = Zolt_rng(generator, &b, 1);
  return r < 0 ? r : (int32_t)b;
}

// A negative argument leaves that setting alone, and an interval of 0 turns the refresh off.
int32_t Zolt_rngPolicy(void* generator, int32_t interval, int32_t seconds) {
  Rng* g;
  SwContext* c;
  if (!resolve(generator, &g, &c)) return ZOLT_ERR_TYPE;
  if (interval >= 0) g->interval = (uint32_t)interval;
  if (seconds >= 0) g->seconds = (uint32_t)seconds;
  return 0;
}

int32_t Zolt_trng(void* context) {
  SwContext* c = sw_context(context);
  if (!c) c = sw_context(Zolt_getContext(context));
  if (!c) return ZOLT_ERR_TYPE;
  return trng(c);
}

}  // extern "C"
