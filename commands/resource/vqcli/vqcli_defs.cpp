// The class-definition cache (the class list once, each kind of definition of a class the
// first time it is needed, fetched again when descriptions are asked for after a fetch without
// them), the lookups over it, attribute wildcard expansion and definition printing.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vqcli.h"

namespace {

struct Cache {
  vq_qdef_rsrc_class_rsp_t *classes = nullptr;
  uint32_t count = 0;
  bool loaded = false;
  bool with_descriptions = false;
  std::vector<vqcli_class_rec_t> recs;
};
Cache &cache() {
  static Cache c;
  return c;
}

uint32_t opts(int descr) { return descr ? VQ_QDEF_OPTS_NONE : VQ_QDEF_OPTS_NODSCRP; }

template <class T>
void drop(vqcli_item_t<T> &it) {
  if (it.rsp) vq_free_response_1(it.rsp);
  it = vqcli_item_t<T>{};
}

// True when the item must be (re)fetched.
template <class T>
bool stale(vqcli_item_t<T> &it, int descr) {
  if (it.loaded && (!descr || it.with_descriptions)) return false;
  drop(it);
  return true;
}

// Fetches a cached item when it is missing or lacks the descriptions asked for. With
// `check_entries`, an entry error other than `accepted` fails the fetch.
constexpr uint32_t kNoneAccepted = 0;
template <class T, class Call>
int fetch(vqcli_item_t<T> &it, int descr, const char *cls, const char *func, bool check_entries, uint32_t accepted,
          Call call) {
  if (!stale(it, descr)) return 0;
  int rc = call(&it.rsp, &it.count, opts(descr));
  if (rc != 0) {
    it = {};
    return doKVQError(func, rc);
  }
  for (uint32_t i = 0; check_entries && i < it.count; ++i) {
    uint32_t e = it.rsp[i].vq_error.vq_errnum;
    if (e && e != accepted) {
      doKVQRspError(&it.rsp[i].vq_error, func, cls);
      drop(it);
      return -1;
    }
  }
  it.loaded = true;
  it.with_descriptions = descr != 0;
  return 0;
}

int load_classes(vq_sess_hndl_t s, int descr) {
  Cache &c = cache();
  if (c.loaded) return 0;
  int rc = vq_qdef_resource_class_bp_1(s, &c.classes, &c.count, opts(descr), nullptr);
  if (rc != 0) {
    c.classes = nullptr;
    c.count = 0;
    return doKVQError("vq_qdef_resource_class_bp", rc);
  }
  c.recs.assign(c.count, vqcli_class_rec_t{});
  for (uint32_t i = 0; i < c.count; ++i) c.recs[i].def = &c.classes[i];
  c.loaded = true;
  c.with_descriptions = descr != 0;
  return 0;
}

const char *cls_name(const vqcli_class_rec_t *r) { return r->def->vq_class_name ? r->def->vq_class_name : ""; }

// Fetches the persistent and dynamic lists of one kind (class or resource attributes): when
// either is missing both missing ones come without descriptions; with descriptions asked,
// lists fetched without them come again.
int ensure_attrs(vq_sess_hndl_t s, vqcli_class_rec_t *r, bool class_attrs, int descr) {
  auto &p = class_attrs ? r->cpattr : r->pattr;
  auto &d = class_attrs ? r->cdattr : r->dattr;
  uint32_t which = class_attrs ? 1 : 0;
  const char *cls = cls_name(r);
  if (fetch(p, descr, cls, "vq_qdef_p_attribute_bp", false, 0, [&](auto **rsp, uint32_t *n, uint32_t o) {
        return vq_qdef_p_attribute_bp_1(s, rsp, n, o, cls, which, nullptr, 0);
      }) != 0)
    return -1;
  return fetch(d, descr, cls, "vq_qdef_d_attribute_bp", false, 0, [&](auto **rsp, uint32_t *n, uint32_t o) {
    return vq_qdef_d_attribute_bp_1(s, rsp, n, o, cls, which, nullptr, 0);
  });
}

template <class T>
const T *find_attr(const vqcli_item_t<T> &it, const char *name) {
  for (uint32_t i = 0; i < it.count; ++i)
    if (!it.rsp[i].vq_error.vq_errnum && it.rsp[i].vq_program_name && strcmp(it.rsp[i].vq_program_name, name) == 0)
      return &it.rsp[i];
  return nullptr;
}

int attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, bool class_attrs, int *kind,
             const void **def) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, class_attrs, descr) != 0) return -1;
  if (const auto *p = find_attr(class_attrs ? r->cpattr : r->pattr, name)) {
    if (kind) *kind = 1;
    if (def) *def = p;
    return 0;
  }
  if (const auto *d = find_attr(class_attrs ? r->cdattr : r->dattr, name)) {
    if (kind) *kind = 2;
    if (def) *def = d;
    return 0;
  }
  vqcli_inv_attr_name(name);
  return -1;
}

