// A network namespace of the benchmark's own with `pairs` veth pairs, each end up with an IPv4
// address (10.<netA>.<i>.1/24 and 10.<netB>.<i>.1/24), entered by the calling thread; removed
// when the object goes. Needs root.
#ifndef VN_BENCH_NETNS_H
#define VN_BENCH_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vn_bench {

class VethNamespace {
 public:
  VethNamespace(const std::string& prefix, int pairs, int netA, int netB)
      : ns_(prefix + std::to_string(getpid())) {
    if (!sh("ip netns add " + ns_)) return;
    made_ = true;
    bool ok = sh("ip -n " + ns_ + " link set lo up");
    for (int i = 0; ok && i < pairs; ++i) {
      const std::string a = prefix + "a" + std::to_string(i), b = prefix + "b" + std::to_string(i);
      const std::string n = "." + std::to_string(i) + ".1/24 dev ";
      ok = sh("ip -n " + ns_ + " link add " + a + " type veth peer name " + b) &&
           sh("ip -n " + ns_ + " addr add 10." + std::to_string(netA) + n + a) &&
           sh("ip -n " + ns_ + " addr add 10." + std::to_string(netB) + n + b) &&
           sh("ip -n " + ns_ + " link set " + a + " up") && sh("ip -n " + ns_ + " link set " + b + " up");
    }
    if (!ok) return;
    const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~VethNamespace() {
    if (made_) sh("ip netns del " + ns_);
  }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;
  // Set up and entered.
  bool entered() const { return entered_; }

 private:
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string ns_;
  bool made_ = false, entered_ = false;
};

}  // namespace vn_bench

#endif
