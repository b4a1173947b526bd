// The changing commands (actions, attribute changes, create and delete, control) run as
// programs against the stand-in broker: what they print, their exit codes, and what they sent.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cases.h"

using namespace std::string_literals;
#include "vqcli.h"

namespace {

using model::run;
using standin::Value;

std::string hx(uint16_t h0, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  char t[96];
  snprintf(t, sizeof t, "0x%04x 0x0001 0x%08x 0x%08x 0x%08x 0x%08x", h0, a, b, c, d);
  return t;
}
// Five resources of ZRQ.Ctl: r1 to r3 on node 1, r4 and r5 on node 2.
vn_resource_handle_t ctl(uint32_t i) { return model::rh(0x4007, 0, i <= 3 ? 1 : 2, 7, i); }
// Has to agree with ctl word for word: H(4) is "0x4007 0x0001 0x00000000 0x00000002 0x00000007
// 0x00000004", with node 2 in the fourth word.
std::string H(uint32_t i) { return hx(0x4007, 0, i <= 3 ? 1 : 2, 7, i); }
// Entry 0 is unused, so that the index equals the resource number passed to ctl.
const char *const kNames[] = {"", "r1", "r2", "r3", "r4", "r5"};

// Built anew for each test, so refusals, definitions and recorded requests do not carry over.
class Change : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace standin;
    model::fill(b, st);
    Class c;
    c.name = "ZRQ.Ctl";
    c.id = 7;
    c.props = 0x2000;  // subdivided by node
    c.p = {{"Name", VN_CHAR_PTR, 0, 1, "", ""},
           {"NodeNameList", VN_CHAR_PTR_ARRAY, 0, 2, "", ""},
           {"Count", VN_UINT32, 0, 3, "", ""},
           {"Label", VN_CHAR_PTR, 0, 4, "", ""}};
    c.cp = {{"Version", VN_CHAR_PTR, 0, 20, "", ""}};
    // An action name appears twice, first with its input layout and then with its output layout:
    // Go takes Speed and Why and returns Done and Note. The unnamed layouts hold command
    // arguments; create and delete take Force, and online takes Node.
    c.sd = {{4, "Go", {{"Speed", VN_INT32, 0, "", ""}, {"Why", VN_CHAR_PTR, 1, "", ""}}},
            {5, "Go", {{"Done", VN_UINT32, 0, "", ""}, {"Note", VN_CHAR_PTR, 1, "", ""}}},
            {6, "Scan", {{"Depth", VN_UINT32, 0, "", ""}}},
            {7, "Scan", {{"Found", VN_UINT32, 0, "", ""}}},
            {9, "", {{"Force", VN_UINT32, 0, "", ""}}},
            {10, "", {{"Force", VN_UINT32, 0, "", ""}}},
            {11, "", {{"Node", VN_CHAR_PTR, 0, "", ""}}}};
    // Go exists only as a resource action and Scan only as a class action, which lets a test ask
    // for Go on the class and expect it to be unknown.
    c.ractions = {{"Go", 1, 0}};
    c.cactions = {{"Scan", 2, 0}};
    Class plain;
    plain.name = "ZRQ.Plain";
    plain.id = 8;
    // The same attributes as ZRQ.Ctl but no actions, no layouts and no subdivision by node, so
    // creating one makes a single resource and invoking an action on it fails.
    plain.p = c.p;
    Class host;
    host.name = "ZRQ.Host";
    host.id = 9;
    host.p = {{"Name", VN_CHAR_PTR, 0, 1, "", ""}};
    b.classes.push_back(c);
    b.classes.push_back(plain);
    b.classes.push_back(host);
    // The matcher below reads these by position, so Name has to stay first and Count second. Count
    // equals the resource number.
    for (uint32_t i = 1; i <= 5; ++i)
      b.resources.push_back({"ZRQ.Ctl", ctl(i), {model::str("Name", kNames[i]), model::u32("Count", i)}, {}});
    b.resources.push_back({"ZRQ.Plain", model::rh(0x0008, 0, 0, 8, 1), {model::str("Name", "x")}, {}});
    b.resources.push_back({"ZRQ.Plain", model::rh(0x0008, 0, 0, 8, 2), {model::str("Name", kTricky)}, {}});
    // Supplies the name nodeA that the message about too many resources prints for node 1.
    b.resources.push_back({"ZRQ.Host", model::rh(0x0009, 0, 0, 9, 1), {model::str("Name", "nodeA")}, {}});
    b.class_values.push_back({"ZRQ.Ctl", "PD1", {}, {}});
    // Selections: "Few" names r1 to r3, "None" nothing, a name comparison the resource named
    // so, node 1's name query the host; anything else every resource of the class.
    b.match = [](const standin::Resource &r, const std::string &sel) {
      // An empty name is used when the first value is not a string, so the comparison below has
      // something to work with.
      const char *name = !r.p.empty() && r.p[0].type == VN_CHAR_PTR ? r.p[0].v.ptr_char : "";
      if (r.cls == "ZRQ.Host") return sel == "NodeIDs|<{1}";
      // A selection that opens with a parenthesis combines several conditions, which this matcher
      // does not evaluate; it matches nothing.
      if (sel == "None" || sel[0] == '(') return false;
      // The size check keeps ZRQ.Plain resources out, as they have a Name but no Count to read.
      if (sel == "Few") return r.p.size() > 1 && r.p[1].v.val_uint32 <= 3;
      // The whole selection must equal the quoted name. A name pasted in without proper quoting
      // would therefore match nothing, not a wrong resource.
      if (sel.rfind("Name==", 0) == 0) return sel == "Name==\"" + std::string(name) + "\"";
      // Node lists land here too, so they match every resource of the class whatever numbers they
      // hold; tests check such selections by their text.
      return true;
    };
    auto sd = [](std::initializer_list<Value> v) { return standin::Sd(v); };
    // An unsigned integer where the output layout has the string Note, which forces the label
    // (VN_UINT32) in place of the name.
    Value extra = model::u32("", 5);
    // Two result rows for one invocation, so each invoked resource prints two lines.
    b.action_out["Go"] = {sd({model::u32("", 1), model::str("", "ok")}), sd({model::u32("", 2), extra})};
    b.action_out["Scan"] = {sd({model::u32("", 3)})};
  }
  // A name that contains quotes and operators of its own. Taken as an expression it would select
  // more than one resource; taken as a literal it names exactly one.
  static constexpr const char *kTricky = "x'||Name!='x";
  model::Store st;
  standin::Standin b;
};


