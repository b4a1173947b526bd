// execProg_reserve of /bin/true (the argument vector, the run through CCommand with its
// descriptors, environment and limits, the error text) beside the plainest run of the same
// program: posix_spawn with the environment, then waitpid. Medians of 5 repetitions; the ratio
// of the medians is printed at the end (the aim: within 1.5x).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "vn/tb_exec.h"
#include "vn_bench_medians.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_SpawnWait(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), const_cast<char*>("reserve"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    int st = 0;
    waitpid(pid, &st, 0);
    if (st != 0) state.SkipWithError("exit");
  }
}
BENCHMARK(BM_SpawnWait)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExecProgReserve(benchmark::State& state) {
  tbexec::execProg_track t{};
  tbexec::execProg_parseDeviceInfo(&t, (std::string("PATHNAME=") + kProgram).c_str());
  for (auto _ : state)
    if (execProg_reserve(&t) != 0) state.SkipWithError("reserve");
}
BENCHMARK(BM_ExecProgReserve)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The ratio of the two medians.
  return vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
    auto a = median.find("BM_SpawnWait"), m = median.find("BM_ExecProgReserve");
    if (a != median.end() && m != median.end() && a->second > 0)
      std::printf("\nexecProg_reserve / posix_spawn+waitpid (medians of 5): %.2f\n", m->second / a->second);
  });
}
