// The event-response manager under kvqd, with the sensor and audit-log managers, in a private
// run root under the controller master: the time from a sensor's SetValues to the start of the
// response command of an active association on a condition of that sensor (the command,
// react_probe, stamps CLOCK_MONOTONIC first thing), beside the broker's delivery of the same
// change to a client registered on the same expression and beside a monitor that
// polls the attribute once a second, all in the same run. Each iteration sets Int32 to 6 (the
// event, timed) and back to 2 (the re-arm, which runs nothing); p50 and p99 are counters.
// The response's anchor: a second sensor with no condition on it, whose change reaches a plain
// client's callback, which starts the same `/bin/sh -c` command line with posix_spawn.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "react_node.h"

namespace {

using react_bench::bin;
using react_bench::mono_ns;
using react_bench::sh;

std::string out(const std::string& cmd) {
  std::string s;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) s += buf;
    pclose(p);
  }
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The probe's stamps so far, in order.
std::vector<int64_t> stamps(const std::string& file) {
  std::vector<int64_t> v;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("mono=", 0) == 0) v.push_back(std::stoll(line.substr(5)));
  return v;
}

extern "C" char** environ;

class LatencyNode : public react_bench::Node {
 public:
  LatencyNode() : Node("vn_react_latency") {}
  std::string probeFile, plainFile, plainLine;
  vn_resource_handle_t plain{};
  uint64_t seenPlain = 0;
  int64_t plainNs = 0;

  // The plain launcher: the command's start from the callback, reaped later.
  static void onPlain(vq_sess_hndl_t, vq_event_2_t* e, void* arg) {
    auto* n = static_cast<LatencyNode*>(static_cast<Node*>(arg));
    int64_t now = mono_ns();
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, n->plainLine.data(), nullptr};
    pid_t pid = 0;
    bool event = false;  // not the re-arm: Int32 is above 5
    for (uint32_t i = 0; e && e->vq_error.vq_errnum == 0 && i < e->vq_attr_count; ++i)
      if (e->vq_attrs[i].vq_at_dtype == VN_INT32 && e->vq_attrs[i].vq_at_value.val_int32 > 5) event = true;
    if (event) posix_spawn(&pid, sh, nullptr, nullptr, argv, environ);
    {
      std::lock_guard<std::mutex> g(n->m);
      ++n->seenPlain;
      n->plainNs = now;
    }
    n->cv.notify_all();
    vq_free_response_1(e);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 protected:
  // The response (react_probe stamping into a file) and its active association, then the
  // client's own registration.
  bool more() override {
    probeFile = root + "/var/tmp/probe";
    const std::string probe = bench_io::exe_dir() + "/../tests/react_probe";
    if (sh(bin("kvqcreate-api") + " 'ZRQ.EventResponse::Name::bench::Actions::{[a,{},{},{},\"" + probe + " " +
           probeFile + "\",1,0,0,0,{},0]}'") != 0)
      return no("the event response");
    std::string cond = out(bin("kvqlist-api") + " -i -s 'ZRQ.Condition::Name==\"bench\"::ResourceHandle'");
    std::string er = out(bin("kvqlist-api") + " -i -s 'ZRQ.EventResponse::Name==\"bench\"::ResourceHandle'");
    if (sh(bin("kvqcreate-api") + " 'ZRQ.Association::ConditionHandle::" + cond + "::EventResponseHandle::" + er +
           "::ActiveFlag::1'") != 0)
      return no("the association");
    if (!reg("ZRQ.Sensor", "Name == \"bench\"", "Int32 > 5", "Int32 < 3", onDirect)) return false;
    plainFile = root + "/var/tmp/plain";
    plainLine = probe + " " + plainFile;
    const char* user = getenv("USER") && geteuid() ? getenv("USER") : "daemon";
    if (!define("ZRQ.Sensor", {{"Name", "plain"}, {"Command", "/bin/true"}, {"UserName", user}}, "RefreshInterval", 0,
                &plain) ||
        !reg("ZRQ.Sensor", "Name == \"plain\"", "Int32 > 5", "Int32 < 3", onPlain))
      return false;
    sleep(1);  // the association's registration
    return true;
  }
};

LatencyNode g_node;

// Waits for the direct notification after `before`; its CLOCK_MONOTONIC, or 0.
int64_t waitDirect(uint64_t before) {
  std::unique_lock<std::mutex> g(g_node.m);
  if (!g_node.cv.wait_for(g, std::chrono::seconds(10), [&] { return g_node.seenDirect > before; })) return 0;
  return g_node.directNs;
}

// Waits for the probe's next stamp in `file` after `have` stamps; 0 when none comes.
int64_t waitProbe(const std::string& file, size_t have) {
  for (int i = 0; i < 10000; ++i) {
    std::vector<int64_t> v = stamps(file);
    if (v.size() > have) return v[have];
    usleep(1000);
  }
  return 0;
}

