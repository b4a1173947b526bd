// Parsers of operand text: typed values of every data type, resource handles, name lists with
// attribute wildcards, identifier lists, name and value lists with options, access lists with
// their permission letters, and node name lists.
//
// Two choices made here: a "]" inside quotes does not end structured data
// (so what the output writes reads back, and the element count that bounds every write is the
// count of what is parsed), and an integer too wide for its type is not read (it converts as
// 0 with the cursor left at its start, like any number that cannot be read).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

#include "vqcli.h"

namespace {

const char *skip_blanks(const char *p) {
  while (*p == ' ') ++p;
  return p;
}

int value_error(int num, const char *start) {
  vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, num, {start});
  return -1;
}

// An integer with base prefix, of the given width and signedness; false when none can be read
// or it does not fit.
bool read_integer(const char *p, bool is_signed, bool wide, const char **end, uint64_t *out) {
  if (!(*p == '-' || *p == '+' || (*p >= '0' && *p <= '9'))) return false;
  char *e = nullptr;
  errno = 0;
  if (is_signed) {
    long long v = strtoll(p, &e, 0);
    if (e == p || errno == ERANGE) return false;
    if (!wide && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()))
      return false;
    *out = uint64_t(v);
  } else {
    if (*p == '-') return false;
    unsigned long long v = strtoull(p, &e, 0);
    if (e == p || errno == ERANGE) return false;
    if (!wide && v > std::numeric_limits<uint32_t>::max()) return false;
    *out = v;
  }
  *end = e;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Elements of structured data from after "[": commas outside quotes and braces, up to the first
// "]" outside them.
uint32_t count_sd_elements(const char *p, bool *closed) {
  bool dq = false, sq = false, brace = false;
  uint32_t commas = 0;
  *closed = false;
  for (; *p; ++p) {
    char c = *p;
    if (c == '\\' && (dq || sq) && p[1]) {
      ++p;
      continue;
    }
    if (c == '"' && !sq) dq = !dq;
    else if (c == '\'' && !dq) sq = !sq;
    else if (!dq && !sq && (c == '{' || c == '}')) brace = !brace;
    else if (!dq && !sq && !brace && c == ',') ++commas;
    else if (!dq && !sq && !brace && c == ']') {
      *closed = true;
      break;
    }
  }
  return *closed ? commas + 1 : commas;
}

int parse_sd(vn_value_t *value, const char **cursor, const vq_qdef_sd_rsp_t *def) {
  const char *start = *cursor;
  const char *p = skip_blanks(start);
  if (*p != '[') return value_error(42, start);
  ++p;
  const char *q = skip_blanks(p);
  if (!def) {  // without a definition only the empty value is known
    if (*q != ']') return value_error(42, start);
    auto *sd = static_cast<vn_structured_data_t *>(calloc(1, sizeof(vn_structured_data_t)));
    if (!sd) return vqcli_nomem_error();
    value->ptr_sd = sd;
    *cursor = skip_blanks(q + 1);
    return 0;
  }
  bool closed;
  uint32_t n = *q == ']' ? 0 : count_sd_elements(p, &closed);
  if (n > def->vq_element_count) n = def->vq_element_count;
  auto *sd = static_cast<vn_structured_data_t *>(
      calloc(1, sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t) * size_t(n)));
  if (!sd) return vqcli_nomem_error();
  for (uint32_t i = 0; i < n; ++i) {
    if (i) {
      if (*p != ',') {
        vn_value_t v;
        v.ptr_sd = sd;
        free_indirect_data(&v, VN_SD_PTR);
        return value_error(42, start);
      }
      ++p;
    }
    int32_t t = def->vq_elements[i].vq_element_data_type;
    sd->elements[i].data_type = vn_data_type_t(t);
    sd->element_count = i;  // only what is parsed is freed on failure
    if (vqcli_string_to_value(&sd->elements[i].value, &p, t, ",]", nullptr) != 0) {
      vn_value_t v;
      v.ptr_sd = sd;
      free_indirect_data(&v, VN_SD_PTR);
      return -1;
    }
    sd->element_count = i + 1;
  }
  p = skip_blanks(p);
  if (*p != ']') {
    vn_value_t v;
    v.ptr_sd = sd;
    free_indirect_data(&v, VN_SD_PTR);
    return value_error(42, start);
  }
  value->ptr_sd = sd;
  *cursor = skip_blanks(p + 1);
  return 0;
}

