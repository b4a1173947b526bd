// kvqcreate-api: defines resources from operands given as arguments or read from input files,
// one resource per node for a class subdivided by node. Definitions go into one command group
// (with -k: one at a time, stopping at the first failure).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "vn/vq_wire.h"
#include "vqcli.h"

namespace {

// The broker takes messages of at most this many bytes; a larger group is never sent.
constexpr size_t kMaxMessage = size_t(64) << 20;

struct Opts {
  bool e = false, m = false, k = false;
  bool n_given = false;
  std::string node_list;  // of -N
  uint32_t node_count = 0;
  std::string sep = "::";
};
Opts g;

struct DefCtx {
  bool e, m;
  vq_attribute_t *vals;
  uint32_t n;
  vn_structured_data_t *args;
  RsrcDesc *d;
};
// Contexts queued whose response has not come: a group that is not sent (or fails) leaves them
// to be freed here.
std::set<DefCtx *> g_pending;

void free_ctx(DefCtx *c) {
  g_pending.erase(c);
  vqcli_free_value_list(c->vals, c->n);
  vqcli_free_sd_value(c->args);
  delete c;
}

uint32_t commas_plus_one(const std::string &s) {
  uint32_t n = 1;
  for (char c : s) n += c == ',';
  return n;
}

void output_line(bool e, bool m, const RsrcDesc *d, const vn_resource_handle_t &rh) {
  VqLine ln;
  if (e) ln.text(d->operand.c_str());
  if (m) ln.text(d->class_name.c_str());
  ln.sep();
  vqcli_format_rh(&rh, stdout);
  putchar('\n');
  fflush(stdout);
}

void processDefineResponse(vq_sess_hndl_t s, void *response, void *arg) {
  auto *r = static_cast<vq_define_rsrc_rsp_t *>(response);
  auto *c = static_cast<DefCtx *>(arg);
  if (!c) return;
  vqcli_set_operand(c->d->operand.c_str());
  uint32_t e = r ? r->vq_error.vq_errnum : 0;
  if (r && !e) {
    output_line(c->e, c->m, c->d, r->vq_rsrc_hndl);
  } else if (e == 0x30002) {
    vqcli_class_not_defined(c->d->class_name.c_str());
  } else if (e == 0x4001d) {
    // Made, but without its ACL: taken back at once.
    vq_rsrc_hndl_rsp_t *u = nullptr;
    int urc = vq_undefine_resource_bp_1(s, &u, r->vq_rsrc_hndl, nullptr);
    if (urc == 0 && u && !u->vq_error.vq_errnum) vqcli_aclerr_on_define();
    else vqcli_aclerr_on_define_undef();
    vq_free_response_1(u);
  } else if (r) {
    doKVQRspError(&r->vq_error, "vq_define_resource_ac", c->d->class_name.c_str());
  }
  vq_free_response_1(r);
  free_ctx(c);
}

// Class, attribute pairs, then after an empty field the define arguments.
int parse_operand(const char *text, RsrcDesc **out) {
  *out = nullptr;
  std::string t = text;
  size_t at = t.find(g.sep);
  std::string cls = t.substr(0, at);
  if (cls.empty()) return vqcli_operand_error(text);
  auto *d = new (std::nothrow) RsrcDesc;
  if (!d) return vqcli_nomem_error();
  d->operand = t;
  d->class_name = cls;
  d->own_names = true;
  if (at != std::string::npos &&
      vqcli_parse_name_value_list(t.c_str() + at + g.sep.size(), g.sep.c_str(), &d->names, &d->name_count, &d->args,
                                  &d->arg_count) != 0) {
    freeRsrcDesc(d);
    return -1;
  }
  for (uint32_t i = 0; i + 1 < d->name_count; i += 2) {
    if (strcmp(d->names[i], "NodeNameList") != 0) continue;
    if (g.n_given) {
      freeRsrcDesc(d);
      return vqcli_bad_combo_error("-N", "NodeNameList");
    }
    d->node_count = commas_plus_one(d->names[i + 1]);
  }
  *out = d;
  return 0;
}

int file_error(const char *path, int err) {
  vqcli_report(VQCLI_FORM_PHASE, VQCLI_EXIT_INPUT, "", 0, 60, {path, err, strerror(err)});
  return -1;
}

// One operand per line, lines of any length; a line that fails is reported and skipped. The
// option fails on a read error or a last line without its newline; -F removes the file only
// after a clean read.
int parse_fn(const char *path, bool remove, VqMain &m) {
  FILE *f = vqcli_open_file_for_text_read(path);
  if (!f) return -1;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool unterminated = false;
  errno = 0;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[n - 1] != '\n') {
      unterminated = true;
      break;
    }
    line[n - 1] = 0;
    RsrcDesc *d = nullptr;
    // A NUL byte would silently cut the operand: such a line is refused as it stands.
    if (memchr(line, 0, size_t(n - 1))) vqcli_operand_error(line);
    else if (parse_operand(line, &d) == 0) m.add(d);
  }
  free(line);
  bool read_failed = ferror(f);
  int err = read_failed ? errno : EINVAL;
  if (read_failed || unterminated) {
    fclose(f);
    return file_error(path, err);
  }
  if (fclose(f) != 0) return file_error(path, errno);
  if (remove && unlink(path) != 0) return file_error(path, errno);
  return 0;
}

