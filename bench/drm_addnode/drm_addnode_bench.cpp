// Adding a node to a domain of three, and a 100 KiB configuration update, each beside its bare
// path in the same round (root only; a fresh rig "up 5 --domain 3" each round, nodes 1-3 in the
// domain, 4 and 5 machines beside it, the daemons of drm_addnode_daemon.cpp).
// - add: "kvqcreate-api ZRQ.PeerNode::Name::<node 4>" on the group leader, define to reply (the
//   whole add: harvest, proposal, commit, corosync reload, InitConfig); beside it, once the add
//   is committed everywhere: one Harvest round to node 4's test manager, a libgp_vs protocol of
//   the same phases and bytes between nodes 1-3 (the bytes of the configuration InitConfig
//   carried, the most the add's change stream holds), every node's corosync.conf written and
//   corosync reloaded, and node 4's corosync started up to a raw CPG member there joining.
// - update: 100 KiB through the leader's update protocol, request to commit, beside a libgp_vs
//   protocol of as many segments between the same nodes.
// Counters: medians over the rounds in milliseconds, the parts of the add's anchor, and each
// row's ratio (daemon / anchor; aims: add within 2, update within 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vn/drm_pgmsg.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_addnode.h"

namespace {

using Clock = std::chrono::steady_clock;
using vn_rig_addnode::Rig;

constexpr size_t kUpdateBytes = 100 * 1024;
constexpr int kMachine = 4;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string anchor_bin() { return vn_e2e::bin("drm_addnode_tools/drm_addnode_anchor"); }

// "us N" of an anchor step run in node `node`, in ms; negative when it failed (*out its output).
double anchor_step(const Rig& r, int node, const std::string& args, std::string* out) {
  vn_e2e::Cmd c = r.rig("exec " + std::to_string(node) + " " + anchor_bin() + " " + args + " 2>&1");
  *out = c.out;
  std::smatch m;
  static const std::regex us("(^|\n)us ([0-9]+)");
  if (c.code != 0 || !std::regex_search(c.out, m, us)) return -1;
  return std::atof(m[2].str().c_str()) / 1e3;
}

// A rig of the round's own under a fresh folder, down (and its folder gone) at the end.
struct Round {
  std::string top, why;
  Rig rig;
  bool up() {
    char tmpl[] = "/tmp/vnbench-XXXXXX";
    if (geteuid() != 0 || !mkdtemp(tmpl)) return why = "root needed", false;
    top = tmpl;
    setenv("VN_RIG_DIR", (top + "/rig").c_str(), 1);
    rig = Rig::of_env();
    if (rig.rig("up 5 --domain 3 >/dev/null 2>&1").code != 0 || !rig.mixed())
      return why = "no rig (root, network namespaces and corosync needed)", false;
    return true;
  }
  ~Round() {
    if (top.empty()) return;
    if (rig.up() && rig.rig("down >/dev/null 2>&1").code != 0) return;  // left to be taken down by hand
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

struct Times {
  double add = 0, harvest = 0, protocol = 0, conf = 0, join = 0, update = 0, bare_update = 0;
  int add_phases = 0, update_phases = 0;
};

// A gsprobe member of both bare groups on nodes 2 and 3 (it approves every phase).
bool bare_members(const Rig& r, std::vector<std::unique_ptr<vn_rig::Program>>& v) {
  for (int i : {2, 3}) {
    v.push_back(std::make_unique<vn_rig::Program>(i, vn_e2e::bin("gsprobe"), std::vector<std::string>{},
                                                  r.nd(i) + "/gsprobe.out"));
    v.back()->say("setup");
    v.back()->say("join vnbench:add 16");
    v.back()->say("join vnbench:upd 16");
  }
  return vn_e2e::eventually(
      [&] {
        for (auto& p : v) {
          const std::string o = p->output();
          size_t k = 0, n = 0;
          while ((k = o.find("rc join 0", k)) != std::string::npos) ++n, ++k;
          if (n < 2) return false;
        }
        return true;
      },
      30000);
}

int phases_of(const std::string& out) {
  std::smatch m;
  static const std::regex p("phases ([0-9]+)");
  return std::regex_search(out, m, p) ? std::atoi(m[1].str().c_str()) : 0;
}

// The update row: 100 KiB through the leader's protocol, request to commit, then the bare one.
std::string update_row(const Rig& r, Times& t) {
  const std::string req = r.root(1) + "/var/tmp/vnbench-update.req", rsp = r.root(1) + "/var/tmp/vnbench-update.rsp";
  const unsigned long long version = r.config_version(1);
  // The answer's FIFO open before the request, so that the daemon's answer wakes this at once.
  const int in = open(rsp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return "no answer FIFO (not the benchmark's daemon?)";
  std::string answer, out;
  auto t0 = Clock::now();
  std::ofstream(req) << kUpdateBytes << "\n";
  pollfd p{in, POLLIN, 0};
  if (poll(&p, 1, 120000) == 1) {
    char buf[64];
    const ssize_t n = read(in, buf, sizeof buf);
    if (n > 0) answer.assign(buf, size_t(n));
  }
  t.update = ms_since(t0);
  close(in);
  if (answer != "rc 0\n") return "update: " + (answer.empty() ? std::string("no answer") : answer);
  auto committed = [&] {
    for (int i = 1; i <= 3; ++i)
      if (r.config_version(i) != version + 1) return false;
    return true;
  };
  if (!vn_e2e::eventually(committed, 30000)) return "the update was not committed everywhere";
  t.bare_update = anchor_step(r, 1,
                              "protocol vnbench:upd " + std::to_string(domainrm::UpdateConfigRequest_NoTopology) + " " +
                                  std::to_string(kUpdateBytes),
                              &out);
  if (t.bare_update < 0) return "bare update protocol: " + out;
  t.update_phases = phases_of(out);
  return "";
}

// The add row: the daemon's define to reply, then its bare path once the add is committed.
std::string add_row(const Rig& r, std::unique_ptr<vn_rig::Program>& mgr, Times& t) {
  std::string out;
  const unsigned long long version = r.config_version(1);
  const std::string a4 = r.addr(kMachine);
  auto t0 = Clock::now();
  vn_e2e::Cmd c = r.in_root(1, vn_e2e::bin("kvqcreate-api") + " 'ZRQ.PeerNode::Name::" + a4 + "' 2>&1");
  t.add = ms_since(t0);
  if (c.code != 0) return "define: " + c.out;
  auto committed = [&] {
    for (int i = 1; i <= 3; ++i)
      if (r.config_version(i) != version + 1 ||
          r.rig("exec " + std::to_string(i) + " corosync-cmapctl -b nodelist.node").out.find("nodeid (u32) = 4") ==
              std::string::npos)
        return false;
    return true;
  };
  if (!vn_e2e::eventually(committed, 60000)) return "the add was not committed everywhere";
  const std::vector<vn_rig_addnode::Element> init = r.init_config(kMachine);
  if (init.size() < 10 || init[9].type != 3) return "no InitConfig on node 4";

  t.harvest = anchor_step(r, 1, "harvest " + a4 + " vnbench", &out);
  if (t.harvest < 0) return "bare harvest: " + out;
  t.protocol = anchor_step(
      r, 1, "protocol vnbench:add " + std::to_string(domainrm::UpdateConfigRequest_WithTopology) + " " + init[9].text,
      &out);
  if (t.protocol < 0) return "bare protocol: " + out;
  t.add_phases = phases_of(out);
  t0 = Clock::now();
  for (int i = 1; i <= 3; ++i) {
    const std::string path = vn_rig::corosync_conf(r.dir, i), text = vn_e2e::slurp(path);
    std::ofstream(path + ".new", std::ios::trunc) << text;
    if (text.empty() || std::rename((path + ".new").c_str(), path.c_str()) != 0)
      return "corosync.conf of node " + std::to_string(i);
  }
  c = r.rig("exec 1 corosync-cfgtool -R 2>&1");
  t.conf = ms_since(t0);
  if (c.code != 0) return "corosync reload: " + c.out;
  auto listener = std::make_unique<vn_rig::Program>(1, anchor_bin(), std::vector<std::string>{"listen", "4"},
                                                    r.nd(1) + "/anchor-listen.out");
  if (!vn_e2e::eventually([&] { return listener->output().find("ready") != std::string::npos; }, 20000))
    return "no raw member on node 1: " + listener->output();
  const std::string cfg = "/var/vn/" + r.domain() + "/cfg/machine.lst";
  if (vn_e2e::sh("mkdir -p $(dirname " + r.root(kMachine) + cfg + ") && cp " + r.root(1) + cfg + " " +
                 r.root(kMachine) + cfg)
          .code != 0)
    return "node 4's machine list";
  mgr.reset();
  t0 = Clock::now();
  const long long t0ns = static_cast<long long>(t0.time_since_epoch().count());
  vn_rig::Program raw(kMachine, "sh", {"-c", "until " + vn_e2e::bin("prmecho") + " raw; do sleep 0.02; done"},
                      r.nd(kMachine) + "/prmecho.out");
  // The rig's join starts node 4's corosync and then its gsd, which wants the domain files
  // InitConfig would have placed: only the corosync part counts here, the raw member's join.
  c = r.rig("join 4 2>&1");
  long long joined = 0;
  vn_e2e::eventually(
      [&] {
        std::smatch m;
        const std::string o = listener->output();
        static const std::regex j("joined ([0-9]+)");
        if (std::regex_search(o, m, j)) joined = std::atoll(m[1].str().c_str());
        return joined != 0;
      },
      30000);
  if (!joined) return "node 4's raw member did not join" + (c.code ? ": rig join: " + c.out : std::string());
  t.join = double(joined - t0ns) / 1e6;
  return "";
}

// One round on a rig of its own: the add row first (the update's 100 KiB would otherwise be part
// of the whole configuration InitConfig carries), then the update row whether or not the add
// went through. The round's own failure, or empty; each row's failure in *add_error,
// *update_error.
std::string round(Times& t, std::string* update_error, std::string* add_error) {
  Round rd;
  if (!rd.up()) return rd.why;
  const Rig& r = rd.rig;
  if (std::string e = r.form_domain(); !e.empty()) return "domain: " + e;
  std::string why;
  std::unique_ptr<vn_rig::Program> mgr = r.machine(kMachine, &why);
  if (!mgr) return why;
  std::vector<std::unique_ptr<vn_rig::Program>> members;
  if (!bare_members(r, members)) return "bare group members did not join";
  *add_error = add_row(r, mgr, t);
  *update_error = update_row(r, t);
  return "";
}

void BM_AddNodeAndUpdate(benchmark::State& state) {
  std::map<std::string, std::vector<double>> s;
  std::string update_error, add_error;
  for (auto _ : state) {
    Times t;
    std::string ue, ae;
    const std::string e = round(t, &ue, &ae);
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    if (ue.empty()) {
      s["update_ms"].push_back(t.update);
      s["update_anchor_ms"].push_back(t.bare_update);
      s["update_phases"].push_back(t.update_phases);
    } else if (update_error.empty()) {
      update_error = ue;
    }
    if (ae.empty()) {
      for (auto& [k, v] : std::map<std::string, double>{{"add_ms", t.add},
                                                      {"add_anchor_ms", t.harvest + t.protocol + t.conf + t.join},
                                                      {"harvest_ms", t.harvest},
                                                      {"protocol_ms", t.protocol},
                                                      {"conf_ms", t.conf},
                                                      {"join_ms", t.join},
                                                      {"add_phases", t.add_phases}})
        s[k].push_back(v);
    } else if (add_error.empty()) {
      add_error = ae;
    }
    state.SetIterationTime((ae.empty() ? t.add : t.update) / 1e3);
  }
  for (auto& [k, v] : s) state.counters[k] = median(v);
  auto row = [&](const char* what, const std::string& name, double aim, const std::string& error) {
    const double d = median(s[name + "_ms"]), a = median(s[name + "_anchor_ms"]);
    if (a > 0) {
      state.counters[name + "_ratio"] = d / a;
      std::printf("%s / bare (medians of %zu): %.1f / %.1f ms = %.2f (aim %.1f)\n", what, s[name + "_ms"].size(), d, a,
                  d / a, aim);
    }
    if (!error.empty()) std::printf("%s: a round failed: %s\n", what, error.c_str());
  };
  row("add node 4", "add", 2, add_error);
  row("100 KiB update", "update", 1.5, update_error);
}

// Five rounds, each on a rig of its own (the medians are over the rounds).
BENCHMARK(BM_AddNodeAndUpdate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  setenv("VN_DRM_DAEMON", VN_ADDNODE_DAEMON_STR, 1);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
