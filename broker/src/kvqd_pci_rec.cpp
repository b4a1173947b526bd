// Peers coming and going, and what a managed node tells its management servers: the library's
// node events, the recovery of everything outstanding for a lost node, the closing of its peer
// connection, the peer-domain notifications (kinds 5 and 6) and the code-level notification
// (kind 7) with their receivers on the server. The peer connections of all three domains live
// here. Everything a peer sends is read through the bounded reader; a message that does not fit
// is counted and dropped, never the daemon's end.
#define KVQD_SRC "kvqd_pci_rec"
#include "kvqd_pci_rec.h"

#include <algorithm>
#include <span>
#include <cstring>
#include <string>
#include <array>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_gsi.h"
#include "kvqd_kvq.h"
#include "kvqd_mnpd.h"
#include "kvqd_pcdef.h"
#include "kvqd_pci.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "kvqd_sched.h"
#include "kvqd_smb.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

pci_rec_stats_t pci_rec_stats = {};

namespace {

enum : int { kCntLccbFreed = 17 };
constexpr uint32_t kTokenBits[3] = {0, PRM_TOKEN_DD, PRM_TOKEN_MN};
constexpr uint32_t kScopeBits = 0xE0000000u;
constexpr uint32_t kScopeOf[3] = {SCOPE_PD, SCOPE_DM, 0};
constexpr size_t kHdr = PEER_HDR_LEN;
constexpr size_t kIdRoom = 3992;  // a notification packet's room for identifiers and name

// Never destroyed: the connections stay reachable until the process ends.
std::array<std::vector<log_conn_cb_t *>, 3> &conns = *new std::array<std::vector<log_conn_cb_t *>, 3>();

int domain_of(uint32_t token) { return (token & PRM_TOKEN_DD) ? 1 : (token & PRM_TOKEN_MN) ? 2 : 0; }
uint32_t number_of(uint32_t token) { return token & ~(PRM_TOKEN_DD | PRM_TOKEN_MN); }
node_ID_info_t *entry_of(int domain, uint32_t node) { return node_entry(domain_entry(domain), node); }

void drop(const char *why, uint32_t node, int domain) {
  ++pci_rec_stats.dropped;
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: message of node %u domain %d dropped: %s\n", node, domain, why);
}

void lib_failed(const char *call, int rc, uint32_t token) {
  ++pci_state.lib_errors;
  KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, pci_prm.err ? *pci_prm.err : 0, call);
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: %s for token 0x%08x gave %d\n", call, token, rc);
}

void set_flags(node_ID_info_t *e, uint16_t set, uint16_t clear) {
  e->flags = static_cast<uint16_t>((e->flags & ~clear) | set);
}

// The engine's node-status report by domain (0 peer domain, 1 managed nodes, 2 servers).
void report(int domain, const node_ID_info_t *e, uint32_t trace_point) {
  kvq_send_node_status(domain, e->node_number, nullptr);
  trc_node_status(e->node_id, e->flags, trace_point);
  if (trc_on(TRC_PCI, 0))
    trc_printf("pci: node %u of domain %d status 0x%04x level %u\n", e->node_number, domain, e->flags, e->dfl);
}

const mn_peer_entry_t *record_of(uint32_t node) {
  return mn_peer_entry_array && node < mn_peer_entry_count && mn_peer_entry_array[node].pd
             ? &mn_peer_entry_array[node]
             : nullptr;
}

// A managed node is in no peer domain (any more): its resources leave the registrations, the
// redirects waiting for it run now, its record goes with the remote handles of a domain whose
// last member it was, and the registrations follow the changed domains. Its own report
// (`own_report`) leaves it speaking for itself.
void drop_record(uint16_t node, bool own_report) {
  const node_ID_info_t *e = entry_of(1, node);
  const mn_peer_entry_t *rec = record_of(node);
  if (rec) {
    reg_remove_node_rh_from_event_rsrc_list(1, node, e ? e->node_id : 0, 0);
    sched_execute_action_now(cmdu_scheduled_redirect, cmdu_check_sched_redirect, node);
  }
  const uint16_t pd_id = rec ? rec->pd->id : 0;
  uint32_t freed = 0;
  mn_peer_entry_t *left = dcfg_rm_mn_in_pd(node, &freed);
  if (own_report && left) left->flags |= MN_PEER_REPORTED;
  if (freed) cmdu_clean_remote_rh_key(0, 0, pd_id);
  if (rec) cmdu_redo_reg_ptb(1, 0);
}

