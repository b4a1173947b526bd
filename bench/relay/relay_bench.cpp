// A model of a 100,000-record listing's traffic relayed between two Unix stream sockets, as kvqd
// forwards the answers of ZRQ.LedgerRMd to ledgerlist: streams of 14 answers, each a
// 10,600-byte head (333 results) and a 58,400-byte data area, 20.8 MB a listing; for each
// stream the relay writes one reply, a 64-byte header and for each answer a 2,700-byte record
// head followed by the answer's data area.
//
// Three relays, interleaved in each iteration:
//  - copy: each stream read whole (4 KiB first, then the rest into a buffer of its length),
//    the reply written with gathered writes, as kvqd does now;
//  - splice: the stream's header and each answer's head read into memory, each data area
//    spliced from the socket into a pipe and, once the stream is in, the reply written as
//    record heads and the areas spliced from the pipe;
//  - staged: the same, the areas first spliced into a pipe of the manager's and moved from
//    it into the client's pipe once the stream is in (where a relay learns an answer's
//    client only after reading the whole stream).
// Counters: CPU per listing of the relay, the sender and the receiver for each, and each
// splice relay's CPU as a share of the copy relay's (x_copy, x_copy_staged). All deliver the
// same bytes: the receiver's checksum of one listing of each is compared before the timed
// runs. The client socket's send size is kvqd's (262144).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bench_io.h"

namespace {

constexpr size_t kHead = 10600, kArea = 58400, kPerStream = 14, kOwn = 2700, kReplyHdr = 64;
constexpr size_t kListing = 20800000;
constexpr size_t kStream = 8 + kPerStream * (kHead + kArea);
constexpr size_t kStreams = kListing / kStream;
constexpr size_t kReply = kReplyHdr + kPerStream * (kOwn + kArea);
constexpr int kSendSize = 262144, kPipeSize = 1 << 20;

double thread_cpu_ms() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

bool read_full(int fd, void* p, size_t n) { return bench_io::read_full(fd, static_cast<uint8_t*>(p), n); }
bool write_full(int fd, const void* p, size_t n) {
  return bench_io::write_full(fd, static_cast<const uint8_t*>(p), n);
}

bool writev_full(int fd, std::vector<iovec> v) {
  size_t i = 0;
  while (i < v.size()) {
    ssize_t k = writev(fd, v.data() + i, int(std::min<size_t>(1024, v.size() - i)));
    if (k <= 0) return false;
    size_t left = size_t(k);
    while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
    if (i < v.size()) {
      v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + left;
      v[i].iov_len -= left;
    }
  }
  return true;
}

bool splice_full(int in, int out, size_t n) {
  while (n) {
    ssize_t k = splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE);
    if (k <= 0) return false;
    n -= size_t(k);
  }
  return true;
}

// A helper process: for each command byte (0 ends it) one listing, then its CPU in ms. It
// closes the descriptors it does not use, so that a relay that fails ends it.
template <class F>
pid_t helper(int cmd, int result, std::initializer_list<int> others, F&& listing) {
  pid_t p = fork();
  if (p != 0) return p;
  for (int fd : others) close(fd);
  char c;
  while (read(cmd, &c, 1) == 1 && c) {
    double t = thread_cpu_ms();
    uint64_t sum = listing(c);
    double ms = thread_cpu_ms() - t;
    if (!write_full(result, &ms, sizeof ms) || !write_full(result, &sum, sizeof sum)) break;
  }
  _exit(0);
}

struct Own {
  std::vector<uint8_t> hdr = std::vector<uint8_t>(kReplyHdr, 0x48), head = std::vector<uint8_t>(kOwn, 0x68);
};

