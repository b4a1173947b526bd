// The peer group: the brokers of the peer domain form one group through group services. Its
// membership protocols tell this broker which peers are up and at which level, and when one
// fails or stops responding; it also carries a small state value its first member sets.
//
// Notifications carry what other brokers and group services sent: one that does not fit (a
// foreign token, an unknown protocol, an empty list, a provider that is not ours) is traced
// and dropped rather than taken as this daemon's own fault.
#define KVQD_SRC "kvqd_gsi"
#include "kvqd_gsi.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_loop.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_reg.h"
#include "kvqd_sched.h"
#include "kvqd_session.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"


gp_vs_token_t peer_group_ID = -1;
uint32_t kvqd_provider_ID;
uint32_t cur_group_state_length;
uint32_t vorn_active_version;
gsi_vote_rec_t gsi_last_vote;

namespace {

int gs_sock = -1;
int setup_attempts;
constexpr uint32_t kGroupServices = 0xffffffffu;

cluster_domain_info_t *sr() { return &cluster_domain_info[0]; }

bool own_token(gp_vs_token_t t) { return peer_group_ID >= 0 && t == peer_group_ID; }

void drop(const char *what, uint32_t v1, uint32_t v2) {
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: ignored %s (%u, %u)\n", what, v1, v2);
}

void internal(int v1, int v2, const char *what) { KVQD_LOG_ERR(KVQD_MSG_2610_218, v1, v2, what); }

// Whether send-message blocks to the node are still unsettled.
bool unsettled(uint16_t node) { return pci_unsettled(0, node) != 0; }

void recover(uint16_t node) { pci_peer_recovery(0, node, 0); }

void trace_node(const char *what, uint16_t node, const node_ID_info_t *e, uint16_t instance) {
  if (!trc_on(TRC_GSI, 0)) return;
  trc_printf("gsi: %s node=%u instance=%u status=0x%04x peers=%u\n", what, node, instance,
             e ? e->flags : 0u, sr()->nodes_up);
}

void do_init(uintptr_t retry);
void do_join(uintptr_t);

void check_cluster_id(int where) {
  kvqd_cluster_info_t info;
  get_cluster_info(&info);
  if (std::strcmp(info.cluster_id, cluster_id) != 0) {
    internal(where, 0, "check_cluster_id");
    kvqd_exit(0);
  }
}

void vote(uint32_t v, const gp_vs_state_value_t *state, uint32_t default_vote) {
  gsi_last_vote = {v, state ? 1u : 0u, default_vote};
  int rc = gp_vs_vote(peer_group_ID, v, state, nullptr, default_vote);
  if (rc != 0) internal(rc, 0, "gp_vs_vote");
}

// A member of the group that just became one: up, at its level, reported. True when it was
// not up before.
bool member_up(const gp_vs_provider_t &p) {
  const uint16_t node = p.gs_node_number;
  if (node == node_number_SR) {
    trace_node("local member", node, nullptr, p.gs_instance_number);
    return false;
  }
  node_ID_info_t *e = node_entry(sr(), node);
  if (!e) {
    // The table is older than the group: keep the peer group and the mode, say which node.
    char line[160];
    std::snprintf(line, sizeof line,
                  "kvqd: the peer group approved node %u, which the peer-domain table does not list\n", node);
    log_err_text(line);
    return false;
  }
  const bool was_up = e->flags & GSI_NODE_MEMBER;
  if (!was_up) ++sr()->nodes_up;
  e->flags = static_cast<uint16_t>((e->flags | GSI_NODE_MEMBER) & ~GSI_NODE_FAILED);
  e->dfl = p.gs_instance_number;
  if (p.gs_instance_number < GSI_INSTANCE) e->flags |= GSI_NODE_OLD_LEVEL;
  else e->flags = static_cast<uint16_t>(e->flags & ~GSI_NODE_OLD_LEVEL);
  kvq_send_node_status(0, node, nullptr);
  trc_node_status(e->node_id, e->flags, 426);
  trace_node("member up", node, e, p.gs_instance_number);
  return !was_up;
}

// A member that left, failed or stopped answering: down, then recovered now or once its
// blocks settle; its peer connection goes either way.
void member_down(uint16_t node) {
  if (node == node_number_SR) return;
  node_ID_info_t *e = node_entry(sr(), node);
  if (!e) {
    drop("departed node not in the table", node, 0);
    return;
  }
  if (e->flags & GSI_NODE_MEMBER) {
    e->flags = static_cast<uint16_t>((e->flags & ~GSI_NODE_MEMBER) | GSI_NODE_FAILED);
    if (sr()->nodes_up) --sr()->nodes_up;
    kvq_send_node_status(0, node, nullptr);
    trc_node_status(e->node_id, e->flags, 427);
  } else {
    e->flags = static_cast<uint16_t>(e->flags & ~GSI_NODE_FAILED);
  }
  if (e->flags & GSI_NODE_FAILED) {
    if (!unsettled(node)) {
      recover(node);
    } else {
      e->flags |= GSI_NODE_RECOVERY_PENDING;
    }
    pci_close_peer_conn(node | sr()->mask);
  }
  trace_node("member down", node, e, 0);
}

// This broker among the joiners: its own join, or its side of a merge joining the other.
bool among(const gp_vs_membership_t &m, uint32_t *id) {
  for (uint32_t i = 0; i < m.gs_count && m.gs_providers; ++i) {
    const gp_vs_provider_t &c = m.gs_providers[i];
    if (c.gs_node_number == node_number_SR && c.gs_instance_number == GSI_INSTANCE) {
      if (id) *id = gp_vs_provider_to_u32(c);
      return true;
    }
  }
  return false;
}

void parse_join_approve_notify(const gp_vs_approved_notification_t *n) {
  const gp_vs_proposal_t &p = n->gs_proposal;
  const bool own = kvqd_provider_ID == 0;
  uint32_t me = 0;
  const bool joining = among(p.gs_changing_providers, &me);
  if (!p.gs_changing_providers.gs_providers || p.gs_changing_providers.gs_count == 0) {
    drop("approved join without joiners", p.gs_protocol_number, own);
    return;
  }
  if (own) {
    if (!joining) {
      drop("approved join that is not ours", p.gs_protocol_number, node_number_SR);
      return;
    }
    kvqd_provider_ID = me;
  }
  // A joiner (first join or merge) takes the group as it now is: its value and every member.
  if (joining) gsi_take_group_state(p.gs_current_state_value.gs_state, p.gs_current_state_value.gs_length);
  const gp_vs_membership_t *lists[2] = {&p.gs_changing_providers, joining ? &p.gs_current_providers : nullptr};
  std::vector<uint16_t> fresh;
  for (const gp_vs_membership_t *l : lists)
    for (uint32_t i = 0; l && i < l->gs_count && l->gs_providers; ++i)
      if (member_up(l->gs_providers[i])) fresh.push_back(l->gs_providers[i].gs_node_number);
  if (own) {
    kvqd_flags |= KVQD_F_PD_ONLINE;
    if (trc_on(TRC_GSI, 0)) trc_printf("gsi: Joined peer group, provider=0x%08x\n", kvqd_provider_ID);
    kvq_check_locks(-1, 1);
    pci_init_prm_SR();
  }
  pci_sr_nodes_changed();
  // Registrations reach the nodes that came up.
  for (uint16_t node : fresh) cmdu_reg_to_new_nodes(0, node, 0);
}

void parse_failure_leave_notify(const gp_vs_approved_notification_t *n) {
  const gp_vs_proposal_t &p = n->gs_proposal;
  const gp_vs_membership_t &gone = p.gs_changing_providers;
  // Group services proposes a failure; a goodbye comes proposed by the provider that leaves.
  bool by_leaver = false;
  for (uint32_t i = 0; p.gs_protocol_type == GP_VS_LEAVE && i < gone.gs_count && gone.gs_providers; ++i)
    if (gp_vs_provider_to_u32(gone.gs_providers[i]) == p.gs_proposed_by) by_leaver = true;
  if (p.gs_proposed_by != kGroupServices && !by_leaver) {
    internal(static_cast<int>(p.gs_proposed_by), static_cast<int>(p.gs_protocol_type), "parse_failure_leave_notify");
    return;
  }
  if (!gone.gs_providers || gone.gs_count == 0) {
    drop("failure without members", p.gs_protocol_number, 0);
    return;
  }
  const bool reasons = p.gs_leave_codes && p.gs_leave_code_count == gone.gs_count;
  if (!reasons) internal(static_cast<int>(gone.gs_count), static_cast<int>(p.gs_leave_code_count), "leave reasons");
  for (uint32_t i = 0; i < gone.gs_count; ++i) {
    if (reasons && trc_on(TRC_GSI, 0))
      trc_printf("gsi: node %u left, reason %u\n", gone.gs_providers[i].gs_node_number, p.gs_leave_codes[i]);
    member_down(gone.gs_providers[i].gs_node_number);
  }
  pci_sr_nodes_changed();
}

void parse_no_response_announce(const gp_vs_announcement_notification_t *n) {
  const gp_vs_membership_t &m = n->gs_providers;
  for (uint32_t i = 0; i < m.gs_count && m.gs_providers; ++i)
    if (gp_vs_provider_to_u32(m.gs_providers[i]) == kvqd_provider_ID && kvqd_provider_ID != 0) {
      log_error(KVQD_2610_118_ER, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, nullptr, 0, 0);
      kvqd_exit(1);
    }
  for (uint32_t i = 0; i < m.gs_count && m.gs_providers; ++i) {
    const uint16_t node = m.gs_providers[i].gs_node_number;
    if (node == node_number_SR) continue;
    char line[256];
    std::snprintf(line, sizeof line, "2610-219 The peer daemon on node %s is not responding to Group Services.\n",
                  get_node_name_from_number(0, node));
    log_err_text(line);
    member_down(node);
  }
  pci_sr_nodes_changed();
}

// Outside the group while still connected: every peer that was up is down, and this broker
// is no member until its next join is approved.
void outside_group() {
  for (uint32_t node = 1; node < domain_node_count(sr()); ++node) {
    const node_ID_info_t *e = node_entry(sr(), node);
    if (e && node != node_number_SR && (e->flags & GSI_NODE_MEMBER)) member_down(static_cast<uint16_t>(node));
  }
  kvqd_provider_ID = 0;
  kvqd_flags &= ~KVQD_F_PD_ONLINE;
  pci_sr_nodes_changed();
}

// Leaving the domain: the group goes, the stand-alone checks take over.
void quit_gs() {
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: Quit GS, sock=%d\n", gs_sock);
  if (gs_sock >= 0) free_read_select(gs_sock);
  gp_vs_quit();
  gs_sock = -1;
  peer_group_ID = -1;
  kvqd_provider_ID = 0;
  kvqd_flags &= ~(KVQD_F_GS_INIT | KVQD_F_PD_ONLINE);
  get_utilization_stats();
  sched_action(sa_responsiveness_cb, 0, 120);
  kvq_send_clcfg_status();
  cci_check_sessions();
  if (kvqd_flags & KVQD_F_MN) pci_send_mn_pd_notification(0);
}

void dispatch_gs(uintptr_t) {
  int rc = gp_vs_dispatch(GP_VS_NON_BLOCKING);
  if (rc == 0) {
    if (!(kvqd_flags & KVQD_F_SR) && gs_sock >= 0) quit_gs();
    return;
  }
  if (rc == GP_VS_CONNECTION_CLOSED) {
    // The controller starts the daemon again; it joins anew.
    log_err_text("kvqd: group services ended the connection; ending\n");
    kvqd_exit(0);
  }
  KVQD_ASSERT_FAIL(rc, 0, "dispatch_gs");
}

int responsiveness_cb(const gp_vs_responsiveness_notification_t *) {
  ++daemon_cntrs[CNT_GS_RESP_CB];
  get_utilization_stats();
  log_test_default();
  shm_chk_shm_segs();
  return 1;
}

void query_cb(const gp_vs_notification_header_t *h) {
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: query notification %u\n", h ? h->gs_notification_type : 0u);
}

void learn_version(bool tell_peers) {
  gp_vs_vorn_version_t v{};
  if (gp_vs_get_vorn_active_version(&v) != 0) return;
  if (trc_on(TRC_GSI, 0))
    trc_printf("gsi: VORN Active Version, v=%d r=%d m=%d f=%d vrmf=0x%08x\n", v.gs_version, v.gs_release,
               v.gs_modification, v.gs_fix, v.gs_vrmf);
  vorn_active_version = v.gs_vrmf;
  active_dfl = vrmf_to_dfl(v.gs_vrmf);
  if (tell_peers) pci_send_vrmf_notification();
}

void do_init(uintptr_t retry) {
  ++daemon_cntrs[CNT_GS_INIT];
  if (retry) get_utilization_stats();
  const gp_vs_responsiveness_t resp = {GP_VS_PING_RESPONSIVENESS, 120, 120};
  int fd = -1;
  int rc = gp_vs_setup(20, 8, &fd, 0, &resp, 0, responsiveness_cb, gsi_error_cb, query_cb, gsi_domain_control_cb);
  if (rc == GP_VS_SOCK_CREATE_FAILED || rc == GP_VS_SOCK_INIT_FAILED || rc == GP_VS_CONNECT_FAILED) {
    if (++setup_attempts > 6) check_cluster_id(1);
    if (trc_on(TRC_GSI, 1)) trc_printf("gsi: group services not available (%d), attempt %d\n", rc, setup_attempts);
    sched_action(do_init, 1, 5.0);
    return;
  }
  if (rc != 0) {
    internal(rc, 0, "gp_vs_init");
    log_assert_no_core(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, static_cast<uintptr_t>(rc), 0, "gp_vs_init");
  }
  check_cluster_id(2);
  gs_sock = fd;
  kvqd_flags |= KVQD_F_GS_INIT;
  set_read_select(fd, static_cast<uintptr_t>(fd), dispatch_gs);
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: Initialized GS, sock=%d\n", fd);
  learn_version(retry != 0);
  do_join(0);
}

void do_join(uintptr_t) {
  ++daemon_cntrs[CNT_GS_JOIN];
  static gp_vs_group_attributes_t attrs;
  attrs = {0, 44, 0, GP_VS_BATCH_BOTH, GP_VS_N_PHASE, GP_VS_ONE_PHASE, GP_VS_VOTE_REJECT, 3, 60, 30,
           peer_group_name, nullptr};
  gp_vs_join_request_t req{};
  req.gs_group_attributes = &attrs;
  req.gs_instance_number = GSI_INSTANCE;
  req.gs_group_name = peer_group_name;
  req.gs_n_phase_cb = gsi_nphase_cb;
  req.gs_approved_cb = gsi_approve_cb;
  req.gs_rejected_cb = gsi_reject_cb;
  req.gs_announcement_cb = gsi_announce_cb;
  req.gs_merge_cb = gsi_merge_cb;
  gp_vs_token_t tok = -1;
  int rc = gp_vs_join(&tok, &req);
  if (rc != 0) KVQD_ASSERT_FAIL(rc, 0, "gp_vs_join");
  peer_group_ID = tok;
  if (trc_on(TRC_GSI, 0))
    trc_printf("gsi: Requested join to peer group, attempt number %d\n", static_cast<int>(daemon_cntrs[CNT_GS_JOIN]));
}

}  // namespace

