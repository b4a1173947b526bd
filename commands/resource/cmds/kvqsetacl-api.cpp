// kvqsetacl-api: changes the ACLs of resources and classes. By default each current ACL is
// read, the operand's entries applied and the result written back; -O (and -S, -X) replace
// it. Prints nothing on success.
//
// The protocol has no compare-and-set: an edit reads, changes and writes back, so two edits of
// one ACL at the same time can lose one of them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vqcli.h"

namespace {

struct Opts {
  bool O = false, S = false, X = false;
};
Opts g;

// Shared resource ACLs fetched during the run, by class, peer-domain flag and name.
struct Shared {
  bool pd;
  std::string cls, name;
  vq_class_get_acl_rsp_t *rsp;
};
std::list<Shared> g_shared;

void freeSharedAclsList() {
  for (Shared &x : g_shared) vq_free_response_1(x.rsp);
  g_shared.clear();
}

bool per_node_scope() {
  const char *m = getenv("VN_MANAGEMENT_SCOPE");
  if (!m) return false;
  char *end = nullptr;
  long v = strtol(m, &end, 0);
  return end != m && v >= 2;
}

int get_shared_acl(vq_sess_hndl_t s, const RsrcDesc *d, const std::string &name, const vq_acl_t **out) {
  *out = nullptr;
  bool named = per_node_scope();
  for (const Shared &x : g_shared)
    if (x.pd == d->pd_flag && x.cls == d->class_name && (!named || x.name == name)) {
      *out = &x.rsp->vq_acl;
      return 0;
    }
  const char *one[] = {name.c_str()};
  vq_class_get_acl_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_class_get_acl_bp_4(s, &r, &n, d->class_name.c_str(), named ? one : nullptr, named ? 1 : 0,
                                 d->pd_flag ? 1 : 0, VQ_ACL_TYPE_RESOURCE_SHARED);
  if (rc != 0) return doKVQError("vq_class_get_acl_bp", rc);
  int failed = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (r[i].vq_error.vq_errnum) failed = doKVQRspError(&r[i].vq_error, "vq_class_get_acl_bp", d->class_name.c_str());
  if (failed || !n) {
    vq_free_response_1(r);
    return -1;
  }
  g_shared.push_back({d->pd_flag, d->class_name, named ? name : "", r});
  *out = &r->vq_acl;
  return 0;
}

// Starts the record from `a` (or empty) and applies the operand's entries.
int edit(const vq_acl_t *a, RsrcDesc *d, sec_acl_buffer_desc *acl) {
  vqcli_release_acl(acl);
  int rc = a && a->vq_length && a->vq_value ? sec_read_acl_from_data(int32_t(a->vq_length), a->vq_value, acl)
                                            : sec_create_empty_acl(acl);
  if (rc != 0) return vqcli_sec_error(a && a->vq_length ? "sec_read_acl_from_data" : "sec_create_empty_acl", rc);
  if (!d || !d->name_count) return 0;
  rc = vqcli_add_remove_access_for_acl(d->names, d->name_count, acl);
  return rc == 0 || rc == SEC_ACL_E_ENTRY ? 0 : -1;
}

vq_acl_t acl_of(uint32_t type, uint32_t flags, const sec_acl_buffer_desc &acl) {
  return vq_acl_t{vq_acl_type_t(type), flags, acl.value, uint32_t(acl.length > 0 ? acl.length : 0)};
}

template <class T>
int check(int crc, T *r, uint32_t n, const char *func, const char *cls) {
  if (crc != 0) return doKVQError(func, crc);
  int rc = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (r[i].vq_error.vq_errnum) rc = doKVQRspError(&r[i].vq_error, func, cls);
  vq_free_response_1(r);
  return rc;
}

int write_class(vq_sess_hndl_t s, RsrcDesc *d, std::vector<const char *> names, uint32_t flags,
                const sec_acl_buffer_desc &acl) {
  vq_class_set_acl_rsp_t *r = nullptr;
  uint32_t n = 0;
  int crc = vq_class_set_acl_bp_4(s, &r, &n, d->class_name.c_str(), names.empty() ? nullptr : names.data(),
                                  uint32_t(names.size()), d->pd_flag ? 1 : 0, acl_of(d->acl_kind, flags, acl));
  return check(crc, r, n, "vq_class_set_acl_bp", d->class_name.c_str());
}

int write_handle(vq_sess_hndl_t s, const RsrcDesc *d, const vn_resource_handle_t &rh, uint32_t flags,
                 const sec_acl_buffer_desc &acl) {
  vq_rsrc_hndl_rsp_t *r = nullptr;
  int crc = vq_set_acl_handle_bp_4(s, &r, rh, acl_of(VQ_ACL_TYPE_RESOURCE, flags, acl));
  return check(crc, r, r ? 1 : 0, "vq_set_acl_handle_bp", d->class_name.c_str());
}

std::vector<const char *> list_of(RsrcDesc *d) {
  std::vector<const char *> v;
  for (const std::string &x : d->pd_flag ? d->pd_list : d->node_list) v.push_back(x.c_str());
  return v;
}

int replace(vq_sess_hndl_t s, RsrcDesc *d, sec_acl_buffer_desc *acl) {
  if (g.X && d->name_count) {
    vqcli_phase2_errnum(VQCLI_EXIT_INPUT, "", 0, 25, 2, cu_mesgtbl_kvqsetacl_api[2], {vqcli_get_progname()});
    return -1;
  }
  if (edit(nullptr, g.X ? nullptr : d, acl) != 0) return -1;
  if (d->kind == VQCLI_KIND_CLASS)
    return write_class(s, d, list_of(d), g.S && d->acl_kind == VQ_ACL_TYPE_RESOURCE_INITIAL ? 1 : 0, *acl);
  uint32_t flags = g.S ? VQ_ACL_USE_RESOURCE_SHARED : 0;
  if (d->kind == VQCLI_KIND_RH) return write_handle(s, d, d->rh, flags, *acl);
  vq_rsrc_hndl_rsp_t *r = nullptr;
  uint32_t n = 0;
  int crc = vq_set_acl_select_bp_4(s, &r, &n, d->class_name.c_str(), d->has_selection ? d->selection.c_str() : nullptr,
                                   acl_of(VQ_ACL_TYPE_RESOURCE, flags, *acl));
  return check(crc, r, n, "vq_set_acl_select_bp", d->class_name.c_str());
}

std::string node_id_name(const vn_resource_handle_t &rh) {
  uint64_t id = 0;
  cu_get_resource_node_id_1(&rh, &id);
  char b[24];
  snprintf(b, sizeof b, "0x%16.16llx", (unsigned long long)id);
  return b;
}

int edit_class(vq_sess_hndl_t s, RsrcDesc *d, sec_acl_buffer_desc *acl) {
  std::vector<const char *> names = list_of(d);
  vq_class_get_acl_rsp_t *r = nullptr;
  uint32_t n = 0;
  const char *cls = d->class_name.c_str();
  int crc = vq_class_get_acl_bp_4(s, &r, &n, cls, names.empty() ? nullptr : names.data(), uint32_t(names.size()),
                                  d->pd_flag ? 1 : 0, vq_acl_type_t(d->acl_kind));
  if (crc != 0) return doKVQError("vq_class_get_acl_bp", crc);
  int rc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum) {
      rc = doKVQRspError(&r[i].vq_error, "vq_class_get_acl_bp", cls);
      continue;
    }
    std::string who = (d->pd_flag ? r[i].vq_peer_domain_name : r[i].vq_node_name) ? (d->pd_flag ? r[i].vq_peer_domain_name : r[i].vq_node_name) : "";
    const vq_acl_t *from = &r[i].vq_acl;
    if ((from->vq_flags & VQ_ACL_USE_RESOURCE_SHARED) && d->acl_kind == VQ_ACL_TYPE_RESOURCE_INITIAL &&
        get_shared_acl(s, d, who, &from) != 0) {
      rc = -1;
      continue;
    }
    if (edit(from, d, acl) != 0) {
      rc = -1;
      break;
    }
    if (write_class(s, d, {who.c_str()}, 0, *acl) != 0) rc = -1;
  }
  vq_free_response_1(r);
  return rc;
}

