// Peer messaging against raw CPG between nodes 1 and 2 of a rig (root only). Alternated in each
// iteration, over the same two namespaces:
// - round trip: PrmSendMsg of 100 B or 4072 B (the largest packet) to node 2, answered through the library, to its
//   PrmRecvFrom here; against the same message by cpg_mcast_joined, answered the same way;
// - stream: 500 packets of 4072 B to node 2, timed until its one acknowledgement; likewise raw.
// - DD/MN round trip: PrmSendMsg of 100 B or 4072 B to node 2 as a managed node (signed session,
//   policy 4), answered through the library; against the same bytes over one bare TCP
//   connection between the same namespaces, each message behind a 32-bit length.
// Counters: medians in microseconds of each side and their ratio (library / raw CPG or TCP).
#include <benchmark/benchmark.h>
#include <corosync/cpg.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn/prm_keys.h"
#include "vn/sec_hostkey.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_cpg.h"

namespace {

using Clock = std::chrono::steady_clock;

vn_rig::Own rig;
std::vector<pid_t> children;
int prm_fd = -1;
cpg_handle_t raw = 0;
unsigned int self = 0;
bool ready = false;
bool raw_answer = false;
bool dd_ready = false;
// Each library receive in this program writes here. The waits look only at the sender, so a packet
// may overwrite the one before.
std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
// The DD bit keeps node 2 as a managed node apart from plain node 2, the token prm_send uses;
// prm_wait_answer tells their answers apart by it.
constexpr uint32_t kDd = PRM_TOKEN_DD | 2;
bool dd_up = false;
int tcp_fd = -1;
sec_key_desc dd_priv{}, dd_pub{};
PrmKeyCache dd_keys{nullptr, nullptr};

void spawn(int node, const std::vector<std::string>& cmd) { children.push_back(rig.spawn(node, cmd)); }

// A node event carries no message: the one for kDd only moves dd_up, which goes false again on a
// reason other than reachable. An undelivered message whose report isn't final is tried again with
// the arguments as they came; the echo side gives up instead.
void prm_cb(uint32_t token, void* tag, int status, int reason, int n) {
  if (status == PRM_STATUS_NODE_EVENT) {
    if (token == kDd) dd_up = reason == PRM_RSN_REACHABLE;
    return;
  }
  if (status != PRM_STATUS_DELIVERED && reason != PRM_RSN_FINAL) PrmTryAgain(token, tag, status, reason, n);
}

// CPG delivers a member's own multicasts to it too, so without the node test our own request would
// count as the answer.
void raw_deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void*, size_t) {
  if (nodeid != self) raw_answer = true;
}

// Takes packets until one comes from the wanted token, dropping those of other senders, and fails
// after 10 s. Only -2 (nothing to read) leads to the poll; other results go straight to the next
// receive, so a backlog is drained without sleeping.
bool prm_wait_answer(uint32_t from = 2) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    // len goes in as the buffer's size and comes back as the packet's, so it is set anew for each
    // call.
    uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
    int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
    if (r == 0 && src == from) return true;
    if (r == -2) {
      pollfd p{prm_fd, POLLIN, 0};
      if (poll(&p, 1, 5) == 0) {
        // Quiet: the timed work, as the broker's scheduler would run it.
        PrmRetry();
        PrmDRCRedriveHB();
      }
    }
  }
  return false;
}

bool key_file(const std::string& path, sec_key_desc& k) {
  std::string b = vn_e2e::slurp(path);
  return !b.empty() && vn_prm_key_from_token(b.data(), b.size(), &k) == 0;
}

// Leaves 1.pvt, 1.pub, 2.pvt and 2.pub in dir. Each side later loads its own private key and the
// other's public one.
bool make_keys(const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (const char* n : {"1", "2"}) {
    sec_buffer_desc pv{0, nullptr}, pb{0, nullptr};
    if (sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pv, &pb) != 0) return false;
    FILE* f = std::fopen((dir + "/" + n + ".pvt").c_str(), "w");
    std::fwrite(pv.value, 1, size_t(pv.length), f);
    std::fclose(f);
    f = std::fopen((dir + "/" + n + ".pub").c_str(), "w");
    std::fwrite(pb.value, 1, size_t(pb.length), f);
    std::fclose(f);
    sec_release_host_token(&pv);
    sec_release_host_token(&pb);
  }
  return true;
}

// The id is the 8-byte integer given to PrmDRCAddNode; memcpy reads it whatever its alignment. Ids
// other than 2 are refused.
int lookup_dd2(const void* id, uint32_t* token) {
  uint64_t v;
  std::memcpy(&v, id, 8);
  if (v != 2) return -1;
  *token = kDd;
  return 0;
}

