// End to end: event registrations and dynamic-attribute queries of the client library through
// kvqd (under the controller master, private run root) and the fake manager of tests/rm, which
// keeps the test classes' dynamic attributes: State and Quantum values it reports in 0x2005,
// Counter and Quantity values it writes into the daemon's shared-memory segment. The test
// changes them through the fake manager's control socket and watches the events the library's
// dispatcher hands out. Every test stops what it started and removes its run root.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_reg.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;
using vq::wire::Bytes;

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One event as the library decoded it, or the reply of a registration (`reply`).
struct Got {
  bool reply = false;
  uint32_t id = 0, flags = 0, errnum = 0;
  std::string text;
  uint32_t type = 0;  // of the first attribute
  vn_resource_handle_t rh{};
  vn_value_t value{};
  std::string svalue;
  std::vector<std::pair<std::string, vn_value_t>> more;  // the attributes after the first
};

// What the dispatcher ran, in its order: registration replies and events share the session's
// dispatch queue, so this is the order in which they arrived.
class Log {
 public:
  void add(Got g) {
    std::lock_guard<std::mutex> l(mu_);
    got_.push_back(std::move(g));
    cv_.notify_all();
  }
  // The entries of registration `id` (replies included) once there are at least n of them,
  // or what there is after ms.
  std::vector<Got> of(uint32_t id, size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> l(mu_);
    auto pick = [&] {
      std::vector<Got> v;
      for (const Got &g : got_)
        if (g.id == id) v.push_back(g);
      return v;
    };
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return pick().size() >= n; });
    return pick();
  }
  std::vector<Got> events(uint32_t id, size_t n, int ms = 10000) {
    std::vector<Got> v;
    for (Got &g : of(id, n + 1, ms))
      if (!g.reply) v.push_back(g);
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

Got from_event(const vq_event_2_t *e) {
  Got g;
  g.id = e->vq_reg_id;
  g.flags = e->vq_event_flags;
  g.rh = e->vq_rsrc_hndl;
  g.errnum = e->vq_error.vq_errnum;
  if (e->vq_error.vq_error_msg) g.text = e->vq_error.vq_error_msg;
  if (e->vq_attr_count) {
    g.type = e->vq_attrs[0].vq_at_dtype;
    g.value = e->vq_attrs[0].vq_at_value;
    if (g.type == VN_CHAR_PTR && g.value.ptr_char) g.svalue = g.value.ptr_char;
    for (uint32_t i = 1; i < e->vq_attr_count; ++i)
      g.more.push_back({e->vq_attrs[i].vq_at_name ? e->vq_attrs[i].vq_at_name : "", e->vq_attrs[i].vq_at_value});
  }
  return g;
}

Got decode(const vq::Record &rec) {
  vq_event_2_t *e = vn_test::decode_event(rec);
  if (!e) {
    Got g;
    g.errnum = 0xFFFFFFFFu;
    return g;
  }
  Got g = from_event(e);
  vq_free_response_1(e);
  return g;
}

// Takes a registration's reply on the dispatcher, behind whatever arrived before it.
class ReplySink : public vq::Sink {
 public:
  ReplySink(Log &log, uint32_t id) : log_(log), id_(id) {}
  std::function<void()> record(size_t, vq::Record rec, bool) override {
    Got g;
    g.reply = true;
    g.id = id_;
    g.errnum = rec.u32(32);
    Log *log = &log_;
    return [log, g] { log->add(g); };
  }
  std::function<void()> finish(int) override { return nullptr; }

 private:
  Log &log_;
  uint32_t id_;
};

// A register command on handle `h` or, without one, on the class, which the library's calls
// do not make.
Bytes reg_cmd(uint32_t id, uint32_t options, const vn_resource_handle_t *h, const char *expr, const char *rearm,
              vq::wire::Names attrs) {
  Bytes b;
  EXPECT_TRUE(vn_test::reg_cmd(b, h ? vn_test::kRegHandleCode : vn_test::kRegClassCode, id, options, "VN.TestTypes", h,
                               expr, rearm, attrs));
  return b;
}

// The test classes' manager, started by the broker on the first command. It answers two
// handles per enumerate; its dynamic attributes: OpState (State), Packets (Counter, in the
// segment), Temp (Quantum), Message (State) of each resource, ClassLoad (Quantity, in the
// segment) of the class; of the persistent ones it reports I32 (-2).
const char kScript[] = R"([{"expect": 4097}, {"send": "manager.2002.none"},
  {"answer": 600, "handles": 2, "dattrs": {"d0": [3, 2, "notify"], "d1": [4, 0, "shm"],
   "d2": [6, 0.0, "notify"], "d3": [8, "idle", "notify"], "D0": [7, 0.0, "shm"]},
   "pattrs": {"p1": [2, -2]}}])";

