// The shared-key protocol and the update protocol's faults on a 4-node domain rig. Every row
// starts from corosync running the start key on every node (its knet key derived as the daemon
// derives it), fresh registries and the daemons joined one after the other; node 1 leads and
// proposes through the rig daemon's test requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_key.h"

namespace {

using vn_rig_key::Marshalled;
using vn_rig_key::Rig;
using vn_rig_key::version;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}
int N() { return rig().nodes(); }

std::string classValue(int i, const std::string& attr) { return rig().class_value(i, attr); }

bool joinedAs(const std::set<int>& who, int leader) {
  for (int i : who)
    if (rig().leader(i) != leader || rig().providers(i) != int(who.size())) return false;
  return true;
}
bool joined() { return joinedAs(rig().all_nodes(), 1); }

std::string keyPictures() {
  std::string s = rig().pictures(rig().all_nodes());
  for (int i = 1; i <= N(); ++i)
    s += "--- node " + std::to_string(i) + " vntpvs\n" +
         vn_e2e::sh("tail -n 6 " + rig().root(i) + "/var/vn/" + rig().domain() + "/log/vntpvs/vntpvs.log").out;
  return s;
}

class KeyRig : public ::testing::Test {
 protected:
  Marshalled start_key;

  void SetUp() override {
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    rig().rig("heal");
    for (int i = 1; i <= N(); ++i) {
      ASSERT_TRUE(rig().prepare(i)) << "node " << i;
      rig().clear_triggers(i);
    }
    ASSERT_TRUE(rig().stop_all_drm());
    start_key = vn_rig_key::new_key();
    ASSERT_FALSE(start_key.empty());
    ASSERT_TRUE(rig().restart_on_key(start_key)) << keyPictures();
    for (int i = 1; i <= N(); ++i) {
      ASSERT_TRUE(rig().start(i, "kvqd")) << "node " << i;
      vn_e2e::Cmd c = rig().write_registry(i, {});
      ASSERT_EQ(c.code, 0) << "node " << i << ": " << c.out;
    }
    for (int i = 1; i <= N(); ++i) {
      ASSERT_TRUE(rig().start_drm(i)) << rig().picture(i);
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig().providers(i) == i && rig().leader(i) == 1; }, 90000))
          << rig().picture(i);
    }
    ASSERT_TRUE(vn_e2e::eventually(joined, 60000)) << rig().pictures(rig().all_nodes());
    for (int i = 1; i <= N(); ++i) ASSERT_TRUE(rig().runs(i, 0)) << "node " << i;
  }
  void TearDown() override {
    for (int i = 1; i <= N(); ++i) rig().release(i);
    rig().rig("heal");
  }
};

