// hvshowmsg: map file lookup, the showmsg it runs (from the run root's install path, here a
// link to the built one), and its own refusals.
#include "run_tool.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vn::test::run_tool;

class Hvshowmsg : public vn::test::RunRoot {
 protected:
  void SetUp() override {
    RunRoot::SetUp();
    fs::create_directories(root_ / "usr/bin");
    fs::create_symlink(vn::test::bin_path("showmsg"), root_ / "usr/bin/showmsg");
    maps_ = root_ / "usr/sbin/vorn/msgmaps";
    fs::create_directories(maps_);
    std::ofstream(maps_ / "vqcli.cmd.map")
        << "EMsgNoArgs 1 1 \"%1$s: 2612-001 No arguments.\\n\"\n"
        << "EMsgQuoted\t2\t1\t\"%1$s said %2$s\"\n"
        << "EMsgPlain 3 2 plain text with  blanks \n"
        << "EMsgMixed 4 1 %s then %1$s\n"
        << "too few fields\n"
        << "EMsgAfter 5 1 never reached\n";
  }

  vn::test::ToolResult hv(const std::vector<std::string> &args,
                          std::map<std::string, std::string> extra = {}) {
    auto env = this->env();
    for (auto &[k, v] : extra) env[k] = v;
    return run_tool(vn::test::bin_path("hvshowmsg"), args, env);
  }

  fs::path maps_;
};

TEST_F(Hvshowmsg, RunsShowmsgWithTheMapEntry) {
  auto r = hv({"cmd", "vqcli.cat", "EMsgNoArgs", "kvqlist"});
  EXPECT_EQ(r.out, "kvqlist: No arguments.\n");  // quotes removed, escape and id handled
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);

  r = hv({"cmd", "vqcli.cat", "EMsgNoArgs", "kvqlist"}, {{"VN_MSGIDS", ""}});
  EXPECT_EQ(r.out, "kvqlist: 2612-001 No arguments.\n");

  r = hv({"cmd", "vqcli.cat", "EMsgPlain"});
  EXPECT_EQ(r.out, "plain text with  blanks ");  // the rest of the line, unquoted
}

TEST_F(Hvshowmsg, ArgumentsReachShowmsgUnchanged) {
  const std::string tricky = "two words 'single' \"double\" $HOME `id` ; | & *";
  auto r = hv({"cmd", "vqcli.cat", "EMsgQuoted", "me", tricky});
  EXPECT_EQ(r.out, "me said " + tricky);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Hvshowmsg, ShowmsgFailureStillEndsWithZero) {
  auto r = hv({"cmd", "vqcli.cat", "EMsgMixed", "A"});
  EXPECT_EQ(r.out, "A then ");
  EXPECT_NE(r.err.find("1312-040"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Hvshowmsg, MapPathFromTheEnvironment) {
  fs::path other = root_ / "elsewhere";
  fs::create_directories(other);
  std::ofstream(other / "my.x.set1.map") << "Hello 7 1 hello from %1$s\n";
  auto r = hv({"set1", "my.x.cat", "Hello", "there"}, {{"MSGMAPPATH", other.string()}});
  EXPECT_EQ(r.out, "hello from there");  // catalogue base cut at the last "."
  EXPECT_EQ(r.exit_code, 0);
}

struct ErrCase {
  const char *name;
  std::vector<std::string> args;
  std::string err;  // with "@" for the map folder
};
void PrintTo(const ErrCase &c, std::ostream *os) { *os << c.name; }

class HvshowmsgErrors : public Hvshowmsg, public ::testing::WithParamInterface<ErrCase> {};

TEST_P(HvshowmsgErrors, Refuses) {
  const ErrCase &c = GetParam();
  auto r = hv(c.args);
  std::string want = c.err;
  if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, maps_.string());
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
}

const std::string k63(63, 's');
const std::string k255(255, 'm');

const ErrCase kErrors[] = {
    {"no_operands", {},
     "hvshowmsg: 2525-000 Cannot display message from script: missing arguments (0).\n"},
    {"two_operands", {"cmd", "vqcli.cat"},
     "hvshowmsg: 2525-000 Cannot display message from script: missing arguments (2).\n"},
    {"set_name_too_long", {k63 + "s", "vqcli.cat", "X"},
     "hvshowmsg: 2525-001 Cannot display message from script: set name too long (" + k63 +
         "s).\n"},
    {"catalogue_name_too_long", {"cmd", k63 + ".cat", "X"},
     "hvshowmsg: 2525-002 Cannot display message from script: catalog name too long (" + k63 +
         ".cat).\n"},
    {"message_name_too_long", {"cmd", "vqcli.cat", k255 + "m"},
     "hvshowmsg: 2525-003 Cannot display message from script: message name too long (" + k255 +
         "m).\n"},
    {"catalogue_name_without_dot", {"cmd", "vqcli", "EMsgNoArgs"},
     "hvshowmsg: 2525-004 Cannot display message from script: improperly formed catalog name "
     "(vqcli).\n"},
    {"no_map_file", {"other", "vqcli.cat", "EMsgNoArgs"},
     "hvshowmsg: 2525-005 Cannot display message from script: cannot open message map file "
     "@/vqcli.other.map.\n"},
    {"short_line_before_match", {"cmd", "vqcli.cat", "EMsgAfter"},
     "hvshowmsg: 2525-006 Cannot display message from script: error in message map file "
     "@/vqcli.cmd.map at line 5.\n"},
    {"unknown_name_meets_the_bad_line", {"cmd", "vqcli.cat", "NoSuch"},
     "hvshowmsg: 2525-006 Cannot display message from script: error in message map file "
     "@/vqcli.cmd.map at line 5.\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HvshowmsgErrors, ::testing::ValuesIn(kErrors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Hvshowmsg, NameNotFoundAndLongLines) {
  std::ofstream(maps_ / "a.s.map") << "One 1 1 one\n";
  auto r = hv({"s", "a.cat", "Two"});
  EXPECT_EQ(r.err,
            "hvshowmsg: 2525-007 Cannot display message from script: cannot find message name "
            "Two.\n");
  EXPECT_EQ(r.exit_code, 1);

  // A line of 4094 characters is read whole; a longer one is an error of that line.
  std::string text(4094 - 8, 'x');
  std::ofstream(maps_ / "b.s.map") << "One 1 1 " << text << "\nTwo 2 1 " << text << "y\n";
  r = hv({"s", "b.cat", "One"});
  EXPECT_EQ(r.out, text);
  r = hv({"s", "b.cat", "Two"});
  EXPECT_EQ(r.err, "hvshowmsg: 2525-006 Cannot display message from script: error in message "
                   "map file " + (maps_ / "b.s.map").string() + " at line 2.\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Hvshowmsg, MissingShowmsgIsAnError) {
  fs::remove(root_ / "usr/bin/showmsg");
  auto r = hv({"cmd", "vqcli.cat", "EMsgNoArgs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/usr/bin/showmsg"), std::string::npos);
}

}  // namespace
