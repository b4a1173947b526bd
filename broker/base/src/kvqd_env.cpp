// kvqd_env: the daemon's run-time directories, node identity, cluster modes, host names and
// the environment it hands to the heartbeat and peer-messaging libraries. Runs once at start.
#define KVQD_SRC "kvqd_env"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_platform.h"
#include "kvqd_trc.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/root.h"

// Fills the daemon's start-up globals: node and cluster identity, host names, mode flags, service
// port and the heartbeat socket variable. mk_vq_dirs makes the directories, and env_set does the
// rest in a fixed order, because the port and socket steps at its end test flags and use the
// cluster ID set before them. Failing to read the node ID or cluster information ends the process
// through log_assert, while a missing service entry just turns remote connections off.
const char *const dirpaths[3] = {KVQD_LCK_DIR, KVQD_SOC_DIR, KVQD_LOG_DIR};
uint64_t node_ID;
// Exactly "0x", 16 hex digits and the terminator: 2 + 16 + 1.
char str_node_ID[19];
const char str_LOCALHOST[] = "LOCALHOST";
int str_node_ID_LOCALHOST_len_diff;
uint16_t node_number_SR;
char str_node_number_SR[12];
char cluster_id[64];
char cluster_name[64];
uint64_t internal_cluster_id;
char offline_cluster_name[64];
char offline_cluster_id[64];
uint64_t offline_internal_cluster_id;
char *local_node_names[2];
char *pd_name_sub;
uint16_t daemon_port_number;
uint64_t daemon_incarnation;

namespace {
// The library's error text of the thread's current error, for an assertion.
[[noreturn]] void assert_with_error(const char *src, int line, int rc) {
  cu_error_t *err = nullptr;
  char *msg = nullptr;
  cu_get_error_1(&err);
  if (err) cu_get_errmsg_1(err, &msg);
  // Copied before the library's message is released, because log_assert needs the text afterwards.
  // With no error or no message the text is empty, and the assertion record then says "no data".
  std::string text = msg ? msg : "";
  if (msg) cu_rel_errmsg_1(msg);
  if (err) cu_rel_error_1(err);
  log_assert(src, line, KVQD_SRC_VERSION, static_cast<uintptr_t>(rc), 0, text.c_str());
}

// Copies whole arrays, so each pair must stay the same size; env_set terminates the sources first.
void save_offline_cluster_info() {
  std::memcpy(offline_cluster_name, cluster_name, sizeof cluster_name);
  std::memcpy(offline_cluster_id, cluster_id, sizeof cluster_id);
  offline_internal_cluster_id = internal_cluster_id;
}
}  // namespace

void mk_vq_dirs(void) {
  for (const char *d : dirpaths) {
    std::string p = vn::root_path(d);
    // A directory that can already be written and searched is left alone. EEXIST from the creation
    // is accepted too, so one that appears between the check and the creation does not stop the
    // start.
    if (access(p.c_str(), W_OK | X_OK) == 0) continue;
    if (vn_root_mkdirs(d, 0755) != 0 && errno != EEXIST) {
      KVQD_SYSCALL_ERR("mkdir", errno);
      kvqd_exit(1);
    }
  }
}

void get_cluster_info(kvqd_cluster_info_t *info) {
  int rc = kvqd_cu_get_cluster_info(info);
  if (rc != 0) assert_with_error(KVQD_SRC, __LINE__, rc);
}

int kvqd_rsrc_id_words(const char *text, uint32_t words[3]) {
  return kvqd_cu_rsrc_id_from_string(text, words) == 0 ? 0 : -1;
}

void get_daemon_port_number(void) {
  struct servent *se = getservbyname("kvq", "tcp");
  if (!se) {
    // Without a "kvq" tcp entry in the services database the daemon runs on without remote
    // connections, and the port number keeps its earlier value.
    kvqd_flags &= ~KVQD_F_REMOTE;
    return;
  }
  // Held in network byte order, as getservbyname returns it: port 1000 (0x03E8) reads as 0xE803 on
  // a little-endian machine. Convert with ntohs before printing or comparing.
  daemon_port_number = static_cast<uint16_t>(se->s_port);
  if (trc_on(TRC_INIT, 0)) trc_printf("init: port=%d\n", ntohs(daemon_port_number));
}

