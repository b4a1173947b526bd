// ledgerlist and ledgerprune as programs: usage texts, option errors and exit codes without a
// broker, the restart on the two old distributions under the run root, and the listing and
// deleting against the stand-in broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "model.h"
#include "vn/ledger_cmd.h"
#include "vn_test_root.h"

namespace {

using model::run;

const std::string kUsageLs =
    "Usage: ledgerlist [-h] \n       ledgerlist [-a | -n node_name[,node_name]...][-l][-S subsystem_name][-s "
    "selection_string][-x] [FieldName ...]\n";
const std::string kUsageRm =
    "Usage: ledgerprune [-h] \n       ledgerprune [-a | -n node_name[,node_name]...][-S subsystem_name] -s "
    "selection_string [-V]\n";

struct Case {
  const char *what;
  const char *prog;
  std::vector<std::string> args;
  std::string out;
  std::string err;  // the start of standard error
  int rc;
};

void expect_all(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    model::Run r = run(c.prog, c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    }
    EXPECT_EQ(r.rc, c.rc) << c.what;
  }
}

// A private run root without a broker.
class NoBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    root = run_root.make("vn-ledgercmd-");
    ASSERT_FALSE(root.empty());
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override { EXPECT_TRUE(run_root.remove()); }
  void file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::string full = root + path;
    std::string mk = "mkdir -p " + full.substr(0, full.rfind('/'));
    ASSERT_EQ(std::system(mk.c_str()), 0);
    std::ofstream(full) << text;
    chmod(full.c_str(), mode);
  }
  vn_test::RunRoot run_root;
  std::string root;
};

const std::string kNoSession =
    "2639-100 ledgerlist: The following error was detected when issuing the KVQ API function vq_start_session:\n";

// Message n of the command's message file with the program name put in for %1$s and its
// written line ends made real: the text the command must print.
std::string message(int n, const std::string &prog) {
  const char *src = std::getenv("VN_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/commands/ledger/msgs/AuditCmd.msg");
  const std::string key = std::to_string(n) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string text = line.substr(key.size()), out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 4, "%1$s") == 0) {
        out += prog;
        i += 3;
      } else if (text.compare(i, 2, "\\n") == 0) {
        out += '\n';
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  ADD_FAILURE() << "no message " << n << " in the message file";
  return "";
}

}  // namespace

TEST_F(NoBroker, UsageOptionErrorsAndExitCodes) {
  expect_all({
      {"-h", "ledgerlist", {"-h"}, kUsageLs, "", 0},
      {"unknown option", "ledgerlist", {"-V"}, kUsageLs, "", 3},
      {"-a with -n", "ledgerlist", {"-a", "-n", "n1"}, kUsageLs,
       "2639-109 ledgerlist: The -a and -n flags cannot be used together.\n", 5},
      {"operand in lower case", "ledgerlist", {"time"}, kUsageLs,
       "2639-106 ledgerlist: time is not a valid operand.  It must be one of the common field names.\n", 5},
      {"blank selection: no message", "ledgerlist", {"-s", "   "}, kUsageLs, "", 5},
      {"lone '#'", "ledgerlist", {"-s", "Time>#"}, kUsageLs,
       message(6, "ledgerlist"), 5},  // 2639-102
      {"month 13", "ledgerlist", {"-s", "Time>#1301"}, kUsageLs,
       "2639-104 ledgerlist: The specified absolute or relative time is not valid.\n", 5},
      {"-h after an error keeps its code", "ledgerlist", {"-q", "-h"}, kUsageLs, "", 3},
      {"no broker", "ledgerlist", {}, "", kNoSession, 1},
      {"no broker, single name check", "ledgerlist", {"-n", "GGRM"}, "", kNoSession, 1},
      {"prune -h", "ledgerprune", {"-h"}, kUsageRm, "", 0},
      {"prune without -s", "ledgerprune", {"-V"}, kUsageRm, "", 5},
      {"prune -x is not its option", "ledgerprune", {"-x", "-s", "x"}, kUsageRm, "", 3},
      {"prune -a with -n", "ledgerprune", {"-a", "-n", "n1", "-s", "x"}, kUsageRm,
       "2639-109 ledgerprune: The -a and -n flags cannot be used together.\n", 5},
      {"prune, no broker", "ledgerprune", {"-s", "Time<#0101"}, "",
       "2639-100 ledgerprune: The following error was detected when issuing the KVQ API function "
       "vq_start_session:\n",
       1},
  });
}

