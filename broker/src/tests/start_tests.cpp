// Start options, -d terms and run-time trace terms, exit semantics, descriptor and signal
// clean-up, and the loop turn: handler tables, the signal pipe, delayed routing, stops.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_loop.h"
#include "kvqd_blk.h"
#include "kvqd_ctb.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_rdi.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "test_root.h"

namespace {

std::string errlog() {
  std::ifstream f(KvqdRootEnv::root() + "/var/adm/ffdc/errlog");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The option globals point into the argument vector (as the daemon's do into its own), so
// each vector stays alive for the rest of the test program.
void parse(std::vector<std::string> args_in) {
  static std::vector<std::vector<std::string>> kept;
  kept.push_back(std::move(args_in));
  std::vector<std::string> &args = kept.back();
  args.insert(args.begin(), "kvqd");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kvqd_parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(Options, ClampsAndKeptValues) {
  struct {
    std::vector<std::string> args;
    int32_t *global;
    int32_t want;
  } cases[] = {
      {{"-t", "5"}, &client_msg_timeout, 10},          {{"-t", "100000"}, &client_msg_timeout, 86400},
      {{"-t", "30"}, &client_msg_timeout, 30},         {{"-u", "0"}, &client_start_timeout, 60},
      {{"-u", "59"}, &client_start_timeout, 60},       {{"-u", "90000"}, &client_start_timeout, 86400},
      {{"-v", "9"}, &client_cmd_timeout, 10},          {{"-s", "64"}, &shm_alloc_size, 64},
      {{"-w", "0"}, &first_cmd_threshold, 0},          {{"-w", "150"}, &first_cmd_threshold, 0},
      {{"-w", "-1"}, &first_cmd_threshold, 0},         {{"-w", "149"}, &first_cmd_threshold, 149},
      {{"-w", "200"}, &first_cmd_threshold, 149},      {{"-x"}, &first_cmd_authent_user, 1},
      {{"-t", "20", "-t", "40"}, &client_msg_timeout, 40},
  };
  for (auto &c : cases) {
    parse(c.args);
    EXPECT_EQ(*c.global, c.want) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  struct {
    const char *arg;
    double want;
  } redir[] = {{"0", 1.0}, {"-2.5", 1.0}, {"0.25", 0.25}, {"3", 3.0}};
  for (const auto &r : redir) {
    parse({"-R", r.arg});
    EXPECT_DOUBLE_EQ(redir_delay_SR, r.want) << r.arg;
  }
  kvqd_flags = 0;
  parse({"-m", "-N", "-r"});
  EXPECT_EQ(kvqd_flags, KVQD_F_MSG_REQUIRED | KVQD_F_DMSG_DISABLED | KVQD_F_REMOTE);
  parse({"-T", "grp"});
  EXPECT_STREQ(peer_group_name, "grp");
  kvqd_flags = 0;
}

TEST(Options, BadOptionsAreLoggedOnceEachAndParsingGoesOn) {
  size_t before = count(errlog(), "Incorrect command argument detected.");
  client_cmd_timeout = 10;
  parse({"-q", "-d", "nosuchcat=2", "-v", "20", "-t"});
  std::string e = errlog();
  EXPECT_EQ(count(e, "Incorrect command argument detected."), before + 3) << e;
  EXPECT_NE(e.find("nosuchcat=2"), std::string::npos);
  EXPECT_EQ(client_cmd_timeout, 20);
}

TEST(Trace, InitialTerms) {
  for (auto &c : other_trace_components) c.level = 0;  // not left by an earlier run
  struct {
    const char *term;
    int rc;
    int cat;
    int level;
  } cases[] = {{"shm=999", 0, TRC_SHM, 255}, {"shm", 0, TRC_SHM, 1},   {"sched=2", 0, TRC_SCHED, 2},
               {"nodestat=0", 0, TRC_NODESTAT, 0}, {"bogus", -1, -1, 0}, {"init=", 0, TRC_INIT, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(set_initial_trace_level(c.term), c.rc) << c.term;
    if (c.cat >= 0) {
      EXPECT_EQ(init_trace_levels[c.cat], c.level) << c.term;
    }
  }
  ASSERT_EQ(set_initial_trace_level("all=3"), 0);
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i)
    EXPECT_EQ(init_trace_levels[i], i == TRC_IOLISTS ? 0 : 3) << trace_categories[i].category_name;
  ASSERT_EQ(set_initial_trace_level("all_but_msgs"), 0);
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i)
    EXPECT_EQ(init_trace_levels[i], (i == TRC_IOLISTS || i == TRC_MSGS) ? 0 : 1);
  EXPECT_EQ(set_initial_trace_level("PRM=4"), 0);
  EXPECT_EQ(PRMtracelevel, 4);
  EXPECT_EQ(set_initial_trace_level("vnsec=2"), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(other_trace_components[i].level, 2);
  EXPECT_EQ(other_trace_components[6].level, 0);  // SRA is not part of vnsec
  EXPECT_EQ(set_initial_trace_level("SRA=5"), 0);
  EXPECT_EQ(other_trace_components[6].level, 5);
  EXPECT_EQ(set_initial_trace_level("a_term_much_longer_than_thirty_one_chars=1"), -1);
}

// Enables the trace with no -d terms (each test may run in a process of its own).
void enable_trace() {
  std::memset(init_trace_levels, 0, sizeof init_trace_levels);
  for (auto &c : other_trace_components) c.level = 0;
  ASSERT_EQ(std::system(("mkdir -p '" + KvqdRootEnv::root() + "/var/vn/IW/log/vq'").c_str()), 0);
  trc_enable();
}

TEST(Trace, EnableAndRunTimeTerms) {
  enable_trace();
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i)
    EXPECT_EQ(trace_levels[i], trace_categories[i].default_level_of_detail)
        << "no -d: every category keeps its default";
  EXPECT_EQ(trc_set_level("all=3"), 0);
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i) EXPECT_EQ(trace_levels[i], i == TRC_IOLISTS ? 0 : 3);
  EXPECT_GE(trace_msg_fd, 0) << "msgs has a level: the message trace file is open";
  EXPECT_EQ(trc_set_level("msgs=0"), 0);
  EXPECT_EQ(trace_msg_fd, -1);
  EXPECT_EQ(trc_set_level("msgs=1"), 0);
  EXPECT_GE(trace_msg_fd, 0);
  unsigned char before[TRC_CATEGORY_COUNT];
  std::memcpy(before, trace_levels, sizeof before);
  EXPECT_EQ(trc_set_level("olists"), 0);
  EXPECT_EQ(std::memcmp(before, trace_levels, sizeof before), 0);
  EXPECT_NE(trc_set_level("nosuch=1"), 0);
  EXPECT_NE(trc_set_level("Sbogus=1"), 0);
  EXPECT_EQ(trc_set_level("SEA=2"), 0);
  EXPECT_EQ(trc_set_level("vnsec=1"), 0);
  EXPECT_EQ(trc_set_level("PRM=3"), 0);
  EXPECT_EQ(PRMtracelevel, 3);
  EXPECT_EQ(trc_set_level("all_but_msgs=2"), 0);
  EXPECT_EQ(trace_levels[TRC_MSGS], 0);
  EXPECT_EQ(trace_levels[TRC_INIT], 2);
  EXPECT_EQ(trace_msg_fd, -1);
}

// Turns the message trace on: the file's path, and its size before the test writes (-1 when
// it was not opened).
std::string msgtrace_on(off_t *size) {
  enable_trace();
  EXPECT_EQ(trc_set_level("msgs=1"), 0);
  std::string path = KvqdRootEnv::root() + "/var/vn/IW/log/vq/msgtrace";
  struct stat st;
  *size = stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  return path;
}

TEST(Trace, MessageRecordHeaderAndGatheredWrites) {
  off_t size0;
  std::string path = msgtrace_on(&size0);
  ASSERT_GE(size0, 0);
  std::vector<std::string> bytes(3000, "ab");
  std::vector<const void *> seg;
  std::vector<uint32_t> len;
  for (auto &b : bytes) {
    seg.push_back(b.data());
    len.push_back(2);
  }
  dump_msg_segments(7, 0x11, 99, seg.data(), len.data(), static_cast<int>(seg.size()));
  std::ifstream f(path, std::ios::binary);
  f.seekg(size0);
  uint32_t hdr[8];
  f.read(reinterpret_cast<char *>(hdr), sizeof hdr);
  EXPECT_EQ(hdr[0], KVQD_TMH_MAGIC);
  EXPECT_EQ(hdr[2], 32u + 6000u);
  EXPECT_EQ(hdr[3], 7u);
  EXPECT_EQ(hdr[4], 0x11u);
  EXPECT_EQ(hdr[5], 99u);
  struct stat st1;
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_size - size0, 6032);
  trc_set_level("msgs=0");
}

// A buffer is recorded from its first unsent slot to its last, past the 1024 pieces of one
// gathered write, with its kind and flag bytes.
TEST(Trace, MessageBufferRecordHoldsEverySlotFromTheFirstUnsent) {
  off_t size0;
  std::string path = msgtrace_on(&size0);
  ASSERT_GE(size0, 0);
  const uint32_t slots = 1500, first = 2;
  xmit_cb_t *x = alloc_xcb(nullptr, slots, 4, -1, 0);
  ASSERT_NE(x, nullptr);
  x->kind = XCB_CMDLIST;
  x->flags = XCB_F_KEEP;
  x->first_slot = first;
  x->slots_used = slots;
  std::string want;
  for (uint32_t i = 0; i < slots; ++i) {
    std::snprintf(static_cast<char *>(x->slots[i].buf), 4, "%03u", i % 1000);
    x->slots[i].length = 3;
    if (i >= first) want.append(static_cast<char *>(x->slots[i].buf), 3);
  }
  dump_msg(x, 42);
  free_xcb(x);
  trc_set_level("msgs=0");
  std::ifstream f(path, std::ios::binary);
  f.seekg(size0);
  uint32_t hdr[8];
  f.read(reinterpret_cast<char *>(hdr), sizeof hdr);
  EXPECT_EQ(hdr[0], KVQD_TMH_MAGIC);
  EXPECT_EQ(hdr[2], 32u + want.size());
  EXPECT_EQ(hdr[3], static_cast<uint32_t>(XCB_CMDLIST));
  EXPECT_EQ(hdr[4], static_cast<uint32_t>(XCB_F_KEEP));
  EXPECT_EQ(hdr[5], 42u);
  std::string body(want.size(), '\0');
  f.read(body.data(), static_cast<std::streamsize>(body.size()));
  EXPECT_EQ(body, want);
  EXPECT_EQ(f.peek(), std::char_traits<char>::eof()) << "one record only";
}

void abort_after_core_signals() {
  set_core_signals();
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);  // no core file from the test
  kvqd_exit(1);
}

void kleenup_child() {
  int fd = open("/dev/null", O_RDONLY);
  dup2(fd, 200);
  signal(SIGUSR1, [](int) {});
  signal(SIGUSR2, [](int) {});
  signal(SIGHUP, [](int) {});
  const int ignore[] = {SIGHUP, 99, 0};
  const int keep[] = {SIGUSR2, 0};
  kleenup(3, ignore, keep);
  struct sigaction sa;
  int bad = 0;
  if (fcntl(fd, F_GETFD) != -1 || fcntl(200, F_GETFD) != -1) bad |= 1;
  sigaction(SIGUSR1, nullptr, &sa);
  if (sa.sa_handler != SIG_DFL) bad |= 2;
  sigaction(SIGHUP, nullptr, &sa);
  if (sa.sa_handler != SIG_IGN) bad |= 4;
  sigaction(SIGUSR2, nullptr, &sa);
  if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) bad |= 8;
  _exit(bad);
}

