// kvqlist-api and kvqlistdef-api run as programs against the stand-in broker on a private run
// root: what they print, their exit codes, and what they sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "model.h"
#include "vn/cu_expr.h"
#include "vqcli.h"

namespace {

using model::run;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { model::fill(b, st); }
  model::Store st;
  standin::Standin b;
};

const char *const H1 = "0x0005 0x0001 0x00000000 0x00000000 0x00000001 0x00000001";
const char *const H2 = "0x0005 0x0001 0x00000000 0x00000000 0x00000001 0x00000002";
const char *const HN1 = "0x0006 0x0001 0x00000000 0x00000000 0x00000002 0x00000001";
const char *const HF = "0x4006 0x0001 0x00000011 0x00000022 0x00000003 0x00000004";

struct Case {
  const char *what;
  std::vector<std::string> args;
  std::string out, err;
  int rc;
  std::vector<std::string> env = {};
};

// Runs each case and compares output, errors and exit code.
template <size_t N>
void expect_all(const char *prog, const Case (&cases)[N]) {
  for (const Case &c : cases) {
    model::Run r = run(prog, c.args, c.env);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.rc, c.rc) << c.what;
  }
}

TEST_F(Commands, ListResources) {
  std::string h1 = H1, h2 = H2;
  const Case cases[] = {
      {"names and a selection", {"-s", "ZRQ.Test::Count>1::Name::Load"}, "two::20\n", "", 0},
      {"no names: the handles", {"-s", "ZRQ.Test::"}, h1 + "\n" + h2 + "\n", "", 0},
      {"wildcard of selectable persistent attributes", {"-s", "ZRQ.Test::Count>1::*p0x10"}, "two::2\n", "", 0},
      {"wildcard of dynamic ones leaves out quantum", {"-n", "-s", "ZRQ.Test::Count>1::*d"}, "Load::20\n", "", 0},
      {"a named attribute without value is an empty field", {"-n", "-s", "ZRQ.Test::Count>1::Label::Name"},
       "Label::::Name::two\n", "", 0},
      {"-a for operands without names, -m", {"-m", "-a", "Name", "-s", "ZRQ.Test::Count>1", "-s", "ZRQ.Test::Count>1::Count"},
       "ZRQ.Test::two\nZRQ.Test::2\n", "", 0},
      {"a later -a replaces the list for later operands only",
       {"-a", "Name", "-s", "ZRQ.Test::Count>1", "-a", "Count", "-s", "ZRQ.Test::Count>1"}, "two\n2\n", "", 0},
      {"flags -n -t -p -d -q", {"-n", "-t", "-p", "-d", "-q", "-s", "ZRQ.Test::Count>1::Count::Load"},
       "Count::Counter shown::VN_UINT32::0x30::p::2::Load::Load shown::VN_UINT32::0x20::d::20\n", "", 0},
      {"a one-element NodeList", {"-s", "ZRQ.Test::Count>1::NodeList"}, "7\n", "", 0},
      {"quoting on", {"-s", "ZRQ.Test::::Label"}, "\"a,b\"\n", "", 0, {"VN_CLI_QUOTE_STRING=1"}},
      {"quoting off", {"-s", "ZRQ.Test::::Label"}, "a,b\n", "", 0, {"VN_CLI_QUOTE_STRING=0"}},
      {"-e on no match", {"-e", "-s", "ZRQ.Test::None"}, "ZRQ.Test::None::\n",
       "ERROR::ZRQ.Test::None::6::::0::kvqlist-api: 2612-023 No resources found.\n", 6},
      {"-i suppresses no resources", {"-i", "-s", "ZRQ.Test::None::Name"}, "", "", 0},
      {"-D", {"-D", ",", "-s", "ZRQ.Test::Count>1::Name::Count"}, "two,2\n", "", 0},
      {"-I changes the separator of later operands", {"-I", ";", "-s", "ZRQ.Test;Count>1;Name;Count"}, "two::2\n", "", 0},
      {"-o by name", {"-o", "ZRQ.Test::one::::Count"}, "1\n", "", 0},
  };
  expect_all("kvqlist-api", cases);
}

