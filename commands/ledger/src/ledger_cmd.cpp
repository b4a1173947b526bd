// ledgerlist and ledgerprune. Plain single-threaded flow: options, the session, the actions,
// the callbacks that print; every failure is one numbered message and an exit code. Values
// from the command line and from records enter selections only quoted.
#include "vn/ledger_cmd.h"

#include <errno.h>
#include <getopt.h>
#include <malloc.h>
#include <nl_types.h>
#include <sys/time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_expr.h"
#include "vn/cu_msg.h"
#include "vn/ledger_display.h"
#include "vn/ledger_select.h"
#include "vn/root.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_view.h"

const char *cu_mesgtbl_AuditCmd_set[] = {
#include "ledger_messages.inc"
};
const char *cu_badid_AuditCmd_set = "Bad message id for message set AuditCmd_set";

namespace ledgerlist {

namespace {

constexpr int AuditCmd_set = 4;
constexpr size_t kMsgCount = sizeof cu_mesgtbl_AuditCmd_set / sizeof cu_mesgtbl_AuditCmd_set[0];
constexpr const char *kClass = "ZRQ.AuditLog";
constexpr uint32_t kNoResources = 0x40008;

nl_catd g_cat = reinterpret_cast<nl_catd>(-1);
std::string g_prog;

const char *message(int num) {
  const char *dflt = cu_mesgtbl_text_1(cu_mesgtbl_AuditCmd_set, kMsgCount, num, cu_badid_AuditCmd_set);
  const char *t;
  do {
    errno = 0;
    t = cu_catgets_1(g_cat, AuditCmd_set, num, dflt);
  } while (t == dflt && errno == EINTR);
  return t ? t : "Missing message in catalog.\n";
}

cu_error_arg_t str_arg(const char *s) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a.cu_arg_value.cu_arg_char_str = s;
  return a;
}
cu_error_arg_t int_arg(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}

// A message of set 4 with its inserts; a catalogue text that does not fit them falls back to
// the built-in one.
std::string text(int num, std::vector<cu_error_arg_t> args) {
  const char *dflt = cu_mesgtbl_text_1(cu_mesgtbl_AuditCmd_set, kMsgCount, num, cu_badid_AuditCmd_set);
  for (const char *fmt : {message(num), dflt}) {
    char *out = nullptr;
    if (cu_fmt_args_1(fmt, args.data(), uint32_t(args.size()), &out) == CU_FMT_OK && out) {
      std::string s = out;
      free(out);
      return s;
    }
    free(out);
  }
  return dflt;
}

void put(FILE *f, const std::string &s) { fwrite(s.data(), 1, s.size(), f); }
void err(int num, std::vector<cu_error_arg_t> more = {}) {
  more.insert(more.begin(), str_arg(g_prog.c_str()));
  std::string t = text(num, std::move(more));
  // 2639-100 and 2639-105 end with an error text that may carry no newline of its own.
  if (t.empty() || t.back() != '\n') t += '\n';
  put(stderr, t);
}

int api_failed(const char *call) {
  std::string e = cu_current_errmsg();
  err(3, {str_arg(call), str_arg(e.c_str())});
  return 1;
}

std::string base_name(const char *a0) {
  std::string s = a0 ? a0 : "";
  size_t k = s.rfind('/');
  return k == std::string::npos ? s : s.substr(k + 1);
}

// A program name that may become a path: letters, digits, '.', '_', '-', not "." or "..".
bool plain_name(const std::string &s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool first_line(const std::string &path, std::string &line) {
  FILE *f = fopen(vn::root_path(path).c_str(), "r");
  if (!f) return false;
  char buf[128];
  bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  if (ok) line = buf;
  return ok;
}

bool exists(const std::string &path) { return access(vn::root_path(path).c_str(), F_OK) == 0; }

// The restart with LD_ASSUME_KERNEL=2.4.19; returns only when it failed (or was not needed: 0).
int special_nptl(char **argv) {
  const char *k = getenv("LD_ASSUME_KERNEL");
  if (k && strcmp(k, "2.4.19") == 0) return 0;
  if (!isRHEL3_or_SLES9()) return 0;
  setenv("LD_ASSUME_KERNEL", "2.4.19", 1);
  std::string name = base_name(argv[0]);
  int e = EINVAL;
  if (plain_name(name)) {
    std::string path = vn::root_path("/usr/bin/" + name);
    execv(path.c_str(), argv);
    e = errno;
  }
  g_prog = name;
  err(23, {int_arg(e)});
  return 6;
}

// ---- shared state of one run ---------------------------------------------------------------

struct Options {
  bool all = false, longForm = false, noHeadings = false, verbose = false, haveS = false, haveN = false;
  bool singleCheck = true;  // -S, -a and a -n list rule the single-name check out
  std::string nodeArg, subsystem, selection;
  std::vector<std::string> operands;
};

struct Session {
  vq_sess_hndl_t h = 0;
  bool open = false;
  int start(uint32_t scope) {
    vn_contact_t c{VN_CONTACT_ENV_VAR, nullptr, 0};
    if (vq_start_session_2(&c, 1, scope, &h) != 0) return api_failed("vq_start_session");
    open = true;
    return 0;
  }
  void end() {
    if (open) vq_end_session_1(h);
    open = false;
  }
  ~Session() { end(); }
};

std::string quoted(const std::string &s) {
  char *q = nullptr;
  if (cu_quote_expr_str_1(s.c_str(), &q) != 0 || !q) throw std::bad_alloc();
  std::string r = q;
  free(q);
  return r;
}

std::vector<std::string> split_nodes(const std::string &v) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= v.size()) {
    size_t e = v.find(',', b);
    if (e == std::string::npos) e = v.size();
    if (e > b) out.push_back(v.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Parses the options; 0, or the code with the usage text due (`usage` set).
int parse(int argc, char **argv, bool list, Options &o, bool &usage) {
  int rc = 0;
  opterr = 0;
  optind = 1;
  const char *optstr = list ? "ahn:s:S:xl" : "ahn:s:S:V";
  for (int c; (c = getopt(argc, argv, optstr)) != -1;) {
    switch (c) {
      case 'a': o.all = true, o.singleCheck = false; break;
      case 'h': usage = true; break;
      case 'n':
        o.haveN = true;
        o.nodeArg = optarg;
        if (o.nodeArg.find(',') != std::string::npos) o.singleCheck = false;
        break;
      case 'S': o.subsystem = optarg, o.singleCheck = false; break;
      case 'x': o.noHeadings = true; break;
      case 'l': o.longForm = true; break;
      case 'V': o.verbose = true; break;
      case 's': {
        o.haveS = true;
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) != 0) {
          std::string line = text(7, {str_arg(g_prog.c_str()), str_arg("gettimeofday")}) + strerror(errno);
          if (line.size() > 127) line.resize(127);
          put(stderr, line + "\n");
          rc = 2, usage = true;
          break;
        }
        SelectResult r = proc_select_string(optarg, tv.tv_sec);
        if (r.msg) err(r.msg);
        if (r.code) {
          rc = r.code, usage = true;
        } else {
          o.selection = r.converted;
        }
        break;
      }
      default: rc = 3, usage = true;
    }
  }
  for (int i = optind; i < argc; ++i) o.operands.push_back(argv[i]);
  return rc;
}

// The single-name check: a lone -n value naming a subsystem of the local node becomes -S.
int single_name(Options &o, Session &s) {
  if (!o.haveN || !o.singleCheck) return 0;
  if (int rc = s.start(1)) return rc;
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  std::string sel = "Name == " + quoted(o.nodeArg);
  if (vq_enumerate_resources_bp_1(s.h, &r, &n, kClass, sel.c_str()) != 0) {
    vq_free_response_1(r);
    return api_failed("vq_enumerate_resources_bp");
  }
  int rc = 0;
  if (n > 0 && r[0].vq_error.vq_errnum != 0) {
    err(9, {str_arg(r[0].vq_error.vq_error_msg ? r[0].vq_error.vq_error_msg : "")});
    rc = 1;
  } else if (n > 0 && r[0].vq_rsrc_handle_count > 0) {
    o.subsystem = o.nodeArg;
    o.nodeArg.clear();
  }
  vq_free_response_1(r);
  return rc;
}

// One resource's callback record: its node name and the settings of the run.
struct RsrcCbData {
  std::string node;
  void *settings;
};

struct LsCbData {
  int *rc;
  Display d;
  Lines out{};  // kept from response to response
  // An answer read in place (print_value): its 2639-107 records, by where their lines end in
  // `out`, and what the display was before it, for an answer that has to be read again.
  bool inAnswer = false;
  std::vector<std::pair<size_t, int>> msgs{};
  bool firstRecord = true;
  int nodeWidth = 0;
};

struct RmCbData {
  int *rc;
  bool prefix, verbose;
};

const char *msg_of(const vq_errnum_t &e) { return e.vq_error_msg ? e.vq_error_msg : ""; }

void print_records(LsCbData &cb, const char *node, vn_structured_data_t **sds, uint32_t n) {
  // The lines of one response leave in one write; an error line goes out after the lines
  // before it.
  Lines &out = cb.out;
  out.clear();
  const std::string nodeName = node;
  begin_answer(cb.d);
  for (uint32_t i = 0; i < n; ++i) {
    const vn_structured_data_t *sd = sds ? sds[i] : nullptr;
    // The manager answers a listing that matched nothing with one value of no elements.
    if (sd && sd->element_count == 0) continue;
    int msg = 0;
    append_record(out, nodeName, cb.d, sd ? sd->elements : nullptr, sd ? sd->element_count : 0, msg);
    if (msg) {
      fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      err(msg);
    }
  }
  fwrite(out.data(), 1, out.size(), stdout);
}

// The values of an answer read in place, printed one by one as print_records prints them; the
// lines leave when the whole answer was read (answer_done).
void print_value(void *arg, const vn_structured_data_element_t *els, const uint32_t *lens, uint32_t n) {
  auto *rd = static_cast<RsrcCbData *>(arg);
  LsCbData &cb = *static_cast<LsCbData *>(rd->settings);
  if (!cb.inAnswer) {
    cb.inAnswer = true;
    cb.out.clear();
    cb.msgs.clear();
    cb.firstRecord = cb.d.firstRecord;
    cb.nodeWidth = cb.d.width[C_NODE];
    begin_answer(cb.d);
  }
  if (els && n == 0) return;
  int msg = 0;
  append_record(cb.out, rd->node, cb.d, els, n, msg, lens);
  if (msg) cb.msgs.emplace_back(cb.out.size(), msg);
}

void answer_done(void *arg, bool read) {
  LsCbData &cb = *static_cast<LsCbData *>(static_cast<RsrcCbData *>(arg)->settings);
  if (!cb.inAnswer) return;
  cb.inAnswer = false;
  if (!read) {
    // Read again, whole: the display goes back to where the answer found it.
    cb.d.firstRecord = cb.firstRecord;
    if (cb.d.width[C_NODE] != cb.nodeWidth) {
      cb.d.width[C_NODE] = cb.nodeWidth;
      place(cb.d);
    }
    cb.out.clear();
    return;
  }
  size_t from = 0;
  for (const auto &[at, msg] : cb.msgs) {
    fwrite(cb.out.data() + from, 1, at - from, stdout);
    from = at;
    err(msg);
  }
  fwrite(cb.out.data() + from, 1, cb.out.size() - from, stdout);
}

void deleted(RmCbData &cb, const char *node, vn_structured_data_t **sds, uint32_t n) {
  if (!cb.verbose) return;
  int count = 0;
  if (n > 0 && sds && sds[0] && sds[0]->element_count > 0) {
    const vn_structured_data_element_t &e = sds[0]->elements[0];
    if (e.data_type == VN_UINT32 || e.data_type == VN_INT32) count = e.value.val_int32;
  }
  if (cb.prefix) printf("%s: ", node ? node : "");
  put(stdout, text(4, {str_arg(g_prog.c_str()), int_arg(count)}));
}

// One action response: its error (2639-105, code 1) or its values handed to `ok` with the
// node they came from; the response is freed.
template <class Rsp, class Settings, class Ok>
void answered(void *rsp, Settings &cb, const char *node, Ok ok) {
  auto *r = static_cast<Rsp *>(rsp);
  if (r->vq_error.vq_errnum != 0) {
    err(9, {str_arg(msg_of(r->vq_error))});
    *cb.rc = 1;
  } else {
    ok(cb, node ? node : "", r->vq_sd_list, r->vq_sd_count);
  }
  vq_free_response_1(rsp);
}

const char *class_node(void *rsp) { return static_cast<vq_class_action_rsp_2_t *>(rsp)->vq_node_name; }

void cb_class_action(vq_sess_hndl_t, void *rsp, void *arg) {
  answered<vq_class_action_rsp_2_t>(rsp, *static_cast<LsCbData *>(arg), class_node(rsp), print_records);
}
void cb_resource_action(vq_sess_hndl_t, void *rsp, void *arg) {
  auto *rd = static_cast<RsrcCbData *>(arg);
  answered<vq_action_rsp_t>(rsp, *static_cast<LsCbData *>(rd->settings), rd->node.c_str(), print_records);
}
void cb_class_del_action(vq_sess_hndl_t, void *rsp, void *arg) {
  answered<vq_class_action_rsp_2_t>(rsp, *static_cast<RmCbData *>(arg), class_node(rsp), deleted);
}
void cb_resource_del_action(vq_sess_hndl_t, void *rsp, void *arg) {
  auto *rd = static_cast<RsrcCbData *>(arg);
  answered<vq_action_rsp_t>(rsp, *static_cast<RmCbData *>(rd->settings), rd->node.c_str(), deleted);
}

// The node name of a resource: the first entry of its NodeNameList, else one blank.
std::string node_of(const vq_query_rsp_t &r) {
  for (uint32_t k = 0; k < r.vq_attr_count; ++k) {
    const vq_attribute_t &a = r.vq_attrs[k];
    if (a.vq_at_dtype != VN_CHAR_PTR_ARRAY || !a.vq_at_value.ptr_array) continue;
    const vn_array_t *arr = a.vq_at_value.ptr_array;
    if (arr->element_count > 0 && arr->elements[0].ptr_char) return arr->elements[0].ptr_char;
  }
  return " ";
}

// The action on the subsystem's audit-log resources: 0 done (also when none exists), 1 failed.
int on_subsystem(Session &s, const Options &o, const std::vector<std::string> &nodes, const char *action,
                 vq_rsp_cb_t *cb, void *settings, vn_structured_data_t *input, int &rc, bool &sent,
                 bool inPlace = false) {
  sent = false;
  std::string sel;
  if (!nodes.empty() && !o.all) {
    sel = "Name==" + quoted(o.subsystem) + "&&NodeNameList|<{";
    for (size_t i = 0; i < nodes.size(); ++i) sel.append(i ? "," : "").append(quoted(nodes[i]));
    sel += "}";
  } else {
    sel = "Name == " + quoted(o.subsystem);
  }
  const char *names[1] = {"NodeNameList"};
  vq_query_rsp_t *r = nullptr;
  uint32_t n = 0;
  if (vq_query_p_select_bp_1(s.h, &r, &n, kClass, sel.c_str(), names, 1) != 0) {
    vq_free_response_1(r);
    return api_failed("vq_query_p_select_bp");
  }
  std::unique_ptr<vq_query_rsp_t, int (*)(void *)> keep(r, vq_free_response_1);
  std::vector<const vq_query_rsp_t *> ok;
  bool errors = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum == kNoResources) continue;  // nothing matched
    if (r[i].vq_error.vq_errnum != 0) {
      err(9, {str_arg(msg_of(r[i].vq_error))});
      rc = 1, errors = true;
      continue;
    }
    ok.push_back(&r[i]);
  }
  if (ok.empty()) {
    if (!errors) err(20, {str_arg(o.subsystem.c_str())});
    return 0;
  }
  vq_cmdgrp_hndl_t g = 0;
  if (vq_start_cmd_grp_1(s.h, 0, &g) != 0) return api_failed("vq_start_cmd_grp");
  std::vector<std::unique_ptr<RsrcCbData>> recs;
  for (const vq_query_rsp_t *q : ok) {
    recs.push_back(std::make_unique<RsrcCbData>(RsrcCbData{node_of(*q), settings}));
    void *arg = recs.back().get();
    if ((inPlace ? vq::invoke_action_view_ac(g, {print_value, answer_done, cb, arg}, q->vq_rsrc_hndl, action, input)
                 : vq_invoke_action_ac_1(g, cb, arg, q->vq_rsrc_hndl, action, input)) != 0) {
      int f = api_failed("vq_invoke_action_ac");
      vq_cancel_cmd_grp_1(g);
      return f;
    }
  }
  keep.reset();
  if (vq_send_cmd_grp_wait_1(g) != 0) return api_failed("vq_send_cmd_grp_wait");
  sent = true;
  return 0;
}

