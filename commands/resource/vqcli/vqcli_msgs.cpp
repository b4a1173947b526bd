// Process-wide settings, the library's message set with its built-in texts, the two error
// forms, the translation of broker-call and response failures, and the exit code.
#include <errno.h>
#include <nl_types.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "vn/cu_msg.h"
#include "vqcli.h"

// Formats messages and prints them as plain text or as delimited records. Texts come from the
// catalogue when it can be opened and from this table otherwise, with the program name as first
// argument of the library's own messages. The caller picks the form or leaves it to the phase
// setting. Program name, operand and delimiter are read at printing time, so they must be set
// before an error is reported. A report can raise the exit code but not lower it, and the small
// error functions return -1 so a caller can return their result directly.
const char *cu_mesgtbl_vqcli[] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "%1$s: 2612-001 Not a recognized flag: %2$s.\n",
    /* 2 */ "%1$s: 2612-002 Not a recognized operand: %2$s.\n",
    /* 3 */ "%1$s: 2612-003 The combination of %2$s and %3$s is not allowed.\n",
    /* 4 */ "%1$s: 2612-004 A resource handle must be entered using the following format:\n\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"%2$s\".\n",
    /* 5 */ "%1$s: 2612-005 A resource class name must be entered.\n",
    /* 6 */ "%1$s: 2612-006 A resource handle must be entered.\n",
    /* 7 */ "%1$s: 2612-007 Invalid command format-too many operands were entered.\n",
    /* 8 */ "%1$s: 2612-008 The -s \"Selection_string\" flag is required.\n",
    /* 9 */ "%1$s: 2612-009 Unexpected error when the underlying KVQ function %2$s was issued and produced a return code of %3$s (%4$s).\n",
    /* 10 */ "%1$s: 2612-010 Resource class %2$s is not defined.\n",
    /* 11 */ "%1$s: 2612-011 Was not able to get a list of resource handles for Resource class %2$s.\n",
    /* 12 */ "%1$s: 2612-012 Was not able to query the definition of the structured data for resource %2$s.\n",
    /* 13 */ "%1$s: 2612-013 error_exit received an unexpected return code %2$s.\n",
    /* 14 */ "%1$s: 2612-014 Error processing attribute %2$s value %3$s.\n",
    /* 15 */ "%1$s: 2612-015 Error processing SD element %2$s value %3$s.\n",
    /* 16 */ "%1$s: 2612-016 An action name must be entered.\n",
    /* 17 */ "%1$s: 2612-017 An internal program error occurred while attempting to display the invalid attribute %2$s in %3$s\n",
    /* 18 */ "%1$s: 2612-018 Attribute name %2$s is not a valid attribute name.\n",
    /* 19 */ "%1$s: 2612-019 The selection string specified with the -s flag contains invalid syntax.\n",
    /* 20 */ "%1$s: 2612-020 An Attr=value must be entered.\n",
    /* 21 */ "%1$s: 2612-021 Resource handle %2$s is invalid. No resource corresponds to this resource handle.\n",
    /* 22 */ "%1$s: 2612-022 A session could not be established with the KVQ daemon on %2$s.\n",
    /* 23 */ "\nEnvironment Variables used are\n%1$s\n",
    /* 24 */ "%1$s: 2612-023 No resources found.\n",
    /* 25 */ "%1$s: 2612-024 Could not authenticate user.\n",
    /* 26 */ "%1$s: 2612-025 User not authorized to access the resource or resource class.\n",
    /* 27 */ "%1$s: 2612-026 There are no command arguments required for resource class %2$s.\n",
    /* 28 */ "%1$s: 2612-027 Command argument %2$s, resource %3$s line %4$s is not a valid command argument for this resource class.\n",
    /* 29 */ "%1$s: 2612-028 The resource class definition for resource class %2$s, argument %3$s contains an invalid data type %4$s.\n",
    /* 30 */ "%1$s: 2612-029 Error processing argument %2$s value %3$s, invalid value for this arguments data type.\n",
    /* 31 */ "%1$s: 2612-030 Required argument %2$s for resource %3$s on command %4$s must be specified.\n",
    /* 32 */ "%1$s: 2612-031 Error processing file %2$s for input.\n",
    /* 33 */ "%1$s: 2612-032 processing the command line %2$s for Arg=value pairs.\n",
    /* 34 */ "%1$s: 2612-033 Required memory could not be allocated.\n",
    /* 35 */ "%1$s: 2612-034 Syntax of wildcard (%2$s) in attribute list is not valid. \n",
    /* 36 */ "%1$s: 2612-035 A zero length attribute name was detected in operand \"%2$s\".\n",
    /* 37 */ "%1$s: 2612-036 An attribute name was specified without a value in operand \"%2$s\".\n",
    /* 38 */ "%1$s: 2612-037 A zero length option name was detected in operand \"%2$s\".\n",
    /* 39 */ "%1$s: 2612-038 An option name was specified without a value in operand \"%2$s\".\n",
    /* 40 */ "%1$s: 2612-039 The string \"%2$s\" is missing a closing quote character.\n",
    /* 41 */ "%1$s: 2612-040 The binary value \"%2$s\" is not valid.\n",
    /* 42 */ "%1$s: 2612-361 The structured data value \"%2$s\" does not have valid syntax.\n",
    /* 43 */ "%1$s: 2612-362 The array value \"%2$s\" does not have valid syntax.\n",
    /* 44 */ "%1$s: 2612-363 The command argument name \"%2$s\" is not valid for resource class %3$s.\n",
    /* 45 */ "%1$s: 2612-364 The action name specified is not defined for class %2$s.\n",
    /* 46 */ "%1$s: 2612-365 The action input argument name \"%2$s\" is not valid for action \"%3$s\" of resource class %4$s.\n",
    /* 47 */ "%1$s: 2612-366 The specified string \"%2$s\" is not a recognized data type.\n",
    /* 48 */ "%1$s: 2612-367 An attribute name is required.\n",
    /* 49 */ "%1$s: 2612-368 More than the maximum number of permitted resources was found on %2$s.\n",
    /* 50 */ "%1$s: 2612-369 The security mechanism specified in the ACL ID \"%2$s\" is not correct.\n",
    /* 51 */ "%1$s: 2612-370 An access was specified without an ID in \"%2$s\".\n",
    /* 52 */ "%1$s: 2612-371 An access was specified without a permission in \"%2$s\".\n",
    /* 53 */ "%1$s: 2612-372 The specified permission \"%2$s\" is not a valid permission.\n",
    /* 54 */ "%1$s: 2612-373 A security routine returned an error code of %2$d processing an ACL.\n",
    /* 55 */ "%1$s: 2612-374 The resource was not created because a Resource ACL could not be created for the resource.\n",
    /* 56 */ "%1$s: 2612-375 The resource was created but there was an error creating the Resource ACL. The resource does not have an ACL.\n",
    /* 57 */ "%1$s: 2612-376 No permitted resources found.\n",
    /* 58 */ "%1$s: 2612-377 The identity \"%2$s\" was not found in the ACL.\n",
    /* 59 */ "%1$s: 2612-378 The input file \"%2$s\" could not be opened. The error number is \"%3$d\". The reason is \"%4$s\".\n",
    /* 60 */ "%1$s: 2612-379 An error occurred processing the input file \"%2$s\". The error number is \"%3$d\". The reason is \"%4$s\".\n",
    /* 61 */ "%1$s: 2612-380 There are no nodes listed in the input file \"%2$s\".\n",
};
const char *cu_badid_vqcli = "Bad message id for message set vqcli";

