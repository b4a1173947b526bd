// Registry library: add 100,000 rows, select 1% of them by a selection string, update those.
// Tables live in a private folder under $VN_BENCH_DIR (default /tmp); every write is one
// committed transaction with its flushes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "vn/sr.h"

namespace {

constexpr int kRows = 100000;

struct Bed {
  std::string dir;
  sr_tree_t* tree = nullptr;
  sr_table_t* table = nullptr;
  Bed() {
    const char* base = std::getenv("VN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/sr_bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    dir = mkdtemp(buf.data());
    sr_open_tree_1(&tree, 0, 0, 0);
    sr_mount_local_tree_1(tree, "/SR", dir.c_str(), 1);
    sr_column_t cols[3] = {};
    cols[0].name = const_cast<char*>("Name");
    cols[0].type = VN_CHAR_PTR;
    cols[0].qualifier = SR_PRIMARY_KEY;
    cols[1].name = const_cast<char*>("Value");
    cols[1].type = VN_INT32;
    cols[1].qualifier = SR_STANDARD;
    cols[2].name = const_cast<char*>("Note");
    cols[2].type = VN_CHAR_PTR;
    cols[2].qualifier = SR_STANDARD;
    sr_create_table_1(tree, "/SR/Bench", cols, 3, SR_READ_WRITE, &table);
  }
  ~Bed() {
    sr_close_table_1(table);
    sr_close_tree_1(tree);
    std::filesystem::remove_all(dir);
  }
  int add(int i) {
    std::string name = "resource-" + std::to_string(i);
    vn_value_t n{}, v{}, note{};
    n.ptr_char = name.data();
    v.val_int32 = i;
    note.ptr_char = const_cast<char*>("a note of some length for every row");
    const char* names[3] = {"Name", "Value", "Note"};
    const vn_value_t* vals[3] = {&n, &v, &note};
    return sr_add_row_1(table, names, vals, 3);
  }
  void fill() {
    for (int i = 0; i < kRows; ++i) add(i);
  }
};

void BM_AddRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto bed = std::make_unique<Bed>();
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i)
      if (bed->add(i) != 0) state.SkipWithError("sr_add_row_1 failed");
    state.PauseTiming();
    bed.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AddRows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Select1Percent(benchmark::State& state) {
  Bed bed;
  bed.fill();
  const char* cols[2] = {"Name", "Value"};
  for (auto _ : state) {
    sr_table_t* res = nullptr;
    if (sr_select_1(bed.table, cols, 2, &res, "Value % 100 == 7") != 0) state.SkipWithError("sr_select_1 failed");
    sr_table_metadata_t* md = nullptr;
    sr_get_table_metadata_1(res, 0, &md);
    if (md->num_rows != kRows / 100) state.SkipWithError("wrong row count");
    sr_free_table_metadata_1(md);
    sr_close_table_1(res);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Select1Percent)->Unit(benchmark::kMillisecond);

void BM_Update1Percent(benchmark::State& state) {
  Bed bed;
  bed.fill();
  int round = 0;
  for (auto _ : state) {
    sr_table_t* res = nullptr;
    const char* cols[1] = {"Name"};
    sr_select_1(bed.table, cols, 1, &res, "Value % 100 == 7");
    vn_value_t nv{};
    nv.ptr_char = const_cast<char*>(round++ % 2 ? "changed" : "changed again");
    for (uint32_t r = 0; r < kRows / 100; ++r) {
      vn_value_t key{};
      sr_get_field_by_index_1(res, r, "Name", &key);
      if (sr_set_field_by_key_1(bed.table, key, "Note", &nv) != 0) state.SkipWithError("sr_set_field_by_key_1 failed");
      std::free(key.ptr_char);
    }
    sr_close_table_1(res);
  }
  state.SetItemsProcessed(state.iterations() * kRows / 100);
}
BENCHMARK(BM_Update1Percent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
