// The definition-file reader: every code with its line, position and name, the values it
// stores, and the file cases (missing file, not a regular file, a name that is not one file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd_rminfo.h"
#include "vn_test_root.h"

namespace {

const std::string kBase =
    "ResourceManager\n"
    "\tClassKey=1\n"
    "\tStartCommand=/bin/rmd\n"
    "\tStopCommand=/bin/rmstop\n"
    "\tStartTime=30\n";

// One faulty text and the error it must give. Lines and positions count from 1; position 0 means
// the error belongs to no single character, and an empty name means that none is reported.
struct Bad {
  const char *what;
  std::string text;
  int code;
  uint32_t line, pos;
  const char *name;
};

// Passes the length explicitly, so the parser's input ends at the size and not at a terminator.
int parse(const std::string &text, rsrc_manager_t **out, kvq_rminfo_err_t *err) {
  return kvq_parse_rm_info("VN.TestRM", reinterpret_cast<const uint8_t *>(text.data()),
                           text.size(), out, err);
}

TEST(RmInfo, EveryErrorCodeWithItsLinePositionAndName) {
  const Bad cases[] = {
      {"empty file", "", 14, 0, 0, "ClassKey"},
      {"only comments", "# one\n  # two\n// three\n", 14, 3, 0, "ClassKey"},
      {"second stanza", kBase + "ResourceManager\n", 3, 6, 0, "ResourceManager"},
      {"attribute before a stanza", "\tClassKey=1\n", 4, 1, 0, "ResourceManager"},
      {"blank before the equals sign", "ResourceManager\n\tClassKey = 3\n", 5, 2, 10, ""},
      {"name at the end of the line", "ResourceManager\n  ClassKey\n", 5, 2, 11, ""},
      {"unknown attribute", "ResourceManager\n  Colour=red\n", 6, 2, 3, "Colour"},
      {"names are case-sensitive", "ResourceManager\n\tclasskey=1\n", 6, 2, 2, "classkey"},
      {"other stanza", "Manager x\n", 7, 1, 0, "Manager"},
      {"other stanza after the first", kBase + "Other\n", 7, 6, 0, "Other"},
      {"empty value", "ResourceManager\n\tClassKey=\n", 8, 2, 11, ""},
      {"blank after the equals sign", "ResourceManager\n\tClassKey= 1\n", 8, 2, 11, ""},
      {"attribute twice", kBase + "\tClassKey=2\n", 9, 6, 0, "ClassKey"},
      {"trailing characters of an integer", "ResourceManager\n\tClassKey=12abc\n", 10, 2, 13, ""},
      {"an integer that is no number", "ResourceManager\n\tStartTime=-1\n", 10, 2, 12, ""},
      {"octal with an 8", "ResourceManager\n\tClassKey=08\n", 10, 2, 12, ""},
      {"blank in an unquoted string", "ResourceManager\n\tStartCommand=/bin/rmd -x\n", 10, 2, 23, ""},
      {"backslash before another character", "ResourceManager\n\tStartCommand=\"a\\b\"\n", 10, 2, 18, ""},
      {"backslash at the end", "ResourceManager\n\tStartCommand=a\\\n", 10, 2, 17, ""},
      {"unknown keyword", "ResourceManager\n\tProperties=AutoStart,Fast\n", 11, 2, 23, "Fast"},
      {"blank after the comma", "ResourceManager\n\tProperties=MkDirs, AutoStart\n", 11, 2, 20,
       " AutoStart"},
      {"empty keyword", "ResourceManager\n\tProperties=AutoStart,\n", 11, 2, 23, ""},
      {"keyword twice", "ResourceManager\n\tProperties=AutoStart,AutoStart\n", 12, 2, 23, "AutoStart"},
      {"lone opening quote", "ResourceManager\n\tUserName=\"\n", 13, 2, 11, ""},
      {"quote inside an unquoted value", "ResourceManager\n\tUserName=ab\"c\"\n", 13, 2, 13, ""},
      {"no closing quote", "ResourceManager\n\tUserName=\"abc\n", 13, 2, 11, ""},
      {"start command missing", "ResourceManager\n\tClassKey=1\n", 14, 2, 0, "StartCommand"},
      {"stop command missing",
       "ResourceManager\n\tClassKey=1\n\tStartCommand=a\n\tStartTime=1\n", 14, 4, 0, "StopCommand"},
      {"start time missing",
       "ResourceManager\n\tClassKey=1\n\tStartCommand=a\n\tStopCommand=b\n", 14, 4, 0, "StartTime"},
      {"MkDirs without a user", kBase + "\tProperties=MkDirs\n", 14, 6, 0, "UserName"},
      {"MkDirs with an empty user", kBase + "\tProperties=MkDirs\n\tUserName=\"\"\n", 14, 7, 0,
       "UserName"},
      {"a long line is read in pieces, each a line",
       "ResourceManager\n" + std::string(1030, ' ') + "ClassKey=x\n", 10, 3, 18, ""},
  };
  for (const Bad &c : cases) {
    // A non-null marker, so the null expected below shows that the parser clears the output on
    // failure too.
    rsrc_manager_t *r = reinterpret_cast<rsrc_manager_t *>(1);
    kvq_rminfo_err_t err{};
    EXPECT_EQ(parse(c.text, &r, &err), c.code) << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
    // Errors in the text leave errno at 0; a refused file sets it, as FileCases checks.
    EXPECT_EQ(err.rre_errno, 0) << c.what;
    EXPECT_EQ(err.rre_error_line, c.line) << c.what;
    EXPECT_EQ(err.rre_error_position, c.pos) << c.what;
    ASSERT_NE(err.rre_error_name, nullptr) << c.what;
    EXPECT_STREQ(err.rre_error_name, c.name) << c.what;
  }
}

// The values expected after the base stanza and some extra lines. The strings that were not set
// are expected as empty, not null.
struct Good {
  const char *what;
  std::string extra;  // lines after the base stanza
  uint16_t classkey, props, idle;
  const char *start, *user, *condition;
};

// Integers follow the C prefixes, so 0x1F is 31 and 070 is 56. Only the low 16 bits are stored:
// 70000 - 65536 = 4464. The nine keywords together set nine bits, 0x3F7, which leaves 0x008 clear.
TEST(RmInfo, ValuesAsStored) {
  const Good cases[] = {
      {"base", "", 1, 0, 0, "/bin/rmd", "", ""},
      {"hexadecimal", "\tShutdownIdleTime=0x1F\n", 1, 0, 31, "/bin/rmd", "", ""},
      {"octal", "\tShutdownIdleTime=070\n", 1, 0, 56, "/bin/rmd", "", ""},
      {"16 bits kept", "\tShutdownIdleTime=70000\n", 1, 0, 4464, "/bin/rmd", "", ""},
      {"properties", "\tProperties=MkDirs,AutoStart\n\tUserName=vn\n", 1, 0x003, 0, "/bin/rmd", "vn", ""},
      {"every keyword",
       "\tProperties=MkDirs,AutoStart,ReqClCfgStat,ReqIPStat,ReqPeerNodeStat,ReqManagedNodeStat,"
       "ReqMCPNodeStat,ExplicitSuspend,ImplicitSuspend\n\tUserName=vn\n",
       1, 0x3F7, 0, "/bin/rmd", "vn", ""},
      {"comment and blank lines", "# note\n\n   \n\tStartCondition=/tmp/x\n", 1, 0, 0, "/bin/rmd", "",
       "/tmp/x"},
      {"trailing blanks and text after two slashes", "\tUserName=vn  \t// the user\n", 1, 0, 0,
       "/bin/rmd", "vn", ""},
      {"the stanza line's rest is ignored", "", 1, 0, 0, "/bin/rmd", "", ""},
  };
  for (const Good &c : cases) {
    rsrc_manager_t *r = nullptr;
    kvq_rminfo_err_t err{};
    std::string text = kBase + c.extra;
    // This row is recognised by its label, so the two strings must change together. The 15
    // characters replaced are the stanza name at the start of the text.
    if (std::string(c.what) == "the stanza line's rest is ignored")
      text.replace(0, 15, "ResourceManager anything = here");
    ASSERT_EQ(parse(text, &r, &err), 0) << c.what << " " << err.rre_error_name;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rm_classkey, c.classkey) << c.what;
    EXPECT_EQ(r->rm_props, c.props) << c.what;
    EXPECT_EQ(r->rm_idle_time, c.idle) << c.what;
    EXPECT_EQ(r->rm_start_time, 30) << c.what;
    EXPECT_STREQ(r->rm_name, "VN.TestRM");
    EXPECT_STREQ(r->rm_start_cmd, c.start) << c.what;
    EXPECT_STREQ(r->rm_stop_cmd, "/bin/rmstop") << c.what;
    EXPECT_STREQ(r->rm_user_name, c.user) << c.what;
    EXPECT_STREQ(r->rm_condition_name, c.condition) << c.what;
    kvq_free_rm_info(r);
  }
}

