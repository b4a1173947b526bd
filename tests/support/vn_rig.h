// The multi-node rig as tests see it: its folder comes from VN_RIG_DIR (set by the CTest
// fixture that brought it up); its verbs run through scripts/rig.
#ifndef VN_RIG_H
#define VN_RIG_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <vector>

#include "vn_e2e.h"

namespace vn_rig {

inline std::string dir() {
  const char* d = std::getenv("VN_RIG_DIR");
  return d ? d : "";
}
inline bool up() { return !dir().empty() && access((dir() + "/tag").c_str(), F_OK) == 0; }
inline std::string cmd(const std::string& args) {
  return vn_e2e::source("scripts/rig") + " -d " + dir() + " " + args;
}
inline vn_e2e::Cmd run(const std::string& args) { return vn_e2e::sh(cmd(args)); }

// Node i's corosync.conf, as its vntpvs wrote it into the run root.
inline std::string corosync_conf(const std::string& rig_dir, int node) {
  std::string id = vn_e2e::slurp(rig_dir + "/domain");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return rig_dir + "/n" + std::to_string(node) + "/root/var/vn/" + id + "/run/vntpvs/corosync.conf";
}

// The rig's totem token timeout in seconds.
inline double token_s(const std::string& rig_dir) {
  const std::string conf = vn_e2e::slurp(corosync_conf(rig_dir, 1));
  size_t p = conf.find("token: ");
  return p == std::string::npos ? 1.0 : std::atoi(conf.c_str() + p + 7) / 1000.0;
}

// A program run in a node through the rig's exec, its standard output and error in the file
// `out`, its input a pipe it reads until that closes. The exec chain (rig, nsenter, env)
// replaces itself, so the child is the program.
class Program {
 public:
  Program(int node, const std::string& prog, const std::vector<std::string>& args, std::string out)
      : out_(std::move(out)) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(o, 1);
      dup2(o, 2);
      std::string rigp = vn_e2e::source("scripts/rig"), d = dir(), n = std::to_string(node);
      std::vector<const char*> av = {rigp.c_str(), "-d", d.c_str(), "exec", n.c_str(), prog.c_str()};
      for (auto& a : args) av.push_back(a.c_str());
      av.push_back(nullptr);
      execv(rigp.c_str(), const_cast<char* const*>(av.data()));
      _exit(127);
    }
    close(in[0]);
    to_ = in[1];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    stop();
    unlink(out_.c_str());
  }
  // Closes its input (the program's sign to leave), waits up to 5 s, then kills it.
  void stop() {
    if (to_ >= 0) {
      close(to_);
      to_ = -1;
    }
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string output() const { return vn_e2e::slurp(out_); }
  void say(const std::string& line) {
    std::string l = line + "\n";
    if (to_ >= 0 && write(to_, l.data(), l.size()) < 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::string out_;
};

// A rig of a program's own (benchmarks): brought up under a fresh folder, which `run` then
// names; this process enters a node's network and mount namespaces and run root, and leaves
// them again before the rig goes down.
class Own {
 public:
  // `form`: more arguments of the rig's up ("--bare").
  bool up(const std::string& source_dir, int nodes, const std::string& form = "") {
    char tmpl[] = "/tmp/vnbench-XXXXXX";
    if (geteuid() != 0 || !mkdtemp(tmpl)) return false;
    dir_ = std::string(tmpl) + "/rig";
    setenv("VN_RIG_DIR", dir_.c_str(), 1);
    script_ = source_dir + "/scripts/rig";
    return vn_e2e::sh(script_ + " -d " + dir_ + " up " + std::to_string(nodes) + (form.empty() ? "" : " " + form))
               .code == 0;
  }
  const std::string& dir() const { return dir_; }
  const std::string& script() const { return script_; }
  // CMD in node `node` (its output to /dev/null), through the rig's exec verb; its pid.
  pid_t spawn(int node, const std::vector<std::string>& cmd) const {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      std::string n = std::to_string(node);
      std::vector<const char*> argv = {script_.c_str(), "-d", dir_.c_str(), "exec", n.c_str()};
      for (auto& c : cmd) argv.push_back(c.c_str());
      argv.push_back(nullptr);
      execv(script_.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    return pid;
  }
  bool enter(int node) {
    int pid = std::atoi(vn_e2e::slurp(dir_ + "/n" + std::to_string(node) + "/root/var/vn/sxm/sxmmstr.pid").c_str());
    home_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    home_mnt_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    int net = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    int mnt = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = pid > 0 && net >= 0 && mnt >= 0 && setns(net, CLONE_NEWNET) == 0 && setns(mnt, CLONE_NEWNS) == 0;
    if (net >= 0) close(net);
    if (mnt >= 0) close(mnt);
    if (ok) setenv("VN_ROOT", (dir_ + "/n" + std::to_string(node) + "/root").c_str(), 1);
    return ok;
  }
  // Back home, where the namespaces and the bridge are named; the folder stays when the rig
  // could not be taken down, so that it still can be.
  void down() {
    if (home_net_ >= 0) setns(home_net_, CLONE_NEWNET);
    if (home_mnt_ >= 0) setns(home_mnt_, CLONE_NEWNS);
    if (dir_.empty()) return;
    if (vn_e2e::sh(script_ + " -d " + dir_ + " down").code == 0) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(dir_).parent_path(), ec);
    }
    dir_.clear();
  }

 private:
  std::string dir_, script_;
  int home_net_ = -1, home_mnt_ = -1;
};

}  // namespace vn_rig

#endif