// The text is looked up in the program's own usage table, so the tests need no copy of it.
std::string usage_of(const char *cmd) {
  const vqcli_usage_t *u = vqcli_find_usage(cmd);
  return u->table[u->usage];
}

// Usage, flag and operand errors as each command gives them.
TEST_F(Change, UsageFlagAndOperandErrors) {
  struct Err {
    const char *cmd;
    std::vector<std::string> args;
    std::string err;
    int rc;
    // Tells whether the usage text must follow on standard output; a surplus operand gives the
    // error alone.
    bool usage;
  };
  // The same letter can be valid for one command and refused by another: -T, for example, is
  // refused by several commands here. For -P the maximum must be a number and the selection must
  // not be empty, so both "zz" and a missing selection refuse the operand.
  const Err cases[] = {
      {"kvqinvoke-api", {}, "", 0, true},
      {"kvqinvoke-api", {"-h"}, "", 0, true},
      {"kvqinvoke-api", {"-T"}, "kvqinvoke-api: 2612-001 Not a recognized flag: -T.\n", 3, true},
      {"kvqinvoke-api", {"-V"}, "kvqinvoke-api: 2612-001 Not a recognized flag: -V.\n", 3, true},
      {"kvqinvoke-api", {"-s", "ZRQ.Ctl::Few::Go", "extra"}, "kvqinvoke-api: 2612-002 Not a recognized operand: extra.\n", 4, false},
      {"kvqinvoke-api", {"-r", H(1)}, "kvqinvoke-api: 2612-016 An action name must be entered.\n", 5, true},
      {"kvqinvoke-api", {"-o", "ZRQ.Ctl::r1::"}, "kvqinvoke-api: 2612-016 An action name must be entered.\n", 5, true},
      {"kvqinvoke-api", {"-c", "ZRQ.Ctl::n1"}, "kvqinvoke-api: 2612-016 An action name must be entered.\n", 5, true},
      {"kvqinvoke-api", {"-P", "ZRQ.Ctl::x::zz::::Go"},
       "kvqinvoke-api: 2612-002 Not a recognized operand: ZRQ.Ctl::x::zz::::Go.\n", 4, true},
      {"kvqinvoke-api", {"-P", "ZRQ.Ctl::::1::::Go"},
       "kvqinvoke-api: 2612-002 Not a recognized operand: ZRQ.Ctl::::1::::Go.\n", 4, true},
      {"kvqinvoke-api", {"-P", "ZRQ.Ctl::x"}, "kvqinvoke-api: 2612-002 Not a recognized operand: ZRQ.Ctl::x.\n", 4, true},
      {"kvqset-api", {}, "", 0, true},
      {"kvqset-api", {"-T"}, "kvqset-api: 2612-001 Not a recognized flag: -T.\n", 3, true},
      {"kvqset-api", {"-s", "ZRQ.Ctl"}, "kvqset-api: 2612-002 Not a recognized operand: ZRQ.Ctl.\n", 4, true},
      {"kvqset-api", {"-s", "ZRQ.Ctl::Few::Count"},
       "kvqset-api: 2612-036 An attribute name was specified without a value in operand \"Count\".\n", 5, true},
      {"kvqcreate-api", {}, "", 0, true},
      {"kvqcreate-api", {"-i", "ZRQ.Ctl"}, "kvqcreate-api: 2612-001 Not a recognized flag: -i.\n", 3, true},
      {"kvqcreate-api", {"-V", "ZRQ.Ctl"}, "kvqcreate-api: 2612-001 Not a recognized flag: -V.\n", 3, true},
      {"kvqcreate-api", {"::Name::a"}, "kvqcreate-api: 2612-002 Not a recognized operand: ::Name::a.\n", 4, false},
      {"kvqdelete-api", {}, "", 0, true},
      {"kvqdelete-api", {"-T"}, "kvqdelete-api: 2612-001 Not a recognized flag: -T.\n", 3, true},
      {"kvqdelete-api", {"-o", "::r1"}, "kvqdelete-api: 2612-002 Not a recognized operand: ::r1.\n", 4, true},
      {"kvqdelete-api", {"-r", "0x1 0x2"},
       "kvqdelete-api: 2612-004 A resource handle must be entered using the following format:\n\"0x0000 0x0000 "
       "0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"0x1 0x2\".\n",
       5, true},
      {"kvqonline-api", {}, "", 0, true},
      {"kvqonline-api", {"-z"}, "kvqonline-api: 2612-001 Not a recognized flag: -z.\n", 3, true},
      {"kvqoffline-api", {"-T"}, "kvqoffline-api: 2612-001 Not a recognized flag: -T.\n", 3, true},
      {"kvqoffline-api", {"-o", "::x"}, "kvqoffline-api: 2612-002 Not a recognized operand: ::x.\n", 4, true},
      {"kvqrecover-api", {"-h"}, "", 0, true},
      {"kvqrecover-api", {"-V"}, "kvqrecover-api: 2612-001 Not a recognized flag: -V.\n", 3, true},
      {"kvqrenew-api", {}, "", 0, true},
      {"kvqrenew-api", {"-e"}, "", 0, true},
      {"kvqrenew-api", {"-i", "-c", "ZRQ.Ctl"}, "kvqrenew-api: 2612-001 Not a recognized flag: -i.\n", 3, true},
      {"kvqrenew-api", {"-c", "ZRQ.Ctl", "more"}, "kvqrenew-api: 2612-002 Not a recognized operand: more.\n", 4, false},
  };
  // The baseline for the final check that parsing alone decided every row.
  size_t before = b.asked().size();
  for (const Err &c : cases) {
    model::Run r = run(c.cmd, c.args);
    std::string what = std::string(c.cmd) + " " + (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.rc, c.rc) << what;
    EXPECT_EQ(r.out, c.usage ? usage_of(c.cmd) : "") << what;
  }
  EXPECT_EQ(b.asked().size(), before);  // none of them reached the broker
}

