// The parallel ping on the multi-node rig: node 1 (this process's pinging thread in node 1's
// network namespace) pings every address of the other nodes (one on each link) through one
// PingCollection with its defaults, while the rig's faults cut nodes off. A cut node's
// addresses end PING_UNREACHABLE, every other address PING_REACHABLE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn/drm_ping.h"
#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using namespace domainrm;

int nodes() { return std::atoi(vn_e2e::slurp(vn_rig::dir() + "/nodes").c_str()); }
std::string addr(int node, int link) {
  std::string net = vn_e2e::slurp(vn_rig::dir() + "/net");
  while (!net.empty() && net.back() == '\n') net.pop_back();
  return "10." + net + "." + std::to_string(link) + "." + std::to_string(node);
}

// One round from node 1 to every address of nodes 2..N: each address's final state, or an
// empty map when node 1's namespace or the raw socket could not be had.
std::map<std::string, PingState_t> roundFromNode1(std::string* why) {
  std::map<std::string, PingState_t> out;
  vn_e2e::Cmd pid = vn_rig::run("pid 1");
  int ns = open(("/proc/" + std::to_string(std::atoi(pid.out.c_str())) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) {
    *why = "no namespace of node 1: " + pid.out;
    return out;
  }
  // A thread of its own enters the namespace: the test's other threads stay where they are.
  std::thread th([&] {
    if (setns(ns, CLONE_NEWNET) != 0) {
      *why = "setns failed";
      return;
    }
    PingCollection pc;
    for (int j = 2; j <= nodes(); ++j)
      for (int l : {0, 1}) pc.addTarget(addr(j, l).c_str(), nullptr, j);
    if (pc.initPing(0, 0, 0) < 0) {
      *why = "no raw socket";
      return;
    }
    while (!pc.IsPingComplete()) pc.doPingReceive(nullptr);
    for (int i = 0; i < pc.getNumTargets(); ++i) out[pc.getTarget(i)->pAddr] = pc.getTarget(i)->state;
  });
  th.join();
  close(ns);
  return out;
}

class PingRig : public ::testing::Test {
 public:
  void SetUp() override {
    // CI brings the rig up as this suite's fixture; a missing rig is a failure, not a skip.
    ASSERT_TRUE(vn_rig::up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ASSERT_EQ(vn_rig::run("heal").code, 0);
  }
  void TearDown() override { vn_rig::run("heal"); }
};

TEST_F(PingRig, CutNodesAreUnreachableTheOthersAnswer) {
  ASSERT_GE(nodes(), 3);
  struct Row {
    const char* fault;  // the rig's verb, or empty
    std::set<std::string> silent;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"cut 2", {addr(2, 0), addr(2, 1)}},
      // Only link 0 cut: node 2 still answers on its other address.
      {"cut 2 0", {addr(2, 0)}},
      {"part 1 2,3", {addr(2, 0), addr(2, 1), addr(3, 0), addr(3, 1)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault[0] ? r.fault : "no fault");
    ASSERT_EQ(vn_rig::run("heal").code, 0);
    if (r.fault[0]) {
      vn_e2e::Cmd c = vn_rig::run(r.fault);
      ASSERT_EQ(c.code, 0) << c.out;
    }
    std::string why;
    auto got = roundFromNode1(&why);
    ASSERT_EQ(got.size(), static_cast<size_t>(2 * (nodes() - 1))) << why;
    for (auto& [a, st] : got) EXPECT_EQ(st, r.silent.count(a) ? PING_UNREACHABLE : PING_REACHABLE) << a;
  }
}

}  // namespace
