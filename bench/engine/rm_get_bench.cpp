// A get-attributes by handle through kvqd and the fake manager (client -> kvqd -> manager and
// back), beside a two-hop echo of the same request and reply bytes through a relay process.
// The broker runs under the controller master in a private run root.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_get.h"
#include "bench_io.h"
#include "fake_rm_broker.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using bench_io::exe_dir;

struct Broker : bench_io::FakeRmBroker {
  bool start() {
    return FakeRmBroker::start("rm_get_bench",
                               R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 3600, "handles": 1}])");
  }
};

Broker g_broker;
void stop_broker() { g_broker.stop(); }
size_t g_req_bytes, g_rsp_bytes;

void BM_GetAttributesThroughFakeManager(benchmark::State &st) {
  if (!g_broker.s) {
    std::atexit(stop_broker);
    if (!g_broker.start()) {
      st.SkipWithError("broker or manager did not start");
      return;
    }
  }
  bench_io::time_get(st, g_broker.s, g_broker.h, "I32", g_req_bytes, g_rsp_bytes);
}
BENCHMARK(BM_GetAttributesThroughFakeManager)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The anchor: the request to a relay process, which passes it to an echo process that answers
// with the reply bytes, passed back by the relay.
void BM_TwoHopEchoThroughRelay(benchmark::State &st) {
  if (!g_req_bytes) {
    st.SkipWithError("run the kvqd benchmark first (it measures the sizes)");
    return;
  }
  bench_io::EchoPath path;
  if (!path.start(g_req_bytes, g_rsp_bytes, 2)) {
    st.SkipWithError("echo processes");
    return;
  }
  for (auto _ : st)
    if (!path.round_trip()) {
      st.SkipWithError("echo failed");
      break;
    }
}
BENCHMARK(BM_TwoHopEchoThroughRelay)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
