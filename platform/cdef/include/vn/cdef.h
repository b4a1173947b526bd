// The broker's class definitions in memory: resource-manager and class control tables built
// from ".cdef" files, the lookups the rest of the broker uses (cdbi_*), start-up loading of the
// three definition directories, reload of one class, and the per-manager class files.
//
// Every record read from a file is decoded into the native records below: references become
// pointers into private copies owned by the class block, so nothing keeps an address in a
// field of the mapped file and the file is released as soon as it is loaded. All of it runs on
// the broker's main thread; no lock is taken.
#ifndef VN_CDEF_H
#define VN_CDEF_H

#include <cstdint>
#include <string>
#include <vector>

#include "vn/cdef_format.h"
#include "vn/cu_error.h"
#include "vn/cu_types.h"

typedef uint16_t kvq_resource_class_id_t;
typedef int32_t kvq_attribute_id_t;
typedef uint32_t kvq_action_id_t;

constexpr kvq_resource_class_id_t KVQ_NO_CLASS_ID = 0x1FFF;  // no class / all classes

// ---- Records of a class definition, native form ------------------------------------------

struct vl_entry {
  uint32_t vl_low_val;
  uint32_t vl_high_val;
};
struct variety_list_t {
  uint32_t vl_cb_ID;
  uint32_t vl_count;
  vl_entry* vl_entries;  // vl_count entries
};

struct vv_entry {
  vn_value_t vv_low_val;   // by-reference types resolved
  vn_value_t vv_high_val;  // numbers only; readers use the low value
  uint16_t vv_disp_msgid;
};
struct valid_values_t {
  uint32_t vv_cb_ID;
  uint32_t vv_count;
  vv_entry* vv_entries;
};

struct sd_field {
  char* u_sd_field_name;
  vn_data_type_t sd_field_type;
  uint16_t sd_disp_msgid;
  uint16_t sd_dscr_msgid;
  valid_values_t* u_sd_valid_vals;  // null when absent (or sd_valid_type is not 1)
  uint32_t sd_action_id;
  uint16_t sd_valid_type;
};
struct sd_def_t {
  uint32_t sd_cb_ID;
  uint32_t sd_count;
  sd_field* sd_fields;
};

struct rsrc_variable_class_t;

struct rsrc_pattr_t {
  uint32_t ra_cb_ID;
  uint32_t ra_props;
  char* u_ra_name;
  uint16_t ra_dscr_msgid;
  uint16_t ra_disp_msgid;
  uint16_t ra_group_msgid;
  uint16_t ra_group_id;
  vn_value_t ra_dflt_value;
  kvq_attribute_id_t ra_attr_id;
  vn_data_type_t ra_data_type;
  variety_list_t* u_ra_variety_list;
  valid_values_t* u_ra_valid_vals;
  sd_def_t* u_ra_sd;
  uint16_t ra_max_sd_idx;
};

struct rsrc_dattr_t {
  uint32_t ra_cb_ID;
  uint32_t ra_props;
  char* u_ra_name;
  rsrc_variable_class_t* u_ra_vclass;  // set by the variable-class section
  rsrc_dattr_t* u_ra_next_in_vclass;   // not used
  vn_value_t ra_init_value;
  vn_value_t ra_min_value;  // by-reference limits resolved, absent ones null
  vn_value_t ra_max_value;
  variety_list_t* u_ra_variety_list;
  valid_values_t* u_ra_valid_vals;
  sd_def_t* u_ra_sd;
  char* u_ra_express;
  char* u_ra_rearm_expr;
  vn_data_type_t ra_data_type;
  uint32_t ra_var_type;  // kvq_variable_type_t
  uint16_t ra_dscr_msgid;
  uint16_t ra_disp_msgid;
  uint16_t ra_group_msgid;
  uint16_t ra_group_id;
  kvq_attribute_id_t ra_attr_id;
  uint16_t ra_max_sd_idx;
  uint16_t ra_expr_desc;
  uint16_t ra_rearm_desc;
  uint16_t ra_range_desc;
};

struct rsrc_action_t {
  uint32_t ac_cb_ID;
  kvq_action_id_t ac_action_id;
  uint32_t ac_props;
  uint16_t ac_dscr_msgid;
  uint16_t ac_disp_msgid;
  uint16_t ac_confirm_msgid;
  uint16_t ac_timeout;
  uint32_t ac_perms;
  char* u_ac_name;
  variety_list_t* u_ac_variety_list;
  sd_def_t* u_ac_sd_input;
  sd_def_t* u_ac_sd_resp;
};

