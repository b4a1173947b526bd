// Settings, messages, error lines and the common command sequence of the registry commands.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <nl_types.h>
#include <unistd.h>

#include "srcli.h"
#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace {

std::string pProgName;
std::string pTabName;
std::string pOutDelimiter = "::";
std::string pFsHomeDir;
const char* const pMountPoint = "/SR";
int max_exitcode = 0;
std::string pCurOperand;
int cmdPhase = 1;
const bool quoteStrings = false;
int outputType[4] = {0, 0, 0, 0};
int curOutputType = 0;
nl_catd catDescriptor = reinterpret_cast<nl_catd>(-1);
bool catTried = false;
bool bTrace = false;

// Error lines format their message into a buffer of this size; longer texts are cut.
constexpr size_t kMsgBuf = 4096;

struct SetTable {
  int set;
  const char* const* tbl;
  const int* count;
};
const SetTable kSets[] = {
    {SRCLI_SET, cu_mesgtbl_srcli, &cu_mesgtbl_srcli_count},
    {SRCLI_SET_REGLISTTABLE, cu_mesgtbl_reglisttable_api, &cu_mesgtbl_reglisttable_api_count},
    {SRCLI_SET_REGLIST, cu_mesgtbl_reglist_api, &cu_mesgtbl_reglist_api_count},
    {SRCLI_SET_REGDELTABLE, cu_mesgtbl_regdeltable_api, &cu_mesgtbl_regdeltable_api_count},
    {SRCLI_SET_REGDELROW, cu_mesgtbl_regdelrow_api, &cu_mesgtbl_regdelrow_api_count},
    {SRCLI_SET_REGMAKETABLE, cu_mesgtbl_regmaketable_api, &cu_mesgtbl_regmaketable_api_count},
    {SRCLI_SET_REGADDCOL, cu_mesgtbl_regaddcol_api, &cu_mesgtbl_regaddcol_api_count},
    {SRCLI_SET_REGLISTTABLEDEF, cu_mesgtbl_reglisttabledef_api, &cu_mesgtbl_reglisttabledef_api_count},
    {SRCLI_SET_REGADDROW, cu_mesgtbl_regaddrow_api, &cu_mesgtbl_regaddrow_api_count},
    {SRCLI_SET_REGSETFIELD, cu_mesgtbl_regsetfield_api, &cu_mesgtbl_regsetfield_api_count},
};

}  // namespace

const char* srcli_set_progname(const char* name) { return (pProgName = name ? name : "").c_str(); }
int srcli_set_phase(int phase) { return cmdPhase = phase; }
const char* srcli_set_fs_home(const char* dir) { return (pFsHomeDir = dir ? dir : "").c_str(); }
const char* srcli_set_operand(const char* operand) { return (pCurOperand = operand ? operand : "").c_str(); }
const char* srcli_set_tablename(const char* name) { return (pTabName = name ? name : "").c_str(); }
const char* srcli_set_output_delimiter(const char* d) { return (pOutDelimiter = d ? d : "").c_str(); }
int srcli_set_exitcode(int code) { return max_exitcode = code; }
int srcli_get_exitcode() { return max_exitcode; }
const char* srcli_get_progname() { return pProgName.c_str(); }
const char* srcli_get_fs_home() { return pFsHomeDir.c_str(); }
int srcli_get_phase() { return cmdPhase; }

int srcli_get_mntpoint(std::string& out) {
  if (!pMountPoint || !*pMountPoint) return -1;
  out = pMountPoint;
  return 0;
}

bool srcli_is_relative(const char* name) { return !name || name[0] != '/'; }

int srcli_disp_env_var() {
  srcli_output_message(SRCLI_SET, 1, srcli_default(SRCLI_SET, 1), {"\nVN_SR_FS_HOME: " + pFsHomeDir});
  return 0;
}

void srcli_push_output_type(int context) {
  if (curOutputType < 3) outputType[++curOutputType] = context;
}

void srcli_pop_output_type() {
  if (curOutputType > 0) --curOutputType;
}

