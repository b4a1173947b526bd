// showmsg run as scripts run it: arguments, default texts with escapes, conversions, message
// identifiers, an installed catalogue, and every refusal with its message and exit code.
#include "run_tool.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using vn::test::run_tool;

// Compared byte for byte with what the tool writes to stderr, so the closing newline counts, as do
// the leading newlines in the numbered messages below.
const std::string kUsage =
    "Usage: showmsg [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]\n";
const std::string kMixed =
    "\nshowmsg: 1312-040 Either all conversion specification in the message\n"
    "must be in the %n$ format or none of them should be in this format.\n";
const std::string kNoDollar =
    "\nshowmsg: 1312-041 The message is missing a $ in a conversion\n"
    "specification of type %n$\n";
const std::string kIndex =
    "\nshowmsg: 1312-042 Invalid argument index in message.  May need\n"
    "more arguments on the command line.\n";
const std::string kConv =
    "\nshowmsg: 1312-043 Messages must use a supported conversion\n"
    "specifier, either %s or %d or %ld or %lld or %llu.\n";
const std::string kNoDefault = "\nshowmsg: 1312-044 Missing a default message.\n";

// One run of the tool. With msgids set, the run gets VN_MSGIDS=1 and the message identifier is
// expected to stay in the text. out and err must match completely.
struct Case {
  const char *name;
  std::vector<std::string> args;
  bool msgids;
  std::string out;
  std::string err;
  int exit_code;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output
// instead of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Argument strings pass through the C++ compiler first: "\\t" here reaches showmsg as a backslash
// and a t, and expanding it is the tool's work. So "\\x41\\101\\q\\\\" must come out as AAq and
// one backslash. An expected text with a zero byte needs the constructor with a length, as in
// octal_nul, because a plain literal would end at the zero.
const std::vector<Case> &cases() {
  // Built on the first call and copying kUsage and the other texts, so those constants have to be
  // initialised before anything calls cases().
  static const std::vector<Case> c = {
      {"default_with_escapes_and_args",
       {"none.cat", "5", "Hello %1$s\\tand\\n%2$d\\x41\\101\\q\\\\", "you", "7"}, false,
       "Hello you\tand\n7AAq\\", "", 0},
      {"control_escapes", {"none.cat", "1", "\\b\\f\\r\\v"}, false, "\b\f\r\v", "", 0},
      {"octal_nul", {"none.cat", "1", "a\\0b"}, false, std::string("a\0b", 3), "", 0},
      {"octal_256_prints_first_digit", {"none.cat", "1", "\\400|\\1234"}, false, "400|1234", "",
       0},
      {"hex_four_digits", {"none.cat", "1", "\\x0041\\x4142"}, false, "AB", "", 0},
      {"hex_other_lengths_print_x", {"none.cat", "1", "\\x4|\\x123|\\x12345|\\xg"}, false,
       "x4|x123|x12345|xg", "", 0},
      {"twelfth_argument",
       {"none.cat", "3", "[%12$s][%1$s]", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9",
        "a10", "a11", "a12"},
       false, "[a12][a1]", "", 0},
      {"sequential_conversions",
       {"none.cat", "3", "%s %d %ld %lld %llu", "a", "b", "c", "d", "e"}, false, "a b c d e", "",
       0},
      {"argument_printed_as_given", {"none.cat", "3", "%1$d %2$llu", "not-a-number", "-1"},
       false, "not-a-number -1", "", 0},
      {"percent_percent", {"none.cat", "3", "100%% of %1$s", "it"}, false, "100% of it", "", 0},
      {"blanks_and_quotes_unchanged",
       {"none.cat", "3", "<%1$s>", "a b  'c' \"d\" $HOME;|&*"}, false,
       "<a b  'c' \"d\" $HOME;|&*>", "", 0},
      {"empty_default_is_an_empty_message", {"none.cat", "3", ""}, false, "", "", 0},
      {"set_after_catalogue", {"none.cat", "-s", "2", "3", "dflt"}, false, "dflt", "", 0},
      {"set_attached", {"-s2", "none.cat", "3", "dflt"}, false, "dflt", "", 0},

      {"identifier_stripped", {"none.cat", "9", "prog: 2612-001   The words.\\n"}, false,
       "prog: The words.\n", "", 0},
      {"identifier_kept_with_msgids", {"none.cat", "9", "prog: 2612-001 The words."}, true,
       "prog: 2612-001 The words.", "", 0},
      {"only_first_identifier_stripped", {"none.cat", "9", "2612-001 a 2612-002 b"}, false,
       "a 2612-002 b", "", 0},

      {"sequential_then_positional", {"none.cat", "3", "one %s two %1$s three", "A"}, false,
       "one A two ", kMixed, 1},
      {"positional_then_sequential", {"none.cat", "3", "%1$s %s", "A"}, false, "A ", kMixed, 1},
      {"number_without_dollar", {"none.cat", "3", "x %1s", "A"}, false, "x ", kNoDollar, 1},
      {"index_past_arguments", {"none.cat", "3", "%1$s %3$s", "A", "B"}, false, "A ", kIndex, 1},
      {"index_zero", {"none.cat", "3", "%0$s", "A"}, false, "", kIndex, 1},
      {"sequential_past_arguments", {"none.cat", "3", "%s %s", "A"}, false, "A ", kIndex, 1},
      {"unsupported_letter", {"none.cat", "3", "ok %1$x", "A"}, false, "ok ", kConv, 1},
      {"unsupported_lu", {"none.cat", "3", "%1$lu", "A"}, false, "", kConv, 1},
      {"percent_n_is_just_unsupported", {"none.cat", "3", "%n", "A"}, false, "", kConv, 1},
      {"trailing_percent", {"none.cat", "3", "50%"}, false, "50", kConv, 1},
      {"missing_default", {"none.cat", "3"}, false, "", kNoDefault, 1},

      {"no_operands", {}, false, "", kUsage, 1},
      {"one_operand", {"none.cat"}, false, "", kUsage, 1},
      {"bad_message_number", {"none.cat", "3x", "d"}, false, "", kUsage, 1},
      {"empty_message_number", {"none.cat", "", "d"}, false, "", kUsage, 1},
      {"negative_message_number", {"none.cat", "-3", "d"}, false, "", kUsage, 1},
      {"bad_set_number", {"-s", "one", "none.cat", "3", "d"}, false, "", kUsage, 1},
      {"set_without_value", {"none.cat", "-s"}, false, "", kUsage, 1},
  };
  return c;
}

// Each case gets its own run root. The test name holds a slash, as in "Prints/no_operands", which
// RunRoot turns into an underscore for the directory name.
class ShowmsgCase : public vn::test::RunRoot, public ::testing::WithParamInterface<Case> {};

// No catalogue is installed in this run root, so the cases that print a message exercise the
// default text from the command line.
TEST_P(ShowmsgCase, Prints) {
  const Case &c = GetParam();
  // The this-> is required: inside its own initialiser the local name env already hides the member
  // function.
  auto env = this->env();
  if (c.msgids) env["VN_MSGIDS"] = "1";
  auto r = run_tool(vn::test::bin_path("showmsg"), c.args, env);
  // When a conversion is refused, the text before it has already gone to stdout. The default "50%"
  // therefore expects "50" in out and the complaint in err.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.exit_code);
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ShowmsgCase, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class Showmsg : public vn::test::RunRoot {};

TEST_F(Showmsg, InstalledCatalogueOverridesTheDefault) {
  // Two levels of escaping meet here: "\\n" leaves a backslash and n for gencat to turn into a
  // newline, while the plain "\n" ends the source line. In set 2, "\\\\t" reaches gencat as two
  // backslashes and a t, and is stored as one backslash and a t.
  install_catalogue("demo.cat",
                    "$set 1\n"
                    "1 demo: 2699-001 Catalogue says %2$s then %1$s.\\n\n"
                    "$set 2\n"
                    "3 Raw \\\\t is not an escape in catalogue text (%1$s).\n");
  auto r = run_tool(vn::test::bin_path("showmsg"), {"demo.cat", "1", "default %1$s", "A", "B"},
                    env());
  // VN_MSGIDS is unset, so 2699-001 is dropped from catalogue text just as from a default. The
  // reversed indexes show that arguments are picked by number.
  EXPECT_EQ(r.out, "demo: Catalogue says B then A.\n");
  EXPECT_EQ(r.exit_code, 0);

  r = run_tool(vn::test::bin_path("showmsg"), {"-s", "2", "demo.cat", "3", "default", "A"}, env());
  // The backslash and t come out as two characters, unlike the same pair in a default text, which
  // becomes a tab in the next check.
  EXPECT_EQ(r.out, "Raw \\t is not an escape in catalogue text (A).");

  // A number the catalogue lacks uses the default, with its escapes.
  r = run_tool(vn::test::bin_path("showmsg"), {"demo.cat", "2", "fallback\\t%1$s", "A"}, env());
  EXPECT_EQ(r.out, "fallback\tA");

  // Without a default, a missing message is message 6.
  r = run_tool(vn::test::bin_path("showmsg"), {"demo.cat", "2"}, env());
  EXPECT_EQ(r.err, kNoDefault);
  EXPECT_EQ(r.exit_code, 1);
}

// The catalogue name comes from the user running the command: a path is opened as catopen
// opens it, relative or absolute.
TEST_F(Showmsg, CataloguePathIsOpenedAsGiven) {
  install_catalogue("path.cat", "$set 1\n4 from the file %1$s\n");
  std::string file = (root_ / "usr/sbin/vorn/msgs/C/path.cat").string();
  // Hides the Case of the parameterised tests within this function.
  struct Case {
    std::string name;
    std::string dir;  // working directory, "" for the test's own
  } cases[] = {
      {file, ""},
      {"./path.cat", (root_ / "usr/sbin/vorn/msgs/C").string()},
      {"C/path.cat", (root_ / "usr/sbin/vorn/msgs").string()},
  };
  for (const auto &c : cases) {
    auto env = this->env();
    env["VN_ROOT"] = (root_ / "elsewhere").string();  // not found through the run root
    std::string prog = vn::test::bin_path("showmsg");
    // bin_path may give a relative path, which would no longer lead to the program after the
    // directory change below, so it is made absolute first.
    if (prog[0] != '/') prog = (std::filesystem::current_path() / prog).string();
    std::filesystem::path here = std::filesystem::current_path();
    // The child inherits the working directory of this process, which is what the relative
    // catalogue names are resolved against.
    if (!c.dir.empty()) std::filesystem::current_path(c.dir);
    auto r = run_tool(prog, {c.name, "4", "default %1$s", "A"}, env);
    // The working directory belongs to the whole process, so it is put back before the checks, the
    // next round and TearDown.
    std::filesystem::current_path(here);
    EXPECT_EQ(r.out, "from the file A") << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
  }
}

TEST_F(Showmsg, OwnMessagesComeFromItsCatalogue) {
  // The message source has no newline escape, so the newline expected below is added by showmsg
  // itself. Replacing the usage text leaves the exit code at 1.
  install_catalogue("showmsg.cat", "$set 1\n1 Aufruf: showmsg ...\n");
  auto r = run_tool(vn::test::bin_path("showmsg"), {}, env());
  EXPECT_EQ(r.err, "Aufruf: showmsg ...\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Showmsg, MultibyteCharactersStayWhole) {
  // In UTF-8 no byte of a multibyte character is "%" or "\"; the text passes unchanged.
  auto env = this->env();
  // LC_ALL takes precedence over the LANG=C that env() supplies.
  env["LC_ALL"] = "C.UTF-8";
  // A C++ hex escape swallows every hex digit that follows it, so the character after each byte
  // must not be one; the space and the t used here are not.
  auto r = run_tool(vn::test::bin_path("showmsg"),
                    {"none.cat", "1", "Gr\xc3\xbc\xc3\x9f %1$s \xe2\x82\xac", "\xc3\xa9t\xc3\xa9"},
                    env);
  EXPECT_EQ(r.out, "Gr\xc3\xbc\xc3\x9f \xc3\xa9t\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