namespace {

// The settings live in one object, so vqcli_reset_state can restore every default by assigning a
// new State.
struct State {
  int phase = 1;
  std::string prog;
  std::string operand;
  std::string delim = "::";
  int max_exitcode = 0;
  int suppressed = 0;
  int quote = 0;
  int infile_error = 0;
  int trace = 0, verbose = 0;
  // cat is -1 both before the first attempt and after a failed one; this flag tells the two apart,
  // so a catalogue that cannot be opened is tried only once.
  bool cat_tried = false;
  nl_catd cat = reinterpret_cast<nl_catd>(-1);
};
// A static inside the function is built on first use, so the settings are ready even for a call
// made while other static objects are being set up.
State &st() {
  static State s;
  return s;
}

nl_catd catalogue() {
  State &s = st();
  if (!s.cat_tried) {
    s.cat_tried = true;
    // A signal can interrupt the open, and only that case is repeated. errno is cleared each time
    // so that an old EINTR cannot keep the loop going.
    do {
      errno = 0;
      s.cat = cu_catopen_1(nullptr, "vqcli.cat", NL_CAT_LOCALE);
    } while (s.cat == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
  }
  return s.cat;
}

// Returns the formatted text, or an empty string with *ok false when the formatter fails or gives
// nothing, so the caller can try another format.
std::string format_with(const char *fmt, VqArgs args, bool *ok) {
  std::vector<cu_error_arg_t> a;
  a.reserve(args.size());
  for (const VqArg &x : args) a.push_back(x.a);
  char *out = nullptr;
  *ok = cu_fmt_args_1(fmt, a.data(), uint32_t(a.size()), &out) == CU_FMT_OK && out;
  std::string r = *ok ? out : "";
  std::free(out);
  return r;
}

// The program name becomes %1$s, so what a caller passes starts at %2$s: the flag given for
// message 1 fills its second place.
std::vector<VqArg> with_prog(VqArgs args) {
  std::vector<VqArg> v;
  v.reserve(args.size() + 1);
  v.emplace_back(st().prog.c_str());
  for (const VqArg &x : args) v.push_back(x);
  return v;
}

// Formats one library message with the program name first.
std::string lib_text(int num, const std::vector<VqArg> &v) {
  // num is the position in the table, not the number inside the text: 24 gives the text marked
  // 2612-023. Moving an entry would change what every later number prints.
  const char *dflt = cu_mesgtbl_text_1(cu_mesgtbl_vqcli, VQCLI_MSG_COUNT, num, cu_badid_vqcli);
  std::vector<cu_error_arg_t> a;
  for (const VqArg &x : v) a.push_back(x.a);
  const char *t = vqcli_fetch_message(VQCLI_MSG_SET, num, dflt);
  char *out = nullptr;
  std::string r;
  // There are three steps: the fetched text, then the built-in text with the same arguments, then
  // the built-in text unformatted. A catalogue text whose placeholders do not fit therefore still
  // leads to a message. The first result is freed before out is used again.
  if (cu_fmt_args_1(t, a.data(), uint32_t(a.size()), &out) == CU_FMT_OK && out) {
    r = out;
  } else if (std::free(out), out = nullptr,
             cu_fmt_args_1(dflt, a.data(), uint32_t(a.size()), &out) == CU_FMT_OK && out) {
    r = out;
  } else {
    r = dflt;
  }
  std::free(out);
  return r;
}

// Writes by length and not as a format string, so a percent sign in a user's operand is printed as
// it is.
void write_text(FILE *f, const std::string &t) { fwrite(t.data(), 1, t.size(), f); }

}  // namespace

void vqcli_set_phase(int phase) { st().phase = phase; }
int vqcli_get_phase() { return st().phase; }
void vqcli_set_progname(const char *name) { st().prog = name ? name : ""; }
const char *vqcli_get_progname() { return st().prog.c_str(); }
void vqcli_set_operand(const char *operand) { st().operand = operand ? operand : ""; }
const char *vqcli_get_operand() { return st().operand.c_str(); }
void vqcli_set_quotestrings(int on) { st().quote = on; }
int vqcli_get_quotestrings() { return st().quote; }
void vqcli_set_output_delimiter(const char *delim) { st().delim = delim ? delim : ""; }
const char *vqcli_get_output_delimiter() { return st().delim.c_str(); }
void vqcli_set_trace(int on) { st().trace = on; }
void vqcli_set_verbose(int on) { st().verbose = on; }
void vqcli_set_fileerror(int e) { st().infile_error = e; }
int vqcli_get_fileerror() { return st().infile_error; }
// Keeps the highest code seen: 5 followed by 3 leaves 5. The return value is the code passed in,
// not the maximum.
int vqcli_set_exitcode(int code) {
  if (code > st().max_exitcode) st().max_exitcode = code;
  return code;
}
int vqcli_get_exitcode() { return st().max_exitcode; }
// Replaces the earlier bits and does not add to them, so a caller that wants several must pass
// them together.
void vqcli_suppress_error_messages(int bits) { st().suppressed = bits; }
int vqcli_get_suppressed() { return st().suppressed; }

void vqcli_reset_state() {
  State &s = st();
  // The catalogue is closed before the state is overwritten, because the assignment would lose the
  // handle. cat_tried also goes back to false, so the next message opens the catalogue again.
  if (s.cat != reinterpret_cast<nl_catd>(-1)) catclose(s.cat);
  s = State{};
  while (vqcli_output_depth() > 0) vqcli_pop_output_type();
}

const vqcli_usage_t *vqcli_find_usage(const char *command) {
  for (size_t i = 0; i < vqcli_usage_count; ++i)
    if (command && strcmp(vqcli_usages[i].command, command) == 0) return &vqcli_usages[i];
  return nullptr;
}

const char *vqcli_fetch_message(int set, int num, const char *dflt) {
  nl_catd c = catalogue();
  if (c == reinterpret_cast<nl_catd>(-1)) return dflt ? dflt : "Missing message in catalog.\n";
  const char *t;
  // A result equal to dflt means the message was not found or the read was interrupted. The
  // pointers are compared, not the texts, and only an interrupted read is repeated.
  do {
    errno = 0;
    t = cu_catgets_1(c, set, num, dflt);
  } while (t == dflt && errno == EINTR);
  return t ? t : "Missing message in catalog.\n";
}

// Unlike lib_text it does not put the program name first, so the arguments start at %1$s exactly
// as the caller gives them.
std::string vqcli_format_message(int set, int num, const char *dflt, VqArgs args) {
  bool ok;
  std::string r = format_with(vqcli_fetch_message(set, num, dflt), args, &ok);
  // The caller's own text is tried when the fetched one cannot be formatted; if that fails too, it
  // is returned with its placeholders.
  if (!ok && dflt) r = format_with(dflt, args, &ok);
  if (!ok) r = dflt ? dflt : "Missing message in catalog.\n";
  return r;
}

void vqcli_output_message(int set, int num, const char *dflt, VqArgs args) {
  write_text(stdout, vqcli_format_message(set, num, dflt, args));
}

void vqcli_output_err_message(int set, int num, const char *dflt, VqArgs args) {
  write_text(stderr, vqcli_format_message(set, num, dflt, args));
}

void vqcli_output_sys_message(int set, int num, const char *dflt, int err, VqArgs args) {
  std::string t = vqcli_format_message(set, num, dflt, args);
  // Message and system text share 127 bytes, not counting the newline, and the message comes
  // first: a 100-byte message leaves 27 for the reason.
  t.resize(vqcli_cut_at_char(t.data(), t.size(), 127));
  std::string sys = strerror(err);
  if (t.size() + sys.size() > 127) sys.resize(vqcli_cut_at_char(sys.data(), sys.size(), 127 - t.size()));
  write_text(stderr, t + sys + "\n");
}

std::string vqcli_lib_message(int num, VqArgs args) { return lib_text(num, with_prog(args)); }

// Gives the longest length up to max that does not split a character in the current locale. With
// two 3-byte UTF-8 characters and a max of 4 it returns 3, since the second would end at 6.
size_t vqcli_cut_at_char(const char *text, size_t len, size_t max) {
  if (len <= max) return len;
  mbstate_t ms{};
  size_t at = 0;
  while (at < max) {
    size_t n = mbrlen(text + at, len - at, &ms);
    // mbrlen returns 0 for a null byte, and without a step of 1 the loop would stay on it for
    // ever.
    if (n == 0) n = 1;
    if (n == size_t(-1) || n == size_t(-2)) {  // not a character: a byte of its own
      // The conversion state cannot be relied on after an invalid or incomplete sequence, so it
      // starts afresh at the next byte.
      ms = mbstate_t{};
      n = 1;
    }
    if (at + n > max) break;
    at += n;
  }
  return at;
}

// Prints one line with the word ERROR, the operand, code, function, return code and text,
// separated by the output delimiter. Scripts split on it, so the order and number of fields must
// stay the same. Returns code, not -1.
int vqcli_error_record(int code, const char *func, long long rc, const char *text) {
  State &s = st();
  std::string t = text ? text : "";
  // The text is shortened before printing, at a character boundary, so a long message cannot end
  // in half a character.
  t.resize(vqcli_cut_at_char(t.data(), t.size(), VQCLI_RECORD_TEXT_MAX - 1));
  fputs("ERROR", stderr);
  fputs(s.delim.c_str(), stderr);
  fputs(s.operand.c_str(), stderr);
  fputs(s.delim.c_str(), stderr);
  fprintf(stderr, "%d", code);
  fputs(s.delim.c_str(), stderr);
  vqcli_output_string(stderr, func ? func : "");
  fputs(s.delim.c_str(), stderr);
  fprintf(stderr, "%lld", rc);
  fputs(s.delim.c_str(), stderr);
  vqcli_output_string(stderr, t.c_str());
  fputc('\n', stderr);
  return vqcli_set_exitcode(code);
}

int vqcli_phase2_errnum(int code, const char *func, long long rc, int set, int num, const char *dflt,
                        VqArgs args) {
  return vqcli_error_record(code, func, rc, vqcli_format_message(set, num, dflt, args).c_str());
}

// The record form is used when it is asked for, or for VQCLI_FORM_PHASE once the phase is 2. In
// the plain form func and rc are not printed, but the exit code is raised either way.
int vqcli_report(int form, int code, const char *func, long long rc, int num, VqArgs args) {
  std::string t = vqcli_lib_message(num, args);
  bool record = form == VQCLI_FORM_RECORD || (form == VQCLI_FORM_PHASE && st().phase == 2);
  if (record) return vqcli_error_record(code, func, rc, t.c_str());
  write_text(stderr, t);
  return vqcli_set_exitcode(code);
}

namespace {
const char *contact_name() {
  const char *c = getenv("VN_CONTACT");
  // The quotes are part of the fallback text, so a message without VN_CONTACT shows "local_node"
  // in quotes.
  return c ? c : "\"local_node\"";
}
int plain_or_record(int code, const char *func, long long rc, int num, VqArgs args) {
  vqcli_report(VQCLI_FORM_PHASE, code, func, rc, num, args);
  // vqcli_report returns the exit code; callers of doKVQError expect -1, so that value is replaced
  // here.
  return -1;
}
}  // namespace

// Reports a failed broker call. Three return codes have messages of their own, and the others use
// the text of the library's current error, so this must run before another library call can
// replace that error.
int doKVQError(const char *func, int rc) {
  switch (rc) {
    case VQ_ENOSESSION:  // exit 1 as a plain message, 5 as a record
      // The exit code depends on the form here, whereas the two cases below use 5 in both phases.
      return plain_or_record(st().phase == 2 ? 5 : 1, func, rc, 22, {contact_name()});
    case VQ_EAUTHFAIL: return plain_or_record(5, func, rc, 25, {});
    case VQ_ENOTAUTH: return plain_or_record(5, func, rc, 26, {});
    default: break;
  }
  std::string text;
  cu_error_t *e = nullptr;
  if (cu_get_error_1(&e) == 0 && e) {
    char *m = nullptr;
    if (cu_get_errmsg_1(e, &m) == 0 && m) text = m;
    // text already holds its own copy, so the library's message and error can be released now.
    cu_rel_errmsg_1(m);
    cu_rel_error_1(e);
  }
  // Used when the library has no text to give: a function f with code 7 gives "f failed with
  // return code 7."
  if (text.empty()) text = std::string(func ? func : "") + " failed with return code " + std::to_string(rc) + ".\n";
  if (st().phase == 2) {
    vqcli_error_record(1, func, rc, text.c_str());
  } else {
    write_text(stderr, text);
    vqcli_set_exitcode(1);
  }
  return -1;
}

int doKVQRspError(const vq_errnum_t *err, const char *func, const char *cls) {
  // A null err counts as code 0 with no text. That still reaches the default path, sets exit code
  // 1 and returns -1, so call this only for a response known to have failed.
  uint32_t n = err ? err->vq_errnum : 0;
  const char *text = err && err->vq_error_msg ? err->vq_error_msg : "";
  bool p2 = st().phase == 2;
  switch (n) {
    case 0x30002:
      // A record carries the broker's own text when there is one; otherwise message 10 names the
      // class.
      if (p2 && *text) {
        vqcli_error_record(5, func, n, text);
      } else {
        vqcli_report(VQCLI_FORM_PHASE, 5, func, n, 10, {cls ? cls : ""});
      }
      return -1;
    case 0x40001:
    case 0x40008:
      // With "no resource" messages suppressed nothing is printed, but the two codes still differ:
      // 0x40001 raises the exit code to 6 and 0x40008 leaves it alone.
      if (st().suppressed & VQCLI_SUPPRESS_NO_RSRC) {
        if (n == 0x40001) vqcli_set_exitcode(6);
      } else {
        vqcli_report(VQCLI_FORM_PHASE, 6, "", 0, 24, {});
      }
      return -1;
    case 0x70002: vqcli_report(VQCLI_FORM_PHASE, 5, func, n, 25, {}); return -1;
    case 0x70003: vqcli_report(VQCLI_FORM_PHASE, 5, func, n, 26, {}); return -1;
    default: break;
  }
  if (p2) {
    vqcli_error_record(1, func, n, text);
  } else {
    // The broker's text is written as it came, with no program name in front and no newline added.
    fputs(text, stderr);
    vqcli_set_exitcode(1);
  }
  return -1;
}

// Error functions: message, exit code and form as the library's table gives them.
int vqcli_flag_error(const char *flag) { return vqcli_report(VQCLI_FORM_PLAIN, 3, "", 0, 1, {flag}), -1; }
// Here and in the functions below the comma operator runs the report first and then gives -1,
// whatever exit code vqcli_report returned.
int vqcli_bad_combo_error(const char *a, const char *b) {
  return vqcli_report(VQCLI_FORM_PLAIN, 3, "", 0, 3, {a, b}), -1;
}
int vqcli_operand_error(const char *operand) { return vqcli_report(VQCLI_FORM_PLAIN, 4, "", 0, 2, {operand}), -1; }
int vqcli_attr_missing() { return vqcli_report(VQCLI_FORM_PLAIN, 5, "", 0, 48, {}), -1; }
int vqcli_inv_arg_name(const char *name, const char *cls) {
  return vqcli_report(VQCLI_FORM_PLAIN, 5, "", 0, 44, {name, cls}), -1;
}
// errno goes into the record as the return code, so nothing that may change it should run between
// the failed allocation and this call.
int vqcli_nomem_error() { return vqcli_report(VQCLI_FORM_PHASE, 2, "malloc", errno, 34, {}), -1; }
int vqcli_noactionname_error() { return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 16, {}), -1; }
int vqcli_undactionname_error(const char *cls) { return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 45, {cls}), -1; }
int vqcli_bad_rsrc_handle_syntax(const char *text) {
  return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 4, {text}), -1;
}
int vqcli_bad_rsrc_handle(const char *text) { return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 21, {text}), -1; }
int vqcli_inv_attr_name(const char *name) { return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 18, {name}), -1; }
int vqcli_class_not_defined(const char *cls) { return vqcli_report(VQCLI_FORM_PHASE, 5, "", 0, 10, {cls}), -1; }
int vqcli_no_rsrc_found() { return vqcli_report(VQCLI_FORM_PHASE, 6, "", 0, 24, {}), -1; }
int vqcli_no_permitted_rsrc_found() { return vqcli_report(VQCLI_FORM_PHASE, 6, "", 0, 57, {}), -1; }
// This one and the next always use the record form, even in phase 1.
int vqcli_aclerr_on_define() { return vqcli_report(VQCLI_FORM_RECORD, 1, "", 0, 55, {}), -1; }
int vqcli_aclerr_on_define_undef() { return vqcli_report(VQCLI_FORM_RECORD, 1, "", 0, 56, {}), -1; }
// The security code appears inside the message text; the record's own return-code field is 0.
int vqcli_sec_error(const char *func, int rc) { return vqcli_report(VQCLI_FORM_RECORD, 1, func, 0, 54, {rc}), -1; }
int vqcli_sec_del_error(const char *func, const char *identity) {
  return vqcli_report(VQCLI_FORM_RECORD, 5, func, 0, 58, {identity}), -1;
}
int vqcli_not_perm_rsrcs(const char *node) { return vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 49, {node}), -1; }
int vqcli_unknown_file_error(const char *path, int err) {
  // Marks the file error as 2, where a failed open sets 1. Any nonzero value keeps
  // vqcli_after_options from printing usage when no operand was stored.
  vqcli_set_fileerror(2);
  // The error number is passed in by the caller, because errno may have changed since the read
  // failed.
  return vqcli_report(VQCLI_FORM_RECORD, 5, "read_nodelist_file", 0, 60, {path, err, strerror(err)}), -1;
}
int vqcli_node_file_empty_error(const char *path) {
  vqcli_set_fileerror(2);
  return vqcli_report(VQCLI_FORM_RECORD, 5, "read_nodelist_file", 0, 61, {path}), -1;
}

void vqcli_print_usage(const char *command) {
  const vqcli_usage_t *u = vqcli_find_usage(command);
  // A command without an entry in the usage table prints nothing. For the others the text goes to
  // stdout, and the same index picks both the catalogue message and its built-in default.
  if (!u) return;
  vqcli_output_message(u->set, u->usage, u->table[u->usage], {});
}