// ---- the state value ---------------------------------------------------------------------

extern char CDB_version[33];

void gsi_take_group_state(const void *value, uint32_t length) {
  std::memset(cur_group_state, 0, sizeof cur_group_state);
  if (!value) length = 0;
  if (length > sizeof cur_group_state) length = sizeof cur_group_state;
  if (length) std::memcpy(cur_group_state, value, length);
  cur_group_state_length = length;
}

void gsi_group_state_texts(char pinst[6], char cdb[33]) {
  // Fields of a value another broker proposed: each text ends inside its field.
  std::memcpy(pinst, cur_group_state + 4, 5);
  pinst[5] = '\0';
  std::memcpy(cdb, cur_group_state + 9, 32);
  cdb[32] = '\0';
}

void gsi_make_state_value(unsigned char out[GSI_STATE_LEN]) {
  std::memset(out, 0, GSI_STATE_LEN);
  out[0] = 1;  // version
  out[1] = 1;  // last requested change
  char num[8];
  std::snprintf(num, sizeof num, "%0*d", 4, node_number_SR % 10000);
  std::memcpy(out + 4, num, 4);
  // The class-definition version, cut to fit its field with its NUL.
  std::memcpy(out + 9, CDB_version, strnlen(CDB_version, 31));
}

// ---- group callbacks ---------------------------------------------------------------------