// Update, disable and enable one after the other: every node ends on the proposal's key (none
// after the disable), its corosync on the knet key derived from it and its version, nothing
// staged left; corosync's membership and a raw group member see no change throughout.
TEST_F(KeyRig, SharedKeyChangesKeepTheRing) {
  vn_rig::Program watch(2, vn_e2e::bin("../tests/drm_key_cpgwatch"), {}, rig().dir + "/cpgwatch.out");
  ASSERT_TRUE(vn_e2e::eventually([&] { return watch.output().find("joined") != std::string::npos; }, 20000))
      << watch.output();
  const Marshalled k1 = vn_rig_key::new_key(), k2 = vn_rig_key::new_key();
  const struct {
    const char* what;
    const char* how;
    const Marshalled* key;  // null: no key after it
    uint32_t nodenum, iterator;
  } cases[] = {
      {"update", "update", &k1, 1, 1},
      {"disable", "disable", nullptr, 0, 0},
      {"enable", "enable", &k2, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = std::string("cssk ") + c.how;
    if (c.key) line += " " + std::to_string(c.nodenum) + " " + std::to_string(c.iterator) + " " + vn_rig_key::hex(*c.key);
    EXPECT_EQ(rig().ask_and_wait(1, line), "0") << keyPictures();
    const uint64_t ver = version(c.nodenum, c.iterator);
    auto settled = [&] {
      for (int i = 1; i <= N(); ++i) {
        const Marshalled live = rig().live_key(i);
        if (c.key ? vn_rig_key::value_of(live) != vn_rig_key::value_of(*c.key) : !live.empty()) return false;
        if (!rig().runs(i, ver) || !rig().nothing_staged(i)) return false;
      }
      return true;
    };
    EXPECT_TRUE(vn_e2e::eventually(settled, 30000)) << keyPictures();
    EXPECT_TRUE(rig().all_members(N())) << keyPictures();
    EXPECT_TRUE(joined()) << rig().pictures(rig().all_nodes());
  }
  const std::string seen = watch.output();
  watch.stop();
  EXPECT_EQ(seen.find("confchg"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("lost"), std::string::npos) << seen;
}

// One node's key switch refusing phase 1: the proposer hears 2632-160 with the argument -1 and
// every node is back on the start key (corosync on its knet key of version 0), nothing staged.
TEST_F(KeyRig, RefusedPhaseOneRestoresTheOldKey) {
  rig().fail_switch(3, "1 3");
  const Marshalled k1 = vn_rig_key::new_key();
  const std::string r = rig().ask_and_wait(1, "cssk update 1 1 " + vn_rig_key::hex(k1));
  EXPECT_TRUE(std::regex_search(r, std::regex("^fail .*2632-160"))) << r;
  EXPECT_TRUE(std::regex_search(r, std::regex("-1\\b"))) << r;
  auto restored = [&] {
    for (int i = 1; i <= N(); ++i)
      if (vn_rig_key::value_of(rig().live_key(i)) != vn_rig_key::value_of(start_key) || !rig().runs(i, 0) ||
          !rig().nothing_staged(i))
        return false;
    return true;
  };
  EXPECT_TRUE(vn_e2e::eventually(restored, 30000)) << keyPictures();
  EXPECT_TRUE(rig().all_members(N())) << keyPictures();
  EXPECT_TRUE(joined()) << rig().pictures(rig().all_nodes());
}

// Node 4 held at its phase 3 (the change approved) and stopped there with its corosync: the
// others finish on the new key; node 4 started again on the old key forms no ring with them.
TEST_F(KeyRig, NodeStoppedDuringAChangeDoesNotRejoinOnTheOldKey) {
  rig().hold(4, "key3");
  const Marshalled k1 = vn_rig_key::new_key();
  rig().ask(1, "cssk update 1 1 " + vn_rig_key::hex(k1));
  ASSERT_TRUE(rig().held(4, "key3")) << keyPictures();
  ASSERT_TRUE(rig().stop_drm(4)) << rig().picture(4);
  ASSERT_TRUE(rig().stop(4, "vngpvs"));
  ASSERT_TRUE(rig().stop(4, "vntpvs"));
  rig().release(4);
  EXPECT_EQ(rig().wait_result(1), "0") << keyPictures();
  auto others = [&] {
    for (int i = 1; i <= 3; ++i)
      if (vn_rig_key::value_of(rig().live_key(i)) != vn_rig_key::value_of(k1) || !rig().runs(i, version(1, 1)))
        return false;
    return true;
  };
  EXPECT_TRUE(vn_e2e::eventually(others, 30000)) << keyPictures();
  ASSERT_TRUE(rig().write_key(4, start_key, 0));
  ASSERT_EQ(rig().rig("start 4 vntpvs").code, 0) << keyPictures();
  // Several token timeouts: time enough to join a ring it could join.
  sleep(static_cast<unsigned>(5 + 4 * vn_rig::token_s(rig().dir)));
  EXPECT_EQ(rig().members(4), 1) << keyPictures();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(rig().members(i), 3) << "node " << i;
}

// The update protocol's faults, each from the joined domain. A member failing in a protocol
// rejects it by default on every node (each aborts what it applied); a living proposer then
// proposes again among who is left. So: nobody commits when the proposer dies; the nodes agree
// on one version (the update committed once, or not at all) when a voter dies; in a partition
// the side without the proposer commits nothing.
TEST_F(KeyRig, UpdateProtocolFaults) {
  const unsigned long long before = rig().config_version(1);
  const std::string was = classValue(1, "Fanout");
  // Every node of `who` at one version and the Fanout of that version.
  auto agree = [&](const std::set<int>& who, const std::string& value) {
    unsigned long long v = 0;
    const bool same = vn_e2e::eventually(
        [&] {
          v = rig().config_version(*who.begin());
          if (v != before && v != before + 1) return false;
          for (int i : who)
            if (rig().config_version(i) != v || classValue(i, "Fanout") != (v == before ? was : value)) return false;
          return true;
        },
        60000);
    return same ? v : 0ull;
  };
  auto whole = [] { return vn_e2e::eventually([] { return rig().providers(1) == N() && rig().providers(N()) == N(); }, 120000); };
  {
    SCOPED_TRACE("proposer killed after apply and before commit: nobody commits");
    rig().hold(1, "applied");
    rig().ask(1, "fanout 21 0");
    ASSERT_TRUE(rig().held(1, "applied")) << rig().picture(1);
    ASSERT_TRUE(rig().kill9(1, "ZRQ.DomainRMd"));
    rig().release(1);
    EXPECT_TRUE(vn_e2e::eventually([] { return rig().leader(2) == 2; }, 60000)) << rig().pictures(rig().all_nodes());
    ASSERT_TRUE(rig().start_drm(1)) << rig().picture(1);
    EXPECT_TRUE(whole()) << rig().pictures(rig().all_nodes());
    EXPECT_EQ(agree(rig().all_nodes(), "21"), before) << rig().pictures(rig().all_nodes());
  }
  {
    SCOPED_TRACE("voter killed after apply: the nodes agree");
    const int p = rig().leader(1);
    rig().hold(3, "applied");
    rig().ask(p, "fanout 22 0");
    ASSERT_TRUE(rig().held(3, "applied")) << rig().picture(3);
    ASSERT_TRUE(rig().kill9(3, "ZRQ.DomainRMd"));
    rig().release(3);
    const std::string r = rig().wait_result(p);
    ASSERT_TRUE(rig().start_drm(3)) << rig().picture(3);
    EXPECT_TRUE(whole()) << rig().pictures(rig().all_nodes());
    const unsigned long long v = agree(rig().all_nodes(), "22");
    EXPECT_NE(v, 0ull) << rig().pictures(rig().all_nodes());
    if (r == "0") {
      EXPECT_EQ(v, before + 1) << r;
    }
  }
  {
    SCOPED_TRACE("\"part 1,2 3,4\" while the proposer holds its applied update: the other side commits nothing");
    const unsigned long long now = rig().config_version(1);
    const std::string value = classValue(1, "Fanout");
    const int p = rig().leader(1);
    ASSERT_TRUE(p == 1 || p == 2) << p;
    rig().hold(p, "applied");
    rig().ask(p, "fanout 23 0");
    ASSERT_TRUE(rig().held(p, "applied")) << rig().picture(p);
    ASSERT_EQ(rig().rig("part 1,2 3,4").code, 0);
    // The held side hears of the cut once its callbacks run again; the other side at once.
    EXPECT_TRUE(vn_e2e::eventually([] { return rig().providers(3) == 2 && rig().providers(4) == 2; }, 60000))
        << rig().pictures(rig().all_nodes());
    rig().release(p);
    const std::string r = rig().wait_result(p);
    const bool committed = vn_e2e::eventually(
        [&] { return rig().config_version(1) == now + 1 && rig().config_version(2) == now + 1; }, 20000);
    EXPECT_EQ(committed, r == "0") << r << rig().pictures({1, 2});
    for (int i : {1, 2}) EXPECT_EQ(classValue(i, "Fanout"), committed ? "23" : value) << "node " << i;
    for (int i : {3, 4}) {
      EXPECT_EQ(rig().config_version(i), now) << rig().picture(i);
      EXPECT_EQ(classValue(i, "Fanout"), value) << "node " << i;
    }
  }
}

// A node cut off alone has no quorum: its update is refused with 2632-072 unless forced; the
// forced one commits there alone, the majority keeps its version.
TEST_F(KeyRig, ForcedUpdateWithoutQuorum) {
  const unsigned long long before = rig().config_version(1);
  const std::string was = classValue(2, "Fanout");
  ASSERT_EQ(rig().rig("part 1 2,3,4").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return rig().providers(1) == 1 && joinedAs({2, 3, 4}, 2); }, 90000))
      << rig().pictures(rig().all_nodes());
  const struct {
    const char* what;
    const char* line;
    bool committed;
  } cases[] = {
      {"not forced: refused", "fanout 25 0", false},
      {"forced: committed on the lone node", "fanout 26 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned long long v1 = rig().config_version(1);
    const std::string r = rig().ask_and_wait(1, c.line);
    if (c.committed) {
      EXPECT_EQ(r, "0");
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(1) == v1 + 1 && classValue(1, "Fanout") == "26"; },
                                     30000))
          << rig().picture(1);
    } else {
      EXPECT_TRUE(std::regex_search(r, std::regex("^fail .*2632-072"))) << r;
      EXPECT_EQ(rig().config_version(1), v1);
    }
    for (int i = 2; i <= N(); ++i) {
      EXPECT_EQ(rig().config_version(i), before) << "node " << i;
      EXPECT_EQ(classValue(i, "Fanout"), was) << "node " << i;
    }
  }
}

}  // namespace
