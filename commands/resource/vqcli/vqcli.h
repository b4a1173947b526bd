// The command-line library shared by the resource commands: process-wide settings, messages,
// error records and exit codes; value output; parsers of values and lists; the class-definition
// cache and definition printing; sessions and queries; node files and start-up; values built
// from operands; and the operand descriptors and selection strings of the commands.
//
// Every function that can fail reports its own message (as a plain message in phase 1 or an
// "ERROR" record in phase 2), raises the exit code and returns -1; 0 means success.
#ifndef VQCLI_H
#define VQCLI_H

#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/sec_acl.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

// ---------------------------------------------------------------- messages and exit codes

#define VQCLI_EXIT_OK 0
#define VQCLI_EXIT_KVQ 1
#define VQCLI_EXIT_NOMEM 2
#define VQCLI_EXIT_FLAG 3
#define VQCLI_EXIT_OPERAND 4
#define VQCLI_EXIT_INPUT 5
#define VQCLI_EXIT_NONE_FOUND 6

#define VQCLI_MSG_SET 1
#define VQCLI_SUPPRESS_NO_RSRC 0x1 /* bit 1 of vqcli_suppressed_messages */

// Record texts are cut to this many bytes (at a character boundary).
#define VQCLI_RECORD_TEXT_MAX 4096

// One typed message argument; catalogue texts are formatted by the checking formatter, so a
// text that names an argument not given is refused rather than read past the arguments.
struct VqArg {
  cu_error_arg_t a;
  VqArg(const char *s) { a.cu_arg_type = CU_ERROR_ARG_CHAR_STR; a.cu_arg_value.cu_arg_char_str = s ? s : ""; }
  VqArg(const std::string &s) : VqArg(s.c_str()) {}
  VqArg(int v) { a.cu_arg_type = CU_ERROR_ARG_INT; a.cu_arg_value.cu_arg_int = v; }
  VqArg(unsigned v) { a.cu_arg_type = CU_ERROR_ARG_LONG_LONG; a.cu_arg_value.cu_arg_long_long = v; }
  VqArg(long long v) { a.cu_arg_type = CU_ERROR_ARG_LONG_LONG; a.cu_arg_value.cu_arg_long_long = v; }
};
using VqArgs = std::initializer_list<VqArg>;

extern const char *cu_mesgtbl_vqcli[];
extern const char *cu_badid_vqcli;
#define VQCLI_MSG_COUNT 62

// Per-command usage tables: command name, table, message set, usage message number.
struct vqcli_usage_t {
  const char *command;
  const char **table;
  int set;
  int usage;
};
extern const vqcli_usage_t vqcli_usages[];
extern const char *cu_mesgtbl_kvqsetacl_api[];
extern const size_t vqcli_usage_count;
const vqcli_usage_t *vqcli_find_usage(const char *command);

void vqcli_set_phase(int phase);
int vqcli_get_phase();
void vqcli_set_progname(const char *name);
const char *vqcli_get_progname();
void vqcli_set_operand(const char *operand);
const char *vqcli_get_operand();
void vqcli_set_quotestrings(int on);
int vqcli_get_quotestrings();
void vqcli_set_output_delimiter(const char *delim);
const char *vqcli_get_output_delimiter();
void vqcli_set_trace(int on);
void vqcli_set_verbose(int on);
void vqcli_set_fileerror(int e);
int vqcli_get_fileerror();
int vqcli_set_exitcode(int code);
int vqcli_get_exitcode();
void vqcli_suppress_error_messages(int bits);
int vqcli_get_suppressed();
// Puts every setting back to its start value (tests and fuzz targets run many "processes").
void vqcli_reset_state();

// The text of (set, number): the installed catalogue's, else dflt; "Missing message in
// catalog.\n" when neither gives one.
const char *vqcli_fetch_message(int set, int num, const char *dflt);
// Formats the fetched text with the arguments (the built-in text when the fetched one does not
// format with them, the bare text when neither does).
std::string vqcli_format_message(int set, int num, const char *dflt, VqArgs args);
void vqcli_output_message(int set, int num, const char *dflt, VqArgs args);
void vqcli_output_err_message(int set, int num, const char *dflt, VqArgs args);
void vqcli_output_sys_message(int set, int num, const char *dflt, int err, VqArgs args);
// Message `num` of the library's own set, with the program name put first.
std::string vqcli_lib_message(int num, VqArgs args);