// node 2 as a managed node of ours, signed; and the bare TCP echo beside it.
bool setup_dd(const std::string& keys, const std::string& net) {
  if (!key_file(keys + "/1.pvt", dd_priv) || !key_file(keys + "/2.pub", dd_pub)) return false;
  dd_keys.ops = vn_prm_key_ops();
  uint64_t self = 1, two = 2;
  int fd = -1;
  // The string holds the port in network byte order, written as a decimal: on a little-endian
  // machine 7101 (0x1BBD) becomes 0xBD1B, so "port=48411". The echo process builds its string the
  // same way.
  std::string svc = "port=" + std::to_string(htons(7101));
  if (PrmDRCInit(svc.c_str(), prm_cb, &fd, 0, &self, lookup_dd2, 16, &dd_keys, nullptr, &dd_priv, 5, nullptr) != 0)
    return false;
  in_addr a{};
  inet_pton(AF_INET, ("10." + net + ".0.2").c_str(), &a);
  // The echo process reads the same variable with the same default, so a change has to reach both
  // ends. atoi turns a value that isn't a number into 0.
  int policy = std::getenv("PRMB_DD_POLICY") ? std::atoi(std::getenv("PRMB_DD_POLICY")) : 4;
  if (PrmDRCAddNode(kDd, &two, &a, 1, policy, &dd_pub) != 0) return false;
  // Receive and heartbeat calls are repeated until prm_cb reports kDd reachable, for 20 s at most.
  // Packets read meanwhile are dropped.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (!dd_up && Clock::now() < until) {
    uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
    if (PrmRecvFrom(&src, buf.data(), &len, nullptr) == -2) usleep(5000);
    PrmDRCRedriveHB();
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7102);
  sa.sin_addr = a;
  // The echo process may not be listening yet: up to 200 tries with 50 ms between them, about 10
  // s. Each try takes a new socket, as one whose connect failed can't be relied on for another.
  for (int i = 0; i < 200 && tcp_fd < 0; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp_fd = c;
    } else {
      close(c);
      usleep(50000);
    }
  }
  return dd_up && tcp_fd >= 0;
}

// Length and payload leave in one write, so with TCP_NODELAY the length doesn't travel as a small
// packet of its own. It is in host byte order, as the echo reads it.
bool tcp_round(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> out(4 + m.size());
  uint32_t n = uint32_t(m.size());
  std::memcpy(out.data(), &n, 4);
  std::memcpy(out.data() + 4, m.data(), m.size());
  if (write(tcp_fd, out.data(), out.size()) != ssize_t(out.size())) return false;
  size_t want = 4, got = 0;
  uint32_t len = 0;
  std::vector<uint8_t> in(4 + PRM_MAX_PACKET);
  // At first only the 4 length bytes are asked for, so no read runs past them; then want grows to
  // the whole message. For 100 bytes it goes from 4 to 104. A length of 0 leaves it at 4 and ends
  // the loop.
  while (got < want) {
    ssize_t k = read(tcp_fd, in.data() + got, want - got);
    if (k <= 0) return false;
    got += size_t(k);
    if (got == 4 && want == 4) {
      std::memcpy(&len, in.data(), 4);
      // in has room for 4 + PRM_MAX_PACKET bytes; a larger length would make the reads run past
      // its end.
      if (len > PRM_MAX_PACKET) return false;
      want = 4 + len;
    }
  }
  return true;
}

// The flag can be cleared after the send: raw_deliver runs only inside cpg_dispatch, and raw_send
// dispatches only while its message is still refused, before that message can be answered.
bool raw_wait_answer() {
  raw_answer = false;
  auto until = Clock::now() + std::chrono::seconds(10);
  int fd = -1;
  cpg_fd_get(raw, &fd);
  while (!raw_answer && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
    cpg_dispatch(raw, CS_DISPATCH_ALL);
  }
  return raw_answer;
}

