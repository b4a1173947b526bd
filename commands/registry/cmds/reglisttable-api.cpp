// reglisttable-api: lists columns of the rows of a table that a selection string chooses.
#include <cstring>
#include <unistd.h>

#include "srcli.h"

namespace {

// A selection that does not compile: the library's own 2607-322.
const SrcliRcMap kMap[] = {{104, 5, 5}, {105, 7, 5}, {109, 8, 5}, {103, 66, 5, SRCLI_SET}};

bool is_own_flag(const char* arg, char option) {
  for (const char* f : {"-m", "-n", "-s", "-I", "-D", "-T", "-V"}) {
    if (f[1] == option) continue;  // -D's list holds -I and -I's holds -D, neither itself
    if (std::strcmp(arg, f) == 0) return true;
  }
  return false;
}

struct Parsed {
  std::string operand, table, selection;
  bool has_selection = false;
  std::vector<std::string> columns;
};

int parse_operands(const char* op, const std::string& is, Parsed& p) {
  srcli_trace("Entering parse_operands");
  p = Parsed{};
  p.operand = op;
  const char* rest;
  p.table = srcli_token(op, is, &rest);
  int rc = 0;
  if (p.table.empty()) {
    rc = srcli_operand_error(op);
  } else if (rest) {
    const char* cols;
    p.selection = srcli_token(rest, is, &cols);
    p.has_selection = !p.selection.empty();
    while (cols) {
      const char* next;
      p.columns.push_back(srcli_token(cols, is, &next));
      cols = next;
    }
  }
  srcli_trace("Leaving parse_operands with return code: " + std::to_string(rc));
  return rc;
}

void work(sr_tree_t* tree, Parsed& p, const std::string& d, bool with_table, bool with_names, bool verbose) {
  sr_table_t* t = srcli_open_table(tree, p.table, 1);
  if (!t) return;
  sr_table_metadata_t* md = nullptr;
  bool ok = true;
  if (p.columns.empty()) {
    md = srcli_get_metadata(t);
    ok = md != nullptr;
    for (uint32_t i = 0; ok && i < md->num_columns; ++i) p.columns.push_back(md->columns[i].name);
  }
  sr_table_t* result = nullptr;
  sr_table_metadata_t* rmd = nullptr;
  if (ok) {
    std::vector<const char*> cols;
    for (auto& c : p.columns) cols.push_back(c.c_str());
    srcli_trace_call("sr_select_1");
    int rc = sr_select_1(t, cols.data(), static_cast<uint32_t>(cols.size()), &result,
                         p.has_selection ? p.selection.c_str() : nullptr);
    srcli_trace_rc("sr_select_1", rc);
    if (rc) {
      srcli_check_mapped("sr_select", rc, SRCLI_SET_REGLISTTABLE, kMap, std::size(kMap), p.table.c_str());
      ok = false;
    }
  }
  if (ok) ok = (rmd = srcli_get_metadata(result)) != nullptr;
  if (ok && verbose)
    srcli_output_message(SRCLI_SET_REGLISTTABLE, 2, srcli_default(SRCLI_SET_REGLISTTABLE, 2),
                         {p.table, srcli_table_path(p.table.c_str())});
  for (uint32_t r = 0; ok && r < rmd->num_rows; ++r) {
    if (with_table) std::printf("%s%s", p.table.c_str(), d.c_str());
    for (size_t c = 0; c < p.columns.size(); ++c) {
      vn_value_t v{};
      srcli_trace_call("sr_get_field_by_index_1");
      int rc = sr_get_field_by_index_1(result, r, p.columns[c].c_str(), &v);
      srcli_trace_rc("sr_get_field_by_index_1", rc);
      if (rc) {
        std::printf("\n");
        sr_check_rc("sr_get_field_by_index", rc);
        ok = false;
        break;
      }
      if (c) std::printf("%s", d.c_str());
      if (with_names) std::printf("%s%s", p.columns[c].c_str(), d.c_str());
      format_column_value(rmd->columns[c].type, v);
      if (cu_dtc_is_ptr(rmd->columns[c].type)) std::free(v.ptr_void);
    }
    if (ok) std::printf("\n");
  }
  if (rmd) sr_free_table_metadata_1(rmd);
  if (result) srcli_close_table(result);
  if (md) sr_free_table_metadata_1(md);
  srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  std::string is = "::", d = "::";
  bool help = false, verbose = false, failed = false, parsed = false, with_table = false, with_names = false;
  Parsed p;
  int c;
  while (!failed && (c = getopt(argc, argv, "D:hI:mnTVs:")) != -1) {
    switch (c) {
      case 'D':
      case 'I':
        if (is_own_flag(optarg, static_cast<char>(c))) {
          srcli_invalid_flag(c == 'D' ? "-D" : "-I");
          failed = true;
        } else {
          (c == 'D' ? d : is) = optarg;
        }
        break;
      case 'h': help = true; break;
      case 'm': with_table = true; break;
      case 'n': with_names = true; break;
      case 'T': srcli_set_trace(true); break;
      case 'V': verbose = true; break;
      case 's':
        parsed = parse_operands(optarg, is, p) == 0;
        if (!parsed) failed = true;
        break;
      default:
        srcli_flag_error();
        failed = true;
    }
  }
  if (!failed && optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_finish();
  }
  if (help || failed || !parsed) return srcli_usage(SRCLI_SET_REGLISTTABLE, 1);
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGLISTTABLE, 3, srcli_default(SRCLI_SET_REGLISTTABLE, 3), {p.operand});
    srcli_disp_env_var();
  }
  sr_tree_t* tree = srcli_open_registry(d.c_str(), p.operand.c_str());
  if (!tree) return srcli_finish();
  work(tree, p, d, with_table, with_names, verbose);
  srcli_close_registry(tree);
  return srcli_finish();
}
