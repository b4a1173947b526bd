// End to end: vnguardd started as the subsystem "vncas" of the controller master of a
// private run root, or by hand in bootstrap mode; its clients speak the daemon protocol
// from byte fixtures written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn/sxm.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;
using Bytes = std::vector<uint8_t>;

Bytes be32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  return b;
}

// The start command's probe: magic, version 1, service 0; here with a status word and
// reserved words set, which the reply must echo (reserved) or overwrite (status).
const Bytes kProbe = [] {
  Bytes b = be32({36, 0x6b656c6f, 1, 0, 0, 7, 0x11111111, 0x22222222, 0x33333333, 0});
  return b;
}();

class Guardd : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_root(); }
  void TearDown() override {
    for (const std::string &r : roots_) {
      // The daemons end first, in order, so that each gives its single-instance lock back;
      // the lock of one that had to be killed goes with its run root.
      end_daemons_of_root(r);
      end_processes_of_root(r);
    }
    unsetenv("VN_ROOT");
  }
  static void end_daemons_of_root(const std::string &r) {
    std::vector<pid_t> d;
    for (pid_t p : pids_of_root(r))
      if (slurp("/proc/" + std::to_string(p) + "/comm").rfind("vnguardd", 0) == 0) d.push_back(p);
    for (pid_t p : d) kill(p, SIGTERM);
    for (pid_t p : d) eventually([&] { return !alive(p); }, 5000);
  }

  std::string make_root() {
    std::string r = made_.emplace_back("vn-guardd-", vn_test::RunRoot::Env::kLeave).path();
    EXPECT_FALSE(r.empty());
    chmod(r.c_str(), 0755);
    sh("mkdir -p " + r + "/var/vn/IW/soc " + r + "/var/vn/IW/run " + r + "/var/vn/IW/log " + r + "/var/vn/cfg");
    roots_.push_back(r);
    return r;
  }
  void config(const std::string &text, const std::string &root = "") {
    std::ofstream((root.empty() ? root_ : root) + "/var/vn/cfg/vnguardd.cfg", std::ios::trunc) << text;
  }
  std::string sock(const std::string &root = "") const {
    return (root.empty() ? root_ : root) + "/var/vn/IW/soc/vncas/server/.vncassrv";
  }
  Cmd in_root(const std::string &root, const std::string &cmd) { return sh("cd / && VN_ROOT=" + root + " " + cmd); }
  Cmd ctl(const std::string &args, const std::string &root = "") {
    return in_root(root.empty() ? root_ : root, bin("sxmctl") + " " + args);
  }
  // Master of the root, and the daemon defined (and started) as "vncas".
  void start_master(const std::string &root = "") {
    std::string r = root.empty() ? root_ : root;
    Cmd m = in_root(r, bin("sxmmstr") + " -t 10");
    ASSERT_EQ(m.code, 0) << m.out;
  }
  void define(const std::string &name, const std::string &root = "") {
    std::string r = root.empty() ? root_ : root;
    Cmd a = ctl("add " + name + " " + bin("vnguardd") + " -c socket -r no -e VN_ROOT=" + r, r);
    ASSERT_EQ(a.code, 0) << a.out;
  }
  pid_t start(const std::string &name = "vncas", const std::string &root = "") {
    Cmd s = ctl("start " + name, root);
    EXPECT_EQ(s.code, 0) << s.out;
    size_t p = s.out.find("(pid ");
    return p == std::string::npos ? 0 : std::atoi(s.out.c_str() + p + 5);
  }
  void up(const std::string &root = "") {
    start_master(root);
    define("vncas", root);
    pid_ = start("vncas", root);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] { return probe(root).size() == 40; })) << master_log(root);
  }
  // A refresh request as the controller forwards it; the reply's code and text fields.
  struct Refresh {
    int rc = 0;
    std::string text;
  };
  Refresh refresh(int16_t objcode = SXM_OBJ_SUBSYS) {
    setenv("VN_ROOT", root_.c_str(), 1);
    Bytes req(SXM_REQ_LEN, 0);
    std::memcpy(req.data(), &objcode, 2);
    int16_t action = SXM_ACT_REFRESH;
    std::memcpy(req.data() + 2, &action, 2);
    std::memcpy(req.data() + 8, "vncas", 5);
    sxm_rqhandle_t h{-1, 0};
    int cont = SXM_NEWREQUEST;
    std::vector<char> buf(SXM_STAT_RECORD_MAX);
    short len = static_cast<short>(buf.size());
    sxmsrqt_r("", "vncas", 0, SXM_REQ_LEN, req.data(), &len, buf.data(), 0, &cont, &h);
    Refresh r;
    if (len >= SXM_RPY_OBJTEXT + 65) {
      int16_t rc;
      std::memcpy(&rc, buf.data() + SXM_RPY_RC, 2);
      r.rc = rc;
      r.text.assign(buf.data() + SXM_RPY_OBJTEXT, strnlen(buf.data() + SXM_RPY_OBJTEXT, 65));
    }
    return r;
  }
  std::string master_log(const std::string &root = "") {
    return slurp((root.empty() ? root_ : root) + "/var/vn/sxm/sxmmstr.log");
  }

  int connect_to(const std::string &root = "") {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock(root).c_str());
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // Everything the daemon sends on one connection until it closes it (limit `ms`).
  static Bytes read_all(int s, int ms = 10000) {
    Bytes got;
    uint8_t buf[512];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  Bytes probe(const std::string &root = "") {
    int s = connect_to(root);
    if (s < 0) return {};
    if (send(s, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kProbe.size())) {
      close(s);
      return {};
    }
    Bytes r = read_all(s);
    close(s);
    return r;
  }
  // The long status texts, one a line.
  std::vector<std::string> status(const std::string &root = "") {
    Cmd c = ctl("status vncas -l", root);
    std::vector<std::string> out;
    std::istringstream in(c.out);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find_first_not_of(' ');
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  std::string status_line(const std::string &prefix) {
    for (const std::string &l : status())
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
  int trace_count(unsigned id) {
    Cmd c = sh(bin("tracereport") + " " + root_ + "/var/vn/IW/log/vnsec/vnguardd/trace");
    char want[32];
    std::snprintf(want, sizeof want, "_SECid=0x%08x", id);
    int n = 0;
    for (size_t at = 0; (at = c.out.find(want, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  long rss_kib(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
  }

  std::string root_;
  std::deque<vn_test::RunRoot> made_;
  std::vector<std::string> roots_;
  pid_t pid_ = 0;
};

TEST_F(Guardd, StartupFailures) {
  config("MAXTHREADS = 3\n");
  std::string vg = bin("vnguardd");
  struct Case {
    const char *name;
    std::string cmd;
    int status;
    const char *says;  // in the output or the first-failure log
    bool traced;
  } cases[] = {
      {"-h", vg + " -h", 1, "vnguardd  [-b] [-h]", false},
      {"-x", vg + " -x", 1, "vnguardd  [-b] [-h]", false},
      {"-b -h", vg + " -b -h", 1, "vnguardd  [-b] [-h]", false},
      // 2649-002 is recorded; the user may write no first-failure entry
      {"uid 65534", "setpriv --reuid=65534 --regid=65534 --clear-groups " + vg + " -b", 1, "", false},
      {"a shell start without -b", vg, 1, "incorrect execution environment detected by routine cas__daemon_init", false},
      {"an unreadable configuration", "VN_CAS_CONFIG=" + root_ + "/none " + vg + " -b", 2,
       "error in configuration file", false},
      {"VN_TR_TRACE=bad", "VN_TR_TRACE=bad " + vg + " -b", 2,
       "trace Environment Variable has incorrect value. Trace Settings: VN_TR_TRACE=bad", false},
      {"RQUEUESIZE 0", "VN_CAS_CONFIG=" + root_ + "/zero.cfg " + vg + " -b", 2, "error in configuration file", false},
  };
  std::ofstream(root_ + "/zero.cfg") << "RQUEUESIZE = 0\n";
  chmod(root_.c_str(), 0755);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf " + root_ + "/var/adm " + root_ + "/var/vn/IW/log/vnsec");
    Cmd r = in_root(root_, c.cmd);
    EXPECT_EQ(r.code, c.status) << r.out;
    std::string log = slurp(root_ + "/var/adm/ffdc/errlog");
    EXPECT_TRUE(r.out.find(c.says) != std::string::npos || log.find(c.says) != std::string::npos) << r.out << log;
    EXPECT_EQ(access((root_ + "/var/vn/IW/log/vnsec/vnguardd/trace").c_str(), F_OK) == 0, c.traced);
  }
}

TEST_F(Guardd, StatusRefreshAndTheProbe) {
  config("RQUEUESIZE = 50\nMAXTHREADS = 4\nMINTHREADS = 2\nSFILECLEANTIME = 1h\nHBA_CRED_TIMETOLIVE = 10m\n"
         "HBA2_CRED_TIMETOLIVE = 120\nHBA2_CRED_CTX_LIFETIME = 2h\nTRACESIZE = 65536\n");
  up();
  Bytes r = probe();
  Bytes want = be32({36, 0x6b656c6f, 1, 0, 0, 100, 0x11111111, 0x22222222, 0x33333333, 0});
  EXPECT_EQ(r, want);  // 36 bytes of message, status 100, reserved words echoed

  std::vector<std::string> st = status();
  const std::string r0 = root_;
  const std::vector<std::string> expect = {
      "Config. file: " + r0 + "/var/vn/cfg/vnguardd.cfg",
      "Private key file: " + r0 + "/var/vn/cfg/vn_has.qkf",
      "Public key file: " + r0 + "/var/vn/cfg/vn_has.pkf",
      "THL file: " + r0 + "/var/vn/cfg/vn_has.thl",
      "Request queue init time: ",
      "Request queue size: 50",
      "No. of worker threads: 2 (",
      "Max/min no. of worker threads: 4/2",
      "No. of requests serviced: ",
      "No. of current requests: ",
      ("UDS file name: " + sock()).substr(0, 63),
      "Trace file: " + r0 + "/var/vn/IW/log/vnsec/vnguardd/trace",
      "Trace file size: 65536",
      "Trace levels: _SEC:Info=1,_SEC:Errors=1",
      "CAS client socket file clean up interval: 3600s",
      "HBA CCDB's time-to-live: 600s",
      "HBA2 CCDB's time-to-live: 120s",
      "HBA2 security context lifetime: 7200s",
  };
  ASSERT_EQ(st.size(), expect.size()) << ctl("status vncas -l").out;
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(st[i].substr(0, std::min(expect[i].size(), size_t(63))), expect[i].substr(0, 63)) << i;

  config("MAXTHREADS = 0\nMINTHREADS = 20\n");
  Cmd f = ctl("refresh vncas");
  EXPECT_EQ(f.code, 0) << f.out;
  EXPECT_EQ(status_line("Max/min"), "Max/min no. of worker threads: 10/1");
  EXPECT_EQ(status_line("HBA2 CCDB"), "HBA2 CCDB's time-to-live: 300s");  // back to its default

  config("MAXTHREADS = 6\nHBA_CRED_TIMETOLIVE = 5d\n");
  Refresh bad = refresh();
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.text, "2649-004 Configuration file error.");
  EXPECT_EQ(status_line("Max/min"), "Max/min no. of worker threads: 10/1");
  EXPECT_EQ(status_line("HBA CCDB"), "HBA CCDB's time-to-live: 0s");

  // An HBA2 time-to-live its conversion refuses is passed over: the refresh succeeds and
  // starts from the default.
  config("HBA2_CRED_TIMETOLIVE = 45\n");
  EXPECT_EQ(refresh().rc, 0);
  EXPECT_EQ(status_line("HBA2 CCDB"), "HBA2 CCDB's time-to-live: 45s");
  config("HBA2_CRED_TIMETOLIVE = 1000\nMAXTHREADS = 6\n");
  EXPECT_EQ(refresh().rc, 0);
  EXPECT_EQ(status_line("HBA2 CCDB"), "HBA2 CCDB's time-to-live: 300s");
  EXPECT_EQ(status_line("Max/min"), "Max/min no. of worker threads: 6/1");
  EXPECT_EQ(refresh(12).rc, -9129);  // a refresh of another object reads nothing

  Cmd s = ctl("stop vncas");
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_TRUE(eventually([&] { return master_log().find("(pid " + std::to_string(pid_) + ") ended with exit code 0") != std::string::npos; }))
      << master_log();
  EXPECT_NE(access(sock().c_str(), F_OK), 0);
}

TEST_F(Guardd, OneDaemonPerRootAndRootsSideBySide) {
  config("MINTHREADS = 1\n");
  up();
  define("vncas2");
  pid_t second = start("vncas2");
  EXPECT_TRUE(eventually([&] { return master_log().find("(pid " + std::to_string(second) + ") ended with exit code 1") != std::string::npos; }))
      << master_log();
  EXPECT_EQ(probe().size(), 40u);  // the first serves on, its socket untouched
  // In bootstrap mode the second is refused as well.
  Cmd b = in_root(root_, bin("vnguardd") + " -b");
  EXPECT_EQ(b.code, 1);
  EXPECT_EQ(probe().size(), 40u);

  std::string other = make_root();
  config("MINTHREADS = 1\n", other);
  pid_t first = pid_;
  up(other);
  EXPECT_NE(pid_, first);
  EXPECT_EQ(probe(other).size(), 40u);
  EXPECT_EQ(probe().size(), 40u);
  EXPECT_TRUE(alive(first));
}

TEST_F(Guardd, Signals) {
  config("TRACELEVELS = _SEC:Info=8,_SEC:Errors=8\n");
  up();
  int before = trace_count(345) + trace_count(344);
  for (int sig : {SIGHUP, SIGUSR2}) {
    kill(pid_, sig);
    EXPECT_TRUE(eventually([&] { return trace_count(345) + trace_count(344) == before + 1; }, 5000)) << sig;
    ++before;
  }
  for (int sig : {SIGINT, SIGPIPE, SIGCONT}) {
    kill(pid_, sig);
    usleep(200000);
    EXPECT_TRUE(alive(pid_)) << sig;
    EXPECT_EQ(probe().size(), 40u) << sig;
  }
  EXPECT_EQ(trace_count(345) + trace_count(344), before);  // no refresh from those
  kill(pid_, SIGTERM);
  EXPECT_TRUE(eventually([&] { return master_log().find("(pid " + std::to_string(pid_) + ") ended with exit code 0") != std::string::npos; }))
      << master_log();
  EXPECT_NE(access(sock().c_str(), F_OK), 0);
}

TEST_F(Guardd, AbusiveClients) {
  config("MINTHREADS = 2\nMAXTHREADS = 5\n");
  up();
  long rss0 = rss_kib(pid_);
  {  // a silent client is closed after 5 s, and the next is served
    int s = connect_to();
    auto t0 = std::chrono::steady_clock::now();
    Bytes got = read_all(s, 9000);
    auto took = std::chrono::steady_clock::now() - t0;
    close(s);
    EXPECT_TRUE(got.empty());
    EXPECT_GT(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
    EXPECT_EQ(probe().size(), 40u);
  }
  {  // a trickling client is cut at the deadline, not after its last byte
    int s = connect_to();
    send(s, "\0\0\0\x40", 4, MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 20 && !cut; ++i) {
      usleep(500000);
      cut = send(s, "x", 1, MSG_NOSIGNAL) != 1;
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) cut = true;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7000));
    close(s);
  }
  for (int round = 0; round < 20; ++round) {  // 2^31 announced: closed at once, nothing kept
    int s = connect_to();
    send(s, "\x80\0\0\0", 4, MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_all(s, 3000).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    close(s);
  }
  EXPECT_LT(rss_kib(pid_) - rss0, 2048) << rss0;
  EXPECT_EQ(probe().size(), 40u);
}

// One client of the flood: connects, sends the probe, reads the whole answer.
struct Flood {
  std::string path;
  pthread_barrier_t *go;
  bool answered = false;
};

void *flood_client(void *arg) {
  auto *f = static_cast<Flood *>(arg);
  pthread_barrier_wait(f->go);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", f->path.c_str());
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      send(s, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kProbe.size())) {
    Bytes got;
    uint8_t buf[64];
    for (ssize_t n; got.size() < 64 && (n = recv(s, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
    f->answered = got.size() == 40;  // the probe's answer, or the busy reply
  }
  close(s);
  return nullptr;
}

TEST_F(Guardd, TwoThousandConnectionsAtOnce) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
  setrlimit(RLIMIT_NOFILE, &rl);  // the master and the daemon inherit it
  config("MINTHREADS = 4\nMAXTHREADS = 16\n");
  up();
  constexpr int kClients = 2000;
  pthread_barrier_t go;
  pthread_barrier_init(&go, nullptr, kClients + 1);
  std::vector<Flood> fl(kClients);
  std::vector<pthread_t> th(kClients);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < kClients; ++i) {
    fl[i].path = sock();
    fl[i].go = &go;
    ASSERT_EQ(pthread_create(&th[i], &attr, flood_client, &fl[i]), 0);
  }
  pthread_barrier_wait(&go);
  // While the flood lasts, the controller and a fresh client are still served.
  EXPECT_EQ(status_line("Request queue size"), "Request queue size: 1024");
  EXPECT_EQ(probe().size(), 40u);
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    pthread_join(th[i], nullptr);
    answered += fl[i].answered;
  }
  pthread_attr_destroy(&attr);
  pthread_barrier_destroy(&go);
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(probe().size(), 40u);
  EXPECT_TRUE(alive(pid_));
}

// Connections that send nothing wait in the intake, not in a worker: a client behind a
// thousand of them is answered at once, and each silent one is closed unanswered at its
// 5 s limit, its descriptor given back.
TEST_F(Guardd, SilentConnectionsHoldNoWorker) {
  constexpr int kSilent = 1000;
  // The test holds the client ends, the daemon the server ends beside its own descriptors;
  // the master and the daemon inherit the limit.
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kSilent + 64) GTEST_SKIP() << "a descriptor limit of " << rl.rlim_cur;
  config("TRACELEVELS = _SEC:Info=1,_SEC:Errors=1\n");  // the default pool and ring
  up();
  auto fds = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++n;
    return n;
  };
  int fds0 = fds();
  std::vector<int> silent;
  auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < kSilent; ++i) {
    int s = connect_to();
    ASSERT_GE(s, 0) << i;
    silent.push_back(s);
  }
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Bytes r = probe();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.size(), 40u) << round;
    EXPECT_LT(took, std::chrono::seconds(1)) << round;
  }
  // Every silent one ends with nothing sent to it, after its limit and not long after.
  int closed = 0, answered = 0;
  for (int s : silent) {
    auto left = opened + std::chrono::seconds(15) - std::chrono::steady_clock::now();
    int ms = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    Bytes got = read_all(s, ms);
    pollfd p{s, POLLIN, 0};
    closed += poll(&p, 1, 0) == 1 && recv(s, nullptr, 0, MSG_DONTWAIT) == 0;
    answered += !got.empty();
    close(s);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(4500));
  EXPECT_EQ(closed, kSilent);
  EXPECT_EQ(answered, 0);
  // (the start's last probe may still have been closing when they were first counted)
  EXPECT_TRUE(eventually([&] { return fds() <= fds0; }, 5000)) << fds() << " " << fds0;
  EXPECT_EQ(probe().size(), 40u);
}

