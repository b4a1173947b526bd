// The fixed cost of a command run, each iteration running every program once, one after the
// other, so all see the same machine; the counters are medians in microseconds and their ratios
// to cat of an empty file:
// - ledgerlist -h and kvqlist-api -h: exec, loading, start-up and exit of two commands;
// - startup_once: a program with the client library that returns at once, and the same
//   program starting and ending one session against the session harness (kvqd's session loop).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_io.h"

namespace {

bool start_harness() { return bench_io::ensure_session_harness("vn_startup_bench"); }

// Runs a program with both streams to /dev/null; microseconds, -1 when it does not exit 0.
double run_us(const std::vector<std::string> &cmd) {
  std::vector<char *> av;
  for (const std::string &a : cmd) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t p = fork();
  if (p == 0) {
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 1);
    dup2(nul, 2);
    execv(av[0], av.data());
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? us : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CommandRun(benchmark::State &state) {
  if (!start_harness()) return state.SkipWithError("the session harness did not start");
  const std::string dir = bench_io::exe_dir();
  const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
      {"cat", {"/bin/cat", "/dev/null"}},
      {"ledgerlist_h", {dir + "/../bin/ledgerlist", "-h"}},
      {"kvqlist_h", {dir + "/../bin/kvqlist-api", "-h"}},
      {"once", {dir + "/startup_once"}},
      {"once_session", {dir + "/startup_once", "session"}},
  };
  std::vector<std::vector<double>> t(runs.size());
  for (auto _ : state) {
    for (size_t i = 0; i < runs.size(); ++i) {
      double us = run_us(runs[i].second);
      if (us < 0) return state.SkipWithError((std::string(runs[i].first) + " failed").c_str());
      t[i].push_back(us);
    }
  }
  double cat = median(t[0]);
  for (size_t i = 0; i < runs.size(); ++i) {
    double m = median(t[i]);
    state.counters[std::string(runs[i].first) + "_us"] = m;
    if (i) state.counters[std::string("x_cat_") + runs[i].first] = cat > 0 ? m / cat : 0;
  }
  state.counters["session_us"] = median(t[4]) - median(t[3]);
}
BENCHMARK(BM_CommandRun)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
