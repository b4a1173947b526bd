// The library's wrappers around the broker client calls: the session, resource lists (all or
// permitted, with a per-node limit), attribute queries by handle, selection and class, and the
// lookups in their results. Failed calls go to doKVQError, response errors to doKVQRspError.
#include <cstdio>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vqcli.h"

namespace {

// Query results kept alive while the command holds their attribute records.
struct Kept {
  void *p = nullptr, *d = nullptr;
  std::vector<vq_attribute_t> attrs;  // a handle query's records, sized from what came
};
std::list<Kept> &kept() {
  static std::list<Kept> k;
  return k;
}

const char *const fixed_names[] = {"Name", "Variety", "NodeList", "ResourceHandle"};

struct Split {
  std::vector<const char *> p, d;
};

// Persistent names keep their order; dynamic ones are collected in reverse order.
int split_names(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count, bool class_attrs, Split *out) {
  std::vector<const char *> d;
  for (uint32_t i = 0; i < count; ++i) {
    int kind = 1;
    if (class_attrs || !vqcli_is_fixed_attr_name(names[i])) {
      int rc = class_attrs ? vqcli_get_class_attr_type(s, cls, names[i], &kind)
                           : vqcli_get_attr_type(s, cls, names[i], &kind);
      if (rc != 0) return -1;
    }
    if (kind == 1) out->p.push_back(names[i]);
    else d.push_back(names[i]);
  }
  out->d.assign(d.rbegin(), d.rend());
  return 0;
}

int enumerate_check(vq_enumerate_rsp_t *r, uint32_t n, const char *cls, const char *func, uint32_t *total) {
  int failures = 0;
  *total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = r[i].vq_error.vq_errnum;
    if (e == 0x30002) {
      vqcli_class_not_defined(cls);
      ++failures;
    } else if (e) {
      doKVQRspError(&r[i].vq_error, func, cls);
      if (e != 0x40007) ++failures;
    } else {
      *total += r[i].vq_rsrc_handle_count;
    }
  }
  return failures;
}

std::vector<vn_resource_handle_t> collect(vq_enumerate_rsp_t *r, uint32_t n) {
  std::vector<vn_resource_handle_t> v;
  for (uint32_t i = 0; i < n; ++i)
    if (!r[i].vq_error.vq_errnum)
      for (uint32_t k = 0; k < r[i].vq_rsrc_handle_count; ++k) v.push_back(r[i].vq_rsrc_handles[k]);
  return v;
}

int hand_out(const std::vector<vn_resource_handle_t> &v, vn_resource_handle_t **rhs, uint32_t *count) {
  *rhs = nullptr;
  *count = 0;
  if (v.empty()) return 0;
  *rhs = static_cast<vn_resource_handle_t *>(malloc(sizeof(vn_resource_handle_t) * v.size()));
  if (!*rhs) return vqcli_nomem_error();
  std::copy(v.begin(), v.end(), *rhs);
  *count = uint32_t(v.size());
  return 0;
}

// Drops a pair of query results (a failed query gives nothing back).
template <class T>
int drop_pair(T **p, uint32_t *pn, T **d, uint32_t *dn) {
  if (*p) vq_free_response_1(*p);
  if (*d) vq_free_response_1(*d);
  *p = *d = nullptr;
  *pn = *dn = 0;
  return -1;
}

// Keeps a pair of query results alive while the command holds their records.
int keep_pair(void *p, void *d) {
  Kept k;
  k.p = p;
  k.d = d;
  kept().push_back(std::move(k));
  return 0;
}

}  // namespace

int vqcli_is_fixed_attr_name(const char *name) {
  for (const char *f : fixed_names)
    if (name && strcmp(f, name) == 0) return 1;
  return 0;
}

uint32_t vqcli_session_options() {
  uint32_t o = 0;
  if (const char *m = getenv("VN_MANAGEMENT_SCOPE")) {
    char *e;
    long v = strtol(m, &e, 0);
    if (e != m) {
      switch (v) {
        case 1: o = VQ_SESSION_OPTS_LOCAL_SCOPE; break;
        case 2: o = VQ_SESSION_OPTS_SR_SCOPE; break;
        case 3: o = VQ_SESSION_OPTS_DM_SCOPE; break;
        case 4: o = VQ_SESSION_OPTS_DM_SR_LOCAL_SCOPE; break;
        default: break;
      }
    }
  }
  if (getenv("VN_IP_AUTHENT")) o |= VQ_SESSION_OPTS_IP_AUTHENTICATION;
  return o;
}

int vqcli_start_session(vq_sess_hndl_t *s) {
  char empty[] = "";
  vn_contact_t c{1, empty, 0};
  int rc = vq_start_session_4(&c, 1, vqcli_session_options(), s);
  if (rc != 0) return doKVQError("vq_start_session", rc);
  return 0;
}

