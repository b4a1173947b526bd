// The event-response manager under kvqd, with the sensor and audit-log managers, in a private
// run root under the controller master: the time from a sensor's SetValues to the client's
// notification of LastEvent of a condition on that sensor (sensor -> kvqd -> ZRQ.ReactRMd ->
// kvqd -> client), beside the same client's own registration on the sensor's Int32 (sensor ->
// kvqd -> client) in the same run. Each iteration flips Int32 between 6 (the event) and 2 (the
// re-arm); p50 and p99 of the latencies are reported as counters. The anchor is a bare
// Unix-socket round trip to an echo process, the SetValues request's bytes out and the event
// message's bytes back, in the same run, and the same through a relay process both ways, the
// hops of the direct path (client, kvqd, manager, kvqd, client). The direct path is also
// measured on a second sensor that no condition watches, so that the condition's own traffic
// (the event response manager's updates and audit records, still under way when the next
// change is made) is not in kvqd's loop ahead of the change.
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
  uint64_t seenCond = 0, seenAlone = 0;
  int64_t condNs = 0;  // CLOCK_MONOTONIC of the last condition notification
  int64_t aloneNs = 0;
  vn_resource_handle_t alone{};

  // A callback that counts its notifications and stamps the last (CLOCK_MONOTONIC).
  template <uint64_t EventNode::*Seen, int64_t EventNode::*At>
  static void onEvent(vq_sess_hndl_t, vq_event_2_t* e, void* arg) {
    auto* n = static_cast<EventNode*>(static_cast<Node*>(arg));
    int64_t now = react_bench::mono_ns();
    {
      std::lock_guard<std::mutex> g(n->m);
      ++(n->*Seen);
      n->*At = now;
    }
    n->cv.notify_all();
    vq_free_response_1(e);
  }

 protected:
  bool more() override {
    const char* user = getenv("USER") && geteuid() ? getenv("USER") : "daemon";
    return reg("ZRQ.Condition", "Name == \"bench\"", "LastEvent.Occurred == 1", nullptr,
               onEvent<&EventNode::seenCond, &EventNode::condNs>) &&
           reg("ZRQ.Sensor", "Name == \"bench\"", "Int32 > 5", "Int32 < 3", onDirect) &&
           define("ZRQ.Sensor", {{"Name", "alone"}, {"Command", "/bin/true"}, {"UserName", user}}, "RefreshInterval", 0,
                  &alone) &&
           reg("ZRQ.Sensor", "Name == \"alone\"", "Int32 > 5", "Int32 < 3",
               onEvent<&EventNode::seenAlone, &EventNode::aloneNs>);
  }
};

EventNode g_node;

// Sensors besides the two of the node, up to `n` in the class (each named "extra<i>").
bool fill_sensors(benchmark::State& st, long n) {
  static long have = 2;
  const char* user = getenv("USER") && geteuid() ? getenv("USER") : "daemon";
  int64_t t0 = react_bench::mono_ns();
  for (; have < n; ++have) {
    std::string name = "extra" + std::to_string(have);
    if (!g_node.define("ZRQ.Sensor", {{"Name", name.c_str()}, {"Command", "/bin/true"}, {"UserName", user}},
                       "RefreshInterval", 0)) {
      st.SkipWithError("defining the sensors failed");
      return false;
    }
  }
  if (react_bench::mono_ns() - t0 > 100000000)
    std::fprintf(stderr, "%ld sensors defined in %.1f s\n", n, double(react_bench::mono_ns() - t0) / 1e9);
  return true;
}

// The sizes of the client's SetValues request message and of the event message it gets back
// (as read on the client's sockets in this node).
constexpr size_t kRequestBytes = 256, kEventBytes = 184;

enum Path { kDirect, kCondition, kAlone };