int parse_nflag(const char *arg) {
  while (*arg == ' ' || *arg == '\t') ++arg;
  std::string path(arg, strcspn(arg, " \t"));
  char *names = nullptr;
  if (vqcli_read_nodelist_file(path.c_str(), &names) != 0) return -1;
  g.node_list = names;
  free(names);
  g.n_given = true;
  g.node_count = commas_plus_one(g.node_list);
  return 0;
}

struct Group {
  bool open = false;
  vq_cmdgrp_hndl_t h = 0;
  size_t queued = 0;
  size_t bytes = 0;  // the message the group makes
  bool too_large = false;
};
Group grp;

// The size the definition adds to the group's message, as the client library encodes it.
size_t encoded_size(const char *cls, const vq_attribute_t *vals, uint32_t n, const vn_structured_data_t *args) {
  vq::wire::Bytes b;
  if (!vq::wire::define(b, cls, vals, n, args)) return 0;  // the library refuses it when queued
  return ((b.size() + 7) & ~size_t(7)) + 4;
}

int define_one(vq_sess_hndl_t s, RsrcDesc *d, vq_attribute_t *vals, uint32_t n, vn_structured_data_t *args) {
  const char *cls = d->class_name.c_str();
  if (g.k) {
    vn_resource_handle_t rh{};
    int rc = vqcli_define_resource(s, cls, vals, n, args, &rh);
    if (rc == 0) output_line(g.e, g.m, d, rh);
    vqcli_free_value_list(vals, n);
    vqcli_free_sd_value(args);
    return rc;
  }
  if (!grp.too_large) {
    grp.bytes += encoded_size(cls, vals, n, args);
    grp.too_large = grp.bytes > kMaxMessage;
  }
  auto *c = new (std::nothrow) DefCtx{g.e, g.m, vals, n, args, d};
  int rc = c ? vq_define_resource_ac_1(grp.h, processDefineResponse, c, cls, vals, n, args, 0) : -1;
  if (rc != 0) {
    delete c;
    vqcli_free_value_list(vals, n);
    vqcli_free_sd_value(args);
    return rc < 0 ? vqcli_nomem_error() : doKVQError("vq_define_resource_ac", rc);
  }
  d->queued = true;
  ++grp.queued;
  g_pending.insert(c);
  return 0;
}

