// kvqd_vqpge: error replies of commands that failed validation.
#define KVQD_SRC "kvqd_vqpge"
#include "kvqd_vqpge.h"
#include "kvqd_vqpfmt.h"

#include <cstring>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpcmd.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"

namespace {

// Marks an offset field that has nothing behind it. Zero cannot serve for this because start()
// zero-fills the body: field 76, for instance, ends up holding either this value or the offset of
// the class name that class_name_at writes.
constexpr uint32_t kNone = 0xffffffffu;

// Offsets count from the start of the reply, head included. memcpy keeps the write valid whatever
// the alignment of r + off.
void put32(uint8_t *r, uint32_t off, uint32_t v) { std::memcpy(r + off, &v, 4); }
void none(uint8_t *r, std::initializer_list<uint32_t> offs) {
  for (uint32_t o : offs) put32(r, o, kNone);
}
void invalid_handle(uint8_t *r, uint32_t off) {
  std::memcpy(r + off, &invalid_resource_handle, sizeof invalid_resource_handle);
}
// Strips the flag bits, so a comparison such as code == 51 holds whatever else the command word
// carries.
uint32_t code_of(const uint8_t *cmd) {
  uint32_t cw = 0;
  cmd_word(cmd, CMD_CODE, &cw);
  return cw & CW_CODE_MASK;
}

}  // namespace

// Echoes the command's registration id at 16, the place vqpgce_qevent uses too. The id starts at
// zero so the field is defined whatever the read does.
void vqpge_register(const uint8_t *cmd, uint8_t *r) {
  uint32_t id = 0;
  cmd_word(cmd, CMD_REG_ID, &id);
  put32(r, 16, id);
}

// Layout shared with define and refresh below: handle at 56, class name offset at 76. No class is
// looked up here, so both get their empty value, whereas vqpgce_enumerate fills them from the
// block's class.
void vqpge_enumerate(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76});
}
void vqpge_define_rsrc(const uint8_t *cmd, uint8_t *r) { vqpge_enumerate(cmd, r); }
void vqpge_refresh_cfg(const uint8_t *cmd, uint8_t *r) { vqpge_enumerate(cmd, r); }

void vqpge_query_attrs(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76, 88});
  put32(r, 96, 0);
}

void vqpge_set_attrs(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76, 108});
}

// Two handles travel in this reply. In vqpgce_undefine_rsrc the one at 56 is the class's and the
// one at 80 the resource's; here neither is filled from the command.
void vqpge_undefine_rsrc(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76});
  invalid_handle(r, 80);
}

void vqpge_invoke_action(const uint8_t *cmd, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76});
  uint32_t code = code_of(cmd);
  // Field 80 is touched for these three codes alone; for other codes it stays as the caller passed
  // it.
  if (code == 51 || code == 52 || code == 61) none(r, {80});
}

void vqpge_online(const uint8_t *cmd, uint8_t *r) {
  // The command's own handle; one that does not fit in the command reads as the invalid one.
  vn_resource_handle_t rh;
  if (cmd_handle(cmd, CMD_TARGET, &rh) != 0) rh = invalid_resource_handle;
  std::memcpy(r + 56, &rh, sizeof rh);
}
// Offline and reset share online's layout, a single handle at 56, so a change to vqpge_online
// reaches all three replies.
void vqpge_offline(const uint8_t *cmd, uint8_t *r) { vqpge_online(cmd, r); }
void vqpge_reset(const uint8_t *cmd, uint8_t *r) { vqpge_online(cmd, r); }

// Fields 76, 80, 84 and 104 are the offsets that vqpgce_get_acl_comm fills with class name, node
// name, domain name and ACL. A layout change has to be made in both places.
void vqpge_get_acl(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76, 80, 84, 104});
}
void vqpge_set_acl(const uint8_t *, uint8_t *r) {
  invalid_handle(r, 56);
  none(r, {76, 80, 84});
}

