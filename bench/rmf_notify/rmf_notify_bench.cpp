// The toy manager (tests/rmf/rm_toy) started by kvqd from its ".mdef", under the controller
// master in a private run root: notifications per second from the toy through kvqd to a client
// registered for them, the round trip of an enumerate (1 and 10,001 resources) and of a get by
// handle answered by the toy. Each is measured beside a Unix-socket exchange of the same sizes
// in the same run: a one-hop echo for the enumerates, a two-hop relay echo for the get (the
// path through kvqd has two hops), one-way messages of the notification's size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_get.h"
#include "bench_io.h"
#include "toy_root.h"
#include "vn/bytes.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using bench_io::exe_dir;
using bench_io::read_full;
using bench_io::write_full;

using toy_root::kClass;
using toy_root::kRm;

std::string bin(const std::string &name) { return exe_dir() + "/../bin/" + name; }
std::string source(const std::string &rel) { return std::string(VN_SOURCE_DIR) + "/" + rel; }
// Returns the raw status of std::system, which is 0 only when the shell ran and the command exited
// with 0; the callers test nothing finer. The command's output is discarded, so a failed step is
// known only by the name its caller prints.
int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// One session with kvqd and the handle of the toy's resource b1, shared by the cases that go
// through the broker. up() starts it once and stop_node() ends it at exit.
struct Node {
  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0;
  vn_resource_handle_t h{};
  bool filled = false;

  bool start() {
    auto no = [](const char *step) {
      std::fprintf(stderr, "start: %s failed\n", step);
      return false;
    };
    // The registry syncs every row it writes: memory-backed where the machine has it.
    char t[] = "/dev/shm/vn_rmf_notify_XXXXXX", t2[] = "/tmp/vn_rmf_notify_XXXXXX";
    // mkdtemp fills in the X's in place, so the templates are writable arrays and d points into
    // one of them; root takes a copy before they go out of scope.
    const char *d = mkdtemp(t);
    if (!d) d = mkdtemp(t2);
    if (!d) return false;
    root = d;
    // Has to come before the first sh(): the commands it starts find this run root through the
    // inherited environment.
    setenv("VN_ROOT", root.c_str(), 1);
    std::string why;
    if (!toy_root::install(root, exe_dir() + "/../bin", VN_SOURCE_DIR, 3600, why)) return no(why.c_str());
    if (sh(bin("sxmmstr") + " -t 10") != 0) return no("sxmmstr");
    // When the pid cannot be read, master ends up as -1 or 0, and stop() acts on it only when it
    // is above 0.
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    if (sh(bin("sxmctl") + " add kvqd " + bin("kvqd") + " -r no") != 0 ||
        sh(bin("sxmctl") + " add " + kRm + " " + bin("rm_toy") + " -r no") != 0 || sh(bin("sxmctl") + " start kvqd") != 0)
      return no("sxmctl add/start");
    // Tries for about 10 s (500 times 20 ms) while kvqd comes up. The loop ends the same way on
    // success and on exhaustion, so the test of s below tells them apart.
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    if (!s) return no("session");
    std::vector<vq::Record> out;
    enumerate(out);  // the first command starts the toy, which makes its table
    if (sh(bin("regaddrow-api") + " 'ZRQ/RMToy/Resources::ResourceHandle::0x0020 0x0000 0x00000009 0x00000008 "
                                  "0x00000007 0x00000006::Name::b1::Value::11'") != 0)
      return no("regaddrow-api");
    // Exactly one resource, the row just added, must be listed. Its handle starts at byte 84 of
    // the record, right behind the count at 80.
    if (enumerate(out) != 1) return no("enumerate");
    std::memcpy(&h, out[0].bytes.data() + 84, sizeof h);
    return true;
  }

  // Handles listed by one enumerate of the class (-1 on an error).
  long enumerate(std::vector<vq::Record> &out) {
    // The answer may span several records, so the counts are summed. A nonzero word at 32 in one
    // of them fails the whole call, and a record shorter than 84 bytes adds nothing. The records
    // stay in out for the caller, which takes the handle or the sizes from them.
    vq::wire::Bytes e;
    out.clear();
    if (!vq::wire::enumerate(e, kClass, nullptr) || vq::call(s, {{e}}, 0, out) != 0 || out.empty()) return -1;
    long n = 0;
    for (const vq::Record &r : out) {
      if (r.u32(32) != 0) return -1;
      if (r.bytes.size() >= 84) n += r.u32(80);  // the count, then the handles from 84
    }
    return n;
  }

