// One operation on four nodes of the 5-node rig, from node 1: each target a class action of
// ZRQ.PeerDomain on its node's kvqd (TCP, HBA2), answered by the test manager from its table.
// Rows: fan-outs; a node answering on its second address; session starts failing with 2 (no
// broker listening), 52 (a listener that speaks no protocol), an authentication failure (the
// target's vncas stopped, the caller's key unlisted there) and an answer 0x40010, both under a
// security policy that allows unauthenticated sessions and under one that does not; a node
// that never answers; a target manager ending mid-operation. Every error under its node's
// name, once. The rig (VN_RIG_DIR) is brought up by a CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vn/vq.h"
#include "vn_rig.h"
#include "vn_rig_parallel.h"

namespace {

using vn_rig_parallel::Rig;
constexpr uint32_t kIpAuth = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION;
constexpr uint32_t kPlain = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_MECH_NONE;
const char* kOk = R"([{"records": [[[3, 0], [5, 7]]]}])";

class ParallelRig : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = Rig::of_env();
    if (!rig_.up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i <= rig_.nodes(); ++i) ASSERT_TRUE(rig_.prepare_tcp(i)) << "node " << i;
    for (int i = 1; i <= rig_.nodes(); ++i) ASSERT_TRUE(rig_.start(i, "kvqd")) << "kvqd of node " << i;
    if (!rig_.vncas_up(1) || rig_.pid(2, "vnguardd") <= 0) {
      ASSERT_TRUE(rig_.share_keys());
    }
    for (int i = 2; i <= 5; ++i) ASSERT_TRUE(rig_.start(i, "vncas")) << i;
    // The brokers listen on their TCP port once their start-up is through.
    for (int i = 1; i <= rig_.nodes(); ++i) {
      auto listening = [&] {
        return vn_rig::run("exec " + std::to_string(i) + " sh -c 'ss -ltn | grep -q :" +
                           std::to_string(vn_rig_parallel::kKvqPort) + "'").code == 0;
      };
      ASSERT_TRUE(vn_e2e::eventually(listening, 60000)) << "node " << i;
    }
  }
  void TearDown() override {
    managers_.clear();
    if (!rig_.up()) return;
    for (int i = 2; i <= 5; ++i) rig_.start(i, "kvqd");
  }
  // Test managers on nodes 2..5: `special` for the listed node, kOk for the others.
  void managers(int node = 0, const std::string& special = "") {
    managers_.clear();
    for (int i = 2; i <= 5; ++i) managers_.push_back(rig_.manager(i, i == node ? special : kOk));
  }
  std::string targets(const std::string& n2 = "") {
    std::string t = "n2=" + (n2.empty() ? rig_.addr(2) : n2);
    for (int i = 3; i <= 5; ++i) t += " n" + std::to_string(i) + "=" + rig_.addr(i);
    return t;
  }
  static std::vector<uint32_t> opensTo(const Rig::Probe& p, const std::string& contact) {
    std::vector<uint32_t> o;
    for (auto& [c, opt] : p.opens)
      if (c == contact) o.push_back(opt);
    return o;
  }
  // Every target collected; the named ones (and only they) with one error; the rest done;
  // `others` errors of targets beyond n2..n5.
  void expectOutcome(const Rig::Probe& p, const std::vector<std::string>& failing, size_t others = 0) {
    for (int i = 2; i <= 5; ++i) {
      const std::string n = "n" + std::to_string(i);
      EXPECT_EQ(p.state.at(n), 7) << n << "\n" << p.out;
      bool fails = std::find(failing.begin(), failing.end(), n) != failing.end();
      EXPECT_EQ(p.errors.count(n) ? p.errors.at(n).size() : 0u, fails ? 1u : 0u) << n << "\n" << p.out;
      EXPECT_EQ(p.records.at(n), fails ? 0u : 1u) << n << "\n" << p.out;
    }
    size_t named = 0;
    for (auto& [n, e] : p.errors) named += e.size();
    EXPECT_EQ(named, failing.size() + others) << p.out;
  }
  Rig rig_;
  std::vector<std::unique_ptr<vn_rig::Program>> managers_;
};

TEST_F(ParallelRig, FanOutsAndASecondAddress) {
  managers();
  for (const char* fan : {"1", "2", "32"}) {
    Rig::Probe p = rig_.probe(1, std::string("-f ") + fan + " " + targets());
    expectOutcome(p, {});
    EXPECT_EQ(p.opens.size(), 4u) << fan << "\n" << p.out;
    for (auto& [c, o] : p.opens) EXPECT_EQ(o, kIpAuth) << c;
  }
  // n2's first address is no node's: its session goes to the second, which answered.
  const std::string none = "10." + std::to_string(rig_.net()) + ".0.9";
  Rig::Probe p = rig_.probe(1, targets(none + "," + rig_.addr(2)));
  expectOutcome(p, {});
  EXPECT_EQ(opensTo(p, rig_.addr(2)).size(), 1u) << p.out;
  EXPECT_TRUE(opensTo(p, none).empty()) << p.out;
  // A node that never answers: 2632-040, and no session.
  p = rig_.probe(1, targets() + " ghost=" + none);
  expectOutcome(p, {}, 1);
  ASSERT_EQ(p.errors["ghost"].size(), 1u) << p.out;
  EXPECT_EQ(p.errors["ghost"][0], "0x14 40 -1") << p.out;
  EXPECT_TRUE(opensTo(p, none).empty()) << p.out;
}

