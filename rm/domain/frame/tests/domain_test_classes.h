// For tests of the daemon's objects without a broker: the class file kvqd writes for the
// manager ("/var/vn/cfg/vq.ZRQ.DomainRM.cdb" in the run root), with the six classes and their
// ids, and the domain files of a node that starts in a domain (its default domain `id`).
#ifndef VN_DOMAIN_TEST_CLASSES_H
#define VN_DOMAIN_TEST_CLASSES_H

#include <string>

#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"

namespace domain_test {

// 0, or the first failure's errno.
inline int writeClassFile() {
  vorn_rmf::wire::Cdb cdb;
  const struct {
    uint16_t id;
    const char* name;
  } classes[] = {{1, "ZRQ.NetworkInterface"}, {2, "ZRQ.VORNParameters"}, {3, "ZRQ.PeerNode"},
                 {4, "ZRQ.CommunicationGroup"}, {5, "ZRQ.PeerDomain"},   {8, "ZRQ.TieBreaker"}};
  for (const auto& c : classes) cdb.classes.push_back({c.id, c.name, 0, 0, 0});
  cdb.max_class_id = 8;
  if (int e = vn_root_mkdirs("/var/vn/cfg", 0755)) return e;
  return vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), vorn_rmf::wire::build_cdb(cdb));
}

// The domain list with its "IW" entry, the default domain `id`, the current one "IW": the
// peer-domain class starts without touching a subsystem.
inline int writeDomainFiles(const std::string& id) {
  if (int e = vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), std::string("IW IW\n"))) return e;
  if (int e = vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), id + "\n")) return e;
  return vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n"));
}

}  // namespace domain_test

#endif