TEST_F(NoBroker, ThirdNameAndPathsCountByBaseName) {
  std::string bin = getenv("VN_BIN_DIR") ? getenv("VN_BIN_DIR") : ".";
  std::string other = root + "/ledgerother";
  ASSERT_EQ(symlink((bin + "/ledgerlist").c_str(), other.c_str()), 0);
  model::Run r = run(other, {"-h"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.rc, 0);
  r = run(bin + "/../bin/ledgerprune", {"-h"});
  EXPECT_EQ(r.out, kUsageRm);
}

TEST_F(NoBroker, ReleaseFilesOfTheRestart) {
  struct {
    const char *file, *line;
    bool want;
  } cases[] = {
      {"/etc/redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon Update 4)\n", true},
      {"/etc/redhat-release", "Red Hat Enterprise Linux AS release 4 (Nahant)\n", false},
      {"/etc/redhat-release", "CentOS release 3 (Final)\n", false},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\n", true},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 3\n", true},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 4\n", false},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 10 (x86_64)\n", false},
      {nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    std::string rm = "rm -rf " + root + "/etc";
    ASSERT_EQ(std::system(rm.c_str()), 0);
    if (c.file) file(c.file, c.line);
    EXPECT_EQ(ledgerlist::isRHEL3_or_SLES9(), c.want) << (c.line ? c.line : "no release file");
  }
  // A Red Hat file wins over a SuSE one.
  file("/etc/redhat-release", "Fedora release 3\n");
  file("/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\n");
  EXPECT_FALSE(ledgerlist::isRHEL3_or_SLES9());
}

