// What the host-based authentication tests share: this host's name as the daemon resolves it,
// a vnguardd started in bootstrap mode on a run root and stopped again, a client call made by a
// forked child, the check that the daemon's logs hold no secret, and two hosts, each a vnguardd
// in network, host-name and mount namespaces of its own.
#ifndef VN_TESTS_AUTH_HBA_HOSTS_H
#define VN_TESTS_AUTH_HBA_HOSTS_H

#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vn/sec_hostkey.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace hba_test {

inline std::string host_name() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  hostent *he = gethostbyname(h);
  return he && he->h_name ? he->h_name : h;
}

// "vnguardd -b" on the run root, in the background; `wrap` makes the command line that runs
// it elsewhere (inside a host's namespaces). Its pid.
inline pid_t start_guardd(const std::string &root, const std::function<std::string(const std::string &)> &wrap = {}) {
  const std::string cmd = "cd / && VN_ROOT=" + root + " exec " + vn_e2e::bin("vnguardd") + " -b";
  vn_e2e::Cmd d = vn_e2e::sh((wrap ? wrap(cmd) : cmd) + " > /dev/null 2>&1 & echo $!");
  return std::atoi(d.out.c_str());
}
inline void stop_guardd(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  vn_e2e::eventually([&] { return !vn_e2e::alive(pid); }, 5000);
}

