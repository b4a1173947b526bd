// regdeltable-api: removes a table.
#include <unistd.h>

#include "srcli.h"

namespace {
const SrcliRcMap kMap[] = {{102, 7, 5}, {200, 5, 5}, {206, 4, 5}};
}

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  SrcliOptions o;
  srcli_parse_options(argc, argv, "hTV", o);
  const bool help = o.help, verbose = o.verbose, failed = o.failed;
  if (help || failed || optind >= argc) return srcli_usage(SRCLI_SET_REGDELTABLE, 1);
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_finish();
  }
  std::string table = argv[optind];
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGDELTABLE, 3, srcli_default(SRCLI_SET_REGDELTABLE, 3), {table});
    srcli_disp_env_var();
  }
  sr_tree_t* tree = srcli_open_registry("::", table.c_str());
  if (!tree) return srcli_finish();
  std::string path = srcli_table_path(table.c_str());
  if (verbose) srcli_output_message(SRCLI_SET_REGDELTABLE, 2, srcli_default(SRCLI_SET_REGDELTABLE, 2), {table});
  srcli_trace_call("sr_delete_table_1");
  int rc = sr_delete_table_1(tree, path.c_str());
  srcli_trace_rc("sr_delete_table_1", rc);
  if (rc) srcli_check_mapped("sr_delete_table", rc, SRCLI_SET_REGDELTABLE, kMap, std::size(kMap), table.c_str());
  srcli_close_registry(tree);
  return srcli_finish();
}