  bool fill() {
    // Set only after a Fill that succeeded: later repetitions return here, and the class keeps the
    // 10,001 resources that the big enumerate expects, while a failed Fill is tried again.
    if (filled) return true;
    vq_class_action_rsp_2_t *r = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_class_action_bp_2(s, &r, &n, kClass, "Fill", nullptr, 0, nullptr);
    if (rc != 0 || !r || n < 1 || r[0].vq_error.vq_errnum != 0 || r[0].vq_sd_count < 1) {
      if (r) vq_free_response_1(r);
      return false;
    }
    vq_free_response_1(r);
    filled = true;
    return true;
  }

  void stop() {
    // The teardown runs from the client inwards: the session, the toy, then the broker with its
    // master, and last whatever still runs under the root. Only then is the directory removed, so
    // that no process is still using it.
    if (s) vq_end_session_1(s);
    s = 0;
    if (master > 0) sh(bin("sxmctl") + " stop " + kRm);
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    // An empty root means that mkdtemp never succeeded; neither the process sweep nor the removal
    // may run without a path. Setting VN_KEEP_ROOT leaves the directory in place for inspection.
    if (!root.empty()) {
      vn_e2e::end_processes_of_root(root);  // whatever was started under this run root
      if (!getenv("VN_KEEP_ROOT")) sh("rm -rf " + root);
    }
    root.clear();
  }
};

Node g_node;
void stop_node() { g_node.stop(); }
bool up(benchmark::State &st) {
  // The library calls a benchmark function several times, for calibration and for repetitions, so
  // the outcome is remembered, failure included. The exit handler is registered before start() so
  // that a start that fails half way is cleaned up too; being registered after g_node was
  // constructed, it runs before g_node's destructor.
  static int state = 0;  // 1 up, -1 failed: started once for the whole run
  if (!state) {
    std::atexit(stop_node);
    state = g_node.start() ? 1 : -1;
    if (state < 0) std::fprintf(stderr, "the broker or the toy did not start (run root %s)\n", g_node.root.c_str());
  }
  if (state < 0) st.SkipWithError("broker or toy manager did not start");
  return state > 0;
}

// Message sizes left by the cases that go through kvqd for the echo cases registered after them.
// Zero means that the measuring case has not completed, for example when a filter left it out, and
// echo_round_trip then reports an error.
size_t g_enum_req, g_enum_rsp, g_big_req, g_big_rsp, g_get_req, g_get_rsp;

size_t rsp_size(const std::vector<vq::Record> &out) {
  // Counts 32 bytes besides the records: one record of 100 bytes gives 132.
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
  // The count is checked in each iteration, so a short or failed answer ends the case instead of
  // being timed as a quick one.
  const long want = big ? 10001 : 1;
  std::vector<vq::Record> out;
  for (auto _ : st) {
    long got = g_node.enumerate(out);
    if (got != want) {
      std::fprintf(stderr, "enumerate: %ld resources, %zu records, first error 0x%x\n", got, out.size(),
                   out.empty() ? 0 : out[0].u32(32));
      st.SkipWithError("enumerate failed");
      return;
    }
  }
  // The request is built a second time after the timed loop, only to learn its size; the response
  // size comes from the last iteration's records, still in out.
  vq::wire::Bytes e;
  vq::wire::enumerate(e, kClass, nullptr);
  (big ? g_big_req : g_enum_req) = vq::build_message(22, 1, 0, {{e}}).size();
  (big ? g_big_rsp : g_enum_rsp) = rsp_size(out);
  st.counters["req_bytes"] = double(big ? g_big_req : g_enum_req);
  st.counters["rsp_bytes"] = double(big ? g_big_rsp : g_enum_rsp);
}

void echo_round_trip(benchmark::State &st, size_t req, size_t rsp, int hops) {
  if (!req) {
    st.SkipWithError("run the kvqd case first (it measures the sizes)");
    return;
  }
  // The echo processes are started before the loop, so their start is not part of the measured
  // time.
  bench_io::EchoPath path;
  if (!path.start(req, rsp, hops)) {
    st.SkipWithError("echo processes");
    return;
  }
  for (auto _ : st)
    if (!path.round_trip()) {
      st.SkipWithError("echo failed");
      break;
    }
}

