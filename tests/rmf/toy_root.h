// The toy manager's files in a run root: the class id, an ACL that lets unauthenticated clients
// do everything, the class definition compiled by vqcfg and the ".mdef" with the controller's
// sxmctl, this user and the idle time given. Shared by the toy's tests and benchmarks under kvqd.
#ifndef VN_TESTS_RMF_TOY_ROOT_H
#define VN_TESTS_RMF_TOY_ROOT_H

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace toy_root {

constexpr char kClass[] = "ZRQ.RMToy";
constexpr char kRm[] = "ZRQ.ToyRM";

// False, with the step that failed in `why`, when something could not be made.
inline bool install(const std::string &root, const std::string &bin_dir, const std::string &src_dir, int idle,
                    std::string &why) {
  const std::string cfg = root + "/usr/sbin/vorn/cfg", defs = cfg + "/rmdefs";
  if (std::system(("mkdir -p " + defs + " " + root + "/var/vn/cfg " + root + "/var/tmp").c_str()) != 0) {
    why = "mkdir";
    return false;
  }
  std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
  std::ofstream(cfg + "/vn_class_ids") << kClass << " 32\n";
  const std::string compile = bin_dir + "/vqcfg -n " + src_dir + "/tests/rmf/" + kClass + ".cdefsrc " + defs + "/" +
                              kClass + ".cdef >/dev/null 2>&1";
  if (std::system(compile.c_str()) != 0) {
    why = "vqcfg";
    return false;
  }
  std::ifstream in(src_dir + "/tests/rmf/" + kRm + ".mdef");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string mdef = ss.str();
  const passwd *pw = getpwuid(getuid());
  mdef = std::regex_replace(mdef, std::regex("@SXMCTL@"), bin_dir + "/sxmctl");
  mdef = std::regex_replace(mdef, std::regex("UserName=root"), std::string("UserName=") + (pw ? pw->pw_name : "root"));
  mdef = std::regex_replace(mdef, std::regex("ShutdownIdleTime=\\d+"), "ShutdownIdleTime=" + std::to_string(idle));
  if (mdef.empty() || !(std::ofstream(defs + "/" + kRm + ".mdef") << mdef)) {
    why = "the .mdef";
    return false;
  }
  return true;
}

}  // namespace toy_root

#endif