TEST_F(Change, InvokeResourceAction) {
  std::string h1 = H(1), h4 = H(4), h5 = H(5);
  // What one invocation of Go on r1 prints: the first row fits the output layout, and in the
  // second the value 5 is not a string, so its label is the type.
  std::string lines1 = h1 + "::Done::1::Note::ok\n" + h1 + "::Done::2::(VN_UINT32)::5\n";
  // In the -P row the selection x matches all five resources. Node 1 holds three, more than 0x2,
  // so none of them runs; node 2 holds exactly two, which is allowed, and both run. The run still
  // ends with code 5.
  const Case cases[] = {
      {"labels from the output layout, (Type) where the type differs", {"-r", h1 + "::Go"}, lines1, "", 0},
      {"-t: type names", {"-t", "-r", h1 + "::Go"},
       h1 + "::VN_UINT32::1::VN_CHAR_PTR::ok\n" + h1 + "::VN_UINT32::2::VN_UINT32::5\n", "", 0},
      {"-e alone: the operand (the handle) and two empty positions", {"-e", "-r", h1 + "::Go"},
       h1 + "::::::" + h1 + "::Done::1::Note::ok\n" + h1 + "::::::" + h1 + "::Done::2::(VN_UINT32)::5\n", "", 0},
      {"-b alone: the action and one delimiter", {"-b", "-r", h1 + "::Go"},
       "Go::" + h1 + "::Done::1::Note::ok\nGo::" + h1 + "::Done::2::(VN_UINT32)::5\n", "", 0},
      {"-e with -n: operand, class, an empty action field", {"-e", "-n", "-s", "ZRQ.Ctl::None::Go"}, "ZRQ.Ctl::None::Go::\n",
       "ERROR::ZRQ.Ctl::None::Go::6::::0::kvqinvoke-api: 2612-023 No resources found.\n", 6},
      {"-n -b", {"-n", "-b", "-o", "ZRQ.Ctl::r1::::Go"},
       "ZRQ.Ctl::Go::" + h1 + "::Done::1::Note::ok\nZRQ.Ctl::Go::" + h1 + "::Done::2::(VN_UINT32)::5\n", "", 0},
      {"-P with a hexadecimal maximum: node 1's three left out", {"-P", "ZRQ.Ctl::x::0x2::::Go"},
       h4 + "::Done::1::Note::ok\n" + h4 + "::Done::2::(VN_UINT32)::5\n" + h5 + "::Done::1::Note::ok\n" + h5 +
           "::Done::2::(VN_UINT32)::5\n",
       "ERROR::ZRQ.Ctl::x::0x2::::Go::5::::0::kvqinvoke-api: 2612-368 More than the maximum number of permitted "
       "resources was found on nodeA.\n",
       5},
      {"an unknown action does not end -k", {"-k", "-r", h1 + "::Nope", "-r", h1 + "::Go"}, lines1,
       "ERROR::" + h1 + "::5::::0::kvqinvoke-api: 2612-364 The action name specified is not defined for class "
       "ZRQ.Ctl.\n",
       5},
      {"an input name not in the layout", {"-r", h1 + "::Go::Bogus::1"}, "",
       "ERROR::" + h1 + "::5::::0::kvqinvoke-api: 2612-365 The action input argument name \"Bogus\" is not valid "
       "for action \"Go\" of resource class ZRQ.Ctl.\n",
       5},
      {"an unknown type", {"-r", h1 + "::Go::(VN_NOPE)::1"}, "",
       "ERROR::" + h1 + "::5::::0::kvqinvoke-api: 2612-366 The specified string \"(VN_NOPE)\" is not a recognized "
       "data type.\n",
       5},
  };
  expect_all("kvqinvoke-api", cases);
  // Node 1's three resources were never invoked under the maximum.
  size_t on_node1 = 0;
  // r1 is left out of the count because the -r rows invoke it directly; r2 and r3 can only be
  // reached through the -P row.
  for (const standin::Asked &a : b.asked(0x80000033)) on_node1 += a.rh.id[1] == 1 && a.rh.id[3] != 1;
  EXPECT_EQ(on_node1, 0u);
}