int edit_resources(vq_sess_hndl_t s, RsrcDesc *d, sec_acl_buffer_desc *acl) {
  vq_get_acl_rsp_t *r = nullptr;
  uint32_t n = 0;
  const char *func;
  if (vqcli_get_rsrc_acls(s, d, &r, &n, &func) != 0) return -1;
  int rc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum) {
      rc = doKVQRspError(&r[i].vq_error, func, d->class_name.c_str());
      continue;
    }
    const vq_acl_t *from = &r[i].vq_acl;
    if (from->vq_flags & VQ_ACL_USE_RESOURCE_SHARED) {
      if (d->class_name.empty() && vqcli_class_of_handle(s, d, 0) != 0) {
        rc = -1;
        break;
      }
      if (get_shared_acl(s, d, node_id_name(r[i].vq_rsrc_hndl), &from) != 0) {
        rc = -1;
        continue;
      }
    }
    if (edit(from, d, acl) != 0) {
      rc = -1;
      break;
    }
    // The resource gets an ACL of its own, also when it used the shared one.
    if (write_handle(s, d, r[i].vq_rsrc_hndl, 0, *acl) != 0) rc = -1;
  }
  vq_free_response_1(r);
  return rc;
}

int do_operand(vq_sess_hndl_t s, RsrcDesc *d) {
  sec_acl_buffer_desc acl{};
  int rc = g.O ? replace(s, d, &acl) : d->kind == VQCLI_KIND_CLASS ? edit_class(s, d, &acl) : edit_resources(s, d, &acl);
  int rel = vqcli_release_acl(&acl);
  if (rel != 0) return vqcli_sec_error("sec_release_acl", rel);  // only this ends the run under -k
  return rc ? -2 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqsetacl-api");
  vqcli_set_operand_layout(VQCLI_TRAIL_ACCESS, VQCLI_FIELD_NONE);
  vqcli_parse_options(m, argc, argv, "b:B:c:C:D:eg:G:hiI:j:kl:L:o:Op:P:r:s:Sw:y:Y:TVX", "DehiIk",
                      [](int c, const char *sep, RsrcDesc **d) {
                        switch (c) {
                          case 'O': g.O = true; return 0;
                          case 'S': g.S = g.O = true; return 0;
                          case 'X': g.X = g.O = true; return 0;
                          default: return vqcli_acl_operand(c, sep, VQCLI_NODES_NAMES_NODELIST, d);
                        }
                      });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  int rc = vqcli_run(m, do_operand, [](vq_sess_hndl_t) { freeSharedAclsList(); });
  return rc;
}