int p_attr_def(vq_sess_hndl_t s, const char *cls, int descr, const char *name, bool class_attrs,
               const vq_qdef_pattr_rsp_t **def) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, class_attrs, descr) != 0) return -1;
  const auto *p = find_attr(class_attrs ? r->cpattr : r->pattr, name);
  if (!p) {
    vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 18, {name});
    return -1;
  }
  *def = p;
  return 0;
}

bool attr_name_in(const vqcli_class_rec_t *r, bool class_attrs, const char *name) {
  return find_attr(class_attrs ? r->cpattr : r->pattr, name) || find_attr(class_attrs ? r->cdattr : r->dattr, name);
}

bool takes(uint32_t props, uint32_t mask) { return mask == 0xffff || (props & mask) != 0; }

// The first look at a class, with nothing fetched yet: the class list and the class's attribute
// lists come in one message instead of three, and are kept as the calls one by one would keep
// them. Whatever fails there is left to those calls, which report it as they always do.
void prefetch(vq_sess_hndl_t s, const char *cls, bool class_attrs) {
  Cache &c = cache();
  if (c.loaded || !cls) return;
  vq_qdef_rsrc_class_rsp_t *cl;
  vq_qdef_pattr_rsp_t *p;
  vq_qdef_dattr_rsp_t *d;
  uint32_t cn, pn, dn;
  if (vq_qdef_class_attrs_bp(s, opts(0), cls, class_attrs ? 1 : 0, &cl, &cn, &p, &pn, &d, &dn) != 0) return;
  c.classes = cl;
  c.count = cn;
  c.recs.assign(c.count, vqcli_class_rec_t{});
  for (uint32_t i = 0; i < c.count; ++i) c.recs[i].def = &c.classes[i];
  c.loaded = true;
  c.with_descriptions = false;
  vqcli_class_rec_t *r = nullptr;
  for (uint32_t i = 0; i < c.count && !r; ++i)
    if (!c.classes[i].vq_error.vq_errnum && c.classes[i].vq_class_name && strcmp(c.classes[i].vq_class_name, cls) == 0)
      r = &c.recs[i];
  if (!r) {  // an unknown class: said by the lookup that follows
    vq_free_response_1(p);
    vq_free_response_1(d);
    return;
  }
  auto &pi = class_attrs ? r->cpattr : r->pattr;
  auto &di = class_attrs ? r->cdattr : r->dattr;
  pi = {p, pn, false, true};
  di = {d, dn, false, true};
}

