// End-to-end: the session harness (kvqd's loop with the session modules) against the client
// library and against an independent Python encoder of the protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vn/vq.h"
#include "vn_test_root.h"

namespace {

using namespace std::chrono_literals;

std::string bin_dir() {
  const char *b = std::getenv("VN_BIN_DIR");
  return b ? b : ".";
}
std::string src_dir() {
  const char *s = std::getenv("VN_SOURCE_DIR");
  return s ? s : ".";
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Runs argv with stdin/stdout piped (stdout_file: redirect instead, stderr too).
  void start(std::vector<std::string> argv, const std::string &stdout_file = "") {
    int pi[2], po[2];
    ASSERT_EQ(pipe(pi), 0);
    ASSERT_EQ(pipe(po), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(pi[0], 0);
      if (!stdout_file.empty()) {
        int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
      } else {
        dup2(po[1], 1);
      }
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char *> a;
      for (auto &s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(pi[0]);
    close(po[1]);
    in = pi[1];
    out = po[0];
  }
  std::string line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  int wait() {
    if (in >= 0) close(in), in = -1;
    int st = 0;
    waitpid(pid, &st, 0);
    if (out >= 0) close(out), out = -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

class Harness : public ::testing::Test {
 protected:
  vn_test::RunRoot run_root;
  std::string root;
  Child daemon;

  void SetUp() override {
    root = run_root.make("vn_sess_");
    ASSERT_FALSE(root.empty());
    std::string d = root + "/var/tmp";
    ASSERT_EQ(system(("mkdir -p " + d + " " + root + "/var/vn/IW/soc/vq").c_str()), 0);
  }
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), bin_dir() + "/kvqd_session_harness");
    daemon.start(args, root + "/harness.out");
    for (int i = 0; i < 1500; ++i) {  // up to 30 s: a loaded machine starts it late
      std::ifstream f(root + "/harness.out");
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.find("harness ready") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "harness did not start";
  }
  void TearDown() override {
    if (daemon.pid > 0) {
      kill(daemon.pid, SIGTERM);
      daemon.wait();
    }
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "log:\n%s\n", output().c_str());
  }
  std::string sock() const { return root + "/var/vn/IW/soc/vq/clsrv"; }
  std::string output() const {
    std::ifstream f(root + "/harness.out");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  struct Status {
    std::map<int, uint32_t> cntr;
    uint32_t clients = 0;
    int remote = -1;
    std::vector<std::string> sessions;
  };
  Status status() {
    std::string p = root + "/harness.status";
    unlink(p.c_str());
    kill(daemon.pid, SIGUSR1);
    Status st;
    for (int i = 0; i < 3000; ++i) {  // up to 30 s for the daemon's turn to come
      std::ifstream f(p);
      if (f) {
        std::string line;
        while (std::getline(f, line)) {
          std::istringstream ls(line);
          std::string k;
          ls >> k;
          if (k == "clients") ls >> st.clients;
          if (k == "remote") ls >> st.remote;
          if (k == "cntr") {
            int i2;
            uint32_t v;
            ls >> i2 >> v;
            st.cntr[i2] = v;
          }
          if (k == "session") st.sessions.push_back(line);
        }
        return st;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no status";
    return st;
  }
  // The status once `done` holds of it (the daemon sees a close in a later turn), or the last
  // one after 30 s.
  template <typename Done>
  Status status_once(Done done) {
    Status st = status();
    for (int i = 0; i < 1500 && !done(st); ++i) {
      std::this_thread::sleep_for(20ms);
      st = status();
    }
    return st;
  }
  std::string py(const std::string &scenario, const std::string &order) {
    Child c;
    c.start({"/usr/bin/python3", src_dir() + "/tests/session/pclient.py", sock(), scenario, order});
    std::string l = c.line();
    c.wait();
    return l;
  }
  int raw_connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock().c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Seconds until the daemon closes fd (or -1 after `limit`).
  static double seconds_until_closed(int fd, double limit) {
    auto t0 = std::chrono::steady_clock::now();
    timeval tv{static_cast<time_t>(limit), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = read(fd, &c, 1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return n == 0 ? s : -1;
  }
};

// Entries of a folder of /proc/self ("task": threads, "fd": open descriptors).
size_t own_entries(const char *what) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(std::string("/proc/self/") + what)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(Harness, LibraryReachesEstablishedSessionAt22AndEndsIt) {
  start();
  Status before = status();
  const size_t threads = own_entries("task"), fds = own_entries("fd");
  vq_sess_hndl_t s = 0;
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0) << output();
  EXPECT_EQ(vq_session_version_1(s), 22);
  Status during = status();
  ASSERT_EQ(during.sessions.size(), 1u);
  const std::string &line = during.sessions[0];
  EXPECT_NE(line.find("state 7 version 22"), std::string::npos) << line;
  EXPECT_NE(line.find("pid " + std::to_string(getpid())), std::string::npos) << line;
  EXPECT_NE(line.find("identity UNAUTHENT"), std::string::npos) << line;
  EXPECT_NE(line.find("name " + std::string(program_invocation_short_name)), std::string::npos) << line;
  EXPECT_EQ(vq_end_session_1(s), 0);
  // Ended means gone: no reader thread and no socket left (a program may exit right after).
  EXPECT_EQ(own_entries("task"), threads);
  EXPECT_EQ(own_entries("fd"), fds);
  EXPECT_EQ(vq_end_session_1(s), VQ_EBADSESS);
  EXPECT_EQ(vq_dispatch_1(s, 1), VQ_EBADSESS);
  Status after = status_once([](const Status &st) { return st.clients == 0; });
  EXPECT_EQ(after.clients, 0u);
  EXPECT_EQ(after.cntr[16] - before.cntr[16], 1u);
  EXPECT_EQ(after.cntr[17] - before.cntr[17], 1u);
  EXPECT_EQ(after.cntr[50] - before.cntr[50], after.cntr[51] - before.cntr[51]);
  // The client socket file went with the session.
  std::string tmp = root + "/var/tmp";
  EXPECT_EQ(system(("ls -A " + tmp + " | grep -q vn_vq").c_str()) == 0, false);
}

// The session's own socket name: made in a folder that is missing, and bound over a name of
// the same number left by an earlier process.
TEST_F(Harness, ClientSocketFolderIsMadeAndALeftoverNameIsReplaced) {
  start();
  const std::string tmp = root + "/var/tmp", prefix = ".vn_vq_" + std::to_string(getpid()) + "_";
  auto own_socket = [&]() -> std::string {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_socket()) return e.path().string();
    return "";
  };
  ASSERT_EQ(system(("rm -rf " + tmp).c_str()), 0);
  vq_sess_hndl_t s = 0;
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0) << output();
  std::string first = own_socket();
  ASSERT_FALSE(first.empty()) << "no socket in the made folder";
  EXPECT_EQ(vq_end_session_1(s), 0);
  // The next session takes the next number: a plain file of that name is in the way.
  unsigned n = static_cast<unsigned>(std::stoul(first.substr(first.rfind('_') + 1)));
  std::string next = tmp + "/" + prefix + std::to_string(n + 1);
  std::ofstream(next) << "left over";
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0) << output();
  EXPECT_EQ(own_socket(), next);
  EXPECT_EQ(vq_end_session_1(s), 0);
  struct stat sb;
  EXPECT_NE(stat(next.c_str(), &sb), 0) << "the socket name outlived its session";
}

TEST_F(Harness, RemoteClientOverTcpIsMarkedRemote) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &al);
  int port = ntohs(a.sin_port);
  close(probe);
  setenv("VN_TEST_KVQ_PORT", std::to_string(port).c_str(), 1);
  start();
  unsetenv("VN_TEST_KVQ_PORT");
  setenv("VN_CONTACT", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  vn_contact_t ct{VN_CONTACT_ENV_VAR, nullptr, 0};
  vq_sess_hndl_t s = 0;
  ASSERT_EQ(vq_start_session_4(&ct, 1, 0, &s), 0) << output();
  unsetenv("VN_CONTACT");
  Status st = status();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_NE(st.sessions[0].find("state 7 version 22"), std::string::npos);
  EXPECT_EQ(st.remote, 1);
  EXPECT_EQ(vq_end_session_1(s), 0);
  st = status_once([](const Status &st) { return st.clients == 0; });
  EXPECT_EQ(st.clients, 0u);
  EXPECT_EQ(st.remote, 0);
}

TEST_F(Harness, LibraryStartFailuresGiveTheirCodes) {
  vq_sess_hndl_t s = 0;
  EXPECT_EQ(vq_start_session_1(nullptr, 0, 0, &s), VQ_ENOSESSION);  // no daemon yet
  start();
  const size_t threads = own_entries("task"), fds = own_entries("fd");
  struct Case {
    const char *name;
    const char *contact;  // VN_CONTACT, or null for the local broker
    uint32_t options;
    int rc;
  } cases[] = {
      {"peer-domain scope outside a domain", nullptr, VQ_SESSION_OPTS_SR_SCOPE, VQ_ESCOPE},
      {"management scope without one", nullptr, VQ_SESSION_OPTS_DM_SCOPE, VQ_ESCOPE},
      {"local fallback", nullptr, VQ_SESSION_OPTS_DM_SR_LOCAL_SCOPE, 0},
      {"dead TCP port", "127.0.0.1:1", 0, VQ_ENOSESSION},
  };
  for (const auto &c : cases) {
    vn_contact_t ct{VN_CONTACT_ENV_VAR, nullptr, 0};
    if (c.contact) setenv("VN_CONTACT", c.contact, 1);
    else unsetenv("VN_CONTACT");
    s = 0;
    EXPECT_EQ(vq_start_session_4(&ct, 1, c.options, &s), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(vq_end_session_1(s), 0);
    }
  }
  unsetenv("VN_CONTACT");
  // A start that failed after its reader was made leaves neither it nor the socket.
  EXPECT_EQ(own_entries("task"), threads);
  EXPECT_EQ(own_entries("fd"), fds);
  EXPECT_EQ(vq_start_session_1(nullptr, 0, 0, nullptr), VQ_EINVAL);
}

TEST_F(Harness, IndependentEncoderInBothOrdersAndProtocols) {
  start();
  for (const char *scen : {"p22", "p16", "p16m", "ahead22"})
    for (const char *order : {"<", ">"}) {
      Child c;
      c.start({"/usr/bin/python3", src_dir() + "/tests/session/pclient.py", sock(), scen, order, "-1"});
      std::string l = c.line();
      EXPECT_EQ(l.rfind("OK", 0), 0u) << scen << order << ": " << l;
      Status st = status();
      ASSERT_EQ(st.sessions.size(), 1u) << scen << order;
      std::string want = std::string("state 7 version ") + (scen[1] == '1' ? "16" : "22");
      EXPECT_NE(st.sessions[0].find(want), std::string::npos) << st.sessions[0];
      EXPECT_EQ(c.wait(), 0);
      EXPECT_EQ(status_once([](const Status &st) { return st.clients == 0; }).clients, 0u);
    }
}

TEST_F(Harness, BadClientsAreAnsweredOrClosedWithoutHarmingOthers) {
  start();
  vq_sess_hndl_t s = 0;
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0);
  struct Case {
    const char *scenario, *order, *log;
  } cases[] = {
      {"v23", "<", "2610-204 The client connection is closed due to incorrect message (1)."},
      {"garbage", "<", nullptr},
      {"offer16", ">", nullptr},
      {"ahead16", "<", nullptr},
      {"seqskip", "<", "incorrect message (256)."},
      {"badlist", ">", nullptr},
      {"p22", "<", nullptr},
  };
  for (const auto &c : cases) {
    std::string l = py(c.scenario, c.order);
    EXPECT_EQ(l.rfind("OK", 0), 0u) << c.scenario << ": " << l;
    if (c.log) {
      EXPECT_NE(output().find(c.log), std::string::npos) << c.scenario;
    }
  }
  // A header declaring 1 GiB is refused before anything is allocated.
  int fd = raw_connect();
  ASSERT_GE(fd, 0);
  uint8_t h[32] = {};
  uint32_t w[8] = {1u << 30, 0, 0x4B565150u, 0x4344u, 1, 32, 1, 32};
  std::memcpy(h, w, sizeof w);
  h[4] = 22;
  h[5] = 2;
  h[6] = 1;
  h[12] = 0x44;
  h[13] = 0x43;
  h[14] = h[15] = 0;
  ASSERT_EQ(write(fd, h, sizeof h), 32);
  EXPECT_GE(seconds_until_closed(fd, 5), 0);
  close(fd);
  Status st = status();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_NE(st.sessions[0].find("state 7"), std::string::npos);
  EXPECT_EQ(vq_end_session_1(s), 0);
}

// Sessions that declare 64 MiB messages and send a little of them: the daemon's address
// space grows with what arrived, not with what was declared; past the bound on what all
// sessions hold (VN_KVQD_PENDING_MIB) the session that would pass it is closed.
TEST_F(Harness, DeclaredMessageLengthsReserveNothingAndPendingBytesAreBounded) {
  auto vm_kib = [&] {
    std::ifstream f("/proc/" + std::to_string(daemon.pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return 0L;
  };
  // One malloc arena: the security thread's own arena is 64 MiB of address space that comes
  // whenever that thread first allocates, which on a loaded machine can be after the first reading.
  setenv("VN_KVQD_PENDING_MIB", "2", 1);
  setenv("MALLOC_ARENA_MAX", "1", 1);
  start({"-t", "120"});  // incomplete messages wait longer than the clients take to start
  unsetenv("VN_KVQD_PENDING_MIB");
  unsetenv("MALLOC_ARENA_MAX");
  long before = vm_kib();
  std::vector<Child> clients(20);
  for (auto &c : clients)
    c.start({"/usr/bin/python3", src_dir() + "/tests/session/pclient.py", sock(), "declare64", "<", "-1"});
  for (auto &c : clients) EXPECT_EQ(c.line(), "OK open");
  EXPECT_EQ(status_once([](const Status &st) { return st.clients >= 20; }).clients, 20u);
  long grown = vm_kib() - before;
  EXPECT_LT(grown, 64L * 1024) << "KiB of address space for 20 declared 64 MiB messages, from " << before << " KiB";
  // 1.5 MiB more on one session: its buffer would take the sessions past 2 MiB.
  // Each step waits for its condition, up to 30 s: a loaded machine's daemon reads late.
  setenv("PCLIENT_BYTES", std::to_string(1536 * 1024).c_str(), 1);
  setenv("PCLIENT_WAIT", "30", 1);
  Child big;
  big.start({"/usr/bin/python3", src_dir() + "/tests/session/pclient.py", sock(), "declare64", "<", "-1"});
  unsetenv("PCLIENT_BYTES");
  unsetenv("PCLIENT_WAIT");
  EXPECT_EQ(big.line(), "OK closed");
  for (int i = 0; i < 1500 && output().find("incorrect message (262144).") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(output().find("incorrect message (262144)."), std::string::npos) << output();
  EXPECT_EQ(status_once([](const Status &st) { return st.clients <= 20; }).clients, 20u);
  big.wait();
  for (auto &c : clients) c.wait();
  EXPECT_EQ(status_once([](const Status &st) { return st.clients == 0; }).clients, 0u);
}

TEST_F(Harness, SilentConnectIsClosedAfterTheMessageTimeout) {
  start();
  int fd = raw_connect();
  ASSERT_GE(fd, 0);
  double t = seconds_until_closed(fd, 30);
  close(fd);
  EXPECT_GE(t, 9.0);
  EXPECT_LE(t, 21.0);
  EXPECT_EQ(status().cntr[100], 1u);
  EXPECT_NE(output().find("incorrect message (131072)."), std::string::npos);
}

TEST_F(Harness, AboveTheThresholdAnUnauthenticatedSessionMustSendItsFirstCommand) {
  start({"-w", "1"});
  vq_sess_hndl_t a = 0, b = 0;
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &a), 0);  // one client: no first-command timer
  ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &b), 0);  // two clients, above 1: timer runs
  Status st;
  for (int i = 0; i < 300; ++i) {
    st = status();
    if (st.clients < 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(st.clients, 1u);
  EXPECT_EQ(st.cntr[103], 1u);
  EXPECT_EQ(vq_dispatch_1(b, 0), VQ_ECOMM);  // the library saw the loss
  EXPECT_EQ(vq_dispatch_1(a, 0), 0);
  EXPECT_EQ(vq_end_session_1(a), 0);
  EXPECT_EQ(vq_end_session_1(b), 0);
}

TEST_F(Harness, StaleClientSocketOfDeadProcessIsPrunedAtStart) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  auto bound = [&](pid_t pid, bool keep_open) {
    std::string p = root + "/var/tmp/.vn_vq_" + std::to_string(pid) + "_0";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (!keep_open) close(fd);
    return std::make_pair(p, fd);
  };
  auto stale = bound(dead, false);
  auto alive = bound(getpid(), true);
  std::string plain = root + "/var/tmp/.vn_vq_" + std::to_string(dead) + "_1";
  std::ofstream(plain) << "not a socket";
  start();
  struct stat sb;
  EXPECT_NE(stat(stale.first.c_str(), &sb), 0) << "stale socket kept";
  EXPECT_EQ(stat(alive.first.c_str(), &sb), 0) << "live socket removed";
  EXPECT_EQ(stat(plain.c_str(), &sb), 0) << "plain file removed";
  close(alive.second);
}

TEST_F(Harness, SessionsUpToTheDescriptorLimitThenRefusalAndCountersReturn) {
  start();
  Status before = status();
  std::vector<vq_sess_hndl_t> ss;
  int refused = 0;
  for (int i = 0; i < 240; ++i) {
    vq_sess_hndl_t s = 0;
    int rc = vq_start_session_1(nullptr, 0, 0, &s);
    if (rc == 0) {
      ss.push_back(s);
    } else {
      EXPECT_EQ(rc, VQ_ENOSESSION);
      ++refused;
    }
  }
  Status full = status();
  std::printf("sessions served at once: %zu, refused: %d\n", ss.size(), refused);
  EXPECT_GE(ss.size(), 220u);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(full.clients, ss.size());
  EXPECT_EQ(full.cntr[6] - before.cntr[6], static_cast<uint32_t>(refused));
  EXPECT_NE(output().find("2610-203 The socket connection type C rejected."), std::string::npos);
  for (auto s : ss) EXPECT_EQ(vq_end_session_1(s), 0);
  Status after = status_once([](const Status &st) { return st.clients == 0; });
  EXPECT_EQ(after.clients, 0u);
  EXPECT_EQ(after.cntr[16] - before.cntr[16], after.cntr[17] - before.cntr[17]);
  EXPECT_EQ(after.cntr[50] - before.cntr[50], after.cntr[51] - before.cntr[51]);
  EXPECT_EQ(after.cntr[95], after.cntr[96]);
  EXPECT_EQ(after.cntr[97], after.cntr[98]);
  EXPECT_EQ(after.cntr[92], 0u);
}

// Starts from several threads at once: security requests queue while the security thread is
// at work and while it sleeps, and each is answered (a lost wake-up hangs a start).
TEST_F(Harness, ConcurrentStartsAreEachAnsweredByTheSecurityThread) {
  start();
  Status before = status();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  std::vector<int> failures(kThreads);
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&failures, t] {
      for (int i = 0; i < kEach; ++i) {
        vq_sess_hndl_t s = 0;
        if (vq_start_session_1(nullptr, 0, 0, &s) != 0 || vq_end_session_1(s) != 0) ++failures[t];
      }
    });
  for (auto &t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  Status after = status_once([](const Status &st) { return st.clients == 0; });
  EXPECT_EQ(after.clients, 0u);
  // Two requests a start (the methods, one authentication round), each taken and answered.
  EXPECT_EQ(after.cntr[95] - before.cntr[95], 2u * kThreads * kEach);
  EXPECT_EQ(after.cntr[95], after.cntr[96]);
  EXPECT_EQ(after.cntr[97], after.cntr[98]);
  EXPECT_EQ(after.cntr[92], 0u);
}

}  // namespace

