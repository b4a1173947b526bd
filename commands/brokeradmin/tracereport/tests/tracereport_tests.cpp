// tracereport against files written by the trace library in this process, and against
// damaged files and templates.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sys/mman.h>
#include <thread>

#include "report.h"
#include "vn/bytes.h"
#include "vn/tr.h"
#include "vn/tr_component.h"
#include "vn/tr_format.h"
#include "vn_test_root.h"

namespace {

using namespace vn::tr;

vn_test::RunRoot g_root;
std::string g_dir;

// The shipped templates (the library's own "trace started" line) follow each test's own.
std::string with_shipped(const std::string& dir) { return dir + ":" VN_TR_TEMPLATES; }

std::string bin() {
  const char* b = std::getenv("VN_BIN_DIR");
  return std::string(b ? b : ".") + "/tracereport";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  std::string out, err;
  int status = -1;
};

// Runs tracereport with the arguments (one shell word each, quoted).
Result run(const std::vector<std::string>& args, const std::string& env = "") {
  std::string cmd = env + " " + bin();
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + g_dir + "/out 2>" + g_dir + "/err";
  Result r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(g_dir + "/out");
  r.err = read_file(g_dir + "/err");
  return r;
}

// The report lines after the file description.
std::vector<std::string> body_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  bool past = false;
  while (std::getline(in, l)) {
    if (!past) {
      past = l.rfind("\tTrace Library Build Level:", 0) == 0;
      continue;
    }
    lines.push_back(l);
  }
  return lines;
}

// The body of each line: what follows the component field of the default prefix.
std::vector<std::string> bodies(const std::string& out, const char* comp = nullptr) {
  std::vector<std::string> b;
  for (const auto& l : body_lines(out)) {
    size_t p = l.find(") ");
    if (p == std::string::npos || l.size() < p + 6) continue;
    if (comp && l.compare(p + 2, 4, comp) != 0) continue;
    b.push_back(l.substr(p + 6));
  }
  return b;
}

class TraceReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = g_root.make("tracereport_tests.");
    ASSERT_FALSE(g_dir.empty());
    tr_category_description_t sec[] = {
        {0, "Errors", 1, 0}, {1, "API", 0, 0}, {2, "Info", 1, 0}, {3, "Perf", 0, 0}};
    ASSERT_EQ(tr_register_component_1("_SEC", sec_levels, sec, 4), 0);
    tr_category_description_t hod[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
    hod_ = vorn_base::CTraceManager::newComponent("_HOD", hod, 2);
    ASSERT_NE(hod_, nullptr);
  }
  // Every test runs in a process of its own; its root goes at exit, VN_ROOT naming it until then.
  std::string fresh(const std::string& name, uint32_t size = TR_DEFAULT_FILE_SIZE) {
    std::string p = g_dir + "/" + name;
    EXPECT_EQ(tr_set_size_1(size), 0);
    EXPECT_EQ(tr_set_filename_1(p.c_str()), 0);
    return p;
  }
  static unsigned char sec_levels[4];
  static vorn_base::CTraceComponent* hod_;
};
unsigned char TraceReport::sec_levels[4];
vorn_base::CTraceComponent* TraceReport::hod_;