void vqpge_qdef_class(const uint8_t *, uint8_t *r) { none(r, {60, 68, 72, 76, 116}); }
void vqpge_qdef_pattr(const uint8_t *, uint8_t *r) {
  none(r, {60, 64, 68, 72, 88});
  put32(r, 84, 0);
}
void vqpge_qdef_dattr(const uint8_t *, uint8_t *r) {
  none(r, {60, 64, 68, 72, 92, 128, 132, 136, 140, 144});
  put32(r, 84, 0);
}
// The word at 40 of the command comes back at 64 here but at 60 in vqpge_qdef_vv, so the two
// bodies cannot be swapped.
void vqpge_qdef_sd(const uint8_t *cmd, uint8_t *r) {
  none(r, {60, 76, 80, 84});
  uint32_t use = 0;
  cmd_word(cmd, 40, &use);
  put32(r, 64, use);
}
void vqpge_qdef_vv(const uint8_t *cmd, uint8_t *r) {
  uint32_t use = 0;
  cmd_word(cmd, 40, &use);
  put32(r, 60, use);
  none(r, {68, 96});
}
void vqpge_qdef_action(const uint8_t *, uint8_t *r) {
  const uint16_t all = 0x1fff;
  // Two bytes wide on purpose of the layout: put32 here would also overwrite bytes 58 and 59.
  std::memcpy(r + 56, &all, 2);
  none(r, {68, 72, 76, 80, 88});
}

// Reaching this is a programming error: nothing is written to the reply and the assertion reports
// the command code.
void vqpge_unreg(const uint8_t *cmd, uint8_t *) { KVQD_ASSERT_FAIL(code_of(cmd), 0, "no error reply"); }
void vqpge_qevent(const uint8_t *cmd, uint8_t *) { KVQD_ASSERT_FAIL(code_of(cmd), 0, "no error reply"); }
// Only a malformed command fails here (its handles do not fit); the reply carries the error
// and a zero body.
void vqpge_val_rsrc_handles(const uint8_t *, uint8_t *) {}

// ---- class error replies ---------------------------------------------------------------------

