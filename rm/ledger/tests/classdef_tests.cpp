// The class definitions of ZRQ.AuditLog and ZRQ.AuditLogTemplate and the manager's ".mdef":
// the attribute ids, names and types that clients and the managers' audit-log client rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kvqd_rminfo.h"
#include "vn/files.h"
#include "vn/rmf_classdefs.h"
#include "vn/vqcfg.h"

namespace fs = std::filesystem;

namespace {

// One expected attribute. Its id isn't stored, because its position in the list passed to
// expect_attrs is the id.
struct Attr {
  const char* name;
  int type;
};

// Takes a class definition the whole way round: source text, parse, binary image, file on disk,
// then back through the catalogue reader, so the tests check what a reader gets rather than what
// the parser holds. It uses EXPECT throughout, since gtest's ASSERT macros can't be used in a
// function that returns a value; after a failure it carries on and may return an incomplete class.
vorn_rmf::RMClassInfo compile(const std::string& cls, uint32_t id) {
  const char* src = getenv("VN_SOURCE_DIR");
  std::string text;
  EXPECT_EQ(vn::read_file(std::string(src ? src : ".") + "/classdefs/" + cls + ".cdefsrc", text), 0);
  vqcfg::Options o;
  vqcfg::Source s = vqcfg::parse(text, o);
  EXPECT_TRUE(s.map.has_value());
  // The EXPECT above doesn't stop the function, so an empty map has to be skipped here before it
  // is dereferenced.
  if (s.map) {
    EXPECT_EQ(s.map->manager, "ZRQ.LedgerRM");
  }
  std::vector<uint8_t> image = vqcfg::build(s, cls + ".cdef");
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("ledger_classdef." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string file = (dir / (cls + ".cdef")).string();
  EXPECT_EQ(vn::write_file_atomic(file, image), 0);
  vorn_rmf::RMClassInfo c;
  EXPECT_EQ(vorn_rmf::RMClassCatalog::readDefinition(file, id, c), "");
  fs::remove_all(dir);
  return c;
}

// Looks up each attribute by its id, so the order of `got` doesn't matter: id 3 among the AuditLog
// persistent attributes must be MessageCatalog wherever it appears.
void expect_attrs(const std::vector<vorn_rmf::RMAttrInfo>& got, const std::vector<Attr>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const vorn_rmf::RMAttrInfo& a : got) {
    // Both bounds must hold before the id indexes `want`. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    ASSERT_GE(a.id, 0);
    ASSERT_LT(size_t(a.id), want.size());
    EXPECT_EQ(a.name, want[a.id].name) << what << " " << a.id;
    EXPECT_EQ(a.type, want[a.id].type) << what << " " << a.name;
  }
}

TEST(LedgerClassDef, AuditLogAttributesByIdentifier) {
  vorn_rmf::RMClassInfo c = compile("ZRQ.AuditLog", 0x61);
  EXPECT_EQ(c.name, "ZRQ.AuditLog");
  expect_attrs(c.pres,
               {{"Name", VN_CHAR_PTR}, {"ResourceHandle", VN_RSRC_HANDLE_PTR}, {"Variety", VN_UINT32},
                {"MessageCatalog", VN_CHAR_PTR}, {"MessageSet", VN_UINT32}, {"DescriptionId", VN_UINT32},
                {"DescriptionText", VN_CHAR_PTR}, {"RetentionPeriod", VN_UINT32}, {"MaxSize", VN_UINT32},
                {"SubsystemId", VN_UINT32}, {"NodeIDs", VN_UINT64_ARRAY}},
               "persistent");
  expect_attrs(c.dres,
               {{"ConfigChanged", VN_UINT32}, {"RecordsAdded", VN_UINT32}, {"RecordsRemoved", VN_SD_PTR},
                {"LastSeqNumber", VN_INT64}},
               "dynamic");
  // expect_attrs compares names and types only, so the variable kind needs its own check.
  for (const vorn_rmf::RMAttrInfo& a : c.dres) EXPECT_EQ(a.var_type, vn::cdef::KVQ_STATE) << a.name;
}

TEST(LedgerClassDef, AuditLogTemplateAttributesByIdentifier) {
  vorn_rmf::RMClassInfo c = compile("ZRQ.AuditLogTemplate", 0x62);
  EXPECT_EQ(c.name, "ZRQ.AuditLogTemplate");
  expect_attrs(c.pres,
               {{"ResourceHandle", VN_RSRC_HANDLE_PTR}, {"Variety", VN_UINT32}, {"TemplateId", VN_UINT32},
                {"Subsystem", VN_CHAR_PTR}, {"FieldDefinitions", VN_SD_PTR_ARRAY}, {"FormatMessageId", VN_UINT32},
                {"FormatMessageText", VN_CHAR_PTR}, {"InsertCount", VN_UINT32}, {"NodeIDs", VN_UINT64_ARRAY}},
               "persistent");
  expect_attrs(c.dclass, {{"ResourceDefined", VN_NONE}, {"ResourceUndefined", VN_NONE}, {"ConfigChanged", VN_NONE}},
               "dynamic class");
  for (const vorn_rmf::RMAttrInfo& a : c.dclass) EXPECT_EQ(a.var_type, vn::cdef::KVQ_QUANTUM) << a.name;
}

TEST(LedgerClassDef, BuildRootMdefStartsTheDaemon) {
  const char* bin = getenv("VN_BIN_DIR");
  ASSERT_TRUE(bin);
  // The root is a sibling of the binary directory: /b/bin gives /b/root. It must be set before the
  // lookup below.
  setenv("VN_ROOT", (fs::path(bin).parent_path() / "root").c_str(), 1);
  rsrc_manager_t* rm = nullptr;
  kvq_rminfo_err_t err{};
  ASSERT_EQ(kvq_get_rm_info("ZRQ.LedgerRM", &rm, &err), 0) << err.rre_error_line;
  ASSERT_NE(rm, nullptr);
  // The subsystem carries the manager's name.
  EXPECT_TRUE(std::string(rm->rm_start_cmd).ends_with(std::string(" start ") + "ZRQ.LedgerRM")) << rm->rm_start_cmd;
  EXPECT_TRUE(std::string(rm->rm_stop_cmd).ends_with(std::string(" stop ") + "ZRQ.LedgerRM")) << rm->rm_stop_cmd;
  EXPECT_STREQ(rm->rm_user_name, "root");
  kvq_free_rm_info(rm);
  unsetenv("VN_ROOT");
}

}  // namespace
