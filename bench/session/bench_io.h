// Helpers of the session benchmarks: the build folder they run from, whole reads and writes on
// blocking sockets, medians and the echo peer that anchors a command's round trip.
#ifndef VN_BENCH_SESSION_IO_H
#define VN_BENCH_SESSION_IO_H

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"

namespace bench_io {

// The folder of the running program.
inline std::string exe_dir() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  b[n > 0 ? n : 0] = 0;
  std::string s = b;
  return s.substr(0, s.rfind('/'));
}

inline bool read_full(int fd, uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_full(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The median of a run's values (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A peer thread that answers each `req` bytes it reads with `rsp` bytes. `polled`: with the
// waits of a daemon's loop and of the library's caller, the peer waiting in epoll before it
// reads and the caller in poll before it reads the answer (the floor of the same system calls).
struct EchoPeer {
  int sv[2] = {-1, -1};
  bool polled;
  std::thread peer;
  std::vector<uint8_t> msg, back;
  EchoPeer(size_t req, size_t rsp, bool polled_waits = false) : polled(polled_waits), msg(req, 0xa5), back(rsp) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    peer = std::thread([fd = sv[1], req, rsp, p = polled] {
      int ep = p ? epoll_create1(EPOLL_CLOEXEC) : -1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      if (ep >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      std::vector<uint8_t> in(req), out(rsp, 0x5a);
      for (;;) {
        if (ep >= 0 && epoll_wait(ep, &ev, 1, -1) != 1) break;
        if (!read_full(fd, in.data(), req) || !write_full(fd, out.data(), rsp)) break;
      }
      if (ep >= 0) close(ep);
    });
  }
  bool round_trip() {
    if (!write_full(sv[0], msg.data(), msg.size())) return false;
    pollfd pf{sv[0], POLLIN, 0};
    if (polled && poll(&pf, 1, -1) != 1) return false;
    return read_full(sv[0], back.data(), back.size());
  }
  ~EchoPeer() {
    if (sv[0] < 0) return;
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
  }
};

// Starts the session harness (kvqd's loop with the session modules) in the run root `root`, its
// output in root/harness.out; its pid, once its socket is there.
inline pid_t start_session_harness(const std::string &root) {
  std::system(("mkdir -p " + root + "/var/vn/IW/soc/vq " + root + "/var/tmp").c_str());
  std::string bin = exe_dir() + "/../bin/kvqd_session_harness";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((root + "/harness.out").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string sock = root + "/var/vn/IW/soc/vq/clsrv";
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  return pid;
}

// The one session harness of a benchmark process, in a private run root (VN_ROOT) that goes
// with it at exit.
struct SessionHarness {
  std::string root;
  pid_t pid = -1;
};

inline SessionHarness &session_harness() {
  static SessionHarness h;
  return h;
}

inline void stop_session_harness() {
  SessionHarness &h = session_harness();
  if (h.pid > 0) {
    kill(h.pid, SIGTERM);
    waitpid(h.pid, nullptr, 0);
    h.pid = -1;
  }
  if (!h.root.empty()) std::system(("rm -rf " + h.root).c_str());
  h.root.clear();
}

// Starts it once, its root named after `tag`; true once its socket is there.
inline bool ensure_session_harness(const char *tag) {
  SessionHarness &h = session_harness();
  if (h.pid <= 0) {
    std::string t = std::string("/tmp/") + tag + "_XXXXXX";
    if (!mkdtemp(t.data())) return false;
    h.root = t;
    std::atexit(stop_session_harness);
    setenv("VN_ROOT", h.root.c_str(), 1);
    h.pid = start_session_harness(h.root);
  }
  return access((h.root + "/var/vn/IW/soc/vq/clsrv").c_str(), F_OK) == 0;
}

// A Unix-socket path of echo processes: a peer answers every `req`-byte message with `rsp`
// bytes; with two hops a relay process passes both ways in between (as a broker does between
// a client and a manager).
class EchoPath {
 public:
  bool start(size_t req, size_t rsp, int hops) {
    req_ = req;
    rsp_ = rsp;
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0) return false;
    if (hops == 2 && socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) return false;
    int peer_fd = hops == 2 ? b[1] : a[1];
    echo_ = fork();
    if (echo_ == 0) {
      std::vector<uint8_t> in(req), out(rsp, 0x5a);
      while (read_full(peer_fd, in.data(), req) && write_full(peer_fd, out.data(), rsp)) {
      }
      _exit(0);
    }
    if (hops == 2) {
      relay_ = fork();
      if (relay_ == 0) {
        std::vector<uint8_t> in(req), out(rsp);
        while (read_full(a[1], in.data(), req) && write_full(b[0], in.data(), req) && read_full(b[0], out.data(), rsp) &&
               write_full(a[1], out.data(), rsp)) {
        }
        _exit(0);
      }
      close(b[0]);
      close(b[1]);
    }
    close(a[1]);
    fd_ = a[0];
    msg_.assign(req, 0xa5);
    back_.resize(rsp);
    return echo_ > 0 && (hops != 2 || relay_ > 0);
  }
  bool round_trip() { return write_full(fd_, msg_.data(), req_) && read_full(fd_, back_.data(), rsp_); }
  void stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    for (pid_t *p : {&relay_, &echo_})
      if (*p > 0) kill(*p, SIGTERM), waitpid(*p, nullptr, 0), *p = -1;
  }
  ~EchoPath() { stop(); }

 private:
  size_t req_ = 0, rsp_ = 0;
  int fd_ = -1;
  pid_t echo_ = -1, relay_ = -1;
  std::vector<uint8_t> msg_, back_;
};

// Stops kvqd under the controller master `master` of the run root, then the master itself
// (killed if it does not end), then whatever still runs under the run root (what a start that
// failed half-way left, the master unknown or not); master becomes -1.
inline void stop_controlled_broker(const std::string &sxmctl, const std::string &root, pid_t &master) {
  if (root.empty()) return;
  if (master > 0) {
    auto quiet = [](const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    setenv("VN_ROOT", root.c_str(), 1);
    quiet(sxmctl + " stop kvqd");
    for (int i = 0; i < 100 && quiet(sxmctl + " status kvqd | grep -q ' active$'") == 0; ++i) usleep(20000);
    kill(master, SIGTERM);
    for (int i = 0; i < 100 && kill(master, 0) == 0; ++i) usleep(20000);
    if (kill(master, 0) == 0) kill(master, SIGKILL);
  }
  master = -1;
  vn_e2e::end_processes_of_root(root);
  // kvqd keeps its managers' segments when it stops before them; the run root goes, so do they.
  vn_e2e::remove_rm_segments(root);
}

}  // namespace bench_io

#endif
