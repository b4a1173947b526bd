// Cost of a trace point with its category off (the inline level test) and on (a record
// written into the mapped trace file), through the C calls and the C++ component.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "vn/tr.h"
#include "vn/tr_component.h"
#include "vn_test_root.h"

namespace {

unsigned char g_levels[2];
vorn_base::CTraceComponent* g_comp = nullptr;
std::string g_dir;  // the trace file's folder, gone at exit

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  static vn_test::RunRoot dir("tr_bench.", vn_test::RunRoot::Env::kLeave);  // removed at exit
  if (dir.path().empty()) std::abort();
  g_dir = dir.path();
  tr_category_description_t cats[] = {{0, "Off", 0, 0}, {1, "On", 1, 0}};
  tr_register_component_1("_BEN", g_levels, cats, 2);
  g_comp = vorn_base::CTraceManager::newComponent("_BNC", cats, 2);
  tr_set_filename_1((g_dir + "/trace").c_str());
}

void BM_CategoryOff(benchmark::State& st) {
  setup();
  uint32_t v = 0;
  for (auto _ : st) {
    if (tr_level(g_levels, 0)) tr_record_values_32_1("_BEN", 0x10, 1, v);
    benchmark::DoNotOptimize(++v);
  }
}
BENCHMARK(BM_CategoryOff);

void BM_CategoryOn(benchmark::State& st) {
  setup();
  uint32_t v = 0;
  for (auto _ : st) {
    if (tr_level(g_levels, 1)) tr_record_values_32_1("_BEN", 0x10, 1, v);
    benchmark::DoNotOptimize(++v);
  }
}
BENCHMARK(BM_CategoryOn);
BENCHMARK(BM_CategoryOn)->Threads(4);

void BM_ComponentOff(benchmark::State& st) {
  setup();
  int v = 0;
  for (auto _ : st) {
    g_comp->recordData(0, 1, 0x11, 1, &v, sizeof v);
    benchmark::DoNotOptimize(++v);
  }
}
BENCHMARK(BM_ComponentOff);

void BM_ComponentOn(benchmark::State& st) {
  setup();
  int v = 0;
  for (auto _ : st) {
    g_comp->recordData(1, 1, 0x11, 1, &v, sizeof v);
    benchmark::DoNotOptimize(++v);
  }
}
BENCHMARK(BM_ComponentOn);

}  // namespace

BENCHMARK_MAIN();
