// HarvestKey on a two-node rig: node 1 fetches node 2's public host key from node 2's real
// ZRQ.HostPublic (ZRQ.MachRMd under node 2's kvqd -r) over a session that offers mechanism "none"
// alone, while the same process keeps starting ordinary host-authenticated sessions to node 2
// that read a class only authenticated identities may read. With the installed ZRQ.HostPublic
// stanza the key is node 2's key file and every ordinary read succeeds; without it the fetch
// fails with the broker's permission error. The rig (VN_RIG_DIR) is this suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig_parallel.h"

namespace {

using vn_rig_parallel::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

struct Probe {
  std::vector<std::string> keys;  // each round's key in hex, "" for none
  std::vector<std::string> errors;
  int ok = -1, failed = -1;
  std::string out;
};

class HarvestKeyRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(rig().prepare_tcp(i)) << "node " << i;
      if (!rig().is_active(i, "ZRQ.MachRM"))
        rig().ctl(i, "add ZRQ.MachRM " + rig().script + " -a 'node-exec " + rig().nd(i) + " " +
                         vn_e2e::bin("ZRQ.MachRMd") + "' -r no");
    }
    if (access((rig().root(1) + "/harvest.keys").c_str(), F_OK) != 0) {
      ASSERT_TRUE(rig().share_keys());
      std::ofstream(rig().root(1) + "/harvest.keys") << "1\n";
    }
    ASSERT_TRUE(rig().start(1, "kvqd"));
  }
  void TearDown() override {
    for (int i = 1; i <= 2; ++i) {
      rig().ctl(i, "stop kvqd");
      rig().ctl(i, "stop ZRQ.MachRM");
    }
  }

  // Node 2's broker started afresh under `acls`.
  void node2(const std::string& acls) {
    rig().ctl(2, "stop kvqd");
    ASSERT_TRUE(vn_e2e::eventually([] { return !rig().is_active(2, "kvqd"); }, 30000));
    rig().cfg(2, "vnkvq.acls", acls);
    ASSERT_TRUE(rig().start(2, "kvqd")) << rig().ctl(2, "status kvqd").out;
  }

  static Probe probe(int rounds) {
    Probe p;
    p.out = vn_rig::run("exec 1 " + vn_e2e::bin("../tests/drm_harvest_keyprobe") + " " + rig().addr(2) + " " +
                        std::to_string(rounds) + " 2>&1")
                .out;
    std::istringstream lines(p.out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream w(l);
      std::string k, a;
      w >> k;
      if (k == "key" && (w >> a)) p.keys.push_back(a);
      if (k == "nokey") p.keys.push_back("");
      if (k == "error") p.errors.push_back(l);
      if (k == "auth") w >> p.ok >> p.failed;
    }
    return p;
  }
};

// The installed stanza (ZRQ.HostPublic readable by UNAUTHENT) and any authenticated node may
// read every other class.
std::string withStanza() {
  std::string installed = vn_e2e::slurp(vn_e2e::source("rm/domain/cfg/vnkvq.acls"));
  installed = installed.substr(0, installed.find("DEFAULT"));
  return installed + "DEFAULT\n * * r\n";
}

TEST_F(HarvestKeyRig, TheNodesKeyWhileOtherSessionsStayAuthenticated) {
  ASSERT_NO_FATAL_FAILURE(node2(withStanza()));
  const std::string key = hex(vn_e2e::slurp(rig().root(2) + "/var/vn/cfg/vn_has.pkf"));
  ASSERT_FALSE(key.empty());
  Probe p;
  // The first reads may meet node 2's broker while it still starts its host manager.
  vn_e2e::eventually([&] {
    p = probe(3);
    return p.keys.size() == 3 && p.keys[0] == key;
  }, 60000);
  ASSERT_EQ(p.keys.size(), 3u) << p.out;
  for (const std::string& k : p.keys) EXPECT_EQ(k, key) << p.out;
  EXPECT_TRUE(p.errors.empty()) << p.out;
  EXPECT_GT(p.ok, 0) << p.out;
  EXPECT_EQ(p.failed, 0) << "an ordinary session started meanwhile was not authenticated\n" << p.out;
}

TEST_F(HarvestKeyRig, WithoutTheStanzaTheFetchIsRefused) {
  ASSERT_NO_FATAL_FAILURE(node2("DEFAULT\n * * r\n"));
  Probe p = probe(1);
  ASSERT_EQ(p.keys.size(), 1u) << p.out;
  EXPECT_EQ(p.keys[0], "") << p.out;
  ASSERT_EQ(p.errors.size(), 1u) << p.out;
  EXPECT_NE(p.errors[0].find("Permission is denied"), std::string::npos) << p.out;
  EXPECT_EQ(p.failed, 0) << p.out;
}

}  // namespace