// Looks at what was sent, not at what was printed, so the results of the runs are ignored.
TEST_F(Change, InvokeInputAndSelections) {
  std::string h1 = H(1);
  // Only Speed is given, so Why is filled in as an empty string; in the next run Speed becomes 0
  // and the typed value is added after the layout's own arguments.
  run("kvqinvoke-api", {"-r", h1 + "::Go::Speed::5"});
  run("kvqinvoke-api", {"-r", h1 + "::Go::Why::x::(VN_UINT32)::7"});
  // With -t the typed values are the whole input: nothing from the layout is filled in.
  run("kvqinvoke-api", {"-t", "-r", h1 + "::Go::(VN_INT64)::-3::(VN_CHAR_PTR)::s"});
  // The selection starts with a parenthesis, so the matcher finds no resource and no action is
  // invoked. That is why three requests are expected below, not four.
  run("kvqinvoke-api", {"-o", std::string("ZRQ.Ctl::") + kTricky + "::1,2::Go"});
  std::vector<standin::Asked> a = b.asked(0x80000033);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].args, (std::vector<std::string>{"Int32=5", "String="}));
  EXPECT_EQ(a[1].args, (std::vector<std::string>{"Int32=0", "String=x", "UInt32=7"}));
  EXPECT_EQ(a[2].args, (std::vector<std::string>{"Int64=-3", "String=s"}));
  // Node numbers without quotes, the name as one literal.
  std::vector<standin::Asked> e = b.asked(0x09);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().select, std::string("(Name==\"") + kTricky + "\")&&(NodeList|<{1,2})");
}

// Scan returns one row for each node that answers, and each line starts with that node's name.
TEST_F(Change, InvokeClassAction) {
  const Case cases[] = {
      {"one line per node", {"-c", "ZRQ.Ctl::n1,n2::Scan"}, "n1::Found::3\nn2::Found::3\n", "", 0},
      {"-u with peer domains", {"-u", "-C", "ZRQ.Ctl::PD1::Scan"}, "n1::PD1::Found::3\n", "", 0},
      {"-b on a class action", {"-b", "-c", "ZRQ.Ctl::::Scan"}, "Scan::n1::Found::3\n", "", 0},
      {"an unknown class action", {"-c", "ZRQ.Ctl::::Go"}, "",
       "ERROR::ZRQ.Ctl::::Go::5::::0::kvqinvoke-api: 2612-364 The action name specified is not defined for class "
       "ZRQ.Ctl.\n",
       5},
  };
  expect_all("kvqinvoke-api", cases);
  // The rows ran in order, so the first request belongs to -c with two nodes and the second to -C.
  std::vector<standin::Asked> a = b.asked(0x0400003d);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0].nodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(a[1].nodes, (std::vector<std::string>{"PD1"}));
  // Tells the peer domain list of -C apart from a node list, since both travel in the same field.
  EXPECT_EQ(a[1].list_usage, 1u);
}

