// What the tests of vntpvs on the rig share: the nodes' run roots, sxmctl, the long status and
// corosync's own view (cmap, quorum).
#ifndef VN_TPVS_RIG_H
#define VN_TPVS_RIG_H

#include <cstdlib>
#include <regex>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using vn_e2e::Cmd;

inline Cmd rig(const std::string& args) { return vn_rig::run(args); }
inline std::string node_root(int i) { return vn_rig::dir() + "/n" + std::to_string(i) + "/root"; }
inline std::string domain() {
  std::string id = vn_e2e::slurp(vn_rig::dir() + "/domain");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}
inline std::string cfg(int i) { return node_root(i) + "/var/vn/" + domain() + "/cfg"; }
inline Cmd ctl(int i, const std::string& args) {
  return vn_e2e::sh("VN_ROOT=" + node_root(i) + " " + vn_e2e::bin("sxmctl") + " " + args + " 2>&1");
}
// Node i's machine list built again from its three input files, as the rig builds it.
inline Cmd build_list(int i) {
  const std::string c = "/var/vn/" + domain() + "/cfg/";
  return vn_e2e::sh("VN_ROOT=" + node_root(i) + " " + vn_e2e::bin("vntpvs") + " -b -i " + c + "tpvs.info -c " + c +
                    "cluster.info -t " + c + "topology.info -m " + c + "machine.lst 2>&1");
}
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
// One line of node i's long status ("Members:" -> "1 2 3").
inline std::string status_of(int i, const std::string& label) {
  std::string s = ctl(i, "status vntpvs -l").out;
  std::smatch m;
  if (!std::regex_search(s, m, std::regex("\n" + label + " +([^\n]*)"))) return "";
  return trimmed(m[1].str());
}
inline std::string cmap(int i) { return rig("exec " + std::to_string(i) + " corosync-cmapctl").out; }
inline std::string cmap_value(const std::string& all, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(all, m, std::regex("\n" + std::regex_replace(key, std::regex("\\."), "\\.") + " \\([a-z0-9]+\\) = ([^\n]*)")))
    return "";
  return m[1].str();
}
inline std::string ring_of(int i) {
  std::smatch m;
  std::string q = rig("exec " + std::to_string(i) + " corosync-quorumtool -s").out;
  return std::regex_search(q, m, std::regex("Ring ID: +([0-9a-f.]+)")) ? m[1].str() : "";
}
inline int nodes() { return std::atoi(vn_e2e::slurp(vn_rig::dir() + "/nodes").c_str()); }
inline bool all_joined() {
  std::string all;
  for (int i = 1; i <= nodes(); ++i) all += (i > 1 ? " " : "") + std::to_string(i);
  for (int i = 1; i <= nodes(); ++i)
    if (status_of(i, "Members:") != all) return false;
  return true;
}

}  // namespace

#endif