// One SetValues per iteration, timed until the counter of its path moved; also until the
// callback ran (its own stamp: without the waking of this thread), as counters cb_p50_us and
// cb_p99_us. With `beside`, each iteration also makes one round trip through the relay of the
// same hops (relay_p50_us, relay_p99_us), and the callback's percentiles are reported as
// multiples of the relay's (x_relay_p50, x_relay_p99): the two interleaved, under the same load.
void latency(benchmark::State& st, Path path, bool beside = false) {
  if (!react_bench::up(st, g_node)) return;
  bench_io::EchoPath relay;
  if (beside && !relay.start(kRequestBytes, kEventBytes, 2)) {
    st.SkipWithError("relay processes");
    return;
  }
  std::vector<double> rt;
  auto seen = [&]() { return path == kCondition ? g_node.seenCond : path == kAlone ? g_node.seenAlone : g_node.seenDirect; };
  std::vector<double> us, cb;
  int32_t value = 2;
  for (auto _ : st) {
    value = value == 6 ? 2 : 6;
    uint64_t before;
    {
      std::lock_guard<std::mutex> g(g_node.m);
      before = seen();
    }
    auto t0 = Clock::now();
    int64_t t0ns = react_bench::mono_ns();
    if (!g_node.set(value, path == kAlone ? &g_node.alone : nullptr)) {
      st.SkipWithError("SetValues failed");
      return;
    }
    std::unique_lock<std::mutex> g(g_node.m);
    bool got = g_node.cv.wait_for(g, std::chrono::seconds(10), [&] { return seen() > before; });
    auto t1 = Clock::now();
    if (!got) {
      st.SkipWithError("no notification in 10 s");
      return;
    }
    int64_t cbNs = path == kCondition ? g_node.condNs : path == kAlone ? g_node.aloneNs : g_node.directNs;
    g.unlock();
    double d = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
    cb.push_back(static_cast<double>(cbNs - t0ns) / 1e3);
    if (beside) {
      int64_t r0 = react_bench::mono_ns();
      if (!relay.round_trip()) {
        st.SkipWithError("relay failed");
        return;
      }
      rt.push_back(static_cast<double>(react_bench::mono_ns() - r0) / 1e3);
    }
  }
  react_bench::percentiles(st, us);
  react_bench::percentiles(st, cb, "cb_");
  if (!beside || rt.empty()) return;
  react_bench::percentiles(st, rt, "relay_");
  st.counters["x_relay_p50"] = st.counters["cb_p50_us"] / st.counters["relay_p50_us"];
  st.counters["x_relay_p99"] = st.counters["cb_p99_us"] / st.counters["relay_p99_us"];
}

void BM_SetValuesToDirectEvent(benchmark::State& st) { latency(st, kDirect); }
BENCHMARK(BM_SetValuesToDirectEvent)->UseManualTime()->Iterations(400)->Repetitions(3);
void BM_SetValuesToDirectEventNoCondition(benchmark::State& st) { latency(st, kAlone); }
BENCHMARK(BM_SetValuesToDirectEventNoCondition)->UseManualTime()->Iterations(400)->Repetitions(3);
// The row's figure: each change beside a round trip through the relay of the same hops, with
// 100, 1,000 and 10,000 sensors in the class.
void BM_DirectEventBesideRelay(benchmark::State& st) {
  if (!react_bench::up(st, g_node) || !fill_sensors(st, st.range(1))) return;
  latency(st, st.range(0) ? kAlone : kDirect, true);
}
BENCHMARK(BM_DirectEventBesideRelay)
    ->ArgNames({"no_condition", "sensors"})
    ->ArgsProduct({{1, 0}, {100, 1000, 10000}})
    ->UseManualTime()
    ->Iterations(1000)
    ->Repetitions(3);
void BM_SetValuesToConditionLastEvent(benchmark::State& st) { latency(st, kCondition); }
BENCHMARK(BM_SetValuesToConditionLastEvent)->UseManualTime()->Iterations(400)->Repetitions(3);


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
