// regmaketable-api: creates a table from column definitions.
#include <unistd.h>

#include "srcli.h"

namespace {
const SrcliRcMap kMap[] = {{13, 12, 1}, {102, 11, 5}, {105, 8, 5}, {106, 7, 5},
                           {107, 5, 5}, {108, 6, 5}, {201, 4, 5}, {206, 3, 5}};
}

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  SrcliOptions o;
  srcli_parse_options(argc, argv, "hI:TV", o);
  const std::string& is = o.in_sep;
  const bool help = o.help, verbose = o.verbose, failed = o.failed;
  if (help || failed || optind >= argc) return srcli_usage(SRCLI_SET_REGMAKETABLE, 1);
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind]);
    return srcli_finish();
  }
  const char* operand = argv[optind];
  std::string table;
  std::vector<sr_column_t> cols;
  int prc = srcli_parse_coldefs(operand, is, true, table, cols);
  if (prc == 2) srcli_invalid_column_data();
  if (prc == 2 || prc < 0) {
    srcli_free_columns(cols);
    return srcli_usage(SRCLI_SET_REGMAKETABLE, 1);
  }
  if (verbose) srcli_disp_env_var();
  sr_tree_t* tree = srcli_open_registry("::", operand);
  if (!tree) {
    srcli_free_columns(cols);
    return srcli_finish();
  }
  std::string path = srcli_table_path(table.c_str());
  if (verbose) srcli_output_message(SRCLI_SET_REGMAKETABLE, 2, srcli_default(SRCLI_SET_REGMAKETABLE, 2), {table, path});
  sr_table_t* t = nullptr;
  srcli_trace_call("sr_create_table_1");
  int rc = sr_create_table_1(tree, path.c_str(), cols.data(), static_cast<uint32_t>(cols.size()), 2, &t);
  srcli_trace_rc("sr_create_table_1", rc);
  if (rc) srcli_check_mapped("sr_create_table", rc, SRCLI_SET_REGMAKETABLE, kMap, std::size(kMap), table.c_str());
  else srcli_close_table(t);
  srcli_close_registry(tree);
  srcli_free_columns(cols);
  return srcli_finish();
}