int expand(vq_sess_hndl_t s, const char *cls, int flags, char **names, uint32_t count, bool class_attrs,
           vqcli_list_t *out, uint32_t *out_count) {
  *out = nullptr;
  *out_count = 0;
  prefetch(s, cls, class_attrs);
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, class_attrs, 0) != 0) return -1;
  const auto &P = class_attrs ? r->cpattr : r->pattr;
  const auto &D = class_attrs ? r->cdattr : r->dattr;
  std::vector<std::string> res;
  auto add = [&](const char *n) {
    for (const std::string &x : res)
      if (x == n) return;
    res.emplace_back(n);
  };
  bool failed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const char *n = names[i];
    if ((flags & VQCLI_EXPAND_WILDCARD) && n[0] == '*') {
      char letter = n[1] ? n[1] : 'b';
      uint32_t mask = 0xffff;
      if (n[1] && n[2]) mask = uint32_t(strtoul(n + 2, nullptr, 0));
      if (letter == 'b' || letter == 'p')
        for (uint32_t k = 0; k < P.count; ++k)
          if (!P.rsp[k].vq_error.vq_errnum && P.rsp[k].vq_program_name && takes(P.rsp[k].vq_properties, mask))
            add(P.rsp[k].vq_program_name);
      if (letter == 'b' || letter == 'd')
        for (uint32_t k = 0; k < D.count; ++k) {
          const auto &e = D.rsp[k];
          if (e.vq_error.vq_errnum || !e.vq_program_name || !takes(e.vq_properties, mask)) continue;
          if ((flags & VQCLI_EXPAND_NO_QUANTUM) && e.vq_variable_type == 3) continue;
          add(e.vq_program_name);
        }
      continue;
    }
    bool ok = class_attrs ? isValidClsAttrName(r, n) : isValidResAttrName(r, n);
    if (!ok) {
      vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 18, {n});
      failed = true;
      continue;
    }
    add(n);
  }
  if (failed) return -1;
  *out = vqcli_make_list(res);
  if (!*out) return vqcli_nomem_error();
  *out_count = uint32_t(res.size());
  return 0;
}

void field_s(FILE *f, const char *s, const char *delim) {
  vqcli_output_string(f, s);
  fputs(delim, f);
}
void field_d(FILE *f, long long v, const char *delim) {
  fprintf(f, "%lld", v);
  fputs(delim, f);
}

int actions(vq_sess_hndl_t s, const char *cls, bool class_actions, int descr, vqcli_item_t<vq_qdef_actions_rsp_t> **out) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  auto &it = class_actions ? r->cactions : r->ractions;
  if (fetch(it, descr, cls, "vq_qdef_actions_bp", false, 0, [&](auto **rsp, uint32_t *n, uint32_t o) {
        return vq_qdef_actions_bp_1(s, rsp, n, o, cls, class_actions ? 1 : 0, nullptr, 0);
      }) != 0)
    return -1;
  *out = &it;
  return 0;
}

int action_def(vq_sess_hndl_t s, const char *cls, const char *action, int descr, bool class_actions,
               const vq_action_t **def) {
  vqcli_item_t<vq_qdef_actions_rsp_t> *it;
  if (actions(s, cls, class_actions, descr, &it) != 0) return -1;
  for (uint32_t i = 0; i < it->count; ++i) {
    const auto &e = it->rsp[i];
    if (e.vq_error.vq_errnum) continue;
    for (uint32_t k = 0; k < e.vq_action_count; ++k)
      if (e.vq_actions[k].vq_action_name && strcmp(e.vq_actions[k].vq_action_name, action) == 0) {
        *def = &e.vq_actions[k];
        return 0;
      }
  }
  return vqcli_undactionname_error(cls);
}

void print_action(const char *cls, const vq_action_t &a, int with_class, const char *delim) {
  FILE *f = stdout;
  if (with_class) field_s(f, cls, delim);
  field_s(f, a.vq_action_name, delim);
  field_s(f, a.vq_display_name, delim);
  field_s(f, a.vq_description, delim);
  printProperties(a.vq_properties, 4, f);
  fputs(delim, f);
  field_s(f, a.vq_confirm_prompt, delim);
  field_d(f, a.vq_action_id, delim);
  printVarietyList(a.vq_varieties, a.vq_variety_count, f);
  fputs(delim, f);
  field_d(f, a.vq_variety_count, delim);
  field_d(f, a.vq_timeout, delim);
  fputc('\n', f);
}

