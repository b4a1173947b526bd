// The peer group's join on a 3-node rig (root only): brokers on nodes 2 and 3 are members; in
// each round, alternated, on node 1:
// - anchor: a bare libgp_vs provider (gsprobe, a fresh process) sets up and joins "kvq_peers"
//   with the brokers' settings, timed from its start to its approved join;
// - kvqd: the broker is started by the node's controller, timed to its long status showing it
//   a member (flag 0x400), which takes the daemon's start, its tables and class definitions
//   and the same join.
// Counters: medians in milliseconds and their ratio (kvqd / anchor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace {

using Clock = std::chrono::steady_clock;

vn_rig::Own own;
vn_rig_kvqd::Rig rig;
bool ready = false;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Node 2 counts `n` peers (the group has settled after a round).
bool peers_of_2(int n) {
  return vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(rig.long_status(2)) == n; }, 30000);
}

// One bare provider on node 1 from its start to its approved join; it is killed after.
double bare_join() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::string s = rig.script, d = rig.dir, probe = vn_e2e::bin("gsprobe");
    execl(s.c_str(), s.c_str(), "-d", d.c_str(), "exec", "1", probe.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const char cmds[] = "setup\njoin kvq_peers 16\n";
  double took = -1;
  if (write(in[1], cmds, sizeof cmds - 1) == static_cast<ssize_t>(sizeof cmds - 1)) {
    std::string buf;
    char b[4096];
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && took < 0) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t k = read(out[0], b, sizeof b);
      if (k <= 0) break;
      buf.append(b, static_cast<size_t>(k));
      if (buf.find("approved kvq_peers type=1") != std::string::npos) took = ms_since(t);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(in[1]);
  close(out[0]);
  return took;
}

// The broker on node 1 from its start to membership; stopped after.
double broker_join() {
  auto t = Clock::now();
  if (rig.ctl(1, "start kvqd -R").code != 0) return -1;
  double took = -1;
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until)
    if (vn_rig_kvqd::member(rig.long_status(1))) {
      took = ms_since(t);
      break;
    }
  rig.ctl(1, "stop kvqd");
  vn_e2e::eventually([] { return !rig.active(1); }, 20000);
  return took;
}

bool setup() {
  if (!own.up(VN_SOURCE_DIR_STR, 3)) return false;
  rig.dir = own.dir();
  rig.script = own.script();
  for (int i = 1; i <= 3; ++i)
    if (!rig.prepare(i)) return false;
  for (int i : {2, 3}) rig.ctl(i, "start kvqd");
  return peers_of_2(1);
}

void BM_KvqdJoinAgainstBareProvider(benchmark::State& state) {
  if (!ready) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  std::vector<double> anchor, kvqd;
  for (auto _ : state) {
    double a = bare_join();
    peers_of_2(1);
    double k = broker_join();
    peers_of_2(1);
    if (a < 0 || k < 0) {
      state.SkipWithError("a join did not complete");
      return;
    }
    anchor.push_back(a);
    kvqd.push_back(k);
    state.SetIterationTime(k / 1e3);
  }
  double a = median(anchor), k = median(kvqd);
  state.counters["anchor_ms"] = a;
  state.counters["kvqd_ms"] = k;
  state.counters["ratio"] = a > 0 ? k / a : 0;
}

BENCHMARK(BM_KvqdJoinAgainstBareProvider)->Iterations(15)->Repetitions(3)->UseManualTime()->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  ready = setup();
  if (!ready) std::fprintf(stderr, "dcfg_rig_bench: the rig is not available; benchmarks skip\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  own.down();
  return 0;
}
