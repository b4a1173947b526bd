// Records appended by the audit log file with its sync against the anchor measured in the same
// run: write() + fdatasync() of the same record bytes to a plain file. The unsynced append rate
// is reported as well. Files go to $VN_BENCH_DIR (default /var/tmp, a disk, not a tmpfs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vn/ledger_file.h"

namespace {

using namespace ledger;

struct OneTemplate : Schema {
  std::vector<uint32_t> types = {T_CHAR_PTR, T_INT32, T_UINT64};
  const std::vector<uint32_t>* fields(uint32_t ss, uint32_t tp) const override {
    return ss == 0 && tp == 1 ? &types : nullptr;
  }
};

std::string bench_dir() {
  const char* d = getenv("VN_BENCH_DIR");
  std::string base = d && *d ? d : "/var/tmp";
  std::string t = base + "/auditlog_bench.XXXXXX";
  if (!mkdtemp(t.data())) return {};
  return t;
}

Record sample(int64_t i) {
  Record r;
  r.time = i;
  r.templateId = 1;
  FieldValue text, num, big;
  text.type = T_CHAR_PTR;
  text.bytes = "command /usr/bin/example ended with exit code 1 for user root";
  num.type = T_INT32;
  num.scalar = 1;
  big.type = T_UINT64;
  big.scalar = uint64_t(i);
  r.fields = {text, num, big};
  return r;
}

void append(benchmark::State& state, bool doSync) {
  std::string dir = bench_dir();
  if (dir.empty()) {
    state.SkipWithError("no bench folder");
    return;
  }
  OneTemplate schema;
  {
    AuditLogFile f(dir + "/auditlog", dir + "/auditlog.bak", schema);
    f.prepareFile();
    int64_t i = 0;
    for (auto _ : state) {
      Record r = sample(i++);
      // Bounded: the oldest record goes once the log holds 4096, as pruning by size would.
      if (f.total() >= 4096) f.removeRecord(f.at(f.oldest()));
      if (!f.addRecord(r, true, doSync)) state.SkipWithError("no room");
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

void BM_AuditLogAppendSynced(benchmark::State& state) { append(state, true); }
void BM_AuditLogAppendUnsynced(benchmark::State& state) { append(state, false); }

void BM_AnchorWriteFdatasync(benchmark::State& state) {
  std::string dir = bench_dir();
  int fd = dir.empty() ? -1 : open((dir + "/plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    state.SkipWithError("no bench file");
    return;
  }
  Record r = sample(0);
  std::string bytes(kRecHdr + data_size(r.fields), 'r');
  for (auto _ : state) {
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || fdatasync(fd) != 0)
      state.SkipWithError("write");
  }
  close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_AnchorWriteFdatasync)->UseRealTime();
BENCHMARK(BM_AuditLogAppendSynced)->UseRealTime();
BENCHMARK(BM_AuditLogAppendUnsynced)->UseRealTime();
BENCHMARK_MAIN();