TEST_F(ParallelRig, SessionStartFailuresAndAManagerEndingMidOperation) {
  managers(3, R"([{"exit": true}])");
  // n4's broker stopped, a listener speaking no protocol in its place; n5's broker stopped.
  ASSERT_TRUE(rig_.stop(4, "kvqd"));
  ASSERT_TRUE(rig_.stop(5, "kvqd"));
  vn_rig::Program junk(4, "python3",
                       {"-c", "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('0.0.0.0'," + std::to_string(vn_rig_parallel::kKvqPort) + "))\ns.listen(8)\n"
                              "print('listening',flush=True)\nwhile True:\n c,_=s.accept()\n c.recv(4096)\n"
                              " c.sendall(b'\\xff'*256)\n time.sleep(0.2)\n c.close()\n"},
                       rig_.nd(4) + "/junk.out");
  ASSERT_TRUE(vn_e2e::eventually([&] { return junk.output().find("listening") != std::string::npos; }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  Rig::Probe p = rig_.probe(1, targets());
  expectOutcome(p, {"n3", "n4", "n5"});
  EXPECT_EQ(opensTo(p, rig_.addr(5)).size(), 10u) << p.out;  // return code 2, ten tries
  EXPECT_EQ(p.errors["n5"][0].substr(p.errors["n5"][0].rfind(' ') + 1), "2") << p.out;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(opensTo(p, rig_.addr(4)).size(), 1u) << p.out;  // 52 fails at once
  EXPECT_EQ(p.errors["n4"][0].substr(p.errors["n4"][0].rfind(' ') + 1), "52") << p.out;
  EXPECT_EQ(opensTo(p, rig_.addr(3)).size(), 1u) << p.out;
  EXPECT_NE(rig_.manager_log(3).find("exit in action 11"), std::string::npos) << rig_.manager_log(3);
}

// Authentication failures under both policies: only where unauthenticated sessions are allowed
// does the target get a second session without IP authentication (counted), else it fails.
TEST_F(ParallelRig, AuthenticationFailuresByPolicy) {
  const std::string pkf = vn_e2e::slurp(rig_.root(1) + "/var/vn/cfg/vn_has.pkf");
  struct Fault {
    const char* what;
    std::function<bool()> make, mend;
    bool start_failure;  // the session start fails (else the answer is 0x40010)
  } faults[] = {
      {"n5's vncas ended",
       [&] {
         return rig_.kill9(5, "vnguardd") && vn_e2e::eventually([&] { return !rig_.is_active(5, "vncas"); }, 20000);
       },
       [&] { return rig_.start(5, "vncas") && vn_e2e::eventually([&] { return rig_.vncas_up(5); }, 20000); }, true},
      {"the key unlisted on n5", [&] { return rig_.list_key(5, pkf, false) && rig_.refresh_vncas(5); },
       [&] { return rig_.list_key(5, pkf, true) && rig_.refresh_vncas(5); }, true},
      {"n5 answers 0x40010", [] { return true; }, [] { return true; }, false},
  };
  for (auto& f : faults) {
    for (bool allowed : {true, false}) {
      managers(5, f.start_failure ? kOk
                                  : R"([{"error": {"id": 262160, "text": "IP authentication failed"}, "times": 1},
                                        {"records": [[[3, 0]]]}])");
      ASSERT_TRUE(f.make()) << f.what;
      Rig::Probe p = rig_.probe(1, std::string("-u ") + (allowed ? "allowed " : "denied ") + targets());
      ASSERT_TRUE(f.mend()) << f.what;
      std::string why = std::string(f.what) + (allowed ? ", allowed" : ", not allowed") + "\n" + p.out;
      if (allowed) {
        expectOutcome(p, {});
        EXPECT_EQ(opensTo(p, rig_.addr(5)), (std::vector<uint32_t>{kIpAuth, kPlain})) << why;
        EXPECT_EQ(p.fallbacks, 1u) << why;
      } else {
        expectOutcome(p, {"n5"});
        EXPECT_EQ(opensTo(p, rig_.addr(5)), std::vector<uint32_t>{kIpAuth}) << why;
        EXPECT_EQ(p.fallbacks, 0u) << why;
        if (!p.errors["n5"].empty()) {
          const std::string& e = p.errors["n5"][0];
          if (f.start_failure) {
            std::string code = e.substr(e.rfind(' ') + 1);
            EXPECT_TRUE(code == "39" || code == "51") << why;
          } else {
            EXPECT_EQ(e.substr(0, e.find(' ')), "0x40010") << why;
          }
        }
      }
    }
  }
}

}  // namespace
