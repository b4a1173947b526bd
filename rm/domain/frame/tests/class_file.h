// The manager's class file of the daemon's six classes with their ids, as the tests and fuzz
// targets of the daemon's objects place it in their run root.
#ifndef VN_DRM_CLASS_FILE_H
#define VN_DRM_CLASS_FILE_H

#include <cstdint>

#include "vn/rm_wire.h"

namespace drmtest {

inline auto managerClassFile() {
  vorn_rmf::wire::Cdb cdb;
  const struct {
    uint16_t id;
    const char* name;
  } classes[] = {{1, "ZRQ.NetworkInterface"}, {2, "ZRQ.VORNParameters"}, {3, "ZRQ.PeerNode"},
                 {4, "ZRQ.CommunicationGroup"}, {5, "ZRQ.PeerDomain"},   {8, "ZRQ.TieBreaker"}};
  for (const auto& c : classes) cdb.classes.push_back({c.id, c.name, 0, 0, 0});
  cdb.max_class_id = 8;
  return vorn_rmf::wire::build_cdb(cdb);
}

}  // namespace drmtest

#endif