int parse_array(vn_value_t *value, const char **cursor, int32_t type, const vq_qdef_sd_rsp_t *def) {
  const char *start = *cursor;
  const char *p = skip_blanks(start);
  if (*p != '{') return value_error(43, start);
  ++p;
  int32_t et = cu_dtc_base_type(type);
  uint32_t cap = 8, n = 0;
  auto *a = static_cast<vn_array_t *>(calloc(1, sizeof(vn_array_t) + sizeof(vn_value_t) * cap));
  if (!a) return vqcli_nomem_error();
  auto fail = [&](bool msg) {
    vn_value_t v;
    v.ptr_array = a;
    a->element_count = n;
    free_indirect_data(&v, type);
    return msg ? value_error(43, start) : -1;
  };
  p = skip_blanks(p);
  if (*p != '}') {
    for (;;) {
      if (n == cap) {
        if (cap > (1u << 27)) return fail(true);
        auto *b = static_cast<vn_array_t *>(realloc(a, sizeof(vn_array_t) + sizeof(vn_value_t) * size_t(cap) * 2));
        if (!b) {
          fail(false);
          return vqcli_nomem_error();
        }
        a = b;
        cap *= 2;
      }
      vn_value_t v{};
      if (vqcli_string_to_value(&v, &p, et, ",}", def) != 0) return fail(false);
      a->elements[n++] = v;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '}') break;
      return fail(true);
    }
  }
  a->element_count = n;
  value->ptr_array = a;
  *cursor = skip_blanks(p + 1);
  return 0;
}

}  // namespace

