// kvqlistdef-api: class, attribute, action and structured-data definitions from the broker's
// class definitions; it lists no resource.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "vqcli.h"

namespace {

enum Code { CLASS = 0, RATTR = 1, ARGS = 2, SD_CATTR = 3, SD_RATTR = 4, CACTIONS = 5, RACTIONS = 6,
            SD_CIN = 7, SD_COUT = 8, SD_RIN = 9, SD_ROUT = 10 };

bool opt_d = false, opt_e = false, opt_k = false, opt_q = false;

const char *delim() { return vqcli_get_output_delimiter(); }

void field(const char *s, bool first = false) {
  if (!first) fputs(delim(), stdout);
  vqcli_output_string(stdout, s);
}

// One line per element of a layout: [class] owner, element, type, display, description, index.
void sd_lines(const RsrcDesc *d, const char *owner, const vq_qdef_sd_rsp_t *def) {
  for (uint32_t i = 0; def && i < def->vq_element_count; ++i) {
    const vq_sd_element_t &e = def->vq_elements[i];
    bool first = true;
    if (opt_e) field(d->class_name.c_str(), std::exchange(first, false));
    field(owner, std::exchange(first, false));
    field(e.vq_element_name);
    field(vqcli_get_type_name(e.vq_element_data_type));
    field(e.vq_display_name);
    field(e.vq_description);
    printf("%s%u\n", delim(), e.vq_element_index);
  }
}

int attr_lines(vq_sess_hndl_t s, RsrcDesc *d, bool class_attrs) {
  const char *cls = d->class_name.c_str();
  vqcli_list_t list = nullptr;
  uint32_t n = 0;
  int flags = (d->flags & VQCLI_DESC_WILDCARD) ? VQCLI_EXPAND_WILDCARD : 0;
  int rc = class_attrs ? vqcli_expand_cls_attr_list(s, cls, flags, d->names, d->name_count, &list, &n)
                       : vqcli_expand_res_attr_list(s, cls, flags, d->names, d->name_count, &list, &n);
  if (rc != 0) return -1;
  for (uint32_t i = 0; i < n && rc == 0; ++i) {
    int kind = 0;
    const void *def = nullptr;
    rc = class_attrs ? vqcli_get_class_attr_def(s, cls, list[i], opt_q, &kind, &def)
                     : vqcli_get_attr_def(s, cls, list[i], opt_q, &kind, &def);
    if (rc != 0) break;
    if (opt_e) printf("%s%s", d->operand.c_str(), delim());
    if (kind == 1) vqcli_print_attr_defs_p(static_cast<const vq_qdef_pattr_rsp_t *>(def), delim(), opt_d, stdout);
    else vqcli_print_attr_defs_d(static_cast<const vq_qdef_dattr_rsp_t *>(def), delim(), opt_d, stdout);
    putchar('\n');
  }
  free(list);
  return rc;
}

int sd_of_attrs(vq_sess_hndl_t s, RsrcDesc *d, bool class_attrs) {
  if (!d->name_count) return vqcli_attr_missing();
  const char *cls = d->class_name.c_str();
  for (uint32_t i = 0; i < d->name_count; ++i) {
    int kind = 0;
    const void *def = nullptr;
    int rc = class_attrs ? vqcli_get_class_attr_def(s, cls, d->names[i], opt_q, &kind, &def)
                         : vqcli_get_attr_def(s, cls, d->names[i], opt_q, &kind, &def);
    if (rc != 0) return -1;
    int usage = kind == 1 ? (class_attrs ? 0 : 1) : (class_attrs ? 2 : 3);
    const vq_qdef_sd_rsp_t *sd = nullptr;
    if (vqcli_get_sd_def(s, cls, usage, opt_q, d->names[i], &sd) != 0 && !sd) continue;
    sd_lines(d, d->names[i], sd);
  }
  return 0;
}

int sd_of_actions(vq_sess_hndl_t s, RsrcDesc *d, int usage) {
  if (!d->name_count) return vqcli_attr_missing();
  for (uint32_t i = 0; i < d->name_count; ++i) {
    const vq_qdef_sd_rsp_t *sd = nullptr;
    if (vqcli_get_sd_def(s, d->class_name.c_str(), usage, opt_q, d->names[i], &sd) != 0 && !sd) continue;
    sd_lines(d, d->names[i], sd);
  }
  return 0;
}

int args_of(vq_sess_hndl_t s, RsrcDesc *d) {
  static const char *const cmds[5] = {"define", "undefine", "online", "offline", "reset"};
  bool want[5] = {false, false, false, false, false};
  for (uint32_t i = 0; i < d->name_count; ++i) {
    bool known = false;
    for (int k = 0; k < 5; ++k)
      if (strcmp(d->names[i], cmds[k]) == 0) want[k] = known = true;
    if (!known) vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 44, {d->names[i], d->class_name});
  }
  if (!d->name_count)
    for (bool &w : want) w = true;
  const char *cls = d->class_name.c_str();
  for (int k = 0; k < 5; ++k) {
    if (!want[k]) continue;
    const vq_qdef_sd_rsp_t *sd = nullptr;
    if (vqcli_get_sd_def(s, cls, VQ_SD_USAGE_DEFINE + k, opt_q, nullptr, &sd) != 0) return -1;
    for (uint32_t i = 0; sd && i < sd->vq_element_count; ++i) {
      const vq_sd_element_t &e = sd->vq_elements[i];
      bool first = true;
      if (opt_e) field(cls, std::exchange(first, false));
      field(cmds[k], std::exchange(first, false));
      field(e.vq_element_name);
      field(vqcli_get_type_name(e.vq_element_data_type));
      printf("%s%u", delim(), e.vq_element_index);
      if (opt_q) {
        field(e.vq_display_name);
        field(e.vq_description);
      }
      putchar('\n');
    }
  }
  return 0;
}

