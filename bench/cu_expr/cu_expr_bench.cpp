// The broker's hottest path: an event expression compiled once and evaluated on every value
// change. One evaluation per binding, over a million prepared bindings.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../../platform/cu/tests/expr_fixture.h"

using namespace expr_test;

namespace {

constexpr size_t kBindings = 1000000;

// {PercentTotUsed, Name} pairs in schema R's slots 0 (Name) .. 6 (PercentTotUsed).
struct Bindings {
  // Seven consecutive slots form one binding, so binding 2 starts at slot 14. Slots 1 to 5 are not
  // filled by the loop.
  std::vector<vn_value_t> slots;
  // The slots hold pointers to these strings' characters, so the vector must not be changed after
  // construction.
  std::vector<std::string> names{"x", "sshd", "xy", "y"};
  Bindings() : slots(kBindings * 7) {
    for (size_t i = 0; i < kBindings; ++i) {
      vn_value_t *s = &slots[i * 7];
      s[0].ptr_char = names[i % names.size()].data();
      s[6] = vn_value_t{};
      // 37 and 101 share no factor, so the values run through 0 to 100 in mixed order: 0, 37, 74,
      // 10. Ten of them exceed 90 and every fourth name is "x", so 10 of each 404 bindings match.
      s[6].val_int32 = int32_t((i * 37) % 101);
    }
  }
};

void BM_EvalEventExpression(benchmark::State &state) {
  // Static, so the million bindings are built once even if the library calls the function
  // repeatedly.
  static Bindings b;
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  cu_expr_t *e = nullptr;
  if (cu_comp_expr_1("PercentTotUsed > 90 && Name == 'x'", 8, resolve_table, tab, &e) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  long hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBindings; ++i) {
      int r = 0;
      cu_exec_expr_1(e, 8, &b.slots[i * 7], 7, &r);
      hits += r;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBindings));
  state.counters["ns_per_eval"] = benchmark::Counter(
      double(state.iterations()) * double(kBindings),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  cu_free_expr_1(e);
}
BENCHMARK(BM_EvalEventExpression)->Unit(benchmark::kMillisecond);

void BM_CompileSelectString(benchmark::State &state) {
  auto *tab = const_cast<std::vector<SchemaEntry> *>(&schema_r());
  for (auto _ : state) {
    cu_expr_t *e = nullptr;
    cu_comp_expr_1("(NodeIDs |< {0x0123456789abcdef}) && (Name == 'sshd') && Variety |< {1..3,5}",
                   1, resolve_table, tab, &e);
    // Freed inside the loop, so the figure covers compiling and releasing together.
    cu_free_expr_1(e);
  }
}
BENCHMARK(BM_CompileSelectString);

}  // namespace

BENCHMARK_MAIN();