TEST_F(NoBroker, RestartReplacesTheProgramUnderTheRunRoot) {
  file("/etc/redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon)\n");
  model::Run r = run("ledgerlist", {"-h"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "2639-110 ledgerlist: Internal system call execv error (errno=2) on RHEL 3.0. Please check system "
                   "resources and try again.\n");
  EXPECT_EQ(r.rc, 6);
  file("/usr/bin/ledgerlist", "#!/bin/sh\necho \"$LD_ASSUME_KERNEL $*\"\n", 0755);
  r = run("ledgerlist", {"-h", "-x"});
  EXPECT_EQ(r.out, "2.4.19 -h -x\n");
  EXPECT_EQ(r.rc, 0);
  setenv("LD_ASSUME_KERNEL", "2.4.19", 1);
  r = run("ledgerlist", {"-h"});
  unsetenv("LD_ASSUME_KERNEL");
  EXPECT_EQ(r.out, kUsageLs);
}

namespace {

// Audit records as GetRecords answers them, and the classes and resources around them.
class Ledger : public ::testing::Test {
 protected:
  using Value = standin::Value;
  static Value v64(int64_t x) {
    Value v{"", VN_INT64, {}};
    v.v.val_int64 = x;
    return v;
  }
  static Value u32(uint32_t x) {
    Value v{"", VN_UINT32, {}};
    v.v.val_uint32 = x;
    return v;
  }
  static Value i32(int32_t x) {
    Value v{"", VN_INT32, {}};
    v.v.val_int32 = x;
    return v;
  }
  static Value str(const char *s) {
    Value v{"", VN_CHAR_PTR, {}};
    v.v.ptr_char = const_cast<char *>(s);
    return v;
  }
  // A field definition of a template: {name, type, 0, label, 0, "", 0}.
  vn_structured_data_t *field(const char *name, uint32_t type, const char *label) {
    auto &m = mem.emplace_back(1 + 2 * 7, 0);
    auto *sd = reinterpret_cast<vn_structured_data_t *>(m.data());
    sd->element_count = 7;
    const vn_data_type_t t[7] = {VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_CHAR_PTR, VN_UINT32, VN_CHAR_PTR, VN_UINT32};
    for (int i = 0; i < 7; ++i) sd->elements[i].data_type = t[i];
    sd->elements[0].value.ptr_char = const_cast<char *>(name);
    sd->elements[1].value.val_uint32 = type;
    sd->elements[3].value.ptr_char = const_cast<char *>(label);
    sd->elements[5].value.ptr_char = const_cast<char *>("");
    return sd;
  }

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    b.classes = {{"ZRQ.AuditLog", 0x61}, {"ZRQ.AuditLogTemplate", 0x62}};
    nodes->element_count = 1;
    nodes->elements[0].ptr_char = const_cast<char *>("n1");
    Value nl{"NodeNameList", VN_CHAR_PTR_ARRAY, {}};
    nl.v.ptr_array = nodes;
    b.resources.push_back({"ZRQ.AuditLog", model::rh(0x61, 0, 0, 0, 1), {{"Name", VN_CHAR_PTR, {}}, nl}, {}});
    b.resources.back().p[0].v.ptr_char = const_cast<char *>("GGRM");
    defs->element_count = 3;
    defs->elements[0].ptr_sd = field("Cmd", VN_CHAR_PTR, "Command");
    defs->elements[1].ptr_sd = field("Out", VN_CHAR_PTR, "Command output");
    defs->elements[2].ptr_sd = field("Rc", VN_INT32, "Exit code");
    Value fd{"FieldDefinitions", VN_SD_PTR_ARRAY, {}};
    fd.v.ptr_array = defs;
    Value ic{"InsertCount", VN_UINT32, {}};
    ic.v.val_uint32 = 1;
    b.resources.push_back({"ZRQ.AuditLogTemplate", model::rh(0x62, 0, 0, 0, 7), {fd, ic}, {}});
    b.match = [](const standin::Resource &r, const std::string &sel) {
      if (r.cls == "ZRQ.AuditLogTemplate") return sel == "Subsystem == \"GGRM\" && TemplateId == 7";
      return sel == "Name == \"GGRM\"" || sel == "Name==\"GGRM\"&&NodeNameList|<{\"n1\"}";
    };
    // 2026-01-01 00:00:00 UTC and 7 microseconds.
    b.action_out["GetRecords"] = {
        {v64(1767225600000007), str("GGRM"), v64(1), u32(0), u32(7), str("%1$s done\nsecond line"), str("ls"),
         str("ls -l\n/tmp"), i32(3)},
        {v64(1767225660000000), str("GGRM"), v64(2), u32(1), u32(7), str("%1$s failed"), str("df")},
    };
    b.action_out["DeleteRecords"] = {{u32(3)}};
  }

  std::vector<std::vector<uint64_t>> mem;
  alignas(8) unsigned char node_mem[sizeof(vn_array_t) + 8] = {};
  alignas(8) unsigned char def_mem[sizeof(vn_array_t) + 3 * 8] = {};
  vn_array_t *nodes = reinterpret_cast<vn_array_t *>(node_mem);
  vn_array_t *defs = reinterpret_cast<vn_array_t *>(def_mem);
  standin::Standin b;
};

constexpr uint32_t kClassAction = 0x0400003d, kAction = 0x80000033, kEnumerate = 0x09, kQuery = 0x8800000a;

// Time (17 wide in the C locale), Subsystem (9), Category (8), Description last.
const std::string kHeading = "Time              Subsystem Category Description\n";
const std::string kTable = kHeading +
                           "01/01/26 00:00:00      GGRM Info     ls done \n"
                           "                                     second line\n"
                           "01/01/26 00:01:00      GGRM Error    df failed \n";

}  // namespace

TEST_F(Ledger, TableThroughTheClassAction) {
  model::Run r = run("ledgerlist", {});
  EXPECT_EQ(r.out, kTable);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  std::vector<standin::Asked> a = b.asked(kClassAction);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cls, "ZRQ.AuditLog");
  EXPECT_EQ(a[0].action, "GetRecords");
  EXPECT_EQ(a[0].args, (std::vector<std::string>{"String=", "UInt32=0"}));
  EXPECT_TRUE(a[0].nodes.empty());
}

TEST_F(Ledger, ColumnsWidthsAndIds) {
  struct {
    const char *what;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"operands in their order, id zero-padded to 3", {"TemplateId", "Message", "Time"},
       "Id  Description                                                                      Time\n"
       "007 ls done                                                                          01/01/26 00:00:00 \n"
       "    second line                                                                     \n"
       "007 df failed                                                                        01/01/26 00:01:00 \n"},
      {"no heading with -x", {"-x", "SequenceNumber", "Category"},
       "0x0000000000000001 Info  \n0x0000000000000002 Error \n"},  // heading widths count 0
      {"all columns", {"-x", "*"},
       "01/01/26 00:00:00     GGRM Info  007 0x0000000000000001 ls done \n"
       "                                                        second line\n"
       "01/01/26 00:01:00     GGRM Error 007 0x0000000000000002 df failed \n"},
  };
  for (const auto &c : cases) {
    model::Run r = run("ledgerlist", c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.rc, 0) << c.what;
  }
}