void prm_send(const std::vector<uint8_t>& m) {
  PrmPiece pc{m.data(), static_cast<uint32_t>(m.size())};
  PrmSendMsg(2, &pc, 1, nullptr, 0);
}
// CPG returns TRY_AGAIN when it can't take more for now. This process also receives copies of what
// it sends, so it dispatches between tries to drain them.
void raw_send(const std::vector<uint8_t>& m) {
  iovec iov{const_cast<uint8_t*>(m.data()), m.size()};
  while (cpg_mcast_joined(raw, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) cpg_dispatch(raw, CS_DISPATCH_ALL);
}

bool setup() {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  if (!rig.up(VN_SOURCE_DIR_STR, 2)) return false;
  std::string bin = VN_BIN_DIR_STR;
  std::string keys = rig.dir() + "/prmkeys", net = vn_e2e::slurp(rig.dir() + "/net");
  while (!net.empty() && (net.back() == '\n' || net.back() == ' ')) net.pop_back();
  // The keys must be on disk before the "dd" echo starts, as it loads them first and exits without
  // them.
  if (!make_keys(keys)) return false;
  spawn(2, {bin + "/prmecho", "prm"});
  spawn(2, {bin + "/prmecho", "raw"});
  spawn(2, {bin + "/prmecho", "dd", "7101", keys, "10." + net + ".0.1"});
  spawn(2, {bin + "/prmecho", "tcp", "7102"});
  if (!rig.enter(1)) return false;
  if (PrmSRCInit("kvq", prm_cb, &prm_fd, 0, 1) != 0) return false;
  if (!vn_rig::join_raw_group(raw_deliver, &raw, &self)) return false;
  // Both echoes answer before timing starts.
  std::vector<uint8_t> e = {'E'};
  // An echo that hasn't joined yet can't answer, so the message is sent again after each failed
  // wait.
  for (int i = 0; i < 100; ++i) {
    prm_send(e);
    if (prm_wait_answer()) break;
  }
  for (int i = 0; i < 100; ++i) {
    raw_send(e);
    if (raw_wait_answer()) break;
  }
  // A failure here skips only the DD benchmark; the other two still run.
  dd_ready = setup_dd(keys, net);
  return true;
}

// Also runs after a setup that stopped halfway, hence the tests on raw and tcp_fd. The echoes are
// killed and reaped before the rig they run in goes down.
void teardown() {
  if (raw) cpg_finalize(raw);
  if (tcp_fd >= 0) close(tcp_fd);
  for (pid_t p : children) kill(p, SIGKILL);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  rig.down();
}

// Sorts its own copy. An even count gives the upper of the two middle values: 300 samples give
// index 150.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Both sides are timed inside one iteration, so the benchmark's own time covers the two together
// and only the counters tell them apart. A ratio above 1 means the library is slower.
void BM_RoundTrip(benchmark::State& st) {
  if (!ready) return st.SkipWithError("no rig (root and network namespaces needed)");
  std::vector<uint8_t> m(static_cast<size_t>(st.range(0)), 0x5a);
  m[0] = 'E';
  std::vector<double> lib, bare;
  for (auto _ : st) {
    auto t = Clock::now();
    prm_send(m);
    if (!prm_wait_answer()) return st.SkipWithError("library answer lost");
    lib.push_back(us_since(t));
    t = Clock::now();
    raw_send(m);
    if (!raw_wait_answer()) return st.SkipWithError("raw answer lost");
    bare.push_back(us_since(t));
  }
  st.counters["prm_p50_us"] = median(lib);
  st.counters["cpg_p50_us"] = median(bare);
  st.counters["ratio"] = median(lib) / median(bare);
}

void BM_Stream4K(benchmark::State& st) {
  if (!ready) return st.SkipWithError("no rig (root and network namespaces needed)");
  const uint32_t n = 500;
  std::vector<uint8_t> m(PRM_MAX_PACKET, 0x5a);
  m[0] = 'S';
  // The echo compares its running count with this number at each message: 499 get no reply, the
  // 500th gets the 'A' and sets the count back to 0 for the next iteration.
  std::memcpy(m.data() + 1, &n, 4);
  std::vector<double> lib, bare;
  for (auto _ : st) {
    auto t = Clock::now();
    for (uint32_t k = 0; k < n; ++k) prm_send(m);
    if (!prm_wait_answer()) return st.SkipWithError("library acknowledgement lost");
    lib.push_back(us_since(t));
    t = Clock::now();
    for (uint32_t k = 0; k < n; ++k) raw_send(m);
    if (!raw_wait_answer()) return st.SkipWithError("raw acknowledgement lost");
    bare.push_back(us_since(t));
  }
  // Throughput ratio: raw time over library time (at least 0.8 wanted).
  st.counters["prm_MBps"] = n * double(PRM_MAX_PACKET) / median(lib);
  // Bytes per microsecond equal megabytes per second: 500 * 4072 = 2,036,000 bytes in 20,000 us
  // make 101.8.
  st.counters["cpg_MBps"] = n * double(PRM_MAX_PACKET) / median(bare);
  st.counters["ratio"] = median(bare) / median(lib);
}

void BM_DdRoundTrip(benchmark::State& st) {
  if (!dd_ready) return st.SkipWithError("no DD/MN pair (rig, keys)");
  std::vector<uint8_t> m(static_cast<size_t>(st.range(0)), 0x5a);
  m[0] = 'E';
  std::vector<double> lib, bare;
  for (auto _ : st) {
    auto t = Clock::now();
    PrmPiece pc{m.data(), static_cast<uint32_t>(m.size())};
    PrmSendMsg(kDd, &pc, 1, nullptr, 0);
    // With the default sender, 2, the managed node's answer would be dropped and the wait would
    // time out.
    if (!prm_wait_answer(kDd)) return st.SkipWithError("DD answer lost");
    lib.push_back(us_since(t));
    t = Clock::now();
    if (!tcp_round(m)) return st.SkipWithError("TCP answer lost");
    bare.push_back(us_since(t));
  }
  st.counters["dd_p50_us"] = median(lib);
  st.counters["tcp_p50_us"] = median(bare);
  st.counters["ratio"] = median(lib) / median(bare);
}

BENCHMARK(BM_DdRoundTrip)->Arg(100)->Arg(4072)->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)->Arg(100)->Arg(4072)->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stream4K)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // If setup fails, ready and dd_ready stay false and the benchmarks skip themselves; teardown
  // runs either way.
  ready = setup();
  benchmark::RunSpecifiedBenchmarks();
  teardown();
  benchmark::Shutdown();
  return 0;
}