void srcli_output_string(FILE* stream, const char* text) {
  if (!text) return;
  int top = outputType[curOutputType];
  bool quote = quoteStrings || (top == SRCLI_OUT_ARRAY && std::strpbrk(text, ",}")) ||
               (top == SRCLI_OUT_SD && std::strpbrk(text, ",]"));
  if (quote) std::fputc('"', stream);
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      if (p[1] != '\0') std::fputs("\\n", stream);
      continue;
    }
    if (quote && (*p == '"' || *p == '\\')) std::fputc('\\', stream);
    std::fputc(*p, stream);
  }
  if (quote) std::fputc('"', stream);
}

const char* srcli_default(int set, int num) {
  for (const SetTable& s : kSets)
    if (s.set == set) return cu_mesgtbl_text_1(s.tbl, static_cast<size_t>(*s.count), num, "Missing message in catalog.\n");
  return "Missing message in catalog.\n";
}

const char* srcli_fetch_message(int set, int num, const char* dflt) {
  if (!catTried) {
    catTried = true;
    do {
      errno = 0;
      catDescriptor = cu_catopen_1(nullptr, "srcli.cat", NL_CAT_LOCALE);
    } while (catDescriptor == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
  }
  const char* text;
  do {
    errno = 0;
    text = cu_catgets_1(catDescriptor, set, num, dflt);
  } while (text == dflt && errno == EINTR);
  return text ? text : "Missing message in catalog.\n";
}

std::string srcli_format(int set, int num, const char* dflt, const std::vector<std::string>& args) {
  std::vector<cu_error_arg_t> a(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    a[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a[i].cu_arg_value.cu_arg_char_str = args[i].c_str();
  }
  // Catalogue texts are outside input: the formatter refuses conversions that do not fit.
  for (const char* fmt : {srcli_fetch_message(set, num, dflt), dflt}) {
    char* out = nullptr;
    if (fmt && cu_fmt_args_1(fmt, a.data(), static_cast<uint32_t>(a.size()), &out) == CU_FMT_OK) {
      std::string s = out;
      std::free(out);
      return s;
    }
  }
  return dflt ? dflt : "";
}

void srcli_output_message(int set, int num, const char* dflt, const std::vector<std::string>& args) {
  std::fputs(srcli_format(set, num, dflt, args).c_str(), stdout);
}

void srcli_output_err_message(int set, int num, const char* dflt, const std::vector<std::string>& args) {
  std::fputs(srcli_format(set, num, dflt, args).c_str(), stderr);
}

void srcli_phase2_errmsg(int exitcode, const char* func, int rc, const char* text) {
  std::fflush(stdout);
  const std::string& d = pOutDelimiter;
  std::fprintf(stderr, "ERROR%s%s%s%d%s", d.c_str(), pCurOperand.c_str(), d.c_str(), exitcode, d.c_str());
  int saved = curOutputType;
  curOutputType = 0;  // the line is written in the plain context
  srcli_output_string(stderr, func ? func : "");
  std::fprintf(stderr, "%s%d%s", d.c_str(), rc, d.c_str());
  srcli_output_string(stderr, text ? text : "");
  curOutputType = saved;
  std::fputc('\n', stderr);
  srcli_set_exitcode(exitcode);
}

void srcli_phase2_errnum(int exitcode, const char* func, int rc, int set, int num, const char* dflt,
                         const std::vector<std::string>& args) {
  std::string text = srcli_format(set, num, dflt, args);
  if (text.size() >= kMsgBuf) text.resize(kMsgBuf - 1);
  srcli_phase2_errmsg(exitcode, func, rc, text.c_str());
}

namespace {

// Phase 1: the message on standard error; phase 2: an error line (function "", code 0).
int report(int exitcode, int num, const std::vector<std::string>& args, bool line_in_phase2, bool line_in_phase1 = false) {
  if ((cmdPhase == 2 && line_in_phase2) || line_in_phase1)
    srcli_phase2_errnum(exitcode, "", 0, SRCLI_SET, num, srcli_default(SRCLI_SET, num), args);
  else {
    srcli_output_err_message(SRCLI_SET, num, srcli_default(SRCLI_SET, num), args);
    srcli_set_exitcode(exitcode);
  }
  return -1;
}

}  // namespace

int srcli_flag_error() {
  srcli_set_exitcode(3);
  return -1;
}
int srcli_invalid_flag(const char* flag) { return report(3, 24, {pProgName, flag ? flag : ""}, false); }
int srcli_nomem_error() {
  if (cmdPhase == 2) {
    int e = errno;
    srcli_phase2_errnum(2, "malloc", e, SRCLI_SET, 80, srcli_default(SRCLI_SET, 80), {pProgName});
    return -1;
  }
  return report(2, 80, {pProgName}, false);
}
int srcli_operand_error(const char* operand) { return report(4, 13, {pProgName, operand ? operand : ""}, false); }
int srcli_too_many_ops() { return report(4, 79, {pProgName}, false); }
int srcli_bad_rsrc_handle_syntax(const char* text) { return report(5, 81, {pProgName, text ? text : ""}, true); }
int srcli_column_not_found(const char* name) { return report(5, 38, {pProgName, name ? name : ""}, true, true); }
int srcli_no_column_data(const char* text) {
  (void)text;
  return report(5, 28, {pProgName}, true);
}
int srcli_invalid_sd_defn(const char* text) {
  (void)text;
  return report(5, 76, {pProgName}, true);
}
int srcli_invalid_column_data() { return report(5, 23, {pProgName}, false); }

int sr_check_rc(const char* func, int rc) {
  if (rc == SR_TABLE_NOT_FOUND)
    srcli_phase2_errnum(5, func, rc, SRCLI_SET, 25, srcli_default(SRCLI_SET, 25), {pProgName, pTabName});
  else
    srcli_phase2_errmsg(1, func, rc, cu_current_errmsg().c_str());
  return -1;
}

int srcli_check_mapped(const char* func, int rc, int set, const SrcliRcMap* map, size_t n, const char* table) {
  srcli_set_tablename(table);
  for (size_t i = 0; i < n; ++i) {
    if (map[i].rc != rc) continue;
    std::vector<std::string> args{pProgName};
    const int from = map[i].set ? map[i].set : set;
    const char* dflt = srcli_default(from, map[i].num);
    if (std::strstr(dflt, "%2$s")) args.push_back(pTabName);
    srcli_phase2_errnum(map[i].exitcode, func, rc, from, map[i].num, dflt, args);
    return -1;
  }
  srcli_phase2_errmsg(1, func, rc, cu_current_errmsg().c_str());
  return -1;
}

std::string srcli_table_path(const char* name) {
  std::string mp;
  srcli_get_mntpoint(mp);
  return mp + (srcli_is_relative(name) ? "/" : "") + (name ? name : "");
}

void srcli_begin(char* argv0) {
  bTrace = false;
  const char* home = std::getenv("VN_SR_FS_HOME");
  char buf[4096];
  if (!home || !*home) home = sr_local_tree_home(buf, sizeof buf) ? buf : "/var/vn/IW/registry/local_tree";
  srcli_set_fs_home(home);
  srcli_set_progname(argv0);
  srcli_set_phase(1);
  std::setlocale(LC_ALL, "");
}

void srcli_set_trace(bool on) { bTrace = on; }

void srcli_trace(const std::string& line) {
  if (bTrace) std::fprintf(stderr, "%s\n", line.c_str());
}

void srcli_trace_call(const char* func) { srcli_trace(std::string("Calling ") + func); }

void srcli_trace_rc(const char* func, int rc) { srcli_trace(std::string(func) + ": return code " + std::to_string(rc)); }

sr_tree_t* srcli_open_registry(const char* out_delimiter, const char* operand) {
  srcli_set_phase(2);
  srcli_set_output_delimiter(out_delimiter);
  srcli_set_operand("");
  srcli_set_operand(operand);
  std::string mp;
  if (srcli_get_mntpoint(mp) != 0) {
    srcli_set_exitcode(2);
    return nullptr;
  }
  sr_tree_t* tree = nullptr;
  srcli_trace_call("sr_open_tree_1");
  int rc = sr_open_tree_1(&tree, 0, 0, 0);
  srcli_trace_rc("sr_open_tree_1", rc);
  if (rc) {
    sr_check_rc("sr_open_tree", rc);
    return nullptr;
  }
  srcli_trace_call("sr_mount_local_tree_1");
  rc = sr_mount_local_tree_1(tree, mp.c_str(), pFsHomeDir.c_str(), 1);
  srcli_trace_rc("sr_mount_local_tree_1", rc);
  if (rc) {
    sr_check_rc("sr_mount_local_tree", rc);
    sr_close_tree_1(tree);
    return nullptr;
  }
  return tree;
}

void srcli_close_registry(sr_tree_t* tree) {
  if (!tree) return;
  srcli_trace_call("sr_unmount_local_tree_1");
  int rc = sr_unmount_local_tree_1(tree, pMountPoint);
  srcli_trace_rc("sr_unmount_local_tree_1", rc);
  if (rc) sr_check_rc("sr_unmount_directory", rc);
  srcli_trace_call("sr_close_tree_1");
  rc = sr_close_tree_1(tree);
  srcli_trace_rc("sr_close_tree_1", rc);
  if (rc) sr_check_rc("sr_close_tree", rc);
}

int srcli_finish() {
  srcli_trace("Program exited with code " + std::to_string(max_exitcode));
  std::fflush(stdout);
  return max_exitcode;
}

std::string srcli_token(const char* text, const std::string& sep, const char** rest) {
  if (!text) {
    if (rest) *rest = nullptr;
    return "";
  }
  const char* at = sep.empty() ? nullptr : std::strstr(text, sep.c_str());
  if (!at) {
    if (rest) *rest = nullptr;
    return text;
  }
  if (rest) *rest = at + sep.size();
  return std::string(text, at);
}

sr_table_t* srcli_open_table(sr_tree_t* tree, const std::string& table, int mode) {
  std::string path = srcli_table_path(table.c_str());
  sr_table_t* t = nullptr;
  srcli_trace_call("sr_open_table_1");
  int rc = sr_open_table_1(tree, path.c_str(), mode, &t);
  srcli_trace_rc("sr_open_table_1", rc);
  if (rc) {
    srcli_set_tablename(table.c_str());
    sr_check_rc("sr_open_table", rc);
    return nullptr;
  }
  return t;
}

sr_table_metadata_t* srcli_get_metadata(sr_table_t* t) {
  sr_table_metadata_t* md = nullptr;
  srcli_trace_call("sr_get_table_metadata_1");
  int rc = sr_get_table_metadata_1(t, 1, &md);
  srcli_trace_rc("sr_get_table_metadata_1", rc);
  if (rc) {
    sr_check_rc("sr_get_table_metadata", rc);
    return nullptr;
  }
  return md;
}

void srcli_close_table(sr_table_t* t) {
  if (!t) return;
  srcli_trace_call("sr_close_table_1");
  int rc = sr_close_table_1(t);
  srcli_trace_rc("sr_close_table_1", rc);
  if (rc) sr_check_rc("sr_close_table", rc);
}

int srcli_usage(int set, int num) {
  srcli_output_message(set, num, srcli_default(set, num), {});
  return srcli_finish();
}

void srcli_parse_options(int argc, char** argv, const char* optstring, SrcliOptions& o,
                         int (*own)(int letter, const char* arg, void* ctx), void* ctx) {
  int c;
  while (!o.failed && (c = getopt(argc, argv, optstring)) != -1) {
    int r = own ? own(c, optarg, ctx) : 0;
    if (r < 0) o.failed = true;
    if (r != 0) continue;
    switch (c) {
      case 'h': o.help = true; break;
      case 'I': o.in_sep = optarg; break;
      case 'D': o.out_sep = optarg; break;
      case 'T': srcli_set_trace(true); break;
      case 'V': o.verbose = true; break;
      default:
        srcli_flag_error();
        o.failed = true;
    }
  }
}