int print_actions(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count, int with_class,
                  const char *delim, int descr, bool class_actions) {
  vqcli_item_t<vq_qdef_actions_rsp_t> *it;
  if (actions(s, cls, class_actions, descr, &it) != 0) return -1;
  for (uint32_t i = 0; i < it->count; ++i) {
    const auto &e = it->rsp[i];
    if (e.vq_error.vq_errnum) continue;
    if (count) {
      for (uint32_t n = 0; n < count; ++n)
        for (uint32_t k = 0; k < e.vq_action_count; ++k)
          if (e.vq_actions[k].vq_action_name && strcmp(e.vq_actions[k].vq_action_name, names[n]) == 0)
            print_action(cls, e.vq_actions[k], with_class, delim);
    } else {
      for (uint32_t k = 0; k < e.vq_action_count; ++k) print_action(cls, e.vq_actions[k], with_class, delim);
    }
  }
  return 0;
}

}  // namespace

int vqcli_get_class_defs_by_name_i(vq_sess_hndl_t s, const char *cls, vqcli_class_rec_t **rec, int descr) {
  if (load_classes(s, descr) != 0) return -1;
  Cache &c = cache();
  for (uint32_t i = 0; i < c.count; ++i)
    if (!c.classes[i].vq_error.vq_errnum && c.classes[i].vq_class_name && cls &&
        strcmp(c.classes[i].vq_class_name, cls) == 0) {
      *rec = &c.recs[i];
      return 0;
    }
  return vqcli_class_not_defined(cls ? cls : "");
}

int vqcli_get_class_defs_by_id_i(vq_sess_hndl_t s, uint32_t id, vqcli_class_rec_t **rec) {
  if (load_classes(s, 0) != 0) return -1;
  Cache &c = cache();
  for (uint32_t i = 0; i < c.count; ++i)
    if (!c.classes[i].vq_error.vq_errnum && c.classes[i].vq_class_id == id) {
      *rec = &c.recs[i];
      return 0;
    }
  return vqcli_class_not_defined("");
}

int vqcli_find_class_by_id(vq_sess_hndl_t s, uint32_t id, const char **name) {
  *name = nullptr;
  if (load_classes(s, 0) != 0) return -1;
  Cache &c = cache();
  for (uint32_t i = 0; i < c.count; ++i)
    if (!c.classes[i].vq_error.vq_errnum && c.classes[i].vq_class_id == id) {
      *name = c.classes[i].vq_class_name;
      return 1;
    }
  return 0;
}

int vqcli_get_class_name(vq_sess_hndl_t s, uint32_t id, const char **name) {
  vqcli_class_rec_t *r;
  *name = nullptr;
  if (vqcli_get_class_defs_by_id_i(s, id, &r) != 0) return -1;
  *name = r->def->vq_class_name;
  return 0;
}

int vqcli_issubd_class(vq_sess_hndl_t s, const char *cls, int *flag) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  *flag = (r->def->vq_properties & 0x2000) != 0;
  return 0;
}

int vqcli_get_attr_type(vq_sess_hndl_t s, const char *cls, const char *name, int *kind) {
  return attr_def(s, cls, name, 0, false, kind, nullptr);
}
int vqcli_get_class_attr_type(vq_sess_hndl_t s, const char *cls, const char *name, int *kind) {
  return attr_def(s, cls, name, 0, true, kind, nullptr);
}
int vqcli_get_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int *kind, const void **def) {
  return attr_def(s, cls, name, descr, false, kind, def);
}
int vqcli_get_class_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int *kind,
                             const void **def) {
  return attr_def(s, cls, name, descr, true, kind, def);
}
int vqcli_find_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int class_attrs,
                        int *kind, const void **def) {
  *def = nullptr;
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, class_attrs, descr) != 0) return -1;
  if (const auto *p = find_attr(class_attrs ? r->cpattr : r->pattr, name)) {
    *kind = 1;
    *def = p;
    return 1;
  }
  if (const auto *d = find_attr(class_attrs ? r->cdattr : r->dattr, name)) {
    *kind = 2;
    *def = d;
    return 1;
  }
  return 0;
}

int vqcli_get_p_res_attr_def(vq_sess_hndl_t s, const char *cls, int descr, const char *name,
                             const vq_qdef_pattr_rsp_t **def) {
  return p_attr_def(s, cls, descr, name, false, def);
}
int vqcli_get_p_cls_attr_def(vq_sess_hndl_t s, const char *cls, int descr, const char *name,
                             const vq_qdef_pattr_rsp_t **def) {
  return p_attr_def(s, cls, descr, name, true, def);
}

