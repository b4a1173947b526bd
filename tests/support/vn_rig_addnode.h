// Adding machines to the rig's domain ("rig up N --domain M": nodes 1..M in the domain, the
// others bare). The domain's nodes run what vn_rig_domain.h gives them, with the services file
// naming "kvq", vnsec.cfg (hba2, none) and vncas for sessions to the machines. A machine runs
// the bare kit (vn_rig_bare.h) and, in the place of its configuration daemon, the test manager
// answering Harvest with the machine's real values (drmkit -H) and recording InitConfig; the
// kit then places that configuration there (drmkit -I: domain files, registry, node table),
// joins the machine to the ring ("rig join") and starts its kvqd and configuration daemon.
#ifndef VN_RIG_ADDNODE_H
#define VN_RIG_ADDNODE_H

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace vn_rig_addnode {

// One element of a class action's input as the test manager logs it ([type, value]).
struct Element {
  int type = 0;
  std::string text;  // a string's text, a binary's or handle's hex digits, a number's digits
};

// The input of the last class action `action` in a test manager's log, [] when none came.
inline std::vector<Element> last_action(const std::string& log, int action) {
  const std::string mark = "action " + std::to_string(action) + " ";
  size_t at = log.rfind("\n" + mark);
  if (at == std::string::npos) {
    if (log.compare(0, mark.size(), mark) != 0) return {};
    at = 0;
  } else {
    ++at;
  }
  const size_t end = log.find('\n', at);
  const std::string line = log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
  std::vector<Element> out;
  static const std::regex e("\\[([0-9]+), (-?[0-9]+|\"(?:[^\"\\\\]|\\\\.)*\"|\\[[^\\]]*\\]|null)\\]");
  for (std::sregex_iterator it(line.begin(), line.end(), e), stop; it != stop; ++it) {
    Element x;
    x.type = std::atoi((*it)[1].str().c_str());
    x.text = (*it)[2].str();
    if (x.text.size() >= 2 && x.text.front() == '"') x.text = x.text.substr(1, x.text.size() - 2);
    out.push_back(x);
  }
  return out;
}

inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct Rig : vn_rig_bare::Rig {
  static Rig of_env() {
    Rig r;
    static_cast<vn_rig_bare::Rig&>(r) = vn_rig_bare::Rig::of_env();
    return r;
  }
  bool mixed() const { return up() && access((dir + "/members").c_str(), F_OK) == 0; }

  // A domain node once: the domain kit, the services file, the mechanisms and vncas (its
  // folders), an ACL that lets the node's authenticated users define.
  bool prepare_member(int i) const {
    if (access((root(i) + "/addnode.ready").c_str(), F_OK) == 0) return true;
    if (!prepare(i) || !bind_services(i)) return false;
    const std::string r = root(i);
    if (vn_e2e::sh("mkdir -p " + r + "/var/vn/IW/soc " + r + "/var/vn/IW/run " + r + "/var/vn/IW/log " + r +
                   "/var/tmp && chmod 1777 " + r + "/var/tmp")
            .code != 0)
      return false;
    cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    cfg(i, "vncas_hba2.map", "SERVICE:kvqd:root\n");
    cfg(i, "vnguardd.cfg", "HBA2_CRED_TIMETOLIVE = 300\nMINTHREADS = 2\n");
    mechanisms(i, false);
    if (ctl(i, "add vncas " + script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("vnguardd") + " -b' -r no").code != 0)
      return false;
    std::ofstream(root(i) + "/addnode.ready") << "1\n";
    return true;
  }

  // The domain from its nodes' kits: registries written, services running, the daemons joining
  // in node order (node 1 the group leader). Empty, or what failed.
  std::string form_domain() const {
    if (!stop_all_drm()) return "the daemons did not stop";
    for (int i = 1; i <= members(); ++i) {
      if (!prepare_member(i) || !start(i, "vncas")) return "node " + std::to_string(i) + ": kit";
      vn_e2e::Cmd c = write_registry(i, {});
      if (c.code != 0) return "node " + std::to_string(i) + ": " + c.out;
      if (!start(i, "kvqd")) return "node " + std::to_string(i) + ": kvqd";
    }
    std::set<int> in;
    for (int i = 1; i <= members(); ++i) {
      if (!start_drm(i)) return picture(i);
      in.insert(i);
      auto joined = [&] {
        for (int j : in)
          if (leader(j) != 1 || providers(j) != static_cast<int>(in.size())) return false;
        return true;
      };
      if (!vn_e2e::eventually(joined, 90000)) return "joining " + std::to_string(i) + "\n" + pictures(in);
    }
    return "";
  }

  // A machine beside the domain: the bare kit's files and definitions, kvqd and vncas running
  // (vncas makes the machine's host key), and the test manager answering Harvest from the
  // machine's own values. The manager's log is manager_log(i).
  std::unique_ptr<vn_rig::Program> machine(int i, std::string* why) const {
    if (!prepare_bare(i) || !start(i, "kvqd") || !start(i, "vncas") ||
        !vn_e2e::eventually([&] { return vncas_up(i); }, 30000)) {
      *why = "node " + std::to_string(i) + ": bare kit";
      return nullptr;
    }
    vn_e2e::Cmd h = vn_rig::run("exec " + std::to_string(i) + " " + kit() + " -H");
    if (h.code != 0 || h.out.find("\"action\": 3") == std::string::npos) {
      *why = "node " + std::to_string(i) + ": drmkit -H: " + h.out;
      return nullptr;
    }
    std::string cases = h.out;
    while (!cases.empty() && cases.back() == '\n') cases.pop_back();
    return manager(i, cases);
  }

  // A node removed from the domain made a machine beside it again, as machine() then serves
  // it: its daemon, broker and vncas stopped and their member definitions gone (a member's kit
  // defines no host-key manager, whose ZRQ.HostPublic the leader asks a machine for before
  // harvesting it), the rig's part undone ("rig machine": ring subsystems, domain files).
  std::unique_ptr<vn_rig::Program> former_member(int i, std::string* why) const {
    const std::pair<const char*, const char*> subs[] = {
        {vn_rig_domain::kSub, "ZRQ.DomainRMd"}, {"kvqd", "kvqd"}, {"vncas", "vnguardd"}};  // subsystem, program
    for (const auto& [sub, prog] : subs) {
      if (!stop(i, sub, prog) || ctl(i, std::string("remove ") + sub).code != 0) {
        *why = "node " + std::to_string(i) + ": " + sub + " not undone";
        return nullptr;
      }
    }
    vn_e2e::Cmd m = rig("machine " + std::to_string(i) + " 2>&1");
    if (m.code != 0) {
      *why = "rig machine: " + m.out;
      return nullptr;
    }
    return machine(i, why);
  }

  // What InitConfig brought to machine i: its input elements (empty when none came).
  std::vector<Element> init_config(int i) const { return last_action(manager_log(i), 4); }

  // The configuration placed on machine i as its configuration daemon would place it, then the
  // machine in the ring and its kvqd and configuration daemon started anew in the domain. The
  // manager that stood in for the daemon is stopped first. Empty, or what failed.
  std::string place(int i, std::unique_ptr<vn_rig::Program>& mgr) const {
    const std::vector<Element> in = init_config(i);
    if (in.size() < 9 || in[0].type != 8 || in[1].type != 10 || in[2].type != 3 || in[8].type != 9)
      return "no InitConfig in the manager's log";
    // What goes on the kit's command line: a name by the daemon's rules, hex digits, numbers.
    static const std::regex name("[A-Za-z0-9._-]{1,64}"), hex("[0-9a-f]{40}"), num("[0-9]{1,10}");
    if (!std::regex_match(in[0].text, name) || !std::regex_match(in[1].text, hex) || !std::regex_match(in[2].text, num))
      return "InitConfig's domain name, handle or number is not of the expected form";
    const std::string file = nd(i) + "/initconfig.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << unhex(in[8].text);
    if (mgr) mgr->stop();
    mgr.reset();
    ctl(i, "stop kvqd");
    if (!vn_e2e::eventually([&] { return !active(i); }, 30000)) return "kvqd did not stop";
    const std::string q = in.size() > 11 && in[11].type == 3 && std::regex_match(in[11].text, num) ? in[11].text : "0";
    vn_e2e::Cmd k = in_root(i, kit() + " -I " + file + " -D " + in[0].text + " -r " + in[1].text + " -u " + in[2].text +
                                   " -q " + q + " 2>&1");
    if (k.code != 0) return "drmkit -I: " + k.out;
    // A domain node's ACL (the machine's let unauthenticated sessions alone in).
    cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    vn_e2e::Cmd j = rig("join " + std::to_string(i) + " 2>&1");
    if (j.code != 0) return "rig join: " + j.out;
    if (!start(i, "kvqd")) return "kvqd did not start";
    if (!start_drm(i)) return "the configuration daemon did not start";
    return "";
  }
};

}  // namespace vn_rig_addnode

#endif