// The second error form: one "ERROR" line on standard error; sets and returns the exit code.
int vqcli_error_record(int code, const char *func, long long rc, const char *text);
int vqcli_phase2_errnum(int code, const char *func, long long rc, int set, int num, const char *dflt,
                        VqArgs args);
// A library message in the form the phase selects.
int vqcli_report(int form, int code, const char *func, long long rc, int num, VqArgs args);
#define VQCLI_FORM_PHASE 0
#define VQCLI_FORM_PLAIN 1
#define VQCLI_FORM_RECORD 2

int doKVQError(const char *func, int rc);
// `cls` fills message 10 when the caller knows the class (the response does not carry it).
int doKVQRspError(const vq_errnum_t *err, const char *func, const char *cls = "");

int vqcli_flag_error(const char *flag);
int vqcli_bad_combo_error(const char *a, const char *b);
int vqcli_operand_error(const char *operand);
int vqcli_attr_missing();
int vqcli_inv_arg_name(const char *name, const char *cls);
int vqcli_nomem_error();
int vqcli_noactionname_error();
int vqcli_undactionname_error(const char *cls);
int vqcli_bad_rsrc_handle_syntax(const char *text);
int vqcli_bad_rsrc_handle(const char *text);
int vqcli_inv_attr_name(const char *name);
int vqcli_class_not_defined(const char *cls);
int vqcli_no_rsrc_found();
int vqcli_no_permitted_rsrc_found();
int vqcli_aclerr_on_define();
int vqcli_aclerr_on_define_undef();
int vqcli_sec_error(const char *func, int rc);
int vqcli_sec_del_error(const char *func, const char *identity);
int vqcli_not_perm_rsrcs(const char *node);
int vqcli_unknown_file_error(const char *path, int err);
int vqcli_node_file_empty_error(const char *path);

// Cuts `text` to at most `max` bytes without splitting a character of the current locale.
size_t vqcli_cut_at_char(const char *text, size_t len, size_t max);

// ---------------------------------------------------------------- value output

#define VQCLI_OUT_PLAIN 0
#define VQCLI_OUT_ARRAY 1
#define VQCLI_OUT_SD 2

// Output held in memory until it is known to be printed: pieces of at least 64 KiB, each
// filled in place, so that a large listing is neither copied as it grows nor passed through
// a stream per field. A piece that cannot be had throws std::bad_alloc.
class VqcliBuf {
 public:
  VqcliBuf() = default;
  VqcliBuf(const VqcliBuf &) = delete;
  VqcliBuf &operator=(const VqcliBuf &) = delete;
  ~VqcliBuf();
  // At least n writable bytes at the end; used(k) keeps the first k of them.
  char *room(size_t n) {
    if (size_t(end_ - cur_) < n) next(n);
    return cur_;
  }
  void used(size_t k) { cur_ += k; }
  void put(char c) { *room(1) = c, ++cur_; }
  void write(const char *s, size_t n) {
    vn::copy_short(room(n), s, n);
    cur_ += n;
  }
  void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // An attribute's value, as vqcli_format_attr_value writes it.
  void value(const vq_attribute_t &a);
  size_t size() const;
  // Everything held, in order.
  void write_to(FILE *f) const;

 private:
  void next(size_t n);
  struct Piece {
    char *data;
    size_t len;
  };
  std::vector<Piece> done_;
  char *base_ = nullptr, *cur_ = nullptr, *end_ = nullptr;
};