int vqcli_end_session(vq_sess_hndl_t s) {
  vqcli_free_class_cache();
  int rc = vq_end_session_1(s);
  if (rc != 0) return doKVQError("vq_end_session", rc);
  return 0;
}

int vqcli_get_rsrc_list(vq_sess_hndl_t s, const char *cls, const char *select, vn_resource_handle_t **rhs,
                        uint32_t *count, int *none_found) {
  *rhs = nullptr;
  *count = 0;
  if (none_found) *none_found = 0;
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_enumerate_resources_bp_1(s, &r, &n, cls, select);
  if (rc != 0) return doKVQError("vq_enumerate_resources_bp", rc);
  uint32_t total;
  int failures = enumerate_check(r, n, cls, "vq_enumerate_resources_bp", &total);
  if (total == 0) {
    if (none_found) *none_found = !failures;
    if (!(vqcli_get_suppressed() & VQCLI_SUPPRESS_NO_RSRC) && !failures) vqcli_no_rsrc_found();
    ++failures;
  }
  if (hand_out(collect(r, n), rhs, count) != 0) ++failures;
  vq_free_response_1(r);
  return failures ? -1 : 0;
}

int vqcli_cmp_nodeid(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int vqcli_get_perm_rsrc_list(vq_sess_hndl_t s, const char *cls, const char *select, uint32_t perms,
                             uint32_t max_per_node, int limit_given, vn_resource_handle_t **rhs, uint32_t *count) {
  *rhs = nullptr;
  *count = 0;
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_enumerate_permitted_rsrcs_bp_4(s, &r, &n, cls, select, perms);
  if (rc != 0) return doKVQError("vq_enumerate_permitted_rsrcs_bp", rc);
  uint32_t total;
  int failures = enumerate_check(r, n, cls, "vq_enumerate_permitted_rsrcs_bp", &total);
  if (total == 0) {
    if (!(vqcli_get_suppressed() & VQCLI_SUPPRESS_NO_RSRC) && !failures) vqcli_no_permitted_rsrc_found();
    ++failures;
  }
  std::vector<vn_resource_handle_t> all = collect(r, n);
  vq_free_response_1(r);
  if (!limit_given) {
    if (hand_out(all, rhs, count) != 0) ++failures;
    return failures ? -1 : 0;
  }
  struct Entry {
    uint64_t node;
    vn_resource_handle_t rh;
  };
  std::vector<Entry> e;
  for (const vn_resource_handle_t &h : all) {
    uint64_t id = 0;
    cu_get_resource_node_id_1(&h, &id);  // a handle without a node id counts as node 0
    e.push_back({id, h});
  }
  std::stable_sort(e.begin(), e.end(), [](const Entry &a, const Entry &b) { return vqcli_cmp_nodeid(a.node, b.node) < 0; });
  std::vector<vn_resource_handle_t> out;
  for (size_t i = 0; i < e.size();) {
    size_t j = i;
    while (j < e.size() && e[j].node == e[i].node) ++j;
    bool excluded = false;
    for (size_t k = i + 1; k < j; ++k) {
      if (k - i + 1 > max_per_node) {
        ++failures;
        if (!excluded) {
          excluded = true;
          // A handle without a node identifier is a resource of the session's own node.
          uint64_t node = e[i].node;
          if (node == 0) cu_get_node_id_1(&node);
          std::string name;
          vqcli_get_name_from_nodeid(s, node, &name);
          if (name.empty()) {  // no host resource names it: the node by its identifier
            char id[24];
            std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(node));
            name = id;
          }
          vqcli_not_perm_rsrcs(name.c_str());
        }
      }
    }
    if (!excluded)
      for (size_t k = i; k < j; ++k) out.push_back(e[k].rh);
    i = j;
  }
  if (hand_out(out, rhs, count) != 0) ++failures;
  return failures ? -1 : 0;
}

int vqcli_get_name_from_nodeid(vq_sess_hndl_t s, uint64_t node_id, std::string *name) {
  name->clear();
  std::string sel = "NodeIDs|<{" + std::to_string((long long)node_id) + "}";
  const char *names[] = {"Name"};
  vq_query_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_query_p_select_bp_1(s, &r, &n, "ZRQ.Host", sel.c_str(), names, 1);
  if (rc != 0) return doKVQError("vq_query_p_select_bp", rc);
  int result = -1;
  if (n && !r[0].vq_error.vq_errnum) {
    result = 0;
    // The answer is outside input: only a string attribute is taken as the name.
    if (r[0].vq_attr_count && r[0].vq_attrs[0].vq_at_dtype == VN_CHAR_PTR && r[0].vq_attrs[0].vq_at_value.ptr_char)
      *name = r[0].vq_attrs[0].vq_at_value.ptr_char;
  }
  vq_free_response_1(r);
  return result;
}

