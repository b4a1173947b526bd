// The one design of kvqonline-api, kvqoffline-api and kvqrecover-api: one control request per
// resource, each resource that succeeded listed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vqcli.h"

namespace {

struct Control {
  int which = VQCLI_CONTROL_ONLINE;
  bool e = false, t = false, k = false;
  uint32_t offline_opts = 0;
};
Control g;

int request(vq_sess_hndl_t s, RsrcDesc *d, const vn_resource_handle_t &rh, vn_structured_data_t *args) {
  switch (g.which) {
    case VQCLI_CONTROL_ONLINE: {
      std::vector<char *> nodes;
      for (std::string &x : d->node_list) nodes.push_back(x.data());
      return vqcli_online(s, rh, nodes.data(), uint32_t(nodes.size()), args);
    }
    case VQCLI_CONTROL_OFFLINE: return vqcli_offline(s, rh, g.offline_opts, args);
    default: return vqcli_reset(s, rh, args);
  }
}

int do_operand(vq_sess_hndl_t s, RsrcDesc *d) {
  if (d->kind == VQCLI_KIND_RH && vqcli_class_of_handle(s, d, 0) != 0) return -1;
  static const int usage[] = {VQ_SD_USAGE_ONLINE, VQ_SD_USAGE_OFFLINE, VQ_SD_USAGE_RESET};
  vn_structured_data_t *args = nullptr;
  if (d->name_count &&
      vqcli_build_sd(s, d->class_name.c_str(), usage[g.which], nullptr, g.t, d->names, d->name_count, &args) != 0)
    return -1;
  vn_resource_handle_t *rhs = nullptr;
  uint32_t n = 0;
  if (d->kind == VQCLI_KIND_RH) {
    rhs = &d->rh;
    n = 1;
  } else if (int none = 0; vqcli_get_rsrc_list(s, d->class_name.c_str(),
                                               d->has_selection ? d->selection.c_str() : nullptr, &rhs, &n, &none) != 0) {
    free(rhs);
    vqcli_free_sd_value(args);
    if (none && g.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
    return -1;
  }
  int rc = 0, last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    last = request(s, d, rhs[i], args);
    if (last != 0) {
      rc = -1;
      if (g.k) break;
      continue;
    }
    if (g.e) printf("%s%s", d->operand.c_str(), vqcli_get_output_delimiter());
    vqcli_format_rh(&rhs[i], stdout);
    putchar('\n');
    ++d->lines;
  }
  if (d->kind != VQCLI_KIND_RH) free(rhs);
  vqcli_free_sd_value(args);
  if (!d->lines && last == 0 && g.e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
  return rc;
}

}  // namespace

int vqcli_control_main(int argc, char **argv, int which) {
  static const char *const names[] = {"kvqonline-api", "kvqoffline-api", "kvqrecover-api"};
  static const char *const optstrings[] = {"D:ehiI:j:ko:r:s:tw:TV", "D:ehiI:j:ko:r:s:tw:TVz",
                                           "D:ehiI:j:ko:r:s:tw:TV"};
  g.which = which;
  VqMain m(argc, argv, names[which]);
  bool online = which == VQCLI_CONTROL_ONLINE;
  vqcli_parse_options(m, argc, argv, optstrings[which], "DehiIk", [online](int c, const char *sep, RsrcDesc **d) {
    // kvqonline-api's start nodes: a list, or for -j and -w a second node file.
    bool file = c == 'j' || c == 'w';
    vqcli_set_operand_layout(VQCLI_TRAIL_PAIRS, !online ? VQCLI_FIELD_NONE
                                                : file  ? VQCLI_FIELD_START_FILE
                                                        : VQCLI_FIELD_START_LIST);
    if (c == 't') return g.t = true, 0;
    if (c == 'z' && g.which == VQCLI_CONTROL_OFFLINE) return g.offline_opts = VQ_OFFLINE_OPTS_FAILED, 0;
    return vqcli_resource_operand(c, sep, VQCLI_NODES_NUMBERS, 1, d);
  });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  g.e = m.e;
  g.k = m.k;
  return vqcli_run(m, do_operand, [](vq_sess_hndl_t) {});
}