void gsi_nphase_cb(const gp_vs_n_phase_notification_t *n) {
  if (!n || n->gs_header.gs_notification_type != GP_VS_N_PHASE_NOTIFICATION || !own_token(n->gs_header.gs_token)) {
    drop("n-phase notification", n ? n->gs_header.gs_notification_type : 0, n ? static_cast<uint32_t>(n->gs_header.gs_token) : 0);
    return;
  }
  const gp_vs_proposal_t &p = n->gs_proposal;
  switch (p.gs_protocol_type) {
    case GP_VS_JOIN: {
      if (kvqd_provider_ID == 0) {
        const gp_vs_state_value_t &cur = p.gs_current_state_value;
        const bool empty = !cur.gs_state || cur.gs_length == 0 || static_cast<const uint8_t *>(cur.gs_state)[0] == 0;
        if (empty) {
          static unsigned char mine[GSI_STATE_LEN];
          gsi_make_state_value(mine);
          const gp_vs_state_value_t sv = {GSI_STATE_LEN, mine};
          vote(GP_VS_VOTE_APPROVE, &sv, GP_VS_NULL_VOTE);
        } else {
          vote(GP_VS_VOTE_APPROVE, nullptr, GP_VS_NULL_VOTE);
        }
        return;
      }
      // A member: every joiner must be in this node's table and have nothing outstanding here.
      uint32_t not_ready = 0;
      const gp_vs_membership_t &j = p.gs_changing_providers;
      for (uint32_t i = 0; i < j.gs_count && j.gs_providers; ++i) {
        const uint16_t node = j.gs_providers[i].gs_node_number;
        if (!node_entry(sr(), node) || unsettled(node)) {
          ++not_ready;
          if (trc_on(TRC_GSI, 0)) trc_printf("gsi: joining node %u is not ready\n", node);
        }
      }
      vote(not_ready ? GP_VS_VOTE_REJECT : GP_VS_VOTE_APPROVE, nullptr, GP_VS_NULL_VOTE);
      return;
    }
    case GP_VS_FAILURE_LEAVE:
    case GP_VS_LEAVE:
      vote(GP_VS_VOTE_APPROVE, nullptr, GP_VS_VOTE_APPROVE);
      return;
    case GP_VS_CHANGE_STATE_VALUE:
      // No broker proposes one; whoever does gets its value, which nothing here reads back.
      vote(GP_VS_VOTE_APPROVE, nullptr, GP_VS_VOTE_APPROVE);
      return;
    default:
      vote(GP_VS_VOTE_REJECT, nullptr, GP_VS_NULL_VOTE);
  }
}

