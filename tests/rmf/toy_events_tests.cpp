// Monitoring of the toy manager (rm_toy) through kvqd, under the controller master in a private
// run root: a client of the library registers on the toy's Quantity Load (its values go through
// the manager's shared-memory segment) and State OpState (its values come as notifications);
// the toy's Step action moves both. A registration by select string follows resources defined,
// changed and undefined after it was made, and a kvqd killed and started again finds the toy and
// its segment where they were, and events work again for the next client.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "toy_root.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

using toy_root::kClass;
using toy_root::kRm;
constexpr uint32_t kImmediate = 0x002 | 0x004;  // the first value at once, and false
constexpr uint32_t kNoLongerMatches = 0x0A0, kUndefined = 0x060, kJoined = 0x400;

// One event as the client got it: its flags, the first attribute's value and the Name asked for.
struct Ev {
  uint32_t flags = 0, errnum = 0;
  vn_resource_handle_t rh{};
  std::string attr, name;
  double value = 0;
};

class Events {
 public:
  static void on_event(vq_sess_hndl_t, vq_event_2_t *e, void *arg) {
    Ev ev;
    ev.flags = e->vq_event_flags;
    ev.errnum = e->vq_error.vq_errnum;
    ev.rh = e->vq_rsrc_hndl;
    for (uint32_t i = 0; i < e->vq_attr_count; ++i) {
      const vq_attribute_t &a = e->vq_attrs[i];
      const std::string n = a.vq_at_name ? a.vq_at_name : "";
      if (n == "Name" && a.vq_at_dtype == VN_CHAR_PTR) {
        ev.name = a.vq_at_value.ptr_char ? a.vq_at_value.ptr_char : "";
      } else if (ev.attr.empty()) {
        ev.attr = n;
        if (a.vq_at_dtype == VN_FLOAT64) ev.value = a.vq_at_value.val_float64;
        else if (a.vq_at_dtype == VN_UINT32) ev.value = a.vq_at_value.val_uint32;
      }
    }
    vq_free_response_1(e);
    auto *self = static_cast<Events *>(arg);
    std::lock_guard<std::mutex> g(self->mu_);
    self->got_.push_back(ev);
    self->cv_.notify_all();
  }
  // The events so far once there are at least n, or what there is after ms.
  std::vector<Ev> wait(size_t n, int ms = 15000) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> got_;
};

std::string text(const std::vector<Ev> &v) {
  std::string s;
  for (const Ev &e : v)
    s += "  " + e.attr + "=" + std::to_string(e.value) + " name=" + e.name + " flags=0x" +
         [](uint32_t f) {
           char b[16];
           std::snprintf(b, sizeof b, "%x", f);
           return std::string(b);
         }(e.flags) +
         " err=" + std::to_string(e.errnum) + "\n";
  return s;
}

class ToyEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-toy-events-");
    ASSERT_FALSE(root_.empty());
    std::string why;
    ASSERT_TRUE(toy_root::install(root_, bin("."), source("."), 3600, why)) << why;
    std::string out;
    ASSERT_TRUE(run_root_.start_master(&out)) << out;
    ASSERT_EQ(vn_test::add_kvqd(run_root_).code, 0);
    ASSERT_EQ(sh(bin("sxmctl") + " add " + kRm + " " + bin("rm_toy") + " -r no").code, 0);
    start_kvqd();
    open_session();
  }

  void TearDown() override {
    close_session();  // the run root then ends whatever was started under it
  }

  pid_t start_kvqd() {
    pid_t pid = 0;
    Cmd r = vn_test::start(run_root_, "kvqd", &pid);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return vn_test::serves(run_root_); })) << log();
    return pid;
  }

  void open_session() {
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0) << log();
    dispatcher_ = std::thread([s = s_] { vq_dispatch_1(s, VQ_DISPATCH_UNTIL_END); });
  }
  void close_session() {
    if (s_) vq_end_session_1(s_);
    s_ = 0;
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  std::string log() { return slurp(root_ + "/var/vn/IW/log/vq/default"); }

  // The toy's process: the one running the toy's program under this root.
  pid_t toy_pid() {
    for (pid_t p : pids_of_root(root_)) {
      char exe[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, size_t(n)).find("/rm_toy") != std::string::npos &&
          std::string(exe, size_t(n)).find("/rm_toy3") == std::string::npos)
        return p;
    }
    return 0;
  }
  // The toy's segment, as the key file kvqd keeps for it names it (-1: none).
  int segment() {
    int seg = -1;
    if (std::sscanf(slurp(root_ + "/var/vn/IW/lck/vq/RM" + kRm + "SHM").c_str(), "%d", &seg) != 1) return -1;
    return seg;
  }

  vn_resource_handle_t define(const char *name, int32_t value) {
    vq_attribute_t a[2]{};
    a[0].vq_at_name = const_cast<char *>("Name");
    a[0].vq_at_dtype = VN_CHAR_PTR;
    a[0].vq_at_value.ptr_char = const_cast<char *>(name);
    a[1].vq_at_name = const_cast<char *>("Value");
    a[1].vq_at_dtype = VN_INT32;
    a[1].vq_at_value.val_int32 = value;
    vq_define_rsrc_rsp_t *r = nullptr;
    vn_resource_handle_t h{};
    EXPECT_EQ(vq_define_resource_bp_1(s_, &r, kClass, a, 2, nullptr), 0);
    EXPECT_TRUE(r && r->vq_error.vq_errnum == 0) << (r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "")
                                                 << log();
    if (r) h = r->vq_rsrc_hndl;
    vq_free_response_1(r);
    return h;
  }
  void undefine(const vn_resource_handle_t &h) {
    vq_rsrc_hndl_rsp_t *r = nullptr;
    EXPECT_EQ(vq_undefine_resource_bp_1(s_, &r, h, nullptr), 0);
    EXPECT_TRUE(r && r->vq_error.vq_errnum == 0);
    vq_free_response_1(r);
  }
  void set_value(const vn_resource_handle_t &h, int32_t value) {
    vq_attribute_t a{};
    a.vq_at_name = const_cast<char *>("Value");
    a.vq_at_dtype = VN_INT32;
    a.vq_at_value.val_int32 = value;
    vq_set_rsp_t *r = nullptr;
    EXPECT_EQ(vq_set_handle_bp_1(s_, &r, h, &a, 1), 0);
    EXPECT_TRUE(r && r->vq_error.vq_errnum == 0);
    vq_free_response_1(r);
  }
  // The toy's Step: Load += 4 (from 2), OpState flips (from 0); its answer is the new OpState.
  uint32_t step(const vn_resource_handle_t &h) {
    vq_action_rsp_t *r = nullptr;
    uint32_t n = 0, state = ~0u;
    EXPECT_EQ(vq_invoke_action_bp_1(s_, &r, &n, h, "Step", nullptr), 0);
    EXPECT_TRUE(r && n == 1 && r[0].vq_error.vq_errnum == 0 && r[0].vq_sd_count == 1) << log();
    if (r && n == 1 && r[0].vq_sd_count == 1 && r[0].vq_sd_list[0] && r[0].vq_sd_list[0]->element_count > 0)
      state = r[0].vq_sd_list[0]->elements[0].value.val_uint32;
    vq_free_response_1(r);
    return state;
  }
  // Registers by select string (with Name reported in each event); the immediate evaluation's
  // event says that the toy monitors the attribute.
  void reg(Events &ev, const char *select, const char *expr, const char *rearm, uint32_t options = VQ_REG_OPTS_IMMED_EVAL) {
    const char *names[] = {"Name"};
    vq_reg_event_rsp_t *r = nullptr;
    ASSERT_EQ(vq_reg_event_select_bp_2(s_, &r, options, kClass, select, names, 1, expr, rearm, Events::on_event, &ev), 0);
    ASSERT_TRUE(r && r->vq_error.vq_errnum == 0) << (r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    vq_free_response_1(r);
  }

  vn_test::RunRoot run_root_;
  std::string root_;
  vq_sess_hndl_t s_ = 0;
  std::thread dispatcher_;
};

