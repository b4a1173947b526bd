// Processor features for the accelerated paths, read once with cpuid.
#include <cpuid.h>

#include <atomic>

#include "internal.h"

namespace zolt {
namespace {

Cpu detect() {
  Cpu c{false, false, false, false, false};
  unsigned a, b, cx, d;
  if (!__get_cpuid(1, &a, &b, &cx, &d)) return c;
  bool ssse3 = cx & (1u << 9), sse41 = cx & (1u << 19), aes = cx & (1u << 25);
  c.aesni = aes && ssse3 && sse41;
  bool ymm = false;
  if (cx & (1u << 27)) {  // the system saves extended state: ask it which
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm = (lo & 6) == 6;
  }
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, cx, d);
    c.shani = (b & (1u << 29)) && ssse3 && sse41;
    c.bmi2 = (b & (1u << 8)) && (b & (1u << 3));  // with BMI1 (andn)
    c.avx2 = ymm && (b & (1u << 5)) && c.bmi2;
    c.adx = (b & (1u << 19)) && c.bmi2;
  }
  return c;
}

const Cpu& detected() {
  static const Cpu c = detect();
  return c;
}
const Cpu kPortable{false, false, false, false, false};
std::atomic<const Cpu*> g_cpu{nullptr};

}  // namespace

const Cpu& cpu() {
  const Cpu* c = g_cpu.load(std::memory_order_relaxed);
  return c ? *c : detected();
}

void set_accel(bool on) { g_cpu.store(on ? &detected() : &kPortable); }

}  // namespace zolt