// Covers the order of output when class and selection operands are mixed, and the requests behind
// the first row.
TEST_F(Change, SetAttributes) {
  std::string h1 = H(1), h2 = H(2), h3 = H(3);
  // "12ab" is refused because the number must use up the whole text; the leading 12 is not
  // accepted on its own.
  const Case cases[] = {
      {"without -k: the class line first, the selection lines after the group",
       {"-s", "ZRQ.Ctl::Few::Count::5", "-c", "ZRQ.Ctl::Version::2", "-s", "ZRQ.Ctl::Few::Label::a b"},
       "ZRQ.Ctl\n" + h1 + "\n" + h2 + "\n" + h3 + "\n" + h1 + "\n" + h2 + "\n" + h3 + "\n", "", 0},
      {"-e -u on a class line", {"-e", "-u", "-c", "ZRQ.Ctl::Version::2"}, "ZRQ.Ctl::Version::2::PD1::ZRQ.Ctl\n", "", 0},
      {"-e with -i on no match", {"-e", "-i", "-s", "ZRQ.Ctl::None::Count::1"}, "ZRQ.Ctl::None::\n", "", 0},
      {"no match without -i", {"-s", "ZRQ.Ctl::None::Count::1"}, "",
       "ERROR::ZRQ.Ctl::None::6::::0::kvqset-api: 2612-023 No resources found.\n", 6},
      {"a value with text left over", {"-r", h1 + "::Count::12ab"}, "",
       "ERROR::" + h1 + "::5::::0::kvqset-api: 2612-014 Error processing attribute Count value 12ab.\n", 5},
      {"a descriptor without pairs is skipped", {"-s", "ZRQ.Ctl::Few"}, "", "", 0},
  };
  expect_all("kvqset-api", cases);
  std::vector<standin::Asked> a = b.asked(0x8800001e);
  // Later rows send this request too, so only a minimum is checked and the first two are examined.
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0].msg, a[1].msg);  // one group
  EXPECT_EQ(a[0].attrs, (std::vector<std::string>{"Count=5"}));
  EXPECT_EQ(a[1].attrs, (std::vector<std::string>{"Label=a b"}));
  // at(0) throws when no such request was made, which fails the test where an index would read
  // past the end.
  EXPECT_EQ(b.asked(0x0400003c).at(0).attrs, (std::vector<std::string>{"Version=2"}));
}

// The same refusal on r2 is run through both modes, which use different requests: one per handle
// with -k, one per selection without it.
TEST_F(Change, SetWithK) {
  b.refused = {ctl(2)};
  std::string h1 = H(1);
  // r1 is changed, r2 is refused and the run stops there, which leaves a single line of output and
  // two requests.
  model::Run r = run("kvqset-api", {"-k", "-s", "ZRQ.Ctl::Few::Count::5", "-s", "ZRQ.Ctl::Few::Count::6"});
  EXPECT_EQ(r.out, h1 + "\n");
  EXPECT_EQ(r.err, "ERROR::ZRQ.Ctl::Few::1::vq_set_handle_bp::262156::the resource refused the request\n");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(b.asked(0x8000001f).size(), 2u);  // the third resource and the second operand not tried
  EXPECT_EQ(b.asked(0x8800001e).size(), 0u);  // nothing queued
  // Without -k the refusal is reported and its resource still listed.
  model::Run g = run("kvqset-api", {"-s", "ZRQ.Ctl::Few::Count::5"});
  EXPECT_EQ(g.out, h1 + "\n" + H(2) + "\n" + H(3) + "\n");
  EXPECT_EQ(g.err, "ERROR::ZRQ.Ctl::Few::1::vq_set_select_ac::262156::the resource refused the request\n");
  EXPECT_EQ(g.rc, 1);
}