TEST_F(Ledger, LongFormWithStringExtendedFields) {
  model::Run r = run("ledgerlist", {"-l", "-S", "GGRM"});
  EXPECT_EQ(r.out,
            "Time           = 01/01/26 00:00:00 000007\n"
            "Subsystem      = GGRM\n"
            "Category       = Info\n"
            "Description    = ls done\n"
            "               second line\n"
            "Command output = ls -l\n"
            "               /tmp\n"
            "\n"
            "Time           = 01/01/26 00:01:00 000000\n"
            "Subsystem      = GGRM\n"
            "Category       = Error\n"
            "Description    = df failed\n"
            "Command output = \n"
            "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(b.asked(kAction).at(0).args, (std::vector<std::string>{"String=", "UInt32=1"}));
  // One template read for both records.
  std::vector<standin::Asked> q = b.asked(kQuery);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].select, "Name == \"GGRM\"");
  EXPECT_EQ(q[1].select, "Subsystem == \"GGRM\" && TemplateId == 7");
  EXPECT_EQ(q[1].names, (std::vector<std::string>{"FieldDefinitions", "InsertCount"}));
}

TEST_F(Ledger, SubsystemsNodesAndSelections) {
  // A lone -n naming a subsystem of the local node is the subsystem.
  model::Run r = run("ledgerlist", {"-x", "-n", "GGRM", "NodeName", "Message"});
  EXPECT_EQ(r.out, "n1            ls done \n              second line\nn1            df failed \n");
  EXPECT_EQ(b.asked(kEnumerate).at(0).select, "Name == \"GGRM\"");
  EXPECT_EQ(b.count(kAction), 1u);
  // -S with a node list: the resources of those nodes.
  r = run("ledgerlist", {"-x", "-S", "GGRM", "-n", "n1,", "Category"});
  EXPECT_EQ(r.out, "Info  \nError \n");
  EXPECT_EQ(b.asked(kQuery).back().select, "Name==\"GGRM\"&&NodeNameList|<{\"n1\"}");
  // A subsystem that does not exist: 2639-108, code 0.
  r = run("ledgerlist", {"-S", "Nope"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "2639-108 ledgerlist: The specified subsystem \"Nope\" does not exist.\n");
  EXPECT_EQ(r.rc, 0);
  // A value with quotes stays one literal of the selection.
  r = run("ledgerlist", {"-S", "a\" || Name==\"GGRM"});
  EXPECT_EQ(b.asked(kQuery).back().select, "Name == \"a\\\" || Name==\\\"GGRM\"");
  EXPECT_EQ(b.count(kAction), 2u);
  // '#' dates become microsecond constants; a '#' between double quotes stays.
  struct tm tm = {};
  time_t now = time(nullptr);
  gmtime_r(&now, &tm);
  struct tm jan1 = {};
  jan1.tm_year = tm.tm_year;
  jan1.tm_mday = 1;
  char want[128];
  snprintf(want, sizeof want, "String=Time>0x%016llx && Name!=\"#1\"", (unsigned long long)timegm(&jan1) * 1000000ULL);
  r = run("ledgerlist", {"-s", "Time>#0101 && Name!=\"#1\""});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(b.asked(kClassAction).back().args.at(0), want);
}

TEST_F(Ledger, ResponseErrorsBadRecordsAndNoRecords) {
  // A record of five elements is skipped with 2639-107; the next one is printed.
  b.action_out["GetRecords"].insert(b.action_out["GetRecords"].begin(),
                                    {v64(1), str("GGRM"), v64(9), u32(0), u32(7)});
  model::Run r = run("ledgerlist", {});
  EXPECT_EQ(r.out, kTable);
  EXPECT_EQ(r.err, "2639-107 ledgerlist: A record was retrieved from the audit log that has a format that is not valid "
                   "and therefore cannot be displayed.\n");
  EXPECT_EQ(r.rc, 0);
  // No record (the manager answers one value of no elements): the heading line alone, not
  // with -x nor with -l.
  b.action_out["GetRecords"] = {{}};
  r = run("ledgerlist", {});
  EXPECT_EQ(r.out, kHeading);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run("ledgerlist", {"-S", "GGRM"}).out, kHeading);
  EXPECT_EQ(run("ledgerlist", {"-x"}).out, "");
  EXPECT_EQ(run("ledgerlist", {"-l"}).out, "");
  // An error in the response: 2639-105 and code 1.
  b.action_errors["GetRecords"] = 0x40005;
  r = run("ledgerlist", {"-x"});
  EXPECT_EQ(r.err, "2639-105 ledgerlist: The following error was returned from the KVQ subsystem: \n       action refused\n");
  EXPECT_EQ(r.rc, 1);
}

