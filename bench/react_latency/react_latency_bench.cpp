// The event-response manager under kvqd, with the sensor and audit-log managers, in a private
// run root under the controller master: the time from a sensor's SetValues to the start of the
// response command of an active association on a condition of that sensor (the command,
// react_probe, stamps CLOCK_MONOTONIC first thing), beside the broker's delivery of the same
// change to a client registered on the same expression (the anchor) and beside a monitor that
// polls the attribute once a second, all in the same run. Each iteration sets Int32 to 6 (the
// event, timed) and back to 2 (the re-arm, which runs nothing); p50 and p99 are counters.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_e2e.h"

namespace {

int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string bin(const std::string& name) { return bench_io::exe_dir() + "/../bin/" + name; }
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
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

struct Node {
  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0, client = 0;
  std::thread dispatcher;
  vn_resource_handle_t sensor{};
  std::mutex m;
  std::condition_variable cv;
  uint64_t seenDirect = 0;
  int64_t directNs = 0;  // CLOCK_MONOTONIC of the last notification
  std::string probeFile;

  static void onDirect(vq_sess_hndl_t, vq_event_2_t* e, void* arg) {
    auto* n = static_cast<Node*>(arg);
    int64_t now = monoNs();
    {
      std::lock_guard<std::mutex> g(n->m);
      ++n->seenDirect;
      n->directNs = now;
    }
    n->cv.notify_all();
    vq_free_response_1(e);
  }