// Two components, records of every kind at several levels; the report shows them in order,
// through the templates, and leaves out what was below the level.
TEST_F(TraceReport, TwoComponentsEveryKindInOrderWithTemplates) {
  std::string trc = fresh("kinds.trc");
  std::string tpl = g_dir + "/tpl_kinds";
  mkdir(tpl.c_str(), 0755);
  write_file(tpl + "/_SEC.tpl",
             "# the security component\n"
             "0x10 \"entered %s\" \n"
             "0x11 \"value %d\"\n"
             "0x12 \"pair %2$u before %1$u\"\n"
             "0x13 \"six %d %d %d %d %d %d\"\n"
             "0x14 \"big %llx\"\n"
             "0x16 \"rc=%d name=%s\"\n"
             "0x17 \"texts %s / %s\"\n"
             "0x18 \"err %d in %s line %d of %s: %s [%s]\"\n");
  write_file(tpl + "/_HOD.tpl", "1 \">>enter host op\"\n2 \"<<leave host op\"\n3 \"inner %d\"\n");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:*=1,_SEC:API=8,_SEC:Perf=0,_HOD:Info=2"), 0);

  tr_record_values_32_1("_SEC", 0x11, 1, 42u);
  tr_record_values_32_1("_SEC", 0x12, 2, 1u, 2u);
  tr_record_values_32_1("_SEC", 0x13, 6, 1u, 2u, 3u, 4u, 5u, 6u);
  tr_record_values_64_1("_SEC", 0x14, 1, uint64_t(0xabcdef0123ull));
  tr_record_values_64_1("_SEC", 0x15, 2, uint64_t(1), uint64_t(2));
  int rc = -3;
  tr_record_data_1("_SEC", 0x16, 2, &rc, 4u, "disk", 5u);
  tr_record_strings_1("_SEC", 0x17, 2, "alpha", "beta");
  tr_record_id_1("_SEC", 0x30);
  tr_record_printf_1("_SEC", "plain %s\n", "text");
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 23, "ABCD", "vnhba.cat", 1, 43, "2650-104 Failed %1$s (%2$d).\n",
                           "connect", 111), 0);
  tr_record_error_1("_SEC", 0x18, "fn", 7, "src/a.c", e);
  cu_rel_error_1(e);
  // The C++ face: Info is at 2, so level 3 is left out.
  hod_->recordId(1, 1, 1);
  int v = 9;
  hod_->recordData(1, 2, 3, 1, &v, sizeof v);
  hod_->recordData(1, 3, 3, 1, &v, sizeof v);  // below the level
  hod_->recordId(1, 1, 2);
  if (tr_level(sec_levels, 3)) tr_record_id_1("_SEC", 0x99);  // Perf is off

  Result r = run({"-t", with_shipped(tpl), trc});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want = {
      "******************* Trace Started - Pid = " + std::to_string(getpid()) +
          " **********************",
      "value 42",
      "pair 2 before 1",
      "six 1 2 3 4 5 6",
      "big abcdef0123",
      "id=0x00000015 val1=0x0000000000000001 val2=0x0000000000000002",
      "rc=-3 name=disk",
      "texts alpha / beta",
      "id=0x00000030",
      "plain text",
      "err 23 in fn line 7 of src/a.c: 2650-104 Failed connect (111). [ABCD]",
      "enter host op",
      "  inner 9",
      "leave host op",
      "",
  };
  std::vector<std::string> got;
  for (const auto& l : body_lines(r.out)) {
    size_t p = l.find(") ");
    got.push_back(p == std::string::npos ? l : l.substr(p + 6));
  }
  // The started line's body begins with a space (its template text does).
  ASSERT_FALSE(got.empty());
  got[0] = got[0].substr(got[0].find('*'));
  got[9] = got[9].substr(1);  // a text record: " plain text"
  EXPECT_EQ(got, want) << r.out;
  EXPECT_EQ(r.out.find("0x00000099"), std::string::npos);
  EXPECT_NE(r.out.find("Filename: " + trc + "\n\tProgram Name: tracereport_test"), std::string::npos)
      << r.out;

  // Raw: every record without templates, also those of components with a template file.
  Result raw = run({"-r", "-t", tpl, trc});
  std::vector<std::string> b = bodies(raw.out, "_SEC");
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0], "id=0x00000011 val=0x0000002a");
  EXPECT_EQ(b[1], "id=0x00000012 val1=0x00000001 val2=0x00000002");
  EXPECT_EQ(b[2], "id=0x00000013");
}

// A file that wrapped many times reads back oldest first, ending with the newest record.
TEST_F(TraceReport, WrappedFileReadsBackInOrder) {
  std::string trc = fresh("wrap.trc", 4096);
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  const uint32_t n = 1000;
  for (uint32_t i = 1; i <= n; ++i) {
    if (i % 3 == 0) {
      tr_record_strings_1("_SEC", 0x40, 1, std::string(i % 37, 'x').c_str());
    } else {
      tr_record_values_32_1("_SEC", 0x41, 1, i);
    }
  }
  Result r = run({"-r", trc});
  EXPECT_EQ(r.err, "");
  std::vector<uint32_t> seen;
  for (const auto& l : bodies(r.out, "_SEC")) {
    unsigned id, v;
    if (std::sscanf(l.c_str(), "id=0x%x val=0x%x", &id, &v) == 2) seen.push_back(v);
  }
  ASSERT_GT(seen.size(), 20u);
  EXPECT_LT(seen.size(), n / 2);  // it did wrap
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), n);  // the newest record is there
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void put_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  write_file(path, std::string(b.begin(), b.end()));
}