int vqcli_string_to_value(vn_value_t *value, const char **cursor, int32_t type, const char *stops,
                          const vq_qdef_sd_rsp_t *sd_def) {
  const char *start = *cursor;
  const char *p;
  switch (type) {
    case VN_INT32:
    case VN_UINT32:
    case VN_INT64:
    case VN_UINT64: {
      p = skip_blanks(start);
      uint64_t v = 0;
      const char *e;
      bool wide = type == VN_INT64 || type == VN_UINT64;
      bool sig = type == VN_INT32 || type == VN_INT64;
      if (!read_integer(p, sig, wide, &e, &v)) {
        value->val_int64 = 0;
        *cursor = p;
        return 0;
      }
      if (wide) value->val_uint64 = v;
      else if (sig) value->val_int32 = int32_t(v);
      else value->val_uint32 = uint32_t(v);
      *cursor = skip_blanks(e);
      return 0;
    }
    case VN_FLOAT32:
    case VN_FLOAT64: {
      p = skip_blanks(start);
      char *e = nullptr;
      double d = (*p == ' ' || *p == '\t' || *p == '\n') ? 0 : strtod(p, &e);
      if (!e || e == p) {
        value->val_int64 = 0;
        *cursor = p;
        return 0;
      }
      if (type == VN_FLOAT32) value->val_float32 = float(d);
      else value->val_float64 = d;
      *cursor = skip_blanks(e);
      return 0;
    }
    case VN_CHAR_PTR: {
      p = start;
      const char *from, *to, *after;
      if (*p == '"' || *p == '\'') {
        char qc = *p;
        from = p + 1;
        to = from;
        while (*to && !(*to == qc && to[-1] != '\\')) ++to;
        if (*to != qc || to == p) return value_error(40, start);
        after = to + 1;
      } else {
        from = p;
        to = stops ? p + strcspn(p, stops) : p + strlen(p);
        after = to;
      }
      size_t n = size_t(to - from);
      char *s = static_cast<char *>(malloc(n + 1));
      if (!s) return vqcli_nomem_error();
      memcpy(s, from, n);
      s[n] = 0;
      value->ptr_char = s;
      *cursor = skip_blanks(after);
      return 0;
    }
    case VN_BINARY_PTR: {
      p = skip_blanks(start);
      if (!(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) return value_error(41, start);
      const char *h = p + 2;
      size_t digits = 0;
      while (hexval(h[digits]) >= 0) ++digits;
      if (digits % 2) return value_error(41, start);
      auto *b = static_cast<vn_binary_t *>(malloc(sizeof(vn_binary_t) + digits / 2));
      if (!b) return vqcli_nomem_error();
      b->length = uint32_t(digits / 2);
      for (size_t i = 0; i < digits / 2; ++i)
        b->data[i] = static_cast<unsigned char>(hexval(h[2 * i]) * 16 + hexval(h[2 * i + 1]));
      value->ptr_binary = b;
      *cursor = skip_blanks(h + digits);
      return 0;
    }
    case VN_RSRC_HANDLE_PTR: {
      p = skip_blanks(start);
      auto *rh = static_cast<vn_resource_handle_t *>(malloc(sizeof(vn_resource_handle_t)));
      if (!rh) return vqcli_nomem_error();
      if (vqcli_parse_rh_ret(&p, rh, start) != 0) {
        free(rh);
        return -1;
      }
      value->ptr_rsrc_handle = rh;
      *cursor = skip_blanks(p);
      return 0;
    }
    case VN_SD_PTR: return parse_sd(value, cursor, sd_def);
    case VN_UNKNOWN:
    case VN_NONE:
    case VN_SBS_PTR: return 0;
    default: break;
  }
  if (cu_dtc_is_array(type)) return parse_array(value, cursor, type, sd_def);
  return 0;
}

int vqcli_parse_rh_ret(const char **cursor, vn_resource_handle_t *rh, const char *whole) {
  static const uint64_t maxes[6] = {0xffff, 0xffff, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  const char *p = *cursor;
  uint64_t v[6];
  for (int i = 0; i < 6; ++i) {
    p = skip_blanks(p);
    const char *e;
    if (!*p || !read_integer(p, false, true, &e, &v[i]) || v[i] > maxes[i]) {
      vqcli_bad_rsrc_handle_syntax(whole ? whole : *cursor);
      return -1;
    }
    p = e;
  }
  uint16_t h0 = uint16_t(v[0]), h1 = uint16_t(v[1]);
  memcpy(reinterpret_cast<unsigned char *>(&rh->header), &h0, 2);
  memcpy(reinterpret_cast<unsigned char *>(&rh->header) + 2, &h1, 2);
  for (int i = 0; i < 4; ++i) rh->id[i] = uint32_t(v[i + 2]);
  *cursor = p;
  return 0;
}

int vqcli_parse_rh(const char *text, vn_resource_handle_t *rh) {
  const char *p = text ? text : "";
  return vqcli_parse_rh_ret(&p, rh, p);
}

std::vector<std::string> vqcli_split(const std::string &text, const std::string &sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.push_back(text);
    return out;
  }
  size_t at = 0;
  for (;;) {
    size_t k = text.find(sep, at);
    if (k == std::string::npos) break;
    out.push_back(text.substr(at, k - at));
    at = k + sep.size();
  }
  out.push_back(text.substr(at));
  return out;
}

vqcli_list_t vqcli_make_list(const std::vector<std::string> &pieces) {
  size_t bytes = sizeof(char *) * (pieces.size() + 1);
  for (const std::string &s : pieces) bytes += s.size() + 1;
  auto **list = static_cast<char **>(malloc(bytes));
  if (!list) return nullptr;
  char *at = reinterpret_cast<char *>(list + pieces.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    list[i] = at;
    memcpy(at, pieces[i].c_str(), pieces[i].size() + 1);
    at += pieces[i].size() + 1;
  }
  list[pieces.size()] = nullptr;
  return list;
}

namespace {

std::vector<std::string> non_empty(const char *text, const char *sep) {
  std::vector<std::string> out;
  if (!text || !*text) return out;
  for (std::string &s : vqcli_split(text, sep ? sep : "::"))
    if (!s.empty()) out.push_back(std::move(s));
  return out;
}

int hand_out(const std::vector<std::string> &pieces, vqcli_list_t *list, uint32_t *count) {
  *list = vqcli_make_list(pieces);
  *count = 0;
  if (!*list) return vqcli_nomem_error();
  *count = uint32_t(pieces.size());
  return 0;
}

bool valid_wildcard(const std::string &w) {
  if (w == "*") return true;
  if (w.size() < 2 || (w[1] != 'b' && w[1] != 'd' && w[1] != 'p')) return false;
  if (w.size() == 2) return true;
  const char *p = w.c_str() + 2, *e;
  uint64_t v;
  return read_integer(p, false, true, &e, &v) && *e == 0 && *p != '+';
}

}  // namespace

int vqcli_parse_name_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count,
                          int *wildcard) {
  *list = nullptr;
  *count = 0;
  if (wildcard) *wildcard = 0;
  std::vector<std::string> pieces = non_empty(text, sep);
  bool wild = false;
  for (const std::string &p : pieces) {
    if (p[0] != '*') continue;
    if (!valid_wildcard(p)) {
      const char *from = strstr(text, p.c_str());
      vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 35, {from ? from : p.c_str()});
      return -1;
    }
    wild = true;
  }
  if (hand_out(pieces, list, count) != 0) return -1;
  if (wildcard) *wildcard = wild;
  return 0;
}

int vqcli_parse_id_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count) {
  *list = nullptr;
  *count = 0;
  return hand_out(non_empty(text, sep), list, count);
}