void vqcli_push_output_type(int kind);
void vqcli_pop_output_type();
int vqcli_output_depth();
void vqcli_output_string(FILE *f, const char *text);
void vqcli_format_attr_value(const vq_attribute_t *attr, FILE *f);
void vqcli_format_value(vn_value_t value, int32_t type, FILE *f);
void vqcli_format_rh(const vn_resource_handle_t *rh, FILE *f);
void vqcli_format_binary(const vn_binary_t *b, FILE *f);
const char *vqcli_get_type_name(int32_t code);
const char *vqcli_get_vartype_name(int32_t code);
int vqcli_get_data_type(const char *text);
// The same output into memory.
void vqcli_output_string(VqcliBuf &b, const char *text);
void vqcli_format_attr_value(const vq_attribute_t *attr, VqcliBuf &b);
void vqcli_format_value(vn_value_t value, int32_t type, VqcliBuf &b);
void vqcli_format_rh(const vn_resource_handle_t *rh, VqcliBuf &b);
int vqcli_format_sd_by_name(vq_sess_hndl_t s, const char *cls, int usage, const char *owner,
                            const char *delim, int untyped, FILE *f, const vn_structured_data_t *sd);

// ---------------------------------------------------------------- parsers

// A list in one allocation (pointers, then the strings); free with std::free.
using vqcli_list_t = char **;

int vqcli_string_to_value(vn_value_t *value, const char **cursor, int32_t type, const char *stops,
                          const vq_qdef_sd_rsp_t *sd_def);
int vqcli_parse_rh(const char *text, vn_resource_handle_t *rh);
int vqcli_parse_rh_ret(const char **cursor, vn_resource_handle_t *rh, const char *whole = nullptr);
int vqcli_parse_name_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count,
                          int *wildcard);
int vqcli_parse_id_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count);
int vqcli_parse_name_value_list(const char *text, const char *sep, vqcli_list_t *pairs, uint32_t *count,
                                vqcli_list_t *options = nullptr, uint32_t *option_count = nullptr);
int vqcli_parse_access_list(const char *text, const char *sep, vqcli_list_t *list, uint32_t *count);
int vqcli_check_acl_permissions(char *const *list, uint32_t count);
int vqcli_parse_nodename_list(const char *text, char ***names, uint32_t *count);
void vqcli_free_nodename_list(char **names, uint32_t count);
int vqcli_copy_name_list(char *const *names, uint32_t count, vqcli_list_t *copy, uint32_t *copy_count);
int vqcli_is_name_in_list(char *const *names, uint32_t count, const char *name);
// One list allocation from pieces.
vqcli_list_t vqcli_make_list(const std::vector<std::string> &pieces);
// The pieces of `text` between occurrences of `sep` (which must not be empty), empty ones kept.
std::vector<std::string> vqcli_split(const std::string &text, const std::string &sep);

// Frees a value's pointed-to data (not the shared empty values).
void free_indirect_data(vn_value_t *value, int32_t type);

// ---------------------------------------------------------------- class definitions

template <class T>
struct vqcli_item_t {
  T *rsp = nullptr;
  uint32_t count = 0;
  bool with_descriptions = false;
  bool loaded = false;
};

struct vqcli_class_rec_t {
  const vq_qdef_rsrc_class_rsp_t *def = nullptr;
  vqcli_item_t<vq_qdef_pattr_rsp_t> pattr, cpattr;  // resource / class persistent
  vqcli_item_t<vq_qdef_dattr_rsp_t> dattr, cdattr;  // resource / class dynamic
  vqcli_item_t<vq_qdef_actions_rsp_t> cactions, ractions;
  vqcli_item_t<vq_qdef_sd_rsp_t> sd[14];           // by structured-data usage
  vqcli_item_t<vq_qdef_valid_vals_rsp_t> vv[12];   // by valid-value usage
};

int vqcli_get_class_defs_by_name_i(vq_sess_hndl_t s, const char *cls, vqcli_class_rec_t **rec, int descr);
int vqcli_get_class_defs_by_id_i(vq_sess_hndl_t s, uint32_t id, vqcli_class_rec_t **rec);
int vqcli_get_class_name(vq_sess_hndl_t s, uint32_t id, const char **name);
// The same without a message: 1 found, 0 no such class, -1 the class list cannot be had.
int vqcli_find_class_by_id(vq_sess_hndl_t s, uint32_t id, const char **name);
int vqcli_issubd_class(vq_sess_hndl_t s, const char *cls, int *flag);
int vqcli_get_attr_type(vq_sess_hndl_t s, const char *cls, const char *name, int *kind);
int vqcli_get_class_attr_type(vq_sess_hndl_t s, const char *cls, const char *name, int *kind);
// def points at a vq_qdef_pattr_rsp_t (kind 1) or vq_qdef_dattr_rsp_t (kind 2).
int vqcli_get_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int *kind,
                       const void **def);
