// The benchmarks' reporter of ratios against an anchor of the same run: after the console
// output, every "<measured>/X" against "<anchor>/X" (names cut at "/iterations:" and
// "/real_time"), and the main that runs the registered benchmarks through it.
#ifndef VN_BENCH_RATIO_H
#define VN_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vn_bench {

// Keeps each benchmark's seconds per iteration under a shortened name while the console report
// prints as usual, then divides measured times by anchor times at the end. ReportRuns fills
// per_op_ and Finalize reads it, so it does not matter which side ran first. run_with_ratios hands
// the reporter to the library, which calls both.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Run = benchmark::BenchmarkReporter::Run;
  RatioReporter(std::string measured, std::string anchor, std::string units)
      : measured_(std::move(measured)), anchor_(std::move(anchor)), units_(std::move(units)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        std::string name = r.benchmark_name();
        // Without a suffix find gives npos and the name stays whole;
        // "A/64/iterations:100/real_time" becomes "A/64".
        for (const char* cut : {"/iterations:", "/real_time"}) name = name.substr(0, name.find(cut));
        // Repetitions share a name, so the last one's time stands.
        per_op_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    bool head = false;
    for (auto& [name, t] : per_op_) {
      if (name.rfind(measured_ + "/", 0) != 0) continue;
      std::string rest = name.substr(measured_.size() + 1);
      auto a = per_op_.find(anchor_ + "/" + rest);
      // A case with no anchor counterpart gets no row; the heading waits for the first pair.
      if (a == per_op_.end()) continue;
      if (!head)
        std::printf("\n%-30s %14s %14s %8s\n", "case", (measured_ + " " + units_).c_str(),
                    (anchor_ + " " + units_).c_str(), "ratio");
      head = true;
      // Times are in seconds, so 0.000004 against 0.000002 prints 4.0, 2.0 and 2.00.
      std::printf("%-30s %14.1f %14.1f %8.2f\n", rest.c_str(), t * 1e6, a->second * 1e6, t / a->second);
    }
  }

 private:
  std::string measured_, anchor_, units_;
  std::map<std::string, double> per_op_;
};

inline int run_with_ratios(int argc, char** argv, const char* measured, const char* anchor) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep(measured, anchor, "us");
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vn_bench

#endif
