// A harvest of the interface class that ends at its shortcut (the enumeration equals the one
// stored) beside the bare enumeration (getNetIfList with annotation), over 64 veth interfaces
// with an IPv4 address each, in a network namespace of the program's own. Medians of 5
// repetitions; the ratio of the medians is printed at the end (the aim: within 1.5x). Needs
// root (the namespace).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "domain_fixture.h"
#include "domainrm.h"
#include "vn/netif.h"
#include "vn/netif_class.h"
#include "vn_bench_medians.h"
#include "vn_bench_netns.h"
#include "vn_test_root.h"

namespace {

constexpr int kPairs = 32;  // 64 interfaces
domainrm::NetworkInterfaceRccp* cls = nullptr;

void BM_Enumeration(benchmark::State& state) {
  for (auto _ : state) {
    domainrm::NetIfList* list = nullptr;
    cu_error_t* err = nullptr;
    domainrm::NetworkInterfaceRccp::getNetIfList(&list, &err);
    if (err) state.SkipWithError("getNetIfList");
    benchmark::DoNotOptimize(list);
    domainrm::NetworkInterfaceRccp::freeNetIfList(list);
  }
}
BENCHMARK(BM_Enumeration)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HarvestAtShortcut(benchmark::State& state) {
  for (auto _ : state) cls->doHarvest(0);
}
BENCHMARK(BM_HarvestAtShortcut)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_netif_harvest: needs root for its network namespace\n");
    return 77;
  }
  vn_test::RunRoot root("benchharvest.");
  int rc = 1;
  vn_bench::VethNamespace ns("vnbharv", kPairs, 92, 93);  // the interfaces the rows read
  if (ns.entered()) {
    drmtest::writeClassFile();
    auto cp = std::make_unique<domainrm::DomainRMVuva>(domainrm::kRmName, 1);
    domainrm::pVuva = cp.get();
    // The constructor's harvest stores the enumeration: every harvest after it ends at the
    // shortcut while the interfaces stay as they are.
    auto c = std::make_unique<domainrm::NetworkInterfaceRccp>(domainrm::kNetIfClassName, vorn_rmf::RM_OBJECT_BASIC,
                                                              cp.get(), nullptr);
    cls = c.get();
    domainrm::pNetworkInterfaceRccp = cls;
    rc = vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
      auto e = median.find("BM_Enumeration"), h = median.find("BM_HarvestAtShortcut");
      if (e != median.end() && h != median.end() && e->second > 0)
        std::printf("\nharvest at the shortcut / enumeration (medians of 5): %.2f\n", h->second / e->second);
    });
    c.reset();
    domainrm::pNetworkInterfaceRccp = nullptr;
    domainrm::pVuva = nullptr;
    cp.reset();
  } else {
    std::fprintf(stderr, "bench_netif_harvest: the namespace could not be set up\n");
  }
  return rc;
}
