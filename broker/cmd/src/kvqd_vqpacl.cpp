// The permission check of each valid client command, made once where the command layer hands
// it on to routing. When routing checks each target itself, this call moves there.
#include <cstring>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpacl.h"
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

}  // namespace

void vqp_acl_install(void) { acl_table_perm_hook = table_perm; }

uint32_t vqp_acl_check(log_conn_cb *lc, const cmd_vgf_entry_t &row, cmd_work_rec_t *r, void **out) {
  if (row.perm == 0 || row.perm == ACL_PERM_CDEF_ONLY) return 0;  // definitions only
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
  uint32_t codes[64];
  const uint32_t n = ctb->target_count < 64 ? ctb->target_count : 64;
  for (uint32_t i = 0; i < n; ++i) {
    codes[i] = ctb->targets[i].cmd_code % CMD_VGF_ROWS;
    // An action's permission is the action's: the command layer checked it with its id.
    if (!perm && cmd_vgf_funcs[codes[i]].perm == ACL_PERM_ACTION) return 0;
  }
  c.n_elems = n;
  c.codes = codes;
  sec_id_context_desc ctx{};
  if (ctb->session && ctb->session->id_ctx && sec_get_mech_id_context(ctb->session->id_ctx, &ctx) == 0) c.idctx = &ctx;
  acl_value_t none{0, nullptr};
  return acl_check(&c, target ? target : &none, perm);
}