int vqcli_isvalid_ResAttrName(vq_sess_hndl_t s, const char *cls, const char *name) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, false, 0) != 0) return -1;
  return isValidResAttrName(r, name);
}

int isValidResAttrName(const vqcli_class_rec_t *rec, const char *name) { return attr_name_in(rec, false, name); }
int isValidClsAttrName(const vqcli_class_rec_t *rec, const char *name) { return attr_name_in(rec, true, name); }

int vqcli_get_sd_def(vq_sess_hndl_t s, const char *cls, int usage, int descr, const char *owner,
                     const vq_qdef_sd_rsp_t **def, uint32_t *count) {
  *def = nullptr;
  if (count) *count = 0;
  if (usage < 0 || usage > 13 || usage == VQ_SD_USAGE_ERROR_INPUT) {
    vqcli_report(VQCLI_FORM_PHASE, 5, "vq_qdef_sd_bp", usage, 12, {owner ? owner : ""});
    return -1;
  }
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  auto &it = r->sd[usage];
  // 0x30039: the owner has no structured data of that use.
  if (fetch(it, descr, cls, "vq_qdef_sd_bp", true, 0x30039, [&](auto **rsp, uint32_t *n, uint32_t o) {
        return vq_qdef_sd_bp_1(s, rsp, n, o, cls, vq_sd_usage_t(usage), nullptr, 0);
      }) != 0)
    return -1;
  if (usage >= VQ_SD_USAGE_DEFINE) {
    if (it.count && !it.rsp[0].vq_error.vq_errnum) *def = &it.rsp[0];
    if (count) *count = it.count;
    return 0;
  }
  for (uint32_t i = 0; i < it.count; ++i)
    if (!it.rsp[i].vq_error.vq_errnum && it.rsp[i].vq_program_name && owner &&
        strcmp(it.rsp[i].vq_program_name, owner) == 0) {
      *def = &it.rsp[i];
      return 0;
    }
  return -1;
}

int vqcli_get_vv_def(vq_sess_hndl_t s, const char *cls, int usage, int descr, int32_t id,
                     const vq_qdef_valid_vals_rsp_t **def, uint32_t *count) {
  if (usage < 0 || usage > 11 || usage == VQ_VV_USAGE_ERROR_INPUT) {
    vqcli_report(VQCLI_FORM_PHASE, 5, "vq_qdef_valid_values_bp", usage, 12, {cls ? cls : ""});
    return -1;
  }
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  auto &it = r->vv[usage];
  if (fetch(it, descr, cls, "vq_qdef_valid_values_bp", true, kNoneAccepted, [&](auto **rsp, uint32_t *n, uint32_t o) {
        return vq_qdef_valid_values_bp_1(s, rsp, n, o, cls, vq_vv_usage_t(usage), nullptr, 0);
      }) != 0)
    return -1;
  if (usage == VQ_VV_USAGE_DEFINE) {
    *def = it.count ? it.rsp : nullptr;
    if (count) *count = it.count;
    return 0;
  }
  for (uint32_t i = 0; i < it.count; ++i)
    if (it.rsp[i].vq_id == id) {
      *def = &it.rsp[i];
      return 0;
    }
  return 0;
}

int vqcli_get_class_action_def(vq_sess_hndl_t s, const char *cls, const char *action, int descr,
                               const vq_action_t **def) {
  return action_def(s, cls, action, descr, true, def);
}
int vqcli_get_resource_action_def(vq_sess_hndl_t s, const char *cls, const char *action, int descr,
                                  const vq_action_t **def) {
  return action_def(s, cls, action, descr, false, def);
}

int vqcli_expand_res_attr_list(vq_sess_hndl_t s, const char *cls, int flags, char **names, uint32_t count,
                               vqcli_list_t *out, uint32_t *out_count) {
  return expand(s, cls, flags, names, count, false, out, out_count);
}
int vqcli_expand_cls_attr_list(vq_sess_hndl_t s, const char *cls, int flags, char **names, uint32_t count,
                               vqcli_list_t *out, uint32_t *out_count) {
  return expand(s, cls, flags, names, count, true, out, out_count);
}

