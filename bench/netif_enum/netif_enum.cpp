// The node's interfaces with their adapter data (getNetIfList, annotation included) over 64
// veth interfaces with an IPv4 address each, in a network namespace of the program's own,
// beside the plainest way to the same facts: getifaddrs, then one SIOCGIFHWADDR per IPv4
// interface. Medians of 5 repetitions; the ratio of the medians is printed at the end (the aim:
// within 3x). Needs root (the namespace).
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn_bench_medians.h"
#include "vn_bench_netns.h"
#include "vn_test_root.h"

namespace {

constexpr int kPairs = 32;  // 64 interfaces

void BM_GetifaddrsHwaddr(benchmark::State& state) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  size_t seen = 0;
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) state.SkipWithError("getifaddrs");
    seen = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      ifreq r{};
      std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", a->ifa_name);
      ioctl(s, SIOCGIFHWADDR, &r);
      benchmark::DoNotOptimize(r.ifr_hwaddr);
      ++seen;
    }
    freeifaddrs(list);
  }
  close(s);
  state.counters["interfaces"] = double(seen);
}
BENCHMARK(BM_GetifaddrsHwaddr)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetNetIfList(benchmark::State& state) {
  size_t seen = 0;
  for (auto _ : state) {
    domainrm::NetIfList* list = nullptr;
    cu_error_t* err = nullptr;
    domainrm::NetworkInterfaceRccp::getNetIfList(&list, &err);
    if (err) state.SkipWithError("getNetIfList");
    seen = 0;
    for (domainrm::NetIfList* p = list; p; p = p->pNext) ++seen;
    domainrm::NetworkInterfaceRccp::freeNetIfList(list);
  }
  state.counters["interfaces"] = double(seen);
}
BENCHMARK(BM_GetNetIfList)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_netif_enum: needs root for its network namespace\n");
    return 77;
  }
  vn_test::RunRoot root("benchnetif.");  // the annotation's fixed paths stay in here
  int rc = 1;
  vn_bench::VethNamespace ns("vnbnetif", kPairs, 90, 91);  // the interfaces the rows read
  if (ns.entered()) {
    rc = vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
      auto a = median.find("BM_GetifaddrsHwaddr"), m = median.find("BM_GetNetIfList");
      if (a != median.end() && m != median.end() && a->second > 0)
        std::printf("\ngetNetIfList / getifaddrs+SIOCGIFHWADDR (medians of 5): %.2f\n", m->second / a->second);
    });
  } else {
    std::fprintf(stderr, "bench_netif_enum: the namespace could not be set up\n");
  }
  return rc;
}
