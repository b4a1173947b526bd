// The sensor output syntax and what a run's output and exit code do to the held values.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "vn/gauge_output.h"
#include "vn/gauge_values.h"

using namespace gauge;

namespace {

// The bit of one attribute id in a 16-bit found mask, so ids up to 15 fit. The shift yields an
// unsigned int, hence the cast back.
constexpr uint16_t B(int32_t id) { return uint16_t(1u << id); }

// One input text and what the parser must make of it. The defaults let a row stop at its last
// interesting value; a number is compared only when the parser reports its id as found.
struct ParseCase {
  const char* what;
  std::string out;
  uint16_t found;                        // the ids found
  // Unset means the text is not compared, while an empty string is a real expectation, as in the
  // row for String=''.
  std::optional<std::string> string{};   // the String value, when found
  std::optional<std::string> saved{};    // the SavedData value, when found
  int32_t int32 = 0;
  uint32_t uint32 = 0;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  // Held as double for both widths and narrowed again before a Float32 comparison, so double(0.1f)
  // comes back as exactly 0.1f.
  double f = 0;                          // Float32 or Float64, when found
};

// These two sit on the length limit, and stand before kParse because its rows are built from them
// at start-up. kNum32 is 31 zeros and a 1; dropping its first character leaves 31 characters with
// the same value 1, so only the length decides between refusal and success.
const std::string kLong32(32, 'K');
const std::string kNum32 = std::string(31, '0') + "1";

// A row that must fail expects the String bit alone with the whole input as its text: "Int32=5
// Bogus=1\n" gives no Int32, although 5 was read first. The row with a zero byte passes its
// length, 7 + 1 + 7 = 15, because a string built from the bare literal would already end at that
// byte.
const ParseCase kParse[] = {
    {"two integers and a newline", "Int32=5 Uint32=0x10\n", B(kInt32) | B(kUint32), {}, {}, 5, 16},
    {"blanks around the equals sign", "Int32 = -7", B(kInt32), {}, {}, -7},
    {"quoted text and a float", "String='a b' Float64=2.5e3", B(kString) | B(kFloat64), "a b", {}, 0, 0, 0, 0, 2500},
    {"escaped quotes keep their backslashes", R"(String="say \"hi\"")", B(kString), R"(say \"hi\")"},
    {"an escaped backslash escapes nothing more", R"(String='a\\' Int32=1)", B(kString) | B(kInt32), R"(a\\)", {}, 1},
    {"the other quote inside a value", R"(String="it's")", B(kString), "it's"},
    {"no blank after the closing quote", "String='a'Int32=3", B(kString) | B(kInt32), "a", {}, 3},
    {"a text value over lines", "String='x\ny'", B(kString), "x\ny"},
    {"an unknown keyword drops what was found", "Int32=5 Bogus=1\n", B(kString), "Int32=5 Bogus=1\n"},
    {"Quantum alone", "Quantum", B(kQuantum)},
    {"Quantum among values", " Quantum Int32=2 Quantum ", B(kQuantum) | B(kInt32), {}, {}, 2},
    {"Quantum takes no value", "Quantum=1", B(kString), "Quantum=1"},
    {"a number with trailing letters", "Int32=5x", B(kString), "Int32=5x"},
    {"the equals sign at the end", "Int32=", B(kString), "Int32="},
    {"the equals sign then blanks", "Int32=  \n", B(kString), "Int32=  \n"},
    {"a keyword without equals sign", "Int32", B(kString), "Int32"},
    {"a keyword followed by another", "Int32 Uint32=1", B(kString), "Int32 Uint32=1"},
    {"a keyword of 32 characters", kLong32 + "=1", B(kString), kLong32 + "=1"},
    {"a number of 32 characters", "Int64=" + kNum32, B(kString), "Int64=" + kNum32},
    {"a number of 31 characters", "Int64=" + kNum32.substr(1), B(kInt64), {}, {}, 0, 0, 1},
    {"keywords are matched byte for byte", "int32=5", B(kString), "int32=5"},
    {"an empty keyword", "=5", B(kString), "=5"},
    {"an unquoted text", "String=abc", B(kString), "String=abc"},
    {"a missing closing quote", "String='abc", B(kString), "String='abc"},
    {"a text without keyword", "hello\n", B(kString), "hello\n"},
    {"only blanks", " \t\n", B(kString), " \t\n"},
    {"an empty text value", "String=''", B(kString), ""},
    {"saved data", "SavedData='x' Int32=1", B(kSavedDataKw) | B(kInt32), {}, "x", 1},
    {"a later value replaces an earlier one", "Int32=1 String='a' Int32=2 String='b'", B(kInt32) | B(kString), "b", {},
     2},
    {"the text ends at its first zero byte", std::string("Int32=1\0Int32=2", 15), B(kInt32), {}, {}, 1},
    {"octal and hexadecimal", "Int64=010 Uint64=0xff", B(kInt64) | B(kUint64), {}, {}, 0, 0, 8, 255},
    {"a bare hexadecimal prefix", "Uint64=0x", B(kString), "Uint64=0x"},
    {"Int32 clamps", "Int32=99999999999", B(kInt32), {}, {}, INT32_MAX},
    {"Int32 clamps below", "Int32=-99999999999", B(kInt32), {}, {}, INT32_MIN},
    {"Uint32 negates in 32 bits", "Uint32=-1", B(kUint32), {}, {}, 0, UINT32_MAX},
    {"Uint32 clamps", "Uint32=0x100000000", B(kUint32), {}, {}, 0, UINT32_MAX},
    {"Int64 clamps", "Int64=99999999999999999999", B(kInt64), {}, {}, 0, 0, INT64_MAX},
    {"Float32 narrows", "Float32=0.1", B(kFloat32), {}, {}, 0, 0, 0, 0, double(0.1f)},
    {"a carriage return and tabs are blanks", "Int32=4\r\n\tUint32=\t5", B(kInt32) | B(kUint32), {}, {}, 4, 5},
};

TEST(SensorOutput, Syntax) {
  for (const ParseCase& c : kParse) {
    SCOPED_TRACE(c.what);
    SensorOutput o = parse_sensor_output(c.out);
    // Compares the whole mask, so an id found in excess fails just like a missing one.
    EXPECT_EQ(o.found, c.found);
    // A failure leaves no keyword; a success counts every recognised one.
    if (c.found == B(kString) && c.string && *c.string == c.out.substr(0, c.out.find('\0')))
      EXPECT_EQ(o.keywords, 0);
    else
      EXPECT_GT(o.keywords, 0);
    if (c.string) {
      // The parser hands back an offset and a length into the input instead of a text of its own.
      // For String='a b' the value starts at 8 and is 3 long. This is also why escaped quotes keep
      // their backslashes.
      EXPECT_EQ(std::string_view(c.out).substr(o.stringStart, o.stringLen), *c.string);
    }
    if (c.saved) {
      EXPECT_EQ(std::string_view(c.out).substr(o.savedStart, o.savedLen), *c.saved);
    }
    if (o.has(kInt32)) {
      EXPECT_EQ(o.int32, c.int32);
    }
    if (o.has(kUint32)) {
      EXPECT_EQ(o.uint32, c.uint32);
    }
    if (o.has(kInt64)) {
      EXPECT_EQ(o.int64, c.int64);
    }
    if (o.has(kUint64)) {
      EXPECT_EQ(o.uint64, c.uint64);
    }
    if (o.has(kFloat32)) {
      EXPECT_EQ(o.float32, float(c.f));
    }
    if (o.has(kFloat64)) {
      EXPECT_EQ(o.float64, c.f);
    }
  }
}

// Kept apart from the table because a NaN is unequal even to itself, so EXPECT_EQ could not
// confirm it.
TEST(SensorOutput, NanAndInfinity) {
  SensorOutput o = parse_sensor_output("Float64=nan Float32=-inf");
  ASSERT_EQ(o.found, B(kFloat64) | B(kFloat32));
  EXPECT_TRUE(std::isnan(o.float64));
  EXPECT_TRUE(std::isinf(o.float32));
}

// One run after another on the same held values: what each changes.
struct Step {
  const char* what;
  std::optional<std::string> out;  // nullopt: the run wrote nothing
  // Compared with the code held from the run before; the kExitValue bit is expected only where the
  // two differ.
  int exit;
  // The full set of bits expected, so a change reported in excess fails too. Saved data has no bit
  // here and is reported through its own flag.
  uint32_t changed;
  bool savedChanged = false;
};

// The same bit per id as B, but 32 bits wide to match Step::changed.
constexpr uint32_t C(int32_t id) { return 1u << id; }

// The order of the steps matters, since each expectation depends on what earlier ones left behind.
// The kSD bit goes with a change of a sensor value, but not with Quantum or an exit code alone.
// The first step exits with 0 and reports no kExitValue, so the held code starts at 0; the first
// NaN step reports it because the code drops from 3 back to 0.
TEST(SensorValues, RunsInSequence) {
  const Step steps[] = {
      {"first values", "Int32=5 Uint32=0x10\n", 0, C(kInt32) | C(kUint32) | C(kSD)},
      {"the same values and exit code report nothing", "Int32=5 Uint32=16", 0, 0},
      {"no output changes only the exit code", std::nullopt, 3, C(kExitValue)},
      {"a text without keywords becomes String", "hello\n", 3, C(kString) | C(kSD)},
      {"a failed parse keeps the numbers", "Int32=6 Bogus", 3, C(kString) | C(kSD)},
      {"String='' clears it", "String=''", 3, C(kString) | C(kSD)},
      {"an empty String again changes nothing", "String=''", 3, 0},
      {"saved data is replaced", "SavedData='x'", 3, 0, true},
      {"empty saved data keeps the held one", "SavedData=''", 3, 0, false},
      {"the same saved data is no change", "SavedData='x'", 3, 0, false},
      {"Quantum always reports", "Quantum", 3, C(kQuantum)},
      {"a NaN always changes", "Float64=nan", 0, C(kFloat64) | C(kSD) | C(kExitValue)},
      {"and again", "Float64=nan", 0, C(kFloat64) | C(kSD)},
  };
  // Declared outside the loop so that the values carry over from step to step.
  SensorValues v;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Keeps a run that wrote nothing (nullopt) distinct from one that wrote an empty text. The
    // view points into the step's own string, which outlives the call.
    std::optional<std::string_view> out;
    if (s.out) out = *s.out;
    UpdateResult r = update_values(v, out, s.exit);
    EXPECT_EQ(r.changed, s.changed);
    EXPECT_EQ(r.savedChanged, s.savedChanged);
  }
  // Still the 5 of the first step: the 6 in "Int32=6 Bogus" was dropped with the failed parse.
  EXPECT_EQ(v.int32, 5);
  EXPECT_EQ(v.uint32, 16u);
  // String='' leaves no value at all rather than an empty one, which is why repeating it counted
  // as no change.
  EXPECT_FALSE(v.string.has_value());
  // The saved data is held as a complete NAME=value entry, the form sensor_environment takes as
  // its last argument; saved() gives only the part after the equals sign.
  EXPECT_EQ(v.savedEntry, "SENSOR_SavedData=x");
  EXPECT_EQ(v.saved(), "x");
}

TEST(SensorValues, WholeTextKeepsItsNewline) {
  SensorValues v;
  update_values(v, std::string_view("Int32=5 Bogus=1\n"), 0);
  ASSERT_TRUE(v.string);
  EXPECT_EQ(*v.string, "Int32=5 Bogus=1\n");
  EXPECT_EQ(v.int32, 0);
}

// The first number selects which exit codes count as failure. In these cases 0 accepts even 137, 1
// fails on nonzero codes, 2 fails on zero, and 3 does not fail on 1.
TEST(SensorValues, FailedRuns) {
  struct {
    uint32_t eev;
    int code;
    bool failed;
  } cases[] = {{0, 0, false}, {0, 1, false}, {0, 137, false}, {1, 0, false}, {1, 1, true},
               {1, 255, true}, {2, 0, true},  {2, 3, false},   {3, 1, false}};
  for (auto& c : cases) EXPECT_EQ(failed_run(c.eev, c.code), c.failed) << c.eev << " " << c.code;
}

TEST(SensorValues, EnvironmentIsOnlyOurs) {
  auto env = sensor_environment(30, 3, "SENSOR_SavedData=a b");
  std::vector<std::string> want = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SENSOR_RefreshInterval=30",
                                   "SENSOR_MonitorStatus=3", "SENSOR_SavedData=a b"};
  // Compares the complete list in order, so a variable inherited from the test process would fail
  // it.
  EXPECT_EQ(env, want);
  // An empty saved entry is left out instead of being passed on as an empty string, leaving three
  // of the four.
  EXPECT_EQ(sensor_environment(0, 1, "").size(), 3u);
}