int vqcli_query_attr_rh(vq_sess_hndl_t s, vn_resource_handle_t rh, char **names, uint32_t count,
                        vq_attribute_t **attrs, uint32_t *attr_count) {
  *attrs = nullptr;
  *attr_count = 0;
  uint32_t id = 0;
  cu_get_resource_class_id_1(&rh, &id);
  const char *cls = nullptr;
  Split sp;
  bool all_fixed = true;
  for (uint32_t i = 0; i < count; ++i) all_fixed = all_fixed && vqcli_is_fixed_attr_name(names[i]);
  if (!all_fixed) {
    if (vqcli_get_class_name(s, id, &cls) != 0 || !cls) return -1;
  }
  if (split_names(s, cls, names, count, false, &sp) != 0) return -1;
  Kept k;
  int result = 0;
  auto run = [&](bool dyn) {
    auto &v = dyn ? sp.d : sp.p;
    if (v.empty()) return 0;
    vq_query_rsp_t *r = nullptr;
    const char *func = dyn ? "vq_query_d_handle_bp" : "vq_query_p_handle_bp";
    int rc = dyn ? vq_query_d_handle_bp_1(s, &r, rh, v.data(), uint32_t(v.size()))
                 : vq_query_p_handle_bp_1(s, &r, rh, v.data(), uint32_t(v.size()));
    if (rc != 0) return doKVQError(func, rc);
    (dyn ? k.d : k.p) = r;
    if (!r) return -1;
    if (r->vq_error.vq_errnum) {
      doKVQRspError(&r->vq_error, func, cls ? cls : "");
      result = -1;
      if (!r->vq_attr_count) return -1;
    }
    k.attrs.insert(k.attrs.end(), r->vq_attrs, r->vq_attrs + r->vq_attr_count);
    return 0;
  };
  if (run(false) != 0 || run(true) != 0) {
    if (k.p) vq_free_response_1(k.p);
    if (k.d) vq_free_response_1(k.d);
    return -1;
  }
  kept().push_back(std::move(k));
  Kept &back = kept().back();
  *attrs = back.attrs.empty() ? nullptr : back.attrs.data();
  *attr_count = uint32_t(back.attrs.size());
  if (!*attrs) {  // nothing to hold on to: no record is kept
    if (back.p) vq_free_response_1(back.p);
    if (back.d) vq_free_response_1(back.d);
    kept().pop_back();
  }
  return result;
}

void vqcli_free(vq_attribute_t *attrs) {
  if (!attrs) return;
  for (auto it = kept().begin(); it != kept().end(); ++it)
    if (!it->attrs.empty() && it->attrs.data() == attrs) {
      if (it->p) vq_free_response_1(it->p);
      if (it->d) vq_free_response_1(it->d);
      kept().erase(it);
      return;
    }
}

int vqcli_query_attr_select(vq_sess_hndl_t s, const char *cls, const char *select, char **names, uint32_t count,
                            vq_query_rsp_t **p, uint32_t *pn, vq_query_rsp_t **d, uint32_t *dn,
                            int *none_found_out) {
  return vqcli_query_attr_select_each(s, cls, select, names, count, p, pn, d, dn, none_found_out, nullptr, nullptr,
                                      nullptr);
}

int vqcli_query_attr_select_each(vq_sess_hndl_t s, const char *cls, const char *select, char **names,
                                 uint32_t count, vq_query_rsp_t **p, uint32_t *pn, vq_query_rsp_t **d,
                                 uint32_t *dn, int *none_found_out, vq_query_entry_fn_t *each, void *arg,
                                 int *streamed) {
  *p = *d = nullptr;
  *pn = *dn = 0;
  if (none_found_out) *none_found_out = 0;
  if (streamed) *streamed = 0;
  Split sp;
  if (split_names(s, cls, names, count, false, &sp) != 0) return -1;
  // Entries handed out as they come only when one answer holds everything asked.
  if (each && sp.p.empty() != sp.d.empty()) {
    if (streamed) *streamed = 1;
  } else {
    each = nullptr;
  }
  int queries = 0, none_found = 0, errors = 0;
  auto run = [&](bool dyn, vq_query_rsp_t **r, uint32_t *n) {
    auto &v = dyn ? sp.d : sp.p;
    if (v.empty()) return 0;
    const char *func = dyn ? "vq_query_d_select_bp" : "vq_query_p_select_bp";
    int rc = each ? vq_query_select_each_bp(s, dyn, r, n, cls, select, v.data(), uint32_t(v.size()), each, arg)
             : dyn ? vq_query_d_select_bp_1(s, r, n, cls, select, v.data(), uint32_t(v.size()))
                   : vq_query_p_select_bp_1(s, r, n, cls, select, v.data(), uint32_t(v.size()));
    if (rc != 0) {
      *r = nullptr;
      *n = 0;
      return doKVQError(func, rc);
    }
    ++queries;
    bool nothing = false;
    for (uint32_t i = 0; i < *n; ++i) {
      uint32_t e = (*r)[i].vq_error.vq_errnum;
      if (e == 0x40008) nothing = true;
      else if (e) {
        doKVQRspError(&(*r)[i].vq_error, func, cls);
        ++errors;
      }
    }
    if (nothing || *n == 0) ++none_found;
    return 0;
  };
  if (run(false, p, pn) != 0 || run(true, d, dn) != 0) return drop_pair(p, pn, d, dn);
  if (none_found_out) *none_found_out = queries && none_found == queries && !errors;
  if (queries && none_found == queries && !errors && !(vqcli_get_suppressed() & VQCLI_SUPPRESS_NO_RSRC)) {
    vqcli_no_rsrc_found();
    return drop_pair(p, pn, d, dn);
  }
  return keep_pair(*p, *d);
}