TEST_F(Guardd, PoolGrowsToItsMaximumAndShrinksBack) {
  config("MINTHREADS = 2\nMAXTHREADS = 5\n");
  up();
  auto workers = [&] {
    std::string l = status_line("No. of worker threads: ");
    return l.empty() ? -1 : std::atoi(l.c_str() + std::strlen("No. of worker threads: "));
  };
  EXPECT_EQ(workers(), 2);
  // Clients that send a frame's length and stall: each holds a worker up to its receive limit.
  std::vector<int> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(connect_to());
    send(stalled.back(), "\0\0\0\x24", 4, MSG_NOSIGNAL);
  }
  EXPECT_TRUE(eventually([&] { return workers() == 5; }, 8000)) << workers();
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, workers());
    usleep(100000);
  }
  EXPECT_EQ(most, 5);
  for (int s : stalled) close(s);
  EXPECT_TRUE(eventually([&] { return workers() == 2; }, 40000)) << workers();
}

}  // namespace

namespace {

using namespace vn_e2e;

// The host key set-up over the states a pair can be found in at start.
class KeySetup : public Guardd {
 protected:
  std::string cfg(const std::string &f) { return root_ + "/var/vn/cfg/" + f; }
  unsigned mode(const std::string &f) {
    struct stat st;
    return stat(cfg(f).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  bool has(const std::string &f) { return access(cfg(f).c_str(), F_OK) == 0; }
  // A daemon in bootstrap mode, in the background.
  pid_t run() {
    Cmd c = in_root(root_, bin("vnguardd") + " -b > /dev/null 2>&1 & echo $!");
    return std::atoi(c.out.c_str());
  }
  void stop(pid_t p) {
    kill(p, SIGTERM);
    eventually([&] { return !alive(p); }, 5000);
  }
  std::string trace_bytes() { return slurp(root_ + "/var/vn/IW/log/vnsec/vnguardd/trace"); }
  std::string errlog() { return slurp(root_ + "/var/adm/ffdc/errlog"); }
  // A pair made by a first start, kept aside.
  void make_pair() {
    pid_t p = run();
    ASSERT_TRUE(eventually([&] { return probe().size() == 40; })) << errlog();
    stop(p);
    sh("cp -p " + cfg("vn_has.qkf") + " " + root_ + "/old.qkf; cp -p " + cfg("vn_has.pkf") + " " + root_ + "/old.pkf");
  }
};

TEST_F(KeySetup, DiskStates) {
  config("TRACELEVELS = _SEC:Info=1,_SEC:Errors=1\n");
  make_pair();
  std::string old_pvt = slurp(root_ + "/old.qkf");
  ASSERT_FALSE(old_pvt.empty());
  EXPECT_EQ(mode("vn_has.qkf"), 0400u);
  EXPECT_EQ(mode("vn_has.pkf"), 0444u);
  EXPECT_EQ(mode("vn_has.thl"), 0444u);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string thl = slurp(cfg("vn_has.thl"));
  EXPECT_NE(thl.find(host), std::string::npos);         // this host is listed by its name
  EXPECT_NE(thl.find("127.0.0.1"), std::string::npos);  // and by its addresses

  struct Case {
    const char *name;
    std::string prepare;  // shell commands in the key folder
    bool serves;          // else the daemon ends through its start gate with status 0
    const char *says;     // in the trace (the start gate's failure text) or the error log
    bool new_pair;        // the private key differs from the kept one afterwards
  };
  const std::string keep = "cp -p ../../../old.qkf vn_has.qkf; cp -p ../../../old.pkf vn_has.pkf";
  const Case cases[] = {
      {"none", "rm -f vn_has.qkf vn_has.pkf", true, "", true},
      {"written: only the temporaries", "rm -f vn_has.qkf vn_has.pkf; echo x > vn_has.qkf.tmp; echo y > vn_has.pkf.tmp", true, "", true},
      {"half installed", keep + "; mv vn_has.pkf vn_has.pkf.tmp", true, "", true},
      {"installed", keep, true, "", false},
      {"installed, private key 0444", keep + "; chmod 0444 vn_has.qkf", true, "", false},
      {"damaged: no public key", keep + "; rm vn_has.pkf", false, "2649-121", false},
      {"damaged: no private key", keep + "; rm vn_has.qkf", false, "2649-138", false},
      {"private key not root's", keep + "; chown 65534 vn_has.qkf", false, "2649-110", false},
      {"an older key listed for this host", "rm -f vn_has.qkf vn_has.pkf", true,
       "to ensure that the public key for the host name matches the public key", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Cmd prep = sh("cd " + root_ + "/var/vn/cfg && rm -f *.tmp && { " + c.prepare + "; }");
    ASSERT_EQ(prep.code, 0) << prep.out;
    std::string thl_before = slurp(cfg("vn_has.thl"));
    sh("rm -rf " + root_ + "/var/adm " + root_ + "/var/vn/IW/log/vnsec");
    if (c.serves) {
      pid_t p = run();
      EXPECT_TRUE(eventually([&] { return probe().size() == 40; })) << errlog();
      stop(p);
      EXPECT_EQ(mode("vn_has.qkf"), 0400u);
      EXPECT_EQ(mode("vn_has.pkf"), 0444u);
      EXPECT_FALSE(has("vn_has.qkf.tmp") || has("vn_has.pkf.tmp"));
      EXPECT_EQ(slurp(cfg("vn_has.qkf")) != old_pvt, c.new_pair);
      EXPECT_EQ(slurp(cfg("vn_has.thl")), thl_before);  // an existing list stays as it was
    } else {
      Cmd r = in_root(root_, bin("vnguardd") + " -b");
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_NE(access(sock().c_str(), F_OK), 0);
    }
    if (*c.says) {
      EXPECT_TRUE(trace_bytes().find(c.says) != std::string::npos || errlog().find(c.says) != std::string::npos)
          << errlog();
    }
    if (c.new_pair) {
      sh("cd " + root_ + " && cp -p var/vn/cfg/vn_has.qkf old.qkf && cp -p var/vn/cfg/vn_has.pkf old.pkf");
      old_pvt = slurp(root_ + "/old.qkf");
    }
  }
}

}  // namespace