bool relay_copy(int in, int out, std::vector<uint8_t>& buf, const Own& own) {
  for (size_t i = 0; i < kStreams; ++i) {
    uint32_t total = 0;
    if (!read_full(in, buf.data(), 4096)) return false;
    std::memcpy(&total, buf.data(), 4);
    if (total != kStream || !read_full(in, buf.data() + 4096, total - 4096)) return false;
    std::vector<iovec> v{{const_cast<uint8_t*>(own.hdr.data()), kReplyHdr}};
    for (size_t k = 0; k < kPerStream; ++k) {
      v.push_back({const_cast<uint8_t*>(own.head.data()), kOwn});
      v.push_back({buf.data() + 8 + k * (kHead + kArea) + kHead, kArea});
    }
    if (!writev_full(out, v)) return false;
  }
  return true;
}

struct Pipe {
  int out = -1, in = -1;  // read and write ends
};

// `stage`, when it is open, holds the areas until the stream is in.
bool relay_splice(int in, int out, Pipe client, Pipe stage, std::vector<uint8_t>& buf, const Own& own) {
  const int first = stage.in >= 0 ? stage.in : client.in;
  for (size_t i = 0; i < kStreams; ++i) {
    uint32_t total = 0;
    if (!read_full(in, buf.data(), 8)) return false;
    std::memcpy(&total, buf.data(), 4);
    if (total != kStream) return false;
    for (size_t k = 0; k < kPerStream; ++k)
      if (!read_full(in, buf.data() + 8 + k * (kHead + kArea), kHead) || !splice_full(in, first, kArea)) return false;
    if (stage.in >= 0)
      for (size_t k = 0; k < kPerStream; ++k)
        if (!splice_full(stage.out, client.in, kArea)) return false;
    if (!write_full(out, own.hdr.data(), kReplyHdr)) return false;
    for (size_t k = 0; k < kPerStream; ++k)
      if (!write_full(out, own.head.data(), kOwn) || !splice_full(client.out, out, kArea)) return false;
  }
  return true;
}

struct Run {
  double relay = 0, sender = 0, receiver = 0;
  uint64_t sum = 0;
};

