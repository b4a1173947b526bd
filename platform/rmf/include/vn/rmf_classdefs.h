// The classes a manager serves, as the broker published them: the per-manager class file
// "/var/vn/cfg/vq.<rm>.cdb" (ids, names, the definition each came from) and, per class, what the
// framework needs of its ".cdef": class properties, attribute types and variable types. The
// ".cdef" is read by the broker's own class-definition reader (vn/cdef.h), not a second one.
#ifndef VN_RMF_CLASSDEFS_H
#define VN_RMF_CLASSDEFS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/rm_wire.h"

namespace vorn_rmf {

struct RMAttrInfo {
  std::string name;
  int32_t id = 0;
  vn_data_type_t type = VN_UNKNOWN;
  uint32_t props = 0;
  uint32_t var_type = 0;  // dynamic attributes: KVQ_COUNTER 0, QUANTITY 1, STATE 2, QUANTUM 3
  bool observed = false;  // in a variable class: the broker reads its value from shared memory
};

struct RMClassInfo {
  uint16_t id = 0;
  std::string name;
  bool has_cdef = false;  // false: no readable definition (no shared-memory values, no type checks)
  uint32_t checksum = 0;          // of the ".cdef" read
  bool checksum_differs = false;  // the definition is not the one the class file names
  uint32_t props = 0;     // rc_props
  std::vector<RMAttrInfo> pclass, dclass, pres, dres;
  const RMAttrInfo* attr(char kind, int32_t id) const;  // 'P', 'D', 'p', 'd'
};

constexpr uint32_t RM_CLASS_MTYPE_DIVIDED = 0x2000;

class RMClassCatalog {
 public:
  // Reads the manager's class file and the definition of every class in it. "" or the reason
  // the class file could not be read (a class whose definition cannot be read is kept with
  // has_cdef false).
  std::string load(const std::string& rmName);
  const RMClassInfo* find(const std::string& className) const;
  const RMClassInfo* find(uint16_t id) const;
  const std::vector<RMClassInfo>& classes() const { return classes_; }

  // One class's definition from a ".cdef" file, read in isolation. "" or the reason.
  static std::string readDefinition(const std::string& path, uint16_t classId, RMClassInfo& out);

 private:
  std::vector<RMClassInfo> classes_;
};

}  // namespace vorn_rmf

#endif