void BM_EnumerateOneThroughToy(benchmark::State &st) { enumerate_through_toy(st, false); }
BENCHMARK(BM_EnumerateOneThroughToy)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_UnixRoundTripOfEnumerateOne(benchmark::State &st) { echo_round_trip(st, g_enum_req, g_enum_rsp, 1); }
BENCHMARK(BM_UnixRoundTripOfEnumerateOne)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_TwoHopEchoOfEnumerateOne(benchmark::State &st) { echo_round_trip(st, g_enum_req, g_enum_rsp, 2); }
BENCHMARK(BM_TwoHopEchoOfEnumerateOne)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetAttributesThroughToy(benchmark::State &st) {
  if (!up(st)) return;
  bench_io::time_get(st, g_node.s, g_node.h, "Value", g_get_req, g_get_rsp);
}
BENCHMARK(BM_GetAttributesThroughToy)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
void BM_TwoHopEchoOfGet(benchmark::State &st) { echo_round_trip(st, g_get_req, g_get_rsp, 2); }
BENCHMARK(BM_TwoHopEchoOfGet)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// ---- notifications: OpState flips 1,000 times per toy action; each flip is an event or a
// re-arm event for a registration on OpState == 1 (re-armed on OpState == 0) ----

std::atomic<long> g_events{0};
// The registration outlives the benchmark call: repetitions reuse it, and a failed one is not
// tried again. Another registration with the same callback would count each flip more than once.
vq_reg_id_t g_reg = 0;
bool g_reg_failed = false;
// Has to equal the flips of one Burst action, since the notification cases wait for or compare
// with this number. The socket anchors use it as their batch size, so the item rates compare
// directly.
constexpr int kFlips = 1000;
// The toy's message of one State value: stream head, offset entry, the 0x2005 with one entry.
constexpr size_t kNoteBytes = 16 + 8 + 32 + 16;

void on_event(vq_sess_hndl_t, vq_event_2_t *e, void *) {
  // Only events without an error count; an error event leaves the count short, and dispatch_until
  // then runs into its limit.
  if (e && e->vq_error.vq_errnum == 0) ++g_events;
  vq_free_response_1(e);
}

bool dispatch_until(long want, std::chrono::milliseconds limit) {
  // want is an absolute value of g_events, not an increment: with 3,000 events counted, a caller
  // waiting for one burst passes 4,000. The sleep is skipped once the count is reached, so it does
  // not lengthen the timed part after the last event. The count is read again at the end, so
  // events taken by the last dispatch still count.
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
    // Monitoring at the toy starts after the reply (kvqd asks the toy for the match set first):
    // the immediate evaluation's event says it runs, before any flip is timed.
    int rc = vq_reg_event_select_bp_2(g_node.s, &r, VQ_REG_OPTS_REARM_EVENT | VQ_REG_OPTS_IMMED_EVAL, kClass,
                                      "Name == \"b1\"", attrs, 0,
                                      "OpState == 1", "OpState == 0", on_event, nullptr);
    if (rc != 0 || !r || r->vq_error.vq_errnum != 0) {
      g_reg_failed = true;
      std::fprintf(stderr, "registration: rc %d error 0x%x %s\n", rc, r ? r->vq_error.vq_errnum : 0,
                   r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    } else {
      g_reg = r->vq_reg_id;
      if (!dispatch_until(1, std::chrono::milliseconds(10000))) {
        g_reg_failed = true;
        std::fprintf(stderr, "registration: no immediate evaluation within 10 s\n");
      }
      // The event of the immediate evaluation is not a flip, so the count starts again from zero
      // before the first burst.
      g_events = 0;
    }
    // Freed only here because the error text printed above belongs to the response.
    if (r) vq_free_response_1(r);
  }
  if (g_reg_failed) {
    st.SkipWithError("the event registration failed");
    return;
  }
  // Once a burst has come up short, the remaining repetitions are skipped at once instead of each
  // waiting out the 5 s limit.
  static bool none_came = false;
  if (none_came) {
    st.SkipWithError("no event reached the client through kvqd (see the first repetition)");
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
    // The flips alternate between 1 and 0, so about half of the thousand arrive as events and half
    // as re-arm events. Both reach on_event, because the registration asks for re-arm events;
    // without that option the count would stop near 500.
    if (!dispatch_until(before + kFlips, std::chrono::milliseconds(5000))) {
      std::fprintf(stderr, "notifications: %ld of %d flips reached the client as events\n", g_events.load() - before,
                   kFlips);
      none_came = true;
      st.SkipWithError("not every flip reached the client as an event within 5 s");
      return;
    }
    got += g_events.load() - before;
  }
  st.SetItemsProcessed(got);
}
BENCHMARK(BM_NotificationsThroughToy)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// ---- the manager's leg alone: the toy run by a minimal broker of this program, which binds
// the class, starts OpState on one resource and reads every notification of a burst ----