// A listing of thousands: each resource once however often the answer brings it, and each
// value found where it is also when an entry lacks one of the attributes the others have.
TEST_F(Commands, LargeListingShowsEachResourceOnceWithItsOwnValues) {
  std::vector<std::string> names;
  const size_t first = b.resources.size();
  model::bench_class(b, 2500, names);
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < 2500; ++i) {
    standin::Resource &r = b.resources[first + i];
    bool name = i % 97 != 5, owner = i % 89 != 3 || !name;
    if (!owner) r.p.pop_back();
    if (!name) r.p.erase(r.p.begin());
    lines.push_back((name ? names[i] : "") + "::" + (owner ? "operator,admin" : "") + "\n");
  }
  // The answer comes in the order of the handles but for one resource that comes early: those
  // after it come below it until the order catches up. Some come again: one of the first, one
  // that came below, and the early one.
  std::rotate(b.resources.begin() + long(first) + 10, b.resources.begin() + long(first) + 2000,
              b.resources.begin() + long(first) + 2001);
  std::rotate(lines.begin() + 10, lines.begin() + 2000, lines.begin() + 2001);
  for (size_t again : {7, 1800, 10}) b.resources.push_back(b.resources[first + again]);
  std::string want;
  for (const std::string &l : lines) want += l;
  model::Run r = run("kvqlist-api", {"-s", "ZRQ.Bench::::Name::Owner"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.out == want) << "lines " << std::count(r.out.begin(), r.out.end(), '\n');
}

// A text field is the same whether its line is made as the answer arrives or afterwards with
// -n: written as it is, its newlines escaped (a last one dropped), its quotes and backslashes
// escaped only when texts are quoted.
TEST_F(Commands, TextFieldsAreWrittenAlikeOnEitherPath) {
  struct Text {
    const char *value, *plain, *quoted;
  };
  const Text texts[] = {
      {"a,b", "a,b", "\"a,b\""},
      {"", "", "\"\""},
      {"line\none", "line\\none", "\"line\\none\""},
      {"ends\n", "ends", "\"ends\""},
      {"q\"uote\\", "q\"uote\\", "\"q\\\"uote\\\\\""},
      {"\xe2\x82\xacuro", "\xe2\x82\xacuro", "\"\xe2\x82\xacuro\""},
  };
  for (const Text &t : texts) {
    b.resources[0].p[2] = model::str("Label", t.value);
    for (int quote : {0, 1}) {
      const std::string want = quote ? t.quoted : t.plain;
      const std::vector<std::string> env = {std::string("VN_CLI_QUOTE_STRING=") + char('0' + quote)};
      model::Run r = run("kvqlist-api", {"-s", "ZRQ.Test::Name==\"one\"::Label::Count"}, env);
      EXPECT_EQ(r.out, want + "::1\n") << t.value << " quoted " << quote;
      r = run("kvqlist-api", {"-n", "-s", "ZRQ.Test::Name==\"one\"::Label::Count"}, env);
      const std::string q = quote ? "\"" : "";  // the names are texts too
      EXPECT_EQ(r.out, q + "Label" + q + "::" + want + "::" + q + "Count" + q + "::1\n") << t.value << " quoted " << quote;
    }
  }
}

TEST_F(Commands, ListByHandleAndClass) {
  std::string hn1 = HN1, hf = HF;
  const Case cases[] = {
      {"a class without Name, not fixed: the handle", {"-r", hn1}, hn1 + "\n", "", 0},
      {"with -n", {"-n", "-r", hn1}, "ResourceHandle::" + hn1 + "\n", "", 0},
      {"a fixed resource: ResourceHandle and NodeNameList", {"-r", hf}, hf + "::n2\n", "", 0},
      {"with names", {"-r", std::string(H2) + "::Name::Load"}, "two::20\n", "", 0},
      {"a class without Name given by -C on two domains", {"-u", "-C", "ZRQ.Test::PD1,PD2::Version::Busy"},
       "PD1::1.0::0\nPD2::2.0::1\n", "", 0},
      {"-c without names queries nothing", {"-c", "ZRQ.Test"}, "", "", 0},
      {"-c with -e", {"-e", "-c", "ZRQ.Test::Version"}, "ZRQ.Test::Version::1.0\nZRQ.Test::Version::2.0\n", "", 0},
      {"a handle of no class", {"-r", "0x0009 0x0001 0 0 0 0::Name"}, "",
       "ERROR::0x0009 0x0001 0 0 0 0::5::::0::kvqlist-api: 2612-021 Resource handle 0x0009 0x0001 0 0 0 0 is "
       "invalid. No resource corresponds to this resource handle.\n",
       5},
  };
  expect_all("kvqlist-api", cases);
}

