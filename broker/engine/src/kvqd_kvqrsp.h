/* What the notification and response handlers share (kvqd_kvqproc, kvqd_kvqrsp): readers of a
 * message's words through its bounded reader, the class of an id, the check of value entries,
 * and the response handlers the dispatch table names. */
#ifndef KVQD_KVQRSP_H
#define KVQD_KVQRSP_H

#include <stdint.h>

#include "kvqd_wire.h"
#include "vn/cdef.h"

namespace kvqmsg {

using kvqw::Msg;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kMtypDivided = 0x2000;
constexpr uint32_t kMtypGlobal = 0x8000;

inline uint16_t u16_at(const Msg &msg, uint32_t off) {
  uint16_t v = 0;
  msg.r.peek_at(off, v);
  return v;
}
inline uint32_t u32_at(const Msg &msg, uint32_t off) {
  uint32_t v = 0;
  msg.r.peek_at(off, v);
  return v;
}
inline bool fits(const Msg &msg, uint64_t end) { return end <= msg.length; }
inline uint16_t handle_class(const Msg &msg, uint32_t off) { return u16_at(msg, off) & 0x1FFF; }

/* The class of an id: loaded and served by this manager, else null. */
inline rsrc_class_ctrl *rm_class(rsrc_mgr_ctrl *m, uint32_t id) {
  if (id > CDB_max_class_id || id >= num_rsrc_class_ctrl_ptrs || !rsrc_class_ctrl_ptrs) return nullptr;
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[id];
  return cc && cc->owner == m ? cc : nullptr;
}

/* The n entries of `size` bytes from `first`: each holds a value {type, first, second word}
 * at value_at + 4 and, when err_at is not 0, an error offset whose block must be readable.
 * The data area starts at `area` and runs for area_len bytes (to the message's end when
 * area_len is kNone). 0, or KVQ_BODY_DOES_NOT_FIT. */
int check_entries(const Msg &msg, uint32_t first, uint32_t n, uint32_t size, uint32_t value_at,
                  uint32_t err_at, uint32_t area, uint32_t area_len);

/* A class's handles whose node identifier names no node of its peer domain (a global class in
 * a peer domain with a node table): 1, else 0. */
int stale_global_handle(const rsrc_class_ctrl *cc, const uint8_t *handle);
/* Logs the handles of a class dropped as stale (2610-218). */
void log_stale_handles(const rsrc_class_ctrl *cc, uint32_t dropped);

}  // namespace kvqmsg

/* Response handlers (kvqd_kvqrsp). */
int kvqrsp_validate_hndls(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_enum_rsrc(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_define_rsrc(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_undefine_rsrc(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_refresh_cfg(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_invoke_action(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_get_attr(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_set_attr(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_online(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_offline(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvqrsp_reset(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
/* Completes the daemon's own bind or unbind command with its last answer. */
void kvqrsp_complete_own(rsrc_mgr_ctrl *m, const kvqw::Msg &msg);

#endif