namespace {

// Rounds up to a multiple of 8: 80 stays 80, 81 becomes 88.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

// The arguments of one reply, packed on the stack by GCE_PACK so that the helpers take a single
// parameter. Its pointers are borrowed and must outlive just the call.
struct Gce {
  cmd_trkng_blk_t *ctb;
  uint32_t entry;
  uint32_t replies;
  // May be null when the answer concerns no single resource: handle_rule then picks a substitute,
  // while control insists on a handle.
  const vn_resource_handle_t *rh;
  uint32_t error;
  const char *ffdc;
  const cmd_err_desc_t *ced;
  int more;
  uint32_t batch_index;
};

rsrc_class_ctrl *block_class(const cmd_trkng_blk_t *ctb) {
  rsrc_class_ctrl *cc = vqp_class(ctb->class_id);
  KVQD_ASSERT(cc != nullptr, ctb->class_id, ctb->index);
  return cc;
}

// The reply: head by the reply layer, the body zeroed; 0 code word takes the table's.
uint8_t *start(const Gce &g, uint32_t code_word, uint32_t size) {
  KVQD_ASSERT(g.entry < g.ctb->target_count, g.entry, g.ctb->target_count);
  log_conn_cb *lc = g.ctb->session;
  // named and control pass this null on, so a builder must test r before it writes any field.
  if (!lc) return nullptr;  // the session is gone: the reply is dropped
  const ctb_target_t &t = g.ctb->targets[g.entry];
  // The modulo keeps the index inside the table. Builders that pass their own code word skip the
  // lookup.
  if (!code_word) code_word = cmd_vgf_funcs[t.cmd_code % CMD_VGF_ROWS].code_word;
  uint8_t *trailer = nullptr;
  // Writes the head and returns the slot; trailer stays null unless the reply layer provided one,
  // which is what the next test relies on.
  xcb_slot_t *s = vqprsp_d_common(lc, g.ctb->class_id, code_word, t.reply_id, g.replies, size,
                                  g.error, g.ffdc, g.ced, g.more, g.batch_index, &trailer);
  if (trailer) {
    // Another node's command: the answer names the sender's message it belongs to and, for a
    // command answered as a whole (no handle), the command's place in its batch.
    std::memcpy(trailer, &g.ctb->origin_index, 4);
    std::memcpy(trailer + 4, &g.ctb->origin_seq, 4);
    if (!g.rh && !g.batch_index && g.ctb->genus != CTB_GENUS_ENUM_PERM) std::memcpy(trailer + 8, &g.entry, 4);
  }
  auto *r = static_cast<uint8_t *>(s->buf);
  // Has to come before the callers fill in fields. It also clears the padding added by round8, so
  // no old buffer content goes out. A size below RSP_HEAD_LEN would wrap the unsigned subtraction.
  std::memset(r + RSP_HEAD_LEN, 0, size - RSP_HEAD_LEN);
  return r;
}

// Copies the terminator too. The reply must have been sized by size_with_name, or an equal sum,
// with the same offset.
void class_name_at(uint8_t *r, const rsrc_class_ctrl *cc, uint32_t off) {
  std::memcpy(r + off, cc->rc.u_rc_name, std::strlen(cc->rc.u_rc_name) + 1);
  put32(r, 76, off);
}
// A name of 5 characters at offset 104 needs 104 + 5 + 1 = 110 bytes, sent as 112.
uint32_t size_with_name(const rsrc_class_ctrl *cc, uint32_t off) {
  return round8(off + static_cast<uint32_t>(std::strlen(cc->rc.u_rc_name)) + 1);
}

// The handle given; else the class's own handle for a class-level block, the invalid one
// otherwise.
void handle_rule(const Gce &g, const rsrc_class_ctrl *cc, uint8_t *r) {
  const vn_resource_handle_t *h = g.rh ? g.rh
                                  : (g.ctb->flags & 0x8u) ? &cc->class_rh
                                                          : &invalid_resource_handle;
  std::memcpy(r + 56, h, sizeof *h);
}

// Enumerate, define, refresh: the class's handle; a handle given must be that one.
void class_handle(const Gce &g, const rsrc_class_ctrl *cc, uint8_t *r) {
  KVQD_ASSERT(!g.rh || std::memcmp(g.rh, &cc->class_rh, sizeof cc->class_rh) == 0, g.ctb->index, 0);
  std::memcpy(r + 56, &cc->class_rh, sizeof cc->class_rh);
}

// name_off doubles as the length of the fixed body: 104 places the name directly behind 104 fixed
// bytes. A builder's own fields must therefore stay below it.
uint8_t *named(const Gce &g, uint32_t code_word, uint32_t name_off) {
  rsrc_class_ctrl *cc = block_class(g.ctb);
  uint8_t *r = start(g, code_word, size_with_name(cc, name_off));
  if (r) class_name_at(r, cc, name_off);
  return r;
}

// Fixed 80-byte reply without a class name. The handle is mandatory here, since no class handle is
// substituted.
uint8_t *control(const Gce &g, uint32_t code_word) {
  KVQD_ASSERT(g.rh != nullptr, g.ctb->index, code_word);
  uint8_t *r = start(g, code_word, 80);
  if (r) std::memcpy(r + 56, g.rh, sizeof *g.rh);
  return r;
}

}  // namespace

// GCE_PACK picks the parameters up by these exact names, so the two macros change together. The
// two _comm functions spell the list out because they take further parameters.
#define GCE_ARGS                                                                               \
  cmd_trkng_blk_t *ctb, uint32_t entry, uint32_t replies, const vn_resource_handle_t *rh,     \
      uint32_t error, const char *ffdc_id, const cmd_err_desc_t *ced, int more,              \
      uint32_t batch_index
#define GCE_PACK Gce g{ctb, entry, replies, rh, error, ffdc_id, ced, more, batch_index}

uint8_t *vqpgce_enumerate(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0, 104);
  if (r) class_handle(g, block_class(ctb), r);
  return r;
}