void printProperties(uint32_t props, int kind, FILE *f) {
  struct Bit {
    uint32_t bit;
    const char *name;
  };
  static const Bit k3[] = {{0x1, "has_IW_access"},       {0x2, "has_rsrc_insts"},     {0x4, "has_ctrl_interface"},
                           {0x8, "can_define_undefine"}, {0x10, "invoke_phase0"},     {0x20, "invoke_phase1"},
                           {0x40, "perfmon_supported"},  {0x80, "has_constraints"},   {0x100, "kvq_elects_coord"},
                           {0x400, "can_batch_define"},  {0x800, "can_batch_undefine"}, {0x1000, "can_batch_set_attr"},
                           {0x2000, "mtype_subdivided"}, {0x4000, "mtype_centralized"}, {0x8000, "mtype_globalized"}};
  static const Bit k1[] = {{0x1, "read_only"},         {0x2, "reqd_for_define"}, {0x4, "inval_for_define"},
                           {0x8, "option_for_define"}, {0x10, "selectable"},     {0x20, "public"}};
  static const Bit k2[] = {{0x20, "public"}};
  static const Bit k4[] = {{0x1, "long_running"}, {0x2, "public"}};
  const Bit *t = nullptr;
  size_t n = 0;
  switch (kind) {
    case 1: t = k1; n = sizeof k1 / sizeof *k1; break;
    case 2: t = k2; n = 1; break;
    case 3: t = k3; n = sizeof k3 / sizeof *k3; break;
    case 4: t = k4; n = 2; break;
    default: break;
  }
  putc('{', f);
  bool first = true;
  for (size_t i = 0; i < n; ++i)
    if (props & t[i].bit) {
      if (!first) putc(',', f);
      fprintf(f, "\"%s\"", t[i].name);
      first = false;
    }
  putc('}', f);
}

void printVarietyList(const vq_variety_t *v, uint32_t count, FILE *f) {
  putc('{', f);
  for (uint32_t i = 0; v && i < count; ++i) {
    if (i) putc(',', f);
    fprintf(f, "[%d,%d]", v[i].vq_low, v[i].vq_high);
  }
  putc('}', f);
}

namespace {
void print_class(const vq_qdef_rsrc_class_rsp_t *c, const char *delim, FILE *f) {
  field_s(f, c->vq_class_name, delim);
  field_d(f, c->vq_class_id, delim);
  printProperties(c->vq_properties, 3, f);
  fputs(delim, f);
  field_s(f, c->vq_display_name, delim);
  field_s(f, c->vq_description, delim);
  field_s(f, c->vq_locator, delim);
  const uint32_t counts[] = {c->vq_class_pattr_count, c->vq_class_dattr_count, c->vq_class_action_count,
                             c->vq_pattr_count,       c->vq_dattr_count,       c->vq_action_count,
                             c->vq_error_count,       c->vq_rsrc_mgr_count};
  for (uint32_t n : counts) field_d(f, n, delim);
  fputc('\n', f);
  // A class without a manager leaves the three manager fields empty.
  if (c->vq_rsrc_mgr_count && c->vq_rsrc_mgrs) {
    field_s(f, c->vq_rsrc_mgrs[0].vq_name, delim);
    field_d(f, c->vq_rsrc_mgrs[0].vq_first_key, delim);
    field_d(f, c->vq_rsrc_mgrs[0].vq_last_key, delim);
  } else {
    for (int i = 0; i < 3; ++i) fputs(delim, f);
  }
}
}  // namespace

int vqcli_print_class_defs_all(vq_sess_hndl_t s, const char *cls, const char *delim, int descr, FILE *f) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, descr) != 0) return -1;
  print_class(r->def, delim, f);
  return 0;
}

int vqcli_print_all_class_defs_all(vq_sess_hndl_t s, const char *delim, FILE *f) {
  if (load_classes(s, 0) != 0) return -1;
  Cache &c = cache();
  for (uint32_t i = 0; i < c.count; ++i) {
    if (c.classes[i].vq_error.vq_errnum) continue;
    print_class(&c.classes[i], delim, f);
    fputc('\n', f);
  }
  return 0;
}

