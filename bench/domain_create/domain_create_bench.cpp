// A domain created on 3 and on 5 machines in no domain, beside its bare share, in the same round
// (root only; one bare rig per size, "up N --bare", each machine marked for whole creations as
// the creation rigs mark them, the daemons of tests/support/drm_rig_daemon.cpp):
// - create: "kvqcreate-api ZRQ.PeerDomain" in node 1 naming every machine, until it answers
//   (a new name each round; the domains stay, offline);
// - anchor: from node 1 one ping round and one round of the no-op class action
//   "GetDomainState" to every machine's daemon through the parallel-operation engine
//   (bench/drm_online's tool, its program started the same way), plus one apply and commit of a
//   change stream as large as what the creation committed on a seeded machine (its tables and
//   machine list), here in a private root.
// Counters: medians over 5 rounds in milliseconds, the parts of the anchor, where node 1's
// daemon spent the creation (from its trace), the ratio (create / anchor; aim within 3) and the
// load average of the round's start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vn/files.h"
#include "vn/rmf_core.h"
#include "vn/rmf_verupd.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace {

using Clock = std::chrono::steady_clock;
using vn_rig_bare::Rig;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A bare rig of `nodes` of the benchmark's own (down, its folder gone, at the end), every
// machine's broker and daemon running.
struct OwnRig {
  vn_rig::Own own;
  Rig rig;
  std::string why;
  bool up(int nodes) {
    if (!own.up(VN_SOURCE_DIR_STR, nodes, "--bare")) return why = "no rig (root and network namespaces needed)", false;
    rig = Rig::of_env();
    for (int i = 1; i <= nodes; ++i) {
      if (!rig.prepare_bare(i)) return why = "node " + std::to_string(i) + ": kit", false;
      rig.cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
      rig.cfg(i, "rig.commit", "1");
    }
    if (!rig.start_all()) return why = "kvqd and vncas", false;
    for (int i = 1; i <= nodes; ++i)
      if (!rig.start(i, "ZRQ.DomainRM") ||
          !vn_e2e::eventually([&] { return rig.drm_status(i).find("Offline") != std::string::npos; }, 60000) ||
          !vn_e2e::eventually([&] { return rig.listening(i); }, 60000))
        return why = "node " + std::to_string(i) + ": configuration daemon", false;
    return true;
  }
  ~OwnRig() { own.down(); }
};

std::string names(const Rig& r) {
  std::string n;
  for (int i = 1; i <= r.nodes(); ++i) n += (n.empty() ? "" : ",") + r.addr(i);
  return n;
}

// kvqcreate-api in node 1; its wall time, or an error text.
std::string create(const Rig& r, const std::string& name, double& ms) {
  const std::string op = "ZRQ.PeerDomain::Name::" + name + "::::(VN_CHAR_PTR_ARRAY)::{" + names(r) +
                         "}::(VN_UINT32_ARRAY)::{}::(VN_UINT32)::0";
  const auto t0 = Clock::now();
  const vn_e2e::Cmd c =
      r.rig("exec 1 env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqcreate-api") + " -D '|' '" + op + "' 2>&1");
  ms = ms_since(t0);
  if (c.code != 0 || c.out.find("2632-") != std::string::npos) return "kvqcreate-api " + name + ": " + c.out;
  return "";
}

// The bare round in node 1 to every machine; its wall time and the tool's own figures.
std::string round(const Rig& r, double& ms, double& ping) {
  std::string args = vn_e2e::bin("drm_online_tools/drm_online_anchor") + " round";
  for (int i = 1; i <= r.nodes(); ++i) args += " " + r.addr(i);
  const auto t0 = Clock::now();
  const vn_e2e::Cmd c = r.rig("exec 1 " + args + " 2>&1");
  ms = ms_since(t0);
  std::smatch m;
  static const std::regex line("(^|\n)us ([0-9]+) ping ([0-9]+) error-answers 0");
  if (c.code != 0 || !std::regex_search(c.out, m, line)) return "bare round: " + c.out;
  ping = double(std::atoll(m[3].str().c_str())) / 1e3;
  return "";
}

