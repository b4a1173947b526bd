// The broker's ACL layer against its anchors: checking a command on a 200-entry stanza beside
// validating the same command, and loading 10,000 lines beside reading them with fgets.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_vqp.h"
#include "vn/root.h"

using namespace cmdtest;

namespace {

const std::string acl_file() { return vn::root_path("/var/vn/cfg/vnkvq.acls"); }

// 199 entries that do not match, the client's last.
void write_stanza() {
  std::ofstream f(acl_file(), std::ios::trunc);
  f << "IW.FileSystem\n";
  for (int i = 0; i < 199; ++i) f << " user" << i << "@host" << i << " * rw\n";
  f << " UNAUTHENT * rw\nDEFAULT\n";
}

// An enumerate by class name, and one with a select string (the check costs the same for both).
std::vector<uint8_t> enumerate_cmd(bool select) {
  CmdBuilder b(0x9, 1);
  b.str(32, "IW.FileSystem");
  if (select) b.str(36, "Size > 5 && Name =~ \"fs.*\"");
  return b.build();
}

void validate(benchmark::State &state, bool select) {
  install_classes(standard_classes());
  Session s(22, LCCB_F_SCOPE_LOCAL);
  auto cmd = enumerate_cmd(select);
  const cmd_vgf_entry_t &row = cmd_vgf_funcs[9];
  for (auto _ : state) {
    cmd_work_rec_t r{};
    void *out = nullptr;
    r.class_id = KVQ_NO_CLASS_ID;
    r.grouping = 0xff;
    benchmark::DoNotOptimize(row.validate(&s.lc, cmd.data(), &out, &r));
    row.release(out);
  }
  clear_classes();
}
void BM_ValidateEnumerate(benchmark::State &state) { validate(state, false); }
void BM_ValidateEnumerateSelect(benchmark::State &state) { validate(state, true); }

void BM_AclCheck200(benchmark::State &state) {
  install_classes(standard_classes());
  write_stanza();
  if (acl_refresh(0) != 0) state.SkipWithError("load");
  acl_cmd_t c{};
  const uint32_t code = 9;
  c.class_id = C_FS;
  c.n_elems = 1;
  c.codes = &code;
  char letter = 1;
  for (auto _ : state) benchmark::DoNotOptimize(letter = acl_check(&c, nullptr, 0));
  if (letter != 0) state.SkipWithError("denied");
  clear_classes();
}

void write_lines(int n) {
  std::ofstream f(acl_file(), std::ios::trunc);
  f << "DEFAULT\n";
  for (int i = 1; i < n; ++i) f << " user" << i << "@host" << i << ".example.com * rw   # entry\n";
}

void BM_Fgets10000(benchmark::State &state) {
  write_lines(10000);
  char line[1024];
  for (auto _ : state) {
    FILE *f = std::fopen(acl_file().c_str(), "r");
    size_t n = 0;
    while (std::fgets(line, sizeof line, f)) ++n;
    std::fclose(f);
    benchmark::DoNotOptimize(n);
  }
}

void BM_AclRefresh10000(benchmark::State &state) {
  write_lines(10000);
  for (auto _ : state)
    if (acl_refresh(0) != 0) state.SkipWithError("load");
}

}  // namespace

BENCHMARK(BM_ValidateEnumerate);
BENCHMARK(BM_ValidateEnumerateSelect);
BENCHMARK(BM_AclCheck200);
BENCHMARK(BM_Fgets10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AclRefresh10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