std::vector<uint8_t> command(uint16_t code, const vn::Writer &fields) {
  vn::Writer w(vn::host_order());
  // The length covers the 8-byte head and is rounded up to a multiple of 8: 12 bytes of fields
  // give 24, the last 4 of them zeros. A command without fields is 8 bytes.
  size_t n = (8 + fields.size() + 7) & ~size_t(7);
  w.u32(uint32_t(n)).u16(code).u16(0).bytes(fields.data()).zeros(n - 8 - fields.size());
  return w.take();
}

// Takes 16 bytes in the message: these fields and a zero word. The leg uses kind 2 with the class
// id 32 in id0 for class commands, and kind 3 with the token from the resource bind for commands
// to b1.
struct Target {
  uint16_t kind, first;
  uint32_t id0, id1;
};

// A command message: header, locale, targets, commands (the broker's layout).
std::vector<uint8_t> command_msg(uint32_t tracking, const std::vector<Target> &ts, const std::vector<uint8_t> &cmd) {
  static const char locale[] = "C\0\0\0\0\0\0";
  // Offsets follow from the 64-byte header: the locale takes 8 bytes with its terminator, so the
  // targets start at 72 and, with one target, the command at 88.
  const uint32_t L = sizeof locale, toff = 64 + L, coff = toff + 16 * uint32_t(ts.size());
  uint32_t total = coff + uint32_t(cmd.size());
  // Rounds up to a multiple of 8 through unsigned wrap-around: for 100, -total % 8 is 4, which
  // gives 104; a multiple of 8 stays as it is.
  total += -total % 8;
  vn::Writer w(vn::host_order());
  // The first word holds the message kind in its top byte and the length in the lower 24 bits, the
  // same split that next() undoes, so a message must stay below 16 MiB.
  w.u32((2u << 24) | total).u32(tracking).u32(0).u32(0).u32(uint32_t(ts.size())).u32(1).u32(0).u32(L);
  w.u32(0xFFFFFFFFu).u32(0).u32(64).u32(0).u32(toff).u32(0).u32(coff).u32(0);
  w.bytes(locale, L);
  for (const Target &t : ts) w.u16(t.kind).u16(t.first).u32(t.id0).u32(t.id1).u32(0);
  w.bytes(cmd.data(), cmd.size()).zeros(total - w.size());
  return w.take();
}

std::vector<uint8_t> stream_of(const std::vector<uint8_t> &m) {
  // Wraps one message in the framing that next() reads: a 16-byte head with the total length at 0
  // and the message count at 8, then one 8-byte offset entry pointing to byte 24, where the
  // message starts.
  vn::Writer w(vn::host_order());
  w.u32(uint32_t(24 + m.size())).u8(1).u8(2).u8(2).u8(0).u32(1).u32(0).u32(24).u32(0).bytes(m.data(), m.size());
  return w.take();
}

// The per-manager class file with the one class, as the broker writes it.
std::vector<uint8_t> class_file(uint16_t cid, const std::string &name) {
  // The strings are padded to 4 bytes so that the file is a whole number of words, as the checksum
  // loop below needs. They follow 48 bytes of header and index and the 32-byte class row, hence
  // the offset 48 + 32.
  vn::Writer strings(vn::host_order());
  strings.cstr(name).align(4);
  vn::Writer w(vn::host_order());
  w.u32(uint32_t(48 + 32 + strings.size() - 4)).u32(0).u32(0x464D5431).u32(0).u32(uint32_t(time(nullptr))).u32(0);
  w.u32(1).u16(cid).u16(0).u32(48 + 32).u32(0).u16(1).u16(32).u32(0);
  w.u16(cid).u16(0).u16(uint16_t(name.size() + 1)).u16(0).u32(0).u32(0).u16(0).zeros(6).u32(0).u32(0);
  w.bytes(strings.data());
  std::vector<uint8_t> f = w.take();
  // The checksum is the XOR of all words except its own at offset 4, so it is computed last, over
  // the finished bytes. With it stored, the XOR of the whole file is zero.
  uint32_t sum = vn::load_u32(f.data(), vn::host_order());
  for (size_t at = 8; at + 4 <= f.size(); at += 4) sum ^= vn::load_u32(f.data() + at, vn::host_order());
  vn::store_u32(f.data() + 4, sum, vn::host_order());
  return f;
}

