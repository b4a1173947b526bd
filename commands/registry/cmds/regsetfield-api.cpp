// regsetfield-api: changes fields of the row with a key value (-k) or of the rows a selection
// string chooses (-s).
#include <cstring>
#include <unistd.h>

#include "srcli.h"

namespace {

const SrcliRcMap kMap[] = {{13, 9, 1}, {104, 6, 5}, {202, 5, 5}, {206, 4, 5}};

struct Parsed {
  std::string operand, table, key_col, key_value, selection;
  std::vector<std::pair<std::string, std::string>> pairs;
};

int parse_k(const char* op, const std::string& is, Parsed& p) {
  srcli_trace("Entering parse_k");
  int rc = 0;
  const char* rest;
  p.table = srcli_token(op, is, &rest);
  if (!rest) {
    rc = srcli_no_column_data(op);
  } else {
    const char* from_first = rest;
    const char* after_col;
    p.key_col = srcli_token(rest, is, &after_col);
    const char* end = after_col ? std::strstr(after_col, (is + is).c_str()) : nullptr;
    if (!after_col || !end) {
      srcli_output_err_message(SRCLI_SET_REGSETFIELD, 8, srcli_default(SRCLI_SET_REGSETFIELD, 8),
                               {srcli_get_progname(), from_first});
      srcli_set_exitcode(5);
      rc = -1;
    } else {
      p.key_value.assign(after_col, end);
      srcli_parse_pairs(end + 2 * is.size(), is, p.pairs);
    }
  }
  srcli_trace("Leaving parse_k with return code: " + std::to_string(rc));
  return rc;
}

int parse_s(const char* op, const std::string& is, Parsed& p) {
  srcli_trace("Entering parse_s");
  int rc = 0;
  const char* rest;
  p.table = srcli_token(op, is, &rest);
  const char* pairs = nullptr;
  if (rest) p.selection = srcli_token(rest, is, &pairs);
  if (!rest || !pairs) rc = srcli_no_column_data(op);
  else srcli_parse_pairs(pairs, is, p.pairs);
  srcli_trace("Leaving parse_s with return code: " + std::to_string(rc));
  return rc;
}

void set_fields(sr_table_t* t, const Parsed& p, const vn_value_t& key, const std::vector<std::string>& names,
                const std::vector<vn_value_t>& values, bool verbose, const std::string& path) {
  if (verbose)
    srcli_output_message(SRCLI_SET_REGSETFIELD, 2, srcli_default(SRCLI_SET_REGSETFIELD, 2), {p.table, path});
  std::vector<const char*> np;
  std::vector<const vn_value_t*> vp;
  for (size_t i = 0; i < names.size(); ++i) {
    np.push_back(names[i].c_str());
    vp.push_back(&values[i]);
  }
  srcli_trace_call("sr_set_fields_by_key_1");
  int rc = sr_set_fields_by_key_1(t, key, np.data(), vp.data(), static_cast<uint32_t>(np.size()));
  srcli_trace_rc("sr_set_fields_by_key_1", rc);
  if (rc) srcli_check_mapped("sr_set_fields_by_key", rc, SRCLI_SET_REGSETFIELD, kMap, std::size(kMap), p.table.c_str());
}

void work(sr_tree_t* tree, const Parsed& p, bool by_key, bool verbose) {
  sr_table_t* t = srcli_open_table(tree, p.table, 2);
  if (!t) return;
  std::string path = srcli_table_path(p.table.c_str());
  sr_table_metadata_t* md = srcli_get_metadata(t);
  if (md) {
    const sr_column_t* key_col = nullptr;
    sr_table_t* result = nullptr;
    sr_table_metadata_t* rmd = nullptr;
    bool ok = true;
    if (by_key) {
      key_col = srcli_find_column(md, p.key_col.c_str());
      if (!key_col) ok = srcli_column_not_found(p.key_col.c_str()) == 0;
    } else {
      for (uint32_t i = 0; i < md->num_columns; ++i)
        if ((md->columns[i].qualifier & 0xf) == SR_PRIMARY_KEY) key_col = &md->columns[i];
      if (!key_col) {
        // Rows are changed through their key; without a key column there is no way to name them.
        srcli_set_tablename(p.table.c_str());
        srcli_phase2_errnum(5, "sr_select", SR_NO_PRIMARY_KEY, SRCLI_SET_REGMAKETABLE, 5,
                            srcli_default(SRCLI_SET_REGMAKETABLE, 5), {srcli_get_progname(), p.table});
        ok = false;
      } else {
        const char* cols[1] = {key_col->name};
        srcli_trace_call("sr_select_1");
        int rc = sr_select_1(t, cols, 1, &result, p.selection.c_str());
        srcli_trace_rc("sr_select_1", rc);
        if (rc) ok = sr_check_rc("sr_select", rc) == 0;
        else ok = (rmd = srcli_get_metadata(result)) != nullptr;
      }
    }
    vn_value_t key{};
    if (ok && by_key && srcli_parse_column_value(p.key_value.c_str(), *key_col, &key) != 0) ok = false;
    std::vector<std::string> names;
    std::vector<vn_value_t> values;
    if (ok && srcli_values_for_columns(md, p.pairs, names, values) != 0) ok = false;
    if (ok && by_key) set_fields(t, p, key, names, values, verbose, path);
    if (ok && !by_key) {
      for (uint32_t r = 0; r < rmd->num_rows; ++r) {
        vn_value_t k{};
        srcli_trace_call("sr_get_field_by_index_1");
        int rc = sr_get_field_by_index_1(result, r, key_col->name, &k);
        srcli_trace_rc("sr_get_field_by_index_1", rc);
        if (rc) {
          sr_check_rc("sr_get_field_by_index", rc);
          break;
        }
        set_fields(t, p, k, names, values, verbose, path);  // a failed row is reported; the next goes on
        srcli_free_value(key_col->type, k);
      }
    }
    if (by_key && key_col) srcli_free_value(key_col->type, key);
    for (size_t i = 0; i < values.size(); ++i) srcli_free_value(srcli_find_column(md, names[i].c_str())->type, values[i]);
    if (rmd) sr_free_table_metadata_1(rmd);
    if (result) srcli_close_table(result);
    sr_free_table_metadata_1(md);
  }
  srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) {
  srcli_begin(argv[0]);
  std::string is = "::";
  bool help = false, verbose = false, failed = false, have_k = false, have_s = false, parsed = false;
  Parsed p;
  int c;
  while (!failed && (c = getopt(argc, argv, "hI:k:s:TV")) != -1) {
    switch (c) {
      case 'h': help = true; break;
      case 'I': is = optarg; break;
      case 'T': srcli_set_trace(true); break;
      case 'V': verbose = true; break;
      case 'k':
      case 's': {
        bool& mine = c == 'k' ? have_k : have_s;
        bool other = c == 'k' ? have_s : have_k;
        if (mine) {
          srcli_too_many_ops();
          failed = true;
          break;
        }
        mine = true;
        if (!other) {
          p.operand = optarg;
          parsed = (c == 'k' ? parse_k(optarg, is, p) : parse_s(optarg, is, p)) == 0;
          if (!parsed) failed = true;
        }
        break;
      }
      default:
        srcli_flag_error();
        failed = true;
    }
  }
  if (help || failed || (have_k && have_s) || !parsed) return srcli_usage(SRCLI_SET_REGSETFIELD, 1);
  if (optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_finish();
  }
  if (verbose) srcli_disp_env_var();
  sr_tree_t* tree = srcli_open_registry("::", p.operand.c_str());
  if (!tree) return srcli_finish();
  work(tree, p, have_k, verbose);
  srcli_close_registry(tree);
  return srcli_finish();
}
