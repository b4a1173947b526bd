// Rig nodes that take sessions from other nodes: per node the installed image, a services file
// naming "kvq" bound over /etc/services, kvqd -r (its TCP client server), the authentication
// daemon "vncas" (vnguardd) with a vnsec.cfg naming hba2 (and "none"), one host key shared by
// every node and listed in every node's trusted host list under each rig address and the host
// name, and the test manager (tests/rm/fakerm.py) serving ZRQ.PeerDomain's class actions from a
// table of cases. drm_parallel_probe runs one parallel operation from a node.
#ifndef VN_RIG_PARALLEL_H
#define VN_RIG_PARALLEL_H

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vn/sec.h"
#include "vn/sec_thl.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_domain.h"

namespace vn_rig_parallel {

constexpr int kKvqPort = 7031;  // the "kvq" service inside the nodes

struct Rig : vn_rig_domain::Rig {
  static Rig of_env() {
    Rig r;
    static_cast<vn_rig_domain::Rig&>(r) = vn_rig_domain::Rig::of_env();
    return r;
  }
  std::string nd(int i) const { return dir + "/n" + std::to_string(i); }
  std::string addr(int i, int link = 0) const {
    return "10." + std::to_string(net()) + "." + std::to_string(link) + "." + std::to_string(i);
  }
  static std::string host_name() {
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
  }
  void cfg(int i, const std::string& name, const std::string& text) const {
    std::ofstream(root(i) + "/var/vn/cfg/" + name, std::ios::trunc) << text;
  }
  // The node's vnsec.cfg: hba2, and "none" unless `hba2_only`.
  void mechanisms(int i, bool hba2_only) const {
    cfg(i, "vnsec.cfg", "1 hba2 0x00000003 " + vn_e2e::bin("../mpm/vn_mpm_hba2.so") + " \n" +
                            (hba2_only ? "" : "9 none 0 builtin \n"));
  }

  // Once per node: image, services, ACL, mechanisms, peer-domain table, kvqd -r and vncas defined.
  bool prepare_tcp(int i) const {
    const std::string r = root(i);
    if (access((r + "/parallel.ready").c_str(), F_OK) == 0) return true;
    if (!install_image(i) || !bind_services(i)) return false;
    // Any authenticated node, and an unauthenticated session (the fallback the policy allows).
    cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    if (!write_peer_table(i, {}) || !define_tcp(i)) return false;
    std::ofstream(r + "/parallel.ready") << "1\n";
    return true;
  }
  // The installed image in node i's run root, with the folders the daemons write.
  bool install_image(int i) const {
    const std::string r = root(i);
    return vn_e2e::sh("cp -a " + installed() + "/. " + r + "/ && mkdir -p " + r + "/var/vn/cfg " + r + "/var/vn/lck " + r +
                      "/var/vn/IW/soc " + r + "/var/vn/IW/run " + r + "/var/vn/IW/log " + r + "/var/tmp && chmod 1777 " +
                      r + "/var/tmp && chmod 0755 " + r)
               .code == 0;
  }
  // A services file naming "kvq", bound over the node's /etc/services.
  bool bind_services(int i) const {
    const std::string services = nd(i) + "/services", port = std::to_string(kKvqPort);
    return vn_e2e::sh("cp /etc/services " + services + " && printf 'kvq " + port + "/tcp\\nkvq " + port + "/udp\\n' >> " +
                      services).code == 0 &&
           vn_rig::run("exec " + std::to_string(i) + " mount --bind " + services + " /etc/services").code == 0;
  }
  // vncas's files and the mechanisms, kvqd -r and vncas defined under the node's sxmmstr.
  bool define_tcp(int i) const {
    cfg(i, "vncas_hba2.map", "SERVICE:kvqd:root\n");
    cfg(i, "vnguardd.cfg", "HBA2_CRED_TIMETOLIVE = 300\nMINTHREADS = 2\n");
    mechanisms(i, false);
    return ctl(i, "add kvqd " + script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("kvqd") + " -r' -r no").code == 0 &&
           ctl(i, "add vncas " + script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("vnguardd") + " -b' -r no").code == 0;
  }
  bool vncas_up(int i) const {
    return access((root(i) + "/var/vn/cfg/vn_has.thl").c_str(), R_OK) == 0 &&
           access((root(i) + "/var/vn/IW/soc/vncas/server/.vncassrv").c_str(), F_OK) == 0;
  }
  // One host key on every node, listed everywhere under every address and the host name.
  bool share_keys() const {
    if (!start(1, "vncas") || !vn_e2e::eventually([&] { return vncas_up(1); }, 30000)) return false;
    const std::string pkf = vn_e2e::slurp(root(1) + "/var/vn/cfg/vn_has.pkf");
    if (pkf.empty()) return false;
    for (int i = 2; i <= nodes(); ++i)
      if (vn_e2e::sh("cp -p " + root(1) + "/var/vn/cfg/vn_has.qkf " + root(1) + "/var/vn/cfg/vn_has.pkf " + root(i) +
                     "/var/vn/cfg/").code != 0)
        return false;
    for (int i = 1; i <= nodes(); ++i)
      if (!list_key(i, pkf, true)) return false;
    for (int i = 2; i <= nodes(); ++i)
      if (!start(i, "vncas") || !vn_e2e::eventually([&] { return vncas_up(i); }, 30000)) return false;
    return refresh_vncas(1);
  }
  // Node i's list holds the shared key under every rig address and the host name (or none of
  // them: the key unlisted).
  bool list_key(int i, const std::string& pkf, bool listed) const {
    const char* was = std::getenv("VN_ROOT");
    std::string keep = was ? was : "";
    setenv("VN_ROOT", root(i).c_str(), 1);
    std::vector<std::string> names = {host_name()};
    for (int j = 1; j <= nodes(); ++j)
      for (int l = 0; l < links(); ++l) names.push_back(addr(j, l));
    bool ok = true;
    for (const std::string& n : names) {
      if (listed) {
        sec_buffer_desc t{static_cast<int32_t>(pkf.size()), const_cast<char*>(pkf.data())};
        ok = ok && sec_store_host_token(n.c_str(), &t) == 0;
      } else {
        int rc = sec_delete_host_token(n.c_str());
        ok = ok && (rc == 0 || rc == 16);
      }
    }
    if (was)
      setenv("VN_ROOT", keep.c_str(), 1);
    else
      unsetenv("VN_ROOT");
    return ok;
  }
  bool refresh_vncas(int i) const {
    int p = pid(i, "vnguardd");
    return p > 0 && ::kill(p, SIGHUP) == 0;
  }

