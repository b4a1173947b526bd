// Manager and class control blocks made directly in the loader's tables (no definition
// files), and streams built from messages: shared by the engine's tests, fuzz targets and
// benchmarks.
#ifndef KVQD_ENGINE_TABLES_H
#define KVQD_ENGINE_TABLES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kvqd_kvq.h"
#include "kvqd_wire.h"
#include "vn/cdef.h"

namespace engine_tables {

struct ClassDef {
  uint16_t id;
  uint32_t rc_props;
  uint16_t rm;  // index of its manager
};

// Fresh tables: the named managers (ids in order, class key 1) and their classes, each class
// in its manager's circular class list.
inline std::vector<rsrc_mgr_ctrl *> make(const std::vector<std::string> &names,
                                         const std::vector<ClassDef> &classes) {
  cdef_reset_all();
  size_t n = names.size();
  rsrc_mgr_ctrl_ptrs = new rsrc_mgr_ctrl *[n]();
  num_rsrc_mgr_ctrl_ptrs = static_cast<uint32_t>(n);
  CDB_max_rm_id = static_cast<uint16_t>(n - 1);
  rsrc_class_ctrl_ptrs = new rsrc_class_ctrl *[64]();
  num_rsrc_class_ctrl_ptrs = 64;
  CDB_max_class_id = 63;
  std::vector<rsrc_mgr_ctrl *> out;
  for (size_t i = 0; i < n; ++i) {
    auto *m = new rsrc_mgr_ctrl();
    m->rm_strings[0] = names[i];
    m->rm.rm_name = m->rm_strings[0].data();
    m->rm.rm_ID = static_cast<uint16_t>(i);
    m->rm.rm_classkey = 1;
    m->rm_socket = m->rm_cmd_output = -1;
    rsrc_mgr_ctrl_ptrs[i] = m;
    out.push_back(m);
  }
  for (const ClassDef &c : classes) {
    auto *cc = new rsrc_class_ctrl();
    cc->rc.rc_class_id = c.id;
    cc->rc.rc_props = c.rc_props;
    cc->node_ids_attr_id = -1;  // as the loader marks a class without NodeIDs
    cc->active_peer_domain.u_ra_name = const_cast<char *>("ActivePeerDomain");
    rsrc_mgr_ctrl *m = out[c.rm];
    cc->owner = m;
    if (rsrc_class_ctrl *head = m->rm_class_list) {
      cc->prev = head->prev;
      cc->next = head;
      head->prev->next = cc;
      head->prev = cc;
    } else {
      m->rm_class_list = cc->next = cc->prev = cc;
    }
    rsrc_class_ctrl_ptrs[c.id] = cc;
  }
  return out;
}

inline std::vector<uint8_t> stream_of(std::initializer_list<std::vector<uint8_t>> msgs) {
  std::vector<uint32_t> lens;
  for (const auto &m : msgs) lens.push_back(static_cast<uint32_t>(m.size()));
  std::vector<uint8_t> out = kvqw::stream_header(lens);
  for (const auto &m : msgs) out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace engine_tables

#endif
