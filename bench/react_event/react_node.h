// The event-response benchmarks' node: a private run root under the controller master with
// ZRQ.ReactRMd, the sensor and audit-log managers and kvqd; two sessions (the second one
// dispatched in a thread of its own), the sensor "bench" and a condition on its Int32
// (event above 5, re-arm below 3). Each benchmark adds its own steps in more().
#ifndef VN_BENCH_REACT_NODE_H
#define VN_BENCH_REACT_NODE_H

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_e2e.h"

namespace react_bench {

inline int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::string bin(const std::string& name) { return bench_io::exe_dir() + "/../bin/" + name; }
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class Node {
 public:
  explicit Node(const char* name) : name_(name) {}
  virtual ~Node() = default;

  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0, client = 0;
  std::thread dispatcher;
  vn_resource_handle_t sensor{};
  std::mutex m;
  std::condition_variable cv;
  uint64_t seenDirect = 0;
  int64_t directNs = 0;  // CLOCK_MONOTONIC of the last direct notification

  // The client's own registration on the sensor's Int32.
  static void onDirect(vq_sess_hndl_t, vq_event_2_t* e, void* arg) {
    auto* n = static_cast<Node*>(arg);
    int64_t now = mono_ns();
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

  static bool no(const char* step) {
    std::fprintf(stderr, "start: %s failed\n", step);
    return false;
  }

  bool start() {
    std::string t = "/dev/shm/" + name_ + "_XXXXXX", t2 = "/tmp/" + name_ + "_XXXXXX";
    const char* d = mkdtemp(t.data());
    if (!d) d = mkdtemp(t2.data());
    if (!d) return false;
    root = d;
    setenv("VN_ROOT", root.c_str(), 1);
    if (sh("cp -a " + bench_io::exe_dir() + "/../root/. " + root) != 0) return no("copy of the installed files");
    sh("mkdir -p " + root + "/var/vn/cfg " + root + "/var/tmp");
    sh("chmod 755 " + root);  // a response command may run as another user
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    if (sh(bin("sxmmstr") + " -t 10") != 0) return no("sxmmstr");
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    // A manager's subsystem carries the manager's name.
    const std::pair<const char*, const char*> subs[] = {
        {"ZRQ.REACTRM", "ZRQ.ReactRMd"}, {"ZRQ.GaugeRM", "ZRQ.GaugeRMd"},
        {"ZRQ.LedgerRM", "ZRQ.LedgerRMd"}, {"kvqd", "kvqd"}};
    for (auto [sub, prog] : subs)
      if (sh(bin("sxmctl") + " add " + sub + " " + bin(prog) + " -r no") != 0) return no("sxmctl add");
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
    return more();
  }

  // SetValues Int32 = v on the sensor `h` (the bench sensor without one); false when the
  // action fails.
  bool set(int32_t v, const vn_resource_handle_t* h = nullptr) {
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
    int rc = vq_invoke_action_bp_1(s, &r, &n, h ? *h : sensor, "SetValues", sd);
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
      sh(bin("sxmctl") + " stop ZRQ.REACTRM");
      sh(bin("sxmctl") + " stop ZRQ.GaugeRM");
      sh(bin("sxmctl") + " stop ZRQ.LedgerRM");
    }
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    if (!root.empty()) {
      vn_e2e::end_processes_of_root(root);
      if (!getenv("VN_KEEP_ROOT")) sh("rm -rf " + root);
    }
    root.clear();
  }

 protected:
  // The benchmark's own steps after the common ones.
  virtual bool more() { return true; }

 private:
  std::string name_;
};

// Starts the node on the first call (it stops at exit); false, with the benchmark skipped,
// when it did not start.
inline bool up(benchmark::State& st, Node& node) {
  static Node* started = nullptr;
  static int state = 0;
  if (!state) {
    started = &node;
    std::atexit([] { started->stop(); });
    state = node.start() ? 1 : -1;
    if (state < 0) std::fprintf(stderr, "the broker or its managers did not start (run root %s)\n", node.root.c_str());
  }
  if (state < 0) st.SkipWithError("broker or managers did not start");
  return state > 0;
}

// p50 and p99 of the latencies as the benchmark's counters (named with `prefix` before them).
inline void percentiles(benchmark::State& st, std::vector<double>& us, const std::string& prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters[prefix + "p50_us"] = us[us.size() / 2];
  st.counters[prefix + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace react_bench

#endif
