// regdelrow-api: deletes the rows of a table that a selection string chooses.
#include <unistd.h>

#include "srcli.h"

namespace {
// A selection that does not compile: the library's own 2607-322.
const SrcliRcMap kMap[] = {{13, 8, 1}, {109, 7, 5}, {205, 5, 5}, {206, 4, 5}, {103, 66, 5, SRCLI_SET}};
}

// Takes its whole request from -s, which carries both table and selection, and deletes the
// matching rows with one sr_delete_rows_1 call. Nothing is opened until the options have been
// accepted.
int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  std::string is = "::", operand, table, selection;
  bool help = false, verbose = false, failed = false, parsed = false;
  int c;
  while (!failed && (c = getopt(argc, argv, "I:hTVs:")) != -1) {
    switch (c) {
      case 'h': help = true; break;
      // Affects only an -s that comes later, since the text is split while the options are being
      // read.
      case 'I': is = optarg; break;
      case 'T': srcli_set_trace(true); break;
      case 'V': verbose = true; break;
      case 's': {
        // A repeated -s overwrites the earlier table and selection, so the last one counts.
        operand = optarg;
        const char* rest;
        table = srcli_token(optarg, is, &rest);
        selection = rest ? rest : "";
        // A missing separator and an empty selection are refused alike, so sr_delete_rows_1 is
        // never handed an empty selection string.
        if (!rest || selection.empty()) {
          srcli_output_err_message(SRCLI_SET_REGDELROW, 6, srcli_default(SRCLI_SET_REGDELROW, 6), {srcli_get_progname()});
          srcli_set_exitcode(5);
          failed = true;
        } else if (table.empty()) {
          srcli_operand_error(optarg);
          failed = true;
        } else {
          parsed = true;
        }
        break;
      }
      default:
        srcli_flag_error();
        failed = true;
    }
  }
  // parsed stays false when no -s was given, which leads to the usage text just as a bad option
  // does.
  if (help || failed || !parsed) return srcli_usage(SRCLI_SET_REGDELROW, 1);
  // Plain operands are not accepted; the first one is reported and no row is deleted.
  if (optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_finish();
  }
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGDELROW, 3, srcli_default(SRCLI_SET_REGDELROW, 3), {operand});
    srcli_disp_env_var();
  }
  sr_tree_t* tree = srcli_open_registry("::", operand.c_str());
  if (!tree) return srcli_finish();
  if (sr_table_t* t = srcli_open_table(tree, table, 2)) {
    if (verbose) srcli_output_message(SRCLI_SET_REGDELROW, 2, srcli_default(SRCLI_SET_REGDELROW, 2), {selection, table});
    srcli_trace_call("sr_delete_rows_1");
    int rc = sr_delete_rows_1(t, selection.c_str());
    srcli_trace_rc("sr_delete_rows_1", rc);
    if (rc) srcli_check_mapped("sr_delete_rows", rc, SRCLI_SET_REGDELROW, kMap, std::size(kMap), table.c_str());
    srcli_close_table(t);
  }
  srcli_close_registry(tree);
  return srcli_finish();
}