// ---- peer connections -----------------------------------------------------------------------

const char *local_name(int domain) {
  const char *n = cluster_domain_info[domain].local_name;
  return n ? n : Unknown_Node_Name;
}

log_conn_cb_t *new_conn(int domain, uint16_t node) {
  auto *lc = new log_conn_cb_t{};
  lc->eye_catcher = LCCB_EYE;
  lc->flags = LCCB_F_REMOTE;
  lc->socket = -1;
  lc->peer_node = node;
  // In the index with the client sessions: the status report and the walks over every
  // session's registrations find it there.
  lc->index = save_ptr_get_index(&idxctrl_log_conn_cb, lc);
  lc->unique = next_unique_sequence_number();
  lc->domain_info = &cluster_domain_info[domain];
  lc->cmd_list = {&lc->cmd_list, &lc->cmd_list};
  lc->reg_list = {&lc->reg_list, &lc->reg_list};
  // The session's node name is the one its errors name: in the peer domain this node's, as
  // every session of the domain; a management-domain peer's none; a control point's its own.
  lc->node_name = Unknown_Node_Name;
  update_session_node_name(lc, domain, local_name(domain));
  return lc;
}

// Out of the index; a closed connection may have left it already, and its slot may be another's.
void drop_index(log_conn_cb_t *lc) {
  if (idx_lookup(idxctrl_log_conn_cb, lc->index) == lc) remove_ptr_for_index(&idxctrl_log_conn_cb, lc->index);
}

// The connection's memory: replies nobody will send, its index, the record.
void release_conn(log_conn_cb_t *lc) {
  if (lc->reply_cur) free_xcb(lc->reply_cur);
  lc->reply_cur = nullptr;
  free_xcb_queue(&lc->replies);
  drop_index(lc);
  lc->eye_catcher = 0;
  delete lc;
  ++daemon_cntrs[kCntLccbFreed];
}

// ---- notifications --------------------------------------------------------------------------

struct PdState {
  uint16_t state = 0;  // 0 none, 1 online, 2 offline
  std::string name;
  uint64_t id = 0;
};

PdState sender_state() {
  PdState s;
  if ((kvqd_flags & KVQD_F_SR) && (kvqd_flags & KVQD_F_PD_ONLINE)) {
    s.state = 1;
    s.name = cluster_name;
    s.id = internal_cluster_id;
  } else if (offline_internal_cluster_id) {
    s.state = 2;
    s.name = offline_cluster_name;
    s.id = offline_internal_cluster_id;
  }
  if (s.id == 0) s = PdState{};
  return s;
}

// Every node identifier of this node's peer domain (its own among them).
std::vector<uint64_t> domain_ids() {
  std::vector<uint64_t> ids;
  const cluster_domain_info_t *d = domain_entry(0);
  for (uint32_t n = 1; n < domain_node_count(d); ++n)
    if (const node_ID_info_t *e = node_entry(d, n); e && e->node_number) ids.push_back(e->node_id);
  if (std::find(ids.begin(), ids.end(), node_ID) == ids.end()) ids.push_back(node_ID);
  return ids;
}

}  // namespace

// ---- the peer-connection table ---------------------------------------------------------------

log_conn_cb_t *pci_peer_conn(int domain, uint16_t node) {
  if (domain < 0 || domain > 2 || node == 0) return nullptr;
  std::vector<log_conn_cb_t *> &v = conns[domain];
  if (node >= v.size()) v.resize(node + 1u, nullptr);
  if (!v[node]) v[node] = new_conn(domain, node);
  return v[node];
}

log_conn_cb_t *pci_peer_conn_find(int domain, uint16_t node) {
  if (domain < 0 || domain > 2 || node >= conns[domain].size()) return nullptr;
  return conns[domain][node];
}

