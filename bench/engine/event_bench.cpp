// A manager's value change to the client's event callback: a 0x2005 notification written on the
// manager's connection to kvqd, evaluated there against a registration (OpState == 1, true on
// every value) and delivered as an event through the client library's reader and dispatcher,
// beside a bare Unix-socket round trip of the same sizes (the notification out, the event
// message back) to an echo process. The fake manager of tests/rm binds and starts monitoring;
// the timed notifications are its bytes, written by this program on the connection the fake
// manager passes over (so Python's speed is not measured). The broker runs under the
// controller master in a private run root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_io.h"
#include "fake_rm_broker.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using bench_io::exe_dir;
using bench_io::read_full;
using bench_io::write_full;

// Events counted by the callback on the dispatcher's thread.
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
  size_t bytes = 0;  // of the last event record
  void add(size_t b) {
    std::lock_guard<std::mutex> l(mu);
    ++n;
    bytes = b;
    cv.notify_one();
  }
  bool wait_for(uint64_t want, int ms = 10000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return n >= want; });
  }
};

struct Broker : bench_io::FakeRmBroker {
  std::thread dispatcher;
  Delivered got;
  int rm_fd = -1;  // the fake manager's connection to kvqd
  std::vector<uint8_t> notification;
  std::atomic<int64_t> chained{0};  // changes the callback still writes

  bool start() {
    if (!FakeRmBroker::start("event_bench", R"([{"expect": 4097}, {"send": "manager.2002.none"},
        {"answer": 3600, "handles": 1, "dattrs": {"d0": [3, 2, "notify"]}}])"))
      return false;
    dispatcher = std::thread([hs = s] { vq_dispatch_1(hs, 1); });
    return reg(h) && take_connection() && warm_up();
  }

  // A registration by handle (code 4, which the library's calls do not make) on OpState.
  bool reg(const vn_resource_handle_t &h) {
    uint32_t id = 0;
    auto on_event = [this](vq::Record r) {
      // A client that answers each event with the next change, from its callback.
      if (chained > 0 && --chained > 0) write_full(rm_fd, notification.data(), notification.size());
      got.add(r.bytes.size());
    };
    if (vq::add_registration(s, on_event, id) != 0) return false;
    vq::wire::Bytes b;
    if (!vq::wire::reg_event_select(b, id, 0, nullptr, nullptr, {}, "OpState == 1", nullptr)) return false;
    const uint32_t code = 0x40000004u;
    std::memcpy(b.data() + 4, &code, 4);
    uint16_t half[2] = {vn_rh_half(&h, 0), vn_rh_half(&h, 1)};
    std::memcpy(b.data() + 32, half, 4);
    std::memcpy(b.data() + 36, h.id, 16);
    std::vector<vq::Record> out;
    return vq::call(s, {{b}}, 0, out) == 0 && out.size() == 1 && out[0].u32(32) == 0;
  }

  // The first event once monitoring has started (values before that are not evaluated).
  bool warm_up() {
    for (int tries = 0; tries < 50; ++tries) {
      uint64_t want = got.n + 1;
      if (!write_full(rm_fd, notification.data(), notification.size())) return false;
      if (got.wait_for(want, 200)) return true;
    }
    return false;
  }

  // The notification bytes of OpState = 1 and the fake manager's connection, passed over its
  // control socket.
  bool take_connection() {
    const std::string req = R"({"op": "wire", "handle": 0, "attr": 0, "value": 1})"
                            "\n";
    for (int tries = 0; tries < 250; ++tries, usleep(20000)) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (root + "/fakerm.ctl").c_str());
      if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
          !write_full(fd, reinterpret_cast<const uint8_t *>(req.data()), req.size())) {
        close(fd);
        continue;
      }
      char line[65536];
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
      iovec io{line, sizeof line - 1};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      ssize_t n = recvmsg(fd, &m, 0);
      close(fd);
      if (n <= 0) continue;
      line[n] = 0;
      cmsghdr *c = CMSG_FIRSTHDR(&m);
      const char *hex = std::strstr(line, "\"hex\": \"");
      if (!c || c->cmsg_type != SCM_RIGHTS || !hex) continue;  // not monitored yet
      std::memcpy(&rm_fd, CMSG_DATA(c), sizeof rm_fd);
      for (const char *p = hex + 8; p[0] != '"' && p[1]; p += 2) notification.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
      return !notification.empty();
    }
    return false;
  }

  void stop() {
    if (s) vq_end_session_1(s);
    s = 0;
    if (dispatcher.joinable()) dispatcher.join();
    if (rm_fd >= 0) close(rm_fd);
    rm_fd = -1;
    FakeRmBroker::stop();
  }
};

