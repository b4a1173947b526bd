// Zolt beside libcrypto in one benchmark row: the two take turns in one loop, `reps` calls
// each between clock readings, so a busy machine slows both alike and short calls are not
// lost in the clock. Counters: zolt_ns and openssl_ns per call, and ratio, OpenSSL's time
// over Zolt's (1 = as fast, above 1 = Zolt faster). Other pairs name their two sides.
#ifndef VN_BENCH_CRYPTO_BESIDE_H
#define VN_BENCH_CRYPTO_BESIDE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

template <class Z, class O>
void beside(benchmark::State& st, Z zolt, O ossl, int reps = 1, const char* first = "zolt",
            const char* second = "openssl") {
  using clock = std::chrono::steady_clock;
  clock::duration tz{}, to{};
  for (auto _ : st) {
    auto t0 = clock::now();
    for (int i = 0; i < reps; i++) zolt();
    auto t1 = clock::now();
    for (int i = 0; i < reps; i++) ossl();
    auto t2 = clock::now();
    tz += t1 - t0;
    to += t2 - t1;
  }
  const double calls = (double)st.iterations() * reps;
  st.counters[std::string(first) + "_ns"] = std::chrono::duration<double, std::nano>(tz).count() / calls;
  st.counters[std::string(second) + "_ns"] = std::chrono::duration<double, std::nano>(to).count() / calls;
  st.counters["ratio"] = std::chrono::duration<double>(to).count() / std::chrono::duration<double>(tz).count();
}

#endif
