// The manager stream: received 0x2005 streams walked and handed to their handler beside bare
// reads of the same bytes; 1000 queued messages framed and written beside one bare writev of
// the same bytes. Run by scripts/bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "engine_tables.h"
#include "kvqd.h"
#include "kvqd_kvq.h"
#include "vn/cdef.h"
#include "vn_e2e.h"

namespace {

rsrc_mgr_ctrl *manager() {
  // Built once and shared by the benchmarks that need a manager, since the library may call a
  // benchmark function several times while it settles the iteration count. Class 32 here is the
  // class the notifications in dattr_stream name.
  static rsrc_mgr_ctrl *m = [] {
    // A run root of its own, gone at exit.
    static char root[] = "/tmp/vn-engine-bench-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    setenv("VN_ROOT", root, 1);
    vn_e2e::remove_at_exit(root);
    init_handler_tables();
    return engine_tables::make({"VN.BenchRM"}, {{32, 0, 0}})[0];
  }();
  return m;
}

// 100 notifications of 0x2005 for class 32, each with 16 value entries (32-bit integers).
std::vector<uint8_t> dattr_stream() {
  constexpr uint32_t kMsgs = 100, kEntries = 16, kLen = 32 + 16 * kEntries;
  vn::Writer w(kvqw::kOrder);
  // The first word is the length of the whole stream: 16 header bytes, 800 for the 100 offset
  // entries and 100 messages of 288 bytes give 29616.
  w.u32(16 + 8 * kMsgs + kMsgs * kLen).u8(1).u8(2).u8(2).u8(0).u32(kMsgs).u32(0);
  // Offsets count from the start of the stream, so message 0 is at 816 and message 1 at 1104. A
  // change to kLen or to the entry layout must keep these in step with the bytes written below.
  for (uint32_t i = 0; i < kMsgs; ++i) w.u32(16 + 8 * kMsgs + i * kLen).u32(0);
  for (uint32_t i = 0; i < kMsgs; ++i) {
    kvqw::notify_header(w, kLen, 0x2005, 2, 32, 0);
    w.u32(0xFFFFFFFF).u32(0).u32(kEntries);
    for (uint32_t e = 0; e < kEntries; ++e) w.u32(e).u32(2).u32(e * 7).u32(0);
  }
  return w.take();
}

void BM_DattrStreamParsed(benchmark::State &state) {
  rsrc_mgr_ctrl *m = manager();
  std::vector<uint8_t> s = dattr_stream();
  for (auto _ : state) {
    uint32_t failed;
    int handled = 0;
    kvqw::walk_stream(
        s,
        [&](kvqw::Msg &msg) {
          handled += kvq_process_notify(m, msg) != 0;
          return 0;
        },
        &failed);
    benchmark::DoNotOptimize(handled);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_DattrStreamParsed);

// The anchor: every word of the same bytes read once.
void BM_DattrStreamBareReads(benchmark::State &state) {
  std::vector<uint8_t> s = dattr_stream();
  for (auto _ : state) {
    uint32_t sum = 0;
    // 29616 bytes make 7404 reads; memcpy keeps each one free of alignment and aliasing trouble.
    for (size_t i = 0; i + 4 <= s.size(); i += 4) {
      uint32_t v;
      std::memcpy(&v, s.data() + i, 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_DattrStreamBareReads);

struct Pair {
  int s[2];
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    // One thread both writes and drains, so a whole batch has to fit in the socket buffers before
    // the first read.
    int big = 4 << 20;
    setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(s[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Only the writing end is non-blocking: a full buffer then gives a short write instead of
    // hanging the thread that would empty it.
    fcntl(s[0], F_SETFL, fcntl(s[0], F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    close(s[0]);
    close(s[1]);
  }
  // The reading end blocks, so n must not exceed what was written. End of file or an error ends
  // the loop early.
  void drain(size_t n) {
    static std::vector<uint8_t> buf(1 << 20);
    while (n > 0) {
      ssize_t r = read(s[1], buf.data(), n < buf.size() ? n : buf.size());
      if (r <= 0) break;
      n -= static_cast<size_t>(r);
    }
  }
};

constexpr int kCmds = 1000;
constexpr uint32_t kCmdLen = 64;

void BM_ThousandQueuedFramedAndWritten(benchmark::State &state) {
  rsrc_mgr_ctrl *m = manager();
  Pair p;
  m->rm_socket = p.s[0];
  m->rm_flags = RMF_CONNECTED;
  std::vector<uint8_t> cmd(kCmdLen, 0xAB);
  vn::store_u32(cmd.data(), kvqw::msg_word(2, kCmdLen), kvqw::kOrder);
  // 16 + 8000 + 64000 = 72016 bytes, the size of one frame holding all the commands.
  size_t total = 16 + 8 * kCmds + kCmds * kCmdLen;
  for (auto _ : state) {
    for (int i = 0; i < kCmds; ++i) kvq_queue_bytes(m, cmd.data(), kCmdLen);
    kvq_process_command_queue();
    p.drain(total);
  }
  // The manager outlives p, whose destructor closes this descriptor.
  m->rm_socket = -1;
}
BENCHMARK(BM_ThousandQueuedFramedAndWritten);

// The anchor: the same bytes, prepared, in one writev.
void BM_ThousandBareWritev(benchmark::State &state) {
  Pair p;
  std::vector<uint8_t> hdr(16 + 8 * kCmds);
  std::vector<std::vector<uint8_t>> cmds(kCmds, std::vector<uint8_t>(kCmdLen, 0xAB));
  std::vector<iovec> iov;
  iov.push_back({hdr.data(), hdr.size()});
  // With the header this makes 1001 entries, under Linux's limit of 1024 for one writev; a larger
  // kCmds could pass it.
  for (auto &c : cmds) iov.push_back({c.data(), c.size()});
  size_t total = hdr.size() + kCmds * kCmdLen;
  for (auto _ : state) {
    ssize_t n = writev(p.s[0], iov.data(), static_cast<int>(iov.size()));
    benchmark::DoNotOptimize(n);
    // Drained inside the timed loop, as in the queued case, so both figures carry the same reading
    // cost.
    p.drain(total);
  }
}
BENCHMARK(BM_ThousandBareWritev);

}  // namespace

BENCHMARK_MAIN();
