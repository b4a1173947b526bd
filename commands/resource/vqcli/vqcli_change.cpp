// The library's wrappers of the changing broker calls: define and undefine, attribute sets of
// resources and classes, actions, online, offline, reset and refresh. Each turns a failed call
// into doKVQError and each response error into doKVQRspError.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vqcli.h"

int vqcli_define_resource(vq_sess_hndl_t s, const char *cls, vq_attribute_t *attrs, uint32_t count,
                          vn_structured_data_t *args, vn_resource_handle_t *rh) {
  vq_define_rsrc_rsp_t *r = nullptr;
  int rc = vq_define_resource_bp_1(s, &r, cls, attrs, count, args);
  if (rc != 0) return doKVQError("vq_define_resources_bp", rc);
  int result = 0;
  uint32_t e = r ? r->vq_error.vq_errnum : 52;
  if (r && !e) {
    *rh = r->vq_rsrc_hndl;
  } else if (e == 0x30002) {
    result = vqcli_class_not_defined(cls);
  } else if (e == 0x4001d) {
    // Defined, but its ACL failed: the resource is taken back at once.
    vq_rsrc_hndl_rsp_t *u = nullptr;
    int urc = vq_undefine_resource_bp_1(s, &u, r->vq_rsrc_hndl, nullptr);
    bool undone = urc == 0 && u && !u->vq_error.vq_errnum;
    if (u) vq_free_response_1(u);
    result = undone ? vqcli_aclerr_on_define() : vqcli_aclerr_on_define_undef();
  } else {
    result = doKVQRspError(r ? &r->vq_error : nullptr, "vq_define_resources_bp", cls);
  }
  if (r) vq_free_response_1(r);
  return result;
}

int vqcli_undefine_resources(vq_sess_hndl_t s, const vn_resource_handle_t *rhs, uint32_t count,
                             vn_structured_data_t *args, int *done) {
  vq_cmdgrp_hndl_t g;
  int rc = vq_start_cmd_grp_1(s, VQ_CMDGRP_OPTS_NONE, &g);
  if (rc != 0) return doKVQError("vq_start_cmd_grp", rc);
  std::vector<vq_rsrc_hndl_rsp_t *> slots(count, nullptr);
  std::vector<bool> added(count, false);
  int last = 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    done[i] = 0;
    last = vq_undefine_resource_ap_1(g, &slots[i], rhs[i], args);
    if (last != 0) {
      doKVQError("vq_undefine_resource_ap", last);
    } else {
      added[i] = true;
      ++n;
    }
  }
  if (!n) {
    vq_cancel_cmd_grp_1(g);
    return last ? -1 : 0;
  }
  rc = vq_send_cmd_grp_wait_1(g);
  if (rc != 0) {
    doKVQError("vq_send_cmd_grp_wait", rc);
    vq_cancel_cmd_grp_1(g);
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!added[i] || !slots[i]) continue;
    if (slots[i]->vq_error.vq_errnum) {
      doKVQRspError(&slots[i]->vq_error, "vq_undefine_resources_bp");
    } else {
      for (uint32_t k = 0; k < count; ++k)
        if (cu_rsrcs_are_same_1(&rhs[k], &slots[i]->vq_rsrc_hndl)) done[k] = 1;
    }
    vq_free_response_1(slots[i]);
  }
  return 0;
}

int vqcli_set_res_attrs(vq_sess_hndl_t s, vn_resource_handle_t rh, vq_attribute_t *attrs, uint32_t count,
                        uint32_t *good) {
  if (good) *good = count;
  if (!count) return 0;
  vq_set_rsp_t *r = nullptr;
  int rc = vq_set_handle_bp_1(s, &r, rh, attrs, count);
  if (rc != 0) return doKVQError("vq_set_handle_bp", rc);
  uint32_t ok = count;
  if (r && r->vq_error.vq_errnum) {
    doKVQRspError(&r->vq_error, "vq_set_handle_bp");
    ok = 0;  // the resource took none of them
  } else if (r) {
    for (uint32_t i = 0; i < r->vq_error_attr_count; ++i) {
      if (ok) --ok;
      doKVQRspError(&r->vq_error_attrs[i].vq_error, "vq_set_handle_bp");
    }
  }
  if (r) vq_free_response_1(r);
  if (good) *good = ok;
  return ok == count ? 0 : -1;
}