int pci_peer_conn_domain(const log_conn_cb_t *lc) {
  for (int d = 0; d < 3; ++d)
    if (lc && lc->peer_node < conns[d].size() && conns[d][lc->peer_node] == lc) return d;
  return -1;
}

void pci_peer_conn_free(log_conn_cb_t *lc) {
  if (!lc) return;
  const int d = pci_peer_conn_domain(lc);
  if (d >= 0) conns[d][lc->peer_node] = nullptr;
  release_conn(lc);
}

void pci_peer_conn_reset(void (*each)(log_conn_cb_t *)) {
  for (std::vector<log_conn_cb_t *> &v : conns) {
    for (log_conn_cb_t *lc : v)
      if (lc) {
        if (each) each(lc);
        release_conn(lc);
      }
    v.clear();
  }
}

// ---- queuing a message -----------------------------------------------------------------------

send_msg_blk_t *pci_queue_message(int domain, uint16_t node, uint8_t kind,
                                  const std::vector<std::vector<uint8_t>> &payloads, bool separate, bool response) {
  if (domain < 0 || domain > 2 || node == 0 || node >= cluster_domain_info[domain].node_count || payloads.empty())
    return nullptr;
  send_msg_blk_t *s = alloc_smb(0);
  s->flags = response ? SMB_F_RESPONSES : 0;
  s->node = node;
  s->domain = static_cast<uint16_t>(domain);
  const auto n = static_cast<uint16_t>(payloads.size());
  uint16_t k = 0;
  for (const std::vector<uint8_t> &pl : payloads) {
    const auto len = static_cast<uint32_t>(kHdr + pl.size());
    xmit_cb_t *x = alloc_xcb(&s->chain, 1, static_cast<int>(len), 0);
    x->kind = XCB_TOPEER;
    x->owner = s;
    x->slots_used = 1;
    x->slots[0].length = len;
    x->total_length = len;
    ++s->packets;
    ++k;
    auto *b = static_cast<uint8_t *>(x->slots[0].buf);
    put_peer_msg_hdr(b, kind, s->seq, s->index, separate ? 1 : k, separate ? 1 : n, static_cast<uint32_t>(pl.size()),
                     0, 0, 0);
    if (!pl.empty()) std::memcpy(b + kHdr, pl.data(), pl.size());
  }
  pci_enqueue_smb(s);
  return s;
}

// ---- node events -----------------------------------------------------------------------------

