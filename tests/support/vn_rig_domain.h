// The configuration daemon on the multi-node rig: per node the installed class definitions,
// the manager's definition and catalogue, kvqd and ZRQ.DomainRMd under the node's sxmmstr (both
// through the rig's node-exec, so the rig knows their pids), the broker's peer-domain table
// (preferred group leaders flagged 0x0100, as gsd reads them) and the domain's registry written
// by drmkit. What the tests read: kvqlist-api ZRQ.PeerNode (OpState, CritRsrcActive per node
// number), the daemon's long status, its error-log entries, protect.log.
#ifndef VN_RIG_DOMAIN_H
#define VN_RIG_DOMAIN_H

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "vn/di.h"
#include "vn_e2e.h"
#include "vn_rig_kvqd.h"

namespace vn_rig_domain {

constexpr const char* kSub = "ZRQ.DomainRM";

// How a node's registry is written (drmkit's options).
struct Registry {
  uint32_t version = 1;        // committed configuration version
  uint32_t quorum_type = 0;    // 0 Normal, 1 Quick, 2 Override, 3 TRELS
  std::set<int> quorum_nodes;  // empty: every node
  std::set<int> preferred;     // IsPreferredGSGL (and the table's 0x0100)
  uint32_t crit_method = 1;    // the class's CritRsrcProtMethod
};

// What node i's listing of ZRQ.PeerNode says of node j.
struct NodeView {
  int op_state = -1;
  int crit = -1;
};

struct Rig : vn_rig_kvqd::Rig {
  static Rig of_env() {
    Rig r;
    const char* d = std::getenv("VN_RIG_DIR");
    r.dir = d ? d : "";
    r.script = vn_e2e::source("scripts/rig");
    return r;
  }
  bool up() const { return !dir.empty() && access((dir + "/tag").c_str(), F_OK) == 0; }
  std::string word(const std::string& file) const {
    std::string s = vn_e2e::slurp(dir + "/" + file);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string tag() const { return word("tag"); }
  int net() const { return std::atoi(word("net").c_str()); }
  int links() const { return std::atoi(word("links").c_str()); }
  static std::string installed() {
    const char* e = std::getenv("VN_INSTALLED_ROOT");
    return e ? e : vn_e2e::bin("../root");
  }
  // The daemon with the rig's online share (tests/support/drm_rig_daemon.cpp).
  static std::string daemon() {
    const char* e = std::getenv("VN_DRM_DAEMON");
    return e ? e : vn_e2e::bin("../tests/rig/ZRQ.DomainRMd");
  }
  static std::string kit() {
    const char* e = std::getenv("VN_DRMKIT");
    return e ? e : vn_e2e::bin("../tests/drmkit");
  }
  std::string env(int i) const { return "VN_ROOT=" + root(i) + " "; }
  vn_e2e::Cmd in_root(int i, const std::string& cmd) const { return vn_e2e::sh(env(i) + cmd); }
  // Node i's own listing of a class attribute of ZRQ.PeerNode, a number or a name without its
  // quotes ("" when it does not answer).
  std::string class_value(int i, const std::string& attr) const {
    vn_e2e::Cmd c = in_root(i, "VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqlist-api") + " -i -c ZRQ.PeerNode::" + attr);
    std::smatch m;
    static const std::regex value("\"?([-A-Za-z0-9_.]+)\"?\\s*$");
    return c.code == 0 && std::regex_search(c.out, m, value) ? m[1].str() : "";
  }
  vn_e2e::Cmd rig(const std::string& args) const { return vn_e2e::sh(run(args)); }

  // The broker's peer-domain table of node i: every node, the preferred ones flagged.
  bool write_peer_table(int i, const std::set<int>& preferred) const {
    vn::di::Table t;
    t.type = vn::di::kPeerNodes;
    for (int j = 1; j <= members(); ++j) {
      vn::di::OwnedEntry e;
      e.node_id = node_id(j);
      e.node_number = static_cast<uint16_t>(j);
      e.flags = preferred.count(j) ? 0x0100 : 0;
      e.names = {"n" + std::to_string(j)};
      t.add(e);
    }
    return vn::di::write_table_file(table_path(i), t) == 0;
  }