// Inputs: GetRecords {selection, detail}, DeleteRecords {selection}.
class Input {
 public:
  explicit Input(uint32_t n) {
    sd()->element_count = n;
    sd()->reserved = 0;
  }
  vn_structured_data_t *sd() { return reinterpret_cast<vn_structured_data_t *>(mem_); }
  vn_structured_data_element_t *el() { return sd()->elements; }

 private:
  alignas(8) unsigned char mem_[sizeof(vn_structured_data_t) + 2 * sizeof(vn_structured_data_element_t)] = {};
};

// ---- the template cache of the long form -------------------------------------------------

struct TemplateCache {
  vq_sess_hndl_t *session;
  std::vector<std::unique_ptr<TemplateFieldDefs>> entries;

  int get(const std::string &ss, uint32_t id, const TemplateFieldDefs *&out) {
    for (const auto &e : entries)
      if (e->subsystem == ss && e->templateId == id) return out = e.get(), 0;
    std::string sel = "Subsystem == " + quoted(ss) + " && TemplateId == " + std::to_string(id);
    const char *names[2] = {"FieldDefinitions", "InsertCount"};
    vq_query_rsp_t *r = nullptr;
    uint32_t n = 0;
    if (vq_query_p_select_bp_1(*session, &r, &n, "ZRQ.AuditLogTemplate", sel.c_str(), names, 2) != 0) {
      vq_free_response_1(r);
      api_failed("vq_query_p_select_bp");
      return 1;
    }
    std::unique_ptr<vq_query_rsp_t, int (*)(void *)> keep(r, vq_free_response_1);
    if (n == 0) return 1;
    if (r[0].vq_error.vq_errnum != 0) {
      err(9, {str_arg(msg_of(r[0].vq_error))});
      return 1;
    }
    if (r[0].vq_attr_count < 2) return 1;
    const vn_array_t *defs = nullptr;
    bool haveCount = false;
    auto t = std::make_unique<TemplateFieldDefs>();
    for (uint32_t k = 0; k < r[0].vq_attr_count; ++k) {
      const vq_attribute_t &a = r[0].vq_attrs[k];
      const char *nm = a.vq_at_name ? a.vq_at_name : "";
      if (strcmp(nm, "FieldDefinitions") == 0 && a.vq_at_dtype == VN_SD_PTR_ARRAY) defs = a.vq_at_value.ptr_array;
      if (strcmp(nm, "InsertCount") == 0 && a.vq_at_dtype == VN_UINT32)
        t->insertCount = a.vq_at_value.val_uint32, haveCount = true;
    }
    if (!haveCount) return 1;
    t->subsystem = ss;
    t->templateId = id;
    for (uint32_t i = t->insertCount; defs && i < defs->element_count; ++i) {
      const vn_structured_data_t *f = defs->elements[i].ptr_sd;
      ExtField x{0, 0, ""};
      if (f && f->element_count > 3) {
        if (f->elements[1].data_type == VN_UINT32 || f->elements[1].data_type == VN_INT32)
          x.type = f->elements[1].value.val_uint32;
        if (f->elements[3].data_type == VN_CHAR_PTR && f->elements[3].value.ptr_char)
          x.label = f->elements[3].value.ptr_char;
      }
      x.width = display_width(x.label);
      if (x.width < 0) x.width = int(x.label.size());
      if (x.width > t->widestLabel) t->widestLabel = x.width;
      t->fields.push_back(std::move(x));
    }
    entries.push_back(std::move(t));
    out = entries.back().get();
    return 0;
  }
};

