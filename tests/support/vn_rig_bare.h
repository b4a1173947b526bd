// Machines before any domain, on the rig's bare form ("rig up N --bare": namespaces, addresses
// and sxmmstr only): per node the installed image, the services file naming "kvq", an ACL that
// lets unauthenticated sessions in, kvqd -r, vncas, the host-key manager ZRQ.MachRM,
// ZRQ.DomainRM, vntpvs and vngpvs defined under its sxmmstr, the last two not started. No
// domain's file is written (the domain files name the local domain alone; no peer-domain
// table, no node definition, no topology).
#ifndef VN_RIG_BARE_H
#define VN_RIG_BARE_H

#include <unistd.h>

#include <fstream>
#include <string>

#include "vn_e2e.h"
#include "vn_rig_parallel.h"

namespace vn_rig_bare {

struct Rig : vn_rig_parallel::Rig {
  static Rig of_env() {
    Rig r;
    static_cast<vn_rig_parallel::Rig&>(r) = vn_rig_parallel::Rig::of_env();
    return r;
  }
  // Brought up by the bare form (it alone leaves this mark).
  bool bare() const { return up() && access((dir + "/bare").c_str(), F_OK) == 0; }

  // Once per node: the files and the definitions.
  bool prepare_bare(int i) const {
    const std::string r = root(i);
    if (access((r + "/bare.ready").c_str(), F_OK) == 0) return true;
    if (!install_image(i) || !bind_services(i)) return false;
    cfg(i, "vnkvq.acls", "DEFAULT\n UNAUTHENT * rwx\n");
    // A machine in no domain: its domain list holds the local entry alone, its current and
    // default domain are the local one.
    cfg(i, "clusters", "IW IW\n");
    cfg(i, "current_cluster", "IW\n");
    cfg(i, "default_cluster", "IW\n");
    if (!define_tcp(i) || rig("define " + std::to_string(i)).code != 0) return false;
    if (ctl(i, "add ZRQ.MachRM " + script + " -a 'node-exec " + nd(i) + " " + vn_e2e::bin("ZRQ.MachRMd") + "' -G vorn_rm -r no")
            .code != 0)
      return false;
    if (!define_drm(i)) return false;
    std::ofstream(r + "/bare.ready") << "1\n";
    return true;
  }
  // Every node prepared, kvqd and vncas started; each vncas makes the node's own host key,
  // which no other node trusts yet.
  bool start_all() const {
    for (int i = 1; i <= nodes(); ++i)
      if (!prepare_bare(i) || !start(i, "kvqd") || !start(i, "vncas")) return false;
    for (int i = 1; i <= nodes(); ++i)
      if (!vn_e2e::eventually([&] { return vncas_up(i); }, 30000)) return false;
    return true;
  }
  // Whether node i's kvqd listens on its TCP port.
  bool listening(int i) const {
    return vn_rig::run("exec " + std::to_string(i) + " sh -c 'ss -ltn | grep -q :" +
                       std::to_string(vn_rig_parallel::kKvqPort) + "'")
               .code == 0;
  }
};

}  // namespace vn_rig_bare

#endif