int vqcli_query_attr_class(vq_sess_hndl_t s, const char *cls, char **domains, uint32_t domain_count, char **names,
                           uint32_t count, vq_class_query_rsp_3_t **p, uint32_t *pn, vq_class_query_rsp_3_t **d,
                           uint32_t *dn) {
  *p = *d = nullptr;
  *pn = *dn = 0;
  Split sp;
  if (split_names(s, cls, names, count, true, &sp) != 0) return -1;
  auto run = [&](bool dyn, vq_class_query_rsp_3_t **r, uint32_t *n) {
    auto &v = dyn ? sp.d : sp.p;
    if (v.empty()) return 0;
    const char *func = dyn ? "vq_class_query_d_bp" : "vq_class_query_p_bp";
    vq_names_t doms = domain_count ? domains : nullptr;
    int rc = dyn ? vq_class_query_d_bp_3(s, r, n, cls, doms, domain_count, v.data(), uint32_t(v.size()))
                 : vq_class_query_p_bp_3(s, r, n, cls, doms, domain_count, v.data(), uint32_t(v.size()));
    if (rc != 0) {
      *r = nullptr;
      *n = 0;
      return doKVQError(func, rc);
    }
    for (uint32_t i = 0; i < *n; ++i)
      if ((*r)[i].vq_error.vq_errnum) doKVQRspError(&(*r)[i].vq_error, func, cls);
    return 0;
  };
  if (run(false, p, pn) != 0 || run(true, d, dn) != 0) return drop_pair(p, pn, d, dn);
  return keep_pair(*p, *d);
}

const vq_attribute_t *vqcli_get_attr_value_from_list(const char *name, const vq_attribute_t *attrs, uint32_t count) {
  for (uint32_t i = 0; attrs && i < count; ++i)
    if (attrs[i].vq_at_name && strcmp(attrs[i].vq_at_name, name) == 0) return &attrs[i];
  return nullptr;
}

const vq_attribute_t *vqcli_get_attr_value_from_rhlist(const char *name, const vn_resource_handle_t *rh,
                                                       const vq_query_rsp_t *p, uint32_t pn, const vq_query_rsp_t *d,
                                                       uint32_t dn) {
  for (int pass = 0; pass < 2; ++pass) {
    const vq_query_rsp_t *r = pass ? d : p;
    uint32_t n = pass ? dn : pn;
    for (uint32_t i = 0; r && i < n; ++i)
      if (cu_rsrcs_are_same_1(&r[i].vq_rsrc_hndl, rh))
        if (const vq_attribute_t *a = vqcli_get_attr_value_from_list(name, r[i].vq_attrs, r[i].vq_attr_count))
          return a;
  }
  return nullptr;
}

const vq_attribute_t *vqcli_get_attr_value_from_pdlist(const char *name, const char *pd,
                                                       const vq_class_query_rsp_3_t *p, uint32_t pn,
                                                       const vq_class_query_rsp_3_t *d, uint32_t dn) {
  for (int pass = 0; pass < 2; ++pass) {
    const vq_class_query_rsp_3_t *r = pass ? d : p;
    uint32_t n = pass ? dn : pn;
    for (uint32_t i = 0; r && i < n; ++i) {
      if (r[i].vq_error.vq_errnum) continue;
      const char *x = r[i].vq_peer_domain_name ? r[i].vq_peer_domain_name : "";
      if (strcmp(x, pd ? pd : "") != 0) continue;
      if (const vq_attribute_t *a = vqcli_get_attr_value_from_list(name, r[i].vq_attrs, r[i].vq_attr_count)) return a;
    }
  }
  return nullptr;
}
