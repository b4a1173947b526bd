// Sensors without a broker: definition checks, and command runs as a report call without a
// response makes them (environment, user, saved data, failed runs, bounds of a run).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gauge_rm.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn_test_root.h"

using namespace gauge;
using namespace vorn_rmf;
namespace fs = std::filesystem;

namespace {

// A value of a definition.
struct Attr {
  int32_t id;
  vn_data_type_t type;
  std::string text;
  uint32_t number = 0;
};
Attr text(int32_t id, std::string s) { return {id, VN_CHAR_PTR, std::move(s)}; }
Attr num(int32_t id, uint32_t n) { return {id, VN_UINT32, "", n}; }

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.make("gauge_sensor.");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/var/vn/cfg");
    wire::Cdb cdb;
    cdb.max_class_id = 0x63;
    cdb.classes = {{0x63, kClassName, 0, 0, 0}};
    ASSERT_EQ(vn::write_file_atomic(dir_ + "/var/vn/cfg/vq.ZRQ.GaugeRM.cdb", wire::build_cdb(cdb)), 0);
    vuva_ = std::make_unique<GaugeRMVuva>();
    cu_error_t* e = nullptr;
    cls_ = static_cast<SensorRccp*>(vuva_->createRCCP(kClassName, &e));
    ASSERT_TRUE(cls_) << (e ? e->cu_msg_default : "");
  }
  void TearDown() override { vuva_.reset(); }

  // The new sensor, or null with *msg the error's message text.
  SensorRcp* define(const std::vector<Attr>& attrs, std::string* msg = nullptr, uint32_t options = 0,
                    int32_t* code = nullptr) {
    std::vector<rm_attribute_value> v;
    std::vector<std::unique_ptr<vn_array_t, decltype(&free)>> arrays;
    for (const Attr& a : attrs) {
      rm_attribute_value x{a.id, a.type, {}};
      if (a.type == VN_CHAR_PTR) x.rm_value.ptr_char = const_cast<char*>(a.text.c_str());
      else if (a.type == VN_UINT64_ARRAY) {
        auto* arr = static_cast<vn_array_t*>(calloc(1, sizeof(vn_array_t) + sizeof(vn_value_t)));
        arr->element_count = 1;
        arr->elements[0].val_uint64 = vuva_->getNodeId() + a.number;
        arrays.emplace_back(arr, &free);
        x.rm_value.ptr_array = arr;
      } else x.rm_value.val_uint32 = a.number;
      v.push_back(x);
    }
    struct {
      uint32_t count = 1, reserved = 0;
      vn_structured_data_element_t e{VN_UINT32, 0, {}};
    } opts;
    opts.e.value.val_uint32 = options;
    cu_error_t* e = nullptr;
    SensorRcp* s = cls_->define(reinterpret_cast<vn_structured_data_t*>(&opts), v.data(), uint32_t(v.size()), &e);
    if (e) {
      char* m = nullptr;
      if (msg && cu_get_errmsg_1(e, &m) == 0) *msg = m;
      if (code) *code = e->cu_error_id;
      free(m);
      cu_rel_error_1(e);
    }
    return s;
  }
  SensorRcp* sensor(const std::string& name, const std::string& cmd, std::vector<Attr> more = {}) {
    std::vector<Attr> a = {text(kName, name), text(kCommand, cmd), num(kRefreshInterval, 0),
                           text(kUserName, "daemon")};
    for (Attr& m : more) {
      bool replaced = false;
      for (Attr& x : a)
        if (x.id == m.id) x = m, replaced = true;
      if (!replaced) a.push_back(m);
    }
    std::string msg;
    SensorRcp* s = define(a, &msg);
    EXPECT_TRUE(s) << msg;
    return s;
  }
  // One periodic report of the given attributes (monitored first), as the monitor makes it.
  void report(SensorRcp* s, std::vector<int32_t> ids) {
    for (int32_t id : ids) EXPECT_EQ(s->startMonitoringId(id), nullptr);
    s->reportDynAttributeValues(ids.data(), uint32_t(ids.size()), nullptr);
  }
  std::string rowText(SensorRcp* s, int32_t id) {
    const char* col[] = {persResAttrs[id].pName};
    vn_data_type_t type;
    vn_value_t v{};
    cls_->resTable()->getValuesByKey(s->getResourceHandle(), VN_RSRC_HANDLE_PTR, col, 1, &type, &v);
    std::string out = type == VN_CHAR_PTR && v.ptr_char ? v.ptr_char : "";
    if (type == VN_CHAR_PTR) free(v.ptr_char);
    return out;
  }

  vn_test::RunRoot root_;
  std::string dir_;
  std::unique_ptr<GaugeRMVuva> vuva_;
  SensorRccp* cls_ = nullptr;
};