TEST(Requests, StopDelayIsTenToTwoMinutes) {
  struct {
    const char *text;
    int secs;
  } cases[] = {{"5", 10}, {"500", 120}, {"soon", 10}, {"30", 30}, {"-4", 10}, {"120", 120}, {"10x", 10}};
  for (const auto &c : cases) EXPECT_EQ(kvqd_stop_delay(c.text), c.secs) << c.text;
}

TEST(Exit, StatusAndCoreSignals) {
  EXPECT_EXIT(kvqd_exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(kvqd_exit(1), ::testing::ExitedWithCode(1), "") << "before core signals: plain exit";
  EXPECT_EXIT(abort_after_core_signals(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        set_core_signals();
        kvqd_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Kleenup, ClosesDescriptorsAndResetsSignals) {
  EXPECT_EXIT(kleenup_child(), ::testing::ExitedWithCode(0), "");
}

int calls_a, calls_b, calls_w;
void handler_a(uintptr_t) { ++calls_a; }
void handler_b(uintptr_t) { ++calls_b; }
void handler_w(uintptr_t) { ++calls_w; }

class Loop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dsig_pfds[0] >= 0) return;  // once per program, as in the daemon (--gtest_repeat)
    init_handler_tables();
    install_signal_pipe();
  }
  // Each test starts with no signal waiting: a death test's child ending leaves its SIGCHLD
  // pending (blocked outside the wait), and a test may leave a word in the pipe.
  void SetUp() override {
    calls_a = calls_b = calls_w = 0;
    const timespec now{0, 0};
    while (sigtimedwait(&signal_mask, nullptr, &now) > 0) {
    }
    unsigned char buf[64];
    while (read(dsig_pfds[0], buf, sizeof buf) > 0) {
    }
    signal_caught_count = 0;
    caught_alrm = 0;  // one by one: chained assignment to a volatile is deprecated
    caught_term = 0;
    caught_chld = 0;
  }
};

