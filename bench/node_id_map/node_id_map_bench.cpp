// PeerNodeRccp::getNodeIdMap of a 2,047-row node table beside the plainest read of the same
// three columns ("NodeList", "NodeIDs", "IsQuorumNode") through platform/sr: open the table,
// read every row, close; and 100,000 look-ups in the map beside std::lower_bound over a sorted
// array of the same ids. Each case runs five times; the last lines give the ratios of the
// medians (the aim: within 1.5x). Files live in a private root under $VN_BENCH_DIR (/tmp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "domainrm.h"
#include "pd_node_rows.h"
#include "vn/pd_nodeidmap.h"
#include "vn/rmf_tables.h"
#include "vn/sr.h"
#include "vn_bench_medians.h"

namespace {

constexpr int kLookUps = 100000;
constexpr const char* kTable = "/ZRQ/PeerNode/Resources";

struct World {
  std::string root;
  std::unique_ptr<vorn_rmf::RMTree> tree;
  std::vector<pdtest::Node> nodes;
  std::vector<uint64_t> sorted;  // the ids of the rows a map holds
  std::vector<uint64_t> keys;    // what the look-ups ask for: mostly present ids, some absent

  World() {
    const char* base = std::getenv("VN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/node_id_map.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/tree");
    tree = std::make_unique<vorn_rmf::RMTree>((root + "/tree").c_str());
    tree->mountTree();
    nodes = pdtest::nodeTable();
    pdtest::writeNodeTable(tree.get(), nodes);
    for (const auto& n : nodes)
      if (n.numbered && n.identified) sorted.push_back(n.id);
    std::sort(sorted.begin(), sorted.end());
    std::mt19937_64 rnd(100000);
    for (int i = 0; i < kLookUps; ++i) keys.push_back(i % 10 ? sorted[rnd() % sorted.size()] : rnd());
  }
  ~World() {
    tree->unmountTree();
    tree.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_GetNodeIdMap(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    domainrm::NodeIdMap* map = nullptr;
    domainrm::PeerNodeRccp::getNodeIdMap(w.tree.get(), 0, &map, 0);
    if (!map || map->usedEntries != w.sorted.size()) state.SkipWithError("map");
    domainrm::PeerNodeRccp::freeNodeIdMap(map);
  }
}

// The anchor: the same columns of every row straight from the registry.
void BM_SrColumns(benchmark::State& state) {
  World& w = world();
  sr_tree_t* tree = nullptr;
  if (sr_open_tree_1(&tree, 0, 0, 0) != 0 || sr_mount_local_tree_1(tree, "/", (w.root + "/tree").c_str(), 0) != 0)
    state.SkipWithError("tree");
  const char* cols[] = {"NodeList", "NodeIDs", "IsQuorumNode"};
  for (auto _ : state) {
    sr_table_t* t = nullptr;
    sr_table_metadata_t* md = nullptr;
    if (sr_open_table_1(tree, kTable, SR_READ, &t) != 0 || sr_get_table_metadata_1(t, 0, &md) != 0) {
      state.SkipWithError("table");
      break;
    }
    uint64_t sum = 0;
    for (uint32_t row = 0; row < md->num_rows; ++row) {
      vn_value_t v[3] = {};
      if (sr_get_fields_by_index_1(t, row, 0, cols, 3, v) != 0) {
        state.SkipWithError("row");
        break;
      }
      if (v[1].ptr_array && v[1].ptr_array->element_count) sum += v[1].ptr_array->elements[0].val_uint64;
      std::free(v[0].ptr_void);
      std::free(v[1].ptr_void);
    }
    benchmark::DoNotOptimize(sum);
    sr_free_table_metadata_1(md);
    sr_close_table_1(t);
  }
  sr_unmount_local_tree_1(tree, "/");
  sr_close_tree_1(tree);
}

void BM_MapLookUps(benchmark::State& state) {
  World& w = world();
  domainrm::NodeIdMap* map = nullptr;
  domainrm::PeerNodeRccp::getNodeIdMap(w.tree.get(), 0, &map, 0);
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint64_t k : w.keys) sum += domainrm::PeerNodeRccp::lookupNodeNumber(map, k, nullptr);
    benchmark::DoNotOptimize(sum);
  }
  domainrm::PeerNodeRccp::freeNodeIdMap(map);
}

// The anchor: the plainest search of the same sorted ids.
void BM_LowerBound(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint64_t k : w.keys) {
      auto it = std::lower_bound(w.sorted.begin(), w.sorted.end(), k);
      sum += it != w.sorted.end() && *it == k ? it - w.sorted.begin() : -1;
    }
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(BM_GetNodeIdMap)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SrColumns)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MapLookUps)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LowerBound)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
    auto ratio = [&](const char* mine, const char* anchor, const char* text) {
      auto m = median.find(mine), a = median.find(anchor);
      if (m != median.end() && a != median.end() && a->second > 0)
        std::printf("%s (medians of 5): %.2f\n", text, m->second / a->second);
    };
    std::printf("\n");
    ratio("BM_GetNodeIdMap", "BM_SrColumns", "getNodeIdMap / sr columns of 2,047 rows");
    ratio("BM_MapLookUps", "BM_LowerBound", "100,000 map look-ups / std::lower_bound");
  });
}
