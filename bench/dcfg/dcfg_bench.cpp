// Loading a domain table (read under its lock, every check, numbering, the map by number)
// against a bare read and copy of the same file, in one run: a 2047-node peer-domain table and
// a 3000-entry managed-node table. The last lines give each load as a ratio to its bare read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vn/di.h"
#include "vn_bench_ratio.h"
#include "vn_test_root.h"

namespace {

namespace di = vn::di;

// The tables' folder, removed at exit.
const std::string& dir() {
  static vn_test::RunRoot d("vn-dcfg-bench-", vn_test::RunRoot::Env::kLeave);
  if (d.path().empty()) std::abort();
  return d.path();
}

std::string make(uint32_t type, int n) {
  di::Table t;
  t.type = type;
  for (int i = 0; i < n; ++i) {
    di::OwnedEntry e;
    e.node_id = 0x1000000000ull + static_cast<uint64_t>(i);
    // Peer-domain entries carry their numbers; managed nodes get every other one from the reader.
    e.node_number = type == di::kPeerNodes ? static_cast<uint16_t>(i + 1) : (i % 2 ? 0 : static_cast<uint16_t>(n - i));
    e.names = {"node" + std::to_string(i) + ".example.net", "node" + std::to_string(i)};
    if (type == di::kManagedNodes) {
      e.key_token = "key" + std::to_string(i);
      e.addrs = {0x0a000000u + static_cast<uint32_t>(i), 0x0b000000u + static_cast<uint32_t>(i)};
    }
    t.add(e);
  }
  std::string path = dir() + "/t" + std::to_string(type);
  if (di::write_table_file(path, t) != 0) std::abort();
  return path;
}

void load(benchmark::State& st, uint32_t type, int n) {
  std::string path = make(type, n);
  for (auto _ : st) {
    di::Table t;
    di::Failure f;
    if (di::read_table(path, type, false, t, f) != 0 || di::number_nodes(t) != 0) std::abort();
    std::vector<const di::Entry*> map(di::map_size(t), nullptr);
    for (const di::Entry& e : t.entries) map[e.node_number] = &e;
    benchmark::DoNotOptimize(map.data());
  }
}

void bare(benchmark::State& st, uint32_t type, int n) {
  std::string path = make(type, n);
  for (auto _ : st) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t size = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    if (pread(fd, buf.data(), buf.size(), 0) != size) std::abort();
    close(fd);
    std::vector<uint8_t> copy(buf);
    benchmark::DoNotOptimize(copy.data());
  }
}

void register_pairs() {
  struct {
    const char* name;
    uint32_t type;
    int n;
  } cases[] = {{"peers2047", di::kPeerNodes, 2047}, {"managed3000", di::kManagedNodes, 3000}};
  for (const auto& c : cases) {
    auto* a = benchmark::RegisterBenchmark((std::string("di/") + c.name).c_str(), load, c.type, c.n);
    auto* b = benchmark::RegisterBenchmark((std::string("bare/") + c.name).c_str(), bare, c.type, c.n);
    for (auto* x : {a, b}) x->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_pairs();
  return vn_bench::run_with_ratios(argc, argv, "di", "bare");
}