// Load > 5 (re-armed when Load <= 5) and OpState == 1 (re-armed when OpState == 0) on one
// resource: the first values at once, then one event each when a Step makes them true, none
// while they stay true or before they were re-armed, and one again after.
TEST_F(ToyEvents, QuantityFromTheSegmentAndStateFromNotifications) {
  vn_resource_handle_t h = define("t1", 0);
  Events load, state;
  reg(load, "Name == \"t1\"", "Load > 5", "Load <= 5");
  reg(state, "Name == \"t1\"", "OpState == 1", "OpState == 0");
  std::vector<Ev> l = load.wait(1), s = state.wait(1);
  ASSERT_EQ(l.size(), 1u) << log();
  ASSERT_EQ(s.size(), 1u) << log();
  EXPECT_EQ(l[0].flags, kImmediate);
  EXPECT_EQ(l[0].attr, "Load");
  EXPECT_DOUBLE_EQ(l[0].value, 2.0);
  EXPECT_EQ(l[0].name, "t1");
  EXPECT_EQ(s[0].flags, kImmediate);
  EXPECT_EQ(s[0].attr, "OpState");
  EXPECT_EQ(s[0].value, 0);

  EXPECT_EQ(step(h), 1u);  // Load 6, OpState 1: both true
  l = load.wait(2);
  s = state.wait(2);
  ASSERT_EQ(l.size(), 2u) << text(l) << log();
  ASSERT_EQ(s.size(), 2u) << text(s) << log();
  EXPECT_EQ(l[1].flags, 0u);
  EXPECT_DOUBLE_EQ(l[1].value, 6.0);
  EXPECT_EQ(l[1].name, "t1");
  EXPECT_EQ(s[1].flags, 0u);
  EXPECT_EQ(s[1].value, 1);
  EXPECT_EQ(std::memcmp(&s[1].rh, &h, sizeof h), 0);

  EXPECT_EQ(step(h), 0u);  // Load 10: still true, not re-armed; OpState 0 re-arms silently
  EXPECT_EQ(step(h), 1u);  // Load 14; OpState 1 again: an event
  s = state.wait(3);
  ASSERT_EQ(s.size(), 3u) << text(s);
  EXPECT_EQ(s[2].value, 1);
  usleep(2500 * 1000);  // two reporting intervals of the segment's values
  EXPECT_EQ(load.size(), 2u) << text(load.wait(0, 0));
  EXPECT_EQ(state.size(), 3u) << text(state.wait(0, 0));
}

