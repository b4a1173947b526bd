// Requests per second of vnguardd: each request is one connection, one framed probe and its
// reply, as the start command and the client library make them. The anchor is a bare Unix
// socket server that echoes one frame per connection with as many threads as the daemon's
// pool, measured in the same run with the same clients. The probes are also measured behind
// a thousand connections that send nothing, which the daemon holds in its intake (each closed
// at its 5 s limit and opened again here).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"

namespace {

constexpr int kPool = 16;
std::string root, daemon_sock, echo_sock;
pid_t daemon_pid;

const uint8_t kProbe[40] = {0, 0, 0, 36, 0x6b, 0x65, 0x6c, 0x6f, 0, 0, 0, 1};

int dial(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool read_n(int s, uint8_t *p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t k = recv(s, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// One request: connect, send the probe, read the 40-byte answer.
bool one_request(const std::string &path) {
  int s = dial(path);
  if (s < 0) return false;
  uint8_t reply[40];
  bool ok = send(s, kProbe, sizeof kProbe, MSG_NOSIGNAL) == sizeof kProbe && read_n(s, reply, sizeof reply);
  close(s);
  return ok;
}

void echo_thread(int ls) {
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    uint8_t len[4], body[256];
    if (read_n(c, len, 4)) {
      uint32_t n = (uint32_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
      if (n <= sizeof body && read_n(c, body, n)) {
        send(c, len, 4, MSG_NOSIGNAL);
        send(c, body, n, MSG_NOSIGNAL);
      }
    }
    close(c);
  }
}

void start_echo() {
  echo_sock = root + "/echo.sock";
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", echo_sock.c_str());
  bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(ls, 128);
  for (int i = 0; i < kPool; ++i) std::thread(echo_thread, ls).detach();
}

bool start_daemon() {
  std::system(("mkdir -p " + root + "/var/vn/IW/soc " + root + "/var/vn/IW/run " + root + "/var/vn/IW/log " + root +
               "/var/vn/cfg").c_str());
  std::ofstream(root + "/var/vn/cfg/vnguardd.cfg")
      << "MINTHREADS = " << kPool << "\nMAXTHREADS = " << kPool << "\nTRACELEVELS = _SEC:Info=0,_SEC:Errors=1\n";
  daemon_sock = root + "/var/vn/IW/soc/vncas/server/.vncassrv";
  daemon_pid = fork();
  if (daemon_pid == 0) {
    setenv("VN_ROOT", root.c_str(), 1);
    if (chdir("/") != 0) _exit(127);
    execl(VNGUARDD_BIN, "vnguardd", "-b", static_cast<char *>(nullptr));
    _exit(127);
  }
  return vn_e2e::eventually([] { return one_request(daemon_sock); }, 20000);
}

void run(benchmark::State &state, const std::string *path) {
  for (auto _ : state)
    if (!one_request(*path)) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_EchoAnchor(benchmark::State &state) { run(state, &echo_sock); }
void BM_VnguarddProbe(benchmark::State &state) { run(state, &daemon_sock); }

// The silent crowd: kSilent open connections to the daemon while a run lasts.
constexpr int kSilent = 1000;
std::atomic<bool> crowd_on{false};
std::thread crowd;

void keep_crowd() {
  std::vector<pollfd> p;
  for (int i = 0; i < kSilent; ++i) p.push_back({dial(daemon_sock), POLLIN, 0});
  while (crowd_on.load()) {
    poll(p.data(), p.size(), 100);
    for (pollfd &e : p)
      if (e.revents || e.fd < 0) {
        if (e.fd >= 0) close(e.fd);
        e = {dial(daemon_sock), POLLIN, 0};
      }
  }
  for (pollfd &e : p)
    if (e.fd >= 0) close(e.fd);
}
void crowd_up(const benchmark::State &) {
  crowd_on = true;
  crowd = std::thread(keep_crowd);
  usleep(300000);  // the crowd is in before the probes start
}
void crowd_down(const benchmark::State &) {
  crowd_on = false;
  crowd.join();
}
void BM_VnguarddProbeBehindSilent(benchmark::State &state) { run(state, &daemon_sock); }

}  // namespace

int main(int argc, char **argv) {
  // The crowd's ends here and in the daemon, which inherits the limit.
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
  setrlimit(RLIMIT_NOFILE, &rl);
  char t[] = "/tmp/vn-rps-XXXXXX";
  if (!mkdtemp(t)) return 1;
  root = t;
  vn_e2e::remove_at_exit(root);
  signal(SIGPIPE, SIG_IGN);
  start_echo();
  if (!start_daemon()) {
    std::fprintf(stderr, "vnguardd did not start\n");
    kill(daemon_pid, SIGKILL);
    return 1;
  }
  for (int threads : {1, 8, 64}) {
    benchmark::RegisterBenchmark("BM_EchoAnchor", BM_EchoAnchor)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_VnguarddProbe", BM_VnguarddProbe)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_VnguarddProbeBehindSilent", BM_VnguarddProbeBehindSilent)
        ->Threads(threads)
        ->UseRealTime()
        ->Setup(crowd_up)
        ->Teardown(crowd_down);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(daemon_pid, SIGTERM);
  waitpid(daemon_pid, nullptr, 0);
  return 0;
}
