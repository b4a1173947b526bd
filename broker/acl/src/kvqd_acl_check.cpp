// Permission checks of commands: the file ACLs in force for most classes, and per-resource
// ACLs through the security library for the classes that keep them.
#include <cstdio>
#include <cstring>

#include "kvqd_acl.h"
#include "kvqd_acl_int.h"

using namespace kvqd_acl;

namespace {

const uint32_t kvq_acl_policy[4] = {1, 4, 2, 0};
const char kUnauth[] = "UNAUTHENT";

void trace3(int level, const char *fmt, const char *a, int i = -1) {
  if (!svc.trace || !svc.trace_level || svc.trace_level() < level) return;
  char b[512];
  if (i >= 0) std::snprintf(b, sizeof b, fmt, i, a);
  else std::snprintf(b, sizeof b, fmt, a);
  svc.trace(b);
}

const rsrc_class_ctrl *class_of(kvq_resource_class_id_t id) {
  if (!rsrc_class_ctrl_ptrs || id >= num_rsrc_class_ctrl_ptrs) return nullptr;
  return rsrc_class_ctrl_ptrs[id];
}

const char *class_name(kvq_resource_class_id_t id) {
  const rsrc_class_ctrl *cc = class_of(id);
  return cc && cc->rc.u_rc_name ? cc->rc.u_rc_name : "";
}

uint32_t elems_checked(const acl_cmd_t *cmd) {
  return cmd->one_for_all && cmd->n_elems > 0 ? 1 : cmd->n_elems;
}

uint32_t required(const acl_cmd_t *cmd, uint32_t i, uint32_t perm) {
  return perm ? perm : get_reqd_perm(cmd, i);
}

char first_letter(const acl_cmd_t *cmd, uint32_t perm) {
  return cmd->n_elems ? convert_mask_to_char(required(cmd, 0, perm)) : convert_mask_to_char(perm);
}

bool matches(const aclc_entry_t *e, const char *id, size_t host_off, const char *mapped) {
  if (e->utype == ACL_UTYPE_LOCAL) return mapped && std::strcmp(e->user, mapped) == 0;
  if (e->flags & ACLE_F_ANY) return std::strcmp(id, kUnauth) != 0;
  if (e->flags & ACLE_F_HOST_ONLY) return std::strcmp(e->user, id + host_off) == 0;
  return std::strcmp(e->user, id) == 0;
}

}  // namespace

char convert_mask_to_char(uint32_t perm) {
  if (perm == ACL_PERM_NO_ACTION) return '~';
  switch (perm & 0x3FF) {
    case 0x001: return 'q';
    case 0x002: return 'l';
    case 0x004: return 'e';
    case 0x008: return 'v';
    case 0x010: return 'd';
    case 0x020: return 'c';
    case 0x040: return 's';
    case 0x080: return 'o';
    case 0x100: return 'a';
    case 0x200: return 'x';
    default: return 'u';
  }
}

uint32_t get_reqd_perm(const acl_cmd_t *cmd, uint32_t elem) {
  uint32_t code = elem < cmd->n_elems && cmd->codes ? cmd->codes[elem] : 0;
  uint32_t w = svc.table_perm ? svc.table_perm(code) : 0;
  if (w != ACL_PERM_ACTION) {
    if (w & 0x80000000u) svc.fail("get_reqd_perm", code, w);
    return w;
  }
  const rsrc_class_ctrl *cc = class_of(cmd->class_id);
  int32_t aid = cmd->action_ids && elem < cmd->n_elems ? cmd->action_ids[elem] : -1;
  if (!cc) return ACL_PERM_NO_ACTION;
  const rsrc_action_t *acts = cmd->class_cmd ? cc->rc.u_rc_actionsC : cc->rc.u_rc_actions;
  const uint32_t n = cmd->class_cmd ? cc->rc.rc_num_actionsC : cc->rc.rc_num_actions;
  if (cmd->class_cmd && n > cc->num_file_actionsC) {  // the built-in class actions of a global class
    if (aid == 0x7FFFFFFE) aid = cc->num_file_actionsC;
    else if (aid == 0x7FFFFFFD) aid = cc->num_file_actionsC + 1;
  }
  if (aid < 0 || !acts) return ACL_PERM_NO_ACTION;
  // The identifier is the action's place in its list; a list whose identifiers differ from
  // their places is searched by identifier.
  const uint32_t want = static_cast<uint32_t>(aid);
  if (want < n && acts[want].ac_action_id == want) return acts[want].ac_perms;
  for (uint32_t i = 0; i < n; ++i)
    if (acts[i].ac_action_id == want) return acts[i].ac_perms;
  return ACL_PERM_NO_ACTION;
}