void to_log(vq_sess_hndl_t, vq_event_2_t *e, void *arg);

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-events-");
    ASSERT_FALSE(root_.empty());
    // This node serves the test classes, for the fake manager.
    std::string said;
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/tmp").code, 0);
    ASSERT_TRUE(vn_test::install_broker(run_root_, {"VN.TestTypes", "VN.TestGlobal"}, "DEFAULT\n UNAUTHENT * rw\n", &said))
        << said;
    vn_test::fake_rm(run_root_, kScript, root_ + "/fakerm.log");
    ASSERT_TRUE(run_root_.start_master(&said)) << said;
    ASSERT_EQ(vn_test::add_kvqd(run_root_).code, 0);
    Cmd r = vn_test::start(run_root_, "kvqd");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return vn_test::serves(run_root_); })) << slurp(deflog());
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0) << slurp(deflog());
    dispatcher_ = std::thread([s = s_] { vq_dispatch_1(s, 1); });
    // The first command starts the manager; its two handles.
    Bytes e;
    ASSERT_TRUE(vq::wire::enumerate(e, "VN.TestTypes", nullptr));
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{e}}, 0, out), 0) << slurp(deflog());
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].u32(80), 2u) << slurp(deflog());
    for (int i = 0; i < 2; ++i) std::memcpy(&h_[i], out[0].bytes.data() + 84 + 20 * i, sizeof h_[i]);
  }

  void TearDown() override {
    for (pid_t p : children_)
      if (p > 0 && alive(p)) kill(p, SIGKILL);
    end_session();
    pid_t rm = rm_pid();
    if (rm > 0 && alive(rm)) kill(rm, SIGKILL);
    run_root_.stop_master();  // stops kvqd
    if (rm > 0) eventually([&] { return !alive(rm); }, 3000);
  }

  void end_session() {
    if (s_) vq_end_session_1(s_);
    s_ = 0;
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  std::string deflog() { return root_ + "/var/vn/IW/log/vq/default"; }
  std::string rmlog() { return slurp(root_ + "/fakerm.log"); }
  size_t logged(const std::string &line) { return count(rmlog(), line + "\n"); }
  pid_t rm_pid() { return std::atoi(slurp(root_ + "/fakerm.pid").c_str()); }

  // One request to the fake manager's control socket; its one-line answer.
  std::string rm(const std::string &json) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (root_ + "/fakerm.ctl").c_str());
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        write(fd, (json + "\n").data(), json.size() + 1) == ssize_t(json.size() + 1)) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') out += c;
    }
    close(fd);
    return out;
  }
  // A new value of resource i's attribute (i < 0: the class's).
  void value(int i, int attr, const std::string &v) {
    std::string h = i < 0 ? "null" : std::to_string(i);
    ASSERT_EQ(rm(R"({"op": "value", "handle": )" + h + R"(, "attr": )" + std::to_string(attr) + R"(, "value": )" + v + "}"),
              R"({"ok": true})");
  }

  // Registers on handle i (i < 0: on the class) and waits for the reply; returns the id.
  uint32_t reg(int i, const char *expr, const char *rearm = nullptr, uint32_t options = 0, uint32_t *errnum = nullptr,
               vq::wire::Names attrs = {}) {
    uint32_t id = 0;
    EXPECT_EQ(vq::add_registration(s_, [this](vq::Record r) { log_.add(decode(r)); }, id), 0);
    Bytes b = reg_cmd(id, options, i < 0 ? nullptr : &h_[i], expr, rearm, attrs);
    EXPECT_EQ(vq::send(s_, {{b}}, 0, std::make_shared<ReplySink>(log_, id)), 0);
    std::vector<Got> g = log_.of(id, 1);
    EXPECT_FALSE(g.empty()) << "no reply\n" << slurp(deflog());
    EXPECT_TRUE(!g.empty() && g[0].reply) << "the reply comes before any event";
    if (errnum) *errnum = g.empty() ? ~0u : g[0].errnum;
    else EXPECT_TRUE(!g.empty() && g[0].errnum == 0) << (g.empty() ? 0 : g[0].errnum);
    return id;
  }
  uint32_t unreg(uint32_t id) {
    vq_reg_event_rsp_t *r = nullptr;
    EXPECT_EQ(vq_unreg_event_bp_1(s_, &r, id), 0);
    uint32_t e = r ? r->vq_error.vq_errnum : ~0u;
    vq_free_response_1(r);
    return e;
  }
  // Waits until the fake manager logged the line n times.
  bool seen(const std::string &line, size_t n = 1) {
    return eventually([&] { return logged(line) >= n; });
  }

  vn_test::RunRoot run_root_;
  std::string root_;
  std::vector<pid_t> children_;  // clients a test started
  vq_sess_hndl_t s_ = 0;

  struct Registered {
    uint32_t id = 0, err = 0;
    std::string text;
  };
  // A registration of "OpState == 1" on VN.TestTypes by select string through the library's
  // call, which takes the reply itself: the log holds only the events.
  Registered register_select(const std::string &sel) {
    Registered got;
    vq_reg_event_rsp_t *r = nullptr;
    EXPECT_EQ(vq_reg_event_select_bp_2(s_, &r, 0, "VN.TestTypes", sel.c_str(), nullptr, 0, "OpState == 1", nullptr,
                                       to_log, &log_),
              0);
    if (!r) {
      ADD_FAILURE() << "no reply";
      got.err = ~0u;
      return got;
    }
    got.id = r->vq_reg_id;
    got.err = r->vq_error.vq_errnum;
    got.text = r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "";
    vq_free_response_1(r);
    return got;
  }
  std::thread dispatcher_;
  vn_resource_handle_t h_[2]{};
  Log log_;
};

