// prepTargets on the 5-node rig: node 1 prepares node 4, named by its first address with its
// second address beside it, and node 4 named again by its second address. The second target is
// disabled as a duplicate; node 4's public key comes from its ZRQ.HostPublic over a session that
// offers mechanism none alone, and node 1's trusted host list then holds it under node 4's name
// and both its addresses, as vntrustlist lists them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_parallel.h"

namespace {

const vn_rig_parallel::Rig& rig() {
  static const vn_rig_parallel::Rig r = vn_rig_parallel::Rig::of_env();
  return r;
}

// The token node 1's list holds for `id`, read through the list calls in node 1's run root.
std::string listed(const std::string& id) {
  const char* was = std::getenv("VN_ROOT");
  const std::string keep = was ? was : "";
  setenv("VN_ROOT", rig().root(1).c_str(), 1);
  sec_buffer_desc t{0, nullptr};
  std::string out;
  if (sec_get_host_token(id.c_str(), &t) == 0) out.assign(static_cast<const char*>(t.value), size_t(t.length));
  sec_release_host_token(&t);
  if (was)
    setenv("VN_ROOT", keep.c_str(), 1);
  else
    unsetenv("VN_ROOT");
  return out;
}

TEST(PrepTargetsRig, NodeFoursKeyUnderItsNameAndAddresses) {
  ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
  ASSERT_GE(rig().nodes(), 4);
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i <= rig().nodes(); ++i) ASSERT_TRUE(rig().prepare_tcp(i)) << "node " << i;
  ASSERT_TRUE(rig().share_keys());
  // Node 4's host manager serves ZRQ.HostPublic; its kvqd starts it at the first query.
  if (rig().ctl(4, "status ZRQ.MachRM").code != 0) {
    ASSERT_EQ(rig().ctl(4, "add ZRQ.MachRM " + rig().script + " -a 'node-exec " + rig().nd(4) + " " +
                               vn_e2e::bin("ZRQ.MachRMd") + "' -r no")
                  .code,
              0);
  }
  for (int i = 1; i <= rig().nodes(); ++i) ASSERT_TRUE(rig().start(i, "kvqd")) << "node " << i;
  const std::string key = vn_e2e::slurp(rig().root(4) + "/var/vn/cfg/vn_has.pkf");
  ASSERT_FALSE(key.empty());
  // Node 1 starts without any entry of node 4.
  ASSERT_TRUE(rig().list_key(1, key, false));
  const std::string a0 = rig().addr(4, 0), a1 = rig().addr(4, 1);
  ASSERT_EQ(listed(a0), "");

  const std::string out =
      vn_rig::run("exec 1 " + vn_e2e::bin("../tests/drm_prep_probe") + " " + a0 + "=" + a0 + "," + a1 + " " + a1 + "=" +
                  a1 + " 2>&1")
          .out;
  std::map<std::string, std::vector<std::string>> errors;
  std::map<std::string, int> enabled;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::string k, name, v;
    w >> k >> name >> v;
    if (k == "error") errors[name].push_back(v);
    if (k == "enabled") enabled[name] = std::atoi(v.c_str());
  }
  EXPECT_EQ(enabled[a0], 1) << out;
  EXPECT_EQ(enabled[a1], 0) << out;
  EXPECT_EQ(errors, (std::map<std::string, std::vector<std::string>>{{a1, {"67"}}})) << out;
  EXPECT_EQ(listed(a0), key) << out;
  EXPECT_EQ(listed(a1), key) << out;
  const std::string list = vn_rig::run("exec 1 " + vn_e2e::bin("vntrustlist") + " -l 2>&1").out;
  EXPECT_NE(list.find("Host Identity:                " + a0 + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("Host Identity:                " + a1 + "\n"), std::string::npos) << list;
  // Node 1's list as the other rig tests expect it.
  EXPECT_TRUE(rig().list_key(1, key, true));
}

}  // namespace