// What f returned in a forked child, run as uid 65534 ("nobody") or as this process's user, as it
// came back through a pipe; `fault` says why not when the child could not be made, could not drop
// to nobody, failed to send it or died: a child that sent nothing is no answer.
struct ChildReply {
  std::string out, fault;
};
inline ChildReply from_child(bool nobody, const std::function<std::string()> &f) {
  int p[2];
  if (pipe(p) != 0) return {"", "no pipe for the child"};
  pid_t c = fork();
  if (c == 0) {
    close(p[0]);
    if (nobody && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(2);
    const std::string out = f();
    ssize_t w = write(p[1], out.data(), out.size());
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(p[1]);
  ChildReply r;
  char buf[4096];
  for (ssize_t n; c > 0 && (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  if (c < 0) {
    r.fault = "no child could be forked";
  } else if (waitpid(c, &st, 0) != c) {
    r.fault = "the child could not be waited for";
  } else if (WIFSIGNALED(st)) {
    r.fault = "the child died of signal " + std::to_string(WTERMSIG(st));
  } else if (WEXITSTATUS(st) == 2) {
    r.fault = "the child could not drop to nobody";
  } else if (WEXITSTATUS(st) != 0) {
    r.fault = "the child ended with status " + std::to_string(WEXITSTATUS(st));
  }
  if (!r.fault.empty()) r.fault += " after sending " + std::to_string(r.out.size()) + " bytes";
  return r;
}

// Every category of the daemon's trace at its most detailed level, as vnguardd.cfg says it.
inline constexpr char kTraceEverything[] = "TRACELEVELS = _SEC:Errors=8,_SEC:API=8,_SEC:Info=8,_SEC:Perf=8\n";

inline bool holds(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }
inline std::string hex(const std::string &b, bool upper) {
  static const char *d[2] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string h;
  for (unsigned char c : b) {
    h += d[upper][c >> 4];
    h += d[upper][c & 15];
  }
  return h;
}

// The private key of the run root (VN_ROOT names it) in both of its forms, the key file's and the one
// the daemon caches, each without its 8-byte header ("" for one that could not be read).
struct PrivateKeys {
  std::string file, cached;
};
inline PrivateKeys private_keys(const std::string &root) {
  PrivateKeys k;
  const std::string f = vn_e2e::slurp(root + "/var/vn/cfg/vn_has.qkf");
  if (f.size() > 8) k.file = f.substr(8);
  sec_buffer_desc t{0, nullptr};
  if (sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 2, 1, &t) == 0 && t.length > 8)
    k.cached.assign(static_cast<const char *>(t.value) + 8, static_cast<size_t>(t.length - 8));
  sec_release_host_token(&t);
  return k;
}

// None of the secrets is in the daemon's trace (which holds something) or its error log.
inline void expect_logs_hold_none(const std::string &root, const std::vector<std::string> &secrets) {
  const std::string trace = vn_e2e::slurp(root + "/var/vn/IW/log/vnsec/vnguardd/trace");
  ASSERT_GT(trace.size(), 0u);
  const std::string logs = trace + vn_e2e::slurp(root + "/var/adm/ffdc/errlog");
  for (size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(holds(logs, secrets[i])) << "secret " << i;
}

// Two hosts: each a vnguardd in network, host-name and mount namespaces of its own (its name,
// its /etc/hosts, a veth address), each trusted host list holding the other's key. Each test
// program gives its hosts names and a subnet of their own, so that the programs run side by side.
class TwoHosts : public ::testing::Test {
 protected:
  struct Host {
    std::string name, addr, root, ns;
    pid_t pid = 0;
  };
  // The hosts are <host>a and <host>b, in namespaces <ns>A and <ns>B joined by the links <link>A
  // and <link>B, at <subnet>1 and <subnet>2 (each name ends in this process's number).
  struct Names {
    const char *host, *ns, *link, *subnet;
  };
  explicit TwoHosts(Names n) : names_(n) {}
  // A host's run-root files besides its /etc/hosts: folders, vnguardd.cfg and the like.
  virtual void fill_root(const std::string &root) = 0;

  void SetUp() override {
    if (geteuid() != 0 || vn_e2e::sh("ip netns list").code != 0) GTEST_SKIP() << "needs root and ip netns";
    const std::string tag = std::to_string(getpid() % 100000);
    const std::string host = names_.host, ns = names_.ns, link = names_.link, subnet = names_.subnet;
    const std::string links[2] = {link + "A" + tag, link + "B" + tag};
    hosts_[0] = {host + "a" + tag, subnet + "1", "", ns + "A" + tag};
    hosts_[1] = {host + "b" + tag, subnet + "2", "", ns + "B" + tag};
    std::string etc_hosts = "127.0.0.1 localhost\n";
    for (Host &h : hosts_) etc_hosts += h.addr + " " + h.name + "\n";
    for (Host &h : hosts_) {
      h.root = made_[&h - hosts_].make("vn-hba2h-", vn_test::RunRoot::Env::kLeave);
      ASSERT_FALSE(h.root.empty());
      chmod(h.root.c_str(), 0755);
      fill_root(h.root);
      std::error_code ec;
      std::filesystem::create_directories(h.root + "/etc", ec);
      std::ofstream(h.root + "/etc/hosts") << etc_hosts;
      ASSERT_EQ(vn_e2e::sh("ip netns add " + h.ns).code, 0);
      made_ns_ = true;
    }
    vn_e2e::Cmd v = vn_e2e::sh("ip link add " + links[0] + " netns " + hosts_[0].ns + " type veth peer name " + links[1] +
                               " netns " + hosts_[1].ns);
    ASSERT_EQ(v.code, 0) << v.out;
    for (int i = 0; i < 2; ++i) {
      Host &h = hosts_[i];
      vn_e2e::Cmd c = vn_e2e::sh("ip -n " + h.ns + " addr add " + h.addr + "/24 dev " + links[i] + " && ip -n " + h.ns +
                                 " link set " + links[i] + " up && ip -n " + h.ns + " link set lo up");
      ASSERT_EQ(c.code, 0) << c.out;
      h.pid = start_guardd(h.root, [&](const std::string &cmd) { return in(h, cmd); });
      ASSERT_TRUE(vn_e2e::eventually([&] {
        return access((h.root + "/var/vn/cfg/vn_has.thl").c_str(), R_OK) == 0 &&
               access((h.root + "/var/vn/IW/soc/vncas/server/.vncassrv").c_str(), F_OK) == 0;
      }));
    }
    // Each list takes the other host's public key under its name.
    for (int i = 0; i < 2; ++i) {
      const Host &me = hosts_[i], &peer = hosts_[1 - i];
      std::string tok = vn_e2e::slurp(peer.root + "/var/vn/cfg/vn_has.pkf");
      sec_buffer_desc t{static_cast<int32_t>(tok.size()), tok.data()};
      setenv("VN_ROOT", me.root.c_str(), 1);
      ASSERT_EQ(sec_store_host_token(peer.name.c_str(), &t), 0);
      kill(me.pid, SIGHUP);
    }
  }
  void TearDown() override {
    for (Host &h : hosts_) {
      stop_guardd(h.pid);
      if (!h.root.empty()) vn_e2e::end_processes_of_root(h.root);
      if (made_ns_) vn_e2e::sh("ip netns del " + h.ns + " 2>/dev/null");
    }
    unsetenv("VN_ROOT");
  }
  // A command inside a host's namespaces, with its name and its /etc/hosts.
  static std::string in(const Host &h, const std::string &cmd) {
    return "ip netns exec " + h.ns + " unshare --uts --mount sh -c 'mount --bind " + h.root +
           "/etc/hosts /etc/hosts && hostname " + h.name + " && " + cmd + "'";
  }

  vn_test::RunRoot made_[2];
  Host hosts_[2];
  bool made_ns_ = false;

 private:
  Names names_;
};

}  // namespace hba_test

#endif