void BM_Relay(benchmark::State& state) {
  int up[2], down[2], pipe_fds[2], stage_fds[2], scmd[2], sres[2], rcmd[2], rres[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down) || pipe2(pipe_fds, O_CLOEXEC) ||
      pipe2(stage_fds, O_CLOEXEC) || pipe2(scmd, O_CLOEXEC) || pipe2(sres, O_CLOEXEC) || pipe2(rcmd, O_CLOEXEC) ||
      pipe2(rres, O_CLOEXEC))
    return state.SkipWithError("no sockets or pipes");
  if (fcntl(pipe_fds[1], F_SETPIPE_SZ, kPipeSize) < kPipeSize ||
      fcntl(stage_fds[1], F_SETPIPE_SZ, kPipeSize) < kPipeSize)
    return state.SkipWithError("pipe size refused");
  setsockopt(down[0], SOL_SOCKET, SO_SNDBUF, &kSendSize, sizeof kSendSize);
  const int *p = pipe_fds, *q = stage_fds;
  pid_t sender = helper(scmd[0], sres[1],
                        {up[0], down[0], down[1], p[0], p[1], q[0], q[1], scmd[1], sres[0], rcmd[0], rcmd[1], rres[0],
                         rres[1]},
                        [&](char) -> uint64_t {
    std::vector<uint8_t> s(kStream);
    for (size_t i = 0; i < kStream; ++i) s[i] = uint8_t(i * 7 + i / 4096);
    uint32_t total = kStream;
    std::memcpy(s.data(), &total, 4);
    for (size_t i = 0; i < kStreams; ++i)
      if (!write_full(up[1], s.data(), kStream)) return 0;
    return 1;
  });
  pid_t receiver = helper(rcmd[0], rres[1],
                          {up[0], up[1], down[0], p[0], p[1], q[0], q[1], scmd[0], scmd[1], sres[0], sres[1], rcmd[1],
                           rres[0]},
                          [&](char c) -> uint64_t {
    std::vector<uint64_t> b(8192);
    size_t want = kStreams * kReply, got = 0;
    uint64_t sum = 0;
    while (got < want) {
      ssize_t k = read(down[1], b.data(), std::min(want - got, b.size() * 8));
      if (k <= 0) return 0;
      if (c == 2)  // checked listing: the bytes' sum, position-weighted
        for (ssize_t j = 0; j < k; ++j) sum = sum * 31 + reinterpret_cast<uint8_t*>(b.data())[j];
      got += size_t(k);
    }
    return c == 2 ? sum : 1;
  });
  Own own;
  std::vector<uint8_t> buf(kStream);
  bool ok = sender > 0 && receiver > 0;
  enum Kind { kCopy, kSplice, kStaged };
  auto one = [&](Kind kind, char c, Run* r) {
    if (!write_full(scmd[1], &c, 1) || !write_full(rcmd[1], &c, 1)) return false;
    const Pipe client{pipe_fds[0], pipe_fds[1]}, stage = kind == kStaged ? Pipe{stage_fds[0], stage_fds[1]} : Pipe{};
    double t = thread_cpu_ms();
    bool ok = kind == kCopy ? relay_copy(up[0], down[0], buf, own)
                            : relay_splice(up[0], down[0], client, stage, buf, own);
    r->relay = thread_cpu_ms() - t;
    uint64_t one_sum = 0;
    ok = read_full(sres[0], &r->sender, 8) && read_full(sres[0], &one_sum, 8) && one_sum && ok;
    ok = read_full(rres[0], &r->receiver, 8) && read_full(rres[0], &r->sum, 8) && r->sum && ok;
    return ok;
  };
  Run a, b, c;
  ok = ok && one(kCopy, 2, &a) && one(kSplice, 2, &b) && one(kStaged, 2, &c);
  const bool same = ok && a.sum == b.sum && a.sum == c.sum;
  if (ok && !same) state.SkipWithError("the relays delivered different bytes");
  else if (!ok) state.SkipWithError("a relay failed");
  std::vector<Run> copy, spliced, staged;
  if (same)
    for (auto _ : state) {
      if (!one(kCopy, 1, &a) || !one(kSplice, 1, &b) || !one(kStaged, 1, &c)) {
        state.SkipWithError("a relay failed");
        break;
      }
      copy.push_back(a);
      spliced.push_back(b);
      staged.push_back(c);
    }
  char end = 0;
  write_full(scmd[1], &end, 1);
  write_full(rcmd[1], &end, 1);
  for (int fd : {up[0], up[1], down[0], down[1], pipe_fds[0], pipe_fds[1], stage_fds[0], stage_fds[1], scmd[0], scmd[1],
                 sres[0], sres[1], rcmd[0], rcmd[1], rres[0], rres[1]})
    close(fd);
  if (sender > 0) waitpid(sender, nullptr, 0);
  if (receiver > 0) waitpid(receiver, nullptr, 0);
  if (copy.empty()) return;
  auto median = [](std::vector<Run> v, double Run::*f) {
    std::sort(v.begin(), v.end(), [f](const Run& x, const Run& y) { return x.*f < y.*f; });
    return v[v.size() / 2].*f;
  };
  const double cr = median(copy, &Run::relay);
  for (auto [name, runs] : {std::pair{"copy", &copy}, std::pair{"splice", &spliced}, std::pair{"staged", &staged}}) {
    const std::string n = name;
    state.counters[n + "_relay_ms"] = median(*runs, &Run::relay);
    state.counters[n + "_snd_ms"] = median(*runs, &Run::sender);
    state.counters[n + "_rcv_ms"] = median(*runs, &Run::receiver);
  }
  state.counters["x_copy"] = cr > 0 ? median(spliced, &Run::relay) / cr : 0;
  state.counters["x_copy_staged"] = cr > 0 ? median(staged, &Run::relay) / cr : 0;
}

}  // namespace

BENCHMARK(BM_Relay)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
