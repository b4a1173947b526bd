// Client sessions against the session harness (kvqd's loop with the session modules):
// sessions opened and closed per second through the client library, and the round trip of
// one session-start exchange, beside a bare Unix-socket echo of the same sizes and one whose
// peer hands each request to a worker thread and back. BM_SessionBesideEcho runs them all in
// turn in every iteration (the counters are medians over the iterations) with the steps a
// session's open and close cannot leave out measured alone: the client's socket bound to a
// file and connected (as the broker requires), and a thread started and joined.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bench_io.h"
#include "vn/vq.h"

namespace {

using bench_io::exe_dir;
using bench_io::median;
using bench_io::read_full;

constexpr size_t kReq = 128, kRsp = 96;  // start-session request and its reply
void start_harness() { bench_io::ensure_session_harness("vn_sess_bench"); }

int connect_harness() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/var/vn/IW/soc/vq/clsrv", bench_io::session_harness().root.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// A start-session message (asks to negotiate): 32-byte header and a 96-byte command.
void start_message(uint8_t *m) {
  std::memset(m, 0, kReq);
  put32(m, kReq);
  m[4] = 22;
  m[5] = 2;
  m[6] = 1;
  put32(m + 8, 0x4B565150u);
  uint16_t kind = 0x4344;
  std::memcpy(m + 12, &kind, 2);
  put32(m + 16, 1);
  put32(m + 20, 32);
  put32(m + 24, 1);
  put32(m + 28, 32);
  uint8_t *c = m + 32;
  put32(c, 96);
  put32(c + 4, 1);
  put32(c + 8, 1);
  put32(c + 12, 4);
  put32(c + 32, 0xFFFFFFFFu);
  put32(c + 40, 0xFFFFFFFFu);
  put32(c + 68, 0xFFFFFFFFu);
  put32(c + 88, 1);
}


// Also the mean time of each half as counters (start_us, end_us).
void BM_SessionOpenClose(benchmark::State &st) {
  start_harness();
  using Clock = std::chrono::steady_clock;
  Clock::duration start{}, end{};
  for (auto _ : st) {
    vq_sess_hndl_t s = 0;
    auto t0 = Clock::now();
    if (vq_start_session_1(nullptr, 0, 0, &s) != 0) {
      st.SkipWithError("session start failed");
      break;
    }
    auto t1 = Clock::now();
    vq_end_session_1(s);
    end += Clock::now() - t1;
    start += t1 - t0;
  }
  st.SetItemsProcessed(st.iterations());
  double n = static_cast<double>(st.iterations() ? st.iterations() : 1);
  st.counters["start_us"] = std::chrono::duration<double, std::micro>(start).count() / n;
  st.counters["end_us"] = std::chrono::duration<double, std::micro>(end).count() / n;
}
BENCHMARK(BM_SessionOpenClose)->UseRealTime();

void BM_StartExchangeRoundTrip(benchmark::State &st) {
  start_harness();
  uint8_t req[kReq], rsp[kRsp];
  start_message(req);
  for (auto _ : st) {
    st.PauseTiming();
    int fd = connect_harness();
    st.ResumeTiming();
    if (fd < 0 || write(fd, req, kReq) != static_cast<ssize_t>(kReq) || !read_full(fd, rsp, kRsp)) {
      st.SkipWithError("exchange failed");
      if (fd >= 0) close(fd);
      break;
    }
    st.PauseTiming();
    close(fd);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_StartExchangeRoundTrip)->UseRealTime();

void BM_UnixEchoSameSizes(benchmark::State &st) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([fd = sv[1]] {
    uint8_t b[kReq];
    while (read_full(fd, b, kReq))
      if (write(fd, b, kRsp) != static_cast<ssize_t>(kRsp)) break;
  });
  uint8_t req[kReq] = {}, rsp[kRsp];
  for (auto _ : st) {
    if (write(sv[0], req, kReq) != static_cast<ssize_t>(kReq) || !read_full(sv[0], rsp, kRsp)) break;
  }
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_UnixEchoSameSizes)->UseRealTime();

// The anchor of the exchange with the daemon's two thread hand-offs: the peer's reader passes
// each request to a worker thread and takes the answer back through a wake-up pipe each way
// (as kvqd's loop and its security thread do), then writes the reply.
void BM_UnixEchoTwoHandOffs(benchmark::State &st) {
  int sv[2], to_worker[2], to_reader[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(to_worker) != 0 || pipe(to_reader) != 0) {
    st.SkipWithError("socketpair or pipe");
    return;
  }
  std::thread worker([in = to_worker[0], out = to_reader[1]] {
    char c;
    while (read(in, &c, 1) == 1)
      if (write(out, &c, 1) != 1) break;
  });
  std::thread reader([fd = sv[1], wk = to_worker[1], back = to_reader[0]] {
    uint8_t b[kReq];
    char c = 1;
    while (read_full(fd, b, kReq))
      if (write(wk, &c, 1) != 1 || read(back, &c, 1) != 1 || write(fd, b, kRsp) != static_cast<ssize_t>(kRsp)) break;
  });
  uint8_t req[kReq] = {}, rsp[kRsp];
  for (auto _ : st) {
    if (write(sv[0], req, kReq) != static_cast<ssize_t>(kReq) || !read_full(sv[0], rsp, kRsp)) break;
  }
  close(sv[0]);
  reader.join();
  close(to_worker[1]);
  worker.join();
  for (int fd : {sv[1], to_worker[0], to_reader[0], to_reader[1]}) close(fd);
}
BENCHMARK(BM_UnixEchoTwoHandOffs)->UseRealTime();

// The peer of the echo whose reader hands each request to a worker thread and takes the answer
// back through a pipe each way, kept across iterations.
struct HandedEcho {
  int handed[2] = {-1, -1}, to_worker[2] = {-1, -1}, to_reader[2] = {-1, -1};
  std::thread worker, reader;
  bool ok = false;
  HandedEcho() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, handed) != 0 || pipe(to_worker) != 0 || pipe(to_reader) != 0) return;
    worker = std::thread([in = to_worker[0], out = to_reader[1]] {
      char c;
      while (read(in, &c, 1) == 1)
        if (write(out, &c, 1) != 1) break;
    });
    reader = std::thread([fd = handed[1], wk = to_worker[1], back = to_reader[0]] {
      uint8_t b[kReq];
      char c = 1;
      while (read_full(fd, b, kReq))
        if (write(wk, &c, 1) != 1 || read(back, &c, 1) != 1 || write(fd, b, kRsp) != static_cast<ssize_t>(kRsp)) break;
    });
    ok = true;
  }
  bool round_trip() {
    uint8_t req[kReq] = {}, rsp[kRsp];
    return write(handed[0], req, kReq) == static_cast<ssize_t>(kReq) && read_full(handed[0], rsp, kRsp);
  }
  ~HandedEcho() {
    if (handed[0] >= 0) shutdown(handed[0], SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (to_worker[1] >= 0) close(to_worker[1]), to_worker[1] = -1;
    if (worker.joinable()) worker.join();
    for (int *p : {handed, to_worker, to_reader})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]);
  }
};

