// Start-up load of 500 class definitions (the full test class, every type and kind, 6 KB
// each) from a private run root: class ids, mapping, checks, decoding, the sorted list and
// the per-manager class file. Also the compiler and the byte-order conversion of one file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vn/cdef.h"
#include "vn/files.h"
#include "vn/vqcfg.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

// The test class's source: under $VN_SOURCE_DIR when set, else in the tree this was built from.
std::string source() {
  const char* dir = getenv("VN_SOURCE_DIR");
  std::string path = std::string(dir && *dir ? dir : VN_SOURCE_TREE) + "/classdefs/VN.TestTypes.cdefsrc";
  std::string s;
  if (vn::read_file(path, s) != 0 || s.empty()) {
    std::fprintf(stderr, "cdef_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return s;
}

std::vector<uint8_t> compile(const std::string& text, const std::string& name) {
  vqcfg::Options o;
  vqcfg::Source s = vqcfg::parse(text, o);
  s.classes[0].name = name;
  return vqcfg::build(s, name + ".cdef");
}

struct Root {
  vn_test::RunRoot root{"cdef_bench_"};
  fs::path dir = root.path();
  explicit Root(int n) {
    fs::create_directories(dir / "usr/sbin/vorn/cfg/rmdefs");
    fs::create_directories(dir / "var/vn/cfg");
    std::string text = source();
    std::ofstream ids(dir / "usr/sbin/vorn/cfg/vn_class_ids");
    for (int i = 0; i < n; i++) {
      std::string name = "VN.Bench" + std::to_string(i);
      ids << name << " " << (100 + i) << "\n";
      std::vector<uint8_t> img = compile(text, name);
      std::ofstream f(dir / "usr/sbin/vorn/cfg/rmdefs" / (name + ".cdef"), std::ios::binary);
      f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
  }
};

void quiet(uint16_t key) {
  static uint16_t k;
  k = key;
  cdef_services s{};
  s.log_err = [](int, const char*, const cu_error_arg_t*, uint32_t, const char*, int) {};
  s.get_rm_info = [](const char*, rsrc_manager_t** out, kvq_rminfo_err_t*) {
    *out = new rsrc_manager_t{};
    (*out)->rm_classkey = k;
    return 0;
  };
  s.free_rm_info = [](rsrc_manager_t* r) { delete r; };
  cdef_set_services(s);
}

void BM_LoadCdefs500(benchmark::State& st) {
  Root root(500);
  quiet(5);
  for (auto _ : st) {
    load_cdefs(0);
    if (CDB_number_classes != 500) st.SkipWithError("not all classes loaded");
    st.PauseTiming();
    cdef_reset_all();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(BM_LoadCdefs500)->Unit(benchmark::kMillisecond);

void BM_CompileTestClass(benchmark::State& st) {
  std::string text = source();
  for (auto _ : st) benchmark::DoNotOptimize(compile(text, "VN.B"));
}
BENCHMARK(BM_CompileTestClass)->Unit(benchmark::kMicrosecond);

void BM_SwapTestClass(benchmark::State& st) {
  std::vector<uint8_t> img = compile(source(), "VN.B");
  for (auto _ : st) {
    vqcfg_cdef_swap(img);
    cdef_swap(img);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(img.size()) * 2);
}
BENCHMARK(BM_SwapTestClass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