// What the creation committed on a seeded machine: its domain's tables and machine list.
size_t committedBytes(const Rig& r, const std::string& name) {
  const std::string dir = r.root(2) + "/var/vn/" + name;
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/registry/local_tree", ec))
    if (e.path().filename().string().rfind("ZRQ,", 0) == 0) n += size_t(e.file_size(ec));
  return n + size_t(std::filesystem::file_size(dir + "/cfg/machine.lst", ec));
}

// Where node 1's daemon spent a creation, from its trace (milliseconds between the markers the
// creation writes): the request's checks, key queries and harvest ("harvest"), the local
// set-up, the topology change (the builder included), the local commit, the seeding round and
// the rest to the end of the request. Empty when a marker is missing.
std::map<std::string, double> phases(const Rig& r, const std::string& name) {
  const std::string t = r.trace(1);
  const size_t from = t.find("defineResource: Name=" + name + " ");
  if (from == std::string::npos) return {};
  const char* marks[] = {"_DRDid=0x000000b0", "_DRDid=0x000000c0", "_DRDid=0x000000c1",
                         "updateTopologyConfig leave", "doParallelOperation InitConfigRemoteNodes",
                         "_DRDid=0x000000b1"};
  const char* names[] = {"harvest", "setup", "topology", "commit", "seeding"};
  std::vector<double> at;
  size_t pos = t.rfind('\n', t.rfind("_DRDid=0x000000b0", from));
  for (const char* m : marks) {
    const size_t hit = t.find(m, at.empty() ? pos : pos + 1);
    if (hit == std::string::npos) return {};
    pos = t.rfind('\n', hit) + 1;
    int h = 0, mi = 0;
    double sec = 0;
    if (std::sscanf(t.c_str() + pos, " %d:%d:%lf", &h, &mi, &sec) != 3) return {};
    at.push_back((h * 3600 + mi * 60) * 1e3 + sec * 1e3);
  }
  std::map<std::string, double> out;
  for (size_t k = 0; k + 1 < at.size(); ++k) out[names[k]] = at[k + 1] - at[k];
  out["daemon"] = at.back() - at.front();
  return out;
}

