// The multi-node rig as tests see it: its folder comes from VN_RIG_DIR (set by the CTest
// fixture that brought it up); its verbs run through scripts/rig.
#ifndef VN_RIG_H
#define VN_RIG_H

#include <unistd.h>

#include <cstdlib>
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

}  // namespace vn_rig

#endif