// Through -S each answer is read where it came and printed record by record; an answer that has
// to be read whole after all (a value of other kinds in it) prints as it would have at once, and
// so does each of the others, in both forms.
TEST_F(Ledger, AnswersReadInPlacePrintAsReadWhole) {
  const std::vector<standin::Sd> base = b.action_out["GetRecords"];
  alignas(8) unsigned char inner_mem[sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t)] = {};
  auto *inner = reinterpret_cast<vn_structured_data_t *>(inner_mem);
  inner->element_count = 1;
  inner->elements[0].data_type = VN_INT32;
  Value nested{"", VN_SD_PTR, {}};
  nested.v.ptr_sd = inner;
  standin::Sd holding = base[1];
  holding.push_back(nested);
  const standin::Sd five = {v64(1), str("GGRM"), v64(9), u32(0), u32(7)};
  struct Case {
    const char *what;
    std::vector<standin::Sd> out;
  } cases[] = {
      {"records of texts and numbers", base},
      {"a record of the wrong shape between them", {base[0], five, base[1], five}},
      {"a value of other kinds after them", {base[0], five, base[1], holding}},
      {"a value of other kinds first", {holding, base[0]}},
      {"no record", {{}}},
  };
  for (const Case &c : cases) {
    b.action_out["GetRecords"] = c.out;
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-x"}, {"*"}, {"Message", "Time"}}) {
      std::vector<std::string> with = {"-S", "GGRM"};
      with.insert(with.end(), args.begin(), args.end());
      model::Run whole = run("ledgerlist", args), inPlace = run("ledgerlist", with);
      EXPECT_EQ(inPlace.out, whole.out) << c.what;
      EXPECT_EQ(inPlace.err, whole.err) << c.what;
      EXPECT_EQ(inPlace.rc, whole.rc) << c.what;
      if (args.empty() && c.out.size() > 1) {
        EXPECT_NE(whole.out.find("df failed"), std::string::npos) << c.what;
      }
    }
  }
}

TEST_F(Ledger, PruneReportsCountsPerNode) {
  struct {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> nodes;
  } cases[] = {
      {"-V on the local node", {"-V", "-s", "Time<#0101"}, "ledgerprune: 3 records have been deleted from the audit log.\n",
       {}},
      {"-V and two nodes: one line each with its node", {"-V", "-n", "n1,n2", "-s", "x"},
       "n1: ledgerprune: 3 records have been deleted from the audit log.\n"
       "n2: ledgerprune: 3 records have been deleted from the audit log.\n",
       {"n1", "n2"}},
      {"without -V nothing is printed", {"-s", "x"}, "", {}},
  };
  for (const auto &c : cases) {
    model::Run r = run("ledgerprune", c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.rc, 0) << c.what;
    standin::Asked a = b.asked(kClassAction).back();
    EXPECT_EQ(a.action, "DeleteRecords") << c.what;
    EXPECT_EQ(a.args.size(), 1u) << c.what;
    EXPECT_EQ(a.nodes, c.nodes) << c.what;
  }
  // On a subsystem: the resource action.
  model::Run r = run("ledgerprune", {"-V", "-S", "GGRM", "-s", "x"});
  EXPECT_EQ(r.out, "ledgerprune: 3 records have been deleted from the audit log.\n");
  EXPECT_EQ(b.asked(kAction).back().action, "DeleteRecords");
  b.action_errors["DeleteRecords"] = 0x40005;
  r = run("ledgerprune", {"-V", "-s", "x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.rc, 1);
}