int vqcli_get_class_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int *kind,
                             const void **def);
// The same without a message: 1 found, 0 not defined, -1 the definitions cannot be had.
int vqcli_find_attr_def(vq_sess_hndl_t s, const char *cls, const char *name, int descr, int class_attrs,
                        int *kind, const void **def);
int vqcli_get_p_res_attr_def(vq_sess_hndl_t s, const char *cls, int descr, const char *name,
                             const vq_qdef_pattr_rsp_t **def);
int vqcli_get_p_cls_attr_def(vq_sess_hndl_t s, const char *cls, int descr, const char *name,
                             const vq_qdef_pattr_rsp_t **def);
int vqcli_isvalid_ResAttrName(vq_sess_hndl_t s, const char *cls, const char *name);
int isValidResAttrName(const vqcli_class_rec_t *rec, const char *name);
int isValidClsAttrName(const vqcli_class_rec_t *rec, const char *name);
// Usages 0-7: the entry of `owner`; 9-13: the whole response (entry 0, count in *count).
int vqcli_get_sd_def(vq_sess_hndl_t s, const char *cls, int usage, int descr, const char *owner,
                     const vq_qdef_sd_rsp_t **def, uint32_t *count = nullptr);
int vqcli_get_vv_def(vq_sess_hndl_t s, const char *cls, int usage, int descr, int32_t id,
                     const vq_qdef_valid_vals_rsp_t **def, uint32_t *count = nullptr);
int vqcli_get_class_action_def(vq_sess_hndl_t s, const char *cls, const char *action, int descr,
                               const vq_action_t **def);
int vqcli_get_resource_action_def(vq_sess_hndl_t s, const char *cls, const char *action, int descr,
                                  const vq_action_t **def);
#define VQCLI_EXPAND_WILDCARD 0x1
#define VQCLI_EXPAND_NO_QUANTUM 0x2
int vqcli_expand_res_attr_list(vq_sess_hndl_t s, const char *cls, int flags, char **names, uint32_t count,
                               vqcli_list_t *out, uint32_t *out_count);
int vqcli_expand_cls_attr_list(vq_sess_hndl_t s, const char *cls, int flags, char **names, uint32_t count,
                               vqcli_list_t *out, uint32_t *out_count);
int vqcli_print_class_defs_all(vq_sess_hndl_t s, const char *cls, const char *delim, int descr, FILE *f);
int vqcli_print_all_class_defs_all(vq_sess_hndl_t s, const char *delim, FILE *f);
int vqcli_print_rsrc_attr_defs_all(vq_sess_hndl_t s, const char *cls, const char *delim, int with_class,
                                   int with_kind, FILE *f);
void vqcli_print_attr_defs_p(const vq_qdef_pattr_rsp_t *d, const char *delim, int with_kind, FILE *f);
void vqcli_print_attr_defs_d(const vq_qdef_dattr_rsp_t *d, const char *delim, int with_kind, FILE *f);
int vqcli_print_class_actions(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count,
                              int with_class, const char *delim, int descr);
int vqcli_print_resource_actions(vq_sess_hndl_t s, const char *cls, char **names, uint32_t count,
                                 int with_class, const char *delim, int descr);
void printProperties(uint32_t props, int kind, FILE *f);
void printVarietyList(const vq_variety_t *v, uint32_t count, FILE *f);
// Frees the whole cache (also done by vqcli_end_session).
void vqcli_free_class_cache();

// ---------------------------------------------------------------- sessions and queries