void pci_node_event(uint32_t token, int reason) {
  const int domain = domain_of(token);
  const uint32_t n = number_of(token);
  node_ID_info_t *e = entry_of(domain, n);
  if (!e || n == 0) {
    drop("event of a node outside the tables", n, domain);
    return;
  }
  cluster_domain_info_t *d = domain_entry(domain);
  switch (reason) {
    case PRM_RSN_REACHABLE: {
      if (e->flags & (PCI_NF_UP | PCI_NF_WAITING)) return;  // told twice: once counted
      uint8_t info[64] = {};
      const int rc = pci_prm.remote_token ? pci_prm.remote_token(token, info) : -1;
      if (rc == 0) {
        uint16_t level = 0;
        vn::Reader(info, sizeof info, vn::host_order()).u16(level);
        e->dfl = level;
      } else if (pci_prm.remote_token) {
        // The table's level stands; the library's answer is logged, not the daemon's end.
        lib_failed("PrmDRCGetRemoteToken", rc, token);
      }
      if (e->dfl < 16) set_flags(e, PCI_NF_OLD_PEER, 0);
      else set_flags(e, 0, PCI_NF_OLD_PEER);
      if (domain == 1 && e->dfl > 8) {
        set_flags(e, PCI_NF_WAITING, 0);
        trc_node_status(e->node_id, e->flags, 420);
      } else {
        set_flags(e, PCI_NF_UP, 0);
        report(domain, e, domain == 1 ? 419 : 426);
      }
      ++d->nodes_up;
      if (domain == 1) {
        // A peer this old reports no address states: its addresses follow the node.
        if (e->dfl < 7) {
          dm_status_set_all(static_cast<uint16_t>(n), 1);
          kvq_send_ip_status(static_cast<int>(n), nullptr, nullptr);
        }
        if (e->dfl < 9) {
          drop_record(static_cast<uint16_t>(n), false);
          cmdu_reg_to_new_nodes(1, static_cast<uint16_t>(n), 0);
        }
      } else if (domain == 2) {
        pci_send_mn_pd_notification(static_cast<int>(n));
        pci_send_class_list(static_cast<uint16_t>(n));
      }
      return;
    }
    case PRM_RSN_LOST:
    case PRM_RSN_LOST_SUSPEND:
    case PRM_RSN_LOST_SUSPEND2: {
      const bool was_reachable = e->flags & (PCI_NF_UP | PCI_NF_WAITING);
      const bool was_up = e->flags & PCI_NF_UP;
      set_flags(e, 0, PCI_NF_UP | PCI_NF_WAITING | PCI_NF_NOTIFIED | PCI_NF_HEARD);
      if (was_reachable && d->nodes_up) --d->nodes_up;
      report(domain, e, domain == 1 ? 421 : 427);
      if (domain == 1) {
        // Its membership stays on record, offline, until it reports again.
        const mn_peer_entry_t *rec = record_of(n);
        if (was_up && rec && rec->member == n) {
          const std::string name = rec->pd->name;
          const uint64_t cid = rec->pd->internal_cluster_id;
          dcfg_add_mn_in_pd(name.c_str(), static_cast<uint32_t>(name.size()), static_cast<uint16_t>(n), 1,
                            static_cast<uint32_t>(e->node_id >> 32), static_cast<uint32_t>(e->node_id),
                            static_cast<uint32_t>(cid >> 32), static_cast<uint32_t>(cid));
        }
        if (e->dfl < 7) {
          dm_status_set_all(static_cast<uint16_t>(n), 0);
          kvq_send_ip_status(static_cast<int>(n), nullptr, nullptr);
        }
      }
      const bool suspend = domain != 0 && reason != PRM_RSN_LOST;
      if (pci_unsettled(static_cast<uint32_t>(domain), n) == 0) {
        pci_peer_recovery(domain, static_cast<uint16_t>(n), pci_state.uncfg_node == n);
        if (domain != 0) {
          if (pci_prm.node_recovered) {
            if (int rc = pci_prm.node_recovered(token)) lib_failed("PrmDRCNodeRecovered", rc, token);
          }
          if (suspend) pci_suspend_node(token, n, domain, reason);
        }
      } else {
        set_flags(e, PCI_NF_RECOVERY, 0);
        if (suspend)
          set_flags(e, PCI_NF_SUSPEND_DUE | (reason == PRM_RSN_LOST_SUSPEND ? PCI_NF_SUSP_1037 : PCI_NF_SUSP_1039),
                    0);
      }
      pci_close_peer_conn(token);
      return;
    }
    case PRM_RSN_REMOVED: set_flags(e, 0, PCI_NF_REMOVING); return;
    default: return;
  }
}

// The send path's call once a lost node's last block settled (its recovery flag cleared).
void pci_recovery_due(uint32_t domain, uint16_t node) {
  if (domain > 2) return;
  pci_peer_recovery(static_cast<int>(domain), node, pci_state.uncfg_node == node);
  if (domain == 0) return;
  const uint32_t token = node | kTokenBits[domain];
  if (pci_prm.node_recovered)
    if (int rc = pci_prm.node_recovered(token)) lib_failed("PrmDRCNodeRecovered", rc, token);
  node_ID_info_t *e = entry_of(static_cast<int>(domain), node);
  if (e && (e->flags & PCI_NF_SUSPEND_DUE)) {
    const int reason = (e->flags & PCI_NF_SUSP_1037) ? PRM_RSN_LOST_SUSPEND : PRM_RSN_LOST_SUSPEND2;
    set_flags(e, 0, PCI_NF_SUSPEND_DUE | PCI_NF_SUSP_1037 | PCI_NF_SUSP_1039);
    pci_suspend_node(token, node, static_cast<int>(domain), reason);
  }
}