// A dynamic-attribute query starts monitoring, is answered with the manager's value and stops
// monitoring again.
TEST_F(Events, DynamicQueryStartsMonitoringAnswersAndStops) {
  Bytes q;
  const char *names[] = {"OpState"};
  ASSERT_TRUE(vq::wire::query_handle(q, true, h_[0], {names, 1}));
  std::vector<vq::Record> out;
  ASSERT_EQ(vq::call(s_, {{q}}, 0, out), 0) << slurp(deflog());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].u32(32), 0u) << slurp(deflog());
  ASSERT_EQ(out[0].u32(84), 1u);
  EXPECT_EQ(out[0].u32(96), uint32_t(VN_UINT32));
  EXPECT_EQ(out[0].u32(104), 2u) << "OpState as the manager keeps it";
  EXPECT_TRUE(seen("start d0 1"));
  EXPECT_TRUE(seen("stop d0 1")) << rmlog();
}

constexpr uint32_t kStale = 0x40004u, kExprError = 0x40005u;

// OpState == 1 from the manager's 2 over the values 1, 1, then 2 or 0, then 1: without a re-arm
// expression every true value is an event; with one, one event, silence until re-armed, and the
// re-arm itself reported (flag 0x001) only with the re-arm option. Asked for, the first value
// is reported at once, false (0x002) and immediate (0x004).
TEST_F(Events, TrueValuesAndReArming) {
  struct Ev {
    uint32_t flags, value;
    bool operator==(const Ev &o) const { return flags == o.flags && value == o.value; }
  };
  struct {
    const char *what;
    const char *rearm;
    uint32_t options;
    std::vector<uint32_t> values;
    std::vector<Ev> events;
  } rows[] = {
      {"no re-arm expression", nullptr, 0, {1, 1, 2, 1}, {{0, 1}, {0, 1}, {0, 1}}},
      {"re-armed silently", "OpState != 1", 0, {1, 1, 0, 1}, {{0, 1}, {0, 1}}},
      {"re-arm reported", "OpState != 1", VQ_REG_OPTS_REARM_EVENT, {1, 1, 0, 1}, {{0, 1}, {0x001, 0}, {0, 1}}},
      {"immediate evaluation", nullptr, VQ_REG_OPTS_IMMED_EVAL, {1}, {{0x002 | 0x004, 2}, {0, 1}}},
  };
  size_t starts = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    value(0, 0, "2");  // not monitored: only kept
    uint32_t id = reg(0, "OpState == 1", r.rearm, r.options);
    ASSERT_TRUE(seen("start d0 1", ++starts)) << rmlog();
    for (uint32_t v : r.values) value(0, 0, std::to_string(v));
    log_.events(id, r.events.size());
    usleep(300000);
    std::vector<Ev> got;
    for (const Got &g : log_.events(id, r.events.size() + 1, 0)) {
      EXPECT_EQ(g.errnum, 0u);
      EXPECT_EQ(g.type, uint32_t(VN_UINT32));
      got.push_back({g.flags, g.value.val_uint32});
    }
    EXPECT_TRUE(got == r.events) << got.size() << " events; first flags " << (got.empty() ? 0 : got[0].flags);
    EXPECT_EQ(unreg(id), 0u);
    ASSERT_TRUE(seen("stop d0 1", starts)) << "the last user stops monitoring";
  }
}