// Follows the difficult name through delete, set, offline and invoke, each of which has to build
// the same quoted selection.
TEST_F(Change, QuotedSelectionsChangeOneResource) {
  std::string tricky = hx(0x0008, 0, 0, 8, 2);
  const std::string op = std::string("ZRQ.Plain::") + kTricky;
  EXPECT_EQ(run("kvqdelete-api", {"-o", op}).out, tricky + "\n");
  EXPECT_EQ(run("kvqset-api", {"-o", op + "::::Label::z"}).out, tricky + "\n");
  EXPECT_EQ(run("kvqoffline-api", {"-o", op}).out, tricky + "\n");
  EXPECT_EQ(run("kvqinvoke-api", {"-o", op + "::::Go"}).rc, 5);  // ZRQ.Plain has no actions
  std::string want = std::string("Name==\"") + kTricky + "\"";
  // Has to run before the node list commands further down, whose selections would not equal this
  // text.
  for (const standin::Asked &a : b.asked(0x09)) EXPECT_EQ(a.select, want);
  EXPECT_EQ(b.asked(0x8800001e).at(0).select, want);
  // A single undefine request, for handle 2, shows that the plain resource named x was left alone.
  std::vector<standin::Asked> u = b.asked(0x1b);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].rh.id[3], 2u);
  // A node list is numbers only when every item is one; else each item is one quoted name.
  run("kvqset-api", {"-o", "ZRQ.Ctl::::1,2})||(1==1::Count::1"});
  EXPECT_EQ(b.asked(0x8800001e).back().select, "NodeNameList|<{\"1\",\"2})||(1==1\"}");
  run("kvqonline-api", {"-o", "ZRQ.Ctl::::3,4"});
  EXPECT_EQ(b.asked(0x09).back().select, "NodeList|<{3,4}");
}

// Needs VN_ROOT to be set, as a string cannot be built from a null pointer. The stream is a
// temporary, so the file is flushed and closed before the path is returned; binary mode keeps NUL
// bytes and line ends as given.
std::string write_file(const std::string &name, const std::string &bytes) {
  std::string p = std::string(getenv("VN_ROOT")) + "/" + name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}
// False for any failure of stat, not only for a missing file.
bool exists(const std::string &p) {
  struct stat s;
  return stat(p.c_str(), &s) == 0;
}

// Goes through the input file options: many lines, removal after reading, and lines that cannot be
// used.
TEST_F(Change, CreateFromFiles) {
  b.define_makes = true;
  // The first handle given out; each definition takes the next one. After the 200 below, the next
  // resource is number 300, which the -F run expects.
  b.defined = model::rh(0x0008, 0, 0, 8, 100);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "ZRQ.Plain::Name::r" + std::to_string(i) + "\n";
  std::string f = write_file("ops", lines);
  model::Run r = run("kvqcreate-api", {"-f", f});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  std::vector<standin::Asked> d = b.asked(0x1a);
  ASSERT_EQ(d.size(), 200u);
  for (const standin::Asked &a : d) EXPECT_EQ(a.msg, d[0].msg);  // one group
  // Line order is kept: the eighth line, r7, is the eighth definition.
  EXPECT_EQ(d[7].attrs, (std::vector<std::string>{"Name=r7"}));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);
  // Unlike -F, -f leaves its file in place.
  EXPECT_TRUE(exists(f));

  // -F removes the file after a clean read; a last line without newline fails the option and
  // keeps it; nothing is defined then.
  std::string g = write_file("ops2", "ZRQ.Plain::Name::a\n");
  EXPECT_EQ(run("kvqcreate-api", {"-e", "-m", "-F", g}).out, "ZRQ.Plain::Name::a::ZRQ.Plain::" + hx(0x0008, 0, 0, 8, 300) + "\n");
  EXPECT_FALSE(exists(g));
  // The first line is complete and valid, yet it is not defined either: the file is read in full
  // before anything is sent.
  std::string h = write_file("ops3", "ZRQ.Plain::Name::a\nZRQ.Plain::Name::b");
  size_t before = b.asked(0x1a).size();
  model::Run bad = run("kvqcreate-api", {"-F", h});
  EXPECT_EQ(bad.err, "kvqcreate-api: 2612-379 An error occurred processing the input file \"" + h +
                         "\". The error number is \"22\". The reason is \"Invalid argument\".\n");
  EXPECT_EQ(bad.rc, 5);
  EXPECT_TRUE(exists(h));
  EXPECT_EQ(b.asked(0x1a).size(), before);

  // A line of 100,000 bytes, a line holding a NUL byte, an empty line: the long one is read
  // whole, the other two are refused and skipped.
  std::string big(100000, 'v');
  // The s suffix makes a std::string that keeps the NUL and what follows it; a plain literal would
  // end at "a". The error message for that line does stop there.
  std::string k = write_file("ops4", "ZRQ.Plain::Label::" + big + "\nZRQ.Plain::Name::a\0b\n\nZRQ.Plain::Name::c\n"s);
  model::Run m = run("kvqcreate-api", {"-f", k});
  EXPECT_EQ(m.err, "kvqcreate-api: 2612-002 Not a recognized operand: ZRQ.Plain::Name::a.\n"
                   "kvqcreate-api: 2612-002 Not a recognized operand: .\n");
  std::vector<standin::Asked> got = b.asked(0x1a);
  // Two of the four lines are usable, the long label and the name c, and a refused line between
  // them does not stop the rest.
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got[before].attrs, (std::vector<std::string>{"Label=" + big}));
  EXPECT_EQ(got[before + 1].attrs, (std::vector<std::string>{"Name=c"}));
}