// ---- recovery ----------------------------------------------------------------------------------

void pci_peer_recovery(int domain, uint16_t node, int unconfigured) {
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: recovery of node %u of domain %d%s\n", node, domain,
                                     unconfigured ? " (unconfigured)" : "");
  ++pci_rec_stats.recoveries;
  if (domain < 0 || domain > 2 || !idxctrl_cmd_trkng_blk) return;
  const uint32_t scope = kScopeOf[domain];
  const bool has_record = domain == 1 && record_of(node);
  std::vector<cmd_trkng_blk_t *> redirect;
  bool answered = false;
  // Failing a command frees its tracking block; the last one frees the table itself.
  for (uint32_t i = 0; idxctrl_cmd_trkng_blk && i < idxctrl_cmd_trkng_blk->capacity; ++i) {
    auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, i));
    if (!c || c->eye_catcher != CTB_EYE || (c->flags & kScopeBits) != scope) continue;
    const uint32_t index = c->index, seq = c->seq;
    bool had_block = false, freed = false;
    // The blocks to fail are taken first: failing one may free others of the command.
    struct Key {
      uint32_t index, seq;
    };
    std::vector<Key> todo;
    auto *head = reinterpret_cast<send_msg_blk_t *>(&c->smb_next);
    for (auto *s = static_cast<send_msg_blk_t *>(c->smb_next); s && s != head; s = s->next) {
      if (s->node != node || s->domain != domain) continue;
      had_block = true;
      if (c->genus != CTB_GENUS_EVENT_REG && s->hlist && s->hlist->used) {
        bool all_done = true;
        for (uint32_t k = 0; k < s->hlist->used; ++k)
          if (!(s->hlist->entries[k].flags & 0x1u)) all_done = false;
        if (all_done) s->flags |= SMB_F_REDIRECTED;
      }
      if (s->flags & (SMB_F_REDIRECTED | SMB_F_REDIR_SCHED)) continue;
      if (s->anchor || s->delivered + s->given_up != s->packets) {
        // Still queued or in flight: the send pass or its settlement fails it.
        ++pci_rec_stats.unsettled_skipped;
        if (trc_on(TRC_PCI, 0)) trc_printf("pci: recovery skips unsettled block %u of node %u\n", s->index, node);
        continue;
      }
      todo.push_back({s->index, s->seq});
    }
    for (const Key &k : todo) {
      send_msg_blk_t *s = smb_find(k.index, k.seq);
      if (!s) continue;
      answered = true;
      if (pci_no_node_error(s, unconfigured) != 0 || ctb_find(index, seq) != c) {
        freed = true;
        break;
      }
    }
    if (freed || ctb_find(index, seq) != c) continue;
    // Registrations of no domain scope span no peers: their node maps are not this domain's.
    if (scope && c->genus == CTB_GENUS_EVENT_REG && (c->flags & CTB_F_REGISTERED) && !had_block && c->genus_blk) {
      const bool globalized = (c->flags & RT_PEER_DOMAINS) && (scope == SCOPE_PD || has_record);
      const uint32_t err = (globalized || has_record) ? 0x40015u : 0x40011u;
      if (reg_node_error(c, node, err, unconfigured ? 2 : 1)) answered = true;
      remove_node_from_reg_nlm(&static_cast<event_reg_t *>(c->genus_blk)->nodes, node, ER_F_TARGETS);
      if ((c->flags & 0x4040u) && (scope == SCOPE_PD || has_record)) redirect.push_back(c);
    }
  }
  for (cmd_trkng_blk_t *c : redirect)
    if (c->eye_catcher == CTB_EYE) sami_redirect_alternate(c, node);
  if (answered) vqp_complete_response_queue();
}