TEST_F(SensorTest, DefinitionChecks) {
  ASSERT_TRUE(sensor("taken", "true"));
  std::vector<Attr> base = {text(kName, "s"), text(kCommand, "true"), num(kRefreshInterval, 0),
                            text(kUserName, "daemon")};
  auto with = [&](std::vector<Attr> more, std::vector<int32_t> drop = {}) {
    std::vector<Attr> a;
    for (const Attr& x : base)
      if (std::find(drop.begin(), drop.end(), x.id) == drop.end()) a.push_back(x);
    for (Attr& m : more) {
      auto it = std::find_if(a.begin(), a.end(), [&](const Attr& x) { return x.id == m.id; });
      if (it != a.end() && m.id != kCommand) *it = m;
      else a.push_back(m);
    }
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Attr> attrs;
    const char* message;  // the start of the error's text; null: defined
    int32_t code = 0;
  } cases[] = {
      {"refresh interval 5", with({num(kRefreshInterval, 5)}), "2633-028", RM_EATTRNOTVALID},
      {"refresh interval 10", with({num(kRefreshInterval, 10), text(kName, "s10")}), nullptr},
      {"a tab in the name", with({text(kName, "a\tb")}), "2633-010"},
      {"an empty name", with({text(kName, "")}), "2633-011"},
      {"a name of blanks", with({text(kName, "   ")}), nullptr},
      {"a name already defined", with({text(kName, "taken")}), "2633-012 Sensor name \"taken\"", RM_EBADVALUE},
      {"an empty user name", with({text(kUserName, "")}), "2633-031 The user name \"\" specified for running the "
                                                          "sensor command is not valid, errno=-1."},
      {"a user that does not exist", with({text(kUserName, "no-such-user-x")}),
       "2633-031 The user name \"no-such-user-x\" specified for running the sensor command is not valid, errno=2."},
      {"NodeIDs of another node", with({{kNodeIDs, VN_UINT64_ARRAY, "", 1}}), "2620-009", RM_EBADVALUE},
      {"NodeIDs of this node", with({{kNodeIDs, VN_UINT64_ARRAY, "", 0}, text(kName, "n")}), nullptr},
      {"Command twice", with({text(kCommand, "false")}), "2633-004 Attribute \"Command\"", RM_EATTRNOTVALID},
      {"without Command", with({}, {kCommand}), "2633-008 Attribute \"Command\"", RM_EREQUIRED},
      {"without Name and Command", with({}, {kName, kCommand}), "2633-008 Attribute \"Name\""},
      {"ResourceHandle given", with({{kResourceHandle, VN_RSRC_HANDLE_PTR, ""}}), "2633-001"},
      {"Variety given", with({num(kVariety, 1)}), "2633-001"},
      {"SavedData given", with({text(kSavedData, "x")}), "2633-001"},
      {"a wrong type", with({text(kRefreshInterval, "10")}), "2633-005"},
      {"an attribute id past the table", with({num(11, 0)}), "2633-000"},
      {"ControlFlags 9", with({num(kControlFlags, 9)}), "2633-029 The value for ControlFlags must be between 0 and 7."},
      {"ErrorExitValue 3", with({num(kErrorExitValue, 3)}), "2633-021"},
      {"a newline in the command", with({text(kCommand, "true\nid")}, {kCommand}), "2633-013"},
      {"an empty command", with({text(kCommand, "")}, {kCommand}), "2633-013"},
      {"a command of blanks", with({text(kCommand, "  "), text(kName, "b")}, {kCommand}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg;
    int32_t code = 0;
    SensorRcp* s = define(c.attrs, &msg, 0, &code);
    if (!c.message) {
      EXPECT_TRUE(s) << msg;
      continue;
    }
    EXPECT_FALSE(s);
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    if (c.code) {
      EXPECT_EQ(uint32_t(code), uint32_t(c.code));
    }
  }
  // Without UserName the user "guest" must exist.
  if (validateUserName("guest") != 0) {
    std::string msg;
    EXPECT_FALSE(define(with({text(kName, "g")}, {kUserName}), &msg));
    EXPECT_EQ(msg.rfind("2633-030", 0), 0u) << msg;
  }
}

TEST_F(SensorTest, OutputBecomesValues) {
  SensorRcp* s = sensor("ints", "printf 'Int32=5 Uint32=0x10\\n'; echo oops >&2");
  ASSERT_TRUE(s);
  report(s, {kInt32, kUint32});
  SensorValues v = s->values();
  EXPECT_EQ(v.int32, 5);
  EXPECT_EQ(v.uint32, 16u);
  EXPECT_EQ(v.exitValue, 0u);
  EXPECT_EQ(s->errorMessage().value_or(""), "oops\n");
  EXPECT_GT(s->timeCommandRun(), 0);
  EXPECT_EQ(s->monitorStatus(), 3);
  EXPECT_TRUE(cls_->auditRecords().empty());
}

// Exit codes are 0-255 and 128 + the signal, never wait statuses; a program run without the
// shell that cannot be run ends as the shell would end it.
TEST_F(SensorTest, ExitCodes) {
  struct {
    const char* cmd;
    uint32_t code;
  } cases[] = {{"exit 3", 3},          {"exit 255", 255},         {"kill -TERM $$", 128 + SIGTERM},
               {"true", 0},            {"/bin/false", 1},         {"/nonexistent/program", 127},
               {"/etc/passwd", 126},   {"/bin/sh -c 'exit 7'", 7}};
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    SensorRcp* s = sensor("exit" + std::to_string(i++), c.cmd, {num(kErrorExitValue, 0)});
    ASSERT_TRUE(s);
    report(s, {kExitValue});
    EXPECT_EQ(s->values().exitValue, c.code);
  }
}

TEST_F(SensorTest, EnvironmentIsCleanAndTheUsers) {
  setenv("VN_GAUGE_LEAK", "1", 1);
  setenv("LD_PRELOAD", "/nonexistent/lib.so", 1);
  SensorRcp* s = sensor("env", "env; id -un; pwd", {num(kRefreshInterval, 30)});
  unsetenv("LD_PRELOAD");
  unsetenv("VN_GAUGE_LEAK");
  ASSERT_TRUE(s);
  report(s, {kString});
  std::string out = s->values().string.value_or("");
  for (const char* want : {"PATH=/usr/sbin:/usr/bin:/sbin:/bin\n", "HOME=/usr/sbin\n", "USER=daemon\n",
                           "SHELL=/usr/sbin/nologin\n", "SENSOR_RefreshInterval=30\n", "SENSOR_MonitorStatus=1\n",
                           "\ndaemon\n/usr/sbin\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  for (const char* never : {"VN_GAUGE_LEAK", "LD_PRELOAD", "VN_ROOT", "SENSOR_SavedData"})
    EXPECT_EQ(out.find(never), std::string::npos) << never << " in\n" << out;
  // The next run is told that one ran before.
  s->reportDynAttributeValues(std::vector<int32_t>{kString}.data(), 1, nullptr);
  EXPECT_NE(s->values().string.value_or("").find("SENSOR_MonitorStatus=3\n"), std::string::npos);
}

TEST_F(SensorTest, SavedDataComesBack) {
  const char* cmd = "echo \"String='${SENSOR_SavedData-none}' SavedData='x$SENSOR_SavedData'\"";
  for (uint32_t flags : {0u, kSavedInMemory}) {
    SCOPED_TRACE(flags);
    SensorRcp* s = sensor("saved" + std::to_string(flags), cmd, {num(kControlFlags, flags)});
    ASSERT_TRUE(s);
    report(s, {kString});
    EXPECT_EQ(s->values().string.value_or(""), "none");
    EXPECT_EQ(s->values().saved(), "x");
    s->reportDynAttributeValues(std::vector<int32_t>{kString}.data(), 1, nullptr);
    EXPECT_EQ(s->values().string.value_or(""), "x");
    EXPECT_EQ(s->values().saved(), "xx");
    EXPECT_EQ(rowText(s, kSavedData), flags ? "" : "xx");
  }
}

// ControlFlags 4: the end of monitoring runs the command once more, told MonitorStatus 2.
TEST_F(SensorTest, EndOfMonitoringRunsOnceMore) {
  fs::permissions(dir_, fs::perms::all);
  std::string file = dir_ + "/status";
  for (uint32_t flags : {0u, kRunAtEnd}) {
    SCOPED_TRACE(flags);
    fs::remove(file);
    SensorRcp* s = sensor("end" + std::to_string(flags), "echo $SENSOR_MonitorStatus >> " + file,
                          {num(kControlFlags, flags)});
    ASSERT_TRUE(s);
    report(s, {kInt32, kTimeCommandRun});
    EXPECT_EQ(s->monitorStatus(), 3);
    EXPECT_EQ(s->stopMonitoringId(kInt32), nullptr);
    s->monitoringEnded();  // TimeCommandRun still monitored: not the end yet
    EXPECT_EQ(s->stopMonitoringId(kTimeCommandRun), nullptr);
    s->monitoringEnded();
    EXPECT_EQ(s->monitorStatus(), 1);
    std::string got, line;
    for (std::ifstream in(file); std::getline(in, line);) got += line + " ";
    EXPECT_EQ(got, flags ? "1 2 " : "1 ");
  }
}

// A start builds the sensors from their rows, saved data included; monitoring starts afresh.
TEST_F(SensorTest, SensorsComeBackAtStart) {
  SensorRcp* s = sensor("keep", "echo \"String='$SENSOR_SavedData' SavedData='kept'\"; id -un >&2",
                        {num(kRefreshInterval, 20), text(kUserName, "bin")});
  ASSERT_TRUE(s);
  report(s, {kString});
  cls_->getMonitor()->removeAll(s);
  vuva_.reset();
  vuva_ = std::make_unique<GaugeRMVuva>();
  cu_error_t* e = nullptr;
  cls_ = static_cast<SensorRccp*>(vuva_->createRCCP(kClassName, &e));
  ASSERT_TRUE(cls_);
  SensorRcp* back = cls_->findRcpByName("keep");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values().saved(), "kept");
  EXPECT_FALSE(back->values().string.has_value());
  EXPECT_EQ(back->monitored(), 0u);
  EXPECT_EQ(back->monitorStatus(), 1);
  // Its command and user came back too; the next run sees the saved data.
  report(back, {kString});
  cls_->getMonitor()->removeAll(back);
  EXPECT_EQ(back->values().string.value_or(""), "kept");
  EXPECT_EQ(back->errorMessage().value_or(""), "bin\n");
}

TEST_F(SensorTest, FailedRunsAreAudited) {
  // ErrorExitValue 2: exit 0 fails; without a response nothing is parsed.
  SensorRcp* s = sensor("zero", "echo Int32=7; echo err >&2", {num(kErrorExitValue, 2)});
  ASSERT_TRUE(s);
  report(s, {kInt32});
  EXPECT_EQ(s->values().int32, 0);
  EXPECT_TRUE(s->failedRunMark());
  auto recs = cls_->auditRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].tpIndex, 0u);
  EXPECT_EQ(recs[0].name, "zero");
  EXPECT_EQ(recs[0].exitCode, 0u);
  EXPECT_EQ(recs[0].out, "Int32=7\n");
  EXPECT_EQ(recs[0].err, "err\n");
  EXPECT_EQ(s->errorMessage().value_or(""), "err\n");

  SensorRcp* t = sensor("three", "exit 3");
  ASSERT_TRUE(t);
  report(t, {kExitValue});
  recs = cls_->auditRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].exitCode, 3u);
}

