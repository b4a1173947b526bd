// regaddcol-api: adds columns to a table.
#include <unistd.h>

#include "srcli.h"

namespace {
// Parses a single operand into a table name and column definitions, then adds all the columns with
// one sr_add_columns_1 call. The operand is parsed before the registry is opened, so a bad one
// never reaches it. kMap is consulted only when that call returns nonzero.
const SrcliRcMap kMap[] = {{13, 9, 1}, {105, 7, 5}, {106, 6, 5}, {108, 5, 5}, {206, 4, 5}};
}

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  SrcliOptions o;
  srcli_parse_options(argc, argv, "hI:TV", o);
  const std::string& is = o.in_sep;
  const bool help = o.help, verbose = o.verbose, failed = o.failed;
  if (help || failed || optind >= argc) {
    // Exit code 5 is set here only for a missing operand; asking for help must not count as an
    // error.
    if (!help && !failed) srcli_set_exitcode(5);
    return srcli_usage(SRCLI_SET_REGADDCOL, 1);
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_finish();
  }
  const char* operand = argv[optind];
  std::string table;
  std::vector<sr_column_t> cols;
  int prc = srcli_parse_coldefs(operand, is, false, table, cols);
  // Results 1 and 2 both report missing column data, but only 1 ends without the usage text.
  if (prc == 1 || prc == 2) srcli_no_column_data(operand);
  if (prc == 1) return srcli_finish();
  if (prc != 0) {
    srcli_free_columns(cols);
    return srcli_usage(SRCLI_SET_REGADDCOL, 1);
  }
  if (verbose) srcli_disp_env_var();
  sr_tree_t* tree = srcli_open_registry("::", operand);
  if (!tree) {
    srcli_free_columns(cols);
    return srcli_finish();
  }
  std::string path = srcli_table_path(table.c_str());
  if (verbose) srcli_output_message(SRCLI_SET_REGADDCOL, 3, srcli_default(SRCLI_SET_REGADDCOL, 3), {table, path});
  // A null table skips the add and its close, yet the registry and the columns are still released
  // below.
  if (sr_table_t* t = srcli_open_table(tree, table, 2)) {
    if (verbose) srcli_output_message(SRCLI_SET_REGADDCOL, 2, srcli_default(SRCLI_SET_REGADDCOL, 2), {table, path});
    srcli_trace_call("sr_add_columns_1");
    int rc = sr_add_columns_1(t, cols.data(), static_cast<uint32_t>(cols.size()));
    srcli_trace_rc("sr_add_columns_1", rc);
    if (rc) srcli_check_mapped("sr_add_columns", rc, SRCLI_SET_REGADDCOL, kMap, std::size(kMap), table.c_str());
    srcli_close_table(t);
  }
  srcli_close_registry(tree);
  srcli_free_columns(cols);
  return srcli_finish();
}
