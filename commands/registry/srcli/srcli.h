// The registry commands' shared library: process-wide settings, messages, error lines, output
// quoting, the registry return-code reports, table paths, the common command sequence, and the
// text forms of typed values.
#ifndef VN_SRCLI_H
#define VN_SRCLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/sr.h"

// Message sets of "srcli.cat".
enum {
  SRCLI_SET = 1,
  SRCLI_SET_REGLISTTABLE = 30,
  SRCLI_SET_REGLIST = 31,
  SRCLI_SET_REGDELTABLE = 32,
  SRCLI_SET_REGDELROW = 33,
  SRCLI_SET_REGMAKETABLE = 34,
  SRCLI_SET_REGADDCOL = 35,
  SRCLI_SET_REGLISTTABLEDEF = 36,
  SRCLI_SET_REGADDROW = 39,
  SRCLI_SET_REGSETFIELD = 40
};

// Output contexts.
enum { SRCLI_OUT_PLAIN = 0, SRCLI_OUT_ARRAY = 1, SRCLI_OUT_SD = 2 };

extern const char* const cu_mesgtbl_srcli[];
extern const char* const cu_mesgtbl_regsetfield_api[];
extern const char* const cu_mesgtbl_regaddrow_api[];
extern const char* const cu_mesgtbl_regdelrow_api[];
extern const char* const cu_mesgtbl_reglisttable_api[];
extern const char* const cu_mesgtbl_regmaketable_api[];
extern const char* const cu_mesgtbl_regaddcol_api[];
extern const char* const cu_mesgtbl_regdeltable_api[];
extern const char* const cu_mesgtbl_reglisttabledef_api[];
extern const char* const cu_mesgtbl_reglist_api[];
extern const int cu_mesgtbl_srcli_count, cu_mesgtbl_regsetfield_api_count, cu_mesgtbl_regaddrow_api_count,
    cu_mesgtbl_regdelrow_api_count, cu_mesgtbl_reglisttable_api_count, cu_mesgtbl_regmaketable_api_count,
    cu_mesgtbl_regaddcol_api_count, cu_mesgtbl_regdeltable_api_count, cu_mesgtbl_reglisttabledef_api_count,
    cu_mesgtbl_reglist_api_count;

// Settings (each setter stores and returns its argument).
const char* srcli_set_progname(const char* name);
int srcli_set_phase(int phase);
const char* srcli_set_fs_home(const char* dir);
const char* srcli_set_operand(const char* operand);
const char* srcli_set_tablename(const char* name);
const char* srcli_set_output_delimiter(const char* d);
int srcli_set_exitcode(int code);
int srcli_get_exitcode();
const char* srcli_get_progname();
const char* srcli_get_fs_home();
int srcli_get_phase();

int srcli_get_mntpoint(std::string& out);
bool srcli_is_relative(const char* name);
int srcli_disp_env_var();
void srcli_push_output_type(int context);
void srcli_pop_output_type();
void srcli_output_string(FILE* stream, const char* text);

// Messages: the catalogue text or the default; formatted with string arguments only.
const char* srcli_fetch_message(int set, int num, const char* dflt);
std::string srcli_format(int set, int num, const char* dflt, const std::vector<std::string>& args);
void srcli_output_message(int set, int num, const char* dflt, const std::vector<std::string>& args);
void srcli_output_err_message(int set, int num, const char* dflt, const std::vector<std::string>& args);
// Message num of a set's default table.
const char* srcli_default(int set, int num);

// Error lines (phase 2) and error functions (each returns -1).
void srcli_phase2_errnum(int exitcode, const char* func, int rc, int set, int num, const char* dflt,
                         const std::vector<std::string>& args);
void srcli_phase2_errmsg(int exitcode, const char* func, int rc, const char* text);
int sr_check_rc(const char* func, int rc);
int srcli_flag_error();
int srcli_invalid_flag(const char* flag);
int srcli_nomem_error();
int srcli_operand_error(const char* operand);
int srcli_too_many_ops();
int srcli_bad_rsrc_handle_syntax(const char* text);
int srcli_column_not_found(const char* name);
int srcli_no_column_data(const char* text);
int srcli_invalid_sd_defn(const char* text);
int srcli_invalid_column_data();

// One entry of a command's return-code mapping: rc -> message of the command's set (or of the
// set named).
struct SrcliRcMap {
  int rc;
  int num;
  int exitcode;  // a message with %2$s gets the table name there
  int set = 0;   // 0: the command's own set
};
// Reports a failed call through the command's mapping, else with the registry's own text
// (exit code 1). `table` is the operand's table name (or the directory for reglist-api).
int srcli_check_mapped(const char* func, int rc, int set, const SrcliRcMap* map, size_t n, const char* table);