namespace {
// The fields persistent and dynamic attribute definitions begin with, up to the type name.
template <class T>
void attr_def_head(const T *d, int kind, const char *delim, FILE *f) {
  field_s(f, d->vq_program_name, delim);
  field_s(f, d->vq_display_name, delim);
  field_s(f, d->vq_group_name, delim);
  printProperties(d->vq_properties, kind, f);
  fputs(delim, f);
  field_s(f, d->vq_description, delim);
  field_d(f, d->vq_attr_id, delim);
  field_d(f, d->vq_group_id, delim);
  field_s(f, vqcli_get_type_name(d->vq_data_type), delim);
}
}  // namespace

void vqcli_print_attr_defs_p(const vq_qdef_pattr_rsp_t *d, const char *delim, int with_kind, FILE *f) {
  attr_def_head(d, 1, delim, f);
  printVarietyList(d->vq_varieties, d->vq_variety_count, f);
  fputs(delim, f);
  field_d(f, d->vq_variety_count, delim);
  vqcli_format_value(d->vq_default_value, d->vq_data_type, f);
  fputs(delim, f);
  if (with_kind) field_s(f, "p", delim);
}

void vqcli_print_attr_defs_d(const vq_qdef_dattr_rsp_t *d, const char *delim, int with_kind, FILE *f) {
  attr_def_head(d, 2, delim, f);
  field_s(f, vqcli_get_vartype_name(int32_t(d->vq_variable_type)), delim);
  printVarietyList(d->vq_varieties, d->vq_variety_count, f);
  fputs(delim, f);
  field_d(f, d->vq_variety_count, delim);
  for (const vn_value_t *v : {&d->vq_init_value, &d->vq_min_value, &d->vq_max_value}) {
    vqcli_format_value(*v, d->vq_data_type, f);
    fputs(delim, f);
  }
  field_s(f, d->vq_expression, delim);
  field_s(f, d->vq_expression_description, delim);
  field_s(f, d->vq_rearm_expression, delim);
  field_s(f, d->vq_rearm_description, delim);
  field_s(f, d->vq_gxr_name, delim);
  if (with_kind) field_s(f, "d", delim);
}

int vqcli_print_rsrc_attr_defs_all(vq_sess_hndl_t s, const char *cls, const char *delim, int with_class,
                                   int with_kind, FILE *f) {
  vqcli_class_rec_t *r;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  if (ensure_attrs(s, r, false, 0) != 0) return -1;
  for (uint32_t i = 0; i < r->pattr.count; ++i) {
    if (r->pattr.rsp[i].vq_error.vq_errnum) continue;
    if (with_class) field_s(f, cls, delim);
    vqcli_print_attr_defs_p(&r->pattr.rsp[i], delim, with_kind, f);
    fputc('\n', f);
  }
  for (uint32_t i = 0; i < r->dattr.count; ++i) {
    if (r->dattr.rsp[i].vq_error.vq_errnum) continue;
    if (with_class) field_s(f, cls, delim);
    vqcli_print_attr_defs_d(&r->dattr.rsp[i], delim, with_kind, f);
    fputc('\n', f);
  }
  return 0;
}

int vqcli_print_class_actions(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count, int with_class,
                              const char *delim, int descr) {
  return print_actions(s, cls, names, count, with_class, delim, descr, true);
}
int vqcli_print_resource_actions(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count, int with_class,
                                 const char *delim, int descr) {
  return print_actions(s, cls, names, count, with_class, delim, descr, false);
}

void vqcli_free_class_cache() {
  Cache &c = cache();
  for (vqcli_class_rec_t &r : c.recs) {
    drop(r.pattr);
    drop(r.cpattr);
    drop(r.dattr);
    drop(r.cdattr);
    drop(r.cactions);
    drop(r.ractions);
    for (auto &x : r.sd) drop(x);
    for (auto &x : r.vv) drop(x);
  }
  if (c.classes) vq_free_response_1(c.classes);
  c = Cache{};
}
