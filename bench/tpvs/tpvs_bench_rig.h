// What the benchmarks of vntpvs share: a rig of their own, its nodes' run roots and verbs, and
// timing helpers.
#ifndef VN_TPVS_BENCH_RIG_H
#define VN_TPVS_BENCH_RIG_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"

namespace tpvs_bench {

using Clock = std::chrono::steady_clock;

inline vn_rig::Own own;
inline bool ready = false;

inline std::string root(int i) { return own.dir() + "/n" + std::to_string(i) + "/root"; }
inline std::string domain() {
  std::string id = vn_e2e::slurp(own.dir() + "/domain");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}
inline vn_e2e::Cmd rig(const std::string& a) { return vn_e2e::sh(own.script() + " -d " + own.dir() + " " + a + " 2>&1"); }
inline vn_e2e::Cmd ctl(int i, const std::string& a) {
  return vn_e2e::sh("VN_ROOT=" + root(i) + " " + vn_e2e::bin("sxmctl") + " " + a + " 2>&1");
}
// Every corosync of the rig counts n nodes.
inline bool all_joined(int n) {
  for (int i = 1; i <= n; ++i)
    if (rig("exec " + std::to_string(i) + " corosync-quorumtool -s").out.find("\nNodes:            " + std::to_string(n) + "\n") ==
        std::string::npos)
      return false;
  return true;
}
inline double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
inline bool wait_until(bool (*f)(), int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (Clock::now() > end) return false;
    usleep(20000);
  }
  return true;
}

// The program's main: its rig of `nodes` up around the benchmarks.
inline int run(int argc, char** argv, int nodes, const char* name) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 0);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 0);
  ready = own.up(VN_SOURCE_DIR_STR, nodes);
  if (!ready) std::fprintf(stderr, "%s: the rig is not available; benchmarks skip\n", name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  own.down();
  return 0;
}

}  // namespace tpvs_bench

#endif