// The request counts run through the whole test: 3 from the node list, 2 more from -N, then one
// for each of the two failing runs, 7 in all.
TEST_F(Change, CreateByNodeAndErrors) {
  b.define_makes = true;
  b.defined = model::rh(0x0007, 0, 0, 7, 100);
  // The class is subdivided by node, so three nodes become three definitions with one node each.
  // The empty field before Force separates attributes from command arguments, which are repeated
  // in each definition.
  model::Run r = run("kvqcreate-api", {"ZRQ.Ctl::Name::a::NodeNameList::{n1,n2,n3}::::Force::1"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  std::vector<standin::Asked> d = b.asked(0x1a);
  ASSERT_EQ(d.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string n = "n" + std::to_string(i + 1);
    EXPECT_EQ(d[i].attrs, (std::vector<std::string>{"Name=a", "NodeNameList={" + n + "}"}));
    EXPECT_EQ(d[i].args, (std::vector<std::string>{"UInt32=1"}));
  }
  // -N gives every operand its nodes; an operand that sets them itself fails.
  std::string nf = write_file("nodes", "m1\nm2\n");
  // The first operand is expanded into m1 and m2 and still created although the second one is
  // refused; the exit code reports the refusal.
  model::Run n = run("kvqcreate-api", {"-N", nf, "ZRQ.Ctl::Name::b", "ZRQ.Ctl::NodeNameList::{x}"});
  EXPECT_EQ(n.err, "kvqcreate-api: 2612-003 The combination of -N and NodeNameList is not allowed.\n");
  EXPECT_EQ(n.rc, 3);
  d = b.asked(0x1a);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[3].attrs, (std::vector<std::string>{"Name=b", "NodeNameList={m1}"}));
  EXPECT_EQ(d[4].attrs, (std::vector<std::string>{"Name=b", "NodeNameList={m2}"}));
  // Made without its ACL: taken back at once, nothing left.
  size_t left = b.made().size();
  b.define_error = 0x4001d;
  model::Run a = run("kvqcreate-api", {"ZRQ.Plain::Name::c"});
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "ERROR::ZRQ.Plain::Name::c::1::::0::kvqcreate-api: 2612-374 The resource was not created because a "
                   "Resource ACL could not be created for the resource.\n");
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(b.made().size(), left);
  // -k defines one at a time and stops at the first failure.
  b.define_error = 0x30002;
  model::Run k = run("kvqcreate-api", {"-k", "ZRQ.Plain::Name::d", "ZRQ.Plain::Name::e"});
  EXPECT_EQ(k.err, "ERROR::ZRQ.Plain::Name::d::5::::0::kvqcreate-api: 2612-010 Resource class ZRQ.Plain is not defined.\n");
  // Five definitions before, one for c and one for d; a request for e would make it eight.
  EXPECT_EQ(b.asked(0x1a).size(), 7u);
}

// Two of these lines would fit, 46,137,344 bytes, but three come to at least 69,206,016, over the
// limit of 67,108,864.
TEST_F(Change, CreateOverTheMessageBound) {
  // Three definitions of 22 MiB each make a group over 64 MiB: refused before sending.
  std::string big(22u << 20, 'q');
  std::string f = write_file("huge", "ZRQ.Plain::Label::" + big + "\nZRQ.Plain::Label::" + big +
                                         "\nZRQ.Plain::Label::" + big + "\n");
  model::Run r = run("kvqcreate-api", {"-f", f});
  EXPECT_EQ(r.out, "");
  // Searches for the decisive part only, and a failure prints just the first 300 characters,
  // because the message could carry a label of many megabytes.
  EXPECT_NE(r.err.find("more than the broker's message limit of 67108864 bytes; no resource was created."),
            std::string::npos)
      << r.err.substr(0, 300);
  EXPECT_EQ(r.rc, 1);
  // The group is refused as a whole: not even the definitions that would have fitted are sent.
  EXPECT_EQ(b.asked(0x1a).size(), 0u);
}

