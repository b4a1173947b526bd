// The class-definition loader as the broker wires it: the broker's quorum actions in global
// classes, the -a list marking per-resource ACL classes, the loaded flag, and a missing
// class-ID file ending the daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvqd.h"
#include "kvqd_peer.h"
#include "kvqd_utils.h"
#include "test_root.h"

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : ".";
}

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// The test classes compiled into the run root, their key range widened to 0 (the class key of
// a manager without a definition file) so that this node serves them.
void install_classes(const std::string &root) {
  std::string cfg = root + "/usr/sbin/vorn/cfg";
  ASSERT_EQ(sh("mkdir -p '" + cfg + "/rmdefs' '" + root + "/var/vn/cfg' && cp '" + env("VN_SOURCE_DIR") +
               "/classdefs/vn_class_ids' '" + cfg + "/'"), 0);
  for (const char *c : {"VN.TestTypes", "VN.TestGlobal"}) {
    std::string src = root + "/" + c + ".cdefsrc";
    ASSERT_EQ(sh("sed 's/^\tFirstKey=1$/\tFirstKey=0/' '" + env("VN_SOURCE_DIR") + "/classdefs/" + c +
                 ".cdefsrc' > '" + src + "'"), 0);
    ASSERT_EQ(sh(std::string("'").append(env("VN_BIN_DIR")) + "/vqcfg' -n '" + src + "' '" + cfg + "/rmdefs/" + c + ".cdef'"), 0) << c;
  }
}

const rsrc_action_t *class_action(const rsrc_class_ctrl *cc, const char *name) {
  for (uint16_t i = 0; i < cc->rc.rc_num_actionsC; ++i)
    if (std::strcmp(cc->rc.u_rc_actionsC[i].u_ac_name, name) == 0) return &cc->rc.u_rc_actionsC[i];
  return nullptr;
}

TEST(CdefWiring, MissingClassIdFileEndsTheDaemon) {
  std::string empty = KvqdRootEnv::root() + "/empty";
  ASSERT_EQ(sh("mkdir -p '" + empty + "'"), 0);
  kvqd_cdef_services();
  EXPECT_EXIT(
      {
        setenv("VN_ROOT", empty.c_str(), 1);
        load_cdefs(0);
      },
      testing::ExitedWithCode(1), "cdef_load/[0-9]+/1\\.1  2610-202 The system call open returned the error \\(2\\)");
}

TEST(CdefWiring, StartUpLoadUsesTheBrokersRecordsAndSettings) {
  install_classes(KvqdRootEnv::root());
  init_misc();
  acl_set_class_list("VN.TestTypes");
  kvqd_flags = 0;
  kvqd_cdef_services();
  load_cdefs(0);
  EXPECT_TRUE(kvqd_flags & KVQD_F_CDEFS_LOADED);
  ASSERT_EQ(CDB_number_classes, 2u);

  const rsrc_class_ctrl *global = rsrc_class_ctrl_ptrs[cdbi_get_class_id("VN.TestGlobal", 0)];
  ASSERT_NE(global, nullptr);
  struct {
    const char *name;
    const char *fields[2];
    const rsrc_action_t *builtin;
  } quorum[] = {{"quorumChangeProposed", {"NodesAdded", "NodesRemoved"}, dflt_act_quorum_change_proposed},
                {"quorumChangeComplete", {"Result", nullptr}, dflt_act_quorum_change_complete}};
  for (const auto &q : quorum) {
    const rsrc_action_t *a = class_action(global, q.name);
    ASSERT_NE(a, nullptr) << q.name;
    EXPECT_EQ(a->ac_perms, 64u) << q.name;
    ASSERT_NE(a->u_ac_sd_input, nullptr) << q.name;
    EXPECT_EQ(a->u_ac_sd_input, q.builtin->u_ac_sd_input) << "the broker's record, copied";
    for (uint32_t i = 0; i < 2 && q.fields[i]; ++i) {
      ASSERT_LT(i, a->u_ac_sd_input->sd_count) << q.name;
      EXPECT_STREQ(a->u_ac_sd_input->sd_fields[i].u_sd_field_name, q.fields[i]);
    }
  }
  const rsrc_class_ctrl *types = rsrc_class_ctrl_ptrs[cdbi_get_class_id("VN.TestTypes", 0)];
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(class_action(types, "quorumChangeProposed"), nullptr) << "not a global class";
  EXPECT_TRUE(types->flags & RCC_RSRC_ACLS) << "divided class named by the -a list";
  EXPECT_FALSE(global->flags & RCC_RSRC_ACLS);
  EXPECT_GE(cdbi_get_rm_id("VN.TestRM"), 0);
  acl_close_db();  // the start-up load opened the ACL tables; the daemon keeps them to its end
  cdef_reset_all();
}

}  // namespace