TEST_F(Loop, FreeingTheHighestReadDescriptorLowersIt) {
  int p[2], q[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(q), 0);
  set_read_select(p[0], 0, handler_a);
  set_read_select(q[0], 0, handler_b);
  EXPECT_EQ(highest_fd, q[0]);
  free_read_select(q[0]);
  EXPECT_EQ(highest_fd, p[0]);
  EXPECT_EQ(soc_call_tbl[q[0]].handler, null_func);
  EXPECT_EQ(soc_call_tbl[q[0]].arg, static_cast<uintptr_t>(q[0]));
  free_read_select(p[0]);
  EXPECT_EXIT(free_read_select(p[0]), ::testing::ExitedWithCode(1), "") << "not in the read set";
  EXPECT_EXIT(set_read_select(300, 0, handler_a), ::testing::ExitedWithCode(1), "");
  for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
}

TEST_F(Loop, ReadyDescriptorsAreServedAndNoWriteSetWithoutWriters) {
  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  set_read_select(s[0], 0, handler_a);
  wsoc_call_tbl[s[0]] = {0, handler_w};  // in the table but not in the write set
  ASSERT_EQ(write(s[1], "x", 1), 1);
  ctrl_loop_turn();
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(calls_w, 0);
  // Registered for writing, the writable socket is served first.
  FD_SET(s[0], &write_select_mask);
  ++num_wfds;
  ctrl_loop_turn();
  EXPECT_EQ(calls_w, 1);
  EXPECT_EQ(calls_a, 2);  // the byte is still unread, so the read handler runs again
  FD_CLR(s[0], &write_select_mask);
  --num_wfds;
  wsoc_call_tbl[s[0]] = {static_cast<uintptr_t>(s[0]), null_func};
  free_read_select(s[0]);
  close(s[0]);
  close(s[1]);
}

