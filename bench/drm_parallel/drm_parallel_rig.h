// The rig of 5 nodes the rows of drm_parallel_bench share: up at the first row that asks, this
// process (its main thread, where the rows run) in node 1's namespaces; down at the program's end.
#ifndef VN_DRM_PARALLEL_RIG_H
#define VN_DRM_PARALLEL_RIG_H

#include <string>

#include "vn_rig.h"

namespace drm_parallel {

constexpr int kNodes = 5;

struct BenchRig {
  vn_rig::Own own;
  bool tried = false, ok = false;
  std::string why;

  // Node `node`'s address on link `link`.
  std::string addr(int node, int link) const {
    std::string net = vn_e2e::slurp(own.dir() + "/net");
    while (!net.empty() && net.back() == '\n') net.pop_back();
    return "10." + net + "." + std::to_string(link) + "." + std::to_string(node);
  }
};

inline BenchRig& rig() {
  static BenchRig r;
  if (!r.tried) {
    r.tried = true;
    if (!r.own.up(VN_SOURCE_DIR_STR, kNodes))
      r.why = "no rig (root, network namespaces and corosync needed)";
    else if (!r.own.enter(1))
      r.why = "cannot enter node 1";
    else
      r.ok = true;
  }
  return r;
}

}  // namespace drm_parallel

#endif
