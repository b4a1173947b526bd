// Operand descriptors and the selection strings built from them, shared by the resource
// commands, and the first steps of every command's main.
//
// User text enters a selection only as a literal made by cu_quote_expr_str_1: a quote or "||"
// in a resource or node name stays inside its literal and cannot change what is selected. A
// node list is taken as node numbers only where the command takes numbers and every item is
// an integer.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vn/cu_expr.h"
#include "vn/cu_rsrc.h"
#include "vqcli.h"

void freeRsrcDesc(RsrcDesc *d) {
  while (d) {
    RsrcDesc *next = d->next;
    if (d->own_names) free(d->names);
    delete d;
    d = next;
  }
}

int vqcli_quote_expr_value(const std::string &text, std::string *out) {
  char *q = nullptr;
  if (cu_quote_expr_str_1(text.c_str(), &q) != 0 || !q) return vqcli_nomem_error();
  *out = q;
  free(q);
  return 0;
}

namespace {
bool is_integer(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

int vqcli_node_list_expr(const std::string &list, int mode, std::string *attr, std::string *items) {
  std::vector<std::string> v = vqcli_split(list, ",");
  bool numbers = mode == VQCLI_NODES_NUMBERS;
  for (const std::string &x : v) numbers = numbers && is_integer(x);
  items->clear();
  if (numbers) {
    *attr = "NodeList";
    for (size_t i = 0; i < v.size(); ++i) *items += (i ? "," : "") + v[i];
    return 0;
  }
  *attr = mode == VQCLI_NODES_NAMES_NODELIST ? "NodeList" : "NodeNameList";
  for (size_t i = 0; i < v.size(); ++i) {
    std::string q;
    if (vqcli_quote_expr_value(v[i], &q) != 0) return -1;
    *items += (i ? "," : "") + q;
  }
  return 0;
}

namespace {

// Fields of an operand: up to `fixed` fields, then the trailing list (empty counts as absent).
struct Fields {
  std::vector<std::string> f;
  std::string rest;
  bool has_rest = false;
  size_t head_len = 0;  // the operand text: everything before the trailing list
};
Fields fields(const std::string &text, const std::string &sep, size_t fixed) {
  Fields out;
  size_t at = 0;
  for (size_t i = 0; i < fixed; ++i) {
    size_t k = text.find(sep, at);
    if (k == std::string::npos) {
      out.f.push_back(text.substr(at));
      out.head_len = text.size();
      return out;
    }
    out.f.push_back(text.substr(at, k - at));
    out.head_len = k;
    at = k + sep.size();
  }
  out.rest = text.substr(at);
  out.has_rest = !out.rest.empty();
  if (!out.has_rest) out.head_len = text.size();
  return out;
}

std::string head_of(const std::string &text, const std::string &, const Fields &fl) {
  return text.substr(0, fl.head_len);
}

int names_of(const Fields &fl, const char *sep, RsrcDesc *d) {
  if (!fl.has_rest) return 0;
  int wild = 0;
  if (vqcli_parse_name_list(fl.rest.c_str(), sep, &d->names, &d->name_count, &wild) != 0) return -1;
  d->own_names = true;
  if (wild) d->flags |= VQCLI_DESC_WILDCARD;
  return 0;
}

RsrcDesc *new_desc(uint16_t kind, const std::string &operand) {
  RsrcDesc *d = new (std::nothrow) RsrcDesc;
  if (!d) {
    vqcli_nomem_error();
    return nullptr;
  }
  d->kind = kind;
  d->operand = operand;
  return d;
}

// The node list of a descriptor: inline, or read from a node file; then the selection piece.
int node_piece(const std::string &field, int from_file, int node_mode, std::string *attr, std::string *items,
               bool *have) {
  *have = false;
  if (field.empty()) return 0;
  std::string list = field;
  int mode = node_mode;
  if (from_file) {
    char *names = nullptr;
    if (vqcli_read_nodelist_file(field.c_str(), &names) != 0) return -1;
    list = names;
    free(names);
    mode = VQCLI_NODES_NAMES;
  }
  if (vqcli_node_list_expr(list, mode, attr, items) != 0) return -1;
  *have = true;
  return 0;
}

}  // namespace

int parse_rh(const char *text, const char *sep, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 1);
  RsrcDesc *d = new_desc(VQCLI_KIND_RH, fl.f[0]);
  if (!d) return -1;
  if (vqcli_parse_rh(fl.f[0].c_str(), &d->rh) != 0 || names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  *out = d;
  return 0;
}

int parse_cnn(const char *text, const char *sep, int from_file, int node_mode, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 3);
  while (fl.f.size() < 3) fl.f.emplace_back();
  if (fl.f[0].empty()) return vqcli_operand_error(t.c_str());
  RsrcDesc *d = new_desc(VQCLI_KIND_CNN, head_of(t, sep, fl));
  if (!d) return -1;
  d->class_name = fl.f[0];
  d->rsrc_name = fl.f[1];
  std::string attr, items, name;
  bool nodes;
  if (node_piece(fl.f[2], from_file, node_mode, &attr, &items, &nodes) != 0 || names_of(fl, sep, d) != 0 ||
      (!d->rsrc_name.empty() && vqcli_quote_expr_value(d->rsrc_name, &name) != 0)) {
    freeRsrcDesc(d);
    return -1;
  }
  if (nodes && !from_file) d->node_text = items;
  if (!name.empty() && nodes) {
    d->selection = "(Name==" + name + ")&&(" + attr + "|<{" + items + "})";
  } else if (nodes) {
    d->selection = attr + "|<{" + items + "}";
  } else if (!name.empty()) {
    d->selection = "Name==" + name;
  }
  d->has_selection = !d->selection.empty();
  *out = d;
  return 0;
}

int parse_cs(const char *text, const char *sep, int from_file, int bare_class_ok, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  size_t fixed = from_file ? 3 : 2;
  Fields fl = fields(t, sep, fixed);
  if (fl.f[0].empty() || (fl.f.size() < 2 && !bare_class_ok)) return vqcli_operand_error(t.c_str());
  while (fl.f.size() < fixed) fl.f.emplace_back();
  RsrcDesc *d = new_desc(VQCLI_KIND_CS, head_of(t, sep, fl));
  if (!d) return -1;
  d->class_name = fl.f[0];
  std::string attr, items;
  bool nodes = false;
  if ((from_file && node_piece(fl.f[2], 1, VQCLI_NODES_NAMES, &attr, &items, &nodes) != 0) ||
      names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  const std::string &sel = fl.f[1];
  if (nodes && !sel.empty()) d->selection = "(" + sel + ")&&(" + attr + "|<{" + items + "})";
  else if (nodes) d->selection = attr + "|<{" + items + "}";
  else d->selection = sel;
  d->has_selection = !d->selection.empty();
  *out = d;
  return 0;
}

int parse_class(const char *text, const char *sep, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 1);
  RsrcDesc *d = new_desc(VQCLI_KIND_CLASS, t);  // the class and its list
  if (!d) return -1;
  d->class_name = fl.f[0];
  if (names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  *out = d;
  return 0;
}

int parse_class_pd(const char *text, const char *sep, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 2);
  RsrcDesc *d = new_desc(VQCLI_KIND_CLASS, head_of(t, sep, fl));
  if (!d) return -1;
  d->class_name = fl.f[0];
  if (fl.f.size() > 1)
    for (std::string &x : vqcli_split(fl.f[1], ","))
      if (!x.empty()) d->pd_list.push_back(x);
  if (names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  *out = d;
  return 0;
}

int vqcli_class_of_handle(vq_sess_hndl_t s, RsrcDesc *d, int invalid_when_unnamed) {
  uint32_t id = 0;
  cu_get_resource_class_id_1(&d->rh, &id);
  const char *name = nullptr;
  if (!invalid_when_unnamed) {
    if (vqcli_get_class_name(s, id, &name) != 0) return -1;
  } else if (vqcli_find_class_by_id(s, id, &name) < 0) {
    return -1;
  }
  if (!name || !*name) return vqcli_bad_rsrc_handle(d->operand.c_str());
  d->class_name = name;
  return 0;
}

void vqcli_command_start(int argc, char **argv) {
  (void)argc;
  special_nptl(argv);
  const char *q = getenv("VN_CLI_QUOTE_STRING");
  vqcli_set_quotestrings(q && strcmp(q, "1") == 0);
  vqcli_set_progname(argv[0]);
  vqcli_set_output_delimiter("::");
  vqcli_set_phase(1);
  setlocale(LC_ALL, "");
}
