// The class ZRQ.FileSystem without a broker: its harvest over image files (the probes' image
// seam, a private partition list and tables), the rows it keeps, and the dynamic values it
// computes. The end-to-end test runs the same on loop devices through the fake broker.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "vn/files.h"
#include "volume_rm.h"
#include "vn_test_root.h"

using namespace volume;
using namespace vorn_rmf;
using vorn_rmf2v::RMRcp;
namespace fs = std::filesystem;

namespace {

class ClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v mke2fs >/dev/null && command -v mkswap >/dev/null") != 0) GTEST_SKIP() << "no mke2fs";
    dir_ = folder_.make("volume_class.", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir_.empty());
    setenv("VN_ROOT", (dir_ + "/root").c_str(), 1);
    fs::create_directories(dir_ + "/root/var/vn/cfg");
    fs::create_directories(dir_ + "/mnt");
    wire::Cdb cdb;
    cdb.max_class_id = 0x60;
    cdb.classes = {{0x60, kClassName, 0, 0, 0}};
    ASSERT_EQ(vn::write_file_atomic(dir_ + "/root/var/vn/cfg/vq.ZRQ.VOLUMERM.cdb", wire::build_cdb(cdb)), 0);
    for (auto [name, how] : {std::pair{"img1", "mke2fs -q -F -t ext4"}, {"img2", "mke2fs -q -F -t ext2"},
                             {"swap3", "mkswap"}}) {
      std::string img = dir_ + "/" + name;
      ASSERT_EQ(system(("truncate -s 8M " + img + " && " + how + " " + img + " >/dev/null 2>&1").c_str()), 0);
    }
    p_.partitions = dir_ + "/partitions";
    p_.mounts = dir_ + "/mounts";
    p_.fstab = dir_ + "/fstab";
    p_.mtab = dir_ + "/mtab";
    p_.devDir = dir_ + "/";
    p_.allowRegular = true;
    put(p_.fstab, dir_ + "/img1 /data ext4 defaults 1 2\n");
    put(p_.mounts, dir_ + "/img1 " + dir_ + "/mnt ext4 rw,relatime 0 0\n");
    vuva_ = std::make_unique<VolumeRMVuva>(kRmName, 1);
  }
  void TearDown() override {
    vuva_.reset();
    unsetenv("VN_ROOT");
  }
  void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  void partitions(const std::vector<std::string>& names) {
    std::string t = "major minor  #blocks  name\n\n";
    for (const std::string& n : names) t += "   7        1       8192 " + n + "\n";
    put(p_.partitions, t);
  }
  // Dev -> the resource's row (texts and numbers as text) of every resource.
  std::map<std::string, std::map<std::string, std::string>> rows(FileSystemRccp& c) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (RMRcp* r : c.rcps()) {
      std::map<std::string, std::string> row;
      for (int id : {kName, kMountPoint, kMountDir, kDev, kVfs, kPermissions, kSize, kFsckPass, kBlockSize}) {
        const char* col[] = {persResAttrs[id].pName};
        vn_data_type_t type;
        vn_value_t v{};
        c.resTable()->getValuesByKey(r->getResourceHandle(), VN_RSRC_HANDLE_PTR, col, 1, &type, &v);
        if (type == VN_CHAR_PTR) {
          row[col[0]] = v.ptr_char ? v.ptr_char : "";
          free(v.ptr_char);
        } else {
          row[col[0]] = std::to_string(type == VN_UINT64 ? v.val_uint64 : v.val_uint32);
        }
      }
      out[row["Dev"]] = row;
    }
    return out;
  }
  vn_test::RunRoot folder_;
  std::string dir_;
  Paths p_;
  std::unique_ptr<VolumeRMVuva> vuva_;
};

