// kvqset-api: changes persistent attributes of resources and classes. Resource changes are
// queued into one command group sent at the end (with -k: made one by one at once); class
// changes are made at once.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "vqcli.h"

namespace {

bool g_u = false;

struct SetCtx {
  bool e, i;
  RsrcDesc *d;
};

void handle_line(bool e, const RsrcDesc *d, const vn_resource_handle_t &rh) {
  if (e) printf("%s%s", d->operand.c_str(), vqcli_get_output_delimiter());
  vqcli_format_rh(&rh, stdout);
  putchar('\n');
  fflush(stdout);
}

void processSetAttrResponse(vq_sess_hndl_t, void *response, void *arg) {
  auto *r = static_cast<vq_set_rsp_t *>(response);
  auto *c = static_cast<SetCtx *>(arg);
  if (!r || !c) return;
  RsrcDesc *d = c->d;
  vqcli_set_operand(d->operand.c_str());  // responses come after all operands were seen
  const char *func = d->kind == VQCLI_KIND_RH ? "vq_set_handle_ac" : "vq_set_select_ac";
  uint32_t e = r->vq_error.vq_errnum;
  if (!e) {
    for (uint32_t k = 0; k < r->vq_error_attr_count; ++k) {
      doKVQRspError(&r->vq_error_attrs[k].vq_error, func, d->class_name.c_str());
      d->error_mark = true;
    }
  } else {
    doKVQRspError(&r->vq_error, func, d->class_name.c_str());
    if (!(e == 0x40008 && c->i)) d->error_mark = true;
  }
  if (e != 0x40008) {
    handle_line(c->e, d, r->vq_rsrc_hndl);
    ++d->lines;
  }
  vq_free_response_1(r);
}

struct Run {
  bool e = false, i = false, k = false;
  bool have_group = false;
  vq_cmdgrp_hndl_t grp = 0;
  std::vector<SetCtx *> queued;
};
Run run;

int do_class(vq_sess_hndl_t s, RsrcDesc *d) {
  const char *cls = d->class_name.c_str();
  vq_attribute_t *vals = nullptr;
  if (vqcli_build_cls_attr_values(s, cls, d->names, d->name_count, &vals) != 0) return -1;
  std::vector<char *> doms;
  for (std::string &x : d->pd_list) doms.push_back(x.data());
  std::vector<const char *> answered;
  int rc = vqcli_set_cls_attrs(s, cls, vals, d->name_count / 2, doms.data(), uint32_t(doms.size()), &answered);
  for (const char *pd : answered) {
    VqLine ln;
    if (run.e) ln.text(d->operand.c_str());
    if (g_u) ln.text(pd);
    ln.sep();
    vqcli_output_string(stdout, cls);
    putchar('\n');
  }
  fflush(stdout);
  vqcli_free_value_list(vals, d->name_count / 2);
  return rc;
}

// With -k: each resource at once, in list order; the first failure ends the operand.
int set_now(vq_sess_hndl_t s, RsrcDesc *d, vq_attribute_t *vals, uint32_t n) {
  vn_resource_handle_t *rhs = nullptr;
  uint32_t count = 0;
  int rc = 0, none = 0;
  if (d->kind == VQCLI_KIND_RH) {
    rc = vqcli_set_res_attrs(s, d->rh, vals, n, nullptr);
    if (rc == 0) handle_line(run.e, d, d->rh), ++d->lines;
  } else if ((rc = vqcli_get_rsrc_list(s, d->class_name.c_str(), d->has_selection ? d->selection.c_str() : nullptr,
                                       &rhs, &count, &none)) == 0) {
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
      rc = vqcli_set_res_attrs(s, rhs[i], vals, n, nullptr);
      if (rc == 0) handle_line(run.e, d, rhs[i]), ++d->lines;
    }
  }
  free(rhs);
  if (!d->lines && (rc == 0 || none) && run.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
  return rc;
}

int queue(vq_sess_hndl_t s, RsrcDesc *d, vq_attribute_t *vals, uint32_t n) {
  if (!run.have_group) {
    int rc = vq_start_cmd_grp_1(s, 0, &run.grp);
    if (rc != 0) return doKVQError("vq_start_cmd_grp", rc);
    run.have_group = true;
  }
  auto *c = new (std::nothrow) SetCtx{run.e, run.i, d};
  if (!c) {
    fflush(stdout);
    vqcli_nomem_error();
    vqcli_end_session(s);
    exit(vqcli_get_exitcode());
  }
  int rc;
  const char *func;
  if (d->kind == VQCLI_KIND_RH) {
    func = "vq_set_handle_ac";
    rc = vq_set_handle_ac_1(run.grp, processSetAttrResponse, c, d->rh, vals, n);
  } else {
    func = "vq_set_select_ac";
    rc = vq_set_select_ac_1(run.grp, processSetAttrResponse, c, d->class_name.c_str(),
                            d->has_selection ? d->selection.c_str() : nullptr, vals, n);
  }
  if (rc != 0) {
    delete c;
    return doKVQError(func, rc);
  }
  d->queued = true;
  run.queued.push_back(c);
  return 0;
}

int do_resource(vq_sess_hndl_t s, RsrcDesc *d) {
  if (d->kind == VQCLI_KIND_RH && vqcli_class_of_handle(s, d, 0) != 0) return -1;
  vq_attribute_t *vals = nullptr;
  uint32_t n = d->name_count / 2;
  if (vqcli_build_res_attr_values(s, d->class_name.c_str(), d->names, d->name_count, &vals) != 0) return -1;
  // The commands are encoded when they are queued: the values are not needed afterwards.
  int rc = run.k ? set_now(s, d, vals, n) : queue(s, d, vals, n);
  vqcli_free_value_list(vals, n);
  return rc;
}

void send_group() {
  if (!run.have_group) return;
  if (run.queued.empty()) {
    vq_cancel_cmd_grp_1(run.grp);
    return;
  }
  int rc = vq_send_cmd_grp_wait_1(run.grp);
  if (rc != 0) {
    doKVQError("vq_send_cmd_grp_wait", rc);
    vq_cancel_cmd_grp_1(run.grp);
  } else {
    for (SetCtx *c : run.queued)
      if (!c->d->lines && !c->d->error_mark && run.e)
        printf("%s%s\n", c->d->operand.c_str(), vqcli_get_output_delimiter());
  }
  for (SetCtx *c : run.queued) delete c;
  run.queued.clear();
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqset-api");
  vqcli_set_operand_layout(VQCLI_TRAIL_PAIRS, VQCLI_FIELD_NONE);
  vqcli_parse_options(m, argc, argv, "c:C:D:ehiI:j:ko:r:s:uw:TV", "DehiIk", [](int c, const char *sep, RsrcDesc **d) {
    switch (c) {
      case 'c': return parse_class(optarg, sep, d);
      case 'C': return parse_class_pd(optarg, sep, d);
      case 'u': g_u = true; return 0;
      case 'i': run.i = true; return 1;  // and the common -i
      default: return vqcli_resource_operand(c, sep, VQCLI_NODES_NUMBERS, 0, d);
    }
  });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  run.e = m.e;
  run.k = m.k;
  return vqcli_run(
      m,
      [](vq_sess_hndl_t s, RsrcDesc *d) {
        if (!d->name_count) return 0;  // nothing to change
        return d->kind == VQCLI_KIND_CLASS ? do_class(s, d) : do_resource(s, d);
      },
      [](vq_sess_hndl_t) { send_group(); });
}
