// The broker in a test's private run root: its files (the class-id file, test classes, the ACL
// file, the fake manager of tests/rm) and kvqd under the root's controller master.
#ifndef VN_TEST_KVQD_H
#define VN_TEST_KVQD_H

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_test_root.h"

namespace vn_test {

// sxmctl of the root's master.
inline vn_e2e::Cmd ctl(const RunRoot &root, const std::string &args) {
  return vn_e2e::sh("VN_ROOT=" + root.path() + " " + vn_e2e::bin("sxmctl") + " " + args);
}

// `sxmctl start name`; *pid the pid it reported, 0 when it reported none.
inline vn_e2e::Cmd start(const RunRoot &root, const std::string &name, pid_t *pid = nullptr) {
  vn_e2e::Cmd r = ctl(root, "start " + name);
  size_t p = r.out.find("(pid ");
  if (pid) *pid = p == std::string::npos ? 0 : std::atoi(r.out.c_str() + p + 5);
  return r;
}

inline std::string rmdefs(const RunRoot &root) { return root.path() + "/usr/sbin/vorn/cfg/rmdefs"; }

// Class `cls` of classdefs/ compiled into the definitions folder (vqcfg with `flags`). No manager
// definition names a class key, so the test manager has key 0: the key range is widened to
// start at 0, so that this node serves the class.
inline vn_e2e::Cmd compile_class(const RunRoot &root, const std::string &cls, const std::string &flags = "") {
  const std::string src = root.path() + "/" + cls + ".cdefsrc";
  return vn_e2e::sh("sed 's/^\tFirstKey=1$/\tFirstKey=0/' " + vn_e2e::source("classdefs/" + cls + ".cdefsrc") + " > " + src +
                    " && " + vn_e2e::bin("vqcfg") + " -n " + flags + " " + src + " " + rmdefs(root) + "/" + cls + ".cdef");
}

inline void write_acls(const RunRoot &root, const std::string &text) {
  std::ofstream(root.path() + "/var/vn/cfg/vnkvq.acls", std::ios::trunc) << text;
}

// The installed tree a broker starts from: the definitions folder with `classes` compiled, the
// class-id file, and the configuration folder with the ACL file `acls`. False (what failed in
// *out) when a step failed.
inline bool install_broker(const RunRoot &root, const std::vector<std::string> &classes, const std::string &acls,
                           std::string *out) {
  vn_e2e::Cmd r = vn_e2e::sh("mkdir -p " + rmdefs(root) + " " + root.path() + "/var/vn/cfg && cp " +
                             vn_e2e::source("classdefs/vn_class_ids") + " " + root.path() + "/usr/sbin/vorn/cfg/vn_class_ids");
  for (size_t i = 0; r.code == 0 && i < classes.size(); ++i) r = compile_class(root, classes[i]);
  *out = r.out;
  if (r.code != 0) return false;
  write_acls(root, acls);
  return true;
}

// The manager of the test classes: tests/rm/fakerm.py with the given script (written as
// script.json in the root), started by the broker on the first command.
inline void fake_rm(const RunRoot &root, const std::string &script, const std::string &log) {
  const std::string r = root.path();
  std::ofstream(r + "/script.json", std::ios::trunc) << script;
  std::ofstream(rmdefs(root) + "/VN.TestRM.mdef", std::ios::trunc)
      << "ResourceManager\n\tClassKey=1\n\tStartTime=30\n\tStartCommand=\"/usr/bin/python3 " << vn_e2e::source("tests/rm/fakerm.py")
      << " --root " << r << " --name VN.TestRM --script " << r << "/script.json --log " << log
      << "\"\n\tStopCommand=/bin/true\n";
}

// kvqd defined under the master as `name`, with `args`, never restarted by it.
inline vn_e2e::Cmd add_kvqd(const RunRoot &root, const std::string &name = "kvqd", const std::string &args = "") {
  return ctl(root, "add " + name + " " + vn_e2e::bin("kvqd") + (args.empty() ? "" : " -a '" + args + "'") + " -r no");
}

// Whether the broker `name` serves requests: its long status holds its counters.
inline bool serves(const RunRoot &root, const std::string &name = "kvqd") {
  return ctl(root, "status -l " + name).out.find("Internal Daemon Counters") != std::string::npos;
}

}  // namespace vn_test

#endif
