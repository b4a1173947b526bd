// The toy manager (tests/rmf/rm_toy) started by kvqd from its ".mdef", under the controller
// master in a private run root: notifications per second from the toy through kvqd to a client
// registered for them, the round trip of an enumerate (1 and 10,001 resources) and of a get by
// handle answered by the toy. Each is measured beside a Unix-socket exchange of the same sizes
// in the same run: a one-hop echo for the enumerates, a two-hop relay echo for the get (the
// path through kvqd has two hops), one-way messages of the notification's size.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using bench_io::exe_dir;
using bench_io::read_full;
using bench_io::write_full;

const char kClass[] = "ZRQ.RMToy";
const char kRm[] = "ZRQ.ToyRM";

std::string bin(const std::string &name) { return exe_dir() + "/../bin/" + name; }
std::string source(const std::string &rel) { return std::string(VN_SOURCE_DIR) + "/" + rel; }
int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Node {
  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0;
  vn_resource_handle_t h{};
  bool filled = false;

  bool start() {
    // The registry syncs every row it writes: memory-backed where the machine has it.
    char t[] = "/dev/shm/vn_rmf_notify_XXXXXX", t2[] = "/tmp/vn_rmf_notify_XXXXXX";
    const char *d = mkdtemp(t);
    if (!d) d = mkdtemp(t2);
    if (!d) return false;
    root = d;
    setenv("VN_ROOT", root.c_str(), 1);
    const std::string cfg = root + "/usr/sbin/vorn/cfg", defs = cfg + "/rmdefs";
    if (sh("mkdir -p " + defs + " " + root + "/var/vn/cfg " + root + "/var/tmp") != 0) return false;
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    std::ofstream(cfg + "/vn_class_ids") << kClass << " 32\n";
    if (sh(bin("vqcfg") + " -n " + source("tests/rmf/ZRQ.RMToy.cdefsrc") + " " + defs + "/" + kClass + ".cdef") != 0)
      return false;
    std::string mdef = slurp(source("tests/rmf/ZRQ.ToyRM.mdef"));
    const passwd *pw = getpwuid(getuid());
    mdef = std::regex_replace(mdef, std::regex("@SXMCTL@"), bin("sxmctl"));
    mdef = std::regex_replace(mdef, std::regex("UserName=root"), std::string("UserName=") + (pw ? pw->pw_name : "root"));
    mdef = std::regex_replace(mdef, std::regex("ShutdownIdleTime=\\d+"), "ShutdownIdleTime=3600");
    std::ofstream(defs + "/" + kRm + ".mdef") << mdef;
    if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    if (sh(bin("sxmctl") + " add kvqd " + bin("kvqd") + " -r no") != 0 ||
        sh(bin("sxmctl") + " add " + kRm + " " + bin("rm_toy") + " -r no") != 0 || sh(bin("sxmctl") + " start kvqd") != 0)
      return false;
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    if (!s) return false;
    if (sh(bin("regaddrow-api") + " 'ZRQ/RMToy/Resources::ResourceHandle::0x0020 0x0000 0x00000009 0x00000008 "
                                  "0x00000007 0x00000006::Name::b1::Value::11'") != 0)
      return false;
    std::vector<vq::Record> out;
    if (enumerate(out) != 1) return false;  // the first command starts the toy
    std::memcpy(&h, out[0].bytes.data() + 84, sizeof h);
    return true;
  }

  // Handles listed by one enumerate of the class (-1 on an error).
  long enumerate(std::vector<vq::Record> &out) {
    vq::wire::Bytes e;
    out.clear();
    if (!vq::wire::enumerate(e, kClass, nullptr) || vq::call(s, {{e}}, 0, out) != 0 || out.empty()) return -1;
    long n = 0;
    for (const vq::Record &r : out) {
      if (r.u32(32) != 0) return -1;
      if (r.bytes.size() >= 104) ++n;
    }
    return n;
  }

  bool fill() {
    if (filled) return true;
    vq_class_action_rsp_2_t *r = nullptr;
    uint32_t n = 0;
    if (vq_invoke_class_action_bp_2(s, &r, &n, kClass, "Fill", nullptr, 0, nullptr) != 0 || !r || n < 1 ||
        r[0].vq_error.vq_errnum != 0) {
      if (r) vq_free_response_1(r);
      return false;
    }
    vq_free_response_1(r);
    filled = true;
    return true;
  }

  void stop() {
    if (s) vq_end_session_1(s);
    s = 0;
    if (master > 0) sh(bin("sxmctl") + " stop " + kRm);
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    // Whatever still carries this run root in its environment was started here.
    if (!root.empty()) {
      const std::string want = "VN_ROOT=" + root;
      for (int round = 0; round < 2; ++round) {
        DIR *dir = opendir("/proc");
        for (dirent *e; dir && (e = readdir(dir));) {
          pid_t pid = atoi(e->d_name);
          if (pid <= 0 || pid == getpid()) continue;
          std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
          for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, want.size() + 1, want + '\0') == 0 ||
                (env.compare(at, want.size(), want) == 0 && at + want.size() == env.size()))
              kill(pid, round ? SIGKILL : SIGTERM);
            if (env.find('\0', at) == std::string::npos) break;
          }
        }
        if (dir) closedir(dir);
        usleep(200000);
      }
      sh("rm -rf " + root);
    }
    root.clear();
  }
};