// Refuses one resource of five to show that the others are still removed and listed.
TEST_F(Change, Delete) {
  b.refused = {ctl(5)};
  std::string out;
  for (uint32_t i = 1; i <= 4; ++i) out += H(i) + "\n";
  const Case cases[] = {
      {"five matched, four removed", {"-s", "ZRQ.Ctl::"}, out,
       "ERROR::ZRQ.Ctl::::1::vq_undefine_resources_bp::262156::undefine failed\n", 1},
      {"an argument the undefine layout lacks removes nothing", {"-s", "ZRQ.Ctl::::Bogus::1"}, "",
       "ERROR::ZRQ.Ctl::::5::::0::kvqdelete-api: 2612-363 The command argument name \"Bogus\" is not valid for "
       "resource class ZRQ.Ctl.\n",
       5},
      {"-e on no match with -i", {"-i", "-e", "-s", "ZRQ.Ctl::None"}, "ZRQ.Ctl::None::\n", "", 0},
  };
  expect_all("kvqdelete-api", cases);
  // All five come from the first row, the refused one included. The unknown argument and the empty
  // match sent none.
  EXPECT_EQ(b.asked(0x1b).size(), 5u);
  // A handle without arguments asks no definition; with arguments the class is looked up.
  size_t defs = b.count(0x10);
  EXPECT_EQ(run("kvqdelete-api", {"-e", "-r", H(1)}).out, H(1) + "::" + H(1) + "\n");
  EXPECT_EQ(b.count(0x10), defs);
  // Force has to be checked and converted by the class's layout, so here the definition is needed.
  EXPECT_EQ(run("kvqdelete-api", {"-r", H(2) + "::Force::1"}).out, H(2) + "\n");
  EXPECT_GT(b.count(0x10), defs);
  EXPECT_EQ(b.asked(0x1b).back().args, (std::vector<std::string>{"UInt32=1"}));
}

// Online, offline, recover and renew share operand forms; the requests show how the fields after
// the resource are divided.
TEST_F(Change, Control) {
  std::string h1 = H(1), all;
  for (uint32_t i = 1; i <= 5; ++i) all += H(i) + "\n";
  // The field after the handle is the node list. In the next command that field is empty, so
  // Node::x is read as an argument.
  EXPECT_EQ(run("kvqonline-api", {"-r", h1 + "::n1,n2"}).out, h1 + "\n");
  EXPECT_EQ(run("kvqonline-api", {"-s", "ZRQ.Ctl::Few::::Node::x"}).out, h1 + "\n" + H(2) + "\n" + H(3) + "\n");
  std::vector<standin::Asked> on = b.asked(0x80000035);
  // One request for the handle and one for each of the three resources in "Few".
  ASSERT_EQ(on.size(), 4u);
  EXPECT_EQ(on[0].nodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(on[1].nodes.empty());
  EXPECT_EQ(on[1].args, (std::vector<std::string>{"String=x"}));

  // Without a selection the class name stands for all five resources, and the handle adds r1 once
  // more, which makes six requests.
  model::Run off = run("kvqoffline-api", {"-z", "-s", "ZRQ.Ctl", "-r", h1});
  EXPECT_EQ(off.out, all + h1 + "\n");
  std::vector<standin::Asked> o = b.asked(0x80000036);
  ASSERT_EQ(o.size(), 6u);
  for (const standin::Asked &a : o) EXPECT_EQ(a.flags, 1u);
  // Without -z the flag goes back to 0, so the value 1 above really came from the option.
  run("kvqoffline-api", {"-r", h1});
  EXPECT_EQ(b.asked(0x80000036).back().flags, 0u);

  // Under -k the run ends at r2, so r3 and the later -r operand are never tried and two requests
  // are recorded.
  b.refused = {ctl(2)};
  model::Run k = run("kvqrecover-api", {"-k", "-e", "-s", "ZRQ.Ctl::Few", "-r", h1});
  EXPECT_EQ(k.out, "ZRQ.Ctl::Few::" + h1 + "\n");
  EXPECT_EQ(k.err, "ERROR::ZRQ.Ctl::Few::1::vq_reset_bp::262156::the resource refused the request\n");
  EXPECT_EQ(b.asked(0x80000028).size(), 2u);
  // The refusal of r2 is still in force, but r1 is not affected. The type in parentheses decides
  // how 9 is sent, here as a 64-bit unsigned value.
  model::Run t = run("kvqrecover-api", {"-t", "-r", h1 + "::(VN_UINT64)::9"});
  EXPECT_EQ(t.out, h1 + "\n");
  EXPECT_EQ(b.asked(0x80000028).back().args, (std::vector<std::string>{"UInt64=9"}));

  // kvqrenew-api takes the -c value whole, separator and all.
  EXPECT_EQ(run("kvqrenew-api", {"-I", ".", "-c", "ZRQ.Ctl"}).rc, 0);
  // The text is not split at "::", so the class asked for is "ZRQ.Ctl::x", which fails only after
  // the request was sent; hence two requests below.
  model::Run bad = run("kvqrenew-api", {"-c", "ZRQ.Ctl::x"});
  EXPECT_EQ(bad.rc, 5);
  std::vector<standin::Asked> re = b.asked(0x1c);
  ASSERT_EQ(re.size(), 2u);
  EXPECT_EQ(re[0].cls, "ZRQ.Ctl");
  EXPECT_EQ(re[1].cls, "ZRQ.Ctl::x");
}

}  // namespace
