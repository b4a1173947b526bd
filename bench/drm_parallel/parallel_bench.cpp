// doParallelOperation of a no-op class action ("GetDomainState", answered at once by the test
// manager) on the 4 other nodes, fan-out 4, beside its bare anchor of the same run: the ping
// round of the same 4 addresses, then four RMAC sessions in threads, each opened to one node
// with the same options, the same action submitted and the session closed. The nodes serve
// TCP sessions (kvqd -r, HBA2) as tests/support/vn_rig_parallel.h sets them up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drm_parallel_probe_op.h"
#include "drm_parallel_rig.h"
#include "vn/drm_ping.h"
#include "vn/vq.h"
#include "vn_rig_parallel.h"

namespace {

struct Serving {
  bool tried = false, ok = false;
  std::string why;
  std::vector<std::unique_ptr<vn_rig::Program>> managers;
};

// Once: every node's broker on TCP with HBA2 and the shared key, a test manager on nodes 2..5.
Serving& serving() {
  static Serving s;
  if (s.tried) return s;
  s.tried = true;
  drm_parallel::BenchRig& b = drm_parallel::rig();
  if (!b.ok) return s.why = b.why, s;
  vn_rig_parallel::Rig r;
  r.dir = b.own.dir();
  r.script = b.own.script();
  for (int i = 1; i <= drm_parallel::kNodes; ++i)
    if (!r.prepare_tcp(i) || !r.start(i, "kvqd")) return s.why = "node " + std::to_string(i) + " not prepared", s;
  if (!r.share_keys()) return s.why = "keys not shared", s;
  for (int i = 2; i <= drm_parallel::kNodes; ++i) s.managers.push_back(r.manager(i, R"([{"records": [[[3, 0]]]}])"));
  s.ok = true;
  return s;
}

std::vector<std::string> targets() {
  std::vector<std::string> v;
  for (int j = 2; j <= drm_parallel::kNodes; ++j) v.push_back(drm_parallel::rig().addr(j, 0));
  return v;
}

void BM_ParallelNoop(benchmark::State& state) {
  if (!serving().ok) return state.SkipWithError(serving().why.c_str());
  const auto addrs = targets();
  for (auto _ : state) {
    domainrm::KVQTargetVector v;
    std::vector<drm_probe::ProbeOp*> ops;
    for (size_t i = 0; i < addrs.size(); ++i) {
      const char* a = addrs[i].c_str();
      ops.push_back(new drm_probe::ProbeOp(("n" + std::to_string(i + 2)).c_str(), 0, &a, 1));
      v.addTarget(ops.back());
    }
    v.setFanout(4);
    v.doParallelOperation(nullptr, "bench");
    for (auto* op : ops)
      if (op->records != 1) return state.SkipWithError("a target failed");
  }
}

void BM_ParallelNoop_Bare(benchmark::State& state) {
  if (!serving().ok) return state.SkipWithError(serving().why.c_str());
  const auto addrs = targets();
  for (auto _ : state) {
    domainrm::PingCollection pc;
    for (auto& a : addrs) pc.addTarget(a.c_str(), nullptr, 0);
    if (pc.initPing(0, 0, 0) < 0) return state.SkipWithError("no raw socket");
    while (!pc.IsPingComplete()) pc.doPingReceive(nullptr);
    std::vector<std::thread> th;
    std::vector<int> ok(addrs.size(), 0);
    for (size_t i = 0; i < addrs.size(); ++i)
      th.emplace_back([&, i] {
        try {
          RMACSessionV1 s(RMAC_TRACE_LEVEL_FYI, addrs[i].c_str(), 0,
                          VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION,
                          domainrm::internalCfg.rmacSessStartTimeout, domainrm::internalCfg.rmacSessActTimeout);
          RMACInvokeClassActionRequestV1 req("ZRQ.PeerDomain", "GetDomainState", nullptr, 0, 1, VN_UINT32, 0u);
          RMACClassActionCallbackV1 cb;
          s.submitRequest(&req, &cb);
          ok[i] = !req.isFailed();
        } catch (const std::exception&) {
        }
      });
    for (auto& t : th) t.join();
    for (int k : ok)
      if (!k) return state.SkipWithError("a bare session failed");
  }
}

BENCHMARK(BM_ParallelNoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParallelNoop_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