// A user that is not there (defined without the lookup) fails the run: it never runs as us.
TEST_F(SensorTest, UnknownUserNeverRuns) {
  std::string marker = dir_ + "/ran";
  std::string msg;
  SensorRcp* s = define({text(kName, "ghost"), text(kCommand, "touch " + marker), num(kRefreshInterval, 0),
                         text(kUserName, "no-such-user-x")},
                        &msg, 1);
  ASSERT_TRUE(s) << msg;
  report(s, {kExitValue});
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(s->failedRunMark());
  EXPECT_EQ(s->timeCommandRun(), 0);
  auto recs = cls_->auditRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].tpIndex, 1u);
  EXPECT_EQ(recs[0].command, "touch " + marker);
}

TEST_F(SensorTest, OutputIsBounded) {
  SensorRcp* s = sensor("big", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(s);
  report(s, {kString});
  EXPECT_EQ(s->values().string.value_or("").size(), kMaxCapture);
  EXPECT_EQ(s->errorMessage().value_or("").size(), kMaxCapture);
}

// A command that never ends is killed with its whole group at the limit.
TEST_F(SensorTest, RunTimeIsBounded) {
  EXPECT_EQ(run_limit(0), 60u);
  EXPECT_EQ(run_limit(10), 10u);
  EXPECT_EQ(run_limit(3600), 300u);
  std::string pidfile = dir_ + "/bg";
  fs::permissions(dir_, fs::perms::all);
  SensorRcp* s = sensor("forever", "sleep 1000 & echo $! > " + pidfile + "; sleep 1000", {num(kRefreshInterval, 10),
                                                                                       num(kErrorExitValue, 0)});
  ASSERT_TRUE(s);
  // Monitored, but the periodic run taken out again: only this run.
  ASSERT_EQ(s->startMonitoringId(kExitValue), nullptr);
  cls_->getMonitor()->removeAll(s);
  auto t0 = std::chrono::steady_clock::now();
  int32_t id = kExitValue;
  s->reportDynAttributeValues(&id, 1, nullptr);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(s->values().exitValue, 128u + SIGKILL);
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 20) << took;
  pid_t bg = 0;
  std::ifstream(pidfile) >> bg;
  ASSERT_GT(bg, 0);
  // Gone, or a zombie nobody reaped yet.
  auto gone_now = [&] {
    std::ifstream st("/proc/" + std::to_string(bg) + "/stat");
    std::string pid, comm, state;
    return !(st >> pid >> comm >> state) || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i, usleep(20000)) gone = gone_now();
  if (!gone) kill(bg, SIGKILL);
  EXPECT_TRUE(gone) << "the background process of the run survived";
}

}  // namespace
