// Operand descriptors and the selection strings built from them, shared by the resource
// commands, and the first steps of every command's main.
//
// User text enters a selection only as a literal made by cu_quote_expr_str_1: a quote or "||"
// in a resource or node name stays inside its literal and cannot change what is selected. A
// node list is taken as node numbers only where the command takes numbers and every item is
// an integer.
#include <algorithm>
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vn/cu_expr.h"
#include "vn/cu_rsrc.h"
#include "vqcli.h"

// Cuts each operand at the separator into a few fixed fields and an optional trailing list, then
// fills a heap RsrcDesc with a class name, a handle, node lists or a selection string. Two
// file-level settings decide how the trailing list is read and whether one more field stands
// before it, so vqcli_set_operand_layout has to run before any operand that needs other than the
// defaults. A parser returns 0 with a descriptor the caller must free, or -1 with *out null. The
// option helpers map flag letters to these parsers, and vqcli_after_options then decides whether
// the command goes on.
void freeRsrcDesc(RsrcDesc *d) {
  while (d) {
    RsrcDesc *next = d->next;
    // own_names is set by names_of, which fills the array; without that mark the pointer is left
    // alone.
    if (d->own_names) free(d->names);
    free(d->args);
    delete d;
    d = next;
  }
}

int vqcli_quote_expr_value(const std::string &text, std::string *out) {
  char *q = nullptr;
  // A success code with a null pointer is treated like a failed call, so the assignment below
  // never reads a null string.
  if (cu_quote_expr_str_1(text.c_str(), &q) != 0 || !q) return vqcli_nomem_error();
  *out = q;
  free(q);
  return 0;
}