// One change stream of `bytes` (a file replaced) applied and committed in a private root.
class StreamCommit {
 public:
  explicit StreamCommit(size_t bytes) {
    char tmpl[] = "/tmp/vnbench-commit-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    const char* was = std::getenv("VN_ROOT");
    saved_ = was ? was : "";
    setenv("VN_ROOT", root_.c_str(), 1);
    vuva_ = std::make_unique<vorn_rmf::core::RMVuva>("ZRQ.BenchCreateRM", 3, nullptr);
    vu_ = std::make_unique<vorn_rmf::core::RMVerUpd>(kObjs, 1, vuva_.get(), "benchdomain");
    std::vector<uint8_t> content(bytes);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t('a' + i % 26);
    const std::string src = root_ + "/content";
    if (vn::write_file_atomic(src, content) != 0) return;
    vu_->replaceFile(1, src.c_str(), nullptr);
    void* b = nullptr;
    uint32_t n = 0;
    vu_->getUpdates(&b, &n);
    stream_.assign(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + n);
    std::free(b);
    vu_->clearUpdates();
  }
  ~StreamCommit() {
    vu_.reset();
    if (vuva_) vuva_->cleanup();
    vuva_.reset();
    if (saved_.empty())
      unsetenv("VN_ROOT");
    else
      setenv("VN_ROOT", saved_.c_str(), 1);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ready() const { return !stream_.empty(); }
  double commit() {
    const auto t0 = Clock::now();
    vu_->applyUpdates(stream_.data(), uint32_t(stream_.size()));
    vu_->commitUpdates(stream_.data(), uint32_t(stream_.size()));
    return ms_since(t0);
  }

 private:
  static constexpr vorn_rmf::core::RMVuObject kObjs[] = {{vorn_rmf::core::RM_VU_FILE, 1, "/var/vn/%1$s/cfg/machine.lst"}};
  std::string root_, saved_;
  std::unique_ptr<vorn_rmf::core::RMVuva> vuva_;
  std::unique_ptr<vorn_rmf::core::RMVerUpd> vu_;
  std::vector<uint8_t> stream_;
};

void BM_DomainCreate(benchmark::State& state) {
  const int nodes = int(state.range(0));
  OwnRig own;
  if (!own.up(nodes)) return state.SkipWithError(own.why.c_str());
  const Rig& r = own.rig;
  // Untimed first creation: each machine's host key fetched and trusted once, as a second
  // creation on the same machines finds it; it gives the committed size.
  double ms = 0;
  const std::string first = "bench" + std::to_string(nodes) + "w";
  if (std::string e = create(r, first, ms); !e.empty()) return state.SkipWithError(e.c_str());
  const size_t bytes = committedBytes(r, first);
  if (!bytes) return state.SkipWithError("nothing committed on node 2");
  StreamCommit commit(bytes);
  if (!commit.ready()) return state.SkipWithError("no change stream");
  std::map<std::string, std::vector<double>> s;
  std::string error;
  int k = 0;
  for (auto _ : state) {
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) s["load1"].push_back(load[0]);
    double roundMs = 0, ping = 0, created = 0;
    std::string e = round(r, roundMs, ping);
    const double commitMs = e.empty() ? commit.commit() : 0;
    const std::string name = "bench" + std::to_string(nodes) + "r" + std::to_string(k++);
    if (e.empty()) e = create(r, name, created);
    if (e.empty()) {
      state.PauseTiming();
      for (const auto& [phase, ms] : phases(r, name)) s["in_" + phase + "_ms"].push_back(ms);
      state.ResumeTiming();
    }
    if (!e.empty()) {
      error = e;
      state.SkipWithError("a round failed (see the output)");
      break;
    }
    s["round_ms"].push_back(roundMs);
    s["ping_ms"].push_back(ping);
    s["commit_ms"].push_back(commitMs);
    s["anchor_ms"].push_back(roundMs + commitMs);
    s["create_ms"].push_back(created);
    state.SetIterationTime(created / 1e3);
  }
  for (auto& [key, v] : s) state.counters[key] = median(v);
  state.counters["stream_bytes"] = double(bytes);
  const double d = median(s["create_ms"]), a = median(s["anchor_ms"]);
  if (a > 0 && d > 0) {
    state.counters["ratio"] = d / a;
    std::printf("%d nodes create / anchor (medians of %zu): %.1f / %.1f ms = %.2f (aim 3.0); anchor: round %.1f "
                "(ping %.1f), commit of %zu bytes %.2f; load %.2f\n",
                nodes, s["create_ms"].size(), d, a, d / a, median(s["round_ms"]), median(s["ping_ms"]), bytes,
                median(s["commit_ms"]), median(s["load1"]));
  }
  if (!s["in_daemon_ms"].empty())
    std::printf("%d nodes create in node 1's daemon (medians): %.1f ms: harvest %.1f, set-up %.1f, topology %.1f, "
                "commit %.1f, seeding %.1f\n",
                nodes, median(s["in_daemon_ms"]), median(s["in_harvest_ms"]), median(s["in_setup_ms"]),
                median(s["in_topology_ms"]), median(s["in_commit_ms"]), median(s["in_seeding_ms"]));
  if (!error.empty()) std::printf("%d nodes: a round failed: %s\n", nodes, error.c_str());
}

// Five rounds on each size's rig (the medians are over the rounds).
BENCHMARK(BM_DomainCreate)->Arg(3)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