// Evaluation errors of the expression library reach the client as error events naming the
// library's number and the attribute: an arithmetic overflow (13) as 5, a pattern taken from a
// value that does not compile (9) as 109. The value is the manager's when monitoring starts.
// An attribute the manager refuses to monitor (not supported) is one error event as well.
TEST_F(Events, EvaluationAndMonitoringErrorsAreErrorEvents) {
  struct {
    const char *expr;
    int attr;
    const char *value;  // given to the manager first, if any
    uint32_t errnum;
    std::string text, name;
  } rows[] = {
      {"OpState * 9223372036854775807 > 1", 0, "2", kExprError, "2610-404 Error number 5 ", "OpState"},
      {"Message =~ Message", 3, R"("(")", kExprError, "2610-404 Error number 109 ", "Message"},
      {"Status.Code == 1", 5, nullptr, 0x4001Au, "2610-434 ", ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.expr);
    if (r.value) value(0, r.attr, r.value);
    uint32_t id = reg(0, r.expr);
    std::vector<Got> ev = log_.events(id, 1);
    usleep(200000);
    ev = log_.events(id, 2, 0);
    ASSERT_EQ(ev.size(), 1u) << slurp(deflog());
    EXPECT_EQ(ev[0].errnum, r.errnum);
    EXPECT_EQ(ev[0].text.rfind(r.text, 0), 0u) << ev[0].text;
    EXPECT_NE(ev[0].text.find(r.name), std::string::npos) << ev[0].text;
    EXPECT_EQ(unreg(id), 0u);
  }
}

// The manager killed: one stale event; the manager back (started by hand, as a manager that
// starts by other means announces itself): monitoring again and a state report, false with the
// error reported before.
TEST_F(Events, ManagerKilledAndBack) {
  uint32_t id = reg(0, "OpState == 1");
  ASSERT_TRUE(seen("start d0 1"));
  const pid_t first = rm_pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  std::vector<Got> ev = log_.events(id, 1);
  ASSERT_EQ(ev.size(), 1u) << slurp(deflog());
  EXPECT_EQ(ev[0].errnum, kStale);
  EXPECT_EQ(ev[0].text.rfind("2610-403 ", 0), 0u) << ev[0].text;
  ASSERT_TRUE(eventually([&] { return !alive(first); }, 3000));
  ASSERT_EQ(sh("setsid /usr/bin/python3 " + source("tests/rm/fakerm.py") + " --root " + root_ +
               " --name VN.TestRM --script " + root_ + "/script.json --log " + root_ + "/fakerm.log </dev/null >/dev/null 2>&1 &")
                .code,
            0);
  ASSERT_TRUE(eventually([&] { return rm_pid() != first; }));
  ASSERT_TRUE(seen("start d0 1", 2)) << rmlog() << slurp(deflog());
  ev = log_.events(id, 2);
  ASSERT_EQ(ev.size(), 2u) << slurp(deflog());
  EXPECT_EQ(ev[1].errnum, 0u);
  EXPECT_EQ(ev[1].flags, 0x002u | 0x008u);
  usleep(300000);
  EXPECT_EQ(log_.events(id, 3, 0).size(), 2u) << "one report";
}

// A resource the manager reports undefined: at protocol 22 an event flagged unassigned (0x060), at
// protocol 16 (an independent client, as the library speaks 22 only) the error 0x40002.
TEST_F(Events, UndefinedResourceIsReportedByProtocol) {
  std::string hex;
  for (size_t i = 0; i < sizeof h_[0]; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", reinterpret_cast<const uint8_t *>(&h_[0])[i]);
    hex += b;
  }
  const std::string out = root_ + "/p16.out";
  Cmd bg = sh("python3 " + source("tests/broker/p16_events.py") + " " + root_ + "/var/vn/IW/soc/vq/clsrv " + hex +
              " 'OpState == 1' > " + out + " 2>&1 & echo $!");
  children_.push_back(std::atoi(bg.out.c_str()));
  ASSERT_TRUE(eventually([&] { return slurp(out).find("registered") != std::string::npos; })) << slurp(out);
  uint32_t id = reg(0, "OpState == 1");
  ASSERT_TRUE(seen("start d0 1"));
  ASSERT_EQ(rm(R"({"op": "undefine", "handle": 0})"), R"({"ok": true})");
  std::vector<Got> ev = log_.events(id, 1);
  ASSERT_EQ(ev.size(), 1u) << slurp(deflog());
  EXPECT_EQ(ev[0].errnum, 0u);
  EXPECT_EQ(ev[0].flags & 0x060u, 0x060u) << ev[0].flags;
  EXPECT_TRUE(eventually([&] { return slurp(out).find("event") != std::string::npos; })) << slurp(out);
  EXPECT_NE(slurp(out).find("event code=0x20000006 error=0x40002 "), std::string::npos) << slurp(out);
}

// A Quantum fires on each reported value and is 0 again afterwards: a forced evaluation (a
// query event) finds nothing.
TEST_F(Events, QuantumFiresPerValueAndIsZeroAgain) {
  uint32_t id = reg(0, "Temp");
  ASSERT_TRUE(seen("start d2 1"));
  value(0, 2, "1.5");
  value(0, 2, "2.5");
  std::vector<Got> ev = log_.events(id, 2);
  ASSERT_EQ(ev.size(), 2u) << slurp(deflog());
  EXPECT_EQ(ev[0].type, uint32_t(VN_FLOAT32));
  EXPECT_EQ(ev[0].value.val_float32, 1.5f);
  EXPECT_EQ(ev[1].value.val_float32, 2.5f);
  vq_query_event_rsp_t *r = nullptr;
  ASSERT_EQ(vq_query_event_bp_2(s_, &r, id), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vq_error.vq_errnum, 0u);
  EXPECT_EQ(r->vq_status, 1u);
  vq_free_response_1(r);
  ev = log_.events(id, 3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].flags, 0x200u | 0x002u) << "forced, and false";
  EXPECT_EQ(ev[2].value.val_float32, 0.0f) << "0 after its evaluation";
}