void gsi_approve_cb(const gp_vs_approved_notification_t *n) {
  if (!n || n->gs_header.gs_notification_type != GP_VS_APPROVED_NOTIFICATION || !own_token(n->gs_header.gs_token)) {
    drop("approved notification", n ? n->gs_header.gs_notification_type : 0, 0);
    return;
  }
  switch (n->gs_proposal.gs_protocol_type) {
    case GP_VS_JOIN: parse_join_approve_notify(n); break;
    case GP_VS_FAILURE_LEAVE:
    case GP_VS_LEAVE: parse_failure_leave_notify(n); break;
    case GP_VS_CHANGE_STATE_VALUE: break;
    default: drop("approved protocol", n->gs_proposal.gs_protocol_type, 0);
  }
}

void gsi_reject_cb(const gp_vs_rejected_notification_t *n) {
  if (!n || !own_token(n->gs_header.gs_token)) {
    drop("rejected notification", n ? n->gs_header.gs_notification_type : 0, 0);
    return;
  }
  const uint32_t type = n->gs_proposal.gs_protocol_type;
  if (type == GP_VS_JOIN && kvqd_provider_ID == 0) {
    if (trc_on(TRC_GSI, 0)) trc_printf("gsi: join to peer group rejected, summary=0x%x\n", n->gs_summary_code);
    sched_action(do_join, 0, 15.0);
  } else if (type == GP_VS_JOIN && among(n->gs_proposal.gs_changing_providers, nullptr)) {
    // This broker's side of a merge was refused (a member still had blocks to it unsettled):
    // group services holds it outside the group now. Its peers count as gone, and it joins
    // again as a newcomer.
    log_err_text("kvqd: the peer group refused this node's side of a merge; joining again\n");
    outside_group();
    sched_action(do_join, 0, 15.0);
  } else if (type == GP_VS_CHANGE_STATE_VALUE && n->gs_proposal.gs_proposed_by != kvqd_provider_ID) {
    if (trc_on(TRC_GSI, 0)) trc_printf("gsi: state value change rejected\n");
  }
}