void pci_close_peer_conn(uint32_t token) {
  const int domain = domain_of(token);
  const uint32_t n = number_of(token);
  log_conn_cb_t *lc = pci_peer_conn_find(domain, static_cast<uint16_t>(n));
  if (!lc) return;
  conns[domain][n] = nullptr;
  reg_unreg_event_all(lc);
  vqp_ignore_rsps(lc);
  sami_clean_up(&cluster_domain_info[domain], static_cast<uint16_t>(n));
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: peer connection of node %u domain %d closed\n", n, domain);
  pci_forget_assembly(domain, n);
  pcdef_close_conn(lc);
  ++pci_rec_stats.closed;
  // Gone from the index at once, as a closed client session is, even while it waits below.
  drop_index(lc);
  if (lc->flags & LCCB_F_RSPQ) {
    // The response packer is about to use it: it frees it on its turn.
    lc->flags |= LCCB_F_CLOSED_RSPQ;
    return;
  }
  release_conn(lc);
}

// ---- peer-domain notifications -----------------------------------------------------------------

std::vector<std::vector<uint8_t>> pci_mn_pd_payloads(bool with_level, uint16_t state, const std::string &name,
                                                     uint64_t pd_id, const std::vector<uint64_t> &ids,
                                                     uint32_t level) {
  const size_t fixed = with_level ? 24 : 16;
  const uint16_t name_len = state == 0 ? 0 : static_cast<uint16_t>(name.size() + 1);
  const size_t per = (kIdRoom - std::min<size_t>(name_len, kIdRoom)) / 8 + 1;
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  do {
    const size_t count = state == 0 ? 0 : std::min(per, ids.size() - at);
    const size_t slots = std::max<size_t>(count, 1);
    vn::Writer w(vn::host_order());
    w.u16(state).u16(static_cast<uint16_t>(count)).u16(name_len).u16(static_cast<uint16_t>(fixed + 8 * slots));
    if (with_level) w.u32(level).u32(0);
    w.u64(state == 0 ? 0 : pd_id);
    for (size_t k = 0; k < slots; ++k) w.u64(k < count ? ids[at + k] : 0);
    if (name_len) w.bytes(name.data(), name.size()).u8(0);
    out.push_back(w.take());
    at += count;
  } while (at < ids.size() && state != 0);
  return out;
}

void pci_send_mn_pd_notification(int node) {
  const PdState st = sender_state();
  cluster_domain_info_t *d = domain_entry(2);
  const uint32_t size = domain_node_count(d);
  for (uint32_t n = node ? static_cast<uint32_t>(node) : 1; n < size; ++n) {
    node_ID_info_t *e = node_entry(d, n);
    if (e && e->node_number && (e->flags & PCI_NF_UP) &&
        (e->dfl >= 15 || (e->dfl > 5 && !(e->flags & PCI_NF_NOTIFIED)))) {
      const bool told = e->flags & PCI_NF_NOTIFIED;
      uint16_t state = st.state;
      std::vector<uint64_t> ids;
      if (e->dfl < 9 || state == 0) state = 0;
      else if (state == 2 || told) ids = {node_ID};
      else ids = domain_ids();
      const bool with_level = e->dfl >= 8;
      std::vector<std::vector<uint8_t>> p =
          pci_mn_pd_payloads(with_level, state, st.name, st.id, ids, vorn_active_version);
      if (trc_on(TRC_PCI, 0))
        trc_printf("pci: peer-domain notification (kind %d, state %u, %zu ids) to server %u\n", with_level ? 6 : 5,
                   state, ids.size(), n);
      pci_queue_message(2, static_cast<uint16_t>(n), with_level ? kvqd::peer::kPdNotifyLevel : kvqd::peer::kPdNotify,
                        p, false, false);
      set_flags(e, PCI_NF_NOTIFIED, 0);
      ++pci_rec_stats.pd_sent;
    }
    if (node) break;
  }
}