namespace {

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  f << text;
}

// The test-only plug-in of mechanism "tstid" (code 0x7e570001).
std::string tstid_module() { return bin_dir() + "/../mpm/vn_mpm_tstid.so"; }

// Mechanisms "tstid" (stating alice@h1, mapped to root) and "none" for both sides.
void use_tstid(const std::string &root) {
  ASSERT_EQ(system(("mkdir -p " + root + "/var/vn/cfg").c_str()), 0);
  std::string cfg = root + "/var/vn/cfg/vnsec.cfg";
  write_file(cfg, "1 tstid 0x7e570001 " + tstid_module() + " \n9 none 0 builtin \n");
  write_file(root + "/var/vn/cfg/vnsec_map.local", "tstid: alice@h1=root\n");
  setenv("VN_SEC_CONFIG", cfg.c_str(), 1);
  setenv("VN_TSTID_IDENTITY", "alice@h1", 1);
}

}  // namespace

// A mechanism that is a plug-in named by vnsec.cfg: the daemon loads it at its security
// start, the client library when it builds its list; the session reaches its final state
// with the identity the client stated, mapped by the map file.
TEST_F(Harness, PluginMechanismCarriesTheClientsStatedIdentity) {
  ASSERT_NO_FATAL_FAILURE(use_tstid(root));
  start();
  // This process may have used the library already, with the file it chose then: the
  // client's side runs in a process that reads this configuration.
  Child client;
  client.start({bin_dir() + "/vn_session_client"});
  ASSERT_EQ(client.line(), "start 0") << output();
  Status st = status();
  EXPECT_EQ(client.wait(), 0) << output();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_NE(st.sessions[0].find("state 7 version 22"), std::string::npos) << st.sessions[0];
  EXPECT_NE(st.sessions[0].find("identity alice@h1"), std::string::npos) << st.sessions[0];
  // The independent encoder still offers only "none", which the daemon also takes.
  EXPECT_EQ(py("p22", "<").rfind("OK", 0), 0u);
  unsetenv("VN_SEC_CONFIG");
  unsetenv("VN_TSTID_IDENTITY");
}

