// The largest single allocation a piece of code makes, on any thread. It replaces the program's
// operator new: include it in one file of a test program only.
#ifndef VN_ALLOC_WATCH_H
#define VN_ALLOC_WATCH_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vn_alloc_watch {

inline std::atomic<bool> on{false};
inline std::atomic<size_t> largest{0};

// Runs fn; the largest allocation made meanwhile (also when fn throws: its result is lost then).
template <class F>
size_t largest_during(F &&fn) {
  struct Off {
    ~Off() { on = false; }
  } off;
  largest = 0;
  on = true;
  fn();
  on = false;
  return largest.load();
}

}  // namespace vn_alloc_watch

// Not inlined, so that the compiler never pairs its malloc with a delete it sees.
[[gnu::noinline]] void *operator new(size_t n) {
  if (vn_alloc_watch::on.load(std::memory_order_relaxed)) {
    size_t was = vn_alloc_watch::largest.load(std::memory_order_relaxed);
    while (n > was && !vn_alloc_watch::largest.compare_exchange_weak(was, n)) {
    }
  }
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The no-throw form too: its blocks come back through the delete above, which frees them.
[[gnu::noinline]] void *operator new(size_t n, const std::nothrow_t &) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif
