// A node's corosync killed on a rig of 3 and of 5 nodes (root only), every node running the
// configuration daemon online in the rig's domain. Per fault, from the kill:
// - anchor: a raw CPG member on node 1 (this process, in node 1's namespaces) hears the
//   configuration change that drops the victim's raw member ("prmecho raw");
// - drm: every survivor's ZRQ.DomainRMd shows the new member bits (the victim gone from the
//   providers its long status counts) and, where the long status shows one, its quorum state.
// Both in the same round, 10 faults a rig size; counters: medians in milliseconds and their
// ratio (drm / anchor; the aim is at most 1.5).
#include <benchmark/benchmark.h>
#include <corosync/cpg.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_cpg.h"
#include "vn_rig_domain.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> victim{0};
std::atomic<int64_t> left_at{0};  // steady-clock ns of the change that dropped the victim
std::atomic<bool> echo_in{false};  // the victim's raw member is in the group

void raw_deliver(cpg_handle_t, const cpg_name*, uint32_t, uint32_t, void*, size_t) {}
void raw_confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t, const cpg_address* left, size_t nleft,
                 const cpg_address* joined, size_t njoined) {
  const int64_t now = Clock::now().time_since_epoch().count();
  for (size_t i = 0; i < nleft; ++i)
    if (left[i].nodeid == victim.load() && left_at.load() == 0) left_at = now, echo_in = false;
  for (size_t i = 0; i < njoined; ++i)
    if (joined[i].nodeid == victim.load()) echo_in = true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Bench {
  vn_rig::Own own;
  vn_rig_domain::Rig rig;
  pid_t echo = -1;
  int n = 0;

  bool whole(int ms) const {
    return vn_e2e::eventually(
        [&] {
          for (int i = 1; i <= n; ++i)
            if (rig.providers(i) != n) return false;
          return true;
        },
        ms);
  }
  // The survivors' view: the victim gone from the providers and offline; the quorum state
  // where the long status shows one.
  bool survivors_saw() const {
    for (int i = 1; i < n; ++i) {
      const std::string ls = rig.drm_status(i);
      if (vn_rig_domain::Rig::status_number(ls, "Providers") != n - 1) return false;
      int q = vn_rig_domain::Rig::status_number(ls, "OpQuorumState");
      if (q > 0) return false;
    }
    return true;
  }
  // The victim's raw member, in the group before a fault.
  bool start_echo() {
    echo = own.spawn(n, {vn_e2e::bin("prmecho"), "raw"});
    return vn_e2e::eventually([] { return echo_in.load(); }, 20000);
  }
  void stop_echo() {
    if (echo > 0) {
      kill(echo, SIGKILL);
      waitpid(echo, nullptr, 0);
      echo = -1;
    }
  }
  bool up(int nodes) {
    n = nodes;
    if (!own.up(VN_SOURCE_DIR_STR, nodes)) return false;
    rig.dir = own.dir();
    rig.script = own.script();
    for (int i = 1; i <= n; ++i)
      if (!rig.prepare(i) || rig.write_registry(i, {}).code != 0 || !rig.start(i, "kvqd")) return false;
    for (int i = 1; i <= n; ++i) {
      if (!rig.start_drm(i)) return false;
      if (!vn_e2e::eventually([&] { return rig.providers(1) == i; }, 90000)) return false;
    }
    return whole(90000);
  }
  // The victim back: its corosync and gsd, its daemon (the controller's restarts may be used
  // up by earlier rounds), its raw member.
  bool repair() {
    rig.rig("start " + std::to_string(n) + " vntpvs");
    rig.rig("start " + std::to_string(n) + " vngpvs");
    rig.start_drm(n);
    return start_echo() && whole(120000);
  }
  void down() {
    stop_echo();
    own.down();
  }
};

void BM_CorosyncKilled(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  Bench b;
  if (!b.up(nodes)) {
    b.down();
    state.SkipWithError("the rig or its daemons did not come up (root, network namespaces, a daemon online)");
    return;
  }
  cpg_handle_t h = 0;
  uint32_t self = 0;
  victim = static_cast<uint32_t>(nodes);
  echo_in = false;
  if (!b.own.enter(1) || !vn_rig::join_raw_group(raw_deliver, &h, &self, raw_confchg)) {
    b.down();
    state.SkipWithError("no raw group member on node 1");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread disp([&] {
    int fd = -1;
    cpg_fd_get(h, &fd);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) cpg_dispatch(h, CS_DISPATCH_ALL);
    }
  });
  if (!b.start_echo()) state.SkipWithError("the victim's raw member did not join");
  std::vector<double> anchor, drm;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    left_at = 0;
    const auto t0 = Clock::now();
    if (!b.rig.kill9(nodes, "corosync")) {
      state.SkipWithError("no corosync to kill");
      break;
    }
    bool saw = vn_e2e::eventually([&] { return b.survivors_saw(); }, 60000);
    const auto t1 = Clock::now();
    vn_e2e::eventually([&] { return left_at.load() != 0; }, 30000);
    if (!saw || left_at.load() == 0) {
      state.SkipWithError(!saw ? "the survivors' daemons did not show the fault" : "the raw member heard no change");
      break;
    }
    const double a = std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(left_at.load())) - t0).count();
    const double d = std::chrono::duration<double, std::milli>(t1 - t0).count();
    anchor.push_back(a);
    drm.push_back(d);
    state.SetIterationTime(d / 1e3);
    b.stop_echo();
    if (!b.repair()) {
      state.SkipWithError("the victim did not rejoin");
      break;
    }
  }
  stop = true;
  disp.join();
  cpg_finalize(h);
  b.down();
  const double a = median(anchor), d = median(drm);
  state.counters["anchor_ms"] = a;
  state.counters["drm_ms"] = d;
  state.counters["ratio"] = a > 0 ? d / a : 0;
}

// One run of 10 faults per rig size (the medians are over the faults).
BENCHMARK(BM_CorosyncKilled)->Arg(3)->Arg(5)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
