// The daemon's services handed to the ACL layer: its error log, trace, node identifier, the
// ACL files' paths and counters.
#include <cstring>
#include <string>

#include "kvqd.h"
#include "kvqd_acl.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/root.h"

uint32_t (*acl_table_perm_hook)(uint32_t code) = nullptr;

namespace {
std::string acl_local_file, acl_installed_file;

void acl_log(const char *src, int line, int msgno, const char *dflt, const cu_error_arg_t *args, uint32_t nargs) {
  log_err_args(KVQD_STDERR, src, line, KVQD_SRC_VERSION, msgno, dflt, args, nargs);
}
void acl_trace(const char *text) { trc_printf("%s", text); }
int acl_trace_level() { return tr_level(trace_levels, TRC_SEC); }
void acl_fail(const char *what, uintptr_t v1, uintptr_t v2) {
  log_assert("kvqd_acl", 0, KVQD_SRC_VERSION, v1, v2, what);
}
uint32_t acl_table_perm(uint32_t code) { return acl_table_perm_hook ? acl_table_perm_hook(code) : 0; }
}  // namespace

// The security mechanism layer will hand each session its identity context; until then
// per-resource ACL checks of a session without one see it as unauthenticated ("none").
void kvqd_acl_services(void) {
  acl_local_file = vn::root_path("/var/vn/cfg/vnkvq.acls");
  acl_installed_file = vn::root_path("/usr/sbin/vorn/cfg/vnkvq.acls");
  kvqd_acl_services_t s{};
  s.log = acl_log;
  s.trace = acl_trace;
  s.trace_level = acl_trace_level;
  s.fail = acl_fail;
  s.table_perm = acl_table_perm;
  s.get_id_context = nullptr;
  s.class_acl = nullptr;
  s.node_id = str_node_ID;
  s.local_file = acl_local_file.c_str();
  s.installed_file = acl_installed_file.c_str();
  for (uint32_t i = 0; i + 1 < KVQD_NUM_CNTRS; ++i)
    if (std::strcmp(dcounts_labels[i], "ACL's created") == 0) {
      s.cnt_created = &daemon_cntrs[i];
      s.cnt_freed = &daemon_cntrs[i + 1];
    }
  acl_set_services(&s);
}