char acl_check(const acl_cmd_t *cmd, const acl_value_t *target, uint32_t perm) {
  if (cmd->daemon_made) return 0;
  const rsrc_class_ctrl *cc = class_of(cmd->class_id);
  if (cc && (cc->flags & RCC_RSRC_ACLS)) return acl_check_new(cmd, target, perm);
  const char *id = cmd->identity ? cmd->identity : kUnauth;
  size_t host_off = cmd->identity ? cmd->host_off : 0;
  if (host_off > std::strlen(id)) host_off = 0;
  const uint8_t want = cmd->class_cmd ? ACL_OTYPE_C : ACL_OTYPE_R;
  const aclc_t *lists[2];
  int nl = 0;
  const aclc_t *own = acl_class_aclc(cmd->class_id);
  const char *cname = class_name(cmd->class_id);
  if (own) {
    lists[nl++] = own;
    trace3(3, "acl: ACLs for class %s\n", cname);
  }
  if (default_aclc) {
    lists[nl++] = default_aclc;
    trace3(3, "acl: Default ACLs for class %s\n", cname);
  }
  const aclc_entry_t *hit = nullptr;
  for (int pass = 0; pass < 2 && !hit; ++pass) {
    const uint8_t utype = pass == 0 ? ACL_UTYPE_NET : ACL_UTYPE_LOCAL;
    if (pass == 1 && !cmd->mapped) break;
    int index = 0;
    for (int l = 0; l < nl && !hit; ++l) {
      const aclc_t *a = lists[l];
      if (a->eye != ACLC_EYE) continue;
      for (int32_t i = 0; i < a->count; ++i, ++index) {
        const aclc_entry_t *e = a->entries[i];
        if (!(e->otype & want) || e->utype != utype || !matches(e, id, host_off, cmd->mapped)) continue;
        hit = e;
        trace3(3, "acl: Matched ACL entry index %d for class %s\n", cname, index);
        break;
      }
    }
  }
  if (!hit) return first_letter(cmd, perm);
  for (uint32_t i = 0, n = elems_checked(cmd); i < n; ++i) {
    uint32_t r = required(cmd, i, perm);
    if (r == ACL_PERM_NO_ACTION || !(r & hit->perms)) return convert_mask_to_char(r);
  }
  return 0;
}

char acl_check_new(const acl_cmd_t *cmd, const acl_value_t *target, uint32_t perm) {
  if (cmd->daemon_made) return 0;
  const bool root = cmd->mapped && std::strcmp(cmd->mapped, "root") == 0;
  const sec_id_context_desc *ctx = cmd->idctx;
  if (!ctx && svc.get_id_context) ctx = svc.get_id_context(cmd);
  // The target's ACL; without one the class's Class ACL (class command) or its Resource
  // Shared ACL (resource command).
  acl_value_t acl{0, nullptr};
  if (target && target->bytes) acl = *target;
  else if (!svc.class_acl || svc.class_acl(cmd->class_id, cmd->class_cmd ? 3 : 2, &acl) != 0)
    acl = {0, nullptr};
  // No ACL at all denies as a plain denial would, so that root keeps what it always holds.
  const bool no_acl = !acl.bytes || acl.length == 0;
  // An unauthenticated client without a context of its own: the mechanism "none".
  static const sec_id_context_desc unauth{nullptr, "none", 0, nullptr};
  if (!ctx) ctx = &unauth;
  for (uint32_t i = 0, n = elems_checked(cmd); i < n; ++i) {
    uint32_t r = required(cmd, i, perm);
    int rc = 36;
    if (r != ACL_PERM_NO_ACTION && !no_acl) {
      rc = sec_verify_permission(ctx, r & 0x3FF, 1, kvq_acl_policy, static_cast<int32_t>(acl.length), acl.bytes);
      if (svc.trace && svc.trace_level && svc.trace_level() >= 2) {
        char b[160];
        std::snprintf(b, sizeof b, "acl: verify result %d required 0x%08x acl length %u\n", rc, r, acl.length);
        svc.trace(b);
      }
      if (rc != 0 && rc != 36 && svc.log) {
        cu_error_arg_t a[3]{};
        a[0].cu_arg_type = CU_ERROR_ARG_INT;
        a[0].cu_arg_value.cu_arg_int = rc;
        a[1].cu_arg_type = CU_ERROR_ARG_INT;
        a[1].cu_arg_value.cu_arg_int = static_cast<int32_t>(r);
        a[2].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        a[2].cu_arg_value.cu_arg_char_str = "sec_verify_permission";
        svc.log("kvqd_acl_check", __LINE__, 137, "2610-218 Internal error. Error data %1$d %2$d %3$s.\n", a, 3);
      }
    }
    if (rc == 0) continue;
    if (r != ACL_PERM_NO_ACTION && (r & ACL_PERM_ROOT_OVERRIDE) && root) continue;
    return convert_mask_to_char(r);
  }
  return 0;
}
