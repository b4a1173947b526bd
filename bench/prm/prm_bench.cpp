// Peer messaging against raw CPG between nodes 1 and 2 of a rig (root only). Alternated in each
// iteration, over the same two namespaces:
// - round trip: PrmSendMsg of 100 B or 4072 B (the largest packet) to node 2, answered through the library, to its
//   PrmRecvFrom here; against the same message by cpg_mcast_joined, answered the same way;
// - stream: 500 packets of 4072 B to node 2, timed until its one acknowledgement; likewise raw.
// Counters: medians in microseconds of each side and their ratio (library / raw CPG).
#include <benchmark/benchmark.h>
#include <corosync/cpg.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

vn_rig::Own rig;
std::vector<pid_t> children;
int prm_fd = -1;
cpg_handle_t raw = 0;
unsigned int self = 0;
bool ready = false;
bool raw_answer = false;
std::vector<uint8_t> buf(PRM_MAX_PACKET);

void spawn(int node, const std::vector<std::string>& cmd) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::string n = std::to_string(node);
    std::vector<const char*> argv = {rig.script().c_str(), "-d", rig.dir().c_str(), "exec", n.c_str()};
    for (auto& c : cmd) argv.push_back(c.c_str());
    argv.push_back(nullptr);
    execv(rig.script().c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  children.push_back(pid);
}

void prm_cb(uint32_t token, void* tag, int status, int reason, int n) {
  if (status != PRM_STATUS_DELIVERED && reason != PRM_RSN_FINAL) PrmTryAgain(token, tag, status, reason, n);
}

void raw_deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void*, size_t) {
  if (nodeid != self) raw_answer = true;
}

bool prm_wait_answer() {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
    int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
    if (r == 0 && src == 2) return true;
    if (r == -2) {
      pollfd p{prm_fd, POLLIN, 0};
      poll(&p, 1, 5);
      PrmRetry();
    }
  }
  return false;
}

bool raw_wait_answer() {
  raw_answer = false;
  auto until = Clock::now() + std::chrono::seconds(10);
  int fd = -1;
  cpg_fd_get(raw, &fd);
  while (!raw_answer && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
    cpg_dispatch(raw, CS_DISPATCH_ALL);
  }
  return raw_answer;
}

void prm_send(const std::vector<uint8_t>& m) {
  PrmPiece pc{m.data(), static_cast<uint32_t>(m.size())};
  PrmSendMsg(2, &pc, 1, nullptr, 0);
}
void raw_send(const std::vector<uint8_t>& m) {
  iovec iov{const_cast<uint8_t*>(m.data()), m.size()};
  while (cpg_mcast_joined(raw, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) cpg_dispatch(raw, CS_DISPATCH_ALL);
}

bool setup() {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  if (!rig.up(VN_SOURCE_DIR_STR, 2)) return false;
  std::string bin = VN_BIN_DIR_STR;
  spawn(2, {bin + "/prmecho", "prm"});
  spawn(2, {bin + "/prmecho", "raw"});
  if (!rig.enter(1)) return false;
  if (PrmSRCInit("kvq", prm_cb, &prm_fd, 0, 1) != 0) return false;
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = raw_deliver;
  if (cpg_model_initialize(&raw, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model), nullptr) != CS_OK)
    return false;
  cpg_local_get(raw, &self);
  cpg_name g{};
  std::string n = "vnbench:raw";
  g.length = static_cast<uint32_t>(n.size());
  std::memcpy(g.value, n.data(), n.size());
  if (cpg_join(raw, &g) != CS_OK) return false;
  // Both echoes answer before timing starts.
  std::vector<uint8_t> e = {'E'};
  for (int i = 0; i < 100; ++i) {
    prm_send(e);
    if (prm_wait_answer()) break;
  }
  for (int i = 0; i < 100; ++i) {
    raw_send(e);
    if (raw_wait_answer()) break;
  }
  return true;
}

void teardown() {
  if (raw) cpg_finalize(raw);
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  rig.down();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void BM_RoundTrip(benchmark::State& st) {
  if (!ready) return st.SkipWithError("no rig (root and network namespaces needed)");
  std::vector<uint8_t> m(static_cast<size_t>(st.range(0)), 0x5a);
  m[0] = 'E';
  std::vector<double> lib, bare;
  for (auto _ : st) {
    auto t = Clock::now();
    prm_send(m);
    if (!prm_wait_answer()) return st.SkipWithError("library answer lost");
    lib.push_back(us_since(t));
    t = Clock::now();
    raw_send(m);
    if (!raw_wait_answer()) return st.SkipWithError("raw answer lost");
    bare.push_back(us_since(t));
  }
  st.counters["prm_p50_us"] = median(lib);
  st.counters["cpg_p50_us"] = median(bare);
  st.counters["ratio"] = median(lib) / median(bare);
}

void BM_Stream4K(benchmark::State& st) {
  if (!ready) return st.SkipWithError("no rig (root and network namespaces needed)");
  const uint32_t n = 500;
  std::vector<uint8_t> m(PRM_MAX_PACKET, 0x5a);
  m[0] = 'S';
  std::memcpy(m.data() + 1, &n, 4);
  std::vector<double> lib, bare;
  for (auto _ : st) {
    auto t = Clock::now();
    for (uint32_t k = 0; k < n; ++k) prm_send(m);
    if (!prm_wait_answer()) return st.SkipWithError("library acknowledgement lost");
    lib.push_back(us_since(t));
    t = Clock::now();
    for (uint32_t k = 0; k < n; ++k) raw_send(m);
    if (!raw_wait_answer()) return st.SkipWithError("raw acknowledgement lost");
    bare.push_back(us_since(t));
  }
  // Throughput ratio: raw time over library time (at least 0.8 wanted).
  st.counters["prm_MBps"] = n * double(PRM_MAX_PACKET) / median(lib);
  st.counters["cpg_MBps"] = n * double(PRM_MAX_PACKET) / median(bare);
  st.counters["ratio"] = median(bare) / median(lib);
}

BENCHMARK(BM_RoundTrip)->Arg(100)->Arg(4072)->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stream4K)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ready = setup();
  benchmark::RunSpecifiedBenchmarks();
  teardown();
  benchmark::Shutdown();
  return 0;
}