// Error records are copied, their references left as file offsets: nothing follows them.
struct rsrc_error_t {
  uint32_t re_cb_ID;
  uint32_t re_error_id;
  uint32_t re_props;
  uint16_t re_dscr_msgid;
  uint16_t re_disp_msgid;
  uint32_t u_re_name_off;
  uint32_t u_re_variety_list_off;
  uint32_t u_re_sd_input_off;
  uint32_t re_perms;
};
struct rsrc_depend_t {
  uint32_t rd_cb_ID;
  kvq_resource_class_id_t rd_class_ID;
};

struct rsrc_class_t {
  uint32_t rc_cb_ID;
  uint32_t rc_props;
  char* u_rc_name;
  char* u_rc_alias;
  rsrc_pattr_t* u_rc_pattrsC;
  rsrc_dattr_t* u_rc_dattrsC;
  rsrc_pattr_t* u_rc_pattrs;
  rsrc_dattr_t* u_rc_dattrs;
  sd_def_t* u_rc_def_input;
  sd_def_t* u_rc_undef_input;
  sd_def_t* u_rc_online_input;
  sd_def_t* u_rc_offline_input;
  sd_def_t* u_rc_reset_input;
  rsrc_action_t* u_rc_actionsC;
  rsrc_action_t* u_rc_actions;
  rsrc_error_t* u_rc_errors;
  rsrc_depend_t* u_rc_depends;
  uint8_t* u_rc_variety_lists;  // raw table copies (file layout), null when empty
  uint8_t* u_rc_sbs_defs;
  uint8_t* u_rc_sd_defs;
  uint8_t* u_rc_valid_vals;
  char* u_rc_strings;
  uint16_t rc_num_pattrsC;
  uint16_t rc_num_dattrsC;
  uint16_t rc_num_pattrs;
  uint16_t rc_num_dattrs;
  uint16_t rc_num_actionsC;
  uint16_t rc_num_actions;
  uint16_t rc_num_errors;
  uint16_t rc_num_depends;
  uint32_t rc_varlist_size;
  uint32_t rc_sbs_size;
  uint32_t rc_sd_size;
  uint32_t rc_valval_size;
  uint32_t rc_perm_temp;
  uint32_t rc_perm_tempC;
  kvq_resource_class_id_t rc_class_id;
  uint16_t rc_dscr_msgid;
  uint16_t rc_disp_msgid;
  uint16_t rc_locator;
  uint32_t rc_version;
  uint32_t rc_strings_size;  // bytes of the string area copy
};

struct rsrc_variable_class_t {
  uint32_t rvc_cb_ID;
  uint16_t rvc_obsv_interval;
  uint16_t rvc_report_interval;
  char* u_rvc_name;
  char* u_rvc_compat_name;  // null when none
  uint32_t rvc_var_count;   // reference count of the linked dynamic attributes
  uint32_t rvc_string_tbl_size;
  void* rvc_obsv_lists;     // the command engine's observation lists
  char* rvc_strings;        // owned copy of the section's string area
};

// ---- Resource-manager definition (the ".mdef" record) ------------------------------------

struct rsrc_manager_t {
  uint32_t rm_cbID;
  uint16_t rm_props;
  uint16_t rm_ID;
  uint16_t rm_start_time;
  uint16_t rm_classkey;
  uint16_t rm_idle_time;
  uint16_t rm_spare;
  char* rm_name;
  char* rm_start_cmd;
  char* rm_stop_cmd;
  char* rm_user_name;
  char* rm_condition_name;
};
struct kvq_rminfo_err_t {
  int32_t rre_errno;
  uint32_t rre_error_line;
  uint32_t rre_error_position;
  char* rre_error_name;
};

// ---- Control blocks ----------------------------------------------------------------------

struct rsrc_class_ctrl;
struct rsrc_mgr_rt;    // run-time fields the command engine keeps per manager
struct rsrc_class_rt;  // run-time fields the command engine keeps per class

constexpr uint16_t RMC_SHM_COUNTERS = 0x1;   // serves a class with counter/quantity attributes
constexpr uint16_t RMC_GLOBAL_CLASS = 0x1000;