// Int32 of the sensor as a poller reads it.
int32_t polled() {
  vq_query_rsp_t* r = nullptr;
  uint32_t n = 0;
  const char* names[] = {"Int32"};
  int32_t v = -1;
  if (vq_query_d_handle_bp_1(g_node.s, &r, g_node.sensor, const_cast<vq_names_t>(names), 1) == 0 && r &&
      r->vq_error.vq_errnum == 0 && r->vq_attr_count > 0 && r->vq_attrs[0].vq_at_dtype == VN_INT32)
    v = r->vq_attrs[0].vq_at_value.val_int32;
  (void)n;
  vq_free_response_1(r);
  return v;
}

enum Path { kDirect, kResponse, kPoll, kPlainLaunch };

// One event per iteration: SetValues Int32 = 6 timed until its path saw it, then 2 (untimed).
void latency(benchmark::State& st, Path path) {
  if (!react_bench::up(st, g_node)) return;
  std::vector<double> us;
  // The poller's phase against the changes is random, as a real poller's would be.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sawHigh{0};
  std::thread poller;
  if (path == kPoll)
    poller = std::thread([&] {
      while (!stop) {
        int64_t t = mono_ns();
        if (polled() == 6 && !sawHigh) sawHigh = mono_ns();
        int64_t left = 1000000000 - (mono_ns() - t);
        if (left > 0) usleep(useconds_t(left / 1000));
      }
    });
  for (auto _ : st) {
    uint64_t before, plainBefore;
    {
      std::lock_guard<std::mutex> g(g_node.m);
      before = g_node.seenDirect;
      plainBefore = g_node.seenPlain;
    }
    const bool plain = path == kPlainLaunch;
    const std::string& file = plain ? g_node.plainFile : g_node.probeFile;
    size_t have = stamps(file).size();
    // A change lands at any point of the poller's period.
    if (path == kPoll) usleep(useconds_t(std::rand() % 1000000));
    sawHigh = 0;
    int64_t t0 = mono_ns();
    if (!g_node.set(6, plain ? &g_node.plain : nullptr)) {
      st.SkipWithError("SetValues failed");
      break;
    }
    int64_t t1 = 0;
    if (path == kDirect) t1 = waitDirect(before);
    else if (path == kResponse || plain) t1 = waitProbe(file, have);
    else
      for (int i = 0; i < 3000 && !(t1 = sawHigh.load()); ++i) usleep(1000);
    if (!t1) {
      st.SkipWithError("the change was not seen in time");
      break;
    }
    double d = double(t1 - t0) / 1e9;
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
    if (plain) {
      // The plain sensor's re-arm; its callback has run (and started the command) by now.
      std::unique_lock<std::mutex> g(g_node.m);
      g_node.cv.wait_for(g, std::chrono::seconds(10), [&] { return g_node.seenPlain > plainBefore; });
      uint64_t mid = g_node.seenPlain;
      g.unlock();
      g_node.set(2, &g_node.plain);
      g.lock();
      g_node.cv.wait_for(g, std::chrono::seconds(10), [&] { return g_node.seenPlain > mid; });
      continue;
    }
    // The re-arm, so that the next 6 is an event again; every path has caught up before it.
    waitDirect(before);
    uint64_t mid;
    {
      std::lock_guard<std::mutex> g(g_node.m);
      mid = g_node.seenDirect;
    }
    g_node.set(2);
    waitDirect(mid);
  }
  stop = true;
  if (poller.joinable()) poller.join();
  react_bench::percentiles(st, us);
  // The response beside its anchor, the later of the two in the run reporting both ratios.
  static double response50 = 0, response99 = 0, plain50 = 0, plain99 = 0;
  if (us.empty() || (path != kResponse && path != kPlainLaunch)) return;
  (path == kResponse ? response50 : plain50) = st.counters["p50_us"];
  (path == kResponse ? response99 : plain99) = st.counters["p99_us"];
  if (response50 > 0 && plain50 > 0) {
    st.counters["response_x_anchor_p50"] = response50 / plain50;
    st.counters["response_x_anchor_p99"] = response99 / plain99;
  }
}

void BM_SetValuesToClientEvent(benchmark::State& st) { latency(st, kDirect); }
BENCHMARK(BM_SetValuesToClientEvent)->UseManualTime()->Iterations(200);
void BM_SetValuesToResponseCommandStart(benchmark::State& st) { latency(st, kResponse); }
BENCHMARK(BM_SetValuesToResponseCommandStart)->UseManualTime()->Iterations(200);
void BM_SetValuesToPlainLaunchFromCallback(benchmark::State& st) { latency(st, kPlainLaunch); }
BENCHMARK(BM_SetValuesToPlainLaunchFromCallback)->UseManualTime()->Iterations(200);
// A poller sees a change after half its period on average: fewer iterations, each about a second.
void BM_SetValuesToPollOncePerSecond(benchmark::State& st) { latency(st, kPoll); }
BENCHMARK(BM_SetValuesToPollOncePerSecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
