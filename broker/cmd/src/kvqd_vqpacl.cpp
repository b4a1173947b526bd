// Permission checks of client commands. The engine checks every command it sends to a class or
// to resources and every event it generates, against the target's own ACL; the command layer
// checks only the dynamic-attribute queries, which the daemon answers itself and which reach no
// control point. Unregister, query event and validate handles cannot fail validation.
#include <cstring>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpacl.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqpval.h"
#include "kvqd_vqputils.h"
#include "vn/bytes.h"

namespace {

uint32_t table_perm(uint32_t code) {
  return code < CMD_VGF_ROWS ? cmd_vgf_funcs[code].perm : 0;
}

// The identity record's network identity, host part and mapped local name (see
// dsec_make_identity): five words, then the texts. Read through the bounded reader; a record
// that does not hold together counts as no identity (UNAUTHENT).
bool identity_fields(const void *rec, const char **id, size_t *host_off, const char **mapped) {
  *id = nullptr;
  *host_off = 0;
  *mapped = nullptr;
  if (!rec) return false;
  uint32_t total;
  std::memcpy(&total, rec, 4);
  vn::Reader r(rec, total, vn::host_order());
  uint32_t w[5];
  for (uint32_t &x : w)
    if (!r.u32(x)) return false;
  vn::Reader area;
  if (w[1] != 1 || !r.sub(w[4], area)) return false;
  const auto *base = reinterpret_cast<const char *>(area.current());
  if (std::memchr(base, 0, w[4]) == nullptr) return false;
  size_t idlen = std::strlen(base);
  if (w[2] > idlen) return false;
  if (w[3] && (w[3] >= w[4] || std::memchr(base + w[3], 0, w[4] - w[3]) == nullptr)) return false;
  *id = base;
  *host_off = w[2];
  *mapped = w[3] ? base + w[3] : nullptr;
  return true;
}

// The action identifier of a block's command i: word 4 of its manager command (slot i + 1, after
// the group header). -1 (no action, so denied) when the slot holds no action command.
constexpr uint32_t kUndefineCode = 27;

int32_t block_action_id(const cmd_trkng_blk_t *ctb, uint32_t i) {
  const xmit_cb_t *x = ctb->cmd_buf;
  if (!x || i + 1 >= x->slots_used || !x->slots[i + 1].buf) return -1;
  vn::Reader r(x->slots[i + 1].buf, x->slots[i + 1].length, vn::host_order());
  uint32_t len, id;
  uint16_t code;
  if (!r.u32(len) || !r.u16(code) || code != KVQ_CMD_INVOKE_ACTION || !r.skip(10) || !r.u32(id)) return -1;
  return static_cast<int32_t>(id);
}

}  // namespace

void vqp_acl_install(void) { acl_table_perm_hook = table_perm; }

uint32_t vqp_acl_check(log_conn_cb *lc, const cmd_vgf_entry_t &row, cmd_work_rec_t *r, void **out) {
  if (row.perm == 0 || row.perm == ACL_PERM_CDEF_ONLY) return 0;  // definitions only
  if (row.format != vqpfmt_query_d_attrs) return 0;               // checked by the engine
  acl_cmd_t c{};
  identity_fields(lc->identity, &c.identity, &c.host_off, &c.mapped);
  c.class_id = r->class_id;
  c.class_cmd = (r->code_word & CW_CLASS) != 0;
  const uint32_t code = r->code_word & CW_CODE_MASK;
  int32_t action = -1;
  if (row.perm == ACL_PERM_ACTION && r->result) action = static_cast<vqpvd_action_t *>(r->result)->action_id;
  c.n_elems = 1;
  c.codes = &code;
  c.action_ids = &action;
  // The session's identity context as the mechanism layer built it; none counts as UNAUTHENT.
  sec_id_context_desc ctx{};
  if (lc->id_ctx && sec_get_mech_id_context(lc->id_ctx, &ctx) == 0) c.idctx = &ctx;
  acl_value_t none{0, nullptr};
  const char letter = acl_check(&c, &none, 0);
  if (!letter) return 0;
  // The descriptor names the session's identity, the class and the node as a block would.
  cmd_trkng_blk_t blk;
  std::memset(&blk, 0, sizeof blk);
  blk.session = lc;
  blk.locale = lc->locale;
  blk.identity = lc->identity;
  blk.class_id = r->class_id;
  uint32_t error = 0x40010;
  cmd_err_desc_t *ced = make_eaccess_ced(&blk, letter, !c.class_cmd && r->has_handle ? &r->handle : nullptr, &error);
  row.release(r->result);
  *out = ced;
  return error;
}

char vqp_ctb_acl_check(const cmd_trkng_blk_t *ctb, const acl_value_t *target, uint32_t perm) {
  if (!ctb->identity) return 0;  // made by the daemon
  acl_cmd_t c{};
  identity_fields(ctb->identity, &c.identity, &c.host_off, &c.mapped);
  c.class_id = ctb->class_id;
  c.class_cmd = (ctb->flags & 0x8u) != 0;
  // An action's permission is the action's own: the table's word only marks the row.
  if (perm == ACL_PERM_ACTION) perm = 0;
  uint32_t codes[64];
  int32_t actions[64];
  const uint32_t n = ctb->target_count < 64 ? ctb->target_count : 64;
  for (uint32_t i = 0; i < n; ++i) {
    codes[i] = ctb->targets[i].cmd_code % CMD_VGF_ROWS;
    actions[i] = cmd_vgf_funcs[codes[i]].perm == ACL_PERM_ACTION ? block_action_id(ctb, i) : -1;
  }
  c.n_elems = n;
  c.codes = codes;
  c.action_ids = actions;
  // An undefine goes to the class control point but acts on a resource: it wants a resource
  // entry, and a per-resource ACL class's Resource Shared ACL rather than its Class ACL.
  bool undefine = n > 0;
  for (uint32_t i = 0; i < n; ++i) undefine = undefine && codes[i] == kUndefineCode;
  if (undefine) {
    c.class_cmd = 0;
    target = nullptr;
  }
  sec_id_context_desc ctx{};
  if (ctb->session && ctb->session->id_ctx && sec_get_mech_id_context(ctb->session->id_ctx, &ctx) == 0) c.idctx = &ctx;
  acl_value_t none{0, nullptr};
  return acl_check(&c, target ? target : &none, perm);
}