// A query event evaluates the registration once (flag 0x200) and answers with the count.
TEST_F(Events, QueryEventEvaluatesOnce) {
  uint32_t id = reg(0, "OpState == 1");
  ASSERT_TRUE(seen("start d0 1"));
  vq_query_event_rsp_t *r = nullptr;
  ASSERT_EQ(vq_query_event_bp_2(s_, &r, id), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vq_error.vq_errnum, 0u) << (r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
  EXPECT_EQ(r->vq_status, 1u) << slurp(deflog());
  vq_free_response_1(r);
  std::vector<Got> ev = log_.events(id, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags & 0x200u, 0x200u) << ev[0].flags;
  EXPECT_EQ(ev[0].value.val_uint32, 2u);
}

// Persistent attributes asked for with the events: the manager is asked to report them, and
// every event carries the value it gave; the unregister withdraws the request.
TEST_F(Events, EventsCarryTheAskedPersistentAttributes) {
  const char *names[] = {"I32"};
  uint32_t id = reg(0, "OpState == 1", nullptr, 0, nullptr, {names, 1});
  ASSERT_TRUE(seen("enable p1 1")) << rmlog();
  ASSERT_TRUE(seen("start d0 1"));
  value(0, 0, "1");
  std::vector<Got> ev = log_.events(id, 1);
  ASSERT_EQ(ev.size(), 1u) << slurp(deflog());
  ASSERT_EQ(ev[0].more.size(), 1u);
  EXPECT_EQ(ev[0].more[0].first, "I32");
  EXPECT_EQ(ev[0].more[0].second.val_int32, -2);
  EXPECT_EQ(unreg(id), 0u);
  EXPECT_TRUE(seen("disable p1 1")) << rmlog();
}

// Monitoring is shared: an unregister stops it only with its last user; the end of the session
// withdraws every registration.
TEST_F(Events, MonitoringStopsWithItsLastUser) {
  uint32_t a = reg(0, "OpState == 1"), b = reg(0, "OpState > 5");
  reg(1, "OpState == 1");
  ASSERT_TRUE(seen("start d0 1"));
  ASSERT_TRUE(seen("start d0 2"));
  EXPECT_EQ(unreg(a), 0u);
  usleep(500000);
  EXPECT_EQ(logged("start d0 1"), 1u) << "started once";
  EXPECT_EQ(logged("stop d0 1"), 0u) << "still used";
  EXPECT_EQ(unreg(b), 0u);
  EXPECT_TRUE(seen("stop d0 1"));
  EXPECT_EQ(logged("stop d0 2"), 0u);
  end_session();
  EXPECT_TRUE(seen("stop d0 2")) << "withdrawn with the session";
}

// A permission taken away while a registration is held (the ACL file changed and the broker
// refreshed): the next true value is one event with 0x40010, then the registration is silent,
// also once the permission is given back.
TEST_F(Events, ARevokedPermissionIsOneErrorEventThenSilence) {
  uint32_t id = reg(0, "OpState == 1");
  ASSERT_TRUE(seen("start d0 1"));
  value(0, 0, "1");
  ASSERT_EQ(log_.events(id, 1).size(), 1u);
  std::ofstream(root_ + "/var/vn/cfg/vnkvq.acls", std::ios::trunc) << "DEFAULT\n UNAUTHENT * w\n";
  ASSERT_EQ(sh(bin("sxmctl") + " refresh kvqd").code, 0);
  usleep(300000);
  for (const char *v : {"1", "2", "1"}) value(0, 0, v);
  std::vector<Got> ev = log_.events(id, 2);
  ASSERT_EQ(ev.size(), 2u) << slurp(deflog());
  EXPECT_EQ(ev[1].errnum, 0x40010u) << ev[1].text;
  std::ofstream(root_ + "/var/vn/cfg/vnkvq.acls", std::ios::trunc) << "DEFAULT\n UNAUTHENT * rw\n";
  ASSERT_EQ(sh(bin("sxmctl") + " refresh kvqd").code, 0);
  usleep(300000);
  for (const char *v : {"2", "1"}) value(0, 0, v);
  EXPECT_EQ(log_.events(id, 3, 1500).size(), 2u) << "silent after the denial";
}

// Values the manager keeps in the segment: a Quantity (the class's ClassLoad) is read and
// evaluated at once; a Counter (Packets) gives its first rate after the delay interval of its
// variable class (reporting interval 10 s + 1).
TEST_F(Events, SharedMemoryQuantityAtOnceCounterAfterTheDelay) {
  value(-1, 0, "0.75");
  uint32_t q = reg(-1, "ClassLoad > 0.5");
  std::vector<Got> ev = log_.events(q, 1, 5000);
  ASSERT_EQ(ev.size(), 1u) << rmlog() << slurp(deflog());
  EXPECT_EQ(ev[0].type, uint32_t(VN_FLOAT64));
  EXPECT_EQ(ev[0].value.val_float64, 0.75);

  value(0, 1, "1000");
  const time_t t0 = time(nullptr);
  uint32_t c = reg(0, "Packets > 0");
  ASSERT_TRUE(seen("start d1 1"));
  sleep(1);
  value(0, 1, "12000");
  ev = log_.events(c, 1, 20000);
  ASSERT_EQ(ev.size(), 1u) << slurp(deflog());
  EXPECT_GE(time(nullptr) - t0, 10) << "not before the delay interval";
  EXPECT_EQ(ev[0].type, uint32_t(VN_INT64));
  EXPECT_GT(ev[0].value.val_int64, 0);
  EXPECT_LE(ev[0].value.val_int64, 1100) << "11000 over at least 10 s";
}

bool same(const vn_resource_handle_t &a, const vn_resource_handle_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The events as "flags/errnum/resource" (0 for the given handle, 1 for another) for messages.
std::string show(const std::vector<Got> &ev, const vn_resource_handle_t &first) {
  std::string s;
  char b[64];
  for (const Got &g : ev) {
    std::snprintf(b, sizeof b, "0x%x/0x%x/%d ", g.flags, g.errnum, same(g.rh, first) ? 0 : 1);
    s += b;
  }
  return s + "\n";
}

void to_log(vq_sess_hndl_t, vq_event_2_t *e, void *arg) { static_cast<Log *>(arg)->add(from_event(e)); }

// A registration by select string through the library's call follows the manager's match set:
// both matching resources are monitored and give events; a resource that stops matching is
// reported once (0x0A0) and no longer monitored, one that starts matching again is monitored
// again (its first event flagged 0x400), an undefined one is reported unassigned (0x060).
TEST_F(Events, SelectStringFollowsTheMatchSet) {
  const Registered reg = register_select("NodeNameAttr != \"x\"");
  const uint32_t id = reg.id;
  ASSERT_EQ(reg.err, 0u) << reg.text << "\n" << rmlog() << slurp(deflog());
  ASSERT_TRUE(eventually([&] { return count(rmlog(), "match start ") == 1; })) << rmlog();
  ASSERT_TRUE(seen("start d0 1")) << rmlog() << slurp(deflog());
  ASSERT_TRUE(seen("start d0 2")) << rmlog();
  value(0, 0, "1");
  value(1, 0, "1");
  std::vector<Got> ev = log_.of(id, 2);
  ASSERT_EQ(ev.size(), 2u) << slurp(deflog());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ev[i].errnum, 0u);
    EXPECT_EQ(ev[i].flags, 0u);
    EXPECT_EQ(ev[i].value.val_uint32, 1u);
    EXPECT_TRUE(same(ev[i].rh, h_[i])) << i;
  }

  struct {
    const char *what, *op;
    int handle;
    uint32_t flags;  // of the one event, 0 for none
    const char *rm_line;  // the manager's line that follows, if any, with its count
    size_t rm_count;
  } rows[] = {
      {"stops matching", R"({"op": "match", "handle": 1, "change": 0})", 1, 0x0A0, "stop d0 2", 1},
      // Its first value (1, kept from before) is true: the first event after the refresh.
      {"matches again", R"({"op": "match", "handle": 1, "change": 1})", 1, 0x400, "start d0 2", 2},
      // Its monitoring ended with it: nothing to stop.
      {"undefined", R"({"op": "undefine", "handle": 0})", 0, 0x060, nullptr, 0},
  };
  size_t n = 2;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(rm(row.op).rfind(R"({"ok": true)", 0), 0u);
    if (row.flags) {
      ev = log_.of(id, ++n);
      ASSERT_EQ(ev.size(), n) << show(ev, h_[0]) << slurp(deflog());
      EXPECT_EQ(ev.back().flags & row.flags, row.flags) << ev.back().flags;
      EXPECT_TRUE(same(ev.back().rh, h_[row.handle]));
    }
    if (row.rm_line) {
      EXPECT_TRUE(seen(row.rm_line, row.rm_count)) << rmlog();
    }
  }
  // Only the resource matching again gives events now.
  value(0, 0, "1");
  value(1, 0, "1");
  ev = log_.of(id, n + 1);
  ASSERT_EQ(ev.size(), n + 1) << slurp(deflog());
  EXPECT_TRUE(same(ev.back().rh, h_[1]));
  usleep(300000);
  EXPECT_EQ(log_.of(id, n + 2, 0).size(), n + 1);
  EXPECT_EQ(unreg(id), 0u);
  EXPECT_TRUE(eventually([&] { return count(rmlog(), "match stop ") == 1; })) << rmlog();
}

