// One report of all host metrics against reading and parsing the same /proc files directly,
// and one program poll against a bare walk of /proc.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host_metrics.h"
#include "procpoll.h"
#include "vn_test_root.h"

namespace {

// No utmp under a private run root: both sides read the same /proc files only.
struct Env {
  vn_test::RunRoot root{"vn_hostbench_"};
  Env() {
    if (root.path().empty()) std::abort();
  }
} env;

void BM_HostReport(benchmark::State& st) {
  machrm::CpuShares shares;
  uint32_t cc = 0;
  machrm::HostReportState rs;
  rs.shares = &shares;
  rs.configChanged = &cc;
  int32_t ids[machrm::kHostDynAttrs];
  for (int i = 0; i < machrm::kHostDynAttrs; ++i) ids[i] = i;
  uint64_t mon = ~0ull;
  for (auto _ : st) {
    auto v = machrm::hostReport(ids, machrm::kHostDynAttrs, mon, rs);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_HostReport);

// The anchor: each file read once into a stack buffer and its numbers picked out with the C
// library.
long long field(const char* text, const char* key) {
  const char* p = strstr(text, key);
  return p ? atoll(p + strlen(key)) : 0;
}
size_t slurp(const char* path, char* buf, size_t n) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t got = 0, r;
  while ((r = read(fd, buf + got, n - 1 - size_t(got))) > 0) got += r;
  close(fd);
  buf[got] = 0;
  return size_t(got);
}
void BM_DirectProcRead(benchmark::State& st) {
  static char buf[1 << 16];
  for (auto _ : st) {
    long long sum = 0;
    slurp("/proc/meminfo", buf, sizeof buf);
    sum += field(buf, "MemTotal:") + field(buf, "MemFree:") + field(buf, "SwapTotal:") + field(buf, "SwapFree:");
    slurp("/proc/uptime", buf, sizeof buf);
    sum += atoll(buf);
    slurp("/proc/stat", buf, sizeof buf);
    long long c[8] = {};
    sscanf(buf, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
    sum += c[0] + c[3];
    slurp("/proc/vmstat", buf, sizeof buf);
    sum += field(buf, "\npgpgin ") + field(buf, "\npgpgout ") + field(buf, "\npswpin ") + field(buf, "\npswpout ");
    slurp("/proc/loadavg", buf, sizeof buf);
    double l[3];
    sscanf(buf, "%lf %lf %lf", &l[0], &l[1], &l[2]);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_DirectProcRead);

struct Prog : machrm::PidProgram {
  void reportProcesses() override { takeValue(); }
};

void BM_ProgramPoll(benchmark::State& st) {
  machrm::ProcPoll poll;
  Prog p;
  p.programName = "sleep";
  poll.addProgHash(&p);
  for (auto _ : st) benchmark::DoNotOptimize(poll.checkNewProcs());
  poll.endProgram(&p);
}
BENCHMARK(BM_ProgramPoll);

// The process table alone, as the common utilities read it: what the poll costs beyond it is
// its own.
void BM_GetProcs(benchmark::State& st) {
  for (auto _ : st) {
    cu_proc_info_t* p = nullptr;
    int n = 0;
    cu_get_procs_1(&p, &n);
    free(p);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetProcs);

// The anchor: every process's stat file read once.
void BM_BareProcWalk(benchmark::State& st) {
  char buf[1024];
  for (auto _ : st) {
    DIR* d = opendir("/proc");
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[sizeof e->d_name + 16];
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      n += slurp(path, buf, sizeof buf) > 0;
    }
    closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareProcWalk);

}  // namespace

BENCHMARK_MAIN();