// A client socket bound to a file of the run root's /var/tmp, connected to the broker, closed
// and its file removed (the broker's end accepts and closes it).
bool named_connect(int i) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{}, b{};
  a.sun_family = b.sun_family = AF_UNIX;
  const std::string &root = bench_io::session_harness().root;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/var/tmp/.vn_vq_%d_b%d", root.c_str(), static_cast<int>(getpid()), i);
  std::snprintf(b.sun_path, sizeof b.sun_path, "%s/var/vn/IW/soc/vq/clsrv", root.c_str());
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
  if (fd >= 0) close(fd);
  unlink(a.sun_path);
  return ok;
}

void *nothing(void *) { return nullptr; }

void BM_SessionBesideEcho(benchmark::State &st) {
  start_harness();
  mkdir((bench_io::session_harness().root + "/var/tmp").c_str(), 01777);
  bench_io::EchoPeer echo(kReq, kRsp);
  HandedEcho handed;
  if (echo.sv[0] < 0 || !handed.ok) return st.SkipWithError("socketpair or pipe");
  constexpr int kRound = 20;
  uint8_t req[kReq], rsp[kRsp];
  start_message(req);
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / kRound; };
  std::vector<double> open_us, close_us, both_x, exch_us, exch_x, echo_us, handed_us, bind_us, thread_us;
  for (auto _ : st) {
    Clock::duration opened{}, closed{}, exchanged{};
    for (int i = 0; i < kRound; ++i) {
      vq_sess_hndl_t s = 0;
      auto t0 = Clock::now();
      if (vq_start_session_1(nullptr, 0, 0, &s) != 0) return st.SkipWithError("session start failed");
      auto t1 = Clock::now();
      vq_end_session_1(s);
      closed += Clock::now() - t1;
      opened += t1 - t0;
    }
    for (int i = 0; i < kRound; ++i) {
      int fd = connect_harness();
      if (fd < 0) return st.SkipWithError("connect failed");
      auto t0 = Clock::now();
      bool good = write(fd, req, kReq) == static_cast<ssize_t>(kReq) && read_full(fd, rsp, kRsp);
      exchanged += Clock::now() - t0;
      close(fd);
      if (!good) return st.SkipWithError("exchange failed");
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i)
      if (!echo.round_trip()) return st.SkipWithError("echo failed");
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i)
      if (!handed.round_trip()) return st.SkipWithError("echo failed");
    auto t2 = Clock::now();
    for (int i = 0; i < kRound; ++i)
      if (!named_connect(i)) return st.SkipWithError("named connect failed");
    auto t3 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      pthread_t t;
      if (pthread_create(&t, nullptr, nothing, nullptr) != 0) return st.SkipWithError("thread");
      pthread_join(t, nullptr);
    }
    auto t4 = Clock::now();
    open_us.push_back(us(opened));
    close_us.push_back(us(closed));
    exch_us.push_back(us(exchanged));
    echo_us.push_back(us(t1 - t0));
    handed_us.push_back(us(t2 - t1));
    bind_us.push_back(us(t3 - t2));
    thread_us.push_back(us(t4 - t3));
    both_x.push_back((open_us.back() + close_us.back()) / echo_us.back());
    exch_x.push_back(exch_us.back() / handed_us.back());
  }
  st.counters["open_us"] = median(open_us);
  st.counters["close_us"] = median(close_us);
  st.counters["echo_us"] = median(echo_us);
  st.counters["x_echo_open_close"] = median(both_x);
  st.counters["exchange_us"] = median(exch_us);
  st.counters["handoffs_echo_us"] = median(handed_us);
  st.counters["x_handoffs_exchange"] = median(exch_x);
  st.counters["named_connect_us"] = median(bind_us);
  st.counters["thread_start_join_us"] = median(thread_us);
}
BENCHMARK(BM_SessionBesideEcho)->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