// The manager back after a kill asks for the match set again: a new refresh generation, in
// which a resource the manager no longer reports is removed (0x0A0) and the one it reports is
// monitored again.
TEST_F(Events, SelectStringRefreshedWhenTheManagerIsBack) {
  const Registered reg = register_select("NodeNameAttr != \"x\"");
  const uint32_t id = reg.id;
  ASSERT_EQ(reg.err, 0u) << reg.text;
  ASSERT_TRUE(seen("start d0 2")) << rmlog();
  const pid_t first = rm_pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !alive(first); }, 3000));
  std::vector<Got> ev = log_.of(id, 2);
  ASSERT_EQ(ev.size(), 2u) << show(ev, h_[0]) << slurp(deflog());
  for (const Got &g : ev) EXPECT_EQ(g.errnum, kStale);
  // Back, reporting only the first resource.
  std::string one = kScript;
  one.replace(one.find(R"("handles": 2)"), 12, R"("handles": 1)");
  std::ofstream(root_ + "/script1.json") << one;
  ASSERT_EQ(sh("setsid /usr/bin/python3 " + source("tests/rm/fakerm.py") + " --root " + root_ +
               " --name VN.TestRM --script " + root_ + "/script1.json --log " + root_ +
               "/fakerm.log </dev/null >/dev/null 2>&1 &")
                .code,
            0);
  ASSERT_TRUE(eventually([&] { return rm_pid() != first; }));
  ASSERT_TRUE(eventually([&] { return count(rmlog(), "match start ") == 2; })) << rmlog();
  ASSERT_TRUE(seen("start d0 1", 2)) << rmlog() << slurp(deflog());
  ev = log_.of(id, 4);
  ASSERT_GE(ev.size(), 3u) << show(ev, h_[0]) << slurp(deflog());
  bool removed = false;
  for (size_t i = 2; i < ev.size(); ++i)
    if (same(ev[i].rh, h_[1])) removed = (ev[i].flags & 0x0A0u) == 0x0A0u;
  EXPECT_TRUE(removed) << show(ev, h_[0]);
  const size_t n = log_.of(id, 99, 300).size();
  value(0, 0, "1");
  ev = log_.of(id, n + 1);
  ASSERT_EQ(ev.size(), n + 1) << show(ev, h_[0]);
  EXPECT_TRUE(same(ev.back().rh, h_[0]));
  EXPECT_EQ(ev.back().value.val_uint32, 1u);
}

}  // namespace

