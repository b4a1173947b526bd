// reglisttabledef-api: prints a table's definition and counters.
#include <unistd.h>

#include "srcli.h"

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  struct Only {
    bool cols = false, table = false;
  } only;
  SrcliOptions o;
  srcli_parse_options(argc, argv, "D:hI:pMTV", o, [](int c, const char*, void* ctx) {
    Only& w = *static_cast<Only*>(ctx);
    if (c == 'p') return (w.cols = true), 1;
    if (c == 'M') return (w.table = true), 1;
    return 0;
  }, &only);
  const std::string &is = o.in_sep, &d = o.out_sep;
  const bool help = o.help, verbose = o.verbose, failed = o.failed, only_cols = only.cols, only_table = only.table;
  if (help || failed || optind >= argc) {
    if (!help && !failed) srcli_set_exitcode(5);
    return srcli_usage(SRCLI_SET_REGLISTTABLEDEF, 1);
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_finish();
  }
  const char* operand = argv[optind];
  const char* rest;
  std::string table = srcli_token(operand, is, &rest);
  std::vector<std::string> wanted;
  while (rest) {
    std::string col = srcli_token(rest, is, &rest);
    if (col.empty()) {
      srcli_output_err_message(SRCLI_SET_REGLISTTABLEDEF, 4, srcli_default(SRCLI_SET_REGLISTTABLEDEF, 4), {srcli_get_progname()});
      srcli_set_exitcode(5);
      return srcli_usage(SRCLI_SET_REGLISTTABLEDEF, 1);
    }
    wanted.push_back(col);
  }
  if (verbose) srcli_disp_env_var();
  sr_tree_t* tree = srcli_open_registry(d.c_str(), operand);
  if (!tree) return srcli_finish();
  if (sr_table_t* t = srcli_open_table(tree, table, 1)) {
    sr_table_metadata_t* md = nullptr;
    srcli_trace_call("sr_get_table_metadata_1");
    int rc = sr_get_table_metadata_1(t, 1, &md);
    srcli_trace_rc("sr_get_table_metadata_1", rc);
    if (rc) {
      srcli_check_mapped("sr_get_table_metadata", rc, SRCLI_SET_REGLISTTABLEDEF, nullptr, 0, table.c_str());
    } else {
      std::vector<const sr_column_t*> cols;
      bool ok = true;
      if (wanted.empty())
        for (uint32_t i = 0; i < md->num_columns; ++i) cols.push_back(&md->columns[i]);
      for (auto& w : wanted) {
        const sr_column_t* col = srcli_find_column(md, w.c_str());
        if (!col) {
          srcli_column_not_found(w.c_str());
          ok = false;
          break;
        }
        cols.push_back(col);
      }
      if (ok) {
        if (verbose) srcli_output_message(SRCLI_SET_REGLISTTABLEDEF, 2, srcli_default(SRCLI_SET_REGLISTTABLEDEF, 2), {table});
        bool table_line = !(only_cols && !only_table), col_lines = !(only_table && !only_cols);
        if (table_line) {
          std::string name = md->name;
          std::string below = name.compare(0, 3, "/SR") == 0 ? name.substr(3) : name;
          std::printf("TableName%s%s%snumber_of_columns%s%u%snumber_of_rows%s%u%stable_change_counter%s%llu\n", d.c_str(),
                      below.c_str(), d.c_str(), d.c_str(), md->num_columns, d.c_str(), d.c_str(), md->num_rows, d.c_str(),
                      d.c_str(), static_cast<unsigned long long>(md->change_counter));
        }
        for (const sr_column_t* col : col_lines ? cols : std::vector<const sr_column_t*>{}) {
          std::printf("col%s%s%stype%s", d.c_str(), col->name, d.c_str(), d.c_str());
          srcli_print_datatype(col->type);
          std::printf("%squal%s", d.c_str(), d.c_str());
          srcli_print_qualifier(col->qualifier);
          std::printf("%sdef%s", d.c_str(), d.c_str());
          format_column_value(col->type, col->default_value);
          std::printf("\n");
        }
      }
      sr_free_table_metadata_1(md);
    }
    srcli_close_table(t);
  }
  srcli_close_registry(tree);
  return srcli_finish();
}
