// Permission-denied error descriptors.
#include <cstdio>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_vqputils.h"
#include "vn/cdef.h"

namespace {
const char *ctb_class_name(const cmd_trkng_blk_t *ctb) {
  if (!rsrc_class_ctrl_ptrs || ctb->class_id >= num_rsrc_class_ctrl_ptrs || !rsrc_class_ctrl_ptrs[ctb->class_id])
    return "";
  const char *n = rsrc_class_ctrl_ptrs[ctb->class_id]->rc.u_rc_name;
  return n ? n : "";
}
const char *ctb_node_name(const cmd_trkng_blk_t *ctb) {
  return ctb->session && ctb->session->node_name ? ctb->session->node_name : "Unknown_Node_Name";
}
}  // namespace

cmd_err_desc_t *make_eaccess_ced(const cmd_trkng_blk_t *ctb, char letter, const vn_resource_handle_t *rh,
                                 uint32_t *error) {
  const char *cls = ctb_class_name(ctb), *node = ctb_node_name(ctb);
  if (letter == '~') {
    if (error) *error = 0x40020;
    return vqp_make_ced(ctb->locale, rh ? 229 : 230, "ss", cls, node);
  }
  char idbuf[1024];
  const char *id = ctb->identity ? fetch_network_id(ctb->identity, idbuf, sizeof idbuf) : "UNAUTHENT";
  const char l[2] = {letter, 0};
  if (!rh) return vqp_make_ced(ctb->locale, 215, "ssss", id, l, cls, node);
  char h[96];
  std::snprintf(h, sizeof h, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", vn_rh_half(rh, 0), vn_rh_half(rh, 1),
                rh->id[0], rh->id[1], rh->id[2], rh->id[3]);
  return vqp_make_ced(ctb->locale, 214, "sssss", id, l, cls, node, h);
}

cmd_err_desc_t *make_eaccess_l_ced(const cmd_trkng_blk_t *ctb, const char *identity, const char *node) {
  return vqp_make_ced(ctb->locale, 215, "ssss", identity, "l", ctb_class_name(ctb), node);
}
