// The broker's side of the class-definition loader: its messages go to the default log
// through the daemon catalogue, its trace records under the "config" category, its failures
// end the daemon, and its hooks reach the ACLs, domain tables and command engine.
#define KVQD_SRC "kvqd_cdef"
#include <cstring>
#include <string>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_peer.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_rvo.h"
#include "kvqd_rminfo.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

char CDB_version[33];

namespace {

// The loader names its own source file; entries carry its module name as ours do.
std::string module_of(const char *file) {
  if (!file) return "cdef";
  const char *base = std::strrchr(file, '/');
  std::string m = base ? base + 1 : file;
  size_t dot = m.rfind('.');
  if (dot != std::string::npos) m.erase(dot);
  return m;
}

void cdef_log_err(int msgno, const char *default_text, const cu_error_arg_t *args, uint32_t nargs,
                  const char *file, int line) {
  log_err_args(KVQD_STDERR, module_of(file).c_str(), line, KVQD_SRC_VERSION, msgno, default_text,
               args, nargs);
}

void cdef_log_rm_info_error(int code, const kvq_rminfo_err_t *err, const char *name) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, code);
  kvqd_detail_int(&d, err ? err->rre_errno : 0);
  kvqd_detail_int(&d, err ? static_cast<int32_t>(err->rre_error_line) : 0);
  kvqd_detail_int(&d, err ? static_cast<int32_t>(err->rre_error_position) : 0);
  kvqd_detail_text(&d, name, 80);
  log_error(KVQD_2610_107_ER, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf,
            d.len, 0);
}

// The internal-error entry has two data words and a text: the third word goes into the text.
[[noreturn]] void cdef_log_assert(const char *file, int line, uint32_t d1, uint32_t d2,
                                  uint32_t d3) {
  std::string text = std::to_string(d3);
  log_assert(module_of(file).c_str(), line, KVQD_SRC_VERSION, d1, d2, text.c_str());
}

[[noreturn]] void cdef_exit(int code) { kvqd_exit(code); }

void cdef_trace(int, const char *text) { trc_printf("%s", text); }
int cdef_trace_level() { return tr_level(trace_levels, TRC_CONFIG); }

// A class loaded takes the nodes of the peer domain and of the management domain (the
// records of the first two modes; the control points' record has no class maps).
void cdef_assign_nodes(kvq_resource_class_id_t id) {
  assign_nodes_to_nlms(&cluster_domain_info[0], id);
  assign_nodes_to_nlms(&cluster_domain_info[1], id);
}

void cdef_update_pnc() { update_mnpd_pnc_with_new_pd(0xFFFF); }

// The per-resource ACL tables behind the engine's ACL store, and the engine's copies of each
// bound class's lists behind the checks.
const vn_resource_handle_t *store_key(uint16_t class_id, rsrc_handle_cb *rhcb) {
  if (rhcb) return &rhcb->rh;
  rsrc_class_ctrl *cc = class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[class_id] : nullptr;
  return cc ? &cc->class_rh : nullptr;
}
int store_get(uint16_t class_id, rsrc_handle_cb *rhcb, uint32_t type, uint8_t **acl) {
  void *v = nullptr;
  if (type > 3 || acl_get_acl(class_id, store_key(class_id, rhcb), static_cast<int>(type), &v) != 0) return -1;
  *acl = static_cast<uint8_t *>(v);
  return 0;
}
int store_set(uint16_t class_id, rsrc_handle_cb *rhcb, uint32_t type, uint32_t len, const uint8_t *acl) {
  void *stored = nullptr;
  if (type > 3 || acl_set_acl(class_id, store_key(class_id, rhcb), static_cast<int>(type), len, acl + 4, &stored) != 0)
    return -1;
  std::free(stored);
  return 0;
}
void store_unset(uint16_t class_id, rsrc_handle_cb *rhcb) {
  if (rhcb) acl_unset_acl(class_id, &rhcb->rh);
}
int store_keeps(uint16_t class_id) {
  rsrc_class_ctrl *cc = class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[class_id] : nullptr;
  return cc && (cc->flags & RCC_RSRC_ACLS) ? 1 : 0;
}
uint8_t *store_empty() { return static_cast<uint8_t *>(acl_dup_empty_acl()); }
int class_acl_source(kvq_resource_class_id_t id, int kind, acl_value_t *v) {
  const uint8_t *a = rmd_class_acl(id, static_cast<uint32_t>(kind));
  if (!a) return 1;
  std::memcpy(&v->length, a, 4);
  v->bytes = a + 4;
  return 0;
}

}  // namespace

int kvqd_acl_after_load(int at_startup) {
  if (!at_startup) return acl_refresh(0);
  if (acl_refresh(0) != 0 && acl_refresh(1) != 0)
    KVQD_ASSERT_FAIL(0, 0, "acl_refresh");
  acl_load_db();
  rmd_store = {store_get, store_set, store_unset, store_keeps, store_empty};
  acl_set_class_acl_source(class_acl_source);
  return 0;
}

void kvqd_cdef_services(void) {
  cdef_services s{};
  s.log_err = cdef_log_err;
  s.log_rm_info_error = cdef_log_rm_info_error;
  s.log_assert = cdef_log_assert;
  s.exit = cdef_exit;
  s.trace = cdef_trace;
  s.trace_level = cdef_trace_level;
  s.get_rm_info = kvq_get_rm_info;
  s.free_rm_info = kvq_free_rm_info;
  s.acl_is_supported_class = acl_is_supported_class;
  s.init_obsv_lists = rvo_init_obsv_lists;
  s.free_obsv_lists = rvo_free_obsv_lists;
  s.assign_nodes = cdef_assign_nodes;
  s.acl_load = kvqd_acl_after_load;
  s.update_pnc = cdef_update_pnc;
  s.class_busy = kvqd_class_busy;
  s.move_runtime = kvqd_move_class_runtime;
  s.kvqd_flags = &kvqd_flags;
  s.dflt_act_quorum_change_proposed = dflt_act_quorum_change_proposed;
  s.dflt_act_quorum_change_complete = dflt_act_quorum_change_complete;
  cdef_set_services(s);
}