uint32_t scope_of(const Options &o) { return o.all || !o.nodeArg.empty() ? getScope() : 1; }

// ---- the two modes -----------------------------------------------------------------------

int main_ls(int argc, char **argv) {
  Options o;
  bool usage = false;
  int rc = parse(argc, argv, true, o, usage);
  if (o.all && o.haveN) err(21), rc = 5, usage = true;
  std::vector<int> cols;
  bool star = o.operands.size() == 1 && o.operands[0] == "*";
  if (!star) {
    for (const std::string &op : o.operands) {
      int found = -1;
      for (int c = 0; c < 7; ++c)
        if (op == com_field_names[c]) found = c;
      if (found < 0) {
        err(10, {str_arg(op.c_str())});
        rc = 5, usage = true;
      } else if (cols.size() < 7) {
        cols.push_back(found);
      }
    }
  }
  if (usage) {
    put(stdout, message(1));
    return rc;
  }

  Session s;
  if (int f = single_name(o, s)) return f;
  uint32_t scope = scope_of(o);
  if (o.operands.empty() || star) {
    static const std::vector<int> def = {C_TIME, C_SUBSYSTEM, C_CATEGORY, C_MESSAGE};
    static const std::vector<int> all = {C_TIME, C_SUBSYSTEM, C_CATEGORY, C_ID, C_SEQ, C_MESSAGE};
    cols = star ? all : def;
    if (scope != 1) cols.insert(cols.begin(), C_NODE);
  }

  LsCbData cb{&rc, {}};
  Display &d = cb.d;
  d.cols = cols;
  d.longForm = o.longForm;
  d.headings = !o.noHeadings;
  if (d.headings || d.longForm)
    for (int c = 0; c < 7; ++c) d.heading[c] = message(heading_msgids[c]);
  d.info = message(12);
  d.error = message(13);
  if (packCbData(d, time(nullptr)) != 0) return 2;

  std::vector<std::string> nodes = split_nodes(o.nodeArg);
  size_t longest = 0;
  for (const std::string &n : nodes) longest = std::max(longest, n.size());
  d.width[C_NODE] = nodes.empty() ? 13 : std::max(d.width[C_NODE], int(longest) + 1);
  place(d);

  Input in(2);
  in.el()[0].data_type = VN_CHAR_PTR;
  in.el()[0].value.ptr_char = o.selection.data();
  in.el()[1].data_type = VN_UINT32;
  in.el()[1].value.val_uint32 = o.longForm ? 1 : 0;
  if (s.open && scope != 1) s.end();
  if (!s.open)
    if (int f = s.start(scope)) return f;

  TemplateCache cache{&s.h, {}};
  d.getExtFDs = [&cache](const std::string &ss, uint32_t id, const TemplateFieldDefs *&t) {
    return cache.get(ss, id, t);
  };
  auto lone_heading = [&] {
    if (d.headings && !d.longForm && d.firstRecord) put(stdout, printHeaders(d));
  };
  if (!o.subsystem.empty()) {
    int q = 0;
    bool sent = false;
    // The table form reads each answer's records where they came; the long form, which may ask
    // for templates as it prints, reads a whole answer first.
    if (int f = on_subsystem(s, o, nodes, "GetRecords", cb_resource_action, &cb, in.sd(), q, sent, !o.longForm))
      return f;
    if (q) rc = q;
    if (sent) lone_heading();
  } else {
    std::vector<const char *> nn;
    for (const std::string &n : nodes) nn.push_back(n.c_str());
    if (vq_invoke_class_action_bc_2(s.h, cb_class_action, &cb, kClass, "GetRecords", nn.empty() ? nullptr : nn.data(),
                                    uint32_t(nn.size()), in.sd()) != 0)
      rc = api_failed("vq_invoke_class_action");
    lone_heading();
  }
  return rc;
}