uint32_t vqcli_session_options();
int vqcli_start_session(vq_sess_hndl_t *s);
int vqcli_end_session(vq_sess_hndl_t s);
// *none_found: the failure was only that nothing matched (reported unless -i).
int vqcli_get_rsrc_list(vq_sess_hndl_t s, const char *cls, const char *select, vn_resource_handle_t **rhs,
                        uint32_t *count, int *none_found = nullptr);
int vqcli_get_perm_rsrc_list(vq_sess_hndl_t s, const char *cls, const char *select, uint32_t perms,
                             uint32_t max_per_node, int limit_given, vn_resource_handle_t **rhs,
                             uint32_t *count);
int vqcli_cmp_nodeid(uint64_t a, uint64_t b);
int vqcli_get_name_from_nodeid(vq_sess_hndl_t s, uint64_t node_id, std::string *name);
int vqcli_query_attr_rh(vq_sess_hndl_t s, vn_resource_handle_t rh, char **names, uint32_t count,
                        vq_attribute_t **attrs, uint32_t *attr_count);
int vqcli_query_attr_select(vq_sess_hndl_t s, const char *cls, const char *select, char **names,
                            uint32_t count, vq_query_rsp_t **p, uint32_t *pn, vq_query_rsp_t **d,
                            uint32_t *dn, int *none_found = nullptr);
/* As vqcli_query_attr_select; when the names make one query only (all persistent or all
 * dynamic), each entry of its answer is also handed to `each` as it arrives, and *streamed is
 * set. Entries are valid only during that call. */
int vqcli_query_attr_select_each(vq_sess_hndl_t s, const char *cls, const char *select, char **names,
                                 uint32_t count, vq_query_rsp_t **p, uint32_t *pn, vq_query_rsp_t **d,
                                 uint32_t *dn, int *none_found, vq_query_entry_fn_t *each, void *arg,
                                 int *streamed);
int vqcli_query_attr_class(vq_sess_hndl_t s, const char *cls, char **domains, uint32_t domain_count,
                           char **names, uint32_t count, vq_class_query_rsp_3_t **p, uint32_t *pn,
                           vq_class_query_rsp_3_t **d, uint32_t *dn);
void vqcli_free(vq_attribute_t *attrs);
const vq_attribute_t *vqcli_get_attr_value_from_list(const char *name, const vq_attribute_t *attrs,
                                                     uint32_t count);
const vq_attribute_t *vqcli_get_attr_value_from_rhlist(const char *name, const vn_resource_handle_t *rh,
                                                       const vq_query_rsp_t *p, uint32_t pn,
                                                       const vq_query_rsp_t *d, uint32_t dn);
const vq_attribute_t *vqcli_get_attr_value_from_pdlist(const char *name, const char *pd,
                                                       const vq_class_query_rsp_3_t *p, uint32_t pn,
                                                       const vq_class_query_rsp_3_t *d, uint32_t dn);
// Changing operations.
int vqcli_define_resource(vq_sess_hndl_t s, const char *cls, vq_attribute_t *attrs, uint32_t count,
                          vn_structured_data_t *args, vn_resource_handle_t *rh);
int vqcli_undefine_resources(vq_sess_hndl_t s, const vn_resource_handle_t *rhs, uint32_t count,
                             vn_structured_data_t *args, int *done);
int vqcli_set_res_attrs(vq_sess_hndl_t s, vn_resource_handle_t rh, vq_attribute_t *attrs, uint32_t count,
                        uint32_t *good);
// `names` gets the peer domains set; they point into a response kept for the run.
int vqcli_set_cls_attrs(vq_sess_hndl_t s, const char *cls, vq_attribute_t *attrs, uint32_t count, char **domains,
                        uint32_t domain_count, std::vector<const char *> *names);
int vqcli_invoke_class_action(vq_sess_hndl_t s, const char *cls, const char *action, char **names, uint32_t count,
                              uint32_t list_usage, vn_structured_data_t *input, vq_rsp_cb_t *cb, void *arg);
int vqcli_invoke_action(vq_sess_hndl_t s, vn_resource_handle_t rh, const char *action, vn_structured_data_t *input,
                        vq_rsp_cb_t *cb, void *arg);