int do_operand(vq_sess_hndl_t s, RsrcDesc *d) {
  const char *cls = d->class_name.c_str();
  uint32_t nodes = g.n_given ? g.node_count : d->node_count;
  if (nodes < 1) nodes = 1;
  int subd = 0;
  if (vqcli_issubd_class(s, cls, &subd) != 0) return -1;
  if (!subd) nodes = 1;
  for (uint32_t i = 1; i <= nodes; ++i) {
    vq_attribute_t *vals = nullptr;
    uint32_t n = d->name_count / 2 + (g.n_given ? 1 : 0);
    if (vqcli_build_res_attr_values_for_define(s, cls, d->names, d->name_count, 0, i, g.n_given, subd,
                                               g.node_list.c_str(), &vals) != 0)
      return -1;
    if (!vals) n = 0;
    vn_structured_data_t *args = nullptr;
    if (vqcli_build_sd_value(s, cls, VQ_SD_USAGE_DEFINE, nullptr, d->args, d->arg_count, &args) != 0) {
      vqcli_free_value_list(vals, n);
      return -1;
    }
    if (define_one(s, d, vals, n, args) != 0) return -1;
  }
  return 0;
}

void send_group() {
  if (!grp.open) return;
  if (!grp.queued) {
    vq_cancel_cmd_grp_1(grp.h);
    return;
  }
  if (grp.too_large) {
    // Nothing is sent: the broker would close the session on a message over its bound.
    std::string t = vqcli_get_progname() + std::string(": the definitions make a command group of ") +
                    std::to_string(grp.bytes) + " bytes, more than the broker's message limit of " +
                    std::to_string(kMaxMessage) + " bytes; no resource was created.";
    vqcli_error_record(VQCLI_EXIT_KVQ, "vq_send_cmd_grp_wait", VQ_EINVAL, t.c_str());
    vq_cancel_cmd_grp_1(grp.h);
    return;
  }
  int rc = vq_send_cmd_grp_wait_1(grp.h);
  if (rc != 0) {
    doKVQError("vq_send_cmd_grp_wait", rc);
    vq_cancel_cmd_grp_1(grp.h);
  }
}

void free_pending() {
  while (!g_pending.empty()) free_ctx(*g_pending.begin());
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqcreate-api");
  bool files = false;
  vqcli_parse_options(m, argc, argv, "D:ef:F:hI:kmN:TV", "DehIk", [&](int c, const char *sep, RsrcDesc **) {
    g.sep = sep;  // input files are read with the separator in force
    switch (c) {
      case 'f':
      case 'F': files = true; return parse_fn(optarg, c == 'F', m);
      case 'N': return parse_nflag(optarg);
      case 'm': g.m = true; return 0;
      default: return 1;
    }
  });
  g.sep = m.sep;
  if (m.usage || (optind >= argc && !files)) {
    vqcli_print_usage(m.command);
    freeRsrcDesc(m.head);
    return vqcli_get_exitcode();
  }
  if (m.failed) {
    freeRsrcDesc(m.head);
    return vqcli_get_exitcode();
  }
  for (int i = optind; i < argc; ++i) {
    RsrcDesc *d = nullptr;
    if (parse_operand(argv[i], &d) != 0) break;
    m.add(d);
  }
  if (!m.head) return vqcli_get_exitcode();
  g.e = m.e;
  g.k = m.k;
  vqcli_set_phase(2);
  vqcli_set_operand("");
  vq_sess_hndl_t s = 0;
  if (vqcli_start_session(&s) == 0) {
    bool go = true;
    if (!g.k) {
      int rc = vq_start_cmd_grp_1(s, 0, &grp.h);
      if (rc != 0) {
        doKVQError("vq_start_cmd_grp", rc);
        go = false;
      } else {
        grp.open = true;
      }
    }
    for (RsrcDesc *d = m.head; go && d; d = d->next) {
      vqcli_set_operand(d->operand.c_str());
      if (do_operand(s, d) != 0 && g.k) break;
    }
    vqcli_set_operand("");
    send_group();
    free_pending();
    fflush(stdout);
    vqcli_end_session(s);
  }
  freeRsrcDesc(m.head);
  return vqcli_get_exitcode();
}