Node g_node;
void stop_node() { g_node.stop(); }
bool up(benchmark::State &st) {
  if (g_node.s) return true;
  std::atexit(stop_node);
  if (!g_node.start()) {
    st.SkipWithError("broker or toy manager did not start");
    return false;
  }
  return true;
}

size_t g_enum_req, g_enum_rsp, g_big_req, g_big_rsp, g_get_req, g_get_rsp;

size_t rsp_size(const std::vector<vq::Record> &out) {
  size_t n = 32;
  for (const vq::Record &r : out) n += r.bytes.size();
  return n;
}

void enumerate_through_toy(benchmark::State &st, bool big) {
  if (!up(st)) return;
  if (big && !g_node.fill()) {
    st.SkipWithError("the toy's Fill action failed");
    return;
  }
  const long want = big ? 10001 : 1;
  std::vector<vq::Record> out;
  for (auto _ : st) {
    if (g_node.enumerate(out) != want) {
      st.SkipWithError("enumerate failed");
      return;
    }
  }
  vq::wire::Bytes e;
  vq::wire::enumerate(e, kClass, nullptr);
  (big ? g_big_req : g_enum_req) = vq::build_message(22, 1, 0, {{e}}).size();
  (big ? g_big_rsp : g_enum_rsp) = rsp_size(out);
  st.counters["req_bytes"] = double(big ? g_big_req : g_enum_req);
  st.counters["rsp_bytes"] = double(big ? g_big_rsp : g_enum_rsp);
}

