// kvqset-api changing 1,000 resources by one selection (one command group) and kvqcreate-api
// defining 1,000 resources from an input file, each beside kvqlist-api listing the same 1,000
// resources, through the stand-in broker in this process. Each iteration runs the three one
// after the other, so all see the same machine; the counters are the medians and the ratios to
// the listing.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "model.h"

namespace {

constexpr uint32_t kCount = 1000;

using model::median;
using model::run_ms;

void BM_ChangeBesideList(benchmark::State &state) {
  setenv("VN_BIN_DIR", VQCLI_BIN_DIR, 0);
  standin::Standin b;
  b.memo = true;
  b.defined = model::rh(9, 0, 0, 7, 0);
  std::vector<std::string> names;
  model::bench_class(b, kCount, names);
  std::string ops;
  for (uint32_t i = 0; i < kCount; ++i)
    ops += "ZRQ.Bench::Name::" + names[i] + "::Size::" + std::to_string(i) + "::Owner::operator\n";
  std::string file = "/tmp/vqcli-bench-create-" + std::to_string(getpid());
  std::ofstream(file) << ops;
  const std::vector<std::string> list = {"-s", "ZRQ.Bench::::Name::Size::Owner"};
  const std::vector<std::string> set = {"-s", "ZRQ.Bench::::Size::5::Owner::bench"};
  const std::vector<std::string> create = {"-f", file};
  std::vector<double> list_ms, set_ms, create_ms;
  for (auto _ : state) {
    int r1, r2, r3;
    list_ms.push_back(run_ms("kvqlist-api", list, &r1));
    set_ms.push_back(run_ms("kvqset-api", set, &r2));
    create_ms.push_back(run_ms("kvqcreate-api", create, &r3));
    if (r1 || r2 || r3) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  double l = median(list_ms), s = median(set_ms), k = median(create_ms);
  state.counters["kvqlist_ms"] = l;
  state.counters["kvqset_ms"] = s;
  state.counters["kvqcreate_ms"] = k;
  state.counters["set_ratio"] = l > 0 ? s / l : 0;
  state.counters["create_ratio"] = l > 0 ? k / l : 0;
  unlink(file.c_str());
}
BENCHMARK(BM_ChangeBesideList)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
