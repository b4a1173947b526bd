// A command between brokers against the raw transport under it, on a 2-node rig of its own
// (root only). Alternated in each iteration:
// - remote: a get-attributes of one of node 2's resources from a client of node 1's broker
//   (the command goes to node 2's broker and its answer comes back);
// - local: the same command from a client of node 2's broker;
// - anchor: a raw CPG message to node 2 answered by node 2 (two remote deliveries), over the
//   same ring.
// Counters: medians in microseconds, and ratio = (remote - local) / anchor, what the broker-to-
// broker leg costs beyond its two deliveries (aim: at most 2).
// Each client runs in a process of its own inside its node (forked before any thread), told to
// run one command at a time through a pipe; the anchor runs in this process, inside node 1.
#include <benchmark/benchmark.h>
#include <corosync/cpg.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "peercmd_rig.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_rig.h"
#include "vn_rig_cpg.h"

namespace {

using Clock = std::chrono::steady_clock;

vn_rig::Own rig;
std::vector<pid_t> children;
cpg_handle_t raw = 0;
unsigned int self = 0;
bool raw_answer = false;
bool ready = false;
std::string why = "no rig (root and network namespaces needed)";

struct Client {
  pid_t pid = -1;
  int to = -1, from = -1;  // pipes to and from it
};
Client remote, local;

void spawn(int node, const std::vector<std::string>& cmd) { children.push_back(rig.spawn(node, cmd)); }

// The client process: a session with its node's broker in peer-domain scope, node 2's
// fake manager's first resource, then one get-attributes per byte read; each answered with
// its time in microseconds (negative: failed).
[[noreturn]] void client_main(int node, int in, int out) {
  if (!rig.enter(node)) _exit(2);
  char empty[] = "";
  vn_contact_t c{1, empty, 0};
  vq_sess_hndl_t s{};
  double v = -1;
  if (vq_start_session_4(&c, 1, VQ_SESSION_OPTS_SR_SCOPE, &s) != 0) {
    v = -2;
    (void)!write(out, &v, sizeof v);
    _exit(1);
  }
  // node 2's fake manager's first resource (its handles carry the node's identifier), whose
  // first get-attributes also starts that manager
  vn_resource_handle_t h{};
  h.header = 0x4020;  // VN.TestTypes with the node-identifier mark, in the lower half
  h.id[0] = static_cast<uint32_t>(vn_rig_kvqd::Rig::node_id(2) >> 32);
  h.id[1] = static_cast<uint32_t>(vn_rig_kvqd::Rig::node_id(2));
  h.id[3] = 100;
  const char* names[] = {"I32"};
  vq_query_rsp_t* q = nullptr;
  bool found = false;
  for (int i = 0; i < 60 && !found; ++i) {
    found = vq_query_p_handle_bp_1(s, &q, h, const_cast<vq_names_t>(names), 1) == 0 && q && q->vq_error.vq_errnum == 0;
    if (q) vq_free_response_1(q);
    q = nullptr;
    if (!found) sleep(1);
  }
  v = found ? 0 : -3;
  if (write(out, &v, sizeof v) != sizeof v || !found) _exit(1);
  char b;
  while (read(in, &b, 1) == 1) {
    vq_query_rsp_t* r = nullptr;
    const auto t = Clock::now();
    const int rc = vq_query_p_handle_bp_1(s, &r, h, const_cast<vq_names_t>(names), 1);
    v = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    if (rc != 0 || !r || r->vq_error.vq_errnum != 0) v = -4;
    if (r) vq_free_response_1(r);
    if (write(out, &v, sizeof v) != sizeof v) break;
  }
  vq_end_session_1(s);
  _exit(0);
}

Client start_client(int node) {
  int a[2], b[2];
  Client c;
  if (pipe(a) != 0 || pipe(b) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(a[1]);
    close(b[0]);
    client_main(node, a[0], b[1]);
  }
  close(a[0]);
  close(b[1]);
  c.to = a[1];
  c.from = b[0];
  return c;
}

// One answer of the client within `ms`, or a negative value.
double answer(const Client& c, int ms) {
  pollfd p{c.from, POLLIN, 0};
  double v = -5;
  if (poll(&p, 1, ms) == 1 && read(c.from, &v, sizeof v) != sizeof v) v = -6;
  return v;
}
double run(const Client& c) {
  const char b = 'q';
  if (write(c.to, &b, 1) != 1) return -7;
  return answer(c, 10000);
}

void raw_deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void*, size_t) {
  if (nodeid != self) raw_answer = true;
}

bool raw_round() {
  std::vector<uint8_t> m(100, 0x5a);
  m[0] = 'E';
  iovec iov{m.data(), m.size()};
  raw_answer = false;
  while (cpg_mcast_joined(raw, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) cpg_dispatch(raw, CS_DISPATCH_ALL);
  int fd = -1;
  cpg_fd_get(raw, &fd);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!raw_answer && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
    cpg_dispatch(raw, CS_DISPATCH_ALL);
  }
  return raw_answer;
}

bool setup() {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  setenv("VN_INSTALLED_DIR", VN_INSTALLED_DIR_STR, 1);
  if (!rig.up(VN_SOURCE_DIR_STR, 2)) return false;
  peercmd::Brokers b;
  if (!b.start({1, 2}, 1)) {
    why = "brokers did not start";
    return false;
  }
  spawn(2, {std::string(VN_BIN_DIR_STR) + "/prmecho", "raw"});
  remote = start_client(1);
  local = start_client(2);
  if (answer(remote, 90000) != 0 || answer(local, 90000) != 0) {
    why = "node 2's resource not found through both brokers";
    return false;
  }
  if (!rig.enter(1)) return false;
  if (!vn_rig::join_raw_group(raw_deliver, &raw, &self)) return false;
  for (int i = 0; i < 100; ++i)
    if (raw_round()) return true;
  why = "the raw echo does not answer";
  return false;
}

void teardown() {
  if (raw) cpg_finalize(raw);
  for (Client* c : {&remote, &local}) {
    if (c->to >= 0) close(c->to);
    if (c->from >= 0) close(c->from);
    if (c->pid > 0) {
      kill(c->pid, SIGKILL);  // a client still waiting for an answer ends too
      waitpid(c->pid, nullptr, 0);
    }
  }
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  if (!rig.dir().empty()) peercmd::Brokers().stop_all();
  rig.down();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_GetAttributesOnAnotherNode(benchmark::State& st) {
  if (!ready) return st.SkipWithError(why.c_str());
  std::vector<double> far, near, anchor;
  for (auto _ : st) {
    const double r = run(remote);
    if (r < 0) return st.SkipWithError("the command through node 1's broker failed");
    far.push_back(r);
    const double l = run(local);
    if (l < 0) return st.SkipWithError("the command through node 2's broker failed");
    near.push_back(l);
    const auto t = Clock::now();
    if (!raw_round()) return st.SkipWithError("raw answer lost");
    anchor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  st.counters["remote_p50_us"] = median(far);
  st.counters["local_p50_us"] = median(near);
  st.counters["cpg2_p50_us"] = median(anchor);
  st.counters["ratio"] = (median(far) - median(near)) / median(anchor);
}

BENCHMARK(BM_GetAttributesOnAnotherNode)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  ready = geteuid() == 0 && setup();
  benchmark::RunSpecifiedBenchmarks();
  teardown();
  benchmark::Shutdown();
  return 0;
}