Broker g_broker;
void stop_broker() { g_broker.stop(); }
size_t g_out_bytes, g_back_bytes;

// Each iteration's time, for the median and the 99th percentile as counters (microseconds).
struct Latencies {
  std::vector<double> us;
  std::chrono::steady_clock::time_point t0;
  void start() { t0 = std::chrono::steady_clock::now(); }
  void stop() { us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count()); }
  void report(benchmark::State &st) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

void BM_ValueChangeToEventCallback(benchmark::State &st) {
  if (!g_broker.s) {
    std::atexit(stop_broker);
    if (!g_broker.start()) {
      st.SkipWithError("broker, manager or registration did not start");
      return;
    }
  }
  Broker &b = g_broker;
  uint64_t want = b.got.n;
  Latencies lat;
  for (auto _ : st) {
    lat.start();
    if (!write_full(b.rm_fd, b.notification.data(), b.notification.size()) || !b.got.wait_for(++want)) {
      st.SkipWithError("no event");
      return;
    }
    lat.stop();
  }
  lat.report(st);
  g_out_bytes = b.notification.size();
  g_back_bytes = b.got.bytes + 32;  // the event record in its reply message
  st.counters["out_bytes"] = static_cast<double>(g_out_bytes);
  st.counters["back_bytes"] = static_cast<double>(g_back_bytes);
}
BENCHMARK(BM_ValueChangeToEventCallback)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

// The same path with the next change written from the callback (the dispatcher's thread), so
// that the waking of the benchmark's own thread is off the path.
void BM_ValueChangeWrittenFromTheCallback(benchmark::State &st) {
  if (!g_broker.s) {
    st.SkipWithError("run the first kvqd benchmark first (it starts the broker)");
    return;
  }
  Broker &b = g_broker;
  uint64_t want = b.got.n;
  b.chained = static_cast<int64_t>(st.max_iterations);
  if (!write_full(b.rm_fd, b.notification.data(), b.notification.size())) {
    st.SkipWithError("write");
    return;
  }
  for (auto _ : st) {
    if (!b.got.wait_for(++want)) {
      st.SkipWithError("no event");
      break;
    }
  }
  b.chained = 0;
}
BENCHMARK(BM_ValueChangeWrittenFromTheCallback)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

// The anchor: the notification's bytes to an echo process, which answers with as many bytes as
// the event message.
void BM_UnixSocketRoundTrip(benchmark::State &st) {
  if (!g_out_bytes) {
    st.SkipWithError("run the kvqd benchmark first (it measures the sizes)");
    return;
  }
  const size_t out = g_out_bytes, back = g_back_bytes;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    std::vector<uint8_t> in(out), reply(back, 0x5a);
    while (read_full(sv[1], in.data(), out) && write_full(sv[1], reply.data(), back)) {
    }
    _exit(0);
  }
  close(sv[1]);
  std::vector<uint8_t> msg(out, 0xa5), got(back);
  Latencies lat;
  for (auto _ : st) {
    lat.start();
    if (!write_full(sv[0], msg.data(), out) || !read_full(sv[0], got.data(), back)) {
      st.SkipWithError("echo failed");
      break;
    }
    lat.stop();
  }
  lat.report(st);
  close(sv[0]);
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
