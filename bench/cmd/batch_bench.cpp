// Validating and formatting a batch of 100 like commands: the batch parser, the validators, the
// regrouping into tracking blocks and the formatters with their handle step.
#include <benchmark/benchmark.h>

#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"

using namespace cmdtest;

namespace {

// Joins 100 commands from one maker into a single message and times its way through
// vqp_process_client_cmds and drain_routing_queue. The three makers take the index 0 to 99, so the
// commands of a batch are alike but not identical. run holds the set-up, loop and clean-up that
// the three benchmarks share, and they differ only in the maker they pass.
std::vector<uint8_t> batch_of(std::vector<uint8_t> (*make)(uint32_t)) {
  std::vector<std::vector<uint8_t>> cmds;
  for (uint32_t i = 0; i < 100; ++i) cmds.push_back(make(i));
  return make_message(cmds);
}

std::vector<uint8_t> set_by_handle(uint32_t i) {
  CmdBuilder b(0x8000001f, i, 96);
  b.handle(32, C_FS, i).word(52, 1).str(56, "Size").word(64, VN_UINT64).word64(72, i);
  return b.build();
}
std::vector<uint8_t> enumerate_select(uint32_t i) {
  CmdBuilder b(0x9, i);
  b.str(32, "IW.FileSystem").str(36, "Size > 5 && Name =~ \"fs.*\"");
  return b.build();
}
std::vector<uint8_t> query_attrs(uint32_t i) {
  CmdBuilder b(0x8000000c, i, 96);
  b.handle(32, C_FS, i).names(56, 60, {"Name", "Size", "NodeNameList"});
  return b.build();
}

void run(benchmark::State &state, std::vector<uint8_t> (*make)(uint32_t)) {
  install_classes(standard_classes());
  node_ID = 0x0000000500000006ull;
  auto msg = batch_of(make);
  Session s(22, LCCB_F_SCOPE_LOCAL);
  size_t blocks = 0;
  for (auto _ : state) {
    reset_recording();
    // to_heap is called anew in each pass, leaving msg for the next one; its cost is part of the
    // measured time.
    vqp_process_client_cmds(&s.lc, to_heap(msg));
      // Only the number of drained blocks is kept, and each pass overwrites it, so the counter
      // shows the last batch.
      blocks = drain_routing_queue(&s.lc).size();
  }
  // Items are commands, so the rate is per command while the reported time is per batch of 100.
  state.SetItemsProcessed(state.iterations() * 100);
  // Shows that the batch was valid and how it was grouped.
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["errors"] = static_cast<double>(replies.size());
  free_class_rts();
  clear_classes();
}

void BM_SetByHandle100(benchmark::State &st) { run(st, set_by_handle); }
void BM_EnumerateSelect100(benchmark::State &st) { run(st, enumerate_select); }
void BM_QueryAttrs100(benchmark::State &st) { run(st, query_attrs); }
BENCHMARK(BM_SetByHandle100);
BENCHMARK(BM_EnumerateSelect100);
BENCHMARK(BM_QueryAttrs100);

}  // namespace

BENCHMARK_MAIN();
