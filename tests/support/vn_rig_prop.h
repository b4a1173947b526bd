// The propagation on the domain rig: every node a domain node whose kvqd takes sessions from
// the other nodes (kvqd -r over the services file's "kvq", vncas, one host key shared by all
// and listed under every rig address), the domain formed as the other domain rigs form it
// (registries from drmkit, daemons joining in node order), the tuning file written per node.
// A node is then taken out (its daemon stopped, or the daemon kept running offline with the
// default-domain file naming no domain), the others commit updates, and the node is brought
// online with kvqonline-api: its daemon's own propagation (the mark file "rig.propagation",
// see tests/support/drm_rig_daemon.cpp) decides whether and with which configuration it joins.
#ifndef VN_RIG_PROP_H
#define VN_RIG_PROP_H

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_addnode.h"

namespace vn_rig_prop {

// The answer of one request drm_prop_probe sent.
struct ProbeAnswer {
  long error = 0;      // the action's error number (0: none)
  int message = 0;     // its message number
  std::string text;    // its text
  bool failed = false; // the request itself failed
  std::vector<std::vector<std::string>> sds;  // each structure's "type:value" elements
  std::string out;
};

struct Rig : vn_rig_addnode::Rig {
  static Rig of_env() {
    Rig r;
    static_cast<vn_rig_addnode::Rig&>(r) = vn_rig_addnode::Rig::of_env();
    return r;
  }

  // Once per node: the member kit, and kvqd defined again to take sessions from other nodes.
  bool prepare_prop(int i) const {
    if (access((root(i) + "/prop.ready").c_str(), F_OK) == 0) return true;
    if (!prepare_member(i)) return false;
    ctl(i, "stop kvqd");
    if (!vn_e2e::eventually([&] { return !active(i); }, 30000)) return false;
    ctl(i, "remove kvqd");
    if (ctl(i, "add kvqd " + script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("kvqd") + " -r' -r yes").code != 0)
      return false;
    std::ofstream(root(i) + "/prop.ready") << "1\n";
    return true;
  }

  // The daemon's tuning file of node i (its folder goes with each registry written anew).
  void tuning(int i, const std::string& text) const {
    const std::string d = root(i) + "/var/vn/IW/run/vq/ZRQ.DomainRM";
    vn_e2e::sh("mkdir -p " + d);
    std::ofstream(d + "/internal_cfg", std::ios::trunc) << text;
  }
  // Whether node i's daemon comes online through its own propagation.
  void propagates(int i, bool on) const {
    const std::string mark = root(i) + "/rig.propagation";
    if (on)
      std::ofstream(mark) << "1\n";
    else
      unlink(mark.c_str());
  }

  // The domain of every member: fresh registries, the tuning written, keys shared, daemons
  // joined in node order (node 1 the group leader). Empty, or what failed.
  std::string form(const std::string& tune = "", const vn_rig_domain::Registry& g = {}) const {
    if (!stop_all_drm()) return "the daemons did not stop";
    rig("heal");
    for (int i = 1; i <= members(); ++i) {
      if (!prepare_prop(i)) return "node " + std::to_string(i) + ": kit";
      if (!is_active(i, "vntpvs")) rig("start " + std::to_string(i) + " vntpvs");
      if (!is_active(i, "vngpvs")) rig("start " + std::to_string(i) + " vngpvs");
    }
    if (!share_keys() || !only_rig_identities()) return "host keys";
    for (int i = 1; i <= members(); ++i) {
      // A broker that came up meanwhile may have started the daemon, which holds the
      // manager's lock the kit needs: stopped again, once.
      vn_e2e::Cmd c = write_registry(i, g);
      if (c.code != 0 && c.out.find("F_SETLK") != std::string::npos && stop_drm(i)) c = write_registry(i, g);
      if (c.code != 0) return "node " + std::to_string(i) + ": " + c.out;
      tuning(i, tune);
      propagates(i, false);
      if (!start(i, "kvqd")) return "node " + std::to_string(i) + ": kvqd";
    }
    std::set<int> in;
    for (int i = 1; i <= members(); ++i) {
      if (!start_drm(i)) return picture(i);
      in.insert(i);
      if (!vn_e2e::eventually([&] { return joined(in); }, 90000)) return "joining " + std::to_string(i) + "\n" + pictures(in);
    }
    return "";
  }

