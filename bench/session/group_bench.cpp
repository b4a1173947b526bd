// A group of 100 commands through kvqd, each answered with an error reply (enumerate of a
// class that is not defined), beside a Unix-socket echo of the same request and reply bytes.
// The broker runs under the controller master in a private run root, once without and once
// with an installed message catalogue for the client's locale.
// The per-command cost, each beside its echo in the same iteration (interleaved rounds, the
// counters are medians): one such enumerate alone, and a group of 100 get-ACL commands of a
// class (answered by kvqd itself, each in a block of its own, or refused where the class keeps
// no ACLs in the broker). With VN_BENCH_KVQD_BEFORE naming another kvqd binary, the per-command
// rows also run a broker of that binary in the same iterations (x_before_echo): a change
// measured against the binary before it, at the same moments of the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
using bench_io::EchoPeer;
using bench_io::median;

constexpr int kGroup = 100;

std::string build_dir() { return exe_dir() + "/.."; }
std::string bin(const std::string &name) { return build_dir() + "/bin/" + name; }

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
std::string sh_out(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A broker under its own master; the session of this process to it.
struct Broker {
  std::string kvqd_bin;  // empty: the build's
  std::string root;
  pid_t master = -1, kvqd = -1;
  vq_sess_hndl_t s = 0;

  // A start that fails stops what it started and removes its run root, so that the next
  // repetition's start leaves nothing of this one behind.
  bool start(bool catalogue) {
    if (launch(catalogue)) return true;
    stop();
    return false;
  }
  bool launch(bool catalogue) {
    char t[] = "/tmp/vn_group_bench_XXXXXX";
    if (!mkdtemp(t)) return false;
    root = t;
    setenv("VN_ROOT", root.c_str(), 1);
    if (sh("cp -r " + build_dir() + "/root/. " + root + "/ && mkdir -p " + root + "/var/vn/cfg " + root +
           "/var/tmp") != 0)
      return false;
    if (catalogue) {
      // Set 3, message 51 (2610-301) with the conversions of its built-in text.
      std::string dir = root + "/usr/sbin/vorn/msgs/C";
      sh("mkdir -p " + dir);
      std::ofstream(root + "/kvq.msg") << "$set 3\n51 2610-301 Die Ressourcenklasse %1$s ist nicht definiert.\\n\n";
      if (sh("gencat " + dir + "/vn_kvq.cat " + root + "/kvq.msg") != 0) return false;
    }
    if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
    std::ifstream pf(root + "/var/vn/sxm/sxmmstr.pid");
    pf >> master;
    // ZRQ.Sensor keeps per-resource ACLs in the broker, which answers its get-ACL commands.
    const std::string daemon = kvqd_bin.empty() ? bin("kvqd") : kvqd_bin;
    if (sh(bin("sxmctl") + " add kvqd " + daemon + " -a '-a ZRQ.Sensor' -r no") != 0) return false;
    std::string started = sh_out(bin("sxmctl") + " start kvqd");
    size_t p = started.find("(pid ");
    if (p == std::string::npos) return false;
    kvqd = std::atoi(started.c_str() + p + 5);
    for (int i = 0; i < 500; ++i) {
      if (vq_start_session_1(nullptr, 0, 0, &s) == 0) return true;
      usleep(20000);
    }
    return false;
  }
  void stop() {
    if (s) vq_end_session_1(s);
    s = 0;
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    if (!root.empty()) sh("rm -rf " + root);
    root.clear();
  }
};

Broker g_brokers[2];
Broker g_before;  // of VN_BENCH_KVQD_BEFORE
void stop_all() {
  for (Broker &b : g_brokers) b.stop();
  g_before.stop();
}

std::vector<vq::Command> group() {
  std::vector<vq::Command> cmds;
  for (int i = 0; i < kGroup; ++i) {
    vq::wire::Bytes b;
    vq::wire::enumerate(b, "VN.NoSuchClass", nullptr);
    cmds.push_back({b});
  }
  return cmds;
}

// The bytes of the request message and of the reply message of one group.
size_t g_req_bytes, g_rsp_bytes;

void BM_Group100ErrorsThroughKvqd(benchmark::State &st) {
  Broker &b = g_brokers[st.range(0)];
  static const bool stops_at_exit = std::atexit(stop_all) == 0;
  (void)stops_at_exit;
  if (!b.s) {
    if (!b.start(st.range(0) != 0)) {
      st.SkipWithError("broker did not start");
      return;
    }
  }
  std::vector<vq::Command> cmds = group();
  std::vector<vq::Record> out;
  double cpu0 = cpu_seconds(b.kvqd);
  for (auto _ : st) {
    out.clear();
    if (vq::call(b.s, cmds, 0, out) != 0 || out.size() != kGroup) {
      st.SkipWithError("group failed");
      return;
    }
  }
  double cpu = cpu_seconds(b.kvqd) - cpu0;
  size_t rsp = (28 + 4 * kGroup + 7) & ~size_t(7);
  for (const vq::Record &r : out) rsp += r.bytes.size();
  g_req_bytes = vq::build_message(22, 1, 0, cmds).size();
  g_rsp_bytes = rsp;
  st.counters["kvqd_cpu_us"] = cpu * 1e6 / static_cast<double>(st.iterations());
  st.counters["errnum"] = out.empty() ? 0 : out[0].u32(32);
  st.counters["req_bytes"] = static_cast<double>(g_req_bytes);
  st.counters["rsp_bytes"] = static_cast<double>(g_rsp_bytes);
  st.SetItemsProcessed(st.iterations() * kGroup);
}
BENCHMARK(BM_Group100ErrorsThroughKvqd)->ArgName("catalogue")->Arg(0)->Arg(1)->UseRealTime();


// The anchor: the request bytes to a peer thread, which answers with the reply bytes.
void BM_UnixEchoSameBytes(benchmark::State &st) {
  if (!g_req_bytes) {
    st.SkipWithError("run the kvqd benchmark first (it measures the sizes)");
    return;
  }
  size_t req = g_req_bytes, rsp = g_rsp_bytes;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1], req, rsp] {
    std::vector<uint8_t> in(req), out(rsp, 0x5a);
    while (read_full(fd, in.data(), req) && write_full(fd, out.data(), rsp)) {
    }
  });
  std::vector<uint8_t> msg(req, 0xa5), back(rsp);
  for (auto _ : st) {
    if (!write_full(sv[0], msg.data(), req) || !read_full(sv[0], back.data(), rsp)) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  st.SetItemsProcessed(st.iterations() * kGroup);
}
BENCHMARK(BM_UnixEchoSameBytes)->UseRealTime();