TEST_F(Commands, ListErrors) {
  b.select_errors["Bad=="] = {0x3000b, "2610-304 The selection string is not valid."};
  const Case cases[] = {
      {"a query error names its operand", {"-s", "ZRQ.Test::Bad==::Name"}, "",
       "ERROR::ZRQ.Test::Bad==::1::vq_query_p_select_bp::196619::2610-304 The selection string is not valid.\n", 1},
      {"an unknown attribute, the next operand still runs", {"-s", "ZRQ.Test::::Foo", "-s", "ZRQ.Test::Count>1::Name"},
       "two\n", "ERROR::ZRQ.Test::::5::::0::kvqlist-api: 2612-018 Attribute name Foo is not a valid attribute name.\n",
       5},
      {"-k ends the run at a failed operand", {"-k", "-s", "ZRQ.Nope::", "-s", "ZRQ.Test::Count>1::Name"}, "",
       "ERROR::ZRQ.Nope::::5::vq_query_p_select_bp::196610::class not defined\n", 5},
      {"a bad handle after good operands keeps its exit code",
       {"-s", "ZRQ.Test::Count>1::Name", "-r", "0x1 0x2 0x3"}, "two\n",
       "kvqlist-api: 2612-004 A resource handle must be entered using the following format:\n\"0x0000 0x0000 "
       "0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"0x1 0x2 0x3\".\n",
       5},
  };
  expect_all("kvqlist-api", cases);
}

TEST_F(Commands, UsageFlagAndOperandErrors) {
  const vqcli_usage_t *u = vqcli_find_usage("kvqlist-api");
  std::string usage = u->table[u->usage];
  size_t before = b.asked().size();
  const Case cases[] = {
      {"-T is not a flag", {"-T"}, usage, "kvqlist-api: 2612-001 Not a recognized flag: -T.\n", 3},
      {"a missing value", {"-s"}, usage, "kvqlist-api: 2612-001 Not a recognized flag: -s.\n", 3},
      {"an empty -I", {"-I", "", "-s", "ZRQ.Test::"}, usage, "kvqlist-api: 2612-001 Not a recognized flag: -I.\n", 3},
      {"a stray operand", {"-s", "ZRQ.Test::", "stray"}, "", "kvqlist-api: 2612-002 Not a recognized operand: stray.\n", 4},
      {"an empty class", {"-o", "::n"}, usage, "kvqlist-api: 2612-002 Not a recognized operand: ::n.\n", 4},
      {"-h", {"-h"}, usage, "", 0},
      {"nothing", {}, usage, "", 0},
  };
  expect_all("kvqlist-api", cases);
  EXPECT_EQ(b.asked().size(), before);  // none of them reached the broker
  model::Run r = run("kvqlistdef-api", {"-V"});
  const vqcli_usage_t *ud = vqcli_find_usage("kvqlistdef-api");
  EXPECT_EQ(r.out, ud->table[ud->usage]);
  EXPECT_EQ(r.rc, 3);
}

