// kvqinvoke-api: runs a class action or a resource action and prints each structure it
// returns, one line per structure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vqcli.h"

namespace {

// State shared by the option parser, the operand functions and the response callbacks. The
// callbacks are registered with a null user argument, so they reach the flags and the current
// operand only through this object. The member d is null until the lambda given to vqcli_run sets
// it, and the printing functions dereference it unchecked, so they may run only while an operand
// is being handled.
struct Ctx {
  bool e = false, t = false, n = false, b = false, u = false;
  RsrcDesc *d = nullptr;
};
Ctx g;
// Read only in resource_action, where it ends the loop over the handles at the first failed call.
bool g_k = false;

// -e, -n, -b: from the first one given on, every later position is printed too, each followed
// by the delimiter.
void leading_fields() {
  const char *delim = vqcli_get_output_delimiter();
  const bool on[3] = {g.e, g.n, g.b};
  const std::string *val[3] = {&g.d->operand, &g.d->class_name, &g.d->action};
  bool started = false;
  for (int i = 0; i < 3; ++i) {
    // Once set, this stays set. With only -n the operand position is skipped, the class name is
    // written with its delimiter, and the action position adds a bare delimiter, so the columns
    // after it do not shift.
    started = started || on[i];
    if (!started) continue;
    if (on[i]) vqcli_output_string(stdout, val[i]->c_str());
    fputs(delim, stdout);
  }
}

// The elements of one returned structure: delimiter, label, delimiter, value each. The label
// is the output layout's element name when the types agree, else the type in parentheses.
void elements(vq_sess_hndl_t s, int usage, const vn_structured_data_t *sd) {
  if (!sd) return;
  const char *delim = vqcli_get_output_delimiter();
  const vq_qdef_sd_rsp_t *def = nullptr;
  // With -t the type name is the label, so no definition is fetched. A failed lookup is not fatal:
  // def is reset to null, the search below is skipped, and each value is still printed with its
  // type in parentheses.
  if (!g.t && vqcli_get_sd_def(s, g.d->class_name.c_str(), usage, 0, g.d->action.c_str(), &def) != 0) def = nullptr;
  for (uint32_t i = 0; i < sd->element_count; ++i) {
    const vn_structured_data_element_t &e = sd->elements[i];
    fputs(delim, stdout);
    const char *label = nullptr;
    // Index and data type must both match. If element 1 arrives as a string but the definition
    // gives position 1 an integer type, label stays null and the type is shown instead of a
    // misleading name. The search ends at the first match that has a name.
    for (uint32_t k = 0; def && k < def->vq_element_count && !label; ++k)
      if (def->vq_elements[k].vq_element_index == i && def->vq_elements[k].vq_element_data_type == e.data_type)
        label = def->vq_elements[k].vq_element_name;
    if (g.t) fputs(vqcli_get_type_name(e.data_type), stdout);
    else if (label && *label) fputs(label, stdout);
    else printf("(%s)", vqcli_get_type_name(e.data_type));
    fputs(delim, stdout);
    vqcli_format_value(e.value, e.data_type, stdout);
  }
}

// Takes over the response and frees it on the error path as well as after printing, so nothing may
// keep pointers into it. Unlike processClassResponse, it prints no structures when the response
// carries an error. Each printed line is counted in the descriptor, which resource_action checks
// afterwards to see whether the operand produced output.
void processResResponse(vq_sess_hndl_t s, void *response, void *) {
  auto *r = static_cast<vq_action_rsp_t *>(response);
  if (!r) return;
  if (r->vq_error.vq_errnum) {
    doKVQRspError(&r->vq_error, "vq_invoke_action_bc", g.d->class_name.c_str());
  } else {
    for (uint32_t i = 0; i < r->vq_sd_count; ++i) {
      leading_fields();
      vqcli_format_rh(&r->vq_rsrc_hndl, stdout);
      elements(s, VQ_SD_USAGE_ACTION_RSP, r->vq_sd_list[i]);
      putchar('\n');
      // Pushes each line out as soon as it is complete, so finished output does not sit in the
      // stdio buffer while later responses are awaited.
      fflush(stdout);
      ++g.d->lines;
    }
  }
  vq_free_response_1(r);
}

void processClassResponse(vq_sess_hndl_t s, void *response, void *) {
  auto *r = static_cast<vq_class_action_rsp_3_t *>(response);
  if (!r) return;
  // The structures a failed response still carries are printed.
  if (r->vq_error.vq_errnum) doKVQRspError(&r->vq_error, "vq_invoke_class_action_bc", g.d->class_name.c_str());
  for (uint32_t i = 0; i < r->vq_sd_count; ++i) {
    leading_fields();
    // A missing node name becomes an empty string, so the line keeps its field and the later
    // columns stay in place.
    vqcli_output_string(stdout, r->vq_node_name ? r->vq_node_name : "");
    if (g.u) {
      fputs(vqcli_get_output_delimiter(), stdout);
      vqcli_output_string(stdout, r->vq_peer_domain_name ? r->vq_peer_domain_name : "");
    }
    elements(s, VQ_SD_USAGE_CLASS_ACTION_RSP, r->vq_sd_list[i]);
    putchar('\n');
    fflush(stdout);
    ++g.d->lines;
  }
  vq_free_response_1(r);
}

// Runs the action once for the whole node or peer domain list, and processClassResponse prints
// what comes back. The definition is looked up before the input is built, so the early return of
// -2 has nothing to free.
int class_action(vq_sess_hndl_t s, RsrcDesc *d) {
  const char *cls = d->class_name.c_str();
  const vq_action_t *def = nullptr;
  if (vqcli_get_class_action_def(s, cls, d->action.c_str(), 0, &def) != 0) return -2;  // skipped, not an end
  vn_structured_data_t *in = nullptr;
  if (d->name_count &&
      vqcli_build_sd(s, cls, VQ_SD_USAGE_CLASS_ACTION_INPUT, d->action.c_str(), g.t, d->names, d->name_count, &in) != 0)
    return -1;
  std::vector<std::string> &list = d->pd_flag ? d->pd_list : d->node_list;
  std::vector<char *> names;
  // The pointers refer to the descriptor's own strings, not to copies, so the list must not be
  // changed until the invoke call has returned.
  for (std::string &x : list) names.push_back(x.data());
  int rc = vqcli_invoke_class_action(s, cls, d->action.c_str(), names.data(), uint32_t(names.size()), d->pd_flag ? 1 : 0,
                                     in, processClassResponse, nullptr);
  vqcli_free_sd_value(in);
  return rc;
}

// Resolves the operand to an array of handles, then invokes the action on them one at a time with
// the same input structure, which therefore has to live until the loop is over.
int resource_action(vq_sess_hndl_t s, RsrcDesc *d) {
  if (d->kind == VQCLI_KIND_RH && vqcli_class_of_handle(s, d, 0) != 0) return -1;
  // Taken only after the handle's class has been looked up, since a later change to class_name
  // could leave this pointer dangling.
  const char *cls = d->class_name.c_str();
  const vq_action_t *def = nullptr;
  if (vqcli_get_resource_action_def(s, cls, d->action.c_str(), 0, &def) != 0) return -2;
  vn_structured_data_t *in = nullptr;
  if (d->name_count &&
      vqcli_build_sd(s, cls, VQ_SD_USAGE_ACTION_INPUT, d->action.c_str(), g.t, d->names, d->name_count, &in) != 0)
    return -1;
  vn_resource_handle_t *rhs = nullptr;
  uint32_t n = 0;
  int rc = 0;
  const char *sel = d->has_selection ? d->selection.c_str() : nullptr;
  if (d->kind == VQCLI_KIND_RH) {
    rhs = &d->rh;
    n = 1;
  } else if (d->kind == VQCLI_KIND_CS_PERM) {
    // Nodes over the maximum are reported and left out; the others still run.
    rc = vqcli_get_perm_rsrc_list(s, cls, sel, d->perms, d->max_perm, d->max_given, &rhs, &n);
  } else if (int none = 0; vqcli_get_rsrc_list(s, cls, sel, &rhs, &n, &none) != 0) {
    // This return bypasses the common cleanup at the end, so the list and the input are released
    // here. The operand can be a selection here but not a single handle, so rhs never points into
    // the descriptor.
    free(rhs);
    vqcli_free_sd_value(in);
    if (none && g.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
    return -1;
  }
  int last = 0;
  // rc may already be nonzero from the permission list, and the loop does not reset it, so that
  // failure survives even if every call succeeds. While rc remembers any failure, last holds just
  // the latest result: if the second of three calls fails and the third succeeds, rc is -1 and
  // last is 0.
  for (uint32_t i = 0; i < n; ++i) {
    last = vqcli_invoke_action(s, rhs[i], d->action.c_str(), in, processResResponse, nullptr);
    if (last != 0) {
      rc = -1;
      if (g_k) break;
    }
  }
  if (d->kind != VQCLI_KIND_RH) free(rhs);
  vqcli_free_sd_value(in);
  // With no handles the loop never runs and last stays 0, so under -e an operand that matched
  // nothing still gets its line.
  if (!d->lines && last == 0 && g.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqinvoke-api");
  vqcli_set_operand_layout(VQCLI_TRAIL_PAIRS, VQCLI_FIELD_ACTION);
  // The flags b, n, t and u are stored straight into g and leave the descriptor pointer untouched,
  // so they add no operand; e and k are taken from m after parsing.
  vqcli_parse_options(m, argc, argv, "bc:C:D:ehiI:j:J:kno:P:r:s:tuw:W:TV", "DehiIk",
                      [](int c, const char *sep, RsrcDesc **d) {
                        switch (c) {
                          case 'c': return parse_class_list(optarg, sep, VQCLI_CLIST_NODES, d);
                          case 'J': return parse_class_list(optarg, sep, VQCLI_CLIST_NODE_FILE, d);
                          case 'C': return parse_class_list(optarg, sep, VQCLI_CLIST_PDS, d);
                          case 'P': return parse_cs_perm(optarg, sep, 0, d);
                          case 'W': return parse_cs_perm(optarg, sep, 1, d);
                          case 'b': g.b = true; return 0;
                          case 'n': g.n = true; return 0;
                          case 't': g.t = true; return 0;
                          case 'u': g.u = true; return 0;
                          default: return vqcli_resource_operand(c, sep, VQCLI_NODES_NUMBERS, 0, d);
                        }
                      });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  g.e = m.e;
  g_k = m.k;
  return vqcli_run(
      m,
      [](vq_sess_hndl_t s, RsrcDesc *d) {
        // Must come before either action starts, because responses are printed through g.d and the
        // line count is kept there.
        g.d = d;
        return d->kind == VQCLI_KIND_CLASS ? class_action(s, d) : resource_action(s, d);
      },
      [](vq_sess_hndl_t) {});
}