// Inside quotes a backslash is accepted before a quote or another backslash, and is itself
// dropped. The closing quote ends the value, and whatever follows it on the line is ignored.
TEST(RmInfo, QuotedStrings) {
  struct {
    const char *value, *stored;
  } cases[] = {
      {"\"/bin/rmd -a  -b\"", "/bin/rmd -a  -b"},      // blanks kept
      {"\"say \\\"hi\\\" \\\\\"", "say \"hi\" \\"},   // escapes
      {"\"a\\\"\"", "a\""},                            // backslash and quote: the quote alone
      {"\"x//y\" // gone", "x//y"},                    // slashes inside quotes are kept
      {"\"kept\"ignored", "kept"},                     // text after the closing quote
      {"\"\"", ""},
  };
  for (const auto &c : cases) {
    rsrc_manager_t *r = nullptr;
    kvq_rminfo_err_t err{};
    // Written out in full because kBase already has a StartCommand, and a second one would be
    // refused as a duplicate with code 9.
    std::string text = "ResourceManager\n\tClassKey=1\n\tStartCommand=" + std::string(c.value) +
                       "\n\tStopCommand=s\n\tStartTime=1\n";
    ASSERT_EQ(parse(text, &r, &err), 0) << c.value << " code " << err.rre_error_position;
    EXPECT_STREQ(r->rm_start_cmd, c.stored) << c.value;
    kvq_free_rm_info(r);
  }
}