// A node list with an empty item is refused by the node-name parser (2612-362, exit 5, then the
// usage) in every command that takes one, before anything reaches the broker.
TEST_F(Commands, NodeListWithAnEmptyItemIsRefused) {
  struct Row {
    const char *prog;
    std::vector<std::string> args;
  } rows[] = {
      {"kvqlist-api", {"-o", "ZRQ.Test::n1::a,,b::Name"}},
      {"kvqonline-api", {"-r", "0x0005 0x0000 0x00000001 0x00000002 0x00000003 0x00000004::a,,b"}},
      {"kvqinvoke-api", {"-c", "ZRQ.Test::a,,b::Scan"}},
      {"kvqlistacl-api", {"-c", "ZRQ.Test::a,,b"}},
  };
  for (const Row &r : rows) {
    const size_t before = b.asked().size();
    model::Run out = run(r.prog, r.args);
    EXPECT_EQ(out.rc, 5) << r.prog << ": " << out.err;
    EXPECT_NE(out.err.find("2612-362 The array value"), std::string::npos) << r.prog << ": " << out.err;
    // No operand was collected: the usage follows.
    const vqcli_usage_t *u = vqcli_find_usage(r.prog);
    EXPECT_EQ(out.out, u->table[u->usage]) << r.prog;
    EXPECT_EQ(b.asked().size(), before) << r.prog << ": nothing reached the broker";
  }
}

// A name holding a quote and "||" stays one literal: one comparison with exactly that name.
TEST_F(Commands, QuotedNameIsOneComparison) {
  model::Run r = run("kvqlist-api", {"-o", "ZRQ.Test::x')||('1'=='1::n1,2'||x::Name"});
  EXPECT_EQ(r.rc, 6) << r.err;
  std::vector<standin::Asked> a = b.asked();
  std::vector<std::string> sels;
  for (const standin::Asked &x : a)
    if (x.code == 0x8800000a) sels.push_back(x.select);
  ASSERT_EQ(sels.size(), 1u);
  EXPECT_EQ(sels[0], "(Name==\"x')||('1'=='1\")&&(NodeNameList|<{\"n1\",\"2'||x\"})");
  char *lit = nullptr;
  ASSERT_EQ(cu_quote_expr_str_1("x')||('1'=='1", &lit), 0);
  EXPECT_NE(sels[0].find(std::string("Name==") + lit + ")"), std::string::npos);
  free(lit);
}

TEST_F(Commands, ListDefinitions) {
  const Case cases[] = {
      {"all classes",
       {"-c", "*"},
       "ZRQ.Test::5::{\"has_IW_access\",\"mtype_subdivided\"}::Test class::::::1::1::1::6::2::2::0::1::\n"
       "TestRM::1::9::\n"
       "ZRQ.NoName::6::{}::::::::0::0::0::2::0::0::0::0::\n"
       "::::::\n",
       "", 0},
      {"one class with descriptions",
       {"-q", "-c", "ZRQ.Test"},
       "ZRQ.Test::5::{\"has_IW_access\",\"mtype_subdivided\"}::Test class::A class for tests::::1::1::1::6::2::2::0::"
       "1::\nTestRM::1::9::\n",
       "", 0},
      {"define before reset, -e leads with the class",
       {"-e", "-o", "ZRQ.Test::reset::define"},
       "ZRQ.Test::define::Force::VN_UINT32::0\nZRQ.Test::reset::Hard::VN_UINT32::0\nZRQ.Test::reset::Why::VN_CHAR_PTR::1\n",
       "", 0},
      {"-q adds display name and description", {"-q", "-o", "ZRQ.Test::define"},
       "define::Force::VN_UINT32::0::Force it::forces\n", "", 0},
      {"an unknown command name", {"-o", "ZRQ.Test::rename"}, "",
       "ERROR::ZRQ.Test::rename::5::::0::kvqlistdef-api: 2612-363 The command argument name \"rename\" is not valid for "
       "resource class ZRQ.Test.\n",
       5},
      {"-s needs names", {"-s", "ZRQ.Test"}, "", "kvqlistdef-api: 2612-367 An attribute name is required.\n", 5},
      {"-x layout of an action input, -e", {"-e", "-x", "ZRQ.Test::Go"}, "ZRQ.Test::Go::Speed::VN_INT32::::::0\n", "", 0},
      {"attribute definitions with -e and -d",
       {"-e", "-d", "-r", "ZRQ.Test::Count::Load"},
       "ZRQ.Test::Count::Load::Count::::::{\"selectable\",\"public\"}::::3::0::VN_UINT32::{}::0::0::p::\n"
       "ZRQ.Test::Count::Load::Load::::::{\"public\"}::::10::0::VN_UINT32::quantity::{}::0::0::0::0::::::::::::d::\n",
       "", 0},
      {"resource actions", {"-a", "ZRQ.Test::Stop"}, "Stop::Stop::::{\"long_running\"}::::2::{}::0::0::\n", "", 0},
  };
  expect_all("kvqlistdef-api", cases);
}