namespace {

struct PdPacket {
  uint16_t state = 0, count = 0, name_len = 0, name_off = 0;
  uint32_t level = 0;
  uint64_t pd_id = 0;
  std::vector<uint64_t> ids;
  std::string name;
};

// One packet of kind 5 or 6, its header still in front. False when it does not hold together.
bool read_pd_packet(const std::vector<uint8_t> &pkt, bool with_level, PdPacket &p) {
  vn::Reader whole(pkt, vn::host_order());
  uint32_t payload = 0;
  std::span<const uint8_t> body;
  if (!whole.peek_at(24, payload) || !whole.seek(kHdr) || !whole.view(payload, body)) return false;
  vn::Reader r(body, vn::host_order());
  if (!r.u16(p.state) || !r.u16(p.count) || !r.u16(p.name_len) || !r.u16(p.name_off)) return false;
  if (with_level && (!r.u32(p.level) || !r.skip(4))) return false;
  if (!r.u64(p.pd_id)) return false;
  const size_t fixed = with_level ? 24 : 16;
  if (p.state > 2 || p.count > r.remaining() / 8) return false;
  for (uint16_t k = 0; k < p.count; ++k) {
    uint64_t id = 0;
    if (!r.u64(id)) return false;
    p.ids.push_back(id);
  }
  if (p.state == 0) return true;
  // The name: inside the payload, behind the identifiers, its NUL last and only there.
  vn::Reader nr(body, vn::host_order());
  std::span<const uint8_t> name;
  if (p.name_len < 2 || p.name_len - 1u > MN_PD_NAME_MAX || p.name_off < fixed + 8u * p.count || !nr.seek(p.name_off) ||
      !nr.view(p.name_len, name))
    return false;
  if (name[p.name_len - 1u] != 0 || std::memchr(name.data(), 0, p.name_len - 1u)) return false;
  p.name.assign(reinterpret_cast<const char *>(name.data()), p.name_len - 1u);
  return true;
}

}  // namespace

int rcv_mn_pd_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv, bool with_level) {
  (void)cnv;  // the receive path brought the payloads into this node's order
  const uint16_t node = lc->peer_node;
  node_ID_info_t *e = entry_of(1, node);
  if (!e || packets.empty()) return 1;
  const bool first = !(e->flags & PCI_NF_HEARD);
  bool changed = false, added = false;
  uint16_t change_code = 0;
  uint32_t level = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    PdPacket p;
    if (!read_pd_packet(packets[k], with_level, p)) {
      drop("peer-domain notification that does not hold together", node, 1);
      return 1;
    }
    if ((p.state == 0 || p.state == 2) && packets.size() > 1) {
      KVQD_LOG_ERR(KVQD_MSG_2610_218, static_cast<int>(k + 1), static_cast<int>(node),
                   get_node_name_from_number(1, node));
      ++pci_rec_stats.dropped;
      break;
    }
    if (p.state == 0) {
      drop_record(node, true);
      if (first) cmdu_reg_to_new_nodes(1, node, 0);
      changed = true;
      break;
    }
    level = p.level;
    for (uint64_t id : p.ids) {
      // Members of this server's own peer domain are its peers, not managed members.
      if (get_nodeID_info_from_ID(domain_entry(0), static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)))
        continue;
      const uint32_t rc =
          dcfg_add_mn_in_pd(p.name.c_str(), static_cast<uint32_t>(p.name.size()), node, p.state == 2 ? 1 : 0,
                            static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id),
                            static_cast<uint32_t>(p.pd_id >> 32), static_cast<uint32_t>(p.pd_id));
      if (rc == 0) continue;
      added = true;
      changed = true;
      if (rc & 0x8u) change_code = static_cast<uint16_t>(rc & 0x7u);
    }
  }
  if (added) {
    if (change_code == 6) reg_remove_node_rh_from_event_rsrc_list(1, node, e->node_id, 0);
    cmdu_redo_reg_ptb(1, 0);
    cmdu_redo_reg_select(1, node);
    if (first) {
      const mn_peer_entry_t *rec = record_of(node);
      const bool first_active = rec && rec->pd->active_nodes == 1;
      cmdu_reg_to_new_nodes(1, node, first_active);
      if (with_level && rec) pci_raise_pd_level(rec->pd, level, node, !first_active);
    }
  }
  if (changed) vqp_complete_response_queue();
  set_flags(e, PCI_NF_HEARD, 0);
  ++pci_rec_stats.pd_received;
  return 0;
}