// The class object belongs to the control point, whose clean-up deletes it.
TEST_F(ClassTest, HarvestKeepsResourcesInStepWithThePartitions) {
  // No partition list yet: nothing found, and the next harvest is still scheduled.
  FileSystemRccp& c = *new FileSystemRccp(kClassName, RM_OBJECT_BASIC, vuva_.get(), p_);
  EXPECT_TRUE(c.harvestScheduled());
  EXPECT_EQ(c.rcps().size(), 0u);

  partitions({"img1", "img2", "swap3"});
  ASSERT_EQ(c.harvest(false), 0);
  auto r = rows(c);
  ASSERT_EQ(r.size(), 2u);  // the swap image is none
  auto one = r[dir_ + "/img1"];
  EXPECT_EQ(one["Vfs"], "ext4");
  EXPECT_EQ(one["Name"], "/data");  // from the file-system table
  EXPECT_EQ(one["MountDir"], dir_ + "/mnt");
  EXPECT_EQ(one["Permissions"], "rw");
  EXPECT_EQ(one["FsckPass"], "2");
  struct statfs st;
  ASSERT_EQ(statfs((dir_ + "/mnt").c_str(), &st), 0);
  EXPECT_EQ(one["Size"], std::to_string(uint64_t(st.f_blocks) * uint64_t(st.f_bsize) / 1024));
  EXPECT_EQ(r[dir_ + "/img2"]["Vfs"], "ext2");
  EXPECT_EQ(r[dir_ + "/img2"]["Name"], "");

  // Dynamic values of the mounted one agree with the statistics of its mount.
  FileSystemRcp* rcp = nullptr;
  for (RMRcp* x : c.rcps()) {
    const char* col[] = {"Dev"};
    vn_data_type_t type;
    vn_value_t v{};
    c.resTable()->getValuesByKey(x->getResourceHandle(), VN_RSRC_HANDLE_PTR, col, 1, &type, &v);
    if (v.ptr_char && std::string(v.ptr_char) == dir_ + "/img1") rcp = static_cast<FileSystemRcp*>(x);
    free(v.ptr_char);
  }
  ASSERT_NE(rcp, nullptr);
  int32_t ids[] = {kConfigChanged, kOpState, kPercentTotUsed, kPercentINodeUsed, kOpState};
  ASSERT_EQ(statfs((dir_ + "/mnt").c_str(), &st), 0);
  std::vector<rm_attribute_value> dyn = rcp->dynValues(ids, 5, true);
  ASSERT_EQ(dyn.size(), 4u);  // OpState once
  SpaceFigures f = space_figures({uint64_t(st.f_bsize), st.f_blocks, st.f_bfree, st.f_bavail, st.f_files, st.f_ffree});
  EXPECT_EQ(dyn[1].rm_value.val_uint32, uint32_t(kOpOnline));
  EXPECT_NEAR(dyn[2].rm_value.val_int32, f.pctUsed, 1);  // the directory's file system is live
  EXPECT_NEAR(dyn[3].rm_value.val_int32, f.pctInode, 1);
  EXPECT_TRUE(rcp->dynValues(ids, 5, false).empty());  // nothing monitored, nothing reported

  // Remounted read-only: the next harvest says so. A partition that went: its resource goes.
  put(p_.mounts, dir_ + "/img1 " + dir_ + "/mnt ext4 ro,relatime 0 0\n");
  partitions({"img1", "swap3"});
  ASSERT_EQ(c.harvest(false), 0);
  r = rows(c);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[dir_ + "/img1"]["Permissions"], "ro");

  // Unmounted: state 2, no mount directory, the last size kept.
  put(p_.mounts, "");
  ASSERT_EQ(c.harvest(false), 0);
  r = rows(c);
  EXPECT_EQ(r[dir_ + "/img1"]["MountDir"], "");
  EXPECT_EQ(r[dir_ + "/img1"]["Size"], one["Size"]);
  int32_t op[] = {kOpState};
  dyn = rcp->dynValues(op, 1, true);
  ASSERT_EQ(dyn.size(), 1u);
  EXPECT_EQ(dyn[0].rm_value.val_uint32, uint32_t(kOpOffline));
}

TEST_F(ClassTest, ResourcesOfTheRegistryComeBackWithTheirHandles) {
  partitions({"img1", "img2"});
  std::set<std::string> before, after;
  auto* c = new FileSystemRccp(kClassName, RM_OBJECT_BASIC, vuva_.get(), p_);
  for (RMRcp* r : c->rcps()) before.insert(std::string(reinterpret_cast<const char*>(r->getResourceHandle()), 20));
  ASSERT_EQ(before.size(), 2u);
  vuva_.reset();  // the control point ends, and its class with it
  vuva_ = std::make_unique<VolumeRMVuva>(kRmName, 1);
  auto* again = new FileSystemRccp(kClassName, RM_OBJECT_BASIC, vuva_.get(), p_);
  for (RMRcp* r : again->rcps()) after.insert(std::string(reinterpret_cast<const char*>(r->getResourceHandle()), 20));
  EXPECT_EQ(after, before);
}

}  // namespace
