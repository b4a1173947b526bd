// regaddrow-api: adds one row to a table.
#include <unistd.h>

#include "srcli.h"

namespace {
// Splits one operand into a table name and column/value pairs, converts the values by the table's
// metadata and adds them as a single row. Each stage runs only if the one before it succeeded, and
// the nesting releases values, metadata, table and registry in that order.
const SrcliRcMap kMap[] = {{13, 8, 1}, {104, 6, 5}, {107, 5, 5}, {206, 4, 5}, {108, 7, 5}};
}

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  SrcliOptions o;
  srcli_parse_options(argc, argv, "hI:TV", o);
  const std::string& is = o.in_sep;
  const bool help = o.help, verbose = o.verbose, usage = o.failed;
  if (usage || help || optind >= argc) return srcli_usage(SRCLI_SET_REGADDROW, 1);
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_finish();
  }
  const char* operand = argv[optind];
  srcli_trace("Entering parse_operands");
  const char* rest;
  std::string table = srcli_token(operand, is, &rest);
  int prc = 0;
  // A missing rest is tested first, so an operand that also lacks a table name is reported as
  // having no column data.
  if (!rest) prc = srcli_no_column_data(operand);
  else if (table.empty()) prc = srcli_operand_error(operand);
  srcli_trace("Leaving parse_operands with return code: " + std::to_string(prc));
  if (prc) return srcli_usage(SRCLI_SET_REGADDROW, 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  srcli_parse_pairs(rest, is, pairs);
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGADDROW, 3, srcli_default(SRCLI_SET_REGADDROW, 3), {operand});
    srcli_disp_env_var();
  }
  if (pairs.empty()) return srcli_usage(SRCLI_SET_REGADDROW, 1);
  sr_tree_t* tree = srcli_open_registry("::", operand);
  if (!tree) return srcli_finish();
  if (sr_table_t* t = srcli_open_table(tree, table, 2)) {
    // The metadata gives the column types, needed both to convert the texts and to free the
    // converted values.
    if (sr_table_metadata_t* md = srcli_get_metadata(t)) {
      std::vector<std::string> names;
      std::vector<vn_value_t> values;
      if (srcli_values_for_columns(md, pairs, names, values) == 0) {
        if (verbose) srcli_output_message(SRCLI_SET_REGADDROW, 2, srcli_default(SRCLI_SET_REGADDROW, 2), {table});
        // np and vp point into names and values, so neither vector may grow or shrink until the
        // row is added and the values freed. Entry i of one belongs to entry i of the other.
        std::vector<const char*> np;
        std::vector<const vn_value_t*> vp;
        for (size_t i = 0; i < names.size(); ++i) {
          np.push_back(names[i].c_str());
          vp.push_back(&values[i]);
        }
        srcli_trace_call("sr_add_row_1");
        int rc = sr_add_row_1(t, np.data(), vp.data(), static_cast<uint32_t>(np.size()));
        srcli_trace_rc("sr_add_row_1", rc);
        if (rc) srcli_check_mapped("sr_add_row", rc, SRCLI_SET_REGADDROW, kMap, std::size(kMap), table.c_str());
        // Runs whether or not the add succeeded, and before md is freed, because the column type
        // is looked up there.
        for (size_t i = 0; i < values.size(); ++i) srcli_free_value(srcli_find_column(md, np[i])->type, values[i]);
      }
      sr_free_table_metadata_1(md);
    }
    srcli_close_table(t);
  }
  srcli_close_registry(tree);
  return srcli_finish();
}