int vqcli_online(vq_sess_hndl_t s, vn_resource_handle_t rh, char **nodes, uint32_t count, vn_structured_data_t *args);
int vqcli_offline(vq_sess_hndl_t s, vn_resource_handle_t rh, uint32_t options, vn_structured_data_t *args);
int vqcli_reset(vq_sess_hndl_t s, vn_resource_handle_t rh, vn_structured_data_t *args);
int vqcli_refresh(vq_sess_hndl_t s, const char *cls);

// The fixed names that are always persistent resource attributes.
int vqcli_is_fixed_attr_name(const char *name);

// ---------------------------------------------------------------- node files and start-up

FILE *vqcli_open_file_for_text_read(const char *path);
int vqcli_read_nodelist_file(const char *path, char **names);
int vqcli_get_hex_node_id(uint64_t *id);
// The ACL entry an identity of an ACL edit stands for: type 1 unauthenticated, 4 one identity,
// 8 every identity (of a host); mechanism "unix" or "none" (empty for type 1). An unknown
// mechanism prefix is message 50.
struct vqcli_acl_id_t {
  int type = 0;
  std::string mechanism, identity;
};
int vqcli_acl_identity(const char *identity, vqcli_acl_id_t *out);
// The permission letters in [start, end) as the broker's bits; message 54 on failure. Returns
// the security routine's result.
int vqcli_permstr_to_bitmap(const char *start, const char *end, uint32_t *bits);
// Applies `count` strings, identity and permission pairs, to the ACL: "Z" removes the
// identity's entry, "0" makes one with no permissions. A pair that cannot be applied is
// reported and skipped. Returns the last security routine's result; 18 when an identity to be
// removed was not there (reported with message 58).
int vqcli_add_remove_access_for_acl(char *const *pairs, uint32_t count, sec_acl_buffer_desc *acl);
// The ACLs of a resource operand: by handle, or by the class and selection. `func` names the
// call for messages; a failed call is reported (-1).
struct RsrcDesc;
int vqcli_get_rsrc_acls(vq_sess_hndl_t s, const RsrcDesc *d, vq_get_acl_rsp_t **r, uint32_t *n, const char **func);
// Empties an ACL record: sec_release_acl's result; a record it refuses (damaged bytes) is
// freed all the same, so nothing is left behind.
int vqcli_release_acl(sec_acl_buffer_desc *acl);
int isRHEL3_or_SLES9_or_RHEL4UP();
void special_nptl(char **argv);

// ---------------------------------------------------------------- values from operands

int vqcli_build_res_attr_values(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count,
                                vq_attribute_t **list);
int vqcli_build_cls_attr_values(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count,
                                vq_attribute_t **list);
// With add_node_list a NodeNameList record of node_list is added; with one_node the
// NodeNameList value is narrowed to its node_index-th name (from 1).
int vqcli_build_res_attr_values_for_define(vq_sess_hndl_t s, const char *cls, char **pairs, uint32_t count,
                                           int unused, uint32_t node_index, int add_node_list, int one_node,
                                           const char *node_list, vq_attribute_t **list);
int vqcli_build_sd(vq_sess_hndl_t s, const char *cls, int usage, const char *owner, int typed, char **pairs,
                   uint32_t count, vn_structured_data_t **value);
int vqcli_build_sd_value(vq_sess_hndl_t s, const char *cls, int usage, const char *owner, char **pairs,
                         uint32_t count, vn_structured_data_t **value);
void vqcli_free_value_list(vq_attribute_t *list, uint32_t count);
void vqcli_free_sd_value(vn_structured_data_t *value);

// ---------------------------------------------------------------- operand descriptors

#define VQCLI_KIND_CNN 0
#define VQCLI_KIND_CS 1
#define VQCLI_KIND_RH 2
#define VQCLI_KIND_CLASS 3
#define VQCLI_KIND_CS_PERM 4
#define VQCLI_DESC_WILDCARD 0x1

