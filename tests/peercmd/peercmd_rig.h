// Brokers on the rig with managers behind them: per node a kvqd under the node's sxmmstr with a
// private run root, the fake manager (VN.TestRM: VN.TestTypes, subdivided, and VN.TestGlobal,
// globalized) as a subsystem the broker starts from its ".mdef", and the real sensor manager
// ZRQ.GaugeRMd from its installed ".mdef". Commands run inside a node through `rig exec`.
#ifndef PEERCMD_RIG_H
#define PEERCMD_RIG_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace peercmd {

using Clock = std::chrono::steady_clock;

inline std::string installed() {
  const char* d = std::getenv("VN_INSTALLED_DIR");
  return d ? d : "";
}

struct Brokers {
  vn_rig_kvqd::Rig rig;

  Brokers() {
    rig.dir = vn_rig::dir();
    rig.script = vn_e2e::source("scripts/rig");
  }
  std::string root(int i) const { return rig.root(i); }
  std::string nd(int i) const { return rig.dir + "/n" + std::to_string(i); }

  // The fake manager's script: ready at once (the broker's first messages may share a stream
  // with its answer), then answer for an hour with two resources per class, their handles
  // carrying node i's identifier.
  static std::string fakerm_script(int i) {
    return "[{\"send\": \"manager.2002.none\"}, {\"answer\": 3600, \"handles\": 2, \"node_id\": " +
           std::to_string(vn_rig_kvqd::Rig::node_id(i)) + "}]";
  }