  // Each node's trusted host list holds the shared key under the host name and the rig's
  // addresses alone: node 1's authentication daemon, which made the key, also listed it under
  // its loopback names and every local address, and a key under more identities than the
  // client's makes the client ambiguous there (sessions to node 1 then fail with 39).
  bool only_rig_identities() const {
    std::set<std::string> keep = {host_name()};
    for (int j = 1; j <= nodes(); ++j)
      for (int l = 0; l < links(); ++l) keep.insert(addr(j, l));
    for (int i = 1; i <= nodes(); ++i) {
      bool changed = false;
      std::istringstream lines(trust_list(i));
      static const std::regex id("^Host Identity:\\s+([A-Za-z0-9._:-]+)\\s*$");
      for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, id) || keep.count(m[1].str())) continue;
        // A plain name (the pattern), quoted for the shell.
        if (vn_e2e::sh(run("exec " + std::to_string(i) + " " + vn_e2e::bin("vntrustlist") + " -d -n '" + m[1].str() +
                           "' >/dev/null 2>&1"))
                .code != 0)
          return false;
        changed = true;
      }
      if (changed && !refresh_vncas(i)) return false;
    }
    return true;
  }

  // Every node's topology and group daemons started anew, the daemons stopped first: after a cut
  // or a partition the ring's merge dissolves groups a while later, which the next formation
  // must not meet.
  bool restart_ring() const {
    if (!stop_all_drm()) return false;
    for (int i = 1; i <= members(); ++i)
      if (!stop(i, "vngpvs", "gsd") || !stop(i, "vntpvs", "corosync")) return false;
    for (int i = 1; i <= members(); ++i)
      if (rig("start " + std::to_string(i) + " vntpvs").code != 0) return false;
    // Group services only once every corosync holds the whole ring: a gsd started on a ring
    // still forming founds an incarnation of its own, which the undecided merge dissolves later.
    auto whole = [&] {
      for (int i = 1; i <= members(); ++i) {
        const std::string out = rig("exec " + std::to_string(i) + " corosync-cmapctl -b runtime.members").out;
        int n = 0;
        for (size_t at = out.find("= joined"); at != std::string::npos; at = out.find("= joined", at + 1)) ++n;
        if (n != members()) return false;
      }
      return true;
    };
    if (!vn_e2e::eventually(whole, 60000)) return false;
    for (int i = 1; i <= members(); ++i)
      if (rig("start " + std::to_string(i) + " vngpvs").code != 0) return false;
    return true;
  }

  // Every node of `who` names node 1 as leader of exactly them.
  bool joined(const std::set<int>& who, int lead = 1) const {
    for (int j : who)
      if (leader(j) != lead || providers(j) != static_cast<int>(who.size())) return false;
    return true;
  }

  // Node i's daemon running with the domain offline: the default-domain file names no domain,
  // so its start-up begins no propagation; it comes online only through a request, and then
  // through its propagation.
  bool offline_daemon(int i) const {
    if (!stop_drm(i)) return false;
    cfg(i, "default_cluster", "IW\n");
    propagates(i, true);
    if (!start(i, vn_rig_domain::kSub)) return false;
    return vn_e2e::eventually([&] { return std::regex_search(drm_status(i), std::regex("Status:\\s+Offline")); }, 60000);
  }

  // `n` class-attribute updates (Fanout) set through node `via` at peer-domain scope, each
  // committed on every node of `on` before the next. Empty, or what failed.
  std::string updates(int via, int n, const std::set<int>& on) const {
    for (int k = 0; k < n; ++k) {
      const unsigned long long before = config_version(*on.begin());
      const std::string value = std::to_string(40 + (before % 50));
      // Right after a formation the broker may still be taking its session or its classes:
      // such a set is asked again for a while.
      vn_e2e::Cmd set;
      auto taken = [&] {
        set = vn_e2e::sh(run("exec " + std::to_string(via) + " env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqset-api") +
                             " -c ZRQ.PeerNode::Fanout::" + value + " 2>&1"));
        return set.code == 0 || (set.out.find("2612-022") == std::string::npos &&
                                 set.out.find("2610-426") == std::string::npos);
      };
      vn_e2e::eventually(taken, 30000);
      if (set.code != 0) return "update " + std::to_string(k + 1) + ": " + set.out;
      auto done = [&] {
        for (int j : on)
          if (config_version(j) != before + 1) return false;
        return true;
      };
      if (!vn_e2e::eventually(done, 30000)) return "update " + std::to_string(k + 1) + " not committed\n" + pictures(on);
    }
    return "";
  }

  // kvqonline-api of the domain in node i; `opts` its trailing option pairs, if any.
  vn_e2e::Cmd online(int i, const std::string& opts = "") const {
    return vn_e2e::sh(run("exec " + std::to_string(i) + " env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqonline-api") +
                          " -s 'ZRQ.PeerDomain::Name==\"rig\"" + (opts.empty() ? "" : "::" + opts) + "' 2>&1"));
  }

  // The committed configuration version in node i's domain registry (read while its daemon is
  // offline too); ~0 when it cannot be read.
  unsigned long long committed_version(int i) const {
    vn_e2e::Cmd c = vn_e2e::sh("VN_ROOT=" + root(i) + " VN_SR_FS_HOME=" + root(i) + "/var/vn/" + domain() +
                               "/registry/local_tree " + vn_e2e::bin("reglisttable-api") +
                               " -D '|' -s '/VU/Domain/Versions::ObjectId==0::Version' 2>&1");
    std::smatch m;
    static const std::regex num("^([0-9]+)\\s*$");
    return c.code == 0 && std::regex_search(c.out, m, num) ? std::strtoull(m[1].str().c_str(), nullptr, 10) : ~0ull;
  }

  // What node i's trusted host list and node-information file hold.
  std::string trust_list(int i) const {
    return vn_e2e::sh(run("exec " + std::to_string(i) + " " + vn_e2e::bin("vntrustlist") + " -l 2>&1")).out;
  }
  std::string node_file(int i) const { return vn_e2e::slurp(root(i) + "/var/vn/cfg/vnsec.nodeinfo"); }
  // Node i's default-domain file, without its newline.
  std::string default_domain(int i) const {
    std::string s = vn_e2e::slurp(root(i) + "/var/vn/cfg/default_cluster");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // The threads of node i's daemon by name (/proc's comm of each task).
  std::map<std::string, int> threads(int i) const {
    std::map<std::string, int> out;
    const int p = pid(i, "ZRQ.DomainRMd");
    if (p <= 0) return out;
    const std::string task = "/proc/" + std::to_string(p) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = vn_e2e::slurp(task + "/" + e->d_name + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      ++out[comm];
    }
    closedir(d);
    return out;
  }
  int thread_count(int i) const {
    int n = 0;
    for (const auto& [name, k] : threads(i)) n += k;
    return n;
  }

  // One PropagateConfig request from node `from` to `addr`, with the probe's elements.
  ProbeAnswer probe(int from, const std::string& addr, const std::vector<std::string>& elements) const {
    std::string args;
    for (const std::string& e : elements) args += " '" + e + "'";
    ProbeAnswer a;
    a.out = vn_e2e::sh(run("exec " + std::to_string(from) + " " + vn_e2e::bin("../tests/drm_prop_probe") + " " + addr +
                           args + " 2>&1"))
                .out;
    std::istringstream lines(a.out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream w(l);
      std::string k;
      w >> k;
      if (k == "error") {
        w >> a.error >> a.message;
        std::getline(w, a.text);
      } else if (k == "failed") {
        a.failed = true;
        w >> a.error >> a.message;
      } else if (k == "sd") {
        std::vector<std::string> els;
        for (std::string e; w >> e;) els.push_back(e);
        a.sds.push_back(els);
      }
    }
    return a;
  }
};

}  // namespace vn_rig_prop

#endif