struct RsrcDesc {
  RsrcDesc *next = nullptr;
  uint16_t kind = 0;
  uint16_t flags = 0;
  std::string operand;
  std::string class_name;
  std::string rsrc_name;
  std::string node_text;
  bool has_selection = false;
  std::string selection;
  vn_resource_handle_t rh{};
  vqcli_list_t names = nullptr;
  uint32_t name_count = 0;
  bool own_names = false;  // false when the list was taken from -a (shared)
  std::vector<std::string> pd_list;
  // Pairs of define or command arguments after an empty field (kvqcreate-api).
  vqcli_list_t args = nullptr;
  uint32_t arg_count = 0;
  std::string action;                  // kvqinvoke-api
  std::vector<std::string> node_list;  // class operands' nodes, kvqonline-api's start nodes
  bool pd_flag = false;                // the class operand's list names peer domains
  uint32_t perms = 0, max_perm = 0;    // permission operands
  bool max_given = false;
  uint16_t acl_kind = 0;               // ACL commands' class operands: VQ_ACL_TYPE_*
  // Per-run bookkeeping of the changing commands.
  bool queued = false, error_mark = false;
  uint32_t lines = 0, node_count = 1;
};
void freeRsrcDesc(RsrcDesc *d);

// How a command reads node lists into selections.
#define VQCLI_NODES_NAMES 0   /* quoted like names, NodeNameList */
#define VQCLI_NODES_NUMBERS 1 /* an all-integer list is node numbers, NodeList */
#define VQCLI_NODES_NAMES_NODELIST 2 /* quoted like names, NodeList */

// The selection pieces, every name quoted with cu_quote_expr_str_1. A list is node numbers
// only when the command takes numbers and every item is an integer.
int vqcli_quote_expr_value(const std::string &text, std::string *out);
int vqcli_node_list_expr(const std::vector<std::string> &names, int mode, std::string *attr, std::string *items);

// What the parsers read behind the fixed fields: the trailing list's kind, and a field before
// it (an action name, or kvqonline-api's start nodes as a list or a node file). Set by each
// command before it parses an operand; names and no field by default.
#define VQCLI_TRAIL_NAMES 0
#define VQCLI_TRAIL_PAIRS 1
#define VQCLI_TRAIL_IDS 2
#define VQCLI_TRAIL_ACCESS 3
#define VQCLI_FIELD_NONE 0
#define VQCLI_FIELD_ACTION 1
#define VQCLI_FIELD_START_LIST 2
#define VQCLI_FIELD_START_FILE 3
void vqcli_set_operand_layout(int trail, int field);

// Operand parsers shared by the commands. `sep` is the input separator in force.
int parse_rh(const char *text, const char *sep, RsrcDesc **out);
int parse_cnn(const char *text, const char *sep, int from_file, int node_mode, RsrcDesc **out);
int parse_cs(const char *text, const char *sep, int from_file, int bare_class_ok, RsrcDesc **out);
int parse_class(const char *text, const char *sep, RsrcDesc **out);
int parse_class_pd(const char *text, const char *sep, RsrcDesc **out);
// A class with a list field: node names, a node file, peer domains or a file of them.
#define VQCLI_CLIST_NODES 0
#define VQCLI_CLIST_NODE_FILE 1
#define VQCLI_CLIST_PDS 2
#define VQCLI_CLIST_PD_FILE 3
int parse_class_list(const char *text, const char *sep, int list_kind, RsrcDesc **out);
// The class options of the two ACL commands: -c -g -C -G the class ACL, -p -l -P -L the
// initial resource ACL, -b -y -B -Y the shared resource ACL, each on a node list, a node
// file, a peer-domain list or a file of peer domains.
int vqcli_acl_class_option(int letter);
int parse_acl_class(const char *text, const char *sep, int letter, RsrcDesc **out);
// Class, permission letters, maximum per node, selection (and node file): kind 4.
int parse_cs_perm(const char *text, const char *sep, int from_file, RsrcDesc **out);
// The class of a handle operand. With `invalid_when_unnamed` (kvqlist-api, kvqlistacl-api) a
// handle whose class has no name is the invalid-handle error naming the handle text.
int vqcli_class_of_handle(vq_sess_hndl_t s, RsrcDesc *d, int invalid_when_unnamed);