// The wait follows the read set however it changed: a number freed, closed and taken again by
// a new descriptor, a descriptor put in or taken out of the set by hand. A ready descriptor is
// served in the turn; one left out is not (and the turn then waits for the other).
TEST_F(Loop, TheWaitFollowsTheReadSet) {
  enum How { kReused, kByHand, kOutByHand };
  for (How how : {kReused, kByHand, kOutByHand}) {
    SCOPED_TRACE(how);
    calls_a = calls_b = 0;
    int s[2], t[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    set_read_select(s[0], 0, handler_a);
    ASSERT_EQ(write(s[1], "x", 1), 1);
    ctrl_loop_turn();  // the wait is set up with s[0] in it
    ASSERT_EQ(calls_a, 1);
    char b;
    ASSERT_EQ(read(s[0], &b, 1), 1);
    int fd = s[0];
    if (how == kReused) {
      free_read_select(fd);
      close(s[0]);
      close(s[1]);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, t), 0);
      ASSERT_EQ(t[0], fd) << "the number comes again";
      set_read_select(t[0], 0, handler_b);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, t), 0);
      FD_SET(t[0], &read_select_mask);
      soc_call_tbl[t[0]] = {0, handler_b};
      if (t[0] > highest_fd) highest_fd = t[0];
      if (how == kOutByHand) {
        FD_CLR(s[0], &read_select_mask);
        ASSERT_EQ(write(s[1], "y", 1), 1);
      }
    }
    ASSERT_EQ(write(t[1], "z", 1), 1);
    alarm(5);  // a wait blind to t[0] ends with the signal, t[0] unserved
    ctrl_loop_turn();
    alarm(0);
    EXPECT_EQ(calls_b, 1);
    EXPECT_EQ(calls_a, 1) << "a descriptor out of the set is not served";
    if (how == kReused) {
      free_read_select(t[0]);
    } else {
      // Put in by hand but registered by the turn: taken out as the daemon does, or the
      // registration would outlive the close for the next test that gets the number again.
      free_read_select(t[0]);
      FD_SET(s[0], &read_select_mask);
      free_read_select(s[0]);
      close(s[0]);
      close(s[1]);
    }
    close(t[0]);
    close(t[1]);
  }
}

