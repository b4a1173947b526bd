// vntpvs on a 3-node rig (root only), in rounds alternated with their anchors:
// - start: "vntpvs" started by each node's controller (it writes the files and runs corosync)
//   until every node's corosync counts 3 nodes, against corosync itself started on each node
//   with the files vntpvs wrote (anchor);
// - refresh: a refresh of "vntpvs" on every node (a changed token: each writes its files and
//   reloads), against writing the same files on every node and one corosync-cfgtool -R.
// Counters: medians of 5 rounds in milliseconds and their ratio (vntpvs / anchor).
#include <signal.h>
#include <sys/wait.h>

#include "tpvs_bench_rig.h"
#include "vn/files.h"

namespace {

using namespace tpvs_bench;
constexpr int kNodes = 3;

bool all_joined() { return tpvs_bench::all_joined(kNodes); }

bool stop_all() {
  for (int i = 1; i <= kNodes; ++i) ctl(i, "stop vntpvs");
  return wait_until(
      [] {
        for (int i = 1; i <= kNodes; ++i)
          if (ctl(i, "status vntpvs").out.find("inoperative") == std::string::npos) return false;
        return true;
      },
      10000);
}

double start_vntpvs() {
  auto t = Clock::now();
  for (int i = 1; i <= kNodes; ++i)
    if (ctl(i, "start vntpvs -R -a '-m /var/vn/" + domain() + "/cfg/machine.lst -M \"\"'").code != 0) return -1;
  if (!wait_until(all_joined, 30000)) return -1;
  return ms_since(t);
}

double start_bare() {
  std::vector<pid_t> p;
  auto t = Clock::now();
  for (int i = 1; i <= kNodes; ++i)
    p.push_back(own.spawn(i, {"sh", "-c", "exec /usr/sbin/corosync -f -c " + vn_rig::corosync_conf(own.dir(), i) + " 2>/dev/null"}));
  double ms = wait_until(all_joined, 30000) ? ms_since(t) : -1;
  for (pid_t c : p) kill(c, SIGTERM);
  for (pid_t c : p) waitpid(c, nullptr, 0);
  return ms;
}

void BM_StartToAllJoined(benchmark::State& state) {
  if (!ready || !stop_all()) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  std::vector<double> anchor, ours;
  for (auto _ : state) {
    double a = start_bare();
    double b = start_vntpvs();
    if (a < 0 || b < 0 || !stop_all()) {
      state.SkipWithError("a start did not join");
      return;
    }
    anchor.push_back(a);
    ours.push_back(b);
    state.SetIterationTime(b / 1e3);
  }
  state.counters["corosync_ms"] = median(anchor);
  state.counters["vntpvs_ms"] = median(ours);
  state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
}
BENCHMARK(BM_StartToAllJoined)->Iterations(5)->UseManualTime();

// The machine lists say token 1363 (S 3); the files on disk alternate between that (written by
// the refreshes) and token 1000 (written by the anchor), so each side changes every node.
void BM_RefreshEveryNode(benchmark::State& state) {
  if (!ready) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  for (int i = 1; i <= kNodes; ++i)
    if (ctl(i, "status vntpvs").out.find("active") == std::string::npos &&
        ctl(i, "start vntpvs -R -a '-m /var/vn/" + domain() + "/cfg/machine.lst -M \"\"'").code != 0) {
      state.SkipWithError("vntpvs not running");
      return;
    }
  wait_until(all_joined, 30000);
  std::vector<std::string> before, after;
  const std::string id = domain();
  for (int i = 1; i <= kNodes; ++i) {
    before.push_back(vn_e2e::slurp(vn_rig::corosync_conf(own.dir(), i)));
    const std::string c = root(i) + "/var/vn/" + id + "/cfg";
    vn_e2e::sh("sed -i 's/^NETWORK_SENS 2$/NETWORK_SENS 3/' " + c + "/topology.info && VN_ROOT=" + root(i) + " " +
               vn_e2e::bin("vntpvs") + " -b -i /var/vn/" + id + "/cfg/tpvs.info -c /var/vn/" + id +
               "/cfg/cluster.info -t /var/vn/" + id + "/cfg/topology.info -m /var/vn/" + id + "/cfg/machine.lst");
  }
  std::vector<double> anchor, ours;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 1; i <= kNodes; ++i)
      if (ctl(i, "refresh vntpvs").code != 0) state.SkipWithError("refresh failed");
    ours.push_back(ms_since(t));
    t = Clock::now();
    for (int i = 1; i <= kNodes; ++i) vn::write_file_atomic(vn_rig::corosync_conf(own.dir(), i), before[i - 1]);
    if (rig("exec 1 corosync-cfgtool -R").code != 0) state.SkipWithError("corosync-cfgtool -R failed");
    anchor.push_back(ms_since(t));
    state.SetIterationTime(ours.back() / 1e3);
  }
  state.counters["cfgtool_ms"] = median(anchor);
  state.counters["vntpvs_ms"] = median(ours);
  state.counters["ratio"] = median(anchor) > 0 ? median(ours) / median(anchor) : 0;
}
BENCHMARK(BM_RefreshEveryNode)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return tpvs_bench::run(argc, argv, kNodes, "tpvs_bench"); }
