// The service map's parser and file rules, and the time-to-live conversion, as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hba2_test_util.h"
#include "vn/hba2_svcmap.h"
#include "vn_test_root.h"

namespace {

// translate(name) as "user", or "!code" when it fails.
std::string translate(const char *name) {
  char *out = nullptr;
  int rc = hba2_svcmap_translate_name(name, &out);
  if (rc) return std::string("!").append(std::to_string(rc));
  // The translation is a malloc'd string that the caller owns, so it is copied before the free; on
  // failure out is not read.
  std::string s = out;
  std::free(out);
  return s;
}

// Each parse replaces the list left by the row before. A line other than SERVICE is skipped, but
// SERVICEX and a blank inside the name fail the whole parse with 21.
TEST(Hba2Svcmap, ParseTable) {
  struct Case {
    const char *text;
    int rc;          // of the parse
    const char *name;
    const char *want;  // translation, "!21" for no entry
  } cases[] = {
      {"SERVICE:svc:svcuser\n", 0, "svc", "svcuser"},
      {"SERVICE:svc:svcuser\n", 0, "Svc", "!21"},
      {"service : svc : svcuser\n", 0, "svc", "!21"},  // blank after the colon: no entry
      {"SERVICE:svc: svcuser\n", 0, "svc", "svc"},
      {"SERVICE:svc:svcuser # note\n", 0, "svc", "svcuser"},
      {"# SERVICE:svc:x\nOTHER:svc:x\n\n   # SERVICE:svc:y\nSERVICE:svc:z\n", 0, "svc", "z"},
      {"SERVICE:svc", 0, "svc", "svc"},
      // A single name followed by another line maps to itself; the next line still counts.
      {"SERVICE:svc\nSERVICE:kvqd:root\n", 0, "svc", "svc"},
      {"SERVICE:svc\nSERVICE:kvqd:root\n", 0, "kvqd", "root"},
      {"SERVICE:svc   \r\nSERVICE:b:c", 0, "b", "c"},
      {"SERVICEX:svc:user\n", 21, "svc", "!21"},
      {"SERVICE:svc user\n", 21, "svc", "!21"},
      {"SERVICE:a:x\nSERVICE:a:y\n", 0, "a", "x"},  // the first wins
      {"SERVICE:last:line", 0, "last", "line"},     // no line end at the end
      {"SERVICE", 0, "SERVICE", "!21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int rc = hba2__svcmap_parse(c.text);
    EXPECT_EQ(rc, c.rc);
    // The parse's error is read before translate runs, because a failed translation sets an error
    // of its own, 2649-171.
    if (rc) {
      int code = 0;
      EXPECT_NE(hba2_error_text(&code).find("2649-046"), std::string::npos);
      // The row before the first failing one left an entry for b, so a count of 0 shows that a
      // failed parse also drops the old entries.
      EXPECT_EQ(hba2__svcmap_list.count, 0);
    }
    EXPECT_EQ(translate(c.name), c.want);
  }
  hba2__svcmap_parse("SERVICE:svc:u\n");
  translate("nothere");
  EXPECT_NE(hba2_error_text().find("2649-171"), std::string::npos);
  char *out = nullptr;
  // A null argument gives 4, which keeps a caller's mistake apart from 21, a name without an
  // entry.
  EXPECT_EQ(hba2_svcmap_translate_name(nullptr, &out), 4);
  EXPECT_EQ(hba2_svcmap_translate_name("svc", nullptr), 4);
  // The list is shared by the whole process, so it is emptied for the tests that follow.
  hba2__svcmap_clear();
}

// A leading zero means octal only if the digits allow it: 060 is 6 * 8 = 48, while 018 holds an 8
// and is read as decimal 18. Reading stops at a blank, so "300 5" gives 300 and " 300" gives 0.
TEST(Hba2Svcmap, TimeToLiveTable) {
  struct Case {
    const char *text;
    int rc;
    int seconds;
  } cases[] = {
      {"300", 0, 300}, {"0", 0, 0},     {"", 0, 0},       {"300 5", 0, 300}, {"1000", 21, -7},
      {"12a", 21, -7}, {"-1", 21, -7},  {"060", 0, 48},   {" 300", 0, 0},    {"\t5", 0, 0},
      {"08", 0, 8},    {"09", 0, 9},    {"018", 0, 18},   {"007", 0, 7},     {"999", 0, 999},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // No row converts to -7, so finding it afterwards proves that a failed conversion leaves the
    // output alone.
    int s = -7;
    EXPECT_EQ(hba2__convert_ttl_toseconds(c.text, &s), c.rc);
    EXPECT_EQ(s, c.seconds);
    if (c.rc) {
      EXPECT_NE(hba2_error_text().find("2649-165"), std::string::npos);
    }
  }
}

class Hba2MapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("hba2map.");
    // With an empty root_, put would write to the real /var/vn/cfg. A fatal failure here leaves
    // SetUp and keeps the test body from running.
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/var/vn/cfg");
    std::filesystem::create_directories(root_ + "/usr/sbin/vorn/cfg");
  }
  void TearDown() override {
    hba2__svcmap_clear();
  }
  void put(const char *fixed, const std::string &text, mode_t mode = 0644) {
    std::string p = root_ + fixed;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // chmod; setting the mode separately keeps the umask from altering it.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

TEST_F(Hba2MapFile, FileRules) {
  struct Case {
    const char *what;
    const char *override_text;  // null: no override file
    mode_t override_mode;
    const char *default_text;   // null: no installed file
    int rc;
    const char *msg;
    const char *name, *want;
  } cases[] = {
      {"installed default", nullptr, 0, "SERVICE:kvqd:root\n", 0, "", "kvqd", "root"},
      {"override wins", "SERVICE:kvqd:alt\n", 0644, "SERVICE:kvqd:root\n", 0, "", "kvqd", "alt"},
      {"override without entries", "# nothing\n", 0644, "SERVICE:kvqd:root\n", 0, "", "kvqd", "!21"},
      {"empty override does not fall back", "", 0644, "SERVICE:kvqd:root\n", 21, "2649-145", "kvqd", "!21"},
      {"no map at all", nullptr, 0, nullptr, 21, "2649-143", "kvqd", "!21"},
      {"others can write", "SERVICE:kvqd:evil\n", 0666, nullptr, 21, "2649-144", "kvqd", "!21"},
      {"group can write", "SERVICE:kvqd:evil\n", 0664, nullptr, 21, "2649-144", "kvqd", "!21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both files go first, so that a row with a null text really runs without that file; remove
    // accepts a path that does not exist.
    std::filesystem::remove(root_ + HBA2_C_MAP_OVERRIDE);
    std::filesystem::remove(root_ + HBA2_C_MAP_DEFAULT);
    if (c.override_text) put(HBA2_C_MAP_OVERRIDE, c.override_text, c.override_mode);
    if (c.default_text) put(HBA2_C_MAP_DEFAULT, c.default_text);
    // An override that exists is the one used, even when it is empty or holds only a comment; the
    // installed file counts only without one.
    EXPECT_EQ(hba2_svcmap_init_mapping(), c.rc);
    if (c.rc) {
      EXPECT_NE(hba2_error_text().find(c.msg), std::string::npos);
    }
    // The refused files hold a well-formed entry for kvqd, so "!21" shows that nothing was loaded
    // from them.
    EXPECT_EQ(translate(c.name), c.want);
  }
  // A directory in place of the map.
  std::filesystem::remove(root_ + HBA2_C_MAP_OVERRIDE);
  // The last row left a regular file at this path, which has to be gone before a directory can
  // take its name.
  std::filesystem::create_directory(root_ + HBA2_C_MAP_OVERRIDE);
  EXPECT_EQ(hba2_svcmap_init_mapping(), 21);
  EXPECT_NE(hba2_error_text().find("2649-144"), std::string::npos);
}

}  // namespace