// The first steps of every command's main.
void vqcli_command_start(int argc, char **argv);
void vqcli_print_usage(const char *command);

// The common flow of the commands' main: options shared by all (-D -e -h -i -I -k, and any
// other letter as an unrecognized flag), the operand list, the usage, the session and the
// loop over the descriptors.
struct VqMain {
  VqMain() = default;
  // The first steps of main: the option parser silent, the start-up of the library.
  VqMain(int argc, char **argv, const char *cmd) : command(cmd) {
    opterr = 0;
    vqcli_command_start(argc, argv);
  }
  const char *command = "";
  std::string sep = "::";
  bool e = false, k = false, usage = false, failed = false;
  RsrcDesc *head = nullptr, **tail = &head;
  void add(RsrcDesc *d) {
    if (!d) return;
    *tail = d;
    tail = &d->next;
  }
};
// Handles the letter when it is one of `common` (a subset of "DehiIk") or not a letter the
// command knows (called last); returns 1 when handled.
int vqcli_common_option(VqMain &m, int c, const char *arg, const char *common);
int vqcli_unknown_option(VqMain &m, int c);
// Runs getopt while no option failed: `own(c, sep, &d)` handles the command's own letters and
// gives 0 (done; *d an operand's new descriptor), -1 (the operand failed) or 1 (not its
// letter: then the common ones of `common`, else an unrecognized flag).
template <class Own>
void vqcli_parse_options(VqMain &m, int argc, char **argv, const char *optstring, const char *common, Own own) {
  int c;
  while (!m.failed && (c = getopt(argc, argv, optstring)) != -1) {
    RsrcDesc *d = nullptr;
    int rc = own(c, m.sep.c_str(), &d);
    if (rc == 1 && !vqcli_common_option(m, c, optarg, common)) vqcli_unknown_option(m, c);
    if (rc < 0) m.failed = true;
    m.add(d);
  }
}
// The resource operands -o -j -r -s -w (nodes read by `node_mode`; -s and -w with a bare class
// when `bare_class_ok`); 1 for any other letter.
int vqcli_resource_operand(int c, const char *sep, int node_mode, int bare_class_ok, RsrcDesc **d);
// The ACL commands' operands: the class ACL options, the resource operands, and -T and -V
// (library switches); 1 for any other letter.
int vqcli_acl_operand(int c, const char *sep, int node_mode, RsrcDesc **d);
// After the options: a remaining argument (2612-002), the usage asked for or nothing to do.
// Returns 1 when the command ends now (with the exit code).
int vqcli_after_options(VqMain &m, int argc, char **argv);
// Phase 2, the session, then `each` per descriptor (its operand current): a result below 0
// fails it, and -k then ends the run (-2: failed, but -k goes on); then `after` while the
// session is open. Frees the descriptors; returns the exit code.
template <class Each, class After>
int vqcli_run(VqMain &m, Each each, After after) {
  vqcli_set_phase(2);
  vqcli_set_operand("");
  vq_sess_hndl_t s = 0;
  if (vqcli_start_session(&s) == 0) {
    for (RsrcDesc *d = m.head; d; d = d->next) {
      vqcli_set_operand(d->operand.c_str());
      int rc = each(s, d);
      if (rc == -1 && m.k) break;
    }
    vqcli_set_operand("");
    after(s);
    fflush(stdout);
    vqcli_end_session(s);
  }
  freeRsrcDesc(m.head);
  m.head = nullptr;
  return vqcli_get_exitcode();
}
// kvqonline-api, kvqoffline-api and kvqrecover-api: the whole command.
#define VQCLI_CONTROL_ONLINE 0
#define VQCLI_CONTROL_OFFLINE 1
#define VQCLI_CONTROL_RESET 2
int vqcli_control_main(int argc, char **argv, int which);

// Leading fields of an output line joined by the delimiter (each after the first preceded by
// it); strings go through the output quoting.
struct VqLine {
  bool any = false;
  void sep();
  void text(const char *s);
};

#endif
