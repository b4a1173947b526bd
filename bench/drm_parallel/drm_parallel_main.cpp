// The main of drm_parallel_bench: the rows the command line selects, then each row's median
// against its bare anchor's ("BM_X" against "BM_X_Bare"), then the rig goes down.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drm_parallel_rig.h"
#include "vn_bench_medians.h"

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  int rc = vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& median) {
    std::printf("\n");
    for (auto& [name, t] : median) {
      auto a = median.find(name + "_Bare");
      if (a != median.end() && a->second > 0)
        std::printf("%s / %s (medians of 5): %.3g / %.3g = %.2f\n", name.c_str(), a->first.c_str(), t, a->second,
                    t / a->second);
    }
  });
  drm_parallel::BenchRig& r = drm_parallel::rig();
  if (r.ok || !r.own.dir().empty()) r.own.down();
  return rc;
}