void gsi_announce_cb(const gp_vs_announcement_notification_t *n) {
  if (!n || !own_token(n->gs_header.gs_token)) {
    drop("announcement", n ? n->gs_header.gs_notification_type : 0, 0);
    return;
  }
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: announcement 0x%x, %u providers\n", n->gs_summary_code, n->gs_providers.gs_count);
  if (n->gs_summary_code & (GP_VS_PROVIDER_IS_SLOW | GP_VS_PROVIDER_NOT_RESPONDING)) parse_no_response_announce(n);
}

void gsi_merge_cb(const gp_vs_merge_notification_t *n) {
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: merge notification, protocol %u\n", n ? n->gs_proposal.gs_protocol_number : 0u);
}

void gsi_error_cb(const gp_vs_delayed_error_notification_t *n) {
  if (!n) return;
  if (n->gs_request_type == GP_VS_JOIN_REQUEST) {
    // Our provider id is still known to the group (15), or the join failed otherwise: again
    // in 15 seconds either way, so a broker never stays outside its group.
    if (n->gs_return_code != GP_VS_DUPLICATE_INSTANCE_NUMBER) internal(static_cast<int>(n->gs_return_code), 0, "gsi_error_cb");
    if (kvqd_provider_ID == 0) sched_action(do_join, 0, 15.0);
    return;
  }
  drop("delayed error", n->gs_request_type, n->gs_return_code);
}