int main_rm(int argc, char **argv) {
  Options o;
  bool usage = false;
  int rc = parse(argc, argv, false, o, usage);
  if (o.all && o.haveN) err(21), rc = 5, usage = true;
  if (!o.haveS && !usage) rc = 5, usage = true;
  if (usage) {
    put(stdout, message(2));
    return rc;
  }
  Session s;
  if (int f = single_name(o, s)) return f;
  RmCbData cb{&rc, o.all || !o.nodeArg.empty(), o.verbose};
  uint32_t scope = scope_of(o);
  std::vector<std::string> nodes = split_nodes(o.nodeArg);
  Input in(1);
  in.el()[0].data_type = VN_CHAR_PTR;
  in.el()[0].value.ptr_char = o.selection.data();
  if (s.open && scope != 1) s.end();
  if (!s.open)
    if (int f = s.start(scope)) return f;
  if (!o.subsystem.empty()) {
    int q = 0;
    bool sent = false;
    if (int f = on_subsystem(s, o, nodes, "DeleteRecords", cb_resource_del_action, &cb, in.sd(), q, sent)) return f;
    if (q) rc = q;
  } else {
    std::vector<const char *> nn;
    for (const std::string &n : nodes) nn.push_back(n.c_str());
    if (vq_invoke_class_action_bc_2(s.h, cb_class_del_action, &cb, kClass, "DeleteRecords",
                                    nn.empty() ? nullptr : nn.data(), uint32_t(nn.size()), in.sd()) != 0)
      rc = api_failed("vq_invoke_class_action_bc");
  }
  return rc;
}

}  // namespace