void env_set(int ffdc_rc) {
  if (cu_get_node_id_1(&node_ID) != 0) assert_with_error(KVQD_SRC, __LINE__, -1);
  kvqd_cluster_info_t ci;
  get_cluster_info(&ci);
  node_number_SR = static_cast<uint16_t>(ci.node_number);
  // Reads the full size of the destination, so the arrays in ci must be at least as long as these
  // globals.
  std::memcpy(cluster_id, ci.cluster_id, sizeof cluster_id);
  std::memcpy(cluster_name, ci.cluster_name, sizeof cluster_name);
  // Forces termination, since both are used as C strings from here on.
  cluster_id[sizeof cluster_id - 1] = cluster_name[sizeof cluster_name - 1] = '\0';
  // The name "IW" leaves the SR flag as it was and skips the internal ID and the offline copies.
  if (std::strcmp(cluster_name, "IW") != 0) {
    kvqd_flags |= KVQD_F_SR;
    uint32_t w[3];
    // The ID is taken when the text parses and the top bit of the third word is set; words 1, 2,
    // 0x80000000 give 0x0000000100000002. Otherwise internal_cluster_id is not changed. The parse
    // is tested first because w is uninitialised until it succeeds.
    if (kvqd_rsrc_id_words(cluster_id, w) == 0 && (w[2] & 0x80000000u))
      internal_cluster_id = (static_cast<uint64_t>(w[0]) << 32) | w[1];
    save_offline_cluster_info();
  }
  std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", static_cast<unsigned long long>(node_ID));
  // The ID text has 18 characters and "LOCALHOST" 9, so the difference is 9.
  int diff = static_cast<int>(std::strlen(str_node_ID)) - static_cast<int>(std::strlen(str_LOCALHOST));
  str_node_ID_LOCALHOST_len_diff = diff < 0 ? 0 : diff;
  std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%d", node_number_SR);

  // The mere presence of these files switches the modes on; their contents are not read here.
  if (access(vn::root_path(KVQD_ISDD_FILE).c_str(), F_OK) == 0) kvqd_flags |= KVQD_F_DD;
  if (access(vn::root_path(KVQD_MCPTBL_FILE).c_str(), F_OK) == 0) kvqd_flags |= KVQD_F_MN;

  char host[256];
  if (gethostname(host, sizeof host) != 0) std::snprintf(host, sizeof host, "LOCAL");
  // gethostname may leave a truncated name without a terminator.
  host[sizeof host - 1] = '\0';
  local_node_names[0] = strdup(host);
  const char *dot = std::strchr(host, '.');
  // The short name ends before the first dot: "n1.example.org" gives "n1". A name without a dot
  // leaves this entry null, so users must test it.
  local_node_names[1] = dot ? strndup(host, static_cast<size_t>(dot - host)) : nullptr;
  // Three extra bytes for the two angle brackets and the terminator: "n1" needs 5 for "<n1>".
  size_t sub_len = std::strlen(host) + 3;
  pd_name_sub = static_cast<char *>(std::malloc(sub_len));
  std::snprintf(pd_name_sub, sub_len, "<%s>", host);

  trc_enable();
  if (trc_on(TRC_INIT, 0)) {
    // Required wins if both policy flags are set.
    const char *policy = (kvqd_flags & KVQD_F_MSG_REQUIRED)   ? "Required"
                         : (kvqd_flags & KVQD_F_MSG_DISABLED) ? "Disabled"
                                                              : "Enabled";
    trc_printf(
        "init: Node ID/Number=0x%016llx/%d, PID=%d, clusterID=%s\n      internal cluster ID = "
        "0x%016llx\n      local node names are \"%s\" and \"%s\"\n      peer group name is "
        "\"%s\"\n      cluster modes SR=%c DD=%c MN=%c\n      remote connections %s\n      msg "
        "authent policy is %s\n      FFDC init return code is %d\n      pci_reserved_udp_soc is "
        "%d\n      shm segment allocation unit is %d\n",
        static_cast<unsigned long long>(node_ID), node_number_SR, static_cast<int>(getpid()),
        cluster_id, static_cast<unsigned long long>(internal_cluster_id), local_node_names[0],
        local_node_names[1] ? local_node_names[1] : "", peer_group_name,
        (kvqd_flags & KVQD_F_SR) ? 'Y' : 'N', (kvqd_flags & KVQD_F_DD) ? 'Y' : 'N',
        (kvqd_flags & KVQD_F_MN) ? 'Y' : 'N',
        (kvqd_flags & KVQD_F_REMOTE) ? "accepted" : "not accepted", policy, ffdc_rc,
        pci_reserved_udp_soc, shm_alloc_size);
    if (daemon_locale_info)
      tr_record_data_1(KVQD_TRC_COMP, 0x10, 1, daemon_locale_info,
                       static_cast<unsigned>(daemon_locale_info_len));
  }
  // Runs after the trace record above, which therefore shows the remote setting before this lookup
  // can clear it.
  if (kvqd_flags & KVQD_F_REMOTE) get_daemon_port_number();
  if (kvqd_flags & KVQD_F_SR) {
    std::string v = "HB_SERVER_SOCKET=" + vn::root_path("/var/vn/" + std::string(cluster_id) +
                                                       "/soc/vntpvs/server_socket");
    // putenv keeps the pointer instead of copying the string, so the buffer must outlive v and
    // must not be freed or reused.
    char *env = strdup(v.c_str());  // stays in the environment
    putenv(env);
    if (trc_on(TRC_INIT, 0)) trc_printf("init: %s\n", env);
  }
}
