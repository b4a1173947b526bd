// kvqdelete-api: removes resources chosen by handle, name and nodes or selection, passing
// optional undefine arguments, and lists each resource the broker removed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "vqcli.h"

namespace {

// Set in main before vqcli_run, because do_operand gets only the session and the descriptor and
// has no other way to see the option.
bool g_e = false;
std::vector<int> g_done;  // one flag per handle, reused across operands

int do_operand(vq_sess_hndl_t s, RsrcDesc *d) {
  // The class is needed only to build the arguments.
  if (d->kind == VQCLI_KIND_RH && d->name_count && vqcli_class_of_handle(s, d, 0) != 0) return -1;
  vn_structured_data_t *args = nullptr;
  if (d->name_count &&
      vqcli_build_sd_value(s, d->class_name.c_str(), VQ_SD_USAGE_UNDEFINE, nullptr, d->names, d->name_count, &args) != 0)
    return -1;
  vn_resource_handle_t *rhs = nullptr;
  uint32_t n = 0;
  int rc = 0, none = 0;
  if (d->kind == VQCLI_KIND_RH) {
    rhs = &d->rh;
    n = 1;
  } else {
    rc = vqcli_get_rsrc_list(s, d->class_name.c_str(), d->has_selection ? d->selection.c_str() : nullptr, &rhs, &n,
                             &none);
  }
  if (rc == 0) {
    // Rounds the handle count up to a multiple of 8: 5 gives 12 & ~7 = 8, 8 stays 8, and 0 stays
    // 0. Widening n before the addition keeps a count near the 32-bit limit from wrapping to a
    // tiny size.
    size_t want = (size_t(n) + 7) & ~size_t(7);
    if (g_done.size() < want) {
      try {
        g_done.resize(want);
      } catch (const std::bad_alloc &) {
        rc = vqcli_nomem_error();
      }
    }
  }
  if (rc == 0) {
    // The vector only grows and keeps the flags of earlier operands, so without this a stale flag
    // would list a resource as removed.
    std::fill(g_done.begin(), g_done.end(), 0);
    rc = vqcli_undefine_resources(s, rhs, n, args, g_done.data());
    // Runs even when the call above failed, so resources removed before the failure are still
    // listed; one unset flag is enough to make the result -1.
    for (uint32_t i = 0; i < n; ++i) {
      if (!g_done[i]) {
        rc = -1;  // reported by the library
        continue;
      }
      if (g_e) printf("%s%s", d->operand.c_str(), vqcli_get_output_delimiter());
      vqcli_format_rh(&rhs[i], stdout);
      putchar('\n');
      ++d->lines;
    }
  }
  // For a handle operand rhs points into the descriptor itself and must not be freed; otherwise it
  // is the list fetched above.
  if (d->kind != VQCLI_KIND_RH) free(rhs);
  vqcli_free_sd_value(args);
  if (!d->lines && (rc == 0 || none) && g_e) printf("%s%s\n", d->operand.c_str(), vqcli_get_output_delimiter());
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqdelete-api");
  vqcli_set_operand_layout(VQCLI_TRAIL_PAIRS, VQCLI_FIELD_NONE);
  vqcli_parse_options(m, argc, argv, "D:ehiI:j:ko:r:s:w:TV", "DehiIk", [](int c, const char *sep, RsrcDesc **d) {
    return vqcli_resource_operand(c, sep, VQCLI_NODES_NUMBERS, 0, d);
  });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  g_e = m.e;
  return vqcli_run(m, do_operand, [](vq_sess_hndl_t) {});
}