bool isRHEL3_or_SLES9() {
  std::string line;
  if (exists("/etc/redhat-release"))
    return first_line("/etc/redhat-release", line) && line.rfind("Red Hat Enterprise Linux", 0) == 0 &&
           line.find(" release 3 ") != std::string::npos;
  if (exists("/etc/SuSE-release")) {
    if (!first_line("/etc/SuSE-release", line) || line.rfind("SUSE LINUX Enterprise Server 9 ", 0) != 0) return false;
    size_t p = line.find("PATCHLEVEL");
    int level = 0;
    if (p != std::string::npos && sscanf(line.c_str() + p, "PATCHLEVEL = %d", &level) == 1 && level > 3) return false;
    return true;
  }
  return false;
}

uint32_t getScope() {
  const char *v = getenv("VN_MANAGEMENT_SCOPE");
  if (!v) return 512;
  if (!strcmp(v, "2") || !strcmp(v, "PeerDomain")) return 2;
  if (!strcmp(v, "3") || !strcmp(v, "MgmtDomain")) return 4;
  return 512;
}

int ledger_main(int argc, char **argv) {
  if (int rc = special_nptl(argv)) return rc;
  // A listing's answers arrive in blocks of up to a few MiB, one after another, read on the
  // client's reader thread and freed on this one: kept rather than given back to the system
  // and taken again for every block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Into a file or a pipe a listing of many records leaves in large writes, not in blocks of
  // the file's size; a terminal keeps its line by line.
  static char outBuf[1 << 16];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  setlocale(LC_ALL, "");
  do {
    errno = 0;
    g_cat = cu_catopen_1(nullptr, "ZRQ.LedgerRM.cat", NL_CAT_LOCALE);
  } while (g_cat == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
  g_prog = base_name(argc > 0 ? argv[0] : nullptr);
  int rc = 0;
  try {
    if (g_prog == "ledgerlist")
      rc = main_ls(argc, argv);
    else if (g_prog == "ledgerprune")
      rc = main_rm(argc, argv);
  } catch (std::bad_alloc &) {
    err(5);
    rc = 2;
  }
  fflush(stdout);
  if (g_cat != reinterpret_cast<nl_catd>(-1)) {
    int c;
    do {
      errno = 0;
      c = catclose(g_cat);
    } while (c != 0 && errno == EINTR);
  }
  return rc;
}

}  // namespace ledgerlist
