// Attribute value lists and structured-data values built from name and value pairs, typed by
// the class definitions or by the user, and their release.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vqcli.h"

void vqcli_free_value_list(vq_attribute_t *list, uint32_t count) {
  if (!list) return;
  for (uint32_t i = 0; i < count; ++i) free_indirect_data(&list[i].vq_at_value, list[i].vq_at_dtype);
  free(list);
}

void vqcli_free_sd_value(vn_structured_data_t *value) {
  vn_value_t v;
  v.ptr_sd = value;
  free_indirect_data(&v, VN_SD_PTR);
}

namespace {

int build_attrs(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count, bool class_attrs,
                vq_attribute_t **list) {
  *list = nullptr;
  if (count < 2) return 0;
  uint32_t n = count / 2;
  auto *out = static_cast<vq_attribute_t *>(calloc(n, sizeof(vq_attribute_t)));
  if (!out) return vqcli_nomem_error();
  bool failed = false;
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = pairs[2 * i], *text = pairs[2 * i + 1];
    const vq_qdef_pattr_rsp_t *def = nullptr;
    int rc = class_attrs ? vqcli_get_p_cls_attr_def(s, cls, 0, name, &def) : vqcli_get_p_res_attr_def(s, cls, 0, name, &def);
    if (rc != 0) {
      failed = true;
      continue;
    }
    const vq_qdef_sd_rsp_t *sd = nullptr;
    int32_t t = def->vq_data_type;
    if (t == VN_SD_PTR || t == VN_SD_PTR_ARRAY) {
      if (vqcli_get_sd_def(s, cls, class_attrs ? VQ_SD_USAGE_CLASS_PATTR : VQ_SD_USAGE_PATTR, 0, name, &sd) != 0) {
        failed = true;
        continue;
      }
    }
    out[i].vq_at_name = def->vq_program_name;
    out[i].vq_at_id = def->vq_attr_id;
    out[i].vq_at_dtype = def->vq_data_type;
    const char *cur = text;
    if (vqcli_string_to_value(&out[i].vq_at_value, &cur, t, nullptr, sd) != 0) {
      out[i].vq_at_dtype = VN_UNKNOWN;
      failed = true;
      continue;
    }
    if (*cur) {
      vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 14, {name, text});
      failed = true;
    }
  }
  if (failed) {
    vqcli_free_value_list(out, n);
    return -1;
  }
  *list = out;
  return 0;
}

vn_value_t default_of(int32_t t, bool *ok) {
  vn_value_t v{};
  *ok = true;
  switch (t) {
    case VN_CHAR_PTR: v.ptr_char = const_cast<char *>(cu_ptr_empty_char_1); break;
    case VN_BINARY_PTR: v.ptr_binary = const_cast<vn_binary_t *>(cu_ptr_empty_binary_1); break;
    case VN_RSRC_HANDLE_PTR: v.ptr_rsrc_handle = const_cast<vn_resource_handle_t *>(cu_ptr_invld_rsrc_hndl_1); break;
    default:
      if (cu_dtc_is_array(t) && t != VN_SD_PTR_ARRAY) v.ptr_array = const_cast<vn_array_t *>(cu_ptr_empty_array_1);
      else if (cu_dtc_is_ptr(t) || t == VN_SD_PTR_ARRAY) *ok = false;  // SD, SD arrays, SBS: no default
      break;
  }
  return v;
}

}  // namespace

int vqcli_build_res_attr_values(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count, vq_attribute_t **list) {
  return build_attrs(s, cls, pairs, count, false, list);
}

int vqcli_build_cls_attr_values(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count, vq_attribute_t **list) {
  vqcli_class_rec_t *r;
  *list = nullptr;
  if (vqcli_get_class_defs_by_name_i(s, cls, &r, 0) != 0) return -1;
  return build_attrs(s, cls, pairs, count, true, list);
}

