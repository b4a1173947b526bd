// What the framework knows of its node: the node identifier its fixed handles carry (brokers
// route them by it) and the cluster information, read again on a refresh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vn/cu_rsrc.h"
#include "vn/rmf_core.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;
using vorn_rmf::core::RMVuva;

namespace {

constexpr uint64_t kNode = 0x7672696700000002ull;

class RmfCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.make("rmf_cluster.");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/var/vn/cfg");
    std::ofstream(dir_ + "/var/vn/cfg/vn_node_id") << "0x7672696700000002\n";
    std::ofstream(dir_ + "/var/vn/cfg/clusters") << "1.2.3 rig\n";
  }
  void TearDown() override {
    vuva_.reset();
  }
  // The domain files as the configuration daemon writes them when the node comes online.
  void online(int number) {
    fs::create_directories(dir_ + "/var/vn/1.2.3/cfg");
    std::ofstream(dir_ + "/var/vn/cfg/current_cluster") << "1.2.3\n";
    std::ofstream(dir_ + "/var/vn/1.2.3/cfg/nodedef.cfg") << number << " -------- -------- 1.2.3 rig " << number << "\n";
  }
  void offline() { fs::remove(dir_ + "/var/vn/cfg/current_cluster"); }

  vn_test::RunRoot root_;
  std::string dir_;
  std::unique_ptr<RMVuva> vuva_;
};

TEST_F(RmfCluster, FixedHandlesCarryTheNodeAndARefreshFollowsTheDomain) {
  online(2);
  vuva_ = std::make_unique<RMVuva>("VN.ClusterRM", 1, nullptr);
  EXPECT_EQ(vuva_->getNodeId(), kNode);
  EXPECT_EQ(vuva_->getNodeNumber(), 2);
  EXPECT_EQ(vuva_->getClusterName(), "rig");
  EXPECT_EQ(vuva_->getClusterId(), "1.2.3");

  vn_resource_handle_t h[2];
  vuva_->makeResourceHandles(0x63, 1, 1, 1, &h[0]);
  vuva_->makeResourceHandles(0x63, 1, 0, 1, &h[1]);
  uint64_t id = 0;
  ASSERT_EQ(cu_get_resource_node_id_1(&h[0], &id), 0);
  EXPECT_EQ(id, kNode);
  uint32_t cls = 0;
  ASSERT_EQ(cu_get_resource_class_id_1(&h[0], &cls), 0);
  EXPECT_EQ(cls, 0x63u);
  EXPECT_NE(cu_get_resource_node_id_1(&h[1], &id), 0);  // a handle not fixed to the node

  struct Step {
    const char* what;
    int number;  // 0: offline
    const char* name;
    int want;
  };
  for (const Step& s : {Step{"offline", 0, "IW", 1}, Step{"online as node 5", 5, "rig", 5}}) {
    SCOPED_TRACE(s.what);
    if (s.number)
      online(s.number);
    else
      offline();
    RMVuva::refreshCurrentClusterInfo();
    EXPECT_EQ(vuva_->getNodeNumber(), s.want);
    EXPECT_EQ(vuva_->getClusterName(), s.name);
    EXPECT_EQ(vuva_->getNodeId(), kNode);
  }
}

}  // namespace
