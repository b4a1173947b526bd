// The peer group's join on a 3-node rig (root only): brokers on nodes 2 and 3 are members; in
// each round, alternated, on node 1:
// - anchor: a bare libgp_vs provider (gsprobe, a fresh process) sets up and joins "kvq_peers"
//   with the brokers' settings;
// - kvqd: the broker is started by the node's controller: the daemon's start, its tables and
//   class definitions and the same join (its flag 0x400 is checked after).
// Both are timed from the start of the process to the moment a subscriber of the group on
// node 2 hears the join, so that both ends are seen the same way.
// Counters: medians in milliseconds and their ratio (kvqd / anchor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace {

using Clock = std::chrono::steady_clock;

vn_rig::Own own;
vn_rig_kvqd::Rig rig;
bool ready = false;

// A gsprobe on a node of the rig, on two pipes; the caller ends it and closes its ends.
struct Probe {
  pid_t pid = -1;
  int in = -1, out = -1;  // the caller's ends: commands to the probe, the probe's lines

  bool start(const char* node) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0) return false;
    if (pipe2(b, O_CLOEXEC) != 0) {
      close(a[0]);
      close(a[1]);
      return false;
    }
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      std::string s = rig.script, d = rig.dir, probe = vn_e2e::bin("gsprobe");
      execl(s.c_str(), s.c_str(), "-d", d.c_str(), "exec", node, probe.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
    return pid > 0;
  }
  bool send(const char* cmds) { return write(in, cmds, strlen(cmds)) == static_cast<ssize_t>(strlen(cmds)); }
};

// The subscriber on node 2: the times at which it heard node 1's provider join.
struct Watch {
  Probe p;
  std::thread reader;
  std::mutex mu;
  std::vector<Clock::time_point> joins;

  bool start() {
    if (!p.start("2")) return false;
    reader = std::thread([this] {
      std::string buf;
      char c[4096];
      for (;;) {
        ssize_t k = read(p.out, c, sizeof c);
        if (k <= 0) return;
        const auto now = Clock::now();
        buf.append(c, static_cast<size_t>(k));
        size_t at;
        while ((at = buf.find('\n')) != std::string::npos) {
          std::string l = buf.substr(0, at);
          buf.erase(0, at + 1);
          // A join notification (bit 0x2 of the type) naming node 1's provider.
          if (l.rfind("sub kvq_peers type=", 0) == 0 && (std::atoi(l.c_str() + 19) & 0x2) &&
              l.find(" changing=1.16 ") != std::string::npos) {
            std::lock_guard<std::mutex> g(mu);
            joins.push_back(now);
          }
        }
      }
    });
    return p.send("setup\nsub kvq_peers 6\n");
  }
  // Milliseconds from t to the first join heard after it; -1 after 60 s or once `give_up`.
  template <typename F>
  double join_after(Clock::time_point t, F give_up) {
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && !give_up()) {
      {
        std::lock_guard<std::mutex> g(mu);
        for (auto j : joins)
          if (j > t) return std::chrono::duration<double, std::milli>(j - t).count();
      }
      usleep(1000);
    }
    return -1;
  }
  void stop() {
    if (p.pid > 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, nullptr, 0);
    }
    if (p.in >= 0) close(p.in);
    if (reader.joinable()) reader.join();
    if (p.out >= 0) close(p.out);
  }
} watch;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Node 2 counts `n` peers (the group has settled after a round).
bool peers_of_2(int n) {
  return vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(rig.long_status(2)) == n; }, 30000);
}

// The members refuse a joiner whose node still has blocks unsettled with them (a broker that
// just left); the broker then joins again by itself, a bare provider does not. Such an attempt
// is not a join time: the provider is ended and started afresh.
int rejected_joins = 0;

// One bare provider on node 1, from its start to the join heard on node 2; killed after.
// -1 when no start joined.
double bare_join() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto t = Clock::now();
    Probe p;
    if (!p.start("1")) return -1;
    // The provider's own lines: whether its join was refused.
    std::atomic<bool> refused{false};
    std::thread reader([&refused, fd = p.out] {
      std::string buf;
      char c[4096];
      ssize_t k;
      while ((k = read(fd, c, sizeof c)) > 0) {
        buf.append(c, static_cast<size_t>(k));
        if (buf.find("rejected kvq_peers ") != std::string::npos) refused = true;
        if (buf.size() > 65536) buf.erase(0, buf.size() - 64);
      }
    });
    double took = -1;
    if (p.send("setup\njoin kvq_peers 16\n")) took = watch.join_after(t, [&] { return refused.load(); });
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    close(p.in);
    reader.join();
    close(p.out);
    if (took >= 0 || !refused) return took;
    ++rejected_joins;
    usleep(200 * 1000);
  }
  return -1;
}

// The broker on node 1, from its start to the join heard on node 2; it must then show itself
// a member; stopped after.
double broker_join() {
  auto t = Clock::now();
  if (rig.ctl(1, "start kvqd -R").code != 0) return -1;
  double took = watch.join_after(t, [] { return false; });
  if (took >= 0 && !vn_e2e::eventually([] { return vn_rig_kvqd::member(rig.long_status(1)); }, 20000)) took = -1;
  rig.ctl(1, "stop kvqd");
  vn_e2e::eventually([] { return !rig.active(1); }, 20000);
  return took;
}

bool setup() {
  if (!own.up(VN_SOURCE_DIR_STR, 3)) return false;
  rig.dir = own.dir();
  rig.script = own.script();
  for (int i = 1; i <= 3; ++i)
    if (!rig.prepare(i)) return false;
  for (int i : {2, 3}) rig.ctl(i, "start kvqd");
  return peers_of_2(1) && watch.start();
}

void BM_KvqdJoinAgainstBareProvider(benchmark::State& state) {
  if (!ready) {
    state.SkipWithError("no rig (needs root and network namespaces)");
    return;
  }
  std::vector<double> anchor, kvqd;
  for (auto _ : state) {
    double a = bare_join();
    peers_of_2(1);
    double k = broker_join();
    peers_of_2(1);
    if (a < 0 || k < 0) {
      state.SkipWithError(a < 0 ? "the bare provider's join did not complete"
                                : "the broker's join did not complete");
      return;
    }
    anchor.push_back(a);
    kvqd.push_back(k);
    state.SetIterationTime(k / 1e3);
  }
  double a = median(anchor), k = median(kvqd);
  state.counters["anchor_ms"] = a;
  state.counters["kvqd_ms"] = k;
  state.counters["ratio"] = a > 0 ? k / a : 0;
  state.counters["refused_joins"] = rejected_joins;
}

// One run of 45 rounds (the medians are taken over the rounds): this benchmark library crashes
// aggregating repetitions when the first of them stopped with an error.
BENCHMARK(BM_KvqdJoinAgainstBareProvider)->Iterations(45)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  ready = setup();
  if (!ready) std::fprintf(stderr, "dcfg_rig_bench: the rig is not available; benchmarks skip\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  watch.stop();
  own.down();
  return 0;
}
