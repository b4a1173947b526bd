// A whole domain of 3 and of 5 nodes brought online from cold, beside its bare path in the same
// round (root only; one rig per size, "up N", the domain formed as the propagation rigs form it,
// tests/support/vn_rig_prop.h, the daemons of tests/support/drm_rig_daemon.cpp).
// - online: every node's daemon running with the domain offline; "kvqonline-api" of the domain
//   on every node at once (each node's propagation, its online) until every node's daemon is a
//   provider of the daemons' group, as a subscriber on node 1 sees it.
// - bare: from node 1 one ping round and one class-action round (the parallel-operation engine)
//   to each other node's kvqd, then a bare libgp_vs provider on every node joining a group with
//   the daemon's settings, until the same subscriber sees them all.
// Counters: medians over 5 rounds in milliseconds, the parts of the anchor, when the last online
// request was answered, the ratio (daemon / anchor; aim within 2) and the load average of the
// round's start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_prop.h"

namespace {

using Clock = std::chrono::steady_clock;
using vn_rig_prop::Rig;

constexpr const char* kDaemonGroup = "ZRQ.DomainRM";
constexpr const char* kBareGroup = "vnbench.online";

long long now_ns() { return static_cast<long long>(Clock::now().time_since_epoch().count()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The last 6000 characters of a text from `from` on.
std::string tail(const std::string& text, size_t from) {
  return text.substr(std::min(text.size(), std::max(from, text.size() > 6000 ? text.size() - 6000 : 0)));
}

std::string anchor_bin() { return vn_e2e::bin("drm_online_tools/drm_online_anchor"); }

// A subscriber of a group's membership on node 1.
class Watcher {
 public:
  Watcher(const Rig& r, const char* group)
      : p_(std::make_unique<vn_rig::Program>(1, anchor_bin(), std::vector<std::string>{"watch", group},
                                             r.nd(1) + "/watch-" + group + ".out")) {}
  bool ready() const {
    return vn_e2e::eventually([&] { return p_->output().find("ready") != std::string::npos; }, 20000);
  }
  // The steady time at which the group first had `count` members after `since`; 0 when it did
  // not within `ms`.
  long long reached(unsigned count, long long since, int ms) const {
    long long at = 0;
    vn_e2e::eventually(
        [&] {
          std::istringstream lines(p_->output());
          for (std::string l; std::getline(lines, l);) {
            unsigned n = 0;
            long long t = 0;
            if (std::sscanf(l.c_str(), "members %u %lld", &n, &t) == 2 && n >= count && t >= since) {
              at = t;
              return true;
            }
          }
          return false;
        },
        ms);
    return at;
  }
  std::string output() const { return p_->output(); }

 private:
  std::unique_ptr<vn_rig::Program> p_;
};

// A rig of `nodes` of the benchmark's own (down, its folder gone, at the end), the domain formed.
struct OwnRig {
  vn_rig::Own own;
  Rig rig;
  std::string why;
  bool up(int nodes) {
    if (!own.up(VN_SOURCE_DIR_STR, nodes)) return why = "no rig (root, network namespaces and corosync needed)", false;
    rig = Rig::of_env();
    if (std::string e = rig.form(); !e.empty()) return why = "domain: " + e, false;
    return true;
  }
  ~OwnRig() { own.down(); }
};

struct Times {
  double online = 0, request = 0, round = 0, ping = 0, join = 0, load = 0;
};

// Every daemon running with the domain offline, one node after the other (all leaving at once
// leaves the group unjoinable), and the daemons' group empty.
std::string cold(const Rig& r) {
  for (int i = 1; i <= r.members(); ++i)
    if (!r.offline_daemon(i)) return "node " + std::to_string(i) + " not offline\n" + r.picture(i);
  for (int i = 1; i <= r.members(); ++i)
    if (r.providers(i) > 0) return "node " + std::to_string(i) + " still sees providers\n" + r.picture(i);
  return "";
}

// Node i's group-services trace (a phase that timed out names who did not vote).
std::string gs_trace(const Rig& r, int i) {
  return r.in_root(i, vn_e2e::bin("tracereport") + " " + r.root(i) + "/var/vn/run/gs/trace* 2>/dev/null").out;
}

// The daemon's row: the online request on every node at once until every daemon is in the
// group (the request reaches no other node: each node's own propagation finds the others).
std::string online_row(const Rig& r, Times& t) {
  Watcher w(r, kDaemonGroup);
  if (!w.ready()) return "no subscriber: " + w.output();
  std::vector<size_t> mark;
  std::vector<int> pids;
  for (int i = 1; i <= r.members(); ++i) {
    mark.push_back(r.trace(i).size());
    pids.push_back(r.pid(i, "ZRQ.DomainRMd"));
  }
  std::vector<vn_e2e::Cmd> answers(size_t(r.members()));
  std::vector<std::thread> requests;
  const long long t0 = now_ns();
  std::vector<long long> answered(answers.size(), 0);
  for (int i = 1; i <= r.members(); ++i)
    requests.emplace_back([&, i] {
      answers[size_t(i - 1)] = r.online(i);
      answered[size_t(i - 1)] = now_ns();
    });
  for (auto& q : requests) q.join();
  t.request = double(*std::max_element(answered.begin(), answered.end()) - t0) / 1e6;
  for (size_t i = 0; i < answers.size(); ++i)
    if (answers[i].code != 0) return "kvqonline-api on node " + std::to_string(i + 1) + ": " + answers[i].out;
  const long long at = w.reached(unsigned(r.members()), t0, 120000);
  if (!at) {
    std::set<int> all;
    for (int i = 1; i <= r.members(); ++i) all.insert(i);
    return "not every node joined\n" + w.output() + r.pictures(all);
  }
  t.online = double(at - t0) / 1e6;
  // What was timed went through each node's propagation, in the daemon the request reached (one
  // that ended and came back through its start-up would time the restart).
  for (int i = 1; i <= r.members(); ++i)
    if (r.pid(i, "ZRQ.DomainRMd") != pids[size_t(i - 1)])
      return "node " + std::to_string(i) + "'s daemon ended during the online (" + std::to_string(t.online) + " ms)\n" +
             r.picture(i) + "--- its trace (the end)\n" + tail(r.trace(i), 0) + "--- its group services' trace (the end)\n" +
             tail(gs_trace(r, i), 0);
  for (int i = 1; i <= r.members(); ++i) {
    const std::string tr = r.trace(i);
    if (tr.find("PropagateConfig answer from", mark[size_t(i - 1)]) == std::string::npos)
      return "node " + std::to_string(i) + " came online without a propagation answer\n" + r.picture(i) +
             "--- its trace since the request (the end)\n" + tail(tr, mark[size_t(i - 1)]);
  }
  return "";
}

// The bare row: one ping and class-action round from node 1, then the bare providers' joins.
std::string bare_row(const Rig& r, Times& t) {
  std::string args = anchor_bin() + " round";
  for (int j = 2; j <= r.members(); ++j) args += " " + r.addr(j);
  vn_e2e::Cmd c = r.rig("exec 1 " + args + " 2>&1");
  long long us = 0, ping = 0;
  std::smatch m;
  static const std::regex line("(^|\n)us ([0-9]+) ping ([0-9]+)");
  if (c.code != 0 || !std::regex_search(c.out, m, line)) return "bare round: " + c.out;
  us = std::atoll(m[2].str().c_str());
  ping = std::atoll(m[3].str().c_str());
  t.round = double(us) / 1e3;
  t.ping = double(ping) / 1e3;

  Watcher w(r, kBareGroup);
  if (!w.ready()) return "no subscriber: " + w.output();
  std::vector<std::unique_ptr<vn_rig::Program>> providers;
  const long long t0 = now_ns();
  for (int i = 1; i <= r.members(); ++i)
    providers.push_back(std::make_unique<vn_rig::Program>(i, anchor_bin(), std::vector<std::string>{"join", kBareGroup},
                                                          r.nd(i) + "/bare-join.out"));
  const long long at = w.reached(unsigned(r.members()), t0, 60000);
  if (!at) {
    std::string e = "the bare providers did not all join\n" + w.output();
    for (int i = 1; i <= r.members(); ++i)
      e += "--- node " + std::to_string(i) + "'s provider: " + providers[size_t(i - 1)]->output() +
           "--- its group services' trace (the end)\n" + tail(gs_trace(r, i), 0);
    return e;
  }
  t.join = double(at - t0) / 1e6;
  return "";  // the providers leave as they go
}

void BM_DomainOnline(benchmark::State& state) {
  const int nodes = int(state.range(0));
  OwnRig own;
  if (!own.up(nodes)) return state.SkipWithError(own.why.c_str());
  const Rig& r = own.rig;
  std::map<std::string, std::vector<double>> s;
  std::string error;
  for (auto _ : state) {
    Times t;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) t.load = load[0];
    // The bare row first, in the cold state the daemon's row starts from (the class actions
    // reach offline daemons, the groups have no members).
    std::string e = cold(r);
    if (e.empty()) e = bare_row(r, t);
    if (e.empty()) {
      for (auto& [k, v] : std::map<std::string, double>{{"anchor_ms", t.round + t.join},
                                                      {"ping_ms", t.ping},
                                                      {"action_round_ms", t.round - t.ping},
                                                      {"join_ms", t.join},
                                                      {"load1", t.load}})
        s[k].push_back(v);
      e = online_row(r, t);
    }
    if (!e.empty()) {
      error = e;
      state.SkipWithError("a round failed (see the output)");
      break;
    }
    s["online_ms"].push_back(t.online);
    s["requests_answered_ms"].push_back(t.request);
    state.SetIterationTime(t.online / 1e3);
  }
  for (auto& [k, v] : s) state.counters[k] = median(v);
  if (!s["anchor_ms"].empty())
    std::printf("%d nodes bare (medians of %zu): %.1f ms (ping %.1f, class-action round %.1f, joins %.1f), load %.2f\n",
                nodes, s["anchor_ms"].size(), median(s["anchor_ms"]), median(s["ping_ms"]), median(s["action_round_ms"]),
                median(s["join_ms"]), median(s["load1"]));
  const double d = median(s["online_ms"]), a = median(s["anchor_ms"]);
  if (a > 0 && d > 0) {
    state.counters["ratio"] = d / a;
    std::printf("%d nodes online / bare (medians of %zu): %.1f / %.1f ms = %.2f (aim 2.0)\n", nodes,
                s["online_ms"].size(), d, a, d / a);
  }
  std::string each;
  for (double v : s["online_ms"]) each += " " + std::to_string(int(v + 0.5));
  if (!each.empty()) std::printf("%d nodes online, each round (ms):%s\n", nodes, each.c_str());
  if (!error.empty()) std::printf("%d nodes: a round failed: %s\n", nodes, error.c_str());
}

// Five rounds on each size's rig (the medians are over the rounds).
BENCHMARK(BM_DomainOnline)->Arg(3)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
