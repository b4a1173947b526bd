// kvqlist-api listing 10,000 resources with three attributes each, through the stand-in broker
// in this process, beside cat of a file holding the same output bytes. Each iteration runs the
// two one after the other, so both see the same machine; the counters are the medians of the
// two times and their ratio. The stand-in answers the repeated query from the records it made
// the first time, so the figure is the command's (start, session, definitions, decoding and
// output), not the stand-in's encoding.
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

using model::median;
using model::run_ms;

void BM_KvqlistBesideCat(benchmark::State &state) {
  setenv("VN_BIN_DIR", VQCLI_BIN_DIR, 0);
  standin::Standin b;
  b.memo = true;
  std::vector<std::string> names;
  model::bench_class(b, 10000, names);
  const std::vector<std::string> args = {"-s", "ZRQ.Bench::::Name::Size::Owner"};
  // The file cat reads: the command's own output.
  model::Run first = model::run("kvqlist-api", args);
  if (first.rc != 0 || first.out.empty()) {
    state.SkipWithError("kvqlist-api failed");
    return;
  }
  std::string file = "/tmp/vqcli-bench-out.txt";
  std::ofstream(file) << first.out;
  std::vector<double> list_ms, cat_ms;
  for (auto _ : state) {
    list_ms.push_back(run_ms("kvqlist-api", args));
    cat_ms.push_back(run_ms("/bin/cat", {file}));
  }
  double l = median(list_ms), k = median(cat_ms);
  state.counters["kvqlist_ms"] = l;
  state.counters["cat_ms"] = k;
  state.counters["ratio"] = k > 0 ? l / k : 0;
  state.counters["bytes"] = double(first.out.size());
  unlink(file.c_str());
}
BENCHMARK(BM_KvqlistBesideCat)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