TEST(SensorValues, PlainCommandsRunWithoutShell) {
  struct {
    const char* line;
    // Also gives the expected return value: an empty list means plain_command must return false.
    std::vector<std::string> words;  // empty: through the shell
  } cases[] = {
      {"/bin/true", {"/bin/true"}},
      {"  /bin/ls  -a\t-l /tmp ", {"/bin/ls", "-a", "-l", "/tmp"}},
      {"/usr/bin/printf %s,x:y+z@w", {"/usr/bin/printf", "%s,x:y+z@w"}},
      {"true", {}},                       // the shell finds it on PATH
      {"./run", {}},                      // relative to the home directory
      {"/bin/echo $HOME", {}},            // expansions
      {"/bin/echo 'a b'", {}},            // quotes
      {"/bin/echo a;id", {}},             // lists
      {"/bin/echo a|id", {}},
      {"/bin/echo a > /tmp/x", {}},       // redirections
      {"/bin/ls *", {}},                  // patterns
      {"/bin/ls ~", {}},
      {"A=1 /bin/env", {}},               // assignments
      {"/bin/echo a # b", {}},            // comments
      {"/bin/echo a\\b", {}},
      {"", {}},
      {"   ", {}},
  };
  for (auto& c : cases) {
    // Starts with a stale word, so the call must replace the list when it accepts a line and clear
    // it when it refuses one.
    std::vector<std::string> w = {"left over"};
    EXPECT_EQ(plain_command(c.line, w), !c.words.empty()) << c.line;
    EXPECT_EQ(w, c.words) << c.line;
  }
}

}  // namespace
