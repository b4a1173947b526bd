// The multi-node rig as tests see it: its folder comes from VN_RIG_DIR (set by the CTest
// fixture that brought it up); its verbs run through scripts/rig.
#ifndef VN_RIG_H
#define VN_RIG_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// A rig of a program's own (benchmarks): brought up under a fresh folder, which `run` then
// names; this process enters a node's network and mount namespaces and run root, and leaves
// them again before the rig goes down.
class Own {
 public:
  bool up(const std::string& source_dir, int nodes) {
    char tmpl[] = "/tmp/vnbench-XXXXXX";
    if (geteuid() != 0 || !mkdtemp(tmpl)) return false;
    dir_ = std::string(tmpl) + "/rig";
    setenv("VN_RIG_DIR", dir_.c_str(), 1);
    script_ = source_dir + "/scripts/rig";
    return vn_e2e::sh(script_ + " -d " + dir_ + " up " + std::to_string(nodes)).code == 0;
  }
  const std::string& dir() const { return dir_; }
  const std::string& script() const { return script_; }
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