int vqcli_set_cls_attrs(vq_sess_hndl_t s, const char *cls, vq_attribute_t *attrs, uint32_t count, char **domains,
                        uint32_t domain_count, std::vector<const char *> *names) {
  if (names) names->clear();
  if (!count) return 0;
  vq_class_set_rsp_3_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_class_set_bp_3(s, &r, &n, cls, domain_count ? domains : nullptr, domain_count, attrs, count);
  if (rc != 0) return doKVQError("vq_set_class_bp", rc);
  static std::vector<vq_class_set_rsp_3_t *> kept;  // the names handed out point into these
  if (r) kept.push_back(r);
  int result = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum) {
      doKVQRspError(&r[i].vq_error, "vq_class_set_bp", cls);
      continue;
    }
    for (uint32_t k = 0; k < r[i].vq_error_attr_count; ++k) {
      doKVQRspError(&r[i].vq_error_attrs[k].vq_error, "vq_class_set_bp", cls);
      result = -1;
    }
    if (names) names->push_back(r[i].vq_peer_domain_name ? r[i].vq_peer_domain_name : "");
  }
  return result;
}

int vqcli_invoke_class_action(vq_sess_hndl_t s, const char *cls, const char *action, char **names, uint32_t count,
                              uint32_t list_usage, vn_structured_data_t *input, vq_rsp_cb_t *cb, void *arg) {
  int rc = vq_invoke_class_action_bc_3(s, cb, arg, cls, action, count ? names : nullptr, count, list_usage, input);
  return rc ? doKVQError("vq_invoke_class_action_bc", rc) : 0;
}

int vqcli_invoke_action(vq_sess_hndl_t s, vn_resource_handle_t rh, const char *action, vn_structured_data_t *input,
                        vq_rsp_cb_t *cb, void *arg) {
  int rc = vq_invoke_action_bc_1(s, cb, arg, rh, action, input);
  return rc ? doKVQError("vq_invoke_action_bc", rc) : 0;
}

namespace {
int handle_reply(int rc, vq_rsrc_hndl_rsp_t *r, const char *func) {
  if (rc != 0) return doKVQError(func, rc);
  int result = 0;
  if (r && r->vq_error.vq_errnum) result = doKVQRspError(&r->vq_error, func);
  if (r) vq_free_response_1(r);
  return result;
}
}  // namespace

// The call runs before its response is looked at (an argument list would not order them).
int vqcli_online(vq_sess_hndl_t s, vn_resource_handle_t rh, char **nodes, uint32_t count, vn_structured_data_t *args) {
  vq_rsrc_hndl_rsp_t *r = nullptr;
  int rc = vq_online_bp_2(s, &r, rh, count ? nodes : nullptr, count, args);
  return handle_reply(rc, r, "vq_online_bp");
}
int vqcli_offline(vq_sess_hndl_t s, vn_resource_handle_t rh, uint32_t options, vn_structured_data_t *args) {
  vq_rsrc_hndl_rsp_t *r = nullptr;
  int rc = vq_offline_bp_2(s, &r, options, rh, args);
  return handle_reply(rc, r, "vq_offline_bp");
}
int vqcli_reset(vq_sess_hndl_t s, vn_resource_handle_t rh, vn_structured_data_t *args) {
  vq_rsrc_hndl_rsp_t *r = nullptr;
  int rc = vq_reset_bp_2(s, &r, rh, args);
  return handle_reply(rc, r, "vq_reset_bp");
}

int vqcli_refresh(vq_sess_hndl_t s, const char *cls) {
  vq_class_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_refresh_config_bp_1(s, &r, &n, cls);
  if (rc != 0) return doKVQError("vq_refresh_bp", rc);
  int result = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (r[i].vq_error.vq_errnum) result = doKVQRspError(&r[i].vq_error, "vq_refresh_bp", cls);
  if (r) vq_free_response_1(r);
  return result;
}

int vqcli_get_rsrc_acls(vq_sess_hndl_t s, const RsrcDesc *d, vq_get_acl_rsp_t **r, uint32_t *n, const char **func) {
  *r = nullptr;
  *n = 0;
  int rc;
  if (d->kind == VQCLI_KIND_RH) {
    *func = "vq_get_acl_handle_bp";
    rc = vq_get_acl_handle_bp_4(s, r, d->rh);
    *n = *r ? 1 : 0;
  } else {
    *func = "vq_get_acl_select_bp";
    rc = vq_get_acl_select_bp_4(s, r, n, d->class_name.c_str(), d->has_selection ? d->selection.c_str() : nullptr);
  }
  return rc ? doKVQError(*func, rc) : 0;
}
