// A test's private run root: a fresh folder under /tmp that VN_ROOT names while it lives, and the
// controller master in it for the tests that need one. What it made goes however the test ends:
// through the destructor after a failed assertion, through an exit handler when a failed internal
// check calls exit() past every destructor. A forked child leaves its parent's root alone.
#ifndef VN_TEST_ROOT_H
#define VN_TEST_ROOT_H

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vn_e2e.h"

namespace vn_test {

namespace detail {

// The roots this process still has, for the exit handler: fixed room, as exit() may come from
// anywhere (no allocation there).
struct Live {
  char dir[256];
  pid_t owner;
};
inline constexpr int kLive = 64;
inline Live *live() {
  static Live slots[kLive];
  static const bool registered = std::atexit([] {
    for (Live &l : slots) {
      if (!l.dir[0] || l.owner != getpid()) continue;
      vn_e2e::remove_rm_segments(l.dir);
      std::error_code ec;
      std::filesystem::remove_all(l.dir, ec);
      l.dir[0] = 0;
    }
  }) == 0;
  (void)registered;
  return slots;
}
inline void hold(const std::string &dir) {
  for (Live *l = live(); l != live() + kLive; ++l)
    if (!l->dir[0]) {
      std::snprintf(l->dir, sizeof l->dir, "%s", dir.c_str());
      l->owner = getpid();
      return;
    }
}
inline void release(const std::string &dir) {
  for (Live *l = live(); l != live() + kLive; ++l)
    if (l->dir[0] && dir == l->dir) l->dir[0] = 0;
}

}  // namespace detail

class RunRoot {
 public:
  // Whether the test process itself runs under the root, or only the commands it starts do.
  enum class Env { kSet, kLeave };
  // /tmp, or memory where the machine has it (/dev/shm): writers that refuse a file system over
  // 95% full meet no shared build disk there.
  enum class Place { kTmp, kMemory };

  RunRoot() = default;
  explicit RunRoot(const std::string &name, Env env = Env::kSet) { make(name, env); }
  RunRoot(const RunRoot &) = delete;
  RunRoot &operator=(const RunRoot &) = delete;
  ~RunRoot() { remove(); }

  // Makes <place>/<name>XXXXXX (a root made earlier goes first) and, with Env::kSet, sets
  // VN_ROOT to it. Its path; "" when it could not be made.
  const std::string &make(const std::string &name, Env env = Env::kSet, Place place = Place::kTmp) {
    remove();
    std::error_code ec;
    const bool memory = place == Place::kMemory && std::filesystem::is_directory("/dev/shm", ec);
    std::string t = std::string(memory ? "/dev/shm/" : "/tmp/") + name + "XXXXXX";
    if (!mkdtemp(t.data())) return path_;
    path_ = t;
    owner_ = getpid();
    detail::hold(path_);
    if (env == Env::kSet) {
      const char *was = std::getenv("VN_ROOT");
      was_ = was ? std::optional<std::string>(was) : std::nullopt;
      set_env_ = true;
      setenv("VN_ROOT", path_.c_str(), 1);
    }
    return path_;
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  // The controller master of this root ("sxmmstr -t 10", found by VN_ROOT). True once it runs;
  // otherwise *out holds what it said.
  bool start_master(std::string *out = nullptr) {
    vn_e2e::Cmd r = vn_e2e::sh("VN_ROOT=" + path_ + " " + vn_e2e::bin("sxmmstr") + " -t 10");
    if (out) *out = r.out;
    ends_processes_ = true;
    return r.code == 0 && master() > 0;
  }
  // The master running now, from its pid file, however it was started (or restarted); 0: none.
  pid_t master() const {
    if (path_.empty()) return 0;
    pid_t m = std::atoi(vn_e2e::slurp(path_ + "/var/vn/sxm/sxmmstr.pid").c_str());
    if (m <= 0 || !vn_e2e::alive(m)) return 0;
    std::string comm = vn_e2e::slurp("/proc/" + std::to_string(m) + "/comm");
    return comm.rfind("sxmmstr", 0) == 0 ? m : 0;
  }
  // SIGTERM to the master, which stops what it runs; SIGKILL when it has not ended in 10 s.
  void stop_master() {
    pid_t m = master();
    if (m <= 0) return;
    ends_processes_ = true;
    kill(m, SIGTERM);
    if (!vn_e2e::eventually([&] { return !vn_e2e::alive(m); })) kill(m, SIGKILL);
  }
  // Removal ends first whatever still runs under the root (processes whose environment names
  // it): what a test started there outside the master.
  void ends_processes() { ends_processes_ = true; }

  // Stops the master and what runs under the root, removes the segments its key files name and
  // the folder, and gives VN_ROOT the value it had before. True when no folder is left.
  bool remove() {
    if (path_.empty()) return true;
    if (owner_ != getpid()) return false;  // a forked child: the parent's to remove
    stop_master();
    if (ends_processes_) vn_e2e::end_processes_of_root(path_);
    vn_e2e::remove_rm_segments(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    bool gone = !std::filesystem::exists(path_, ec);
    detail::release(path_);
    if (set_env_) {
      if (was_)
        setenv("VN_ROOT", was_->c_str(), 1);
      else
        unsetenv("VN_ROOT");
    }
    path_.clear();
    set_env_ = ends_processes_ = false;
    was_.reset();
    return gone;
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
  bool set_env_ = false;
  bool ends_processes_ = false;
  std::optional<std::string> was_;
};

}  // namespace vn_test

#endif