namespace {
bool is_integer(const std::string &s) {
  // The loop would accept an empty string, so it is refused first. A sign or a blank also makes an
  // item a name: "-3" is not an integer here.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

// Turns node items into the attribute name and the comma-joined text that callers put between the
// braces of attr|<{items}. In number mode, "1" and "2" give NodeList and 1,2, while "1" and "n2"
// give NodeNameList with both items quoted, because one non-integer turns the whole list into
// names.
int vqcli_node_list_expr(const std::vector<std::string> &v, int mode, std::string *attr, std::string *items) {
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
    // A failure here leaves items partly built, so a caller must drop it on -1.
    if (vqcli_quote_expr_value(v[i], &q) != 0) return -1;
    *items += (i ? "," : "") + q;
  }
  return 0;
}

namespace {

// Fields of an operand: up to `fixed` fields, then the trailing list (empty counts as absent).
struct Fields {
  // Holds at least one entry when fixed is 1 or more, even for empty text, which is why the
  // parsers read f[0] without a size check.
  std::vector<std::string> f;
  std::string rest;
  bool has_rest = false;
  size_t head_len = 0;  // the operand text: everything before the trailing list
};
// Splits from the left and stops after the fixed fields, so the rest keeps its own separators for
// the list parser. With "::" and two fixed fields, "A::b::c::d" gives A and b, the rest "c::d",
// and a head_len of 4 that covers "A::b".
Fields fields(const std::string &text, const std::string &sep, size_t fixed) {
  Fields out;
  size_t at = 0;
  for (size_t i = 0; i < fixed; ++i) {
    size_t k = text.find(sep, at);
    // The text ended before all fixed fields were found. f is then shorter than fixed, and callers
    // must pad it or test its size before they index it.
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
  // A separator with nothing behind it stays part of the operand text: with two fixed fields,
  // "A::b::" has no list and its head is the whole text.
  if (!out.has_rest) out.head_len = text.size();
  return out;
}

std::string head_of(const std::string &text, const std::string &, const Fields &fl) {
  return text.substr(0, fl.head_len);
}

// Shared by the parsers in this file: how the trailing list is read, and what the field before it
// holds. By default the list is plain names and there is no extra field.
int g_trail = VQCLI_TRAIL_NAMES, g_field = VQCLI_FIELD_NONE;
size_t extra() { return g_field == VQCLI_FIELD_NONE ? 0 : 1; }

// Reads the trailing list into names and name_count in the way g_trail selects. Without a list it
// succeeds and leaves the descriptor as it was.
int names_of(const Fields &fl, const char *sep, RsrcDesc *d) {
  if (!fl.has_rest) return 0;
  const char *t = fl.rest.c_str();
  int rc = 0;
  switch (g_trail) {
    case VQCLI_TRAIL_PAIRS: rc = vqcli_parse_name_value_list(t, sep, &d->names, &d->name_count); break;
    case VQCLI_TRAIL_IDS: rc = vqcli_parse_id_list(t, sep, &d->names, &d->name_count); break;
    case VQCLI_TRAIL_ACCESS:
      rc = vqcli_parse_access_list(t, sep, &d->names, &d->name_count);
      // The check reads the parsed array, so it runs only when the access list was parsed without
      // error.
      if (rc == 0) rc = vqcli_check_acl_permissions(d->names, d->name_count);
      break;
    default: {
      int wild = 0;
      rc = vqcli_parse_name_list(t, sep, &d->names, &d->name_count, &wild);
      // Only a list of plain names can set this flag; the other kinds of list have no wildcard
      // result.
      if (wild) d->flags |= VQCLI_DESC_WILDCARD;
      break;
    }
  }
  // Set on failure too, so the freeRsrcDesc call that follows an error also releases an array the
  // parser left behind.
  d->own_names = true;
  return rc;
}

// A node list the user typed: the library's node-name parser, which refuses an empty name
// (message 43) and takes quoted names. A node named twice is one node (a broker outside a
// domain takes a single name: its own).
int typed_nodes(const std::string &text, std::vector<std::string> *out) {
  char **names = nullptr;
  uint32_t n = 0;
  if (vqcli_parse_nodename_list(text.c_str(), &names, &n) != 0) return -1;
  // The first occurrence keeps its place: b, a, b becomes b, a.
  for (uint32_t i = 0; i < n; ++i)
    if (std::find(out->begin(), out->end(), names[i]) == out->end()) out->emplace_back(names[i]);
  vqcli_free_nodename_list(names, n);
  return 0;
}

// Empty pieces are dropped, so "a,,b" gives a and b.
std::vector<std::string> comma_items(const std::string &list) {
  std::vector<std::string> out;
  for (std::string &x : vqcli_split(list, ","))
    if (!x.empty()) out.push_back(x);
  return out;
}

// The items of a list field, or of the node file it names.
int list_field(const std::string &field, bool from_file, std::vector<std::string> *out) {
  out->clear();
  // An empty field means no nodes were given. It succeeds, and no file is opened.
  if (field.empty()) return 0;
  // Repeated names are removed only from a typed list; items from a file are kept as they come.
  if (!from_file) return typed_nodes(field, out);
  char *names = nullptr;
  if (vqcli_read_nodelist_file(field.c_str(), &names) != 0) return -1;
  *out = comma_items(names);
  free(names);
  return 0;
}

// The field behind the fixed ones: the action (required) or the start nodes.
int extra_field(const Fields &fl, size_t fixed, RsrcDesc *d) {
  if (g_field == VQCLI_FIELD_NONE) return 0;
  // Callers asked fields for fixed + 1 entries, so the extra one sits at index fixed. parse_rh
  // passes 1: in "handle::act::names" the action is f[1]. An operand that is too short gives an
  // empty string instead of an index past the end.
  std::string f = fl.f.size() > fixed ? fl.f[fixed] : "";
  if (g_field == VQCLI_FIELD_ACTION) {
    if (f.empty()) return vqcli_noactionname_error();
    d->action = f;
    return 0;
  }
  return list_field(f, g_field == VQCLI_FIELD_START_FILE, &d->node_list);
}

RsrcDesc *new_desc(uint16_t kind, const std::string &operand) {
  // The nothrow form gives null instead of an exception, so the parsers can return -1 in their
  // usual way. The object comes from new and has to go back through delete, as freeRsrcDesc does.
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
  // have stays false and attr and items stay untouched, which tells the caller to build no node
  // condition.
  if (field.empty()) return 0;
  std::vector<std::string> list;
  int mode = node_mode;
  if (from_file) {
    char *names = nullptr;
    if (vqcli_read_nodelist_file(field.c_str(), &names) != 0) return -1;
    list = vqcli_split(names, ",");
    free(names);
    // Nodes from a file are matched by name whatever mode the caller gave, so even an item like 12
    // is quoted.
    mode = VQCLI_NODES_NAMES;
  } else if (typed_nodes(field, &list) != 0) {
    return -1;
  }
  if (vqcli_node_list_expr(list, mode, attr, items) != 0) return -1;
  *have = true;
  return 0;
}

}  // namespace

// The setting stays until the next call and affects only operands parsed after it.
void vqcli_set_operand_layout(int trail, int field) {
  g_trail = trail;
  g_field = field;
}

int parse_rh(const char *text, const char *sep, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 1 + extra());
  // Only the handle field is kept as the operand, without action or list; vqcli_class_of_handle
  // shows it when the handle turns out invalid.
  RsrcDesc *d = new_desc(VQCLI_KIND_RH, fl.f[0]);
  if (!d) return -1;
  // The order decides which error the user sees: a bad handle stops the chain before a missing
  // action or a bad list is looked at.
  if (vqcli_parse_rh(fl.f[0].c_str(), &d->rh) != 0 || extra_field(fl, 1, d) != 0 || names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  *out = d;
  return 0;
}

// Reads class, resource name and nodes, then the extra field and the trailing list. In number mode
// "C::r1::1,2" selects (Name==q)&&(NodeList|<{1,2}), where q is the quoted r1.
int parse_cnn(const char *text, const char *sep, int from_file, int node_mode, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 3 + extra());
  if (fl.f[0].empty()) return vqcli_operand_error(t.c_str());
  RsrcDesc *d = new_desc(VQCLI_KIND_CNN, head_of(t, sep, fl));
  if (!d) return -1;
  if (extra_field(fl, 3, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  while (fl.f.size() < 3) fl.f.emplace_back();
  // Short operands were padded with empty fields just above, so indexes 1 and 2 are valid even
  // when only a class was typed.
  d->class_name = fl.f[0];
  d->rsrc_name = fl.f[1];
  std::string attr, items, name;
  bool nodes;
  // An empty resource name is not quoted, because its literal would not be empty and the tests
  // below would take it for a name condition.
  if (node_piece(fl.f[2], from_file, node_mode, &attr, &items, &nodes) != 0 || names_of(fl, sep, d) != 0 ||
      (!d->rsrc_name.empty() && vqcli_quote_expr_value(d->rsrc_name, &name) != 0)) {
    freeRsrcDesc(d);
    return -1;
  }
  // Keeps the node list in the form the selection uses, and only for nodes typed in the operand.
  if (nodes && !from_file) d->node_text = items;
  if (!name.empty() && nodes) {
    d->selection = "(Name==" + name + ")&&(" + attr + "|<{" + items + "})";
  } else if (nodes) {
    d->selection = attr + "|<{" + items + "}";
  } else if (!name.empty()) {
    d->selection = "Name==" + name;
  }
  // A class alone leaves the selection empty, so has_selection tells "everything in the class"
  // apart from a real condition.
  d->has_selection = !d->selection.empty();
  *out = d;
  return 0;
}

int parse_cs(const char *text, const char *sep, int from_file, int bare_class_ok, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  // The node file adds a fixed field, which moves the extra field from index 2 to index 3.
  size_t fixed = from_file ? 3 : 2;
  Fields fl = fields(t, sep, fixed + extra());
  // Without bare_class_ok the second field must be present but may be empty: "C::" passes and "C"
  // is refused.
  if (fl.f[0].empty() || (fl.f.size() < 2 && !bare_class_ok)) return vqcli_operand_error(t.c_str());
  RsrcDesc *d = new_desc(VQCLI_KIND_CS, head_of(t, sep, fl));
  if (!d) return -1;
  if (extra_field(fl, fixed, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  while (fl.f.size() < fixed) fl.f.emplace_back();
  d->class_name = fl.f[0];
  std::string attr, items;
  bool nodes = false;
  if ((from_file && node_piece(fl.f[2], 1, VQCLI_NODES_NAMES, &attr, &items, &nodes) != 0) ||
      names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  const std::string &sel = fl.f[1];
  // The parentheses keep a selection such as a||b whole, so the node condition applies to all of
  // it.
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
  // extra() is not added here, so g_field has no effect and everything after the first separator
  // is the trailing list.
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
  // The second field is a comma list that goes to pd_list. As in parse_class, the extra-field
  // setting is not used.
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

int parse_class_list(const char *text, const char *sep, int list_kind, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  Fields fl = fields(t, sep, 2 + extra());
  if (fl.f[0].empty()) return vqcli_operand_error(t.c_str());
  RsrcDesc *d = new_desc(VQCLI_KIND_CLASS, head_of(t, sep, fl));
  if (!d) return -1;
  d->class_name = fl.f[0];
  // list_kind answers two separate questions: whether the items belong in pd_list or node_list,
  // and whether the field holds the items or names a file with them.
  d->pd_flag = list_kind == VQCLI_CLIST_PDS || list_kind == VQCLI_CLIST_PD_FILE;
  bool file = list_kind == VQCLI_CLIST_NODE_FILE || list_kind == VQCLI_CLIST_PD_FILE;
  std::vector<std::string> items;
  if (list_field(fl.f.size() > 1 ? fl.f[1] : "", file, &items) != 0 || extra_field(fl, 2, d) != 0 ||
      names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  (d->pd_flag ? d->pd_list : d->node_list) = items;
  *out = d;
  return 0;
}

namespace {
// One row ties an option letter to the ACL type stored in the descriptor and to the kind of list
// in the operand's second field.
struct AclClassOpt {
  char letter;
  uint16_t type;
  int list;
};
// Case matters: c and C give the same ACL type, but c reads nodes and C reads PDs. Letters must be
// unique, since the lookup returns the first match.
const AclClassOpt kAclClassOpts[] = {
    {'c', VQ_ACL_TYPE_CLASS, VQCLI_CLIST_NODES},
    {'g', VQ_ACL_TYPE_CLASS, VQCLI_CLIST_NODE_FILE},
    {'C', VQ_ACL_TYPE_CLASS, VQCLI_CLIST_PDS},
    {'G', VQ_ACL_TYPE_CLASS, VQCLI_CLIST_PD_FILE},
    {'p', VQ_ACL_TYPE_RESOURCE_INITIAL, VQCLI_CLIST_NODES},
    {'l', VQ_ACL_TYPE_RESOURCE_INITIAL, VQCLI_CLIST_NODE_FILE},
    {'P', VQ_ACL_TYPE_RESOURCE_INITIAL, VQCLI_CLIST_PDS},
    {'L', VQ_ACL_TYPE_RESOURCE_INITIAL, VQCLI_CLIST_PD_FILE},
    {'b', VQ_ACL_TYPE_RESOURCE_SHARED, VQCLI_CLIST_NODES},
    {'y', VQ_ACL_TYPE_RESOURCE_SHARED, VQCLI_CLIST_NODE_FILE},
    {'B', VQ_ACL_TYPE_RESOURCE_SHARED, VQCLI_CLIST_PDS},
    {'Y', VQ_ACL_TYPE_RESOURCE_SHARED, VQCLI_CLIST_PD_FILE},
};
const AclClassOpt *acl_class_opt(int letter) {
  for (const AclClassOpt &x : kAclClassOpts)
    if (x.letter == letter) return &x;
  return nullptr;
}
}  // namespace

int vqcli_acl_class_option(int letter) { return acl_class_opt(letter) != nullptr; }

// Lets parse_class_list do the parsing with the row's list kind, then adds the ACL type. *out may
// be used only after that call has succeeded.
int parse_acl_class(const char *text, const char *sep, int letter, RsrcDesc **out) {
  *out = nullptr;
  const AclClassOpt *o = acl_class_opt(letter);
  if (!o) return vqcli_operand_error(text);
  if (parse_class_list(text, sep, o->list, out) != 0) return -1;
  (*out)->acl_kind = o->type;
  return 0;
}

int parse_cs_perm(const char *text, const char *sep, int from_file, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text ? text : "";
  size_t fixed = from_file ? 5 : 4;
  Fields fl = fields(t, sep, fixed + extra());
  // The maximum must be present but may be empty: "C::r::" passes this test and "C::r" fails it.
  // The selection and node file fields may be missing altogether.
  if (fl.f.size() < 3 || fl.f[0].empty() || fl.f[1].empty()) return vqcli_operand_error(t.c_str());
  uint32_t bits = 0;
  const std::string &perm = fl.f[1];
  // A bad permission string gives two messages, the security routine's own and then the one for
  // the operand.
  if (vqcli_permstr_to_bitmap(perm.data(), perm.data() + perm.size(), &bits) != 0) return vqcli_operand_error(t.c_str());
  // The maximum is a whole unsigned number or nothing: text that is no number fails the operand.
  const std::string &mx = fl.f[2];
  unsigned long long max = 0;
  if (!mx.empty()) {
    char *end = nullptr;
    // strtoull leaves errno alone on success, so an old value would make a good number look like
    // an overflow.
    errno = 0;
    max = strtoull(mx.c_str(), &end, 0);
    // strtoull skips leading blanks and takes a sign, turning -1 into a huge number, so the first
    // character is tested by hand. *end catches trailing text as in 5x, errno a value beyond the
    // 64-bit type, and the last test one beyond 32 bits. Base 0 lets 0x10 mean 16.
    if (mx[0] == '-' || mx[0] == '+' || isspace((unsigned char)mx[0]) || *end || errno || max > UINT32_MAX)
      return vqcli_operand_error(t.c_str());
  }
  RsrcDesc *d = new_desc(VQCLI_KIND_CS_PERM, head_of(t, sep, fl));
  if (!d) return -1;
  d->class_name = fl.f[0];
  d->perms = bits;
  // Tells a typed 0 from an empty field, since both leave max_perm at 0.
  d->max_given = !mx.empty();
  d->max_perm = uint32_t(max);
  std::string attr, items;
  bool nodes = false;
  if (extra_field(fl, fixed, d) != 0 ||
      (from_file && node_piece(fl.f.size() > 4 ? fl.f[4] : "", 1, VQCLI_NODES_NAMES, &attr, &items, &nodes) != 0) ||
      names_of(fl, sep, d) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  std::string sel = fl.f.size() > 3 ? fl.f[3] : "";
  if (nodes && !sel.empty()) d->selection = "(" + sel + ")&&(" + attr + "|<{" + items + "})";
  else if (nodes) d->selection = attr + "|<{" + items + "}";
  else d->selection = sel;
  d->has_selection = !d->selection.empty();
  *out = d;
  return 0;
}

// Gets the class name from the class id inside the handle. The flag picks the lookup: the first
// must return 0, while the second fails only below 0, so a class it did not name reaches the
// empty-name test and the handle is reported as invalid.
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
  // Must come first: it may replace the process with a fresh run of the program, and settings made
  // before it would be lost.
  special_nptl(argv);
  const char *q = getenv("VN_CLI_QUOTE_STRING");
  vqcli_set_quotestrings(q && strcmp(q, "1") == 0);
  vqcli_set_progname(argv[0]);
  vqcli_set_output_delimiter("::");
  vqcli_set_phase(1);
  // Character-wise cutting in vqcli_cut_at_char follows the locale chosen here.
  setlocale(LC_ALL, "");
}

// Returns 1 when the letter was handled and 0 when the command must handle it itself. common lists
// the letters the command shares, so the same letter can mean something else in a command that
// leaves it out.
int vqcli_common_option(VqMain &m, int c, const char *arg, const char *common) {
  if (c == '?' || c == ':' || !strchr(common, c)) return 0;
  switch (c) {
    case 'D': vqcli_set_output_delimiter(arg); break;
    case 'e': m.e = true; break;
    case 'h': m.usage = true; break;
    case 'i': vqcli_suppress_error_messages(VQCLI_SUPPRESS_NO_RSRC); break;
    case 'k': m.k = true; break;
    case 'I':
      // An empty separator would never advance the splitting.
      if (!*arg) {
        vqcli_flag_error("-I");
        // usage makes vqcli_after_options stop and print the usage text; failed keeps it from also
        // complaining about a left-over operand.
        m.usage = m.failed = true;
      } else {
        m.sep = arg;
      }
      break;
    default: return 0;
  }
  return 1;
}

// Returns 1 for a letter that is no resource flag, apart from 0 for a parsed operand and -1 for a
// failed one, so callers must not treat every nonzero result alike.
int vqcli_resource_operand(int c, const char *sep, int node_mode, int bare_class_ok, RsrcDesc **d) {
  switch (c) {
    case 'o': return parse_cnn(optarg, sep, 0, node_mode, d);
    case 'j': return parse_cnn(optarg, sep, 1, node_mode, d);
    case 'r': return parse_rh(optarg, sep, d);
    case 's': return parse_cs(optarg, sep, 0, bare_class_ok, d);
    case 'w': return parse_cs(optarg, sep, 1, bare_class_ok, d);
    default: return 1;
  }
}

int vqcli_acl_operand(int c, const char *sep, int node_mode, RsrcDesc **d) {
  if (vqcli_acl_class_option(c)) return parse_acl_class(optarg, sep, c, d);
  switch (c) {
    // Trace and verbose return 0 without touching *d, so 0 from this function does not prove that
    // a descriptor was made.
    case 'T': vqcli_set_trace(1); return 0;
    case 'V': vqcli_set_verbose(1); return 0;
    default: return vqcli_resource_operand(c, sep, node_mode, 0, d);
  }
}

int vqcli_unknown_option(VqMain &m, int c) {
  // After ? or : the rejected letter is in optopt; otherwise c is itself the letter the command
  // does not know.
  char flag[3] = {'-', char(c == '?' || c == ':' ? optopt : c), 0};
  vqcli_flag_error(flag);
  m.usage = m.failed = true;
  return 1;
}

int vqcli_after_options(VqMain &m, int argc, char **argv) {
  // Skipped after a failed option, so the user gets the usage text instead of a second error about
  // the left-over argument.
  if (!m.failed && optind < argc) {
    vqcli_operand_error(argv[optind]);
    freeRsrcDesc(m.head);
    m.head = nullptr;
    return 1;
  }
  // No operand normally leads to the usage text. When a file error has been recorded the cause is
  // already reported, so usage is skipped and 0 is returned with head still null.
  if (m.usage || (!m.head && !vqcli_get_fileerror())) {
    vqcli_print_usage(m.command);
    freeRsrcDesc(m.head);
    m.head = nullptr;
    return 1;
  }
  return 0;
}

// Writes the delimiter before each item except the first, so a line never starts or ends with one
// added here.
void VqLine::sep() {
  if (any) fputs(vqcli_get_output_delimiter(), stdout);
  any = true;
}
void VqLine::text(const char *s) {
  sep();
  // A null value is printed as an empty string, which keeps the later columns in place.
  vqcli_output_string(stdout, s ? s : "");
}