  // The test manager of ZRQ.PeerDomain on node i, answering class actions from `cases` (the
  // JSON list of tests/rm/fakerm.py); it logs to nd(i)/fakerm.log.
  std::unique_ptr<vn_rig::Program> manager(int i, const std::string& cases) const {
    const std::string script = nd(i) + "/fakerm.json", log = nd(i) + "/fakerm.log";
    // Connected (0x1001), it asks for the broker's segment (0x2002, none of its own) as a manager
    // does before the broker binds its classes.
    std::ofstream(script, std::ios::trunc) << "[{\"expect\": 4097}, {\"send_hex\": \"3000000001020200010000000000000018000000000000001800000102200000000000000000000000000000ffffffff\"}, {\"answer\": 900, "
                                           << "\"actions\": " << cases << "}]";
    std::ofstream(log, std::ios::trunc);
    auto p = std::make_unique<vn_rig::Program>(
        i, "python3",
        std::vector<std::string>{vn_e2e::source("tests/rm/fakerm.py"), "--root", root(i), "--name", "ZRQ.DomainRM",
                                 "--script", script, "--log", log},
        nd(i) + "/fakerm.out");
    // Ready once the broker's connection is made and the manager has said so.
    vn_e2e::eventually([&] { return manager_log(i).find("got 0x1001") != std::string::npos; }, 30000);
    usleep(300000);
    return p;
  }
  std::string manager_log(int i) const { return vn_e2e::slurp(nd(i) + "/fakerm.log"); }

  // One parallel operation from node `from`: the probe's lines.
  struct Probe {
    std::vector<std::pair<std::string, uint32_t>> opens;  // contact, options
    std::map<std::string, int> state;
    std::map<std::string, unsigned> records;
    std::map<std::string, std::vector<std::string>> errors;  // name -> "0x<id> <message> <code>"
    unsigned long long fallbacks = 0;
    std::string out;
  };
  Probe probe(int from, const std::string& args) const {
    Probe p;
    p.out = vn_rig::run("exec " + std::to_string(from) + " " + vn_e2e::bin("../tests/drm_parallel_probe") + " " + args +
                        " 2>&1")
                .out;
    std::istringstream lines(p.out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream w(l);
      std::string k, a, b, c, d;
      w >> k >> a >> b >> c >> d;
      if (k == "open") p.opens.emplace_back(a, static_cast<uint32_t>(std::stoul(b)));
      if (k == "state") {
        p.state[a] = std::atoi(b.c_str());
        p.records[a] = static_cast<unsigned>(std::atoi(c.c_str()));
      }
      if (k == "error") p.errors[a].push_back(b + " " + c + " " + d);
      if (k == "fallbacks") p.fallbacks = std::stoull(a);
    }
    return p;
  }
};

}  // namespace vn_rig_parallel

#endif