void pci_raise_pd_level(mn_pd_blk_t *pd, uint32_t vrmf, uint16_t reporter, bool redrive) {
  if (!pd || vrmf <= pd->vrmf) return;
  const uint16_t old = pd->dfl;
  pd->vrmf = vrmf;
  pd->dfl = vrmf_to_dfl(vrmf);
  if (trc_on(TRC_PCI, 0))
    trc_printf("pci: peer domain %s code level 0x%08x, functional level %u (from node %u)\n", pd->name, vrmf, pd->dfl,
               reporter);
  if (redrive) cmdu_redrive_DD_global_regs(pd->id, old, pd->dfl);
}

// ---- code level --------------------------------------------------------------------------------

void pci_send_vrmf_notification(void) {
  cluster_domain_info_t *d = domain_entry(2);
  for (uint32_t n = 1; n < domain_node_count(d); ++n) {
    const node_ID_info_t *e = node_entry(d, n);
    if (!e || !e->node_number || !(e->flags & PCI_NF_UP) || e->dfl <= 7) continue;
    vn::Writer w(vn::host_order());
    w.u32(vorn_active_version).zeros(12);
    if (trc_on(TRC_PCI, 0)) trc_printf("pci: code level 0x%08x to server %u\n", vorn_active_version, n);
    pci_queue_message(2, static_cast<uint16_t>(n), kvqd::peer::kLevelNotify, {w.take()}, false, false);
  }
}

int rcv_vrmf_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  (void)cnv;
  if (packets.size() != 1) return 1;
  vn::Reader h(packets[0], vn::host_order());
  uint32_t payload = 0, vrmf = 0;
  if (!h.peek_at(24, payload) || payload < 16 || !h.peek_at(kHdr, vrmf)) {
    drop("code-level notification that does not hold together", lc->peer_node, 1);
    return 1;
  }
  const mn_peer_entry_t *rec = record_of(lc->peer_node);
  if (rec) pci_raise_pd_level(rec->pd, vrmf, lc->peer_node, true);
  return 0;
}

// ---- the receive path's hand-off ----------------------------------------------------------------

int pci_rec_receive(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  // Only a server hears these, and only from its managed nodes.
  if (domain != 1 || node == 0 || node > 0xFFFF || packets.empty()) {
    drop("notification from outside the managed nodes", node, domain);
    return 1;
  }
  node_ID_info_t *e = entry_of(1, node);
  if (!e) return 1;
  if (kind == kvqd::peer::kLevelNotify) {
    if (!(e->flags & PCI_NF_UP)) return 0;
    ++pci_state.dispatched[kind];
    return rcv_vrmf_response(pci_peer_conn(1, static_cast<uint16_t>(node)), packets, cnv);
  }
  if (e->dfl <= 8) {
    if (trc_on(TRC_PCI, 1)) trc_printf("pci: notification of node %u (level %u) ignored\n", node, e->dfl);
    return 0;
  }
  if (!(e->flags & PCI_NF_UP)) {
    set_flags(e, PCI_NF_UP, PCI_NF_WAITING);
    report(1, e, 419);
  }
  ++pci_state.dispatched[kind];
  return rcv_mn_pd_response(pci_peer_conn(1, static_cast<uint16_t>(node)), packets, cnv,
                            kind == kvqd::peer::kPdNotifyLevel);
}

std::string pci_rec_status_text(void) {
  std::string s;
  char b[512];
  std::snprintf(b, sizeof b,
                "Managed peer domains: %u (members %u, online %u); notifications sent %u, received %u; recoveries %u; "
                "peer connections closed %u; dropped %u\n",
                mn_peer_domains_count, mn_in_peer_domains_count, online_mn_in_peer_domains_count, pci_rec_stats.pd_sent,
                pci_rec_stats.pd_received, pci_rec_stats.recoveries, pci_rec_stats.closed, pci_rec_stats.dropped);
  s = b;
  for (const mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next) {
    std::snprintf(b, sizeof b, "\tPeer domain %s: %u members, %u active, level %u\n", pd->name,
                  static_cast<unsigned>(pd->member_count), pd->active_nodes, pd->dfl);
    s += b;
  }
  return s;
}

void pci_rec_reset(void) {
  pci_rec_stats = {};
}