  bool define(const char* cls, std::vector<std::pair<const char*, const char*>> strs, const char* intName = nullptr,
              uint32_t intValue = 0, vn_resource_handle_t* out = nullptr) {
    std::vector<vq_attribute_t> a;
    for (auto& [k, v] : strs) {
      vq_attribute_t x{};
      x.vq_at_name = const_cast<char*>(k);
      x.vq_at_dtype = VN_CHAR_PTR;
      x.vq_at_value.ptr_char = const_cast<char*>(v);
      a.push_back(x);
    }
    if (intName) {
      vq_attribute_t x{};
      x.vq_at_name = const_cast<char*>(intName);
      x.vq_at_dtype = VN_UINT32;
      x.vq_at_value.val_uint32 = intValue;
      a.push_back(x);
    }
    vq_define_rsrc_rsp_t* r = nullptr;
    int rc = vq_define_resource_bp_1(s, &r, cls, a.data(), uint32_t(a.size()), nullptr);
    bool ok = rc == 0 && r && r->vq_error.vq_errnum == 0;
    if (!ok) std::fprintf(stderr, "define %s: %d %s\n", cls, rc, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    if (ok && out) *out = r->vq_rsrc_hndl;
    vq_free_response_1(r);
    return ok;
  }

  bool reg(const char* cls, const char* sel, const char* expr, const char* rearm, vq_event_cb_t* cb) {
    vq_reg_event_rsp_t* r = nullptr;
    int rc = vq_reg_event_select_bp_2(client, &r, rearm ? VQ_REG_OPTS_REARM_EVENT : 0, cls, sel, nullptr, 0, expr, rearm, cb, this);
    bool ok = rc == 0 && r && r->vq_error.vq_errnum == 0;
    if (!ok) std::fprintf(stderr, "register on %s: %d %s\n", cls, rc, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    vq_free_response_1(r);
    return ok;
  }

  bool start() {
    auto no = [](const char* step) {
      std::fprintf(stderr, "start: %s failed\n", step);
      return false;
    };
    char t[] = "/dev/shm/vn_react_latency_XXXXXX", t2[] = "/tmp/vn_react_latency_XXXXXX";
    const char* d = mkdtemp(t);
    if (!d) d = mkdtemp(t2);
    if (!d) return false;
    root = d;
    setenv("VN_ROOT", root.c_str(), 1);
    if (sh("cp -a " + bench_io::exe_dir() + "/../root/. " + root) != 0) return no("copy of the installed files");
    sh("mkdir -p " + root + "/var/vn/cfg " + root + "/var/tmp");
    sh("chmod 755 " + root);
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    if (sh(bin("sxmmstr") + " -t 10") != 0) return no("sxmmstr");
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    for (const char* m : {"ZRQ.ReactRMd", "ZRQ.GaugeRMd", "ZRQ.LedgerRMd", "kvqd"})
      if (sh(bin("sxmctl") + " add " + m + " " + bin(m) + " -r no") != 0) return no("sxmctl add");
    if (sh(bin("sxmctl") + " start kvqd") != 0) return no("sxmctl start kvqd");
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    if (!s || vq_start_session_1(nullptr, 0, 0, &client) != 0) return no("session");
    dispatcher = std::thread([this] { vq_dispatch_1(client, VQ_DISPATCH_UNTIL_END); });
    const char* user = getenv("USER") && geteuid() ? getenv("USER") : "daemon";
    if (!define("ZRQ.Sensor", {{"Name", "bench"}, {"Command", "/bin/true"}, {"UserName", user}}, "RefreshInterval", 0,
                &sensor))
      return false;
    if (!define("ZRQ.Condition", {{"Name", "bench"}, {"ResourceClass", "ZRQ.Sensor"}, {"EventExpression", "Int32 > 5"},
                                  {"RearmExpression", "Int32 < 3"}, {"SelectionString", "Name == \"bench\""}}))
      return false;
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
    sleep(1);  // the association's registration
    return true;
  }

  // SetValues Int32 = v; false when the action fails.
  bool set(int32_t v) {
    std::vector<uint64_t> mem(1 + 2 * 8, 0);
    auto* sd = reinterpret_cast<vn_structured_data_t*>(mem.data());
    sd->element_count = 8;
    const vn_data_type_t types[8] = {VN_UINT32, VN_CHAR_PTR, VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64};
    for (int i = 0; i < 8; ++i) sd->elements[i].data_type = types[i];
    sd->elements[0].value.val_uint32 = 2;
    sd->elements[1].value.ptr_char = const_cast<char*>("x");
    sd->elements[2].value.val_int32 = v;
    vq_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_action_bp_1(s, &r, &n, sensor, "SetValues", sd);
    bool ok = rc == 0 && n > 0 && r[0].vq_error.vq_errnum == 0;
    vq_free_response_1(r);
    return ok;
  }

  void stop() {
    if (client) vq_end_session_1(client);
    if (dispatcher.joinable()) dispatcher.join();
    if (s) vq_end_session_1(s);
    s = client = 0;
    if (master > 0) {
      sh(bin("sxmctl") + " stop ZRQ.ReactRMd");
      sh(bin("sxmctl") + " stop ZRQ.GaugeRMd");
      sh(bin("sxmctl") + " stop ZRQ.LedgerRMd");
    }
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    if (!root.empty()) {
      vn_e2e::end_processes_of_root(root);
      if (!getenv("VN_KEEP_ROOT")) sh("rm -rf " + root);
    }
    root.clear();
  }
};

Node g_node;
void stop_node() { g_node.stop(); }
bool up(benchmark::State& st) {
  static int state = 0;
  if (!state) {
    std::atexit(stop_node);
    state = g_node.start() ? 1 : -1;
    if (state < 0) std::fprintf(stderr, "the broker or its managers did not start (run root %s)\n", g_node.root.c_str());
  }
  if (state < 0) st.SkipWithError("broker or managers did not start");
  return state > 0;
}

// Waits for the direct notification after `before`; its CLOCK_MONOTONIC, or 0.
int64_t waitDirect(uint64_t before) {
  std::unique_lock<std::mutex> g(g_node.m);
  if (!g_node.cv.wait_for(g, std::chrono::seconds(10), [&] { return g_node.seenDirect > before; })) return 0;
  return g_node.directNs;
}

// Waits for the probe's next stamp after `have` stamps; 0 when none comes.
int64_t waitProbe(size_t have) {
  for (int i = 0; i < 10000; ++i) {
    std::vector<int64_t> v = stamps(g_node.probeFile);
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

enum Path { kDirect, kResponse, kPoll };

// One event per iteration: SetValues Int32 = 6 timed until its path saw it, then 2 (untimed).
void latency(benchmark::State& st, Path path) {
  if (!up(st)) return;
  std::vector<double> us;
  // The poller's phase against the changes is random, as a real poller's would be.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sawHigh{0};
  std::thread poller;
  if (path == kPoll)
    poller = std::thread([&] {
      while (!stop) {
        int64_t t = monoNs();
        if (polled() == 6 && !sawHigh) sawHigh = monoNs();
        int64_t left = 1000000000 - (monoNs() - t);
        if (left > 0) usleep(useconds_t(left / 1000));
      }
    });
  for (auto _ : st) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> g(g_node.m);
      before = g_node.seenDirect;
    }
    size_t have = stamps(g_node.probeFile).size();
    // A change lands at any point of the poller's period.
    if (path == kPoll) usleep(useconds_t(std::rand() % 1000000));
    sawHigh = 0;
    int64_t t0 = monoNs();
    if (!g_node.set(6)) {
      st.SkipWithError("SetValues failed");
      break;
    }
    int64_t t1 = 0;
    if (path == kDirect) t1 = waitDirect(before);
    else if (path == kResponse) t1 = waitProbe(have);
    else
      for (int i = 0; i < 3000 && !(t1 = sawHigh.load()); ++i) usleep(1000);
    if (!t1) {
      st.SkipWithError("the change was not seen in time");
      break;
    }
    double d = double(t1 - t0) / 1e9;
    st.SetIterationTime(d);
    us.push_back(d * 1e6);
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
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SetValuesToClientEvent(benchmark::State& st) { latency(st, kDirect); }
BENCHMARK(BM_SetValuesToClientEvent)->UseManualTime()->Iterations(200);
void BM_SetValuesToResponseCommandStart(benchmark::State& st) { latency(st, kResponse); }
BENCHMARK(BM_SetValuesToResponseCommandStart)->UseManualTime()->Iterations(200);
// A poller sees a change after half its period on average: fewer iterations, each about a second.
void BM_SetValuesToPollOncePerSecond(benchmark::State& st) { latency(st, kPoll); }
BENCHMARK(BM_SetValuesToPollOncePerSecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
