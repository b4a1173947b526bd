// A benchmark program's console report, then lines made from each benchmark's median real time
// over its repetitions: the ratios against an anchor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vn_bench {

// Benchmark name (as registered) to its median real time, in the benchmark's own unit.
using Medians = std::map<std::string, double>;

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::function<void(const Medians&)> report) : report_(std::move(report)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    report_(medians_);
  }

 private:
  std::function<void(const Medians&)> report_;
  Medians medians_;
};

// The whole of a main(): the benchmarks the command line selects, then report(medians).
inline int run_with_medians(int argc, char** argv, std::function<void(const Medians&)> report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter rep(std::move(report));
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vn_bench
