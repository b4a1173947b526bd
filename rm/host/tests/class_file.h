// The class file the broker writes for ZRQ.MachRM under the run root: the classes' names and
// ids as the build's class-id file gives them (0x40 on). Tests write it before they make
// the control point.
#ifndef MACHRM_TESTS_CLASS_FILE_H
#define MACHRM_TESTS_CLASS_FILE_H

#include <cstdint>
#include <vector>

#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"

namespace machrm_test {

inline bool writeClassFile() {
  vorn_rmf::wire::Cdb cdb;
  uint16_t id = 0x40;
  for (const char* n : {"ZRQ.ATMDevice", "ZRQ.EthernetDevice", "ZRQ.FDDIDevice", "ZRQ.TokenRingDevice", "ZRQ.Host",
                        "ZRQ.Program", "ZRQ.HostPublic"})
    cdb.classes.push_back({id++, n, 0, 0, 0});
  cdb.max_class_id = uint16_t(id - 1);
  std::vector<uint8_t> bytes = vorn_rmf::wire::build_cdb(cdb);
  return vn_root_mkdirs("/var/vn/cfg", 0755) == 0 &&
         vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.MachRM.cdb"), bytes) == 0;
}

}  // namespace machrm_test

#endif
