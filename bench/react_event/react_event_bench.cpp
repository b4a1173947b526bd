// The event-response manager under kvqd, with the sensor and audit-log managers, in a private
// run root under the controller master: the time from a sensor's SetValues to the client's
// notification of LastEvent of a condition on that sensor (sensor -> kvqd -> ZRQ.ReactRMd ->
// kvqd -> client), beside the same client's own registration on the sensor's Int32 (sensor ->
// kvqd -> client) in the same run. Each iteration flips Int32 between 6 (the event) and 2 (the
// re-arm); p50 and p99 of the latencies are reported as counters. The anchor is a bare
// Unix-socket round trip to an echo process, the SetValues request's bytes out and the event
// message's bytes back, in the same run (and, for comparison, the same through a relay
// process, as kvqd relays a command to a manager).
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "react_node.h"

namespace {

using Clock = std::chrono::steady_clock;

class EventNode : public react_bench::Node {
 public:
  EventNode() : Node("vn_react_event") {}
  uint64_t seenCond = 0;
  int64_t condNs = 0;  // CLOCK_MONOTONIC of the last condition notification

  static void onCond(vq_sess_hndl_t, vq_event_2_t* e, void* arg) {
    auto* n = static_cast<EventNode*>(static_cast<Node*>(arg));
    int64_t now = react_bench::mono_ns();
    {
      std::lock_guard<std::mutex> g(n->m);
      ++n->seenCond;
      n->condNs = now;
    }
    n->cv.notify_all();
    vq_free_response_1(e);
  }

 protected:
  bool more() override {
    return reg("ZRQ.Condition", "Name == \"bench\"", "LastEvent.Occurred == 1", nullptr, onCond) &&
           reg("ZRQ.Sensor", "Name == \"bench\"", "Int32 > 5", "Int32 < 3", onDirect);
  }
};

EventNode g_node;

// One SetValues per iteration, timed until the counter of its path moved; also until the
// callback ran (its own stamp: without the waking of this thread), as counters cb_p50_us and
// cb_p99_us.
void latency(benchmark::State& st, bool throughCondition) {
  if (!react_bench::up(st, g_node)) return;
  std::vector<double> us, cb;
  int32_t value = 2;
  for (auto _ : st) {
    value = value == 6 ? 2 : 6;
    uint64_t before;
    {
      std::lock_guard<std::mutex> g(g_node.m);
      before = throughCondition ? g_node.seenCond : g_node.seenDirect;
    }
    auto t0 = Clock::now();
    int64_t t0ns = react_bench::mono_ns();
    if (!g_node.set(value)) {
      st.SkipWithError("SetValues failed");
      return;
    }
    std::unique_lock<std::mutex> g(g_node.m);
    bool got = g_node.cv.wait_for(g, std::chrono::seconds(10), [&] {
      return (throughCondition ? g_node.seenCond : g_node.seenDirect) > before;
    });
    auto t1 = Clock::now();
    if (!got) {
      st.SkipWithError("no notification in 10 s");
      return;
    }
    int64_t cbNs = throughCondition ? g_node.condNs : g_node.directNs;
    g.unlock();
    double d = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
    cb.push_back(static_cast<double>(cbNs - t0ns) / 1e3);
  }
  react_bench::percentiles(st, us);
  react_bench::percentiles(st, cb, "cb_");
}

void BM_SetValuesToDirectEvent(benchmark::State& st) { latency(st, false); }
BENCHMARK(BM_SetValuesToDirectEvent)->UseManualTime()->Iterations(400)->Repetitions(3);
void BM_SetValuesToConditionLastEvent(benchmark::State& st) { latency(st, true); }
BENCHMARK(BM_SetValuesToConditionLastEvent)->UseManualTime()->Iterations(400)->Repetitions(3);

// The sizes of the client's SetValues request message and of the event message it gets back
// (as read on the client's sockets in this node).
constexpr size_t kRequestBytes = 256, kEventBytes = 184;

// hops 1: the anchor; hops 2: through a relay process both ways, the shape of a command that
// kvqd passes to a manager and back (for comparison only).
void round_trips(benchmark::State& st, int hops) {
  bench_io::EchoPath echo;
  if (!echo.start(kRequestBytes, kEventBytes, hops)) {
    st.SkipWithError("echo process");
    return;
  }
  std::vector<double> us;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (!echo.round_trip()) {
      st.SkipWithError("echo failed");
      return;
    }
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  react_bench::percentiles(st, us);
}

void BM_UnixSocketRoundTrip(benchmark::State& st) { round_trips(st, 1); }
BENCHMARK(BM_UnixSocketRoundTrip)->UseManualTime()->Iterations(400)->Repetitions(3);
void BM_UnixSocketRoundTripThroughARelay(benchmark::State& st) { round_trips(st, 2); }
BENCHMARK(BM_UnixSocketRoundTripThroughARelay)->UseManualTime()->Iterations(400)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
