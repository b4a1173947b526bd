// Group services against raw CPG on a 3-node rig (root only). In each round, alternated:
// - one_phase: a one-phase provider message through libgp_vs, from the call to the proposer's
//   approved callback, against one CPG own delivery (anchor);
// - nphase/k: a k-phase protocol through gsd (every member votes, continuing until phase k),
//   against the toy engine's k-phase protocol over CPG (cpgtoy.h) measured beside it.
// Counters: medians of each side in microseconds and their ratio (gsd / anchor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cpgtoy.h"
#include "vn/gp_vs.h"
#include "vn_e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kPhases[] = {1, 2, 3, 10};

std::string rig_dir;
std::vector<pid_t> children;
Toy toy;
std::map<int, int> token_k;        // group token -> phases its protocols run
std::map<int, gp_vs_token_t> group_of_k;
uint32_t approved = 0, joined = 0;
bool ready = false;
int home_net = -1, home_mnt = -1;  // the namespaces the benchmark started in

std::string rig_cmd(const std::string& a) {
  return std::string(VN_SOURCE_DIR_STR) + "/scripts/rig -d " + rig_dir + " " + a;
}

pid_t spawn(int node, const std::vector<std::string>& cmd, int* stdin_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string rig = std::string(VN_SOURCE_DIR_STR) + "/scripts/rig", n = std::to_string(node);
    std::vector<const char*> argv = {rig.c_str(), "-d", rig_dir.c_str(), "exec", n.c_str()};
    for (auto& c : cmd) argv.push_back(c.c_str());
    argv.push_back(nullptr);
    execv(rig.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(p[0]);
  if (stdin_fd) *stdin_fd = p[1];
  else close(p[1]);
  children.push_back(pid);
  return pid;
}

void nphase_cb(const gp_vs_n_phase_notification_t* n) {
  int k = token_k[n->gs_header.gs_token];
  uint32_t v = n->gs_proposal.gs_protocol_type == GP_VS_PROVIDER_MESSAGE && static_cast<int>(n->gs_proposal.gs_phase_number) < k
                   ? GP_VS_VOTE_CONTINUE
                   : GP_VS_VOTE_APPROVE;
  gp_vs_vote(n->gs_header.gs_token, v, nullptr, nullptr, GP_VS_NULL_VOTE);
}
void approved_cb(const gp_vs_approved_notification_t* n) {
  if (n->gs_proposal.gs_protocol_type == GP_VS_PROVIDER_MESSAGE) ++approved;
  if (n->gs_proposal.gs_protocol_type == GP_VS_JOIN) ++joined;
}

bool setup() {
  if (geteuid() != 0) return false;
  char tmpl[] = "/tmp/vnbench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  rig_dir = std::string(tmpl) + "/rig";
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  if (vn_e2e::sh(rig_cmd("up 3")).code != 0) return false;
  std::string bin = VN_BIN_DIR_STR;
  for (int node : {2, 3}) {
    spawn(node, {bin + "/cpgtoy", "member", "3"}, nullptr);
    int in = -1;
    spawn(node, {bin + "/gsprobe"}, &in);
    std::string cmds = "setup\n";
    for (int k : kPhases) {
      std::string g = "bench_k" + std::to_string(k);
      cmds += "join " + g + " 16\n";
      if (k > 1) cmds += "policy " + g + " cont " + std::to_string(k - 1) + "\n";
    }
    if (write(in, cmds.data(), cmds.size()) < 0) return false;
  }
  // Into node 1: its network and mount namespaces (before any thread starts) and run root.
  std::string mpid = vn_e2e::slurp(rig_dir + "/n1/root/var/vn/sxm/sxmmstr.pid");
  int pid = std::atoi(mpid.c_str());
  home_net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  home_mnt = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int net = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
  int mnt = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY);
  if (net < 0 || mnt < 0 || setns(net, CLONE_NEWNET) != 0 || setns(mnt, CLONE_NEWNS) != 0) return false;
  setenv("VN_ROOT", (rig_dir + "/n1/root").c_str(), 1);
  if (!toy.open(3)) return false;
  int fd = -1;
  gp_vs_responsiveness_t r{0, 0, 0};
  int rc = 19;
  for (int i = 0; i < 50 && rc; ++i) {
    rc = gp_vs_setup(20, 8, &fd, 0, &r, 0, nullptr, nullptr, nullptr, nullptr);
    if (rc) usleep(100000);
  }
  if (rc) return false;
  usleep(1000000);  // the other members join first
  static std::vector<std::string> names;
  names.reserve(8);
  for (int k : kPhases) {
    names.push_back("bench_k" + std::to_string(k));
    static gp_vs_group_attributes_t a;
    a = {0, 44, 0, 3, 2, 1, 3, 3, 60, 30, nullptr, nullptr};
    gp_vs_join_request_t rq{&a, 16, names.back().c_str(), nphase_cb, approved_cb, nullptr, nullptr, nullptr};
    gp_vs_token_t tok;
    if (gp_vs_join(&tok, &rq) != 0) return false;
    token_k[tok] = k;
    group_of_k[k] = tok;
  }
  auto until = Clock::now() + std::chrono::seconds(20);
  while (joined < std::size(kPhases) && Clock::now() < until) gp_vs_dispatch(GP_VS_BLOCKING);
  return joined >= std::size(kPhases);
}

void teardown() {
  toy.stop_all();
  gp_vs_quit();
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  // Back home, where the rig's namespaces and bridge are named.
  if (home_net >= 0) setns(home_net, CLONE_NEWNET);
  if (home_mnt >= 0) setns(home_mnt, CLONE_NEWNS);
  if (!rig_dir.empty()) {
    // The rig's state stays when it could not be taken down, so that it still can be.
    if (vn_e2e::sh(rig_cmd("down")).code == 0) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(rig_dir).parent_path(), ec);
    }
  }
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uint32_t seq = 1;

// One round through gsd: a provider message of `k` phases (1: one-phase) to its approval.
void gs_round(int k) {
  uint32_t want = approved + 1;
  gp_vs_proposal_info_t info{k == 1 ? 1u : static_cast<uint32_t>(GP_VS_N_PHASE), 60, {1, "b"}};
  if (gp_vs_send_message(group_of_k[k], &info) != 0) return;
  while (approved < want) gp_vs_dispatch(GP_VS_BLOCKING);
}

void BM_GsAgainstCpg(benchmark::State& state) {
  if (!ready) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  int k = static_cast<int>(state.range(0));
  std::vector<double> anchor, gs;
  for (auto _ : state) {
    auto t = Clock::now();
    if (k == 1) toy.ping(seq++);
    else toy.protocol(seq++, static_cast<uint32_t>(k));
    anchor.push_back(us_since(t));
    t = Clock::now();
    gs_round(k);
    double g = us_since(t);
    gs.push_back(g);
    state.SetIterationTime(g / 1e6);
  }
  double a = median(anchor), b = median(gs);
  state.counters["anchor_us"] = a;
  state.counters["gsd_us"] = b;
  state.counters["ratio"] = a > 0 ? b / a : 0;
}

BENCHMARK(BM_GsAgainstCpg)->Arg(1)->Arg(2)->Arg(3)->Arg(10)->Iterations(300)->Repetitions(5)->UseManualTime()
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  ready = setup();
  if (!ready) std::fprintf(stderr, "gs_nphase: the rig is not available; benchmarks skip\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  teardown();
  return 0;
}