  // Files and definitions of node i (once); `kvqd` false leaves the broker out (the node is
  // played by another program).
  bool prepare(int i, bool kvqd = true) const {
    const std::string r = root(i);
    if (access((r + "/peercmd.ready").c_str(), F_OK) == 0) return true;
    const std::string cfg = r + "/usr/sbin/vorn/cfg";
    const std::string inst = installed() + "/usr/sbin/vorn/cfg";
    std::string cmd = "mkdir -p " + cfg + "/rmdefs " + r + "/usr/sbin/vorn/bin " + r + "/var/vn/cfg " + r + "/var/tmp && cp " +
                      inst + "/vn_class_ids " + cfg + "/vn_class_ids && cp " + inst + "/rmdefs/ZRQ.Sensor.cdef " +
                      inst + "/rmdefs/ZRQ.GaugeRM.mdef " + cfg + "/rmdefs/ && ln -sf " + vn_e2e::bin("sxmctl") + " " +
                      r + "/usr/sbin/vorn/bin/sxmctl";
    for (const char* c : {"VN.TestTypes", "VN.TestGlobal"})
      cmd += " && " + vn_e2e::bin("vqcfg") + " -n " + vn_e2e::source(std::string("classdefs/") + c + ".cdefsrc") + " " +
             cfg + "/rmdefs/" + c + ".cdef";
    if (vn_e2e::sh(cmd).code != 0) return false;
    std::ofstream(r + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    std::ofstream(cfg + "/rmdefs/VN.TestRM.mdef") << "ResourceManager\n\tClassKey=1\n"
                                                     "\tStartCommand=\"/usr/sbin/vorn/bin/sxmctl start fakerm\"\n"
                                                     "\tStopCommand=\"/usr/sbin/vorn/bin/sxmctl stop fakerm\"\n"
                                                     "\tStartTime=30\n\tUserName=root\n";
    std::ofstream(r + "/fakerm.json") << fakerm_script(i);
    if (!rig.write_table(i, rig.all_nodes())) return false;
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string fake = python + " " + vn_e2e::source("tests/rm/fakerm.py") + " --root " + r +
                             " --name VN.TestRM --script " + r + "/fakerm.json --log " + r + "/fakerm.log";
    for (const char* name : {"fakerm", "ZRQ.GaugeRM", "kvqd"}) rig.ctl(i, std::string("remove ") + name);
    if (rig.ctl(i, "add fakerm " + rig.script + " -a 'node-exec " + nd(i) + " " + fake + "' -r no").code != 0) return false;
    if (rig.ctl(i, "add ZRQ.GaugeRM " + rig.script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("ZRQ.GaugeRMd") +
                       "' -r no")
            .code != 0)
      return false;
    if (kvqd && rig.ctl(i, "add kvqd " + rig.script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("kvqd") +
                              " -d gsi=1 -d pci=1' -r yes")
                        .code != 0)
      return false;
    std::ofstream(r + "/peercmd.ready") << "1\n";
    return true;
  }

  bool ready(int i) const { return rig.long_status(i).find("Internal Daemon Counters") != std::string::npos; }

  // Brokers on the given nodes started and members of the peer group with `peers` members
  // in their view; false after 90 s.
  bool start(const std::set<int>& nodes, int peers) const {
    for (int i : nodes) {
      if (!prepare(i)) return false;
      if (!rig.active(i)) rig.ctl(i, "start kvqd");
    }
    return vn_e2e::eventually(
        [&] {
          for (int i : nodes) {
            const std::string ls = rig.long_status(i);
            if (!vn_rig_kvqd::member(ls) || vn_rig_kvqd::peer_count(ls) != peers ||
                ls.find("Peer messaging: peer domain started") == std::string::npos)
              return false;
          }
          return true;
        },
        90000);
  }

  // A command in node i: its programs from the build, peer-domain scope unless given.
  vn_e2e::Cmd run(int i, const std::string& args, const std::string& scope = "2") const {
    return vn_e2e::sh(rig.run("exec " + std::to_string(i) + " env VN_MANAGEMENT_SCOPE=" + scope + " " + args));
  }
  vn_e2e::Cmd tool(int i, const std::string& prog, const std::string& args, const std::string& scope = "2") const {
    return run(i, "timeout 120 " + vn_e2e::bin(prog.c_str()) + " " + args, scope);
  }

  std::string log(int i) const { return vn_e2e::slurp(root(i) + "/var/vn/IW/log/vq/default"); }

  // What a run leaves: brokers and managers stopped, their segments removed.
  void stop_all() const {
    for (int i = 1; i <= rig.nodes(); ++i) {
      rig.ctl(i, "stop kvqd");
      rig.ctl(i, "stop fakerm");
      rig.ctl(i, "stop ZRQ.GaugeRM");
    }
    for (int i = 1; i <= rig.nodes(); ++i) {
      vn_e2e::eventually([&] { return !rig.active(i); }, 15000);
      vn_e2e::remove_rm_segments(root(i));
    }
  }
};

// The text form of the first resource handle of a class (VN.TestTypes unless given; VN.TestGlobal
// is 0x21) that node i's fake manager hands out: the class with the node-identifier mark, the
// node's identifier, then 100.
inline std::string fake_handle(int i, unsigned cls = 0x20) {
  char b[80];
  const uint64_t id = vn_rig_kvqd::Rig::node_id(i);
  std::snprintf(b, sizeof b, "0x%04x 0x0000 0x%08x 0x%08x 0x00000000 0x00000064", 0x4000u | cls,
                static_cast<unsigned>(id >> 32), static_cast<unsigned>(id & 0xffffffffu));
  return b;
}

// Node i's broker trace as text.
inline std::string trace(const Brokers& b, int i) {
  return vn_e2e::sh("VN_ROOT=" + b.root(i) + " " + vn_e2e::bin("tracereport") + " " + b.root(i) + "/var/vn/IW/log/vq/trace").out;
}

// Starts a client command in node i off the pipe sh() reads (or sh() waits for it to end): its
// output, then "exit" and its exit status, go to `out`.
inline void start_client(const Brokers& b, int i, const std::string& prog, const std::string& args, const std::string& out) {
  const std::string cmd = b.rig.run("exec " + std::to_string(i) + " env VN_MANAGEMENT_SCOPE=2 timeout 120 " +
                                    vn_e2e::bin(prog.c_str()) + " " + args) + " >" + out + " 2>&1; echo exit $? >>" + out;
  vn_e2e::sh("(" + cmd + ") </dev/null >/dev/null 2>&1 &");
}

// Whether a client started with start_client has ended.
inline bool ended(const std::string& out) { return std::regex_search(vn_e2e::slurp(out), std::regex("(^|\n)exit [0-9]+\n$")); }

// A request to node i's fake manager over its control socket; its one-line answer ("" when the
// manager does not answer).
inline std::string fakerm_ctl(const std::string& root, const std::string& json) {
  return vn_e2e::sh("printf '%s\\n' '" + json + "' | timeout 5 python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX);"
                    "s.connect('" + root + "/fakerm.ctl'); s.sendall(sys.stdin.buffer.read()); print(s.recv(4096).decode())\"")
      .out;
}

// Node i's fake manager keeps every get-attributes from now on (true when it says so).
inline bool hold_gets(const Brokers& b, int i) {
  return fakerm_ctl(b.root(i), "{\"op\": \"hold\", \"codes\": [16403]}").find("true") != std::string::npos;
}

// Whether node i's fake manager keeps a command now (asking again keeps the same codes held).
inline bool keeps_one(const Brokers& b, int i) {
  return std::regex_search(fakerm_ctl(b.root(i), "{\"op\": \"hold\", \"codes\": [16403]}"), std::regex("\"held\": [1-9]"));
}

// Node i's fake manager answers a get-attributes on a resource of the class with "served by the
// node of this identifier" from now on; 0: it serves them itself again.
inline bool served_on(const Brokers& b, int i, unsigned cls, uint64_t node_id) {
  const std::string node = node_id ? std::to_string(node_id) : "null";
  return fakerm_ctl(b.root(i), "{\"op\": \"elsewhere\", \"class\": " + std::to_string(cls) + ", \"node_id\": " + node + "}")
             .find("true") != std::string::npos;
}

// A program in a rig node with a pipe to its standard input and its output in a file.
class NodeProc {
 public:
  bool start(const std::string& rig_script, const std::string& rig_dir, int node, const std::string& cmd,
             const std::string& out) {
    out_ = out;
    int p[2];
    if (pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[0], 0);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      close(p[1]);
      execl("/bin/sh", "sh", "-c", (rig_script + " -d " + rig_dir + " exec " + std::to_string(node) + " " + cmd).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[0]);
    in_ = p[1];
    return pid_ > 0;
  }
  void send(const std::string& line) const {
    const std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  std::string output() const { return vn_e2e::slurp(out_); }
  // Waits for a line of output matching `re` (searched in the whole output).
  bool expect(const std::string& re, int ms = 20000) const {
    const std::regex r(re);
    return vn_e2e::eventually([&] { return std::regex_search(output(), r); }, ms);
  }
  void stop() {
    if (in_ >= 0) {
      send("quit");
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      int st;
      if (!vn_e2e::eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
  }
  ~NodeProc() { stop(); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_;
};

using vn_rig::token_s;

// How long a lost node may take to show in a broker's peer group: a fault that only the ring
// notices waits for the token's loss and the consensus (2.2 tokens with token_coefficient 0) and
// the ring's sync (two more); the failure leave is one proposal and one vote round, each within
// a token.
inline double loss_bound(const std::string& rig_dir, bool ring) {
  const double t = token_s(rig_dir);
  return (ring ? 2.2 * t + 2 * t : t) + 2 * t;
}

// Lines of a command's output, trimmed, empty ones dropped.
inline std::multiset<std::string> lines(const std::string& out) {
  std::multiset<std::string> s;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
    size_t a = l.find_first_not_of(' ');
    if (a != std::string::npos) s.insert(l.substr(a));
  }
  return s;
}

}  // namespace peercmd

#endif
