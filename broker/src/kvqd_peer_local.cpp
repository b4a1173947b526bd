// Single-node stand-in for the peer layer, domain tables and group services: this node is in
// no peer or management domain. The ACLs are the real layer (broker/acl), given the daemon's
// log, trace, node identifier and file paths here. Only the peer-messaging port
// reservation and its data sink are real, as the daemon reserves the port whatever its domain.
// The hooks the class-definition loader calls into the command engine, the manager definition
// files and the domain layer are here too, with the behaviour of a node that has none of them.
#define KVQD_SRC "kvqd_peer_local"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kvqd.h"
#include "kvqd_env.h"
#include "vn/root.h"
#include "kvqd_err.h"
#include "kvqd_peer.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

int pci_reserved_udp_soc = -1;
namespace {
unsigned char *sink_buf;
}  // namespace

int pci_reserve_port(int *err) {
  struct servent *se = getservbyname("kvq", "udp");
  if (!se) return 1;
  int port = se->s_port;  // network order already
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return 2;
  }
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = static_cast<in_port_t>(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return 3;
    *err = e;
    return 4;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pci_reserved_udp_soc = fd;
  sink_buf = static_cast<unsigned char *>(std::malloc(64));
  return 0;
}

void pci_data_sink(uintptr_t fd) {
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  unsigned char scratch[64];
  ssize_t n = recvfrom(static_cast<int>(fd), sink_buf ? sink_buf : scratch, 64, 0,
                       reinterpret_cast<sockaddr *>(&from), &len);
  if (n < 0) return;
  ++daemon_cntrs[CNT_DATA_SINK];
  if (trc_on(TRC_PCI, 2)) {
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    trc_printf("pci: data sink %s:%d\n", addr, ntohs(from.sin_port));
  }
}


// No domain tables on a single node: each loader finds none and clears its mode bit.
void dcfg_init_sr_domain(void) { kvqd_flags &= ~KVQD_F_SR; }
void dcfg_init_dd_domain(void) { kvqd_flags &= ~KVQD_F_DD; }
void dcfg_init_mn_domain(void) { kvqd_flags &= ~KVQD_F_MN; }


void gsi_init_pgs(void) {}
void pci_init_prm_DM(void) {}
void pci_send_to_node(void) {}
void pci_packet_rsp(void *) {}
void pci_unsuspend_nodes(void) {}
void pci_send_mn_pd_notification(int) {}

// A single node has no peer to send to: the sender finds no node table and never gets here.
// Weak, so that a test double of the peer layer links its own.
__attribute__((weak)) void pci_enqueue_smb(struct send_msg_blk *smb) {
  log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, reinterpret_cast<uintptr_t>(smb), 0,
             "no peer node");
}
__attribute__((weak)) int pci_no_node_error_subdivided(struct send_msg_blk *smb) {
  log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, reinterpret_cast<uintptr_t>(smb), 0,
             "no peer node");
  return 0;
}

int dcfg_request(int type, int, const char *) {
  if (type < 0 || type > 8) return 1;
  if (daemon_busy(0)) return 2;
  return 5;  // this node has no domain role that a table could belong to
}

cluster_domain_info_t cluster_domain_info[3];
uint16_t node_number_DD;
uint16_t hop_count_SR;
uint16_t active_dfl;
unsigned char cur_group_state[4 + 2 * 33];

void init_cluster_domain_info(void) {
  static const uint32_t masks[3] = {0, 0x10000000, 0x20000000};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memset(&cluster_domain_info[i], 0, sizeof cluster_domain_info[i]);
    cluster_domain_info[i].mode = i;
    cluster_domain_info[i].mask = masks[i];
  }
}


// ---- ACL services ----------------------------------------------------------------------------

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

// ---- class-definition loader hooks ---------------------------------------------------------

// The node-list maps and the preferred-node cache live in the command library; without it (the
// daemon core's own tests) no class has either.
void (*assign_nodes_to_nlms_hook)(cluster_domain_info_t *, kvq_resource_class_id_t) = nullptr;
void (*update_mnpd_pnc_with_new_pd_hook)(uint16_t) = nullptr;
void assign_nodes_to_nlms(cluster_domain_info_t *cdi, kvq_resource_class_id_t id) {
  if (assign_nodes_to_nlms_hook) assign_nodes_to_nlms_hook(cdi, id);
}
void update_mnpd_pnc_with_new_pd(uint16_t pd_index) {
  if (update_mnpd_pnc_with_new_pd_hook) update_mnpd_pnc_with_new_pd_hook(pd_index);
}
// A class is never busy here. Its run-time state (handle records, maps) belongs to the command
// library, which the daemon hooks in; without it a class has none to hand over on a reload.
int kvqd_class_busy(rsrc_class_ctrl *) { return 0; }
void (*move_class_runtime_hook)(rsrc_class_ctrl *, rsrc_class_ctrl *) = nullptr;
void kvqd_move_class_runtime(rsrc_class_ctrl *to, rsrc_class_ctrl *from) {
  if (move_class_runtime_hook) move_class_runtime_hook(to, from);
}
