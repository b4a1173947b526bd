// vntpvs's key switch on a 5-node rig (root only), in rounds alternated with their anchor:
// - ours: an approved update to a new key as the domain daemon sends it: the knet key file of
//   every node holding the current and the new key, "1 3" on every node, "2 3" on every node,
//   the file holding the new key, "1 1" on every node; until every corosync counts 5 nodes;
// - anchor: the same new files (corosync.conf and authkey) written on every node and one
//   corosync-cfgtool -R, until every corosync counts 5 nodes.
// After the anchor vntpvs is told the key it then runs (untimed). Counters: medians of 5 rounds
// in milliseconds and their ratio (vntpvs / anchor).
#include "tpvs_bench_rig.h"
#include "vn/files.h"

namespace {

using namespace tpvs_bench;
constexpr int kNodes = 5;

std::string knet(int i) { return root(i) + "/var/vn/" + domain() + "/cfg/vn_cssk.kf.knet"; }
std::string run_dir(int i) { return root(i) + "/var/vn/" + domain() + "/run/vntpvs"; }
bool keys(int i, const std::string& text) {
  return vn_e2e::sh("VN_ROOT=" + root(i) + " " + vn_e2e::bin("sxmctl") + " request vntpvs 559 -x '" + text + "' >/dev/null 2>&1")
             .code == 0;
}
bool all_joined() { return tpvs_bench::all_joined(kNodes); }
std::string fresh_key() {
  std::string k(256, '\0');
  if (getentropy(k.data(), 128) != 0 || getentropy(k.data() + 128, 128) != 0) k.clear();
  return k;
}
bool knet_all(const std::string& bytes) {
  for (int i = 1; i <= kNodes; ++i)
    if (vn::write_file_atomic(knet(i), bytes, 0600) != 0) return false;
  return true;
}
bool request_all(const char* text) {
  for (int i = 1; i <= kNodes; ++i)
    if (!keys(i, text)) return false;
  return true;
}

void BM_ApprovedKeyUpdate(benchmark::State& state) {
  if (!ready || !wait_until(all_joined, 30000)) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  std::string current;
  vn::read_file(knet(1), current, 512);
  std::vector<double> anchor, ours;
  for (auto _ : state) {
    const std::string next = fresh_key();
    auto t = Clock::now();
    bool ok = knet_all(current + next) && request_all("1 3") && request_all("2 3") && knet_all(next) && request_all("1 1") &&
              wait_until(all_joined, 30000);
    ours.push_back(ms_since(t));
    // The anchor: the next key in every node's files, one reload.
    const std::string after = fresh_key();
    std::vector<std::string> confs;
    for (int i = 1; i <= kNodes; ++i) confs.push_back(vn_e2e::slurp(run_dir(i) + "/corosync.conf"));
    t = Clock::now();
    for (int i = 1; i <= kNodes && ok; ++i)
      ok = vn::write_file_atomic(run_dir(i) + "/authkey", after, 0600) == 0 &&
           vn::write_file_atomic(run_dir(i) + "/corosync.conf", confs[static_cast<size_t>(i - 1)]) == 0;
    ok = ok && rig("exec 1 corosync-cfgtool -R").code == 0 && wait_until(all_joined, 30000);
    anchor.push_back(ms_since(t));
    // vntpvs learns the key corosync now runs.
    ok = ok && knet_all(after) && request_all("1 1");
    current = after;
    if (!ok) {
      state.SkipWithError("a round did not settle");
      return;
    }
    state.SetIterationTime(ours.back() / 1e3);
  }
  state.counters["cfgtool_ms"] = median(anchor);
  state.counters["vntpvs_ms"] = median(ours);
  state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
}
BENCHMARK(BM_ApprovedKeyUpdate)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return tpvs_bench::run(argc, argv, kNodes, "tpvs_key_bench"); }