// Each iteration: `per_round` calls of `cmds` through kvqd, then as many echo round trips of
// the same request and reply bytes, plain and with the waits of kvqd's loop and the caller
// (each run long enough that its peer is awake, short enough that all see the same moment of
// the machine); with a broker before, its calls too, before kvqd's in every other iteration
// and after the echoes in the rest. The counters are the medians over the iterations of each
// run's time per call and of the ratios.
void beside_echo(benchmark::State &st, const std::vector<vq::Command> &cmds, int per_round) {
  Broker &b = g_brokers[0];
  static const bool stops_at_exit = std::atexit(stop_all) == 0;
  (void)stops_at_exit;
  if (!b.s && !b.start(false)) return st.SkipWithError("broker did not start");
  Broker *before = nullptr;
  if (const char *path = std::getenv("VN_BENCH_KVQD_BEFORE"); path && *path) {
    before = &g_before;
    before->kvqd_bin = path;
    if (!before->s && !before->start(false)) return st.SkipWithError("the broker before did not start");
  }
  std::vector<vq::Record> out;
  if (vq::call(b.s, cmds, 0, out) != 0 || out.size() != cmds.size()) return st.SkipWithError("command failed");
  if (before) {
    std::vector<vq::Record> theirs;
    if (vq::call(before->s, cmds, 0, theirs) != 0 || theirs.size() != out.size()) return st.SkipWithError("command failed");
    for (size_t i = 0; i < out.size(); ++i)
      if (theirs[i].bytes.size() != out[i].bytes.size()) return st.SkipWithError("the answers differ in size");
  }
  size_t req = vq::build_message(22, 1, 0, cmds).size();
  size_t rsp = (28 + 4 * cmds.size() + 7) & ~size_t(7);
  for (const vq::Record &r : out) rsp += r.bytes.size();
  EchoPeer echo(req, rsp), polled(req, rsp, true);
  if (echo.sv[0] < 0 || polled.sv[0] < 0) return st.SkipWithError("socketpair");
  using Clock = std::chrono::steady_clock;
  auto us = [per_round](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / per_round; };
  std::vector<double> cmd_us, echo_us, polled_us, ratio, polled_ratio, before_us, before_ratio;
  double cpu = 0;
  auto before_round = [&]() -> bool {
    auto t = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      out.clear();
      if (vq::call(before->s, cmds, 0, out) != 0 || out.size() != cmds.size()) return false;
    }
    before_us.push_back(us(Clock::now() - t));
    return true;
  };
  bool before_first = false;  // the two brokers take turns at running first
  for (auto _ : st) {
    if (before && (before_first = !before_first) && !before_round()) return st.SkipWithError("command failed");
    double cpu0 = cpu_seconds(b.kvqd);
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      out.clear();
      if (vq::call(b.s, cmds, 0, out) != 0 || out.size() != cmds.size()) return st.SkipWithError("command failed");
    }
    auto t1 = Clock::now();
    cpu += cpu_seconds(b.kvqd) - cpu0;
    auto t2 = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!echo.round_trip()) return st.SkipWithError("echo failed");
    auto t3 = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!polled.round_trip()) return st.SkipWithError("echo failed");
    auto t4 = Clock::now();
    if (before) {
      if (!before_first && !before_round()) return st.SkipWithError("command failed");
      before_ratio.push_back(before_us.back() / us(t3 - t2));
    }
    cmd_us.push_back(us(t1 - t0));
    echo_us.push_back(us(t3 - t2));
    polled_us.push_back(us(t4 - t3));
    ratio.push_back(cmd_us.back() / echo_us.back());
    polled_ratio.push_back(cmd_us.back() / polled_us.back());
  }
  st.counters["cmd_us"] = median(cmd_us);
  st.counters["echo_us"] = median(echo_us);
  st.counters["x_echo"] = median(ratio);
  st.counters["polled_echo_us"] = median(polled_us);
  st.counters["x_polled_echo"] = median(polled_ratio);
  if (before) {
    st.counters["before_us"] = median(before_us);
    st.counters["x_before_echo"] = median(before_ratio);
  }
  st.counters["kvqd_cpu_us"] = cpu * 1e6 / static_cast<double>(st.iterations() * per_round);
  st.counters["errnum"] = out.empty() ? 0 : out[0].u32(32);
  st.counters["req_bytes"] = static_cast<double>(req);
  st.counters["rsp_bytes"] = static_cast<double>(rsp);
}

void BM_OneErrorBesideEcho(benchmark::State &st) {
  vq::wire::Bytes c;
  vq::wire::enumerate(c, "VN.NoSuchClass", nullptr);
  beside_echo(st, {{c}}, 40);
}
BENCHMARK(BM_OneErrorBesideEcho)->Iterations(101)->Unit(benchmark::kMillisecond);

// Of a class whose ACLs the broker keeps (each answered from its table), and of one whose it
// does not (each answered with an error).
void BM_Group100GetAclBesideEcho(benchmark::State &st, const char *cls) {
  vq::wire::Bytes c;
  vq::wire::class_get_acl(c, cls, {}, 0, VQ_ACL_TYPE_CLASS);
  beside_echo(st, std::vector<vq::Command>(kGroup, vq::Command{c}), 4);
}
BENCHMARK_CAPTURE(BM_Group100GetAclBesideEcho, kept, "ZRQ.Sensor")->Iterations(101)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Group100GetAclBesideEcho, not_kept, "ZRQ.LPCommands")->Iterations(101)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
