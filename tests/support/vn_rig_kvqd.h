// kvqd on the multi-node rig: what a broker needs on a node besides the rig's domain files
// (the class-id file, one compiled class, an ACL file, its peer-domain table) and its
// definition under the node's sxmmstr; its long status and domain status through sxmctl.
// The rig gives node i the identifier 0x76726967000000ii and corosync number i.
#ifndef VN_RIG_KVQD_H
#define VN_RIG_KVQD_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "vn/di.h"
#include "vn_e2e.h"

namespace vn_rig_kvqd {

struct Rig {
  std::string dir;  // the rig folder
  std::string script;  // scripts/rig

  int nodes() const { return std::atoi(vn_e2e::slurp(dir + "/nodes").c_str()); }
  // The domain's nodes 1..members() (the rig's machines beside the domain are the others).
  int members() const {
    const std::string m = vn_e2e::slurp(dir + "/members");
    return m.empty() ? nodes() : std::atoi(m.c_str());
  }
  std::string root(int i) const { return dir + "/n" + std::to_string(i) + "/root"; }
  std::string domain() const {
    std::string d = vn_e2e::slurp(dir + "/domain");
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    return d;
  }
  static uint64_t node_id(int i) { return 0x7672696700000000ull + static_cast<uint64_t>(i); }
  std::string table_path(int i) const { return root(i) + "/var/vn/" + domain() + "/cfg/vnkvq.srcntbl"; }
  std::string run(const std::string& args) const { return script + " -d " + dir + " " + args; }

  // sxmctl of node i (it reaches the node's sxmmstr through the run root).
  vn_e2e::Cmd ctl(int i, const std::string& args) const {
    return vn_e2e::sh("VN_ROOT=" + root(i) + " " + vn_e2e::bin("sxmctl") + " " + args);
  }
  std::string long_status(int i) const { return ctl(i, "status -l kvqd").out; }
  std::string domain_status(int i) const { return ctl(i, "request kvqd 262").out; }
  bool active(int i) const { return ctl(i, "status kvqd").out.find("active") != std::string::npos; }

  // Node i's peer-domain table listing the given nodes under their corosync numbers.
  bool write_table(int i, const std::set<int>& members, const std::string& suffix = "") const {
    vn::di::Table t;
    t.type = vn::di::kPeerNodes;
    for (int j : members) {
      vn::di::OwnedEntry e;
      e.node_id = node_id(j);
      e.node_number = static_cast<uint16_t>(j);
      e.names = {std::string("n").append(std::to_string(j))};
      t.add(e);
    }
    return vn::di::write_table_file(table_path(i) + (suffix.empty() ? "" : "." + suffix), t) == 0;
  }
  std::set<int> all_nodes() const {
    std::set<int> s;
    for (int i = 1; i <= members(); ++i) s.insert(i);
    return s;
  }

  // Once per node: the files and the definition (restarted by the controller, as in
  // production; "-d gsi=1" traces the group).
  bool prepare(int i) const {
    const std::string r = root(i);
    if (access((r + "/kvqd.ready").c_str(), F_OK) == 0) return true;
    if (vn_e2e::sh("mkdir -p " + r + "/usr/sbin/vorn/cfg/rmdefs " + r + "/var/vn/cfg && cp " +
                   vn_e2e::source("classdefs/vn_class_ids") + " " + r + "/usr/sbin/vorn/cfg/vn_class_ids").code != 0)
      return false;
    std::ofstream(r + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rw\n";
    // A broker starts only with class definitions to serve.
    if (vn_e2e::sh(vn_e2e::bin("vqcfg") + " -n " + vn_e2e::source("classdefs/VN.TestTypes.cdefsrc") + " " + r +
                   "/usr/sbin/vorn/cfg/rmdefs/VN.TestTypes.cdef").code != 0)
      return false;
    if (!write_table(i, all_nodes())) return false;
    const std::string nd = dir + "/n" + std::to_string(i);
    if (ctl(i, "add kvqd " + script + " -a 'node-exec " + nd + " " + vn_e2e::bin("kvqd") + " -d gsi=1' -r yes").code != 0)
      return false;
    std::ofstream(r + "/kvqd.ready") << "1\n";
    return true;
  }
};

inline bool member(const std::string& ls) { return ls.find("Daemon is a member of the peer domain") != std::string::npos; }
inline int peer_count(const std::string& ls) {
  std::smatch m;
  static const std::regex r("Peer domain node count:  ([0-9]+)");
  return std::regex_search(ls, m, r) ? std::atoi(m[1].str().c_str()) : -1;
}

}  // namespace vn_rig_kvqd

#endif