// Table path: the mount point, "/" for a relative name, then the name.
std::string srcli_table_path(const char* name);

// The common sequence around a command's registry work.
void srcli_begin(char* argv0);                 // environment, program name, phase 1, locale
void srcli_set_trace(bool on);
void srcli_trace(const std::string& line);
void srcli_trace_call(const char* func);
void srcli_trace_rc(const char* func, int rc);
// Phase 2: opens the tree and mounts the local tree at the mount point; null on failure
// (already reported).
sr_tree_t* srcli_open_registry(const char* out_delimiter, const char* operand);
void srcli_close_registry(sr_tree_t* tree);
int srcli_finish();  // prints the trace line and returns the exit code

// Options common to the commands: -h, -I (input separator), -D (output separator), -T, -V,
// where the option string holds them. `own` sees every letter first and answers 1 (handled),
// -1 (failed: parsing stops) or 0 (common handling). A letter not in the option string calls
// srcli_flag_error. Parsing stops at the first failure.
struct SrcliOptions {
  std::string in_sep = "::", out_sep = "::";
  bool help = false, verbose = false, failed = false;
};
void srcli_parse_options(int argc, char** argv, const char* optstring, SrcliOptions& o,
                         int (*own)(int letter, const char* arg, void* ctx) = nullptr, void* ctx = nullptr);

// Operand tokens: the text up to the next separator (or the end); `rest` is after it, or null
// when there was no separator.
std::string srcli_token(const char* text, const std::string& sep, const char** rest);

// ---- value syntax ----
vn_data_type_t srcli_set_data_type(const char* text);
sr_qualifier_t srcli_set_qualifier(const char* text);
int srcli_string_to_value(vn_value_t* out, const char** cursor, int type, const char* delims, const sr_sd_def_t* sd);
int srcli_parse_rh_ret(const char** cursor, vn_resource_handle_t* out);
int c2b(char c);
void format_column_value(int type, const vn_value_t& value);
void srcli_print_datatype(int type);
void srcli_print_qualifier(int qual);
// Parsing a structured-data definition with the input separator `sep`.
int srcli_get_attr_value(const char* text, const std::string& sep, std::string& copy, const char** end);
int srcli_get_sd_defn(const char* text, const std::string& sep, std::string& copy, const char** end);
int format_sd_defn(const char* text, const std::string& sep, sr_sd_def_t** def, uint32_t* count);
// Releases a parsed value (its elements too), a definition, or parsed column definitions.
void srcli_free_value(int type, vn_value_t& v);
void srcli_free_sd_defn(sr_sd_def_t* def);
void srcli_free_columns(std::vector<sr_column_t>& cols);
// Parses a column value of a table's column (the delimiter set the commands use).
int srcli_parse_column_value(const char* text, const sr_column_t& col, vn_value_t* out);

// Column/value pairs of an operand: a value starting with "[" or "{" ends just after the first
// "]" or "}" (or at the end of the text), any other at the next separator.
void srcli_parse_pairs(const char* text, const std::string& sep, std::vector<std::pair<std::string, std::string>>& out);

// Opening, describing and closing a table with the trace lines and the error reports.
sr_table_t* srcli_open_table(sr_tree_t* tree, const std::string& table, int mode);
sr_table_metadata_t* srcli_get_metadata(sr_table_t* t);
void srcli_close_table(sr_table_t* t);
// Prints message num of a set (a usage text) on standard output and ends (the exit code).
int srcli_usage(int set, int num);

// Column definitions: Table IS "col" IS Name IS "type" IS DataType [IS "qual" IS Qualifier]
// [IS "sd_defn" IS Definition IS IS] [IS "def" IS Default] ... Result 0, 1 when the operand has
// no separator (a table name alone), 2 when it has separators but no column, -1 after an error
// was reported.
int srcli_parse_coldefs(const char* operand, const std::string& sep, bool allow_qual, std::string& table,
                        std::vector<sr_column_t>& cols);

// Shared by the commands that take column/value pairs: finds every named column of the
// table's metadata (2607-228 for the first that is missing) and parses the values.
int srcli_values_for_columns(const sr_table_metadata_t* md, const std::vector<std::pair<std::string, std::string>>& pairs,
                             std::vector<std::string>& names, std::vector<vn_value_t>& values);
const sr_column_t* srcli_find_column(const sr_table_metadata_t* md, const char* name);

#endif