// The select-and-monitor request carries a select string's length in 16 bits. A string that
// does not fit is refused at registration ("2610-408", nothing monitored) instead of reaching
// the manager cut, or empty and matching every resource at 64 KiB exactly; one that fits, with
// the clauses the library adds, is carried whole.
TEST_F(Events, SelectStringsBeyondTheRequestsLengthFieldAreRefused) {
  struct {
    size_t length;
    bool refused;
  } rows[] = {{65536, true}, {70000, true}, {60000, false}};
  size_t starts = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.length);
    std::string sel = "NodeNameAttr != \"x\" || NodeNameAttr == \"";
    sel.append(row.length - sel.size() - 1, 'y');
    sel += '"';
    ASSERT_EQ(sel.size(), row.length);
    const Registered reg = register_select(sel);
    const uint32_t id = reg.id, err = reg.err;
    const std::string &text = reg.text;
    if (row.refused) {
      EXPECT_EQ(err, 0x40009u) << text;
      EXPECT_NE(text.find("2610-408"), std::string::npos) << text;
      usleep(200000);
      EXPECT_EQ(count(rmlog(), "match start "), starts) << rmlog();
    } else {
      ASSERT_EQ(err, 0u) << text;
      ASSERT_TRUE(eventually([&] { return count(rmlog(), "match start ") == starts + 1; })) << rmlog();
      ++starts;
      // Both resources match the whole string.
      ASSERT_TRUE(seen("start d0 1")) << rmlog();
      ASSERT_TRUE(seen("start d0 2")) << rmlog();
      EXPECT_EQ(unreg(id), 0u);
    }
  }
}
