// Cluster information from the domain files: a node in its domain, and every way the files can
// leave it in none.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vn/cu_sys.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

// Checks how cu_get_cluster_info_1 finds the node's domain from three files under a temporary run
// root: current_cluster gives an id, clusters maps ids to names, and nodedef.cfg in the folder
// named by the id gives the node number. When a step fails, the answer falls back to IW with node
// number 0, and the call still returns 0.
const char kId[] = "Abcdefghijklmnopqrstuv";

class ClusterInfo : public ::testing::Test {
 protected:
  // Makes the folders but no files, so a missing file is the starting state and put can write
  // without creating directories.
  void SetUp() override {
    root_ = run_root_.make("cu_cluster_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ + "/var/vn/cfg");
    fs::create_directories(root_ + "/var/vn/" + kId + "/cfg");
  }
  void put(const std::string& rel, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the library reads it.
    std::ofstream(root_ + rel, std::ios::binary) << text;
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

TEST_F(ClusterInfo, Table) {
  // The IW line supplies the fallback id. Without a usable list the id is therefore empty while
  // the name is still IW.
  const std::string list = std::string("IWid0000000000000000000 IW\n") + kId + " prod\n";
  const std::string def = "3 -------- -------- x rig 3\n";
  // An empty text means that the file is absent. The "id climbs out" row adds its id to the list,
  // so only the id's form can cause the fallback.
  struct {
    const char* what;
    std::string current, clusters, nodedef;
    const char *id, *name;
    int number;
  } cases[] = {
      {"online", std::string(kId) + "\n", list, def, kId, "prod", 3},
      {"blanks around the id", std::string("  ") + kId + "  \n", list, def, kId, "prod", 3},
      {"no current file", "", list, def, "IWid0000000000000000000", "IW", 0},
      {"current names IW", "IW\n", list, def, "IWid0000000000000000000", "IW", 0},
      {"current is the IW id", "IWid0000000000000000000\n", list, def, "IWid0000000000000000000", "IW", 0},
      {"id not in the list", "Zbcdefghijklmnopqrstuv\n", list, def, "IWid0000000000000000000", "IW", 0},
      {"id climbs out", "../../etc\n", list + "../../etc evil\n", def, "IWid0000000000000000000", "IW", 0},
      {"no node definition", std::string(kId) + "\n", list, "", "IWid0000000000000000000", "IW", 0},
      {"node number not a number", std::string(kId) + "\n", list, "x 3\n", "IWid0000000000000000000", "IW", 0},
      {"no list", std::string(kId) + "\n", "", def, "", "IW", 0},
      {"list line of one word", std::string(kId) + "\n", std::string(kId) + "\n", def, "", "IW", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left from the row before would otherwise answer for a row that wants them missing.
    fs::remove(root_ + "/var/vn/cfg/current_cluster");
    fs::remove(root_ + "/var/vn/cfg/clusters");
    fs::remove(root_ + "/var/vn/" + kId + "/cfg/nodedef.cfg");
    if (!c.current.empty()) put("/var/vn/cfg/current_cluster", c.current);
    if (!c.clusters.empty()) put("/var/vn/cfg/clusters", c.clusters);
    if (!c.nodedef.empty()) put(std::string("/var/vn/") + kId + "/cfg/nodedef.cfg", c.nodedef);
    cu_cluster_info_t ci;
    ASSERT_EQ(cu_get_cluster_info_1(&ci), 0);
    EXPECT_STREQ(ci.cluster_id, c.id);
    EXPECT_STREQ(ci.cluster_name, c.name);
    EXPECT_EQ(ci.node_number, c.number);
  }
}

TEST_F(ClusterInfo, UnreadableCurrentFileMeansIW) {
  fs::create_directories(root_ + "/var/vn/cfg/current_cluster");  // a folder: read fails
  cu_cluster_info_t ci;
  ASSERT_EQ(cu_get_cluster_info_1(&ci), 0);
  EXPECT_STREQ(ci.cluster_name, "IW");
  EXPECT_EQ(cu_get_cluster_info_1(nullptr), -1);
}

}  // namespace