// Gives each test its own root directory, so that the reader finds only the definition files the
// test has created.
class RmInfoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-rminfo-");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + KVQ_RMDEF_DIR;
    // The whole path has to exist first: opening a file for writing does not create its
    // directories.
    ASSERT_EQ(system(("mkdir -p " + dir_).c_str()), 0);
  }
  vn_test::RunRoot run_root_;
  std::string root_, dir_;
};

// A missing file is no error: the result is 0 with a null manager, so a caller has to test the
// pointer as well as the code. Code 2 is kept for names and files that are refused.
TEST_F(RmInfoFiles, FileCases) {
  rsrc_manager_t *r = reinterpret_cast<rsrc_manager_t *>(1);
  kvq_rminfo_err_t err{};
  EXPECT_EQ(kvq_get_rm_info("VN.TestRM", &r, &err), 0) << "no file";
  EXPECT_EQ(r, nullptr);

  // The temporary stream closes at the end of this statement, so the text is on file before the
  // next line reads it.
  std::ofstream(dir_ + "/VN.TestRM.mdef") << kBase;
  ASSERT_EQ(kvq_get_rm_info("VN.TestRM", &r, &err), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rm_classkey, 1);
  kvq_free_rm_info(r);

  // A plain blocking open of a FIFO for reading waits until a writer appears; the reader has to
  // refuse it without getting stuck, or this test would hang.
  ASSERT_EQ(mkfifo((dir_ + "/Fifo.mdef").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/Dir.mdef").c_str(), 0700), 0);
  // A valid definition outside the definitions directory. Were "../Up" followed to it, the call
  // would return 0 with a manager instead of 2.
  std::ofstream(root_ + "/usr/sbin/vorn/cfg/Up.mdef") << kBase;
  for (const char *name : {"Fifo", "Dir", "", ".", "..", "../Up", "a/b"}) {
    // Reset for every name, so that a null or an errno left by the previous round cannot satisfy
    // the checks.
    r = reinterpret_cast<rsrc_manager_t *>(1);
    err = {};
    EXPECT_EQ(kvq_get_rm_info(name, &r, &err), 2) << name;
    EXPECT_EQ(r, nullptr) << name;
    EXPECT_NE(err.rre_errno, 0) << name;
    EXPECT_EQ(err.rre_error_line, 0u) << name;
    EXPECT_STREQ(err.rre_error_name, "") << name;
  }
}

}  // namespace