int vqcli_build_res_attr_values_for_define(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count, int,
                                           uint32_t node_index, int add_node_list, int one_node,
                                           const char *node_list, vq_attribute_t **list) {
  *list = nullptr;
  std::vector<std::string> v;
  for (uint32_t i = 0; i + 1 < count; i += 2) {
    v.emplace_back(pairs[i]);
    v.emplace_back(pairs[i + 1]);
  }
  if (add_node_list) {
    v.emplace_back("NodeNameList");
    v.emplace_back(node_list ? node_list : "");
  }
  if (one_node) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      if (v[i] != "NodeNameList") continue;
      const std::string &t = v[i + 1];
      size_t at = 0;
      for (uint32_t k = 1; k < node_index && at != std::string::npos; ++k) {
        at = t.find(',', at);
        if (at != std::string::npos) ++at;
      }
      if (node_index == 0 || at == std::string::npos) {  // the index names no node of the list
        vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 14, {"NodeNameList", t});
        return -1;
      }
      if (node_index == 1 && at < t.size() && t[at] == '{') ++at;
      size_t end = t.find_first_of(",}", at);
      v[i + 1] = std::string("{").append(t.substr(at, end == std::string::npos ? std::string::npos : end - at)) + "}";
    }
  }
  vqcli_list_t l = vqcli_make_list(v);
  if (!l) return vqcli_nomem_error();
  int rc = build_attrs(s, cls, l, uint32_t(v.size()), false, list);
  free(l);
  return rc;
}

int vqcli_build_sd(vq_sess_hndl_t s, const char *cls, int usage, const char *owner, int typed, char **pairs,
                   uint32_t count, vn_structured_data_t **value) {
  *value = nullptr;
  if (count < 2) return 0;
  uint32_t n = count / 2;
  const vq_qdef_sd_rsp_t *def = nullptr;
  uint32_t defined = 0;
  if (!typed) {
    if (vqcli_get_sd_def(s, cls, usage, 0, owner, &def) != 0 && usage < VQ_SD_USAGE_DEFINE) def = nullptr;
    if (def) defined = def->vq_element_count;
  }
  // Elements sit at their definition's index; an index outside the definition is refused.
  auto *sd = static_cast<vn_structured_data_t *>(
      calloc(1, sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t) * (size_t(defined) + n)));
  if (!sd) return vqcli_nomem_error();
  for (uint32_t k = 0; k < defined; ++k) {
    const vq_sd_element_t &e = def->vq_elements[k];
    bool ok;
    vn_value_t v = default_of(e.vq_element_data_type, &ok);
    if (!ok || e.vq_element_index >= defined) {
      vqcli_free_sd_value(sd);
      vqcli_report(VQCLI_FORM_RECORD, 5, "vq_qdef_sd_bp", 0, 29,
                   {cls, e.vq_element_name ? e.vq_element_name : "", vqcli_get_type_name(e.vq_element_data_type)});
      return -1;
    }
    sd->elements[e.vq_element_index].data_type = e.vq_element_data_type;
    sd->elements[e.vq_element_index].value = v;
  }
  sd->element_count = defined;
  for (uint32_t i = 0; i < n; ++i) {
    const char *name = pairs[2 * i], *text = pairs[2 * i + 1];
    vn_structured_data_element_t *slot;
    if (typed || name[0] == '(') {
      int t = vqcli_get_data_type(name);
      if (t < 0) {
        vqcli_free_sd_value(sd);
        vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 47, {name});
        return -1;
      }
      slot = &sd->elements[sd->element_count++];
      slot->data_type = vn_data_type_t(t);
      slot->value.val_int64 = 0;
    } else {
      const vq_sd_element_t *e = nullptr;
      for (uint32_t k = 0; k < defined && !e; ++k)
        if (def->vq_elements[k].vq_element_name && strcmp(def->vq_elements[k].vq_element_name, name) == 0)
          e = &def->vq_elements[k];
      if (!e) {
        vqcli_free_sd_value(sd);
        if (usage >= VQ_SD_USAGE_ACTION_INPUT && usage <= VQ_SD_USAGE_CLASS_ACTION_RSP)
          vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 46, {name, owner ? owner : "", cls});
        else if (usage >= VQ_SD_USAGE_DEFINE)
          vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 44, {name, cls});
        return -1;
      }
      slot = &sd->elements[e->vq_element_index];
      free_indirect_data(&slot->value, slot->data_type);
      slot->value.val_int64 = 0;
    }
    const char *cur = text;
    if (vqcli_string_to_value(&slot->value, &cur, slot->data_type, nullptr, nullptr) != 0) {
      slot->data_type = VN_UNKNOWN;
      vqcli_free_sd_value(sd);
      return -1;
    }
  }
  *value = sd;
  return 0;
}

int vqcli_build_sd_value(vq_sess_hndl_t s, const char *cls, int usage, const char *owner, char **pairs,
                         uint32_t count, vn_structured_data_t **value) {
  return vqcli_build_sd(s, cls, usage, owner, 0, pairs, count, value);
}