  // Once per node: the installed image, the ACL file, kvqd and the manager defined (a stop that
  // takes longer than the controller's wait would count as an end of its own and be restarted).
  bool prepare(int i) const {
    const std::string r = root(i), nd = dir + "/n" + std::to_string(i);
    if (access((r + "/drm.ready").c_str(), F_OK) == 0) return true;
    if (vn_e2e::sh("cp -a " + installed() + "/. " + r + "/ && mkdir -p " + r + "/var/vn/cfg " + r + "/var/vn/lck").code != 0)
      return false;
    std::ofstream(r + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    if (!write_peer_table(i, {})) return false;
    if (ctl(i, "add kvqd " + script + " -a 'node-exec " + nd + " " + vn_e2e::bin("kvqd") + "' -r yes").code != 0)
      return false;
    if (!define_drm(i)) return false;
    std::ofstream(r + "/drm.ready") << "1\n";
    return true;
  }
  // The configuration daemon defined under node i's sxmmstr, in the managers' group.
  bool define_drm(int i) const {
    return ctl(i, std::string("add ") + kSub + " " + script + " -a 'node-exec " + dir + "/n" + std::to_string(i) + " " +
                      daemon() + "' -G vorn_rm -r yes -w 60")
               .code == 0;
  }

  // Node i's registry anew (its daemon stopped): the domain's tree, the daemon's run state and
  // error log go, drmkit writes the rows, the peer-domain table follows the preferred nodes.
  vn_e2e::Cmd write_registry(int i, const Registry& g) const {
    const std::string r = root(i);
    vn_e2e::sh("rm -rf " + r + "/var/vn/" + domain() + "/registry " + r + "/var/vn/IW/run/vq/" + kSub + " " + r +
               "/var/vn/run/protect.log");
    auto list = [](const std::set<int>& s) {
      std::string o;
      for (int j : s) o += (o.empty() ? "" : ",") + std::to_string(j);
      return o;
    };
    std::string args = " -N " + std::to_string(members()) + " -a " + std::to_string(net()) + " -t " + tag() + " -l " +
                       std::to_string(links()) + " -v " + std::to_string(g.version) + " -q " +
                       std::to_string(g.quorum_type) + " -c " + std::to_string(g.crit_method);
    if (!g.quorum_nodes.empty()) args += " -Q " + list(g.quorum_nodes);
    if (!g.preferred.empty()) args += " -P " + list(g.preferred);
    if (!write_peer_table(i, g.preferred)) return {1, "peer-domain table of node " + std::to_string(i)};
    return in_root(i, kit() + args);
  }

  // sxmctl of node i about a subsystem.
  bool is_active(int i, const std::string& sub) const {
    return ctl(i, "status " + sub).out.find("active") != std::string::npos;
  }
  bool is_stopping(int i, const std::string& sub) const {
    return ctl(i, "status " + sub).out.find("stopping") != std::string::npos;
  }
  bool start(int i, const std::string& sub) const {
    vn_e2e::eventually([&] { return !is_stopping(i, sub); }, 30000);
    if (is_active(i, sub)) return true;
    return ctl(i, "start " + sub).code == 0 || is_active(i, sub);
  }
  // A daemon that is still joining its group may take a while to end: 60 s.
  bool stop(int i, const std::string& sub, const std::string& prog = "") const {
    ctl(i, "stop " + sub);
    auto ended = [&] { return !is_active(i, sub) && !is_stopping(i, sub); };
    if (vn_e2e::eventually(ended, 20000)) return true;
    if (!prog.empty() && is_stopping(i, sub)) kill9(i, prog);
    return vn_e2e::eventually(ended, 40000);
  }
  // The configuration daemon started; one a broker started by itself before the registry was
  // whole (it stays offline) is stopped and started again.
  bool start_drm(int i) const {
    if (is_active(i, kSub) && std::regex_search(drm_status(i), std::regex("Status:\\s+Offline")) &&
        !stop_drm(i))
      return false;
    return start(i, kSub);
  }
  // The configuration daemon stopped (killed when its stop does not end it).
  bool stop_drm(int i) const { return stop(i, kSub, "ZRQ.DomainRMd"); }
  // One node after the other: every member leaving in the same moment has left the group
  // unjoinable (the next first joiner waits without end).
  bool stop_all_drm() const {
    for (int i = 1; i <= members(); ++i)
      if (!stop_drm(i)) return false;
    return true;
  }
  int pid(int i, const std::string& prog) const {
    return std::atoi(vn_e2e::sh(run("pidof " + std::to_string(i) + " " + prog)).out.c_str());
  }
  bool kill9(int i, const std::string& prog) const {
    int p = prog == "corosync" ? std::atoi(vn_e2e::sh(run("pidof " + std::to_string(i) + " corosync")).out.c_str())
                               : pid(i, prog);
    return p > 0 && ::kill(p, SIGKILL) == 0;
  }

  std::string drm_status(int i) const { return ctl(i, std::string("status -l ") + kSub).out; }
  std::string errlog(int i) const { return vn_e2e::slurp(root(i) + "/var/adm/ffdc/errlog"); }
  std::string protect_log(int i) const { return vn_e2e::slurp(root(i) + "/var/vn/run/protect.log"); }
  // The daemon's trace as text (the trace report tool over its trace files).
  std::string trace(int i) const {
    return in_root(i, vn_e2e::bin("tracereport") + " " + root(i) + "/var/vn/IW/log/vq/" + kSub + "/trace* 2>/dev/null").out;
  }

  // A number the long status shows after `label` ("GroupLeader: 3"), -1 without one.
  static int status_number(const std::string& ls, const std::string& label) {
    std::smatch m;
    std::regex r(label + ":?\\s+(-?[0-9]+)");
    return std::regex_search(ls, m, r) ? std::atoi(m[1].str().c_str()) : -1;
  }
  int leader(int i) const { return status_number(drm_status(i), "GroupLeader"); }
  int providers(int i) const { return status_number(drm_status(i), "Providers"); }
  unsigned long long config_version(int i) const {
    std::smatch m;
    std::string ls = drm_status(i);
    static const std::regex r("ConfigVersion: 0x([0-9a-f]+)");
    return std::regex_search(ls, m, r) ? std::strtoull(m[1].str().c_str(), nullptr, 16) : ~0ull;
  }

  // Node i's listing of the domain's nodes by node number (each node selected by its name).
  std::map<int, NodeView> peer_nodes(int i) const {
    std::map<int, NodeView> out;
    static const std::regex row("^(-?[0-9]+)\\|(-?[0-9]+)$");
    for (int j = 1; j <= nodes(); ++j) {
      // Local scope: a command the broker sent to the other nodes would make each of their
      // brokers start a daemon a row keeps stopped.
      vn_e2e::Cmd c = in_root(i, "VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqlist-api") + " -i -D '|' -s 'ZRQ.PeerNode::Name==\"n" +
                                     std::to_string(j) + "\"::OpState::CritRsrcActive'");
      std::istringstream lines(c.out);
      for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, m, row)) out[j] = {std::atoi(m[1].str().c_str()), std::atoi(m[2].str().c_str())};
      }
    }
    return out;
  }
  // Whether node i's listing shows node j online (OpState 1) or offline (2).
  int op_state(int i, int j) const {
    auto v = peer_nodes(i);
    return v.count(j) ? v[j].op_state : -1;
  }

  // A node's whole picture for a failure message.
  std::string picture(int i) const {
    std::string s = "--- node " + std::to_string(i) + "\n" + drm_status(i);
    s += vn_e2e::sh("tail -n 8 " + root(i) + "/var/vn/sxm/sxmmstr.log").out;
    s += vn_e2e::sh("tail -n 6 " + root(i) + "/var/adm/ffdc/errlog").out;
    for (auto& [j, v] : peer_nodes(i))
      s += "lists n" + std::to_string(j) + ": OpState " + std::to_string(v.op_state) + " CritRsrcActive " +
           std::to_string(v.crit) + "\n";
    return s;
  }
  std::string pictures(const std::set<int>& who) const {
    std::string s;
    for (int i : who) s += picture(i);
    return s;
  }
};

// Milliseconds since a moment, for the rows that report time from the fault.
inline long ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace vn_rig_domain

#endif