uint8_t *vqpgce_query_attrs(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0, 112);
  if (!r) return r;
  handle_rule(g, block_class(ctb), r);
  put32(r, 88, kNone);
  put32(r, 96, 0);
  return r;
}

uint8_t *vqpgce_define_rsrc(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0x1au, 104);
  if (r) class_handle(g, block_class(ctb), r);
  return r;
}

uint8_t *vqpgce_undefine_rsrc(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0x1bu, 104);
  if (!r) return r;
  rsrc_class_ctrl *cc = block_class(ctb);
  std::memcpy(r + 56, &cc->class_rh, sizeof cc->class_rh);
  const vn_resource_handle_t *h = rh ? rh : &invalid_resource_handle;
  std::memcpy(r + 80, h, sizeof *h);
  put32(r, 100, 0);
  return r;
}

uint8_t *vqpgce_refresh_cfg(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0x1cu, 80);
  if (r) class_handle(g, block_class(ctb), r);
  return r;
}

uint8_t *vqpgce_set_attrs(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0, 112);
  if (!r) return r;
  handle_rule(g, block_class(ctb), r);
  put32(r, 108, kNone);
  return r;
}

uint8_t *vqpgce_invoke_action(GCE_ARGS) {
  GCE_PACK;
  uint8_t *r = named(g, 0, 96);
  if (!r) return r;
  handle_rule(g, block_class(ctb), r);
  // For version 16 field 80 keeps the zero that start() left there.
  if (ctb->version != 16) put32(r, 80, kNone);
  return r;
}

uint8_t *vqpgce_online(GCE_ARGS) {
  GCE_PACK;
  return control(g, 0x80000035u);
}
uint8_t *vqpgce_offline(GCE_ARGS) {
  GCE_PACK;
  return control(g, 0x80000036u);
}
uint8_t *vqpgce_reset(GCE_ARGS) {
  GCE_PACK;
  return control(g, 0x80000028u);
}
uint8_t *vqpgce_val_rsrc_handles(GCE_ARGS) {
  GCE_PACK;
  return control(g, 0x19u);
}

uint8_t *vqpgce_qevent(GCE_ARGS) {
  // The error event to a registration that still exists needs the registrations of the command
  // engine; without one no event is sent and the reply keeps its error.
  GCE_PACK;
  uint8_t *r = start(g, 0x02000032u, 64);
  if (!r) return r;
  uint32_t reg_id = 0;
  // The id occupies bytes 12 to 15 of the first slot, hence the minimum length of 16. With no
  // buffer or a shorter slot the reply carries id 0.
  if (xmit_cb_t *x = ctb->cmd_buf; x && x->slots_used && x->slots[0].length >= 16)
    std::memcpy(&reg_id, static_cast<uint8_t *>(x->slots[0].buf) + 12, 4);
  put32(r, 16, reg_id);
  put32(r, 56, 0);
  put32(r, 60, 0);
  return r;
}