// Damaged and truncated files give their messages; the tool never fails.
TEST_F(TraceReport, DamagedFilesGiveMessages) {
  std::string good = fresh("good.trc", 8192);
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  for (uint32_t i = 0; i < 20; ++i) tr_record_values_32_1("_SEC", 0x41, 1, i);
  std::vector<uint8_t> img = bytes_of(good);
  ASSERT_EQ(img.size(), 8192u);
  uint32_t w = vn::load_u32(img.data() + kHdrWriterPos, vn::host_order());

  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&, uint32_t w);
    const char* want_err;
  };
  const Case cases[] = {
      {"123 bytes", [](std::vector<uint8_t>& b, uint32_t) { b.resize(123); },
       "2625-105 File \"%s\" is too small to be a trace file.\n"},
      {"truncated", [](std::vector<uint8_t>& b, uint32_t) { b.resize(5000); },
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"platform 1", [](std::vector<uint8_t>& b, uint32_t) { b[kHdrPlatform] = 1; },
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"flag bits", [](std::vector<uint8_t>& b, uint32_t) { b[kHdrFlags] |= 1; },
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"version 5", [](std::vector<uint8_t>& b, uint32_t) { vn::store_u16(b.data() + kHdrVersion, 5, vn::host_order()); },
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"writer position outside", [](std::vector<uint8_t>& b, uint32_t) { vn::store_u32(b.data() + kHdrWriterPos, 8, vn::host_order()); },
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"zero record length",
       [](std::vector<uint8_t>& b, uint32_t) { vn::store_u32(b.data() + kFirstSlot, 0, vn::host_order()); },
       nullptr},
      {"length past the end",
       [](std::vector<uint8_t>& b, uint32_t w) { vn::store_u32(b.data() + w, 0x7ffffff0, vn::host_order()); },
       "Bad trace file, last record length is not correct."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = img;
    c.damage(b, w);
    std::string p = g_dir + "/damaged.trc";
    put_bytes(p, b);
    Result r = run({p});
    EXPECT_EQ(r.status, 0);
    if (!c.want_err) {
      EXPECT_NE(r.err.find("Bad trace file"), std::string::npos) << r.err;
      continue;
    }
    std::string want = c.want_err;
    size_t s = want.find("%s");
    if (s != std::string::npos) want.replace(s, 2, p);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    if (s != std::string::npos) {
      EXPECT_EQ(r.err.rfind("tracereport: ", 0), 0u) << r.err;
    }
  }

  Result missing = run({g_dir + "/nope.trc"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "tracereport: 2625-101 Filename \"" + g_dir +
                             "/nope.trc\" is not accessible,No such file or directory\n");
  Result none = run({});
  EXPECT_NE(none.err.find("Usage: "), std::string::npos);
  Result badopt = run({"-o", "tiq", good});
  EXPECT_NE(badopt.err.find("Usage: "), std::string::npos);
  EXPECT_EQ(badopt.out, "");
}

// Template files with errors: each error is reported with its line, the good entries stay.
TEST_F(TraceReport, BadTemplatesGiveMessagesAndKeepGoodEntries) {
  std::string trc = fresh("tpl.trc");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  tr_record_values_32_1("_SEC", 0x50, 1, 5u);
  tr_record_values_32_1("_SEC", 0x51, 1, 6u);
  tr_record_values_32_1("_SEC", 0x52, 1, 42u);
  struct Case {
    const char* name;
    const char* bad;  // placed on line 1, between two good entries
    const char* want;
  };
  const Case cases[] = {
      {"two ids", "0x60 0x61 \"x\"", "2625-123 Syntax error on line 1 of \"%F\", two trace ids in a row."},
      {"stray char", "@", "2625-124 Unrecognized character @ found on line 1 of file %F"},
      {"bad number", "0x6x0 \"y\"", "2625-126 Invalid string \"0x6x0\" found on line 1 of file %F."},
      {"long id", "1234567890123456789012345678901234567890123456789012345678901234 \"z\"",
       "2625-127 Trace id or block id string on line 1 of file %F is too long to be parsed."},
      {"bad letter", "0x62 \"%q\"", "2625-120 Format error on line 1. Invalid data type q specified."},
      {"unreferenced", "0x63 \"%3$d %1$d\"", "2625-122 Format error on line 1. Argument 2 is not referenced in format string."},
      {"too many", "0x64 \"%129$d\"", "2625-119 Format error on line 1. Too many parameters."},
      {"number expected", "0x65 \"%1$d %d\"", "2625-118 Format error on line 1. Parameter number expected in format."},
      // One argument read as two types (42 taken for a pointer): refused, the record prints bare.
      {"kinds disagree", "0x52 \" count is %1$x %1$s\"", "2625-120 Format error on line 1. Invalid data type s specified."},
      {"width and text", "0x52 \"%2$*1$d %1$s\"", "2625-120 Format error on line 1. Invalid data type s specified."},
      {"char and int", "0x52 \"%1$d %1$c\"", "2625-120 Format error on line 1. Invalid data type c specified."},
      {"text and width", "0x52 \"%1$s %2$*1$d\"", "2625-120 Format error on line 1. Invalid data type d specified."},
  };
  std::string tpl = g_dir + "/tpl_bad";
  mkdir(tpl.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = tpl + "/_SEC.tpl";
    write_file(file, std::string("0x50 \"first %d\"\n") + c.bad + "\n0x51 \"second %d\"\n");
    Result r = run({"-t", tpl, trc});
    EXPECT_EQ(r.status, 0);
    std::string want = c.want;
    size_t f = want.find("%F");
    if (f != std::string::npos) want.replace(f, 2, file);
    EXPECT_NE(r.err.find("tracereport: " + want), std::string::npos) << r.err;
    std::vector<std::string> b = bodies(r.out, "_SEC");
    ASSERT_EQ(b.size(), 3u) << r.out;
    EXPECT_EQ(b[0], "first 5");
    EXPECT_EQ(b[1], "second 6");
    EXPECT_EQ(b[2], "id=0x00000052 val=0x0000002a");
  }
  // End of file inside a string, a trace id and a block id.
  const std::pair<const char*, const char*> eof_cases[] = {
      {"0x50 \"open", "2625-129 End of file \"%F\" encountered before end of string."},
      {"0x50", "2625-130 Trace id was not completed prior to end of file \"%F\"."},
      {"0x50:3", "2625-131 Block id was not completed prior to end of file \"%F\"."},
  };
  for (const auto& [text, msg] : eof_cases) {
    std::string file = tpl + "/_SEC.tpl";
    write_file(file, text);
    Result r = run({"-t", tpl, trc});
    std::string want = msg;
    want.replace(want.find("%F"), 2, file);
    EXPECT_NE(r.err.find(want), std::string::npos) << text << ": " << r.err;
    EXPECT_EQ(bodies(r.out, "_SEC").size(), 3u);
  }
}

// The formatting rules of the templates: numbered parameters, packing, data blocks, -b.
TEST_F(TraceReport, TemplateFormattingRules) {
  std::string trc = fresh("rules.trc");
  std::string tpl = g_dir + "/tpl_rules";
  mkdir(tpl.c_str(), 0755);
  write_file(tpl + "/_SEC.tpl",
             "0x70 \"two %d and %d\"\n"                 // a type-4 record: one value only
             "0x71 \"head %d\"\n"                        // a data record with three items
             "0x71:1 \"block one %s\"\n"
             "0x72 \"wide %5.2f|%-4s|%c|%hd\"\n"
             "0x73 \"star %*d|\"\n"
             "0x74 \"pct 100%% %x\"\n");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  tr_record_values_32_1("_SEC", 0x70, 1, 5u);
  int head = 1;
  uint32_t tail[2] = {0x11223344, 0x55667788};
  tr_record_data_1("_SEC", 0x71, 3, &head, 4u, "blk", 4u, tail, 8u);
  double d = 3.14159;
  short sh = -2;
  tr_record_data_1("_SEC", 0x72, 4, &d, 8u, "ab", 3u, "Z", 1u, &sh, 2u);
  tr_record_values_32_1("_SEC", 0x73, 2, 6u, 42u);
  tr_record_values_32_1("_SEC", 0x74, 1, 255u);

  Result r = run({"-t", tpl, trc});
  std::vector<std::string> b = bodies(r.out, "_SEC");
  std::vector<std::string> want = {
      "two 5 and %d",
      "head 1",
      "  block one blk",
      "  ----------------- Data Block 2 ----------------",
      "  0x00000000: 44332211 88776655                   |D3\"..wfU        |",
      "wide  3.14|ab  |Z|-2",
      "star     42|",
      "pct 100% ff",
  };
  for (auto& l : b) {  // continuation lines carry the prefix width as spaces
    size_t k = l.find_first_not_of(' ');
    l = k == std::string::npos ? "" : l;
  }
  std::vector<std::string> lines;
  for (const auto& l : body_lines(r.out)) lines.push_back(l);
  // Check the record bodies and the indented continuation lines of the data record.
  std::string all = r.out;
  for (const auto& w : want) {
    std::string k = w;
    while (!k.empty() && k[0] == ' ') k.erase(0, 1);
    EXPECT_NE(all.find(k), std::string::npos) << k << "\n" << all;
  }
  EXPECT_EQ(all.find("two 5 and %d\n0x"), std::string::npos);  // nothing dumped after it
  Result nb = run({"-b", "-t", tpl, trc});
  EXPECT_EQ(nb.out.find("block one"), std::string::npos);
  EXPECT_EQ(nb.out.find("Data Block"), std::string::npos);
  EXPECT_NE(nb.out.find("head 1"), std::string::npos);
}

// Entry and exit records of one thread frame what lies between them, two columns deeper;
// an empty line follows the outermost exit. -o picks and orders the prefix fields.
TEST_F(TraceReport, IndentationAndPrefixFields) {
  std::string trc = fresh("indent.trc");
  std::string tpl = g_dir + "/tpl_indent";
  mkdir(tpl.c_str(), 0755);
  write_file(tpl + "/_HOD.tpl", "1 \">>enter\"\n2 \"<<leave\"\n3 \"work %d\"\n");
  ASSERT_EQ(tr_set_trace_levels_1("_HOD:Info=1"), 0);
  int v = 1;
  hod_->recordId(1, 1, 1);
  hod_->recordId(1, 1, 1);
  hod_->recordData(1, 1, 3, 1, &v, sizeof v);
  hod_->recordId(1, 1, 2);
  hod_->recordId(1, 1, 2);
  hod_->recordData(1, 1, 3, 1, &v, sizeof v);
  Result r = run({"-o", "cf", "-t", tpl, trc});
  std::string want = " _HOD  1enter\n _HOD  1  enter\n _HOD  3    work 1\n _HOD  1  leave\n"
                     " _HOD  1leave\n\n _HOD  3work 1\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  Result none = run({"-o", "", "-t", tpl, trc});
  EXPECT_NE(none.out.find("\nenter\n  enter\n    work 1\n"), std::string::npos) << none.out;
}

// Start positions: +3r starts at the third record, -0r shows only the last one.
TEST_F(TraceReport, StartPositions) {
  std::string trc = fresh("start.trc");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  for (uint32_t i = 1; i <= 5; ++i) tr_record_values_32_1("_SEC", 0x41, 1, i);
  auto values = [](const std::string& out) {
    std::vector<uint32_t> v;
    for (const auto& l : bodies(out, "_SEC")) {
      unsigned id, x;
      if (std::sscanf(l.c_str(), "id=0x%x val=0x%x", &id, &x) == 2) v.push_back(x);
    }
    return v;
  };
  // Record 1 is the library's "started" record, so +3r begins with value 2.
  EXPECT_EQ(values(run({"-s", "+3r", trc}).out), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(values(run({"-s", "-0r", trc}).out), (std::vector<uint32_t>{5}));
  EXPECT_EQ(values(run({"-s", "-1r", trc}).out), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(values(run({"-s", "-100s", trc}).out), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(values(run({"-s", "", trc}).out).empty());  // later than now: nothing yet
  EXPECT_EQ(values(run({"-s", "00:00:00", trc}).out).size(), 5u);  // today, at midnight
  EXPECT_TRUE(values(run({"-s", "23:59:59.999999999", trc}).out).empty());
  Result bad = run({"-s", "+3x", trc});
  EXPECT_NE(bad.err.find("2625-153 Delta start time or record number is invalid."), std::string::npos);
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
  Result bad2 = run({"-s", "12:00:00 tomorrow", trc});
  EXPECT_NE(bad2.err.find("2625-154 Start time is invalid."), std::string::npos) << bad2.err;
}

// Two files whose records interleave in time print in time order, each line with its file's
// index; the files' modification times become the times of their latest records.
TEST_F(TraceReport, TwoFilesMergeByTime) {
  std::string a = g_dir + "/merge_a.trc", b = g_dir + "/merge_b.trc";
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  // Writing alternately needs both open: map one category to the second file.
  ASSERT_EQ(tr_set_filename_1(a.c_str()), 0);
  unsigned char lv[1];
  tr_category_description_t cat[] = {{0, "Info", 1, 0}};
  tr_file_t files[1];
  ASSERT_EQ(tr_ms_register_component_1("_MRG", lv, cat, 1, files), 0);
  ASSERT_EQ(tr_set_file_map_1(b.c_str(), "_MRG:Info"), 0);
  for (uint32_t i = 1; i <= 6; ++i) {
    if (i % 2) {
      tr_record_values_32_1("_SEC", 0x41, 1, i);
    } else {
      tr_ms_record_values_32_1("_MRG", files[0], 0x41, 1, i);
    }
    usleep(2000);
  }
  Result r = run({"-o", "c", a, b});
  std::vector<std::string> got;
  for (const auto& l : body_lines(r.out))
    if (l.find("val=") != std::string::npos) got.push_back(l);
  std::vector<std::string> want;
  for (uint32_t i = 1; i <= 6; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%02d] %sid=0x00000041 val=0x%08x", i % 2 ? 0 : 1,
                  i % 2 ? "_SEC" : "_MRG", i);
    want.push_back(buf);
  }
  EXPECT_EQ(got, want) << r.out;
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_LE(std::abs(static_cast<long>(st.st_mtime - time(nullptr))), 5);
}

// A file in use by one report is refused by a second; -f follows a growing file until INT,
// TERM or HUP ends it.
class TraceReportFollow : public TraceReport, public ::testing::WithParamInterface<int> {};

TEST_P(TraceReportFollow, FollowAndInUse) {
  std::string trc = fresh("follow.trc");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  tr_record_values_32_1("_SEC", 0x41, 1, 1u);
  std::string out = g_dir + "/follow.out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execl(bin().c_str(), "tracereport", "-f", "-r", trc.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(400000);
  Result second = run({trc});
  EXPECT_NE(second.err.find("2625-161 Trace file \"" + trc + "\" is already in use."), std::string::npos)
      << second.err;
  tr_record_values_32_1("_SEC", 0x41, 1, 2u);
  tr_record_values_32_1("_SEC", 0x41, 1, 3u);
  usleep(500000);
  kill(pid, GetParam());
  int st = 0;
  for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(50000);
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "still running after signal " << GetParam();
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string text = read_file(out);
  // Without -s the report starts at the last record present, then follows.
  EXPECT_EQ(text.find("val=0x00000000"), std::string::npos);
  EXPECT_NE(text.find("val=0x00000001"), std::string::npos) << text;
  EXPECT_NE(text.find("val=0x00000002"), std::string::npos) << text;
  EXPECT_NE(text.find("val=0x00000003"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, TraceReportFollow, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

}  // namespace

namespace {

// A writer that laps a report which formats nothing: the queue stops at twice the file size,
// the report marks the gap with message 51 and goes on with later records.
TEST_F(TraceReport, SlowReportMarksDiscardedRecords) {
  const uint32_t size = 8192;
  std::string trc = fresh("lap.trc", size);
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  tr_record_values_32_1("_SEC", 0x41, 1, 0u);
  int fd = ::open(trc.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  tracereport::TraceFile f;
  ASSERT_TRUE(tracereport::attach_buffer(f, static_cast<uint8_t*>(m), size));
  f.follow = true;
  std::thread reader([&] { tracereport::thread_main(f, false); });
  uint32_t next = 1;
  for (int burst = 0; burst < 12; ++burst) {  // half a file per burst, the reader keeps up
    for (int i = 0; i < 90; ++i) tr_record_values_32_1("_SEC", 0x41, 1, next++);
    usleep(250000);
  }
  tracereport::Templates tpl({});
  tracereport::Options opt;
  opt.raw = true;
  tracereport::Report rep(opt, &tpl, 1);
  rep.to_stdout = false;
  tracereport::QEntry e;
  while (tracereport::pop_oldest(f, e)) rep.format_record(f, e);
  for (int i = 0; i < 5; ++i) tr_record_values_32_1("_SEC", 0x41, 1, next++);
  usleep(400000);
  while (tracereport::pop_oldest(f, e)) rep.format_record(f, e);
  f.stop = true;
  reader.join();
  munmap(m, size);
  close(fd);
  const std::string& out = rep.text();
  size_t mark = out.find("2625-152 Unable to keep up with program being traced");
  ASSERT_NE(mark, std::string::npos) << out;
  char last[64];
  std::snprintf(last, sizeof last, "val=0x%08x", next - 1);
  EXPECT_NE(out.find(last, mark), std::string::npos);  // later records follow the mark
  EXPECT_EQ(out.find("Bad trace file"), std::string::npos);
}

}  // namespace

namespace {

// An installed catalogue overrides the built-in texts; a catalogue text that does not suit
// the message's arguments falls back to the built-in one.
TEST_F(TraceReport, InstalledCatalogueOverridesDefaults) {
  std::string trc = fresh("cat.trc");
  ASSERT_EQ(tr_set_trace_levels_1("_SEC:Info=1"), 0);
  tr_record_id_1("_SEC", 0x10);
  tr_record_values_32_1("_SEC", 0x11, 1, 5u);
  std::string dir = g_dir + "/usr/sbin/vorn/msgs/C";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  write_file(g_dir + "/vn_tr.msg", "$set 2\n42 ident=0x%08x\n43 %s and %s\n");
  ASSERT_EQ(std::system(("gencat " + dir + "/vn_tr.cat " + g_dir + "/vn_tr.msg").c_str()), 0);
  Result r = run({"-r", trc}, "LC_ALL=C LANG=C");
  std::vector<std::string> b = bodies(r.out, "_SEC");
  ASSERT_EQ(b.size(), 2u) << r.out;
  EXPECT_EQ(b[0], "ident=0x00000010");
  EXPECT_EQ(b[1], "id=0x00000011 val=0x00000005");
  std::remove((dir + "/vn_tr.cat").c_str());
}

// The broker's value records print through the shipped templates as the text records they
// replaced did: each case writes both, and the two report lines agree.
TEST_F(TraceReport, ShippedBrokerTemplatesPrintLikeTheTexts) {
  static unsigned char levels[1];
  tr_category_description_t vqp[] = {{0, "vqp", 1, 0}};
  ASSERT_EQ(tr_register_component_1("_VQD", levels, vqp, 1), 0);
  std::string trc = fresh("vqd.trc");
  struct {
    uint32_t id, n, v[3];
    const char* text;
  } cases[] = {
      {56, 2, {7, 100}, "vqp: batch of session 7, 100 commands\n"},
      {57, 2, {0x9, 99}, "vqp: command 0x00000009 at 99\n"},
      {58, 3, {0x4800001a, 0x40, 2}, "vqp: refused code 0x4800001a, version bit 0x40, state 2\n"},
      {62, 2, {0x30002, 3}, "vqp: error 0x30002 for command 3\n"},
      {63, 2, {0x8800000a, 0}, "vqp: formatted 0x8800000a at 0\n"},
      {64, 2, {12, 4}, "vqp: detached block 12 of session 4\n"},
  };
  for (const auto& c : cases) {
    tr_record_printf_1("_VQD", "%s", c.text);
    tr_record_values_32_1("_VQD", c.id, c.n, c.v[0], c.v[1], c.v[2]);
  }
  Result r = run({"-t", VN_TR_TEMPLATES, trc});
  EXPECT_EQ(r.err, "");
  std::vector<std::string> b = bodies(r.out, "_VQD");
  ASSERT_EQ(b.size(), 2 * std::size(cases)) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(b[2 * i + 1], b[2 * i]) << cases[i].id;
    EXPECT_EQ(b[2 * i + 1].rfind(" vqp: ", 0), 0u) << b[2 * i + 1];
  }
}

}  // namespace