// The start-up check restarts the command under the older thread library, through the program
// of the same name in the run root.
TEST_F(Commands, StartUpRestart) {
  std::string root = getenv("VN_ROOT");
  ASSERT_EQ(system(("mkdir -p " + root + "/etc " + root + "/usr/bin").c_str()), 0);
  std::ofstream(root + "/etc/redhat-release") << "Red Hat Enterprise Linux AS release 3 (Taroon Update 2)\n";
  std::string prog = root + "/usr/bin/kvqlist-api";
  std::ofstream(prog) << "#!/bin/sh\necho \"again $LD_ASSUME_KERNEL $*\"\n";
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  model::Run r = run("kvqlist-api", {"-h"});
  EXPECT_EQ(r.out, "again 2.4.19 -h\n");
  r = run("kvqlist-api", {"-s", "ZRQ.Test::Count>1::Name"}, {"LD_ASSUME_KERNEL=2.4.19"});
  EXPECT_EQ(r.out, "two\n");
  std::ofstream(root + "/etc/redhat-release") << "Red Hat Enterprise Linux ES release 4 (Nahant)\n";
  r = run("kvqlist-api", {"-s", "ZRQ.Test::Count>1::Name"});
  EXPECT_EQ(r.out, "two\n");
}

}  // namespace

namespace {

// The catalogue built from the tables gives the built-in texts; an installed catalogue of
// other texts overrides them, also in the commands' own sets.
TEST_F(Commands, InstalledCatalogue) {
  std::string root = getenv("VN_ROOT");
  std::string dir = root + "/usr/sbin/vorn/msgs/C";
  ASSERT_EQ(system(("mkdir -p " + dir + " && cp " VQCLI_CAT_FILE " " + dir + "/vqcli.cat").c_str()), 0);
  const vqcli_usage_t *u = vqcli_find_usage("kvqlistdef-api");
  model::Run r = run("kvqlistdef-api", {"-h"}, {"LC_ALL=C"});
  EXPECT_EQ(r.out, u->table[u->usage]);
  r = run("kvqlist-api", {"-T"}, {"LC_ALL=C"});
  EXPECT_EQ(r.err, "kvqlist-api: 2612-001 Not a recognized flag: -T.\n");
  std::ofstream(root + "/other.msg") << "$quote \"\n$set 1\n1 \"%1$s: other flag %2$s\\n\"\n$set 14\n3 \"other usage\\n\"\n";
  ASSERT_EQ(system(("gencat " + dir + "/vqcli.cat " + root + "/other.msg").c_str()), 0);
  r = run("kvqlist-api", {"-T"}, {"LC_ALL=C"});
  EXPECT_EQ(r.err, "kvqlist-api: other flag -T\n");
  EXPECT_EQ(r.out, "other usage\n");
}

}  // namespace

namespace {

TEST_F(Commands, NodeFiles) {
  std::string root = getenv("VN_ROOT");
  std::ofstream(root + "/nodes") << "# nodes\nn'1 rest\n\nn2\n";
  model::Run r = run("kvqlist-api", {"-j", "ZRQ.Test::::" + root + "/nodes::Name"});
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.rc, 0);
  bool seen = false;
  for (const standin::Asked &a : b.asked()) seen = seen || a.select == "NodeNameList|<{\"n'1\",\"n2\"}";
  EXPECT_TRUE(seen);
  // A missing file: no descriptor, yet the session opens and the file error is the exit code.
  size_t before = b.asked().size();
  r = run("kvqlist-api", {"-j", "ZRQ.Test::::" + root + "/missing::Name"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR::::5::fopen::2::kvqlist-api: 2612-378 The input file"), std::string::npos) << r.err;
  EXPECT_EQ(r.rc, 5);
  EXPECT_EQ(b.asked().size(), before);  // the session opened, nothing was asked
}

}  // namespace