// A registration by select string on Value > 100 made before any resource matches: resources
// that come to match afterwards (defined with such a value, or changed to one) are monitored and
// give events; one that no longer matches is closed (0x0A0), an undefined one too (0x060), and
// neither gives events after.
TEST_F(ToyEvents, SelectStringFollowsResourcesDefinedChangedAndUndefined) {
  vn_resource_handle_t low = define("low", 1);
  Events ev;
  reg(ev, "Value > 100", "OpState == 1", nullptr, 0);
  vn_resource_handle_t late = define("late", 200);
  // The events of one resource (by handle), at least n of them if they come within ms.
  auto of = [&](const vn_resource_handle_t &h, size_t n, int ms = 15000) {
    std::vector<Ev> out;
    eventually([&] {
      out.clear();
      for (const Ev &e : ev.wait(0, 0))
        if (std::memcmp(&e.rh, &h, sizeof h) == 0) out.push_back(e);
      return out.size() >= n;
    }, ms);
    return out;
  };
  // Monitoring of a resource that came to match starts a little later: Steps until its OpState
  // 1 is an event.
  auto steps_until_event = [&](const vn_resource_handle_t &h) {
    for (int i = 0; i < 50; ++i) {
      if (step(h) == 1 && !of(h, 1, 1000).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(steps_until_event(late)) << text(ev.wait(0, 0)) << log();
  std::vector<Ev> got = of(late, 1);
  EXPECT_EQ(got[0].flags, kJoined) << "the first event of a resource that joined the selection";
  EXPECT_EQ(got[0].value, 1);
  EXPECT_EQ(got[0].name, "late");

  EXPECT_EQ(step(low), 1u);  // OpState 1 on a resource the selection does not take
  EXPECT_TRUE(of(low, 1, 1500).empty()) << text(ev.wait(0, 0));

  set_value(low, 150);  // now it matches: monitored, and its next true value is an event
  ASSERT_TRUE(steps_until_event(low)) << text(ev.wait(0, 0)) << log();
  EXPECT_EQ(of(low, 1)[0].name, "low");
  EXPECT_EQ(of(low, 1)[0].flags, kJoined);

  set_value(low, 5);  // no longer matches
  got = of(low, 2);
  ASSERT_EQ(got.size(), 2u) << text(ev.wait(0, 0));
  EXPECT_EQ(got[1].flags & kNoLongerMatches, kNoLongerMatches) << text(got);

  undefine(late);
  got = of(late, 2);
  ASSERT_EQ(got.size(), 2u) << text(ev.wait(0, 0));
  EXPECT_EQ(got[1].flags & kUndefined, kUndefined) << text(got);

  const size_t before = ev.size();
  step(low);
  step(low);
  usleep(1500 * 1000);
  EXPECT_EQ(ev.size(), before) << "events of a resource the selection let go\n" << text(ev.wait(0, 0));
}

// kvqd killed while the toy runs: the toy stays (same process), kvqd started again finds it and
// its segment (same key file, same segment, still there), and a new client's registrations give
// events again, the Quantity's through the segment kept.
// A value longer than one manager message can carry: the client gets the error of a command
// that cannot reach its manager, and neither the broker nor the toy lose the link.
TEST_F(ToyEvents, CommandTooLongForAManagerMessageIsRefusedAndTheLinkStays) {
  vn_resource_handle_t h = define("k1", 0);
  const pid_t toy = toy_pid();
  ASSERT_GT(toy, 0);
  std::string big((17u << 20) + 5, 'z');
  vq_attribute_t a{};
  a.vq_at_name = const_cast<char *>("Name");
  a.vq_at_dtype = VN_CHAR_PTR;
  a.vq_at_value.ptr_char = big.data();
  vq_set_rsp_t *r = nullptr;
  ASSERT_EQ(vq_set_handle_bp_1(s_, &r, h, &a, 1), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vq_error.vq_errnum, 0x4000Au);
  const std::string msg = r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "";
  EXPECT_NE(msg.find("2610-415"), std::string::npos) << msg;
  vq_free_response_1(r);
  set_value(h, 7);
  step(h);  // the toy still answers
  EXPECT_EQ(toy_pid(), toy) << "the toy was restarted";
  EXPECT_EQ(log().find("2610-214"), std::string::npos) << log();
}

TEST_F(ToyEvents, BrokerKilledAndStartedAgainKeepsTheToyAndItsSegment) {
  vn_resource_handle_t h = define("k1", 0);
  {
    Events load;
    reg(load, "Name == \"k1\"", "Load > 5", "Load <= 5");
    ASSERT_EQ(load.wait(1).size(), 1u) << log();
    step(h);
    ASSERT_EQ(load.wait(2).size(), 2u) << log();
  }
  const pid_t toy = toy_pid();
  const int seg = segment();
  ASSERT_GT(toy, 0);
  ASSERT_GE(seg, 0) << "no segment key file";
  const std::string kvqd = sh(bin("sxmctl") + " status kvqd").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kvqd, m, std::regex("(\\d+)\\s+active"))) << kvqd;
  ASSERT_EQ(kill(std::atoi(m[1].str().c_str()), SIGKILL), 0);
  close_session();
  ASSERT_TRUE(eventually([&] { return sh(bin("sxmctl") + " status kvqd").out.find("inoperative") != std::string::npos; }));
  start_kvqd();
  open_session();

  Events load, state;
  reg(load, "Name == \"k1\"", "Load > 5", "Load <= 5");
  reg(state, "Name == \"k1\"", "OpState == 1", "OpState == 0");
  std::vector<Ev> l = load.wait(1), s = state.wait(1);
  ASSERT_EQ(l.size(), 1u) << log();
  ASSERT_EQ(s.size(), 1u) << log();
  EXPECT_DOUBLE_EQ(l[0].value, 6.0) << "the toy's value, as it was before the broker went";
  EXPECT_EQ(l[0].flags, 0x004u) << "true at once";
  EXPECT_EQ(s[0].value, 1);
  EXPECT_EQ(toy_pid(), toy) << "the toy was restarted";
  EXPECT_EQ(segment(), seg) << "a new segment";
  shmid_ds ds{};
  EXPECT_EQ(shmctl(seg, IPC_STAT, &ds), 0) << "the segment is gone";

  step(h);  // Load 10 (still true, armed on the re-arm), OpState 0: re-arms
  step(h);  // OpState 1: an event
  s = state.wait(2);
  ASSERT_EQ(s.size(), 2u) << text(s) << log();
  EXPECT_EQ(s[1].value, 1);
}

}  // namespace
