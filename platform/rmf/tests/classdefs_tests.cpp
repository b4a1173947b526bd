// The classes of a manager: ids from the broker's class file, types and variable types from
// the class definitions read by the broker's own reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vn/files.h"
#include "vn/rmf_classdefs.h"
#include "vn/vqcfg.h"
#include "vn_test_root.h"

using namespace vorn_rmf;
namespace fs = std::filesystem;

namespace {

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("rmf_classdefs_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "usr/sbin/vorn/cfg/rmdefs");
    fs::create_directories(root_ / "var/vn/IW/cfg/rmdefs");
    fs::create_directories(root_ / "var/vn/cfg");
  }
  std::vector<uint8_t> compile(const std::string& cls) {
    const char* src = getenv("VN_SOURCE_DIR");
    std::string text;
    EXPECT_EQ(vn::read_file(std::string(src ? src : ".") + "/classdefs/" + cls + ".cdefsrc", text), 0);
    vqcfg::Options o;
    vqcfg::Source s = vqcfg::parse(text, o);
    return vqcfg::build(s, cls + ".cdef");
  }
  void put(const fs::path& p, const std::vector<uint8_t>& b) { ASSERT_EQ(vn::write_file_atomic(p.string(), b), 0); }
  vn_test::RunRoot run_root_;
  fs::path root_;
};

TEST_F(CatalogTest, ClassFileAndDefinitionsGiveIdsTypesAndVariableTypes) {
  std::vector<uint8_t> cdef = compile("VN.TestTypes");
  put(root_ / "var/vn/IW/cfg/rmdefs/VN.TestTypes.cdef", cdef);  // the local folder (flag bit 0)
  RMClassInfo probe;
  ASSERT_EQ(RMClassCatalog::readDefinition((root_ / "var/vn/IW/cfg/rmdefs/VN.TestTypes.cdef").string(), 32, probe), "");
  wire::Cdb cdb;
  cdb.max_class_id = 40;
  cdb.classes = {{32, "VN.TestTypes", probe.checksum, 0, 1}, {40, "VN.Missing", 7, 0, 0}};
  put(root_ / "var/vn/cfg/vq.VN.TestRM.cdb", wire::build_cdb(cdb));

  RMClassCatalog cat;
  ASSERT_EQ(cat.load("VN.TestRM"), "");
  ASSERT_EQ(cat.classes().size(), 2u);
  const RMClassInfo* c = cat.find("VN.TestTypes");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, 32);
  EXPECT_TRUE(c->has_cdef);
  EXPECT_FALSE(c->checksum_differs);
  EXPECT_TRUE(c->props & RM_CLASS_MTYPE_DIVIDED);
  auto by_name = [](const std::vector<RMAttrInfo>& v, const std::string& n) -> const RMAttrInfo* {
    for (const RMAttrInfo& a : v)
      if (a.name == n) return &a;
    return nullptr;
  };
  const RMAttrInfo* op = by_name(c->dres, "OpState");
  const RMAttrInfo* pk = by_name(c->dres, "Packets");
  const RMAttrInfo* cl = by_name(c->dclass, "ClassLoad");
  const RMAttrInfo* f32 = by_name(c->pres, "F32");
  ASSERT_TRUE(op && pk && cl && f32);
  EXPECT_EQ(op->type, VN_UINT32);
  EXPECT_EQ(op->var_type, 2u);  // state
  EXPECT_EQ(pk->var_type, 0u);  // counter
  EXPECT_EQ(cl->var_type, 1u);  // quantity
  EXPECT_EQ(f32->type, VN_FLOAT32);
  EXPECT_EQ(c->attr('d', op->id), op);
  const RMClassInfo* m = cat.find(uint16_t(40));
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->has_cdef);  // served without shared-memory values and type checks

  // A class file that does not read is refused; a name that is not a file name never opens one.
  put(root_ / "var/vn/cfg/vq.VN.Bad.cdb", {1, 2, 3, 4});
  EXPECT_NE(cat.load("VN.Bad"), "");
  EXPECT_NE(cat.load("../etc"), "");
  EXPECT_NE(cat.load("VN.None"), "");
}

}  // namespace
