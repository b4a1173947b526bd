// Costs of the system helpers that sit on hot paths: the counter (trace timings), the cached
// node identifier, a shared converter (every string of the authentication daemon's protocol),
// loopback host lookups and the process-table poll of the program monitor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "vn/cu_sys.h"
#include "vn_test_root.h"

namespace {

void BM_Counter(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(cu_get_ctr_1());
}
BENCHMARK(BM_Counter);

void BM_NodeIdCached(benchmark::State &state)
{
    static vn_test::RunRoot root("cu_bench_");
    if (root.path().empty()) std::abort();
    uint64_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cu_get_node_id_1(&id));
}
BENCHMARK(BM_NodeIdCached);

void BM_IconvToUtf8(benchmark::State &state)
{
    static cu_iconv_t *h = [] {
        cu_iconv_t *c = nullptr;
        cu_iconv_open_1("ISO-8859-1", 0, &c);
        return c;
    }();
    std::string in(static_cast<size_t>(state.range(0)), '\xe9');
    in.push_back('\0');
    for (auto _ : state) {
        char *out = nullptr;
        size_t len = 0;
        cu_iconv_str_1(h, 0, in.data(), in.size(), &out, &len);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_IconvToUtf8)->Arg(64)->Arg(4096)->Threads(1)->Threads(4);

void BM_HostByNameLoopback(benchmark::State &state)
{
    for (auto _ : state) {
        hostent *he = nullptr;
        benchmark::DoNotOptimize(cu_gethostbyname_1("localhost", &he));
    }
}
BENCHMARK(BM_HostByNameLoopback);

void BM_ProcTable(benchmark::State &state)
{
    int count = 0;
    for (auto _ : state) {
        cu_proc_info_t *procs = nullptr;
        cu_get_procs_1(&procs, &count);
        free(procs);
    }
    state.counters["processes"] = count;
}
BENCHMARK(BM_ProcTable)->Unit(benchmark::kMicrosecond);

void BM_ProcInfoSelf(benchmark::State &state)
{
    cu_proc_info_t pi;
    for (auto _ : state) benchmark::DoNotOptimize(cu_get_proc_info_1(getpid(), &pi));
}
BENCHMARK(BM_ProcInfoSelf);

}  // namespace

BENCHMARK_MAIN();