void gsi_domain_control_cb(const gp_vs_domain_control_notification_t *n) {
  if (!n || n->gs_header.gs_notification_type != GP_VS_DOMAIN_CONTROL_NOTIFICATION) {
    drop("connection notification", n ? n->gs_header.gs_notification_type : 0, 0);
    return;
  }
  if (n->gs_domain_control_type != 3 || n->gs_active_version <= vorn_active_version) return;
  const uint16_t old_dfl = active_dfl;
  vorn_active_version = n->gs_active_version;
  active_dfl = vrmf_to_dfl(n->gs_active_version);
  if (trc_on(TRC_GSI, 0)) trc_printf("gsi: active version now 0x%08x, level %u\n", vorn_active_version, active_dfl);
  cmdu_redrive_SR_global_regs(old_dfl, active_dfl);
  pci_send_vrmf_notification();
}

void gsi_init_pgs(void) {
  do_init(0);
}

void gsi_reset(void) {
  peer_group_ID = -1;
  kvqd_provider_ID = 0;
  gs_sock = -1;
  setup_attempts = 0;
  gsi_take_group_state(nullptr, 0);
  gsi_last_vote = {};
}

// Tests feed notifications for this token.
void gsi_test_set_token(gp_vs_token_t t) { peer_group_ID = t; }