int process(vq_sess_hndl_t s, RsrcDesc *d) {
  const char *cls = d->class_name.c_str();
  switch (d->kind) {
    case CLASS:
      if (d->name_count) return attr_lines(s, d, true);
      if (cls[0] == '*') return vqcli_print_all_class_defs_all(s, delim(), stdout);
      if (vqcli_print_class_defs_all(s, cls, delim(), opt_q, stdout) != 0) return -1;
      putchar('\n');
      return 0;
    case RATTR:
      if (d->name_count) return attr_lines(s, d, false);
      return vqcli_print_rsrc_attr_defs_all(s, cls, delim(), opt_e, opt_d, stdout);
    case ARGS: return args_of(s, d);
    case SD_CATTR: return sd_of_attrs(s, d, true);
    case SD_RATTR: return sd_of_attrs(s, d, false);
    case CACTIONS: return vqcli_print_class_actions(s, cls, d->names, d->name_count, opt_e, delim(), opt_q);
    case RACTIONS: return vqcli_print_resource_actions(s, cls, d->names, d->name_count, opt_e, delim(), opt_q);
    case SD_CIN: return sd_of_actions(s, d, VQ_SD_USAGE_CLASS_ACTION_INPUT);
    case SD_COUT: return sd_of_actions(s, d, VQ_SD_USAGE_CLASS_ACTION_RSP);
    case SD_RIN: return sd_of_actions(s, d, VQ_SD_USAGE_ACTION_INPUT);
    case SD_ROUT: return sd_of_actions(s, d, VQ_SD_USAGE_ACTION_RSP);
    default: return 0;
  }
}

int code_of(int c) {
  switch (c) {
    case 'c': return CLASS;
    case 'r': return RATTR;
    case 'o': return ARGS;
    case 'S': return SD_CATTR;
    case 's': return SD_RATTR;
    case 'A': return CACTIONS;
    case 'a': return RACTIONS;
    case 'X': return SD_CIN;
    case 'Y': return SD_COUT;
    case 'x': return SD_RIN;
    case 'y': return SD_ROUT;
    default: return -1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  opterr = 0;
  vqcli_command_start(argc, argv);
  RsrcDesc *head = nullptr, **tail = &head;
  std::string sep = "::", out_delim = "::";
  bool usage = false, failed = false;
  int c;
  while (!failed && (c = getopt(argc, argv, "a:A:c:dD:ehI:ko:qr:s:S:x:X:y:Y:")) != -1) {
    int code = code_of(c);
    if (code >= 0) {
      RsrcDesc *d = nullptr;
      if (parse_class(optarg, sep.c_str(), &d) != 0) {
        failed = true;
        continue;
      }
      d->kind = uint16_t(code);
      *tail = d;
      tail = &d->next;
      continue;
    }
    switch (c) {
      case 'd': opt_d = true; break;
      case 'D': out_delim = optarg; break;
      case 'e': opt_e = true; break;
      case 'h': usage = true; break;
      case 'I':
        if (!*optarg) {  // an empty separator would never advance the splitting
          vqcli_flag_error("-I");
          usage = failed = true;
        } else {
          sep = optarg;
        }
        break;
      case 'k': opt_k = true; break;
      case 'q': opt_q = true; break;
      default: {
        char flag[3] = {'-', char(optopt ? optopt : c), 0};
        vqcli_flag_error(flag);
        usage = failed = true;
        break;
      }
    }
  }
  if (!failed && optind < argc) {
    vqcli_operand_error(argv[optind]);
    freeRsrcDesc(head);
    return vqcli_get_exitcode();
  }
  if (usage || !head) {
    vqcli_print_usage("kvqlistdef-api");
    freeRsrcDesc(head);
    return vqcli_get_exitcode();
  }
  vqcli_set_phase(2);
  vqcli_set_operand("");
  vq_sess_hndl_t s = 0;
  if (vqcli_start_session(&s) == 0) {
    vqcli_set_output_delimiter(out_delim.c_str());
    try {
      for (RsrcDesc *d = head; d; d = d->next) {
        vqcli_set_operand(d->operand.c_str());
        if (process(s, d) != 0 && opt_k) break;
      }
    } catch (const std::bad_alloc &) {
      vqcli_nomem_error();
    }
    fflush(stdout);
    vqcli_end_session(s);
  }
  freeRsrcDesc(head);
  return vqcli_get_exitcode();
}