// Builds both forms of the reply. With with_result zero just the class name follows the fixed 112
// bytes and the node, domain and ACL offsets say "absent"; otherwise node name, domain name and
// ACL are appended in that order. acl starts with a 4-byte length that does not count itself.
uint8_t *vqpgce_get_acl_comm(cmd_trkng_blk_t *ctb, uint32_t entry, uint32_t replies,
                             const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id,
                             const cmd_err_desc_t *ced, int more, uint32_t batch_index,
                             int with_result, uint32_t acl_type, const uint8_t *acl) {
  GCE_PACK;
  rsrc_class_ctrl *cc = block_class(ctb);
  const char *node = ctb->session && ctb->session->node_name ? ctb->session->node_name : "";
  const char *pd = std::strcmp(cluster_name, "IW") == 0 && pd_name_sub ? pd_name_sub : cluster_name;
  uint32_t acl_len = 0;
  if (with_result && acl) std::memcpy(&acl_len, acl, 4);
  const uint32_t nlen = static_cast<uint32_t>(std::strlen(cc->rc.u_rc_name)) + 1;
  const uint32_t node_len = with_result ? static_cast<uint32_t>(std::strlen(node)) + 1 : 0;
  const uint32_t pd_len = with_result ? static_cast<uint32_t>(std::strlen(pd)) + 1 : 0;
  // The length is compared first so that memcmp cannot read beyond the end of acl_empty_acl.
  const bool empty = with_result && acl && acl_len <= sizeof acl_empty_acl - 4 &&
                     std::memcmp(acl, acl_empty_acl, 4 + acl_len) == 0;
  const uint32_t send_len = empty ? 0 : acl_len;
  // The sum must match the copies below byte for byte. Class "Abc", node "n1", domain "d1" and 20
  // ACL bytes: node at 116, domain at 119, ACL at 122, end at 142, sent as 144.
  uint8_t *r = start(g, 0, round8(112 + nlen + node_len + pd_len + send_len));
  if (!r) return r;
  handle_rule(g, cc, r);
  class_name_at(r, cc, 112);
  // Preset to "absent"; overwritten at the end if ACL bytes are really sent.
  put32(r, 104, kNone);
  if (!with_result) {
    put32(r, 80, kNone);
    put32(r, 84, kNone);
    return r;
  }
  uint32_t off = 112 + nlen;
  std::memcpy(r + off, node, node_len);
  put32(r, 80, off);
  off += node_len;
  std::memcpy(r + off, pd, pd_len);
  put32(r, 84, off);
  off += pd_len;
  // A type above 3 is not reported and the field stays zero.
  if (acl_type <= 3) put32(r, 96, acl_type);
  // Tests acl_len, not send_len: an ACL left out because it equals acl_empty_acl is judged by its
  // own length, while a null acl gives 1.
  put32(r, 100, acl_len == 0 ? 1 : 0);
  put32(r, 108, send_len);
  if (send_len) {
    std::memcpy(r + off, acl + 4, send_len);
    put32(r, 104, off);
  }
  return r;
}

// Same scheme as the get variant, but with a 96-byte fixed body and no ACL part, so the strings
// start 16 bytes earlier.
uint8_t *vqpgce_set_acl_comm(cmd_trkng_blk_t *ctb, uint32_t entry, uint32_t replies,
                             const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id,
                             const cmd_err_desc_t *ced, int more, uint32_t batch_index,
                             int with_result) {
  GCE_PACK;
  rsrc_class_ctrl *cc = block_class(ctb);
  const char *node = ctb->session && ctb->session->node_name ? ctb->session->node_name : "";
  const char *pd = std::strcmp(cluster_name, "IW") == 0 && pd_name_sub ? pd_name_sub : cluster_name;
  const uint32_t nlen = static_cast<uint32_t>(std::strlen(cc->rc.u_rc_name)) + 1;
  const uint32_t node_len = with_result ? static_cast<uint32_t>(std::strlen(node)) + 1 : 0;
  const uint32_t pd_len = with_result ? static_cast<uint32_t>(std::strlen(pd)) + 1 : 0;
  uint8_t *r = start(g, 0, round8(96 + nlen + node_len + pd_len));
  if (!r) return r;
  handle_rule(g, cc, r);
  class_name_at(r, cc, 96);
  if (!with_result) {
    put32(r, 80, kNone);
    put32(r, 84, kNone);
    return r;
  }
  uint32_t off = 96 + nlen;
  std::memcpy(r + off, node, node_len);
  put32(r, 80, off);
  off += node_len;
  std::memcpy(r + off, pd, pd_len);
  put32(r, 84, off);
  return r;
}

// The error-only form: with_result 0 means that the acl argument is not read, so null is fine.
uint8_t *vqpgce_get_acl(GCE_ARGS) {
  return vqpgce_get_acl_comm(ctb, entry, replies, rh, error, ffdc_id, ced, more, batch_index, 0,
                             0, nullptr);
}
uint8_t *vqpgce_set_acl(GCE_ARGS) {
  return vqpgce_set_acl_comm(ctb, entry, replies, rh, error, ffdc_id, ced, more, batch_index, 0);
}
