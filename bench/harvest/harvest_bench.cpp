// What a domain's creation asks of its nodes before it settles the members, on a rig of five
// machines in no domain ("rig up 5 --bare", scripts/bench; root only), this process in node 1:
// - BM_PrepHarvest: the four other machines as targets of one vector, prepared (names resolved,
//   duplicates looked for, each machine's host key fetched and put into node 1's trusted host
//   list) and harvested (the class action "Harvest" of every machine's configuration daemon),
//   as the creation does them;
// - BM_ToyAction (the anchor): the same four targets through the same kind of vector and the
//   same fan-out, each running the toy manager's no-op class action "Count" (tests/rmf/rm_toy).
// Medians of 5 repetitions; the ratio is printed at the end (aim: within 3).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drm_harvest.h"
#include "drm_parallel.h"
#include "drm_parallel_probe_op.h"
#include "vn/pd_prep.h"
#include "vn_bench_medians.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace {

constexpr int kNodes = 5;
constexpr unsigned kFanout = 32;  // the creation's default
constexpr const char* kToyClass = "ZRQ.RMToy";
constexpr const char* kToyRm = "ZRQ.ToyRM";

struct Bench {
  vn_rig::Own own;
  vn_rig_bare::Rig rig;
  bool tried = false, ok = false;
  std::string why;
  std::vector<std::string> addrs;  // nodes 2 to 5
};

// The toy manager in a node's image: its class id beside the installed ones, its class
// definition compiled, its ".mdef" naming the node's controller, and defined there.
bool installToy(const vn_rig_bare::Rig& r, int i) {
  const std::string cfg = r.root(i) + "/usr/sbin/vorn/cfg", defs = cfg + "/rmdefs";
  if (vn_e2e::slurp(cfg + "/vn_class_ids").find(kToyClass) == std::string::npos)
    std::ofstream(cfg + "/vn_class_ids", std::ios::app) << kToyClass << " 0x70\n";
  if (vn_e2e::sh(vn_e2e::bin("vqcfg") + " -n " + vn_e2e::source("tests/rmf/ZRQ.RMToy.cdefsrc") + " " + defs + "/" +
                 kToyClass + ".cdef >/dev/null 2>&1")
          .code != 0)
    return false;
  std::string mdef = vn_e2e::slurp(vn_e2e::source(std::string("tests/rmf/") + kToyRm + ".mdef"));
  mdef = std::regex_replace(mdef, std::regex("@SXMCTL@"), vn_e2e::bin("sxmctl"));
  mdef = std::regex_replace(mdef, std::regex("ShutdownIdleTime=\\d+"), "ShutdownIdleTime=3600");
  if (mdef.empty() || !(std::ofstream(defs + "/" + kToyRm + ".mdef") << mdef)) return false;
  return r.ctl(i, std::string("add ") + kToyRm + " " + r.script + " -a 'node-exec " + r.nd(i) + " " +
                      vn_e2e::bin("rm_toy") + "' -r no")
             .code == 0;
}

Bench& held() {
  static Bench b;
  return b;
}

// The rig, brought up by the first row that asks.
Bench& bench() {
  Bench& b = held();
  if (b.tried) return b;
  b.tried = true;
  if (!b.own.up(VN_SOURCE_DIR_STR, kNodes, "--bare")) return b.why = "no rig (root and network namespaces needed)", b;
  b.rig = vn_rig_bare::Rig::of_env();
  for (int i = 1; i <= kNodes; ++i)
    if (!b.rig.prepare_bare(i) || !installToy(b.rig, i)) return b.why = "node " + std::to_string(i) + ": kit", b;
  if (!b.rig.start_all()) return b.why = "kvqd and vncas", b;
  for (int i = 2; i <= kNodes; ++i) {
    if (!b.rig.start(i, "ZRQ.DomainRM") ||
        !vn_e2e::eventually([&] { return b.rig.drm_status(i).find("Offline") != std::string::npos; }, 60000))
      return b.why = "node " + std::to_string(i) + ": configuration daemon", b;
    if (!vn_e2e::eventually([&] { return b.rig.listening(i); }, 60000))
      return b.why = "node " + std::to_string(i) + ": kvqd", b;
    b.addrs.push_back(b.rig.addr(i));
  }
  if (!b.own.enter(1)) return b.why = "cannot enter node 1", b;
  b.ok = true;
  return b;
}

void BM_PrepHarvest(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    domainrm::KVQTargetVector v;
    std::vector<domainrm::HarvestInfo*> targets;
    for (const std::string& a : b.addrs) {
      auto* h = new domainrm::HarvestInfo(a.c_str());
      v.addTarget(h);
      h->addIpAddr(a.c_str(), domainrm::IPADDR_ORDINARY);
      targets.push_back(h);
    }
    v.setFanout(kFanout);
    domainrm::prepareTargets(&v, 0);
    vn_resource_handle_t none{};
    domainrm::HarvestInfoParms p;
    p.op = domainrm::HARVEST_OP_HARVEST;
    p.pDomainName = "vnbench";
    p.pRH = &none;
    p.u.harvest = {12347, 12348, 657};
    domainrm::runHarvestInfo(v, p, "HarvestRemoteNodes");
    for (auto* h : targets)
      if (!h->hasBeenHarvested()) return state.SkipWithError(("not harvested: " + std::string(h->getName())).c_str());
  }
}

void BM_ToyAction(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    domainrm::KVQTargetVector v;
    std::vector<drm_probe::ProbeOp*> ops;
    for (const std::string& a : b.addrs) {
      const char* addr = a.c_str();
      auto* op = new drm_probe::ProbeOp(addr, 0, &addr, 1);
      op->cls = kToyClass;
      op->action = "Count";
      op->withInput = false;
      v.addTarget(op);
      ops.push_back(op);
    }
    v.setFanout(kFanout);
    v.doParallelOperation(nullptr, "bench");
    for (auto* op : ops)
      if (op->records != 1) return state.SkipWithError(("the toy action failed: " + std::string(op->getName())).c_str());
  }
}

BENCHMARK(BM_PrepHarvest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ToyAction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("VN_BIN_DIR", VN_BIN_DIR_STR, 1);
  setenv("VN_SOURCE_DIR", VN_SOURCE_DIR_STR, 1);
  ::signal(SIGPIPE, SIG_IGN);
  const int rc = vn_bench::run_with_medians(argc, argv, [](const vn_bench::Medians& m) {
    auto h = m.find("BM_PrepHarvest"), t = m.find("BM_ToyAction");
    if (h != m.end() && t != m.end() && t->second > 0)
      std::printf("\nprepTargets + harvest of 4 / toy class action on 4 (medians of 5): %.3g / %.3g ms = %.2f (aim 3)\n",
                  h->second, t->second, h->second / t->second);
  });
  if (!held().own.dir().empty()) held().own.down();
  return rc;
}
