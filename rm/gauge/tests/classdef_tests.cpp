// The class definition of ZRQ.Sensor, the manager's own attribute tables and its ".mdef" agree:
// a name, id or type out of step would make the broker refuse values or commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gauge_rm.h"
#include "kvqd_rminfo.h"
#include "vn/files.h"
#include "vn/rmf_classdefs.h"
#include "vn/vqcfg.h"

using namespace gauge;
namespace fs = std::filesystem;

namespace {

// The source definition is parsed, built into the binary image, written to disk and read back
// through the catalog reader, so the comparisons below run against what a reader of the binary
// file gets, not against the parser's own result.
TEST(SensorClassDef, DefinitionMatchesTheManagersTables) {
  const char* src = getenv("VN_SOURCE_DIR");
  std::string text;
  ASSERT_EQ(vn::read_file(std::string(src ? src : ".") + "/classdefs/ZRQ.Sensor.cdefsrc", text), 0);
  vqcfg::Options o;
  vqcfg::Source s = vqcfg::parse(text, o);
  // Fatal on purpose, because the next lines dereference the optional.
  ASSERT_TRUE(s.map.has_value());
  EXPECT_EQ(s.map->manager, kRmName);
  EXPECT_EQ(s.map->catalog, kCatalog);
  std::vector<uint8_t> image = vqcfg::build(s, "ZRQ.Sensor.cdef");

  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("gauge_classdef." + std::to_string(getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(vn::write_file_atomic((dir / "ZRQ.Sensor.cdef").string(), image), 0);
  vorn_rmf::RMClassInfo c;
  ASSERT_EQ(vorn_rmf::RMClassCatalog::readDefinition((dir / "ZRQ.Sensor.cdef").string(), 0x63, c), "");
  // By now the definition has been read into c, so the checks below no longer need the file.
  fs::remove_all(dir);

  EXPECT_EQ(c.name, kClassName);
  EXPECT_TRUE(c.props & vorn_rmf::RM_CLASS_MTYPE_DIVIDED);
  ASSERT_EQ(c.pres.size(), size_t(kNumPers));
  for (const vorn_rmf::RMAttrInfo& a : c.pres) {
    // The id is used as an index into the manager's table, so both bounds are fatal checks; a mere
    // EXPECT would go on and read outside the array.
    ASSERT_GE(a.id, 0);
    ASSERT_LT(a.id, kNumPers);
    EXPECT_EQ(a.name, persResAttrs[a.id].pName) << a.id;
    EXPECT_EQ(a.type, persResAttrs[a.id].dataType) << a.name;
  }
  ASSERT_EQ(c.dres.size(), size_t(kNumDyn));
  for (const vorn_rmf::RMAttrInfo& a : c.dres) {
    ASSERT_GE(a.id, 0);
    ASSERT_LT(a.id, kNumDyn);
    EXPECT_EQ(a.name, dynResAttrs[a.id].pName) << a.id;
    EXPECT_EQ(a.type, dynResAttrs[a.id].dataType) << a.name;
    EXPECT_EQ(a.var_type, dynResAttrs[a.id].varType) << a.name;
  }
  ASSERT_EQ(c.dclass.size(), size_t(kNumDynClass));
  for (const vorn_rmf::RMAttrInfo& a : c.dclass) EXPECT_EQ(a.name, dynClassAttrs[a.id].pName) << a.id;
}

TEST(SensorClassDef, BuildRootMdefStartsTheDaemon) {
  const char* bin = getenv("VN_BIN_DIR");
  ASSERT_TRUE(bin);
  // The run root is taken as a sibling of the binary directory: VN_BIN_DIR=/b/bin gives /b/root. A
  // trailing slash would change that, since the parent of /b/bin/ is /b/bin. The variable has to
  // be set before the lookup below.
  setenv("VN_ROOT", (fs::path(bin).parent_path() / "root").c_str(), 1);
  rsrc_manager_t* rm = nullptr;
  kvq_rminfo_err_t err{};
  ASSERT_EQ(kvq_get_rm_info(kRmName, &rm, &err), 0) << err.rre_error_line;
  ASSERT_NE(rm, nullptr) << "no ZRQ.GaugeRM.mdef in the build's run root";
  // The subsystem carries the manager's name.
  EXPECT_TRUE(std::string(rm->rm_start_cmd).ends_with(std::string(" start ") + kRmName)) << rm->rm_start_cmd;
  // The blank before the verb and the one before the name make both match as whole words at the
  // end of the command.
  EXPECT_TRUE(std::string(rm->rm_stop_cmd).ends_with(std::string(" stop ") + kRmName)) << rm->rm_stop_cmd;
  EXPECT_STREQ(rm->rm_user_name, "root");
  // Comes after the last use of rm, whose strings the checks above read and print.
  kvq_free_rm_info(rm);
  unsetenv("VN_ROOT");
}

}  // namespace