struct rsrc_mgr_ctrl {
  rsrc_manager_t rm;  // definition record; strings point into rm_strings
  rsrc_mgr_ctrl* rm_spec_prop_next;
  uint16_t rm_flags;
  int rm_socket;      // -1 at creation
  int rm_cmd_output;  // -1 at creation
  rsrc_class_ctrl* rm_class_list;  // head of the classes served on this node (circular)
  std::string rm_strings[5];       // name, start, stop, user, condition
  rsrc_mgr_rt* rt;
};

constexpr uint16_t RCC_COUNTERS = 0x1;
constexpr uint16_t RCC_KEEP_2 = 0x2;
constexpr uint16_t RCC_KEEP_4 = 0x4;
constexpr uint16_t RCC_DEFINED_HERE = 0x8;
constexpr uint16_t RCC_LOCAL_DIR = 0x10;
constexpr uint16_t RCC_RSRC_ACLS = 0x20;

struct rcc_map_entry {
  kvq_resource_class_id_t class_id;
  uint16_t rm_id;
  uint16_t first_key;
  uint16_t last_key;
};

struct CdefArena;

struct rsrc_class_ctrl {
  rsrc_class_ctrl* next;  // links in the owning manager's class list
  rsrc_class_ctrl* prev;
  rsrc_class_t rc;
  uint32_t cdef_checksum;
  uint32_t dsect_size;
  rsrc_mgr_ctrl* owner;  // local manager, null when none
  uint16_t flags;
  uint16_t msg_set;
  uint16_t max_variety;
  uint16_t num_maps;
  uint16_t num_file_actionsC;  // class actions of the file, before the built-in ones
  std::string msg_catalog;
  vn_resource_handle_t class_rh;
  void* rh_tree;  // the command engine's resource-handle tree
  kvq_attribute_id_t node_ids_attr_id;  // -1 when the class has no NodeIDs
  rsrc_pattr_t node_name_list;
  rsrc_pattr_t active_peer_domain;
  variety_list_t apd_variety_list;
  vl_entry apd_variety_entry;
  std::vector<rcc_map_entry> maps;
  rsrc_class_rt* rt;
  CdefArena* arena;  // owns every copy the records point into
};

// ---- Globals -----------------------------------------------------------------------------

extern rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs;
extern uint32_t num_rsrc_mgr_ctrl_ptrs;
extern uint16_t CDB_max_rm_id;
extern rsrc_class_ctrl** rsrc_class_ctrl_ptrs;
extern uint32_t num_rsrc_class_ctrl_ptrs;
extern uint16_t CDB_max_class_id;
extern uint32_t CDB_number_classes;
extern uint32_t CDB_number_global_classes;
extern kvq_resource_class_id_t PD_class_id;
extern rsrc_class_ctrl** sorted_rsrc_class_ctrl_ptrs;
extern rsrc_mgr_ctrl* rsrc_mgr_spec_prop_list_head;
extern rsrc_mgr_ctrl* rsrc_mgr_spec_prop_list_tail;

// Daemon flags this code sets in the broker's flag word.
constexpr uint32_t KVQD_CDEFS_LOADED = 0x400000;
constexpr uint32_t KVQD_REQ_IP_STAT = 0x4000000;
constexpr uint32_t KVQD_REQ_NODE_STAT = 0x40000000;