// Echo processes: `hops` 1 is a peer that answers; 2 puts a relay in between.
void echo_round_trip(benchmark::State &st, size_t req, size_t rsp, int hops) {
  if (!req) {
    st.SkipWithError("run the kvqd case first (it measures the sizes)");
    return;
  }
  int a[2], b[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  int echo_fd = hops == 2 ? b[1] : a[1];
  pid_t echo = fork();
  if (echo == 0) {
    std::vector<uint8_t> in(req), out(rsp, 0x5a);
    while (read_full(echo_fd, in.data(), req) && write_full(echo_fd, out.data(), rsp)) {
    }
    _exit(0);
  }
  pid_t relay = -1;
  if (hops == 2) {
    relay = fork();
    if (relay == 0) {
      std::vector<uint8_t> in(req), out(rsp);
      while (read_full(a[1], in.data(), req) && write_full(b[0], in.data(), req) && read_full(b[0], out.data(), rsp) &&
             write_full(a[1], out.data(), rsp)) {
      }
      _exit(0);
    }
  }
  close(a[1]);
  close(b[1]);
  close(b[0]);
  std::vector<uint8_t> msg(req, 0xa5), back(rsp);
  for (auto _ : st) {
    if (!write_full(a[0], msg.data(), req) || !read_full(a[0], back.data(), rsp)) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  close(a[0]);
  for (pid_t p : {relay, echo})
    if (p > 0) kill(p, SIGTERM), waitpid(p, nullptr, 0);
}

void BM_EnumerateOneThroughToy(benchmark::State &st) { enumerate_through_toy(st, false); }
BENCHMARK(BM_EnumerateOneThroughToy)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_UnixRoundTripOfEnumerateOne(benchmark::State &st) { echo_round_trip(st, g_enum_req, g_enum_rsp, 1); }
BENCHMARK(BM_UnixRoundTripOfEnumerateOne)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_TwoHopEchoOfEnumerateOne(benchmark::State &st) { echo_round_trip(st, g_enum_req, g_enum_rsp, 2); }
BENCHMARK(BM_TwoHopEchoOfEnumerateOne)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetAttributesThroughToy(benchmark::State &st) {
  if (!up(st)) return;
  const char *names[] = {"Value"};
  vq::wire::Bytes q;
  vq::wire::query_handle(q, false, g_node.h, {names, 1});
  std::vector<vq::Record> out;
  for (auto _ : st) {
    out.clear();
    if (vq::call(g_node.s, {{q}}, 0, out) != 0 || out.empty() || out[0].u32(32) != 0) {
      st.SkipWithError("get failed");
      return;
    }
  }
  g_get_req = vq::build_message(22, 1, 0, {{q}}).size();
  g_get_rsp = rsp_size(out);
  st.counters["req_bytes"] = double(g_get_req);
  st.counters["rsp_bytes"] = double(g_get_rsp);
}
BENCHMARK(BM_GetAttributesThroughToy)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_TwoHopEchoOfGet(benchmark::State &st) { echo_round_trip(st, g_get_req, g_get_rsp, 2); }
BENCHMARK(BM_TwoHopEchoOfGet)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// ---- notifications: OpState flips 1,000 times per toy action; each flip is an event or a
// re-arm event for a registration on OpState == 1 (re-armed on OpState == 0) ----

std::atomic<long> g_events{0};
vq_reg_id_t g_reg = 0;
bool g_reg_failed = false;
constexpr int kFlips = 1000;
// The toy's message of one State value: stream head, offset entry, the 0x2005 with one entry.
constexpr size_t kNoteBytes = 16 + 8 + 32 + 16;

void on_event(vq_sess_hndl_t, vq_event_2_t *e, void *) {
  if (e && e->vq_error.vq_errnum == 0) ++g_events;
  vq_free_response_1(e);
}

bool dispatch_until(long want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (g_events.load() < want && std::chrono::steady_clock::now() < end) {
    vq_dispatch_1(g_node.s, VQ_DISPATCH_POLL);
    if (g_events.load() < want) usleep(200);
  }
  return g_events.load() >= want;
}

void BM_NotificationsThroughToy(benchmark::State &st) {
  if (!up(st)) return;
  if (!g_reg && !g_reg_failed) {
    const char *attrs[] = {"OpState"};
    vq_reg_event_rsp_t *r = nullptr;
    int rc = vq_reg_event_select_bp_2(g_node.s, &r, VQ_REG_OPTS_REARM_EVENT, kClass, "Name == \"b1\"", attrs, 1,
                                      "OpState == 1", "OpState == 0", on_event, nullptr);
    if (rc != 0 || !r || r->vq_error.vq_errnum != 0) {
      g_reg_failed = true;
      std::fprintf(stderr, "registration: rc %d error 0x%x %s\n", rc, r ? r->vq_error.vq_errnum : 0,
                   r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    } else {
      g_reg = r->vq_reg_id;
    }
    if (r) vq_free_response_1(r);
  }
  if (g_reg_failed) {
    st.SkipWithError("the event registration failed");
    return;
  }
  long got = 0;
  for (auto _ : st) {
    long before = g_events.load();
    vq_action_rsp_t *r = nullptr;
    uint32_t n = 0;
    if (vq_invoke_action_bp_1(g_node.s, &r, &n, g_node.h, "Burst", nullptr) != 0 || !r || r[0].vq_error.vq_errnum) {
      if (r) vq_free_response_1(r);
      st.SkipWithError("the toy's Burst action failed");
      return;
    }
    vq_free_response_1(r);
    if (!dispatch_until(before + kFlips, std::chrono::milliseconds(5000))) {
      st.counters["events_of_last_burst"] = double(g_events.load() - before);
      st.SkipWithError("not every flip reached the client as an event within 5 s");
      return;
    }
    got += g_events.load() - before;
  }
  st.SetItemsProcessed(got);
}
BENCHMARK(BM_NotificationsThroughToy)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// The anchor: as many one-way messages of the toy's notification size through a Unix socket,
// the reader acknowledging each thousand (as the action's answer closes a burst).
void BM_UnixMessagesOfNotificationSize(benchmark::State &st) {
  int a[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  pid_t reader = fork();
  if (reader == 0) {
    std::vector<uint8_t> in(kNoteBytes);
    uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kFlips; ++i)
        if (!read_full(a[1], in.data(), in.size())) _exit(0);
      if (!write_full(a[1], &ack, 1)) _exit(0);
    }
  }
  close(a[1]);
  std::vector<uint8_t> msg(kNoteBytes, 0x33);
  uint8_t ack;
  long sent = 0;
  for (auto _ : st) {
    for (int i = 0; i < kFlips; ++i)
      if (!write_full(a[0], msg.data(), msg.size())) {
        st.SkipWithError("write failed");
        return;
      }
    if (!read_full(a[0], &ack, 1)) {
      st.SkipWithError("no acknowledgement");
      return;
    }
    sent += kFlips;
  }
  st.SetItemsProcessed(sent);
  close(a[0]);
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
}
BENCHMARK(BM_UnixMessagesOfNotificationSize)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_EnumerateAllThroughToy(benchmark::State &st) { enumerate_through_toy(st, true); }
BENCHMARK(BM_EnumerateAllThroughToy)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
void BM_UnixRoundTripOfEnumerateAll(benchmark::State &st) { echo_round_trip(st, g_big_req, g_big_rsp, 1); }
BENCHMARK(BM_UnixRoundTripOfEnumerateAll)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
