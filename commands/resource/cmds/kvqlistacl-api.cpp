// kvqlistacl-api: prints the ACL of resources, and a class's class ACL, shared resource ACL or
// initial resource ACL, one line of identities and permission letters each. The ACL bytes
// come from the broker and are read only by the ACL library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vqcli.h"

namespace {

struct Opts {
  bool e = false, m = false, n = false, u = false, t = false, R = false, E = false;
};
Opts g;

const char *type_letter(uint16_t type) {
  switch (type) {
    case VQ_ACL_TYPE_CLASS: return "C";
    case VQ_ACL_TYPE_RESOURCE_SHARED: return "S";
    case VQ_ACL_TYPE_RESOURCE_INITIAL: return "I";
    default: return "R";
  }
}

// The entries in four passes (unauthenticated; one identity of a real mechanism; every
// identity of a host; identities of "none"), then "?" for each entry no pass printed.
int display_acl_entries(sec_acl_buffer_desc *acl, VqLine &ln) {
  sec_acle_list_desc list{};
  int rc = sec_list_acl(acl, &list);
  if (rc != 0) return vqcli_sec_error("sec_list_acl", rc);
  std::vector<bool> printed(size_t(list.count > 0 ? list.count : 0), false);
  std::vector<std::string> mechs(printed.size()), ids(printed.size());
  int result = 0;
  for (size_t i = 0; i < printed.size() && result == 0; ++i) {
    const sec_acle_desc *a = list.acles[i];
    if (a->type != SEC_ACLE_USER && a->type != SEC_ACLE_EXPANDED) continue;
    char *mech = nullptr, *id = nullptr;
    rc = sec_display_acle_id(a, &mech, &id);
    if (rc != 0) result = vqcli_sec_error("sec_display_acle_id", rc);
    mechs[i] = mech ? mech : "";
    ids[i] = id ? id : "";
    free(mech);
    free(id);
  }
  for (int pass = 1; pass <= 4 && result == 0; ++pass) {
    for (size_t i = 0; i < printed.size() && result == 0; ++i) {
      const sec_acle_desc *a = list.acles[i];
      bool none = mechs[i] == "none";
      bool match = (pass == 1 && a->type == SEC_ACLE_UNAUTH) || (pass == 2 && a->type == SEC_ACLE_USER && !none) ||
                   (pass == 3 && a->type == SEC_ACLE_EXPANDED && !none) ||
                   (pass == 4 && a->type == SEC_ACLE_USER && none);
      if (!match) continue;
      char letters[40] = {0};
      rc = sec_translate_bitmask(a->perm, &vq_acl_permission_set, letters);
      if (rc != 0) {
        result = vqcli_sec_error("sec_translate_bitmask", rc);
        break;
      }
      std::string perm = a->perm ? letters : "0";
      if (!g.E) {
        for (auto [from, to] : {std::pair{"qlev", "r"}, std::pair{"dcso", "w"}}) {
          size_t at = perm.find(from);
          if (at != std::string::npos) perm.replace(at, 4, to);
        }
      }
      std::string who = a->type == SEC_ACLE_UNAUTH ? "UNAUTHENT"
                                                   : (mechs[i] == "unix" ? "host" : mechs[i]) + ":" + ids[i];
      ln.text(who.c_str());
      ln.text(perm.c_str());
      printed[i] = true;
    }
  }
  for (size_t i = 0; i < printed.size() && result == 0; ++i)
    if (!printed[i]) ln.text("?");
  sec_release_aclelist(&list);
  return result;
}

// One line: the leading fields, then "S", "N" or the entries.
int acl_line(RsrcDesc *d, const char *cls, const char *node, const char *pd, const vn_resource_handle_t *rh,
             const vq_acl_t &a, sec_acl_buffer_desc *acl) {
  VqLine ln;
  if (g.e) ln.text(d->operand.c_str());
  if (g.m) ln.text(cls);
  if (!rh && g.n) ln.text(node);
  if (!rh && g.u) ln.text(pd);
  if (g.t) ln.text(rh ? "R" : type_letter(d->acl_kind));
  if (rh && g.R) {
    ln.sep();
    vqcli_format_rh(rh, stdout);
  }
  int rc = 0;
  if (a.vq_flags & VQ_ACL_USE_RESOURCE_SHARED) {
    ln.text("S");
  } else if (a.vq_length == 0 || !a.vq_value) {
    ln.text("N");
  } else if (vqcli_release_acl(acl), (rc = sec_read_acl_from_data(int32_t(a.vq_length), a.vq_value, acl)) != 0) {
    rc = vqcli_sec_error("sec_read_acl_from_data", rc);
  } else {
    rc = display_acl_entries(acl, ln);
  }
  putchar('\n');
  return rc;
}

int do_operand(vq_sess_hndl_t s, RsrcDesc *d) {
  sec_acl_buffer_desc acl{};
  int rc = 0;
  const char *cls = d->class_name.c_str();
  if (d->kind == VQCLI_KIND_CLASS) {
    std::vector<std::string> &list = d->pd_flag ? d->pd_list : d->node_list;
    std::vector<const char *> names;
    for (std::string &x : list) names.push_back(x.c_str());
    vq_class_get_acl_rsp_t *r = nullptr;
    uint32_t n = 0;
    int crc = vq_class_get_acl_bp_4(s, &r, &n, cls, names.empty() ? nullptr : names.data(), uint32_t(names.size()),
                                    d->pd_flag ? 1 : 0, vq_acl_type_t(d->acl_kind));
    if (crc != 0) return doKVQError("vq_class_get_acl_bp", crc), -2;
    for (uint32_t i = 0; i < n; ++i) {
      if (r[i].vq_error.vq_errnum) {
        doKVQRspError(&r[i].vq_error, "vq_class_get_acl_bp", cls);
        rc = -2;
        continue;
      }
      if (acl_line(d, r[i].vq_class_name ? r[i].vq_class_name : cls, r[i].vq_node_name ? r[i].vq_node_name : "",
                   r[i].vq_peer_domain_name ? r[i].vq_peer_domain_name : "", nullptr, r[i].vq_acl, &acl) != 0) {
        rc = -2;
        break;
      }
    }
    vq_free_response_1(r);
  } else {
    if (d->kind == VQCLI_KIND_RH && g.m && vqcli_class_of_handle(s, d, 1) != 0) return -2;
    cls = d->class_name.c_str();
    vq_get_acl_rsp_t *r = nullptr;
    uint32_t n = 0;
    const char *func;
    if (vqcli_get_rsrc_acls(s, d, &r, &n, &func) != 0) return -2;
    for (uint32_t i = 0; i < n; ++i) {
      if (r[i].vq_error.vq_errnum) {
        doKVQRspError(&r[i].vq_error, func, cls);
        rc = -2;
        continue;
      }
      if (acl_line(d, cls, "", "", &r[i].vq_rsrc_hndl, r[i].vq_acl, &acl) != 0) {
        rc = -2;
        break;
      }
    }
    vq_free_response_1(r);
  }
  int rel = vqcli_release_acl(&acl);
  if (rel != 0) return vqcli_sec_error("sec_release_acl", rel);  // only this ends the run under -k
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqlistacl-api");
  vqcli_set_operand_layout(VQCLI_TRAIL_IDS, VQCLI_FIELD_NONE);
  vqcli_parse_options(m, argc, argv, "b:B:c:C:D:eEg:G:hiI:j:kl:L:mno:p:P:r:Rs:tuw:y:Y:TV", "DehiIk",
                      [](int c, const char *sep, RsrcDesc **d) {
                        switch (c) {
                          case 'E': g.E = true; return 0;
                          case 'm': g.m = true; return 0;
                          case 'n': g.n = true; return 0;
                          case 'u': g.u = true; return 0;
                          case 't': g.t = true; return 0;
                          case 'R': g.R = true; return 0;
                          default: return vqcli_acl_operand(c, sep, VQCLI_NODES_NAMES, d);
                        }
                      });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  g.e = m.e;
  return vqcli_run(m, do_operand, [](vq_sess_hndl_t) {});
}
