// The daemon's per-command costs: pool elements, index slots and timed actions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kvqd.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"

namespace {

// Times three pairs of opposite steps, namely taking and returning a pool element, storing and
// removing an index entry, and scheduling and running an action. Each pass undoes its own work, so
// the structure keeps the size it was given before the loop. malloc and free serve as the
// yardstick for the pool.
void BM_PoolTakeReturn(benchmark::State &state) {
  for (auto _ : state) {
    void *e = alloc_element(POOL_GENERIC_Q);
    benchmark::DoNotOptimize(e);
    free_element(POOL_GENERIC_Q, e);
  }
}
BENCHMARK(BM_PoolTakeReturn);

void BM_MallocFree24(benchmark::State &state) {  // the library baseline for the same size
  for (auto _ : state) {
    void *e = std::malloc(sizeof(gen_q_elem_t));
    benchmark::DoNotOptimize(e);
    std::free(e);
  }
}
BENCHMARK(BM_MallocFree24);

void BM_IndexStoreRemove(benchmark::State &state) {
  static int rec;
  idx_table_t *t = nullptr;
  std::vector<uint16_t> keep;
  // These entries stay in place during the loop, so the timed slot comes from a table with 1 or
  // 10000 others in use.
  for (int i = 0; i < state.range(0); ++i) keep.push_back(save_ptr_get_index(&t, &rec));
  for (auto _ : state) {
    uint16_t i = save_ptr_get_index(&t, &rec);
    benchmark::DoNotOptimize(idx_lookup(t, i));
    remove_ptr_for_index(&t, i);
  }
  for (uint16_t i : keep) remove_ptr_for_index(&t, i);
}
BENCHMARK(BM_IndexStoreRemove)->Arg(1)->Arg(10000);

int no_set(long, long) { return 0; }
int no_stop(long *s, long *us) {
  *s = 0;
  *us = 0;
  return 0;
}
void nothing(uintptr_t, uintptr_t) {}

// Scheduling into a queue of n pending actions and running the due one.
void BM_ScheduleAndRun(benchmark::State &state) {
  // The stubs arm no real timer; the queue moves only through the explicit calls below.
  sched_timer = {no_set, no_stop};
  for (int i = 0; i < state.range(0); ++i) sched_action2(nothing, 0, 0, 1000 + i);
  for (auto _ : state) {
    sched_action2(nothing, 0, 0, 0);
    sched_process_work_queue();
  }
  // The queue outlives this function, which the library may call several times while it settles
  // the iteration count, so leftover actions are run off here.
  double d;
  while (sched_queue_delays(&d, 1) > 0) sched_process_work_queue();
}
BENCHMARK(BM_ScheduleAndRun)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