bool unix_sock(const std::string &path, bool listen_on, int &fd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to fit with its terminator. On a later failure fd may already hold an open
  // socket; it belongs to the caller, and Leg::stop() closes it.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (listen_on) return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0;
  return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Plays the broker towards one toy process: start() brings the toy to the point where b1 is
// monitored, then burst() and enumerate() exchange one command at a time over c. The class bind
// goes out with tracking number 0, the later commands count up from 1.
struct Leg {
  std::string root;
  pid_t toy = -1;
  int srv = -1, c = -1;
  uint32_t token = 0, tracking = 1;
  // Messages of the last stream read that were not handed out yet. next() reads another stream
  // only when this is empty, which keeps the order of arrival.
  std::vector<std::vector<uint8_t>> pending;

  std::string path(const std::string &rel) const { return root + rel; }

  // One message of the manager (kind, code), read through the stream's offset table.
  bool next(std::vector<uint8_t> &m) {
    // A loop rather than a single read, because a stream with a count of 0 adds nothing and the
    // next one has to be read.
    while (pending.empty()) {
      uint8_t hdr[16];
      if (!read_full(c, hdr, 16)) return false;
      vn::Reader h(hdr, 16, vn::host_order());
      uint32_t total = 0, count = 0;
      // The lower bound keeps total - 16 from wrapping around below; the upper one, 64 MiB, limits
      // what a bad length can make this allocate.
      if (!h.u32(total) || !h.seek(8) || !h.u32(count) || total < 16 || total > (64u << 20)) return false;
      std::vector<uint8_t> s(total);
      std::memcpy(s.data(), hdr, 16);
      if (!read_full(c, s.data() + 16, total - 16)) return false;
      vn::Reader r(s.data(), s.size(), vn::host_order());
      for (uint32_t i = 0; i < count; ++i) {
        // Each message must lie inside the stream and have at least 8 bytes, enough for the kind
        // in its first word and the code at byte 4.
        uint32_t off = 0, word = 0;
        if (!r.peek_at(16 + 8 * size_t(i), off) || !r.peek_at(off, word) || (word & 0xFFFFFF) < 8 ||
            off + (word & 0xFFFFFF) > total)
          return false;
        pending.emplace_back(s.begin() + off, s.begin() + off + (word & 0xFFFFFF));
      }
    }
    m = std::move(pending.front());
    pending.erase(pending.begin());
    return true;
  }
  static uint16_t code_of(const std::vector<uint8_t> &m) {
    uint16_t v = 0;
    vn::Reader(m.data(), m.size(), vn::host_order()).peek_at(4, v);
    return v;
  }
  static uint8_t kind_of(const std::vector<uint8_t> &m) { return m.size() > 3 ? m[3] : 0; }
  bool send(uint32_t trk, const std::vector<Target> &ts, const std::vector<uint8_t> &cmd) {
    std::vector<uint8_t> s = stream_of(command_msg(trk, ts, cmd));
    return write_full(c, s.data(), s.size());
  }
  // The response `code` (notifications on the way counted into *notes).
  bool answer(uint16_t code, std::vector<uint8_t> &r, long *notes = nullptr) {
    // Messages of kind 1 are passed over while waiting, and those with code 0x2005 are counted
    // when the caller asks. The first message of another kind decides the result. Tracking numbers
    // are not compared, so a command's answer has to be read before the next command is sent.
    for (;;) {
      if (!next(r)) return false;
      if (kind_of(r) == 1) {
        if (notes && code_of(r) == 0x2005) ++*notes;
        continue;
      }
      return code_of(r) == code;
    }
  }

  bool start() {
    auto no = [](const char *step) {
      std::fprintf(stderr, "broker leg: %s failed\n", step);
      return false;
    };
    char t[] = "/dev/shm/vn_rmf_leg_XXXXXX", t2[] = "/tmp/vn_rmf_leg_XXXXXX";
    const char *d = mkdtemp(t);
    if (!d) d = mkdtemp(t2);
    if (!d) return no("run root");
    root = d;
    const std::string env = "VN_ROOT=" + root + " ";
    if (sh("mkdir -p " + path("/usr/sbin/vorn/cfg/rmdefs") + " " + path("/var/vn/cfg") + " " + path("/var/vn/IW/soc/vq")) ||
        sh(bin("vqcfg") + " -n " + source("tests/rmf/ZRQ.RMToy.cdefsrc") + " " + path("/usr/sbin/vorn/cfg/rmdefs/") + kClass +
           ".cdef"))
      return no("files");
    // 32 is the class id this leg assigns; the class bind, the targets and the upper half of 32u
    // << 16 below must use the same one.
    std::vector<uint8_t> cdb = class_file(32, kClass);
    std::ofstream(path("/var/vn/cfg/vq.") + kRm + ".cdb", std::ios::binary)
        .write(reinterpret_cast<const char *>(cdb.data()), std::streamsize(cdb.size()));
    // Must be listening before the fork, since the toy connects to this socket when it identifies
    // itself.
    if (!unix_sock(path("/var/vn/IW/soc/vq/rmsrv"), true, srv)) return no("rmsrv");
    toy = fork();
    if (toy == 0) {
      // Set only in the child: this process may still have g_node's root in VN_ROOT, which the
      // other cases need. For the same reason regaddrow-api below gets its root through the env
      // prefix.
      setenv("VN_ROOT", root.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      execl(bin("rm_toy").c_str(), "rm_toy", static_cast<char *>(nullptr));
      // _exit rather than exit, so that a failed exec does not run the exit handlers inherited
      // from the parent, which would stop g_node's broker.
      _exit(127);
    }
    pollfd p{srv, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return no("identification");
    int idc = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    uint8_t junk[512];
    // The identification is read to its end and dropped; nothing in it is needed here. Commands go
    // over a second connection, made below to the toy's own socket.
    while (idc >= 0 && read(idc, junk, sizeof junk) > 0) {
    }
    if (idc >= 0) close(idc);
    if (!unix_sock(path("/var/vn/IW/soc/vq/RM") + kRm + ".0", false, c)) return no("connect");
    vn::Writer hello(vn::host_order());
    hello.u32((1u << 24) | 24).u16(0x1001).u16(0).u16(0).u16(0).u32(0).u32(0).u16(1).u16(0);
    std::vector<uint8_t> s = stream_of(hello.data()), m;
    if (!write_full(c, s.data(), s.size()) || !next(m) || code_of(m) != 0x2002) return no("0x1001");
    vn::Writer bind;
    bind = vn::Writer(vn::host_order());
    bind.u32(1).u16(0).u16(32);
    if (!send(0, {{1, 0, 0, 0}}, command(0x4002, bind)) || !answer(0x4002, m)) return no("class bind");
    if (sh(env + bin("regaddrow-api") + " 'ZRQ/RMToy/Resources::ResourceHandle::0x0020 0x0000 0x00000009 0x00000008 "
                                        "0x00000007 0x00000006::Name::b1::Value::11'"))
      return no("regaddrow-api");
    uint32_t n = 0;
    vn_resource_handle_t h{};
    if (!send(tracking++, {{2, 0, 32, 0}}, command(0x4006, vn::Writer(vn::host_order()))) || !answer(0x4006, m) ||
        !vn::Reader(m.data(), m.size(), vn::host_order()).peek_at(48, n) || n != 1 || m.size() < 72)
      return no("enumerate");
    // The count is at 48 and the first handle at 52, ending at 72, which is why shorter answers
    // were refused above.
    std::memcpy(&h, m.data() + 52, sizeof h);
    vn::Writer rb(vn::host_order());
    rb.u32(1).bytes(&h, sizeof h).u32(1);
    if (!send(tracking++, {{2, 0, 32, 0}}, command(0x400B, rb)) || !answer(0x400B, m) ||
        !vn::Reader(m.data(), m.size(), vn::host_order()).peek_at(48 + 20, token))
      return no("resource bind");
    vn::Writer start(vn::host_order());
    start.u16(1).u16(0).u32(1).i32(1).i32(1);  // OpState, interval 1
    // From here on the toy reports OpState changes of b1, so burst() must not be called before
    // this step has succeeded.
    if (!send(tracking++, {{3, 0, token, 32u << 16}}, command(0x4020, start)) || !answer(0x4020, m))
      return no("start monitoring");
    return true;
  }

  // One Burst action: the notifications that came with it, or -1.
  long burst() {
    // The action's answer ends the count, so this relies on the toy sending a burst's
    // notifications ahead of it; one that came later would be missing here and be counted in the
    // next burst.
    vn::Writer a(vn::host_order());
    a.u32(0xFFFFFFFFu).u32(0).u32(8).u32(0).u32(11).u32(0).u32(0xFFFFFFFFu).u32(0);
    std::vector<uint8_t> m;
    long notes = 0;
    if (!send(tracking++, {{3, 0, token, 32u << 16}}, command(0x4011, a)) || !answer(0x4011, m, &notes)) return -1;
    return notes;
  }

  // Class action 7 of the toy (10,000 rows), then the resources one enumerate lists, or -1.
  long enumerate(bool fill) {
    std::vector<uint8_t> m;
    if (fill) {
      vn::Writer a(vn::host_order());
      a.u32(0xFFFFFFFFu).u32(0).u32(7).u32(0).u32(11).u32(0).u32(0xFFFFFFFFu).u32(0);
      if (!send(tracking++, {{2, 0, 32, 0}}, command(0x4011, a)) || !answer(0x4011, m)) return -1;
    }
    // The answer may come in several messages: their counts at 48 are added until one has the
    // lowest bit of the flags at 6 set. After the fill the sum is 10,001, the 10,000 new rows and
    // b1.
    if (!send(tracking++, {{2, 0, 32, 0}}, command(0x4006, vn::Writer(vn::host_order())))) return -1;
    long n = 0;
    for (;;) {
      uint32_t k = 0;
      uint16_t flags = 0;
      if (!answer(0x4006, m)) return -1;
      vn::Reader r(m.data(), m.size(), vn::host_order());
      if (!r.peek_at(48, k) || !r.peek_at(6, flags)) return -1;
      n += k;
      if (flags & 1) return n;
    }
  }

  void stop() {
    if (c >= 0) close(c);
    if (srv >= 0) close(srv);
    c = srv = -1;
    if (toy > 0) {
      kill(toy, SIGTERM);
      // Gives the toy about 5 s (100 times 50 ms) to end after SIGTERM. If the loop has reaped it,
      // the waitpid below returns -1, not 0, so SIGKILL is not sent to a pid that may be in use
      // again.
      for (int i = 0; i < 100 && waitpid(toy, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(toy, nullptr, WNOHANG) == 0) kill(toy, SIGKILL), waitpid(toy, nullptr, 0);
    }
    toy = -1;
    if (!root.empty() && !getenv("VN_KEEP_ROOT")) sh("rm -rf " + root);
    root.clear();
  }
};

Leg g_leg;
void stop_leg() { g_leg.stop(); }

void BM_NotificationsFromToyToBroker(benchmark::State &st) {
  static int state = 0;
  if (!state) {
    std::atexit(stop_leg);
    state = g_leg.start() ? 1 : -1;
  }
  if (state < 0) {
    st.SkipWithError("the toy did not come up under the broker leg");
    return;
  }
  long got = 0;
  for (auto _ : st) {
    long n = g_leg.burst();
    if (n != kFlips) {
      std::fprintf(stderr, "broker leg: %ld of %d notifications\n", n, kFlips);
      st.SkipWithError("not every flip came as a notification");
      return;
    }
    got += n;
  }
  st.SetItemsProcessed(got);
}
BENCHMARK(BM_NotificationsFromToyToBroker)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_EnumerateAllFromToyToBroker(benchmark::State &st) {
  // Only the first call runs the Fill action; calibration and repetitions then time the enumerate
  // alone. The leg itself comes from the notification case, and c stays -1 until that has
  // connected.
  static bool filled = false;
  if (!g_leg.c || g_leg.c < 0) {
    st.SkipWithError("run the notification case first (it starts the broker leg)");
    return;
  }
  if (!filled && g_leg.enumerate(true) != 10001) {
    st.SkipWithError("the toy's Fill action through the broker leg failed");
    return;
  }
  filled = true;
  for (auto _ : st) {
    if (g_leg.enumerate(false) != 10001) {
      st.SkipWithError("enumerate through the broker leg failed");
      return;
    }
  }
}
BENCHMARK(BM_EnumerateAllFromToyToBroker)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The anchors: as many one-way messages of the toy's notification size through Unix sockets,
// the last reader acknowledging each thousand (as the action's answer closes a burst); with
// two hops a relay process passes each message on, as kvqd stands between the toy and the
// client.
void unix_messages(benchmark::State &st, int hops) {
  std::vector<int> ends;  // writer's end, then the reader's
  std::vector<pid_t> kids;
  auto clean = [&] {
    for (int fd : ends)
      if (fd >= 0) close(fd);
    // The children hold inherited copies of the writer's end, so closing it here does not give
    // them an end of file; they are ended by signal and then reaped.
    for (pid_t p : kids) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  };
  int in_fd = -1, first = -1;
  // With one hop the writer's pair leads straight to the reader. With two, the relay reads from
  // the far end of the first pair and writes into the second, and in_fd moves on to the far end of
  // that one for the reader.
  for (int h = 0; h < hops; ++h) {
    int a[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0) {
      clean();
      st.SkipWithError("socketpair");
      return;
    }
    if (h == 0) first = a[0];
    else {
      // a relay between the previous pair's far end and this pair
      pid_t relay = fork();
      if (relay == 0) {
        close(a[1]);
        std::vector<uint8_t> m(kNoteBytes);
        uint8_t ack;
        for (;;) {
          for (int i = 0; i < kFlips; ++i)
            if (!read_full(in_fd, m.data(), m.size()) || !write_full(a[0], m.data(), m.size())) _exit(0);
          // The acknowledgement travels back through the relay after each batch, so writer, relay
          // and reader must agree on kFlips messages per batch; otherwise all of them would wait
          // on each other.
          if (!read_full(a[0], &ack, 1) || !write_full(in_fd, &ack, 1)) _exit(0);
        }
      }
      kids.push_back(relay);
      close(in_fd);
      close(a[0]);
    }
    in_fd = a[1];
  }
  pid_t reader = fork();
  if (reader == 0) {
    std::vector<uint8_t> in(kNoteBytes);
    uint8_t ack = 1;
    for (;;) {
      for (int i = 0; i < kFlips; ++i)
        if (!read_full(in_fd, in.data(), in.size())) _exit(0);
      if (!write_full(in_fd, &ack, 1)) _exit(0);
    }
  }
  kids.push_back(reader);
  close(in_fd);
  ends.push_back(first);
  std::vector<uint8_t> msg(kNoteBytes, 0x33);
  uint8_t ack;
  long sent = 0;
  for (auto _ : st) {
    for (int i = 0; i < kFlips; ++i)
      if (!write_full(first, msg.data(), msg.size())) {
        clean();
        st.SkipWithError("write failed");
        return;
      }
    // Waiting for the acknowledgement inside the iteration makes the time cover the arrival of the
    // whole batch at the last reader, not just its writing into socket buffers.
    if (!read_full(first, &ack, 1)) {
      clean();
      st.SkipWithError("no acknowledgement");
      return;
    }
    sent += kFlips;
  }
  st.SetItemsProcessed(sent);
  clean();
}
void BM_UnixMessagesOfNotificationSize(benchmark::State &st) { unix_messages(st, 1); }
BENCHMARK(BM_UnixMessagesOfNotificationSize)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
void BM_TwoHopMessagesOfNotificationSize(benchmark::State &st) { unix_messages(st, 2); }
BENCHMARK(BM_TwoHopMessagesOfNotificationSize)->UseRealTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// Registered after the cases that need a single resource: Fill leaves 10,001 in the class, and an
// enumerate expecting one would fail from then on.
void BM_EnumerateAllThroughToy(benchmark::State &st) { enumerate_through_toy(st, true); }
BENCHMARK(BM_EnumerateAllThroughToy)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
void BM_UnixRoundTripOfEnumerateAll(benchmark::State &st) { echo_round_trip(st, g_big_req, g_big_rsp, 1); }
BENCHMARK(BM_UnixRoundTripOfEnumerateAll)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