// Commands a ready input made go to their managers before the next ready input is read; the
// last input's commands go where every turn sends them, after the queues of the turn.
rsrc_mgr_ctrl *queued_by_a = nullptr;
bool queue_empty_at_b = false;
void queueing_handler_a(uintptr_t) {
  ++calls_a;
  kvq_put_on_command_queue(queued_by_a);
}
void looking_handler_b(uintptr_t) {
  ++calls_b;
  queue_empty_at_b = command_queue.head == nullptr && !(queued_by_a->rm_flags & RMF_ON_CMDQ);
}

TEST_F(Loop, CommandsGoToTheManagerBeforeTheNextReadyInput) {
  struct {
    bool b_ready;
  } cases[] = {{true}, {false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.b_ready);
    calls_a = calls_b = 0;
    queue_empty_at_b = false;
    rsrc_mgr_ctrl m{};
    m.rm_socket = -1;  // not connected: the send finds nothing to write to
    queued_by_a = &m;
    int s[2], t[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, t), 0);
    ASSERT_LT(s[0], t[0]) << "served in ascending order";
    set_read_select(s[0], 0, queueing_handler_a);
    set_read_select(t[0], 0, looking_handler_b);
    ASSERT_EQ(write(s[1], "x", 1), 1);
    if (c.b_ready) {
      ASSERT_EQ(write(t[1], "y", 1), 1);
    }
    ctrl_loop_turn();
    EXPECT_EQ(calls_a, 1);
    EXPECT_EQ(calls_b, c.b_ready ? 1 : 0);
    if (c.b_ready) {
      EXPECT_TRUE(queue_empty_at_b);
    }
    EXPECT_EQ(command_queue.head, nullptr) << "nothing is left for the next turn";
    EXPECT_FALSE(m.rm_flags & RMF_ON_CMDQ);
    free_read_select(s[0]);
    free_read_select(t[0]);
    for (int fd : {s[0], s[1], t[0], t[1]}) close(fd);
    kvq_free_rm_rt(&m);
  }
}

TEST_F(Loop, TwoSignalsInOneWaitWriteThePipeOnceAndItEmptiesOneTurnLater) {
  uint32_t writes_before = signal_count;
  raise(SIGALRM);  // both pending while blocked
  raise(SIGCHLD);
  ctrl_loop_turn();
  EXPECT_EQ(signal_count, writes_before + 2);
  int pending = 0;
  ioctl(dsig_pfds[0], FIONREAD, &pending);
  EXPECT_EQ(pending, 4) << "one 4-byte word for both signals, still unread";
  EXPECT_EQ(signal_caught_count, 1u);
  ctrl_loop_turn();  // the pipe is still readable: no wait
  ioctl(dsig_pfds[0], FIONREAD, &pending);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(signal_caught_count, 0u);
}

TEST_F(Loop, DelayedRoutingSkipsTheNextWait) {
  // A delayed block asked to be released: it is moved back for routing and goes there.
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, 0x200000u, nullptr);
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  *e = {nullptr, 0, c};
  c->refs = 1;
  c->flags2 |= 0x100u;
  uint32_t freed = daemon_cntrs[19];
  kvqd_flags |= KVQD_F_NO_WAIT;  // this turn does not wait either
  delayed_routing_queue.head = delayed_routing_queue.tail = e;
  ctrl_loop_turn();
  EXPECT_EQ(delayed_routing_queue.head, nullptr);
  EXPECT_EQ(routing_queue.head, e);
  EXPECT_TRUE(kvqd_flags & KVQD_F_NO_WAIT);
  ctrl_loop_turn();  // nothing is ready: it would block if it waited
  EXPECT_FALSE(kvqd_flags & KVQD_F_NO_WAIT);
  EXPECT_EQ(routing_queue.head, nullptr);
  EXPECT_EQ(daemon_cntrs[19], freed + 1) << "the block was released by routing";
}

void stop_turn(uint32_t flag) {
  kvqd_flags |= flag | KVQD_F_NO_WAIT;
  ctrl_loop_turn();
  _exit(9);
}

TEST_F(Loop, StopsEndTheTurnWithTheirDetail) {
  struct {
    uint32_t flag;
    const char *detail;
  } cases[] = {{KVQD_F_STOP, "01000000"}, {KVQD_F_FORCED_STOP, "02000000"}};
  for (const auto &c : cases) {
    EXPECT_EXIT(stop_turn(c.flag), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(errlog().find(c.detail), std::string::npos) << c.detail;
  }
  EXPECT_EXIT(
      {
        raise(SIGTERM);
        ctrl_loop_turn();
        _exit(9);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(errlog().find("03000000"), std::string::npos);
  EXPECT_NE(errlog().find("The daemon is stopped."), std::string::npos);
}

}  // namespace