// ---- What the loader needs of the rest of the broker -------------------------------------
// The broker fills this once before load_cdefs; every hook left null has a stand-alone
// default (messages to standard error, trace through the trace library under "_VQD", no
// manager definitions, no per-resource ACLs, assertions abort).
struct cdef_services {
  // A message of the daemon catalogue (set 3) with its built-in text and typed arguments.
  void (*log_err)(int msgno, const char* default_text, const cu_error_arg_t* args,
                  uint32_t nargs, const char* file, int line);
  // A failed read of a manager definition (error-log entry KVQD_2610_107_ER).
  void (*log_rm_info_error)(int code, const kvq_rminfo_err_t* err, const char* name);
  // Internal assertion: must not return (the loader aborts if it does).
  void (*log_assert)(const char* file, int line, uint32_t d1, uint32_t d2,
                                  uint32_t d3);
  // Exit with a code (start-up failures); must not return.
  void (*exit)(int code);
  // A trace record of the configuration-data category at `level`.
  void (*trace)(int level, const char* text);
  // The trace level of the configuration-data category (0: off).
  int (*trace_level)();
  // Reads "/usr/sbin/vorn/cfg/rmdefs/<name>.mdef"; 0 and *out (or null: no file), else a code.
  int (*get_rm_info)(const char* name, rsrc_manager_t** out, kvq_rminfo_err_t* err);
  void (*free_rm_info)(rsrc_manager_t* rec);
  // Per-resource ACLs supported for this class name (the -a list).
  int (*acl_is_supported_class)(const char* name);
  // The command engine's observation lists of a new variable class.
  void (*init_obsv_lists)(rsrc_variable_class_t* vc);
  void (*free_obsv_lists)(rsrc_variable_class_t* vc);
  // After a load: add the nodes of both cluster domains to the class's node-list map
  // (8191: all classes), refresh ACLs (0 ok), load the ACL database, extend the preferred-node
  // tables after the number of global classes grew.
  void (*assign_nodes)(kvq_resource_class_id_t id);
  int (*acl_load)(int at_startup);
  void (*update_pnc)();
  // Class-busy test and hand-over of the command engine's run-time state on a reload.
  int (*class_busy)(rsrc_class_ctrl* cc);
  void (*move_runtime)(rsrc_class_ctrl* to, rsrc_class_ctrl* from);
  // The broker's flag word.
  uint32_t* kvqd_flags;
  // The built-in quorum actions copied into global classes (made by init_misc); null: the
  // loader's own copies.
  const rsrc_action_t* dflt_act_quorum_change_proposed;
  const rsrc_action_t* dflt_act_quorum_change_complete;
};
void cdef_set_services(const cdef_services& s);
// Releases the command engine's run-time state of a class being freed (its records and maps);
// the engine fills it when it makes a class's state. Null: a class has none.
extern void (*cdef_free_class_rt)(rsrc_class_ctrl* cc);

// ---- Loading (class-definition files, class ids) -----------------------------------------

constexpr int CDEF_DIR_INSTALLED = 1;
constexpr int CDEF_DIR_LOCAL = 2;
constexpr int CDEF_DIR_FETCHED = 0;
constexpr int CDEF_RELOAD = 4;

struct cdef_load_ctx {
  int fd = -1;
  int load_flags = 0;
  kvq_resource_class_id_t class_id = KVQ_NO_CLASS_ID;
  size_t size = 0;
  const uint8_t* addr = nullptr;
  uint32_t num_cmmaps = 0;
  const char* path = nullptr;
  uint32_t checksum = 0;
};

void load_cdefs(int refresh);
void load_cdef(const char* path, kvq_resource_class_id_t class_id, int load_flags);
int read_reloc_cdef(const char* path, kvq_resource_class_id_t class_id, int load_flags);
int map_cdef(const char* path, cdef_load_ctx* ctx);
void unmap_cdef(cdef_load_ctx* ctx);
// Loads a whole image already in memory (the same checks and handlers as a mapped file).
int load_cdef_image(const uint8_t* data, size_t size, const char* path,
                    kvq_resource_class_id_t class_id, int load_flags);
void cache_class_ids(const char* name, kvq_resource_class_id_t id);
// Parses class-identifier text into the cache (both files use it).
void cache_class_ids_text(const char* text, size_t len);

int load_rsrc_manager(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t type);
int count_class_mgr_map(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t type);
int load_rsrc_class(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t type);
int load_rsrc_variable_class(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t type);
int load_class_mgr_map(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t type);

// ---- Lookups ----------------------------------------------------------------------------

int cdbi_get_rm_id(const char* name);
kvq_resource_class_id_t cdbi_get_class_id(const char* name, int use_cache);
rsrc_pattr_t* cdbi_get_pattr_p(kvq_resource_class_id_t id, const char* name, char kind);
rsrc_dattr_t* cdbi_get_dattr_p(kvq_resource_class_id_t id, const char* name, char kind);
rsrc_action_t* cdbi_get_action_p(kvq_resource_class_id_t id, const char* name, char kind);
int cdbi_attr_is_locator(kvq_resource_class_id_t id, kvq_attribute_id_t attr_id);
int cdbi_get_sd_field_id(const sd_def_t* sd, const char* name);
void mk_sorted_rsrc_class_list();
void copy_and_free_cct(rsrc_class_ctrl* to, rsrc_class_ctrl* from);
int check_class_busy(rsrc_class_ctrl* cc);

// ---- Per-manager class files -------------------------------------------------------------

void mk_rm_cdbs(kvq_resource_class_id_t id);

// Frees every table and block and empties the class-id cache (tests and reloads of the whole
// set; the broker itself never unloads).
void cdef_reset_all();

#endif