int vqcli_parse_name_value_list(const char *text, const char *sep, vqcli_list_t *pairs, uint32_t *count,
                                vqcli_list_t *options, uint32_t *option_count) {
  *pairs = nullptr;
  *count = 0;
  if (options) *options = nullptr;
  if (option_count) *option_count = 0;
  std::vector<std::string> attrs, opts;
  if (text && *text) {
    std::vector<std::string> pieces = vqcli_split(text, sep ? sep : "::");
    bool in_opts = false;
    for (size_t i = 0; i < pieces.size();) {
      if (pieces[i].empty()) {
        if (options && !in_opts) {
          in_opts = true;
          ++i;
          continue;
        }
        vqcli_report(VQCLI_FORM_PLAIN, 5, "", 0, in_opts ? 38 : 36, {text});
        return -1;
      }
      if (i + 1 >= pieces.size()) {
        vqcli_report(VQCLI_FORM_PLAIN, 5, "", 0, in_opts ? 39 : 37, {text});
        return -1;
      }
      std::vector<std::string> &to = in_opts ? opts : attrs;
      to.push_back(pieces[i]);
      to.push_back(pieces[i + 1]);
      i += 2;
    }
  }
  if (hand_out(attrs, pairs, count) != 0) return -1;
  if (options) {
    if (hand_out(opts, options, option_count) != 0) {
      free(*pairs);
      *pairs = nullptr;
      *count = 0;
      return -1;
    }
  }
  return 0;
}

int vqcli_parse_access_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count) {
  *list = nullptr;
  *count = 0;
  std::vector<std::string> out;
  if (text && *text) {
    std::vector<std::string> pieces = vqcli_split(text, sep ? sep : "::");
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].empty()) {
        vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, i % 2 ? 52 : 51, {text});
        return -1;
      }
    }
    if (pieces.size() % 2) {
      vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 52, {text});
      return -1;
    }
    out = std::move(pieces);
  }
  return hand_out(out, list, count);
}

int vqcli_check_acl_permissions(char *const *list, uint32_t count) {
  int rc = 0;
  for (uint32_t i = 1; i < count; i += 2) {
    const char *perm = list[i];
    bool bad = strspn(perm, "qlevdcsoxarw0Z") != strlen(perm);
    if (!bad && strlen(perm) > 1 && strpbrk(perm, "0Z")) bad = true;
    if (bad) {
      vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 53, {perm});
      rc = -1;
    }
  }
  return rc;
}

void vqcli_free_nodename_list(char **names, uint32_t count) {
  if (!names) return;
  for (uint32_t i = 0; i < count; ++i) free(names[i]);
  free(names);
}

int vqcli_parse_nodename_list(const char *text, char ***names, uint32_t *count) {
  *names = nullptr;
  *count = 0;
  const char *p = text ? text : "";
  size_t commas = 0;
  for (const char *c = p; *c; ++c) commas += *c == ',';
  auto **out = static_cast<char **>(calloc(commas + 1, sizeof(char *)));
  if (!out) return vqcli_nomem_error();
  uint32_t n = 0;
  while (*p) {
    p = skip_blanks(p);
    vn_value_t v{};
    const char *before = p;
    if (n > commas || vqcli_string_to_value(&v, &p, VN_CHAR_PTR, ", ", nullptr) != 0) {
      vqcli_free_nodename_list(out, n);
      return -1;
    }
    p = skip_blanks(p);
    if ((*p != ',' && *p) || !*v.ptr_char) {
      free(v.ptr_char);
      vqcli_free_nodename_list(out, n);
      vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 43, {before});
      return -1;
    }
    out[n++] = v.ptr_char;
    if (*p == ',') ++p;
  }
  *names = out;
  *count = n;
  return 0;
}

int vqcli_copy_name_list(char *const *names, uint32_t count, vqcli_list_t *copy, uint32_t *copy_count) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < count; ++i) v.emplace_back(names[i]);
  return hand_out(v, copy, copy_count);
}

int vqcli_is_name_in_list(char *const *names, uint32_t count, const char *name) {
  for (uint32_t i = 0; i < count; ++i)
    if (strcmp(names[i], name) == 0) return 1;
  return 0;
}

void free_indirect_data(vn_value_t *value, int32_t type) {
  if (!value || !cu_dtc_is_ptr(type) || !value->ptr_void) return;
  void *p = value->ptr_void;
  bool shared = p == cu_ptr_empty_char_1 || p == cu_ptr_empty_binary_1 || p == cu_ptr_empty_sbs_1 ||
                p == cu_ptr_empty_array_1 || p == cu_ptr_empty_sd_1 || p == cu_ptr_invld_rsrc_hndl_1;
  if (shared) {
    value->ptr_void = nullptr;
    return;
  }
  if (type == VN_SD_PTR) {
    vn_structured_data_t *sd = value->ptr_sd;
    for (uint32_t i = 0; i < sd->element_count; ++i)
      free_indirect_data(&sd->elements[i].value, sd->elements[i].data_type);
  } else if (cu_dtc_is_array(type)) {
    int32_t et = cu_dtc_base_type(type);
    if (cu_dtc_is_ptr(et)) {
      vn_array_t *a = value->ptr_array;
      for (uint32_t i = 0; i < a->element_count; ++i) free_indirect_data(&a->elements[i], et);
    }
  }
  free(p);
  value->ptr_void = nullptr;
}