// The per-session mechanism choices: "none" alone for one session whatever the configuration
// lists; IP authentication toward a contact offers only the host-based mechanisms (none is
// configured here, so the start fails with 51), and is no restriction on the local socket.
TEST_F(Harness, SessionOptionsChooseTheOfferedMechanisms) {
  ASSERT_NO_FATAL_FAILURE(use_tstid(root));
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &al);
  const std::string tcp = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(probe);
  setenv("VN_TEST_KVQ_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  start();
  unsetenv("VN_TEST_KVQ_PORT");
  const std::string none = std::to_string(VQ_SESSION_OPTS_MECH_NONE), ip = std::to_string(VQ_SESSION_OPTS_IP_AUTHENTICATION);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int rc;
    const char *identity;  // of the session that started
  } cases[] = {
      {"configured list", {}, 0, "identity alice@h1"},
      {"none alone", {none}, 0, "identity UNAUTHENT"},
      {"none alone over TCP", {none, tcp}, 0, "identity UNAUTHENT"},
      {"IP authentication, no host-based mechanism", {ip, tcp}, VQ_ESECMETHOD, nullptr},
      {"IP authentication on the local socket", {ip}, 0, "identity alice@h1"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {bin_dir() + "/vn_session_client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child client;
    client.start(argv);
    EXPECT_EQ(client.line(), "start " + std::to_string(c.rc)) << c.what << output();
    if (c.identity) {
      Status st = status();
      ASSERT_EQ(st.sessions.size(), 1u) << c.what;
      EXPECT_NE(st.sessions[0].find(c.identity), std::string::npos) << c.what << ": " << st.sessions[0];
    }
    client.wait();
    status_once([](const Status &st) { return st.sessions.empty(); });
  }
  EXPECT_EQ(getenv("VN_SEC_MECH"), nullptr);
  unsetenv("VN_SEC_CONFIG");
  unsetenv("VN_TSTID_IDENTITY");
}

// A bad security setting is the administrator's to mend: the daemon writes why and ends
// with exit code 1, not with a signal and a core file.
TEST_F(Harness, BadSecuritySettingEndsTheDaemonWithItsMessage) {
  struct Case {
    const char *cfg, *mechs, *msg;
  } cases[] = {
      {"1 a 1 /x \n2 a 2 /y \n", nullptr, "2650-085"},
      {"1 a 1 /x \n1 b 2 /y \n", nullptr, "2650-084"},
      {" \n\n", nullptr, "2650-019"},
      {"1 tstid 0x7e570001 /nonexistent/mpm.so \n", nullptr, "2650-050"},
      {nullptr, "kerberos", "2650-080"},
  };
  for (const auto &c : cases) {
    std::string cfg = root + "/vnsec.cfg";
    if (c.cfg) {
      write_file(cfg, c.cfg);
      setenv("VN_SEC_CONFIG", cfg.c_str(), 1);
    }
    if (c.mechs) setenv("VN_SEC_IMP_MECHS", c.mechs, 1);
    Child d;
    d.start({bin_dir() + "/kvqd_session_harness"}, root + "/bad.out");
    EXPECT_EQ(d.wait(), 1) << c.msg;
    std::ifstream f(root + "/bad.out");
    std::string out((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    unsetenv("VN_SEC_CONFIG");
    unsetenv("VN_SEC_IMP_MECHS");
  }
}
